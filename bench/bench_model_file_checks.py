"""What real model files hold, and what checking a model file costs, valid or hostile.

``measure`` makes the model files the bounds of ``separator.checks.model_files``
are set from, and prints what each holds: the RoFormer checkpoints at the
shipped configurations of ``separator/models/qev/`` (random weights, saved by
``torch.save`` in both layouts) and the Demucs packages of the library's own
model classes at their default sizes, saved as the library saves a trained
model (``serialize_model``, half and full precision), with the library's own
bags of models.

``cases`` checks one file per case, each in a fresh process, and prints the
wall time of the check and how far it raised the process's peak memory above
its size after the imports (and, for checkpoints, after the network's shapes
were made once, as every job of a process after the first finds them).
``bags`` does the same for bags of the demo's small Demucs packages, plain or
each padded with training arguments of one text fetched from the memo
320,000 times, and for segment lengths the library cannot cut a mix by.

    .venv/bin/python bench/bench_model_file_checks.py measure [--folder DIR]
    .venv/bin/python bench/bench_model_file_checks.py cases [--folder DIR] [--engine-heap]
    .venv/bin/python bench/bench_model_file_checks.py bags [--folder DIR]
    env ENGINE_ROOT=/other/tree .venv/bin/python bench/bench_model_file_checks.py release --folder DIR

``release`` saves a package of each model class at its default size, half
and full, with the library's training configuration and a release's metrics
(as ``tests/test_pickle_shape.py`` makes them), and times one check of each.
    env ENGINE_ROOT=/other/tree .venv/bin/python bench/bench_model_file_checks.py demucs --folder DIR

A case of kind "host" is checked as the example host checks a band-split
checkpoint before it starts a job (``examples/host.py`` of ``ENGINE_ROOT``).
``--engine-heap`` checks each case in a process that imported the engine,
whose heap settings (``separator.helpers.heap``) then hold as in a job.
``demucs`` times the Demucs check of each real-size package (``measure``
saves them), three times each; it and ``cases`` check with the engine of
``ENGINE_ROOT`` (this tree by default), to compare two trees.

Both keep their files in ``--folder`` (default: a temporary folder), so that
``cases`` can reuse what ``measure`` saved.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time
import types
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("ENGINE_ROOT", str(ROOT)))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples"))
STEMS = ["drums", "bass", "other", "vocals"]


def _omegaconf_stand_in() -> None:
    # serialize_model turns the training arguments into plain containers with
    # OmegaConf, a training dependency of the library; a stand-in does that for a dict.
    sys.modules.setdefault("omegaconf", types.SimpleNamespace(
        OmegaConf=types.SimpleNamespace(to_container=lambda config, resolve=True: dict(config))))


def _archive_facts(path: Path) -> dict:
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        pickle_info = next(info for info in infos if info.filename.endswith("/data.pkl"))
        directory = sum(46 + len(info.filename.encode()) + len(info.extra) + len(info.comment) for info in infos)
        return {"records": len(infos), "pickle bytes": pickle_info.file_size, "directory bytes": directory}


def _legacy_facts(path: Path) -> dict:
    import model_file_surgery

    spans = model_file_surgery.legacy_pickles(path)
    return {"pickle bytes": spans[-1][1]}


def _pickle_counts(path: Path) -> dict:
    """The opcodes and bytes of the pickle of the saved object, its weights and its other entries.

    The other entries are a checkpoint's modules (their versions) or a
    package's plain values (counted as the check counts them, each object once).
    """
    import io
    import pickletools

    import torch

    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as archive:
            data = archive.read(next(name for name in archive.namelist() if name.endswith("/data.pkl")))
    else:
        import model_file_surgery

        start, end = model_file_surgery.legacy_pickles(path)[3]
        data = path.read_bytes()[start:end]
    opcodes = sum(1 for _ in pickletools.genops(io.BytesIO(data)))
    content = torch.load(path, map_location="cpu", weights_only=path.suffix != ".th", mmap=zipfile.is_zipfile(path))
    if path.suffix == ".th":
        seen, pending = set(), [value for key, value in content.items() if key not in ("klass", "state")]
        while pending:
            item = pending.pop()
            if id(item) not in seen:
                seen.add(id(item))
                pending.extend(item.values() if isinstance(item, dict) else item
                               if isinstance(item, (list, tuple)) else ())
        weights, others, depth = len(content["state"]), len(seen), _depth(content)
    else:  # the depth of a dictionary of weights and its modules' versions is its shape's
        weights, others, depth = len(content), len(getattr(content, "_metadata", ())), "-"
    return {"weights": weights, "others": others, "opcodes": opcodes, "bytes": len(data), "depth": depth}


def _depth(value) -> int:
    """How deep plain values nest, the outermost counted."""
    if isinstance(value, dict):
        return 1 + max(map(_depth, value.values()), default=0)
    if isinstance(value, (list, tuple)):
        return 1 + max(map(_depth, value), default=0)
    return 0


def _storage_ratio(path: Path) -> float:
    from separator.checks.model_files import read_model_file

    import torch

    content = read_model_file(str(path), "model file", *_demucs_shape(path))
    state = content["state"] if isinstance(content, dict) and "state" in content else content
    tensors = [value for value in state.values() if isinstance(value, torch.Tensor)]
    return sum(t.untyped_storage().nbytes() for t in tensors) / sum(t.numel() * t.element_size() for t in tensors)


def _demucs_shape(path: Path):
    if path.suffix != ".th":
        return ()
    from separator.checks import demucs_files

    return demucs_files.PACKAGE_SHAPE, demucs_files._PACKAGE_GLOBALS


def save_real_files(folder: Path) -> dict:
    """The model files real users have, made here; their paths by name."""
    import torch

    from model_files import save_random_checkpoint
    from separator.models.qev import melsplit_model, stripe_model
    from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
    from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT

    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, network_class, config in (
        ("band-split", StripeNetNoSTFT, stripe_model.stripe_model_config["model"]),
        ("mel-band", MelsplitNetNoSTFT, melsplit_model.melsplit_model_config["model"]),
    ):
        path = folder / f"{name}.ckpt"
        if not path.exists():
            save_random_checkpoint(network_class, dict(config), path)
        paths[name] = path
        legacy = folder / f"{name}-old-layout.ckpt"
        if not legacy.exists():
            torch.save(torch.load(path, weights_only=True), legacy, _use_new_zipfile_serialization=False)
        paths[f"{name} old layout"] = legacy

    _omegaconf_stand_in()
    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs
    from demucs.states import serialize_model

    for klass in (HTDemucs, HDemucs, Demucs):
        for half in (True, False):
            path = folder / "demucs" / f"{klass.__name__.lower()}{'' if half else '_full'}.th"
            if not path.exists():
                path.parent.mkdir(parents=True, exist_ok=True)
                torch.manual_seed(0)
                torch.save(serialize_model(klass(sources=STEMS), {"epochs": 1}, half=half), path)
            paths[f"{klass.__name__} {'half' if half else 'full'}"] = path
    return paths


def _variant_paths(folder: Path, paths: dict):
    """Each RoFormer checkpoint as users keep it, saved in turn at one path: (variant name, path)."""
    import torch

    import model_file_surgery as surgery

    variants = {
        "float16": lambda state: {key: value.half() for key, value in state.items()},
        "bfloat16": lambda state: {key: value.bfloat16() for key, value in state.items()},
        "float64": lambda state: {key: value.double() for key, value in state.items()},
        "non-contiguous": surgery.transposed_views,
        "one shared storage": surgery.views_of_one_storage,
    }
    path = folder / "variant.ckpt"
    for family in ("band-split", "mel-band"):
        state = torch.load(paths[family], weights_only=True, mmap=True)
        for variant, change in variants.items():
            for zipped in (True, False):
                torch.save(change(state), path, _use_new_zipfile_serialization=zipped)
                yield f"{family}, {variant}{'' if zipped else ', old layout'}", path
        for zipped in (True, False):
            torch.save(state, path, _use_new_zipfile_serialization=zipped)
            if zipped:
                surgery.rewrite(path, lambda entries: surgery.with_pickle(
                    entries, surgery.storage_location(surgery.pickle_record(entries), "cuda:0")))
            else:
                path.write_bytes(surgery.storage_location(path.read_bytes(), "cuda:0"))
            yield f"{family}, saved on CUDA{'' if zipped else ', old layout'}", path
    path.unlink()


def _shape_row(name: str, path: Path) -> str:
    """What the pickle's shape bounds, measured: entries, opcodes and bytes (and their share of the
    bounds), depth, and the storages' bytes per number of the tensors."""
    from separator.checks.pickle_shapes import BYTES_PER_ENTRY, OPCODES_PER_VALUE, OPCODES_PER_WEIGHT

    counts = _pickle_counts(path)
    weights, others = counts["weights"], counts["others"]
    opcode_share = counts["opcodes"] / (OPCODES_PER_WEIGHT * weights + OPCODES_PER_VALUE * others)
    byte_share = counts["bytes"] / (BYTES_PER_ENTRY * (weights + others))
    return (f"| {name} | {weights} | {others} | {counts['opcodes']} ({opcode_share:.2f}) | {counts['bytes']} "
            f"({byte_share:.2f}) | {counts['depth']} | {_storage_bytes_per_element(path):.2f} |")


