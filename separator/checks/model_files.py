"""The reading of model files, made before a job opens its first output, as its load will make it.

A model file is read once, by the code of PyTorch's weights-only load
itself, so that the check and the load cannot read two different things:
an archive through PyTorch's own zip reader, each record name once and as
``torch.save`` names them, its pickle record through the weights-only
unpickler, and every tensor record read and decompressed by the very call
the load makes, one record at a time, each freed once read.  The load is
handed, for each record, a storage as it builds one: of the declared size,
which no view can grow, over memory that is never written (so that it
costs the process no pages); a file of the old layout is loaded by the
load itself, each storage's bytes read by its own call and dropped, its
storages left never written.  Before anything is unpickled, the file is
held to bounds that real model files keep (measured in bench/RESULTS.md):
the size of the archive's directory and its record count, the size of its
pickle record, and the pickle to the shape of the file's kind, read
without being run (``separator.checks.pickle_shapes``).

What the pickle declares is decided before any storage's bytes are read.
Every weight must hold its own elements: a storage of fewer bytes than the
tensor's elements take (a view of zero strides, or views that overlap) is
not a saved model's.  The caller then decides the content (``decide``):
the RoFormer checkpoints are held against the network of their family's
configuration, built with its weights never written, key by key and shape
by shape, as the strict load of the job will hold them, and their storages
to what that network holds.  A job keeps the descriptor of each checkpoint
it checked open until it ends, and its load reads that descriptor
(``opened_model_file``), so a file renamed over the checked one in
between is never read.
"""

from __future__ import annotations

import collections
import contextlib
import contextvars
import copy
import errno
import math
import io
import mmap
import os
import pickle
import re
import reprlib
import stat
import struct
from typing import Any, Iterable, Optional

import torch

from separator.checks.pickle_scan import shape_fault
from separator.checks.pickle_shapes import Shape, StateShape, legacy_shapes
from separator.checks.weights_only import WeightsOnlyLoad
from separator.helpers.heap import release_freed_memory
from separator.models.unfilled import build_unfilled_apart

# Bounds from the model files PyTorch and the Demucs library write (measured
# in bench/RESULTS.md): the band-split checkpoint at its shipped size has the
# most, 1,927 records (one per storage, and six others) and a pickle record
# of 411 kB (481 kB of pickles in PyTorch's old layout); a Demucs package
# has under 50 kB and 401 records.  Scanning a pickle takes about 0.2 s per
# megabyte.
MAX_PICKLE_BYTES = 4 << 20
MAX_ARCHIVE_RECORDS = 16384
# A directory entry is 46 bytes and the record's name (the archive's folder,
# which torch.save names after the file, and the record's own name).
MAX_CENTRAL_DIRECTORY_BYTES = MAX_ARCHIVE_RECORDS * 512
# Records besides the pickle and the tensors: a version, a byte order, an
# alignment, a serialization id, each a few bytes.
_MAX_SMALL_RECORD_BYTES = 1024
# The records torch.save writes in its archive's folder.
_RECORD_NAME = re.compile(r"data\.pkl|data/\d{1,20}|version|byteorder|\.format_version|\.storage_alignment"
                          r"|\.data/version|\.data/serialization_id")
