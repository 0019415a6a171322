"""Fusion of two estimates of one stereo stem.

Each estimate is split into mid and side. The two mids are fused by
harmonic/percussive separation: the harmonic parts are blended bin by bin in
the STFT domain, weighted by their magnitudes and with the phase of the louder
bin, and the percussive part is taken whole from the quieter estimate. The side
is taken whole from the estimate with the quieter side. Every tie goes to the
second estimate.
"""

from concurrent.futures import ThreadPoolExecutor

import librosa
import numpy as np
import torch

from separator.fast_hpss import hpss, run_on_blocks
from separator.helpers.mem_relief import cleanup_memory

_WEIGHT_GUARD = 1e-9


def fuse_audio_sources(y1, y2, n_fft=4096, hop_length=None):
    """Fuse two (2, N) estimates of one stereo stem into one (2, N) array."""
    assert y1.shape == y2.shape and y1.ndim == 2 and y1.shape[0] == 2

    M1 = (y1[0] + y1[1]) / 2
    S1 = (y1[0] - y1[1]) / 2
    M2 = (y2[0] + y2[1]) / 2
    S2 = (y2[0] - y2[1]) / 2

    M_fused = fuse_soft_mask_mono_with_harmonics(M1, M2, n_fft, hop_length)
    S_fused = S1 if np.mean(np.abs(S1)) < np.mean(np.abs(S2)) else S2

    L = M_fused + S_fused
    R = M_fused - S_fused
    return np.vstack([L, R])


def fuse_soft_mask_mono_with_harmonics(y1, y2, n_fft=4096, hop_length=None, pad=2048):
    """Fuse two mono signals of one length N into one signal of N samples.

    Both inputs are reflection-padded by ``pad`` at each end, and at the end by
    the few samples more that let the last STFT frame of the harmonic fusion
    reach the end of the padded signal, so that every input sample is covered.
    """
    if hop_length is None:
        hop_length = n_fft // 4
    N = len(y1)

    padded_len = N + 2 * pad
    covered_len = n_fft + hop_length * -(-max(padded_len - n_fft, 0) // hop_length)
    pad_widths = (pad, pad + covered_len - padded_len)
    y1p = np.pad(y1, pad_widths, mode="reflect")
    y2p = np.pad(y2, pad_widths, mode="reflect")

    (H1, P1r), (H2, P2r) = _split_both(y1p, y2p)
    del y1p, y2p

    H_fused = fuse_harmonic_only(H1, H2, n_fft, hop_length)
    del H1, H2

    if np.mean(np.abs(P1r)) < np.mean(np.abs(P2r)):
        P_final = P1r
    else:
        P_final = P2r
    del P1r, P2r

    y = H_fused + P_final
    del H_fused, P_final
    cleanup_memory()

    return y[pad : pad + N]


def fuse_harmonic_only(h1, h2, n_fft, hop_length):
    """Blend two signals bin by bin: magnitudes weighted by themselves, phase of the louder.

    The STFT is not centred, so the result has n_fft + hop_length * (F - 1)
    samples for F whole frames of the input. The bin-by-bin work runs on
    blocks of frames, in a thread pool when threads allow; each bin gets the
    same operations whatever the blocks.
    """
    threads = max(1, torch.get_num_threads())
    S1, S2 = _in_pair(lambda h: librosa.stft(h, n_fft=n_fft, hop_length=hop_length, center=False), h1, h2)

    def fuse(part):
        M1, P1 = np.abs(S1[..., part]), np.angle(S1[..., part])
        M2, P2 = np.abs(S2[..., part]), np.angle(S2[..., part])
        w1 = M1 / (M1 + M2 + _WEIGHT_GUARD)
        w2 = 1 - w1
        M = w1 * M1 + w2 * M2
        P = np.where(M1 > M2, P1, P2)
        del M1, M2, P1, P2, w1, w2
        return M * np.exp(1j * P)

    if S1.shape != S2.shape:
        # inputs of different lengths: NumPy's shape error, as the whole spectra give it
        S = fuse(slice(None))
    else:
        S = np.empty_like(S1)

        def fill(part):
            S[..., part] = fuse(part)

        run_on_blocks(fill, S.shape[-1], threads)
    del S1, S2
    h_fused = librosa.istft(S, hop_length=hop_length, center=False)
    del S
    cleanup_memory()
    return h_fused


def _split_both(y1, y2):
    """Harmonic/percussive splits of two signals, one after the other, each on every thread allowed.

    Splitting them side by side gains about a tenth of the time and holds both
    working sets at once, which would raise the fusion's peak memory above that
    of the single-threaded code.
    """
    threads = max(1, torch.get_num_threads())
    return hpss(y1, threads=threads), hpss(y2, threads=threads)


def _in_pair(work, first, second):
    """``work`` on both inputs, in two threads when the host allows more than one."""
    if torch.get_num_threads() <= 1:
        return work(first), work(second)
    with ThreadPoolExecutor(2) as pool:
        futures = [pool.submit(work, signal) for signal in (first, second)]
        return tuple(future.result() for future in futures)
