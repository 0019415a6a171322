/*
 * Compares records field by field, with the file records building on the comparisons of their two
 * bases.
 */
#include "audio/stream_info.hpp"

namespace audio {

bool operator==(const stream_info& a, const stream_info& b) {
    return a.sample_rate() == b.sample_rate() && a.num_channels() == b.num_channels() && a.format() == b.format();
}

bool operator==(const ifstream_info& a, const ifstream_info& b) {
    // The casts pick the base comparisons; without them a == b would call this same function
    // endlessly.
    return static_cast<const stream_info&>(a) == static_cast<const stream_info&>(b) &&
           static_cast<const fstream_info&>(a) == static_cast<const fstream_info&>(b) &&
           a.num_frames() == b.num_frames() && a.container() == b.container() && a.codec() == b.codec();
}

bool operator==(const ofstream_info& a, const ofstream_info& b) {
    return static_cast<const stream_info&>(a) == static_cast<const stream_info&>(b) &&
           static_cast<const fstream_info&>(a) == static_cast<const fstream_info&>(b);
}

}  // namespace audio
