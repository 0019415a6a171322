"""Bounded looks at the model files a job will load, made before it loads them.

A model file is a PyTorch archive whose pickle record names what it holds.
Before PyTorch's weights-only unpickler is asked for it, the record itself is
read without being run: its size is bounded, and every global it names must
be one of the few that tensors, their storages and plain containers need,
plus what the caller allows besides (the Demucs model classes, say).  So a
file cannot make a check call anything that costs far more than the file
(a ``bytearray`` of a size the file names, for instance), and everything
after that runs on values whose cost the file's size bounds.

The RoFormer checkpoints are then held against the network of their
family's configuration, built with its weights never written, key by key
and shape by shape, as the strict load of the job will hold them.
"""

from __future__ import annotations

import _compat_pickle
import copy
import errno
import io
import os
import pickletools
import re
import stat
import threading
import zipfile
from typing import Any, Iterable, Optional

import torch

from separator.models.unfilled import build_unfilled

# A checkpoint's pickle record lists its tensors' keys and shapes; a few
# thousand tensors take well under a megabyte.  Far above that is not a model.
MAX_PICKLE_BYTES = 64 << 20
MAX_ARCHIVE_RECORDS = 1 << 17
# The old, unzipped layout is a magic number, a protocol, system information,
# the object and its storage keys, one pickle after the other.
_LEGACY_PICKLES = 5
_ZIP_MAGIC = b"PK\x03\x04"

# The globals that a state dict of dense tensors, as ``torch.save`` writes it, names.
_TENSOR_GLOBALS = frozenset(
    {
        "collections.OrderedDict",
        "_codecs.encode",
        "builtins.set",
        "builtins.complex",
        "torch.Size",
        "torch.Tensor",
        "torch._utils._rebuild_tensor",
        "torch._utils._rebuild_tensor_v2",
        "torch._utils._rebuild_parameter",
        "torch._utils._rebuild_parameter_with_state",
        "torch._tensor._rebuild_from_type_v2",
        "torch.nn.parameter.Parameter",
        "torch.serialization._get_layout",
        "torch.storage.TypedStorage",
        "torch.storage.UntypedStorage",
    }
)
_STORAGE_NAME = re.compile(r"torch\.[A-Za-z0-9]+Storage")


class ModelFileError(ValueError):
    """A model file that a job would fail to load, or that would cost far more than its size to look at."""


# What the system would say of a path that is not a regular file.
_FILE_KIND_REASONS = (
    (stat.S_ISDIR, os.strerror(errno.EISDIR)),
    (stat.S_ISFIFO, "Is a FIFO (named pipe)"),
    (stat.S_ISCHR, "Is a character device"),
    (stat.S_ISBLK, "Is a block device"),
    (stat.S_ISSOCK, "Is a socket"),
)


