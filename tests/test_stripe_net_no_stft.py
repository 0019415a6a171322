"""Tests of the band-split network and its building blocks.

DirectML paths run on the CPU by forcing the module's device predicate; the
preallocated buffers of those paths are NaN-filled (deterministic mode fills
uninitialised memory) so that any row left unwritten shows in the result.
Rotary tables are filled with real cosine/sine values wherever positions
matter: the zero tables of a fresh network would erase queries and keys.
"""

import importlib.util
import inspect
import re
import sys
import types

import pytest
import torch
from torch import nn

from net_helpers import fill_rotary_tables, rope_tables, through_bytes
from separator.models.roformers import stripe_net_no_stft as snet
from separator.models.roformers.attend import Attend

SAGE_MODULE = "separator.models.roformers.attend_sage"

TINY = dict(
    dim=16,
    depth=2,
    stereo=True,
    num_stems=2,
    time_transformer_depth=1,
    freq_transformer_depth=1,
    freqs_per_bands=(2, 3, 4),
    dim_head=8,
    heads=2,
    mlp_expansion_factor=2,
    chunk_size=64,
    stft_hop_length=4,  # 17 rows in the time tables
)


def randomize_shared_biases(net):
    with torch.no_grad():
        for name in ("shared_qkv_bias", "shared_out_bias"):
            if hasattr(net, name):
                getattr(net, name).normal_()


def tiny_net(seed=0, **overrides):
    torch.manual_seed(seed)
    net = snet.StripeNetNoSTFT(**{**TINY, **overrides})
    fill_rotary_tables(net)
    randomize_shared_biases(net)
    return net.eval()


def tiny_input(net, batch=2, frames=9, seed=1):
    torch.manual_seed(seed)
    rows = sum(net.band_split.dim_inputs) // 2
    return torch.randn(batch, rows, frames, 2)


def construct_unchecked(cls, *args, **kwargs):
    """Build ``cls`` through its undecorated constructor, as the compiled engine does."""
    obj = cls.__new__(cls)
    inspect.unwrap(cls.__init__)(obj, *args, **kwargs)
    return obj


def load_fresh_module(monkeypatch, name="stripe_net_fresh_copy"):
    """Execute the module file again under another name, so its optional import runs anew."""
    spec = importlib.util.spec_from_file_location(name, snet.__file__)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, name, module)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def force_directml(monkeypatch):
    monkeypatch.setattr(snet, "_is_directml_device", lambda device: True)


@pytest.fixture
def nan_fill_empty():
    previous = torch.are_deterministic_algorithms_enabled()
    previous_fill = torch.utils.deterministic.fill_uninitialized_memory
    torch.use_deterministic_algorithms(True)
    torch.utils.deterministic.fill_uninitialized_memory = True
    yield
    torch.use_deterministic_algorithms(previous)
    torch.utils.deterministic.fill_uninitialized_memory = previous_fill


class StubAttendSage(Attend):
    """Stand-in for the optional operator: records its keywords and computes plain attention."""

    built_with = []

    def __init__(self, **kwargs):
        StubAttendSage.built_with.append(kwargs)
        super().__init__(**kwargs)


@pytest.fixture
def sage_module(monkeypatch):
    stub = types.ModuleType(SAGE_MODULE)
    stub.AttendSage = StubAttendSage
    monkeypatch.setitem(sys.modules, SAGE_MODULE, stub)
    StubAttendSage.built_with = []
    return load_fresh_module(monkeypatch)


# --- module set-up ------------------------------------------------------------


def test_band_table_and_directml_constants():
    bands = snet.DEFAULT_FREQS_PER_BANDS
    assert type(bands) is tuple and len(bands) == 62
    expected = (2,) * 24 + (4,) * 12 + (12,) * 8 + (24,) * 8 + (48,) * 8 + (128, 129)
    assert bands == expected
    assert sum(bands) == 1025
    assert snet.DIRECTML_Q_PROJ_CHUNK == 256
    assert snet.DIRECTML_TRANSFORMER_BATCH_CHUNK == 192


def _sage_module_without_name():
    return types.ModuleType(SAGE_MODULE)


def _sage_module_failing():
    module = types.ModuleType(SAGE_MODULE)

    def failing_getattr(name):
        raise RuntimeError("broken optional operator")

    module.__getattr__ = failing_getattr
    return module


@pytest.mark.parametrize(
    "sage_entry, bound",
    [
        (None, False),  # absent: the import raises ModuleNotFoundError
        (_sage_module_without_name, False),
        (lambda: types.SimpleNamespace(AttendSage=StubAttendSage), True),
    ],
    ids=["absent", "lacks-name", "present"],
)
def test_optional_sage_import(monkeypatch, sage_entry, bound):
    monkeypatch.setitem(sys.modules, SAGE_MODULE, sage_entry() if sage_entry else None)
    module = load_fresh_module(monkeypatch)
    assert hasattr(module, "AttendSage") is bound


def test_optional_sage_import_passes_other_errors(monkeypatch):
    monkeypatch.setitem(sys.modules, SAGE_MODULE, _sage_module_failing())
    with pytest.raises(RuntimeError, match="broken optional operator"):
        load_fresh_module(monkeypatch)


