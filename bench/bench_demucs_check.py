"""Cost of checking a Demucs model file before the library loads it.

Saves an HTDemucs of the library's default size (about 42 M parameters) with
random weights the way the library saves a trained model (``serialize_model``
with half-precision weights, then ``save_with_checksum``), and times, in
turns: the demixer's check of the file (``check_demucs_model``: the weights-only
load and the package checks) and the library's own load of the model
(``demucs.pretrained.get_model``), which a separator build runs after the
check.  Prints the median of each and the 1-minute load average.

    .venv/bin/python bench/bench_demucs_check.py [--runs 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

import torch

# The engine of this checkout, whatever the environment has installed.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))


def save_default_htdemucs(directory: Path, signature: str) -> Path:
    from demucs.htdemucs import HTDemucs
    from demucs.states import save_with_checksum, serialize_model

    # serialize_model turns the training arguments into plain containers with
    # OmegaConf, a training dependency of the library; a stand-in does that for a dict.
    stand_in = types.ModuleType("omegaconf")
    stand_in.OmegaConf = types.SimpleNamespace(to_container=lambda config, resolve=True: dict(config))
    sys.modules.setdefault("omegaconf", stand_in)
    torch.manual_seed(0)
    model = HTDemucs(sources=["drums", "bass", "other", "vocals"])
    save_with_checksum(serialize_model(model, {"epochs": 1}, half=True), directory / f"{signature}.th")
    (path,) = directory.glob(f"{signature}-*.th")
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    from demucs.pretrained import get_model

    from separator.demixers import demucs_runner

    signature = demucs_runner.model_ids["all_in_one"]
    with tempfile.TemporaryDirectory() as folder:
        directory = Path(folder)
        path = save_default_htdemucs(directory, signature)
        demucs_runner.demucs_models_path = str(directory)
        print(f"package: {path.stat().st_size / 2**20:.1f} MiB; load average before: {os.getloadavg()[0]:.1f}")
        checks, loads = [], []
        for _ in range(args.runs):
            start = time.perf_counter()
            checked = demucs_runner.check_demucs_model(signature)
            checks.append(time.perf_counter() - start)
            getattr(checked, "close", lambda: None)()  # its copies, in trees that make them
            start = time.perf_counter()
            get_model(signature, repo=directory)
            loads.append(time.perf_counter() - start)
        print(f"check of the file: {statistics.median(checks) * 1000:.0f} ms (median of {args.runs})")
        print(f"library load:      {statistics.median(loads) * 1000:.0f} ms (median of {args.runs})")
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
