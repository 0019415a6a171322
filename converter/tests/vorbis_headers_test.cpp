#include <gtest/gtest.h>

#include <vorbis/codec.h>

#include <cstdint>
#include <string>
#include <vector>

#include "detail/ogg_source.hpp"
#include "detail/vorbis_headers.hpp"
#include "media_support.hpp"
#include "ogg_pages.hpp"
#include "vorbis_packets.hpp"

namespace {

using media_support::fixture_chars;
using media_support::read_device;
using vorbis_packets::book;
using vorbis_packets::packet;

// The bounds of a setup header, as figures: 16,384 entries in one book, 262,144 in all books, 64 dimensions
// in one book, and 524,288 values in the tables of the books that map them.
constexpr long entries_per_book = 16384;
constexpr long total_entries = 262144;
constexpr long dimensions = 64;
constexpr long total_values = 524288;

// A decoder's header state, taking packets through the converter's check or straight into libvorbis.
struct header_state {
    vorbis_info info;
    vorbis_comment comment;
    header_state() {
        vorbis_info_init(&info);
        vorbis_comment_init(&comment);
    }
    ~header_state() {
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
    }
    header_state(const header_state&) = delete;
    header_state& operator=(const header_state&) = delete;

    int take(const packet& bytes, int number, bool checked = true) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(bytes.data());
        p.bytes = static_cast<long>(bytes.size());
        p.b_o_s = number == 0;
        p.packetno = number;
        return checked ? detail::vorbis_header_in(&info, &comment, &p) : vorbis_synthesis_headerin(&info, &comment, &p);
    }
};

const vorbis_packets::link_headers& encoder_headers() {
    static const vorbis_packets::link_headers headers = vorbis_packets::headers_of(fixture_chars("paged_link1.ogg"));
    return headers;
}

// Whether the check takes an encoder's headers with `setup` in place of its setup header.
bool takes_setup(const packet& setup) {
    header_state state;
    const auto& headers = encoder_headers();
    if (state.take(headers.packets[0], 0) != 0 || state.take(headers.packets[1], 1) != 0) return false;
    return state.take(setup, 2) == 0;
}

// Books of `entries` in all, as few as the bound on one book allows.
std::vector<book> books_of_entries(long entries) {
    std::vector<book> books;
    for (; entries > entries_per_book; entries -= entries_per_book)
        books.push_back({1, entries_per_book});
    books.push_back({1, entries});
    return books;
}

// Books that map values, whose value tables hold `values` in all.
std::vector<book> books_of_values(long values) {
    return {{values / 8192, 8192, book::ordered, 1}, {1, values % 8192, book::ordered, 1}};
}

// Every bound of the setup header: an encoder's header with books added up to the bound is taken, one
// past it is refused before libvorbis reads it (libvorbis alone takes each of these headers).
TEST(VorbisHeaders, SetupHeaderBoundsAreTakenAtTheirEdgeAndRefusedPastIt) {
    const packet& setup = encoder_headers().packets[2];
    const detail::vorbis_codebook_sizes own = detail::read_vorbis_codebooks(setup.data(), static_cast<long>(setup.size()));
    ASSERT_TRUE(own.whole);
    ASSERT_TRUE(detail::within_setup_bounds(own));
    struct bound_case {
        const char* name;
        std::vector<book> at_edge;
        std::vector<book> past_edge;
    };
    const long entries_left = total_entries - own.total_entries;
    const long values_left = total_values - own.total_values;
    std::vector<book> past_total = books_of_entries(entries_left);
    past_total.push_back({1, 1});
    const bound_case cases[] = {
        {"entries of one book", {{1, entries_per_book}}, {{1, entries_per_book + 1}}},
        {"entries of all books", books_of_entries(entries_left), past_total},
        {"dimensions of one book", {{dimensions, 1}}, {{dimensions + 1, 1}}},
        {"values of the books that map them", books_of_values(values_left), books_of_values(values_left + 1)},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.name);
        const packet at_edge = vorbis_packets::with_books(setup, c.at_edge);
        const packet past_edge = vorbis_packets::with_books(setup, c.past_edge);
        EXPECT_TRUE(takes_setup(at_edge));
        EXPECT_FALSE(takes_setup(past_edge));
        header_state alone;
        ASSERT_EQ(alone.take(encoder_headers().packets[0], 0, false), 0);
        ASSERT_EQ(alone.take(encoder_headers().packets[1], 1, false), 0);
        EXPECT_EQ(alone.take(past_edge, 2, false), 0) << "libvorbis alone refuses it: the case tests nothing";
    }
}

