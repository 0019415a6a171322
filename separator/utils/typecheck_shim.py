"""Switchable run-time type checking for the network constructors.

``beartype`` is the real checker of the beartype package unless checking is
switched off: by ``QEV_DISABLE_BEARTYPE``, because this module was loaded from
a shared library, or because the process is a frozen application.  The choice
is made once, at import.

The checker samples the items of a container it checks, drawing from Python's
shared generator, which a host may have seeded for draws of its own.  The
checks of the constructors decorated here draw through :func:`_draw_bits`:
from that same generator, as the checker's own wrappers would, except on a
thread inside :func:`drawing_apart`, where they draw from a generator of their
own, and on the thread of a running job, where they draw from the job's
(``separator.helpers.job_generators``).  Nothing else of the checker, nor its
other users, changes.
"""

import os
import random
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Optional, TypeVar

from separator.helpers.job_generators import job_generators

try:
    from beartype import beartype as _beartype
except Exception:
    _beartype = None

_MODULE_PATH = Path(globals().get("__file__", ""))


def _is_compiled_module() -> bool:
    return _MODULE_PATH.suffix.lower() in (".so", ".pyd", ".dll")


def _is_frozen_app() -> bool:
    return bool(getattr(sys, "frozen", False))


def _env_flag() -> bool:
    return os.environ.get("QEV_DISABLE_BEARTYPE", "").lower() in ("1", "true", "yes")


def _identity_decorator(obj: "Optional[T]" = None, *args: Any, **kwargs: Any) -> "T":
    if obj is not None:
        return obj

    def decorator(inner: "T") -> "T":
        return inner

    return decorator


# The keyword default through which a wrapper of the checker draws its random bits.
_DRAW_DEFAULT = "__beartype_getrandbits"

# The shared generator's draw, as the checker itself binds it.
_shared_bits = random.getrandbits

# Per thread, the generator that the checks draw from inside ``drawing_apart``.
_apart = threading.local()


def _draw_bits(bits: int) -> int:
    """``bits`` random bits for a check: the thread's own generator's inside ``drawing_apart``, else the running
    job's on its thread, else the shared's."""
    generator = getattr(_apart, "generator", None)
    if generator is None:
        job = job_generators()
        return _shared_bits(bits) if job is None else job.python.getrandbits(bits)
    return generator.getrandbits(bits)


def drawing_apart(call: Callable, *args: Any, **kwargs: Any) -> Any:
    """``call(*args, **kwargs)``, the checks it makes on this thread drawing from a generator of their own.

    For a caller that builds a network for its shapes alone: the host's
    draws from Python's shared generator, on this thread or any other, are
    neither taken nor set back.  Other threads' checks draw as before.  The
    thread's generator is put back with an assignment alone, which no
    KeyboardInterrupt can come between.
    """
    previous = getattr(_apart, "generator", None)
    _apart.generator = random.Random(0)
    try:
        return call(*args, **kwargs)
    finally:
        _apart.generator = previous


def _checking_decorator(obj: Any = None, *args: Any, **kwargs: Any) -> Any:
    """The checker's decorator, whose wrappers draw through ``_draw_bits``."""
    if obj is None:
        return lambda inner: _checking_decorator(inner, *args, **kwargs)
    checked = _beartype(obj, *args, **kwargs)
    defaults = getattr(checked, "__kwdefaults__", None)
    if defaults is not None and _DRAW_DEFAULT in defaults:
        defaults[_DRAW_DEFAULT] = _draw_bits
    return checked


_DISABLE_FLAG = _env_flag() or _is_compiled_module() or _is_frozen_app()

T = TypeVar("T")

if not _DISABLE_FLAG and _beartype is not None:
    beartype = _checking_decorator
else:
    beartype = _identity_decorator
