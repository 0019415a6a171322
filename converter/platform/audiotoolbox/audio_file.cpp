// AudioFile over libavformat: the caller's read and size callbacks feed a custom I/O context, which the
// demuxer of the hinted file type reads.

#include "audio_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace audiotoolbox {

namespace {

constexpr int io_buffer_size = 64 * 1024;

// The position of one pass in the client's data, and the boxes that it shows as free space.
struct io_state {
    OpaqueAudioFileID* file;
    SInt64 position = 0;
    std::vector<int64_t> hidden;  // the positions of their type fields, in order
};

// Shows the boxes whose type fields are at the positions given as 'free' boxes in `size` bytes read at
// `position`.
void hide_boxes(const std::vector<int64_t>& hidden, SInt64 position, uint8_t* buffer, int size) {
    static constexpr char free_type[] = "free";
    for (auto at = std::lower_bound(hidden.begin(), hidden.end(), position - 3); at != hidden.end() && *at < position + size; ++at) {
        for (int64_t i = std::max<int64_t>(*at, position); i < std::min<int64_t>(*at + 4, position + size); ++i)
            buffer[i - position] = static_cast<uint8_t>(free_type[i - *at]);
    }
}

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
    hide_boxes(io.hidden, io.position, buffer, static_cast<int>(actual));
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

// The file type of data that the demuxer has opened: the ISO media demuxer tells an M4A file by its brand.
AudioFileTypeID file_type(const AVFormatContext& format) {
    if (std::string_view(format.iformat->name) == "mp3") return kAudioFileMP3Type;
    const AVDictionaryEntry* brand = ff().av_dict_get(format.metadata, "major_brand", nullptr, 0);
    const std::string_view major = brand != nullptr ? std::string_view(brand->value) : std::string_view();
    if (major == "M4A ") return kAudioFileM4AType;
    if (major.substr(0, 3) == "3gp") return kAudioFile3GPType;
    if (major.substr(0, 3) == "3g2") return kAudioFile3GP2Type;
    return kAudioFileMPEG4Type;
}

// The one demuxer that reads a file type. The data is never probed: a probe may pick a demuxer that
// follows references in the data to other files or to the network. The FFmpeg libraries are loaded here,
// on the first open of a file of such a type; null when they cannot be loaded.
const AVInputFormat* demuxer_of(AudioFileTypeID type) {
    const char* name = nullptr;
    switch (type) {
        case kAudioFileMP3Type:
            name = "mp3";
            break;
        case kAudioFileMPEG4Type:
        case kAudioFileM4AType:
            name = "mp4";
            break;
        default:
            return nullptr;
    }
    const ffmpeg_api* api = load_ffmpeg();
    return api != nullptr ? api->av_find_input_format(name) : nullptr;
}

// Reads up to `count` bytes at `position` through the client's read callback; the count read, 0 at the
// end of the data or after an exception of the callback, which the file keeps.
std::size_t read_client(OpaqueAudioFileID& file, SInt64 position, unsigned char* buffer, std::size_t count) {
    if (file.client_error) return 0;
    UInt32 actual = 0;
    try {
        if (file.read(file.client_data, position, static_cast<UInt32>(count), buffer, &actual) != noErr) return 0;
    } catch (...) {
        file.client_error = std::current_exception();
        return 0;
    }
    return std::min<std::size_t>(actual, count);
}

// The size of the ID3v2 tags at the start of the data, as the FFmpeg libraries read them: a tag follows
// the one before it directly, its size is the 28-bit size of its header plus that header, and a version
// 4 tag with the footer flag has a 10-byte footer. The demuxer is opened past them: the tags hold no
// audio, and their frames may be compressed, so that a few kilobytes of them can inflate to hundreds of
// megabytes.
SInt64 leading_tags_size(OpaqueAudioFileID& file) {
    SInt64 at = 0;
    for (;;) {
        unsigned char header[10];
        if (read_client(file, at, header, sizeof header) != sizeof header) return at;
        const bool tag = std::memcmp(header, "ID3", 3) == 0 && header[3] != 0xFF && header[4] != 0xFF &&
                         ((header[6] | header[7] | header[8] | header[9]) & 0x80) == 0;
        if (!tag) return at;
        const SInt64 size = (SInt64{header[6]} << 21) | (SInt64{header[7]} << 14) | (SInt64{header[8]} << 7) | header[9];
        at += sizeof header + size + (header[3] == 4 && (header[5] & 0x10) != 0 ? 10 : 0);
    }
}

// The boxes of an MP4 file, from past its leading tags. A compressed movie header ('cmov' box, whose
// content starts with a 'dcom' box naming zlib) is found where the demuxer would inflate it: its declared
// size, up to 4 GB, is what inflating it takes, and an inflated header can hold further compressed ones.
// No writer of audio files makes them, so they are refused.
mp4_boxes scan_boxes(OpaqueAudioFileID& file) {
    const int64_t size = client_size(file);
    return scan_mp4_boxes(
        [&](int64_t position, unsigned char* buffer, std::size_t count) { return read_client(file, position, buffer, count); },
        file.tags_size, size >= 0 ? size : std::numeric_limits<int64_t>::max());
}

// The stream index of the one audio stream of a pass that shows one sound track; -1 if it has none.
int only_audio_stream(const AVFormatContext& format) {
    int found = -1;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (found >= 0) return -1;
            found = static_cast<int>(i);
        }
    }
    return found;
}

