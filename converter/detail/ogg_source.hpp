#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <boost/endian/conversion.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "audio/stream_info.hpp"
#include "boostext/iostreams/container_source.hpp"
#include "detail/file_source.hpp"
#include "detail/ogg_page_sorter.hpp"
#include "detail/position.hpp"
#include "detail/source_impl.hpp"
#include "detail/vorbis_link.hpp"

namespace audio {

namespace detail_ogg {

// A decoded sample as a 16-bit integer, rounded as libvorbisfile rounds it: to the nearest, ties to even,
// on x86-64 (its SSE2 conversion), and half up elsewhere; clipped at full scale.
inline std::int16_t to_s16(float sample) {
    // Clipped before the conversion: a sample far past full scale is no 32-bit integer either. A sample
    // that is not a number gives -32768, as in libvorbisfile.
    const double product = static_cast<double>(sample * 32768.f);
    const double scaled = product >= -32768.0 ? (product <= 32767.0 ? product : 32767.0) : -32768.0;
#if defined(__x86_64__) || defined(_M_X64)
    const int value = _mm_cvtsd_si32(_mm_set_sd(scaled));
#else
    const int value = static_cast<int>(std::floor(scaled + .5));
#endif
    return static_cast<std::int16_t>(value);
}

// Tells whether a first page carries a Vorbis identification header that decodes, with one stream state for
// every page it is asked of (a run of first pages may hold many). A first page marked as a Vorbis header that
// does not decode begins no stream that could give audio: it is not taken for a Vorbis stream, so that it
// never stands in for one of its run, and its serial number is kept, so that the damage is told.
class vorbis_first_page {
public:
    vorbis_first_page() { ogg_stream_init(&probe_, 0); }
    ~vorbis_first_page() { ogg_stream_clear(&probe_); }
    vorbis_first_page(const vorbis_first_page&) = delete;
    vorbis_first_page& operator=(const vorbis_first_page&) = delete;

    bool operator()(ogg_page& page) {
        ogg_stream_reset_serialno(&probe_, ogg_page_serialno(&page));
        ogg_packet packet;
        if (ogg_stream_pagein(&probe_, &page) != 0 || ogg_stream_packetout(&probe_, &packet) != 1 ||
            vorbis_synthesis_idheader(&packet) != 1)
            return false;
        vorbis_info info;
        vorbis_comment comment;
        vorbis_info_init(&info);
        vorbis_comment_init(&comment);
        const bool decodes = detail::vorbis_header_in(&info, &comment, &packet) == 0;
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
        if (!decodes) refused_.insert(static_cast<std::uint32_t>(ogg_page_serialno(&page)));
        return decodes;
    }

    // The serial numbers of the first pages met whose Vorbis identification header does not decode.
    const std::set<std::uint32_t>& refused() const { return refused_; }

private:
    ogg_stream_state probe_;
    std::set<std::uint32_t> refused_;
};

// The links of a file where something of one kind was met: how many, the first, and the last counted, so
// that a link a reading opened anew meets again is counted once. A place of -1 stands before the first link.
struct link_tally {
    long count = 0;
    long first = -1;
    long last = -2;

    // Counts the link at a place, unless it was counted; whether it was new.
    bool note(long place) {
        if (place <= last) return false;
        last = place;
        if (count++ == 0) first = place;
        return true;
    }
};

}  // namespace detail_ogg

// The Ogg Vorbis decoder device: decodes the Vorbis streams read from a byte source into interleaved
// signed 16-bit little-endian samples.
//
// The file is read forward, page by page: a page sorter (libogg alone) sorts the pages into links and
// tells what it saw, and each Vorbis link is decoded with libvorbis by a link decoder. The cost is linear
// in the file: each page is looked at once per reading (a link's first page twice).
//
// At its opening the device reads the file once without decoding audio, for the record: the links, their
// layouts, and their lengths from their granule positions. The samples come from a second reading from
// the first byte. A seek of the samples decodes: a seek forward decodes up to the target, and a seek back
// reads the file anew from its start up to it.
//
// The decoder is fed the packets of a link as libogg hands them out, with their granule positions and
// end-of-stream flags, so that libvorbis trims the first and last packets of each link by them.
template <class ByteSource>
class ogg_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    // Takes the byte source and reads the record of its Vorbis stream; throws when it cannot be decoded.
    explicit ogg_source(ByteSource source);
    ogg_source(const ogg_source&) = delete;
    ogg_source& operator=(const ogg_source&) = delete;

