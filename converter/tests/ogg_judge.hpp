#pragma once

// A decode of a damaged chain (ogg_damage.hpp) judged against the undamaged chain's own decode, link by
// link. The decode's frames are cut into runs that equal a stretch of one link's undamaged frames; what
// is left are frames unlike any. Then:
// - a frame of a link given twice is a fault, and so is one of a run that goes back in its link or to an
//   earlier link, but where a damage allows the frame to be lost (a page out of place decoded where it is);
// - a link's frames that no run gives are lost, and may be lost only where a damage allows it (the whole
//   link, or a page's own frames, with up to two long blocks on either side where the page was lost);
// - frames unlike the undamaged decode come only near a lost page or an untrimmed last packet: up to two
//   long blocks for each such damage;
// - more than 4,096 frames lost without a warning is a fault.
// The wavcast reader gives one run of frames, in the layout of the first link it reads, and stops at a
// link in another layout: links past that one need not be given. The reference gives each stream's frames
// on their own, and every link must be given.

#include <ogg/ogg.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ogg_damage.hpp"
#include "ogg_differences.hpp"
#include "ogg_reference.hpp"

namespace ogg_judge {

// Decoded frames as 16-bit samples, interleaved, and their layout.
struct audio {
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
    bool same_layout(const audio& other) const { return rate == other.rate && channels == other.channels; }
};

inline audio of_reading(const ogg_differences::reading& r) { return {r.rate, r.channels, r.samples}; }

inline audio of_stream(const ogg_reference::stream& s) {
    audio out{s.rate, s.channels, {}};
    out.samples.reserve(s.samples.size());
    for (const float f : s.samples) out.samples.push_back(static_cast<std::int16_t>(ogg_differences::rounded(f)));
    return out;
}

// Windows of this many frames find where a run starts.
constexpr std::size_t window = 32;

// The hash of each window of frames of an audio: frame by frame, then rolled over the window.
inline std::vector<std::uint64_t> window_hashes(const audio& a) {
    const std::size_t n = a.frames();
    std::vector<std::uint64_t> out;
    if (n < window) return out;
    const auto c = static_cast<std::size_t>(a.channels);
    const auto frame_hash = [&](std::size_t f) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < c; ++i) h = (h ^ static_cast<std::uint16_t>(a.samples[f * c + i])) * 1099511628211ull;
        return h;
    };
    constexpr std::uint64_t base = 0x100000001b3ull;
    std::uint64_t top = 1;  // base^(window - 1)
    for (std::size_t i = 1; i < window; ++i) top *= base;
    std::uint64_t h = 0;
    for (std::size_t f = 0; f < window; ++f) h = h * base + frame_hash(f);
    out.push_back(h);
    for (std::size_t f = 1; f + window <= n; ++f) {
        h = (h - frame_hash(f - 1) * top) * base + frame_hash(f + window - 1);
        out.push_back(h);
    }
    return out;
}

// One link's undamaged decode: its frames, where each of its window hashes is, the frames of each of its
// pages (by their granule positions, [from, to)), and its long block's size.
struct link_truth {
    audio frames;
    std::unordered_multimap<std::uint64_t, std::size_t> windows;
    std::vector<std::pair<std::size_t, std::size_t>> page_frames;
    std::size_t long_block = 0;
};

inline link_truth make_link_truth(audio frames, const std::vector<ogg_damage::page_bytes>& pages) {
    link_truth t;
    t.frames = std::move(frames);
    const std::vector<std::uint64_t> hashes = window_hashes(t.frames);
    t.windows.reserve(hashes.size());
    for (std::size_t f = 0; f < hashes.size(); ++f) t.windows.emplace(hashes[f], f);
    std::int64_t before = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::int64_t granule = 0;
        for (std::size_t b = 0; b < 8; ++b) granule |= static_cast<std::int64_t>(static_cast<unsigned char>(pages[i][6 + b])) << (8 * b);
        if (i < 2 || granule == -1) granule = before;
        const auto clip = [&](std::int64_t g) { return static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(g, 0), static_cast<std::int64_t>(t.frames.frames()))); };
        t.page_frames.emplace_back(clip(before), clip(granule));
        before = std::max(before, granule);
    }
    // The identification header's blocksizes: the long one's exponent in the high nibble of its byte 28.
    const std::size_t header = 27 + static_cast<unsigned char>(pages.at(0)[26]);
    t.long_block = std::size_t{1} << ((static_cast<unsigned char>(pages.at(0)[header + 28]) >> 4) & 15);
    return t;
}

