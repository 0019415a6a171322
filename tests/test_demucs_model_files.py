"""The Demucs model files: which files a model reads, and that none of them runs code when it is loaded.

Packages are written by the library's own saving code (``serialize_model``
and ``save_with_checksum``), in full and half precision, as single models and
as bags of models; the stems must be those of the library loading the same
files by itself.  Hostile files must be refused, naming the file, before
anything in them runs.
"""

import hashlib
import io
import os
import pickle
import random
import re
import subprocess
import sys
import tempfile
import types
import zipfile
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import torch
import yaml
from demucs.api import Separator
from demucs.demucs import Demucs
from demucs.htdemucs import HTDemucs
from demucs.states import get_state, save_with_checksum, serialize_model

import model_file_surgery as surgery
import tiny_roformers as tiny
from separator.checks import demucs_files, model_files
from separator.checks.models import RESIDUE_REDISTRIBUTION, check_job_model_files, release_job_model_files
from separator.demixers import demucs_runner as dr

STEMS = ["drums", "bass", "other", "vocals"]
ALL_IN_ONE = dr.model_ids["all_in_one"]


@pytest.fixture
def omegaconf(monkeypatch):
    """``serialize_model`` turns the training arguments into plain containers with OmegaConf,
    which is a training dependency of the library: a stand-in does the same for a dict."""
    module = types.ModuleType("omegaconf")
    module.OmegaConf = types.SimpleNamespace(to_container=lambda config, resolve=True: dict(config))
    monkeypatch.setitem(sys.modules, "omegaconf", module)


def tiny_htdemucs(seed=0):
    torch.manual_seed(seed)
    return HTDemucs(
        sources=STEMS, channels=4, depth=2, nfft=512, t_layers=1, t_heads=1,
        dconv_depth=1, dconv_comp=2, segment=Fraction(1, 2),
    )


def tiny_demucs(seed=0):
    """A small Demucs with an LSTM, its strides long enough that the LSTM takes as few sequential steps a second
    of audio as the library's own models' do."""
    torch.manual_seed(seed)
    return Demucs(sources=STEMS, channels=4, depth=3, kernel_size=16, stride=16, lstm_layers=1, segment=1)


TRAINING_ARGS = {"epochs": 360, "lr": 3e-4, "dset": {"name": "musdb", "sources": STEMS}, "weights": [1.0, 1.0],
                 "misc": None, "optim": {"beta2": 0.999}, "seed": 42}


def save_package(directory: Path, signature: str, model=None, half=True, checksum=True) -> Path:
    """Save ``model`` as the library saves a trained model; return the file written."""
    package = serialize_model(model or tiny_htdemucs(), TRAINING_ARGS, half=half)
    directory.mkdir(parents=True, exist_ok=True)
    before = set(directory.iterdir())
    if checksum:
        save_with_checksum(package, directory / f"{signature}.th")
    else:
        torch.save(package, directory / f"{signature}.th")
    (written,) = set(directory.iterdir()) - before
    return written


def release_metrics(sources=STEMS, tracks=3, seed=0):
    """``(valid, test)`` as the library's release tool adds them to a package: the last validation and test
    scores of the training history.

    Validation scores are the solver's averages, Python numbers; the test
    scores are made as the library's evaluation makes them, by numpy calls,
    numpy float64 scalars.
    """
    rng = np.random.default_rng(seed)
    valid = {"loss": 0.12, "reco": 0.12, "nsdr": 7.5, **{f"nsdr_{source}": 7.5 for source in sources}}
    scores = {track: {source: {"nsdr": rng.normal(7, 2, 1).tolist()} for source in sources} for track in range(tracks)}
    test = {}
    average = average_of_medians = 0
    for source in sources:
        medians = [np.nanmedian(scores[track][source]["nsdr"]) for track in scores]
        mean, median = np.mean(medians), np.median(medians)
        test[f"nsdr_{source}"], test[f"nsdr_med_{source}"] = mean, median
        average += mean / len(sources)
        average_of_medians += median / len(sources)
    test["nsdr"], test["nsdr_med"] = average, average_of_medians
    return valid, test


# The module numpy pickles its scalars' function under: numpy 2's, and numpy
# 1's, which wrote the released packages.
NUMPY_SCALAR_MODULES = {"numpy-2": "numpy._core.multiarray", "numpy-1": "numpy.core.multiarray"}


