#pragma once

// Helpers of the tests that write Vorbis header packets of their own: an encoder's headers at any
// setting, a setup header with codebooks added to an encoder's, comment headers of any shape, and a link
// whose headers are replaced.

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "detail/vorbis_headers.hpp"
#include "ogg_pages.hpp"

namespace vorbis_packets {

using packet = std::vector<unsigned char>;

// The three header packets libvorbis's encoder writes at VBR quality `tenths` / 10, `rate` Hz and
// `channels` channels; none if the encoder refuses that setting.
inline std::vector<packet> encoded_headers(int tenths, long rate, int channels) {
    vorbis_info info;
    vorbis_info_init(&info);
    std::vector<packet> headers;
    if (vorbis_encode_init_vbr(&info, channels, rate, static_cast<float>(tenths) / 10.f) == 0) {
        vorbis_dsp_state encoder;
        vorbis_comment comment;
        vorbis_comment_init(&comment);
        vorbis_analysis_init(&encoder, &info);
        ogg_packet packets[3];
        vorbis_analysis_headerout(&encoder, &comment, &packets[0], &packets[1], &packets[2]);
        for (const ogg_packet& p : packets) headers.emplace_back(p.packet, p.packet + p.bytes);
        vorbis_dsp_clear(&encoder);
        vorbis_comment_clear(&comment);
    }
    vorbis_info_clear(&info);
    return headers;
}

// Writes a packet bit by bit, least significant bit first, as libvorbis reads it.
class bit_writer {
public:
    bit_writer() { oggpack_writeinit(&buffer_); }
    ~bit_writer() { oggpack_writeclear(&buffer_); }
    bit_writer(const bit_writer&) = delete;
    bit_writer& operator=(const bit_writer&) = delete;

    bit_writer& put(unsigned long value, int bits) {
        oggpack_write(&buffer_, value, bits);
        return *this;
    }
    bit_writer& text(const std::string& s) {
        for (const char c : s) put(static_cast<unsigned char>(c), 8);
        return *this;
    }
    packet bytes() { return packet(oggpack_get_buffer(&buffer_), oggpack_get_buffer(&buffer_) + oggpack_bytes(&buffer_)); }

private:
    oggpack_buffer buffer_;
};

inline int bits_of(unsigned long value) {
    int bits = 0;
    for (; value != 0; value >>= 1) ++bits;
    return bits;
}

// A codebook: its size, how its codeword lengths are listed and its lookup type. All entries have one
// length, the least that gives each a codeword, so that a book of 2^n entries is a whole code.
struct book {
    enum form_type { ordered, dense, sparse };
    long dimensions;
    long entries;
    form_type form = ordered;
    int lookup = 0;
};

inline void put_book(bit_writer& w, const book& b) {
    w.put(0x564342, 24).put(static_cast<unsigned long>(b.dimensions), 16).put(static_cast<unsigned long>(b.entries), 24);
    int length = 1;
    while ((1L << length) < b.entries) ++length;
    switch (b.form) {
    case book::ordered:
        w.put(1, 1).put(static_cast<unsigned long>(length - 1), 5);
        if (b.entries > 0) w.put(static_cast<unsigned long>(b.entries), bits_of(static_cast<unsigned long>(b.entries)));
        break;
    case book::dense:
        w.put(0, 1).put(0, 1);
        for (long i = 0; i < b.entries; ++i) w.put(static_cast<unsigned long>(length - 1), 5);
        break;
    case book::sparse:
        w.put(0, 1).put(1, 1);
        for (long i = 0; i < b.entries; ++i) w.put(1, 1).put(static_cast<unsigned long>(length - 1), 5);
        break;
    }
    w.put(static_cast<unsigned long>(b.lookup), 4);
    if (b.lookup == 1 || b.lookup == 2) {
        // Minimum, delta, one bit per value, no sequence; every value 0.
        w.put(0, 32).put(0, 32).put(0, 4).put(0, 1);
        const long values = b.lookup == 1 ? detail::vorbis_header_detail::lookup1_values(b.entries, b.dimensions)
                                          : b.entries * b.dimensions;
        for (long i = 0; i < values; ++i) w.put(0, 1);
    }
}

// An encoder's setup header with more codebooks after its own: libvorbis builds them, and nothing of the
// link uses them.
inline packet with_books(const packet& setup, const std::vector<book>& books) {
    oggpack_buffer reader;
    oggpack_readinit(&reader, const_cast<unsigned char*>(setup.data()), static_cast<long>(setup.size()));
    oggpack_adv(&reader, 56);
    const long own = oggpack_read(&reader, 8) + 1;
    if (own + static_cast<long>(books.size()) > 256) throw std::invalid_argument("more than 256 codebooks");
    detail::vorbis_codebook_sizes sizes;
    for (long i = 0; i < own; ++i)
        if (!detail::vorbis_header_detail::read_codebook(&reader, sizes)) throw std::invalid_argument("not a setup header");
    const long books_end = oggpack_bits(&reader);
    const auto copy_bits = [&](bit_writer& w, long from, long to) {
        oggpack_buffer r;
        oggpack_readinit(&r, const_cast<unsigned char*>(setup.data()), static_cast<long>(setup.size()));
        oggpack_adv(&r, static_cast<int>(from));
        for (long at = from; at < to; ++at) w.put(static_cast<unsigned long>(oggpack_read1(&r)), 1);
    };
    bit_writer w;
    w.put(5, 8).text("vorbis").put(static_cast<unsigned long>(own + static_cast<long>(books.size()) - 1), 8);
    copy_bits(w, 64, books_end);
    for (const book& b : books) put_book(w, b);
    copy_bits(w, books_end, static_cast<long>(setup.size()) * 8);
    return w.bytes();
}

// A setup header of the given codebooks and then a part libvorbis refuses (a time setting that does not
// exist).
inline packet books_then_invalid(const std::vector<book>& books) {
    bit_writer w;
    w.put(5, 8).text("vorbis").put(static_cast<unsigned long>(books.size() - 1), 8);
    for (const book& b : books) put_book(w, b);
    w.put(0, 6).put(0xffff, 16);
    return w.bytes();
}

// A comment header: the vendor string, the comments, and the framing bit.
inline packet comment_header(const std::string& vendor, const std::vector<std::string>& comments) {
    bit_writer w;
    w.put(3, 8).text("vorbis").put(static_cast<unsigned long>(vendor.size()), 32).text(vendor);
    w.put(static_cast<unsigned long>(comments.size()), 32);
    for (const std::string& c : comments) w.put(static_cast<unsigned long>(c.size()), 32).text(c);
    return w.put(1, 1).bytes();
}

// The header packets of the first link of an Ogg Vorbis image, and the index of its first page of audio.
struct link_headers {
    std::vector<packet> packets;
    std::size_t audio_page = 0;
    int serial = 0;
};

inline link_headers headers_of(const std::vector<char>& image) {
    link_headers headers;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(image.size()));
    std::copy(image.begin(), image.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(image.size()));
    ogg_stream_state stream;
    ogg_page page;
    bool started = false;
    while (headers.packets.size() < 3 && ogg_sync_pageout(&sync, &page) == 1) {
        if (!started) {
            headers.serial = ogg_page_serialno(&page);
            ogg_stream_init(&stream, headers.serial);
            started = true;
        }
        ogg_stream_pagein(&stream, &page);
        ++headers.audio_page;
        ogg_packet p;
        while (headers.packets.size() < 3 && ogg_stream_packetout(&stream, &p) == 1)
            headers.packets.emplace_back(p.packet, p.packet + p.bytes);
    }
    if (started) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    if (headers.packets.size() != 3) throw std::invalid_argument("not an Ogg Vorbis link");
    return headers;
}