def _storage_bytes_per_element(path: Path) -> float:
    from separator.checks.model_files import read_model_file

    import torch

    content = read_model_file(str(path), "model file", *_demucs_shape(path))
    state = content["state"] if isinstance(content, dict) and "state" in content else content
    tensors = [value for value in state.values() if isinstance(value, torch.Tensor)]
    storages = {t.untyped_storage().data_ptr(): t.untyped_storage().nbytes() for t in tensors}
    return sum(storages.values()) / sum(t.numel() for t in tensors)


def measure(folder: Path) -> None:
    import demucs
    import yaml

    paths = save_real_files(folder)
    print("| file | size | records | pickle bytes | directory bytes | storage / tensor bytes |")
    print("|---|---|---|---|---|---|")
    for name, path in paths.items():
        facts = _archive_facts(path) if zipfile.is_zipfile(path) else _legacy_facts(path)
        print(f"| {name} | {path.stat().st_size / 1e6:.1f} MB | {facts.get('records', '-')} | "
              f"{facts['pickle bytes']} | {facts.get('directory bytes', '-')} | {_storage_ratio(path):.2f} |")
    print("\n| file | weights | modules or plain values | opcodes (share of the bound) | bytes (share of the "
          "bound) | depth | storage bytes per number |")
    print("|---|---|---|---|---|---|---|")
    for name, path in paths.items():
        print(_shape_row(name, path))
    for name, path in _variant_paths(folder, paths):
        print(_shape_row(name, path))
    bags = sorted((Path(demucs.__file__).parent / "remote").glob("*.yaml"))
    largest = max(bags, key=lambda bag: bag.stat().st_size)
    models = max(len(yaml.safe_load(bag.read_text())["models"]) for bag in bags)
    print(f"\nThe library's {len(bags)} bags: at most {models} models, at most {largest.stat().st_size} bytes "
          f"({largest.name})")


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