# A load holds every storage whole.  A state saved by torch.save has as
# many bytes in its storages as its network has elements at their precision
# (1.00 in every real file), more where a weight was saved as a slice of a
# larger tensor; its storages are held to twice the network in double
# precision, and a MiB.
MAX_STORAGE_BYTES_PER_ELEMENT = 16
_STORAGE_SLACK_BYTES = 1 << 20
# A state dict that no network is known for (a file read by itself) holds at
# most this many weights.
MAX_STATE_ENTRIES = 4096
# torch.save stores its records uncompressed; an archive zipped again with
# compression holds its records in 0.78 to 0.92 of their bytes (float32,
# float16 and bfloat16 weights with zero biases and unit norms), where a
# stream of zeros inflates a thousandfold.  The check reads every record, so
# their bytes are bounded by the file's.
MAX_RECORD_BYTES_PER_FILE_BYTE = 16
# Read and freed record bytes (the largest record of a shipped checkpoint is
# 9 MiB) after which the free memory of the heap is handed back.
_RETURNED_EVERY_BYTES = 64 << 20
_LEGACY_STORAGE_HEADER = 8
_ZIP_MAGIC = b"PK\x03\x04"
_END_RECORD = b"PK\x05\x06"
_END_RECORD_SIZE = 22
_ZIP64_LOCATOR = b"PK\x06\x07"
_ZIP64_LOCATOR_SIZE = 20
_ZIP64_END_RECORD = b"PK\x06\x06"
# Reasons quote at most this much of what a file says.
_MAX_REASON = 300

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


def _archive_bounds(descriptor: int, size: int) -> Optional[str]:
    """Why a zip archive's central directory is beyond the bounds, from its end record; None when within.

    PyTorch's reader loads the whole central directory before it answers
    anything, so its size is bounded first.  A file without an end record
    is left to the reader, which refuses it.
    """
    tail_size = min(size, _END_RECORD_SIZE + 0xFFFF)
    tail = os.pread(descriptor, tail_size, size - tail_size)
    at = tail.rfind(_END_RECORD)
    if at < 0 or len(tail) - at < _END_RECORD_SIZE:
        return None
    records, directory_bytes = struct.unpack_from("<HI", tail, at + 10)
    locator = at - _ZIP64_LOCATOR_SIZE
    if locator >= 0 and tail[locator:locator + 4] == _ZIP64_LOCATOR:
        (end64,) = struct.unpack_from("<Q", tail, locator + 8)
        record = os.pread(descriptor, 56, end64) if end64 < size else b""
        if len(record) == 56 and record[:4] == _ZIP64_END_RECORD:
            records, directory_bytes = struct.unpack_from("<QQ", record, 32)
    if records > MAX_ARCHIVE_RECORDS:
        return f"its archive holds {records} records, more than any model (at most {MAX_ARCHIVE_RECORDS})"
    if directory_bytes > MAX_CENTRAL_DIRECTORY_BYTES:
        return (f"its archive's directory of {directory_bytes} bytes is larger than any model's "
                f"(at most {MAX_CENTRAL_DIRECTORY_BYTES})")
    return None


def _record_fault(names: list) -> Optional[str]:
    """Why the record names of an archive are not those of ``torch.save``; None when they are."""
    if len(names) > MAX_ARCHIVE_RECORDS:
        return f"its archive holds {len(names)} records, more than any model (at most {MAX_ARCHIVE_RECORDS})"
    seen = set()
    for name in names:
        if name in seen:
            return f"its archive holds two records named {shown(name)}"
        seen.add(name)
        if not _RECORD_NAME.fullmatch(name):
            return f"its archive holds a record named {shown(name)}, which torch.save never writes"
    if "data.pkl" not in seen:
        return "its archive holds no pickle record"
    return None


def shown(text: str, limit: int = 80) -> str:
    """``text`` quoted for a message, cut to ``limit`` characters."""
    return repr(text[:limit]) + ("..." if len(text) > limit else "")


# The form of a value of a file in a message: a few levels, items and digits,
# however large or deeply shared the value is.
class _ValueForm(reprlib.Repr):
    def repr_int(self, value, level):
        if value.bit_length() > 128:  # the text of far larger numbers costs, or is refused
            return f"<a number of {value.bit_length()} bits>"
        return super().repr_int(value, level)


_VALUE_FORM = _ValueForm()
_VALUE_FORM.maxlevel, _VALUE_FORM.maxstring, _VALUE_FORM.maxlong, _VALUE_FORM.maxother = 3, 60, 40, 60


def shown_value(value: Any) -> str:
    """``repr(value)`` for a message, bounded in its length and in what it costs to make."""
    return _VALUE_FORM.repr(value)


