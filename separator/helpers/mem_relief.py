"""Memory release after heavy processing steps."""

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
