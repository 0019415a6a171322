"""What the band-split and mel-band demixers do, told once: a chunk of the mix through a family's cached model.

Each demixer module keeps its own checkpoint path and last device; it hands
itself here with its family, and the call reads both from it (and the
``demix`` and ``get_macos_version`` it binds), so that each module's state
stays its own.
"""

from __future__ import annotations

import time
from types import ModuleType
from typing import Any, Callable, NamedTuple, Optional

import torch

from separator.checks.model_files import checkpoint_unset_message


class Family(NamedTuple):
    """A RoFormer family as its demixer runs it."""

    variable: str  # the environment variable naming its checkpoint
    name: str  # "band-split" or "mel-band", as messages name it
    title: str  # its name in the timing line
    loader: ModuleType  # the module of its cached loader
    loader_name: str  # the name of the loader in that module


def run_family(runner: ModuleType, family: Family, checkpoint: Optional[str], mix: torch.Tensor, device: str,
               progress_callback_fn: Callable[[float], Any]) -> dict:
    """``demix``'s stems of ``mix`` by the family's model, rebuilt from the checkpoint when the device changed.

    ``runner`` is the demixer's module: its ``previous_device`` is compared
    with ``device`` and replaced on a change, after the family's cache is
    cleared.
    """
    runner.get_macos_version()
    if runner.previous_device != device:
        family.loader.clear_model_cache()
        runner.previous_device = device
    if checkpoint is None:
        raise RuntimeError(checkpoint_unset_message(family.variable, family.name))
    model, config, _ = getattr(family.loader, family.loader_name)(
        "torch_no_stft", checkpoint_path=checkpoint, device=device
    )

    start_time = time.time()
    stems = runner.demix(config, model, mix, device, model_type="roformer", progress_callback_fn=progress_callback_fn)
    elapsed = time.time() - start_time
    print(f"\033[91mTotal time of demixing {family.title}: {elapsed} seconds\033[0m", flush=True)
    return stems
