"""The Demucs model files a job reads: checked before the library is asked for a model, and copied as read.

The library unpickles its model files with every global allowed.  Before it
is asked for a model, each file it will read is copied, through the
descriptor that the check opens, into a folder of the job's own, and the
copy is checked: each package loaded with PyTorch's weights-only unpickler,
which accepts the library's own model classes (named, never called) and the
plain values of a package as the library saves it
(``demucs.states.serialize_model``): a class, its constructor arguments, a
state dict of full- or half-precision tensors and the training arguments as
plain containers.  The package is read as the library's own load reads it,
within bounds that real packages keep (``separator.checks.model_files``);
then what the library checks when it builds the model is checked too, with
the library's own scan of the folder and its checksum: the checksum in the
file's name, constructor arguments that build the class (within what its
weights hold) and fit the weights, and a bag's weights, sources and segment,
its YAML read within bounds of its own.  The library is then handed the
copies' folder: it reads the very bytes that were checked, whatever becomes
of the models folder meanwhile.

A job checks its model once and keeps the copies until it ends
(``hold_checked_model``, ``release_checked_models``); a separator built
outside a job checks and copies its files for that build alone.  The copy
folders are made, locked, removed and swept by
``separator.checks.copy_folders``.
"""

from __future__ import annotations

import contextlib
import errno
import inspect
import math
import os
import pickle
import re
from fractions import Fraction
from pathlib import Path
from typing import Any, NamedTuple

import torch
import yaml
from demucs.api import Separator
from demucs.demucs import Demucs
from demucs.hdemucs import HDemucs
from demucs.htdemucs import HTDemucs
from demucs.repo import BagOnlyRepo, LocalRepo, ModelLoadingError, check_checksum
from torch.overrides import TorchFunctionMode

from separator.checks import demucs_cost
from separator.checks.copy_folders import (
    BUILD,
    HELD,
    JOB,
    CopyFolder,
    job_folder,
    keep_for_job,
    release_job_folders,
)
from separator.checks.model_files import (
    ModelFileError,
    load_reason,
    open_regular,
    read_opened_model_file,
    shown,
    shown_value,
    state_fit_fault,
    storage_bytes_fault,
)
from separator.checks.pickle_calls import FRACTIONS, NUMPY_SCALARS, loaded_globals
from separator.checks.pickle_scan import PickleRefused
from separator.checks.pickle_shapes import PackageShape
from separator.checks.weights_only import WeightsOnlyLoad
from separator.models.unfilled import build_unfilled

MODELS_PATH_VARIABLE = "DEMUCS_MODELS_PATH"


def models_folder(path: str | None) -> Path:
    """The Demucs models folder ``path``, checked before the library would end the process over it."""
    if path is None:
        raise TypeError(f"{MODELS_PATH_VARIABLE} is not set: it must name the directory of the Demucs models")
    repo = Path(path)
    if not repo.is_dir():
        raise NotADirectoryError(f"{MODELS_PATH_VARIABLE} does not name a directory: {path!r}")
    return repo


class DemucsModelFileError(ModelFileError):
    """A file of the Demucs models folder that is not what the library reads there."""


def _folder_models(repo: Path) -> tuple[LocalRepo, BagOnlyRepo]:
    """The library's own scan of the models folder: its packages by signature and its bags by name.

    The library refuses every model of a folder with two packages of one signature.
    """
    try:
        packages = LocalRepo(repo)
    except ModelLoadingError as error:
        raise DemucsModelFileError(f"Demucs models folder refused: {repo}: {error}") from None
    return packages, BagOnlyRepo(repo, packages)


# A bag lists a few signatures, a table of weights and a segment length: the
# library's own bags have at most 4 models (htdemucs_ft.yaml, the mdx bags)
# and 162 bytes.  Each model a bag lists is a package the check reads, so a
# bag holds at most twice as many.  Nothing in a bag needs YAML's anchors and
# aliases, nesting beyond a table of numbers, or a value of more than a few
# dozen characters.
_MAX_BAG_BYTES = 64 << 10
_MAX_BAG_MODELS = 8
_MAX_BAG_DEPTH = 4
_MAX_BAG_VALUE_CHARACTERS = 64


