import beartype as beartype_package
import librosa
import numpy as np
import pytest
import torch
import torch.nn.functional as F
from einops import rearrange
from rotary_embedding_torch import RotaryEmbedding
from torch import nn

import separator.models.roformers._bands as bands
import separator.models.roformers._layers as layers
import separator.models.roformers._stack as stack
import separator.models.roformers.melsplit_net as mel
import separator.models.roformers.melsplit_net_no_stft as no_stft
from net_helpers import Record, assert_close, load_type_checked
from net_helpers import random_tensor as audio

SAMPLE_RATE = 8000
N_FFT = 64
HOP = 16
NUM_BANDS = 8
BINS = N_FFT // 2 + 1


def tiny_config(**overrides):
    config = dict(
        dim=16,
        depth=1,
        stereo=True,
        time_transformer_depth=1,
        freq_transformer_depth=1,
        num_bands=NUM_BANDS,
        dim_head=8,
        heads=2,
        sample_rate=SAMPLE_RATE,
        stft_n_fft=N_FFT,
        stft_hop_length=HOP,
        stft_win_length=N_FFT,
        mlp_expansion_factor=2,
        multi_stft_resolutions_window_sizes=(128, 64, 32),
    )
    config.update(overrides)
    return config


def tiny_net(seed=0, **overrides):
    torch.manual_seed(seed)
    return mel.MelsplitNet(**tiny_config(**overrides)).eval()


def band_bins(sample_rate=SAMPLE_RATE, n_fft=N_FFT, num_bands=NUM_BANDS):
    """Bins of every mel band, from the filter bank with its two corner bins forced in."""
    bank = librosa.filters.mel(sr=sample_rate, n_fft=n_fft, n_mels=num_bands)
    bank[0, 0] = 1.0
    bank[-1, -1] = 1.0
    return [np.flatnonzero(row > 0).tolist() for row in bank]


@pytest.fixture
def typed_mel(monkeypatch):
    """This module freshly imported with the real run-time type checks on."""
    return load_type_checked(monkeypatch, mel, "_melsplit_net_checked")


class FixedMasks(nn.Module):
    """Mask-estimator stand-in: the same complex value per gathered row in every frame."""

    def __init__(self, values):
        super().__init__()
        self.values = torch.view_as_real(values).reshape(-1)

    def forward(self, x):
        return self.values.expand(x.shape[0], x.shape[1], -1)


class PassValues(nn.Module):
    """Attend stand-in: hands back the values."""

    def forward(self, q, k, v):
        return v


class Affine(nn.Module):
    def __init__(self, scale=1.0, shift=0.0):
        super().__init__()
        self.scale = scale
        self.shift = shift

    def forward(self, x):
        return x * self.scale + self.shift


def stft(x, n_fft=N_FFT, hop=HOP, window=None):
    window = torch.hann_window(n_fft) if window is None else window
    return torch.stft(x, n_fft, hop, window.shape[0], window, return_complex=True)


# module set-up


def test_shared_blocks_are_bound_and_plain_blocks_are_not_the_directml_ones():
    for name in ("exists", "default", "pack_one", "unpack_one", "pad_at_dim", "l2norm"):
        assert getattr(mel, name) is getattr(no_stft, name)
    for name in ("RMSNorm", "FeedForward", "LinearAttention"):
        assert getattr(mel, name) is getattr(no_stft, name) is getattr(layers, name)
    assert mel.MLP is no_stft.MLP is bands.mlp_of_hidden_layers
    for name, shared in (("Attention", layers), ("Transformer", layers), ("BandSplit", bands)):
        assert getattr(mel, name) is getattr(shared, name) is not getattr(no_stft, name)
    assert mel.MaskEstimator is not no_stft.MaskEstimator
    for name in ("partial", "einsum", "Tensor", "Module", "ModuleList", "F", "Attend", "checkpoint", "Tuple",
                 "Optional", "List", "Callable", "RotaryEmbedding", "rearrange", "pack", "unpack", "reduce",
                 "repeat", "Rearrange", "filters"):  # fmt: skip
        assert hasattr(mel, name), name


@pytest.mark.parametrize(
    "cls, base",
    [(mel.Attention, nn.Module), (mel.Transformer, nn.Module), (mel.BandSplit, nn.Module),
     (mel.MaskEstimator, nn.Module), (mel.RMSNorm, nn.Module), (mel.MelsplitNet, stack.MelBandNetwork),
     (stack.MelBandNetwork, nn.Module)],
)  # fmt: skip
def test_classes_have_a_single_base(cls, base):
    assert cls.__bases__ == (base,)


