/*
 * Checks the records that describe an audio stream: their default values, the sizes they derive
 * from format, channel count and frame count, and which fields take part in equality. Tests fill
 * records through setters and read the results back, with no file opened. The three formats at the
 * top differ in width or only in byte order, so a test can vary one property at a time.
 */
#include <gtest/gtest.h>

#include "audio/stream_info.hpp"

namespace {

const pcm::runtime_format s24le(pcm::number_type::signed_integer, pcm::bitwidth_type::bits24, pcm::endian_type::little);
const pcm::runtime_format s16be(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::big);
const pcm::runtime_format s16le(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::little);

TEST(StreamInfo, DefaultRecord) {
    const audio::ifstream_info info;
    EXPECT_EQ(info.sample_rate(), 44100u);
    EXPECT_EQ(info.num_channels(), 1u);
    EXPECT_EQ(info.format().index(), 1);  // s8le
    EXPECT_TRUE(info.lossless());
    // No rate is stored, so it is computed: 44100 samples x 1 channel x 8 bits = 352800.
    EXPECT_EQ(info.bit_rate(), 352800u);
    EXPECT_EQ(info.bytes_per_frame(), 1u);
    EXPECT_EQ(info.num_frames(), 0u);
    EXPECT_EQ(info.container(), audio::ifstream_info::container_type::aiff);
    EXPECT_EQ(info.codec(), audio::ifstream_info::codec_type::aac);
    // The default codec depends on the direction: aac for input, aiff for output.
    EXPECT_EQ(audio::ofstream_info().codec(), audio::ofstream_info::codec_type::aiff);
}

TEST(StreamInfo, StoredBitRateOverridesTheComputedOneUntilReset) {
    audio::stream_info info;
    info.num_channels(2);
    info.format(s16le);
    info.bit_rate(128000);
    EXPECT_EQ(info.bit_rate(), 128000u);
    EXPECT_EQ(info.compute_bit_rate(), 2u * 44100 * 16);
    // Zero stands for no stored rate, so the getter falls back to the computed 1411200.
    info.bit_rate(0);
    EXPECT_EQ(info.bit_rate(), 2u * 44100 * 16);
}

TEST(StreamInfo, DerivedSizes) {
    audio::ifstream_info info;
    info.num_frames(1000);
    info.num_channels(2);
    info.format(s24le);
    EXPECT_EQ(info.bits_per_sample(), 24u);
    EXPECT_EQ(info.bytes_per_sample(), 3u);
    // Two channels of 3 bytes make a 6-byte frame, so 1000 frames hold 2000 samples and 6000
    // bytes.
    EXPECT_EQ(info.bytes_per_frame(), 6u);
    EXPECT_EQ(info.num_samples(), 2000u);
    EXPECT_EQ(info.num_bytes(), 6000u);
}

TEST(StreamInfo, StreamRecordsIgnoreBitRateButNotByteOrder) {
    audio::stream_info a;
    audio::stream_info b;
    b.bit_rate(1);
    EXPECT_EQ(a, b);
    a.format(s16le);
    b.format(s16be);
    EXPECT_NE(a, b);
}

TEST(StreamInfo, InputRecordsCompareCodecAndFrames) {
    audio::ifstream_info a;
    audio::ifstream_info b;
    EXPECT_EQ(a, b);
    b.codec(audio::ifstream_info::codec_type::wav);
    EXPECT_NE(a, b);
    // Copying a back makes the records equal again, so the next change is the only difference.
    b = a;
    b.num_frames(3);
    EXPECT_NE(a, b);
    b = a;
    b.lossless(false);
    EXPECT_NE(a, b);
}

TEST(StreamInfo, OutputRecordsIgnoreContainerAndCodec) {
    audio::ofstream_info a;
    audio::ofstream_info b;
    b.container(audio::ofstream_info::container_type::wav);
    b.codec(audio::ofstream_info::codec_type::wav);
    EXPECT_EQ(a, b);
    b.lossless(false);
    EXPECT_NE(a, b);
}

TEST(StreamInfo, WavOutputRecordIsAlwaysALosslessWav) {
    audio::ofstream_info base;
    // Loss and container are set against what the WAV record must force; the channel count must
    // survive.
    base.lossless(false);
    base.container(audio::ofstream_info::container_type::aiff);
    base.num_channels(6);
    audio::wav_specific_info extras;
    extras.loops[7] = audio::wav_specific_info::SampleLoop{1, 2, 3, 4, 5};
    const audio::wav_ofstream_info info(base, extras);
    EXPECT_TRUE(info.lossless());
    EXPECT_EQ(info.container(), audio::ofstream_info::container_type::wav);
    EXPECT_EQ(info.codec(), audio::ofstream_info::codec_type::wav);
    EXPECT_EQ(info.num_channels(), 6u);
    ASSERT_EQ(info.loops.count(7), 1u);
    EXPECT_EQ(info.loops.at(7).end, 3u);
    EXPECT_EQ(audio::wav_ofstream_info().container(), audio::ofstream_info::container_type::wav);
}

}  // namespace
