"""The shape of a model file's pickle, decided before any of it is unpickled.

A model file holds one kind of object, and its pickle builds it in one way.
A RoFormer checkpoint is a dictionary from weight names to tensors, each
rebuilt from a storage, an offset, a size and a stride (PyTorch's
``_rebuild_tensor_v2``), with the module versions that ``torch.save`` keeps
beside a state dict (``_metadata``: module name -> {"version": n}).  A Demucs
package is the library's few fields: a model class, its arguments, a state
of tensors, its training arguments and the scores its release tool adds,
made of plain values (text, numbers, booleans, None, numpy's numeric
scalars, and lists, tuples and text-keyed dictionaries of them).  A tensor
is rebuilt by one of the calls ``torch.save`` writes for a dense tensor or a
parameter, each in the form it writes it.

``shape_fault`` follows a pickle's opcodes as the unpickler would, without
running any of it, each object it would build known by its kind, and
refuses the pickle at the first step that no such file takes: an object of
another kind (a set, a dictionary keyed by numbers), a call of another form
(the bytes codec is called only as ``torch.save`` calls it, on a text of
the pickle, to latin-1), a dictionary given one key twice (the last value
would win, and the first, and the storages it names, would be made all the
same), an object changed after it was used (which is how a pickle makes a
cycle), values nested deeper than the shape holds, or more
opcodes or bytes than the shape's entries take.  Every opcode counts, a
fetch from the memo too, so the time and memory of the scan, and of the
unpickling after it, follow from the shape's bounds and not from what the
pickle's bytes would make of them.
"""

from __future__ import annotations

import _compat_pickle
import io
import pickletools
import re
from typing import Any, Optional

import torch


# ---------------------------------------------------------------------------
# Shapes
# ---------------------------------------------------------------------------

# Opcodes and bytes a real model file's pickle takes per entry: up to 31
# opcodes a weight (of 4 dimensions), 8 a module's version or a plain value,
# 82 to 88 bytes an entry, in both layouts, for both RoFormer families at
# their shipped size and the library's Demucs packages (bench/RESULTS.md).
OPCODES_PER_WEIGHT = 64
OPCODES_PER_VALUE = 16
BYTES_PER_ENTRY = 256
_OPCODE_SLACK = 64
_BYTE_SLACK = 4096
# A module's metadata is its version and few other plain values.
_MAX_METADATA_VALUES = 8
# A state dict's metadata costs the scan and the load its entries, each a
# small dictionary: they are bounded by that cost, at most this many per
# weight, and not by the modules of one network.  A network's own state has
# 1.0 to 1.5 entries per weight (the band-split network at its shipped size
# 2,976 for 2,017 weights); a state cut in place out of a training wrapper
# keeps the wrapper's, 5,953 for a wrapper that holds that network and an
# averaged copy of it (2.95 per weight).
METADATA_ENTRIES_PER_WEIGHT = 8
METADATA_ENTRIES_SLACK = 64
# Texts other than names of the file's choice: a storage's key (a decimal
# number) and location ("cpu", "cuda:0"), a fraction.
_MAX_LABEL_CHARACTERS = 64
# Numbers of a model file fit in 64 bits, the old layout's magic number in 80.
_MAX_INT_BITS = 128


class Shape:
    """What a pickle may build: its top object's form, checked by ``top_fault``, within bounds of opcodes and bytes."""

    max_opcodes: int
    max_bytes: int
    max_depth: int = 4
    storages: int = 0  # the storages its tensors may have
    lists: bool = True  # whether it holds lists
    globals_allowed: frozenset = frozenset()
    fraction: bool = False
    numpy_scalars: bool = False  # numpy's numeric scalars, as numpy pickles them
    # A key of the top dictionary at which ``key_reached`` is told what the
    # pickle built before it.
    watched_key: Optional[str] = None

    def key_reached(self, before: bytes, entries: list) -> None:
        """``before``: a pickle of the top dictionary with the ``entries`` (keys and values) before ``watched_key``."""

    def bound(self, weights: int, values: int) -> None:
        """The opcodes and bytes of a pickle of at most ``weights`` tensors and ``values`` other entries."""
        self.max_opcodes = OPCODES_PER_WEIGHT * weights + OPCODES_PER_VALUE * values + _OPCODE_SLACK
        self.max_bytes = BYTES_PER_ENTRY * (weights + values) + _BYTE_SLACK

    def top_fault(self, top: "_Node") -> Optional[str]:
        raise NotImplementedError

    def held_fault(self, opcodes: int) -> Optional[str]:
        """Why the pickle's ``opcodes`` are more than what it built takes, once ``top_fault`` passed it."""
        return None


