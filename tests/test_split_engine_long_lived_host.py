"""A host that runs many jobs in one process, on worker threads: what a job leaves behind.

Real band-split loading and demixing on a tiny configuration: the model
cache, the checkpoint file on disk, the frames of a failed job's traceback,
the stems of a job run on another thread or after any ending of the job
before it, a Ctrl-C at each step of a job's clean-up, and, in fresh
interpreters, a host that forks or is interrupted.
"""

import collections.abc
import contextlib
import contextvars
import functools
import gc
import json
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import torch

import separator.split_engine as se
import tiny_roformers as tiny
from ctrl_c import interrupt_between_steps
from job_helpers import open_descriptors_of as _open_descriptors_of
from model_files import save_demucs_model
from separator import stem_files
from separator.helpers import heap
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


# The host's code that the engine reaches other than through the status callback: each fails in the host's
# own helper, with variables of its own in both frames.

def _fail_in_host(what):
    store_connection = f"store for {what}"
    raise HostError(store_connection)


class HostWriter:
    """The host's ``sys.stdout``: the engine's ``print`` writes to it."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        host_state = ("writer", text)
        if text.startswith("Read and prepared chunk"):  # once the chunk is in memory
            _fail_in_host(text)
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()


class HostSettings(dict):
    def __getitem__(self, key):
        host_state = ("settings", key)
        if key == "nullifySum":  # read after the chunk was separated
            _fail_in_host(key)
        return super().__getitem__(key)


class HostMapping(collections.abc.Mapping):
    """Settings the engine reads through ``Mapping.get``, the standard library's code."""

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        host_state = ("mapping", key)
        if key == "nullifySum":
            _fail_in_host(key)
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class HostPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        host_state = ("path", self.path)
        _fail_in_host(self.path)


def _through_stdout(monkeypatch, paths):
    monkeypatch.setattr(sys, "stdout", HostWriter(sys.stdout))
    return paths, SETTINGS, "write", "writer"


def _through_settings(monkeypatch, paths):
    return paths, HostSettings(SETTINGS), "__getitem__", "settings"


def _through_mapping_get(monkeypatch, paths):
    return paths, HostMapping(SETTINGS), "__getitem__", "mapping"


def _through_path(monkeypatch, paths):
    return {**paths, "master": HostPath(paths["master"])}, SETTINGS, "__fspath__", "path"


@pytest.mark.parametrize("reach", [_through_stdout, _through_settings, _through_mapping_get, _through_path],
                         ids=lambda reach: reach.__name__.strip("_").replace("_", "-"))
def test_failed_job_keeps_the_frames_of_the_hosts_code_however_reached(paths, monkeypatch, reach):
    job_paths, settings, host_function_name, host_tag = reach(monkeypatch, paths)
    job_record = {"id": 7}
    with pytest.raises(HostError) as caught:
        se.process_stem_generation(job_paths, settings, quiet)

    frames = []
    tb = caught.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    by_name = {frame.f_code.co_name: frame for frame in frames}

    assert "job_record" in by_name[sys._getframe().f_code.co_name].f_locals
    assert by_name[host_function_name].f_locals["host_state"][0] == host_tag
    assert by_name["_fail_in_host"].f_locals["store_connection"].startswith("store for ")

    engine_frames = [frame for frame in frames if frame.f_globals.get("__name__", "").startswith("separator.")
                     and frame.f_code.co_name != "process_stem_generation"]
    assert engine_frames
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
            second_job()  # the first refusal left the running job's place taken
    finally:
        release.set()
        first.join(60)

    assert first_outcome == ["finished"]
    assert len(second_outcome) == 2
    for error in second_outcome:
        assert isinstance(error, RuntimeError) and "one job at a time" in str(error)
    assert second_statuses == [(0, str(error), se.JobStatus.FAILED)] * 2
    assert _file_contents(second_paths) == dict.fromkeys(se.STEM_NAMES, b"the host's own file")
    for name, stem in _stems(paths).items():
        # Within a 16-bit step: the float rounding of two loads of the model.
        np.testing.assert_allclose(stem, alone[name], rtol=0, atol=1)

    # The refusal left the first job's hold alone, and the hold ended with the job.
    se.process_stem_generation(second_paths, SETTINGS, quiet)


