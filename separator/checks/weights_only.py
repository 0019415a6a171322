"""PyTorch's weights-only load with an allowlist of its caller's own, which no other load sees.

PyTorch keeps the globals that its weights-only unpickler accepts beyond its
defaults in one list for the whole process (``add_safe_globals``, and the
``safe_globals`` context, which adds to it and takes away again): while one
thread's load is given numpy's scalars, every other thread's load accepts
them too.  ``WeightsOnlyLoad`` runs that unpickler's own code, its
``Unpickler.load``, in a namespace where the list it asks for is the one
given here, so its calls alone accept those globals: the process-wide list
is neither read nor changed.
"""

from __future__ import annotations

import io
import pickle
import tarfile
import types
from typing import Any, Iterable

import torch._weights_only_unpickler as _torch_unpickler
from torch import serialization

_LOAD_CODE = _torch_unpickler.Unpickler.load
# The unpickler asks this function of its module for the globals added to its defaults.
_ALLOWLIST_FUNCTION = "_get_user_allowed_globals"
if _ALLOWLIST_FUNCTION not in _LOAD_CODE.__code__.co_names:
    raise ImportError("PyTorch's weights-only unpickler no longer asks for its allowlist as this module expects")


def _allowlist(allowed: Iterable) -> dict:
    """{full name: object} of ``allowed``, objects or (object, full name), as PyTorch reads its own list."""
    table = {}
    for item in allowed:
        if isinstance(item, tuple):
            item, name = item
        else:
            name = f"{item.__module__}.{item.__qualname__}"
        table[name] = item
    return table


class WeightsOnlyLoad:
    """PyTorch's weights-only unpickler, accepting beyond its defaults ``allowed`` alone: objects, or
    (object, full name) pairs, as ``torch.serialization.safe_globals`` takes them.

    It stands where PyTorch's loaders take a pickle module (``Unpickler``,
    ``load``), and ``load_file`` reads a file of the old layout as
    ``torch.load(file, map_location="cpu", weights_only=True)`` reads it.
    """

    def __init__(self, allowed: Iterable = ()):
        table = _allowlist(allowed)
        namespace = dict(vars(_torch_unpickler))
        namespace[_ALLOWLIST_FUNCTION] = lambda: table
        load = types.FunctionType(_LOAD_CODE.__code__, namespace, _LOAD_CODE.__name__, _LOAD_CODE.__defaults__,
                                  _LOAD_CODE.__closure__)
        self.Unpickler = type("Unpickler", (_torch_unpickler.Unpickler,), {"load": load})
        self.UnpicklingError = pickle.UnpicklingError

    def load(self, file, *, encoding: str = "ASCII") -> Any:
        return self.Unpickler(file, encoding=encoding).load()

    def loads(self, data: bytes) -> Any:
        """The object of the pickle ``data``, its texts read as UTF-8."""
        return self.load(io.BytesIO(data), encoding="utf-8")

    def load_archive(self, reader) -> Any:
        """What a weights-only load of the zip archive open as ``reader`` gives, mapped to the CPU."""
        return serialization._load(reader, "cpu", self, encoding="utf-8")

    def load_file(self, file) -> Any:
        """What ``torch.load(file, map_location="cpu", weights_only=True)`` gives for a ``file`` of the old layout.

        A tar archive (PyTorch's oldest layout) is refused as that load
        refuses it.
        """
        if serialization._should_read_directly(file) and file.tell() == 0:
            try:
                tarfile.open(fileobj=file, mode="r:", format=tarfile.PAX_FORMAT).close()
            except tarfile.TarError:
                file.seek(0)
            else:
                raise RuntimeError("Cannot use ``weights_only=True`` with files saved in the legacy .tar format. "
                                   + serialization.UNSAFE_MESSAGE)
        return serialization._legacy_load(file, "cpu", self, encoding="utf-8")
