#pragma once

// What the box structure of an MP4 file tells before the demuxer reads it, found from the box headers
// alone (and the few fields named below), where the demuxer would parse them as boxes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace audiotoolbox {

// A 'trak' box where the demuxer makes a stream of it: in the first movie box, or at the top level.
struct mp4_track {
    // The position of the box's type field.
    std::int64_t position = 0;
    // Whether it is a sound track (handler 'soun', or an audio sample entry in a track of no video
    // handler), which the demuxer makes an audio stream.
    bool sound = false;
    // Its track_ID, by which the demuxer finds the track of a fragment.
    std::uint32_t id = 0;
    // The number of samples its sample size table and the runs of its fragments declare.
    std::uint64_t samples = 0;
    // Whether its edit list holds more edits, or plays its sample table's media more times over, than
    // the walk lets the demuxer expand into an index: the demuxer's work and memory grow with both.
    bool costly_edits = false;
    // Whether it has an edit list, whose times count in the movie's time scale.
    bool edit_list = false;
    // The fewest bytes that a sample of its coding takes in the files that encoders write, 4 for AAC of
    // the general syntax (a mono frame of digital silence), Apple Lossless and MPEG audio; 1 for a coding
    // of smaller frames or one not measured.
    std::uint64_t min_sample_bytes = 1;
};

struct mp4_boxes {
    // A compressed movie header: a 'cmov' box whose content names zlib, which the demuxer inflates.
    bool compressed_header = false;
    // The time scale of the movie header (ticks a second), as the demuxer reads it; 0 where there is none.
    std::uint64_t movie_time_scale = 0;
    // The tracks, in file order.
    std::vector<mp4_track> tracks;
    // The position of the type field of each segment index ('sidx' box) at the top level.
    std::vector<std::int64_t> segment_indexes;
    // The bytes of the file from where the walk began to its end, less the movie header, the fragment
    // headers and the tracks at the top level: all that can hold the samples' data.
    std::int64_t media_bytes = 0;

    // The sound track of that index among the sound tracks, the last one for an index past them; null
    // where there is none.
    const mp4_track* sound_track(std::size_t index) const;
    std::size_t sound_track_count() const;

    // Whether the samples that a track's tables and fragments declare fit in the media bytes at the
    // least size of a sample of its coding.
    bool holds_samples_of(const mp4_track& track) const { return track.samples <= static_cast<std::uint64_t>(media_bytes) / track.min_sample_bytes; }
};

// Reads up to `size` bytes at a position of the file into the buffer; the count read, short at the end.
using mp4_reader = std::function<std::size_t(std::int64_t position, unsigned char* buffer, std::size_t size)>;

// Scans the boxes of the file from `begin` (past leading tags) to `end`, its size.
mp4_boxes scan_mp4_boxes(const mp4_reader& read, std::int64_t begin, std::int64_t end);

}  // namespace audiotoolbox
