"""Drop what a failed job's frames hold, and leave the host's frames alone.

A traceback keeps every frame it passes through alive, with its local
variables: a failed job's audio, tensors and models would stay in memory for
as long as the host keeps the error.  The frames the job opened are cleared,
but a traceback can also pass through the host's own code: the status
callback the job called, and whatever that callback called in turn.  Those
frames are the host's, and an error reporter that captures local variables
needs them as they were.  The engine calls the callback from one function of
its own, so clearing stops after that function's frame, whatever stands
between it and the host's code (a ``functools.partial``, a context's ``run``,
a cache, or any other wrapper written in C or Python).
"""

from __future__ import annotations

from types import CodeType, TracebackType
from typing import Optional


def clear_engine_frames(tb: Optional[TracebackType], relay: CodeType) -> None:
    """Clear the local variables of the frames of ``tb`` down to the first one that runs ``relay``, that one included.

    Every frame after it was called through it and keeps its variables.
    Frames still running (the caller's own) cannot be cleared and are skipped.
    """
    while tb is not None:
        frame = tb.tb_frame
        try:
            frame.clear()
        except RuntimeError:
            pass  # still executing
        if frame.f_code is relay:
            return
        tb = tb.tb_next