def test_network_constructor_signature():
    init = inspect.unwrap(snet.StripeNetNoSTFT.__init__)
    assert init.__defaults__ is None
    assert len(init.__kwdefaults__) == 28
    assert "depth" not in init.__kwdefaults__
    assert init.__kwdefaults__["freqs_per_bands"] is snet.DEFAULT_FREQS_PER_BANDS
    assert init.__kwdefaults__["multi_stft_window_fn"] is torch.hann_window


# --- norm and rotary embedding --------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_custom_norm_scales_to_sqrt_dim_and_keeps_zero(dtype):
    norm = snet.CustomNorm(256).to(dtype)
    x = torch.zeros(3, 256, dtype=dtype)
    x[1] = torch.randn(256)
    x[2, 0] = 1e-3
    out = norm(x)
    assert out.dtype == dtype
    assert torch.equal(out[0], torch.zeros(256, dtype=dtype))  # floor, not a division by zero
    lengths = torch.linalg.norm(out[1:].float(), dim=-1)
    torch.testing.assert_close(lengths, torch.full((2,), 16.0), rtol=2e-3, atol=0)
    assert norm.scale == 16.0 and list(norm.state_dict()) == ["gamma"]


@pytest.mark.parametrize("eps, stored", [(2, 2.0), (1e-6, 1e-6)])
def test_custom_norm_eps_is_a_float(eps, stored):
    norm = snet.CustomNorm(4, eps=eps)
    assert norm.eps == stored and type(norm.eps) is float


@pytest.mark.parametrize("eps", ["1e-6", None])
def test_custom_norm_rejects_non_number_eps(eps):
    with pytest.raises(TypeError):
        snet.CustomNorm(4, eps=eps)


def test_rotate_half_pairs_adjacent_elements():
    rotary = snet.RotaryEmbedding(torch.zeros(1, 4), torch.zeros(1, 4))
    out = rotary.rotate_half(torch.tensor([1.0, 2.0, 3.0, 4.0]))
    assert out.tolist() == [-2.0, 1.0, -4.0, 3.0]


@pytest.mark.parametrize(
    "start_pos, seq_len, first_row",
    [
        (0, 1151, 0),  # the whole table
        (256, 256, 256),
        (1024, 127, 1024),  # ends on the last row
        (1100, 100, 0),  # runs past the end: restarts at row 0
        (2.0, 5, 2),  # numbers are truncated to int
        (True, 5, 1),
    ],
)
def test_rotary_rows_used(start_pos, seq_len, first_row):
    # cos = row index and sin = 0 make every output equal to the table row it used.
    rows = torch.arange(1151, dtype=torch.float32)[:, None].expand(1151, 4)
    rotary = snet.RotaryEmbedding(nn.Parameter(rows.clone()), nn.Parameter(torch.zeros(1151, 4)))
    out = rotary(torch.ones(1, 2, seq_len, 4), start_pos=start_pos)
    expected = torch.arange(first_row, first_row + seq_len, dtype=torch.float32)
    assert torch.equal(out[0, 1, :, 3], expected)


def test_rotary_rejects_text_start_pos():
    rotary = snet.RotaryEmbedding(torch.zeros(4, 2), torch.zeros(4, 2))
    message = "Argument 'start_pos' has incorrect type (expected int, got str)"
    with pytest.raises(TypeError, match=re.escape(message)):
        rotary(torch.ones(1, 1, 2, 2), start_pos="2")


def test_rotary_with_real_tables_encodes_relative_position():
    cos, sin = rope_tables(32, 8)
    rotary = snet.RotaryEmbedding(nn.Parameter(cos), nn.Parameter(sin))
    torch.manual_seed(0)
    q = torch.randn(8).expand(1, 1, 32, 8)
    k = torch.randn(8).expand(1, 1, 32, 8)
    rq, rk = rotary(q)[0, 0], rotary(k)[0, 0]
    # Rotation keeps lengths, and q·k depends only on the distance of the positions.
    torch.testing.assert_close(rq.norm(dim=-1), q[0, 0].norm(dim=-1))
    torch.testing.assert_close(rq[3] @ rk[1], rq[20] @ rk[18], rtol=1e-4, atol=1e-5)
    assert not torch.allclose(rq[3] @ rk[1], rq[3] @ rk[2])


def test_fresh_network_rotary_tables_erase_queries():
    net = snet.StripeNetNoSTFT(**TINY)
    attn = net.layers[0][0].layers[0][0]
    assert torch.equal(attn.rotary_embed(torch.randn(1, 2, 5, 8)), torch.zeros(1, 2, 5, 8))


# --- feed-forward and attention --------------------------------------------------


def _manifest(module):
    return [(key, tuple(value.shape)) for key, value in module.state_dict().items()]


