#!/usr/bin/env python3
"""Writes wav_placeholders.tsv: how real writers fill in a WAV header when their output is a pipe.

Each writer writes 4,410 frames of a tone, mono and stereo, in every sample kind it offers, to a pipe
(a FIFO for wavcast); the row records the header it wrote (format tag, data offset, RIFF and data sizes)
and the sample bytes after it.  The rows that follow the writers' are hand-made cases at the edges of
the rule: sizes near a placeholder that are lengths, and ID3v1 tags after the samples.

Both readers test themselves on every row: the converter's WAV reader (converter/tests) and the
engine's master header reading (tests/test_wav_placeholders.py).

Usage: make_wav_placeholders.py WAVCAST > wav_placeholders.tsv   (needs ffmpeg, sox and python3)
"""

import os
import struct
import subprocess
import sys
import tempfile

FRAMES = 4410
# kind: (sox options, ffmpeg codec, Python wave sample width or None)
KINDS = {
    "u8": ("-e unsigned -b 8", "pcm_u8", 1),
    "s16": ("-e signed -b 16", "pcm_s16le", 2),
    "s24": ("-e signed -b 24", "pcm_s24le", 3),
    "s32": ("-e signed -b 32", "pcm_s32le", 4),
    "f32": ("-e floating-point -b 32", "pcm_f32le", None),
    "f64": ("-e floating-point -b 64", "pcm_f64le", None),
}
COLUMNS = ("writer", "kind", "channels", "format_tag", "data_offset", "riff_size", "data_size", "sample_bytes",
           "trailing", "reading", "frames")
# Python's wave module writing the raw samples on its standard input.
PYTHON_WAVE = (
    "import sys, wave\n"
    "channels, width = int(sys.argv[1]), int(sys.argv[2])\n"
    "with wave.open(sys.stdout.buffer, 'wb') as out:\n"
    "    out.setnchannels(channels); out.setsampwidth(width); out.setframerate(44100)\n"
    "    out.writeframes(sys.stdin.buffer.read())\n"
)


def sh(command):
    return subprocess.run(command, shell=True, check=True, capture_output=True).stdout


