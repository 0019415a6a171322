// ExtAudioFile over libavcodec and libswresample: decodes the track in use of an AudioFile and converts
// it to the client's linear PCM format.

#include "audio_file.hpp"
#include "format_runs.hpp"
#include "mp3_frames.hpp"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace audiotoolbox {

namespace {

struct converter_closer {
    void operator()(SwrContext* converter) const { ff().swr_free(&converter); }
};
using converter_ptr = std::unique_ptr<SwrContext, converter_closer>;

// The AudioToolbox format identifier of a coded stream; 0 for a codec it has none for.
AudioFormatID format_id(const AVCodecParameters& codec) {
    switch (codec.codec_id) {
        case AV_CODEC_ID_MP3:
            return kAudioFormatMPEGLayer3;
        case AV_CODEC_ID_MP2:
            return 0x2E6D7032;  // '.mp2'
        case AV_CODEC_ID_MP1:
            return 0x2E6D7031;  // '.mp1'
        case AV_CODEC_ID_AAC:
            switch (codec.profile) {
                case FF_PROFILE_AAC_HE:
                    return kAudioFormatMPEG4AAC_HE;
                case FF_PROFILE_AAC_HE_V2:
                    return kAudioFormatMPEG4AAC_HE_V2;
                case FF_PROFILE_AAC_LD:
                    return kAudioFormatMPEG4AAC_LD;
                case FF_PROFILE_AAC_ELD:
                    return kAudioFormatMPEG4AAC_ELD;
                default:
                    return kAudioFormatMPEG4AAC;
            }
        case AV_CODEC_ID_ALAC:
            return kAudioFormatAppleLossless;
        case AV_CODEC_ID_FLAC:
            return 0x666C6163;  // 'flac'
        case AV_CODEC_ID_OPUS:
            return 0x6F707573;  // 'opus'
        case AV_CODEC_ID_AC3:
            return 0x61632D33;  // 'ac-3'
        case AV_CODEC_ID_EAC3:
            return 0x65632D33;  // 'ec-3'
        default:
            // The PCM codecs are the first block of audio codec identifiers, up to the ADPCM ones.
            return codec.codec_id >= AV_CODEC_ID_PCM_S16LE && codec.codec_id < AV_CODEC_ID_ADPCM_IMA_QT
                       ? kAudioFormatLinearPCM
                       : 0;
    }
}

// The source bit depth of an Apple Lossless stream as its format flags give it.
AudioFormatFlags apple_lossless_flags(int bits) {
    switch (bits) {
        case 16:
            return kAppleLosslessFormatFlag_16BitSourceData;
        case 20:
            return kAppleLosslessFormatFlag_20BitSourceData;
        case 24:
            return kAppleLosslessFormatFlag_24BitSourceData;
        case 32:
            return kAppleLosslessFormatFlag_32BitSourceData;
        default:
            return 0;
    }
}

// A new pass over the data that reads the packets of the track in use only.
std::optional<demuxer> open_track_pass(OpaqueAudioFileID& file) {
    std::optional<demuxer> pass = file.open();
    file.rethrow_client_error();
    if (!pass) return std::nullopt;
    const AVStream* track = file.track_stream(*pass);
    for (unsigned i = 0; i < pass->format->nb_streams; ++i) {
        if (pass->format->streams[i] != track) pass->format->streams[i]->discard = AVDISCARD_ALL;
    }
    return pass;
}

// One pass of decoding over a track, from its first frame.
class track_decoder {
public:
    // Opens the pass; empty when the track cannot be decoded.
    static std::unique_ptr<track_decoder> open(OpaqueAudioFileID& file) {
        std::optional<demuxer> pass;
        AVFormatContext* format = nullptr;
        bool lent = false;
        packet_ptr packet(ff().av_packet_alloc());
        if (!packet) return nullptr;
        if (rewind_properties(file, *packet)) {
            format = file.properties.pass.format.get();
            lent = true;
        } else {
            pass = open_track_pass(file);
            if (!pass) return nullptr;
            format = pass->format.get();
        }
        const AVStream* stream = format->streams[file.tracks.at(file.track)];
        const AVCodec* codec = ff().avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) return nullptr;
        codec_ptr context(ff().avcodec_alloc_context3(codec));
        frame_ptr frame(ff().av_frame_alloc());
        if (!context || !frame || ff().avcodec_parameters_to_context(context.get(), stream->codecpar) < 0)
            return nullptr;
        context->pkt_timebase = stream->time_base;
        if (ff().avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
        if (lent) file.properties.lent = true;
        return std::unique_ptr<track_decoder>(new track_decoder(file, std::move(pass), format, stream->index,
                                                                std::move(context), std::move(packet), std::move(frame)));
    }

    track_decoder(const track_decoder&) = delete;
    track_decoder& operator=(const track_decoder&) = delete;
    ~track_decoder() {
        if (!own_pass_) file_.properties.lent = false;
    }

