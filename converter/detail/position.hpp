#pragma once

#include <ios>

namespace detail {

// A byte position counted in units of the given size, truncating; a failed position (-1) stays -1.
inline std::streampos divide_position(std::streampos position, std::streamoff unit) {
    const std::streamoff bytes = position;
    return bytes < 0 ? position : std::streampos(bytes / unit);
}

}  // namespace detail
