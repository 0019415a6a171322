"""A host that runs many jobs in one process, on worker threads: what a job leaves behind.

Real band-split loading and demixing on a tiny configuration: the model
cache, the checkpoint file on disk, the frames of a failed job's traceback,
and the stems of a job run on another thread.
"""

import contextvars
import functools
import gc
import threading
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import torch

import separator.split_engine as se
import tiny_roformers as tiny
from separator.demixers import stripe_runner
from separator.models.qev import stripe_model

RATE = 44100
WINDOW = 2250


class HostError(Exception):
    pass


@pytest.fixture(autouse=True)
def engine(monkeypatch, tmp_path):
    tiny.shrink_stripe(monkeypatch)["audio"]["chunk_size"] = WINDOW
    checkpoint = tmp_path / "stripe.ckpt"
    tiny.save_stripe_checkpoint(checkpoint, seed=0)
    monkeypatch.setattr(stripe_runner, "bs_rof_checkpoint", str(checkpoint))
    monkeypatch.setattr(stripe_runner, "previous_device", None)
    gc.freeze()  # the engine's collections then skip the test session's objects
    with tiny.one_thread():
        yield checkpoint
    gc.unfreeze()
    stripe_model.clear_model_cache()


@pytest.fixture
def paths(tmp_path):
    paths = {name: str(tmp_path / f"{name}.wav") for name in ("master", *se.STEM_NAMES)}
    noise = np.random.default_rng(0).uniform(-0.3, 0.3, (8000, 2)).astype(np.float32)
    sf.write(paths["master"], noise, RATE, subtype="PCM_16")
    return paths


SETTINGS = {"algorithm": "bs_roformer", "device": "cpu", "cpuCores": 1, "nullifySum": None}


def quiet(*update):
    pass


def raise_on_progress(error):
    """A status callback that raises ``error`` at the first progress report, once a model is loaded."""

    def status(progress, message, state):
        if message.startswith("Processing chunk"):
            raise error

    return status


@pytest.mark.parametrize("status, settings, error", [
    (quiet, SETTINGS, None),
    (raise_on_progress(HostError("status store down")), SETTINGS, HostError),
    (raise_on_progress(KeyboardInterrupt()), SETTINGS, KeyboardInterrupt),
    # read after the chunk was separated: the model was loaded and ran
    (quiet, {key: value for key, value in SETTINGS.items() if key != "nullifySum"}, KeyError),
], ids=["finished", "callback-raises", "interrupted", "later-error"])
def test_next_job_loads_the_checkpoint_replaced_after_a_job(engine, paths, status, settings, error):
    if error is None:
        se.process_stem_generation(paths, settings, status)
    else:
        with pytest.raises(error):
            se.process_stem_generation(paths, settings, status)

    tiny.save_stripe_checkpoint(engine, seed=1)  # replaced on disk between the jobs
    se.process_stem_generation(paths, SETTINGS, quiet)
    after_replacement = sf.read(paths["vocals"], dtype="int16")[0]

    stripe_model.clear_model_cache()
    se.process_stem_generation(paths, SETTINGS, quiet)
    from_new_checkpoint = sf.read(paths["vocals"], dtype="int16")[0]
    # Equal within a 16-bit step (the float rounding of two loads); another model differs everywhere.
    np.testing.assert_allclose(after_replacement, from_new_checkpoint, rtol=0, atol=1)


# ---------------------------------------------------------------------------
# The frames of a failed job's traceback
# ---------------------------------------------------------------------------

def _report_to_store(progress, message):
    store_connection = f"store for {message}"  # what an error reporter wants to see
    if message.startswith("Processing chunk"):
        raise HostError(store_connection)


def host_function(progress, message, state):
    callback_state = ("function", progress)
    _report_to_store(progress, message)


class HostReporter:
    def report(self, progress, message, state):
        callback_state = ("method", progress)
        _report_to_store(progress, message)

    def __call__(self, progress, message, state):
        callback_state = ("object", progress)
        _report_to_store(progress, message)


def host_with_context(context, progress, message, state):
    callback_state = (context, progress)
    _report_to_store(progress, message)


def run_host_job(paths, callback):
    """The host's own frame around the call, with a variable of its own."""
    job_record = {"id": 7}
    try:
        se.process_stem_generation(paths, SETTINGS, callback)
    except HostError as error:
        return error
    raise AssertionError("the job did not fail")


@pytest.mark.parametrize("callback", [
    host_function,
    HostReporter().report,
    HostReporter(),
    functools.partial(host_with_context, "partial"),
    # How hosts carry a request's context into a worker: the callback runs inside the context's run.
    functools.partial(contextvars.copy_context().run, host_function),
    functools.lru_cache(maxsize=None)(host_function),
    functools.partial(contextvars.copy_context().run, functools.partial(host_with_context, "both")),
], ids=["function", "bound-method", "callable-object", "partial", "context-run", "lru-cache",
        "context-run-of-partial"])
