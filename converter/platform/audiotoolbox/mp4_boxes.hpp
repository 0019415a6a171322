#pragma once

// What the box structure of an MP4 file tells before the demuxer reads it, found from the box headers
// alone (and the few fields named below), where the demuxer would parse them as boxes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace audiotoolbox {

struct mp4_boxes {
    // A compressed movie header: a 'cmov' box whose content names zlib, which the demuxer inflates.
    bool compressed_header = false;
    // The position of the type field of each 'trak' box of the first movie box, in file order, and the
    // indexes among them of the sound tracks (handler 'soun'), which the demuxer makes audio streams.
    std::vector<std::int64_t> traks;
    std::vector<std::size_t> sound_traks;
    // For each track, the number of samples its sample size table declares.
    std::vector<std::uint64_t> sample_counts;
    // The position of the type field of each segment index ('sidx' box) at the top level.
    std::vector<std::int64_t> segment_indexes;
};

// Reads up to `size` bytes at a position of the file into the buffer; the count read, short at the end.
using mp4_reader = std::function<std::size_t(std::int64_t position, unsigned char* buffer, std::size_t size)>;

// Scans the boxes of the file from `begin` (past leading tags) to `end`, its size.
mp4_boxes scan_mp4_boxes(const mp4_reader& read, std::int64_t begin, std::int64_t end);

}  // namespace audiotoolbox