@pytest.mark.parametrize("status, error", [
    (quiet, None),
    (raise_on_progress(HostError("status store down")), HostError),
    (raise_on_progress(KeyboardInterrupt()), KeyboardInterrupt),
], ids=["finished", "failed", "interrupted"])
def test_a_job_keeps_its_place_until_its_model_files_are_released(paths, tmp_path, monkeypatch, status, error):
    """A job started while the model files of the job before are released would have them released under it."""
    next_paths = {"master": paths["master"], **{name: str(tmp_path / f"next-{name}.wav") for name in se.STEM_NAMES}}
    started_meanwhile = []
    release = se.release_job_model_files

    def start_a_job_then_release():
        if not started_meanwhile:  # once: a job that ran here would come back here at its own end
            started_meanwhile.append("started")
            try:
                se.process_stem_generation(next_paths, SETTINGS, quiet)
                started_meanwhile.append("finished")
            except RuntimeError as refusal:
                started_meanwhile.append(str(refusal))
        release()

    monkeypatch.setattr(se, "release_job_model_files", start_a_job_then_release)
    if error is None:
        se.process_stem_generation(paths, SETTINGS, status)
    else:
        with pytest.raises(error):
            se.process_stem_generation(paths, SETTINGS, status)
    assert started_meanwhile == ["started", se._JOB_RUNNING_MESSAGE]
    assert not any(Path(next_paths[name]).exists() for name in se.STEM_NAMES)


def _renamed_over(other, checkpoint):
    os.replace(other, checkpoint)


def _removed_and_written_anew(other, checkpoint):
    os.unlink(checkpoint)
    shutil.copyfile(other, checkpoint)


@pytest.mark.parametrize("replace", [_renamed_over, _removed_and_written_anew],
                         ids=lambda replace: replace.__name__.strip("_").replace("_", "-"))
def test_a_job_loads_the_checkpoint_it_checked_whatever_comes_to_its_path_between(engine, paths, tmp_path,
                                                                                  monkeypatch, replace):
    torch.manual_seed(SEED)
    se.process_stem_generation(paths, SETTINGS, quiet)
    checked = _file_contents(paths)
    other = tiny.save_stripe_checkpoint(tmp_path / "other.ckpt", seed=1)

    open_outputs = se.open_outputs

    def replace_then_open_outputs(*args):  # after the check, before the first load
        replace(other, engine)
        return open_outputs(*args)

    monkeypatch.setattr(se, "open_outputs", replace_then_open_outputs)
    torch.manual_seed(SEED)
    se.process_stem_generation(paths, SETTINGS, quiet)
    assert _file_contents(paths) == checked

    # The file now at the path gives other stems: the job above did not read it.
    monkeypatch.setattr(se, "open_outputs", open_outputs)
    torch.manual_seed(SEED)
    se.process_stem_generation(paths, SETTINGS, quiet)
    assert _file_contents(paths)["vocals"] != checked["vocals"]


# ---------------------------------------------------------------------------
# However a job ends, the next one runs as if it were the first
# ---------------------------------------------------------------------------

SEED = 1234


def _then(function, error):
    """``function`` that raises ``error`` once it has run, the first time it is called."""
    calls = []

    def then_raise(*args, **kwargs):
        result = function(*args, **kwargs)
        if not calls:
            calls.append(error)
            raise error
        return result

    return then_raise


def _finished(monkeypatch, paths, tmp_path):
    return paths, SETTINGS, quiet, None


def _callback_raises(monkeypatch, paths, tmp_path):
    return paths, SETTINGS, raise_on_progress(HostError("status store down")), HostError


def _ctrl_c_in_the_callback(monkeypatch, paths, tmp_path):
    return paths, SETTINGS, raise_on_progress(KeyboardInterrupt()), KeyboardInterrupt


