// Writes hostile inputs for the fuzz corpus: hand-made WAV and AIFF headers, and damaged copies of the
// real files in the corpus (the ones sox and ffmpeg made) with lying fields: zero and huge channel
// counts, zero and infinite rates, huge chunk and box sizes, huge frame counts, time scales of 0, tracks
// that share an ID, and truncations; and MP3 and MP4 files whose headers are stored compressed: a few
// kilobytes that inflate to tens of megabytes and declare up to 2 GB.
//
// Usage: hostile_inputs CORPUS_DIR
// CORPUS_DIR holds one directory per container (wav, aiff, flac, ogg, mp3, mp4); the files made here go
// into the same directories, named hostile-*.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz/compressed_headers.hpp"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;

// Appends fields in either byte order.
struct writer {
    bytes out;

    writer& tag(const char (&text)[5]) {
        out.insert(out.end(), text, text + 4);
        return *this;
    }
    writer& le(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    writer& be(std::uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    writer& raw(const bytes& data) {
        out.insert(out.end(), data.begin(), data.end());
        return *this;
    }
    writer& zeros(std::size_t count) {
        out.insert(out.end(), count, 0);
        return *this;
    }
    // Sample bytes that are not all alike.
    writer& filler(std::size_t count, unsigned step) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<unsigned char>(i * step));
        return *this;
    }
};

// A RIFF (little-endian) or IFF (big-endian) chunk: identifier, 32-bit size, payload.
bytes chunk(const char (&id)[5], std::uint64_t size, const bytes& payload, bool big_endian) {
    writer w;
    w.tag(id);
    if (big_endian)
        w.be(size, 4);
    else
        w.le(size, 4);
    return w.raw(payload).out;
}

bytes chunk_le(const char (&id)[5], std::uint64_t size, const bytes& payload) { return chunk(id, size, payload, false); }
bytes chunk_be(const char (&id)[5], std::uint64_t size, const bytes& payload) { return chunk(id, size, payload, true); }

void put_be(bytes& data, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) data.at(at + i) = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
}

void put_le(bytes& data, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) data.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
}

// Sets `width` bits (most significant first) starting at bit `offset` of the data.
void put_bits(bytes& data, std::size_t offset, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i) {
        const std::size_t bit = offset + i;
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((value >> (width - 1 - i)) & 1u)
            data.at(bit / 8) |= mask;
        else
            data.at(bit / 8) &= static_cast<unsigned char>(~mask);
    }
}

// Offsets of every occurrence of the four-character code.
std::vector<std::size_t> find_all(const bytes& data, const char* code) {
    std::vector<std::size_t> found;
    for (auto at = data.begin(); (at = std::search(at, data.end(), code, code + 4)) != data.end(); ++at)
        found.push_back(static_cast<std::size_t>(at - data.begin()));
    return found;
}

class corpus {
public:
    explicit corpus(fs::path root) : root_(std::move(root)) {}

