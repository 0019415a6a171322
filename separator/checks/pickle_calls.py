"""The calls a model file's pickle makes, each in the one form its writer gives it, and what each makes.

A tensor is rebuilt by one of the calls ``torch.save`` writes for a dense
tensor or a parameter, each in the form it writes it: a storage (a
persistent id), an offset, a size and a stride; a state dict is an
``OrderedDict`` given its modules' versions by BUILD; a protocol-2 pickle
writes bytes as the bytes codec called on a text, to latin-1.  Those are
``TORCH_SAVE``'s, which every model file may hold.  A kind of file may be
allowed more, each an ``Allowance`` of its own: numpy's numeric scalars as
numpy pickles them (``NUMPY_SCALARS``), a fraction of the bounds of a
segment length (``FRACTIONS``).  An allowance says, in one place, the
names a pickle may give, the form of each call and BUILD, and the objects
the load is given for those names (``loaded_globals``), so the walk of the
pickle and its load take the same globals.  Where in a file what they make
may stand (a numpy scalar outside a package's state only, say) is the
shape's to say (``separator.checks.pickle_shapes``).
"""

from __future__ import annotations

import re
from fractions import Fraction
from typing import Callable, NamedTuple

import numpy as np
import torch

from separator.checks.pickle_scan import (
    CHANGED_AFTER_USE,
    BytesNode,
    DictNode,
    GlobalNode,
    IntNode,
    Leaf,
    Node,
    PickleRefused,
    TextNode,
    TupleNode,
    is_int,
    is_text,
)

# Texts other than names of the file's choice: a storage's key (a decimal
# number) and location ("cpu", "cuda:0"), a fraction.
_MAX_LABEL_CHARACTERS = 64
# A module's metadata, and a tensor's attributes, are a few plain values.
MAX_METADATA_VALUES = 8
# The kinds of the plain values of a module's metadata.
METADATA_KINDS = frozenset({"int", "bool", "None", "str"})


# ---------------------------------------------------------------------------
# What the calls make, by kind
# ---------------------------------------------------------------------------


class OrderedDictNode(DictNode):
    """A ``collections.OrderedDict``, as a state dict is; ``metadata`` is what BUILD gave it, if anything."""

    __slots__ = ("metadata",)

    def __init__(self):
        super().__init__({}, 0)
        self.metadata = None


class StorageNode(Node):
    __slots__ = ()
    kind = "storage"


class TensorNode(Node):
    __slots__ = ()
    kind = "tensor"


class FractionNode(Node):
    __slots__ = ()
    kind = "fraction"


class DtypeNode(Node):
    """A numpy type of numbers, as numpy pickles one: made from its code, then given its state."""

    __slots__ = ("code", "built")
    kind = "numpy type"

    def __init__(self, code: str):
        super().__init__()
        self.code, self.built = code, False


# A numpy scalar, made: a number, as a plain value.
NUMPY_NUMBER = "number"


def _is_label(node: Node) -> bool:
    return isinstance(node, TextNode) and len(node.text) <= _MAX_LABEL_CHARACTERS


def _is_count(node: Node) -> bool:
    return isinstance(node, IntNode) and 0 <= node.value < 1 << 63


def _is_sizes(node: Node) -> bool:
    return isinstance(node, TupleNode) and all(isinstance(item, IntNode) for item in node.items)


def _is_empty_ordered(node: Node) -> bool:
    return isinstance(node, OrderedDictNode) and not node.items and node.metadata is None


# ---------------------------------------------------------------------------
# torch.save's calls
# ---------------------------------------------------------------------------


def _ordered_dict(arguments: list) -> Node:
    if arguments:
        raise PickleRefused("it calls collections.OrderedDict with arguments")
    return OrderedDictNode()


_NOT_A_VIEW = "it rebuilds a tensor from other than a storage, an offset, a size and a stride"


def _is_view(arguments: list) -> bool:
    """``storage, offset, size, stride, requires_grad, hooks``: the first arguments of a tensor's rebuild."""
    return (isinstance(arguments[0], StorageNode) and _is_count(arguments[1]) and _is_sizes(arguments[2])
            and _is_sizes(arguments[3]) and arguments[4].kind == "bool" and _is_empty_ordered(arguments[5]))


