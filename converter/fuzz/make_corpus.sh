#!/bin/sh
# Makes the seed corpus of the fuzz targets: one directory per container with small real files made by
# sox and ffmpeg, then the hostile inputs that HOSTILE (the hostile_inputs tool) derives from them.
# Usage: SOX=... FFMPEG=... HOSTILE=... make_corpus.sh DIRECTORY
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir/wav" "$dir/aiff" "$dir/flac" "$dir/ogg" "$dir/mp3" "$dir/mp4"
sx() { "$SOX" -D "$@"; }
ff() { "$FFMPEG" -nostdin -hide_banner -loglevel error -y "$@"; }
tone() { sx -n -r "$1" -c "$2" -b 16 "$3" synth 0.1 sine 440 sine 660 vol 0.5; }

tone 44100 2 "$dir/src.wav"
tone 8000 1 "$dir/src8k.wav"
cd "$dir"

cp src.wav wav/s16.wav
sx src8k.wav -b 8 wav/u8.wav
sx src8k.wav -b 24 -c 3 wav/s24-extensible.wav
sx src8k.wav -e floating-point -b 32 wav/f32.wav
sx src8k.wav -e floating-point -b 64 wav/f64.wav

sx src.wav aiff/s16.aiff
sx src8k.wav -b 8 aiff/s8.aiff
sx src8k.wav -t aifc -e floating-point -b 32 aiff/fl32.aifc
ff -i src8k.wav -c:a pcm_s16le aiff/sowt.aifc
ff -i src8k.wav -c:a pcm_f64be aiff/fl64.aifc

sx src.wav flac/s16.flac
sx src8k.wav -b 24 flac/s24.flac
sx src8k.wav -b 8 flac/s8.flac

sx src.wav ogg/stereo.ogg
sx src8k.wav ogg/mono8k.ogg
# Chains: a second link in another layout, and one file twice (two links under one serial number).
ff -i src.wav -c:a libvorbis -fflags +bitexact -serial_offset 1 link1.ogg
ff -i src8k.wav -c:a libvorbis -fflags +bitexact -serial_offset 2 link2.ogg
cat link1.ogg link2.ogg >ogg/chain-layout-change.ogg
cat link1.ogg link1.ogg >ogg/chain-one-serial.ogg
# A chain of three links whose middle one has 300 bytes zeroed, which only a forward reading decodes.
ff -i src.wav -c:a libvorbis -fflags +bitexact -serial_offset 3 link3.ogg
ff -i src.wav -c:a libvorbis -fflags +bitexact -serial_offset 4 link4.ogg
cat link1.ogg link3.ogg link4.ogg >ogg/chain-damaged-middle.ogg
dd if=/dev/zero of=ogg/chain-damaged-middle.ogg bs=1 count=300 conv=notrunc status=none \
    seek=$(($(wc -c <link1.ogg) + $(wc -c <link3.ogg) / 2))
rm link1.ogg link2.ogg link3.ogg link4.ogg

ff -i src.wav -c:a libmp3lame -b:a 128k mp3/mpeg1.mp3
ff -i src.wav -ar 22050 -c:a libmp3lame -b:a 32k mp3/mpeg2.mp3
ff -i src8k.wav -c:a libmp3lame -b:a 16k mp3/mpeg25.mp3
ff -i src.wav -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 mp3/bare.mp3
# Joined files in two formats, and a stream followed by bytes that are no frame.
cat mp3/mpeg25.mp3 mp3/bare.mp3 >mp3/joined.mp3
cat mp3/bare.mp3 >mp3/trailing-text.mp3
printf 'Recorded live; all rights reserved.\n' >>mp3/trailing-text.mp3

ff -i src.wav -c:a aac -b:a 64k mp4/aac.m4a
ff -i src8k.wav -c:a alac mp4/alac.m4a
ff -i src.wav -f lavfi -i sine=frequency=300:sample_rate=22050:duration=0.1 -map 0:a -map 1:a -c:a aac mp4/two-tracks.mp4
ff -i src.wav -c:a aac -b:a 64k -movflags +frag_keyframe+empty_moov -frag_duration 20000 mp4/fragments.m4a

rm src.wav src8k.wav
"$HOSTILE" "$dir"
touch stamp
