// Runs the wavcast program and checks its exact output, its exit status and the files it writes;
// sox serves as the reference decoder.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "fuzz/compressed_headers.hpp"
#include "media_support.hpp"
#include "ogg_pages.hpp"
#include "test_support.hpp"
#include "vorbis_packets.hpp"

namespace {

using namespace test_support;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& word) {
    std::string result = "'";
    for (const char c : word) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

const std::string help_options =
    "wavcast - Convert any audio format to WAV. Built for QEV-STEMS.:\n"
    "  -h [ --help ]                Show this help message\n"
    "  -i [ --input_file ] arg      Input audio file (any supported format)\n"
    "  -o [ --output_wav_file ] arg Output WAV file\n";

const std::string help_text = help_options +
                              "\n"
                              "\nSupported input formats:\n"
                              "  - WAV  (Waveform Audio File)\n"
                              "  - AIFF (Audio Interchange File Format)\n"
                              "  - FLAC (Free Lossless Audio Codec)\n"
                              "  - OGG  (Ogg Vorbis)\n"
                              "  - MP3  (MPEG Audio Layer III)\n"
                              "  - MP4  (MPEG-4 Audio)\n"
                              "\nExample usage:\n"
                              "  wavcast --input_file input.mp3 --output_wav_file output.wav\n"
                              "  wavcast -i input.flac -o output.wav\n";

std::string option_error(const std::string& message) { return "Error: " + message + "\n\n" + help_options + "\n"; }

// The file the writer makes: a 44-byte header and the samples, without a pad byte.
bytes written_wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const bytes& samples) {
    const auto size = static_cast<std::uint32_t>(samples.size());
    return concat({text("RIFF"), le32(36 + size), text("WAVE"), text("fmt "), le32(16),
                   fmt_payload(1, channels, rate, bits), text("data"), le32(size), samples});
}

std::uint32_t u32_at(const bytes& file, std::size_t offset) { return boost::endian::load_little_u32(file.data() + offset); }

bytes fixture_bytes(const std::string& name) { return read_file(media_support::fixture(name)); }

