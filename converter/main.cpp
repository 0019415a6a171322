// wavcast: converts one audio file of any supported input form to a WAV file with the input's sample
// rate, channel count, sample width and sample kind.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/program_options.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the input is a WAV or AIFF file, which holds its samples as they are delivered and delivers
// none beyond the count in its header.
bool holds_samples_as_delivered(const audio::ifstream_info& info) {
    const auto container = info.container();
    return container == audio::ifstream_info::container_type::wav || container == audio::ifstream_info::container_type::aiff;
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
    if (!holds_samples_as_delivered(info)) return false;
    boost::system::error_code error;
    const std::uint64_t size = boost::filesystem::file_size(input_path, error);
    return !error && size / frame_bytes >= info.num_frames();
}

// Whether the output path names something other than a regular file, which may be unable to seek (a
// pipe, a socket, a terminal). A path that names nothing yet becomes a regular file.
bool output_may_stream(const std::string& output_path) {
    struct stat status {};
    return ::stat(output_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// The number of frames that the conversion will write, where the input proves it before any is read:
// that of a WAV or AIFF file whose last announced frame can be read. The input is left at its first
// frame.
std::optional<std::uint64_t> exact_frames(audio::ifstream& input) {
    const audio::ifstream_info& info = input.info();
    if (!holds_samples_as_delivered(info)) return std::nullopt;
    const std::uint64_t frames = info.num_frames();
    if (frames == 0) return frames;
    std::vector<char> last(info.num_channels() * info.bytes_per_sample());
    input.frame_seekg(static_cast<std::streamoff>(frames - 1));
    input.read(last.data(), static_cast<std::streamsize>(last.size()));
    const bool there = input.gcount() == static_cast<std::streamsize>(last.size());
    input.clear();
    input.seekg(0);
    if (!input || input.tellg() != 0) throw std::runtime_error("Could not return to the start of the input");
    return there ? std::optional<std::uint64_t>(frames) : std::nullopt;
}

// What a run that does not finish leaves at its output path: nothing it wrote. A file that the run
// created is removed, while the path still names it; a regular file that was there before, which opening
// the output emptied, is emptied again (its name, owner, permissions and links were not the run's to take);
// anything else, a device or a pipe, is left alone. Whether the output was there is decided from the file
// that the path names, links followed: a link to an existing file has that file emptied, and a link that
// points nowhere yet has the file that opening the output creates at the end of the link removed, the link
// itself left as it was.
//
// The same steps serve a run that fails, when the guard is destroyed, and a run that SIGHUP, SIGINT,
// SIGPIPE (a report written to a pipe that was closed), SIGTERM or SIGXFSZ (a write past the file size
// limit) ends: the handler takes the steps, then lets the signal end the process as it would have, so the
// parent still sees the signal. The handler may run while a write is under way, so everything it uses is
// prepared before the output is written and its steps are async-signal-safe calls (lstat and unlink of a
// path, ftruncate of a descriptor). A signal that the process was started with ignored stays ignored.
namespace discard {

enum : int { nothing = 0, remove_created = 1, empty_existing = 2 };
volatile std::sig_atomic_t action = nothing;
// The file that the run created: its path, device and inode.
const char* created_path = nullptr;
dev_t created_device = 0;
ino_t created_inode = 0;
// The output file that was there before, to be emptied.
int existing_fd = -1;

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};

// Whether `path` itself, not a link at it, is the file of that device and inode.
bool names(const char* path, dev_t device, ino_t inode) noexcept {
    struct stat status {};
    return ::lstat(path, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

void take_steps() noexcept {
    if (action == remove_created) {
        // Another program may have put a file of its own at the path since (renamed over the run's file, or
        // written anew where the run's was removed): only the run's own file goes. The run holds its file
        // open, so no other file has its inode meanwhile. A file put there between the lstat and the unlink
        // would still go: no call removes a name only while it names a given file.
        if (names(created_path, created_device, created_inode)) ::unlink(created_path);
    } else if (action == empty_existing) {
        (void)::ftruncate(existing_fd, 0);
    }
}

extern "C" void on_ending_signal(int signal) {
    take_steps();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    ::raise(signal);
}

}  // namespace discard

// The file that opening `path` for writing creates when the path names no file: the path itself, or,
// where it is a symbolic link that points nowhere yet, the end of its chain of links.
std::string creation_target(const std::string& path) {
    namespace fs = boost::filesystem;
    fs::path at(path);
    // The kernel follows no more links than this either.
    for (int links = 0; links < 40; ++links) {
        boost::system::error_code error;
        if (fs::symlink_status(at, error).type() != fs::symlink_file) break;
        const fs::path target = fs::read_symlink(at, error);
        if (error) break;
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return at.string();
}

class output_cleanup {
public:
    // Set up before the output is opened, and destroyed after the output stream.
    explicit output_cleanup(std::string path) : path_(std::move(path)) {
        struct sigaction handler {};
        handler.sa_handler = discard::on_ending_signal;
        sigemptyset(&handler.sa_mask);
        for (const int signal : discard::ending_signals) sigaddset(&handler.sa_mask, signal);
        for (std::size_t i = 0; i < std::size(discard::ending_signals); ++i) {
            const int signal = discard::ending_signals[i];
            struct sigaction& previous = previous_[i];
            if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
                installed_[i] = ::sigaction(signal, &handler, nullptr) == 0;
        }
    }
    output_cleanup(const output_cleanup&) = delete;
    output_cleanup& operator=(const output_cleanup&) = delete;

    // Opens the output for writing, emptied, as a file stream opens a path (a file created with the
    // permissions that the umask leaves of 0666), and notes what a run that does not finish does with it.
    // A path that names no file has its file created here, so that the file removed later is known to be
    // the run's own; a file that another program puts there first is opened as one that was there before.
    boost::iostreams::file_descriptor_sink open() {
        struct stat status {};
        if (::stat(path_.c_str(), &status) != 0 && errno == ENOENT) {
            if (std::optional<boost::iostreams::file_descriptor_sink> created = create()) return std::move(*created);
        }
        // Fails as opening the path for writing fails, with the same message.
        boost::iostreams::file_descriptor_sink file(boost::filesystem::path(path_),
                                                    std::ios_base::out | std::ios_base::binary);
        struct stat opened {};
        if (::fstat(file.handle(), &opened) == 0 && S_ISREG(opened.st_mode)) {
            held_fd_ = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
            if (held_fd_ >= 0) {
                discard::existing_fd = held_fd_;
                discard::action = discard::empty_existing;
            }
        }
        return file;
    }

    // The run succeeded: the output stays, whatever ends the process now.
    void keep() { discard::action = discard::nothing; }

    ~output_cleanup() {
        discard::take_steps();
        discard::action = discard::nothing;
        for (std::size_t i = 0; i < std::size(discard::ending_signals); ++i) {
            if (installed_[i]) ::sigaction(discard::ending_signals[i], &previous_[i], nullptr);
        }
        if (held_fd_ >= 0) ::close(held_fd_);
    }

private:
    // Creates the file that opening the path would create, or nothing where a file is there by now or the
    // path no longer leads to the file created (another program changed a link of it meanwhile). The
    // ending signals wait until the file is noted, so that none comes between its creation and its note.
    std::optional<boost::iostreams::file_descriptor_sink> create() {
        created_path_ = creation_target(path_);
        sigset_t ending;
        sigset_t previous;
        sigemptyset(&ending);
        for (const int signal : discard::ending_signals) sigaddset(&ending, signal);
        ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
        int fd = ::open(created_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        struct stat created {};
        struct stat named {};
        if (fd >= 0 && ::fstat(fd, &created) == 0) {
            if (::stat(path_.c_str(), &named) == 0 && named.st_dev == created.st_dev && named.st_ino == created.st_ino) {
                // Held open until the run ends, so that the file's inode stays its own.
                held_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                discard::created_path = created_path_.c_str();
                discard::created_device = created.st_dev;
                discard::created_inode = created.st_ino;
                discard::action = discard::remove_created;
            } else {
                if (discard::names(created_path_.c_str(), created.st_dev, created.st_ino)) ::unlink(created_path_.c_str());
                ::close(fd);
                fd = -1;
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (fd < 0) return std::nullopt;
        return boost::iostreams::file_descriptor_sink(fd, boost::iostreams::close_handle);
    }

    std::string path_;
    std::string created_path_;
    int held_fd_ = -1;
    struct sigaction previous_[std::size(discard::ending_signals)] {};
    bool installed_[std::size(discard::ending_signals)] = {};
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
    // An output that cannot seek gets the sizes in its header before the samples.
    const std::optional<std::uint64_t> frames_known = output_may_stream(output_path) ? exact_frames(input) : std::nullopt;
    output_cleanup cleanup(output_path);
    audio::wav_ofstream output(cleanup.open(), output_info, frames_known);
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
