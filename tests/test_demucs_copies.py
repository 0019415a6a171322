"""The copies of the Demucs model files that a job makes: none outlives its job, however the job ends.

A job copies its Demucs files into a ``demucs-models-*`` folder of the
temporary directory (the session's own here, see conftest).  After any
ending of a job (finished, failed, refused, Ctrl-C at any moment, killed),
once a later job has run, no such folder is left; a job still running in
another process keeps its copies and completes.
"""

import contextlib
import gc
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest
import torch

import separator.split_engine as se
import tiny_roformers as tiny
from ctrl_c import interrupt_after_call, interrupt_in
from job_helpers import ChunkDouble, _noise
from model_files import save_demucs_model
from separator.checks import copy_folders as copies
from separator.checks import demucs_files, model_files
from separator.checks import models as job_models
from separator.checks.models import RESIDUE_REDISTRIBUTION, check_job_model_files, release_job_model_files
from separator.demixers import demucs_runner as dr

ALL_IN_ONE = dr.model_ids["all_in_one"]
RESIDUE_JOB = {"algorithm": None, "nullifySum": RESIDUE_REDISTRIBUTION}
REPO = Path(__file__).resolve().parents[1]


def copy_folders():
    return sorted(Path(tempfile.gettempdir()).glob("demucs-models-*"))


@pytest.fixture
def models(monkeypatch, tmp_path):
    """A models folder with the all-in-one model, which the runner reads; no copy folder before the test."""
    directory = tmp_path / "models"
    save_demucs_model(directory, ALL_IN_ONE)
    monkeypatch.setattr(dr, "demucs_models_path", str(directory))
    for name in ("_drums_separator", "_vocals_separator", "_all_in_one_separator", "_current_device"):
        monkeypatch.setattr(dr, name, None)
    assert copy_folders() == []
    with tiny.one_thread():
        yield directory
    release_job_model_files()
    dr.clear_demucs_cache()
    for folder in copy_folders():  # what a failing test left, so that the next one starts clean
        shutil.rmtree(folder)


def job_model_files():
    """A job's steps on its model files: its check, then its end, which the engine runs whatever the check raises."""
    try:
        check_job_model_files(RESIDUE_JOB)
    finally:
        release_job_model_files()


later_job = interrupted_job = job_model_files


def _raise_interrupt(*_args, **_kwargs):
    raise KeyboardInterrupt


def _interrupt_first_removal(monkeypatch):
    """Ctrl-C in the first removal of a copy folder."""
    original = copies._remove_folder
    calls = []

    def remove(path, *args, **kwargs):
        if "demucs-models-" in os.fspath(path) and not calls:
            calls.append(path)
            raise KeyboardInterrupt
        return original(path, *args, **kwargs)

    monkeypatch.setattr(copies, "_remove_folder", remove)


def _interrupt_after_mkdtemp(monkeypatch):
    original = tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        original(*args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)


def _interrupt_hold(monkeypatch):
    monkeypatch.setattr(demucs_files, "hold_checked_model", _raise_interrupt)
    monkeypatch.setattr(job_models, "hold_checked_model", _raise_interrupt, raising=False)


def _interrupt_check_then_its_clean_up(monkeypatch):
    monkeypatch.setattr(demucs_files, "_check_package", _raise_interrupt)
    _interrupt_first_removal(monkeypatch)


def _interrupt_copy(monkeypatch):
    monkeypatch.setattr(demucs_files, "_copy_into", _raise_interrupt)


@pytest.mark.parametrize(
    "interrupt",
    [_interrupt_hold, _interrupt_first_removal, _interrupt_check_then_its_clean_up, _interrupt_after_mkdtemp,
     _interrupt_copy],
    ids=["start-of-hold", "second-in-release", "second-in-check-clean-up", "after-mkdtemp", "in-copy"],
)
def test_ctrl_c_at_a_named_point_leaves_no_copy_once_a_later_job_has_run(models, monkeypatch, interrupt):
    with monkeypatch.context() as patches:
        interrupt(patches)
        with pytest.raises(KeyboardInterrupt):
            interrupted_job()
    later_job()
    assert copy_folders() == []