    // The next decoded frame, valid until the next call; null at the end of the track. Packets that the
    // decoder rejects as damaged are passed over.
    const AVFrame* next() {
        for (;;) {
            const int received = ff().avcodec_receive_frame(codec_.get(), frame_.get());
            if (received == 0) {
                // The MPEG audio decoder labels a frame with the sample rate of the frame before it, which
                // is wrong at a change of rate: the frame's own header, in the packet just sent, is right.
                if (header_rate_ > 0) frame_->sample_rate = header_rate_;
                return frame_.get();
            }
            if (received == AVERROR_EOF || draining_) return nullptr;
            // The first packet of a rewound pass has been read already, to check where the pass stands.
            const int read = std::exchange(held_, false) ? 0 : ff().av_read_frame(format_, packet_.get());
            file_.rethrow_client_error();
            if (read < 0) {
                draining_ = true;
                ff().avcodec_send_packet(codec_.get(), nullptr);
                continue;
            }
            if (packet_->stream_index == stream_index_) {
                if (mpeg_audio_) {
                    const auto frame = packet_frame(*packet_);
                    header_rate_ = frame ? frame->rate : 0;
                }
                ff().avcodec_send_packet(codec_.get(), packet_.get());
            }
            ff().av_packet_unref(packet_.get());
        }
    }

private:
    // Moves the pass that opened the file back to the first packet of the track in use (the first one
    // read, though the container marks it for dropping: the decoder needs it to start as a first pass
    // does), when the count of that track has read it and no other decoder holds it; false when a pass of
    // its own is needed. The demuxer finds a packet by its timestamp, so this is done only where the first
    // packet's timestamp is below every other one of the track (not so where an edit list repeats media,
    // or samples last no time), and the packet it lands on must be that first packet, which is left in
    // `first` for the decoder.
    static bool rewind_properties(OpaqueAudioFileID& file, AVPacket& first) {
        if (!file.properties.consumed || file.properties.track != file.track ||
            file.properties.lent || file.properties.start == AV_NOPTS_VALUE)
            return false;
        AVFormatContext* format = file.properties.pass.format.get();
        const int index = file.tracks.at(file.track);
        const int64_t start = file.properties.start;
        const bool moved = ff().avformat_seek_file(format, index, INT64_MIN, start, start, 0) >= 0 &&
                           ff().av_read_frame(format, &first) >= 0;
        file.rethrow_client_error();
        if (moved && first.stream_index == index && first.pos == file.properties.start_position &&
            first.size == file.properties.start_size)
            return true;
        ff().av_packet_unref(&first);
        return false;
    }

    track_decoder(OpaqueAudioFileID& file, std::optional<demuxer> pass, AVFormatContext* format, int stream_index,
                  codec_ptr codec, packet_ptr packet, frame_ptr frame)
        : file_(file), own_pass_(std::move(pass)), format_(format), stream_index_(stream_index), codec_(std::move(codec)),
          packet_(std::move(packet)), frame_(std::move(frame)),
          mpeg_audio_(codec_->codec_id == AV_CODEC_ID_MP3 || codec_->codec_id == AV_CODEC_ID_MP2 ||
                      codec_->codec_id == AV_CODEC_ID_MP1) {}

    OpaqueAudioFileID& file_;
    std::optional<demuxer> own_pass_;  // empty when the decoder reads the pass that opened the file
    AVFormatContext* format_;
    int stream_index_;
    codec_ptr codec_;
    packet_ptr packet_;
    frame_ptr frame_;
    bool draining_ = false;
    bool held_ = own_pass_ == std::nullopt;  // whether `packet_` holds the first packet, not yet sent
    bool mpeg_audio_;       // one frame out for each packet in, which tells its format in its header
    int header_rate_ = 0;  // the sample rate in the header of the last packet sent
};

// What the decoder keeps of a packet's samples. The container marks samples for dropping in a packet's
// side data: the skip at the start, which the decoder carries into the following packets while it is
// longer than they are, and the padding at the end of that packet alone, dropped only when it fits. A
// packet that the container marks for dropping whole keeps nothing, and the skip it carries (the first
// packet carries the skip to where an edit list starts) is shortened by its samples.
class kept_samples {
public:
    SInt64 operator()(const AVPacket& packet, SInt64 samples) {
        SInt64 padding = 0;
        size_t side_size = 0;
        if (const uint8_t* side = ff().av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &side_size);
            side != nullptr && side_size >= 10) {
            skip_ = std::max<SInt64>(static_cast<int32_t>(AV_RL32(side)), 0);
            padding = static_cast<int32_t>(AV_RL32(side + 4));
            if (!started_) start_skip_ = skip_;
        }
        started_ = true;
        if (packet.flags & AV_PKT_FLAG_DISCARD) {
            skip_ = std::max<SInt64>(skip_ - samples, 0);
            return 0;
        }
        if (skip_ > 0) {
            skips_kept_ = true;
            if (samples <= skip_) {
                skip_ -= samples;
                return 0;
            }
            samples -= std::exchange(skip_, 0);
        }
        if (padding > 0 && padding <= samples) samples -= padding;
        return samples;
    }

    // The skip that the first packet carries: what the demuxer drops before the track's audio starts.
    SInt64 start_skip() const { return start_skip_; }

    // Whether the skip drops samples of packets that the container keeps: the decoder, not the
    // demuxer, cuts the start of the track (an edit list that starts inside a packet, a gapless tag).
    bool skips_kept() const { return skips_kept_; }

private:
    SInt64 skip_ = 0;
    SInt64 start_skip_ = 0;
    bool started_ = false;
    bool skips_kept_ = false;
};

uint32_t read_be(const unsigned char* data, int size) {
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | data[i];
    return value;
}

