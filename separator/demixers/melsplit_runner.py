"""Mel-band RoFormer demixer: the vocals of one chunk of the mix."""

from __future__ import annotations

import os
import time
from typing import Any, Callable

import numpy as np
import torch

from separator.helpers.os_probe import get_macos_version
from separator.models.qev import melsplit_model
from separator.net_tools import _ignore_progress, demix

CHECKPOINT_VARIABLE = "MELSPLIT_NET_CHECKPOINT"

melsplit_net_checkpoint = os.environ.get(CHECKPOINT_VARIABLE)
previous_device = None


def melsplit_runner(
    mix: torch.Tensor, device: str, progress_callback_fn: Callable[[float], Any] = _ignore_progress
) -> np.ndarray:
    """The vocals of ``mix`` (2, samples) as a float32 array (2, samples).

    The model is rebuilt from the checkpoint whenever the device differs from the
    one of the previous call; otherwise the cached model is reused.
    """
    global previous_device
    get_macos_version()
    if previous_device != device:
        melsplit_model.clear_model_cache()
        previous_device = device
    if melsplit_net_checkpoint is None:
        raise RuntimeError(f"{CHECKPOINT_VARIABLE} is not set: it must name the mel-band checkpoint file")
    model, config, _ = melsplit_model.get_melsplit_model(
        "torch_no_stft", checkpoint_path=melsplit_net_checkpoint, device=device
    )

    start_time = time.time()
    stems = demix(config, model, mix, device, model_type="roformer", progress_callback_fn=progress_callback_fn)
    elapsed = time.time() - start_time
    print(f"\033[91mTotal time of demixing Mel-Band RoFormer: {elapsed} seconds\033[0m", flush=True)
    return stems["vocals"]
