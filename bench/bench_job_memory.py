"""Process size before, during and after one whole job: does the memory come back?

Each run is a fresh interpreter that imports the engine (as a host does),
then runs one job on the CPU on a generated master with the demo's
random-weight models at the shipped sizes, and prints its resident set size
(RSS, from /proc) after the imports, its peak, and right after the job
returned, with the job's time and minor page faults.  A failed job is one whose writing fails with "No space left on
device" once the first disk chunk has been separated, so the networks have run
and their memory is at its peak; its RSS is taken while the host still holds
the error and again after it dropped it.  An interrupted job is one whose
status callback raises ``KeyboardInterrupt`` at the first progress report of
the networks, once a model is loaded (as Ctrl-C in a host would).

With ``--trim`` the child calls glibc's ``malloc_trim(0)`` itself after the
job, which shows what an engine that does not trim by itself could give back.
With ``--jobs N`` a child runs N finished jobs one after the other, as a host
does, and prints the time and the RSS after each: a heap handed back after a
job has to be grown again by the next one.  With ``--larger-storages N`` the
band-split checkpoint is the demo's with every weight saved as a view at
offset 0 of a storage N times its size (the rest zeros), which a network that
kept the checkpoint's storages would hold for the whole job.  With
``--load-only`` a child loads the band-split network alone and prints the
bytes of its weights and of the storages they hold, and its RSS after the
load, after glibc's ``malloc_trim(0)``, and at its peak.

    PYTHONPATH=$PWD .venv/bin/python bench/bench_job_memory.py [--seconds 3]
        [--algorithm mel_bs_hybrid_vocals] [--outcomes finished failed] [--runs 1] [--jobs 1]
        [--larger-storages 4] [--load-only]

PYTHONPATH chooses the engine that is measured (a checkout's root); without it
the one installed in the environment runs.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import errno
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

ALGORITHMS = ("bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others")
RESIDUE = "ai_distribute_on_drums_and_other"


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def child(master: Path, out_dir: Path, algorithm: str, outcome: str, trim: bool, jobs: int = 1) -> dict:
    from separator import split_engine
    from separator.split_engine import STEM_NAMES, process_stem_generation

    def no_space(*_args, **_kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    if outcome == "failed":
        split_engine._write_chunk_stems = no_space

    def status(progress, message, state):
        if outcome == "interrupted" and message.startswith("Processing chunk"):
            raise KeyboardInterrupt

    paths = {"master": str(master), **{stem: str(out_dir / f"{stem}.wav") for stem in STEM_NAMES}}
    settings = {"algorithm": algorithm, "device": "cpu", "cpuCores": os.cpu_count(), "nullifySum": RESIDUE}
    figures = {"after_imports_mib": rss_mib(), "earlier_jobs": []}
    for _ in range(jobs - 1):
        start, faults = time.perf_counter(), minor_faults()
        process_stem_generation(paths, settings, lambda *update: None)
        figures["earlier_jobs"].append((time.perf_counter() - start, rss_mib(), minor_faults() - faults))
    start, faults = time.perf_counter(), minor_faults()
    error = None
    try:
        process_stem_generation(paths, settings, status)
    except (OSError, KeyboardInterrupt) as caught:
        error = caught
    figures["job_seconds"] = time.perf_counter() - start
    figures["job_faults"] = minor_faults() - faults
    figures["peak_mib"] = peak_rss_mib()
    figures["after_job_mib"] = rss_mib()
    if error is not None:
        figures["error"] = repr(error)
        del error
        figures["after_error_dropped_mib"] = rss_mib()
    if trim:
        start = time.perf_counter()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        figures["trim_seconds"] = time.perf_counter() - start
        figures["after_trim_mib"] = rss_mib()
    return figures


def with_larger_storages(source: Path, target: Path, times: int) -> Path:
    """``source``'s weights saved at ``target``, each a view at offset 0 of a storage ``times`` its size."""
    import torch

    if target.exists():
        return target
    state = torch.load(source, weights_only=True, mmap=True)
    views = {}
    for key, value in state.items():
        larger = torch.zeros(times * max(value.numel(), 1), dtype=value.dtype)
        larger[:value.numel()] = value.reshape(-1)
        views[key] = larger[:value.numel()].view(value.shape)
    torch.save(views, target)
    return target


def load_child(checkpoint: str) -> dict:
    from separator.models.qev import stripe_model

    before = rss_mib()
    start = time.perf_counter()
    wrapper, _view, _config = stripe_model.get_stripe_model("torch_no_stft", checkpoint, "cpu")
    figures = {"load_seconds": time.perf_counter() - start}
    storages = {}
    for value in wrapper.model.state_dict().values():
        storages[value.untyped_storage().data_ptr()] = value.untyped_storage().nbytes()
    figures["weights_mib"] = sum(value.numel() * value.element_size()
                                 for value in wrapper.model.state_dict().values()) / 2 ** 20
    figures["storages_mib"] = sum(storages.values()) / 2 ** 20
    figures["after_load_mib"] = rss_mib() - before
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    figures["after_trim_mib"] = rss_mib() - before
    figures["peak_mib"] = peak_rss_mib() - before
    return figures