class _LoadedRecords:
    """An archive's reader as PyTorch's loader uses it, each tensor record read by the loader's own call.

    The loader takes a storage's bytes from ``get_storage_from_record``,
    which holds the record to the size the pickle declares, then reads and
    decompresses it.  While the pickle is loaded, the record's size is held
    to the declared one as that call holds it, from the archive's directory,
    and no record is read: the loader is handed a storage of the declared
    size, which no view can grow, over memory never written (a record of no
    bytes is handed as the reader gives it).  Once the content has been
    decided, ``read_storages`` reads each record named by the same call, one
    at a time, its bytes dropped at once.
    """

    def __init__(self, reader, pickle_record: bytes):
        self._reader = reader
        self._pickle = pickle_record
        self._storages = {}  # the declared bytes of each record the load asked for, in its order

    def has_record(self, name):
        return self._reader.has_record(name)

    def get_record(self, name):
        if name == "data.pkl":
            return self._pickle  # the record as it was scanned
        size = self._reader.get_record_size(name)
        if size > _MAX_SMALL_RECORD_BYTES:
            raise ModelFileError(f"its record {shown(name)} of {size} bytes is larger than torch.save writes")
        return self._reader.get_record(name)

    def serialization_id(self):
        return self._reader.serialization_id()

    def get_storage_from_record(self, name, nbytes, storage_type):
        if nbytes == 0 or self._reader.get_record_size(name) != nbytes:
            # The reader's own call: the record of no bytes, or the reader's
            # refusal of a size that differs, made before it reads anything.
            return self._reader.get_storage_from_record(name, nbytes, storage_type)
        self._storages[name] = (nbytes, storage_type)
        return torch.frombuffer(mmap.mmap(-1, nbytes), dtype=torch.uint8)

    def declared_bytes(self) -> int:
        """The bytes of every storage the load asked for, whether or not what it built holds it."""
        return sum(nbytes for nbytes, _storage_type in self._storages.values())

    def read_storages(self) -> None:
        """Read and decompress each record the load asked for, one at a time, by the load's own call; drop its bytes."""
        freed = 0
        for name, (nbytes, storage_type) in self._storages.items():
            self._reader.get_storage_from_record(name, nbytes, storage_type)
            # The records' bytes, freed one by one, are left in the heap between
            # the small objects the load keeps, where a larger record cannot
            # reuse them: they go back to the system as the reading goes on.
            freed += nbytes
            if freed >= _RETURNED_EVERY_BYTES:
                release_freed_memory()
                freed = 0


class _Decided(Exception):
    """The caller's verdict on a file's content, raised as the caller raised it."""

    def __init__(self, error: BaseException):
        super().__init__(str(error))
        self.error = error


# The bytes of the storages that the load of the file being decided asked
# for, on this thread: the storage bound counts them all, those the content
# no longer holds too, since the load allocates every one.
_declared_storage_bytes: contextvars.ContextVar = contextvars.ContextVar("declared_storage_bytes", default=0)


def _decide(content: Any, decide, declared_bytes: int = 0) -> None:
    """Refuse ``content`` whose storages are not a saved model's, or as ``decide`` does, before they are read.

    ``declared_bytes`` are the bytes of every storage the load asked for.
    """
    fault = _storage_size_fault(content)
    if fault:
        raise ModelFileError(fault)
    if decide is not None:
        token = _declared_storage_bytes.set(declared_bytes)
        try:
            decide(content)
        except Exception as error:
            raise _Decided(error) from None
        finally:
            _declared_storage_bytes.reset(token)


