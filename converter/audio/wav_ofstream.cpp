#include "audio/wav_ofstream.hpp"

#include <stdexcept>

#include "detail/stream_buffer.hpp"
#include "detail/wav_sink.hpp"

namespace audio {

namespace {

constexpr std::size_t buffer_frames = 4096;

}  // namespace

wav_ofstream::wav_ofstream() : ofstream(nullptr, make_info(wav_ofstream_info{})) {}

wav_ofstream::wav_ofstream(const std::string& path, const wav_ofstream_info& info)
    : ofstream(make_stream_buffer(wav_file_sink(info, path), buffer_frames), make_info(info)) {}

const wav_ofstream_info& wav_ofstream::info() const {
    return static_cast<const wav_ofstream_info&>(ofstream::info());
}

void wav_ofstream::close() {
    const bool write_failed = bad();
    const std::unique_ptr<basic_streambuf> streambuf = release_streambuf();
    if (!streambuf) return;
    // Closing flushes the buffer into the sink, which completes the header and reports any failed write.
    static_cast<detail::stream_buffer_owner<wav_file_sink>&>(*streambuf).close();
    if (write_failed) throw std::runtime_error("Could not write the output file");
}

}  // namespace audio