enum class decoder { reader, reference };

// The undamaged decode of a link of the pool, as a decoder makes it of the link alone (its frames do not
// depend on its serial or sequence numbers, nor on another codec's stream beside it).
inline const link_truth& truth_of(std::size_t kind, decoder by) {
    static std::map<std::pair<std::size_t, decoder>, link_truth> made;
    const auto key = std::make_pair(kind, by);
    auto found = made.find(key);
    if (found != made.end()) return found->second;
    const std::vector<ogg_damage::page_bytes> pages = ogg_damage::link_pool().at(kind).pages;
    const std::vector<char> image = ogg_pages::joined(pages);
    audio frames;
    if (by == decoder::reader) {
        frames = of_reading(ogg_differences::read_with_reader(image));
    } else {
        const ogg_reference::decode d = ogg_reference::decode_bytes(image);
        if (!d.streams.empty()) frames = of_stream(d.streams.front());
    }
    return made.emplace(key, make_link_truth(std::move(frames), pages)).first->second;
}

// A run of a decode's frames equal to a stretch of a link's undamaged frames.
struct run {
    std::size_t piece;  // which of the decode's pieces (the reader has one; the reference one a stream)
    std::size_t at;     // where it starts in the piece
    std::size_t link;
    std::size_t frame;  // where it starts in the link
    std::size_t length;
};

struct fault {
    enum kind {
        lost,          // frames of a link lost beyond what its damages allow
        twice,         // frames of a link given twice
        out_of_order,  // frames of a run that goes back in its link or to an earlier link, beyond the damage
        unlike,        // frames unlike the undamaged decode, beyond what the damages allow
        silent_loss,   // more than 4,096 frames lost, and no warning
    };
    kind what;
    std::size_t link;    // the link, or `none`
    std::size_t frames;  // how many frames
};

constexpr std::size_t none = static_cast<std::size_t>(-1);
// Frames that may be lost with no warning: a block or two at a damage that costs nothing else.
constexpr std::size_t most_lost_unwarned = 4096;

struct judgement {
    std::vector<run> runs;
    std::vector<std::size_t> lost;     // per link, its frames that no run gives
    std::vector<bool> required;        // per link, whether the decode must give it
    std::size_t unlike_frames = 0;
    std::vector<fault> faults;

    bool right() const { return faults.empty(); }
    std::size_t lost_frames() const {
        std::size_t n = 0;
        for (std::size_t l = 0; l < lost.size(); ++l)
            if (required[l]) n += lost[l];
        return n;
    }
    bool has(fault::kind k) const {
        return std::any_of(faults.begin(), faults.end(), [k](const fault& f) { return f.what == k; });
    }
    std::size_t frames_of(fault::kind k) const {
        std::size_t n = 0;
        for (const fault& f : faults)
            if (f.what == k) n += f.frames;
        return n;
    }
    std::string describe() const {
        static const char* const names[] = {"lost beyond its damage", "given twice", "out of order", "unlike the undamaged decode",
                                            "lost without a warning"};
        std::string out;
        for (const fault& f : faults)
            out += std::string("  fault: ") + names[f.what] + ": " + std::to_string(f.frames) + " frames" +
                   (f.link != none ? " of link " + std::to_string(f.link + 1) : std::string()) + "\n";
        std::string shown;
        for (std::size_t i = 0; i < runs.size() && i < 12; ++i)
            shown += " [piece " + std::to_string(runs[i].piece) + " @" + std::to_string(runs[i].at) + ": link " +
                     std::to_string(runs[i].link + 1) + " frames " + std::to_string(runs[i].frame) + "+" + std::to_string(runs[i].length) + "]";
        if (runs.size() > 12) shown += " ...";
        out += "  runs:" + (shown.empty() ? std::string(" none") : shown) + "\n";
        return out;
    }
};

