#pragma once

// Builders of MP4 and MP3 files whose headers are stored compressed with zlib: an MP4 movie header
// ('cmov' box) and ID3v2 frames with the compression flag. A small file of either kind can declare and
// inflate to hundreds of megabytes.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace compressed_headers {

using bytes = std::vector<unsigned char>;

inline void put_be(bytes& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline void put_text(bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A zlib stream of `data` followed by `zeros` zero bytes, compressed as the zlib library does by default.
inline bytes deflated(const bytes& data, std::uint64_t zeros = 0) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    bytes out;
    std::vector<unsigned char> chunk(1 << 16);
    const std::vector<unsigned char> zero_block(1 << 20, 0);
    const auto pump = [&](const unsigned char* in, std::size_t size, int flush) {
        stream.next_in = const_cast<unsigned char*>(in);
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, flush);
            out.insert(out.end(), chunk.begin(), chunk.end() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && stream.avail_in > 0));
    };
    pump(data.data(), data.size(), Z_NO_FLUSH);
    for (std::uint64_t left = zeros; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
        pump(zero_block.data(), size, Z_NO_FLUSH);
        left -= size;
    }
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// A 'moov' box holding a compressed movie header that declares `declared` bytes once inflated.
inline bytes compressed_moov(const bytes& zlib_data, std::uint32_t declared) {
    bytes cmvd;
    put_be(cmvd, 12 + zlib_data.size(), 4);
    put_text(cmvd, "cmvd");
    put_be(cmvd, declared, 4);
    cmvd.insert(cmvd.end(), zlib_data.begin(), zlib_data.end());
    bytes out;
    put_be(out, 8 + 8 + 12 + cmvd.size(), 4);
    put_text(out, "moov");
    put_be(out, 8 + 12 + cmvd.size(), 4);
    put_text(out, "cmov");
    put_be(out, 12, 4);
    put_text(out, "dcom");
    put_text(out, "zlib");
    out.insert(out.end(), cmvd.begin(), cmvd.end());
    return out;
}

// The position and size of the first top-level box of the type in an MP4 image.
inline std::pair<std::size_t, std::size_t> top_level_box(const bytes& image, const std::string& type) {
    for (std::size_t at = 0; at + 8 <= image.size();) {
        const std::size_t size = (std::size_t{image[at]} << 24) | (std::size_t{image[at + 1]} << 16) |
                                 (std::size_t{image[at + 2]} << 8) | image[at + 3];
        if (size < 8 || at + size > image.size()) break;
        if (std::equal(type.begin(), type.end(), image.begin() + static_cast<std::ptrdiff_t>(at + 4))) return {at, size};
        at += size;
    }
    throw std::runtime_error("no " + type + " box");
}

// An MP4 image with its movie header replaced: by the same header stored compressed (`bomb_bytes` 0), or
// by a compressed header of `bomb_bytes` zero bytes that declares 2 GB. The movie header of the files
// made by ffmpeg follows the media data, whose offsets therefore stay valid.
inline bytes with_compressed_moov(bytes image, std::uint64_t bomb_bytes) {
    const auto [at, size] = top_level_box(image, "moov");
    const bytes moov(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + size));
    const bytes box = bomb_bytes == 0 ? compressed_moov(deflated(moov), static_cast<std::uint32_t>(moov.size()))
                                      : compressed_moov(deflated({}, bomb_bytes), 0x7FFFFFF0);
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + size));
    image.insert(image.begin() + static_cast<std::ptrdiff_t>(at), box.begin(), box.end());
    return image;
}

inline void put_syncsafe(bytes& out, std::uint32_t value) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<unsigned char>((value >> shift) & 0x7F));
}

// An ID3v2.3 tag of `pictures` attached pictures of `picture_bytes` bytes each (zeros after a PNG
// signature), compressed when `compressed` is set; the tag is put before `audio`.
inline bytes with_pictures(const bytes& audio, int pictures, std::uint32_t picture_bytes, bool compressed) {
    bytes frames;
    for (int i = 0; i < pictures; ++i) {
        bytes content = {0};  // text encoding
        put_text(content, "image/png");
        content.push_back(0);
        content.push_back(3);  // front cover
        content.push_back(0);  // empty description
        const bytes png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        content.insert(content.end(), png_signature.begin(), png_signature.end());
        const std::uint64_t zeros = picture_bytes - png_signature.size();
        bytes stored;
        if (compressed) {
            put_be(stored, content.size() + zeros, 4);  // the inflated size
            const bytes packed = deflated(content, zeros);
            stored.insert(stored.end(), packed.begin(), packed.end());
        } else {
            stored = content;
            stored.resize(stored.size() + zeros, 0);
        }
        put_text(frames, "APIC");
        put_be(frames, stored.size(), 4);
        put_be(frames, compressed ? 0x0009 : 0, 2);  // compressed, with the inflated size
        frames.insert(frames.end(), stored.begin(), stored.end());
    }
    bytes out;
    put_text(out, "ID3");
    out.push_back(3);
    out.push_back(0);
    out.push_back(0);
    put_syncsafe(out, static_cast<std::uint32_t>(frames.size()));
    out.insert(out.end(), frames.begin(), frames.end());
    out.insert(out.end(), audio.begin(), audio.end());
    return out;
}

}  // namespace compressed_headers
