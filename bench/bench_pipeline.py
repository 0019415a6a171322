"""Whole-job figures of the engine on the CPU: speed, overhead and peak memory.

Speed: each algorithm separates a generated master (60 s by default) with the
shipped network configurations and random weights, once per thread count (2
and all cores by default), each job in a child process of its own.  For every
job it prints the real-time factor (seconds of audio per second of work), the
networks' own forward time as measured by module hooks, the seconds of the
other stages (STFT/ISTFT, model loading, reading, Demucs, residue clean-up,
fusion, writing), the pipeline overhead
(whole-job time over the sum of the network forwards, target at most 1.10)
and each network's achieved GFLOP/s next to the float32 matrix-multiply
GFLOP/s of the same process.

Memory: each algorithm runs on masters of 1, 5 and 10 minutes with a
pass-through network in place of both real ones (the loaders, processors,
`demix`, fuser and file writing stay real; `--rss-networks real` keeps the
shipped networks, for the memory the allocator keeps), each length in a fresh child
process, and prints the child's peak RSS, in all and after each disk chunk.
Since the master is read in disk chunks, the peak must not grow with the
song's length beyond the fixed buffers of a chunk and its seams.

The random-weight checkpoints are the demo's (made once in --assets and
reused).  Other processes on the machine slow the figures down; the 1-minute
load average before and after each job is printed with it.

    .venv/bin/python bench/bench_pipeline.py [--seconds 60] [--threads 2 8]
        [--algorithms bs_roformer ...] [--rss-minutes 1 5 10] [--sections speed rss]
        [--rss-networks pass-through|real] [--residue]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import NamedTuple

import soundfile as sf
import torch
import torch.nn as nn
from torch.utils.flop_counter import FlopCounterMode

from bench_demix import forward_timer, matmul_gflops, network_flops as count_network_flops, peak_rss_mib
from separator import split_engine
from separator.split_engine import DISK_CHUNK_SECONDS, STEM_NAMES, process_stem_generation

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from demo import asset_paths, build_assets  # noqa: E402
from make_song import SAMPLE_RATE, make_song  # noqa: E402

ALGORITHMS = ("bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others")
OVERHEAD_TARGET = 1.10
# The residue setting of the jobs ("nullifySum"); --residue turns on its redistribution.
RESIDUE_SETTING = {"nullifySum": None}
# The master repeats a generated song of at most this length.
SONG_SECONDS = 60.0


class Family(NamedTuple):
    """Names, in its loader module, of one RoFormer family's parts."""

    loader_module: str
    network: str
    wrapper: str
    processor: str
    loader: str
    config: str


FAMILIES = {
    "band-split": Family("separator.models.qev.stripe_model", "StripeNetNoSTFT", "BSRoformerWrapper",
                         "BS_roformer_processor", "get_stripe_model", "stripe_model_config"),
    "mel-band": Family("separator.models.qev.melsplit_model", "MelsplitNetNoSTFT", "MelsplitNetWrapper",
                       "Melsplit_net_processor", "get_melsplit_model", "melsplit_model_config"),
}


def _loader_module(family: Family):
    return importlib.import_module(family.loader_module)


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

def write_master(path: Path, seconds: float) -> Path:
    """A 16-bit stereo master of ``seconds``, the generated song repeated as often as needed."""
    song = make_song(min(seconds, SONG_SECONDS))
    frames_left = int(seconds * SAMPLE_RATE)
    with sf.SoundFile(path, "w", SAMPLE_RATE, 2, "PCM_16", format="WAV") as master:
        while frames_left > 0:
            block = song[:frames_left]
            master.write(block)
            frames_left -= len(block)
    return path


def job_paths(master: Path, out_dir: Path) -> dict[str, str]:
    out_dir.mkdir(parents=True, exist_ok=True)
    return {"master": str(master), **{stem: str(out_dir / f"{stem}.wav") for stem in STEM_NAMES}}


