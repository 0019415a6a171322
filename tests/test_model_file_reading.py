"""RoFormer checkpoints as users save them: the check accepts exactly what the job's load accepts.

Each checkpoint of the corpus is a tiny network's state saved by
``torch.save``, then kept the way real checkpoints are kept: in PyTorch's old
layout, in half, bfloat16 or double precision, with views and shared
storages, a weight saved as a slice of a tensor five times its size, saved
from a CUDA device, re-zipped with compression, or with a CRC field that a
copying tool got wrong.  The job's check must take each of
them, and the family's loader must then load it with the same weights.
"""

import collections
import re
import struct
import zipfile

import pytest
import torch

import model_file_surgery as surgery
import tiny_roformers as tiny
from separator.checks import model_files
from separator.checks.demucs_files import check_demucs_model
from separator.checks.models import _roformer_checkpoints
from separator.checks.model_files import (MAX_ARCHIVE_RECORDS, MAX_CENTRAL_DIRECTORY_BYTES, ModelFileError,
                                          check_checkpoint, read_model_file)
from separator.models.qev import melsplit_model, stripe_model
from test_demucs_model_files import ALL_IN_ONE, omegaconf, save_package, tiny_htdemucs  # noqa: F401 (a fixture)

FAMILIES = {
    "band-split": (tiny.shrink_stripe, tiny.save_stripe_checkpoint, stripe_model.get_stripe_model,
                   stripe_model.clear_model_cache),
    "mel-band": (tiny.shrink_melsplit, tiny.save_melsplit_checkpoint, melsplit_model.get_melsplit_model,
                 melsplit_model.clear_model_cache),
}


def _resaved(change, **save_options):
    def write(path):
        state = torch.load(path, weights_only=True)
        torch.save(change(state), path, **save_options)
    return write


def _saved_on_cuda(path):
    surgery.rewrite(path, lambda entries: surgery.with_pickle(
        entries, surgery.storage_location(surgery.pickle_record(entries), "cuda:0")))


def _legacy_saved_on_cuda(path):
    _resaved(lambda state: state, _use_new_zipfile_serialization=False)(path)
    path.write_bytes(surgery.storage_location(path.read_bytes(), "cuda:0"))


def _largest_as_a_slice(state, times=5):
    """The largest weight saved as the first part of a tensor ``times`` its size, not cloned."""
    key = max(state, key=lambda name: state[name].numel())
    weight = state[key]
    larger = torch.rand(times * weight.numel(), dtype=weight.dtype)
    larger[:weight.numel()] = weight.reshape(-1)
    return {**state, key: larger[:weight.numel()].view(weight.shape)}


def _parameters_with_attributes(state):
    """The weights as the network's parameters themselves (``state_dict(keep_vars=True)``), the 1-D ones
    marked as a training script marks those it keeps from weight decay."""
    parameters = collections.OrderedDict()
    for key, value in state.items():
        if value.is_floating_point():
            value = torch.nn.Parameter(value.clone())
            if value.dim() == 1:
                value._no_weight_decay = True
        parameters[key] = value
    return parameters


def _tensors_with_attributes(state):
    """Plain tensors that carry a Python attribute, as a script's tagged buffers are saved."""
    tagged = collections.OrderedDict()
    for key, value in state.items():
        value = value.clone()
        value.tag = "norm" if value.dim() == 1 else None
        tagged[key] = value
    return tagged


def _cut_from_a_training_wrapper(state):
    """The state of a training wrapper that holds the network and an averaged copy of it, cut in place down to
    the network's weights: the wrapper's metadata stays, one entry for each of its modules."""
    modules = state._metadata
    wrapper = collections.OrderedDict([("", {"version": 1})])
    for name in ("model", "ema"):
        wrapper.update((f"{name}.{module}" if module else name, version) for module, version in modules.items())
    assert len(wrapper) == 2 * len(modules) + 1
    state._metadata = wrapper
    return state


