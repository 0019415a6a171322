#include "detail/ogg_page_sorter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ogg_pages.hpp"

namespace {

using detail::ogg_page_sorter;
using ogg_pages::make_page;

// A page of a made-up stream: its serial number, sequence number and flags, and a packet whose first
// byte says its codec on a first page ('W' for the codec wanted, 'T' for another), of `size` bytes.
struct page_spec {
    std::uint32_t serial;
    std::uint32_t sequence;
    unsigned char flags;  // 2: first page, 4: last page
    char codec = 'W';
    std::size_t size = 40;
};

std::vector<char> page_of(const page_spec& spec) {
    return make_page(spec.serial, spec.sequence, spec.flags, spec.flags & 2 ? 0 : 1000 * spec.sequence,
                     {std::vector<char>(spec.size, spec.codec)});
}

// A stream of `pages` pages: its first page, pages of audio, and its last page, numbered from `first`
// (modulo 2^32).
std::vector<char> stream(std::uint32_t serial, std::uint32_t pages, char codec = 'W', std::uint32_t first = 0) {
    std::vector<char> out;
    for (std::uint32_t i = 0; i < pages; ++i) {
        const unsigned char flags = i == 0 ? 2 : i + 1 == pages ? 4 : 0;
        const std::vector<char> page = page_of({serial, first + i, flags, codec});
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

std::vector<char> cat(const std::vector<std::vector<char>>& parts) { return ogg_pages::joined(parts); }

// `count` pages of a stream numbered from `first`, the last one flagged as the stream's last.
std::vector<char> pages_of_stream(std::uint32_t serial, std::uint32_t first, std::uint32_t count) {
    std::vector<char> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::vector<char> page = page_of({serial, first + i, static_cast<unsigned char>(i + 1 == count ? 4 : 0)});
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

std::string repeated(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += word;
    return out;
}

// What the sorter tells of an image (a link ends when the page that shows it comes), one word per event: "start N sS" (a link of the codec wanted),
// "other N" (a link of another codec), "page N sS", "stray N sS", "lost N", "unread P B" (B bytes after the
// start of link P, 0 before the first), "end N" with "eos", "damaged" and "at-end" as they hold, "cut N".
std::string events_of(const std::vector<char>& image, std::size_t chunk = 7) {
    std::size_t at = 0;
    ogg_page_sorter pages(
        [&](char* buffer, std::streamsize n) -> std::streamsize {
            // A few bytes at a time, so that pages are found across reads.
            const std::size_t count = std::min<std::size_t>({static_cast<std::size_t>(n), chunk, image.size() - at});
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
            at += count;
            return static_cast<std::streamsize>(count);
        },
        [](ogg_page& page) { return page.body_len > 0 && page.body[0] == 'W'; });
    std::string out;
    ogg_page_sorter::event e;
    const auto add = [&](const std::string& word) { out += (out.empty() ? "" : ", ") + word; };
    while (pages.next(e)) {
        const std::string place = std::to_string(e.place + 1);
        const std::string serial = " s" + std::to_string(e.serial);
        switch (e.what) {
        case ogg_page_sorter::kind::link_start: add((e.wanted ? "start " + place + serial : "other " + place)); break;
        case ogg_page_sorter::kind::link_page: add("page " + place + serial); break;
        case ogg_page_sorter::kind::stray_page: add("stray " + place + serial); break;
        case ogg_page_sorter::kind::lost_link: add("lost " + place + (e.at_end ? " at-end" : "")); break;
        case ogg_page_sorter::kind::unread: add("unread " + place + " " + std::to_string(e.bytes)); break;
        case ogg_page_sorter::kind::link_end:
            add("end " + place + (e.ended ? " eos" : "") + (e.damaged ? " damaged" : "") + (e.at_end ? " at-end" : ""));
            break;
        case ogg_page_sorter::kind::cut: add("cut " + place); break;
        }
    }
    return out;
}

struct sorter_case {
    std::string name;
    std::vector<char> image;
    std::string events;
};

// The rules by which pages are sorted into links, as sequences of pages of made-up codecs. Each page
// here is 68 bytes (a header of 28 bytes and a packet of 40).
TEST(OggPageSorter, SortsPagesIntoLinksAndTellsWhatBelongsToNone) {
    const std::vector<char> a = stream(1, 3);
    const std::vector<char> b = stream(2, 3);
    const std::vector<char> c = stream(3, 3);
    const auto page = [](std::uint32_t serial, std::uint32_t sequence, unsigned char flags = 0, char codec = 'W') {
        return page_of({serial, sequence, flags, codec});
    };
    std::vector<char> bad_crc = page(2, 0, 2);
    bad_crc[22] ^= 1;
    const std::vector<char> junk(100, 'x');
    const std::vector<sorter_case> cases = {
        {"a chain of two links", cat({a, b}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // The link's stream is the one of the codec wanted, whichever stream's page comes first.
        {"another codec's stream beside the link's",
         cat({page(9, 0, 2, 'T'), page(1, 0, 2), page(9, 1, 0, 'T'), page(1, 1), page(9, 2, 4, 'T'), page(1, 2, 4)}),
         "stray 1 s9, start 1 s1, page 1 s1, stray 1 s9, page 1 s1, end 1 eos at-end"},
        {"a link of another codec", cat({a, stream(9, 3, 'T'), b}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, other 2, stray 2 s9, stray 2 s9, end 2 eos, start 3 s2, page 3 s2, "
         "page 3 s2, end 3 eos at-end"},
        {"a stray first page inside a link", cat({page(1, 0, 2), page(1, 1), page(7, 0, 2), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a stray first page between links", cat({a, page(7, 0, 2), b}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // Pages of a serial number that no first page introduced belong to no link.
        {"a link whose first page is lost", cat({a, page(2, 1), page(2, 2, 4), c}),
         "start 1 s1, page 1 s1, page 1 s1, unread 1 136, end 1 eos, start 2 s3, page 2 s3, page 2 s3, end 2 eos at-end"},
        {"a link whose first page is lost, after a stray first page", cat({a, page(7, 0, 2), page(2, 1), page(2, 2, 4), c}),
         "start 1 s1, page 1 s1, page 1 s1, unread 1 136, end 1 eos, start 2 s3, page 2 s3, page 2 s3, end 2 eos at-end"},
        {"the first link's first page lost", cat({page(2, 1), page(2, 2, 4), a}),
         "unread 0 136, start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"the last link's first page lost", cat({a, page(2, 1), page(2, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, unread 1 136, end 1 eos at-end"},
        // The damaged first page counts with its stream's pages.
        {"a first page with a wrong checksum", cat({a, bad_crc, page(2, 1), page(2, 2, 4), c}),
         "start 1 s1, page 1 s1, page 1 s1, unread 1 204, end 1 eos, start 2 s3, page 2 s3, page 2 s3, end 2 eos at-end"},
        {"bytes that are no page after a run of first pages", cat({a, page(2, 0, 2), junk, c}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, lost 2, start 3 s3, page 3 s3, page 3 s3, end 3 eos at-end"},
        {"bytes that are no page inside a link", cat({page(1, 0, 2), page(1, 1), junk, page(1, 2), b}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 damaged, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // A run of first pages split by bytes that are no page starts nothing where the open link's own page
        // comes after it; its parts before the part whose page comes first are links lost.
        {"a copy of the link's first page, bytes that are no page and the copy again, inside the link",
         cat({page(1, 0, 2), page(1, 1), page(1, 0, 2), junk, page(1, 0, 2), page(1, 2), page(1, 3, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"other streams' first pages with bytes that are no page after each, inside a link",
         cat({page(1, 0, 2), page(1, 1), page(7, 0, 2), junk, page(8, 0, 2, 'T'), junk, page(9, 0, 2), page(1, 2), page(1, 3, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"two runs that bytes that are no page follow, inside a link, then the next link",
         cat({page(1, 0, 2), page(1, 1), page(2, 0, 2), junk, page(4, 0, 2), junk, c}),
         "start 1 s1, page 1 s1, end 1, lost 2, lost 3, start 4 s3, page 4 s3, page 4 s3, end 4 eos at-end"},
        {"a run that bytes that are no page follow, then a run at the end", cat({a, page(2, 0, 2), junk, page(4, 0, 2)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, lost 2, cut 3"},
        // The part of such a run whose stream's page comes first begins the link, the first part too; the
        // streams of the other parts are none of the link's.
        {"a first page, bytes that are no page and another stream's first page, then the first stream's pages",
         cat({page(1, 0, 2), junk, page(2, 0, 2), junk, page(1, 1), page(2, 1), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, unread 1 68, page 1 s1, end 1 eos at-end"},
        // A part that holds no stream of the codec wanted begins nothing where another part holds one: its
        // stream's pages are stray until a page of a stream of the codec wanted comes.
        {"a first page, bytes that are no page, another codec's first page and its page, then the first stream's pages",
         cat({page(1, 0, 2), junk, page(2, 0, 2, 'T'), page(2, 1, 0, 'T'), page(1, 1), page(1, 2, 4)}),
         "stray 0 s2, start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"two first pages, bytes that are no page after each, another codec's first page and its page, then the second "
         "stream's pages",
         cat({page(1, 0, 2), junk, page(2, 0, 2), junk, page(3, 0, 2, 'T'), page(3, 1, 0, 'T'), page(2, 1), page(2, 2, 4)}),
         "stray 0 s3, lost 1, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // The same where the link's own page comes after the run's later part and ends the link: the part
        // right after the link's begins the next link; the streams of the parts after that one are none.
        {"a first page, bytes that are no page, the next link's first page, then the first stream's last page",
         cat({a, page(2, 0, 2), junk, page(3, 0, 2), page(2, 1, 4), page(3, 1), page(3, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, end 2 eos, start 3 s3, page 3 s3, page 3 s3, end 3 eos "
         "at-end"},
        {"a first page, bytes that are no page, two runs, then the first stream's last page",
         cat({a, page(2, 0, 2), junk, page(3, 0, 2), junk, page(4, 0, 2), page(2, 1, 4), page(4, 1), page(4, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, unread 2 136, end 2 eos at-end"},
        // A serial number used again: after the end of its stream, and after a stream that lost its end,
        // where the page of sequence number 1 that follows the first page is the new stream's.
        {"a serial number used again after an end", cat({a, a}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a serial number used again after a lost end", cat({page(1, 0, 2), page(1, 1), page(1, 2), a}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a stray first page of the link's own serial number", cat({page(1, 0, 2), page(1, 1), page(1, 0, 2), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        // A copy of the link's first page is no new stream, also where the page after it is lost; another
        // first page under its serial number is, where that serial's next page is not the one awaited.
        {"a copy of the link's first page, the page after it lost",
         cat({page(1, 0, 2), page(1, 1), page(1, 2), page(1, 0, 2), page(1, 4), page(1, 5, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"another first page of the link's serial number, the page after it lost",
         cat({page(1, 0, 2), page(1, 1), page(1, 2), page_of({1, 0, 2, 'W', 41}), page(1, 4), page(1, 5, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a serial number used again after an end, the new stream without its page 1",
         cat({a, page(1, 0, 2), page(1, 2), page(1, 3, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a serial number used again after a lost end, the new stream without its page 1",
         cat({page(1, 0, 2), page(1, 1), page(1, 2), page_of({1, 0, 2, 'W', 41}), page(1, 2), page(1, 3, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        // A serial number's pages after its end-of-stream page start nothing and join nothing: a repeated
        // end, or the next stream under that serial number without its first page.
        {"a copy of the first page of a link of two streams, a page of its other stream after it",
         cat({page(9, 0, 2, 'T'), page(1, 0, 2), page(9, 1, 0, 'T'), page(1, 1), page(1, 0, 2), page(9, 2, 4, 'T'), page(1, 2),
              page(1, 3, 4)}),
         "stray 1 s9, start 1 s1, page 1 s1, stray 1 s9, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a link's last two pages repeated after its end", cat({a, page(1, 1), page(1, 2, 4), b}),
         "start 1 s1, page 1 s1, page 1 s1, unread 1 136, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"a page of a link's serial number after its end and the next link's first page, out of its numbering",
         cat({page(1, 0, 2), page(1, 1, 4), page(2, 0, 2), page(1, 5, 4), b}),
         "start 1 s1, page 1 s1, unread 1 68, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // An end flag set on a page inside a link: the pages that continue the stream's numbering after it
        // are the stream's own; a page out of that numbering after it is not.
        {"an end flag on a middle page", cat({page(1, 0, 2), page(1, 1, 4), page(1, 2), page(1, 3, 4), b}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"an end flag on a middle page, the pages after it out of its numbering",
         cat({page(1, 0, 2), page(1, 1, 4), page(1, 3), page(1, 4, 4), b}),
         "start 1 s1, page 1 s1, unread 1 136, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"an end flag on a middle page, after a stray first page",
         cat({page(1, 0, 2), page(1, 1), page(7, 0, 2), page(1, 2, 4), page(1, 3, 4), b}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // A page given twice (serial number, sequence number and bytes), in a row or after a later page of
        // its stream, is passed over, told as nothing; a page with the same numbers and other bytes is not.
        {"a page given twice", cat({page(1, 0, 2), page(1, 1), page(1, 1), page(1, 2, 4), b}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"a page given three times", cat({page(1, 0, 2), page(1, 1), page(1, 1), page(1, 1), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a link's last page given twice", cat({a, page(1, 2, 4), b}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"a page given twice after a stray first page", cat({page(1, 0, 2), page(1, 1), page(7, 0, 2), page(1, 1), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a page with the numbers of the one before and other bytes",
         cat({page(1, 0, 2), page(1, 1), page_of({1, 1, 0, 'W', 41}), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a page given again after the next page", cat({page(1, 0, 2), page(1, 1), page(1, 2), page(1, 1), page(1, 3, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a page given again after the next two, one of them out of place",
         cat({page(1, 0, 2), page(1, 1), page(1, 3), page(1, 2), page(1, 1), page(1, 4, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"a page given twice among the pages held while a link waits for its earlier stream",
         cat({page(1, 0, 2), page(2, 0, 2), page(2, 1), page(2, 2), page(2, 2), page(2, 3, 4)}),
         "start 1 s2, page 1 s2, page 1 s2, page 1 s2, end 1 eos at-end"},
        // A link's last pages after the next link's first page are the link's own, and the next link is
        // read whole: the run of first pages waits through up to 16 pages of the open link for a page of
        // its streams. After more, it was stray.
        {"a link's last page after the next link's first page", cat({page(1, 0, 2), page(1, 1), page(2, 0, 2), page(1, 2, 4), page(2, 1), page(2, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"a link's last two pages after the next link's first page, the link of two streams",
         cat({page(9, 0, 2, 'T'), page(1, 0, 2), page(1, 1), page(2, 0, 2), page(9, 1, 4, 'T'), page(1, 2), page(1, 3, 4), page(2, 1),
              page(2, 2, 4)}),
         "start 1 s1, page 1 s1, stray 1 s9, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"16 pages of a link after the next link's first page", cat({page(1, 0, 2), page(1, 1), page(2, 0, 2), pages_of_stream(1, 2, 16), page(2, 1), page(2, 2, 4)}),
         "start 1 s1" + repeated(", page 1 s1", 17) + ", end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"17 pages of a link after the next link's first page", cat({page(1, 0, 2), page(1, 1), page(2, 0, 2), pages_of_stream(1, 2, 17), page(2, 1), page(2, 2, 4)}),
         "start 1 s1" + repeated(", page 1 s1", 18) + ", unread 1 136, end 1 eos at-end"},
        {"a link's last page after the next link's first page, then bytes that are no page",
         cat({page(1, 0, 2), page(1, 1), page(2, 0, 2), page(1, 2, 4), junk, page(2, 1), page(2, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"a link's page after the next link's first page, then its stream's page before the link's end",
         cat({page(1, 0, 2), page(1, 1), page(2, 0, 2), page(1, 2), page(2, 1), page(2, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        // The same where both links have one serial number: the late page after the next link's page is
        // the link before's, not the next link's, and belongs to no link; copies of the link's last pages
        // after its late page begin nothing.
        {"a link's last page after the next link's first two pages, one serial number",
         cat({page(1, 0, 2), page(1, 1), page(1, 2), page(1, 100, 2), page(1, 101), page(1, 3, 4), page(1, 102), page(1, 103, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, unread 2 68, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a link's last page after the next link's first page, then its last two pages again, one serial number",
         cat({page(1, 0, 2), page(1, 1), page(1, 2), page(1, 100, 2), page(1, 3, 4), page(1, 2), page(1, 3, 4), page(1, 101),
              page(1, 102, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, unread 1 136, end 1 eos, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a stream under the serial number of one that ended, without its first page", cat({a, page(1, 1), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, unread 1 136, end 1 eos at-end"},
        // Sequence numbers start anywhere and count on modulo 2^32.
        {"links numbered from 1 and from 2^32 - 2", cat({stream(1, 3, 'W', 1), stream(2, 4, 'W', 4294967294u)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, start 2 s2, page 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"a serial number used again after a lost end, the streams numbered from 5",
         cat({page(1, 5, 2), page(1, 6), page(1, 7), stream(1, 3, 'W', 5)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a serial number used again after a lost end, one page counter across the streams",
         cat({page(1, 0, 2), page(1, 1), page(1, 2), page(1, 3), stream(1, 3, 'W', 3)}),
         "start 1 s1, page 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        {"a serial number used again after a lost end, numbered across 2^32",
         cat({page(1, 4294967295u, 2), page(1, 0), page(1, 1), stream(1, 3, 'W', 4294967295u)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1, start 2 s1, page 2 s1, page 2 s1, end 2 eos at-end"},
        // Of two streams of the codec wanted in one link, the link's is the one whose first page came first,
        // where its page comes while the other has sent no more than 16 pages; after more, the other's.
        {"two streams of the codec wanted, the later one's page first",
         cat({page(1, 0, 2), page(2, 0, 2), page(2, 1), page(1, 1), page(2, 2, 4), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, stray 1 s2, page 1 s1, end 1 eos at-end"},
        {"two streams of the codec wanted, after another codec's, the later one's page first",
         cat({page(9, 0, 2, 'T'), page(1, 0, 2), page(2, 0, 2), page(9, 1, 4, 'T'), page(2, 1), page(1, 1), page(1, 2, 4), page(2, 2, 4)}),
         "stray 1 s9, start 1 s1, page 1 s1, page 1 s1, stray 1 s2, end 1 eos at-end"},
        {"two streams of the codec wanted, 16 pages of the later one first",
         cat({page(1, 0, 2), page(2, 0, 2), pages_of_stream(2, 1, 16), page(1, 1), page(1, 2, 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
        {"two streams of the codec wanted, 17 pages of the later one first",
         cat({page(1, 0, 2), page(2, 0, 2), pages_of_stream(2, 1, 17), page(1, 1), page(1, 2, 4)}),
         "start 1 s2" + repeated(", page 1 s2", 17) + ", stray 1 s1, stray 1 s1, end 1 eos at-end"},
        {"two streams of the codec wanted, the later one's pages alone, then a link",
         cat({page(1, 0, 2), page(2, 0, 2), page(2, 1), page(2, 2, 4), c}),
         "start 1 s2, page 1 s2, page 1 s2, end 1 eos, start 2 s3, page 2 s3, page 2 s3, end 2 eos at-end"},
        {"two streams of the codec wanted, the later one's pages alone, at the end", cat({page(1, 0, 2), page(2, 0, 2), page(2, 1), page(2, 2, 4)}),
         "start 1 s2, page 1 s2, page 1 s2, end 1 eos at-end"},
        // A link whose stream of the codec wanted sends no page after its first is lost, at the end of the
        // data too.
        {"a link of two streams whose wanted stream lost its pages",
         cat({page(9, 0, 2, 'T'), page(1, 0, 2), page(9, 1, 0, 'T'), page(9, 2, 4, 'T'), b}),
         "stray 1 s9, stray 1 s9, lost 1, start 2 s2, page 2 s2, page 2 s2, end 2 eos at-end"},
        {"the last link of two streams whose wanted stream lost its pages",
         cat({a, page(9, 0, 2, 'T'), page(2, 0, 2), page(9, 1, 0, 'T'), page(9, 2, 4, 'T')}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos, stray 2 s9, stray 2 s9, lost 2 at-end"},
        // The end of the data.
        {"a run of first pages at the end", cat({a, page(2, 0, 2)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end, cut 2"},
        {"a link without its last page", cat({page(1, 0, 2), page(1, 1)}), "start 1 s1, page 1 s1, end 1 at-end"},
        {"a last page cut short", cat({page(1, 0, 2), page(1, 1), std::vector<char>(a.end() - 68, a.end() - 20)}),
         "start 1 s1, page 1 s1, end 1 at-end, cut 1"},
        {"the next link's first page cut in its header", cat({a, std::vector<char>(b.begin(), b.begin() + 20)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end, cut 2"},
        {"the next link's first page cut in its flags", cat({a, std::vector<char>(b.begin(), b.begin() + 4)}),
         "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end, cut 2"},
        {"bytes that are no page at the end", cat({a, junk}), "start 1 s1, page 1 s1, page 1 s1, end 1 eos at-end"},
    };
    for (const sorter_case& c : cases) {
        EXPECT_EQ(events_of(c.image), c.events) << c.name;
        EXPECT_EQ(events_of(c.image, 65536), c.events) << c.name << ", read whole";
    }
}

// The size of the sorter's table of a run's streams at each page of a link, over the pages of `parts`.
std::vector<std::size_t> run_table_sizes_at_link_pages(const std::vector<std::vector<char>>& parts) {
    const std::vector<char> image = cat(parts);
    std::size_t at = 0;
    ogg_page_sorter pages(
        [&](char* buffer, std::streamsize n) -> std::streamsize {
            const std::size_t count = std::min(static_cast<std::size_t>(n), image.size() - at);
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
            at += count;
            return static_cast<std::streamsize>(count);
        },
        [](ogg_page&) { return true; });
    ogg_page_sorter::event e;
    std::vector<std::size_t> sizes;
    while (pages.next(e)) {
        if (e.what == ogg_page_sorter::kind::link_page) sizes.push_back(pages.run_table_size());
    }
    return sizes;
}

// A run of many stray first pages leaves the run table large; it is given back once the run is over, so
// that the next runs cost what they hold.
TEST(OggPageSorter, GivesBackTheTableOfALongRun) {
    std::vector<std::vector<char>> parts = {page_of({1, 0, 2}), page_of({1, 1, 0})};
    for (std::uint32_t i = 0; i < 5000; ++i) parts.push_back(page_of({100 + i, 0, 2, 'W', 1}));
    parts.push_back(page_of({1, 2, 0}));
    parts.push_back(page_of({7, 0, 2, 'W', 1}));
    parts.push_back(page_of({1, 3, 4}));
    const std::vector<std::size_t> sizes = run_table_sizes_at_link_pages(parts);
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_GE(sizes[1], 5000u);
    EXPECT_LE(sizes[2], 64u);
}

// A run of first pages that the open link's pages follow waits through 16 of them for a page of its
// streams: the table of a long run is kept that long, and given back after the 17th.
TEST(OggPageSorter, GivesBackTheTableOfARunThatWaitedInVain) {
    std::vector<std::vector<char>> parts = {page_of({1, 0, 2}), page_of({1, 1, 0})};
    for (std::uint32_t i = 0; i < 5000; ++i) parts.push_back(page_of({100 + i, 0, 2, 'W', 1}));
    for (std::uint32_t i = 2; i < 20; ++i) parts.push_back(page_of({1, i, static_cast<unsigned char>(i == 19 ? 4 : 0)}));
    const std::vector<std::size_t> sizes = run_table_sizes_at_link_pages(parts);
    // The link's pages 1 to 19: page 1 before the run, pages 2 to 17 while it waits, 18 and 19 after.
    ASSERT_EQ(sizes.size(), 19u);
    EXPECT_GE(sizes[16], 5000u);
    EXPECT_LE(sizes[17], 64u);
    EXPECT_LE(sizes[18], 64u);
}

}  // namespace
