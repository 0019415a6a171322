"""The example host ends every problem a user can cause with one line on standard error and status 1."""

import json
import os
import signal
import subprocess
import sys
import typing
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

ROOT = Path(__file__).resolve().parents[1]
HOST = ROOT / "examples" / "host.py"
# The cases of the tables share one child process (see ``hosts``): they stay on one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("host-errors")

# The host imports the engine of this checkout, whatever the environment has installed.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
for _variable in ("BS_ROF_CHECKPOINT", "MELSPLIT_NET_CHECKPOINT", "DEMUCS_MODELS_PATH"):
    ENV.pop(_variable, None)


# The host run once per case, each in a process of its own that starts it as ``python host.py`` would and
# imports the engine afresh with the case's options: one child imports the libraries the engine is built on
# (nearly all of the seconds a start takes), then forks a process per case that runs the host's script as
# its main module, its standard output and error in the case's files, killed by an alarm after 120 s; the
# child prints each case's exit status.  Nothing of the engine or the host is imported before the fork.
HOST_RUNS = r"""
import gc, json, os, runpy, signal, sys
import beartype, demucs.api, einops, librosa.effects, ml_collections, numpy, rotary_embedding_torch, scipy.signal
import soundfile, torch, yaml
# PyTorch's compiler, which the engine's import imports, as the engine imports it: pointed at the temporary
# folder, which exists, so that its import makes no cache folder there.
if "TORCHINDUCTOR_CACHE_DIR" not in os.environ:
    import tempfile
    os.environ["TORCHINDUCTOR_CACHE_DIR"] = tempfile.gettempdir()
    import torch._dynamo
    del os.environ["TORCHINDUCTOR_CACHE_DIR"]
gc.freeze()  # the libraries' objects, which each case's collections would walk again (seconds per case)

statuses = []
for case in json.loads(sys.argv[1]):
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        for descriptor, name in ((1, "stdout"), (2, "stderr")):
            os.dup2(os.open(case[name], os.O_WRONLY | os.O_CREAT | os.O_TRUNC), descriptor)
        signal.alarm(120)
        sys.argv = case["argv"]
        sys.path[0] = os.path.dirname(sys.argv[0])
        runpy.run_path(sys.argv[0], run_name="__main__")
        sys.exit(0)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(json.dumps(statuses))
"""


class Run(typing.NamedTuple):
    returncode: int
    stderr: str


def _run_hosts(cases):
    """The ``Run`` of the host on each ``(folder, options)`` of ``cases``, in turn: the master is the folder's
    "master.wav", the outputs go to its "out", on the CPU."""
    table = [{"argv": [str(HOST), str(folder / "master.wav"), str(folder / "out"), "--device", "cpu",
                       *map(str, options)],
              "stdout": str(folder / "host.out"), "stderr": str(folder / "host.err")} for folder, options in cases]
    child = subprocess.run([sys.executable, "-c", HOST_RUNS, json.dumps(table)], capture_output=True, text=True,
                           timeout=120 * len(table), env=ENV)
    assert child.returncode == 0, child.stderr[-2000:]
    statuses = json.loads(child.stdout.splitlines()[-1])
    return [Run(status, Path(case["stderr"]).read_text()) for status, case in zip(statuses, table)]


def _error_lines(result):
    """The standard-error lines of a host that ended with status 1 and no traceback."""
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    return result.stderr.splitlines()


def _mono_master(path):
    sf.write(path, np.zeros(1000, np.float32), 44100, subtype="PCM_16")


def _text_file(path):
    path.write_text("not audio at all\n")


# The cases of each table below: its id, and what the arranging function takes.
USER_ERRORS = {
    "missing-master": (None, [], "Error opening"),
    "unreadable-master": (_text_file, [], "Format not recognised"),
    "refused-job": (_mono_master, [], "Input audio must have 2 channels (stereo), got 1"),
    "bad-option": (_mono_master, ["--disk-chunk-seconds", "many"],
                   "argument --disk-chunk-seconds: invalid int value: 'many'"),
}


