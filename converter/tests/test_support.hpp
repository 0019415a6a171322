#pragma once

// Helpers shared by the converter tests: temporary directories, files, WAV images built chunk by chunk,
// and running programs with their output captured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "pcm/format.hpp"

namespace test_support {

using bytes = std::vector<unsigned char>;

inline void append_le(bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline bytes le16(std::uint16_t v) { bytes b; append_le(b, v, 2); return b; }
inline bytes le32(std::uint32_t v) { bytes b; append_le(b, v, 4); return b; }

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes repeat(unsigned char value, std::size_t count) { return bytes(count, value); }

// The 16-byte sub-format GUIDs of an extensible "fmt " chunk.
inline bytes pcm_guid() {
    return {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}
inline bytes float_guid() {
    return {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}

// Payload of a 16-byte "fmt " chunk; block align and byte rate follow from the other fields unless given.
inline bytes fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                         int block_align = -1) {
    const std::uint16_t align =
        block_align >= 0 ? static_cast<std::uint16_t>(block_align) : static_cast<std::uint16_t>(channels * bits / 8);
    return concat({le16(tag), le16(channels), le32(rate), le32(rate * align), le16(align), le16(bits)});
}

// Payload of a 40-byte extensible "fmt " chunk.
inline bytes extensible_payload(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const bytes& guid,
                                std::uint16_t extension_size = 22) {
    return concat({fmt_payload(0xFFFE, channels, rate, bits), le16(extension_size), le16(bits), le32(0), guid});
}

// Builds a RIFF/WAVE image chunk by chunk.
class wav_image {
public:
    wav_image() : bytes_(concat({text("RIFF"), le32(0), text("WAVE")})) {}

    // A chunk whose size field holds the payload length (or `declared_size`), padded to an even length.
    wav_image& chunk(const std::string& id, const bytes& payload, long long declared_size = -1) {
        append(text(id));
        append(le32(declared_size >= 0 ? static_cast<std::uint32_t>(declared_size)
                                       : static_cast<std::uint32_t>(payload.size())));
        append(payload);
        if (payload.size() % 2 != 0) bytes_.push_back(0);
        return *this;
    }

    wav_image& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
        return chunk("fmt ", fmt_payload(tag, channels, rate, bits));
    }

    wav_image& data(const bytes& samples, long long declared_size = -1) {
        return chunk("data", samples, declared_size);
    }

    // Raw bytes, such as an unpadded tail.
    wav_image& append(const bytes& raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }

    // The image, with the RIFF size field holding the length of what follows it.
    bytes image() const {
        bytes out = bytes_;
        const bytes size = le32(static_cast<std::uint32_t>(out.size() - 8));
        std::copy(size.begin(), size.end(), out.begin() + 4);
        return out;
    }

private:
    bytes bytes_;
};

inline bytes read_file(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const boost::filesystem::path& path, const bytes& content) {
    std::ofstream out(path.string(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline std::string read_text(const boost::filesystem::path& path) {
    const bytes content = read_file(path);
    return std::string(content.begin(), content.end());
}

// A fixture with a fresh temporary directory per test.
class temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("wavcast-test-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    boost::filesystem::path path(const std::string& name) const { return dir_ / name; }

    boost::filesystem::path write(const std::string& name, const bytes& content) const {
        write_file(path(name), content);
        return path(name);
    }

    boost::filesystem::path dir_;
};

// A FIFO made at `path` whose reader, on a thread of its own, takes everything that writers put in it.
class fifo_reader {
public:
    explicit fifo_reader(const boost::filesystem::path& path) : path_(path.string()) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
        thread_ = std::thread([this] {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            char block[65536];
            ssize_t got = 0;
            while (fd >= 0 && (got = ::read(fd, block, sizeof block)) > 0) content_.insert(content_.end(), block, block + got);
            if (fd >= 0) ::close(fd);
            done_ = true;
        });
    }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;
    ~fifo_reader() { finish(); }

    // What was read, once every writer has closed the FIFO. A reader still waiting for a writer that
    // never came is let go with nothing.
    const bytes& finish() {
        while (!done_) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (thread_.joinable()) thread_.join();
        return content_;
    }

private:
    std::string path_;
    bytes content_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The sample format of the given name.
inline pcm::runtime_format format_named(const std::string& name) {
    for (const pcm::runtime_format& format : pcm::formats()) {
        if (pcm::to_string(format) == name) return format;
    }
    throw std::invalid_argument(name);
}

// The description of an output file of the given sample format, channel count and rate.
template <class Info>
Info output_info(const std::string& format, unsigned channels, unsigned rate) {
    Info info;
    info.format(format_named(format));
    info.num_channels(channels);
    info.sample_rate(rate);
    return info;
}

}  // namespace test_support