def _read_archive(file, size: int, shape: Shape, load: WeightsOnlyLoad, decide) -> Any:
    """The content of a zip archive of ``size`` bytes as the weights-only load reads it, its storages never written."""
    try:
        reader = torch.serialization._open_zipfile_reader(file).file_like
    except (RuntimeError, OSError) as error:  # the reader seeks to where a cut file ends
        raise ModelFileError(f"its archive is incomplete or damaged ({load_reason(error)})") from None
    try:
        fault = _record_fault(reader.get_all_records())
    except RuntimeError as error:  # records outside the archive's one folder
        fault = f"its archive's records are not those of torch.save ({load_reason(error)})"
    if fault:
        raise ModelFileError(fault)
    record_bytes = sum(reader.get_record_size(name) for name in reader.get_all_records())
    if record_bytes > MAX_RECORD_BYTES_PER_FILE_BYTE * size + _STORAGE_SLACK_BYTES:
        raise ModelFileError(f"its records inflate to {record_bytes} bytes from a file of {size} (at most "
                             f"{MAX_RECORD_BYTES_PER_FILE_BYTE} times as many)")
    pickle_bytes = reader.get_record_size("data.pkl")
    if pickle_bytes > MAX_PICKLE_BYTES:
        raise ModelFileError(f"its pickle record of {pickle_bytes} bytes is larger than any model's (at most "
                             f"{MAX_PICKLE_BYTES})")
    pickle_record = reader.get_record("data.pkl")
    fault = shape_fault(io.BytesIO(pickle_record), shape)
    if fault:
        raise ModelFileError(fault)
    records = _LoadedRecords(reader, pickle_record)
    content = load.load_archive(records)
    _decide(content, decide, records.declared_bytes())
    records.read_storages()
    return content


class _StorageBytesDropped:
    """A file of the old layout as its load reads it, the bytes of its storages read and dropped.

    The load reads the pickles with ``read`` and ``readline``, then, for each
    storage in the order of its keys, its element count and its bytes with
    ``readinto`` into the storage it allocated (PyTorch's ``_set_from_file``,
    which checks the count against the storage and fails on a short file).
    A read of more than a few kilobytes is a storage's bytes: they are read
    from the file a piece at a time into a buffer of the check's own and
    dropped, and the storage is left never written, so it costs the process
    no pages.  Having no descriptor, it is read through these calls alone.
    """

    _PIECE = 1 << 20
    _WRITTEN = 64 << 10

    def __init__(self, file):
        self._file = file
        self._piece = memoryview(bytearray(self._PIECE))

    def read(self, size=-1):
        return self._file.read(size)

    def readline(self, size=-1):
        return self._file.readline(size)

    def seek(self, offset, whence=os.SEEK_SET):
        return self._file.seek(offset, whence)

    def tell(self):
        return self._file.tell()

    def readinto(self, view):
        if len(view) <= self._WRITTEN:
            return self._file.readinto(view)
        return self._file.readinto(self._piece[:min(len(view), self._PIECE)])


def _read_legacy(file, size: int, shape: Shape, load: WeightsOnlyLoad, decide) -> Any:
    """The content of a file of the old layout, read by the weights-only load itself, its storages never written.

    Its pickles come one after the other from the start of the file; all of
    them must lie within the bound and pass before the load reads them.  A
    first load leaves the storages that follow the pickles unread (PyTorch's
    ``skip_data``: allocated, never touched), and they must fit in the file;
    only then does the load read them, each storage's bytes read and dropped
    (``_StorageBytesDropped``).
    """
    stream = io.BytesIO(os.pread(file.fileno(), MAX_PICKLE_BYTES + 1, 0))
    for each_shape in legacy_shapes(shape):
        fault = shape_fault(stream, each_shape)
        if fault:
            raise ModelFileError(fault)
    file.seek(0)
    with torch.serialization.skip_data():
        content = load.load_file(file)
    storages = _storages(content)
    declared = sum(storages.values())
    # Each storage follows the pickles as its element count (8 bytes) and its bytes.
    needed = declared + _LEGACY_STORAGE_HEADER * len(storages)
    if needed > size - stream.tell():
        raise ModelFileError(f"its tensors' storages take {needed} bytes, more than the file holds after its "
                             "pickles")
    _decide(content, decide)
    del content
    file.seek(0)
    content = load.load_file(_StorageBytesDropped(file))
    fault = _storage_size_fault(content)
    if fault:
        raise ModelFileError(fault)
    return content


