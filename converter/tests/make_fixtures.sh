#!/bin/sh
# Generates the audio fixtures of the converter tests, with sox and ffmpeg, and the raw decodings that
# the tests compare against. Usage: SOX=... FFMPEG=... make_fixtures.sh DIRECTORY
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
sx() { "$SOX" -D "$@"; }
ff() { "$FFMPEG" -nostdin -hide_banner -loglevel error -y "$@"; }

# Sources: half a second of two tones, stereo at 44.1 kHz.
sx -n -r 44100 -c 2 -b 16 src16.wav synth 0.5 sine 440 sine 661 vol 0.7
sx -n -r 44100 -c 2 -b 24 src24.wav synth 0.5 sine 440 sine 661 vol 0.7
sx src16.wav -t raw src16.raw
sx src24.wav -t raw src24.raw

# WAV files written to a pipe, whose writers could not go back to fill in the sizes: ffmpeg leaves the
# largest size in both, sox the largest whole number of frames in the data size.
ff -i src16.wav -f wav - | cat >piped_ffmpeg.wav
ff -i src24.wav -f wav -c:a pcm_s24le - | cat >piped_ffmpeg24.wav
ff -i src16.wav -f wav - | "$SOX" -D -t wav - -t wav - | cat >piped_sox.wav

# AIFF and AIFF-C, with the samples as the files store them.
sx src16.wav aiff_s16.aiff
sx aiff_s16.aiff -t raw -e signed -b 16 -B aiff_s16.raw
sx src16.wav -b 8 -c 1 aiff_s8.aiff
sx aiff_s8.aiff -t raw -e signed -b 8 aiff_s8.raw
sx src24.wav aiff_s24.aiff
sx aiff_s24.aiff -t raw -e signed -b 24 -B aiff_s24.raw
sx src16.wav -b 32 aiff_s32.aiff
sx aiff_s32.aiff -t raw -e signed -b 32 -B aiff_s32.raw
sx src16.wav -t aifc -e floating-point -b 32 aifc_fl32.aifc
sx aifc_fl32.aifc -t raw -e floating-point -b 32 -B aifc_fl32.raw
ff -i src16.wav -c:a pcm_s16le aifc_sowt.aifc
sx aifc_sowt.aifc -t raw -e signed -b 16 -L aifc_sowt.raw
ff -i src16.wav -c:a pcm_f64be aifc_fl64.aifc
sx aifc_fl64.aifc -t raw -e floating-point -b 64 -B aifc_fl64.raw

# FLAC.
sx src16.wav flac16.flac
sx flac16.flac -t raw -e signed -b 16 -L flac16.raw
sx src16.wav -b 8 -c 1 flac8.flac
sx flac8.flac -t raw -e signed -b 8 flac8.raw
sx src24.wav flac24.flac
sx flac24.flac -t raw -e signed -b 24 -L flac24.raw

# Ogg Vorbis.
sx src16.wav vorbis.ogg
sx vorbis.ogg -t raw -e signed -b 16 -L vorbis.raw
sx -n -r 6000 -c 1 vorbis6k.ogg synth 0.2 sine 440
sx -n -r 192000 -c 1 vorbis192k.ogg synth 0.2 sine 440

# Chained Ogg Vorbis files: links with serial numbers of their own (ffmpeg numbers them when bit-exact)
# in one layout, a second link in mono and one at another rate, and one file written twice, which
# gives two links under one serial number.
ff -i src16.wav -c:a libvorbis -fflags +bitexact -serial_offset 1 chain_a.ogg
sx chain_a.ogg -t raw -e signed -b 16 -L chain_a.raw
ff -i src16.wav -c:a libvorbis -fflags +bitexact -serial_offset 2 chain_b.ogg
ff -i src16.wav -t 0.3 -ac 1 -c:a libvorbis -fflags +bitexact -serial_offset 3 chain_mono.ogg
ff -i src16.wav -t 0.3 -ar 22050 -c:a libvorbis -fflags +bitexact -serial_offset 4 chain_22k.ogg
cat chain_a.ogg chain_b.ogg >chain_same_layout.ogg
cat chain_a.ogg chain_mono.ogg >chain_mono_link.ogg
cat chain_a.ogg chain_22k.ogg >chain_rate_link.ogg
cat chain_a.ogg chain_a.ogg >chain_one_serial.ogg
ff -i src16.wav -t 0.3 -c:a libvorbis -fflags +bitexact -serial_offset 1 chain_a_short.ogg
sx chain_a_short.ogg -t raw -e signed -b 16 -L chain_a_short.raw
cat chain_a_short.ogg chain_b.ogg >chain_short_first_link.ogg

