"""Band-split RoFormer demixer: six stems of one chunk of the mix."""

from __future__ import annotations

import os
import sys
from typing import Any, Callable, TypedDict

import numpy as np
import torch
from numpy.typing import NDArray

from separator.demixers.roformer_runner import Family, run_family
from separator.helpers.os_probe import get_macos_version  # noqa: F401  (called through this module)
from separator.models.qev import stripe_model
from separator.net_tools import _ignore_progress, demix  # noqa: F401  (demix is called through this module)

CHECKPOINT_VARIABLE = "BS_ROF_CHECKPOINT"
FAMILY = Family(CHECKPOINT_VARIABLE, "band-split", "BS RoFormer", stripe_model, "get_stripe_model")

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
    return run_family(sys.modules[__name__], FAMILY, bs_rof_checkpoint, mix, device, progress_callback_fn)
