"""The reading of the master: its header, and its samples in overlapping disk chunks.

A job opens its master once (:class:`MasterAudio`): its header gives the
frames, rate and channels that the checks look at, and every disk chunk is
read from the same open file.  :func:`get_audio_info` and
:func:`read_audio_chunk` do the same for callers of their own, opening the
file on every call.
"""

from typing import Iterator, Tuple

import numpy as np
import soundfile as sf

from separator.checks.wav_header import read_wav_data
from separator.utils.argcheck import arg_int, arg_str

SAMPLE_RATE = 44100


def get_audio_info(file_path: str) -> Tuple[int, int, int]:
    """Return (frames, sample rate, channels) from the file header."""
    info = sf.info(arg_str("file_path", file_path))
    return info.frames, info.samplerate, info.channels


def read_audio_chunk(file_path: str, start_frame: int, num_frames: int) -> Tuple[np.ndarray, int]:
    """Read up to ``num_frames`` frames from ``start_frame`` as a float32 (channels, samples) block."""
    file_path = arg_str("file_path", file_path)
    start_frame = arg_int("start_frame", start_frame)
    num_frames = arg_int("num_frames", num_frames)
    with sf.SoundFile(file_path) as audio_file:
        return _read_block(audio_file, start_frame, num_frames)


def _read_block(audio_file: sf.SoundFile, start_frame: int, num_frames: int) -> Tuple[np.ndarray, int]:
    audio_file.seek(start_frame)
    available_frames = max(0, audio_file.frames - start_frame)
    frames_to_read = min(num_frames, available_frames)
    if frames_to_read <= 0:
        return np.zeros((audio_file.channels, 0), dtype=np.float32), audio_file.samplerate
    frames = audio_file.read(frames_to_read, dtype="float32")
    if frames.ndim == 1:
        return frames[np.newaxis, :], audio_file.samplerate
    return frames.T, audio_file.samplerate


class MasterAudio:
    """A job's master, open for the whole job: its header, its samples, its disk chunks."""

    def __init__(self, path: str):
        self.path = arg_str("file_path", path)
        self.file = sf.SoundFile(self.path)
        self.frames, self.sample_rate, self.channels = self.file.frames, self.file.samplerate, self.file.channels
        # A WAV file written to a pipe has its samples run to the end of the file, and libsndfile reads an
        # ID3v1 tag that ends it as frames of audio; the job stops before the tag.
        try:
            data = read_wav_data(self.path)
        except BaseException:
            self.file.close()
            raise
        if data is not None and data.runs_to_end:
            self.frames = min(self.frames, data.frames)
        # A float master's NaN and infinite samples, once counted, are read as silence.
        self.silence_non_finite = False

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> "MasterAudio":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def read_chunk(self, chunk_label: str, chunk_start: int, chunk_end: int) -> np.ndarray:
        """Read one disk chunk; a read shorter than the chunk plan is an error.

        The chunks were planned on the frames the master held when the job
        started (libsndfile counts the frames present, not those a cut-off
        file's header announces, so such a master runs to its real end).  A
        read that falls short means the file changed under the job, and the
        stems would no longer line up with it.  NaN and infinite samples are
        read as silence once the checks found some: no network takes them.
        """
        expected_frames = chunk_end - chunk_start
        waveform, _ = _read_block(self.file, chunk_start, expected_frames)
        if waveform.shape[1] != expected_frames:
            raise ValueError(
                f"Master audio ended early in disk chunk {chunk_label} (frames {chunk_start}-{chunk_end}): "
                f"expected {expected_frames} frames, read {waveform.shape[1]}"
            )
        if self.silence_non_finite:
            waveform = np.nan_to_num(waveform, nan=0.0, posinf=0.0, neginf=0.0)
        return waveform


# ---------------------------------------------------------------------------
# Disk chunks
# ---------------------------------------------------------------------------

def iter_disk_chunk_ranges(total_frames: int, chunk_frames: int, overlap_frames: int) -> Iterator[Tuple[int, int]]:
    """Yield the (start, end) frame ranges of overlapping disk chunks, end exclusive."""
    return _disk_chunk_ranges(
        arg_int("total_frames", total_frames),
        arg_int("chunk_frames", chunk_frames),
        arg_int("overlap_frames", overlap_frames),
    )


def _disk_chunk_ranges(total_frames: int, chunk_frames: int, overlap_frames: int) -> Iterator[Tuple[int, int]]:
    step_frames = max(1, chunk_frames - overlap_frames)
    start = 0
    while start < total_frames:
        end = min(start + chunk_frames, total_frames)
        yield start, end
        if end >= total_frames:
            return
        start += step_frames
