#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "detail/ogg_source.hpp"
#include "media_support.hpp"
#include "ogg_pages.hpp"

namespace {

using media_support::failure_of;
using media_support::fixture;
using media_support::fixture_chars;
using media_support::read_device;
using ogg_pages::granule;
using ogg_pages::joined;
using ogg_pages::page_bytes;
using ogg_pages::pages_of;
using ogg_pages::renumbered;
using ogg_pages::seal;
using ogg_pages::with_pages_replaced;
using ogg_pages::with_granule;
using ogg_pages::with_serial;

// An image that reads whole: the record counts the frames of its samples, which come out, with nothing told.
void expect_read_whole(const std::vector<char>& image, const std::vector<char>& raw) {
    audio::ogg_vector_source source(image);
    EXPECT_EQ(source.info().num_bytes(), raw.size());
    EXPECT_TRUE(read_device(source) == raw);
    EXPECT_EQ(source.stop_reason(), "");
}

// The samples are sox's (libvorbisfile's), byte for byte.
TEST(OggSource, RecordAndSamplesOfAStereoFile) {
    audio::ogg_file_source source(fixture("vorbis.ogg"));
    const audio::ifstream_info info = source.info();
    const std::vector<char> raw = fixture_chars("vorbis.raw");
    EXPECT_EQ(pcm::to_string(info.format()), "s16le");
    EXPECT_EQ(info.num_channels(), 2u);
    EXPECT_EQ(info.sample_rate(), 44100u);
    EXPECT_FALSE(info.lossless());
    EXPECT_EQ(info.container(), audio::ifstream_info::container_type::ogg);
    EXPECT_EQ(info.codec(), audio::ifstream_info::codec_type::vorbis);
    EXPECT_EQ(info.num_frames(), 22050u);
    EXPECT_EQ(info.num_bytes(), raw.size());
    // The nominal rate of sox's default quality for stereo at 44.1 kHz.
    EXPECT_GT(info.bit_rate(), 64000u);
    EXPECT_LT(info.bit_rate(), 256000u);
    EXPECT_EQ(read_device(source), raw);
}

TEST(OggSource, SampleRateLimits) {
    EXPECT_EQ(failure_of([] { audio::ogg_file_source source(fixture("vorbis6k.ogg")); }), "Invalid sample rate: 6000");
    audio::ogg_file_source high(fixture("vorbis192k.ogg"));
    EXPECT_EQ(high.info().sample_rate(), 192000u);
    EXPECT_EQ(high.info().num_frames(), 38400u);
}

TEST(OggSource, OtherDataIsRefused) {
    for (const std::string& name : {std::string("flac16.flac"), std::string("src16.wav")}) {
        EXPECT_EQ(failure_of([&] { audio::ogg_vector_source source(fixture_chars(name)); }), "Could not open file.") << name;
    }
    EXPECT_EQ(failure_of([] { audio::ogg_vector_source source(std::vector<char>{}); }), "Could not open file.");
}

TEST(OggSource, Seeks) {
    audio::ogg_file_source source(fixture("vorbis.ogg"));
    const std::vector<char> raw = fixture_chars("vorbis.raw");
    const auto total = static_cast<std::streamoff>(raw.size());
    std::vector<char> out(4000);

    ASSERT_EQ(source.read(out.data(), 4000), 4000);
    EXPECT_EQ(source.seek(0, std::ios_base::cur), std::streampos(4000));
    EXPECT_EQ(source.seek(-50, std::ios_base::cur), std::streampos(3950));
    EXPECT_EQ(source.seek(-1, std::ios_base::beg), std::streampos(0));

    // Frame-aligned seeks are exact.
    EXPECT_EQ(source.seek(40000, std::ios_base::beg), std::streampos(40000));
    ASSERT_EQ(source.read(out.data(), 400), 400);
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 400), std::vector<char>(raw.begin() + 40000, raw.begin() + 40400));

    // The end is a position of its own: nothing follows it.
    EXPECT_EQ(source.seek(0, std::ios_base::end), std::streampos(total));
    EXPECT_EQ(source.read(out.data(), 400), 0);
    EXPECT_EQ(source.seek(-8, std::ios_base::end), std::streampos(total - 8));
    EXPECT_EQ(read_device(source), std::vector<char>(raw.end() - 8, raw.end()));
}

// A file's first page, then the first page of another stream marked as a Vorbis identification header
// that does not decode (0 channels) and a page of that stream, before the file's own pages: in the file's
// run of first pages, or in a part of it of its own after bytes that are no page. The broken stream
// stands in for no Vorbis stream: the file's samples come out whole, and the broken header is told.
TEST(OggSource, AVorbisHeaderThatDoesNotDecodeCostsTheRunsOtherStreamNothing) {
    const std::vector<char> image = fixture_chars("vorbis.ogg");
    const std::vector<char> raw = fixture_chars("vorbis.raw");
    std::vector<char> broken_id = ogg_pages::packets_on(image, 0).at(0);
    broken_id.at(11) = 0;
    const std::vector<char> broken = joined({ogg_pages::make_page(77, 0, 2, 0, {broken_id}),
                                             ogg_pages::make_page(77, 1, 0, 0, {std::vector<char>(40, 'x')})});
    const std::vector<char> junk(100, 'x');
    const std::vector<std::pair<std::string, std::vector<char>>> cases = {
        {"in the run", with_pages_replaced(image, 0, 1, joined({page_bytes(image, 0), broken}))},
        {"after bytes that are no page", with_pages_replaced(image, 0, 1, joined({page_bytes(image, 0), junk, broken}))}};
    for (const auto& [name, damaged] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(damaged);
        EXPECT_EQ(source.info().num_bytes(), raw.size());
        EXPECT_TRUE(read_device(source) == raw);
        EXPECT_EQ(source.stop_reason(),
                  "the input is damaged: 1 Vorbis stream of its Ogg stream has an identification header that does not "
                  "decode, and its audio is not read");
    }
}

// Streams whose last granule position announces 2^63 - 1 frames, a file whose last page says so and
// inputs the fuzzer found (which announce more frames than decode): their samples end long before. A
// seek is decoded up to its target, so a seek past the samples (to the announced end, say) is refused
// and leaves the position where it was, and reading ends where the samples do, without overflowing.
TEST(OggSource, HugeAnnouncedLengthSeeksNoFurtherThanTheSamples) {
    const std::streamoff largest = std::numeric_limits<std::streamoff>::max();
    const std::vector<char> image = fixture_chars("vorbis5s.ogg");
    const std::vector<char> lying = with_granule(image, pages_of(image).size() - 1, largest);
    const std::string regressions = std::string(FUZZ_REGRESSION_DIR) + "/ogg/";
    const std::vector<std::pair<std::string, std::vector<char>>> cases = {
        {"last granule position 2^63 - 1", lying},
        {"huge-length-seek-overflow.ogg", media_support::file_chars(regressions + "huge-length-seek-overflow.ogg")},
        {"huge-length-read-past-end.ogg", media_support::file_chars(regressions + "huge-length-read-past-end.ogg")}};
    for (const auto& [name, image] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(image);
        const auto frame = static_cast<std::streamoff>(source.info().bytes_per_frame());
        const bool huge = source.info().num_frames() == static_cast<std::uint64_t>(largest);
        const std::streamoff announced = huge ? 0 : static_cast<std::streamoff>(source.info().num_frames()) * frame;
        if (name == cases.front().first) {
            ASSERT_TRUE(huge);
        }
        // Where the samples reach the announced end, a seek there succeeds.
        const std::streampos end = source.seek(0, std::ios_base::end);
        EXPECT_TRUE(end == std::streampos(0) || (!huge && end == std::streampos(announced))) << end;
        EXPECT_EQ(source.seek(0, std::ios_base::beg), std::streampos(0));
        if (huge) {
            EXPECT_EQ(source.seek(-frame, std::ios_base::end), std::streampos(0));
        }
        EXPECT_EQ(source.seek(frame, std::ios_base::beg), std::streampos(frame));
        const std::streamoff far = frame << 24;
        EXPECT_EQ(source.seek(far, std::ios_base::beg), huge ? std::streampos(frame) : end);
        EXPECT_EQ(source.seek(frame, std::ios_base::beg), std::streampos(frame));
        std::vector<char> out(1 << 16);
        int reads = 0;
        while (source.read(out.data(), static_cast<std::streamsize>(out.size())) > 0) ASSERT_LT(++reads, 100);
        EXPECT_GE(source.seek(0, std::ios_base::cur), std::streampos(frame));
        EXPECT_LT(source.seek(0, std::ios_base::cur), std::streampos(far));
    }
}