def _arrange_user_error(folder, make_master, options, problem):
    if make_master is not None:
        make_master(folder / "master.wav")
    return options


@pytest.mark.parametrize("case", USER_ERRORS)
def test_one_line_error_and_status_1(hosts, case):
    problem = USER_ERRORS[case][-1]
    lines = _error_lines(hosts["user-error", case].run)
    assert lines[-1].startswith("host.py: error: ") and problem in lines[-1]


def _stereo_master(path):
    sf.write(path, np.zeros((4410, 2), np.float32), 44100, subtype="PCM_16")


def _checkpoint(path):
    import torch

    torch.save({"weight": torch.zeros(4)}, path)
    return path


def _truncated(path):
    data = _checkpoint(path).read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _random_bytes(path):
    path.write_bytes(np.random.default_rng(0).bytes(4096))


class _Costly:
    """Unpickled by PyTorch's default allowlist: 64 MiB from a file of a few hundred bytes."""

    def __reduce__(self):
        return (bytearray, (64 << 20,))


def _costly(path):
    import torch

    torch.save({"weight": torch.zeros(4), "extra": _Costly()}, path)


def _cut_pickle(path):
    import torch

    torch.save({"weight": torch.zeros(4)}, path, _use_new_zipfile_serialization=False)
    path.write_bytes(path.read_bytes()[:40])


def _damaged_record_header(path):
    """The local header of the tensor record overwritten: the load would fail reading it (a ``RuntimeError``).

    Its weight is not its network's, which the pickle says before the record is read.
    """
    import zipfile

    _checkpoint(path)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = next(item for item in archive.infolist() if item.filename.endswith("/data/0"))
    data[info.header_offset:info.header_offset + 4] = bytes(4)
    path.write_bytes(bytes(data))


REFUSED = "{what} checkpoint refused, it was not loaded: {path}: "


CHECKPOINTS = {
    "truncated": ("--bs-checkpoint", _truncated, REFUSED + "its archive is incomplete or damaged"),
    "random-bytes": ("--mel-checkpoint", _random_bytes, REFUSED),
    "cut-legacy-file": ("--bs-checkpoint", _cut_pickle, REFUSED + "its pickle record is damaged"),
    "missing": ("--mel-checkpoint", None, "[Errno 2] No {what} checkpoint at this path: '{path}'"),
    "costly": ("--mel-checkpoint", _costly,
               REFUSED + "it names bytearray, which a model file of this kind never holds"),
    "damaged-record-of-other-weights": (
        "--bs-checkpoint", _damaged_record_header,
        "{what} checkpoint does not fit its network: {path}: 2017 weights of the network are missing"),
    "other-weights": ("--mel-checkpoint", _checkpoint, "{what} checkpoint does not fit its network: {path}: "),
}


def _arrange_checkpoint(folder, option, damage, problem):
    _stereo_master(folder / "master.wav")
    bad = folder / f"{option[2:]}.ckpt"
    if damage is not None:
        damage(bad)
    return [option, bad]


@pytest.mark.parametrize("case", CHECKPOINTS)
def test_damaged_or_missing_checkpoint_is_named_in_one_line(hosts, case):
    option, damage, problem = CHECKPOINTS[case]
    host = hosts["checkpoint", case]
    (line,) = _error_lines(host.run)
    what = {"--bs-checkpoint": "band-split", "--mel-checkpoint": "mel-band"}[option]
    assert line.startswith(f"host.py: error: {problem.format(what=what, path=host.folder / f'{option[2:]}.ckpt')}")


def _bag(text):
    def write(path):
        path.with_suffix(".yaml").write_text(text)
        return path.with_suffix(".yaml")
    return write


