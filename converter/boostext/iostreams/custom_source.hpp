#pragma once

#include <ios>
#include <memory>
#include <utility>

#include <boost/iostreams/categories.hpp>

namespace boostext::iostreams {

// A seekable source that hands every read and seek to a caller-supplied backend, unchanged. It owns
// the backend.
template <class Backend>
class custom_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    explicit custom_source(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

    std::streamsize read(char* destination, std::streamsize n) { return backend_->read(destination, n); }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        return backend_->seek(offset, direction);
    }

protected:
    Backend& backend() const { return *backend_; }

private:
    std::unique_ptr<Backend> backend_;
};

}  // namespace boostext::iostreams