def _tensors(content: Any) -> list:
    """The tensors in ``content`` and the containers it holds."""
    found = []
    pending, seen = [content], set()
    while pending:
        item = pending.pop()
        if isinstance(item, torch.Tensor):
            found.append(item)
        elif isinstance(item, (dict, list, tuple)) and id(item) not in seen:
            seen.add(id(item))
            pending.extend(item.values() if isinstance(item, dict) else item)
    return found


def _storages(content: Any) -> dict:
    """The bytes of each distinct storage behind ``content``'s tensors, by the storage's address."""
    storages = {}
    for tensor in _tensors(content):
        storage = tensor.untyped_storage()
        storages[storage.data_ptr() or id(storage)] = storage.nbytes()
    return storages


def _storage_size_fault(content: Any) -> Optional[str]:
    """Why the storages behind ``content``'s tensors are not those of a saved model; None when they are.

    A state saved by ``torch.save`` keeps each tensor's own storage, or one
    storage for tensors that share it.  Each weight holds its own elements,
    so its storage holds at least as many bytes as they take.  How many
    bytes the storages hold together is bounded by the file (its records) and
    by the network (``storage_bytes_fault``), not storage by storage: a
    weight saved as a slice of a larger tensor keeps that tensor's storage.
    """
    tensors = _tensors(content)
    for tensor in tensors:
        need = tensor.numel() * tensor.element_size()
        stored = tensor.untyped_storage().nbytes() - tensor.storage_offset() * tensor.element_size()
        if need > stored:
            return (f"a weight of the shape {tuple(tensor.shape)} takes {need} bytes, its storage holds "
                    f"{max(stored, 0)} of them (a weight holds its own elements)")
    return None


def storage_bytes_fault(content: Any, elements: int) -> Optional[str]:
    """Why the storages behind ``content``'s tensors hold more than a network of ``elements`` numbers; None if not.

    Each storage is counted once, however many tensors view it; while a
    file is decided, every storage its load asked for counts, kept or not.
    """
    stored = max(sum(_storages(content).values()), _declared_storage_bytes.get())
    if stored > MAX_STORAGE_BYTES_PER_ELEMENT * elements + _STORAGE_SLACK_BYTES:
        return (f"its tensors' storages hold {stored} bytes, more than its network of {elements} numbers "
                f"takes (at most {MAX_STORAGE_BYTES_PER_ELEMENT} bytes each, and a MiB)")
    return None


def read_model_file(path: str, what: str, shape: Optional[Shape] = None, allowed_globals: Iterable = (),
                    error_class: type = ModelFileError) -> Any:
    """What PyTorch's weights-only load of ``path`` gives, read once by that load's own code.

    Before anything is unpickled the file is held to the bounds real model
    files keep: an archive's record count, its record names (each once, as
    ``torch.save`` names them), the size of its pickle record, and the
    pickle to ``shape`` (``separator.checks.pickle_shapes``; by default a
    dictionary of weights; the globals it names given to this load's
    unpickler alone as ``allowed_globals``, objects or (object, full name)
    pairs, beyond the weights-only unpickler's defaults).  Each weight must hold its own elements, as the
    pickle declares them, before any storage is read.  An archive's tensor records are then read
    one at a time and dropped, its tensors left over storages of their
    declared size never written; a file of the old layout, whose storages
    follow its pickles, is loaded by the load, each storage's bytes read and
    dropped, its storages never written.  Anything refused raises ``error_class``
    naming ``what``, the file and the fault; a missing file
    ``FileNotFoundError``.
    """
    descriptor = open_regular(path, what, error_class)
    try:
        return read_opened_model_file(descriptor, path, what, shape, allowed_globals, error_class)
    finally:
        os.close(descriptor)


