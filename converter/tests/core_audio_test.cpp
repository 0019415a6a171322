#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "detail/core_audio_source.hpp"
#include "media_support.hpp"

namespace {

using media_support::failure_of;
using media_support::fixture;
using media_support::fixture_chars;
using media_support::read_device;
using codec_type = audio::ifstream_info::codec_type;
using container_type = audio::ifstream_info::container_type;

constexpr std::uint64_t source_frames = 22050;

struct lossy_case {
    std::string file;
    container_type container;
    codec_type codec;
    std::string reference;     // ffmpeg's decoding, 32-bit floats
    std::uint64_t frames;      // the trimmed length where the file records its encoder delay and padding
    std::uint64_t min_bit_rate;
};

std::ostream& operator<<(std::ostream& os, const lossy_case& c) { return os << c.file; }

class LossyFiles : public ::testing::TestWithParam<lossy_case> {};

TEST_P(LossyFiles, RecordAndSamples) {
    const lossy_case& c = GetParam();
    audio::core_audio_source<boost::iostreams::file_descriptor_source> source(
        detail::open_file_source(fixture(c.file)), c.container, 0);
    const audio::ifstream_info info = source.info();
    EXPECT_EQ(pcm::to_string(info.format()), "f32le");
    EXPECT_EQ(info.num_channels(), 2u);
    EXPECT_EQ(info.sample_rate(), 44100u);
    EXPECT_EQ(info.num_frames(), c.frames);
    EXPECT_FALSE(info.lossless());
    EXPECT_EQ(info.container(), c.container);
    EXPECT_EQ(info.codec(), c.codec);
    EXPECT_GE(info.bit_rate(), c.min_bit_rate);
    EXPECT_LE(info.bit_rate(), 200000u);

    // Exactly the announced frames, the same samples as ffmpeg decodes from the file.
    const std::vector<float> samples = media_support::floats(read_device(source));
    EXPECT_EQ(samples.size(), c.frames * 2);
    const std::vector<float> reference = media_support::floats(fixture_chars(c.reference));
    EXPECT_GE(reference.size(), samples.size());
    EXPECT_LT(media_support::max_difference(samples, reference), 1e-6);
    char out[8];
    EXPECT_EQ(source.read(out, 8), -1);
}

// LAME records its delay and padding, so the MP3 decodes to the source's length; without that tag every
// frame of 1152 samples counts. The MP4 edit list gives the AAC stream its exact length.
INSTANTIATE_TEST_SUITE_P(Files, LossyFiles,
                         ::testing::Values(lossy_case{"lame.mp3", container_type::mp3, codec_type::mp3, "lame.f32",
                                                      source_frames, 128000},
                                           lossy_case{"bare.mp3", container_type::mp3, codec_type::mp3, "bare.f32",
                                                      21 * 1152, 128000},
                                           lossy_case{"aac.m4a", container_type::mp4, codec_type::aac, "aac.f32",
                                                      source_frames, 64000}));

// Layer III at the rates of MPEG-1, MPEG-2 and MPEG-2.5. A frame holds 1152 samples in MPEG-1 and 576 in
// the others, so there the start that the LAME tag marks for skipping (1105 samples) spans two frames.
// The announced length, the frames delivered and ffmpeg's decoding must agree.
struct layer3_case {
    std::string file;
    std::uint64_t rate;
    std::uint64_t channels;
};

std::ostream& operator<<(std::ostream& os, const layer3_case& c) { return os << c.file; }

class Layer3Files : public ::testing::TestWithParam<layer3_case> {};

TEST_P(Layer3Files, LengthAgreesWithTheReferenceDecoding) {
    const layer3_case& c = GetParam();
    audio::mp3_file_source source(fixture(c.file + ".mp3"));
    const audio::ifstream_info info = source.info();
    EXPECT_EQ(info.sample_rate(), c.rate);
    EXPECT_EQ(info.num_channels(), c.channels);
    const std::vector<float> reference = media_support::floats(fixture_chars(c.file + ".f32"));
    ASSERT_EQ(reference.size() % c.channels, 0u);
    EXPECT_EQ(info.num_frames(), reference.size() / c.channels);
    const std::vector<float> samples = media_support::floats(read_device(source));
    ASSERT_EQ(samples.size(), reference.size());
    EXPECT_LT(media_support::max_difference(samples, reference), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Layer3Files,
    ::testing::Values(layer3_case{"layer3_44100", 44100, 2}, layer3_case{"layer3_44100_bare", 44100, 2},
                      layer3_case{"layer3_48000", 48000, 1}, layer3_case{"layer3_48000_bare", 48000, 1},
                      layer3_case{"layer3_22050", 22050, 2}, layer3_case{"layer3_22050_bare", 22050, 2},
                      layer3_case{"layer3_24000", 24000, 1}, layer3_case{"layer3_24000_bare", 24000, 1},
                      layer3_case{"layer3_16000", 16000, 2}, layer3_case{"layer3_16000_bare", 16000, 2},
                      layer3_case{"layer3_11025", 11025, 1}, layer3_case{"layer3_11025_bare", 11025, 1},
                      layer3_case{"layer3_8000", 8000, 2}, layer3_case{"layer3_8000_bare", 8000, 2}));

TEST(CoreAudioSource, AppleLosslessIsByteExact) {
    struct lossless_case {
        std::string file;
        std::string source;
        std::string format;
    };
    for (const lossless_case& c : {lossless_case{"alac16.m4a", "src16.raw", "s16le"},
                                   lossless_case{"alac24.m4a", "src24.raw", "s24le"}}) {
        audio::mp4_file_source source(fixture(c.file), 0);
        const audio::ifstream_info info = source.info();
        EXPECT_EQ(pcm::to_string(info.format()), c.format) << c.file;
        EXPECT_TRUE(info.lossless());
        EXPECT_EQ(info.codec(), codec_type::alac);
        EXPECT_EQ(info.container(), container_type::mp4);
        EXPECT_EQ(info.num_frames(), source_frames);
        EXPECT_EQ(read_device(source), fixture_chars(c.source)) << c.file;
    }
}

// The source depth sits in the decoder configuration of the MP4 sample description: patching it from 24
// to 20 bits makes the file a 20-bit one.
TEST(CoreAudioSource, TwentyBitAppleLosslessIsDeliveredInTwentyFourBits) {
    std::vector<char> image = fixture_chars("alac24.m4a");
    const std::string atom = std::string("\0\0\0\x24", 4) + "alac";
    const auto found = std::search(image.begin(), image.end(), atom.begin(), atom.end());
    ASSERT_NE(found, image.end());
    // Size, type, version and flags, frame length, compatible version, then the bit depth.
    char& depth = *(found + 17);
    ASSERT_EQ(depth, 24);
    depth = 20;
    audio::mp4_vector_source source(std::move(image));
    EXPECT_EQ(pcm::to_string(source.info().format()), "s24le");
    EXPECT_TRUE(source.info().lossless());
}

TEST(CoreAudioSource, TrackSelection) {
    audio::mp4_file_source second(fixture("two_tracks.mp4"), 1);
    EXPECT_EQ(second.info().num_channels(), 1u);
    EXPECT_EQ(second.info().sample_rate(), 22050u);
    EXPECT_EQ(second.info().num_frames(), 6615u);
    EXPECT_EQ(read_device(second).size(), 6615u * 4);

    audio::mp4_file_source first(fixture("two_tracks.mp4"), 0);
    EXPECT_EQ(first.info().num_channels(), 2u);
    EXPECT_EQ(first.info().num_frames(), source_frames);

    EXPECT_EQ(failure_of([] { audio::mp4_file_source source(fixture("two_tracks.mp4"), 3); }),
              "Could not open stream 3. Only 2 streams found in file.");
    EXPECT_EQ(failure_of([] { audio::mp4_file_source source(fixture("aac.m4a"), 1); }),
              "Could not open stream 1. Only 1 streams found in file.");
    EXPECT_EQ(failure_of([] {
                  audio::core_audio_source<boost::iostreams::file_descriptor_source> source(
                      detail::open_file_source(fixture("lame.mp3")), container_type::mp3, 1);
              }),
              "Invalid stream");
}

TEST(CoreAudioSource, RefusedData) {
    struct refused_case {
        std::string file;
        container_type container;
        std::string message;
    };
    for (const refused_case& c :
         {refused_case{"flac_in.mp4", container_type::mp4, "Unsupported format id: flac"},
          refused_case{"layer2.mp3", container_type::mp3, "Unsupported format id: .mp2"},
          // A 3GP file is read by the MP4 demuxer, but it is a file type of its own.
          refused_case{"aac.3gp", container_type::mp4, "Unsupported file format"},
          // Each container is read by its own demuxer only: data of another kind does not open.
          refused_case{"src16.wav", container_type::mp3, "Could not create the audio file stream."},
          refused_case{"src16.wav", container_type::mp4, "Could not create the audio file stream."},
          refused_case{"lame.mp3", container_type::mp4, "Could not create the audio file stream."},
          refused_case{"aac.m4a", container_type::mp3, "Could not create the audio file stream."},
          refused_case{"vorbis.ogg", container_type::mp3, "Could not create the audio file stream."},
          refused_case{"flac16.raw", container_type::mp4, "Could not create the audio file stream."}}) {
        const std::string failure = failure_of([&] {
            audio::core_audio_source<boost::iostreams::file_descriptor_source> source(
                detail::open_file_source(fixture(c.file)), c.container, 0);
        });
        EXPECT_EQ(failure, c.message) << c.file;
    }
    EXPECT_EQ(failure_of([] { audio::mp3_vector_source source(std::vector<char>{}); }),
              "Could not create the audio file stream.");
}

// AAC audio whose object type the decoder lacks (scalable AAC, bit-sliced AAC) is refused when the
// device is made, with the message for a format that cannot be delivered; object type 2 (low
// complexity, what the fixture holds) still decodes.
TEST(CoreAudioSource, AacThatTheDecoderLacksIsRefusedAtOpen) {
    for (const unsigned object_type : {6u, 22u}) {
        const std::string failure = failure_of([&] {
            audio::mp4_vector_source source(media_support::with_audio_object_type(fixture_chars("aac.m4a"), object_type));
        });
        EXPECT_EQ(failure, "Could not set the output format. The decoder cannot decode the track's coding.") << object_type;
    }
    audio::mp4_vector_source same(media_support::with_audio_object_type(fixture_chars("aac.m4a"), 2));
    EXPECT_EQ(read_device(same).size(), source_frames * 2 * 4);
}

// An MP3 stream whose sample rate, or rate and channel count, change near its end (joined files) is
// delivered whole in the format of its first frames: the frames after the change are resampled (and
// remixed), and the length counts them as resampled, so that every announced frame is delivered.
TEST(CoreAudioSource, Mp3FormatChangeIsConvertedToTheFirstFormat) {
    struct joined_case {
        std::string tail;
        std::uint64_t tail_rate;
        std::uint64_t tail_channels;
    };
    constexpr int copies = 8;  // enough that the start of the file alone does not show the change
    const std::vector<float> first = media_support::floats(fixture_chars("bare.f32"));
    for (const joined_case& c : {joined_case{"layer3_48000_bare", 48000, 1}, joined_case{"layer3_22050_bare", 22050, 2}}) {
        std::vector<char> image;
        for (int i = 0; i < copies; ++i) {
            const std::vector<char> part = fixture_chars("bare.mp3");
            image.insert(image.end(), part.begin(), part.end());
        }
        const std::vector<char> tail = fixture_chars(c.tail + ".mp3");
        image.insert(image.end(), tail.begin(), tail.end());
        const std::uint64_t tail_frames = fixture_chars(c.tail + ".f32").size() / 4 / c.tail_channels;
        const std::uint64_t expected =
            copies * (first.size() / 2) + (tail_frames * 44100 + c.tail_rate / 2) / c.tail_rate;

        audio::mp3_vector_source source(std::move(image));
        const audio::ifstream_info info = source.info();
        EXPECT_EQ(info.sample_rate(), 44100u) << c.tail;
        EXPECT_EQ(info.num_channels(), 2u) << c.tail;
        EXPECT_EQ(info.num_frames(), expected) << c.tail;
        const std::vector<float> samples = media_support::floats(read_device(source));
        ASSERT_EQ(samples.size(), expected * 2) << c.tail;
        // The first copy decodes as the file alone does; the resampled tail holds the tones, not silence.
        EXPECT_LT(media_support::max_difference(std::vector<float>(samples.begin(), samples.begin() + first.size()), first), 1e-6);
        double energy = 0;
        const std::size_t tail_samples = (tail_frames * 44100 / c.tail_rate) * 2;
        for (std::size_t i = samples.size() - tail_samples; i < samples.size(); ++i) energy += double{samples[i]} * samples[i];
        EXPECT_GT(std::sqrt(energy / static_cast<double>(tail_samples)), 0.05) << c.tail;
    }
}

TEST(CoreAudioSource, Seeks) {
    audio::mp3_file_source source(fixture("lame.mp3"));
    const std::vector<char> all = read_device(source);
    const auto total = static_cast<std::streamoff>(all.size());
    std::vector<char> out(800);

    EXPECT_EQ(source.seek(0, std::ios_base::cur), std::streampos(total));
    EXPECT_EQ(source.seek(-800, std::ios_base::end), std::streampos(total - 800));
    EXPECT_EQ(read_device(source), std::vector<char>(all.end() - 800, all.end()));
    EXPECT_EQ(source.seek(-1, std::ios_base::beg), std::streampos(0));
    EXPECT_EQ(source.seek(total + 8, std::ios_base::beg), std::streampos(total));

    // Backwards and forwards again: the same samples each time.
    for (const std::streamoff at : {std::streamoff{80000}, std::streamoff{8}, std::streamoff{120000}}) {
        EXPECT_EQ(source.seek(at, std::ios_base::beg), std::streampos(at));
        ASSERT_EQ(source.read(out.data(), 800), 800);
        EXPECT_EQ(out, std::vector<char>(all.begin() + at, all.begin() + at + 800)) << at;
    }
}

TEST(AudioToolboxLayer, CodesAreTheirFourCharacters) {
    struct code_case {
        UInt32 value;
        const char* text;
    };
    const std::vector<code_case> codes = {
        {kAudioFileMP3Type, "MPG3"},
        {kAudioFileMPEG4Type, "mp4f"},
        {kAudioFileM4AType, "m4af"},
        {kAudioFilePropertyFileFormat, "ffmt"},
        {kAudioFilePropertyAudioTrackCount, "atct"},
        {kAudioFilePropertyUseAudioTrack, "uatk"},
        {kAudioFilePropertyBitRate, "brat"},
        {kExtAudioFileProperty_FileDataFormat, "ffmt"},
        {kExtAudioFileProperty_FileLengthFrames, "#frm"},
        {kExtAudioFileProperty_ClientDataFormat, "cfmt"},
        {kAudioFormatLinearPCM, "lpcm"},
        {kAudioFormatMPEGLayer3, ".mp3"},
        {kAudioFormatMPEG4AAC, "aac "},
        {kAudioFormatMPEG4AAC_ELD, "aace"},
        {kAudioFormatMPEG4AAC_ELD_SBR, "aacf"},
        {kAudioFormatMPEG4AAC_ELD_V2, "aacg"},
        {kAudioFormatMPEG4AAC_HE, "aach"},
        {kAudioFormatMPEG4AAC_LD, "aacl"},
        {kAudioFormatMPEG4AAC_HE_V2, "aacp"},
        {kAudioFormatMPEG4AAC_Spatial, "aacs"},
        {kAudioFormatAppleLossless, "alac"},
    };
    for (const code_case& c : codes) {
        const std::string text = {static_cast<char>(c.value >> 24), static_cast<char>(c.value >> 16),
                                  static_cast<char>(c.value >> 8), static_cast<char>(c.value)};
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
