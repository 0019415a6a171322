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

import inspect
import os
from functools import lru_cache, partial
from types import SimpleNamespace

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

from separator.models.roformers._blocks import Attention as _GatedAttention, Transformer as _LayeredTransformer
from separator.models.roformers._blocks import BandSplit as _PlainBandSplit
from separator.models.roformers._blocks import mlp_of_hidden_layers as MLP
from separator.models.roformers._blocks import (  # noqa: F401  (pack_one, unpack_one: module names)
    DMLFriendlyGLU,
    FeedForward,
    LinearAttention,
    RMSNorm,
    _band_mask_heads,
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


class Attention(_GatedAttention):
    """The gated attention, with queries projected in chunks on DirectML."""

    def _query_chunk_rows(self, x):
        if _is_directml_device(x.device) and self.attend.flash and DIRECTML_MEL_Q_PROJ_CHUNK > 0:
            return DIRECTML_MEL_Q_PROJ_CHUNK
        return None

    def _rotate(self, t, offset):
        return _rotate_queries_or_keys_directml_safe(self.rotary_embed, t, offset=offset)


class Transformer(_LayeredTransformer):
    """The shared transformer over this module's attention; residuals in batch chunks on DirectML."""

    attention_cls = Attention

    def _residual_chunk_rows(self, x) -> int:
        if _is_directml_device(x.device) and not self.training:
            return DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK
        return 0


# band split and mask estimation


class BandSplit(_PlainBandSplit):
    """The shared band split, cutting the bands with a running offset."""

    def forward(self, x):
        outs = []
        offset = 0
        for dim_in, to_feature in zip(self.dim_inputs, self.to_features):
            split_input = x.narrow(-1, offset, dim_in)
            outs.append(to_feature(split_input))
            offset += dim_in

        return torch.stack(outs, dim=-2)


class MaskEstimator(Module):
    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...], depth, mlp_expansion_factor=4):
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_freqs = _band_mask_heads(
            MLP, DMLFriendlyGLU, dim=dim, dim_inputs=dim_inputs, depth=depth, mlp_expansion_factor=mlp_expansion_factor
        )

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


# main class and its construction, which the mel-band network with its own STFT shares


def _constructor_arguments(constructor, constructor_locals):
    """The arguments of `constructor` by name, read from the `locals()` it passes.

    Only the names of its own parameters (less `self`) are taken, whatever
    else it has bound by then.
    """
    return {name: constructor_locals[name] for name in _parameter_names(constructor)}


@lru_cache(maxsize=None)
def _parameter_names(constructor):
    return tuple(name for name in inspect.signature(constructor).parameters if name != "self")


def _build_mel_band_network(
    net, arguments, *, transformer_cls, band_split_cls, mask_estimator_cls, mel_filters, probe_window_length
):
    """Give a freshly initialised mel-band network its settings, layers, band tables and heads.

    `arguments` maps every parameter name of the mel-band constructors (they
    share one signature) to its value in this call.  The mel-band networks
    differ only in their block classes and in the window length of the
    bin-count probe.  `mel_filters` is called like librosa's `filters.mel`.
    The band tables become non-persistent buffers, so they follow the
    network's device but stay out of its state dict.
    """
    a = SimpleNamespace(**arguments)

    net.stereo = a.stereo
    net.audio_channels = 2 if a.stereo else 1
    net.num_stems = a.num_stems
    net.use_torch_checkpoint = a.use_torch_checkpoint
    net.skip_connection = a.skip_connection

    time_rotary_embed = RotaryEmbedding(dim=a.dim_head)
    freq_rotary_embed = RotaryEmbedding(dim=a.dim_head)
    net.layers = _transformer_layers(
        transformer_cls,
        time_rotary_embed,
        freq_rotary_embed,
        depth=a.depth,
        linear_transformer_depth=a.linear_transformer_depth,
        time_transformer_depth=a.time_transformer_depth,
        freq_transformer_depth=a.freq_transformer_depth,
        dim=a.dim,
        heads=a.heads,
        dim_head=a.dim_head,
        attn_dropout=a.attn_dropout,
        ff_dropout=a.ff_dropout,
        flash_attn=a.flash_attn,
    )

    net.stft_window_fn = partial(default(a.stft_window_fn, torch.hann_window), a.stft_win_length)
    net.stft_kwargs = _stft_kwargs(a.stft_n_fft, a.stft_hop_length, a.stft_win_length, a.stft_normalized)
    freqs = _count_stft_bins(net.stft_kwargs, probe_window_length)

    mel_filter_bank = mel_filters(sr=a.sample_rate, n_fft=a.stft_n_fft, n_mels=a.num_bands)
    bands = _mel_band_table(mel_filter_bank, a.num_bands, freqs, a.stereo)
    for name, table in bands._asdict().items():
        net.register_buffer(name, table, persistent=False)

    freqs_per_bands_with_complex = tuple(2 * f * net.audio_channels for f in bands.num_freqs_per_band.tolist())
    net.band_split, net.mask_estimators = _band_split_and_mask_estimators(
        band_split_cls,
        mask_estimator_cls,
        dim=a.dim,
        dim_inputs=freqs_per_bands_with_complex,
        num_stems=a.num_stems,
        mask_estimator_depth=a.mask_estimator_depth,
        mlp_expansion_factor=a.mlp_expansion_factor,
    )

    net.multi_stft_resolution_loss_weight = a.multi_stft_resolution_loss_weight
    net.multi_stft_resolutions_window_sizes = a.multi_stft_resolutions_window_sizes
    net.multi_stft_n_fft = a.stft_n_fft
    net.multi_stft_window_fn = a.multi_stft_window_fn
    net.multi_stft_kwargs = dict(hop_length=a.multi_stft_hop_size, normalized=a.multi_stft_normalized)

    net.match_input_audio_length = a.match_input_audio_length


class MelsplitNetNoSTFT(Module):
    @beartype
    def __init__(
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
        arguments = _constructor_arguments(MelsplitNetNoSTFT.__init__, locals())
        super().__init__()
        _build_mel_band_network(
            self,
            arguments,
            transformer_cls=Transformer,
            band_split_cls=BandSplit,
            mask_estimator_cls=MaskEstimator,
            mel_filters=filters.mel,
            # The bin-count probe's window has stft_n_fft ones: stft_win_length must equal stft_n_fft.
            probe_window_length=stft_n_fft,
        )

    def forward(self, x):
        """Masks (b, stems, rows, frames, 2) for a band-gathered spectrogram (b, rows, frames, 2)."""
        x = rearrange(x, "b f t c -> b t (f c)")
        return _estimate_masks(self, _band_split_and_transform(self, x))
