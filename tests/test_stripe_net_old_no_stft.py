import beartype as beartype_package
import pytest
import torch
from einops import EinopsError, rearrange
from torch import nn

import separator.models.roformers._bands as bands
import separator.models.roformers._layers as layers
import separator.models.roformers.melsplit_net as mel
import separator.models.roformers.melsplit_net_no_stft as no_stft
import separator.models.roformers.stripe_net_old_no_stft as old
from net_helpers import Record, assert_close, load_type_checked
from net_helpers import random_tensor as features

# 2 + 3 + 4 bins = the 9 bins of a 16-point STFT.
TINY_BANDS = (2, 3, 4)


def tiny_net(seed=0, **overrides):
    config = dict(
        dim=8,
        depth=1,
        stereo=True,
        time_transformer_depth=1,
        freq_transformer_depth=1,
        freqs_per_bands=TINY_BANDS,
        dim_head=4,
        heads=2,
        stft_n_fft=16,
        stft_hop_length=4,
        stft_win_length=16,
        mlp_expansion_factor=2,
    )
    config.update(overrides)
    torch.manual_seed(seed)
    return old.StripeNetOldNoSTFT(**config).eval()


@pytest.fixture
def typed_old(monkeypatch):
    """This module freshly imported with the real run-time type checks on."""
    return load_type_checked(monkeypatch, old, "_stripe_net_old_checked")


class Affine(nn.Module):
    def __init__(self, scale=1.0, shift=0.0):
        super().__init__()
        self.scale = scale
        self.shift = shift

    def forward(self, x):
        return x * self.scale + self.shift


class FixedOutput(nn.Module):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def forward(self, x):
        return self.value


# module set-up


def test_module_names():
    for name in ("exists", "default", "pack_one", "unpack_one", "l2norm", "RMSNorm", "FeedForward", "LinearAttention"):
        assert getattr(old, name) is getattr(no_stft, name)
    for name, shared in (("Attention", layers), ("Transformer", layers), ("BandSplit", bands)):
        assert getattr(old, name) is getattr(mel, name) is getattr(shared, name)
    assert not hasattr(old, "pad_at_dim")
    assert old.MaskEstimator.__bases__ == (bands.MaskEstimator,)
    assert old.StripeNetOldNoSTFT.__bases__ == (nn.Module,)


@pytest.mark.parametrize(
    "build",
    [
        lambda m: m.MaskEstimator(4, [2, 2], 2),
        lambda m: m.StripeNetOldNoSTFT(8, depth=0, freqs_per_bands=[1024, 1]),
        lambda m: m.StripeNetOldNoSTFT(8, depth=0, stft_window_fn="hann"),
        lambda m: m.StripeNetOldNoSTFT(8, depth=0, multi_stft_resolutions_window_sizes=[64]),
    ],
)
def test_decorated_constructors_check_their_annotations(typed_old, build):
    with pytest.raises(beartype_package.roar.BeartypeCallHintParamViolation):
        build(typed_old)


def test_default_band_table():
    bands = old.DEFAULT_FREQS_PER_BANDS
    assert bands == (2,) * 24 + (4,) * 12 + (12,) * 8 + (24,) * 8 + (48,) * 8 + (128, 129)
    assert sum(bands) == 1025


# MLP and mask estimator


@pytest.mark.parametrize(
    "depth, widths",
    [
        (1, [(5, 3)]),
        (0, [(5, 3)]),
        (-2, [(5, 3)]),
        (2, [(5, 7), (7, 3)]),
        (3, [(5, 7), (7, 7), (7, 3)]),
    ],
)
def test_mlp_has_depth_linear_layers(depth, widths):
    net = old.MLP(5, 3, dim_hidden=7, depth=depth)
    linears = [m for m in net if isinstance(m, nn.Linear)]
    activations = [m for m in net if not isinstance(m, nn.Linear)]
    assert [(m.in_features, m.out_features) for m in linears] == widths
    assert all(isinstance(m, nn.Tanh) for m in activations)
    assert len(activations) == len(linears) - 1
    assert [type(m) for m in net[::2]] == [nn.Linear] * len(linears)


def test_mlp_defaults_and_own_activation_instances():
    net = old.MLP(5, 3, depth=3, activation=nn.ReLU)
    assert [(m.in_features, m.out_features) for m in net[::2]] == [(5, 5), (5, 5), (5, 3)]
    assert type(net[1]) is nn.ReLU and net[1] is not net[3]