def test_attention_and_feed_forward_manifests():
    qkv_bias, out_bias = nn.Parameter(torch.ones(1536)), nn.Parameter(torch.ones(256))
    rotary = snet.RotaryEmbedding(nn.Parameter(torch.zeros(5, 64)), nn.Parameter(torch.zeros(5, 64)))
    shared = snet.Attention(256, shared_qkv_bias=qkv_bias, shared_out_bias=out_bias, rotary_embed=rotary)
    assert _manifest(shared) == [
        ("rotary_embed.cos_emb", (5, 64)),
        ("rotary_embed.sin_emb", (5, 64)),
        ("norm.gamma", (256,)),
        ("to_qkv.weight", (1536, 256)),
        ("to_qkv.bias", (1536,)),
        ("to_gates.weight", (8, 256)),
        ("to_gates.bias", (8,)),
        ("to_out.0.weight", (256, 512)),
        ("to_out.0.bias", (256,)),
    ]
    assert shared.to_qkv.bias is qkv_bias and shared.to_out[0].bias is out_bias

    plain = snet.Attention(256)
    assert [key for key, _ in _manifest(plain)] == [
        "norm.gamma", "to_qkv.weight", "to_gates.weight", "to_gates.bias", "to_out.0.weight"
    ]  # fmt: skip

    assert _manifest(snet.FeedForward(256)) == [
        ("net.0.gamma", (256,)),
        ("net.1.weight", (1024, 256)),
        ("net.1.bias", (1024,)),
        ("net.4.weight", (256, 1024)),
        ("net.4.bias", (256,)),
    ]


def test_shared_bias_change_reaches_every_layer():
    torch.manual_seed(0)
    qkv_bias, out_bias = nn.Parameter(torch.zeros(48)), nn.Parameter(torch.zeros(16))
    layers = [snet.Attention(16, heads=2, dim_head=8, shared_qkv_bias=qkv_bias, shared_out_bias=out_bias)
              for _ in range(2)]  # fmt: skip
    x = torch.randn(2, 5, 16)
    before = [layer(x) for layer in layers]
    with torch.no_grad():
        out_bias.add_(1.0)
    for layer, old in zip(layers, before):
        torch.testing.assert_close(layer(x), old + 1.0)


def _attention_layer(seq_rows, rotary=True, shared_biases=True, flash=True):
    torch.manual_seed(3)
    dim, heads, dim_head = 16, 2, 8
    kwargs = {}
    if rotary:
        cos, sin = rope_tables(seq_rows, dim_head)
        kwargs["rotary_embed"] = snet.RotaryEmbedding(nn.Parameter(cos), nn.Parameter(sin))
    if shared_biases:
        kwargs["shared_qkv_bias"] = nn.Parameter(torch.randn(3 * heads * dim_head))
        kwargs["shared_out_bias"] = nn.Parameter(torch.randn(dim))
    return snet.Attention(dim, heads=heads, dim_head=dim_head, flash=flash, **kwargs).eval()


@pytest.mark.parametrize(
    "seq_len, q_chunk, starts, lengths",
    [
        (600, 256, [0, 256, 512], [256, 256, 88]),
        (256, 256, [0], [256]),
        (257, 256, [0, 256], [256, 1]),
        (3, 0, [0, 1, 2], [1, 1, 1]),  # chunk size guarded to at least one row
        (2, -5, [0, 1], [1, 1]),
    ],
)
def test_directml_query_chunks(monkeypatch, force_directml, seq_len, q_chunk, starts, lengths):
    monkeypatch.setattr(snet, "DIRECTML_Q_PROJ_CHUNK", q_chunk)
    layer = _attention_layer(seq_len)
    rotations, attend_rows = [], []
    rotate = snet.RotaryEmbedding.forward
    attend = layer.attend.forward

    def recording_rotate(self, x, start_pos=0):
        rotations.append((start_pos, x.shape[-2]))
        return rotate(self, x, start_pos)

    def recording_attend(q, k, v):
        attend_rows.append((q.shape[-2], k.shape[-2]))
        return attend(q, k, v)

    monkeypatch.setattr(snet.RotaryEmbedding, "forward", recording_rotate)
    monkeypatch.setattr(layer.attend, "forward", recording_attend)
    layer(torch.randn(1, seq_len, 16))

    assert rotations == [(0, seq_len)] + list(zip(starts, lengths))  # keys whole, then queries
    assert attend_rows == [(length, seq_len) for length in lengths]


@pytest.mark.parametrize("rotary", [True, False])
@pytest.mark.parametrize("shared_biases", [True, False])
@pytest.mark.parametrize("seq_len, q_chunk", [(10, 4), (8, 4), (3, 4), (7, 1)])
def test_directml_attention_equals_plain_path(
    monkeypatch, nan_fill_empty, rotary, shared_biases, seq_len, q_chunk
):
    layer = _attention_layer(seq_len, rotary=rotary, shared_biases=shared_biases)
    x = torch.randn(3, seq_len, 16)
    plain = layer(x)
    monkeypatch.setattr(snet, "_is_directml_device", lambda device: True)
    monkeypatch.setattr(snet, "DIRECTML_Q_PROJ_CHUNK", q_chunk)
    chunked = layer(x)
    torch.testing.assert_close(chunked, plain, rtol=1e-5, atol=1e-5)