class _Costly:
    """Unpickled by PyTorch's default allowlist: a bytearray of the size the file names."""

    def __init__(self, size):
        self.size = size

    def __reduce__(self):
        return (bytearray, (self.size,))


def _hostile_files(folder: Path, paths: dict) -> dict:
    """Hostile model files of the kinds that cost the check before its bounds; their paths by case name."""
    import torch

    import model_file_surgery as surgery

    folder.mkdir(parents=True, exist_ok=True)
    made = {}
    small = folder / "small.ckpt"
    torch.save({"weight": torch.zeros(4)}, small)

    two = folder / "two-pickles-4GiB.ckpt"
    two.write_bytes(small.read_bytes())
    surgery.rewrite(two, lambda entries: entries + [
        (f"{surgery.folder(entries)}/data.pkl", pickle.dumps(_Costly(4 << 30), protocol=2))])
    made["checkpoint: second data.pkl builds 4 GiB"] = ("checkpoint", two)

    opcodes = folder / "opcodes-16MiB.ckpt"
    opcodes.write_bytes(small.read_bytes())
    # 16 MiB of EMPTY_TUPLE and POP: every opcode allowed, none of them costly by itself.
    surgery.rewrite(opcodes, lambda entries: surgery.with_pickle(
        entries, b"\x80\x02" + b")0" * (8 << 20) + surgery.pickle_record(entries)[2:]))
    made["checkpoint: 16 MiB pickle of small opcodes"] = ("checkpoint", opcodes)

    from separator.checks.model_files import MAX_PICKLE_BYTES

    largest = folder / "dict-within-bound.ckpt"
    largest.write_bytes(small.read_bytes())
    # The costliest pickle within the bound: a dictionary of as many small numbers as it holds.
    count = (MAX_PICKLE_BYTES - 16) // 6
    data = b"\x80\x02}(" + b"".join(b"J" + key.to_bytes(4, "little") + b"N" for key in range(count)) + b"u."
    surgery.rewrite(largest, lambda entries: surgery.with_pickle(entries, data))
    made[f"checkpoint: {len(data)}-byte pickle of a {count}-entry dictionary"] = ("checkpoint", largest)

    many = folder / "records-400k.ckpt"
    many.write_bytes(small.read_bytes())
    surgery.rewrite(many, lambda entries: entries + [
        (f"{surgery.folder(entries)}/data/{10 ** 6 + index}", b"") for index in range(400_000)])
    made["checkpoint: 400,000 records"] = ("checkpoint", many)

    short = folder / "short-record.ckpt"
    short.write_bytes(paths["band-split"].read_bytes())
    surgery.rewrite(short, lambda entries: [
        (name, data[:16] if name.endswith("/data/0") else data) for name, data in entries])
    made["band-split checkpoint: tensor record cut short"] = ("band-split", short)

    legacy = folder / "legacy-sysinfo-4GiB.ckpt"
    torch.save({"weight": torch.zeros(4)}, legacy, _use_new_zipfile_serialization=False)
    surgery.replace_legacy_pickle(legacy, 2, _Costly(4 << 30))
    made["checkpoint, old layout: third pickle builds 4 GiB"] = ("checkpoint", legacy)

    # One 2 MiB string handed to the codec 600 times, every result kept: 8 pickle bytes a call.
    encoded = folder / "encoded-600-times.ckpt"
    encoded.write_bytes(small.read_bytes())
    text = b"a" * (2 << 20)
    data = (b"\x80\x02]q\x00c_codecs\nencode\nq\x01X" + len(text).to_bytes(4, "little") + text
            + b"q\x02X\x06\x00\x00\x00latin1q\x03\x86q\x04Ra" + b"h\x01h\x04Ra" * 599 + b".")
    surgery.rewrite(encoded, lambda entries: surgery.with_pickle(entries, data))
    made["checkpoint: a 2 MiB string encoded 600 times (job)"] = ("band-split", encoded)
    made["checkpoint: a 2 MiB string encoded 600 times (example host)"] = ("host", encoded)

    # One large record of zeros, deflated, and incompressible bytes enough to
    # keep the records within 16 times the file; its weight is no network's.
    for record_mib, padding_mb in ((300, 22), (960, 68)):
        deflated = folder / f"deflated-{record_mib}MiB.ckpt"
        if not deflated.exists():
            torch.save({"weight": torch.zeros(record_mib << 18),
                        "padding": torch.randint(0, 256, (padding_mb * 10 ** 6,), dtype=torch.uint8)}, deflated)
            surgery.rewrite(deflated, lambda entries: entries, zipfile.ZIP_DEFLATED)
        size = deflated.stat().st_size / 1e6
        made[f"{size:.0f} MB archive, one {record_mib} MiB deflated record (job)"] = ("band-split", deflated)
        made[f"{size:.0f} MB archive, one {record_mib} MiB deflated record (example host)"] = ("host", deflated)

    _omegaconf_stand_in()
    from demucs.htdemucs import HTDemucs
    from demucs.states import serialize_model

    models = folder / "demucs-hostile"
    models.mkdir(exist_ok=True)
    torch.manual_seed(0)
    tiny = HTDemucs(sources=STEMS, channels=4, depth=2, nfft=512, t_layers=1, t_heads=1, dconv_depth=1,
                    dconv_comp=2, segment=1)
    package = serialize_model(tiny, {"epochs": 1}, half=True)
    torch.save(package, models / "aaaa1111.th")
    wide = dict(package, kwargs=dict(package["kwargs"], channels=8192))
    torch.save(wide, models / "wide0000.th")
    made["Demucs package: HTDemucs channels=8192"] = ("demucs", models / "wide0000.th")

    for name, text in {
        "repeats": "models: [" + ", ".join(["aaaa1111"] * 400) + "]\n",
        "aliases": "l0: &l0 [x]\n" + "".join(
            f"l{level}: &l{level} [{', '.join([f'*l{level - 1}'] * 9)}]\n" for level in range(1, 9))
        + "models: [aaaa1111]\nsegment: *l8\n",
        "digits": "models: [aaaa1111]\nsegment: 1" + "0" * 5000 + "\n",
        "nesting": "models: [aaaa1111]\nx: " + "[" * 100_000 + "]" * 100_000 + "\n",
    }.items():
        (models / f"{name}.yaml").write_text(text)
    made["Demucs bag: one package 400 times"] = ("demucs", models / "repeats.yaml")
    made["Demucs bag: 464-byte nested aliases"] = ("demucs", models / "aliases.yaml")
    made["Demucs bag: 5,000-digit segment"] = ("demucs", models / "digits.yaml")
    made["Demucs bag: 100,000 levels of nesting"] = ("demucs", models / "nesting.yaml")
    made.update(_shape_cases(folder, paths, package))
    return made