def _yaml_fault(text: str) -> str | None:
    """Why the YAML text of a bag is beyond what a bag holds, read as events, before anything is built."""
    depth = 0
    try:
        for event in yaml.parse(text, Loader=yaml.SafeLoader):
            if isinstance(event, yaml.AliasEvent) or getattr(event, "anchor", None) is not None:
                return "it uses YAML anchors or aliases, which a bag of models never needs"
            if isinstance(event, yaml.CollectionStartEvent):
                depth += 1
                if depth > _MAX_BAG_DEPTH:
                    return f"it nests its values more than {_MAX_BAG_DEPTH} levels deep"
            elif isinstance(event, yaml.CollectionEndEvent):
                depth -= 1
            elif isinstance(event, yaml.ScalarEvent) and len(event.value) > _MAX_BAG_VALUE_CHARACTERS:
                return (f"it holds a value of {len(event.value)} characters (at most "
                        f"{_MAX_BAG_VALUE_CHARACTERS}): {shown(event.value)}")
    except yaml.YAMLError as error:
        return f"it is not readable YAML: {' '.join(str(error).split())[:200]}"
    return None


def _bag_bytes(bag: Path) -> bytes:
    """The bytes of the bag file ``bag``, read once, within the bound of a bag."""
    with os.fdopen(open_regular(str(bag), "Demucs bag of models", DemucsModelFileError), "rb") as file:
        data = file.read(_MAX_BAG_BYTES + 1)
    if len(data) > _MAX_BAG_BYTES:
        raise DemucsModelFileError(f"Demucs bag of models refused: {bag}: it is larger than {_MAX_BAG_BYTES} bytes")
    return data


def _bag_content(bag: Path, data: bytes) -> dict:
    """The bag ``data`` of the file ``bag`` as the library reads it: a YAML mapping that lists its models."""

    def refuse(reason: str):
        raise DemucsModelFileError(f"Demucs bag of models refused: {bag}: {reason}")

    if len(data) > _MAX_BAG_BYTES:
        refuse(f"it is larger than {_MAX_BAG_BYTES} bytes")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        refuse(f"it is not UTF-8 text ({error.reason} at byte {error.start})")
    fault = _yaml_fault(text)
    if fault:
        refuse(fault)
    try:
        content = yaml.safe_load(text)
    except yaml.YAMLError as error:  # a tag the safe loader does not build (``!!python/...``), say
        refuse(f"it is not readable YAML: {' '.join(str(error).split())[:200]}")
    signatures = content.get("models") if isinstance(content, dict) else None
    if not isinstance(signatures, list) or not signatures or not all(isinstance(s, str) for s in signatures):
        refuse("it does not list its models' signatures")
    if len(signatures) > _MAX_BAG_MODELS:
        refuse(f"it lists {len(signatures)} models, more than any bag (at most {_MAX_BAG_MODELS})")
    return content


def demucs_model_files(model_id: str, repo: Path) -> list[Path]:
    """The files that the library reads from the models folder to build the model ``model_id``.

    These are the model's package file, or the bag file ``<model_id>.yaml``
    followed by the package of each model the bag lists (each once), found by
    the library's own scan of the folder.  Each must exist and be a readable
    regular file; a missing one raises ``FileNotFoundError`` naming it.
    """
    return [path for path, _signature, _checksum in _model_files(model_id, repo)[0]]