def _bag_of_a_package(text):
    """A bag of one small package, the library's own kind, with the text ``text``."""
    def write(path):
        from model_files import save_demucs_model

        save_demucs_model(path.parent, "aaaa1111")
        return _bag(text)(path)
    return write


def _padded_package(path):
    """The small package with training arguments of one text fetched from the memo 300,000 times."""
    import torch

    import model_file_surgery as surgery
    from model_files import save_demucs_model
    from model_file_surgery import get_op, put_op, text_op

    save_demucs_model(path.parent, path.stem)
    package = torch.load(path, weights_only=False)
    torch.save({**package, "training_args": "padding"}, path)
    padding = b"](" + text_op("x" * 40) + put_op(99_999) + get_op(99_999) * 300_000 + b"e"
    surgery.rewrite(path, lambda entries: surgery.with_pickle(
        entries, surgery.pickle_record(entries).replace(text_op("padding"), padding)))


def _hostile_package(kind, path):
    """The file of ``demucs_packages.<kind>`` for the model of ``path``; a bag's first package is named."""
    import demucs_packages

    written = getattr(demucs_packages, kind)(path.parent, path.stem)
    return path.parent / "bbbb0000.th" if written.suffix == ".yaml" else written


_ALIAS_LEVELS = "".join(f"l{level}: &l{level} [{', '.join([f'*l{level - 1}'] * 9)}]\n" for level in range(1, 9))


DEMUCS_MODELS = {
    "missing": (None, "No Demucs model 955717e8"),
    "truncated": (_truncated, "its archive is incomplete or damaged"),
    "random-bytes": (_random_bytes, "Demucs model file refused, it was not loaded"),
    "bag-aliases": (_bag("l0: &l0 [x]\n" + _ALIAS_LEVELS + "models: [aaaa1111]\nsegment: *l8\n"),
                    "anchors or aliases"),
    "bag-long-number": (_bag("models: [aaaa1111]\nsegment: 1" + "0" * 5000 + "\n"),
                        "it holds a value of 5001 characters"),
    "bag-deep-nesting": (_bag("models: [aaaa1111]\nweights: [" + "[" * 30000 + "]" * 30000 + "]\n"),
                         "it nests its values"),
    "bag-python-tag": (_bag("models: !!python/object/apply:os.system [echo]\n"),
                       "it is not readable YAML: could not determine a constructor for the tag"),
    "bag-segment-without-a-step": (_bag_of_a_package("models: [aaaa1111]\nsegment: 0.00001\n"),
                                   "its segment of 1e-05 s is shorter than any"),
    "package-padded-beyond-its-model": (_padded_package, "its pickle runs more opcodes than its entries take"),
    "package-of-many-layer-copies": (lambda path: _hostile_package("many_layer_copies", path),
                                     "its argument 'multi_freqs' lists 100 values"),
    "bag-of-8-packages-of-many-layer-copies": (lambda path: _hostile_package("bag_of_many_layer_copies", path),
                                               "its argument 'multi_freqs' lists 100 values"),
    "package-of-a-30-second-transformer": (lambda path: _hostile_package("long_segment", path),
                                           "for a segment of 30 s and a mix of 0.1 s (its largest tensor 203.8 GiB)"),
    "package-that-cannot-run": (lambda path: _hostile_package("cannot_run", path),
                                "it does not run on a segment of 1 s: AssertionError"),
}


def _arrange_demucs_model(folder, damage, problem):
    _stereo_master(folder / "master.wav")
    models = folder / "demucs"
    models.mkdir()
    named = models / "955717e8.th"
    if damage is not None:
        named = damage(named) or named
    # No checkpoint is given: the engine checks the Demucs model first.
    return ["--demucs-models", models], named


