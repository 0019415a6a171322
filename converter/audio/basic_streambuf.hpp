#pragma once

// Include this header before any other Boost.Iostreams header: it makes every Boost.Iostreams stream
// buffer of char derive from audio::basic_streambuf, through the library's stream-buffer base macro.

#if defined(BOOST_IOSTREAMS_DETAIL_LINKED_STREAMBUF_HPP_INCLUDED) || \
    defined(BOOST_IOSTREAMS_DETAIL_DIRECT_STREAMBUF_HPP_INCLUDED) || \
    defined(BOOST_IOSTREAMS_DETAIL_CHAINBUF_HPP_INCLUDED)
#error "audio/basic_streambuf.hpp must be included before the Boost.Iostreams stream buffers"
#endif

#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/iostreams/detail/streambuf.hpp>

namespace audio {

class istream;

// Common base of the library's stream buffers. It lets audio::istream convert samples straight out of
// the get area and refill it.
class basic_streambuf : public std::basic_streambuf<char> {
public:
    // Why the device's samples ended before its input did, as far as it knows; empty otherwise.
    virtual std::string stop_reason() const { return {}; }
    // The runs of the input in another format than the stream's, which the device converts: one line
    // each, saying where and from what to what.
    virtual std::vector<std::string> format_changes() const { return {}; }

private:
    friend class istream;
};

}  // namespace audio

namespace detail {

template <class Ch, class Tr>
using streambuf_base = std::conditional_t<std::is_same_v<Ch, char> && std::is_same_v<Tr, std::char_traits<char>>,
                                          audio::basic_streambuf, std::basic_streambuf<Ch, Tr>>;

}  // namespace detail

#undef BOOST_IOSTREAMS_BASIC_STREAMBUF
#define BOOST_IOSTREAMS_BASIC_STREAMBUF(ch, tr) ::detail::streambuf_base<ch, tr>
