// Runs wavcast on MP4 files edited box by box from the fixtures that ffmpeg made: edit lists and sample
// tables as other writers make them, metadata, many tracks, and tables that lie; ffmpeg's own decoding is
// the reference where the file is valid.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/ifstream.hpp"
#include "fuzz/compressed_headers.hpp"
#include "media_support.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

// ---- Editing MP4 images ---------------------------------------------------------------------------

std::uint32_t be32(const bytes& data, std::size_t at) {
    return std::uint32_t{data.at(at)} << 24 | std::uint32_t{data.at(at + 1)} << 16 | std::uint32_t{data.at(at + 2)} << 8 |
           data.at(at + 3);
}

void put_be32(bytes& data, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data.at(at + i) = static_cast<unsigned char>(value >> (24 - 8 * i));
}

bytes be32s(std::initializer_list<std::uint32_t> values) {
    bytes out;
    for (const std::uint32_t value : values) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return out;
}

// A box of 32-bit size: its header, then the body.
bytes box(const std::string& type, const bytes& body) {
    return concat({be32s({static_cast<std::uint32_t>(8 + body.size())}), text(type), body});
}

// A full box: version and flags 0, then the fields.
bytes full_box(const std::string& type, const bytes& fields) { return box(type, concat({be32s({0}), fields})); }

// Where a box lies in an image: its first byte and its size, header included.
struct span {
    std::size_t at;
    std::size_t size;
};

// The boxes along a path of types ("moov/trak/mdia"), each the first of its type within the one before;
// the files that ffmpeg makes hold 32-bit sizes only.
std::vector<span> find_path(const bytes& image, const std::string& path) {
    std::vector<span> found;
    std::size_t begin = 0;
    std::size_t end = image.size();
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        const std::string type = path.substr(from, slash - from);
        from = slash + 1;
        std::size_t at = begin;
        for (;; at += be32(image, at)) {
            if (at + 8 > end || be32(image, at) < 8) throw std::runtime_error("no box " + path);
            if (std::equal(type.begin(), type.end(), image.begin() + static_cast<std::ptrdiff_t>(at + 4))) break;
        }
        found.push_back({at, be32(image, at)});
        // The boxes in a sample description follow its entry count, those in an AAC entry its fields.
        begin = at + 8 + (type == "stsd" ? 8 : type == "mp4a" ? 28 : 0);
        end = at + be32(image, at);
    }
    return found;
}

// The image with the last box of the path replaced by `replacement` (any number of boxes, or none), the
// sizes of the boxes around it set to match. The media data of ffmpeg's files comes before the movie
// header, so that its offsets stay right.
bytes replace_box(bytes image, const std::string& path, const bytes& replacement) {
    const std::vector<span> boxes = find_path(image, path);
    const span target = boxes.back();
    const auto delta = static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(target.size);
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i)
        put_be32(image, boxes[i].at, static_cast<std::uint32_t>(static_cast<std::int64_t>(boxes[i].size) + delta));
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(target.at),
                image.begin() + static_cast<std::ptrdiff_t>(target.at + target.size));
    image.insert(image.begin() + static_cast<std::ptrdiff_t>(target.at), replacement.begin(), replacement.end());
    return image;
}

bytes box_at(const bytes& image, const std::string& path) {
    const span found = find_path(image, path).back();
    return bytes(image.begin() + static_cast<std::ptrdiff_t>(found.at),
                 image.begin() + static_cast<std::ptrdiff_t>(found.at + found.size));
}

const std::string stbl = "moov/trak/mdia/minf/stbl";

// The entries of the time-to-sample table: sample count and duration.
std::vector<std::pair<std::uint32_t, std::uint32_t>> stts_entries(const bytes& image) {
    const bytes stts = box_at(image, stbl + "/stts");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t i = 0; i < be32(stts, 12); ++i) entries.emplace_back(be32(stts, 16 + 8 * i), be32(stts, 20 + 8 * i));
    return entries;
}

bytes stts_box(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    bytes fields = be32s({static_cast<std::uint32_t>(entries.size())});
    for (const auto& [count, duration] : entries) fields = concat({fields, be32s({count, duration})});
    return full_box("stts", fields);
}

// The first `zero` samples from sample `from` on last no time; the sample after them lasts as long as
// all of them did, so that the track keeps its length.
bytes with_zero_durations(const bytes& image, std::uint32_t from, std::uint32_t zero) {
    const auto entries = stts_entries(image);
    const auto [count, duration] = entries.at(0);
    if (count < from + zero + 1) throw std::runtime_error("too few samples");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edited;
    if (from > 0) edited.emplace_back(from, duration);
    edited.emplace_back(zero, 0);
    edited.emplace_back(1, duration * (zero + 1));
    edited.emplace_back(count - from - zero - 1, duration);
    edited.insert(edited.end(), entries.begin() + 1, entries.end());
    return replace_box(image, stbl + "/stts", stts_box(edited));
}

// An edit list of (duration in the movie's time scale, media time) entries at rate 1.
bytes with_edits(const bytes& image, const std::vector<std::pair<std::uint32_t, std::int32_t>>& edits) {
    bytes fields = be32s({static_cast<std::uint32_t>(edits.size())});
    for (const auto& [duration, media] : edits)
        fields = concat({fields, be32s({duration, static_cast<std::uint32_t>(media), 0x00010000})});
    return replace_box(image, "moov/trak/edts/elst", full_box("elst", fields));
}

bytes without_edits(const bytes& image) { return replace_box(image, "moov/trak/edts", {}); }

// The edit of ffmpeg's files: the movie's duration and the media time where the audio starts.
std::pair<std::uint32_t, std::int32_t> first_edit(const bytes& image) {
    const bytes elst = box_at(image, "moov/trak/edts/elst");
    return {be32(elst, 16), static_cast<std::int32_t>(be32(elst, 20))};
}