// Refuses every file or URL that a demuxer asks to open: the data comes through the client's callbacks only.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Whether the MP3 demuxer found a frame: it makes a stream for any data, which has no sample rate when no
// frame header was found.
bool has_mpeg_audio(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVCodecParameters& codec = *format.streams[i]->codecpar;
        if (codec.codec_type == AVMEDIA_TYPE_AUDIO && codec.sample_rate > 0 && codec.ch_layout.nb_channels > 0)
            return true;
    }
    return false;
}

}  // namespace

void io_closer::operator()(AVIOContext* io) const {
    delete static_cast<io_state*>(io->opaque);
    ff().av_freep(&io->buffer);
    ff().avio_context_free(&io);
}

}  // namespace audiotoolbox

std::optional<audiotoolbox::demuxer> OpaqueAudioFileID::open(const AVInputFormat* format) {
    using namespace audiotoolbox;
    if (format == nullptr) return std::nullopt;
    auto* buffer = static_cast<unsigned char*>(ff().av_malloc(io_buffer_size));
    if (buffer == nullptr) return std::nullopt;
    auto state = std::make_unique<io_state>(io_state{this, 0, hidden_boxes});
    io_ptr io(ff().avio_alloc_context(buffer, io_buffer_size, 0, state.get(), read_packet, nullptr, seek_packet));
    if (!io) {
        ff().av_free(buffer);
        return std::nullopt;
    }
    state.release();

    AVFormatContext* context = ff().avformat_alloc_context();
    if (context == nullptr) return std::nullopt;
    context->pb = io.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Nothing but the caller's data is read: no nested open, no protocol, no other demuxer.
    context->io_open = refuse_open;
    AVDictionary* options = nullptr;
    ff().av_dict_set(&options, "format_whitelist", format->name, 0);
    if (tags_size > 0) ff().av_dict_set(&options, "skip_initial_bytes", std::to_string(tags_size).c_str(), 0);
    ff().av_dict_set(&options, "protocol_whitelist", "", 0);
    // The context is freed by a failed open.
    const int opened = ff().avformat_open_input(&context, nullptr, format, &options);
    ff().av_dict_free(&options);
    if (opened < 0) return std::nullopt;
    demuxer pass{std::move(io), format_ptr(context)};
    if (ff().avformat_find_stream_info(context, nullptr) < 0) return std::nullopt;
    return pass;
}

