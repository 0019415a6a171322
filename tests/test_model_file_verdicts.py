"""The check of a model file and the load of the job give one verdict on every file.

A corpus of files in the layouts a loader meets, valid or not: tensors
whose views reach past their storages, storages shared by two element
types, records whose headers or compressed streams were damaged, bags of
Demucs models.  For each file, the check's verdict must be the real load's:
PyTorch's weights-only load and the strict load into the family's network
(the family's own loader), or the Demucs library's own load of the folder.
Where the check refuses what the load would take, it is one of its own
bounds, tested apart (a weight whose storage holds fewer bytes than its
elements, below).
"""

import collections
import io
import os
import pickle
import re
import struct
import threading
import zipfile
from fractions import Fraction

import pytest
import torch
from demucs.htdemucs import HTDemucs
from demucs.pretrained import get_model

import model_file_surgery as surgery
import tiny_roformers as tiny
from separator.checks import model_files
from separator.checks.demucs_files import check_demucs_model
from separator.checks.model_files import ModelFileError, check_checkpoint, opened_model_file
from separator.checks.models import _roformer_checkpoints
from separator.models.qev import melsplit_model, stripe_model
from test_demucs_model_files import (ALL_IN_ONE, NUMPY_SCALAR_MODULES, omegaconf, save_package,  # noqa: F401
                                     save_release_package, tiny_htdemucs)
from test_model_file_reading import _cut_from_a_training_wrapper, _parameters_with_attributes, _resaved

FAMILIES = {
    "band-split": (tiny.shrink_stripe, tiny.save_stripe_checkpoint, stripe_model.get_stripe_model,
                   stripe_model.clear_model_cache),
    "mel-band": (tiny.shrink_melsplit, tiny.save_melsplit_checkpoint, melsplit_model.get_melsplit_model,
                 melsplit_model.clear_model_cache),
}


class _View:
    """A tensor as ``torch.save`` pickles one, over ``storage`` with the view's numbers of the file's choice."""

    def __init__(self, storage, offset, size, stride):
        self.storage, self.offset, self.size, self.stride = storage, offset, size, stride

    def __reduce_ex__(self, protocol):
        return (torch._utils._rebuild_tensor_v2,
                (self.storage, self.offset, self.size, self.stride, False, collections.OrderedDict()))


def _contiguous(shape):
    stride, step = [], 1
    for size in reversed(shape):
        stride.insert(0, step)
        step *= size
    return tuple(stride)


def _one_view(make):
    """The checkpoint with its largest weight replaced by ``make(weight)``, a view of the file's choice."""
    def write(path):
        state = torch.load(path, weights_only=True)
        key = max(state, key=lambda name: state[name].numel())
        state[key] = make(state[key])
        torch.save(state, path)
    return write


def _storage(weight, elements=None):
    return torch.zeros(weight.numel() if elements is None else elements, dtype=weight.dtype).storage()


_TENSOR_LAYOUTS = {
    "view-past-its-storage": lambda w: _View(_storage(w, 1), 0, w.shape, _contiguous(w.shape)),
    "offset-beyond-its-storage": lambda w: _View(_storage(w), w.numel() + 8, w.shape, _contiguous(w.shape)),
    "stride-past-its-storage": lambda w: _View(_storage(w), 0, w.shape, tuple(2 * s for s in _contiguous(w.shape))),
    "negative-stride": lambda w: _View(_storage(w), w.numel() - 1, w.shape, tuple(-s for s in _contiguous(w.shape))),
    "view-within-its-storage": lambda w: _View(_storage(w, 2 * w.numel()), 3, w.shape, _contiguous(w.shape)),
}


class _Record:
    """A storage the pickle names by its record key, of the storage class ``kind``."""

    def __init__(self, kind, key, numel):
        self.kind, self.key, self.numel = kind, key, numel


