// wavcast: converts one audio file of any supported input form to a WAV file with the input's sample
// rate, channel count, sample width and sample kind.

#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include "audio/ifstream.hpp"
#include "audio/wav_ofstream.hpp"
#include "detail/header_sink.hpp"
#include "pcm/channel_order.hpp"
#include "pcm/conversion.hpp"

namespace po = boost::program_options;

namespace {

constexpr std::size_t block_samples = 4096;
constexpr std::uint64_t progress_interval = 100 * block_samples;
// The most sample bytes that a WAV file can describe, after its 44-byte header.
constexpr std::uint64_t max_wav_data_bytes = detail::max_chunked_file_size - 44;

// The WAV form of a sample format: same kind and width, little-endian, 8-bit integers unsigned and wider
// integers signed.
pcm::runtime_format wav_form(const pcm::runtime_format& format) {
    pcm::number_type number = format.number_type();
    if (number != pcm::number_type::floating_point) {
        number = format.bitwidth() == pcm::bitwidth_type::bits8 ? pcm::number_type::unsigned_integer
                                                                 : pcm::number_type::signed_integer;
    }
    return pcm::runtime_format(number, format.bitwidth(), pcm::endian_type::little);
}

// Whether every sample of the format comes back as the same bytes when it is read as a double and
// written again: true for all formats but the 64-bit integers, whose reading rounds to 53 bits. (The one
// exception among the floats, a signalling NaN that widening would quiet, is copied as stored.)
bool round_trips_exactly(const pcm::runtime_format& format) {
    return format.number_type() == pcm::number_type::floating_point || format.bitwidth() != pcm::bitwidth_type::bits64;
}

// Fills `bytes` with the next samples of the input encoded in the output format and returns how many
// there are, 0 at the end of the input. When the two formats are the same and the encoding would give
// back the input bytes, the bytes are copied as they are.
std::size_t next_block(audio::ifstream& input, std::vector<double>& block, std::vector<char>& bytes,
                       const pcm::runtime_format& format, bool pass_through) {
    const std::size_t sample_bytes = format.bytes();
    if (pass_through) {
        input.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<std::size_t>(input.gcount()) / sample_bytes;
    }
    const std::size_t count = input.read_samples(block);
    for (std::size_t i = 0; i < count; ++i) pcm::write(bytes.data() + i * sample_bytes, block[i], format);
    return count;
}

bool same_file(const std::string& a, const std::string& b) {
    boost::system::error_code error;
    return boost::filesystem::equivalent(a, b, error) && !error;
}

// Whether the input's own size proves that its output exceeds what a WAV file can hold: only a WAV or
// AIFF file holds its samples as they are written, so only there does the file's size back the frames
// its header announces. A header whose sample data would not fit in the file announces no real length
// (a file written to a pipe declares the largest size), and a compressed input's declared length is only
// a claim (a file cut short keeps the length of the whole); their samples are converted as far as they
// go, and the output's own size ends the conversion if it reaches the limit.
bool proven_beyond_wav(const std::string& input_path, const audio::ifstream_info& info, std::uint64_t sample_bytes) {
    const std::uint64_t frame_bytes = info.num_channels() * sample_bytes;
    if (frame_bytes == 0 || info.num_frames() <= max_wav_data_bytes / frame_bytes) return false;
    const auto container = info.container();
    if (container != audio::ifstream_info::container_type::wav && container != audio::ifstream_info::container_type::aiff)
        return false;
    boost::system::error_code error;
    const std::uint64_t size = boost::filesystem::file_size(input_path, error);
    return !error && size / frame_bytes >= info.num_frames();
}

// What a run that fails leaves at its output path: nothing it wrote. A file that the run created is
// removed; a regular file that was there before, which opening the output emptied, is emptied again
// (its name, owner, permissions and links were not the run's to take); anything else, a device or a
// pipe, is left alone. Set up before the output is opened, and destroyed after the output stream.
class output_cleanup {
public:
    explicit output_cleanup(std::string path) : path_(std::move(path)) {
        boost::system::error_code error;
        existed_ = boost::filesystem::symlink_status(path_, error).type() != boost::filesystem::file_not_found;
    }
    output_cleanup(const output_cleanup&) = delete;
    output_cleanup& operator=(const output_cleanup&) = delete;

    // The run succeeded: the output stays.
    void keep() { keep_ = true; }