def save_release_package(directory: Path, signature: str, model=None, numpy_module="numpy._core.multiarray",
                         metrics=None) -> Path:
    """Save ``model`` as the library's release tool does, its test scores added, named with its checksum.

    ``numpy_module`` is the module the pickle names numpy's scalar function
    under, as the numpy that wrote it names it.
    """
    package = serialize_model(model or tiny_htdemucs(), TRAINING_ARGS, quantizer=None, half=True)
    package["metrics"] = metrics or release_metrics(package["kwargs"].get("sources", STEMS))
    buffer = io.BytesIO()
    torch.save(package, buffer)
    data = buffer.getvalue()
    if numpy_module != "numpy._core.multiarray":
        written, named = b"cnumpy._core.multiarray\nscalar\n", f"cnumpy{numpy_module[5:]}\nscalar\n".encode()
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / "rewritten.th"
        path.write_bytes(data)
        surgery.rewrite(path, lambda entries: [(name, value.replace(written, named) if name.endswith("/data.pkl")
                                                else value) for name, value in entries])
        data = path.read_bytes()
        path.unlink()
        assert written not in data and data.count(named) == 1
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{signature}-{hashlib.sha256(data).hexdigest()[:8]}.th"
    path.write_bytes(data)
    return path


@pytest.fixture
def models(monkeypatch, tmp_path, omegaconf):
    """An empty models folder that the runner reads, and empty separator slots."""
    directory = tmp_path / "models"
    directory.mkdir()
    monkeypatch.setattr(dr, "demucs_models_path", str(directory))
    for name in ("_drums_separator", "_vocals_separator", "_all_in_one_separator", "_current_device"):
        monkeypatch.setattr(dr, name, None)
    with tiny.one_thread():
        yield directory
    dr.clear_demucs_cache()


def residue(length=9_000):
    return torch.randn(2, length, generator=torch.Generator().manual_seed(3))


def library_stems(directory, mix):
    """The stems of the library loading the models folder by itself, with its usual unpickling."""
    random.seed(7)
    _origin, separated = Separator(model=ALL_IN_ONE, repo=directory, device="cpu").separate_tensor(mix, 44100)
    return {stem: separated[stem].numpy() for stem in STEMS}


# Packages as users keep them: the archive re-zipped with compression, or
# with a CRC field that a copying tool got wrong while the bytes are intact.
# The library loads them, and so does the check.
_REWRITES = {
    "deflated": lambda path: surgery.rewrite(path, lambda entries: entries, zipfile.ZIP_DEFLATED),
    "wrong-crc": lambda path: surgery.wrong_crc(path),
}

_BAGS = {
    "bag": "models: ['aaaa1111', 'bbbb2222']\nweights: [[1., 1., 1., 1.], [1., 0., 0., 1.]]\nsegment: 0.25\n",
    "bag-plain": "models: [aaaa1111, bbbb2222]\n",
    # The library's own bags list one package several times.
    "bag-repeats": "models: [aaaa1111, bbbb2222, aaaa1111, bbbb2222]\nsegment: 0.5\n",
}


@pytest.mark.parametrize(
    "layout",
    ["half", "full", "no-checksum", "demucs-class", *_BAGS, *_REWRITES],
)
@pytest.mark.slow
def test_packages_saved_by_the_library_load_and_give_its_stems(models, layout):
    if layout in _BAGS:
        first = save_package(models, "aaaa1111", tiny_htdemucs(1))
        second = save_package(models, "bbbb2222", tiny_htdemucs(2), half=False)
        bag = models / f"{ALL_IN_ONE}.yaml"
        bag.write_text(_BAGS[layout])
        expected = [bag, first, second]
    else:
        model = tiny_demucs() if layout == "demucs-class" else tiny_htdemucs()
        checksum = layout not in ("no-checksum", *_REWRITES)
        expected = [save_package(models, ALL_IN_ONE, model, half=layout != "full", checksum=checksum)]
        if layout in _REWRITES:
            _REWRITES[layout](expected[0])
    save_package(models, "cccc3333")  # another model of the folder, not read

    assert dr.demucs_model_files(ALL_IN_ONE) == expected
    mix = residue()
    random.seed(7)
    stems = dr.demucs_runner_all(mix, "cpu")
    for stem, reference in library_stems(models, mix).items():
        assert (stems[stem] == reference).all(), stem