def run_child(args, master: Path, out_dir: Path, outcome: str, env: dict[str, str]) -> dict:
    command = [sys.executable, __file__, "--child", "--master", str(master), "--out", str(out_dir),
               "--algorithm", args.algorithm, "--outcomes", outcome, "--jobs", str(args.jobs)]
    if args.trim:
        command.append("--trim")
    load_before = os.getloadavg()[0]
    completed = subprocess.run(command, env={**os.environ, **env}, stdout=subprocess.PIPE, text=True, check=True)
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    figures["load"] = (load_before, os.getloadavg()[0])
    return figures


def report(outcome: str, figures: dict) -> None:
    line = (f"{outcome:8s} (load {figures['load'][0]:.1f} -> {figures['load'][1]:.1f}): "
            f"after imports {figures['after_imports_mib']:.0f} MiB, peak {figures['peak_mib']:.0f} MiB, "
            + "".join(f"after job {index} {rss:.0f} MiB ({seconds:.1f} s, {faults / 1e6:.2f} M minor faults), "
                      for index, (seconds, rss, faults) in enumerate(figures["earlier_jobs"], start=1))
            + f"after the job {figures['after_job_mib']:.0f} MiB ({figures['job_seconds']:.1f} s, "
            f"{figures['job_faults'] / 1e6:.2f} M minor faults)")
    if "after_error_dropped_mib" in figures:
        line += f", error dropped {figures['after_error_dropped_mib']:.0f} MiB"
    if "after_trim_mib" in figures:
        line += f", after malloc_trim {figures['after_trim_mib']:.0f} MiB ({figures['trim_seconds'] * 1000:.0f} ms)"
    print(line, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="length of the master")
    parser.add_argument("--algorithm", choices=ALGORITHMS, default="mel_bs_hybrid_vocals")
    parser.add_argument("--outcomes", nargs="+", choices=("finished", "failed", "interrupted"),
                        default=["finished", "failed"])
    parser.add_argument("--runs", type=int, default=1, help="runs of each outcome")
    parser.add_argument("--jobs", type=int, default=1, help="jobs run one after the other in each child")
    parser.add_argument("--trim", action="store_true", help="the child calls malloc_trim(0) after the job")
    parser.add_argument("--larger-storages", type=int, default=0,
                        help="the band-split weights saved as views of storages this many times their size")
    parser.add_argument("--assets", type=Path, default=ROOT / "build" / "demo",
                        help="folder of the random-weight checkpoints (shared with the demo)")
    parser.add_argument("--load-only", action="store_true", help="load the band-split network alone")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--master", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--out", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
            if args.load_only:
                figures = load_child(os.environ["BS_ROF_CHECKPOINT"])
            else:
                figures = child(args.master, args.out, args.algorithm, args.outcomes[0], args.trim, args.jobs)
        print(json.dumps(figures))
        return

    from bench_pipeline import asset_env, write_master
    from demo import asset_paths, build_assets

    import separator

    paths = asset_paths(args.assets)
    build_assets(paths)
    if args.larger_storages:
        paths["bs"] = with_larger_storages(
            paths["bs"], paths["bs"].with_name(f"band_split_views_of_{args.larger_storages}x.ckpt"),
            args.larger_storages)
    print(f"engine {Path(separator.__file__).parent}, {args.algorithm} with the residue step, "
          f"{args.seconds:g} s master, band-split checkpoint {paths['bs'].name}, "
          f"SEPARATOR_KEEP_FREED_MEMORY={os.environ.get('SEPARATOR_KEEP_FREED_MEMORY')}", flush=True)
    if args.load_only:
        command = [sys.executable, __file__, "--child", "--load-only"]
        done = subprocess.run(command, env={**os.environ, **asset_env(paths)}, stdout=subprocess.PIPE, text=True,
                              check=True)
        figures = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"load {figures['load_seconds']:.1f} s: weights {figures['weights_mib']:.0f} MiB over storages of "
              f"{figures['storages_mib']:.0f} MiB; RSS +{figures['after_load_mib']:.0f} MiB after the load, "
              f"+{figures['after_trim_mib']:.0f} MiB after malloc_trim, peak +{figures['peak_mib']:.0f} MiB")
        return
    with tempfile.TemporaryDirectory() as directory:
        work = Path(directory)
        master = write_master(work / "master.wav", args.seconds)
        (work / "out").mkdir()
        for _ in range(args.runs):
            for outcome in args.outcomes:
                report(outcome, run_child(args, master, work / "out", outcome, asset_env(paths)))


if __name__ == "__main__":
    main()