def _ctrl_c_in_the_checks(monkeypatch, paths, tmp_path):
    monkeypatch.setattr(se, "check_job", _then(se.check_job, KeyboardInterrupt()))
    return paths, SETTINGS, quiet, KeyboardInterrupt


def _ctrl_c_while_the_frames_are_cleared(monkeypatch, paths, tmp_path):
    monkeypatch.setattr(se, "clear_engine_frames", _then(se.clear_engine_frames, KeyboardInterrupt()))
    return paths, SETTINGS, raise_on_progress(HostError("status store down")), KeyboardInterrupt


def _ctrl_c_during_the_heap_trim(monkeypatch, paths, tmp_path):
    monkeypatch.setattr(se, "release_freed_memory", _then(se.release_freed_memory, KeyboardInterrupt()))
    return paths, SETTINGS, quiet, KeyboardInterrupt


def _failed_check(monkeypatch, paths, tmp_path):
    return paths, {**SETTINGS, "algorithm": "no_such_algorithm"}, quiet, ValueError


def _folder_removed(monkeypatch, paths, tmp_path):
    folder = tmp_path / "removed"
    folder.mkdir()
    removed_paths = {"master": paths["master"], **{name: str(folder / f"{name}.wav") for name in se.STEM_NAMES}}

    def status(progress, message, state):
        if message.startswith("Processing chunk") and folder.exists():
            shutil.rmtree(folder)

    return removed_paths, SETTINGS, status, FileNotFoundError


@pytest.mark.parametrize("ending", [
    _finished, _callback_raises, _ctrl_c_in_the_callback, _ctrl_c_in_the_checks,
    _ctrl_c_while_the_frames_are_cleared, _ctrl_c_during_the_heap_trim, _failed_check, _folder_removed,
], ids=lambda ending: ending.__name__.strip("_").replace("_", "-"))
def test_a_job_after_any_ending_writes_the_stems_of_a_job_alone(paths, tmp_path, monkeypatch, ending):
    # The networks' dither comes from torch's generator: seeded alike, two jobs draw alike.
    torch.manual_seed(SEED)
    se.process_stem_generation(paths, SETTINGS, quiet)
    alone = _file_contents(paths)

    ending_paths, settings, status, error = ending(monkeypatch, paths, tmp_path)
    if error is None:
        se.process_stem_generation(ending_paths, settings, status)
    else:
        with pytest.raises(error):
            se.process_stem_generation(ending_paths, settings, status)
    # The model caches were emptied, so the next job loads its models anew.
    assert stripe_model._model_instance is None

    for name in se.STEM_NAMES:
        Path(paths[name]).unlink()
    torch.manual_seed(SEED)
    se.process_stem_generation(paths, SETTINGS, quiet)
    assert _file_contents(paths) == alone


# ---------------------------------------------------------------------------
# Ctrl-C pressed again during the clean-up: every step still runs to its end
# ---------------------------------------------------------------------------

def _interrupted(function, times):
    """``function`` whose first ``times`` calls raise KeyboardInterrupt as they start."""
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(None)
        if len(calls) <= times:
            raise KeyboardInterrupt
        return function(*args, **kwargs)

    return interrupted


def _flush_interrupted(name, times):
    """``SoundFile.flush`` whose first ``times`` calls on the file named ``name`` raise KeyboardInterrupt.

    The close flushes first: so is a close interrupted, and then the one that ``__del__`` makes.
    """
    flush, calls = sf.SoundFile.flush, []

    def interrupted_flush(self):
        if Path(self.name).name == name:
            calls.append(None)
            if len(calls) <= times:
                raise KeyboardInterrupt
        return flush(self)

    return interrupted_flush


def _output_close_twice(monkeypatch):
    monkeypatch.setattr(sf.SoundFile, "flush", _flush_interrupted("vocals.wav", 2))
    return quiet


