#pragma once

#include <algorithm>
#include <ios>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "detail/position.hpp"

namespace fuzz {

// A seekable byte sink that writes into a vector owned by the caller, growing it as needed; what a
// file sink would leave on disk stays in the vector after close.
class memory_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::output_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    explicit memory_sink(std::vector<char>& bytes) : bytes_(&bytes) {}

    std::streamsize write(const char* source, std::streamsize n) {
        const auto end = static_cast<std::size_t>(position_ + n);
        if (end > bytes_->size()) bytes_->resize(end);
        std::copy_n(source, n, bytes_->begin() + position_);
        position_ += n;
        return n;
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        const auto size = static_cast<std::streamoff>(bytes_->size());
        position_ = detail::clamped_target(detail::seek_base(direction, position_, size), offset, size);
        return position_;
    }

    void close() {}

private:
    std::vector<char>* bytes_;
    std::streamoff position_ = 0;
};

}  // namespace fuzz
