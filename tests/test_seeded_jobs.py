"""Seeded jobs repeat from the first of a process: the job's checks draw from none of the host's generators.

A host that seeds Python's ``random``, NumPy and torch before each job gets
the same stems from every job, the first of the process (whose checks build
the networks they hold the checkpoints to) included, and the generators
after each job are where a job without the checks leaves them.
"""

import json
import os
import random
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import torch

import tiny_roformers as tiny
from separator.checks import model_files
from separator.checks.models import _roformer_checkpoints
from separator.models.qev import melsplit_model, stripe_model


def _states():
    """The states of Python's, NumPy's and torch's global generators, comparable with ``==``."""
    return random.getstate(), np.random.get_state()[1].tobytes(), torch.random.get_rng_state().numpy().tobytes()


@pytest.mark.parametrize("family, configuration", [
    ("band-split", stripe_model.stripe_model_config["model"]),  # the shipped sizes
    ("mel-band", melsplit_model.melsplit_model_config["model"]),
    ("band-split", tiny.TINY_STRIPE_MODEL),
    ("mel-band", tiny.TINY_MELSPLIT_MODEL),
], ids=["band-split", "mel-band", "tiny-band-split", "tiny-mel-band"])
def test_the_checks_network_build_draws_from_no_generator_of_the_host(monkeypatch, family, configuration):
    network_class = _roformer_checkpoints()[family][3]
    monkeypatch.setattr(model_files, "_expected_shapes", {})
    random.seed(5)
    before = _states()
    model_files.network_shapes(network_class, dict(configuration))
    assert _states() == before


def test_a_host_thread_drawing_during_the_check_never_gets_a_number_twice(monkeypatch):
    # The check must not draw from Python's generator, nor set it back after drawing: either way a host
    # thread drawing meanwhile would not get the seeded sequence, one number after the other.
    network_class, configuration = _roformer_checkpoints()["mel-band"][3:]
    monkeypatch.setattr(model_files, "_expected_shapes", {})
    drawn, started, stop = [], threading.Event(), threading.Event()

    def host():
        while not stop.is_set():
            drawn.append(random.getrandbits(32))
            started.set()
            time.sleep(0.0002)

    random.seed(11)
    thread = threading.Thread(target=host)
    thread.start()
    try:
        started.wait(10)
        before = len(drawn)
        model_files.network_shapes(network_class, dict(configuration))
        assert len(drawn) > before  # the host drew while the check built its network
    finally:
        stop.set()
        thread.join(10)
    seeded = random.Random(11)
    assert drawn == [seeded.getrandbits(32) for _ in drawn]


# Two seeded jobs of the hybrid algorithm with the residue pass in one fresh process, on the tiny networks
# and small Demucs model of the benchmark of seeded stems and a master of half a second (one disk chunk);
# prints, per job, a digest of its stems and of the generators' states after it.
SEEDED_JOBS = """
import hashlib, json, random, sys
from pathlib import Path
import numpy as np, soundfile as sf, torch
from job_stems import seeded_job, set_up

folder = Path(sys.argv[1])
se = set_up(folder)
sf.write(folder / "master_PCM_16.wav", np.random.default_rng(0).uniform(-0.3, 0.3, (22050, 2)), 44100,
         subtype="PCM_16")
jobs = []
for job in ("first", "second"):
    seeded_job(se, folder, job, "mel_bs_hybrid_vocals", "ai_distribute_on_drums_and_other", "PCM_16")
    stems = b"".join((folder / f"{job}-{name}.wav").read_bytes() for name in se.STEM_NAMES)
    states = [repr(random.getstate()).encode(), np.random.get_state()[1].tobytes(),
              torch.random.get_rng_state().numpy().tobytes()]
    jobs.append([hashlib.sha256(value).hexdigest() for value in (stems, *states)])
print(json.dumps(jobs))
"""


def test_seeded_jobs_give_the_same_stems_from_the_first_of_a_process(tmp_path):
    tests = Path(__file__).resolve().parent
    env = {**os.environ, "OMP_NUM_THREADS": "1", "PYTHONPATH": str(tests.parent / "bench")}
    env.pop("QEV_DISABLE_BEARTYPE", None)  # the type checks on, as a host runs the engine from its source
    result = subprocess.run([sys.executable, "-c", SEEDED_JOBS, str(tmp_path)], capture_output=True, text=True,
                            timeout=300, check=True, env=env)
    first, second = json.loads(result.stdout.splitlines()[-1])
    # The second job's checks reuse the first's networks' shapes and build none: the first's checks, which
    # did, drew nothing either.
    assert first == second
