#pragma once

#include "audio/basic_streambuf.hpp"

#include <cstdint>
#include <ios>
#include <string>

#include <boost/endian/conversion.hpp>
#include <boost/filesystem/path.hpp>

#include "audio/stream_info.hpp"
#include "detail/buffered_file.hpp"
#include "detail/header_sink.hpp"

namespace detail {

// The 44-byte WAV header; the RIFF and data sizes are filled in at close.
class wav_header {
public:
    using info_type = audio::wav_ofstream_info;
    static constexpr const char* size_limit_message = "The output exceeds the 4 GiB size limit of a WAV file";

    explicit wav_header(const info_type& info) : info_(info) {}

    info_type info() const { return info_; }

    template <class Window>
    void write(Window& window) {
        const auto bytes_per_sample = static_cast<std::uint32_t>(info_.bytes_per_sample());
        const auto channels = static_cast<std::uint16_t>(info_.num_channels());
        const auto rate = static_cast<std::uint32_t>(info_.sample_rate());
        const bool floating = info_.format().number_type() == pcm::number_type::floating_point;

        put_tag(window, "RIFF");
        riff_size_offset_ = window.position();
        put_little(window, std::uint32_t{0});
        put_tag(window, "WAVE");
        put_tag(window, "fmt ");
        put_little(window, std::uint32_t{16});
        put_little(window, static_cast<std::uint16_t>(floating ? 3 : 1));
        put_little(window, channels);
        put_little(window, rate);
        put_little(window, static_cast<std::uint32_t>(rate * channels * bytes_per_sample));
        put_little(window, static_cast<std::uint16_t>(channels * bytes_per_sample));
        put_little(window, static_cast<std::uint16_t>(info_.bits_per_sample()));
        put_tag(window, "data");
        data_size_offset_ = window.position();
        put_little(window, std::uint32_t{0});
        data_start_ = window.position();
    }

    template <class Window>
    void complete(Window& window) {
        const auto total = static_cast<std::uint32_t>(window.position());
        window.seek(riff_size_offset_, std::ios_base::beg);
        put_little(window, static_cast<std::uint32_t>(total - 8));
        window.seek(data_size_offset_, std::ios_base::beg);
        put_little(window, static_cast<std::uint32_t>(total - data_start_));
    }

private:
    template <class Window, class T>
    static void put_little(Window& window, T value) {
        put_number<boost::endian::order::little>(window, value);
    }

    info_type info_;
    std::streamoff data_start_ = 0;
    std::streamoff data_size_offset_ = 0;
    std::streamoff riff_size_offset_ = 0;
};

}  // namespace detail

namespace audio {

// The WAV writer: a 44-byte header written at creation, the sample bytes after it, and the two sizes
// filled in at close.
template <class ByteSink>
class wav_sink : public detail::header_sink<ByteSink, detail::wav_header> {
public:
    using detail::header_sink<ByteSink, detail::wav_header>::header_sink;
};

class wav_file_sink : public wav_sink<detail::buffered_file_sink> {
public:
    // Creates the file, or truncates it, and writes the header.
    wav_file_sink(const wav_ofstream_info& info, const std::string& path)
        : wav_sink(info, boost::filesystem::path(path), std::ios_base::out | std::ios_base::binary) {}
};

}  // namespace audio
