#pragma once

// The differences between wavcast's Ogg reader and the reference decode (ogg_reference.hpp) that are
// intended, one line of reason each. An entry either names a rule of the reader that the reference can
// follow (the reader must then give exactly what that reference gives), or covers the differences its
// predicate names and no other.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ogg_differences.hpp"

namespace ogg_differences {

namespace predicates {

inline bool nothing_lost(const comparison& c) {
    return c.extra_frames == 0 && std::all_of(c.links.begin(), c.links.end(), [](const link_outcome& l) { return l.equal(); });
}

inline bool warns(const comparison& c, const std::string& words) { return c.reader.warning.find(words) != std::string::npos; }

inline const ogg_reference::stream& stream_of(const comparison& c, const difference& d) {
    return c.reference.streams[c.links[d.link].stream];
}

// The reader's frames, where it gives none of the expected streams, are those of the reference's streams
// in the reader's layout, one after the other from the first (the last of them cut short, or whole).
inline bool frames_of_streams_in_reader_layout(const comparison& c) {
    if (std::any_of(c.links.begin(), c.links.end(), [](const link_outcome& l) { return l.reader > 0; })) return false;
    const reading& r = c.reader;
    std::size_t at = 0;
    for (const ogg_reference::stream& s : c.reference.streams) {
        if (at == r.frames()) break;
        if (!s.vorbis || s.headers < 3 || s.rate != r.rate || s.channels != r.channels || s.frames() == 0) continue;
        const std::size_t n = std::min(r.frames() - at, s.frames());
        if (detail::run_length(r, at, s, 0, n) != n) return false;
        at += n;
    }
    return at == r.frames();
}

// A stream of another codec whose first page comes inside a Vorbis stream's link (after the run of first
// pages that begins it) and whose pages go on past that stream's last page: its pages after the link are
// of no link that the reader reads.
inline bool other_codec_crosses_a_link(const comparison& c) {
    const std::vector<ogg_reference::stream>& all = c.reference.streams;
    for (std::size_t v = 0; v < all.size(); ++v) {
        if (!all[v].vorbis) continue;
        std::size_t run_end = v;
        while (run_end + 1 < all.size() && all[run_end + 1].first_page == all[run_end].first_page + 1) ++run_end;
        for (std::size_t t = run_end + 1; t < all.size(); ++t)
            if (!all[t].vorbis && all[t].first_page < all[v].last_page && all[v].last_page < all[t].last_page) return true;
    }
    return false;
}

inline bool damage_is(const comparison& c, const difference& d, damage::kind kind) {
    return d.what == difference::no_warning && c.damages[d.damage].what == kind;
}

// A hole that libogg reports only between a stream's first page and its second.
inline bool hole_after_first_page(const comparison& c, const difference& d) {
    if (!damage_is(c, d, damage::hole)) return false;
    const std::vector<long>& at = c.reference.streams[c.damages[d.damage].stream].hole_pages;
    return std::all_of(at.begin(), at.end(), [](long pages) { return pages == 1; });
}

// A Vorbis stream of its first page alone, in a run of first pages (pages one after the other) that begins
// a link of another Vorbis stream or of none: a stray page. (In a run whose only streams that go on are of
// another codec, it is the link's Vorbis stream, and its loss must be told.) Likewise a Vorbis stream of
// more pages whose headers never complete (it decodes nothing), in a run where another Vorbis stream goes
// on: the link is that other stream's, and the stray one holds no audio to lose.
inline bool stray_first_page(const comparison& c, std::size_t stream) {
    const std::vector<ogg_reference::stream>& all = c.reference.streams;
    const ogg_reference::stream& s = all[stream];
    if (!s.vorbis || s.ended) return false;
    const bool alone = s.pages == 1;
    if (!alone && (s.frames() != 0 || (s.headers >= 3 && !s.refused))) return false;
    std::size_t first = stream;
    std::size_t last = stream;
    while (first > 0 && all[first - 1].first_page + 1 == all[first].first_page) --first;
    while (last + 1 < all.size() && all[last + 1].first_page == all[last].first_page + 1) ++last;
    bool vorbis_goes_on = false;
    bool any_goes_on = false;
    for (std::size_t i = first; i <= last; ++i) {
        if (i == stream) continue;
        any_goes_on = any_goes_on || all[i].pages > 1;
        vorbis_goes_on = vorbis_goes_on || (all[i].vorbis && all[i].pages > 1);
    }
    return vorbis_goes_on || (alone && !any_goes_on);
}

// Pages of no stream that are all pages of another codec's stream after its end.
inline bool other_codec_after_end(const comparison& c) {
    long pages = 0;
    for (const ogg_reference::stream& s : c.reference.streams)
        if (!s.vorbis) pages += s.after_end;
    return pages == c.reference.orphan_pages;
}

// A warning of a granule position that cannot be right, and nothing else, where a stream's first granule
// position after its headers says fewer samples than its packets up to that page decode.
inline bool granule_warning_alone(const comparison& c, const difference& d) {
    if (d.what != difference::needless_warning) return false;
    const std::string& w = c.reader.warning;
    const std::string end = " in all";
    if (w.rfind("the input is damaged: a granule position of its Ogg stream cannot be right", 0) != 0 || w.find(end) + end.size() != w.size())
        return false;
    return std::any_of(c.reference.streams.begin(), c.reference.streams.end(), [](const ogg_reference::stream& s) {
        return s.first_audio_granule != -1 && s.first_audio_granule < s.samples_to_first_granule;
    });
}

}  // namespace predicates

inline const std::vector<intended_difference>& intended_differences() {
    using namespace predicates;
    static const std::vector<intended_difference> table = {
        {"end flag on a first page",
         "an end-of-stream flag on a stream's first page is no end: the stream's pages after it are read as its own",
         {true, false, false}, nullptr},
        {"stray first page of an open stream's serial",
         "an open stream's serial's first page that copies the stream's, or that its awaited page follows, is stray, unless its own next page follows",
         {false, true, false}, nullptr},
        {"granule position below -2^62",
         "a granule position below -2^62 reaches libvorbis as -2: libvorbis's arithmetic on it overflows (undefined)",
         {false, false, true}, nullptr},
        {"layout out of range",
         "the converter reads 8 to 192 kHz and up to 255 channels: a first link outside them refuses the file",
         {}, [](const comparison& c, const difference& d) {
             if (d.what != difference::refused || c.expected.empty()) return false;
             const ogg_reference::stream& first = c.reference.streams[c.expected.front()];
             return (c.reader.refusal.rfind("Invalid sample rate: ", 0) == 0 && (first.rate < 8000 || first.rate > 192000)) ||
                    (c.reader.refusal.rfind("Invalid number of channels: ", 0) == 0 && first.channels > 255);
         }},
        {"first granule position behind the frames",
         "a first granule position of audio less than the frames the stream decodes cannot be right, and the reader says so",
         {}, granule_warning_alone},
        {"a link's own length",
         "after a hole libvorbis may not trim a link's last packet by its granule position; the reader stops the link at its announced length, up to 1,024 frames before",
         {}, [](const comparison& c, const difference& d) {
             if (d.what != difference::frames || c.reader.warning.empty()) return false;
             const link_outcome& l = c.links[d.link];
             return stream_of(c, d).holes > 0 && l.reader < l.reference && l.reference - l.reader <= 1024 && l.same_start == l.reader;
         }},
        {"late pages dropped",
         "a link's pages that come after the first page of a later link may be dropped, with a warning: the link loses those pages' frames alone (where no frames are left, the file is refused, or read from a later link in another layout)",
         {}, [](const comparison& c, const difference& d) {
             // A stream of which the reader gives the frames that its pages before the late ones decode.
             const auto cut_at_late = [&c](std::size_t k) {
                 const link_outcome& l = c.links[k];
                 const ogg_reference::stream& s = c.reference.streams[l.stream];
                 return s.late_pages > 0 && l.same_start == l.reader && l.reader == s.frames_before_late && l.reader < l.reference;
             };
             // Every expected stream whose late pages held all its frames.
             const auto all_late = [&c] {
                 return std::all_of(c.expected.begin(), c.expected.end(), [&c](std::size_t i) {
                     const ogg_reference::stream& s = c.reference.streams[i];
                     return s.late_pages > 0 && s.frames_before_late == 0;
                 });
             };
             if (d.what == difference::refused)
                 return (c.reader.refusal == "Invalid / Empty File" || c.reader.refusal == "Could not open file.") && all_late();
             if (c.reader.warning.empty()) return false;
             if (d.what == difference::frames) return cut_at_late(d.link);
             if (d.what == difference::extra_frames) return all_late() && frames_of_streams_in_reader_layout(c);
             // The warning that tells it, where the reference met no damage.
             if (d.what == difference::needless_warning)
                 for (std::size_t k = 0; k < c.links.size(); ++k)
                     if (cut_at_late(k)) return true;
             return false;
         }},
        {"another codec's pages across a link's end",
         "pages of a stream of another codec that begins inside a link and goes on past its end are told as not read; no audio is lost",
         {}, [](const comparison& c, const difference& d) {
             return d.what == difference::needless_warning && warns(c, "belong to no link and are not read") &&
                    other_codec_crosses_a_link(c) && nothing_lost(c);
         }},
        {"past an unread link of another layout",
         "a link in another layout that is not read (its bytes told as not read) does not stop the later links of the reader's layout",
         {}, [](const comparison& c, const difference& d) {
             return d.what == difference::extra_frames && c.extra_is_later && warns(c, "belong to no link and are not read");
         }},
        {"bytes that are no page, nothing lost",
         "bytes that are no page between whole pages cost no sample, and the reader tells losses, not skipped bytes",
         {}, [](const comparison& c, const difference& d) { return damage_is(c, d, damage::garbage) && nothing_lost(c); }},
        {"stray first page",
         "a Vorbis first page that no page of its stream follows, in a run that begins another link or none, costs nothing; so does a Vorbis stream whose headers never complete beside another Vorbis stream of its run that goes on",
         {}, [](const comparison& c, const difference& d) {
             return d.what == difference::no_warning && c.damages[d.damage].stream != none &&
                    stray_first_page(c, c.damages[d.damage].stream) && nothing_lost(c);
         }},
        {"another codec's page after its end",
         "a page of a link's stream of another codec is a stray page of the link, after that stream's end too",
         {}, [](const comparison& c, const difference& d) {
             return damage_is(c, d, damage::orphan_pages) && other_codec_after_end(c) && nothing_lost(c);
         }},
        {"hole after a first page",
         "a first page's sequence number that the next page does not follow loses nothing (the page holds one whole packet)",
         {}, [](const comparison& c, const difference& d) { return hole_after_first_page(c, d) && nothing_lost(c); }},
    };
    return table;
}

}  // namespace ogg_differences