# The functions that make, hold, remove and forget the copies.
_LIFECYCLE = frozenset({
    "__init__", "make", "close", "_lock_again", "_unlock", "_copy_into", "check_demucs_model", "hold_checked_model",
    "keep_for_job", "release_checked_models", "release_job_folders", "remove_stale_copies", "_remove_if_free",
    "_took_lock", "_remove_folder", "_empty", "check_job_model_files", "release_job_model_files", "checked_model",
    "__exit__",
})
_LIFECYCLE_FILES = {copies.__file__, demucs_files.__file__, job_models.__file__}


def _in_the_life_cycle(frame):
    return frame.f_code.co_filename in _LIFECYCLE_FILES and frame.f_code.co_name in _LIFECYCLE


# The code that removes a folder of copies: this module's, and the standard library's tree removal should it
# be used.  Ctrl-C there is raised as it came, never turned into another error.
_REMOVAL_FILES = frozenset({copies.__file__, shutil.__file__})


def _in_the_removal(frame):
    return frame.f_code.co_filename in _REMOVAL_FILES


def _build_outside_a_job(models):
    """A separator's check outside a job: its own copies, removed when the build is done."""
    with demucs_files.checked_model(ALL_IN_ONE, models) as checked:
        assert any(checked.folder.iterdir())


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # Ctrl-C in a finalizer
@pytest.mark.parametrize("interrupted, picked, lines", [
    ("job", _in_the_life_cycle, 100),
    ("build-outside-a-job", _in_the_life_cycle, 60),
    ("job-in-its-folders-code", _in_the_removal, 40),
], ids=["job", "build-outside-a-job", "job-in-its-folders-code"])
@pytest.mark.slow
def test_ctrl_c_at_any_line_of_the_copies_life_leaves_no_copy_once_a_later_job_has_run(models, interrupted, picked,
                                                                                        lines):
    number = 0
    while True:
        number += 1
        with interrupt_in(picked, number) as raised:
            try:  # any other error out of it fails the test
                _build_outside_a_job(models) if interrupted == "build-outside-a-job" else interrupted_job()
            except KeyboardInterrupt as caught:
                assert caught is raised[0]
        later_job()
        assert copy_folders() == [], f"Ctrl-C at line {number} of the copies' life cycle"
        if not raised:  # the job ran to its end before the line came
            break
    assert number > lines


def _copy_folder_descriptors():
    """The descriptors this process holds open on folders of copies and what they hold, removed ones included."""
    gc.collect()  # a listing that Ctrl-C cut short is closed once it is collected
    held = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:  # the listing's own descriptor, closed since
            continue
        if "/demucs-models-" in target:
            held.add((name, target))
    return held


def _in_the_folders_code(frame):
    return frame.f_code.co_filename == copies.__file__


def _release_of_a_folder_made_unlocked(models):
    """A release of a job's folder whose making Ctrl-C cut short before its lock was taken."""
    folder = copies.CopyFolder(ALL_IN_ONE, copies.JOB)
    copies._folders.append(folder)
    folder.path = tempfile.mkdtemp(prefix="demucs-models-")
    copies.release_job_folders()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # Ctrl-C in a finalizer
@pytest.mark.filterwarnings("ignore::ResourceWarning")  # a listing cut short, closed when collected
@pytest.mark.parametrize("interrupted, calls", [
    (lambda models: interrupted_job(), 40),
    (_build_outside_a_job, 15),
    (_release_of_a_folder_made_unlocked, 10),
], ids=["job", "build-outside-a-job", "release-of-a-folder-made-unlocked"])
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors are read in /proc")
@pytest.mark.slow
def test_ctrl_c_after_any_call_of_the_folders_code_leaves_no_descriptor_open(models, interrupted, calls):
    """Every folder the code opens (its own, a stale one of a killed job, one nested in it) is closed."""
    before = _copy_folder_descriptors()  # what earlier tests of the process left open
    number = 0
    while True:
        number += 1
        stale = Path(tempfile.mkdtemp(prefix="demucs-models-"))
        (stale / "inner").mkdir()
        (stale / "inner" / "copy.th").write_bytes(b"copy")
        with interrupt_after_call(_in_the_folders_code, number) as raised:
            try:  # any other error out of it fails the test
                interrupted(models)
            except KeyboardInterrupt as caught:
                assert caught is raised[0]
        came = bool(raised)
        raised.clear()  # the interrupt's traceback holds the frames it cut short, and what they opened
        later_job()
        assert _copy_folder_descriptors() - before == set(), f"Ctrl-C after call {number} of the folders' code"
        assert copy_folders() == []
        if not came:  # it ran to its end before the call came
            break
    assert number > calls


