#pragma once

// wavcast's Ogg reader compared with the reference decode of the same bytes (ogg_reference.hpp), stream by
// stream, and the differences between them, each matched against the table of intended differences
// (ogg_intended_differences.hpp).
//
// The reader should give the frames of the reference's Vorbis streams one after the other, up to the first
// stream in another layout than the first one's, and warn exactly where the reference met damage (or a
// layout change). Its frames are cut into the streams they come from where each next stream's first frames
// begin. Three kinds of difference are never intended, and no entry of the table covers them: audio that
// comes out twice, audio that is none of the reference's (packets decoded through another link's setup),
// and frames lost without a warning. Where a rule of the reader that the table names changes the
// reference's decode, the reader must give what the reference that follows the rule gives.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "detail/ogg_source.hpp"
#include "ogg_reference.hpp"

namespace ogg_differences {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// What the reader gives: its refusal, or its layout, samples and warning.
struct reading {
    std::string refusal;
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;
    std::string warning;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

inline reading read_with_reader(const std::vector<char>& image) {
    reading out;
    try {
        audio::ogg_vector_source source(image);
        out.rate = static_cast<int>(source.info().sample_rate());
        out.channels = static_cast<int>(source.info().num_channels());
        std::vector<char> buffer(1 << 16);
        for (std::streamsize n; (n = source.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) > 0;)
            for (std::streamsize i = 0; i + 1 < n; i += 2)
                out.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]) |
                                                                static_cast<unsigned char>(buffer[static_cast<std::size_t>(i) + 1]) << 8));
        out.warning = source.stop_reason();
    } catch (const std::runtime_error& e) {
        out.refusal = e.what();
    }
    return out;
}

// A decoded float as the nearest 16-bit sample, clipped.
inline long rounded(float decoded) {
    if (std::isnan(decoded)) return -32768;
    return std::lround(std::max(-32768.0, std::min(32767.0, static_cast<double>(decoded) * 32768.0)));
}

// Whether a 16-bit sample is a decoded float within rounding.
inline bool same_sample(std::int16_t written, float decoded) { return std::labs(rounded(decoded) - written) <= 1; }

// What the reader gave of one of the reference's streams.
struct link_outcome {
    std::size_t stream = 0;      // its index among the reference's streams
    std::size_t reference = 0;   // frames the reference decodes
    std::size_t reader = 0;      // frames the reader gives of it (up to where a later stream's first frames begin)
    std::size_t at = 0;          // where they start among the reader's frames
    std::size_t same_start = 0;  // how many of its first frames equal the reference's first frames
    std::size_t same_end = 0;    // and of its last frames the reference's last

    bool equal() const { return reader == reference && same_start == reference; }
};

// Damage the reference met: in the file (its stream `none`), or in one of its streams.
struct damage {
    enum kind { garbage, orphan_pages, cut_page, hole, headers_refused, headers_incomplete, not_ended, granule_back };
    kind what;
    std::size_t stream = none;
};

// A reference decode and the reader's, set side by side.
struct comparison {
    ogg_reference::decode reference;
    reading reader;
    // The reference's streams that the reader should give, in order: the Vorbis streams that decode
    // frames, up to the first in another layout than the first one's.
    std::vector<std::size_t> expected;
    // A later stream of frames in another layout, where the reader stops with a warning; and the streams of
    // frames in the first one's layout after it, which the reader gives only where it never reads that one.
    bool layout_change = false;
    std::vector<std::size_t> later;
    // Whether the frames the reader gives past the expected streams are the first of those later streams.
    bool extra_is_later = false;
    std::vector<link_outcome> links;
    // Frames the reader gives past the expected streams.
    std::size_t extra_frames = 0;
    std::vector<damage> damages;
};