def _tensor(arguments: list) -> Node:
    """``_rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks)``, as ``torch.save`` writes it."""
    if not (len(arguments) == 6 and _is_view(arguments)):
        raise PickleRefused(_NOT_A_VIEW)
    return TensorNode()


# The element types that torch.save keeps in untyped storages, rebuilt by
# ``_rebuild_tensor_v3``, each named as the argument of that call.
_UNTYPED_STORAGE_DTYPES = frozenset(str(dtype) for dtype in torch.storage._new_dtypes())


def _tensor_of_dtype(arguments: list) -> Node:
    """``_rebuild_tensor_v3(storage, offset, size, stride, requires_grad, hooks, dtype)``: a tensor of an element
    type that ``torch.save`` keeps in an untyped storage (float8, say)."""
    if not (len(arguments) == 7 and _is_view(arguments) and isinstance(arguments[6], GlobalNode)
            and arguments[6].name in _UNTYPED_STORAGE_DTYPES):
        raise PickleRefused(_NOT_A_VIEW + " and an element type")
    return TensorNode()


def _parameter(arguments: list) -> Node:
    """``_rebuild_parameter(tensor, requires_grad, hooks)``: a parameter saved as itself."""
    if not (len(arguments) == 3 and isinstance(arguments[0], TensorNode) and arguments[1].kind == "bool"
            and _is_empty_ordered(arguments[2])):
        raise PickleRefused("it rebuilds a parameter from other than a tensor")
    return TensorNode()


def _parameter_with_state(arguments: list) -> Node:
    """``_rebuild_parameter_with_state(tensor, requires_grad, hooks, attributes)``: a parameter that carries
    attributes of a training script's (``_no_weight_decay = True``, say)."""
    if not (len(arguments) == 4 and _parameter(arguments[:3]) and _is_attributes(arguments[3])):
        raise PickleRefused("it rebuilds a parameter from other than a tensor and attributes of its own, of "
                            "plain values")
    return TensorNode()


_TENSOR_REBUILDS = {
    "torch._utils._rebuild_tensor_v2": _tensor,
    "torch._utils._rebuild_tensor_v3": _tensor_of_dtype,
}


def _tensor_of_type(arguments: list) -> Node:
    """``_rebuild_from_type_v2(rebuild, torch.Tensor, arguments, attributes)``: a tensor that carries attributes."""
    if not (len(arguments) == 4 and isinstance(arguments[0], GlobalNode) and arguments[0].name in _TENSOR_REBUILDS
            and _is_global(arguments[1], "torch.Tensor") and isinstance(arguments[2], TupleNode)
            and _is_attributes(arguments[3])):
        raise PickleRefused("it rebuilds a tensor of a type of its own, or with attributes other than its own, of "
                            "plain values")
    _TENSOR_REBUILDS[arguments[0].name](arguments[2].items)
    return TensorNode()


def _is_global(node: Node, name: str) -> bool:
    return isinstance(node, GlobalNode) and node.name == name


def _is_attributes(node: Node) -> bool:
    """Python attributes of a tensor, as ``torch.save`` keeps them: a few names of its own, each of a plain value.

    The load sets each on the tensor: a name that a parameter already has
    (``float``, ``to``, ``data``) would hide or change what every tensor does.
    """
    return (type(node) is DictNode and len(node.items) <= MAX_METADATA_VALUES
            and all(not hasattr(torch.nn.Parameter, key) and item.kind in ("int", "bool", "None", "str", "float")
                    for key, item in node.items.items()))


def _encoded(arguments: list) -> Node:
    """``_codecs.encode(text, "latin1")``: bytes, as a protocol-2 pickle writes them, one byte per character."""
    if not (len(arguments) == 2 and isinstance(arguments[0], TextNode) and is_text(arguments[1], "latin1")):
        raise PickleRefused("it calls the bytes codec other than on a text of its own, to latin-1")
    return BytesNode(len(arguments[0].text))


def _size(arguments: list) -> Node:
    """``torch.Size(sizes)``: a tensor's size as the tensor gives it."""
    if not (len(arguments) == 1 and _is_sizes(arguments[0])):
        raise PickleRefused("it calls torch.Size on other than numbers")
    return arguments[0]