def test_a_job_removes_only_unheld_folders_of_its_own_naming_and_user(models, tmp_path):
    temporary = Path(tempfile.gettempdir())
    earlier = [path.name for path in temporary.iterdir()]  # what earlier tests of this process left there
    target = tmp_path / "target"
    (target / "inner").mkdir(parents=True)
    (target / "inner" / "kept.th").write_bytes(b"kept")
    stale = temporary / "demucs-models-stale123"
    (stale / "inner").mkdir(parents=True)
    (stale / "inner" / "copy.th").write_bytes(b"copy")
    (stale / "link").symlink_to(target)
    others = {
        "demucs-models-linked12": lambda path: path.symlink_to(target),
        "demucs-models-afile123": lambda path: path.write_bytes(b"a file"),
        "demucs-models-longer1234": os.mkdir,
        "demucs-models-short": os.mkdir,
        "demucs-models-UPPER123": os.mkdir,
        "other-models-abcdefgh": os.mkdir,
    }
    if os.getuid() == 0:
        others["demucs-models-foreign1"] = lambda path: (os.mkdir(path), os.chown(path, 12345, 12345))
    for name, make in others.items():
        make(temporary / name)
    try:
        later_job()
        assert not stale.exists()
        assert sorted(path.name for path in temporary.iterdir()) == sorted([*earlier, *others])
        assert (target / "inner" / "kept.th").read_bytes() == b"kept"
    finally:
        for name in others:
            path = temporary / name
            if path.is_dir() and not path.is_symlink():
                os.rmdir(path)
            else:
                path.unlink()


def test_a_job_never_removes_the_copies_of_a_build_running_on_another_thread(models):
    inside, leave, seen = threading.Event(), threading.Event(), {}

    def build():
        with demucs_files.checked_model(ALL_IN_ONE, models) as checked:
            seen["folder"] = checked.folder
            inside.set()
            leave.wait(60)
            seen["files"] = sorted(path.name for path in checked.folder.iterdir())

    thread = threading.Thread(target=build)
    thread.start()
    try:
        assert inside.wait(60)
        later_job()
    finally:
        leave.set()
        thread.join(60)
    assert seen["files"] == [f"{ALL_IN_ONE}.th"]
    assert copy_folders() == [] and not copies._folders


def _on_a_thread(function):
    """``function()`` run on a thread of its own, which has ended: (its result, the thread's ident)."""
    done = {}

    def run():
        done["ident"] = threading.get_ident()
        done["result"] = function()

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(120)
    return done["result"], done["ident"]


def test_a_check_held_outside_a_job_keeps_its_folder_until_it_is_closed(models):
    from demucs.api import Separator

    held_here = dr.check_demucs_model(ALL_IN_ONE)
    held_on_an_ended_thread, ended = _on_a_thread(lambda: dr.check_demucs_model(ALL_IN_ONE))
    held = [held_here, held_on_an_ended_thread]
    copies_held = [{path.name: path.read_bytes() for path in checked.folder.iterdir()} for checked in held]
    try:
        later_job()  # a job on the thread of the first, which removes what a build of its thread left
        with demucs_files.checked_model(ALL_IN_ONE, models):  # a build's check on the same thread
            pass
        dr.check_demucs_model(ALL_IN_ONE).close()
        for _attempt in range(20):  # a job on a later thread, with the ended thread's ident if it comes again
            if _on_a_thread(later_job)[1] == ended:
                break
        assert [{path.name: path.read_bytes() for path in checked.folder.iterdir()} for checked in held] == copies_held
        separator = Separator(model=ALL_IN_ONE, repo=held_here.folder, device="cpu")
        assert sorted(separator.separate_tensor(torch.zeros(2, 4410), 44100)[1]) == ["bass", "drums", "other",
                                                                                      "vocals"]
    finally:
        for checked in held:
            checked.close()
    assert copy_folders() == [] and not copies._folders


