"""The band-split network's stored-table rotation, this checkout against another, call by call in one process.

Both engines are imported as `bench_network_ab.py` imports them.  Each side's
`RotaryEmbedding` gets the same shipped-size tables (1151 rows of 64 angle
columns, as trained checkpoints hold them) and rotates the same queries, laid
out as the time transformer's attention gets them (a strided view of the
packed projection: 62 bands of one item, 8 heads, 1151 positions); the sides
alternate call by call, `--rounds` times `--calls` calls, and the medians per
call are printed with the load average and whether the results are identical.
With `--inference` the tables are made, and the rotations run, in inference
mode; a side that cannot rotate there is reported with its error.

    .venv/bin/python bench/bench_table_rotation_ab.py --before /path/to/other/checkout [--rounds 7] [--calls 20]
        [--inference]
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import torch
from einops import rearrange

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_network_ab import HERE, import_engine  # noqa: E402


def tables(rows=1151, dim=64):
    inv_freq = 10000.0 ** (-torch.arange(0, dim, 2, dtype=torch.float64) / dim)
    angles = (torch.arange(rows, dtype=torch.float64)[:, None] * inv_freq[None, :]).repeat_interleave(2, dim=-1)
    return angles.cos().float(), angles.sin().float()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="the other checkout's root")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--inference", action="store_true", help="tables and rotations in inference mode")
    args = parser.parse_args()
    mode = torch.inference_mode if args.inference else torch.no_grad

    cos, sin = tables()
    rotations = {}
    for side, root in (("before", Path(args.before).resolve()), ("after", HERE)):
        import_engine(root)  # leaves sys.modules clean; import the network module the same way
        sys.path.insert(0, str(root))
        try:
            import separator.models.roformers.stripe_net_no_stft as snet
        finally:
            sys.path.pop(0)
        for name in [n for n in sys.modules if n == "separator" or n.startswith("separator.")]:
            del sys.modules[name]
        with mode():
            rotations[side] = snet.RotaryEmbedding(torch.nn.Parameter(cos.clone()), torch.nn.Parameter(sin.clone()))

    heads, dim_head, seq = 8, 64, cos.shape[0]
    qkv = torch.randn(62, seq, 3 * heads * dim_head, generator=torch.Generator().manual_seed(1))
    q = rearrange(qkv, "b n (qkv h d) -> qkv b h n d", qkv=3, h=heads)[0]

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads", flush=True)
    seconds = {side: [] for side in rotations}
    results, errors = {}, {}
    load_before = os.getloadavg()[0]
    with mode():
        for _ in range(args.rounds):
            for side, rotation in rotations.items():
                if side in errors:
                    continue
                start = time.perf_counter()
                try:
                    for _ in range(args.calls):
                        results[side] = rotation(q)
                except RuntimeError as error:
                    errors[side] = error
                    continue
                seconds[side].append((time.perf_counter() - start) / args.calls)
    figures = [
        f"{side} fails: {errors[side]}" if side in errors
        else f"{side} median {statistics.median(s) * 1e3:.1f} ms [{' '.join(f'{x * 1e3:.1f}' for x in s)}]"
        for side, s in seconds.items()
    ]  # fmt: skip
    same = "identical" if not errors and torch.equal(results["before"], results["after"]) else "not compared"
    if not errors and same != "identical":
        same = "DIFFER"
    print(
        f"table rotation{' in inference mode' if args.inference else ''} "
        f"(load average {load_before:.1f} -> {os.getloadavg()[0]:.1f}): " + ", ".join(figures) + f"; results {same}",
        flush=True,
    )


if __name__ == "__main__":
    main()
