/*
 * Writes AIFF-C files through audio::aiff_ofstream into a temporary directory and checks them byte
 * by byte, through the project's own reader and through sox. An accepted format gives a 58-byte
 * header with the sample data directly after it. The sizes and frame count in that header depend
 * on what was written, so a test lets the stream be destroyed, closed or replaced by a move before
 * it reads the file. Separate tests check the 80-bit sample rate encoding, the 4 GiB limit and the
 * errors thrown for unusable records or paths.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "audio/aiff_ofstream.hpp"
#include "detail/aiff_sink.hpp"
#include "detail/aiff_source.hpp"
#include "media_support.hpp"
#include "pcm/conversion.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

constexpr auto output_info = &test_support::output_info<audio::aiff_ofstream_info>;

// There is no bounds check, so the file must reach offset + 4 bytes. The tests use offset 4 for
// the form size, 22 for the frame count and 46 for the SSND size.
std::uint32_t be32_at(const bytes& file, std::size_t offset) { return boost::endian::load_big_u32(file.data() + offset); }

// The encoder writes through a bare pointer, so the ten bytes must exist before the call.
bytes ieee_80(double value) {
    bytes out(10);
    audio::double_to_ieee_80(value, out.data());
    return out;
}

class AiffWriter : public temp_dir_test {
protected:
    // Writes the samples through a stream that is then destroyed, and returns the file.
    bytes write_aiff(const audio::aiff_ofstream_info& info, const bytes& samples) {
        {
            audio::aiff_ofstream out(path("out.aifc").string(), info);
            out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
        }
        // Each call reuses the same path, so a test that compares two files relies on this
        // in-memory copy of the first one.
        return read_file(path("out.aifc"));
    }
};

TEST_F(AiffWriter, StereoSixteenBitBigEndianHeader) {
    const bytes samples = repeat(0x5A, 4000);
    const bytes file = write_aiff(output_info("s16be", 2, 44100), samples);
    const bytes be_header = {'F', 'O', 'R', 'M', 0, 0, 0x0F, 0xD2, 'A', 'I', 'F', 'C', 'C', 'O', 'M', 'M', 0, 0, 0, 22,
                             0, 2, 0, 0, 0x03, 0xE8, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0, 'N', 'O',
                             'N', 'E', 'S', 'S', 'N', 'D', 0, 0, 0x0F, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(file.size(), 58u + 4000);
    // The form size leaves out its own 8-byte chunk header: 4058 - 8 = 4050. A frame is 2 channels
    // of 2 bytes, so 4000 / 4 = 1000. SSND adds its two 4-byte fields to the data: 4000 + 8 =
    // 4008.
    EXPECT_EQ(bytes(file.begin(), file.begin() + 58), be_header);  // form size 4050, 1000 frames, SSND size 4008
    EXPECT_EQ(bytes(file.begin() + 58, file.end()), samples);
}

struct compression_case {
    std::string format;
    std::string code;  // empty when the format is rejected
};

// GoogleTest prints a parameter through this operator, so a failing case shows its format name.
std::ostream& operator<<(std::ostream& os, const compression_case& c) { return os << c.format; }

class AiffCompression : public AiffWriter, public ::testing::WithParamInterface<compression_case> {};

TEST_P(AiffCompression, TypeNamesTheSamplesOrTheFormatIsRejected) {
    const compression_case& c = GetParam();
    const std::string failure =
        media_support::failure_of([&] { audio::aiff_ofstream(path("out.aifc").string(), output_info(c.format, 1, 8000)); });
    const bytes file = read_file(path("out.aifc"));
    if (c.code.empty()) {
        EXPECT_EQ(failure, "Invalid format");
        // A rejected format leaves a partial file: the bytes up to the end of the sample rate, 12
        // + 8 + 18 = 38, are already written when the constructor throws. The compression code
        // would start at offset 38.
        EXPECT_EQ(file.size(), 38u);
    } else {
        EXPECT_EQ(failure, "");
        ASSERT_EQ(file.size(), 58u);
        // The four-byte code closes the 22-byte COMM chunk, directly before SSND at offset 42.
        EXPECT_EQ(std::string(file.begin() + 38, file.begin() + 42), c.code);
    }
}

// AIFF-C has no code for little-endian floating point: "fl32" and "fl64" name big-endian samples.
INSTANTIATE_TEST_SUITE_P(
    Table, AiffCompression,
    ::testing::Values(compression_case{"s8be", "NONE"}, compression_case{"s16be", "NONE"}, compression_case{"s24be", "NONE"},
                      compression_case{"s32be", "NONE"}, compression_case{"s8le", "sowt"}, compression_case{"s16le", "sowt"},
                      compression_case{"s24le", "sowt"}, compression_case{"s32le", "sowt"}, compression_case{"u8be", "raw "},
                      compression_case{"u8le", "raw "}, compression_case{"f32be", "fl32"}, compression_case{"f64be", "fl64"},
                      compression_case{"s64be", ""}, compression_case{"s64le", ""}, compression_case{"u16be", ""},
                      compression_case{"u24le", ""}, compression_case{"u32be", ""}, compression_case{"u64le", ""},
                      compression_case{"f32le", ""}, compression_case{"f64le", ""}));

// The default record must be usable as it stands: with zero channels the constructor would throw
// before a code was written.
TEST_F(AiffWriter, DefaultRecordWritesSignedLittleEndianBytes) {
    const bytes file = write_aiff(audio::aiff_ofstream_info{}, {});
    EXPECT_EQ(std::string(file.begin() + 38, file.begin() + 42), "sowt");
}

struct size_case {
    std::string label;
    std::string format;
    unsigned channels;
    std::size_t sample_bytes;
    // Whole frames only, rounded down: 6 bytes of 16-bit stereo are 6 / 4 = 1 frame, and 5 bytes
    // of 24-bit stereo are 5 / 6 = 0.
    std::uint32_t frames;
};

std::ostream& operator<<(std::ostream& os, const size_case& c) { return os << c.label; }

class AiffSizes : public AiffWriter, public ::testing::WithParamInterface<size_case> {};

// No pad byte follows odd sound data; a partial frame counts in the sizes but not in the frame count.
TEST_P(AiffSizes, SizesFollowTheBytesWritten) {
    const size_case& c = GetParam();
    const bytes file = write_aiff(output_info(c.format, c.channels, 8000), repeat(1, c.sample_bytes));
    ASSERT_EQ(file.size(), 58 + c.sample_bytes);
    // For 6 bytes of data the file has 64 bytes, the form size is 56 and the SSND size is 14. An
    // odd length goes into these fields unrounded.
    EXPECT_EQ(be32_at(file, 4), 50 + c.sample_bytes);
    EXPECT_EQ(be32_at(file, 22), c.frames);
    EXPECT_EQ(be32_at(file, 46), 8 + c.sample_bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, AiffSizes,
                         ::testing::Values(size_case{"Empty", "s16be", 2, 0, 0}, size_case{"OddMono", "s8be", 1, 3, 3},
                                           size_case{"PartialFrame", "s16be", 2, 6, 1},
                                           size_case{"LessThanAFrame", "s24le", 2, 5, 0}));

TEST_F(AiffWriter, NoChannelsIsRejectedAfterTheFileIsCreated) {
    EXPECT_EQ(media_support::failure_of([&] { audio::aiff_ofstream(path("out.aifc").string(), output_info("s16be", 0, 8000)); }),
              "Invalid ofstream_info, num_channels == 0");
    EXPECT_TRUE(boost::filesystem::exists(path("out.aifc")));
    // The channel count is checked before any header byte goes out, so this file is empty, unlike
    // the 38 bytes that a rejected format leaves.
    EXPECT_EQ(boost::filesystem::file_size(path("out.aifc")), 0u);
}

TEST_F(AiffWriter, MarkersAndInstrumentAreNotWritten) {
    audio::aiff_ofstream_info with_extras = output_info("s16be", 1, 8000);
    with_extras.markers[3] = 30;
    with_extras.instrument = audio::aiff_specific_info::Instrument{1, 2, 3, 4, 5, 6, 7, {1, 2, 3}, {4, 5, 6}};
    const bytes plain = write_aiff(output_info("s16be", 1, 8000), {1, 2});
    // Extras are dropped silently: no exception, and no change in any byte, sizes included.
    EXPECT_EQ(write_aiff(with_extras, {1, 2}), plain);
}

class AiffRoundTrip : public AiffWriter, public ::testing::WithParamInterface<std::string> {};

// What the writer stores reads back with the same description and the same bytes; unsigned 8-bit
// samples read back as u8be, whose bytes are the same.
TEST_P(AiffRoundTrip, ReaderGetsTheRecordAndTheSamples) {
    const pcm::runtime_format format = format_named(GetParam());
    // Nine values over three channels make the three frames expected below.
    const std::vector<double> values = {-1.0, -0.5, -0.25, 0.0, 0.125, 0.5, 0.75, 0.9, -0.9};
    std::vector<char> samples(values.size() * format.bytes());
    for (std::size_t i = 0; i < values.size(); ++i) pcm::write(samples.data() + i * format.bytes(), values[i], format);
    {
        audio::aiff_ofstream out(path("out.aifc").string(), output_info(GetParam(), 3, 48000));
        out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    }
    audio::aiff_file_source source(path("out.aifc"), std::ios_base::in | std::ios_base::binary);
    const std::string expected_format = GetParam() == "u8le" ? "u8be" : GetParam();
    EXPECT_EQ(pcm::to_string(source.info().format()), expected_format);
    EXPECT_EQ(source.info().num_channels(), 3u);
    EXPECT_EQ(source.info().sample_rate(), 48000u);
    EXPECT_EQ(source.info().num_frames(), 3u);
    // The comparison is with the encoded bytes, not with the doubles, so rounding in pcm::write
    // cannot cause a mismatch.
    EXPECT_EQ(media_support::read_device(source), samples);
}

INSTANTIATE_TEST_SUITE_P(Formats, AiffRoundTrip,
                         ::testing::Values("s8be", "s16be", "s24be", "s32be", "s8le", "s16le", "s24le", "s32le", "u8be",
                                           "u8le", "f32be", "f64be"));

// Values on a 1/64 grid, which sox's integer processing keeps exactly in every format.
TEST_F(AiffWriter, SoxDecodesWhatTheWriterWrote) {
    struct interop_case {
        std::string format;
        std::string sox_encoding;
    };
    for (const interop_case& c : {interop_case{"s16be", "-e signed -b 16 -B"}, interop_case{"s24le", "-e signed -b 24 -L"},
                                  interop_case{"f32be", "-e floating-point -b 32 -B"}}) {
        const pcm::runtime_format format = format_named(c.format);
        // Two channels of 200 frames, with format.bytes() bytes per sample.
        std::vector<char> samples(2 * 200 * format.bytes());
        for (std::size_t i = 0; i < samples.size() / format.bytes(); ++i)
            pcm::write(samples.data() + i * format.bytes(), static_cast<double>(i % 64) / 64 - 0.5, format);
        {
            audio::aiff_ofstream out(path("out.aifc").string(), output_info(c.format, 2, 22050));
            out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
        }
        // Raw output has no header, so the encoding, width and byte order must be spelled out to
        // match the input format; otherwise the byte comparison below would fail.
        const std::string command = std::string(SOX_PATH) + " " + path("out.aifc").string() + " -t raw " + c.sox_encoding +
                                    " " + path("out.raw").string();
        ASSERT_EQ(std::system(command.c_str()), 0) << c.format;
        EXPECT_EQ(media_support::file_chars(path("out.raw").string()), samples) << c.format;
    }
}

// The encoding is a sign bit and a 15-bit exponent biased by 16383, then a 64-bit mantissa with
// its leading 1 stored. 44100 is 0xAC44 with its top bit at 2^15, so the exponent is 16383 + 15 =
// 0x400E and the mantissa starts AC 44. For -3 the exponent is 0x4000, and the sign bit makes it
// C0 00. 1/3 ends in A8 00 because a double fills only 53 of the 64 mantissa bits.
struct extended_case {
    double value;
    bytes encoded;
};

// The sample rate is stored as an 80-bit extended number; these are exact.
TEST(DoubleToIeee80, EncodesExactly) {
    const std::vector<extended_case> cases = {
        {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
        {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {8, {0x40, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0.5, {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-3, {0xC0, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1.0 / 3, {0x3F, 0xFD, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xA8, 0x00}},
    };
    for (const extended_case& c : cases) EXPECT_EQ(ieee_80(c.value), c.encoded) << c.value;
}

TEST(DoubleToIeee80, ReaderDecodesEveryPowerOfTwoAndCommonRate) {
    // The extended format holds every double exactly, so even 0.1, which has no finite binary
    // form, must come back equal and not just close.
    std::vector<double> values = {8000, 11025, 22050, 44100, 88200, 96000, 176400, 192000, 352800, 0.1};
    for (int exponent = -20; exponent <= 40; ++exponent) values.push_back(std::ldexp(1.0, exponent));
    for (const double value : values) EXPECT_EQ(detail::aiff::extended_to_double(ieee_80(value).data()), value) << value;
}

TEST_F(AiffWriter, ExplicitCloseAndMoveCompleteTheFile) {
    audio::aiff_ofstream out(path("first.aifc").string(), output_info("s16be", 1, 8000));
    out.write("ab", 2);
    // Assigning over an open stream must first complete the file it held. The count of 1 is
    // checked while out is still alive, now writing to the second file.
    out = audio::aiff_ofstream(path("second.aifc").string(), output_info("s16be", 1, 8000));
    EXPECT_EQ(be32_at(read_file(path("first.aifc")), 22), 1u);
    out.write("abcd", 4);
    out.close();
    // Closing also detaches the buffer, so the stream has nothing left to write to.
    EXPECT_EQ(out.rdbuf(), nullptr);
    EXPECT_EQ(be32_at(read_file(path("second.aifc")), 22), 2u);
}

// The sizes are 32-bit fields: the file may grow to 2^32 + 7 bytes and no further. Seeking far into the
// data makes a sparse file, so no gigabytes are written.
TEST_F(AiffWriter, OutputPastTheFourGibibyteLimitFails) {
    audio::aiff_ofstream out(path("big.aifc").string(), output_info("s16be", 2, 8000));
    // Stream positions count from the first sample byte, not from the start of the file. Taking
    // off the 58-byte header and 4 more bytes lets the next write end exactly at the limit.
    out.seekp(detail::max_chunked_file_size - 58 - 4);
    out.write("abcd", 4);
    out.flush();
    EXPECT_TRUE(out.good());
    out.write("e", 1);
    // Output is buffered, so the flush is what brings the refusal of the extra byte to light.
    out.flush();
    EXPECT_TRUE(out.bad());
    // Closing reports the overflow, yet the header is still completed for the data that fitted, as
    // the sizes below show.
    EXPECT_EQ(media_support::failure_of([&] { out.close(); }), "The output exceeds the 4 GiB size limit of an AIFF file");
    EXPECT_EQ(boost::filesystem::file_size(path("big.aifc")), static_cast<std::uintmax_t>(detail::max_chunked_file_size));
    // Only the header is read, since loading the whole file would take 4 GiB of memory.
    std::ifstream in(path("big.aifc").string(), std::ios::binary);
    bytes header(58);
    in.read(reinterpret_cast<char*>(header.data()), 58);
    // The form size is 2^32 + 7 - 8 = 0xFFFFFFFF, the largest value the field can hold. The SSND
    // size is 42 less, as it counts 8 bytes besides the data where the form size counts 50.
    EXPECT_EQ(be32_at(header, 4), 0xFFFFFFFFu);
    EXPECT_EQ(be32_at(header, 46), 0xFFFFFFFFu - 42);
}

TEST_F(AiffWriter, OutputThatCannotBeCreatedThrows) {
    EXPECT_ANY_THROW(audio::aiff_ofstream((dir_ / "missing" / "out.aifc").string(), output_info("s16be", 1, 8000)));
    // This device opens normally but refuses every write, so the error comes from writing the
    // header and not from opening the file.
    EXPECT_ANY_THROW(audio::aiff_ofstream("/dev/full", output_info("s16be", 1, 8000)));
}

}  // namespace
