"""The master's header as writers to a pipe leave it: the table of writers that the converter's reader reads too.

Each row of converter/tests/data/wav_placeholders.tsv says how a writer fills
in a WAV header when its output cannot seek (RIFF size, data size, where the
samples begin and how many bytes of them follow), and how the header reads:
as the length it declares, or as samples that run to the end of the file,
less an ID3v1 tag that ends it.
"""

import csv
import os
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import separator.split_engine as se
from job_helpers import RATE, ChunkDouble, _noise
from separator.checks.wav_header import announced_wav_frames, read_wav_data, report_short_master
from separator.master_audio import MasterAudio

TABLE = Path(__file__).resolve().parents[1] / "converter" / "tests" / "data" / "wav_placeholders.tsv"
_PCM_GUID = bytes.fromhex("0100000000001000800000aa00389b71")
_FLOAT_GUID = bytes.fromhex("0300000000001000800000aa00389b71")
ID3V1 = b"TAG" + b"Title".ljust(30, b"\0") + b"Artist".ljust(30, b"\0") + bytes(30) + b"2024" + bytes(30) + b"\x0c"
# Sample bytes beyond this are a hole in a sparse file.
_WRITTEN_BYTES = 1 << 20


def _rows():
    with open(TABLE, newline="") as table:
        lines = [line for line in table if not line.startswith("#")]
    return list(csv.DictReader(lines, delimiter="\t"))


ROWS = _rows()


def _bits(kind):
    return 8 if kind == "u8" else int(kind[1:])


def _fmt_chunk(row):
    channels, bits, tag = int(row["channels"]), _bits(row["kind"]), int(row["format_tag"], 0)
    align = channels * bits // 8
    base = struct.pack("<HHIIHH", tag, channels, RATE, RATE * align, align, bits)
    if tag != 0xFFFE:
        return b"fmt " + struct.pack("<I", 16) + base
    guid = _FLOAT_GUID if row["kind"].startswith("f") else _PCM_GUID
    return b"fmt " + struct.pack("<I", 40) + base + struct.pack("<HHI", 22, bits, 0) + guid


def _write_row(row, path):
    """A file with the row's header, its sample bytes (7s, then a hole) and its trailing tag."""
    begin, data_size = int(row["data_offset"]), int(row["data_size"], 0)
    image = b"RIFF" + bytes(4) + b"WAVE" + _fmt_chunk(row)
    gap = begin - 8 - len(image)  # filled by a chunk that the readers skip
    assert gap == 0 or (gap >= 10 and gap % 2 == 0), gap
    if gap:
        image += b"LIST" + struct.pack("<I", gap - 8) + bytes(gap - 8)
    image += b"data" + struct.pack("<I", data_size)
    riff_size = begin + data_size + (data_size & 1) - 8 if row["riff_size"] == "end" else int(row["riff_size"], 0)
    image = image[:4] + struct.pack("<I", riff_size & 0xFFFFFFFF) + image[8:]
    sample_bytes = int(row["sample_bytes"])
    with open(path, "wb") as wav:
        wav.write(image + b"\7" * min(sample_bytes, _WRITTEN_BYTES))
        wav.truncate(begin + sample_bytes)
        if row["trailing"] == "id3v1":
            wav.seek(0, os.SEEK_END)
            wav.write(ID3V1)


def _name(row):
    return f"{row['writer']} {row['channels']}ch {row['kind']}"


def test_table_has_every_writer_in_every_layout():
    writers = {(row["writer"], row["kind"], row["channels"]) for row in ROWS}
    for writer in ("ffmpeg", "ffmpeg -bitexact", "ffmpeg -rf64 auto", "sox, length unknown",
                   "sox, copying ffmpeg's stream", "wavcast to a FIFO, length known",
                   "wavcast to a FIFO, length unknown"):
        for kind in ("u8", "s16", "s24", "s32", "f32", "f64"):
            assert {(writer, kind, "1"), (writer, kind, "2")} <= writers
    assert all(("Python wave", kind, channels) in writers for kind in ("u8", "s16", "s24", "s32") for channels in "12")


@pytest.mark.parametrize("row", ROWS, ids=_name)
def test_master_header_reads_as_the_table_says(row, tmp_path):
    """A placeholder announces nothing, and its frames end where the file or its ID3v1 tag begins."""
    path = str(tmp_path / "master.wav")
    _write_row(row, path)
    frames = int(row["frames"])
    data = read_wav_data(path)
    assert data is not None
    assert (data.runs_to_end, data.frames) == (row["reading"] == "to-end", frames)
    assert announced_wav_frames(path) == (None if data.runs_to_end else frames)
    if data.runs_to_end:
        # libsndfile takes a trailing tag for samples; the job does not.
        with MasterAudio(path) as master:
            assert master.frames == frames


@pytest.mark.skipif(shutil.which("sox") is None, reason="needs sox")
@pytest.mark.parametrize("command", [
    # sox of a stream whose length it does not know: 0x7FFFF000 in whole frames, 6 bytes each at 24 bits.
    "sox -D {plain} -t raw - | sox -D -t raw -r 44100 -c 2 -e signed -b 24 - -t wav -",
    "ffmpeg -nostdin -loglevel error -i {plain} -c:a pcm_s24le -f wav - | sox -D -t wav - -t wav -",
    "ffmpeg -nostdin -loglevel error -i {plain} -c:a pcm_s24le -f wav -",
], ids=["sox", "sox-copying-ffmpeg", "ffmpeg"])
@pytest.mark.parametrize("tagged", [False, True], ids=["", "id3v1"])
def test_piped_24_bit_master_runs_whole_with_no_warning(job, monkeypatch, capsys, command, tagged):
    if "ffmpeg" in command and shutil.which("ffmpeg") is None:
        pytest.skip("needs ffmpeg")
    plain = job.paths["master"] + ".plain.wav"
    master = _noise(5000)
    sf.write(plain, master.T, RATE, subtype="PCM_24")
    made = subprocess.run(f"({command.format(plain=plain)}) 2>/dev/null | cat > {job.paths['master']}",
                          shell=True, check=False)
    assert made.returncode == 0
    if tagged:
        with open(job.paths["master"], "ab") as wav:
            wav.write(ID3V1)
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())

    job.run()

    out = capsys.readouterr().out
    assert "header announces" not in out
    assert job.statuses[-1] == (100, "Stem generation completed successfully!", "completed")
    np.testing.assert_allclose(job.stem("drums"), master, atol=1.01 / 32768)


def test_cut_off_master_still_warns(tmp_path, capsys):
    """A length that the file falls short of is reported, as before."""
    row = next(row for row in ROWS if row["writer"] == "cut short")
    path = str(tmp_path / "master.wav")
    _write_row(row, path)
    report_short_master(path, 300)
    assert "header announces 1000 frames but the file holds only 300" in capsys.readouterr().out