def test_mask_estimator_default_head():
    torch.manual_seed(0)
    estimator = old.MaskEstimator(8, (2, 4), depth=2)
    mlp, glu = estimator.to_freqs[1]
    assert [type(m) for m in mlp] == [nn.Linear, nn.Tanh, nn.Linear]
    assert (mlp[0].in_features, mlp[0].out_features, mlp[2].out_features) == (8, 32, 8)
    assert isinstance(glu, nn.GLU)

    x = features(3, 5, 2, 8)
    out = estimator(x)
    assert out.shape == (3, 5, 6)
    hidden = mlp(x[..., 1, :])
    assert_close(out[..., 2:], hidden[..., :4] * torch.sigmoid(hidden[..., 4:]))


# construction


@pytest.mark.parametrize("stereo, factor, total", [(True, 4, 4100), (False, 2, 2050)])
def test_default_band_widths(stereo, factor, total):
    net = old.StripeNetOldNoSTFT(8, depth=0, stereo=stereo)
    widths = net.band_split.dim_inputs
    assert widths == tuple(factor * f for f in old.DEFAULT_FREQS_PER_BANDS)
    assert sum(widths) == total
    assert net.audio_channels == factor // 2
    assert len(net.layers) == 0 and isinstance(net.final_norm, no_stft.RMSNorm)
    assert len(net.mask_estimators) == 1


@pytest.mark.parametrize(
    "overrides, message",
    [
        (
            {"stft_n_fft": 4096, "stft_win_length": 4096, "freqs_per_bands": old.DEFAULT_FREQS_PER_BANDS},
            "^the number of freqs in the bands must equal 2049 based on the STFT settings, but got 1025$",
        ),
        ({"freqs_per_bands": (2, 3, 5)}, "must equal 9 based on the STFT settings, but got 10$"),
    ],
)
def test_band_table_must_match_the_stft(overrides, message):
    with pytest.raises(AssertionError, match=message):
        tiny_net(**overrides)


def test_a_single_band_fails_without_message():
    with pytest.raises(AssertionError) as raised:
        tiny_net(freqs_per_bands=(9,))
    assert raised.value.args == ()


@pytest.mark.parametrize(
    "args, kwargs",
    [((8,), {}), ((8, 1), {}), ((8,), {"depth": 1, "sage_attention": True}), ((8,), {"depth": 1, "num_bands": 3})],
)
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        old.StripeNetOldNoSTFT(*args, **kwargs)


@pytest.mark.parametrize(
    "linear_depth, kinds",
    [(0, [mel.Attention, mel.Attention]), (1, [no_stft.LinearAttention, mel.Attention, mel.Attention])],
)
def test_layers_and_shared_rotary_embeddings(linear_depth, kinds):
    net = tiny_net(depth=2, linear_transformer_depth=linear_depth)
    for layer in net.layers:
        assert [type(t.layers[0][0]) for t in layer] == kinds
        assert all(isinstance(t.norm, nn.Identity) for t in layer)
    time_rotaries = {id(layer[-2].layers[0][0].rotary_embed) for layer in net.layers}
    freq_rotaries = {id(layer[-1].layers[0][0].rotary_embed) for layer in net.layers}
    assert len(time_rotaries) == len(freq_rotaries) == 1
    assert time_rotaries != freq_rotaries
    assert not any("rotary" in name for name, _ in net.named_children())


def test_stems_share_band_widths_not_weights():
    net = tiny_net(num_stems=6)
    assert len(net.mask_estimators) == 6
    assert {e.dim_inputs for e in net.mask_estimators} == {(8, 12, 16)}
    assert net.mask_estimators[0].to_freqs[0][0][0].weight is not net.mask_estimators[5].to_freqs[0][0][0].weight


def test_state_dict_round_trip_and_layout():
    net = tiny_net(depth=1, num_stems=2, linear_transformer_depth=1)
    state = net.state_dict()
    assert list(dict.fromkeys(key.split(".")[0] for key in state)) == [
        "layers",
        "final_norm",
        "band_split",
        "mask_estimators",
    ]
    for key in (
        "layers.0.0.layers.0.0.temperature",
        "layers.0.1.layers.0.0.to_qkv.weight",
        "layers.0.2.layers.0.1.net.1.weight",
        "final_norm.gamma",
        "band_split.to_features.2.0.gamma",
        "mask_estimators.1.to_freqs.2.0.0.weight",
        "mask_estimators.1.to_freqs.2.0.2.bias",
    ):
        assert key in state, key
    assert "layers.0.1.norm.gamma" not in state

    other = tiny_net(seed=4, depth=1, num_stems=2, linear_transformer_depth=1)
    x = features(1, 3, 36)
    assert not torch.allclose(other(x), net(x))
    other.load_state_dict(state, strict=True)
    assert_close(other(x), net(x))


