"""The Demucs check's predictions against real runs: time and peak memory of one segment on the CPU.

For each shape (the library's released shapes, at a shorter segment where a
full one would take too long here, the transformer at long segments, and a
seeded set of shapes drawn from the check's argument ranges), a child
process builds the model with random weights, runs the check's count of one
segment on the meta device (``demucs_cost.run_cost``: operations, an LSTM's
sequential steps, the calls of the count, the peak of the tensors live at
once and the largest of them), then runs the model on one segment of noise
on the CPU, in inference mode, and measures its time and its peak resident
memory above the process's before the run (``VmHWM`` after
``/proc/self/clear_refs``).  The predicted time is the operations at the
rate of the first shape, the library's default transformer; the predicted
memory is the segment's peak from the count, weights excluded (they are
resident before the run).

    .venv/bin/python bench/bench_demucs_calibration.py [--threads 8] [--seeded 8] [--seed 0]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, sys, time
import torch
from demucs.demucs import Demucs
from demucs.hdemucs import HDemucs
from demucs.htdemucs import HTDemucs
from separator.checks import demucs_cost

klass, kwargs, segment = json.loads(sys.argv[1])
klass = {"Demucs": Demucs, "HDemucs": HDemucs, "HTDemucs": HTDemucs}[klass]
torch.manual_seed(0)
with torch.device("meta"):
    meta = klass(**kwargs)
start = time.perf_counter()
try:
    cost = demucs_cost.run_cost(meta, segment)
except Exception as error:
    print(json.dumps({"fault": f"{type(error).__name__}: {error}"[:120]}))
    sys.exit(0)
count_seconds = time.perf_counter() - start
model = klass(**kwargs).eval()
if isinstance(model, HTDemucs):
    model.segment = segment
length = demucs_cost._run_length(model, segment)
mix = torch.randn(1, model.audio_channels, length, generator=torch.Generator().manual_seed(1))


def status(key):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) << 10 for line in lines if line.startswith(key + ":"))


with torch.inference_mode():
    model(mix[..., : min(length, 4096)]) if not isinstance(model, HTDemucs) else None  # warm the kernels
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    before = status("VmRSS")
    start = time.perf_counter()
    model(mix)
    seconds = time.perf_counter() - start
peak = status("VmHWM") - before
print(json.dumps({"operations": cost.operations, "steps": cost.sequential_steps, "calls": cost.calls,
                  "predicted_bytes": cost.peak_bytes - cost.weight_bytes, "largest": cost.largest_bytes,
                  "stride": int(0.75 * int(model.samplerate * segment)) / model.samplerate,
                  "count_seconds": count_seconds, "seconds": seconds, "measured_bytes": peak}))
"""

FOUR = ["drums", "bass", "other", "vocals"]
HT = float(Fraction(39, 5))
# (name, class, arguments, segment): the released shapes (the non-transformer ones at 4 and 10 s in place
# of their 44 s, which the CPU here takes minutes over), then the transformer's attention at long segments.
RELEASED = [
    ("htdemucs", "HTDemucs", {}, HT),
    ("htdemucs_6s", "HTDemucs", {"sources": FOUR + ["guitar", "piano"], "dconv_mode": 3}, HT),
    ("htdemucs 7 layers 512 bottom", "HTDemucs", {"t_layers": 7, "bottom_channels": 512, "dconv_mode": 3}, 15),
    ("hdemucs (mdx hybrid)", "HDemucs", {}, 4),
    ("demucs (mdx time)", "Demucs", {}, 4),
    ("demucs v2 (2 LSTM layers)", "Demucs", {"dconv_mode": 0, "gelu": False, "lstm_layers": 2}, 10),
    ("htdemucs at 20 s", "HTDemucs", {}, 20),
    ("htdemucs at 30 s", "HTDemucs", {}, 30),
]


def seeded_shapes(count: int, seed: int) -> list:
    """Shapes drawn from the check's argument ranges, kept to sizes a CPU runs in seconds."""
    draw = random.Random(seed)
    shapes = []
    while len(shapes) < count:
        klass = draw.choice(["Demucs", "HDemucs", "HTDemucs"])
        kwargs = {"channels": draw.choice([8, 16, 24, 32, 48]), "depth": draw.randint(2, 6),
                  "dconv_depth": draw.randint(0, 3), "dconv_comp": draw.choice([2, 4, 8])}
        if klass == "Demucs":
            kwargs.update(lstm_layers=draw.randint(0, 2), stride=draw.choice([2, 4]), kernel_size=8)
            kwargs["depth"] = max(kwargs["depth"], 3)
        else:
            kwargs.update(nfft=draw.choice([512, 1024, 2048, 4096]))
        if klass == "HTDemucs":
            kwargs.update(t_layers=draw.randint(1, 5), t_heads=draw.choice([1, 2, 4]),
                          bottom_channels=draw.choice([0, 0, 128]))
            kwargs["depth"] = min(kwargs["depth"], 4)
        segment = draw.choice([1, 2, 4, 8])
        shapes.append((f"seeded {len(shapes)}: {klass} {kwargs}", klass, kwargs, segment))
    return shapes


def run(shape, threads: int) -> dict:
    _name, klass, kwargs, segment = shape
    kwargs = {"sources": FOUR, **kwargs, "segment": segment}
    # Blocks of more than 128 KiB mapped and unmapped as they are allocated and freed: the resident peak is
    # then that of the live tensors, not of what the allocator kept from earlier runs.
    environment = {**os.environ, "PYTHONPATH": str(ROOT), "OMP_NUM_THREADS": str(threads),
                   "MALLOC_MMAP_THRESHOLD_": "131072"}
    result = subprocess.run([sys.executable, "-c", CHILD, json.dumps([klass, kwargs, segment])], cwd=ROOT,
                            env=environment, capture_output=True, text=True, timeout=1800)
    if result.returncode:
        return {"fault": result.stderr.strip().splitlines()[-1][:120]}
    return json.loads(result.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seeded", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--released-only", action="store_true")
    options = parser.parse_args()
    shapes = RELEASED + ([] if options.released_only else seeded_shapes(options.seeded, options.seed))
    print("| shape | segment (s) | G operations / s of audio | sequential steps / s | count (ms) | "
          "predicted s | measured s | measured / predicted | predicted MiB | measured MiB | "
          "measured / predicted |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    rate = None
    for shape in shapes:
        out = run(shape, options.threads)
        if "fault" in out:
            print(f"| {shape[0]} | {shape[3]} | refused by the check or failed: {out['fault']} |||||||||")
            continue
        operations = out["operations"] * out["stride"]
        rate = rate or operations / out["seconds"]
        predicted = operations / rate
        print(f"| {shape[0]} | {shape[3]:g} | {out['operations'] / 1e9:.1f} | {out['steps']:.0f} | "
              f"{out['count_seconds'] * 1000:.0f} | {predicted:.2f} | {out['seconds']:.2f} | "
              f"{out['seconds'] / predicted:.2f} | {out['predicted_bytes'] / 2**20:.0f} | "
              f"{out['measured_bytes'] / 2**20:.0f} | {out['measured_bytes'] / max(out['predicted_bytes'], 1):.2f} |",
              flush=True)


if __name__ == "__main__":
    main()
