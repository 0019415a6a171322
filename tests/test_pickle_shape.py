"""Model files are decided by the shape of real ones, before anything of their pickle is unpickled.

Hostile pickles that build far more than their bytes without a single call,
that hand the bytes codec an encoding of their choice, or that keep the
unpickler busy with no large object, are refused from the pickle's opcodes,
as a job checks its checkpoint, as the example host checks it, and as a
job checks its Demucs package: the load is never reached.  Each bound the
shape sets is shown by a file that only it refuses, and storages are
counted once against what the network holds.
"""

import argparse
import collections
import sys
import zipfile
from pathlib import Path

import pytest
import torch

import model_file_surgery as surgery
from model_file_surgery import doubled, encode_op, get_op, global_op, long_op, put_op, tensor_op, text_op
import tiny_roformers as tiny
from separator.checks.demucs_files import MAX_PACKAGE_DEPTH, MAX_PACKAGE_VALUES, MAX_PACKAGE_WEIGHTS, check_demucs_model
from separator.checks.model_files import ModelFileError, check_checkpoint
from separator.checks.models import _roformer_checkpoints
from test_demucs_model_files import ALL_IN_ONE, omegaconf, save_package, tiny_htdemucs  # noqa: F401 (a fixture)
from test_model_file_reading import FAMILIES

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import host  # noqa: E402  (the example host, from its folder)


# ---------------------------------------------------------------------------
# RoFormer checkpoints
# ---------------------------------------------------------------------------

_PROTO = b"\x80\x02"
_SNOWMEN = text_op("\u2603" * 1000)
# Numbers whose hash is 0, all of them: multiples of the modulus of Python's number hash.
_ONE_HASH = [long_op(index * (2 ** 61 - 1)) for index in range(1, 2000)]


# Each pickle in place of a checkpoint's: what it builds, and why it is refused.
HOSTILE_CHECKPOINTS = {
    # A few MB that would build a GB with no call.
    "empty-sets": (_PROTO + b"\x8f" * 400_000 + b"].", "its pickle uses the opcode EMPTY_SET"),
    "empty-sets-in-a-list": (_PROTO + b"](" + b"\x8f" * 400_000 + b"e.", "it holds a list, not a dictionary"),
    "empty-dicts": (_PROTO + b"}(" + b"}" * 400_000 + b"u.", "runs more opcodes than its entries take"),
    "one-tuples-side-by-side": (_PROTO + b"}(" + b"N\x85" * 200_000 + b"u.", "runs more opcodes than its entries"),
    "one-tuples-nested": (_PROTO + b"}" + text_op("w") + b"N" + b"\x85" * 100 + b"s.", "nests its values more than"),
    # The bytes codec, called as torch.save never calls it.
    "codec-namereplace": (_PROTO + b"}" + text_op("w") + encode_op(_SNOWMEN, "ascii", "namereplace") + b"s.",
                          "it calls the bytes codec other than on a text of its own, to latin-1"),
    "codec-punycode": (_PROTO + b"}" + text_op("w") + encode_op(_SNOWMEN, "punycode") + b"s.",
                       "it calls the bytes codec other than on a text of its own, to latin-1"),
    "codec-of-its-own-result": (_PROTO + b"}" + text_op("w")
                                + encode_op(encode_op(text_op("a" * 100), "latin1"), "latin1") + b"s.",
                                "it calls the bytes codec other than on a text of its own, to latin-1"),
    "codec-as-saved-but-no-weight": (_PROTO + b"}" + text_op("w") + encode_op(text_op("a" * 100), "latin1") + b"s.",
                                     "its entry 'w' is a bytes, not a tensor"),
    # Time with no large object.
    "keys-of-one-hash": (_PROTO + b"}(" + b"".join(key + b"N" for key in _ONE_HASH) + b"u.",
                         "it holds a dictionary with a key of the kind int"),
    "keys-of-one-hash-through-a-set": (_PROTO + global_op("__builtin__", "set") + b"]("
                                       + b"".join(_ONE_HASH) + b"e\x85R.", "it names set"),
    "one-tensor-fetched-in-a-list": (_PROTO + b"]" + tensor_op(0) + put_op(9) + get_op(9) * 200_000 + b".",
                                     "it holds a list, not a dictionary"),
    "one-tensor-under-many-names": (_PROTO + b"}(" + text_op("w") + tensor_op(0) + put_op(9)
                                    + b"".join(text_op(f"w{index}") + get_op(9) for index in range(100_000)) + b"u.",
                                    "runs more opcodes than its entries take"),
    "one-tensor-set-again-and-again": (_PROTO + b"}" + text_op("w") + put_op(8) + tensor_op(0) + put_op(9) + b"s"
                                       + (get_op(8) + get_op(9) + b"s") * 200_000 + b".",
                                       "it gives the key 'w' twice in one dictionary"),
    "one-byte-opcodes": (_PROTO + b"}(" + b"N" * (1 << 20) + b"u.", "runs more opcodes than its entries take"),
    "marks": (_PROTO + b"}" + b"(" * (1 << 20) + b".", "runs more opcodes than its entries take"),
    "a-list-of-itself": (_PROTO + b"]" + put_op(1) + get_op(1) + b"a.", "it holds a list, not a dictionary"),
}


