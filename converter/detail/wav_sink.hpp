#pragma once

#include "audio/basic_streambuf.hpp"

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
class wav_sink;
}

namespace detail {

template <class ByteSink>
void write_wav_header(audio::wav_sink<ByteSink>& sink);

template <class ByteSink>
void close_wav(audio::wav_sink<ByteSink>& sink);

// The RIFF size field limits a WAV file to 4 GiB plus the 8 bytes of the RIFF chunk header.
inline constexpr std::streamoff max_wav_file_size = std::streamoff{0xFFFFFFFF} + 8;

}  // namespace detail

namespace audio {

// The WAV writer: a 44-byte header written at creation, the sample bytes after it, and the two sizes
// filled in at close.
template <class ByteSink>
class wav_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::output_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    template <class... Args>
    explicit wav_sink(const wav_ofstream_info& info, Args&&... args)
        : window_(std::forward<Args>(args)...), info_(info) {
        detail::write_wav_header(*this);
        window_.set(window_.position(), detail::max_pos);
    }

    // Writes at the current position. A write that would take the file past what the header can
    // describe fails instead. A failure is remembered and reported again by close().
    std::streamsize write(const char* source, std::streamsize n) {
        try {
            const std::streamoff at = window_.enter();
            if (at + n > detail::max_wav_file_size)
                throw std::runtime_error("The output exceeds the 4 GiB size limit of a WAV file");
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
        detail::close_wav(*this);
        window_.device().close();
        if (write_error_) std::rethrow_exception(write_error_);
    }

    wav_ofstream_info info() const { return info_; }

private:
    friend void detail::write_wav_header<ByteSink>(wav_sink&);
    friend void detail::close_wav<ByteSink>(wav_sink&);

    detail::data_window<ByteSink> window_;
    wav_ofstream_info info_;
    std::uint64_t data_start_ = 0;
    std::uint64_t data_size_offset_ = 0;
    std::uint64_t riff_size_offset_ = 0;
    std::exception_ptr write_error_;
};

class wav_file_sink : public wav_sink<boost::iostreams::file_descriptor_sink> {
public:
    // Creates the file, or truncates it, and writes the header.
    wav_file_sink(const wav_ofstream_info& info, const std::string& path)
        : wav_sink(info, boost::filesystem::path(path), std::ios_base::out | std::ios_base::binary) {}
};

}  // namespace audio

namespace detail {

namespace wav {

template <class Window>
void put(Window& window, const char (&text)[5]) {
    window.write(text, 4);
}

template <class Window, class T>
void put_little(Window& window, T value) {
    char bytes[sizeof(T)];
    boost::endian::endian_store<T, sizeof(T), boost::endian::order::little>(reinterpret_cast<unsigned char*>(bytes),
                                                                             value);
    window.write(bytes, sizeof bytes);
}

}  // namespace wav

template <class ByteSink>
void write_wav_header(audio::wav_sink<ByteSink>& sink) {
    auto& window = sink.window_;
    const audio::wav_ofstream_info& info = sink.info_;
    const auto bytes_per_sample = static_cast<std::uint32_t>(info.bytes_per_sample());
    const auto channels = static_cast<std::uint16_t>(info.num_channels());
    const auto rate = static_cast<std::uint32_t>(info.sample_rate());
    const bool floating = info.format().number_type() == pcm::number_type::floating_point;

    wav::put(window, "RIFF");
    sink.riff_size_offset_ = static_cast<std::uint64_t>(window.position());
    wav::put_little(window, std::uint32_t{0});
    wav::put(window, "WAVE");
    wav::put(window, "fmt ");
    wav::put_little(window, std::uint32_t{16});
    wav::put_little(window, static_cast<std::uint16_t>(floating ? 3 : 1));
    wav::put_little(window, channels);
    wav::put_little(window, rate);
    wav::put_little(window, static_cast<std::uint32_t>(rate * channels * bytes_per_sample));
    wav::put_little(window, static_cast<std::uint16_t>(channels * bytes_per_sample));
    wav::put_little(window, static_cast<std::uint16_t>(info.bits_per_sample()));
    wav::put(window, "data");
    sink.data_size_offset_ = static_cast<std::uint64_t>(window.position());
    wav::put_little(window, std::uint32_t{0});
    sink.data_start_ = static_cast<std::uint64_t>(window.position());
}

template <class ByteSink>
void close_wav(audio::wav_sink<ByteSink>& sink) {
    auto& window = sink.window_;
    window.set(0, max_pos);
    const auto total = static_cast<std::uint32_t>(window.position());
    window.seek(static_cast<std::streamoff>(sink.riff_size_offset_), std::ios_base::beg);
    wav::put_little(window, static_cast<std::uint32_t>(total - 8));
    window.seek(static_cast<std::streamoff>(sink.data_size_offset_), std::ios_base::beg);
    wav::put_little(window, static_cast<std::uint32_t>(total - sink.data_start_));
}

}  // namespace detail