def _shape_cases(folder: Path, paths: dict, package: dict) -> dict:
    """The files of a shape no real model file has, a few MB each, and a valid checkpoint with a sliced weight."""
    import torch

    import model_file_surgery as surgery
    from model_file_surgery import doubled, encode_op, global_op, long_op, tensor_op, text_op

    small = folder / "small.ckpt"
    proto = b"\x80\x02"
    snowmen = "\u2603"
    one_hash = [long_op(index * (2 ** 61 - 1)) for index in range(1, 47_200)]
    checkpoints = {
        "4 M empty sets in a list": proto + b"](" + b"\x8f" * 4_000_000 + b"e.",
        "4 M empty sets in a dictionary": proto + b"}" + text_op("w") + b"(" + b"\x8f" * 4_000_000 + b"ls.",
        "bytes codec, ascii with namereplace": proto + b"}" + text_op("w")
        + encode_op(text_op(snowmen * 1_390_000), "ascii", "namereplace") + b"s.",
        "bytes codec, 36 KB of punycode": proto + b"}" + text_op("w") + encode_op(text_op(snowmen * 12_000), "punycode")
        + b"s.",
        "519 KB dictionary, int keys of one hash": proto + b"}(" + b"".join(key + b"N" for key in one_hash) + b"u.",
        "519 KB set, int keys of one hash": proto + global_op("__builtin__", "set") + b"](" + b"".join(one_hash)
        + b"e\x85R.",
        "one small tensor fetched 2 M times": proto + b"]" + tensor_op(0) + b"q\x09(" + b"h\x09" * 2_000_000
        + b"e.",
        "4 MiB of one-byte opcodes (None)": proto + b"}(" + b"N" * ((4 << 20) - 16) + b"u.",
        "4 MiB of one-byte opcodes (marks)": proto + b"}" + b"(" * ((4 << 20) - 16) + b".",
    }
    made = {}
    for index, (name, data) in enumerate(checkpoints.items()):
        path = folder / f"shape-{index}.ckpt"
        path.write_bytes(small.read_bytes())
        surgery.rewrite(path, lambda entries: surgery.with_pickle(entries, data))
        made[f"checkpoint: {name} (job)"] = ("band-split", path)
        made[f"checkpoint: {name} (example host)"] = ("host", path)

    models = folder / "demucs-shapes"
    placeholder = "training-arguments-of-the-file"
    training = {
        "3.5 M empty sets": b"(" + b"\x8f" * 3_500_000 + b"l",
        "2 M empty dicts": b"(" + b"}" * 2_000_000 + b"l",
        "1.3 M 1-tuples": b"(" + b"N\x85" * 1_300_000 + b"l",
        "bytes codec, ascii with namereplace": encode_op(text_op(snowmen * 1_390_000), "ascii", "namereplace"),
    }
    for index, (name, opcodes) in enumerate(training.items()):
        signature = f"shape{index:03d}"
        path = models / f"{signature}.th"
        path.parent.mkdir(parents=True, exist_ok=True)
        torch.save(dict(package, training_args=placeholder), path)
        surgery.rewrite(path, lambda entries: surgery.with_pickle(
            entries, surgery.pickle_record(entries).replace(text_op(placeholder), opcodes)))
        made[f"Demucs package: training arguments of {name}"] = ("demucs", path)
    path = models / "levels41.th"
    torch.save(dict(package, args=[doubled(41)]), path)
    made[f"Demucs package of {path.stat().st_size // 1000} KB: arguments of 41 levels, each the one below twice"] = (
        "demucs", path)

    # The shipped band-split checkpoint, its largest weight saved as the first
    # fifth of a tensor five times its size (no clone): valid, and loaded by its loader.
    sliced = folder / "band-split-sliced.ckpt"
    if not sliced.exists():
        state = torch.load(paths["band-split"], weights_only=True, mmap=True)
        key = max(state, key=lambda name: state[name].numel())
        larger = torch.zeros(5 * state[key].numel())
        larger[:state[key].numel()] = state[key].reshape(-1)
        state[key] = larger[:state[key].numel()].view(state[key].shape)
        torch.save(state, sliced)
    made["band-split checkpoint, its largest weight a slice of 5 times its size (job)"] = ("band-split", sliced)
    made["band-split checkpoint, its largest weight a slice of 5 times its size (example host)"] = ("host", sliced)

    # A 20 MiB storage behind a 256 KiB weight that the state lists 19 times.
    shared = folder / "storage-20MiB-19-times.ckpt"
    view = torch.zeros(5 << 20)[:1 << 16]
    torch.save({f"weight{index}": view for index in range(19)}, shared)
    made["checkpoint: a 20 MiB storage behind a 256 KiB weight listed 19 times (file)"] = ("checkpoint", shared)
    made["checkpoint: a 20 MiB storage behind a 256 KiB weight listed 19 times (job)"] = ("band-split", shared)
    return made


