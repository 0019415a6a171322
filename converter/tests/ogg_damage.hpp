#pragma once

// Seeded chains of three Ogg Vorbis links made by libvorbis's encoder, and random damage to their pages,
// as downloads, copies and muxers leave it. The generator keeps the chain before its damage and, for
// each damage, what it may cost: the frames of the pages it destroyed, so that a decode of the damaged
// chain can be judged against the undamaged chain's own decode.
//
// A chain's links vary in layout and rate, in how many packets a page holds, in serial numbers (each its
// own, or all 0 as ffmpeg writes bit-exact files) and in the first sequence number (0, or any other), and
// one link may carry another codec's stream beside its Vorbis one, their pages interleaved. Each chain
// then takes one to three damages: a page dropped, duplicated, swapped with the next, given a wrong
// checksum, preceded by bytes that are no page, flagged as a stream's last page, or given another
// sequence number; a copy of a link's first page put inside the link; a copy of a link's last two pages
// put after it, as a resumed download writes them; the end-of-stream flag on a page inside a link; a
// link's last page placed after the next link's first page; granule position -1 on a link's last page;
// or every audio page of a link lost, its header pages left.

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ogg_pages.hpp"

namespace ogg_damage {

using page_bytes = std::vector<char>;

// An encoded link: its pages (the first holds the identification header).
struct link {
    long rate;
    int channels;
    std::vector<page_bytes> pages;
};

// A link of `seconds` of a tone over noise, encoded at the lowest VBR quality, its audio paged
// `per_page` packets at a time.
inline link encode_link(long rate, int channels, double seconds, unsigned seed, int per_page) {
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, channels, rate, 0.f) != 0) throw std::invalid_argument("libvorbis refuses the layout");
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 0);
    link out{rate, channels, {}};
    const auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&os, &page) != 0) {
            page_bytes bytes(page.header, page.header + page.header_len);
            bytes.insert(bytes.end(), page.body, page.body + page.body_len);
            out.pages.push_back(std::move(bytes));
        }
    };
    ogg_packet id, comment, setup;
    vorbis_analysis_headerout(&vd, &vc, &id, &comment, &setup);
    ogg_stream_packetin(&os, &id);
    flush();
    ogg_stream_packetin(&os, &comment);
    ogg_stream_packetin(&os, &setup);
    flush();
    std::minstd_rand noise(seed);
    const double tone = 2 * M_PI * (150 + 40 * (seed % 17)) / static_cast<double>(rate);
    const long frames = static_cast<long>(seconds * static_cast<double>(rate));
    int packets = 0;
    const auto blocks_out = [&] {
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&vd, &packet) != 0) {
                ogg_stream_packetin(&os, &packet);
                if (++packets % per_page == 0) flush();
            }
        }
    };
    for (long at = 0; at < frames; at += 1024) {
        const long n = std::min(1024L, frames - at);
        float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
        for (long i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                buffer[c][i] = static_cast<float>(0.3 * std::sin(tone * static_cast<double>(at + i) * (1 + c)) +
                                                  0.1 * (static_cast<double>(noise() % 2001) / 1000.0 - 1));
        vorbis_analysis_wrote(&vd, static_cast<int>(n));
        blocks_out();
    }
    // The end of the data: the last packet carries the end-of-stream flag.
    vorbis_analysis_wrote(&vd, 0);
    blocks_out();
    flush();
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

// The links chains are made of: three layouts at 44.1 kHz and one at 22.05 kHz, paged finely or coarsely.
inline const std::vector<link>& link_pool() {
    static const std::vector<link> pool = [] {
        std::vector<link> links;
        struct setting {
            long rate;
            int channels;
            double seconds;
            int per_page;
        };
        const setting settings[] = {{44100, 2, 0.3, 3}, {44100, 2, 0.35, 5}, {44100, 2, 0.25, 2}, {44100, 2, 0.4, 8},
                              {44100, 1, 0.3, 3}, {22050, 1, 0.3, 2},  {22050, 2, 0.3, 4}};
        unsigned seed = 1;
        for (const setting& s : settings) links.push_back(encode_link(s.rate, s.channels, s.seconds, seed++, s.per_page));
        return links;
    }();
    return pool;
}

// A page of a chain: its bytes, and what it was before the damage (the link it belongs to, from 0, and its
// place among that stream's pages; -1 for bytes that are no page of the chain).
struct page {
    page_bytes bytes;
    int link = -1;
    int index = -1;
    bool vorbis = true;
};

// What a damage may cost the audio of one link of the chain: the whole link, or the frames of one of its
// Vorbis pages (by its place among the link's pages before the damage), with up to two long blocks on
// either side where the page is lost to the decoder. `differs` allows frames unlike the undamaged decode
// near it: a decoder that resumes after a hole, a last packet that no granule position trims, or a link's
// header packets taken as audio of the link before.
// A page flagged as its stream's last (`flag`) may cost the rest of its link where the link has another
// damage too (`to_end`): the pages after the flag then need not go on with its numbering.
struct allowance {
    int link = -1;
    bool whole_link = false;
    int page = -1;
    bool margin = false;
    bool differs = false;
    bool flag = false;
    bool to_end = false;
};

struct chain {
    std::vector<page> pages;
    std::vector<std::size_t> kinds;    // the pool link of each link
    std::vector<page> intact;          // the pages before any damage
    std::vector<std::string> made;     // how the chain was made, one line a link
    std::vector<std::string> damages;  // the damages, in the order they were done
    std::vector<allowance> allowed;    // what the damages may cost

    static std::vector<char> image_of(const std::vector<page>& pages) {
        std::vector<char> out;
        for (const page& p : pages) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        return out;
    }
    std::vector<char> image() const { return image_of(pages); }
    std::vector<char> intact_image() const { return image_of(intact); }
    std::string description() const {
        std::string out;
        for (const std::string& line : made) out += line + "\n";
        for (const std::string& line : damages) out += line + "\n";
        return out;
    }
};

inline void set_u32(page_bytes& p, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) p[at + i] = static_cast<char>(value >> (8 * i));
}