def test_failed_job_clears_its_own_frames_and_keeps_the_hosts(paths, callback):
    error = run_host_job(paths, callback)

    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    by_name = {frame.f_code.co_name: frame for frame in frames}

    # The host's frames: the caller's, the callback's and the one it called.
    assert by_name["run_host_job"].f_locals["job_record"] == {"id": 7}
    callback_frame = next(frame for frame in frames if "callback_state" in frame.f_locals)
    assert callback_frame.f_locals["callback_state"][1] == 3
    assert by_name["_report_to_store"].f_locals["store_connection"] == "store for Processing chunk 1/1..."

    # The job's frames, down to the call of the callback, lost theirs; the entry's own frame
    # was still running and holds only the host's arguments.
    engine_frames = [frame for frame in frames if frame.f_globals.get("__name__", "").startswith("separator.")
                     and frame.f_code.co_name != "process_stem_generation"]
    assert {"_generate_stems", "stripe_runner", "demix"} <= {frame.f_code.co_name for frame in engine_frames}
    assert [(frame.f_code.co_name, sorted(frame.f_locals)) for frame in engine_frames if frame.f_locals] == []


def test_failed_network_leaves_no_model_in_the_traceback(paths, monkeypatch):
    """A network that fails deep inside the tensor library: no frame of the traceback keeps the model."""
    def failing_forward(self, x):
        raise RuntimeError("network failed")

    monkeypatch.setattr(stripe_model.BSRoformerWrapper, "forward", failing_forward)
    with pytest.raises(RuntimeError, match="network failed") as caught:
        se.process_stem_generation(paths, SETTINGS, quiet)

    tb = caught.value.__traceback__
    while tb is not None:
        assert not any(isinstance(value, torch.nn.Module) for value in tb.tb_frame.f_locals.values()), (
            tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert stripe_model._model_instance is None


def test_job_on_a_worker_thread_writes_the_stems_of_the_main_thread(paths):
    se.process_stem_generation(paths, SETTINGS, quiet)
    on_main = {name: sf.read(paths[name], dtype="int16")[0] for name in se.STEM_NAMES}

    failures = []

    def job():
        try:
            with tiny.one_thread():
                se.process_stem_generation(paths, SETTINGS, quiet)
        except BaseException as error:  # handed to the test
            failures.append(error)

    worker = threading.Thread(target=job)
    worker.start()
    worker.join()
    assert failures == []
    for name in se.STEM_NAMES:
        # Within a 16-bit step: the float rounding of two loads of the model.
        np.testing.assert_allclose(sf.read(paths[name], dtype="int16")[0], on_main[name], rtol=0, atol=1)


# ---------------------------------------------------------------------------
# One job at a time per process
# ---------------------------------------------------------------------------

def _stems(paths):
    return {name: sf.read(paths[name], dtype="int16")[0] for name in se.STEM_NAMES}


def _file_contents(paths):
    return {name: Path(paths[name]).read_bytes() for name in se.STEM_NAMES}


@pytest.mark.parametrize("second_from", ["another-thread", "the-first-jobs-callback"])
def test_a_job_started_while_another_runs_is_refused(paths, tmp_path, second_from):
    se.process_stem_generation(paths, SETTINGS, quiet)
    alone = _stems(paths)
    for name in se.STEM_NAMES:
        Path(paths[name]).unlink()

    second_paths = {"master": paths["master"]}
    for name in se.STEM_NAMES:
        second_paths[name] = str(tmp_path / f"second-{name}.wav")
        Path(second_paths[name]).write_bytes(b"the host's own file")
    second_statuses, second_outcome = [], []

    def second_job():
        try:
            se.process_stem_generation(second_paths, SETTINGS, lambda *update: second_statuses.append(update))
            second_outcome.append("finished")
        except BaseException as error:  # handed to the test
            second_outcome.append(error)

    inside, release = threading.Event(), threading.Event()

    def held_in_callback(progress, message, state):
        if message.startswith("Processing chunk") and not inside.is_set():
            inside.set()
            if second_from == "the-first-jobs-callback":
                second_job()
            else:
                release.wait(60)

    first_outcome = []

    def first_job():
        try:
            with tiny.one_thread():
                se.process_stem_generation(paths, SETTINGS, held_in_callback)
            first_outcome.append("finished")
        except BaseException as error:  # handed to the test
            first_outcome.append(error)

    first = threading.Thread(target=first_job)
    first.start()
    try:
        assert inside.wait(60)
        if second_from == "another-thread":
            second_job()
    finally:
        release.set()
        first.join(60)

    assert first_outcome == ["finished"]
    [error] = second_outcome
    assert isinstance(error, RuntimeError) and "one job at a time" in str(error)
    assert second_statuses == [(0, str(error), se.JobStatus.FAILED)]
    assert _file_contents(second_paths) == dict.fromkeys(se.STEM_NAMES, b"the host's own file")
    for name, stem in _stems(paths).items():
        # Within a 16-bit step: the float rounding of two loads of the model.
        np.testing.assert_allclose(stem, alone[name], rtol=0, atol=1)

    # The refusal left the first job's hold alone, and the hold ended with the job.
    se.process_stem_generation(second_paths, SETTINGS, quiet)