class StateShape(Shape):
    """A dictionary of at most ``entries`` weights, with the metadata of at most ``modules`` modules.

    By default the metadata may hold as many entries as its cost allows for
    that many weights (``METADATA_ENTRIES_PER_WEIGHT``).
    """

    lists = False

    def __init__(self, entries: int, modules: Optional[int] = None):
        if modules is None:
            modules = METADATA_ENTRIES_PER_WEIGHT * entries + METADATA_ENTRIES_SLACK
        self.entries, self.modules, self.storages = entries, modules, entries
        self.bound(entries, modules)

    def top_fault(self, top):
        if not isinstance(top, _Dict):
            return f"it holds a {top.kind}, not a dictionary of weights"
        return _tensors_fault(top, self.entries, "weights") or _metadata_fault(top, self.modules)


class PackageShape(Shape):
    """A Demucs package: a ``klass``, a ``state`` of at most ``weights`` tensors, plain values in its other fields.

    The plain values of all fields together are at most ``values``, nested
    at most ``depth`` levels, the package's own included; ``model_classes``
    are the names ``klass`` may give, named nowhere else.

    With ``named_model``, a package is bounded by the model it names: its
    class and arguments come before its state, as the library saves them,
    and until the state's key the pickle holds plain values alone; there
    ``named_model(before)`` is handed a pickle of the package's entries so
    far, and gives the number of weights of the model they build (or raises
    ``PickleRefused``).  The package is then bounded by that many weights;
    one whose state comes before its model is named is refused.  Such a
    shape is one package's: it keeps what its scan found.
    """

    fraction = True
    numpy_scalars = True

    def __init__(self, weights: int, values: int, depth: int, model_classes: frozenset, named_model=None):
        self.weights, self.values, self.max_depth, self.storages = weights, values, depth, weights
        self.model_classes = model_classes
        self.globals_allowed = model_classes | {"fractions.Fraction"} | frozenset(_NUMPY_CALLS)
        self.named_model = named_model
        self.named = {}  # the entries before the state, once the model they name is known
        self.counted_weights = self.counted = 0  # the weights and plain values the pickle built
        if named_model is None:
            self.bound(weights, values)
        else:
            self.watched_key = "state"
            self.bound(0, values)

    def key_reached(self, before: bytes, entries: list) -> None:
        # Told once: the scan stops watching, so a key given again (refused
        # when its dictionary is set) costs no further copy of the pickle.
        self.watched_key = None
        named = {key.text: value for key, value in zip(entries[::2], entries[1::2]) if isinstance(key, _Text)}
        fault = self._entries_fault(named)
        if fault:
            raise PickleRefused(fault)
        self.weights = self.named_model(before)
        self.named = named
        self.bound(self.weights, self.values)

    def _entries_fault(self, entries: dict) -> Optional[str]:
        """Why the package's ``entries`` other than its class and state are not plain values; None if they are."""
        values = 0
        for key, value in entries.items():
            if key in ("klass", "state"):
                continue
            fault, count = _plain_fault(value, self.model_classes)
            if fault:
                return fault if fault.startswith("it ") else f"its entry {key[:80]!r} {fault}"
            values += count
        if values > self.values:
            return f"its arguments hold {values} values, more than any model's (at most {self.values})"
        self.counted = values
        return None

    def held_fault(self, opcodes: int) -> Optional[str]:
        """Why ``opcodes`` are more than the package's own weights and values take; None when they are not.

        The bounds before the scan are those of the most that the model allows;
        this holds the pickle to what it built.
        """
        if self.named_model is None:
            return None
        weights, values = self.counted_weights, self.counted
        allowed = OPCODES_PER_WEIGHT * weights + OPCODES_PER_VALUE * values + _OPCODE_SLACK
        if opcodes > allowed:
            return (f"its pickle runs {opcodes} opcodes, more than its {weights} weights and {values} values take "
                    f"(at most {allowed})")
        return None

    def top_fault(self, top):
        if not isinstance(top, _Dict):
            return "it does not hold a model package"
        if self.named_model is not None and not self.named and "state" in top.items:
            return "its state comes before the model class and arguments that the library saves first"
        if self.named and any(top.items.get(key) is not value for key, value in self.named.items()):
            return "it gives its model class or arguments again after its state"
        klass = top.items.get("klass")
        if not (isinstance(klass, _Global) and klass.name in self.model_classes):
            return "it does not name a Demucs model class"
        if not (isinstance(top.items.get("args"), (_List, _Tuple)) and isinstance(top.items.get("kwargs"), _Dict)):
            return "its constructor arguments are not a list and a dictionary"
        state = top.items.get("state")
        if not isinstance(state, _Dict):
            return "its state is not a dictionary of weights"
        if "__quantized" in state.items:
            return "it holds quantized weights, which need the diffq package"
        if len(state.items) > self.weights:
            whose = "its model's" if self.named else "any model's"
            return f"its state holds {len(state.items)} weights, more than {whose} (at most {self.weights})"
        if _tensors_fault(state, self.weights, "weights"):
            return "its state is not a dictionary of weights"
        self.counted_weights = len(state.items)
        return self._entries_fault(top.items)


