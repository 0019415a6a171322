#include "audio/ifstream.hpp"

#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "detail/stream_buffer.hpp"
#include "detail/wav_source.hpp"

namespace audio {

namespace {

using container_type = ifstream_info::container_type;

constexpr std::size_t buffer_frames = 4096;

template <class Device>
ifstream open_device(Device device) {
    auto info = make_info(device.info());
    auto streambuf = make_stream_buffer(std::move(device), buffer_frames);
    return ifstream(std::move(streambuf), std::move(info));
}

template <class Container>
std::optional<Container> lookup_container(const std::string& path, const std::map<std::string, Container>& map) {
    const std::string extension = extension_from_url(path);
    if (extension.empty()) return std::nullopt;
    const auto found = map.find(boost::algorithm::to_lower_copy(extension));
    if (found == map.end()) return std::nullopt;
    return found->second;
}

[[noreturn]] void not_yet_readable(const char* format) {
    throw std::runtime_error(std::string(format) + " input is not supported yet");
}

}  // namespace

ifstream::ifstream() : ifstream(nullptr, make_info(ifstream_info{})) {}

ifstream::ifstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ifstream_info> info)
    : istream(std::move(streambuf), std::move(info)) {}

ifstream::ifstream(const std::string& path) : ifstream() {
    const std::optional<container_type> container = ifstream_container(path);
    if (!container) throw std::runtime_error("Unsupported file extension");
    *this = ifstream(path, *container, 0);
}

ifstream::ifstream(const std::string& path, container_type container, std::size_t stream_index) : ifstream() {
    if (stream_index != 0 && container != container_type::mp4) throw std::runtime_error("Unsupported stream index");
    const boost::filesystem::path file(path);
    switch (container) {
        case container_type::wav:
            *this = open_device(wav_file_source(file, std::ios_base::in | std::ios_base::binary));
            return;
        case container_type::aiff:
            not_yet_readable("AIFF");
        case container_type::flac:
            not_yet_readable("FLAC");
        case container_type::mp3:
            not_yet_readable("MP3");
        case container_type::mp4:
            not_yet_readable("MP4");
        case container_type::ogg:
            not_yet_readable("Ogg Vorbis");
    }
    throw std::runtime_error("Unsupported container_type");
}

const ifstream_info& ifstream::info() const { return static_cast<const ifstream_info&>(istream::info()); }

const std::map<std::string, container_type>& ifstream_supported_formats() {
    static const std::map<std::string, container_type> formats = {
        {".aif", container_type::aiff}, {".aiff", container_type::aiff}, {".aifc", container_type::aiff},
        {".flac", container_type::flac}, {".mp3", container_type::mp3},  {".mp4", container_type::mp4},
        {".m4a", container_type::mp4},   {".ogg", container_type::ogg},  {".wav", container_type::wav},
        {".wave", container_type::wav}};
    return formats;
}

std::string extension_from_url(const std::string& path) {
    const boost::filesystem::path file(path);
    if (!boost::filesystem::is_regular_file(boost::filesystem::status(file))) return {};
    return file.extension().string();
}

std::optional<container_type> ifstream_container(const std::string& path) {
    return lookup_container(path, ifstream_supported_formats());
}

std::optional<ofstream_info::container_type> ofstream_container(const std::string& path) {
    static const std::map<std::string, ofstream_info::container_type> formats = {
        {".wav", ofstream_info::container_type::wav}, {".wave", ofstream_info::container_type::wav}};
    return lookup_container(path, formats);
}

bool can_read_file(const std::string& path) { return ifstream_container(path).has_value(); }

bool can_read_file(const std::string& path, const std::set<container_type>& containers) {
    const std::optional<container_type> container = ifstream_container(path);
    return container && containers.count(*container) != 0;
}

bool is_itunes_url(const std::string& url) { return boost::algorithm::starts_with(url, "ipod-library://"); }

}  // namespace audio
