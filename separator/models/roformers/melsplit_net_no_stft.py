"""Mel-Band RoFormer network over a band-gathered spectrogram.

The network takes the spectrogram rows that the mel-band processor gathered
band by band, embeds every band of every frame, runs alternating time and
frequency transformers over the embeddings and returns one complex mask per
stem in the same row layout.  The STFT and its inverse live in the processor.

The norm, feed-forward, linear attention and mask MLP are the shared blocks'
ones; the attention, transformer, band split and mask estimator are this
module's own.  Attribute names, list nesting and parameter shapes are the
checkpoint format: a state dict saved from this network loads back with
strict key matching.

DirectML (device type "privateuseone") gets its own code paths, chosen per
call from the device of the tensors at hand: chunked query projection,
batch-sliced in-place residuals, a preallocated mask output and an
out-of-place rotary rotation.  Two environment variables tune them and are
read once, when this module is imported.
"""

import os
from functools import partial

import torch
from torch import nn, Tensor
from torch.nn import Module, ModuleList
import torch.nn.functional as F
from separator.models.roformers.attend import Attend  # noqa: F401  (the network modules bind Attend)
from torch.utils.checkpoint import checkpoint  # noqa: F401

from beartype.typing import Tuple, Optional, Callable
from separator.utils.typecheck_shim import beartype

from rotary_embedding_torch import RotaryEmbedding

from einops import rearrange, pack, unpack, reduce, repeat  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from librosa import filters

from separator.utils.argcheck import arg_int

from separator.models.roformers import _blocks
from separator.models.roformers._blocks import mlp_of_hidden_layers as MLP
from separator.models.roformers._blocks import (  # noqa: F401  (pack_one, unpack_one: module names)
    DMLFriendlyGLU,
    FeedForward,
    LinearAttention,
    RMSNorm,
    _band_split_and_mask_estimators,
    _band_split_and_transform,
    _count_stft_bins,
    _estimate_masks,
    _mel_band_table,
    _rotate_half,
    _rotate_queries_or_keys,
    _run_band_heads,
    _stft_kwargs,
    _transformer_layers,
    default,
    exists,
    l2norm,
    pack_one,
    unpack_one,
)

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


def _is_directml_device(device: torch.device) -> bool:
    return device.type == "privateuseone"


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


class Attention(_blocks.Attention):
    """The gated attention, with queries projected in chunks on DirectML."""

    def _query_chunk_rows(self, x):
        if _is_directml_device(x.device) and self.attend.flash and DIRECTML_MEL_Q_PROJ_CHUNK > 0:
            return DIRECTML_MEL_Q_PROJ_CHUNK
        return None

    def _rotate(self, t, offset):
        return _rotate_queries_or_keys_directml_safe(self.rotary_embed, t, offset=offset)


class Transformer(_blocks.Transformer):
    """The shared transformer over this module's attention; residuals in batch chunks on DirectML."""

    attention_cls = Attention

    def _residual_chunk_rows(self, x) -> int:
        if _is_directml_device(x.device) and not self.training:
            return DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK
        return 0


# band split and mask estimation


class BandSplit(_blocks.BandSplit):
    """The shared band split, cutting the bands with a running offset."""

    def forward(self, x):
        outs = []
        offset = 0
        for dim_in, to_feature in zip(self.dim_inputs, self.to_features):
            split_input = x.narrow(-1, offset, dim_in)
            outs.append(to_feature(split_input))
            offset += dim_in

        return torch.stack(outs, dim=-2)


def _mask_estimator_forward(self, x):
    """On DirectML each band's mask goes into one preallocated result; elsewhere the shared forward pass."""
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


# One head per band: the mel-band MLP to twice the band's width, halved again by the sigmoid-gated unit.
MaskEstimator = _blocks.mask_estimator_class(MLP, DMLFriendlyGLU, __name__, forward=_mask_estimator_forward)


# the construction shared with the mel-band network that computes its own STFT


