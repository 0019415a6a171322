/*
 * Holds the records that describe a stream's samples, from which byte sizes, counts and bit rates
 * are computed. The common part describes rate, channels and format; the file records join it with
 * a lossless flag and a container and codec, and the WAV and AIFF records add their chunks.
 * Derived figures are computed on each call from the stored fields, so setters can run in any
 * order. Setters check nothing, and products wrap at 64 bits.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "pcm/format.hpp"

namespace audio {

// How a stream's raw bytes are to be read: rate, channels and sample format.
class stream_info {
public:
    stream_info() = default;
    stream_info(const stream_info&) = default;
    stream_info& operator=(const stream_info&) = default;
    // Streams own records through pointers to a base record, so deletion needs the virtual
    // destructor.
    virtual ~stream_info() = default;

    std::uint64_t sample_rate() const { return sample_rate_; }
    void sample_rate(std::uint64_t rate) { sample_rate_ = rate; }
    std::uint64_t num_channels() const { return num_channels_; }
    void num_channels(std::uint64_t channels) { num_channels_ = channels; }
    pcm::runtime_format format() const { return format_; }
    void format(pcm::runtime_format format) { format_ = format; }

    // The stored bit rate, or the one computed from the other fields while none is stored (0).
    std::uint64_t bit_rate() const { return bit_rate_ != 0 ? bit_rate_ : compute_bit_rate(); }
    // Storing 0 brings back the computed rate; a stored rate stays as it is when rate, channels or
    // format change later.
    void bit_rate(std::uint64_t rate) { bit_rate_ = rate; }
    // Two channels at 44100 Hz with 16-bit samples give 2 * 44100 * 16 = 1411200 bits per second.
    std::uint64_t compute_bit_rate() const { return num_channels_ * sample_rate_ * bits_per_sample(); }

    std::uint64_t bits_per_sample() const { return format_.bits(); }
    std::uint64_t bytes_per_sample() const { return format_.bytes(); }
    // 16-bit stereo gives 2 * 2 = 4 bytes; zero channels give 0, so code that divides by this must
    // check first.
    std::uint64_t bytes_per_frame() const { return bytes_per_sample() * num_channels_; }

private:
    std::uint64_t sample_rate_ = 44100;
    std::uint64_t num_channels_ = 1;
    std::uint64_t bit_rate_ = 0;
    pcm::runtime_format format_{pcm::number_type::signed_integer, pcm::bitwidth_type::bits8, pcm::endian_type::little};
};

// The bit rate is left out: two records that differ only in a stored rate are equal.
bool operator==(const stream_info& a, const stream_info& b);
inline bool operator!=(const stream_info& a, const stream_info& b) { return !(a == b); }

class istream_info : public stream_info {};

class ostream_info : public stream_info {};

// Kept apart from stream_info, so that the file records inherit stream_info once, through their
// input or output base.
class fstream_info {
public:
    bool lossless() const { return lossless_; }
    void lossless(bool lossless) { lossless_ = lossless; }

private:
    bool lossless_ = true;
};

inline bool operator==(const fstream_info& a, const fstream_info& b) { return a.lossless() == b.lossless(); }
inline bool operator!=(const fstream_info& a, const fstream_info& b) { return !(a == b); }

class ifstream_info : public istream_info, public fstream_info {
public:
    // The numbers differ from those in ofstream_info, where wav is 1 rather than 5, so convert by
    // name and not by value.
    enum class container_type : std::uint32_t { aiff = 0, flac = 1, mp3 = 2, mp4 = 3, ogg = 4, wav = 5 };
    enum class codec_type : std::uint32_t { aac = 0, alac = 1, aiff = 2, flac = 3, mp3 = 4, vorbis = 5, wav = 6 };

    std::uint64_t num_frames() const { return num_frames_; }
    void num_frames(std::uint64_t frames) { num_frames_ = frames; }
    // Counts samples over all channels: 1000 stereo frames are 2000 samples, or 4000 bytes at 16
    // bits.
    std::uint64_t num_samples() const { return num_frames_ * num_channels(); }
    std::uint64_t num_bytes() const { return num_samples() * bytes_per_sample(); }
    container_type container() const { return container_; }
    void container(container_type container) { container_ = container; }
    codec_type codec() const { return codec_; }
    void codec(codec_type codec) { codec_ = codec; }

private:
    std::uint64_t num_frames_ = 0;
    container_type container_ = container_type::aiff;
    codec_type codec_ = codec_type::aac;
};

bool operator==(const ifstream_info& a, const ifstream_info& b);
inline bool operator!=(const ifstream_info& a, const ifstream_info& b) { return !(a == b); }

class ofstream_info : public ostream_info, public fstream_info {
public:
    enum class container_type : std::uint32_t { aiff = 0, wav = 1 };
    enum class codec_type : std::uint32_t { aiff = 0, wav = 1 };

    container_type container() const { return container_; }
    void container(container_type container) { container_ = container; }
    codec_type codec() const { return codec_; }
    void codec(codec_type codec) { codec_ = codec; }

private:
    container_type container_ = container_type::aiff;
    codec_type codec_ = codec_type::aiff;
};

// Compares rate, channels, format and losslessness; container and codec are not compared.
bool operator==(const ofstream_info& a, const ofstream_info& b);
inline bool operator!=(const ofstream_info& a, const ofstream_info& b) { return !(a == b); }

// The extra chunks of a WAV file: "inst", the "smpl" header and its loops.
class wav_specific_info {
public:
    struct Instrument {
        std::uint8_t unshifted_note, fine_tune, gain, low_note, high_note, low_velocity, high_velocity;
    };
    struct Sampler {
        std::uint32_t manufacturer, product, sample_period, midi_unity_note, midi_pitch_fraction, smpte_format,
            smpte_offset, num_sample_loops, sampler_data;
    };
    struct SampleLoop {
        std::uint32_t type, start, end, fraction, play_count;
    };

    // An empty optional means no such chunk, as distinct from one filled with zeros.
    std::optional<Instrument> instrument;
    std::optional<Sampler> sampler;
    std::map<std::int32_t, SampleLoop> loops;
};

// The extra chunks of an AIFF file: markers and "INST".
class aiff_specific_info {
public:
    // In an AIFF INST chunk the begin and end are marker ids, the keys of markers, not frame
    // positions.
    struct Loop {
        std::uint16_t play_mode, begin_loop, end_loop;
    };
    struct Instrument {
        std::uint8_t base_note, detune, low_note, high_note, low_velocity, high_velocity;
        std::uint16_t gain;
        Loop sustain_loop, release_loop;
    };

    // Marker id to position; where a file repeats an id, the header reader's emplace keeps the
    // first.
    std::map<std::int16_t, std::uint32_t> markers;
    std::optional<Instrument> instrument;
};

class wav_ifstream_info : public ifstream_info, public wav_specific_info {};

class aiff_ifstream_info : public ifstream_info, public aiff_specific_info {};

class wav_ofstream_info : public ofstream_info, public wav_specific_info {
public:
    wav_ofstream_info() { describe_wav(); }
    // Copies both parts; the result is always a lossless WAV record, whatever the arguments held.
    wav_ofstream_info(const ofstream_info& info, const wav_specific_info& extras)
        : ofstream_info(info), wav_specific_info(extras) {
        describe_wav();
    }

private:
    void describe_wav() {
        lossless(true);
        container(container_type::wav);
        codec(codec_type::wav);
    }
};

// Needs no describing step on default construction: ofstream_info already starts as lossless AIFF.
class aiff_ofstream_info : public ofstream_info, public aiff_specific_info {};

// The heap copy of a record that a stream owns, of the record's own type.
template <class Info>
std::unique_ptr<Info> make_info(const Info& info) {
    // Copies by the static type: a derived record passed through a base reference loses its added
    // fields, so pass the most derived type.
    return std::make_unique<Info>(info);
}

}  // namespace audio