namespace detail {

inline bool frame_equal(const reading& r, std::size_t at, const ogg_reference::stream& s, std::size_t frame) {
    const auto c = static_cast<std::size_t>(r.channels);
    for (std::size_t i = 0; i < c; ++i)
        if (!same_sample(r.samples[at * c + i], s.samples[frame * c + i])) return false;
    return true;
}

inline std::size_t run_length(const reading& r, std::size_t at, const ogg_reference::stream& s, std::size_t frame,
                              std::size_t most) {
    std::size_t n = 0;
    while (n < most && at + n < r.frames() && frame + n < s.frames() && frame_equal(r, at + n, s, frame + n)) ++n;
    return n;
}

constexpr std::size_t window = 64;

// Where the reference's frames of the expected streams, and of the later ones in their layout (places
// past the expected ones), are, by the first sample of a frame rounded. Streams in another layout than the
// reader's are left out: their frames are not the reader's, and are not compared with them.
class frame_index {
public:
    explicit frame_index(const comparison& c) : c_(c) {
        for (std::size_t k = 0; k < c.expected.size() + c.later.size(); ++k) {
            const ogg_reference::stream& s = stream(k);
            if (s.channels != c.reader.channels || s.rate != c.reader.rate) continue;
            for (std::size_t f = 0; f + window <= s.frames(); ++f)
                at_[rounded(s.samples[f * static_cast<std::size_t>(s.channels)])].push_back({k, f});
        }
    }

    // The places (expected stream, frame) whose next `window` frames equal the reader's from a frame on.
    std::vector<std::pair<std::size_t, std::size_t>> find(std::size_t at) const {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        const reading& r = c_.reader;
        if (at + window > r.frames()) return found;
        const long key = r.samples[at * static_cast<std::size_t>(r.channels)];
        for (long k = key - 1; k <= key + 1; ++k) {
            const auto bucket = at_.find(k);
            if (bucket == at_.end()) continue;
            for (const auto& place : bucket->second)
                if (run_length(r, at, stream(place.first), place.second, window) == window) found.push_back(place);
        }
        return found;
    }

private:
    const ogg_reference::stream& stream(std::size_t k) const {
        return c_.reference.streams[k < c_.expected.size() ? c_.expected[k] : c_.later[k - c_.expected.size()]];
    }

    const comparison& c_;
    std::unordered_map<long, std::vector<std::pair<std::size_t, std::size_t>>> at_;
};

}  // namespace detail

