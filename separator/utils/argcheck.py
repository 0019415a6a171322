"""Argument checks applied when a typed engine function is called.

The engine's host-facing functions are strict about their argument types:
a parameter declared as a string takes only an exact ``str``; one declared as
an integer takes any number and truncates it toward zero like ``int`` does,
but never text; a function declared to return a dictionary must return an
exact ``dict``.  These helpers give every module the same checks and the same
messages.
"""

from __future__ import annotations

from typing import Any

ARG_TYPE_MESSAGE = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
RESULT_TYPE_MESSAGE = "Expected %s, got %.200s"


def _type_name(value: Any) -> str:
    return type(value).__name__


def arg_type_error(name: str, expected: str, value: Any) -> TypeError:
    return TypeError(ARG_TYPE_MESSAGE % (name, expected, _type_name(value)))


def arg_str(name: str, value: Any) -> str:
    """Return ``value`` when it is exactly a ``str``; raise ``TypeError`` otherwise."""
    if type(value) is not str:
        raise arg_type_error(name, "str", value)
    return value


def arg_int(name: str, value: Any) -> int:
    """Convert ``value`` to ``int`` truncating toward zero; text and non-numbers raise ``TypeError``."""
    if isinstance(value, (str, bytes, bytearray)) or value is None:
        raise arg_type_error(name, "int", value)
    if type(value) is int:
        return value
    try:
        return int(value)
    except TypeError:
        raise arg_type_error(name, "int", value) from None


def arg_instance(name: str, value: Any, cls: type) -> Any:
    """Return ``value`` when it is an instance of ``cls`` (subclasses included)."""
    if not isinstance(value, cls):
        raise arg_type_error(name, cls.__name__, value)
    return value


def result_dict(value: Any) -> dict:
    """Return ``value`` when it is exactly a ``dict``; raise ``TypeError`` otherwise."""
    if type(value) is not dict:
        raise TypeError(RESULT_TYPE_MESSAGE % ("dict", _type_name(value)))
    return value
