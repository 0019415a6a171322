#pragma once

#include "audio/basic_streambuf.hpp"

#include <cmath>
#include <cstdint>
#include <ios>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/endian/conversion.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/close.hpp>

#include "audio/stream_info.hpp"
#include "detail/buffered_file.hpp"
#include "detail/chunks.hpp"
#include "detail/data_window.hpp"
#include "detail/sample_rate.hpp"

namespace detail {

template <class Device>
audio::aiff_ifstream_info readAiffHeader(Device& device);

}  // namespace detail

namespace audio {

// The AIFF and AIFF-C reader: serves the sample bytes of the SSND chunk held by a byte device.
template <class ByteDevice>
class aiff_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    // Builds the byte device from the arguments and reads the header.
    template <class... Args>
    explicit aiff_source(Args&&... args) : window_(std::forward<Args>(args)...) {
        info_.container(ifstream_info::container_type::aiff);
        info_.codec(ifstream_info::codec_type::aiff);
        info_ = detail::readAiffHeader(*this);
        const std::streamoff begin = window_.position();
        const auto frames_end = begin + static_cast<std::streamoff>(info_.num_frames() * info_.bytes_per_frame());
        window_.set(begin, std::min(frames_end, std::max(begin, sound_end_)));
    }

    std::streamsize read(char* destination, std::streamsize n) {
        return window_.read(destination, n, static_cast<std::streamsize>(info_.bytes_per_frame()));
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        return window_.seek(offset, direction);
    }

    void close() { boost::iostreams::close(window_.device()); }

    aiff_ifstream_info info() const { return info_; }

private:
    friend aiff_ifstream_info detail::readAiffHeader<aiff_source>(aiff_source&);

    detail::data_window<ByteDevice> window_;
    aiff_ifstream_info info_;
    // Where the SSND chunk ends: sample bytes never reach past it into a following chunk.
    std::streamoff sound_end_ = detail::max_pos;
};

using aiff_file_source = aiff_source<detail::buffered_file_source>;

}  // namespace audio

namespace detail {

// A one-byte count, that many bytes of text, and a pad byte when the count is even. Empty when the count
// or the text cannot be read in full.
template <class Device>
std::optional<std::string> read_pascal_string(Device& device) {
    unsigned char count = 0;
    if (!read_exact(device, &count, 1)) return std::nullopt;
    std::string text(count, '\0');
    if (count > 0 && !read_exact(device, reinterpret_cast<unsigned char*>(text.data()), count)) return std::nullopt;
    if (count % 2 == 0) device.seek(1, std::ios_base::cur);
    return text;
}

namespace aiff {

constexpr auto order = boost::endian::order::big;

inline std::uint16_t u16(const unsigned char* p) { return boost::endian::load_big_u16(p); }
inline std::uint32_t u32(const unsigned char* p) { return boost::endian::load_big_u32(p); }

// The payload of the chunk whose 8-byte header has just been read: where it starts and where the next
// chunk begins (after the pad byte of an odd size), in 64-bit arithmetic.
struct chunk_span {
    std::streamoff payload;
    std::uint32_t size;

