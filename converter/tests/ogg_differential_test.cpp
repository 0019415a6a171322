#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "media_support.hpp"
#include "ogg_damage.hpp"
#include "ogg_differences.hpp"
#include "ogg_intended_differences.hpp"
#include "ogg_judge.hpp"
#include "ogg_pages.hpp"

namespace {

using ogg_damage::page_bytes;
using ogg_differences::difference;

std::vector<std::int16_t> rounded_samples(const ogg_reference::stream& s) {
    std::vector<std::int16_t> out;
    for (const float f : s.samples) out.push_back(static_cast<std::int16_t>(ogg_differences::rounded(f)));
    return out;
}

// The reference decodes as libvorbisfile (sox) does: a file's samples within rounding, and a file of two
// links under one serial number as two streams.
TEST(OggReference, DecodesAsLibvorbisfile) {
    const ogg_reference::decode one = ogg_reference::decode_bytes(media_support::fixture_chars("vorbis.ogg"));
    ASSERT_EQ(one.streams.size(), 1u);
    const std::vector<char> raw = media_support::fixture_chars("vorbis.raw");
    const ogg_reference::stream& s = one.streams[0];
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.rate, 44100);
    EXPECT_TRUE(s.ended);
    ASSERT_EQ(s.frames(), 22050u);
    ASSERT_EQ(s.samples.size() * 2, raw.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        const auto sox = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) | static_cast<unsigned char>(raw[2 * i + 1]) << 8);
        if (!ogg_differences::same_sample(sox, s.samples[i])) ++off;
    }
    EXPECT_EQ(off, 0u);

    const ogg_reference::decode two = ogg_reference::decode_bytes(media_support::fixture_chars("chain_one_serial.ogg"));
    ASSERT_EQ(two.streams.size(), 2u);
    EXPECT_EQ(two.streams[0].serial, two.streams[1].serial);
    EXPECT_EQ(two.streams[0].samples, two.streams[1].samples);
    EXPECT_EQ(two.orphan_pages + two.garbage_bytes + two.tail_bytes, 0);
}

