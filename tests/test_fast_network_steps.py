"""The faster network steps equal the code they replaced.

The one-product rotary rotation agrees within float32 rounding; the norms and
the head gating give identical results.  The references are copies of the
earlier code: the rotary package's own rotation for the mel-band networks,
the stored-table rotation of the band-split network, the two norms and the
gating.  Whole tiny networks are compared too, with the old code patched back
in.
"""

import pytest
import torch
import torch.nn.functional as F
from einops import rearrange
from rotary_embedding_torch import RotaryEmbedding as PackageRotaryEmbedding

import tiny_roformers as tiny
from net_helpers import random_tensor
from separator.models.roformers import _bands, _layers, melsplit_net_no_stft, stripe_net_no_stft
from separator.models.roformers.melsplit_net import MelsplitNet
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.stripe_net_no_stft import CustomNorm, RotaryEmbedding, StripeNetNoSTFT
from separator.models.roformers.stripe_net_old_no_stft import StripeNetOldNoSTFT

# ---------------------------------------------------------------------------
# The earlier code, kept as the reference
# ---------------------------------------------------------------------------


def old_rotate_half(x):
    x = rearrange(x, "... (d r) -> ... d r", r=2)
    x1, x2 = x.unbind(dim=-1)
    x = torch.stack((-x2, x1), dim=-1)
    return rearrange(x, "... d r -> ... (d r)")


def old_table_forward(self, x, start_pos=0):
    seq_len = x.shape[-2]
    end_pos = start_pos + seq_len
    cos = self.cos_emb[start_pos:end_pos]
    sin = self.sin_emb[start_pos:end_pos]
    if cos.shape[0] != seq_len:
        cos = self.cos_emb[:seq_len]
        sin = self.sin_emb[:seq_len]
    cos_b = cos.unsqueeze(0).unsqueeze(0).to(device=x.device, dtype=x.dtype)
    sin_b = sin.unsqueeze(0).unsqueeze(0).to(device=x.device, dtype=x.dtype)
    return x * cos_b + old_rotate_half(x) * sin_b


def old_package_rotation(rotary_embed, t, offset=0):
    return rotary_embed.rotate_queries_or_keys(t, offset=offset)


def old_rms_norm(self, x):
    return F.normalize(x, dim=-1) * self.scale * self.gamma


def old_custom_norm(self, x):
    l2_norm = torch.linalg.norm(x, dim=-1, keepdim=True)
    denom = torch.maximum(l2_norm, torch.full_like(l2_norm, self.eps))
    return x / denom * self.scale * self.gamma


def old_gate_heads(out, gates):
    out = out * rearrange(gates, "b n h -> b h n 1").sigmoid()
    return rearrange(out, "b h n d -> b n (h d)")


def qkv_views(batch=3, heads=2, n=11, dim_head=8, dtype=torch.float32, seed=1):
    """Queries and keys as the attention layers see them: strided views of one projection."""
    qkv = random_tensor(batch, n, 3 * heads * dim_head, seed=seed).to(dtype)
    q, k, _ = rearrange(qkv, "b n (qkv h d) -> qkv b h n d", qkv=3, h=heads)
    return q, k


def angle_tables(rows, dim_head):
    """cos and sin tables as a rotary embedding makes them: every value twice."""
    freqs = PackageRotaryEmbedding(dim=dim_head)(torch.arange(rows, dtype=torch.float32))
    return freqs.cos(), freqs.sin()


