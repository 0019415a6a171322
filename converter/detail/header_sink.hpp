#pragma once

#include <exception>
#include <ios>
#include <stdexcept>
#include <utility>

#include <boost/endian/conversion.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/flush.hpp>

#include "detail/chunks.hpp"
#include "detail/data_window.hpp"

namespace detail {

template <class Window>
void put_tag(Window& window, const char (&text)[5]) {
    window.write(text, 4);
}

template <boost::endian::order Order, class Window, class T>
void put_number(Window& window, T value) {
    char bytes[sizeof(T)];
    boost::endian::endian_store<T, sizeof(T), Order>(reinterpret_cast<unsigned char*>(bytes), value);
    window.write(bytes, sizeof bytes);
}

// A writer of a file whose header is written at creation, the sample bytes after it, and the sizes
// filled in at close. Header knows the layout: Header(info) checks the stream description (an
// info_type), write(window) puts the header at the start of the file, complete(window) fills in the sizes once
// the window spans the whole file, and size_limit_message names the file type.
template <class ByteSink, class Header>
class header_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::output_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    using info_type = typename Header::info_type;

    template <class... Args>
    explicit header_sink(const info_type& info, Args&&... args) : window_(std::forward<Args>(args)...), header_(info) {
        start();
    }

    // The same with a header made beforehand, for a header that needs more than the stream description.
    template <class... Args>
    explicit header_sink(Header header, Args&&... args)
        : window_(std::forward<Args>(args)...), header_(std::move(header)) {
        start();
    }

    // Writes at the current position. A write that would take the file past what the header can
    // describe fails instead. A failure is remembered and reported again by close().
    std::streamsize write(const char* source, std::streamsize n) {
        try {
            const std::streamoff at = window_.enter();
            if (at + n > max_chunked_file_size) throw std::runtime_error(Header::size_limit_message);
            return window_.write_at(at, source, n);
        } catch (...) {
            if (!write_error_) write_error_ = std::current_exception();
            throw;
        }
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        return window_.seek(offset, direction);
    }

    // Completes the header and closes the byte sink; throws the first write failure, if there was one,
    // so that an incomplete file is not taken for a finished one.
    void close() {
        window_.set(0, max_pos);
        header_.complete(window_);
        window_.device().close();
        if (write_error_) std::rethrow_exception(write_error_);
    }

    info_type info() const { return header_.info(); }

private:
    void start() {
        header_.write(window_);
        // A file that cannot take its header fails here, even where the byte sink holds bytes back.
        boost::iostreams::flush(window_.device());
        window_.set(window_.position(), max_pos);
    }

    // The byte sink is opened before the header checks the stream description.
    data_window<ByteSink> window_;
    Header header_;
    std::exception_ptr write_error_;
};

}  // namespace detail
