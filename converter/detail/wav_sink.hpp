#pragma once

#include "audio/basic_streambuf.hpp"

#include <cstdint>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/endian/conversion.hpp>
#include <boost/filesystem/path.hpp>

#include "audio/stream_info.hpp"
#include "detail/buffered_file.hpp"
#include "detail/header_sink.hpp"

namespace detail {

template <class Device, class = void>
struct reports_seekable : std::false_type {};
template <class Device>
struct reports_seekable<Device, std::void_t<decltype(std::declval<const Device&>().seekable())>> : std::true_type {};

// Whether the byte sink can go back to fill in the header; a sink that does not say can.
template <class Device>
bool can_seek(const Device& device) {
    if constexpr (reports_seekable<Device>::value) {
        return device.seekable();
    } else {
        return true;
    }
}

// The 44-byte WAV header; the RIFF and data sizes are filled in at close. A sink that cannot seek (a
// pipe) gets them at once instead, as pipe writers write them: the true sizes when the number of frames
// is known exactly before the samples are written, otherwise 0xFFFFFFFF for both, which says that the
// samples run to the end of the file. Sizes written up front that the samples then do not match fail
// the close.
class wav_header {
public:
    using info_type = audio::wav_ofstream_info;
    static constexpr const char* size_limit_message = "The output exceeds the 4 GiB size limit of a WAV file";

    explicit wav_header(const info_type& info, std::optional<std::uint64_t> exact_frames = std::nullopt)
        : info_(info), exact_frames_(exact_frames) {}

    info_type info() const { return info_; }

    template <class Window>
    void write(Window& window) {
        const auto bytes_per_sample = static_cast<std::uint32_t>(info_.bytes_per_sample());
        const auto channels = static_cast<std::uint16_t>(info_.num_channels());
        const auto rate = static_cast<std::uint32_t>(info_.sample_rate());
        const bool floating = info_.format().number_type() == pcm::number_type::floating_point;

        std::uint32_t riff_size = 0;
        std::uint32_t data_size = 0;
        streamed_ = !can_seek(window.device());
        if (streamed_) {
            riff_size = data_size = 0xFFFFFFFF;
            const std::uint64_t frame_bytes = std::uint64_t{channels} * bytes_per_sample;
            if (exact_frames_ && frame_bytes > 0 && *exact_frames_ <= (0xFFFFFFFF - 36) / frame_bytes) {
                data_size = static_cast<std::uint32_t>(*exact_frames_ * frame_bytes);
                riff_size = 36 + data_size;
                announced_data_ = data_size;
            }
        }

        put_tag(window, "RIFF");
        riff_size_offset_ = window.position();
        put_little(window, riff_size);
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
        put_little(window, data_size);
        data_start_ = window.position();
    }

    template <class Window>
    void complete(Window& window) {
        if (streamed_) {
            if (announced_data_ && window.position() - data_start_ != *announced_data_)
                throw std::runtime_error("The audio written differs from the length in the output's header");
            return;
        }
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
    std::optional<std::uint64_t> exact_frames_;
    bool streamed_ = false;
    std::optional<std::streamoff> announced_data_;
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
    // Creates the file, or truncates it, and writes the header. `exact_frames`, where known, is the
    // number of frames that will be written, which a file that cannot seek gets in its header.
    wav_file_sink(const wav_ofstream_info& info, const std::string& path,
                  std::optional<std::uint64_t> exact_frames = std::nullopt)
        : wav_sink(detail::wav_header(info, exact_frames), boost::filesystem::path(path),
                   std::ios_base::out | std::ios_base::binary) {}
    // The same on a file already open for writing, emptied.
    wav_file_sink(const wav_ofstream_info& info, boost::iostreams::file_descriptor_sink file,
                  std::optional<std::uint64_t> exact_frames = std::nullopt)
        : wav_sink(detail::wav_header(info, exact_frames), std::move(file)) {}
};

}  // namespace audio