def assert_rounding_close(got, expected):
    """Equal up to the last bits: the complex product may fuse a multiply and an add."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    torch.testing.assert_close(got, expected, rtol=1e-6, atol=1e-6)


def float64_rotation(t, cos, sin):
    t, cos, sin = t.double(), cos.double(), sin.double()
    return t * cos + old_rotate_half(t) * sin


# ---------------------------------------------------------------------------
# Mel-band networks: the package's angles, applied as one product
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("offset", [0, 3])
@pytest.mark.parametrize("n", [1, 11, 64])
def test_package_angles_as_one_product(dtype, offset, n):
    embed = PackageRotaryEmbedding(dim=8)
    for t in qkv_views(n=n, dtype=dtype):
        expected = old_package_rotation(embed, t, offset)
        assert_rounding_close(_layers._rotate_queries_or_keys(embed, t, offset), expected)


@pytest.mark.parametrize("dim_head", [8, 64])
def test_package_rotation_error_against_float64_is_no_larger(dim_head):
    embed = PackageRotaryEmbedding(dim=dim_head)
    q, _ = qkv_views(batch=4, heads=4, n=300, dim_head=dim_head, seed=7)
    freqs = embed(torch.arange(300, dtype=torch.float64)).double()
    exact = float64_rotation(q, freqs.cos(), freqs.sin())
    old_error = (old_package_rotation(embed, q).double() - exact).abs().max()
    new_error = (_layers._rotate_queries_or_keys(embed, q).double() - exact).abs().max()
    assert new_error <= old_error


def test_stored_table_error_against_float64_is_no_larger():
    embed = table_embedding(rows=300, dim_head=64)
    q, _ = qkv_views(batch=4, heads=4, n=300, dim_head=64, seed=8)
    exact = float64_rotation(q, embed.cos_emb.detach(), embed.sin_emb.detach())
    with torch.no_grad():
        old_error = (old_table_forward(embed, q).double() - exact).abs().max()
        new_error = (embed(q).double() - exact).abs().max()
    assert new_error <= old_error


@pytest.mark.parametrize(
    "embed, t",
    [
        (PackageRotaryEmbedding(dim=8), qkv_views(dtype=torch.float16)[0]),
        (PackageRotaryEmbedding(dim=4), qkv_views()[0]),  # rotates only part of the last axis
        (PackageRotaryEmbedding(dim=8, seq_before_head_dim=True), qkv_views()[0].transpose(1, 2)),
        (PackageRotaryEmbedding(dim=8), random_tensor(2, 3, 5, 9, seed=6)[..., 1:]),  # pairs off the even offsets
    ],
    ids=["half precision", "partial rotation", "sequence before heads", "odd offset"],
)
def test_other_cases_keep_the_package_rotation(embed, t):
    assert torch.equal(_layers._rotate_queries_or_keys(embed, t), old_package_rotation(embed, t))


# ---------------------------------------------------------------------------
# Band-split network: stored tables
# ---------------------------------------------------------------------------


def table_embedding(rows=20, dim_head=8, pairs=True, seed=4):
    if pairs:
        cos, sin = angle_tables(rows, dim_head)
    else:
        cos, sin = random_tensor(rows, dim_head, seed=seed), random_tensor(rows, dim_head, seed=seed + 1)
    return RotaryEmbedding(torch.nn.Parameter(cos), torch.nn.Parameter(sin))


@pytest.mark.parametrize("pairs", [True, False], ids=["angle tables", "arbitrary tables"])
@pytest.mark.parametrize(
    "n, start_pos",
    [(11, 0), (11, 9), (5, 15), (11, 15), (20, 0), (20, 3)],
    ids=["from row 0", "inside", "up to the end", "past the end restarts", "whole table", "whole table, offset"],
)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_stored_table_rotation(pairs, n, start_pos, dtype):
    embed = table_embedding(pairs=pairs)
    for t in qkv_views(n=n, dtype=dtype):
        with torch.no_grad():
            assert_rounding_close(embed(t, start_pos=start_pos), old_table_forward(embed, t, start_pos))


def test_stored_table_shorter_than_the_sequence_fails_as_before():
    embed = table_embedding(rows=6)
    t = qkv_views(n=11)[0]
    with pytest.raises(RuntimeError) as old_error:
        old_table_forward(embed, t)
    with torch.no_grad(), pytest.raises(RuntimeError) as new_error:
        embed(t)
    assert str(new_error.value) == str(old_error.value)


def unpaired_tables(embed):
    return {
        "cos_emb": embed.cos_emb.detach().clone(),
        "sin_emb": random_tensor(*embed.sin_emb.shape, seed=9),
    }


def column_ramp(table):
    """A factor for every column, none two alike: multiplied in, it breaks every pair."""
    return torch.linspace(0.5, 1.5, table.shape[-1], dtype=table.dtype)


# Every change leaves tables whose pairs no longer repeat a value, so a rotation
# that went on from the earlier tables' layout would be wrong, not just rounded.
@pytest.mark.parametrize(
    "change",
    [
        lambda embed: embed.cos_emb.mul_(column_ramp(embed.cos_emb)),
        lambda embed: embed.sin_emb.copy_(unpaired_tables(embed)["sin_emb"]),
        lambda embed: embed.load_state_dict(unpaired_tables(embed)),
        lambda embed: embed.load_state_dict(unpaired_tables(embed), assign=True),
        lambda embed: setattr(embed, "cos_emb", torch.nn.Parameter(embed.cos_emb.detach() * column_ramp(embed.cos_emb))),  # noqa: E501
        lambda embed: setattr(embed, "sin_emb", torch.nn.Parameter(unpaired_tables(embed)["sin_emb"])),
        lambda embed: embed._apply(lambda table: (table * column_ramp(table)).double()),
    ],
    ids=["scaled in place", "no longer pairs", "loaded", "loaded by assignment", "replaced",
         "replaced unpaired", "converted"],
)
def test_stored_table_change_is_seen(change):
    embed = table_embedding()
    t = qkv_views()[0]
    with torch.no_grad():
        assert_rounding_close(embed(t), old_table_forward(embed, t))
        change(embed)
        assert_rounding_close(embed(t), old_table_forward(embed, t))


@pytest.mark.parametrize("inference", [False, True], ids=["no_grad", "inference mode"])
@pytest.mark.parametrize("start_pos", [0, 10, 25], ids=["paired rows", "unpaired rows", "past the end restarts"])
def test_stored_table_layout_is_that_of_the_rows_used(start_pos, inference):
    """Tables whose first rows hold pairs and whose last rows do not: each window is turned by its own rows."""
    embed = table_embedding(rows=20)
    with torch.no_grad():
        embed.cos_emb[10:].mul_(column_ramp(embed.cos_emb))
    t = qkv_views(n=10)[0]
    with torch.inference_mode() if inference else torch.no_grad():
        got = embed(t, start_pos=start_pos)
    with torch.no_grad():
        assert_rounding_close(got, old_table_forward(embed, t, start_pos))


def test_stored_table_change_in_inference_mode_is_seen():
    """Tables made in inference mode keep no version counter: a change in place there is seen all the same."""
    with torch.inference_mode():
        embed = table_embedding()
        t = qkv_views()[0]
        before = embed(t)
        embed.sin_emb.copy_(unpaired_tables(embed)["sin_emb"])
        after = embed(t)
    with torch.no_grad():
        assert_rounding_close(after, old_table_forward(embed, t))
        assert not torch.equal(after, before)


class CountedCalls(torch.overrides.TorchFunctionMode):
    """Counts the calls of the given tensor functions made while it is active."""

    def __init__(self, *functions):
        super().__init__()
        self.functions = functions
        self.count = 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if func in self.functions:
            self.count += 1
        return func(*args, **(kwargs or {}))


def test_stored_table_layout_is_decided_once_per_load():
    """The pair layout of the tables is compared when they are new, not on every rotation."""
    embed = table_embedding(rows=40)
    t = qkv_views(n=11)[0]
    comparisons = CountedCalls(torch.equal, torch.Tensor.equal)
    with torch.no_grad(), comparisons:
        first = embed(t)
        after_first = comparisons.count
        for start_pos in (0, 3, 29, 35):
            embed(t, start_pos=start_pos)
        assert comparisons.count == after_first > 0
        embed.load_state_dict({"cos_emb": embed.cos_emb.detach().clone(), "sin_emb": embed.sin_emb.detach().clone()})
        assert torch.equal(embed(t), first)
        assert comparisons.count > after_first


def test_stored_table_gradient_still_reaches_the_tables():
    embed = table_embedding()
    embed(qkv_views()[0]).sum().backward()
    assert embed.cos_emb.grad is not None and embed.sin_emb.grad is not None


# ---------------------------------------------------------------------------
# Whole networks, before and after a load_state_dict
# ---------------------------------------------------------------------------


@pytest.fixture
def old_code(monkeypatch):
    """Patch the earlier rotation, norms and gating back into every network module.

    `patch()` returns the number of calls of each earlier function, so a test
    can check that the old code is what ran.
    """
    calls = {}

    def counted(name, function):
        calls[name] = 0

        def run(*args, **kwargs):
            calls[name] += 1
            return function(*args, **kwargs)

        return run

    def patch():
        package_rotation = counted("package rotation", old_package_rotation)
        monkeypatch.setattr(_layers, "_rotate_queries_or_keys", package_rotation)
        monkeypatch.setattr(melsplit_net_no_stft, "_rotate_queries_or_keys", package_rotation)
        monkeypatch.setattr(stripe_net_no_stft.RotaryEmbedding, "forward", counted("table rotation", old_table_forward))
        monkeypatch.setattr(_layers.RMSNorm, "forward", counted("RMSNorm", old_rms_norm))
        monkeypatch.setattr(CustomNorm, "forward", counted("CustomNorm", old_custom_norm))
        band_heads = counted("band heads", old_band_heads)
        for module in (_bands, melsplit_net_no_stft):  # where the mask estimators' forward passes run them
            monkeypatch.setattr(module, "_run_band_heads", band_heads)
        monkeypatch.setattr(_layers, "_gate_heads", counted("gating", old_gate_heads))
        return calls

    return patch


def angle_checkpoint(network):
    """The network's state with rotary tables made from angles, as trained checkpoints hold them."""
    state = {key: value.clone() for key, value in network.state_dict().items()}
    for name in ("time", "freq"):
        if f"cos_emb_{name}" in state:
            cos, sin = angle_tables(*state[f"cos_emb_{name}"].shape)
            for key in state:
                if key.endswith(("cos_emb", f"cos_emb_{name}")) and state[key].shape == cos.shape:
                    state[key] = cos.clone()
                if key.endswith(("sin_emb", f"sin_emb_{name}")) and state[key].shape == sin.shape:
                    state[key] = sin.clone()
    return state


