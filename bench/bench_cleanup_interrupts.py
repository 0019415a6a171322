"""Ctrl-C pressed again and again while a job cleans up: the descriptors it leaves open.

A host runs jobs one after the other in one process, on the main thread.
Each job's stems are its master passed through (no network runs; the
band-split checkpoint it checks is tiny), on a 120 s master.  As soon as
the job has written its last frames, a train of interrupts starts: a
handler on SIGALRM's timer, raising KeyboardInterrupt as Ctrl-C's does,
fires every 2 ms, ``SHOTS`` times (6 unless the environment says), wherever
the job's clean-up is.  After the 25 jobs, once the last train is over, the
script counts the process's open descriptors.  ``ENGINE_ROOT`` names the
tree to import (this one by default):

    env ENGINE_ROOT=/path/to/other/tree .venv/bin/python bench/bench_cleanup_interrupts.py
    env SHOTS=100 .venv/bin/python bench/bench_cleanup_interrupts.py
"""

import json
import os
import random
import signal
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("ENGINE_ROOT", str(ROOT)))
sys.path.insert(1, str(ROOT / "tests"))

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
import torch  # noqa: E402

TRIALS = 25
SHOTS = int(os.environ.get("SHOTS", "6"))
INTERVAL = 0.002
MASTER_SECONDS = 120


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd")) - 1  # the listing's own


def main() -> int:
    torch.set_num_threads(1)
    import separator.split_engine as se
    import tiny_roformers as tiny
    from separator.demixers import stripe_runner
    from separator.models.qev import stripe_model

    folder = Path(tempfile.mkdtemp(prefix="bench-cleanup-"))
    stripe_model.stripe_model_config["model"] = dict(tiny.TINY_STRIPE_MODEL)
    stripe_runner.bs_rof_checkpoint = tiny.save_stripe_checkpoint(folder / "stripe.ckpt")
    master = folder / "master.wav"
    noise = np.random.default_rng(0).uniform(-0.3, 0.3, (MASTER_SECONDS * 44100, 2)).astype(np.float32)
    sf.write(master, noise, 44100, subtype="PCM_16")
    del noise
    paths = {"master": str(master), **{name: str(folder / f"{name}.wav") for name in se.STEM_NAMES}}
    settings = {"algorithm": "bs_roformer", "device": "cpu", "cpuCores": 1, "nullifySum": None}

    def pass_through(waveform, settings, device, progress_callback_fn):
        return {name: waveform.copy() for name in se.STEM_NAMES}

    se.process_chunk_stems = pass_through
    shots = [0]

    def interrupt(signum, frame):
        shots[0] -= 1
        if shots[0] <= 0:
            signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    flush_held_tails = se.flush_held_tails

    def then_interrupt(*args, **kwargs):
        flush_held_tails(*args, **kwargs)
        if not armed:
            return
        shots[0] = SHOTS
        signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-4, INTERVAL), INTERVAL)

    se.flush_held_tails = then_interrupt
    armed = []
    se.process_stem_generation(paths, settings, lambda *update: None)  # a first job, not interrupted
    descriptors_before = open_descriptors()
    armed.append(True)

    random.seed(0)
    interrupted = 0
    for _ in range(TRIALS):
        try:
            try:
                se.process_stem_generation(paths, settings, lambda *update: None)
            finally:
                while shots[0] > 0:  # the rest of the train lands here, outside the job
                    try:
                        time.sleep(INTERVAL)
                    except KeyboardInterrupt:
                        pass
        except KeyboardInterrupt:
            interrupted += 1
    print(json.dumps({
        "trials": TRIALS, "interrupted": interrupted,
        "descriptors_before": descriptors_before, "descriptors_after": open_descriptors(),
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