def test_unused_settings_change_nothing():
    assert_close(tiny_net(dim_freqs_in=3)(features(1, 3, 36)), tiny_net()(features(1, 3, 36)))
    net = tiny_net(stft_window_fn=None)
    assert torch.equal(net.stft_window_fn(), torch.hann_window(16))
    assert net.multi_stft_n_fft == 16 and net.multi_stft_window_fn is torch.hann_window


# forward


@torch.no_grad()
def test_default_table_mask_shape():
    net = old.StripeNetOldNoSTFT(8, depth=1, stereo=True, num_stems=2, dim_head=4, heads=2,
                                 time_transformer_depth=1, freq_transformer_depth=1).eval()  # fmt: skip
    assert net(features(1, 100, 4100)).shape == (1, 2, 2050, 100, 2)


@pytest.mark.parametrize("stereo, width, rows", [(True, 36, 18), (False, 18, 9)])
def test_one_stem_keeps_its_stem_axis(stereo, width, rows):
    assert tiny_net(stereo=stereo)(features(2, 5, width)).shape == (2, 1, rows, 5, 2)


def test_masks_line_up_with_input_rows():
    net = tiny_net(num_stems=2)
    raw = features(2, 2, 5, 36)
    net.mask_estimators = nn.ModuleList(FixedOutput(raw[:, n]) for n in range(2))
    out = net(features(2, 5, 36))
    assert out.shape == (2, 2, 18, 5, 2)
    for row, part in [(0, 0), (0, 1), (7, 1), (17, 0)]:
        assert torch.equal(out[:, :, row, :, part], raw[..., 2 * row + part])


def test_depth_zero_masks_come_from_band_split_and_final_norm():
    net = tiny_net(depth=0, num_stems=2)
    x = features(2, 5, 36)
    embedded = net.final_norm(net.band_split(x))
    expected = torch.stack([estimator(embedded) for estimator in net.mask_estimators], dim=1)
    assert_close(net(x), rearrange(expected, "b n t (f c) -> b n f t c", c=2))


def test_skip_connections_add_every_earlier_layer_output():
    net = tiny_net(depth=3, skip_connection=True)
    time_inputs = []
    net.layers = nn.ModuleList(nn.ModuleList([Record(time_inputs), Affine(shift=i + 1.0)]) for i in range(3))
    x = features(2, 5, 36)
    net(x)

    z = net.band_split(x)
    o0 = z + 1
    o1 = 2 * o0 + 2
    received = [rearrange(t, "(b f) t d -> b t f d", b=2) for t in time_inputs]
    for got, expected in zip(received, [z, 2 * o0, o0 + 2 * o1]):
        assert_close(got, expected)


@pytest.mark.parametrize("skip, factor", [(False, 3.0), (True, 4.0)])
def test_linear_transformer_runs_before_the_skip_sums(skip, factor):
    net = tiny_net(depth=2, skip_connection=skip)
    time_inputs = []
    net.layers = nn.ModuleList(
        nn.ModuleList([Affine(scale=3.0), Record(time_inputs), Affine(shift=1.0)]) for _ in range(2)
    )
    x = features(2, 5, 36)
    net(x)
    o0 = 3 * net.band_split(x) + 1
    assert_close(rearrange(time_inputs[1], "(b f) t d -> b t f d", b=2), factor * o0)


def test_activation_checkpointing_keeps_values():
    x = features(2, 5, 36)
    plain = tiny_net(linear_transformer_depth=1, skip_connection=True, depth=2)
    checkpointed = tiny_net(linear_transformer_depth=1, skip_connection=True, depth=2, use_torch_checkpoint=True)
    assert_close(checkpointed(x), plain(x))
    checkpointed.train()
    checkpointed(x).sum().backward()
    assert checkpointed.band_split.to_features[0][1].weight.grad is not None


@pytest.mark.parametrize("shape, error", [((1, 5, 35), RuntimeError), ((1, 5, 37), RuntimeError), ((5, 36), EinopsError)])
def test_input_errors(shape, error):
    with pytest.raises(error):
        tiny_net()(torch.zeros(shape))


def test_default_table_rejects_4099_features():
    net = old.StripeNetOldNoSTFT(8, depth=0, stereo=True)
    with pytest.raises(RuntimeError):
        net(torch.zeros(1, 3, 4099))