inline void reseal(page_bytes& p) { ogg_pages::seal(p, {0, p.size()}); }

// The pages of a link of the pool under a serial number, numbered from a first sequence number.
inline std::vector<page_bytes> link_pages(std::size_t kind, std::uint32_t serial, std::uint32_t start) {
    std::vector<page_bytes> pages = link_pool().at(kind).pages;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        set_u32(pages[i], 14, serial);
        set_u32(pages[i], 18, start + static_cast<std::uint32_t>(i));
        reseal(pages[i]);
    }
    return pages;
}

// A stream of another codec (its first packet names no Vorbis header): a first page, data, a last page.
inline std::vector<page_bytes> other_codec_stream(std::uint32_t serial, std::size_t pages) {
    std::vector<char> id(42, 0);
    std::copy_n("\x80theora", 7, id.begin());
    std::vector<page_bytes> out = {ogg_pages::make_page(serial, 0, 2, 0, {id})};
    for (std::size_t i = 1; i < pages; ++i)
        out.push_back(ogg_pages::make_page(serial, static_cast<std::uint32_t>(i), i + 1 == pages ? 4 : 0,
                                           static_cast<std::int64_t>(i), {std::vector<char>(200, static_cast<char>(i))}));
    return out;
}

class generator {
public:
    explicit generator(std::uint32_t seed) : random_(seed) {}

    // A number in [0, n), the same on every platform.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }
    bool one_in(std::uint32_t n) { return below(n) == 0; }

    chain make_chain() {
        const std::vector<link>& pool = link_pool();
        chain c;
        const bool serial_zero = one_in(4);
        const bool one_layout = !one_in(4);
        std::vector<std::size_t> kinds_used;
        const int mux = one_in(4) ? static_cast<int>(below(3)) : -1;
        for (int l = 0; l < 3; ++l) {
            // Three links of the pool, none twice (so that no two links of a chain decode the same audio);
            // chains of one layout draw among the stereo 44.1 kHz links (the first four).
            std::size_t kind = 0;
            do {
                kind = below(one_layout ? 4 : static_cast<std::uint32_t>(pool.size()));
            } while (std::find(kinds_used.begin(), kinds_used.end(), kind) != kinds_used.end());
            kinds_used.push_back(kind);
            const std::uint32_t serial = serial_zero ? 0 : 1000 + 100 * static_cast<std::uint32_t>(l) + below(100);
            const std::uint32_t start = one_in(3) ? 1 + below(1000) : 0;
            std::vector<page> pages;
            for (page_bytes& bytes : link_pages(kind, serial, start))
                pages.push_back({std::move(bytes), l, static_cast<int>(pages.size()), true});
            std::string line = "link " + std::to_string(l + 1) + ": pool link " + std::to_string(kind) + " (" +
                               std::to_string(pool[kind].channels) + " ch, " + std::to_string(pool[kind].rate) + " Hz, " +
                               std::to_string(pages.size()) + " pages), serial " + std::to_string(serial) +
                               ", first sequence number " + std::to_string(start);
            if (mux == l) {
                // The other stream's first page comes first, as a muxer orders them; its pages after that
                // alternate with the Vorbis ones.
                const std::vector<page_bytes> other = other_codec_stream(7000 + static_cast<std::uint32_t>(l), 3);
                std::vector<page> mixed = {{other[0], l, 0, false}};
                std::size_t o = 1;
                for (std::size_t i = 0; i < pages.size(); ++i) {
                    mixed.push_back(pages[i]);
                    if (i % 2 == 1 && o < other.size()) {
                        mixed.push_back({other[o], l, static_cast<int>(o), false});
                        ++o;
                    }
                }
                for (; o < other.size(); ++o) mixed.push_back({other[o], l, static_cast<int>(o), false});
                pages = std::move(mixed);
                line += ", with another codec's stream (serial " + std::to_string(7000 + l) + ") muxed in";
            }
            c.made.push_back(line);
            c.kinds.push_back(kind);
            c.pages.insert(c.pages.end(), pages.begin(), pages.end());
        }
        c.intact = c.pages;
        return c;
    }