def not_regular_reason(mode: int) -> Optional[str]:
    """Why a file of this mode cannot be read as audio or a model; None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    for is_kind, reason in _FILE_KIND_REASONS:
        if is_kind(mode):
            return reason
    return "Is not a regular file"


def open_regular(path: str, what: str, error_class: type = ModelFileError) -> int:
    """A read-only descriptor of ``path``, which must be a regular file.

    The open does not wait on a FIFO, so a special file is refused instead of
    blocking the job.  A missing file raises ``FileNotFoundError`` naming it;
    everything else that keeps it from being read raises ``ModelFileError``.
    """
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    try:
        descriptor = os.open(path, flags)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"No {what} at this path", path) from None
    except OSError as error:
        raise error_class(f"{what} cannot be read: {error.strerror}: {path}") from None
    reason = not_regular_reason(os.fstat(descriptor).st_mode)
    if reason:
        os.close(descriptor)
        raise error_class(f"{what} cannot be read: {reason}: {path}")
    return descriptor


def _global_allowed(name: str, allowed: frozenset) -> bool:
    if name in allowed or name in _TENSOR_GLOBALS:
        return True
    if _STORAGE_NAME.fullmatch(name):
        return True
    module, _, attribute = name.rpartition(".")
    return module == "torch" and isinstance(getattr(torch, attribute, None), torch.dtype)


_STRING_OPS = frozenset({"SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE", "STRING", "BINSTRING",
                         "SHORT_BINSTRING"})
# Opcodes that build objects of a class by themselves; ``torch.save`` uses REDUCE.
_REFUSED_OPS = frozenset({"INST", "OBJ", "NEWOBJ", "NEWOBJ_EX", "EXT1", "EXT2", "EXT4"})


def _current_name(module: str, attribute: str) -> str:
    """The dotted name of a global as a protocol-2 pickle spells it (``__builtin__`` for ``builtins``...)."""
    module, attribute = _compat_pickle.NAME_MAPPING.get((module, attribute), (module, attribute))
    module = _compat_pickle.IMPORT_MAPPING.get(module, module)
    return f"{module}.{attribute}"


_MEMO_PUTS = frozenset({"PUT", "BINPUT", "LONG_BINPUT"})
_MEMO_GETS = frozenset({"GET", "BINGET", "LONG_BINGET"})


def _pickle_fault(stream: io.BytesIO, allowed: frozenset) -> Optional[str]:
    """Why one pickle of ``stream`` is refused, read up to its STOP without running it; None when it passes."""
    # The strings pushed last (STACK_GLOBAL takes a module and a name from
    # the stack) and the memo's strings, which later protocols fetch again.
    pushed = []
    memo = {}
    memo_count = 0
    try:
        for opcode, argument, _position in pickletools.genops(stream):
            name = opcode.name
            full = None
            if name == "GLOBAL":
                module, _, attribute = str(argument).partition(" ")
                full = _current_name(module, attribute)
            elif name == "STACK_GLOBAL":
                if len(pushed) < 2 or None in pushed[-2:]:
                    return "it names a global it computes"
                full = f"{pushed[-2]}.{pushed[-1]}"
            elif name in _REFUSED_OPS:
                return f"it builds objects with the pickle opcode {name}"
            if full is not None and not _global_allowed(full, allowed):
                shown = full.removeprefix("builtins.")
                return f"it names {shown}, which a model file of this kind never holds"

            if name in _STRING_OPS:
                pushed = (pushed + [str(argument)])[-2:]
            elif name == "MEMOIZE" or name in _MEMO_PUTS:
                index = memo_count if name == "MEMOIZE" else argument
                memo_count += name == "MEMOIZE"
                if pushed and pushed[-1] is not None:
                    memo[index] = pushed[-1]
                else:
                    memo.pop(index, None)
            elif name in _MEMO_GETS:
                pushed = (pushed + [memo.get(argument)])[-2:]
            else:
                pushed = []
    except ValueError as error:  # not a pickle, or one that runs past what was read
        return f"its pickle record is damaged or larger than {MAX_PICKLE_BYTES} bytes ({error})"
    return None


def _archive_pickle(descriptor: int) -> bytes:
    """The ``data.pkl`` record of a PyTorch zip archive, within the bounds."""
    with os.fdopen(os.dup(descriptor), "rb") as file:
        try:
            archive = zipfile.ZipFile(file)
        except (zipfile.BadZipFile, OSError, ValueError) as error:
            raise ModelFileError(f"its archive is incomplete or damaged ({error})") from None
        with archive:
            records = archive.infolist()
            if len(records) > MAX_ARCHIVE_RECORDS:
                raise ModelFileError(f"its archive holds {len(records)} records, more than any model")
            pickles = [record for record in records if record.filename.endswith("data.pkl")]
            if not pickles:
                raise ModelFileError("its archive holds no pickle record")
            record = min(pickles, key=lambda item: item.filename.count("/"))
            if record.file_size > MAX_PICKLE_BYTES:
                raise ModelFileError(f"its pickle record of {record.file_size} bytes is larger than "
                                     f"{MAX_PICKLE_BYTES} bytes")
            if record.compress_type != zipfile.ZIP_STORED:
                raise ModelFileError("its pickle record is compressed, which PyTorch never writes")
            try:
                with archive.open(record) as data:
                    return data.read(MAX_PICKLE_BYTES + 1)
            except (zipfile.BadZipFile, OSError, ValueError) as error:
                raise ModelFileError(f"its archive is incomplete or damaged ({error})") from None


def scan_torch_file(path: str, what: str, allowed: Iterable[str] = (), error_class: type = ModelFileError) -> bool:
    """Refuse a PyTorch file whose pickle records exceed the bounds or name a global not allowed.

    Nothing of the file is run.  Returns whether the file is a zip archive
    (whose tensors can be mapped rather than read).
    """
    allowed = frozenset(allowed)
    descriptor = open_regular(path, what, error_class)
    try:
        zipped = os.pread(descriptor, len(_ZIP_MAGIC), 0) == _ZIP_MAGIC
        try:
            if zipped:
                pickles = [_archive_pickle(descriptor)]
            else:
                head = os.pread(descriptor, MAX_PICKLE_BYTES + 1, 0)
                pickles = [head] * _LEGACY_PICKLES
        except ModelFileError as error:
            raise error_class(f"{what} refused, it was not loaded: {path}: {error}") from None
    finally:
        os.close(descriptor)
    stream = io.BytesIO(pickles[0])
    for _ in pickles:
        fault = _pickle_fault(stream, allowed)
        if fault:
            raise error_class(f"{what} refused, it was not loaded: {path}: {fault}")
    return zipped


def load_reason(error: BaseException) -> str:
    """A one-line reason from the error of a weights-only load."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[0] if lines else type(error).__name__