// The length that the Xing or Info tag of an MP3 file declares, as the demuxer and decoder deliver the
// whole file: its frame count times the frame length, less the encoder delay and padding that the LAME
// extension records (and the decoder's own delay of 529 samples, which the demuxer drops with them).
// The tag is the first frame after the leading ID3v2 tags; 0 where there is none, where its frame is not
// of the track's rate, or where the file is much longer than the tag says (joined files), which the
// demuxer takes as a sign that the tag is wrong.
SInt64 declared_mp3_length(OpaqueAudioFileID& file, int rate) {
    unsigned char data[256] = {};
    UInt32 got = 0;
    try {
        if (file.read(file.client_data, file.tags_size, sizeof data, data, &got) != noErr) return 0;
    } catch (...) {
        file.client_error = std::current_exception();
        return 0;
    }
    if (got < sizeof data) return 0;
    const uint32_t header = read_be(data, 4);
    const std::optional<mpeg_audio_frame> first = mpeg_audio_format(data, 4);
    if (!first || ((header >> 17) & 3) != 1 || first->rate != rate) return 0;  // Layer III, of the track's rate
    const bool lsf = ((header >> 19) & 3) != 3;
    const bool mono = first->channels == 1;
    const SInt64 samples_per_frame = first->samples;
    std::size_t at = 4 + (lsf ? (mono ? 9 : 17) : (mono ? 17 : 32));
    const uint32_t tag = read_be(data + at, 4);
    if (tag != read_be(reinterpret_cast<const unsigned char*>("Xing"), 4) &&
        tag != read_be(reinterpret_cast<const unsigned char*>("Info"), 4))
        return 0;
    const uint32_t flags = read_be(data + at + 4, 4);
    at += 8;
    uint32_t frames = 0;
    uint32_t bytes = 0;
    if (flags & 1) frames = read_be(data + at, 4), at += 4;
    if (flags & 2) bytes = read_be(data + at, 4), at += 4;
    if (flags & 4) at += 100;  // the seek table
    if (flags & 8) at += 4;    // the quality
    int64_t size = 0;
    try {
        if (file.get_size != nullptr) size = file.get_size(file.client_data);
    } catch (...) {
        file.client_error = std::current_exception();
        return 0;
    }
    const uint64_t rest = size > file.tags_size + 4 ? static_cast<uint64_t>(size - file.tags_size - 4) : 0;
    if (rest > 0 && bytes > 0 && rest > bytes && rest - bytes > bytes >> 4) return 0;
    if (frames == 0) return 0;
    SInt64 length = SInt64{frames} * samples_per_frame;
    if (at + 9 + 12 + 3 > sizeof data) return 0;
    const std::string_view encoder(reinterpret_cast<const char*>(data + at), 4);
    if (encoder == "LAME" || encoder == "Lavf" || encoder == "Lavc") {
        const uint32_t delays = read_be(data + at + 9 + 12, 3);
        const SInt64 start_pad = delays >> 12;
        const SInt64 end_pad = delays & 0xFFF;
        length -= start_pad + 529 + std::max<SInt64>(end_pad - 529, 0);
    }
    return std::max<SInt64>(length, 0);
}

constexpr SInt64 max_declared_frames = SInt64{1} << 40;

// The frames at `rate` that a duration in a stream's time base lasts, rounded to the nearest; empty where
// the duration is negative, the time base or rate is not positive, or the frames lie beyond any recording
// (2^40 frames). Durations, time bases and rates come from the file: they are checked before any
// arithmetic on them, so that sums and differences of the frames a track counts cannot overflow.
std::optional<SInt64> frames_of(int64_t duration, AVRational time_base, int rate) {
    if (duration < 0 || time_base.num <= 0 || time_base.den <= 0 || rate <= 0) return std::nullopt;
    if (static_cast<__int128>(duration) * time_base.num * rate > static_cast<__int128>(max_declared_frames) * time_base.den)
        return std::nullopt;
    return ff().av_rescale_q(duration, time_base, AVRational{1, rate});
}

// The most samples a packet of the codec decodes to; 0 where it is not known. The demuxer gives none for
// Apple Lossless, whose decoder takes it from the frame length of the stream's magic cookie (the 'alac'
// atom: its size, type and version, then the frame length).
int codec_frame_size(const AVCodecParameters& codec) {
    if (codec.frame_size > 0 || codec.codec_id != AV_CODEC_ID_ALAC || codec.extradata_size < 16) return codec.frame_size;
    const uint32_t frame_length = AV_RB32(codec.extradata + 12);
    return frame_length <= static_cast<uint32_t>(std::numeric_limits<int>::max()) ? static_cast<int>(frame_length) : 0;
}

// The frames of a track, in the sample rate and channel count that it is delivered in, and the runs of
// its frames in another format.
struct track_length {
    SInt64 frames;
    int rate;
    int channels;
    std::vector<ExtAudioFileFormatRun> other_formats;
};

