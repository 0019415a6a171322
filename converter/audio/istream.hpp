#pragma once

#include "audio/basic_streambuf.hpp"

#include <algorithm>
#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/range/begin.hpp>
#include <boost/range/end.hpp>
#include <boost/range/has_range_iterator.hpp>

#include "audio/stream_info.hpp"
#include "pcm/conversion.hpp"

namespace audio {

// A byte stream of raw samples in the format of its information record, with sample- and frame-based
// positioning and a bulk read that converts samples to doubles.
class istream : public std::basic_istream<char> {
public:
    istream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<istream_info> info);
    istream(istream&& other);
    istream& operator=(istream&& other);
    ~istream() override;

    istream& read(char* destination, std::streamsize count);
    istream& seekg(pos_type position);
    istream& seekg(off_type offset, std::ios_base::seekdir direction);
    istream& sample_seekg(pos_type position);
    istream& sample_seekg(off_type offset, std::ios_base::seekdir direction);
    istream& frame_seekg(pos_type position);
    istream& frame_seekg(off_type offset, std::ios_base::seekdir direction);

    std::streamsize sample_gcount() const;
    std::streamsize frame_gcount() const;
    pos_type sample_tellg();
    pos_type frame_tellg();

    virtual const istream_info& info() const;

    // Why the samples ended before the end of the input, when the reader knows (for example a chained
    // Ogg stream that changes its layout); empty otherwise. Meaningful once the samples have ended.
    std::string stop_reason() const;

    // One line for each run of the input in another sample rate or channel count than info() says, which
    // the reader converts to it (for example stray frames of an MP3 stream); empty for most inputs.
    std::vector<std::string> format_changes() const;

    // Fills the whole range with the next samples as doubles. When the data ends inside the range the
    // rest is set to 0.0 and eof is set; when no sample is left, eof and fail are set and the range is
    // left unchanged.
    template <class Range, class = std::enable_if_t<boost::has_range_iterator<Range>::value>>
    istream& operator>>(Range& range) {
        read_samples(range);
        return *this;
    }

    // The bulk read of operator>>, returning how many samples came from the data; the rest of the
    // range, if any, was zero-filled.
    template <class Range>
    std::size_t read_samples(Range& range);

private:
    std::unique_ptr<basic_streambuf> streambuf_;
    std::unique_ptr<istream_info> info_;
};

template <class Range>
std::size_t istream::read_samples(Range& range) {
    auto out = boost::begin(range);
    const auto out_end = boost::end(range);
    if (fail() || out == out_end) return 0;

    using traits = traits_type;
    basic_streambuf& buffer = *streambuf_;
    const pcm::runtime_format format = info().format();
    const std::size_t sample_bytes = format.bytes();
    std::size_t count = 0;

    // Moves up to `wanted` bytes of the get area into `carry`; a sample split between two refills is
    // gathered there.
    char carry[8];
    std::size_t carried = 0;
    const auto take_into_carry = [&](std::size_t wanted) {
        const auto n = std::min<std::size_t>(wanted, static_cast<std::size_t>(buffer.egptr() - buffer.gptr()));
        std::copy_n(buffer.gptr(), n, carry + carried);
        buffer.gbump(static_cast<int>(n));
        carried += n;
    };

    if (traits::eq_int_type(buffer.underflow(), traits::eof())) {
        setstate(std::ios_base::eofbit | std::ios_base::failbit);
        return 0;
    }
    for (;;) {
        const auto [in, converted_end] = pcm::detail::copy_impl(
            pcm::detail::sample_iterator(buffer.gptr(), format), pcm::detail::sample_iterator(buffer.egptr(), format),
            out, out_end);
        count += static_cast<std::size_t>(in.base() - buffer.gptr()) / sample_bytes;
        buffer.gbump(static_cast<int>(in.base() - buffer.gptr()));
        out = converted_end;
        if (out == out_end) return count;

        take_into_carry(sample_bytes);
        for (;;) {
            if (traits::eq_int_type(buffer.underflow(), traits::eof())) {
                // A partial sample at the end of the data is dropped.
                if (count == 0) {
                    setstate(std::ios_base::eofbit | std::ios_base::failbit);
                } else {
                    std::fill(out, out_end, 0.0);
                    setstate(std::ios_base::eofbit);
                }
                return count;
            }
            if (carried == 0) break;
            take_into_carry(sample_bytes - carried);
            if (carried == sample_bytes) {
                *out = *pcm::detail::sample_iterator(carry, format);
                ++out;
                ++count;
                carried = 0;
                if (out == out_end) return count;
                break;
            }
        }
    }
}

}  // namespace audio
