"""Spectral front and back ends of the RoFormer networks that take spectrograms.

Each processor turns audio into the spectrogram rows its network reads
(`stft`) and the network's complex masks back into audio (`istft`).  The
spectrogram of the latest `stft` is kept on the instance for the following
`istft`, so one processor serves one stft -> network -> istft sequence at a
time.  On MPS and DirectML the complex arithmetic runs on float32 CPU copies.
"""

import math  # noqa: F401
from functools import partial

import torch
import torch.nn.functional as F  # noqa: F401
from beartype.typing import Callable, List, Optional, Tuple  # noqa: F401
from einops import pack, rearrange, reduce, repeat, unpack  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401
from librosa import filters
from torch import nn

from separator.models.roformers._layers import default, exists, pack_one, unpack_one  # noqa: F401  (module names)
from separator.models.roformers._rows import (
    DEFAULT_FREQS_PER_BANDS,
    _as_complex,
    _average_band_masks,
    _check_band_widths,
    _check_channels,
    _count_stft_bins,
    _istft_rows,
    _mel_band_table,
    _stft_kwargs,
    _stft_rows,
)


def _requires_cpu_complex_ops(device: torch.device) -> bool:
    """True for back ends whose complex-tensor support is unreliable (MPS, DirectML)."""
    return device.type in ("mps", "privateuseone")


class BS_roformer_processor(nn.Module):
    """STFT rows for the band-split network: every bin of every channel, frequency-major."""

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
        use_shared_bias=False,
    ):
        super().__init__()

        self.stft_kwargs = _stft_kwargs(stft_n_fft, stft_hop_length, stft_win_length, stft_normalized)
        self.num_stems = num_stems
        self.stereo = stereo
        self.audio_channels = 2 if stereo else 1
        self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)

        _check_band_widths(freqs_per_bands, _count_stft_bins(self.stft_kwargs, stft_win_length))

        self.multi_stft_resolution_loss_weight = multi_stft_resolution_loss_weight
        self.multi_stft_resolutions_window_sizes = multi_stft_resolutions_window_sizes
        self.multi_stft_n_fft = stft_n_fft
        self.multi_stft_window_fn = multi_stft_window_fn
        self.multi_stft_kwargs = dict(hop_length=multi_stft_hop_size, normalized=multi_stft_normalized)

        self.stft_repr = None

    def stft(self, raw_audio, target=None, return_loss_breakdown=False):
        device = raw_audio.device
        on_cpu = _requires_cpu_complex_ops(device)

        if raw_audio.ndim == 2:
            raw_audio = rearrange(raw_audio, "b t -> b 1 t")
        _check_channels(self.stereo, raw_audio.shape[1])

        self.audio_length = raw_audio.shape[-1]
        self.stft_window = self.stft_window_fn(device=device)
        self.stft_repr = _stft_rows(raw_audio, self.stft_window, self.stft_kwargs, on_cpu)
        return self.stft_repr

    def istft(self, mask):
        device = mask.device
        on_cpu = _requires_cpu_complex_ops(device)

        spec = _as_complex(rearrange(self.stft_repr, "b f t c -> b 1 f t c"), on_cpu)
        spec = spec * _as_complex(mask, on_cpu)
        return _istft_rows(
            spec,
            self.stft_window,
            self.stft_kwargs,
            self.audio_length,
            self.audio_channels,
            self.num_stems,
            device,
            on_cpu,
        )


class Melsplit_net_processor(nn.Module):
    """STFT rows for the mel-band network: each mel band's bins, a shared bin once per band."""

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

        self.stft_repr = None
        self.stereo = stereo
        self.audio_channels = 2 if stereo else 1
        self.num_stems = num_stems
        self.use_torch_checkpoint = use_torch_checkpoint
        self.skip_connection = skip_connection

        self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)
        self.stft_kwargs = _stft_kwargs(stft_n_fft, stft_hop_length, stft_win_length, stft_normalized)

        freqs = _count_stft_bins(self.stft_kwargs, stft_win_length)

        bands = _mel_band_table(filters.mel(sr=sample_rate, n_fft=stft_n_fft, n_mels=num_bands), num_bands, freqs, stereo)
        self.freq_indices, self.freqs_per_band, self.num_freqs_per_band, self.num_bands_per_freq = bands

        self.match_input_audio_length = match_input_audio_length
        self.batch = None
        self.channels = None

    def stft(self, raw_audio, target=None, return_loss_breakdown=False):
        device = raw_audio.device
        requires_complex_ops_on_cpu = _requires_cpu_complex_ops(device)

        if self.freq_indices.device != device:
            self.freq_indices = self.freq_indices.to(device)
            self.freqs_per_band = self.freqs_per_band.to(device)
            self.num_freqs_per_band = self.num_freqs_per_band.to(device)
            self.num_bands_per_freq = self.num_bands_per_freq.to(device)

        if raw_audio.ndim == 2:
            raw_audio = rearrange(raw_audio, "b t -> b 1 t")

        batch, channels, raw_audio_length = raw_audio.shape
        self.batch = batch
        self.channels = channels
        self.istft_length = raw_audio_length if self.match_input_audio_length else None

        _check_channels(self.stereo, channels)

        self.stft_window = self.stft_window_fn(device=device)
        self.stft_repr = _stft_rows(
            raw_audio, self.stft_window, self.stft_kwargs, requires_complex_ops_on_cpu
        )

        batch_arange = torch.arange(batch, device=device)[..., None]
        return self.stft_repr[batch_arange, self.freq_indices]

    def istft(self, masks):
        device = masks.device
        requires_complex_ops_on_cpu = _requires_cpu_complex_ops(device)

        if self.stft_repr.device != device:
            self.stft_repr = self.stft_repr.to(device)
            self.freq_indices = self.freq_indices.to(device)
            self.num_bands_per_freq = self.num_bands_per_freq.to(device)
            self.stft_window = self.stft_window.to(device)

        stft_repr = _as_complex(
            rearrange(self.stft_repr, "b f t c -> b 1 f t c"), requires_complex_ops_on_cpu
        )
        masks = _as_complex(masks, requires_complex_ops_on_cpu).type(stft_repr.dtype)

        if requires_complex_ops_on_cpu:
            freq_indices = self.freq_indices.cpu()
            num_bands_per_freq = self.num_bands_per_freq.cpu()
        else:
            freq_indices = self.freq_indices.to(device)
            num_bands_per_freq = self.num_bands_per_freq

        masks_averaged = _average_band_masks(
            stft_repr,
            masks,
            freq_indices,
            num_bands_per_freq,
            batch=self.batch,
            num_stems=self.num_stems,
            channels=self.channels,
        )

        return _istft_rows(
            stft_repr * masks_averaged,
            self.stft_window,
            self.stft_kwargs,
            self.istft_length,
            self.audio_channels,
            self.num_stems,
            device,
            requires_complex_ops_on_cpu,
        )
