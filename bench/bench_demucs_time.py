"""The Demucs check's predicted time against the library's real runs, shape by shape.

Each shape is built from the library's own classes with random weights,
with the arguments its training configuration and grids give it, at a
segment its training recipe makes (the model's segment is four times the
training excerpt, or the grids' own), and a few shapes of many LSTM steps.
For each, a fresh child process with PyTorch held to ``--threads`` threads
runs the model's forward on one segment of noise as the library pads it,
in inference mode: once to warm up, then ``--runs`` times, timing the whole
forward and, within it, the calls of its LSTMs.  The parent runs the
check's count on the meta device (``demucs_cost.run_cost``, without its
bound on calls) and prints, a second of audio (the library steps from one
segment to the next by three quarters of it), the time it predicts and the
fastest measured, each with its LSTMs' part, their ratios, and the check's
verdict.

    .venv/bin/python bench/bench_demucs_time.py --measured /tmp/demucs-times.json [--only NAME ...] [--again]

Measured times are kept in the ``--measured`` file: a shape already there
is not run again, unless ``--again``, which adds its new runs to the ones
kept, so that a shape measured on a busy machine can be measured again and
the prediction compared again without running the library.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

CHILD = r"""
import json, sys, time
import torch
from demucs.demucs import Demucs
from demucs.hdemucs import HDemucs
from demucs.htdemucs import HTDemucs
from separator.checks import demucs_cost

klass, kwargs, segment, threads, runs = json.loads(sys.argv[1])
torch.set_num_threads(threads)
klass = {"Demucs": Demucs, "HDemucs": HDemucs, "HTDemucs": HTDemucs}[klass]
torch.manual_seed(0)
model = klass(**kwargs).eval()
if isinstance(model, HTDemucs):
    model.segment = segment
length = demucs_cost._run_length(model, segment)
mix = torch.randn(1, model.audio_channels, length, generator=torch.Generator().manual_seed(1))
lstm_time = [0.0]


def timed(forward):
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return forward(*args, **kwargs)
        finally:
            lstm_time[0] += time.perf_counter() - start
    return run


for module in model.modules():
    if isinstance(module, torch.nn.LSTM):
        module.forward = timed(module.forward)
times, lstm_times = [], []
with torch.inference_mode():
    model(mix)
    for _ in range(runs):
        lstm_time[0] = 0.0
        start = time.perf_counter()
        model(mix)
        times.append(time.perf_counter() - start)
        lstm_times.append(lstm_time[0])