def _runner_and_model(runner):
    return {"all-in-one": (dr.demucs_runner_all, ALL_IN_ONE),
            "vocals": (dr.demucs_runner_vocals, dr.model_ids["vocals"]),
            "drums": (dr.demucs_runner_drums, dr.model_ids["drums"])}[runner]


@pytest.mark.parametrize("numpy_module", NUMPY_SCALAR_MODULES)
@pytest.mark.parametrize("runner, layout", [("all-in-one", "package"), ("vocals", "package"), ("drums", "package"),
                                            ("all-in-one", "bag"), ("all-in-one", "first-generation-class")])
def test_release_packages_with_numpy_scores_load_and_give_the_librarys_stems(models, runner, layout, numpy_module):
    """Each runner's model as the library's release tool writes it: the library's half-precision package, a
    fractional segment, and test scores that are numpy scalars, written by numpy 1 or numpy 2."""
    run, model_id = _runner_and_model(runner)
    module = NUMPY_SCALAR_MODULES[numpy_module]
    if layout == "bag":
        files = [save_release_package(models, signature, tiny_htdemucs(seed), module)
                 for seed, signature in enumerate(("aaaa1111", "bbbb2222"))]
        (models / f"{model_id}.yaml").write_text("models: [aaaa1111, bbbb2222]\nsegment: 0.25\n")
    else:
        model = tiny_demucs() if layout == "first-generation-class" else tiny_htdemucs()
        files = [save_release_package(models, model_id, model, module)]
    package = torch.load(files[0], weights_only=False)
    assert type(package["metrics"][1]["nsdr_vocals"]) is np.float64
    assert isinstance(package["kwargs"].get("segment", Fraction(1)), (Fraction, int))

    mix = residue()
    random.seed(7)
    stems = run(mix, "cpu")

    random.seed(7)
    _origin, separated = Separator(model=model_id, repo=models, device="cpu").separate_tensor(mix, 44100)
    if runner == "all-in-one":
        for stem in STEMS:
            assert (stems[stem] == separated[stem].numpy()).all(), stem
    else:
        assert (stems == separated[runner].numpy()).all()


# Scores of other numpy types, pickled as numpy pickles them; each refused
# form of a scalar changed from what numpy writes, by one rule of the check.
_SCALARS = {"float32": np.float32(0.25), "int64": np.int64(7), "uint8": np.uint8(3), "bool": np.bool_(True),
            "float16": np.float16(0.5), "complex128": np.complex128(1 + 2j)}


@pytest.mark.parametrize("kind", _SCALARS)
def test_release_scores_of_each_numeric_numpy_type_are_accepted(models, kind):
    save_release_package(models, ALL_IN_ONE, metrics=({"value": _SCALARS[kind], "list": [_SCALARS[kind]] * 3}, None))
    dr.check_demucs_model(ALL_IN_ONE).close()


def _scalar_pickle_changed(written, changed):
    def change(entries):
        data = surgery.pickle_record(entries)
        assert data.count(written) == 1
        return surgery.with_pickle(entries, data.replace(written, changed))

    def write(folder):
        path = save_release_package(folder, ALL_IN_ONE, metrics=({"value": np.float64(0.25)}, None))
        surgery.rewrite(path, change)
        path.rename(folder / f"{ALL_IN_ONE}.th")
    return write


def _text(value):
    data = value.encode("utf-8")
    return b"X" + len(data).to_bytes(4, "little") + data


_QUARTER = _text("\x00" * 6 + "\xd0?")  # the bytes of 0.25 as float64, one character a byte


@pytest.mark.parametrize("written, changed, reason", [
    (_text("f8"), _text("O8"), "it makes a numpy type other than one of numbers"),
    (_QUARTER, _text("\x00" * 7), "it makes a numpy scalar other than a number of its type's bytes"),
    (_QUARTER, _text("\x00" * 9 + "\xd0?"), "it makes a numpy scalar other than a number of its type's bytes"),
    (b"J\xff\xff\xff\xffK\x00t", b"J\xff\xff\xff\xffK\x01t", "it sets the state of a numpy type other than as"),
    (b"cnumpy._core.multiarray\nscalar\n", b"cnumpy._core.multiarray\n_reconstruct\n", "it names numpy._core"),
], ids=["object-type", "bytes-short", "bytes-long", "type-flags", "another-numpy-function"])
def test_a_numpy_scalar_not_as_numpy_pickles_it_is_refused(models, written, changed, reason):
    _scalar_pickle_changed(written, changed)(models)
    with pytest.raises(dr.DemucsModelFileError, match=re.escape(reason)):
        dr.check_demucs_model(ALL_IN_ONE)


