#pragma once

// The header's own stdio-based callback tables are not used.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <ogg/ogg.h>
#include <vorbis/codec.h>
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
#include <unordered_map>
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
// The forward reading goes past damage. libvorbisfile decodes on over a hole (pages missing) by itself;
// where it gives up on a link whose headers do not decode, the reading looks for the next link from
// where its samples stopped, and opens the decoder anew there. Links are named by their place in the
// file, and the places where data is missing or does not decode are told.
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
    // another layout than the record's, or decoded data past the length that the stream announces; that
    // the input is damaged, from the open on where its record comes from a forward reading, and once a
    // read has met data that is missing or does not decode, with where and the frames read. Empty while
    // nothing of the kind was met.
    std::string stop_reason() const;

private:
    struct vorbis_file_closer {
        void operator()(OggVorbis_File* file) const {
            ov_clear(file);
            delete file;
        }
    };

    static ogg_source& self(void* datasource) { return *static_cast<ogg_source*>(datasource); }

    // Whether a result of ov_read tells that libvorbisfile gave up on a link: its headers do not decode,
    // or a page where a link's headers belong holds no Vorbis header.
    static bool lost_link(long result) { return result == OV_EBADHEADER || result == OV_ENOTVORBIS; }

    static std::size_t readCallback(void* destination, std::size_t size, std::size_t count, void* datasource);
    static int seekCallback(void* datasource, ogg_int64_t offset, int whence);
    static long tellCallback(void* datasource);

    // Opens the file through libvorbisfile from a byte offset, with the seek and tell callbacks or without
    // them; empty when libvorbisfile refuses it.
    using vorbis_file = std::unique_ptr<OggVorbis_File, vorbis_file_closer>;
    vorbis_file open_file(bool seekable, std::streamoff at = 0);
    // The same from the first byte without the seek and tell callbacks; throws when it cannot be opened.
    vorbis_file open_forward();
    // Takes a forward decoder opened at a byte offset, on the link at a place in the file.
    void start_reading(vorbis_file file, std::streamoff at, long place);
    // Opens the decoder at the first byte of the file.
    void open();
    // The next samples of the forward reading, at most n bytes, and the place in the file of the link
    // they come from; 0 at the end, or a negative result of ov_read that ends the reading. Reads past a
    // hole, and past a link that libvorbisfile gives up on (reopen_past_damage), up to the end where no
    // link opens past it.
    long decode(char* destination, int n, long& place);
    // Opens the decoder at the first link past where the samples stopped whose headers decode, looking
    // from the first page that the decoder had not taken in then; false when no such link follows.
    bool reopen_past_damage();
    // Counts a place where data is missing or does not decode, at the frame decoded so far, in the link
    // at a place in the file; a place that a decoder opened anew meets again is counted once.
    void note_gap(long place);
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
    bool decodes_in_layout(long link) const;
    // The byte length of the samples that the record announces, limited to the largest whole frame that
    // a byte offset can reach.
    std::streamoff total_bytes() const;
    // Called at the announced end: records why the decoder still has samples, if it has.
    void check_past_end();
    // Records why the samples stop at a byte position, where the decoder has handed out samples of a
    // link that the record does not describe, or past the length that it announces.
    void stop_at_link(long link, std::streamoff at);

    ByteSource source_;
    std::streamoff position_ = 0;
    // The bytes of samples that the decoder has handed out since it opened the stream: where it stands,
    // which position_ follows except after a seek to a target inside a frame, and a look past the end.
    std::streamoff decoded_ = 0;
    // Each decoder state refers to itself, so it stays where it was opened. The seekable open, kept for
    // the links' headers and lengths, and the forward-only decoder.
    vorbis_file layout_;
    vorbis_file vorbis_file_;
    // Where the forward decoder was opened: the byte offset of the link's first page, and the link's
    // place in the file (0 for the first link); libvorbisfile numbers the links from there on.
    std::streamoff start_ = 0;
    long first_place_ = 0;
    // libvorbisfile's number of the link at its last result: a hole reported as the number changes marks
    // the change of link (the last header page is taken in twice), not missing data.
    int last_link_ = 0;
    // Whether the reading ended at damage that no link that opens follows.
    bool given_up_ = false;
    // At the last samples: the first byte that the decoder had not taken in as a page, the place of their
    // link in the file and its serial number. A reading that gives up on a link resumes from there.
    std::streamoff resume_at_ = 0;
    long resume_place_ = 0;
    long resume_serial_ = 0;
    // The places where data is missing or does not decode: how many, and the frame and link of the first.
    std::uint64_t gaps_ = 0;
    std::streamoff first_gap_frame_ = 0;
    long first_gap_place_ = 0;
    // Once a decoder is opened anew: the furthest that the decoders before it decoded, up to where their
    // gaps were counted, and where the last gap counted stands.
    bool replaying_ = false;
    bool looking_past_end_ = false;
    std::streamoff counted_up_to_ = 0;
    std::streamoff last_gap_at_ = -1;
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
typename ogg_source<ByteSource>::vorbis_file ogg_source<ByteSource>::open_file(bool seekable, std::streamoff at) {
    source_.seek(at, std::ios_base::beg);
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
    if (vorbis_file_) {
        replaying_ = true;
        counted_up_to_ = std::max(counted_up_to_, decoded_);
    }
    // The old decoder goes first: both would hold their buffers at once otherwise.
    vorbis_file_.reset();
    start_reading(open_forward(), 0, 0);
    decoded_ = 0;
}

