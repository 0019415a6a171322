"""Residue clean-up: harmonic/percussive separation over overlapping segments.

The signal is cut into one overlapping segment per logical processor. On the
CPU the segments run through librosa's HPSS (computed by ``fast_hpss``, which
gives its values) in a thread pool; on CUDA they run one after another through
median-filter soft masks on the device. Either way the processed segments are
joined again without crossfade: each output sample comes from exactly one
segment, half an overlap away from its seams.
"""

import os

import numpy as np
import torch
import torch.nn.functional as F
from joblib import Parallel, delayed

from separator.fast_hpss import hpss
from separator.helpers.mem_relief import cleanup_memory
from separator.utils.argcheck import arg_int

OVERLAP_FRACTION = 0.1

# Shortest segment the CUDA path's time median can reflect-pad once: 15 frames
# of 512 samples for the default kernel of 31 frames. Inputs too short to give
# every processor a segment this long are cut into fewer segments on CUDA.
MIN_SEGMENT_SAMPLES = 512 * (31 // 2)

# The CPU path's median filters mirror a line as often as it needs, so a
# segment of any length down to one sample (the floor split_audio keeps) gives
# the HPSS values: the CPU path always cuts one segment per processor.
MIN_CPU_SEGMENT_SAMPLES = 1


def split_audio(y, num_segments, overlap_fraction):
    """Cut ``y`` (channels, samples) into overlapping views along the sample axis.

    Segments start ``segment_duration`` apart and run ``overlap_samples`` past the
    start of the next one; the last always runs to the end. An input shorter
    than ``num_segments`` gets one segment per sample, so no segment is empty.
    Returns (segments, overlap_samples).
    """
    length = y.shape[1]
    num_segments = max(1, min(num_segments, length))
    segment_duration = int(length / num_segments)
    overlap_samples = int(overlap_fraction * segment_duration)

    segments = []
    for i in range(num_segments):
        start = i * segment_duration
        end = start + segment_duration + overlap_samples if i < num_segments - 1 else length
        segments.append(y[:, start:end])
    return segments, overlap_samples


def merge_segments(y, segments, overlap_samples):
    """Join processed segments into an array of ``y``'s shape and element type.

    Each seam lies half an overlap into the overlap of two neighbouring segments.
    """
    y_final = np.zeros_like(y)
    length = y.shape[1]
    num_segments = len(segments)
    segment_duration_should_be = int(length / num_segments)
    half_overlap = int(overlap_samples / 2)
    previous_end = 0

    for i, segment in enumerate(segments):
        if i == 0:
            end = segment_duration_should_be + half_overlap
            y_final[:, :end] = segment[:, :end]
            previous_end = end
            print("passed start")
        elif i == num_segments - 1:
            y_final[:, previous_end:] = segment[:, half_overlap:]
            print("passed end")
        else:
            end = previous_end + segment_duration_should_be
            y_final[:, previous_end:end] = segment[
                :, half_overlap : half_overlap + segment_duration_should_be
            ]
            print(f"passed {i}")
            previous_end = end
    return y_final


def process_chunk(y_chunk):
    """Harmonic and percussive parts of one segment, the values of librosa's HPSS at its defaults."""
    return hpss(y_chunk)


def bleed_sweep_cpu(y):
    """Split ``y`` into (harmonic, percussive) on the CPU, one segment per processor and per thread."""

    def separate(segments):
        return Parallel(n_jobs=-1, prefer="threads")(
            delayed(process_chunk)(segment) for segment in segments
        )

    return _separate_in_segments(y, separate, MIN_CPU_SEGMENT_SAMPLES)


def bleed_sweep(y, device=None):
    """Split the residue ``y`` into (harmonic, percussive), routed by device.

    A CPU request runs on the CPU; any other request, or none, runs on CUDA
    when it is available and on the CPU otherwise.
    """
    if not _requests_cpu(device) and torch.cuda.is_available():
        return bleed_sweep_torch(y)
    return bleed_sweep_cpu(y)


def bleed_sweep_torch(y):
    """Split ``y`` into (harmonic, percussive) on the CUDA device, one segment at a time."""
    if not torch.cuda.is_available():
        raise RuntimeError("CUDA is required for bleed_sweep_torch().")
    torch_device = torch.device("cuda")

    def separate(segments):
        return [process_chunk_torch(segment, torch_device=torch_device) for segment in segments]

    return _separate_in_segments(y, separate, MIN_SEGMENT_SAMPLES)


def process_chunk_torch(y_chunk, torch_device, n_fft=2048, hop_length=512, win_length=2048, kernel_size=31):
    """Harmonic and percussive parts of one segment by median-filter soft masks.

    Returns two float32 arrays of shape (channels, samples); a one-dimensional
    segment counts as one channel.
    """
    n_fft = arg_int("n_fft", n_fft)
    hop_length = arg_int("hop_length", hop_length)
    win_length = arg_int("win_length", win_length)
    kernel_size = arg_int("kernel_size", kernel_size)

    with torch.inference_mode():
        chunk_tensor = torch.as_tensor(y_chunk, dtype=torch.float32, device=torch_device)
        if chunk_tensor.ndim == 1:
            chunk_tensor = chunk_tensor.unsqueeze(0)
        window = torch.hann_window(
            win_length, periodic=True, dtype=chunk_tensor.dtype, device=torch_device
        )
        stft_matrix = torch.stft(
            chunk_tensor,
            n_fft=n_fft,
            hop_length=hop_length,
            win_length=win_length,
            window=window,
            center=True,
            pad_mode="constant",
            normalized=False,
            return_complex=True,
        )
        magnitude = stft_matrix.abs()
        harmonic_mag = _median_filter_time_torch(magnitude, kernel_size)
        percussive_mag = _median_filter_freq_torch(magnitude, kernel_size)
        harmonic_mask = _softmask_torch(harmonic_mag, percussive_mag, power=2.0)
        percussive_mask = _softmask_torch(percussive_mag, harmonic_mag, power=2.0)

        def inverse(masked_stft):
            return torch.istft(
                masked_stft,
                n_fft=n_fft,
                hop_length=hop_length,
                win_length=win_length,
                window=window,
                center=True,
                normalized=False,
                length=chunk_tensor.shape[-1],
            )

        harmonic = inverse(stft_matrix * harmonic_mask)
        percussive = inverse(stft_matrix * percussive_mask)
        return harmonic.cpu().numpy(), percussive.cpu().numpy()


def _median_filter_time_torch(magnitude, kernel_size):
    """Median over ``kernel_size`` frames along the last (time) axis, edges reflected."""
    return _median_filter(magnitude, kernel_size, dim=-1)


def _median_filter_freq_torch(magnitude, kernel_size):
    """Median over ``kernel_size`` bins along the second-last (frequency) axis, edges reflected."""
    return _median_filter(magnitude, kernel_size, dim=-2)


def _softmask_torch(primary, secondary, power=2.0):
    """Soft mask of ``primary`` against ``secondary``: p^power / (p^power + s^power + eps)."""
    eps = torch.finfo(primary.dtype).eps
    primary_power = primary.clamp_min(eps).pow(power)
    secondary_power = secondary.clamp_min(eps).pow(power)
    return primary_power / (primary_power + secondary_power + eps)


def _median_filter(magnitude, kernel_size, dim):
    """Sliding median along ``dim`` (-1 or -2) over an odd kernel, the axis reflected at both ends.

    Only an axis shorter than the reflection, as in a residue of a few frames,
    needs the folded indices; every longer axis is padded once.
    """
    kernel_size = arg_int("kernel_size", kernel_size)
    if kernel_size <= 1:
        return magnitude
    if kernel_size % 2 == 0:
        kernel_size += 1
    pad = kernel_size // 2
    if pad < magnitude.shape[dim]:
        pad_list = (pad, pad, 0, 0) if dim == -1 else (0, 0, pad, pad)
        padded = F.pad(magnitude, pad_list, mode="reflect")
    else:
        padded = magnitude.index_select(dim, _folded_reflect_indices(magnitude.shape[dim], pad, magnitude.device))
    return padded.unfold(dim, kernel_size, 1).median(dim=-1).values


def _folded_reflect_indices(size, pad, device):
    """Indices that reflect an axis of ``size`` by ``pad`` at each end, folding as often as needed.

    Reflection mirrors about the edge element without repeating it; an axis too
    short for one reflection is mirrored back and forth, and an axis of one
    element repeats it.
    """
    positions = torch.arange(-pad, size + pad, device=device)
    if size == 1:
        return torch.zeros_like(positions)
    period = 2 * (size - 1)
    folded = positions.abs() % period
    return torch.where(folded < size, folded, period - folded)


def _requests_cpu(device):
    if device is None:
        return False
    if isinstance(device, torch.device):
        return device.type == "cpu"
    return str(device).lower().startswith("cpu")


def _segment_count(num_samples, min_segment_samples):
    """One segment per logical processor, fewer when segments would fall below ``min_segment_samples``."""
    cpu_cores = os.cpu_count() or 1
    return max(1, min(cpu_cores, num_samples // min_segment_samples))


def _separate_in_segments(y, separate, min_segment_samples):
    """Cut ``y``, run ``separate`` on the segment list and join the (harmonic, percussive) pairs."""
    num_segments = _segment_count(y.shape[1], min_segment_samples)
    segments, overlap_samples = split_audio(y, num_segments, OVERLAP_FRACTION)
    results = separate(segments)
    harmonic_chunks = [harmonic for harmonic, _ in results]
    percussive_chunks = [percussive for _, percussive in results]
    del results

    harmonic = merge_segments(y, harmonic_chunks, overlap_samples)
    percussive = merge_segments(y, percussive_chunks, overlap_samples)
    del segments, harmonic_chunks, percussive_chunks
    cleanup_memory()
    return harmonic, percussive
