"""The example host ends every problem a user can cause with one line on standard error and status 1."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

ROOT = Path(__file__).resolve().parents[1]
HOST = ROOT / "examples" / "host.py"
# The host imports the engine of this checkout, whatever the environment has installed.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
for _variable in ("BS_ROF_CHECKPOINT", "MELSPLIT_NET_CHECKPOINT", "DEMUCS_MODELS_PATH"):
    ENV.pop(_variable, None)


def _host(tmp_path, master, *options):
    """The example host run on ``master`` with its outputs under ``tmp_path``, on the CPU."""
    return subprocess.run(
        [sys.executable, str(HOST), str(master), str(tmp_path / "out"), "--device", "cpu", *options],
        capture_output=True, text=True, timeout=120, env=ENV,
    )


def _error_lines(result):
    """The standard-error lines of a host that ended with status 1 and no traceback."""
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    return result.stderr.splitlines()


def _mono_master(path):
    sf.write(path, np.zeros(1000, np.float32), 44100, subtype="PCM_16")


def _text_file(path):
    path.write_text("not audio at all\n")


@pytest.mark.parametrize("make_master, options, problem", [
    (None, [], "Error opening"),
    (_text_file, [], "Format not recognised"),
    (_mono_master, [], "Input audio must have 2 channels (stereo), got 1"),
    (_mono_master, ["--disk-chunk-seconds", "many"], "argument --disk-chunk-seconds: invalid int value: 'many'"),
], ids=["missing-master", "unreadable-master", "refused-job", "bad-option"])
def test_one_line_error_and_status_1(tmp_path, make_master, options, problem):
    master = tmp_path / "master.wav"
    if make_master is not None:
        make_master(master)
    lines = _error_lines(_host(tmp_path, master, *options))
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


@pytest.mark.parametrize("option, damage, problem", [
    ("--bs-checkpoint", _truncated, REFUSED + "its archive is incomplete or damaged"),
    ("--mel-checkpoint", _random_bytes, REFUSED),
    ("--bs-checkpoint", _cut_pickle, REFUSED + "its pickle record is damaged"),
    ("--mel-checkpoint", None, "[Errno 2] No {what} checkpoint at this path: '{path}'"),
    ("--mel-checkpoint", _costly, REFUSED + "it names bytearray, which a model file of this kind never holds"),
    ("--bs-checkpoint", _damaged_record_header,
     "{what} checkpoint does not fit its network: {path}: 2017 weights of the network are missing"),
    ("--mel-checkpoint", _checkpoint, "{what} checkpoint does not fit its network: {path}: "),
], ids=["truncated", "random-bytes", "cut-legacy-file", "missing", "costly", "damaged-record-of-other-weights",
        "other-weights"])
def test_damaged_or_missing_checkpoint_is_named_in_one_line(tmp_path, option, damage, problem):
    master = tmp_path / "master.wav"
    _stereo_master(master)
    bad = tmp_path / f"{option[2:]}.ckpt"
    if damage is not None:
        damage(bad)
    lines = _error_lines(_host(tmp_path, master, option, str(bad)))
    (line,) = lines
    what = {"--bs-checkpoint": "band-split", "--mel-checkpoint": "mel-band"}[option]
    assert line.startswith(f"host.py: error: {problem.format(what=what, path=bad)}")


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


_ALIAS_LEVELS = "".join(f"l{level}: &l{level} [{', '.join([f'*l{level - 1}'] * 9)}]\n" for level in range(1, 9))


@pytest.mark.parametrize("damage, problem", [
    (None, "No Demucs model 955717e8"),
    (_truncated, "its archive is incomplete or damaged"),
    (_random_bytes, "Demucs model file refused, it was not loaded"),
    (_bag("l0: &l0 [x]\n" + _ALIAS_LEVELS + "models: [aaaa1111]\nsegment: *l8\n"), "anchors or aliases"),
    (_bag("models: [aaaa1111]\nsegment: 1" + "0" * 5000 + "\n"), "it holds a value of 5001 characters"),
    (_bag("models: [aaaa1111]\nweights: [" + "[" * 30000 + "]" * 30000 + "]\n"), "it nests its values"),
    (_bag("models: !!python/object/apply:os.system [echo]\n"), "it is not readable YAML: could not determine a "
     "constructor for the tag"),
    (_bag_of_a_package("models: [aaaa1111]\nsegment: 0.00001\n"), "its segment of 1e-05 s is shorter than any"),
    (_padded_package, "its pickle runs more opcodes than its entries take"),
], ids=["missing", "truncated", "random-bytes", "bag-aliases", "bag-long-number", "bag-deep-nesting",
        "bag-python-tag", "bag-segment-without-a-step", "package-padded-beyond-its-model"])
def test_missing_or_damaged_demucs_model_is_named_in_one_line_before_any_output(tmp_path, damage, problem):
    master = tmp_path / "master.wav"
    _stereo_master(master)
    models = tmp_path / "demucs"
    models.mkdir()
    named = models / "955717e8.th"
    if damage is not None:
        named = damage(named) or named
    # No checkpoint is given: the engine checks the Demucs model first.
    lines = _error_lines(_host(tmp_path, master, "--demucs-models", str(models)))
    (line,) = [line for line in lines if not line.startswith(("[", "Using", "Master audio"))]
    assert line.startswith("host.py: error: ") and str(named) in line and problem in line
    assert list((tmp_path / "out").iterdir()) == []


# The job stands in for the engine's: it starts, then the user presses Ctrl-C.
_INTERRUPTED_JOB = """
import os, runpy, signal, sys, time
import separator.split_engine as engine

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


@pytest.mark.parametrize("arrange, problem", [
    (lambda tmp_path: ["--bs-checkpoint", str(_looping_link(tmp_path)), "--residue", "none"],
     "Too many levels of symbolic links"),
    (lambda tmp_path: ["--demucs-models", str(_looping_link(tmp_path))], "DEMUCS_MODELS_PATH"),
    (lambda tmp_path: [], "the residue step needs the Demucs model folder"),
], ids=["checkpoint-link-loop", "demucs-folder-link-loop", "no-demucs-folder"])
def test_model_paths_the_host_cannot_use_end_in_one_line(tmp_path, arrange, problem):
    master = tmp_path / "master.wav"
    _stereo_master(master)
    lines = _error_lines(_host(tmp_path, master, *arrange(tmp_path)))
    assert lines[-1].startswith("host.py: error: ") and problem in lines[-1]
