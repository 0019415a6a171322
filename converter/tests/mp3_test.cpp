// MP3 streams as they come: frames of other formats among the song's, and bytes after the last frame
// that are no frame. Images are put together from the fixtures, frame by frame.

#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "detail/core_audio_source.hpp"
#include "media_support.hpp"

namespace {

using media_support::fixture_chars;
using media_support::read_device;
using image = std::vector<char>;
using media_support::layer3_frames;

image joined(const std::vector<image>& parts) {
    image out;
    for (const image& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first `count` frames of a fixture (all of them for -1).
image frames_of(const std::string& name, int count = -1) {
    std::vector<image> frames = layer3_frames(fixture_chars(name));
    if (count >= 0) frames.resize(static_cast<std::size_t>(count));
    return joined(frames);
}

struct mixed_case {
    std::string name;
    image stream;
    std::uint64_t rate;
    std::uint64_t channels;
    std::uint64_t frames;
    std::vector<std::string> changes;
    std::uint64_t song_at;  // where the whole of bare.mp3 starts in the output
};

std::ostream& operator<<(std::ostream& os, const mixed_case& c) { return os << c.name; }

class Mp3FormatRuns : public ::testing::TestWithParam<mixed_case> {};

// The stream is announced in the format that holds the longest audio, every announced frame is
// delivered, and each run of frames in another format is named once, where it is delivered.
TEST_P(Mp3FormatRuns, AnnouncesTheSongsFormatAndNamesTheOthers) {
    const mixed_case& c = GetParam();
    audio::mp3_vector_source source(c.stream);
    const audio::ifstream_info info = source.info();
    EXPECT_EQ(info.sample_rate(), c.rate);
    EXPECT_EQ(info.num_channels(), c.channels);
    EXPECT_EQ(info.num_frames(), c.frames);
    EXPECT_EQ(source.format_changes(), c.changes);

    const std::vector<float> samples = media_support::floats(read_device(source));
    ASSERT_EQ(samples.size(), c.frames * c.channels);
    // Past the decoder's overlap with the frames before, the song decodes as it does alone.
    const std::vector<float> song = media_support::floats(fixture_chars("bare.f32"));
    constexpr std::uint64_t overlap = 2 * 1152;
    if (c.channels == 2) {
        const auto from = static_cast<std::ptrdiff_t>((c.song_at + overlap) * 2);
        const auto length = static_cast<std::ptrdiff_t>(song.size() - overlap * 2);
        ASSERT_LE(from + length, static_cast<std::ptrdiff_t>(samples.size()));
        EXPECT_LT(media_support::max_difference(std::vector<float>(samples.begin() + from, samples.begin() + from + length),
                                                std::vector<float>(song.begin() + overlap * 2, song.end())),
                  1e-6);
    }
}

const std::string stray_mono =
    "frames 0 to 2303 (0.000 s to 0.052 s) of the input have 1 channel at 44100 Hz, not 2 channels at 44100 Hz; they "
    "are remixed";
const std::string stray_11025 =
    "frames 0 to 4607 (0.000 s to 0.104 s) of the input have 1 channel at 11025 Hz, not 2 channels at 44100 Hz; they "
    "are resampled and remixed";

// bare.mp3: 21 frames of 1152 samples at 44.1 kHz in stereo; layer3_11025_bare.mp3: 576 samples a frame
// in mono, which count four times as many frames once resampled to 44.1 kHz.
INSTANTIATE_TEST_SUITE_P(
    Streams, Mp3FormatRuns,
    ::testing::Values(
        mixed_case{"song", frames_of("bare.mp3"), 44100, 2, 24192, {}, 0},
        mixed_case{"mono_frames_first", joined({frames_of("mono44100_bare.mp3", 2), frames_of("bare.mp3")}), 44100, 2,
                   2304 + 24192, {stray_mono}, 2304},
        mixed_case{"low_rate_frames_first", joined({frames_of("layer3_11025_bare.mp3", 2), frames_of("bare.mp3")}),
                   44100, 2, 4608 + 24192, {stray_11025}, 4608},
        mixed_case{"low_rate_frames_inside",
                   joined({frames_of("bare.mp3", 10), frames_of("layer3_11025_bare.mp3", 2), frames_of("bare.mp3")}),
                   44100, 2, 11520 + 4608 + 24192,
                   {"frames 11520 to 16127 (0.261 s to 0.366 s) of the input have 1 channel at 11025 Hz, not 2 "
                    "channels at 44100 Hz; they are resampled and remixed"},
                   16128},
        mixed_case{"two_runs",
                   joined({frames_of("mono44100_bare.mp3", 2), frames_of("bare.mp3"), frames_of("layer3_11025_bare.mp3", 2)}),
                   44100, 2, 2304 + 24192 + 4608,
                   {stray_mono, "frames 26496 to 31103 (0.601 s to 0.705 s) of the input have 1 channel at 11025 Hz, "
                                "not 2 channels at 44100 Hz; they are resampled and remixed"},
                   2304},
        // As long in mono as in stereo: the first format in the stream is the song's.
        mixed_case{"tie_with_mono_frames_after",
                   joined({frames_of("bare.mp3"), frames_of("mono44100_bare.mp3")}), 44100, 2, 2 * 24192,
                   {"frames 24192 to 48383 (0.549 s to 1.097 s) of the input have 1 channel at 44100 Hz, not 2 channels at "
                    "44100 Hz; they are remixed"},
                   0},
        // Fewer frames and samples, but the longer audio: the song is the low-rate one.
        mixed_case{"longer_at_a_lower_rate",
                   joined({frames_of("bare.mp3"), frames_of("layer3_11025_bare.mp3"), frames_of("layer3_11025_bare.mp3")}),
                   11025, 1, 6048 + 2 * 12 * 576,
                   {"frames 0 to 6047 (0.000 s to 0.549 s) of the input have 2 channels at 44100 Hz, not 1 channel at "
                    "11025 Hz; they are resampled and remixed"},
                   0}));

// Many runs name the first ten and count the rest.
TEST(Mp3FormatRuns, ManyRunsAreCounted) {
    const image song = frames_of("bare.mp3");
    const std::vector<image> mono = layer3_frames(fixture_chars("mono44100_bare.mp3"));
    std::vector<image> parts;
    for (int i = 0; i < 14; ++i) parts.insert(parts.end(), {frames_of("bare.mp3", 3), mono[2 + i]});
    audio::mp3_vector_source source(joined(parts));
    EXPECT_EQ(source.info().num_channels(), 2u);
    const std::vector<std::string> changes = source.format_changes();
    ASSERT_EQ(changes.size(), 11u);
    EXPECT_EQ(changes[0].substr(0, 29), "frames 3456 to 4607 (0.078 s ");
    EXPECT_EQ(changes[10], "4 more runs of frames in another format are converted likewise");
}

struct trailer_case {
    std::string name;
    image trailer;
};

std::ostream& operator<<(std::ostream& os, const trailer_case& c) { return os << c.name; }

image chars(const std::string& text) { return image(text.begin(), text.end()); }

// An ID3v2.4 tag with a footer, of one text frame.
image id3v24_tag() {
    const image frame = joined({chars("TIT2"), {0, 0, 0, 6}, {0, 0}, chars("\x03title")});
    const auto size = static_cast<char>(frame.size());
    return joined({chars("ID3"), {4, 0, 0x10, 0, 0, 0, size}, frame, chars("3DI"), {4, 0, 0x10, 0, 0, 0, size}});
}

image id3v1_tag() {
    image tag = chars("TAG");
    tag.resize(128, 0);
    return tag;
}

class Mp3Trailers : public ::testing::TestWithParam<trailer_case> {};

// Bytes after the last frame that are no frame add nothing: the announced length is what is delivered,
// and the frames before them decode as without them.
TEST_P(Mp3Trailers, CountOnlyTheFrames) {
    const trailer_case& c = GetParam();
    for (const std::string file : {"lame.mp3", "bare.mp3"}) {
        SCOPED_TRACE(file);
        audio::mp3_vector_source alone(fixture_chars(file));
        const std::vector<float> plain = media_support::floats(read_device(alone));
        audio::mp3_vector_source source(joined({fixture_chars(file), c.trailer}));
        const std::vector<float> samples = media_support::floats(read_device(source));
        EXPECT_EQ(source.info().num_frames() * 2, samples.size());
        ASSERT_GE(samples.size(), plain.size());
        EXPECT_LT(media_support::max_difference(samples, plain), 1e-6);
        EXPECT_TRUE(source.format_changes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trailers, Mp3Trailers,
    ::testing::Values(trailer_case{"zeros", image(1000, 0)},
                      trailer_case{"lyrics3_and_id3v1",
                                   joined({chars("LYRICSBEGININD0000210LYR00005hello000032LYRICS200"), id3v1_tag()})},
                      trailer_case{"id3v24", id3v24_tag()},
                      trailer_case{"text", chars("Recorded live; all rights reserved.\n")},
                      trailer_case{"invalid_bit_rate", {'\xFF', '\xFB', '\xF0', '\x00', 'x', 'y'}},
                      // A free-format header (bit rate index 0) in the song's format, which the decoder
                      // does not decode.
                      trailer_case{"free_format", joined({{'\xFF', '\xFB', '\x00', '\x00'}, image(400, 'x')})}));

}  // namespace