def _replace_pickle(path, data):
    surgery.rewrite(path, lambda entries: surgery.with_pickle(entries, data))


def _unpickling_fails_the_test(monkeypatch):
    monkeypatch.setattr(torch.serialization, "_load", None)
    monkeypatch.setattr(torch, "load", None)


def _check_as(checker, monkeypatch, path):
    """Check the band-split checkpoint at ``path`` as a job checks it, or as the example host does."""
    if checker == "job":
        description, _path, unset, network_class, config = _roformer_checkpoints()["band-split"]
        check_checkpoint(description, str(path), unset, network_class, config)
    else:
        monkeypatch.setenv("BS_ROF_CHECKPOINT", str(path))
        host._check_model_files(argparse.Namespace(algorithm="bs_roformer"))


@pytest.mark.parametrize("checker", ["job", "example-host"])
@pytest.mark.parametrize("case", HOSTILE_CHECKPOINTS)
def test_a_checkpoint_of_another_shape_is_refused_before_it_is_unpickled(monkeypatch, tmp_path, checker, case):
    data, reason = HOSTILE_CHECKPOINTS[case]
    tiny.shrink_stripe(monkeypatch)
    path = tmp_path / "model.ckpt"
    tiny.save_stripe_checkpoint(path)
    _replace_pickle(path, data)
    _unpickling_fails_the_test(monkeypatch)
    with pytest.raises(ModelFileError) as raised:
        _check_as(checker, monkeypatch, path)
    assert f"refused, it was not loaded: {path}: " in str(raised.value)
    assert reason in str(raised.value)


# ---------------------------------------------------------------------------
# Demucs packages
# ---------------------------------------------------------------------------

_PLACEHOLDER = "training-arguments-of-the-file"


def _package_with(opcodes=None, state=None, **fields):
    """The models folder's package, its fields changed, its state ``state(state)``, its training arguments
    the pickle's ``opcodes``."""
    def write(folder):
        path = save_package(folder, ALL_IN_ONE, tiny_htdemucs(), checksum=False)
        package = torch.load(path, weights_only=False)
        package.update(fields)
        if state is not None:
            package["state"] = state(package["state"])
        if opcodes is not None:
            package["training_args"] = _PLACEHOLDER
        torch.save(package, path)
        if opcodes is not None:
            entries = surgery.records(path)
            data = surgery.pickle_record(entries)
            assert data.count(text_op(_PLACEHOLDER)) == 1
            _replace_pickle(path, data.replace(text_op(_PLACEHOLDER), opcodes))
        return path
    return write


def _widened(levels, width):
    value = ["drums"]
    for _ in range(levels - 1):
        value = [value] * width
    return value


