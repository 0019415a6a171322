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
#include <stdexcept>
#include <string>
#include <unordered_map>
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
#include "detail/position.hpp"
#include "detail/source_impl.hpp"
#include "detail/vorbis_headers.hpp"

namespace audio {

// The Ogg Vorbis decoder device: decodes the Vorbis streams read from a byte source into interleaved
// signed 16-bit little-endian samples.
//
// The file is read forward, page by page, with libogg, and each Vorbis link is decoded with libvorbis.
// Every page's serial number, sequence number, granule position and flags are seen, and sort the pages
// into links. A link begins with a run of first pages, one per stream; its Vorbis stream is the one of
// the run whose next page comes first (the other first pages of the run are stray). Inside a link, a
// page of another serial number is no part of it, a run of first pages that the link's own pages follow
// is stray, and a gap in the link's page sequence is a hole. A link that ends without its end-of-stream
// page, after audio, has lost its end; a file whose last link has no end-of-stream page, or whose last
// page is cut short, has been cut. The cost is linear in the file: each page is looked at once per
// reading (a link's first page twice), and the streams of a run are found by their serial number in a
// hash table.
//
// At its opening the device reads the file once without decoding audio, for the record: the links, their
// layouts, and their lengths from their granule positions (the last granule position of a link less the
// position of its first sample, which the blocks of its first page of audio give). The samples come from
// a second reading from the first byte. A seek of the samples decodes: a seek forward decodes up to the
// target, and a seek back reads the file anew from its start up to it.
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
    // links that are not Vorbis, and the end of a file that has been cut. Empty while nothing of the kind
    // was met.
    std::string stop_reason() const;

private:
    struct sync_holder {
        ogg_sync_state state;
        sync_holder() { ogg_sync_init(&state); }
        ~sync_holder() { ogg_sync_clear(&state); }
        sync_holder(const sync_holder&) = delete;
        sync_holder& operator=(const sync_holder&) = delete;
    };
    struct stream_holder {
        ogg_stream_state state;
        stream_holder() { ogg_stream_init(&state, 0); }
        ~stream_holder() { ogg_stream_clear(&state); }
        stream_holder(const stream_holder&) = delete;
        stream_holder& operator=(const stream_holder&) = delete;
    };
    // The headers of a Vorbis link.
    struct headers_holder {
        vorbis_info info;
        vorbis_comment comment;
        headers_holder() {
            vorbis_info_init(&info);
            vorbis_comment_init(&comment);
        }
        ~headers_holder() {
            vorbis_comment_clear(&comment);
            vorbis_info_clear(&info);
        }
        headers_holder(const headers_holder&) = delete;
        headers_holder& operator=(const headers_holder&) = delete;
    };
    // The synthesis state of a link whose headers decoded; `ready` is false where libvorbis refused them.
    struct decoder_holder {
        vorbis_dsp_state dsp;
        vorbis_block block;
        bool ready = false;
        explicit decoder_holder(vorbis_info* info) {
            if (vorbis_synthesis_init(&dsp, info) != 0) return;
            vorbis_block_init(&dsp, &block);
            ready = true;
        }
        ~decoder_holder() {
            if (!ready) return;
            vorbis_block_clear(&block);
            vorbis_dsp_clear(&dsp);
        }
        decoder_holder(const decoder_holder&) = delete;
        decoder_holder& operator=(const decoder_holder&) = delete;
    };

    // Where the reading stands in the current link: before any, waiting for the Vorbis stream of a run
    // whose other stream's page came first, taking its headers, decoding its audio, or passing over a
    // link that is not Vorbis or whose headers do not decode.
    enum class link_state { none, waiting, headers, audio, skipped };

    // A Vorbis link of the record: its place in the file (0 for the first link), layout and frames.
    struct link_record {
        long place;
        long channels;
        long rate;
        long nominal_rate;
        std::int64_t frames;
    };

