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
pickle record, the globals the pickle names and the bytes its calls are
handed, read without being run (the globals of tensors, their storages
and plain containers, plus what the caller allows: the Demucs model
classes, say).

What the pickle declares is decided before any storage's bytes are read.
Every weight must hold its own elements: a storage of fewer bytes than the
tensor's elements take (a view of zero strides, or views that overlap) is
not a saved model's, nor is a storage far larger than its tensors.  The
caller then decides the content (``decide``): the RoFormer checkpoints are
held against the network of their family's configuration, built with its
weights never written, key by key and shape by shape, as the strict load
of the job will hold them.  A job keeps the descriptor of each checkpoint
it checked open until it ends, and its load reads that descriptor
(``opened_model_file``), so a file renamed over the checked one in
between is never read.
"""

from __future__ import annotations

import _compat_pickle
import contextlib
import copy
import errno
import io
import mmap
import os
import pickle
import pickletools
import re
import reprlib
import stat
import struct
from typing import Any, Iterable, Optional

import torch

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
# A state saved by torch.save has as many bytes in its storages as in its
# tensors, or fewer where tensors share a storage.
MAX_STORAGE_RATIO = 4
_STORAGE_SLACK_BYTES = 1 << 20
# torch.save stores its records uncompressed; an archive zipped again with
# compression holds its records in 0.78 to 0.92 of their bytes (float32,
# float16 and bfloat16 weights with zero biases and unit norms), where a
# stream of zeros inflates a thousandfold.  The check reads every record, so
# their bytes are bounded by the file's.
MAX_RECORD_BYTES_PER_FILE_BYTE = 16
# Read and freed record bytes (the largest record of a shipped checkpoint is
# 9 MiB) after which the free memory of the heap is handed back.
_RETURNED_EVERY_BYTES = 64 << 20
# The old, unzipped layout is a magic number, a protocol, system information,
# the object and its storage keys, one pickle after the other.
_LEGACY_PICKLES = 5
_LEGACY_STORAGE_HEADER = 8
_ZIP_MAGIC = b"PK\x03\x04"
_END_RECORD = b"PK\x05\x06"
_END_RECORD_SIZE = 22
_ZIP64_LOCATOR = b"PK\x06\x07"
_ZIP64_LOCATOR_SIZE = 20
_ZIP64_END_RECORD = b"PK\x06\x06"
# Reasons quote at most this much of what a file says.
_MAX_REASON = 300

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
# Opcodes that call what the pickle names: REDUCE calls it with a tuple of
# arguments, BUILD hands an object its state.
_CALL_OPS = frozenset({"REDUCE", "BUILD"})
_MEMO_PUTS = frozenset({"PUT", "BINPUT", "LONG_BINPUT"})
_MEMO_GETS = frozenset({"GET", "BINGET", "LONG_BINGET"})
# What a pickle builds without a call is bounded by its own size: each
# object it makes is made from its own bytes, and fetching an object again
# from the memo adds a reference.  A call can copy what it is handed, again
# and again for a few pickle bytes each: the bytes each call is handed
# (a string or bytes at its length, any other object at 8 bytes, a container
# at the sum of what it holds, fetched again or not) are added up, and a
# pickle whose calls are handed more than this many times its own size, and
# a MiB, is refused before anything is unpickled.  The calls of real model
# files are handed 0.74 to 0.92 times their pickle's bytes (both RoFormer
# families in both layouts, in every precision, with views and shared
# storages, saved on CUDA; the Demucs packages; bench/RESULTS.md).
MAX_CALLED_BYTES_PER_PICKLE_BYTE = 8
_CALLED_SLACK_BYTES = 1 << 20
# A codec turns a character or byte into at most five bytes (``_codecs.encode``
# with the codecs of Python's library); what it returns is counted at eight
# times what it was handed.
_ENCODED_GROWTH = 8
_ENCODE = "_codecs.encode"
_REFERENCE_BYTES = 8


class _Global:
    """A global on the pickle's stack, as the scan knows it."""

    __slots__ = ("name",)

    def __init__(self, name: str):
        self.name = name


# The scan knows each object on the pickle's stack by the bytes it holds (an
# int), a string by its text (a str), a global as a ``_Global``: small
# numbers and strings the pickle holds anyway, so that following a pickle
# of a million objects costs little more than the pickle.
def _bytes_of(value: Any) -> int:
    if type(value) is int:
        return value
    if type(value) is str:
        return max(len(value), _REFERENCE_BYTES)
    return _REFERENCE_BYTES


