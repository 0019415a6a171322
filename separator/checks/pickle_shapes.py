"""The shape of a model file's pickle: what its top object must be, and the opcodes and bytes it may take.

A model file holds one kind of object, and its pickle builds it in one way.
A RoFormer checkpoint is a dictionary from weight names to tensors, with the
module versions that ``torch.save`` keeps beside a state dict (``_metadata``:
module name -> {"version": n}): ``StateShape``.  A Demucs package is the
library's few fields: a model class, its arguments, a state of tensors, its
training arguments and the scores its release tool adds, made of plain
values (text, numbers, booleans, None, numpy's numeric scalars, fractions,
and lists, tuples and text-keyed dictionaries of them): ``PackageShape``.
PyTorch's old layout writes a few plain values and a list of storage keys
around the object saved (``legacy_shapes``).

``shape_fault`` (``separator.checks.pickle_scan``) walks a pickle within
its shape's bounds, with the shape's call forms
(``separator.checks.pickle_calls``), then asks the shape whether the object
built and the opcodes it took are of the file's kind.
"""

from __future__ import annotations

from typing import Optional

from separator.checks.pickle_calls import (
    FRACTIONS,
    MAX_METADATA_VALUES,
    METADATA_KINDS,
    NUMPY_NUMBER,
    NUMPY_SCALARS,
    TORCH_SAVE_FORMS,
    CallForms,
    TensorNode,
)
from separator.checks.pickle_scan import DictNode, GlobalNode, ListNode, Node, PickleRefused, TextNode, TupleNode


# Opcodes and bytes a real model file's pickle takes per entry: up to 31
# opcodes a weight (of 4 dimensions), 8 a module's version or a plain value,
# 82 to 88 bytes an entry, in both layouts, for both RoFormer families at
# their shipped size and the library's Demucs packages (bench/RESULTS.md).
OPCODES_PER_WEIGHT = 64
OPCODES_PER_VALUE = 16
BYTES_PER_ENTRY = 256
_OPCODE_SLACK = 64
_BYTE_SLACK = 4096
# A state dict's metadata costs the scan and the load its entries, each a
# small dictionary: they are bounded by that cost, at most this many per
# weight, and not by the modules of one network.  A network's own state has
# 1.0 to 1.5 entries per weight (the band-split network at its shipped size
# 2,976 for 2,017 weights); a state cut in place out of a training wrapper
# keeps the wrapper's, 5,953 for a wrapper that holds that network and an
# averaged copy of it (2.95 per weight).
METADATA_ENTRIES_PER_WEIGHT = 8
METADATA_ENTRIES_SLACK = 64


class Shape:
    """What a pickle may build: its top object's form, checked by ``top_fault``, within bounds of opcodes and bytes."""

    max_opcodes: int
    max_bytes: int
    max_depth: int = 4
    storages: int = 0  # the storages its tensors may have
    lists: bool = True  # whether it holds lists
    forms: CallForms = TORCH_SAVE_FORMS  # what it may name and call
    # A key of the top dictionary at which ``key_reached`` is told what the
    # pickle built before it.
    watched_key: Optional[str] = None

    def key_reached(self, before: bytes, entries: list) -> None:
        """``before``: a pickle of the top dictionary with the ``entries`` (keys and values) before ``watched_key``."""

    def bound(self, weights: int, values: int) -> None:
        """The opcodes and bytes of a pickle of at most ``weights`` tensors and ``values`` other entries."""
        self.max_opcodes = OPCODES_PER_WEIGHT * weights + OPCODES_PER_VALUE * values + _OPCODE_SLACK
        self.max_bytes = BYTES_PER_ENTRY * (weights + values) + _BYTE_SLACK

    def top_fault(self, top: Node) -> Optional[str]:
        raise NotImplementedError

    def opcodes_fault(self, opcodes: int) -> Optional[str]:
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
        if not isinstance(top, DictNode):
            return f"it holds a {top.kind}, not a dictionary of weights"
        return _tensors_fault(top, self.entries, "weights") or _metadata_fault(top, self.modules)