// A one-link image with its comment and setup headers replaced, paged as an encoder pages them, and its
// audio pages as they were, numbered on from the new header pages.
inline std::vector<char> with_headers(const std::vector<char>& image, const packet& comment, const packet& setup) {
    const link_headers headers = headers_of(image);
    ogg_stream_state stream;
    ogg_stream_init(&stream, headers.serial);
    std::vector<char> out;
    const auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&stream, &page) != 0) {
            out.insert(out.end(), page.header, page.header + page.header_len);
            out.insert(out.end(), page.body, page.body + page.body_len);
        }
    };
    const packet* parts[] = {&headers.packets[0], &comment, &setup};
    for (int i = 0; i < 3; ++i) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(parts[i]->data());
        p.bytes = static_cast<long>(parts[i]->size());
        p.b_o_s = i == 0;
        p.packetno = i;
        ogg_stream_packetin(&stream, &p);
        if (i == 0) flush();
    }
    flush();
    long sequence = stream.pageno;
    ogg_stream_clear(&stream);
    const std::vector<ogg_pages::page> pages = ogg_pages::pages_of(image);
    for (std::size_t i = headers.audio_page; i < pages.size(); ++i, ++sequence) {
        const ogg_pages::page moved{out.size(), pages[i].size};
        out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(pages[i].at),
                   image.begin() + static_cast<std::ptrdiff_t>(pages[i].at + pages[i].size));
        for (std::size_t b = 0; b < 4; ++b) out[moved.at + 18 + b] = static_cast<char>(sequence >> (8 * b));
        ogg_pages::seal(out, moved);
    }
    return out;
}

// A setup header of `count` codebooks of 8,388,607 entries in the length-ordered form, 13 bytes each,
// and then a part libvorbis refuses: libvorbis fills 8 MB for each book before it finds the fault.
inline packet huge_ordered_books(int count) {
    return books_then_invalid(std::vector<book>(static_cast<std::size_t>(count), book{1, 8388607}));
}

}  // namespace vorbis_packets