HOSTILE_PACKAGES = {
    "empty-sets": (_package_with(b"(" + b"\x8f" * 400_000 + b"l"), "its pickle uses the opcode EMPTY_SET"),
    "empty-dicts": (_package_with(b"(" + b"}" * 400_000 + b"l"), "runs more opcodes than its entries take"),
    "one-tuples": (_package_with(b"(" + b"N\x85" * 200_000 + b"l"), "runs more opcodes than its entries take"),
    "one-tuples-nested": (_package_with(b"N" + b"\x85" * 100), "nests its values more than"),
    "codec-namereplace": (_package_with(encode_op(_SNOWMEN, "ascii", "namereplace")),
                          "it calls the bytes codec other than on a text of its own, to latin-1"),
    "codec-punycode": (_package_with(encode_op(_SNOWMEN, "punycode")),
                       "it calls the bytes codec other than on a text of its own, to latin-1"),
    "codec-of-its-own-result": (_package_with(encode_op(encode_op(text_op("a"), "latin1"), "latin1")),
                                "it calls the bytes codec other than on a text of its own, to latin-1"),
    "keys-of-one-hash": (_package_with(b"}(" + b"".join(key + b"N" for key in _ONE_HASH) + b"u"),
                         "it holds a dictionary with a key of the kind int"),
    "a-list-of-itself": (_package_with(b"]" + put_op(100_000) + get_op(100_000) + b"a"),
                         "its pickle changes an object after it was used"),
    "a-list-changed-after-use": (_package_with(b"]" + put_op(100_000) + b"]" + get_op(100_000) + b"a" + get_op(100_000)
                                               + b"Na"), "its pickle changes an object after it was used"),
    "arguments-41-levels-each-twice": (_package_with(args=[doubled(41)]), "nests its values more than"),
}


@pytest.mark.parametrize("case", HOSTILE_PACKAGES)
def test_a_demucs_package_of_another_shape_is_refused_before_it_is_unpickled(tmp_path, omegaconf, monkeypatch,
                                                                            case):
    write, reason = HOSTILE_PACKAGES[case]
    folder = tmp_path / "models"
    path = write(folder)
    _unpickling_fails_the_test(monkeypatch)
    with pytest.raises(ModelFileError) as raised:
        check_demucs_model(ALL_IN_ONE, folder)
    assert f"Demucs model file refused, it was not loaded: {path}: " in str(raised.value)
    assert reason in str(raised.value)


def test_a_demucs_argument_shared_a_million_million_times_is_looked_at_once(tmp_path, omegaconf):
    """Lists of 100 times the list below, nested within the shape's depth: every walk visits each list once."""
    folder = tmp_path / "models"
    kwargs = dict(tiny_htdemucs()._init_args_kwargs[1])
    _package_with(kwargs={**kwargs, "sources": _widened(MAX_PACKAGE_DEPTH - 2, 100)})(folder)
    with pytest.raises(ModelFileError, match="Demucs model file refused"):
        check_demucs_model(ALL_IN_ONE, folder)


# ---------------------------------------------------------------------------
# The bounds of the shapes, each shown by a file only it refuses
# ---------------------------------------------------------------------------

def _memo_of_first_entry(data):
    """The memo indices of the first key of a saved state dict (its first text) and of its tensor.

    A tensor is the REDUCE of a tuple of arguments that ``torch.save`` stores
    in the memo (TUPLE, BINPUT, REDUCE, BINPUT).
    """
    import pickletools

    ops = [(op.name, argument) for op, argument, _position in pickletools.genops(data)]
    key = next(ops[at + 1][1] for at, (name, _argument) in enumerate(ops) if name == "BINUNICODE")
    tensor = next(ops[at + 3][1] for at in range(len(ops) - 3)
                  if [name for name, _argument in ops[at:at + 4]] == ["TUPLE", "BINPUT", "REDUCE", "BINPUT"])
    return key, tensor


def _entry_set_again(times):
    """The first entry's tensor set again ``times`` times, each under a name of its own."""
    def write(path):
        entries = surgery.records(path)
        data = surgery.pickle_record(entries)
        _key, tensor = _memo_of_first_entry(data)
        fetch = b"h" + bytes([tensor]) if tensor < 256 else get_op(tensor)
        assert data.endswith(b"b.")
        _replace_pickle(path, data[:-1] + b"".join(text_op(f"again{index}") + fetch + b"s"
                                                   for index in range(times)) + b".")
    return write


def _state_changed(change):
    def write(path):
        state = torch.load(path, weights_only=True)
        torch.save(change(state), path)
    return write


def _metadata_of(modules, values=1):
    def change(state):
        state._metadata = collections.OrderedDict(
            (f"module{index}", {f"v{value}": 1 for value in range(values)}) for index in range(modules))
        return state
    return change


def _first_key_renamed(name):
    def change(state):
        first = next(iter(state))
        return collections.OrderedDict((name if key == first else key, value) for key, value in state.items())
    return change


