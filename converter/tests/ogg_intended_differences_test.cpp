#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ogg_damage.hpp"
#include "ogg_differences.hpp"
#include "ogg_intended_differences.hpp"
#include "ogg_pages.hpp"

namespace {

using ogg_damage::page_bytes;
using ogg_differences::comparison;
using ogg_differences::difference;
using ogg_differences::reading;

std::vector<page_bytes> plus(std::vector<page_bytes> a, const std::vector<page_bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<page_bytes> without(std::vector<page_bytes> pages, std::size_t from, std::size_t to) {
    pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(from), pages.begin() + static_cast<std::ptrdiff_t>(to));
    return pages;
}

ogg_reference::decode decoded(const std::vector<page_bytes>& pages) { return ogg_reference::decode_bytes(ogg_pages::joined(pages)); }

// A reading made of the reference's frames of some of its streams, each cut to its first `keep` frames
// (all of them where keep is -1), with a warning.
struct part {
    std::size_t stream;
    long keep = -1;
};

reading reading_of(const ogg_reference::decode& d, const std::vector<part>& parts, const std::string& warning) {
    reading r;
    r.rate = d.streams.at(parts.front().stream).rate;
    r.channels = d.streams.at(parts.front().stream).channels;
    for (const part& p : parts) {
        const ogg_reference::stream& s = d.streams.at(p.stream);
        const std::size_t n = p.keep < 0 ? s.samples.size() : static_cast<std::size_t>(p.keep) * static_cast<std::size_t>(s.channels);
        for (std::size_t i = 0; i < n; ++i) r.samples.push_back(static_cast<std::int16_t>(ogg_differences::rounded(s.samples[i])));
    }
    r.warning = warning;
    return r;
}

reading refusal(const std::string& message) {
    reading r;
    r.refusal = message;
    return r;
}

const ogg_differences::intended_difference& entry_named(const std::string& name) {
    for (const auto& entry : ogg_differences::intended_differences())
        if (entry.name == name) return entry;
    throw std::invalid_argument("no entry " + name);
}

page_bytes with_sequence(page_bytes page, std::uint32_t sequence) {
    ogg_damage::set_u32(page, 18, sequence);
    ogg_damage::reseal(page);
    return page;
}

// Each entry of the table of intended differences covers the reading it is there for, and refuses
// readings just past it: judged with that entry alone, every difference of a covered reading is intended,
// and a refused reading keeps one that is not. Every entry of the table has a refused reading here.
TEST(OggIntendedDifferences, EachEntryRefusesAReadingPastIt) {
    const std::vector<page_bytes> a = ogg_damage::link_pages(0, 3, 0);  // 13,230 frames, stereo at 44.1 kHz
    const std::vector<page_bytes> b = ogg_damage::link_pages(1, 7, 0);  // 15,434 frames, stereo at 44.1 kHz
    const std::vector<page_bytes> m = ogg_damage::link_pages(5, 9, 0);  // mono at 22.05 kHz
    const std::vector<page_bytes> other = ogg_damage::other_codec_stream(500, 3);
    const std::string damaged = "the input is damaged: data of its Ogg stream is missing or does not decode at frame 1 in link 1";
    const std::string not_read = "the input is damaged: 456 bytes of its Ogg stream belong to no link and are not read, between links 1 and 2";
    const std::string granule = "the input is damaged: a granule position of its Ogg stream cannot be right in link 1 (it goes back); the "
                                "frames that decode are written, 28664 in all";

    const ogg_reference::decode ab = decoded(plus(a, b));
    ogg_reference::decode ab_slow = ab;  // its first link at a rate the converter does not read
    ab_slow.streams[0].rate = 7000;
    ogg_reference::decode ab_wide = ab;  // its first link in more channels than the converter reads
    ab_wide.streams[0].channels = 300;
    ogg_reference::decode ab_hole = ab;  // its first link with a hole in it
    ab_hole.streams[0].holes = 1;
    ab_hole.streams[0].hole_pages = {4};
    // Its first link's first granule position of audio behind the samples that page's packets decode.
    ogg_reference::decode ab_early_granule = ab;
    ab_early_granule.streams[0].first_audio_granule = 100;
    ab_early_granule.streams[0].samples_to_first_granule = 704;
    // A's audio after B's first pages: every page of A's audio comes late.
    const ogg_reference::decode late = decoded(plus(plus({a[0], a[1], b[0], b[1]}, without(a, 0, 2)), without(b, 0, 2)));
    const ogg_reference::decode late_headers_only = decoded(plus({a[0], a[1], b[0], b[1]}, without(a, 0, 2)));
    // A's last page after the first page of another codec's stream of B's link, that goes on past it.
    const ogg_reference::decode other_early =
        decoded(plus(plus(without(a, a.size() - 1, a.size()), {other[0], a.back(), b[0], other[1], b[1], other[2]}), without(b, 0, 2)));
    const ogg_reference::decode a_m_b = decoded(plus(plus(a, m), b));
    std::vector<char> garbage_between = ogg_pages::joined(a);
    garbage_between.insert(garbage_between.end(), 100, 'x');
    const std::vector<char> b_bytes = ogg_pages::joined(b);
    garbage_between.insert(garbage_between.end(), b_bytes.begin(), b_bytes.end());
    const ogg_reference::decode garbage = ogg_reference::decode_bytes(garbage_between);
    // A Vorbis first page of its own serial number, alone between two links.
    page_bytes stray = m[0];
    ogg_damage::set_u32(stray, 14, 99);
    ogg_damage::reseal(stray);
    const ogg_reference::decode stray_between = decoded(plus(plus(a, {stray}), b));
    // B's first page and a page of its audio without its header page, in A's run of first pages; and B the
    // same as a link of its own, after A.
    const ogg_reference::decode stray_beside = decoded(plus({a[0], b[0], b[2]}, without(a, 0, 1)));
    const ogg_reference::decode b_without_headers = decoded(plus(a, without(b, 1, 2)));
    // Another codec's stream with a page after its end, beside A; and A with a page after its end.
    const ogg_reference::decode other_after_end =
        decoded(plus(plus(a, other), {ogg_pages::make_page(500, 1, 0, 3, {std::vector<char>(200, 3)})}));
    const ogg_reference::decode a_after_end = decoded(plus(plus(a, {a[3]}), b));
    // A with its first page numbered 5 (a hole after it), or with its page 4 numbered 40 (a hole inside).
    std::vector<page_bytes> a_first_renumbered = a;
    a_first_renumbered[0] = with_sequence(a[0], 5);
    std::vector<page_bytes> a_inside_renumbered = a;
    a_inside_renumbered[4] = with_sequence(a[4], 40);
    const ogg_reference::decode hole_after_first = decoded(a_first_renumbered);
    const ogg_reference::decode hole_inside = decoded(a_inside_renumbered);

    reading changed_sample = reading_of(ab_hole, {{0, 13230 - 500}, {1}}, damaged);
    changed_sample.samples[2000] = static_cast<std::int16_t>(changed_sample.samples[2000] + 1000);
    reading unlike_after = reading_of(a_m_b, {{0}}, not_read);
    for (int i = 0; i < 2 * 15434; ++i) unlike_after.samples.push_back(static_cast<std::int16_t>((i * 7919) % 20000 - 10000));

    struct entry_case {
        std::string entry;
        std::string name;
        ogg_reference::decode reference;
        reading reader;
        bool covered;
    };
    const std::vector<entry_case> cases = {
        {"layout out of range", "a first link at 7 kHz, refused", ab_slow, refusal("Invalid sample rate: 7000"), true},
        {"layout out of range", "a first link at 44.1 kHz, refused for its rate", ab, refusal("Invalid sample rate: 44100"), false},
        {"layout out of range", "a first link at 7 kHz, refused for another reason", ab_slow, refusal("Could not open file."), false},
        {"layout out of range", "a first link of 300 channels, refused", ab_wide, refusal("Invalid number of channels: 300"), true},
        {"layout out of range", "a first link of 2 channels, refused for its channels", ab, refusal("Invalid number of channels: 2"), false},

        {"first granule position behind the frames", "the granule warning alone", ab_early_granule, reading_of(ab, {{0}, {1}}, granule), true},
        {"first granule position behind the frames", "the granule warning and another", ab_early_granule,
         reading_of(ab, {{0}, {1}}, granule + "; " + damaged), false},
        {"first granule position behind the frames", "the granule warning where no granule is behind", ab,
         reading_of(ab, {{0}, {1}}, granule), false},
        {"first granule position behind the frames", "the granule warning and a link cut short", ab_early_granule,
         reading_of(ab, {{0, 13000}, {1}}, granule), false},

        {"a link's own length", "a link with a hole cut 500 frames short", ab_hole, reading_of(ab_hole, {{0, 13230 - 500}, {1}}, damaged), true},
        {"a link's own length", "a link with a hole cut 1,025 frames short", ab_hole, reading_of(ab_hole, {{0, 13230 - 1025}, {1}}, damaged),
         false},
        {"a link's own length", "a link without a hole cut 500 frames short", ab, reading_of(ab, {{0, 13230 - 500}, {1}}, damaged), false},
        {"a link's own length", "a link with a hole cut short without a warning", ab_hole, reading_of(ab_hole, {{0, 13230 - 500}, {1}}, ""),
         false},
        {"a link's own length", "a link with a hole cut short, a sample of it changed", ab_hole, changed_sample, false},

        {"late pages dropped", "a link whose audio all came late, dropped", late, reading_of(late, {{1}}, damaged), true},
        {"late pages dropped", "the same link giving 1,000 frames", late, reading_of(late, {{0, 1000}, {1}}, damaged), false},
        {"late pages dropped", "the same link dropped without a warning", late, reading_of(late, {{1}}, ""), false},
        {"late pages dropped", "a link of no late page dropped", ab, reading_of(ab, {{1}}, damaged), false},
        {"late pages dropped", "a file of late audio alone, refused", late_headers_only, refusal("Invalid / Empty File"), true},
        {"late pages dropped", "a file with a link in time, refused", ab, refusal("Invalid / Empty File"), false},

        {"another codec's pages across a link's end", "its pages told as not read", other_early, reading_of(other_early, {{0}, {2}}, not_read),
         true},
        {"another codec's pages across a link's end", "pages told as not read where no other codec's stream crosses", ab,
         reading_of(ab, {{0}, {1}}, not_read), false},
        {"another codec's pages across a link's end", "its pages told as not read, and a link cut short", other_early,
         reading_of(other_early, {{0, 13000}, {2}}, not_read), false},

        {"past an unread link of another layout", "the link after it given", a_m_b, reading_of(a_m_b, {{0}, {2}}, not_read), true},
        {"past an unread link of another layout", "frames of no link after it", a_m_b, unlike_after, false},
        {"past an unread link of another layout", "the link after it given, the link in another layout not told", a_m_b,
         reading_of(a_m_b, {{0}, {2}}, damaged), false},

        {"bytes that are no page, nothing lost", "not told", garbage, reading_of(garbage, {{0}, {1}}, ""), true},
        {"bytes that are no page, nothing lost", "not told, with a link cut short", garbage, reading_of(garbage, {{0}, {1, 15000}}, ""), false},

        {"stray first page", "not told", stray_between, reading_of(stray_between, {{0}, {2}}, ""), true},
        {"stray first page", "not told, with a link cut short", stray_between, reading_of(stray_between, {{0}, {2, 15000}}, ""), false},
        {"stray first page", "a stream without its header page beside the link's, not told", stray_beside,
         reading_of(stray_beside, {{0}}, ""), true},
        {"stray first page", "a link without its header page, not told", b_without_headers, reading_of(b_without_headers, {{0}}, ""),
         false},

        {"another codec's page after its end", "not told", other_after_end, reading_of(other_after_end, {{0}}, ""), true},
        {"another codec's page after its end", "a Vorbis page after its end, not told", a_after_end, reading_of(a_after_end, {{0}, {1}}, ""),
         false},

        {"hole after a first page", "not told", hole_after_first, reading_of(hole_after_first, {{0}}, ""), true},
        {"hole after a first page", "a hole inside a link, not told", hole_inside, reading_of(hole_inside, {{0}}, ""), false},
    };
    std::set<std::string> refusing;
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.entry + ": " + c.name);
        const comparison compared = ogg_differences::compare(c.reference, c.reader);
        const std::vector<difference> found = ogg_differences::differences(compared, {entry_named(c.entry)});
        ASSERT_FALSE(found.empty()) << ogg_differences::describe(compared, found);
        EXPECT_EQ(ogg_differences::intended(found), c.covered) << ogg_differences::describe(compared, found);
        if (!c.covered) refusing.insert(c.entry);
    }
    for (const auto& entry : ogg_differences::intended_differences()) {
        if (entry.covers) {
            EXPECT_EQ(refusing.count(entry.name), 1u) << "no reading that \"" << entry.name << "\" refuses";
        }
    }
}

