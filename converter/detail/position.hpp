#pragma once

#include <ios>
#include <limits>

namespace detail {

// A byte position counted in units of the given size, truncating; a failed position (-1) stays -1.
inline std::streampos divide_position(std::streampos position, std::streamoff unit) {
    const std::streamoff bytes = position;
    return bytes < 0 ? position : std::streampos(bytes / unit);
}

// a + b, stopping at the largest offset instead of overflowing.
inline std::streamoff add_saturated(std::streamoff a, std::streamoff b) {
    if (b > 0 && a > std::numeric_limits<std::streamoff>::max() - b) return std::numeric_limits<std::streamoff>::max();
    return a + b;
}

// The target of a seek by an offset from a base in [0, total], limited to [0, total] without
// overflowing.
inline std::streamoff clamped_target(std::streamoff base, std::streamoff offset, std::streamoff total) {
    if (offset < -base) return 0;
    if (offset > total - base) return total;
    return base + offset;
}

// The base of a seek in a stream of the given total length.
inline std::streamoff seek_base(std::ios_base::seekdir direction, std::streamoff position, std::streamoff total) {
    if (direction == std::ios_base::beg) return 0;
    if (direction == std::ios_base::cur) return position;
    return total;
}

}  // namespace detail