def _storage_location(location):
    def write(path):
        surgery.rewrite(path, lambda entries: surgery.with_pickle(
            entries, surgery.storage_location(surgery.pickle_record(entries), location)))
    return write


def _network_counts():
    from separator.checks.model_files import checkpoint_shape

    _description, _path, _unset, network_class, config = _roformer_checkpoints()["band-split"]
    shape = checkpoint_shape(network_class, config)
    return shape.entries, shape.modules


# (how the tiny band-split checkpoint is changed, what the load does without the bound, the reason).
@pytest.mark.parametrize("change, reason", [
    (_entry_set_again(20_000), "runs more opcodes than its entries take"),
    (lambda path: _state_changed(_metadata_of(_network_counts()[1] + 1))(path), "its metadata is not that of at most"),
    (_state_changed(_metadata_of(1, values=9)), "its metadata is not that of at most"),
    (_state_changed(_first_key_renamed("w" * 200_000)), "its pickle is larger than its entries take"),
    (_storage_location("cuda:" + "0" * 70), "it names a persistent object other than a tensor's storage"),
], ids=["an-entry-set-again-and-again", "metadata-of-more-modules", "metadata-of-many-values", "a-long-name",
        "a-long-storage-location"])
def test_each_bound_of_a_checkpoints_shape_refuses_what_no_real_checkpoint_holds(monkeypatch, tmp_path, change,
                                                                                 reason):
    tiny.shrink_stripe(monkeypatch)
    path = tmp_path / "model.ckpt"
    tiny.save_stripe_checkpoint(path)
    change(path)
    description, _path, unset, network_class, config = _roformer_checkpoints()["band-split"]
    with pytest.raises(ModelFileError, match=reason):
        check_checkpoint(description, str(path), unset, network_class, config)


def _extra_weights(count):
    def change(state):
        return {**state, **{f"extra{index}": torch.zeros(1) for index in range(count)}}
    return change


_TINY_WEIGHTS = len(tiny_htdemucs().state_dict())


@pytest.mark.parametrize("write, reason", [
    (_package_with(training_args=_widened(MAX_PACKAGE_DEPTH + 1, 1)), "nests its values more than"),
    (_package_with(state=_extra_weights(1)),
     f"its state holds {_TINY_WEIGHTS + 1} weights, more than its model's \\(at most {_TINY_WEIGHTS}\\)"),
    (_package_with(state=_extra_weights(MAX_PACKAGE_WEIGHTS)), "its pickle runs more opcodes than its entries take"),
], ids=["training-arguments-nested-deep", "a-weight-beyond-its-model", "many-weights"])
def test_each_bound_of_a_packages_shape_refuses_what_no_real_package_holds(tmp_path, omegaconf, write, reason):
    folder = tmp_path / "models"
    write(folder)
    with pytest.raises(ModelFileError, match=reason):
        check_demucs_model(ALL_IN_ONE, folder)


# ---------------------------------------------------------------------------
# A package bounded by the model it names, a bag by the models real bags hold
# ---------------------------------------------------------------------------

STEMS = ("drums", "bass", "other", "vocals")


