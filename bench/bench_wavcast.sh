#!/usr/bin/env bash
# Converts 10 minutes of stereo WAV (16-bit, 24-bit and 32-bit float) with wavcast, sox and ffmpeg, and
# copies it with cp. The tools take turns (wavcast, cp, sox, ffmpeg, wavcast, cp, ...) so that a machine
# whose speed drifts slows them alike. For each tool it prints the median wall time and the median peak
# RSS (the "Maximum resident set size" of /usr/bin/time -v), and for each converter the median of its
# run-by-run ratio to cp.
# With BEFORE=path/to/another/wavcast that binary joins the rotation, and its ratio to cp is printed too.
# Last, it converts 1 minute and 10 minutes of 24-bit audio to show that wavcast's memory does not grow
# with the input, and times wavcast's start-up alone (--help), a fixed cost of every run.
#
# Usage: [RUNS=5] [SECONDS_OF_AUDIO=600] [BEFORE=old/wavcast] bench/bench_wavcast.sh [path/to/wavcast]
#        (default wavcast: build/converter/wavcast). Needs sox, ffmpeg and GNU time (/usr/bin/time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
wavcast=${1:-$root/build/converter/wavcast}
before=${BEFORE:-}
runs=${RUNS:-5}
seconds=${SECONDS_OF_AUDIO:-600}

for tool in "$wavcast" $before sox ffmpeg /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-wavcast.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One run of a command that writes $work/out.wav: prints its wall time (s, from the clock around GNU
# time, whose own figure has only 10 ms steps) and its peak RSS (KiB, GNU time's maximum resident set).
measure() {
    rm -f "$work/out.wav"
    sync
    local start end
    start=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    awk -F': ' -v ns=$((end - start)) '
        /Maximum resident set size/ { rss = $2 }
        END { printf "%.4f %d\n", ns / 1e9, rss }' "$work/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "load average before: $(uptime | sed 's/.*load average: //')"
printf "%-5s %-14s %14s %15s %11s\n" input tool "median wall s" "median RSS MiB" "wall / cp"
for case in s16:16:signed-integer:pcm_s16le s24:24:signed-integer:pcm_s24le f32:32:floating-point:pcm_f32le; do
    IFS=: read -r name bits encoding codec <<<"$case"
    input=$work/in-$name.wav
    sox -D -n -r 44100 -c 2 -b "$bits" -e "$encoding" "$input" synth "$seconds" whitenoise vol 0.5

    tools=(wavcast cp sox ffmpeg)
    [[ -n $before ]] && tools+=(before)
    for tool in "${tools[@]}"; do : >"$work/$tool.txt"; done
    for ((i = 0; i < runs; i++)); do
        measure "$wavcast" -i "$input" -o "$work/out.wav" >>"$work/wavcast.txt"
        measure cp "$input" "$work/out.wav" >>"$work/cp.txt"
        measure sox "$input" "$work/out.wav" >>"$work/sox.txt"
        measure ffmpeg -v error -y -i "$input" -c:a "$codec" "$work/out.wav" >>"$work/ffmpeg.txt"
        [[ -n $before ]] && measure "$before" -i "$input" -o "$work/out.wav" >>"$work/before.txt"
    done

    for tool in "${tools[@]}"; do
        wall=$(cut -d' ' -f1 "$work/$tool.txt" | median)
        rss=$(cut -d' ' -f2 "$work/$tool.txt" | median)
        ratio=""
        if [[ $tool != cp ]]; then
            ratio=$(paste -d' ' "$work/$tool.txt" "$work/cp.txt" | awk '$3 > 0 { print $1 / $3 }' | median)
            ratio=$(printf "%.2f" "$ratio")
        fi
        label=$tool
        [[ $tool == before ]] && label="wavcast before"
        printf "%-5s %-14s %14s %15s %11s\n" "$name" "$label" "$wall" "$(mib "$rss")" "$ratio"
    done
    rm -f "$input"
done

short=$work/short.wav
long=$work/long.wav
sox -D -n -r 44100 -c 2 -b 24 "$short" synth 60 whitenoise vol 0.5
sox -D -n -r 44100 -c 2 -b 24 "$long" synth "$seconds" whitenoise vol 0.5
read -r _ short_rss < <(measure "$wavcast" -i "$short" -o "$work/out.wav")
read -r _ long_rss < <(measure "$wavcast" -i "$long" -o "$work/out.wav")
: >"$work/startup.txt"
for ((i = 0; i < runs; i++)); do measure "$wavcast" --help >>"$work/startup.txt"; done
echo
echo "wavcast peak RSS, 24-bit stereo: 60 s $(mib "$short_rss") MiB, ${seconds} s $(mib "$long_rss") MiB"
echo "wavcast start-up alone (--help): median $(cut -d' ' -f1 "$work/startup.txt" | median) s," \
    "$(mib "$(cut -d' ' -f2 "$work/startup.txt" | median)") MiB"
echo "load average after: $(uptime | sed 's/.*load average: //')"
