#!/usr/bin/env bash
# Damaged Ogg Vorbis chains, and what each decoder makes of them: makes chains of links with serial
# numbers of their own (ffmpeg, a tone over noise each), damages them (a page of audio dropped in the
# first, middle or last link; the first page of another stream, Vorbis or FLAC, put in the middle of a
# link, or a Vorbis one just before a link's first page; a link whose setup header is damaged, with a
# mono link after it), and prints for each the frames
# that the intact chain plays (the sum of each link's own decode by sox), the frames of the links that
# are not damaged, the frames that two wavcast binaries write, and those of ffmpeg's and sox's decodes of
# the damaged file, with the new binary's exit status and warning.
# With LONG=1 it also makes the chains of 12 links of 5 minutes (60 minutes), intact and with a stray
# Vorbis first page in the middle of link 6, and keeps them in the work directory for timing.
# With SIZES=1 it also times (CPU seconds, user + system) a run of stray Vorbis first pages (of serial
# numbers of their own) between two 3 s links, against an intact single-link file of the same size, at
# 20 MB and at 4 times that, and such a run followed by 30,000 short links; BEFORE_WAVCAST runs on the
# 20 MB files and the short links only (SIZES_BEFORE=0 skips it).
#
# Usage: [LONG=1] [SIZES=1] [KEEP=dir] bench/bench_wavcast_ogg_damage.sh BEFORE_WAVCAST AFTER_WAVCAST
# Needs sox, ffmpeg and python3.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
work=${KEEP:-$(mktemp -d "${TMPDIR:-/tmp}/bench-ogg-damage.XXXXXX")}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# link NAME SECONDS SERIAL CHANNELS: a link of a tone over noise, and its own decode's frame count.
link() {
    ff -f lavfi -i "sine=frequency=$((200 + 7 * $3)):sample_rate=44100:duration=$2" \
        -f lavfi -i "anoisesrc=d=$2:a=0.05:seed=$3" -filter_complex amerge -ac "$4" \
        -c:a libvorbis -fflags +bitexact -serial_offset "$3" "$1.ogg"
    sox -D "$1.ogg" -t raw -e signed -b 16 -L - | wc -c | awk -v c="$4" '{ print $1 / (2 * c) }' >"$1.frames"
}

for i in 1 2 3; do link "three$i" 3 $((10 + i)) 2; done
for i in $(seq 1 12); do link "twelve$i" 5 $((20 + i)) 2; done
link mono 1 40 1
ff -f lavfi -i "sine=frequency=1000:sample_rate=44100:duration=0.1" -c:a flac -f ogg flac.oga
if [ "${LONG:-0}" = 1 ]; then
    for i in $(seq 1 12); do link "hour$i" 300 $((50 + i)) 2; done
fi

# The damaged files, and the links that each keeps whole: name, then the links' names.
BENCH_DIR=$bench_dir python3 - <<'EOF'
import os
import struct
import sys
sys.path.insert(0, os.environ['BENCH_DIR'])
from ogg_pages import pages, seal

def reserial(b, serial):
    b = bytearray(b)
    for at, size in pages(b):
        b[at + 14:at + 18] = struct.pack('<I', serial)
        seal(b, at, size)
    return bytes(b)

def drop(b, index):
    at, size = pages(b)[index]
    return b[:at] + b[at + size:]

def insert(b, index, extra):
    at = pages(b)[index][0]
    return b[:at] + extra + b[at:]