class ValueShape(Shape):
    """One plain value, of at most ``values`` values: the old layout's magic number, version, system information."""

    def __init__(self, values: int, depth: int):
        self.values, self.max_depth = values, depth
        self.bound(0, values)

    def top_fault(self, top):
        fault, count = _plain_fault(top, frozenset())
        return f"it {fault}" if fault else None


class KeysShape(Shape):
    """The old layout's list of storage keys, at most ``keys`` texts."""

    max_depth = 1

    def __init__(self, keys: int):
        self.keys = keys
        self.bound(0, keys)

    def top_fault(self, top):
        if not isinstance(top, _List) or not all(isinstance(item, _Text) for item in top.items):
            return "its list of storage keys is not a list of texts"
        if len(top.items) > self.keys:
            return f"it lists {len(top.items)} storages, more than its {self.keys} tensors may have"
        return None


def legacy_shapes(content: Shape) -> list:
    """The shapes of the five pickles of PyTorch's old layout, ``content`` that of the object saved.

    A magic number, a protocol version, the saving system's information (a
    byte order and three type sizes), the object, its storages' keys.
    """
    return [ValueShape(1, 0), ValueShape(1, 0), ValueShape(16, 2), content, KeysShape(content.storages)]


# ---------------------------------------------------------------------------
# The scan
# ---------------------------------------------------------------------------


class PickleRefused(Exception):
    """Why a pickle is not of its shape."""


def shape_fault(stream: io.BytesIO, shape: Shape) -> Optional[str]:
    """Why the pickle at ``stream``'s position is not of ``shape``; None when it is. Nothing of it is run.

    The stream is left after the pickle's STOP when it is of its shape.
    """
    start = stream.tell()
    scan = _Scan(shape, stream, start)
    try:
        for opcode, argument, position in pickletools.genops(stream):
            if position - start > shape.max_bytes:
                raise PickleRefused(f"its pickle is larger than its entries take (at most {shape.max_bytes} bytes)")
            scan.position = position
            scan.step(opcode.name, argument)
        return shape.top_fault(scan.result()) or shape.held_fault(scan.opcodes)
    except PickleRefused as refused:
        return str(refused)
    except ValueError as error:  # not a pickle, or one cut short
        return f"its pickle record is damaged ({error})"


_DAMAGED = "its pickle record is damaged (it takes more from its stack than it put there)"
# The opcodes of values of their own bytes, and the kind of each.
_LITERALS = {"NONE": "None", "NEWTRUE": "bool", "NEWFALSE": "bool", "BINFLOAT": "float", "FLOAT": "float"}
_BYTES = frozenset({"BINBYTES", "SHORT_BINBYTES", "BINBYTES8"})
_INTS = frozenset({"INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4"})
_TEXTS = frozenset({"UNICODE", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "STRING", "BINSTRING",
                    "SHORT_BINSTRING"})
_PUTS = frozenset({"PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"})
_GETS = frozenset({"GET", "BINGET", "LONG_BINGET"})
# Opcodes that build objects by a class of the pickle's choice.
_BUILDS_OBJECTS = frozenset({"INST", "OBJ", "NEWOBJ", "NEWOBJ_EX", "EXT1", "EXT2", "EXT4"})
_SKIPPED = frozenset({"PROTO", "FRAME", "STOP"})
_STORAGE_CLASS = re.compile(r"torch\.[A-Za-z0-9]+Storage|torch\.storage\.UntypedStorage")
_LEGACY_MODULE = ("it names its model class with its source code (PyTorch's old layout), which a weights-only "
                  "load refuses")


