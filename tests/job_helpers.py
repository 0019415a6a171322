"""Helpers of the tests that run whole jobs: the master's rate, noise, a chunk-step stand-in, a job on a thread,
a host thread binding generators of its own."""

import os
import random
import stat
import threading
import time

import numpy as np
import pytest

import separator.split_engine as se

RATE = 44100


def _noise(frames, channels=2, seed=0):
    return (np.random.default_rng(seed).uniform(-0.5, 0.5, (channels, frames))).astype(np.float32)


class ChunkDouble:
    """Stand-in for process_chunk_stems: pass-through stems, scripted progress and failures."""

    def __init__(self, progress=(0, 50, 100), failures=None):
        self.progress = progress
        self.failures = failures or {}
        self.calls = []

    def __call__(self, waveform, settings, device, progress_callback_fn):
        self.calls.append((waveform.shape[1], device))
        for value in self.progress:
            progress_callback_fn(value)
        failure = self.failures.get(len(self.calls))
        if failure is not None:
            raise failure
        return {name: waveform.copy() for name in se.STEM_NAMES}


def open_descriptors_of(paths):
    """The descriptors of this process open on any of ``paths`` (listed through /proc)."""
    targets = {os.path.realpath(path) for path in paths}
    found = []
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{descriptor}") in targets:
                found.append(int(descriptor))
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return found


def _unblock_fifos(paths):
    """Open the other end of every FIFO among the paths, so that a job blocked on one goes on."""
    for path in paths.values():
        try:
            if not stat.S_ISFIFO(os.stat(path).st_mode):
                continue
            for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
                try:
                    os.close(os.open(path, flags))
                except OSError:
                    pass
        except OSError:
            pass


# A job still running after this long is taken to be blocked for good (on a FIFO, say): far longer than any job
# of the tests takes on a slow, loaded machine.
_BLOCKED_SECONDS = 600


def _run_within(job, seconds=30):
    """Run the job on a thread; fail the test if it took more than ``seconds`` of this process's CPU time, or (after
    unblocking it) if it is blocked.  CPU time counts the job's work and not the machine's load."""
    outcome = {}

    def run():
        try:
            outcome["result"] = job.run()
        except BaseException as error:  # handed back to the test
            outcome["error"] = error

    start = time.process_time()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(_BLOCKED_SECONDS)
    if thread.is_alive():
        _unblock_fifos(job.paths)
        thread.join(10)
        pytest.fail(f"the job was still running after {_BLOCKED_SECONDS} s")
    used = time.process_time() - start
    assert used < seconds, f"the job took {used:.1f} s of CPU time"
    return outcome


class HostBinding:
    """A host thread that binds a generator of its own to the ``random`` of each of ``modules`` when told to.

    ``bind`` (called at a known point of the job, on its thread) returns once
    the host thread has bound them all, by plain assignment as a host would.
    Generator ``i`` is ``random.Random(seed + i)``.
    """

    def __init__(self, modules, seed=20):
        self.generators = {module: random.Random(seed + i) for i, module in enumerate(modules)}
        self.seed = seed
        self.bound = False

    def bind(self):
        if self.bound:
            return
        self.bound = True

        def host():
            for module, generator in self.generators.items():
                module.random = generator

        thread = threading.Thread(target=host)
        thread.start()
        thread.join(60)

    def untouched(self):
        """Whether each of the host's generators is as the host made it."""
        return all(generator.getstate() == random.Random(self.seed + i).getstate()
                   for i, generator in enumerate(self.generators.values()))