    // Hands out up to n bytes of decoded samples, in whole frames; 0 once none remain.
    std::streamsize read(char* destination, std::streamsize n);

    // Moves to a byte position of the decoded samples, limited to [0, total]; returns the position in
    // force, which a seek past the samples that decode leaves unchanged. A seek forward decodes up to the
    // target, and a seek back reads the file anew and decodes up to it from the start.
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction);

    ifstream_info info() const { return info_; }

    // Why the samples ended before the input did, once a read has met it: a link of a chained stream in
    // another layout than the record's, or decoded data past the length that the stream announces; once
    // a read has met them, data that is missing or does not decode (with where and the frames read),
    // data that belongs to no link, a granule position that cannot be right, links before the last that
    // decode past their own length (which they are cut at, so that the links after them lose nothing),
    // links that are not Vorbis, and the end of a file that has been cut. Empty while nothing of the kind
    // was met.
    std::string stop_reason() const;

private:
    using sorter = detail::ogg_page_sorter;
    using link = detail::vorbis_link;

    // A Vorbis link of the record: its place in the file (0 for the first link), layout, frames, whether a
    // granule position of it went back, whether audio of it came (a link of headers alone has none), and
    // the frames that its packets decode.
    struct link_record {
        long place;
        long channels;
        long rate;
        long nominal_rate;
        std::int64_t frames;
        bool granule_goes_back;
        bool audio;
        std::int64_t decoded;
    };

    // A reading of the file from its first byte: its pages sorted, and the current link.
    std::unique_ptr<sorter> new_sorter();
    // Starts the Vorbis link of an event of the sorter, in a mode; nullptr and the link is passed over
    // where its identification header does not decode.
    std::unique_ptr<link> start_link(const sorter::event& event, link::mode mode);
    // Whether the current link, ending as an event says, lost data.
    bool link_lost_data(const sorter::event& event) const;

    // The record: the links, their layouts and lengths, read from the file's pages.
    void read_record();
    // Takes an event of the sorter into the reading of the samples.
    void take_event(const sorter::event& event);
    // The next decoded samples of the reading, past every link that gives none; 0 at the end.
    long next_samples(float**& pcm);
    // The next samples of the reading, at most n bytes, and the place in the file of the link they come
    // from; 0 at the end, negative for a request smaller than one frame.
    long decode(char* destination, int n, long& place);
    // Reads the file anew from its first byte.
    void open();
    // Whether damage met at a link's place is told: not past the announced end, unless the link is one
    // of those the record counts.
    bool tells(long place) const;
    // Counts a place where data is missing or does not decode, at the frame decoded so far, in the link
    // at a place in the file; a place that a reading opened anew meets again is counted once.
    void note_gap(long place);
    // Counts a link, at a place, that decodes past its own length in the record.
    void note_overlong(long place);
    // Counts bytes that belong to no link, after the start of the link at a place.
    void note_unread(const sorter::event& event);
    // Notes that the file was cut, in the link at a place in the file.
    void note_cut(long place);
    // Decodes and drops samples up to a frame-aligned byte position, from the reading's own; false when
    // the samples that decode in the record's layout end before it.
    bool decode_up_to(std::streamoff target);
    // Whether a header has the layout that info() describes.
    bool has_stream_layout(const vorbis_info* vorbis) const;
    // Whether the samples that the reading has just handed out, from the link at a place, belong to the
    // record: a link before the first one in another layout, decoded with the record's layout.
    bool decodes_in_layout(long place) const;
    // The byte length of the samples that the record announces, limited to the largest whole frame that
    // a byte offset can reach.
    std::streamoff total_bytes() const;
    // Called at the announced end: records why the reading still has samples, if it has.
    void check_past_end();
    // Records why the samples stop at a byte position, where the reading has handed out samples of a
    // link that the record does not describe, or past the length that it announces.
    void stop_at_link(long place, std::streamoff at);

    ByteSource source_;
    std::streamoff position_ = 0;
    // The bytes of samples that the reading has handed out since it started: where it stands, which
    // position_ follows except after a seek to a target inside a frame, and a look past the end.
    std::streamoff decoded_ = 0;

    // The reading: its sorter, the next byte to hand to it, and whether the byte source was moved since
    // the reading last read it.
    std::unique_ptr<sorter> sorter_;
    detail_ogg::vorbis_first_page is_vorbis_;
    // The stream state that each link's pages go into.
    struct stream_holder {
        ogg_stream_state state;
        stream_holder() { ogg_stream_init(&state, 0); }
        ~stream_holder() { ogg_stream_clear(&state); }
        stream_holder(const stream_holder&) = delete;
        stream_holder& operator=(const stream_holder&) = delete;
    } stream_;
    std::streamoff read_at_ = 0;
    bool source_moved_ = true;
    // The current link: its place in the file (-1 before the first) and its decoder, absent outside a
    // Vorbis link and in a link whose identification header does not decode.
    long place_ = -1;
    std::unique_ptr<link> link_;
    std::vector<link_record> links_;
    // The links that the file holds.
    long places_ = 0;

    // The places where data is missing or does not decode: how many, and the frame and link of the first.
    std::uint64_t gaps_ = 0;
    std::streamoff first_gap_frame_ = 0;
    long first_gap_place_ = 0;
    // Once the reading is started anew: the furthest that the readings before it decoded, up to where
    // their gaps were counted, and where the last gap counted stands.
    bool replaying_ = false;
    bool looking_past_end_ = false;
    std::streamoff counted_up_to_ = 0;
    std::streamoff last_gap_at_ = -1;
    // Bytes that belong to no link: how many, the places between links where they fall (by the link
    // they follow), and the byte up to which they were counted.
    std::streamoff unread_bytes_ = 0;
    detail_ogg::link_tally unread_places_;
    std::streamoff unread_up_to_ = 0;
    // The links whose granule positions go back.
    detail_ogg::link_tally granule_links_;
    // The frames that the current link may give (its own length in the record; -1 for no bound, as for
    // the last link that the record counts, which the announced end stops) and those it gave; the links
    // that decode past their own length, and that length for the first of them.
    std::int64_t link_limit_ = -1;
    std::int64_t link_given_ = 0;
    detail_ogg::link_tally overlong_links_;
    std::int64_t overlong_frames_ = 0;
    // The place of the last link that the record counts.
    long last_counted_ = -1;
    // The links that are not Vorbis.
    detail_ogg::link_tally foreign_links_;
    // The link where the file was cut, -1 while no reading reached a cut end.
    long cut_place_ = -1;
    ifstream_info info_;
    // The place of the first Vorbis link that is not in the record's layout; the samples end before it.
    long first_other_link_ = std::numeric_limits<long>::max();
    std::string stop_reason_;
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
    read_record();
    open();
}