CORPUS = {
    "as-saved": lambda path: None,
    "old-layout": _resaved(lambda state: state, _use_new_zipfile_serialization=False),
    "float16": _resaved(lambda state: {key: value.half() for key, value in state.items()}),
    "bfloat16": _resaved(lambda state: {key: value.bfloat16() for key, value in state.items()}),
    "float64": _resaved(lambda state: {key: value.double() for key, value in state.items()}),
    "old-layout-float16": _resaved(lambda state: {key: value.half() for key, value in state.items()},
                                   _use_new_zipfile_serialization=False),
    "non-contiguous": _resaved(surgery.transposed_views),
    "one-shared-storage": _resaved(surgery.views_of_one_storage),
    "old-layout-shared-storage": _resaved(surgery.views_of_one_storage, _use_new_zipfile_serialization=False),
    "saved-on-cuda": _saved_on_cuda,
    "old-layout-saved-on-cuda": _legacy_saved_on_cuda,
    "deflated": lambda path: surgery.rewrite(path, lambda entries: entries, zipfile.ZIP_DEFLATED),
    "wrong-pickle-crc": lambda path: surgery.wrong_crc(path),
    "wrong-tensor-crc": lambda path: surgery.wrong_crc(path, "/data/0"),
    "a-slice-of-a-larger-tensor": _resaved(_largest_as_a_slice),
    "old-layout-a-slice-of-a-larger-tensor": _resaved(_largest_as_a_slice, _use_new_zipfile_serialization=False),
    "parameters-with-attributes": _resaved(_parameters_with_attributes),
    "old-layout-parameters-with-attributes": _resaved(_parameters_with_attributes,
                                                      _use_new_zipfile_serialization=False),
    "tensors-with-attributes": _resaved(_tensors_with_attributes),
    "float8": _resaved(lambda state: {key: value.to(torch.float8_e4m3fn) for key, value in state.items()}),
    "cut-from-a-training-wrapper": _resaved(_cut_from_a_training_wrapper),
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("variant", CORPUS)
def test_checkpoints_as_users_save_them_are_checked_and_loaded_alike(monkeypatch, tmp_path, family, variant):
    shrink, save, get_model, clear = FAMILIES[family]
    shrink(monkeypatch)
    path = tmp_path / "model.ckpt"
    save(path, seed=3)
    reference = torch.load(path, weights_only=True)
    CORPUS[variant](path)
    description, _path, unset, network_class, config = _roformer_checkpoints()[family]

    check_checkpoint(description, str(path), unset, network_class, config)

    clear()
    try:
        with tiny.one_thread():
            wrapper, _config, _copy = get_model("torch_no_stft", checkpoint_path=str(path), device="cpu")
        loaded = wrapper.model.state_dict()
    finally:
        clear()
    for key, value in reference.items():
        expected = value.to(torch.float16).float() if "16" in variant else value
        if variant.endswith("bfloat16"):
            expected = value.to(torch.bfloat16).float()
        if variant == "float8":
            expected = value.to(torch.float8_e4m3fn).float()
        assert torch.equal(loaded[key].float(), expected.float()), key


@pytest.mark.parametrize("zipped", [True, False], ids=["archive", "old-layout"])
def test_checked_tensors_hold_none_of_the_records_bytes(tmp_path, zipped):
    """The records are read and dropped: the check's tensors lie over storages of their size, never written."""
    torch.save({"weight": torch.ones(1 << 20)}, tmp_path / "big.ckpt", _use_new_zipfile_serialization=zipped)
    state = read_model_file(str(tmp_path / "big.ckpt"), "checkpoint")
    weight = state["weight"]
    assert weight.shape == (1 << 20,) and weight.untyped_storage().nbytes() == 4 << 20
    assert not (weight == 1).all()
    if zipped:  # the old layout's load allocates its own storages, which a view may grow
        assert not weight.untyped_storage().resizable() and not weight.any()


def _zero_strides(state):
    """Each weight a view of zero strides over a storage of one element: few bytes, many declared elements."""
    return {key: torch.zeros(1, dtype=value.dtype).expand(value.shape) if value.numel() > 1 else value
            for key, value in state.items()}


def _overlapping(state):
    """The largest weight a view whose rows overlap, over a storage of one row and a little."""
    key = max(state, key=lambda name: state[name].numel())
    value = state[key].reshape(-1, state[key].shape[-1])
    rows, width = value.shape
    state = dict(state)
    state[key] = torch.zeros(width + rows).as_strided(value.shape, (1, 1)).reshape(state[key].shape)
    return state


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("change", [_zero_strides, _overlapping], ids=["zero-strides", "overlapping-rows"])
def test_a_weight_whose_storage_holds_fewer_bytes_than_its_elements_is_refused(monkeypatch, tmp_path, family,
                                                                               change):
    """The load would take it (and make every element), but no saved model's weight shares its own elements."""
    shrink, save, _get_model, _clear = FAMILIES[family]
    shrink(monkeypatch)
    path = tmp_path / "model.ckpt"
    save(path)
    torch.save(change(torch.load(path, weights_only=True)), path)
    description, _path, unset, network_class, config = _roformer_checkpoints()[family]
    with pytest.raises(ModelFileError, match="a weight holds its own elements"):
        check_checkpoint(description, str(path), unset, network_class, config)


def _with_entries(change):
    def write(path):
        torch.save({"weight": torch.zeros(4)}, path)
        surgery.rewrite(path, lambda entries: change(entries, surgery.folder(entries)))
    return write


@pytest.mark.parametrize("write, reason", [
    (_with_entries(lambda entries, folder: [(name, b"little" * 400 if name.endswith("/byteorder") else data)
                                            for name, data in entries]),
     "its record 'byteorder' of 2400 bytes is larger than torch.save writes"),
    (_with_entries(lambda entries, folder: entries + [("elsewhere/data.pkl", b"")]),
     "its archive's records are not those of torch.save"),
    (_with_entries(lambda entries, folder: [(name, data) for name, data in entries if not name.endswith(".pkl")]),
     "its archive holds no pickle record"),
    (lambda path: (torch.save({"weight": torch.zeros(64)}, path, _use_new_zipfile_serialization=False),
                   path.write_bytes(path.read_bytes()[:-8])),
     "its tensors' storages take 264 bytes, more than the file holds after its pickles"),
], ids=["large-small-record", "record-in-another-folder", "no-pickle", "old-layout-cut"])
def test_archive_faults_are_refused_naming_them(tmp_path, write, reason):
    path = tmp_path / "model.ckpt"
    write(path)
    with pytest.raises(ModelFileError) as raised:
        read_model_file(str(path), "checkpoint")
    assert str(raised.value).startswith(f"checkpoint refused, it was not loaded: {path}: {reason}")


def _records_added(count, name_digits=7):
    """The archive with ``count`` empty tensor records added, named with ``name_digits`` digits each."""
    def change(entries):
        return entries + [(f"{surgery.folder(entries)}/data/{index:0{name_digits}d}", b"") for index in range(count)]
    return change


def _zip64_end(path):
    """A ZIP64 end record put before the archive's end record, whose own counts then claim one small record.

    PyTorch's reader takes the ZIP64 record's counts wherever its locator is.
    """
    data = path.read_bytes()
    at = data.rfind(b"PK\x05\x06")
    _disk, _directory_disk, _on_disk, records, size, offset = struct.unpack_from("<HHHHII", data, at + 4)
    zip64 = struct.pack("<4sQHHIIQQQQ", b"PK\x06\x06", 44, 45, 45, 0, 0, records, records, size, offset)
    locator = struct.pack("<4sIQI", b"PK\x06\x07", 0, at, 1)
    end = bytearray(data[at:])
    struct.pack_into("<HHI", end, 8, 1, 1, 46)
    path.write_bytes(data[:at] + zip64 + locator + bytes(end))


# PyTorch's reader loads the whole directory of an archive first: its size is
# bounded before, from the end record, or from the ZIP64 end record that
# PyTorch's reader reads in its place.
@pytest.mark.parametrize("records, zip64, reason", [
    (_records_added(MAX_ARCHIVE_RECORDS), False, f"records, more than any model (at most {MAX_ARCHIVE_RECORDS})"),
    # Fewer records than the bound, each named at 50,000 characters.
    (_records_added(200, 50_000), False,
     f"bytes is larger than any model's (at most {MAX_CENTRAL_DIRECTORY_BYTES})"),
    (_records_added(MAX_ARCHIVE_RECORDS), True, f"records, more than any model (at most {MAX_ARCHIVE_RECORDS})"),
    (_records_added(200, 50_000), True,
     f"bytes is larger than any model's (at most {MAX_CENTRAL_DIRECTORY_BYTES})"),
], ids=["too-many-records", "directory-too-large", "zip64-too-many-records", "zip64-directory-too-large"])
def test_an_archive_whose_directory_is_beyond_the_bounds_is_refused_before_it_is_read(tmp_path, monkeypatch, records,
                                                                                      zip64, reason):
    path = tmp_path / "many.ckpt"
    torch.save({"weight": torch.zeros(4)}, path)
    surgery.rewrite(path, records)
    if zip64:
        _zip64_end(path)
    monkeypatch.setattr(torch.serialization, "_open_zipfile_reader", None)  # calling it fails the test

    with pytest.raises(ModelFileError) as raised:
        read_model_file(str(path), "checkpoint")
    assert reason in str(raised.value)


def _archive_with_pickle(data):
    def write(path):
        torch.save({"weight": torch.zeros(4)}, path)
        surgery.rewrite(path, lambda entries: surgery.with_pickle(entries, data))
    return write


def _compressed(state):
    def write(path):
        torch.save(state, path)
        surgery.rewrite(path, lambda entries: entries, compression=zipfile.ZIP_DEFLATED)
    return write


def _many_records(count):
    def write(path):
        torch.save({"weight": torch.zeros(4)}, path)
        surgery.rewrite(path, lambda entries: entries + [
            (f"{surgery.folder(entries)}/data/{10 ** 6 + index}", b"") for index in range(count)])
    return write


# Each case is refused by one bound, at a size or in a form that the bound's
# measured value, not a looser one, refuses.
@pytest.mark.parametrize("write, reason", [
    (lambda path: torch.save({"weight": torch.zeros(4), "notes": "x" * (5 << 20)}, path),
     "is larger than any model's (at most 4194304)"),
    (_many_records(20_000), "records, more than any model (at most 16384)"),
    (_with_entries(lambda entries, folder: entries + [(f"{folder}/data/x", b"")]),
     "its archive holds a record named 'data/x', which torch.save never writes"),
    (_archive_with_pickle(b"\x80\x04)\x8c\x04eval\x93."),
     "it names a global it computes"),
    (_archive_with_pickle(b"\x80\x02ctorch\nload\nq\x00."), "it names torch.load, which a model file"),
    (_archive_with_pickle(b"\x80\x02(ibuiltins\nbytearray\nq\x00."), "it builds objects with the pickle opcode INST"),
    (_compressed({"weight": torch.zeros(8 << 20)}), "inflate to"),
], ids=["pickle-5-mib", "20000-records", "loose-record-name", "computed-global", "torch-function",
        "inst-opcode", "32-mib-of-zeros-deflated"])
def test_each_bound_refuses_what_real_files_never_hold(tmp_path, write, reason):
    path = tmp_path / "model.ckpt"
    write(path)
    with pytest.raises(ModelFileError) as raised:
        read_model_file(str(path), "checkpoint")
    assert reason in str(raised.value)



def _text(data):
    return b"X" + len(data).to_bytes(4, "little") + data


def _encoded_many_times(calls, fetch_string):
    """A pickle that keeps ``calls`` results of ``_codecs.encode`` of one 256 KiB string in a list.

    The arguments are fetched from the memo at each call: as one tuple, or
    the string and its codec apart (``fetch_string``).
    """
    head = (b"\x80\x02]q\x00c_codecs\nencode\nq\x01" + _text(b"a" * (256 << 10)) + b"q\x02"
            + _text(b"latin1") + b"q\x03\x86q\x04Ra")
    call = b"h\x01h\x02h\x03\x86Ra" if fetch_string else b"h\x01h\x04Ra"
    return head + call * (calls - 1) + b"."


def _legacy_with_pickle(data):
    def write(path):
        torch.save({"weight": torch.zeros(4)}, path, _use_new_zipfile_serialization=False)
        start, end = surgery.legacy_pickles(path)[2]  # the system information
        content = path.read_bytes()
        path.write_bytes(content[:start] + data + content[end:])
    return write


# 64 calls build 16 MiB from a pickle of a quarter of a MiB; the same calls
# on a 2 MiB string, 4,000 times, build gigabytes.  No checkpoint holds a
# list, nor bytes: the first list refuses it; in place of the old layout's
# system information, its size.
_A_LIST = "it holds a list, not a dictionary of weights"


@pytest.mark.parametrize("write, reason", [
    (_archive_with_pickle(_encoded_many_times(64, fetch_string=False)), _A_LIST),
    (_archive_with_pickle(_encoded_many_times(64, fetch_string=True)), _A_LIST),
    (_legacy_with_pickle(_encoded_many_times(64, fetch_string=False)),
     "its pickle is larger than its entries take (at most 8192 bytes)"),
], ids=["arguments-fetched-again", "string-fetched-again", "old-layout"])
def test_a_pickle_whose_calls_copy_far_more_than_its_size_is_refused_before_it_is_loaded(tmp_path, monkeypatch,
                                                                                          write, reason):
    path = tmp_path / "model.ckpt"
    write(path)
    monkeypatch.setattr(torch.serialization, "_load", None)  # calling either load fails the test
    monkeypatch.setattr(torch, "load", None)
    with pytest.raises(ModelFileError) as raised:
        read_model_file(str(path), "checkpoint")
    assert reason in str(raised.value)


def _storage_bytes_read(monkeypatch):
    """The bytes of tensor records and storages the check reads from now on, in both layouts."""
    read = []
    open_reader = torch.serialization._open_zipfile_reader

    class Reader:
        def __init__(self, reader):
            self._reader = reader

        def __getattr__(self, name):
            return getattr(self._reader, name)

        def get_storage_from_record(self, name, nbytes, storage_type):
            read.append(nbytes)
            return self._reader.get_storage_from_record(name, nbytes, storage_type)

    class Opened:
        def __init__(self, file):
            self.file_like = Reader(open_reader(file).file_like)

    monkeypatch.setattr(torch.serialization, "_open_zipfile_reader", Opened)
    # The old layout's load reads its pickles with ``read`` and ``readline``, and
    # each storage's element count and bytes with ``readinto``.
    readinto = model_files._StorageBytesDropped.readinto
    monkeypatch.setattr(model_files._StorageBytesDropped, "readinto",
                        lambda self, view: read.append(len(view)) or readinto(self, view))
    return read


def _largest_weight_changed(make, legacy=False):
    def write(path):
        state = torch.load(path, weights_only=True)
        key = max(state, key=lambda name: state[name].numel())
        state[key] = make(state[key])
        torch.save(state, path, _use_new_zipfile_serialization=not legacy)
    return write


def _wider(weight):
    return torch.rand(weight.shape[0] + 1, *weight.shape[1:]).to(weight.dtype)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("write, reason", [
    (_largest_weight_changed(_wider), "does not fit its network"),
    (lambda path: (_largest_weight_changed(_wider)(path), _compressed(torch.load(path, weights_only=True))(path)),
     "does not fit its network"),
    (_largest_weight_changed(_wider, legacy=True), "does not fit its network"),
], ids=["weight-not-the-networks", "deflated", "old-layout"])
def test_a_checkpoint_is_decided_from_its_pickle_before_any_storage_is_read(monkeypatch, tmp_path, family,
                                                                          write, reason):
    shrink, save, _get_model, _clear = FAMILIES[family]
    shrink(monkeypatch)
    path = tmp_path / "model.ckpt"
    save(path)
    write(path)
    description, _path, unset, network_class, config = _roformer_checkpoints()[family]
    read = _storage_bytes_read(monkeypatch)
    with pytest.raises(ModelFileError, match=re.escape(reason)):
        check_checkpoint(description, str(path), unset, network_class, config)
    assert not read


def test_each_record_is_read_once_by_the_readers_own_call(monkeypatch, tmp_path):
    torch.save({f"weight{index}": torch.ones(1024) for index in range(6)}, tmp_path / "model.ckpt")
    read = _storage_bytes_read(monkeypatch)
    read_model_file(str(tmp_path / "model.ckpt"), "checkpoint")
    assert read == [4096] * 6


def _largest_package_weight(package):
    state = dict(package["state"])
    key = max(state, key=lambda name: state[name].numel())
    state[key] = _wider(state[key])
    return {**package, "state": state}


@pytest.mark.parametrize("change, reason", [
    (_largest_package_weight, "its arguments do not fit its weights"),
    (lambda package: {**package, "kwargs": {**package["kwargs"], "channels": 256}},
     "they make tensors of more than"),
], ids=["weight-not-the-models", "arguments-beyond-the-allocation-budget"])
def test_a_demucs_package_is_decided_from_its_pickle_before_any_storage_is_read(monkeypatch, tmp_path, omegaconf,
                                                                               change, reason):
    folder = tmp_path / "models"
    path = save_package(folder, ALL_IN_ONE, tiny_htdemucs(), checksum=False)
    torch.save(change(torch.load(path, weights_only=False)), path)
    read = _storage_bytes_read(monkeypatch)
    with pytest.raises(ModelFileError, match=reason):
        check_demucs_model(ALL_IN_ONE, folder).close()
    assert not read


def _zero_stride_at_offset(state):
    """The largest weight a view of zero strides at the last element of a storage of as many elements."""
    key = max(state, key=lambda name: state[name].numel())
    value = state[key]
    storage = torch.zeros(value.numel(), dtype=value.dtype)
    return {**state, key: storage.as_strided(value.shape, (0,) * value.dim(), value.numel() - 1)}


def _attribute_a_tensor_has(state):
    """The bias saved as a parameter whose attribute ``float`` hides the method every tensor has."""
    bias = torch.nn.Parameter(state["bias"])
    bias.float = 1
    return {**state, "bias": bias}


# Each rule refuses what the load would take; the case of each holds no more
# than one fault, at the edge of what the rule lets through.
@pytest.mark.parametrize("write, reason", [
    (_resaved(_zero_stride_at_offset), "(a weight holds its own elements)"),
    (_resaved(_zero_stride_at_offset, _use_new_zipfile_serialization=False), "(a weight holds its own elements)"),
    (_archive_with_pickle(b"\x80\x02ctorch.nn.parameter\nParameter\nq\x00)\x81q\x01."),
     "it builds objects with the pickle opcode NEWOBJ"),
    (_resaved(_attribute_a_tensor_has), "it rebuilds a parameter from other than a tensor and attributes of its own"),
], ids=["zero-stride-at-an-offset", "old-layout-zero-stride-at-an-offset", "newobj-opcode",
        "parameter-attribute-a-tensor-has"])
def test_what_the_load_takes_and_no_model_holds_is_refused(tmp_path, write, reason):
    path = tmp_path / "model.ckpt"
    torch.save({"bias": torch.rand(3), "weight": torch.rand(4, 5)}, path)
    write(path)
    torch.load(path, weights_only=True)  # the load takes it
    with pytest.raises(ModelFileError) as raised:
        read_model_file(str(path), "checkpoint")
    assert reason in str(raised.value)


def test_the_heap_is_handed_back_after_each_share_of_the_records_read(tmp_path, monkeypatch):
    trims = []
    monkeypatch.setattr(model_files, "release_freed_memory", lambda: trims.append(1))
    monkeypatch.setattr(model_files, "_RETURNED_EVERY_BYTES", 10 << 10)
    torch.save({f"weight{index}": torch.ones(1024) for index in range(30)}, tmp_path / "model.ckpt")
    read_model_file(str(tmp_path / "model.ckpt"), "checkpoint")
    assert len(trims) == 10  # 120 KiB of records, handed back after every third 4 KiB record
