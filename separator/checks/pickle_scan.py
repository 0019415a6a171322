"""A pickle followed opcode by opcode as the unpickler would follow it, without running any of it.

``shape_fault`` walks a pickle's opcodes (``pickletools.genops``), keeps the
unpickler's stack and memo with each object it would build known by its
kind (a node), and refuses the pickle at the first step that its shape does
not take.  The walk itself refuses what no kind of file needs: opcodes that
build objects by a class of the pickle's choice, sets, a dictionary keyed by
other than texts or given one key twice (the last value would win, and the
first, and the storages it names, would be made all the same), an object
changed after it was used (which is how a pickle makes a cycle), values
nested deeper than the shape holds, and more opcodes or bytes than the
shape allows.  Every opcode counts, a fetch from the memo too, so the time
and memory of the walk, and of the unpickling after it, follow from the
shape's bounds and not from what the pickle's bytes would make of them.

What a global may be, how it may be called, what a persistent id and a
BUILD may be are the file format's: the walk asks the shape's call forms
(``separator.checks.pickle_calls``).  What the top object must be, and
what the pickle's size must fit, is the shape's
(``separator.checks.pickle_shapes``).
"""

from __future__ import annotations

import _compat_pickle
import io
import pickletools
from typing import Any, Optional

# Numbers of a model file fit in 64 bits, the old layout's magic number in 80.
_MAX_INT_BITS = 128


class PickleRefused(Exception):
    """Why a pickle is not of its shape."""


def shape_fault(stream: io.BytesIO, shape) -> Optional[str]:
    """Why the pickle at ``stream``'s position is not of ``shape``; None when it is. Nothing of it is run.

    ``shape`` gives the bounds (``max_opcodes``, ``max_bytes``,
    ``max_depth``, ``lists``), the call forms (``forms``), a ``watched_key``
    of the top dictionary with its ``key_reached``, and the final
    ``top_fault`` and ``opcodes_fault`` (``separator.checks.pickle_shapes``).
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
        return shape.top_fault(scan.result()) or shape.opcodes_fault(scan.opcodes)
    except PickleRefused as refused:
        return str(refused)
    except ValueError as error:  # not a pickle, or one cut short
        return f"its pickle record is damaged ({error})"


DAMAGED = "its pickle record is damaged (it takes more from its stack than it put there)"
CHANGED_AFTER_USE = "its pickle changes an object after it was used"


# ---------------------------------------------------------------------------
# What the pickle builds, by kind
# ---------------------------------------------------------------------------


class Node:
    """An object the pickle builds: its kind, how deep it nests, whether it was used (and so may not change)."""

    __slots__ = ("frozen", "depth")
    kind = "value"

    def __init__(self, depth: int = 0):
        self.frozen = False
        self.depth = depth


class Leaf(Node):
    """A value of no parts, known by its kind alone ("None", "bool", "float", ...)."""

    __slots__ = ("kind",)

    def __init__(self, kind: str):
        super().__init__()
        self.kind = kind


class IntNode(Node):
    __slots__ = ("value",)
    kind = "int"

    def __init__(self, value: int):
        super().__init__()
        self.value = value


class TextNode(Node):
    __slots__ = ("text",)
    kind = "str"

    def __init__(self, text: str):
        super().__init__()
        self.text = text


class GlobalNode(Node):
    """A global the pickle names, by its full name."""

    __slots__ = ("name",)
    kind = "global"

    def __init__(self, name: str):
        super().__init__()
        self.name = name


class TupleNode(Node):
    __slots__ = ("items",)
    kind = "tuple"

    def __init__(self, items: list, depth: int):
        super().__init__(depth)
        self.items = items


class ListNode(Node):
    __slots__ = ("items",)
    kind = "list"

    def __init__(self, items: list, depth: int):
        super().__init__(depth)
        self.items = items


class DictNode(Node):
    """A dictionary of text keys."""

    __slots__ = ("items",)
    kind = "dict"

    def __init__(self, items: dict, depth: int):
        super().__init__(depth)
        self.items = items


class BytesNode(Node):
    __slots__ = ("size",)
    kind = "bytes"

    def __init__(self, size: int):
        super().__init__()
        self.size = size


def is_text(node: Node, text: str) -> bool:
    return isinstance(node, TextNode) and node.text == text


def is_int(node: Node, value: int) -> bool:
    return isinstance(node, IntNode) and node.value == value


# ---------------------------------------------------------------------------
# The walk
# ---------------------------------------------------------------------------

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


class _Scan:
    """The unpickler's stack and memo, each object as a node of its kind; each step checked against the shape."""

    def __init__(self, shape, stream: Optional[io.BytesIO] = None, start: int = 0):
        self.shape = shape
        self.forms = shape.forms
        self.stack: list = []
        self.marks: list = []
        self.memo: dict = {}
        self.opcodes = 0
        self.stream, self.start, self.position = stream, start, start

    def result(self) -> Node:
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

    def push(self, node: Node) -> None:
        """``node`` onto the stack; the shape told when it is the watched key of the top dictionary."""
        if (isinstance(node, TextNode) and node.text == self.shape.watched_key and self.marks == [1]
                and isinstance(self.stack[0], DictNode) and len(self.stack) % 2 == 1 and self.stream is not None):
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
            raise PickleRefused(DAMAGED)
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
            self.stack.append(Leaf("bool"))
            return
        if value.bit_length() > _MAX_INT_BITS:
            raise PickleRefused(f"it holds a number of {value.bit_length()} bits")
        self.stack.append(IntNode(value))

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

    def filled(self, target: Node, items: list) -> None:
        """``items`` put into the list or dictionary ``target``, which nothing holds yet."""
        if target.frozen or any(item is target for item in items):
            raise PickleRefused(CHANGED_AFTER_USE)
        target.depth = max(target.depth, self.contained(items))

    def tuple_of(self, items: list) -> None:
        self.stack.append(TupleNode(items, self.contained(items)))

    def list_of(self, items: list) -> None:
        if not self.shape.lists:
            raise PickleRefused("it holds a list, not a dictionary of weights")
        node = ListNode([], 0)
        self.filled(node, items)
        node.items.extend(items)
        self.stack.append(node)

    def dict_of(self, pairs: list, node: Optional[DictNode] = None) -> DictNode:
        if len(pairs) % 2:
            raise PickleRefused(DAMAGED)
        node = node or DictNode({}, 0)
        self.filled(node, pairs)
        for key, value in zip(pairs[::2], pairs[1::2]):
            if not isinstance(key, TextNode):
                raise PickleRefused(f"it holds a dictionary with a key of the kind {key.kind}, where a model "
                                    "file's keys are texts")
            if key.text in node.items:
                raise PickleRefused(f"it gives the key {key.text[:80]!r} twice in one dictionary, which no model "
                                    "file does")
            node.items[key.text] = value
        return node

    def target(self, kind: type) -> Any:
        if len(self.stack) <= self.floor() or not isinstance(self.stack[-1], kind):
            raise PickleRefused(DAMAGED if len(self.stack) <= self.floor()
                                else f"it adds items to a {self.stack[-1].kind}")
        return self.stack[-1]

    def appends(self, items: list) -> None:
        node = self.target(ListNode)
        self.filled(node, items)
        node.items.extend(items)

    # Globals, calls, persistent ids and states: what the call forms take

    def push_global(self, full: str) -> None:
        self.stack.append(self.forms.global_node(full))

    def reduce(self, function: Node, arguments: Node) -> None:
        if not isinstance(function, GlobalNode) or not isinstance(arguments, TupleNode):
            raise PickleRefused("it calls what is not a function it names")
        self.stack.append(self.forms.call(function.name, arguments.items))

    def persistent(self, identity: Node) -> None:
        self.stack.append(self.forms.persistent(identity))

    def build(self, target: Node, state: Node) -> None:
        self.forms.build(self, target, state)


