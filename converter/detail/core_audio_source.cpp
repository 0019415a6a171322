/*
 * Turns the properties that AudioToolbox reports for an opened MP3 or MP4 file into the stream
 * record, and that record into the PCM layout the decoder is asked to deliver.
 * core_audio_source::setupInfo sets the order: for MP4 the track index is checked and the track
 * selected, then the record is built, the client format derived from it, and the format runs put
 * into words. The functions keep no state and only borrow the handles, which the caller still
 * owns. A property that cannot be read while the record is built throws, whereas unreadable format
 * runs just give an empty list.
 */
#include "detail/core_audio_source.hpp"

#include <algorithm>
#include <array>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/format.hpp>

#include "detail/sample_rate.hpp"

namespace detail {

namespace {

using container_type = audio::ifstream_info::container_type;
using codec_type = audio::ifstream_info::codec_type;

constexpr std::array<AudioFormatID, 10> accepted_formats = {
    kAudioFormatMPEGLayer3,     kAudioFormatMPEG4AAC,    kAudioFormatMPEG4AAC_ELD,     kAudioFormatMPEG4AAC_ELD_SBR,
    kAudioFormatMPEG4AAC_ELD_V2, kAudioFormatMPEG4AAC_HE, kAudioFormatMPEG4AAC_LD,      kAudioFormatMPEG4AAC_HE_V2,
    kAudioFormatMPEG4AAC_Spatial, kAudioFormatAppleLossless};

// A four-character code as its characters, most significant byte first.
std::string four_chars(UInt32 code) {
    // Each cast keeps the low 8 bits of the shifted code: 0x616C6163 gives 'a', 'l', 'a', 'c'.
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
            static_cast<char>(code)};
}

// The sample format of decoded Apple Lossless audio, by the bit depth of its source.
pcm::runtime_format apple_lossless_format(AudioFormatFlags flags) {
    using pcm::bitwidth_type;
    // The whole flags value is compared, so anything other than exactly one of these constants, 0
    // included, is delivered as 32-bit float. 20-bit sources share the 24-bit format, which holds
    // their samples without loss.
    switch (flags) {
        case kAppleLosslessFormatFlag_16BitSourceData:
            return {pcm::number_type::signed_integer, bitwidth_type::bits16, pcm::endian_type::little};
        case kAppleLosslessFormatFlag_20BitSourceData:
        case kAppleLosslessFormatFlag_24BitSourceData:
            return {pcm::number_type::signed_integer, bitwidth_type::bits24, pcm::endian_type::little};
        case kAppleLosslessFormatFlag_32BitSourceData:
            return {pcm::number_type::signed_integer, bitwidth_type::bits32, pcm::endian_type::little};
        default:
            return {pcm::number_type::floating_point, bitwidth_type::bits32, pcm::endian_type::little};
    }
}

// Serves both AudioFileGetProperty and ExtAudioFileGetProperty, whose parameters come in the same
// order. T must be the type the property is defined with, since its size is what the library is
// told it may fill; use the value only when the result is true.
template <class T, class Get, class Handle>
bool get_property(Get get, Handle handle, UInt32 id, T& value) {
    UInt32 size = sizeof value;
    return get(handle, id, &size, &value) == noErr;
}

}  // namespace

std::size_t calcStreamIndex(AudioFileID file, std::size_t stream_index) {
    UInt32 count = 0;
    if (!get_property(AudioFileGetProperty, file, kAudioFilePropertyAudioTrackCount, count))
        throw std::runtime_error("Failed to retrieve stream count.");
    // The index counts from 0: index 1 in a file with one track gives 2 > 1 and throws, and with
    // no tracks even index 0 does.
    if (stream_index + 1 > count)
        throw std::runtime_error(
            (boost::format("Could not open stream %u. Only %u streams found in file.") % stream_index % count).str());
    return stream_index;
}