class PackageShape(Shape):
    """A Demucs package: a ``klass``, a ``state`` of at most ``weights`` tensors, plain values in its other fields.

    The plain values of all fields together are at most ``values``, nested
    at most ``depth`` levels, the package's own included; ``model_classes``
    are the names ``klass`` may give, named nowhere else.  Its plain values
    may be numpy's numeric scalars and fractions (the release tool's scores,
    a segment length); its state holds tensors alone.

    With ``named_model``, a package is bounded by the model it names: its
    class and arguments come before its state, as the library saves them,
    and until the state's key the pickle holds plain values alone; there
    ``named_model(before)`` is handed a pickle of the package's entries so
    far, and gives the number of weights of the model they build (or raises
    ``PickleRefused``).  The package is then bounded by that many weights;
    one whose state comes before its model's class and arguments is
    refused.  Such a shape is one package's: it keeps what its scan found.
    """

    def __init__(self, weights: int, values: int, depth: int, model_classes: frozenset, named_model=None):
        self.weights, self.values, self.max_depth, self.storages = weights, values, depth, weights
        self.model_classes = model_classes
        self.forms = CallForms((NUMPY_SCALARS, FRACTIONS), model_classes)
        self.named_model = named_model
        self.before_state = {}  # the entries before the state, once the model they name is known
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
        before_state = {key.text: value for key, value in zip(entries[::2], entries[1::2])
                        if isinstance(key, TextNode)}
        fault = self._entries_fault(before_state)
        if fault:
            raise PickleRefused(fault)
        self.weights = self.named_model(before)
        self.before_state = before_state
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

    def opcodes_fault(self, opcodes: int) -> Optional[str]:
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
        if not isinstance(top, DictNode):
            return "it does not hold a model package"
        if self.named_model is not None and not self.before_state and "state" in top.items:
            return "its state comes before the model class and arguments that the library saves first"
        if self.before_state and any(top.items.get(key) is not value for key, value in self.before_state.items()):
            return "it gives its model class or arguments again after its state"
        klass = top.items.get("klass")
        if not (isinstance(klass, GlobalNode) and klass.name in self.model_classes):
            return "it does not name a Demucs model class"
        if not (isinstance(top.items.get("args"), (ListNode, TupleNode)) and isinstance(top.items.get("kwargs"),
                                                                                         DictNode)):
            return "its constructor arguments are not a list and a dictionary"
        state = top.items.get("state")
        if not isinstance(state, DictNode):
            return "its state is not a dictionary of weights"
        if "__quantized" in state.items:
            return "it holds quantized weights, which need the diffq package"
        if len(state.items) > self.weights:
            whose = "its model's" if self.before_state else "any model's"
            return f"its state holds {len(state.items)} weights, more than {whose} (at most {self.weights})"
        # The state holds tensors alone: numpy scalars and fractions stand
        # outside it, among the package's plain values, and nowhere else.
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
        if not isinstance(top, ListNode) or not all(isinstance(item, TextNode) for item in top.items):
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
# Top objects
# ---------------------------------------------------------------------------


def _tensors_fault(mapping: DictNode, entries: int, what: str) -> Optional[str]:
    if len(mapping.items) > entries:
        return f"it holds {len(mapping.items)} entries, more than its network's {entries} {what}"
    for key, value in mapping.items.items():
        if not isinstance(value, TensorNode):
            return f"its entry {key[:80]!r} is a {value.kind}, not a tensor"
    return None


def _metadata_fault(state: DictNode, modules: int) -> Optional[str]:
    metadata = getattr(state, "metadata", None)  # an OrderedDict's, set by BUILD
    if metadata is None:
        return None
    if not isinstance(metadata, DictNode) or len(metadata.items) > modules:
        return f"its metadata is not that of at most {modules} modules"
    for value in metadata.items.values():
        if not (isinstance(value, DictNode) and len(value.items) <= MAX_METADATA_VALUES
                and all(item.kind in METADATA_KINDS for item in value.items.values())):
            return f"its metadata is not that of at most {modules} modules"
    return None


# The kinds of plain values; a number of numpy's or a fraction is made only
# by a shape whose call forms allow it (a package's).
_PLAIN_LEAVES = frozenset({"str", "int", "float", "bool", "None", "bytes", "fraction", NUMPY_NUMBER})


def _plain_fault(value: Node, model_classes: frozenset) -> tuple:
    """(why ``value`` is not a plain value, or None; the count of values it holds), each object visited once."""
    pending, seen = [value], set()
    while pending:
        item = pending.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, (TupleNode, ListNode)):
            pending.extend(item.items)
        elif isinstance(item, DictNode):
            pending.extend(item.items.values())
        elif isinstance(item, GlobalNode) and item.name in model_classes:
            return "it names a model class outside its 'klass' entry", 0
        elif item.kind not in _PLAIN_LEAVES:
            return f"holds a {item.name if isinstance(item, GlobalNode) else item.kind}, not a plain value", 0
    return None, len(seen)
