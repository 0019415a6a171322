"""Speed of the residue clean-up and of the vocal fusion on one disk chunk.

Runs `bleed_sweep` on the CPU path with 1, 2 and all logical processors, and
`fuse_audio_sources` once, on synthetic stereo audio at 44,100 Hz, and prints
the seconds taken and the real-time factor (audio seconds per second of work).

    .venv/bin/python bench/bench_postprocess.py [--seconds 300]
"""

import argparse
import contextlib
import os
import time

import numpy as np

from separator.bleed_sweep import bleed_sweep
from separator.fuser import fuse_audio_sources

SAMPLE_RATE = 44_100


def stereo_music_like(seconds, seed):
    """Tones with slow vibrato plus decaying noise bursts every half second."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    tones = sum(
        np.sin(2 * np.pi * f * t + 3 * np.sin(2 * np.pi * 0.3 * t)) / k
        for k, f in enumerate((220.0, 330.0, 440.0, 660.0), start=1)
    )
    bursts = rng.standard_normal(t.size) * np.exp(-40 * (t % 0.5))
    left = 0.2 * tones + 0.1 * bursts
    right = 0.2 * np.roll(tones, 300) + 0.1 * bursts
    return np.vstack([left, right]).astype(np.float32)


@contextlib.contextmanager
def limited_to(cores):
    """Let the process see and use only the first `cores` logical processors."""
    real_count = os.cpu_count
    affinity = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    if affinity is not None:
        os.sched_setaffinity(0, sorted(affinity)[:cores])
    os.cpu_count = lambda: cores
    try:
        yield
    finally:
        os.cpu_count = real_count
        if affinity is not None:
            os.sched_setaffinity(0, affinity)


def report(label, seconds_of_audio, elapsed):
    print(f"{label:<40} {elapsed:8.2f} s   real-time factor {seconds_of_audio / elapsed:7.1f}x", flush=True)


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    function(*args, **kwargs)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=300.0, help="length of the test audio")
    args = parser.parse_args()

    residue = stereo_music_like(args.seconds, seed=1)
    all_cores = os.cpu_count() or 1
    # warm-up: the first harmonic/percussive split in a process pays one-off start-up costs
    with contextlib.redirect_stdout(None):
        bleed_sweep(residue[:, : 5 * SAMPLE_RATE], device="cpu")

    for cores in sorted({1, min(2, all_cores), all_cores}):
        with limited_to(cores), contextlib.redirect_stdout(None):
            elapsed = timed(bleed_sweep, residue, device="cpu")
        report(f"bleed_sweep, CPU, {cores} core(s)", args.seconds, elapsed)

    mel_vocals = stereo_music_like(args.seconds, seed=2)
    band_vocals = 0.8 * mel_vocals + 0.05 * stereo_music_like(args.seconds, seed=3)
    report("fuse_audio_sources", args.seconds, timed(fuse_audio_sources, mel_vocals, band_vocals))


if __name__ == "__main__":
    main()
