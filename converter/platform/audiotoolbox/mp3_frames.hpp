#pragma once

// The frame rules of MPEG audio: what a frame header tells of its frame, where the decoder finds the
// header of a packet, and whether the decoder makes a frame of a packet.

#include "audio_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace audiotoolbox {

// What an MPEG audio frame header tells of its frame.
struct mpeg_audio_frame {
    int rate;
    int channels;
    int samples;
};

// The frame that an MPEG audio frame header starts; empty for data that is no such header, and for the
// header of a free-format frame (bit rate index 0), which the decoder does not decode.
std::optional<mpeg_audio_frame> mpeg_audio_format(const uint8_t* data, std::size_t size);

// The frame whose header a packet of MPEG audio starts with, where the decoder looks for it: past any
// zero bytes in front (bytes between frames come at the start of the packet of the frame after them).
std::optional<mpeg_audio_frame> packet_frame(const AVPacket& packet);

// Whether the decoder makes a frame of a packet of MPEG audio, tried on a decoder of its own, flushed
// before each packet. A header can be a false one, in a tag or in bytes between frames, whose frame the
// decoder refuses; the count asks this of the frames whose format differs from the frame before.
class mpeg_frame_check {
public:
    explicit mpeg_frame_check(const AVCodecParameters& parameters) : parameters_(parameters) {}

    bool decodes(const AVPacket& packet);

private:
    bool open();

    const AVCodecParameters& parameters_;
    codec_ptr context_;
    frame_ptr frame_;
};

}  // namespace audiotoolbox