template <class ByteSource>
void ogg_source<ByteSource>::start_reading(vorbis_file file, std::streamoff at, long place) {
    vorbis_file_ = std::move(file);
    start_ = at;
    first_place_ = place;
    last_link_ = 0;
    given_up_ = false;
    resume_at_ = at;
    resume_place_ = place;
    resume_serial_ = vorbis_file_->current_serialno;
}

template <class ByteSource>
long ogg_source<ByteSource>::decode(char* destination, int n, long& place) {
    if (given_up_) return 0;
    for (;;) {
        int link = 0;
        OggVorbis_File* file = vorbis_file_.get();
        const long got = ov_read(file, destination, n, 0, 2, 1, &link);
        guard_.rethrow();
        if (got > 0) {
            last_link_ = link;
            place = first_place_ + link;
            // libvorbisfile's offset counts the bytes that it has taken in as pages, from where it opened.
            resume_at_ = start_ + file->offset;
            resume_place_ = place;
            resume_serial_ = file->current_serialno;
            return got;
        }
        if (got == OV_HOLE) {
            if (file->current_link == last_link_) note_gap(first_place_ + file->current_link);
            last_link_ = file->current_link;
            continue;
        }
        if (!lost_link(got)) return got;
        // Where no link past the damage opens, the reading ends there: the decoder is not asked again,
        // since the search has moved the byte source past what it had read.
        if (!reopen_past_damage()) {
            given_up_ = true;
            return 0;
        }
    }
}

template <class ByteSource>
bool ogg_source<ByteSource>::reopen_past_damage() {
    // The pages past where the samples stopped, found by libogg. A link begins with a run of first pages,
    // one per stream, and its streams' headers follow. A run one of whose Vorbis streams has a page
    // after it is a link, whose opening is tried at that stream's first page (a run of first pages
    // alone, a stray page among them, names no link); one that does not open is a damaged link. The link
    // that stopped was damaged as well when its own pages follow a run.
    struct sync_state {
        ogg_sync_state state;
        sync_state() { ogg_sync_init(&state); }
        ~sync_state() { ogg_sync_clear(&state); }
    } sync;
    // The Vorbis streams of the last run: where each one's first page stands, by serial number.
    std::unordered_map<long, std::streamoff> run;
    constexpr long chunk = 4096;
    std::streamoff read_at = resume_at_;  // the next byte to hand to libogg
    std::streamoff page_at = resume_at_;  // the byte where libogg looks for the next page
    long place = resume_place_;
    long damaged_place = -1;
    bool in_run = false;
    bool waiting = false;  // for a page of one of the run's streams
    bool seen_run = false;
    for (;;) {
        ogg_page page;
        const long size = ogg_sync_pageseek(&sync.state, &page);
        if (size < 0) {
            page_at -= size;
            continue;
        }
        if (size == 0) {
            char* buffer = ogg_sync_buffer(&sync.state, chunk);
            if (buffer == nullptr) break;
            // An open tried in between has moved the byte source.
            source_.seek(read_at, std::ios_base::beg);
            const std::streamsize got = source_.read(buffer, chunk);
            if (got <= 0) break;
            ogg_sync_wrote(&sync.state, static_cast<long>(got));
            read_at += got;
            continue;
        }
        const std::streamoff at = page_at;
        page_at += size;
        const long serial = ogg_page_serialno(&page);
        if (ogg_page_bos(&page) != 0) {
            // The run that the decoder opened on is its own link.
            if (!in_run) run.clear();
            in_run = true;
            waiting = false;
            seen_run = true;
            if (at > start_) {
                // The first packet of a stream sits alone on its first page.
                ogg_stream_state stream;
                ogg_stream_init(&stream, static_cast<int>(serial));
                ogg_packet packet;
                if (ogg_stream_pagein(&stream, &page) == 0 && ogg_stream_packetout(&stream, &packet) == 1 &&
                    vorbis_synthesis_idheader(&packet) == 1)
                    run.emplace(serial, at);
                ogg_stream_clear(&stream);
            }
            continue;
        }
        if (in_run) {
            in_run = false;
            waiting = !run.empty();
        }
        const auto stream = waiting ? run.find(serial) : run.end();
        if (stream != run.end()) {
            waiting = false;
            ++place;
            vorbis_file file = open_file(false, stream->second);
            if (file) {
                if (damaged_place >= 0) note_gap(damaged_place);
                vorbis_file_.reset();
                start_reading(std::move(file), stream->second, place);
                return true;
            }
            if (damaged_place < 0) damaged_place = place;
            continue;
        }
        if (seen_run && serial == resume_serial_ && damaged_place < 0) damaged_place = resume_place_;
    }
    if (damaged_place >= 0) note_gap(damaged_place);
    return false;
}