@pytest.mark.parametrize(
    "build",
    [
        lambda m: m.BandSplit(4, [2, 2]),
        lambda m: m.MaskEstimator(4, [2, 2], 1),
        lambda m: m.MelsplitNet(**tiny_config(stft_window_fn=3)),
        lambda m: m.MelsplitNet(**tiny_config(multi_stft_resolutions_window_sizes=[64])),
        lambda m: m.MelsplitNet(**tiny_config(multi_stft_window_fn=None)),
    ],
)
def test_decorated_constructors_check_their_annotations(typed_mel, build):
    with pytest.raises(beartype_package.roar.BeartypeCallHintParamViolation):
        build(typed_mel)


# attention


def reference_attention(block, x, dim_head):
    """Gated multi-head attention written out with plain tensor operations."""
    b, n, dim = x.shape
    h = block.heads
    xn = F.normalize(x, dim=-1) * dim**0.5 * block.norm.gamma
    q, k, v = (xn @ block.to_qkv.weight.T).reshape(b, n, 3, h, dim_head).permute(2, 0, 3, 1, 4)
    if block.rotary_embed is not None:
        q = block.rotary_embed.rotate_queries_or_keys(q)
        k = block.rotary_embed.rotate_queries_or_keys(k)
    weights = torch.softmax(q @ k.transpose(-1, -2) * dim_head**-0.5, dim=-1)
    gates = torch.sigmoid(xn @ block.to_gates.weight.T + block.to_gates.bias)
    out = (weights @ v) * gates.permute(0, 2, 1)[..., None]
    return out.permute(0, 2, 1, 3).reshape(b, n, h * dim_head) @ block.to_out[0].weight.T


@pytest.mark.parametrize("flash", [False, True])
@pytest.mark.parametrize("rotary", [False, True])
def test_attention_matches_reference(flash, rotary):
    torch.manual_seed(0)
    block = mel.Attention(12, heads=3, dim_head=4, rotary_embed=RotaryEmbedding(dim=4) if rotary else None, flash=flash)
    with torch.no_grad():
        block.norm.gamma.uniform_(0.5, 1.5)
    block.eval()
    x = audio(2, 7, 12)
    assert_close(block(x), reference_attention(block, x, 4))


def test_attention_without_rotary_differs_from_rotated():
    torch.manual_seed(0)
    plain = mel.Attention(8, heads=2, dim_head=4, rotary_embed=None, flash=False)
    rotated = mel.Attention(8, heads=2, dim_head=4, rotary_embed=RotaryEmbedding(dim=4), flash=False)
    rotated.load_state_dict(plain.state_dict(), strict=False)
    x = audio(1, 6, 8)
    assert not torch.allclose(plain(x), rotated(x))


def test_zero_gates_halve_every_head():
    torch.manual_seed(0)
    block = mel.Attention(8, heads=2, dim_head=4, flash=False)
    with torch.no_grad():
        block.to_gates.weight.zero_()
        block.to_gates.bias.zero_()
    block.attend = PassValues()
    x = audio(2, 5, 8)
    _, _, v = rearrange(block.to_qkv(block.norm(x)), "b n (qkv h d) -> qkv b h n d", qkv=3, h=2)
    assert_close(block(x), block.to_out(rearrange(0.5 * v, "b h n d -> b n (h d)")))


# transformer


@pytest.mark.parametrize("norm_output", [True, False])
def test_transformer_of_depth_zero_is_its_norm(norm_output):
    block = mel.Transformer(dim=8, depth=0, norm_output=norm_output)
    x = audio(2, 3, 8)
    expected = F.normalize(x, dim=-1) * 8**0.5 if norm_output else x
    assert_close(block(x), expected)


@pytest.mark.parametrize("norm_output", [True, False])
def test_transformer_adds_attention_then_feed_forward_residuals(norm_output):
    torch.manual_seed(0)
    block = mel.Transformer(dim=8, depth=2, dim_head=4, heads=2, norm_output=norm_output).eval()
    x = audio(2, 5, 8)
    expected = x
    for attn, ff in block.layers:
        expected = attn(expected) + expected
        expected = ff(expected) + expected
    if norm_output:
        expected = F.normalize(expected, dim=-1) * 8**0.5
    assert_close(block(x), expected)