def network_flops() -> dict[str, int]:
    """Floating-point operations of one forward of each network on one full window."""
    flops = {}
    for label, family in FAMILIES.items():
        module = _loader_module(family)
        config = getattr(module, family.config)
        processor = getattr(module, family.processor)(**config["model"])
        rows = processor.stft(torch.zeros(1, 2, config["audio"]["chunk_size"]))
        flops[label] = count_network_flops(getattr(module, family.network), config["model"], rows.shape)
    return flops


# ---------------------------------------------------------------------------
# Child processes: one job each
# ---------------------------------------------------------------------------

def _add_time(function, totals: dict, key: str):
    @functools.wraps(function)
    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            totals[key] += time.perf_counter() - start

    return timed


def run_job(master: Path, out_dir: Path, algorithm: str, on_status=None) -> float:
    """Run one job on the CPU; return its seconds.  ``on_status`` also sees every status update."""
    statuses = []

    def status_callback(*update):
        statuses.append(update)
        if on_status is not None:
            on_status(*update)

    settings = {"algorithm": algorithm, "device": "cpu", "cpuCores": torch.get_num_threads(), **RESIDUE_SETTING}
    start = time.perf_counter()
    process_stem_generation(job_paths(master, out_dir), settings, status_callback)
    seconds = time.perf_counter() - start
    if statuses[-1][2] != "completed":
        raise RuntimeError(f"job ended with status {statuses[-1]}")
    return seconds


# Steps of the job driver timed on their own, by their names in the engine module.
STAGES = {
    "read": "_read_master_chunk",
    "Demucs (with its model loads)": "demucs_runner_all",
    "residue clean-up": "bleed_sweep",
    "fusion": "fuse_audio_sources",
    "write": "_write_frames",
}


def speed_child(master: Path, out_dir: Path, algorithm: str) -> dict:
    """Whole-job time with the network and wrapper forwards, the model loads and the other stages timed."""
    forward_labels = {}
    loads = {}
    for label, family in FAMILIES.items():
        module = _loader_module(family)
        forward_labels[getattr(module, family.network)] = label
        forward_labels[getattr(module, family.wrapper)] = f"{label} wrapper"
        loads[label] = 0.0
        setattr(module, family.loader, _add_time(getattr(module, family.loader), loads, label))
    stages = {}
    for label, name in STAGES.items():
        if hasattr(split_engine, name):  # an engine without the step has no figure for it
            stages[label] = 0.0
            setattr(split_engine, name, _add_time(getattr(split_engine, name), stages, label))

    gflops_before = matmul_gflops()
    with forward_timer(forward_labels) as forwards:
        job_seconds = run_job(master, out_dir, algorithm)
    return {
        "threads": torch.get_num_threads(),
        # the better of two short measurements, so that a moment of load from
        # other processes does not pass for the machine's speed
        "matmul_gflops": max(gflops_before, matmul_gflops()),
        "job_seconds": job_seconds,
        "forwards": {label: total for label, total in forwards.items() if total["calls"]},
        "loads": loads,
        "stages": stages,
    }


class PassThroughNetwork(nn.Module):
    """Stands in for a network: unit masks for every stem, no weights, next to no work."""

    def __init__(self, num_stems: int, **_config):
        super().__init__()
        self.num_stems = num_stems

    def forward(self, rows: torch.Tensor) -> torch.Tensor:
        masks = torch.zeros(rows.shape[0], self.num_stems, *rows.shape[1:], dtype=rows.dtype)
        masks[..., 0] = 1.0
        return masks


def rss_child(master: Path, out_dir: Path, algorithm: str, real_networks: bool = False) -> dict:
    """Peak RSS of a job whose networks pass the mix through (or are the real ones)."""
    if not real_networks:
        for family in FAMILIES.values():
            setattr(_loader_module(family), family.network, PassThroughNetwork)

    # The peak whenever the status message changes: at the start of each disk
    # chunk ("Processing chunk k/n...") the peak of the chunks before it.
    marks = []

    def mark_peak(_progress, message, _status):
        if not marks or marks[-1][0] != message:
            marks.append((message, peak_rss_mib()))

    baseline = peak_rss_mib()
    job_seconds = run_job(master, out_dir, algorithm, on_status=mark_peak)
    # marks: the start message, one per chunk, then the completion message
    through_chunk = [peak for _message, peak in marks[2:-1]] + [peak_rss_mib()]
    return {"baseline_mib": baseline, "peak_mib": peak_rss_mib(), "through_chunk_mib": through_chunk,
            "job_seconds": job_seconds}