def test_directml_without_flash_takes_plain_path(monkeypatch, force_directml):
    layer = _attention_layer(300, flash=False)
    calls = []
    attend = layer.attend.forward
    monkeypatch.setattr(layer.attend, "forward", lambda q, k, v: calls.append(q.shape) or attend(q, k, v))
    layer(torch.randn(1, 300, 16))
    assert calls == [torch.Size([1, 2, 300, 8])]


# --- optional sage operator -------------------------------------------------------


def test_sage_operator_is_built_with_the_layer_keywords(sage_module, capsys):
    net = sage_module.StripeNetNoSTFT(
        **{**TINY, "linear_transformer_depth": 1, "attn_dropout": 0.25}, sage_attention=True
    )
    assert capsys.readouterr().out == "Use Sage Attention\n"
    # Per layer: linear, time and frequency stacks, all with the stub operator.
    assert StubAttendSage.built_with[:3] == [
        {"scale": 8, "dropout": 0.25, "flash": True},
        {"flash": True, "dropout": 0.25},
        {"flash": True, "dropout": 0.25},
    ]
    assert len(StubAttendSage.built_with) == 3 * TINY["depth"]
    fill_rotary_tables(net)
    spec = tiny_input(net)
    assert net.eval()(spec).shape == (2, 2, 18, 9, 2)


@pytest.mark.parametrize("layer_kind", ["attention", "linear"])
def test_sage_without_operator_is_a_name_error(monkeypatch, layer_kind):
    monkeypatch.delattr(snet, "AttendSage", raising=False)
    with pytest.raises(NameError, match="AttendSage"):
        if layer_kind == "attention":
            snet.Attention(16, sage_attention=True)
        else:
            snet.LinearAttention(dim=16, sage_attention=True)


# --- linear attention and transformer --------------------------------------------


def test_linear_attention_manifest():
    layer = snet.LinearAttention(dim=256, dim_head=64, heads=8)
    assert dict(_manifest(layer)) == {
        "norm.gamma": (256,),
        "to_qkv.0.weight": (1536, 256),
        "temperature": (8, 1, 1),
        "to_out.1.weight": (256, 512),
    }
    x = torch.randn(2, 1, 256)
    assert layer(x).shape == x.shape


def test_linear_stack_ignores_rotary_and_biases():
    rotary = snet.RotaryEmbedding(nn.Parameter(torch.zeros(4, 64)), nn.Parameter(torch.zeros(4, 64)))
    stack = snet.Transformer(
        dim=16, depth=1, linear_attn=True, rotary_embed=rotary,
        shared_qkv_bias=nn.Parameter(torch.ones(1536)), shared_out_bias=nn.Parameter(torch.ones(16)),
    )  # fmt: skip
    attn = stack.layers[0][0]
    assert isinstance(attn, snet.LinearAttention)
    assert attn.temperature.shape == (8, 1, 1) and attn.to_qkv[0].weight.shape == (3 * 8 * 64, 16)
    assert attn.attend.scale == 8
    assert not any("rotary" in key or "bias" in key for key in stack.state_dict() if "layers.0.0" in key)


def test_stack_shares_rotary_and_biases_across_layers():
    rotary = snet.RotaryEmbedding(nn.Parameter(torch.zeros(4, 8)), nn.Parameter(torch.zeros(4, 8)))
    qkv_bias = nn.Parameter(torch.ones(48))
    stack = snet.Transformer(
        dim=16, depth=2, heads=2, dim_head=8, rotary_embed=rotary, shared_qkv_bias=qkv_bias,
        shared_out_bias=nn.Parameter(torch.ones(16)),
    )  # fmt: skip
    assert stack.layers[0][0].rotary_embed is stack.layers[1][0].rotary_embed is rotary
    state = stack.state_dict()
    assert state["layers.0.0.to_qkv.bias"].data_ptr() == state["layers.1.0.to_qkv.bias"].data_ptr()
    assert state["layers.1.0.rotary_embed.cos_emb"].data_ptr() == rotary.cos_emb.data_ptr()


def _residual_stack(depth=2):
    torch.manual_seed(5)
    cos, sin = rope_tables(4, 8)
    rotary = snet.RotaryEmbedding(nn.Parameter(cos), nn.Parameter(sin))
    return snet.Transformer(dim=16, depth=depth, heads=2, dim_head=8, norm_output=False, rotary_embed=rotary)


@pytest.mark.parametrize(
    "rows, slices",
    [
        (192, [192]),  # not above the constant: plain path
        (193, [192, 1]),
        (1151, [192] * 5 + [191]),
    ],
)
def test_directml_residual_slices(monkeypatch, nan_fill_empty, rows, slices):
    stack = _residual_stack().eval()
    x = torch.randn(rows, 3, 16)
    plain = stack(x.clone())

    monkeypatch.setattr(snet, "_is_directml_device", lambda device: True)
    seen = []
    for attn, ff in stack.layers:
        attn.register_forward_pre_hook(lambda module, args: seen.append(args[0].shape[0]))
    x_dml = x.clone()
    out = stack(x_dml)

    assert seen == slices * len(stack.layers)
    torch.testing.assert_close(out, plain, rtol=1e-5, atol=1e-5)
    # The sliced path updates its input in place; the plain path leaves it alone.
    assert (out is x_dml) == (len(slices) > 1)
    assert torch.equal(x_dml, x) == (len(slices) == 1)