@pytest.mark.parametrize("linear_attn, attn_cls", [(False, mel.Attention), (True, no_stft.LinearAttention)])
def test_transformer_layers_are_attention_and_feed_forward_pairs(linear_attn, attn_cls):
    rotary = RotaryEmbedding(dim=4)
    block = mel.Transformer(dim=8, depth=3, dim_head=4, heads=2, rotary_embed=rotary, linear_attn=linear_attn)
    assert len(block.layers) == 3
    for layer in block.layers:
        attn, ff = layer
        assert type(attn) is attn_cls
        assert isinstance(ff, no_stft.FeedForward)
        if not linear_attn:
            assert attn.rotary_embed is rotary


# band split and mask estimator


def test_band_split_embeds_consecutive_pieces():
    torch.manual_seed(0)
    split = mel.BandSplit(4, (2, 3))
    x = audio(2, 5, 5)
    out = split(x)
    assert out.shape == (2, 5, 2, 4)
    assert_close(out[..., 0, :], split.to_features[0](x[..., :2]))
    assert_close(out[..., 1, :], split.to_features[1](x[..., 2:]))


@pytest.mark.parametrize("width", [4, 6])
def test_band_split_rejects_a_last_axis_of_another_length(width):
    with pytest.raises(RuntimeError):
        mel.BandSplit(4, (2, 3))(torch.zeros(1, width))


def test_mask_estimator_heads_and_gated_output():
    torch.manual_seed(0)
    estimator = mel.MaskEstimator(8, (2, 4), 1)
    assert len(estimator.to_freqs) == 2
    mlp, glu = estimator.to_freqs[1]
    assert [type(m) for m in mlp] == [nn.Linear, nn.Tanh, nn.Linear]
    assert (mlp[0].in_features, mlp[0].out_features, mlp[2].out_features) == (8, 32, 8)
    assert isinstance(glu, nn.GLU)

    x = audio(3, 5, 2, 8)
    out = estimator(x)
    assert out.shape == (3, 5, 6)
    hidden = mlp(x[..., 1, :])
    assert_close(out[..., 2:], hidden[..., :4] * torch.sigmoid(hidden[..., 4:]))


@pytest.mark.parametrize("depth, kinds", [(0, [nn.Linear]), (2, [nn.Linear, nn.Tanh] * 2 + [nn.Linear])])
def test_mlp_has_depth_hidden_layers(depth, kinds):
    net = mel.MLP(3, 5, dim_hidden=7, depth=depth)
    assert [type(m) for m in net] == kinds
    assert net[-1].out_features == 5


# construction


@pytest.mark.parametrize("stereo, channels", [(False, 1), (True, 2)])
def test_default_bands_cover_every_bin(stereo, channels):
    net = mel.MelsplitNet(8, depth=0, stereo=stereo)
    bins = band_bins(44100, 2048, 60)
    assert net.audio_channels == channels
    assert net.freqs_per_band.shape == (60, 1025)
    assert net.num_freqs_per_band.tolist() == [len(b) for b in bins]
    assert net.num_bands_per_freq.min() >= 1
    assert len(net.freq_indices) == channels * int(net.num_freqs_per_band.sum())
    assert net.band_split.dim_inputs == tuple(2 * channels * len(b) for b in bins)


@pytest.mark.parametrize("stereo", [False, True])
def test_gather_indices_list_each_bands_rows(stereo):
    net = tiny_net(stereo=stereo)
    if stereo:
        expected = [row for band in band_bins() for f in band for row in (2 * f, 2 * f + 1)]
    else:
        expected = [f for band in band_bins() for f in band]
    assert net.freq_indices.tolist() == expected
    counts = [sum(f in band for band in band_bins()) for f in range(BINS)]
    assert net.num_bands_per_freq.tolist() == counts
    assert min(counts) == 1 and max(counts) > 1


def test_uncovered_bin_fails(monkeypatch):
    class HoledFilters:
        @staticmethod
        def mel(**kwargs):
            bank = librosa.filters.mel(**kwargs)
            bank[:, 5] = 0.0
            return bank

    monkeypatch.setattr(mel, "filters", HoledFilters)
    with pytest.raises(AssertionError, match="^all frequencies need to be covered by all bands for now$"):
        tiny_net()