class _Scan:
    """The unpickler's stack and memo, each object as a node of its kind; each step checked against the shape."""

    def __init__(self, shape: Shape, stream: Optional[io.BytesIO] = None, start: int = 0):
        self.shape = shape
        self.stack: list = []
        self.marks: list = []
        self.memo: dict = {}
        self.opcodes = 0
        self.stream, self.start, self.position = stream, start, start

    def result(self) -> "_Node":
        if len(self.stack) != 1 or self.marks:
            raise PickleRefused("its pickle record is damaged (it ends with other than one object)")
        return self.stack[0]

    def step(self, name: str, argument: Any) -> None:
        self.opcodes += 1
        if self.opcodes > self.shape.max_opcodes:
            raise PickleRefused(f"its pickle runs more opcodes than its entries take (at most "
                                f"{self.shape.max_opcodes})")
        handler = _HANDLERS.get(name)
        if handler is not None:
            handler(self, argument)
        elif name in _BUILDS_OBJECTS:
            raise PickleRefused(f"it builds objects with the pickle opcode {name}")
        elif name not in _SKIPPED:
            raise PickleRefused(f"its pickle uses the opcode {name}, which no model file's pickle holds")

    # The memo

    def fetch(self, index: Any) -> None:
        if index not in self.memo:
            raise PickleRefused("its pickle record is damaged (it fetches what it never stored)")
        self.push(self.memo[index])

    def push(self, node: "_Node") -> None:
        """``node`` onto the stack; the shape told when it is the watched key of the top dictionary."""
        if (isinstance(node, _Text) and node.text == self.shape.watched_key and self.marks == [1]
                and isinstance(self.stack[0], _Dict) and len(self.stack) % 2 == 1 and self.stream is not None):
            # The top dictionary, a mark, and its entries so far: a pickle of
            # the bytes that built them, which then sets them and stops.
            self.shape.key_reached(self.stream.getbuffer()[self.start:self.position].tobytes() + b"u.",
                                   self.stack[1:])
        self.stack.append(node)

    def store(self, index: Any) -> None:
        if len(self.stack) <= self.floor():
            raise PickleRefused("its pickle record is damaged (it stores what it never made)")
        self.memo[len(self.memo) if index is None else index] = self.stack[-1]

    # The stack

    def floor(self) -> int:
        return self.marks[-1] if self.marks else 0

    def pop(self, count: int) -> list:
        if len(self.stack) - self.floor() < count:
            raise PickleRefused(_DAMAGED)
        taken = self.stack[len(self.stack) - count:]
        del self.stack[len(self.stack) - count:]
        return taken

    def pop_mark(self) -> list:
        if not self.marks:
            raise PickleRefused("its pickle record is damaged (it closes a mark it never opened)")
        at = self.marks.pop()
        taken = self.stack[at:]
        del self.stack[at:]
        return taken

    def push_int(self, value: Any) -> None:
        if type(value) is bool:  # protocol 0 writes booleans as INT
            self.stack.append(_Leaf("bool"))
            return
        if value.bit_length() > _MAX_INT_BITS:
            raise PickleRefused(f"it holds a number of {value.bit_length()} bits")
        self.stack.append(_Int(value))

    # Containers

    def contained(self, items: list) -> int:
        """The depth of a container of ``items``, each now used and so never to change again."""
        depth = 0
        for item in items:
            item.frozen = True
            depth = max(depth, item.depth)
        depth += 1
        if depth > self.shape.max_depth:
            raise PickleRefused(f"it nests its values more than {self.shape.max_depth} levels deep")
        return depth

    def filled(self, target: "_Node", items: list) -> None:
        """``items`` put into the list or dictionary ``target``, which nothing holds yet."""
        if target.frozen or any(item is target for item in items):
            raise PickleRefused("its pickle changes an object after it was used")
        target.depth = max(target.depth, self.contained(items))

    def tuple_of(self, items: list) -> None:
        self.stack.append(_Tuple(items, self.contained(items)))

    def list_of(self, items: list) -> None:
        if not self.shape.lists:
            raise PickleRefused("it holds a list, not a dictionary of weights")
        node = _List([], 0)
        self.filled(node, items)
        node.items.extend(items)
        self.stack.append(node)

    def dict_of(self, pairs: list, node: Optional["_Dict"] = None) -> "_Dict":
        if len(pairs) % 2:
            raise PickleRefused(_DAMAGED)
        node = node or _Dict({}, 0)
        self.filled(node, pairs)
        for key, value in zip(pairs[::2], pairs[1::2]):
            if not isinstance(key, _Text):
                raise PickleRefused(f"it holds a dictionary with a key of the kind {key.kind}, where a model "
                                    "file's keys are texts")
            if key.text in node.items:
                raise PickleRefused(f"it gives the key {key.text[:80]!r} twice in one dictionary, which no model "
                                    "file does")
            node.items[key.text] = value
        return node

    def target(self, kind: type) -> Any:
        if len(self.stack) <= self.floor() or not isinstance(self.stack[-1], kind):
            raise PickleRefused(_DAMAGED if len(self.stack) <= self.floor()
                                else f"it adds items to a {self.stack[-1].kind}")
        return self.stack[-1]

    def appends(self, items: list) -> None:
        node = self.target(_List)
        self.filled(node, items)
        node.items.extend(items)

    # Globals, calls and storages

    def global_named(self, full: str) -> None:
        if not (full in _CALLS or full in self.shape.globals_allowed or full in _NAMED_NEVER_CALLED
                or full in _UNTYPED_STORAGE_DTYPES or _STORAGE_CLASS.fullmatch(full)):
            raise PickleRefused(f"it names {full.removeprefix('builtins.')}, which a model file of this kind "
                                "never holds")
        self.stack.append(_Global(full))

    def reduce(self, function: "_Node", arguments: "_Node") -> None:
        if not isinstance(function, _Global) or not isinstance(arguments, _Tuple):
            raise PickleRefused("it calls what is not a function it names")
        form = _CALLS.get(function.name)
        if function.name == "fractions.Fraction" and self.shape.fraction:
            form = _fraction
        if function.name in _NUMPY_CALLS and self.shape.numpy_scalars:
            form = _NUMPY_CALLS[function.name]
        if form is None:
            raise PickleRefused(f"it calls {function.name} while it is loaded")
        self.stack.append(form(arguments.items))

    def persistent(self, identity: "_Node") -> None:
        items = identity.items if isinstance(identity, _Tuple) else []
        if items and _is_text(items[0], "module"):
            raise PickleRefused(_LEGACY_MODULE)
        if not (len(items) in (5, 6) and _is_text(items[0], "storage") and isinstance(items[1], _Global)
                and _STORAGE_CLASS.fullmatch(items[1].name) and _is_label(items[2]) and _is_label(items[3])
                and _is_count(items[4]) and (len(items) == 5 or items[5].kind == "None")):
            raise PickleRefused("it names a persistent object other than a tensor's storage")
        self.stack.append(_Storage())

    def build(self, target: "_Node", state: "_Node") -> None:
        """BUILD: only the metadata ``torch.save`` sets on a state dict, a dictionary of its ``_metadata``,
        and the state numpy sets on the type of one of its scalars."""
        if isinstance(target, _Dtype):
            if target.frozen or target.built:
                raise PickleRefused("its pickle changes an object after it was used")
            self.contained([state])
            if not _is_dtype_state(state):
                raise PickleRefused("it sets the state of a numpy type other than as numpy sets it")
            target.built = True
            return
        if not (isinstance(target, _Dict) and target.ordered and isinstance(state, _Dict)
                and set(state.items) <= {"_metadata"}):
            raise PickleRefused("it sets the state of an object, beyond a state dict's metadata")
        if target.frozen or target.metadata is not None:
            raise PickleRefused("its pickle changes an object after it was used")
        self.contained([state])
        target.metadata = state.items.get("_metadata")


