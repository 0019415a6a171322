"""Spectrum rows: the STFT layout the RoFormer networks and their processors share, and the mel bands over it.

Row f * channels + c of a spectrogram holds bin f of channel c, its last axis
(real, imaginary).  Here are the STFT and its inverse in that layout, the
checks of channel count and band widths against the STFT settings, the mel
band table (which rows every mel band gathers) and the folding of the bands'
masks back onto the rows.
"""

from typing import NamedTuple

import torch
from einops import rearrange, reduce, repeat
from torch import Tensor

from separator.models.roformers._layers import pack_one, unpack_one

# spectrogram rows

# Widths in STFT bins of the band-split network's 62 bands, lowest first; they sum to 1025.
DEFAULT_FREQS_PER_BANDS = (2,) * 24 + (4,) * 12 + (12,) * 8 + (24,) * 8 + (48,) * 8 + (128, 129)

_STEREO_MESSAGE = (
    "stereo needs to be set to True if passing in audio signal that is stereo "
    "(channel dimension of 2). also need to be False if mono (channel dimension of 1)"
)


def _check_channels(stereo, channels):
    assert (not stereo and channels == 1) or (stereo and channels == 2), _STEREO_MESSAGE


def _stft_kwargs(n_fft, hop_length, win_length, normalized):
    return dict(n_fft=n_fft, hop_length=hop_length, win_length=win_length, normalized=normalized)


def _count_stft_bins(stft_kwargs, window_length):
    """Bin count of the one-sided STFT these settings produce, measured on a probe signal.

    The probe window has `window_length` ones; the STFT rejects a length other than its `win_length`.
    """
    probe = torch.stft(
        torch.randn(1, 4096), **stft_kwargs, window=torch.ones(window_length), return_complex=True
    )
    return probe.shape[1]


def _check_band_widths(freqs_per_bands, freqs):
    assert len(freqs_per_bands) > 1
    assert sum(freqs_per_bands) == freqs, (
        f"the number of freqs in the bands must equal {freqs} based on the STFT settings, "
        f"but got {sum(freqs_per_bands)}"
    )


def _stft_rows(raw_audio, window, stft_kwargs, on_cpu=False):
    """STFT of (batch, channels, samples) audio as (batch, bins x channels, frames, 2) rows.

    Row f * channels + c holds bin f of channel c; the last axis is (real, imaginary).
    With `on_cpu` the transform runs on a float32 CPU copy and the result returns to the audio's device.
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


def _istft_rows(spec, window, stft_kwargs, length, audio_channels, num_stems, device, on_cpu=False):
    """Invert complex (batch, stems, bins x channels, frames) rows to (batch, stems, channels, samples).

    The stem axis is dropped when there is a single stem.  With `on_cpu` the
    rows are on the CPU and the audio is moved to `device`.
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


# mel bands


class MelBandTable(NamedTuple):
    freq_indices: Tensor  # spectrogram rows of band 0 ascending, then band 1, ...
    freqs_per_band: Tensor  # (bands, bins) membership
    num_freqs_per_band: Tensor  # bins of each band
    num_bands_per_freq: Tensor  # bands holding each bin


def _mel_band_table(mel_filter_bank, num_bands, freqs, stereo):
    """Band membership and gather indices from a (bands, bins) mel filter bank (a NumPy array).

    A bin belongs to every band whose filter is positive there, so a bin in k
    bands is gathered k times.  The triangles vanish at both ends of the
    spectrum: the lowest bin is pinned to the first band and the highest to
    the last, in the given array itself.
    """
    mel_filter_bank = torch.from_numpy(mel_filter_bank)
    mel_filter_bank[0, 0] = 1.0
    mel_filter_bank[-1, -1] = 1.0

    freqs_per_band = mel_filter_bank > 0
    assert freqs_per_band.any(dim=0).all(), "all frequencies need to be covered by all bands for now"

    freq_indices = repeat(torch.arange(freqs), "f -> b f", b=num_bands)[freqs_per_band]
    if stereo:
        # Bin f becomes rows 2f and 2f + 1: the rows are frequency-major, channel-minor.
        freq_indices = repeat(freq_indices, "f -> f s", s=2) * 2 + torch.arange(2)
        freq_indices = rearrange(freq_indices, "f s -> (f s)")

    return MelBandTable(
        freq_indices,
        freqs_per_band,
        reduce(freqs_per_band, "b f -> b", "sum"),
        reduce(freqs_per_band, "b f -> f", "sum"),
    )


def _average_band_masks(
    stft_repr, masks, freq_indices, num_bands_per_freq, *, batch, num_stems, channels, scatter_on_cpu=False
):
    """Fold complex band masks (b, stems, gathered rows, t) back onto the spectrogram rows of `stft_repr`.

    The masks landing on a row are summed, then divided by the number of
    bands holding the row's bin.  With `scatter_on_cpu` the summing runs on
    the CPU and its result returns to the spectrogram's device.
    """
    scatter_indices = repeat(freq_indices, "f -> b n f t", b=batch, n=num_stems, t=stft_repr.shape[-1])
    stft_repr_expanded_stems = repeat(stft_repr, "b 1 ... -> b n ...", n=num_stems)
    if scatter_on_cpu:
        masks_summed = (
            torch.zeros_like(stft_repr_expanded_stems, device="cpu")
            .scatter_add_(2, scatter_indices.cpu(), masks.cpu())
            .to(stft_repr.device)
        )
    else:
        masks_summed = torch.zeros_like(stft_repr_expanded_stems).scatter_add_(2, scatter_indices, masks)

    denom = repeat(num_bands_per_freq, "f -> (f r) 1", r=channels)
    return masks_summed / denom.clamp(min=1e-8)

