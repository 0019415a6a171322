/*
 * Checks decoding from places other than a file path: caller-supplied backends, images in memory,
 * and sources that hand over samples already decoded. The lowest layer, the byte container and the
 * backend adapter, is tested first, then the streams built on it, which must agree with reading
 * the same file by path. Failing backends show that exceptions travel out through the decoding
 * libraries and that ownership is released. The last tests cover vector streams, which hold
 * samples in memory, either given directly or drained from another stream.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/ifstream.hpp"
#include "audio/vectorstream.hpp"
#include "boostext/iostreams/container_source.hpp"
#include "boostext/iostreams/custom_source.hpp"
#include "media_support.hpp"

namespace {

using media_support::failure_of;
using media_support::fixture;
using media_support::fixture_chars;
using media_support::read_stream;
using container_type = audio::ifstream_info::container_type;

// A backend over a file image in memory. It can be made to fail from a given position on, and it
// reports its destruction.
class memory_backend : public media_support::image_backend {
public:
    // A negative fail_from means that reads never fail. The flag behind destroyed is optional and
    // must outlive the backend, which writes to it from its destructor.
    explicit memory_backend(std::vector<char> image, std::streamoff fail_from = -1, bool* destroyed = nullptr)
        : image_backend(std::move(image)), fail_from_(fail_from), destroyed_(destroyed) {}
    ~memory_backend() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }

protected:
    void before_read(std::streamoff position, std::streamsize n) override {
        // The end of the request counts, not the bytes available. With fail_from 0, a first read
        // of even one byte gives 0 + 1 > 0 and throws.
        if (fail_from_ >= 0 && position + n > fail_from_) throw std::runtime_error("backend failure");
    }

private:
    std::streamoff fail_from_;
    bool* destroyed_;
};

std::unique_ptr<audio::custom_backend_source> backend_of(const std::string& name) {
    return std::make_unique<memory_backend>(fixture_chars(name));
}

TEST(ContainerSource, ReadsAndSeeksWithinTheBytes) {
    boostext::iostreams::container_source<std::vector<char>> source(std::vector<char>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    char out[4] = {};
    EXPECT_EQ(source.seek(8, std::ios_base::beg), std::streampos(8));
    // Only bytes 8 and 9 are left, so a request for 4 is cut to 2. The next read finds nothing and
    // reports the end as -1.
    EXPECT_EQ(source.read(out, 4), 2);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(source.read(out, 4), -1);
    EXPECT_EQ(source.seek(-2, std::ios_base::cur), std::streampos(8));
    // A request for no bytes gives -1 as well, although two bytes remain, and leaves the position
    // at 8.
    EXPECT_EQ(source.read(out, 0), -1);
    EXPECT_EQ(source.seek(0, std::ios_base::cur), std::streampos(8));

    struct seek_case {
        std::streamoff offset;
        std::ios_base::seekdir direction;
        std::streamoff expected;
    };
    // The rows run in order on one source, so those relative to the current position build on the
    // row before: 6 + 2 = 8, then 8 - 100 is clamped to 0. The two extreme offsets would overflow
    // or fall far outside if simply added to the size; they must land on 10 and 0.
    for (const seek_case& c : {seek_case{-5, std::ios_base::beg, 0}, seek_case{3, std::ios_base::end, 10},
                               seek_case{0, std::ios_base::end, 10}, seek_case{-4, std::ios_base::end, 6},
                               seek_case{2, std::ios_base::cur, 8}, seek_case{-100, std::ios_base::cur, 0},
                               seek_case{std::numeric_limits<std::streamoff>::max(), std::ios_base::end, 10},
                               seek_case{std::numeric_limits<std::streamoff>::min(), std::ios_base::end, 0}}) {
        EXPECT_EQ(source.seek(c.offset, c.direction), std::streampos(c.expected)) << c.offset;
    }
}

// The adapter gives back what the backend answers, unchecked.
TEST(CustomSource, PassesCallsThrough) {
    // The answers are impossible on purpose: more bytes than requested and a negative position. An
    // adapter that checked or clamped them could not return 2 + 7 = 9 and -4 * 3 = -12. The buffer
    // is never written, so one byte is enough.
    struct answering_backend : audio::custom_backend_source {
        std::streampos seek(std::streamoff offset, std::ios_base::seekdir) override { return offset * 3; }
        std::streamsize read(char*, std::streamsize n) override { return n + 7; }
    };
    boostext::iostreams::custom_source<audio::custom_backend_source> source(std::make_unique<answering_backend>());
    char out[1];
    EXPECT_EQ(source.read(out, 2), 9);
    EXPECT_EQ(source.seek(-4, std::ios_base::end), std::streampos(-12));
}

struct container_case {
    container_type container;
    std::string file;
};

std::ostream& operator<<(std::ostream& os, const container_case& c) { return os << c.file; }

class EveryBackEnd : public ::testing::TestWithParam<container_case> {};

// A file read by path, through a backend and as an image in memory gives one record and one set of
// bytes.
TEST_P(EveryBackEnd, SameRecordAndBytes) {
    // The container is passed explicitly to all three streams, because a backend or an image has
    // no file name to take it from.
    const container_case& c = GetParam();
    audio::ifstream by_path(fixture(c.file), c.container, 0);
    audio::ifstream by_backend(backend_of(c.file), c.container, 0);
    audio::ifvectorstream by_image(fixture_chars(c.file), c.container);
    EXPECT_EQ(by_backend.info(), by_path.info());
    EXPECT_EQ(by_image.info(), by_path.info());
    EXPECT_EQ(by_backend.info().bit_rate(), by_path.info().bit_rate());
    EXPECT_EQ(by_image.info().bit_rate(), by_path.info().bit_rate());
    // The decode by path serves as the reference for the other two, after its length has been
    // checked against its own record.
    const std::vector<char> bytes = read_stream(by_path);
    EXPECT_EQ(bytes.size(), by_path.info().num_bytes());
    EXPECT_EQ(read_stream(by_backend), bytes);
    EXPECT_EQ(read_stream(by_image), bytes);
}

INSTANTIATE_TEST_SUITE_P(Containers, EveryBackEnd,
                         ::testing::Values(container_case{container_type::wav, "src16.wav"},
                                           container_case{container_type::aiff, "aifc_sowt.aifc"},
                                           container_case{container_type::flac, "flac24.flac"},
                                           container_case{container_type::ogg, "vorbis.ogg"},
                                           container_case{container_type::mp3, "lame.mp3"},
                                           container_case{container_type::mp4, "alac16.m4a"}));

// The casts succeed only if the stream keeps the full derived record. One format goes through a
// backend, the other through an image, so both routes are covered.
TEST(DecodingFromMemory, RecordsKeepTheirFormatExtras) {
    audio::ifstream wav(backend_of("src16.wav"), container_type::wav, 0);
    EXPECT_NE(dynamic_cast<const audio::wav_ifstream_info*>(&wav.info()), nullptr);
    audio::ifvectorstream aiff(fixture_chars("aiff_s16.aiff"), container_type::aiff);
    EXPECT_NE(dynamic_cast<const audio::aiff_ifstream_info*>(&aiff.info()), nullptr);
}

TEST(DecodingFromMemory, StreamIndexAndContainerChecks) {
    const auto open_backend = [](container_type container, std::size_t index) {
        return failure_of([&] { audio::ifstream in(backend_of("two_tracks.mp4"), container, index); });
    };
    // As with files, the index is checked first: an unknown container with index 1 still gives the
    // index message. The image constructor takes no index, so only its container can be refused.
    EXPECT_EQ(open_backend(container_type::mp3, 1), "Unsupported stream index");
    EXPECT_EQ(open_backend(static_cast<container_type>(9), 1), "Unsupported stream index");
    EXPECT_EQ(open_backend(static_cast<container_type>(9), 0), "Unsupported container_type");
    EXPECT_EQ(failure_of([] { audio::ifvectorstream in(fixture_chars("src16.wav"), static_cast<container_type>(6)); }),
              "Unsupported container_type");

    // The second track is mono at 22050 Hz and the first has two channels, so the channel count
    // tells which one was opened.
    audio::ifstream second(backend_of("two_tracks.mp4"), container_type::mp4, 1);
    EXPECT_EQ(second.info().num_channels(), 1u);
    EXPECT_EQ(second.info().sample_rate(), 22050u);
    // A file image is always read on its first track.
    audio::ifvectorstream image(fixture_chars("two_tracks.mp4"), container_type::mp4);
    EXPECT_EQ(image.info().num_channels(), 2u);
}

class BackendFailures : public ::testing::TestWithParam<container_case> {};

// What the backend throws reaches the caller, through the decoding libraries; a backend whose stream
// is never made is destroyed.
TEST_P(BackendFailures, PassOutAndReleaseTheBackend) {
    const container_case& c = GetParam();
    bool destroyed = false;
    // Failing from position 0 makes the first read of any data throw, which happens inside the
    // constructor. The exact message proves that the decoding library did not replace the
    // exception with an error of its own.
    EXPECT_EQ(failure_of([&] {
                  audio::ifstream in(std::make_unique<memory_backend>(fixture_chars(c.file), 0, &destroyed), c.container, 0);
              }),
              "backend failure");
    EXPECT_TRUE(destroyed);

    // Without this reset, the true left by the first half would satisfy the last check by itself.
    destroyed = false;
    // Here the backend works and the content is what gets refused, by the Ogg reader as well. The
    // wording differs between readers, so only the presence of a message is checked.
    EXPECT_NE(failure_of([&] {
                  audio::ifstream in(std::make_unique<memory_backend>(fixture_chars("vorbis6k.ogg"), -1, &destroyed),
                                     c.container, 0);
              }),
              "");
    EXPECT_TRUE(destroyed);
}

INSTANTIATE_TEST_SUITE_P(Containers, BackendFailures,
                         ::testing::Values(container_case{container_type::wav, "src16.wav"},
                                           container_case{container_type::aiff, "aiff_s16.aiff"},
                                           container_case{container_type::flac, "flac16.flac"},
                                           container_case{container_type::ogg, "vorbis.ogg"},
                                           container_case{container_type::mp3, "lame.mp3"},
                                           container_case{container_type::mp4, "aac.m4a"}));

// A failure of the backend later in the data reaches the caller too, out of the constructor or out of
// the bulk read, whichever reads that far first.
TEST(DecodingFromMemory, LaterBackendFailuresReachTheCaller) {
    for (const container_case& c : {container_case{container_type::flac, "flac24.flac"},
                                    container_case{container_type::ogg, "vorbis.ogg"},
                                    container_case{container_type::mp3, "lame.mp3"}}) {
        std::vector<char> image = fixture_chars(c.file);
        // Must be computed before the image is moved into the backend. At three quarters of the
        // file, the headers at the front can still be read.
        const auto fail_from = static_cast<std::streamoff>(image.size() * 3 / 4);
        try {
            // The constructor is inside the try block because a reader that scans ahead may reach
            // the failing position before any samples are requested.
            audio::ifstream in(std::make_unique<memory_backend>(std::move(image), fail_from), c.container, 0);
            std::vector<double> block(1 << 20);
            // A full block means that there may be more. A short one ends the loop, and getting
            // past the loop at all means that the failure was taken for an ordinary end of data.
            while (in.read_samples(block) == block.size()) {
            }
            ADD_FAILURE() << c.file << ": the failure did not reach the reader";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "backend failure") << c.file;
        }
    }
}

// Decoded samples that the caller supplies, with their record.
class vector_source : public audio::istream_source<audio::ifstream> {
public:
    // The record handed out is a derived one, of which the stream keeps the ifstream_info part.
    vector_source(std::vector<char> bytes, const audio::ifstream_info& info) : source_(std::move(bytes)) {
        // Assigning through the base reference replaces only the common part and leaves the WAV
        // members of the record alone.
        static_cast<audio::ifstream_info&>(info_) = info;
        // Filled in so that the record really carries extras, which the stream is then expected to
        // drop.
        info_.instrument = audio::wav_specific_info::Instrument{1, 2, 3, 4, 5, 6, 7};
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) override {
        return source_.seek(offset, direction);
    }
    std::streamsize read(char* destination, std::streamsize n) override { return source_.read(destination, n); }
    // The reference points into the source and is valid only as long as the source lives.
    const audio::ifstream_info& info() const override { return info_; }

private:
    boostext::iostreams::container_source<std::vector<char>> source_;
    audio::wav_ifstream_info info_;
};

// One frame is 2 channels of 2 bytes, so 4 bytes. Ogg and Vorbis are mere labels here, since
// nothing is decoded. The frame count is taken as given and may disagree with the bytes supplied,
// which some tests rely on.
audio::ifstream_info stereo16(std::uint64_t frames) {
    audio::ifstream_info info;
    info.format(pcm::runtime_format(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::little));
    info.num_channels(2);
    info.sample_rate(8000);
    info.num_frames(frames);
    info.lossless(false);
    info.container(container_type::ogg);
    info.codec(audio::ifstream_info::codec_type::vorbis);
    return info;
}

// Values wrap modulo 256, and as 7 is odd they repeat only after 256 bytes. Data shifted by any
// smaller distance therefore never matches: byte 36 is 252, byte 37 is 259 - 256 = 3.
std::vector<char> counting_bytes(std::size_t n) {
    std::vector<char> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7);
    return out;
}

TEST(IstreamSource, StreamReadsAndSeeksTheSource) {
    const std::vector<char> bytes = counting_bytes(400);
    audio::ifstream in(std::make_unique<vector_source>(bytes, stereo16(100)));
    EXPECT_EQ(in.info(), stereo16(100));
    // Only the ifstream_info part of the source's record is taken.
    EXPECT_EQ(dynamic_cast<const audio::wav_ifstream_info*>(&in.info()), nullptr);
    // Frame 10 starts at byte 10 * 4 = 40. Reading 4 bytes moves on by one frame, to 11, and the
    // rest of the stream starts at byte 44.
    in.frame_seekg(10);
    char out[4];
    in.read(out, 4);
    EXPECT_EQ(std::vector<char>(out, out + 4), std::vector<char>(bytes.begin() + 40, bytes.begin() + 44));
    EXPECT_EQ(in.frame_tellg(), 11);
    EXPECT_EQ(read_stream(in), std::vector<char>(bytes.begin() + 44, bytes.end()));
}

TEST(VectorStreams, RawSamples) {
    audio::istream_info info;
    info.num_channels(2);
    info.format(pcm::runtime_format(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::little));
    // Nothing cuts the bytes down to whole frames.
    audio::ivectorstream odd(counting_bytes(7), info);
    // Seven bytes are one whole frame and three bytes over, and all of them must come back.
    EXPECT_EQ(odd.info(), info);
    EXPECT_EQ(read_stream(odd), counting_bytes(7));

    // The frame count is the record's, whatever the bytes hold.
    audio::ifvectorstream empty(std::vector<char>{}, stereo16(5));
    EXPECT_EQ(empty.info().num_frames(), 5u);
    std::vector<double> block(4);
    // The record promises 5 frames but there are no bytes, so the read comes up short and sets
    // both the end and the fail state.
    empty >> block;
    EXPECT_TRUE(empty.eof());
    EXPECT_TRUE(empty.fail());

    // Even a stream over no bytes has a buffer. That sets it apart from the default-constructed
    // streams below, which are bad from the start.
    for (const audio::istream* stream : std::vector<const audio::istream*>{&odd, &empty}) EXPECT_NE(stream->rdbuf(), nullptr);
    audio::ivectorstream plain;
    audio::ifvectorstream file;
    EXPECT_TRUE(plain.bad());
    EXPECT_TRUE(file.bad());
    EXPECT_EQ(file.info(), audio::ifstream_info{});
}

TEST(VectorStreams, CopyOfAWholeStream) {
    // The frame count is that of the bytes copied, not the one the source announced.
    audio::ifstream source(std::make_unique<vector_source>(counting_bytes(4000), stereo16(77)));
    // Moves the source off its start to show that the copy still takes the whole stream from byte
    // 0.
    source.seekg(100);
    audio::ifvectorstream copy(std::move(source));
    // 4000 bytes at 4 per frame make 1000 frames, in place of the 77 announced. The rest of the
    // record is carried over unchanged.
    audio::ifstream_info expected = stereo16(1000);
    EXPECT_EQ(copy.info(), expected);
    EXPECT_EQ(read_stream(copy), counting_bytes(4000));

    // Decoded samples: the copy holds what the file decodes to.
    audio::ifstream flac(fixture("flac16.flac"));
    audio::ifvectorstream decoded(std::move(flac));
    EXPECT_EQ(decoded.info().codec(), audio::ifstream_info::codec_type::flac);
    EXPECT_EQ(read_stream(decoded), fixture_chars("flac16.raw"));

    audio::ifstream wav(fixture("src16.wav"));
    audio::ivectorstream raw(std::move(wav));
    // The source has been moved from, so the file is opened again for comparison. The cast limits
    // the comparison to the basic part of the record, which is what a raw stream keeps.
    EXPECT_EQ(raw.info(), static_cast<const audio::istream_info&>(audio::ifstream(fixture("src16.wav")).info()));
    EXPECT_EQ(read_stream(raw), fixture_chars("src16.raw"));
}

TEST(VectorStreams, SourceThatIsNotGoodGivesADefaultStream) {
    audio::ifstream ended(std::make_unique<vector_source>(counting_bytes(8), stereo16(2)));
    std::vector<double> block(16);
    // 8 bytes hold 4 samples, so asking for 16 runs into the end and the source is no longer good.
    ended >> block;
    ASSERT_TRUE(ended.eof());
    audio::ivectorstream copy(std::move(ended));
    // The copy reports the unusable source through its state and does not throw: it is bad, with
    // an empty record and no buffer, just like a default-constructed stream.
    EXPECT_TRUE(copy.bad());
    EXPECT_EQ(copy.info(), audio::istream_info{});
    EXPECT_EQ(copy.rdbuf(), nullptr);
}

}  // namespace