// The comparison of a reading with a reference decode.
inline comparison compare(ogg_reference::decode reference, reading reader) {
    comparison c;
    c.reference = std::move(reference);
    c.reader = std::move(reader);
    const ogg_reference::decode& ref = c.reference;
    if (ref.garbage_bytes > 0) c.damages.push_back({damage::garbage});
    if (ref.orphan_pages > 0) c.damages.push_back({damage::orphan_pages});
    if (ref.tail_bytes > 0) c.damages.push_back({damage::cut_page});
    for (std::size_t i = 0; i < ref.streams.size(); ++i) {
        const ogg_reference::stream& s = ref.streams[i];
        // A stream whose first packet is not marked as a Vorbis header is another codec's, which neither
        // decodes: what it lost is no damage to the audio.
        if (!s.vorbis) continue;
        if (s.holes > 0) c.damages.push_back({damage::hole, i});
        if (s.refused) c.damages.push_back({damage::headers_refused, i});
        if (!s.refused && s.headers < 3) c.damages.push_back({damage::headers_incomplete, i});
        if (!s.ended) c.damages.push_back({damage::not_ended, i});
        if (s.granules_back > 0) c.damages.push_back({damage::granule_back, i});
        if (s.headers < 3 || s.frames() == 0) continue;
        if (!c.expected.empty()) {
            const ogg_reference::stream& first = ref.streams[c.expected.front()];
            if (s.rate != first.rate || s.channels != first.channels) c.layout_change = true;
        }
        if (!c.layout_change) {
            c.expected.push_back(i);
        } else if (s.rate == ref.streams[c.expected.front()].rate && s.channels == ref.streams[c.expected.front()].channels) {
            c.later.push_back(i);
        }
    }
    const reading& r = c.reader;
    if (!r.refusal.empty()) return c;
    const bool layout_differs = !c.expected.empty() && (ref.streams[c.expected.front()].rate != r.rate ||
                                                        ref.streams[c.expected.front()].channels != r.channels);
    if (layout_differs) {
        for (const std::size_t i : c.expected) c.links.push_back({i, ref.streams[i].frames()});
        // The streams in the reader's layout stand for the later ones: frames of theirs are the reference's.
        c.later.clear();
        for (std::size_t i = 0; i < ref.streams.size(); ++i) {
            const ogg_reference::stream& s = ref.streams[i];
            if (s.vorbis && s.headers == 3 && s.frames() > 0 && s.rate == r.rate && s.channels == r.channels) c.later.push_back(i);
        }
        c.extra_frames = r.frames();
        return c;
    }
    std::size_t at = 0;
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
        const ogg_reference::stream& s = ref.streams[c.expected[k]];
        link_outcome link{c.expected[k], s.frames()};
        link.at = at;
        link.same_start = detail::run_length(r, at, s, 0, s.frames());
        std::size_t end = at + link.same_start;
        if (link.same_start < s.frames()) {
            // The reader's frames of this stream end where a later stream's first frames begin.
            end = r.frames();
            for (std::size_t j = k + 1; j < c.expected.size() && end == r.frames(); ++j) {
                const ogg_reference::stream& next = ref.streams[c.expected[j]];
                const std::size_t first = std::min(next.frames(), detail::window);
                for (std::size_t f = at + link.same_start; f + first <= r.frames(); ++f)
                    if (detail::run_length(r, f, next, 0, first) == first) {
                        end = f;
                        break;
                    }
            }
        }
        link.reader = end - at;
        while (link.same_end < std::min(link.reader, s.frames()) &&
               detail::frame_equal(r, end - 1 - link.same_end, s, s.frames() - 1 - link.same_end))
            ++link.same_end;
        c.links.push_back(link);
        at = end;
    }
    c.extra_frames = r.frames() - at;
    if (c.extra_frames > 0) {
        std::size_t left = c.extra_frames;
        for (std::size_t j = 0; j < c.later.size() && left > 0; ++j) {
            const ogg_reference::stream& s = ref.streams[c.later[j]];
            const std::size_t n = std::min(left, s.frames());
            if (detail::run_length(r, r.frames() - left, s, 0, n) != n) break;
            left -= n;
        }
        c.extra_is_later = left == 0;
    }
    return c;
}

inline comparison compare(const std::vector<char>& image) {
    return compare(ogg_reference::decode_bytes(image), read_with_reader(image));
}

// A difference between the reader and the reference, and the entry of the table of intended differences
// that covers it ("" for none).
struct difference {
    enum kind {
        refused,           // the reader refuses a file the reference decodes frames of
        frames,            // the reader's frames of a stream are not the reference's (link: the stream's place in links)
        extra_frames,      // frames past the expected streams
        no_warning,        // damage the reference met (damage: its place in damages), and the reader tells nothing
        needless_warning,  // a warning where the reference met no damage
        // Never intended:
        repeated_audio,  // frames that the reader gave before, or that come earlier in their stream
        foreign_audio,   // frames that are none of the reference's
        silent_loss,     // frames of a stream lost without a warning
    };
    difference(kind w, std::size_t l = none, std::size_t d = none) : what(w), link(l), damage(d) {}

    kind what;
    std::size_t link;
    std::size_t damage;
    std::string intended;

    bool never_intended() const { return what == repeated_audio || what == foreign_audio || what == silent_loss; }
};

// An intended difference: its name, its reason, and either a rule of the reader that the reference can
// follow (the reader's frames and warnings must then be those of the reference that follows it), or the
// differences it covers.
struct intended_difference {
    std::string name;
    std::string reason;
    ogg_reference::rules rule;
    std::function<bool(const comparison&, const difference&)> covers;
};

