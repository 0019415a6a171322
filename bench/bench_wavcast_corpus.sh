#!/usr/bin/env bash
# Makes a corpus of valid files of every input kind with sox and ffmpeg (WAV, AIFF/AIFC, FLAC 8-32 bit,
# Ogg Vorbis 1-8 channels and chained, WAV written to a pipe by ffmpeg and sox at 1-8 channels in every
# sample kind, MP3 at nine rates with and without Xing/LAME and ID3 tags, AAC and ALAC in MP4 with edit
# lists, fragments, chapters, two tracks, trimmed, shifted and tagged copies, ALAC 16/24-bit and AAC
# trimmed at 16 start points and shifted by three offsets), converts each with two wavcast binaries and
# compares what they write (the WAV file, standard output with the paths taken out, standard error), and
# lists the files on which the second binary warns.
# For MP3 and MP4 input it also compares the WAV file's samples with ffmpeg's decoding of the file (as
# 32-bit floats for MP3 and AAC, in the stream's own integer format for ALAC), for pipe-written WAV
# input with the samples ffmpeg reads from it, and for Ogg input with sox's (libvorbisfile's, as 16-bit
# integers).
#
# Usage: bench/bench_wavcast_corpus.sh BEFORE_WAVCAST AFTER_WAVCAST [CORPUS_DIR]
# Prints one line per file that differs and a summary; the corpus is kept in CORPUS_DIR when given.
set -euo pipefail