// Starts wavcast on the arguments as a child with its output streams discarded, the signals that end a
// run at their default dispositions and unblocked but for those in `ignored`, which it starts with
// ignored, and writes limited to `file_size_limit` bytes; returns its process id, or -1.
pid_t start_wavcast(const std::vector<std::string>& arguments, rlim_t file_size_limit = RLIM_INFINITY,
                    const std::vector<int>& ignored = {}) {
    std::vector<std::string> words = {WAVCAST_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const int signal : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ}) std::signal(signal, SIG_DFL);
        for (const int signal : ignored) std::signal(signal, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const rlimit limit{file_size_limit, file_size_limit};
        if (file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Stops the child (SIGSTOP) once `output` holds samples after its 44-byte header; true when the child was
// stopped while it ran, false when it ended first or wrote no samples within 20 seconds.
bool stop_once_writing(pid_t child, const boost::filesystem::path& output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    boost::system::error_code error;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto size = boost::filesystem::file_size(output, error);
        if (!error && size > 44) {
            kill(child, SIGSTOP);
            int status = 0;
            return waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// What stands at the output path before a run.
enum class output_form { absent, file, dangling_link, link_to_file };

std::string form_name(output_form form) {
    switch (form) {
        case output_form::absent: return "no output before";
        case output_form::file: return "a file there before";
        case output_form::dangling_link: return "a link to no file";
        case output_form::link_to_file: return "a link to a file there before";
    }
    return "";
}

constexpr output_form output_forms[] = {output_form::absent, output_form::file, output_form::dangling_link,
                                        output_form::link_to_file};

class Wavcast : public temp_dir_test {
protected:
    // Runs a shell command line with stdout and stderr captured.
    run_result shell(const std::string& command) const {
        const std::string out = (dir_ / "stdout.txt").string();
        const std::string err = (dir_ / "stderr.txt").string();
        const int raw = std::system((command + " >" + quoted(out) + " 2>" + quoted(err)).c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
    }

    run_result wavcast(const std::vector<std::string>& arguments, const std::string& prefix = "") const {
        std::string command = prefix + quoted(WAVCAST_PATH);
        for (const std::string& argument : arguments) command += " " + quoted(argument);
        return shell(command);
    }

    run_result convert(const std::string& input, const std::string& output) const {
        return wavcast({"-i", path(input).string(), "-o", path(output).string()});
    }

    void sox(const std::string& arguments) const {
        const run_result result = shell(quoted(SOX_PATH) + " " + arguments);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // A 16-bit stereo WAV file of `data_bytes` of silence, sparse: converting it costs its writes only.
    void write_silence(const std::string& name, std::uint32_t data_bytes) const {
        write(name, wav_image().fmt(1, 2, 44100, 16).data({}, data_bytes).image());
        boost::filesystem::resize_file(path(name), 44 + std::uintmax_t{data_bytes});
    }

    // Puts `form` at out.wav; a link is relative and points to target.wav.
    void prepare_output(output_form form) const {
        boost::filesystem::remove(path("out.wav"));
        boost::filesystem::remove(path("target.wav"));
        if (form == output_form::file) write("out.wav", text("an older file"));
        if (form == output_form::link_to_file) write("target.wav", text("an older file"));
        if (form == output_form::dangling_link || form == output_form::link_to_file)
            boost::filesystem::create_symlink("target.wav", path("out.wav"));
    }

    // What a run that did not finish must leave: a file it created removed, a regular file that was
    // there before left empty, and a link left as it was.
    void expect_nothing_written(output_form form) const {
        namespace fs = boost::filesystem;
        const bool link = form == output_form::dangling_link || form == output_form::link_to_file;
        EXPECT_EQ(fs::symlink_status(path("out.wav")).type(), link ? fs::symlink_file
                                                                   : form == output_form::file ? fs::regular_file
                                                                                               : fs::file_not_found);
        const fs::path file = link ? path("target.wav") : path("out.wav");
        if (form == output_form::file || form == output_form::link_to_file) {
            EXPECT_EQ(fs::file_size(file), 0u);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }

    std::string transcript(const std::string& input, const std::string& info_lines, const std::string& output,
                           const std::string& progress, std::uint64_t total) const {
        return "Opening input file: " + path(input).string() + "\nInput file info:\n" + info_lines +
               "\nCreating output file: " + path(output).string() + "\nConverting...\n" + progress +
               "\nConversion complete!\nTotal samples written: " + std::to_string(total) +
               "\nOutput file: " + path(output).string() + "\n";
    }
};

TEST_F(Wavcast, HelpNeedsNoPaths) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-h", "-i", "a.flac", "-o", "b.wav"}, {"--input_file=x", "-h"}}) {
        const run_result result = wavcast(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, help_text);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Wavcast, OptionErrors) {
    struct option_case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<option_case> cases = {
        {{}, "the option '--input_file' is required but missing"},
        {{"-i", "in.wav"}, "the option '--output_wav_file' is required but missing"},
        {{"-o", "out.wav"}, "the option '--input_file' is required but missing"},
        {{"--bogus", "-h"}, "unrecognised option '--bogus'"},
        {{"-i"}, "the required argument for option '--input_file' is missing"},
    };
    for (const option_case& c : cases) {
        const run_result result = wavcast(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, option_error(c.message));
    }
}

TEST_F(Wavcast, InputErrorsAreConversionErrors) {
    write("song.txt", wav_image().fmt(1, 1, 8000, 8).data({1}).image());
    write("bad.wav", concat({text("RIFX"), le32(0), text("WAVE")}));
    write("song.flac", {});
    struct input_case {
        std::string input;
        std::string message;
    };
    for (const input_case& c : {input_case{"missing.wav", "Unsupported file extension"},
                                input_case{"song.txt", "Unsupported file extension"},
                                input_case{"bad.wav", "Could not read 'RIFF' tag."},
                                input_case{"song.flac", "FLAC: Can't decode metadata"}}) {
        const run_result result = convert(c.input, "out.wav");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Opening input file: " + path(c.input).string() + "\n");
        EXPECT_EQ(result.err, "\nError during conversion: " + c.message + "\n");
        EXPECT_FALSE(boost::filesystem::exists(path("out.wav")));
    }
}

TEST_F(Wavcast, FullTranscript) {
    // Ten seconds of 16-bit mono at 8 kHz: 80,000 samples, no progress line.
    bytes samples;
    for (int i = 0; i < 80000; ++i) append_le(samples, static_cast<std::uint16_t>(i * 7), 2);
    write("in.wav", wav_image().fmt(1, 1, 8000, 16).data(samples).image());
    const run_result result = convert("in.wav", "out.wav");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, transcript("in.wav",
                                     "  Format: s16le\n  Sample rate: 8000 Hz\n  Channels: 1\n  Frames: 80000\n"
                                     "  Duration: 10 seconds\n",
                                     "out.wav", "", 80000));
    EXPECT_EQ(read_file(path("out.wav")), written_wav(1, 8000, 16, samples));
}

TEST_F(Wavcast, FractionalDurationAndOddSampleCounts) {
    // 4,097 mono samples end one sample into a second block; 1,365 three-channel frames hold 4,095.
    struct odd_case {
        std::uint16_t channels;
        std::size_t frames;
        std::string duration;
    };
    for (const odd_case& c : {odd_case{1, 4097, "0.0929025"}, odd_case{3, 1365, "0.0309524"}}) {
        bytes samples;
        for (std::size_t i = 0; i < c.frames * c.channels; ++i) samples.push_back(static_cast<unsigned char>(i * 13));
        write("in.wav", wav_image().fmt(1, c.channels, 44100, 8).data(samples).image());
        const run_result result = convert("in.wav", "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, transcript("in.wav",
                                         "  Format: u8le\n  Sample rate: 44100 Hz\n  Channels: " +
                                             std::to_string(c.channels) + "\n  Frames: " + std::to_string(c.frames) +
                                             "\n  Duration: " + c.duration + " seconds\n",
                                         "out.wav", "", c.frames * c.channels));
        // Exactly the samples read: no padding to whole blocks.
        EXPECT_EQ(read_file(path("out.wav")), written_wav(c.channels, 44100, 8, samples));
    }
}

TEST_F(Wavcast, ProgressEveryHundredBlocks) {
    for (const std::size_t count : {std::size_t{409600}, std::size_t{409601}}) {
        write("in.wav", wav_image().fmt(1, 1, 8000, 8).data(repeat(0x80, count)).image());
        const run_result result = convert("in.wav", "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, transcript("in.wav",
                                         "  Format: u8le\n  Sample rate: 8000 Hz\n  Channels: 1\n  Frames: " +
                                             std::to_string(count) + "\n  Duration: 51.2" +
                                             (count == 409600 ? "" : "001") + " seconds\n",
                                         "out.wav", "  Processed 409600 samples...\n", count));
        EXPECT_EQ(u32_at(read_file(path("out.wav")), 40), count);
    }
}

// An input that announces frames of which none can be read is a failure, which leaves no output.
TEST_F(Wavcast, InputWithoutSampleBytesFailsAndLeavesNoOutput) {
    write("in.wav", wav_image().fmt(1, 2, 8000, 16).append(text("data")).append(le32(400)).image());
    const run_result result = convert("in.wav", "out.wav");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nError during conversion: No audio could be read from the input: 100 frames announced, none written\n");
    EXPECT_EQ(result.out, "Opening input file: " + path("in.wav").string() +
                              "\nInput file info:\n  Format: s16le\n  Sample rate: 8000 Hz\n  Channels: 2\n  Frames: 100\n"
                              "  Duration: 0.0125 seconds\n\nCreating output file: " + path("out.wav").string() +
                              "\nConverting...\n");
    EXPECT_FALSE(boost::filesystem::exists(path("out.wav")));
}

// The 64-bit integer format is converted through doubles, which keep 53 significant bits.
TEST_F(Wavcast, SixtyFourBitSamplesAreRoundedToDoublePrecision) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> codes = {
        {0x8000000000000000, 0x8000000000000000},  // -1
        {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFF800},  // reads as 1.0, written at the ceiling
        {0x0123456789ABCDEF, 0x0123456789ABCDF0},
        {0xFEDCBA9876543211, 0xFEDCBA9876543210},
        {0x0000000000000401, 0x0000000000000401},
        {0x0000000000000000, 0x0000000000000000}};
    bytes samples;
    bytes expected;
    for (const auto& [in, out] : codes) {
        append_le(samples, in, 8);
        append_le(expected, out, 8);
    }
    write("in.wav", wav_image().fmt(1, 2, 8000, 64).data(samples).image());
    ASSERT_EQ(convert("in.wav", "out.wav").status, 0);
    EXPECT_EQ(read_file(path("out.wav")), written_wav(2, 8000, 64, expected));
}

struct sox_case {
    std::string encoding;
    int bits;
    int channels;
    int rate;
    std::uint16_t tag;
};

std::ostream& operator<<(std::ostream& os, const sox_case& c) {
    return os << c.encoding << c.bits << "x" << c.channels;
}

class WavcastAgainstSox : public Wavcast, public ::testing::WithParamInterface<sox_case> {};

TEST_P(WavcastAgainstSox, PayloadIsByteExact) {
    const sox_case& c = GetParam();
    const std::string format = "-r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b " +
                               std::to_string(c.bits) + " -e " + c.encoding;
    sox("-D -n " + format + " " + quoted(path("in.wav").string()) + " synth 0.25 whitenoise vol 0.9");
    sox("-D " + quoted(path("in.wav").string()) + " -t raw " + format + " -L " + quoted(path("in.raw").string()));

    const run_result result = convert("in.wav", "out.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    const bytes file = read_file(path("out.wav"));
    const bytes raw = read_file(path("in.raw"));
    ASSERT_EQ(file.size(), 44 + raw.size());
    EXPECT_EQ(bytes(file.begin() + 44, file.end()), raw);
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 20), c.tag);
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 22), c.channels);
    EXPECT_EQ(u32_at(file, 24), static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 34), c.bits);
    EXPECT_EQ(u32_at(file, 40), raw.size());
}

// sox writes WAVE_FORMAT_EXTENSIBLE headers for more than two channels and more than 16 bits.
INSTANTIATE_TEST_SUITE_P(Formats, WavcastAgainstSox,
                         ::testing::Values(sox_case{"unsigned-integer", 8, 1, 8000, 1},
                                           sox_case{"signed-integer", 16, 2, 44100, 1},
                                           sox_case{"signed-integer", 16, 8, 22050, 1},
                                           sox_case{"signed-integer", 24, 1, 48000, 1},
                                           sox_case{"signed-integer", 24, 6, 96000, 1},
                                           sox_case{"signed-integer", 32, 2, 44100, 1},
                                           sox_case{"unsigned-integer", 8, 3, 11025, 1},
                                           sox_case{"floating-point", 32, 2, 44100, 3},
                                           sox_case{"floating-point", 32, 5, 44100, 3},
                                           sox_case{"floating-point", 64, 1, 44100, 3}));

TEST_F(Wavcast, SoxExtensibleHeadersAreCovered) {
    sox("-D -n -r 48000 -c 6 -b 24 " + quoted(path("in.wav").string()) + " synth 0.01 sine 440");
    const bytes file = read_file(path("in.wav"));
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 20), 0xFFFE);
}

TEST_F(Wavcast, InputAndOutputMustDiffer) {
    const bytes image = wav_image().fmt(1, 1, 8000, 8).data({1, 2, 3}).image();
    write("in.wav", image);
    boost::filesystem::create_hard_link(path("in.wav"), path("link.wav"));
    for (const char* output : {"in.wav", "link.wav"}) {
        const run_result result = convert("in.wav", output);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "\nError during conversion: Input and output files are the same\n");
        EXPECT_EQ(result.out.find("Creating output file"), std::string::npos);
        EXPECT_EQ(read_file(path("in.wav")), image);
    }
}

