#pragma once

// The FFmpeg functions that the layer calls, resolved at run time from the FFmpeg libraries, which are
// loaded on the first open of an MP3 or MP4 file only: a program that never reads those formats never
// maps them. Every call into FFmpeg goes through ff().

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

// X(library, function) for every function the layer calls; the library is one of the four below.
#define AUDIOTOOLBOX_FFMPEG_FUNCTIONS(X)       \
    X(avformat, av_find_input_format)          \
    X(avformat, av_read_frame)                 \
    X(avformat, avformat_alloc_context)        \
    X(avformat, avformat_close_input)          \
    X(avformat, avformat_find_stream_info)     \
    X(avformat, avformat_open_input)           \
    X(avformat, avformat_seek_file)            \
    X(avformat, avio_alloc_context)            \
    X(avformat, avio_context_free)             \
    X(avcodec, av_packet_alloc)                \
    X(avcodec, av_packet_free)                 \
    X(avcodec, av_packet_get_side_data)        \
    X(avcodec, av_packet_move_ref)             \
    X(avcodec, av_packet_unref)                \
    X(avcodec, avcodec_alloc_context3)         \
    X(avcodec, avcodec_find_decoder)           \
    X(avcodec, avcodec_flush_buffers)          \
    X(avcodec, avcodec_free_context)           \
    X(avcodec, avcodec_open2)                  \
    X(avcodec, avcodec_parameters_to_context)  \
    X(avcodec, avcodec_receive_frame)          \
    X(avcodec, avcodec_send_packet)            \
    X(avutil, av_channel_layout_compare)       \
    X(avutil, av_channel_layout_copy)          \
    X(avutil, av_channel_layout_default)       \
    X(avutil, av_channel_layout_uninit)        \
    X(avutil, av_dict_free)                    \
    X(avutil, av_dict_get)                     \
    X(avutil, av_dict_set)                     \
    X(avutil, av_frame_alloc)                  \
    X(avutil, av_frame_free)                   \
    X(avutil, av_frame_unref)                  \
    X(avutil, av_free)                         \
    X(avutil, av_freep)                        \
    X(avutil, av_get_bytes_per_sample)         \
    X(avutil, av_log_set_level)                \
    X(avutil, av_malloc)                       \
    X(avutil, av_max_alloc)                    \
    X(avutil, av_rescale_q)                    \
    X(swresample, swr_alloc_set_opts2)         \
    X(swresample, swr_convert)                 \
    X(swresample, swr_free)                    \
    X(swresample, swr_get_out_samples)         \
    X(swresample, swr_init)

#include <cstddef>
#include <string>

namespace audiotoolbox {

// One pointer per function, of the type its header declares.
struct ffmpeg_api {
#define AUDIOTOOLBOX_FFMPEG_POINTER(library, name) decltype(&::name) name;
    AUDIOTOOLBOX_FFMPEG_FUNCTIONS(AUDIOTOOLBOX_FFMPEG_POINTER)
#undef AUDIOTOOLBOX_FFMPEG_POINTER
};

// Loads the libraries and resolves the functions, on the first call of the process only (later calls
// return the first one's result, from any thread); null when a library or a function is missing.
const ffmpeg_api* load_ffmpeg();

// Why the libraries could not be loaded, naming the library at fault; empty when load_ffmpeg() has not
// been called or has succeeded.
const std::string& ffmpeg_load_failure();

// The largest single allocation that the FFmpeg libraries may make, set as soon as they are loaded. It
// bounds what a size field of a file can make them reserve, while the tables of a long recording fit
// (an MP4 index entry takes 24 bytes: 128 MiB hold the packets of about 36 hours of 44.1 kHz AAC).
constexpr std::size_t ffmpeg_max_alloc = std::size_t{128} << 20;

// The functions, once load_ffmpeg() has succeeded: only code that runs on a file it opened calls this.
const ffmpeg_api& ff();

}  // namespace audiotoolbox