// Damaged streams (inputs the fuzzer found) on which libvorbisfile's own seek leaves its state such that
// the next read makes libogg copy a negative number of bytes: a single stream, and a chain of three serial
// numbers with a lying granule position, where a seek to the start used to follow the open. The reader
// decodes forward to each seek's target, and reading after each of its seeks delivers samples or ends,
// with memory left alone.
TEST(OggSource, SeeksInADamagedStreamNeverCorruptMemory) {
    for (const char* file : {"vorbisfile-seek-negative-memmove.ogg", "vorbisfile-chain-seek-negative-memmove.ogg"}) {
        SCOPED_TRACE(file);
        audio::ogg_file_source source(std::string(FUZZ_REGRESSION_DIR) + "/ogg/" + file);
        const auto frame = static_cast<std::streamoff>(source.info().bytes_per_frame());
        const auto frames = static_cast<std::streamoff>(source.info().num_frames());
        std::vector<char> out(1 << 16);
        for (int reads = 0; source.read(out.data(), static_cast<std::streamsize>(out.size())) > 0;) ASSERT_LT(++reads, 1000);
        for (const std::streamoff target : {frames / 2, frames, frames + 1, std::streamoff{0}}) {
            SCOPED_TRACE(target);
            const std::streampos at = source.seek(target * frame, std::ios_base::beg);
            EXPECT_GE(at, std::streampos(0));
            EXPECT_LE(at, std::streampos(frames * frame));
            for (int reads = 0; source.read(out.data(), static_cast<std::streamsize>(out.size())) > 0;) ASSERT_LT(++reads, 1000);
        }
    }
}

struct chain_case {
    std::string file;
    std::uint64_t frames;
    // How many times the samples of chain_a.ogg, the first link of each chain, come out.
    int copies;
    std::string stop_reason;
};

// A chain is delivered in the layout of its first link up to the first link in another layout, and
// announces the frames before it; decoded data past the announced length is not delivered. Either stop
// is told by stop_reason() once the reads have met it.
TEST(OggSource, ChainsStopWhereTheirRecordStopsDescribingThem) {
    const std::vector<chain_case> cases = {
        {"chain_same_layout.ogg", 44100, 2, ""},
        {"chain_mono_link.ogg", 22050, 1,
         "the input changes format at frame 22050: link 2 of the 2 in its Ogg stream has 1 channel at 44100 Hz, "
         "not 2 channels at 44100 Hz; it is read up to there"},
        {"chain_rate_link.ogg", 22050, 1,
         "the input changes format at frame 22050: link 2 of the 2 in its Ogg stream has 2 channels at 22050 Hz, "
         "not 2 channels at 44100 Hz; it is read up to there"},
        // A link that starts again under the serial number of the one before is a link of its own.
        {"chain_one_serial.ogg", 44100, 2, ""},
    };
    const std::vector<char> link = fixture_chars("chain_a.raw");
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.file);
        audio::ogg_file_source source(fixture(c.file));
        EXPECT_EQ(source.info().num_frames(), c.frames);
        EXPECT_EQ(source.info().num_channels(), 2u);
        EXPECT_EQ(source.info().sample_rate(), 44100u);
        EXPECT_EQ(source.stop_reason(), "");
        std::vector<char> expected;
        for (int i = 0; i < c.copies; ++i) expected.insert(expected.end(), link.begin(), link.end());
        EXPECT_EQ(read_device(source), expected);
        EXPECT_EQ(source.stop_reason(), c.stop_reason);
        // The announced end is where the samples end, after a seek too.
        const auto total = static_cast<std::streamoff>(c.frames * source.info().bytes_per_frame());
        EXPECT_EQ(source.seek(0, std::ios_base::end), std::streampos(total));
        EXPECT_EQ(source.seek(-400, std::ios_base::end), std::streampos(total - 400));
        EXPECT_EQ(read_device(source), std::vector<char>(expected.end() - 400, expected.end()));
    }
}

// Chains with a damaged middle link: the samples are those of the links around it, whole, up to the first
// link in another layout, and the source tells where data is missing or does not decode, naming the link
// by its place in the file. A middle link that lost its only page of audio is left with its header pages
// alone, without the end-of-stream page that closes a link of no samples: its audio is told as missing.
TEST(OggSource, ADamagedChainGivesWhatDecodesForward) {
    const std::vector<char> first = fixture_chars("noise_link1.ogg");
    const std::vector<char> middle = fixture_chars("noise_link2.ogg");
    const std::vector<char> last = fixture_chars("noise_link3.ogg");
    // The middle link's pages: its identification header, its comment and setup headers, its audio.
    const std::vector<ogg_pages::page> pages = pages_of(middle);
    ASSERT_EQ(pages.size(), 3u);
    std::vector<char> setup_damaged = middle;
    std::fill_n(setup_damaged.begin() + static_cast<std::ptrdiff_t>(pages[1].at + pages[1].size - 200), 100, 0);
    seal(setup_damaged, pages[1]);
    const std::vector<char> page_dropped = with_pages_replaced(middle, 2, 3, {});
    const std::string gap = "the input is damaged: data of its Ogg stream is missing or does not decode at frame 22050 in "
                            "link 2; it is read past the damage, 44100 frames in all";
    struct damaged_case {
        std::string damage;
        std::vector<char> image;
        std::string stop_reason;
    };
    const std::vector<damaged_case> cases = {
        {"300 bytes zeroed", fixture_chars("chain_zeroed.ogg"), gap},
        {"a page dropped", joined({first, page_dropped, last}), gap},
        {"setup header damaged", joined({first, setup_damaged, last}), gap},
        // The fourth link, in mono, ends the samples: the stereo link after it is not read, and the
        // frames announced are those of the first and third links.
        {"setup header damaged, a mono link after",
         joined({first, setup_damaged, last, fixture_chars("chain_mono.ogg"), with_serial(first, 77)}),
         gap + "; the input changes format at frame 44100: link 4 of the 5 in its Ogg stream has 1 channel at 44100 Hz, not 2 "
             "channels at 44100 Hz; it is read up to there"},
        // Bytes of no link are counted once too.
        {"first page lost", joined({first, with_pages_replaced(middle, 0, 1, {}), last}),
         "the input is damaged: " + std::to_string(middle.size() - pages[0].size) +
             " bytes of its Ogg stream belong to no link and are not read, between links 1 and 2"},
    };
    const std::vector<char> expected = joined({fixture_chars("noise_link1.raw"), fixture_chars("noise_link3.raw")});
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.damage);
        audio::ogg_vector_source source(c.image);
        EXPECT_EQ(source.info().num_channels(), 2u);
        EXPECT_EQ(source.info().num_bytes(), expected.size());
        EXPECT_EQ(read_device(source), expected);
        EXPECT_EQ(source.stop_reason(), c.stop_reason);
        // A seek back decodes anew from the start, and counts the damage once.
        EXPECT_EQ(source.seek(-400, std::ios_base::end), std::streampos(static_cast<std::streamoff>(expected.size()) - 400));
        EXPECT_EQ(read_device(source), std::vector<char>(expected.end() - 400, expected.end()));
        EXPECT_EQ(source.stop_reason(), c.stop_reason);
    }
}

// A chain of three links of three pages of audio each (serial numbers 31 to 33), with one page of audio
// dropped: libvorbisfile decodes on past the hole, and the source tells the frame where data is missing,
// the link by its place in the file, and the frames read. The change from one link to the next, which
// libvorbisfile reports as a hole as well, is no damage.
TEST(OggSource, AHoleIsToldWithItsFrameAndLink) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<std::vector<char>>& raws = fixtures.raws;
    struct hole_case {
        std::size_t link;  // whose page is dropped
        std::size_t page;  // the page dropped, 2 to 4 being the audio; 0 for none
    };
    for (const hole_case c : {hole_case{0, 0}, hole_case{0, 2}, hole_case{2, 2}, hole_case{1, 3}}) {
        SCOPED_TRACE(std::to_string(c.link) + "/" + std::to_string(c.page));
        std::vector<std::vector<char>> parts = links;
        if (c.page > 0) parts[c.link] = with_pages_replaced(links[c.link], c.page, c.page + 1, {});
        audio::ogg_vector_source source(joined(parts));
        const std::vector<char> out = read_device(source);
        // The links before and after the damaged one come out whole.
        const std::vector<char> before = joined({raws.begin(), raws.begin() + static_cast<std::ptrdiff_t>(c.link)});
        const std::vector<char> after = joined({raws.begin() + static_cast<std::ptrdiff_t>(c.link) + 1, raws.end()});
        ASSERT_GE(out.size(), before.size() + after.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), out.begin()));
        EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), out.rbegin()));
        if (c.page == 0) {
            EXPECT_EQ(out, joined(raws));
            EXPECT_EQ(source.stop_reason(), "");
            continue;
        }
        EXPECT_LT(out.size(), joined(raws).size());
        // The samples stop where the page before the dropped one ends (ffmpeg's granule positions count
        // from the first sample).
        const std::int64_t in_link = c.page == 2 ? 0 : granule(links[c.link], c.page - 1);
        const auto gap = static_cast<std::int64_t>(before.size() / 4) + in_link;
        EXPECT_EQ(source.stop_reason(), "the input is damaged: data of its Ogg stream is missing or does not decode at frame " +
                                            std::to_string(gap) + " in link " + std::to_string(c.link + 1) +
                                            "; it is read past the damage, " + std::to_string(out.size() / 4) +
                                            " frames in all");
    }
}