TEST_F(Wavcast, FailedWritesFailTheConversion) {
    write("in.wav", wav_image().fmt(1, 2, 44100, 16).data(repeat(0x42, 1 << 20)).image());
    // The file size limit stops writes after 100 blocks of the shell's unit, well before the end.
    const run_result limited =
        wavcast({"-i", path("in.wav").string(), "-o", path("out.wav").string()}, "ulimit -f 100; trap '' XFSZ; ");
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out.find("Conversion complete!"), std::string::npos);
    EXPECT_EQ(limited.err.rfind("\nError during conversion: ", 0), 0u) << limited.err;

    for (const std::string& output : {std::string("/dev/full"), (dir_ / "missing" / "out.wav").string()}) {
        const run_result result = wavcast({"-i", path("in.wav").string(), "-o", output});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.find("Conversion complete!"), std::string::npos);
        EXPECT_EQ(result.err.rfind("\nError during conversion: ", 0), 0u) << result.err;
    }
}

// A run that fails after it opened its output leaves nothing that it wrote: an output file that it
// created is removed, and a regular file that was there before, which opening the output emptied, is
// left empty, not removed. Through a link, the same holds for the file at its end, and the link stays.
TEST_F(Wavcast, FailedRunsLeaveNoOutputTheyWrote) {
    struct failure_case {
        std::string name;
        bytes input;
        std::string prefix;  // put before the command
    };
    const std::vector<failure_case> cases = {
        // Frames announced, none there.
        {"no audio", wav_image().fmt(1, 2, 8000, 16).append(text("data")).append(le32(400)).image(), ""},
        // Writes fail once the output reaches 100 blocks of the shell's unit.
        {"failed write", wav_image().fmt(1, 2, 44100, 16).data(repeat(0x42, 1 << 20)).image(),
         "ulimit -f 100; trap '' XFSZ; "},
    };
    for (const failure_case& c : cases) {
        for (const output_form form : output_forms) {
            SCOPED_TRACE(c.name + ", " + form_name(form));
            write("in.wav", c.input);
            prepare_output(form);
            const run_result result = wavcast({"-i", path("in.wav").string(), "-o", path("out.wav").string()}, c.prefix);
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.out.find("Creating output file"), std::string::npos) << result.out;
            expect_nothing_written(form);
        }
    }
}

// A run that SIGHUP, SIGINT, SIGPIPE or SIGTERM ends while it writes, or a write past the file size limit, leaves
// what a failed run leaves, and the run still ends by that signal.
TEST_F(Wavcast, RunsEndedBySignalsLeaveNoOutputTheyWrote) {
    // 1 GiB of silence in a sparse file: converting it takes far longer than writing the first MiB.
    constexpr std::uint32_t data_bytes = 1u << 30;
    write_silence("long.wav", data_bytes);
    const std::vector<std::string> arguments = {"-i", path("long.wav").string(), "-o", path("out.wav").string()};

    struct ending {
        int signal;
        rlim_t file_size_limit;  // SIGXFSZ comes from the limit; the others are sent
    };
    for (const ending& e : {ending{SIGHUP, RLIM_INFINITY}, ending{SIGINT, RLIM_INFINITY}, ending{SIGPIPE, RLIM_INFINITY},
                            ending{SIGTERM, RLIM_INFINITY}, ending{SIGXFSZ, 64 * 1024}}) {
        for (const output_form form : output_forms) {
            SCOPED_TRACE(std::string(strsignal(e.signal)) + ", " + form_name(form));
            prepare_output(form);
            const pid_t child = start_wavcast(arguments, e.file_size_limit);
            ASSERT_GT(child, 0);
            int status = 0;
            bool ended = false;
            if (e.file_size_limit == RLIM_INFINITY) {
                // Sent once samples follow the 44-byte header.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                boost::system::error_code error;
                while (!(ended = waitpid(child, &status, WNOHANG) == child) &&
                       std::chrono::steady_clock::now() < deadline) {
                    const auto size = boost::filesystem::file_size(path("out.wav"), error);
                    if (!error && size > 44) {
                        kill(child, e.signal);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            if (!ended) {
                ASSERT_EQ(waitpid(child, &status, 0), child);
            }
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), e.signal);
            expect_nothing_written(form);
        }
    }
}

// A file that another program puts at the output path while the run writes (renamed over the run's file,
// or written anew where the run's file was removed) is that program's: whatever ends the run, a signal or
// a write past the file size limit with SIGXFSZ ignored (the write fails), the file stays as it was put.
TEST_F(Wavcast, FilePutAtTheOutputPathDuringTheRunStays) {
    write_silence("long.wav", 1u << 30);
    const std::vector<std::string> arguments = {"-i", path("long.wav").string(), "-o", path("out.wav").string()};
    const bytes theirs = text("another program's file");

    struct ending {
        std::string name;
        int signal;  // 0: the run fails on a write past the limit
        rlim_t file_size_limit;
    };
    const ending endings[] = {{"SIGTERM", SIGTERM, RLIM_INFINITY},
                              {"SIGINT", SIGINT, RLIM_INFINITY},
                              {"a write past the file size limit", 0, 16u << 20}};
    for (const ending& e : endings) {
        for (const bool renamed_over : {true, false}) {
            for (const output_form form : output_forms) {
                SCOPED_TRACE(e.name + ", " + (renamed_over ? "renamed over" : "removed and written anew") + ", " +
                             form_name(form));
                prepare_output(form);
                const bool link = form == output_form::dangling_link || form == output_form::link_to_file;
                const boost::filesystem::path file = link ? path("target.wav") : path("out.wav");
                const pid_t child = start_wavcast(arguments, e.file_size_limit,
                                                  e.signal == 0 ? std::vector<int>{SIGXFSZ} : std::vector<int>{});
                ASSERT_GT(child, 0);
                ASSERT_TRUE(stop_once_writing(child, file));
                if (renamed_over) {
                    write("other.wav", theirs);
                    boost::filesystem::rename(path("other.wav"), file);
                } else {
                    boost::filesystem::remove(file);
                    write_file(file, theirs);
                }
                if (e.signal != 0) kill(child, e.signal);
                kill(child, SIGCONT);
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                if (e.signal != 0) {
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal) << "status " << status;
                } else {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
                }
                EXPECT_EQ(read_file(file), theirs);
                if (link) {
                    EXPECT_TRUE(boost::filesystem::is_symlink(path("out.wav")));
                }
            }
        }
    }
}

// A signal that ends a run writing to a FIFO leaves the FIFO: the run did not create it.
TEST_F(Wavcast, RunEndedBySignalLeavesTheFifoItWroteTo) {
    write_silence("long.wav", 1u << 30);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        boost::filesystem::remove(path("pipe.wav"));
        test_support::fifo_reader reader(path("pipe.wav"));
        const pid_t child = start_wavcast({"-i", path("long.wav").string(), "-o", path("pipe.wav").string()});
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(boost::filesystem::status(path("pipe.wav")).type(), boost::filesystem::fifo_file);
        reader.finish();
    }
}

// A run started with one of the signals that end a run ignored (nohup starts a program with SIGHUP
// ignored, a shell its background jobs with SIGINT, job runners some with SIGTERM) is not ended by it: it
// converts the whole input and keeps its output.
TEST_F(Wavcast, SignalIgnoredAtStartStaysIgnored) {
    constexpr std::uint32_t data_bytes = 32u << 20;
    write_silence("long.wav", data_bytes);
    const std::vector<std::string> arguments = {"-i", path("long.wav").string(), "-o", path("out.wav").string()};
    for (const int signal : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        boost::filesystem::remove(path("out.wav"));
        const pid_t child = start_wavcast(arguments, RLIM_INFINITY, {signal});
        ASSERT_GT(child, 0);
        ASSERT_TRUE(stop_once_writing(child, path("out.wav")));
        kill(child, signal);
        kill(child, SIGCONT);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ASSERT_TRUE(boost::filesystem::exists(path("out.wav")));
        EXPECT_EQ(boost::filesystem::file_size(path("out.wav")), 44 + std::uintmax_t{data_bytes});
    }
}

