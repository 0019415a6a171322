#pragma once

#include "audio/basic_streambuf.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <ios>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/endian/conversion.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "audio/stream_info.hpp"
#include "detail/data_window.hpp"

namespace audio {
template <class ByteSink>
class aiff_sink;
}

namespace detail {

template <class ByteSink>
void write_aiff_header(audio::aiff_sink<ByteSink>& sink);

template <class ByteSink>
void close_aiff(audio::aiff_sink<ByteSink>& sink);

// The FORM size field limits an AIFF file to 4 GiB plus the 8 bytes of the FORM chunk header.
inline constexpr std::streamoff max_aiff_file_size = std::streamoff{0xFFFFFFFF} + 8;

}  // namespace detail

namespace audio {

// Encodes a value as an 80-bit IEEE 754 extended number: sign and 15-bit biased exponent, then a 64-bit
// mantissa with an explicit integer bit, all big-endian.
void double_to_ieee_80(double value, unsigned char out[10]);

// The AIFF-C writer: a 58-byte header written at creation, the sample bytes after it, and the sizes
// filled in at close.
template <class ByteSink>
class aiff_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::output_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    template <class... Args>
    explicit aiff_sink(const aiff_ofstream_info& info, Args&&... args)
        : window_(std::forward<Args>(args)...), info_(info) {
        if (info_.num_channels() == 0) throw std::runtime_error("Invalid ofstream_info, num_channels == 0");
        detail::write_aiff_header(*this);
        window_.set(window_.position(), detail::max_pos);
    }

    // Writes at the current position. A write that would take the file past what the header can
    // describe fails instead. A failure is remembered and reported again by close().
    std::streamsize write(const char* source, std::streamsize n) {
        try {
            const std::streamoff at = window_.enter();
            if (at + n > detail::max_aiff_file_size)
                throw std::runtime_error("The output exceeds the 4 GiB size limit of an AIFF file");
            return window_.write_at(at, source, n);
        } catch (...) {
            if (!write_error_) write_error_ = std::current_exception();
            throw;
        }
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        return window_.seek(offset, direction);
    }

    // Completes the header and closes the byte sink; throws the first write failure, if there was one,
    // so that an incomplete file is not taken for a finished one.
    void close() {
        detail::close_aiff(*this);
        window_.device().close();
        if (write_error_) std::rethrow_exception(write_error_);
    }

    aiff_ofstream_info info() const { return info_; }

private:
    friend void detail::write_aiff_header<ByteSink>(aiff_sink&);
    friend void detail::close_aiff<ByteSink>(aiff_sink&);

    detail::data_window<ByteSink> window_;
    aiff_ofstream_info info_;
    std::uint64_t form_size_offset_ = 0;
    std::uint64_t frame_count_offset_ = 0;
    std::uint64_t sound_size_offset_ = 0;
    std::uint32_t header_length_ = 0;
    std::exception_ptr write_error_;
};

class aiff_file_sink : public aiff_sink<boost::iostreams::file_descriptor_sink> {
public:
    // Creates the file, or truncates it, and writes the header.
    aiff_file_sink(const aiff_ofstream_info& info, const std::string& path)
        : aiff_sink(info, boost::filesystem::path(path), std::ios_base::out | std::ios_base::binary) {}
};

}  // namespace audio

namespace detail {

namespace aiff {

template <class Window>
void put(Window& window, const char (&text)[5]) {
    window.write(text, 4);
}

template <class Window, class T>
void put_big(Window& window, T value) {
    char bytes[sizeof(T)];
    boost::endian::endian_store<T, sizeof(T), boost::endian::order::big>(reinterpret_cast<unsigned char*>(bytes), value);
    window.write(bytes, sizeof bytes);
}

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

template <class ByteSink>
void write_aiff_header(audio::aiff_sink<ByteSink>& sink) {
    auto& window = sink.window_;
    const audio::aiff_ofstream_info& info = sink.info_;

    aiff::put(window, "FORM");
    sink.form_size_offset_ = static_cast<std::uint64_t>(window.position());
    aiff::put_big(window, std::uint32_t{0});
    aiff::put(window, "AIFC");
    aiff::put(window, "COMM");
    aiff::put_big(window, std::uint32_t{22});
    aiff::put_big(window, static_cast<std::uint16_t>(info.num_channels()));
    sink.frame_count_offset_ = static_cast<std::uint64_t>(window.position());
    aiff::put_big(window, std::uint32_t{0});
    aiff::put_big(window, static_cast<std::uint16_t>(info.bits_per_sample()));
    unsigned char rate[10];
    audio::double_to_ieee_80(static_cast<double>(info.sample_rate()), rate);
    window.write(reinterpret_cast<const char*>(rate), sizeof rate);
    aiff::put(window, aiff::compression_type(info.format()));
    aiff::put(window, "SSND");
    sink.sound_size_offset_ = static_cast<std::uint64_t>(window.position());
    aiff::put_big(window, std::uint32_t{0});
    aiff::put_big(window, std::uint32_t{0});
    aiff::put_big(window, std::uint32_t{0});
    sink.header_length_ = static_cast<std::uint32_t>(window.position());
}

template <class ByteSink>
void close_aiff(audio::aiff_sink<ByteSink>& sink) {
    auto& window = sink.window_;
    window.set(0, max_pos);
    const auto total = static_cast<std::uint32_t>(window.position());
    const auto sound_bytes = static_cast<std::uint32_t>(total - sink.header_length_);
    const auto frame_size = static_cast<std::uint32_t>(sink.info_.bytes_per_frame());
    const auto put_at = [&window](std::uint64_t offset, std::uint32_t value) {
        window.seek(static_cast<std::streamoff>(offset), std::ios_base::beg);
        aiff::put_big(window, value);
    };
    put_at(sink.form_size_offset_, total - 8);
    put_at(sink.frame_count_offset_, sound_bytes / frame_size);
    put_at(sink.sound_size_offset_, sound_bytes + 8);
}

}  // namespace detail
