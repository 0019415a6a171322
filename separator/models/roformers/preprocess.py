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
from einops import pack, rearrange, reduce, repeat, unpack
from einops.layers.torch import Rearrange  # noqa: F401
from librosa import filters
from torch import nn

_STEREO_MESSAGE = (
    "stereo needs to be set to True if passing in audio signal that is stereo "
    "(channel dimension of 2). also need to be False if mono (channel dimension of 1)"
)


def exists(val):
    return val is not None


def default(v, d):
    return v if exists(v) else d


def pack_one(t, pattern):
    return pack([t], pattern)


def unpack_one(t, ps, pattern):
    return unpack(t, ps, pattern)[0]


def _requires_cpu_complex_ops(device: torch.device) -> bool:
    """True for back ends whose complex-tensor support is unreliable (MPS, DirectML)."""
    return device.type in ("mps", "privateuseone")


# Widths in STFT bins of the band-split network's 62 bands, lowest first; they sum to 1025.
DEFAULT_FREQS_PER_BANDS = (
    (2,) * 24 + (4,) * 12 + (12,) * 8 + (24,) * 8 + (48,) * 8 + (128, 129)
)


def _stft_kwargs(n_fft, hop_length, win_length, normalized):
    return dict(n_fft=n_fft, hop_length=hop_length, win_length=win_length, normalized=normalized)


def _count_stft_bins(stft_kwargs, win_length):
    """Bin count of the one-sided STFT these settings produce, measured on a probe signal."""
    probe = torch.stft(
        torch.randn(1, 4096), **stft_kwargs, window=torch.ones(win_length), return_complex=True
    )
    return probe.shape[1]


def _stft_rows(raw_audio, window, stft_kwargs, on_cpu):
    """STFT of (batch, channels, samples) audio as (batch, bins x channels, frames, 2) rows.

    Row f * channels + c holds bin f of channel c; the last axis is (real, imaginary).
    """
    device = raw_audio.device
    raw_audio, packed_shape = pack_one(raw_audio, "* t")
    if on_cpu:
        spec = torch.stft(
            raw_audio.cpu().to(torch.float32), **stft_kwargs, window=window.cpu(), return_complex=True
        )
        spec = torch.view_as_real(spec).to(device)
    else:
        spec = torch.view_as_real(
            torch.stft(raw_audio, **stft_kwargs, window=window, return_complex=True)
        )
    spec = unpack_one(spec, packed_shape, "* f t c")
    return rearrange(spec, "b s f t c -> b (f s) t c")


def _istft_rows(spec, window, stft_kwargs, length, audio_channels, num_stems, device, on_cpu):
    """Invert complex (batch, stems, bins x channels, frames) rows to (batch, stems, channels, samples).

    The stem axis is dropped when there is a single stem.
    """
    spec = rearrange(spec, "b n (f s) t -> (b n s) f t", s=audio_channels)
    audio = torch.istft(
        spec,
        **stft_kwargs,
        window=window.cpu() if on_cpu else window,
        return_complex=False,
        length=length,
    )
    if on_cpu:
        audio = audio.to(device)
    audio = rearrange(audio, "(b n s) t -> b n s t", s=audio_channels, n=num_stems)
    if num_stems == 1:
        audio = rearrange(audio, "b 1 s t -> b s t")
    return audio


def _as_complex(t, on_cpu):
    """Complex view of a (..., 2) real tensor, on a float32 CPU copy when `on_cpu`."""
    if on_cpu:
        t = t.cpu().to(torch.float32)
    return torch.view_as_complex(t)


def _check_channels(stereo, channels):
    assert (not stereo and channels == 1) or (stereo and channels == 2), _STEREO_MESSAGE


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

        freqs = _count_stft_bins(self.stft_kwargs, stft_win_length)
        assert len(freqs_per_bands) > 1
        assert sum(freqs_per_bands) == freqs, (
            f"the number of freqs in the bands must equal {freqs} based on the STFT settings, "
            f"but got {sum(freqs_per_bands)}"
        )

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

        mel_filter_bank = torch.from_numpy(
            filters.mel(sr=sample_rate, n_fft=stft_n_fft, n_mels=num_bands)
        )
        # The triangles vanish at both ends of the spectrum; pin the edge bins to the edge bands.
        mel_filter_bank[0, 0] = 1.0
        mel_filter_bank[-1, -1] = 1.0

        freqs_per_band = mel_filter_bank > 0
        assert freqs_per_band.any(dim=0).all(), "all frequencies need to be covered by all bands for now"

        # Bins of band 0 ascending, then band 1, ...; a bin in k bands appears k times.
        freq_indices = repeat(torch.arange(freqs), "f -> b f", b=num_bands)[freqs_per_band]
        if stereo:
            freq_indices = repeat(freq_indices, "f -> f s", s=2) * 2 + torch.arange(2)
            freq_indices = rearrange(freq_indices, "f s -> (f s)")

        self.freq_indices = freq_indices
        self.freqs_per_band = freqs_per_band
        self.num_freqs_per_band = reduce(freqs_per_band, "b f -> b", "sum")
        self.num_bands_per_freq = reduce(freqs_per_band, "b f -> f", "sum")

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

        # Sum the band masks that land on each row, then divide by the row's band count.
        scatter_indices = repeat(
            freq_indices, "f -> b n f t", b=self.batch, n=self.num_stems, t=stft_repr.shape[-1]
        )
        stft_repr_expanded_stems = repeat(stft_repr, "b 1 ... -> b n ...", n=self.num_stems)
        masks_summed = torch.zeros_like(stft_repr_expanded_stems).scatter_add_(2, scatter_indices, masks)

        denom = repeat(num_bands_per_freq, "f -> (f r) 1", r=self.channels)
        masks_averaged = masks_summed / denom.clamp(min=1e-8)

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