@pytest.mark.parametrize(
    "linear_depth, kinds",
    [(0, [mel.Attention, mel.Attention]), (2, [no_stft.LinearAttention, mel.Attention, mel.Attention])],
)
def test_layers_hold_linear_time_and_frequency_transformers(linear_depth, kinds):
    net = tiny_net(depth=2, linear_transformer_depth=linear_depth)
    assert len(net.layers) == 2
    for layer in net.layers:
        assert [type(t.layers[0][0]) for t in layer] == kinds
        assert all(isinstance(t.norm, no_stft.RMSNorm) for t in layer)
    time_rotaries = {id(layer[-2].layers[0][0].rotary_embed) for layer in net.layers}
    freq_rotaries = {id(layer[-1].layers[0][0].rotary_embed) for layer in net.layers}
    assert len(time_rotaries) == len(freq_rotaries) == 1
    assert time_rotaries != freq_rotaries


def test_stems_get_separate_mask_estimators():
    net = tiny_net(num_stems=2)
    first, second = net.mask_estimators
    assert first.dim_inputs == second.dim_inputs == net.band_split.dim_inputs
    assert first.to_freqs[0][0][0].weight is not second.to_freqs[0][0][0].weight


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((16,), {}),
        ((16, 1), {}),
        ((16,), {"depth": 1, "sage_attention": True}),
    ],
)
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        mel.MelsplitNet(*args, **kwargs)


def test_state_dict_round_trip_and_layout():
    net = tiny_net(depth=1, num_stems=2, linear_transformer_depth=1)
    state = net.state_dict()
    assert {key.split(".")[0] for key in state} == {"layers", "band_split", "mask_estimators"}
    for key in (
        "layers.0.0.layers.0.0.temperature",
        "layers.0.1.layers.0.0.to_qkv.weight",
        "layers.0.1.layers.0.0.to_gates.bias",
        "layers.0.2.layers.0.1.net.4.weight",
        "layers.0.2.norm.gamma",
        "band_split.to_features.7.0.gamma",
        "band_split.to_features.7.1.bias",
        "mask_estimators.1.to_freqs.7.0.0.weight",
        "mask_estimators.1.to_freqs.7.0.2.bias",
    ):
        assert key in state, key
    for buffer in ("freq_indices", "freqs_per_band", "num_freqs_per_band", "num_bands_per_freq"):
        assert buffer not in state

    other = tiny_net(seed=5, depth=1, num_stems=2, linear_transformer_depth=1)
    x = audio(1, 2, 300)
    assert not torch.allclose(other(x), net(x))
    other.load_state_dict(state, strict=True)
    assert_close(other(x), net(x))


def test_window_function_and_unused_settings():
    default_net = tiny_net()
    hann_net = tiny_net(stft_window_fn=torch.hann_window, dim_freqs_in=7)
    assert torch.equal(default_net.stft_window_fn(device="cpu"), hann_net.stft_window_fn(device="cpu"))
    assert default_net.stft_window_fn(device="cpu").shape == (N_FFT,)
    x = audio(1, 2, 300)
    assert_close(default_net(x), hann_net(x))


# forward


@pytest.mark.parametrize(
    "stereo, stems, shape, expected",
    [
        (False, 1, (2, 300), (2, 1, 288)),
        (False, 1, (2, 1, 300), (2, 1, 288)),
        (False, 2, (2, 300), (2, 2, 1, 288)),
        (True, 1, (2, 2, 300), (2, 2, 288)),
        (True, 3, (1, 2, 300), (1, 3, 2, 288)),
    ],
)
def test_output_shapes(stereo, stems, shape, expected):
    net = tiny_net(stereo=stereo, num_stems=stems)
    assert net(audio(*shape)).shape == expected
    net.match_input_audio_length = True
    assert net(audio(*shape)).shape == expected[:-1] + (300,)


@pytest.mark.parametrize("match, length", [(False, 44032), (True, 44100)])
def test_output_length_with_default_stft(match, length):
    net = mel.MelsplitNet(8, depth=0, match_input_audio_length=match).eval()
    assert net(audio(1, 44100)).shape == (1, 1, length)


@pytest.mark.parametrize(
    "stereo, shape, error, message",
    [
        (True, (1, 1, 300), AssertionError, "stereo needs to be set to True if passing in audio signal that is stereo"),
        (False, (1, 2, 300), AssertionError, r"also need to be False if mono \(channel dimension of 1\)$"),
        (False, (300,), ValueError, None),
        (False, (1, 1, 1, 300), ValueError, None),
    ],
)
def test_input_errors(stereo, shape, error, message):
    with pytest.raises(error, match=message):
        tiny_net(stereo=stereo)(torch.zeros(shape))