// The number of frames that decoding the track in use yields, from the packets' durations and what the
// container marks for dropping, read from the pass given; or, when a packet carries no duration, the
// frames that a decoding pass actually produces. Where the container declares a longer length (an MP4
// track's duration, edit list applied; the Xing tag of an MP3 file) that is the length: a file cut
// short then shows as one. Empty when the track cannot be read.
std::optional<track_length> count_frames(OpaqueAudioFileID& file, demuxer& pass, bool note_start = false) {
    const AVStream* stream = file.track_stream(pass);
    const bool mpeg_audio = file.type == kAudioFileMP3Type;
    packet_ptr packet(ff().av_packet_alloc());
    if (!packet) return std::nullopt;
    track_length result{0, stream->codecpar->sample_rate, stream->codecpar->ch_layout.nb_channels, {}};
    format_runs runs;
    bool first = true;
    kept_samples kept;
    bool durations_known = true;
    SInt64 kept_in_all = 0;  // the frames counted so far, at most 2^40 while the durations are taken
    // The first packet of the track, kept or not, where a decoder of the same pass starts, and whether
    // its timestamp is below those of all the others.
    bool first_seen = false;
    bool first_lowest = true;
    int64_t first_timestamp = AV_NOPTS_VALUE;
    std::optional<lone_packet_decoder> frame_check;
    // The samples of the last packet counted beyond a frame of its codec, which is the most it decodes to.
    const int frame_size = codec_frame_size(*stream->codecpar);
    SInt64 beyond_frame = 0;
    // The last packet counted, where its duration is shorter than a frame of its codec: the packet, its
    // duration, what it kept of it and what was to be skipped before it.
    packet_ptr last_packet(ff().av_packet_alloc());
    if (!last_packet) return std::nullopt;
    SInt64 last_samples = 0;
    SInt64 last_kept = 0;
    kept_samples kept_before_last;
    int last_rate = 0;
    int last_channels = 0;
    while (durations_known && ff().av_read_frame(pass.format.get(), packet.get()) >= 0) {
        file.rethrow_client_error();
        if (packet->stream_index == stream->index && note_start) {
            const int64_t timestamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            if (!first_seen) {
                first_seen = true;
                first_timestamp = timestamp;
                file.properties.start_position = packet->pos;
                file.properties.start_size = packet->size;
            } else if (timestamp == AV_NOPTS_VALUE || timestamp <= first_timestamp) {
                first_lowest = false;
            }
        }
        if (packet->stream_index == stream->index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            // An MPEG audio frame tells its own format and length, which the packet's duration follows only
            // some frames after a change. What follows the last frame and is none (a tag, padding, text)
            // decodes to nothing, and so does a false frame header that the decoder refuses: a frame in
            // another format than the one before counts only where the decoder makes a frame of it.
            std::optional<mpeg_audio_frame> frame;
            if (mpeg_audio) {
                frame = packet_frame(*packet);
                if (frame && (first || frame->rate != last_rate || frame->channels != last_channels)) {
                    if (!frame_check) frame_check.emplace(*stream->codecpar);
                    if (!frame_check->decodes(*packet)) frame.reset();
                }
                if (frame) last_rate = frame->rate, last_channels = frame->channels;
            }
            if (frame || !mpeg_audio) {
                const int rate = frame ? frame->rate : result.rate;
                const int channels = frame ? frame->channels : result.channels;
                // The first frame's format stands where no frame keeps any sample.
                if (std::exchange(first, false)) result.rate = rate, result.channels = channels;
                durations_known = packet->duration > 0;
                // A duration that counts no frames, or frames past any recording in all, leaves the
                // count to the decoder.
                const std::optional<SInt64> counted =
                    frame ? std::optional<SInt64>(frame->samples) : frames_of(packet->duration, stream->time_base, rate);
                if (!counted) {
                    durations_known = false;
                } else {
                    const SInt64 samples = *counted;
                    beyond_frame = !frame && frame_size > 0 ? std::max<SInt64>(samples - frame_size, 0) : 0;
                    const kept_samples before = kept;
                    const SInt64 kept_now = kept(*packet, samples);
                    kept_in_all += kept_now;
                    if (kept_in_all > max_declared_frames) durations_known = false;
                    runs.add(kept_now, rate, channels);
                    ff().av_packet_unref(last_packet.get());
                    if (!frame && samples < frame_size) {
                        kept_before_last = before;
                        last_samples = samples;
                        last_kept = kept_now;
                        ff().av_packet_move_ref(last_packet.get(), packet.get());
                    }
                }
            }
        } else if (packet->stream_index == stream->index) {
            if (const std::optional<SInt64> samples = frames_of(packet->duration, stream->time_base, result.rate)) {
                kept(*packet, *samples);
            } else {
                durations_known = false;
            }
        }
        ff().av_packet_unref(packet.get());
    }
    file.rethrow_client_error();
    // An edit list counts in the movie's time scale, coarser than the samples, and a writer rounds the
    // end of its last edit up to a whole tick, past the end of the media: the demuxer lengthens the last
    // packet by the part of a tick that the media does not reach, which decodes to nothing.
    const mp4_track* edited = file.boxes ? file.boxes->sound_track(file.shown_track) : nullptr;
    const auto ticks = static_cast<int64_t>(file.boxes ? file.boxes->movie_time_scale : 0);
    const auto within_a_tick = [&](SInt64 frames) {
        return edited != nullptr && edited->edit_list && ticks > 0 && static_cast<__int128>(frames) * ticks < result.rate;
    };
    if (durations_known && beyond_frame > 0 && within_a_tick(beyond_frame)) runs.shorten_last(beyond_frame);
    // The decoder makes of a last packet shorter than a frame what the packet holds, which can be a whole
    // frame past the end that its duration gives (an edit list that ends inside the packet, the padding
    // of an AAC encoder's last frame). Where the decoder cuts the start of the track itself, what it
    // decodes is delivered to its end, as ffmpeg does; where the demuxer drops whole packets in front of
    // an edit list (an encoder's priming), the track ends with its edit list, as it always has. A last
    // packet that holds its own length (Apple Lossless) and that the demuxer lengthened by the part of a
    // tick that the media does not reach decodes to fewer samples than its duration: the edit plays no
    // more than those.
    if (durations_known && last_packet->data != nullptr && (kept.skips_kept() || within_a_tick(1))) {
        const std::optional<int> decoded = lone_packet_decoder(*stream->codecpar).samples(*last_packet);
        const SInt64 change = decoded ? kept_before_last(*last_packet, *decoded) - last_kept : 0;
        if (decoded && *decoded > last_samples && kept.skips_kept()) runs.lengthen_last(change);
        if (decoded && *decoded < last_samples && within_a_tick(-change)) runs.shorten_last(-change);
    }
    // A count that stopped early has not seen every timestamp.
    if (note_start) file.properties.start = durations_known && first_lowest ? first_timestamp : AV_NOPTS_VALUE;
    if (!durations_known) {
        const std::unique_ptr<track_decoder> decoder = track_decoder::open(file);
        if (!decoder) return std::nullopt;
        runs = format_runs();
        while (const AVFrame* frame = decoder->next())
            runs.add(frame->nb_samples, frame->sample_rate, frame->ch_layout.nb_channels);
    }
    if (!runs.empty()) std::tie(result.rate, result.channels) = runs.main_format();
    result.frames = runs.deliver(result.rate, [&](const format_runs::run& run, SInt64 start, SInt64 length) {
        if (run.rate != result.rate || run.channels != result.channels) {
            result.other_formats.push_back(
                {start, length, static_cast<Float64>(run.rate), static_cast<UInt32>(run.channels), 0});
        }
    });

    SInt64 declared = 0;
    if (mpeg_audio) {
        declared = declared_mp3_length(file, result.rate);
        file.rethrow_client_error();
    } else if (const std::optional<SInt64> length = frames_of(stream->duration, stream->time_base, result.rate);
               length && *length > 0) {
        declared = *length;
        // Without an edit list the duration is the media's, from its first sample on, with the samples
        // that the demuxer drops at the start (a gapless tag's priming) among them.
        if (edited == nullptr || !edited->edit_list) declared -= std::min(declared, kept.start_skip());
        // The edit list's length, less the part of a tick that the media does not reach: no audio missing.
        if (declared > result.frames && within_a_tick(declared - result.frames)) declared = result.frames;
    }
    // A declared length beyond any recording (2^40 frames, 290 days at 44.1 kHz) is a lie that would only
    // overflow byte counts downstream; it is not taken.
    if (declared > 0 && declared <= max_declared_frames) result.frames = std::max(result.frames, declared);
    return result;
}

