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

// The granule position of a page.
inline std::int64_t granule(const std::vector<char>& image, std::size_t index) {
    const page p = pages_of(image).at(index);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(image[p.at + 6 + i])) << (8 * i);
    return static_cast<std::int64_t>(value);
}

}  // namespace ogg_pages
