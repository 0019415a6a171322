"""Speed of each shipped RoFormer network on the CPU, next to the machine's matmul rate.

For the band-split and the mel-band configuration (random weights, loaded
through the real loader from a checkpoint file) it runs `demix` on stereo
audio that takes exactly the given numbers of windows and prints, per
configuration:

- the checkpoint load time of the loader;
- the seconds per window of `demix` and of the network forward alone;
- the network's achieved GFLOP/s (floating-point operations of one forward
  counted on the meta device, where the attention falls back to matrix
  products that the counter sees);
- the float32 matrix-multiply GFLOP/s at the network's own linear-layer
  shapes (every frame-band token in one matrix, output preallocated), measured
  in the same process right before the windows, and the ratio of the two;
- the minor page faults per window and the process's peak RSS.

The engine is imported as a host imports it, with its process-wide set-up.
Each configuration runs in a child process of its own so that its peak RSS
and page faults are its own.  The 1-minute load average before and after each
child is printed with it: other processes on the machine slow the figures down.

    .venv/bin/python bench/bench_demix.py [--windows 1] [--threads N] [--configs stripe melsplit]
    .venv/bin/python bench/bench_demix.py --profile 25 [--configs ...]   (operators of one forward)
"""

import argparse
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import torch
from rotary_embedding_torch import RotaryEmbedding
from torch.nn.modules.module import register_module_forward_hook, register_module_forward_pre_hook
from torch.utils.flop_counter import FlopCounterMode

import separator.split_engine  # noqa: F401  (the engine's import-time set-up, as a host gets it)
from separator.models.qev import melsplit_model, stripe_model
from separator.models.roformers.preprocess import BS_roformer_processor, Melsplit_net_processor
from separator.net_tools import demix

SAMPLE_RATE = 44_100

CONFIGS = {
    "stripe": (stripe_model, "stripe_model_config", "StripeNetNoSTFT", stripe_model.get_stripe_model,
               BS_roformer_processor),
    "melsplit": (melsplit_model, "melsplit_model_config", "MelsplitNetNoSTFT", melsplit_model.get_melsplit_model,
                 Melsplit_net_processor),
}


def save_random_checkpoint(network_class, section, path):
    """A random-weight checkpoint: every tensor is a view of one random block.

    Stored rotary tables (the band-split network's cos_emb and sin_emb
    tensors) hold the cosines and sines of rotary angles instead, as in a
    trained checkpoint.
    """
    with torch.device("meta"):
        shapes = {k: v.shape for k, v in network_class(**section).state_dict().items()}
    block = torch.randn(max(s.numel() for s in shapes.values()), generator=torch.Generator().manual_seed(0))
    block *= 0.02
    state = {k: block[: shape.numel()].view(shape) for k, shape in shapes.items()}
    for key, shape in shapes.items():
        table = key.rpartition(".")[2]
        if table.startswith(("cos_emb", "sin_emb")) and len(shape) == 2:
            angles = RotaryEmbedding(dim=shape[1])(torch.arange(shape[0], dtype=torch.float32))
            state[key] = angles.cos() if table.startswith("cos") else angles.sin()
    torch.save(state, path)


def matmul_gflops(size=2048, repeats=5):
    """Best float32 square matrix-multiply rate of this machine, in GFLOP/s."""
    a, b = torch.randn(size, size), torch.randn(size, size)
    torch.mm(a, b)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        torch.mm(a, b)
        best = min(best, time.perf_counter() - start)
    return 2 * size**3 / best / 1e9


def linear_shapes(section, tokens):
    """(rows, in, out) of the linear layers of one transformer layer over ``tokens`` rows."""
    dim = section["dim"]
    inner = section.get("heads", 8) * section.get("dim_head", 64)
    return [(tokens, dim, 3 * inner), (tokens, inner, dim), (tokens, dim, 4 * dim), (tokens, 4 * dim, dim)]


def gemm_gflops(shapes, repeats=3):
    """float32 GFLOP/s of ``x @ w.T`` over all ``shapes`` together, output preallocated, best of ``repeats``."""
    flops = seconds = 0.0
    for rows, fan_in, fan_out in shapes:
        x, w = torch.randn(rows, fan_in), torch.randn(fan_out, fan_in)
        out = torch.empty(rows, fan_out)
        torch.matmul(x, w.t(), out=out)
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            torch.matmul(x, w.t(), out=out)
            best = min(best, time.perf_counter() - start)
        flops += 2 * rows * fan_in * fan_out
        seconds += best
        del x, w, out
    return flops / seconds / 1e9


def network_flops(network_class, section, rows_shape):
    """Floating-point operations of one forward on a spectrogram of ``rows_shape``, counted on the meta device."""
    with torch.device("meta"):
        network = network_class(**section).eval()
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        network(torch.empty(rows_shape, device="meta"))
    return counter.get_total_flops()


def peak_rss_mib():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / 1024 / (1024 if sys.platform == "darwin" else 1)


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def stereo_audio(samples):
    generator = torch.Generator().manual_seed(1)
    t = torch.arange(samples) / SAMPLE_RATE
    left = 0.3 * torch.sin(2 * torch.pi * 220 * t) + 0.05 * torch.randn(samples, generator=generator)
    right = 0.3 * torch.sin(2 * torch.pi * 330 * t) + 0.05 * torch.randn(samples, generator=generator)
    return torch.stack([left, right])