// The count for the track in use. The first count reads on from the pass that opened the file, which
// still holds the packets it has looked at; a later one (of another track) needs a pass of its own.
std::optional<track_length> count_frames(OpaqueAudioFileID& file) {
    if (!file.properties.consumed) {
        file.properties.consumed = true;
        const AVStream* track = file.track_stream(file.properties.pass);
        for (unsigned i = 0; i < file.properties.pass.format->nb_streams; ++i) {
            if (file.properties.pass.format->streams[i] != track) file.properties.pass.format->streams[i]->discard = AVDISCARD_ALL;
        }
        file.properties.track = file.track;
        return count_frames(file, file.properties.pass, true);
    }
    std::optional<demuxer> pass = open_track_pass(file);
    if (!pass) return std::nullopt;
    return count_frames(file, *pass);
}

bool is_set(AudioFormatFlags flags, AudioFormatFlags flag) { return (flags & flag) != 0; }

// The sample format that the converter produces for a client format, before 24-bit samples are cut to
// three bytes and big-endian samples are swapped.
AVSampleFormat converter_format(const AudioStreamBasicDescription& client) {
    if (is_set(client.mFormatFlags, kAudioFormatFlagIsFloat)) return client.mBitsPerChannel == 32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_DBL;
    return client.mBitsPerChannel == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
}

bool is_supported_client_format(const AudioStreamBasicDescription& client, int rate, int channels) {
    const UInt32 bits = client.mBitsPerChannel;
    const bool floating = is_set(client.mFormatFlags, kAudioFormatFlagIsFloat);
    const bool sample_kind = floating ? (bits == 32 || bits == 64)
                                      : is_set(client.mFormatFlags, kAudioFormatFlagIsSignedInteger) &&
                                            (bits == 16 || bits == 24 || bits == 32);
    const UInt32 frame_bytes = bits / 8 * client.mChannelsPerFrame;
    return client.mFormatID == kAudioFormatLinearPCM && sample_kind && client.mChannelsPerFrame > 0 &&
           !is_set(client.mFormatFlags, kAudioFormatFlagIsNonInterleaved) &&
           client.mSampleRate == rate && client.mChannelsPerFrame == UInt32(channels) &&
           client.mFramesPerPacket == 1 && client.mBytesPerFrame == frame_bytes && client.mBytesPerPacket == frame_bytes;
}

}  // namespace

}  // namespace audiotoolbox

// Decoded frames are delivered from `pending`, the client-format bytes of the last decoded frame. The
// whole track is delivered in the sample rate and channel count that hold the most of its audio: frames
// in another format (an MPEG audio stream may change it) are resampled and remixed.
struct OpaqueExtAudioFile {
    explicit OpaqueExtAudioFile(AudioFileID file) : file(*file) {}
    OpaqueExtAudioFile(const OpaqueExtAudioFile&) = delete;
    OpaqueExtAudioFile& operator=(const OpaqueExtAudioFile&) = delete;
    ~OpaqueExtAudioFile() { audiotoolbox::ff().av_channel_layout_uninit(&converter_layout); }