// A chain of six links (the three three-page links twice, under serial numbers of their own) with the
// first page of another stream in the middle of the fourth link's audio, a Vorbis stream's or a FLAC
// stream's, or a Vorbis stream's just before the fourth link's first page: a stray page costs nothing.
TEST(OggSource, AStrayPageCostsNoLinkThatDecodes) {
    std::vector<std::vector<char>> links;
    std::vector<std::vector<char>> raws;
    for (std::uint32_t i = 0; i < 6; ++i) {
        const std::string name = "paged_link" + std::to_string(i % 3 + 1);
        links.push_back(with_serial(fixture_chars(name + ".ogg"), 100 + i));
        raws.push_back(fixture_chars(name + ".raw"));
    }
    const std::vector<char> vorbis = page_bytes(with_serial(fixture_chars("paged_link1.ogg"), 999), 0);
    struct stray_case {
        std::string kind;
        std::vector<char> stray;
        std::size_t page;  // of the fourth link, before which the stray page goes
    };
    const std::vector<stray_case> cases = {
        {"Vorbis", vorbis, 3}, {"FLAC", page_bytes(fixture_chars("flac_in.oga"), 0), 3}, {"Vorbis, between links", vorbis, 0}};
    for (const stray_case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<std::vector<char>> parts = links;
        parts[3] = with_pages_replaced(links[3], c.page, c.page, c.stray);
        audio::ogg_vector_source source(joined(parts));
        const std::vector<char> out = read_device(source);
        // A page of another stream inside a link is no part of it: every link comes out whole, and
        // nothing is lost.
        EXPECT_EQ(out, joined(raws));
        EXPECT_EQ(source.stop_reason(), "");
    }
}

// A stream whose last granule position announces twice the frames that decode: a seek past the samples
// that decode fails, and the reading goes on from where the position stands.
TEST(OggSource, ASeekPastTheSamplesLeavesTheReadingWhereItWas) {
    const std::vector<char> raw = fixture_chars("vorbis5s.raw");
    const auto decoded = static_cast<std::streamoff>(raw.size());
    const std::vector<char> whole = fixture_chars("vorbis5s.ogg");
    const std::vector<char> image = with_granule(whole, pages_of(whole).size() - 1, static_cast<std::int64_t>(raw.size() / 4 * 2));
    audio::ogg_vector_source source(image);
    ASSERT_EQ(source.info().num_bytes(), raw.size() * 2);
    // Past the samples, and short of the announced end (the last packet, not cut by the granule position,
    // decodes whole: a few frames more).
    const std::streamoff past = decoded / 8 * 12;
    const std::streamoff at = 4000;
    const std::vector<std::pair<std::streamoff, std::ios_base::seekdir>> seeks = {
        {past, std::ios_base::beg}, {-400, std::ios_base::end}, {past, std::ios_base::cur}};
    for (const auto& [offset, direction] : seeks) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(source.seek(at, std::ios_base::beg), std::streampos(at));
        EXPECT_EQ(source.seek(offset, direction), std::streampos(at));
        std::vector<char> out(400);
        ASSERT_EQ(source.read(out.data(), 400), 400);
        EXPECT_EQ(out, std::vector<char>(raw.begin() + at, raw.begin() + at + 400));
    }
}

// A byte source over a file image that can be replaced while the source is open, as a file rewritten in
// place between the scan of its chain and its decoding.
class rewritable_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    explicit rewritable_source(std::shared_ptr<std::vector<char>> image) : image_(std::move(image)) {}

    std::streamsize read(char* destination, std::streamsize n) {
        const auto size = static_cast<std::streamoff>(image_->size());
        const std::streamsize count = std::min<std::streamsize>(n, size - std::min(position_, size));
        if (count <= 0) return -1;
        std::copy_n(image_->begin() + position_, count, destination);
        position_ += count;
        return count;
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        const auto size = static_cast<std::streamoff>(image_->size());
        position_ = std::clamp<std::streamoff>(
            (direction == std::ios_base::beg ? 0 : direction == std::ios_base::cur ? position_ : size) + offset, 0, size);
        return position_;
    }

private:
    std::shared_ptr<std::vector<char>> image_;
    std::streamoff position_ = 0;
};

struct rewrite_case {
    std::string scanned;  // the file whose chain the record describes
    std::string decoded;  // the file that the decoder reads from its start on
    std::string raw;      // what is delivered
    std::string stop_reason;
};

// Where the links that the decoder reads are not those of the record, the samples stop at the first link
// that the record places past its layout's links, or whose own header has another layout, whichever
// comes first: a link in the record's layout past the links it counts, and a link in another layout
// among them.
TEST(OggSource, ChainsStopWhereTheDecodedLinksLeaveTheRecord) {
    const std::vector<rewrite_case> cases = {
        {"chain_mono_link.ogg", "chain_short_first_link.ogg", "chain_a_short.raw",
         "the input goes on past the 13230 frames that its Ogg stream announces (a wrong last granule position, or a "
         "file changed while it was read); it is read up to there"},
        {"chain_same_layout.ogg", "chain_mono_link.ogg", "chain_a.raw",
         "the input changes format at frame 22050: link 2 of the 2 in its Ogg stream has 1 channel at 44100 Hz, "
         "not 2 channels at 44100 Hz; it is read up to there"},
    };
    for (const rewrite_case& c : cases) {
        SCOPED_TRACE(c.decoded);
        const auto image = std::make_shared<std::vector<char>>(fixture_chars(c.scanned));
        audio::ogg_source<rewritable_source> source{rewritable_source(image)};
        std::vector<char> out(4);
        ASSERT_EQ(source.read(out.data(), 4), 4);
        // A seek back opens the decoder anew, on the rewritten file.
        *image = fixture_chars(c.decoded);
        ASSERT_EQ(source.seek(0, std::ios_base::beg), std::streampos(0));
        EXPECT_EQ(read_device(source), fixture_chars(c.raw));
        EXPECT_EQ(source.stop_reason(), c.stop_reason);
    }
}

// A link before the last that decodes past the length the record gave it (the file was rewritten
// between the scan and the decoding: its first link, of 0.3 s, became one of 0.5 s) gives no more than
// that length, told with its place, and the link after it comes out whole.
TEST(OggSource, ALinkThatDecodesPastItsRecordedLengthCostsTheNextLinkNothing) {
    const auto image = std::make_shared<std::vector<char>>(fixture_chars("chain_short_first_link.ogg"));
    audio::ogg_source<rewritable_source> source{rewritable_source(image)};
    std::vector<char> out(4);
    ASSERT_EQ(source.read(out.data(), 4), 4);
    *image = fixture_chars("chain_same_layout.ogg");
    ASSERT_EQ(source.seek(0, std::ios_base::beg), std::streampos(0));
    const std::vector<char> link = fixture_chars("chain_a.raw");
    const std::vector<char> short_link = fixture_chars("chain_a_short.raw");
    EXPECT_EQ(source.info().num_bytes(), short_link.size() + link.size());
    EXPECT_TRUE(read_device(source) == joined({std::vector<char>(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(short_link.size())), link}));
    EXPECT_EQ(source.stop_reason(), "the input is damaged: link 1 of its Ogg stream decodes past the 13230 frames that its granule "
                                    "positions announce, and the frames past them are not written");
}

