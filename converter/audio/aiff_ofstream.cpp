/*
 * Encodes doubles as big-endian 80-bit extended floats and ties an output stream to an AIFF file
 * sink. The stream's record and the sink are built from the same info, so both describe one
 * format.
 */
#include "audio/aiff_ofstream.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "detail/aiff_sink.hpp"
#include "detail/stream_buffer.hpp"

namespace audio {

// For 44100, frexp gives 0.6729... and exponent 16, so biased is 16 - 1 + 16383 = 16398 (0x400E),
// high is 0xAC440000 and low is 0: the bytes are 40 0E AC 44 and six zeros.
void double_to_ieee_80(double value, unsigned char out[10]) {
    std::fill_n(out, 10, 0);
    // Zero has no leading one bit, and going on would store the exponent 16382 instead of all zero
    // bits.
    if (value == 0) return;
    // value = fraction * 2^exponent with the fraction in [0.5, 1): the mantissa is the fraction scaled
    // to 64 bits, its top bit being the explicit integer bit.
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);
    const double scaled = std::ldexp(fraction, 32);
    const auto high = static_cast<std::uint32_t>(scaled);
    // A double has 53 significant bits, so at most 21 remain after the upper 32 and the conversion
    // loses nothing.
    const auto low = static_cast<std::uint32_t>(std::ldexp(scaled - high, 32));
    const auto biased = static_cast<std::uint16_t>(exponent - 1 + 16383);
    out[0] = static_cast<unsigned char>((value < 0 ? 0x80 : 0) | ((biased >> 8) & 0x7F));
    out[1] = static_cast<unsigned char>(biased & 0xFF);
    boost::endian::store_big_u32(out + 2, high);
    boost::endian::store_big_u32(out + 6, low);
}

aiff_ofstream::aiff_ofstream() : ofstream(nullptr, make_info(aiff_ofstream_info{})) {}

aiff_ofstream::aiff_ofstream(const std::string& path, const aiff_ofstream_info& info)
    : ofstream(make_stream_buffer(aiff_file_sink(info, path), stream_buffer_frames), make_info(info)) {}

// The cast relies on both constructors building the record from an aiff_ofstream_info.
const aiff_ofstream_info& aiff_ofstream::info() const {
    return static_cast<const aiff_ofstream_info&>(ofstream::info());
}

void aiff_ofstream::close() { close_file<aiff_file_sink>(); }

}  // namespace audio