// The decode's pieces cut into runs of the links' frames (of the links in each piece's layout).
inline std::vector<run> runs_of(const std::vector<const link_truth*>& links, const std::vector<audio>& pieces, std::size_t& unlike) {
    std::vector<run> out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const audio& piece = pieces[k];
        const std::vector<std::uint64_t> hashes = window_hashes(piece);
        const auto c = static_cast<std::size_t>(piece.channels);
        const auto equal = [&](std::size_t at, const link_truth& t, std::size_t frame) {
            return std::equal(piece.samples.begin() + static_cast<std::ptrdiff_t>(at * c),
                              piece.samples.begin() + static_cast<std::ptrdiff_t>((at + 1) * c),
                              t.frames.samples.begin() + static_cast<std::ptrdiff_t>(frame * c));
        };
        const auto window_equal = [&](std::size_t at, const link_truth& t, std::size_t frame) {
            if (frame + window > t.frames.frames()) return false;
            for (std::size_t i = 0; i < window; ++i)
                if (!equal(at + i, t, frame + i)) return false;
            return true;
        };
        std::size_t at = 0;
        bool continuing = false;
        std::size_t next_link = 0;
        std::size_t next_frame = 0;
        while (at < piece.frames()) {
            std::size_t link = none;
            std::size_t frame = 0;
            if (at + window <= piece.frames()) {
                // A run that takes up the link where the last one stopped comes first.
                if (continuing && window_equal(at, *links[next_link], next_frame)) {
                    link = next_link;
                    frame = next_frame;
                }
                for (std::size_t l = 0; l < links.size() && link == none; ++l) {
                    if (!links[l]->frames.same_layout(piece)) continue;
                    const auto range = links[l]->windows.equal_range(hashes[at]);
                    for (auto i = range.first; i != range.second && link == none; ++i)
                        if (window_equal(at, *links[l], i->second)) {
                            link = l;
                            frame = i->second;
                        }
                }
            }
            if (link == none) {
                ++unlike;
                ++at;
                continue;
            }
            const link_truth& t = *links[link];
            std::size_t length = window;
            while (at + length < piece.frames() && frame + length < t.frames.frames() && equal(at + length, t, frame + length)) ++length;
            out.push_back({k, at, link, frame, length});
            at += length;
            continuing = true;
            next_link = link;
            next_frame = frame + length;
        }
    }
    return out;
}