    const AVCodecParameters& codec() const { return *file.track_stream(file.properties.pass)->codecpar; }

    // Forgets the decoding of another track than the one in use.
    void follow_track() {
        if (decoding_track == file.track) return;
        decoding_track = file.track;
        length.reset();
        restart();
    }

    void restart() {
        decoder.reset();
        converter.reset();
        pending.clear();
        pending_offset = 0;
        next_frame = 0;
        track_ended = false;
        run_rate = 0;
        run_in = 0;
        run_out = 0;
    }

    // The length and format of the track in use, counted once.
    const std::optional<audiotoolbox::track_length>& counted() {
        follow_track();
        if (!length) length = audiotoolbox::count_frames(file);
        return length;
    }

    std::optional<SInt64> frames() {
        if (!counted()) return std::nullopt;
        return length->frames;
    }

    // The sample rate and channel count in which the whole track is delivered: the stream's parameters
    // where the track cannot be counted.
    int track_rate() { return counted() ? length->rate : codec().sample_rate; }
    int track_channels() { return counted() ? length->channels : codec().ch_layout.nb_channels; }

    UInt32 pending_frames() const { return static_cast<UInt32>((pending.size() - pending_offset) / client->mBytesPerFrame); }

    // Opens the decoding pass if there is none; false when the track cannot be decoded.
    bool ensure_decoder() {
        if (!decoder) decoder = audiotoolbox::track_decoder::open(file);
        return decoder != nullptr;
    }
    // Decodes the next frame into `pending`; false at the end of the track.
    bool refill();
    // Converts a decoded frame to the client format, appending it to `pending`.
    bool convert(const AVFrame& frame);
    // Runs the converter on `samples` frames of input (none: drains it) and appends what it gives to
    // `pending`: the number of frames appended, -1 on failure.
    int append_converted(const uint8_t** input, int samples);
    // Appends what a resampling converter still holds to `pending`, counted in the run; false on failure.
    bool drain_converter();
    // Ends the run of frames at one sample rate (at a change of rate and at the end of the track).
    bool end_run();
    // Moves to a frame, decoding from the start of the track when it lies behind.
    OSStatus seek(SInt64 frame);

    OpaqueAudioFileID& file;
    std::size_t decoding_track = std::numeric_limits<std::size_t>::max();
    std::optional<audiotoolbox::track_length> length;
    std::optional<AudioStreamBasicDescription> client;

    std::unique_ptr<audiotoolbox::track_decoder> decoder;
    audiotoolbox::converter_ptr converter;
    AVChannelLayout converter_layout{};
    int converter_format = AV_SAMPLE_FMT_NONE;
    int converter_rate = 0;
    std::vector<uint8_t> converted;
    std::vector<uint8_t> pending;
    std::size_t pending_offset = 0;
    SInt64 next_frame = 0;
    bool track_ended = false;
    // The run of decoded frames at one sample rate: its rate (0 before the first frame), the frames
    // decoded and the frames delivered for them.
    int run_rate = 0;
    SInt64 run_in = 0;
    SInt64 run_out = 0;
};

bool OpaqueExtAudioFile::refill() {
    pending.clear();
    pending_offset = 0;
    while (pending.empty()) {
        if (track_ended) return false;
        const AVFrame* frame = decoder->next();
        if (frame == nullptr) {
            track_ended = true;
            if (!end_run()) return false;
            continue;
        }
        if (run_rate != 0 && frame->sample_rate != run_rate && !end_run()) return false;
        if (!convert(*frame)) return false;
    }
    return true;
}

bool OpaqueExtAudioFile::end_run() {
    const auto client_rate = static_cast<int>(client->mSampleRate);
    if (run_rate == 0) return true;
    if (!drain_converter()) return false;
    // A resampler gives a frame more or less than the exact ratio: the run is evened out to its count.
    const SInt64 target = audiotoolbox::resampled_length(run_in, run_rate, client_rate);
    const std::size_t frame_bytes = client->mBytesPerFrame;
    if (run_out < target) {
        pending.resize(pending.size() + static_cast<std::size_t>(target - run_out) * frame_bytes, 0);
    } else if (run_out > target) {
        const auto excess = static_cast<std::size_t>(std::min<SInt64>(run_out - target, pending_frames()));
        pending.resize(pending.size() - excess * frame_bytes);
    }
    converter.reset();
    run_rate = 0;
    run_in = 0;
    run_out = 0;
    return true;
}

bool OpaqueExtAudioFile::drain_converter() {
    if (!converter || converter_rate == static_cast<int>(client->mSampleRate)) return true;
    for (int drained; (drained = append_converted(nullptr, 0)) != 0;) {
        if (drained < 0) return false;
        run_out += drained;
    }
    return true;
}

