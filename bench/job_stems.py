"""Stems of small seeded jobs, to compare two engine trees file by file.

Tiny networks (the tests' configurations, windows of 2250 samples) and a
small Demucs model, every algorithm with the residue pass off and on, on a
16-bit and a float master of 2.5 s, one-second disk chunks; Python's
``random``, NumPy and torch are seeded before each job.  ``ENGINE_ROOT``
names the tree to import (this one by default):

    env ENGINE_ROOT=/path/to/other/tree .venv/bin/python bench/job_stems.py /tmp/stems-before
    .venv/bin/python bench/job_stems.py /tmp/stems-after
    cmp each /tmp/stems-before/*-*.wav with its namesake in /tmp/stems-after
"""

import os
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("ENGINE_ROOT", str(ROOT)))
sys.path.insert(1, str(ROOT / "tests"))
sys.path.insert(2, str(ROOT / "examples"))

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
import torch  # noqa: E402

import tiny_roformers as tiny  # noqa: E402
from model_files import save_demucs_model  # noqa: E402

ALGORITHMS = ("bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others")


def set_up(out: Path):
    """Tiny checkpoints, a small Demucs model and both masters in ``out``; the engine's module, imported."""
    out.mkdir(parents=True, exist_ok=True)
    import separator.split_engine as se
    from separator.demixers import demucs_runner, melsplit_runner, stripe_runner
    from separator.models.qev import melsplit_model, stripe_model

    for config, model in ((stripe_model.stripe_model_config, tiny.TINY_STRIPE_MODEL),
                          (melsplit_model.melsplit_model_config, tiny.TINY_MELSPLIT_MODEL)):
        config["audio"]["chunk_size"] = 2250
        config["model"] = dict(model)
    stripe_runner.bs_rof_checkpoint = tiny.save_stripe_checkpoint(out / "stripe.ckpt")
    melsplit_runner.melsplit_net_checkpoint = tiny.save_melsplit_checkpoint(out / "melsplit.ckpt", seed=1)
    save_demucs_model(out / "demucs", demucs_runner.model_ids["all_in_one"])
    demucs_runner.demucs_models_path = str(out / "demucs")
    torch.set_num_threads(1)

    t = np.arange(int(2.5 * 44100)) / 44100
    noise = 0.01 * np.random.default_rng(0).standard_normal((2, t.size))
    audio = (np.stack([0.1 * np.sin(2 * np.pi * 220 * t), 0.1 * np.sin(2 * np.pi * 330 * t)]) + noise)
    for subtype in ("PCM_16", "FLOAT"):
        sf.write(out / f"master_{subtype}.wav", audio.T.astype(np.float32), 44100, subtype=subtype)
    return se


def seeded_job(se, out: Path, tag: str, algorithm: str, nullify, subtype: str) -> None:
    """One job on the master of ``subtype``, its stems named ``{tag}-{stem}.wav``, the three generators seeded."""
    paths = {"master": str(out / f"master_{subtype}.wav")}
    paths.update({name: str(out / f"{tag}-{name}.wav") for name in se.STEM_NAMES})
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    settings = {"device": "cpu", "algorithm": algorithm, "nullifySum": nullify}
    se.process_stem_generation(paths, settings, lambda *update: None, disk_chunk_seconds=1)


def main() -> int:
    out = Path(sys.argv[1])
    se = set_up(out)
    for algorithm in ALGORITHMS:
        for nullify in (None, "ai_distribute_on_drums_and_other"):
            for subtype in ("PCM_16", "FLOAT"):
                seeded_job(se, out, f"{algorithm}-{nullify}-{subtype}", algorithm, nullify, subtype)
    return 0


if __name__ == "__main__":
    sys.exit(main())