@pytest.mark.parametrize("case", DEMUCS_MODELS)
def test_missing_or_damaged_demucs_model_is_named_in_one_line_before_any_output(hosts, case):
    problem = DEMUCS_MODELS[case][-1]
    host = hosts["demucs-model", case]
    lines = _error_lines(host.run)
    (line,) = [line for line in lines if not line.startswith(("[", "Using", "Master audio"))]
    assert line.startswith("host.py: error: ") and str(host.named) in line and problem in line
    assert list((host.folder / "out").iterdir()) == []


# The job stands in for the engine's: it starts, then the user presses Ctrl-C.
_INTERRUPTED_JOB = """
import os, runpy, signal, sys, time
import separator.split_engine as engine

# A test run started with SIGINT ignored (in the background, under nohup) hands that on to this process:
# the host gets its Ctrl-C as from a terminal.
signal.signal(signal.SIGINT, signal.default_int_handler)

def job(paths, settings, status, **kwargs):
    status(0, "Starting stem generation...", "processing")
    status(40, "Processing chunk 1/1...", "processing")
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)

engine.process_stem_generation = job
sys.argv = [sys.argv[1], *sys.argv[2:]]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_ctrl_c_prints_one_line_and_exits_130(tmp_path):
    master = tmp_path / "master.wav"
    _stereo_master(master)
    result = subprocess.run(
        [sys.executable, "-c", _INTERRUPTED_JOB, str(HOST), str(master), str(tmp_path / "out"),
         "--device", "cpu", "--residue", "none"],
        capture_output=True, text=True, timeout=120, env=ENV,
    )
    assert result.returncode == 130
    assert "Traceback" not in result.stderr
    *progress, last_line = result.stderr.splitlines()
    assert last_line == "host.py: interrupted"
    assert all(line.startswith("[") for line in progress)


def _looping_link(tmp_path):
    (tmp_path / "loop_a").symlink_to(tmp_path / "loop_b")
    (tmp_path / "loop_b").symlink_to(tmp_path / "loop_a")
    return tmp_path / "loop_a"


MODEL_PATHS = {
    "checkpoint-link-loop": (lambda folder: ["--bs-checkpoint", _looping_link(folder), "--residue", "none"],
                             "Too many levels of symbolic links"),
    "demucs-folder-link-loop": (lambda folder: ["--demucs-models", _looping_link(folder)], "DEMUCS_MODELS_PATH"),
    "no-demucs-folder": (lambda folder: [], "the residue step needs the Demucs model folder"),
}


def _arrange_model_paths(folder, arrange, problem):
    _stereo_master(folder / "master.wav")
    return arrange(folder)


@pytest.mark.parametrize("case", MODEL_PATHS)
def test_model_paths_the_host_cannot_use_end_in_one_line(hosts, case):
    problem = MODEL_PATHS[case][-1]
    lines = _error_lines(hosts["model-paths", case].run)
    assert lines[-1].startswith("host.py: error: ") and problem in lines[-1]


class Host(typing.NamedTuple):
    folder: Path  # the case's own: its master, model files and outputs
    named: Path | None  # the model file the case names, where it does
    run: Run


@pytest.fixture(scope="module")
def hosts(tmp_path_factory):
    """``{(table, case id): Host}`` for every case of the tables above, all run in one child process."""
    tables = {"user-error": (USER_ERRORS, _arrange_user_error), "checkpoint": (CHECKPOINTS, _arrange_checkpoint),
              "demucs-model": (DEMUCS_MODELS, _arrange_demucs_model),
              "model-paths": (MODEL_PATHS, _arrange_model_paths)}
    cases = {}
    for table, (rows, arrange) in tables.items():
        for case, row in rows.items():
            folder = tmp_path_factory.mktemp(f"{table}-{case}")
            options = arrange(folder, *row)
            options, named = options if isinstance(options, tuple) else (options, None)
            cases[table, case] = folder, options, named
    runs = _run_hosts([(folder, options) for folder, options, _ in cases.values()])
    return {key: Host(folder, named, run) for (key, (folder, _, named)), run in zip(cases.items(), runs)}
