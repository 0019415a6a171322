"""The master, read in overlapping disk chunks, and the crossfades of the chunk seams.

A job opens its master once (:class:`MasterAudio`): its header gives the
frames, rate and channels that the checks look at, and every disk chunk is
read from the same open file.  :func:`get_audio_info` and
:func:`read_audio_chunk` do the same for callers of their own, opening the
file on every call.
"""

from typing import Iterator, NamedTuple, Optional, Tuple

import numpy as np
import soundfile as sf

from separator.utils.argcheck import arg_int, arg_str

DISK_CHUNK_OVERLAP_SECONDS = 5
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
# Disk chunks and seam crossfades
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


def create_crossfade_weights(overlap_samples: int) -> Tuple[np.ndarray, np.ndarray]:
    """Return linear (fade-out, fade-in) weights of ``overlap_samples`` samples, end points included."""
    overlap_samples = arg_int("overlap_samples", overlap_samples)
    if overlap_samples <= 0:
        empty = np.zeros(0, dtype=np.float32)
        return empty, empty
    fadeout = np.linspace(1.0, 0.0, overlap_samples, dtype=np.float32)
    fadein = np.linspace(0.0, 1.0, overlap_samples, dtype=np.float32)
    return fadeout, fadein


class ChunkPlan(NamedTuple):
    ranges: list
    overlap_samples: int
    fadeout: np.ndarray
    fadein: np.ndarray


def plan_chunks(input_total_frames: int, disk_chunk_seconds: int) -> ChunkPlan:
    """Cut the master into overlapping disk chunks and make the seam weights."""
    chunk_input_frames = max(1, int(disk_chunk_seconds * SAMPLE_RATE))
    overlap_input_frames = max(0, int(DISK_CHUNK_OVERLAP_SECONDS * SAMPLE_RATE))
    max_safe_overlap_frames = chunk_input_frames // 2
    if overlap_input_frames > max_safe_overlap_frames:
        overlap_input_frames = max_safe_overlap_frames
        print(
            f"Overlap was too large for chunk size; clamped overlap to {max_safe_overlap_frames} "
            "input frames (max safe = chunk/2)"
        )
    overlap_output_samples = overlap_input_frames
    overlap_seconds = overlap_output_samples / SAMPLE_RATE

    chunk_ranges = list(iter_disk_chunk_ranges(input_total_frames, chunk_input_frames, overlap_input_frames))
    print(
        f"Processing in {len(chunk_ranges)} disk chunks of {disk_chunk_seconds}s with {overlap_seconds:.2f}s overlap"
    )

    fadeout_weights, fadein_weights = create_crossfade_weights(overlap_output_samples)
    return ChunkPlan(chunk_ranges, overlap_output_samples, fadeout_weights, fadein_weights)


def prepare_chunk_for_write(
    stem_data: np.ndarray,
    previous_overlap: Optional[np.ndarray],
    overlap_samples: int,
    is_last_chunk: bool,
    default_fadeout: np.ndarray,
    default_fadein: np.ndarray,
) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Blend a chunk's stem with the tail held from the previous chunk.

    Returns the block that can be appended to the stem's file now and the
    tail to hold back for the next chunk (None for the last chunk).
    """
    overlap_samples = arg_int("overlap_samples", overlap_samples)
    overlap_len = 0
    write_parts = []

    if previous_overlap is not None:
        overlap_len = min(previous_overlap.shape[1], stem_data.shape[1], overlap_samples)
        prev_prefix_len = previous_overlap.shape[1] - overlap_len
        if prev_prefix_len > 0:
            write_parts.append(previous_overlap[:, :prev_prefix_len])
        if overlap_len > 0:
            if overlap_len == overlap_samples:
                fadeout, fadein = default_fadeout, default_fadein
            else:
                fadeout, fadein = create_crossfade_weights(overlap_len)
            write_parts.append(previous_overlap[:, -overlap_len:] * fadeout + stem_data[:, :overlap_len] * fadein)

    current_remainder = stem_data[:, overlap_len:]
    next_overlap = None
    if not is_last_chunk and overlap_samples > 0 and current_remainder.shape[1] >= overlap_samples:
        next_overlap = current_remainder[:, -overlap_samples:].copy()
        current_remainder = current_remainder[:, :-overlap_samples]
    if current_remainder.shape[1] > 0:
        write_parts.append(current_remainder)

    if not write_parts:
        write_data = np.empty((stem_data.shape[0], 0), dtype=stem_data.dtype)
    elif len(write_parts) == 1:
        write_data = write_parts[0]
    else:
        write_data = np.concatenate(write_parts, axis=1)
    return write_data, next_overlap


_FLOAT32_MAX = np.finfo(np.float32).max


def finite_seams(stem_data: np.ndarray, overlap_samples: int) -> np.ndarray:
    """``stem_data`` with infinite samples in its seam regions set to the largest finite float32.

    A seam weighs each sample, down to 0 at its ends, and an infinity
    weighed by 0 is NaN: it would be written as silence and counted as not a
    number.  At full scale and beyond, the largest float is clipped as the
    infinity would have been.  Only the two ends that seams blend are looked
    at; NaN samples stay as they are.
    """
    if overlap_samples <= 0 or stem_data.size == 0:
        return stem_data
    ends = (stem_data[:, :overlap_samples], stem_data[:, -overlap_samples:])
    if all(np.isfinite(np.min(end) + np.max(end)) for end in ends):
        return stem_data
    if not stem_data.flags.writeable:
        stem_data = stem_data.copy()
        ends = (stem_data[:, :overlap_samples], stem_data[:, -overlap_samples:])
    for end in ends:
        np.nan_to_num(end, copy=False, nan=np.nan, posinf=_FLOAT32_MAX, neginf=-_FLOAT32_MAX)
    return stem_data
