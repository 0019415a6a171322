"""Memory release after heavy processing steps.

The garbage collector and the device back ends' caches, after each step of
a job.  What the C allocator keeps, and its settings for the whole process,
are :mod:`separator.helpers.heap`'s: it acts once at import and once at the
end of a job, on the process, where this acts on Python's and the tensor
library's own caches many times a job.
"""

import gc

import torch


def cleanup_memory() -> None:
    """Collect garbage and return cached device memory of every available back end.

    Availability is asked on every call, so back ends that are absent cost nothing.
    """
    gc.collect()
    if torch.cuda.is_available():
        torch.cuda.empty_cache()
    if hasattr(torch.backends, "mps") and torch.backends.mps.is_available():
        torch.mps.empty_cache()