# The library's training configuration as a release package keeps it: its
# sections, and a section of each model class's arguments.
def _training_configuration():
    import inspect

    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs

    def defaults(klass):
        return {name: list(parameter.default) if isinstance(parameter.default, tuple) else parameter.default
                for name, parameter in inspect.signature(klass).parameters.items()
                if parameter.default is not inspect.Parameter.empty}

    return {
        "dummy": None,
        "dset": {"musdb": "/checkpoint/datasets/musdbhq", "musdb_samplerate": 44100, "use_musdb": True, "wav": None,
                 "wav2": None, "segment": 11, "shift": 1, "train_valid": False, "full_cv": True, "samplerate": 44100,
                 "channels": 2, "normalize": True, "metadata": "./metadata", "sources": list(STEMS),
                 "valid_samples": None, "backend": None},
        "test": {"save": False, "best": True, "workers": 2, "every": 20, "split": True, "shifts": 1, "overlap": 0.25,
                 "sdr": True, "metric": "loss", "nonhq": None},
        "epochs": 360, "batch_size": 64, "max_batches": None,
        "optim": {"lr": 3e-4, "momentum": 0.9, "beta2": 0.999, "loss": "l1", "optim": "adam", "weight_decay": 0,
                  "clip_grad": 0},
        "seed": 42, "debug": False, "valid_apply": True, "flag": None, "save_every": None,
        "weights": [1.0, 1.0, 1.0, 1.0],
        "augment": {"shift_same": False, "repitch": {"proba": 0.2, "max_tempo": 12},
                    "remix": {"proba": 1, "group_size": 4}, "scale": {"proba": 1, "min": 0.25, "max": 1.25},
                    "flip": True},
        "continue_from": None, "continue_pretrained": None, "pretrained_repo": None, "continue_best": True,
        "continue_opt": False, "misc": {"num_workers": 10, "num_prints": 4, "show": False, "verbose": False},
        "ema": {"epoch": [], "batch": []}, "use_train_segment": True, "model_segment": None, "model": "htdemucs",
        "demucs": defaults(Demucs), "hdemucs": defaults(HDemucs), "htdemucs": defaults(HTDemucs),
        "svd": {"penalty": 0, "min_size": 0.1, "dim": 1, "niters": 2, "powm": False, "proba": 1,
                "conv_only": False, "convtr": False, "bs": 1},
        "quant": {"diffq": None, "qat": None, "min_size": 0.2, "group_size": 8},
        "dora": {"dir": "outputs", "exclude": ["misc.*", "slurm.*", "test.reval", "flag"]},
        "slurm": {"time": 4320, "constraint": "volta32gb", "setup": ["module load cuda/11.0"]},
    }


def _release_package(folder, signature, klass, half=True, seed=0, training_args=None):
    """A package of ``klass`` at the library's own layer counts, saved as its release tool saves one.

    Its training arguments are the library's configuration, or ``training_args``.
    """
    from demucs.states import save_with_checksum, serialize_model

    torch.manual_seed(seed)
    package = serialize_model(klass(sources=list(STEMS), channels=8), training_args or _training_configuration(),
                              half=half)
    package["metrics"] = ({"loss": 0.12, "reco": 0.12, "nsdr": 6.9},
                          {"sdr": 7.1, **{f"nsdr_{stem}": 6.5 for stem in STEMS}})
    folder.mkdir(parents=True, exist_ok=True)
    save_with_checksum(package, folder / f"{signature}.th")


def _real_models():
    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs

    return {"HTDemucs": HTDemucs, "HDemucs": HDemucs, "Demucs": Demucs}


@pytest.mark.parametrize("layout", ["HTDemucs-half", "HTDemucs-full", "HDemucs-half", "HDemucs-full", "Demucs-half",
                                    "Demucs-full", "bag-like-htdemucs_ft", "bag-like-mdx"])
def test_packages_and_bags_as_the_library_releases_them_pass_the_check(tmp_path, omegaconf, layout):
    folder = tmp_path / "models"
    models = _real_models()
    if layout.startswith("bag-like-htdemucs_ft"):
        for index in range(4):
            _release_package(folder, f"0000000{index}", models["HTDemucs"], seed=index)
        (folder / f"{ALL_IN_ONE}.yaml").write_text(
            "models: ['00000000', '00000001', '00000002', '00000003']\nweights: [\n  [1., 0., 0., 0.],\n"
            "  [0., 1., 0., 0.],\n  [0., 0., 1., 0.],\n  [0., 0., 0., 1.],\n]")
    elif layout.startswith("bag-like-mdx"):
        for index, klass in enumerate(("HDemucs", "Demucs", "HDemucs", "Demucs")):
            _release_package(folder, f"0000000{index}", models[klass], seed=index)
        (folder / f"{ALL_IN_ONE}.yaml").write_text(
            "models: ['00000000', '00000001', '00000002', '00000003']\nweights: [\n  [1., 1., 0., 0.],\n"
            "  [0., 1., 0., 0.],\n  [1., 0., 1., 1.],\n  [1., 0., 1., 1.],\n]\nsegment: 44\n")
    else:
        klass, precision = layout.split("-")
        _release_package(folder, ALL_IN_ONE, models[klass], half=precision == "half")
    check_demucs_model(ALL_IN_ONE, folder).close()


