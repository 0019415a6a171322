#!/usr/bin/env bash
# Intact Ogg Vorbis files converted by two wavcast binaries: single links of 1 to 8 channels, chains of
# links of every layout, chains of links under one serial number, a 60-minute chain of 12 links, and a
# file whose comment header holds a 5 MB picture. Prints for each whether the two WAV files and standard
# error are the same (cmp), and the CPU seconds (user + system, the least of three runs) of each binary.
# Then damaged chains of 3 s links, with the frames each binary writes and the new binary's status and
# warning: a last link whose setup or comment header does not decode, links whose first page is lost or
# has a wrong checksum, two streams under serial number 0 (ffmpeg's bit-exact output) after a lost last
# page, a first page of audio whose granule position is 2^63 - 1 and a last one at 0, and a chain cut 30
# bytes into its second link; large damaged files (the 60-minute chain with its last link's setup header
# damaged, 40 MB of links whose first pages have a wrong checksum, long runs of stray first pages); and
# the CPU and peak memory of both binaries on the large files (medians of 5 runs).
#
# Usage: [KEEP=dir] bench/bench_wavcast_ogg_split.sh BEFORE_WAVCAST AFTER_WAVCAST
# Needs sox, ffmpeg and python3.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
work=${KEEP:-$(mktemp -d "${TMPDIR:-/tmp}/bench-ogg-split.XXXXXX")}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
tone() {  # name, seconds, rate, channels, serial offset, quality
    [ -f "$1.ogg" ] || ff -f lavfi -i "sine=frequency=440:sample_rate=$3:duration=$2" -f lavfi \
        -i "anoisesrc=d=$2:a=0.1:r=$3:seed=7" -filter_complex "amix=inputs=2,aformat=channel_layouts=mono" \
        -ac "$4" -c:a libvorbis -q:a "$6" -fflags +bitexact -serial_offset "$5" "$1.ogg"
}

# Single links and chains of every layout.
for c in 1 2 3 4 5 6 7 8; do
    tone "ch$c" 20 44100 "$c" "$c" 4
    tone "ch${c}b" 10 44100 "$c" $((c + 20)) 2
    cat "ch$c.ogg" "ch${c}b.ogg" "ch$c.ogg" >"chain$c.ogg"
done
tone r22 10 22050 2 40 3
tone r48 10 48000 2 41 3
cat r22.ogg ch2.ogg r48.ogg >chain-rates.ogg
cat ch1.ogg ch2.ogg ch6.ogg >chain-layouts.ogg
# Bit-exact files all carry serial number 0: a chain of three links under one serial number.
ff -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=5" -ac 2 -c:a libvorbis -fflags +bitexact zero.ogg
cat zero.ogg zero.ogg zero.ogg >chain-one-serial.ogg
# The 60-minute chain: 12 links of 5 minutes.
for i in $(seq 1 12); do tone "hour$i" 300 44100 2 $((100 + i)) 3; done
cat hour{1..12}.ogg >chain-60min.ogg
# A comment header holding a 5 MB picture.
if [ ! -f picture.ogg ]; then
    python3 -c "
import base64, os, struct
data = os.urandom(5 * 1024 * 1024)
block = struct.pack('>II', 3, 9) + b'image/png' + struct.pack('>I', 0) + struct.pack('>IIIII', 600, 600, 24, 0, len(data)) + data
open('meta.txt', 'w').write(';FFMETADATA1\nMETADATA_BLOCK_PICTURE=' + base64.b64encode(block).decode() + '\n')"
    ff -i ch2.ogg -i meta.txt -map_metadata 1 -c copy picture.ogg
fi

cpu() {  # the least CPU seconds of three runs
    for _ in 1 2 3; do
        /usr/bin/time -f '%U %S' "$1" -i "$2" -o "$3" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f\n", $1 + $2 }'
    done | sort -n | head -1
}

printf '%-20s %9s %10s %8s %8s\n' file MB "same WAV" before after
for file in ch?.ogg chain?.ogg chain-rates.ogg chain-layouts.ogg chain-one-serial.ogg chain-60min.ogg picture.ogg; do
    "$before" -i "$file" -o before.wav >before.out 2>before.err || true
    "$after" -i "$file" -o after.wav >after.out 2>after.err || true
    same=yes
    cmp -s before.wav after.wav && cmp -s before.err after.err || same=NO
    mb=$(du -m "$file" | cut -f1)
    printf '%-20s %9s %10s %8s %8s\n' "$file" "$mb" "$same" "$(cpu "$before" "$file" before.wav)" "$(cpu "$after" "$file" after.wav)"
done

# Damaged chains.
for i in 1 2 3; do
    [ -f "three$i.ogg" ] || ff -f lavfi -i "sine=frequency=$((300 * i)):sample_rate=44100:duration=3" -ac 2 \
        -c:a libvorbis -fflags +bitexact -serial_offset $((30 + i)) "three$i.ogg"
done
ff -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=3" -ac 2 -c:a libvorbis -fflags +bitexact x0.ogg
ff -f lavfi -i "sine=frequency=700:sample_rate=22050:duration=2" -ac 1 -c:a libvorbis -fflags +bitexact y0.ogg
BENCH_DIR=$bench_dir python3 - <<'EOF'
import os
import struct
import sys
sys.path.insert(0, os.environ['BENCH_DIR'])
import ogg_pages


