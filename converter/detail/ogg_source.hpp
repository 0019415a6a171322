#pragma once

// The header's own stdio-based callback tables are not used.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "audio/stream_info.hpp"
#include "boostext/iostreams/container_source.hpp"
#include "detail/callback_guard.hpp"
#include "detail/file_source.hpp"
#include "detail/position.hpp"
#include "detail/source_impl.hpp"

namespace audio {

// The Ogg Vorbis decoder device: decodes the Vorbis stream read from a byte source into interleaved
// signed 16-bit little-endian samples.
//
// The file is opened twice over the same byte source. libvorbisfile's open of a seekable stream scans the
// whole chain, and gives the record (the links, their layouts and lengths); that handle never decodes.
// The samples come from a second handle opened without a seek callback, which reads the bytes forward
// from the start as a stream, the way a player does: libvorbisfile is never asked to seek (its seeking
// can corrupt memory on a crafted file, and its open of a chain may leave it standing in a later link).
// Where the scan refuses the file (a chain with a damaged link), the record is what a first forward
// reading decodes, and the file is told to be damaged.
//
// libvorbisfile keeps the device's address for the file's whole life, so a device never moves: it is
// made on the heap and held through a pointer (source_impl and the holders below).
template <class ByteSource>
class ogg_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    // Takes the byte source and opens the Vorbis stream; throws when it cannot be decoded.
    explicit ogg_source(ByteSource source);
    ogg_source(const ogg_source&) = delete;
    ogg_source& operator=(const ogg_source&) = delete;

    // Hands out up to n bytes of decoded samples, in whole frames; 0 once none remain.
    std::streamsize read(char* destination, std::streamsize n);

    // Moves to a byte position of the decoded samples, limited to [0, total]; returns the position in
    // force, which a seek past the samples that decode leaves unchanged. The decoder is never asked to
    // seek: a seek forward decodes up to the target, and a seek back opens the stream anew and decodes up
    // to it from the start.
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction);

    ifstream_info info() const { return info_; }

    // Why the samples ended before the input did, once a read has met it: a link of a chained stream in
    // another layout than the record's, or decoded data past the length that the stream announces; and,
    // from the open on, that the input is damaged where its record comes from a forward reading. Empty
    // while nothing of the kind was met.
    std::string stop_reason() const;

private:
    struct vorbis_file_closer {
        void operator()(OggVorbis_File* file) const {
            ov_clear(file);
            delete file;
        }
    };

    static ogg_source& self(void* datasource) { return *static_cast<ogg_source*>(datasource); }

    // Whether a result of ov_read tells of damage that the decoder reads past: a hole in the data (pages
    // lost or corrupt), or a link whose headers do not decode, whose pages it then skips, each telling that
    // it holds no Vorbis header, up to the next link.
    static bool damage(long result) { return result == OV_HOLE || result == OV_EBADHEADER || result == OV_ENOTVORBIS; }

    static std::size_t readCallback(void* destination, std::size_t size, std::size_t count, void* datasource);
    static int seekCallback(void* datasource, ogg_int64_t offset, int whence);
    static long tellCallback(void* datasource);

    // Opens the file through libvorbisfile, with the seek and tell callbacks or without them; empty
    // when libvorbisfile refuses it.
    using vorbis_file = std::unique_ptr<OggVorbis_File, vorbis_file_closer>;
    vorbis_file open_file(bool seekable);
    // The same without the seek and tell callbacks; throws when it cannot be opened.
    vorbis_file open_forward();
    // Opens the decoder at the first byte of the file.
    void open();
    // Decodes and drops samples up to a frame-aligned byte position, from the decoder's own; false when
    // the samples that decode in the record's layout end before it.
    bool decode_up_to(std::streamoff target);
    void readInfo();
    // The record where the seekable open refuses the file: the layout of the first link, and the frames
    // that a forward reading decodes in it, up to the first link in another layout.
    void read_forward_info();
    // Takes the sample rate, channel count and bit rate of the first link into info().
    void take_layout(OggVorbis_File* file);
    // Whether a header has the layout that info() describes.
    bool has_stream_layout(const vorbis_info* vorbis) const;
    // Whether the samples that the decoder has just handed out, from the link it reports, belong to the
    // record: a link before the first one in another layout, decoded with the record's layout.
    bool decodes_in_layout(int link) const;
    // The byte length of the samples that the record announces, limited to the largest whole frame that
    // a byte offset can reach.
    std::streamoff total_bytes() const;
    // Called at the announced end: records why the decoder still has samples, if it has.
    void check_past_end();
    // Records why the samples stop at a byte position, where the decoder has handed out samples of a
    // link that the record does not describe, or past the length that it announces.
    void stop_at_link(int link, std::streamoff at);

    ByteSource source_;
    std::streamoff position_ = 0;
    // The bytes of samples that the decoder has handed out since it opened the stream: where it stands,
    // which position_ follows except after a seek to a target inside a frame, and a look past the end.
    std::streamoff decoded_ = 0;
    // Each decoder state refers to itself, so it stays where it was opened. The seekable open, kept for
    // the links' headers and lengths, and the forward-only decoder.
    vorbis_file layout_;
    vorbis_file vorbis_file_;
    ifstream_info info_;
    // The first link of a chained stream that is not in the record's layout; the samples end before it.
    long first_other_link_ = 0;
    // Whether the record comes from a forward reading: the seekable open refused the file.
    bool forward_record_ = false;
    std::string stop_reason_;
    detail::callback_guard guard_;
};