def _pop_reduce(scan: _Scan, argument) -> None:
    function, arguments = scan.pop(2)
    scan.reduce(function, arguments)


def _pop_build(scan: _Scan, argument) -> None:
    state = scan.pop(1)[0]
    target = scan.target(_Node)
    scan.build(target, state)


def _stack_global(scan: _Scan, argument) -> None:
    module, name = scan.pop(2)
    if not (isinstance(module, _Text) and isinstance(name, _Text)):
        raise PickleRefused("it names a global it computes")
    scan.global_named(f"{module.text}.{name.text}")


def _global(scan: _Scan, argument) -> None:
    module, _, name = str(argument).partition(" ")
    # A protocol-2 pickle spells some globals of Python 3 by their Python 2 names.
    module, name = _compat_pickle.NAME_MAPPING.get((module, name), (module, name))
    scan.global_named(f"{_compat_pickle.IMPORT_MAPPING.get(module, module)}.{name}")


def _setitem(scan: _Scan, argument) -> None:
    pair = scan.pop(2)
    scan.dict_of(pair, scan.target(_Dict))


def _setitems(scan: _Scan, argument) -> None:
    pairs = scan.pop_mark()
    scan.dict_of(pairs, scan.target(_Dict))


_HANDLERS = {
    **{name: lambda scan, argument: scan.push_int(argument) for name in _INTS},
    **{name: lambda scan, argument: scan.push(_Text(str(argument))) for name in _TEXTS},
    **{name: lambda scan, argument, kind=kind: scan.stack.append(_Leaf(kind)) for name, kind in _LITERALS.items()},
    **{name: lambda scan, argument: scan.stack.append(_Bytes(len(argument))) for name in _BYTES},
    **{name: lambda scan, argument: scan.fetch(argument) for name in _GETS},
    **{name: lambda scan, argument: scan.store(argument) for name in _PUTS},  # MEMOIZE's argument is None
    "MARK": lambda scan, argument: scan.marks.append(len(scan.stack)),
    "EMPTY_TUPLE": lambda scan, argument: scan.tuple_of([]),
    "TUPLE1": lambda scan, argument: scan.tuple_of(scan.pop(1)),
    "TUPLE2": lambda scan, argument: scan.tuple_of(scan.pop(2)),
    "TUPLE3": lambda scan, argument: scan.tuple_of(scan.pop(3)),
    "TUPLE": lambda scan, argument: scan.tuple_of(scan.pop_mark()),
    "EMPTY_LIST": lambda scan, argument: scan.list_of([]),
    "LIST": lambda scan, argument: scan.list_of(scan.pop_mark()),
    "APPEND": lambda scan, argument: scan.appends(scan.pop(1)),
    "APPENDS": lambda scan, argument: scan.appends(scan.pop_mark()),
    "EMPTY_DICT": lambda scan, argument: scan.stack.append(_Dict({}, 0)),
    "DICT": lambda scan, argument: scan.stack.append(scan.dict_of(scan.pop_mark())),
    "SETITEM": _setitem,
    "SETITEMS": _setitems,
    "GLOBAL": _global,
    "STACK_GLOBAL": _stack_global,
    "REDUCE": _pop_reduce,
    "BUILD": _pop_build,
    "BINPERSID": lambda scan, argument: scan.persistent(scan.pop(1)[0]),
}


