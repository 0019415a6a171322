#pragma once

// Helpers of the tests that take Ogg files apart: their pages, and files built from the pages of others.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ogg_pages {

// A page of an Ogg stream: where it starts and its size.
struct page {
    std::size_t at;
    std::size_t size;
};

inline std::vector<page> pages_of(const std::vector<char>& image) {
    std::vector<page> pages;
    for (std::size_t at = 0; at + 27 <= image.size();) {
        const auto segments = static_cast<unsigned char>(image.at(at + 26));
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(image.at(at + 27 + i));
        pages.push_back({at, size});
        at += size;
    }
    return pages;
}

// Writes the checksum of a page that was changed: the CRC-32 of the page (polynomial 0x04C11DB7, not
// reflected) with its checksum field taken as zero.
inline void seal(std::vector<char>& image, const page& p) {
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(p.at + 22), image.begin() + static_cast<std::ptrdiff_t>(p.at + 26), 0);
    std::uint32_t crc = 0;
    for (std::size_t i = p.at; i < p.at + p.size; ++i) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(image[i])) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (std::size_t i = 0; i < 4; ++i) image[p.at + 22 + i] = static_cast<char>(crc >> (8 * i));
}

inline std::vector<char> joined(const std::vector<std::vector<char>>& parts) {
    std::vector<char> out;
    for (const std::vector<char>& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The bytes of one page.
inline std::vector<char> page_bytes(const std::vector<char>& image, std::size_t index) {
    const page p = pages_of(image).at(index);
    return {image.begin() + static_cast<std::ptrdiff_t>(p.at), image.begin() + static_cast<std::ptrdiff_t>(p.at + p.size)};
}

// The image with the pages [from, to) replaced by other bytes.
inline std::vector<char> with_pages_replaced(const std::vector<char>& image, std::size_t from, std::size_t to,
                                             const std::vector<char>& bytes) {
    const std::vector<page> pages = pages_of(image);
    const std::size_t begin = from < pages.size() ? pages[from].at : image.size();
    const std::size_t end = to < pages.size() ? pages[to].at : image.size();
    std::vector<char> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(begin));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(end), image.end());
    return out;
}

// The image with every page under another serial number.
inline std::vector<char> with_serial(std::vector<char> image, std::uint32_t serial) {
    for (const page& p : pages_of(image)) {
        for (std::size_t i = 0; i < 4; ++i) image[p.at + 14 + i] = static_cast<char>(serial >> (8 * i));
        seal(image, p);
    }
    return image;
}

// The image with its pages numbered from `first` on, modulo 2^32.
inline std::vector<char> renumbered(std::vector<char> image, std::uint32_t first) {
    std::uint32_t sequence = first;
    for (const page& p : pages_of(image)) {
        for (std::size_t i = 0; i < 4; ++i) image[p.at + 18 + i] = static_cast<char>(sequence >> (8 * i));
        seal(image, p);
        ++sequence;
    }
    return image;
}

// The image with the granule position of one page set to a value.
inline std::vector<char> with_granule(std::vector<char> image, std::size_t index, std::int64_t value) {
    const page p = pages_of(image).at(index);
    for (std::size_t i = 0; i < 8; ++i) image[p.at + 6 + i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    seal(image, p);
    return image;
}

// The granule position of a page.
inline std::int64_t granule(const std::vector<char>& image, std::size_t index) {
    const page p = pages_of(image).at(index);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(image[p.at + 6 + i])) << (8 * i);
    return static_cast<std::int64_t>(value);
}

// A page built from its fields and packets (each whole on it), with its checksum.
inline std::vector<char> make_page(std::uint32_t serial, std::uint32_t sequence, unsigned char flags, std::int64_t granule,
                                   const std::vector<std::vector<char>>& packets) {
    std::vector<char> lacing;
    std::vector<char> body;
    for (const std::vector<char>& packet : packets) {
        std::size_t left = packet.size();
        for (; left >= 255; left -= 255) lacing.push_back(static_cast<char>(255));
        lacing.push_back(static_cast<char>(left));
        body.insert(body.end(), packet.begin(), packet.end());
    }
    std::vector<char> out = {'O', 'g', 'g', 'S', 0, static_cast<char>(flags)};
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(granule) >> (8 * i)));
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>(serial >> (8 * i)));
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>(sequence >> (8 * i)));
    out.insert(out.end(), 4, 0);
    out.push_back(static_cast<char>(lacing.size()));
    out.insert(out.end(), lacing.begin(), lacing.end());
    out.insert(out.end(), body.begin(), body.end());
    seal(out, {0, out.size()});
    return out;
}

// The packets that end on a page, in order (a packet begun on an earlier page is left out).
inline std::vector<std::vector<char>> packets_on(const std::vector<char>& image, std::size_t index) {
    const page p = pages_of(image).at(index);
    const auto segments = static_cast<unsigned char>(image.at(p.at + 26));
    std::size_t at = p.at + 27 + segments;
    std::vector<std::vector<char>> packets;
    std::vector<char> packet;
    for (std::size_t i = 0; i < segments; ++i) {
        const auto size = static_cast<unsigned char>(image[p.at + 27 + i]);
        packet.insert(packet.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        if (size < 255) packets.push_back(std::move(packet)), packet.clear();
    }
    return packets;
}

// A link of no samples made from a link's image, as an encoder writes one: its header pages (the first
// two) and a last page that holds no packet, flagged as the stream's last.
inline std::vector<char> headers_and_empty_end(const std::vector<char>& image) {
    std::uint32_t serial = 0;
    for (std::size_t i = 0; i < 4; ++i) serial |= static_cast<std::uint32_t>(static_cast<unsigned char>(image[14 + i])) << (8 * i);
    std::vector<char> out = page_bytes(image, 0);
    const std::vector<char> headers = page_bytes(image, 1);
    out.insert(out.end(), headers.begin(), headers.end());
    const std::vector<char> end = make_page(serial, 2, 4, 0, {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The image of a Vorbis stream whose second page holds its comment and setup headers, with those two on
// pages of their own, as some encoders write them, and the later pages' sequence numbers moved on.
inline std::vector<char> with_header_pages_split(const std::vector<char>& image) {
    const std::vector<page> pages = pages_of(image);
    const std::vector<std::vector<char>> headers = packets_on(image, 1);
    std::uint32_t serial = 0;
    for (std::size_t i = 0; i < 4; ++i) serial |= static_cast<std::uint32_t>(static_cast<unsigned char>(image[14 + i])) << (8 * i);
    std::vector<char> out = page_bytes(image, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::vector<char> header = make_page(serial, static_cast<std::uint32_t>(1 + i), 0, 0, {headers.at(i)});
        out.insert(out.end(), header.begin(), header.end());
    }
    for (std::size_t index = 2; index < pages.size(); ++index) {
        std::vector<char> bytes = page_bytes(image, index);
        for (std::size_t i = 0; i < 4; ++i) bytes[18 + i] = static_cast<char>((index + 1) >> (8 * i));
        seal(bytes, {0, bytes.size()});
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace ogg_pages
