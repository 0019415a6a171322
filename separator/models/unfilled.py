"""Build a module with the tensors it allocates uninitialised left unwritten.

A network's constructor allocates each weight uninitialised (``torch.empty``)
and then draws its initial values into it.  A load replaces every weight with
the checkpoint's, and a check of a model file needs only the shapes, so the
drawing is wasted work: for the shipped networks, seconds and every page of
the weights.  :func:`build_unfilled` runs a constructor with a tensor-function
mode pushed on the calling thread for that call only: the uninitialised
allocations are made as asked, and any call that would only write values
into one of them (an initialiser of ``torch.nn.init``, an in-place operation
that changes no shape or layout, an item assignment) returns it untouched.
Memory allocated and never written costs the process no pages.

Everything else runs as usual: the tensors a constructor computes from
values (band tables, windows, caches) are exact, and so are the flags of its
parameters.  Other threads, and this thread before and after the call, see
nothing of it; nothing is registered with the tensor library.
:func:`build_unfilled_apart` builds the same way for a caller that wants
the shapes alone, its random draws taken from generators of its own, so
that neither torch's global generator nor Python's (from which the run-time
type checks of the constructors sample) is drawn from or reset.
"""

from __future__ import annotations

import functools

import torch

from separator.helpers.job_generators import DrawingFrom, job_generators
from separator.utils.typecheck_shim import drawing_apart

# The allocations whose contents are undefined until written.
_UNINITIALISED = (torch.empty, torch.empty_like, torch.empty_strided, torch.Tensor.new_empty)

# Python's augmented assignments, which write into their left side when it is a tensor.
_AUGMENTED = frozenset(
    f"__i{name}__"
    for name in ("add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "and", "or", "xor", "lshift", "rshift",
                 "matmul")
)


@functools.lru_cache(maxsize=None)
def _writes_values_only(name: str) -> bool:
    """Whether the tensor operation ``name`` writes into its first argument and changes nothing else of it."""
    if name == "__setitem__" or name in _AUGMENTED:
        return True
    if not name.endswith("_") or name.endswith("__") or name == "requires_grad_":
        return False
    packet = getattr(torch.ops.aten, name, None)
    if packet is None:
        return False
    tags = {tag for overload in packet.overloads() for tag in getattr(packet, overload).tags}
    # In place, and not one of those that change the shape, strides or storage (``t_``, ``resize_``, ``set_``...).
    return torch.Tag.inplace in tags and torch.Tag.inplace_view not in tags


class _Unfilled(DrawingFrom):
    """The mode of :func:`build_unfilled`; one per call.

    With ``generator``, the random draws that name no generator take theirs.
    """

    def __init__(self, generator: torch.Generator | None = None):
        super().__init__(generator)
        # The uninitialised allocations, kept alive for the whole build so that
        # no other tensor can be given the memory of one of them meanwhile.
        self.allocations = []
        self.storages = set()

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = self.with_generator(func, kwargs or {})
        if self._only_fills_an_allocation(func, args, kwargs):
            return args[0] if args else kwargs["tensor"]
        result = func(*args, **kwargs)
        if func in _UNINITIALISED and isinstance(result, torch.Tensor) and result.numel() > 0:
            self.allocations.append(result)
            self.storages.add(result.untyped_storage().data_ptr())
        return result

    def _only_fills_an_allocation(self, func, args, kwargs) -> bool:
        target = args[0] if args else kwargs.get("tensor")
        if not isinstance(target, torch.Tensor) or target.numel() == 0:
            return False
        if getattr(func, "__module__", None) != torch.nn.init.__name__ and not _writes_values_only(
            getattr(func, "__name__", "")
        ):
            return False
        return target.untyped_storage().data_ptr() in self.storages


def build_unfilled(factory, *args, **kwargs):
    """``factory(*args, **kwargs)`` with the tensors it allocates uninitialised never written.

    For a network that is given its weights next (``load_state_dict`` with
    ``assign``), or whose shapes alone are wanted.  Only the calling thread,
    and only this call, build so.  On a job's thread, its random draws are
    the job's (``job_generators``).
    """
    generators = job_generators()
    with _Unfilled(None if generators is None else generators.torch):
        return factory(*args, **kwargs)


def build_unfilled_apart(factory, *args, **kwargs):
    """``build_unfilled(factory, *args, **kwargs)`` drawing its random numbers from a generator of its own.

    For a build whose shapes alone are wanted: torch's global generator, and
    Python's that the constructors' type checks draw from, are left as they
    are, so that no other thread's draws, nor the caller's later ones, are
    moved by it.
    """
    with _Unfilled(torch.Generator()):
        return drawing_apart(factory, *args, **kwargs)
