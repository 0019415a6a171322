"""The layers every RoFormer network runs: norms, feed-forward, attention and the transformer.

Small tensor helpers come first, then the rotation of queries and keys by
position and the gating of attention heads, then the layers.  The mel-band
networks run the layers as they are: `RMSNorm`, and the plain attention and
transformer that run every operation on the whole batch at once.  The
band-split network subclasses them with its own norm class; each subclass
calls its parent's constructor with keywords and then adds what its network
has beside (shared biases, another attention operator).  A layer looks up
what differs (its norm class, its rotation, its chunk sizes) on its own
class, so a network module binds its variants under its own names.  What a
module decides for itself (device predicates, DirectML tuning constants)
stays in that module, looked up there at call time.
"""

import torch
import torch.nn.functional as F
from einops import pack, rearrange, unpack
from einops.layers.torch import Rearrange
from torch import Tensor, nn
from torch.nn import Module, ModuleList

from separator.models.roformers.attend import Attend, default, exists  # noqa: F401  (default: imported from here)
from separator.utils.argcheck import arg_int
from separator.utils.typecheck_shim import beartype

# tensor helpers (`exists` and `default` come from the attention module)


def pack_one(t, pattern):
    return pack([t], pattern)


def unpack_one(t, ps, pattern):
    return unpack(t, ps, pattern)[0]


def l2norm(t):
    return F.normalize(t, dim=-1, p=2)


def _rotate_half(x: Tensor) -> Tensor:
    """Map each adjacent pair (a, b) of the last axis to (-b, a)."""
    x = rearrange(x, "... (d r) -> ... d r", r=2)
    x1, x2 = x.unbind(dim=-1)
    x = torch.stack((-x2, x1), dim=-1)
    return rearrange(x, "... d r -> ... (d r)")


# Element types whose pairs the rotations below turn as one complex product.
_COMPLEX_PAIR_DTYPES = (torch.float32, torch.float64)


def _turns_pairs_as_complex(t: Tensor) -> bool:
    """Whether `t` takes the one-product rotation: a CPU float32/float64 tensor whose
    last axis holds adjacent pairs that can be viewed as complex numbers."""
    return (
        t.device.type == "cpu"
        and t.dtype in _COMPLEX_PAIR_DTYPES
        and t.shape[-1] % 2 == 0
        and t.stride(-1) == 1
        and t.storage_offset() % 2 == 0
        and all(stride % 2 == 0 for stride in t.stride()[:-1])
    )


def _turn_pairs(t: Tensor, cis: Tensor) -> Tensor:
    """Each adjacent pair (a, b) of the last axis of `t` (..., n, d) times the complex `cis` (n, d / 2).

    With cis = cos + i sin this is t * cos + _rotate_half(t) * sin, for cos
    and sin repeating each value twice along the last axis, computed in one
    pass; the result is contiguous.  Where the product is vectorised it
    rounds as that sum does; elsewhere a fused multiply-add may change the
    last bit.
    """
    return torch.view_as_real(torch.view_as_complex(t.unflatten(-1, (-1, 2))) * cis).flatten(-2)


def _rotate_queries_or_keys(rotary_embed, t: Tensor, offset: int = 0) -> Tensor:
    """`rotary_embed.rotate_queries_or_keys(t, offset=offset)` for queries or keys (..., n, d).

    The angles come from the embedding itself (and fill its cache as they
    would); on CPU float tensors rotated over their whole last axis they are
    applied by `_turn_pairs`, elsewhere by the embedding's own rotation.
    """
    if (
        not _turns_pairs_as_complex(t)
        or rotary_embed.use_xpos
        or rotary_embed.default_seq_dim != -2
        or t.ndim < 3
    ):
        return rotary_embed.rotate_queries_or_keys(t, offset=offset)
    seq_len = t.shape[-2]
    positions = rotary_embed.get_seq_pos(seq_len, device=t.device, dtype=t.dtype, offset=offset)
    freqs = rotary_embed.forward(positions, seq_len=seq_len, offset=offset)
    if freqs.ndim != 2 or freqs.shape[-1] != t.shape[-1]:
        return rotary_embed.rotate_queries_or_keys(t, offset=offset)
    # The embedding repeats every angle for the two members of a pair.  The
    # cosines and sines are taken of the whole table, as the package does:
    # a strided argument would take another (scalar) kernel.
    freqs = freqs[-seq_len:]
    return _turn_pairs(t, torch.complex(freqs.cos()[:, 0::2], freqs.sin()[:, 0::2]))


def _records_gradient(*tensors) -> bool:
    """Whether autograd records an operation on `tensors`: gradients are enabled and one of them requires one.

    The in-place and `out=` forms below are taken only when this is false.
    """
    return torch.is_grad_enabled() and any(t.requires_grad for t in tensors)


