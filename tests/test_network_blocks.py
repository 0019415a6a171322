"""One set of blocks for every network: what each network binds, and what a
subclass or a caller can change in them and have it run."""


import random

import beartype as beartype_package
import pytest
import torch
from beartype.typing import Tuple
from torch import nn

import separator.models.roformers._bands as bands
import separator.models.roformers._layers as layers
import separator.models.roformers._stack as stack
import separator.models.roformers.melsplit_net as mel
import separator.models.roformers.melsplit_net_no_stft as mn
import separator.models.roformers.stripe_net_no_stft as snet
import separator.models.roformers.stripe_net_old_no_stft as old
import tiny_roformers as tiny
from net_helpers import load_type_checked, random_tensor


def test_each_network_binds_its_norm_and_perceptron():
    for module in (mel, mn, old):
        assert module.MLP is (bands.mlp_of_linear_layers if module is old else bands.mlp_of_hidden_layers)
    for cls in (snet.FeedForward, snet.Attention, snet.LinearAttention, snet.Transformer, snet.BandSplit):
        assert cls.norm_cls is snet.CustomNorm, cls
    assert snet.Transformer.attention_cls is snet.Attention
    assert snet.Transformer.linear_attention_cls is snet.LinearAttention
    assert snet.Transformer.feed_forward_cls is snet.FeedForward
    assert mn.Transformer.attention_cls is mn.Attention and mn.Transformer.norm_cls is layers.RMSNorm


def test_the_band_split_stack_holds_only_its_own_norms():
    torch.manual_seed(0)
    net = snet.StripeNetNoSTFT(**tiny.TINY_STRIPE_MODEL)
    norms = [m for m in net.modules() if isinstance(m, (snet.CustomNorm, layers.RMSNorm))]
    assert norms and all(type(m) is snet.CustomNorm for m in norms)


@pytest.mark.parametrize("depth, linear_maps", [(-1, 1), (0, 1), (1, 1), (2, 2), (3, 3)])
def test_the_two_perceptrons_differ_by_one_linear_map(depth, linear_maps):
    def count(mlp):
        return sum(isinstance(m, nn.Linear) for m in mlp)

    assert count(bands.mlp_of_linear_layers(4, 2, 3, depth)) == linear_maps
    assert count(bands.mlp_of_hidden_layers(4, 2, 3, depth)) == max(depth, 0) + 1
    assert count(snet.MLP(4, 2, 3, depth)) == linear_maps


# ---------------------------------------------------------------------------
# The stacks run their own `_apply_residual_chunked`
# ---------------------------------------------------------------------------


def _sliced_stack(module):
    if module is snet:
        return snet.Transformer(dim=8, depth=2, heads=2, dim_head=4, norm_output=False)
    return mn.Transformer(dim=8, depth=2, heads=2, dim_head=4, norm_output=False)


@pytest.mark.parametrize("module, constant", [(snet, "DIRECTML_TRANSFORMER_BATCH_CHUNK"),
                                              (mn, "DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK")], ids=["band-split", "mel-band"])
def test_overridden_residual_slicing_is_what_runs(monkeypatch, module, constant):
    monkeypatch.setattr(module, "_is_directml_device", lambda device: True)
    monkeypatch.setattr(module, constant, 2)
    stack = _sliced_stack(module).eval()
    calls = []

    def recording(layer, x, chunk_size):
        calls.append((type(layer).__name__, x.shape[0], chunk_size))
        return layers._add_residual_in_slices(layer, x, chunk_size)

    monkeypatch.setattr(stack, "_apply_residual_chunked", recording)
    x = random_tensor(5, 3, 8, seed=1)
    expected = _sliced_stack(module).eval()
    expected.load_state_dict(stack.state_dict())
    with torch.no_grad():
        monkeypatch.setattr(module, constant, 0)
        plain = expected(x.clone())
        monkeypatch.setattr(module, constant, 2)
        sliced = stack(x.clone())
    assert calls == [("Attention", 5, 2), ("FeedForward", 5, 2)] * 2
    torch.testing.assert_close(sliced, plain)


# ---------------------------------------------------------------------------
# Constructors: each subclass calls its parent's with keywords
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build",
    [
        lambda: snet.Attention(8, heads=2, dim_head=4),
        lambda: mn.Attention(8, heads=2, dim_head=4),
        lambda: layers.Attention(8, heads=2, dim_head=4),
        lambda: snet.Transformer(dim=8, depth=1, heads=2, dim_head=4).layers[0][0],
        lambda: mn.Transformer(dim=8, depth=1, heads=2, dim_head=4).layers[0][0],
    ],
    ids=["band-split", "mel-band", "plain", "band-split stack", "mel-band stack"],
)
def test_every_attention_gets_what_its_parent_sets(build):
    """What the shared attention sets in its constructor is there in every network's attention."""
    attention = build()
    assert attention.heads == 2 and attention.scale == 4**-0.5


# The mel-band networks' settings that their constructor keeps, with values other than the defaults.
MEL_SETTINGS = dict(
    stereo=False,
    num_stems=2,
    use_torch_checkpoint=True,
    skip_connection=True,
    multi_stft_resolution_loss_weight=0.5,
    multi_stft_resolutions_window_sizes=(256, 128),
    multi_stft_window_fn=torch.hamming_window,
    match_input_audio_length=False,
)


