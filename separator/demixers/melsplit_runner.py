"""Mel-band RoFormer demixer: the vocals of one chunk of the mix."""

from __future__ import annotations

import os
import sys
from typing import Any, Callable

import numpy as np
import torch

from separator.demixers.roformer_runner import Family, run_family
from separator.helpers.os_probe import get_macos_version  # noqa: F401  (called through this module)
from separator.models.qev import melsplit_model
from separator.net_tools import _ignore_progress, demix  # noqa: F401  (demix is called through this module)

CHECKPOINT_VARIABLE = "MELSPLIT_NET_CHECKPOINT"
FAMILY = Family(CHECKPOINT_VARIABLE, "mel-band", "Mel-Band RoFormer", melsplit_model, "get_melsplit_model")

melsplit_net_checkpoint = os.environ.get(CHECKPOINT_VARIABLE)
previous_device = None


def melsplit_runner(
    mix: torch.Tensor, device: str, progress_callback_fn: Callable[[float], Any] = _ignore_progress
) -> np.ndarray:
    """The vocals of ``mix`` (2, samples) as a float32 array (2, samples).

    The model is rebuilt from the checkpoint whenever the device differs from the
    one of the previous call; otherwise the cached model is reused.
    """
    return run_family(sys.modules[__name__], FAMILY, melsplit_net_checkpoint, mix, device,
                      progress_callback_fn)["vocals"]
