"""Cost of a job's steps on its Demucs copies: the check that copies the package, and the job's end.

Times the model-file steps of a job with the residue pass (the check of a
small Demucs package, which copies it into a folder of the job's own, then
the release at the job's end) in a temporary directory of its own that holds
no other entry, then ``--entries`` other entries (empty files), as a shared
``/tmp`` would.  Each job also looks through the temporary directory for the
copy folders of jobs that were killed, which is timed alone too.
``ENGINE_ROOT`` names the tree to import (this one by default):

    env ENGINE_ROOT=/path/to/other/tree .venv/bin/python bench/bench_copy_sweep.py
    .venv/bin/python bench/bench_copy_sweep.py [--runs 50] [--entries 10000]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("ENGINE_ROOT", str(ROOT)))
sys.path.insert(1, str(ROOT / "examples"))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--entries", type=int, default=10_000)
    args = parser.parse_args()

    import torch

    from model_files import save_demucs_model
    from separator.checks import demucs_files
    from separator.checks.models import RESIDUE_REDISTRIBUTION, check_job_model_files, release_job_model_files
    from separator.demixers import demucs_runner

    torch.set_num_threads(1)
    try:  # the copy folders' own module, in trees that have one
        from separator.checks import copy_folders as sweeping
    except ImportError:
        sweeping = demucs_files
    sweep = getattr(sweeping, "remove_stale_copies", None)  # none before jobs looked for them
    settings = {"algorithm": None, "nullifySum": RESIDUE_REDISTRIBUTION}
    with tempfile.TemporaryDirectory() as models, tempfile.TemporaryDirectory() as temporary:
        save_demucs_model(Path(models), demucs_runner.model_ids["all_in_one"])
        demucs_runner.demucs_models_path = models
        tempfile.tempdir = temporary
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        for entries in (0, args.entries):
            for index in range(entries):
                Path(temporary, f"other-{index}").touch()
            times = []
            for _ in range(args.runs + 1):
                start = time.perf_counter()
                check_job_model_files(settings)
                release_job_model_files()
                times.append(time.perf_counter() - start)
            print(f"{entries} other entries: {statistics.median(times[1:]) * 1000:.1f} ms "
                  f"(median of {args.runs} jobs' check and end)")
            if sweep is not None:
                times = []
                for _ in range(args.runs):
                    start = time.perf_counter()
                    sweep()
                    times.append(time.perf_counter() - start)
                print(f"{entries} other entries: {statistics.median(times) * 1000:.2f} ms "
                      f"(median of {args.runs} looks for copy folders no job holds)")
        tempfile.tempdir = None
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
