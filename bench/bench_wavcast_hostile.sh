#!/usr/bin/env bash
# What damaged and hostile files cost wavcast: makes them from files that sox and ffmpeg write (a
# truncated MP3 whose Xing tag announces 3.5 hours, a FLAC file whose STREAMINFO counts 2^34 samples, MP3
# streams with bytes between their frames or an ID3v2 tag in the middle, MP4 files with a track nested in
# another's user data, a run of 5 million samples, 1,000 fragments of a million samples, 200,000 edits,
# 2 million one-byte samples (each in a chunk of its own, and in one chunk with no edit list), an edit
# that ends past the media, 1,024 edits under a time scale of 0, a run of 5 million samples for a track
# ID that a video track shares, pipe-written WAV headers followed by more than 4 GiB of samples in sparse
# files, Ogg Vorbis chains of three links whose middle link is damaged, short and 100 s long), converts each with two wavcast binaries and prints the wall seconds, the
# peak RSS (GNU time's maximum resident set) and the exit status and last line of standard error of each.
#
# Usage: bench/bench_wavcast_hostile.sh BEFORE_WAVCAST AFTER_WAVCAST
# Needs sox, ffmpeg, python3 and GNU time (/usr/bin/time).
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

sx() { sox -D "$@"; }
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

sx -n -r 44100 -c 2 -b 16 song.wav synth 5 sine 440 sine 661 vol 0.7
sx -n -r 44100 -c 2 -b 16 short.wav synth 2.3 sine 440 sine 661 vol 0.7
sx -n -r 44100 -c 2 -b 16 long.wav synth 750 pinknoise vol 0.5
ff -i long.wav -c:a libmp3lame -b:a 32k long.mp3
ff -i song.wav -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 song.mp3
sx short.wav short.flac
ff -i song.wav -c:a aac aac.m4a
sx -n -r 44100 -c 2 -b 16 one.wav synth 1 sine 440 vol 0.5
ff -i one.wav -c:a aac one.m4a
ff -i song.wav -c:a aac -movflags +dash+frag_keyframe -frag_duration 100000 fragments.m4a
ff -i long.wav -t 250 -c:a aac -b:a 128k long.m4a
ff -i one.wav -ac 8 -c:a pcm_f64le -bitexact -f wav - | cat >piped-8ch-f64.wav
sx one.wav -t raw - | sx -t raw -r 44100 -c 2 -b 16 -e signed - -t wav - 2>/dev/null | cat >piped-unknown-length.wav
for i in 1 2 3; do
    ff -f lavfi -i "sine=frequency=$((300 * i)):sample_rate=44100:duration=0.5" -f lavfi -i "anoisesrc=d=0.5:a=0.05:seed=$i" \
        -filter_complex amerge -c:a libvorbis -serial_offset $i link$i.ogg
    ff -ss $((100 * i - 100)) -t 100 -i long.wav -c:a libvorbis -serial_offset $((10 + i)) long_link$i.ogg
done
cat long_link1.ogg long_link2.ogg long_link3.ogg >long-chain.ogg

BENCH_DIR=$bench_dir python3 - <<'EOF'
import struct

def read(name):
    return bytearray(open(name, 'rb').read())

def write(name, data):
    open(name, 'wb').write(bytes(data))

def boxes(d, start, end):
    i = start
    while i + 8 <= end:
        s = struct.unpack('>I', d[i:i + 4])[0]
        yield i, s, bytes(d[i + 4:i + 8])
        if s < 8:
            return
        i += s

def find(d, path):
    start, end, found = 0, len(d), []
    for t in path:
        for i, s, tt in boxes(d, start, end):
            if tt == t:
                found.append((i, s))
                start, end = i + 8, i + s
                break
        else:
            raise KeyError(t)
    return found

def replace(d, path, new):
    f = find(d, path)
    at, size = f[-1]
    out = bytearray(d[:at] + new + d[at + size:])
    for i, s in f[:-1]:
        struct.pack_into('>I', out, i, s + len(new) - size)
    return out

def box(t, body):
    return struct.pack('>I', 8 + len(body)) + t + body

def full(t, body):
    return box(t, b'\0\0\0\0' + body)