// The books are read in every form libvorbis reads: a book too large after a book of each form and
// lookup is still seen (a misread of the book before it would lose the place and let it through).
TEST(VorbisHeaders, SetupHeaderIsReadThroughEveryFormOfCodebook) {
    const packet& setup = encoder_headers().packets[2];
    for (const book::form_type form : {book::ordered, book::dense, book::sparse}) {
        for (const int lookup : {0, 1, 2}) {
            SCOPED_TRACE("form " + std::to_string(form) + ", lookup " + std::to_string(lookup));
            const book before{4, 81, form, lookup};
            EXPECT_TRUE(takes_setup(vorbis_packets::with_books(setup, {before, {1, entries_per_book}})));
            EXPECT_FALSE(takes_setup(vorbis_packets::with_books(setup, {before, {1, entries_per_book + 1}})));
        }
    }
}

// A header of 256 books of 8,388,607 entries in 13 bytes each, then a fault: refused at its first book,
// read as libvorbis would have read it (which fills 8 MB for each).
TEST(VorbisHeaders, HugeOrderedBooksAreRefusedBeforeLibvorbisFillsThem) {
    const packet setup = vorbis_packets::huge_ordered_books(256);
    EXPECT_LT(setup.size(), 3400u);
    const detail::vorbis_codebook_sizes sizes = detail::read_vorbis_codebooks(setup.data(), static_cast<long>(setup.size()));
    EXPECT_EQ(sizes.books, 256);
    EXPECT_EQ(sizes.max_entries, 8388607);
    EXPECT_FALSE(takes_setup(setup));
}

// Every setup header libvorbis's encoder writes (every quality it accepts, -0.1 to 1, at 8 to 192 kHz and
// 1 to 8 channels) is taken, and a decoder is built from it.
TEST(VorbisHeaders, EveryEncoderSetupIsTaken) {
    int headers = 0;
    for (int quality = -2; quality <= 10; ++quality) {
        for (const long rate : {8000L, 11025L, 16000L, 22050L, 32000L, 44100L, 48000L, 96000L, 192000L}) {
            for (int channels = 1; channels <= 8; ++channels) {
                const std::vector<packet> packets = vorbis_packets::encoded_headers(quality, rate, channels);
                if (packets.empty()) {
                    EXPECT_EQ(quality, -2) << rate << " Hz, " << channels << " channels";
                    continue;
                }
                header_state state;
                bool taken = true;
                for (int i = 0; i < 3; ++i) taken = taken && state.take(packets[i], i) == 0;
                EXPECT_TRUE(taken) << "quality " << quality << ", " << rate << " Hz, " << channels << " channels";
                if (taken) {
                    vorbis_dsp_state decoder;
                    EXPECT_EQ(vorbis_synthesis_init(&decoder, &state.info), 0);
                    vorbis_dsp_clear(&decoder);
                }
                ++headers;
            }
        }
    }
    EXPECT_EQ(headers, 12 * 9 * 8);
}

// The files of the FFmpeg libraries' own Vorbis encoder and of their libvorbis encoder are
// decoded whole, as sox decodes them.
TEST(VorbisHeaders, FfmpegEncodersFilesAreTaken) {
    for (const std::string name : {"ffmpeg_vorbis", "chain_a"}) {
        SCOPED_TRACE(name);
        audio::ogg_vector_source source(fixture_chars(name + ".ogg"));
        EXPECT_TRUE(read_device(source) == fixture_chars(name + ".raw"));
        EXPECT_EQ(source.stop_reason(), "");
    }
}