template <class ByteSource>
std::unique_ptr<detail::ogg_page_sorter> ogg_source<ByteSource>::new_sorter() {
    read_at_ = 0;
    source_moved_ = true;
    place_ = -1;
    link_.reset();
    const auto read = [this](char* buffer, std::streamsize n) -> std::streamsize {
        if (source_moved_) {
            source_.seek(read_at_, std::ios_base::beg);
            source_moved_ = false;
        }
        const std::streamsize got = source_.read(buffer, n);
        if (got > 0) read_at_ += got;
        return got;
    };
    return std::make_unique<sorter>(read, [this](ogg_page& page) { return is_vorbis_(page); });
}

template <class ByteSource>
std::unique_ptr<detail::vorbis_link> ogg_source<ByteSource>::start_link(const sorter::event& event, link::mode mode) {
    auto started = std::make_unique<link>(mode, event.serial, stream_.state);
    // The identification header, on the stream's first page, read again where it stands.
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    struct sync_clear {
        ogg_sync_state& sync;
        ~sync_clear() { ogg_sync_clear(&sync); }
    } clear{sync};
    source_.seek(event.at, std::ios_base::beg);
    source_moved_ = true;
    ogg_page page;
    for (;;) {
        const long size = ogg_sync_pageseek(&sync, &page);
        if (size > 0) break;
        if (size < 0) return nullptr;
        char* buffer = ogg_sync_buffer(&sync, 4096);
        if (buffer == nullptr) throw std::bad_alloc();
        const std::streamsize got = source_.read(buffer, 4096);
        // The page was read whole before: a file that changed since.
        if (got <= 0) return nullptr;
        ogg_sync_wrote(&sync, static_cast<long>(got));
    }
    if (!started->begin(page)) return nullptr;
    return started;
}