// A read request that is not a whole number of frames gets the whole frames it holds.
TEST(OggSource, RequestsSmallerThanAFrameGetNothing) {
    audio::ogg_file_source source(fixture("vorbis.ogg"));
    char out[7];
    EXPECT_EQ(source.read(out, 3), 0);
    EXPECT_EQ(source.read(out, 7), 4);
    EXPECT_EQ(source.seek(0, std::ios_base::cur), std::streampos(4));
}

// A link of a damaged or cut chain: its file, and the frames of its own decode that the chain gives of it
// (all of them, a first part, or none).
struct chain_link {
    std::vector<char> image;
    std::vector<char> raw;
    std::int64_t frames = -1;  // -1 for all
};

// What a damaged chain tells, naming the link by its place in the file (1-based).
enum class told { nothing, gap, cut, not_vorbis, unread };

struct damage_case {
    std::string name;
    std::vector<chain_link> links;
    told what;
    std::size_t link;  // the link named
    // For bytes that belong to no link: how many, and where they fall between links.
    std::size_t unread_bytes = 0;
    std::string unread_where = "";
};

// Chains of the three-second links damaged, cut or holding links of no audio, as users meet them: each
// link gives the frames of its own decode that survive (the links around the damage whole), and the
// source tells of the damage exactly where something was lost, naming the link by its place in the file
// and the frame where the loss is, or that the file was cut, with the frames read.
TEST(OggSource, DamagedAndCutChainsGiveEachLinksFramesAndNameTheLinkThatLostThem) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<std::vector<char>>& raws = fixtures.raws;
    const auto whole = [&](std::size_t i) { return chain_link{links[i], raws[i]}; };
    // A link with its headers and no audio, as an encoder writes a link of no samples, and a link that
    // keeps its header pages alone (every page of audio lost, its end-of-stream page with them).
    const chain_link headers_only{ogg_pages::headers_and_empty_end(with_serial(links[1], 50)), {}, 0};
    const chain_link audio_lost{with_pages_replaced(with_serial(links[1], 50), 2, 5, {}), {}, 0};
    // A link that lost all but its first page to bytes that are no page.
    std::vector<char> broken = page_bytes(with_serial(links[2], 60), 0);
    for (int i = 0; i < 4000; ++i) broken.push_back(static_cast<char>(i * 7919 % 251));
    // The first page of another Vorbis stream, and a run of a thousand of them.
    const auto stray = [&](std::uint32_t serial) { return page_bytes(with_serial(links[0], serial), 0); };
    std::vector<std::vector<char>> strays;
    for (std::uint32_t i = 0; i < 1000; ++i) strays.push_back(stray(1000 + i));
    const std::vector<char> run = joined(strays);
    // A link's last page lost: the link ends where the page before it does.
    const chain_link last_lost{with_pages_replaced(links[1], 4, 5, {}), raws[1], granule(links[1], 3)};
    // A link cut inside its fourth page, and one cut where its last page begins.
    const std::vector<ogg_pages::page> pages = pages_of(links[1]);
    const std::vector<char> cut_inside(links[1].begin(), links[1].begin() + static_cast<std::ptrdiff_t>(pages[3].at + 1000));
    const std::vector<char> cut_at_page(links[1].begin(), links[1].begin() + static_cast<std::ptrdiff_t>(pages[4].at));
    const chain_link opus{with_serial(fixture_chars("opus_in.opus"), 70), {}, 0};
    // A link whose first page is lost, whose first page has a wrong checksum, and the bytes they leave.
    const auto headless = [&](std::size_t i) { return chain_link{with_pages_replaced(links[i], 0, 1, {}), {}, 0}; };
    const auto headless_bytes = [&](std::size_t i) { return links[i].size() - pages_of(links[i])[0].size; };
    const auto bad_checksum = [&](std::size_t i, std::uint32_t serial) {
        std::vector<char> image = with_serial(links[i], serial);
        image[22] ^= 1;
        return chain_link{image, {}, 0};
    };
    // A link whose header packets after the first do not decode: its setup header, or its comment header
    // (whose vendor string claims more bytes than the packet holds).
    const std::vector<ogg_pages::page> pages1 = pages_of(links[1]);
    std::vector<char> setup_damaged = links[1];
    std::fill_n(setup_damaged.begin() + static_cast<std::ptrdiff_t>(pages1[1].at + pages1[1].size - 200), 100, 0);
    seal(setup_damaged, pages1[1]);
    std::vector<char> comment_damaged = links[1];
    const std::size_t comment = pages1[1].at + 27 + static_cast<unsigned char>(links[1][pages1[1].at + 26]);
    std::fill_n(comment_damaged.begin() + static_cast<std::ptrdiff_t>(comment + 7), 4, static_cast<char>(0x7f));
    seal(comment_damaged, pages1[1]);
    // A link whose comment and setup headers are on pages of their own, without its setup header's page.
    const std::vector<char> split = ogg_pages::with_header_pages_split(links[1]);
    const std::vector<char> no_setup = with_pages_replaced(split, 2, pages_of(split).size(), {});
    // The first bytes of a link, and the link with bytes that are no page after it.
    const auto start_of = [&](std::size_t bytes) { return chain_link{std::vector<char>(links[1].begin(), links[1].begin() + static_cast<std::ptrdiff_t>(bytes)), {}, 0}; };
    std::vector<char> junk_after = links[1];
    for (int i = 0; i < 1000; ++i) junk_after.push_back(static_cast<char>(i * 31 % 253));
    // A link of its headers and one page of audio, cut inside that page.
    const std::vector<char> short_link = fixture_chars("noise_link2.ogg");
    const std::vector<char> short_cut(short_link.begin(), short_link.end() - 100);
    // A link with a Theora stream beside its Vorbis stream, their pages interleaved as a muxer writes them.
    std::vector<char> theora_id(42, 0);
    std::copy_n("\x80theora", 7, theora_id.begin());
    const std::vector<std::vector<char>> theora = {ogg_pages::make_page(500, 0, 2, 0, {theora_id}),
                                                   ogg_pages::make_page(500, 1, 0, 0, {std::vector<char>(300, 7)}),
                                                   ogg_pages::make_page(500, 2, 4, 1, {std::vector<char>(300, 9)})};
    ASSERT_EQ(pages1.size(), 5u);
    const auto vorbis_page = [&](std::size_t i) { return page_bytes(links[1], i); };
    const std::vector<char> mux = joined({theora[0], vorbis_page(0), theora[1], vorbis_page(1), vorbis_page(2), theora[2],
                                          vorbis_page(3), vorbis_page(4)});
    // The same link, and one of an Opus stream beside the Vorbis one, with every Vorbis page lost but the first.
    const chain_link mux_lost{joined({theora[0], vorbis_page(0), theora[1], theora[2]}), {}, 0};
    const std::vector<char> opus_pages = with_serial(fixture_chars("opus_in.opus"), 71);
    const chain_link opus_mux_lost{
        joined({page_bytes(opus_pages, 0), vorbis_page(0), page_bytes(opus_pages, 1), page_bytes(opus_pages, 2)}), {}, 0};
    const std::vector<damage_case> cases = {
        {"a Theora stream beside the Vorbis one", {whole(0), {mux, raws[1]}, whole(2)}, told::nothing, 0},
        // Headers that do not decode lose the link, the last one too.
        {"middle link's setup header damaged", {whole(0), {setup_damaged, {}, 0}, whole(2)}, told::gap, 2},
        {"last link's setup header damaged", {whole(0), {setup_damaged, {}, 0}}, told::gap, 2},
        {"last link's comment header damaged", {whole(0), {comment_damaged, {}, 0}}, told::gap, 2},
        {"a link stopping inside its headers", {whole(0), {no_setup, {}, 0}, whole(2)}, told::gap, 2},
        {"the last link stopping inside its headers", {whole(0), {no_setup, {}, 0}}, told::cut, 2},
        // Pages that belong to no link are told with how many bytes, and where they fall.
        {"middle link's first page lost", {whole(0), headless(1), whole(2)}, told::unread, 0, headless_bytes(1), "between links 1 and 2"},
        {"last link's first page lost", {whole(0), whole(1), headless(2)}, told::unread, 0, headless_bytes(2), "after link 2"},
        {"first link's first page lost", {headless(0), whole(1), whole(2)}, told::unread, 0, headless_bytes(0), "before link 1"},
        {"middle link's first page with a wrong checksum", {whole(0), bad_checksum(1, 41), whole(2)}, told::unread, 0,
         links[1].size(), "between links 1 and 2"},
        {"three links with wrong checksums on their first pages",
         {whole(0), bad_checksum(1, 41), bad_checksum(1, 42), bad_checksum(1, 43), whole(2)}, told::unread, 0,
         3 * links[1].size(), "between links 1 and 2"},
        // The end of the data: a cut names the link it is in, and bytes that are no page are no cut.
        {"the next link's first 30 bytes", {whole(0), start_of(30)}, told::cut, 2},
        {"the next link's first 58 bytes", {whole(0), start_of(58)}, told::cut, 2},
        {"the next link's first 100 bytes", {whole(0), start_of(100)}, told::cut, 2},
        {"a link's last page cut", {whole(0), {short_cut, {}, 0}}, told::cut, 2},
        {"bytes that are no page at the end", {whole(0), {junk_after, raws[1]}}, told::nothing, 0},
        {"headers-only link, then a link of a first page and bytes that are no page",
         {whole(0), headers_only, {broken, {}, 0}, whole(2)}, told::gap, 3},
        {"two headers-only links, then a broken link",
         {whole(0), headers_only, {with_serial(headers_only.image, 51), {}, 0}, {broken, {}, 0}, whole(2)}, told::gap, 4},
        {"middle link's last page lost", {whole(0), last_lost, whole(2)}, told::gap, 2},
        {"last link's last page lost", {whole(0), last_lost}, told::cut, 2},
        {"a stray first page inside a link", {whole(0), {with_pages_replaced(links[1], 3, 3, stray(999)), raws[1]}, whole(2)},
         told::nothing, 0},
        {"a run of stray first pages between links", {whole(0), {joined({run, links[1]}), raws[1]}}, told::nothing, 0},
        {"a run of stray first pages inside a link", {whole(0), {with_pages_replaced(links[1], 3, 3, run), raws[1]}},
         told::nothing, 0},
        {"cut inside a page of the second link", {whole(0), {cut_inside, raws[1], granule(links[1], 2)}}, told::cut, 2},
        {"cut at a page boundary of the second link", {whole(0), {cut_at_page, raws[1], granule(links[1], 3)}}, told::cut, 2},
        {"a single link cut", {{cut_inside, raws[1], granule(links[1], 2)}}, told::cut, 1},
        {"headers-only link between two links", {whole(0), headers_only, whole(2)}, told::nothing, 0},
        {"a link with every page of audio lost between two links", {whole(0), audio_lost, whole(2)}, told::gap, 2},
        {"the first link with every page of audio lost", {audio_lost, whole(0), whole(2)}, told::gap, 1},
        {"the last link with every page of audio lost", {whole(0), whole(2), audio_lost}, told::cut, 3},
        {"an Opus link between two links", {whole(0), opus, whole(2)}, told::not_vorbis, 2},
        // A link of two streams whose Vorbis stream lost every page after its first is told where it stands.
        {"a Theora stream beside a Vorbis one that lost its pages", {whole(0), mux_lost, whole(2)}, told::gap, 2},
        {"an Opus stream beside a Vorbis one that lost its pages", {whole(0), opus_mux_lost, whole(2)}, told::gap, 2},
        {"the last link a Theora stream beside a Vorbis one that lost its pages", {whole(0), mux_lost}, told::cut, 2},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<char>> parts;
        std::vector<char> expected;
        std::int64_t frame = -1;  // where the named link's samples end
        for (std::size_t i = 0; i < c.links.size(); ++i) {
            const chain_link& link = c.links[i];
            parts.push_back(link.image);
            const auto bytes = link.frames < 0 ? link.raw.size() : static_cast<std::size_t>(link.frames) * 4;
            ASSERT_LE(bytes, link.raw.size());
            expected.insert(expected.end(), link.raw.begin(), link.raw.begin() + static_cast<std::ptrdiff_t>(bytes));
            if (i + 1 == c.link) frame = static_cast<std::int64_t>(expected.size() / 4);
        }
        audio::ogg_vector_source source(joined(parts));
        const std::vector<char> out = read_device(source);
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
        const std::string place = std::to_string(c.link);
        const std::string frames = std::to_string(out.size() / 4);
        const std::string reason =
            c.what == told::gap   ? "the input is damaged: data of its Ogg stream is missing or does not decode at frame " +
                                      std::to_string(frame) + " in link " + place + "; it is read past the damage, " + frames +
                                      " frames in all"
            : c.what == told::cut ? "the input ends early: its Ogg stream is cut off in link " + place + ", " + frames +
                                      " frames written"
            : c.what == told::not_vorbis ? "link " + place + " of its Ogg stream is not Vorbis, and its audio is not decoded"
            : c.what == told::unread     ? "the input is damaged: " + std::to_string(c.unread_bytes) +
                                           " bytes of its Ogg stream belong to no link and are not read, " + c.unread_where
                                         : "";
        EXPECT_EQ(source.stop_reason(), reason);
    }
}