    void write(const std::string& container, const std::string& name, const bytes& data) const {
        const fs::path path = root_ / container / ("hostile-" + name);
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!file) throw std::runtime_error("cannot write " + path.string());
    }

    // The real files of a container, as sox and ffmpeg made them.
    std::vector<std::pair<std::string, bytes>> seeds(const std::string& container) const {
        std::vector<std::pair<std::string, bytes>> found;
        for (const auto& entry : fs::directory_iterator(root_ / container)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("hostile-", 0) == 0) continue;
            std::ifstream file(entry.path(), std::ios::binary);
            found.emplace_back(name, bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // A copy of every real file of the container, changed by `damage` wherever it finds what to change.
    void damage_each(const std::string& container, const std::string& name,
                     const std::function<bool(bytes&)>& damage) const {
        for (auto [seed, data] : seeds(container))
            if (damage(data)) write(container, name + "-" + seed, data);
    }

    // Copies of every real file cut short: inside the header and inside the data.
    void truncate_each(const std::string& container) const {
        for (const auto& [seed, data] : seeds(container)) {
            for (const std::size_t size : {std::size_t{4}, std::size_t{12}, std::size_t{30}, std::size_t{44},
                                           std::size_t{100}, std::size_t{400}, data.size() / 2, data.size() - 1}) {
                if (size >= data.size()) continue;
                write(container, "cut" + std::to_string(size) + "-" + seed, bytes(data.begin(), data.begin() + size));
            }
        }
    }

private:
    fs::path root_;
};

// ---- WAV -------------------------------------------------------------------------------------------

struct wav_fields {
    std::uint16_t tag = 1;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    std::uint32_t fmt_size = 16;
    std::uint32_t data_size = 64;
    std::size_t data_bytes = 64;
    int block_align = -1;  // -1: the one that channels and bits give
    bytes before_fmt = {};
    bytes extension = {};
};

bytes wav_file(const wav_fields& f) {
    const auto align = f.block_align >= 0 ? static_cast<std::uint16_t>(f.block_align)
                                          : static_cast<std::uint16_t>(f.channels * f.bits / 8);
    writer body;
    body.tag("WAVE").raw(f.before_fmt).tag("fmt ").le(f.fmt_size, 4);
    body.le(f.tag, 2).le(f.channels, 2).le(f.rate, 4).le(std::uint64_t{f.rate} * align, 4).le(align, 2).le(f.bits, 2);
    body.raw(f.extension).tag("data").le(f.data_size, 4).filler(f.data_bytes, 37);
    return chunk_le("RIFF", body.out.size(), body.out);
}

void wav_headers(const corpus& out) {
    const auto w = [&](const std::string& name, wav_fields f) { out.write("wav", name + ".wav", wav_file(f)); };
    w("zero-channels", {.channels = 0});
    w("zero-channels-align-2", {.channels = 0, .block_align = 2});
    w("max-channels-f64", {.tag = 3, .channels = 255, .bits = 64});
    w("huge-channels", {.channels = 65535, .bits = 8});
    w("zero-rate", {.rate = 0});
    w("max-rate", {.rate = 0xFFFFFFFF});
    w("zero-bits", {.bits = 0});
    w("12-bits", {.bits = 12, .block_align = 3});
    w("40-bits", {.channels = 1, .bits = 40});
    w("65535-bits", {.channels = 1, .bits = 65535, .block_align = 8191});
    w("float-16-bits", {.tag = 3});
    w("unknown-tag", {.tag = 0x55});
    w("huge-data", {.data_size = 0xFFFFFFFF});
    w("odd-data", {.data_size = 63, .data_bytes = 63});
    w("zero-data", {.data_size = 0, .data_bytes = 0});
    w("huge-fmt", {.fmt_size = 0xFFFFFFFF});
    w("fmt-15", {.fmt_size = 15});
    w("huge-chunk-before-fmt", {.before_fmt = chunk_le("junk", 0xFFFFFFFF, {})});
    w("odd-huge-chunk-before-fmt", {.before_fmt = chunk_le("junk", 0xFFFFFFFE, {1, 2})});
    w("data-before-fmt", {.before_fmt = chunk_le("data", 4, {1, 2, 3, 4})});
    const bytes smpl_header = writer{}.zeros(28).le(0x7FFFFFFF, 4).zeros(4).zeros(24).out;
    w("smpl-many-loops", {.before_fmt = chunk_le("smpl", 60, smpl_header)});
    w("smpl-huge", {.before_fmt = chunk_le("smpl", 0xFFFFFFFF, smpl_header)});
    w("smpl-negative-loops", {.before_fmt = chunk_le("smpl", 36, writer{}.zeros(28).le(0x80000000, 4).zeros(4).out)});
    w("inst-short", {.before_fmt = chunk_le("inst", 7, {1, 2, 3})});
    const bytes unknown_guid = writer{}.le(22, 2).le(24, 2).le(3, 4).zeros(16).out;
    w("extensible-unknown", {.tag = 0xFFFE, .fmt_size = 40, .extension = unknown_guid});
    const bytes float_guid = writer{}.le(22, 2).le(32, 2).le(3, 4).raw({3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}).out;
    w("extensible-float-16-bits", {.tag = 0xFFFE, .fmt_size = 40, .extension = float_guid});
    w("extension-huge", {.tag = 0xFFFE, .fmt_size = 40, .extension = writer{}.le(0xFFFF, 2).out});
    w("extension-missing", {.tag = 0xFFFE, .fmt_size = 40, .data_size = 0, .data_bytes = 0});
}

// ---- AIFF ------------------------------------------------------------------------------------------

// An 80-bit extended number: sign and exponent, then the 64-bit mantissa with its explicit integer bit.
bytes extended(std::uint16_t sign_exponent, std::uint64_t mantissa) {
    return writer{}.be(sign_exponent, 2).be(mantissa, 8).out;
}

bytes extended(double value) {
    if (value == 0) return extended(0, 0);
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);  // in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
    return extended(static_cast<std::uint16_t>((value < 0 ? 0x8000 : 0) | (exponent - 1 + 16383)), mantissa);
}

struct aiff_fields {
    bool aifc = false;
    std::uint16_t channels = 2;
    std::uint32_t frames = 16;
    std::uint16_t bits = 16;
    bytes rate = extended(44100.0);
    std::string compression = "NONE";
    int comm_size = -1;  // -1: the size of what is written
    std::uint32_t offset = 0;
    int ssnd_size = -1;
    std::size_t data_bytes = 64;
    bytes before_comm = {};
    bytes compressor_name = {0, 0};
};

bytes aiff_file(const aiff_fields& f) {
    writer comm;
    comm.be(f.channels, 2).be(f.frames, 4).be(f.bits, 2).raw(f.rate);
    if (f.aifc) comm.raw(bytes(f.compression.begin(), f.compression.end())).raw(f.compressor_name);
    writer body;
    body.tag(f.aifc ? "AIFC" : "AIFF").raw(f.before_comm);
    body.tag("COMM").be(f.comm_size >= 0 ? f.comm_size : comm.out.size(), 4).raw(comm.out);
    body.tag("SSND").be(f.ssnd_size >= 0 ? static_cast<std::uint64_t>(f.ssnd_size) : 8 + f.data_bytes, 4);
    body.be(f.offset, 4).be(0, 4).filler(f.data_bytes, 53);
    return chunk_be("FORM", body.out.size(), body.out);
}