@pytest.mark.parametrize("network_class", [mn.MelsplitNetNoSTFT, mel.MelsplitNet])
def test_every_mel_band_keyword_reaches_the_network(network_class):
    section = {**tiny.TINY_MELSPLIT_MODEL, **MEL_SETTINGS, "multi_stft_hop_size": 99, "multi_stft_normalized": True,
               "linear_transformer_depth": 1, "time_transformer_depth": 2, "heads": 4, "dim_head": 4}  # fmt: skip
    net = network_class(**section)
    assert {name: getattr(net, name) for name in MEL_SETTINGS} == MEL_SETTINGS
    assert net.audio_channels == 1 and len(net.mask_estimators) == 2
    assert net.multi_stft_kwargs == dict(hop_length=99, normalized=True)
    assert net.multi_stft_n_fft == section["stft_n_fft"]
    assert net.stft_kwargs == dict(n_fft=128, hop_length=32, win_length=128, normalized=False)
    linear, time, freq = net.layers[0]
    assert isinstance(linear.layers[0][0], layers.LinearAttention) and len(time.layers) == 2
    assert time.layers[0][0].heads == 4 and time.layers[0][0].to_qkv.weight.shape == (48, 16)
    assert isinstance(time, network_class.transformer_cls)
    assert isinstance(net.mask_estimators[0], network_class.mask_estimator_cls)
    assert isinstance(net.band_split, network_class.band_split_cls)


# ---------------------------------------------------------------------------
# The networks subclass the shared classes
# ---------------------------------------------------------------------------


def test_the_mel_band_networks_inherit_one_constructor():
    for network_class in (mel.MelsplitNet, mn.MelsplitNetNoSTFT):
        assert issubclass(network_class, stack.MelBandNetwork) and "__init__" not in vars(network_class)
    assert mn.MelsplitNetNoSTFT.__init__ is mel.MelsplitNet.__init__ is stack.MelBandNetwork.__init__


@pytest.mark.parametrize(
    "module, mlp, glu_cls",
    [(mel, bands.mlp_of_hidden_layers, nn.GLU), (mn, bands.mlp_of_hidden_layers, bands.DMLFriendlyGLU),
     (old, bands.mlp_of_linear_layers, nn.GLU), (snet, snet.MLP, bands.DMLFriendlyGLU)],
    ids=["mel-band", "mel-band no STFT", "old band-split", "band-split"],
)  # fmt: skip
def test_each_mask_estimator_builds_its_heads_from_what_its_class_binds(module, mlp, glu_cls):
    estimator_class = module.MaskEstimator
    assert issubclass(estimator_class, bands.MaskEstimator)
    assert estimator_class.mlp is mlp and estimator_class.glu_cls is glu_cls
    estimator = estimator_class(8, (2, 4), 2, mlp_expansion_factor=3)
    expected = mlp(8, 8, dim_hidden=24, depth=2)
    for head, width in zip(estimator.to_freqs, (2, 4)):
        perceptron, unit = head
        assert type(unit) is glu_cls
        assert [type(m) for m in perceptron] == [type(m) for m in expected]
        assert perceptron[-1].out_features == 2 * width


def _words_drawn_from_random(call) -> int:
    """32-bit words that ``call()`` draws from Python's shared generator (beartype samples containers from it)."""
    random.seed(1234)
    call()
    after = random.getstate()
    random.seed(1234)
    for words in range(1000):
        if random.getstate() == after:
            return words
        random.getrandbits(32)
    raise AssertionError("the call drew more than 1000 words, or not whole ones")


@pytest.mark.parametrize("module", [mel, mn, old, snet], ids=["mel-band", "mel-band no STFT", "old band-split",
                                                             "band-split"])
def test_a_mask_estimator_checks_its_arguments_once(module):
    # Every check of a tuple draws from the generator a host may have seeded,
    # so a constructor checked twice moves the draws of what comes after it
    # (the Demucs pass's shifts in a job, say).
    @bands.beartype  # the engine's decorator, whatever the type-check switch says
    def one_check(dim_inputs: Tuple[int, ...]):
        return dim_inputs

    once = _words_drawn_from_random(lambda: one_check((2, 4)))
    assert _words_drawn_from_random(lambda: module.MaskEstimator(8, (2, 4), 2)) == once


@pytest.mark.parametrize(
    "module, build, names",
    [
        (mel, lambda m: m.MelsplitNet(**{**tiny.TINY_MELSPLIT_MODEL, "stft_window_fn": 3}),
         ("MelBandNetwork.__init__()", "stft_window_fn")),
        (mn, lambda m: m.MelsplitNetNoSTFT(**{**tiny.TINY_MELSPLIT_MODEL, "multi_stft_resolutions_window_sizes": [64]}),
         ("MelBandNetwork.__init__()", "multi_stft_resolutions_window_sizes")),
        (mel, lambda m: m.MaskEstimator(4, [2, 2], 1), ("MaskEstimator.__init__()", "dim_inputs")),
        (mn, lambda m: m.MaskEstimator(4, [2, 2], 1), ("MaskEstimator.__init__()", "dim_inputs")),
        (old, lambda m: m.MaskEstimator(4, [2, 2], 2), ("MaskEstimator.__init__()", "dim_inputs")),
        (snet, lambda m: m.MaskEstimator(4, [2, 2], 2), ("MaskEstimator.__init__()", "dim_inputs")),
    ],
    ids=["mel-band", "mel-band no STFT", "mel-band mask", "mel-band no STFT mask", "old band-split mask",
         "band-split mask"],
)  # fmt: skip
def test_type_check_errors_name_the_constructor_and_the_argument(monkeypatch, module, build, names):
    checked = load_type_checked(monkeypatch, module, f"_{module.__name__.rpartition('.')[2]}_checked")
    with pytest.raises(beartype_package.roar.BeartypeCallHintParamViolation) as refused:
        build(checked)
    for name in names:
        assert name in str(refused.value)