// The image with the time scale of its movie header ("moov/mvhd") or its track's media header
// ("moov/trak/mdia/mdhd") set to `scale`: version 0 of both boxes holds it after the creation and
// modification times.
bytes with_time_scale(bytes image, const std::string& header, std::uint32_t scale) {
    put_be32(image, find_path(image, header).back().at + 20, scale);
    return image;
}

// The image as a music library tags it: no edit list, and the encoder's priming, padding and length in a
// gapless playback tag (iTunSMPB) among the tags of the movie's user data.
bytes with_gapless_tag(const bytes& image, std::uint32_t priming, std::uint32_t padding, std::uint32_t length) {
    char value[64];
    std::snprintf(value, sizeof value, " 00000000 %08X %08X %016X", priming, padding, length);
    const bytes data_head = be32s({1, 0});
    const bytes freeform = box("----", concat({full_box("mean", text("com.apple.iTunes")), full_box("name", text("iTunSMPB")),
                                               box("data", concat({data_head, text(value)}))}));
    const bytes title = box("\xA9nam", box("data", concat({data_head, text("Song")})));
    const bytes handler = full_box("hdlr", concat({be32s({0}), text("mdirappl"), bytes(9, 0)}));
    const bytes meta = full_box("meta", concat({handler, box("ilst", concat({freeform, title}))}));
    return replace_box(without_edits(image), "moov/udta", box("udta", meta));
}

// A copy of the image's track, edited, put before it; it keeps the track's ID.
bytes with_track_before(const bytes& image, const std::function<bytes(bytes)>& edit) {
    const bytes trak = box_at(image, "moov/trak");
    return replace_box(image, "moov/trak", concat({edit(trak), trak}));
}

// A track made a video track by its handler.
bytes as_video(bytes trak) {
    const std::size_t handler = find_path(trak, "trak/mdia/hdlr").back().at + 16;
    std::copy_n(text("vide").begin(), 4, trak.begin() + static_cast<std::ptrdiff_t>(handler));
    return trak;
}

// ---- Running the programs -------------------------------------------------------------------------

struct run_result {
    int status;
    std::string out;
    std::string err;
    long peak_kib;
    double seconds;
};

class Mp4 : public temp_dir_test {
protected:
    // Runs a program with its standard output and error captured, and its peak resident set and time;
    // a run that takes more than `cpu_seconds` of processor time is killed (status -1).
    run_result run(std::vector<std::string> words, rlim_t cpu_seconds = 60) const {
        const std::string out = path("stdout.txt").string();
        const std::string err = path("stderr.txt").string();
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            const rlimit cpu{cpu_seconds, cpu_seconds};
            setrlimit(RLIMIT_CPU, &cpu);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || wait4(child, &status, 0, &usage) != child) throw std::runtime_error("cannot run " + words[0]);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err), usage.ru_maxrss, seconds};
    }

    run_result convert(const std::string& input, const std::string& output = "out.wav", rlim_t cpu_seconds = 60) const {
        return run({WAVCAST_PATH, "-i", path(input).string(), "-o", path(output).string()}, cpu_seconds);
    }

    // ffmpeg's decoding of a file as raw samples of a format (32-bit floats unless told).
    bytes ffmpeg_decode(const std::string& input, const std::string& format = "f32le") const {
        const run_result result = run({FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-i", path(input).string(), "-f",
                                       format, path("reference.f32").string()});
        if (result.status != 0) throw std::runtime_error("ffmpeg failed on " + input + ": " + result.err);
        return read_file(path("reference.f32"));
    }

    bytes samples_of(const std::string& wav) const {
        const bytes file = read_file(path(wav));
        return bytes(file.begin() + std::min<std::ptrdiff_t>(44, static_cast<std::ptrdiff_t>(file.size())), file.end());
    }
};

bytes fixture(const std::string& name) { return read_file(media_support::fixture(name)); }

// ---- Edit lists and sample durations --------------------------------------------------------------

// Valid files whose timestamps repeat or go back give every frame that ffmpeg's own decoding gives:
// samples of zero duration (at the start, where they share the first timestamp, and later), media
// played twice, an empty edit before the media; and so do fragmented files with segment indexes, which
// the demuxer is not shown.
TEST_F(Mp4, EditListsAndZeroDurationsGiveFfmpegsFrames) {
    const bytes plain = fixture("aac_1s.m4a");
    const auto [movie_duration, media_start] = first_edit(plain);
    struct edit_case {
        std::string file;
        bytes image;
    };
    const std::vector<edit_case> cases = {
        {"zero-first.m4a", with_zero_durations(without_edits(plain), 0, 10)},
        {"zero-later.m4a", with_zero_durations(without_edits(plain), 3, 10)},
        {"zero-primed.m4a", with_zero_durations(plain, 0, 10)},
        {"twice.m4a", with_edits(plain, {{movie_duration, media_start}, {movie_duration, media_start}})},
        {"dwell.m4a", with_edits(plain, {{100, -1}, {movie_duration, media_start}})},
        // Four plays of the media, as many as a track may have: the empty edit before them plays none.
        {"dwell_then_four_plays.m4a",
         with_edits(plain, {{movie_duration, -1}, {movie_duration, media_start}, {movie_duration, media_start},
                            {movie_duration, media_start}, {movie_duration, media_start}})},
        {"fragments.m4a", fixture("aac_fragments.m4a")},
        {"two_track_fragments.mp4", fixture("two_track_fragments.mp4")},
    };
    for (const edit_case& c : cases) {
        write_file(path(c.file), c.image);
        const bytes expected = ffmpeg_decode(c.file);
        const run_result result = convert(c.file);
        EXPECT_EQ(result.status, 0) << c.file;
        const bytes samples = samples_of("out.wav");
        EXPECT_EQ(samples.size() / 8, expected.size() / 8) << c.file;
        EXPECT_TRUE(samples == expected) << c.file;
    }
}

// ---- Tracks where the demuxer makes none ---------------------------------------------------------

