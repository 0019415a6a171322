#pragma once

#include "audio/basic_streambuf.hpp"

#include <stdexcept>
#include <utility>

#include "audio/stream_info.hpp"
#include "detail/stream_buffer.hpp"

namespace detail {

// A stream of the given class over a format device: the stream takes a copy of the device's record and
// a stream buffer of 4096 frames that owns the device.
template <class Stream, class Device>
Stream wrap_device(Device device) {
    auto info = audio::make_info(device.info());
    auto streambuf = audio::make_stream_buffer(std::move(device), audio::stream_buffer_frames);
    return Stream(std::move(streambuf), std::move(info));
}

// A stream of the given class over the format device of the container. `devices` makes each format's
// device over one kind of byte source: wav(), aiff(), flac(), ogg(), mp3() and mp4(); each device
// reads the header or opens its decoder as it is made.
template <class Stream, class Devices>
Stream open_container(audio::ifstream_info::container_type container, Devices&& devices) {
    using container_type = audio::ifstream_info::container_type;
    switch (container) {
        case container_type::aiff:
            return wrap_device<Stream>(devices.aiff());
        case container_type::flac:
            return wrap_device<Stream>(devices.flac());
        case container_type::mp3:
            return wrap_device<Stream>(devices.mp3());
        case container_type::mp4:
            return wrap_device<Stream>(devices.mp4());
        case container_type::ogg:
            return wrap_device<Stream>(devices.ogg());
        case container_type::wav:
            return wrap_device<Stream>(devices.wav());
    }
    throw std::runtime_error("Unsupported container_type");
}

}  // namespace detail
