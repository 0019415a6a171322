/*
 * Builds input streams over memory, from raw samples, from another stream's samples or from a
 * whole file image. Each of these constructors first makes a stream without a buffer, then
 * move-assigns a finished one built over the bytes. Raw samples get a container_source, while an
 * image goes to the format device chosen by its container. Copying another stream reads it to its
 * end but does not move from it.
 */
#include "audio/vectorstream.hpp"

#include <iterator>

#include "boostext/iostreams/container_source.hpp"
#include "detail/aiff_source.hpp"
#include "detail/container_source.hpp"
#include "detail/core_audio_source.hpp"
#include "detail/flac_source.hpp"
#include "detail/ogg_source.hpp"
#include "detail/open_container.hpp"
#include "detail/stream_buffer.hpp"
#include "detail/wav_source.hpp"

namespace audio {

namespace {

// The format devices over a file image held in memory; each takes the image over.
struct image_devices {
    using byte_source = boostext::iostreams::container_source<std::vector<char>>;

    // Each factory moves the image out, so one object may serve a single call only.
    std::vector<char> image;

    wav_source<byte_source> wav() { return wav_source<byte_source>(byte_source(std::move(image))); }
    aiff_source<byte_source> aiff() { return aiff_source<byte_source>(byte_source(std::move(image))); }
    flac_vector_source flac() { return flac_vector_source(std::move(image)); }
    ogg_vector_source ogg() { return ogg_vector_source(std::move(image)); }
    mp3_vector_source mp3() { return mp3_vector_source(std::move(image)); }
    mp4_vector_source mp4() { return mp4_vector_source(std::move(image)); }
};

// A stream over raw samples, with a record of type Info copied from the one given.
template <class Stream, class Info>
Stream raw_stream(std::vector<char> samples, const Info& info) {
    return Stream(make_stream_buffer(container_source<std::vector<char>, Info>(std::move(samples), info),
                                     stream_buffer_frames),
                  make_info(info));
}

// Every sample byte that the source delivers from its start.
std::vector<char> read_all(istream& source) {
    // Rewinds first, so the source's current position does not matter; the bytes are then taken
    // straight from the buffer, without setting the source's eofbit.
    source.seekg(0);
    return std::vector<char>(std::istreambuf_iterator<char>(source.rdbuf()), std::istreambuf_iterator<char>());
}

}  // namespace

ivectorstream::ivectorstream() : ivectorstream(nullptr, make_info(istream_info{})) {}

ivectorstream::ivectorstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<istream_info> info)
    : istream(std::move(streambuf), std::move(info)) {}

ivectorstream::ivectorstream(std::vector<char> samples, const istream_info& info) : ivectorstream() {
    *this = raw_stream<ivectorstream>(std::move(samples), info);
}

ivectorstream::ivectorstream(istream&& source) : ivectorstream() {
    if (!source.good()) return;
    std::vector<char> samples = read_all(source);
    *this = ivectorstream(std::move(samples), source.info());
}

ifvectorstream::ifvectorstream() : ifvectorstream(nullptr, make_info(ifstream_info{})) {}

ifvectorstream::ifvectorstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ifstream_info> info)
    : istream(std::move(streambuf), std::move(info)) {}

ifvectorstream::ifvectorstream(std::vector<char> samples, const ifstream_info& info) : ifvectorstream() {
    *this = raw_stream<ifvectorstream>(std::move(samples), info);
}

ifvectorstream::ifvectorstream(std::vector<char> image, ifstream_info::container_type container) : ifvectorstream() {
    *this = detail::open_container<ifvectorstream>(container, image_devices{std::move(image)});
}

ifvectorstream::ifvectorstream(ifstream&& source) : ifvectorstream() {
    if (!source.good()) return;
    std::vector<char> samples = read_all(source);
    // The copy keeps the common file fields; chunk data of a derived record is dropped.
    ifstream_info info(source.info());
    const std::uint64_t frame_bytes = info.bytes_per_frame();
    // The count follows the bytes delivered, not the source's record: 4002 bytes in 4-byte frames
    // give 1000, the partial frame uncounted. The zero test prevents a division by zero.
    info.num_frames(frame_bytes == 0 ? 0 : samples.size() / frame_bytes);
    *this = ifvectorstream(std::move(samples), info);
}

// The cast holds because the constructors accept only an ifstream_info or a type derived from it.
const ifstream_info& ifvectorstream::info() const { return static_cast<const ifstream_info&>(istream::info()); }

}  // namespace audio