    std::streamoff end() const { return payload + std::streamoff{size}; }
    std::streamoff next() const { return end() + std::streamoff{size & 1u}; }
};

template <class Device>
std::streamoff position_of(Device& device) {
    return static_cast<std::streamoff>(device.seek(0, std::ios_base::cur));
}

template <class Device>
chunk_span span_here(Device& device, std::uint32_t size) {
    return {position_of(device), size};
}

// The sample rate stored as an 80-bit IEEE 754 extended number.
inline double extended_to_double(const unsigned char* b) {
    const bool negative = (b[0] & 0x80) != 0;
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const std::uint32_t hi = u32(b + 2);
    const std::uint32_t lo = u32(b + 6);
    const double mantissa = std::ldexp(static_cast<double>(hi), -31) + std::ldexp(static_cast<double>(lo), -63);
    const double value = std::ldexp(mantissa, exponent - 16383);
    return negative ? -value : value;
}

// The sample format for a form type (AIFF-C or not), a compression type and a sample size.
inline pcm::runtime_format sample_format(bool aifc, const std::string& compression, std::uint16_t bits) {
    using pcm::endian_type;
    using pcm::number_type;
    if (!aifc || compression == "NONE" || compression == "twos" || compression == "in24" || compression == "in32")
        return pcm::runtime_format(number_type::signed_integer, std::size_t{bits}, endian_type::big);
    if (compression == "sowt") return pcm::runtime_format(number_type::signed_integer, std::size_t{bits}, endian_type::little);
    if (compression == "raw ") return pcm::runtime_format(number_type::unsigned_integer, std::size_t{bits}, endian_type::big);
    if (compression == "fl32" || compression == "FL32")
        return pcm::runtime_format(number_type::floating_point, pcm::bitwidth_type::bits32, endian_type::big);
    if (compression == "fl64" || compression == "FL64")
        return pcm::runtime_format(number_type::floating_point, pcm::bitwidth_type::bits64, endian_type::big);
    throw std::runtime_error("Unsupported compression: " + compression);
}

// COMM: channels, frames, sample size, rate and, in AIFF-C, the compression type.
template <class Device>
void read_comm(Device& device, const chunk_span& chunk, bool aifc, audio::aiff_ifstream_info& info) {
    unsigned char fixed[18];
    if (chunk.size < sizeof fixed || !read_exact(device, fixed, sizeof fixed))
        throw std::runtime_error("Could not read 'COMM' chunk.");
    const std::uint16_t channels = u16(fixed);
    const std::uint32_t frames = u32(fixed + 2);
    const std::uint16_t bits = u16(fixed + 6);

    std::string compression;
    if (aifc) {
        // The compression type belongs to the chunk: a shorter chunk does not lend it from the next one.
        unsigned char code[4];
        if (chunk.size < sizeof fixed + sizeof code || !read_exact(device, code, sizeof code))
            throw std::runtime_error("Could not retrieve the compression id.");
        compression.assign(code, code + sizeof code);
        if (chunk.size >= 23 && !read_pascal_string(device))
            throw std::runtime_error("Could not retrieve the compressor id.");
    }
    const pcm::runtime_format format = sample_format(aifc, compression, bits);
    if (frames == 0) throw std::runtime_error("Empty File");
    if (channels == 0 || channels > 255) throw std::runtime_error("Invalid number of channels: " + std::to_string(channels));

    const std::uint64_t rate = checked_sample_rate(extended_to_double(fixed + 8));

    info.num_channels(channels);
    info.num_frames(frames);
    info.format(format);
    info.sample_rate(rate);
}

// MARK: marker ids and positions. The markers read are those that lie wholly inside the chunk.
template <class Device>
void read_mark(Device& device, const chunk_span& chunk, audio::aiff_ifstream_info& info) {
    unsigned char count_bytes[2];
    if (!read_exact(device, count_bytes, sizeof count_bytes)) return;
    const std::uint16_t count = u16(count_bytes);
    if (count == 0) return;

    std::map<std::int16_t, std::uint32_t> markers;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (position_of(device) + 6 > chunk.end()) break;
        unsigned char marker[6];
        if (!read_exact(device, marker, sizeof marker)) throw std::runtime_error("Error reading AIFF marker.");
        if (!read_pascal_string(device)) throw std::runtime_error("Error reading AIFF marker.");
        if (position_of(device) > chunk.next()) break;
        markers.emplace(static_cast<std::int16_t>(u16(marker)), u32(marker + 2));
    }
    info.markers = std::move(markers);
}

// INST: the 20 instrument bytes, read only from a chunk that holds them.
template <class Device>
void read_inst(Device& device, const chunk_span& chunk, audio::aiff_ifstream_info& info) {
    unsigned char b[20];
    if (chunk.size < sizeof b) return;
    if (!read_exact(device, b, sizeof b)) throw std::runtime_error("Could not read 'INST' chunk.");
    const auto loop = [](const unsigned char* p) {
        return audio::aiff_specific_info::Loop{u16(p), u16(p + 2), u16(p + 4)};
    };
    info.instrument = audio::aiff_specific_info::Instrument{b[0], b[1], b[2], b[3], b[4], b[5], u16(b + 6), loop(b + 8), loop(b + 14)};
}

}  // namespace aiff

// Walks the chunks of an AIFF or AIFF-C file twice: once for the description (COMM, MARK, INST, wherever
// they stand), then for the first SSND chunk. Leaves the device at the first sample byte.
template <class Device>
audio::aiff_ifstream_info readAiffHeader(Device& device) {
    using aiff::order;
    audio::aiff_ifstream_info info = device.info();
    device.seek(0, std::ios_base::beg);

    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t form = 0;
    if (!fetch<order>(device, id, size, form) || id != chunk_id<order>("FORM"))
        throw std::runtime_error("Could not read 'FORM' tag.");
    const bool aifc = form == chunk_id<order>("AIFC");
    const std::streamoff first_chunk = device.seek(0, std::ios_base::cur);

    bool have_comm = false;
    while (fetch<order>(device, id, size)) {
        const aiff::chunk_span chunk = aiff::span_here(device, size);
        if (id == chunk_id<order>("COMM")) {
            aiff::read_comm(device, chunk, aifc, info);
            have_comm = true;
        } else if (id == chunk_id<order>("MARK")) {
            aiff::read_mark(device, chunk, info);
        } else if (id == chunk_id<order>("INST")) {
            aiff::read_inst(device, chunk, info);
        }
        device.seek(chunk.next(), std::ios_base::beg);
    }
    if (!have_comm) throw std::runtime_error("Could not find 'COMM' chunk.");

    device.seek(first_chunk, std::ios_base::beg);
    for (;;) {
        if (!fetch<order>(device, id, size)) throw std::runtime_error("Could not find 'SSND' chunk.");
        const aiff::chunk_span chunk = aiff::span_here(device, size);
        if (id == chunk_id<order>("SSND")) {
            unsigned char preamble[8];
            if (!read_exact(device, preamble, sizeof preamble)) throw std::runtime_error("Could not read 'SSND' chunk.");
            device.seek(static_cast<std::streamoff>(aiff::u32(preamble)), std::ios_base::cur);
            device.sound_end_ = chunk.end();
            info.bit_rate(info.num_channels() * info.sample_rate() * info.bits_per_sample());
            return info;
        }
        device.seek(chunk.next(), std::ios_base::beg);
    }
}

}  // namespace detail
