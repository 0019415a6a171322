"""Drop what a failed job's frames hold, and leave the host's frames alone.

A traceback keeps every frame it passes through alive, with its local
variables: a failed job's audio, tensors and models would stay in memory for
as long as the host keeps the error.  The frames the job opened are cleared,
but a traceback can also pass through the host's own code: the status
callback the job called, and whatever that callback called in turn.  Those
frames are the host's, and an error reporter that captures local variables
needs them as they were, so clearing stops at the first of them.
"""

from __future__ import annotations

import functools
from types import CodeType, TracebackType
from typing import Any, Iterable, Optional


def _code_of(host_callable: Any, depth: int = 0) -> Optional[CodeType]:
    """The code object a call of ``host_callable`` runs first, when it runs Python code."""
    if host_callable is None or depth > 8:
        return None
    if isinstance(host_callable, functools.partial):
        return _code_of(host_callable.func, depth + 1)
    code = getattr(host_callable, "__code__", None)
    if isinstance(code, CodeType):
        return code
    function = getattr(host_callable, "__func__", None)  # a bound method
    if function is not None:
        return _code_of(function, depth + 1)
    if isinstance(host_callable, type):
        return None  # a class: its constructor is the host's choice, not a frame of its own code
    # An object with a __call__ method; C callables end here after a few steps.
    return _code_of(getattr(type(host_callable), "__call__", None), depth + 1)


def clear_engine_frames(tb: Optional[TracebackType], host_callables: Iterable[Any]) -> None:
    """Clear the local variables of the frames of ``tb`` down to the first call of one of ``host_callables``.

    That frame and every frame below it belong to the host and keep their
    variables.  Frames still running (the caller's own) cannot be cleared
    and are skipped.
    """
    host_codes = {code for code in map(_code_of, host_callables) if code is not None}
    while tb is not None:
        frame = tb.tb_frame
        if frame.f_code in host_codes:
            return
        try:
            frame.clear()
        except RuntimeError:
            pass  # still executing
        tb = tb.tb_next
