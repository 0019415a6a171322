from types import SimpleNamespace

import librosa
import numpy as np
import pytest
import torch
from einops import EinopsError

from separator.models.roformers import preprocess
from separator.models.roformers.preprocess import (
    DEFAULT_FREQS_PER_BANDS,
    BS_roformer_processor,
    Melsplit_net_processor,
    _requires_cpu_complex_ops,
)

STEREO_MSG = (
    "stereo needs to be set to True if passing in audio signal that is stereo "
    "(channel dimension of 2). also need to be False if mono (channel dimension of 1)"
)

# A 16-point STFT (9 bins) with a hand-made three-band filter bank: bin 4 lies in all three
# bands, bins 3 and 5 in two, and the edge bins are left empty so only the pinning covers them.
SMALL_STFT = dict(stft_n_fft=16, stft_hop_length=4, stft_win_length=16)
SMALL_BANK = np.zeros((3, 9), dtype=np.float32)
SMALL_BANK[0, 1:5] = 0.5
SMALL_BANK[1, 3:6] = 0.5
SMALL_BANK[2, 4:8] = 0.5
SMALL_BANDS = [[0, 1, 2, 3, 4], [3, 4, 5], [4, 5, 6, 7, 8]]


def audio(*shape, seed=0, dtype=torch.float32):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


def reference_stft(signal, n_fft=2048, hop=512, win=2048):
    """Complex STFT (bins, frames) of one channel, computed without the processors."""
    return torch.stft(signal, n_fft, hop, win, window=torch.hann_window(win), return_complex=True)


def identity_masks(spec, num_stems=1):
    """1 + 0i masks for every stem in the row layout of `spec`."""
    masks = torch.zeros(spec.shape[0], num_stems, *spec.shape[1:])
    masks[..., 0] = 1.0
    return masks


@pytest.fixture
def small_bank(monkeypatch):
    calls = []

    def mel(**kwargs):
        calls.append(kwargs)
        return SMALL_BANK.copy()

    monkeypatch.setattr(librosa.filters, "mel", mel)
    return calls


@pytest.fixture
def complex_on_cpu(monkeypatch):
    """Route the processors through their MPS/DirectML branch while running on the CPU."""
    monkeypatch.setattr(preprocess, "_requires_cpu_complex_ops", lambda device: True)


# ---------------------------------------------------------------- module level


@pytest.mark.parametrize(
    "device, expected",
    [
        (torch.device("cpu"), False),
        (torch.device("cuda"), False),
        (torch.device("mps"), True),
        (torch.device("privateuseone"), True),
        (SimpleNamespace(type="mps"), True),
        (SimpleNamespace(type="MPS"), False),
    ],
)
def test_requires_cpu_complex_ops(device, expected):
    assert _requires_cpu_complex_ops(device) is expected


def test_default_band_table():
    assert len(DEFAULT_FREQS_PER_BANDS) == 62 and sum(DEFAULT_FREQS_PER_BANDS) == 1025
    starts = np.cumsum((0,) + DEFAULT_FREQS_PER_BANDS)
    # first bin of bands 25, 37, 45, 53, 61 and 62 (1-based band numbers)
    assert [starts[b - 1] for b in (25, 37, 45, 53, 61, 62)] == [48, 96, 192, 384, 768, 896]
    assert DEFAULT_FREQS_PER_BANDS[-2:] == (128, 129)


# ---------------------------------------------------------------- band-split processor: construction


def test_band_split_attributes():
    proc = BS_roformer_processor(64, depth=1, stereo=True, num_stems=6, stft_hop_length=441)
    assert list(proc.stft_kwargs.items()) == [
        ("n_fft", 2048), ("hop_length", 441), ("win_length", 2048), ("normalized", False)
    ]
    assert (proc.num_stems, proc.stereo, proc.audio_channels) == (6, True, 2)
    assert proc.multi_stft_kwargs == {"hop_length": 147, "normalized": False}
    assert proc.multi_stft_n_fft == 2048
    assert proc.stft_repr is None and not hasattr(proc, "audio_length")
    assert proc.state_dict() == {} and list(proc.parameters()) == []
    assert BS_roformer_processor(64, depth=1).audio_channels == 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(freqs_per_bands=(2,) * 512), "the number of freqs in the bands must equal 1025 based on the STFT settings, but got 1024"),
        (dict(freqs_per_bands=(1025,)), ""),
        (dict(stft_n_fft=512, stft_win_length=512, freqs_per_bands=(128, 128)), "the number of freqs in the bands must equal 257 based on the STFT settings, but got 256"),
    ],
)
def test_band_split_band_checks(kwargs, message):
    with pytest.raises(AssertionError) as info:
        BS_roformer_processor(64, depth=1, **kwargs)
    assert str(info.value) == message