    // Starts a reading at the first byte of the file: for the record when scanning, else for the samples.
    void restart(bool scanning);
    // The next whole page and the byte offset where it starts; false at the end of the data.
    bool next_page(ogg_page& page, std::streamoff& at);
    // Sorts a page into the link it belongs to, and takes it into the link's stream.
    void take_page(ogg_page& page, std::streamoff at);
    // Takes the next packet out of the current link's stream: a header, audio (decoded, or counted when
    // scanning) or a hole; false when the stream holds none.
    bool take_packet();
    // The Vorbis stream of a serial number whose first page stands at a byte offset becomes the link's.
    void start_vorbis_link(std::uint32_t serial, std::streamoff first_page);
    // The current link ends, at the start of the next one or at the end of the file.
    void end_link(bool at_end);
    // The current link's headers do not decode: its pages are passed over.
    void fail_link();
    // The end of the data: what was left open there was cut.
    void finish();
    // Forgets the streams of the last run. A table that a long run made large is given back, so that
    // clearing the next ones costs what they hold.
    void clear_run();
    // Whether a first page carries a Vorbis identification header.
    bool is_vorbis_first_page(ogg_page& page);
    // The next decoded samples of the reading, past every link that gives none; 0 at the end.
    long next_samples(float**& pcm);

    // The record: the links, their layouts and lengths, read from the file's pages.
    void read_record();
    // The next samples of the reading, at most n bytes, and the place in the file of the link they come
    // from; 0 at the end, negative for a request smaller than one frame.
    long decode(char* destination, int n, long& place);
    // Reads the file anew from its first byte.
    void open();
    // Counts a place where data is missing or does not decode, at the frame decoded so far, in the link
    // at a place in the file; a place that a reading opened anew meets again is counted once.
    void note_gap(long place);
    // Counts a link that is not Vorbis, at a place in the file.
    void note_foreign(long place);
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