// An Ogg Vorbis file opened by path.
class ogg_file_source : public file_decoder_source<ogg_source> {
public:
    explicit ogg_file_source(const std::string& path) : source_impl(make_file_decoder<ogg_source>(path)) {}
};

// An Ogg Vorbis file image held in memory.
class ogg_vector_source : public vector_decoder_source<ogg_source> {
public:
    explicit ogg_vector_source(std::vector<char> image) : source_impl(make_vector_decoder<ogg_source>(std::move(image))) {}
};

template <class ByteSource>
ogg_source<ByteSource>::ogg_source(ByteSource source) : source_(std::move(source)) {
    layout_ = open_file(true);
    if (layout_) {
        readInfo();
    } else {
        read_forward_info();
    }
    open();
}

template <class ByteSource>
typename ogg_source<ByteSource>::vorbis_file ogg_source<ByteSource>::open_file(bool seekable) {
    source_.seek(0, std::ios_base::beg);
    const ov_callbacks callbacks = {readCallback, seekable ? seekCallback : nullptr, nullptr,
                                    seekable ? tellCallback : nullptr};
    // A file that fails to open has been cleared by libvorbisfile already.
    auto file = std::make_unique<OggVorbis_File>();
    const int opened = ov_open_callbacks(this, file.get(), nullptr, 0, callbacks);
    vorbis_file held(opened == 0 ? file.release() : nullptr);
    guard_.rethrow();
    return held;
}

template <class ByteSource>
typename ogg_source<ByteSource>::vorbis_file ogg_source<ByteSource>::open_forward() {
    vorbis_file file = open_file(false);
    if (!file) throw std::runtime_error("Could not open file.");
    return file;
}

template <class ByteSource>
void ogg_source<ByteSource>::open() {
    // The old decoder goes first: both would hold their buffers at once otherwise.
    vorbis_file_.reset();
    vorbis_file_ = open_forward();
    decoded_ = 0;
}

template <class ByteSource>
void ogg_source<ByteSource>::readInfo() {
    OggVorbis_File* file = layout_.get();
    if (ov_info(file, -1) == nullptr) throw std::runtime_error("Could not retreive vorbis info.");
    if (ov_pcm_total(file, -1) <= 0) throw std::runtime_error("Invalid / Empty File");
    take_layout(file);
    // A chain is delivered up to its first link in another layout, and announces the frames before it.
    const long links = ov_streams(file);
    std::uint64_t frames = 0;
    first_other_link_ = links;
    for (int link = 0; link < links; ++link) {
        if (!has_stream_layout(ov_info(file, link))) {
            first_other_link_ = link;
            break;
        }
        const ogg_int64_t link_frames = ov_pcm_total(file, link);
        if (link_frames > 0) frames = static_cast<std::uint64_t>(detail::add_saturated(static_cast<std::streamoff>(frames), link_frames));
    }
    if (frames == 0) throw std::runtime_error("Invalid / Empty File");
    info_.num_frames(frames);
}

template <class ByteSource>
void ogg_source<ByteSource>::read_forward_info() {
    vorbis_file_ = open_forward();
    take_layout(vorbis_file_.get());
    forward_record_ = true;
    // The samples that decode in the first link's layout, holes skipped, up to the first link in another
    // one: what the reads deliver. Past the most that a WAV file holds the count stops, since no output
    // could take more.
    constexpr std::streamoff most_bytes = std::streamoff{1} << 32;
    first_other_link_ = std::numeric_limits<long>::max();
    std::array<char, 4096> scratch;
    std::streamoff bytes = 0;
    while (bytes < most_bytes) {
        int link = 0;
        const long got = ov_read(vorbis_file_.get(), scratch.data(), static_cast<int>(scratch.size()), 0, 2, 1, &link);
        guard_.rethrow();
        if (damage(got)) continue;
        if (got <= 0) break;
        if (!has_stream_layout(ov_info(vorbis_file_.get(), -1))) {
            first_other_link_ = link;
            break;
        }
        bytes += got;
    }
    const auto frames = static_cast<std::uint64_t>(bytes) / info_.bytes_per_frame();
    if (frames == 0) throw std::runtime_error("Could not open file.");
    info_.num_frames(frames);
}