def test_band_split_accepts_matching_custom_bands():
    proc = BS_roformer_processor(64, depth=1, stft_n_fft=512, stft_win_length=512, freqs_per_bands=(128, 129))
    assert proc.stft_kwargs["n_fft"] == 512


@pytest.mark.parametrize(
    "args, kwargs",
    [((), dict(depth=1)), ((64,), {}), ((64, 1), dict(depth=1)), ((64,), dict(depth=1, num_bands=60))],
)
def test_band_split_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        BS_roformer_processor(*args, **kwargs)


def test_band_split_accepts_every_network_keyword():
    BS_roformer_processor(
        dim=8, depth=1, stereo=True, num_stems=2, time_transformer_depth=1, freq_transformer_depth=1,
        linear_transformer_depth=0, dim_head=4, heads=2, attn_dropout=0.1, ff_dropout=0.1,
        flash_attn=False, dim_freqs_in=1025, mask_estimator_depth=1,
        multi_stft_resolution_loss_weight=1.0, multi_stft_resolutions_window_sizes=(4096,),
        multi_stft_hop_size=147, multi_stft_normalized=False, multi_stft_window_fn=torch.hann_window,
        mlp_expansion_factor=2, use_torch_checkpoint=False, skip_connection=False, use_shared_bias=True,
        stft_normalized=False, stft_window_fn=None,
    )


def test_window_longer_than_fft_passes_library_error():
    with pytest.raises(RuntimeError):
        BS_roformer_processor(64, depth=1, stft_win_length=4096)


# ---------------------------------------------------------------- band-split processor: stft / istft


def test_band_split_row_layout():
    x = audio(1, 2, 44100)
    proc = BS_roformer_processor(64, depth=1, stereo=True)
    spec = proc.stft(x)
    assert spec.shape == (1, 2050, 87, 2) and spec.dtype == torch.float32
    assert spec is proc.stft_repr and proc.audio_length == 44100
    for channel in range(2):
        expected = torch.view_as_real(reference_stft(x[0, channel]))
        torch.testing.assert_close(spec[0, channel::2], expected)