def test_directml_residual_slices_follow_the_module_constant(monkeypatch, force_directml):
    monkeypatch.setattr(snet, "DIRECTML_TRANSFORMER_BATCH_CHUNK", 4)
    stack = _residual_stack(depth=1).eval()
    seen = []
    stack.layers[0][1].register_forward_pre_hook(lambda module, args: seen.append(args[0].shape[0]))
    stack(torch.randn(10, 3, 16))
    assert seen == [4, 4, 2]


def test_directml_training_mode_never_slices(force_directml):
    stack = _residual_stack().train()
    x = torch.randn(400, 3, 16)
    x_before = x.clone()
    out = stack(x)
    assert out is not x and torch.equal(x, x_before)


def test_apply_residual_chunked_converts_chunk_size():
    stack = _residual_stack(depth=0)
    x = torch.ones(5, 1, 2)
    assert stack._apply_residual_chunked(nn.Identity(), x, 2.7) is x
    assert torch.equal(x, torch.full((5, 1, 2), 2.0))
    with pytest.raises(TypeError, match="chunk_size"):
        stack._apply_residual_chunked(nn.Identity(), x, "2")


@pytest.mark.parametrize("norm_output", [True, False])
def test_depth_zero_stack_is_its_norm(norm_output):
    stack = snet.Transformer(dim=16, depth=0, norm_output=norm_output)
    x = torch.randn(2, 3, 16)
    expected = snet.CustomNorm(16)(x) if norm_output else x
    torch.testing.assert_close(stack(x), expected)
    assert ("norm.gamma" in stack.state_dict()) is norm_output


# --- band split, MLP and mask estimator --------------------------------------------


def _layout(seq):
    return [(type(m).__name__, m.in_features, m.out_features) if isinstance(m, nn.Linear) else type(m).__name__
            for m in seq]  # fmt: skip


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [("Linear", 8, 4)]),
        ({"depth": 0}, [("Linear", 8, 4)]),
        ({"depth": -3}, [("Linear", 8, 4)]),
        ({"depth": 2}, [("Linear", 8, 8), "Tanh", ("Linear", 8, 4)]),
        ({"depth": 2, "dim_hidden": 0}, [("Linear", 8, 8), "Tanh", ("Linear", 8, 4)]),
        ({"depth": 2, "dim_hidden": 6}, [("Linear", 8, 6), "Tanh", ("Linear", 6, 4)]),
        ({"depth": 3, "dim_hidden": 6},
         [("Linear", 8, 6), "Tanh", ("Linear", 6, 6), "Tanh", ("Linear", 6, 4)]),
        ({"dim_in": 8.9, "depth": True}, [("Linear", 8, 4)]),
        ({"depth": 2.9, "dim_hidden": 5.5, "activation": nn.ReLU},
         [("Linear", 8, 5), "ReLU", ("Linear", 5, 4)]),
    ],
)  # fmt: skip
def test_mlp_depth_table(kwargs, expected):
    kwargs = {"dim_in": 8, "dim_out": 4, **kwargs}
    mlp = snet.MLP(**kwargs)
    assert _layout(mlp) == expected


def test_mlp_activations_are_fresh_instances():
    mlp = snet.MLP(4, 2, depth=4)
    activations = [m for m in mlp if isinstance(m, nn.Tanh)]
    assert len(activations) == 3 and len({id(m) for m in activations}) == 3


@pytest.mark.parametrize("name", ["dim_in", "dim_out", "dim_hidden", "depth"])
def test_mlp_rejects_text(name):
    kwargs = {"dim_in": 8, "dim_out": 4, name: "2"}
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected int, got str\)"):
        snet.MLP(**kwargs)


def test_mask_estimator_manifest_and_band_order():
    torch.manual_seed(0)
    estimator = snet.MaskEstimator(256, (8, 16), 2)
    assert _manifest(estimator) == [
        ("to_freqs.0.0.0.weight", (1024, 256)),
        ("to_freqs.0.0.0.bias", (1024,)),
        ("to_freqs.0.0.2.weight", (16, 1024)),
        ("to_freqs.0.0.2.bias", (16,)),
        ("to_freqs.1.0.0.weight", (1024, 256)),
        ("to_freqs.1.0.0.bias", (1024,)),
        ("to_freqs.1.0.2.weight", (32, 1024)),
        ("to_freqs.1.0.2.bias", (32,)),
    ]
    x = torch.randn(2, 10, 2, 256)
    out = estimator(x)
    assert out.shape == (2, 10, 24)
    x_changed = x.clone()
    x_changed[..., 1, :] += 1.0
    changed = estimator(x_changed)
    assert torch.equal(changed[..., :8], out[..., :8]) and not torch.allclose(changed[..., 8:], out[..., 8:])


def test_band_split_shapes_and_band_order():
    torch.manual_seed(0)
    split = snet.BandSplit(256, (8, 16))
    x = torch.randn(2, 10, 24)
    out = split(x)
    assert out.shape == (2, 10, 2, 256)
    x_changed = x.clone()
    x_changed[..., 8:] *= 3.0
    changed = split(x_changed)
    assert torch.equal(changed[..., 0, :], out[..., 0, :])
    assert not torch.allclose(changed[..., 1, :], out[..., 1, :])
    with pytest.raises(RuntimeError):
        split(torch.randn(2, 10, 25))


