"""Demucs demixer: separates an audio block with pretrained Demucs models.

One separator per model is kept in module state and reused while the requested
device string stays the one of the latest build.  On DirectML the mix buffer
that the library overlap-adds into is held in CPU memory, because DirectML
produces click-like transients in it; the model still runs on DirectML.

The library unpickles its model files with every global allowed.  Before it
is asked for a model, each package file it will read is loaded here with
PyTorch's weights-only unpickler, which accepts the library's own model
classes (named, never called) and the plain values of a package as the
library saves it (``demucs.states.serialize_model``): a class, its
constructor arguments, a state dict of full- or half-precision tensors and the
training arguments as plain containers.  Anything else is refused before the
library opens the file.  The package's pickle record is first read, without
being run, within bounds that real packages keep, so that no file can make
the check itself costly; then what the library checks when it builds the
model is checked too: the checksum in the file's name, constructor arguments
that build the class and fit the weights, and a bag's weights, sources and
segment.
"""

from __future__ import annotations

import errno
import hashlib
import inspect
import math
import os
import pickle
import re
import stat
import zipfile
from fractions import Fraction
from pathlib import Path
from typing import Any, Callable, NamedTuple, TypedDict

import numpy as np
import torch
import yaml
from demucs.api import Separator
from demucs.demucs import Demucs
from demucs.hdemucs import HDemucs
from demucs.htdemucs import HTDemucs

from separator.helpers.mem_relief import cleanup_memory
from separator.model_file_checks import (
    ModelFileError,
    build_unfilled,
    load_weights_only,
    scan_torch_file,
    state_fit_fault,
)
from separator.utils.argcheck import arg_str

MODELS_PATH_VARIABLE = "DEMUCS_MODELS_PATH"

model_ids = {
    "drums": "f7e0c4bc",
    "bass": "d12395a8",
    "other": "92cfc3b6",
    "vocals": "04573f0d",
    "all_in_one": "955717e8",
}
demucs_models_path = os.environ.get(MODELS_PATH_VARIABLE)
# The stems that each runner takes from its model's output.
_NEEDED_SOURCES = {
    model_ids["drums"]: ("drums",),
    model_ids["vocals"]: ("vocals",),
    model_ids["all_in_one"]: ("drums", "bass", "other", "vocals"),
}
sr = 44100

# The cached separators, one per model, and the device string of the latest
# build, one for all three.
_drums_separator: Separator | None = None
_vocals_separator: Separator | None = None
_all_in_one_separator: Separator | None = None
_current_device: str | None = None


class DemucsStems(TypedDict):
    drums: "np.ndarray"
    bass: "np.ndarray"
    other: "np.ndarray"
    vocals: "np.ndarray"


def _normalize_device(device: Any) -> str:
    """The string form of a device string or ``torch.device``."""
    return device if isinstance(device, str) else str(device)


def _device_type(device: Any) -> str:
    """The device type word: privateuseone, cuda, cpu, mps, or the lower-cased string."""
    if isinstance(device, torch.device):
        return device.type
    text = str(device).lower()
    for prefix in ("privateuseone", "cuda", "cpu", "mps"):
        if text.startswith(prefix):
            return prefix
    return text


def _demucs_input_buffer_device(device: Any) -> str:
    """Where the mix is held while the library separates it: CPU memory on DirectML."""
    if _device_type(device) == "privateuseone":
        return "cpu"
    return _normalize_device(device)


def _models_repo() -> Path:
    """The checkpoint directory, checked before the library would end the process over it."""
    if demucs_models_path is None:
        raise TypeError(f"{MODELS_PATH_VARIABLE} is not set: it must name the directory of the Demucs models")
    repo = Path(demucs_models_path)
    if not repo.is_dir():
        raise NotADirectoryError(
            f"{MODELS_PATH_VARIABLE} does not name a directory: {demucs_models_path!r}"
        )
    return repo


class DemucsModelFileError(ModelFileError):
    """A file of the Demucs models folder that is not what the library reads there."""


def _open_regular(path: Path, what: str, head: int = 0) -> bytes:
    """Refuse ``path`` unless it is a regular file that can be opened for reading; return its first bytes.

    The open does not wait on a FIFO, so a special file is refused instead of
    blocking the job.
    """
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise DemucsModelFileError(f"{what} is not a regular file: {path}")
        return os.read(descriptor, head) if head else b""
    finally:
        os.close(descriptor)