@pytest.mark.parametrize("samples", [44100, 4096, 4096 + 77])
@pytest.mark.parametrize("num_stems", [1, 6])
def test_band_split_identity_masks_reproduce_input(samples, num_stems):
    x = audio(2, 2, samples)
    proc = BS_roformer_processor(64, depth=1, stereo=True, num_stems=num_stems)
    out = proc.istft(identity_masks(proc.stft(x), num_stems))
    if num_stems == 1:
        assert out.shape == (2, 2, samples)
        torch.testing.assert_close(out, x, atol=1e-5, rtol=1e-5)
    else:
        assert out.shape == (2, num_stems, 2, samples)
        for stem in range(num_stems):
            torch.testing.assert_close(out[:, stem], x, atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize("num_stems, out_shape", [(1, (3, 1, 5000)), (3, (3, 3, 1, 5000))])
def test_band_split_mono(num_stems, out_shape):
    x = audio(3, 5000)
    proc = BS_roformer_processor(64, depth=1, num_stems=num_stems)
    spec = proc.stft(x)
    assert spec.shape == (3, 1025, 10, 2)
    torch.testing.assert_close(proc.stft(x[:, None]), spec)
    out = proc.istft(identity_masks(spec, num_stems))
    assert out.shape == out_shape
    torch.testing.assert_close(out.reshape(3, -1, 5000)[:, -1], x, atol=1e-5, rtol=1e-5)


def test_band_split_masks_stay_in_their_channel_and_stem():
    x = audio(1, 2, 8000)
    proc = BS_roformer_processor(64, depth=1, stereo=True, num_stems=2)
    masks = identity_masks(proc.stft(x), 2)
    masks[:, 0, 1::2] = 0  # stem 0: silence the second channel's rows
    masks[:, 1, 0::2] = 0  # stem 1: silence the first channel's rows
    out = proc.istft(masks)
    torch.testing.assert_close(out[0, 0, 0], x[0, 0], atol=1e-5, rtol=1e-5)
    torch.testing.assert_close(out[0, 1, 1], x[0, 1], atol=1e-5, rtol=1e-5)
    assert out[0, 0, 1].abs().max() == 0 and out[0, 1, 0].abs().max() == 0


def test_band_split_applies_complex_product():
    x = audio(1, 1, 6000)
    proc = BS_roformer_processor(64, depth=1)
    masks = torch.zeros(1, 1, *proc.stft(x).shape[1:])
    masks[..., 1] = 1.0  # multiply by i: a 90-degree phase turn of every bin
    expected_spec = reference_stft(x[0, 0]) * 1j
    expected = torch.istft(expected_spec, 2048, 512, 2048, window=torch.hann_window(2048), length=6000)
    torch.testing.assert_close(proc.istft(masks)[0, 0], expected, atol=1e-5, rtol=1e-5)


def test_band_split_istft_repeats_on_kept_spectrogram():
    x = audio(1, 1, 6000)
    proc = BS_roformer_processor(64, depth=1)
    masks = identity_masks(proc.stft(x))
    full = proc.istft(masks)
    half = proc.istft(masks * 0.5)
    torch.testing.assert_close(half, full * 0.5)
    torch.testing.assert_close(proc.istft(masks), full)


@pytest.mark.parametrize("stereo, shape", [(True, (1, 4000)), (True, (1, 1, 4000)), (False, (1, 2, 4000))])
def test_band_split_channel_check(stereo, shape):
    proc = BS_roformer_processor(64, depth=1, stereo=stereo)
    with pytest.raises(AssertionError) as info:
        proc.stft(audio(*shape))
    assert str(info.value) == STEREO_MSG
    assert proc.stft_repr is None and not hasattr(proc, "audio_length")


def test_band_split_bad_ranks():
    proc = BS_roformer_processor(64, depth=1, stereo=True)
    with pytest.raises(IndexError):
        proc.stft(audio(4000))
    kept = proc.stft(audio(1, 2, 4000))
    with pytest.raises(EinopsError):
        proc.stft(audio(1, 2, 3, 3000))
    assert proc.stft_repr is kept and proc.audio_length == 3000


def test_band_split_istft_before_stft_fails():
    proc = BS_roformer_processor(64, depth=1)
    with pytest.raises(RuntimeError):
        proc.istft(torch.zeros(1, 1, 1025, 3, 2))


def test_custom_window_fn_gets_length_and_device():
    calls = []

    def window(length, **kwargs):
        calls.append((length, kwargs))
        return torch.hann_window(length, **kwargs)

    proc = BS_roformer_processor(64, depth=1, stft_win_length=1024, stft_window_fn=window)
    proc.stft(audio(1, 3000))
    assert calls == [(1024, {"device": torch.device("cpu")})]


def test_band_split_cpu_complex_path_returns_float32(complex_on_cpu):
    x = audio(1, 2, 6000)
    proc = BS_roformer_processor(64, depth=1, stereo=True, num_stems=2)
    spec = proc.stft(x.half())
    assert spec.dtype == torch.float32 and spec.device == x.device
    torch.testing.assert_close(spec, BS_roformer_processor(64, depth=1, stereo=True).stft(x.half().float()))
    out = proc.istft(identity_masks(spec, 2).half())
    assert out.dtype == torch.float32 and out.shape == (1, 2, 2, 6000)
    torch.testing.assert_close(out[:, 1], x.half().float(), atol=1e-5, rtol=1e-5)


def test_processors_have_no_state_to_convert():
    for proc in (BS_roformer_processor(8, depth=1), Melsplit_net_processor(8, depth=1)):
        proc.half()
        assert proc.state_dict() == {}
        spec = proc.stft(audio(1, 4000))
        assert spec.dtype == torch.float32


# ---------------------------------------------------------------- mel-band processor: tables


def test_mel_tables_from_librosa():
    proc = Melsplit_net_processor(64, depth=1, stereo=True)
    bank = librosa.filters.mel(sr=44100, n_fft=2048, n_mels=60)
    bank[0, 0] = bank[-1, -1] = 1.0
    members = bank > 0
    expected_mono = [f for band in members for f in np.flatnonzero(band)]
    assert proc.freqs_per_band.shape == (60, 1025)
    assert proc.num_bands_per_freq.tolist() == members.sum(axis=0).tolist()
    assert proc.num_freqs_per_band.tolist() == members.sum(axis=1).tolist()
    assert proc.freq_indices.tolist() == [2 * f + c for f in expected_mono for c in (0, 1)]
    assert proc.freq_indices.dtype == torch.int64 and proc.num_bands_per_freq.dtype == torch.int64
    assert proc.state_dict() == {}


def test_mel_small_bank_tables(small_bank):
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, sample_rate=8000, **SMALL_STFT)
    assert small_bank == [dict(sr=8000, n_fft=16, n_mels=3)]
    mono = [f for band in SMALL_BANDS for f in band]
    assert proc.freq_indices.tolist() == mono
    assert proc.num_bands_per_freq.tolist() == [1, 1, 1, 2, 3, 2, 1, 1, 1]
    assert proc.num_freqs_per_band.tolist() == [5, 3, 5]
    assert proc.freqs_per_band[0, 0] and proc.freqs_per_band[-1, -1]
    stereo = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=True, **SMALL_STFT)
    assert stereo.freq_indices.tolist() == [2 * f + c for f in mono for c in (0, 1)]
    assert stereo.num_bands_per_freq.tolist() == proc.num_bands_per_freq.tolist()