// A WAV file written to a pipe has placeholders for sizes: its samples run to the end of the file, and it
// converts as the file it was made from does, with no warning. An ID3v1 tag appended to it is not read.
TEST_F(Wavcast, PipeWrittenWavIsReadToItsEnd) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"piped_ffmpeg.wav", "src16.wav"}, {"piped_ffmpeg24.wav", "src24.wav"}, {"piped_sox.wav", "src16.wav"}};
    const bytes id3v1 = concat({text("TAG"), text("Title"), repeat(0, 120)});
    for (const auto& [piped, source] : cases) {
        const run_result plain = wavcast({"-i", media_support::fixture(source), "-o", path("plain.wav").string()});
        ASSERT_EQ(plain.status, 0) << plain.err;
        write("tagged.wav", concat({fixture_bytes(piped), id3v1}));
        for (const std::string& input : {media_support::fixture(piped), path("tagged.wav").string()}) {
            SCOPED_TRACE(piped + (input == path("tagged.wav").string() ? " with an ID3v1 tag" : ""));
            const run_result result = wavcast({"-i", input, "-o", path("out.wav").string()});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_NE(result.out.find("  Frames: 22050\n"), std::string::npos) << result.out;
            EXPECT_EQ(read_file(path("out.wav")), read_file(path("plain.wav")));
        }
    }
}

// An output that cannot seek, a FIFO, takes the same bytes as a file, with the same status and warnings.
// Its header gets the true sizes where the input proves its length before the samples are read (a WAV or
// AIFF file that holds every frame it announces), and otherwise the sizes that say the samples run to
// the end of the file.
TEST_F(Wavcast, OutputThatCannotSeekIsWrittenAsPipeWritersDo) {
    struct pipe_case {
        std::string input;
        std::size_t size;  // of the input, cut to this many bytes; 0 for the whole file
        bool sizes_known;
    };
    const std::vector<pipe_case> cases = {
        {"src16.wav", 0, true},    {"aiff_s24.aiff", 0, true}, {"flac16.flac", 0, false},
        {"lame.mp3", 0, false},    {"src16.wav", 1001, false},  // announces more frames than it holds
    };
    for (const pipe_case& c : cases) {
        SCOPED_TRACE(c.input + (c.size != 0 ? " cut to " + std::to_string(c.size) + " bytes" : ""));
        bytes input = fixture_bytes(c.input);
        if (c.size != 0) input.resize(c.size);
        const std::string name = "in" + boost::filesystem::path(c.input).extension().string();
        write(name, input);
        const run_result to_file = convert(name, "file.wav");
        ASSERT_EQ(to_file.status, 0) << to_file.err;
        bytes expected = read_file(path("file.wav"));
        if (!c.sizes_known) {
            for (const std::size_t offset : {4, 40}) std::fill_n(expected.begin() + offset, 4, 0xFF);
        }

        boost::filesystem::remove(path("pipe.wav"));
        test_support::fifo_reader reader(path("pipe.wav"));
        const run_result to_pipe = convert(name, "pipe.wav");
        EXPECT_EQ(reader.finish(), expected);
        EXPECT_EQ(to_pipe.status, 0);
        EXPECT_EQ(to_pipe.err, to_file.err);
    }
}

// One channel count and sample kind, as sox and ffmpeg name them.
struct pipe_layout {
    int channels;
    std::string kind;
    std::string sox_format;
    std::string ffmpeg_codec;
};

std::ostream& operator<<(std::ostream& os, const pipe_layout& l) { return os << l.channels << "ch_" << l.kind; }

std::vector<pipe_layout> pipe_layouts() {
    const std::vector<pipe_layout> kinds = {{0, "u8", "-e unsigned -b 8", "pcm_u8"},
                                            {0, "s16", "-e signed -b 16", "pcm_s16le"},
                                            {0, "s24", "-e signed -b 24", "pcm_s24le"},
                                            {0, "s32", "-e signed -b 32", "pcm_s32le"},
                                            {0, "f32", "-e floating-point -b 32", "pcm_f32le"},
                                            {0, "f64", "-e floating-point -b 64", "pcm_f64le"}};
    std::vector<pipe_layout> layouts;
    for (int channels = 1; channels <= 8; ++channels) {
        for (pipe_layout layout : kinds) {
            layout.channels = channels;
            layouts.push_back(layout);
        }
    }
    return layouts;
}

// Where the samples of a WAV image begin: after the header of its "data" chunk.
std::size_t data_offset(const bytes& file) {
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const auto id = file.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::string(id, id + 4) == "data") return at + 8;
        const std::uint32_t size = u32_at(file, at + 4);
        at += 8 + std::size_t{size} + (size & 1u);
    }
    throw std::runtime_error("no data chunk");
}

class WavcastPipeWritten : public Wavcast, public ::testing::WithParamInterface<pipe_layout> {};

