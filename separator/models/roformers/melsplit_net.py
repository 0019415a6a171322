"""Mel-Band RoFormer network that carries its own STFT.

`MelsplitNet` takes raw audio, computes its STFT, gathers the spectrogram rows
of every mel band (a bin shared by several overlapping bands is gathered once
per band), runs the band-split time/frequency transformer stack and one mask
estimator per stem, averages the masks of each bin over the bands that hold
it, applies them to the mixture and inverts the STFT.  Given a target, the
same call returns the training loss instead: waveform L1 plus a weighted
multi-resolution STFT L1.

The blocks here are the plain ones: every operation runs on the whole batch
at once, with no device-specific paths.  Norm, feed-forward, linear attention
and the mask MLP are those of the network whose STFT lies outside it; the
attention, transformer, band split and mask estimator are this module's own.

Attribute names, list nesting and parameter shapes are the checkpoint format.
"""

from __future__ import annotations

from functools import partial

import torch
from torch import nn, einsum, Tensor  # noqa: F401  (einsum, Tensor: part of the module's namespace)
from torch.nn import Module, ModuleList
import torch.nn.functional as F
from torch.utils.checkpoint import checkpoint

from separator.models.roformers.attend import Attend

from beartype.typing import Tuple, Optional, List, Callable  # noqa: F401  (resolve the text annotations)
from separator.utils.typecheck_shim import beartype

from rotary_embedding_torch import RotaryEmbedding

from einops import rearrange, pack, unpack, reduce, repeat  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from librosa import filters

from separator.models.roformers.melsplit_net_no_stft import (  # noqa: F401  (shared building blocks)
    MLP,
    FeedForward,
    LinearAttention,
    RMSNorm,
    default,
    exists,
    l2norm,
    pack_one,
    pad_at_dim,
    unpack_one,
)


def _is_mps_device(device) -> bool:
    return "mps" in device.type


def _checkpointed(use_torch_checkpoint, module, x):
    """Call `module` on `x`, under non-reentrant activation checkpointing when asked."""
    if use_torch_checkpoint:
        return checkpoint(module, x, use_reentrant=False)
    return module(x)


def _band_split_and_transform(net, x):
    """Band features (b, t, features) -> band embeddings (b, t, bands, d) after all layers.

    Shared by the networks of this family: `net` provides `band_split`,
    `layers`, `skip_connection` and `use_torch_checkpoint`.  A layer holds
    (time, frequency) transformers, or (linear, time, frequency).  With skip
    connections every earlier layer's output is added to a layer's input,
    after its linear transformer.
    """
    run = partial(_checkpointed, net.use_torch_checkpoint)

    x = run(net.band_split, x)

    store = [None] * len(net.layers)
    for i, transformer_block in enumerate(net.layers):
        if len(transformer_block) == 3:
            linear_transformer, time_transformer, freq_transformer = transformer_block

            x, ft_ps = pack_one(x, "b * d")
            x = run(linear_transformer, x)
            x = unpack_one(x, ft_ps, "b * d")
        else:
            time_transformer, freq_transformer = transformer_block

        if net.skip_connection:
            for j in range(i):
                x = x + store[j]

        x = rearrange(x, "b t f d -> b f t d")
        x, ps = pack_one(x, "* t d")
        x = run(time_transformer, x)
        x = unpack_one(x, ps, "* t d")

        x = rearrange(x, "b f t d -> b t f d")
        x, ps = pack_one(x, "* f d")
        x = run(freq_transformer, x)
        x = unpack_one(x, ps, "* f d")

        if net.skip_connection:
            store[i] = x

    return x


def _estimate_masks(net, x):
    """Band embeddings (b, t, bands, d) -> masks (b, stems, rows, t, 2)."""
    masks = torch.stack([_checkpointed(net.use_torch_checkpoint, fn, x) for fn in net.mask_estimators], dim=1)
    return rearrange(masks, "b n t (f c) -> b n f t c", c=2)


# attention


