"""Band-split RoFormer demixer: six stems of one chunk of the mix."""

from __future__ import annotations

import os
import time
from typing import Any, Callable, TypedDict

import numpy as np
import torch
from numpy.typing import NDArray

from separator.helpers.os_probe import get_macos_version
from separator.models.qev import stripe_model
from separator.net_tools import _ignore_progress, demix

CHECKPOINT_VARIABLE = "BS_ROF_CHECKPOINT"

bs_rof_checkpoint = os.environ.get(CHECKPOINT_VARIABLE)
previous_device = None


class StemsDict(TypedDict):
    bass: "NDArray[np.floating]"
    drums: "NDArray[np.floating]"
    other: "NDArray[np.floating]"
    vocals: "NDArray[np.floating]"
    guitar: "NDArray[np.floating]"
    piano: "NDArray[np.floating]"


def stripe_runner(
    mix: torch.Tensor, device: str, progress_callback_fn: Callable[[float], Any] = _ignore_progress
) -> StemsDict:
    """Separate ``mix`` (2, samples) into bass, drums, other, vocals, guitar and piano.

    The model is rebuilt from the checkpoint whenever the device differs from the
    one of the previous call; otherwise the cached model is reused.
    """
    global previous_device
    get_macos_version()
    if previous_device != device:
        stripe_model.clear_model_cache()
        previous_device = device
    if bs_rof_checkpoint is None:
        raise RuntimeError(f"{CHECKPOINT_VARIABLE} is not set: it must name the band-split checkpoint file")
    model, config, _ = stripe_model.get_stripe_model(
        "torch_no_stft", checkpoint_path=bs_rof_checkpoint, device=device
    )

    start_time = time.time()
    stems = demix(config, model, mix, device, model_type="roformer", progress_callback_fn=progress_callback_fn)
    elapsed = time.time() - start_time
    print(f"\033[91mTotal time of demixing BS RoFormer: {elapsed} seconds\033[0m", flush=True)
    return stems