def _model_files(model_id: str, repo: Path) -> tuple[list[tuple[Path, str, str | None]], bytes | None]:
    """(path, signature, checksum its name carries) of each file of ``demucs_model_files``, and the bag's bytes."""
    bag_data = None
    packages, bags = _folder_models(repo)

    def package(signature: str) -> tuple[Path, str, str | None]:
        # The library's scan keeps the checksum of a ``<signature>-<checksum>.th`` name.
        return Path(packages.list_model()[signature]), signature, packages._checksums.get(signature)

    if packages.has_model(model_id):
        files = [package(model_id)]
    elif bags.has_model(model_id):
        bag = Path(bags.list_model()[model_id])
        files = [(bag, model_id, None)]
        bag_data = _bag_bytes(bag)
        for signature in dict.fromkeys(_bag_content(bag, bag_data)["models"]):
            if not packages.has_model(signature):
                raise FileNotFoundError(
                    errno.ENOENT,
                    f"No Demucs model file for signature {signature} of the bag {bag}",
                    str(repo / f"{signature}.th"),
                )
            files.append(package(signature))
    else:
        raise FileNotFoundError(
            errno.ENOENT,
            f"No Demucs model {model_id} ({model_id}.th, or a bag {model_id}.yaml) in {MODELS_PATH_VARIABLE}",
            str(repo / f"{model_id}.th"),
        )
    for path, _signature, _checksum in files:
        if path.suffix == ".th":
            os.close(open_regular(str(path), "Demucs model file", DemucsModelFileError))
    return files, bag_data


# The model classes that the library's packages name.  While a package is
# checked each class name stands for a marker that cannot be called; the
# package's pickle, which names them and ``Fraction`` (an HTDemucs
# ``segment``), calls neither of them but the fraction, within the bounds of
# a segment length (``separator.checks.pickle_calls``).
_MODEL_CLASSES = (Demucs, HDemucs, HTDemucs)


class _ModelClassName:
    """A model class as named in a package under check."""

    def __init__(self, klass: type):
        self.name = f"{klass.__module__}.{klass.__qualname__}"

    def __call__(self, *args, **kwargs):
        raise pickle.UnpicklingError(f"it calls {self.name} while it is loaded")

    def __repr__(self) -> str:
        return self.name


_CLASS_NAMES = tuple(_ModelClassName(klass) for klass in _MODEL_CLASSES)
# The library's release tool adds the scores of the model's evaluation, numpy
# numbers, which the load is given as numpy pickles them
# (``separator.checks.pickle_calls``), and these globals to a package's load
# alone (``separator.checks.weights_only``).
_PACKAGE_GLOBALS = [(marker, marker.name) for marker in _CLASS_NAMES] + loaded_globals(FRACTIONS, NUMPY_SCALARS)

# A package as the library saves it (``serialize_model``): the library's
# packages hold at most 401 weights, their constructor arguments a few dozen
# values nested 3 levels deep with the package's own (a dictionary of the
# sources' names), their training arguments the library's configuration,
# about 250 values a few levels deep, and a release package its metrics, a
# few dozen more (bench/RESULTS.md).  A package is bounded by the weights of
# the model its class and arguments build (``_NamedModel``); these bound a
# package read by itself.
MAX_PACKAGE_WEIGHTS = 4096
MAX_PACKAGE_VALUES = 1024
MAX_PACKAGE_DEPTH = 8
PACKAGE_SHAPE = PackageShape(MAX_PACKAGE_WEIGHTS, MAX_PACKAGE_VALUES, MAX_PACKAGE_DEPTH,
                             frozenset(marker.name for marker in _CLASS_NAMES))


class _ModelFacts(NamedTuple):
    """What a bag of models compares of the models it holds, and the segment length the model keeps."""

    is_htdemucs: bool
    sources: list
    samplerate: int
    audio_channels: int
    segment: Any
    model: torch.nn.Module  # on the meta device, for the run of one segment (``demucs_cost``)


def _is_segment(value: Any) -> bool:
    """Whether ``value`` can be a segment length in seconds: a positive finite number."""
    if isinstance(value, bool) or not isinstance(value, (int, float, Fraction)):
        return False
    return math.isfinite(value) and value > 0


class _AllocationBudget(TorchFunctionMode):
    """Within it, on this thread, the tensors made beyond ``limit`` bytes in all raise ``DemucsModelFileError``.

    A model's constructor allocates its weights first and computes on them
    after; arguments of the file's choice could make it allocate, and then
    read, far more memory than the package's own weights.
    """

    def __init__(self, limit: int):
        super().__init__()
        self.limit = limit
        self.used = 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        result = func(*args, **(kwargs or {}))
        if isinstance(result, torch.Tensor) and result is not (args[0] if args else None):
            self.used += result.numel() * result.element_size()
            if self.used > self.limit:
                raise DemucsModelFileError(f"they make tensors of more than {self.limit} bytes")
        return result


