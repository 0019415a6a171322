#!/usr/bin/env bash
# Converts 10 minutes of stereo WAV (16-bit, 24-bit and 32-bit float) with wavcast, sox and ffmpeg, and
# copies it with cp, printing the best wall time of a few runs, the ratios and the peak RSS of each.
# It also converts 1 minute of the same audio to show that wavcast's memory does not grow with the input.
#
# Usage: bench/bench_wavcast.sh [path/to/wavcast]   (default: build/converter/wavcast)
# Needs sox, ffmpeg and GNU time (/usr/bin/time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
wavcast=${1:-$root/build/converter/wavcast}
runs=${RUNS:-3}
seconds=${SECONDS_OF_AUDIO:-600}

for tool in "$wavcast" sox ffmpeg /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-wavcast.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Best wall time (s) and the peak RSS (KiB) of that run, over $runs runs of a command writing $work/out.wav.
measure() {
    local best_time="" best_rss=""
    for ((i = 0; i < runs; i++)); do
        rm -f "$work/out.wav"
        sync
        /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1
        read -r t rss <"$work/time.txt"
        if [[ -z $best_time ]] || awk -v a="$t" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
            best_time=$t
            best_rss=$rss
        fi
    done
    echo "$best_time $best_rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf "%-7s %-8s %9s %10s %14s %9s\n" case tool "wall (s)" "RSS (KiB)" "vs best other" "vs cp"
for case in s16:16:signed-integer:pcm_s16le s24:24:signed-integer:pcm_s24le f32:32:floating-point:pcm_f32le; do
    IFS=: read -r name bits encoding codec <<<"$case"
    input=$work/in-$name.wav
    sox -D -n -r 44100 -c 2 -b "$bits" -e "$encoding" "$input" synth "$seconds" whitenoise vol 0.5

    read -r cp_time cp_rss < <(measure cp "$input" "$work/out.wav")
    read -r wc_time wc_rss < <(measure "$wavcast" -i "$input" -o "$work/out.wav")
    read -r sox_time sox_rss < <(measure sox "$input" "$work/out.wav")
    read -r ff_time ff_rss < <(measure ffmpeg -v error -y -i "$input" -c:a "$codec" "$work/out.wav")
    best_other=$(awk -v a="$sox_time" -v b="$ff_time" 'BEGIN { print (a < b ? a : b) }')

    printf "%-7s %-8s %9s %10s %14s %9s\n" "$name" cp "$cp_time" "$cp_rss" "" ""
    printf "%-7s %-8s %9s %10s %14s %9s\n" "$name" wavcast "$wc_time" "$wc_rss" "$(ratio "$wc_time" "$best_other")" \
        "$(ratio "$wc_time" "$cp_time")"
    printf "%-7s %-8s %9s %10s %14s %9s\n" "$name" sox "$sox_time" "$sox_rss" "" ""
    printf "%-7s %-8s %9s %10s %14s %9s\n" "$name" ffmpeg "$ff_time" "$ff_rss" "" ""
    rm -f "$input"
done

short=$work/short.wav
long=$work/long.wav
sox -D -n -r 44100 -c 2 -b 24 "$short" synth 60 whitenoise vol 0.5
sox -D -n -r 44100 -c 2 -b 24 "$long" synth "$seconds" whitenoise vol 0.5
read -r _ short_rss < <(measure "$wavcast" -i "$short" -o "$work/out.wav")
read -r _ long_rss < <(measure "$wavcast" -i "$long" -o "$work/out.wav")
echo
echo "wavcast peak RSS, 24-bit stereo: 60 s ${short_rss} KiB, ${seconds} s ${long_rss} KiB (ratio $(ratio "$long_rss" "$short_rss"))"