    ~output_cleanup() {
        if (keep_) return;
        boost::system::error_code error;
        if (!boost::filesystem::is_regular_file(path_, error)) return;
        if (existed_) {
            boost::filesystem::resize_file(path_, 0, error);
        } else {
            boost::filesystem::remove(path_, error);
        }
    }

private:
    std::string path_;
    bool existed_ = true;
    bool keep_ = false;
};

void print_help(const po::options_description& options) {
    std::cout << options << std::endl;
    for (const char* line : {"\nSupported input formats:", "  - WAV  (Waveform Audio File)",
                             "  - AIFF (Audio Interchange File Format)", "  - FLAC (Free Lossless Audio Codec)",
                             "  - OGG  (Ogg Vorbis)", "  - MP3  (MPEG Audio Layer III)", "  - MP4  (MPEG-4 Audio)",
                             "\nExample usage:", "  wavcast --input_file input.mp3 --output_wav_file output.wav",
                             "  wavcast -i input.flac -o output.wav"}) {
        std::cout << line << std::endl;
    }
}

void convert(const std::string& input_path, const std::string& output_path) {
    std::cout << "Opening input file: " << input_path << std::endl;
    audio::ifstream input(input_path);
    const audio::ifstream_info& input_info = input.info();

    std::cout << "Input file info:" << std::endl;
    std::cout << "  Format: " << pcm::to_string(input_info.format()) << std::endl;
    std::cout << "  Sample rate: " << input_info.sample_rate() << " Hz" << std::endl;
    std::cout << "  Channels: " << input_info.num_channels() << std::endl;
    std::cout << "  Frames: " << input_info.num_frames() << std::endl;
    std::cout << "  Duration: "
              << static_cast<double>(input_info.num_frames()) / static_cast<double>(input_info.sample_rate())
              << " seconds" << std::endl;
    for (const std::string& change : input.format_changes()) std::cerr << "Warning: " << change << std::endl;

    audio::wav_ofstream_info output_info(audio::ofstream_info{}, audio::wav_specific_info{});
    output_info.format(wav_form(input_info.format()));
    output_info.num_channels(input_info.num_channels());
    output_info.sample_rate(input_info.sample_rate());

    // Opening the output truncates it, which would destroy an input of the same file.
    if (same_file(input_path, output_path)) throw std::runtime_error("Input and output files are the same");
    if (proven_beyond_wav(input_path, input_info, output_info.format().bytes()))
        throw std::runtime_error("The output exceeds the 4 GiB size limit of a WAV file");

    std::cout << "\nCreating output file: " << output_path << std::endl;
    output_cleanup cleanup(output_path);
    audio::wav_ofstream output(output_path, output_info);
    std::cout << "Converting..." << std::endl;

    const pcm::runtime_format format = output.info().format();
    const bool pass_through = input_info.format() == format && round_trips_exactly(format);
    std::vector<double> block(block_samples, 0.0);
    std::vector<char> bytes(block_samples * format.bytes());
    pcm::channel_reorder to_wav_order(pcm::wav_channel_order(input_info), format.bytes());
    std::uint64_t total = 0;
    while (const std::size_t count = next_block(input, block, bytes, format, pass_through)) {
        const std::string_view frames = to_wav_order(bytes.data(), count * format.bytes());
        // A failed write is reported by close().
        if (!output.write(frames.data(), static_cast<std::streamsize>(frames.size()))) break;
        total += count;
        if (total % progress_interval == 0) std::cout << "  Processed " << total << " samples..." << std::endl;
    }
    output.write(to_wav_order.rest().data(), static_cast<std::streamsize>(to_wav_order.rest().size()));
    output.close();

    // A file whose data ends before the count in its header is converted as far as it goes, with a word;
    // one of which nothing could be read at all is a failure.
    const std::uint64_t frames_written = total / input_info.num_channels();
    if (frames_written == 0 && input_info.num_frames() > 0) {
        throw std::runtime_error("No audio could be read from the input: " + std::to_string(input_info.num_frames()) +
                                 " frames announced, none written");
    }
    if (frames_written < input_info.num_frames()) {
        std::cerr << "Warning: the input ends early: " << input_info.num_frames() << " frames announced, "
                  << frames_written << " frames written" << std::endl;
    }
    const std::string stopped = input.stop_reason();
    if (!stopped.empty()) std::cerr << "Warning: " << stopped << std::endl;
    cleanup.keep();

    std::cout << "\nConversion complete!" << std::endl;
    std::cout << "Total samples written: " << total << std::endl;
    std::cout << "Output file: " << output_path << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string input_path;
    std::string output_path;
    po::options_description options("wavcast - Convert any audio format to WAV. Built for QEV-STEMS.",
                                    po::options_description::m_default_line_length,
                                    po::options_description::m_default_line_length / 2);
    options.add_options()("help,h", "Show this help message")(
        "input_file,i", po::value<std::string>(&input_path)->required(), "Input audio file (any supported format)")(
        "output_wav_file,o", po::value<std::string>(&output_path)->required(), "Output WAV file");

    try {
        po::variables_map arguments;
        po::store(po::parse_command_line(argc, argv, options), arguments);
        if (arguments.count("help") != 0) {
            print_help(options);
            return 0;
        }
        po::notify(arguments);
    } catch (const po::error& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        std::cerr << std::endl;
        std::cerr << options << std::endl;
        return 1;
    }

    try {
        convert(input_path, output_path);
    } catch (const std::exception& error) {
        std::cerr << "\nError during conversion: " << error.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "\nUnknown error occurred during conversion" << std::endl;
        return 1;
    }
    return 0;
}
