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
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace media_support {

inline std::string fixture(const std::string& name) { return (boost::filesystem::path(FIXTURE_DIR) / name).string(); }

inline std::vector<char> file_chars(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing file " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<char> fixture_chars(const std::string& name) { return file_chars(fixture(name)); }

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

}  // namespace media_support