def melsplit_rows(section):
    return len(MelsplitNetNoSTFT(**section).freq_indices)


MEL_BAND_CODE = {"package rotation", "RMSNorm", "band heads", "gating"}
NETWORKS = [
    pytest.param(
        StripeNetNoSTFT,
        tiny.TINY_STRIPE_MODEL,
        lambda s: (1, 66, 13, 2),
        {"table rotation", "CustomNorm", "band heads", "gating"},
        id="band-split",
    ),
    pytest.param(
        StripeNetOldNoSTFT,
        {k: v for k, v in tiny.TINY_STRIPE_MODEL.items() if k != "use_shared_bias"},
        lambda s: (1, 13, 132),
        MEL_BAND_CODE,
        id="earlier band-split",
    ),
    pytest.param(
        MelsplitNetNoSTFT, tiny.TINY_MELSPLIT_MODEL, lambda s: (1, melsplit_rows(s), 13, 2), MEL_BAND_CODE, id="mel-band"
    ),
    pytest.param(MelsplitNet, tiny.TINY_MELSPLIT_MODEL, lambda s: (1, 2, 2000), MEL_BAND_CODE, id="mel-band with STFT"),
]


@pytest.mark.parametrize("network_class, section, input_shape, old_functions", NETWORKS)
def test_network_forward_equals_the_old_one(network_class, section, input_shape, old_functions, old_code):
    x = random_tensor(*input_shape(section), seed=2)
    with tiny.one_thread(), torch.no_grad():
        torch.manual_seed(0)
        network = network_class(**section).eval()
        first_state = angle_checkpoint(network)
        torch.manual_seed(1)
        second_state = angle_checkpoint(network_class(**section))

        outputs = {}
        for rotation in ("new", "old"):
            if rotation == "old":
                calls = old_code()
            network.load_state_dict(first_state)
            outputs[rotation, "first"] = network(x)
            network.load_state_dict(second_state)
            outputs[rotation, "second"] = network(x)

    assert {name for name, count in calls.items() if count} == old_functions
    for state in ("first", "second"):
        torch.testing.assert_close(outputs["new", state], outputs["old", state], rtol=1e-5, atol=1e-5)
    assert (outputs["new", "first"] - outputs["new", "second"]).abs().max() > 1e-3


