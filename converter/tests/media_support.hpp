#pragma once

// Helpers of the tests that read encoded audio: the fixtures made at build time by make_fixtures.sh,
// reading devices and streams to their end, and failure messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "audio/custom_backend_source.hpp"

namespace media_support {

inline std::string fixture(const std::string& name) { return (boost::filesystem::path(FIXTURE_DIR) / name).string(); }

inline std::vector<char> file_chars(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing file " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<char> fixture_chars(const std::string& name) { return file_chars(fixture(name)); }

// The three three-second Ogg Vorbis links of the fixtures, each a file of its own, and each one's decode.
struct paged_links {
    std::vector<std::vector<char>> images;
    std::vector<std::vector<char>> raws;
};

inline paged_links load_paged_links() {
    paged_links links;
    for (int i = 1; i <= 3; ++i) {
        links.images.push_back(fixture_chars("paged_link" + std::to_string(i) + ".ogg"));
        links.raws.push_back(fixture_chars("paged_link" + std::to_string(i) + ".raw"));
    }
    return links;
}

// Everything a device delivers, read in requests of the given size until it reports the end.
template <class Device>
std::vector<char> read_device(Device& device, std::streamsize request = 16384) {
    std::vector<char> out;
    std::vector<char> buffer(static_cast<std::size_t>(request));
    for (std::streamsize n; (n = device.read(buffer.data(), request)) > 0;)
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    return out;
}

// Everything a stream delivers from where it stands.
inline std::vector<char> read_stream(std::istream& stream) {
    return std::vector<char>(std::istreambuf_iterator<char>(stream.rdbuf()), std::istreambuf_iterator<char>());
}

// The message of the runtime error that the action throws, or "" when it throws none.
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// 32-bit little-endian floats.
inline std::vector<float> floats(const std::vector<char>& raw) {
    std::vector<float> out(raw.size() / sizeof(float));
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// The largest absolute difference between two signals over the length of the shorter.
inline double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(double{a[i]} - b[i]));
    return worst;
}

// The frames of a Layer III stream that starts with a frame and holds nothing else (no tags).
inline std::vector<std::vector<char>> layer3_frames(const std::vector<char>& stream) {
    static constexpr int mpeg1_rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int mpeg2_rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int sample_rates[] = {44100, 48000, 32000};
    std::vector<std::vector<char>> frames;
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        std::uint32_t header = 0;
        for (std::size_t i = 0; i < 4; ++i) header = header << 8 | static_cast<unsigned char>(stream[at + i]);
        const unsigned version = (header >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
        if ((header >> 21) != 0x7FF || ((header >> 17) & 3) != 1) throw std::runtime_error("not a Layer III frame");
        const int rate = sample_rates[(header >> 10) & 3] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const int kbps = (version == 3 ? mpeg1_rates : mpeg2_rates)[(header >> 12) & 15];
        const std::size_t size = (version == 3 ? 144 : 72) * kbps * 1000 / rate + ((header >> 9) & 1);
        frames.emplace_back(stream.begin() + at, stream.begin() + std::min(at + size, stream.size()));
        at += size;
    }
    return frames;
}

// A fixture file, the raw samples that sox decodes from it, and the record it must give.
struct fixture_case {
    std::string file;
    std::string raw;
    std::string format;
    std::uint64_t channels;
};

inline std::ostream& operator<<(std::ostream& os, const fixture_case& c) { return os << c.file; }

// An MP4 image of AAC audio whose decoder configuration names another audio object type: the first five
// bits of the configuration in the 'esds' box, which holds an elementary stream descriptor (tag 3) with
// a decoder configuration descriptor (tag 4) and, 13 bytes into that, the decoder-specific one (tag 5).
template <class Image>
Image with_audio_object_type(Image image, unsigned object_type) {
    const std::string esds = "esds";
    auto at = std::search(image.begin(), image.end(), esds.begin(), esds.end());
    if (at == image.end()) throw std::runtime_error("no esds box");
    at += 4 + 4;  // the type, the version and flags
    const auto enter = [&](unsigned tag) {
        if (at == image.end() || static_cast<unsigned char>(*at) != tag) throw std::runtime_error("unexpected esds layout");
        ++at;
        while (static_cast<unsigned char>(*at++) & 0x80) {
        }
    };
    enter(3);
    at += 3;  // the stream identifier and flags
    enter(4);
    at += 13;  // object type indication, stream type, buffer size, bit rates
    enter(5);
    const unsigned first = static_cast<unsigned char>(*at);
    *at = static_cast<typename Image::value_type>((object_type << 3) | (first & 0x07));
    return image;
}

// A caller-supplied backend over a file image in memory. Subclasses make it fail: `before_seek` sees
// each seek's target and `before_read` each read's position and size before the backend acts.
class image_backend : public audio::custom_backend_source {
public:
    explicit image_backend(std::vector<char> image) : image_(std::move(image)) {}

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) override {
        const std::streamoff base = direction == std::ios_base::beg ? 0 : direction == std::ios_base::cur ? position_ : size();
        if (base + offset < 0) return -1;
        before_seek(base + offset, direction);
        position_ = base + offset;
        return position_;
    }

    std::streamsize read(char* destination, std::streamsize n) override {
        before_read(position_, n);
        const std::streamsize count = std::max<std::streamsize>(0, std::min<std::streamsize>(n, size() - position_));
        if (count == 0) return -1;
        std::copy_n(image_.begin() + position_, count, destination);
        position_ += count;
        return count;
    }

protected:
    virtual void before_seek(std::streamoff /*target*/, std::ios_base::seekdir /*direction*/) {}
    virtual void before_read(std::streamoff /*position*/, std::streamsize /*n*/) {}

private:
    std::streamoff size() const { return static_cast<std::streamoff>(image_.size()); }

    std::vector<char> image_;
    std::streamoff position_ = 0;
};

}  // namespace media_support