void aiff_headers(const corpus& out) {
    const auto a = [&](const std::string& name, aiff_fields f) {
        out.write("aiff", name + (f.aifc ? ".aifc" : ".aiff"), aiff_file(f));
    };
    a("zero-channels", {.channels = 0});
    a("max-channels", {.channels = 255, .bits = 32});
    a("huge-channels", {.channels = 65535});
    a("zero-rate", {.rate = extended(0.0)});
    a("infinite-rate", {.rate = extended(0x7FFF, 0x8000000000000000)});
    a("nan-rate", {.rate = extended(0x7FFF, 0xC000000000000000)});
    a("negative-rate", {.rate = extended(-44100.0)});
    a("denormal-rate", {.rate = extended(0, 1)});
    a("huge-rate", {.rate = extended(1e300)});
    a("rate-2^32", {.rate = extended(4294967296.0)});
    a("tiny-rate", {.rate = extended(0.5)});
    a("max-frames", {.frames = 0xFFFFFFFF});
    a("zero-frames", {.frames = 0});
    a("zero-bits", {.bits = 0});
    a("12-bits", {.bits = 12});
    a("huge-bits", {.bits = 65535});
    a("huge-offset", {.offset = 0xFFFFFFFF});
    a("huge-ssnd", {.ssnd_size = 0x7FFFFFFF});
    a("short-ssnd", {.ssnd_size = 4});
    a("huge-comm", {.comm_size = 0x7FFFFFFF});
    a("short-comm", {.comm_size = 10});
    a("unknown-compression", {.aifc = true, .compression = "ABCD"});
    a("float-16-bits", {.aifc = true, .compression = "fl32"});
    a("compressor-name-past-end", {.aifc = true, .compression = "NONE", .compressor_name = {255, 'x'}});
    a("mark-many", {.before_comm = chunk_be("MARK", 8, {0xFF, 0xFF, 0, 1, 0, 0, 0, 0})});
    a("mark-huge-name", {.before_comm = chunk_be("MARK", 10, {0, 1, 0, 1, 0, 0, 0, 0, 255, 'y'})});
    a("inst-huge", {.before_comm = chunk_be("INST", 0xFFFFFFFF, bytes(20, 0x7F))});
    a("junk-huge", {.before_comm = chunk_be("junk", 0xFFFFFFFF, {})});
    a("junk-odd-huge", {.before_comm = chunk_be("junk", 0xFFFFFFFD, {})});
}

// ---- FLAC, Ogg Vorbis, MP3, MP4: lying fields in real files ---------------------------------------

// STREAMINFO, the first metadata block, starts at byte 8; its fields by bit offset and width.
void flac_damage(const corpus& out) {
    struct field {
        const char* name;
        std::size_t bit;
        int width;
        std::uint64_t value;
    };
    for (const field f : {field{"zero-block", 64, 32, 0}, field{"max-block", 64, 32, 0xFFFFFFFF},
                          field{"zero-rate", 144, 20, 0}, field{"max-rate", 144, 20, 0xFFFFF},
                          field{"eight-channels", 164, 3, 7}, field{"32-bits", 167, 5, 31}, field{"4-bits", 167, 5, 3},
                          field{"zero-samples", 172, 36, 0}, field{"max-samples", 172, 36, 0xFFFFFFFFF}}) {
        out.damage_each("flac", f.name, [&](bytes& data) {
            if (data.size() < 42) return false;
            put_bits(data, f.bit, f.width, f.value);
            return true;
        });
    }
    out.damage_each("flac", "huge-metadata-block", [](bytes& data) {
        if (data.size() < 42) return false;
        data[4] &= 0x7F;  // STREAMINFO no longer the last block, and the next one runs past the end
        put_be(data, 42, 0x04FFFFFF, 4);
        return true;
    });
    out.damage_each("flac", "huge-streaminfo", [](bytes& data) {
        if (data.size() < 42) return false;
        put_be(data, 5, 0xFFFFFF, 3);
        return true;
    });
}