def state_fit_fault(state: Any, expected: dict) -> Optional[str]:
    """Why ``state`` would not load strictly into a network whose state has the (key: shape) of ``expected``."""
    if not isinstance(state, dict) or not all(isinstance(key, str) for key in state):
        return f"it holds a {type(state).__name__}, not a dictionary of weights"
    for key, value in state.items():
        if not isinstance(value, torch.Tensor):
            return f"its entry {key!r} is a {type(value).__name__}, not a tensor"
    missing = [key for key in expected if key not in state]
    unexpected = [key for key in state if key not in expected]
    if missing or unexpected:
        parts = []
        if missing:
            parts.append(f"{len(missing)} weights of the network are missing (first {missing[0]!r})")
        if unexpected:
            parts.append(f"{len(unexpected)} weights are not the network's (first {unexpected[0]!r})")
        return "; ".join(parts)
    for key, shape in expected.items():
        if tuple(state[key].shape) != shape:
            return f"the weight {key!r} has the shape {tuple(state[key].shape)}, the network's has {shape}"
    return None


def load_weights_only(path: str, zipped: bool, safe_globals: Iterable = ()) -> Any:
    """``torch.load`` weights-only, the tensors mapped from the file where it is an archive."""
    with torch.serialization.safe_globals(list(safe_globals)):
        return torch.load(path, map_location="cpu", weights_only=True, mmap=zipped)


# Network (key: shape) tables by network class and configuration, made once per process.
_expected_shapes: dict = {}
_expected_shapes_lock = threading.Lock()


def network_shapes(network_class: type, model_config: dict) -> dict:
    """The (key: shape) of the state of ``network_class(**model_config)``, built with its weights never written."""
    cache_key = (network_class, repr(sorted(model_config.items(), key=lambda item: item[0])))
    with _expected_shapes_lock:
        shapes = _expected_shapes.get(cache_key)
    if shapes is None:
        # A constructor may draw from torch's generator (a probe of random
        # samples); the check leaves the job's random numbers as it found them.
        with torch.random.fork_rng(devices=()):
            network = build_unfilled(network_class, **copy.deepcopy(model_config))
        shapes = {key: tuple(value.shape) for key, value in network.state_dict().items()}
        del network
        with _expected_shapes_lock:
            _expected_shapes[cache_key] = shapes
    return shapes


def check_checkpoint(description: str, path: Optional[str], unset_message: str,
                     network_class: type, model_config: dict) -> None:
    """Check a RoFormer checkpoint as the job's strict, weights-only load will take it.

    ``None`` raises ``RuntimeError(unset_message)``; a missing file
    ``FileNotFoundError``; anything else the load would fail on, or that
    exceeds the bounds, ``ModelFileError`` naming the file and the fault.  The
    tensors are mapped from the file, never read, and the network exists only
    as shapes, so the check holds no weights.
    """
    if path is None:
        raise RuntimeError(unset_message)
    path = os.fsdecode(path)
    zipped = scan_torch_file(path, description)
    try:
        state = load_weights_only(path, zipped)
    except Exception as error:  # refused by the weights-only unpickler, truncated or foreign bytes
        raise ModelFileError(f"{description} refused, it was not loaded: {path}: {load_reason(error)}") from None
    fault = state_fit_fault(state, network_shapes(network_class, model_config))
    del state
    if fault:
        raise ModelFileError(f"{description} does not fit its network: {path}: {fault}")