template <class ByteSource>
bool ogg_source<ByteSource>::link_lost_data(const sorter::event& event) const {
    // A link that stops inside its headers, or after them without its end-of-stream page, lost data: its
    // audio pages after the last one read, or all of them where it keeps its header pages alone.
    return link_ != nullptr && (link_->in_headers() || (link_->in_audio() && !event.ended));
}

template <class ByteSource>
void ogg_source<ByteSource>::read_record() {
    std::unique_ptr<sorter> pages = new_sorter();
    sorter::event event;
    while (pages->next(event)) {
        switch (event.what) {
        case sorter::kind::link_start:
            place_ = event.place;
            link_ = event.wanted ? start_link(event, link::mode::count) : nullptr;
            break;
        case sorter::kind::link_page:
            if (link_) link_->take_page(*event.page);
            break;
        case sorter::kind::link_end:
            if (link_ && link_->in_audio()) {
                const vorbis_info& vorbis = link_->info();
                links_.push_back({place_, vorbis.channels, vorbis.rate, vorbis.bitrate_nominal, link_->frames(),
                                  link_->granule_goes_back(), link_->had_audio(), link_->decoded_frames()});
            }
            link_.reset();
            break;
        default:
            break;
        }
    }
    places_ = std::max(places_, pages->links());
    const std::streamoff file_bytes = pages->bytes_read();
    pages.reset();
    link_.reset();
    if (links_.empty()) throw std::runtime_error("Could not open file.");
    // The record describes the first Vorbis link that decodes, and the links up to the first one in
    // another layout. A link of headers alone has no say in the layout: its samples are none.
    const auto has_audio = [](const link_record& record) { return record.audio; };
    const auto first_with_audio = std::find_if(links_.begin(), links_.end(), has_audio);
    const link_record& first = first_with_audio != links_.end() ? *first_with_audio : links_.front();
    if (first.channels < 1 || first.channels > 255)
        throw std::runtime_error("Invalid number of channels: " + std::to_string(first.channels));
    if (first.rate < 8000 || first.rate > 192000) throw std::runtime_error("Invalid sample rate: " + std::to_string(first.rate));
    info_.lossless(false);
    info_.sample_rate(static_cast<std::uint64_t>(first.rate));
    info_.num_channels(static_cast<std::uint64_t>(first.channels));
    info_.format(pcm::runtime_format(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::little));
    info_.container(ifstream_info::container_type::ogg);
    info_.codec(ifstream_info::codec_type::vorbis);
    for (const link_record& record : links_) {
        if (!has_audio(record)) continue;
        if (record.channels != first.channels || record.rate != first.rate) {
            first_other_link_ = record.place;
            break;
        }
        last_counted_ = record.place;
    }
    // Each link is counted by its own frames: a link before the last one counted that decodes more than its
    // granule positions say (its last position short, or none on its last page) is counted by what it
    // decodes, so that the links after it keep theirs. The last one stops at its announced end.
    std::streamoff frames = 0;
    for (link_record& record : links_) {
        if (record.place > last_counted_) break;
        if (!has_audio(record)) continue;
        if (record.place < last_counted_) record.frames = std::max(record.frames, record.decoded);
        frames = detail::add_saturated(frames, record.frames);
    }
    if (frames <= 0) throw std::runtime_error("Invalid / Empty File");
    info_.num_frames(static_cast<std::uint64_t>(frames));
    // A stream header may leave the nominal rate unset (0 or -1); the file's average stands in for it.
    const double seconds = static_cast<double>(frames) / static_cast<double>(first.rate);
    const long average = static_cast<long>(std::min(static_cast<double>(file_bytes) * 8 / seconds, 1e12));
    info_.bit_rate(static_cast<std::uint64_t>(std::max(0L, first.nominal_rate > 0 ? first.nominal_rate : average)));
}

