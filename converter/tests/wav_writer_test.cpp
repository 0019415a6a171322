/*
 * Tests the WAV output stream and the sink under it by writing raw sample bytes and then examining
 * the finished file, either whole or at fixed offsets of its 44-byte header. Sizes are looked up
 * at offsets 4 (RIFF) and 40 (data), and the samples start at 44. A file is read back only once
 * its stream has been destroyed, closed or replaced, because its completion is part of what is
 * tested. The remaining cases cover moves, outputs that cannot seek, the size limit and seeks
 * inside the data.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/wav_ofstream.hpp"
#include "detail/wav_sink.hpp"
#include "detail/wav_source.hpp"
#include "pcm/conversion.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

constexpr auto output_info = &test_support::output_info<audio::wav_ofstream_info>;

// The offset is not checked against the size: offset + 4 bytes must exist, which is why several
// tests assert the file size first.
std::uint32_t u32_at(const bytes& file, std::size_t offset) {
    return boost::endian::load_little_u32(file.data() + offset);
}

std::uint16_t u16_at(const bytes& file, std::size_t offset) {
    return boost::endian::load_little_u16(file.data() + offset);
}

class WavWriter : public temp_dir_test {
protected:
    // Writes `bytes` through a stream that is then destroyed, and returns the file.
    bytes write_wav(const audio::wav_ofstream_info& info, const bytes& samples) {
        {
            // The inner scope destroys the stream before the file is read; until then samples may
            // still be buffered and the header's sizes unfinished.
            audio::wav_ofstream out(path("out.wav").string(), info);
            out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
        }
        return read_file(path("out.wav"));
    }
};

TEST_F(WavWriter, StereoSixteenBitHeader) {
    const bytes file = write_wav(output_info("s16le", 2, 44100), repeat(0x11, 12));
    // The RIFF size leaves out its own 8-byte chunk header: 56 - 8 = 48 = 36 + 12. A frame is 2
    // channels of 2 bytes, so the block size is 4 and the byte rate 44100 * 4 = 176400.
    const bytes expected_header = concat({text("RIFF"), le32(36 + 12), text("WAVE"), text("fmt "), le32(16), le16(1),
                                          le16(2), le32(44100), le32(44100 * 4), le16(4), le16(16), text("data"),
                                          le32(12)});
    ASSERT_EQ(file.size(), 56u);
    EXPECT_EQ(bytes(file.begin(), file.begin() + 44), expected_header);
    EXPECT_EQ(bytes(file.begin() + 44, file.end()), repeat(0x11, 12));
}

// One sample format and the header fields expected for it: tag 1 is integer PCM, tag 3 is IEEE
// floating point.
struct written_format {
    std::string format;
    std::uint16_t tag;
    std::uint16_t bits;
};

// GoogleTest prints the parameter through this operator, so a failing case shows its format name.
std::ostream& operator<<(std::ostream& os, const written_format& f) { return os << f.format; }

class WavWriterFormats : public WavWriter, public ::testing::WithParamInterface<written_format> {};

TEST_P(WavWriterFormats, HeaderDescribesTheSamplesAndReadsBack) {
    const pcm::runtime_format format = format_named(GetParam().format);
    const unsigned channels = 3;
    // Nine values make three whole frames of three channels. 1.0 is left out because integer
    // formats cannot hold it exactly.
    const std::vector<double> values = {-1.0, -0.5, -0.25, 0.0, 0.125, 0.5, 0.75, 0.9, -0.9};
    bytes samples(values.size() * format.bytes());
    for (std::size_t i = 0; i < values.size(); ++i)
        pcm::write(reinterpret_cast<char*>(samples.data()) + i * format.bytes(), values[i], format);

    const bytes file = write_wav(output_info(GetParam().format, channels, 96000), samples);
    EXPECT_EQ(u16_at(file, 20), GetParam().tag);
    EXPECT_EQ(u16_at(file, 22), channels);
    // For s24le this is 96000 * 3 * 3 = 864000 bytes a second, with a block size of 9.
    EXPECT_EQ(u32_at(file, 28), 96000u * channels * format.bytes());
    EXPECT_EQ(u16_at(file, 32), channels * format.bytes());
    EXPECT_EQ(u16_at(file, 34), GetParam().bits);

    audio::wav_file_source source(path("out.wav"), std::ios_base::in | std::ios_base::binary);
    EXPECT_EQ(source.info().format(), format);
    EXPECT_EQ(source.info().num_channels(), channels);
    EXPECT_EQ(source.info().sample_rate(), 96000u);
    EXPECT_EQ(source.info().num_frames(), values.size() / channels);
    // The 8 spare bytes let the read ask for more than there is, so the returned count shows that
    // it stops at the end of the samples.
    std::vector<char> back(samples.size() + 8);
    ASSERT_EQ(source.read(back.data(), static_cast<std::streamsize>(back.size())),
              static_cast<std::streamsize>(samples.size()));
    const pcm::detail::sample_iterator first(back.data(), format);
    // The tolerance is one step of the 8-bit format, the coarsest in the list, so that one bound
    // serves all the formats.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(first[static_cast<long>(i)], values[i], 1.0 / 128);
}

INSTANTIATE_TEST_SUITE_P(Formats, WavWriterFormats,
                         ::testing::Values(written_format{"u8le", 1, 8}, written_format{"s16le", 1, 16},
                                           written_format{"s24le", 1, 24}, written_format{"s32le", 1, 32},
                                           written_format{"s64le", 1, 64}, written_format{"f32le", 3, 32},
                                           written_format{"f64le", 3, 64}));

TEST_F(WavWriter, EmptyStreamLeavesAHeaderThatTheReaderRejects) {
    const bytes file = write_wav(output_info("s16le", 1, 8000), {});
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(u32_at(file, 4), 36u);
    EXPECT_EQ(u32_at(file, 40), 0u);
    try {
        // The constructor itself has to throw; reaching the next line means that a data chunk of
        // size 0 was accepted.
        audio::wav_file_source(path("out.wav"), std::ios_base::in | std::ios_base::binary);
        ADD_FAILURE() << "an empty data chunk was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not read 'data' tag.");
    }
}

// RIFF chunks of odd size are normally padded to an even length. Here 3 bytes give a file of 44 +
// 3 = 47, and the RIFF size of 39 counts no pad either.
TEST_F(WavWriter, OddDataGetsNoPadByte) {
    const bytes file = write_wav(output_info("u8le", 1, 8000), {1, 2, 3});
    ASSERT_EQ(file.size(), 47u);
    EXPECT_EQ(u16_at(file, 32), 1u);
    EXPECT_EQ(u32_at(file, 4), 39u);
    EXPECT_EQ(u32_at(file, 40), 3u);
}

TEST_F(WavWriter, ExtraChunksOfTheRecordAreNotWritten) {
    audio::wav_ofstream_info with_extras = output_info("s16le", 1, 8000);
    with_extras.instrument = audio::wav_specific_info::Instrument{1, 2, 3, 4, 5, 6, 7};
    with_extras.sampler = audio::wav_specific_info::Sampler{1, 2, 3, 4, 5, 6, 7, 1, 9};
    with_extras.loops[1] = audio::wav_specific_info::SampleLoop{1, 2, 3, 4, 5};
    // Both calls write to the same path, so the first result is kept in memory. Comparing whole
    // files also covers the sizes in the header.
    const bytes plain = write_wav(output_info("s16le", 1, 8000), {1, 2});
    EXPECT_EQ(write_wav(with_extras, {1, 2}), plain);
}

TEST_F(WavWriter, ExplicitCloseCompletesTheFileAndDropsTheBuffer) {
    audio::wav_ofstream out(path("out.wav").string(), output_info("s16le", 1, 8000));
    out.write("abcd", 4);
    out.close();
    // After the close the stream has no buffer, yet its info stays readable. The file is read
    // while the stream still exists, so its completion comes from the close and not the
    // destructor.
    EXPECT_EQ(out.rdbuf(), nullptr);
    EXPECT_EQ(out.info().num_channels(), 1u);
    const bytes file = read_file(path("out.wav"));
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(u32_at(file, 40), 4u);
}

TEST_F(WavWriter, MovingAStreamInCompletesTheFileItReplaces) {
    audio::wav_ofstream out(path("first.wav").string(), output_info("s16le", 1, 8000));
    out.write("ab", 2);
    // The assignment has to finish first.wav with its 2 data bytes before the stream goes on with
    // second.wav.
    out = audio::wav_ofstream(path("second.wav").string(), output_info("s16le", 1, 8000));
    EXPECT_EQ(u32_at(read_file(path("first.wav")), 40), 2u);
    out.write("abcd", 4);
    audio::wav_ofstream moved(std::move(out));
    // The moved-from stream gives up its buffer, which leaves only the new one to complete
    // second.wav.
    EXPECT_EQ(out.rdbuf(), nullptr);
    moved.close();
    EXPECT_EQ(u32_at(read_file(path("second.wav")), 40), 4u);
}

TEST_F(WavWriter, OutputThatCannotBeCreatedThrows) {
    EXPECT_ANY_THROW(audio::wav_ofstream((dir_ / "missing" / "out.wav").string(), output_info("s16le", 1, 8000)));
    // Unlike a path in a missing directory, /dev/full can be opened; it is writing to it that
    // fails, for lack of space.
    EXPECT_ANY_THROW(audio::wav_ofstream("/dev/full", output_info("s16le", 1, 8000)));
}

// A file that cannot seek back to its header, a FIFO, gets its sizes at once: the true ones from a number
// of frames given beforehand, and without one 0xFFFFFFFF, which says that the samples run to the end of
// the file. Closing fails where the frames written differ from the number given.
TEST_F(WavWriter, OutputThatCannotSeekGetsItsSizesFirst) {
    struct streamed_case {
        std::optional<std::uint64_t> frames;
        std::uint32_t riff_size;
        std::uint32_t data_size;
        bool fails;
    };
    const bytes samples = repeat(0x5A, 12);  // 3 stereo 16-bit frames
    // With 4 frames announced, the header promises 4 * 4 = 16 data bytes but 12 arrive, so the
    // close fails; with 2 it promises 8, and fails too.
    for (const streamed_case& c : {streamed_case{std::nullopt, 0xFFFFFFFF, 0xFFFFFFFF, false},
                                   streamed_case{3, 36 + 12, 12, false}, streamed_case{4, 36 + 16, 16, true},
                                   streamed_case{2, 36 + 8, 8, true}}) {
        SCOPED_TRACE(c.frames ? std::to_string(*c.frames) + " frames given" : "no frames given");
        boost::filesystem::remove(path("pipe.wav"));
        // The reader is set up before the stream, since opening a FIFO for writing normally waits
        // until something opens it for reading.
        test_support::fifo_reader reader(path("pipe.wav"));
        std::string error;
        try {
            audio::wav_ofstream out(path("pipe.wav").string(), output_info("s16le", 2, 44100), c.frames);
            out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
            // An explicit close lets a length mismatch arrive as an exception whose text can be
            // compared.
            out.close();
        } catch (const std::exception& e) {
            error = e.what();
        }
        const bytes file = reader.finish();
        EXPECT_EQ(error, c.fails ? "The audio written differs from the length in the output's header" : "");
        // All 12 sample bytes pass through even where the announced count is wrong; only the close
        // reports it.
        ASSERT_EQ(file.size(), 44 + samples.size());
        EXPECT_EQ(u32_at(file, 4), c.riff_size);
        EXPECT_EQ(u32_at(file, 40), c.data_size);
        EXPECT_EQ(bytes(file.begin() + 44, file.end()), samples);
    }
}

// The two sizes are 32-bit fields: the file may grow to 2^32 + 7 bytes and no further. Seeking far into
// the data makes a sparse file, so no gigabytes are written.
TEST_F(WavWriter, OutputPastTheFourGibibyteLimitFails) {
    // Stream positions count from the first sample, not the start of the file. Taking off the
    // header and the 4 bytes to come makes the next write end exactly at the limit.
    const std::streamoff last_start = detail::max_chunked_file_size - 44 - 4;
    {
        audio::wav_ofstream out(path("big.wav").string(), output_info("s16le", 2, 8000));
        out.seekp(last_start);
        out.write("abcd", 4);
        // Flushing pushes the buffered bytes to the sink, so the stream state reflects the real
        // write.
        out.flush();
        EXPECT_TRUE(out.good());
        out.write("e", 1);
        out.flush();
        EXPECT_TRUE(out.bad());
        try {
            out.close();
            ADD_FAILURE() << "the oversized write was not reported";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The output exceeds the 4 GiB size limit of a WAV file");
        }
    }
    EXPECT_EQ(boost::filesystem::file_size(path("big.wav")), static_cast<std::uintmax_t>(detail::max_chunked_file_size));
    // Only the header is read, as loading the whole file would take 4 GiB of memory.
    std::ifstream in(path("big.wav").string(), std::ios::binary);
    bytes header(44);
    in.read(reinterpret_cast<char*>(header.data()), 44);
    // The file's 2^32 + 7 bytes less 8 give the largest 32-bit value, and the data size is 36
    // below it. The header is thus complete although the close threw.
    EXPECT_EQ(u32_at(header, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(header, 40), 0xFFFFFFFFu - 36);
}

TEST_F(WavWriter, SinkSeeksStayInsideTheData) {
    audio::wav_file_sink sink(output_info("s16le", 1, 8000), path("out.wav").string());
    // A seek before the first sample stops at 0, which keeps later writes off the header.
    EXPECT_EQ(sink.seek(-10, std::ios_base::beg), std::streampos(0));
    EXPECT_EQ(sink.write("abcdef", 6), 6);
    // Going back 2 from 6 gives 4, so XY replaces ef. The data size stays 6, the extent of the
    // data, though 8 bytes were written in all.
    EXPECT_EQ(sink.seek(-2, std::ios_base::cur), std::streampos(4));
    EXPECT_EQ(sink.write("XY", 2), 2);
    sink.close();
    const bytes file = read_file(path("out.wav"));
    EXPECT_EQ(bytes(file.begin() + 44, file.end()), text("abcdXY"));
    EXPECT_EQ(u32_at(file, 40), 6u);
}

}  // namespace
