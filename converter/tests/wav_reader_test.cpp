/*
 * Checks the WAV reader from outside: a test assembles a file image byte by byte, writes it to a
 * temporary directory, opens it as a source and compares the parsed header, the delivered samples
 * or the text of the exception. The fixture holds the path that most tests share, from image to
 * source to info, failure message or sample bytes. The two placeholder tests write their files
 * themselves, because their sample areas can exceed 4 GiB and have to be sparse. One of them takes
 * its cases from a tab-separated table read at run time, and the format cases run as a
 * parameterized suite.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "detail/wav_source.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

std::string name_of(const pcm::runtime_format& format) { return pcm::to_string(format); }

// Fixture whose helpers turn an image in memory into an opened source. They all go through one
// file name, so a test should finish with one source before it opens the next image.
class WavReader : public temp_dir_test {
protected:
    // The image goes to the same in.wav on each call, so the file holds the image of the latest
    // call.
    audio::wav_file_source open(const bytes& image) {
        return audio::wav_file_source(write("in.wav", image), std::ios_base::in | std::ios_base::binary);
    }

    // The info is returned by value, since the source it comes from is a temporary that is gone
    // when the call returns.
    audio::wav_ifstream_info info_of(const bytes& image) { return open(image).info(); }

    // The message with which opening the image fails, or "" when it opens.
    std::string failure_of(const bytes& image) {
        // Just std::runtime_error is turned into text. An exception of another type leaves the
        // helper and fails the test, so a change of the reader's exception type shows up here.
        try {
            open(image);
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }

    // Reads from the current position in requests of `chunk` bytes until a read returns 0 or less,
    // and joins the pieces. A request smaller than one frame ends the loop at once with nothing,
    // which the partial-frame test relies on.
    static bytes read_all(audio::wav_file_source& source, std::streamsize chunk = 4096) {
        bytes out;
        std::vector<char> buffer(static_cast<std::size_t>(chunk));
        for (std::streamsize n; (n = source.read(buffer.data(), chunk)) > 0;) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        return out;
    }
};

TEST_F(WavReader, CanonicalStereoFile) {
    // Twelve bytes in stereo 16-bit frames of 2 * 2 = 4 bytes make the 3 frames expected below,
    // and distinct values reveal a byte that is swapped, lost or repeated.
    const bytes samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    audio::wav_file_source source = open(wav_image().fmt(1, 2, 44100, 16).data(samples).image());
    const audio::wav_ifstream_info info = source.info();
    EXPECT_EQ(name_of(info.format()), "s16le");
    EXPECT_EQ(info.num_channels(), 2u);
    EXPECT_EQ(info.sample_rate(), 44100u);
    EXPECT_EQ(info.bit_rate(), 2u * 16 * 44100);
    EXPECT_EQ(info.num_frames(), 3u);
    EXPECT_TRUE(info.lossless());
    EXPECT_EQ(info.container(), audio::ifstream_info::container_type::wav);
    EXPECT_EQ(info.codec(), audio::ifstream_info::codec_type::wav);
    EXPECT_FALSE(info.instrument);
    EXPECT_FALSE(info.sampler);
    EXPECT_TRUE(info.loops.empty());
    EXPECT_EQ(read_all(source), samples);
}

// One "fmt " payload and the outcome expected from it. Success and failure share a string field,
// so the test needs no separate flag.
struct fmt_case {
    std::string label;
    bytes fmt_payload;
    std::string format_or_error;  // the format name, or the message of the failure
};

// GoogleTest prints a parameter through this operator, so a failure names the case by its label
// instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const fmt_case& c) { return os << c.label; }

class WavFmt : public WavReader, public ::testing::WithParamInterface<fmt_case> {};

TEST_P(WavFmt, ChoosesTheFormatOrRejects) {
    // 512 zero bytes hold at least one whole frame of each accepted format, the widest being 255
    // channels of 8 bits at 255 bytes, so no case fails for lack of samples.
    const bytes image = wav_image().chunk("fmt ", GetParam().fmt_payload).data(repeat(0, 512)).image();
    const std::string failure = failure_of(image);
    if (failure.empty()) {
        // A case that should fail but opens still fails the test, because its format name is then
        // compared with the expected message. The other branch catches the reverse.
        EXPECT_EQ(name_of(info_of(image).format()), GetParam().format_or_error);
    } else {
        EXPECT_EQ(failure, GetParam().format_or_error);
    }
}

// Several rows fix the order of the checks. Stereo 12-bit with block align 3 (2 * 12 / 8) passes
// the align check and is refused for its bit width, while mono 12-bit with align 2 is already
// refused for its align. Rows that expect a format although a field is odd show what the reader
// ignores: a wrong byte rate, and an extension after a plain PCM tag. The "short" payload adds up
// to 2 + 2 + 4 + 4 + 2 = 14 bytes, two less than the fixed part.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavFmt,
    ::testing::Values(
        fmt_case{"pcm8", fmt_payload(1, 1, 8000, 8), "u8le"}, fmt_case{"pcm16", fmt_payload(1, 2, 8000, 16), "s16le"},
        fmt_case{"pcm24", fmt_payload(1, 2, 8000, 24), "s24le"}, fmt_case{"pcm32", fmt_payload(1, 1, 8000, 32), "s32le"},
        fmt_case{"pcm64", fmt_payload(1, 1, 8000, 64), "s64le"}, fmt_case{"float32", fmt_payload(3, 2, 8000, 32), "f32le"},
        fmt_case{"float64", fmt_payload(3, 1, 8000, 64), "f64le"},
        fmt_case{"pcm12stereo", fmt_payload(1, 2, 8000, 12, 3), "Invalid bitwidth: 12"},
        fmt_case{"pcm12mono", fmt_payload(1, 1, 8000, 12, 2), "Invalid block align"},
        fmt_case{"float16", fmt_payload(3, 1, 8000, 16), "Invalid format"},
        fmt_case{"alaw", fmt_payload(6, 1, 8000, 8), "ALaw format is not supported"},
        fmt_case{"mulaw", fmt_payload(7, 1, 8000, 8), "uLaw format is not supported"},
        fmt_case{"adpcm", fmt_payload(2, 1, 8000, 8), "Unknown format."},
        fmt_case{"zeroAlign", fmt_payload(1, 1, 8000, 16, 0), "Invalid block align"},
        fmt_case{"wrongAlign", fmt_payload(1, 2, 8000, 16, 2), "Invalid block align"},
        fmt_case{"noChannels", fmt_payload(1, 0, 8000, 16), "Invalid block align"},
        fmt_case{"channels255", fmt_payload(1, 255, 8000, 8), "u8le"},
        fmt_case{"channels256", fmt_payload(1, 256, 8000, 16), "Invalid number of channels: 256"},
        fmt_case{"noRate", fmt_payload(1, 1, 0, 16), "Invalid sample rate: 0"},
        fmt_case{"wrongByteRate",
                 concat({le16(1), le16(1), le32(8000), le32(12345), le16(2), le16(16)}), "s16le"},
        fmt_case{"short", concat({le16(1), le16(1), le32(8000), le32(16000), le16(2)}), "Invalid size of 'fmtChunk': 14"},
        fmt_case{"pcmWithIgnoredExtension", concat({fmt_payload(1, 1, 8000, 16), le16(99), repeat(0, 22)}), "s16le"},
        fmt_case{"extensiblePcm", extensible_payload(6, 48000, 24, pcm_guid()), "s24le"},
        fmt_case{"extensibleFloat", extensible_payload(2, 48000, 32, float_guid()), "f32le"},
        fmt_case{"extensibleOther", extensible_payload(2, 48000, 16, repeat(7, 16)), "Unknown format."},
        fmt_case{"extensionSize20", extensible_payload(2, 48000, 16, pcm_guid(), 20), "Unknown format."},
        fmt_case{"extensibleShort", concat({fmt_payload(0xFFFE, 2, 48000, 16), le16(22)}), "Unknown format."}));

// Cutting the file short anywhere in the header fails with the message of the field that is cut.
TEST_F(WavReader, TruncationAtEveryHeaderField) {
    // A fixed part of 36 bytes, with the loop count 1 at offset 28, then one loop of 24 bytes with
    // id 5: 60 bytes in all, or 68 with the chunk header.
    const bytes smpl = concat({repeat(0, 28), le32(1), le32(0), le32(5), repeat(0, 20)});
    const bytes image = wav_image()
                            .chunk("fmt ", extensible_payload(2, 44100, 16, pcm_guid()))  // 12..59
                            .chunk("smpl", smpl)                                          // 60..127
                            .chunk("inst", repeat(1, 7))                                  // 128..143
                            .data(repeat(0, 8))                                           // 144..151, samples
                            .image();
    // The ends in the table below are absolute offsets into this image, so a change to a chunk
    // above must be carried over to them. The assertion stops the test if the layout has moved.
    ASSERT_EQ(image.size(), 160u);
    struct field {
        std::size_t end;  // cuts below this length and at or above the previous one
        std::string message;
    };
    // Each end is the length at which a field becomes complete. A cut at 35 lacks the last of the
    // 16 fixed format bytes that start at 20; a cut at 36 has them and fails at the extension size
    // instead. The message about the 'data' tag recurs because the reader gives it whenever it
    // cannot read the next chunk header while still looking for the data. The instrument ends at
    // 143, so a cut there loses its pad byte and counts towards the next header.
    const std::vector<field> fields = {{8, "Could not read 'RIFF' tag."},
                                       {12, "Could not read 'WAVE' tag."},
                                       {20, "Could not read 'data' tag."},
                                       {36, "Could not read 'fmtChunk'."},
                                       {38, "Could not read 'extensionSize'."},
                                       {60, "Could not read 'formatExtensible'."},
                                       {68, "Could not read 'data' tag."},
                                       {104, "Could not read 'sampleChunk'."},
                                       {128, "Could not read one of the loops"},
                                       {136, "Could not read 'data' tag."},
                                       {143, "Could not read 'instrumentChunk'."},
                                       {152, "Could not read 'data' tag."}};
    // Declared outside the loop over the fields, so the cuts run on from one field to the next and
    // each length from 0 to 151 is tried once.
    std::size_t length = 0;
    for (const field& f : fields) {
        for (; length < f.end; ++length) {
            EXPECT_EQ(failure_of(bytes(image.begin(), image.begin() + static_cast<long>(length))), f.message)
                << "cut at " << length;
        }
    }
    // With the header complete the data may be missing: the declared frames stand, reading ends at once.
    audio::wav_file_source source = open(bytes(image.begin(), image.begin() + 152));
    // The data chunk declares 8 bytes, which is 2 frames of 4 bytes, though none of them is in the
    // file.
    EXPECT_EQ(source.info().num_frames(), 2u);
    char buffer[8];
    EXPECT_EQ(source.read(buffer, 8), -1);
}

TEST_F(WavReader, SamplerInstrumentAndLoops) {
    // The words of a loop are its id, type, start, end, fraction and play count. This one has id
    // 7, start 100, end 200 and play count 3.
    const bytes loop_a = concat({le32(7), le32(0), le32(100), le32(200), le32(0), le32(3)});
    const bytes loop_b = concat({le32(2), le32(1), le32(10), le32(20), le32(0), le32(0)});
    // Repeats id 7 with 9 in the other words, so the checks on loop 7 tell whether the first or
    // the last loop of an id wins.
    const bytes loop_a_again = concat({le32(7), le32(9), le32(9), le32(9), le32(9), le32(9)});
    // Nine words come before the loops. The fourth is the unity note 60, the eighth the loop count
    // 3 and the ninth the sampler data 9; the differing values show a field read from the wrong
    // place.
    const bytes smpl = concat({le32(1), le32(2), le32(3), le32(60), le32(5), le32(6), le32(7), le32(3), le32(9),
                               loop_a, loop_b, loop_a_again});
    const audio::wav_ifstream_info info = info_of(
        wav_image().fmt(1, 1, 8000, 8).chunk("smpl", smpl).chunk("inst", {60, 0xfe, 3, 40, 80, 1, 127}).data({0}).image());

    ASSERT_TRUE(info.sampler);
    EXPECT_EQ(info.sampler->manufacturer, 1u);
    EXPECT_EQ(info.sampler->midi_unity_note, 60u);
    EXPECT_EQ(info.sampler->num_sample_loops, 3u);
    EXPECT_EQ(info.sampler->sampler_data, 9u);
    // Loops are keyed by id, so three loops with ids 7, 2 and 7 leave two entries, while
    // num_sample_loops above keeps the 3 that the chunk states.
    ASSERT_EQ(info.loops.size(), 2u);
    EXPECT_EQ(info.loops.at(7).start, 100u);  // the first loop of an id is kept
    EXPECT_EQ(info.loops.at(7).play_count, 3u);
    EXPECT_EQ(info.loops.at(2).end, 20u);
    ASSERT_TRUE(info.instrument);
    EXPECT_EQ(info.instrument->unshifted_note, 60);
    // The byte is expected as 254. A signed 8-bit field would hold -2 and fail this comparison.
    EXPECT_EQ(info.instrument->fine_tune, 0xfe);
    EXPECT_EQ(info.instrument->high_velocity, 127);
}

TEST_F(WavReader, LaterChunksReplaceEarlierOnes) {
    // One loop with id 4, which must survive the second sampler chunk.
    const bytes one_loop = concat({repeat(0, 28), le32(1), le32(0), le32(4), repeat(0, 20)});
    // The manufacturer 42 marks this chunk as the one that replaced the first.
    const bytes no_loops = concat({le32(42), repeat(0, 24), le32(0), le32(0)});
    const audio::wav_ifstream_info info = info_of(wav_image()
                                                      .fmt(1, 1, 8000, 8)
                                                      .chunk("smpl", one_loop)
                                                      .chunk("inst", repeat(1, 7))
                                                      .fmt(1, 2, 22050, 16)
                                                      .chunk("smpl", no_loops)
                                                      .chunk("inst", repeat(2, 7))
                                                      .data(repeat(0, 8))
                                                      .image());
    EXPECT_EQ(name_of(info.format()), "s16le");
    EXPECT_EQ(info.sample_rate(), 22050u);
    // Counted with the second format: 8 bytes in stereo 16-bit frames are 2 frames, where the
    // first format would give 8.
    EXPECT_EQ(info.num_frames(), 2u);
    EXPECT_EQ(info.sampler->manufacturer, 42u);
    EXPECT_EQ(info.loops.count(4), 1u);  // a chunk without loops keeps the earlier ones
    EXPECT_EQ(info.instrument->gain, 2);
}

TEST_F(WavReader, SkipsOtherChunksShortExtrasAndWhatFollowsData) {
    // The sampler and instrument chunks before the data are each one byte short of their fixed
    // parts of 36 and 7 bytes, so they are skipped instead of rejected. The complete instrument
    // chunk lies after the data, where the reader no longer looks. The three-byte chunk checks the
    // pad byte: without skipping it, the format chunk would not be found.
    const audio::wav_ifstream_info info = info_of(wav_image()
                                                      .chunk("LIST", text("INFOISFT"))
                                                      .chunk("odd ", {1, 2, 3})  // padded to 4
                                                      .fmt(1, 1, 8000, 16)
                                                      .chunk("fact", le32(4))
                                                      .chunk("smpl", repeat(9, 35))
                                                      .chunk("inst", repeat(9, 6))
                                                      .data(repeat(0, 8))
                                                      .chunk("inst", repeat(1, 7))
                                                      .image());
    EXPECT_EQ(info.num_frames(), 4u);
    EXPECT_FALSE(info.sampler);
    EXPECT_FALSE(info.instrument);
}

TEST_F(WavReader, EmptyChunkOtherThanDataIsSkipped) {
    // A size of 0 is an error for the data chunk, as the header errors below show, but elsewhere
    // the reader moves on to the next chunk. The 4 bytes of data are 2 frames.
    const audio::wav_ifstream_info info =
        info_of(wav_image().fmt(1, 1, 8000, 16).chunk("LIST", {}).data(repeat(0, 4)).image());
    EXPECT_EQ(info.num_frames(), 2u);
}

TEST_F(WavReader, LoopCountIsBoundedByTheChunk) {
    // Announces 5 loops but holds 1; the chunk after it must still be read as a chunk.
    const bytes smpl = concat({repeat(0, 28), le32(5), le32(0), le32(3), repeat(0, 20)});
    // The chunk has 60 bytes, 36 of them fixed, which leaves room for 24 / 24 = 1 loop. Trusting
    // the announced 5 would consume the instrument chunk as loop data, and the instrument checks
    // below would fail.
    const audio::wav_ifstream_info info =
        info_of(wav_image().fmt(1, 1, 8000, 8).chunk("smpl", smpl).chunk("inst", repeat(4, 7)).data({0}).image());
    EXPECT_EQ(info.loops.size(), 1u);
    EXPECT_EQ(info.loops.count(3), 1u);
    ASSERT_TRUE(info.instrument);
    EXPECT_EQ(info.instrument->gain, 4);
}

TEST_F(WavReader, HeaderErrors) {
    struct header_case {
        bytes image;
        std::string message;
    };
    // A missing data chunk and an empty one give the same message, whereas 3 bytes of data for a
    // 4-byte frame are found but hold no whole frame. Data ahead of the format chunk is refused
    // because its frame size is not yet known. In the last case the junk payload starts at 44, and
    // 44 + 0xFFFFFFF0 is 2^32 + 28: in 32 bits that would wrap to offset 28, back inside the
    // format chunk.
    const std::vector<header_case> cases = {
        {concat({text("RIFX"), le32(0), text("WAVE")}), "Could not read 'RIFF' tag."},
        {concat({text("RIFF"), le32(0), text("AVI ")}), "Could not read 'WAVE' tag."},
        {wav_image().fmt(1, 1, 8000, 16).image(), "Could not read 'data' tag."},
        {wav_image().fmt(1, 1, 8000, 16).data({}).image(), "Could not read 'data' tag."},
        {wav_image().fmt(1, 2, 8000, 16).data({1, 2, 3}).image(), "Empty File"},
        {wav_image().data({1, 2, 3, 4}).fmt(1, 1, 8000, 8).image(), "Could not find 'fmt ' chunk."},
        // A size close to 2^32 leads past the end of the file instead of wrapping around.
        {wav_image().fmt(1, 1, 8000, 8).chunk("junk", {}, 0xFFFFFFF0).data({1}).image(), "Could not read 'data' tag."},
    };
    for (const header_case& c : cases) EXPECT_EQ(failure_of(c.image), c.message);
}

TEST_F(WavReader, RiffSizeIsIgnored) {
    bytes image = wav_image().fmt(1, 1, 8000, 8).data({1, 2}).image();
    // Byte 4 is the lowest byte of the RIFF size. The value 0x77 claims 119 bytes, far more than
    // this 46-byte file holds, yet the data size alone decides here. The RIFF size does count
    // beside a placeholder data size, as the tests further down show.
    image[4] = 0x77;
    EXPECT_EQ(info_of(image).num_frames(), 2u);
}

TEST_F(WavReader, PartialLastFrameIsNeverDelivered) {
    // Ten bytes are two frames of 4 bytes and a remainder of 2, which must show neither in the
    // frame count nor in the samples.
    audio::wav_file_source source = open(wav_image().fmt(1, 2, 8000, 16).data(repeat(5, 10)).image());
    EXPECT_EQ(source.info().num_frames(), 2u);
    EXPECT_EQ(read_all(source, 3), bytes{});  // less than a frame per request
    // Starts the second reading at the first frame, so it does not depend on where the undersized
    // requests left the source.
    source.seek(0, std::ios_base::beg);
    EXPECT_EQ(read_all(source), repeat(5, 8));
}

TEST_F(WavReader, DataSizeLargerThanTheFileEndsAtItsLastWholeFrame) {
    // The data chunk is appended in raw pieces so that it can declare 400 bytes, or 100 frames,
    // and hold 10. The frame count follows the declaration, while reading stops after the 8 bytes
    // that form whole frames.
    audio::wav_file_source source = open(wav_image().fmt(1, 2, 8000, 16).append(text("data")).append(le32(400)).append(repeat(3, 10)).image());
    EXPECT_EQ(source.info().num_frames(), 100u);
    EXPECT_EQ(read_all(source), repeat(3, 8));
    char buffer[4];
    EXPECT_EQ(source.read(buffer, 4), -1);
}

// A data size that a writer to a pipe puts as a placeholder (the largest size or 0x7FFFF000, or the whole
// frames of either) runs to the end of the file, however long the file is, unless the RIFF size says that a
// chunk follows the data; any other size that runs past the end is a length that the file falls short of.
TEST_F(WavReader, PlaceholderDataSizesRunToTheEndOfTheFile) {
    // 4,296,015,872 bytes, a multiple of both 4 and 64, so the frame counts computed from it below
    // are exact. A byte count kept in 32 bits would come out as 1 MiB.
    constexpr std::uint64_t beyond_4_gib = (std::uint64_t{1} << 32) + (1u << 20);
    struct placeholder_case {
        std::string name;
        bytes fmt;                  // the "fmt " chunk
        std::uint32_t data_size;
        std::int64_t riff_size;     // -1: ending with the data chunk as declared, -2: with the chunk after it
        std::uint64_t sample_bytes; // how many follow the data chunk's header (a sparse file beyond 1 MiB)
        bytes trailing;             // a chunk after them
        std::uint64_t frames;       // announced
    };
    const bytes stereo16 = wav_image().fmt(1, 2, 44100, 16).image();
    // Drops the 12 bytes of RIFF header and keeps the bare format chunk, 24 bytes long.
    const bytes fmt16(stereo16.begin() + 12, stereo16.end());
    const bytes fmt_mono24 = concat({text("fmt "), le32(40), extensible_payload(1, 44100, 24, pcm_guid())});
    const bytes fmt_8ch_f64 = concat({text("fmt "), le32(40), extensible_payload(8, 44100, 64, float_guid())});
    const bytes list = concat({text("LIST"), le32(4), text("INFO")});
    // 0x7FFFEFFF is the largest multiple of 3 that does not exceed 0x7FFFF000, and 0xFFFFFFC0 the
    // largest multiple of 64 below 2^32, so both count as placeholders for their frame sizes. For
    // 4-byte frames 0x7FFFEFFC is one frame less than the placeholder and therefore an ordinary
    // length. In the rows that end with a chunk, the RIFF size reaches 12 bytes past the data,
    // which is the 8-byte header and 4-byte payload of such a chunk.
    const std::vector<placeholder_case> cases = {
        // sox, the length unknown: 0x7FFFF000 in whole frames, and a RIFF size that ends with the data.
        {"0x7FFFF000", fmt16, 0x7FFFF000, -1, 4000, {}, 1000},
        {"0x7FFFF000 in 3-byte frames", fmt_mono24, 0x7FFFEFFF, -1, 3000, {}, 1000},
        {"0x7FFFF000, longer than it", fmt16, 0x7FFFF000, -1, 0x80000000, {}, 0x20000000},
        // ffmpeg's largest size, and sox's whole frames of it, in 64-byte frames after a 68-byte header.
        {"0xFFFFFFFF in 64-byte frames", fmt_8ch_f64, 0xFFFFFFFF, 0xFFFFFFFF, 6400, {}, 100},
        {"0xFFFFFFC0", fmt_8ch_f64, 0xFFFFFFC0, -1, 6400, {}, 100},
        {"0xFFFFFFFF, more than 4 GiB", fmt16, 0xFFFFFFFF, 0xFFFFFFFF, beyond_4_gib, {}, beyond_4_gib / 4},
        {"0xFFFFFFC0, more than 4 GiB", fmt_8ch_f64, 0xFFFFFFC0, -1, beyond_4_gib, {}, beyond_4_gib / 64},
        // Lengths: a size other than a placeholder's frames, a RIFF size that holds a chunk after the data.
        {"0x7FFFF000 less a frame", fmt16, 0x7FFFEFFC, -1, 4000, {}, 0x7FFFEFFC / 4},
        {"0x7FFFF000 and a chunk", fmt16, 0x7FFFF000, 0x7FFFF000 + 36 + 12, 4000, {}, 0x7FFFF000 / 4},
        {"0x7FFFF000 and a chunk, all there", fmt16, 0x7FFFF000, -2, 0x7FFFF000, list, 0x7FFFF000 / 4},
    };
    for (const placeholder_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The RIFF size stays 0 at first because it depends on the length of this header; it is
        // patched into bytes 4 to 7 below.
        const bytes header = concat({text("RIFF"), le32(0), text("WAVE"), c.fmt, text("data"), le32(c.data_size)});
        const std::uint64_t begin = header.size();
        // A RIFF size leaves out the first 8 bytes of the file, hence the subtraction. With the
        // 68-byte header, a data size of 0xFFFFFFC0 gives 0xFFFFFFFC, which still fits the 32-bit
        // field.
        const std::uint64_t riff_size = c.riff_size == -1   ? begin + c.data_size - 8
                                        : c.riff_size == -2 ? begin + c.data_size + c.trailing.size() - 8
                                                            : static_cast<std::uint64_t>(c.riff_size);
        bytes image = header;
        const bytes riff = le32(static_cast<std::uint32_t>(riff_size));
        std::copy(riff.begin(), riff.end(), image.begin() + 4);
        const bytes samples = repeat(7, static_cast<std::size_t>(std::min<std::uint64_t>(c.sample_bytes, 1 << 20)));
        image.insert(image.end(), samples.begin(), samples.end());
        write("in.wav", image);
        // Growing the file leaves the bytes after the first MiB unwritten; they read as zeros, and
        // on a file system with sparse files they take up no space. Sizes beyond 4 GiB are
        // practical only this way.
        boost::filesystem::resize_file(path("in.wav"), begin + c.sample_bytes);
        // Appended after the resize, since the chunk has to start where the samples end.
        if (!c.trailing.empty()) {
            std::ofstream out(path("in.wav").string(), std::ios::binary | std::ios::app);
            const auto size = static_cast<std::streamsize>(c.trailing.size());
            out.write(reinterpret_cast<const char*>(c.trailing.data()), size);
        }
        audio::wav_file_source source(path("in.wav"), std::ios_base::in | std::ios_base::binary);
        EXPECT_EQ(source.info().num_frames(), c.frames);
        // The window ends with the frames announced; the last of the file's whole frames within it is read,
        // and nothing after it.
        const auto frame_size = static_cast<std::streamoff>(source.info().bytes_per_frame());
        const auto window = static_cast<std::streamoff>(c.frames) * frame_size;
        // The end of the source is the end of the announced frames, even where the file stops
        // earlier.
        EXPECT_EQ(source.seek(0, std::ios_base::end), std::streampos(window));
        const auto there = std::min(window, static_cast<std::streamoff>(c.sample_bytes));
        // Rounds the readable bytes down to whole frames and steps back one. With 3000 bytes in
        // 3-byte frames the position is 3000 / 3 * 3 - 3 = 2997.
        source.seek(there / frame_size * frame_size - frame_size, std::ios_base::beg);
        // Larger than the widest frame here, 64 bytes, so a read that ran past the last frame
        // would return more than one frame and be noticed.
        char frame[128];
        EXPECT_EQ(source.read(frame, 128), frame_size);
        EXPECT_LE(source.read(frame, 128), 0);
    }
}

// One row of the table of writers and cases (tests/data/wav_placeholders.tsv): how a writer to a pipe fills
// in the header, and how the header reads.
struct placeholder_row {
    std::string writer, kind;
    std::uint16_t channels = 0, format_tag = 0;
    // Offset of the first sample byte, behind the 8-byte header of the data chunk. The test fills
    // the space before that header to reach it.
    std::uint64_t data_offset = 0;
    std::string riff_size;  // a number, or "end": the data chunk with its pad byte ends the RIFF chunk
    std::uint32_t data_size = 0;
    // Bytes that really follow the data header, without an ID3v1 tag. They can be fewer or more
    // than data_size declares.
    std::uint64_t sample_bytes = 0;
    bool id3v1 = false;
    bool to_end = false;
    // The frame count that the reader must announce for this header.
    std::uint64_t frames = 0;
};

// Parses the table into rows and throws when the file cannot be opened or a row does not have 11
// fields, so that a damaged table fails the test instead of shrinking it. The macro is joined to a
// literal in the message and so must itself be a string literal.
std::vector<placeholder_row> placeholder_table() {
    std::ifstream in(WAV_PLACEHOLDER_TABLE);
    if (!in) throw std::runtime_error("cannot read " WAV_PLACEHOLDER_TABLE);
    std::vector<placeholder_row> rows;
    bool heading = true;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        // std::getline yields no field after a final tab, so a row whose last column is empty
        // comes out with 10 fields and is refused.
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() != 11) throw std::runtime_error("malformed row: " + line);
        // The first line that is neither empty nor a comment is the heading. It passes the same
        // field count check and is then dropped; std::exchange clears the flag in the same step.
        if (std::exchange(heading, false)) continue;
        // Base 0 lets the table mix notations: "0x10" and "16" both give 16, while a leading 0
        // without the x means octal.
        const auto number = [](const std::string& s) { return std::stoull(s, nullptr, 0); };
        rows.push_back({f[0], f[1], static_cast<std::uint16_t>(number(f[2])), static_cast<std::uint16_t>(number(f[3])),
                        number(f[4]), f[5], static_cast<std::uint32_t>(number(f[6])), number(f[7]), f[8] == "id3v1",
                        f[9] == "to-end", number(f[10])});
    }
    return rows;
}

// Writers to a pipe leave placeholders in the data size, and each row of the table says how its header reads:
// as the length it declares, or as samples that run to the end of the file, less an ID3v1 tag that ends it.
TEST_F(WavReader, PipeWritersHeadersReadAsTheTableSays) {
    const std::vector<placeholder_row> rows = placeholder_table();
    // Guards against a truncated table, since the loop below would pass without checking anything
    // if there were no rows.
    ASSERT_GT(rows.size(), 90u);
    // Adds up to the 128 bytes of an ID3v1 tag: 3 for "TAG", 30 each for title, artist and album,
    // 4 for the year, 30 for the comment and 1 for the genre.
    const bytes id3v1 = concat({text("TAG"), text("Title"), repeat(0, 25), text("Artist"), repeat(0, 24), repeat(0, 30),
                                text("2024"), repeat(0, 30), bytes{12}});
    for (const placeholder_row& row : rows) {
        SCOPED_TRACE(row.writer + " " + std::to_string(row.channels) + "ch " + row.kind);
        // The first letter of a kind tells the sample type and the digits after it the width, so a
        // kind of "f32" means 32-bit float samples.
        const bool is_float = row.kind[0] == 'f';
        const auto bits = static_cast<std::uint16_t>(row.kind == "u8" ? 8 : std::stoi(row.kind.substr(1)));
        const bytes guid = is_float ? float_guid() : pcm_guid();
        const bytes fmt = row.format_tag == 0xFFFE
                              ? concat({text("fmt "), le32(40), extensible_payload(row.channels, 44100, bits, guid)})
                              : concat({text("fmt "), le32(16), fmt_payload(row.format_tag, row.channels, 44100, bits)});
        bytes image = concat({text("RIFF"), le32(0), text("WAVE"), fmt});
        // With a 16-byte format payload the image is 36 bytes long here, so a data offset of 44
        // leaves no gap, while 78 would leave 34: an 8-byte chunk header and 26 bytes of payload.
        const std::uint64_t gap = row.data_offset - 8 - image.size();  // filled by a chunk the reader skips
        // A filler chunk needs its 8-byte header and some payload, and an even size keeps it free
        // of a pad byte that would shift the data away from its offset.
        ASSERT_TRUE(gap == 0 || (gap >= 10 && gap % 2 == 0)) << gap;
        if (gap != 0) {
            image = concat({image, text("LIST"), le32(static_cast<std::uint32_t>(gap - 8)), repeat(0, gap - 8)});
        }
        image = concat({image, text("data"), le32(row.data_size)});
        // For "end" the pad byte of an odd data size is included: offset 44 with 3 bytes of data
        // gives 44 + 3 + 1 - 8 = 40. The cast below keeps the low 32 bits of a larger sum.
        const std::uint64_t riff_size = row.riff_size == "end"
                                            ? row.data_offset + row.data_size + (row.data_size & 1u) - 8
                                            : std::stoull(row.riff_size, nullptr, 0);
        const bytes riff = le32(static_cast<std::uint32_t>(riff_size));
        std::copy(riff.begin(), riff.end(), image.begin() + 4);
        // Sample bytes beyond the first MiB are a hole in a sparse file.
        const bytes samples = repeat(7, static_cast<std::size_t>(std::min<std::uint64_t>(row.sample_bytes, 1 << 20)));
        image.insert(image.end(), samples.begin(), samples.end());
        write("in.wav", image);
        boost::filesystem::resize_file(path("in.wav"), row.data_offset + row.sample_bytes);
        // The tag is added after the resize so that it forms the very end of the file, where the
        // reader looks for it.
        if (row.id3v1) {
            std::ofstream out(path("in.wav").string(), std::ios::binary | std::ios::app);
            out.write(reinterpret_cast<const char*>(id3v1.data()), static_cast<std::streamsize>(id3v1.size()));
        }

        audio::wav_file_source source(path("in.wav"), std::ios_base::in | std::ios_base::binary);
        const auto frame_size = static_cast<std::streamoff>(source.info().bytes_per_frame());
        // The arithmetic below relies on this frame size, so a mismatch ends the test here instead
        // of causing misleading failures further on.
        ASSERT_EQ(frame_size, row.channels * bits / 8);
        EXPECT_EQ(source.info().num_frames(), row.frames);
        // Where the file holds every frame, the last is read, and nothing after it: no byte of a tag.
        if (row.frames * frame_size <= row.sample_bytes) {
            source.seek(static_cast<std::streamoff>(row.frames - 1) * frame_size, std::ios_base::beg);
            char frame[64];
            // Samples are written as 7 up to the first MiB and read as 0 in the hole after it, so
            // the expected value depends on where the last frame ends.
            const char sample = row.frames * frame_size <= (1u << 20) ? 7 : 0;
            EXPECT_EQ(source.read(frame, 64), frame_size);
            // Compares each byte of the frame, so a single byte taken from a tag or from the wrong
            // region is caught.
            EXPECT_EQ(std::count(frame, frame + frame_size, sample), frame_size);
            EXPECT_EQ(source.read(frame, 64), -1);
        }
    }
}

TEST_F(WavReader, SeeksAreClampedIntoTheData) {
    bytes samples;
    // Each sample byte equals its own offset, so the value read after the seeks proves the
    // position.
    for (unsigned char i = 0; i < 16; ++i) samples.push_back(i);
    audio::wav_file_source source = open(wav_image().fmt(1, 2, 8000, 16).data(samples).chunk("LIST", repeat(9, 6)).image());
    char buffer[16];
    EXPECT_EQ(source.seek(-5, std::ios_base::beg), std::streampos(0));
    // Limited to 16, the size of the data, and not to the end of the file, which has another chunk
    // after it.
    EXPECT_EQ(source.seek(100, std::ios_base::beg), std::streampos(16));
    EXPECT_EQ(source.read(buffer, 16), -1);  // nothing past the data, not even the chunk after it
    EXPECT_EQ(source.seek(-8, std::ios_base::end), std::streampos(8));
    EXPECT_EQ(source.seek(4, std::ios_base::cur), std::streampos(12));
    // From position 12 only 4 of the 16 requested bytes are left, which is exactly one frame.
    ASSERT_EQ(source.read(buffer, 16), 4);
    EXPECT_EQ(buffer[0], 12);
}

}  // namespace
