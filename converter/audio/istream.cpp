/*
 * Owns the buffer and the record behind a standard input stream and adds positions counted in
 * samples and frames. These are converted to byte offsets with the sizes from info() on the way in
 * and divided back on the way out, so the standard stream underneath works in bytes throughout.
 */
#include "audio/istream.hpp"

#include <utility>

#include "detail/position.hpp"

namespace audio {

// The base is initialised before the members, so it takes the raw pointer while the parameter
// still owns the buffer. A null buffer leaves the stream bad.
istream::istream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<istream_info> info)
    : std::basic_istream<char>(streambuf.get()), streambuf_(std::move(streambuf)), info_(std::move(info)) {}

istream::istream(istream&& other)
    : std::basic_istream<char>(std::move(other)), streambuf_(std::move(other.streambuf_)),
      info_(std::move(other.info_)) {
    // The standard move does not carry the buffer pointer over. set_rdbuf, unlike rdbuf, also
    // keeps the error state that was just moved.
    set_rdbuf(streambuf_.get());
    other.set_rdbuf(nullptr);
}

istream& istream::operator=(istream&& other) {
    // Exchanges the stream state but not the buffer pointers, which are set below.
    swap(other);
    info_ = std::move(other.info_);
    // Destroys the previous buffer; the base still points to it until the next line.
    streambuf_ = std::move(other.streambuf_);
    set_rdbuf(streambuf_.get());
    other.set_rdbuf(nullptr);
    return *this;
}

istream::~istream() = default;

istream& istream::read(char* destination, std::streamsize count) {
    std::basic_istream<char>::read(destination, count);
    return *this;
}

istream& istream::seekg(pos_type position) {
    std::basic_istream<char>::seekg(position);
    return *this;
}

istream& istream::seekg(off_type offset, std::ios_base::seekdir direction) {
    std::basic_istream<char>::seekg(offset, direction);
    return *this;
}

istream& istream::sample_seekg(pos_type position) {
    return seekg(pos_type(std::streamoff(position) * static_cast<std::streamoff>(info().bytes_per_sample())));
}

istream& istream::sample_seekg(off_type offset, std::ios_base::seekdir direction) {
    return seekg(offset * static_cast<off_type>(info().bytes_per_sample()), direction);
}

// With 16-bit stereo, frame 10 is byte 40, while sample 10 is byte 20.
istream& istream::frame_seekg(pos_type position) {
    return seekg(pos_type(std::streamoff(position) * static_cast<std::streamoff>(info().bytes_per_frame())));
}

istream& istream::frame_seekg(off_type offset, std::ios_base::seekdir direction) {
    return seekg(offset * static_cast<off_type>(info().bytes_per_frame()), direction);
}

// The division drops a partial sample: 7 bytes of 16-bit data count as 3.
std::streamsize istream::sample_gcount() const {
    return gcount() / static_cast<std::streamsize>(info().bytes_per_sample());
}

std::streamsize istream::frame_gcount() const {
    return gcount() / static_cast<std::streamsize>(info().bytes_per_frame());
}

istream::pos_type istream::sample_tellg() {
    return detail::divide_position(tellg(), static_cast<std::streamoff>(info().bytes_per_sample()));
}

istream::pos_type istream::frame_tellg() {
    return detail::divide_position(tellg(), static_cast<std::streamoff>(info().bytes_per_frame()));
}

const istream_info& istream::info() const { return *info_; }

// A default-constructed or moved-from stream has no buffer, hence the test.
std::string istream::stop_reason() const { return streambuf_ ? streambuf_->stop_reason() : std::string(); }

std::vector<std::string> istream::format_changes() const {
    return streambuf_ ? streambuf_->format_changes() : std::vector<std::string>();
}

}  // namespace audio