    enum kind {
        drop,
        duplicate,
        swap,
        bad_crc,
        garbage,
        end_flag,
        sequence,
        first_page_copy,
        last_pages_copy,
        end_flag_inside,
        late_last_page,
        unknown_last_granule,
        headers_only,
        kinds
    };

    void damage(chain& c) {
        const auto name = [](const page& p) {
            return p.link < 0 ? std::string("bytes that are no page")
                              : std::string(p.vorbis ? "" : "other codec's ") + "page " + std::to_string(p.index) + " of link " +
                                    std::to_string(p.link + 1);
        };
        // A Vorbis page the decoder cannot take: a header page costs its link, an audio page its own frames
        // and up to two long blocks on either side.
        const auto destroyed = [&c](const page& q) {
            if (q.link < 0 || !q.vorbis) return;
            if (q.index < 2) {
                c.allowed.push_back({q.link, true, -1, false, true});
            } else {
                c.allowed.push_back({q.link, false, q.index, true, true});
            }
        };
        // A Vorbis page that is whole but out of place or flagged: its own frames at most.
        const auto own_frames = [&c](const page& q) {
            if (q.link >= 0 && q.vorbis && q.index >= 2) c.allowed.push_back({q.link, false, q.index, false, false});
        };
        const auto flagged = [&c](const page& q) {
            if (q.link >= 0 && q.vorbis && q.index >= 2) c.allowed.push_back({q.link, false, q.index, false, false, true});
        };
        // Whether a page has a copy in the chain: a change to one copy makes two pages of one place differ.
        const auto copied = [&c](const page& q) {
            return std::count_if(c.pages.begin(), c.pages.end(),
                                 [&q](const page& o) { return o.link == q.link && o.index == q.index && o.vorbis == q.vorbis; }) > 1;
        };
        // The places of a link's Vorbis pages, in the chain's order.
        const auto vorbis_pages = [&c](int link) {
            std::vector<std::size_t> own;
            for (std::size_t i = 0; i < c.pages.size(); ++i)
                if (c.pages[i].link == link && c.pages[i].vorbis) own.push_back(i);
            return own;
        };
        const auto n = static_cast<std::uint32_t>(c.pages.size());
        const std::size_t at = below(n);
        page& p = c.pages[at];
        std::string what;
        const kind k = static_cast<kind>(below(kinds));
        switch (k) {
        case drop:
            what = "drop " + name(p);
            destroyed(p);
            c.pages.erase(c.pages.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case duplicate:
            what = "duplicate " + name(p);
            c.pages.insert(c.pages.begin() + static_cast<std::ptrdiff_t>(at) + 1, page(p));
            break;
        case swap: {
            if (at + 1 >= n) return damage(c);
            page& q = c.pages[at + 1];
            what = "swap " + name(p) + " with " + name(q);
            if (p.link == q.link && p.vorbis && q.vorbis) {
                destroyed(p);
                destroyed(q);
            } else if (p.link != q.link) {
                own_frames(p);
                own_frames(q);
            }
            std::swap(c.pages[at], c.pages[at + 1]);
            break;
        }
        case bad_crc:
            if (p.link < 0) return damage(c);
            what = "wrong checksum on " + name(p);
            destroyed(p);
            p.bytes[22] = static_cast<char>(p.bytes[22] ^ 0x5a);
            break;
        case garbage: {
            page_bytes bytes(1 + below(300));
            for (char& b : bytes) b = static_cast<char>(below(256));
            what = std::to_string(bytes.size()) + " bytes that are no page before " + name(p);
            c.pages.insert(c.pages.begin() + static_cast<std::ptrdiff_t>(at), page{bytes});
            break;
        }
        case end_flag:
            if (p.link < 0 || (p.bytes[5] & 4) != 0 || copied(p)) return damage(c);
            what = "end-of-stream flag set on " + name(p);
            flagged(p);
            p.bytes[5] = static_cast<char>(p.bytes[5] | 4);
            reseal(p.bytes);
            break;
        case sequence: {
            if (p.link < 0) return damage(c);
            const std::uint32_t value = one_in(2) ? below(8) : below(0xffffffffu);
            what = "sequence number " + std::to_string(value) + " on " + name(p);
            destroyed(p);
            set_u32(p.bytes, 18, value);
            reseal(p.bytes);
            break;
        }
        case first_page_copy:
        case last_pages_copy: {
            // Of the Vorbis pages of the link the page drawn belongs to: a copy of its first page after a
            // random one of them, or a copy of its last two after them.
            if (p.link < 0) return damage(c);
            const std::vector<std::size_t> own = vorbis_pages(p.link);
            if (own.size() < 2) return damage(c);
            const int link = p.link;
            if (k == first_page_copy) {
                if (c.pages[own.front()].index != 0) return damage(c);
                const std::size_t after = own[below(static_cast<std::uint32_t>(own.size()))];
                what = "copy of link " + std::to_string(link + 1) + "'s first page after " + name(c.pages[after]);
                c.pages.insert(c.pages.begin() + static_cast<std::ptrdiff_t>(after) + 1, page(c.pages[own.front()]));
            } else {
                const std::size_t last = own.back();
                what = "copy of link " + std::to_string(link + 1) + "'s last two pages after them";
                const std::vector<page> copy = {c.pages[own[own.size() - 2]], c.pages[last]};
                c.pages.insert(c.pages.begin() + static_cast<std::ptrdiff_t>(last) + 1, copy.begin(), copy.end());
            }
            break;
        }
        case end_flag_inside: {
            // The flag on an audio page of a link's Vorbis stream that is not its last, as a muxer that
            // mis-sets it writes it: the pages after it carry the stream's next sequence numbers.
            const std::vector<std::size_t> own = vorbis_pages(static_cast<int>(below(3)));
            std::vector<std::size_t> inside;
            for (std::size_t i = 0; i + 1 < own.size(); ++i)
                if (c.pages[own[i]].index >= 2 && (c.pages[own[i]].bytes[5] & 4) == 0 && !copied(c.pages[own[i]])) inside.push_back(own[i]);
            if (inside.empty()) return damage(c);
            page& q = c.pages[inside[below(static_cast<std::uint32_t>(inside.size()))]];
            what = "end-of-stream flag set on " + name(q) + ", inside its link";
            flagged(q);
            q.bytes[5] = static_cast<char>(q.bytes[5] | 4);
            reseal(q.bytes);
            break;
        }
        case late_last_page: {
            // A link's last Vorbis page placed after the first page of the link after it.
            const int link = static_cast<int>(below(2));
            const std::vector<std::size_t> own = vorbis_pages(link);
            if (own.empty() || c.pages[own.back()].index < 2) return damage(c);
            const std::size_t last = own.back();
            std::size_t next = last + 1;
            while (next < c.pages.size() && c.pages[next].link != link + 1) ++next;
            if (next == c.pages.size()) return damage(c);
            what = "late " + name(c.pages[last]) + ": after " + name(c.pages[next]);
            own_frames(c.pages[last]);
            const page moved = c.pages[last];
            c.pages.insert(c.pages.begin() + static_cast<std::ptrdiff_t>(next) + 1, moved);
            c.pages.erase(c.pages.begin() + static_cast<std::ptrdiff_t>(last));
            break;
        }
        case unknown_last_granule: {
            // Granule position -1 on a link's last Vorbis page: nothing trims the end of its last packet,
            // and the link's announced end is its page before.
            const int link = static_cast<int>(below(3));
            const std::vector<std::size_t> own = vorbis_pages(link);
            if (own.empty() || c.pages[own.back()].index < 2 || copied(c.pages[own.back()])) return damage(c);
            page& q = c.pages[own.back()];
            what = "granule position -1 on " + name(q);
            c.allowed.push_back({link, false, q.index, false, true});
            for (std::size_t i = 6; i < 14; ++i) q.bytes[i] = static_cast<char>(0xff);
            reseal(q.bytes);
            break;
        }
        case headers_only: {
            // Every audio page of a link's Vorbis stream lost: its header pages are left.
            const int link = static_cast<int>(below(3));
            std::vector<page> kept;
            for (const page& q : c.pages)
                if (q.link != link || !q.vorbis || q.index < 2) kept.push_back(q);
            if (kept.size() == c.pages.size()) return damage(c);
            what = "every audio page of link " + std::to_string(link + 1) + " lost, its header pages left";
            c.allowed.push_back({link, true});
            c.pages = std::move(kept);
            break;
        }
        case kinds:
            break;
        }
        c.damages.push_back("damage: " + what);
    }

    // A chain with one to three damages.
    chain damaged_chain() {
        chain c = make_chain();
        const std::uint32_t count = 1 + below(3);
        for (std::uint32_t i = 0; i < count; ++i) damage(c);
        for (allowance& a : c.allowed)
            if (a.flag)
                for (const allowance& other : c.allowed)
                    if (other.link == a.link && !other.flag) a.to_end = true;
        return c;
    }

private:
    std::mt19937 random_;
};

}  // namespace ogg_damage