// The image with flags added to one page's flags (4: the stream's last page).
std::vector<char> with_flags(std::vector<char> image, std::size_t index, unsigned char flags) {
    const ogg_pages::page p = pages_of(image).at(index);
    image[p.at + 5] = static_cast<char>(image[p.at + 5] | flags);
    seal(image, p);
    return image;
}

// The pages of an image in another order: the page at `from` moved to stand before the page at `to`.
std::vector<char> with_page_moved(const std::vector<char>& image, std::size_t from, std::size_t to) {
    std::vector<std::vector<char>> pages;
    for (std::size_t i = 0; i < pages_of(image).size(); ++i) pages.push_back(page_bytes(image, i));
    std::vector<char> moved = pages[from];
    pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(from));
    pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(to > from ? to - 1 : to), moved);
    return joined(pages);
}

// Damage that destroys nothing of a link's audio, or one link's alone, as muxers, copies and resumed
// downloads leave it in chains of the three-second links (five pages each: two of headers, three of
// audio): each link that the damage spares comes out whole, and nothing is given twice.
// - An end-of-stream flag on a page inside a link, the pages after it numbered on: the link goes on.
// - A page given twice in a row, the first page of audio or the last: it is read once, and nothing is told.
// - A link's last page after the next link's first page: both links whole; and where the link lost its
//   header page to a wrong checksum, the next link whole, and the lost link told.
// - A link whose last page carries no granule position (-1), before a link: it gives every frame that
//   decodes, and the link after it is whole.
// - A link whose last granule position stands short of what it decodes, before a link: it gives what it
//   decodes (libvorbis trims its last packet no further than that packet's frames), and the link after
//   it is whole.
TEST(OggSource, DamageToOneLinkCostsNoOtherLink) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<std::vector<char>>& raws = fixtures.raws;
    ASSERT_EQ(pages_of(links[0]).size(), 5u);
    const std::vector<char> second = with_serial(links[0], 77);
    // The first link with no position on its last page, read alone: every frame that decodes.
    const std::vector<char> unpositioned = with_granule(links[0], 4, -1);
    audio::ogg_vector_source alone(unpositioned);
    const std::vector<char> unpositioned_raw = read_device(alone);
    EXPECT_GT(unpositioned_raw.size(), raws[0].size());
    // The middle link's last granule position one past the page's before it.
    const std::int64_t short_length = granule(links[1], 3) + 1;
    const std::vector<char> two = joined({links[0], links[1]});
    // Links of one page of audio each, the middle one with a wrong checksum on its header page and its page
    // of audio after the last link's first page.
    std::vector<std::vector<char>> short_links;
    std::vector<std::vector<char>> short_raws;
    for (int i = 1; i <= 3; ++i) {
        short_links.push_back(fixture_chars("noise_link" + std::to_string(i) + ".ogg"));
        short_raws.push_back(fixture_chars("noise_link" + std::to_string(i) + ".raw"));
    }
    ASSERT_EQ(pages_of(short_links[1]).size(), 3u);
    std::vector<char> bad_header = short_links[1];
    bad_header[pages_of(bad_header)[1].at + 22] ^= 1;
    const std::vector<char> short_chain = with_page_moved(joined({short_links[0], bad_header, short_links[2]}), 5, 7);
    const std::string short_reason = "the input is damaged: data of its Ogg stream is missing or does not decode at frame 22050 in link 2; "
                                     "it is read past the damage, 44100 frames in all";
    struct whole_case {
        std::string name;
        std::vector<char> image;
        std::vector<char> raw;
        std::string stop_reason;
    };
    const std::vector<whole_case> cases = {
        {"an end flag on the third page of five", with_flags(links[0], 2, 4), raws[0], ""},
        {"an end flag on the fourth page of a middle link", joined({links[0], with_flags(links[1], 3, 4), links[2]}),
         joined(raws), ""},
        {"an end flag on the second and third pages of a link", joined({with_flags(with_flags(links[0], 1, 4), 2, 4), links[1]}),
         joined({raws[0], raws[1]}), ""},
        {"the first page of audio given twice, then a link",
         joined({with_pages_replaced(links[0], 2, 2, page_bytes(links[0], 2)), links[1]}), joined({raws[0], raws[1]}), ""},
        {"a middle link's last page given twice",
         joined({links[0], with_pages_replaced(links[1], 4, 4, page_bytes(links[1], 4)), links[2]}), joined(raws), ""},
        {"a header page given twice", joined({with_pages_replaced(links[0], 1, 1, page_bytes(links[0], 1)), links[1]}),
         joined({raws[0], raws[1]}), ""},
        {"a link's last page after the next link's first page", with_page_moved(two, 4, 6), joined({raws[0], raws[1]}), ""},
        {"a link's last two pages after the next link's first page", with_page_moved(with_page_moved(two, 4, 6), 3, 5),
         joined({raws[0], raws[1]}), ""},
        {"a link's last page after the next link's first page, under one serial number",
         with_page_moved(joined({links[0], links[0]}), 4, 6), joined({raws[0], raws[0]}), ""},
        {"no granule position on a link's last page, then the same link",
         joined({unpositioned, second}), joined({unpositioned_raw, raws[0]}), ""},
        {"a link's header page with a wrong checksum and its page of audio after the next link's first page", short_chain,
         joined({short_raws[0], short_raws[2]}), short_reason},
    };
    for (const whole_case& c : cases) {
        SCOPED_TRACE(c.name);
        audio::ogg_vector_source source(c.image);
        const std::vector<char> out = read_device(source);
        EXPECT_EQ(source.info().num_bytes(), c.raw.size());
        EXPECT_EQ(out.size(), c.raw.size());
        EXPECT_TRUE(out == c.raw);
        EXPECT_EQ(source.stop_reason(), c.stop_reason);
        // A seek back reads anew, and tells the same once.
        EXPECT_EQ(source.seek(-400, std::ios_base::end), std::streampos(static_cast<std::streamoff>(c.raw.size()) - 400));
        EXPECT_TRUE(read_device(source) == std::vector<char>(c.raw.end() - 400, c.raw.end()));
        EXPECT_EQ(source.stop_reason(), c.stop_reason);
    }
    for (const std::size_t short_links_before : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(std::to_string(short_links_before) + " links whose last granule position is short of their audio");
        std::vector<std::vector<char>> parts;
        for (std::size_t i = 0; i < short_links_before; ++i)
            parts.push_back(with_granule(with_serial(links[1], 80 + static_cast<std::uint32_t>(i)), 4, short_length));
        parts.push_back(links[2]);
        audio::ogg_vector_source source(joined(parts));
        const std::vector<char> out = read_device(source);
        EXPECT_EQ(source.info().num_bytes(), out.size());
        ASSERT_GT(out.size(), short_links_before * static_cast<std::size_t>(short_length) * 4 + raws[2].size());
        const std::size_t each = (out.size() - raws[2].size()) / short_links_before;
        ASSERT_LE(each, raws[1].size());
        for (std::size_t i = 0; i < short_links_before; ++i)
            EXPECT_TRUE(std::equal(raws[1].begin(), raws[1].begin() + static_cast<std::ptrdiff_t>(each),
                                   out.begin() + static_cast<std::ptrdiff_t>(i * each)));
        EXPECT_TRUE(std::equal(raws[2].rbegin(), raws[2].rend(), out.rbegin()));
        EXPECT_EQ(source.stop_reason(), "");
    }
}