def _with_a_key_twice(source: Path, path: Path, key_of, hidden_bytes: int, wrap=lambda hidden: hidden) -> None:
    """``source``'s content saved at ``path`` with the key ``key_of(content)`` given twice, the first time over
    ``wrap`` of ``hidden_bytes`` of zeros, that record deflated (written a MiB at a time), the others stored."""
    import torch

    import model_file_surgery as surgery
    from model_file_surgery import text_op

    content = torch.load(source, weights_only=source.suffix != ".th", mmap=True)
    key = key_of(content)
    placeholder = "#" * len(key)
    marker = 1_234_567  # the placeholder tensor's size, and its storage's, written as BININT
    torch.save(dict([(placeholder, wrap(torch.zeros(marker, dtype=torch.uint8))), *content.items()]), path)
    entries = surgery.records(path)
    data = surgery.pickle_record(entries)
    old, new = b"J" + marker.to_bytes(4, "little"), b"J" + hidden_bytes.to_bytes(4, "little")
    assert data.count(old) == 2 and data.count(text_op(placeholder)) == 1
    data = data.replace(old, new).replace(text_op(placeholder), text_op(key))
    hidden = f"{surgery.folder(entries)}/data/0"
    with zipfile.ZipFile(path, "w") as archive:
        for name, value in surgery.with_pickle(entries, data):
            if name != hidden:
                archive.writestr(name, value)
                continue
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            with archive.open(info, "w", force_zip64=True) as record:
                zeros = bytes(1 << 20)
                for _ in range(hidden_bytes >> 20):
                    record.write(zeros)


