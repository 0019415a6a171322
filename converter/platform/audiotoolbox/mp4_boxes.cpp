// The box walk of an MP4 file: box headers read one by one, the content of a box read only where a field
// of it is wanted, so that a file of any size costs a few small reads per box of its header.

#include "mp4_boxes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace audiotoolbox {

namespace {

// An edit list of a track is expanded by the demuxer into an index of the samples that each edit plays.
// The files that writers make hold one or two edits (an empty one before the media), which play the
// media once; the walk lets through up to 1024 edits that play it up to 4 times over in all.
constexpr std::uint64_t max_edits = 1024;
constexpr std::uint64_t max_edited_plays = 4;

// Deeper than any movie header nests its boxes.
constexpr int max_depth = 16;
// More boxes than a movie header of hours of fragments has; the walk stops there.
constexpr std::size_t max_boxes = std::size_t{1} << 20;

std::uint64_t be(const unsigned char* data, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | data[i];
    return value;
}

bool is(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Whether the coding that an 'esds' box (`size` bytes of its content from `data`, version and flags
// first) names has frames of at least 4 bytes: AAC of the general syntax, whose frames hold a channel
// element and an end element (MPEG-2 AAC; MPEG-4 AAC Main, LC, SSR, LTP and scalable, and the SBR and
// parametric stereo extensions of them), and MPEG-1 and MPEG-2 audio, whose frames start with a 4-byte
// header. False for the error-resilient AAC codings, whose frames carry no element headers, and the
// other codings; true where the box does not read as the demuxer reads it, which names no other coding.
bool names_general_aac(const unsigned char* data, std::size_t size) {
    std::size_t at = 4;
    // A descriptor's tag, then its size in up to 4 bytes of 7 bits; false where the tag is another.
    const auto enter = [&](unsigned tag) {
        if (at >= size || data[at] != tag) return false;
        ++at;
        for (int i = 0; i < 4 && at < size && (data[at++] & 0x80) != 0; ++i) {
        }
        return true;
    };
    if (enter(3)) {
        // The stream's identifier, then its flags and the fields they announce.
        if (at + 3 > size) return true;
        const unsigned flags = data[at + 2];
        at += 3;
        if (flags & 0x80) at += 2;
        if ((flags & 0x40) && at < size) at += 1 + data[at];
        if (flags & 0x20) at += 2;
    }
    if (!enter(4) || at >= size) return true;
    const unsigned indication = data[at];
    if (indication != 0x40) return (indication >= 0x66 && indication <= 0x69) || indication == 0x6B;
    at += 13;  // the indication, stream type, buffer size and bit rates
    if (!enter(5) || at >= size) return true;
    unsigned object_type = data[at] >> 3;
    if (object_type == 31) {
        if (at + 1 >= size) return true;
        object_type = 32 + (((data[at] & 7u) << 3) | (data[at + 1] >> 5));
    }
    return (object_type >= 1 && object_type <= 6) || object_type == 29 || (object_type >= 32 && object_type <= 34);
}

// The sample entry formats of audio that the demuxer makes an audio stream of even without a sound
// handler, among those it can decode.
bool is_audio_format(const unsigned char* format) {
    for (const char* name : {"mp4a", "alac", ".mp3", "ac-3", "ec-3", "Opus", "fLaC", "lpcm", "sowt", "twos"}) {
        if (is(format, name)) return true;
    }
    return false;
}

// The boxes whose content the demuxer parses as boxes, as far as a compressed header inside them counts.
bool is_container(const unsigned char* type) {
    for (const char* name : {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "udta", "mvex", "moof",
                                 "traf", "tref", "mfra", "ilst", "sinf", "schi", "rinf", "wave", "clip", "matt"}) {
        if (is(type, name)) return true;
    }
    return false;
}

class scanner {
public:
    explicit scanner(const mp4_reader& read) : read_(read) {}

    // Walks the boxes from `at` to `end` as the demuxer parses the content of a box: a size of 0 runs to
    // the end, 1 is followed by a 64-bit size, a box is cut at the end of its parent, and a size below
    // the header ends the walk.
    void walk(std::int64_t at, std::int64_t end, int depth) {
        while (at <= end - 8 && !found_.compressed_header && ++boxes_ <= max_boxes) {
            unsigned char header[16];
            const std::size_t got = read_(at, header, sizeof header);
            if (got < 8) return;
            std::uint64_t size = be(header, 4);
            std::int64_t header_size = 8;
            if (size == 1) {
                if (got < 16) return;
                size = be(header + 8, 8);
                header_size = 16;
            } else if (size == 0) {
                size = static_cast<std::uint64_t>(end - at);
            }
            if (size < static_cast<std::uint64_t>(header_size)) return;
            size = std::min(size, static_cast<std::uint64_t>(end - at));
            box(at, at + header_size, at + static_cast<std::int64_t>(size), header + 4, depth);
            at += static_cast<std::int64_t>(size);
        }
    }

    mp4_boxes result(std::int64_t begin, std::int64_t end) {
        if (trak_) close_trak();
        found_.media_bytes = std::max<std::int64_t>(end - begin - header_bytes_, 0);
        return std::move(found_);
    }

private:
    void box(std::int64_t at, std::int64_t body, std::int64_t end, const unsigned char* type, int depth) {
        if (depth == 0 && (is(type, "moov") || is(type, "moof") || is(type, "trak"))) header_bytes_ += end - at;
        unsigned char fields[24] = {};
        const auto read_fields = [&](std::size_t size) { return end - body >= static_cast<std::int64_t>(size) && read_(body, fields, size) == size; };
        if (is(type, "cmov")) {
            // What the demuxer inflates: a 'dcom' box naming zlib first.
            if (read_fields(12) && is(fields + 4, "dcom") && is(fields + 8, "zlib")) found_.compressed_header = true;
            return;
        }
        if (is(type, "sidx") && depth == 0) {
            found_.segment_indexes.push_back(at + 4);
            return;
        }
        if (depth >= max_depth) return;
        if (is(type, "moov") && depth == 0) {
            // The demuxer reads the first movie box and skips any later one.
            in_movie_ = ++movies_ == 1;
            walk(body, end, depth + 1);
            if (trak_) close_trak();
            in_movie_ = false;
            return;
        }
        if (is(type, "trak")) {
            // The demuxer makes a track of a track box directly in the movie box it reads or at the top
            // level, and passes over one anywhere else.
            if (!(in_movie_ && depth == 1) && depth != 0) return;
            if (trak_) close_trak();
            trak_ = track_state{};
            trak_->track.position = at + 4;
            walk(body, end, depth + 1);
            close_trak();
            return;
        }
        if (trak_ && is(type, "hdlr") && read_fields(12)) {
            // The last handler of the track that names a media type gives the stream its type.
            const unsigned char* handler = fields + 8;
            if (is(handler, "soun") || is(handler, "vide") || is(handler, "subp") || is(handler, "clcp"))
                trak_->handler = std::string(reinterpret_cast<const char*>(handler), 4);
            return;
        }
        if (is(type, "mvhd") && in_movie_ && depth == 1 && read_fields(24)) {
            found_.movie_time_scale = time_scale(fields);
            return;
        }
        if (trak_ && is(type, "mdhd") && read_fields(24)) {
            trak_->media_time_scale = time_scale(fields);
            return;
        }
        // As the demuxer does, the last edit list and time-to-sample table of a track stand.
        if (trak_ && is(type, "elst") && read_fields(8)) {
            read_edits(body, end, fields[0] == 1, be(fields + 4, 4));
            return;
        }
        if (trak_ && is(type, "stts") && read_fields(8)) {
            trak_->media_time = sample_time(body + 8, end, be(fields + 4, 4));
            return;
        }
        if (trak_ && is(type, "tkhd") && read_fields(24)) {
            trak_->track.id = static_cast<std::uint32_t>(be(fields + (fields[0] == 1 ? 20 : 12), 4));
            return;
        }
        // The runs of a fragment's samples belong to the track that its header names, which stands for the
        // runs after it until another header names another, as the demuxer reads them; it knows the tracks
        // of the movie box read before. Where tracks share a track_ID, the demuxer gives a run to the first
        // of them that it is shown, and each pass shows it one track: every track of that ID is credited.
        if (is(type, "tfhd") && read_fields(8)) {
            fragment_track_ = static_cast<std::uint32_t>(be(fields + 4, 4));
            return;
        }
        if (is(type, "trun") && read_fields(8)) {
            const auto [first, last] = track_by_id_.equal_range(fragment_track_);
            for (auto track = first; track != last; ++track) {
                std::uint64_t& samples = found_.tracks[track->second].samples;
                samples = saturated_sum(samples, be(fields + 4, 4));
            }
            return;
        }
        if (trak_ && (is(type, "stsz") || is(type, "stz2")) && read_fields(12)) {
            trak_->track.samples = be(fields + 8, 4);
            return;
        }
        if (trak_ && is(type, "esds")) {
            unsigned char content[64] = {};
            const std::size_t got = read_(body, content, static_cast<std::size_t>(std::min<std::int64_t>(sizeof content, end - body)));
            trak_->general_aac = names_general_aac(content, got);
            return;
        }
        if (trak_ && is(type, "stsd") && read_fields(16)) {
            const std::uint64_t entries = be(fields + 4, 4);
            if (entries > 0) {
                trak_->audio_format = is_audio_format(fields + 12);
                std::memcpy(trak_->format, fields + 12, 4);
            }
            // The demuxer parses the boxes after the fields of each sound description as boxes: 28 bytes
            // of fields after the entry's header, 16 or 36 more in versions 1 and 2.
            std::int64_t entry = body + 8;
            for (std::uint64_t i = 0; i < entries && entry <= end - 8 && ++boxes_ <= max_boxes; ++i) {
                unsigned char head[18];
                if (read_(entry, head, sizeof head) != sizeof head) break;
                const std::uint64_t size = be(head, 4);
                if (size < 8 || size > static_cast<std::uint64_t>(end - entry)) break;
                const std::uint64_t version = be(head + 16, 2);
                const std::int64_t fields_end = entry + 36 + (version == 1 ? 16 : version == 2 ? 36 : 0);
                walk(fields_end, entry + static_cast<std::int64_t>(size), depth + 1);
                entry += static_cast<std::int64_t>(size);
            }
            return;
        }
        if (is(type, "meta")) {
            // The demuxer looks for the handler box, 4-byte step by step, and reads boxes from there.
            unsigned char head[64] = {};
            const std::size_t got = read_(body, head, static_cast<std::size_t>(std::min<std::int64_t>(sizeof head, end - body)));
            for (std::size_t i = 4; i + 4 <= got; i += 4) {
                if (is(head + i, "hdlr")) {
                    walk(body + static_cast<std::int64_t>(i) - 4, end, depth + 1);
                    break;
                }
            }
            return;
        }
        if (is_container(type)) walk(body, end, depth + 1);
    }

    // The time scale of a movie or media header, as the demuxer reads it: a signed 32-bit number, of
    // which 0 and the negative ones stand for 1.
    static std::uint64_t time_scale(const unsigned char* fields) {
        const std::uint64_t scale = be(fields + (fields[0] == 1 ? 20 : 12), 4);
        return scale == 0 || scale > INT32_MAX ? 1 : scale;
    }

    // Reads the edits of an edit list: their number and, where there are no more than the demuxer is let
    // take, the movie time that the edits of media play (an edit of media time -1 is empty).
    void read_edits(std::int64_t body, std::int64_t end, bool wide, std::uint64_t count) {
        trak_->track.edit_list = true;
        trak_->edits = count;
        trak_->edited_movie_time = 0;
        if (count > max_edits) return;
        const std::int64_t entry_size = wide ? 20 : 12;
        std::int64_t at = body + 8;
        for (std::uint64_t i = 0; i < count && at <= end - entry_size; ++i, at += entry_size) {
            unsigned char entry[20];
            if (read_(at, entry, static_cast<std::size_t>(entry_size)) != static_cast<std::size_t>(entry_size)) break;
            const int size = wide ? 8 : 4;
            const std::uint64_t media = be(entry + size, size);
            const bool empty = media == (wide ? UINT64_MAX : 0xFFFFFFFFu);
            if (!empty) trak_->edited_movie_time = saturated_sum(trak_->edited_movie_time, be(entry, size));
        }
    }

    // The media time of `count` entries (sample count, duration) of a time-to-sample table from `at`.
    std::uint64_t sample_time(std::int64_t at, std::int64_t end, std::uint64_t count) {
        std::uint64_t total = 0;
        unsigned char entries[8 * 512];
        while (count > 0 && at <= end - 8) {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>({count, 512, static_cast<std::uint64_t>(end - at) / 8})) * 8;
            const std::size_t got = read_(at, entries, wanted) / 8 * 8;
            if (got == 0) break;
            for (std::size_t i = 0; i < got; i += 8) {
                const std::uint64_t samples = be(entries + i, 4);
                const std::uint64_t duration = be(entries + i + 4, 4);
                total = saturated_sum(total, samples * duration);  // each below 2^32: no overflow
            }
            count -= got / 8;
            at += static_cast<std::int64_t>(got);
        }
        return total;
    }

    void close_trak() {
        // The edits' movie time in the media's time scale, against the time of the sample table's media
        // (none where the samples come in fragments, which the demuxer does not expand by the edits). A
        // track of no media header takes the movie's time scale, as the demuxer does; where no movie header
        // comes before the track, a time scale of 1 counts the most media time an edit can play.
        const std::uint64_t movie_time_scale = std::max<std::uint64_t>(found_.movie_time_scale, 1);
        const std::uint64_t media_time_scale = trak_->media_time_scale > 0 ? trak_->media_time_scale : movie_time_scale;
        const unsigned __int128 edited_media =
            static_cast<unsigned __int128>(trak_->edited_movie_time) * media_time_scale / movie_time_scale;
        trak_->track.costly_edits =
            trak_->edits > max_edits ||
            (trak_->track.samples > 0 && edited_media > static_cast<unsigned __int128>(trak_->media_time) * max_edited_plays);
        trak_->track.sound = trak_->handler == "soun" || (trak_->handler != "vide" && trak_->audio_format);
        // The smallest frames measured: a mono AAC frame of digital silence takes 4 bytes (an element
        // header, a global gain, the stream's info and an end element), Apple Lossless encodes one in 23,
        // and an MPEG audio frame's header alone takes 4.
        const unsigned char* format = trak_->format;
        if ((is(format, "mp4a") && trak_->general_aac) || is(format, "alac") || is(format, ".mp3"))
            trak_->track.min_sample_bytes = 4;
        found_.tracks.push_back(trak_->track);
        track_by_id_.emplace(trak_->track.id, found_.tracks.size() - 1);
        trak_.reset();
    }

    struct track_state {
        mp4_track track;
        std::uint64_t media_time_scale = 0;
        std::uint64_t media_time = 0;  // of the samples in all, from the time-to-sample table
        std::uint64_t edits = 0;
        std::uint64_t edited_movie_time = 0;  // that the edits of media play in all
        std::string handler;
        bool audio_format = false;
        unsigned char format[4] = {};  // of the first sample description
        bool general_aac = true;       // as the last 'esds' box of the track names it
    };

    static std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    const mp4_reader& read_;
    mp4_boxes found_;
    std::uint32_t fragment_track_ = 0;
    std::multimap<std::uint32_t, std::size_t> track_by_id_;  // the indexes of the tracks of a track_ID
    std::size_t boxes_ = 0;
    std::int64_t header_bytes_ = 0;
    int movies_ = 0;
    bool in_movie_ = false;
    std::optional<track_state> trak_;
};

}  // namespace

const mp4_track* mp4_boxes::sound_track(std::size_t index) const {
    const mp4_track* found = nullptr;
    for (const mp4_track& track : tracks) {
        if (!track.sound) continue;
        found = &track;
        if (index-- == 0) break;
    }
    return found;
}

std::size_t mp4_boxes::sound_track_count() const {
    return static_cast<std::size_t>(std::count_if(tracks.begin(), tracks.end(), [](const mp4_track& track) { return track.sound; }));
}

mp4_boxes scan_mp4_boxes(const mp4_reader& read, std::int64_t begin, std::int64_t end) {
    scanner walk(read);
    walk.walk(begin, end, 0);
    return walk.result(begin, end);
}

}  // namespace audiotoolbox
