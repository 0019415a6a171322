#pragma once

// The formats of a track's frames: runs of frames of one sample rate and channel count, the format
// that the track is delivered in, and where the frames of the other formats are delivered.

#include <AudioToolbox/AudioToolbox.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace audiotoolbox {

// The length of a run of `samples` frames at the rate `from` once resampled to the rate `to`, rounded to
// the nearest frame. Counting and decoding reckon a run of frames at another rate than the first alike.
SInt64 resampled_length(SInt64 samples, int from, int to);

// The formats of a track's frames in file order, as runs of frames of one sample rate and channel count.
// The track is delivered in the format that holds the most of its audio (a few stray frames of another
// format, as in front of a joined file, do not make the song's format): the frames of another rate are
// resampled to it, one run of a rate at a time, and counted as many frames as that gives; the frames of
// another channel count are remixed.
class format_runs {
public:
    void add(SInt64 samples, int rate, int channels) {
        if (samples <= 0) return;
        if (runs_.empty() || runs_.back().rate != rate || runs_.back().channels != channels)
            runs_.push_back({0, rate, channels});
        runs_.back().samples += samples;
    }

    bool empty() const { return runs_.empty(); }

    // Takes frames off the end of the last run.
    void shorten_last(SInt64 samples) {
        if (!runs_.empty()) runs_.back().samples -= std::min(samples, runs_.back().samples);
    }

    // Adds frames to the end of the last run.
    void lengthen_last(SInt64 samples) {
        if (!runs_.empty() && samples > 0) runs_.back().samples += samples;
    }

    // The rate and channel count that hold the longest audio in all; the first in file order at a tie.
    std::pair<int, int> main_format() const;

    // The frames delivered in the format given, and the runs in another format with where they are
    // delivered: `visit(run, start, length)` for each run, start and length in delivered frames.
    template <class Visit>
    SInt64 deliver(int rate, Visit visit) const {
        SInt64 total = 0;  // the frames delivered before the run of one rate in hand
        SInt64 in_rate = 0;  // the frames of that run before the run in hand
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            const run& r = runs_[i];
            if (i > 0 && runs_[i - 1].rate != r.rate) {
                total += resampled_length(in_rate, runs_[i - 1].rate, rate);
                in_rate = 0;
            }
            const SInt64 start = total + resampled_length(in_rate, r.rate, rate);
            in_rate += r.samples;
            visit(r, start, total + resampled_length(in_rate, r.rate, rate) - start);
        }
        if (!runs_.empty()) total += resampled_length(in_rate, runs_.back().rate, rate);
        return total;
    }

    struct run {
        SInt64 samples;
        int rate;
        int channels;
    };

private:
    std::vector<run> runs_;
};

}  // namespace audiotoolbox
