"""Tiny RoFormer configurations and checkpoints shared by the loader and demixer tests.

The module-level configurations are swapped for tiny networks so that the real
wrappers, processors, networks and checkpoint loading run in milliseconds.
"""

import contextlib
import copy

import torch

from separator.models.qev import melsplit_model, stripe_model
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT

TINY_STRIPE_MODEL = {
    "dim": 16,
    "depth": 1,
    "stereo": True,
    "num_stems": 6,
    "time_transformer_depth": 1,
    "freq_transformer_depth": 1,
    "use_shared_bias": True,
    "flash_attn": True,
    "dim_head": 8,
    "heads": 2,
    "freqs_per_bands": (8, 8, 17),
    "stft_n_fft": 64,
    "stft_hop_length": 16,
    "stft_win_length": 64,
    "mask_estimator_depth": 1,
    "mlp_expansion_factor": 1,
}

TINY_MELSPLIT_MODEL = {
    "dim": 16,
    "depth": 1,
    "stereo": True,
    "num_stems": 1,
    "time_transformer_depth": 1,
    "freq_transformer_depth": 1,
    "num_bands": 4,
    "dim_head": 8,
    "heads": 2,
    "attn_dropout": 0,
    "ff_dropout": 0,
    "flash_attn": True,
    "dim_freqs_in": 65,
    "sample_rate": 44100,
    "stft_n_fft": 128,
    "stft_hop_length": 32,
    "stft_win_length": 128,
    "mask_estimator_depth": 1,
    "match_input_audio_length": True,
    "mlp_expansion_factor": 1,
}

# Windows of a few thousand samples keep demix fast.
TINY_CHUNK_SIZE = 4096


def shrink(monkeypatch, module, config_name, model_section):
    """Swap the module's configuration for a tiny one and empty its cache for the test."""
    config = copy.deepcopy(getattr(module, config_name))
    config["audio"]["chunk_size"] = TINY_CHUNK_SIZE
    config["model"] = dict(model_section)
    monkeypatch.setattr(module, config_name, config)
    for name in ("_model_instance", "_config_instance", "_config_dict_instance"):
        monkeypatch.setattr(module, name, None)
    return config


def shrink_stripe(monkeypatch):
    return shrink(monkeypatch, stripe_model, "stripe_model_config", TINY_STRIPE_MODEL)


def shrink_melsplit(monkeypatch):
    return shrink(monkeypatch, melsplit_model, "melsplit_model_config", TINY_MELSPLIT_MODEL)


def save_checkpoint(network_class, model_section, path, seed=0):
    """Save the state dictionary of a randomly initialised network."""
    torch.manual_seed(seed)
    torch.save(network_class(**model_section).state_dict(), path)
    return str(path)


def save_stripe_checkpoint(path, seed=0):
    return save_checkpoint(StripeNetNoSTFT, TINY_STRIPE_MODEL, path, seed)


def save_melsplit_checkpoint(path, seed=0):
    return save_checkpoint(MelsplitNetNoSTFT, TINY_MELSPLIT_MODEL, path, seed)


@contextlib.contextmanager
def one_thread():
    """Run on one thread: tiny networks are fastest there, and a busy machine
    makes the thread pool's hand-offs cost far more than the work."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


def use_tiny_checkpoints(monkeypatch, directory):
    """Tiny configurations, and tiny checkpoints of them where a job looks for its RoFormer checkpoints.

    A job checks the checkpoints of its algorithm before it opens its
    outputs, also when a test stands in for the networks themselves.
    """
    from separator.demixers import melsplit_runner, stripe_runner

    directory.mkdir(parents=True, exist_ok=True)
    shrink_stripe(monkeypatch)
    shrink_melsplit(monkeypatch)
    monkeypatch.setattr(stripe_runner, "bs_rof_checkpoint", save_stripe_checkpoint(directory / "stripe.ckpt"))
    monkeypatch.setattr(melsplit_runner, "melsplit_net_checkpoint",
                        save_melsplit_checkpoint(directory / "melsplit.ckpt", seed=1))
