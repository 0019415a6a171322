"""Band-split RoFormer: configuration, model wrapper and cached loader.

The wrapper joins the band-split spectral processor and the network into one
module that turns a batch of audio into separated stems.  ``get_stripe_model``
builds it from a checkpoint once per process and hands out the cached
wrapper, configuration view and configuration copy until the cache is cleared.
"""

from __future__ import annotations

import os
import sys

from ml_collections import ConfigDict

from separator.models.qev._loader import SpectralWrapper, cached_model, clear_cached_model
from separator.models.roformers.preprocess import BS_roformer_processor
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT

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


class BSRoformerWrapper(SpectralWrapper):
    """STFT, band-split network and ISTFT as one module: (batch, channels, samples)
    in, (batch, stems, channels, samples) of float32 audio out."""

    def __init__(self, inference_type, checkpoint_path, device, **model_config):
        super().__init__(
            inference_type,
            checkpoint_path,
            device,
            BS_roformer_processor,
            "BS RoFormer using float32 on CUDA compute capability < 8.0",
            model_config,
        )
        if inference_type == "torch_no_stft":
            self._load_network(StripeNetNoSTFT, model_config, checkpoint_path)

    def forward(self, x):
        return self._through_spectrum(x, DEV_ENV)

    def _trace_input(self, x) -> None:
        print(f"STFT input dtype: {x.dtype}, shape: {x.shape}", flush=True)

    def _trace(self, stage, output, seconds) -> None:
        print(f"Time taken for {stage}: {seconds} seconds")
        if stage == "ISTFT":
            print(f"ISTFT output dtype: {output.dtype}", flush=True)
        else:
            print(f"{stage} output dtype: {output.dtype}, shape: {output.shape}", flush=True)


def get_stripe_model(
    inference_type: str = "torch_no_stft",
    checkpoint_path: str | None = None,
    device: str = "cpu",
    force_reload: bool = False,
) -> tuple[BSRoformerWrapper, ConfigDict, dict]:
    """The cached (wrapper, configuration view, configuration copy), built on first use (``cached_model``)."""
    return cached_model(
        sys.modules[__name__], BSRoformerWrapper, stripe_model_config,
        inference_type, checkpoint_path, device, force_reload,
    )  # fmt: skip


def clear_model_cache() -> None:
    """Drop the cached wrapper, configuration view and configuration copy."""
    clear_cached_model(sys.modules[__name__])