    // The reading. Whether it is the scan for the record, which decodes no audio.
    bool scanning_ = false;
    std::unique_ptr<sync_holder> sync_;
    // The next byte to hand to libogg, the byte where the next page starts, and whether the byte source
    // was moved since the reading last read it.
    std::streamoff read_at_ = 0;
    std::streamoff page_at_ = 0;
    bool source_moved_ = true;
    // Whether the data ends inside a page.
    bool cut_short_ = false;
    // The streams of the last run of first pages, by serial number: where a Vorbis stream's first page
    // stands, -1 for a stream of another codec. Whether the reading is inside the run (no other page
    // came since its first pages), how many of its streams are Vorbis, and whether bytes that are no page
    // followed it.
    std::unordered_map<std::uint32_t, std::streamoff> run_;
    bool in_run_ = false;
    std::size_t run_vorbis_ = 0;
    bool run_garbage_ = false;
    // The current link: its place in the file (-1 before the first), state, Vorbis stream, headers and
    // decoder, whether its end-of-stream page came, and whether audio of it came.
    long place_ = -1;
    link_state state_ = link_state::none;
    std::uint32_t serial_ = 0;
    stream_holder stream_;
    stream_holder probe_;
    std::unique_ptr<headers_holder> headers_;
    std::unique_ptr<decoder_holder> decoder_;
    int header_count_ = 0;
    bool eos_ = false;
    bool had_audio_ = false;
    // Whether bytes that are no page came while the link was open: a page of it may be lost.
    bool link_garbage_ = false;
    // While scanning: the frames of the packets before the link's first granule position, the last
    // block's size, the position of the link's first sample once known, and its last granule position.
    std::int64_t accumulated_ = 0;
    long last_block_ = -1;
    bool offset_known_ = false;
    std::int64_t pcm_offset_ = 0;
    std::int64_t last_granule_ = 0;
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
    // The links that are not Vorbis: how many, the first, and the last counted.
    long foreign_links_ = 0;
    long first_foreign_place_ = -1;
    long last_foreign_place_ = -1;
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

namespace detail_ogg {

// A decoded sample as a 16-bit integer, rounded as libvorbisfile rounds it: to the nearest, ties to even,
// on x86-64 (its SSE2 conversion), and half up elsewhere.
inline std::int16_t to_s16(float sample) {
    const double scaled = static_cast<double>(sample * 32768.f);
#if defined(__x86_64__) || defined(_M_X64)
    const int value = _mm_cvtsd_si32(_mm_set_sd(scaled));
#else
    const int value = static_cast<int>(std::floor(scaled + .5));
#endif
    return static_cast<std::int16_t>(value > 32767 ? 32767 : value < -32768 ? -32768 : value);
}

}  // namespace detail_ogg

template <class ByteSource>
ogg_source<ByteSource>::ogg_source(ByteSource source) : source_(std::move(source)) {
    read_record();
    open();
}

template <class ByteSource>
void ogg_source<ByteSource>::restart(bool scanning) {
    scanning_ = scanning;
    state_ = link_state::none;
    decoder_.reset();
    headers_.reset();
    sync_ = std::make_unique<sync_holder>();
    read_at_ = 0;
    page_at_ = 0;
    source_moved_ = true;
    cut_short_ = false;
    clear_run();
    in_run_ = false;
    run_vorbis_ = 0;
    run_garbage_ = false;
    place_ = -1;
}

template <class ByteSource>
bool ogg_source<ByteSource>::next_page(ogg_page& page, std::streamoff& at) {
    constexpr long chunk = 65536;
    for (;;) {
        const long size = ogg_sync_pageseek(&sync_->state, &page);
        if (size > 0) {
            at = page_at_;
            page_at_ += size;
            return true;
        }
        if (size < 0) {
            // Bytes that are no page: where they follow a run of first pages, the run lost its link's pages,
            // else the open link may have lost one.
            page_at_ -= size;
            if (in_run_) {
                run_garbage_ = true;
            } else if (state_ == link_state::headers || state_ == link_state::audio) {
                link_garbage_ = true;
            }
            continue;
        }
        char* buffer = ogg_sync_buffer(&sync_->state, chunk);
        if (buffer == nullptr) throw std::bad_alloc();
        if (source_moved_) {
            source_.seek(read_at_, std::ios_base::beg);
            source_moved_ = false;
        }
        const std::streamsize got = source_.read(buffer, chunk);
        if (got <= 0) {
            // What is left begins a page that the data does not hold whole.
            const ogg_sync_state& sync = sync_->state;
            const long left = sync.fill - sync.returned;
            const char* rest = reinterpret_cast<const char*>(sync.data) + sync.returned;
            cut_short_ = left > 0 && std::memcmp(rest, "OggS", static_cast<std::size_t>(std::min(left, 4L))) == 0;
            return false;
        }
        ogg_sync_wrote(&sync_->state, static_cast<long>(got));
        read_at_ += got;
    }
}

template <class ByteSource>
void ogg_source<ByteSource>::clear_run() {
    if (run_.bucket_count() > 64) {
        decltype(run_)().swap(run_);
    } else {
        run_.clear();
    }
}

template <class ByteSource>
bool ogg_source<ByteSource>::is_vorbis_first_page(ogg_page& page) {
    ogg_stream_reset_serialno(&probe_.state, ogg_page_serialno(&page));
    ogg_packet packet;
    return ogg_stream_pagein(&probe_.state, &page) == 0 && ogg_stream_packetout(&probe_.state, &packet) == 1 &&
           vorbis_synthesis_idheader(&packet) == 1;
}

template <class ByteSource>
void ogg_source<ByteSource>::take_page(ogg_page& page, std::streamoff at) {
    const auto serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
    if (ogg_page_bos(&page) != 0) {
        if (in_run_ && run_garbage_) {
            // A run whose streams' pages were lost to damaged bytes: a link that does not decode.
            end_link(false);
            ++place_;
            note_gap(place_);
            in_run_ = false;
        }
        if (!in_run_) {
            clear_run();
            run_vorbis_ = 0;
            run_garbage_ = false;
            in_run_ = true;
        }
        if (run_.count(serial) == 0) {
            const bool vorbis = is_vorbis_first_page(page);
            run_.emplace(serial, vorbis ? at : std::streamoff{-1});
            if (vorbis) ++run_vorbis_;
        }
        return;
    }
    const bool in_link = state_ == link_state::headers || state_ == link_state::audio || state_ == link_state::skipped;
    if (in_run_) {
        if (in_link && serial == serial_ && !eos_) {
            // The link's own page follows the run: the run's first pages were stray.
            in_run_ = false;
        } else {
            const auto stream = run_.find(serial);
            if (stream == run_.end()) return;
            // A page of one of the run's streams: the run begins a link.
            end_link(false);
            in_run_ = false;
            ++place_;
            if (stream->second >= 0) {
                start_vorbis_link(serial, stream->second);
            } else if (run_vorbis_ > 0) {
                state_ = link_state::waiting;
                return;
            } else {
                state_ = link_state::skipped;
                serial_ = serial;
                note_foreign(place_);
                return;
            }
        }
    } else if (state_ == link_state::waiting) {
        const auto stream = run_.find(serial);
        if (stream == run_.end() || stream->second < 0) return;
        start_vorbis_link(serial, stream->second);
    }
    if (serial != serial_ || (state_ != link_state::headers && state_ != link_state::audio)) return;
    const bool after_headers = state_ == link_state::audio;
    if (ogg_stream_pagein(&stream_.state, &page) != 0) return;
    if (ogg_page_eos(&page) != 0) eos_ = true;
    const std::int64_t granule = ogg_page_granulepos(&page);
    if (after_headers && granule > 0) had_audio_ = true;
    if (!scanning_) return;
    while (take_packet()) {
    }
    if (state_ != link_state::audio || granule == -1) return;
    last_granule_ = granule;
    if (after_headers && !offset_known_) {
        // The position of the first sample: the first granule position less the frames of the packets up
        // to it.
        pcm_offset_ = granule - accumulated_;
        offset_known_ = true;
    }
}

template <class ByteSource>
void ogg_source<ByteSource>::start_vorbis_link(std::uint32_t serial, std::streamoff first_page) {
    serial_ = serial;
    eos_ = false;
    had_audio_ = false;
    link_garbage_ = false;
    ogg_stream_reset_serialno(&stream_.state, static_cast<int>(serial));
    headers_ = std::make_unique<headers_holder>();
    header_count_ = 0;
    state_ = link_state::headers;
    // The identification header, on the stream's first page, read again where it stands.
    sync_holder sync;
    source_.seek(first_page, std::ios_base::beg);
    source_moved_ = true;
    ogg_page page;
    for (;;) {
        const long size = ogg_sync_pageseek(&sync.state, &page);
        if (size > 0) break;
        if (size < 0) return fail_link();
        char* buffer = ogg_sync_buffer(&sync.state, 4096);
        if (buffer == nullptr) throw std::bad_alloc();
        const std::streamsize got = source_.read(buffer, 4096);
        // The page was read whole before: a file that changed since.
        if (got <= 0) return fail_link();
        ogg_sync_wrote(&sync.state, static_cast<long>(got));
    }
    ogg_stream_reset_serialno(&probe_.state, static_cast<int>(serial));
    ogg_packet packet;
    if (ogg_stream_pagein(&probe_.state, &page) != 0 || ogg_stream_packetout(&probe_.state, &packet) != 1 ||
        detail::vorbis_header_in(&headers_->info, &headers_->comment, &packet) != 0)
        return fail_link();
    header_count_ = 1;
}

template <class ByteSource>
void ogg_source<ByteSource>::fail_link() {
    state_ = link_state::skipped;
    decoder_.reset();
    headers_.reset();
    note_gap(place_);
}

template <class ByteSource>
bool ogg_source<ByteSource>::take_packet() {
    ogg_packet packet;
    const int result = ogg_stream_packetout(&stream_.state, &packet);
    if (result == 0) return false;
    if (state_ == link_state::headers) {
        if (result < 0 || detail::vorbis_header_in(&headers_->info, &headers_->comment, &packet) != 0) {
            fail_link();
            return false;
        }
        if (++header_count_ < 3) return true;
        state_ = link_state::audio;
        accumulated_ = 0;
        last_block_ = -1;
        offset_known_ = false;
        pcm_offset_ = 0;
        last_granule_ = 0;
        if (!scanning_) {
            decoder_ = std::make_unique<decoder_holder>(&headers_->info);
            if (!decoder_->ready) {
                fail_link();
                return false;
            }
        }
        return true;
    }
    if (result < 0) {
        note_gap(place_);
        return true;
    }
    had_audio_ = true;
    if (scanning_) {
        if (offset_known_) return true;
        // The frames that a packet adds: a quarter of its block and of the block before it.
        const long block = vorbis_packet_blocksize(&headers_->info, &packet);
        if (block >= 0) {
            if (last_block_ != -1) accumulated_ += (last_block_ >> 2) + (block >> 2);
            last_block_ = block;
        }
        return true;
    }
    if (vorbis_synthesis(&decoder_->block, &packet) == 0) vorbis_synthesis_blockin(&decoder_->dsp, &decoder_->block);
    return true;
}

template <class ByteSource>
void ogg_source<ByteSource>::end_link(bool at_end) {
    // A link that stops inside its headers, or without its end-of-stream page after audio or after bytes
    // that are no page, lost data. One of headers alone, without that page, is whole: some encoders
    // write a link of no samples so.
    if (state_ == link_state::headers || (state_ == link_state::audio && !eos_ && (had_audio_ || link_garbage_))) {
        if (at_end) {
            note_cut(place_);
        } else {
            note_gap(place_);
        }
    }
    if (scanning_ && state_ == link_state::audio) {
        const std::int64_t offset = std::max<std::int64_t>(0, offset_known_ ? pcm_offset_ : accumulated_);
        const std::int64_t frames = std::max<std::int64_t>(0, std::max<std::int64_t>(0, last_granule_) - offset);
        links_.push_back({place_, headers_->info.channels, headers_->info.rate, headers_->info.bitrate_nominal, frames});
    }
    state_ = link_state::none;
    decoder_.reset();
    headers_.reset();
}

template <class ByteSource>
void ogg_source<ByteSource>::finish() {
    const bool in_link = state_ == link_state::headers || state_ == link_state::audio;
    if (in_run_ && !(in_link && !eos_)) {
        // A run of first pages at the end, that no page of theirs follows: a link cut after them.
        end_link(true);
        ++place_;
        note_cut(place_);
        in_run_ = false;
    } else {
        end_link(true);
        if (cut_short_) note_cut(std::max(place_, 0L));
    }
    places_ = std::max(places_, place_ + 1);
}

template <class ByteSource>
long ogg_source<ByteSource>::next_samples(float**& pcm) {
    for (;;) {
        if (decoder_) {
            const int samples = vorbis_synthesis_pcmout(&decoder_->dsp, &pcm);
            if (samples > 0) return samples;
        }
        if ((state_ == link_state::headers || state_ == link_state::audio) && take_packet()) continue;
        ogg_page page;
        std::streamoff at = 0;
        if (sync_ == nullptr) return 0;
        if (!next_page(page, at)) {
            finish();
            sync_.reset();
            return 0;
        }
        take_page(page, at);
    }
}

template <class ByteSource>
void ogg_source<ByteSource>::read_record() {
    restart(true);
    ogg_page page;
    std::streamoff at = 0;
    while (next_page(page, at)) take_page(page, at);
    finish();
    const std::streamoff file_bytes = page_at_;
    sync_.reset();
    scanning_ = false;
    if (links_.empty()) throw std::runtime_error("Could not open file.");
    // The record describes the first Vorbis link that decodes, and the links up to the first one in
    // another layout.
    const link_record& first = links_.front();
    if (first.channels < 1 || first.channels > 255)
        throw std::runtime_error("Invalid number of channels: " + std::to_string(first.channels));
    if (first.rate < 8000 || first.rate > 192000) throw std::runtime_error("Invalid sample rate: " + std::to_string(first.rate));
    info_.lossless(false);
    info_.sample_rate(static_cast<std::uint64_t>(first.rate));
    info_.num_channels(static_cast<std::uint64_t>(first.channels));
    info_.format(pcm::runtime_format(pcm::number_type::signed_integer, pcm::bitwidth_type::bits16, pcm::endian_type::little));
    info_.container(ifstream_info::container_type::ogg);
    info_.codec(ifstream_info::codec_type::vorbis);
    std::streamoff frames = 0;
    for (const link_record& link : links_) {
        if (link.channels != first.channels || link.rate != first.rate) {
            first_other_link_ = link.place;
            break;
        }
        frames = detail::add_saturated(frames, link.frames);
    }
    if (frames <= 0) throw std::runtime_error("Invalid / Empty File");
    info_.num_frames(static_cast<std::uint64_t>(frames));
    // A stream header may leave the nominal rate unset (0 or -1); the file's average stands in for it.
    const double seconds = static_cast<double>(frames) / static_cast<double>(first.rate);
    const long average = static_cast<long>(std::min(static_cast<double>(file_bytes) * 8 / seconds, 1e12));
    info_.bit_rate(static_cast<std::uint64_t>(std::max(0L, first.nominal_rate > 0 ? first.nominal_rate : average)));
}

template <class ByteSource>
void ogg_source<ByteSource>::open() {
    if (sync_ != nullptr || decoded_ > 0) {
        replaying_ = true;
        counted_up_to_ = std::max(counted_up_to_, decoded_);
    }
    restart(false);
    decoded_ = 0;
}

template <class ByteSource>
long ogg_source<ByteSource>::decode(char* destination, int n, long& place) {
    float** pcm = nullptr;
    const long samples = next_samples(pcm);
    if (samples <= 0) return 0;
    const int channels = headers_->info.channels;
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
    vorbis_synthesis_read(&decoder_->dsp, static_cast<int>(count));
    place = place_;
    return count * frame;
}

template <class ByteSource>
void ogg_source<ByteSource>::note_gap(long place) {
    if (scanning_ || looking_past_end_ || (replaying_ && (decoded_ < counted_up_to_ || decoded_ <= last_gap_at_))) return;
    last_gap_at_ = decoded_;
    if (gaps_++ == 0) {
        first_gap_frame_ = decoded_ / static_cast<std::streamoff>(info_.bytes_per_frame());
        first_gap_place_ = place;
    }
}

template <class ByteSource>
void ogg_source<ByteSource>::note_foreign(long place) {
    if (scanning_ || place <= last_foreign_place_) return;
    last_foreign_place_ = place;
    if (foreign_links_++ == 0) first_foreign_place_ = place;
}

template <class ByteSource>
void ogg_source<ByteSource>::note_cut(long place) {
    if (!scanning_ && cut_place_ < 0) cut_place_ = place;
}

template <class ByteSource>
bool ogg_source<ByteSource>::has_stream_layout(const vorbis_info* vorbis) const {
    return vorbis != nullptr && static_cast<std::uint64_t>(vorbis->channels) == info_.num_channels() &&
           static_cast<std::uint64_t>(vorbis->rate) == info_.sample_rate();
}

template <class ByteSource>
bool ogg_source<ByteSource>::decodes_in_layout(long place) const {
    return place < first_other_link_ && headers_ != nullptr && has_stream_layout(&headers_->info);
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
    if (foreign_links_ == 1) {
        reasons.push_back("link " + std::to_string(first_foreign_place_ + 1) +
                          " of its Ogg stream is not Vorbis, and its audio is not decoded");
    } else if (foreign_links_ > 1) {
        reasons.push_back(std::to_string(foreign_links_) + " links of its Ogg stream are not Vorbis, the first link " +
                          std::to_string(first_foreign_place_ + 1) + ", and their audio is not decoded");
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
    const vorbis_info* vorbis = headers_ ? &headers_->info : nullptr;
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