# ---------------------------------------------------------------------------
# What the pickle builds, by kind
# ---------------------------------------------------------------------------


class _Node:
    """An object the pickle builds: its kind, how deep it nests, whether it was used (and so may not change)."""

    __slots__ = ("frozen", "depth")
    kind = "value"

    def __init__(self, depth: int = 0):
        self.frozen = False
        self.depth = depth


class _Leaf(_Node):
    __slots__ = ("kind",)

    def __init__(self, kind: str):
        super().__init__()
        self.kind = kind


class _Int(_Node):
    __slots__ = ("value",)
    kind = "int"

    def __init__(self, value: int):
        super().__init__()
        self.value = value


class _Text(_Node):
    __slots__ = ("text",)
    kind = "str"

    def __init__(self, text: str):
        super().__init__()
        self.text = text


class _Global(_Node):
    __slots__ = ("name",)
    kind = "global"

    def __init__(self, name: str):
        super().__init__()
        self.name = name


class _Tuple(_Node):
    __slots__ = ("items",)
    kind = "tuple"

    def __init__(self, items: list, depth: int):
        super().__init__(depth)
        self.items = items


class _List(_Node):
    __slots__ = ("items",)
    kind = "list"

    def __init__(self, items: list, depth: int):
        super().__init__(depth)
        self.items = items


class _Dict(_Node):
    __slots__ = ("items", "ordered", "metadata")
    kind = "dict"

    def __init__(self, items: dict, depth: int, ordered: bool = False):
        super().__init__(depth)
        self.items, self.ordered, self.metadata = items, ordered, None


class _Bytes(_Node):
    __slots__ = ("size",)
    kind = "bytes"

    def __init__(self, size: int):
        super().__init__()
        self.size = size


class _Dtype(_Node):
    """A numpy type of numbers, as numpy pickles one: made from its code, then given its state."""

    __slots__ = ("code", "built")
    kind = "numpy type"

    def __init__(self, code: str):
        super().__init__()
        self.code, self.built = code, False


class _Storage(_Node):
    __slots__ = ()
    kind = "storage"


class _Tensor(_Node):
    __slots__ = ()
    kind = "tensor"


class _Fraction(_Node):
    __slots__ = ()
    kind = "fraction"


def _is_text(node: _Node, text: str) -> bool:
    return isinstance(node, _Text) and node.text == text


def _is_label(node: _Node) -> bool:
    return isinstance(node, _Text) and len(node.text) <= _MAX_LABEL_CHARACTERS


def _is_count(node: _Node) -> bool:
    return isinstance(node, _Int) and 0 <= node.value < 1 << 63


def _is_sizes(node: _Node) -> bool:
    return isinstance(node, _Tuple) and all(isinstance(item, _Int) for item in node.items)


def _is_empty_ordered(node: _Node) -> bool:
    return isinstance(node, _Dict) and node.ordered and not node.items and node.metadata is None


# The calls of a model file's pickle, each of one form: the arguments a call
# takes, and what it makes.
def _ordered_dict(arguments: list) -> _Node:
    if arguments:
        raise PickleRefused("it calls collections.OrderedDict with arguments")
    return _Dict({}, 0, ordered=True)


_NOT_A_VIEW = "it rebuilds a tensor from other than a storage, an offset, a size and a stride"


def _is_view(arguments: list) -> bool:
    """``storage, offset, size, stride, requires_grad, hooks``: the first arguments of a tensor's rebuild."""
    return (isinstance(arguments[0], _Storage) and _is_count(arguments[1]) and _is_sizes(arguments[2])
            and _is_sizes(arguments[3]) and arguments[4].kind == "bool" and _is_empty_ordered(arguments[5]))


def _tensor(arguments: list) -> _Node:
    """``_rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks)``, as ``torch.save`` writes it."""
    if not (len(arguments) == 6 and _is_view(arguments)):
        raise PickleRefused(_NOT_A_VIEW)
    return _Tensor()


