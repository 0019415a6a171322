/*
 * Checks the judge of ogg_judge.hpp with decodes whose faults are known beforehand, then checks
 * the damage generator that supplies its chains. Small helpers cut stretches out of the pool
 * links' undamaged decodes and join them into pieces, so that a loss, a repeat or a swap is made
 * by choosing frame ranges. The first test runs a table of such pieces through the judge and
 * compares only the kinds of fault found. The second looks through the generator's descriptions
 * and allowances and decodes nothing. Pool decodes come from a cache that lasts for the whole run,
 * so each is made once per decoder.
 */
#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ogg_judge.hpp"

namespace {

using ogg_damage::allowance;
using ogg_judge::audio;
using ogg_judge::decoder;
using ogg_judge::fault;

// Frames [from, to) of a pool link's undamaged decode (to past the end: up to the end).
audio frames_of(std::size_t kind, std::size_t from, std::size_t to, decoder by = decoder::reader) {
    // A reference into the static map of truth_of, which stays valid when later calls add other
    // links, because a std::map does not move its entries.
    const audio& all = ogg_judge::truth_of(kind, by).frames;
    const auto c = static_cast<std::size_t>(all.channels);
    // The end is clipped first and the start then clipped to it, so a range wholly past the link
    // is empty instead of reversed. The table relies on this: frames_of(1, 12992 + 4096, 15434)
    // starts at 17,088 in a link of 15,434 frames and gives none.
    to = std::min(to, all.frames());
    from = std::min(from, to);
    audio out{all.rate, all.channels, {}};
    // Positions are in frames while the samples are interleaved, so both ends are multiplied by
    // the channel count: frame 100 of a stereo link starts at sample 200.
    out.samples.assign(all.samples.begin() + static_cast<std::ptrdiff_t>(from * c), all.samples.begin() + static_cast<std::ptrdiff_t>(to * c));
    return out;
}

// The -1 becomes the largest std::size_t, which frames_of clips to the link's length.
audio whole(std::size_t kind, decoder by = decoder::reader) { return frames_of(kind, 0, static_cast<std::size_t>(-1), by); }

// Frames that are no link's: a ramp, in a link's layout.
audio unlike(std::size_t kind, std::size_t n) {
    // Only the rate and channel count are taken from the link. The layout must match its
    // neighbours', since joined puts the samples into one piece.
    const audio& layout = ogg_judge::truth_of(kind, decoder::reader).frames;
    audio out{layout.rate, layout.channels, {}};
    // The values step by 7919 modulo 20000 and are shifted to -10000..9999, which fits 16 bits:
    // -10000, -2081, 5838 and so on.
    for (std::size_t i = 0; i < n * static_cast<std::size_t>(layout.channels); ++i)
        out.samples.push_back(static_cast<std::int16_t>((i * 7919) % 20000 - 10000));
    return out;
}

// Needs at least one part. The result takes the first part's layout and the others are not checked
// against it, so join only links of one layout.
audio joined(const std::vector<audio>& parts) {
    audio out{parts.front().rate, parts.front().channels, {}};
    for (const audio& a : parts) out.samples.insert(out.samples.end(), a.samples.begin(), a.samples.end());
    return out;
}

// A damage's allowance: a link's page, with or without its margin, or the whole link.
allowance page_of(int link, int page, bool margin = true) { return {link, false, page, margin, margin}; }
// The judge does not look at the page of an allowance for a whole link, so -1 is never used as an
// index.
allowance link_of(int link) { return {link, true, -1, false, true}; }

// The judge finds the faults of hand-made decodes of chains of pool links. The links of {0, 1, 2} are
// stereo at 44.1 kHz (13,230, 15,434 and 11,025 frames, long blocks of 2,048); link 1's page 3 holds its
// frames [2752, 7872), its page 4 [7872, 12992). Link 5 is mono at 22.05 kHz.
TEST(OggJudge, FindsTheFaultsOfADecode) {
    // An allowance names a link by its position in the chain, while `kinds` and the frame helpers
    // use its index in the pool. The two agree for {0, 1, 2} but not for {0, 5, 1}, where position
    // 1 is pool link 5. A reader case has one piece, or none for a refused file; a reference case
    // has a piece for each stream.
    struct judge_case {
        std::string name;
        std::vector<std::size_t> kinds;
        std::vector<allowance> allowed;
        std::vector<audio> pieces;
        bool warned;
        decoder by;
        std::vector<fault::kind> faults;
    };
    const std::vector<std::size_t> abc = {0, 1, 2};
    // With link 0 given first, the mono link at position 1 ends what the reader must give, so
    // position 2 is not required of it. The reference must still give all three.
    const std::vector<std::size_t> mono_between = {0, 5, 1};
    const auto r = decoder::reader;
    // The numbers sit on the edges of the rules. Page 4 of link 1 with its margin of 2 * 2048 =
    // 4096 may lose frames from 7872 - 4096 = 3776 to the link's end, as 12992 + 4096 is past
    // 15,434. Stopping at 3775 therefore loses one frame too many. The same allowance admits 4096
    // unlike frames, so 1000 pass and 4200 do not. Without a warning, 4096 lost frames pass and
    // 4097 are a fault.
    const std::vector<judge_case> cases = {
        {"every link whole", abc, {}, {joined({whole(0), whole(1), whole(2)})}, false, r, {}},
        {"a page lost with two long blocks on either side", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 7872 - 4096), frames_of(1, 12992 + 4096, 15434), whole(2)})}, true, r, {}},
        {"a frame more than two long blocks before the page", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 7872 - 4097), frames_of(1, 12992, 15434), whole(2)})}, true, r, {fault::lost}},
        {"a page's own frames, where it allows no more", abc, {page_of(1, 4, false)},
         {joined({whole(0), frames_of(1, 0, 7872), frames_of(1, 12992, 15434), whole(2)})}, true, r, {}},
        {"a page's frames and 100 more, where it allows no more", abc, {page_of(1, 4, false)},
         {joined({whole(0), frames_of(1, 0, 7772), frames_of(1, 12992, 15434), whole(2)})}, true, r, {fault::lost}},
        {"a link lost to its damaged headers", abc, {link_of(1)}, {joined({whole(0), whole(2)})}, true, r, {}},
        {"a link lost to no damage", abc, {page_of(0, 3)}, {joined({whole(0), whole(2)})}, true, r, {fault::lost}},
        {"a link lost without a warning", abc, {link_of(1)}, {joined({whole(0), whole(2)})}, false, r, {fault::silent_loss}},
        {"4,096 frames lost without a warning", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 7872), frames_of(1, 7872 + 4096, 15434), whole(2)})}, false, r, {}},
        {"4,097 frames lost without a warning", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 7872), frames_of(1, 7872 + 4097, 15434), whole(2)})}, false, r, {fault::silent_loss}},
        {"a page's frames given twice", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 12992), frames_of(1, 7872, 15434), whole(2)})}, true, r, {fault::twice}},
        {"frames given twice past the damage", abc, {},
         {joined({whole(0), frames_of(1, 0, 8192), frames_of(1, 4096, 15434), whole(2)})}, true, r, {fault::twice, fault::out_of_order}},
        {"two swapped pages decoded where they come", abc, {page_of(1, 3), page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 2752), frames_of(1, 7872, 12992), frames_of(1, 2752, 7872), frames_of(1, 12992, 15434),
                  whole(2)})},
         true, r, {}},
        {"a page out of place, undamaged", abc, {},
         {joined({whole(0), frames_of(1, 0, 2752), frames_of(1, 7872, 12992), frames_of(1, 2752, 7872), frames_of(1, 12992, 15434),
                  whole(2)})},
         true, r, {fault::out_of_order}},
        {"an earlier link's frames again", abc, {},
         {joined({whole(0), whole(1), frames_of(0, 0, 5000), whole(2)})}, true, r, {fault::twice, fault::out_of_order}},
        {"a block unlike the file's at a lost page", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 7872), unlike(1, 1000), frames_of(1, 12992, 15434), whole(2)})}, true, r, {}},
        {"more unlike frames than two long blocks", abc, {page_of(1, 4)},
         {joined({whole(0), frames_of(1, 0, 7872), unlike(1, 4200), frames_of(1, 12992, 15434), whole(2)})}, true, r, {fault::unlike}},
        {"a lost link's frames in its place unlike the file's", abc, {link_of(1)},
         {joined({whole(0), unlike(1, 15434), whole(2)})}, true, r, {fault::unlike}},
        {"unlike frames where the damage allows none", abc, {page_of(1, 4, false)},
         {joined({whole(0), frames_of(1, 0, 7872), unlike(1, 100), frames_of(1, 12992, 15434), whole(2)})}, true, r, {fault::unlike}},
        // The reader stops at a link in another layout; the links past it need not be given.
        {"the reader stops at a link in another layout", mono_between, {}, {whole(0)}, true, r, {}},
        {"the reader gives a link past one in another layout", mono_between, {}, {joined({whole(0), whole(1)})}, true, r, {}},
        {"the reader leaves out the first link", abc, {}, {joined({whole(1), whole(2)})}, true, r, {fault::lost}},
        {"the reader takes a later link's layout, the first link lost to no damage", mono_between, {}, {whole(5)}, true, r, {fault::lost}},
        {"the reader takes a later link's layout, the first link's headers lost", mono_between, {link_of(0)}, {whole(5)}, true, r, {}},
        {"the reader refuses a file of damaged headers", abc, {link_of(0), link_of(1), link_of(2)}, {}, true, r, {}},
        {"the reader refuses a file with a link whole", abc, {link_of(0), link_of(1)}, {}, true, r, {fault::lost}},
        // The reference gives each stream on its own, and must give every link.
        {"the reference gives every link, each in its layout", mono_between, {},
         {whole(0, decoder::reference), whole(5, decoder::reference), whole(1, decoder::reference)}, true, decoder::reference, {}},
        {"the reference leaves out a link in another layout", mono_between, {},
         {whole(0, decoder::reference), whole(1, decoder::reference)}, true, decoder::reference, {fault::lost}},
        {"the reference gives a link twice, in two streams", abc, {},
         {whole(0, decoder::reference), whole(1, decoder::reference), whole(1, decoder::reference), whole(2, decoder::reference)}, true,
         decoder::reference, {fault::twice}},
    };
    for (const judge_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const ogg_judge::link_truth*> links;
        // The truth must come from the same decoder as the pieces, since each decoder is judged
        // against its own undamaged decode.
        for (const std::size_t kind : c.kinds) links.push_back(&ogg_judge::truth_of(kind, c.by));
        const ogg_judge::judgement j = ogg_judge::judge(links, c.pieces, c.allowed, c.warned, c.by);
        std::vector<fault::kind> found;
        for (const fault& f : j.faults) found.push_back(f.what);
        // The judge lists faults link by link and then those of the whole decode. Sorting both
        // lists makes the order irrelevant, while a kind found for two links would still count
        // twice.
        std::sort(found.begin(), found.end());
        std::vector<fault::kind> expected = c.faults;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << j.describe();
    }
}