// A link of two Vorbis streams side by side, X (the three-second link, whose first page comes first) and
// Y (half a second, under serial number 900), the pages of Y's headers before X's, as a muxer may order
// them: X is decoded, and Y's pages are passed over, with nothing told, also where Y's identification
// header announces a rate that no link may have (2^32 - 1 Hz), or Y's pages come first up to its last.
TEST(OggSource, ALinkOfTwoVorbisStreamsGivesTheOneWhoseFirstPageComesFirst) {
    const std::vector<char> x = fixture_chars("paged_link1.ogg");
    const std::vector<char> x_raw = fixture_chars("paged_link1.raw");
    const std::vector<char> y = with_serial(fixture_chars("chain_a.ogg"), 900);
    ASSERT_EQ(pages_of(y).size(), 3u);
    std::vector<char> y_bad_rate = y;
    const std::size_t rate_at = 27 + 1 + 12;  // the first page's header and lacing, then the packet's rate field
    std::fill_n(y_bad_rate.begin() + static_cast<std::ptrdiff_t>(rate_at), 4, static_cast<char>(0xff));
    seal(y_bad_rate, pages_of(y_bad_rate)[0]);
    const auto muxed = [&](const std::vector<char>& other, const std::vector<std::size_t>& order) {
        // The pages in an order given as indices: below 10, X's; from 10 on, the other stream's.
        std::vector<std::vector<char>> pages;
        for (const std::size_t i : order) pages.push_back(i < 10 ? page_bytes(x, i) : page_bytes(other, i - 10));
        return joined(pages);
    };
    const std::vector<std::pair<std::string, std::vector<char>>> cases = {
        {"Y's header page first", muxed(y, {0, 10, 11, 1, 2, 12, 3, 4})},
        {"Y's header page first, Y with a rate past any limit", muxed(y_bad_rate, {0, 10, 11, 1, 2, 12, 3, 4})},
        {"Y's pages first up to its last", muxed(y_bad_rate, {0, 10, 11, 12, 1, 2, 3, 4})},
    };
    for (const auto& [name, image] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(image);
        EXPECT_EQ(source.info().sample_rate(), 44100u);
        EXPECT_EQ(source.info().num_bytes(), x_raw.size());
        EXPECT_TRUE(read_device(source) == x_raw);
        EXPECT_EQ(source.stop_reason(), "");
    }
}

// Two streams under one serial number, as ffmpeg writes every file bit-exact: X (stereo at 44.1 kHz),
// which lost its last page, then Y (mono at 22.05 kHz), and X again under serial number 1. Y's first page,
// followed by its page of sequence number 1, starts a new link: none of Y's packets is decoded through X's
// headers, and X's length is its own last granule position, not Y's. X gives the frames it decodes, its
// lost end is told, and the samples stop at Y, in another layout.
TEST(OggSource, AStreamUnderTheSerialNumberOfOneThatLostItsEndIsALinkOfItsOwn) {
    const std::vector<char> x = fixture_chars("serial0_x.ogg");
    const std::vector<char> y = fixture_chars("serial0_y.ogg");
    const std::vector<char> x_raw = fixture_chars("serial0_x.raw");
    const std::size_t last = pages_of(x).size() - 1;
    ASSERT_EQ(ogg_pages::packets_on(y, 0).size(), 1u);
    const std::vector<char> x_cut = with_pages_replaced(x, last, last + 1, {});
    const std::int64_t frames = granule(x, last - 1);
    const std::vector<std::pair<std::string, std::vector<char>>> cases = {{"X, Y", joined({x_cut, y})},
                                                                          {"X, Y, X", joined({x_cut, y, with_serial(x, 1)})}};
    for (const auto& [name, image] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(image);
        EXPECT_EQ(source.info().num_frames(), static_cast<std::uint64_t>(frames));
        EXPECT_EQ(source.info().num_channels(), 2u);
        EXPECT_EQ(read_device(source), std::vector<char>(x_raw.begin(), x_raw.begin() + frames * 4));
        const std::string links = name == "X, Y" ? "2" : "3";
        EXPECT_EQ(source.stop_reason(),
                  "the input is damaged: data of its Ogg stream is missing or does not decode at frame " + std::to_string(frames) +
                      " in link 1; it is read past the damage, " + std::to_string(frames) +
                      " frames in all; the input changes format at frame " + std::to_string(frames) + ": link 2 of the " + links +
                      " in its Ogg stream has 1 channel at 22050 Hz, not 2 channels at 44100 Hz; it is read up to there");
    }
}

// What the source tells of a link whose granule position cannot be right, with the frames written.
std::string granule_warning(int link, std::size_t frames) {
    return "the input is damaged: a granule position of its Ogg stream cannot be right in link " + std::to_string(link) +
           " (it goes back); the frames that decode are written, " + std::to_string(frames) + " in all";
}

