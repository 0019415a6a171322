#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/iostreams/device/file_descriptor.hpp>

#include "audio/ofstream.hpp"

namespace audio {

// A WAV file output stream: the file is created with its header at construction and completed when the
// stream is closed or destroyed.
class wav_ofstream : public ofstream {
public:
    wav_ofstream();
    // `exact_frames`, where known, is the number of frames that will be written: a file that cannot
    // seek back to its header (a pipe) gets its sizes from it at once, and placeholder sizes that say
    // "to the end of the file" without it; close() then fails if the frames written differ.
    wav_ofstream(const std::string& path, const wav_ofstream_info& info,
                 std::optional<std::uint64_t> exact_frames = std::nullopt);
    // The same on a file that the caller opened for writing, emptied: the stream writes from its current
    // position and closes it.
    wav_ofstream(boost::iostreams::file_descriptor_sink file, const wav_ofstream_info& info,
                 std::optional<std::uint64_t> exact_frames = std::nullopt);
    wav_ofstream(wav_ofstream&& other) : ofstream(std::move(other)) {}
    wav_ofstream& operator=(wav_ofstream&&) = default;

    const wav_ofstream_info& info() const override;

    // Writes the pending bytes and completes and closes the file now, leaving the stream without a
    // buffer. Throws when any write to the file failed or the file could not be completed, which
    // destruction cannot report.
    void close();
};

}  // namespace audio
