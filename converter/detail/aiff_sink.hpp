#pragma once

#include "audio/basic_streambuf.hpp"

#include <cstdint>
#include <ios>
#include <stdexcept>
#include <string>

#include <boost/endian/conversion.hpp>
#include <boost/filesystem/path.hpp>

#include "audio/stream_info.hpp"
#include "detail/buffered_file.hpp"
#include "detail/header_sink.hpp"

namespace audio {

// Encodes a value as an 80-bit IEEE 754 extended number: sign and 15-bit biased exponent, then a 64-bit
// mantissa with an explicit integer bit, all big-endian.
void double_to_ieee_80(double value, unsigned char out[10]);

}  // namespace audio

namespace detail {

namespace aiff {

// The AIFF-C compression type that names the samples of a format as the reader takes them. Formats
// without one are rejected: unsigned samples wider than 8 bits, 64-bit integers, and little-endian
// floating point, for which AIFF-C has no code.
inline const char (&compression_type(const pcm::runtime_format& format))[5] {
    using pcm::bitwidth_type;
    using pcm::endian_type;
    using pcm::number_type;
    const bool big = format.endian() == endian_type::big;
    switch (format.number_type()) {
        case number_type::signed_integer:
            if (format.bitwidth() != bitwidth_type::bits64) return big ? "NONE" : "sowt";
            break;
        case number_type::unsigned_integer:
            if (format.bitwidth() == bitwidth_type::bits8) return "raw ";
            break;
        case number_type::floating_point:
            if (big) return format.bitwidth() == bitwidth_type::bits32 ? "fl32" : "fl64";
            break;
    }
    throw std::runtime_error("Invalid format");
}

}  // namespace aiff

// The 58-byte AIFF-C header; the FORM size, frame count and sound size are filled in at close.
class aiff_header {
public:
    using info_type = audio::aiff_ofstream_info;
    static constexpr const char* size_limit_message = "The output exceeds the 4 GiB size limit of an AIFF file";

    explicit aiff_header(const info_type& info) : info_(info) {
        if (info_.num_channels() == 0) throw std::runtime_error("Invalid ofstream_info, num_channels == 0");
    }

    info_type info() const { return info_; }

    template <class Window>
    void write(Window& window) {
        put_tag(window, "FORM");
        form_size_offset_ = window.position();
        put_big(window, std::uint32_t{0});
        put_tag(window, "AIFC");
        put_tag(window, "COMM");
        put_big(window, std::uint32_t{22});
        put_big(window, static_cast<std::uint16_t>(info_.num_channels()));
        frame_count_offset_ = window.position();
        put_big(window, std::uint32_t{0});
        put_big(window, static_cast<std::uint16_t>(info_.bits_per_sample()));
        unsigned char rate[10];
        audio::double_to_ieee_80(static_cast<double>(info_.sample_rate()), rate);
        window.write(reinterpret_cast<const char*>(rate), sizeof rate);
        put_tag(window, aiff::compression_type(info_.format()));
        put_tag(window, "SSND");
        sound_size_offset_ = window.position();
        put_big(window, std::uint32_t{0});
        put_big(window, std::uint32_t{0});
        put_big(window, std::uint32_t{0});
        header_length_ = static_cast<std::uint32_t>(window.position());
    }

    template <class Window>
    void complete(Window& window) {
        const auto total = static_cast<std::uint32_t>(window.position());
        const auto sound_bytes = static_cast<std::uint32_t>(total - header_length_);
        const auto frame_size = static_cast<std::uint32_t>(info_.bytes_per_frame());
        const auto put_at = [&window](std::streamoff offset, std::uint32_t value) {
            window.seek(offset, std::ios_base::beg);
            put_big(window, value);
        };
        put_at(form_size_offset_, total - 8);
        put_at(frame_count_offset_, sound_bytes / frame_size);
        put_at(sound_size_offset_, sound_bytes + 8);
    }

private:
    template <class Window, class T>
    static void put_big(Window& window, T value) {
        put_number<boost::endian::order::big>(window, value);
    }

    info_type info_;
    std::streamoff form_size_offset_ = 0;
    std::streamoff frame_count_offset_ = 0;
    std::streamoff sound_size_offset_ = 0;
    std::uint32_t header_length_ = 0;
};

}  // namespace detail

namespace audio {

// The AIFF-C writer: a 58-byte header written at creation, the sample bytes after it, and the sizes
// filled in at close.
template <class ByteSink>
class aiff_sink : public detail::header_sink<ByteSink, detail::aiff_header> {
public:
    using detail::header_sink<ByteSink, detail::aiff_header>::header_sink;
};

class aiff_file_sink : public aiff_sink<detail::buffered_file_sink> {
public:
    // Creates the file, or truncates it, and writes the header.
    aiff_file_sink(const aiff_ofstream_info& info, const std::string& path)
        : aiff_sink(info, boost::filesystem::path(path), std::ios_base::out | std::ios_base::binary) {}
};

}  // namespace audio
