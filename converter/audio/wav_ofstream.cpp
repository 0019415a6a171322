/*
 * Writes WAV files by placing a buffer over a wav_file_sink, with the stream keeping its own copy
 * of the record.
 */
#include "audio/wav_ofstream.hpp"

#include "detail/stream_buffer.hpp"
#include "detail/wav_sink.hpp"

namespace audio {

wav_ofstream::wav_ofstream() : ofstream(nullptr, make_info(wav_ofstream_info{})) {}

wav_ofstream::wav_ofstream(const std::string& path, const wav_ofstream_info& info,
                           std::optional<std::uint64_t> exact_frames)
    : ofstream(make_stream_buffer(wav_file_sink(info, path, exact_frames), stream_buffer_frames), make_info(info)) {}

wav_ofstream::wav_ofstream(boost::iostreams::file_descriptor_sink file, const wav_ofstream_info& info,
                           std::optional<std::uint64_t> exact_frames)
    : ofstream(make_stream_buffer(wav_file_sink(info, std::move(file), exact_frames), stream_buffer_frames),
               make_info(info)) {}

// The cast holds because the constructors store a wav_ofstream_info.
const wav_ofstream_info& wav_ofstream::info() const {
    return static_cast<const wav_ofstream_info&>(ofstream::info());
}

// The sink type must match the one the constructors buffer, as close_file casts to its owner type;
// without a buffer, as after an earlier close, nothing happens.
void wav_ofstream::close() { close_file<wav_file_sink>(); }

}  // namespace audio