class _ModelRefused(Exception):
    """Why the model a package names does not build."""


def _built_model(klass: type, args: list, kwargs: dict, budget: int) -> tuple[_ModelFacts, dict]:
    """The facts and the (key: shape) of the state of ``klass(*args, **kwargs)``, built as the library builds it.

    The arguments are held to the ranges of the library's models
    (``demucs_cost.argument_fault``), and the constructor to ``budget`` bytes
    of tensors; raises ``_ModelRefused`` naming the fault.
    """
    # The library drops the arguments its class no longer takes.
    parameters = inspect.signature(klass).parameters
    kwargs = {key: value for key, value in kwargs.items() if key in parameters}
    fault = demucs_cost.argument_fault(klass, args, kwargs)
    if fault:
        raise _ModelRefused(fault)
    if "segment" in kwargs and not _is_segment(kwargs["segment"]):
        raise _ModelRefused(f"its segment {shown_value(kwargs['segment'])} is not a positive number of seconds")
    try:
        with _AllocationBudget(budget):
            model = build_unfilled(klass, *args, **kwargs)
        shapes = {key: tuple(value.shape) for key, value in model.state_dict().items()}
    except Exception as error:  # the library's own constructor refused the arguments, or the budget did
        text = str(error).splitlines()[0] if str(error).strip() else type(error).__name__
        raise _ModelRefused(f"its arguments do not build a {klass.__name__}: {text[:200]}") from None
    sources = model.sources
    if not isinstance(sources, list) or not sources or not all(isinstance(source, str) for source in sources):
        raise _ModelRefused("its sources are not a list of stem names")
    facts = _ModelFacts(isinstance(model, HTDemucs), list(sources), model.samplerate, model.audio_channels,
                        model.segment, demucs_cost.meta_model(model))
    return facts, shapes


class _NamedModel:
    """The model a package names by its class and arguments, built before its state is read.

    Called with a pickle of the package's entries before its state (the
    scan of ``separator.checks.pickle_scan`` hands it over), it loads them
    with the weights-only unpickler, the package's globals given to that
    load alone, builds the model with its tensors never
    filled, within ``budget`` bytes, and gives its number of weights: the
    bound of the package's state.
    """

    def __init__(self, budget: int):
        self.budget = budget
        self.facts = None
        self.shapes = None

    def __call__(self, before: bytes) -> int:
        try:
            entries = WeightsOnlyLoad(_PACKAGE_GLOBALS).loads(before)
        except Exception as error:
            raise PickleRefused(f"its model class and arguments do not load ({load_reason(error)})") from None
        klass = next((klass for klass, marker in zip(_MODEL_CLASSES, _CLASS_NAMES)
                      if entries.get("klass") is marker), None)
        if klass is None:
            raise PickleRefused("it does not name a Demucs model class before its state")
        args, kwargs = entries.get("args"), entries.get("kwargs")
        if not (isinstance(args, (list, tuple)) and isinstance(kwargs, dict)):
            raise PickleRefused("its constructor arguments are not a list and a dictionary")
        try:
            self.facts, self.shapes = _built_model(klass, list(args), dict(kwargs), self.budget)
        except _ModelRefused as refused:
            raise PickleRefused(str(refused)) from None
        return len(self.shapes)


# A model's constructor allocates as many numbers as its weights, and a few
# small tables; a package holds each of its weights in at least one byte.
_BUILD_SLACK_BYTES = 64 << 20


def _build_budget(file_bytes: int) -> int:
    """Bytes a model's constructor may allocate for a package of ``file_bytes``: twice its weights in float32.

    The model is built before the package's state is read, so its weights
    are counted as the most the file can hold.
    """
    return 2 * 4 * file_bytes + _BUILD_SLACK_BYTES


