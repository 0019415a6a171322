"""What a job refuses before it opens its first output: model files, devices, masters, output places.

Every refused job must leave the user's files at the output paths as they
were and run no network; the networks here are stand-ins that fail the test
if they run.  The model files are tiny ones made here, in the layouts the
real loaders and the Demucs library read.
"""

import os
import subprocess
import time
from fractions import Fraction

import numpy as np
import pytest
import soundfile as sf
import torch
from demucs.htdemucs import HTDemucs
from demucs.states import save_with_checksum

import demucs_packages
import model_file_surgery as surgery
import separator.split_engine as se
import tiny_roformers as tiny
from job_helpers import RATE, ChunkDouble, _noise, _run_within
from model_files import save_demucs_model
from separator.demixers import demucs_runner, melsplit_runner, stripe_runner
from separator.checks.model_files import MAX_ARCHIVE_RECORDS, MAX_PICKLE_BYTES, ModelFileError
from separator.job_checks import check_job

ALL_IN_ONE = demucs_runner.model_ids["all_in_one"]
RESIDUE = "ai_distribute_on_drums_and_other"


def _no_network(*args, **kwargs):
    raise AssertionError("a network ran")


@pytest.fixture
def guarded(job, monkeypatch, tmp_path):
    """A job whose networks must not run, with the user's own files at the output paths."""
    for name in ("stripe_runner", "melsplit_runner", "demucs_runner_all", "bleed_sweep"):
        monkeypatch.setattr(se, name, _no_network)
    job.write_master(_noise(3000))
    for name in se.STEM_NAMES:
        with open(job.paths[name], "wb") as existing:
            existing.write(f"kept {name}".encode())
    job.kept = {job.paths[name]: open(job.paths[name], "rb").read() for name in se.STEM_NAMES}
    job.models = tmp_path / "demucs"
    save_demucs_model(job.models, "aaaa1111")
    monkeypatch.setattr(demucs_runner, "demucs_models_path", str(job.models))
    return job


def _refused(job, settings, seconds=30):
    """Run the job; return its error after checking that nothing was touched and it ended within ``seconds`` of CPU
    time."""
    outcome = _run_within(type("Run", (), {"run": lambda self: job.run(settings), "paths": job.paths})(), seconds)
    assert "error" in outcome, "the job was not refused"
    assert {path: open(path, "rb").read() for path in job.kept} == job.kept
    assert all(status != "completed" for _, _, status in job.statuses)
    return outcome["error"]


def _settings(algorithm="mel_bs_hybrid_vocals", nullify=None, device="cpu"):
    return {"device": device, "algorithm": algorithm, "nullifySum": nullify}


# ---------------------------------------------------------------------------
# RoFormer checkpoints
# ---------------------------------------------------------------------------

class _Hostile:
    """Unpickled by PyTorch's default allowlist: a 64 MiB bytearray from a file of a few bytes."""

    def __reduce__(self):
        return (bytearray, (64 << 20,))


def _unset(paths, tmp_path):
    return None


def _missing(paths, tmp_path):
    return str(tmp_path / "gone.ckpt")


def _folder(paths, tmp_path):
    (tmp_path / "folder.ckpt").mkdir()
    return str(tmp_path / "folder.ckpt")


def _fifo(paths, tmp_path):
    os.mkfifo(tmp_path / "pipe.ckpt")
    return str(tmp_path / "pipe.ckpt")


def _pickled_list(paths, tmp_path):
    torch.save([torch.zeros(3)], tmp_path / "list.ckpt")
    return str(tmp_path / "list.ckpt")


def _other_family(paths, tmp_path):
    return paths["other"]


def _weight_removed(paths, tmp_path):
    state = torch.load(paths["own"], weights_only=True)
    state.pop(next(iter(state)))
    torch.save(state, tmp_path / "short.ckpt")
    return str(tmp_path / "short.ckpt")