r = lambda name: open(name, 'rb').read()
three = [r(f'three{i}.ogg') for i in (1, 2, 3)]
twelve = [r(f'twelve{i}.ogg') for i in range(1, 13)]
vorbis_bos = reserial(three[0], 999)[:pages(three[0])[0][1]]
flac = r('flac.oga')
flac_bos = flac[:pages(flac)[0][1]]
cases = {}
cases['hole-first-link'] = ([drop(three[0], 2)] + three[1:], ['three2', 'three3'])
cases['hole-middle-link'] = ([three[0], drop(three[1], 3), three[2]], ['three1', 'three3'])
cases['hole-last-link'] = (three[:2] + [drop(three[2], 2)], ['three1', 'three2'])
for kind, bos in (('vorbis', vorbis_bos), ('flac', flac_bos)):
    parts = list(twelve)
    parts[5] = insert(twelve[5], len(pages(twelve[5])) // 2, bos)
    cases[f'stray-{kind}-page-link6of12'] = (parts, [f'twelve{i}' for i in range(1, 13) if i != 6])
parts = list(twelve)
parts[6] = vorbis_bos + twelve[6]
cases['stray-vorbis-page-before-link7of12'] = (parts, [f'twelve{i}' for i in range(1, 13)])
middle = bytearray(three[1])
at, size = pages(middle)[1]
middle[at + size - 200:at + size - 100] = bytes(100)
seal(middle, at, size)
cases['setup-damaged-then-mono'] = ([three[0], bytes(middle), three[2], r('mono.ogg'), reserial(three[0], 77)],
                                    ['three1', 'three3'])
try:
    hour = [r(f'hour{i}.ogg') for i in range(1, 13)]
    parts = list(hour)
    parts[5] = insert(hour[5], len(pages(hour[5])) // 2, vorbis_bos)
    cases['stray-vorbis-page-link6of12-60min'] = (parts, [f'hour{i}' for i in range(1, 13) if i != 6])
    cases['intact-60min'] = (hour, [f'hour{i}' for i in range(1, 13)])
except FileNotFoundError:
    pass
for name, (parts, whole) in cases.items():
    open(name + '.ogg', 'wb').write(b''.join(parts))
    open(name + '.links', 'w').write(' '.join(whole))
EOF

sum_frames() { local total=0 n; for n in "$@"; do total=$((total + $(cat "$n.frames"))); done; echo $total; }
written() { "$1" -i "$2" -o out.wav 2>err.txt | sed -n 's/^Total samples written: //p' | awk '{ print $1 / 2 }'; }

printf '%-36s %9s %9s %9s %9s %9s %9s  %s\n' case intact whole-lnk before new ffmpeg sox "new: status, warning"
for file in hole-*.ogg stray-*.ogg setup-*.ogg intact-60min.ogg; do
    [ -f "$file" ] || continue
    name=${file%.ogg}
    case $name in
        hole-*|setup-*) intact=$(sum_frames three1 three2 three3) ;;
        *60min) intact=$(sum_frames $(cat intact-60min.links)) ;;
        *) intact=$(sum_frames $(for i in $(seq 1 12); do echo twelve$i; done)) ;;
    esac
    whole=$(sum_frames $(cat "$name.links"))
    old=$(written "$before" "$file" || true)
    status=0
    new=$(written "$after" "$file") || status=$?
    warning=$(tr '\n' ' ' <err.txt)
    # Either may stop with an error on a damaged file: what it wrote up to there counts.
    ffm=$( (ffmpeg -nostdin -hide_banner -loglevel quiet -i "$file" -f s16le -ac 2 - || true) | wc -c | awk '{ print $1 / 4 }')
    sxf=$( (sox -D "$file" -t raw -e signed -b 16 -L - 2>/dev/null || true) | wc -c | awk '{ print $1 / 4 }')
    printf '%-36s %9s %9s %9s %9s %9s %9s  %s\n' "$name" "$intact" "$whole" "${old:-fail}" "${new:-fail}" "$ffm" "$sxf" \
        "$status, ${warning:-(none)}"
done

[ "${SIZES:-0}" = 1 ] || exit 0

cpu() { /usr/bin/time -f '%U %S' "$1" -i "$2" -o out.wav 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f", $1 + $2 }'; }

# Intact files of one link: 20 MB, and 4 times that, of noise at the highest quality.
for n in 1 4; do
    [ -f "intact-${n}x.ogg" ] || ff -f lavfi -i "anoisesrc=d=$((410 * n)):a=0.5:seed=$n" -ac 2 -ar 44100 \
        -c:a libvorbis -q:a 10 -fflags +bitexact "intact-${n}x.ogg"
done
# The runs of stray first pages, as long as the intact file of their size.
BENCH_DIR=$bench_dir python3 - <<'EOF'
import os
import struct
import sys
sys.path.insert(0, os.environ['BENCH_DIR'])
from ogg_pages import pages

table = []
for i in range(256):
    r = i << 24
    for _ in range(8):
        r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
    table.append(r)


def crc(data):
    r = 0
    for b in data:
        r = ((r << 8) & 0xFFFFFFFF) ^ table[(r >> 24) ^ b]
    return r


three = open('three1.ogg', 'rb').read()
other = open('three2.ogg', 'rb').read()
first = bytearray(three[:pages(three)[0][1]])
for n in (1, 4):
    size = os.path.getsize(f'intact-{n}x.ogg')
    out = bytearray(three)
    serial = 100000
    while len(out) + len(first) + len(other) < size:
        page = bytearray(first)
        page[14:18] = struct.pack('<I', serial)
        page[22:26] = bytes(4)
        page[22:26] = crc(page).to_bytes(4, 'little')
        out += page
        serial += 1
    out += other
    open(f'stray-run-{n}x.ogg', 'wb').write(out)


def first_page(serial):
    page = bytearray(first)
    page[14:18] = struct.pack('<I', serial)
    page[22:26] = bytes(4)
    page[22:26] = crc(page).to_bytes(4, 'little')
    return page


# A run of 90,000 stray first pages, then 30,000 links of a first page and an empty page each.
out = bytearray(three)
for serial in range(100000, 190000):
    out += first_page(serial)
for serial in range(500000, 530000):
    out += first_page(serial)
    page = bytearray(b'OggS\x00\x00' + struct.pack('<qII', 0, serial, 1) + bytes(4) + b'\x00')
    page[22:26] = crc(page).to_bytes(4, 'little')
    out += page
out += other
open('stray-run-then-short-links.ogg', 'wb').write(out)
EOF
printf '\n%-16s %10s %10s %12s\n' file MB "new cpu s" "before cpu s"
for file in intact-1x.ogg stray-run-1x.ogg intact-4x.ogg stray-run-4x.ogg stray-run-then-short-links.ogg; do
    mb=$(du -m "$file" | cut -f1)
    new=$(cpu "$after" "$file")
    old=-
    case $file in *-1x.ogg | *-links.ogg) [ "${SIZES_BEFORE:-1}" = 0 ] || old=$(cpu "$before" "$file") ;; esac
    printf '%-16s %10s %10s %12s\n' "$file" "$mb" "$new" "$old"
done