// The demuxer builds the sample tables of every track it is shown, at a cost that grows with their
// number: each pass shows it the one sound track in use, the others as free space.
bool OpaqueAudioFileID::show_sound_track(std::size_t index) {
    using namespace audiotoolbox;
    if (shown_track == index && properties.pass.format) return true;
    // Every sample takes some bytes of the media data, at least the smallest frame of its coding: a
    // sample table or runs of fragments that declare more samples than the file holds are a lie that
    // would only make the demuxer build an index of that many entries and every pass read that many
    // packets, at a cost that follows the table and not the audio; and an edit list past the walk's
    // bounds would make it build an index of the samples played many times over.
    const int64_t size = client_size(*this);
    const std::size_t sound_tracks = boxes->sound_track_count();
    const mp4_track* shown = boxes->sound_track(index);
    if (index < sound_tracks && (shown->costly_edits || (size >= 0 && !boxes->holds_samples_of(*shown))))
        return false;
    std::vector<int64_t> shown_before = std::exchange(hidden_boxes, {});
    for (const mp4_track& track : boxes->tracks) {
        if (&track != shown) hidden_boxes.push_back(track.position);
    }
    hidden_boxes.insert(hidden_boxes.end(), boxes->segment_indexes.begin(), boxes->segment_indexes.end());
    std::sort(hidden_boxes.begin(), hidden_boxes.end());
    std::optional<demuxer> pass = open();
    rethrow_client_error();
    // A track that the walk takes for sound must be the one audio stream that the demuxer finds; where it
    // is not, the passes keep showing the track shown before.
    const int stream = pass ? only_audio_stream(*pass->format) : -1;
    if (!pass || (sound_tracks == 0 ? stream >= 0 : stream < 0)) {
        hidden_boxes = std::move(shown_before);
        return false;
    }
    type = file_type(*pass->format);
    tracks.assign(sound_tracks, stream);
    properties = properties_pass{std::move(*pass)};
    shown_track = index;
    return true;
}

extern "C" {

OSStatus AudioFileOpenWithCallbacks(void* inClientData, AudioFile_ReadProc inReadFunc, AudioFile_WriteProc,
                                    AudioFile_GetSizeProc inGetSizeFunc, AudioFile_SetSizeProc,
                                    AudioFileTypeID inFileTypeHint, AudioFileID* outAudioFile) {
    if (inReadFunc == nullptr || outAudioFile == nullptr) return kAudio_ParamError;
    auto file = std::make_unique<OpaqueAudioFileID>(inClientData, inReadFunc, inGetSizeFunc);
    file->input_format = audiotoolbox::demuxer_of(inFileTypeHint);
    if (file->input_format == nullptr) return kAudioFileUnsupportedFileTypeError;
    file->tags_size = audiotoolbox::leading_tags_size(*file);
    if (inFileTypeHint != kAudioFileMP3Type) {
        audiotoolbox::mp4_boxes boxes = audiotoolbox::scan_boxes(*file);
        file->rethrow_client_error();
        if (boxes.compressed_header) return kAudioFileUnsupportedDataFormatError;
        if (!boxes.tracks.empty()) {
            file->boxes = std::move(boxes);
            return file->show_sound_track(0) ? (*outAudioFile = file.release(), noErr) : kAudioFileInvalidFileError;
        }
    }
    std::optional<audiotoolbox::demuxer> pass = file->open();
    file->rethrow_client_error();
    if (!pass || (inFileTypeHint == kAudioFileMP3Type && !audiotoolbox::has_mpeg_audio(*pass->format)))
        return kAudioFileInvalidFileError;
    file->type = audiotoolbox::file_type(*pass->format);
    for (unsigned i = 0; i < pass->format->nb_streams; ++i) {
        if (pass->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) file->tracks.push_back(static_cast<int>(i));
    }
    file->properties = audiotoolbox::properties_pass{std::move(*pass)};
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
            const int64_t stream_rate = file.track_stream(file.properties.pass)->codecpar->bit_rate;
            const int64_t rate = stream_rate > 0 ? stream_rate : file.properties.pass.format->bit_rate;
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
    if (inAudioFile->boxes && !inAudioFile->show_sound_track(static_cast<std::size_t>(index))) return kAudioFileInvalidFileError;
    inAudioFile->track = static_cast<std::size_t>(index);
    return noErr;
}

const char* AudioFileLibraryLoadFailure(void) {
    const std::string& failure = audiotoolbox::ffmpeg_load_failure();
    return failure.empty() ? nullptr : failure.c_str();
}

OSStatus AudioFileClose(AudioFileID inAudioFile) {
    if (inAudioFile == nullptr) return kAudio_ParamError;
    delete inAudioFile;
    return noErr;
}

}  // extern "C"