def _master_close_twice(monkeypatch):
    monkeypatch.setattr(sf.SoundFile, "flush", _flush_interrupted("master.wav", 2))
    return quiet


class _SoundLibrary:
    """The sound library's C functions, with its closes counted: a handle closed twice is kept, not closed again.

    With ``interrupt_first_close`` its first close raises KeyboardInterrupt as it returns, the file closed.
    """

    def __init__(self, library, interrupt_first_close=False):
        self.library, self.interrupt_first_close = library, interrupt_first_close
        self.closed, self.closed_twice = set(), []

    def __getattr__(self, name):
        function = getattr(self.library, name)
        if name.startswith("sf_open") or name == "sf_wchar_open":
            def opened(*args):
                handle = function(*args)
                self.closed.discard(int(sf._ffi.cast("uintptr_t", handle)))
                return handle

            return opened
        if name != "sf_close":
            return function

        def close(handle):
            address = int(sf._ffi.cast("uintptr_t", handle))
            if address in self.closed:
                self.closed_twice.append(address)
                return 0
            result = function(handle)
            self.closed.add(address)
            if self.interrupt_first_close and len(self.closed) == 1:
                raise KeyboardInterrupt
            return result

        return close


def _output_close_returning(monkeypatch):
    sf._snd.interrupt_first_close = True
    return quiet


def _cache_clearing_twice(monkeypatch):
    monkeypatch.setattr(se, "clear_bs_rof_cache", _interrupted(se.clear_bs_rof_cache, 2))
    return quiet


def _frame_clearing_twice(monkeypatch):
    monkeypatch.setattr(se, "clear_engine_frames", _interrupted(se.clear_engine_frames, 2))
    return raise_on_progress(HostError("status store down"))


def _model_file_release(monkeypatch):
    monkeypatch.setattr(se, "release_job_model_files", _interrupted(se.release_job_model_files, 1))
    return quiet


def _heap_trim(monkeypatch):
    monkeypatch.setattr(se, "release_freed_memory", _interrupted(se.release_freed_memory, 1))
    return quiet


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="lists open descriptors through /proc")
@pytest.mark.parametrize("interrupt", [
    _output_close_twice, _output_close_returning, _master_close_twice, _cache_clearing_twice, _frame_clearing_twice, _model_file_release,
    _heap_trim,
], ids=lambda interrupt: interrupt.__name__.strip("_").replace("_", "-"))
def test_ctrl_c_during_the_clean_up_is_raised_once_the_clean_up_is_done(engine, paths, interrupt):
    trims = []

    def trim_to_the_end():
        heap.release_freed_memory()
        trims.append("trimmed")

    with pytest.MonkeyPatch.context() as patches:
        patches.setattr(se, "release_freed_memory", trim_to_the_end)
        patches.setattr(sf, "_snd", _SoundLibrary(sf._snd))
        library = sf._snd
        status = interrupt(patches)
        with pytest.raises(KeyboardInterrupt) as caught:
            se.process_stem_generation(paths, SETTINGS, status)
        gc.collect()

    assert _open_descriptors_of([paths[name] for name in ("master", *se.STEM_NAMES)] + [engine]) == []
    assert library.closed_twice == []
    assert stripe_model._model_instance is None
    assert trims == ["trimmed"]
    frames, error = [], caught.value
    while error is not None:
        tb = error.__traceback__
        while tb is not None:
            frames.append(tb.tb_frame)
            tb = tb.tb_next
        error = error.__context__
    assert [frame.f_code.co_name for frame in frames if frame.f_code.co_name == "_generate_stems"
            and frame.f_locals] == []
    # The place was given back: the next job runs.
    se.process_stem_generation(paths, SETTINGS, quiet)


# A host runs the job from its own ``except KeyboardInterrupt:`` (to save what it has, say), or from a
# ``finally:`` that one passes through: the job's own Ctrl-C, or a failed close, is still raised, never taken
# for the host's.
def _between_two_closes(patches):
    interrupt = KeyboardInterrupt("between two closes")
    patches.context = interrupt_between_steps(
        lambda call: call[0] is stem_files.close_sound_file and Path(call[1].name).name == "drums.wav", interrupt)
    return quiet


