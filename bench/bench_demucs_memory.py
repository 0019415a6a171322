"""The Demucs check's memory prediction against the memory that the check-then-separate of a job needs.

For each shape, a fresh process checks the model as a job does
(``check_demucs_model``, told the length of the mix), then builds the
engine's separator from the checked copies and separates that many seconds
of noise, as the residue pass does (``separate_tensor``), with the
process's default allocator settings and threads.  It measures what each
limit sees from the moment of the check:

* address space: the process's peak ``VmPeak`` less its ``VmSize`` at the
  check (what ``RLIMIT_AS`` counts);
* anonymous resident memory: its peak (``RssAnon`` sampled every
  millisecond, and ``VmHWM`` after ``/proc/self/clear_refs`` less the
  file-backed pages at the end) less ``RssAnon`` at the check (what a
  control group and ``MemAvailable`` count of the process's own memory).

With ``--limit K ...`` each K is a run of the first shape with its address
space limited to its ``VmSize`` after a first check plus K times the
address space measured for that shape: the check is made again under the
limit, and the separation runs whatever it says.

    .venv/bin/python bench/bench_demucs_memory.py [--shapes NAME ...] [--limit 0.9 1.1 1.5] [--threads N]
        [--log FILE]
    .venv/bin/python bench/bench_demucs_memory.py --table FILE

The first form runs the shapes; the second prints the table of the runs
logged before, with the predictions of the check as it is now, worked out in
the bench's own process (they depend on nothing of the machine but the
threads, which each run logs).

Packages are built once, with random weights at full size, into
``--folder`` (default ``/tmp/separator-demucs-memory-bench``).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

FOUR = ["drums", "bass", "other", "vocals"]
HT = Fraction(39, 5)
# name: (packages: [(signature, class, arguments)], bag entries or None, track seconds)
SHAPES = {
    "htdemucs 4 s": ([("a0000001", "HTDemucs", {"segment": HT})], None, 4),
    "htdemucs 10 s": ([("a0000001", "HTDemucs", {"segment": HT})], None, 10),
    "htdemucs 120 s": ([("a0000001", "HTDemucs", {"segment": HT})], None, 120),
    "htdemucs_6s 10 s": ([("a0000002", "HTDemucs", {"sources": FOUR + ["guitar", "piano"], "dconv_mode": 3,
                                                     "segment": HT})], None, 10),
    "htdemucs 7 layers 512 bottom 20 s": ([("a0000003", "HTDemucs", {"t_layers": 7, "bottom_channels": 512,
                                                                     "dconv_mode": 3, "segment": HT})], None, 20),
    "hdemucs (mdx hybrid) 20 s": ([("a0000004", "HDemucs", {"segment": 44})], None, 20),
    "demucs (mdx time) 20 s": ([("a0000005", "Demucs", {"segment": 44})], None, 20),
    "demucs v2 20 s": ([("a0000006", "Demucs", {"dconv_mode": 0, "gelu": False, "lstm_layers": 2,
                                                 "segment": 44})], None, 20),
    "bag of 4 htdemucs (ft) 10 s": ([(f"a000001{i}", "HTDemucs", {"segment": HT}) for i in range(4)],
                                    [f"a000001{i}" for i in range(4)], 10),
    "bag, one htdemucs 4 times 10 s": ([("a0000001", "HTDemucs", {"segment": HT})], ["a0000001"] * 4, 10),
    "small demucs 60 s": ([("a0000008", "Demucs", {"channels": 8, "depth": 4, "lstm_layers": 0, "dconv_depth": 1,
                                                     "segment": 4})], None, 60),
}

CHILD = r"""
import json, os, sys, threading, time
from pathlib import Path
import torch

options = json.loads(sys.argv[1])


def status():
    values = {}
    with open("/proc/self/status") as lines:
        for line in lines:
            key, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                values[key] = int(rest.split()[0]) << 10
    return values


import separator.demixers.demucs_runner as runner
from separator.checks import demucs_files
from separator.checks.demucs_files import check_demucs_model

repo, model_id, frames = Path(options["folder"]), options["model"], int(options["seconds"] * 44100)
mix = torch.randn(2, frames, generator=torch.Generator().manual_seed(1))
result = {}
# The sampler's thread, its stack and its heap are made before the check: they are no part of what is measured.
peak_anon = [0]
recording = [False]
running = [True]


def sample():
    while running[0]:
        if recording[0]:
            peak_anon[0] = max(peak_anon[0], status()["RssAnon"])
        time.sleep(0.001)


sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
status()


def check():
    try:
        checked = check_demucs_model(model_id, repo, frames=frames)
    except Exception as error:
        return None, f"{type(error).__name__}: {error}"[-300:]
    return checked, None


checked, fault = check()
if options.get("limit") is not None:
    import resource
    in_use = status()["VmSize"]
    limit = int(in_use + options["limit"] * options["need"])
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    result["limit"] = limit
    if checked is not None:
        checked.close()
    checked, fault = check()
result["verdict"] = fault or "accepted"
result["predicted"] = None if checked is None else list(checked.memory_need)[:3]
if checked is None and options.get("limit") is None:
    print(json.dumps(result))
    sys.exit(0)
at_check = status()
with open("/proc/self/clear_refs", "w") as reset:
    reset.write("5")
peak_anon[0] = at_check["RssAnon"]
recording[0] = True
start = time.perf_counter()
try:
    if checked is None:  # refused under the limit: the library is asked for the model as it stands
        separator = runner.Separator(model=model_id, repo=repo, device="cpu")
    else:
        separator = runner.Separator(model=model_id, repo=checked.folder, device="cpu")
    after_load = status()
    separator.separate_tensor(mix, 44100)
    result["separated"] = True