# Multichannel sources with a low tone of its own in each channel (40 Hz, 50 Hz, ...), in Ogg Vorbis,
# whose encoder puts the channels into the Vorbis order of each count, and in FLAC and AAC.
for n in 3 4 5 6 7 8; do
    tones=""
    i=0
    while [ $i -lt $n ]; do
        tones="$tones sine $((40 + 10 * i))"
        i=$((i + 1))
    done
    sx -n -r 44100 -c $n -b 16 tones$n.wav synth 0.5 $tones vol 0.5
    ff -i tones$n.wav -c:a libvorbis tones$n.ogg
done
sx tones6.wav tones6.flac
ff -i tones6.wav -c:a aac tones6.m4a

# MP3 and MP4, with ffmpeg's own decodings as 32-bit floats.
ff -i src16.wav -c:a libmp3lame -b:a 128k lame.mp3
ff -i lame.mp3 -f f32le lame.f32
ff -i src16.wav -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 bare.mp3
ff -i bare.mp3 -f f32le bare.f32
ff -i src16.wav -ac 1 -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 mono44100_bare.mp3
# Five seconds of the same tones, whose frames the tests take apart.
sx -n -r 44100 -c 2 -b 16 src5s.wav synth 5 sine 440 sine 661 vol 0.7
ff -i src5s.wav -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 bare5s.mp3
ff -i src16.wav -c:a aac -b:a 128k aac.m4a
ff -i src16.wav -c:a aac -b:a 128k -movflags +faststart aac_faststart.m4a
ff -i src16.wav -c:a aac -b:a 128k -metadata title=dcomzlib -metadata comment='cmov dcomzlib' aac_title.m4a
ff -i src16.wav -c:a aac -b:a 128k -metadata title=dcomzlib -movflags +faststart aac_title_faststart.m4a
ff -i aac.m4a -f f32le aac.f32
ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a aac -b:a 96k aac_1s.m4a
ff -i src16.wav -c:a alac alac16.m4a
ff -i src24.wav -c:a alac -sample_fmt s32p alac24.m4a
ff -i src16.wav -f lavfi -i sine=frequency=300:sample_rate=22050:duration=0.3 \
    -map 0:a -map 1:a -c:a aac two_tracks.mp4
ff -i src16.wav -c:a flac -strict -2 flac_in.mp4
# Fragments with a segment index each, of one track and of two.
ff -i src16.wav -c:a aac -movflags +dash+frag_keyframe -frag_duration 100000 aac_fragments.m4a
ff -i src16.wav -f lavfi -i sine=frequency=300:sample_rate=22050:duration=0.3 \
    -map 0:a -map 1:a -c:a aac -movflags +dash+frag_keyframe -frag_duration 100000 two_track_fragments.mp4
# Copies as editors cut them: ALAC files trimmed by their edit list, an AAC file shifted to start early
# (also with its header first, so that cutting its end leaves a file that opens).
ff -i src5s.wav -c:a alac alac5s.m4a
ff -ss 0.5 -i alac5s.m4a -t 1 -c copy alac_trimmed.m4a
ff -ss 0.1 -i alac24.m4a -t 0.3 -c copy alac24_trimmed.m4a
ff -itsoffset -0.3 -i aac.m4a -c copy aac_offset.m4a
# ALAC copies whose writer rounded the length of the edit up to a whole millisecond, past the end of the
# media: trimmed at a start point between two ticks (with the header first too, to cut its end), and
# shifted to start early.
ff -ss 0.1234 -i alac16.m4a -c copy alac_trimmed_up.m4a
ff -ss 0.1234 -i alac16.m4a -c copy -movflags +faststart alac_trimmed_up_faststart.m4a
ff -ss 0.1234 -i alac24.m4a -c copy alac24_trimmed_up.m4a
ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.4567 -ac 2 -c:a alac alac_odd.m4a
ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.4567 -ac 2 -c:a alac -sample_fmt s32p alac24_odd.m4a
ff -itsoffset -0.3 -i alac_odd.m4a -c copy alac_offset_up.m4a
ff -itsoffset -0.3 -i alac24_odd.m4a -c copy alac24_offset_up.m4a
ff -itsoffset -0.3 -i aac.m4a -c copy -movflags +faststart aac_offset_faststart.m4a
# A minute of digital silence, whose AAC frames are the smallest that the encoder writes (4 bytes each in
# mono), in one sample table and in fragments, and in Apple Lossless.
ff -f lavfi -i anullsrc=r=8000:cl=mono -t 60 -c:a aac silence_aac.m4a
ff -f lavfi -i anullsrc=r=8000:cl=mono -t 60 -c:a aac -movflags +frag_keyframe+empty_moov silence_aac_fragments.m4a
ff -f lavfi -i anullsrc=r=8000:cl=mono -t 60 -c:a alac silence_alac.m4a
ff -i src16.wav -c:a mp2 -f mp2 layer2.mp3
ff -i src16.wav -c:a aac -f 3gp aac.3gp