def test_mel_uncovered_bin(monkeypatch):
    bank = SMALL_BANK.copy()
    bank[:, 6] = 0.0
    monkeypatch.setattr(librosa.filters, "mel", lambda **kwargs: bank)
    with pytest.raises(AssertionError, match="^all frequencies need to be covered by all bands for now$"):
        Melsplit_net_processor(8, depth=1, num_bands=3, **SMALL_STFT)


def test_mel_attributes():
    proc = Melsplit_net_processor(8, depth=1, stereo=True, num_stems=2, use_torch_checkpoint=True)
    assert (proc.stereo, proc.audio_channels, proc.num_stems) == (True, 2, 2)
    assert proc.use_torch_checkpoint is True and proc.skip_connection is False
    assert list(proc.stft_kwargs) == ["n_fft", "hop_length", "win_length", "normalized"]
    assert proc.stft_repr is None and proc.batch is None and proc.channels is None
    assert not hasattr(proc, "istft_length")


@pytest.mark.parametrize(
    "args, kwargs",
    [((), dict(depth=1)), ((8,), {}), ((8, 1), dict(depth=1)), ((8,), dict(depth=1, use_shared_bias=True))],
)
def test_mel_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        Melsplit_net_processor(*args, **kwargs)


# ---------------------------------------------------------------- mel-band processor: stft / istft


def test_mel_gathered_rows(small_bank):
    x = audio(2, 2, 50)
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=True, **SMALL_STFT)
    gathered = proc.stft(x)
    full = [[torch.view_as_real(reference_stft(x[b, c], 16, 4, 16)) for c in range(2)] for b in range(2)]
    expected = torch.stack(
        [torch.stack([full[b][c][f] for band in SMALL_BANDS for f in band for c in range(2)]) for b in range(2)]
    )
    assert gathered.shape == (2, 26, 13, 2)
    torch.testing.assert_close(gathered, expected)
    assert (proc.batch, proc.channels, proc.istft_length) == (2, 2, None)
    assert proc.stft_repr.shape == (2, 18, 13, 2)


def test_mel_mono_accepts_both_ranks(small_bank):
    x = audio(2, 40)
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, **SMALL_STFT)
    gathered = proc.stft(x)
    assert gathered.shape == (2, 13, 11, 2)
    torch.testing.assert_close(proc.stft(x[:, None]), gathered)


@pytest.mark.parametrize("stereo, shape", [(True, (1, 400)), (True, (1, 1, 400)), (False, (1, 2, 400))])
def test_mel_channel_check(small_bank, stereo, shape):
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=stereo, match_input_audio_length=True, **SMALL_STFT)
    with pytest.raises(AssertionError) as info:
        proc.stft(audio(*shape))
    assert str(info.value) == STEREO_MSG
    assert proc.channels == (shape[1] if len(shape) == 3 else 1)
    assert proc.istft_length == 400 and proc.stft_repr is None


@pytest.mark.parametrize("shape", [(400,), (1, 2, 2, 400)])
def test_mel_bad_ranks(small_bank, shape):
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=True, **SMALL_STFT)
    with pytest.raises(ValueError):
        proc.stft(audio(*shape))


def test_mel_averages_masks_of_shared_bins(small_bank):
    x = audio(1, 2, 48)
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=True, num_stems=2, **SMALL_STFT)
    gathered = proc.stft(x)
    masks = audio(1, 2, *gathered.shape[1:], seed=1)

    # Average each bin's complex mask over its bands, walking the band table directly.
    complex_masks = torch.view_as_complex(masks)
    averaged = torch.zeros(2, 9, 2, gathered.shape[2], dtype=torch.complex64)
    counts = torch.zeros(9)
    row = 0
    for band in SMALL_BANDS:
        for f in band:
            counts[f] += 1
            for c in range(2):
                averaged[:, f, c] += complex_masks[0, :, row]
                row += 1
    averaged /= counts[None, :, None, None]

    out = proc.istft(masks)
    assert out.shape == (1, 2, 2, 48)
    for stem in range(2):
        for c in range(2):
            spec = reference_stft(x[0, c], 16, 4, 16) * averaged[stem, :, c]
            expected = torch.istft(spec, 16, 4, 16, window=torch.hann_window(16))
            torch.testing.assert_close(out[0, stem, c], expected, atol=1e-5, rtol=1e-5)


