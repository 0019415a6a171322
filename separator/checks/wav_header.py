"""What a master's WAV header announces, read chunk by chunk without libsndfile.

libsndfile counts only the frames a file holds; the header tells how many it
was meant to hold, so a cut-off master is reported in one line.
"""

import os
import stat
import struct
from typing import Optional


# Headers of a WAV file whose data chunk may be longer than 4 GiB (size in "ds64").
_WAV_64_BIT_IDS = (b"RF64", b"BW64")
# Format tags whose blocks are single frames: PCM, IEEE float, A-law, mu-law.
_FRAME_BLOCK_FORMATS = (0x0001, 0x0003, 0x0006, 0x0007)
_WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# A header is walked chunk by chunk; real files have a dozen chunks before the audio.
_MAX_HEADER_CHUNKS = 1024
# Data sizes that writers put in a header they cannot go back to, a stream's:
# they say nothing of the length.
_STREAM_DATA_SIZES = (0, 0x7FFFF000, 0x7FFFFFFF, 0xFFFFFFFF)


def announced_wav_frames(path: str) -> Optional[int]:
    """Frames that a WAV file's header announces, or None when it does not say.

    libsndfile counts only the frames a file holds, so a cut-off file looks
    whole to it; the data chunk's size tells how long it was meant to be.
    Files that are not WAV, compressed WAV formats, unknown sizes and
    malformed headers give None.
    """
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError:
        return None
    with open(descriptor, "rb") as wav:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        riff = wav.read(12)
        if len(riff) < 12 or riff[8:12] != b"WAVE" or riff[:4] not in (b"RIFF", *_WAV_64_BIT_IDS):
            return None
        position = 12
        block_align = None
        long_data_size = None
        for _ in range(_MAX_HEADER_CHUNKS):
            wav.seek(position)
            header = wav.read(8)
            if len(header) < 8:
                return None
            chunk_id, size = header[:4], struct.unpack("<I", header[4:])[0]
            if chunk_id == b"ds64":
                body = wav.read(16)
                if len(body) == 16:
                    long_data_size = struct.unpack("<Q", body[8:16])[0]
            elif chunk_id == b"fmt ":
                body = wav.read(min(size, 40))
                if len(body) < 14:
                    return None
                format_tag, block_align = struct.unpack("<H", body[:2])[0], struct.unpack("<H", body[12:14])[0]
                if format_tag == _WAVE_FORMAT_EXTENSIBLE and len(body) >= 26:
                    format_tag = struct.unpack("<H", body[24:26])[0]
                if format_tag not in _FRAME_BLOCK_FORMATS:
                    return None
            elif chunk_id == b"data":
                if riff[:4] in _WAV_64_BIT_IDS and size == 0xFFFFFFFF:
                    size = long_data_size
                elif size in _STREAM_DATA_SIZES:
                    return None  # written as a stream, length never filled in
                if not block_align or size is None:
                    return None
                return size // block_align
            position += 8 + size + (size & 1)
    return None


def report_short_master(master_path: str, frames_present: int) -> None:
    """Print one line when the master holds fewer frames than its header announces.

    The job goes on with the frames present, as libsndfile reads them.
    """
    if not isinstance(master_path, (str, bytes, os.PathLike)):
        return
    announced = announced_wav_frames(os.fsdecode(master_path))
    if announced is not None and announced > frames_present:
        print(
            f"Warning: the master's header announces {announced} frames but the file holds only "
            f"{frames_present}; the stems have the {frames_present} frames present"
        )