def _scan_models_folder(repo: Path) -> tuple[dict[str, Path], dict[str, Path]]:
    """The packages (``.th``) by signature and the bags (``.yaml``) by name, as the library finds them.

    A package is ``<signature>.th`` or ``<signature>-<checksum>.th``; the library
    refuses every model of a folder with two packages of one signature.
    """
    packages: dict[str, Path] = {}
    bags: dict[str, Path] = {}
    for entry in repo.iterdir():
        if entry.suffix == ".th":
            signature = entry.stem.rsplit("-", 1)[0] if "-" in entry.stem else entry.stem
            if signature in packages:
                raise DemucsModelFileError(
                    f"Two Demucs model files for signature {signature}: {packages[signature]} and {entry}"
                )
            packages[signature] = entry
        elif entry.suffix == ".yaml":
            bags[entry.stem] = entry
    return packages, bags


# A bag lists a few signatures and numbers; far larger is not a bag.
_MAX_BAG_BYTES = 1 << 20


def _bag_content(bag: Path) -> dict:
    """The bag file ``bag`` as the library reads it: a YAML mapping that lists its models' signatures."""
    _open_regular(bag, "Demucs bag of models")
    if bag.stat().st_size > _MAX_BAG_BYTES:
        raise DemucsModelFileError(f"Demucs bag of models is larger than {_MAX_BAG_BYTES} bytes: {bag}")
    try:
        with open(bag) as file:
            content = yaml.safe_load(file)
    except (yaml.YAMLError, UnicodeDecodeError) as error:
        raise DemucsModelFileError(f"Demucs bag of models is not readable YAML: {bag}: {error}") from None
    signatures = content.get("models") if isinstance(content, dict) else None
    if not isinstance(signatures, list) or not signatures or not all(isinstance(s, str) for s in signatures):
        raise DemucsModelFileError(f"Demucs bag of models does not list its models' signatures: {bag}")
    return content


def _bag_signatures(bag: Path) -> list[str]:
    """The signatures of the models that the bag file ``bag`` lists."""
    return _bag_content(bag)["models"]


def demucs_model_files(model_id: str) -> list[Path]:
    """The files that the library reads from the models folder to build the model ``model_id``.

    These are the model's package file, or the bag file ``<model_id>.yaml``
    followed by the package of each model the bag lists, found the way the
    library finds them.  Each must exist and be a readable regular file; a
    missing one raises ``FileNotFoundError`` naming it.
    """
    repo = _models_repo()
    packages, bags = _scan_models_folder(repo)
    if model_id in packages:
        files = [packages[model_id]]
    elif model_id in bags:
        files = [bags[model_id]]
        for signature in _bag_signatures(bags[model_id]):
            if signature not in packages:
                raise FileNotFoundError(
                    errno.ENOENT,
                    f"No Demucs model file for signature {signature} of the bag {bags[model_id]}",
                    str(repo / f"{signature}.th"),
                )
            files.append(packages[signature])
    else:
        raise FileNotFoundError(
            errno.ENOENT,
            f"No Demucs model {model_id} ({model_id}.th, or a bag {model_id}.yaml) in {MODELS_PATH_VARIABLE}",
            str(repo / f"{model_id}.th"),
        )
    for path in files:
        if path.suffix == ".th":
            _open_regular(path, "Demucs model file")
    return files


# The model classes that the library's packages name.  While a package is
# checked each class name stands for a marker that cannot be called, so a
# package that would construct a model (or anything else) while it is
# unpickled is refused.  ``Fraction`` is a plain value of the constructor
# arguments (an HTDemucs ``segment``).
_MODEL_CLASSES = (Demucs, HDemucs, HTDemucs)


class _ModelClassName:
    """A model class as named in a package under check."""

    def __init__(self, klass: type):
        self.name = f"{klass.__module__}.{klass.__qualname__}"

    def __call__(self, *args, **kwargs):
        raise pickle.UnpicklingError(f"it calls {self.name} while it is loaded")

    def __repr__(self) -> str:
        return self.name


# A fraction as a package holds it: its numerator and denominator, or the
# text of older pickles.  Parsing text of the file's choice, or numbers of
# any size, could cost the check far more than the file; real segments are
# a handful of digits.
_FRACTION_TEXT = re.compile(r"-?\d{1,30}(/\d{1,30})?")
_MAX_FRACTION_BITS = 100


