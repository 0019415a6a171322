"""Mel-Band RoFormer network over a band-gathered spectrogram.

The network takes the spectrogram rows that the mel-band processor gathered
band by band, embeds every band of every frame, runs alternating time and
frequency transformers over the embeddings and returns one complex mask per
stem in the same row layout.  The STFT and its inverse live in the processor.

The norm, feed-forward, linear attention and mask MLP are the shared ones;
the attention, transformer, band split and mask estimator are this module's
subclasses of the shared ones, and the network inherits the constructor of
both mel-band networks (`MelBandNetwork`).  Attribute names, list nesting
and parameter shapes are the checkpoint format: a state dict saved from this
network loads back with strict key matching.

DirectML (device type "privateuseone") gets its own code paths, chosen per
call from the device of the tensors at hand: chunked query projection,
batch-sliced in-place residuals, a preallocated mask output and an
out-of-place rotary rotation.  Two environment variables tune them and are
read once, when this module is imported.
"""

import os
from functools import partial  # noqa: F401  (part of the module's namespace, as the other unused names)

import torch
from torch import nn, Tensor
from torch.nn import Module, ModuleList  # noqa: F401
import torch.nn.functional as F
from separator.models.roformers.attend import Attend  # noqa: F401  (the network modules bind Attend)
from separator.models.roformers.attend import is_directml_device as _is_directml_device
from torch.utils.checkpoint import checkpoint  # noqa: F401

from beartype.typing import Tuple, Optional, Callable  # noqa: F401
from separator.utils.typecheck_shim import beartype  # noqa: F401

from rotary_embedding_torch import RotaryEmbedding

from einops import rearrange, pack, unpack, reduce, repeat  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from librosa import filters

from separator.utils.argcheck import arg_int

from separator.models.roformers import _bands, _layers
from separator.models.roformers._bands import DMLFriendlyGLU, _run_band_heads
from separator.models.roformers._bands import mlp_of_hidden_layers as MLP
from separator.models.roformers._layers import (  # noqa: F401  (pack_one, unpack_one: module names)
    FeedForward,
    LinearAttention,
    RMSNorm,
    _rotate_half,
    _rotate_queries_or_keys,
    default,
    exists,
    l2norm,
    pack_one,
    unpack_one,
)
from separator.models.roformers._stack import MelBandNetwork, _band_split_and_transform, _estimate_masks

# Query rows projected per step by the attention layers on DirectML; 0 or
# below switches the chunked projection off.
DIRECTML_MEL_Q_PROJ_CHUNK = int(os.environ.get("DML_MEL_Q_PROJ_CHUNK", "192"))
# Batch rows per in-place residual slice of the transformers on DirectML in
# evaluation mode; 0 switches the slicing off.
DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK = int(os.environ.get("DML_MEL_TRANSFORMER_BATCH_CHUNK", "0"))


# helper functions


def pad_at_dim(t, pad, dim=-1, value=0.0):
    dims_from_right = (-dim - 1) if dim < 0 else (t.ndim - dim - 1)
    zeros = (0, 0) * dims_from_right
    return F.pad(t, (*zeros, *pad), value=value)


# rotary positions


def _rotate_queries_or_keys_directml_safe(rotary_embed: RotaryEmbedding, t: Tensor, offset: int = 0) -> Tensor:
    """Rotate queries or keys (batch, heads, n, d) at positions offset, offset + 1, ...

    Off DirectML this is the embedding's own rotation (on the CPU as one
    complex product).  On DirectML the rotation is computed here out of place,
    in the tensor's own precision, because the package's concatenating form
    fails on that device.
    """
    offset = arg_int("offset", offset)
    if not _is_directml_device(t.device):
        return _rotate_queries_or_keys(rotary_embed, t, offset=offset)

    seq_len = t.shape[-2]
    positions = rotary_embed.get_seq_pos(seq_len, device=t.device, dtype=t.dtype, offset=offset)
    freqs = rotary_embed.forward(positions, seq_len=seq_len, offset=offset).to(t.device, t.dtype)
    rot_dim = freqs.shape[-1]

    t_rot = t[..., :rot_dim]
    cos = freqs.cos().unsqueeze(0).unsqueeze(0)
    sin = freqs.sin().unsqueeze(0).unsqueeze(0)
    transformed = t_rot * cos + _rotate_half(t_rot) * sin
    if rot_dim == t.shape[-1]:
        return transformed

    out = t.clone()
    out[..., :rot_dim] = transformed
    return out