except Exception as error:
    result["separated"] = False
    result["error"] = f"{type(error).__name__}: {error}"[:200]
    after_load = after_load if "after_load" in dir() else status()
result["seconds"] = time.perf_counter() - start
running[0] = False
sampler.join()
end = status()
peak_anon[0] = max(peak_anon[0], end["RssAnon"], end["VmHWM"] - end["RssFile"] - end["RssShmem"])
result.update(
    address_space=end["VmPeak"] - at_check["VmSize"], anonymous=peak_anon[0] - at_check["RssAnon"],
    vm_at_check=at_check["VmSize"], vm_peak_at_check=at_check["VmPeak"],
    load_address_space=after_load["VmSize"] - at_check["VmSize"],
    load_anonymous=after_load["RssAnon"] - at_check["RssAnon"], threads=torch.get_num_threads(),
)
print(json.dumps(result))
"""


def build_packages(folder: Path, name: str) -> None:
    import torch
    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs
    from demucs.states import get_state

    classes = {"Demucs": Demucs, "HDemucs": HDemucs, "HTDemucs": HTDemucs}
    packages, entries, _seconds = SHAPES[name]
    folder.mkdir(parents=True, exist_ok=True)
    for signature, klass, kwargs in packages:
        path = folder / f"{signature}.th"
        if path.exists():
            continue
        torch.manual_seed(int(signature, 16))
        model = classes[klass](**{"sources": FOUR, **kwargs})
        args, kw = model._init_args_kwargs
        torch.save({"klass": type(model), "args": args, "kwargs": kw, "state": get_state(model, None)}, path)
    if entries is not None:
        (folder / f"{bag_id(name)}.yaml").write_text(f"models: [{', '.join(entries)}]\n")


def bag_id(name: str) -> str:
    return f"bag{sorted(SHAPES).index(name):05d}"


def model_id(name: str) -> str:
    packages, entries, _seconds = SHAPES[name]
    return packages[0][0] if entries is None else bag_id(name)


def run(folder: Path, name: str, threads: int | None, limit: float | None = None, need: int = 0) -> dict:
    environment = {**os.environ, "PYTHONPATH": str(ROOT)}
    if threads:
        environment["OMP_NUM_THREADS"] = str(threads)
    options = {"folder": str(folder), "model": model_id(name), "seconds": SHAPES[name][2], "limit": limit,
               "need": need}
    result = subprocess.run([sys.executable, "-c", CHILD, json.dumps(options)], cwd=ROOT, env=environment,
                            capture_output=True, text=True, timeout=3600)
    if result.returncode:
        return {"verdict": "child failed: " + " ".join(result.stderr.strip().splitlines()[-1:])[:200]}
    return json.loads(result.stdout.strip().splitlines()[-1])


def predicted(name: str, threads: int) -> tuple[int, int]:
    """The check's need for ``name`` on ``threads`` threads, worked out here from meta runs of its models."""
    import torch
    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs
    from separator.checks import demucs_cost

    classes = {"Demucs": Demucs, "HDemucs": HDemucs, "HTDemucs": HTDemucs}
    packages, entries, seconds = SHAPES[name]
    costs = {}
    for signature, klass, kwargs in packages:
        with torch.device("meta"):
            model = classes[klass](**{"sources": FOUR, **kwargs})
        costs[signature] = demucs_cost.run_cost(model, kwargs["segment"])
    need = demucs_cost.memory_need([costs[signature] for signature in entries or [packages[0][0]]],
                                   int(seconds * 44100), threads)
    return need.address_space, need.resident


def row(name: str, out: dict) -> str:
    space, resident = predicted(name, out["threads"])
    return (f"| {name} | {SHAPES[name][2]} | {out['threads']} | {mib(space)} | {mib(out['address_space'])} | "
            f"{space / out['address_space']:.2f} | {mib(resident)} | {mib(out['anonymous'])} | "
            f"{resident / out['anonymous']:.2f} | {out['seconds']:.0f} |")


def mib(size: float) -> str:
    return f"{size / 2**20:.0f}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", type=Path, default=Path("/tmp/separator-demucs-memory-bench"))
    parser.add_argument("--shapes", nargs="*", default=list(SHAPES))
    parser.add_argument("--limit", nargs="*", type=float, default=[])
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--log", type=Path, help="append each run's measures to this file, a JSON line each")
    parser.add_argument("--table", type=Path, help="print the table of the runs logged there, predicted now")
    options = parser.parse_args()
    print("| shape | mix (s) | threads | predicted address space MiB | measured MiB | predicted / measured | "
          "predicted anonymous MiB | measured MiB | predicted / measured | separation s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    if options.table:
        for line in options.table.read_text().splitlines():
            name, out = json.loads(line)
            print(row(name, out))
        return
    measured = {}
    for name in options.shapes:
        build_packages(options.folder, name)
        out = run(options.folder, name, options.threads)
        measured[name] = out
        if "address_space" not in out:
            print(f"| {name} | {SHAPES[name][2]} | {out['verdict']} ||||||||", flush=True)
            continue
        if options.log:
            with open(options.log, "a") as log:
                log.write(json.dumps([name, out]) + "\n")
        print(row(name, out), flush=True)
    if options.limit:
        name = options.shapes[0]
        need = measured[name]["address_space"]
        print(f"\n{name}: address-space limit at (in use after a first check) + K x {mib(need)} MiB\n")
        print("| K | check | separation |")
        print("|---|---|---|")
        for k in options.limit:
            out = run(options.folder, name, options.threads, k, need)
            separation = "separated" if out.get("separated") else f"failed: {out.get('error', '')[:80]}"
            print(f"| {k:g} | {out['verdict'][:160]} | {separation} |", flush=True)


if __name__ == "__main__":
    main()
