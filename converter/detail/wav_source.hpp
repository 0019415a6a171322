#pragma once

#include "audio/basic_streambuf.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ios>
#include <map>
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

namespace detail {

template <class Device>
audio::wav_ifstream_info readWavHeader(Device& device, bool& runs_to_end_of_file);

namespace wav {
// An ID3v1 tag, which taggers append to files of any kind: 128 bytes, the first three "TAG".
inline constexpr std::streamoff id3v1_tag_size = 128;
}  // namespace wav

}  // namespace detail

namespace audio {

// The WAV reader: serves the sample bytes of the "data" chunk of a RIFF/WAVE file held by a byte device.
template <class ByteDevice>
class wav_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    // Builds the byte device from the arguments and reads the header.
    template <class... Args>
    explicit wav_source(Args&&... args) : window_(std::forward<Args>(args)...) {
        info_.container(ifstream_info::container_type::wav);
        info_.codec(ifstream_info::codec_type::wav);
        bool runs_to_end_of_file = false;
        info_ = detail::readWavHeader(*this, runs_to_end_of_file);
        const std::streamoff begin = window_.position();
        // A placeholder data size: the whole frames up to the end of the file, or up to an ID3v1 tag that
        // ends it, are the samples.
        if (runs_to_end_of_file) {
            const auto frame = static_cast<std::streamoff>(info_.bytes_per_frame());
            constexpr std::streamoff tag_size = detail::wav::id3v1_tag_size;
            std::streamoff end = window_.device().seek(0, std::ios_base::end);
            if (end - begin >= tag_size && ends_with_id3v1_tag(end)) end -= tag_size;
            if (end >= begin) info_.num_frames(static_cast<std::uint64_t>((end - begin) / frame));
        }
        window_.device().seek(begin, std::ios_base::beg);
        window_.set(begin, begin + static_cast<std::streamoff>(info_.num_frames() * info_.bytes_per_frame()));
    }

    std::streamsize read(char* destination, std::streamsize n) {
        return window_.read(destination, n, static_cast<std::streamsize>(info_.bytes_per_frame()));
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        return window_.seek(offset, direction);
    }

    void close() { boost::iostreams::close(window_.device()); }

    wav_ifstream_info info() const { return info_; }

private:
    // Whether the 128 bytes before `end` are an ID3v1 tag, which begins with "TAG".
    bool ends_with_id3v1_tag(std::streamoff end) {
        char marker[3];
        if (window_.device().seek(end - detail::wav::id3v1_tag_size, std::ios_base::beg) == std::streampos(-1)) {
            return false;
        }
        return window_.device().read(marker, sizeof marker) == sizeof marker && std::equal(marker, marker + 3, "TAG");
    }

    detail::data_window<ByteDevice> window_;
    wav_ifstream_info info_;
};

using wav_file_source = wav_source<detail::buffered_file_source>;

}  // namespace audio

