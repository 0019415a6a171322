"""One whole job on the main thread against the same job on a worker thread.

A job service imports the engine once and runs its jobs on worker threads.
glibc gives threads other than the main one heaps of their own ("arenas"),
so what the engine's allocator setting does for the main thread need not hold
for them.  Each run is a fresh interpreter that imports the engine, then runs
one job on the CPU on a generated master with the demo's random-weight models
at the shipped sizes, on the main thread or on a thread started after the
import (``worker``) or before it (``early-worker``, a thread that had already
allocated when the engine was imported), or on the main thread with every
setting of the engine's switch but the one-arena limit (``main-own-arenas``:
the tensor library's worker threads then allocate from heaps of their own, as
glibc would give them; what one heap costs a job on all cores), and prints the job's wall time, the
process's CPU time and minor page faults during it, and the number of malloc
arenas.

    PYTHONPATH=$PWD .venv/bin/python bench/bench_job_thread.py [--seconds 3]
        [--algorithm bs_roformer] [--places main worker] [--runs 2] [--residue]

PYTHONPATH chooses the engine that is measured (a checkout's root).  Runs of
the places alternate, so a change of the machine's load falls on all of them.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))

ALGORITHMS = ("bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others")
PLACES = ("main", "worker", "early-worker", "main-own-arenas")
RESIDUE = "ai_distribute_on_drums_and_other"


def malloc_arenas() -> int:
    """How many arenas glibc's malloc has, from its own report (``malloc_info``)."""
    libc = ctypes.CDLL("libc.so.6")
    libc.open_memstream.restype = ctypes.c_void_p
    libc.open_memstream.argtypes = (ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t))
    libc.malloc_info.argtypes = (ctypes.c_int, ctypes.c_void_p)
    libc.fclose.argtypes = (ctypes.c_void_p,)
    libc.free.argtypes = (ctypes.c_void_p,)
    buffer, size = ctypes.c_char_p(), ctypes.c_size_t()
    stream = libc.open_memstream(ctypes.byref(buffer), ctypes.byref(size))
    libc.malloc_info(0, stream)
    libc.fclose(stream)
    report = ctypes.string_at(buffer, size.value).decode()
    libc.free(buffer)
    return len(re.findall(r'<heap nr="\d+">', report))


def _without_arena_limit() -> None:
    """Make the engine's switch set everything but the one-arena limit."""
    from separator.helpers import heap

    look_up = heap._glibc

    class WithoutArenaLimit:
        def __init__(self, libc):
            self._libc = libc

        def __getattr__(self, name):
            return getattr(self._libc, name)

        def mallopt(self, parameter, value):
            return 1 if parameter == heap.M_ARENA_MAX else self._libc.mallopt(parameter, value)

    heap._glibc = lambda: WithoutArenaLimit(look_up())


def child(master: Path, out_dir: Path, algorithm: str, place: str, residue: bool) -> dict:
    started = threading.Event()
    go = threading.Event()
    figures = {}

    def run_job() -> None:
        from separator.split_engine import STEM_NAMES, process_stem_generation

        paths = {"master": str(master), **{stem: str(out_dir / f"{stem}.wav") for stem in STEM_NAMES}}
        settings = {"algorithm": algorithm, "device": "cpu", "cpuCores": os.cpu_count(),
                    "nullifySum": RESIDUE if residue else None}
        start, before = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
        process_stem_generation(paths, settings, lambda *update: None)
        figures["job_seconds"] = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        figures["job_faults"] = after.ru_minflt - before.ru_minflt
        figures["job_user_seconds"] = after.ru_utime - before.ru_utime
        figures["job_system_seconds"] = after.ru_stime - before.ru_stime

    def worker() -> None:
        bytearray(1 << 20)  # this thread has allocated before the engine is imported
        started.set()
        go.wait()
        run_job()

    if place == "early-worker":
        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()
    if place == "main-own-arenas":
        _without_arena_limit()
    import separator.split_engine  # noqa: F401  (as a host imports it, once)

    figures["arenas_after_import"] = malloc_arenas()
    if place in ("main", "main-own-arenas"):
        run_job()
    elif place == "worker":
        thread = threading.Thread(target=run_job)
        thread.start()
        thread.join()
    else:
        go.set()
        thread.join()
    figures["arenas_after_job"] = malloc_arenas()
    return figures


def run_child(args, master: Path, out_dir: Path, place: str, env: dict[str, str]) -> dict:
    command = [sys.executable, __file__, "--child", "--master", str(master), "--out", str(out_dir),
               "--algorithm", args.algorithm, "--places", place]
    if args.residue:
        command.append("--residue")
    load_before = os.getloadavg()[0]
    completed = subprocess.run(command, env={**os.environ, **env}, stdout=subprocess.PIPE, text=True, check=True)
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    figures["load"] = (load_before, os.getloadavg()[0])
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="length of the master")
    parser.add_argument("--algorithm", choices=ALGORITHMS, default="bs_roformer")
    parser.add_argument("--residue", action="store_true", help="with the residue step")
    parser.add_argument("--places", nargs="+", choices=PLACES, default=["main", "worker"])
    parser.add_argument("--runs", type=int, default=2, help="runs of each place")
    parser.add_argument("--assets", type=Path, default=ROOT / "build" / "demo",
                        help="folder of the random-weight checkpoints (shared with the demo)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--master", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--out", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
            figures = child(args.master, args.out, args.algorithm, args.places[0], args.residue)
        print(json.dumps(figures))
        return

    from bench_pipeline import asset_env, write_master
    from demo import asset_paths, build_assets

    import separator

    paths = asset_paths(args.assets)
    build_assets(paths)
    print(f"engine {Path(separator.__file__).parent}, {args.algorithm}"
          f"{' with the residue step' if args.residue else ''}, {args.seconds:g} s master, "
          f"SEPARATOR_KEEP_FREED_MEMORY={os.environ.get('SEPARATOR_KEEP_FREED_MEMORY')}", flush=True)
    with tempfile.TemporaryDirectory() as directory:
        work = Path(directory)
        master = write_master(work / "master.wav", args.seconds)
        (work / "out").mkdir()
        for _ in range(args.runs):
            for place in args.places:
                figures = run_child(args, master, work / "out", place, asset_env(paths))
                print(f"{place:12s} (load {figures['load'][0]:.1f} -> {figures['load'][1]:.1f}): "
                      f"{figures['job_seconds']:.1f} s (CPU: user {figures['job_user_seconds']:.0f} s, "
                      f"system {figures['job_system_seconds']:.1f} s), "
                      f"{figures['job_faults'] / 1e6:.2f} M minor faults, "
                      f"arenas {figures['arenas_after_import']} after the import, "
                      f"{figures['arenas_after_job']} after the job", flush=True)


if __name__ == "__main__":
    main()
