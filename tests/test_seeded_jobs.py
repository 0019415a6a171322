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


# Two seeded jobs of the hybrid algorithm with the residue pass (tiny networks, a small Demucs model) in one
# fresh process; prints, per job, a digest of its stems and of the generators' states after it.
SEEDED_JOBS = """
import hashlib, json, random, sys
from pathlib import Path
import numpy as np, soundfile as sf, torch
torch.set_num_threads(1)
import separator.split_engine as se
import tiny_roformers as tiny
from model_files import save_demucs_model
from separator.demixers import demucs_runner, melsplit_runner, stripe_runner
from separator.models.qev import melsplit_model, stripe_model

folder = Path(sys.argv[1])
for config, model in ((stripe_model.stripe_model_config, tiny.TINY_STRIPE_MODEL),
                      (melsplit_model.melsplit_model_config, tiny.TINY_MELSPLIT_MODEL)):
    config["audio"]["chunk_size"] = 2250
    config["model"] = dict(model)
stripe_runner.bs_rof_checkpoint = tiny.save_stripe_checkpoint(folder / "stripe.ckpt")
melsplit_runner.melsplit_net_checkpoint = tiny.save_melsplit_checkpoint(folder / "melsplit.ckpt", seed=1)
save_demucs_model(folder / "demucs", demucs_runner.model_ids["all_in_one"])
demucs_runner.demucs_models_path = str(folder / "demucs")
sf.write(folder / "master.wav", np.random.default_rng(0).uniform(-0.3, 0.3, (22050, 2)), 44100, subtype="PCM_16")
settings = {"device": "cpu", "algorithm": "mel_bs_hybrid_vocals", "nullifySum": "ai_distribute_on_drums_and_other"}
jobs = []
for job in range(2):
    paths = {"master": str(folder / "master.wav"),
             **{name: str(folder / f"{job}-{name}.wav") for name in se.STEM_NAMES}}
    random.seed(3)
    np.random.seed(3)
    torch.manual_seed(3)
    se.process_stem_generation(paths, settings, lambda *update: None)
    stems = hashlib.sha256(b"".join(Path(paths[name]).read_bytes() for name in se.STEM_NAMES)).hexdigest()
    states = [hashlib.sha256(repr(random.getstate()).encode()).hexdigest(),
              hashlib.sha256(np.random.get_state()[1].tobytes()).hexdigest(),
              hashlib.sha256(torch.random.get_rng_state().numpy().tobytes()).hexdigest()]
    jobs.append({"stems": stems, "generators": states})
print(json.dumps(jobs))
"""


def test_seeded_jobs_give_the_same_stems_from_the_first_of_a_process(tmp_path):
    tests = Path(__file__).resolve().parent
    env = {**os.environ, "OMP_NUM_THREADS": "1",
           "PYTHONPATH": os.pathsep.join([str(tests.parent), str(tests), str(tests.parent / "examples")])}
    env.pop("QEV_DISABLE_BEARTYPE", None)  # the type checks on, as a host runs the engine from its source
    result = subprocess.run([sys.executable, "-c", SEEDED_JOBS, str(tmp_path)], capture_output=True, text=True,
                            timeout=300, check=True, env=env)
    first, second = json.loads(result.stdout.splitlines()[-1])
    # The second job's checks reuse the first's networks' shapes and build none: the first's checks, which
    # did, drew nothing either.
    assert first == second
