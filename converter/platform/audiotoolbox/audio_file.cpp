// AudioFile over libavformat: the caller's read and size callbacks feed a custom I/O context.

#include "audio_file.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

namespace audiotoolbox {

namespace {

constexpr int io_buffer_size = 64 * 1024;

// The position of one pass in the client's data.
struct io_state {
    OpaqueAudioFileID* file;
    SInt64 position = 0;
};

// The size of the client's data, or a negative FFmpeg error.
int64_t client_size(OpaqueAudioFileID& file) {
    if (file.get_size == nullptr) return AVERROR(ENOSYS);
    try {
        return file.get_size(file.client_data);
    } catch (...) {
        file.client_error = std::current_exception();
        return AVERROR(EIO);
    }
}

int read_packet(void* opaque, uint8_t* buffer, int size) {
    auto& io = *static_cast<io_state*>(opaque);
    OpaqueAudioFileID& file = *io.file;
    if (file.client_error) return AVERROR(EIO);
    UInt32 actual = 0;
    try {
        if (file.read(file.client_data, io.position, static_cast<UInt32>(size), buffer, &actual) != noErr)
            return AVERROR(EIO);
    } catch (...) {
        file.client_error = std::current_exception();
        return AVERROR(EIO);
    }
    actual = std::min(actual, static_cast<UInt32>(size));
    if (actual == 0) return AVERROR_EOF;
    io.position += actual;
    return static_cast<int>(actual);
}

int64_t seek_packet(void* opaque, int64_t offset, int whence) {
    auto& io = *static_cast<io_state*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return client_size(*io.file);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = io.position;
    if (whence == SEEK_END) {
        base = client_size(*io.file);
        if (base < 0) return base;
    }
    if (offset < -base || offset > std::numeric_limits<int64_t>::max() - base) return AVERROR(EINVAL);
    io.position = base + offset;
    return io.position;
}

// The file type for a demuxer, 0 for data of a type that AudioFile does not read.
AudioFileTypeID file_type(const AVFormatContext& format) {
    const std::string_view name = format.iformat->name;
    if (name == "mp3") return kAudioFileMP3Type;
    if (name == "mov,mp4,m4a,3gp,3g2,mj2") {
        const AVDictionaryEntry* brand = av_dict_get(format.metadata, "major_brand", nullptr, 0);
        return brand != nullptr && std::string_view(brand->value) == "M4A " ? kAudioFileM4AType : kAudioFileMPEG4Type;
    }
    if (name == "wav") return 0x57415645;   // 'WAVE'
    if (name == "aiff") return 0x41494646;  // 'AIFF'
    if (name == "aac") return 0x61647473;   // 'adts'
    return 0;
}

const AVInputFormat* hinted_format(AudioFileTypeID hint) {
    switch (hint) {
        case kAudioFileMP3Type:
            return av_find_input_format("mp3");
        case kAudioFileMPEG4Type:
        case kAudioFileM4AType:
            return av_find_input_format("mp4");
        default:
            return nullptr;
    }
}

}  // namespace

void io_closer::operator()(AVIOContext* io) const {
    delete static_cast<io_state*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

}  // namespace audiotoolbox

std::optional<audiotoolbox::demuxer> OpaqueAudioFileID::open_with(const AVInputFormat* format) {
    using namespace audiotoolbox;
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (buffer == nullptr) return std::nullopt;
    auto state = std::make_unique<io_state>(io_state{this});
    io_ptr io(avio_alloc_context(buffer, io_buffer_size, 0, state.get(), read_packet, nullptr, seek_packet));
    if (!io) {
        av_free(buffer);
        return std::nullopt;
    }
    state.release();

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) return std::nullopt;
    context->pb = io.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The context is freed by a failed open.
    if (avformat_open_input(&context, nullptr, format, nullptr) < 0) return std::nullopt;
    demuxer pass{std::move(io), format_ptr(context)};
    if (avformat_find_stream_info(context, nullptr) < 0) return std::nullopt;
    return pass;
}