template <class ByteSource>
void ogg_source<ByteSource>::take_layout(OggVorbis_File* file) {
    const vorbis_info* vorbis = ov_info(file, -1);
    if (vorbis == nullptr) throw std::runtime_error("Could not retreive vorbis info.");
    if (vorbis->channels < 1 || vorbis->channels > 255)
        throw std::runtime_error("Invalid number of channels: " + std::to_string(vorbis->channels));
    if (vorbis->rate < 8000 || vorbis->rate > 192000)
        throw std::runtime_error("Invalid sample rate: " + std::to_string(vorbis->rate));

    info_.lossless(false);
    info_.sample_rate(static_cast<std::uint64_t>(vorbis->rate));
    info_.num_channels(static_cast<std::uint64_t>(vorbis->channels));
    // A stream header may leave the nominal rate unset (0 or -1); the file's average stands in for it.
    const long nominal = vorbis->bitrate_nominal;
    info_.bit_rate(static_cast<std::uint64_t>(std::max(0L, nominal > 0 ? nominal : ov_bitrate(file, -1))));
    info_.format(pcm::runtime_format(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::little));
    info_.container(ifstream_info::container_type::ogg);
    info_.codec(ifstream_info::codec_type::vorbis);
}

template <class ByteSource>
bool ogg_source<ByteSource>::has_stream_layout(const vorbis_info* vorbis) const {
    return vorbis != nullptr && static_cast<std::uint64_t>(vorbis->channels) == info_.num_channels() &&
           static_cast<std::uint64_t>(vorbis->rate) == info_.sample_rate();
}

template <class ByteSource>
bool ogg_source<ByteSource>::decodes_in_layout(int link) const {
    // The forward-only decoder holds the header of the link that it decodes, and no other.
    return link < first_other_link_ && has_stream_layout(ov_info(vorbis_file_.get(), -1));
}

template <class ByteSource>
std::streamsize ogg_source<ByteSource>::read(char* destination, std::streamsize n) {
    constexpr std::streamsize max_request = 4096;
    // Nothing past the announced length is delivered: the record would not count it.
    const std::streamoff room = std::max<std::streamoff>(0, total_bytes() - position_);
    const std::streamsize wanted = static_cast<std::streamsize>(std::min<std::streamoff>(n, room));
    std::streamsize sum = 0;
    while (sum < wanted) {
        // A request smaller than one frame is refused with a negative result, which ends the loop.
        const int request = static_cast<int>(std::min(wanted - sum, max_request));
        int link = 0;
        const long got = ov_read(vorbis_file_.get(), destination + sum, request, 0, 2, 1, &link);
        guard_.rethrow();
        if (damage(got)) continue;
        if (got <= 0) break;
        decoded_ += got;
        // The samples of a link in another layout would be misread as this one's: they end the stream.
        if (!decodes_in_layout(link)) {
            stop_at_link(link, position_ + sum);
            break;
        }
        sum += got;
    }
    position_ += sum;
    if (position_ == total_bytes() && stop_reason_.empty()) check_past_end();
    return sum;
}

template <class ByteSource>
std::string ogg_source<ByteSource>::stop_reason() const {
    if (!forward_record_) return stop_reason_;
    const std::string damaged = "the input is damaged: its Ogg stream cannot be scanned as a whole, and it is read as far as it decodes";
    return stop_reason_.empty() ? damaged : damaged + "; " + stop_reason_;
}

template <class ByteSource>
std::streamoff ogg_source<ByteSource>::total_bytes() const {
    const auto frame = static_cast<std::streamoff>(info_.bytes_per_frame());
    // The last granule position may announce any length: a byte total past the largest offset stops at
    // the last whole frame before it instead of overflowing.
    constexpr std::streamoff max_offset = std::numeric_limits<std::streamoff>::max();
    const std::uint64_t frames = std::min<std::uint64_t>(info_.num_frames(), static_cast<std::uint64_t>(max_offset / frame));
    return static_cast<std::streamoff>(frames) * frame;
}

