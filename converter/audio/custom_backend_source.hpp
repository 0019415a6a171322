#pragma once

#include <ios>

namespace audio {

// A byte source that the caller implements, delivering one file image; position 0 is its first byte.
// seek returns the new absolute position, or -1 on failure; read copies up to n bytes from the
// position and returns the count, fewer than n only where the data ends, and 0 or -1 when nothing
// remains (-1 also for a failure). The library hands it over standing at position 0.
class custom_backend_source {
public:
    virtual ~custom_backend_source() = default;
    virtual std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) = 0;
    virtual std::streamsize read(char* destination, std::streamsize n) = 0;
};

}  // namespace audio