// An entry that names a rule of the reader binds the reader to the reference that follows the rule: a
// reading the ruled reference does not give is not intended, with the whole table.
TEST(OggIntendedDifferences, ARuleRefusesWhatItsReferenceDoesNotGive) {
    const std::vector<page_bytes> a = ogg_damage::link_pages(0, 3, 0);
    const std::vector<page_bytes> b = ogg_damage::link_pages(1, 7, 0);
    std::vector<page_bytes> first_page_end = a;
    first_page_end[0][5] = static_cast<char>(first_page_end[0][5] | 4);
    ogg_damage::reseal(first_page_end[0]);
    // A copy of A's first page after its page 3.
    std::vector<page_bytes> stray_copy = a;
    stray_copy.insert(stray_copy.begin() + 4, a[0]);
    // A's page 4 with a granule position below -2^62.
    std::vector<page_bytes> low_granule = a;
    for (std::size_t i = 6; i < 14; ++i) low_granule[4][i] = 0;
    low_granule[4][13] = static_cast<char>(0x80);
    ogg_damage::reseal(low_granule[4]);
    struct rule_case {
        std::string entry;
        std::vector<page_bytes> pages;
    };
    const std::vector<rule_case> cases = {
        {"end flag on a first page", plus(first_page_end, b)},
        {"stray first page of an open stream's serial", plus(stray_copy, b)},
        {"granule position below -2^62", plus(low_granule, b)},
    };
    const auto& table = ogg_differences::intended_differences();
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::vector<char> image = ogg_pages::joined(c.pages);
        const ogg_differences::verdict right = ogg_differences::judge(image, table);
        EXPECT_TRUE(right.intended()) << ogg_differences::describe(right.judged, right.found);
        EXPECT_EQ(right.rules, std::vector<std::string>{c.entry});
        // The ruled reference's frames of the first link, its last 4,096 frames left out; or the file refused.
        ogg_reference::rules all = ogg_reference::rules::all();
        const ogg_reference::decode ruled = ogg_reference::decode_bytes(image, all);
        ASSERT_FALSE(ruled.streams.empty());
        reading cut;
        cut.rate = ruled.streams[0].rate;
        cut.channels = ruled.streams[0].channels;
        for (const ogg_reference::stream& s : ruled.streams) {
            if (s.frames() == 0) continue;
            const std::size_t keep = cut.samples.empty() ? s.samples.size() - 4096 * 2 : s.samples.size();
            for (std::size_t i = 0; i < keep; ++i) cut.samples.push_back(static_cast<std::int16_t>(ogg_differences::rounded(s.samples[i])));
        }
        cut.warning = "the input is damaged: data of its Ogg stream is missing or does not decode at frame 9000 in link 1";
        for (const reading& wrong : {cut, refusal("Invalid / Empty File")}) {
            const ogg_differences::verdict v = ogg_differences::judge(image, wrong, table);
            EXPECT_FALSE(v.intended()) << ogg_differences::describe(v.judged, v.found);
        }
    }
}

}  // namespace