@pytest.mark.parametrize("cls, args", [(snet.BandSplit, (16,)), (snet.MaskEstimator, (16,))])
@pytest.mark.parametrize("dim_inputs", [[8, 16], None, torch.Size([8, 16])], ids=["list", "none", "subclass"])
def test_band_widths_must_be_an_exact_tuple(cls, args, dim_inputs):
    extra = {"depth": 1} if cls is snet.MaskEstimator else {}
    expected = rf"Argument 'dim_inputs' has incorrect type \(expected tuple, got {type(dim_inputs).__name__}\)"
    with pytest.raises(TypeError, match=expected):
        construct_unchecked(cls, *args, dim_inputs=dim_inputs, **extra)


def test_glu_splits_last_axis_and_converts_dim():
    x = torch.randn(2, 5, 8)
    torch.testing.assert_close(snet.DMLFriendlyGLU()(x), x[..., :4] * torch.sigmoid(x[..., 4:]))
    assert snet.DMLFriendlyGLU(1.7).dim == 1
    with pytest.raises(TypeError, match="'dim'"):
        snet.DMLFriendlyGLU("1")


# --- network construction ---------------------------------------------------------


SHIPPED = dict(
    dim=256, depth=12, stereo=True, num_stems=6, time_transformer_depth=1, freq_transformer_depth=1,
    use_shared_bias=True, flash_attn=True,
)  # fmt: skip


def expected_shipped_manifest():
    """Checkpoint keys and shapes of the shipped network, in state-dict order."""
    dim, inner, head, frames, bands = 256, 512, 64, 1151, 62
    manifest = [
        ("shared_qkv_bias", (3 * inner,)),
        ("shared_out_bias", (dim,)),
        ("cos_emb_time", (frames, head)),
        ("sin_emb_time", (frames, head)),
        ("cos_emb_freq", (bands, head)),
        ("sin_emb_freq", (bands, head)),
    ]
    for level in range(12):
        for axis, positions in enumerate((frames, bands)):
            prefix = f"layers.{level}.{axis}.layers.0."
            manifest += [
                (prefix + "0.rotary_embed.cos_emb", (positions, head)),
                (prefix + "0.rotary_embed.sin_emb", (positions, head)),
                (prefix + "0.norm.gamma", (dim,)),
                (prefix + "0.to_qkv.weight", (3 * inner, dim)),
                (prefix + "0.to_qkv.bias", (3 * inner,)),
                (prefix + "0.to_gates.weight", (8, dim)),
                (prefix + "0.to_gates.bias", (8,)),
                (prefix + "0.to_out.0.weight", (dim, inner)),
                (prefix + "0.to_out.0.bias", (dim,)),
                (prefix + "1.net.0.gamma", (dim,)),
                (prefix + "1.net.1.weight", (4 * dim, dim)),
                (prefix + "1.net.1.bias", (4 * dim,)),
                (prefix + "1.net.4.weight", (dim, 4 * dim)),
                (prefix + "1.net.4.bias", (dim,)),
            ]
    manifest.append(("final_norm.gamma", (dim,)))
    # Stereo (real, imaginary) values of the 62 bands: 2, 4, 12, 24, 48, 128 and 129 bins wide.
    widths = [4 * bins for bins in (2,) * 24 + (4,) * 12 + (12,) * 8 + (24,) * 8 + (48,) * 8 + (128, 129)]
    for band, width in enumerate(widths):
        prefix = f"band_split.to_features.{band}."
        manifest += [(prefix + "0.gamma", (width,)), (prefix + "1.weight", (dim, width)), (prefix + "1.bias", (dim,))]
    for stem in range(6):
        for band, width in enumerate(widths):
            prefix = f"mask_estimators.{stem}.to_freqs.{band}.0."
            manifest += [
                (prefix + "0.weight", (4 * dim, dim)),
                (prefix + "0.bias", (4 * dim,)),
                (prefix + "2.weight", (2 * width, 4 * dim)),
                (prefix + "2.bias", (2 * width,)),
            ]
    return manifest


def test_shipped_configuration_layout():
    # Laid out on the meta device: the keys, shapes and sizes without the weights.
    with torch.device("meta"):
        net = snet.StripeNetNoSTFT(**SHIPPED)
    state = net.state_dict()
    assert [(key, tuple(value.shape)) for key, value in state.items()] == expected_shipped_manifest()
    assert len(state) == 2017
    assert sum(p.numel() for p in net.parameters()) == 174_813_556
    assert net.mask_output_dim == 4100

    # Every attention of every level holds the network's own shared tensors.
    for level in net.layers:
        for axis, transformer in zip(("time", "freq"), level):
            attn = transformer.layers[0][0]
            assert attn.to_qkv.bias is net.shared_qkv_bias
            assert attn.to_out[0].bias is net.shared_out_bias
            assert attn.rotary_embed.cos_emb is getattr(net, f"cos_emb_{axis}")
            assert attn.rotary_embed.sin_emb is getattr(net, f"sin_emb_{axis}")