template <class ByteSource>
void ogg_source<ByteSource>::check_past_end() {
    std::array<char, 4096> scratch;
    int link = 0;
    long got = 0;
    // Damage says nothing yet about what follows it.
    do {
        got = ov_read(vorbis_file_.get(), scratch.data(), static_cast<int>(scratch.size()), 0, 2, 1, &link);
        guard_.rethrow();
    } while (damage(got));
    if (got <= 0) return;
    decoded_ += got;
    stop_at_link(link, position_);
}

template <class ByteSource>
void ogg_source<ByteSource>::stop_at_link(int link, std::streamoff at) {
    const auto channels = [](long n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); };
    const std::string frame = std::to_string(at / static_cast<std::streamoff>(info_.bytes_per_frame()));
    // A forward reading does not know how many links follow.
    const std::string which = "link " + std::to_string(link + 1) +
                              (layout_ ? " of the " + std::to_string(ov_streams(layout_.get())) + " in" : " of") +
                              " its Ogg stream";
    const vorbis_info* vorbis = ov_info(vorbis_file_.get(), -1);
    // Samples in the record's layout past what it counts: the scan of the seekable open took a link
    // that starts again under a serial number already met for part of an earlier one.
    if (has_stream_layout(vorbis)) {
        stop_reason_ = "the input goes on past the " + frame +
                       " frames that its Ogg stream announces (a stream restarted under the same serial number, or "
                       "a wrong last granule position); it is read up to there";
        return;
    }
    if (vorbis == nullptr || vorbis->channels < 1) {
        stop_reason_ = "the input stops at frame " + frame + ": " + which + " has no usable header";
        return;
    }
    stop_reason_ = "the input changes format at frame " + frame + ": " + which + " has " + channels(vorbis->channels) +
                   " at " + std::to_string(vorbis->rate) + " Hz, not " +
                   channels(static_cast<long>(info_.num_channels())) + " at " + std::to_string(info_.sample_rate()) +
                   " Hz; it is read up to there";
}

template <class ByteSource>
std::streampos ogg_source<ByteSource>::seek(std::streamoff offset, std::ios_base::seekdir direction) {
    const auto frame = static_cast<std::streamoff>(info_.bytes_per_frame());
    const std::streamoff total = total_bytes();
    const std::streamoff target = detail::clamped_target(detail::seek_base(direction, position_, total), offset, total);
    if (target == position_) return position_;
    // The decoder stands at the start of the frame that holds the position.
    const std::streamoff from = position_ / frame * frame;
    if (target / frame * frame < decoded_) open();
    if (decode_up_to(target / frame * frame)) {
        position_ = target;
    } else {
        // Where the samples end before the target, the decoder goes back to where it stood.
        open();
        decode_up_to(from);
    }
    return position_;
}

template <class ByteSource>
bool ogg_source<ByteSource>::decode_up_to(std::streamoff target) {
    std::array<char, 4096> scratch;
    while (decoded_ < target) {
        const int request = static_cast<int>(std::min<std::streamoff>(target - decoded_, scratch.size()));
        int link = 0;
        const long got = ov_read(vorbis_file_.get(), scratch.data(), request, 0, 2, 1, &link);
        guard_.rethrow();
        if (damage(got)) continue;
        if (got <= 0 || !decodes_in_layout(link)) return false;
        decoded_ += got;
    }
    return true;
}

template <class ByteSource>
std::size_t ogg_source<ByteSource>::readCallback(void* destination, std::size_t size, std::size_t count, void* datasource) {
    ogg_source& device = self(datasource);
    return device.guard_.run(
        [&] {
            if (size == 0) return std::size_t{0};
            const std::streamsize got =
                device.source_.read(static_cast<char*>(destination), static_cast<std::streamsize>(size * count));
            return got > 0 ? static_cast<std::size_t>(got) / size : std::size_t{0};
        },
        std::size_t{0});
}

template <class ByteSource>
int ogg_source<ByteSource>::seekCallback(void* datasource, ogg_int64_t offset, int whence) {
    static constexpr std::array<std::ios_base::seekdir, 3> directions = {std::ios_base::beg, std::ios_base::cur,
                                                                         std::ios_base::end};
    ogg_source& device = self(datasource);
    return device.guard_.run(
        [&] {
            if (whence < 0 || static_cast<std::size_t>(whence) >= directions.size()) throw std::out_of_range("array::at");
            const std::streamoff at = device.source_.seek(static_cast<std::streamoff>(offset), directions[whence]);
            return at < 0 ? -1 : 0;
        },
        -1);
}

template <class ByteSource>
long ogg_source<ByteSource>::tellCallback(void* datasource) {
    ogg_source& device = self(datasource);
    return device.guard_.run([&] { return static_cast<long>(device.source_.seek(0, std::ios_base::cur)); }, -1L);
}

}  // namespace audio