class _StatePickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, _Record):
            return ("storage", obj.kind, obj.key, "cpu", obj.numel)
        return None


_STORAGE_CLASSES = {torch.float32: torch.FloatStorage, torch.float16: torch.HalfStorage, torch.int64: torch.LongStorage}


def _two_dtypes_archive(path, state, wrap=lambda views: views):
    """``wrap(state)`` saved with a second weight naming the first weight's storage record as int64.

    The load keeps the first naming, so the second weight is read as float32.
    """
    first, second = sorted((name for name in state if state[name].dtype == torch.float32),
                           key=lambda name: -state[name].numel())[:2]
    entries, views = [], collections.OrderedDict()
    folder = surgery.folder(surgery.records(path))
    for index, (name, value) in enumerate(state.items()):
        value = value.contiguous()
        entries.append((f"{folder}/data/{index}", value.numpy().tobytes()))
        views[name] = _View(_Record(_STORAGE_CLASSES[value.dtype], str(index), value.numel()), 0, value.shape,
                            _contiguous(value.shape))
    shared = list(state).index(first)
    views[second] = _View(_Record(torch.LongStorage, str(shared), state[first].numel() // 2), 0,
                          state[second].shape, _contiguous(state[second].shape))
    buffer = io.BytesIO()
    _StatePickler(buffer, protocol=2).dump(wrap(views))
    surgery.write_archive(path, [(f"{folder}/data.pkl", buffer.getvalue()), (f"{folder}/byteorder", b"little"),
                                 *entries, (f"{folder}/version", b"3\n")])


def _two_dtypes_one_storage(path):
    _two_dtypes_archive(path, torch.load(path, weights_only=True))


def _damaged_local_header(path):
    """The local header of the first tensor record overwritten; the directory still points at it."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = next(item for item in archive.infolist() if item.filename.endswith("/data/0"))
    data[info.header_offset:info.header_offset + 4] = b"\0\0\0\0"
    path.write_bytes(bytes(data))


def _deflate_zeroed(fraction):
    """The records compressed, then the largest tensor record's stream zeroed from ``fraction`` of it on.

    Zeros part way through a stream may still inflate (to other numbers);
    from its start they never do.
    """
    def write(path):
        surgery.rewrite(path, lambda entries: entries, zipfile.ZIP_DEFLATED)
        data = bytearray(path.read_bytes())
        with zipfile.ZipFile(path) as archive:
            info = max((item for item in archive.infolist() if "/data/" in item.filename),
                       key=lambda item: item.compress_size)
        name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
        start = info.header_offset + 30 + name_length + extra_length
        end = start + info.compress_size
        data[start + int(info.compress_size * fraction):end] = bytes(end - start - int(info.compress_size * fraction))
        path.write_bytes(bytes(data))
    return write


def _cut_in_a_record(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])


def _legacy(change):
    def write(path):
        state = torch.load(path, weights_only=True)
        torch.save(state, path, _use_new_zipfile_serialization=False)
        if change:
            change(path)
    return write


def _legacy_storage_count_changed(path):
    """A file of the old layout whose first storage's element count (before its bytes) was changed."""
    data = bytearray(path.read_bytes())
    spans = surgery.legacy_pickles(path)
    at = spans[-1][1]
    count = int.from_bytes(data[at:at + 8], "little")
    data[at:at + 8] = (count - 1).to_bytes(8, "little")
    path.write_bytes(bytes(data))


CORPUS = {
    "as-saved": lambda path: None,
    **{name: _one_view(make) for name, make in _TENSOR_LAYOUTS.items()},
    "two-dtypes-one-storage": _two_dtypes_one_storage,
    "damaged-local-header": _damaged_local_header,
    "deflate-zeroed-half-way": _deflate_zeroed(0.5),
    "deflate-zeroed-from-its-start": _deflate_zeroed(0),
    "cut-in-a-record": _cut_in_a_record,
    "wrong-tensor-crc": lambda path: surgery.wrong_crc(path, "/data/0"),
    "old-layout": _legacy(None),
    "old-layout-view-past-its-storage": _legacy(None),  # made below, from the view
    "old-layout-storage-count-changed": _legacy(_legacy_storage_count_changed),
    "old-layout-cut": _legacy(_cut_in_a_record),
    # As training scripts save them: parameters carrying attributes, float8
    # weights, a training wrapper's state cut down to the network's weights.
    **{name: _resaved(change) for name, change in (
        ("parameters-with-attributes", _parameters_with_attributes),
        ("float8", lambda state: {key: value.to(torch.float8_e4m3fn) for key, value in state.items()}),
        ("cut-from-a-training-wrapper", _cut_from_a_training_wrapper))},
}


def _roformer_verdicts(monkeypatch, tmp_path, family, variant):
    shrink, save, get_model_, clear = FAMILIES[family]
    shrink(monkeypatch)
    path = tmp_path / "model.ckpt"
    save(path, seed=3)
    if variant == "old-layout-view-past-its-storage":
        # The view's pickle, saved in the old layout.
        state = torch.load(path, weights_only=True)
        key = max(state, key=lambda name: state[name].numel())
        state[key] = _TENSOR_LAYOUTS["view-past-its-storage"](state[key])
        torch.save(state, path, _use_new_zipfile_serialization=False)
    else:
        CORPUS[variant](path)
    description, _path, unset, network_class, config = _roformer_checkpoints()[family]
    try:
        check_checkpoint(description, str(path), unset, network_class, config)
        checked = None
    except ModelFileError as error:
        checked = error
    clear()
    try:
        with tiny.one_thread():
            get_model_("torch_no_stft", checkpoint_path=str(path), device="cpu")
        loaded = None
    except Exception as error:  # whatever the job's load raises
        loaded = error
    finally:
        clear()
    return checked, loaded


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("variant", CORPUS)
def test_the_check_gives_the_verdict_of_the_load(monkeypatch, tmp_path, family, variant):
    checked, loaded = _roformer_verdicts(monkeypatch, tmp_path, family, variant)
    assert (checked is None) == (loaded is None), (checked, loaded)
    if loaded is not None and not isinstance(loaded, ValueError):
        # The check says what the load would have said.
        first_line = str(loaded).strip().splitlines()[0][:60]
        assert first_line in str(checked) or "refused" in str(checked)


@pytest.mark.slow
def test_the_check_draws_nothing_from_torchs_generator_nor_rewinds_it(monkeypatch):
    """A host thread drawing while the check builds its network never sees a number twice; the job's draws stay."""
    tiny.shrink_melsplit(monkeypatch)  # its constructor draws a probe of random samples
    _description, _path, _unset, network_class, config = _roformer_checkpoints()["mel-band"]
    state = torch.random.get_rng_state()
    model_files._expected_shapes.clear()
    model_files.network_shapes(network_class, config)
    assert torch.equal(torch.random.get_rng_state(), state)

    drawn, stop = [], threading.Event()

    def host():
        while not stop.is_set():
            drawn.extend(torch.rand(16, dtype=torch.float64).tolist())

    thread = threading.Thread(target=host)
    thread.start()
    try:
        for _ in range(30):
            model_files._expected_shapes.clear()
            model_files.network_shapes(network_class, config)
    finally:
        stop.set()
        thread.join()
    assert len(drawn) == len(set(drawn))


@pytest.mark.parametrize("family", FAMILIES)
def test_the_load_reads_the_file_the_check_read_when_another_is_renamed_over_it(monkeypatch, tmp_path, family):
    shrink, save, get_model_, clear = FAMILIES[family]
    shrink(monkeypatch)
    path = tmp_path / "model.ckpt"
    save(path, seed=3)
    checked = torch.load(path, weights_only=True)
    description, _path, unset, network_class, config = _roformer_checkpoints()[family]
    check_checkpoint(description, str(path), unset, network_class, config, hold=True)
    try:
        (tmp_path / "other.ckpt").write_bytes(b"not a checkpoint")
        os.replace(tmp_path / "other.ckpt", path)
        clear()
        with tiny.one_thread():
            wrapper, _config, _copy = get_model_("torch_no_stft", checkpoint_path=str(path), device="cpu")
        loaded = wrapper.model.state_dict()
        assert all(torch.equal(loaded[key], value) for key, value in checked.items())
    finally:
        model_files.release_model_files()
        clear()
    with opened_model_file(str(path)) as source:
        assert source == str(path)  # released: a later load reads the path again


# ---------------------------------------------------------------------------
# Demucs packages and bags
# ---------------------------------------------------------------------------

def _package_file(change=None, half=True, legacy=False, damage=None, model=None):
    """The models folder's package of the model, saved as the library saves it, then changed.

    ``change`` turns the package's state into another before it is saved,
    ``damage`` the file after; a changed package is saved without the
    checksum in its name, which the library would refuse anyway.
    """
    def write(folder):
        if change is None and damage is None and not legacy:
            save_package(folder, ALL_IN_ONE, model or tiny_htdemucs(), half=half)
            return
        path = save_package(folder, ALL_IN_ONE, model or tiny_htdemucs(), half=half, checksum=False)
        package = torch.load(path, weights_only=False)
        if change is not None:
            package["state"] = change(package["state"])
        torch.save(package, path, _use_new_zipfile_serialization=not legacy)
        if damage is not None:
            damage(path)
    return write


def _largest_weight(make):
    def change(state):
        state = dict(state)
        key = max(state, key=lambda name: state[name].numel())
        state[key] = make(state[key])
        return state
    return change


def _package_two_dtypes_one_storage(folder):
    path = save_package(folder, ALL_IN_ONE, tiny_htdemucs(), half=False, checksum=False)
    package = torch.load(path, weights_only=False)
    _two_dtypes_archive(path, package["state"], lambda views: {**package, "state": views})


def _package_weight_removed(state):
    return {key: value for index, (key, value) in enumerate(state.items()) if index != 1}


def _bag(text, second=None):
    """A bag of two packages (``second`` the model of the second, another HTDemucs by default)."""
    def write(folder):
        save_package(folder, "aaaa1111", tiny_htdemucs(1))
        save_package(folder, "bbbb2222", second or tiny_htdemucs(2), half=False)
        (folder / f"{ALL_IN_ONE}.yaml").write_text(text)
    return write


def _other_sources():
    torch.manual_seed(2)
    return HTDemucs(sources=["drums", "bass", "other", "guitar"], channels=4, depth=2, nfft=512, t_layers=1,
                    t_heads=1, dconv_depth=1, dconv_comp=2, segment=Fraction(1, 2))


def _byte_changed(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


_TWO = "models: [aaaa1111, bbbb2222]\n"

DEMUCS_CORPUS = {
    "package-half": _package_file(),
    "package-full": _package_file(half=False),
    "package-no-checksum": _package_file(change=lambda state: state),
    **{f"package-{name}": _package_file(change=_largest_weight(make)) for name, make in _TENSOR_LAYOUTS.items()},
    "package-two-dtypes-one-storage": _package_two_dtypes_one_storage,
    "package-weight-removed": _package_file(change=_package_weight_removed),
    "package-damaged-local-header": _package_file(damage=_damaged_local_header),
    "package-deflated": _package_file(damage=lambda path: surgery.rewrite(path, lambda e: e, zipfile.ZIP_DEFLATED)),
    "package-deflate-zeroed-half-way": _package_file(damage=_deflate_zeroed(0.5)),
    "package-deflate-zeroed-from-its-start": _package_file(damage=_deflate_zeroed(0)),
    "package-cut-in-a-record": _package_file(damage=_cut_in_a_record),
    "package-wrong-tensor-crc": _package_file(damage=lambda path: surgery.wrong_crc(path, "/data/0")),
    "package-byte-changed-under-its-checksum": lambda folder: _byte_changed(save_package(folder, ALL_IN_ONE)),
    **{f"package-release-{name}": lambda folder, module=module: save_release_package(folder, ALL_IN_ONE,
                                                                                     numpy_module=module)
       for name, module in NUMPY_SCALAR_MODULES.items()},
    "bag": _bag(_TWO + "weights: [[1., 1., 1., 1.], [1., 0., 0., 1.]]\nsegment: 0.25\n"),
    "bag-repeats": _bag("models: [aaaa1111, bbbb2222, aaaa1111]\n"),
    "bag-python-tag": _bag("models: !!python/object/apply:builtins.list [[aaaa1111]]\n"),
    "bag-no-models": _bag("weights: [[1, 1, 1, 1]]\n"),
    "bag-no-mapping": _bag("- aaaa1111\n- bbbb2222\n"),
    "bag-empty": _bag(""),
    "bag-no-model-listed": _bag("models: []\n"),
    "bag-unknown-signature": _bag("models: [aaaa1111, dddd4444]\n"),
    "bag-weights-one-row": _bag(_TWO + "weights: [[1, 1, 1, 1]]\n"),
    "bag-weights-short-row": _bag(_TWO + "weights: [[1, 1, 1, 1], [1, 1]]\n"),
    "bag-sources-differ": _bag(_TWO, _other_sources()),
    "bag-segment-text": _bag(_TWO + "segment: long\n"),
    "bag-unreadable-yaml": _bag("models: [aaaa1111\n"),
}


@pytest.mark.parametrize("variant", DEMUCS_CORPUS)
def test_the_demucs_check_gives_the_verdict_of_the_librarys_load(tmp_path, omegaconf, variant):
    """The library's own load of the folder (its scan, its unrestricted unpickling, its bag) against the check."""
    folder = tmp_path / "models"
    folder.mkdir()
    DEMUCS_CORPUS[variant](folder)
    try:
        check_demucs_model(ALL_IN_ONE, folder).close()
        checked = None
    except (ModelFileError, FileNotFoundError) as error:
        checked = error
    try:
        with tiny.one_thread():
            get_model(ALL_IN_ONE, repo=folder)
        loaded = None
    except Exception as error:  # whatever the library's load raises
        loaded = error
    assert (checked is None) == (loaded is None), (checked, loaded)


def _zero_stride_views(state):
    return {key: torch.zeros(1, dtype=value.dtype).expand(value.shape) if value.numel() > 1 else value
            for key, value in state.items()}


# What the library would load and the check refuses, each by a rule of its
# own: a model class saved with its source code (the old layout), weights
# that hold fewer bytes than their elements, YAML a bag never needs, a
# segment no model can run with.
@pytest.mark.parametrize("write, reason", [
    (_package_file(legacy=True), "it names its model class with its source code"),
    (_package_file(change=_zero_stride_views), "(a weight holds its own elements)"),
    (_bag("models: &listed [aaaa1111, bbbb2222]\n"), "it uses YAML anchors or aliases"),
    (_bag(_TWO + "segment: -1\n"), "its segment -1 is not a positive number of seconds"),
], ids=["old-layout-package", "zero-stride-weights", "bag-anchor", "bag-negative-segment"])
def test_the_demucs_check_refuses_beyond_the_load_only_by_its_own_rules(tmp_path, omegaconf, write, reason):
    folder = tmp_path / "models"
    folder.mkdir()
    write(folder)
    with tiny.one_thread():
        get_model(ALL_IN_ONE, repo=folder)
    with pytest.raises(ModelFileError, match=re.escape(reason)):
        check_demucs_model(ALL_IN_ONE, folder)