def test_checkpoint_round_trip_keeps_shared_tensors_shared():
    net = tiny_net(use_shared_bias=True)
    state = net.state_dict()
    x = tiny_input(net)
    with torch.no_grad():
        expected = net(x)

    loaded = tiny_net(seed=1, use_shared_bias=True)
    with torch.no_grad():
        loaded.cos_emb_time.zero_()  # tables the checkpoint must fill
        loaded.sin_emb_freq.zero_()
    saved = through_bytes(state)
    loaded.load_state_dict(saved, strict=True)

    reloaded = loaded.state_dict()
    assert all(torch.equal(reloaded[key], saved[key]) for key in saved)
    aliases = {
        "cos_emb_time": "layers.{i}.0.layers.0.0.rotary_embed.cos_emb",
        "sin_emb_freq": "layers.{i}.1.layers.0.0.rotary_embed.sin_emb",
        "shared_qkv_bias": "layers.{i}.{j}.layers.0.0.to_qkv.bias",
        "shared_out_bias": "layers.{i}.{j}.layers.0.0.to_out.0.bias",
    }
    for owner, pattern in aliases.items():
        for i in (0, 1):
            for j in (0, 1):
                assert reloaded[pattern.format(i=i, j=j)].data_ptr() == reloaded[owner].data_ptr()
    with torch.no_grad():
        assert torch.equal(loaded(x), expected)


@pytest.mark.parametrize(
    "overrides, mask_output_dim, layer_len, rows",
    [
        ({}, 36, 2, 9),
        ({"stereo": False}, 18, 2, 9),
        ({"linear_transformer_depth": 1}, 36, 3, 9),
        ({"freqs_per_bands": (5,), "stereo": False}, 10, 2, 5),
    ],
)
def test_small_configurations_build_and_run(overrides, mask_output_dim, layer_len, rows):
    net = tiny_net(**overrides)
    channels = net.audio_channels
    assert net.mask_output_dim == mask_output_dim
    assert all(len(block) == layer_len for block in net.layers)
    spec = tiny_input(net)
    assert spec.shape[1] == rows * channels
    assert net(spec).shape == (2, 2, rows * channels, 9, 2)


def test_linear_transformer_shifts_stack_keys():
    keys = tiny_net(linear_transformer_depth=1).state_dict()
    assert "layers.0.0.layers.0.0.temperature" in keys
    assert "layers.0.1.layers.0.0.rotary_embed.cos_emb" in keys  # time stack now at index 1
    assert "layers.0.2.layers.0.0.rotary_embed.cos_emb" in keys


def test_defaults_build_without_shared_biases():
    net = snet.StripeNetNoSTFT(16, depth=1, heads=2, dim_head=8)
    keys = net.state_dict()
    assert "shared_qkv_bias" not in keys and "shared_out_bias" not in keys
    assert not any(key.endswith("to_qkv.bias") or key.endswith("to_out.0.bias") for key in keys)
    assert net.cos_emb_time.shape == (1151, 8) and net.cos_emb_freq.shape == (62, 8)
    assert net.stft_window_fn.func is torch.hann_window and net.stft_window_fn.args == (2048,)


@pytest.mark.parametrize("chunk_size, rows", [(352800, 690), (588800.0, 1151)])
def test_chunk_size_sets_time_table_rows(chunk_size, rows):
    net = construct_unchecked(snet.StripeNetNoSTFT, 8, depth=0, heads=1, dim_head=2, chunk_size=chunk_size)
    assert net.cos_emb_time.shape == (rows, 2)


DROP = object()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"chunk_size": "588800"}, r"Argument 'chunk_size' has incorrect type \(expected int, got str\)"),
        ({"freqs_per_bands": [2, 3]}, "freqs_per_bands"),
        ({"multi_stft_resolutions_window_sizes": None}, "multi_stft_resolutions_window_sizes"),
        ({"unknown": 1}, "unknown"),
        ({"depth": DROP}, "depth"),
    ],
)
def test_constructor_argument_errors(kwargs, message):
    kwargs = {key: value for key, value in {"depth": 1, **kwargs}.items() if value is not DROP}
    with pytest.raises(TypeError, match=message):
        construct_unchecked(snet.StripeNetNoSTFT, 8, **kwargs)


# --- forward pass ----------------------------------------------------------------


def test_forward_ignores_loss_arguments():
    net = tiny_net()
    spec = tiny_input(net)
    mask = net(spec, target=torch.randn(2, 2, 2, 100), return_loss_breakdown=True)
    assert isinstance(mask, torch.Tensor)
    torch.testing.assert_close(mask, net(spec))


def test_stem_n_comes_from_estimator_n_in_row_layout():
    net = tiny_net()
    spec = tiny_input(net)
    before = net(spec)
    with torch.no_grad():
        # Band 1 of estimator 1 outputs zeros: 0 * sigmoid(0).
        last_linear = net.mask_estimators[1].to_freqs[1][0][-1]
        last_linear.weight.zero_()
        last_linear.bias.zero_()
    after = net(spec)
    torch.testing.assert_close(after[:, 0], before[:, 0])
    band1_rows = slice(2 * 2, (2 + 3) * 2)  # band widths in bins times two channels
    assert torch.count_nonzero(after[:, 1, band1_rows]) == 0
    torch.testing.assert_close(after[:, 1, :4], before[:, 1, :4])
    torch.testing.assert_close(after[:, 1, 10:], before[:, 1, 10:])