int OpaqueExtAudioFile::append_converted(const uint8_t** input, int samples) {
    const audiotoolbox::ffmpeg_api& av = audiotoolbox::ff();
    const auto channels = static_cast<std::size_t>(client->mChannelsPerFrame);
    const AVSampleFormat output = audiotoolbox::converter_format(*client);
    const auto sample_bytes = static_cast<std::size_t>(av.av_get_bytes_per_sample(output));
    const int capacity = av.swr_get_out_samples(converter.get(), samples);
    if (capacity <= 0) return capacity < 0 ? -1 : 0;
    // The converter writes straight into `pending` when its samples are the client's; otherwise a 24-bit
    // sample is the top three bytes of the converter's 32-bit one, and big-endian samples are swapped.
    const std::size_t client_bytes = client->mBitsPerChannel / 8;
    const bool big_endian = audiotoolbox::is_set(client->mFormatFlags, kAudioFormatFlagIsBigEndian);
    const bool direct = client_bytes == sample_bytes && !big_endian;
    const std::size_t start = pending.size();
    std::vector<uint8_t>& target = direct ? pending : converted;
    target.resize((direct ? start : 0) + static_cast<std::size_t>(capacity) * sample_bytes * channels);
    uint8_t* out = target.data() + (direct ? start : 0);
    const int count = av.swr_convert(converter.get(), &out, capacity, input, samples);
    if (count < 0) {
        pending.resize(start);
        return -1;
    }
    const std::size_t values = static_cast<std::size_t>(count) * channels;
    pending.resize(start + values * client_bytes);
    if (direct) return count;

    const std::size_t skipped = sample_bytes - client_bytes;
    for (std::size_t i = 0; i < values; ++i) {
        const uint8_t* from = converted.data() + i * sample_bytes + skipped;
        uint8_t* to = pending.data() + start + i * client_bytes;
        if (big_endian) {
            std::reverse_copy(from, from + client_bytes, to);
        } else {
            std::copy_n(from, client_bytes, to);
        }
    }
    return count;
}