// ffmpeg writing to a pipe puts the largest size in the data size (after a header of 44 to 102 bytes);
// sox puts 0x7FFFF000 in whole frames when it does not know the length, and the whole frames of the
// largest size when it copies a stream that ffmpeg wrote to a pipe. Each of them runs to the end of the
// file in every layout: it converts as the file it was made from does, with no warning. With the same
// header and more than 4 GiB of samples (a sparse file), each is refused before any output is made.
TEST_P(WavcastPipeWritten, ReadsToTheEndAndIsRefusedBeyondFourGibibytes) {
    const pipe_layout& layout = GetParam();
    const std::string plain_wav = quoted(path("plain.wav").string());
    const std::string sox_d = quoted(SOX_PATH) + " -D ";
    const std::string ffmpeg = quoted(FFMPEG_PATH) + " -nostdin -hide_banner -loglevel error -i " + plain_wav +
                               " -c:a " + layout.ffmpeg_codec + " ";
    const std::string raw = " -r 44100 -c " + std::to_string(layout.channels) + " " + layout.sox_format + " ";
    // 4,410 frames: an even number of bytes in every layout, so that no writer adds a pad byte.
    sox("-D -n" + raw + plain_wav + " synth 0.1 sine 440 vol 0.6");
    const std::vector<std::pair<std::string, std::string>> writers = {
        {"ffmpeg.wav", ffmpeg + "-f wav -"},
        {"ffmpeg-bitexact.wav", ffmpeg + "-bitexact -f wav -"},
        {"sox-unknown-length.wav", sox_d + plain_wav + " -t raw - | " + sox_d + "-t raw" + raw + "- -t wav -"},
        {"sox-from-pipe.wav", ffmpeg + "-f wav - | " + sox_d + "-t wav - -t wav -"},
    };
    const run_result plain = convert("plain.wav", "plain-out.wav");
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const auto& [file, command] : writers) {
        SCOPED_TRACE(file);
        const run_result made = shell("(" + command + " | cat >" + quoted(path(file).string()) + ")");
        ASSERT_EQ(made.status, 0) << made.err;
        const run_result result = convert(file, "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("  Frames: 4410\n"), std::string::npos) << result.out;
        EXPECT_EQ(read_file(path("out.wav")), read_file(path("plain-out.wav")));

        // 4 GiB and 1 MiB of samples after the same header. Should the input not be refused, the file
        // size limit stops its output within a few MiB.
        const std::uint64_t begin = data_offset(read_file(path(file)));
        boost::filesystem::resize_file(path(file), begin);
        boost::filesystem::resize_file(path(file), begin + (std::uint64_t{1} << 32) + (1u << 20));
        boost::filesystem::remove(path("out.wav"));
        const run_result huge = wavcast({"-i", path(file).string(), "-o", path("out.wav").string()},
                                        "ulimit -f 2048; trap '' XFSZ; ");
        boost::filesystem::remove(path(file));
        EXPECT_EQ(huge.status, 1);
        EXPECT_EQ(huge.err, "\nError during conversion: The output exceeds the 4 GiB size limit of a WAV file\n");
        EXPECT_EQ(huge.out.find("Creating output file"), std::string::npos);
        EXPECT_FALSE(boost::filesystem::exists(path("out.wav")));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavcastPipeWritten, ::testing::ValuesIn(pipe_layouts()),
                         [](const ::testing::TestParamInfo<pipe_layout>& info) {
                             return std::to_string(info.param.channels) + "ch_" + info.param.kind;
                         });

// A file whose data ends before the count in its header is converted as far as it goes, with a warning that
// names both counts, and exit status 0.
struct truncated_case {
    std::string file;
    std::function<bytes()> image;
    std::uint64_t announced;
    long long written;  // -1 where it is whatever the decoder makes of the last whole frames
};

std::ostream& operator<<(std::ostream& os, const truncated_case& c) { return os << c.file; }

// The first `size` bytes of a fixture.
std::function<bytes()> cut_fixture(const std::string& name, std::size_t size) {
    return [=] {
        bytes all = read_file(media_support::fixture(name));
        all.resize(std::min(size, all.size()));
        return all;
    };
}

// An AIFF fixture cut `frames` frames of `frame_bytes` into its sound data.
std::function<bytes()> cut_aiff(const std::string& name, std::size_t frames, std::size_t frame_bytes) {
    return [=] {
        bytes all = read_file(media_support::fixture(name));
        const std::string tag = "SSND";
        const auto found = std::search(all.begin(), all.end(), tag.begin(), tag.end());
        if (found == all.end()) throw std::runtime_error("no sound data in " + name);
        // The chunk header, then the offset and block size fields, both 0 in the fixtures.
        all.resize(static_cast<std::size_t>(found - all.begin()) + 16 + frames * frame_bytes);
        return all;
    };
}

bytes stereo16_samples(std::size_t size) {
    bytes samples;
    for (std::size_t i = 0; i < size; ++i) samples.push_back(static_cast<unsigned char>(i * 29));
    return samples;
}

class WavcastTruncated : public Wavcast, public ::testing::WithParamInterface<truncated_case> {};

TEST_P(WavcastTruncated, ConvertsWhatThereIsAndWarns) {
    const truncated_case& c = GetParam();
    write(c.file, c.image());
    const run_result result = convert(c.file, "out.wav");
    EXPECT_EQ(result.status, 0);
    std::smatch total;
    ASSERT_TRUE(std::regex_search(result.out, total, std::regex("Total samples written: (\\d+)\n"))) << result.out;
    std::smatch channels;
    ASSERT_TRUE(std::regex_search(result.out, channels, std::regex("Channels: (\\d+)\n")));
    const std::uint64_t samples = std::stoull(total[1]);
    const std::uint64_t written = samples / std::stoull(channels[1]);
    EXPECT_LT(written, c.announced);
    if (c.written >= 0) {
        EXPECT_EQ(written, static_cast<std::uint64_t>(c.written));
    }
    EXPECT_NE(result.out.find("  Frames: " + std::to_string(c.announced) + "\n"), std::string::npos);
    EXPECT_EQ(result.err, "Warning: the input ends early: " + std::to_string(c.announced) + " frames announced, " +
                              std::to_string(written) + " frames written\n");
    // The output is a finished WAV file of the samples read.
    const bytes file = read_file(path("out.wav"));
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(u32_at(file, 40), samples * boost::endian::load_little_u16(file.data() + 34) / 8);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WavcastTruncated,
    ::testing::Values(
        // 1,000 frames announced, 300 and a half present.
        truncated_case{"cut.wav",
                       [] { return wav_image().fmt(1, 2, 8000, 16).data(stereo16_samples(1202), 4000).image(); },
                       1000, 300},
        truncated_case{"cut.aiff", cut_aiff("aiff_s16.aiff", 4000, 4), 22050, 4000},
        truncated_case{"cut.flac", cut_fixture("flac16.flac", 9000), 22050, -1},
        // The LAME tag of an MP3 file and the header of an MP4 file whose header comes first tell the
        // whole length; the frames of the part that is left are fewer.
        truncated_case{"cut.mp3", cut_fixture("lame.mp3", 5000), 22050, -1},
        truncated_case{"cut22050.mp3", cut_fixture("layer3_22050.mp3", 1400), 11025, -1},
        truncated_case{"cut.m4a", cut_fixture("aac_faststart.m4a", 5000), 22050, -1}));

// A chained Ogg file is converted in the layout of its first link, up to where that layout stops or the
// announced length ends, and the warning says where and why.
TEST_F(Wavcast, ChainedOggStopsWithAWarningThatSaysWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"chain_mono_link.ogg",
         "the input changes format at frame 22050: link 2 of the 2 in its Ogg stream has 1 channel at 44100 Hz, not "
         "2 channels at 44100 Hz; it is read up to there"},
        {"chain_rate_link.ogg",
         "the input changes format at frame 22050: link 2 of the 2 in its Ogg stream has 2 channels at 22050 Hz, not "
         "2 channels at 44100 Hz; it is read up to there"},
    };
    const std::vector<char> link = media_support::fixture_chars("chain_a.raw");
    const bytes expected = written_wav(2, 44100, 16, bytes(link.begin(), link.end()));
    for (const auto& [file, reason] : cases) {
        SCOPED_TRACE(file);
        boost::filesystem::copy_file(media_support::fixture(file), path(file),
                                     boost::filesystem::copy_options::overwrite_existing);
        const run_result result = convert(file, "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "Warning: " + reason + "\n");
        EXPECT_NE(result.out.find("  Frames: 22050\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Total samples written: 44100\n"), std::string::npos) << result.out;
        EXPECT_EQ(read_file(path("out.wav")), expected);
    }
}

// A chain whose middle link is damaged is converted as far as it decodes, its first and last links, with a
// warning that says where data is missing.
TEST_F(Wavcast, DamagedChainGivesItsIntactLinksWithAWarning) {
    boost::filesystem::copy_file(media_support::fixture("chain_zeroed.ogg"), path("chain_zeroed.ogg"),
                                 boost::filesystem::copy_options::overwrite_existing);
    bytes samples;
    for (const char* link : {"noise_link1.raw", "noise_link3.raw"}) {
        const std::vector<char> raw = media_support::fixture_chars(link);
        samples.insert(samples.end(), raw.begin(), raw.end());
    }
    const run_result result = convert("chain_zeroed.ogg", "out.wav");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "Warning: the input is damaged: data of its Ogg stream is missing or does not decode at frame 22050 in link "
              "2; it is read past the damage, 44100 frames in all\n");
    EXPECT_NE(result.out.find("  Frames: " + std::to_string(samples.size() / 4) + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(path("out.wav")), written_wav(2, 44100, 16, samples));
}

// A chain whose last link lost its first page of audio converts as far as it decodes, past the hole, with
// a warning that says where the data is missing and how many frames were read; the run succeeds.
TEST_F(Wavcast, HoleInAnOggChainIsWarnedOf) {
    const std::vector<char> last = media_support::fixture_chars("paged_link3.ogg");
    const std::vector<char> image = ogg_pages::joined({media_support::fixture_chars("paged_link1.ogg"),
                                                       media_support::fixture_chars("paged_link2.ogg"),
                                                       ogg_pages::with_pages_replaced(last, 2, 3, {})});
    write_file(path("hole.ogg"), bytes(image.begin(), image.end()));
    const run_result result = convert("hole.ogg", "out.wav");
    EXPECT_EQ(result.status, 0);
    const std::size_t before = (media_support::fixture_chars("paged_link1.raw").size() +
                                media_support::fixture_chars("paged_link2.raw").size()) / 4;
    const std::size_t written = (read_file(path("out.wav")).size() - 44) / 4;
    EXPECT_EQ(result.err, "Warning: the input is damaged: data of its Ogg stream is missing or does not decode at frame " +
                              std::to_string(before) + " in link 3; it is read past the damage, " +
                              std::to_string(written) + " frames in all\n");
}