@pytest.mark.parametrize("skip_connection", [True, False])
def test_skip_connections_add_earlier_block_outputs(skip_connection):
    net = tiny_net(depth=3, skip_connection=skip_connection)
    spec = tiny_input(net, batch=1)
    batch, bands, frames, dim = 1, 3, 9, 16
    time_inputs, freq_outputs = [], []
    for time_stack, freq_stack in net.layers:
        time_stack.register_forward_pre_hook(
            lambda m, args: time_inputs.append(args[0].reshape(batch, bands, frames, dim).transpose(1, 2))
        )
        freq_stack.register_forward_hook(
            lambda m, args, out: freq_outputs.append(out.reshape(batch, frames, bands, dim))
        )
    with torch.no_grad():
        band_split_out = net.band_split(spec.permute(0, 2, 1, 3).reshape(batch, frames, -1))
        net(spec)

    if skip_connection:
        expected = [band_split_out, 2 * freq_outputs[0], freq_outputs[0] + 2 * freq_outputs[1]]
    else:
        expected = [band_split_out, freq_outputs[0], freq_outputs[1]]
    for got, want in zip(time_inputs, expected):
        torch.testing.assert_close(got, want)


def test_checkpointed_pass_matches_and_skips_directml_branch(force_directml):
    net = tiny_net()
    spec = tiny_input(net)
    with torch.no_grad():
        expected = net(spec)
    checkpointed = tiny_net(use_torch_checkpoint=True).train()
    checkpointed.load_state_dict(net.state_dict())
    spec.requires_grad_(True)
    # Dropout is off in this configuration, so training mode computes the same values.
    mask = checkpointed(spec)
    torch.testing.assert_close(mask, expected)
    mask.sum().backward()
    assert spec.grad is not None and checkpointed.band_split.to_features[0][1].weight.grad is not None
    assert checkpointed._directml_cpu_mask_estimators is None


def test_directml_pass_equals_plain_pass(monkeypatch, nan_fill_empty):
    net = tiny_net()
    spec = tiny_input(net)
    keys = list(net.state_dict())
    with torch.no_grad():
        expected = net(spec)
    assert net._directml_cpu_mask_estimators is None

    monkeypatch.setattr(snet, "_is_directml_device", lambda device: True)
    monkeypatch.setattr(snet, "DIRECTML_Q_PROJ_CHUNK", 4)  # 9 frames: chunks of 4, 4, 1
    monkeypatch.setattr(snet, "DIRECTML_TRANSFORMER_BATCH_CHUNK", 5)  # 18 and 6 rows: sliced
    with torch.no_grad():
        mask = net(spec)
        copies = net._directml_cpu_mask_estimators
        again = net(spec)

    torch.testing.assert_close(mask, expected, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(again, mask)
    assert type(copies) is list and len(copies) == 2
    assert net._directml_cpu_mask_estimators is copies
    for copy_, live in zip(copies, net.mask_estimators):
        assert copy_ is not live and not copy_.training
        for param, live_param in zip(copy_.parameters(), live.parameters()):
            assert param.dtype == torch.float32 and param.device.type == "cpu"
            assert not param.requires_grad and param.data_ptr() != live_param.data_ptr()
    assert list(net.state_dict()) == keys


def test_directml_half_precision_keeps_float32_copies(force_directml):
    net = tiny_net()
    spec = tiny_input(net)
    with torch.no_grad():
        reference = net(spec)
        mask = net.half()(spec.half())
    assert mask.dtype == torch.float16
    assert all(p.dtype == torch.float32 for c in net._directml_cpu_mask_estimators for p in c.parameters())
    torch.testing.assert_close(mask.float(), reference, rtol=0.05, atol=0.05)


def test_directml_copies_follow_loaded_weights(monkeypatch, force_directml):
    net = tiny_net(seed=0)
    other = tiny_net(seed=7)
    spec = tiny_input(net)
    with torch.no_grad():
        net(spec)  # builds the CPU copies from the first weights
        net.load_state_dict(other.state_dict())
        assert net._directml_cpu_mask_estimators is None
        mask = net(spec)
    monkeypatch.setattr(snet, "_is_directml_device", lambda device: device.type == "privateuseone")
    with torch.no_grad():
        torch.testing.assert_close(mask, other(spec), rtol=1e-5, atol=1e-5)


def test_directml_copies_never_duplicate_live_parameters(monkeypatch, force_directml):
    # Parameters are made directly on the CPU, not deep-copied where they live.
    def no_deepcopy(self, memo):
        raise AssertionError("live parameter deep-copied")

    monkeypatch.setattr(nn.Parameter, "__deepcopy__", no_deepcopy)
    net = tiny_net()
    with torch.no_grad():
        net(tiny_input(net))
    assert len(net._directml_cpu_mask_estimators) == 2
