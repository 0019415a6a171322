#pragma once

#include <string>
#include <utility>

#include "audio/ofstream.hpp"

namespace audio {

// A WAV file output stream: the file is created with its header at construction and completed when the
// stream is closed or destroyed.
class wav_ofstream : public ofstream {
public:
    wav_ofstream();
    wav_ofstream(const std::string& path, const wav_ofstream_info& info);
    wav_ofstream(wav_ofstream&& other) : ofstream(std::move(other)) {}
    wav_ofstream& operator=(wav_ofstream&&) = default;

    const wav_ofstream_info& info() const override;

    // Writes the pending bytes and completes and closes the file now, leaving the stream without a
    // buffer. Throws when any write to the file failed or the file could not be completed, which
    // destruction cannot report.
    void close();
};

}  // namespace audio
