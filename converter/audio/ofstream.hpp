#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "audio/ostream.hpp"
#include "detail/stream_buffer.hpp"

namespace audio {

// An output stream to an audio file.
class ofstream : public ostream {
public:
    // A stream without buffer (bad) and with a default record.
    ofstream();
    ofstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ofstream_info> info);
    // The standard streams' virtual base is default-constructed here; the base's move takes the state.
    ofstream(ofstream&& other) : ostream(std::move(other)) {}
    ofstream& operator=(ofstream&&) = default;

    const ofstream_info& info() const override;

protected:
    // Writes the pending bytes, then completes and closes the file of the sink type the stream was
    // opened on, leaving the stream without a buffer. Throws when any write to the file failed or the
    // file could not be completed, which destruction cannot report.
    template <class Sink>
    void close_file();
};

template <class Sink>
void ofstream::close_file() {
    const bool write_failed = bad();
    const std::unique_ptr<basic_streambuf> streambuf = release_streambuf();
    if (!streambuf) return;
    // Closing flushes the buffer into the sink, which completes the header and reports any failed write.
    static_cast<detail::stream_buffer_owner<Sink>&>(*streambuf).close();
    if (write_failed) throw std::runtime_error("Could not write the output file");
}

}  // namespace audio