// A chain cut inside its second link, inside a page or where a page begins, converts as far as its whole
// pages go, with one warning that the input ends early, naming the link and the frames written; the run
// succeeds.
TEST_F(Wavcast, CutOggChainIsWarnedOf) {
    const std::vector<char> second = media_support::fixture_chars("paged_link2.ogg");
    const std::vector<ogg_pages::page> pages = ogg_pages::pages_of(second);
    const std::vector<char> raw1 = media_support::fixture_chars("paged_link1.raw");
    const std::vector<char> raw2 = media_support::fixture_chars("paged_link2.raw");
    struct cut_case {
        std::size_t bytes;  // of the second link that are left
        std::int64_t frames;  // of the second link that are written
    };
    for (const cut_case c : {cut_case{pages[3].at + 1000, ogg_pages::granule(second, 2)},
                             cut_case{pages[4].at, ogg_pages::granule(second, 3)}}) {
        SCOPED_TRACE(c.bytes);
        const std::vector<char> image = ogg_pages::joined(
            {media_support::fixture_chars("paged_link1.ogg"),
             std::vector<char>(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(c.bytes))});
        write_file(path("cut.ogg"), bytes(image.begin(), image.end()));
        const run_result result = convert("cut.ogg", "out.wav");
        EXPECT_EQ(result.status, 0);
        bytes samples(raw1.begin(), raw1.end());
        samples.insert(samples.end(), raw2.begin(), raw2.begin() + c.frames * 4);
        EXPECT_EQ(read_file(path("out.wav")), written_wav(2, 44100, 16, samples));
        EXPECT_EQ(result.err, "Warning: the input ends early: its Ogg stream is cut off in link 2, " +
                                  std::to_string(samples.size() / 4) + " frames written\n");
    }
}

// A link whose setup header asks libvorbis for huge codebooks is refused alone, with a warning naming it,
// and the links around it are written; a link whose comments fill 14 MB is written whole, with no warning.
TEST_F(Wavcast, CostlyVorbisHeadersCostOneLinkAtMost) {
    const media_support::paged_links fixtures = media_support::load_paged_links();
    const std::vector<char>& first = fixtures.images[0];
    const std::vector<char>& second = fixtures.images[1];
    const std::vector<char>& third = fixtures.images[2];
    const vorbis_packets::link_headers headers = vorbis_packets::headers_of(second);
    const std::vector<char>& raw1 = fixtures.raws[0];
    const std::vector<char>& raw2 = fixtures.raws[1];
    const std::vector<char>& raw3 = fixtures.raws[2];
    const std::vector<std::string> empty_comments((14u << 20) / 4, std::string());
    struct header_case {
        const char* name;
        std::vector<char> second_link;
        std::vector<char> raw2;
        std::string err;
    };
    const std::size_t frames = (raw1.size() + raw3.size()) / 4;
    const header_case cases[] = {
        {"256 huge ordered codebooks, then a fault",
         vorbis_packets::with_headers(second, headers.packets[1], vorbis_packets::huge_ordered_books(256)), {},
         "Warning: the input is damaged: data of its Ogg stream is missing or does not decode at frame " +
             std::to_string(raw1.size() / 4) + " in link 2; it is read past the damage, " + std::to_string(frames) +
             " frames in all\n"},
        {"14 MB of empty comments",
         vorbis_packets::with_headers(second, vorbis_packets::comment_header("vendor", empty_comments), headers.packets[2]),
         raw2, ""},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> image = ogg_pages::joined({first, c.second_link, third});
        write_file(path("in.ogg"), bytes(image.begin(), image.end()));
        const run_result result = convert("in.ogg", "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        bytes samples(raw1.begin(), raw1.end());
        samples.insert(samples.end(), c.raw2.begin(), c.raw2.end());
        samples.insert(samples.end(), raw3.begin(), raw3.end());
        EXPECT_EQ(read_file(path("out.wav")), written_wav(2, 44100, 16, samples));
    }
}

// Each channel of the multichannel fixtures holds a tone of its own, 40 Hz in the first and 10 Hz more in
// each next one. The WAV file holds them in the source's order, the WAV order, whatever order the
// codec keeps them in.
TEST_F(Wavcast, MultichannelOutputIsInWavChannelOrder) {
    for (const std::string file : {"tones3.ogg", "tones4.ogg", "tones5.ogg", "tones6.ogg", "tones7.ogg", "tones8.ogg",
                                   "tones6.flac", "tones6.m4a"}) {
        SCOPED_TRACE(file);
        const run_result result = wavcast({"-i", media_support::fixture(file), "-o", path("out.wav").string()});
        ASSERT_EQ(result.status, 0) << result.err;
        const bytes wav = read_file(path("out.wav"));
        ASSERT_GT(wav.size(), 44u);
        const bool floating = boost::endian::load_little_u16(wav.data() + 20) == 3;
        const std::size_t channels = boost::endian::load_little_u16(wav.data() + 22);
        const std::size_t width = floating ? 4 : 2;
        const std::size_t frames = (wav.size() - 44) / (channels * width);
        std::vector<std::size_t> tones;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            std::vector<double> power(channels);
            for (std::size_t tone = 0; tone < channels; ++tone) {
                const double step = 2 * std::acos(-1.0) * (40.0 + 10.0 * static_cast<double>(tone)) / 44100;
                double re = 0;
                double im = 0;
                for (std::size_t i = 0; i < frames; ++i) {
                    const unsigned char* at = wav.data() + 44 + (i * channels + channel) * width;
                    float value = 0;
                    if (floating) {
                        std::memcpy(&value, at, 4);
                    } else {
                        value = static_cast<std::int16_t>(boost::endian::load_little_u16(at));
                    }
                    re += value * std::cos(step * static_cast<double>(i));
                    im += value * std::sin(step * static_cast<double>(i));
                }
                power[tone] = re * re + im * im;
            }
            tones.push_back(static_cast<std::size_t>(std::max_element(power.begin(), power.end()) - power.begin()));
        }
        std::vector<std::size_t> in_order(channels);
        for (std::size_t i = 0; i < channels; ++i) in_order[i] = i;
        EXPECT_EQ(tones, in_order);
    }
}

// An MP3 stream is converted in the format of the song, with a warning for each run of frames in another
// format, and what follows its last frame adds no frame to the count: no warning that the input ends
// early.
TEST_F(Wavcast, Mp3WarnsOfFormatRunsOnlyAndCountsOnlyFrames) {
    const auto fixture = [](const std::string& name) {
        const std::vector<char> chars = media_support::fixture_chars(name);
        return bytes(chars.begin(), chars.end());
    };
    const auto first_frames = [&](const std::string& name, std::size_t count) {
        bytes out;
        const std::vector<char> stream = media_support::fixture_chars(name);
        for (const std::vector<char>& frame : media_support::layer3_frames(stream)) {
            if (count-- == 0) break;
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    };
    struct mp3_case {
        std::string file;
        bytes image;
        std::string info;
        std::string err;
    };
    const std::vector<mp3_case> cases = {
        {"stray.mp3", concat({first_frames("layer3_11025_bare.mp3", 2), fixture("bare.mp3")}),
         "  Sample rate: 44100 Hz\n  Channels: 2\n  Frames: 28800\n",
         "Warning: frames 0 to 4607 (0.000 s to 0.104 s) of the input have 1 channel at 11025 Hz, not 2 channels at "
         "44100 Hz; they are resampled and remixed\n"},
        {"zeros.mp3", concat({fixture("lame.mp3"), repeat(0, 1000)}), "  Frames: 23087\n", ""},
        {"text.mp3", concat({fixture("lame.mp3"), text("Recorded live.\n")}), "  Frames: 22050\n", ""},
    };
    for (const mp3_case& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file, c.image);
        const run_result result = convert(c.file, "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(c.info), std::string::npos) << result.out;
        EXPECT_EQ(result.err, c.err);
    }
}

// The format and length of an MP3 stream come from the frames that the decoder decodes: bytes between
// the frames (which the demuxer puts at the start of the packet of the frame after them) hide that frame
// from the decoder unless they are zeros, a free-format header is none it decodes, and false frame
// headers of another format inside an ID3v2 tag in the middle of the song decode to nothing. The output
// is ffmpeg's decoding, without a warning.
TEST_F(Wavcast, Mp3FormatAndLengthComeFromFramesThatDecode) {
    const std::vector<char> stream = media_support::fixture_chars("bare5s.mp3");
    const std::vector<std::vector<char>> frames = media_support::layer3_frames(stream);
    const auto between_frames = [&](const bytes& junk) {
        bytes out;
        for (const std::vector<char>& frame : frames) {
            out.insert(out.end(), frame.begin(), frame.end());
            out.insert(out.end(), junk.begin(), junk.end());
        }
        return out;
    };
    // An ID3v2.3 tag of one private frame holding two false Layer III headers (MPEG-2, 24 kHz, mono) in a
    // row, each followed by side information that the decoder refuses, put in the middle of the song.
    const auto tag_in_the_middle = [&] {
        const bytes false_frame = concat({bytes{0xFF, 0xF3, 0x44, 0xC4}, repeat(0xFF, 92)});
        const bytes payload = concat({text("owner"), bytes{0}, repeat('a', 200), false_frame, false_frame, repeat('b', 300)});
        // Sizes of 4 bytes, big-endian: 7 bits a byte in the tag's header, 8 in its frame's.
        const auto size = [](std::size_t value, int bits) {
            bytes out;
            for (int shift = 3 * bits; shift >= 0; shift -= bits)
                out.push_back(static_cast<unsigned char>(value >> shift & ((1u << bits) - 1)));
            return out;
        };
        const bytes tag = concat({text("ID3"), bytes{3, 0, 0}, size(10 + payload.size(), 7), text("PRIV"),
                                  size(payload.size(), 8), bytes{0, 0}, payload});
        bytes out;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i == frames.size() / 2) out.insert(out.end(), tag.begin(), tag.end());
            out.insert(out.end(), frames[i].begin(), frames[i].end());
        }
        return out;
    };
    const std::vector<std::pair<std::string, bytes>> cases = {
        {"free-format-junk.mp3", between_frames({0xFF, 0xFB, 0x00})},
        {"zero-junk.mp3", between_frames({0, 0, 0})},
        {"tag-in-the-middle.mp3", tag_in_the_middle()},
    };
    for (const auto& [file, image] : cases) {
        SCOPED_TRACE(file);
        write(file, image);
        const run_result result = convert(file, "out.wav");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("  Sample rate: 44100 Hz\n  Channels: 2\n"), std::string::npos) << result.out;
        // ffmpeg fails a decoding of which most packets decode to nothing, unless told to take any rate of them.
        const run_result decoded = shell(quoted(FFMPEG_PATH) + " -nostdin -v quiet -y -max_error_rate 1 -f mp3 -i " +
                                         quoted(path(file).string()) + " -f f32le " + quoted(path("ffmpeg.f32").string()));
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        const bytes wav = read_file(path("out.wav"));
        EXPECT_EQ(bytes(wav.begin() + std::min<std::size_t>(44, wav.size()), wav.end()), read_file(path("ffmpeg.f32")));
    }
}

