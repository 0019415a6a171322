/*
 * Checks conversion between PCM sample bytes and doubles, the table of sample formats, bounded
 * copying through sample iterators, and channel reordering over a block stream. Tests name a
 * format by its printed text, which is looked up in the table; one helper then writes a double
 * into bytes and another reads it back. Parameterised suites feed fixed value and byte pairs
 * through each direction, and a round trip joins the two. Copy tests compare both returned
 * positions with the output, while the reorder tests depend on one object carrying an unfinished
 * frame from call to call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pcm/channel_order.hpp"
#include "pcm/conversion.hpp"
#include "test_support.hpp"

namespace {

using test_support::bytes;

// Searches the table by printed name, so a misspelt format in a test throws instead of silently
// testing something else.
pcm::runtime_format format_named(const std::string& name) {
    for (const pcm::runtime_format& format : pcm::formats()) {
        if (pcm::to_string(format) == name) return format;
    }
    throw std::invalid_argument("no format " + name);
}

// The buffer is sized from the format before the write, so comparing the result with expected
// bytes checks the sample width as well as its content.
bytes encode(const std::string& format, double value) {
    const pcm::runtime_format f = format_named(format);
    bytes out(f.bytes());
    pcm::write(reinterpret_cast<char*>(out.data()), value, f);
    return out;
}

// Reads just the first sample by dereferencing an iterator placed on the first byte. The size of
// the input is not checked against the format, so callers must pass at least one whole sample.
double decode(const std::string& format, const bytes& stored) {
    return *pcm::detail::sample_iterator(reinterpret_cast<const char*>(stored.data()), format_named(format));
}

struct sample_case {
    std::string format;
    double value;
    bytes stored;
};

// GoogleTest picks this up to print the parameter of a failing case, giving text such as "s16le
// 0.5" rather than a raw dump of the struct.
std::ostream& operator<<(std::ostream& os, const sample_case& c) { return os << c.format << " " << c.value; }

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

class PcmWrite : public ::testing::TestWithParam<sample_case> {};

TEST_P(PcmWrite, StoresExpectedBytes) {
    EXPECT_EQ(encode(GetParam().format, GetParam().value), GetParam().stored);
}

// Integer formats clamp out-of-range input, infinities included, and NaN becomes the zero level: 0
// when signed, the midpoint such as 0x80 when unsigned. At 16 bits halves round away from zero, so
// 1.5 steps give 2 and -1.5 give -2, but at 24 bits values round down: 0.7 of a step gives 0 and
// -0.3 gives -1. For s64, 1.0 stores 2^63 - 2048, a value a double can hold. Float formats do not
// clamp, so -3.0 survives.
INSTANTIATE_TEST_SUITE_P(
    Formats, PcmWrite,
    ::testing::Values(
        sample_case{"s16le", 1.0, {0xff, 0x7f}}, sample_case{"s16le", -1.0, {0x00, 0x80}},
        sample_case{"s16le", 2.0, {0xff, 0x7f}}, sample_case{"s16le", -3.0, {0x00, 0x80}},
        sample_case{"s16le", 0.5 / 32768, {0x01, 0x00}}, sample_case{"s16le", -0.5 / 32768, {0xff, 0xff}},
        sample_case{"s16le", 1.5 / 32768, {0x02, 0x00}}, sample_case{"s16le", -1.5 / 32768, {0xfe, 0xff}},
        sample_case{"s16le", 0.4 / 32768, {0x00, 0x00}}, sample_case{"s16be", 1.0, {0x7f, 0xff}},
        sample_case{"s16le", inf, {0xff, 0x7f}}, sample_case{"s16le", -inf, {0x00, 0x80}},
        sample_case{"s16le", nan, {0x00, 0x00}}, sample_case{"u16be", 0.0, {0x80, 0x00}},
        sample_case{"s8le", 0.0, {0x00}}, sample_case{"s8be", -1.0, {0x80}}, sample_case{"s8le", 1.0, {0x7f}},
        sample_case{"u8le", 0.0, {0x80}}, sample_case{"u8le", -1.0, {0x00}}, sample_case{"u8le", 1.0, {0xff}},
        sample_case{"u8be", 0.5, {0xc0}}, sample_case{"u8le", nan, {0x80}},
        sample_case{"s24le", 1.0, {0xff, 0xff, 0x7f}}, sample_case{"s24le", -1.0, {0x00, 0x00, 0x80}},
        sample_case{"s24be", 1.0, {0x7f, 0xff, 0xff}}, sample_case{"s24le", 0.7 * 0x1p-23, {0x00, 0x00, 0x00}},
        sample_case{"s24le", -0.3 * 0x1p-23, {0xff, 0xff, 0xff}}, sample_case{"s24le", nan, {0x00, 0x00, 0x00}},
        sample_case{"u24be", 0.0, {0x80, 0x00, 0x00}}, sample_case{"u24le", -1.0, {0x00, 0x00, 0x00}},
        sample_case{"u24le", 1.0, {0xff, 0xff, 0xff}},
        sample_case{"s32le", 0.9999999995343387, {0xff, 0xff, 0xff, 0x7f}},
        sample_case{"s32le", 1.0, {0xff, 0xff, 0xff, 0x7f}}, sample_case{"s32be", -1.0, {0x80, 0x00, 0x00, 0x00}},
        sample_case{"u32le", 0.0, {0x00, 0x00, 0x00, 0x80}}, sample_case{"u32be", nan, {0x80, 0x00, 0x00, 0x00}},
        sample_case{"s64be", 1.0, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf8, 0x00}},
        sample_case{"s64le", -1.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        sample_case{"s64le", -5.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        sample_case{"s64le", nan, {0, 0, 0, 0, 0, 0, 0, 0}},
        sample_case{"u64be", 0.0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        sample_case{"f32le", 1.5, {0x00, 0x00, 0xc0, 0x3f}}, sample_case{"f32be", 1.5, {0x3f, 0xc0, 0x00, 0x00}},
        sample_case{"f32le", -3.0, {0x00, 0x00, 0x40, 0xc0}},
        sample_case{"f64be", -2.0, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        sample_case{"f64le", 2.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}}));

class PcmRead : public ::testing::TestWithParam<sample_case> {};

// The comparison is exact, so every expected value must be representable as a double. NaN cannot
// be listed here because it never equals itself.
TEST_P(PcmRead, ConvertsToDouble) { EXPECT_EQ(decode(GetParam().format, GetParam().stored), GetParam().value); }

// Codes are divided by half the integer range, after removing the midpoint when unsigned: u8 0xff
// gives (255 - 128) / 128 = 0.9921875. Full scale therefore stays just under 1.0, except in s64,
// where 2^63 - 1 has too many bits for a double and rounds up to exactly 1.0.
INSTANTIATE_TEST_SUITE_P(
    Formats, PcmRead,
    ::testing::Values(
        sample_case{"u8le", -1.0, {0x00}}, sample_case{"u8le", 0.9921875, {0xff}}, sample_case{"u8be", 0.0, {0x80}},
        sample_case{"s8le", -1.0, {0x80}}, sample_case{"s8be", 127.0 / 128, {0x7f}},
        sample_case{"s16be", -1.0, {0x80, 0x00}}, sample_case{"s16le", 32767.0 / 32768, {0xff, 0x7f}},
        sample_case{"s16le", 1.0 / 32768, {0x01, 0x00}}, sample_case{"u16be", 32767.0 / 32768, {0xff, 0xff}},
        sample_case{"s24le", -1.0, {0x00, 0x00, 0x80}}, sample_case{"s24be", 8388607.0 / 8388608, {0x7f, 0xff, 0xff}},
        sample_case{"s24le", -1.0 / 8388608, {0xff, 0xff, 0xff}}, sample_case{"u24le", 0.0, {0x00, 0x00, 0x80}},
        sample_case{"u24be", -1.0, {0x00, 0x00, 0x00}}, sample_case{"s32le", -1.0, {0x00, 0x00, 0x00, 0x80}},
        sample_case{"s32be", 0x1p-31, {0x00, 0x00, 0x00, 0x01}}, sample_case{"u32be", -1.0, {0x00, 0x00, 0x00, 0x00}},
        sample_case{"s64be", -1.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        sample_case{"s64le", 1.0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
        sample_case{"u64le", 0.0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        sample_case{"f32le", 1.5, {0x00, 0x00, 0xc0, 0x3f}}, sample_case{"f32be", 2.0, {0x40, 0x00, 0x00, 0x00}},
        sample_case{"f64be", -2.0, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}));

// Stored codes to try for a width: all of them up to 16 bits, else the extremes and a pseudo-random spread.
std::vector<std::uint64_t> codes_for(std::size_t width) {
    // Eight bytes needs its own branch because shifting a 64-bit value by 64 is undefined. For
    // three bytes the mask is 2^24 - 1, or 0xffffff.
    const std::uint64_t mask = width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
    std::vector<std::uint64_t> codes;
    if (width <= 2) {
        // The 64-bit counter can pass the mask and end the loop; a 16-bit one would wrap at 0xffff
        // and never finish.
        for (std::uint64_t code = 0; code <= mask; ++code) codes.push_back(code);
        return codes;
    }
    // The last two are the codes on either side of the top bit, 0x7fffff and 0x800000 for three
    // bytes.
    codes = {0, 1, mask, mask >> 1, (mask >> 1) + 1};
    std::uint64_t state = 0x9E3779B97F4A7C15;
    for (int i = 0; i < 4096; ++i) {
        // Unsigned arithmetic wraps modulo 2^64, which is well defined, and the fixed start gives
        // the same codes on every run, so a failure can be repeated.
        state = state * 6364136223846793005 + 1442695040888963407;
        codes.push_back(state & mask);
    }
    return codes;
}

// Writing what was read from the same integer format gives back the stored bytes.
class PcmRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(PcmRoundTrip, IntegerCodesComeBackUnchanged) {
    const std::size_t width = format_named(GetParam()).bytes();
    for (const std::uint64_t code : codes_for(width)) {
        bytes stored;
        test_support::append_le(stored, code, static_cast<int>(width));
        // The assertion ends the test at the first mismatch, which avoids tens of thousands of
        // reports when a 16-bit format breaks.
        ASSERT_EQ(encode(GetParam(), decode(GetParam(), stored)), stored) << "code " << code;
    }
}

// The 64-bit integer formats are left out because a double has 53 significant bits and cannot
// carry every 64-bit code back unchanged.
INSTANTIATE_TEST_SUITE_P(Formats, PcmRoundTrip,
                         ::testing::Values("s8le", "u8be", "s16le", "u16be", "s24be", "u24le", "s32le", "u32be"));

// The index runs by number type, then by width, then big before little endian. After ten signed
// entries the unsigned ones start at 10, which puts u24be at 14.
TEST(PcmFormat, TableHoldsTheFormatsInIndexOrder) {
    const std::vector<std::string> names = {"s8be",  "s8le",  "s16be", "s16le", "s24be", "s24le", "s32be", "s32le",
                                            "s64be", "s64le", "u8be",  "u8le",  "u16be", "u16le", "u24be", "u24le",
                                            "u32be", "u32le", "u64be", "u64le", "f32be", "f32le", "f64be", "f64le"};
    // A size mismatch must stop the test here, since the loop indexes the table by the length of
    // the name list.
    ASSERT_EQ(pcm::formats().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(pcm::to_string(pcm::formats()[i]), names[i]);
        EXPECT_EQ(pcm::formats()[i].index(), i);
    }
}

TEST(PcmFormat, ConstructorsFindTheTableEntryOrRejectTheTriple) {
    const pcm::runtime_format u24be(pcm::number_type::unsigned_integer, std::size_t{24}, pcm::endian_type::big);
    EXPECT_EQ(u24be.index(), 14);
    EXPECT_EQ(u24be.bytes(), 3u);
    const pcm::runtime_format f64le(pcm::number_type::floating_point, pcm::bitwidth_type::bits64,
                                    pcm::endian_type::little);
    EXPECT_EQ(f64le.index(), 23);

    struct rejected {
        pcm::number_type number;
        std::size_t bits;
        const char* message;
    };
    // The messages separate a width that exists for no number type, such as 12, from a known width
    // that floating point lacks, such as 16. A 128-bit float reports the bitwidth, not the
    // combination.
    for (const rejected& r : {rejected{pcm::number_type::floating_point, 16, "Invalid format"},
                              rejected{pcm::number_type::floating_point, 8, "Invalid format"},
                              rejected{pcm::number_type::floating_point, 24, "Invalid format"},
                              rejected{pcm::number_type::signed_integer, 12, "Invalid bitwidth: 12"},
                              rejected{pcm::number_type::unsigned_integer, 0, "Invalid bitwidth: 0"},
                              rejected{pcm::number_type::floating_point, 128, "Invalid bitwidth: 128"}}) {
        try {
            pcm::runtime_format(r.number, r.bits, pcm::endian_type::little);
            ADD_FAILURE() << "accepted " << r.bits << " bits";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

// A format found by name equals one built from its parts. The two 8-bit byte orders stay distinct
// although a one-byte sample has the same bytes in both.
TEST(PcmFormat, FormatsCompareByIndex) {
    EXPECT_EQ(format_named("s16le"), pcm::runtime_format(pcm::number_type::signed_integer, std::size_t{16},
                                                         pcm::endian_type::little));
    EXPECT_NE(format_named("s8le"), format_named("s8be"));
}

class PcmCopy : public ::testing::Test {
protected:
    using iterator = pcm::detail::sample_iterator;
    const pcm::runtime_format s16le = format_named("s16le");
    const bytes raw = {0x00, 0x80, 0x00, 0x40, 0xff, 0x7f};  // -1, 0.5, 32767/32768
    // Must stay declared after the byte buffer, because members are initialised in declaration
    // order and this points into it.
    const char* begin = reinterpret_cast<const char*>(raw.data());
};

// Three samples go in but there is room for two, so the output limit stops the copy and the input
// position stops four bytes in.
TEST_F(PcmCopy, ConvertsWhileBothRangesHaveRoom) {
    std::vector<double> out(2, 9.0);
    const auto [in, end] = pcm::detail::copy_impl(iterator(begin, s16le), iterator(begin + 6, s16le), out.begin(),
                                                  out.end());
    EXPECT_EQ(out, (std::vector<double>{-1.0, 0.5}));
    EXPECT_EQ(in.base(), begin + 4);
    EXPECT_EQ(end, out.end());
}

// Five bytes hold two 16-bit samples and one stray byte. The input stops before that byte, and the
// untouched 9.0 shows that nothing was written for it.
TEST_F(PcmCopy, StopsBeforeAPartialSample) {
    std::vector<double> out(3, 9.0);
    const auto [in, end] = pcm::detail::copy_impl(iterator(begin, s16le), iterator(begin + 5, s16le), out.begin(),
                                                  out.end());
    EXPECT_EQ(out, (std::vector<double>{-1.0, 0.5, 9.0}));
    EXPECT_EQ(in.base(), begin + 4);
    EXPECT_EQ(end, out.begin() + 2);
}

TEST_F(PcmCopy, EmptyRangesCopyNothing) {
    std::vector<double> out(2, 9.0);
    const auto no_input = pcm::detail::copy_impl(iterator(begin, s16le), iterator(begin, s16le), out.begin(), out.end());
    EXPECT_EQ(no_input.first.base(), begin);
    EXPECT_EQ(no_input.second, out.begin());
    const auto no_room =
        pcm::detail::copy_impl(iterator(begin, s16le), iterator(begin + 6, s16le), out.end(), out.end());
    EXPECT_EQ(no_room.first.base(), begin);
    EXPECT_EQ(out, (std::vector<double>{9.0, 9.0}));
}

TEST_F(PcmCopy, MismatchedFormatsThrowBeforeCopying) {
    std::vector<double> out(3, 9.0);
    EXPECT_THROW(
        {
            try {
                pcm::detail::copy_impl(iterator(begin, s16le), iterator(begin + 6, format_named("s16be")), out.begin(),
                                       out.end());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "runtime argument mismatch");
                // Rethrown so that the outer check still sees the exception after its message has
                // been compared.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(out, (std::vector<double>(3, 9.0)));
}

// Distance counts samples, not bytes: 6 bytes / 2 = 3.
TEST_F(PcmCopy, IteratorStepsBySampleWidth) {
    const iterator first(begin, s16le);
    const iterator last(begin + 6, s16le);
    EXPECT_EQ(last - first, 3);
    EXPECT_EQ(first[1], 0.5);
    EXPECT_EQ(*(last - 1), 32767.0 / 32768);
}

// Frames split anywhere between blocks come out whole and reordered, whatever the sample width; a frame
// that no block completes is kept as it came.
TEST(ChannelReorder, FramesSplitBetweenBlocksComeOutReordered) {
    // Each entry names the input channel that supplies that output position, so output 3 takes
    // input channel 5.
    const std::vector<std::size_t> order = {0, 2, 1, 5, 3, 4};
    for (const std::size_t width : {1, 2, 3, 4, 8}) {
        // One byte splits every multi-byte sample, 5 drifts across frame boundaries, 12 is exactly
        // one frame of 2-byte samples, and 4096 exceeds the longest input of 504 bytes.
        for (const std::size_t block : {1, 5, 12, 4096}) {
            SCOPED_TRACE(std::to_string(width) + "-byte samples, blocks of " + std::to_string(block));
            // Ten frames and a half; every byte of a sample holds its channel and frame.
            const std::size_t frame = order.size() * width;
            std::string in;
            // The channel goes in the high four bits and the frame in the low four. With 2-byte
            // samples, byte 17 is channel 2 of frame 1, giving 2 * 16 + 1 = 33.
            for (std::size_t i = 0; i < 10 * frame + frame / 2; ++i) in += static_cast<char>(i / width % 6 * 16 + i / frame);
            std::string expected;
            for (std::size_t f = 0; f < 10; ++f) {
                for (const std::size_t channel : order) expected += in.substr(f * frame + channel * width, width);
            }
            // Built afresh for each combination, as leftover bytes from the previous run would
            // shift every later frame.
            pcm::channel_reorder reorder(order, width);
            std::string out;
            // The minimum keeps the last, shorter block inside the input.
            for (std::size_t at = 0; at < in.size(); at += block) out += reorder(in.data() + at, std::min(block, in.size() - at));
            EXPECT_EQ(out, expected);
            EXPECT_EQ(reorder.rest(), in.substr(10 * frame));
        }
    }
    // With an empty order the input is handed back by pointer, not copied, even though 5 bytes is
    // no whole number of 2-byte samples.
    pcm::channel_reorder none({}, 2);
    const std::string block = "abcde";
    EXPECT_EQ(none(block.data(), block.size()).data(), block.data());
    // No sample format has samples of another width.
    for (const std::size_t width : {0, 5, 6, 7, 16}) EXPECT_THROW(pcm::channel_reorder(order, width), std::invalid_argument) << width;
}

}  // namespace