// The CRC of an Ogg page: polynomial 0x04C11DB7, no reflection, initial value 0.
std::uint32_t ogg_crc(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Recomputes the CRC of the page at `at`, so that libogg takes the damaged page.
void reseal_page(bytes& data, std::size_t at) {
    if (at + 27 > data.size()) return;
    const std::size_t segments = data[at + 26];
    if (at + 27 + segments > data.size()) return;
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += data[at + 27 + i];
    if (at + size > data.size()) return;
    put_le(data, at + 22, 0, 4);
    put_le(data, at + 22, ogg_crc(data.data() + at, size), 4);
}

void ogg_damage(const corpus& out) {
    // The identification packet opens the first page: 27 header bytes and one lacing value.
    struct field {
        const char* name;
        std::size_t offset;  // into the packet
        int size;
        std::uint64_t value;
    };
    for (const field f : {field{"zero-channels", 11, 1, 0}, field{"max-channels", 11, 1, 255}, field{"zero-rate", 12, 4, 0},
                          field{"max-rate", 12, 4, 0xFFFFFFFF}, field{"zero-blocksizes", 28, 1, 0},
                          field{"huge-blocksizes", 28, 1, 0xFF}}) {
        out.damage_each("ogg", f.name, [&](bytes& data) {
            if (data.size() < 58 || data[26] != 1 || data[28] != 1) return false;
            put_le(data, 28 + f.offset, f.value, f.size);
            reseal_page(data, 0);
            return true;
        });
    }
    // A last page whose granule position announces a huge or a negative length.
    for (const auto& [name, granule] : {std::pair<const char*, std::uint64_t>{"huge-granule", 0x7FFFFFFFFFFFFFFF},
                                        {"negative-granule", 0xFFFFFFFFFFFFFFFE}}) {
        out.damage_each("ogg", name, [&, granule = granule](bytes& data) {
            const std::vector<std::size_t> pages = find_all(data, "OggS");
            if (pages.size() < 2) return false;
            put_le(data, pages.back() + 6, granule, 8);
            reseal_page(data, pages.back());
            return true;
        });
    }
    // Granule positions from -2^63 to 2^63 - 1 (the extremes, and values around 0 and +-2^62) on the first,
    // a middle and the last page of audio (a page after the headers' that carries a position).
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t quarter = std::int64_t{1} << 62;
    for (const auto& [seed, data] : out.seeds("ogg")) {
        std::vector<std::size_t> audio;
        for (const std::size_t at : find_all(data, "OggS")) {
            std::uint64_t granule = 0;
            for (std::size_t i = 0; i < 8 && at + 14 <= data.size(); ++i) granule |= std::uint64_t{data[at + 6 + i]} << (8 * i);
            if (at + 14 <= data.size() && (data[at + 5] & 2) == 0 && granule != 0 && granule != ~std::uint64_t{0}) audio.push_back(at);
        }
        if (audio.empty()) continue;
        const std::pair<const char*, std::size_t> places[] = {
            {"first", audio.front()}, {"middle", audio[audio.size() / 2]}, {"last", audio.back()}};
        for (const auto& [place, at] : places) {
            for (const std::int64_t value : {lowest, lowest + 1, -quarter - 1, -quarter, std::int64_t{-2}, std::int64_t{-1},
                                             std::int64_t{0}, std::int64_t{1}, quarter, highest - 1, highest}) {
                bytes damaged = data;
                put_le(damaged, at + 6, static_cast<std::uint64_t>(value), 8);
                reseal_page(damaged, at);
                out.write("ogg", "granule-" + std::string(place) + "-" + std::to_string(value) + "-" + seed, damaged);
            }
        }
    }
}

// The first MPEG audio frame header after any ID3v2 tag.
std::size_t first_mp3_frame(const bytes& data) {
    std::size_t at = 0;
    if (data.size() >= 10 && std::memcmp(data.data(), "ID3", 3) == 0)
        at = 10 + ((data[6] & 0x7Fu) << 21 | (data[7] & 0x7Fu) << 14 | (data[8] & 0x7Fu) << 7 | (data[9] & 0x7Fu));
    for (; at + 4 <= data.size(); ++at)
        if (data[at] == 0xFF && (data[at + 1] & 0xE0) == 0xE0) return at;
    return data.size();
}

void mp3_damage(const corpus& out) {
    struct field {
        const char* name;
        int bit;  // into the 32-bit frame header
        int width;
        std::uint64_t value;
    };
    for (const field f : {field{"reserved-rate", 20, 2, 3}, field{"bad-bitrate", 16, 4, 15}, field{"free-bitrate", 16, 4, 0},
                          field{"reserved-version", 11, 2, 1}, field{"layer-1", 13, 2, 3}}) {
        out.damage_each("mp3", f.name, [&](bytes& data) {
            const std::size_t at = first_mp3_frame(data);
            if (at >= data.size()) return false;
            put_bits(data, at * 8 + f.bit, f.width, f.value);
            return true;
        });
    }
    // The frame count of a Xing or Info tag, and the delay and padding of its LAME extension.
    for (const auto& [name, frames] : {std::pair<const char*, std::uint32_t>{"xing-max-frames", 0xFFFFFFFF},
                                       {"xing-zero-frames", 0}}) {
        out.damage_each("mp3", name, [&, frames = frames](bytes& data) {
            std::vector<std::size_t> tags = find_all(data, "Xing");
            const std::vector<std::size_t> info = find_all(data, "Info");
            tags.insert(tags.end(), info.begin(), info.end());
            if (tags.empty() || tags[0] + 12 > data.size() || !(data[tags[0] + 7] & 1)) return false;
            put_be(data, tags[0] + 8, frames, 4);
            return true;
        });
    }
    out.damage_each("mp3", "lame-max-padding", [](bytes& data) {
        const std::vector<std::size_t> lame = find_all(data, "LAME");
        if (lame.empty() || lame[0] + 24 > data.size()) return false;
        put_be(data, lame[0] + 21, 0xFFFFFF, 3);
        return true;
    });
    out.damage_each("mp3", "id3-huge", [](bytes& data) {
        if (data.size() < 10 || std::memcmp(data.data(), "ID3", 3) != 0) return false;
        put_be(data, 6, 0x7F7F7F7F, 4);
        return true;
    });
}

void mp4_damage(const corpus& out) {
    // Fields by offset from the box's four-character code.
    struct field {
        const char* name;
        const char* box;
        int offset;
        int size;
        std::uint64_t value;
    };
    for (const field& f : {field{"zero-channels", "mp4a", 20, 2, 0}, field{"huge-channels", "mp4a", 20, 2, 0xFFFF},
                           field{"zero-sample-size", "mp4a", 22, 2, 0}, field{"zero-rate", "mp4a", 28, 4, 0},
                           field{"max-rate", "mp4a", 28, 4, 0xFFFF0000}, field{"alac-zero-channels", "alac", 20, 2, 0},
                           field{"alac-max-rate", "alac", 28, 4, 0xFFFF0000}, field{"zero-timescale", "mdhd", 16, 4, 0},
                           field{"max-duration", "mdhd", 20, 4, 0xFFFFFFFF}, field{"huge-sample-count", "stsz", 12, 4, 0xFFFFFFFF},
                           field{"huge-chunk-count", "stco", 8, 4, 0xFFFFFFFF}, field{"huge-stts", "stts", 8, 4, 0xFFFFFFFF},
                           field{"huge-stsc", "stsc", 8, 4, 0xFFFFFFFF}, field{"huge-moov", "moov", -4, 4, 0xFFFFFFFF},
                           field{"zero-moov", "moov", -4, 4, 0}, field{"huge-trak", "trak", -4, 4, 0x7FFFFFFF},
                           field{"huge-esds", "esds", -4, 4, 0x7FFFFFFF}, field{"huge-mdat", "mdat", -4, 4, 0xFFFFFFFF},
                           field{"largesize-mdat", "mdat", -4, 4, 1}}) {
        out.damage_each("mp4", f.name, [&](bytes& data) {
            const std::vector<std::size_t> found = find_all(data, f.box);
            if (found.empty() || found[0] < 4) return false;
            const std::size_t at = found[0] + f.offset;
            if (at + f.size > data.size()) return false;
            put_be(data, at, f.value, f.size);
            return true;
        });
    }
}

std::size_t be32_at(const bytes& data, std::size_t at) {
    return (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) | (std::size_t{data[at + 2]} << 8) | data[at + 3];
}

// The position and size of the first box of the type among the boxes from `begin` to `end`.
std::optional<std::pair<std::size_t, std::size_t>> child_box(const bytes& data, std::size_t begin, std::size_t end,
                                                              const char* type) {
    for (std::size_t at = begin; at + 8 <= end;) {
        const std::size_t size = be32_at(data, at);
        if (size < 8 || at + size > end) return std::nullopt;
        if (std::equal(type, type + 4, data.begin() + static_cast<std::ptrdiff_t>(at + 4))) return std::make_pair(at, size);
        at += size;
    }
    return std::nullopt;
}

bytes full_box(const char (&type)[5], std::initializer_list<std::uint32_t> fields) {
    writer w;
    w.be(12 + 4 * fields.size(), 4).tag(type).be(0, 4);
    for (const std::uint32_t field : fields) w.be(field, 4);
    return w.out;
}

// Many tracks: every MP4 file with 1,000 copies of its first track; with 16 tracks in front of it that
// each declare 5 million one-byte samples in a few bytes of tables, and with those at the top level; and
// with 400 segment indexes after its movie header, each of 65,535 entries read from the free space after
// them. A demuxer that builds tables for every track it finds costs gigabytes for them.
void many_track_inputs(const corpus& out) {
    for (const auto& seed_data : out.seeds("mp4")) {
        const std::string& seed = seed_data.first;
        const bytes& data = seed_data.second;
        const auto moov = child_box(data, 0, data.size(), "moov");
        if (!moov) continue;
        const auto trak = child_box(data, moov->first + 8, moov->first + moov->second, "trak");
        if (!trak) continue;
        const bytes first(data.begin() + static_cast<std::ptrdiff_t>(trak->first),
                          data.begin() + static_cast<std::ptrdiff_t>(trak->first + trak->second));
        // The file with tracks inserted before its first one and boxes after its movie box.
        const auto with_tracks = [&](const bytes& tracks, const bytes& after_movie) {
            bytes image = data;
            image.insert(image.begin() + static_cast<std::ptrdiff_t>(moov->first + moov->second), after_movie.begin(),
                         after_movie.end());
            image.insert(image.begin() + static_cast<std::ptrdiff_t>(trak->first), tracks.begin(), tracks.end());
            put_be(image, moov->first, moov->second + tracks.size(), 4);
            return image;
        };
        writer copies;
        for (int i = 0; i < 1000; ++i) copies.raw(first);
        out.write("mp4", "thousand-tracks-" + seed, with_tracks(copies.out, {}));

        // The first track cut after its sample description, followed by tables that declare 5 million
        // samples; the boxes around them (the last of their parents in the files that ffmpeg makes) end
        // there too.
        const auto stsd = find_all(first, "stsd");
        if (!stsd.empty() && stsd[0] >= 4 && stsd[0] - 4 + be32_at(first, stsd[0] - 4) <= first.size()) {
            constexpr std::uint32_t samples = 5000000;
            writer track;
            track.raw(bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(stsd[0] - 4 + be32_at(first, stsd[0] - 4))))
                .raw(full_box("stts", {1, samples, 1024}))
                .raw(full_box("stsc", {1, 1, samples, 1}))
                .raw(full_box("stsz", {1, samples}))
                .raw(full_box("stco", {1, 0}));
            for (const char* type : {"trak", "mdia", "minf", "stbl"}) {
                const auto at = find_all(track.out, type);
                if (!at.empty() && at[0] >= 4) put_be(track.out, at[0] - 4, track.out.size() - (at[0] - 4), 4);
            }
            writer declaring;
            for (int i = 0; i < 16; ++i) declaring.raw(track.out);
            out.write("mp4", "declaring-millions-" + seed, with_tracks(declaring.out, {}));
            // The same tracks at the top level, after the movie box, where the demuxer reads them too.
            writer top_level;
            out.write("mp4", "declaring-millions-at-top-level-" + seed, top_level.raw(data).raw(declaring.out).out);
        }

        writer indexes;
        for (std::uint32_t i = 0; i < 400; ++i)
            indexes.be(32, 4).tag("sidx").be(0, 4).be(1, 4).be(44100, 4).be(0, 4).be(i * 4096, 4).be(0, 2).be(0xFFFF, 2);
        indexes.be(8 + 65536 * 12, 4).tag("free");
        for (std::uint32_t i = 0; i < 65536; ++i) indexes.be(100 + i, 4).be(1024, 4).be(0, 4);
        out.write("mp4", "segment-indexes-" + seed, with_tracks({}, indexes.out));
    }
}

