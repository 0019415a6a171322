"""Speed of `demix` with each shipped RoFormer configuration on the CPU.

For the band-split and the mel-band configuration (random weights, loaded
through the real loader from a checkpoint file) it runs `demix` on stereo
audio that takes exactly 1 and 3 windows, and prints the seconds per window,
the real-time factor (seconds of audio per second of work), the achieved
GFLOP/s of the network calls and the process's peak RSS.  It also prints the
float32 matrix-multiply GFLOP/s of the same machine as a yardstick.  Each
configuration runs in a child process of its own so that its peak RSS is its
own.

    .venv/bin/python bench/bench_demix.py [--windows 1 3] [--threads N] [--config stripe|melsplit]
"""

import argparse
import contextlib
import io
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import torch
from torch.utils.flop_counter import FlopCounterMode

from separator.models.qev import melsplit_model, stripe_model
from separator.net_tools import demix

SAMPLE_RATE = 44_100

CONFIGS = {
    "stripe": (stripe_model, "stripe_model_config", "StripeNetNoSTFT", stripe_model.get_stripe_model),
    "melsplit": (melsplit_model, "melsplit_model_config", "MelsplitNetNoSTFT", melsplit_model.get_melsplit_model),
}


def save_random_checkpoint(network_class, section, path):
    """A random-weight checkpoint: every tensor is a view of one random block."""
    with torch.device("meta"):
        shapes = {k: v.shape for k, v in network_class(**section).state_dict().items()}
    block = torch.randn(max(s.numel() for s in shapes.values()), generator=torch.Generator().manual_seed(0))
    block *= 0.02
    torch.save({k: block[: shape.numel()].view(shape) for k, shape in shapes.items()}, path)


def matmul_gflops(size=2048, repeats=5):
    """Best float32 matrix-multiply rate of this machine, in GFLOP/s."""
    a, b = torch.randn(size, size), torch.randn(size, size)
    torch.mm(a, b)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        torch.mm(a, b)
        best = min(best, time.perf_counter() - start)
    return 2 * size**3 / best / 1e9


def peak_rss_mib():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / 1024 / (1024 if sys.platform == "darwin" else 1)


def stereo_audio(samples):
    t = torch.arange(samples) / SAMPLE_RATE
    left = 0.3 * torch.sin(2 * torch.pi * 220 * t) + 0.05 * torch.randn(samples)
    right = 0.3 * torch.sin(2 * torch.pi * 330 * t) + 0.05 * torch.randn(samples)
    return torch.stack([left, right])


def samples_for_windows(chunk_size, windows):
    """A mix length that `demix` cuts into exactly `windows` windows after padding."""
    step = int(chunk_size * 0.98)
    border = chunk_size - step
    return windows * step - 2 * border


def run_config(name, window_counts):
    module, config_name, network_name, load = CONFIGS[name]
    config = getattr(module, config_name)
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / f"{name}.ckpt"
        save_random_checkpoint(getattr(module, network_name), config["model"], path)
        with contextlib.redirect_stdout(io.StringIO()):
            wrapper, view, _ = load("torch_no_stft", str(path), "cpu")

    chunk_size = view.audio.chunk_size
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        wrapper(torch.zeros(1, 2, chunk_size))
    flops_per_window = counter.get_total_flops()

    for windows in window_counts:
        mix = stereo_audio(samples_for_windows(chunk_size, windows))
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            demix(view, wrapper, mix, "cpu", model_type="roformer")
        seconds = time.perf_counter() - start
        audio_seconds = mix.shape[-1] / SAMPLE_RATE
        print(
            f"{name:9s} {windows} window(s), {audio_seconds:6.1f} s of audio: "
            f"{seconds / windows:7.2f} s/window, real-time factor {audio_seconds / seconds:5.2f}, "
            f"{flops_per_window * windows / seconds / 1e9:6.1f} GFLOP/s "
            f"({flops_per_window / 1e9:.0f} GFLOP/window), peak RSS {peak_rss_mib():.0f} MiB",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows", type=int, nargs="+", default=[1, 3])
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's choice)")
    parser.add_argument("--config", choices=sorted(CONFIGS), help="run one configuration in this process")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    if args.config:
        run_config(args.config, args.windows)
        return

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    print(f"float32 matmul: {matmul_gflops():.1f} GFLOP/s", flush=True)
    for name in CONFIGS:
        command = [sys.executable, __file__, "--config", name, "--windows", *map(str, args.windows)]
        if args.threads:
            command += ["--threads", str(args.threads)]
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
