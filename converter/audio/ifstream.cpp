/*
 * Turns a path, a caller's backend or a source of decoded samples into an input stream. A path
 * alone is first mapped to a container by its extension; with the container known, a small factory
 * struct is handed to detail::open_container, which gets from it the device for that format. The
 * result is then moved into the stream under construction. A source of decoded samples skips the
 * container choice and is wrapped directly. The same extension lookup answers can_read_file, so
 * that check and the path constructor agree on which names are accepted.
 */
#include "audio/ifstream.hpp"

#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "boostext/iostreams/custom_source.hpp"
#include "detail/aiff_source.hpp"
#include "detail/core_audio_source.hpp"
#include "detail/flac_source.hpp"
#include "detail/ogg_source.hpp"
#include "detail/open_container.hpp"
#include "detail/source_impl.hpp"
#include "detail/stream_buffer.hpp"
#include "detail/wav_source.hpp"

namespace audio {

namespace {

using container_type = ifstream_info::container_type;

constexpr auto file_mode = std::ios_base::in | std::ios_base::binary;

// The format devices of files opened by path.
struct file_devices {
    // Refers to the caller's string, so the struct must not outlive it. The path constructor uses
    // it as a temporary within a single expression.
    const std::string& path;
    std::size_t stream_index;

    wav_file_source wav() const { return wav_file_source(boost::filesystem::path(path), file_mode); }
    aiff_file_source aiff() const { return aiff_file_source(boost::filesystem::path(path), file_mode); }
    flac_file_source flac() const { return flac_file_source(path); }
    ogg_file_source ogg() const { return ogg_file_source(path); }
    mp3_file_source mp3() const { return mp3_file_source(path); }
    mp4_file_source mp4() const { return mp4_file_source(path, stream_index); }
};

// The format devices over a caller-supplied backend; each takes the backend over.
struct backend_devices {
    using byte_source = boostext::iostreams::custom_source<custom_backend_source>;

    // Each method below moves this pointer out, so one object can open one device; a second call
    // would pass on a null pointer.
    std::unique_ptr<custom_backend_source> backend;
    std::size_t stream_index;

    wav_source<byte_source> wav() { return wav_source<byte_source>(std::move(backend)); }
    aiff_source<byte_source> aiff() { return aiff_source<byte_source>(std::move(backend)); }
    source_impl<flac_source<byte_source>> flac() { return held<flac_source<byte_source>>(); }
    source_impl<ogg_source<byte_source>> ogg() { return held<ogg_source<byte_source>>(); }
    source_impl<core_audio_source<byte_source>> mp3() {
        return held<core_audio_source<byte_source>>(container_type::mp3, std::uint64_t{0});
    }
    source_impl<core_audio_source<byte_source>> mp4() {
        return held<core_audio_source<byte_source>>(container_type::mp4, std::uint64_t{stream_index});
    }

    // A decoder on the heap, where it stays.
    template <class Decoder, class... Args>
    source_impl<Decoder> held(Args... args) {
        return source_impl<Decoder>(std::make_unique<Decoder>(byte_source(std::move(backend)), args...));
    }
};

// A nonzero index is refused rather than ignored: index 1 with a WAV container throws, while with
// MP4 it goes on to the reader. The constructors call this before anything is opened.
void check_stream_index(container_type container, std::size_t stream_index) {
    if (stream_index != 0 && container != container_type::mp4) throw std::runtime_error("Unsupported stream index");
}

// The map's keys must be lower case and include the dot, because the extension is lowered before
// the search: an existing "Song.WAV" is looked up as ".wav". A missing file and an unknown
// extension both give nullopt.
template <class Container>
std::optional<Container> lookup_container(const std::string& path, const std::map<std::string, Container>& map) {
    const std::string extension = extension_from_url(path);
    if (extension.empty()) return std::nullopt;
    const auto found = map.find(boost::algorithm::to_lower_copy(extension));
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

ifstream::ifstream() : ifstream(nullptr, make_info(ifstream_info{})) {}

ifstream::ifstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ifstream_info> info)
    : istream(std::move(streambuf), std::move(info)) {}

// Delegating to the default constructor first makes *this a complete stream, which the move
// assignment below needs. A path that is not an existing regular file has no container either, so
// it ends in the same exception as an unknown extension.
ifstream::ifstream(const std::string& path) : ifstream() {
    const std::optional<container_type> container = ifstream_container(path);
    if (!container) throw std::runtime_error("Unsupported file extension");
    *this = ifstream(path, *container, 0);
}

ifstream::ifstream(const std::string& path, container_type container, std::size_t stream_index) : ifstream() {
    check_stream_index(container, stream_index);
    *this = detail::open_container<ifstream>(container, file_devices{path, stream_index});
}

ifstream::ifstream(std::unique_ptr<custom_backend_source> backend, container_type container, std::size_t stream_index)
    : ifstream() {
    check_stream_index(container, stream_index);
    *this = detail::open_container<ifstream>(container, backend_devices{std::move(backend), stream_index});
}

ifstream::ifstream(std::unique_ptr<istream_source<ifstream>> source) : ifstream() {
    // The record is copied before the source is moved into the stream buffer. Doing both in one
    // call would leave their order open, and info() could then be called through an emptied
    // pointer.
    auto info = make_info(ifstream_info(source->info()));
    *this = ifstream(make_stream_buffer(source_impl<istream_source<ifstream>>(std::move(source)), stream_buffer_frames),
                     std::move(info));
}

// The cast is valid because the constructor that takes a buffer accepts only an ifstream_info as
// the record.
const ifstream_info& ifstream::info() const { return static_cast<const ifstream_info&>(istream::info()); }

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::map<std::string, container_type>& ifstream_supported_formats() {
    static const std::map<std::string, container_type> formats = {
        {".aif", container_type::aiff}, {".aiff", container_type::aiff}, {".aifc", container_type::aiff},
        {".flac", container_type::flac}, {".mp3", container_type::mp3},  {".mp4", container_type::mp4},
        {".m4a", container_type::mp4},   {".ogg", container_type::ogg},  {".wav", container_type::wav},
        {".wave", container_type::wav}};
    return formats;
}

// Looks at the file system as well as the name: a directory called "x.wav" gives an empty string,
// and so does a path that does not exist.
std::string extension_from_url(const std::string& path) {
    const boost::filesystem::path file(path);
    if (!boost::filesystem::is_regular_file(boost::filesystem::status(file))) return {};
    return file.extension().string();
}

std::optional<container_type> ifstream_container(const std::string& path) {
    return lookup_container(path, ifstream_supported_formats());
}

// Knows only the two WAV extensions, so ".aiff", which is accepted for input, yields nullopt here.
std::optional<ofstream_info::container_type> ofstream_container(const std::string& path) {
    static const std::map<std::string, ofstream_info::container_type> formats = {
        {".wav", ofstream_info::container_type::wav}, {".wave", ofstream_info::container_type::wav}};
    return lookup_container(path, formats);
}

// Judges by existence and extension alone; the contents are not opened, so opening the file can
// still fail.
bool can_read_file(const std::string& path) { return ifstream_container(path).has_value(); }

// The container is tested before it is dereferenced; an empty set accepts nothing.
bool can_read_file(const std::string& path, const std::set<container_type>& containers) {
    const std::optional<container_type> container = ifstream_container(path);
    return container && containers.count(*container) != 0;
}

// The comparison is case-sensitive and looks at the prefix only.
bool is_itunes_url(const std::string& url) { return boost::algorithm::starts_with(url, "ipod-library://"); }

}  // namespace audio