// A granule position that goes back cannot be right: the first page of audio's set to 2^63 - 1, or the
// last page's set to 0, in the middle link of three. The link gives the frames it decodes (all of them, or
// all but the last packet's, which libvorbis trims by the last position), the record counts them, and the
// source tells of the position, naming the link.
TEST(OggSource, AGranulePositionThatGoesBackRefusesNothing) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<std::vector<char>>& raws = fixtures.raws;
    struct granule_case {
        std::string name;
        std::vector<char> link;
        bool whole;  // whether the link gives all of its frames
    };
    const std::vector<granule_case> cases = {
        {"first page of audio at 2^63 - 1", with_granule(links[1], 2, std::numeric_limits<std::int64_t>::max()), true},
        {"last page at 0", with_granule(links[1], pages_of(links[1]).size() - 1, 0), false}};
    for (const granule_case& c : cases) {
        for (const bool alone : {true, false}) {
            SCOPED_TRACE(c.name + (alone ? ", alone" : ", in a chain"));
            audio::ogg_vector_source source(alone ? c.link : joined({links[0], c.link, links[2]}));
            const std::vector<char> out = read_device(source);
            EXPECT_EQ(source.info().num_bytes(), out.size());
            const std::vector<char> before = alone ? std::vector<char>{} : raws[0];
            const std::vector<char> after = alone ? std::vector<char>{} : raws[2];
            ASSERT_GE(out.size(), before.size() + after.size());
            const std::size_t middle = out.size() - before.size() - after.size();
            EXPECT_TRUE(std::equal(before.begin(), before.end(), out.begin()));
            EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), out.rbegin()));
            EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                   out.begin() + static_cast<std::ptrdiff_t>(before.size() + middle), raws[1].begin()));
            if (c.whole) {
                EXPECT_EQ(middle, raws[1].size());
            } else {
                // One block of libvorbis's at most.
                EXPECT_LT(middle, raws[1].size());
                EXPECT_GT(middle + 4 * 4096, raws[1].size());
            }
            EXPECT_EQ(source.stop_reason(), granule_warning(alone ? 1 : 2, out.size() / 4));
        }
    }
}

// Files whose pages are not numbered from 0, as RFC 3533 allows: a link numbered from 1, 5, 1000, 2^31 or
// 2^32 - 4 (which counts on past 2^32 - 1 to 0), alone and in a chain, and a chain that keeps one page
// counter across its links. Each reads whole, nothing told.
TEST(OggSource, LinksNumberedFromAnyStartReadWhole) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<char> all = joined(fixtures.raws);
    const std::vector<char> short_link = fixture_chars("chain_a_short.ogg");
    std::vector<std::pair<std::string, std::pair<std::vector<char>, std::vector<char>>>> cases = {
        {"a 0.3 s link from 1", {renumbered(short_link, 1), fixture_chars("chain_a_short.raw")}},
        {"one page counter across three links",
         {joined({links[0], renumbered(links[1], 5), renumbered(links[2], 10)}), all}},
    };
    for (const std::uint32_t first : {1u, 5u, 1000u, 2147483648u, 4294967292u}) {
        const std::string from = " from " + std::to_string(first);
        cases.push_back({"a 3 s link" + from, {renumbered(links[0], first), fixtures.raws[0]}});
        cases.push_back({"the middle link of three" + from, {joined({links[0], renumbered(links[1], first), links[2]}), all}});
    }
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        expect_read_whole(c.first, c.second);
    }
}

// A serial number's pages after its end-of-stream page start nothing and join nothing: the last two
// pages repeated, as an overlapping append or a resumed download leaves them (after a lone link and a
// middle link), and the next stream under that serial number (Y, mono at 22.05 kHz, after X, both
// written by ffmpeg under serial number 0) without its first page. Nothing is decoded twice, no packet
// goes through another stream's headers, and the bytes are told as belonging to no link.
TEST(OggSource, PagesAfterAStreamsEndAreReadByNoLink) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<char> five = fixture_chars("vorbis5s.ogg");
    const std::size_t last = pages_of(five).size() - 1;
    const std::vector<char> tail = joined({page_bytes(five, last - 1), page_bytes(five, last)});
    const std::vector<char> middle_tail = joined({page_bytes(links[1], 3), page_bytes(links[1], 4)});
    const std::vector<char> x = fixture_chars("serial0_x.ogg");
    const std::vector<char> y_headless = with_pages_replaced(fixture_chars("serial0_y.ogg"), 0, 1, {});
    struct after_end_case {
        std::string name;
        std::vector<char> image;
        std::vector<char> raw;
        std::size_t unread;
        std::string where;
    };
    const std::vector<after_end_case> cases = {
        {"a 5 s file and its last two pages", joined({five, tail}), fixture_chars("vorbis5s.raw"), tail.size(), "after link 1"},
        {"a middle link's last two pages", joined({links[0], links[1], middle_tail, links[2]}), joined(fixtures.raws),
         middle_tail.size(), "between links 2 and 3"},
        {"X, then Y without its first page", joined({x, y_headless}), fixture_chars("serial0_x.raw"), y_headless.size(),
         "after link 1"},
    };
    for (const after_end_case& c : cases) {
        SCOPED_TRACE(c.name);
        audio::ogg_vector_source source(c.image);
        EXPECT_EQ(source.info().num_bytes(), c.raw.size());
        EXPECT_TRUE(read_device(source) == c.raw);
        EXPECT_EQ(source.stop_reason(), "the input is damaged: " + std::to_string(c.unread) +
                                            " bytes of its Ogg stream belong to no link and are not read, " + c.where);
    }
}

// A byte-for-byte copy of a link's own first page inside the link, the page after it lost (the fourth
// page of a 3 s link, alone and in a chain; the first page of audio of a 5 s file): the link goes on, and
// only the lost page is lost, as where the page is lost and no copy stands in its place.
TEST(OggSource, ACopyOfALinksFirstPageIsNoNewStream) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<char> five = fixture_chars("vorbis5s.ogg");
    const auto copy_for = [](const std::vector<char>& image, std::size_t index) {
        return with_pages_replaced(image, index, index + 1, page_bytes(image, 0));
    };
    const auto lost = [](const std::vector<char>& image, std::size_t index) { return with_pages_replaced(image, index, index + 1, {}); };
    const std::vector<std::pair<std::string, std::pair<std::vector<char>, std::vector<char>>>> cases = {
        {"a 3 s link", {copy_for(links[0], 3), lost(links[0], 3)}},
        {"the middle link of three", {joined({links[0], copy_for(links[1], 3), links[2]}), joined({links[0], lost(links[1], 3), links[2]})}},
        {"a 5 s file, first page of audio", {copy_for(five, 2), lost(five, 2)}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source with_copy(c.first);
        audio::ogg_vector_source without(c.second);
        const std::vector<char> out = read_device(with_copy);
        EXPECT_GT(out.size(), fixtures.raws[0].size() / 2);
        EXPECT_EQ(with_copy.info().num_bytes(), without.info().num_bytes());
        EXPECT_TRUE(out == read_device(without));
        EXPECT_EQ(with_copy.stop_reason(), without.stop_reason());
        EXPECT_NE(with_copy.stop_reason(), "");
    }
}

// Runs of first pages, each followed by bytes that are no page, before the link's next page: inside a link
// (copies of the link's own first page after its header page, of a lone 3 s link and of the middle link of
// three; another Vorbis stream's first page and a FLAC stream's inside the middle link's audio), and
// after a link's first page (another Vorbis stream's). They start nothing, and every link comes out
// whole, with nothing lost to tell.
TEST(OggSource, RunsOfFirstPagesThatBytesThatAreNoPageFollowLoseNoLink) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    std::vector<char> junk;
    for (int i = 0; i < 100; ++i) junk.push_back(static_cast<char>(i * 37 % 251));
    const auto copies_after_headers = [&](const std::vector<char>& link) {
        const std::vector<char> first = page_bytes(link, 0);
        return with_pages_replaced(link, 2, 2, joined({first, junk, first}));
    };
    const std::vector<char> other_streams = joined({page_bytes(with_serial(links[0], 999), 0), junk,
                                                    page_bytes(fixture_chars("flac_in.oga"), 0), junk});
    const std::vector<std::pair<std::string, std::pair<std::vector<char>, std::vector<char>>>> cases = {
        {"copies of a lone link's first page", {copies_after_headers(links[0]), fixtures.raws[0]}},
        {"copies of the middle link's first page", {joined({links[0], copies_after_headers(links[1]), links[2]}), joined(fixtures.raws)}},
        {"other streams' first pages in the middle link's audio",
         {joined({links[0], with_pages_replaced(links[1], 3, 3, other_streams), links[2]}), joined(fixtures.raws)}},
        {"another stream's first page after a lone link's",
         {with_pages_replaced(links[0], 1, 1, joined({junk, page_bytes(with_serial(links[0], 999), 0), junk})), fixtures.raws[0]}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        expect_read_whole(c.first, c.second);
    }
}