def _world_cases(folder: Path, paths: dict) -> dict:
    """Model files as training and release tools write them, and keys given twice over hidden records."""
    import collections

    import numpy as np
    import torch

    import model_file_surgery as surgery

    folder.mkdir(parents=True, exist_ok=True)
    made = {}
    state = torch.load(paths["band-split"], weights_only=True, mmap=True)

    def band_split(name, change):
        path = folder / f"band-split-{name.replace(' ', '-')}.ckpt"
        if not path.exists():
            torch.save(change(state), path)
        made[f"band-split, {name} (job)"] = ("band-split", path)
        made[f"band-split, {name} (example host)"] = ("host", path)

    def parameters(state):
        kept = collections.OrderedDict()
        for key, value in state.items():
            kept[key] = torch.nn.Parameter(value.clone())
            if value.dim() == 1:
                kept[key]._no_weight_decay = True
        return kept

    def wrapper(state):
        cut = collections.OrderedDict(state)
        cut._metadata = collections.OrderedDict([("", {"version": 1})])
        for name in ("model", "ema"):
            cut._metadata.update((f"{name}.{module}" if module else name, version)
                                 for module, version in state._metadata.items())
        return cut

    band_split("parameters with attributes", parameters)
    band_split("float8", lambda state: {key: value.to(torch.float8_e4m3fn) for key, value in state.items()})
    band_split("cut from a training wrapper (5,953 metadata entries)", wrapper)

    _omegaconf_stand_in()
    from demucs.htdemucs import HTDemucs
    from demucs.states import serialize_model

    models = folder / "demucs-release"
    models.mkdir(exist_ok=True)
    torch.manual_seed(0)
    package = serialize_model(HTDemucs(sources=STEMS), {"epochs": 1}, half=True)
    rng = np.random.default_rng(0)
    medians = {source: [np.nanmedian(rng.normal(7, 2, 1)) for _track in range(50)] for source in STEMS}
    test = {**{f"nsdr_{source}": np.mean(values) for source, values in medians.items()},
            **{f"nsdr_med_{source}": np.median(values) for source, values in medians.items()}}
    package["metrics"] = ({"loss": 0.12, "nsdr": 7.5}, test)
    release = models / "release0.th"
    torch.save(package, release)
    made["HTDemucs release package, numpy 2 scores"] = ("demucs", release)
    numpy1 = models / "release1.th"
    numpy1.write_bytes(release.read_bytes())
    surgery.rewrite(numpy1, lambda entries: [(name, value.replace(b"cnumpy._core.multiarray\n",
                                                                   b"cnumpy.core.multiarray\n"))
                                             for name, value in entries])
    made["HTDemucs release package, numpy 1 scores"] = ("demucs", numpy1)

    twice = folder / "band-split-first-key-twice-1.5GiB.ckpt"
    if not twice.exists():
        _with_a_key_twice(paths["band-split"], twice, lambda content: next(iter(content)), 3 << 29)
    made["band-split, first key twice over a 1.5 GiB deflated record (job)"] = ("band-split", twice)
    made["band-split, first key twice over a 1.5 GiB deflated record (example host)"] = ("host", twice)
    hidden_state = models / "state0000.th"
    if not hidden_state.exists():
        _with_a_key_twice(paths["HTDemucs half"], hidden_state, lambda content: "state", 3 << 28,
                          lambda zeros: {"hidden": zeros})
    made["HTDemucs package, state twice over a 768 MiB deflated record"] = ("demucs", hidden_state)
    return made