def pages(image):
    return [bytearray(image[at:at + size]) for at, size in ogg_pages.pages(image)]


def seal(page):
    ogg_pages.seal(page, 0, len(page))
    return page


def reserial(page_list, serial):
    return [seal(bytearray(p[:14]) + struct.pack('<I', serial) + p[18:]) for p in page_list]


def join(page_list):
    return b''.join(bytes(p) for p in page_list)


three = [pages(open(f'three{i}.ogg', 'rb').read()) for i in (1, 2, 3)]
x, y = pages(open('x0.ogg', 'rb').read()), pages(open('y0.ogg', 'rb').read())
setup = [bytearray(p) for p in three[1]]
setup[1][-200:-100] = bytes(100)
seal(setup[1])
comment = [bytearray(p) for p in three[1]]
body = 27 + comment[1][26]
comment[1][body + 7:body + 11] = b'\x7f' * 4
seal(comment[1])
bad = [bytearray(p) for p in three[1]]
bad[0][22] ^= 1
granule_high = [bytearray(p) for p in three[1]]
granule_high[2][6:14] = struct.pack('<q', 2**63 - 1)
seal(granule_high[2])
granule_zero = [bytearray(p) for p in three[1]]
granule_zero[-1][6:14] = struct.pack('<q', 0)
seal(granule_zero[-1])
cases = {
    'last-setup-damaged': [three[0], setup],
    'last-comment-damaged': [three[0], comment],
    'middle-first-page-lost': [three[0], three[1][1:], three[2]],
    'last-first-page-lost': [three[0], three[1], three[2][1:]],
    'first-page-bad-crc': [three[0], bad, three[2]],
    'serial0-x-y': [x[:-1], y],
    'serial0-x-y-x': [x[:-1], y, reserial(x, 1)],
    'granule-first-2^63-1': [granule_high],
    'granule-last-0': [granule_zero],
}
for name, parts in cases.items():
    open(f'damaged-{name}.ogg', 'wb').write(b''.join(join(p) for p in parts))
open('damaged-cut-30-bytes.ogg', 'wb').write(join(three[0]) + join(three[1])[:30])

# Large files: the 60-minute chain with link 12's setup header damaged; 40 MB of 3 s links whose first
# pages have a wrong checksum between two good links; 90,000 stray first pages and then 30,000 links of
# two pages; 200,000 stray first pages inside a link, then one before each of its later pages.
hour = [open(f'hour{i}.ogg', 'rb').read() for i in range(1, 13)]
last = pages(hour[11])
last[1][-200:-100] = bytes(100)
seal(last[1])
open('large-60min-last-setup-damaged.ogg', 'wb').write(b''.join(hour[:11]) + join(last))
out, n = bytearray(join(three[0])), 0
while len(out) < 40_000_000:
    link = reserial(three[1], 1000 + n)
    link[0][22] ^= 1
    out += join(link)
    n += 1
open('large-40mb-first-pages-bad-crc.ogg', 'wb').write(out + join(three[2]))
first = three[0][0]
strays = lambda serials: b''.join(bytes(reserial([first], s)[0]) for s in serials)
short = b''.join(strays([s]) + bytes(seal(bytearray(b'OggS\x00\x00' + struct.pack('<qII', 0, s, 1) + bytes(4) + b'\x00')))
                 for s in range(500000, 530000))
open('large-stray-run-then-short-links.ogg', 'wb').write(join(three[0]) + strays(range(100000, 190000)) + short + join(three[1]))
inside = join(three[0][:3]) + strays(range(100000, 300000))
inside += b''.join(strays([900000 + k]) + bytes(p) for k, p in enumerate(three[0][3:]))
open('large-stray-run-in-link.ogg', 'wb').write(inside + join(three[1]))
EOF
written() { "$1" -i "$2" -o out.wav 2>err.txt | sed -n 's/^Total samples written: //p' | awk '{ print $1 / 2 }'; }
printf '\n%-30s %9s %9s  %s\n' case before new "new: status, warning"
for file in damaged-*.ogg large-*.ogg; do
    old=$(written "$before" "$file" || true)
    status=0
    new=$(written "$after" "$file") || status=$?
    printf '%-30s %9s %9s  %s\n' "${file%.ogg}" "${old:-fail}" "${new:-fail}" "$status, $(tr '\n' ' ' <err.txt)"
done

# CPU seconds (user + system) and peak memory of each binary on the large files, the 60-minute chain and
# the picture file: medians of 5 runs, the two binaries in turn.
printf '\n%-40s %9s %9s %10s %10s\n' file before after "before MB" "after MB"
for file in chain-60min.ogg picture.ogg large-*.ogg; do
    for _ in 1 2 3 4 5; do
        for side in before after; do
            bin=$before
            [ $side = after ] && bin=$after
            echo "$side $(/usr/bin/time -f '%U %S %M' "$bin" -i "$file" -o "$side.wav" 2>&1 >/dev/null | tail -1)"
        done
    done | python3 -c "
import statistics, sys
runs = {'before': [], 'after': []}
peak = {'before': 0, 'after': 0}
for line in sys.stdin:
    side, user, system, kb = line.split()
    runs[side].append(float(user) + float(system))
    peak[side] = max(peak[side], int(kb))
print('%-40s %9.2f %9.2f %10.0f %10.0f' % ('$file', statistics.median(runs['before']), statistics.median(runs['after']),
                                           peak['before'] / 1024, peak['after'] / 1024))"
done
