/*
 * Runs the audio streams over devices held in memory and checks how bytes become samples,
 * positions and stream states. Bytes from counting_samples go into a memory_source,
 * make_stream_buffer takes that device over, and an istream reads doubles out of the buffer;
 * output goes the other way into a memory_sink. Since the device is moved away, tests watch it
 * through a shared device_log. Known sample values let a test tell exactly which samples arrived.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "audio/ifstream.hpp"
#include "audio/istream.hpp"
#include "audio/ostream.hpp"
#include "audio/wav_ofstream.hpp"
#include "detail/stream_buffer.hpp"

namespace {

pcm::runtime_format format_of(pcm::number_type number, pcm::bitwidth_type bits) {
    return pcm::runtime_format(number, bits, pcm::endian_type::little);
}

const pcm::runtime_format s16le = format_of(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16);

// Fields other than format and channel count keep their defaults.
audio::istream_info make_record(pcm::runtime_format format, unsigned channels) {
    audio::istream_info info;
    info.format(format);
    info.num_channels(channels);
    return info;
}

// What a device was asked to do, visible to the test after the device was moved into its buffer.
struct device_log {
    // Sizes asked for, not sizes delivered, so the front entry shows how much the buffer wants per
    // refill.
    std::vector<std::streamsize> read_sizes;
    std::vector<char> written;
};

// A seekable source over bytes in memory that delivers at most `chunk` bytes per read.
class memory_source {
public:
    using char_type = char;
    // The category tells Boost.Iostreams that this is a device with read and seek members sharing
    // one input position.
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    memory_source(std::vector<char> data, audio::istream_info info, std::shared_ptr<device_log> log,
                  std::streamsize chunk = 1 << 30)
        : data_(std::move(data)), info_(info), log_(std::move(log)), chunk_(chunk) {}

    std::streamsize read(char* s, std::streamsize n) {
        // Logged first, so that reads which throw or meet the end are recorded too.
        log_->read_sizes.push_back(n);
        if (fail_reads_) throw std::runtime_error("device failure");
        const std::streamsize count = std::min<std::streamsize>({n, chunk_, static_cast<std::streamsize>(data_.size()) - position_});
        // Boost.Iostreams takes -1 as the end of the data; a count of 0 would not say so.
        if (count <= 0) return -1;
        std::copy_n(data_.begin() + position_, count, s);
        position_ += count;
        return count;
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        const std::streamoff base = direction == std::ios_base::beg ? 0
                                    : direction == std::ios_base::cur ? position_
                                                                      : static_cast<std::streamoff>(data_.size());
        // A target outside the data lands on its nearest edge instead of failing, so position_
        // stays within 0 and the data size.
        position_ = std::clamp<std::streamoff>(base + offset, 0, static_cast<std::streamoff>(data_.size()));
        return position_;
    }

    audio::istream_info info() const { return info_; }
    // Call this before the device is moved into a buffer, because the flag is a plain member that
    // travels with it.
    void fail_reads() { fail_reads_ = true; }

private:
    std::vector<char> data_;
    audio::istream_info info_;
    std::shared_ptr<device_log> log_;
    std::streamsize chunk_;
    std::streamoff position_ = 0;
    bool fail_reads_ = false;
};

class memory_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::output_seekable, boost::iostreams::device_tag {};

    memory_sink(audio::ostream_info info, std::shared_ptr<device_log> log) : info_(info), log_(std::move(log)) {}

    std::streamsize write(const char* s, std::streamsize n) {
        log_->written.insert(log_->written.end(), s, s + n);
        return n;
    }
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        // The sink can only tell its position, which is the count of bytes received; a real seek
        // gets -1.
        return direction == std::ios_base::cur && offset == 0 ? static_cast<std::streamoff>(log_->written.size()) : -1;
    }
    audio::ostream_info info() const { return info_; }

private:
    audio::ostream_info info_;
    std::shared_ptr<device_log> log_;
};

// Samples 0, 1, 2, ... as 16-bit codes, so sample i reads as i / 32768.
std::vector<char> counting_samples(int count) {
    std::vector<char> data;
    for (int i = 0; i < count; ++i) {
        // Low byte first, to match s16le: sample 258 is stored as 0x02, 0x01.
        data.push_back(static_cast<char>(i & 0xff));
        data.push_back(static_cast<char>((i >> 8) & 0xff));
    }
    return data;
}

// The record goes to both the device and the stream, so the two agree on the sample layout. A
// small chunk forces many short device reads.
audio::istream open(std::vector<char> data, audio::istream_info info, std::streamsize chunk = 1 << 30,
                    std::shared_ptr<device_log> log = std::make_shared<device_log>()) {
    auto buffer = audio::make_stream_buffer(memory_source(std::move(data), info, std::move(log), chunk), 4096);
    return audio::istream(std::move(buffer), audio::make_info(info));
}

std::vector<double> counting_values(int first, int count) {
    std::vector<double> values;
    // Dividing by a power of two is exact in a double, so tests may compare with plain equality.
    for (int i = first; i < first + count; ++i) values.push_back(i / 32768.0);
    return values;
}

TEST(IstreamBulkRead, FullBlocksThenAZeroPaddedBlockThenFailure) {
    audio::istream in = open(counting_samples(10000), make_record(s16le, 1));
    // -7.0 lies outside the range of decoded samples, so an element left untouched can be told
    // from one written or zeroed.
    std::vector<double> block(4096, -7.0);

    EXPECT_EQ(in.read_samples(block), 4096u);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(block, counting_values(0, 4096));
    in >> block;
    EXPECT_TRUE(in.good());
    EXPECT_EQ(block, counting_values(4096, 4096));

    // Two full blocks took 8192 of the 10000 samples, which leaves 1808; the other 2288 elements
    // become zero.
    EXPECT_EQ(in.read_samples(block), 1808u);
    EXPECT_TRUE(in.eof());
    // A short block that holds at least one sample sets only eofbit, so a loop that tests the
    // stream after each read still handles the last block.
    EXPECT_FALSE(in.fail());
    std::vector<double> expected = counting_values(8192, 1808);
    expected.resize(4096, 0.0);
    EXPECT_EQ(block, expected);

    // With no sample left the read fails, and the block keeps its earlier contents instead of
    // being zeroed.
    EXPECT_EQ(in.read_samples(block), 0u);
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(block, expected);
}

TEST(IstreamBulkRead, EmptyRangeOrFailedStreamChangesNothing) {
    audio::istream in = open(counting_samples(10), make_record(s16le, 1));
    std::vector<double> empty;
    in >> empty;
    EXPECT_TRUE(in.good());

    in.setstate(std::ios_base::failbit);
    std::vector<double> block(4, -7.0);
    EXPECT_EQ(in.read_samples(block), 0u);
    EXPECT_EQ(block, std::vector<double>(4, -7.0));
}

TEST(IstreamBulkRead, SamplesSplitBetweenReadsAreJoined) {
    // Three bytes per device read: every other sample straddles two refills.
    audio::istream in = open(counting_samples(9), make_record(s16le, 1), 3);
    std::vector<double> block(12, -7.0);
    // The 18 bytes arrive in six reads of 3, and a short device read must not be taken for the end
    // of the data.
    EXPECT_EQ(in.read_samples(block), 9u);
    std::vector<double> expected = counting_values(0, 9);
    expected.resize(12, 0.0);
    EXPECT_EQ(block, expected);
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.fail());
}

TEST(IstreamBulkRead, TrailingPartialSampleEndsTheData) {
    std::vector<char> data = counting_samples(2);
    data.push_back(0x55);
    // One pass gets all 5 bytes in a single read; the other gets one byte per read, so that both
    // whole samples have to be joined as well.
    for (const std::streamsize chunk : {std::streamsize{1} << 30, std::streamsize{1}}) {
        audio::istream in = open(data, make_record(s16le, 1), chunk);
        std::vector<double> block(4, -7.0);
        EXPECT_EQ(in.read_samples(block), 2u);
        EXPECT_EQ(block, (std::vector<double>{0.0, 1 / 32768.0, 0.0, 0.0}));
        // The odd byte is never handed out as a sample, so this read finds nothing and fails.
        EXPECT_EQ(in.read_samples(block), 0u);
        EXPECT_TRUE(in.fail());
    }
}

TEST(IstreamBulkRead, LessThanOneSampleIsNoSample) {
    audio::istream in = open({0x01}, make_record(s16le, 1));
    std::vector<double> block(4, -7.0);
    EXPECT_EQ(in.read_samples(block), 0u);
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.fail());
    // Zero padding is applied only when a sample was read; here the block stays as it was.
    EXPECT_EQ(block, std::vector<double>(4, -7.0));
}

TEST(IstreamBulkRead, DeviceErrorsPropagate) {
    auto log = std::make_shared<device_log>();
    memory_source source(counting_samples(4), make_record(s16le, 1), log);
    source.fail_reads();
    audio::istream in(audio::make_stream_buffer(std::move(source), 4096), audio::make_info(make_record(s16le, 1)));
    std::vector<double> block(4);
    // Standard stream extraction would normally catch this and set badbit; here the exception has
    // to reach the caller with the default exception mask.
    EXPECT_THROW(in >> block, std::runtime_error);
}

TEST(IstreamPositions, SampleAndFrameUnits) {
    // 200 samples of 2 bytes in 2 channels make 400 bytes, or 100 frames of 4 bytes.
    audio::istream in = open(counting_samples(200), make_record(s16le, 2));
    in.frame_seekg(10);
    EXPECT_EQ(in.tellg(), std::streampos(40));
    EXPECT_EQ(in.frame_tellg(), std::streampos(10));
    in.sample_seekg(10);
    EXPECT_EQ(in.tellg(), std::streampos(20));
    EXPECT_EQ(in.sample_tellg(), std::streampos(10));
    // Relative offsets are scaled too: byte 20 plus 3 samples of 2 bytes is 26.
    in.sample_seekg(3, std::ios_base::cur);
    EXPECT_EQ(in.tellg(), std::streampos(26));
    // One 4-byte frame back from the end at 400 is 396.
    in.frame_seekg(-1, std::ios_base::end);
    EXPECT_EQ(in.tellg(), std::streampos(396));

    in.seekg(0);
    char bytes[6];
    in.read(bytes, 6);
    EXPECT_EQ(in.sample_gcount(), 3);
    // Six bytes are one and a half frames, and the partial frame is not counted.
    EXPECT_EQ(in.frame_gcount(), 1);
}

TEST(IstreamPositions, FailedStreamTellsMinusOne) {
    audio::istream in = open(counting_samples(4), make_record(s16le, 2));
    in.setstate(std::ios_base::failbit);
    // The failure value must not be scaled like a position: -1 divided by a sample size of 2 would
    // give 0, a valid position.
    EXPECT_EQ(in.sample_tellg(), std::streampos(-1));
    EXPECT_EQ(in.frame_tellg(), std::streampos(-1));
}

TEST(StreamBuffer, HoldsFourThousandAndNinetySixFrames) {
    struct sized {
        pcm::runtime_format format;
        unsigned channels;
        std::streamsize bytes;
    };
    // Bytes are 4096 x channels x sample size: 4096 x 2 x 2 = 16384 for s16le, and 4096 x 2 x 4 =
    // 32768 for 32-bit floats.
    for (const sized& s : {sized{format_of(pcm::number_type::signed_integer, pcm::bitwidth_type::bits8), 1, 4096},
                           sized{s16le, 2, 16384},
                           sized{format_of(pcm::number_type::floating_point, pcm::bitwidth_type::bits32), 2, 32768}}) {
        auto log = std::make_shared<device_log>();
        audio::istream in = open(std::vector<char>(100000), make_record(s.format, s.channels), 1 << 30, log);
        // One sample is enough to cause a refill, and the log then shows the size of the whole
        // buffer, not of the request.
        std::vector<double> block(1);
        in >> block;
        ASSERT_FALSE(log->read_sizes.empty());
        EXPECT_EQ(log->read_sizes.front(), s.bytes);
    }
}

TEST(IstreamMoves, MovedStreamGoesOnWhereTheSourceStood) {
    audio::istream first = open(counting_samples(8), make_record(s16le, 1));
    std::vector<double> block(3);
    first >> block;
    // The first refill already drew all 16 bytes from the device, so the move has to carry the
    // buffered bytes along, not just the device.
    audio::istream second(std::move(first));
    second >> block;
    EXPECT_EQ(block, counting_values(3, 3));
    EXPECT_EQ(second.info().format(), s16le);

    // The target starts with other data and two channels, so the checks below show that both its
    // buffer and its record are replaced.
    audio::istream third = open(counting_samples(1), make_record(s16le, 2));
    third = std::move(second);
    third >> block;
    EXPECT_TRUE(third.eof());
    // Six samples are gone by now, which leaves samples 6 and 7 and one padded element.
    EXPECT_EQ(block, (std::vector<double>{6 / 32768.0, 7 / 32768.0, 0.0}));
    EXPECT_EQ(third.info().num_channels(), 1u);
}

TEST(Ostream, TellsInSamplesAndFrames) {
    audio::ostream_info info;
    info.format(format_of(pcm::number_type::signed_integer, pcm::bitwidth_type::bits24));
    info.num_channels(2);
    auto log = std::make_shared<device_log>();
    audio::ostream out(audio::make_stream_buffer(memory_sink(info, log), 4096), audio::make_info(info));
    const std::vector<char> bytes(600, 'x');
    out.write(bytes.data(), 600);
    // A sample takes 3 bytes and a frame 6, so 600 bytes are 200 samples or 100 frames.
    EXPECT_EQ(out.sample_tellp(), std::streampos(200));
    EXPECT_EQ(out.frame_tellp(), std::streampos(100));
    // The test never flushes, yet by this point the sink must hold all the bytes.
    EXPECT_EQ(log->written.size(), 600u);
}

TEST(DefaultStreams, HaveNoBufferAndADefaultRecord) {
    const audio::ifstream in;
    EXPECT_EQ(in.rdbuf(), nullptr);
    // A standard stream set up with a null buffer starts with badbit set, so reads fail at once.
    EXPECT_TRUE(in.bad());
    EXPECT_EQ(in.info(), audio::ifstream_info());

    const audio::wav_ofstream out;
    EXPECT_EQ(out.rdbuf(), nullptr);
    EXPECT_TRUE(out.bad());
    // Even with no file behind it, a WAV output stream describes itself as WAV, while its format
    // stays the default one.
    EXPECT_EQ(out.info().container(), audio::ofstream_info::container_type::wav);
    EXPECT_EQ(out.info().format().index(), 1);
}

}  // namespace