def _weight_reshaped(paths, tmp_path):
    state = torch.load(paths["own"], weights_only=True)
    key = next(key for key, value in state.items() if value.dim() == 2)
    state[key] = torch.zeros(state[key].shape[0], state[key].shape[1] + 1)
    torch.save(state, tmp_path / "reshaped.ckpt")
    return str(tmp_path / "reshaped.ckpt")


def _costly_value(paths, tmp_path):
    state = dict(torch.load(paths["own"], weights_only=True))
    state["extra"] = _Hostile()
    torch.save(state, tmp_path / "costly.ckpt")
    return str(tmp_path / "costly.ckpt")


def _rewritten(paths, tmp_path, change, name="rewritten.ckpt"):
    """The checkpoint of the family with its archive rewritten by ``change(entries, folder)``."""
    path = tmp_path / name
    path.write_bytes(open(paths["own"], "rb").read())
    surgery.rewrite(path, lambda entries: change(entries, surgery.folder(entries)))
    return str(path)


def _two_pickles(paths, tmp_path):
    """A second pickle record of the same name, which builds 64 MiB when it is the one unpickled."""
    hostile = torch.serialization.pickle.dumps(_Hostile(), protocol=2)
    return _rewritten(paths, tmp_path, lambda entries, folder: entries + [(f"{folder}/data.pkl", hostile)])


