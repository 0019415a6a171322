"""Reference harmonic/percussive separation for the tests: librosa's own code
with its median filter computed by plain NumPy over np.pad's symmetric mirror."""

from unittest import mock

import librosa
import numpy as np


def mirrored_median(x, size, axis):
    """Median along one axis over edges mirrored half-sample symmetric, folded as often as needed (np.pad)."""
    half = size // 2
    lines = np.moveaxis(x, axis, -1)
    padded = np.pad(lines, [(0, 0)] * (lines.ndim - 1) + [(half, half)], mode="symmetric")
    windows = np.lib.stride_tricks.sliding_window_view(padded, size, axis=-1)
    return np.moveaxis(np.sort(windows, axis=-1)[..., half], -1, axis)


def mirrored_hpss(y):
    """librosa.effects.hpss(y) with librosa's median filter replaced by ``mirrored_median``."""

    def median_filter(S, size, mode):
        assert mode == "reflect"
        (axis,) = [i for i, extent in enumerate(size) if extent != 1]
        return mirrored_median(S, size[axis], axis)

    with mock.patch.object(librosa.decompose, "median_filter", median_filter):
        return librosa.effects.hpss(y)
