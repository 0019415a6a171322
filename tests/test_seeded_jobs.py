"""Seeded jobs repeat, and leave the host's generators as they found them.

A host that seeds Python's ``random``, NumPy and torch before each job gets
the same stems from every job, the first of the process (whose checks build
the networks they hold the checkpoints to) included.  Every draw of the job
comes from copies of the host's generators taken when it starts: after the
job, the host's are as it left them, and a host thread drawing during the
job gets the seeded sequence, one number after the other.
"""

import json
import os
import random
import subprocess
import sys
import threading
import time
from pathlib import Path

import demucs.apply
import demucs.transformer
import numpy as np
import pytest
import torch
import torch.nn as nn
from demucs.transformer import CrossTransformerEncoder
from ml_collections import ConfigDict

import demucs_packages
import separator.split_engine as se
import tiny_roformers as tiny
from job_helpers import HostBinding, _noise
from separator.checks import model_files
from separator.checks.models import _roformer_checkpoints
from separator.demixers import demucs_runner
from separator.helpers import job_generators
from separator.models.qev import melsplit_model, stripe_model
from separator.net_tools import demix
from separator.utils import typecheck_shim as shim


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


class _Echo(nn.Module):
    """A one-instrument network that answers with its input and keeps every batch, dither included."""

    def __init__(self):
        super().__init__()
        self.batches = []

    def forward(self, x):
        self.batches.append(x.clone())
        return x[:, None]


_WINDOWS = ConfigDict({"audio": {"chunk_size": 1000}, "inference": {"batch_size": 1, "num_overlap": 1},
                       "training": {"instruments": ["vocals"]}})


def _separation_draws():
    """The draws a job's separation makes: the networks' dither (three windows), then the Demucs library's shift
    and positional-embedding shift (through the ``random`` of the engine's copies of its modules) and a type
    check's sample."""
    network = _Echo()
    demix(_WINDOWS, network, torch.zeros(2, 2500), "cpu", "roformer")
    python = [demucs_runner._RANDOM.randint(0, 2 ** 30), demucs_runner._RANDOM.randrange(2 ** 30),
              shim._draw_bits(32)]
    return torch.cat(network.batches), python


class _DrawingStripe:
    """Band-split double that makes the separation's draws (after waiting for ``wait``, if given) and returns
    pass-through stems, or raises ``failure``."""

    def __init__(self, failure=None, wait=None):
        self.failure, self.wait, self.draws = failure, wait, []

    def __call__(self, mix, device, progress_callback_fn):
        for _ in range(3):
            if self.wait is not None:
                self.wait()
            self.draws.append(_separation_draws())
        if self.failure is not None:
            raise self.failure
        audio = mix.float().numpy()
        zeros = np.zeros_like(audio)
        return {"bass": audio, "drums": audio, "other": audio, "vocals": audio, "guitar": zeros, "piano": zeros}


def _seed(seed):
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def _assert_same_draws(got, expected):
    assert len(got) == len(expected)
    for (dither, python), (expected_dither, expected_python) in zip(got, expected):
        assert torch.equal(dither, expected_dither)  # bit for bit
        assert python == expected_python


@pytest.mark.parametrize("failure", [None, RuntimeError("separation failed"), KeyboardInterrupt()],
                         ids=["completed", "failed", "ctrl-c"])
def test_a_job_draws_the_seeded_numbers_and_leaves_the_generators_as_it_found_them(job, monkeypatch, failure):
    job.write_master(_noise(1000))
    stripe = _DrawingStripe(failure)
    monkeypatch.setattr(se, "stripe_runner", stripe)
    _seed(7)
    before = _states()
    if failure is None:
        job.run()
    else:
        with pytest.raises(type(failure)):
            job.run()
    assert _states() == before
    _seed(7)
    _assert_same_draws(stripe.draws, [_separation_draws() for _ in range(3)])
    # Outside a job the draws are the host's again.
    _seed(7)
    _separation_draws()
    assert _states() != before