// A comment header is taken exactly when libvorbis takes it, and libvorbis is left holding no comment.
TEST(VorbisHeaders, CommentHeaderIsTakenExactlyAsLibvorbisTakesIt) {
    using vorbis_packets::bit_writer;
    const auto raw = [](std::uint32_t vendor_length, const std::string& vendor, std::uint32_t count,
                        const std::vector<std::pair<std::uint32_t, std::string>>& comments, const packet& tail) {
        bit_writer w;
        w.put(3, 8).text("vorbis").put(vendor_length, 32).text(vendor).put(count, 32);
        for (const auto& [length, text] : comments) w.put(length, 32).text(text);
        packet bytes = w.bytes();
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const packet framing{1};
    packet wrong_signature = vorbis_packets::comment_header("x", {"A=b"});
    wrong_signature[1] = 'V';
    const packet sound = vorbis_packets::comment_header("vendor", {"TITLE=x", "ARTIST=y"});
    struct comment_case {
        const char* name;
        packet bytes;
        bool taken;
    };
    const std::vector<comment_case> cases = {
        {"vendor and two comments", sound, true},
        {"no vendor, no comments", vorbis_packets::comment_header("", {}), true},
        {"an empty comment", vorbis_packets::comment_header("v", {""}), true},
        {"bytes after the framing bit", raw(1, "v", 0, {}, {1, 9, 9, 9}), true},
        {"framing byte with more bits set", raw(1, "v", 0, {}, {0xff}), true},
        {"framing bit clear", raw(1, "v", 0, {}, {0}), false},
        {"no framing byte", raw(1, "v", 0, {}, {}), false},
        {"wrong signature", wrong_signature, false},
        {"vendor past the packet", raw(100, "v", 0, {}, framing), false},
        {"vendor length negative as a 32-bit int", raw(0x80000000u, "v", 0, {}, framing), false},
        {"vendor length of all ones", raw(0xffffffffu, "", 0, {}, framing), false},
        {"as many empty comments as the bytes left allow", raw(0, "", 2, {{0, ""}, {0, ""}}, framing), true},
        {"one comment more than the bytes left allow", raw(0, "", 3, {{0, ""}, {0, ""}}, framing), false},
        {"count negative as a 32-bit int", raw(0, "", 0x80000000u, {}, framing), false},
        {"comment past the packet", raw(0, "", 1, {{50, "abc"}}, framing), false},
        {"comment to the last byte, no framing left", raw(0, "", 1, {{4, "abc"}}, framing), false},
        {"comment length negative as a 32-bit int", raw(0, "", 1, {{0x80000000u, ""}}, framing), false},
        {"cut inside the count", packet(sound.begin(), sound.begin() + 19), false},
        {"signature only", packet(sound.begin(), sound.begin() + 7), false},
        {"type byte only", packet{3}, false},
    };
    for (const comment_case& c : cases) {
        SCOPED_TRACE(c.name);
        header_state checked;
        header_state alone;
        ASSERT_EQ(checked.take(encoder_headers().packets[0], 0), 0);
        ASSERT_EQ(alone.take(encoder_headers().packets[0], 0, false), 0);
        const bool by_libvorbis = alone.take(c.bytes, 1, false) == 0;
        EXPECT_EQ(by_libvorbis, c.taken) << "the case is not what it says";
        EXPECT_EQ(checked.take(c.bytes, 1) == 0, by_libvorbis);
        if (by_libvorbis) {
            EXPECT_EQ(checked.comment.comments, 0);
            // The link's setup header is taken after it.
            EXPECT_EQ(checked.take(encoder_headers().packets[2], 2), 0);
        }
    }
    // The order of the headers is libvorbis's to keep: a comment header before the identification header,
    // or a second one, is refused.
    header_state before_identification;
    EXPECT_NE(before_identification.take(sound, 1), 0);
    header_state twice;
    ASSERT_EQ(twice.take(encoder_headers().packets[0], 0), 0);
    ASSERT_EQ(twice.take(sound, 1), 0);
    EXPECT_NE(twice.take(sound, 1), 0);
}

std::vector<char> concat(const std::vector<std::vector<char>>& parts) { return ogg_pages::joined(parts); }

std::string gap_at(std::size_t frame, int link, std::size_t frames) {
    return "the input is damaged: data of its Ogg stream is missing or does not decode at frame " + std::to_string(frame) +
           " in link " + std::to_string(link) + "; it is read past the damage, " + std::to_string(frames) +
           " frames in all";
}

// Links whose setup header asks for huge codebooks are refused alone and named, and the links around them
// are decoded whole; links whose headers hold large comments, or books at the bounds, are decoded whole
// with no warning.
TEST(VorbisHeaders, LinksWithCostlyHeadersGiveWhatRealFilesWould) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<std::vector<char>>& links = fixtures.images;
    const std::vector<std::vector<char>>& raws = fixtures.raws;
    const vorbis_packets::link_headers headers = vorbis_packets::headers_of(links[1]);
    const std::vector<char> huge_books = vorbis_packets::with_headers(links[1], headers.packets[1],
                                                                      vorbis_packets::huge_ordered_books(256));
    std::vector<std::vector<char>> four_huge;
    for (std::uint32_t i = 0; i < 4; ++i)
        four_huge.push_back(ogg_pages::with_serial(
            vorbis_packets::with_headers(links[1], headers.packets[1], vorbis_packets::huge_ordered_books(64)), 80 + i));
    // 14 MB of comments of four bytes each, and a picture of 5 MB as cover art is stored.
    const std::vector<std::string> empty_comments((14u << 20) / 4, std::string());
    const std::vector<char> many_comments =
        vorbis_packets::with_headers(links[1], vorbis_packets::comment_header("vendor", empty_comments), headers.packets[2]);
    const std::vector<char> picture = vorbis_packets::with_headers(
        links[1],
        vorbis_packets::comment_header("vendor", {"TITLE=x", "METADATA_BLOCK_PICTURE=" + std::string(5u << 20, 'Q')}),
        headers.packets[2]);
    const std::vector<char> books_at_edge = vorbis_packets::with_headers(
        links[1], headers.packets[1],
        vorbis_packets::with_books(headers.packets[2], {{1, entries_per_book}, {4, 4096, book::dense, 1}}));
    const std::size_t first = raws[0].size() / 4;
    const std::size_t last = raws[2].size() / 4;
    struct header_case {
        const char* name;
        std::vector<char> image;
        std::vector<char> expected;
        std::string reason;
    };
    const std::vector<header_case> cases = {
        {"a link of 256 huge books between two links", concat({links[0], huge_books, links[2]}),
         concat({raws[0], raws[2]}), gap_at(first, 2, first + last)},
        {"four links of 64 huge books, then a link", concat({four_huge[0], four_huge[1], four_huge[2], four_huge[3], links[2]}),
         raws[2],
         "the input is damaged: data of its Ogg stream is missing or does not decode in 4 places, the first at frame 0 in "
         "link 1; it is read past the damage, " + std::to_string(last) + " frames in all"},
        {"14 MB of empty comments", concat({links[0], many_comments}), concat({raws[0], raws[1]}), ""},
        {"a 5 MB picture in the comments", picture, raws[1], ""},
        {"books at the bounds", concat({books_at_edge, links[2]}), concat({raws[1], raws[2]}), ""},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        audio::ogg_vector_source source(c.image);
        const std::vector<char> out = read_device(source);
        EXPECT_EQ(out.size(), c.expected.size());
        EXPECT_TRUE(out == c.expected);
        EXPECT_EQ(source.stop_reason(), c.reason);
    }
}

}  // namespace