def test_mel_masks_stay_in_their_channel(small_bank):
    x = audio(1, 2, 48)
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=True, **SMALL_STFT)
    masks = identity_masks(proc.stft(x))
    masks[:, :, 1::2] = 0  # every channel-1 row of every band
    out = proc.istft(masks)
    torch.testing.assert_close(out[0, 0], x[0, 0], atol=1e-5, rtol=1e-5)
    assert out[0, 1].abs().max() == 0


@pytest.mark.parametrize("samples", [44100, 44100 + 123])
@pytest.mark.parametrize("num_stems", [1, 2])
def test_mel_identity_masks_reproduce_input(samples, num_stems):
    x = audio(1, 2, samples)
    proc = Melsplit_net_processor(
        8, depth=1, stereo=True, num_stems=num_stems, stft_hop_length=441, match_input_audio_length=True
    )
    out = proc.istft(identity_masks(proc.stft(x), num_stems))
    assert out.shape == ((1, 2, samples) if num_stems == 1 else (1, num_stems, 2, samples))
    torch.testing.assert_close(out.reshape(1, -1, 2, samples)[:, -1], x, atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize("samples", [48, 50, 53])
def test_mel_output_length(small_bank, samples):
    x = audio(1, samples)
    free = Melsplit_net_processor(8, depth=1, num_bands=3, **SMALL_STFT)
    matched = Melsplit_net_processor(8, depth=1, num_bands=3, match_input_audio_length=True, **SMALL_STFT)
    frames = samples // 4 + 1
    assert free.istft(identity_masks(free.stft(x))).shape == (1, 1, 4 * (frames - 1))
    assert matched.istft(identity_masks(matched.stft(x))).shape == (1, 1, samples)


def test_mel_istft_before_stft():
    with pytest.raises(AttributeError):
        Melsplit_net_processor(8, depth=1).istft(torch.zeros(1, 1, 10, 3, 2))


class _Elsewhere:
    """A table that claims to live on another device; `to` brings back the real tensor."""

    def __init__(self, tensor):
        self.tensor = tensor
        self.device = torch.device("meta")
        self.moved_to = None

    def to(self, device):
        self.moved_to = device
        return self.tensor


def _send_elsewhere(proc, names):
    stand_ins = {name: _Elsewhere(getattr(proc, name)) for name in names}
    for name, stand_in in stand_ins.items():
        setattr(proc, name, stand_in)
    return stand_ins


def test_mel_tables_follow_the_audio_device(small_bank):
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, **SMALL_STFT)
    tables = ("freq_indices", "freqs_per_band", "num_freqs_per_band", "num_bands_per_freq")
    stand_ins = _send_elsewhere(proc, tables)
    x = audio(1, 48)
    gathered = proc.stft(x)
    for name, stand_in in stand_ins.items():
        assert stand_in.moved_to == x.device and getattr(proc, name) is stand_in.tensor

    moved = ("stft_repr", "freq_indices", "num_bands_per_freq", "stft_window")
    kept = ("freqs_per_band", "num_freqs_per_band")
    stand_ins = _send_elsewhere(proc, moved + kept)
    out = proc.istft(identity_masks(gathered))
    for name in moved:
        assert stand_ins[name].moved_to == x.device and getattr(proc, name) is stand_ins[name].tensor
    for name in kept:
        assert stand_ins[name].moved_to is None and getattr(proc, name) is stand_ins[name]
    torch.testing.assert_close(out[:, :, :44], x[:, None, :44], atol=1e-5, rtol=1e-5)


def test_mel_cpu_complex_path_returns_float32(complex_on_cpu, small_bank):
    x = audio(1, 2, 48).half()
    proc = Melsplit_net_processor(8, depth=1, num_bands=3, stereo=True, match_input_audio_length=True, **SMALL_STFT)
    gathered = proc.stft(x)
    assert gathered.dtype == torch.float32
    out = proc.istft(identity_masks(gathered).half())
    assert out.dtype == torch.float32 and out.shape == (1, 2, 48)
    torch.testing.assert_close(out, x.float(), atol=1e-5, rtol=1e-5)