def _bag_cases(folder: Path) -> dict:
    """Bags of the demo's small packages, plain and padded, and segments the library cannot cut by; by case."""
    import torch

    import model_file_surgery as surgery
    from model_file_surgery import get_op, put_op, text_op
    from model_files import save_demucs_model

    made = {}
    for name, fetches, count in (("plain", 0, 8), ("padded", 320_000, 16), ("padded", 320_000, 8)):
        models = folder / f"bag-{name}-{count}"
        signatures = [f"{name[:3]}{index:05d}" for index in range(count)]
        for index, signature in enumerate(signatures):
            path = models / f"{signature}.th"
            if path.exists():
                continue
            save_demucs_model(models, signature, seed=index)
            if fetches:
                package = torch.load(path, weights_only=False)
                torch.save({**package, "training_args": "padding"}, path)
                padding = b"](" + text_op("x" * 40) + put_op(99_999) + get_op(99_999) * fetches + b"e"
                surgery.rewrite(path, lambda entries: surgery.with_pickle(
                    entries, surgery.pickle_record(entries).replace(text_op("padding"), padding)))
        (models / "bag.yaml").write_text(f"models: [{', '.join(signatures)}]\n")
        megabytes = sum(path.stat().st_size for path in models.glob("*.th")) / 1e6
        what = f"each padded with one text fetched {fetches:,} times" if fetches else "as the demo saves them"
        made[f"Demucs bag of {count} packages {what} ({megabytes:.1f} MB)"] = ("demucs", models / "bag.yaml")
        if fetches and count == 8:
            made[f"Demucs package padded with one text fetched {fetches:,} times"] = (
                "demucs", models / f"{signatures[0]}.th")
    segments = folder / "bag-segments"
    save_demucs_model(segments, "aaaa1111")
    for name, segment in (("no-step", "0.00001"), ("tenth", "0.1"), ("beyond", "1.0e+300")):
        (segments / f"{name}.yaml").write_text(f"models: [aaaa1111]\nsegment: {segment}\n")
        made[f"Demucs bag: segment {segment}"] = ("demucs", segments / f"{name}.yaml")
    package = torch.load(segments / "aaaa1111.th", weights_only=False)
    torch.save({**package, "kwargs": {**package["kwargs"], "segment": 1e300}}, segments / "bbbb2222.th")
    made["Demucs package: HTDemucs segment=1e300"] = ("demucs", segments / "bbbb2222.th")
    return made


def _valid_cases(paths: dict, folder: Path) -> dict:
    bag_folder = folder / "demucs"
    (bag_folder / "bag.yaml").write_text("models: [htdemucs, htdemucs_full, htdemucs, htdemucs_full]\nsegment: 7\n")
    families = ("band-split", "mel-band")
    cases = {name: (next((family for family in families if name.startswith(family)), "demucs"), path)
             for name, path in paths.items()}
    cases["Demucs bag of 4 (2 packages)"] = ("demucs", bag_folder / "bag.yaml")
    return cases


# Peak memory from /proc: the child's VmHWM is its own (getrusage's maximum
# keeps the parent's across exec); writing 5 to clear_refs starts it anew.
_CHILD = r"""
import json, os, sys, time
sys.path.insert(0, {root!r})
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":")) / 1024
kind, path, engine_heap = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if kind == "host":  # the example host's check of a band-split checkpoint, as it reads it before a job
    os.environ["BS_ROF_CHECKPOINT"] = path
    sys.path.insert(0, os.path.join({root!r}, "examples"))
import torch
if engine_heap:
    import separator.split_engine  # its import makes the heap settings of a job's process
from separator.checks import models as job_models
from separator.demixers import demucs_runner
from separator.checks.model_files import check_checkpoint, read_model_file, network_shapes
checkpoints = job_models._roformer_checkpoints()
if kind in checkpoints or kind == "host":
    description, _path, unset, network_class, config = checkpoints["band-split" if kind == "host" else kind]
    network_shapes(network_class, config)
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = status("VmRSS")
start = time.perf_counter()
try:
    if kind in checkpoints:
        check_checkpoint(description, path, unset, network_class, config)
    elif kind == "checkpoint":
        read_model_file(path, "checkpoint")
    elif kind == "host":
        import argparse, host
        host._check_model_files(argparse.Namespace(algorithm="bs_roformer"))
    else:
        demucs_runner.demucs_models_path = os.path.dirname(path)
        demucs_runner.check_demucs_model(os.path.splitext(os.path.basename(path))[0]).close()
    outcome = "accepted"
except Exception as error:
    outcome = type(error).__name__ + ": " + str(error).split(path + ": ", 1)[-1][:90]
seconds = time.perf_counter() - start
grown = status("VmHWM") - before
print(json.dumps([seconds, grown, before, outcome]))
"""