def _package_fraction(*parts) -> Fraction:
    """``Fraction`` for the unpickler of the check, within the bounds of a real segment length."""
    if len(parts) == 1 and isinstance(parts[0], str) and _FRACTION_TEXT.fullmatch(parts[0]):
        return Fraction(parts[0])
    if 1 <= len(parts) <= 2 and all(type(part) is int and part.bit_length() <= _MAX_FRACTION_BITS for part in parts):
        return Fraction(*parts)
    raise pickle.UnpicklingError("it holds a fraction out of the bounds of a segment length")


_CLASS_NAMES = tuple(_ModelClassName(klass) for klass in _MODEL_CLASSES)
_PACKAGE_GLOBALS = [(marker, marker.name) for marker in _CLASS_NAMES] + [(_package_fraction, "fractions.Fraction")]
_PACKAGE_GLOBAL_NAMES = frozenset(name for _value, name in _PACKAGE_GLOBALS)


def _load_reason(error: BaseException) -> str:
    """A one-line reason from the error of a weights-only load."""
    original = error.__context__ if isinstance(error.__context__, pickle.UnpicklingError) else error
    text = str(original)
    unsupported = re.search(r"GLOBAL (\S+) was not an allowed global", text)
    if unsupported:
        return f"it names {unsupported.group(1)}, which is neither a Demucs model class nor a plain value"
    blocked = re.search(r"GLOBAL (\S+) whose module", text)
    if blocked:
        return f"it names {blocked.group(1)}"
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[0] if lines else type(original).__name__


def _holds_class_name(value: Any) -> bool:
    """Whether a model class name appears anywhere inside ``value``."""
    pending, seen = [value], set()
    while pending:
        item = pending.pop()
        if isinstance(item, _ModelClassName):
            return True
        if isinstance(item, (dict, list, tuple, set, frozenset)) and id(item) not in seen:
            seen.add(id(item))
            pending.extend(item.items() if isinstance(item, dict) else item)
    return False


def _is_text(value: Any) -> bool:
    return isinstance(value, str)


def _check_package_layout(path: Path, package: Any) -> None:
    """Refuse a loaded package that is not a model package as the library saves it."""

    def refuse(reason: str):
        raise DemucsModelFileError(f"Demucs model file refused, it was not loaded: {path}: {reason}")

    if not isinstance(package, dict):
        refuse("it does not hold a model package")
    if not any(package.get("klass") is marker for marker in _CLASS_NAMES):
        refuse("it does not name a Demucs model class")
    args, kwargs, state = package.get("args"), package.get("kwargs"), package.get("state")
    if not isinstance(args, (list, tuple)) or not isinstance(kwargs, dict) or not all(map(_is_text, kwargs)):
        refuse("its constructor arguments are not a list and a dictionary")
    if not isinstance(state, dict) or not all(map(_is_text, state)):
        refuse("its state is not a dictionary of weights")
    if state.get("__quantized"):
        refuse("it holds quantized weights, which need the diffq package")
    if not all(isinstance(v, torch.Tensor) for v in state.values()):
        refuse("its state is not a dictionary of weights")
    if any(_holds_class_name(value) for key, value in package.items() if key != "klass"):
        refuse("it names a model class outside its 'klass' entry")


class _ModelFacts(NamedTuple):
    """What a bag of models compares of the models it holds."""

    is_htdemucs: bool
    sources: list
    samplerate: int
    audio_channels: int


# Constructor arguments of real packages are small numbers, a few texts and
# the list of sources; the build below runs the library's constructor
# on them, so a layer count or size of the file's choice is bounded first.
_MAX_ARGUMENT = 1 << 24
_MAX_LAYERS = 64


def _argument_fault(name: str, value: Any) -> str | None:
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, bool) or item is None or isinstance(item, (str, Fraction)):
            continue
        if isinstance(item, int):
            limit = _MAX_LAYERS if ("depth" in name or "layers" in name) else _MAX_ARGUMENT
            if abs(item) > limit:
                return f"its argument {name!r} is {item}, beyond any model's (at most {limit})"
        elif isinstance(item, float):
            continue
        elif isinstance(item, (list, tuple)):
            pending.extend(item)
        elif isinstance(item, dict):
            pending.extend(item.values())
        else:
            return f"its argument {name!r} holds a {type(item).__name__}"
    return None


