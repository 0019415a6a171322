"""Mel-band RoFormer: configuration, model wrapper and cached loader.

The wrapper joins the mel-band spectral processor and the network into one
module that turns a batch of audio into the separated vocals.  With the
inference type "torch" it runs the network that computes its own STFT
instead.  ``get_melsplit_model`` builds the wrapper from a checkpoint once per
process and hands out the cached wrapper, configuration view and
configuration copy until the cache is cleared.
"""

from __future__ import annotations

import os
import sys

from ml_collections import ConfigDict

from separator.models.qev._loader import SpectralWrapper, cached_model, clear_cached_model
from separator.models.roformers.melsplit_net import MelsplitNet
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.preprocess import Melsplit_net_processor

DEV_ENV_STR = os.environ.get("DEV_ENV", "false")
DEV_ENV = DEV_ENV_STR.lower() in ("true", "1", "yes")

melsplit_model_config = {
    "audio": {
        "chunk_size": 352800,
    },
    "inference": {
        "num_overlap": 1,
        "batch_size": 1,
    },
    "training": {
        "use_amp": False,
        "instruments": ["vocals", "other"],
        "target_instrument": "vocals",
    },
    "model": {
        "dim": 384,
        "depth": 6,
        "stereo": True,
        "num_stems": 1,
        "time_transformer_depth": 1,
        "freq_transformer_depth": 1,
        "num_bands": 60,
        "dim_head": 64,
        "heads": 8,
        "attn_dropout": 0,
        "ff_dropout": 0,
        "flash_attn": True,
        "dim_freqs_in": 1025,
        "sample_rate": 44100,
        "stft_n_fft": 2048,
        "stft_hop_length": 441,
        "stft_win_length": 2048,
        "stft_normalized": False,
        "mask_estimator_depth": 2,
        "multi_stft_resolution_loss_weight": 1.0,
        "multi_stft_resolutions_window_sizes": (4096, 2048, 1024, 512, 256),
        "multi_stft_hop_size": 147,
        "multi_stft_normalized": False,
        "match_input_audio_length": True,
        "use_torch_checkpoint": False,
    },
}

_model_instance = None
_config_instance = None
_config_dict_instance = None


class MelsplitNetWrapper(SpectralWrapper):
    """STFT, mel-band network and ISTFT as one module: (batch, channels, samples)
    in, (batch, channels, samples) of float32 vocals out."""

    def __init__(self, inference_type, checkpoint_path, device, **model_config):
        super().__init__(
            inference_type,
            checkpoint_path,
            device,
            Melsplit_net_processor,
            "Mel-Band RoFormer using float32 on CUDA compute capability < 8.0",
            model_config,
        )
        if inference_type == "torch_no_stft":
            network_class = MelsplitNetNoSTFT
        elif inference_type == "torch":
            network_class = MelsplitNet
        else:
            return
        self._load_network(network_class, model_config, checkpoint_path)

    def forward(self, x):
        if self.inference_type == "torch":
            return self.model(x)
        return self._through_spectrum(x, DEV_ENV)


def get_melsplit_model(
    inference_type: str = "torch_no_stft",
    checkpoint_path: str | None = None,
    device: str = "cpu",
    force_reload: bool = False,
) -> tuple[MelsplitNetWrapper, ConfigDict, dict]:
    """The cached (wrapper, configuration view, configuration copy), built on first use (``cached_model``)."""
    return cached_model(
        sys.modules[__name__], MelsplitNetWrapper, melsplit_model_config,
        inference_type, checkpoint_path, device, force_reload,
    )  # fmt: skip


def clear_model_cache() -> None:
    """Drop the cached wrapper, configuration view and configuration copy."""
    clear_cached_model(sys.modules[__name__])
