/*
 * Joins a standard output stream to a buffer and a record that it owns: written bytes go into the
 * buffer, and positions are divided by the record's sizes. Moving or releasing must keep the
 * base's raw buffer pointer in step with the owning one.
 */
#include "audio/ostream.hpp"

#include <utility>

#include "detail/position.hpp"

namespace audio {

ostream::ostream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ostream_info> info)
    : std::basic_ostream<char>(streambuf.get()), streambuf_(std::move(streambuf)), info_(std::move(info)) {}

ostream::ostream(ostream&& other)
    : std::basic_ostream<char>(std::move(other)), streambuf_(std::move(other.streambuf_)),
      info_(std::move(other.info_)) {
    // The base's move leaves this stream's buffer pointer null; set_rdbuf attaches the buffer
    // without clearing the error state moved over.
    set_rdbuf(streambuf_.get());
    other.set_rdbuf(nullptr);
}

ostream& ostream::operator=(ostream&& other) {
    swap(other);
    info_ = std::move(other.info_);
    streambuf_ = std::move(other.streambuf_);
    set_rdbuf(streambuf_.get());
    other.set_rdbuf(nullptr);
    return *this;
}

ostream::~ostream() = default;

ostream& ostream::write(const char* source, std::streamsize count) {
    std::basic_ostream<char>::write(source, count);
    return *this;
}

ostream::pos_type ostream::sample_tellp() {
    return detail::divide_position(tellp(), static_cast<std::streamoff>(info().bytes_per_sample()));
}

ostream::pos_type ostream::frame_tellp() {
    return detail::divide_position(tellp(), static_cast<std::streamoff>(info().bytes_per_frame()));
}

const ostream_info& ostream::info() const { return *info_; }

std::unique_ptr<basic_streambuf> ostream::release_streambuf() {
    set_rdbuf(nullptr);
    // set_rdbuf leaves the state alone, so bad is set here; close_file therefore reads bad()
    // before this call.
    setstate(std::ios_base::badbit);
    return std::move(streambuf_);
}

}  // namespace audio