# ---------------------------------------------------------------------------
# Norms and gating
# ---------------------------------------------------------------------------


def norm_inputs():
    x = random_tensor(4, 5, 16, seed=11)
    x[0, 0] = 0.0  # a zero row meets the lower bound of the divisor
    x[0, 1] = 1e-30  # and so does a tiny one
    return x


@pytest.mark.parametrize(
    "norm, old_forward",
    [(_layers.RMSNorm(16), old_rms_norm), (CustomNorm(16), old_custom_norm)],
    ids=["RMSNorm", "CustomNorm"],
)
def test_norms_equal_the_old_ones(norm, old_forward):
    with torch.no_grad():
        norm.gamma.uniform_(-2, 2, generator=torch.Generator().manual_seed(3))
    x = norm_inputs().requires_grad_()
    with torch.no_grad():
        assert torch.equal(norm(x), old_forward(norm, x))

    norm(x).square().sum().backward()
    new_grads = (x.grad.clone(), norm.gamma.grad.clone())
    x.grad = norm.gamma.grad = None
    old_forward(norm, x).square().sum().backward()
    for new, old in zip(new_grads, (x.grad, norm.gamma.grad)):
        torch.testing.assert_close(new, old)


@pytest.mark.parametrize("requires_grad", [False, True], ids=["inference", "with gradient"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_gating_equals_the_old_one(dtype, requires_grad):
    out = random_tensor(3, 4, 7, 8, seed=12).to(dtype).requires_grad_(requires_grad)
    gates = random_tensor(3, 7, 4, seed=13).to(dtype)
    merged = _layers._gate_heads(out, gates)
    assert merged.is_contiguous() and torch.equal(merged, old_gate_heads(out, gates))
    if requires_grad:
        merged.sum().backward()
        assert out.grad is not None


def old_band_heads(heads, x, widths=None):
    return torch.cat([head(band) for band, head in zip(x.unbind(dim=-2), heads)], dim=-1)


@pytest.mark.parametrize("requires_grad", [False, True], ids=["inference", "with gradient"])
@pytest.mark.parametrize("depth", [1, 2])
def test_band_heads_equal_the_old_ones(depth, requires_grad):
    torch.manual_seed(4)
    heads = _bands._band_mask_heads(
        _bands.mlp_of_hidden_layers, _bands.DMLFriendlyGLU, dim=8, dim_inputs=(2, 6, 4), depth=depth,
        mlp_expansion_factor=2,
    )
    x = random_tensor(2, 5, 3, 8, seed=14).requires_grad_(requires_grad)
    with torch.set_grad_enabled(requires_grad):
        out = _bands._run_band_heads(heads, x, (2, 6, 4))
    assert out.shape == (2, 5, 12) and torch.equal(out, old_band_heads(heads, x))
    if requires_grad:
        out.sum().backward()
        assert x.grad is not None


def glu_heads(glu=_bands.DMLFriendlyGLU, widths=(2, 6, 4)):
    torch.manual_seed(4)
    return _bands._band_mask_heads(
        _bands.mlp_of_hidden_layers, glu, dim=8, dim_inputs=widths, depth=1, mlp_expansion_factor=2
    )


class DoubledGLU(_bands.DMLFriendlyGLU):
    def forward(self, x):
        return super().forward(x) * 2


class ShiftedGLU(_bands.DMLFriendlyGLU):
    def forward(self, x, out=None):
        return super().forward(x + 1, out=out)


def hook_on_units(heads):
    for head in heads:
        head[1].register_forward_hook(lambda module, args, result: result * 3)


def pre_hook_on_units(heads):
    for head in heads:
        head[1].register_forward_pre_hook(lambda module, args: (args[0].flip(-1),))


def hook_on_heads(heads):
    for head in heads:
        head.register_forward_hook(lambda module, args, result: result - 1)


def hook_on_the_first_unit(heads):
    heads[0][1].register_forward_hook(lambda module, args, result: result[..., :1])


@pytest.mark.parametrize(
    "glu, change",
    [
        (_bands.DMLFriendlyGLU, lambda heads: None),
        (DoubledGLU, lambda heads: None),
        (ShiftedGLU, lambda heads: None),
        (_bands.DMLFriendlyGLU, hook_on_units),
        (_bands.DMLFriendlyGLU, pre_hook_on_units),
        (_bands.DMLFriendlyGLU, hook_on_heads),
        (_bands.DMLFriendlyGLU, hook_on_the_first_unit),
        (torch.nn.GLU, lambda heads: None),
    ],
    ids=["as built", "subclass without out", "subclass with out", "forward hook", "forward pre-hook",
         "hook on the head", "hook changing a width", "library unit"],
)
def test_band_heads_run_their_modules_on_the_cpu(glu, change):
    """Whatever the heads are, the CPU result without gradient is that of calling each head."""
    heads = glu_heads(glu)
    change(heads)
    x = random_tensor(2, 5, 3, 8, seed=14)
    with torch.no_grad():
        expected = old_band_heads(heads, x)
        assert torch.equal(_bands._run_band_heads(heads, x, (2, 6, 4)), expected)


@pytest.mark.parametrize(
    "grad_enabled, input_grad, parameters_grad, writes_into_result",
    [
        (False, False, True, True),
        (True, False, False, True),  # nothing to record: the fast path, even with gradients enabled
        (True, False, True, False),
        (True, True, False, False),
    ],
    ids=["no_grad", "frozen network", "trainable network", "input needs a gradient"],
)
def test_band_heads_write_into_the_result_exactly_when_no_gradient_is_recorded(
    grad_enabled, input_grad, parameters_grad, writes_into_result
):
    heads = glu_heads().requires_grad_(parameters_grad)
    written = []
    for head in heads:
        head[1].register_forward_hook(
            lambda module, args, kwargs, result: written.append(result is kwargs.get("out")), with_kwargs=True
        )
    x = random_tensor(2, 5, 3, 8, seed=14).requires_grad_(input_grad)
    with torch.set_grad_enabled(grad_enabled):
        out = _bands._run_band_heads(heads, x, (2, 6, 4))
    assert written == [writes_into_result] * 3
    assert torch.equal(out, old_band_heads(heads, x))
    assert out.requires_grad == (grad_enabled and (input_grad or parameters_grad))


@pytest.mark.parametrize("norm, old_forward", [(_layers.RMSNorm(16), old_rms_norm), (CustomNorm(16), old_custom_norm)],
                         ids=["RMSNorm", "CustomNorm"])
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_norms_promote_a_lower_precision_input_as_before(norm, old_forward, dtype):
    """A half-precision input with a single-precision gain gives a single-precision result."""
    with torch.no_grad():
        norm.gamma.uniform_(-2, 2, generator=torch.Generator().manual_seed(3))
        x = norm_inputs().to(dtype)
        new, expected = norm(x), old_forward(norm, x)
    assert new.dtype == expected.dtype == torch.float32
    torch.testing.assert_close(new, expected, rtol=0, atol=0, equal_nan=True)  # a zero row is 0 / 0 in half