def _init_mel_band_network(
    self,
    dim,
    *,
    depth,
    stereo=False,
    num_stems=1,
    time_transformer_depth=2,
    freq_transformer_depth=2,
    linear_transformer_depth=0,
    num_bands=60,
    dim_head=64,
    heads=8,
    attn_dropout=0.1,
    ff_dropout=0.1,
    flash_attn=True,
    dim_freqs_in=1025,
    sample_rate=44100,
    stft_n_fft=2048,
    stft_hop_length=512,
    stft_win_length=2048,
    stft_normalized=False,
    stft_window_fn: Optional[Callable] = None,
    mask_estimator_depth=1,
    multi_stft_resolution_loss_weight=1.0,
    multi_stft_resolutions_window_sizes: Tuple[int, ...] = (4096, 2048, 1024, 512, 256),
    multi_stft_hop_size=147,
    multi_stft_normalized=False,
    multi_stft_window_fn: Callable = torch.hann_window,
    match_input_audio_length=False,
    mlp_expansion_factor=4,
    use_torch_checkpoint=False,
    skip_connection=False,
):
    """The constructor of the mel-band networks: settings, layers, band tables and heads.

    Each mel-band network class takes it as its `__init__` and binds its
    blocks (`transformer_cls`, `band_split_cls`, `mask_estimator_cls`), the
    making of its filter bank (`_mel_filter_bank`, called like librosa's
    `filters.mel`) and the window length of the bin-count probe
    (`_probe_window_length`).  The band tables become non-persistent buffers,
    so they follow the network's device but stay out of its state dict.
    """
    Module.__init__(self)

    self.stereo = stereo
    self.audio_channels = 2 if stereo else 1
    self.num_stems = num_stems
    self.use_torch_checkpoint = use_torch_checkpoint
    self.skip_connection = skip_connection

    time_rotary_embed = RotaryEmbedding(dim=dim_head)
    freq_rotary_embed = RotaryEmbedding(dim=dim_head)
    self.layers = _transformer_layers(
        self.transformer_cls,
        time_rotary_embed,
        freq_rotary_embed,
        depth=depth,
        linear_transformer_depth=linear_transformer_depth,
        time_transformer_depth=time_transformer_depth,
        freq_transformer_depth=freq_transformer_depth,
        dim=dim,
        heads=heads,
        dim_head=dim_head,
        attn_dropout=attn_dropout,
        ff_dropout=ff_dropout,
        flash_attn=flash_attn,
    )

    self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)
    self.stft_kwargs = _stft_kwargs(stft_n_fft, stft_hop_length, stft_win_length, stft_normalized)
    freqs = _count_stft_bins(self.stft_kwargs, self._probe_window_length(stft_n_fft, stft_win_length))

    mel_filter_bank = self._mel_filter_bank(sr=sample_rate, n_fft=stft_n_fft, n_mels=num_bands)
    bands = _mel_band_table(mel_filter_bank, num_bands, freqs, stereo)
    for name, table in bands._asdict().items():
        self.register_buffer(name, table, persistent=False)

    freqs_per_bands_with_complex = tuple(2 * f * self.audio_channels for f in bands.num_freqs_per_band.tolist())
    self.band_split, self.mask_estimators = _band_split_and_mask_estimators(
        self.band_split_cls,
        self.mask_estimator_cls,
        dim=dim,
        dim_inputs=freqs_per_bands_with_complex,
        num_stems=num_stems,
        mask_estimator_depth=mask_estimator_depth,
        mlp_expansion_factor=mlp_expansion_factor,
    )

    self.multi_stft_resolution_loss_weight = multi_stft_resolution_loss_weight
    self.multi_stft_resolutions_window_sizes = multi_stft_resolutions_window_sizes
    self.multi_stft_n_fft = stft_n_fft
    self.multi_stft_window_fn = multi_stft_window_fn
    self.multi_stft_kwargs = dict(hop_length=multi_stft_hop_size, normalized=multi_stft_normalized)

    self.match_input_audio_length = match_input_audio_length


class MelsplitNetNoSTFT(Module):
    """Mel-Band RoFormer over a band-gathered spectrogram, with this module's DirectML-aware blocks."""

    transformer_cls = Transformer
    band_split_cls = BandSplit
    mask_estimator_cls = MaskEstimator

    __init__ = beartype(_init_mel_band_network)

    def _mel_filter_bank(self, **kwargs):
        return filters.mel(**kwargs)

    def _probe_window_length(self, stft_n_fft, stft_win_length):
        # The bin-count probe's window has stft_n_fft ones: stft_win_length must equal stft_n_fft.
        return stft_n_fft

    def forward(self, x):
        """Masks (b, stems, rows, frames, 2) for a band-gathered spectrogram (b, rows, frames, 2)."""
        x = rearrange(x, "b f t c -> b t (f c)")
        return _estimate_masks(self, _band_split_and_transform(self, x))
