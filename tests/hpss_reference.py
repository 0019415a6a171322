"""Reference harmonic/percussive separation for the tests: librosa's own code
with its median filter computed by plain NumPy over np.pad's symmetric mirror."""

import contextlib
import threading

import librosa
import numpy as np


def mirrored_median(x, size, axis):
    """Median along one axis over edges mirrored half-sample symmetric, folded as often as needed (np.pad)."""
    half = size // 2
    lines = np.moveaxis(x, axis, -1)
    padded = np.pad(lines, [(0, 0)] * (lines.ndim - 1) + [(half, half)], mode="symmetric")
    windows = np.lib.stride_tricks.sliding_window_view(padded, size, axis=-1)
    return np.moveaxis(np.sort(windows, axis=-1)[..., half], -1, axis)


def _median_filter(S, size, mode):
    assert mode == "reflect"
    (axis,) = [i for i, extent in enumerate(size) if extent != 1]
    return mirrored_median(S, size[axis], axis)


# The reference runs on several threads at once (one segment per thread).
# Each patching librosa's module on its own would put the original filter
# back while another thread is still separating: that one would then use
# librosa's filter.  The filter stays replaced while any thread needs it.
_lock = threading.Lock()
_users = 0
_original = None


@contextlib.contextmanager
def _mirrored_filter():
    global _users, _original
    with _lock:
        if _users == 0:
            _original = librosa.decompose.median_filter
            librosa.decompose.median_filter = _median_filter
        _users += 1
    try:
        yield
    finally:
        with _lock:
            _users -= 1
            if _users == 0:
                librosa.decompose.median_filter = _original


def mirrored_hpss(y):
    """librosa.effects.hpss(y) with librosa's median filter replaced by ``mirrored_median``."""
    with _mirrored_filter():
        return librosa.effects.hpss(y)