def _current_name(module: str, attribute: str) -> str:
    """The dotted name of a global as a protocol-2 pickle spells it (``__builtin__`` for ``builtins``...)."""
    module, attribute = _compat_pickle.NAME_MAPPING.get((module, attribute), (module, attribute))
    module = _compat_pickle.IMPORT_MAPPING.get(module, module)
    return f"{module}.{attribute}"


def _argument_bytes(argument: Any) -> int:
    if isinstance(argument, (str, bytes, bytearray)):
        return max(len(argument), _REFERENCE_BYTES)
    if isinstance(argument, int):
        return max(argument.bit_length() // 8, _REFERENCE_BYTES)
    return _REFERENCE_BYTES


class _PickleFault(Exception):
    pass


def _pickle_fault(stream: io.BytesIO, allowed: frozenset) -> Optional[str]:
    """Why one pickle of ``stream`` is refused, read up to its STOP without running it; None when it passes."""
    fault, called, pickle_bytes = scan_pickle(stream, allowed)
    if fault is None and called > MAX_CALLED_BYTES_PER_PICKLE_BYTE * pickle_bytes + _CALLED_SLACK_BYTES:
        fault = (f"its pickle of {pickle_bytes} bytes hands its calls {called} bytes to copy (at most "
                 f"{MAX_CALLED_BYTES_PER_PICKLE_BYTE} times as many)")
    return fault


# Per opcode: whether it takes the objects since the last mark, how many it
# takes besides (below the mark), and how many it puts on the stack.
_STACK_EFFECTS = {
    opcode.name: (pickletools.markobject in opcode.stack_before,
                  opcode.stack_before.index(pickletools.markobject) if pickletools.markobject in opcode.stack_before
                  else len(opcode.stack_before),
                  len(opcode.stack_after))
    for opcode in pickletools.opcodes
}
# The opcodes that only put one object of their own bytes on the stack (numbers, None, bytes...).
_PUSH_OPS = frozenset(name for name, effect in _STACK_EFFECTS.items() if effect == (False, 0, 1)) - (
    _STRING_OPS | _MEMO_GETS | _REFUSED_OPS | {"GLOBAL", "MARK"})
_DAMAGED = "its pickle record is damaged (it takes more from its stack than it put there)"


def scan_pickle(stream: io.BytesIO, allowed: frozenset) -> tuple:
    """(why it is refused or None, bytes its calls are handed, its size) of one pickle of ``stream``, not run.

    The pickle's stack and memo are followed as the unpickler would fill
    them, each object as ``_bytes_of`` knows it, so that the globals it
    names (even from strings it fetches again) and what its calls are
    handed are known before any of it runs.
    """
    start = stream.tell()
    stack: list = []
    marks: list = []  # the stack's length at each open mark
    memo: dict = {}
    called = 0
    try:
        for opcode, argument, _position in pickletools.genops(stream):
            name = opcode.name
            if name in _PUSH_OPS:
                stack.append(_REFERENCE_BYTES if argument is None else _argument_bytes(argument))
                continue
            floor = marks[-1] if marks else 0
            if name in _MEMO_GETS:
                if argument not in memo:
                    raise _PickleFault("its pickle record is damaged (it fetches what it never stored)")
                stack.append(memo[argument])
                continue
            if name == "MEMOIZE" or name in _MEMO_PUTS:
                if len(stack) <= floor:
                    raise _PickleFault("its pickle record is damaged (it stores what it never made)")
                memo[len(memo) if name == "MEMOIZE" else argument] = stack[-1]
                continue
            if name in _STRING_OPS:
                stack.append(str(argument))
                continue
            if name in _REFUSED_OPS:
                raise _PickleFault(f"it builds objects with the pickle opcode {name}")
            if name == "MARK":
                marks.append(len(stack))
                continue
            if name == "POP" and len(stack) <= floor:  # the unpickler's POP drops an empty mark
                if not marks:
                    raise _PickleFault(_DAMAGED)
                marks.pop()
                continue
            takes_mark, count, puts = _STACK_EFFECTS[name]
            taken = []
            if takes_mark:
                if not marks:
                    raise _PickleFault("its pickle record is damaged (it closes a mark it never opened)")
                taken = stack[marks.pop():]
                del stack[len(stack) - len(taken):]
                floor = marks[-1] if marks else 0
            if count:
                if len(stack) - floor < count:
                    raise _PickleFault(_DAMAGED)
                taken[:0] = stack[-count:]
                del stack[-count:]

            full = None
            if name == "GLOBAL":
                module, _, attribute = str(argument).partition(" ")
                full = _current_name(module, attribute)
            elif name == "STACK_GLOBAL":
                if not (type(taken[0]) is str and type(taken[1]) is str):
                    raise _PickleFault("it names a global it computes")
                full = f"{taken[0]}.{taken[1]}"
            if full is not None:
                if not _global_allowed(full, allowed):
                    shown_name = full.removeprefix("builtins.")
                    raise _PickleFault(f"it names {shown_name}, which a model file of this kind never holds")
                stack.append(_Global(full))
                continue

            size = sum(map(_bytes_of, taken))
            if name in _CALL_OPS:
                handed = _bytes_of(taken[1])
                if name == "REDUCE" and isinstance(taken[0], _Global) and taken[0].name == _ENCODE:
                    handed *= _ENCODED_GROWTH
                    size = handed
                called += handed
            elif argument is not None:
                size += _argument_bytes(argument)
            size = min(max(size, _REFERENCE_BYTES), 1 << 62)
            if puts == 1:
                stack.append(size)
            else:
                stack.extend([size] * puts)
    except _PickleFault as fault:
        return str(fault), called, stream.tell() - start
    except ValueError as error:  # not a pickle, or one that runs past what was read
        return (f"its pickle record is damaged or larger than {MAX_PICKLE_BYTES} bytes ({error})", called,
                stream.tell() - start)
    return None, called, stream.tell() - start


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
        self._storages = {}  # the declared bytes of each record the load named, in its order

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

    def read_storages(self) -> None:
        """Read and decompress each record the load named, one at a time, by the load's own call; drop its bytes."""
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


def _decide(content: Any, decide) -> None:
    """Refuse ``content`` whose storages are not a saved model's, or as ``decide`` does, before they are read."""
    fault = _storage_size_fault(content)
    if fault:
        raise ModelFileError(fault)
    if decide is not None:
        try:
            decide(content)
        except Exception as error:
            raise _Decided(error) from None


def _read_archive(file, size: int, allowed: frozenset, safe_globals: list, decide) -> Any:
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
    fault = _pickle_fault(io.BytesIO(pickle_record), allowed)
    if fault:
        raise ModelFileError(fault)
    records = _LoadedRecords(reader, pickle_record)
    with torch.serialization.safe_globals(safe_globals):
        content = torch.serialization._load(records, "cpu", torch.serialization._weights_only_unpickler,
                                            encoding="utf-8")
    _decide(content, decide)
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


def _read_legacy(file, size: int, allowed: frozenset, safe_globals: list, decide) -> Any:
    """The content of a file of the old layout, read by the weights-only load itself, its storages never written.

    Its pickles come one after the other from the start of the file; all of
    them must lie within the bound and pass before the load reads them.  A
    first load leaves the storages that follow the pickles unread (PyTorch's
    ``skip_data``: allocated, never touched), and they must fit in the file;
    only then does the load read them, each storage's bytes read and dropped
    (``_StorageBytesDropped``).
    """
    stream = io.BytesIO(os.pread(file.fileno(), MAX_PICKLE_BYTES + 1, 0))
    for _ in range(_LEGACY_PICKLES):
        fault = _pickle_fault(stream, allowed)
        if fault:
            raise ModelFileError(fault)
    file.seek(0)
    with torch.serialization.safe_globals(safe_globals), torch.serialization.skip_data():
        content = torch.load(file, map_location="cpu", weights_only=True)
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
    with torch.serialization.safe_globals(safe_globals):
        content = torch.load(_StorageBytesDropped(file), map_location="cpu", weights_only=True)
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
    return _storages_viewed(_tensors(content))[0]


def _storages_viewed(tensors: list) -> tuple:
    """The bytes of each distinct storage behind ``tensors``, and the bytes of the tensors over it, by its address."""
    storages, viewed = {}, {}
    for tensor in tensors:
        storage = tensor.untyped_storage()
        key = storage.data_ptr() or id(storage)
        storages[key] = storage.nbytes()
        viewed[key] = viewed.get(key, 0) + tensor.numel() * tensor.element_size()
    return storages, viewed


def _storage_size_fault(content: Any) -> Optional[str]:
    """Why the storages behind ``content``'s tensors are not those of a saved model; None when they are.

    A state saved by ``torch.save`` keeps each tensor's own storage, or one
    storage for tensors that share it.  Each weight holds its own elements,
    so its storage holds at least as many bytes as they take; and a storage
    the load would read in full for a few of its elements is not a model's.
    """
    tensors = _tensors(content)
    for tensor in tensors:
        need = tensor.numel() * tensor.element_size()
        held = tensor.untyped_storage().nbytes() - tensor.storage_offset() * tensor.element_size()
        if need > held:
            return (f"a weight of the shape {tuple(tensor.shape)} takes {need} bytes, its storage holds "
                    f"{max(held, 0)} of them (a weight holds its own elements)")
    storages, viewed = _storages_viewed(tensors)
    storage_bytes = sum(storages.values())
    tensor_bytes = sum(tensor.numel() * tensor.element_size() for tensor in tensors)
    if storage_bytes > MAX_STORAGE_RATIO * tensor_bytes + _STORAGE_SLACK_BYTES:
        return (f"its tensors' storages hold {storage_bytes} bytes for {tensor_bytes} bytes of tensors "
                f"(at most {MAX_STORAGE_RATIO} times as many)")
    # Each storage is read whole, at once: it is held to its own tensors.
    for key, held in storages.items():
        if held > MAX_STORAGE_RATIO * viewed[key] + _STORAGE_SLACK_BYTES:
            return (f"a storage of {held} bytes holds {viewed[key]} bytes of its tensors (at most "
                    f"{MAX_STORAGE_RATIO} times as many)")
    return None


def read_model_file(path: str, what: str, allowed: Iterable[str] = (), safe_globals: Iterable = (),
                    error_class: type = ModelFileError) -> Any:
    """What PyTorch's weights-only load of ``path`` gives, read once by that load's own code.

    Before anything is unpickled the file is held to the bounds real model
    files keep: an archive's record count, its record names (each once, as
    ``torch.save`` names them), the size of its pickle record, the
    pickle's globals (those of tensors and plain containers, and ``allowed``,
    named as ``safe_globals`` gives them to the unpickler) and the bytes its
    calls are handed.  Each weight must hold its own elements, and each
    storage be of the size of its tensors, as the pickle declares them,
    before any storage is read.  An archive's tensor records are then read
    one at a time and dropped, its tensors left over storages of their
    declared size never written; a file of the old layout, whose storages
    follow its pickles, is loaded by the load, each storage's bytes read and
    dropped, its storages never written.  Anything refused raises ``error_class``
    naming ``what``, the file and the fault; a missing file
    ``FileNotFoundError``.
    """
    descriptor = open_regular(path, what, error_class)
    try:
        return read_opened_model_file(descriptor, path, what, allowed, safe_globals, error_class)
    finally:
        os.close(descriptor)


def read_opened_model_file(descriptor: int, path: str, what: str, allowed: Iterable[str] = (),
                           safe_globals: Iterable = (), error_class: type = ModelFileError, decide=None) -> Any:
    """``read_model_file`` of the file open as ``descriptor``, named ``path``; the descriptor stays open.

    ``decide(content)``, given the content as the pickle declares it before
    any storage's bytes are read, may refuse it by raising: what it raises
    is raised as it stands, and nothing more of the file is read.
    """
    allowed = frozenset(allowed)
    with os.fdopen(os.dup(descriptor), "rb") as file:
        try:
            size = os.fstat(descriptor).st_size
            if os.pread(descriptor, len(_ZIP_MAGIC), 0) == _ZIP_MAGIC:
                fault = _archive_bounds(descriptor, size)
                if fault:
                    raise ModelFileError(fault)
                return _read_archive(file, size, allowed, list(safe_globals), decide)
            return _read_legacy(file, size, allowed, list(safe_globals), decide)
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
# per process.  A table is read and stored in one step each, which needs no
# lock: two threads that check at once may each build it, and store the same.
_expected_shapes: dict = {}


def network_shapes(network_class: type, model_config: dict) -> dict:
    """The (key: shape) of the state of ``network_class(**model_config)``, built with its weights never written.

    A constructor may draw from torch's generator (a probe of random
    samples): here it draws from a generator of its own, so a check moves
    none of the draws of the job or of any other thread.
    """
    cache_key = (network_class, repr(sorted(model_config.items(), key=lambda item: item[0])))
    shapes = _expected_shapes.get(cache_key)
    if shapes is None:
        network = build_unfilled_apart(network_class, **copy.deepcopy(model_config))
        shapes = {key: tuple(value.shape) for key, value in network.state_dict().items()}
        del network
        _expected_shapes[cache_key] = shapes
    return shapes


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

    def fit(state):
        fault = state_fit_fault(state, network_shapes(network_class, model_config))
        if fault:
            raise ModelFileError(f"{description} does not fit its network: {path}: {fault}")

    descriptor = open_regular(path, description)
    try:
        read_opened_model_file(descriptor, path, description, decide=fit)
        if hold:
            previous = _held_files.pop(path, None)
            _held_files[path] = descriptor
            descriptor = previous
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
    """Close the checkpoints the job kept open for its loads."""
    descriptors = list(_held_files.values())
    _held_files.clear()
    for descriptor in descriptors:
        os.close(descriptor)