def test_numpy_scalars_are_refused_in_a_packages_state_and_in_a_checkpoint(models, tmp_path):
    path = save_package(models, ALL_IN_ONE, checksum=False)
    package = torch.load(path, weights_only=False)
    first = next(iter(package["state"]))
    package["state"][first] = np.float64(1.0)
    torch.save(package, path)
    with pytest.raises(dr.DemucsModelFileError, match="its state is not a dictionary of weights"):
        dr.check_demucs_model(ALL_IN_ONE)
    checkpoint = tmp_path / "model.ckpt"
    torch.save({"w": torch.zeros(2), "scale": np.float64(1.0)}, checkpoint)
    with pytest.raises(model_files.ModelFileError, match="it names numpy"):
        model_files.read_model_file(str(checkpoint), "checkpoint")


# Time a check in a process of its own may take, its imports included; a
# check that builds what the arguments ask for instead takes minutes.
_CHECK_SECONDS = 60


def test_a_package_of_more_layers_than_any_model_is_refused_before_its_model_is_built(models):
    """``lstm_layers`` of 100,000 in a small package: refused from its arguments, in a process of its own, so
    that a check that built the model anyway fails the test at its time limit."""
    path = save_package(models, ALL_IN_ONE, tiny_demucs(), checksum=False)
    package = torch.load(path, weights_only=False)
    package["kwargs"]["lstm_layers"] = 100_000
    torch.save(package, path)
    script = (f"from pathlib import Path\n"
              f"from separator.checks.demucs_files import DemucsModelFileError, check_demucs_model\n"
              f"try:\n"
              f"    check_demucs_model({ALL_IN_ONE!r}, Path({str(models)!r}))\n"
              f"except DemucsModelFileError as error:\n"
              f"    print(error)\n")
    result = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).resolve().parents[1],
                            capture_output=True, text=True, timeout=_CHECK_SECONDS,
                            env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith(f"Demucs model file refused, it was not loaded: {path}: ")
    assert "'lstm_layers' is 100000" in result.stdout


class Marker:
    """Unpickling it writes a marker file: a stand-in for any code a file could run."""

    path = None

    def __reduce__(self):
        return (exec, (f"open({str(Marker.path)!r}, 'w').write('ran')",))


class CallsModelClass:
    """Unpickling it constructs a model from values of the file's choice."""

    def __reduce__(self):
        return (HTDemucs, ([], ))


def _pickled(content):
    def write(path):
        torch.save(content() if callable(content) else content, path)
    return write


