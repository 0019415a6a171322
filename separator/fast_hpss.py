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
- The element-wise steps run on slices of frames in a thread pool when more
  than one thread is allowed. NumPy releases the GIL for them; the median
  filters keep it.
"""

from concurrent.futures import ThreadPoolExecutor

import librosa
import numpy as np
from scipy.ndimage import median_filter

KERNEL_SIZE = 31
POWER = 2.0

# Frames per slice below which the element-wise steps are not worth a thread.
_MIN_FRAMES_PER_THREAD = 64


def hpss(y, threads=1):
    """(harmonic, percussive) of ``y`` (..., samples), equal to ``librosa.effects.hpss(y)``."""
    stft = librosa.stft(y)
    stft_harm, stft_perc = decompose(stft, threads)
    del stft
    y_harm = librosa.istft(stft_harm, dtype=y.dtype, length=y.shape[-1])
    del stft_harm
    y_perc = librosa.istft(stft_perc, dtype=y.dtype, length=y.shape[-1])
    return y_harm, y_perc


def decompose(stft, threads=1):
    """Harmonic and percussive spectra of a complex ``stft`` (..., bins, frames).

    Equal to ``librosa.decompose.hpss(stft)``, memory layout included.
    """
    slices = frame_slices(stft.shape[-1], threads)

    mag = np.empty(stft.shape, dtype=np.abs(stft[..., :0]).dtype, order=_order(stft))
    phase = np.empty_like(stft)

    def magphase(part):
        mag[..., part], phase[..., part] = librosa.magphase(stft[..., part])

    run_on_slices(magphase, slices)

    harm = np.empty_like(mag)
    harm[:] = median_filter_along(mag, KERNEL_SIZE, axis=-1)
    perc = np.empty_like(mag)
    perc[:] = median_filter_along(mag, KERNEL_SIZE, axis=-2)

    stft_harm = np.empty_like(stft)
    stft_perc = np.empty_like(stft)

    def masked(part):
        mask_harm, mask_perc = softmasks(harm[..., part], perc[..., part])
        _apply(mag[..., part], mask_harm, phase[..., part], stft_harm[..., part])
        _apply(mag[..., part], mask_perc, phase[..., part], stft_perc[..., part])

    run_on_slices(masked, slices)
    return stft_harm, stft_perc


def softmasks(harm, perc, power=POWER):
    """Both soft masks of two non-negative arrays, splitting silent elements half and half.

    Returns what ``librosa.util.softmask(harm, perc, power=power, split_zeros=True)``
    and ``librosa.util.softmask(perc, harm, power=power, split_zeros=True)`` return.
    """
    dtype = harm.dtype
    if not np.issubdtype(dtype, np.floating):
        dtype = np.float32
    scale = np.maximum(harm, perc).astype(dtype)
    silent = scale < np.finfo(dtype).tiny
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
    window centred inside a padded line never leaves it. Returns a C-ordered
    array of ``x``'s shape.
    """
    half = size // 2
    lines = np.moveaxis(x, axis, -1)
    length = lines.shape[-1]
    padded = np.pad(lines, [(0, 0)] * (lines.ndim - 1) + [(half, half)], mode="symmetric")
    filtered = median_filter(padded.reshape(-1), size=size, mode="reflect").reshape(padded.shape)
    del padded
    return np.ascontiguousarray(np.moveaxis(filtered[..., half : half + length], -1, axis))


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


def frame_slices(frames, threads):
    """Up to ``threads`` slices of nearly equal length that cover ``frames`` frames."""
    count = max(1, min(int(threads), frames // _MIN_FRAMES_PER_THREAD))
    bounds = np.linspace(0, frames, count + 1).astype(int)
    return [slice(start, end) for start, end in zip(bounds[:-1], bounds[1:])]


def run_on_slices(work, slices):
    """Call ``work`` on every slice, in a thread pool when there is more than one."""
    if len(slices) == 1:
        work(slices[0])
        return
    with ThreadPoolExecutor(len(slices)) as pool:
        for done in [pool.submit(work, part) for part in slices]:
            done.result()