def _check_package_content(path: Path, copy: Path, checksum: str | None, package: dict,
                           named: _NamedModel) -> _ModelFacts:
    """What the library checks when it builds the model from ``copy`` of ``path``: checksum, arguments, weights."""

    def refuse(reason: str):
        raise DemucsModelFileError(f"Demucs model file refused: {path}: {reason}")

    if checksum is not None:
        try:
            check_checksum(copy, checksum)
        except ModelLoadingError as error:
            refuse(str(error).replace(str(copy), str(path)))
    fault = state_fit_fault(package["state"], named.shapes) or storage_bytes_fault(
        package["state"], sum(math.prod(shape) for shape in named.shapes.values()))
    if fault:
        refuse(f"its arguments do not fit its weights: {fault}")
    return named.facts


def _check_package(path: Path, copy: Path, checksum: str | None) -> _ModelFacts:
    """Load ``copy`` of the package file ``path`` weights-only; refuse it unless it is a model package that builds.

    The copy is read within the bounds that real packages keep, by the code
    of the library's own load, its tensors left over storages never
    written.  The model it names is built from its class and arguments,
    which come before its state, with its tensors allocated but never
    filled, within what the file can hold; the package is then bounded by
    that model's weights, and its weights held to it, before any tensor
    record is read, so the check costs little beyond reading the file once.
    """
    facts = []
    descriptor = open_regular(str(copy), "Demucs model file", DemucsModelFileError)
    try:
        named = _NamedModel(_build_budget(os.fstat(descriptor).st_size))
        shape = PackageShape(MAX_PACKAGE_WEIGHTS, MAX_PACKAGE_VALUES, MAX_PACKAGE_DEPTH, PACKAGE_SHAPE.model_classes,
                             named_model=named)

        def decide(package):
            facts.append(_check_package_content(path, copy, checksum, package, named))

        read_opened_model_file(descriptor, str(path), "Demucs model file", shape, _PACKAGE_GLOBALS,
                               DemucsModelFileError, decide)
    finally:
        os.close(descriptor)
    return facts[0]


# The library weighs each model's output for a source by the bag's weight,
# adds them up and divides by the sum of the weights, in single precision
# (``demucs.apply.apply_model``): a weight beyond single precision, or a sum
# that is zero or beyond it there, makes that source infinite or NaN.  Real
# bags weigh each source by 0 or 1 per model; a negative weight or sum is
# well defined and left to the bag.
def _in_single(value: int | float) -> float:
    """``value`` as the library's single-precision arithmetic takes it: NaN, infinite or zero when it is lost."""
    try:
        value = float(value)
    except OverflowError:  # an integer beyond any float
        return math.inf
    return torch.tensor(value, dtype=torch.float64).to(torch.float32).item()


def _check_bag(bag: Path, content: dict, facts: dict[str, _ModelFacts]) -> None:
    """What the library asserts when it puts the bag's models together; ``facts`` by signature."""

    def refuse(reason: str):
        raise DemucsModelFileError(f"Demucs bag of models refused: {bag}: {reason}")

    signatures = content["models"]
    first = facts[signatures[0]]
    for signature in signatures:
        for what in ("sources", "samplerate", "audio_channels"):
            if getattr(facts[signature], what) != getattr(first, what):
                refuse(f"its model {signature} has the {what} {shown_value(getattr(facts[signature], what))}, "
                       f"its first model {shown_value(getattr(first, what))}")
    weights = content.get("weights")
    if weights is not None:
        shape_ok = isinstance(weights, list) and len(weights) == len(signatures) and all(
            isinstance(row, list) and len(row) == len(first.sources) for row in weights
        )
        if not shape_ok:
            refuse(f"its weights are not {len(signatures)} lists of {len(first.sources)} numbers, "
                   "one per model and source")
        if not all(isinstance(w, (int, float)) and not isinstance(w, bool) and math.isfinite(_in_single(w))
                   for row in weights for w in row):
            refuse("its weights are not all finite numbers in single precision, in which the library weighs "
                   "its models' outputs")
        for index, source in enumerate(first.sources):
            total = 0.0  # added up in the library's order
            for row in weights:
                total += row[index]
            if not math.isfinite(_in_single(total)) or _in_single(total) == 0:
                refuse(f"its weights for {shown(source)} add up to {shown_value(total)}, which the library "
                       "divides by in single precision")
    segment = content.get("segment")
    if segment is not None and not _is_segment(segment):
        refuse(f"its segment {shown_value(segment)} is not a positive number of seconds")


