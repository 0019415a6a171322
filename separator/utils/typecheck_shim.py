"""Switchable run-time type checking for the network constructors.

``beartype`` is the real checker of the beartype package unless checking is
switched off: by ``QEV_DISABLE_BEARTYPE``, because this module was loaded from
a shared library, or because the process is a frozen application.  The choice
is made once, at import.
"""

import os
import sys
from pathlib import Path
from typing import Any, Callable, Optional, TypeVar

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


_DISABLE_FLAG = _env_flag() or _is_compiled_module() or _is_frozen_app()

T = TypeVar("T")

if not _DISABLE_FLAG and _beartype is not None:
    beartype = _beartype
else:
    beartype = _identity_decorator