def _gate_heads(out: Tensor, gates: Tensor) -> Tensor:
    """Attention output (b, heads, n, d) times the sigmoid of its gates (b, n, heads), as (b, n, heads x d).

    On the CPU, when no gradient is recorded, the product is written straight
    into the (b, n, heads, d) layout that the output projection reads, instead
    of being made in the heads-first layout and copied over.
    """
    gates = gates.sigmoid()
    if out.device.type != "cpu" or _records_gradient(out, gates):
        out = out * rearrange(gates, "b n h -> b h n 1")
        return rearrange(out, "b h n d -> b n (h d)")
    batch, heads, n, dim_head = out.shape
    merged = torch.empty((batch, n, heads, dim_head), dtype=torch.result_type(out, gates), device=out.device)
    torch.mul(out.transpose(1, 2), gates.unsqueeze(-1), out=merged)
    return merged.view(batch, n, heads * dim_head)



# layers


def _unit_length_scaled(x: Tensor, eps: float, scale: float, gain: Tensor) -> Tensor:
    """x / max(||x||, eps) * scale * gain over the last axis, the products made in place where they can be.

    The product with `gain` is made out of place, as `x / ... * scale *
    gain` makes it, when it would change the shape or the element type: a
    half-precision input with a single-precision gain gives a
    single-precision result.
    """
    scaled = (x / torch.linalg.vector_norm(x, dim=-1, keepdim=True).clamp_min(eps)).mul_(scale)
    if torch.result_type(scaled, gain) != scaled.dtype or scaled.shape[-1:] != gain.shape:
        return scaled * gain
    return scaled.mul_(gain)


class RMSNorm(Module):
    def __init__(self, dim):
        super().__init__()
        self.scale = dim**0.5
        self.gamma = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        # F.normalize(x, dim=-1) * scale * gamma: x over its root mean square, times gamma
        return _unit_length_scaled(x, 1e-12, self.scale, self.gamma)


class FeedForward(Module):
    """Norm, projection to `dim` x `mult`, GELU, dropout, projection back, dropout; the norm is `norm_cls`."""

    norm_cls = RMSNorm

    def __init__(self, dim, mult=4, dropout=0.0):
        super().__init__()
        dim_inner = int(dim * mult)
        self.net = nn.Sequential(
            self.norm_cls(dim),
            nn.Linear(dim, dim_inner),
            nn.GELU(),
            nn.Dropout(dropout),
            nn.Linear(dim_inner, dim),
            nn.Dropout(dropout),
        )

    def forward(self, x):
        return self.net(x)


class LinearAttention(Module):
    """Cross-covariance attention: every head attends across its feature channels.

    The norm is `norm_cls`.
    """

    norm_cls = RMSNorm

    @beartype
    def __init__(self, *, dim, dim_head=32, heads=8, scale=8, flash=False, dropout=0.0):
        super().__init__()
        dim_inner = dim_head * heads
        self.norm = self.norm_cls(dim)

        self.to_qkv = nn.Sequential(
            nn.Linear(dim, dim_inner * 3, bias=False),
            Rearrange("b n (qkv h d) -> qkv b h d n", qkv=3, h=heads),
        )

        self.temperature = nn.Parameter(torch.ones(heads, 1, 1))

        self.attend = Attend(scale=scale, dropout=dropout, flash=flash)

        self.to_out = nn.Sequential(Rearrange("b h d n -> b n (h d)"), nn.Linear(dim_inner, dim, bias=False))

    def forward(self, x):
        x = self.norm(x)

        q, k, v = self.to_qkv(x)

        q, k = map(l2norm, (q, k))
        q = q * self.temperature.exp()

        out = self.attend(q, k, v)

        return self.to_out(out)


class Attention(Module):
    """Gated multi-head self-attention; queries and keys rotated by position when a rotary embedding is given.

    What the attention of another network changes is looked up on its class:
    the norm (`norm_cls`), the rotation of queries or keys from a position
    (`_rotate`) and the rows of queries projected at a time, if any
    (`_query_chunk_rows`).  The projections have no bias.
    """

    norm_cls = RMSNorm

    def __init__(self, dim, heads=8, dim_head=64, dropout=0.0, rotary_embed=None, flash=True):
        super().__init__()
        self.heads = heads
        dim_inner = heads * dim_head

        self.rotary_embed = rotary_embed

        self.attend = Attend(flash=flash, dropout=dropout)

        self.norm = self.norm_cls(dim)

        self.to_qkv = nn.Linear(dim, dim_inner * 3, bias=False)

        self.to_gates = nn.Linear(dim, heads)

        self.to_out = nn.Sequential(nn.Linear(dim_inner, dim, bias=False), nn.Dropout(dropout))

        self.scale = dim_head**-0.5

    def _query_chunk_rows(self, x):
        """Query rows projected and attended at a time for the normalised input `x`, or None for all at once."""
        return None

    def _rotate(self, t, offset):
        """Queries or keys (b, heads, n, d) rotated as positions `offset`, `offset` + 1, ..."""
        return _rotate_queries_or_keys(self.rotary_embed, t, offset=offset)

    def forward(self, x):
        x = self.norm(x)

        chunk_rows = self._query_chunk_rows(x)
        if chunk_rows is not None:
            out = _attend_query_chunks(self, x, chunk_rows, self._rotate)
        else:
            q, k, v = rearrange(self.to_qkv(x), "b n (qkv h d) -> qkv b h n d", qkv=3, h=self.heads)

            if exists(self.rotary_embed):
                q = self._rotate(q, 0)
                k = self._rotate(k, 0)

            out = self.attend(q, k, v)

        return self.to_out(_gate_heads(out, self.to_gates(x)))