template <class ByteSource>
void ogg_source<ByteSource>::take_event(const sorter::event& event) {
    switch (event.what) {
    case sorter::kind::link_start:
        place_ = event.place;
        if (!event.wanted) {
            link_.reset();
            // A link begun by a Vorbis stream whose identification header does not decode lost its data.
            if (is_vorbis_.refused().count(event.serial) != 0) {
                note_gap(place_);
            } else {
                foreign_links_.note(place_);
            }
            break;
        }
        link_ = start_link(event, link::mode::decode);
        if (!link_) note_gap(place_);
        {
            const auto record = std::lower_bound(links_.begin(), links_.end(), place_,
                                                 [](const link_record& r, long place) { return r.place < place; });
            const bool counted = record != links_.end() && record->place == place_ && place_ < first_other_link_;
            // A link past the record's layout gives no samples: what its positions say costs nothing.
            if (counted && record->granule_goes_back) granule_links_.note(place_);
            // A link before the last one counted gives no more than its own length, so that what it decodes
            // past it takes no frame from the links after it.
            link_limit_ = counted && place_ < last_counted_ ? record->frames : -1;
            link_given_ = 0;
        }
        break;
    case sorter::kind::link_page:
        if (link_) link_->take_page(*event.page);
        break;
    case sorter::kind::stray_page:
        break;
    case sorter::kind::lost_link:
        place_ = event.place;
        link_.reset();
        if (event.at_end) {
            note_cut(place_);
        } else {
            note_gap(place_);
        }
        break;
    case sorter::kind::unread:
        note_unread(event);
        break;
    case sorter::kind::link_end:
        if (link_lost_data(event)) {
            if (event.at_end) {
                note_cut(place_);
            } else {
                note_gap(place_);
            }
        }
        // The link's samples that the reading has not handed out yet are no longer read.
        link_.reset();
        break;
    case sorter::kind::cut:
        place_ = std::max(place_, event.place);
        note_cut(event.place);
        break;
    }
}

template <class ByteSource>
long ogg_source<ByteSource>::next_samples(float**& pcm) {
    for (;;) {
        if (link_) {
            const int samples = link_->samples(pcm);
            if (samples > 0) {
                if (link_limit_ < 0) return samples;
                const std::int64_t left = link_limit_ - link_given_;
                if (left > 0) return static_cast<long>(std::min<std::int64_t>(samples, left));
                // The link decodes past its own length: the rest of it is not read.
                note_overlong(place_);
                link_.reset();
                continue;
            }
            const link::packet_result taken = link_->take_packet();
            if (taken == link::packet_result::hole || taken == link::packet_result::refused) note_gap(place_);
            if (taken != link::packet_result::none) continue;
        }
        if (sorter_ == nullptr) return 0;
        sorter::event event;
        if (!sorter_->next(event)) {
            places_ = std::max(places_, sorter_->links());
            sorter_.reset();
            link_.reset();
            return 0;
        }
        take_event(event);
    }
}

template <class ByteSource>
void ogg_source<ByteSource>::open() {
    if (sorter_ != nullptr || decoded_ > 0) {
        replaying_ = true;
        counted_up_to_ = std::max(counted_up_to_, decoded_);
    }
    sorter_.reset();
    sorter_ = new_sorter();
    decoded_ = 0;
}

