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

from functools import partial  # noqa: F401

import torch
from torch import nn, einsum, Tensor  # noqa: F401  (einsum, Tensor: part of the module's namespace)
from torch.nn import Module, ModuleList
import torch.nn.functional as F
from torch.utils.checkpoint import checkpoint  # noqa: F401

from separator.models.roformers.attend import Attend

from beartype.typing import Tuple, Optional, List, Callable  # noqa: F401  (resolve the text annotations)
from separator.utils.typecheck_shim import beartype

from rotary_embedding_torch import RotaryEmbedding  # noqa: F401

from einops import rearrange, pack, unpack, reduce, repeat  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from librosa import filters

from separator.models.roformers._blocks import (  # noqa: F401  (exists, default, l2norm, pack_one, unpack_one: module names)
    _average_band_masks,
    _band_split_and_transform,
    _check_channels,
    _estimate_masks,
    _istft_rows,
    _stft_rows,
    default,
    exists,
    l2norm,
    pack_one,
    unpack_one,
)
from separator.models.roformers.melsplit_net_no_stft import (  # noqa: F401  (shared building blocks)
    MLP,
    FeedForward,
    LinearAttention,
    RMSNorm,
    _build_mel_band_network,
    pad_at_dim,
)


def _is_mps_device(device) -> bool:
    return "mps" in device.type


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
        _build_mel_band_network(
            self,
            transformer_cls=Transformer,
            band_split_cls=BandSplit,
            mask_estimator_cls=MaskEstimator,
            mel_filters=filters.mel,
            probe_window_length=stft_win_length,
            dim=dim,
            depth=depth,
            stereo=stereo,
            num_stems=num_stems,
            time_transformer_depth=time_transformer_depth,
            freq_transformer_depth=freq_transformer_depth,
            linear_transformer_depth=linear_transformer_depth,
            num_bands=num_bands,
            dim_head=dim_head,
            heads=heads,
            attn_dropout=attn_dropout,
            ff_dropout=ff_dropout,
            flash_attn=flash_attn,
            sample_rate=sample_rate,
            stft_n_fft=stft_n_fft,
            stft_hop_length=stft_hop_length,
            stft_win_length=stft_win_length,
            stft_normalized=stft_normalized,
            stft_window_fn=stft_window_fn,
            mask_estimator_depth=mask_estimator_depth,
            multi_stft_resolution_loss_weight=multi_stft_resolution_loss_weight,
            multi_stft_resolutions_window_sizes=multi_stft_resolutions_window_sizes,
            multi_stft_hop_size=multi_stft_hop_size,
            multi_stft_normalized=multi_stft_normalized,
            multi_stft_window_fn=multi_stft_window_fn,
            match_input_audio_length=match_input_audio_length,
            mlp_expansion_factor=mlp_expansion_factor,
            use_torch_checkpoint=use_torch_checkpoint,
            skip_connection=skip_connection,
        )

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

        _check_channels(self.stereo, channels)

        # spectrogram rows numbered bin * channels + channel

        # The transform runs in float32 at least, whatever precision the
        # layers run in; the band features are cast to the layers' dtype below.
        stft_window = self.stft_window_fn(device=device)
        stft_repr = _stft_rows(raw_audio.to(torch.promote_types(raw_audio.dtype, torch.float32)), stft_window,
                               self.stft_kwargs)

        # gather the rows of every band, band after band

        batch_arange = torch.arange(batch, device=device)[..., None]
        x = stft_repr[batch_arange, self.freq_indices]

        x = rearrange(x, "b f t c -> b t (f c)")
        x = x.to(next(self.parameters()).dtype)

        x = _band_split_and_transform(self, x)

        num_stems = len(self.mask_estimators)
        masks = _estimate_masks(self, x)

        # fold the band masks back onto the spectrogram rows, averaging each
        # row over the bands that hold it; for MPS inputs the complex
        # scatter-add runs on the CPU

        stft_repr = torch.view_as_complex(rearrange(stft_repr, "b f t c -> b 1 f t c"))
        masks = torch.view_as_complex(masks).type(stft_repr.dtype)

        masks_averaged = _average_band_masks(
            stft_repr,
            masks,
            self.freq_indices,
            self.num_bands_per_freq,
            batch=batch,
            num_stems=num_stems,
            channels=channels,
            scatter_on_cpu=_is_mps_device(device),
        )

        recon_audio = _istft_rows(
            stft_repr * masks_averaged,
            stft_window,
            self.stft_kwargs,
            istft_length,
            self.audio_channels,
            num_stems,
            device,
        )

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