def _state_dict_metadata(scan, target: OrderedDictNode, state: Node) -> None:
    """BUILD of a state dict: the metadata ``torch.save`` sets on it, a dictionary of its ``_metadata``."""
    if not (isinstance(state, DictNode) and set(state.items) <= {"_metadata"}):
        raise PickleRefused(_SETS_A_STATE)
    if target.frozen or target.metadata is not None:
        raise PickleRefused(CHANGED_AFTER_USE)
    scan.contained([state])
    target.metadata = state.items.get("_metadata")


_SETS_A_STATE = "it sets the state of an object, beyond a state dict's metadata"
_STORAGE_CLASS = re.compile(r"torch\.[A-Za-z0-9]+Storage|torch\.storage\.UntypedStorage")
_LEGACY_MODULE = ("it names its model class with its source code (PyTorch's old layout), which a weights-only "
                  "load refuses")


def _storage(identity: Node) -> Node:
    """``("storage", storage class, key, location, elements[, None])``: a tensor's storage, as torch.save names it."""
    items = identity.items if isinstance(identity, TupleNode) else []
    if items and is_text(items[0], "module"):
        raise PickleRefused(_LEGACY_MODULE)
    if not (len(items) in (5, 6) and is_text(items[0], "storage") and isinstance(items[1], GlobalNode)
            and _STORAGE_CLASS.fullmatch(items[1].name) and _is_label(items[2]) and _is_label(items[3])
            and _is_count(items[4]) and (len(items) == 5 or items[5].kind == "None")):
        raise PickleRefused("it names a persistent object other than a tensor's storage")
    return StorageNode()


# Classes of tensors, which the weights-only unpickler knows by name and a
# pickle may name (in place of a model's class, say), never called.
_TENSOR_CLASSES = frozenset({"torch.Tensor", "torch.nn.parameter.Parameter"})


class Allowance(NamedTuple):
    """Globals a pickle may name: the form of each call (name: form), of each BUILD (node class: build), and
    the (object, name) the load is given for each."""

    calls: dict
    builds: dict
    loaded: tuple


TORCH_SAVE = Allowance(
    calls={
        "collections.OrderedDict": _ordered_dict,
        **_TENSOR_REBUILDS,
        "torch._utils._rebuild_parameter": _parameter,
        "torch._utils._rebuild_parameter_with_state": _parameter_with_state,
        "torch._tensor._rebuild_from_type_v2": _tensor_of_type,
        "torch.Size": _size,
        "_codecs.encode": _encoded,
    },
    builds={OrderedDictNode: _state_dict_metadata},
    loaded=(),  # the weights-only unpickler's own
)


# ---------------------------------------------------------------------------
# numpy's numeric scalars
# ---------------------------------------------------------------------------

# numpy's numeric types by the code a pickle makes them from, and their size
# in bytes.  A scalar is pickled as numpy's ``scalar(dtype, bytes)``, its type
# made by ``dtype(code, False, True)`` and given its state by BUILD; numpy 1
# names the function under ``numpy.core``, numpy 2 under ``numpy._core``.
_NUMPY_SCALAR_CODES = {"b1": 1, "i1": 1, "i2": 2, "i4": 4, "i8": 8, "u1": 1, "u2": 2, "u4": 4, "u8": 8,
                       "f2": 2, "f4": 4, "f8": 8, "c8": 8, "c16": 16}
_NUMPY_SCALAR_NAMES = ("numpy._core.multiarray.scalar", "numpy.core.multiarray.scalar")
_NUMPY_DTYPE_NAME = "numpy.dtype"


def _numpy_dtype(arguments: list) -> Node:
    """``numpy.dtype(code, False, True)``: the type of a numeric scalar, as numpy pickles it."""
    if not (len(arguments) == 3 and isinstance(arguments[0], TextNode) and arguments[0].text in _NUMPY_SCALAR_CODES
            and arguments[1].kind == "bool" and arguments[2].kind == "bool"):
        raise PickleRefused("it makes a numpy type other than one of numbers")
    return DtypeNode(arguments[0].text)


def _numpy_dtype_state(scan, target: DtypeNode, state: Node) -> None:
    """BUILD of a numpy type of numbers: the state numpy gives it, (3, byte order, None, None, None, -1, -1, 0)."""
    if target.frozen or target.built:
        raise PickleRefused(CHANGED_AFTER_USE)
    scan.contained([state])
    items = state.items if isinstance(state, TupleNode) else []
    if not (len(items) == 8 and is_int(items[0], 3) and isinstance(items[1], TextNode)
            and items[1].text in ("<", ">", "|") and all(item.kind == "None" for item in items[2:5])
            and is_int(items[5], -1) and is_int(items[6], -1) and is_int(items[7], 0)):
        raise PickleRefused("it sets the state of a numpy type other than as numpy sets it")
    target.built = True