# 1. The first 3 MB of an MP3 whose Xing tag announces 3.5 hours (482,300 frames of 1152 samples).
d = read('long.mp3')
x = max(d.find(b'Xing'), d.find(b'Info'))
struct.pack_into('>I', d, x + 8, 482300)
write('cut-3.5-hours.mp3', d[:3 << 20])

# 2. A 2.3 s FLAC file whose STREAMINFO counts 2^34 samples (36 bits from bit 108 of the block at byte 8).
d = read('short.flac')
bits = ''.join(format(b, '08b') for b in d)
at = 64 + 108
bits = bits[:at] + format(1 << 34, '036b') + bits[at + 36:]
write('2^34-samples.flac', int(bits, 2).to_bytes(len(d), 'big'))

# 3. MP3 frames with three bytes after each (a free-format header), and an ID3v2 tag in the middle
#    holding two false MPEG-2 frame headers.
d = read('song.mp3')
rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
frames, i = [], 0
while i + 4 <= len(d):
    h = struct.unpack('>I', d[i:i + 4])[0]
    n = 144 * rates[(h >> 12) & 15] * 1000 // 44100 + ((h >> 9) & 1)
    frames.append(bytes(d[i:i + n]))
    i += n
write('junk-between-frames.mp3', b''.join(f + b'\xff\xfb\x00' for f in frames))
false = b'\xff\xf3\x44\xc4' + b'\xff' * 92
payload = b'owner\0' + b'a' * 200 + false + false + b'b' * 300
body = b'PRIV' + struct.pack('>I', len(payload)) + b'\0\0' + payload
s = len(body)
tag = b'ID3\3\0\0' + bytes([(s >> 21) & 127, (s >> 14) & 127, (s >> 7) & 127, s & 127]) + body
half = len(frames) // 2
write('id3-in-the-middle.mp3', b''.join(frames[:half]) + tag + b''.join(frames[half:]))

# 4. A copy of the track, with a video handler, in a user data box after its media box.
d = read('aac.m4a')
trak = find(d, [b'moov', b'trak'])[-1]
copy = bytearray(d[trak[0]:trak[0] + trak[1]])
hdlr = find(d, [b'moov', b'trak', b'mdia', b'hdlr'])[-1][0] - trak[0]
copy[hdlr + 16:hdlr + 20] = b'vide'
mdia = find(d, [b'moov', b'trak', b'mdia'])[-1]
write('nested-track.m4a', replace(d, [b'moov', b'trak', b'mdia'], bytes(d[mdia[0]:mdia[0] + mdia[1]]) + box(b'udta', bytes(copy))))

# 5. Fragments: the first run declaring 5 million samples of the default size; the first fragment
#    repeated 1,000 times with a run of a million samples each.
d = read('fragments.m4a')
trun = find(d, [b'moof', b'traf', b'trun'])[-1]
offset = struct.unpack('>I', d[trun[0] + 16:trun[0] + 20])[0]
run = lambda n: box(b'trun', struct.pack('>III', 1, n, offset))
write('run-of-5-million.m4a', replace(d, [b'moof', b'traf', b'trun'], run(5000000)))
traf = find(d, [b'moof', b'traf'])[-1]
fragment = replace(d[traf[0]:traf[0] + traf[1]], [b'traf', b'trun'], run(1000000))
write('1000-fragments.m4a', replace(d, [b'moof', b'traf'], bytes(fragment) * 1000))