# A release package holds 256 plain values: 237 in the library's training
# configuration, 11 in its scores, 8 in its constructor arguments.  With its
# training configuration ``copies`` times over in one dictionary (each copy
# 214 values more, the texts and numbers the copies share pickled once):
# 257 values, 4 times 899, 5 times 1,113, beyond the bound of 1,024.
@pytest.mark.parametrize("copies, refusal", [
    (1, None),
    (4, None),
    (5, "its arguments hold 1113 values, more than any model's (at most 1024)"),
], ids=["the-librarys-configuration", "four-times-over", "five-times-over"])
def test_a_packages_plain_values_are_bounded_by_four_times_what_a_release_package_holds(tmp_path, omegaconf, copies,
                                                                                       refusal):
    folder = tmp_path / "models"
    configuration = {f"run{index}": _training_configuration() for index in range(copies)}
    _release_package(folder, ALL_IN_ONE, _real_models()["HTDemucs"], training_args=configuration)
    if refusal is None:
        check_demucs_model(ALL_IN_ONE, folder).close()
        return
    with pytest.raises(ModelFileError) as raised:
        check_demucs_model(ALL_IN_ONE, folder)
    assert refusal in str(raised.value)


def _fetched(times):
    """Training arguments of one text fetched from the memo ``times`` times: two values, ``times`` opcodes."""
    return b"](" + text_op("x" * 40) + put_op(99_999) + get_op(99_999) * times + b"e"


def _padded_up_to_its_models_bound(folder):
    """Fetches up to just under the opcodes the model's weights and the most values allow."""
    import pickletools

    from separator.checks.pickle_shapes import OPCODES_PER_VALUE, OPCODES_PER_WEIGHT

    path = _package_with(_fetched(0))(folder)
    used = sum(1 for _ in pickletools.genops(surgery.pickle_record(surgery.records(path))))
    path.unlink()
    allowed = OPCODES_PER_WEIGHT * _TINY_WEIGHTS + OPCODES_PER_VALUE * MAX_PACKAGE_VALUES
    _package_with(_fetched(allowed - used))(folder)


def _state_first(folder):
    """A package whose state comes before its class and arguments, which the library saves first."""
    path = _package_with()(folder)
    package = torch.load(path, weights_only=False)
    torch.save({"state": package.pop("state"), **package}, path)


def _bag_of(count, write=_package_with()):
    def arrange(folder):
        for index in range(count):
            write(folder)
            (folder / f"{ALL_IN_ONE}.th").rename(folder / f"b{index:07d}.th")
        (folder / f"{ALL_IN_ONE}.yaml").write_text(f"models: [{', '.join(f'b{i:07d}' for i in range(count))}]\n")
    return arrange


# Within the bounds of a package read by itself, each a few hundred thousand
# opcodes that the check would unpickle; a bag many such packages.
HOSTILE_BAGS_AND_PACKAGES = {
    "one-text-fetched-300000-times": (_package_with(_fetched(300_000)),
                                      "its pickle runs more opcodes than its entries take"),
    "padded-up-to-its-models-bound": (_padded_up_to_its_models_bound, "its pickle runs"),
    "state-before-its-model": (_state_first, "it does not name a Demucs model class before its state"),
    "bag-of-nine-packages": (_bag_of(9), "it lists 9 models, more than any bag (at most 8)"),
    "bag-of-eight-padded-packages": (_bag_of(8, _package_with(_fetched(300_000))),
                                     "its pickle runs more opcodes than its entries take"),
}


@pytest.mark.parametrize("case", HOSTILE_BAGS_AND_PACKAGES)
def test_a_package_beyond_its_model_or_a_bag_beyond_real_bags_is_refused_before_it_is_unpickled(
        tmp_path, omegaconf, monkeypatch, case):
    arrange, reason = HOSTILE_BAGS_AND_PACKAGES[case]
    folder = tmp_path / "models"
    folder.mkdir()
    arrange(folder)
    _unpickling_fails_the_test(monkeypatch)
    with pytest.raises(ModelFileError) as raised:
        check_demucs_model(ALL_IN_ONE, folder)
    assert reason in str(raised.value) and str(folder) in str(raised.value)


# ---------------------------------------------------------------------------
# Storages counted once
# ---------------------------------------------------------------------------