def header(image):
    """(format tag, channels, bits, data offset, RIFF size, data size) of a RIFF/WAVE image."""
    riff_size = struct.unpack_from("<I", image, 4)[0]
    at, fmt = 12, None
    while at + 8 <= len(image):
        chunk, size = image[at:at + 4], struct.unpack_from("<I", image, at + 4)[0]
        if chunk == b"fmt ":
            tag, channels, _, _, _, bits = struct.unpack_from("<HHIIHH", image, at + 8)
            fmt = (tag, channels, bits)
        elif chunk == b"data":
            return (*fmt, at + 8, riff_size, size)
        at += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def row(writer, kind, image):
    """The writer's header, and the frames it wrote: a data size other than the sample bytes that follow
    is a placeholder, and the samples run to the end of the file."""
    tag, channels, bits, begin, riff_size, data_size = header(image)
    sample_bytes = len(image) - begin
    reading = "length" if data_size == sample_bytes else "to-end"
    return (writer, kind, channels, f"0x{tag:04X}", begin, f"0x{riff_size:08X}", f"0x{data_size:08X}",
            sample_bytes, "-", reading, sample_bytes // (channels * bits // 8))


def writer_rows(wavcast, work):
    rows = []
    for channels in (1, 2):
        for kind, (sox_options, codec, width) in KINDS.items():
            plain = os.path.join(work, f"plain_{channels}_{kind}.wav")
            raw = f"-r 44100 -c {channels} {sox_options}"
            sh(f"sox -D -n {raw} {plain} synth {FRAMES / 44100} sine 440 vol 0.6")
            ffmpeg = f"ffmpeg -nostdin -hide_banner -loglevel error -i {plain} -c:a {codec} "
            # A WAV file that announces one frame more than it holds, which wavcast cannot size in advance.
            short = os.path.join(work, f"short_{channels}_{kind}.wav")
            image = bytearray(open(plain, "rb").read())
            begin = header(image)[3]
            image[begin - 4:begin] = struct.pack("<I", len(image) - begin + channels * int(kind[1:]) // 8)
            open(short, "wb").write(image)
            commands = {
                "ffmpeg": f"{ffmpeg} -f wav -",
                "ffmpeg -bitexact": f"{ffmpeg} -bitexact -f wav -",
                "ffmpeg -rf64 auto": f"{ffmpeg} -rf64 auto -f wav -",
                "sox, length unknown": f"sox -D {plain} -t raw - | sox -D -t raw {raw} - -t wav -",
                "sox, copying ffmpeg's stream": f"{ffmpeg} -f wav - | sox -D -t wav - -t wav -",
            }
            if width is not None:
                python_wave = f"{sys.executable} -c \"{PYTHON_WAVE}\" {channels} {width}"
                commands["Python wave"] = f"sox -D {plain} -t raw - | {python_wave}"
            for writer, command in commands.items():
                image = sh(f"({command}) 2>/dev/null | cat")
                if not image:
                    raise RuntimeError(f"no output from {command}")
                rows.append(row(writer, kind, image))
            for writer, source in (("wavcast to a FIFO, length known", plain),
                                   ("wavcast to a FIFO, length unknown", short)):
                fifo = os.path.join(work, "fifo.wav")
                os.mkfifo(fifo)
                reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
                subprocess.run([wavcast, "-i", source, "-o", fifo], check=True, capture_output=True)
                rows.append(row(writer, kind, reader.communicate()[0]))
                os.unlink(fifo)
    return rows


# Hand-made cases, after the writers' rows: (name, kind, channels, format tag, data offset, RIFF size,
# data size, sample bytes, trailing, reading, frames).  A RIFF size of "end" is that of a file that
# ends with the data chunk as its size declares.
CASES = [
    # A data size beyond what a RIFF size can describe, whatever its value, is not a length.
    ("beyond 4 GiB", "u8", 1, "0x0001", 44, "end", "0xFFFFFFF0", 4410, "-", "to-end", 4410),
    # A size one frame short of a placeholder's is a length, and so is a placeholder's whose RIFF size
    # holds a chunk after the data.
    ("0x7FFFF000 less a frame", "s16", 2, "0x0001", 44, "end", "0x7FFFEFFC", 4000, "-", "length", 0x7FFFEFFC // 4),
    ("0x7FFFF000, a chunk after it", "s16", 2, "0x0001", 44, "0x7FFFF030", "0x7FFFF000", 4000, "-", "length",
     0x7FFFF000 // 4),
    ("0xFFFFFFFF less a frame, within 4 GiB", "f64", 8, "0xFFFE", 68, "0xFFFFFFFF", "0xFFFFFFBF", 6400, "-",
     "length", 0xFFFFFFBF // 64),
    # The largest signed size, as some writers to a pipe put it.
    ("0x7FFFFFFF", "s16", 2, "0x0001", 44, "0x7FFFFFFF", "0x7FFFFFFF", 17640, "-", "to-end", FRAMES),
    # A real length of samples that do not all fit in the file.
    ("cut short", "s16", 2, "0x0001", 44, "end", "0x00000FA0", 1202, "-", "length", 1000),
    # An ID3v1 tag (128 bytes, "TAG" first) after the samples is not audio: not after a placeholder's
    # samples, nor after a whole file whose data size is a placeholder's.
    ("sox, length unknown, ID3v1 tag", "s16", 2, "0x0001", 44, "end", "0x7FFFF000", 17640, "id3v1", "to-end",
     FRAMES),
    ("ffmpeg, ID3v1 tag", "s24", 1, "0xFFFE", 102, "0xFFFFFFFF", "0xFFFFFFFF", 13230, "id3v1", "to-end", FRAMES),
    ("0x7FFFF000 in full, ID3v1 tag", "s16", 2, "0x0001", 44, "end", "0x7FFFF000", 0x7FFFF000, "id3v1",
     "to-end", 0x7FFFF000 // 4),
    ("a length, ID3v1 tag", "s16", 2, "0x0001", 44, "end", "0x000044E8", 17640, "id3v1", "length", FRAMES),
]


def main():
    wavcast = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        rows = writer_rows(wavcast, work)
    print("# How writers fill in a WAV header when their output is a pipe, and how it reads; made by "
          "make_wav_placeholders.py.")
    print("# data_offset: where the samples begin; sample_bytes: how many follow; trailing: an ID3v1 tag "
          "after them or -;")
    print("# reading: to-end (the data size is a placeholder: the samples run to the end of the file, less "
          "a trailing tag) or length;")
    print("# frames: the frames read. A riff_size of end: the data chunk, with its pad byte, ends the RIFF chunk.")
    print("\t".join(COLUMNS))
    for r in rows + CASES:
        print("\t".join(str(v) for v in r))


if __name__ == "__main__":
    main()
