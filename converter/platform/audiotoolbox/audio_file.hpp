#pragma once

// The state behind AudioFileID and the FFmpeg plumbing that the AudioFile and ExtAudioFile functions
// share.

#include <AudioToolbox/AudioToolbox.h>

#include "ffmpeg_api.hpp"
#include "mp4_boxes.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace audiotoolbox {

struct io_closer {
    void operator()(AVIOContext* io) const;
};
struct format_closer {
    void operator()(AVFormatContext* format) const { ff().avformat_close_input(&format); }
};
struct codec_closer {
    void operator()(AVCodecContext* codec) const { ff().avcodec_free_context(&codec); }
};
struct packet_closer {
    void operator()(AVPacket* packet) const { ff().av_packet_free(&packet); }
};
struct frame_closer {
    void operator()(AVFrame* frame) const { ff().av_frame_free(&frame); }
};

using io_ptr = std::unique_ptr<AVIOContext, io_closer>;
using format_ptr = std::unique_ptr<AVFormatContext, format_closer>;
using codec_ptr = std::unique_ptr<AVCodecContext, codec_closer>;
using packet_ptr = std::unique_ptr<AVPacket, packet_closer>;
using frame_ptr = std::unique_ptr<AVFrame, frame_closer>;

// One pass of the demuxer over the client's data, from its first byte, with an I/O context of its own.
struct demuxer {
    io_ptr io;
    format_ptr format;  // closed before its I/O context
};

// The pass that answers questions about the streams. Once the count has read the packets of a track
// from it, a decoder reads them again from it, moved back to the track's first packet, so that the file
// is parsed once.
struct properties_pass {
    properties_pass() = default;
    explicit properties_pass(demuxer opened) : pass(std::move(opened)) {}

    demuxer pass;
    bool consumed = false;  // whether its packets have been read
    // The track counted, the timestamp (none where the pass cannot be moved back to it), position and
    // size of its first packet, and whether a decoder holds the pass.
    std::optional<std::size_t> track;
    int64_t start = AV_NOPTS_VALUE;
    int64_t start_position = -1;
    int start_size = 0;
    bool lent = false;
};

}  // namespace audiotoolbox

struct OpaqueAudioFileID {
    OpaqueAudioFileID(void* client_data, AudioFile_ReadProc read, AudioFile_GetSizeProc get_size)
        : client_data(client_data), read(read), get_size(get_size) {}

    // Opens a new pass over the data with the given demuxer; empty when it cannot read the data.
    std::optional<audiotoolbox::demuxer> open(const AVInputFormat* format);
    // Opens a new pass with the demuxer that the file was opened with.
    std::optional<audiotoolbox::demuxer> open() { return open(input_format); }
    // Shows the passes of an MP4 file the sound track of that index alone and opens the properties pass
    // anew; false when the demuxer does not find it as the one audio stream.
    bool show_sound_track(std::size_t index);

    // The stream of the track in use within a pass.
    AVStream* track_stream(const audiotoolbox::demuxer& pass) const { return pass.format->streams[tracks.at(track)]; }

    // Throws the exception that a client callback raised, once the FFmpeg call that ran it has returned.
    void rethrow_client_error() {
        if (client_error) std::rethrow_exception(std::exchange(client_error, nullptr));
    }

    void* client_data;
    AudioFile_ReadProc read;
    AudioFile_GetSizeProc get_size;
    std::exception_ptr client_error;

    const AVInputFormat* input_format = nullptr;
    audiotoolbox::properties_pass properties;
    SInt64 tags_size = 0;  // the leading ID3v2 tags, which every pass skips
    std::optional<audiotoolbox::mp4_boxes> boxes;  // the tracks of an MP4 file
    std::size_t shown_track = 0;                   // the sound track that its passes show
    std::vector<int64_t> hidden_boxes;             // the type fields shown as 'free', in order
    AudioFileTypeID type = 0;
    std::vector<int> tracks;  // the stream indexes of the audio streams
    std::size_t track = 0;
};