def _attend_query_chunks(attn, x, chunk_size, rotate):
    """Attention of the block `attn` on normalised `x`, its queries projected `chunk_size` rows at a time.

    Keys and values are projected once for the whole sequence, the packed
    (b, n, 3 x inner) projection is never formed, and each chunk's output is
    copied into one preallocated (b, heads, n, dim_head) result.  `rotate(t,
    offset)` turns keys or queries whose first row sits at position `offset`;
    it is called only when `attn` has a rotary embedding.  A `chunk_size` below
    1 counts as 1.
    """
    q_weight, k_weight, v_weight = attn.to_qkv.weight.chunk(3, dim=0)
    if attn.to_qkv.bias is not None:
        q_bias, k_bias, v_bias = attn.to_qkv.bias.chunk(3, dim=0)
    else:
        q_bias = k_bias = v_bias = None

    k = rearrange(F.linear(x, k_weight, k_bias), "b n (h d) -> b h n d", h=attn.heads)
    v = rearrange(F.linear(x, v_weight, v_bias), "b n (h d) -> b h n d", h=attn.heads)
    if attn.rotary_embed is not None:
        k = rotate(k, 0)

    chunk_size = max(1, chunk_size)
    batch, _, seq_len, dim_head = k.shape
    out = torch.empty((batch, attn.heads, seq_len, dim_head), device=x.device, dtype=x.dtype)

    for start in range(0, seq_len, chunk_size):
        length = min(chunk_size, seq_len - start)
        q = rearrange(F.linear(x.narrow(1, start, length), q_weight, q_bias), "b n (h d) -> b h n d", h=attn.heads)
        if attn.rotary_embed is not None:
            q = rotate(q, start)
        out.narrow(-2, start, length).copy_(attn.attend(q, k, v))

    return out


def _add_residual_in_slices(module, x, chunk_size: int):
    """Add module(x) to x in place, a slice of at most chunk_size rows of axis 0 at a time."""
    chunk_size = arg_int("chunk_size", chunk_size)
    total = x.shape[0]
    for start in range(0, total, chunk_size):
        x_chunk = x.narrow(0, start, min(chunk_size, total - start))
        x_chunk.add_(module(x_chunk))
    return x


class Transformer(Module):
    """Layers of attention and feed-forward with residuals, then an optional norm.

    The layer classes are looked up on the class (`attention_cls`,
    `linear_attention_cls`, `feed_forward_cls`, `norm_cls`), so a subclass
    runs its own layers over the same layout.  A subclass may add its
    residuals in place over slices of rows (`_residual_chunk_rows`), through
    `_apply_residual_chunked`.
    """

    attention_cls = Attention
    linear_attention_cls = LinearAttention
    feed_forward_cls = FeedForward
    norm_cls = RMSNorm

    def __init__(
        self,
        *,
        dim,
        depth,
        dim_head=64,
        heads=8,
        attn_dropout=0.0,
        ff_dropout=0.0,
        ff_mult=4,
        norm_output=True,
        rotary_embed=None,
        flash_attn=True,
        linear_attn=False,
    ):
        super().__init__()
        self.layers = ModuleList([])

        for _ in range(depth):
            common = dict(dim=dim, dim_head=dim_head, heads=heads, dropout=attn_dropout, flash=flash_attn)
            if linear_attn:
                attn = self.linear_attention_cls(**common)
            else:
                attn = self.attention_cls(**common, rotary_embed=rotary_embed)

            self.layers.append(ModuleList([attn, self.feed_forward_cls(dim=dim, mult=ff_mult, dropout=ff_dropout)]))

        self.norm = self.norm_cls(dim) if norm_output else nn.Identity()

    _apply_residual_chunked = staticmethod(_add_residual_in_slices)

    def _residual_chunk_rows(self, x) -> int:
        """Rows per in-place residual slice for the input `x`; 0 for sums out of place."""
        return 0

    def forward(self, x):
        batch_chunk_size = self._residual_chunk_rows(x)
        for attn, ff in self.layers:
            if batch_chunk_size > 0 and x.shape[0] > batch_chunk_size:
                x = self._apply_residual_chunked(attn, x, batch_chunk_size)
                x = self._apply_residual_chunked(ff, x, batch_chunk_size)
            else:
                x = attn(x) + x
                x = ff(x) + x

        return self.norm(x)