class _SecondCloseFails:
    """The sound library with the second file's close reporting an error, its handle closed all the same."""

    def __init__(self, library):
        self.library, self.closes = library, 0

    def __getattr__(self, name):
        function = getattr(self.library, name)
        if name != "sf_close":
            return function

        def close(handle):
            result = function(handle)
            self.closes += 1
            return 1 if self.closes == 2 else result

        return close


def _output_close_fails(patches):
    patches.setattr(sf, "_snd", _SecondCloseFails(sf._snd))
    return quiet


def _in_the_hosts_except(run):
    try:
        raise KeyboardInterrupt("the host's")
    except KeyboardInterrupt:
        return run()


def _in_a_finally_the_hosts_interrupt_passes(run):
    try:
        raise KeyboardInterrupt("the host's")
    finally:
        return run()  # noqa: B012  (the host's path that saves what it has)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="lists open descriptors through /proc")
@pytest.mark.parametrize("host", [_in_the_hosts_except, _in_a_finally_the_hosts_interrupt_passes],
                         ids=["in-the-hosts-except", "in-a-finally"])
@pytest.mark.parametrize("injection, raised", [
    (_output_close_returning, KeyboardInterrupt),
    (_between_two_closes, KeyboardInterrupt),
    (_output_close_fails, RuntimeError),  # the library's error for a failed write of the header
    (_model_file_release, KeyboardInterrupt),
    (_heap_trim, KeyboardInterrupt),
], ids=["output-close-returning", "between-two-closes", "output-close-fails", "model-file-release", "heap-trim"])
def test_a_job_run_while_the_host_handles_its_own_ctrl_c_raises_its_own_ending(engine, paths, host, injection,
                                                                                 raised):
    statuses = []
    with pytest.MonkeyPatch.context() as patches:
        patches.setattr(sf, "_snd", _SoundLibrary(sf._snd))
        patches.context = contextlib.nullcontext()
        injection(patches)

        def run():
            try:
                with patches.context:
                    se.process_stem_generation(paths, SETTINGS, lambda *update: statuses.append(update))
            except BaseException as error:  # compared below, a KeyboardInterrupt included
                return error
            return None

        ending = host(run)
        gc.collect()

    assert isinstance(ending, raised) and "the host's" not in str(ending)
    if injection in (_output_close_returning, _between_two_closes, _output_close_fails):
        assert "completed" not in [status for _progress, _message, status in statuses]
    assert _open_descriptors_of([paths[name] for name in ("master", *se.STEM_NAMES)] + [engine]) == []
    assert stripe_model._model_instance is None
    se.process_stem_generation(paths, SETTINGS, quiet)


def _failing(function):
    def failing(*args, **kwargs):
        function(*args, **kwargs)
        raise OSError("clean-up step failed")

    return failing


@pytest.mark.parametrize("failure", [
    lambda patches: patches.setattr(sf, "_snd", _SecondCloseFails(sf._snd)),
    lambda patches: patches.setattr(se, "clear_engine_frames", _failing(se.clear_engine_frames)),
    lambda patches: patches.setattr(se, "release_job_model_files", _failing(se.release_job_model_files)),
    lambda patches: patches.setattr(se, "release_freed_memory", _failing(se.release_freed_memory)),
], ids=["output-close", "frame-clearing", "model-file-release", "heap-trim"])
def test_a_job_ended_by_its_own_ctrl_c_raises_it_over_a_failed_clean_up_step(engine, paths, failure):
    interrupt = KeyboardInterrupt("the job's")
    with pytest.MonkeyPatch.context() as patches:
        failure(patches)
        with pytest.raises(KeyboardInterrupt) as caught:
            se.process_stem_generation(paths, SETTINGS, raise_on_progress(interrupt))
    assert caught.value is interrupt
    se.process_stem_generation(paths, SETTINGS, quiet)