template <class ByteSource>
long ogg_source<ByteSource>::decode(char* destination, int n, long& place) {
    float** pcm = nullptr;
    const long samples = next_samples(pcm);
    if (samples <= 0) return 0;
    const int channels = link_->info().channels;
    const long frame = 2L * channels;
    const long count = std::min<long>(samples, n / frame);
    if (count <= 0) return -1;
    for (int channel = 0; channel < channels; ++channel) {
        const float* from = pcm[channel];
        char* to = destination + 2 * channel;
        for (long i = 0; i < count; ++i, to += frame) {
            const std::int16_t value = boost::endian::native_to_little(detail_ogg::to_s16(from[i]));
            std::memcpy(to, &value, sizeof value);
        }
    }
    link_->read(static_cast<int>(count));
    link_given_ += count;
    place = place_;
    return count * frame;
}

template <class ByteSource>
bool ogg_source<ByteSource>::tells(long place) const {
    // Damage met past the end costs nothing of what is read, unless it is in a link that the record
    // counts: the samples of that link were lost.
    return !looking_past_end_ || place < first_other_link_;
}

template <class ByteSource>
void ogg_source<ByteSource>::note_gap(long place) {
    if (!tells(place) || (replaying_ && (decoded_ < counted_up_to_ || decoded_ <= last_gap_at_))) return;
    last_gap_at_ = decoded_;
    if (gaps_++ == 0) {
        first_gap_frame_ = decoded_ / static_cast<std::streamoff>(info_.bytes_per_frame());
        first_gap_place_ = place;
    }
}

template <class ByteSource>
void ogg_source<ByteSource>::note_overlong(long place) {
    if (!tells(place)) return;
    if (overlong_links_.note(place) && overlong_links_.count == 1) overlong_frames_ = link_limit_;
}

template <class ByteSource>
void ogg_source<ByteSource>::note_unread(const sorter::event& event) {
    const std::streamoff end = event.at + event.bytes;
    if (!tells(event.place) || end <= unread_up_to_) return;
    unread_bytes_ += end - std::max(event.at, unread_up_to_);
    unread_up_to_ = end;
    unread_places_.note(event.place);
}

template <class ByteSource>
void ogg_source<ByteSource>::note_cut(long place) {
    if (cut_place_ < 0) cut_place_ = place;
}

template <class ByteSource>
bool ogg_source<ByteSource>::has_stream_layout(const vorbis_info* vorbis) const {
    return vorbis != nullptr && static_cast<std::uint64_t>(vorbis->channels) == info_.num_channels() &&
           static_cast<std::uint64_t>(vorbis->rate) == info_.sample_rate();
}