// Headers stored compressed: in front of every MP3 file, an ID3v2 tag of compressed pictures; in every
// MP4 file, the movie header compressed, a compressed header that declares 2 GB, and one nested in
// another. Each inflates to far more than the file holds.
void compressed_header_inputs(const corpus& out) {
    namespace ch = compressed_headers;
    constexpr std::uint32_t mib = 1 << 20;
    for (const auto& [seed, data] : out.seeds("mp3")) {
        out.write("mp3", "id3-compressed-" + seed, ch::with_pictures(data, 4, 16 * mib, true));
    }
    const bytes bomb = ch::compressed_moov(ch::deflated({}, 32 * mib), 0x7FFFFFF0);
    const bytes nested = ch::compressed_moov(ch::deflated(ch::compressed_moov(ch::deflated({}, 16 * mib), 0x7FFFFFF0), 8 * mib),
                                             0x7FFFFFF0);
    for (const auto& [seed, data] : out.seeds("mp4")) {
        out.write("mp4", "cmov-" + seed, ch::with_compressed_moov(data, 0));
        for (const auto& [name, box] : {std::pair<std::string, const bytes&>{"cmov-bomb-", bomb}, {"cmov-nested-", nested}}) {
            bytes image = data;
            const auto [at, size] = ch::top_level_box(image, "moov");
            image.erase(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + size));
            image.insert(image.begin() + static_cast<std::ptrdiff_t>(at), box.begin(), box.end());
            out.write("mp4", name + seed, image);
        }
    }
}