# MPEG-1, MPEG-2 and MPEG-2.5 Layer III, with the LAME tag that records the encoder delay and padding
# and without it, and ffmpeg's decodings.
for layout in 44100:2 48000:1 22050:2 24000:1 16000:2 11025:1 8000:2; do
    rate=${layout%:*}
    channels=${layout#*:}
    ff -i src16.wav -ar "$rate" -ac "$channels" -c:a libmp3lame -b:a 32k "layer3_$rate.mp3"
    ff -i "layer3_$rate.mp3" -f f32le "layer3_$rate.f32"
    ff -i src16.wav -ar "$rate" -ac "$channels" -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 \
        "layer3_${rate}_bare.mp3"
    ff -i "layer3_${rate}_bare.mp3" -f f32le "layer3_${rate}_bare.f32"
done

# Three links of a chain, about 10 KB each (a tone over noise), with serial numbers of their own; and the
# chain with 300 bytes in the middle of its second link zeroed.
for i in 1 2 3; do
    ff -f lavfi -i "sine=frequency=$((300 * i)):sample_rate=44100:duration=0.5" \
        -f lavfi -i "anoisesrc=d=0.5:a=0.05:seed=$i" -filter_complex amerge -ac 2 \
        -c:a libvorbis -fflags +bitexact -serial_offset $((10 + i)) "noise_link$i.ogg"
    sx "noise_link$i.ogg" -t raw -e signed -b 16 -L "noise_link$i.raw"
done
cat noise_link1.ogg noise_link2.ogg noise_link3.ogg >chain_zeroed.ogg
dd if=/dev/zero of=chain_zeroed.ogg bs=1 count=300 conv=notrunc status=none \
    seek=$(($(wc -c <noise_link1.ogg) + $(wc -c <noise_link2.ogg) / 2))

# Three links of three seconds, a tone each, with serial numbers of their own: their audio over three
# pages each, for chains whose pages are dropped, and streams of other codecs.
for i in 1 2 3; do
    ff -f lavfi -i "sine=frequency=$((300 * i)):sample_rate=44100:duration=3" -ac 2 \
        -c:a libvorbis -fflags +bitexact -serial_offset $((30 + i)) "paged_link$i.ogg"
    sx "paged_link$i.ogg" -t raw -e signed -b 16 -L "paged_link$i.raw"
done
# Ogg Vorbis of the FFmpeg libraries' own encoder, which writes codebooks of its own.
ff -i src16.wav -c:a vorbis -strict -2 ffmpeg_vorbis.ogg
sx ffmpeg_vorbis.ogg -t raw -e signed -b 16 -L ffmpeg_vorbis.raw
ff -i src16.wav -t 0.1 -c:a flac -f ogg flac_in.oga
ff -i src16.wav -t 0.1 -c:a libopus -f ogg opus_in.opus

# Two files as ffmpeg writes them bit-exact, both under serial number 0: three seconds of stereo at 44.1 kHz
# and two of mono at 22.05 kHz.
ff -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=3" -ac 2 -c:a libvorbis -fflags +bitexact serial0_x.ogg
sx serial0_x.ogg -t raw -e signed -b 16 -L serial0_x.raw
ff -f lavfi -i "sine=frequency=700:sample_rate=22050:duration=2" -ac 1 -c:a libvorbis -fflags +bitexact serial0_y.ogg
sx serial0_y.ogg -t raw -e signed -b 16 -L serial0_y.raw

# Five seconds of Ogg Vorbis, over several pages.
sx src5s.wav vorbis5s.ogg
sx vorbis5s.ogg -t raw -e signed -b 16 -L vorbis5s.raw

touch stamp