def _swept_at_once(path):
    """Another job's sweep that runs between the folder's making and its lock, and removes it."""
    copies.remove_stale_copies()


def _swept_while_locked(path):
    """Another job's sweep that holds the folder's lock while the job tries to take it, then removes it."""
    import fcntl

    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    original = copies._took_lock

    def took_lock(*args):
        taken = original(*args)
        if os.path.exists(path):
            shutil.rmtree(path)
            os.close(descriptor)
        return taken

    return took_lock


@pytest.mark.parametrize("sweep", [_swept_at_once, _swept_while_locked], ids=["before-the-lock", "holding-it"])
def test_a_job_whose_new_folder_another_job_sweeps_makes_another(models, monkeypatch, sweep):
    original = tempfile.mkdtemp
    made = []

    def mkdtemp(*args, **kwargs):
        made.append(original(*args, **kwargs))
        if len(made) == 1:
            took_lock = sweep(made[0])
            if took_lock is not None:
                monkeypatch.setattr(copies, "_took_lock", took_lock)
        return made[-1]

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    check_job_model_files(RESIDUE_JOB)
    assert len(made) == 2 and copy_folders() == [Path(made[1])]
    assert dr.demucs_runner_all(torch.zeros(2, 4410), "cpu")["drums"].shape == (2, 4410)
    release_job_model_files()
    assert copy_folders() == []


# A job in a process of its own: it checks its model files (copying the
# Demucs package), says so, then waits for a line: "fork" forks a child that
# sleeps and names it; anything else lets the job separate a short mix from
# its copies and end.
_JOB_SCRIPT = r"""
import os, sys, time
import torch
import separator.split_engine  # the host's entry into the engine, whose fork handler a forked child runs
from separator.demixers import demucs_runner as dr
from separator.checks.models import RESIDUE_REDISTRIBUTION, check_job_model_files, release_job_model_files

dr.demucs_models_path = sys.argv[1]
torch.set_num_threads(1)
try:
    check_job_model_files({"algorithm": None, "nullifySum": RESIDUE_REDISTRIBUTION})
    print("@checked", flush=True)
    line = sys.stdin.readline().strip()
    if line == "fork":
        child = os.fork()
        if child == 0:
            time.sleep(120)
            os._exit(0)
        print(f"@{child}", flush=True)
        line = sys.stdin.readline().strip()
    stems = dr.demucs_runner_all(torch.zeros(2, 4410), "cpu")
    assert sorted(stems) == ["bass", "drums", "other", "vocals"]
finally:
    release_job_model_files()
print("@done", flush=True)
"""


def _said(process):
    """The next line that the job's script says (marked with "@"), past what the engine prints."""
    for line in process.stdout:
        if line.startswith("@"):
            return line[1:].strip()
    return None


def _start_job(models):
    process = subprocess.Popen(
        [sys.executable, "-c", _JOB_SCRIPT, str(models)], cwd=REPO, text=True,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
    )
    assert _said(process) == "checked"
    return process


@pytest.mark.parametrize(
    "ending",
    ["SIGKILL", "SIGTERM", "SIGKILL-with-a-forked-child-alive"],
)
@pytest.mark.slow
def test_a_killed_jobs_copies_are_removed_by_a_later_job_of_another_process(models, ending):
    process = _start_job(models)
    child = None
    try:
        (folder,) = copy_folders()
        assert any(folder.iterdir())
        if "forked-child" in ending:
            process.stdin.write("fork\n")
            process.stdin.flush()
            child = int(_said(process))
        process.send_signal(getattr(signal, ending.split("-")[0]))
        process.wait(timeout=60)
        assert folder.exists()
        later_job()
        assert copy_folders() == []
    finally:
        process.kill()
        process.wait()
        if child is not None:
            os.kill(child, signal.SIGKILL)