def test_a_host_thread_drawing_during_a_job_gets_the_seeded_sequence(job, monkeypatch):
    # The host thread starts drawing once the job runs, and the job draws only after the host has drawn again.
    drawn, go, stop = [], threading.Event(), threading.Event()

    def host():
        go.wait(10)
        while not stop.is_set():
            drawn.append((random.getrandbits(32), torch.randn(2)))
            time.sleep(0.0005)

    def after_the_host_draws():
        go.set()
        count = len(drawn)
        deadline = time.monotonic() + 10
        while len(drawn) == count and time.monotonic() < deadline:
            time.sleep(0.0005)

    job.write_master(_noise(1000))
    stripe = _DrawingStripe(wait=after_the_host_draws)
    monkeypatch.setattr(se, "stripe_runner", stripe)
    _seed(11)
    thread = threading.Thread(target=host)
    thread.start()
    try:
        job.run()
    finally:
        stop.set()
        thread.join(10)
    assert len(drawn) > 3
    python, generator = random.Random(11), torch.Generator().manual_seed(11)
    for bits, noise in drawn:
        assert bits == python.getrandbits(32)
        assert torch.equal(noise, torch.randn(2, generator=generator))
    # The job's draws are those of the host's generators as they were when it started.
    _seed(11)
    _assert_same_draws(stripe.draws, [_separation_draws() for _ in range(3)])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_the_dither_off_the_cpu_is_the_cpu_draw_moved_to_the_device(monkeypatch, dtype):
    # A job's dither is drawn on the CPU from its generator and moved to the batch's device (the meta device
    # stands in for an accelerator): the job's next draw on the CPU follows it in the seeded sequence.
    moves = []
    real_to = torch.Tensor.to

    def to(tensor, *args, **kwargs):
        moves.append((tensor.device.type, args, kwargs))
        return real_to(tensor, *args, **kwargs)

    monkeypatch.setattr(torch.Tensor, "to", to)
    result = {}

    def in_a_job():
        job_generators.take_host_copies()
        try:
            result["meta"] = job_generators.dither_like(torch.empty(2, 3, dtype=dtype, device="meta"))
            result["cpu"] = job_generators.dither_like(torch.empty(2, 3, dtype=dtype))
        finally:
            job_generators.drop()

    torch.manual_seed(5)
    before = _states()
    thread = threading.Thread(target=in_a_job)
    thread.start()
    thread.join(10)
    assert _states() == before
    meta = result["meta"]
    assert meta.device.type == "meta" and meta.dtype == dtype and meta.shape == (2, 3)
    assert moves == [("cpu", (torch.device("meta"),), {})]
    seeded = torch.Generator().manual_seed(5)
    torch.randn(2, 3, generator=seeded, dtype=dtype)
    assert torch.equal(result["cpu"], torch.randn(2, 3, generator=seeded, dtype=dtype))


def test_the_engines_random_is_the_jobs_generator_on_its_thread_and_pythons_on_every_other(monkeypatch):
    """Generators the host binds in the library's modules are drawn from on no thread."""
    host = {module: random.Random(9) for module in (demucs.apply, demucs.transformer)}
    for module, generator in host.items():
        monkeypatch.setattr(module, "random", generator)
    drawn = {}

    def in_a_job():
        job_generators.take_host_copies()
        try:
            drawn["job"] = demucs_runner._RANDOM.getrandbits(32)
            drawn["off the job's thread"] = _on_another_thread(lambda: demucs_runner._RANDOM.getrandbits(32))
        finally:
            job_generators.drop()

    random.seed(4)
    _on_another_thread(in_a_job)
    seeded = random.Random(4)
    first = seeded.getrandbits(32)
    # Each is the first draw of its own generator: the job's copy, and Python's, which the job left alone.
    assert drawn == {"job": first, "off the job's thread": first}
    assert random.getrandbits(32) == seeded.getrandbits(32)
    assert all(generator.getstate() == random.Random(9).getstate() for generator in host.values())


def _small_htdemucs(seed=0):
    from demucs.htdemucs import HTDemucs

    torch.manual_seed(seed)
    return HTDemucs(**demucs_packages.SMALL).eval()


def _small_bag():
    from demucs.apply import BagOfModels

    return BagOfModels([_small_htdemucs(0), _small_htdemucs(1)])


@pytest.mark.parametrize("rebound, build", [
    ((demucs.apply,), _small_htdemucs),  # each pass's shift
    ((demucs.transformer,), _small_htdemucs),  # the positional embedding's shift, at every forward
    ((demucs.apply, demucs.transformer), _small_htdemucs),
    ((demucs.apply, demucs.transformer), _small_bag),
], ids=["apply", "transformer", "both", "both-bag"])
def test_a_generator_the_host_binds_during_a_job_is_the_hosts_alone(monkeypatch, rebound, build):
    """Bound from a host thread between two of the job's draws: the job keeps drawing from its own.

    A bag's separation loop calls itself for each of its models, and draws
    each model's shifts in that call.
    """
    for module in (demucs.apply, demucs.transformer):
        monkeypatch.setattr(module, "random", module.random)  # bound back after the test
    model = build()
    demucs_runner._draw_from_the_job(model)
    transformers = [module for module in model.modules() if isinstance(module, CrossTransformerEncoder)]
    mix = torch.randn(1, 2, 11025, generator=torch.Generator().manual_seed(1))

    def separate(at_each_forward):
        hooks = [transformer.register_forward_pre_hook(lambda *_: at_each_forward()) for transformer in transformers]
        random.seed(3)
        python = random.getstate()

        def in_a_job():
            job_generators.take_host_copies()
            try:
                with torch.no_grad():
                    return demucs_runner._apply.apply_model(model, mix, shifts=2)
            finally:
                job_generators.drop()

        try:
            return _on_another_thread(in_a_job)
        finally:
            for hook in hooks:
                hook.remove()
            assert random.getstate() == python

    undisturbed = separate(lambda: None)
    # The engine's copies separate as the library does from the same numbers.
    random.seed(3)
    with torch.no_grad():
        assert torch.equal(undisturbed, demucs.apply.apply_model(model, mix, shifts=2))
    host = HostBinding(rebound)
    disturbed = separate(host.bind)
    assert host.bound
    assert torch.equal(disturbed, undisturbed)
    assert host.untouched()
    # Off the job's thread, the host draws from what it bound.
    for i, module in enumerate(host.generators):
        assert module.random.getrandbits(32) == random.Random(host.seed + i).getrandbits(32)


