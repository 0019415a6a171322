#pragma once

#include "audio/basic_streambuf.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/core/ref.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/stream_buffer.hpp>

namespace detail {

template <class Device>
class device_holder {
public:
    explicit device_holder(Device&& device) : device_(std::move(device)) {}

protected:
    Device device_;
};

template <class Device, class = void>
struct has_stop_reason : std::false_type {};
template <class Device>
struct has_stop_reason<Device, std::void_t<decltype(std::declval<const Device&>().stop_reason())>> : std::true_type {};

template <class Device, class = void>
struct has_format_changes : std::false_type {};
template <class Device>
struct has_format_changes<Device, std::void_t<decltype(std::declval<const Device&>().format_changes())>>
    : std::true_type {};

template <class Device>
using stream_buffer_mode =
    std::conditional_t<std::is_convertible_v<typename boost::iostreams::category_of<Device>::type,
                                             boost::iostreams::input>,
                       boost::iostreams::input_seekable, boost::iostreams::output_seekable>;

// A Boost.Iostreams stream buffer that owns the device it is opened on. The holder is the first base,
// so the device exists before the buffer is opened over it and outlives the buffer's closing.
template <class Device>
class stream_buffer_owner
    : private device_holder<Device>,
      public boost::iostreams::stream_buffer<boost::reference_wrapper<Device>, std::char_traits<char>,
                                             std::allocator<char>, stream_buffer_mode<Device>> {
public:
    stream_buffer_owner(Device&& device, std::streamsize buffer_size, std::streamsize putback_size)
        : device_holder<Device>(std::move(device)) {
        this->open(boost::ref(this->device_), buffer_size, putback_size);
    }

    stream_buffer_owner(const stream_buffer_owner&) = delete;
    stream_buffer_owner& operator=(const stream_buffer_owner&) = delete;

    std::string stop_reason() const override {
        if constexpr (has_stop_reason<Device>::value) {
            return this->device_.stop_reason();
        } else {
            return {};
        }
    }

    std::vector<std::string> format_changes() const override {
        if constexpr (has_format_changes<Device>::value) {
            return this->device_.format_changes();
        } else {
            return {};
        }
    }

    // Closing a sink writes the pending bytes and finishes its file; failures are swallowed here
    // because a destructor cannot report them.
    ~stream_buffer_owner() override {
        try {
            if (this->is_open()) this->close();
        } catch (...) {
        }
    }
};

}  // namespace detail

namespace audio {

// The frames that every stream of the library buffers.
inline constexpr std::size_t stream_buffer_frames = 4096;

// Wraps a format device in a stream buffer of the given number of frames of its own format.
template <class Device>
std::unique_ptr<detail::stream_buffer_owner<Device>> make_stream_buffer(Device device, std::size_t frames) {
    const auto info = device.info();
    const auto buffer_size = static_cast<std::streamsize>(frames * info.num_channels() * info.bytes_per_sample());
    constexpr std::streamsize putback_size = 4;
    return std::make_unique<detail::stream_buffer_owner<Device>>(std::move(device), buffer_size, putback_size);
}

}  // namespace audio