@pytest.mark.parametrize("stereo", [False, True])
def test_masks_of_shared_bins_are_averaged(stereo):
    """Each STFT row gets the mean of the masks that the bands holding it gave it."""
    channels = 2 if stereo else 1
    net = tiny_net(stereo=stereo, num_stems=2)
    rows = [(f, c) for band in band_bins() for f in band for c in range(channels)]
    values = torch.randn(2, len(rows), dtype=torch.complex64, generator=torch.Generator().manual_seed(3))
    net.mask_estimators = nn.ModuleList(FixedMasks(v) for v in values)

    mask = torch.zeros(2, channels, BINS, dtype=torch.complex64)
    holders = torch.zeros(BINS)
    for k, (f, c) in enumerate(rows):
        mask[:, c, f] += values[:, k]
        holders[f] += c == 0
    mask /= holders

    x = audio(2, channels, 300)
    spectrum = stft(x.reshape(-1, 300)).reshape(2, 1, channels, BINS, -1)
    masked = (spectrum * mask[None, ..., None]).reshape(-1, BINS, spectrum.shape[-1])
    expected = torch.istft(masked, N_FFT, HOP, N_FFT, torch.hann_window(N_FFT)).reshape(2, 2, channels, -1)
    assert_close(net(x), expected)


def test_mps_inputs_scatter_on_the_cpu(monkeypatch):
    net = tiny_net(num_stems=2)
    x = audio(2, 2, 300)
    expected = net(x)
    seen = []
    monkeypatch.setattr(mel, "_is_mps_device", lambda device: seen.append(device) or True)
    assert_close(net(x), expected)
    assert seen == [x.device]


@pytest.mark.parametrize("device_type, is_mps", [("cpu", False), ("mps", True), ("cuda", False), ("meta", False)])
def test_mps_predicate(device_type, is_mps):
    assert mel._is_mps_device(torch.device(device_type)) is is_mps


@pytest.mark.slow
def test_activation_checkpointing_keeps_values_and_gradients():
    x = audio(1, 2, 300)
    target = audio(1, 2, 300, seed=2)
    no_dropout = dict(linear_transformer_depth=1, attn_dropout=0.0, ff_dropout=0.0)
    plain = tiny_net(**no_dropout)
    checkpointed = tiny_net(**no_dropout, use_torch_checkpoint=True)
    assert_close(checkpointed(x), plain(x))

    for net in (plain, checkpointed):
        net.train()
        net(x, target).backward()
    for (name, a), (_, b) in zip(plain.named_parameters(), checkpointed.named_parameters()):
        if a.requires_grad:
            assert a.grad is not None, name
            assert_close(b.grad, a.grad, tol=1e-4)


def capture_band_split(net):
    outputs = []
    net.band_split.register_forward_hook(lambda module, args, out: outputs.append(out.clone()))
    return outputs


def time_layout_to_bands(t, batch):
    """A time transformer's input (batch * bands, frames, d) back to (batch, frames, bands, d)."""
    return rearrange(t, "(b f) t d -> b t f d", b=batch)


def test_skip_connections_add_every_earlier_layer_output():
    net = tiny_net(depth=3, skip_connection=True)
    time_inputs = []
    net.layers = nn.ModuleList(nn.ModuleList([Record(time_inputs), Affine(shift=i + 1.0)]) for i in range(3))
    split = capture_band_split(net)
    net(audio(2, 2, 300))

    z = split[0]
    o0 = z + 1
    o1 = 2 * o0 + 2
    received = [time_layout_to_bands(t, 2) for t in time_inputs]
    for got, expected in zip(received, [z, 2 * o0, o0 + 2 * o1]):
        assert_close(got, expected)


@pytest.mark.parametrize("skip, factor", [(False, 3.0), (True, 4.0)])
def test_linear_transformer_runs_before_the_skip_sums(skip, factor):
    net = tiny_net(depth=2, skip_connection=skip)
    time_inputs = []
    net.layers = nn.ModuleList(
        nn.ModuleList([Affine(scale=3.0), Record(time_inputs), Affine(shift=1.0)]) for _ in range(2)
    )
    split = capture_band_split(net)
    net(audio(2, 2, 300))

    o0 = 3 * split[0] + 1
    assert_close(time_layout_to_bands(time_inputs[1], 2), factor * o0)


