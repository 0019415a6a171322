"""The host's status callback, and what a failed job's traceback frames keep of the job.

A traceback keeps every frame it passes through alive, with its local
variables: a failed job's audio, tensors and models would stay in memory for
as long as the host keeps the error.  The frames the job opened are cleared,
but a traceback can also pass through the host's own code: the status
callback the job called, and whatever that callback called in turn.  Those
frames are the host's, and an error reporter that captures local variables
needs them as they were.  The engine calls the callback through one function,
:func:`report_status`, so clearing stops after that function's frame,
whatever stands between it and the host's code (a ``functools.partial``, a
context's ``run``, a cache, or any other wrapper written in C or Python).
"""

from __future__ import annotations

from types import TracebackType
from typing import Callable, Optional


def report_status(status_callback: Callable, progress: int, message: str, status: str) -> None:
    """Call the host's status callback; every status of a job goes through here."""
    status_callback(progress, message, status)


def clear_engine_frames(tb: Optional[TracebackType]) -> None:
    """Clear the local variables of the frames of ``tb`` down to the first call of :func:`report_status`, that one included.

    Every frame after it was called by the host's callback and keeps its
    variables.  Frames still running (the caller's own) cannot be cleared and
    are skipped.
    """
    while tb is not None:
        frame = tb.tb_frame
        try:
            frame.clear()
        except RuntimeError:
            pass  # still executing
        if frame.f_code is report_status.__code__:
            return
        tb = tb.tb_next
