#pragma once

// The frame rules of MPEG audio: what a frame header tells of its frame, where the decoder finds the
// header of a packet, and what a decoder of its own makes of one packet.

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

// One packet at a time decoded on a decoder of its own, flushed before each, with nothing dropped of what
// it makes. A header of MPEG audio can be a false one, in a tag or in bytes between frames, whose frame
// the decoder refuses: the count asks whether the decoder makes a frame of the frames whose format
// differs from the frame before. It also asks how many samples a track's last packet decodes to, which
// its duration need not say.
class lone_packet_decoder {
public:
    explicit lone_packet_decoder(const AVCodecParameters& parameters) : parameters_(parameters) {}

    // The samples of the frame that the decoder makes of the packet; empty where it makes none.
    std::optional<int> samples(const AVPacket& packet);
    bool decodes(const AVPacket& packet) { return samples(packet).has_value(); }

private:
    bool open();

    const AVCodecParameters& parameters_;
    codec_ptr context_;
    frame_ptr frame_;
};

}  // namespace audiotoolbox
