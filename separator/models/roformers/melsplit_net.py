"""Mel-Band RoFormer network that carries its own STFT.

`MelsplitNet` takes raw audio, computes its STFT, gathers the spectrogram rows
of every mel band (a bin shared by several overlapping bands is gathered once
per band), runs the band-split time/frequency transformer stack and one mask
estimator per stem, averages the masks of each bin over the bands that hold
it, applies them to the mixture and inverts the STFT.  Given a target, the
same call returns the training loss instead: waveform L1 plus a weighted
multi-resolution STFT L1.

The blocks here are the plain shared ones: every operation runs on the
whole batch at once, with no device-specific paths.  The norm, feed-forward,
linear attention and mask MLP are those the network whose STFT lies outside
it also runs; the attention, transformer, band split and mask estimator are
the plain ones that network subclasses.  Both networks inherit one
constructor (`MelBandNetwork`); only the block classes and the window of
the bin-count probe differ.

Attribute names, list nesting and parameter shapes are the checkpoint format.
"""

from __future__ import annotations

from functools import partial  # noqa: F401

import torch
from torch import nn, einsum, Tensor  # noqa: F401  (nn, einsum, Tensor: part of the module's namespace)
from torch.nn import Module, ModuleList  # noqa: F401
import torch.nn.functional as F
from torch.utils.checkpoint import checkpoint  # noqa: F401

from separator.models.roformers.attend import Attend  # noqa: F401

from beartype.typing import Tuple, Optional, List, Callable  # noqa: F401  (part of the module's namespace)
from separator.utils.typecheck_shim import beartype  # noqa: F401

from rotary_embedding_torch import RotaryEmbedding  # noqa: F401

from einops import rearrange, pack, unpack, reduce, repeat  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from librosa import filters

from separator.models.roformers._bands import BandSplit, MaskEstimator  # noqa: F401  (the plain blocks it runs)
from separator.models.roformers._bands import mlp_of_hidden_layers as MLP  # noqa: F401  (the module's MLP)
from separator.models.roformers._layers import (  # noqa: F401  (exists, default, l2norm, pack_one, unpack_one: module names)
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
from separator.models.roformers._rows import _average_band_masks, _check_channels, _istft_rows, _stft_rows
from separator.models.roformers._stack import MelBandNetwork, _band_split_and_transform, _estimate_masks
from separator.models.roformers.melsplit_net_no_stft import pad_at_dim  # noqa: F401  (a module name)


def _is_mps_device(device) -> bool:
    return "mps" in device.type


# main class


class MelsplitNet(MelBandNetwork):
    """Mel-Band RoFormer from raw audio to raw audio, over the plain blocks."""

    def _mel_filter_bank(self, **kwargs):
        return filters.mel(**kwargs)

    def _probe_window_length(self, stft_n_fft, stft_win_length):
        return stft_win_length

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
