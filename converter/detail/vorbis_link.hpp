#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "detail/vorbis_headers.hpp"

namespace detail {

// The frames that libvorbis hands out for a link's audio packets, counted as vorbis_synthesis_blockin
// counts them when each block's samples are all read before the next block goes in: the first block
// gives none, each later one a quarter of its size and of the size of the block before it, and the
// granule positions trim the first page's samples and the last packet's where they say fewer. A packet
// that does not follow the one before it (a hole) loses the count of positions, as libvorbis loses it.
// A first granule position below the frames that the packets before its own have given goes back (it
// cannot be right): libvorbis trims no further than that packet's frames.
class vorbis_frame_count {
public:
    void block(long size, std::int64_t packet_number, std::int64_t granule, bool last) {
        const long previous = size_;
        size_ = size;
        if (sequence_ == -1 || sequence_ + 1 != packet_number) {
            position_ = -1;
            sample_count_ = -1;
        }
        sequence_ = packet_number;
        const std::int64_t step = previous / 4 + size / 4;
        std::int64_t pending = started_ ? step : 0;
        started_ = true;
        sample_count_ = sample_count_ == -1 ? 0 : sample_count_ + step;
        if (position_ == -1) {
            if (granule != -1) {
                position_ = granule;
                if (first_granule_ && granule < frames_) goes_back_ = true;
                if (sample_count_ > position_) {
                    const std::int64_t extra = std::max<std::int64_t>(0, wrapped_difference(sample_count_, granule));
                    pending -= std::min(extra, pending);
                }
                first_granule_ = false;
            }
        } else {
            position_ = wrapped_sum(position_, step);
            if (granule != -1 && position_ != granule) {
                if (position_ > granule && last) {
                    const std::int64_t extra = std::max<std::int64_t>(0, std::min(wrapped_difference(position_, granule), pending));
                    pending -= extra;
                }
                position_ = granule;
            }
        }
        frames_ += pending;
    }

    std::int64_t frames() const { return frames_; }
    // Whether the first granule position went back.
    bool goes_back() const { return goes_back_; }

private:
    // A sum and a difference as libvorbis's 64-bit arithmetic gives them: wrapped around, not undefined.
    static std::int64_t wrapped_sum(std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    }
    static std::int64_t wrapped_difference(std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    }

    long size_ = 0;
    bool started_ = false;
    std::int64_t sequence_ = -1;
    std::int64_t position_ = -1;
    std::int64_t sample_count_ = -1;
    std::int64_t frames_ = 0;
    bool first_granule_ = true;
    bool goes_back_ = false;
};

// One Vorbis link: its headers handed to libvorbis, then its audio packets, either decoded (for the
// samples) or counted (for the record of the file's links, which decodes no audio).
//
// The record's length of a link is read from its granule positions: the last granule position less the
// position of its first sample, which the blocks of its first page of audio give. Granule positions never
// go back within a link, nor does the first one go back behind the frames that the packets before its
// page's last have given (as a wrong position on a link's only page of audio does); where one does, it
// cannot be right, and the link's length is that of the frames its packets decode instead.
class vorbis_link {
public:
    enum class mode { count, decode };
    // What taking a packet met: none left, a packet taken, a hole in the stream, or headers that do not
    // decode (the link is passed over from then on).
    enum class packet_result { none, taken, hole, refused };

    // Takes the link's pages into a stream state of the caller's, made with ogg_stream_init, which it
    // resets to the serial number (kept from one link to the next, its buffers are not made anew for each:
    // a big comment header fills them once).
    vorbis_link(mode m, std::uint32_t serial, ogg_stream_state& stream) : mode_(m), stream_(stream) {
        ogg_stream_reset_serialno(&stream_, static_cast<int>(serial));
        vorbis_info_init(&info_);
        vorbis_comment_init(&comment_);
    }
    ~vorbis_link() {
        if (synthesis_) {
            vorbis_block_clear(&block_);
            vorbis_dsp_clear(&dsp_);
        }
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
    }
    vorbis_link(const vorbis_link&) = delete;
    vorbis_link& operator=(const vorbis_link&) = delete;

    // Takes the identification header from the stream's first page, whatever its sequence number; false
    // where it does not decode.
    bool begin(ogg_page& first_page) {
        ogg_stream_state probe;
        ogg_stream_init(&probe, ogg_page_serialno(&first_page));
        // A state made anew awaits page 0; one reset takes the first page it is given as it comes.
        ogg_stream_reset(&probe);
        ogg_packet packet;
        const bool taken = ogg_stream_pagein(&probe, &first_page) == 0 && ogg_stream_packetout(&probe, &packet) == 1 &&
                           vorbis_header_in(&info_, &comment_, &packet) == 0;
        ogg_stream_clear(&probe);
        if (!taken) return refuse();
        headers_ = 1;
        return true;
    }