# A case still running after this long is stopped and reported so.
_CASE_SECONDS = 60


def cases(folder: Path, engine_heap: bool = False, only: str = "", bags: bool = False) -> None:
    if bags:
        all_cases = _bag_cases(folder / "bags")
    else:
        paths = save_real_files(folder)
        all_cases = {**_valid_cases(paths, folder), **_hostile_files(folder / "hostile", paths),
                     **_world_cases(folder / "world", paths)}
    all_cases = {name: case for name, case in all_cases.items() if only in name}
    script = _CHILD.format(root=os.environ.get("ENGINE_ROOT", str(ROOT)))
    print("| case | outcome | check | peak above the process |")
    print("|---|---|---|---|")
    for name, (kind, path) in all_cases.items():
        try:
            done = subprocess.run([sys.executable, "-c", script, kind, str(path), str(int(engine_heap))],
                                  capture_output=True, text=True, timeout=_CASE_SECONDS)
        except subprocess.TimeoutExpired:
            print(f"| {name} | still running after {_CASE_SECONDS} s (stopped) | | |")
            continue
        if done.returncode:
            print(f"| {name} | child failed: {done.stderr.strip().splitlines()[-1][:100]} | | |")
            continue
        seconds, grown, base, outcome = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"| {name} | {outcome} | {seconds * 1000:.0f} ms | +{grown:.0f} MB (of {base:.0f} MB) |")


def demucs_times(folder: Path) -> None:
    import inspect

    from separator.demixers import demucs_runner

    save_real_files(folder)
    demucs_runner.demucs_models_path = str(folder / "demucs")
    # Trees before the check copied the files had an ``anew`` and returned the files' paths.
    anew = {"anew": True} if "anew" in inspect.signature(demucs_runner.check_demucs_model).parameters else {}
    for signature in ("htdemucs", "hdemucs", "demucs"):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            checked = demucs_runner.check_demucs_model(signature, **anew)
            times.append(time.perf_counter() - start)
            getattr(checked, "close", lambda: None)()
        print(f"{os.environ.get('ENGINE_ROOT', ROOT)} {signature}: " + " ".join(f"{t:.2f} s" for t in times))


def release_times(folder: Path) -> None:
    import torch

    _omegaconf_stand_in()
    from demucs.demucs import Demucs
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs
    from demucs.states import serialize_model
    from test_pickle_shape import _training_configuration

    from separator.checks import demucs_files

    folder = folder / "release"
    folder.mkdir(parents=True, exist_ok=True)
    for klass in (HTDemucs, HDemucs, Demucs):
        for half in (True, False):
            path = folder / f"{klass.__name__.lower()}{'' if half else '_full'}.th"
            if not path.exists():
                torch.manual_seed(0)
                package = serialize_model(klass(sources=STEMS), _training_configuration(), half=half)
                package["metrics"] = ({"loss": 0.12, "nsdr": 6.9}, {"sdr": 7.1, **{f"nsdr_{s}": 6.5 for s in STEMS}})
                torch.save(package, path)
            start = time.perf_counter()
            try:
                demucs_files.check_demucs_model(path.stem, folder).close()
                outcome = "accepted"
            except Exception as error:
                outcome = str(error)[:120]
            print(f"{path.stem} ({path.stat().st_size / 1e6:.0f} MB): {outcome}, {time.perf_counter() - start:.2f} s",
                  flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("measure", "cases", "bags", "demucs", "release"))
    parser.add_argument("--folder", type=Path)
    parser.add_argument("--only", default="", help="cases: those whose name holds this text")
    parser.add_argument("--engine-heap", action="store_true",
                        help="cases: check in a process with the engine imported, its heap settings made")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.folder or Path(scratch)
        if args.what in ("cases", "bags"):
            cases(folder, args.engine_heap, args.only, bags=args.what == "bags")
        else:
            {"measure": measure, "demucs": demucs_times, "release": release_times}[args.what](folder)


if __name__ == "__main__":
    main()
