"""The host's status callback, and what a failed job's traceback frames keep of the job.

A traceback keeps every frame it passes through alive, with its local
variables: a failed job's audio, tensors and models would stay in memory for
as long as the host keeps the error.  The frames of the job's own work are
cleared, but a traceback can also pass through the host's own code, and an
error reporter that captures local variables needs those frames as they
were.  The job reaches the host's code in two ways:

- the status callback, which the engine calls through one function,
  :func:`report_status`: clearing stops after that function's frame,
  whatever stands between it and the host's code (a ``functools.partial``, a
  context's ``run``, a cache, or any other wrapper written in C or Python);
- any other object of the host that the engine's code uses, directly or
  through the standard library: the host's ``sys.stdout`` that the engine's
  ``print`` writes to, a settings mapping's ``__getitem__`` (or the ``get``
  of ``collections.abc.Mapping`` that calls it), a path's ``__fspath__``.
  Such code is known by its module: neither the engine's, nor the standard
  library's, nor one of the libraries the engine runs on.  Whatever those
  libraries call in turn is their work, whichever package its code is in.
"""

from __future__ import annotations

import sys
from types import FrameType, TracebackType
from typing import Callable, Optional

_ENGINE_PACKAGE = __name__.partition(".")[0]

# The libraries the engine calls, by the top-level name of their modules.
_ENGINE_LIBRARIES = frozenset({
    "beartype", "cryptography", "demucs", "einops", "joblib", "librosa", "ml_collections", "numpy",
    "packaging", "rotary_embedding_torch", "scipy", "soundfile", "torch", "torch_directml", "tqdm", "yaml",
})


def report_status(status_callback: Callable, progress: int, message: str, status: str) -> None:
    """Call the host's status callback; every status of a job goes through here."""
    status_callback(progress, message, status)


def _package(frame: FrameType) -> Optional[str]:
    """The top-level package of the module whose code ``frame`` runs."""
    name = frame.f_globals.get("__name__")
    return name.partition(".")[0] if isinstance(name, str) else None


def clear_engine_frames(tb: Optional[TracebackType]) -> None:
    """Clear the local variables of the frames of ``tb`` that are the job's own work.

    Clearing stops at the first frame of the host's code (which keeps its
    variables), and after the first call of :func:`report_status` (which
    loses its own): every frame after either was called by the host's code.
    Frames still running (the caller's own) cannot be cleared and are
    skipped.
    """
    in_library = False
    while tb is not None:
        frame = tb.tb_frame
        package = _package(frame)
        if package == _ENGINE_PACKAGE:
            in_library = False
        elif package in _ENGINE_LIBRARIES:
            in_library = True
        elif not in_library and package not in sys.stdlib_module_names:
            return  # the host's code, reached by the engine's
        try:
            frame.clear()
        except RuntimeError:
            pass  # still executing
        if frame.f_code is report_status.__code__:
            return
        tb = tb.tb_next