# The library cuts the mix into segments of the model's segment length, at
# the model's sample rate, which overlap by the separator's default share,
# and steps from one to the next by the rest (``demucs.apply.apply_model``):
# a segment of under two samples steps by none, and the library divides by
# that step.  It runs the model once a step, on at least the segment, so a
# segment of a few samples costs thousands of runs a second of audio (two
# samples: more than four minutes for 0.07 s with the demo's small models).
# It weighs each segment with a table of about 20 bytes a sample, and a
# model of the original or hybrid classes runs on up to a whole segment at
# once.  Real bags and models use segments of 7.8 to 44 seconds: a quarter
# of a second at least keeps a run per 0.19 s of audio, four times the
# longest keeps the table under 160 MB.
_SEGMENT_OVERLAP = inspect.signature(Separator).parameters["overlap"].default
MIN_SEGMENT_SECONDS = 0.25
MAX_SEGMENT_SECONDS = 180


def _segment_fault(segment: Any, samplerate: int) -> str | None:
    """Why the library cannot cut a mix into segments of ``segment`` seconds at ``samplerate``; None if it can."""
    if not _is_segment(segment):
        return f"its segment {shown_value(segment)} is not a positive number of seconds"
    if segment < MIN_SEGMENT_SECONDS:
        return (f"its segment of {shown_value(segment)} s is shorter than any model's (at least "
                f"{MIN_SEGMENT_SECONDS} s)")
    if segment > MAX_SEGMENT_SECONDS:
        return (f"its segment of {shown_value(segment)} s is longer than any model's (at most "
                f"{MAX_SEGMENT_SECONDS} s)")
    stride = int((1 - _SEGMENT_OVERLAP) * int(samplerate * segment))
    if stride < 1:
        return (f"its segment of {shown_value(segment)} s steps the library by {stride} samples at "
                f"{shown_value(samplerate)} Hz (at least 1)")
    return None


def _run_segment(files: list, content: dict | None, path: Path, signature: str, model: _ModelFacts,
                 bag_calls_left: int) -> tuple[Any, demucs_cost.RunCost | None, bool]:
    """The segment the library cuts the mix by for the package ``path`` of ``files``, what the model's run on it
    costs, and whether the bag's segment it is.  Refuses a segment it cannot cut by, naming the file that sets
    it, and a model that fails on it or whose second of audio costs far more than the library's own models'
    (``demucs_cost.work_fault``).

    Each package is run as soon as it is built, so that in a bag the first
    such model ends the check.  A bag's segment takes the place of each of
    its models' own, except that a model of the transformer class keeps its
    own when the bag's is longer (``demucs.apply.BagOfModels``); ``content``
    is the bag's, or None for a single package.  A bag's segment that is not
    a number is left to the bag's own check (``_check_bag``).  The runs of a
    bag's models share ``demucs_cost.MAX_BAG_CALLS`` calls; ``bag_calls_left``
    is what the runs before this one left of them.
    """
    calls_left = None if content is None else bag_calls_left
    bag_segment = None if content is None else content.get("segment")
    if bag_segment is not None and not _is_segment(bag_segment):
        return None, None, True
    if bag_segment is not None and (not model.is_htdemucs or bag_segment <= model.segment):
        fault = _segment_fault(bag_segment, model.samplerate)
        cost = None
        if not fault:
            fault, cost = demucs_cost.work_fault(model.model, bag_segment, calls_left)
        if fault:
            raise DemucsModelFileError(f"Demucs bag of models refused: {files[0][0]}: {fault}, for its "
                                       f"model {signature}")
        return bag_segment, cost, True
    fault = _segment_fault(model.segment, model.samplerate)
    if fault:
        raise DemucsModelFileError(f"Demucs model file refused: {path}: {fault}")
    fault, cost = demucs_cost.work_fault(model.model, model.segment, calls_left)
    if fault:
        raise DemucsModelFileError(f"Demucs model file refused, it was not loaded: {path}: {fault}")
    return model.segment, cost, False


