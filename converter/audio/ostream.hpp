#pragma once

#include "audio/basic_streambuf.hpp"

#include <memory>
#include <ostream>

#include "audio/stream_info.hpp"

namespace audio {

// A byte stream of raw samples in the format of its information record.
class ostream : public std::basic_ostream<char> {
public:
    ostream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ostream_info> info);
    ostream(ostream&& other);
    ostream& operator=(ostream&& other);
    ~ostream() override;

    ostream& write(const char* source, std::streamsize count);
    pos_type sample_tellp();
    pos_type frame_tellp();

    virtual const ostream_info& info() const;

protected:
    // Gives up the stream buffer, leaving the stream without one (bad).
    std::unique_ptr<basic_streambuf> release_streambuf();

private:
    std::unique_ptr<basic_streambuf> streambuf_;
    std::unique_ptr<ostream_info> info_;
};

}  // namespace audio