def _pop_reduce(scan: _Scan, argument) -> None:
    function, arguments = scan.pop(2)
    scan.reduce(function, arguments)


def _pop_build(scan: _Scan, argument) -> None:
    state = scan.pop(1)[0]
    target = scan.target(Node)
    scan.build(target, state)


def _stack_global(scan: _Scan, argument) -> None:
    module, name = scan.pop(2)
    if not (isinstance(module, TextNode) and isinstance(name, TextNode)):
        raise PickleRefused("it names a global it computes")
    scan.push_global(f"{module.text}.{name.text}")


def _global(scan: _Scan, argument) -> None:
    module, _, name = str(argument).partition(" ")
    # A protocol-2 pickle spells some globals of Python 3 by their Python 2 names.
    module, name = _compat_pickle.NAME_MAPPING.get((module, name), (module, name))
    scan.push_global(f"{_compat_pickle.IMPORT_MAPPING.get(module, module)}.{name}")


def _setitem(scan: _Scan, argument) -> None:
    pair = scan.pop(2)
    scan.dict_of(pair, scan.target(DictNode))


def _setitems(scan: _Scan, argument) -> None:
    pairs = scan.pop_mark()
    scan.dict_of(pairs, scan.target(DictNode))


_HANDLERS = {
    **{name: lambda scan, argument: scan.push_int(argument) for name in _INTS},
    **{name: lambda scan, argument: scan.push(TextNode(str(argument))) for name in _TEXTS},
    **{name: lambda scan, argument, kind=kind: scan.stack.append(Leaf(kind)) for name, kind in _LITERALS.items()},
    **{name: lambda scan, argument: scan.stack.append(BytesNode(len(argument))) for name in _BYTES},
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
    "EMPTY_DICT": lambda scan, argument: scan.stack.append(DictNode({}, 0)),
    "DICT": lambda scan, argument: scan.stack.append(scan.dict_of(scan.pop_mark())),
    "SETITEM": _setitem,
    "SETITEMS": _setitems,
    "GLOBAL": _global,
    "STACK_GLOBAL": _stack_global,
    "REDUCE": _pop_reduce,
    "BUILD": _pop_build,
    "BINPERSID": lambda scan, argument: scan.persistent(scan.pop(1)[0]),
}