def _check_memory(files: list, content: dict | None, runs: dict, frames: int | None) -> demucs_cost.MemoryNeed | None:
    """What separating a mix of ``frames`` (at 44.1 kHz; None where not known) adds to the process
    (``demucs_cost.memory_need``): the library builds a model for each entry of a bag, one listed twice
    twice, and holds them all while it runs each on its segment (``runs``: by signature, as ``_run_segment``
    gives them).  Refuses a model that needs more memory than the process may have, naming the model of a bag
    whose segment needs the most; None where no model ran."""
    signatures = [files[0][1]] if content is None else content["models"]
    if any(runs[signature][1] is None for signature in signatures):
        return None
    need = demucs_cost.memory_need([runs[signature][1] for signature in signatures], frames)
    largest = max(signatures, key=lambda signature: runs[signature][1].peak_bytes - runs[signature][1].weight_bytes)
    segment, _cost, from_bag = runs[largest]
    fault = demucs_cost.memory_fault(need, segment, frames)
    if fault and from_bag:
        raise DemucsModelFileError(f"Demucs bag of models refused: {files[0][0]}: {fault}, for its "
                                   f"model {largest}")
    if fault:
        path = next(path for path, signature, _checksum in files if signature == largest and path.suffix == ".th")
        raise DemucsModelFileError(f"Demucs model file refused, it was not loaded: {path}: {fault}")
    return need


# The largest of the library's three model classes at its default size, the
# original Demucs, is 510 MiB of float32 weights; HDemucs 319 MiB, HTDemucs
# 103 MiB.  A package is copied before it is read, so its size is bounded first.
MAX_PACKAGE_BYTES = 2 << 30


def _copy_failure(error: OSError, path: Path, folder: Path) -> OSError:
    """``error`` of writing a copy of ``path`` into ``folder`` (a full disk, say), naming both."""
    return OSError(error.errno, f"Demucs model file could not be copied: {path} into {folder}: "
                                f"{error.strerror or error}")


def _copy_into(folder: Path, path: Path) -> Path:
    """A copy of the file ``path`` in ``folder``, made through one descriptor of it, readable by the job alone."""
    copy = folder / path.name
    source = open_regular(str(path), "Demucs model file", DemucsModelFileError)
    try:
        too_large = DemucsModelFileError(f"Demucs model file refused, it was not loaded: {path}: it is larger "
                                         f"than any Demucs model's package (at most {MAX_PACKAGE_BYTES} bytes)")
        if os.fstat(source).st_size > MAX_PACKAGE_BYTES:
            raise too_large
        try:
            target = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
                             | getattr(os, "O_BINARY", 0), 0o600)
            with os.fdopen(source, "rb", closefd=False) as reading, os.fdopen(target, "wb") as writing:
                # A file that grows while it is copied is copied up to the bound.
                left = MAX_PACKAGE_BYTES + 1
                while left:
                    block = reading.read(min(1 << 20, left))
                    if not block:
                        break
                    writing.write(block)
                    left -= len(block)
        except OSError as error:
            raise _copy_failure(error, path, folder) from error
        if not left:
            raise too_large
    finally:
        os.close(source)
    return copy