namespace detail {

namespace wav {

inline constexpr std::array<unsigned char, 16> pcm_guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr std::array<unsigned char, 16> float_guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

inline constexpr std::uint16_t tag_pcm = 1;
inline constexpr std::uint16_t tag_float = 3;
inline constexpr std::uint16_t tag_alaw = 6;
inline constexpr std::uint16_t tag_mulaw = 7;
inline constexpr std::uint16_t tag_extensible = 0xFFFE;

inline std::uint16_t u16(const unsigned char* p) { return boost::endian::load_little_u16(p); }
inline std::uint32_t u32(const unsigned char* p) { return boost::endian::load_little_u32(p); }

inline pcm::runtime_format sample_format(std::uint16_t tag, std::uint16_t bits) {
    switch (tag) {
        case tag_pcm:
            return pcm::runtime_format(bits == 8 ? pcm::number_type::unsigned_integer : pcm::number_type::signed_integer,
                                       std::size_t{bits}, pcm::endian_type::little);
        case tag_float:
            return pcm::runtime_format(pcm::number_type::floating_point, std::size_t{bits}, pcm::endian_type::little);
        case tag_alaw:
            throw std::runtime_error("ALaw format is not supported");
        case tag_mulaw:
            throw std::runtime_error("uLaw format is not supported");
        default:
            throw std::runtime_error("Unknown format.");
    }
}

template <class Device>
void read_fmt(Device& device, std::uint32_t size, audio::wav_ifstream_info& info) {
    if (size < 16) throw std::runtime_error("Invalid size of 'fmtChunk': " + std::to_string(size));
    unsigned char fmt[16];
    if (!read_exact(device, fmt, sizeof fmt)) throw std::runtime_error("Could not read 'fmtChunk'.");
    std::uint16_t tag = u16(fmt);
    const std::uint16_t channels = u16(fmt + 2);
    const std::uint32_t rate = u32(fmt + 4);
    const std::uint16_t block_align = u16(fmt + 12);
    const std::uint16_t bits = u16(fmt + 14);
    if (block_align == 0 || std::uint32_t{block_align} * 8 != std::uint32_t{bits} * channels)
        throw std::runtime_error("Invalid block align");

    if (size >= 40) {
        unsigned char extension_size[2];
        if (!read_exact(device, extension_size, sizeof extension_size))
            throw std::runtime_error("Could not read 'extensionSize'.");
        if (tag == tag_extensible && u16(extension_size) == 22) {
            unsigned char extension[22];
            if (!read_exact(device, extension, sizeof extension))
                throw std::runtime_error("Could not read 'formatExtensible'.");
            const unsigned char* guid = extension + 6;
            if (std::equal(pcm_guid.begin(), pcm_guid.end(), guid)) tag = tag_pcm;
            if (std::equal(float_guid.begin(), float_guid.end(), guid)) tag = tag_float;
        }
    }

    const pcm::runtime_format format = sample_format(tag, bits);
    if (channels > 255) throw std::runtime_error("Invalid number of channels: " + std::to_string(channels));
    if (rate == 0) throw std::runtime_error("Invalid sample rate: " + std::to_string(rate));
    info.format(format);
    info.num_channels(channels);
    info.sample_rate(rate);
}

template <class Device>
void read_smpl(Device& device, std::uint32_t size, audio::wav_ifstream_info& info) {
    unsigned char header[36];
    if (!read_exact(device, header, sizeof header)) throw std::runtime_error("Could not read 'sampleChunk'.");
    info.sampler = audio::wav_specific_info::Sampler{u32(header),      u32(header + 4),  u32(header + 8),
                                                     u32(header + 12), u32(header + 16), u32(header + 20),
                                                     u32(header + 24), u32(header + 28), u32(header + 32)};
    const auto announced = static_cast<std::int32_t>(info.sampler->num_sample_loops);
    if (announced <= 0) return;

    // Only the loop records that fit in the chunk are read.
    constexpr std::uint32_t record_size = 24;
    const std::uint32_t count = std::min<std::uint32_t>(static_cast<std::uint32_t>(announced), (size - 36) / record_size);
    std::map<std::int32_t, audio::wav_specific_info::SampleLoop> loops;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char record[record_size];
        if (!read_exact(device, record, sizeof record)) throw std::runtime_error("Could not read one of the loops");
        loops.emplace(static_cast<std::int32_t>(u32(record)),
                      audio::wav_specific_info::SampleLoop{u32(record + 4), u32(record + 8), u32(record + 12),
                                                           u32(record + 16), u32(record + 20)});
    }
    info.loops = std::move(loops);
}

// Whether a "data" size that starts at `begin` is no length but a placeholder, left by a writer that could
// not go back to fill it in: the samples then run to the end of the file, however long it is. A writer to
// a pipe puts the largest size there, the largest signed size, or 0x7FFFF000, and one that copies such a
// stream puts the whole frames of one: all announce the frame count of a placeholder. Such a count is
// taken for a length only when the RIFF size says that a chunk follows the data. A size that would take
// the file past what a RIFF size can describe is never a length. (tests/data/wav_placeholders.tsv lists
// what each writer puts there.)
inline bool is_placeholder(std::streamoff begin, std::uint32_t size, std::uint64_t frame_size,
                           std::uint32_t riff_size) {
    const std::uint64_t frames = size / frame_size;
    if (begin + static_cast<std::streamoff>(frames * frame_size) > max_chunked_file_size) return true;
    const bool placeholder_count = frames == std::uint64_t{0xFFFFFFFF} / frame_size ||
                                   frames == std::uint64_t{0x7FFFFFFF} / frame_size ||
                                   frames == std::uint64_t{0x7FFFF000} / frame_size;
    const std::streamoff riff_end = std::streamoff{riff_size} + 8;
    return placeholder_count && riff_end <= begin + std::streamoff{size} + std::streamoff{size & 1u};
}

template <class Device>
void read_inst(Device& device, audio::wav_ifstream_info& info) {
    unsigned char b[7];
    if (!read_exact(device, b, sizeof b)) throw std::runtime_error("Could not read 'instrumentChunk'.");
    info.instrument = audio::wav_specific_info::Instrument{b[0], b[1], b[2], b[3], b[4], b[5], b[6]};
}

}  // namespace wav

// Walks the chunks of a RIFF/WAVE file up to "data" and returns what they describe, leaving the device at
// the first sample byte. Sets `runs_to_end_of_file` when the "data" size is a placeholder: the frame count
// returned is still the one the size declares, and the caller takes the file's size instead.
template <class Device>
audio::wav_ifstream_info readWavHeader(Device& device, bool& runs_to_end_of_file) {
    constexpr auto order = boost::endian::order::little;
    audio::wav_ifstream_info info = device.info();
    device.seek(0, std::ios_base::beg);

    std::uint32_t id = 0;
    std::uint32_t riff_size = 0;
    if (!fetch<order>(device, id, riff_size) || id != chunk_id<order>("RIFF"))
        throw std::runtime_error("Could not read 'RIFF' tag.");
    std::uint32_t form = 0;
    if (!fetch<order>(device, form) || form != chunk_id<order>("WAVE"))
        throw std::runtime_error("Could not read 'WAVE' tag.");

    bool have_fmt = false;
    std::uint32_t size = 0;
    for (;;) {
        if (!fetch<order>(device, id, size)) throw std::runtime_error("Could not read 'data' tag.");
        const std::streamoff payload = device.seek(0, std::ios_base::cur);
        if (id == chunk_id<order>("fmt ")) {
            wav::read_fmt(device, size, info);
            have_fmt = true;
        } else if (id == chunk_id<order>("smpl") && size >= 36) {
            wav::read_smpl(device, size, info);
        } else if (id == chunk_id<order>("inst") && size >= 7) {
            wav::read_inst(device, info);
        } else if (id == chunk_id<order>("data")) {
            if (size == 0) throw std::runtime_error("Could not read 'data' tag.");
            if (!have_fmt) throw std::runtime_error("Could not find 'fmt ' chunk.");
            const std::uint64_t frame_size = info.bytes_per_frame();
            if (size < frame_size) throw std::runtime_error("Empty File");
            info.num_frames(size / frame_size);
            runs_to_end_of_file = wav::is_placeholder(payload, size, frame_size, riff_size);
            info.bit_rate(info.num_channels() * info.bits_per_sample() * info.sample_rate());
            return info;
        }
        device.seek(payload + std::streamoff{size} + std::streamoff{size & 1u}, std::ios_base::beg);
    }
}

}  // namespace detail