def _is_segment(value: Any) -> bool:
    """Whether ``value`` can be a segment length in seconds: a positive finite number."""
    if isinstance(value, bool) or not isinstance(value, (int, float, Fraction)):
        return False
    return math.isfinite(value) and value > 0


def _file_checksum_fault(path: Path) -> str | None:
    """The library's check of the checksum that a package's name carries (``<signature>-<checksum>.th``)."""
    if "-" not in path.stem:
        return None
    expected = path.stem.rsplit("-", 1)[1]
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    actual = digest.hexdigest()[: len(expected)]
    if actual != expected:
        return f"its content's checksum is {actual}, its name says {expected}"
    return None


def _check_package_content(path: Path, package: dict) -> _ModelFacts:
    """What the library checks when it builds the model: checksum, constructor arguments, weights."""

    def refuse(reason: str):
        raise DemucsModelFileError(f"Demucs model file refused: {path}: {reason}")

    fault = _file_checksum_fault(path)
    if fault:
        refuse(fault)
    klass = next(klass for klass, marker in zip(_MODEL_CLASSES, _CLASS_NAMES) if package["klass"] is marker)
    args, kwargs = list(package["args"]), dict(package["kwargs"])
    for index, value in enumerate(args):
        fault = _argument_fault(f"#{index}", value)
        if fault:
            refuse(fault)
    # The library drops the arguments its class no longer takes.
    parameters = inspect.signature(klass).parameters
    kwargs = {key: value for key, value in kwargs.items() if key in parameters}
    for key, value in kwargs.items():
        fault = _argument_fault(key, value)
        if fault:
            refuse(fault)
    if "segment" in kwargs and not _is_segment(kwargs["segment"]):
        refuse(f"its segment {kwargs['segment']!r} is not a positive number of seconds")
    try:
        model = build_unfilled(klass, *args, **kwargs)
        shapes = {key: tuple(value.shape) for key, value in model.state_dict().items()}
    except Exception as error:  # the library's own constructor refused the arguments
        text = str(error).splitlines()[0] if str(error).strip() else type(error).__name__
        refuse(f"its arguments do not build a {klass.__name__}: {text}")
    fault = state_fit_fault(package["state"], shapes)
    if fault:
        refuse(f"its arguments do not fit its weights: {fault}")
    sources = model.sources
    if not isinstance(sources, list) or not sources or not all(isinstance(source, str) for source in sources):
        refuse("its sources are not a list of stem names")
    return _ModelFacts(isinstance(model, HTDemucs), list(sources), model.samplerate, model.audio_channels)


def _check_package(path: Path) -> _ModelFacts:
    """Load the package file ``path`` weights-only and refuse it unless it is a model package that builds.

    The file's pickle record is first read without being run, within bounds
    that a real package keeps.  The tensors are then mapped from the file
    rather than read where the file is a zip archive, and the model is built
    with its tensors allocated but never filled, so the check costs little beyond the unpickling.
    """
    zipped = scan_torch_file(str(path), "Demucs model file", _PACKAGE_GLOBAL_NAMES, DemucsModelFileError)
    try:
        package = load_weights_only(str(path), zipped, _PACKAGE_GLOBALS)
    except Exception as error:  # refused by the weights-only unpickler, truncated or foreign bytes
        if zipped and not zipfile.is_zipfile(path):
            reason = "its archive is incomplete or damaged"  # the loader says only "Invalid argument"
        else:
            reason = _load_reason(error)
        raise DemucsModelFileError(f"Demucs model file refused, it was not loaded: {path}: {reason}") from None
    _check_package_layout(path, package)
    return _check_package_content(path, package)


def _check_bag(bag: Path, facts: list[_ModelFacts]) -> None:
    """What the library asserts when it puts the bag's models together."""

    def refuse(reason: str):
        raise DemucsModelFileError(f"Demucs bag of models refused: {bag}: {reason}")

    content = _bag_content(bag)
    first = facts[0]
    for fact, signature in zip(facts, content["models"]):
        for what in ("sources", "samplerate", "audio_channels"):
            if getattr(fact, what) != getattr(first, what):
                refuse(f"its model {signature} has the {what} {getattr(fact, what)!r}, "
                       f"its first model {getattr(first, what)!r}")
    weights = content.get("weights")
    if weights is not None:
        shape_ok = isinstance(weights, list) and len(weights) == len(facts) and all(
            isinstance(row, list) and len(row) == len(first.sources) for row in weights
        )
        if not shape_ok:
            refuse(f"its weights are not {len(facts)} lists of {len(first.sources)} numbers, one per model and source")
        if not all(isinstance(w, (int, float)) and not isinstance(w, bool) and math.isfinite(w)
                   for row in weights for w in row):
            refuse("its weights are not all finite numbers")
    segment = content.get("segment")
    if segment is not None and not _is_segment(segment):
        refuse(f"its segment {segment!r} is not a positive number of seconds")