@pytest.mark.slow
def test_a_job_still_running_in_another_process_keeps_its_copies_and_completes(models):
    process = _start_job(models)
    try:
        (folder,) = copy_folders()
        copies = {path.name: path.read_bytes() for path in folder.iterdir()}
        later_job()  # the later job ends: both removed what no job holds
        assert copy_folders() == [folder]
        assert {path.name: path.read_bytes() for path in folder.iterdir()} == copies
        process.stdin.write("go\n")
        process.stdin.close()
        assert _said(process) == "done" and process.wait(timeout=120) == 0
        assert copy_folders() == []
    finally:
        process.kill()
        process.wait()


# A process that ends: "held" keeps a check outside a job and ends; "SystemExit-in-removal" has a SIGTERM
# handler that raises SystemExit, and the signal comes while the job's copies are being removed; "forked-child"
# keeps a check, forks a child that ends as a process ends (sys.exit), then looks at the folder.  Each says
# its folder, and what the last one saw, marked with "@".
_ENDING_SCRIPT = r"""
import os, signal, sys
from separator.demixers import demucs_runner as dr
from separator.checks.models import RESIDUE_REDISTRIBUTION, check_job_model_files, release_job_model_files

dr.demucs_models_path, ending = sys.argv[1:]
if ending == "SystemExit-in-removal":
    def on_sigterm(signal_number, frame):
        raise SystemExit(3)

    signal.signal(signal.SIGTERM, on_sigterm)
    check_job_model_files({"algorithm": None, "nullifySum": RESIDUE_REDISTRIBUTION})
    (folder,) = (entry.path for entry in os.scandir(os.environ["TMPDIR"]) if entry.name.startswith("demucs-models-"))
    print(f"@{folder}", flush=True)
    unlink = os.unlink

    def unlink_then_sigterm(*args, **kwargs):
        os.unlink = unlink
        unlink(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGTERM)

    os.unlink = unlink_then_sigterm
    release_job_model_files()
    print("@released", flush=True)
else:
    held = dr.check_demucs_model(dr.model_ids["all_in_one"])
    print(f"@{held.folder}", flush=True)
    if ending == "forked-child":
        child = os.fork()
        if child == 0:
            sys.exit(0)
        os.waitpid(child, 0)
        print(f"@{sorted(os.listdir(held.folder))}", flush=True)
"""


