"""What a master's WAV header announces, read chunk by chunk without libsndfile.

libsndfile counts only the frames a file holds; the header tells how many it
was meant to hold, so a cut-off master is reported in one line.
"""

import os
import stat
import struct
from typing import NamedTuple, Optional


# Headers of a WAV file whose data chunk may be longer than 4 GiB (size in "ds64").
_WAV_64_BIT_IDS = (b"RF64", b"BW64")
# Format tags whose blocks are single frames: PCM, IEEE float, A-law, mu-law.
_FRAME_BLOCK_FORMATS = (0x0001, 0x0003, 0x0006, 0x0007)
_WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# A header is walked chunk by chunk; real files have a dozen chunks before the audio.
_MAX_HEADER_CHUNKS = 1024
# Data sizes that writers put in a header they cannot go back to, a stream's: the largest size, the
# largest signed size, 0x7FFFF000. A writer that rounds it down to whole frames, or copies such a
# stream, announces the same frame count.
_PLACEHOLDER_DATA_SIZES = (0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFF000)
# A RIFF size describes at most 4 GiB after the 8 bytes of its own chunk header.
_MAX_RIFF_FILE_SIZE = 0xFFFFFFFF + 8
# An ID3v1 tag, which taggers append to files of any kind: 128 bytes, the first three "TAG".
_ID3V1_TAG_SIZE = 128


class WavData(NamedTuple):
    """How many frames a WAV file's header gives its samples."""

    frames: int  # announced; or, when the data size is a placeholder, held up to the end of the file
    runs_to_end: bool  # the data size is a placeholder: the samples run to the end of the file


def data_size_is_placeholder(begin: int, size: int, frame_bytes: int, riff_size: int) -> bool:
    """Whether a RIFF file's data size is no length but a writer's placeholder.

    A writer that could not go back to its header (its output was a pipe)
    leaves a placeholder, or the whole frames of one, and the samples run to
    the end of the file however long it is.  Such a frame count is a length
    only when the RIFF size says that a chunk follows the data.  A size that
    would take the file past what a RIFF size can describe is never a length.
    """
    frames = size // frame_bytes
    if begin + frames * frame_bytes > _MAX_RIFF_FILE_SIZE:
        return True
    placeholder_count = frames in {placeholder // frame_bytes for placeholder in _PLACEHOLDER_DATA_SIZES}
    return placeholder_count and riff_size + 8 <= begin + size + (size & 1)


def read_wav_data(path: str) -> Optional[WavData]:
    """How many frames a WAV file's header gives its samples; None when it does not say.

    Files that are not WAV, compressed WAV formats and malformed headers give
    None.  When the data size is a placeholder, the frames are the whole
    frames from the first sample byte to the end of the file, less an ID3v1
    tag that ends it, which is not audio.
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
        riff_size = struct.unpack("<I", riff[4:8])[0]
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
                begin = position + 8
                if not block_align:
                    return None
                if riff[:4] in _WAV_64_BIT_IDS:
                    # The long size is in "ds64"; a short one that is a placeholder says nothing.
                    runs_to_end = size in _PLACEHOLDER_DATA_SIZES and size != 0xFFFFFFFF
                    if size == 0xFFFFFFFF:
                        size = long_data_size
                    if size is None:
                        return None
                else:
                    runs_to_end = data_size_is_placeholder(begin, size, block_align, riff_size)
                if runs_to_end:
                    end = os.fstat(descriptor).st_size
                    if end - begin >= _ID3V1_TAG_SIZE:
                        wav.seek(end - _ID3V1_TAG_SIZE)
                        if wav.read(3) == b"TAG":
                            end -= _ID3V1_TAG_SIZE
                    return WavData(max(0, end - begin) // block_align, True)
                return WavData(size // block_align, False)
            position += 8 + size + (size & 1)
    return None


def announced_wav_frames(path: str) -> Optional[int]:
    """Frames that a WAV file's header announces, or None when it does not say.

    libsndfile counts only the frames a file holds, so a cut-off file looks
    whole to it; the data chunk's size tells how long it was meant to be.
    Files that are not WAV, compressed WAV formats, placeholder sizes and
    malformed headers give None.
    """
    data = read_wav_data(path)
    if data is None or data.runs_to_end:
        return None
    return data.frames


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