def read_opened_model_file(descriptor: int, path: str, what: str, shape: Optional[Shape] = None,
                           allowed_globals: Iterable = (), error_class: type = ModelFileError, decide=None) -> Any:
    """``read_model_file`` of the file open as ``descriptor``, named ``path``; the descriptor stays open.

    ``decide(content)``, given the content as the pickle declares it before
    any storage's bytes are read, may refuse it by raising: what it raises
    is raised as it stands, and nothing more of the file is read.
    """
    shape = shape or StateShape(MAX_STATE_ENTRIES)
    load = WeightsOnlyLoad(allowed_globals)
    with os.fdopen(os.dup(descriptor), "rb") as file:
        try:
            size = os.fstat(descriptor).st_size
            if os.pread(descriptor, len(_ZIP_MAGIC), 0) == _ZIP_MAGIC:
                fault = _archive_bounds(descriptor, size)
                if fault:
                    raise ModelFileError(fault)
                return _read_archive(file, size, shape, load, decide)
            return _read_legacy(file, size, shape, load, decide)
        except _Decided as decided:
            raise decided.error from None
        except ModelFileError as error:
            raise error_class(f"{what} refused, it was not loaded: {path}: {error}") from None
        except Exception as error:  # refused by the load's own reading, truncated or foreign bytes
            raise error_class(f"{what} refused, it was not loaded: {path}: {load_reason(error)}") from None


def load_reason(error: BaseException) -> str:
    """A one-line reason from the error of a weights-only load, at most a few hundred characters."""
    original = error.__context__ if isinstance(error.__context__, pickle.UnpicklingError) else error
    text = str(original)
    unsupported = re.search(r"GLOBAL (\S{1,200}) was not an allowed global", text)
    if unsupported:
        return f"it names {unsupported.group(1)}, which a model file of this kind never holds"
    blocked = re.search(r"GLOBAL (\S{1,200}) whose module", text)
    if blocked:
        return f"it names {blocked.group(1)}"
    if "Only persistent_load of storage is allowed" in text:
        return ("it names its model class with its source code (PyTorch's old layout), "
                "which a weights-only load refuses")
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    line = lines[0] if lines else type(original).__name__
    return line if len(line) <= _MAX_REASON else line[:_MAX_REASON] + "..."


def state_fit_fault(state: Any, expected: dict) -> Optional[str]:
    """Why ``state`` would not load strictly into a network whose state has the (key: shape) of ``expected``."""
    if not isinstance(state, dict) or not all(isinstance(key, str) for key in state):
        return f"it holds a {type(state).__name__}, not a dictionary of weights"
    for key, value in state.items():
        if not isinstance(value, torch.Tensor):
            return f"its entry {shown(key)} is a {type(value).__name__}, not a tensor"
    missing = [key for key in expected if key not in state]
    unexpected = [key for key in state if key not in expected]
    if missing or unexpected:
        parts = []
        if missing:
            parts.append(f"{len(missing)} weights of the network are missing (first {shown(missing[0])})")
        if unexpected:
            parts.append(f"{len(unexpected)} weights are not the network's (first {shown(unexpected[0])})")
        return "; ".join(parts)
    for key, shape in expected.items():
        if tuple(state[key].shape) != shape:
            return f"the weight {shown(key)} has the shape {tuple(state[key].shape)}, the network's has {shape}"
    return None




# Network (key: shape) tables by network class and configuration, made once
# per process.  Each is read and stored in one step, which needs no lock: two
# threads that check at once may each build it, and store the same.
_expected_shapes: dict = {}


def network_shapes(network_class: type, model_config: dict) -> dict:
    """The (key: shape) of the state of ``network_class(**model_config)``, built with its weights never written.

    A constructor may draw from torch's generator (a probe of random
    samples): here it draws from a generator of its own, so a check moves
    none of the draws of the job or of any other thread.
    """
    cache_key = _network_key(network_class, model_config)
    shapes = _expected_shapes.get(cache_key)
    if shapes is None:
        network = build_unfilled_apart(network_class, **copy.deepcopy(model_config))
        shapes = {key: tuple(value.shape) for key, value in network.state_dict().items()}
        del network
        _expected_shapes[cache_key] = shapes
    return shapes


