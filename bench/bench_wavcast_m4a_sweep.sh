#!/usr/bin/env bash
# Trimmed and shifted copies of AAC and ALAC (16- and 24-bit) M4A made by ffmpeg at 50 start points and
# 6 offsets, with the header first or last, and digital silence in AAC and ALAC at 1, 2 and 6 channels
# and 8 to 96 kHz; converts each with two wavcast binaries and counts those whose WAV, standard output
# (paths taken out) or standard error differ.
#
# Usage: bench/bench_wavcast_m4a_sweep.sh BEFORE_WAVCAST AFTER_WAVCAST DIR
# Needs sox and ffmpeg; the files are kept in DIR.
set -euo pipefail
before=$(realpath "$1"); after=$(realpath "$2"); dir=$3
mkdir -p "$dir"; cd "$dir"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
sox -D -n -r 44100 -c 2 -b 24 src.wav synth 4 sine 440 sine 661 vol 0.6
ff -i src.wav -c:a aac -b:a 128k aac.m4a
ff -i src.wav -c:a alac -sample_fmt s16p alac16.m4a
ff -i src.wav -c:a alac -sample_fmt s32p alac24.m4a
for src in aac alac16 alac24; do
    for i in $(seq 0 49); do
        ss=$(awk -v i=$i 'BEGIN { printf "%.4f", i * 0.0617 }')
        ff -ss $ss -i $src.m4a -t 2.5 -c copy trim_${src}_$i.m4a
        [ $((i % 5)) = 0 ] && ff -ss $ss -i $src.m4a -c copy -movflags +faststart trimfs_${src}_$i.m4a
    done
    for off in -0.3 -0.0123 -1.1 0.25 0.5 1.0; do
        ff -itsoffset $off -i $src.m4a -c copy shift_${src}_$off.m4a
        ff -itsoffset $off -i $src.m4a -c copy -movflags +faststart shiftfs_${src}_$off.m4a
    done
done
for cl in mono stereo 5.1; do for r in 8000 44100 96000; do
    ff -f lavfi -i anullsrc=r=$r:cl=$cl -t 20 -c:a aac silence_aac_${cl}_$r.m4a
    ff -f lavfi -i anullsrc=r=$r:cl=$cl -t 20 -c:a aac -b:a 8k -movflags +frag_keyframe+empty_moov silencefrag_aac_${cl}_$r.m4a
    ff -f lavfi -i anullsrc=r=$r:cl=$cl -t 20 -c:a alac silence_alac_${cl}_$r.m4a
done; done
total=0; differ=0
for f in *.m4a; do
    total=$((total + 1))
    "$before" -i "$f" -o b.wav >b.out 2>b.err || echo "exit $?" >>b.err
    "$after" -i "$f" -o a.wav >a.out 2>a.err || echo "exit $?" >>a.err
    sed -i 's/[ab]\.wav//' a.out b.out
    if ! cmp -s a.wav b.wav || ! cmp -s a.out b.out || ! cmp -s a.err b.err; then differ=$((differ + 1)); echo "DIFFERS: $f"; fi
    rm -f a.wav b.wav
done
echo "$total files, $differ differ between the two binaries"