CHILDREN = {"speed": speed_child, "rss": rss_child,
            "rss-real": functools.partial(rss_child, real_networks=True)}


def run_child(kind: str, master: Path, out_dir: Path, algorithm: str, env: dict[str, str]) -> dict:
    """Run one job in a fresh interpreter and return its figures."""
    command = [sys.executable, __file__, "--child", kind, "--master", str(master),
               "--out", str(out_dir), "--algorithms", algorithm]
    if RESIDUE_SETTING["nullifySum"] is not None:
        command.append("--residue")
    load_before = os.getloadavg()[0]
    completed = subprocess.run(command, env={**os.environ, **env}, stdout=subprocess.PIPE, text=True, check=True)
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    figures["load"] = (load_before, os.getloadavg()[0])
    return figures


# ---------------------------------------------------------------------------
# Reports
# ---------------------------------------------------------------------------

def report_speed(algorithm: str, seconds: float, figures: dict, flops: dict[str, int]) -> None:
    job = figures["job_seconds"]
    forwards = figures["forwards"]
    matmul = figures["matmul_gflops"]
    network_seconds = sum(forwards[label]["seconds"] for label in flops if label in forwards)
    wrapper_seconds = sum(forwards[f"{label} wrapper"]["seconds"] for label in flops if label in forwards)
    load_seconds = sum(figures["loads"].values())
    overhead = job / network_seconds
    print(
        f"\n{algorithm}, {figures['threads']} threads (load average {figures['load'][0]:.1f} -> "
        f"{figures['load'][1]:.1f}): {seconds:.0f} s of audio in {job:.1f} s, "
        f"real-time factor {seconds / job:.3f}"
    )
    for label, per_forward in flops.items():
        if label not in forwards:
            continue
        calls, spent = forwards[label]["calls"], forwards[label]["seconds"]
        achieved = per_forward * calls / spent / 1e9
        print(
            f"    {label} network: {calls} forward(s) in {spent:.1f} s ({spent / calls:.1f} s each), "
            f"{achieved:.1f} GFLOP/s = {100 * achieved / matmul:.0f}% of float32 matmul ({matmul:.1f} GFLOP/s)"
        )
    stages = figures["stages"]
    print(
        f"    outside the networks: STFT/ISTFT {wrapper_seconds - network_seconds:.1f} s, "
        f"RoFormer model loading {load_seconds:.1f} s, "
        + ", ".join(f"{label} {seconds:.1f} s" for label, seconds in stages.items())
        + f", rest {job - wrapper_seconds - load_seconds - sum(stages.values()):.1f} s"
    )
    verdict = "met" if overhead <= OVERHEAD_TARGET else "MISSED"
    print(f"    overhead (job / network forwards): {overhead:.3f}  (target <= {OVERHEAD_TARGET:.2f}: {verdict})",
          flush=True)


def report_rss(minutes: float, figures: dict) -> None:
    print(
        f"    {minutes:5.1f} min: peak RSS {figures['peak_mib']:6.0f} MiB "
        f"(after imports {figures['baseline_mib']:.0f} MiB, job +{figures['peak_mib'] - figures['baseline_mib']:.0f} MiB), "
        f"{figures['job_seconds']:.1f} s; peak after each disk chunk: "
        + " ".join(f"{peak:.0f}" for peak in figures["through_chunk_mib"]),
        flush=True,
    )