def _on_another_thread(function):
    result = []
    thread = threading.Thread(target=lambda: result.append(function()))
    thread.start()
    thread.join(60)
    return result[0]


# A host that binds a generator of its own for the Demucs library, then imports the engine: its seeded
# separations, before and after the import, draw from its generator alone.  Prints whether the outputs,
# the states of the host's generator after each and Python's own ``random`` around them are alike.
HOST_GENERATOR = """
import json, random
import torch, demucs.apply, demucs.transformer
from demucs.htdemucs import HTDemucs

torch.manual_seed(0)
model = HTDemucs(sources=["drums", "bass", "other", "vocals"], channels=4, depth=2, nfft=512, t_layers=1,
                 t_heads=1, dconv_depth=1, dconv_comp=2, segment=1).eval()
mix = torch.randn(1, 2, 11025, generator=torch.Generator().manual_seed(1))
host = random.Random(9)
demucs.apply.random = demucs.transformer.random = host

def separated():
    host.seed(9)
    python = random.getstate()
    with torch.no_grad():
        out = demucs.apply.apply_model(model, mix, shifts=2)
    return out, host.getstate(), random.getstate() == python

torch.set_num_threads(1)
alone = separated()
import separator.split_engine
with_the_engine = separated()
print(json.dumps({"same separation": torch.equal(alone[0], with_the_engine[0]),
                  "host's generator drawn alike": alone[1] == with_the_engine[1],
                  "Python's random untouched": alone[2] and with_the_engine[2]}))
"""


def test_a_host_that_binds_its_own_demucs_generator_before_the_import_keeps_its_separations():
    tests = Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", HOST_GENERATOR], capture_output=True, text=True, timeout=300,
                            check=True, cwd=tests.parent, env={**os.environ, "OMP_NUM_THREADS": "1"})
    report = json.loads(result.stdout.splitlines()[-1])
    assert report == {"same separation": True, "host's generator drawn alike": True,
                      "Python's random untouched": True}


# A host that uses the library, then imports the engine: the library's modules and classes that a job runs
# are as they were, name by name, and the host's ``random`` names look as they did.  Prints whether they are.
LIBRARY_AS_IT_WAS = """
import inspect, json, random
import demucs.api, demucs.apply, demucs.transformer
from demucs.transformer import CrossTransformerEncoder

owners = (demucs.apply, demucs.transformer, demucs.api, demucs.api.Separator, CrossTransformerEncoder)

def namespaces():
    return [(type(owner), dict(vars(owner))) for owner in owners]

def source(value):
    try:
        return inspect.getsource(value)
    except TypeError as error:
        return repr(error)

def looks():
    return [(type(module).__name__, getattr(module.random, "__name__", None), dir(module.random),
             source(module.random)) for module in (demucs.apply, demucs.transformer)]

before, looked = namespaces(), looks()
import separator.split_engine
after = namespaces()
print(json.dumps({
    "same types and names": all(kind is kind_after and names.keys() == names_after.keys()
                                for (kind, names), (kind_after, names_after) in zip(before, after)),
    "same objects": all(names_after.get(name) is value
                        for (_kind, names), (_kind_after, names_after) in zip(before, after)
                        for name, value in names.items()),
    "looks alike": looks() == looked,
    "random is random": demucs.apply.random is random and demucs.transformer.random is random,
}))
"""


def test_importing_the_engine_leaves_the_librarys_modules_as_they_were():
    tests = Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", LIBRARY_AS_IT_WAS], capture_output=True, text=True, timeout=300,
                            check=True, cwd=tests.parent)
    report = json.loads(result.stdout.splitlines()[-1])
    assert report == {"same types and names": True, "same objects": True, "looks alike": True,
                      "random is random": True}


