"""The random generators of a running job: copies of the host's, its own.

A host may seed Python's ``random`` and torch's generator before a job and
count on the stems it got before; it may also draw from them on other
threads while the job runs.  So a job draws from neither: when it starts, it
takes a Python generator and a torch CPU generator whose states are copies of
the host's, and every draw it makes on its thread comes from them, in the
order it would have come from the host's (the type checks' samples and the
Demucs shift from the Python one; the networks' dither, and the draws of the
networks it builds, from the torch one).  The host's generators are neither
drawn from nor set back, and no other thread sees the job's.

The generators are the thread's: a process forked while a job runs on
another thread starts without them, and a child forked by the job's own
thread, which is still inside that job, keeps them.
"""

from __future__ import annotations

import functools
import inspect
import random
import threading
from typing import NamedTuple, Optional

import torch
from torch.overrides import TorchFunctionMode


class JobGenerators(NamedTuple):
    python: random.Random
    torch: torch.Generator


# The calling thread's job's generators, as ``generators``.  A job's end drops
# them by setting it to None: one operator, which no Ctrl-C can cut short.
on_thread = threading.local()


def take_host_copies() -> None:
    """The calling thread's job draws from now on from copies of the host's generators as they are now."""
    python = random.Random()
    python.setstate(random.getstate())
    generator = torch.Generator()
    generator.set_state(torch.default_generator.get_state())
    on_thread.generators = JobGenerators(python, generator)


def drop() -> None:
    """The calling thread's job has ended: its generators go."""
    on_thread.generators = None


def job_generators() -> Optional[JobGenerators]:
    """The generators of the job running on the calling thread, if one runs."""
    return getattr(on_thread, "generators", None)


@functools.lru_cache(maxsize=None)
def _takes_generator(func) -> bool:
    """Whether ``func`` (a tensor operation or an initialiser of ``torch.nn.init``) draws from a generator a call may name."""
    if getattr(func, "__module__", None) == torch.nn.init.__name__:
        try:
            return "generator" in inspect.signature(func).parameters
        except (TypeError, ValueError):
            return False
    name = getattr(func, "__name__", "")
    packet = None if name.startswith("__") else getattr(torch.ops.aten, name, None)
    if not isinstance(packet, torch._ops.OpOverloadPacket):
        return False
    return any(argument.name == "generator" for overload in packet.overloads()
               for argument in getattr(packet, overload)._schema.arguments)


class DrawingFrom(TorchFunctionMode):
    """On the thread that pushes it, the random draws that name no generator take ``generator``'s instead."""

    def __init__(self, generator: Optional[torch.Generator]):
        super().__init__()
        self.generator = generator

    def with_generator(self, func, kwargs: dict) -> dict:
        if self.generator is not None and kwargs.get("generator") is None and _takes_generator(func):
            return {**kwargs, "generator": self.generator}
        return kwargs

    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **self.with_generator(func, kwargs or {}))


def building_for_the_job(factory, *args, **kwargs):
    """``factory(*args, **kwargs)``, its torch draws from the calling thread's job's generator when a job runs."""
    generators = job_generators()
    if generators is None:
        return factory(*args, **kwargs)
    with DrawingFrom(generators.torch):
        return factory(*args, **kwargs)


def dither_like(arr: torch.Tensor) -> torch.Tensor:
    """Standard normal noise shaped like ``arr``: from the job's generator on a job's thread, else ``randn_like``'s.

    The job's generator is a CPU one: the noise is drawn on the CPU, in
    ``arr``'s dtype, and moved to ``arr``'s device, which gives on the CPU
    the very numbers ``randn_like`` would draw from the same state.
    """
    generators = job_generators()
    if generators is None:
        return torch.randn_like(arr)
    noise = torch.randn(arr.shape, generator=generators.torch, dtype=arr.dtype)
    return noise if arr.device.type == "cpu" else noise.to(arr.device)