before=$1
after=$2
corpus=${3:-$(mktemp -d "${TMPDIR:-/tmp}/wavcast-corpus.XXXXXX")}
mkdir -p "$corpus"
work=$(mktemp -d "${TMPDIR:-/tmp}/wavcast-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

sx() { sox -D "$@"; }
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Python's wave module writing the raw samples on its standard input to its standard output.
python_wave='import sys, wave
with wave.open(sys.stdout.buffer, "wb") as out:
    out.setnchannels(int(sys.argv[1])); out.setsampwidth(int(sys.argv[2])); out.setframerate(44100)
    out.writeframes(sys.stdin.buffer.read())'
# A copy of a WAV file whose data size announces one frame more than the file holds.
one_frame_more='import struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
at = image.index(b"data") + 8
tag, channels, _, _, align = struct.unpack_from("<HHIIH", image, image.index(b"fmt ") + 8)
image[at - 4:at] = struct.pack("<I", len(image) - at + align)
open(sys.argv[2], "wb").write(image)'

make_corpus() {
    cd "$corpus"
    # Sources: tones per channel, 1.5 s at 44.1 kHz.
    for n in 1 2 3 4 5 6 7 8; do
        tones=""
        for ((i = 0; i < n; i++)); do tones="$tones sine $((220 + 110 * i))"; done
        sx -n -r 44100 -c $n -b 24 src$n.wav synth 1.5 $tones vol 0.6
    done
    sx -n -r 44100 -c 2 -b 16 long2.wav synth 20 sine 440 sine 661 vol 0.6

    # WAV and AIFF in every sample kind.
    for spec in "u8:-b 8 -e unsigned" "s16:-b 16" "s24:-b 24" "s32:-b 32" "f32:-b 32 -e floating-point" \
                "f64:-b 64 -e floating-point"; do
        name=${spec%%:*}
        sx src2.wav ${spec#*:} wav_$name.wav
    done
    sx src6.wav -b 16 wav_6ch.wav
    ff -i src2.wav -c:a pcm_s24le -rf64 never -write_bext 1 wav_bext.wav
    for bits in 8 16 24 32; do sx src2.wav -b $bits aiff_s$bits.aiff; done
    sx src2.wav -t aifc -e floating-point -b 32 aifc_fl32.aifc
    ff -i src2.wav -c:a pcm_f64be aifc_fl64.aifc
    ff -i src2.wav -c:a pcm_s16le aifc_sowt.aifc

    # FLAC, 8 to 32 bits, 1 to 8 channels.
    for bits in 8 16 24; do sx src2.wav -b $bits flac$bits.flac; done
    ff -i src2.wav -c:a flac -sample_fmt s32 -strict experimental flac32.flac || true
    for n in 1 3 4 5 6 7 8; do sx src$n.wav -b 16 flac_${n}ch.flac; done
    sx -n -r 96000 -c 2 -b 24 flac96k.flac synth 1 sine 1000 sine 3000 vol 0.5

    # Ogg Vorbis, 1 to 8 channels, and rates.
    for n in 1 2 3 4 5 6 7 8; do ff -i src$n.wav -c:a libvorbis vorbis_${n}ch.ogg; done
    for rate in 8000 22050 48000; do ff -i src2.wav -ar $rate -c:a libvorbis vorbis_$rate.ogg; done

    # MP3 at nine rates, mono and stereo, with and without the Xing/LAME tag and ID3v2 tag; ID3v1; VBR.
    for layout in 8000:2 11025:1 12000:2 16000:1 22050:2 24000:1 32000:2 44100:2 48000:1; do
        rate=${layout%:*}
        channels=${layout#*:}
        ff -i src2.wav -ar $rate -ac $channels -c:a libmp3lame -b:a 64k mp3_$rate.mp3
        ff -i src2.wav -ar $rate -ac $channels -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 mp3_${rate}_bare.mp3
    done
    ff -i long2.wav -c:a libmp3lame -q:a 2 mp3_vbr.mp3
    ff -i src2.wav -c:a libmp3lame -b:a 128k -id3v2_version 3 -write_id3v1 1 -metadata title=Song -metadata artist=Someone mp3_tags.mp3
    ff -i src2.wav -c:a libmp3lame -b:a 128k -id3v2_version 4 -metadata title=Song mp3_id3v24.mp3
    ff -i src2.wav -c:a mp2 -f mp2 mp2_layer2.mp3

    # MP4: AAC at several rates and layouts, faststart or not, ALAC 16/24-bit, two tracks, fragments,
    # chapters, 3GP, and an AAC with its edit list of the priming samples (ffmpeg writes one).
    for layout in 22050:1 44100:2 48000:2; do
        rate=${layout%:*}
        channels=${layout#*:}
        ff -i src2.wav -ar $rate -ac $channels -c:a aac -b:a 96k aac_$rate.m4a
    done
    ff -i long2.wav -c:a aac -b:a 128k -movflags +faststart aac_faststart.m4a
    ff -i src6.wav -c:a aac -b:a 256k aac_6ch.m4a
    ff -i src2.wav -c:a alac -sample_fmt s16p alac16.m4a
    ff -i src2.wav -c:a alac -sample_fmt s32p alac24.m4a
    ff -i src2.wav -i src1.wav -map 0:a -map 1:a -c:a aac two_tracks.mp4
    ff -i long2.wav -c:a aac -movflags +frag_keyframe+empty_moov -frag_duration 500000 aac_fragments.m4a
    ff -i long2.wav -c:a aac -movflags +dash+frag_keyframe -frag_duration 500000 aac_dash.m4a
    printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=10000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=10000\nEND=20000\ntitle=Two\n' >chapters.txt
    ff -i long2.wav -i chapters.txt -map_metadata 1 -map_chapters 1 -c:a aac aac_chapters.m4a
    ff -i src2.wav -c:a aac -f 3gp aac.3gp
    ff -i src2.wav -c:a aac -use_editlist 0 aac_no_edits.m4a

    # WAV written to a pipe, its sizes placeholders (ffmpeg's, and sox's from such a stream).
    ff -i src2.wav -f wav - | cat >wav_piped.wav
    ff -i src2.wav -c:a pcm_f32le -f wav - | cat >wav_piped_f32.wav
    ff -i src6.wav -c:a pcm_s24le -f wav - | cat >wav_piped_6ch.wav
    ff -i src2.wav -f wav - | sox -t wav - -t wav - | cat >wav_piped_sox.wav
    # The same at 1 to 8 channels in every sample kind (0.5 s each), as ffmpeg writes it (with its tags,
    # bit-exact, without them, and with -rf64 auto), as sox does (of unknown length, and copying ffmpeg's
    # stream), as Python's wave module does (integers only) and as the first wavcast does to a FIFO (of an
    # input that announces one frame more than it holds, so that the length is unknown).
    for n in 1 2 3 4 5 6 7 8; do
        for spec in "u8:pcm_u8:-b 8 -e unsigned" "s16:pcm_s16le:-b 16 -e signed" "s24:pcm_s24le:-b 24 -e signed" \
                    "s32:pcm_s32le:-b 32 -e signed" "f32:pcm_f32le:-b 32 -e floating-point" \
                    "f64:pcm_f64le:-b 64 -e floating-point"; do
            kind=${spec%%:*}
            codec=${spec#*:}
            codec=${codec%%:*}
            format=${spec##*:}
            name=pipe_${n}ch_$kind
            sx src$n.wav $format plain.wav trim 0 0.5
            ff -i plain.wav -c:a $codec -f wav - | cat >${name}_ffmpeg.wav
            ff -i plain.wav -c:a $codec -bitexact -f wav - | cat >${name}_ffmpeg_bitexact.wav
            sx plain.wav -t raw - | sx -t raw -r 44100 -c $n $format - -t wav - 2>/dev/null | cat >${name}_sox_unknown_length.wav
            ff -i plain.wav -c:a $codec -f wav - | sx -t wav - -t wav - | cat >${name}_sox_from_pipe.wav
            ff -i plain.wav -c:a $codec -rf64 auto -f wav - | cat >${name}_ffmpeg_rf64_auto.wav
            case $kind in
                f*) ;;
                *) sx plain.wav -t raw - | python3 -c "$python_wave" $n $(( ${kind#?} / 8 )) >${name}_python_wave.wav ;;
            esac
            python3 -c "$one_frame_more" plain.wav short.wav
            rm -f fifo.wav
            mkfifo fifo.wav
            cat fifo.wav >${name}_wavcast_fifo.wav &
            "$before" -i short.wav -o fifo.wav >/dev/null 2>&1 || true
            wait
        done
    done
    rm -f plain.wav short.wav fifo.wav

    # Chained Ogg Vorbis: links of three serial numbers, a short first link, a serial number that comes
    # back, a link in another layout.
    for i in 1 2 3; do ff -i src2.wav -ss 0.$i -c:a libvorbis -serial_offset $i link$i.ogg; done
    ff -i src2.wav -t 0.02 -c:a libvorbis -serial_offset 7 short.ogg
    ff -i src1.wav -c:a libvorbis -serial_offset 9 mono.ogg
    cat link1.ogg link2.ogg link3.ogg >ogg_chain3.ogg
    cat short.ogg link2.ogg link3.ogg >ogg_chain_short_first.ogg
    cat link1.ogg link2.ogg link1.ogg >ogg_chain_aba.ogg
    cat link1.ogg mono.ogg link2.ogg >ogg_chain_layout.ogg
    for i in 4 5; do ff -i src2.wav -ss 0.$i -t 0.$((i + 2)) -c:a libvorbis -serial_offset $i link$i.ogg; done
    cat link1.ogg link2.ogg link3.ogg link4.ogg link5.ogg >ogg_chain5.ogg
    for i in 1 2 3; do ff -i src1.wav -ss 0.$i -c:a libvorbis -serial_offset $((20 + i)) mono$i.ogg; done
    cat mono1.ogg mono2.ogg mono3.ogg >ogg_chain_mono3.ogg
    for i in 1 2 3; do ff -i src6.wav -ss 0.$i -c:a libvorbis -serial_offset $((30 + i)) six$i.ogg; done
    cat six1.ogg six2.ogg six3.ogg >ogg_chain_6ch.ogg
    rm -f link?.ogg short.ogg mono.ogg mono?.ogg six?.ogg

    # Copies as editors and music libraries make them: an ALAC file trimmed by its edit list, an AAC file
    # shifted to start 0.3 s into its media, AAC with tags and with a gapless tag (iTunSMPB) in place of
    # an edit list, and fragmented MP4 with the fragments' base in each fragment.
    ff -ss 0.5 -i alac16.m4a -t 0.7 -c copy alac16_trimmed.m4a
    ff -ss 0.2 -i alac24.m4a -t 1 -c copy alac24_trimmed.m4a
    ff -itsoffset -0.3 -i aac_44100.m4a -c copy aac_offset.m4a
    # Trimmed by an edit list at start points between two ticks of the movie's time scale (1 ms), and
    # shifted to start early, also from sources whose length is no whole number of milliseconds.
    ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.4567 -ac 2 -c:a alac alac16_odd.m4a
    ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.4567 -ac 2 -c:a alac -sample_fmt s32p alac24_odd.m4a
    ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.4567 -ac 2 -c:a aac aac_odd.m4a
    for start in 0.0107 0.0333 0.1234 0.2001 0.2345 0.3079 0.4567 0.5011 0.6543 0.7071 0.8123 0.9111 0.9999 \
                 1.1111 1.2345 1.3333; do
        for kind in alac16 alac24; do ff -ss $start -i $kind.m4a -c copy ${kind}_ss$start.m4a; done
        ff -ss $start -i aac_44100.m4a -c copy aac_ss$start.m4a
    done
    for offset in 0.3 0.1234 0.7071; do
        for kind in alac16 alac24 alac16_odd alac24_odd aac_odd; do
            ff -itsoffset -$offset -i $kind.m4a -c copy ${kind}_offset$offset.m4a
        done
        ff -itsoffset -$offset -i aac_44100.m4a -c copy aac_offset$offset.m4a
    done
    ff -i long2.wav -c:a aac -b:a 192k -metadata title=Song -metadata artist=Someone -metadata album=Album \
        -metadata track=3/12 -metadata date=2020 -metadata genre=Rock aac_tagged.m4a
    python3 - aac_44100.m4a aac_gapless.m4a <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
def box(t, b): return struct.pack('>I', 8 + len(b)) + t + b
def children(b):
    i = 0
    while i + 8 <= len(b):
        n = struct.unpack('>I', b[i:i + 4])[0]
        yield b[i + 4:i + 8], b[i:i + n]
        i += n
at = d.find(b'moov') - 4
moov = d[at:at + struct.unpack('>I', d[at:at + 4])[0]]
body = b''
for t, b in children(moov[8:]):
    if t == b'trak':
        b = box(b'trak', b''.join(c for u, c in children(b[8:]) if u != b'edts'))
    if t != b'udta':
        body += b
data = struct.pack('>II', 1, 0)
value = b' 00000000 00000400 000001C0 %016X' % 66150
tag = box(b'----', box(b'mean', b'\0' * 4 + b'com.apple.iTunes') + box(b'name', b'\0' * 4 + b'iTunSMPB') + box(b'data', data + value))
meta = box(b'meta', b'\0' * 4 + box(b'hdlr', b'\0' * 8 + b'mdirappl' + b'\0' * 9) + box(b'ilst', tag))
open(sys.argv[2], 'wb').write(d[:at] + box(b'moov', body + box(b'udta', meta)) + d[at + len(moov):])
PY
    ff -i long2.wav -c:a aac -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 aac_fragmented.mp4
    ff -i src2.wav -i src1.wav -map 0:a -map 1:a -c:a aac -movflags +frag_keyframe+empty_moov -frag_duration 300000 \
        two_track_fragmented.mp4
    rm -f chapters.txt src*.wav long2.wav
}

[[ -n $(ls -A "$corpus") ]] || (make_corpus)

files=0
differ=0
warned=0
ffmpeg_checked=0
ffmpeg_differ=0
for input in "$corpus"/*; do
    name=$(basename "$input")
    files=$((files + 1))
    for side in before after; do
        binary=$before
        [[ $side == after ]] && binary=$after
        status=0
        rm -f "$work/$side.wav"
        "$binary" -i "$input" -o "$work/$side.wav" >"$work/$side.out" 2>"$work/$side.err" || status=$?
        if [[ $side == after ]] && grep -q Warning "$work/after.err"; then
            warned=$((warned + 1))
            echo "WARNS: $name: $(grep Warning "$work/after.err" | tr '\n' ' ')"
        fi
        echo "status $status" >>"$work/$side.err"
        sed -i "s|$input|INPUT|; s|$work/$side.wav|OUTPUT|" "$work/$side.out"
    done
    if [[ -e $work/before.wav && ! -e $work/after.wav ]] || [[ -e $work/after.wav && ! -e $work/before.wav ]] ||
        { [[ -e $work/before.wav ]] && ! cmp -s "$work/before.wav" "$work/after.wav"; } || ! cmp -s "$work/before.out" "$work/after.out" ||
        ! cmp -s "$work/before.err" "$work/after.err"; then
        differ=$((differ + 1))
        echo "DIFFERS: $name"
        diff "$work/before.err" "$work/after.err" | sed 's/^/    /' || true
    fi
    case $name in
        alac24*) reference=(-f s32le -c:a pcm_s32le) ;;
        alac16*) reference=(-f s16le -c:a pcm_s16le) ;;
        *.mp3 | *.m4a | *.mp4 | *.3gp) reference=(-f f32le) ;;
        # sox keeps the channel order of the Vorbis stream, which is not the WAV order beyond two.
        vorbis_[3-8]ch.ogg | ogg_chain_6ch.ogg) reference=() ;;
        *.ogg) reference=(sox) ;;
        # ffmpeg reads a pipe-written WAV file to its end; its samples as they are stored.
        wav_piped*.wav | pipe_*.wav) reference=(-c:a copy -f u8) ;;
        *) reference=() ;;
    esac
    if ((${#reference[@]} > 0)) && [[ -e $work/after.wav ]]; then
        ffmpeg_checked=$((ffmpeg_checked + 1))
        if [[ ${reference[0]} == sox ]]; then
            sx "$input" -t raw -e signed -b 16 -L "$work/ffmpeg.raw"
        else
            ff -i "$input" -map 0:a:0 "${reference[@]}" "$work/ffmpeg.raw"
        fi
        if [[ $name == alac24* ]]; then
            # wavcast writes 24-bit samples: the top three bytes of ffmpeg's 32-bit ones.
            python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[1],"wb").write(b"".join(d[i+1:i+4] for i in range(0,len(d),4)))' "$work/ffmpeg.raw"
        fi
        # ffmpeg's command line keeps the padding at the end of an AAC track that the edit list drops: the
        # WAV file's samples must be ffmpeg's from the first on, and no more of them.
        samples=$(($(stat -c %s "$work/after.wav") - 44))
        reference_size=$(stat -c %s "$work/ffmpeg.raw")
        if ((samples > reference_size)) || ! cmp -s -n $samples <(tail -c +45 "$work/after.wav") "$work/ffmpeg.raw"; then
            ffmpeg_differ=$((ffmpeg_differ + 1))
            echo "NOT THE REFERENCE'S: $name ($samples bytes of samples, $reference_size of the reference's)"
        elif ((samples < reference_size)); then
            echo "the reference's first $samples of $reference_size bytes: $name"
        fi
    fi
done
echo "corpus: $corpus"
echo "$files files, $differ differ between the two binaries; $ffmpeg_checked compared with ffmpeg or sox, $ffmpeg_differ differ; the second binary warns on $warned"