# Seeded jobs of the hybrid algorithm in one fresh process, on the tiny networks and small Demucs model of
# the benchmark of seeded stems and a master of half a second (one disk chunk): two without the residue pass
# and two with it, then one with it while a host thread draws from Python's and torch's generators.  Prints,
# per job, a digest of its stems and of the generators' states before and after it, then whether the host
# thread got the seeded sequences.
SEEDED_JOBS = """
import hashlib, json, random, sys, threading, time
from pathlib import Path
import numpy as np, soundfile as sf, torch
from job_stems import seeded_job, set_up

folder = Path(sys.argv[1])
se = set_up(folder)
sf.write(folder / "master_PCM_16.wav", np.random.default_rng(0).uniform(-0.3, 0.3, (22050, 2)), 44100,
         subtype="PCM_16")

def states():
    return [hashlib.sha256(value).hexdigest() for value in (
        repr(random.getstate()).encode(), np.random.get_state()[1].tobytes(),
        torch.random.get_rng_state().numpy().tobytes())]

jobs = []
for tag, nullify in (("a", None), ("b", None), ("c", "ai_distribute_on_drums_and_other"),
                     ("d", "ai_distribute_on_drums_and_other")):
    random.seed(0); np.random.seed(0); torch.manual_seed(0)
    before = states()
    seeded_job(se, folder, tag, "mel_bs_hybrid_vocals", nullify, "PCM_16")
    stems = b"".join((folder / f"{tag}-{name}.wav").read_bytes() for name in se.STEM_NAMES)
    jobs.append([nullify, hashlib.sha256(stems).hexdigest(), before, states()])

drawn, stop, during = [], threading.Event(), []
def host():
    while not stop.is_set():
        drawn.append((random.getrandbits(32), torch.randn(1).item()))
        time.sleep(0.001)
thread = threading.Thread(target=host)
real_job = se._generate_stems
def counted(*args):
    during.append(len(drawn))
    try:
        return real_job(*args)
    finally:
        during.append(len(drawn))
se._generate_stems = counted
random.seed(0); np.random.seed(0); torch.manual_seed(0)
thread.start()
try:
    se.process_stem_generation({"master": str(folder / "master_PCM_16.wav"),
                                **{name: str(folder / f"e-{name}.wav") for name in se.STEM_NAMES}},
                               {"device": "cpu", "algorithm": "mel_bs_hybrid_vocals",
                                "nullifySum": "ai_distribute_on_drums_and_other"}, lambda *update: None,
                               disk_chunk_seconds=1)
finally:
    stop.set()
    thread.join(10)
python, generator = random.Random(0), torch.Generator().manual_seed(0)
seeded = all(bits == python.getrandbits(32) and noise == torch.randn(1, generator=generator).item()
             for bits, noise in drawn)

# The host reloads the library's modules that draw from ``random``: the next job draws as before.
import importlib, demucs.apply, demucs.transformer
se._generate_stems = real_job
importlib.reload(demucs.apply)
importlib.reload(demucs.transformer)
random.seed(0); np.random.seed(0); torch.manual_seed(0)
before = states()
seeded_job(se, folder, "f", "mel_bs_hybrid_vocals", "ai_distribute_on_drums_and_other", "PCM_16")
stems = b"".join((folder / f"f-{name}.wav").read_bytes() for name in se.STEM_NAMES)
reloaded = [hashlib.sha256(stems).hexdigest(), before, states()]
print(json.dumps({"jobs": jobs, "drawn during the job": during[1] - during[0], "host got the seeded": seeded,
                  "after a reload": reloaded}))
"""


@pytest.mark.slow
def test_seeded_jobs_repeat_and_leave_the_generators_as_they_found_them(tmp_path):
    tests = Path(__file__).resolve().parent
    env = {**os.environ, "OMP_NUM_THREADS": "1", "PYTHONPATH": str(tests.parent / "bench")}
    env.pop("QEV_DISABLE_BEARTYPE", None)  # the type checks on, as a host runs the engine from its source
    result = subprocess.run([sys.executable, "-c", SEEDED_JOBS, str(tmp_path)], capture_output=True, text=True,
                            timeout=300, check=True, env=env)
    report = json.loads(result.stdout.splitlines()[-1])
    jobs = report["jobs"]
    for _nullify, _stems, before, after in jobs:
        assert after == before
    # The first job of the process repeats too: the second's checks reuse the first's networks' shapes and
    # build none, and the first's checks, which did, drew nothing.
    assert jobs[0][1] == jobs[1][1] and jobs[2][1] == jobs[3][1] and jobs[0][1] != jobs[2][1]
    assert report["drawn during the job"] > 0
    assert report["host got the seeded"]
    stems, before, after = report["after a reload"]
    assert stems == jobs[2][1] and after == before