// The image with a copy of its track, edited, in a user data box at the end of the track: the demuxer
// passes over a track box anywhere but directly in the movie box or at the top level.
bytes with_nested_track(const bytes& image, const std::function<void(bytes& track, std::size_t track_at)>& edit) {
    const span trak = find_path(image, "moov/trak").back();
    bytes copy = box_at(image, "moov/trak");
    edit(copy, trak.at);
    return replace_box(image, "moov/trak/mdia", concat({box_at(image, "moov/trak/mdia"), box("udta", copy)}));
}

// A track box inside another track's user data is no track: the file converts as it would without it,
// whatever that box's handler and sample table say.
TEST_F(Mp4, TracksAreFoundOnlyWhereTheDemuxerMakesThem) {
    const bytes plain = fixture("aac.m4a");
    const auto field = [&](const std::string& path, std::size_t offset) { return find_path(plain, path).back().at + offset; };
    const std::vector<std::pair<std::string, bytes>> cases = {
        {"nested-video.m4a", with_nested_track(plain, [&](bytes& track, std::size_t at) {
             const std::size_t handler = field("moov/trak/mdia/hdlr", 16) - at;
             std::copy_n(text("vide").begin(), 4, track.begin() + static_cast<std::ptrdiff_t>(handler));
         })},
        {"nested-huge-table.m4a", with_nested_track(plain, [&](bytes& track, std::size_t at) {
             put_be32(track, field(stbl + "/stsz", 16) - at, 0xFFFFFFF0);
         })},
    };
    const run_result reference = run({WAVCAST_PATH, "-i", media_support::fixture("aac.m4a"), "-o", path("plain.wav").string()});
    ASSERT_EQ(reference.status, 0);
    for (const auto& [file, image] : cases) {
        SCOPED_TRACE(file);
        write_file(path(file), image);
        const run_result result = convert(file);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(samples_of("out.wav") == samples_of("plain.wav"));
    }
}

