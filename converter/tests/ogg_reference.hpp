#pragma once

// A reference decode of Ogg Vorbis bytes made of libogg's and libvorbis's own calls, as their example
// readers use them: ogg_sync splits the bytes into pages, and each logical stream is decoded on its own
// through a stream state of its serial number, begun anew at each of its first pages and taking any
// first sequence number. A hole that libogg reports is skipped, and the samples are those
// vorbis_synthesis_pcmout gives, trimmed by libvorbis alone.
//
// Where libogg's readers would lose audio that the file holds, the decode does not follow them:
// - a page equal to the one its stream took last (serial, sequence number and bytes) is skipped, and so is
//   one equal to an earlier page of an open stream, rather than decoded again after a hole (after the
//   stream's end, such a page is read by nothing);
// - a stream's pages after its end-of-stream page are its own where they go on with its numbering (a
//   flag set on a page inside it); pages that do not (a repeated tail, a stream cut and resumed) are read
//   by nothing;
// - a page numbered 0 after one numbered 2^32 - 1 is no hole (libogg awaits 2^32);
// - a page flagged as a stream's last that goes on with the numbering of the stream that a first page of
//   its serial number replaced, and not with the new stream's, is the replaced stream's (a link's last
//   page placed after the next link's first page).
//
// Three rules of wavcast's reader that libogg's readers lack can be turned on, so that a difference they
// make is told by the frames it gives: an end-of-stream flag on a stream's first page ends nothing (the
// stream's later pages go into it); a first page of a stream's serial number starts nothing unless one of
// the serial's pages up to its next first page that begins a stream follows it, where it is a copy of the
// open stream's first page, byte for byte (a resumed download), or where the serial's next page is one
// that the stream goes on with; and a granule position
// below -2^62 reaches libvorbis as -2 (its difference from libvorbis's count of samples overflows, so that
// what libvorbis makes of it is undefined).
// The decode also keeps facts of each stream's pages that the table of intended differences looks at.

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "detail/vorbis_headers.hpp"

namespace ogg_reference {

struct rules {
    bool first_page_end = false;
    bool stray_first_pages = false;
    bool low_granules = false;

