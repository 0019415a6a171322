#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "audio/ifstream.hpp"
#include "audio/istream.hpp"

namespace audio {

// An input stream over raw samples held in memory, described by an istream_info.
class ivectorstream : public istream {
public:
    // A stream without buffer (bad) and with a default record.
    ivectorstream();
    ivectorstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<istream_info> info);
    // The bytes are interleaved frames in the record's format.
    ivectorstream(std::vector<char> samples, const istream_info& info);
    // A copy of every sample byte that the source delivers from its start, with its record; a source
    // that is not good gives a default stream.
    explicit ivectorstream(istream&& source);
    ivectorstream(ivectorstream&& other) : istream(std::move(other)) {}
    ivectorstream& operator=(ivectorstream&&) = default;
};

// An input stream over samples held in memory, described by an ifstream_info: raw samples, or a whole
// file image decoded as its container.
class ifvectorstream : public istream {
public:
    // A stream without buffer (bad) and with a default record.
    ifvectorstream();
    ifvectorstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ifstream_info> info);
    // The bytes are interleaved frames in the record's format; the record's frame count is kept as given.
    ifvectorstream(std::vector<char> samples, const ifstream_info& info);
    // Decodes the file image as the given container; an MP4 image is read on its first audio track.
    ifvectorstream(std::vector<char> image, ifstream_info::container_type container);
    // A copy of every sample byte that the source delivers from its start, with its record and the frame
    // count of the bytes copied; a source that is not good gives a default stream.
    explicit ifvectorstream(ifstream&& source);
    ifvectorstream(ifvectorstream&& other) : istream(std::move(other)) {}
    ifvectorstream& operator=(ifvectorstream&&) = default;

    const ifstream_info& info() const override;
};

}  // namespace audio