template <class ByteSource>
void ogg_source<ByteSource>::note_gap(long place) {
    if (looking_past_end_ || (replaying_ && (decoded_ < counted_up_to_ || decoded_ <= last_gap_at_))) return;
    last_gap_at_ = decoded_;
    if (gaps_++ == 0) {
        first_gap_frame_ = decoded_ / static_cast<std::streamoff>(info_.bytes_per_frame());
        first_gap_place_ = place;
    }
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
    start_reading(open_forward(), 0, 0);
    take_layout(vorbis_file_.get());
    forward_record_ = true;
    // The samples that decode in the first link's layout, holes skipped, up to the first link in another
    // one: what the reads deliver. Past the most that a WAV file holds the count stops, since no output
    // could take more.
    constexpr std::streamoff most_bytes = std::streamoff{1} << 32;
    first_other_link_ = std::numeric_limits<long>::max();
    std::array<char, 4096> scratch;
    decoded_ = 0;
    while (decoded_ < most_bytes) {
        long link = 0;
        const long got = decode(scratch.data(), static_cast<int>(scratch.size()), link);
        if (got <= 0) break;
        if (!has_stream_layout(ov_info(vorbis_file_.get(), -1))) {
            first_other_link_ = link;
            break;
        }
        decoded_ += got;
    }
    const auto frames = static_cast<std::uint64_t>(decoded_) / info_.bytes_per_frame();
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
bool ogg_source<ByteSource>::decodes_in_layout(long link) const {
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
        long link = 0;
        const long got = decode(destination + sum, request, link);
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
    std::string damaged;
    if (forward_record_) damaged = "its Ogg stream cannot be scanned as a whole, and it is read as far as it decodes";
    if (gaps_ > 0) {
        const std::string where = "frame " + std::to_string(first_gap_frame_) + " in link " + std::to_string(first_gap_place_ + 1);
        damaged += std::string(damaged.empty() ? "data of its Ogg stream" : "; data") + " is missing or does not decode " +
                   (gaps_ == 1 ? "at " + where : "in " + std::to_string(gaps_) + " places, the first at " + where) +
                   "; it is read past the damage, " +
                   std::to_string(position_ / static_cast<std::streamoff>(info_.bytes_per_frame())) + " frames in all";
    }
    if (damaged.empty()) return stop_reason_;
    damaged = "the input is damaged: " + damaged;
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
    long link = 0;
    // Damage met past the end costs nothing of what is read (a stream restarted under its own serial
    // number shows as a hole there).
    struct past_end {
        bool& looking;
        explicit past_end(bool& flag) : looking(flag) { looking = true; }
        ~past_end() { looking = false; }
    } looking(looking_past_end_);
    const long got = decode(scratch.data(), static_cast<int>(scratch.size()), link);
    if (got <= 0) return;
    decoded_ += got;
    stop_at_link(link, position_);
}

template <class ByteSource>
void ogg_source<ByteSource>::stop_at_link(long link, std::streamoff at) {
    const auto channels = [](long n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); };
    const std::string frame = std::to_string(at / static_cast<std::streamoff>(info_.bytes_per_frame()));
    // A forward reading does not know how many links follow, nor does the scan where a damaged file
    // holds more links than it found.
    const long links = layout_ ? ov_streams(layout_.get()) : 0;
    const std::string which = "link " + std::to_string(link + 1) +
                              (link < links ? " of the " + std::to_string(links) + " in" : " of") + " its Ogg stream";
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
        long link = 0;
        const long got = decode(scratch.data(), request, link);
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
