// The formats of a track's frames.

#include "format_runs.hpp"

#include "ffmpeg_api.hpp"

#include <algorithm>

namespace audiotoolbox {

// Equal or non-positive rates return the count as it is, without touching FFmpeg; otherwise 1152
// frames from 48000 to 44100 give 1058.4, so 1058.
SInt64 resampled_length(SInt64 samples, int from, int to) {
    if (from == to || from <= 0 || to <= 0) return samples;
    return ff().av_rescale_q(samples, AVRational{1, from}, AVRational{1, to});
}

// Needs at least one run, as front() below is undefined on an empty list.
std::pair<int, int> format_runs::main_format() const {
    std::vector<run> formats;
    for (const run& r : runs_) {
        const auto same = std::find_if(formats.begin(), formats.end(),
                                       [&](const run& f) { return f.rate == r.rate && f.channels == r.channels; });
        if (same == formats.end()) {
            formats.push_back(r);
        } else {
            same->samples += r.samples;
        }
    }
    // a.samples / a.rate > b.samples / b.rate, exactly.
    const auto longer = [](const run& a, const run& b) {
        // Compares durations, not frame counts: 44100 frames at 44100 beat 46000 at 48000. The
        // 128-bit products cannot overflow.
        return static_cast<__int128>(a.samples) * std::max(b.rate, 1) >
               static_cast<__int128>(b.samples) * std::max(a.rate, 1);
    };
    const run* best = &formats.front();
    for (const run& f : formats) {
        // Strictly longer, so a tie keeps the earlier format.
        if (longer(f, *best)) best = &f;
    }
    return {best->rate, best->channels};
}

}  // namespace audiotoolbox