    // Takes a page of the link's stream. When counting, its packets are taken at once, and its granule
    // position read for the record.
    void take_page(ogg_page& page) {
        if (state_ == state::refused) return;
        const bool after_headers = state_ == state::audio;
        // Sequence numbers count on modulo 2^32: the page after 2^32 - 1 is page 0, no hole.
        if (stream_.pageno != -1 && ogg_page_pageno(&page) == (stream_.pageno & 0xFFFFFFFF)) stream_.pageno = ogg_page_pageno(&page);
        if (ogg_stream_pagein(&stream_, &page) != 0) return;
        const std::int64_t granule = ogg_page_granulepos(&page);
        if (after_headers && granule > 0) had_audio_ = true;
        if (mode_ == mode::decode) return;
        while (take_packet() != packet_result::none) {
        }
        if (state_ != state::audio) return;
        // Whether the link's last page of audio so far carries no position.
        if (after_headers) last_page_unpositioned_ = granule == -1;
        if (granule == -1) return;
        if (after_headers) {
            if (granule_seen_ && granule < last_audio_granule_) goes_back_ = true;
            granule_seen_ = true;
            last_audio_granule_ = granule;
        }
        last_granule_ = granule;
        if (after_headers && !offset_known_) {
            // The position of the first sample: the first granule position less the frames of the packets
            // up to it.
            pcm_offset_ = saturated_difference(granule, accumulated_);
            offset_known_ = true;
        }
    }

    // Takes the next packet of the link's stream: a header, audio (decoded, or counted), or a hole.
    packet_result take_packet() {
        if (state_ == state::refused) return packet_result::none;
        ogg_packet packet;
        const int result = ogg_stream_packetout(&stream_, &packet);
        if (result == 0) return packet_result::none;
        if (state_ == state::headers) {
            if (result < 0 || vorbis_header_in(&info_, &comment_, &packet) != 0) {
                refuse();
                return packet_result::refused;
            }
            if (++headers_ < 3) return packet_result::taken;
            state_ = state::audio;
            if (mode_ == mode::decode) {
                if (vorbis_synthesis_init(&dsp_, &info_) != 0) {
                    refuse();
                    return packet_result::refused;
                }
                vorbis_block_init(&dsp_, &block_);
                synthesis_ = true;
            }
            return packet_result::taken;
        }
        if (result < 0) return packet_result::hole;
        had_audio_ = true;
        // A granule position so far below 0 that libvorbis's difference of it from its count of samples
        // overflows (undefined, and its build gives no one value for it) is handed to it as -2, which trims
        // alike: every frame pending. Decoding and counting take the same position.
        if (packet.granulepos < lowest_granule) packet.granulepos = -2;
        if (mode_ == mode::decode) {
            if (vorbis_synthesis(&block_, &packet) == 0) vorbis_synthesis_blockin(&dsp_, &block_);
            return packet_result::taken;
        }
        const long block = vorbis_packet_blocksize(&info_, &packet);
        if (block < 0) return packet_result::taken;
        count_.block(block, packet.packetno, packet.granulepos, packet.e_o_s != 0);
        if (!offset_known_) {
            // The frames that a packet adds: a quarter of its block and of the block before it.
            if (last_block_ != -1) accumulated_ += (last_block_ >> 2) + (block >> 2);
            last_block_ = block;
        }
        return packet_result::taken;
    }

    // The decoded samples waiting to be read, per channel; 0 when none.
    int samples(float**& pcm) { return synthesis_ ? vorbis_synthesis_pcmout(&dsp_, &pcm) : 0; }
    // Marks n frames of the samples as read.
    void read(int n) { vorbis_synthesis_read(&dsp_, n); }

    bool refused() const { return state_ == state::refused; }
    bool in_headers() const { return state_ == state::headers; }
    bool in_audio() const { return state_ == state::audio; }
    // Whether audio of the link came: an audio packet, or a page of audio with a granule position past 0.
    bool had_audio() const { return had_audio_; }
    const vorbis_info& info() const { return info_; }

    // The record's length of the link, in frames; and whether a granule position went back, so that the
    // length is the frames its packets decode.
    std::int64_t frames() const {
        // No page of audio with a position, or none on the last one (nothing trims the last packet then):
        // the frames that decode are all there is to count.
        if (granule_goes_back() || ((!granule_seen_ || last_page_unpositioned_) && had_audio_)) return count_.frames();
        const std::int64_t offset = std::max<std::int64_t>(0, offset_known_ ? pcm_offset_ : accumulated_);
        return std::max<std::int64_t>(0, saturated_difference(std::max<std::int64_t>(0, last_granule_), offset));
    }
    bool granule_goes_back() const { return goes_back_ || count_.goes_back(); }
    // The frames that the link's packets decode, counted as libvorbis hands them out.
    std::int64_t decoded_frames() const { return count_.frames(); }

private:
    enum class state { headers, audio, refused };
    static constexpr std::int64_t lowest_granule = -(std::int64_t{1} << 62);

    static std::int64_t saturated_difference(std::int64_t a, std::int64_t b) {
        std::int64_t result = 0;
        if (!__builtin_sub_overflow(a, b, &result)) return result;
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }

    bool refuse() {
        state_ = state::refused;
        return false;
    }

    mode mode_;
    state state_ = state::headers;
    int headers_ = 0;
    bool had_audio_ = false;
    ogg_stream_state& stream_;
    vorbis_info info_;
    vorbis_comment comment_;
    vorbis_dsp_state dsp_;
    vorbis_block block_;
    bool synthesis_ = false;
    // While counting: the frames of the packets before the link's first granule position, the last
    // block's size, the position of the link's first sample once known, the last granule position, the
    // last one of a page of audio, whether one went back, and the frames that the packets decode.
    std::int64_t accumulated_ = 0;
    long last_block_ = -1;
    bool offset_known_ = false;
    std::int64_t pcm_offset_ = 0;
    std::int64_t last_granule_ = 0;
    bool granule_seen_ = false;
    bool last_page_unpositioned_ = false;
    std::int64_t last_audio_granule_ = 0;
    bool goes_back_ = false;
    vorbis_frame_count count_;
};

}  // namespace detail