def report_rss_growth(peaks: dict[float, float]) -> None:
    """Growth of the peak among the lengths that fill at least one whole disk chunk."""
    full = sorted(minutes for minutes in peaks if minutes * 60 >= DISK_CHUNK_SECONDS)
    if len(full) < 2:
        return
    growth = peaks[full[-1]] - peaks[full[0]]
    print(f"    growth from {full[0]:g} to {full[-1]:g} min: {growth:+.0f} MiB "
          f"({100 * growth / peaks[full[0]]:+.1f}%)", flush=True)


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def asset_env(paths) -> dict[str, str]:
    """The environment that points the engine at the demo's random-weight models."""
    return {"BS_ROF_CHECKPOINT": str(paths["bs"].resolve()), "MELSPLIT_NET_CHECKPOINT": str(paths["mel"].resolve()),
            "DEMUCS_MODELS_PATH": str(paths["demucs"].resolve())}


def speed_section(args, env: dict[str, str], work: Path) -> None:
    flops = network_flops()
    print("\nNetwork forward on one full window: "
          + ", ".join(f"{label} {count / 1e9:.0f} GFLOP" for label, count in flops.items()))
    master = write_master(work / "speed_master.wav", args.seconds)
    for threads in args.threads:
        for algorithm in args.algorithms:
            threads_env = {**env, "OMP_NUM_THREADS": str(threads), "MKL_NUM_THREADS": str(threads)}
            figures = run_child("speed", master, work / "speed_out", algorithm, threads_env)
            report_speed(algorithm, args.seconds, figures, flops)


def rss_section(args, work: Path) -> None:
    if args.rss_networks == "real":
        paths = asset_paths(args.assets)
        build_assets(paths)
        env = asset_env(paths)
        kind = "rss-real"
    else:
        empty_checkpoint = work / "pass_through.ckpt"
        torch.save({}, empty_checkpoint)
        env = {"BS_ROF_CHECKPOINT": str(empty_checkpoint), "MELSPLIT_NET_CHECKPOINT": str(empty_checkpoint)}
        kind = "rss"
    masters = {minutes: write_master(work / f"rss_master_{minutes:g}min.wav", minutes * 60)
               for minutes in args.rss_minutes}
    for algorithm in args.algorithms:
        print(f"\nPeak RSS with {args.rss_networks} networks, {algorithm}:", flush=True)
        peaks = {}
        for minutes, master in masters.items():
            figures = run_child(kind, master, work / "rss_out", algorithm, env)
            report_rss(minutes, figures)
            peaks[minutes] = figures["peak_mib"]
        report_rss_growth(peaks)


def main() -> None:
    all_cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the master for the speed runs")
    parser.add_argument("--threads", type=int, nargs="+", default=sorted({2, all_cores}),
                        help="torch thread counts of the speed runs (default: 2 and all cores)")
    parser.add_argument("--algorithms", nargs="+", choices=ALGORITHMS, default=list(ALGORITHMS))
    parser.add_argument("--rss-minutes", type=float, nargs="+", default=[1.0, 5.0, 10.0],
                        help="song lengths of the memory runs")
    parser.add_argument("--sections", nargs="+", choices=("speed", "rss"), default=["speed", "rss"])
    parser.add_argument("--rss-networks", choices=("pass-through", "real"), default="pass-through",
                        help="networks of the memory runs: pass-through stand-ins (fast) or the shipped ones")
    parser.add_argument("--assets", type=Path, default=ROOT / "build" / "demo",
                        help="folder of the random-weight checkpoints (shared with the demo)")
    parser.add_argument("--residue", action="store_true",
                        help="jobs redistribute the residue (Demucs and the residue clean-up run too)")
    parser.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--master", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--out", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.residue:
        RESIDUE_SETTING["nullifySum"] = split_engine._RESIDUE_REDISTRIBUTION

    if args.child:
        with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
            figures = CHILDREN[args.child](args.master, args.out, args.algorithms[0])
        print(json.dumps(figures))
        return

    print(f"torch {torch.__version__}, {all_cores} cores available, {os.cpu_count()} logical processors")
    with tempfile.TemporaryDirectory() as directory:
        work = Path(directory)
        if "speed" in args.sections:
            paths = asset_paths(args.assets)
            build_assets(paths)
            env = asset_env(paths)
            speed_section(args, env, work)
        if "rss" in args.sections:
            rss_section(args, work)


if __name__ == "__main__":
    main()
