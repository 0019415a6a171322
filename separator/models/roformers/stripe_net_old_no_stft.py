"""Earlier band-split RoPE transformer over a spectrogram computed outside it.

`StripeNetOldNoSTFT` takes band-split spectrogram features (batch, frames,
features), the (real, imaginary) values of each band side by side in band
order, and returns one complex mask per stem, (batch, stems, rows, frames, 2).
Every transformer ends without a norm of its own; one final norm follows the
last layer.  The mask heads use this module's `MLP`, whose `depth` counts its
linear layers.

The network runs the plain shared layers and band split, bound here under
their own names: `RMSNorm`, `FeedForward`, `Attention` (rotary positions
from the rotary-embedding package), `LinearAttention`, `Transformer` and
`BandSplit`; its `MaskEstimator` is the shared one with this module's `MLP`.
Attribute names, list nesting and parameter shapes are the checkpoint
format.
"""

from __future__ import annotations

from functools import partial

import torch
from torch import nn
from torch.nn import Module, ModuleList  # noqa: F401
import torch.nn.functional as F  # noqa: F401  (part of the module's namespace)
from torch.utils.checkpoint import checkpoint  # noqa: F401

from einops import rearrange, pack, unpack  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from separator.models.roformers.attend import Attend  # noqa: F401
from separator.utils.typecheck_shim import beartype

from beartype.typing import Tuple, Optional, List, Callable  # noqa: F401  (resolve the text annotations)

from rotary_embedding_torch import RotaryEmbedding

from separator.models.roformers import _bands
from separator.models.roformers._bands import BandSplit
# This network's `MLP` counts its linear layers in `depth`, one more than its
# hidden layers: `depth` 2 is one hidden layer.
from separator.models.roformers._bands import mlp_of_linear_layers as MLP
from separator.models.roformers._layers import (  # noqa: F401  (exists, l2norm, pack_one, unpack_one: module names)
    Attention,
    FeedForward,
    LinearAttention,
    RMSNorm,
    Transformer,
    default,
    exists,
    l2norm,
    pack_one,
    unpack_one,
)
from separator.models.roformers._rows import (
    DEFAULT_FREQS_PER_BANDS,
    _check_band_widths,
    _count_stft_bins,
    _stft_kwargs,
)
from separator.models.roformers._stack import (
    _band_split_and_mask_estimators,
    _band_split_and_transform,
    _estimate_masks,
    _transformer_layers,
)


class MaskEstimator(_bands.MaskEstimator):
    """One head per band: this module's MLP to twice the band's width, halved again by the library's gated unit."""

    mlp = staticmethod(MLP)
    glu_cls = nn.GLU


class StripeNetOldNoSTFT(Module):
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
        freqs_per_bands: Tuple[int, ...] = DEFAULT_FREQS_PER_BANDS,
        dim_head=64,
        heads=8,
        attn_dropout=0.0,
        ff_dropout=0.0,
        flash_attn=True,
        dim_freqs_in=1025,
        stft_n_fft=2048,
        stft_hop_length=512,
        stft_win_length=2048,
        stft_normalized=False,
        stft_window_fn: Optional[Callable] = None,
        mask_estimator_depth=2,
        multi_stft_resolution_loss_weight=1.0,
        multi_stft_resolutions_window_sizes: Tuple[int, ...] = (4096, 2048, 1024, 512, 256),
        multi_stft_hop_size=147,
        multi_stft_normalized=False,
        multi_stft_window_fn: Callable = torch.hann_window,
        mlp_expansion_factor=4,
        use_torch_checkpoint=False,
        skip_connection=False,
    ):
        super().__init__()

        self.stereo = stereo
        self.audio_channels = 2 if stereo else 1
        self.num_stems = num_stems
        self.use_torch_checkpoint = use_torch_checkpoint
        self.skip_connection = skip_connection

        time_rotary_embed = RotaryEmbedding(dim=dim_head)
        freq_rotary_embed = RotaryEmbedding(dim=dim_head)
        self.layers = _transformer_layers(
            Transformer,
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
            norm_output=False,
        )

        self.final_norm = RMSNorm(dim)

        self.stft_kwargs = _stft_kwargs(stft_n_fft, stft_hop_length, stft_win_length, stft_normalized)
        self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)

        _check_band_widths(freqs_per_bands, _count_stft_bins(self.stft_kwargs, stft_win_length))

        freqs_per_bands_with_complex = tuple(2 * f * self.audio_channels for f in freqs_per_bands)
        self.band_split, self.mask_estimators = _band_split_and_mask_estimators(
            BandSplit,
            MaskEstimator,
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

    def forward(self, x):
        """Masks (b, stems, rows, frames, 2) for band-split features (b, frames, features)."""
        x = _band_split_and_transform(self, x)

        x = self.final_norm(x)

        return _estimate_masks(self, x)
