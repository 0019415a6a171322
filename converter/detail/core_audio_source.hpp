#pragma once

#include <AudioToolbox/AudioToolbox.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "audio/stream_info.hpp"
#include "boostext/iostreams/container_source.hpp"
#include "detail/file_source.hpp"
#include "detail/position.hpp"
#include "detail/source_impl.hpp"

namespace detail {

struct audio_file_closer {
    void operator()(AudioFileID file) const { AudioFileClose(file); }
};

struct ext_audio_file_disposer {
    void operator()(ExtAudioFileRef file) const { ExtAudioFileDispose(file); }
};

// The track index, checked against the file's number of audio tracks.
std::size_t calcStreamIndex(AudioFileID file, std::size_t stream_index);

// The description of the stream: its properties read from the file and checked, with the sample format
// in which the device delivers it.
audio::ifstream_info buildOutStreamInfo(ExtAudioFileRef ext_file, AudioFileID file,
                                        audio::ifstream_info::container_type container);

// The linear PCM client format that delivers samples as the record describes them.
AudioStreamBasicDescription client_format(const audio::ifstream_info& info);

// One line for each run of the stream in another sample rate or channel count than the record's, which
// ExtAudioFile resamples or remixes into the client format; the first few runs, then their number.
std::vector<std::string> format_changes(ExtAudioFileRef ext_file, const audio::ifstream_info& info);

// AudioFile's read callback: reads at the requested offset, seeking the byte source only when it stands
// elsewhere. Never reports an error; the end of the data shows as a short read.
template <class ClientData>
OSStatus AudioFileReadProc(void* client_data, SInt64 offset, UInt32 count, void* buffer, UInt32* actual) {
    ClientData& data = *static_cast<ClientData*>(client_data);
    if (offset != data.source_offset) {
        data.source.seek(static_cast<std::streamoff>(offset), std::ios_base::beg);
        data.source_offset = offset;
    }
    const std::streamsize got = data.source.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    *actual = got > 0 ? static_cast<UInt32>(got) : 0;
    data.source_offset += *actual;
    return noErr;
}

template <class ClientData>
SInt64 AudioFileGetSizeProc(void* client_data) {
    return static_cast<ClientData*>(client_data)->source_size;
}

}  // namespace detail

namespace audio {

// The MP3 and MP4 decoder device: AudioFile parses the container through callbacks that read the byte
// source, and ExtAudioFile decodes the audio into interleaved PCM in the format of info().
//
// AudioFile keeps the address of the device's client data for the file's whole life, so a device never
// moves: it is made on the heap and held through a pointer (source_impl and the holders below).
template <class ByteSource>
class core_audio_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    // What AudioFile is given as client data: the byte source and where it stands.
    struct ClientData {
        ByteSource source;
        std::int64_t source_offset;
        std::int64_t source_size;
    };

    // Opens the stream of the container, on the given track of an MP4 file; throws when it cannot be
    // decoded.
    core_audio_source(ByteSource source, ifstream_info::container_type container, std::uint64_t stream_index);
    core_audio_source(const core_audio_source&) = delete;
    core_audio_source& operator=(const core_audio_source&) = delete;

    // Hands out up to n bytes of decoded samples in whole frames; -1 at the end.
    std::streamsize read(char* destination, std::streamsize n);

    // Moves to a byte position of the decoded samples, limited to [0, total]; returns the position in
    // force, which a failed seek leaves unchanged.
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction);

    ifstream_info info() const { return info_; }

    // Where the input is in another format than info() says, and what it is converted from: one line
    // for each such run of frames.
    std::vector<std::string> format_changes() const { return format_changes_; }

private:
    void setupInfo(ifstream_info::container_type container, std::uint64_t stream_index, AudioFileID file);

    std::streamoff total_bytes() const {
        return static_cast<std::streamoff>(info_.num_frames() * info_.bytes_per_frame());
    }

    ClientData client_data_;
    // Closed after the ExtAudioFile that wraps it has been disposed.
    std::unique_ptr<std::remove_pointer_t<AudioFileID>, detail::audio_file_closer> audio_file_;
    std::unique_ptr<std::remove_pointer_t<ExtAudioFileRef>, detail::ext_audio_file_disposer> ext_file_;
    ifstream_info info_;
    std::streamoff position_ = 0;
    std::vector<std::string> format_changes_;
};

// An MP3 file opened by path.
class mp3_file_source : public file_decoder_source<core_audio_source> {
public:
    explicit mp3_file_source(const std::string& path)
        : source_impl(make_file_decoder<core_audio_source>(path, ifstream_info::container_type::mp3, 0)) {}
};

// An MP4 file opened by path, decoding its audio track of the given index.
class mp4_file_source : public file_decoder_source<core_audio_source> {
public:
    mp4_file_source(const std::string& path, std::uint64_t stream_index)
        : source_impl(make_file_decoder<core_audio_source>(path, ifstream_info::container_type::mp4, stream_index)) {}
};