// The image with the last box of a path of types (each the first of its type in the one before)
// replaced by `replacement`, the sizes of the boxes around it set to match; empty where the path is not
// there.
std::optional<bytes> with_box_replaced(const bytes& data, std::initializer_list<const char*> path, const bytes& replacement) {
    std::vector<std::pair<std::size_t, std::size_t>> boxes;
    std::size_t begin = 0;
    std::size_t end = data.size();
    for (const char* type : path) {
        const auto found = child_box(data, begin, end, type);
        if (!found) return std::nullopt;
        boxes.push_back(*found);
        begin = found->first + 8;
        end = found->first + found->second;
    }
    const auto [at, size] = boxes.back();
    bytes image(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    image.insert(image.end(), replacement.begin(), replacement.end());
    image.insert(image.end(), data.begin() + static_cast<std::ptrdiff_t>(at + size), data.end());
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i)
        put_be(image, boxes[i].first, boxes[i].second + replacement.size() - size, 4);
    return image;
}

bytes box_of(const char (&type)[5], const bytes& body) {
    writer w;
    return w.be(8 + body.size(), 4).tag(type).raw(body).out;
}

// The frames of an MPEG Layer III stream from its first frame header, as far as they go.
std::vector<bytes> layer3_frames(const bytes& data) {
    static constexpr int mpeg1_rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int mpeg2_rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int sample_rates[] = {44100, 48000, 32000};
    std::vector<bytes> frames;
    for (std::size_t at = first_mp3_frame(data); at + 4 <= data.size();) {
        const std::size_t header = be32_at(data, at);
        const std::size_t version = (header >> 19) & 3;
        const std::size_t rate_index = (header >> 10) & 3;
        const std::size_t bit_rate_index = (header >> 12) & 15;
        if ((header >> 21) != 0x7FF || ((header >> 17) & 3) != 1 || version == 1 || rate_index == 3 ||
            bit_rate_index == 0 || bit_rate_index == 15)
            break;
        const int rate = sample_rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const int kbps = (version == 3 ? mpeg1_rates : mpeg2_rates)[bit_rate_index];
        const std::size_t size = static_cast<std::size_t>((version == 3 ? 144 : 72) * kbps * 1000 / rate) + ((header >> 9) & 1);
        if (at + size > data.size()) break;
        frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return frames;
}

// Damaged structure: MP3 streams with three bytes between their frames (a free-format header, or
// zeros) and with an ID3v2 tag in the middle that holds false frame headers; MP4 files with a track
// nested in another track's user data, with edit lists of thousands of edits or that play the media
// many times over, and fragmented files whose runs declare millions of samples.
void damaged_structure_inputs(const corpus& out) {
    for (const auto& [seed, data] : out.seeds("mp3")) {
        const std::vector<bytes> frames = layer3_frames(data);
        if (frames.size() < 4) continue;
        for (const auto& [name, junk] : {std::pair<const char*, bytes>{"free-format-between-frames-", {0xFF, 0xFB, 0x00}},
                                         {"zeros-between-frames-", {0, 0, 0}}}) {
            writer image;
            for (const bytes& frame : frames) image.raw(frame).raw(junk);
            out.write("mp3", name + seed, image.out);
        }
        // Two false MPEG-2 headers in a row, each followed by side information the decoder refuses.
        writer payload;
        payload.raw({'o', 'w', 'n', 'e', 'r', 0}).filler(200, 0);
        for (int i = 0; i < 2; ++i) payload.raw({0xFF, 0xF3, 0x44, 0xC4}).raw(bytes(92, 0xFF));
        payload.filler(300, 0);
        writer tag;
        const std::size_t size = 10 + payload.out.size();
        tag.raw({'I', 'D', '3', 3, 0, 0}).raw({static_cast<unsigned char>(size >> 21 & 0x7F), static_cast<unsigned char>(size >> 14 & 0x7F),
                                static_cast<unsigned char>(size >> 7 & 0x7F), static_cast<unsigned char>(size & 0x7F)});
        tag.tag("PRIV").be(payload.out.size(), 4).be(0, 2).raw(payload.out);
        writer image;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i == frames.size() / 2) image.raw(tag.out);
            image.raw(frames[i]);
        }
        out.write("mp3", "id3-in-the-middle-" + seed, image.out);
    }

    for (const auto& seed_data : out.seeds("mp4")) {
        // A lambda takes the seed's bytes, which clang does not let it take as a structured binding.
        const std::string& seed = seed_data.first;
        const bytes& data = seed_data.second;
        // A copy of the first track with a video handler, in a user data box after its media box.
        if (const auto moov = child_box(data, 0, data.size(), "moov")) {
            if (const auto trak = child_box(data, moov->first + 8, moov->first + moov->second, "trak")) {
                bytes copy(data.begin() + static_cast<std::ptrdiff_t>(trak->first),
                           data.begin() + static_cast<std::ptrdiff_t>(trak->first + trak->second));
                const std::vector<std::size_t> handlers = find_all(copy, "hdlr");
                if (!handlers.empty() && handlers[0] + 16 <= copy.size()) {
                    std::copy_n("vide", 4, copy.begin() + static_cast<std::ptrdiff_t>(handlers[0] + 12));
                    const auto mdia = child_box(data, trak->first + 8, trak->first + trak->second, "mdia");
                    if (mdia) {
                        bytes media(data.begin() + static_cast<std::ptrdiff_t>(mdia->first),
                                    data.begin() + static_cast<std::ptrdiff_t>(mdia->first + mdia->second));
                        const bytes nested = box_of("udta", copy);
                        media.insert(media.end(), nested.begin(), nested.end());
                        if (auto image = with_box_replaced(data, {"moov", "trak", "mdia"}, media))
                            out.write("mp4", "nested-track-" + seed, *image);
                    }
                }
            }
        }
        // Edit lists: 5,000 edits of a millisecond, and 16 edits that each play the whole media.
        for (const auto& [name, count, duration] : {std::tuple<const char*, std::uint32_t, std::uint32_t>{"many-edits-", 5000, 1},
                                                    {"edits-playing-16-times-", 16, 0xFFFFFFF}}) {
            writer edits;
            edits.be(0, 4).be(count, 4);
            for (std::uint32_t i = 0; i < count; ++i) edits.be(duration, 4).be((i % 32) * 1024, 4).be(0x00010000, 4);
            if (auto image = with_box_replaced(data, {"moov", "trak", "edts", "elst"}, box_of("elst", edits.out)))
                out.write("mp4", name + seed, *image);
        }
        // 1,024 edits that each play the whole media under a movie or a media time scale of 0, which the
        // demuxer reads as 1: the edits last 1,000 seconds of media, or 49 days.
        for (const auto& [name, header, duration] :
             {std::tuple<const char*, const char*, std::uint32_t>{"edits-under-zero-movie-time-scale-", "mvhd", 1000},
              {"edits-under-zero-media-time-scale-", "mdhd", 0xFFFFFFF0}}) {
            writer edits;
            edits.be(0, 4).be(1024, 4);
            for (std::uint32_t i = 0; i < 1024; ++i) edits.be(duration, 4).be(0, 4).be(0x00010000, 4);
            auto image = with_box_replaced(data, {"moov", "trak", "edts", "elst"}, box_of("elst", edits.out));
            if (!image) continue;
            const std::vector<std::size_t> found = find_all(*image, header);
            // Version 0: the time scale follows the version and flags and the two times.
            if (found.empty() || found[0] + 20 > image->size()) continue;
            put_be(*image, found[0] + 16, 0, 4);
            out.write("mp4", name + seed, *image);
        }
        // The first run of a fragmented file declaring 5 million samples of the default size, and its
        // first fragment repeated 1,000 times with a run of a million samples each.
        const auto moof = child_box(data, 0, data.size(), "moof");
        if (!moof) continue;
        const auto traf = child_box(data, moof->first + 8, moof->first + moof->second, "traf");
        if (!traf) continue;
        const auto trun = child_box(data, traf->first + 8, traf->first + traf->second, "trun");
        if (!trun || trun->second < 20) continue;
        const auto run_of = [&, trun = *trun](std::uint32_t samples) {
            writer run;
            return run.be(20, 4).tag("trun").be(1, 4).be(samples, 4).be(be32_at(data, trun.first + 16), 4).out;
        };
        if (auto image = with_box_replaced(data, {"moof", "traf", "trun"}, run_of(5000000))) {
            out.write("mp4", "fragment-run-of-millions-" + seed, *image);
            // The same run where a video track of the sound track's ID comes before it.
            const auto moov = child_box(*image, 0, image->size(), "moov");
            const auto trak = moov ? child_box(*image, moov->first + 8, moov->first + moov->second, "trak") : std::nullopt;
            if (trak) {
                const bytes sound(image->begin() + static_cast<std::ptrdiff_t>(trak->first),
                                  image->begin() + static_cast<std::ptrdiff_t>(trak->first + trak->second));
                bytes video = sound;
                const std::vector<std::size_t> handlers = find_all(video, "hdlr");
                if (!handlers.empty() && handlers[0] + 16 <= video.size()) {
                    std::copy_n("vide", 4, video.begin() + static_cast<std::ptrdiff_t>(handlers[0] + 12));
                    video.insert(video.end(), sound.begin(), sound.end());
                    if (auto shared = with_box_replaced(*image, {"moov", "trak"}, video))
                        out.write("mp4", "fragment-run-of-millions-shared-track-id-" + seed, *shared);
                }
            }
        }
        const bytes fragment(data.begin() + static_cast<std::ptrdiff_t>(traf->first),
                             data.begin() + static_cast<std::ptrdiff_t>(traf->first + traf->second));
        if (auto one = with_box_replaced(fragment, {"traf", "trun"}, run_of(1000000))) {
            writer fragments;
            for (int i = 0; i < 1000; ++i) fragments.raw(*one);
            if (auto image = with_box_replaced(data, {"moof", "traf"}, fragments.out))
                out.write("mp4", "thousand-fragments-" + seed, *image);
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: hostile_inputs CORPUS_DIR" << std::endl;
        return 2;
    }
    try {
        const corpus out{fs::path(argv[1])};
        for (const char* container : {"wav", "aiff", "flac", "ogg", "mp3", "mp4"}) {
            fs::create_directories(fs::path(argv[1]) / container);
            out.truncate_each(container);
        }
        wav_headers(out);
        aiff_headers(out);
        flac_damage(out);
        ogg_damage(out);
        mp3_damage(out);
        mp4_damage(out);
        compressed_header_inputs(out);
        many_track_inputs(out);
        damaged_structure_inputs(out);
    } catch (const std::exception& error) {
        std::cerr << "hostile_inputs: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
