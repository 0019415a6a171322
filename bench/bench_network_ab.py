"""One window's network forward, this checkout against another, alternating in one process.

Both engines are imported into the same process (the other one first, from
its own source tree), each shipped network is built from both with the same
random weights (rotary tables from angles, as trained checkpoints hold them),
and one forward on a full window's spectrogram runs on each in turn, `--rounds`
times.  Alternating call by call lets both sides meet the same load from the
rest of the machine; the medians are printed with the load average, and the
outputs of the two sides are compared.

    .venv/bin/python bench/bench_network_ab.py --before /path/to/other/checkout [--rounds 5] [--configs stripe melsplit]
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent.parent
CONFIGS = {
    "stripe": ("stripe_model", "stripe_model_config", "StripeNetNoSTFT", "BS_roformer_processor"),
    "melsplit": ("melsplit_model", "melsplit_model_config", "MelsplitNetNoSTFT", "Melsplit_net_processor"),
}


def import_engine(root):
    """The engine's modules under ``root``, imported afresh; sys.modules is left without them."""
    for name in [n for n in sys.modules if n == "separator" or n.startswith("separator.")]:
        del sys.modules[name]
    sys.path.insert(0, str(root))
    try:
        import separator.models.qev.melsplit_model as melsplit_model
        import separator.models.qev.stripe_model as stripe_model
        import separator.models.roformers.preprocess as preprocess
    finally:
        sys.path.pop(0)
    engine = {"stripe_model": stripe_model, "melsplit_model": melsplit_model, "preprocess": preprocess}
    for name in [n for n in sys.modules if n == "separator" or n.startswith("separator.")]:
        del sys.modules[name]
    return engine


def checkpoint_for(network):
    """Random weights, with the stored rotary tables made from angles."""
    from rotary_embedding_torch import RotaryEmbedding

    generator = torch.Generator().manual_seed(0)
    state = {}
    for key, value in network.state_dict().items():
        table = key.rpartition(".")[2]
        if table.startswith(("cos_emb", "sin_emb")) and value.ndim == 2:
            angles = RotaryEmbedding(dim=value.shape[1])(torch.arange(value.shape[0], dtype=torch.float32))
            state[key] = angles.cos() if table.startswith("cos") else angles.sin()
        else:
            state[key] = torch.randn(value.shape, generator=generator) * 0.02 + (1.0 if table == "gamma" else 0.0)
    return state


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="the other checkout's root")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--configs", nargs="+", choices=sorted(CONFIGS), default=list(CONFIGS))
    args = parser.parse_args()

    engines = {"before": import_engine(Path(args.before).resolve()), "after": import_engine(HERE)}
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads", flush=True)
    for name in args.configs:
        module_name, config_name, network_name, processor_name = CONFIGS[name]
        networks, spectra = {}, {}
        for side, engine in engines.items():
            module = engine[module_name]
            config = getattr(module, config_name)
            section = config["model"]
            network = getattr(module, network_name)(**section).eval()
            state = checkpoint_for(network)
            network.load_state_dict(state)
            networks[side] = network
            mix = torch.randn(1, 2, config["audio"]["chunk_size"], generator=torch.Generator().manual_seed(1))
            spectra[side] = getattr(engine["preprocess"], processor_name)(**section).stft(mix)
        seconds = {side: [] for side in networks}
        outputs = {}
        load_before = os.getloadavg()[0]
        with torch.no_grad():
            for _ in range(args.rounds):
                for side, network in networks.items():
                    start = time.perf_counter()
                    outputs[side] = network(spectra[side])
                    seconds[side].append(time.perf_counter() - start)
        same = torch.equal(outputs["before"], outputs["after"])
        print(
            f"{name:9s} (load average {load_before:.1f} -> {os.getloadavg()[0]:.1f}): "
            + ", ".join(
                f"{side} median {statistics.median(s):.2f} s [{' '.join(f'{x:.2f}' for x in s)}]"
                for side, s in seconds.items()
            )
            + f"; outputs {'identical' if same else 'DIFFER'}",
            flush=True,
        )


if __name__ == "__main__":
    main()