# ---------------------------------------------------------------------------
# A host that forks, and one whose user holds Ctrl-C: in fresh interpreters
# ---------------------------------------------------------------------------

# The engine with a tiny band-split checkpoint for its checks and pass-through chunks; the arguments end
# with this folder and a checkpoint path.
HOST_PREFIX = """
import json, os, random, signal, sys, threading, time
import torch
torch.set_num_threads(1)
import separator.split_engine as se
sys.path.insert(0, sys.argv[-2])
import tiny_roformers as tiny
from separator.demixers import stripe_runner as runner_module
from separator.models.qev import stripe_model
stripe_model.stripe_model_config["model"] = dict(tiny.TINY_STRIPE_MODEL)
runner_module.bs_rof_checkpoint = tiny.save_stripe_checkpoint(sys.argv[-1])

def pass_through(waveform, settings, device, progress_callback_fn):
    progress_callback_fn(50)
    return {name: waveform.copy() for name in se.STEM_NAMES}

se.process_chunk_stems = pass_through
SETTINGS = {"algorithm": "bs_roformer", "device": "cpu", "cpuCores": 1, "nullifySum": None}
"""

# A job held in its status callback on a worker thread while the process forks, from the main thread or from
# that callback; the child runs a job of its own and exits with 0 when it finished, 3 when it was refused as a
# second job, 1 otherwise.
FORKING_HOST = HOST_PREFIX + """
paths, child_paths = json.loads(sys.argv[2]), json.loads(sys.argv[3])

def child_job():
    try:
        se.process_stem_generation(child_paths, SETTINGS, lambda *update: None)
        code = 0
    except RuntimeError as error:
        code = 3 if "one job at a time" in str(error) else 1
    except BaseException:
        code = 1
    os._exit(code)

def fork_and_wait():
    pid = os.fork()
    if pid == 0:
        child_job()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

inside, forked, outcome = threading.Event(), threading.Event(), {}

def status(progress, message, state):
    if message.startswith("Processing chunk") and not inside.is_set():
        inside.set()
        if sys.argv[1] == "from-the-jobs-callback":
            outcome["child"] = fork_and_wait()
        else:
            forked.wait(60)

def parent_job():
    se.process_stem_generation(paths, SETTINGS, status)
    outcome["parent"] = "finished"

worker = threading.Thread(target=parent_job)
worker.start()
inside.wait(60)
if sys.argv[1] == "from-another-thread":
    outcome["child"] = fork_and_wait()
forked.set()
worker.join(60)
print(json.dumps(outcome))
"""


def _host_arguments(tmp_path, *arguments):
    tests = str(Path(__file__).resolve().parent)
    return [sys.executable, "-c", *arguments, tests, str(tmp_path / "stripe.ckpt")]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
@pytest.mark.parametrize("forked_from, child_code", [
    ("from-another-thread", 0),  # the child has no job running
    ("from-the-jobs-callback", 3),  # the child is inside the job, as its parent is
])
@pytest.mark.slow
def test_a_process_forked_while_a_job_runs_runs_jobs_of_its_own(paths, tmp_path, forked_from, child_code):
    child_paths = {"master": paths["master"], **{name: str(tmp_path / f"child-{name}.wav") for name in se.STEM_NAMES}}
    command = _host_arguments(tmp_path, FORKING_HOST, forked_from, json.dumps(paths), json.dumps(child_paths))
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, check=True,
                            env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert json.loads(result.stdout.splitlines()[-1]) == {"parent": "finished", "child": child_code}
    master = sf.read(paths["master"], dtype="int16")[0]
    for name in ("vocals", "instrumental") if child_code == 0 else ():
        np.testing.assert_array_equal(sf.read(child_paths[name], dtype="int16")[0], master)