// For MP4 the track must already be selected, so that the properties read here are those of the
// chosen track.
audio::ifstream_info buildOutStreamInfo(ExtAudioFileRef ext_file, AudioFileID file, container_type container) {
    audio::ifstream_info info;
    AudioStreamBasicDescription format{};
    if (!get_property(ExtAudioFileGetProperty, ext_file, kExtAudioFileProperty_FileDataFormat, format))
        throw std::runtime_error("Could not retrieve the audio format.");
    if (std::find(accepted_formats.begin(), accepted_formats.end(), format.mFormatID) == accepted_formats.end())
        throw std::runtime_error("Unsupported format id: " + four_chars(format.mFormatID));
    info.sample_rate(checked_sample_rate(format.mSampleRate));
    if (format.mChannelsPerFrame < 1 || format.mChannelsPerFrame > 255)
        throw std::runtime_error("Invalid number of channels: " + std::to_string(format.mChannelsPerFrame));
    info.num_channels(format.mChannelsPerFrame);

    SInt64 frames = 0;
    if (!get_property(ExtAudioFileGetProperty, ext_file, kExtAudioFileProperty_FileLengthFrames, frames))
        throw std::runtime_error("Could not read the track length.");
    // Past this check the count is positive, so the cast to unsigned keeps its value.
    if (frames <= 0) throw std::runtime_error("Empty File");
    info.num_frames(static_cast<std::uint64_t>(frames));

    AudioFileTypeID type = 0;
    if (!get_property(AudioFileGetProperty, file, kAudioFilePropertyFileFormat, type))
        throw std::runtime_error("Could not read file format");
    // Lossy codecs keep this 32-bit float format; only Apple Lossless replaces it below.
    info.format(pcm::runtime_format(pcm::number_type::floating_point, pcm::bitwidth_type::bits32, pcm::endian_type::little));
    // The container the caller asked for and the type AudioFile reports must agree: an MP3 file
    // opened as MP4 ends in the throw below.
    if (container == container_type::mp3 && type == kAudioFileMP3Type) {
        info.codec(codec_type::mp3);
        info.lossless(false);
    } else if (container == container_type::mp4 && (type == kAudioFileMPEG4Type || type == kAudioFileM4AType)) {
        const bool apple_lossless = format.mFormatID == kAudioFormatAppleLossless;
        info.codec(apple_lossless ? codec_type::alac : codec_type::aac);
        info.lossless(apple_lossless);
        if (apple_lossless) info.format(apple_lossless_format(format.mFormatFlags));
    } else {
        throw std::runtime_error("Unsupported file format");
    }
    info.container(container);

    UInt32 bit_rate = 0;
    if (!get_property(AudioFileGetProperty, file, kAudioFilePropertyBitRate, bit_rate))
        throw std::runtime_error("Could not read bit rate");
    info.bit_rate(bit_rate);
    return info;
}

// The non-interleaved flag stays unset, because core_audio_source::read passes a single buffer for
// all channels. A packet of linear PCM is one frame, hence the equal packet and frame sizes: 4
// bytes for 16-bit stereo.
AudioStreamBasicDescription client_format(const audio::ifstream_info& info) {
    const pcm::runtime_format format = info.format();
    AudioStreamBasicDescription client{};
    client.mSampleRate = static_cast<Float64>(info.sample_rate());
    client.mFormatID = kAudioFormatLinearPCM;
    if (format.number_type() == pcm::number_type::floating_point) client.mFormatFlags |= kAudioFormatFlagIsFloat;
    if (format.endian() == pcm::endian_type::big) client.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    if (format.number_type() == pcm::number_type::signed_integer) client.mFormatFlags |= kAudioFormatFlagIsSignedInteger;
    client.mBytesPerPacket = static_cast<UInt32>(info.bytes_per_frame());
    client.mFramesPerPacket = 1;
    client.mBytesPerFrame = static_cast<UInt32>(info.bytes_per_frame());
    client.mChannelsPerFrame = static_cast<UInt32>(info.num_channels());
    client.mBitsPerChannel = static_cast<UInt32>(info.bits_per_sample());
    return client;
}

std::vector<std::string> format_changes(ExtAudioFileRef ext_file, const audio::ifstream_info& info) {
    constexpr UInt32 max_lines = 10;
    UInt32 count = 0;
    // The first call passes no array and only asks for the number of runs. Failure is not an error
    // here, as the lines merely inform and decoding can go on without them.
    if (ExtAudioFileGetFormatRuns(ext_file, &count, nullptr) != noErr || count == 0) return {};
    std::vector<ExtAudioFileFormatRun> runs(std::min(count, max_lines));
    // Goes in as the room in the array and comes back as the number of runs written, to which the
    // array is then cut.
    UInt32 copied = static_cast<UInt32>(runs.size());
    if (ExtAudioFileGetFormatRuns(ext_file, &copied, runs.data()) != noErr) return {};
    runs.resize(copied);

    const auto channels = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); };
    const auto seconds = [&](SInt64 frame) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(3) << static_cast<double>(frame) / static_cast<double>(info.sample_rate());
        return text.str();
    };
    std::vector<std::string> lines;
    for (const ExtAudioFileFormatRun& run : runs) {
        // The fraction of the rate is dropped, so that it compares with the record's whole number.
        const auto rate = static_cast<std::uint64_t>(run.mSampleRate);
        const bool resampled = rate != info.sample_rate();
        const bool remixed = run.mChannelsPerFrame != info.num_channels();
        const SInt64 end = run.mStartFrame + run.mFrameCount;
        // The end is exclusive and the last frame inclusive: a run of 22050 frames from 44100
        // covers frames 44100 to 66149, or 1.000 s to 1.500 s at 44100 Hz. The maximum keeps an
        // empty run from ending before its start.
        const SInt64 last = std::max(end - 1, run.mStartFrame);
        lines.push_back("frames " + std::to_string(run.mStartFrame) + " to " + std::to_string(last) + " (" +
                        seconds(run.mStartFrame) + " s to " + seconds(end) + " s) of the input have " +
                        channels(run.mChannelsPerFrame) + " at " + std::to_string(rate) + " Hz, not " +
                        channels(info.num_channels()) + " at " + std::to_string(info.sample_rate()) + " Hz; they are " +
                        (resampled && remixed ? "resampled and remixed" : resampled ? "resampled" : "remixed"));
    }
    // With 13 runs and 10 described, the closing line speaks of 3 more.
    if (count > copied)
        lines.push_back(std::to_string(count - copied) + " more runs of frames in another format are converted likewise");
    return lines;
}

}  // namespace detail