class Attention(Module):
    """Gated multi-head self-attention; queries and keys rotated by position when a rotary embedding is given."""

    def __init__(self, dim, heads=8, dim_head=64, dropout=0.0, rotary_embed=None, flash=True):
        super().__init__()
        self.heads = heads
        self.scale = dim_head**-0.5
        dim_inner = heads * dim_head

        self.rotary_embed = rotary_embed

        self.attend = Attend(flash=flash, dropout=dropout)

        self.norm = RMSNorm(dim)
        self.to_qkv = nn.Linear(dim, dim_inner * 3, bias=False)

        self.to_gates = nn.Linear(dim, heads)

        self.to_out = nn.Sequential(nn.Linear(dim_inner, dim, bias=False), nn.Dropout(dropout))

    def forward(self, x):
        x = self.norm(x)

        q, k, v = rearrange(self.to_qkv(x), "b n (qkv h d) -> qkv b h n d", qkv=3, h=self.heads)

        if exists(self.rotary_embed):
            q = self.rotary_embed.rotate_queries_or_keys(q)
            k = self.rotary_embed.rotate_queries_or_keys(k)

        out = self.attend(q, k, v)

        gates = self.to_gates(x)
        out = out * rearrange(gates, "b n h -> b h n 1").sigmoid()

        out = rearrange(out, "b h n d -> b n (h d)")
        return self.to_out(out)


class Transformer(Module):
    def __init__(
        self,
        *,
        dim,
        depth,
        dim_head=64,
        heads=8,
        attn_dropout=0.0,
        ff_dropout=0.0,
        ff_mult=4,
        norm_output=True,
        rotary_embed=None,
        flash_attn=True,
        linear_attn=False,
    ):
        super().__init__()
        self.layers = ModuleList([])

        for _ in range(depth):
            if linear_attn:
                attn = LinearAttention(dim=dim, dim_head=dim_head, heads=heads, dropout=attn_dropout, flash=flash_attn)
            else:
                attn = Attention(
                    dim=dim,
                    dim_head=dim_head,
                    heads=heads,
                    dropout=attn_dropout,
                    rotary_embed=rotary_embed,
                    flash=flash_attn,
                )

            self.layers.append(ModuleList([attn, FeedForward(dim=dim, mult=ff_mult, dropout=ff_dropout)]))

        self.norm = RMSNorm(dim) if norm_output else nn.Identity()

    def forward(self, x):
        for attn, ff in self.layers:
            x = attn(x) + x
            x = ff(x) + x

        return self.norm(x)


# band split and mask estimation


class BandSplit(Module):
    """Cuts the last axis into consecutive bands and embeds each band to `dim`."""

    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...]):
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_features = ModuleList([])

        for dim_in in dim_inputs:
            self.to_features.append(nn.Sequential(RMSNorm(dim_in), nn.Linear(dim_in, dim)))

    def forward(self, x):
        bands = x.split(self.dim_inputs, dim=-1)
        outs = [to_feature(band) for band, to_feature in zip(bands, self.to_features)]
        return torch.stack(outs, dim=-2)


class MaskEstimator(Module):
    """One head per band: an MLP to twice the band's width, halved again by a gated linear unit."""

    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...], depth, mlp_expansion_factor=4):
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_freqs = ModuleList([])
        dim_hidden = dim * mlp_expansion_factor

        for dim_in in dim_inputs:
            mlp = nn.Sequential(MLP(dim, dim_in * 2, dim_hidden=dim_hidden, depth=depth), nn.GLU(dim=-1))
            self.to_freqs.append(mlp)

    def forward(self, x):
        outs = [mlp(band_features) for band_features, mlp in zip(x.unbind(dim=-2), self.to_freqs)]
        return torch.cat(outs, dim=-1)


# main class


