#pragma once

#include <ios>
#include <type_traits>
#include <utility>

namespace audio {

// A source of already decoded sample bytes that the caller implements: interleaved frames in the
// format of info(), read and seek as for a custom_backend_source, positions counted in bytes of sample
// data.
template <class Stream>
class istream_source {
public:
    using info_type = std::decay_t<decltype(std::declval<const Stream&>().info())>;

    virtual ~istream_source() = default;
    virtual std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) = 0;
    virtual std::streamsize read(char* destination, std::streamsize n) = 0;
    virtual const info_type& info() const = 0;
};

}  // namespace audio