// Over the first 300 seeds the generator makes every kind of damage, and each damage that costs audio
// allows it: a kind that always drew again would never be judged.
TEST(OggJudge, TheGeneratorMakesEveryKindOfDamage) {
    // These are pieces of the wording of the generator's damage descriptions, found by substring
    // search. If that wording changes, the phrase here must change with it, or its count stays at
    // zero and the test fails.
    const std::vector<std::string> kinds = {"drop page",       "duplicate page",      "swap page",     "wrong checksum on",
                                            "bytes that are no page before", "end-of-stream flag set on", "sequence number",
                                            "copy of link",    "last two pages after them", ", inside its link", "late page",
                                            "granule position -1 on", "every audio page of link"};
    std::vector<int> made(kinds.size(), 0);
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        ogg_damage::generator g(seed);
        const ogg_damage::chain c = g.damaged_chain();
        // The search does not stop at the first match, so one description can count for several
        // phrases.
        for (const std::string& d : c.damages)
            for (std::size_t k = 0; k < kinds.size(); ++k)
                if (d.find(kinds[k]) != std::string::npos) ++made[k];
        for (const allowance& a : c.allowed) {
            EXPECT_TRUE(a.link >= 0 && a.link < 3) << c.description();
            if (!a.whole_link) {
                // Pages 0 and 1 have no frames of their own in make_link_truth, and the judge
                // passes over an allowance whose page is past the link's last, so a page outside
                // this range would not stand for lost audio. The lower bound is tested first,
                // which keeps a negative page from being cast to a huge index.
                EXPECT_TRUE(a.page >= 2 && static_cast<std::size_t>(a.page) <
                                               ogg_damage::link_pool()[c.kinds[static_cast<std::size_t>(a.link)]].pages.size())
                    << c.description();
            }
        }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_GT(made[k], 0) << kinds[k];
}

}  // namespace
