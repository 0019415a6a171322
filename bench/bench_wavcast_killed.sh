#!/usr/bin/env bash
# What a wavcast run that does not finish leaves at its output path, and how it ends: a conversion of
# 2 GiB of samples (a sparse WAV file) stopped by SIGTERM, SIGINT or SIGHUP 0.5 or 1 s in, or by a file
# size limit of 64 KiB (SIGXFSZ at its default disposition), each into a new file and over an older
# one; a failed run (frames announced, none there) through a symbolic link to no file; and a good input
# written to a FIFO that a reader empties. Prints, for two wavcast binaries, the exit status or the
# signal that ended the run, and the bytes left (at the end of the link for the link, read from the FIFO
# for the FIFO).
#
# Usage: bench/bench_wavcast_killed.sh BEFORE_WAVCAST AFTER_WAVCAST
# Needs python3.
set -euo pipefail

before=$(realpath "$1")
after=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-killed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$before" "$after" <<'EOF'
import os, resource, signal, struct, subprocess, sys, threading, time

def wav_header(channels, bits, data_bytes, rate=44100):
    align = channels * bits // 8
    return (b'RIFF' + struct.pack('<I', 36 + data_bytes) + b'WAVEfmt ' +
            struct.pack('<IHHIIHH', 16, 1, channels, rate, rate * align, align, bits) +
            b'data' + struct.pack('<I', data_bytes))

long_bytes = 2 << 30
with open('long.wav', 'wb') as f:
    f.write(wav_header(2, 16, long_bytes - 8))
    f.truncate(44 + long_bytes - 8)
with open('empty.wav', 'wb') as f:
    f.write(wav_header(2, 16, 400))
with open('good.wav', 'wb') as f:
    f.write(wav_header(2, 16, 4 << 20) + bytes(4 << 20))

def run(wavcast, source, output, limit=None):
    def child():
        for s in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGXFSZ):
            signal.signal(s, signal.SIG_DFL)
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.Popen([wavcast, '-i', source, '-o', output], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=child)

def ending(code):
    return 'exit %d' % code if code >= 0 else signal.Signals(-code).name

def left(path):
    try:
        return '%d bytes' % os.path.getsize(path)
    except FileNotFoundError:
        return 'no file'

def prepare(existed):
    for name in ('out.wav', 'target.wav'):
        if os.path.lexists(name):
            os.remove(name)
    if existed:
        with open('out.wav', 'w') as f:
            f.write('an older file')

print('| binary | case | output before | end | left at the output |')
print('|---|---|---|---|---|')
for label, wavcast in (('before', sys.argv[1]), ('after', sys.argv[2])):
    for name, sig, after_s, limit in (('SIGTERM at 0.5 s', signal.SIGTERM, 0.5, None),
                                      ('SIGINT at 1 s', signal.SIGINT, 1.0, None),
                                      ('SIGHUP at 0.5 s', signal.SIGHUP, 0.5, None),
                                      ('file size limit 64 KiB', None, None, 64 << 10)):
        for existed in (False, True):
            prepare(existed)
            p = run(wavcast, 'long.wav', 'out.wav', limit)
            if sig is not None:
                time.sleep(after_s)
                p.send_signal(sig)
            code = p.wait()
            print('| %s | %s | %s | %s | %s |' % (label, name, 'a file' if existed else 'none', ending(code),
                                                  left('out.wav')))

    prepare(False)
    os.symlink('target.wav', 'out.wav')
    code = run(wavcast, 'empty.wav', 'out.wav').wait()
    print('| %s | failed run through a link to no file | none | %s | %s |' % (label, ending(code),
                                                                              left('target.wav')))

    prepare(False)
    os.mkfifo('out.wav')
    got = []
    reader = threading.Thread(target=lambda: got.append(open('out.wav', 'rb').read()))
    reader.start()
    code = run(wavcast, 'good.wav', 'out.wav').wait()
    if not got:
        os.close(os.open('out.wav', os.O_WRONLY | os.O_NONBLOCK))
    reader.join()
    print('| %s | 4 MiB WAV to a FIFO | a FIFO | %s | %d bytes read |' % (label, ending(code), len(got[0])))
EOF
