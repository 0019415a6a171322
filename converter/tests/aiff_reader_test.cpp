/*
 * Builds AIFF and AIFF-C images in memory, opens them through the source under test and checks the
 * header facts, the bytes delivered and the exact error texts. The byte helpers make big-endian
 * fields, the image class strings them into chunks and patches the form size at the end, and the
 * result goes to a memory-backed source. Two tables drive the format and failure cases, the single
 * tests after them cover the chunk walk, markers, instrument data, the sample window, seeking and
 * odd request sizes. The last suite reads fixture files by path and compares them with raw sample
 * files.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boostext/iostreams/container_source.hpp"
#include "detail/aiff_sink.hpp"
#include "detail/aiff_source.hpp"
#include "media_support.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using media_support::failure_of;

using memory_aiff = audio::aiff_source<boostext::iostreams::container_source<std::vector<char>>>;

// High byte first, as AIFF stores its numbers: 0x1234 gives 0x12, 0x34. The second cast drops the
// high byte by truncation.
bytes be16(std::uint16_t v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }
// The high half goes first, so 0x00010002 becomes 00 01 00 02.
bytes be32(std::uint32_t v) { return concat({be16(static_cast<std::uint16_t>(v >> 16)), be16(static_cast<std::uint16_t>(v))}); }

// The sample rate as the 10-byte 80-bit float that COMM holds. The buffer has its full size before
// the conversion, which writes through a bare pointer.
bytes extended(double rate) {
    bytes out(10);
    audio::double_to_ieee_80(rate, out.data());
    return out;
}

// A Pascal string: count, text and a pad byte that makes the whole even.
bytes pascal(const std::string& s) {
    // The count is one byte, so a name must stay within 255 characters. The count takes part in
    // the evenness: an empty name is 1 byte and gets a pad, while "a" is 2 bytes and gets none.
    bytes out = concat({{static_cast<unsigned char>(s.size())}, text(s)});
    if (out.size() % 2 != 0) out.push_back(0);
    return out;
}

// The fixed part of COMM: 2 + 4 + 2 + 10 = 18 bytes. The rate is passed as raw bytes so that a
// case can supply patterns such as zero or infinity.
bytes comm_payload(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, const bytes& rate = extended(44100)) {
    return concat({be16(channels), be32(frames), be16(bits), rate});
}

// Builds an AIFF or AIFF-C image chunk by chunk.
class aiff_image {
public:
    // The zero at offset 4 holds the place of the form size, which image() fills in once the
    // chunks are known.
    explicit aiff_image(const std::string& form = "AIFF") : bytes_(concat({text("FORM"), be32(0), text(form)})) {}

    // A chunk whose size field holds the payload length (or `declared_size`), padded to an even length.
    aiff_image& chunk(const std::string& id, const bytes& payload, long long declared_size = -1) {
        // A negative declared size means the payload's own length. The parameter is wider than 32
        // bits so that a size such as 0xFFFFFFF8 stays positive and distinct from the -1 default.
        append(text(id));
        append(be32(declared_size >= 0 ? static_cast<std::uint32_t>(declared_size) : static_cast<std::uint32_t>(payload.size())));
        append(payload);
        // The pad follows the real payload and is not counted in the size field: "odd" declares 3
        // bytes but takes 4.
        if (payload.size() % 2 != 0) bytes_.push_back(0);
        return *this;
    }

    // The tail comes after the 18 fixed bytes and is where AIFF-C keeps its compression id and
    // name.
    aiff_image& comm(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, const bytes& aifc_tail = {}) {
        return chunk("COMM", concat({comm_payload(channels, frames, bits), aifc_tail}));
    }

    // An SSND chunk whose samples follow `offset` filler bytes.
    aiff_image& ssnd(const bytes& samples, std::uint32_t offset = 0) {
        // The 8-byte preamble is the offset and a block size of 0. The filler is 0xEE, a value
        // absent from the sample data used here, so a reader that fails to skip it gives visibly
        // wrong bytes.
        return chunk("SSND", concat({be32(offset), be32(0), repeat(0xEE, offset), samples}));
    }

    // Adds bytes with no header, size or padding, which lets a case declare a chunk longer than
    // what follows. Returns the image itself so that calls can be chained.
    aiff_image& append(const bytes& raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }

    // Works on a copy, so an image can be rendered more than once and extended in between. The
    // form size leaves out the 8 bytes of the "FORM" id and the size field: a bare form of 12
    // bytes declares 4.
    std::vector<char> image() const {
        bytes out = bytes_;
        const bytes size = be32(static_cast<std::uint32_t>(out.size() - 8));
        std::copy(size.begin(), size.end(), out.begin() + 4);
        return std::vector<char>(out.begin(), out.end());
    }

private:
    bytes bytes_;
};

memory_aiff open(const aiff_image& image) {
    return memory_aiff(boostext::iostreams::container_source<std::vector<char>>(image.image()));
}

// The opened source is dropped at once, so this reports failures of opening, not of reading. The
// format test relies on an empty string when opening succeeds.
std::string failure_opening(const aiff_image& image) {
    return failure_of([&] { open(image); });
}

std::vector<char> chars(const bytes& b) { return std::vector<char>(b.begin(), b.end()); }

// Twelve distinct bytes, so a shifted, lost or repeated byte shows. They make 3 frames of 16-bit
// stereo or 6 of 16-bit mono.
const bytes samples12 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(AiffReader, PlainAiffRecordAndSamples) {
    // 3 frames of 2 channels at 2 bytes each are exactly the 12 sample bytes; the 6 filler bytes
    // before them must not be delivered.
    memory_aiff source = open(aiff_image().comm(2, 3, 16).ssnd(samples12, 6));
    const audio::aiff_ifstream_info info = source.info();
    EXPECT_EQ(pcm::to_string(info.format()), "s16be");
    EXPECT_EQ(info.num_channels(), 2u);
    EXPECT_EQ(info.sample_rate(), 44100u);
    EXPECT_EQ(info.num_frames(), 3u);
    EXPECT_EQ(info.bit_rate(), 2u * 44100 * 16);
    EXPECT_TRUE(info.lossless());
    EXPECT_EQ(info.container(), audio::ifstream_info::container_type::aiff);
    EXPECT_EQ(info.codec(), audio::ifstream_info::codec_type::aiff);
    EXPECT_TRUE(info.markers.empty());
    EXPECT_FALSE(info.instrument);
    // The first byte delivered is the one after the preamble and the offset's filler.
    EXPECT_EQ(media_support::read_device(source), chars(samples12));
    // After the last frame a read gives -1, the end of the stream, as distinct from the 0 for a
    // request too small to hold a frame.
    char byte = 0;
    EXPECT_EQ(source.read(&byte, 1), -1);
}

// The last field holds the format's name where opening should succeed and the error message where
// it should fail.
struct format_case {
    std::string form;
    std::string compression;  // with the name that follows it, for AIFF-C
    std::uint16_t bits;
    std::string format_or_error;
};

// Lets the test framework name the case in its output by form, compression and width, as in
// "AIFC/sowt24".
std::ostream& operator<<(std::ostream& os, const format_case& c) { return os << c.form << "/" << c.compression << c.bits; }

class AiffFormats : public ::testing::TestWithParam<format_case> {};

TEST_P(AiffFormats, FormatFromFormTypeCompressionAndSampleSize) {
    const format_case& c = GetParam();
    // Outside AIFC the id is still written after the COMM fields, but with no name, so that the
    // "AIFF" case with "sowt" shows such bytes to be ignored: the result stays big-endian s24be.
    const bytes tail = c.form == "AIFC" ? concat({text(c.compression), pascal("")}) : text(c.compression);
    // Two mono frames of the widest format, 64 bits, need 2 * 8 = 16 bytes, so the data covers
    // every row.
    const aiff_image image = aiff_image(c.form).comm(1, 2, c.bits, tail).ssnd(repeat(0, 16));
    const std::string failure = failure_opening(image);
    // The image is opened once for the failure and again for the format, and whichever applies is
    // compared with the one expected string.
    EXPECT_EQ(failure.empty() ? pcm::to_string(open(image).info().format()) : failure, c.format_or_error);
}

// For integer codings the width comes from the COMM field, not from the id: "in24" with 16 bits
// gives s16be. For float codings the id decides and the field is ignored, so "fl32" with 99 bits
// gives f32be. Ids match in all lower or all upper case, while the mixed "Fl32" is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AiffFormats,
    ::testing::Values(format_case{"AIFF", "", 16, "s16be"}, format_case{"AIFF", "sowt", 24, "s24be"},
                      format_case{"AIFX", "", 8, "s8be"}, format_case{"AIFC", "NONE", 32, "s32be"},
                      format_case{"AIFC", "twos", 8, "s8be"}, format_case{"AIFC", "in24", 16, "s16be"},
                      format_case{"AIFC", "in32", 64, "s64be"}, format_case{"AIFC", "sowt", 16, "s16le"},
                      format_case{"AIFC", "sowt", 24, "s24le"}, format_case{"AIFC", "raw ", 8, "u8be"},
                      format_case{"AIFC", "fl32", 99, "f32be"}, format_case{"AIFC", "FL32", 32, "f32be"},
                      format_case{"AIFC", "fl64", 64, "f64be"}, format_case{"AIFC", "FL64", 7, "f64be"},
                      format_case{"AIFC", "ulaw", 16, "Unsupported compression: ulaw"},
                      format_case{"AIFC", "Fl32", 32, "Unsupported compression: Fl32"},
                      format_case{"AIFF", "", 12, "Invalid bitwidth: 12"},
                      format_case{"AIFC", "sowt", 20, "Invalid bitwidth: 20"}));

// Holds the image by value. The builder calls return a reference to a temporary, so the copy made
// here is what outlives the table's expression.
struct error_case {
    std::string label;
    aiff_image image;
    std::string message;
};

// Prints the label alone, which keeps the image's bytes out of the test output.
std::ostream& operator<<(std::ostream& os, const error_case& c) { return os << c.label; }

class AiffErrors : public ::testing::TestWithParam<error_case> {};

TEST_P(AiffErrors, HeaderFailures) { EXPECT_EQ(failure_opening(GetParam().image), GetParam().message); }

// 8 bytes are more than the 4 that two mono 16-bit frames take, so the failures in the table do
// not come from a lack of samples.
const bytes sound = repeat(0, 8);

// The truncated cases use append() to declare more than they store: COMM declares 18 bytes and has
// 10, the compressor name counts 30 characters and has one. CommTooSmall is the opposite, a
// complete chunk of 17 bytes, one short of the fixed fields. The infinite rate is the largest
// exponent, 0x7FFF, with just the top mantissa bit set.
INSTANTIATE_TEST_SUITE_P(
    Table, AiffErrors,
    ::testing::Values(
        error_case{"CommTooSmall", aiff_image().chunk("COMM", repeat(0, 17)).ssnd(sound), "Could not read 'COMM' chunk."},
        error_case{"CommTruncated", aiff_image().append(text("COMM")).append(be32(18)).append(repeat(0, 10)),
                   "Could not read 'COMM' chunk."},
        // The compression type must lie inside the chunk; it is not taken from the next one.
        error_case{"AifcCommWithoutCompression", aiff_image("AIFC").comm(1, 2, 16).ssnd(sound),
                   "Could not retrieve the compression id."},
        error_case{"AifcNameTruncated",
                   aiff_image("AIFC").append(text("COMM")).append(be32(40)).append(comm_payload(1, 2, 16))
                       .append(text("NONE")).append({30, 'a'}),
                   "Could not retrieve the compressor id."},
        error_case{"NoFrames", aiff_image().comm(1, 0, 16).ssnd(sound), "Empty File"},
        error_case{"NoChannels", aiff_image().comm(0, 2, 16).ssnd(sound), "Invalid number of channels: 0"},
        error_case{"TooManyChannels", aiff_image().comm(256, 2, 16).ssnd(sound), "Invalid number of channels: 256"},
        error_case{"ZeroRate", aiff_image().chunk("COMM", comm_payload(1, 2, 16, repeat(0, 10))).ssnd(sound),
                   "Invalid sample rate: 0.000000"},
        error_case{"NegativeRate", aiff_image().chunk("COMM", comm_payload(1, 2, 16, extended(-8000))).ssnd(sound),
                   "Invalid sample rate: -8000.000000"},
        // A rate below 1 Hz would give the stream a rate of 0.
        error_case{"RateBelowOneHertz", aiff_image().chunk("COMM", comm_payload(1, 2, 16, extended(0.5))).ssnd(sound),
                   "Invalid sample rate: 0.500000"},
        error_case{"InfiniteRate",
                   aiff_image().chunk("COMM", comm_payload(1, 2, 16, concat({{0x7F, 0xFF}, repeat(0x80, 1), repeat(0, 7)})))
                       .ssnd(sound),
                   "Invalid sample rate: inf"},
        error_case{"InstTruncated", aiff_image().comm(1, 2, 16).ssnd(sound).append(text("INST")).append(be32(20)).append(repeat(0, 4)),
                   "Could not read 'INST' chunk."},
        error_case{"MarkerTruncated",
                   aiff_image().comm(1, 2, 16).ssnd(sound).append(text("MARK")).append(be32(40)).append(be16(1)).append(repeat(0, 3)),
                   "Error reading AIFF marker."},
        error_case{"MarkerNameTruncated",
                   aiff_image().comm(1, 2, 16).ssnd(sound).append(text("MARK")).append(be32(40)).append(be16(1))
                       .append(repeat(0, 6)).append({9, 'a'}),
                   "Error reading AIFF marker."},
        error_case{"NoComm", aiff_image().ssnd(sound), "Could not find 'COMM' chunk."},
        error_case{"NoSsnd", aiff_image().comm(1, 2, 16).chunk("MARK", be16(0)), "Could not find 'SSND' chunk."},
        error_case{"SsndPreambleTruncated", aiff_image().comm(1, 2, 16).append(text("SSND")).append(be32(8)).append(repeat(0, 7)),
                   "Could not read 'SSND' chunk."}));

TEST(AiffReader, FormHeaderMustBeComplete) {
    // An empty file, one that ends after the id, and a complete header with another id: all three
    // must give the same message.
    const std::vector<std::vector<char>> images = {{}, chars(text("FORM")), chars(concat({text("RIFF"), be32(4), text("AIFF")}))};
    for (const std::vector<char>& image : images) {
        EXPECT_EQ(failure_of([&] { memory_aiff source{boostext::iostreams::container_source<std::vector<char>>(image)}; }),
                  "Could not read 'FORM' tag.");
    }
}

TEST(AiffReader, ChunkWalk) {
    // An odd chunk before COMM is padded; COMM may follow SSND; the later of two COMM chunks counts.
    memory_aiff source = open(aiff_image()
                                  .chunk("ANNO", text("odd"))
                                  .comm(2, 1, 16)
                                  .ssnd(samples12)
                                  .chunk("COMM", concat({comm_payload(1, 5, 16, extended(22050))})));
    // All three values come from the COMM chunk after SSND, so the walk must not stop at the
    // samples.
    EXPECT_EQ(source.info().num_channels(), 1u);
    EXPECT_EQ(source.info().num_frames(), 5u);
    EXPECT_EQ(source.info().sample_rate(), 22050u);
    // 5 mono frames of 2 bytes are 10 bytes. The window follows the later COMM chunk although SSND
    // was met before it, and the last 2 stored bytes stay out.
    EXPECT_EQ(media_support::read_device(source), chars(bytes(samples12.begin(), samples12.begin() + 10)));

    // A size near 2^32 ends the walk at the end of the data instead of wrapping to an earlier chunk.
    memory_aiff huge = open(aiff_image().comm(1, 6, 16).ssnd(samples12).chunk("JUNK", {}, 0xFFFFFFF8));
    // In 32 bits, 0xFFFFFFF8 plus the 8-byte chunk header would come to 0. The samples found
    // before that chunk must still be delivered whole.
    EXPECT_EQ(media_support::read_device(huge), chars(samples12));
}

TEST(AiffReader, AifcCompressionNameIsReadAndDiscarded) {
    // With its count byte the names take 1, 2 and 15 bytes, so the first and last are padded and
    // the middle one is not. The FVER chunk that follows must be passed over in each case.
    for (const std::string& name : {std::string(""), std::string("x"), std::string("not compressed")}) {
        memory_aiff source =
            open(aiff_image("AIFC").comm(2, 3, 16, concat({text("sowt"), pascal(name)})).chunk("FVER", be32(0)).ssnd(samples12));
        EXPECT_EQ(pcm::to_string(source.info().format()), "s16le") << name;
        EXPECT_EQ(media_support::read_device(source), chars(samples12)) << name;
    }
}

// The id is signed, and the cast keeps its bit pattern: -1 is stored as 0xFFFF.
bytes marker(std::int16_t id, std::uint32_t position, const std::string& name) {
    return concat({be16(static_cast<std::uint16_t>(id)), be32(position), pascal(name)});
}

TEST(AiffReader, Markers) {
    // The second MARK chunk replaces the first; within a chunk the first of an id wins; an empty MARK
    // chunk changes nothing.
    memory_aiff source = open(aiff_image()
                                  .comm(1, 6, 16)
                                  .chunk("MARK", concat({be16(1), marker(9, 99, "gone")}))
                                  .chunk("MARK", concat({be16(3), marker(2, 20, "a"), marker(-1, 10, "bb"), marker(2, 30, "")}))
                                  .chunk("MARK", be16(0))
                                  .ssnd(samples12));
    // Id -1 checks that 0xFFFF is read back as a signed number. Id 2 keeps 20 rather than the
    // later 30, and id 9 is gone with the first chunk.
    const std::map<std::int16_t, std::uint32_t> expected = {{-1, 10}, {2, 20}};
    EXPECT_EQ(source.info().markers, expected);

    // Markers that the count announces beyond the chunk are not read from the chunk that follows.
    memory_aiff overlong = open(aiff_image()
                                    .comm(1, 6, 16)
                                    .chunk("MARK", concat({be16(3), marker(4, 40, "in")}))
                                    .chunk("APPL", marker(7, 70, "zz"))
                                    .ssnd(samples12));
    // The count says 3 but the chunk ends after one marker, which is accepted. That differs from
    // the MarkerTruncated case, where the data itself ends before the chunk's declared size and
    // opening fails.
    const std::map<std::int16_t, std::uint32_t> inside = {{4, 40}};
    EXPECT_EQ(overlong.info().markers, inside);
}

TEST(AiffReader, Instrument) {
    // Six single bytes, the gain, then two loops of play mode, begin and end: 6 + 2 + 6 + 6 = 20
    // bytes. The values within a loop differ, so swapped fields are noticed.
    const bytes inst = concat({{60, 0xFE, 10, 100, 1, 127}, be16(0xFFF6), be16(1), be16(2), be16(3), be16(0), be16(4), be16(5)});
    // The info is taken as a copy because the source is a temporary that is gone after this
    // statement.
    const audio::aiff_ifstream_info info = open(aiff_image().comm(1, 6, 16).chunk("INST", inst).ssnd(samples12)).info();
    ASSERT_TRUE(info.instrument);
    const audio::aiff_specific_info::Instrument& i = *info.instrument;
    EXPECT_EQ(i.base_note, 60);
    // The byte is reported as the unsigned 254, not as -2. The gain below is likewise 0xFFF6
    // rather than -10.
    EXPECT_EQ(i.detune, 0xFE);
    EXPECT_EQ(i.low_note, 10);
    EXPECT_EQ(i.high_note, 100);
    EXPECT_EQ(i.low_velocity, 1);
    EXPECT_EQ(i.high_velocity, 127);
    EXPECT_EQ(i.gain, 0xFFF6);
    EXPECT_EQ(i.sustain_loop.play_mode, 1);
    EXPECT_EQ(i.sustain_loop.begin_loop, 2);
    EXPECT_EQ(i.sustain_loop.end_loop, 3);
    EXPECT_EQ(i.release_loop.play_mode, 0);
    EXPECT_EQ(i.release_loop.begin_loop, 4);
    EXPECT_EQ(i.release_loop.end_loop, 5);

    // An INST chunk too short for its fields is passed over, not completed from the next chunk.
    EXPECT_FALSE(open(aiff_image().comm(1, 6, 16).chunk("INST", repeat(1, 10)).ssnd(samples12)).info().instrument);
}

TEST(AiffReader, SampleWindow) {
    // More frames announced than stored: the data ends at the last whole frame.
    memory_aiff short_data = open(aiff_image().comm(1, 100, 16).ssnd(bytes(samples12.begin(), samples12.begin() + 7)));
    // The frame count stays as the header gives it, even though the data holds just 3 whole
    // frames: 7 bytes at 2 a frame, with one byte left over.
    EXPECT_EQ(short_data.info().num_frames(), 100u);
    EXPECT_EQ(media_support::read_device(short_data), chars(bytes(samples12.begin(), samples12.begin() + 6)));

    // Fewer frames announced than stored: the rest is never delivered.
    memory_aiff long_data = open(aiff_image().comm(2, 2, 16).ssnd(samples12));
    // 2 stereo frames at 4 bytes each make 8 of the 12 stored bytes.
    EXPECT_EQ(media_support::read_device(long_data), chars(bytes(samples12.begin(), samples12.begin() + 8)));

    // The chunk after SSND is not sample data, whatever the frame count says.
    memory_aiff trailing = open(aiff_image().comm(1, 100, 16).ssnd(samples12).chunk("MARK", concat({be16(1), marker(1, 2, "abc")})));
    // 100 frames would take 200 bytes, so without the limit of the SSND chunk the MARK header and
    // its marker would be read as sound.
    EXPECT_EQ(media_support::read_device(trailing), chars(samples12));
}

TEST(AiffReader, SeekIsClampedToTheWindow) {
    // Positions count from the first sample byte, so the window is 0 to 12 and the 2 filler bytes
    // lie outside it.
    memory_aiff source = open(aiff_image().comm(2, 3, 16).ssnd(samples12, 2));
    struct seek_case {
        std::streamoff offset;
        std::ios_base::seekdir direction;
        std::streamoff expected;
    };
    // The cases share one source and must run in this order, as the relative ones start where the
    // last seek ended: 4 + 4 gives 8, then 8 + 100 is cut to 12. Positions before the start become
    // 0.
    for (const seek_case& c : {seek_case{-5, std::ios_base::beg, 0}, seek_case{4, std::ios_base::beg, 4},
                               seek_case{4, std::ios_base::cur, 8}, seek_case{100, std::ios_base::cur, 12},
                               seek_case{-4, std::ios_base::end, 8}, seek_case{3, std::ios_base::end, 12}}) {
        EXPECT_EQ(source.seek(c.offset, c.direction), c.expected) << c.offset;
    }
    source.seek(8, std::ios_base::beg);
    char out[16];
    // From position 8 one 4-byte frame is left, so a request for 16 bytes returns 4.
    ASSERT_EQ(source.read(out, 16), 4);
    EXPECT_EQ(std::vector<char>(out, out + 4), chars({9, 10, 11, 12}));
}

// A request that is not a whole number of frames gets the whole frames it holds, and the rest stays for
// the next read.
TEST(AiffReader, RequestsOfAnySizeLoseNoBytes) {
    // With frames of 4 bytes, a request for 4, 5 or 7 holds one frame and one for 11 holds two.
    // Dropping the remainder instead of leaving it would lose bytes on all but the first.
    for (const std::streamsize request : {4, 5, 7, 11}) {
        memory_aiff source = open(aiff_image().comm(2, 3, 16).ssnd(samples12));
        EXPECT_EQ(media_support::read_device(source, request), chars(samples12)) << request;
    }
    memory_aiff source = open(aiff_image().comm(2, 3, 16).ssnd(samples12));
    char out[3];
    // 3 bytes hold no whole frame, so the result is 0 and not the -1 of the end. The position must
    // not move, which the full read after it proves.
    EXPECT_EQ(source.read(out, 3), 0);
    EXPECT_EQ(media_support::read_device(source), chars(samples12));
}

using media_support::fixture_case;

class AiffFixtures : public ::testing::TestWithParam<fixture_case> {};

// Files written by sox and ffmpeg: the samples are the file's own bytes, as sox decodes them.
TEST_P(AiffFixtures, SamplesAreByteExact) {
    const fixture_case& c = GetParam();
    // Opens the file by its path, so these cases also cover the file-backed source, where the
    // tests above use the memory-backed one.
    audio::aiff_file_source source(media_support::fixture(c.file), std::ios_base::in | std::ios_base::binary);
    const std::vector<char> raw = media_support::fixture_chars(c.raw);
    EXPECT_EQ(pcm::to_string(source.info().format()), c.format);
    EXPECT_EQ(source.info().num_channels(), c.channels);
    EXPECT_EQ(source.info().sample_rate(), 44100u);
    // The byte count covers the sample data without the chunk headers, so it must equal the size
    // of the raw file.
    EXPECT_EQ(source.info().num_bytes(), raw.size());
    EXPECT_EQ(media_support::read_device(source), raw);
}

// Each row gives the AIFF file, its raw samples, the expected format and the channel count.
// Integer widths of 8 to 32 bits, both float widths and the little-endian "sowt" coding are
// covered.
INSTANTIATE_TEST_SUITE_P(Files, AiffFixtures,
                         ::testing::Values(fixture_case{"aiff_s16.aiff", "aiff_s16.raw", "s16be", 2},
                                           fixture_case{"aiff_s8.aiff", "aiff_s8.raw", "s8be", 1},
                                           fixture_case{"aiff_s24.aiff", "aiff_s24.raw", "s24be", 2},
                                           fixture_case{"aiff_s32.aiff", "aiff_s32.raw", "s32be", 2},
                                           fixture_case{"aifc_fl32.aifc", "aifc_fl32.raw", "f32be", 2},
                                           fixture_case{"aifc_sowt.aifc", "aifc_sowt.raw", "s16le", 2},
                                           fixture_case{"aifc_fl64.aifc", "aifc_fl64.raw", "f64be", 2}));

}  // namespace