def _tensor_of_dtype(arguments: list) -> _Node:
    """``_rebuild_tensor_v3(storage, offset, size, stride, requires_grad, hooks, dtype)``: a tensor of an element
    type that ``torch.save`` keeps in an untyped storage (float8, say)."""
    if not (len(arguments) == 7 and _is_view(arguments) and isinstance(arguments[6], _Global)
            and arguments[6].name in _UNTYPED_STORAGE_DTYPES):
        raise PickleRefused(_NOT_A_VIEW + " and an element type")
    return _Tensor()


def _parameter(arguments: list) -> _Node:
    """``_rebuild_parameter(tensor, requires_grad, hooks)``: a parameter saved as itself."""
    if not (len(arguments) == 3 and isinstance(arguments[0], _Tensor) and arguments[1].kind == "bool"
            and _is_empty_ordered(arguments[2])):
        raise PickleRefused("it rebuilds a parameter from other than a tensor")
    return _Tensor()


def _parameter_with_state(arguments: list) -> _Node:
    """``_rebuild_parameter_with_state(tensor, requires_grad, hooks, attributes)``: a parameter that carries
    attributes of a training script's (``_no_weight_decay = True``, say)."""
    if not (len(arguments) == 4 and _parameter(arguments[:3]) and _is_attributes(arguments[3])):
        raise PickleRefused("it rebuilds a parameter from other than a tensor and attributes of its own, of "
                            "plain values")
    return _Tensor()


def _tensor_of_type(arguments: list) -> _Node:
    """``_rebuild_from_type_v2(rebuild, torch.Tensor, arguments, attributes)``: a tensor that carries attributes."""
    if not (len(arguments) == 4 and isinstance(arguments[0], _Global) and arguments[0].name in _TENSOR_REBUILDS
            and _is_text_global(arguments[1], "torch.Tensor") and isinstance(arguments[2], _Tuple)
            and _is_attributes(arguments[3])):
        raise PickleRefused("it rebuilds a tensor of a type of its own, or with attributes other than its own, of "
                            "plain values")
    _TENSOR_REBUILDS[arguments[0].name](arguments[2].items)
    return _Tensor()


def _is_text_global(node: _Node, name: str) -> bool:
    return isinstance(node, _Global) and node.name == name


def _is_attributes(node: _Node) -> bool:
    """Python attributes of a tensor, as ``torch.save`` keeps them: a few names of its own, each of a plain value.

    The load sets each on the tensor: a name that a parameter already has
    (``float``, ``to``, ``data``) would hide or change what every tensor does.
    """
    return (isinstance(node, _Dict) and not node.ordered and node.metadata is None
            and len(node.items) <= _MAX_METADATA_VALUES
            and all(not hasattr(torch.nn.Parameter, key) and item.kind in ("int", "bool", "None", "str", "float")
                    for key, item in node.items.items()))


def _encoded(arguments: list) -> _Node:
    """``_codecs.encode(text, "latin1")``: bytes, as a protocol-2 pickle writes them, one byte per character."""
    if not (len(arguments) == 2 and isinstance(arguments[0], _Text) and _is_text(arguments[1], "latin1")):
        raise PickleRefused("it calls the bytes codec other than on a text of its own, to latin-1")
    return _Bytes(len(arguments[0].text))


_FRACTION_TEXT = re.compile(r"-?\d{1,30}(/\d{1,30})?")
_MAX_FRACTION_BITS = 100


def _fraction(arguments: list) -> _Node:
    """A segment length as a package holds it: its text, or its numerator and denominator."""
    if len(arguments) == 1 and isinstance(arguments[0], _Text) and _FRACTION_TEXT.fullmatch(arguments[0].text):
        return _Fraction()
    if 1 <= len(arguments) <= 2 and all(isinstance(item, _Int) and item.value.bit_length() <= _MAX_FRACTION_BITS
                                        for item in arguments):
        return _Fraction()
    raise PickleRefused("it holds a fraction out of the bounds of a segment length")


def _size(arguments: list) -> _Node:
    """``torch.Size(sizes)``: a tensor's size as the tensor gives it."""
    if not (len(arguments) == 1 and _is_sizes(arguments[0])):
        raise PickleRefused("it calls torch.Size on other than numbers")
    return arguments[0]


# numpy's numeric types by the code a pickle makes them from, and their size
# in bytes.  A scalar is pickled as numpy's ``scalar(dtype, bytes)``, its type
# made by ``dtype(code, False, True)`` and given its state by BUILD; numpy 1
# names the function under ``numpy.core``, numpy 2 under ``numpy._core``.
NUMPY_SCALAR_CODES = {"b1": 1, "i1": 1, "i2": 2, "i4": 4, "i8": 8, "u1": 1, "u2": 2, "u4": 4, "u8": 8,
                      "f2": 2, "f4": 4, "f8": 8, "c8": 8, "c16": 16}
NUMPY_SCALAR_NAMES = ("numpy._core.multiarray.scalar", "numpy.core.multiarray.scalar")
NUMPY_DTYPE_NAME = "numpy.dtype"


