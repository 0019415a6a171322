// The frame rules of MPEG audio.

#include "mp3_frames.hpp"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <algorithm>

namespace audiotoolbox {

std::optional<mpeg_audio_frame> mpeg_audio_format(const uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 4) return std::nullopt;
    const uint32_t header = AV_RB32(data);
    const unsigned version = (header >> 19) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const unsigned layer = (header >> 17) & 3;    // 1: Layer III, 2: Layer II, 3: Layer I
    const unsigned rate_index = (header >> 10) & 3;
    const unsigned bit_rate_index = (header >> 12) & 15;
    // The eleven sync bits must all be set, and reserved or unusable field values rule the header
    // out before they can index the rate table.
    if ((header & 0xFFE00000) != 0xFFE00000 || version == 1 || layer == 0 || bit_rate_index == 0 ||
        bit_rate_index == 15 || rate_index == 3)
        return std::nullopt;
    static constexpr int mpeg1_rates[3] = {44100, 48000, 32000};
    // Each lower version halves the rate: index 0 gives 44100, 22050 for MPEG-2 and 11025 for
    // MPEG-2.5.
    const int rate = mpeg1_rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // Only Layer III depends on the version: 1152 samples in MPEG-1, 576 in the others.
    const int samples = layer == 3 ? 384 : layer == 2 || version == 3 ? 1152 : 576;
    return mpeg_audio_frame{rate, ((header >> 6) & 3) == 3 ? 1 : 2, samples};
}

std::optional<mpeg_audio_frame> packet_frame(const AVPacket& packet) {
    if (packet.data == nullptr) return std::nullopt;
    const uint8_t* const end = packet.data + packet.size;
    // In a packet of zeros only, this stops at the end, and the size of 0 makes the result empty.
    const uint8_t* const header = std::find_if<const uint8_t*>(packet.data, end, [](uint8_t byte) { return byte != 0; });
    return mpeg_audio_format(header, static_cast<std::size_t>(end - header));
}

std::optional<int> lone_packet_decoder::samples(const AVPacket& packet) {
    if (!context_ && !open()) return std::nullopt;
    // Clears what the packet before left in the decoder, so that each answer depends on this
    // packet alone.
    ff().avcodec_flush_buffers(context_.get());
    std::optional<int> samples;
    if (ff().avcodec_send_packet(context_.get(), &packet) >= 0 && ff().avcodec_receive_frame(context_.get(), frame_.get()) == 0)
        samples = frame_->nb_samples;
    // Comes after nb_samples is read, because it resets the frame's fields; the frame itself is
    // reused for the next packet.
    ff().av_frame_unref(frame_.get());
    return samples;
}

bool lone_packet_decoder::open() {
    const AVCodec* codec = ff().avcodec_find_decoder(parameters_.codec_id);
    if (codec == nullptr) return false;
    context_.reset(ff().avcodec_alloc_context3(codec));
    frame_.reset(ff().av_frame_alloc());
    // The samples that the container marks for dropping are kept: a frame wholly dropped still decodes.
    if (context_) context_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    // The parameters have to be in the context before the codec is opened with it.
    if (!context_ || !frame_ || ff().avcodec_parameters_to_context(context_.get(), &parameters_) < 0 ||
        ff().avcodec_open2(context_.get(), codec, nullptr) < 0) {
        // samples() takes a non-null context for an opened one, so a failed one is dropped and the
        // next call tries again.
        context_.reset();
        return false;
    }
    return true;
}

}  // namespace audiotoolbox