class MelsplitNet(Module):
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
        super().__init__()

        self.stereo = stereo
        self.audio_channels = 2 if stereo else 1
        self.num_stems = num_stems
        self.use_torch_checkpoint = use_torch_checkpoint
        self.skip_connection = skip_connection

        self.layers = ModuleList([])

        transformer_kwargs = dict(
            dim=dim,
            heads=heads,
            dim_head=dim_head,
            attn_dropout=attn_dropout,
            ff_dropout=ff_dropout,
            flash_attn=flash_attn,
        )

        time_rotary_embed = RotaryEmbedding(dim=dim_head)
        freq_rotary_embed = RotaryEmbedding(dim=dim_head)

        for _ in range(depth):
            tran_modules = []
            if linear_transformer_depth > 0:
                tran_modules.append(Transformer(depth=linear_transformer_depth, linear_attn=True, **transformer_kwargs))
            tran_modules.append(
                Transformer(depth=time_transformer_depth, rotary_embed=time_rotary_embed, **transformer_kwargs)
            )
            tran_modules.append(
                Transformer(depth=freq_transformer_depth, rotary_embed=freq_rotary_embed, **transformer_kwargs)
            )
            self.layers.append(ModuleList(tran_modules))

        self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)

        self.stft_kwargs = dict(
            n_fft=stft_n_fft,
            hop_length=stft_hop_length,
            win_length=stft_win_length,
            normalized=stft_normalized,
        )

        freqs = torch.stft(
            torch.randn(1, 4096), **self.stft_kwargs, window=torch.ones(stft_win_length), return_complex=True
        ).shape[1]

        # A bin belongs to every band whose mel filter is positive there; the
        # lowest bin always goes to the first band and the highest to the last.
        mel_filter_bank = torch.from_numpy(filters.mel(sr=sample_rate, n_fft=stft_n_fft, n_mels=num_bands))
        mel_filter_bank[0, 0] = 1.0
        mel_filter_bank[-1, -1] = 1.0

        freqs_per_band = mel_filter_bank > 0
        assert freqs_per_band.any(dim=0).all(), "all frequencies need to be covered by all bands for now"

        repeated_freq_indices = repeat(torch.arange(freqs), "f -> b f", b=num_bands)
        freq_indices = repeated_freq_indices[freqs_per_band]

        if stereo:
            # Bin f is spectrogram rows 2f and 2f + 1 (frequency-major, channel-minor).
            freq_indices = repeat(freq_indices, "f -> f s", s=2)
            freq_indices = freq_indices * 2 + torch.arange(2)
            freq_indices = rearrange(freq_indices, "f s -> (f s)")

        self.register_buffer("freq_indices", freq_indices, persistent=False)
        self.register_buffer("freqs_per_band", freqs_per_band, persistent=False)

        num_freqs_per_band = reduce(freqs_per_band, "b f -> b", "sum")
        num_bands_per_freq = reduce(freqs_per_band, "b f -> f", "sum")

        self.register_buffer("num_freqs_per_band", num_freqs_per_band, persistent=False)
        self.register_buffer("num_bands_per_freq", num_bands_per_freq, persistent=False)

        freqs_per_bands_with_complex = tuple(2 * f * self.audio_channels for f in num_freqs_per_band.tolist())

        self.band_split = BandSplit(dim=dim, dim_inputs=freqs_per_bands_with_complex)

        self.mask_estimators = nn.ModuleList([])

        for _ in range(num_stems):
            mask_estimator = MaskEstimator(
                dim=dim,
                dim_inputs=freqs_per_bands_with_complex,
                depth=mask_estimator_depth,
                mlp_expansion_factor=mlp_expansion_factor,
            )

            self.mask_estimators.append(mask_estimator)

        self.multi_stft_resolution_loss_weight = multi_stft_resolution_loss_weight
        self.multi_stft_resolutions_window_sizes = multi_stft_resolutions_window_sizes
        self.multi_stft_n_fft = stft_n_fft
        self.multi_stft_window_fn = multi_stft_window_fn

        self.multi_stft_kwargs = dict(hop_length=multi_stft_hop_size, normalized=multi_stft_normalized)

        self.match_input_audio_length = match_input_audio_length

    def forward(self, raw_audio, target=None, return_loss_breakdown=False):
        """Separate raw audio (b, t) or (b, channels, t) into (b, stems, channels, t_out).

        With one stem the stem axis is dropped.  Given a target, returns the
        training loss instead, with its two terms when `return_loss_breakdown`.
        """
        device = raw_audio.device

        if raw_audio.ndim == 2:
            raw_audio = rearrange(raw_audio, "b t -> b 1 t")

        batch, channels, raw_audio_length = raw_audio.shape

        istft_length = raw_audio_length if self.match_input_audio_length else None

        assert (not self.stereo and channels == 1) or (self.stereo and channels == 2), (
            "stereo needs to be set to True if passing in audio signal that is stereo (channel dimension of 2). "
            "also need to be False if mono (channel dimension of 1)"
        )

        # spectrogram rows numbered bin * channels + channel

        raw_audio, batch_audio_channel_packed_shape = pack_one(raw_audio, "* t")

        stft_window = self.stft_window_fn(device=device)

        stft_repr = torch.stft(raw_audio, **self.stft_kwargs, window=stft_window, return_complex=True)
        stft_repr = torch.view_as_real(stft_repr)

        stft_repr = unpack_one(stft_repr, batch_audio_channel_packed_shape, "* f t c")
        stft_repr = rearrange(stft_repr, "b s f t c -> b (f s) t c")

        # gather the rows of every band, band after band

        batch_arange = torch.arange(batch, device=device)[..., None]
        x = stft_repr[batch_arange, self.freq_indices]

        x = rearrange(x, "b f t c -> b t (f c)")

        x = _band_split_and_transform(self, x)

        num_stems = len(self.mask_estimators)
        masks = _estimate_masks(self, x)

        # fold the band masks back onto the spectrogram rows, averaging each
        # row over the bands that hold it

        stft_repr = rearrange(stft_repr, "b f t c -> b 1 f t c")
        stft_repr = torch.view_as_complex(stft_repr)
        masks = torch.view_as_complex(masks)

        masks = masks.type(stft_repr.dtype)

        scatter_indices = repeat(self.freq_indices, "f -> b n f t", b=batch, n=num_stems, t=stft_repr.shape[-1])

        stft_repr_expanded_stems = repeat(stft_repr, "b 1 ... -> b n ...", n=num_stems)

        x_is_mps = _is_mps_device(device)
        if x_is_mps:
            # The complex scatter-add runs on the CPU for MPS inputs.
            masks_summed = (
                torch.zeros_like(stft_repr_expanded_stems, device="cpu")
                .scatter_add_(2, scatter_indices.cpu(), masks.cpu())
                .to(device)
            )
        else:
            masks_summed = torch.zeros_like(stft_repr_expanded_stems).scatter_add_(2, scatter_indices, masks)

        denom = repeat(self.num_bands_per_freq, "f -> (f r) 1", r=channels)

        masks_averaged = masks_summed / denom.clamp(min=1e-8)

        stft_repr = stft_repr * masks_averaged

        stft_repr = rearrange(stft_repr, "b n (f s) t -> (b n s) f t", s=self.audio_channels)

        recon_audio = torch.istft(
            stft_repr, **self.stft_kwargs, window=stft_window, return_complex=False, length=istft_length
        )

        recon_audio = rearrange(recon_audio, "(b n s) t -> b n s t", b=batch, s=self.audio_channels, n=num_stems)

        if num_stems == 1:
            recon_audio = rearrange(recon_audio, "b 1 s t -> b s t")

        if not exists(target):
            return recon_audio

        return self._loss(recon_audio, target, device, return_loss_breakdown)

    def _loss(self, recon_audio, target, device, return_loss_breakdown):
        """Waveform L1 plus the weighted sum of L1 losses between complex STFTs at several resolutions."""
        if self.num_stems > 1:
            assert target.ndim == 4 and target.shape[1] == self.num_stems

        if target.ndim == 2:
            target = rearrange(target, "... t -> ... 1 t")

        target = target[..., : recon_audio.shape[-1]]

        loss = F.l1_loss(recon_audio, target)

        multi_stft_resolution_loss = 0.0

        for window_size in self.multi_stft_resolutions_window_sizes:
            res_stft_kwargs = dict(
                n_fft=max(window_size, self.multi_stft_n_fft),
                win_length=window_size,
                return_complex=True,
                window=self.multi_stft_window_fn(window_size, device=device),
                **self.multi_stft_kwargs,
            )

            recon_Y = torch.stft(rearrange(recon_audio, "... s t -> (... s) t"), **res_stft_kwargs)
            target_Y = torch.stft(rearrange(target, "... s t -> (... s) t"), **res_stft_kwargs)

            multi_stft_resolution_loss = multi_stft_resolution_loss + F.l1_loss(recon_Y, target_Y)

        weighted_multi_resolution_loss = multi_stft_resolution_loss * self.multi_stft_resolution_loss_weight

        total_loss = loss + weighted_multi_resolution_loss

        if not return_loss_breakdown:
            return total_loss

        return total_loss, (loss, multi_stft_resolution_loss)