def _numpy_dtype(arguments: list) -> _Node:
    """``numpy.dtype(code, False, True)``: the type of a numeric scalar, as numpy pickles it."""
    if not (len(arguments) == 3 and isinstance(arguments[0], _Text) and arguments[0].text in NUMPY_SCALAR_CODES
            and arguments[1].kind == "bool" and arguments[2].kind == "bool"):
        raise PickleRefused("it makes a numpy type other than one of numbers")
    return _Dtype(arguments[0].text)


def _is_dtype_state(state: _Node) -> bool:
    """The state numpy gives a type of numbers: (3, byte order, None, None, None, -1, -1, 0)."""
    items = state.items if isinstance(state, _Tuple) else []
    return (len(items) == 8 and _is_int(items[0], 3) and isinstance(items[1], _Text)
            and items[1].text in ("<", ">", "|") and all(item.kind == "None" for item in items[2:5])
            and _is_int(items[5], -1) and _is_int(items[6], -1) and _is_int(items[7], 0))


def _is_int(node: _Node, value: int) -> bool:
    return isinstance(node, _Int) and node.value == value


def _numpy_scalar(arguments: list) -> _Node:
    """``scalar(dtype, bytes)``: a number of a numpy type, its bytes as many as the type takes."""
    if not (len(arguments) == 2 and isinstance(arguments[0], _Dtype) and arguments[0].built
            and isinstance(arguments[1], _Bytes) and arguments[1].size == NUMPY_SCALAR_CODES[arguments[0].code]):
        raise PickleRefused("it makes a numpy scalar other than a number of its type's bytes")
    return _Leaf("number")


_NUMPY_CALLS = {NUMPY_DTYPE_NAME: _numpy_dtype, **{name: _numpy_scalar for name in NUMPY_SCALAR_NAMES}}

_TENSOR_REBUILDS = {
    "torch._utils._rebuild_tensor_v2": _tensor,
    "torch._utils._rebuild_tensor_v3": _tensor_of_dtype,
}
_CALLS = {
    "collections.OrderedDict": _ordered_dict,
    **_TENSOR_REBUILDS,
    "torch._utils._rebuild_parameter": _parameter,
    "torch._utils._rebuild_parameter_with_state": _parameter_with_state,
    "torch._tensor._rebuild_from_type_v2": _tensor_of_type,
    "torch.Size": _size,
    "_codecs.encode": _encoded,
}
# The element types that torch.save keeps in untyped storages, rebuilt by
# ``_rebuild_tensor_v3``, each named as the argument of that call.
_UNTYPED_STORAGE_DTYPES = frozenset(str(dtype) for dtype in torch.storage._new_dtypes())
# Classes of tensors, which the weights-only unpickler knows by name and a
# pickle may name (in place of a model's class, say), never called.
_NAMED_NEVER_CALLED = frozenset({"torch.Tensor", "torch.nn.parameter.Parameter"})


# ---------------------------------------------------------------------------
# Top objects
# ---------------------------------------------------------------------------


def _tensors_fault(mapping: _Dict, entries: int, what: str) -> Optional[str]:
    if len(mapping.items) > entries:
        return f"it holds {len(mapping.items)} entries, more than its network's {entries} {what}"
    for key, value in mapping.items.items():
        if not isinstance(value, _Tensor):
            return f"its entry {key[:80]!r} is a {value.kind}, not a tensor"
    return None


def _metadata_fault(state: _Dict, modules: int) -> Optional[str]:
    metadata = state.metadata
    if metadata is None:
        return None
    if not isinstance(metadata, _Dict) or len(metadata.items) > modules:
        return f"its metadata is not that of at most {modules} modules"
    for value in metadata.items.values():
        if not (isinstance(value, _Dict) and len(value.items) <= _MAX_METADATA_VALUES
                and all(item.kind in ("int", "bool", "None", "str") for item in value.items.values())):
            return f"its metadata is not that of at most {modules} modules"
    return None


_PLAIN_LEAVES = frozenset({"str", "int", "float", "bool", "None", "bytes", "fraction", "number"})


def _plain_fault(value: _Node, model_classes: frozenset) -> tuple:
    """(why ``value`` is not a plain value, or None; the count of values it holds), each object visited once."""
    pending, seen = [value], set()
    while pending:
        item = pending.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, (_Tuple, _List)):
            pending.extend(item.items)
        elif isinstance(item, _Dict):
            pending.extend(item.items.values())
        elif isinstance(item, _Global) and item.name in model_classes:
            return "it names a model class outside its 'klass' entry", 0
        elif item.kind not in _PLAIN_LEAVES:
            return f"holds a {item.name if isinstance(item, _Global) else item.kind}, not a plain value", 0
    return None, len(seen)