// An MP3 file image held in memory.
class mp3_vector_source : public vector_decoder_source<core_audio_source> {
public:
    explicit mp3_vector_source(std::vector<char> image)
        : source_impl(make_vector_decoder<core_audio_source>(std::move(image), ifstream_info::container_type::mp3, 0)) {}
};

// An MP4 file image held in memory, decoding its first audio track.
class mp4_vector_source : public vector_decoder_source<core_audio_source> {
public:
    explicit mp4_vector_source(std::vector<char> image)
        : source_impl(make_vector_decoder<core_audio_source>(std::move(image), ifstream_info::container_type::mp4, 0)) {}
};

template <class ByteSource>
core_audio_source<ByteSource>::core_audio_source(ByteSource source, ifstream_info::container_type container,
                                                 std::uint64_t stream_index)
    : client_data_{std::move(source), 0, 0} {
    // The size is measured once; the byte source then stands at its end.
    const std::int64_t size = std::max<std::int64_t>(client_data_.source.seek(0, std::ios_base::end), 0);
    client_data_.source_size = size;
    client_data_.source_offset = size;

    const AudioFileTypeID hint =
        container == ifstream_info::container_type::mp3 ? kAudioFileMP3Type : kAudioFileMPEG4Type;
    AudioFileID file = nullptr;
    if (AudioFileOpenWithCallbacks(&client_data_, detail::AudioFileReadProc<ClientData>, nullptr,
                                   detail::AudioFileGetSizeProc<ClientData>, nullptr, hint, &file) != noErr) {
        // Without its decoding libraries no file of the type can be read: the message names the one missing.
        if (const char* failure = AudioFileLibraryLoadFailure()) throw std::runtime_error(failure);
        throw std::runtime_error("Could not create the audio file stream.");
    }
    audio_file_.reset(file);
    ExtAudioFileRef ext_file = nullptr;
    if (ExtAudioFileWrapAudioFileID(file, false, &ext_file) != noErr)
        throw std::runtime_error("Could not wrap the audio stream.");
    ext_file_.reset(ext_file);
    setupInfo(container, stream_index, file);
}

template <class ByteSource>
void core_audio_source<ByteSource>::setupInfo(ifstream_info::container_type container, std::uint64_t stream_index,
                                              AudioFileID file) {
    if (container == ifstream_info::container_type::mp4) {
        const std::uint64_t track = detail::calcStreamIndex(file, static_cast<std::size_t>(stream_index));
        if (AudioFileSetProperty(file, kAudioFilePropertyUseAudioTrack, sizeof track, &track) != noErr)
            throw std::runtime_error("Could not select the audio stream.");
    } else if (stream_index != 0) {
        throw std::runtime_error("Invalid stream");
    }
    const ifstream_info info = detail::buildOutStreamInfo(ext_file_.get(), file, container);
    const AudioStreamBasicDescription client = detail::client_format(info);
    switch (ExtAudioFileSetProperty(ext_file_.get(), kExtAudioFileProperty_ClientDataFormat, sizeof client, &client)) {
        case noErr:
            break;
        case kAudioFileUnsupportedDataFormatError:
            throw std::runtime_error("Could not set the output format. The decoder cannot decode the track's coding.");
        case kAudioFileInvalidFileError:
            throw std::runtime_error("Could not set the output format. No frame of the track decodes.");
        default:
            throw std::runtime_error("Could not set the output format.");
    }
    info_ = info;
    format_changes_ = detail::format_changes(ext_file_.get(), info);
}

template <class ByteSource>
std::streamsize core_audio_source<ByteSource>::read(char* destination, std::streamsize n) {
    const auto frame = static_cast<std::streamoff>(info_.bytes_per_frame());
    const std::streamoff remaining = total_bytes() - position_;
    if (n <= 0 || remaining <= 0) return -1;
    const std::streamoff request =
        std::min<std::streamoff>({n, remaining, std::numeric_limits<UInt32>::max() / frame * frame});
    UInt32 frames = static_cast<UInt32>(request / frame);
    AudioBufferList buffers;
    buffers.mNumberBuffers = 1;
    buffers.mBuffers[0].mNumberChannels = static_cast<UInt32>(info_.num_channels());
    buffers.mBuffers[0].mDataByteSize = static_cast<UInt32>(request);
    buffers.mBuffers[0].mData = destination;
    if (ExtAudioFileRead(ext_file_.get(), &frames, &buffers) != noErr) return -1;
    const std::streamoff bytes = static_cast<std::streamoff>(frames) * frame;
    position_ += bytes;
    return bytes;
}

template <class ByteSource>
std::streampos core_audio_source<ByteSource>::seek(std::streamoff offset, std::ios_base::seekdir direction) {
    const std::streamoff total = total_bytes();
    const std::streamoff target = detail::clamped_target(detail::seek_base(direction, position_, total), offset, total);
    if (target == position_) return position_;
    const auto frame = static_cast<std::streamoff>(info_.bytes_per_frame());
    if (ExtAudioFileSeek(ext_file_.get(), static_cast<SInt64>(target / frame)) == noErr) position_ = target;
    return position_;
}

}  // namespace audio