def _truncated(path):
    save_package(path.parent, "tmp0000x", checksum=False)
    data = (path.parent / "tmp0000x.th").read_bytes()
    (path.parent / "tmp0000x.th").unlink()
    path.write_bytes(data[: len(data) // 2])


def _random_bytes(path):
    path.write_bytes(os.urandom(4096))


def _old_layout(path):
    """PyTorch's old layout keeps a module class as a record of its source code, which the library would run."""
    torch.save(_package()(), path, _use_new_zipfile_serialization=False)


def _with_extra_entry(path):
    """A package as the library saves it, with one more entry that runs code."""
    torch.save({**_package()(), "x": Marker()}, path)


def _zero_stride_weights(path):
    """A package as the library saves it, every weight a zero-stride view of one element (a few bytes held)."""
    source = save_package(path.parent, "tmp0000x", checksum=False)
    package = torch.load(source, weights_only=False)
    source.unlink()
    package["state"] = {key: torch.zeros(1, dtype=value.dtype).expand(value.shape) if value.numel() > 1 else value
                        for key, value in package["state"].items()}
    torch.save(package, path)


def _larger_than_any_package(path):
    """A sparse file past the size of any Demucs package: refused before a byte of it is copied."""
    with open(path, "wb") as file:
        file.truncate((2 << 30) + 1)


def _package(**entries):
    """A package of the small model, as the library saves it, its entries replaced by ``entries``."""
    model = tiny_htdemucs()
    package = {"klass": HTDemucs, "args": (), "kwargs": model._init_args_kwargs[1], "state": model.state_dict()}
    package.update(entries)
    return lambda: package


@pytest.mark.parametrize(
    "write, reason",
    [
        (_pickled(lambda: Marker()), "it names exec"),
        (_pickled(_package(kwargs={**tiny_htdemucs()._init_args_kwargs[1], "segment": Marker()})), "it names exec"),
        (_pickled(_package(training_args={"x": Marker()})), "it names exec"),
        (_with_extra_entry, "it names exec"),
        (_pickled(_package(klass=CallsModelClass())), "it calls demucs.htdemucs.HTDemucs while it is loaded"),
        (_pickled(_package(klass=zipfile.ZipFile)), "it names zipfile.ZipFile"),
        (_pickled(_package(klass=torch.Tensor)), "it does not name a Demucs model class"),
        (_pickled([1, 2, 3]), "it does not hold a model package"),
        (_pickled(_package(kwargs={"segment": HTDemucs})), "it names a model class outside its 'klass' entry"),
        (_pickled(_package(state={"__quantized": True, "quantized": []})), "it holds quantized weights"),
        (_pickled(_package(state={"w": "not a tensor"})), "its state is not a dictionary of weights"),
        (_truncated, "its archive is incomplete or damaged"),
        (_random_bytes, ""),
        (_old_layout, "it names its model class with its source code (PyTorch's old layout)"),
        (_zero_stride_weights, "(a weight holds its own elements)"),
        (_larger_than_any_package, "it is larger than any Demucs model's package (at most 2147483648 bytes)"),
    ],
    ids=["reduce-exec", "in-kwargs", "in-training-args", "extra-entry", "constructs-model", "foreign-class",
         "not-a-model-class", "not-a-package", "class-in-kwargs", "quantized", "state-not-tensors", "truncated",
         "random-bytes", "old-layout", "zero-stride-weights", "past-2-gib"],
)
def test_hostile_or_damaged_package_is_refused_before_it_runs(models, tmp_path, monkeypatch, write, reason):
    Marker.path = tmp_path / "marker"
    path = models / f"{ALL_IN_ONE}.th"
    write(path)
    built = []
    monkeypatch.setattr(dr, "Separator", lambda **kwargs: built.append(kwargs))

    with pytest.raises(dr.DemucsModelFileError) as raised:
        dr.demucs_runner_all(residue(), "cpu")

    message = str(raised.value)
    assert message.startswith(f"Demucs model file refused, it was not loaded: {path}: ")
    assert reason in message and "\n" not in message
    assert not Marker.path.exists()
    assert built == [] and dr._all_in_one_separator is None and dr._current_device is None


def test_the_library_never_unpickles_a_hostile_file(models, tmp_path):
    Marker.path = tmp_path / "marker"
    path = save_package(models, ALL_IN_ONE)
    package = torch.load(path, weights_only=False)
    package["training_args"]["x"] = Marker()
    torch.save(package, path)

    with pytest.raises(dr.DemucsModelFileError, match=f"{path}: it names exec"):
        dr.demucs_runner_all(residue(), "cpu")
    assert not Marker.path.exists()


def test_hostile_package_of_a_bag_is_refused(models, tmp_path):
    Marker.path = tmp_path / "marker"
    save_package(models, "aaaa1111")
    torch.save(Marker(), models / "bbbb2222.th")
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222]\n")

    with pytest.raises(dr.DemucsModelFileError, match=str(models / "bbbb2222.th")):
        dr.demucs_runner_all(residue(), "cpu")
    assert not Marker.path.exists()


# Bag weights against the library's own separation of the bag, which weighs
# each model's output by its weight and divides by their sum, in single
# precision.  A bag's drums are lost when the library gives infinite or NaN
# samples, or other drums than the same bag with each source's weights
# divided by their sum.
_NOT_FINITE = "its weights are not all finite numbers in single precision"
_SUM = "its weights for 'drums' add up to "


def _bag_drums(models, weights):
    """The drums of the library's separation with the bag of weights ``weights``, None when it raises."""
    (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [aaaa1111, bbbb2222]\nweights: {weights}\n")
    try:
        return library_stems(models, residue(2_000))["drums"]
    except OverflowError:  # the library's product with an integer beyond single precision
        return None


def _drums_lost(models, weights):
    drums = _bag_drums(models, weights)
    if drums is None or not np.isfinite(drums).all():
        return True
    rows = [[float(w) for w in row] for row in yaml.safe_load(weights)]
    totals = [sum(column) for column in zip(*rows)]
    normalised = "[" + ", ".join("[" + ", ".join(f"{w / total:.17e}" for w, total in zip(row, totals)) + "]"
                                 for row in rows) + "]"
    return not np.allclose(drums, _bag_drums(models, normalised), rtol=1e-4, atol=1e-7)


@pytest.mark.parametrize("weights, reason", [
    ("[[.nan, 1, 1, 1], [1, 1, 1, 1]]", _NOT_FINITE),
    ("[[1, 1, 1, 1], [-.inf, 1, 1, 1]]", _NOT_FINITE),
    ("[[1.0e+39, 1, 1, 1], [1, 1, 1, 1]]", _NOT_FINITE),  # finite in double precision
    ("[[1" + "0" * 40 + ", 1, 1, 1], [1, 1, 1, 1]]", _NOT_FINITE),  # an integer
    ("[[0, 1, 1, 1], [0, 1, 1, 1]]", _SUM + "0.0,"),
    ("[[1.5, 1, 1, 1], [-1.5, 1, 1, 1]]", _SUM + "0.0,"),
    ("[[1.0e-320, 1, 1, 1], [1.0e-320, 1, 1, 1]]", _SUM + "2e-320,"),  # zero in single precision
    ("[[3.0e+38, 1, 1, 1], [3.0e+38, 1, 1, 1]]", _SUM + "6e+38,"),  # beyond single precision
    ("[[1, 0, 0, 0], [0, 1, 1, 1]]", None),  # each source from one model, as the library's own bags
    ("[[-1, 1, 1, 1], [-1, 0.5, 1, 1]]", None),  # a negative weight and sum: a well-defined mean
    ("[[1, 1, 1, 1], [0.25, 0, 2, 1.0e+3]]", None),
    ("[[1.0e+30, 1, 1, 1], [3.0e+30, 1, 1, 1]]", None),
], ids=["nan", "infinite", "beyond-single", "integer-beyond-single", "zero-sum", "sum-cancels", "sum-lost-in-single",
        "sum-beyond-single", "one-model-per-source", "negative", "uneven", "large"])
def test_a_bag_is_refused_for_weights_that_lose_the_librarys_stems(models, weights, reason):
    save_package(models, "aaaa1111", tiny_htdemucs(1))
    save_package(models, "bbbb2222", tiny_htdemucs(2))
    assert _drums_lost(models, weights) == (reason is not None)
    (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [aaaa1111, bbbb2222]\nweights: {weights}\n")
    if reason is None:
        dr.check_demucs_model(ALL_IN_ONE).close()
        return
    with pytest.raises(dr.DemucsModelFileError) as raised:
        dr.check_demucs_model(ALL_IN_ONE)
    assert str(raised.value).startswith(f"Demucs bag of models refused: {models / ALL_IN_ONE}.yaml: {reason}")


# Segment lengths as the library cuts the mix by them: a bag's segment takes
# the place of each model's own, except that a model of the transformer
# class keeps its own when the bag's is longer.  (models, own segment, bag
# segment or None for a single package, what the library does with it: it
# fails, it runs, or it is not run here; the file refused, or None.)
_SEGMENT_CASES = {
    "bag-without-a-step": ("htdemucs", None, "0.00001", "fails", "bag"),
    "bag-of-a-tenth-of-a-second": ("htdemucs", None, "0.1", None, "bag"),
    "bag-just-under-a-quarter-second": ("htdemucs", None, "0.24", None, "bag"),
    "bag-of-a-quarter-second": ("htdemucs", None, "0.25", "runs", None),
    "bag-beyond-any-model": ("demucs", None, "1.0e+300", "fails", "bag"),
    "bag-of-200-seconds": ("demucs", None, "200", None, "bag"),
    "bag-of-44-seconds": ("demucs", None, "44", "runs", None),
    "bag-longer-than-a-transformers-own": ("htdemucs", None, "1.0e+300", "runs", None),
    "package-without-a-step": ("htdemucs", Fraction(1, 100000), None, "fails", "package"),
    "package-beyond-any-model": ("demucs", 1e300, None, "fails", "package"),
    "bag-kept-from-a-transformers-own": ("htdemucs", Fraction(1, 100000), "44", "fails", "package"),
    "bag-replacing-a-packages-own": ("demucs", 1e300, "10", "runs", None),
}


def _with_segment(klass, segment, seed):
    model = tiny_htdemucs(seed) if klass == "htdemucs" else tiny_demucs(seed)
    if segment is not None:
        args, kwargs = model._init_args_kwargs
        model._init_args_kwargs = (args, {**kwargs, "segment": segment})
        model.segment = segment
    return model


@pytest.mark.parametrize("case", _SEGMENT_CASES)
def test_a_segment_the_library_cannot_cut_the_mix_by_is_refused_naming_its_file(models, case):
    klass, own, bag_segment, library, refused = _SEGMENT_CASES[case]
    if bag_segment is None:
        save_package(models, ALL_IN_ONE, _with_segment(klass, own, 1))
        package = next(models.glob(f"{ALL_IN_ONE}*.th"))
    else:
        package = save_package(models, "aaaa1111", _with_segment(klass, own, 1))
        save_package(models, "bbbb2222", _with_segment(klass, own, 2))
        (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [aaaa1111, bbbb2222]\nsegment: {bag_segment}\n")
    if library == "fails":
        with pytest.raises((ValueError, OverflowError, RuntimeError)):
            library_stems(models, residue(2_000))
    elif library == "runs":
        library_stems(models, residue(2_000))

    if refused is None:
        dr.check_demucs_model(ALL_IN_ONE).close()
        return
    with pytest.raises(dr.DemucsModelFileError) as raised:
        dr.check_demucs_model(ALL_IN_ONE)
    named = {"bag": f"Demucs bag of models refused: {models / ALL_IN_ONE}.yaml: ",
             "package": f"Demucs model file refused: {package}: "}[refused]
    assert str(raised.value).startswith(named + "its segment of ")
    assert "\n" not in str(raised.value)


def test_the_allowlist_is_scoped_to_the_check(models):
    save_package(models, ALL_IN_ONE)
    # PyTorch keeps the allowlist as a set: its listing's order is not stable.
    before = set(torch.serialization.get_safe_globals())
    dr.demucs_runner_all(residue(2_000), "cpu")
    assert set(torch.serialization.get_safe_globals()) == before
    with pytest.raises(Exception, match="HTDemucs"):
        torch.load(dr.demucs_model_files(ALL_IN_ONE)[0], weights_only=True)


@pytest.mark.parametrize(
    "setup, error, text",
    [
        (lambda d: None, FileNotFoundError, "{d}/955717e8.th"),
        (lambda d: (d / "955717e8.yaml").write_text("models: [aaaa1111]\n"), FileNotFoundError, "{d}/aaaa1111.th"),
        (lambda d: (d / "955717e8.yaml").write_text("models: [[\n"), dr.DemucsModelFileError, "{d}/955717e8.yaml"),
        (lambda d: (d / "955717e8.yaml").write_text("weights: [1]\n"), dr.DemucsModelFileError, "{d}/955717e8.yaml"),
        (lambda d: (d / "955717e8.th").mkdir(), dr.DemucsModelFileError,
         "cannot be read: Is a directory: {d}/955717e8.th"),
        (lambda d: os.mkfifo(d / "955717e8.th"), dr.DemucsModelFileError,
         "cannot be read: Is a FIFO (named pipe): {d}/955717e8.th"),
        (lambda d: (d / "955717e8.th").symlink_to(d / "gone.th"), FileNotFoundError, "{d}/955717e8.th"),
        (
            lambda d: [(d / name).write_bytes(b"") for name in ("955717e8-aa.th", "cccc3333.th", "cccc3333-bb.th")],
            dr.DemucsModelFileError,
            "Demucs models folder refused: {d}: Duplicate pre-trained model exist for signature cccc3333",
        ),
    ],
    ids=["missing", "bag-model-missing", "bag-not-yaml", "bag-without-models", "directory", "fifo",
         "dangling-link", "duplicate-signature"],
)
def test_model_files_that_cannot_be_read_are_named(models, setup, error, text):
    setup(models)
    with pytest.raises(error) as raised:
        dr.demucs_model_files(ALL_IN_ONE)
    assert text.format(d=models) in str(raised.value)


def test_bag_lists_its_file_then_its_models(models):
    first = save_package(models, "aaaa1111")
    second = save_package(models, "bbbb2222", checksum=False)
    bag = models / "mybag.yaml"
    bag.write_text("models: [bbbb2222, aaaa1111]\n")
    assert dr.demucs_model_files("mybag") == [bag, second, first]
    # A package of the signature is read before a bag of that name, as the library does.
    (models / "aaaa1111.yaml").write_text("models: [bbbb2222]\n")
    assert dr.demucs_model_files("aaaa1111") == [first]


def _job_check(model_id=ALL_IN_ONE):
    """The job's own check of its model files, which its separators are then built from."""
    return check_job_model_files({"algorithm": None, "nullifySum": RESIDUE_REDISTRIBUTION})


def test_a_job_checks_each_package_once_and_its_separators_read_the_copies_it_checked(models, monkeypatch):
    """A residue pass builds its separator anew for every chunk, from the copies the job's check made and read."""
    save_package(models, "aaaa1111", tiny_htdemucs(1), checksum=False)
    save_package(models, "bbbb2222", tiny_htdemucs(2), checksum=False)
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222, aaaa1111, bbbb2222]\n")
    checked = []
    original = demucs_files._check_package
    monkeypatch.setattr(demucs_files, "_check_package", lambda path, copy, checksum: checked.append(path.name) or
                        original(path, copy, checksum))
    built = []
    monkeypatch.setattr(dr, "Separator", lambda **kwargs: built.append(
        (kwargs, {path.name: path.read_bytes() for path in kwargs["repo"].iterdir()})) or
        types.SimpleNamespace(separate_tensor=lambda mix, sr: (mix, dict.fromkeys(STEMS, mix))))
    originals = {path.name: path.read_bytes() for path in models.iterdir()}

    try:
        _job_check()
        # Packages replaced after the check: the separators never read them.
        Marker.path = models.parent / "marker"
        torch.save(Marker(), models / "bbbb2222.th")
        (models / "aaaa1111.th").unlink()
        for _chunk in range(4):
            dr.demucs_runner_all(residue(100), "cpu")
            dr.clear_demucs_cache()
        assert sorted(checked) == ["aaaa1111.th", "bbbb2222.th"] and len(built) == 4
        folder = built[0][0]["repo"]
        for kwargs, files in built:
            assert kwargs["repo"] == folder and models not in kwargs["repo"].parents
            assert files == {name: data for name, data in originals.items() if name != "cccc3333.th"}
        assert not Marker.path.exists()
    finally:
        release_job_model_files()
    assert not folder.exists()

    # The next job's check reads them all again.
    with pytest.raises(FileNotFoundError, match="aaaa1111"):
        _job_check()
    save_package(models, "aaaa1111", tiny_htdemucs(1), checksum=False)
    with pytest.raises(dr.DemucsModelFileError, match="bbbb2222.th: it names exec"):
        _job_check()
    assert not Marker.path.exists() and not list(Path(tempfile.gettempdir()).glob(f"{folder.name}*"))


def test_a_package_rewritten_in_place_after_the_check_is_never_unpickled(models, tmp_path):
    """Same size, same time of change, same inode: the library still reads only the bytes the check read."""
    path = save_package(models, ALL_IN_ONE, tiny_htdemucs(1))
    mix = residue()
    expected = library_stems(models, mix)
    Marker.path = tmp_path / "marker"
    try:
        _job_check()
        before = os.stat(path)
        hostile = pickle.dumps(Marker(), protocol=2)
        with open(path, "r+b") as file:  # the same inode, rewritten in place
            file.write(hostile + b" " * (before.st_size - len(hostile)))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        random.seed(7)
        stems = dr.demucs_runner_all(mix, "cpu")
    finally:
        release_job_model_files()
    assert not Marker.path.exists()
    for stem, reference in expected.items():
        assert (stems[stem] == reference).all(), stem


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
def test_a_child_forked_during_a_job_never_removes_the_copies_of_its_parents_job(tmp_path):
    checked = demucs_files.CheckedModel(ALL_IN_ONE, tmp_path)
    (checked.folder / "copy.th").write_bytes(b"checked bytes")
    demucs_files.hold_checked_model(checked)
    try:
        pid = os.fork()
        if pid == 0:  # the child's own job ends, and gives back what it holds
            try:
                demucs_files.release_checked_models()
                os._exit(0)
            finally:
                os._exit(1)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        assert (checked.folder / "copy.th").read_bytes() == b"checked bytes"
    finally:
        demucs_files.release_checked_models()
    assert not checked.folder.exists()