def _numpy_scalar(arguments: list) -> Node:
    """``scalar(dtype, bytes)``: a number of a numpy type, its bytes as many as the type takes."""
    if not (len(arguments) == 2 and isinstance(arguments[0], DtypeNode) and arguments[0].built
            and isinstance(arguments[1], BytesNode) and arguments[1].size == _NUMPY_SCALAR_CODES[arguments[0].code]):
        raise PickleRefused("it makes a numpy scalar other than a number of its type's bytes")
    return Leaf(NUMPY_NUMBER)


_NUMPY_SCALAR_FUNCTION = np.float64(0).__reduce__()[0]  # the function numpy pickles its scalars with

# The load is given numpy's scalar function under the names numpy 1 and
# numpy 2 write, its ``dtype``, and the type of each numeric dtype, which
# the load's BUILD gives its state.
NUMPY_SCALARS = Allowance(
    calls={_NUMPY_DTYPE_NAME: _numpy_dtype, **{name: _numpy_scalar for name in _NUMPY_SCALAR_NAMES}},
    builds={DtypeNode: _numpy_dtype_state},
    loaded=((np.dtype, _NUMPY_DTYPE_NAME), *((_NUMPY_SCALAR_FUNCTION, name) for name in _NUMPY_SCALAR_NAMES),
            *dict.fromkeys(type(np.dtype(code)) for code in _NUMPY_SCALAR_CODES)),
)


# ---------------------------------------------------------------------------
# Fractions
# ---------------------------------------------------------------------------

_FRACTION_TEXT = re.compile(r"-?\d{1,30}(/\d{1,30})?")
_MAX_FRACTION_BITS = 100


def _fraction(arguments: list) -> Node:
    """A segment length as a package holds it: its text, or its numerator and denominator."""
    if len(arguments) == 1 and isinstance(arguments[0], TextNode) and _FRACTION_TEXT.fullmatch(arguments[0].text):
        return FractionNode()
    if 1 <= len(arguments) <= 2 and all(isinstance(item, IntNode) and item.value.bit_length() <= _MAX_FRACTION_BITS
                                        for item in arguments):
        return FractionNode()
    raise PickleRefused("it holds a fraction out of the bounds of a segment length")


FRACTIONS = Allowance(calls={"fractions.Fraction": _fraction}, builds={}, loaded=((Fraction, "fractions.Fraction"),))


def loaded_globals(*allowances: Allowance) -> list:
    """The (object, name) a load is given for the globals of ``allowances`` beyond torch.save's."""
    return [item for allowance in allowances for item in allowance.loaded]


class CallForms:
    """What a pickle may name and call: torch.save's calls, those of ``allowances``, and ``names`` never called."""

    def __init__(self, allowances: tuple = (), names: frozenset = frozenset()):
        self.calls: dict[str, Callable] = {}
        self.builds: dict[type, Callable] = {}
        for allowance in (TORCH_SAVE, *allowances):
            self.calls.update(allowance.calls)
            self.builds.update(allowance.builds)
        self.names = frozenset(names)

    def global_node(self, full: str) -> Node:
        if not (full in self.calls or full in self.names or full in _TENSOR_CLASSES
                or full in _UNTYPED_STORAGE_DTYPES or _STORAGE_CLASS.fullmatch(full)):
            raise PickleRefused(f"it names {full.removeprefix('builtins.')}, which a model file of this kind "
                                "never holds")
        return GlobalNode(full)

    def call(self, name: str, arguments: list) -> Node:
        form = self.calls.get(name)
        if form is None:
            raise PickleRefused(f"it calls {name} while it is loaded")
        return form(arguments)

    def persistent(self, identity: Node) -> Node:
        return _storage(identity)

    def build(self, scan, target: Node, state: Node) -> None:
        form = self.builds.get(type(target))
        if form is None:
            raise PickleRefused(_SETS_A_STATE)
        form(scan, target, state)


TORCH_SAVE_FORMS = CallForms()