def check_demucs_model(model_id: str) -> list[Path]:
    """Check every file that the library will read for ``model_id``; return them (``demucs_model_files``).

    Each package file is loaded weights-only and built without its values,
    a bag's files are held together as the library will hold them, and the
    model must give the stems that its runner takes; anything else raises
    ``DemucsModelFileError``.
    """
    files = demucs_model_files(model_id)
    facts = [_check_package(path) for path in files if path.suffix == ".th"]
    if files[0].suffix == ".yaml":
        _check_bag(files[0], facts)
    needed = _NEEDED_SOURCES.get(model_id, ())
    missing = [source for source in needed if source not in facts[0].sources]
    if missing:
        raise DemucsModelFileError(
            f"Demucs model {model_id} does not give the stems {', '.join(missing)}: its sources are "
            f"{', '.join(facts[0].sources)}: {files[0]}"
        )
    return files


def _must_build(cached: Separator | None, device: str) -> bool:
    """Whether a getter builds anew: its slot is empty or the latest build was for another device string.

    ``device`` must be exactly a string.
    """
    arg_str("device", device)
    return cached is None or _current_device != device


def _build(model_key: str, device: str) -> Separator:
    """A new separator of the model ``model_key`` on ``device``, which becomes the current device."""
    global _current_device
    model_id = model_ids[model_key]
    check_demucs_model(model_id)
    separator = Separator(model=model_id, repo=_models_repo(), device=device)
    _current_device = device
    return separator


# Each getter rebuilds only its own slot; the other two keep what they hold.


def _get_drums_separator(device: str) -> Separator:
    global _drums_separator
    if _must_build(_drums_separator, device):
        _drums_separator = _build("drums", device)
    return _drums_separator


def _get_vocals_separator(device: str) -> Separator:
    global _vocals_separator
    if _must_build(_vocals_separator, device):
        _vocals_separator = _build("vocals", device)
    return _vocals_separator


def _get_all_in_one_separator(device: str) -> Separator:
    global _all_in_one_separator
    if _must_build(_all_in_one_separator, device):
        _all_in_one_separator = _build("all_in_one", device)
    return _all_in_one_separator


def _separate(
    mix: torch.Tensor, device: Any, get_separator: Callable[[str], Separator]
) -> dict[str, torch.Tensor]:
    demucs_device = _normalize_device(device)
    input_buffer_device = _demucs_input_buffer_device(demucs_device)
    separator = get_separator(demucs_device)
    mix_tensor = mix.detach().to(device=input_buffer_device, dtype=torch.float32)
    _origin, separated = separator.separate_tensor(mix_tensor, sr)
    return separated


def demucs_runner_all(mix: torch.Tensor, device: Any) -> DemucsStems:
    """Drums, bass, other and vocals of ``mix`` (channels, samples) from the all-in-one model."""
    separated = _separate(mix, device, _get_all_in_one_separator)
    return {stem: separated[stem].cpu().numpy() for stem in ("drums", "bass", "other", "vocals")}


def demucs_runner_drums(mix: torch.Tensor, device: Any) -> np.ndarray:
    """The drums of ``mix`` (channels, samples) from the drums model."""
    return _separate(mix, device, _get_drums_separator)["drums"].cpu().numpy()


def demucs_runner_vocals(mix: torch.Tensor, device: Any) -> np.ndarray:
    """The vocals of ``mix`` (channels, samples) from the vocals model."""
    return _separate(mix, device, _get_vocals_separator)["vocals"].cpu().numpy()


def clear_demucs_cache() -> None:
    """Drop every cached separator and release memory."""
    global _drums_separator, _vocals_separator, _all_in_one_separator, _current_device
    _drums_separator = None
    _vocals_separator = None
    _all_in_one_separator = None
    _current_device = None
    cleanup_memory()