# layers (the norm, feed-forward, linear attention and mask MLP are the shared ones)


class Linear(nn.Linear):
    def forward(self, input: Tensor) -> Tensor:
        return F.linear(input, self.weight, self.bias)


# attention


class Attention(_layers.Attention):
    """The gated attention, with queries projected in chunks on DirectML."""

    def _query_chunk_rows(self, x):
        if _is_directml_device(x.device) and self.attend.flash and DIRECTML_MEL_Q_PROJ_CHUNK > 0:
            return DIRECTML_MEL_Q_PROJ_CHUNK
        return None

    def _rotate(self, t, offset):
        return _rotate_queries_or_keys_directml_safe(self.rotary_embed, t, offset=offset)


class Transformer(_layers.Transformer):
    """The shared transformer over this module's attention; residuals in batch chunks on DirectML."""

    attention_cls = Attention

    def _residual_chunk_rows(self, x) -> int:
        if _is_directml_device(x.device) and not self.training:
            return DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK
        return 0


# band split and mask estimation


class BandSplit(_bands.BandSplit):
    """The shared band split, cutting the bands with a running offset."""

    def forward(self, x):
        outs = []
        offset = 0
        for dim_in, to_feature in zip(self.dim_inputs, self.to_features):
            split_input = x.narrow(-1, offset, dim_in)
            outs.append(to_feature(split_input))
            offset += dim_in

        return torch.stack(outs, dim=-2)


class MaskEstimator(_bands.MaskEstimator):
    """One head per band: the mel-band MLP to twice the band's width, halved again by the sigmoid-gated unit.

    On DirectML each band's mask goes into one preallocated result; elsewhere
    the shared forward pass runs.
    """

    mlp = staticmethod(MLP)
    glu_cls = DMLFriendlyGLU

    def forward(self, x):
        if _is_directml_device(x.device):
            # Each band's mask goes straight into its columns of one
            # preallocated result: no list of bands, no concatenation.
            out = torch.empty((*x.shape[:-2], sum(self.dim_inputs)), device=x.device, dtype=x.dtype)
            offset = 0
            for band_idx, (dim_in, mlp) in enumerate(zip(self.dim_inputs, self.to_freqs)):
                band_features = x.select(dim=-2, index=band_idx)
                out.narrow(-1, offset, dim_in).copy_(mlp(band_features))
                offset += dim_in
            return out

        return _run_band_heads(self.to_freqs, x, self.dim_inputs)


# network


class MelsplitNetNoSTFT(MelBandNetwork):
    """Mel-Band RoFormer over a band-gathered spectrogram, with this module's DirectML-aware blocks."""

    transformer_cls = Transformer
    band_split_cls = BandSplit
    mask_estimator_cls = MaskEstimator

    def _mel_filter_bank(self, **kwargs):
        return filters.mel(**kwargs)

    def _probe_window_length(self, stft_n_fft, stft_win_length):
        # The bin-count probe's window has stft_n_fft ones: stft_win_length must equal stft_n_fft.
        return stft_n_fft

    def forward(self, x):
        """Masks (b, stems, rows, frames, 2) for a band-gathered spectrogram (b, rows, frames, 2)."""
        x = rearrange(x, "b f t c -> b t (f c)")
        return _estimate_masks(self, _band_split_and_transform(self, x))
