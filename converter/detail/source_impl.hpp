#pragma once

#include <ios>
#include <memory>
#include <utility>

#include <boost/iostreams/categories.hpp>

namespace audio {

// Owns a device on the heap and forwards to it. A decoder hands its own address to its library, so it
// must not move: moving the holder moves only the pointer.
template <class T>
class source_impl {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    explicit source_impl(std::unique_ptr<T> impl) : impl_(std::move(impl)) {}

    std::streamsize read(char* destination, std::streamsize n) { return impl_->read(destination, n); }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        return impl_->seek(offset, direction);
    }

    auto info() const { return impl_->info(); }

private:
    std::unique_ptr<T> impl_;
};

}  // namespace audio
