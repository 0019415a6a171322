"""What building a network costs a load and a checkpoint check, in a fresh process.

Each run is a fresh interpreter importing the engine of ``ENGINE_ROOT`` (this
tree by default); it times the check of the shipped-size checkpoint of one
family against its network (the first in the process, then again) and one
load through the family's cached loader, and prints the process's peak
resident size.  The checkpoints are the demo's random-weight ones (made by
``bench_job_checks.py assets``).

    .venv/bin/python bench/bench_network_build.py --family stripe --what check
    env ENGINE_ROOT=/path/to/other/tree .venv/bin/python bench/bench_network_build.py --family melsplit --what load
"""

from __future__ import annotations

import argparse
import contextlib
import os
import resource
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("ENGINE_ROOT", str(ROOT)))
sys.path.insert(1, str(ROOT / "examples"))

from demo import asset_paths  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--family", choices=("stripe", "melsplit"), default="stripe")
    parser.add_argument("--what", choices=("check", "load"), default="check")
    parser.add_argument("--assets", type=Path, default=ROOT / "build" / "demo")
    args = parser.parse_args()
    paths = asset_paths(args.assets.resolve())
    import torch

    import separator.split_engine  # noqa: F401  (the heap settings of a job)
    from separator.checks import model_files as model_file_checks
    from separator.models.qev import melsplit_model, stripe_model

    if args.family == "stripe":
        module, checkpoint = stripe_model, str(paths["bs"])
        network, config, getter = module.StripeNetNoSTFT, module.stripe_model_config, module.get_stripe_model
    else:
        module, checkpoint = melsplit_model, str(paths["mel"])
        network, config, getter = module.MelsplitNetNoSTFT, module.melsplit_model_config, module.get_melsplit_model
    figures = []
    if args.what == "check":
        for run in ("first", "again"):
            model_file_checks._expected_shapes.clear()
            start = time.perf_counter()
            model_file_checks.check_checkpoint(args.family, checkpoint, "unset", network, config["model"])
            figures.append(f"check {run} {time.perf_counter() - start:.2f} s")
    else:
        torch.set_num_threads(os.cpu_count())
        start = time.perf_counter()
        with contextlib.redirect_stdout(None):
            getter("torch_no_stft", checkpoint, "cpu", force_reload=True)
        figures.append(f"load {time.perf_counter() - start:.2f} s")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{args.family} {', '.join(figures)}, peak {peak:.0f} MiB, load average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