namespace detail {

// Frames the reader gives of a stream or past them, after those that equal the stream's first frames,
// that repeat the reference's frames it gave before (of an earlier stream, or among those first frames), or
// that are none of the reference's: each looked at in windows, one every 256 frames.
inline void check_content(const comparison& c, const frame_index& index, std::size_t link, std::size_t from,
                          std::size_t to, std::vector<difference>& out) {
    constexpr std::size_t step = 256;
    // Boundaries of a hole or a cut decode a block or two unlike the reference; longer runs are foreign.
    constexpr std::size_t most_unmatched = 4096;
    std::size_t unmatched = 0;
    bool repeated = false;
    const std::size_t own = link == none ? c.expected.size() : link;
    const std::size_t same_start = link == none ? 0 : c.links[link].same_start;
    for (std::size_t at = from; at + window <= to; at += step) {
        const auto places = index.find(at);
        if (places.empty()) unmatched += step;
        for (const auto& [k, f] : places)
            if (k < own || (k == own && f + window <= same_start)) repeated = true;
    }
    if (repeated) out.push_back({difference::repeated_audio, link});
    if (unmatched > most_unmatched) out.push_back({difference::foreign_audio, link});
}

}  // namespace detail

// The differences of a comparison, each with the entry of the table that covers it.
inline std::vector<difference> differences(const comparison& c, const std::vector<intended_difference>& table) {
    std::vector<difference> out;
    const bool warned = !c.reader.warning.empty() || !c.reader.refusal.empty();
    if (!c.reader.refusal.empty()) {
        if (!c.expected.empty()) out.push_back({difference::refused});
    } else {
        // The index of the reference's frames is made only where the reader's frames differ.
        std::unique_ptr<detail::frame_index> index;
        const auto indexed = [&]() -> const detail::frame_index& {
            if (!index) index = std::make_unique<detail::frame_index>(c);
            return *index;
        };
        for (std::size_t k = 0; k < c.links.size(); ++k) {
            const link_outcome& l = c.links[k];
            if (l.equal()) continue;
            out.push_back({difference::frames, k});
            if (l.reader < l.reference && !warned) out.push_back({difference::silent_loss, k});
            detail::check_content(c, indexed(), k, l.at + l.same_start, l.at + l.reader, out);
        }
        if (c.extra_frames > 0) {
            out.push_back({difference::extra_frames});
            detail::check_content(c, indexed(), none, c.reader.frames() - c.extra_frames, c.reader.frames(), out);
        }
        if (c.reader.warning.empty()) {
            for (std::size_t d = 0; d < c.damages.size(); ++d) out.push_back({difference::no_warning, none, d});
        } else if (c.damages.empty() && !c.layout_change) {
            out.push_back({difference::needless_warning});
        }
    }
    for (difference& d : out) {
        if (d.never_intended()) continue;
        for (const intended_difference& entry : table)
            if (entry.covers && entry.covers(c, d)) {
                d.intended = entry.name;
                break;
            }
    }
    return out;
}

inline bool intended(const std::vector<difference>& found) {
    return std::all_of(found.begin(), found.end(), [](const difference& d) { return !d.intended.empty(); });
}

// The reader's decode of an image judged against the reference: first against the reference as libogg's
// readers decode (no difference at all is `equal`), then, where that shows differences, against the
// reference that follows every rule of the reader that the table names. The rules are the reader's own:
// where one changes the reference's decode, the reader must give what that reference gives (differing from
// it only as the table's other entries allow), not what the plain reference gives.
struct verdict {
    bool equal = false;  // no difference from the plain reference
    comparison judged;
    std::vector<difference> found;
    std::vector<std::string> rules;  // the names of the rules that changed the reference's decode

    bool intended() const { return ogg_differences::intended(found); }
};

inline verdict judge(const std::vector<char>& image, const reading& reader, const std::vector<intended_difference>& table) {
    verdict v;
    v.judged = compare(ogg_reference::decode_bytes(image), reader);
    v.found = differences(v.judged, table);
    v.equal = v.found.empty();
    // A rule acts only where the plain decode meets what it looks for (one rule's action can bring
    // another's about only where the first's is met).
    const auto& plain = v.judged.reference.streams;
    if (std::none_of(plain.begin(), plain.end(), [](const ogg_reference::stream& s) {
            return s.first_page_ends > 0 || s.stray_first_pages > 0 || s.low_granules > 0;
        }))
        return v;
    ogg_reference::rules with;
    for (const intended_difference& entry : table) {
        with.first_page_end = with.first_page_end || entry.rule.first_page_end;
        with.stray_first_pages = with.stray_first_pages || entry.rule.stray_first_pages;
        with.low_granules = with.low_granules || entry.rule.low_granules;
    }
    ogg_reference::decode ruled = ogg_reference::decode_bytes(image, with);
    for (const intended_difference& entry : table) {
        const bool applies = std::any_of(ruled.streams.begin(), ruled.streams.end(), [&](const ogg_reference::stream& s) {
            return (entry.rule.first_page_end && s.first_page_ends > 0) || (entry.rule.stray_first_pages && s.stray_first_pages > 0) ||
                   (entry.rule.low_granules && s.low_granules > 0);
        });
        if (applies) v.rules.push_back(entry.name);
    }
    if (v.rules.empty()) return v;
    v.judged = compare(std::move(ruled), reader);
    v.found = differences(v.judged, table);
    return v;
}

