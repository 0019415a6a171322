#include "fuzz/harness.hpp"

#include "audio/basic_streambuf.hpp"

#include <algorithm>
#include <ios>
#include <memory>
#include <stdexcept>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "audio/vectorstream.hpp"
#include "detail/stream_buffer.hpp"
#include "detail/wav_sink.hpp"
#include "fuzz/memory_sink.hpp"
#include "pcm/conversion.hpp"

namespace fuzz {

namespace {

using container_type = audio::ifstream_info::container_type;

constexpr std::size_t block_samples = 4096;
// A header may announce any length; one input stops after this many samples so that no single input
// takes long to run.
constexpr std::uint64_t max_samples = std::uint64_t{1} << 22;
// Seek targets are kept below this frame so that their byte offsets cannot overflow.
constexpr std::uint64_t max_seek_frame = std::uint64_t{1} << 32;

// The WAV form of a sample format, as wavcast writes it: same kind and width, little-endian, 8-bit
// integers unsigned and wider ones signed.
pcm::runtime_format wav_form(const pcm::runtime_format& format) {
    pcm::number_type number = format.number_type();
    if (number != pcm::number_type::floating_point)
        number = format.bits() == 8 ? pcm::number_type::unsigned_integer : pcm::number_type::signed_integer;
    return pcm::runtime_format(number, format.bitwidth(), pcm::endian_type::little);
}

// A standard stream turns an exception of its buffer into the bad state; this stream passes it on
// instead, so that the caller sees what went wrong.
void report_failures(std::ios& stream) { stream.exceptions(std::ios_base::badbit); }

// Reads the stream to its end, or to max_samples, encoding every sample into `output` when given.
void drain(audio::istream& input, std::ostream* output, const pcm::runtime_format& format) {
    std::vector<double> block(block_samples);
    std::vector<char> bytes(block_samples * format.bytes());
    std::uint64_t total = 0;
    while (total < max_samples) {
        const std::size_t count = input.read_samples(block);
        if (count == 0) break;
        total += count;
        if (output == nullptr) continue;
        for (std::size_t i = 0; i < count; ++i) pcm::write(bytes.data() + i * format.bytes(), block[i], format);
        output->write(bytes.data(), static_cast<std::streamsize>(count * format.bytes()));
    }
}

// The samples of the input as a WAV file image.
std::vector<char> to_wav(audio::istream& input) {
    audio::wav_ofstream_info info;
    info.format(wav_form(input.info().format()));
    info.num_channels(input.info().num_channels());
    info.sample_rate(input.info().sample_rate());

    std::vector<char> image;
    auto buffer = audio::make_stream_buffer(audio::wav_sink<memory_sink>(info, image), audio::stream_buffer_frames);
    std::ostream output(buffer.get());
    report_failures(output);
    drain(input, &output, info.format());
    buffer->close();
    return image;
}

// Seeks to the start, the middle, the end and past the end, by frame and by byte, reading a block after
// each.
void seek_about(audio::istream& input, std::uint64_t frames) {
    std::vector<double> block(block_samples);
    const std::uint64_t last = std::min(frames, max_seek_frame);
    for (const std::uint64_t frame : {std::uint64_t{0}, last / 2, last, last + 1}) {
        input.clear();
        input.frame_seekg(static_cast<std::streamoff>(frame));
        input.frame_tellg();
        input.read_samples(block);
    }
    for (const auto direction : {std::ios_base::beg, std::ios_base::cur, std::ios_base::end}) {
        input.clear();
        input.seekg(-1, direction);
        input.sample_tellg();
        input.read_samples(block);
    }
}

// The frame count that the stream's record announces (every file stream has one).
std::uint64_t announced_frames(const audio::istream& input) {
    const auto* info = dynamic_cast<const audio::ifstream_info*>(&input.info());
    return info != nullptr ? info->num_frames() : 0;
}

}  // namespace

void decode(const std::function<std::unique_ptr<audio::istream>()>& open) {
    try {
        const std::unique_ptr<audio::istream> input = open();
        report_failures(*input);
        std::vector<char> wav = to_wav(*input);
        seek_about(*input, announced_frames(*input));
        audio::ifvectorstream again(std::move(wav), container_type::wav);
        report_failures(again);
        drain(again, nullptr, again.info().format());
    } catch (const std::runtime_error&) {
        // The library refused the input, when opening it or in the middle of a damaged file.
    }
}

void decode_image(container_type container, const std::uint8_t* data, std::size_t size) {
    decode([&] { return std::make_unique<audio::ifvectorstream>(std::vector<char>(data, data + size), container); });
}

}  // namespace fuzz