template <class ByteSource>
bool ogg_source<ByteSource>::decodes_in_layout(long place) const {
    return place < first_other_link_ && link_ != nullptr && has_stream_layout(&link_->info());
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
        long place = 0;
        const long got = decode(destination + sum, request, place);
        if (got <= 0) break;
        decoded_ += got;
        // The samples of a link in another layout would be misread as this one's: they end the stream.
        if (!decodes_in_layout(place)) {
            stop_at_link(place, position_ + sum);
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
    std::vector<std::string> reasons;
    const std::string frames_read = std::to_string(position_ / static_cast<std::streamoff>(info_.bytes_per_frame()));
    if (gaps_ > 0) {
        const std::string where = "frame " + std::to_string(first_gap_frame_) + " in link " + std::to_string(first_gap_place_ + 1);
        reasons.push_back("the input is damaged: data of its Ogg stream is missing or does not decode " +
                          (gaps_ == 1 ? "at " + where : "in " + std::to_string(gaps_) + " places, the first at " + where) +
                          "; it is read past the damage, " + frames_read + " frames in all");
    }
    if (unread_places_.count > 0) {
        // Where the first bytes fall: after the start of one link and before the next one's.
        const long after = unread_places_.first + 1;
        const std::string where = after == 0          ? "before link 1"
                                  : after >= places_ ? "after link " + std::to_string(after)
                                                     : "between links " + std::to_string(after) + " and " + std::to_string(after + 1);
        reasons.push_back("the input is damaged: " + std::to_string(unread_bytes_) +
                          " bytes of its Ogg stream belong to no link and are not read, " +
                          (unread_places_.count == 1 ? where : "in " + std::to_string(unread_places_.count) + " places, the first " + where));
    }
    if (granule_links_.count > 0) {
        reasons.push_back("the input is damaged: a granule position of its Ogg stream cannot be right in link " +
                          std::to_string(granule_links_.first + 1) +
                          (granule_links_.count > 1 ? " and " + std::to_string(granule_links_.count - 1) + " more" : std::string()) +
                          " (it goes back); the frames that decode are written, " + frames_read + " in all");
    }
    if (overlong_links_.count > 0) {
        reasons.push_back("the input is damaged: link " + std::to_string(overlong_links_.first + 1) +
                          (overlong_links_.count > 1 ? " and " + std::to_string(overlong_links_.count - 1) + " more" : std::string()) +
                          " of its Ogg stream decode" + (overlong_links_.count > 1 ? "" : "s") + " past the " +
                          std::to_string(overlong_frames_) + " frames that " +
                          (overlong_links_.count > 1 ? "the first one's" : "its") +
                          " granule positions announce, and the frames past them are not written");
    }
    if (!is_vorbis_.refused().empty()) {
        const std::size_t streams = is_vorbis_.refused().size();
        reasons.push_back("the input is damaged: " + std::to_string(streams) + " Vorbis stream" + (streams > 1 ? "s" : "") +
                          " of its Ogg stream ha" + (streams > 1 ? "ve" : "s") + " an identification header that does not decode, and " +
                          (streams > 1 ? "their" : "its") + " audio is not read");
    }
    if (foreign_links_.count == 1) {
        reasons.push_back("link " + std::to_string(foreign_links_.first + 1) +
                          " of its Ogg stream is not Vorbis, and its audio is not decoded");
    } else if (foreign_links_.count > 1) {
        reasons.push_back(std::to_string(foreign_links_.count) + " links of its Ogg stream are not Vorbis, the first link " +
                          std::to_string(foreign_links_.first + 1) + ", and their audio is not decoded");
    }
    if (cut_place_ >= 0) {
        reasons.push_back("the input ends early: its Ogg stream is cut off in link " + std::to_string(cut_place_ + 1) + ", " +
                          frames_read + " frames written");
    }
    if (!stop_reason_.empty()) reasons.push_back(stop_reason_);
    std::string joined;
    for (const std::string& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    return joined;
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
    long place = 0;
    // Damage met past the end costs nothing of what is read.
    struct past_end {
        bool& looking;
        explicit past_end(bool& flag) : looking(flag) { looking = true; }
        ~past_end() { looking = false; }
    } looking(looking_past_end_);
    const long got = decode(scratch.data(), static_cast<int>(scratch.size()), place);
    if (got <= 0) return;
    decoded_ += got;
    stop_at_link(place, position_);
}

template <class ByteSource>
void ogg_source<ByteSource>::stop_at_link(long place, std::streamoff at) {
    const auto channels = [](long n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); };
    const std::string frame = std::to_string(at / static_cast<std::streamoff>(info_.bytes_per_frame()));
    // The file read may hold more links than the record's scan found, where it changed since.
    const std::string which = "link " + std::to_string(place + 1) +
                              (place < places_ ? " of the " + std::to_string(places_) + " in" : " of") + " its Ogg stream";
    const vorbis_info* vorbis = link_ && !link_->refused() ? &link_->info() : nullptr;
    if (vorbis == nullptr) {
        stop_reason_ = "the input stops at frame " + frame + ": " + which + " has no usable header";
        return;
    }
    // Samples in the record's layout past what it counts: a wrong last granule position, or a file that
    // changed since the record was read.
    if (has_stream_layout(vorbis)) {
        stop_reason_ = "the input goes on past the " + frame +
                       " frames that its Ogg stream announces (a wrong last granule position, or a file changed while "
                       "it was read); it is read up to there";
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
    // The reading stands at the start of the frame that holds the position.
    const std::streamoff from = position_ / frame * frame;
    if (target / frame * frame < decoded_) open();
    if (decode_up_to(target / frame * frame)) {
        position_ = target;
    } else {
        // Where the samples end before the target, the reading goes back to where it stood.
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
        long place = 0;
        const long got = decode(scratch.data(), request, place);
        if (got <= 0 || !decodes_in_layout(place)) return false;
        decoded_ += got;
    }
    return true;
}

}  // namespace audio