@pytest.mark.parametrize("ending, status", [
    ("held", 0), ("SystemExit-in-removal", 3),
    pytest.param("forked-child", 0, marks=pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")),
])
def test_a_process_that_ends_leaves_no_folder_of_copies(models, tmp_path, ending, status):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    # Without a cache variable of PyTorch's compiler, which would send the child's cache folder out of its
    # temporary folder.
    environment = {key: value for key, value in os.environ.items() if key != "TORCHINDUCTOR_CACHE_DIR"}
    result = subprocess.run([sys.executable, "-c", _ENDING_SCRIPT, str(models), ending], cwd=REPO, text=True,
                            capture_output=True, timeout=300, env={**environment, "TMPDIR": str(temporary)})
    said = [line[1:] for line in result.stdout.splitlines() if line.startswith("@")]
    assert result.returncode == status, result.stderr
    assert said[0].startswith(f"{temporary}/demucs-models-") and "released" not in said
    if ending == "forked-child":  # the child's end left its parent's folder alone
        assert said[1] == str([f"{ALL_IN_ONE}.th"])
    assert list(temporary.iterdir()) == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
def test_a_child_forked_during_a_job_runs_jobs_of_its_own_and_leaves_its_parents_copies(models):
    check_job_model_files(RESIDUE_JOB)
    (folder,) = copy_folders()
    pid = os.fork()
    if pid == 0:
        try:
            later_job()
            os._exit(0 if copy_folders() == [folder] else 2)
        finally:
            os._exit(1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert copy_folders() == [folder] and any(folder.iterdir())
    release_job_model_files()
    assert copy_folders() == []


# ---------------------------------------------------------------------------
# Refused checks and failed copies


@contextlib.contextmanager
def file_size_limit(size):
    """Limit what this process may write to any file: beyond it, a write fails with "File too large".

    The limit is lifted before the test reports, which pytest may write to a file longer than it.
    """
    saved = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, saved[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, saved)


def _hostile_package(models):
    torch.save({"klass": "not a model class"}, models / f"{ALL_IN_ONE}.th")


def _without_vocals(models):
    from demucs.htdemucs import HTDemucs
    from demucs.states import get_state

    model = HTDemucs(sources=["drums", "bass", "other"], channels=4, depth=2, nfft=512, t_layers=1, t_heads=1,
                     dconv_depth=1, dconv_comp=2, segment=1)
    args, kwargs = model._init_args_kwargs
    torch.save({"klass": HTDemucs, "args": args, "kwargs": kwargs, "state": get_state(model, None)},
               models / f"{ALL_IN_ONE}.th")


def _bag_of_unequal_models(models):
    (models / f"{ALL_IN_ONE}.th").rename(models / "aaaa1111.th")
    save_demucs_model(models, "bbbb2222", seed=1)
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222]\nweights: [[1., 1.]]\n")


@pytest.mark.parametrize(
    "spoil, error, text",
    [
        (_hostile_package, demucs_files.DemucsModelFileError, "it does not name a Demucs model class"),
        (_without_vocals, demucs_files.DemucsModelFileError, "does not give the stems vocals"),
        (_bag_of_unequal_models, demucs_files.DemucsModelFileError, "its weights are not 2 lists of 4 numbers"),
        (lambda models: None, OSError, "File too large"),
    ],
    ids=["hostile-package", "missing-stem", "bag-refused", "copy-failed"],
)
def test_a_refused_check_leaves_no_copy(models, spoil, error, text):
    spoil(models)
    limit = file_size_limit(4096) if error is OSError else contextlib.nullcontext()
    with limit, pytest.raises(error, match=text) as raised:
        check_job_model_files(RESIDUE_JOB)
    assert raised.value.__traceback__ is not None  # the check's frames, and whatever they hold, live on
    assert copy_folders() == [] and not copies._folders


def test_a_failed_copy_names_the_package_and_the_folder(models):
    with file_size_limit(4096), pytest.raises(OSError) as raised:
        check_job_model_files(RESIDUE_JOB)
    message = str(raised.value)
    assert str(models / f"{ALL_IN_ONE}.th") in message and "File too large" in message
    assert f"{tempfile.gettempdir()}/demucs-models-" in message


def test_a_package_past_the_bound_is_refused_before_it_is_copied(models):
    """A sparse package one byte past the bound: a copy would fail at the first MiB written."""
    with open(models / f"{ALL_IN_ONE}.th", "r+b") as package:
        package.truncate(demucs_files.MAX_PACKAGE_BYTES + 1)
    with file_size_limit(1 << 20), pytest.raises(demucs_files.DemucsModelFileError,
                                                 match="it is larger than any Demucs model's package"):
        check_job_model_files(RESIDUE_JOB)
    assert copy_folders() == []


# ---------------------------------------------------------------------------
# The job's end


@pytest.mark.parametrize("ending", ["completed", "failed", "ctrl-c"])
def test_the_job_releases_its_model_files_at_its_end(job, models, monkeypatch, ending):
    job.write_master(_noise(4410))
    seen = []
    failures = {"failed": {1: RuntimeError("chunk failed")}, "ctrl-c": {1: KeyboardInterrupt()}}
    chunk = ChunkDouble(failures=failures.get(ending))
    original = chunk.__call__

    def separate(*args):
        seen.append((copy_folders(), sorted(model_files._held_files)))
        return original(*args)

    monkeypatch.setattr(se, "process_chunk_stems", separate)
    settings = {"device": "cpu", "algorithm": "bs_roformer", "nullifySum": RESIDUE_REDISTRIBUTION}
    if ending == "completed":
        job.run(settings)
    else:
        with pytest.raises((RuntimeError, KeyboardInterrupt)):
            job.run(settings)
    ((folders, checkpoints),) = seen
    assert len(folders) == 1 and checkpoints
    assert copy_folders() == [] and not model_files._held_files and not copies._folders
