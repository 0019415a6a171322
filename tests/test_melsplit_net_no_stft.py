import beartype as beartype_package
import librosa
import numpy as np
import pytest
import torch
from einops import rearrange
from rotary_embedding_torch import RotaryEmbedding
from torch import nn

import separator.models.roformers.melsplit_net_no_stft as mn
from net_helpers import load_copy, load_type_checked, through_bytes

Q_CHUNK_ENV = "DML_MEL_Q_PROJ_CHUNK"
BATCH_CHUNK_ENV = "DML_MEL_TRANSFORMER_BATCH_CHUNK"

# The "model" section of the shipped mel-band configuration.
SHIPPED_MODEL = {
    "dim": 384,
    "depth": 6,
    "stereo": True,
    "num_stems": 1,
    "time_transformer_depth": 1,
    "freq_transformer_depth": 1,
    "num_bands": 60,
    "dim_head": 64,
    "heads": 8,
    "attn_dropout": 0,
    "ff_dropout": 0,
    "flash_attn": True,
    "dim_freqs_in": 1025,
    "sample_rate": 44100,
    "stft_n_fft": 2048,
    "stft_hop_length": 441,
    "stft_win_length": 2048,
    "stft_normalized": False,
    "mask_estimator_depth": 2,
    "multi_stft_resolution_loss_weight": 1.0,
    "multi_stft_resolutions_window_sizes": (4096, 2048, 1024, 512, 256),
    "multi_stft_hop_size": 147,
    "multi_stft_normalized": False,
    "match_input_audio_length": True,
    "use_torch_checkpoint": False,
}


def tiny_config(**overrides):
    # Dropouts keep their non-zero defaults: the tests run in eval mode.
    config = dict(
        dim=16,
        depth=2,
        stereo=True,
        time_transformer_depth=1,
        freq_transformer_depth=1,
        num_bands=8,
        dim_head=8,
        heads=2,
        sample_rate=8000,
        stft_n_fft=64,
        stft_hop_length=16,
        stft_win_length=64,
        mask_estimator_depth=2,
        mlp_expansion_factor=2,
    )
    config.update(overrides)
    return config


def tiny_net(**overrides):
    torch.manual_seed(0)
    return mn.MelsplitNetNoSTFT(**tiny_config(**overrides)).eval()