// A listening TCP socket on the loopback address that tells whether anything has connected to it.
class loopback_listener {
public:
    loopback_listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        port_ = ntohs(address.sin_port);
    }
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;
    ~loopback_listener() { close(fd_); }

    int port() const { return port_; }

    // Whether a connection has come in since the last call.
    bool connected() const {
        const int connection = accept(fd_, nullptr, nullptr);
        if (connection < 0) return false;
        close(connection);
        return true;
    }

private:
    int fd_;
    int port_ = 0;
};

// Text formats that make a demuxer open other files or the network, named as MP3 and MP4 files: they fail
// as data the decoder cannot open, at once. A demuxer that followed them would wait on the FIFO or the
// socket until the time limit ended the run, so each run is given one.
TEST_F(Wavcast, ScriptsAndManifestsOpenNothing) {
    ASSERT_EQ(mkfifo(path("beside.wav").c_str(), 0600), 0);
    const loopback_listener listener;
    const std::string port = std::to_string(listener.port());
    struct text_case {
        std::string name;
        std::string content;
    };
    const std::vector<text_case> cases = {
        {"concat", "ffconcat version 1.0\nfile 'beside.wav'\n"},
        {"manifest",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT1S\"\n"
         "     minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
         " <Period>\n"
         "  <AdaptationSet mimeType=\"audio/mp4\">\n"
         "   <Representation id=\"a\" bandwidth=\"128000\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\">\n"
         "    <BaseURL>http://127.0.0.1:" + port + "/a.m4a</BaseURL>\n"
         "   </Representation>\n"
         "  </AdaptationSet>\n"
         " </Period>\n"
         "</MPD>\n"},
        {"session",
         "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=a\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + port +
             " RTP/AVP 14\r\n"},
    };
    for (const text_case& c : cases) {
        for (const std::string extension : {".mp3", ".m4a"}) {
            const std::string file = c.name + extension;
            write(file, text(c.content));
            const run_result result =
                wavcast({"-i", file, "-o", "out.wav"}, "cd " + quoted(dir_.string()) + " && timeout 5 ");
            EXPECT_EQ(result.status, 1) << file;
            EXPECT_EQ(result.err, "\nError during conversion: Could not create the audio file stream.\n") << file;
            EXPECT_FALSE(boost::filesystem::exists(path("out.wav"))) << file;
            EXPECT_FALSE(listener.connected()) << file;
        }
    }
}

// Every input kind, from files made by sox and ffmpeg: the transcript, the WAV form of the input's format,
// and the samples of the reference decoding.
struct input_kind {
    std::string file;
    std::string format;
    std::uint16_t channels;
    std::string duration;
    std::uint16_t tag;
    std::uint16_t bits;
    std::function<bytes()> payload;
};

std::ostream& operator<<(std::ostream& os, const input_kind& k) { return os << k.file; }


// The first `samples` samples of a reference decoding of `width` bytes per sample.
std::function<bytes()> prefix_of(const std::string& name, std::size_t samples, std::size_t width) {
    return [=] {
        const bytes all = fixture_bytes(name);
        return bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(samples * width));
    };
}

// Big-endian samples of the given width in little-endian order.
std::function<bytes()> swapped(const std::string& name, std::size_t width) {
    return [=] {
        bytes all = fixture_bytes(name);
        for (std::size_t i = 0; i + width <= all.size(); i += width) std::reverse(all.begin() + i, all.begin() + i + width);
        return all;
    };
}

class WavcastInputs : public Wavcast, public ::testing::WithParamInterface<input_kind> {};

TEST_P(WavcastInputs, ConvertsToTheWavFormOfTheInput) {
    const input_kind& k = GetParam();
    boost::filesystem::copy_file(media_support::fixture(k.file), path(k.file));
    constexpr std::uint64_t frames = 22050;  // every fixture holds half a second at 44.1 kHz
    const run_result result = convert(k.file, "out.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, transcript(k.file,
                                     "  Format: " + k.format + "\n  Sample rate: 44100 Hz\n  Channels: " +
                                         std::to_string(k.channels) + "\n  Frames: " + std::to_string(frames) +
                                         "\n  Duration: " + k.duration + " seconds\n",
                                     "out.wav", "", frames * k.channels));
    const bytes file = read_file(path("out.wav"));
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 20), k.tag);
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 22), k.channels);
    EXPECT_EQ(u32_at(file, 24), 44100u);
    EXPECT_EQ(boost::endian::load_little_u16(file.data() + 34), k.bits);
    const bytes payload = k.payload();
    EXPECT_EQ(u32_at(file, 40), payload.size());
    EXPECT_TRUE(bytes(file.begin() + 44, file.end()) == payload) << "the samples differ from the reference decoding";
}

// Signed 8-bit input becomes unsigned 8-bit output: sox's unsigned decoding of the same file.
const auto unsigned_aiff8 = [] {
    bytes signed_samples = fixture_bytes("aiff_s8.raw");
    for (unsigned char& b : signed_samples) b ^= 0x80;
    return signed_samples;
};