// Where libogg's readers would lose or repeat audio that the file holds, the reference decodes each link
// whole, once, and meets no hole: the frames of each link's own decode, judged as the damaged chains are.
TEST(OggReference, DecodesWhatTheFileHolds) {
    using ogg_damage::link_pages;
    const auto plus = [](std::vector<page_bytes> a, const std::vector<page_bytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<page_bytes> a = link_pages(0, 3, 0);
    const std::vector<page_bytes> b = link_pages(1, 7, 0);
    const std::vector<page_bytes> a0 = link_pages(0, 0, 0);  // under serial number 0
    const std::vector<page_bytes> b0 = link_pages(1, 0, 0);
    std::vector<page_bytes> first_twice = a;
    first_twice.insert(first_twice.begin() + 1, a[0]);
    std::vector<page_bytes> page_twice = a;
    page_twice.insert(page_twice.begin() + 5, a[4]);
    std::vector<page_bytes> page_again_later = a;
    page_again_later.insert(page_again_later.begin() + 6, a[4]);
    std::vector<page_bytes> flag_inside = a;
    flag_inside[4][5] = static_cast<char>(flag_inside[4][5] | 4);
    ogg_damage::reseal(flag_inside[4]);
    const auto late_last = [&plus](const std::vector<page_bytes>& x, const std::vector<page_bytes>& y) {
        std::vector<page_bytes> out(x.begin(), x.end() - 1);
        out.push_back(y[0]);
        out.push_back(x.back());
        return plus(out, std::vector<page_bytes>(y.begin() + 1, y.end()));
    };
    struct held_case {
        std::string name;
        std::vector<page_bytes> pages;
        std::vector<std::size_t> kinds;  // the pool links it holds
    };
    const std::vector<held_case> cases = {
        {"page numbers crossing 2^32", link_pages(0, 3, 0xfffffffdu), {0}},
        {"a link with two copies of its first page", plus(first_twice, b), {0, 1}},
        {"a page given twice", plus(page_twice, b), {0, 1}},
        {"a page given again after the next", plus(page_again_later, b), {0, 1}},
        {"an end flag on a page inside a link", plus(flag_inside, b), {0, 1}},
        {"a link's last page after the next link's first page", late_last(a, b), {0, 1}},
        {"the same under serial number 0", late_last(a0, b0), {0, 1}},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        const ogg_reference::decode d = ogg_reference::decode_bytes(ogg_pages::joined(c.pages));
        ogg_damage::chain chain;
        chain.kinds = c.kinds;
        const ogg_judge::judgement j = ogg_judge::judge_reference(chain, d);
        EXPECT_TRUE(j.right()) << j.describe();
        EXPECT_EQ(j.lost_frames(), 0u) << j.describe();
        for (const ogg_reference::stream& s : d.streams) EXPECT_EQ(s.holes, 0) << "serial " << s.serial;
    }
}

// The comparison finds what it looks for: readings made from the reference's own decode of an intact
// chain, then changed as a faulty reader would change them; no entry of the table excuses them.
TEST(OggDifferences, FindTheFaultsOfAReading) {
    const ogg_reference::decode reference = ogg_reference::decode_bytes(
        ogg_pages::joined({ogg_pages::joined(ogg_damage::link_pages(0, 11, 0)), ogg_pages::joined(ogg_damage::link_pages(1, 12, 0))}));
    ASSERT_EQ(reference.streams.size(), 2u);
    const std::vector<std::int16_t> a = rounded_samples(reference.streams[0]);
    const std::vector<std::int16_t> b = rounded_samples(reference.streams[1]);
    const auto reading = [&](std::vector<std::int16_t> samples, const std::string& warning) {
        ogg_differences::reading r;
        r.rate = 44100;
        r.channels = 2;
        r.samples = std::move(samples);
        r.warning = warning;
        return r;
    };
    const auto joined = [](std::vector<std::int16_t> x, const std::vector<std::int16_t>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    // The first link with 4096 of its frames given twice, or cut short by 4096 frames.
    std::vector<std::int16_t> repeated = a;
    repeated.insert(repeated.begin() + 8192 * 2, a.begin() + 4096 * 2, a.begin() + 8192 * 2);
    const std::vector<std::int16_t> short_a(a.begin(), a.end() - 4096 * 2);
    const std::vector<std::int16_t> short_b(b.begin(), b.end() - 4096 * 2);
    // The second link's samples as a decode through another setup would give them: none of them its own.
    std::vector<std::int16_t> foreign = b;
    for (std::size_t i = 0; i < foreign.size(); ++i) foreign[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    ogg_differences::reading refused;
    refused.refusal = "Could not open file.";
    struct fault_case {
        std::string name;
        ogg_differences::reading reader;
        std::vector<difference::kind> found;
    };
    const std::vector<fault_case> cases = {
        {"the reference's own samples", reading(joined(a, b), ""), {}},
        {"a run of frames repeated", reading(joined(repeated, b), ""), {difference::frames, difference::repeated_audio}},
        {"a link of foreign audio", reading(joined(a, foreign), ""), {difference::frames, difference::foreign_audio}},
        {"frames lost with no warning", reading(joined(short_a, b), ""), {difference::frames, difference::silent_loss}},
        // Of an intact chain, a loss with a warning is a warning where the reference met no damage too.
        {"frames lost with a warning", reading(joined(short_a, b), "damaged"), {difference::frames, difference::needless_warning}},
        {"the second link lost", reading(a, "damaged"), {difference::frames, difference::needless_warning}},
        {"a warning of nothing", reading(joined(a, b), "damaged"), {difference::needless_warning}},
        {"the file refused", refused, {difference::refused}},
        // Losses told as readers tell an announced length, or bytes of no link, where neither is so.
        {"the last link cut short, told as going on past the announced length",
         reading(joined(a, short_b), "the input goes on past the 24568 frames that its Ogg stream announces (a wrong last granule "
                                     "position, or a file changed while it was read); it is read up to there"),
         {difference::frames, difference::needless_warning}},
        {"the first link cut short, told as bytes of no link",
         reading(joined(short_a, b), "the input is damaged: 3000 bytes of its Ogg stream belong to no link and are not read, between "
                                     "links 1 and 2"),
         {difference::frames, difference::needless_warning}},
    };
    // Judged with no entry and with the whole table: the table excuses none of these faults.
    const std::vector<std::vector<ogg_differences::intended_difference>> tables = {{}, ogg_differences::intended_differences()};
    for (const auto& table : tables)
        for (const fault_case& c : cases) {
            SCOPED_TRACE(c.name + (table.empty() ? " (no entry)" : " (the whole table)"));
            const std::vector<difference> found = ogg_differences::differences(ogg_differences::compare(reference, c.reader), table);
            std::vector<difference::kind> kinds;
            for (const difference& d : found) {
                kinds.push_back(d.what);
                EXPECT_EQ(d.intended, "");
            }
            EXPECT_EQ(kinds, c.found);
        }
}

// Damage that earlier readers decoded wrongly, made on links of the pool: each decodes as the
// reference does, or differs from it only as intended.
TEST(OggDifferential, KnownDamageDecodesAsTheReference) {
    using ogg_damage::link_pages;
    const auto without = [](std::vector<page_bytes> pages, std::size_t from, std::size_t to) {
        pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(from), pages.begin() + static_cast<std::ptrdiff_t>(to));
        return pages;
    };
    const auto plus = [](std::vector<page_bytes> a, const std::vector<page_bytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<page_bytes> x = link_pages(0, 0, 0);  // 0.3 s stereo at 44.1 kHz, serial 0
    const std::vector<page_bytes> y = link_pages(5, 0, 0);  // 0.3 s mono at 22.05 kHz, serial 0
    const std::vector<page_bytes> z = link_pages(1, 7, 0);
    // A copy of a link's first page after its page 3, and its page 4 lost.
    std::vector<page_bytes> copy_then_loss = without(x, 4, 5);
    copy_then_loss.insert(copy_then_loss.begin() + 4, x[0]);
    // A link of another codec's stream and a Vorbis stream that lost every page but its first.
    const std::vector<page_bytes> other = ogg_damage::other_codec_stream(500, 3);
    const std::vector<page_bytes> muxed_lost = {other[0], link_pages(2, 9, 0)[0], other[1], other[2]};
    // Two links whose pages interleave: the second's first pages come between the first's header pages and
    // its audio.
    const std::vector<page_bytes> a = link_pages(0, 3, 0);
    const std::vector<page_bytes> b = link_pages(1, 7, 0);
    const std::vector<page_bytes> interleaved = plus(plus({a[0], a[1], b[0], b[1]}, without(a, 0, 2)), without(b, 0, 2));
    // A link's audio after the header pages of a link of headers alone: nothing of the link read is audio.
    const std::vector<page_bytes> audio_after_headers_only = plus({a[0], a[1], b[0], b[1]}, without(a, 0, 2));
    // A link whose stream of another codec has its first page before the last page of the link before.
    const std::vector<page_bytes> other_early =
        plus(plus(without(a, a.size() - 1, a.size()), {other[0], a.back(), b[0], other[1], b[1], other[2]}), without(b, 0, 2));
    // Two links under serial number 0, the second numbered from 300: the first's last page after the
    // second's first two pages; and after the second's first page, followed by copies of the first's last
    // two pages.
    const std::vector<page_bytes> u = link_pages(0, 0, 0);
    const std::vector<page_bytes> v = link_pages(1, 0, 300);
    const std::vector<page_bytes> late_past_two =
        plus(plus(without(u, u.size() - 1, u.size()), {v[0], v[1], u.back()}), without(v, 0, 2));
    const std::vector<page_bytes> late_then_copies =
        plus(plus(without(u, u.size() - 1, u.size()), {v[0], u.back(), u[u.size() - 2], u.back()}), without(v, 0, 1));
    // A link's page 3 given again after its page 4, then the next link.
    std::vector<page_bytes> again_after_next = u;
    again_after_next.insert(again_after_next.begin() + 5, u[3]);
    struct known_case {
        std::string name;
        std::vector<page_bytes> pages;
        // The rules of the reader that make it differ from the plain reference, and the entry of the table
        // that covers the other differences; neither: no difference at all.
        std::vector<std::string> rules;
        std::string intended;
    };
    const std::string stray_first_page = "stray first page of an open stream's serial";
    const std::string late = "late pages dropped";
    const std::vector<known_case> cases = {
        {"a link numbered from 1", link_pages(0, 3, 1), {}, ""},
        {"a link numbered from 1000, then another", plus(link_pages(0, 3, 1000), z), {}, ""},
        {"a link's last two pages again after it", plus(plus(x, {x[x.size() - 2], x.back()}), z), {}, ""},
        {"X, then Y under the same serial number without its first page", plus(x, without(y, 0, 1)), {}, ""},
        {"a copy of a link's first page, then a page lost", plus(copy_then_loss, z), {stray_first_page}, ""},
        {"a muxed link whose Vorbis stream lost its pages after the first", plus(plus(z, muxed_lost), link_pages(3, 8, 0)), {}, ""},
        {"two links interleaved", interleaved, {}, late},
        {"a link's audio after the header pages of another", audio_after_headers_only, {}, late},
        {"a link's pages after a page of audio of another without its header page", plus({a[0], b[0], b[2]}, without(a, 0, 1)), {},
         "stray first page"},
        {"the same, then a link in another layout", plus(audio_after_headers_only, link_pages(5, 9, 0)), {}, late},
        {"a link's last page after the next link's first two pages, one serial number", late_past_two, {}, late},
        {"a link's last page after the next link's first page, then copies of its last two pages, one serial number",
         late_then_copies, {}, ""},
        {"a page given again after the next page", plus(again_after_next, z), {}, ""},
        {"another codec's first page before the last page of the link before its own", other_early, {},
         "another codec's pages across a link's end"},
    };
    for (const known_case& c : cases) {
        SCOPED_TRACE(c.name);
        const ogg_differences::verdict v =
            ogg_differences::judge(ogg_pages::joined(c.pages), ogg_differences::intended_differences());
        EXPECT_TRUE(v.intended()) << ogg_differences::describe(v.judged, v.found);
        EXPECT_EQ(v.rules, c.rules);
        EXPECT_EQ(v.equal, c.rules.empty() && c.intended.empty());
        for (const difference& d : v.found) EXPECT_EQ(d.intended, c.intended);
    }
}

// Seeded chains of three links, each with one to three damages, judged against the undamaged chain's own
// decode: the reader's (it reads the undamaged chain as each link alone, and loses of the damaged one no
// more than the damages destroyed, gives nothing twice and no audio unlike the file's), and the
// reference's likewise; and the reader's frames and warnings are the reference's, but for the table's
// intended differences. The 300 chains of make test run in three blocks of seeds, side by side; with
// OGG_DIFF_SEEDS set, the first block runs that many chains from OGG_DIFF_FIRST_SEED (1) and the others
// nothing.
class OggDifferentialSeeds : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(OggDifferentialSeeds, DamagedChainsLoseOnlyWhatTheirDamageDestroyed) {
    const char* count = std::getenv("OGG_DIFF_SEEDS");
    const char* first_seed = std::getenv("OGG_DIFF_FIRST_SEED");
    if (count != nullptr && GetParam() != 1) GTEST_SKIP() << "OGG_DIFF_SEEDS runs its chains in the first block";
    const std::uint32_t seeds = count != nullptr ? static_cast<std::uint32_t>(std::stoul(count)) : 100;
    const std::uint32_t first =
        count != nullptr ? (first_seed != nullptr ? static_cast<std::uint32_t>(std::stoul(first_seed)) : 1) : GetParam();
    struct tally {
        std::uint32_t right = 0;
        std::uint32_t twice = 0;
        std::uint64_t lost = 0;
        std::uint64_t lost_beyond = 0;
        std::vector<std::uint32_t> failing;
    };
    tally reader_tally;
    tally reference_tally;
    std::uint32_t equal = 0;
    std::map<std::string, int> intended;
    std::map<std::string, std::string> intended_seeds;  // the first few seeds of each entry
    std::map<std::string, int> ruled;
    std::vector<std::uint32_t> intact_failing;
    std::vector<std::uint32_t> comparison_failing;
    // OGG_DIFF_SHOW sets how many characters of the failing chains' descriptions are shown (20,000).
    const char* show_most = std::getenv("OGG_DIFF_SHOW");
    const std::size_t shown_most = show_most != nullptr ? std::stoul(show_most) : 20000;
    std::string shown;
    const auto show = [&](std::uint32_t seed, const ogg_damage::chain& chain, const std::string& what) {
        if (shown.size() < shown_most) shown += "seed " + std::to_string(seed) + ":\n" + chain.description() + what;
    };
    const auto count_in = [](tally& t, const ogg_judge::judgement& j, std::uint32_t seed) {
        if (j.right()) ++t.right;
        if (j.has(ogg_judge::fault::twice)) ++t.twice;
        t.lost += j.lost_frames();
        t.lost_beyond += j.frames_of(ogg_judge::fault::lost);
        if (!j.right()) t.failing.push_back(seed);
    };
    for (std::uint32_t seed = first; seed < first + seeds; ++seed) {
        ogg_damage::generator g(seed);
        const ogg_damage::chain chain = g.damaged_chain();
        // The undamaged chain: every link the reader reads whole, and a warning only of a layout change.
        const ogg_differences::reading intact = ogg_differences::read_with_reader(chain.intact_image());
        const ogg_judge::judgement whole = ogg_judge::judge_reader({chain.pages, chain.kinds, {}, {}, {}, {}}, intact);
        const bool layout_change = intact.warning.find("changes format") != std::string::npos;
        if (!whole.right() || whole.lost_frames() > 0 || (!intact.warning.empty() && !layout_change)) {
            intact_failing.push_back(seed);
            show(seed, chain, "the undamaged chain: " + intact.warning + intact.refusal + "\n" + whole.describe());
        }
        const std::vector<char> image = chain.image();
        const ogg_differences::reading reading = ogg_differences::read_with_reader(image);
        const ogg_judge::judgement by_reader = ogg_judge::judge_reader(chain, reading);
        count_in(reader_tally, by_reader, seed);
        if (!by_reader.right())
            show(seed, chain, "reader (" + reading.refusal + reading.warning + "):\n" + by_reader.describe());
        const ogg_judge::judgement by_reference =
            ogg_judge::judge_reference(chain, ogg_reference::decode_bytes(image, ogg_reference::rules::all()));
        count_in(reference_tally, by_reference, seed);
        if (!by_reference.right()) show(seed, chain, "reference:\n" + by_reference.describe());
        const ogg_differences::verdict v = ogg_differences::judge(image, reading, ogg_differences::intended_differences());
        if (v.equal) ++equal;
        for (const std::string& rule : v.rules) ++ruled[rule];
        for (const difference& d : v.found)
            if (!d.intended.empty() && ++intended[d.intended] <= 5) intended_seeds[d.intended] += " " + std::to_string(seed);
        if (!v.intended()) {
            comparison_failing.push_back(seed);
            show(seed, chain, "reader against the reference:\n" + ogg_differences::describe(v.judged, v.found));
        }
    }
    const auto print = [&](const char* who, const tally& t) {
        std::cout << who << ": " << t.right << " of " << seeds << " damaged chains lose no more than their damage destroyed, "
                  << t.twice << " give audio twice; " << t.lost << " frames lost, " << t.lost_beyond << " beyond the damage\n";
    };
    print("reader", reader_tally);
    print("reference", reference_tally);
    std::cout << equal << " of " << seeds << " damaged chains decode as the reference; " << comparison_failing.size()
              << " differ from it as not intended\n";
    for (const auto& [name, n] : ruled) std::cout << "  " << n << " chains where a rule of the reader applies: " << name << "\n";
    for (const auto& [name, n] : intended)
        std::cout << "  " << n << " differences intended: " << name << " (seeds" << intended_seeds[name] << ")\n";
    const auto listed = [](const std::vector<std::uint32_t>& seeds_of) {
        std::string out;
        for (const std::uint32_t seed : seeds_of) out += " " + std::to_string(seed);
        return out;
    };
    std::string failed;
    if (!intact_failing.empty()) failed += "undamaged chains read otherwise than their links, seeds:" + listed(intact_failing) + "\n";
    if (!reader_tally.failing.empty()) failed += "the reader loses more than the damage, seeds:" + listed(reader_tally.failing) + "\n";
    if (!reference_tally.failing.empty())
        failed += "the reference loses more than the damage, seeds:" + listed(reference_tally.failing) + "\n";
    if (!comparison_failing.empty())
        failed += "the reader differs from the reference as not intended, seeds:" + listed(comparison_failing) + "\n";
    EXPECT_TRUE(failed.empty()) << failed << shown;
}

INSTANTIATE_TEST_SUITE_P(Blocks, OggDifferentialSeeds, ::testing::Values(1u, 101u, 201u));

}  // namespace