# 6. Edit lists: 200,000 edits of a millisecond in a 1-second file; 2 million one-byte samples, each in
#    a chunk of its own.
d = read('one.m4a')
elst = find(d, [b'moov', b'trak', b'edts', b'elst'])[-1]
start = struct.unpack('>i', d[elst[0] + 20:elst[0] + 24])[0]
n = 200000
edits = b''.join(struct.pack('>IiI', 1, start + (i % 40) * 1024, 0x10000) for i in range(n))
write('200000-edits.m4a', replace(d, [b'moov', b'trak', b'edts', b'elst'], full(b'elst', struct.pack('>I', n) + edits)))
n = 2000000
stbl = [b'moov', b'trak', b'mdia', b'minf', b'stbl']
d = read('one.m4a')
d = replace(d, stbl + [b'stsz'], full(b'stsz', struct.pack('>II', 0, n) + struct.pack('>I', 1) * n))
d = replace(d, stbl + [b'stts'], full(b'stts', struct.pack('>III', 1, n, 1024)))
d = replace(d, stbl + [b'stsc'], full(b'stsc', struct.pack('>IIII', 1, 1, 1, 1)))
mdat = find(d, [b'mdat'])[-1]
d = replace(d, stbl + [b'stco'], full(b'stco', struct.pack('>I', n) + b''.join(struct.pack('>I', mdat[0] + 8 + i) for i in range(n))))
mdat = find(d, [b'mdat'])[-1]
d = d[:mdat[0]] + struct.pack('>I', 8 + n) + b'mdat' + b'\xff' * n + d[mdat[0] + mdat[1]:]
write('2-million-one-byte-samples.m4a', d)
# The same number of one-byte samples in one chunk, without the edit list that ends the track after a
# second: their sizes listed one by one (8 MB of table), or one size for all.
for name, listed in (('2-million-listed-one-byte-samples-unedited.m4a', True), ('2-million-one-byte-samples-unedited.m4a', False)):
    d = replace(read('one.m4a'), [b'moov', b'trak', b'edts'], b'')
    sizes = struct.pack('>II', 0, n) + struct.pack('>I', 1) * n if listed else struct.pack('>II', 1, n)
    d = replace(d, stbl + [b'stsz'], full(b'stsz', sizes))
    d = replace(d, stbl + [b'stts'], full(b'stts', struct.pack('>III', 1, n, 1024)))
    d = replace(d, stbl + [b'stsc'], full(b'stsc', struct.pack('>IIII', 1, 1, n, 1)))
    mdat = find(d, [b'mdat'])[-1]
    write(name, d[:mdat[0]] + struct.pack('>I', 8 + n) + b'mdat' + b'\xff' * n + d[mdat[0] + mdat[1]:])