INSTANTIATE_TEST_SUITE_P(
    Files, WavcastInputs,
    ::testing::Values(
        input_kind{"aiff_s16.aiff", "s16be", 2, "0.5", 1, 16, [] { return fixture_bytes("src16.raw"); }},
        input_kind{"aiff_s8.aiff", "s8be", 1, "0.5", 1, 8, unsigned_aiff8},
        input_kind{"aifc_fl32.aifc", "f32be", 2, "0.5", 3, 32, swapped("aifc_fl32.raw", 4)},
        input_kind{"aifc_sowt.aifc", "s16le", 2, "0.5", 1, 16, [] { return fixture_bytes("src16.raw"); }},
        input_kind{"flac16.flac", "s16le", 2, "0.5", 1, 16, [] { return fixture_bytes("flac16.raw"); }},
        input_kind{"flac24.flac", "s24le", 2, "0.5", 1, 24, [] { return fixture_bytes("src24.raw"); }},
        input_kind{"vorbis.ogg", "s16le", 2, "0.5", 1, 16, [] { return fixture_bytes("vorbis.raw"); }},
        input_kind{"lame.mp3", "f32le", 2, "0.5", 3, 32, prefix_of("lame.f32", 44100, 4)},
        input_kind{"aac.m4a", "f32le", 2, "0.5", 3, 32, prefix_of("aac.f32", 44100, 4)},
        input_kind{"alac16.m4a", "s16le", 2, "0.5", 1, 16, [] { return fixture_bytes("src16.raw"); }}));

// An M4A file whose AAC needs a coding tool that the decoder lacks fails before the output is made,
// instead of giving an empty file and a success.
TEST_F(Wavcast, UndecodableAacFailsBeforeTheOutputIsMade) {
    write("scalable.m4a", media_support::with_audio_object_type(fixture_bytes("aac.m4a"), 6));
    const run_result result = convert("scalable.m4a", "out.wav");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Opening input file: " + path("scalable.m4a").string() + "\n");
    EXPECT_EQ(result.err,
              "\nError during conversion: Could not set the output format. The decoder cannot decode the track's coding.\n");
    EXPECT_FALSE(boost::filesystem::exists(path("out.wav")));
}

// Runs wavcast with its output streams discarded: its exit status and its peak resident set in KiB.
struct measured_run {
    int status;
    long peak_kib;
};

measured_run wavcast_measured(const std::vector<std::string>& arguments) {
    const pid_t child = start_wavcast(arguments);
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return {-1, 0};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// Headers stored compressed cost no more than the same file without them: a compressed MP4 movie header
// is refused before anything is inflated, and the ID3v2 tags before MP3 audio, whose frames may be
// compressed, are passed over unread. The bombs would inflate to 128 MB; a real cover picture of 8 MB
// changes nothing either.
TEST_F(Wavcast, CompressedHeadersAreNotInflated) {
    namespace ch = compressed_headers;
    constexpr std::uint32_t mib = 1 << 20;
    struct header_case {
        std::string file;
        std::string plain;  // the fixture it was made from
        std::function<bytes()> image;
        bool converts;      // to the same output as the plain file; otherwise refused
    };
    const std::vector<header_case> cases = {
        {"compressed.m4a", "aac.m4a", [] { return ch::with_compressed_moov(fixture_bytes("aac.m4a"), 0); }, false},
        {"bomb.m4a", "aac.m4a", [&] { return ch::with_compressed_moov(fixture_bytes("aac.m4a"), 128 * mib); }, false},
        {"bomb.mp3", "lame.mp3", [&] { return ch::with_pictures(fixture_bytes("lame.mp3"), 4, 32 * mib, true); }, true},
        {"cover.mp3", "lame.mp3", [&] { return ch::with_pictures(fixture_bytes("lame.mp3"), 1, 8 * mib, false); }, true},
    };
    for (const header_case& c : cases) {
        const bytes image = c.image();
        EXPECT_LT(image.size(), std::size_t{mib} * (c.file == "cover.mp3" ? 9 : 1)) << c.file;
        write(c.file, image);
        const measured_run plain = wavcast_measured({"-i", media_support::fixture(c.plain), "-o", path("plain.wav").string()});
        ASSERT_EQ(plain.status, 0) << c.plain;
        const measured_run run = wavcast_measured({"-i", path(c.file).string(), "-o", path("out.wav").string()});
        EXPECT_LT(run.peak_kib, plain.peak_kib + 64 * 1024) << c.file;
        if (c.converts) {
            EXPECT_EQ(run.status, 0) << c.file;
            EXPECT_TRUE(read_file(path("out.wav")) == read_file(path("plain.wav"))) << c.file;
        } else {
            const run_result result = convert(c.file, "refused.wav");
            EXPECT_EQ(result.status, 1) << c.file;
            EXPECT_EQ(result.err, "\nError during conversion: Could not create the audio file stream.\n") << c.file;
            EXPECT_FALSE(boost::filesystem::exists(path("refused.wav"))) << c.file;
        }
    }
}

#ifdef AVFORMAT_SONAME

// The FFmpeg libraries are mapped by the first MP3 or MP4 open only: the dynamic loader's own log of the
// files it maps shows whether they were.
TEST_F(Wavcast, LoadsTheFfmpegLibrariesForMp3AndMp4InputOnly) {
    struct load_case {
        std::vector<std::string> arguments;
        bool loads;
    };
    const std::string out = path("out.wav").string();
    const std::vector<load_case> cases = {
        {{"--help"}, false},
        {{"-i", media_support::fixture("src16.wav"), "-o", out}, false},
        {{"-i", media_support::fixture("aiff_s16.aiff"), "-o", out}, false},
        {{"-i", media_support::fixture("flac16.flac"), "-o", out}, false},
        {{"-i", media_support::fixture("vorbis.ogg"), "-o", out}, false},
        {{"-i", media_support::fixture("lame.mp3"), "-o", out}, true},
        {{"-i", media_support::fixture("aac.m4a"), "-o", out}, true},
    };
    for (const load_case& c : cases) {
        const run_result result = wavcast(c.arguments, "LD_DEBUG=files ");
        const std::string& shown = c.arguments.back();
        EXPECT_EQ(result.status, 0) << shown << result.err;
        EXPECT_EQ(result.err.find("file=" AVFORMAT_SONAME " ") != std::string::npos, c.loads) << shown;
        EXPECT_EQ(result.err.find("file=libswresample.so.") != std::string::npos, c.loads) << shown;
    }
}

// When the FFmpeg libraries cannot be loaded, an MP3 or MP4 file is refused with a message that names
// the library at fault, and the process goes on. The dynamic loader finds a stand-in for libavformat
// first: a file that is no library, a real library without any FFmpeg function, and one that needs a
// library that the loader cannot find, which the loader's own text names.
TEST_F(Wavcast, UnloadableFfmpegRefusesMp3AndMp4Input) {
    Dl_info flac{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "FLAC__stream_decoder_new"), &flac), 0);
    struct stand_in {
        std::string name;
        std::function<void(const boost::filesystem::path&)> make;
        std::string message;
    };
    const std::vector<stand_in> stand_ins = {
        {"not a library", [&](const boost::filesystem::path& to) { write_file(to, text("not a library\n")); },
         "Could not load the FFmpeg library " AVFORMAT_SONAME "."},
        {"another library",
         [&](const boost::filesystem::path& to) { boost::filesystem::copy_file(flac.dli_fname, to); },
         "Could not load the FFmpeg library " AVFORMAT_SONAME ": it has no function av_find_input_format."},
        {"a library whose dependency is missing",
         [&](const boost::filesystem::path& to) { boost::filesystem::copy_file(NEEDS_ABSENT_DEPENDENCY_PATH, to); },
         "Could not load a library that the FFmpeg library " AVFORMAT_SONAME " needs: " ABSENT_DEPENDENCY_SONAME
         ": cannot open shared object file: No such file or directory."},
    };
    for (const stand_in& s : stand_ins) {
        const boost::filesystem::path libraries = path("libraries");
        boost::filesystem::remove_all(libraries);
        boost::filesystem::create_directories(libraries);
        s.make(libraries / AVFORMAT_SONAME);
        for (const std::string input : {"lame.mp3", "aac.m4a"}) {
            const run_result result = wavcast({"-i", media_support::fixture(input), "-o", path("out.wav").string()},
                                              "LD_LIBRARY_PATH=" + quoted(libraries.string()) + " ");
            EXPECT_EQ(result.status, 1) << s.name << ", " << input;
            EXPECT_EQ(result.err, "\nError during conversion: " + s.message + "\n") << s.name << ", " << input;
            EXPECT_FALSE(boost::filesystem::exists(path("out.wav"))) << s.name << ", " << input;
        }
    }
}

#endif

}  // namespace