def _network_key(network_class: type, model_config: dict) -> tuple:
    return network_class, repr(sorted(model_config.items(), key=lambda item: item[0]))


def checkpoint_shape(network_class: type, model_config: dict) -> StateShape:
    """The shape of the pickle of a checkpoint of ``network_class(**model_config)``: its weights, and metadata
    within what it costs for that many weights.

    A checkpoint keeps the version of each module of what saved it: the
    network, or a training wrapper whose state was cut down to the network's
    weights, which the load ignores beyond the network's own.
    """
    return StateShape(len(network_shapes(network_class, model_config)))


def network_elements(shapes: dict) -> int:
    """The numbers a network of these (key: shape) holds."""
    return sum(math.prod(shape) for shape in shapes.values())


def checkpoint_unset_message(variable: str, family: str) -> str:
    """What a job says when the environment variable naming a family's checkpoint is unset."""
    return f"{variable} is not set: it must name the {family} checkpoint file"


def check_checkpoint(description: str, path: Optional[str], unset_message: str,
                     network_class: type, model_config: dict, hold: bool = False) -> None:
    """Check a RoFormer checkpoint as the job's strict, weights-only load will take it.

    ``None`` raises ``RuntimeError(unset_message)``; a missing file
    ``FileNotFoundError``; anything else the load would fail on, or that
    exceeds the bounds, ``ModelFileError`` naming the file and the fault.  The
    weights the pickle declares are held to the network's keys and shapes
    before any tensor record is read; the records are then read and dropped
    one at a time, and of the network,
    built with its weights never written, only the shapes are kept, so the
    check holds no weights.  With ``hold`` the checked file stays open for
    the load (``opened_model_file``) until ``release_model_files``.
    """
    if path is None:
        raise RuntimeError(unset_message)
    path = os.fsdecode(path)

    expected = network_shapes(network_class, model_config)

    def fit(state):
        fault = storage_bytes_fault(state, network_elements(expected)) or state_fit_fault(state, expected)
        if fault:
            raise ModelFileError(f"{description} does not fit its network: {path}: {fault}")

    shape = checkpoint_shape(network_class, model_config)
    descriptor = open_regular(path, description)
    try:
        read_opened_model_file(descriptor, path, description, shape, decide=fit)
        if hold:
            # One assignment: the earlier descriptor of ``path`` is closed below, and no Ctrl-C can come
            # between its leaving the record and its being the one to close.
            _held_files[path], descriptor = descriptor, _held_files.get(path)
    finally:
        if descriptor is not None:
            os.close(descriptor)


# The checkpoints a job checked, open until it ends: its loads read these.
# Only the running job holds, reads and gives them back (a process runs one
# job at a time), so no lock guards them: a child forked while another thread
# held such a lock would find it held for ever.
_held_files: dict = {}


@contextlib.contextmanager
def opened_model_file(path: Optional[str]):
    """The file the job checked as ``path``, open from its start; ``path`` itself when the job checked none.

    The descriptor is the check's own, so the load reads the file the check
    read even when another was renamed over it since.
    """
    key = None if path is None else os.fsdecode(path)
    descriptor = _held_files.get(key)
    duplicate = None if descriptor is None else os.dup(descriptor)
    if duplicate is None:
        yield path
        return
    with os.fdopen(duplicate, "rb") as file:
        file.seek(0)
        yield file


def release_model_files() -> None:
    """Close the checkpoints the job kept open for its loads.

    Each descriptor leaves the record and is closed within one call made
    from C, where no Ctrl-C can land: an interrupt comes before every one of
    them is closed or after, never between taking one out and closing it,
    so none is left open unrecorded, and none is closed twice.  One that
    fails to close is out of the record; the rest stay for the next release.
    """
    collections.deque(map(os.close, map(_held_files.pop, list(_held_files))), maxlen=0)