def samples_for_windows(chunk_size, windows):
    """A mix length that `demix` cuts into exactly `windows` windows after padding."""
    step = int(chunk_size * 0.98)
    border = chunk_size - step
    return windows * step - 2 * border


@contextlib.contextmanager
def forward_timer(labels: dict):
    """Total forward seconds and calls of the modules whose class is a key of ``labels``."""
    totals = {label: {"seconds": 0.0, "calls": 0} for label in labels.values()}
    started = {}

    def before(module, _args):
        if type(module) in labels:
            started[id(module)] = time.perf_counter()

    def after(module, _args, _output):
        label = labels.get(type(module))
        if label is not None:
            totals[label]["seconds"] += time.perf_counter() - started.pop(id(module))
            totals[label]["calls"] += 1

    handles = [register_module_forward_pre_hook(before), register_module_forward_hook(after)]
    try:
        yield totals
    finally:
        for handle in handles:
            handle.remove()


def run_config(name, window_counts):
    """Figures of one configuration, as a dictionary per window count."""
    module, config_name, network_name, load, processor_class = CONFIGS[name]
    config = getattr(module, config_name)
    network_class = getattr(module, network_name)
    section = config["model"]
    chunk_size = config["audio"]["chunk_size"]

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / f"{name}.ckpt"
        save_random_checkpoint(network_class, section, path)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            wrapper, view, _ = load("torch_no_stft", str(path), "cpu")
        load_seconds = time.perf_counter() - start

    rows_shape = processor_class(**section).stft(torch.zeros(1, 2, chunk_size)).shape
    flops = network_flops(network_class, section, rows_shape)
    tokens = rows_shape[2] * (len(wrapper.model.band_split.dim_inputs))
    gemm = gemm_gflops(linear_shapes(section, tokens))

    results = []
    for windows in window_counts:
        mix = stereo_audio(samples_for_windows(chunk_size, windows))
        faults = minor_faults()
        start = time.perf_counter()
        with forward_timer({network_class: "network"}) as forwards, contextlib.redirect_stdout(io.StringIO()):
            demix(view, wrapper, mix, "cpu", model_type="roformer")
        network = forwards["network"]
        seconds = time.perf_counter() - start
        results.append({
            "windows": windows,
            "seconds_per_window": seconds / windows,
            "network_seconds_per_window": network["seconds"] / network["calls"],
            "network_gflops": flops * network["calls"] / network["seconds"] / 1e9,
            "gemm_gflops": gemm,
            "gflop_per_window": flops / 1e9,
            "minor_faults_per_window": (minor_faults() - faults) / windows,
            "peak_rss_mib": peak_rss_mib(),
            "load_seconds": load_seconds,
        })
    return results


def profile_config(name, rows):
    """The ``rows`` operators of most own CPU time in one network forward on a full window, as a table."""
    module, config_name, network_name, load, processor_class = CONFIGS[name]
    config = getattr(module, config_name)
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / f"{name}.ckpt"
        save_random_checkpoint(getattr(module, network_name), config["model"], path)
        with contextlib.redirect_stdout(io.StringIO()):
            wrapper, _, _ = load("torch_no_stft", str(path), "cpu")
    mix = stereo_audio(config["audio"]["chunk_size"]).unsqueeze(0)
    spectrum = wrapper.preprocessor.stft(mix)
    with torch.no_grad(), torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as profiler:
        wrapper.model(spectrum)
    return profiler.key_averages().table(sort_by="self_cpu_time_total", row_limit=rows)


def report(name, figures, load):
    for f in figures:
        ratio = f["network_gflops"] / f["gemm_gflops"]
        print(
            f"{name:9s} {f['windows']} window(s) (load average {load[0]:.1f} -> {load[1]:.1f}): "
            f"demix {f['seconds_per_window']:.2f} s/window, network {f['network_seconds_per_window']:.2f} s/window, "
            f"{f['network_gflops']:.1f} GFLOP/s of {f['gflop_per_window']:.0f} GFLOP; "
            f"GEMM at the network's shapes {f['gemm_gflops']:.1f} GFLOP/s, ratio {100 * ratio:.0f}%; "
            f"{f['minor_faults_per_window'] / 1e6:.2f} M minor faults/window; peak RSS {f['peak_rss_mib']:.0f} MiB; "
            f"checkpoint load {f['load_seconds']:.2f} s",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows", type=int, nargs="+", default=[1])
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's choice)")
    parser.add_argument("--configs", nargs="+", choices=sorted(CONFIGS), default=list(CONFIGS))
    parser.add_argument("--profile", type=int, metavar="ROWS",
                        help="instead: profile one network forward of each configuration, top ROWS operators")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    if args.profile:
        for name in args.configs:
            print(f"{name} (load average {os.getloadavg()[0]:.1f}):\n{profile_config(name, args.profile)}", flush=True)
        return

    if args.child:
        print(json.dumps(run_config(args.configs[0], args.windows)))
        return

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    for name in args.configs:
        command = [sys.executable, __file__, "--child", "--configs", name, "--windows", *map(str, args.windows)]
        if args.threads:
            command += ["--threads", str(args.threads)]
        load_before = os.getloadavg()[0]
        completed = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
        figures = json.loads(completed.stdout.strip().splitlines()[-1])
        report(name, figures, (load_before, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