// Judges a decode of the damaged chain: the reader's (one piece, or none where it refused the file) or
// the reference's (a piece a stream).
inline judgement judge(const std::vector<const link_truth*>& links, const std::vector<audio>& pieces,
                       const std::vector<ogg_damage::allowance>& allowed, bool warned, decoder by) {
    judgement j;
    j.runs = runs_of(links, pieces, j.unlike_frames);
    const std::size_t n = links.size();
    // Which links the decode must give.
    j.required.assign(n, true);
    if (by == decoder::reader && !pieces.empty()) {
        const audio& piece = pieces.front();
        std::size_t first_given = n;
        for (const run& r : j.runs) first_given = std::min(first_given, r.link);
        bool past_other = false;
        for (std::size_t l = 0; l < n; ++l) {
            const bool same = links[l]->frames.same_layout(piece);
            // A link in another layout than the reader's, before the first it gives, must be lost by its
            // damage; one after it stops the reader, and the links past it need not be given.
            j.required[l] = same ? !past_other : l < first_given;
            if (!same && l > first_given && first_given < n) past_other = true;
        }
    }
    // Each link's frames: how many runs give each.
    std::vector<std::vector<std::uint8_t>> given(n);
    for (std::size_t l = 0; l < n; ++l) given[l].assign(links[l]->frames.frames(), 0);
    std::vector<std::size_t> twice(n, 0);
    for (const run& r : j.runs)
        for (std::size_t f = r.frame; f < r.frame + r.length; ++f)
            if (given[r.link][f]++ == 1) ++twice[r.link];
    // What the damages allow each link to lose, and how many unlike frames they allow.
    std::vector<std::vector<bool>> may_lose(n);
    for (std::size_t l = 0; l < n; ++l) may_lose[l].assign(links[l]->frames.frames(), false);
    std::size_t unlike_allowed = 0;
    for (const ogg_damage::allowance& a : allowed) {
        if (a.link < 0 || static_cast<std::size_t>(a.link) >= n) continue;
        const link_truth& t = *links[static_cast<std::size_t>(a.link)];
        std::vector<bool>& mask = may_lose[static_cast<std::size_t>(a.link)];
        if (a.differs) unlike_allowed += 2 * t.long_block;
        std::size_t from = 0;
        std::size_t to = mask.size();
        if (!a.whole_link) {
            const auto page = static_cast<std::size_t>(a.page);
            if (page >= t.page_frames.size()) continue;
            const std::size_t margin = a.margin ? 2 * t.long_block : 0;
            from = t.page_frames[page].first > margin ? t.page_frames[page].first - margin : 0;
            to = a.to_end ? mask.size() : std::min(mask.size(), t.page_frames[page].second + margin);
        }
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(from), mask.begin() + static_cast<std::ptrdiff_t>(to), true);
    }
    // A run that goes back in its link or to an earlier one may hold only frames that the damages allow
    // to be lost (a page out of place decoded where it comes, as libvorbis decodes it).
    std::vector<std::size_t> back(n, 0);
    for (std::size_t i = 1; i < j.runs.size(); ++i) {
        const run& r = j.runs[i];
        const run& before = j.runs[i - 1];
        if (before.piece != r.piece || (r.link > before.link || (r.link == before.link && r.frame >= before.frame + before.length))) continue;
        for (std::size_t f = r.frame; f < r.frame + r.length; ++f)
            if (!may_lose[r.link][f]) ++back[r.link];
    }
    j.lost.assign(n, 0);
    for (std::size_t l = 0; l < n; ++l) {
        std::size_t beyond = 0;
        for (std::size_t f = 0; f < given[l].size(); ++f)
            if (given[l][f] == 0) {
                ++j.lost[l];
                if (!may_lose[l][f]) ++beyond;
            }
        if (j.required[l] && beyond > 0) j.faults.push_back({fault::lost, l, beyond});
        if (twice[l] > 0) j.faults.push_back({fault::twice, l, twice[l]});
        if (back[l] > 0) j.faults.push_back({fault::out_of_order, l, back[l]});
    }
    if (j.unlike_frames > unlike_allowed) j.faults.push_back({fault::unlike, none, j.unlike_frames});
    if (!warned && j.lost_frames() > most_lost_unwarned) j.faults.push_back({fault::silent_loss, none, j.lost_frames()});
    return j;
}

// The truths of a chain's links, as a decoder makes them.
inline std::vector<const link_truth*> truths(const ogg_damage::chain& c, decoder by) {
    std::vector<const link_truth*> out;
    for (const std::size_t kind : c.kinds) out.push_back(&truth_of(kind, by));
    return out;
}

// The reader's decode of the damaged chain, judged.
inline judgement judge_reader(const ogg_damage::chain& c, const ogg_differences::reading& r) {
    std::vector<audio> pieces;
    if (r.refusal.empty()) pieces.push_back(of_reading(r));
    return judge(truths(c, decoder::reader), pieces, c.allowed, !r.warning.empty() || !r.refusal.empty(), decoder::reader);
}

// The reference's decode of the damaged chain, judged: its Vorbis streams that decode frames. It tells
// damage where libogg reports a hole or its headers are wanting; its other losses are not judged as
// unwarned.
inline judgement judge_reference(const ogg_damage::chain& c, const ogg_reference::decode& d) {
    std::vector<audio> pieces;
    for (const ogg_reference::stream& s : d.streams)
        if (s.vorbis && s.headers == 3 && s.frames() > 0) pieces.push_back(of_stream(s));
    return judge(truths(c, decoder::reference), pieces, c.allowed, true, decoder::reference);
}

}  // namespace ogg_judge