// An edit list counts in the movie's time scale (milliseconds in the fixture), and a writer rounds the
// end of the last edit up to a whole tick, past the end of the media (22,528 frames after the priming):
// less than a tick past it is no audio missing, so the length announced is what decodes and there is no
// warning; an edit that ends further past the media announces its own length, and the warning says so.
TEST_F(Mp4, EditListsEndingPastTheMediaAnnounceWhatDecodes) {
    const bytes plain = fixture("aac.m4a");
    const std::int32_t media_start = first_edit(plain).second;
    struct end_case {
        std::uint32_t milliseconds;
        std::uint64_t announced;
        std::string err;
    };
    const std::vector<end_case> cases = {
        {510, 22491, ""},
        {511, 22528, ""},
        {530, 23074, "Warning: the input ends early: 23074 frames announced, 22528 frames written\n"},
    };
    for (const end_case& c : cases) {
        const std::string file = "edit" + std::to_string(c.milliseconds) + ".m4a";
        SCOPED_TRACE(file);
        write_file(path(file), with_edits(plain, {{c.milliseconds, media_start}}));
        const run_result result = convert(file);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("  Frames: " + std::to_string(c.announced) + "\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, c.err);
    }
}

// Copies that editors and music libraries make play part of their media: ALAC files trimmed by their
// edit list (the 16-bit one's last edit ends a part of a millisecond past the media, the 24-bit one's
// inside its last packet), an AAC file whose edit list starts 0.3 s into the media, and AAC files with no
// edit list whose gapless tag makes the decoder drop the encoder's priming. Each writes every frame of
// ffmpeg's decoding (the counts are those that ffmpeg gives for the fixtures), the last packet decoded
// whole, and announces that count, with no warning. The shifted copy cut short, its header first, still
// announces what its edit list plays and warns of the frames missing.
TEST_F(Mp4, EditedAndTaggedCopiesAnnounceWhatTheyPlay) {
    const bytes plain = fixture("aac.m4a");
    bytes cut = fixture("aac_offset_faststart.m4a");
    cut.resize(cut.size() - 1500);
    bytes alac_cut = fixture("alac_trimmed_up_faststart.m4a");
    alac_cut.resize(alac_cut.size() - 1500);
    struct copy_case {
        std::string file;
        bytes image;
        std::string format;  // of ffmpeg's samples and the WAV file's
        std::size_t frame_bytes;
        std::size_t frames;  // ffmpeg's
        std::size_t announced;
    };
    const std::vector<copy_case> cases = {
        {"alac_trimmed.m4a", fixture("alac_trimmed.m4a"), "s16le", 4, 47582, 47582},
        {"alac24_trimmed.m4a", fixture("alac24_trimmed.m4a"), "s24le", 6, 16070, 16070},
        {"aac_offset.m4a", fixture("aac_offset.m4a"), "f32le", 8, 9298, 9298},
        {"tagged_1024.m4a", with_gapless_tag(plain, 1024, 478, 22050), "f32le", 8, 22528, 22528},
        {"tagged_2112.m4a", with_gapless_tag(plain, 2112, 478, 20962), "f32le", 8, 21440, 21440},
        {"aac_offset_cut.m4a", cut, "f32le", 8, 4178, 8820},
        // Edits that end past the media by less than a millisecond, the movie's tick.
        {"alac_trimmed_up.m4a", fixture("alac_trimmed_up.m4a"), "s16le", 4, 16608, 16608},
        {"alac24_trimmed_up.m4a", fixture("alac24_trimmed_up.m4a"), "s24le", 6, 16608, 16608},
        {"alac_offset_up.m4a", fixture("alac_offset_up.m4a"), "s16le", 4, 6910, 6910},
        {"alac24_offset_up.m4a", fixture("alac24_offset_up.m4a"), "s24le", 6, 6910, 6910},
        {"alac_trimmed_up_cut.m4a", alac_cut, "s16le", 4, 15038, 16626},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(path(c.file), c.image);
        const bytes expected = ffmpeg_decode(c.file, c.format);
        const run_result result = convert(c.file);
        EXPECT_EQ(result.status, 0);
        const bytes samples = samples_of("out.wav");
        EXPECT_EQ(expected.size() / c.frame_bytes, c.frames);
        EXPECT_EQ(samples.size() / c.frame_bytes, c.frames);
        EXPECT_TRUE(samples == expected);
        EXPECT_NE(result.out.find("  Frames: " + std::to_string(c.announced) + "\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, c.announced == c.frames ? std::string()
                                                      : "Warning: the input ends early: " + std::to_string(c.announced) +
                                                            " frames announced, " + std::to_string(c.frames) +
                                                            " frames written\n");
    }
}

// The plain file's track listing `samples` one-byte samples in one chunk, without the edit list that
// would end the track after its first second, its media data a byte for each: the sizes listed one by one
// in the table (4 bytes each in the movie header), or one size for all.
bytes one_byte_samples(const bytes& image, std::uint32_t samples, bool listed) {
    bytes sizes = be32s({listed ? 0u : 1u, samples});
    if (listed) {
        for (std::uint32_t i = 0; i < samples; ++i) sizes.insert(sizes.end(), {0, 0, 0, 1});
    }
    bytes out = replace_box(without_edits(image), stbl + "/stsz", full_box("stsz", sizes));
    out = replace_box(out, stbl + "/stts", full_box("stts", be32s({1, samples, 1024})));
    out = replace_box(out, stbl + "/stsc", full_box("stsc", be32s({1, 1, samples, 1})));
    return replace_box(out, "mdat", box("mdat", bytes(samples, 0xFF)));
}

// ---- Durations past 64 bits ----------------------------------------------------------------------

bytes be64(std::uint64_t value) { return be32s({static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value)}); }

// The 1-second fixture cut to its first three samples, under a media time scale of 1: the time-to-sample
// entries `durations` give their lengths in seconds, and the media header (of version 1) declares
// `length` seconds.
bytes first_three_samples(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& durations, std::uint64_t length) {
    bytes image = fixture("aac_1s.m4a");
    const bytes stsz = box_at(image, stbl + "/stsz");
    image = replace_box(image, stbl + "/stsz", full_box("stsz", be32s({0, 3, be32(stsz, 20), be32(stsz, 24), be32(stsz, 28)})));
    image = replace_box(image, stbl + "/stts", stts_box(durations));
    image = replace_box(image, stbl + "/stsc", full_box("stsc", be32s({1, 1, 3, 1})));
    const bytes mdhd = box_at(image, "moov/trak/mdia/mdhd");
    const bytes language(mdhd.begin() + 28, mdhd.begin() + 32);
    return replace_box(image, "moov/trak/mdia/mdhd",
                       box("mdhd", concat({be32s({0x01000000}), be64(0), be64(0), be32s({1}), be64(length), language})));
}

// Three samples, the third lasting nearly 2^63 seconds: the sample table's durations add up to 2^63 - 1,
// which the media header declares too, so that the demuxer gives the last packet a duration whose frames
// at 44.1 kHz no 64-bit number holds. With `edits` (in a movie time scale of 1) the movie plays the first
// two samples, then the media from inside the third, which the demuxer then marks for dropping whole;
// without, the track plays all three.
bytes lasting_past_64_bits(bool edits) {
    const bytes image = first_three_samples({{2, 1}, {0xFFFFFFFF, 0x7FFFFFFF}, {3, 2147483306}}, INT64_MAX);
    if (!edits) return without_edits(image);
    const bytes elst = box("elst", concat({be32s({0x01000000, 2}), be64(2), be64(0), be32s({0x00010000}), be64(std::uint64_t{1} << 62),
                                           be64(3), be32s({0x00010000})}));
    return with_time_scale(replace_box(image, "moov/trak/edts/elst", elst), "moov/mvhd", 1);
}

// Three samples of 24,932,236 seconds each, 1,099,511,607,600 frames at 44.1 kHz: each just within 2^40
// frames, the three together well past it.
bytes lasting_past_any_recording_together() {
    constexpr std::uint32_t seconds = 24932236;
    return without_edits(first_three_samples({{3, seconds}}, std::uint64_t{3} * seconds));
}

// A packet whose duration counts more frames than a 64-bit number holds, kept or dropped, is not counted
// by its duration, and neither are packets whose durations, each within any recording (2^40 frames),
// pass it together: the decoder counts the track, whose length is then what it writes, with no warning,
// since every packet the file holds is written.
TEST_F(Mp4, DurationsPastAnyRecordingAreNotCounted) {
    struct duration_case {
        std::string file;
        bytes image;
        std::size_t frames;  // that decode: 1,024 a packet, of the packets that the movie plays
    };
    const std::vector<duration_case> cases = {
        {"kept_packet.m4a", lasting_past_64_bits(false), 3072},
        {"dropped_packet.m4a", lasting_past_64_bits(true), 2048},
        {"packets_past_it_together.m4a", lasting_past_any_recording_together(), 3072},
    };
    for (const duration_case& c : cases) {
        write_file(path(c.file), c.image);
        const run_result result = convert(c.file);
        EXPECT_EQ(result.status, 0) << c.file;
        EXPECT_NE(result.out.find("Frames: " + std::to_string(c.frames) + "\n"), std::string::npos) << c.file << result.out;
        EXPECT_EQ(result.err, "") << c.file;
        EXPECT_EQ(samples_of("out.wav").size(), c.frames * 2 * 4) << c.file;
    }
}

// ---- Files that decode to nothing -----------------------------------------------------------------

// The position of a descriptor's content in the 'esds' box: the elementary stream descriptor (tag 3),
// the decoder configuration (tag 4) in it, and the decoder-specific configuration (tag 5) in that.
std::size_t esds_descriptor(const bytes& image, unsigned wanted) {
    const std::size_t esds = find_path(image, "moov/" + stbl.substr(5) + "/stsd").back().at;
    const std::string type = "esds";
    std::size_t at = static_cast<std::size_t>(std::search(image.begin() + static_cast<std::ptrdiff_t>(esds), image.end(),
                                                          type.begin(), type.end()) - image.begin()) + 8;
    for (const unsigned tag : {3u, 4u, 5u}) {
        if (image.at(at) != tag) throw std::runtime_error("unexpected esds layout");
        for (++at; image.at(at++) & 0x80;) {
        }
        if (tag == wanted) return at;
        at += tag == 3 ? 3 : 13;  // the stream fields; the object type, stream type, buffer size and bit rates
    }
    throw std::runtime_error("no descriptor");
}

// The AAC configuration with another channel configuration (bits 9 to 12).
bytes with_channel_configuration(bytes image, unsigned channels) {
    const std::size_t at = esds_descriptor(image, 5) + 1;
    image[at] = static_cast<unsigned char>((image[at] & 0x87) | (channels << 3));
    return image;
}

// The decoder configuration naming another codec by its object type indication.
bytes with_object_type_indication(bytes image, unsigned char indication) {
    image.at(esds_descriptor(image, 4)) = indication;
    return image;
}

// MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, stereo) whose bodies are all ones: valid headers, no
// frame that decodes.
bytes mp3_frames_of_ones(std::size_t frames) {
    bytes frame = {0xFF, 0xFB, 0x90, 0x64};
    frame.resize(417, 0xFF);
    bytes out;
    for (std::size_t i = 0; i < frames; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// A file that opens and announces frames of which the decoder makes none is refused before the output
// is made, as a format that the decoder cannot take is, and the message says which of the two it is; an
// MP3 stream is counted by the frames that decode, so one with none of them is empty.
TEST_F(Mp4, NothingDecodedIsAFailure) {
    const bytes plain = fixture("aac.m4a");
    struct empty_case {
        std::string file;
        bytes image;
        std::string message = "Could not set the output format. No frame of the track decodes.";
    };
    const std::string coding = "Could not set the output format. The decoder cannot decode the track's coding.";
    bytes no_media = plain;
    const span mdat = find_path(no_media, "mdat").back();
    std::fill(no_media.begin() + static_cast<std::ptrdiff_t>(mdat.at + 8),
              no_media.begin() + static_cast<std::ptrdiff_t>(mdat.at + mdat.size), 0xFF);
    const std::vector<empty_case> cases = {
        {"channels7.m4a", with_channel_configuration(plain, 7)},
        {"channels13.m4a", with_channel_configuration(plain, 13)},
        {"object17.m4a", media_support::with_audio_object_type(plain, 17), coding},
        {"object23.m4a", media_support::with_audio_object_type(plain, 23), coding},
        // Error-resilient AAC, whose frames carry no element headers, may take fewer than 4 bytes a
        // frame: its one-byte samples are not refused as a table that outweighs the media data, and the
        // count, which no decoder of the coding helps here, fails.
        {"object23_one_byte_samples.m4a", media_support::with_audio_object_type(one_byte_samples(plain, 20'000, false), 23),
         "Could not read the track length."},
        {"mp3_over_aac.m4a", with_object_type_indication(plain, 0x6B)},
        {"no_media.m4a", no_media},
        {"ones.mp3", mp3_frames_of_ones(2000), "Empty File"},
    };
    for (const empty_case& c : cases) {
        write_file(path(c.file), c.image);
        const run_result result = convert(c.file);
        EXPECT_EQ(result.status, 1) << c.file;
        EXPECT_EQ(result.out, "Opening input file: " + path(c.file).string() + "\n") << c.file;
        EXPECT_EQ(result.err, "\nError during conversion: " + c.message + "\n") << c.file;
        EXPECT_FALSE(boost::filesystem::exists(path("out.wav"))) << c.file;
    }
}

// ---- Compressed movie headers --------------------------------------------------------------------

// A 'cmov' box that holds the movie header of the image compressed.
bytes cmov_of(const bytes& image) {
    namespace ch = compressed_headers;
    const bytes moov = box_at(image, "moov");
    const bytes compressed = ch::compressed_moov(ch::deflated(moov), static_cast<std::uint32_t>(moov.size()));
    return bytes(compressed.begin() + 8, compressed.end());  // without its 'moov' header
}

// A 'cmov' box that inflates to 64 MB of zeros, of a declared 100 MB.
bytes bomb_cmov() {
    namespace ch = compressed_headers;
    const bytes compressed = ch::compressed_moov(ch::deflated({}, 64 << 20), 100 << 20);
    return bytes(compressed.begin() + 8, compressed.end());
}

// A compressed movie header is refused, uninflated, where the demuxer would inflate it, and only there:
// the same bytes in a title, in free space or in media data leave the file as valid as it was.
TEST_F(Mp4, CompressedHeadersAreFoundWhereTheDemuxerLooks) {
    const bytes plain = fixture("aac.m4a");
    const bytes signature = text("cmov dcomzlib");
    struct header_case {
        std::string file;
        bytes image;
        bool converts;
    };
    const std::vector<header_case> cases = {
        {"title.m4a", fixture("aac_title.m4a"), true},
        {"title_first.m4a", fixture("aac_title_faststart.m4a"), true},
        {"free_space.m4a", replace_box(plain, "moov", concat({box_at(plain, "moov"), box("free", concat({cmov_of(plain), signature}))})), true},
        {"media_data.m4a", [&] {
             bytes image = plain;
             const span mdat = find_path(image, "mdat").back();
             std::copy(signature.begin(), signature.end(), image.begin() + static_cast<std::ptrdiff_t>(mdat.at + 40));
             return image;
         }(),
         false},  // converts, to other samples
        {"in_movie.m4a", replace_box(plain, "moov/mvhd", concat({box_at(plain, "moov/mvhd"), cmov_of(plain)})), false},
        {"in_track.m4a", replace_box(plain, "moov/trak/edts", concat({box_at(plain, "moov/trak/edts"), cmov_of(plain)})), false},
        {"in_sample_entry.m4a",
         replace_box(plain, stbl + "/stsd/mp4a/esds", concat({box_at(plain, stbl + "/stsd/mp4a/esds"), bomb_cmov()})), false},
        {"in_media.m4a", replace_box(plain, "moov/trak/mdia/hdlr", concat({box_at(plain, "moov/trak/mdia/hdlr"), bomb_cmov()})), false},
        {"top_level.m4a", replace_box(plain, "moov", concat({cmov_of(plain), box_at(plain, "moov")})), false},
    };
    const run_result reference = run({WAVCAST_PATH, "-i", media_support::fixture("aac.m4a"), "-o", path("plain.wav").string()});
    ASSERT_EQ(reference.status, 0);
    for (const header_case& c : cases) {
        write_file(path(c.file), c.image);
        const run_result result = convert(c.file);
        if (c.file == "media_data.m4a") {
            EXPECT_EQ(result.status, 0) << c.file << result.err;
        } else if (c.converts) {
            EXPECT_EQ(result.status, 0) << c.file << result.err;
            EXPECT_TRUE(samples_of("out.wav") == samples_of("plain.wav")) << c.file;
        } else {
            EXPECT_EQ(result.status, 1) << c.file;
            EXPECT_EQ(result.err, "\nError during conversion: Could not create the audio file stream.\n") << c.file;
            EXPECT_LT(result.peak_kib, reference.peak_kib + 32 * 1024) << c.file;
        }
    }
}

// A backend that counts the bytes read through it.
class counting_backend : public media_support::image_backend {
public:
    counting_backend(std::vector<char> image, std::streamsize& total) : image_backend(std::move(image)), total_(total) {}

protected:
    void before_read(std::streamoff, std::streamsize n) override { total_ += n; }

private:
    std::streamsize& total_;
};

// Looking for a compressed header reads box headers, not the rest: opening a file with 64 MB after its
// movie header reads a small part of it.
TEST_F(Mp4, OpeningReadsTheHeaderNotTheMediaData) {
    bytes image = fixture("aac.m4a");
    image = replace_box(image, "moov", concat({box_at(image, "moov"), box("free", bytes(64 << 20, 0))}));
    std::streamsize total = 0;
    audio::ifstream in(std::make_unique<counting_backend>(std::vector<char>(image.begin(), image.end()), total),
                       audio::ifstream_info::container_type::mp4, 0);
    EXPECT_EQ(in.info().num_frames(), 22050u);
    EXPECT_LT(total, 4 << 20) << "read " << total;
}

// ---- Many tracks ----------------------------------------------------------------------------------

// The image with `copies` more tracks after its first (or in its place), each made by `edit` from the
// first track, with track numbers 2, 3, ...
bytes with_tracks(const bytes& image, std::size_t copies, const std::function<bytes(bytes)>& edit, bool replace_first = false) {
    const bytes first = box_at(image, "moov/trak");
    bytes tracks = replace_first ? bytes() : first;
    for (std::size_t i = 0; i < copies; ++i) {
        bytes copy = edit(first);
        put_be32(copy, find_path(copy, "trak/tkhd").back().at + 20, static_cast<std::uint32_t>(i + 2));
        tracks.insert(tracks.end(), copy.begin(), copy.end());
    }
    return replace_box(image, "moov/trak", tracks);
}

// A track that declares 5 million one-byte samples in one chunk, in a few bytes of tables.
bytes declaring_millions(bytes trak) {
    constexpr std::uint32_t samples = 5000000;
    trak = replace_box(trak, "trak/mdia/minf/stbl/stsz", full_box("stsz", be32s({1, samples})));
    trak = replace_box(trak, "trak/mdia/minf/stbl/stts", full_box("stts", be32s({1, samples, 1024})));
    return replace_box(trak, "trak/mdia/minf/stbl/stsc", full_box("stsc", be32s({1, 1, samples, 1})));
}

// Segment indexes of 65,535 entries for track 2 after the movie header, each reading its entries from
// the free space that follows them.
bytes with_segment_indexes(const bytes& image, std::size_t count) {
    bytes boxes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes fields = be32s({2, 44100, 0, static_cast<std::uint32_t>(i) * 4096});
        fields.insert(fields.end(), {0, 0, 0xFF, 0xFF});
        const bytes sidx = full_box("sidx", fields);
        boxes.insert(boxes.end(), sidx.begin(), sidx.end());
    }
    bytes entries;
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const bytes entry = be32s({100 + i, 1024, 0});
        entries.insert(entries.end(), entry.begin(), entry.end());
    }
    const bytes moov = box_at(image, "moov");
    return replace_box(image, "moov", concat({moov, boxes, box("free", entries)}));
}

// The first fragment of the fragmented fixture with its run of samples declaring `samples` of the default
// size, at the data offset of the run it replaces.
bytes fragment_declaring(const bytes& image, std::uint32_t samples) {
    const bytes run = box_at(image, "moof/traf/trun");
    const bytes fragment = box_at(image, "moof/traf");
    return replace_box(fragment, "traf/trun", box("trun", be32s({0x000001, samples, be32(run, 16)})));
}

// The fragmented fixture whose first movie fragment holds `count` copies of its fragment, each with a run
// of `samples` samples.
bytes fragments_declaring(std::size_t count, std::uint32_t samples) {
    const bytes image = fixture("aac_fragments.m4a");
    const bytes fragment = fragment_declaring(image, samples);
    bytes fragments;
    for (std::size_t i = 0; i < count; ++i) fragments.insert(fragments.end(), fragment.begin(), fragment.end());
    return replace_box(image, "moof/traf", fragments);
}

// `count` edits of `duration` each (in the movie's time scale), of media from the start of the audio on,
// a frame later each time.
std::vector<std::pair<std::uint32_t, std::int32_t>> many_edits(const bytes& image, std::size_t count, std::uint32_t duration) {
    const std::int32_t start = first_edit(image).second;
    std::vector<std::pair<std::uint32_t, std::int32_t>> edits;
    for (std::size_t i = 0; i < count; ++i) edits.emplace_back(duration, start + static_cast<std::int32_t>(i % 32) * 1024);
    return edits;
}

// Tracks that are not converted cost nothing, and neither a sample table nor the runs of a track's
// fragments can declare more samples than the media data holds at the size of the smallest frame of
// their coding (4 bytes for AAC, which a mono frame of digital silence takes), nor can an edit list hold
// more than 1024 edits or play the media more than 4 times over: each file is under 1 MB and costs as
// little memory as the plain file give or take 64 MB, where the demuxer would build tables for all its
// tracks, for every sample declared and for every sample that every edit plays, and every pass would
// read every packet declared. Silence, whose frames are the smallest, converts.
TEST_F(Mp4, TheCostOfManyTracksIsBounded) {
    const bytes plain = fixture("aac.m4a");
    const auto same = [](bytes trak) { return trak; };
    struct track_case {
        std::string file;
        std::function<bytes()> image;
        bool converts;  // otherwise refused
        bool as_plain = true;  // where it converts, to the output of the plain file
    };
    // The media's duration in its own time scale, after the media header's time scale.
    const std::uint32_t media_duration = be32(box_at(plain, "moov/trak/mdia/mdhd"), 24);
    const std::vector<track_case> cases = {
        {"thousand_tracks.m4a", [&] { return with_tracks(plain, 1000, same); }, true},
        {"declaring_after.m4a", [&] { return with_tracks(plain, 16, declaring_millions); }, true},
        {"declaring_first.m4a", [&] { return with_tracks(plain, 16, declaring_millions, true); }, false},
        // Track boxes at the top level, after the movie box, which the demuxer reads as tracks too.
        {"declaring_at_top_level.m4a", [&] {
             bytes image = plain;
             for (int i = 0; i < 16; ++i) image = concat({image, declaring_millions(box_at(plain, "moov/trak"))});
             return image;
         }, true},
        {"segment_indexes.m4a", [&] { return with_segment_indexes(with_tracks(plain, 150, same, true), 400); }, true},
        {"thousand_edits.m4a", [&] { return with_edits(plain, many_edits(plain, 1025, 1)); }, false},
        {"edits_playing_five_times.m4a", [&] { return with_edits(plain, many_edits(plain, 5, first_edit(plain).first)); }, false},
        {"run_of_millions.m4a", [&] { return fragments_declaring(1, 5'000'000); }, false},
        // The demuxer gives a fragment's run to the track of its ID that it is shown, the sound track,
        // whichever of two tracks of that ID comes first.
        {"run_of_millions_after_a_video_track_of_its_id.m4a",
         [&] { return with_track_before(fragments_declaring(1, 5'000'000), as_video); }, false},
        {"run_of_millions_before_a_video_track_of_its_id.m4a",
         [&] {
             const bytes image = fragments_declaring(1, 5'000'000);
             return replace_box(image, "moov/trak", concat({box_at(image, "moov/trak"), as_video(box_at(image, "moov/trak"))}));
         },
         false},
        // A time scale of 0, or one past a signed 32-bit number, is read as 1: 1,024 edits each playing
        // the whole media under such a movie time scale (the edits last seconds of media each) or media
        // time scale (edits of 49 days).
        {"edits_under_a_zero_movie_time_scale.m4a",
         [&] { return with_time_scale(with_edits(plain, many_edits(plain, 1024, first_edit(plain).first)), "moov/mvhd", 0); },
         false},
        {"edits_under_a_negative_movie_time_scale.m4a",
         [&] {
             return with_time_scale(with_edits(plain, many_edits(plain, 1024, first_edit(plain).first)), "moov/mvhd", 0x80000000);
         },
         false},
        {"edits_under_a_zero_media_time_scale.m4a",
         [&] { return with_time_scale(with_edits(plain, many_edits(plain, 1024, 0xFFFFFFF0)), "moov/trak/mdia/mdhd", 0); },
         false},
        // Five edits, each as long in movie ticks as the media in its own: under a media time scale of 0,
        // read as 1, they play a small part of the media, whose time is 44,100-fold longer; a track without
        // a media header counts its media in the movie's time scale, so they play it five times over.
        {"five_edits_under_a_zero_media_time_scale.m4a",
         [&] { return with_time_scale(with_edits(plain, many_edits(plain, 5, media_duration)), "moov/trak/mdia/mdhd", 0); },
         true, false},
        {"five_edits_without_a_media_header.m4a",
         [&] { return replace_box(with_edits(plain, many_edits(plain, 5, media_duration)), "moov/trak/mdia/mdhd", {}); },
         false},
        // The demuxer reads the first movie box and skips any later one, whatever it declares.
        {"second_movie_declaring_millions.m4a",
         [&] { return concat({plain, replace_box(box_at(plain, "moov"), "moov/trak", declaring_millions(box_at(plain, "moov/trak")))}); },
         true},
        {"thousand_runs.m4a", [&] { return fragments_declaring(1000, 1'000'000); }, false},
        // A byte of media data for each sample declared, of which none decodes: the table (listing the
        // sizes in 600 KB of the movie header, or naming one size) outweighs the audio that the file holds.
        {"listed_one_byte_samples.m4a", [&] { return one_byte_samples(plain, 150'000, true); }, false},
        {"one_byte_samples.m4a", [&] { return one_byte_samples(plain, 150'000, false); }, false},
        {"silence.m4a", [&] { return fixture("silence_aac.m4a"); }, true, false},
        {"silence_fragments.m4a", [&] { return fixture("silence_aac_fragments.m4a"); }, true, false},
        {"silence_alac.m4a", [&] { return fixture("silence_alac.m4a"); }, true, false},
    };
    const run_result reference = run({WAVCAST_PATH, "-i", media_support::fixture("aac.m4a"), "-o", path("plain.wav").string()});
    ASSERT_EQ(reference.status, 0);
    for (const track_case& c : cases) {
        const bytes image = c.image();
        EXPECT_LT(image.size(), 1u << 20) << c.file;
        write_file(path(c.file), image);
        const run_result result = convert(c.file, "out.wav", 20);
        EXPECT_LT(result.peak_kib, reference.peak_kib + 64 * 1024) << c.file;
        if (c.converts) {
            EXPECT_EQ(result.status, 0) << c.file << result.err;
            if (c.as_plain) EXPECT_TRUE(samples_of("out.wav") == samples_of("plain.wav")) << c.file;
        } else {
            EXPECT_EQ(result.status, 1) << c.file;
            EXPECT_EQ(result.err, "\nError during conversion: Could not create the audio file stream.\n") << c.file;
        }
    }
}

// ---- Outputs beyond the size of a WAV file --------------------------------------------------------

class WavcastLimits : public Mp4 {};

// The FLAC fixture with another total sample count: 36 bits from bit 108 of STREAMINFO, which starts at
// byte 8.
bytes flac_announcing(std::uint64_t frames) {
    bytes image = fixture("flac16.flac");
    for (int bit = 0; bit < 36; ++bit) {
        const std::size_t at = 8 * 8 + 108 + static_cast<std::size_t>(bit);
        const bool set = (frames >> (35 - bit)) & 1;
        image.at(at / 8) = static_cast<unsigned char>((image.at(at / 8) & ~(0x80 >> (at % 8))) | (set ? 0x80 >> (at % 8) : 0));
    }
    return image;
}

// The MP3 fixture cut to its first `keep` bytes, its Xing tag counting `frames` frames of 1152 samples.
bytes mp3_cut_announcing(std::uint32_t frames, std::size_t keep) {
    bytes image = fixture("lame.mp3");
    const bytes xing = text("Xing");
    const bytes info = text("Info");
    auto tag = std::search(image.begin(), image.end(), xing.begin(), xing.end());
    if (tag == image.end()) tag = std::search(image.begin(), image.end(), info.begin(), info.end());
    if (tag == image.end() || (be32(image, static_cast<std::size_t>(tag - image.begin()) + 4) & 1) == 0)
        throw std::runtime_error("no frame count in the Xing tag");
    put_be32(image, static_cast<std::size_t>(tag - image.begin()) + 8, frames);
    image.resize(std::min(keep, image.size()));
    return image;
}

// Only an input whose own size proves that its output exceeds a WAV file (4 GiB less its 44-byte header)
// is refused before the output is made: a WAV or AIFF file that holds that many sample bytes. A length
// that a compressed input declares is a claim that a file cut short or damaged cannot back: it is
// converted as far as its data goes, with a warning. A WAV header that declares the largest size, as one
// written to a pipe does, announces no real length: the file's own size counts.
TEST_F(WavcastLimits, OnlyOutputsThatTheInputsSizeProvesBeyondFourGibibytesAreRefusedAtOnce) {
    constexpr std::uint64_t limit = 0xFFFFFFFFull + 8 - 44;
    struct limit_case {
        std::string file;
        std::function<void(const boost::filesystem::path&)> make;
        std::uint64_t announced;  // the frames announced; 0 where the input is refused
    };
    const auto image = [](bytes content) { return [content](const boost::filesystem::path& to) { write_file(to, content); }; };
    // A 16-bit mono WAV file whose data chunk, nearly 4 GiB of it, is all there (a sparse file).
    const auto full_wav = [](const boost::filesystem::path& to) {
        const std::uint32_t data_bytes = 0xFFFFFFF0;
        write_file(to, wav_image().fmt(1, 1, 8000, 16).data(bytes(2, 0), data_bytes).image());
        boost::filesystem::resize_file(to, 44 + std::uint64_t{data_bytes});
    };
    // A WAV file written to a pipe, its sizes placeholders, with more than 4 GiB of samples.
    const auto full_piped_wav = [](const boost::filesystem::path& to) {
        write_file(to, wav_image().fmt(1, 1, 8000, 16).data(bytes(2, 0), 0xFFFFFFFF).image());
        boost::filesystem::resize_file(to, 44 + std::uint64_t{0x100000000});
    };
    const std::vector<limit_case> cases = {
        {"fits.flac", image(flac_announcing(limit / 4)), limit / 4},  // 16-bit stereo
        {"beyond.flac", image(flac_announcing(limit / 4 + 1)), limit / 4 + 1},
        {"huge.flac", image(flac_announcing(std::uint64_t{1} << 34)), std::uint64_t{1} << 34},
        // 3.5 hours of 32-bit float stereo at 44.1 kHz announced, its first 3 kB present.
        {"cut-long.mp3", image(mp3_cut_announcing(482'300, 3000)), 0},
        {"full.wav", full_wav, 0},
        {"full-piped.wav", full_piped_wav, 0},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.file);
        c.make(path(c.file));
        boost::filesystem::remove(path("out.wav"));
        const run_result result = convert(c.file);
        const bool refused = c.file.rfind("full", 0) == 0;  // the WAV files whose samples are all there
        boost::filesystem::remove(path(c.file));
        if (refused) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "\nError during conversion: The output exceeds the 4 GiB size limit of a WAV file\n");
            EXPECT_EQ(result.out.find("Creating output file"), std::string::npos);
            EXPECT_FALSE(boost::filesystem::exists(path("out.wav")));
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            const std::string announced = c.announced > 0 ? std::to_string(c.announced) + " frames announced" : "frames announced";
            EXPECT_EQ(result.err.rfind("Warning: the input ends early: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(announced), std::string::npos) << result.err;
            EXPECT_TRUE(boost::filesystem::exists(path("out.wav")) && boost::filesystem::file_size(path("out.wav")) > 44);
        }
    }
}

}  // namespace