def spectrogram_for(net, batch=2, frames=5, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(batch, len(net.freq_indices), frames, 2, generator=generator)


def band_bins(sample_rate, n_fft, num_bands):
    """Bins of every mel band, straight from the filter bank with its edges forced in."""
    bank = librosa.filters.mel(sr=sample_rate, n_fft=n_fft, n_mels=num_bands)
    bank[0, 0] = 1.0
    bank[-1, -1] = 1.0
    return [np.flatnonzero(row > 0) for row in bank]


@pytest.fixture
def typed_mn(monkeypatch):
    """This module freshly imported with the real run-time type checks on."""
    return load_type_checked(monkeypatch, mn, "_melsplit_net_no_stft_checked")


@pytest.fixture
def dml(monkeypatch):
    """Every tensor counts as a DirectML tensor."""
    monkeypatch.setattr(mn, "_is_directml_device", lambda device: True)


@pytest.fixture
def nan_empty():
    """torch.empty fills with NaN, so a row a preallocated buffer misses shows."""
    previous = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(True)
    yield
    torch.use_deterministic_algorithms(previous)


def assert_close(actual, expected):
    assert not torch.isnan(actual).any()
    torch.testing.assert_close(actual, expected, rtol=1e-5, atol=1e-5)


# module set-up


@pytest.mark.parametrize(
    "env, q_chunk, batch_chunk",
    [
        ({}, 192, 0),
        ({Q_CHUNK_ENV: " 96 "}, 96, 0),
        ({Q_CHUNK_ENV: "-1"}, -1, 0),
        ({BATCH_CHUNK_ENV: "1_024"}, 192, 1024),
        ({Q_CHUNK_ENV: "0", BATCH_CHUNK_ENV: "+7"}, 0, 7),
    ],
)
def test_environment_settings(monkeypatch, env, q_chunk, batch_chunk):
    monkeypatch.delenv(Q_CHUNK_ENV, raising=False)
    monkeypatch.delenv(BATCH_CHUNK_ENV, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    module = load_copy(mn.__file__, "_melsplit_env_copy")
    assert module.DIRECTML_MEL_Q_PROJ_CHUNK == q_chunk
    assert module.DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK == batch_chunk


@pytest.mark.parametrize(
    "name, value", [(Q_CHUNK_ENV, ""), (Q_CHUNK_ENV, "12.5"), (BATCH_CHUNK_ENV, "abc"), (BATCH_CHUNK_ENV, "0x10")]
)
def test_invalid_environment_setting_fails_import(monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError):
        load_copy(mn.__file__, "_melsplit_env_copy")


def test_exists_and_default_treat_only_none_as_absent():
    assert [mn.exists(v) for v in (0, False, [], None)] == [True, True, True, False]
    assert mn.default(0, 5) == 0
    assert mn.default(None, 5) == 5


@pytest.mark.parametrize(
    "pad, dim, shape",
    [((0, 1), 0, (3, 3, 4)), ((1, 2), 1, (2, 6, 4)), ((1, 2), -1, (2, 3, 7)), ((1, 1), 5, (2, 3, 6))],
)
def test_pad_at_dim(pad, dim, shape):
    out = mn.pad_at_dim(torch.zeros(2, 3, 4), pad, dim=dim, value=7.0)
    assert out.shape == shape
    assert (out == 7.0).sum() == out.numel() - 24


def test_l2norm_and_pack_round_trip():
    torch.testing.assert_close(mn.l2norm(torch.tensor([[3.0, 4.0], [0.0, 0.0]])), torch.tensor([[0.6, 0.8], [0, 0]]))
    t = torch.randn(2, 3, 4, 5)
    packed, ps = mn.pack_one(t, "* t d")
    assert packed.shape == (6, 4, 5)
    assert torch.equal(mn.unpack_one(packed, ps, "* t d"), t)


# rotary rotation


def test_rotate_half_rotates_adjacent_pairs():
    assert mn._rotate_half(torch.tensor([1.0, 2.0, 3.0, 4.0])).tolist() == [-2.0, 1.0, -4.0, 3.0]
    assert mn._rotate_half(torch.zeros(2, 8, 10, 64)).shape == (2, 8, 10, 64)


def test_directml_predicate():
    assert mn._is_directml_device(torch.device("privateuseone", 1))
    assert not any(mn._is_directml_device(torch.device(kind)) for kind in ("cpu", "cuda", "mps"))


@pytest.mark.parametrize("rot_dim, width", [(8, 8), (4, 8)])
def test_directml_rotation_equals_package_rotation(monkeypatch, rot_dim, width):
    rotary = RotaryEmbedding(dim=rot_dim)
    t = torch.randn(2, 3, 10, width)
    original = t.clone()
    expected = rotary.rotate_queries_or_keys(t, offset=2)
    assert torch.equal(mn._rotate_queries_or_keys_directml_safe(rotary, t, offset=2), expected)

    monkeypatch.setattr(mn, "_is_directml_device", lambda device: True)
    result = mn._rotate_queries_or_keys_directml_safe(rotary, t, offset=2)
    torch.testing.assert_close(result, expected)
    assert torch.equal(result[..., rot_dim:], t[..., rot_dim:])
    assert torch.equal(t, original)


@pytest.mark.parametrize("on_directml", [False, True])
def test_rotating_a_chunk_at_its_offset_matches_whole_rotation(monkeypatch, on_directml):
    monkeypatch.setattr(mn, "_is_directml_device", lambda device: on_directml)
    rotary = RotaryEmbedding(dim=8)
    t = torch.randn(1, 2, 12, 8)
    whole = mn._rotate_queries_or_keys_directml_safe(rotary, t)
    chunk = mn._rotate_queries_or_keys_directml_safe(rotary, t[:, :, 5:9], offset=5)
    torch.testing.assert_close(chunk, whole[:, :, 5:9])


@pytest.mark.parametrize("offset, used", [(3.7, 3), (True, 1)])
def test_rotation_offset_is_truncated(offset, used):
    rotary = RotaryEmbedding(dim=8)
    t = torch.randn(1, 1, 4, 8)
    assert torch.equal(
        mn._rotate_queries_or_keys_directml_safe(rotary, t, offset), rotary.rotate_queries_or_keys(t, offset=used)
    )


@pytest.mark.parametrize("offset, type_name", [(None, "NoneType"), ("3", "str")])
def test_rotation_offset_rejects_non_numbers(offset, type_name):
    message = f"Argument 'offset' has incorrect type (expected int, got {type_name})"
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        mn._rotate_queries_or_keys_directml_safe(RotaryEmbedding(dim=8), torch.zeros(1, 1, 2, 8), offset)


# norm, feed-forward, gating


@pytest.mark.parametrize(
    "vector, expected",
    [
        ([1.0, 1.0, 1.0, 1.0], [1.0, 1.0, 1.0, 1.0]),
        ([2.0, 0.0, 0.0, 0.0], [2.0, 0.0, 0.0, 0.0]),
        ([0.0] * 4, [0.0] * 4),
    ],
)
def test_rms_norm(vector, expected):
    torch.testing.assert_close(mn.RMSNorm(4)(torch.tensor(vector)), torch.tensor(expected))


def test_rms_norm_scale_is_not_state():
    norm = mn.RMSNorm(384)
    assert norm.scale == pytest.approx(19.5959, abs=1e-4)
    assert {k: tuple(v.shape) for k, v in norm.state_dict().items()} == {"gamma": (384,)}


def test_feed_forward_layout():
    shapes = {k: tuple(v.shape) for k, v in mn.FeedForward(384).state_dict().items()}
    assert shapes == {
        "net.0.gamma": (384,),
        "net.1.weight": (1536, 384),
        "net.1.bias": (1536,),
        "net.4.weight": (384, 1536),
        "net.4.bias": (384,),
    }
    assert mn.FeedForward(3, mult=2.5).net[1].out_features == 7


def test_feed_forward_in_eval_mode_is_deterministic():
    ff = mn.FeedForward(8, dropout=0.9).eval()
    x = torch.randn(3, 8)
    assert torch.equal(ff(x), ff(x))


@pytest.mark.parametrize("dim, in_shape, out_shape", [(-1, (2, 5, 8), (2, 5, 4)), (1, (2, 6, 3), (2, 3, 3))])
def test_glu_halves_its_axis(dim, in_shape, out_shape):
    x = torch.randn(in_shape)
    out = mn.DMLFriendlyGLU(dim)(x)
    assert out.shape == out_shape
    torch.testing.assert_close(out, nn.GLU(dim)(x))


def test_glu_axis_argument():
    assert mn.DMLFriendlyGLU(1.7).dim == 1
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type"):
        mn.DMLFriendlyGLU("1")


def test_linear_subclass_matches_library_linear():
    layer = mn.Linear(3, 2)
    reference = nn.Linear(3, 2)
    reference.load_state_dict(layer.state_dict())
    x = torch.randn(4, 3)
    assert torch.equal(layer(x), reference(x))


# attention


def test_attention_state_dict_layout():
    shapes = {k: tuple(v.shape) for k, v in mn.Attention(384, heads=8, dim_head=64).state_dict().items()}
    assert shapes == {
        "norm.gamma": (384,),
        "to_qkv.weight": (1536, 384),
        "to_gates.weight": (8, 384),
        "to_gates.bias": (8,),
        "to_out.0.weight": (384, 512),
    }


def test_attention_gate_scales_heads():
    torch.manual_seed(0)
    attn = mn.Attention(16, heads=2, dim_head=8).eval()
    x = torch.randn(2, 5, 16)
    nn.init.zeros_(attn.to_gates.weight)
    nn.init.zeros_(attn.to_gates.bias)
    half_open = attn(x)
    nn.init.constant_(attn.to_gates.bias, 50.0)
    torch.testing.assert_close(half_open, attn(x) * 0.5)


def _attention(rotary, flash=True):
    torch.manual_seed(0)
    rotary_embed = RotaryEmbedding(dim=8) if rotary else None
    return mn.Attention(16, heads=2, dim_head=8, rotary_embed=rotary_embed, flash=flash).eval()


@pytest.mark.parametrize("rotary", [False, True])
@pytest.mark.parametrize("seq_len", [3, 4, 5, 9, 12])
def test_attention_query_chunks_equal_whole_projection(monkeypatch, nan_empty, rotary, seq_len):
    attn = _attention(rotary)
    x = torch.randn(2, seq_len, 16)
    expected = attn(x)
    monkeypatch.setattr(mn, "_is_directml_device", lambda device: True)
    monkeypatch.setattr(mn, "DIRECTML_MEL_Q_PROJ_CHUNK", 4)
    assert_close(attn(x), expected)


def test_attention_query_chunk_walk(monkeypatch, dml):
    monkeypatch.setattr(mn, "DIRECTML_MEL_Q_PROJ_CHUNK", 4)
    rotations = []
    rotate = mn._rotate_queries_or_keys_directml_safe

    def recording_rotate(rotary_embed, t, offset=0):
        rotations.append((offset, t.shape[-2]))
        return rotate(rotary_embed, t, offset=offset)

    monkeypatch.setattr(mn, "_rotate_queries_or_keys_directml_safe", recording_rotate)
    attn = _attention(rotary=True)
    queries_per_call = []
    attn.attend.register_forward_pre_hook(lambda module, args: queries_per_call.append(args[0].shape[-2]))
    attn(torch.randn(1, 10, 16))
    assert rotations == [(0, 10), (0, 4), (4, 4), (8, 2)]
    assert queries_per_call == [4, 4, 2]


@pytest.mark.parametrize(
    "on_directml, flash, chunk, chunked",
    [
        (False, True, 4, False),
        (True, True, 4, True),
        (True, False, 4, False),
        (True, True, 0, False),
        (True, True, -1, False),
    ],
)
def test_attention_path_choice(monkeypatch, on_directml, flash, chunk, chunked):
    monkeypatch.setattr(mn, "_is_directml_device", lambda device: on_directml)
    monkeypatch.setattr(mn, "DIRECTML_MEL_Q_PROJ_CHUNK", chunk)
    attn = _attention(rotary=False, flash=flash)
    whole_projections = []
    attn.to_qkv.register_forward_hook(lambda *args: whole_projections.append(1))
    attn(torch.randn(1, 6, 16))
    assert (not whole_projections) == chunked


# linear attention


def test_linear_attention_layout():
    shapes = {k: tuple(v.shape) for k, v in mn.LinearAttention(dim=16).state_dict().items()}
    assert shapes == {
        "norm.gamma": (16,),
        "to_qkv.0.weight": (768, 16),
        "temperature": (8, 1, 1),
        "to_out.1.weight": (16, 256),
    }
    with pytest.raises(TypeError):
        mn.LinearAttention(16)


@pytest.mark.parametrize("seq_len", [1, 7])
def test_linear_attention_kernel_and_einsum_paths_agree(seq_len):
    torch.manual_seed(0)
    einsum_layer = mn.LinearAttention(dim=16, dim_head=4, heads=2, flash=False).eval()
    kernel_layer = mn.LinearAttention(dim=16, dim_head=4, heads=2, flash=True).eval()
    kernel_layer.load_state_dict(einsum_layer.state_dict())
    x = torch.randn(2, seq_len, 16)
    out = einsum_layer(x)
    assert out.shape == x.shape
    torch.testing.assert_close(kernel_layer(x), out, rtol=1e-4, atol=1e-5)


# transformer


def _transformer(**overrides):
    torch.manual_seed(0)
    kwargs = dict(dim=16, depth=2, dim_head=8, heads=2, rotary_embed=RotaryEmbedding(dim=8))
    kwargs.update(overrides)
    return mn.Transformer(**kwargs).eval()


def test_transformer_without_layers_or_output_norm():
    x = torch.randn(3, 4, 16) * 5
    torch.testing.assert_close(_transformer(depth=0)(x), mn.RMSNorm(16)(x))
    bare = _transformer(depth=0, norm_output=False)
    assert bare(x) is x
    assert not any(key.startswith("norm.") for key in _transformer(norm_output=False).state_dict())


@pytest.mark.parametrize(
    "rows, slices",
    [(4, [4, 4]), (5, [4, 1, 4, 1]), (10, [4, 4, 2, 4, 4, 2])],
)
def test_transformer_batch_chunked_residuals(monkeypatch, dml, rows, slices):
    monkeypatch.setattr(mn, "DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK", 4)
    monkeypatch.setattr(mn, "DIRECTML_MEL_Q_PROJ_CHUNK", 0)
    transformer = _transformer()
    x = torch.randn(rows, 3, 16)
    with monkeypatch.context() as plain:
        plain.setattr(mn, "_is_directml_device", lambda device: False)
        expected = transformer(x.clone())

    seen = []
    for attn, _ in transformer.layers:
        attn.register_forward_pre_hook(lambda module, args: seen.append(args[0].shape[0]))
    given = x.clone()
    assert_close(transformer(given), expected)
    # Plain path: one call per layer with all rows; sliced path: one per slice.
    assert seen == slices
    assert torch.equal(given, x) == (rows <= 4)


@pytest.mark.parametrize("on_directml, training", [(False, False), (True, True)])
def test_transformer_keeps_plain_residuals(monkeypatch, on_directml, training):
    monkeypatch.setattr(mn, "_is_directml_device", lambda device: on_directml)
    monkeypatch.setattr(mn, "DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK", 2)
    transformer = _transformer(attn_dropout=0.0, ff_dropout=0.0).train(training)
    x = torch.randn(6, 3, 16)
    given = x.clone()
    transformer(given)
    assert torch.equal(given, x)


def test_apply_residual_chunked_slices():
    sizes = []

    class Recorder(nn.Module):
        def forward(self, x):
            sizes.append(x.shape[0])
            return torch.ones_like(x)

    x = torch.zeros(5, 2)
    transformer = _transformer(depth=0)
    assert transformer._apply_residual_chunked(Recorder(), x, 2.9) is x
    assert sizes == [2, 2, 1]
    assert torch.equal(x, torch.ones(5, 2))
    with pytest.raises(ValueError):
        transformer._apply_residual_chunked(Recorder(), x, 0)


def test_linear_attention_stack():
    transformer = mn.Transformer(dim=16, depth=1, linear_attn=True, rotary_embed=RotaryEmbedding(dim=8))
    shapes = {k: tuple(v.shape) for k, v in transformer.state_dict().items()}
    assert isinstance(transformer.layers[0][0], mn.LinearAttention)
    assert shapes["layers.0.0.to_qkv.0.weight"] == (3 * 8 * 64, 16)
    assert not any("rotary_embed" in key for key in shapes)


# band split, MLP, mask estimator


def test_band_split_reads_each_band_from_its_own_columns():
    torch.manual_seed(0)
    band_split = mn.BandSplit(dim=6, dim_inputs=(4, 8))
    x = torch.randn(3, 14)
    out = band_split(x)
    assert out.shape == (3, 2, 6)
    assert torch.equal(band_split(x[:, :12]), out)
    changed = x.clone()
    changed[:, :4] += 1.0
    changed_out = band_split(changed)
    assert not torch.allclose(changed_out[:, 0], out[:, 0])
    assert torch.equal(changed_out[:, 1], out[:, 1])


@pytest.mark.parametrize(
    "depth, shapes",
    [
        (0, [(5, 3)]),
        (1, [(7, 3), (5, 7)]),
        (2, [(7, 3), (7, 7), (5, 7)]),
    ],
)
def test_mlp_layers(depth, shapes):
    mlp = mn.MLP(3, 5, dim_hidden=7, depth=depth)
    assert len(mlp) == 2 * depth + 1
    assert [tuple(m.weight.shape) for m in mlp[::2]] == shapes
    activations = list(mlp[1::2])
    assert all(isinstance(a, nn.Tanh) for a in activations)
    assert len({id(a) for a in activations}) == depth


def test_mlp_hidden_width_defaults_to_input_width():
    assert mn.MLP(3, 5)[0].out_features == 3


def test_mask_estimator_layout():
    estimator = mn.MaskEstimator(dim=8, dim_inputs=(4, 6), depth=2)
    shapes = {k: tuple(v.shape) for k, v in estimator.state_dict().items() if k.startswith("to_freqs.1.")}
    assert shapes == {
        "to_freqs.1.0.0.weight": (32, 8),
        "to_freqs.1.0.0.bias": (32,),
        "to_freqs.1.0.2.weight": (32, 32),
        "to_freqs.1.0.2.bias": (32,),
        "to_freqs.1.0.4.weight": (12, 32),
        "to_freqs.1.0.4.bias": (12,),
    }


@pytest.mark.parametrize("training", [False, True])
def test_mask_estimator_preallocated_output(monkeypatch, nan_empty, training):
    torch.manual_seed(0)
    estimator = mn.MaskEstimator(dim=8, dim_inputs=(4, 6, 2), depth=1).train(training)
    x = torch.randn(2, 5, 3, 8)
    expected = estimator(x)
    assert expected.shape == (2, 5, 12)
    monkeypatch.setattr(mn, "_is_directml_device", lambda device: True)
    assert_close(estimator(x), expected)


# network construction


@pytest.mark.parametrize("stereo", [False, True])
def test_band_layout_follows_the_mel_filter_bank(stereo):
    net = tiny_net(stereo=stereo)
    bins = band_bins(8000, 64, 8)
    mono = np.concatenate(bins)
    if stereo:
        expected = np.stack([2 * mono, 2 * mono + 1], axis=1).reshape(-1)
    else:
        expected = mono
    assert net.freq_indices.tolist() == expected.tolist()
    assert net.band_split.dim_inputs == tuple(2 * len(b) * (2 if stereo else 1) for b in bins)
    assert sum(net.band_split.dim_inputs) == 2 * len(net.freq_indices)
    assert net.num_freqs_per_band.tolist() == [len(b) for b in bins]
    assert net.num_bands_per_freq.min() >= 1 and net.num_bands_per_freq.max() > 1
    assert net.freqs_per_band[0, 0] and net.freqs_per_band[-1, -1]


@pytest.mark.parametrize("stereo", [False, True])
def test_gather_indices_match_the_processor(stereo):
    from separator.models.roformers.preprocess import Melsplit_net_processor

    config = dict(SHIPPED_MODEL, dim=8, depth=0, stereo=stereo)
    net = mn.MelsplitNetNoSTFT(**config)
    processor = Melsplit_net_processor(**config)
    assert torch.equal(net.freq_indices, processor.freq_indices)
    assert torch.equal(net.num_bands_per_freq, processor.num_bands_per_freq)


def test_band_tables_are_not_checkpoint_state():
    net = tiny_net().half()
    assert {key.split(".")[0] for key in net.state_dict()} == {"layers", "band_split", "mask_estimators"}
    assert [net.freq_indices.dtype, net.freqs_per_band.dtype, net.num_freqs_per_band.dtype] == [
        torch.int64,
        torch.bool,
        torch.int64,
    ]


def test_level_layout_and_shared_rotary_embeddings():
    net = tiny_net(depth=3, linear_transformer_depth=1)
    assert [len(level) for level in net.layers] == [3, 3, 3]
    assert all(isinstance(level[0].layers[0][0], mn.LinearAttention) for level in net.layers)
    time_embeds = {id(level[1].layers[0][0].rotary_embed) for level in net.layers}
    freq_embeds = {id(level[2].layers[0][0].rotary_embed) for level in net.layers}
    assert len(time_embeds) == len(freq_embeds) == 1
    assert time_embeds != freq_embeds


def test_network_settings():
    net = tiny_net(stft_window_fn=torch.ones, num_stems=2)
    assert net.stft_window_fn().tolist() == [1.0] * 64
    assert net.stft_kwargs == {"n_fft": 64, "hop_length": 16, "win_length": 64, "normalized": False}
    assert len(net.mask_estimators) == 2
    assert net.mask_estimators[0].to_freqs[0][0][0].weight is not net.mask_estimators[1].to_freqs[0][0][0].weight
    assert tiny_net().stft_window_fn().tolist() == torch.hann_window(64).tolist()


@pytest.mark.parametrize(
    "call",
    [
        lambda: mn.MelsplitNetNoSTFT(16, 2),
        lambda: mn.MelsplitNetNoSTFT(dim=16),
        lambda: mn.MelsplitNetNoSTFT(16, depth=1, dim_freqs=3),
    ],
)
def test_constructor_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_probe_window_must_match_window_length():
    with pytest.raises(RuntimeError):
        tiny_net(stft_win_length=32)


def test_uncovered_bin_fails_construction(monkeypatch):
    class GappedFilters:
        @staticmethod
        def mel(sr, n_fft, n_mels):
            bank = np.ones((n_mels, n_fft // 2 + 1), dtype=np.float32)
            bank[:, 3] = 0.0
            return bank

    monkeypatch.setattr(mn, "filters", GappedFilters)
    with pytest.raises(AssertionError, match="all frequencies need to be covered by all bands for now"):
        tiny_net()


# forward pass


@pytest.mark.parametrize("overrides", [{}, {"num_stems": 2}, {"depth": 0}, {"stereo": False}])
def test_masks_come_back_in_the_input_rows(overrides):
    net = tiny_net(**overrides)
    x = spectrogram_for(net, batch=2, frames=5)
    with torch.no_grad():
        masks = net(x)
    assert masks.shape == (2, net.num_stems, len(net.freq_indices), 5, 2)


def test_batch_items_do_not_mix():
    net = tiny_net(linear_transformer_depth=1, skip_connection=True)
    x = spectrogram_for(net, batch=3)
    with torch.no_grad():
        whole = net(x)
        one_by_one = torch.cat([net(x[i : i + 1]) for i in range(3)])
    torch.testing.assert_close(whole, one_by_one, rtol=1e-5, atol=1e-5)


def test_activation_checkpointing_changes_nothing():
    net = tiny_net()
    x = spectrogram_for(net).requires_grad_()
    plain = net(x)
    (plain_grad,) = torch.autograd.grad(plain.square().sum(), x)
    net.use_torch_checkpoint = True
    checkpointed = net(x)
    (checkpointed_grad,) = torch.autograd.grad(checkpointed.square().sum(), x)
    torch.testing.assert_close(checkpointed, plain)
    torch.testing.assert_close(checkpointed_grad, plain_grad)


def _record_levels(net):
    """Inputs of the time and linear transformers and outputs of the frequency transformers, per level."""
    record = {"time_in": [], "linear_in": [], "freq_out": []}
    for level in net.layers:
        *linear, time_transformer, freq_transformer = level
        time_transformer.register_forward_pre_hook(lambda m, args: record["time_in"].append(args[0].clone()))
        freq_transformer.register_forward_hook(lambda m, args, out: record["freq_out"].append(out.clone()))
        for transformer in linear:
            transformer.register_forward_pre_hook(lambda m, args: record["linear_in"].append(args[0].clone()))
    return record


def test_skip_connections_sum_earlier_levels():
    net = tiny_net(depth=3, skip_connection=True)
    x = spectrogram_for(net, batch=1, frames=4)
    record = _record_levels(net)
    with torch.no_grad():
        net(x)
    bands = net.freqs_per_band.shape[0]
    # level outputs (b, t, f, d) from the packed (b t, f, d) frequency-transformer outputs
    y = [rearrange(out, "(b t) f d -> b t f d", b=1) for out in record["freq_out"]]
    time_in = [rearrange(t, "(b f) t d -> b t f d", f=bands) for t in record["time_in"]]
    torch.testing.assert_close(time_in[1], y[0] + y[0])
    torch.testing.assert_close(time_in[2], y[1] + y[0] + y[1])


def test_linear_transformer_sees_the_previous_level_output():
    net = tiny_net(depth=2, linear_transformer_depth=1, skip_connection=True)
    x = spectrogram_for(net, batch=1, frames=4)
    record = _record_levels(net)
    with torch.no_grad():
        net(x)
    y0 = rearrange(record["freq_out"][0], "(b t) f d -> b (t f) d", b=1)
    torch.testing.assert_close(record["linear_in"][1], y0)


def test_half_precision_masks():
    net = tiny_net().half()
    with torch.no_grad():
        assert net(spectrogram_for(net).half()).dtype == torch.float16


def test_too_few_rows_fail():
    net = tiny_net()
    with pytest.raises(RuntimeError):
        net(torch.randn(1, len(net.freq_indices) - 2, 3, 2))


def test_directml_paths_give_the_plain_result(monkeypatch, nan_empty):
    net = tiny_net(depth=2, linear_transformer_depth=1)
    x = spectrogram_for(net, batch=2, frames=7)
    with torch.no_grad():
        expected = net(x)
        monkeypatch.setattr(mn, "_is_directml_device", lambda device: True)
        monkeypatch.setattr(mn, "DIRECTML_MEL_Q_PROJ_CHUNK", 3)
        monkeypatch.setattr(mn, "DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK", 5)
        assert_close(net(x), expected)


# shipped configuration


def expected_shipped_manifest():
    """Checkpoint keys and shapes of the shipped network, in state-dict order."""
    dim, hidden, inner = 384, 1536, 512
    manifest = []
    for level in range(6):
        for axis in range(2):
            prefix = f"layers.{level}.{axis}."
            manifest += [
                (prefix + "layers.0.0.rotary_embed.freqs", (32,)),
                (prefix + "layers.0.0.norm.gamma", (dim,)),
                (prefix + "layers.0.0.to_qkv.weight", (3 * inner, dim)),
                (prefix + "layers.0.0.to_gates.weight", (8, dim)),
                (prefix + "layers.0.0.to_gates.bias", (8,)),
                (prefix + "layers.0.0.to_out.0.weight", (dim, inner)),
                (prefix + "layers.0.1.net.0.gamma", (dim,)),
                (prefix + "layers.0.1.net.1.weight", (4 * dim, dim)),
                (prefix + "layers.0.1.net.1.bias", (4 * dim,)),
                (prefix + "layers.0.1.net.4.weight", (dim, 4 * dim)),
                (prefix + "layers.0.1.net.4.bias", (dim,)),
                (prefix + "norm.gamma", (dim,)),
            ]
    widths = [4 * len(b) for b in band_bins(44100, 2048, 60)]
    for band, width in enumerate(widths):
        prefix = f"band_split.to_features.{band}."
        manifest += [(prefix + "0.gamma", (width,)), (prefix + "1.weight", (dim, width)), (prefix + "1.bias", (dim,))]
    for band, width in enumerate(widths):
        prefix = f"mask_estimators.0.to_freqs.{band}.0."
        manifest += [
            (prefix + "0.weight", (hidden, dim)),
            (prefix + "0.bias", (hidden,)),
            (prefix + "2.weight", (hidden, hidden)),
            (prefix + "2.bias", (hidden,)),
            (prefix + "4.weight", (2 * width, hidden)),
            (prefix + "4.bias", (2 * width,)),
        ]
    return manifest


def test_shipped_network_layout(typed_mn):
    # Laid out on the meta device: the keys, shapes and sizes without the weights.
    with torch.device("meta"):
        net = typed_mn.MelsplitNetNoSTFT(**SHIPPED_MODEL)
    state = net.state_dict()
    assert [(key, tuple(value.shape)) for key, value in state.items()] == expected_shipped_manifest()
    assert len(state) == 684
    assert round(sum(p.numel() for p in net.parameters()) / 1e6, 1) == 228.2


def test_checkpoint_round_trip(typed_mn):
    torch.manual_seed(0)
    net = typed_mn.MelsplitNetNoSTFT(**tiny_config(linear_transformer_depth=1)).eval()
    state = net.state_dict()
    x = spectrogram_for(net)
    with torch.no_grad():
        expected = net(x)

    torch.manual_seed(123)
    restored = typed_mn.MelsplitNetNoSTFT(**tiny_config(linear_transformer_depth=1)).eval()
    with torch.no_grad():
        assert not torch.equal(restored(x), expected)
    restored.load_state_dict(through_bytes(state), strict=True)
    with torch.no_grad():
        assert torch.equal(restored(x), expected)


@pytest.mark.parametrize(
    "build",
    [
        lambda m: m.BandSplit(dim=4, dim_inputs=[4, 8]),
        lambda m: m.MaskEstimator(dim=4, dim_inputs=(4.0, 8.0), depth=1),
        lambda m: m.MelsplitNetNoSTFT(**tiny_config(multi_stft_resolutions_window_sizes=[4096])),
        lambda m: m.MelsplitNetNoSTFT(**tiny_config(stft_window_fn="hann")),
    ],
)
def test_type_checks_reject_wrong_annotated_arguments(typed_mn, build):
    with pytest.raises(beartype_package.roar.BeartypeCallHintParamViolation):
        build(typed_mn)
