"""Harmonic/percussive separation with librosa's default settings, in less time.

``hpss`` returns the values of ``librosa.effects.hpss(y)``: the same STFT and
ISTFT calls, median filters of 31 frames along time and 31 bins along
frequency with the edges mirrored as scipy's "reflect" mode does it (half-sample
symmetric: d c b a | a b c d | d c b a), and soft masks of power 2 that split
silent bins half and half. Three things make it faster:

- Each median filter runs as one call of scipy's one-dimensional rank filter
  over the symmetrically padded lines laid end to end. It selects the same
  values as the n-dimensional filter librosa calls, in a fraction of its time,
  and for every line length: the n-dimensional filter reads past its buffer
  on lines of two or three frames (a residue of 512 to 1,535 samples).
- The two soft masks share their common terms, and the masked division is done
  in place of librosa's boolean indexing; every element gets the same
  operations in the same order.
- The element-wise steps run on blocks of frames, in a thread pool when more
  than one thread is allowed. NumPy releases the GIL for them; the median
  filters keep it. The blocks also keep their temporaries small: the whole
  magnitude lives only until both filters are done, the phase is never held
  whole, and the harmonic spectrum is written over the input spectrum.
"""

from concurrent.futures import ThreadPoolExecutor

import librosa
import numpy as np
from scipy.ndimage import median_filter

KERNEL_SIZE = 31
POWER = 2.0

# Frames per block of the element-wise steps: their temporaries stay this
# small whatever the signal's length.
BLOCK_FRAMES = 256


def hpss(y, threads=1):
    """(harmonic, percussive) of ``y`` (..., samples), equal to ``librosa.effects.hpss(y)``."""
    stft_harm, stft_perc = decompose(librosa.stft(y), threads)
    if threads > 1:
        with ThreadPoolExecutor(2) as pool:
            parts = [
                pool.submit(librosa.istft, spectrum, dtype=y.dtype, length=y.shape[-1])
                for spectrum in (stft_harm, stft_perc)
            ]
            return tuple(part.result() for part in parts)
    y_harm = librosa.istft(stft_harm, dtype=y.dtype, length=y.shape[-1])
    del stft_harm
    y_perc = librosa.istft(stft_perc, dtype=y.dtype, length=y.shape[-1])
    return y_harm, y_perc


def decompose(stft, threads=1):
    """Harmonic and percussive spectra of a complex ``stft`` (..., bins, frames).

    Equal to ``librosa.decompose.hpss(stft)``. To hold memory down, ``stft``
    is overwritten with the harmonic spectrum, which is returned in it, and
    the magnitude and phase are taken (again) block by block where the masks
    are applied.
    """
    frames = stft.shape[-1]

    mag = np.empty(stft.shape, dtype=np.abs(stft[..., :0]).dtype, order=_order(stft))
    run_on_blocks(lambda part: np.abs(stft[..., part], out=mag[..., part]), frames, threads)
    harm = median_filter_along(mag, KERNEL_SIZE, axis=-1)
    perc = median_filter_along(mag, KERNEL_SIZE, axis=-2)
    del mag
    stft_perc = np.empty_like(stft)

    def masked(part):
        block = stft[..., part]
        # librosa.magphase's steps on one block
        block_mag = np.abs(block)
        zeros_to_ones = block_mag == 0
        mag_nonzero = block_mag + zeros_to_ones
        phase = np.empty_like(block)
        np.divide(block.real, mag_nonzero, out=phase.real)
        np.add(phase.real, zeros_to_ones, out=phase.real)
        np.divide(block.imag, mag_nonzero, out=phase.imag)
        del mag_nonzero, zeros_to_ones

        mask_harm, mask_perc = softmasks(harm[..., part], perc[..., part])
        _apply(block_mag, mask_harm, phase, block)
        _apply(block_mag, mask_perc, phase, stft_perc[..., part])

    run_on_blocks(masked, frames, threads)
    return stft, stft_perc


def softmasks(harm, perc, power=POWER):
    """Both soft masks of two non-negative arrays, splitting silent elements half and half.

    Returns what ``librosa.util.softmask(harm, perc, power=power, split_zeros=True)``
    and ``librosa.util.softmask(perc, harm, power=power, split_zeros=True)`` return.
    """
    scale = np.maximum(harm, perc)
    silent = scale < np.finfo(scale.dtype).tiny
    scale[silent] = 1
    mask_harm = (harm / scale) ** power
    mask_perc = (perc / scale) ** power
    del scale
    total = mask_harm + mask_perc
    audible = ~silent
    np.divide(mask_harm, total, out=mask_harm, where=audible)
    np.divide(mask_perc, total, out=mask_perc, where=audible)
    mask_harm[silent] = 0.5
    mask_perc[silent] = 0.5
    return mask_harm, mask_perc


def median_filter_along(x, size, axis):
    """Median over ``size`` (odd) elements along ``axis`` of a real array, edges mirrored half-sample symmetric.

    Gives the values of ``scipy.ndimage.median_filter`` with a kernel that spans
    ``axis`` only and mode "reflect". Every line along ``axis`` is padded with
    its own mirror images (folded as often as a short line needs), the padded
    lines are laid end to end and filtered in one one-dimensional call: a
    window centred inside a padded line never leaves it. Returns an array of
    ``x``'s shape (a view into the filtered lines).
    """
    half = size // 2
    lines = np.moveaxis(x, axis, -1)
    length = lines.shape[-1]
    if length > half:
        # mirrored once: fill a C-ordered buffer, whose lines lie end to end
        padded = np.empty(lines.shape[:-1] + (length + 2 * half,), dtype=x.dtype)
        padded[..., half : half + length] = lines
        padded[..., :half] = lines[..., half - 1 :: -1] if half else lines[..., :0]
        padded[..., half + length :] = lines[..., length - 1 : length - 1 - half : -1]
    else:
        padded = np.ascontiguousarray(np.pad(lines, [(0, 0)] * (lines.ndim - 1) + [(half, half)], mode="symmetric"))
    filtered = median_filter(padded.reshape(-1), size=size, mode="reflect").reshape(padded.shape)
    del padded
    return np.moveaxis(filtered[..., half : half + length], -1, axis)


def _apply(mag, mask, phase, out):
    """out = (mag * mask) * phase, the real factor multiplied into both parts of the complex one.

    The same products as NumPy's complex multiplication by a real number turned
    complex, without making that number complex first; only the sign of an
    exact zero can differ.
    """
    scaled = mag * mask
    np.multiply(scaled, phase.real, out=out.real)
    np.multiply(scaled, phase.imag, out=out.imag)


def _order(array):
    return "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"


def frame_blocks(frames):
    """Slices of at most ``BLOCK_FRAMES`` frames, in order, that cover ``frames`` frames."""
    return [slice(start, min(start + BLOCK_FRAMES, frames)) for start in range(0, max(frames, 1), BLOCK_FRAMES)]


def run_on_blocks(work, frames, threads):
    """Call ``work`` on every block of ``frames`` frames, on up to ``threads`` threads."""
    blocks = frame_blocks(frames)
    workers = max(1, min(int(threads), len(blocks)))
    if workers == 1:
        for block in blocks:
            work(block)
        return
    with ThreadPoolExecutor(workers) as pool:
        for done in [pool.submit(work, block) for block in blocks]:
            done.result()
