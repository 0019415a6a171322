#pragma once

#include <string>
#include <utility>

#include "audio/ofstream.hpp"

namespace audio {

// An AIFF-C file output stream: the file is created with its header at construction and completed when
// the stream is closed or destroyed.
class aiff_ofstream : public ofstream {
public:
    aiff_ofstream();
    aiff_ofstream(const std::string& path, const aiff_ofstream_info& info);
    aiff_ofstream(aiff_ofstream&& other) : ofstream(std::move(other)) {}
    aiff_ofstream& operator=(aiff_ofstream&&) = default;

    const aiff_ofstream_info& info() const override;

    // Writes the pending bytes and completes and closes the file now, leaving the stream without a
    // buffer. Throws when any write to the file failed or the file could not be completed, which
    // destruction cannot report.
    void close();
};

}  // namespace audio