// A link whose only page of audio carries a granule position that cannot be right (0, -2, -2^63), alone
// and as the last link of a chain: it gives the frames that decode (all but those that libvorbis trims
// from its last packet by the position), the record counts them, and the position is told.
TEST(OggSource, ALinkOfOnePageOfAudioWithAWrongGranulePositionGivesWhatDecodes) {
    const std::vector<char> link = fixture_chars("chain_a_short.ogg");
    const std::vector<char> raw = fixture_chars("chain_a_short.raw");
    const std::vector<char> before = fixture_chars("paged_link1.ogg");
    const std::vector<char> before_raw = fixture_chars("paged_link1.raw");
    ASSERT_EQ(pages_of(link).size(), 3u);
    for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
        for (const bool alone : {true, false}) {
            SCOPED_TRACE(std::to_string(value) + (alone ? ", alone" : ", last of a chain"));
            const std::vector<char> wrong = with_granule(link, 2, value);
            audio::ogg_vector_source source(alone ? wrong : joined({before, wrong}));
            const std::vector<char> out = read_device(source);
            const std::vector<char> head = alone ? std::vector<char>{} : before_raw;
            EXPECT_EQ(source.info().num_bytes(), out.size());
            ASSERT_GT(out.size(), head.size() + 12000 * 4);
            ASSERT_LE(out.size(), head.size() + raw.size());
            EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
            EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(head.size()), out.end(), raw.begin()));
            EXPECT_EQ(source.stop_reason(), granule_warning(alone ? 1 : 2, out.size() / 4));
        }
    }
}

// A link whose only page of audio carries no granule position (-1), alone and before a link in another
// layout: it gives every frame that decodes (nothing trims its last packet), the record counts them and
// takes its layout, and the samples stop at the next link.
TEST(OggSource, ALinkWithoutAGranulePositionGivesWhatDecodes) {
    const std::vector<char> link = with_granule(fixture_chars("chain_a_short.ogg"), 2, -1);
    const std::vector<char> raw = fixture_chars("chain_a_short.raw");
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "before a mono link");
        audio::ogg_vector_source source(alone ? link : joined({link, fixture_chars("chain_mono.ogg")}));
        EXPECT_EQ(source.info().num_channels(), 2u);
        const std::vector<char> out = read_device(source);
        EXPECT_EQ(source.info().num_bytes(), out.size());
        ASSERT_GT(out.size(), raw.size());
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
        EXPECT_EQ(source.stop_reason(), alone ? "" : "the input changes format at frame " + std::to_string(out.size() / 4) +
                                                         ": link 2 of the 2 in its Ogg stream has 1 channel at 44100 Hz, not 2 "
                                                         "channels at 44100 Hz; it is read up to there");
    }
}

// Every granule position from -2^63 to 2^63 - 1 (the extremes and values around 0 and the link's length)
// on the first, a middle and the last page of audio of a link, alone and between two links: the reading
// ends, within the length that the record announces, and the links around it come out whole. (The
// sanitized replay of the fuzz corpus reads such files too.)
TEST(OggSource, AnyGranulePositionOnAnyPageOfAudioReadsAndEnds) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t length = granule(links[1], 4);
    for (const std::size_t page : {std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
        for (const std::int64_t value : {lowest, lowest + 1, std::int64_t{-2}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                                         length - 1, length + 1, highest - 1, highest}) {
            for (const bool alone : {true, false}) {
                SCOPED_TRACE("page " + std::to_string(page) + " at " + std::to_string(value) + (alone ? ", alone" : ", in a chain"));
                const std::vector<char> link = with_granule(links[1], page, value);
                audio::ogg_vector_source source(alone ? link : joined({links[0], link, links[2]}));
                std::vector<char> out;
                std::vector<char> buffer(1 << 16);
                int reads = 0;
                for (std::streamsize n; (n = source.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) > 0;) {
                    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
                    ASSERT_LT(++reads, 100);
                }
                EXPECT_LE(out.size(), source.info().num_bytes());
                if (!alone) {
                    ASSERT_GE(out.size(), fixtures.raws[0].size());
                    EXPECT_TRUE(std::equal(fixtures.raws[0].begin(), fixtures.raws[0].end(), out.begin()));
                }
            }
        }
    }
}

// A stream cut right after its first page, then another stream under its serial number (Y, mono at 22.05
// kHz, after X's first page, both under serial number 0): Y is decoded with its own headers.
TEST(OggSource, AStreamAfterAFirstPageOfItsSerialNumberIsDecodedWithItsOwnHeaders) {
    const std::vector<char> y = fixture_chars("serial0_y.ogg");
    const std::vector<char> y_raw = fixture_chars("serial0_y.raw");
    audio::ogg_vector_source source(joined({page_bytes(fixture_chars("serial0_x.ogg"), 0), y}));
    EXPECT_EQ(source.info().num_channels(), 1u);
    EXPECT_EQ(source.info().sample_rate(), 22050u);
    EXPECT_EQ(source.info().num_bytes(), y_raw.size());
    EXPECT_TRUE(read_device(source) == y_raw);
    EXPECT_EQ(source.stop_reason(), "");
}

// A link of headers alone, as encoders write a link of no samples, in another layout than the links around
// it (mono, between or before stereo links): it has no samples, so it neither sets the layout nor ends
// the samples.
TEST(OggSource, AHeadersOnlyLinkInAnotherLayoutEndsNothing) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<char> mono_headers = ogg_pages::headers_and_empty_end(fixture_chars("chain_mono.ogg"));
    const std::vector<std::pair<std::string, std::pair<std::vector<char>, std::vector<char>>>> cases = {
        {"first", {joined({mono_headers, links[0]}), fixtures.raws[0]}},
        {"between two links", {joined({links[0], mono_headers, links[1]}), joined({fixtures.raws[0], fixtures.raws[1]})}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(c.first);
        EXPECT_EQ(source.info().num_channels(), 2u);
        EXPECT_EQ(source.info().sample_rate(), 44100u);
        EXPECT_EQ(source.info().num_bytes(), c.second.size());
        EXPECT_TRUE(read_device(source) == c.second);
        EXPECT_EQ(source.stop_reason(), "");
    }
}

// Damage in a link past a change of layout (a mono link at 22.05 kHz after a stereo one, with a hole
// before its first samples, or a granule position that goes back) costs nothing of what is read: only the
// change of layout is told.
TEST(OggSource, DamagePastAChangeOfLayoutIsNotTold) {
    const std::vector<char> first = fixture_chars("paged_link1.ogg");
    const std::vector<char> y = with_serial(fixture_chars("serial0_y.ogg"), 90);
    ASSERT_EQ(pages_of(y).size(), 4u);
    const std::vector<std::pair<std::string, std::vector<char>>> cases = {
        {"its first page of audio lost", with_pages_replaced(y, 2, 3, {})},
        {"its last granule position going back", with_granule(y, 3, 0)},
    };
    const std::vector<char> raw = fixture_chars("paged_link1.raw");
    for (const auto& [name, link] : cases) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(joined({first, link}));
        EXPECT_TRUE(read_device(source) == raw);
        EXPECT_EQ(source.stop_reason(), "the input changes format at frame " + std::to_string(raw.size() / 4) +
                                            ": link 2 of the 2 in its Ogg stream has 1 channel at 22050 Hz, not 2 channels at "
                                            "44100 Hz; it is read up to there");
    }
}

// Samples past full scale are clipped to the 16-bit range, not wrapped around; the rest are rounded to the
// nearest. A sample that is not a number gives the lowest value, as libvorbisfile gives it.
TEST(OggSource, SamplesPastFullScaleAreClipped) {
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {0.f, 0}, {0.5f, 16384}, {-0.5f, -16384}, {0.99997f, 32767}, {1.f, 32767}, {1.5f, 32767}, {3.f, 32767},
        {-1.f, -32768}, {-1.5f, -32768}, {-3.f, -32768}, {1e9f, 32767}, {-1e9f, -32768},
        {std::numeric_limits<float>::quiet_NaN(), -32768}};
    for (const auto& [sample, expected] : cases) EXPECT_EQ(audio::detail_ogg::to_s16(sample), expected) << sample;
}

}  // namespace