# training loss


def reference_loss(recon, target, window_sizes, n_fft, weight, hop=147):
    target = target[..., : recon.shape[-1]]
    wave = (recon - target).abs().mean()
    spectral = 0.0
    for size in window_sizes:
        window = torch.hann_window(size)
        spec = [
            torch.stft(t.reshape(-1, t.shape[-1]), max(size, n_fft), hop, size, window, return_complex=True)
            for t in (recon, target)
        ]
        spectral = spectral + (spec[0] - spec[1]).abs().mean()
    return wave + weight * spectral, wave, spectral


@pytest.mark.parametrize(
    "stereo, stems, audio_shape, target_shape",
    [
        (False, 1, (2, 300), (2, 300)),
        (True, 1, (2, 2, 300), (2, 2, 320)),
        (True, 2, (1, 2, 300), (1, 2, 2, 300)),
    ],
)
def test_loss_is_waveform_plus_weighted_multi_resolution_term(stereo, stems, audio_shape, target_shape):
    net = tiny_net(stereo=stereo, num_stems=stems, multi_stft_resolution_loss_weight=0.5)
    x = audio(*audio_shape)
    target = audio(*target_shape, seed=2)
    recon = net(x)
    if target.ndim == 2:
        target = target[:, None]
    expected_total, expected_wave, expected_spectral = reference_loss(recon, target, (128, 64, 32), N_FFT, 0.5)

    total, (wave, spectral) = net(x, target, return_loss_breakdown=True)
    assert_close(wave, expected_wave)
    assert_close(spectral, expected_spectral)
    assert_close(total, expected_total)
    assert_close(net(x, target), expected_total)


def test_loss_ignores_target_samples_past_the_output():
    net = tiny_net()
    x = audio(1, 2, 300)
    target = audio(1, 2, 288, seed=2)
    longer = torch.cat([target, torch.full((1, 2, 40), 100.0)], dim=-1)
    assert_close(net(x, longer), net(x, target))


@pytest.mark.parametrize(
    "overrides",
    [{"multi_stft_resolution_loss_weight": 0.0}, {"multi_stft_resolutions_window_sizes": ()}],
)
def test_loss_without_multi_resolution_weight_or_windows(overrides):
    net = tiny_net(**overrides)
    x = audio(1, 2, 300)
    target = audio(1, 2, 300, seed=2)
    total, (wave, spectral) = net(x, target, return_loss_breakdown=True)
    assert_close(total, wave)
    if overrides.get("multi_stft_resolutions_window_sizes") == ():
        assert spectral == 0.0
    else:
        assert spectral > 0


@pytest.mark.parametrize("target_shape", [(1, 2, 300), (1, 3, 2, 300), (1, 2, 2, 2, 300)])
def test_several_stems_need_a_target_per_stem(target_shape):
    net = tiny_net(num_stems=2)
    with pytest.raises(AssertionError) as raised:
        net(audio(1, 2, 300), torch.zeros(target_shape))
    assert raised.value.args == ()


def test_checkpoints_are_interchangeable_with_the_spectrogram_network():
    """One mel-band checkpoint serves both the raw-audio and the spectrogram network."""
    config = tiny_config(linear_transformer_depth=1, mask_estimator_depth=2)
    torch.manual_seed(0)
    spectral = no_stft.MelsplitNetNoSTFT(**config)
    net = tiny_net(seed=3, **config)
    spectral_state = spectral.state_dict()
    assert {k: v.shape for k, v in net.state_dict().items()} == {k: v.shape for k, v in spectral_state.items()}
    net.load_state_dict(spectral_state, strict=True)
    assert torch.equal(net.freq_indices, spectral.freq_indices)


def test_half_precision_network_separates_float32_and_half_audio():
    # Accelerators run the network in half precision: the transform still runs
    # in float32 and the layers get their own dtype.
    net = tiny_net().eval()
    x = audio(1, 2, 4096)
    with torch.no_grad():
        expected = net(x)
        net.half()
        for source in (x, x.half()):
            out = net(source)
            assert out.dtype == torch.float32 and out.shape == expected.shape
            assert torch.isfinite(out).all()
            assert torch.allclose(out, expected, atol=5e-2 * expected.abs().max().item())
