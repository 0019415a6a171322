import os
import sys
import tempfile
from pathlib import Path

import pytest

# The example scripts' helpers (song generator, locally made model files) serve the tests too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))


@pytest.fixture(autouse=True)
def machine_memory_left_out(request, monkeypatch):
    """The Demucs check of every test sees no limit on memory but the address-space limit of its process and what
    the test sets (``room``): the machine's available memory and the control group the tests run in are left out, so
    that no outcome depends on how much memory the machine has free.  The tests of those readers themselves are
    marked ``machine_memory``."""
    if request.node.get_closest_marker("machine_memory") is None:
        from separator.checks import memory_room

        monkeypatch.setattr(memory_room, "cgroup_room", lambda: None)
        monkeypatch.setattr(memory_room, "available_memory", lambda: None)


@pytest.fixture
def room(monkeypatch):
    """``room(size)`` makes the process's memory, as the Demucs check reads it, ``size`` bytes under an
    address-space limit of that size, with no control-group limit and no available memory told."""
    from separator.checks import memory_room

    def set_room(size):
        text = f"its address-space limit of {size / 2**30:.1f} GiB, 0.0 GiB in use"
        monkeypatch.setattr(memory_room, "address_space_room", lambda: (size, text))
        monkeypatch.setattr(memory_room, "cgroup_room", lambda: None)
        monkeypatch.setattr(memory_room, "available_memory", lambda: None)

    return set_room


# Jobs through process_stem_generation.  The engine is imported when one of
# these fixtures is first set up, not when the tests are collected: importing
# it replaces the built-in print and sets up the heap.


@pytest.fixture
def events(monkeypatch):
    """Record cache clearing and memory release in the engine's namespace."""
    import separator.split_engine as se

    log = []
    for name in ("clear_bs_rof_cache", "clear_mel_band_cache", "clear_demucs_cache", "cleanup_memory"):
        monkeypatch.setattr(se, name, lambda name=name: log.append(name))
    return log


@pytest.fixture
def job(tmp_path, events, monkeypatch):
    """Build the path dictionary, a status recorder and a master WAV; the checkpoints a job checks."""
    import soundfile as sf

    import separator.split_engine as se
    import tiny_roformers as tiny
    from job_helpers import RATE

    tiny.use_tiny_checkpoints(monkeypatch, tmp_path / "checkpoints")

    class Job:
        def __init__(self):
            self.statuses = []
            self.paths = {name: str(tmp_path / f"{name}.wav") for name in ("master", *se.STEM_NAMES)}

        def status(self, progress, message, status):
            assert type(progress) is int
            self.statuses.append((progress, message, status))

        def write_master(self, data, rate=RATE):
            sf.write(self.paths["master"], data.T, rate, subtype="PCM_16")
            return sf.read(self.paths["master"], dtype="float32", always_2d=True)[0].T

        def run(self, settings=None, **kwargs):
            settings = settings or {"device": "cpu", "algorithm": "bs_roformer", "nullifySum": None}
            return se.process_stem_generation(self.paths, settings, self.status, **kwargs)

        def stem(self, name):
            data, rate = sf.read(self.paths[name], dtype="float32", always_2d=True)
            assert rate == RATE and sf.info(self.paths[name]).subtype == "PCM_16"
            return data.T

    return Job()


def _share_the_cores():
    """In a worker of a parallel run, PyTorch's own threads: the worker's share of the cores it may run on.

    By default each process starts a thread for every core, so that the
    workers of a run on every core start that many threads each, which then
    wait for each other's turn on the cores (a network's forward takes
    several times the CPU time it takes alone).  A test that wants another
    count sets it; the processes a test starts keep PyTorch's default."""
    workers = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
    if workers is None:
        return
    import torch

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    torch.set_num_threads(max(1, cores // int(workers)))


# Each test process (each worker of a parallel run) has a temporary directory of its own, for the
# processes it starts too: a job removes the copy folders of jobs that no longer run, which must be this
# process's alone, and the tests count what is left there.  It is set when pytest is configured, before any
# test module is imported, so that what a module reads from the environment or the temporary directory at
# import is the private one.
_saved_temporary_directory = None


@pytest.hookimpl(trylast=True)  # once pytest's own temporary directories are set up
def pytest_configure(config):
    global _saved_temporary_directory
    _share_the_cores()
    _saved_temporary_directory = tempfile.tempdir, os.environ.get("TMPDIR")
    directory = config._tmp_path_factory.mktemp("tmp")
    tempfile.tempdir = str(directory)
    os.environ["TMPDIR"] = str(directory)


def pytest_unconfigure(config):
    if _saved_temporary_directory is None:
        return
    tempfile.tempdir, variable = _saved_temporary_directory
    if variable is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = variable


def pytest_collection_modifyitems(config, items):
    """The tests marked slow first, then the others, each in the order collected: the workers of a parallel
    run take tests in this order, so that none is left running a long test alone at the end."""
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)