# Jobs interrupted by a KeyboardInterrupt (the handler of Ctrl-C's signal, here on a timer's) at a random
# moment, from their first instruction to past their end; after each, a job must start.  Prints how many
# were interrupted, and whether a job after them was refused.
INTERRUPTED_HOST = HOST_PREFIX + """
import gc
import json
import os
import subprocess
gc.freeze()  # the engine's collections then skip the interpreter's own objects
signal.signal(signal.SIGALRM, signal.default_int_handler)

def body(wav_tmp_paths, settings, status_callback, disk_chunk_seconds):
    return sum(range(20000))  # a job's work, in the engine's own frame

se._generate_stems = body

def job():
    return se.process_stem_generation({}, SETTINGS, lambda *update: None)

started = time.monotonic()
for _ in range(20):
    job()
longest = (time.monotonic() - started) / 20 * 2
random.seed(0)
interrupted = refused = 0
deadline = time.monotonic() + 20
for _ in range(2000):
    if time.monotonic() > deadline:
        break
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-6, longest))
        try:
            job()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt:
        interrupted += 1
    try:
        job()
    except RuntimeError:
        refused += 1
        break  # every later job would be refused too
print(json.dumps({"interrupted": interrupted, "refused": refused}))
"""


@pytest.mark.slow
def test_ctrl_c_at_any_moment_of_a_job_leaves_the_next_job_free_to_start(tmp_path):
    result = subprocess.run(_host_arguments(tmp_path, INTERRUPTED_HOST), capture_output=True, text=True,
                            timeout=300, check=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    counts = json.loads(result.stdout.splitlines()[-1])
    assert counts["interrupted"] >= 100, counts
    assert counts["refused"] == 0, counts


# A host with the real RoFormer networks, tiny, the band-split one on the checkpoint given last, the
# mel-band one on "melsplit.ckpt" and the Demucs models folder beside the other checkpoint; the folder of
# these tests comes before it.  "fresh" runs one seeded job and exits; "unchanged" and "renamed-over" hold
# a job on a worker thread, at its first progress report (once its band-split network is loaded and its
# Demucs copies made, with the residue pass) or right after its mel-band pass or its residue pass's Demucs
# pass has run (that network or separator still cached), and fork from the main thread, having first
# renamed another checkpoint over the job's for "renamed-over"; the child runs one seeded job and reports
# its ending and whether it started with any of the job state of its parent.
SEEDED_FORKING_HOST = """
import json, os, random, sys, threading
import torch
torch.set_num_threads(1)
import separator.split_engine as se
sys.path.insert(0, sys.argv[-2])
import tiny_roformers as tiny
import separator.checks.copy_folders as copy_folders
import separator.checks.model_files as model_files
from separator.demixers import demucs_runner, melsplit_runner, stripe_runner
from separator.models.qev import melsplit_model, stripe_model
for config, model in ((stripe_model.stripe_model_config, tiny.TINY_STRIPE_MODEL),
                      (melsplit_model.melsplit_model_config, tiny.TINY_MELSPLIT_MODEL)):
    config["model"] = dict(model)
    config["audio"]["chunk_size"] = %(window)d
stripe_runner.bs_rof_checkpoint = sys.argv[-1]
mode, paths, child_paths, other_checkpoint = sys.argv[1], *map(json.loads, sys.argv[2:4]), sys.argv[4]
options = json.loads(sys.argv[5])
melsplit_runner.melsplit_net_checkpoint = os.path.join(os.path.dirname(other_checkpoint), "melsplit.ckpt")
demucs_runner.demucs_models_path = os.path.join(os.path.dirname(other_checkpoint), "demucs")
SETTINGS = {"algorithm": options["algorithm"], "device": "cpu", "cpuCores": 1, "nullifySum": options["residue"]}

def seeded_job(job_paths):
    random.seed(%(seed)d)  # the Demucs library's shifts draw from it
    torch.manual_seed(%(seed)d)
    se.process_stem_generation(job_paths, SETTINGS, lambda *update: None)

if mode == "fresh":
    seeded_job(child_paths)
    sys.exit(0)

def child():
    inherited = [name for name, held in (
        ("job place", se._running_job), ("band-split model", stripe_model._model_instance),
        ("mel-band model", melsplit_model._model_instance), ("checked checkpoints", model_files._held_files),
        ("Demucs copies", copy_folders._folders), ("Demucs separator", demucs_runner._all_in_one_separator))
        if held]
    try:
        seeded_job(child_paths)
        ending = "finished"
    except BaseException as error:
        ending = repr(error)
    os.write(1, (json.dumps({"inherited": inherited, "ending": ending}) + "\\n").encode())
    os._exit(0)

inside, forked = threading.Event(), threading.Event()

def hold():
    if not inside.is_set():
        inside.set()
        forked.wait(60)

def status(progress, message, state):
    if options["held"] == "at-the-first-progress" and message.startswith("Processing chunk"):
        hold()

def held_after(runner):
    def run(*args, **kwargs):
        result = runner(*args, **kwargs)
        hold()
        return result
    return run

if options["held"] == "after-the-mel-band-pass":
    se.melsplit_runner = held_after(se.melsplit_runner)
elif options["held"] == "after-the-demucs-pass":
    se.demucs_runner_all = held_after(se.demucs_runner_all)
worker = threading.Thread(target=se.process_stem_generation, args=(paths, SETTINGS, status))
worker.start()
inside.wait(60)
if mode == "renamed-over":
    os.replace(other_checkpoint, stripe_runner.bs_rof_checkpoint)
pid = os.fork()
if pid == 0:
    child()
os.waitpid(pid, 0)
forked.set()
worker.join(60)
""" % {"window": WINDOW, "seed": SEED}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
@pytest.mark.parametrize("checkpoint_before_fork, residue, algorithm, held", [
    ("unchanged", None, "bs_roformer", "at-the-first-progress"),
    ("renamed-over", None, "bs_roformer", "at-the-first-progress"),
    ("unchanged", "ai_distribute_on_drums_and_other", "bs_roformer", "at-the-first-progress"),
    ("unchanged", None, "mel_vocals_bs_others", "after-the-mel-band-pass"),
    ("unchanged", "ai_distribute_on_drums_and_other", "bs_roformer", "after-the-demucs-pass"),
], ids=["unchanged", "renamed-over", "with-the-residue-pass", "after-the-mel-band-pass", "after-the-demucs-pass"])
@pytest.mark.slow
def test_a_process_forked_during_a_job_runs_a_seeded_job_as_a_fresh_process_does(paths, tmp_path,
                                                                                    checkpoint_before_fork, residue,
                                                                                    algorithm, held):
    checkpoint, other = tmp_path / "stripe.ckpt", tmp_path / "other.ckpt"
    tiny.save_stripe_checkpoint(checkpoint, seed=0)
    tiny.save_stripe_checkpoint(other, seed=1)
    tiny.save_melsplit_checkpoint(tmp_path / "melsplit.ckpt", seed=2)
    save_demucs_model(tmp_path / "demucs", "955717e8")
    child_paths, fresh_paths = (
        {"master": paths["master"], **{name: str(tmp_path / f"{tag}-{name}.wav") for name in se.STEM_NAMES}}
        for tag in ("child", "fresh"))
    options = json.dumps({"residue": residue, "algorithm": algorithm, "held": held})

    def host(mode, job_paths):
        command = [sys.executable, "-c", SEEDED_FORKING_HOST, mode, json.dumps(paths), json.dumps(job_paths),
                   str(other), options, str(Path(__file__).resolve().parent), str(checkpoint)]
        return subprocess.run(command, capture_output=True, text=True, timeout=300, check=True,
                              env={**os.environ, "OMP_NUM_THREADS": "1"}).stdout

    forked = host(checkpoint_before_fork, child_paths)
    child = json.loads(next(line for line in forked.splitlines() if line.startswith('{"inherited"')))
    assert child == {"inherited": [], "ending": "finished"}
    host("fresh", fresh_paths)  # on the file now at the checkpoint's path
    for name in se.STEM_NAMES:
        assert Path(child_paths[name]).read_bytes() == Path(fresh_paths[name]).read_bytes(), name
