#!/usr/bin/env bash
# Builds bench_wavcast_ogg_seek.cpp against a converter build and runs it on a generated 10-minute
# stereo Ogg Vorbis file (sox's default quality): what a seek of the Ogg reader costs.
# With BEFORE=<commit>, the reader of that commit (which had libvorbisfile seek) is timed too.
# Usage: [BEFORE=commit] bench/bench_wavcast_ogg_seek.sh [BUILD_DIR]   (default build/converter, made by
#        `make converter`; the reader is a header, compiled from the tree, the rest linked from the build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/converter}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-ogg-seek.XXXXXX")
trap 'rm -rf "$work"' EXIT
compile() {
    c++ -O3 -DNDEBUG -std=c++17 -I"$1" "$root/bench/bench_wavcast_ogg_seek.cpp" -o "$2" \
        "$build/libaudiostream.a" -lboost_iostreams -lboost_filesystem -lvorbisfile -lvorbis -logg
}
compile "$root/converter" "$work/seek"
# Noise with tones, which costs the decoder about what music does.
sox -D -n -r 44100 -c 2 "$work/ten-minutes.ogg" synth 600 pinknoise synth 600 sine mix 440 vol 0.5
echo "this tree:"
"$work/seek" "$work/ten-minutes.ogg"
if [[ -n ${BEFORE:-} ]]; then
    mkdir "$work/before"
    git -C "$root" archive "$BEFORE" converter | tar -x -C "$work/before"
    compile "$work/before/converter" "$work/seek-before"
    echo "$BEFORE:"
    "$work/seek-before" "$work/ten-minutes.ogg"
fi