def _short_tensor_record(paths, tmp_path):
    return _rewritten(paths, tmp_path, lambda entries, folder: [
        (name, data[: len(data) // 2] if name == f"{folder}/data/0" else data) for name, data in entries])


def _foreign_record(paths, tmp_path):
    return _rewritten(paths, tmp_path, lambda entries, folder: entries + [(f"{folder}/notes.txt", b"hello")])


def _many_records(paths, tmp_path):
    return _rewritten(paths, tmp_path, lambda entries, folder: entries + [
        (f"{folder}/data/{10 ** 6 + index}", b"") for index in range(MAX_ARCHIVE_RECORDS)])


def _large_pickle(paths, tmp_path):
    state = dict(torch.load(paths["own"], weights_only=True))
    state["notes"] = "x" * MAX_PICKLE_BYTES
    torch.save(state, tmp_path / "large.ckpt")
    return str(tmp_path / "large.ckpt")


def _stack_global(paths, tmp_path):
    """Protocol 4 names its globals with STACK_GLOBAL, from the strings before it."""
    state = dict(torch.load(paths["own"], weights_only=True))
    state["extra"] = _Hostile()
    torch.save(state, tmp_path / "stack.ckpt", pickle_protocol=4)
    assert b"\x93" in surgery.pickle_record(surgery.records(tmp_path / "stack.ckpt"))
    return str(tmp_path / "stack.ckpt")


def _legacy_later_pickle(paths, tmp_path):
    """A file of the old layout whose third pickle (the system information) builds 64 MiB."""
    path = tmp_path / "legacy.ckpt"
    torch.save(torch.load(paths["own"], weights_only=True), path, _use_new_zipfile_serialization=False)
    surgery.replace_legacy_pickle(path, 2, _Hostile())
    return str(path)


@pytest.mark.parametrize("family", ["band-split", "mel-band"])
@pytest.mark.parametrize("arrange, error, reason", [
    (_unset, RuntimeError, "is not set: it must name the"),
    (_missing, FileNotFoundError, "No {what} at this path"),
    (_folder, ModelFileError, "cannot be read: Is a directory"),
    (_fifo, ModelFileError, "cannot be read: Is a FIFO (named pipe)"),
    (_pickled_list, ModelFileError, "refused, it was not loaded: {path}: it holds a list, not a dictionary"),
    # Refused by its weights' names, or by their count, beyond the network's.
    (_other_family, ModelFileError, "its network"),
    (_weight_removed, ModelFileError, "weights of the network are missing"),
    (_weight_reshaped, ModelFileError, "the network's has"),
    (_costly_value, ModelFileError, "it names bytearray, which a model file of this kind never holds"),
    (_two_pickles, ModelFileError, "{path}: its archive holds two records named 'data.pkl'"),
    (_short_tensor_record, ModelFileError, "{path}: record size ("),
    (_foreign_record, ModelFileError, "{path}: its archive holds a record named 'notes.txt', which torch.save"),
    (_many_records, ModelFileError, f"more than any model (at most {MAX_ARCHIVE_RECORDS})"),
    (_large_pickle, ModelFileError, f"is larger than any model's (at most {MAX_PICKLE_BYTES})"),
    (_stack_global, ModelFileError, "{path}: it names bytearray, which a model file of this kind never holds"),
    (_legacy_later_pickle, ModelFileError, "{path}: it names bytearray, which a model file of this kind never"),
], ids=["unset", "missing", "folder", "fifo", "pickled-list", "swapped", "weight-removed", "weight-reshaped",
        "costly-value", "two-pickle-records", "short-tensor-record", "foreign-record", "many-records",
        "large-pickle", "stack-global", "legacy-later-pickle"])
def test_roformer_checkpoint_faults_are_refused_before_any_output(guarded, monkeypatch, tmp_path, family,
                                                                  arrange, error, reason):
    module, attribute, variable = {
        "band-split": (stripe_runner, "bs_rof_checkpoint", "BS_ROF_CHECKPOINT"),
        "mel-band": (melsplit_runner, "melsplit_net_checkpoint", "MELSPLIT_NET_CHECKPOINT"),
    }[family]
    paths = {"own": getattr(module, attribute),
             "other": melsplit_runner.melsplit_net_checkpoint if family == "band-split"
             else stripe_runner.bs_rof_checkpoint}
    path = arrange(paths, tmp_path)
    monkeypatch.setattr(module, attribute, path)

    raised = _refused(guarded, _settings())

    what = f"{family} checkpoint ({variable})"
    assert type(raised) is error
    assert reason.format(what=what, path=path) in str(raised)
    if path is not None:
        assert path in str(raised)
    assert "\n" not in str(raised)


def test_a_checkpoint_the_algorithm_does_not_read_is_not_required(guarded, monkeypatch):
    monkeypatch.setattr(melsplit_runner, "melsplit_net_checkpoint", None)
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    guarded.run(_settings("bs_roformer"))
    assert guarded.statuses[-1][2] == "completed"


# ---------------------------------------------------------------------------
# Demucs model files
# ---------------------------------------------------------------------------

def _package(directory, signature="aaaa1111"):
    """The package saved by ``save_demucs_model`` in ``directory``, as a dict, and its file."""
    path = directory / f"{signature}.th"
    return torch.load(path, weights_only=False), path


def _with_checksum(models):
    package, path = _package(models)
    path.unlink()
    save_with_checksum(package, models / f"{ALL_IN_ONE}.th")


def _wrong_checksum(models):
    _with_checksum(models)
    (written,) = models.glob(f"{ALL_IN_ONE}-*.th")
    written.rename(models / f"{ALL_IN_ONE}-00000000.th")
    return "Invalid checksum for file"


def _byte_changed(models):
    _with_checksum(models)
    (written,) = models.glob(f"{ALL_IN_ONE}-*.th")
    data = bytearray(written.read_bytes())
    data[len(data) // 2] ^= 0x01
    written.write_bytes(bytes(data))
    return "Invalid checksum for file"


def _save_changed(models, change):
    package, path = _package(models)
    change(package)
    path.unlink()
    torch.save(package, models / f"{ALL_IN_ONE}.th")


def _channels_changed(models):
    _save_changed(models, lambda package: package["kwargs"].update(channels=8))
    return "its arguments do not fit its weights: "


def _state_key_removed(models):
    _save_changed(models, lambda package: package["state"].pop(next(iter(package["state"]))))
    return "its arguments do not fit its weights: 1 weights of the network are missing"


def _text_segment_package(models):
    _save_changed(models, lambda package: package["kwargs"].update(segment="ten"))
    return "its segment 'ten' is not a positive number of seconds"


def _stems_missing(models):
    _save_changed(models, lambda package: package["kwargs"].update(sources=["drums", "bass", "other", "voice"]))
    return "does not give the stems vocals"


def _bag(models, extra, second_sources=None):
    save_demucs_model(models, "bbbb2222", seed=1)
    if second_sources:
        package, path = _package(models, "bbbb2222")
        model = HTDemucs(sources=second_sources, channels=4, depth=2, nfft=512, t_layers=1, t_heads=1,
                         dconv_depth=1, dconv_comp=2, segment=1)
        package["kwargs"]["sources"] = second_sources
        package["state"] = {key: value for key, value in model.state_dict().items()}
        torch.save(package, path)
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222]\n" + extra)


def _bag_weights_shape(models):
    _bag(models, "weights: [[1, 1, 1, 1], [1, 1, 1]]\n")
    return "its weights are not 2 lists of 4 numbers"


def _bag_weights_cancel(models):
    _bag(models, "weights: [[1, 1, 1, 1], [1, -1, 1, 1]]\n")
    return "its weights for 'bass' add up to 0.0"


def _bag_sources_differ(models):
    _bag(models, "", second_sources=["drums", "bass", "vocals", "other"])
    return "its model bbbb2222 has the sources"


def _bag_text_segment(models):
    _bag(models, "segment: ten\n")
    return "its segment 'ten' is not a positive number of seconds"


def _bag_segment_without_a_step(models):
    _bag(models, "segment: 0.00001\n")
    return "its segment of 1e-05 s is shorter than any model's"


def _segment_beyond_any_model(models):
    _save_changed(models, lambda package: package["kwargs"].update(segment=1.0e300))
    return "its segment of 1e+300 s is longer than any model's"


class _Reduces:
    def __init__(self, call, arguments):
        self.call, self.arguments = call, arguments

    def __reduce__(self):
        return (self.call, self.arguments)


def _costly_bytearray(models):
    _save_changed(models, lambda package: package["kwargs"].update(extra=_Reduces(bytearray, (64 << 20,))))
    return "it names bytearray, which a model file of this kind never holds"


def _costly_fraction_text(models):
    _save_changed(models, lambda package: package["kwargs"].update(segment=_Reduces(Fraction, ("1e100000",))))
    return "it holds a fraction out of the bounds of a segment length"


def _costly_fraction_digits(models):
    _save_changed(models, lambda package: package["kwargs"].update(segment=_Reduces(Fraction, (10 ** 200, 3))))
    return "it holds a number of 665 bits"


def _many_layers(models):
    _save_changed(models, lambda package: package["kwargs"].update(depth=100000))
    return "its argument 'depth' is 100000, beyond any model's"


def _package_rewritten(models, change):
    _package_path = models / "aaaa1111.th"
    path = models / f"{ALL_IN_ONE}.th"
    _package_path.rename(path)
    surgery.rewrite(path, lambda entries: change(entries, surgery.folder(entries)))


def _two_pickle_records(models):
    hostile = torch.serialization.pickle.dumps(_Reduces(bytearray, (64 << 20,)), protocol=2)
    _package_rewritten(models, lambda entries, folder: entries + [(f"{folder}/data.pkl", hostile)])
    return "its archive holds two records named 'data.pkl'"


def _short_package_record(models):
    _package_rewritten(models, lambda entries, folder: [
        (name, data[:-2] if name == f"{folder}/data/3" else data) for name, data in entries])
    return "record size ("


def _wide_channels(models):
    _save_changed(models, lambda package: package["kwargs"].update(channels=256))
    return "its arguments do not build a HTDemucs: they make tensors of more than"


def _bag_one_model_many_times(models):
    (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [{', '.join(['aaaa1111'] * 400)}]\n")
    return "it lists 400 models, more than any bag (at most 8)"


_ALIASES = "".join(f"l{level}: &l{level} [{', '.join([f'*l{level - 1}'] * 9)}]\n" for level in range(1, 9))


@pytest.mark.parametrize("text, reason", [
    ("l0: &l0 [x]\n" + _ALIASES + "models: [aaaa1111]\nsegment: *l8\n", "it uses YAML anchors or aliases"),
    ("models: [aaaa1111]\nsegment: 1" + "0" * 5000 + "\n", "it holds a value of 5001 characters (at most 64)"),
    ("models: [aaaa1111]\nweights: [[" + "9" * 400 + ", 1, 1, 1]]\n", "it holds a value of 400 characters"),
    ("models: [aaaa1111]\nx: " + "[" * 30000 + "]" * 30000 + "\n", "it nests its values more than 4 levels deep"),
    ("models: [aaaa1111]\nx: {" * 3 + "\n", "it is not readable YAML: "),
    (b"models: [aaaa1111]\n# \xff\n", "it is not UTF-8 text"),
    (("models: [aaaa1111]\n# " + "x" * 70000 + "\n"), "it is larger than 65536 bytes"),
], ids=["aliases", "long-segment", "huge-weight", "deep-nesting", "not-yaml", "not-utf8", "large"])
def test_bag_text_is_read_within_bounds(guarded, text, reason):
    bag = guarded.models / f"{ALL_IN_ONE}.yaml"
    bag.write_bytes(text if isinstance(text, bytes) else text.encode())

    raised = _refused(guarded, _settings(nullify=RESIDUE), seconds=10)

    assert isinstance(raised, demucs_runner.DemucsModelFileError)
    assert str(raised).startswith(f"Demucs bag of models refused: {bag}: {reason}")
    assert "\n" not in str(raised) and len(str(raised)) < 500


@pytest.mark.parametrize("arrange", [
    _wrong_checksum, _byte_changed, _channels_changed, _state_key_removed, _text_segment_package, _stems_missing,
    _bag_weights_shape, _bag_weights_cancel, _bag_sources_differ, _bag_text_segment,
    _costly_bytearray, _costly_fraction_text, _costly_fraction_digits, _many_layers,
    _two_pickle_records, _short_package_record, _wide_channels, _bag_one_model_many_times,
    _bag_segment_without_a_step, _segment_beyond_any_model,
], ids=lambda arrange: arrange.__name__.strip("_"))
def test_demucs_model_faults_are_refused_before_any_output(guarded, arrange):
    reason = arrange(guarded.models)

    raised = _refused(guarded, _settings(nullify=RESIDUE))

    assert isinstance(raised, demucs_runner.DemucsModelFileError)
    assert reason in str(raised) and str(guarded.models) in str(raised)
    assert "\n" not in str(raised)


def _refused_before_any_output(guarded):
    """The residue job's error, with no output path existing before it ran, and none after; it reported only
    its start."""
    for name in se.STEM_NAMES:
        os.remove(guarded.paths[name])
    guarded.kept = {}
    raised = _refused(guarded, _settings(nullify=RESIDUE))
    assert guarded.statuses == [(0, "Starting stem generation...", "processing")]
    assert not any(os.path.exists(guarded.paths[name]) for name in se.STEM_NAMES)
    return raised


def test_a_bag_refused_for_its_segment_reports_only_the_start_and_opens_no_output(guarded):
    """The job raises naming the bag, as every refused model file does, with no "failed" status."""
    _bag_segment_without_a_step(guarded.models)

    raised = _refused_before_any_output(guarded)

    assert isinstance(raised, demucs_runner.DemucsModelFileError)
    assert str(raised).startswith(f"Demucs bag of models refused: {guarded.models / ALL_IN_ONE}.yaml: its segment")


# Model files whose check must cost about a read of them: arguments whose build takes minutes, alone
# and as a bag of eight, a transformer whose segment makes separation take minutes, loops that make the
# check's own run costly, an LSTM whose steps make separation take minutes, and a model whose first
# forward fails after the job's outputs would be open.
_COSTLY_MODELS = {
    "many-layer-copies": (lambda models: demucs_packages.many_layer_copies(models, ALL_IN_ONE),
                          "its argument 'multi_freqs' lists 100 values"),
    "many-layer-copies-900": (lambda models: demucs_packages.many_layer_copies(models, ALL_IN_ONE, 900),
                              "its argument 'multi_freqs' lists 900 values"),
    "bag-of-8-many-layer-copies": (lambda models: demucs_packages.bag_of_many_layer_copies(models, ALL_IN_ONE),
                                   "its argument 'multi_freqs' lists 100 values"),
    "segment-of-30-seconds": (lambda models: demucs_packages.long_segment(models, ALL_IN_ONE, 30),
                              "of address space for a segment of 30 s"),
    "position-table-shorter-than-the-segment": (
        lambda models: demucs_packages.short_position_table(models, ALL_IN_ONE),
        "its forward on a segment of 1 s looks up row 2756 of an embedding of 50 rows, past its last"),
    "wiener-windows": (lambda models: demucs_packages.wiener_windows(models, ALL_IN_ONE, 10),
                       "working out its forward on a segment of 10 s takes more than 5026 calls"),
    "bag-of-8-wiener-windows": (
        lambda models: demucs_packages.bag_of(models, ALL_IN_ONE, lambda folder, signature:
                                              demucs_packages.wiener_windows(folder, signature, 10)),
        "working out its forward on a segment of 10 s takes more than 5026 calls"),
    "sequential-lstms": (lambda models: demucs_packages.sequential_lstms(models, ALL_IN_ONE),
                         "working out its forward on a segment of 1 s takes more than 5026 calls"),
    "lstm-at-the-audios-rate": (lambda models: demucs_packages.lstm_at_the_audios_rate(models, ALL_IN_ONE),
                                "it takes 19.69 s on two CPU threads a second of audio at its segment of 1 s "
                                "(its LSTMs: 1881600 sequential steps), more than 4 times the library's largest "
                                "model (2.16 s)"),
    "cannot-run": (lambda models: demucs_packages.cannot_run(models, ALL_IN_ONE),
                   "it does not run on a segment of 1 s: AssertionError: "),
}


@pytest.mark.parametrize("case", _COSTLY_MODELS)
def test_a_model_costly_to_build_or_run_or_that_cannot_run_is_refused_before_any_output(guarded, room, case):
    room(16 << 30)
    arrange, reason = _COSTLY_MODELS[case]
    (guarded.models / "aaaa1111.th").unlink()
    arrange(guarded.models)

    raised = _refused_before_any_output(guarded)

    assert isinstance(raised, demucs_runner.DemucsModelFileError)
    assert str(raised).startswith(f"Demucs model file refused, it was not loaded: {guarded.models}")
    assert reason in str(raised) and "\n" not in str(raised)


def test_the_default_transformer_saved_at_60_seconds_is_refused_before_any_output_naming_its_memory(guarded, room):
    """A training run's best model keeps its training segment: at 60 s its attention alone is a 13.7 GB tensor,
    which a process of 12 GiB cannot hold.  The check counts the master's length, the mix the job hands the
    library (3000 frames: 0.1 s), and the share of PyTorch's one thread."""
    room(12 << 30)
    (guarded.models / "aaaa1111.th").unlink()
    torch.manual_seed(0)
    path = demucs_packages.save_model(guarded.models, ALL_IN_ONE,
                                      HTDemucs(sources=demucs_packages.STEMS, segment=60))

    with tiny.one_thread():
        raised = _refused_before_any_output(guarded)

    assert str(raised).startswith(f"Demucs model file refused, it was not loaded: {path}: it needs 15.0 GiB of "
                                  "address space for a segment of 60 s and a mix of 0.1 s (its largest tensor 12.7 "
                                  "GiB), more than the 12.0 GiB left under its address-space limit")


@pytest.mark.parametrize("layout", ["package", "checksum", "bag"])
def test_valid_demucs_models_pass_the_check(guarded, monkeypatch, layout):
    if layout == "package":
        save_demucs_model(guarded.models, ALL_IN_ONE)
    elif layout == "checksum":
        package, path = _package(guarded.models)
        save_with_checksum(package, guarded.models / f"{ALL_IN_ONE}.th")
    else:
        _bag(guarded.models, "weights: [[1, 1, 1, 1], [0.5, 0.5, 0.5, 0.5]]\nsegment: 1\n")
    with demucs_runner.check_demucs_model(ALL_IN_ONE) as checked:
        assert checked.files and all(path.exists() for path in checked.files)
        assert sorted(path.name for path in checked.folder.iterdir()) == sorted(path.name for path in checked.files)
    assert not checked.folder.exists()


# ---------------------------------------------------------------------------
# Devices
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("device, offered", [
    ("cuda", ["cpu"]),
    ("cuda:1", ["cpu", "cuda", "cuda:0"]),
    ("mps", ["cpu"]),
    ("privateuseone:0", ["cpu"]),
    ("tpu", ["cpu"]),
    ("gpu", ["cpu"]),
    ("", ["cpu"]),
])
def test_a_device_the_machine_lacks_is_refused_naming_what_it_offers(guarded, monkeypatch, device, offered):
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    monkeypatch.setattr("separator.checks.device.available_devices", lambda: offered)

    raised = _refused(guarded, _settings("bs_roformer", device=device))

    listed = ", ".join(repr(name) for name in offered)
    assert type(raised) is ValueError
    assert str(raised) == f"Device {device!r} is not available on this machine; it offers {listed}"


def test_this_machine_offers_its_cpu():
    from separator.job_checks import available_devices, check_device

    assert "cpu" in available_devices()
    check_device("cpu")
    if not torch.cuda.is_available():
        with pytest.raises(ValueError, match="^Device 'cuda' is not available on this machine; it offers 'cpu'"):
            check_device("cuda")


# ---------------------------------------------------------------------------
# Masters
# ---------------------------------------------------------------------------

def test_one_frame_master_is_refused_for_the_residue_pass(guarded):
    guarded.write_master(_noise(1))
    save_demucs_model(guarded.models, ALL_IN_ONE)

    raised = _refused(guarded, _settings(nullify=RESIDUE))

    message = "Input audio is too short for the residue clean-up: 1 frame, it needs at least 2"
    assert type(raised) is ValueError and str(raised) == message
    assert guarded.statuses[-1] == (0, message, "failed")


def _descriptors_of(path):
    """How many of this process's descriptors are open on the file at ``path``."""
    target = os.path.realpath(path)
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}") == target
        except OSError:  # the listing's own descriptor, closed since
            pass
    return count


def _one_frame_master(job, monkeypatch):
    job.write_master(_noise(1))
    return _settings(nullify=RESIDUE)


def _unknown_algorithm(job, monkeypatch):
    return _settings("no_such_algorithm")


def _checkpoint_missing(job, monkeypatch):
    monkeypatch.setattr(stripe_runner, "bs_rof_checkpoint", str(job.models / "gone.ckpt"))
    return _settings()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")
@pytest.mark.parametrize("arrange", [_one_frame_master, _unknown_algorithm, _checkpoint_missing],
                         ids=lambda arrange: arrange.__name__.strip("_"))
def test_a_job_refused_after_it_opened_the_master_leaves_it_closed(guarded, monkeypatch, arrange):
    """The refusal's traceback holds the frame that opened the master, as long as whoever caught it keeps it.

    The engine clears its own frames of a failed job, which would close the
    master too; a caller of the checks that keeps the traceback must not
    keep the master open with it.
    """
    settings = arrange(guarded, monkeypatch)
    before = _descriptors_of(guarded.paths["master"])

    with pytest.raises((ValueError, FileNotFoundError)) as raised:
        check_job(guarded.paths, settings, guarded.status)

    assert raised.value.__traceback__ is not None
    assert _descriptors_of(guarded.paths["master"]) == before


def _placeholder_header(job, data_size, riff_size):
    data = bytearray(open(job.paths["master"], "rb").read())
    data[4:8] = riff_size.to_bytes(4, "little")
    position = data.index(b"data")
    data[position + 4:position + 8] = data_size.to_bytes(4, "little")
    open(job.paths["master"], "wb").write(bytes(data))


@pytest.mark.parametrize("data_size, riff_size", [
    (0x7FFFF000, 0x7FFFF024),  # a writer that streamed its output
    (0xFFFFFFFF, 0xFFFFFFFF),
    (0x7FFFFFFF, 0x7FFFFFFF),
], ids=["stream-0x7ffff000", "stream-0xffffffff", "stream-0x7fffffff"])
def test_stream_placeholder_sizes_are_no_claim(job, monkeypatch, capsys, data_size, riff_size):
    master = job.write_master(_noise(5000))
    _placeholder_header(job, data_size, riff_size)
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())

    job.run()

    assert "header announces" not in capsys.readouterr().out
    np.testing.assert_allclose(job.stem("drums"), master, atol=1.01 / 32768)


def test_infinite_stem_samples_at_a_seam_are_counted_as_clipped(job, monkeypatch, capsys):
    """A sample the network makes infinite in both chunks of a seam, on each of its weights."""
    marker = np.float32(0.25)
    data = _noise(100000) * np.float32(0.1)
    # 22050-44100 is the first seam of one-second chunks: its first, a middle and its last sample.
    positions = [22050, 33000, 44099]
    data[0, positions] = marker
    sf.write(job.paths["master"], data.T, RATE, subtype="FLOAT")

    def chunks(waveform, settings, device, callback):
        stem = np.where(waveform == marker, np.float32(np.inf), waveform)
        return {name: stem.copy() for name in se.STEM_NAMES}

    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    job.run(disk_chunk_seconds=1)

    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Warning:")]
    assert warnings == [
        "Warning: stems clipped at full scale in the 16-bit output: drums 3 samples, bass 3 samples, "
        "other 3 samples, vocals 3 samples, instrumental 3 samples"
    ]
    vocals = sf.read(job.paths["vocals"], dtype="int16", always_2d=True)[0].T
    assert list(vocals[0, positions]) == [32767] * 3


# ---------------------------------------------------------------------------
# Output places
# ---------------------------------------------------------------------------

def test_outputs_through_a_bind_mount_of_one_folder_are_one_file(guarded, tmp_path, monkeypatch):
    folder, mount = tmp_path / "stems", tmp_path / "mounted"
    folder.mkdir()
    mount.mkdir()
    done = subprocess.run(["mount", "--bind", str(folder), str(mount)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("no permission to make a bind mount here")
    try:
        monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
        guarded.paths["vocals"] = str(folder / "stem.wav")
        guarded.paths["other"] = str(mount / "stem.wav")

        raised = _refused(guarded, _settings("bs_roformer"))

        assert type(raised) is ValueError
        assert str(raised) == f"Output path for 'vocals' is the same file as the path for 'other': {folder / 'stem.wav'}"
        assert os.listdir(folder) == []
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("name, nullify", [
    (f"{ALL_IN_ONE}-0other.th", RESIDUE),
    (f"{ALL_IN_ONE}-0other.th", None),
    ("aaaa1111-vocals.th", None),
    (f"{ALL_IN_ONE}.yaml", None),
], ids=["package-of-the-model", "without-the-residue-pass", "package-of-another-signature", "bag"])
def test_an_output_that_would_create_a_demucs_model_file_is_refused(guarded, monkeypatch, name, nullify):
    save_demucs_model(guarded.models, ALL_IN_ONE)
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    before = sorted(os.listdir(guarded.models))
    guarded.paths["other"] = str(guarded.models / name)

    start = time.process_time()
    with pytest.raises(ValueError) as raised:
        guarded.run(_settings("bs_roformer", nullify))
    assert time.process_time() - start < 30

    assert str(raised.value) == (f"Output path for 'other' would create a Demucs model file in DEMUCS_MODELS_PATH: "
                                 f"{guarded.models / name}")
    assert sorted(os.listdir(guarded.models)) == before
    assert {path: open(path, "rb").read() for path in guarded.kept} == guarded.kept


def test_outputs_beside_the_demucs_models_with_other_names_are_accepted(guarded, monkeypatch):
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    guarded.paths["other"] = str(guarded.models / "other.wav")
    guarded.run(_settings("bs_roformer"))
    assert guarded.statuses[-1][2] == "completed"
