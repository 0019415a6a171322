"""Speed of the vocal fusion and of the CPU residue clean-up, per minute of stereo.

For 1, 2 and all logical processors (the process is pinned to that many, the
segment count of the clean-up follows it and the tensor library's thread count
is set to it), times `fuse_audio_sources` and `bleed_sweep(..., device="cpu")`
on synthetic stereo audio at 44,100 Hz. Beside them it times one
single-threaded `librosa.effects.hpss` of the same stereo signal, and prints
every figure also as a ratio to that HPSS: on a machine shared with other work
the ratios, measured side by side, travel better than the seconds.

    .venv/bin/python bench/bench_postprocess.py [--seconds 60] [--repeats 3] [--demucs-seconds 10]
    /usr/bin/time -v .venv/bin/python bench/bench_postprocess.py --seconds 120 --only fusion

With --demucs-seconds it also times the Demucs pass of the residue
redistribution (`demucs_runner_all` on the CPU, then `clear_demucs_cache`) with
a full-size HTDemucs of the library's default settings and random weights, on
all processors: that work is the library's own.

To time an older engine side by side, export its `separator` package (for
example with `git archive <commit> separator | tar -x -C /tmp/old`) and run the
same command with PYTHONPATH=/tmp/old, alternating with the current one.
"""

import argparse
import contextlib
import os
import statistics
import tempfile
import time
from pathlib import Path

import librosa
import numpy as np
import torch

import separator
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
    """Let the process see and use only the first `cores` logical processors and threads."""
    real_count = os.cpu_count
    real_threads = torch.get_num_threads()
    affinity = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    if affinity is not None:
        os.sched_setaffinity(0, sorted(affinity)[:cores])
    os.cpu_count = lambda: cores
    torch.set_num_threads(cores)
    try:
        yield
    finally:
        os.cpu_count = real_count
        torch.set_num_threads(real_threads)
        if affinity is not None:
            os.sched_setaffinity(0, affinity)


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    with contextlib.redirect_stdout(None):
        function(*args, **kwargs)
    return time.perf_counter() - start


def demucs_pass_seconds(seconds, repeats):
    """Median seconds of the Demucs pass over ``seconds`` of stereo, full-size model with random weights."""
    from demucs.htdemucs import HTDemucs
    from demucs.states import get_state

    from separator.demixers import demucs_runner

    with tempfile.TemporaryDirectory() as models:
        torch.manual_seed(0)
        model = HTDemucs(sources=["drums", "bass", "other", "vocals"])
        args, kwargs = model._init_args_kwargs
        package = {"klass": HTDemucs, "args": args, "kwargs": kwargs, "state": get_state(model, None)}
        torch.save(package, Path(models) / f"{demucs_runner.model_ids['all_in_one']}.th")
        demucs_runner.demucs_models_path = models
        residue = torch.from_numpy(stereo_music_like(seconds, seed=4))
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            with contextlib.redirect_stdout(None), contextlib.redirect_stderr(None):
                demucs_runner.demucs_runner_all(residue, "cpu")
                demucs_runner.clear_demucs_cache()
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the test audio")
    parser.add_argument("--repeats", type=int, default=3, help="timings per figure; the median is printed")
    parser.add_argument("--cores", type=int, nargs="*", help="processor counts to time (default 1, 2, all)")
    parser.add_argument("--only", choices=("fusion", "clean-up"),
                        help="run just this step once on all processors (for /usr/bin/time -v)")
    parser.add_argument("--demucs-seconds", type=float, default=0.0, help="also time the Demucs pass on this much audio")
    args = parser.parse_args()

    all_cores = os.cpu_count() or 1
    core_counts = args.cores or sorted({1, min(2, all_cores), all_cores})
    residue = stereo_music_like(args.seconds, seed=1)
    mel_vocals = stereo_music_like(args.seconds, seed=2)
    band_vocals = 0.8 * mel_vocals + 0.05 * stereo_music_like(args.seconds, seed=3)
    per_minute = 60.0 / args.seconds

    if args.only:
        step = {"fusion": lambda: fuse_audio_sources(mel_vocals, band_vocals),
                "clean-up": lambda: bleed_sweep(residue, device="cpu")}[args.only]
        print(f"{args.only}: {timed(step) * per_minute:.2f} s per minute of stereo", flush=True)
        return

    # warm-up: the first split in a process pays one-off start-up costs
    short = residue[:, : 5 * SAMPLE_RATE]
    timed(bleed_sweep, short, device="cpu")
    timed(fuse_audio_sources, short, short)

    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}; "
          f"{args.seconds:g} s of stereo; medians of {args.repeats}; engine {os.path.dirname(separator.__file__)}",
          flush=True)
    print(f"{'step':<12} {'cores':>5} {'s/min':>8} {'x HPSS':>8}", flush=True)
    for cores in core_counts:
        hpss_times, fusion_times, cleanup_times = [], [], []
        for _ in range(args.repeats):
            with limited_to(1):
                hpss_times.append(timed(librosa.effects.hpss, residue))
            with limited_to(cores):
                fusion_times.append(timed(fuse_audio_sources, mel_vocals, band_vocals))
                cleanup_times.append(timed(bleed_sweep, residue, device="cpu"))
        for label, times in (("librosa HPSS", hpss_times), ("fusion", fusion_times), ("clean-up", cleanup_times)):
            seconds = statistics.median(times)
            # each ratio is the median over the repeats of that run against its own HPSS
            ratio = statistics.median(t / h for t, h in zip(times, hpss_times))
            shown_cores = 1 if label == "librosa HPSS" else cores
            print(f"{label:<12} {shown_cores:>5} {seconds * per_minute:8.2f} {ratio:8.3f}", flush=True)

    if args.demucs_seconds > 0:
        seconds = demucs_pass_seconds(args.demucs_seconds, args.repeats)
        print(f"Demucs pass, {all_cores} cores: {seconds / args.demucs_seconds:.2f} s per second of audio "
              f"({args.demucs_seconds:g} s of stereo)", flush=True)


if __name__ == "__main__":
    main()
