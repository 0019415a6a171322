"""Band-split RoFormer: configuration, model wrapper and cached loader.

The wrapper joins the band-split spectral processor and the network into one
module that turns a batch of audio into separated stems.  ``get_stripe_model``
builds it from a checkpoint once per process and hands out the cached
wrapper, configuration view and configuration copy until the cache is cleared.
"""

from __future__ import annotations

import copy
import os
import time

import torch
import torch.nn as nn
from ml_collections import ConfigDict

from separator.helpers.hostprobe import _legacy_cuda_prefers_fp32
from separator.models.roformers.preprocess import BS_roformer_processor
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT
from separator.utils.argcheck import arg_str

DEV_ENV_STR = os.environ.get("DEV_ENV", "false")
DEV_ENV = DEV_ENV_STR.lower() in ("true", "1", "yes")

stripe_model_config = {
    "audio": {
        "chunk_size": 588800,
        "dim_f": 1024,
        "dim_t": 801,
        "hop_length": 441,
        "n_fft": 2048,
        "num_channels": 2,
        "sample_rate": 44100,
        "min_mean_abs": 0.0,
    },
    "inference": {
        "num_overlap": 1,
        "batch_size": 1,
        "dim_t": 1101,
        "normalize": False,
    },
    "training": {
        "use_amp": False,
        "instruments": ["bass", "drums", "other", "vocals", "guitar", "piano"],
    },
    "model": {
        "dim": 256,
        "depth": 12,
        "stereo": True,
        "num_stems": 6,
        "time_transformer_depth": 1,
        "freq_transformer_depth": 1,
        "use_shared_bias": True,
        "flash_attn": True,
    },
}

_model_instance = None
_config_instance = None
_config_dict_instance = None


class BSRoformerWrapper(nn.Module):
    """STFT, band-split network and ISTFT as one module: (batch, channels, samples)
    in, (batch, stems, channels, samples) of float32 audio out."""

    def __init__(self, inference_type, checkpoint_path, device, **model_config):
        super().__init__()
        self.inference_type = inference_type
        print(f"Initializing BSRoformerWrapper with inference type: {inference_type}")
        print(f"Checkpoint path: {checkpoint_path}")
        self.device = device
        self.legacy_cuda_fp32 = _legacy_cuda_prefers_fp32(device)

        preprocessor = BS_roformer_processor(**model_config)
        self.preprocessor = preprocessor.half() if self._runs_in_half else preprocessor
        if self.legacy_cuda_fp32:
            print("BS RoFormer using float32 on CUDA compute capability < 8.0")

        if inference_type != "torch_no_stft":
            return
        model = StripeNetNoSTFT(**model_config)
        self.model = model.half() if self._runs_in_half else model
        state_dict = torch.load(checkpoint_path, map_location="cpu", weights_only=True)
        self.model.load_state_dict(state_dict, strict=True)

    @property
    def _runs_in_half(self) -> bool:
        return self.device != "cpu" and not self.legacy_cuda_fp32

    def forward(self, x):
        start_time = time.time()
        if DEV_ENV:
            print(f"STFT input dtype: {x.dtype}, shape: {x.shape}", flush=True)
        x = x.to(torch.float32)
        x_after_stft = self.preprocessor.stft(x)
        if self._runs_in_half:
            x_after_stft = x_after_stft.half()
        end_time = time.time()
        if DEV_ENV:
            print(f"Time taken for STFT: {end_time - start_time} seconds")
            print(f"STFT output dtype: {x_after_stft.dtype}, shape: {x_after_stft.shape}", flush=True)

        start_time = time.time()
        x_from_model = self.model(x_after_stft)
        end_time = time.time()
        if DEV_ENV:
            print(f"Time taken for Mask estimation: {end_time - start_time} seconds")
            print(
                f"Mask estimation output dtype: {x_from_model.dtype}, shape: {x_from_model.shape}",
                flush=True,
            )

        start_time = time.time()
        x = self.preprocessor.istft(x_from_model)
        end_time = time.time()
        if DEV_ENV:
            print(f"Time taken for ISTFT: {end_time - start_time} seconds")
            print(f"ISTFT output dtype: {x.dtype}", flush=True)
        return x


def get_stripe_model(
    inference_type: str = "torch_no_stft",
    checkpoint_path: str | None = None,
    device: str = "cpu",
    force_reload: bool = False,
) -> tuple[BSRoformerWrapper, ConfigDict, dict]:
    """The cached (wrapper, configuration view, configuration copy), built on first use.

    A cached wrapper is returned whatever device, checkpoint or inference type is
    asked for; callers clear the cache when their device changes.  A failed build
    leaves the cache as it was.
    """
    global _model_instance, _config_instance, _config_dict_instance
    arg_str("inference_type", inference_type)
    if checkpoint_path is not None:
        arg_str("checkpoint_path", checkpoint_path)
    arg_str("device", device)

    if not force_reload and _model_instance is not None:
        return _model_instance, _config_instance, _config_dict_instance

    config_dict = copy.copy(stripe_model_config)
    config = ConfigDict(config_dict)
    model = BSRoformerWrapper(
        inference_type=inference_type,
        checkpoint_path=checkpoint_path,
        device=device,
        **stripe_model_config["model"],
    )
    if device != "cpu" and not model.legacy_cuda_fp32:
        model = model.half()
    model = model.to(device)
    model.eval()

    _config_dict_instance, _config_instance, _model_instance = config_dict, config, model
    return _model_instance, _config_instance, _config_dict_instance


def clear_model_cache() -> None:
    """Drop the cached wrapper, configuration view and configuration copy."""
    global _model_instance, _config_instance, _config_dict_instance
    _model_instance = None
    _config_instance = None
    _config_dict_instance = None