    static rules all() { return {true, true, true}; }
};

struct stream {
    std::uint32_t serial = 0;
    long first_page = 0;         // the places of its first and last pages among the file's pages
    long last_page = 0;
    bool vorbis = false;         // its first packet is marked as a Vorbis identification header
    int headers = 0;             // the Vorbis headers libvorbis took (3: a Vorbis stream that decodes)
    bool refused = false;        // a header packet libvorbis refused
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    long pages = 0;
    long holes = 0;              // packets libogg reports missing
    std::vector<long> hole_pages;  // for each, the stream's pages before the page it comes before
    bool ended = false;          // its end-of-stream page came
    long after_end = 0;          // pages of its serial number after its end, before its next first page
    long first_page_ends = 0;    // end-of-stream flags on its first page
    long granules_back = 0;      // pages whose granule position is less than the one before (-1 is none)
    std::int64_t last_granule = -1;         // the last one met
    std::int64_t first_audio_granule = -1;  // of its first page after its headers that has one
    std::int64_t samples_to_first_granule = 0;  // the samples its packets up to that page decode, untrimmed
    long low_granules = 0;       // pages whose granule position is below -2^62
    long stray_first_pages = 0;  // first pages of its serial number while it was open, that the rule passes over
    long repeated_pages = 0;     // pages equal to one it took before, skipped
    long pages_after_flag = 0;   // pages taken after an end-of-stream flag, going on with its numbering
    long run = 0;                // which run of first pages (pages one after the other) it began in
    long late_pages = 0;         // pages taken after the first page of a stream of a later run
    std::size_t frames_before_late = 0;  // the frames decoded before the first of them

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

struct decode {
    std::vector<stream> streams;  // in the order of their first pages
    long pages = 0;
    long garbage_bytes = 0;       // bytes that are no page (ogg_sync_pageseek skipped them)
    long orphan_pages = 0;        // pages of no open stream: before any first page of theirs, or after their end
    long tail_bytes = 0;          // bytes at the end that begin no whole page
};

namespace detail {

inline std::vector<unsigned char> bytes_of(const ogg_page& page) {
    std::vector<unsigned char> out(page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
    return out;
}

struct state {
    std::vector<stream>& all;
    std::size_t index;
    std::vector<unsigned char> first_page;
    ogg_stream_state os;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    bool synthesis = false;
    long sequence = -1;  // of the last page taken
    long last_blocksize = 0;        // of the last audio packet
    std::int64_t untrimmed = 0;     // the samples of its audio packets, before libvorbis trims any
    bool counting_to_first_granule = true;
    std::vector<unsigned char> last_taken;       // the bytes of the last page taken
    std::set<std::vector<unsigned char>> taken;  // the bytes of every page taken

    state(std::vector<stream>& streams, std::size_t i, const ogg_page& page)
        : all(streams), index(i), first_page(bytes_of(page)) {
        ogg_stream_init(&os, static_cast<int>(out().serial));
        ogg_stream_reset_serialno(&os, static_cast<int>(out().serial));  // any first sequence number
        vorbis_info_init(&vi);
        vorbis_comment_init(&vc);
    }
    ~state() {
        if (synthesis) {
            vorbis_block_clear(&vb);
            vorbis_dsp_clear(&vd);
        }
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
        ogg_stream_clear(&os);
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    stream& out() { return all[index]; }

    // Whether a page is one this stream took before, byte for byte: any of them, or for a first page the
    // last (a link of the same layout, serial and numbering begins with the same first page).
    bool repeats(const ogg_page& page) const {
        return ogg_page_bos(&page) != 0 ? bytes_of(page) == last_taken : taken.count(bytes_of(page)) != 0;
    }

    // Whether a page goes on with this stream's numbering.
    bool follows(const ogg_page& page) const {
        return static_cast<std::uint32_t>(ogg_page_pageno(&page)) == static_cast<std::uint32_t>(sequence + 1);
    }

    // Whether a page goes on with this stream: the page it awaits, past an end-of-stream flag too (a
    // repeated tail or a resumed stream goes back in the numbering).
    bool goes_on(const ogg_page& page) const {
        return follows(page);
    }

    const std::vector<unsigned char>& bytes_of_last() const { return last_taken; }

    // Takes a page; `runs` is how many runs of first pages have begun.
    void take(ogg_page& page, long place, const rules& with, long runs) {
        stream& s = out();
        if (repeats(page)) {
            ++s.repeated_pages;
            return;
        }
        if (runs > s.run && s.late_pages++ == 0) s.frames_before_late = s.frames();
        if (s.ended) ++s.pages_after_flag;
        last_taken = bytes_of(page);
        taken.insert(last_taken);
        ++s.pages;
        s.last_page = place;
        sequence = static_cast<std::uint32_t>(ogg_page_pageno(&page));
        const std::int64_t granule = ogg_page_granulepos(&page);
        if (granule != -1) {
            if (s.last_granule != -1 && granule < s.last_granule) ++s.granules_back;
            if (s.headers == 3 && s.first_audio_granule == -1) s.first_audio_granule = granule;
            if (granule < -(std::int64_t{1} << 62)) ++s.low_granules;
            s.last_granule = granule;
        }
        s.ended = false;
        if (ogg_page_eos(&page) != 0) {
            if (ogg_page_bos(&page) != 0) ++s.first_page_ends;
            if (ogg_page_bos(&page) == 0 || !with.first_page_end) s.ended = true;
        }
        // libogg awaits the number after 2^32 - 1 as 2^32: the page numbered 0 that follows is awaited.
        if (static_cast<std::uint32_t>(os.pageno) == static_cast<std::uint32_t>(sequence)) os.pageno = sequence;
        if (ogg_stream_pagein(&os, &page) != 0) return;
        ogg_packet packet;
        for (int got; (got = ogg_stream_packetout(&os, &packet)) != 0;) {
            if (got < 0) {
                ++s.holes;
                s.hole_pages.push_back(s.pages - 1);
            } else if (s.refused) {
            } else if (s.headers < 3) {
                if (s.headers == 0) s.vorbis = vorbis_synthesis_idheader(&packet) == 1;
                if ((s.headers == 2 && !::detail::within_setup_bounds(::detail::read_vorbis_codebooks(packet.packet, packet.bytes))) ||
                    vorbis_synthesis_headerin(&vi, &vc, &packet) != 0) {
                    s.refused = true;
                } else if (++s.headers == 3) {
                    s.rate = static_cast<int>(vi.rate);
                    s.channels = vi.channels;
                    synthesis = vorbis_synthesis_init(&vd, &vi) == 0 && vorbis_block_init(&vd, &vb) == 0;
                }
            } else if (synthesis && vorbis_synthesis(&vb, &packet) == 0) {
                const long blocksize = vorbis_packet_blocksize(&vi, &packet);
                if (last_blocksize > 0 && blocksize > 0) untrimmed += last_blocksize / 4 + blocksize / 4;
                if (blocksize > 0) last_blocksize = blocksize;
                if (with.low_granules && packet.granulepos < -(std::int64_t{1} << 62)) vb.granulepos = -2;
                if (vorbis_synthesis_blockin(&vd, &vb) != 0) continue;
                float** pcm = nullptr;
                for (int n; (n = vorbis_synthesis_pcmout(&vd, &pcm)) > 0; vorbis_synthesis_read(&vd, n))
                    for (int i = 0; i < n; ++i)
                        for (int c = 0; c < vi.channels; ++c) s.samples.push_back(pcm[c][i]);
            }
        }
        if (counting_to_first_granule && s.first_audio_granule != -1) {
            s.samples_to_first_granule = untrimmed;
            counting_to_first_granule = false;
        }
    }
};

}  // namespace detail

inline decode decode_bytes(const std::vector<char>& bytes, rules with = {}) {
    decode result;
    // The pages, in order.
    std::vector<std::vector<unsigned char>> pages;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_page page;
    for (long got; (got = ogg_sync_pageseek(&sync, &page)) != 0;) {
        if (got < 0) {
            result.garbage_bytes -= got;
        } else {
            pages.push_back(detail::bytes_of(page));
        }
    }
    result.tail_bytes = sync.fill - sync.returned;
    ogg_sync_clear(&sync);
    result.pages = static_cast<long>(pages.size());
    const auto page_at = [&](std::size_t i) {
        ogg_page p;
        p.header = pages[i].data();
        p.header_len = 27 + pages[i][26];
        p.body = pages[i].data() + p.header_len;
        p.body_len = static_cast<long>(pages[i].size()) - p.header_len;
        return p;
    };
    std::map<std::uint32_t, std::unique_ptr<detail::state>> open;
    // For each serial number, the stream that its last first page replaced while it was open.
    std::map<std::uint32_t, std::unique_ptr<detail::state>> replaced;
    long runs = 0;
    bool after_first_page = false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        page = page_at(i);
        if (ogg_page_bos(&page) != 0 && !after_first_page) ++runs;
        after_first_page = ogg_page_bos(&page) != 0;
        const long place = static_cast<long>(i);
        const auto serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
        std::unique_ptr<detail::state>& state = open[serial];
        // A stream is open up to its end-of-stream page, and past it for the pages that go on with its
        // numbering.
        const bool open_stream = state != nullptr && (!state->out().ended || (ogg_page_bos(&page) == 0 && state->goes_on(page)));
        if (state != nullptr && state->repeats(page)) {
            // The page just taken again is skipped; an earlier one after the stream's end is a page of
            // none, as a repeated tail is.
            if (state->out().ended && state->bytes_of_last() != pages[i]) {
                ++state->out().after_end;
                ++result.orphan_pages;
            } else {
                ++state->out().repeated_pages;
            }
            continue;
        }
        if (ogg_page_bos(&page) == 0 && state != nullptr && !state->follows(page)) {
            // A page of the stream that the open one replaced: its last page, where it is the page it
            // awaits, or a copy of one it took (read by nothing).
            std::unique_ptr<detail::state>& before = replaced[serial];
            if (before != nullptr && !before->out().ended && ogg_page_eos(&page) != 0 && before->follows(page)) {
                before->take(page, place, with, runs);
                continue;
            }
            if (before != nullptr && before->taken.count(pages[i]) != 0) {
                ++before->out().after_end;
                ++result.orphan_pages;
                continue;
            }
        }
        if (ogg_page_bos(&page) != 0) {
            if (state != nullptr) {
                // The serial's pages that are no first page, up to its next first page that begins a stream
                // (one of its pages follows it): a new stream's where one of them follows this first page;
                // else the first of them, where the stream of the serial awaits it (or goes on with it past
                // a flag), or a copy of the open stream's first page, makes this first page stray.
                std::size_t next = pages.size();
                bool follows_this = false;
                for (std::size_t j = i + 1; j < pages.size(); ++j) {
                    ogg_page p = page_at(j);
                    if (static_cast<std::uint32_t>(ogg_page_serialno(&p)) != serial) continue;
                    if (ogg_page_bos(&p) != 0) {
                        // A first page that none of the serial's pages up to its next first page follows
                        // starts nothing either: the scan goes past it.
                        bool begins = false;
                        for (std::size_t k = j + 1; k < pages.size() && !begins; ++k) {
                            ogg_page q = page_at(k);
                            if (static_cast<std::uint32_t>(ogg_page_serialno(&q)) != serial) continue;
                            if (ogg_page_bos(&q) != 0) break;
                            begins = static_cast<std::uint32_t>(ogg_page_pageno(&q)) == static_cast<std::uint32_t>(ogg_page_pageno(&p) + 1);
                        }
                        if (begins) break;
                        continue;
                    }
                    if (next == pages.size()) next = j;
                    if (static_cast<std::uint32_t>(ogg_page_pageno(&p)) == static_cast<std::uint32_t>(ogg_page_pageno(&page) + 1)) {
                        follows_this = true;
                        break;
                    }
                }
                ogg_page following = next < pages.size() ? page_at(next) : ogg_page{};
                const bool awaited = next < pages.size() && state->goes_on(following);
                if (!follows_this && (awaited || (open_stream && pages[i] == state->first_page))) {
                    ++state->out().stray_first_pages;
                    if (with.stray_first_pages) continue;
                }
            }
            result.streams.emplace_back();
            result.streams.back().serial = serial;
            result.streams.back().first_page = place;
            result.streams.back().run = runs;
            if (open_stream) replaced[serial] = std::move(state);
            state = std::make_unique<detail::state>(result.streams, result.streams.size() - 1, page);
            state->take(page, place, with, runs);
        } else if (open_stream) {
            state->take(page, place, with, runs);
        } else if (state == nullptr) {
            ++result.orphan_pages;
        } else {
            ++state->out().after_end;
            ++result.orphan_pages;
        }
    }
    open.clear();
    replaced.clear();
    return result;
}

}  // namespace ogg_reference