# 7. An edit that ends part of a millisecond past the media.
d = read('aac.m4a')
elst = find(d, [b'moov', b'trak', b'edts', b'elst'])[-1]
stsz = find(d, [b'moov', b'trak', b'mdia', b'minf', b'stbl', b'stsz'])[-1]
media = struct.unpack('>I', d[stsz[0] + 16:stsz[0] + 20])[0] * 1024 - struct.unpack('>i', d[elst[0] + 20:elst[0] + 24])[0]
struct.pack_into('>I', d, elst[0] + 16, -(-media * 1000 // 44100))
write('edit-past-the-media.m4a', d)

# 8. 1,024 edits that each play every sample of a 4 MB file, under a movie or a media time scale of 0
#    (which the demuxer reads as 1: the edits last 1,000 seconds of media, or 49 days).
d = read('long.m4a')
for name, header, duration in (('movie', b'mvhd', 1000), ('media', b'mdhd', 0xFFFFFFF0)):
    edits = struct.pack('>IiI', duration, 0, 0x10000) * 1024
    e = replace(d, [b'moov', b'trak', b'edts', b'elst'], full(b'elst', struct.pack('>I', 1024) + edits))
    path = [b'moov', b'mvhd'] if header == b'mvhd' else [b'moov', b'trak', b'mdia', b'mdhd']
    struct.pack_into('>I', e, find(e, path)[-1][0] + 20, 0)
    write('1024-edits-zero-%s-time-scale.m4a' % name, e)

# 9. The header of a fragmented file alone (1.2 KB), its first run declaring 5 million samples, with a
#    video track of the sound track's ID before the sound track.
d = read('fragments.m4a')
trun = find(d, [b'moof', b'traf', b'trun'])[-1]
offset = struct.unpack('>I', d[trun[0] + 16:trun[0] + 20])[0]
d = replace(d, [b'moof', b'traf', b'trun'], box(b'trun', struct.pack('>III', 1, 5000000, offset)))
trak = find(d, [b'moov', b'trak'])[-1]
sound = bytes(d[trak[0]:trak[0] + trak[1]])
video = bytearray(sound)
hdlr = find(d, [b'moov', b'trak', b'mdia', b'hdlr'])[-1][0] - trak[0]
video[hdlr + 16:hdlr + 20] = b'vide'
d = replace(d, [b'moov', b'trak'], bytes(video) + sound)
moof = find(d, [b'moof'])[-1]
keep = bytearray()
for name in (b'ftyp', b'moov'):
    at, size = find(d, [name])[-1]
    keep += d[at:at + size]
write('shared-track-id-run-of-5-million.m4a', keep + d[moof[0]:moof[0] + moof[1]])

# 10. WAV headers written to a pipe, each followed by 4 GiB and 1 MiB of samples (sparse files): ffmpeg's
#     8-channel 64-bit float one (the largest data size, in 64-byte frames) and sox's 16-bit stereo one
#     of unknown length (0x7FFFF000).
import os
for name in ('piped-8ch-f64', 'piped-unknown-length'):
    d = read(name + '.wav')
    begin = d.find(b'data') + 8
    write(name + '-4-gib.wav', d[:begin])
    os.truncate(name + '-4-gib.wav', begin + (1 << 32) + (1 << 20))

# 11. Chains of three Ogg Vorbis links (about 10 KB each, and 100 s each) whose middle link is damaged:
#     300 bytes of it zeroed, one of its pages dropped, its setup header damaged (with its page's
#     checksum made good).
import sys
sys.path.insert(0, os.environ['BENCH_DIR'])
from ogg_pages import crc, pages

for prefix, name in (('', 'chain'), ('long_', 'long-chain')):
    first, middle, last = (read('%slink%d.ogg' % (prefix, i)) for i in (1, 2, 3))
    zeroed = bytearray(middle)
    zeroed[len(middle) // 2:len(middle) // 2 + 300] = bytes(300)
    write('%s-middle-zeroed.ogg' % name, first + zeroed + last)
    p = pages(middle)
    at, size = p[len(p) // 2] if len(p) > 3 else p[2]
    write('%s-middle-page-dropped.ogg' % name, first + middle[:at] + middle[at + size:] + last)
    at, size = p[1]
    setup = bytearray(middle)
    setup[at + size - 200:at + size - 100] = bytes(100)
    setup[at + 22:at + 26] = bytes(4)
    setup[at + 22:at + 26] = crc(setup[at:at + size]).to_bytes(4, 'little')
    write('%s-middle-setup-damaged.ogg' % name, first + setup + last)
EOF

measure() {
    local status=0
    /usr/bin/time -v -o time.txt "$@" -o out.wav >out.txt 2>err.txt || status=$?
    awk -F': ' -v status=$status '
        /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = t[n] + (n > 1 ? 60 * t[n - 1] : 0) }
        /Maximum resident set size/ { rss = $2 }
        END { printf "%.2f s, %.0f MB, exit %d", wall, rss / 1024, status }' time.txt
    echo " | $(grep -v '^$' err.txt | tail -1 | cut -c1-110)"
    grep -o 'Frames: [0-9]*' out.txt | sed 's/^/    /' || true
}

for input in cut-3.5-hours.mp3 2^34-samples.flac junk-between-frames.mp3 id3-in-the-middle.mp3 nested-track.m4a \
    run-of-5-million.m4a 1000-fragments.m4a 200000-edits.m4a 2-million-one-byte-samples.m4a \
    2-million-listed-one-byte-samples-unedited.m4a 2-million-one-byte-samples-unedited.m4a edit-past-the-media.m4a \
    1024-edits-zero-movie-time-scale.m4a 1024-edits-zero-media-time-scale.m4a shared-track-id-run-of-5-million.m4a \
    piped-8ch-f64-4-gib.wav piped-unknown-length-4-gib.wav \
    chain-middle-zeroed.ogg chain-middle-page-dropped.ogg chain-middle-setup-damaged.ogg long-chain.ogg \
    long-chain-middle-zeroed.ogg long-chain-middle-page-dropped.ogg long-chain-middle-setup-damaged.ogg; do
    echo "$input ($(stat -c %s "$input") bytes)"
    echo "  before: $(measure timeout 300 "$before" -i "$input")"
    echo "  after:  $(measure timeout 300 "$after" -i "$input")"
done
