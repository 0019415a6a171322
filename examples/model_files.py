"""Locally made model files for running the engine where no trained weights exist.

The checkpoints hold random weights in the exact layout that trained ones
have, so they exercise the real loaders, processors, networks and Demucs
library end to end; what they separate is not music.
"""

from __future__ import annotations

from pathlib import Path

import torch

DEMUCS_STEMS = ("drums", "bass", "other", "vocals")


def save_random_checkpoint(network_class, model_config: dict, path: Path, seed: int = 0) -> Path:
    """Build ``network_class(**model_config)`` with seeded random weights and save its state dict."""
    torch.manual_seed(seed)
    network = network_class(**model_config)
    path.parent.mkdir(parents=True, exist_ok=True)
    torch.save(network.state_dict(), path)
    return path


def save_demucs_model(directory: Path, signature: str, seed: int = 0) -> Path:
    """Save a small randomly initialised HTDemucs under ``signature`` in the Demucs library's own format."""
    from demucs.htdemucs import HTDemucs
    from demucs.states import get_state

    torch.manual_seed(seed)
    model = HTDemucs(
        sources=list(DEMUCS_STEMS),
        channels=4,
        depth=2,
        nfft=512,
        t_layers=1,
        t_heads=1,
        dconv_depth=1,
        dconv_comp=2,
        segment=1,
    )
    args, kwargs = model._init_args_kwargs
    package = {"klass": HTDemucs, "args": args, "kwargs": kwargs, "state": get_state(model, None)}
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{signature}.th"
    torch.save(package, path)
    return path