bool OpaqueExtAudioFile::convert(const AVFrame& frame) {
    const audiotoolbox::ffmpeg_api& av = audiotoolbox::ff();
    const auto channels = static_cast<int>(client->mChannelsPerFrame);
    const AVSampleFormat output = audiotoolbox::converter_format(*client);
    if (!converter || frame.format != converter_format || frame.sample_rate != converter_rate ||
        av.av_channel_layout_compare(&frame.ch_layout, &converter_layout) != 0) {
        // What a resampler still holds belongs before the frame.
        if (!drain_converter()) return false;
        // The frame's own layout is kept when it has the client's channel count, so that conversion
        // never remixes; otherwise the channels are mixed to the default layout of the client's count.
        AVChannelLayout output_layout{};
        if (frame.ch_layout.nb_channels == channels) {
            av.av_channel_layout_copy(&output_layout, &frame.ch_layout);
        } else {
            av.av_channel_layout_default(&output_layout, channels);
        }
        SwrContext* context = nullptr;
        // The input layout is only read, though this FFmpeg version declares it mutable.
        const int configured =
            av.swr_alloc_set_opts2(&context, &output_layout, output, static_cast<int>(client->mSampleRate),
                                   const_cast<AVChannelLayout*>(&frame.ch_layout),
                                   static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        av.av_channel_layout_uninit(&output_layout);
        converter.reset(context);
        if (configured < 0 || av.swr_init(context) < 0) {
            converter.reset();
            return false;
        }
        av.av_channel_layout_uninit(&converter_layout);
        av.av_channel_layout_copy(&converter_layout, &frame.ch_layout);
        converter_format = frame.format;
        converter_rate = frame.sample_rate;
    }
    const int count = append_converted(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (count < 0) return false;
    run_rate = frame.sample_rate;
    run_in += frame.nb_samples;
    run_out += count;
    return true;
}

OSStatus OpaqueExtAudioFile::seek(SInt64 frame) {
    if (frame < next_frame) restart();
    if (next_frame < frame && !ensure_decoder()) return kAudioFileUnsupportedDataFormatError;
    while (next_frame < frame) {
        if (pending_frames() == 0 && !refill()) break;
        const auto skipped = static_cast<UInt32>(std::min<SInt64>(pending_frames(), frame - next_frame));
        pending_offset += std::size_t{skipped} * client->mBytesPerFrame;
        next_frame += skipped;
    }
    return noErr;
}

extern "C" {

OSStatus ExtAudioFileWrapAudioFileID(AudioFileID inFileID, Boolean inForWriting, ExtAudioFileRef* outExtAudioFile) {
    if (inFileID == nullptr || outExtAudioFile == nullptr || inForWriting) return kAudio_ParamError;
    if (inFileID->tracks.empty()) return kAudioFileInvalidFileError;
    *outExtAudioFile = new OpaqueExtAudioFile(inFileID);
    return noErr;
}

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData) {
    if (inExtAudioFile == nullptr || ioPropertyDataSize == nullptr || outPropertyData == nullptr) return kAudio_ParamError;
    const auto answer = [&](const auto& value) {
        if (*ioPropertyDataSize < sizeof value) return static_cast<OSStatus>(kAudioFileBadPropertySizeError);
        std::memcpy(outPropertyData, &value, sizeof value);
        *ioPropertyDataSize = sizeof value;
        return static_cast<OSStatus>(noErr);
    };
    OpaqueExtAudioFile& ext = *inExtAudioFile;
    switch (inPropertyID) {
        case kExtAudioFileProperty_FileDataFormat: {
            const AVCodecParameters& codec = ext.codec();
            AudioStreamBasicDescription format{};
            format.mFormatID = audiotoolbox::format_id(codec);
            if (format.mFormatID == 0) return kAudioFileUnsupportedDataFormatError;
            // The format that the count finds to hold the most of the audio; the stream's parameters
            // follow the last frames that the demuxer has looked at.
            format.mSampleRate = ext.track_rate();
            format.mChannelsPerFrame = static_cast<UInt32>(ext.track_channels());
            format.mFramesPerPacket = static_cast<UInt32>(std::max(codec.frame_size, 0));
            if (codec.codec_id == AV_CODEC_ID_ALAC) format.mFormatFlags = audiotoolbox::apple_lossless_flags(codec.bits_per_raw_sample);
            return answer(format);
        }
        case kExtAudioFileProperty_FileLengthFrames: {
            const std::optional<SInt64> frames = ext.frames();
            if (!frames) return kAudioFileInvalidFileError;
            return answer(*frames);
        }
        case kExtAudioFileProperty_ClientDataFormat:
            if (!ext.client) return kAudioFileUnsupportedPropertyError;
            return answer(*ext.client);
        default:
            return kAudioFileUnsupportedPropertyError;
    }
}

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData) {
    if (inExtAudioFile == nullptr || inPropertyData == nullptr) return kAudio_ParamError;
    if (inPropertyID != kExtAudioFileProperty_ClientDataFormat) return kAudioFileUnsupportedPropertyError;
    AudioStreamBasicDescription client;
    if (inPropertyDataSize != sizeof client) return kAudioFileBadPropertySizeError;
    std::memcpy(&client, inPropertyData, sizeof client);
    OpaqueExtAudioFile& ext = *inExtAudioFile;
    ext.follow_track();
    if (!audiotoolbox::is_supported_client_format(client, ext.track_rate(), ext.track_channels()))
        return kAudio_ParamError;
    // Frames already decoded in the former format are decoded again in the new one.
    const SInt64 position = ext.next_frame;
    ext.client = client;
    ext.converter.reset();
    ext.restart();
    // A track that the decoder cannot take (a coding tool it lacks) is refused here, not at the first read,
    // and so is one of which it decodes no frame at all: the first frame is decoded now. The two are told
    // apart: a data format that is not supported, and data that holds no frame the decoder makes.
    const OSStatus refused = !ext.ensure_decoder()                ? kAudioFileUnsupportedDataFormatError
                             : position == 0 && !ext.refill() ? kAudioFileInvalidFileError
                                                              : noErr;
    if (refused != noErr) {
        ext.client.reset();
        ext.restart();
        return refused;
    }
    return ext.seek(position);
}

OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData) {
    if (inExtAudioFile == nullptr || ioNumberFrames == nullptr || ioData == nullptr || ioData->mNumberBuffers != 1)
        return kAudio_ParamError;
    OpaqueExtAudioFile& ext = *inExtAudioFile;
    if (!ext.client) return kAudio_ParamError;
    const std::optional<SInt64> length = ext.frames();
    if (!length) return kAudioFileInvalidFileError;
    if (!ext.ensure_decoder()) return kAudioFileUnsupportedDataFormatError;

    AudioBuffer& buffer = ioData->mBuffers[0];
    const UInt32 frame_bytes = ext.client->mBytesPerFrame;
    const auto wanted = static_cast<UInt32>(std::min<SInt64>({*ioNumberFrames, buffer.mDataByteSize / frame_bytes,
                                                               std::max<SInt64>(*length - ext.next_frame, 0)}));
    UInt32 delivered = 0;
    while (delivered < wanted && (ext.pending_frames() > 0 || ext.refill())) {
        const UInt32 count = std::min(wanted - delivered, ext.pending_frames());
        std::memcpy(static_cast<uint8_t*>(buffer.mData) + std::size_t{delivered} * frame_bytes,
                    ext.pending.data() + ext.pending_offset, std::size_t{count} * frame_bytes);
        ext.pending_offset += std::size_t{count} * frame_bytes;
        ext.next_frame += count;
        delivered += count;
    }
    *ioNumberFrames = delivered;
    buffer.mDataByteSize = delivered * frame_bytes;
    return noErr;
}

OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset) {
    if (inExtAudioFile == nullptr || inFrameOffset < 0 || !inExtAudioFile->client) return kAudio_ParamError;
    const std::optional<SInt64> length = inExtAudioFile->frames();
    if (!length) return kAudioFileInvalidFileError;
    return inExtAudioFile->seek(std::min(inFrameOffset, *length));
}

OSStatus ExtAudioFileGetFormatRuns(ExtAudioFileRef inExtAudioFile, UInt32* ioCount, ExtAudioFileFormatRun* outRuns) {
    if (inExtAudioFile == nullptr || ioCount == nullptr) return kAudio_ParamError;
    const std::optional<audiotoolbox::track_length>& length = inExtAudioFile->counted();
    if (!length) return kAudioFileInvalidFileError;
    const std::vector<ExtAudioFileFormatRun>& runs = length->other_formats;
    const auto count = static_cast<UInt32>(std::min<std::size_t>(runs.size(), std::numeric_limits<UInt32>::max()));
    if (outRuns != nullptr) {
        *ioCount = std::min(*ioCount, count);
        std::copy_n(runs.begin(), *ioCount, outRuns);
    } else {
        *ioCount = count;
    }
    return noErr;
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    if (inExtAudioFile == nullptr) return kAudio_ParamError;
    delete inExtAudioFile;
    return noErr;
}

}  // extern "C"