def _one_storage_behind_many(count, storage_bytes):
    """``count`` weights of one shape, each the same view of one storage of ``storage_bytes`` bytes."""
    def change(state):
        shapes = collections.Counter(value.shape for value in state.values())
        shape = max(shapes, key=lambda each: (shapes[each], each.numel()))
        storage = torch.zeros(storage_bytes // 4)
        view = storage[:shape.numel()].view(shape)
        keys = [key for key, value in state.items() if value.shape == shape][:count]
        return {**state, **{key: view for key in keys}}
    return change


@pytest.mark.parametrize("zipped", [True, False], ids=["archive", "old-layout"])
@pytest.mark.parametrize("family", FAMILIES)
def test_storages_beyond_what_the_network_holds_are_refused_each_counted_once(monkeypatch, tmp_path, family, zipped):
    """A 20 MiB storage behind one small weight that the state lists many times: counted once, and refused."""
    shrink, save, _get_model, _clear = FAMILIES[family]
    shrink(monkeypatch)
    path = tmp_path / "model.ckpt"
    save(path)
    torch.save(_one_storage_behind_many(19, 20 << 20)(torch.load(path, weights_only=True)), path,
               _use_new_zipfile_serialization=zipped)
    description, _path, unset, network_class, config = _roformer_checkpoints()[family]
    with pytest.raises(ModelFileError, match=r"its tensors' storages hold \d+ bytes, more than its network of"):
        check_checkpoint(description, str(path), unset, network_class, config)


# ---------------------------------------------------------------------------
# Keys given twice
# ---------------------------------------------------------------------------

def _key_given_twice_over_a_hidden_record(path, mapping, key, hidden_bytes, wrap=lambda hidden: hidden):
    """``mapping`` saved at ``path`` with ``key`` given twice, at its own place: first over ``wrap`` of a
    tensor of ``hidden_bytes`` zeros, then over its own value; the zeros' record deflated, to a thousandth.

    The pickle is ``torch.save``'s, one key's name changed: a last value wins.  No tensor may come before
    ``key`` in ``mapping``: the zeros' record is the first pickled.
    """
    placeholder = "#" * len(key)
    items = list(mapping.items())
    place = [name for name, _value in items].index(key)
    items.insert(place, (placeholder, wrap(torch.zeros(hidden_bytes // 4))))
    torch.save(collections.OrderedDict(items), path)
    entries = surgery.records(path)
    data = surgery.pickle_record(entries)
    assert data.count(text_op(placeholder)) == 1
    hidden = f"{surgery.folder(entries)}/data/0"  # the first storage pickled
    assert len(dict(entries)[hidden]) == hidden_bytes // 4 * 4
    with zipfile.ZipFile(path, "w") as archive:
        for name, value in surgery.with_pickle(entries, data.replace(text_op(placeholder), text_op(key))):
            archive.writestr(name, value, zipfile.ZIP_DEFLATED if name == hidden else zipfile.ZIP_STORED)


def _hidden_bytes(elements):
    """Bytes of storages beyond the bound of a network of ``elements`` numbers."""
    from separator.checks.model_files import MAX_STORAGE_BYTES_PER_ELEMENT

    return MAX_STORAGE_BYTES_PER_ELEMENT * elements + (5 << 20) // 4


def _within_the_files_inflation(path, hidden_bytes):
    """The bound of the records' bytes by the file's size lets the hidden record through."""
    from separator.checks.model_files import MAX_RECORD_BYTES_PER_FILE_BYTE

    assert hidden_bytes < MAX_RECORD_BYTES_PER_FILE_BYTE * path.stat().st_size + (1 << 20)


def _checkpoint_first_key_twice(monkeypatch, tmp_path):
    """The band-split checkpoint with its first key given twice, the first time over a hidden record."""
    from separator.checks.model_files import network_elements, network_shapes

    tiny.shrink_stripe(monkeypatch)
    path = tmp_path / "model.ckpt"
    tiny.save_stripe_checkpoint(path)
    state = torch.load(path, weights_only=True)
    _description, _path, _unset, network_class, config = _roformer_checkpoints()["band-split"]
    hidden = _hidden_bytes(network_elements(network_shapes(network_class, config)))
    _key_given_twice_over_a_hidden_record(path, state, next(iter(state)), hidden)
    _within_the_files_inflation(path, hidden)
    return path, next(iter(state))


@pytest.mark.parametrize("checker", ["job", "example-host"])
def test_a_checkpoint_giving_a_key_twice_is_refused_before_it_is_unpickled(monkeypatch, tmp_path, checker):
    path, first = _checkpoint_first_key_twice(monkeypatch, tmp_path)
    _unpickling_fails_the_test(monkeypatch)
    with pytest.raises(ModelFileError) as raised:
        _check_as(checker, monkeypatch, path)
    assert f"refused, it was not loaded: {path}: it gives the key {first!r} twice in one dictionary" in str(
        raised.value)


def _package_state_twice(folder):
    """The models folder's package with its ``state`` given twice, the first time over a hidden record."""
    model = tiny_htdemucs()
    path = save_package(folder, ALL_IN_ONE, model, checksum=False)
    package = torch.load(path, weights_only=False)
    hidden = _hidden_bytes(sum(value.numel() for value in model.state_dict().values()))
    _key_given_twice_over_a_hidden_record(path, package, "state", hidden, lambda zeros: {"hidden": zeros})
    _within_the_files_inflation(path, hidden)
    return path


def test_a_package_giving_its_state_twice_is_refused_before_it_is_unpickled(tmp_path, omegaconf, monkeypatch):
    folder = tmp_path / "models"
    path = _package_state_twice(folder)
    _unpickling_fails_the_test(monkeypatch)
    with pytest.raises(ModelFileError) as raised:
        check_demucs_model(ALL_IN_ONE, folder)
    assert f"refused, it was not loaded: {path}: it gives the key 'state' twice in one dictionary" in str(
        raised.value)


def _keys_given_twice_let_through(monkeypatch):
    """The scan as it was before it refused a key given twice: the last value wins."""
    from separator.checks import pickle_scan, pickle_shapes

    original = pickle_scan._Scan.dict_of

    def dict_of(scan, pairs, node=None):
        keys = [getattr(key, "text", index) for index, key in enumerate(pairs[::2])]
        last = {key: index for index, key in enumerate(keys)}
        for key in last:
            if node is not None:
                node.items.pop(key, None)
        kept = [item for index, key in enumerate(keys) if last[key] == index for item in pairs[2 * index:2 * index + 2]]
        return original(scan, kept, node)
    monkeypatch.setattr(pickle_scan._Scan, "dict_of", dict_of)


@pytest.mark.parametrize("kind", ["checkpoint", "package"])
def test_the_storage_bound_counts_every_storage_the_load_names_not_only_those_the_content_keeps(
        monkeypatch, tmp_path, omegaconf, kind):
    """With a key given twice let through, the record under the key's first value is still counted."""
    _keys_given_twice_let_through(monkeypatch)
    pattern = r"its tensors' storages hold \d+ bytes, more than its network of \d+ numbers"
    if kind == "checkpoint":
        path, _first = _checkpoint_first_key_twice(monkeypatch, tmp_path)
        with pytest.raises(ModelFileError, match=pattern):
            _check_as("job", monkeypatch, path)
    else:
        folder = tmp_path / "models"
        _package_state_twice(folder)
        with pytest.raises(ModelFileError, match=pattern):
            check_demucs_model(ALL_IN_ONE, folder)


def test_a_package_is_handed_to_the_model_it_names_once_however_often_it_gives_its_state_key(monkeypatch):
    """The scan copies the pickle up to the state's key each time it tells the shape: a key pushed again
    and again would copy it again and again."""
    import io

    from separator.checks import pickle_scan, pickle_shapes

    told = []
    original = pickle_shapes.PackageShape.key_reached
    monkeypatch.setattr(pickle_shapes.PackageShape, "key_reached",
                        lambda shape, before, entries: told.append(len(before)) or original(shape, before, entries))
    shape = pickle_shapes.PackageShape(MAX_PACKAGE_WEIGHTS, MAX_PACKAGE_VALUES, MAX_PACKAGE_DEPTH, frozenset(),
                                      named_model=lambda before: 1)
    data = (b"\x80\x02}(" + text_op("args") + b"N" + text_op("state") + put_op(1) + b"N"
            + (get_op(1) + b"N") * 1000 + b"u.")
    fault = pickle_scan.shape_fault(io.BytesIO(data), shape)
    assert fault == "it gives the key 'state' twice in one dictionary, which no model file does"
    assert len(told) == 1
