#pragma once

// Channel orders: Vorbis orders the channels of its multichannel layouts otherwise than a WAV file, whose
// order is front left, front right, centre, LFE, back left, back right, then side left, side right.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/stream_info.hpp"

namespace pcm {

// For each channel of a WAV frame, the channel of a decoded frame of the stream that it takes; empty
// where the two orders agree (Vorbis in 1, 2 and 4 channels and every other codec, which decodes in WAV
// order) or where Vorbis defines no order (more than 8 channels).
inline std::vector<std::size_t> wav_channel_order(const audio::ifstream_info& info) {
    if (info.codec() != audio::ifstream_info::codec_type::vorbis) return {};
    switch (info.num_channels()) {
        case 3:  // left, centre, right
            return {0, 2, 1};
        case 5:  // front left, centre, front right, rear left, rear right
            return {0, 2, 1, 3, 4};
        case 6:  // the same, then LFE
            return {0, 2, 1, 5, 3, 4};
        case 7:  // front left, centre, front right, side left, side right, rear centre, LFE
            return {0, 2, 1, 6, 5, 3, 4};
        case 8:  // front left, centre, front right, side left, side right, rear left, rear right, LFE
            return {0, 2, 1, 7, 5, 6, 3, 4};
        default:
            return {};
    }
}

// Puts the channels of interleaved frames into another order as blocks of sample bytes pass through;
// a frame split between two blocks is completed by the next one. Without an order, blocks pass as they
// are.
class channel_reorder {
public:
    // The sample width is that of a sample format: 1, 2, 3, 4 or 8 bytes; any other is refused.
    channel_reorder(std::vector<std::size_t> order, std::size_t sample_bytes)
        : order_(std::move(order)), frame_bytes_(order_.size() * sample_bytes), reorder_(copier(sample_bytes)) {}

    // The whole frames completed by the block, reordered, valid until the next call.
    std::string_view operator()(const char* data, std::size_t size) {
        if (order_.empty()) return {data, size};
        out_.resize((held_.size() + size) / frame_bytes_ * frame_bytes_);
        char* to = out_.data();
        if (!held_.empty()) {
            const std::size_t taken = std::min(frame_bytes_ - held_.size(), size);
            held_.insert(held_.end(), data, data + taken);
            data += taken;
            size -= taken;
            if (held_.size() < frame_bytes_) return {};
            to = (this->*reorder_)(held_.data(), 1, to);
            held_.clear();
        }
        const std::size_t frames = size / frame_bytes_;
        (this->*reorder_)(data, frames, to);
        held_.assign(data + frames * frame_bytes_, data + size);
        return {out_.data(), out_.size()};
    }

    // The bytes of a frame that no block completed, as they came.
    std::string_view rest() const { return {held_.data(), held_.size()}; }

private:
    using copy_function = char* (channel_reorder::*)(const char*, std::size_t, char*) const;

    // The copy of frames whose samples have that width.
    static copy_function copier(std::size_t sample_bytes) {
        switch (sample_bytes) {
            case 1:
                return &channel_reorder::reorder<1>;
            case 2:
                return &channel_reorder::reorder<2>;
            case 3:
                return &channel_reorder::reorder<3>;
            case 4:
                return &channel_reorder::reorder<4>;
            case 8:
                return &channel_reorder::reorder<8>;
            default:
                throw std::invalid_argument("No sample format has samples of " + std::to_string(sample_bytes) + " bytes");
        }
    }

    // Samples of `width` bytes, the width of every sample format.
    template <std::size_t width>
    char* reorder(const char* from, std::size_t frames, char* to) const {
        const std::size_t channels = order_.size();
        for (std::size_t frame = 0; frame < frames; ++frame, from += channels * width) {
            for (const std::size_t channel : order_) {
                std::memcpy(to, from + channel * width, width);
                to += width;
            }
        }
        return to;
    }

    std::vector<std::size_t> order_;
    std::size_t frame_bytes_;
    copy_function reorder_;
    std::vector<char> held_;
    std::vector<char> out_;
};

}  // namespace pcm