stride = int(0.75 * int(model.samplerate * segment)) / model.samplerate
print(json.dumps({"seconds": times, "lstm_seconds": lstm_times, "stride": stride}))
"""

FOUR = ["drums", "bass", "other", "vocals"]
SIX = FOUR + ["guitar", "piano"]
HT = Fraction(39, 5)
V2 = {"dconv_mode": 0, "gelu": False, "lstm_layers": 2}
# (class, arguments, segment): the released shapes at their segments, the shapes the training recipe makes
# at training excerpts of 2 and 1 s and at depth 5, LSTMs of many small steps, and a package whose 160
# BLSTMs run at the audio's length.
SHAPES = {
    "htdemucs (class defaults; htdemucs_ft's shape)": ("HTDemucs", {}, HT),
    "htdemucs_6s (DConv in both)": ("HTDemucs", {"sources": SIX, "dconv_mode": 3}, HT),
    "htdemucs, 7 layers, 512 bottom (mmi_ft grid)": ("HTDemucs", {"dconv_mode": 3, "t_layers": 7,
                                                                  "bottom_channels": 512}, 18),
    "hdemucs (hdemucs_mmi, mdx hybrid)": ("HDemucs", {}, 44),
    "demucs v3 (mdx time)": ("Demucs", {}, 44),
    "demucs v2 (repro grid)": ("Demucs", V2, 44),
    "hdemucs at 8 s (training excerpt 2 s)": ("HDemucs", {}, 8),
    "demucs v3 at 8 s (training excerpt 2 s)": ("Demucs", {}, 8),
    "demucs v2, depth 5": ("Demucs", {**V2, "depth": 5}, 44),
    "hdemucs at 4 s (training excerpt 1 s)": ("HDemucs", {}, 4),
    "demucs ablation (attention and LSTM at 10, 2 LSTM)": ("Demucs", {"dconv_attn": 10, "dconv_lstm": 10,
                                                                       "lstm_layers": 2}, 44),
    "an LSTM of 8 units at short strides": ("Demucs", {"channels": 4, "depth": 2, "lstm_layers": 1}, 1),
    "an LSTM of 8 units and 8 layers after a stride of 1": ("Demucs", {"stride": 1, "kernel_size": 1, "depth": 1,
                                                                       "channels": 8, "lstm_layers": 8}, 1),
    "an LSTM of 64 units and 8 layers after a stride of 1": ("Demucs", {"stride": 1, "kernel_size": 1, "depth": 1,
                                                                        "channels": 64, "lstm_layers": 8}, 1),
    "160 BLSTMs at stride 1 (hostile)": ("Demucs", {"stride": 1, "kernel_size": 1, "depth": 10, "dconv_depth": 8,
                                                    "dconv_lstm": 0, "dconv_attn": 64, "growth": 1, "channels": 8,
                                                    "dconv_comp": 2}, 1),
}


def measure(name: str, threads: int, runs: int) -> dict:
    klass, kwargs, segment = SHAPES[name]
    arguments = {"sources": FOUR, **kwargs, "segment": float(segment)}
    environment = {**os.environ, "PYTHONPATH": str(ROOT), "OMP_NUM_THREADS": str(threads),
                   "MKL_NUM_THREADS": str(threads)}
    result = subprocess.run([sys.executable, "-c", CHILD, json.dumps([klass, arguments, float(segment), threads,
                                                                      runs])],
                            cwd=ROOT, env=environment, capture_output=True, text=True, timeout=3600)
    if result.returncode:
        raise RuntimeError(result.stderr.strip().splitlines()[-1])
    out = json.loads(result.stdout.strip().splitlines()[-1])
    out["load"] = os.getloadavg()[0]
    return out


def predict(name: str):
    """The check's count of one segment of the shape: its cost, the time of its LSTMs in it, its verdict."""
    import torch
    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs

    from separator.checks import demucs_cost

    klass, kwargs, segment = SHAPES[name]
    klass = {"Demucs": Demucs, "HDemucs": HDemucs, "HTDemucs": HTDemucs}[klass]

    def count():
        with torch.device("meta"):
            model = klass(**{"sources": FOUR, **kwargs}, segment=segment)
        return demucs_cost.run_cost(model, segment, 1 << 40), model

    cost, model = count()
    verdict, _ = demucs_cost.work_fault(model, segment)
    rates = {key: getattr(demucs_cost, key) for key in ("LSTM_STEP_SECONDS", "LSTM_BATCH_STEP_SECONDS", "LSTM_WEIGHT_SECONDS",
                                                         "LSTM_MULTIPLY_ADD_SECONDS", "LSTM_ROW_SECONDS",
                                                         "LSTM_UNIT_SECONDS")}
    try:  # the same count with LSTM steps taking no time: the rest of the prediction
        for key in rates:
            setattr(demucs_cost, key, 0.0)
        rest, _model = count()
    finally:
        for key, value in rates.items():
            setattr(demucs_cost, key, value)
    return cost, cost.seconds - rest.seconds, verdict


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--measured", type=Path, required=True)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--no-run", action="store_true", help="only the shapes already measured")
    parser.add_argument("--again", action="store_true", help="run the shapes measured already again, keeping all runs")
    options = parser.parse_args()
    measured = json.loads(options.measured.read_text()) if options.measured.exists() else {}
    names = options.only or list(SHAPES)
    for name in names:
        if options.no_run or (name in measured and not options.again):
            continue
        run = measure(name, options.threads, options.runs)
        if name in measured:
            for key in ("seconds", "lstm_seconds"):
                run[key] = measured[name][key] + run[key]
        measured[name] = run
        options.measured.write_text(json.dumps(measured, indent=1))
        print(f"measured {name}: {measured[name]}", file=sys.stderr, flush=True)
    print("| shape | segment (s) | G operations / s of audio | LSTM steps / s of audio | predicted s / s of audio "
          "(LSTMs) | measured s / s of audio (LSTMs), fastest of runs | predicted / measured (LSTMs) | verdict |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        if name not in measured:
            continue
        cost, lstm, verdict = predict(name)
        run = measured[name]
        fastest = min(range(len(run["seconds"])), key=run["seconds"].__getitem__)
        seconds, lstm_seconds = (run["seconds"][fastest] / run["stride"],
                                 min(run["lstm_seconds"]) / run["stride"])
        lstm_ratio = f"{lstm / lstm_seconds:.2f}" if lstm_seconds else "-"
        print(f"| {name} | {float(SHAPES[name][2]):g} | {cost.operations / 1e9:.1f} | {cost.sequential_steps:.0f} | "
              f"{cost.seconds:.3f} ({lstm:.3f}) | {seconds:.3f} ({lstm_seconds:.3f}) | "
              f"{cost.seconds / seconds:.2f} ({lstm_ratio}) | {verdict or 'accepted'} |", flush=True)


if __name__ == "__main__":
    main()