inline verdict judge(const std::vector<char>& image, const std::vector<intended_difference>& table) {
    return judge(image, read_with_reader(image), table);
}

// A description of a comparison and its differences.
inline std::string describe(const comparison& c, const std::vector<difference>& found) {
    static const char* const damage_names[] = {"bytes that are no page", "pages of no stream", "a page cut at the end",
                                               "a hole", "headers refused", "headers incomplete", "no end-of-stream page",
                                               "a granule position that goes back"};
    static const char* const kind_names[] = {"refused", "frames", "extra frames", "no warning", "needless warning",
                                             "repeated audio", "foreign audio", "silent loss"};
    const ogg_reference::decode& ref = c.reference;
    std::string out = "reference: " + std::to_string(ref.pages) + " pages, " + std::to_string(ref.garbage_bytes) +
                      " bytes that are no page, " + std::to_string(ref.orphan_pages) + " pages of no stream, " +
                      std::to_string(ref.tail_bytes) + " bytes of a cut page\n";
    for (std::size_t i = 0; i < ref.streams.size(); ++i) {
        const ogg_reference::stream& s = ref.streams[i];
        out += "  stream " + std::to_string(i) + ", serial " + std::to_string(s.serial) + " from page " +
               std::to_string(s.first_page) + ": " + std::to_string(s.pages) + " pages, " + (s.vorbis ? "Vorbis, " : "not Vorbis, ") +
               std::to_string(s.headers) + " headers" + (s.refused ? " (refused)" : "") + ", " + std::to_string(s.channels) + " ch, " +
               std::to_string(s.rate) + " Hz, " + std::to_string(s.frames()) + " frames, " + std::to_string(s.holes) +
               " holes, " + (s.ended ? "ended" : "not ended") + ", " + std::to_string(s.after_end) + " pages after its end, " +
               std::to_string(s.stray_first_pages) + " stray first pages\n";
    }
    if (!c.reader.refusal.empty()) {
        out += "reader: refuses: " + c.reader.refusal + "\n";
    } else {
        out += "reader: " + std::to_string(c.reader.channels) + " ch, " + std::to_string(c.reader.rate) + " Hz, " +
               std::to_string(c.reader.frames()) + " frames\n";
        for (const link_outcome& l : c.links)
            out += "  stream " + std::to_string(l.stream) + ": reference " + std::to_string(l.reference) + ", reader " +
                   std::to_string(l.reader) + " (its first " + std::to_string(l.same_start) + " and last " +
                   std::to_string(l.same_end) + " equal)\n";
        if (c.extra_frames > 0) out += "  " + std::to_string(c.extra_frames) + " frames past the expected streams\n";
        out += "  warning: " + (c.reader.warning.empty() ? std::string("(none)") : c.reader.warning) + "\n";
    }
    for (const difference& d : found) {
        out += std::string("difference: ") + kind_names[d.what];
        if (d.link != none) out += ", stream " + std::to_string(c.links[d.link].stream);
        if (d.damage != none) {
            out += std::string(", ") + damage_names[c.damages[d.damage].what];
            if (c.damages[d.damage].stream != none) out += " in stream " + std::to_string(c.damages[d.damage].stream);
        }
        out += d.intended.empty() ? (d.never_intended() ? " (never intended)" : " (not intended)") : " (intended: " + d.intended + ")";
        out += "\n";
    }
    return out;
}

}  // namespace ogg_differences
