"""The seams of a job's disk chunks: where neighbouring chunks overlap and how a stem is blended across them.

:func:`plan_chunks` cuts the master into overlapping disk chunks and makes
the seam weights once; for every stem of every chunk,
:func:`prepare_chunk_for_write` crossfades the tail held from the previous
chunk with the new chunk's head, and :func:`finite_seams` keeps an infinite
sample at a seam from turning into NaN there.
"""

from typing import NamedTuple, Optional, Tuple

import numpy as np

from separator.master_audio import SAMPLE_RATE, iter_disk_chunk_ranges
from separator.utils.argcheck import arg_int

DISK_CHUNK_OVERLAP_SECONDS = 5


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


def chunk_frames(disk_chunk_seconds: int) -> int:
    """The frames of a disk chunk of ``disk_chunk_seconds``: the most that one chunk holds."""
    return max(1, int(disk_chunk_seconds * SAMPLE_RATE))


def plan_chunks(input_total_frames: int, disk_chunk_seconds: int) -> ChunkPlan:
    """Cut the master into overlapping disk chunks and make the seam weights."""
    chunk_input_frames = chunk_frames(disk_chunk_seconds)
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
