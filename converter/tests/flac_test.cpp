/*
 * Checks the FLAC sources in three ways: a full decode compared byte for byte with stored raw
 * samples, refusal of unusable STREAMINFO values during construction, and seeking, also after a
 * truncated end. The bad headers are made on the fly: fields_of unpacks a good image, one field is
 * changed and with_fields packs it again, so such an image differs from a decodable one in a
 * single field. audio_frames_start walks the metadata blocks to work out the expected bit rate
 * separately from the source.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "detail/flac_source.hpp"
#include "media_support.hpp"

namespace {

using media_support::failure_of;
using media_support::fixture;
using media_support::fixture_chars;
using media_support::read_device;

// The STREAMINFO fields packed into the 64 bits at offset 18 of a FLAC file whose first metadata block
// is STREAMINFO: rate (20 bits), channels - 1 (3), bits per sample - 1 (5), total samples (36).
struct stream_fields {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t bits;
    std::uint64_t total;
};

// The "fLaC" marker takes 4 bytes, the block header 4, and the block and frame size limits before
// the sample rate 10: 4 + 4 + 10 = 18.
constexpr std::size_t packed_offset = 18;

// Needs an image of at least 26 bytes, since the indexing is unchecked.
stream_fields fields_of(const std::vector<char>& image) {
    std::uint64_t packed = 0;
    // The field is big-endian, so the first byte ends up on top. The cast keeps a byte of 0x80 or
    // more from being sign-extended over the bits already gathered.
    for (std::size_t i = 0; i < 8; ++i) packed = packed << 8 | static_cast<unsigned char>(image[packed_offset + i]);
    // The shifts follow from the widths: 64 - 20 = 44, 44 - 3 = 41, 41 - 5 = 36. A stereo 16-bit
    // file stores 1 and 15 here, hence the two additions.
    return {static_cast<std::uint32_t>(packed >> 44), static_cast<std::uint32_t>((packed >> 41) & 7) + 1,
            static_cast<std::uint32_t>((packed >> 36) & 31) + 1, packed & 0xFFFFFFFFFull};
}

std::vector<char> with_fields(std::vector<char> image, const stream_fields& f) {
    // Only the total is masked, so the others must fit: a rate below 2^20, 1 to 8 channels and 1
    // to 32 bits. Zero channels would wrap around in the subtraction and spill into the rate.
    const std::uint64_t packed = std::uint64_t{f.rate} << 44 | std::uint64_t{f.channels - 1} << 41 |
                                 std::uint64_t{f.bits - 1} << 36 | (f.total & 0xFFFFFFFFFull);
    for (std::size_t i = 0; i < 8; ++i) image[packed_offset + i] = static_cast<char>(packed >> (56 - 8 * i));
    return image;
}

// Where the audio frames begin: after "fLaC" and the metadata blocks, the last of which is flagged.
std::size_t audio_frames_start(const std::vector<char>& image) {
    std::size_t at = 4;
    for (bool last = false; !last;) {
        // The checked access ends the walk with an exception if no block carries the last-block
        // flag.
        const auto header = [&](std::size_t i) { return static_cast<unsigned char>(image.at(at + i)); };
        last = (header(0) & 0x80) != 0;
        // The three length bytes do not count the 4-byte block header. With a lone STREAMINFO of
        // 34 bytes the frames start at 4 + 4 + 34 = 42.
        at += 4 + (std::size_t{header(1)} << 16 | std::size_t{header(2)} << 8 | header(3));
    }
    return at;
}

using media_support::fixture_case;

class FlacFixtures : public ::testing::TestWithParam<fixture_case> {};

// The decoded bytes are sox's decoding of the same file; 8-bit samples are signed.
TEST_P(FlacFixtures, RecordAndByteExactSamples) {
    const fixture_case& c = GetParam();
    audio::flac_file_source source(fixture(c.file));
    const audio::ifstream_info info = source.info();
    const std::vector<char> raw = fixture_chars(c.raw);
    EXPECT_EQ(pcm::to_string(info.format()), c.format);
    EXPECT_EQ(info.num_channels(), c.channels);
    EXPECT_EQ(info.sample_rate(), 44100u);
    EXPECT_EQ(info.num_bytes(), raw.size());
    EXPECT_TRUE(info.lossless());
    EXPECT_EQ(info.container(), audio::ifstream_info::container_type::flac);
    EXPECT_EQ(info.codec(), audio::ifstream_info::codec_type::flac);
    // The bit rate is that of the audio frames, which follow the metadata blocks.
    const std::vector<char> image = fixture_chars(c.file);
    // The multiplications come first, so the integer division rounds down only once, at the end.
    EXPECT_EQ(info.bit_rate(), (image.size() - audio_frames_start(image)) * 8 * 44100 / info.num_frames());
    EXPECT_EQ(read_device(source), raw);
    // A drained source stays at its end: a second pass delivers nothing and does not start over.
    EXPECT_EQ(read_device(source), std::vector<char>{});
}

INSTANTIATE_TEST_SUITE_P(Files, FlacFixtures,
                         ::testing::Values(fixture_case{"flac16.flac", "flac16.raw", "s16le", 2},
                                           fixture_case{"flac8.flac", "flac8.raw", "s8le", 1},
                                           fixture_case{"flac24.flac", "flac24.raw", "s24le", 2}));

struct stream_info_case {
    std::string label;
    std::function<std::vector<char>(std::vector<char>)> patch;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const stream_info_case& c) { return os << c.label; }

class FlacStreamInfo : public ::testing::TestWithParam<stream_info_case> {};

// Nothing is read from the source, so the message can only come from its constructor. A row with
// an empty message expects construction to succeed.
TEST_P(FlacStreamInfo, IsCheckedBeforeDecoding) {
    const std::vector<char> image = GetParam().patch(fixture_chars("flac16.flac"));
    EXPECT_EQ(failure_of([&] { audio::flac_vector_source source(image); }), GetParam().message);
}

// The returned function keeps its own copy of the change and may be called repeatedly. The fields
// are read before the image is moved on.
std::function<std::vector<char>(std::vector<char>)> patch_fields(std::function<void(stream_fields&)> change) {
    return [change](std::vector<char> image) {
        stream_fields f = fields_of(image);
        change(f);
        return with_fields(std::move(image), f);
    };
}

// The "Valid" row unpacks and repacks without a change. It shows that the refusals in the other
// patched rows come from the altered field and not from the packing. The rate of 700000 still fits
// into 20 bits, so the message repeats it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, FlacStreamInfo,
    ::testing::Values(
        stream_info_case{"Valid", patch_fields([](stream_fields&) {}), ""},
        stream_info_case{"NoSamples", patch_fields([](stream_fields& f) { f.total = 0; }), "Empty File"},
        stream_info_case{"TwelveBits", patch_fields([](stream_fields& f) { f.bits = 12; }), "Invalid bitwidth: 12"},
        stream_info_case{"TwentyBits", patch_fields([](stream_fields& f) { f.bits = 20; }), "Invalid bitwidth: 20"},
        stream_info_case{"RateTooHigh", patch_fields([](stream_fields& f) { f.rate = 700000; }),
                         "Invalid sample rate: 700000"},
        stream_info_case{"NoRate", patch_fields([](stream_fields& f) { f.rate = 0; }), "Invalid sample rate: 0"},
        stream_info_case{"VariableBlockSize",
                         [](std::vector<char> image) {
                             // The block sizes follow the marker and the block header, so the
                             // minimum is at bytes 8 and 9, high byte first. The maximum in the
                             // next two bytes is left alone.
                             image[8] = 0;  // minimum block size 16, below the maximum
                             image[9] = 16;
                             return image;
                         },
                         "Only Constant blocksize supported "},
        stream_info_case{"NotFlac", [](std::vector<char> image) { return std::vector<char>(image.begin() + 4, image.end()); },
                         "FLAC: Can't decode metadata"},
        stream_info_case{"Empty", [](std::vector<char>) { return std::vector<char>{}; }, "FLAC: Can't decode metadata"}));

// Offsets count decoded bytes, 4 to a frame of 16-bit stereo, and not positions in the compressed
// file.
TEST(FlacSource, SeeksWithinTheDecodedBytes) {
    audio::flac_file_source source(fixture("flac16.flac"));
    const std::vector<char> raw = fixture_chars("flac16.raw");
    const auto total = static_cast<std::streamoff>(raw.size());
    char out[8];

    // Byte 5 is inside frame 1: the next read starts with the second byte of that frame's first sample.
    EXPECT_EQ(source.seek(5, std::ios_base::beg), std::streampos(5));
    ASSERT_EQ(source.read(out, 3), 3);
    EXPECT_EQ(std::vector<char>(out, out + 3), std::vector<char>(raw.begin() + 5, raw.begin() + 8));
    // A zero offset from the current position only asks where the source stands: 5 + 3 bytes read
    // = 8.
    EXPECT_EQ(source.seek(0, std::ios_base::cur), std::streampos(8));

    // Targets before the start are clamped to 0 and not refused.
    EXPECT_EQ(source.seek(-100, std::ios_base::beg), std::streampos(0));
    ASSERT_EQ(source.read(out, 8), 8);
    EXPECT_EQ(std::vector<char>(out, out + 8), std::vector<char>(raw.begin(), raw.begin() + 8));

    // A block boundary deep inside the stream, then the last frame, then the end itself.
    EXPECT_EQ(source.seek(4096 * 4 + 12, std::ios_base::beg), std::streampos(4096 * 4 + 12));
    ASSERT_EQ(source.read(out, 8), 8);
    EXPECT_EQ(std::vector<char>(out, out + 8), std::vector<char>(raw.begin() + 4096 * 4 + 12, raw.begin() + 4096 * 4 + 20));
    EXPECT_EQ(source.seek(-4, std::ios_base::end), std::streampos(total - 4));
    EXPECT_EQ(read_device(source), std::vector<char>(raw.end() - 4, raw.end()));
    // Targets past the end are clamped to the end, where a read gives 0.
    EXPECT_EQ(source.seek(100, std::ios_base::end), std::streampos(total));
    EXPECT_EQ(source.read(out, 8), 0);

    // And back to the start: the whole stream again.
    EXPECT_EQ(source.seek(0, std::ios_base::beg), std::streampos(0));
    EXPECT_EQ(read_device(source), raw);
}

TEST(FlacSource, TruncatedFileEndsEarly) {
    const std::vector<char> image = fixture_chars("flac16.flac");
    // Half the file still holds the whole metadata, so construction succeeds and the cut only
    // shows while decoding.
    audio::flac_vector_source source(std::vector<char>(image.begin(), image.begin() + image.size() / 2));
    const std::vector<char> raw = fixture_chars("flac16.raw");
    const std::vector<char> got = read_device(source);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), raw.size());
    // What was decoded before the cut must be a true prefix of the full decode, without filler or
    // damaged samples.
    EXPECT_EQ(got, std::vector<char>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(got.size())));
    char out[4];
    // read_device would also stop at a negative count, so this pins the result at the end to
    // exactly 0.
    EXPECT_EQ(source.read(out, 4), 0);
    // The decoder recovers from the unreadable end when it is sent elsewhere.
    EXPECT_EQ(source.seek(0, std::ios_base::beg), std::streampos(0));
    EXPECT_EQ(read_device(source), got);
}

}  // namespace
