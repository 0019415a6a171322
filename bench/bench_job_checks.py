"""What the checks a job makes before it opens its outputs cost, alone and in a whole job.

The model files are the demo's random-weight ones at the shipped sizes (made
once in --assets by ``assets``).  ``job`` runs one whole job on a generated
master in this process, so that a whole-process timer can compare two
engine trees (``ENGINE_ROOT`` names the tree to import, this one by
default); ``checks`` times the checks alone, the first time in a process
and again.

    .venv/bin/python bench/bench_job_checks.py assets
    .venv/bin/python bench/bench_job_checks.py job --seconds 3 --algorithm bs_roformer --residue
    .venv/bin/python bench/bench_job_checks.py checks --algorithm mel_bs_hybrid_vocals --residue
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("ENGINE_ROOT", str(ROOT)))
sys.path.insert(1, str(ROOT / "examples"))

from demo import asset_paths, build_assets  # noqa: E402
from make_song import SAMPLE_RATE, make_song  # noqa: E402

STEMS = ("drums", "bass", "other", "vocals", "instrumental")


def _environment(assets: Path) -> dict:
    paths = asset_paths(assets.resolve())
    os.environ["BS_ROF_CHECKPOINT"] = str(paths["bs"])
    os.environ["MELSPLIT_NET_CHECKPOINT"] = str(paths["mel"])
    os.environ["DEMUCS_MODELS_PATH"] = str(paths["demucs"])
    return paths


def _job_paths(folder: Path, seconds: float, subtype: str) -> dict:
    import soundfile as sf

    paths = {name: str(folder / f"{name}.wav") for name in ("master", *STEMS)}
    sf.write(paths["master"], make_song(seconds), SAMPLE_RATE, subtype=subtype)
    return paths


def _settings(args) -> dict:
    nullify = "ai_distribute_on_drums_and_other" if args.residue else None
    return {"device": "cpu", "algorithm": args.algorithm, "cpuCores": args.threads, "nullifySum": nullify}


def run_job(args) -> None:
    import torch

    _environment(args.assets)
    torch.set_num_threads(args.threads)
    from separator.split_engine import process_stem_generation

    with tempfile.TemporaryDirectory() as folder:
        paths = _job_paths(Path(folder), args.seconds, args.subtype)
        start = time.perf_counter()
        process_stem_generation(paths, _settings(args), lambda *update: None)
        print(f"job {time.perf_counter() - start:.2f} s, load average {os.getloadavg()[0]:.1f}", file=sys.stderr)


def time_checks(args) -> None:
    import torch

    _environment(args.assets)
    torch.set_num_threads(args.threads)
    from separator import job_checks
    from separator.master_audio import MasterAudio

    with tempfile.TemporaryDirectory() as folder:
        paths = _job_paths(Path(folder), args.seconds, "FLOAT")
        settings = _settings(args)
        for run in range(args.repeats):
            start = time.perf_counter()
            job_checks.check_model_files(paths, settings)
            models = time.perf_counter() - start
            start = time.perf_counter()
            job_checks.check_device("cpu")
            with MasterAudio(paths["master"]) as master_audio:
                count = job_checks.count_non_finite(master_audio.file)
            master = time.perf_counter() - start
            print(f"run {run + 1}: model files {models * 1000:.0f} ms, device and a {args.seconds:.0f} s float "
                  f"master's samples {master * 1000:.0f} ms ({count} not finite), "
                  f"load average {os.getloadavg()[0]:.1f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("assets", "job", "checks"))
    parser.add_argument("--assets", type=Path, default=ROOT / "build" / "demo")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--algorithm", default="bs_roformer",
                        choices=("bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others"))
    parser.add_argument("--residue", action="store_true", help="run the residue clean-up (Demucs) too")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--subtype", default="PCM_16", help="the master's sample format")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if args.what == "assets":
        build_assets(_environment(args.assets))
    elif args.what == "job":
        run_job(args)
    else:
        time_checks(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