class CheckedModel(CopyFolder):
    """A Demucs model's files as they were checked: copies of the bytes read, in a folder of their own.

    ``folder`` is what the library is handed as its models folder; ``files``
    are the files of the models folder that were read
    (``demucs_model_files``).  The folder is made and locked when the model
    is made (``separator.checks.copy_folders``); ``close`` removes it, and
    so does the end of the process, if it is still there.  ``keeper`` says
    who keeps it until then.  ``JOB``: the running job keeps the model from
    the moment it is made, before its folder exists, until the job ends
    (``hold_checked_model``, ``release_checked_models``).  ``BUILD``: a
    separator's build, which closes it; its thread uses it until then, and
    a thread runs one build at a time, so a job's release on that thread or
    the thread's next build outside a job removes one it left open (when
    Ctrl-C cut its build short, say).  ``HELD``: the caller, until it
    closes it; no job, build or check removes it before.
    """

    def __init__(self, model_id: str, repo: Path, keeper: str = HELD):
        super().__init__((model_id, str(repo)), keeper)
        self.model_id = model_id
        self.repo = repo
        self.files: list[Path] = []
        self.memory_need: demucs_cost.MemoryNeed | None = None
        try:
            self.make()
            if keeper == JOB:
                hold_checked_model(self)
        except BaseException:
            self.close()
            raise

    @property
    def folder(self) -> Path:
        return Path(self.path)

    def __enter__(self) -> "CheckedModel":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def check_demucs_model(model_id: str, repo: Path, needed_sources=(), keeper: str = HELD,
                       frames: int | None = None) -> CheckedModel:
    """Copy and check every file that the library will read for ``model_id`` from ``repo``.

    Each file is copied into a folder of its own through one descriptor,
    then the copy is checked: each package loaded weights-only and built
    without its values, a bag's files held together as the library will hold
    them, and the model must give ``needed_sources`` and fit with a mix of
    ``frames`` at 44.1 kHz (None: one segment long) in the memory the
    process may have (``memory_need``: what separating it adds to the
    process, as each limit counts); anything else raises
    ``DemucsModelFileError`` (or ``FileNotFoundError`` naming a missing file)
    and leaves no copy.  The caller closes what is returned, and keeps its
    folder until then (or until the process ends); ``keeper`` says who
    keeps it (``CheckedModel``): with ``JOB``, the running job
    (``hold_checked_model``).
    """
    files, bag_data = _model_files(model_id, repo)
    checked = CheckedModel(model_id, repo, keeper)
    try:
        facts, runs = {}, {}
        bag = files[0][0]
        content = None if bag_data is None else _bag_content(bag, bag_data)
        bag_calls_left = demucs_cost.MAX_BAG_CALLS
        for path, signature, checksum in files:
            if path.suffix == ".th":
                facts[signature] = _check_package(path, _copy_into(checked.folder, path), checksum)
                runs[signature] = _run_segment(files, content, path, signature, facts[signature], bag_calls_left)
                cost = runs[signature][1]
                bag_calls_left -= 0 if cost is None else cost.calls
        if content is not None:
            _check_bag(bag, content, facts)
        checked.memory_need = _check_memory(files, content, runs, frames)
        if content is not None:
            try:
                (checked.folder / bag.name).write_bytes(bag_data)
            except OSError as error:
                raise _copy_failure(error, bag, checked.folder) from error
        first = next(iter(facts.values()))
        missing = [source for source in needed_sources if source not in first.sources]
        if missing:
            raise DemucsModelFileError(
                f"Demucs model {model_id} does not give the stems {', '.join(missing)}: its sources are "
                f"{shown(', '.join(first.sources))}: {bag}"
            )
        checked.files = [path for path, _signature, _checksum in files]
    except BaseException:
        checked.close()
        raise
    return checked


def hold_checked_model(checked: CheckedModel) -> None:
    """Keep ``checked`` for the separators of the running job, in place of any earlier check of its model."""
    keep_for_job(checked)


def release_checked_models() -> None:
    """Remove the copies the running job kept, the job having ended, and the copy folders that no job holds."""
    release_job_folders()


@contextlib.contextmanager
def checked_model(model_id: str, repo: Path, needed_sources=()):
    """The running job's check of ``model_id`` in ``repo``; without one, a check made now and removed after."""
    kept = job_folder((model_id, str(repo)))
    if kept is not None:
        yield kept
        return
    checked = check_demucs_model(model_id, repo, needed_sources, keeper=BUILD)
    try:
        yield checked
    finally:
        checked.close()
