#pragma once

#include <algorithm>
#include <ios>
#include <utility>

#include <boost/iostreams/categories.hpp>

#include "detail/position.hpp"

namespace boostext::iostreams {

// A seekable source over bytes held in memory; it owns the container and a read position that every
// seek clamps into [0, size].
template <class Container>
class container_source {
public:
    using char_type = typename Container::value_type;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    explicit container_source(Container container) : container_(std::move(container)) {}

    // Copies up to n bytes from the position; -1 when none can be copied (at the end, or for n = 0).
    std::streamsize read(char_type* destination, std::streamsize n) {
        const std::streamsize count = std::min<std::streamsize>(n, size() - position_);
        if (count <= 0) return -1;
        std::copy_n(container_.begin() + position_, count, destination);
        position_ += count;
        return count;
    }

    // Moves to the target limited to [0, size] and returns the new position.
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        position_ = detail::clamped_target(detail::seek_base(direction, position_, size()), offset, size());
        return position_;
    }

private:
    std::streamoff size() const { return static_cast<std::streamoff>(container_.size()); }

    Container container_;
    std::streamoff position_ = 0;
};

}  // namespace boostext::iostreams