extern "C" {

OSStatus AudioFileOpenWithCallbacks(void* inClientData, AudioFile_ReadProc inReadFunc, AudioFile_WriteProc,
                                    AudioFile_GetSizeProc inGetSizeFunc, AudioFile_SetSizeProc,
                                    AudioFileTypeID inFileTypeHint, AudioFileID* outAudioFile) {
    if (inReadFunc == nullptr || outAudioFile == nullptr) return kAudio_ParamError;
    // Decoding problems are reported through the results, never printed.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    auto file = std::make_unique<OpaqueAudioFileID>(inClientData, inReadFunc, inGetSizeFunc);
    std::optional<audiotoolbox::demuxer> pass = file->open_with(nullptr);
    file->rethrow_client_error();
    if (!pass) {
        // Data that probing cannot place is read as the hinted type.
        if (const AVInputFormat* hinted = audiotoolbox::hinted_format(inFileTypeHint)) pass = file->open_with(hinted);
        file->rethrow_client_error();
    }
    if (!pass) return kAudioFileInvalidFileError;
    // Every later pass reads the data as this one did.
    file->input_format = pass->format->iformat;
    file->type = audiotoolbox::file_type(*pass->format);
    if (file->type == 0) return kAudioFileUnsupportedFileTypeError;
    for (unsigned i = 0; i < pass->format->nb_streams; ++i) {
        if (pass->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) file->tracks.push_back(static_cast<int>(i));
    }
    file->properties = std::move(*pass);
    *outAudioFile = file.release();
    return noErr;
}

OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* ioDataSize,
                              void* outPropertyData) {
    if (inAudioFile == nullptr || ioDataSize == nullptr || outPropertyData == nullptr) return kAudio_ParamError;
    const auto answer = [&](UInt32 value) {
        if (*ioDataSize < sizeof value) return static_cast<OSStatus>(kAudioFileBadPropertySizeError);
        std::memcpy(outPropertyData, &value, sizeof value);
        *ioDataSize = sizeof value;
        return static_cast<OSStatus>(noErr);
    };
    const OpaqueAudioFileID& file = *inAudioFile;
    switch (inPropertyID) {
        case kAudioFilePropertyFileFormat:
            return answer(file.type);
        case kAudioFilePropertyAudioTrackCount:
            return answer(static_cast<UInt32>(file.tracks.size()));
        case kAudioFilePropertyUseAudioTrack:
            return answer(static_cast<UInt32>(file.track));
        case kAudioFilePropertyBitRate: {
            if (file.tracks.empty()) return kAudioFileInvalidFileError;
            const int64_t stream_rate = file.track_stream(file.properties)->codecpar->bit_rate;
            const int64_t rate = stream_rate > 0 ? stream_rate : file.properties.format->bit_rate;
            return answer(static_cast<UInt32>(std::clamp<int64_t>(rate, 0, std::numeric_limits<UInt32>::max())));
        }
        default:
            return kAudioFileUnsupportedPropertyError;
    }
}

OSStatus AudioFileSetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32 inDataSize,
                              const void* inPropertyData) {
    if (inAudioFile == nullptr || inPropertyData == nullptr) return kAudio_ParamError;
    if (inPropertyID != kAudioFilePropertyUseAudioTrack) return kAudioFileUnsupportedPropertyError;
    uint64_t index = 0;
    if (inDataSize == sizeof(uint32_t)) {
        uint32_t narrow = 0;
        std::memcpy(&narrow, inPropertyData, sizeof narrow);
        index = narrow;
    } else if (inDataSize == sizeof(uint64_t)) {
        std::memcpy(&index, inPropertyData, sizeof index);
    } else {
        return kAudioFileBadPropertySizeError;
    }
    if (index >= inAudioFile->tracks.size()) return kAudio_ParamError;
    inAudioFile->track = static_cast<std::size_t>(index);
    return noErr;
}

OSStatus AudioFileClose(AudioFileID inAudioFile) {
    if (inAudioFile == nullptr) return kAudio_ParamError;
    delete inAudioFile;
    return noErr;
}

}  // extern "C"
