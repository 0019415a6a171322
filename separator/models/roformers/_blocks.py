"""Pieces shared by the RoFormer networks and their spectral processors.

Small tensor helpers, the STFT row layout (row f * channels + c holds bin f of
channel c), the mel band table, the layers the networks have in common, and
the construction and running of the band-split / transformer / mask-estimator
stack that every network of the family has.

Every network's norm, feed-forward, attention, linear attention, transformer,
band split and mask estimator is built here, once.  The mel-band networks run
the layers as they are: `RMSNorm`, the plain attention and transformer that
run every operation on the whole batch at once, and `mlp_of_hidden_layers` as
their `MLP`.  The band-split network subclasses them with its own norm class;
each subclass calls its parent's constructor with keywords and then adds what
its network has beside (shared biases, another attention operator).  A layer
looks up what differs (its norm class, its rotation, its chunk sizes) on its
own class, so a network module binds its variants under its own names; each
module makes its mask estimator with `mask_estimator_class`, binding its
perceptron and gated unit.  What a module decides for itself (device
predicates, filter banks, DirectML tuning constants) stays in that module,
looked up there at call time.
"""

import inspect
from functools import lru_cache, partial
from typing import NamedTuple

import torch
import torch.nn.functional as F
import torch.nn.modules.module as _module_base
from beartype.typing import Tuple
from einops import pack, rearrange, reduce, repeat, unpack
from einops.layers.torch import Rearrange
from torch import Tensor, nn
from torch.nn import Module, ModuleList
from torch.utils.checkpoint import checkpoint

from separator.models.roformers.attend import Attend, default, exists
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


class DMLFriendlyGLU(Module):
    """Gated linear unit from a split, a sigmoid and a product only.

    DirectML lacks the fused operation, so it is never used, on any device.
    Given `out`, a tensor of the result's shape and element type, the product
    is written into it and `out` is returned, unless a gradient is recorded;
    otherwise `out` is left alone and a new tensor is returned.
    """

    def __init__(self, dim: int = -1):
        super().__init__()
        self.dim = arg_int("dim", dim)

    def forward(self, x, out=None):
        a, gate = x.chunk(2, dim=self.dim)
        gate = torch.sigmoid(gate)
        if out is None or out.shape != a.shape or gate.shape != a.shape or out.dtype != a.dtype or _records_gradient(a):
            return a * gate
        return torch.mul(a, gate, out=out)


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


class BandSplit(Module):
    """Cuts the last axis into consecutive bands and embeds each band to `dim`; the band norm is `norm_cls`."""

    norm_cls = RMSNorm

    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...]):
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_features = ModuleList([])

        for dim_in in dim_inputs:
            self.to_features.append(nn.Sequential(self.norm_cls(dim_in), nn.Linear(dim_in, dim)))

    def forward(self, x):
        bands = x.split(self.dim_inputs, dim=-1)
        outs = [to_feature(band) for band, to_feature in zip(bands, self.to_features)]
        return torch.stack(outs, dim=-2)


# mask heads


def _linear_stack(widths, activation):
    """Linear maps (with bias) between consecutive `widths`, each but the last followed by a new `activation()`."""
    layers = []
    last = len(widths) - 2
    for ind, (width_in, width_out) in enumerate(zip(widths[:-1], widths[1:])):
        layers.append(nn.Linear(width_in, width_out))
        if ind != last:
            layers.append(activation())
    return nn.Sequential(*layers)


def mlp_of_hidden_layers(dim_in, dim_out, dim_hidden=None, depth=1, activation=nn.Tanh):
    """Perceptron whose `depth` counts its hidden layers: `depth` + 1 linear maps.

    The hidden layers have width `dim_hidden`, by default `dim_in`; a `depth`
    of 0 or less gives one linear map.  The mel-band networks' `MLP`.
    """
    dim_hidden = default(dim_hidden, dim_in)
    return _linear_stack((dim_in, *((dim_hidden,) * depth), dim_out), activation)


def mlp_of_linear_layers(dim_in, dim_out, dim_hidden=None, depth=1, activation=nn.Tanh):
    """Perceptron whose `depth` counts its linear maps (one when `depth` is 1 or less): `depth` - 1 hidden layers.

    The hidden layers have width `dim_hidden`, by default `dim_in`.  The
    band-split networks' `MLP`.
    """
    return mlp_of_hidden_layers(dim_in, dim_out, dim_hidden, depth - 1, activation)


def _band_mask_heads(mlp, glu, *, dim, dim_inputs, depth, mlp_expansion_factor):
    """One head per band width w: `mlp` from `dim` to 2w, hidden width `dim` x factor, then `glu` halving it to w."""
    dim_hidden = dim * mlp_expansion_factor
    return ModuleList(
        [nn.Sequential(mlp(dim, dim_in * 2, dim_hidden=dim_hidden, depth=depth), glu(dim=-1)) for dim_in in dim_inputs]
    )


def _run_band_heads(heads, x, widths):
    """Band k of x (..., bands, dim) through head k; the results, of `widths`, side by side along the last axis.

    On the CPU, when no gradient is recorded, a head that is a plain
    (perceptron, gated unit) pair whose unit takes `out=` has its unit write
    its product straight into the head's columns of the result instead of
    into a band result that is then concatenated.  Every module is still
    called, hooks and all; a unit that returns something other than those
    columns gets its result placed by concatenation.
    """
    bands = x.unbind(dim=-2)
    if x.device.type != "cpu" or _records_gradient(x) or not all(map(_calls_its_two_entries, heads)):
        return torch.cat([head(band) for band, head in zip(bands, heads)], dim=-1)

    out = None
    written = []
    offset = 0
    for band, head, width in zip(bands, heads, widths):
        hidden = head[0](band)
        if out is None:
            total = sum(widths[: min(len(bands), len(heads))])
            out = torch.empty((*hidden.shape[:-1], total), dtype=hidden.dtype, device=hidden.device)
        columns = out.narrow(-1, offset, width)
        written.append((head[1](hidden, out=columns), columns))
        offset += width
    if all(result is columns for result, columns in written):
        return out
    return torch.cat([result for result, _ in written], dim=-1)


def _calls_its_two_entries(head) -> bool:
    """Whether calling `head` is calling its two entries in turn, and the second one takes `out=`.

    That holds for a two-entry `nn.Sequential` whose forward is the library's,
    with no forward hooks of its own and none registered for every module.
    """
    return (
        isinstance(head, nn.Sequential)
        and type(head).forward is nn.Sequential.forward
        and len(head) == 2
        and not (head._forward_hooks or head._forward_pre_hooks)
        and not (_module_base._global_forward_hooks or _module_base._global_forward_pre_hooks)
        and _forward_takes_out(type(head[1]))
    )


@lru_cache(maxsize=None)
def _forward_takes_out(module_class) -> bool:
    return "out" in inspect.signature(module_class.forward).parameters


def mask_estimator_class(mlp, glu_cls, module, *, forward=None, dim_inputs_annotation=Tuple[int, ...],
                         check_dim_inputs=None):  # fmt: skip
    """The mask estimator class of the network module named `module`, deriving from `Module` alone.

    One head per band of width w: the perceptron `mlp` from `dim` to 2w, of
    hidden width `dim` x `mlp_expansion_factor`, then the gated unit
    `glu_cls` halving it to w.  The class binds `mlp` and `glu_cls` as class
    attributes, as the layers bind their norm.  `forward`, when given, takes
    the place of the shared forward pass; `check_dim_inputs(name, value)`, when
    given, checks the band widths before anything is built.  The constructor
    passes through `beartype` with `dim_inputs` annotated as
    `dim_inputs_annotation`.
    """

    class MaskEstimator(Module):
        def __init__(self, dim, dim_inputs, depth, mlp_expansion_factor=4):
            if check_dim_inputs is not None:
                check_dim_inputs("dim_inputs", dim_inputs)
            super().__init__()
            self.dim_inputs = dim_inputs
            self.to_freqs = _band_mask_heads(
                self.mlp, self.glu_cls, dim=dim, dim_inputs=dim_inputs, depth=depth,
                mlp_expansion_factor=mlp_expansion_factor,
            )  # fmt: skip

        def forward(self, x):
            return _run_band_heads(self.to_freqs, x, self.dim_inputs)

    MaskEstimator.__module__ = module
    MaskEstimator.__qualname__ = "MaskEstimator"
    for method in (MaskEstimator.__init__, MaskEstimator.forward):
        method.__module__ = module
        method.__qualname__ = f"MaskEstimator.{method.__name__}"
    MaskEstimator.mlp = staticmethod(mlp)
    MaskEstimator.glu_cls = glu_cls
    if forward is not None:
        MaskEstimator.forward = forward
    MaskEstimator.__init__.__annotations__["dim_inputs"] = dim_inputs_annotation
    MaskEstimator.__init__ = beartype(MaskEstimator.__init__)
    return MaskEstimator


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


# network construction


def _transformer_layers(
    transformer_cls,
    time_rotary_embed,
    freq_rotary_embed,
    *,
    depth,
    linear_transformer_depth,
    time_transformer_depth,
    freq_transformer_depth,
    **transformer_kwargs,
):
    """`depth` layers of [linear,] time and frequency transformers, all built with `transformer_kwargs`.

    The linear transformer is present when `linear_transformer_depth` > 0;
    every layer shares the two rotary embeddings.
    """
    layers = ModuleList([])
    for _ in range(depth):
        tran_modules = []
        if linear_transformer_depth > 0:
            tran_modules.append(transformer_cls(depth=linear_transformer_depth, linear_attn=True, **transformer_kwargs))
        tran_modules.append(
            transformer_cls(depth=time_transformer_depth, rotary_embed=time_rotary_embed, **transformer_kwargs)
        )
        tran_modules.append(
            transformer_cls(depth=freq_transformer_depth, rotary_embed=freq_rotary_embed, **transformer_kwargs)
        )
        layers.append(ModuleList(tran_modules))
    return layers


def _band_split_and_mask_estimators(
    band_split_cls, mask_estimator_cls, *, dim, dim_inputs, num_stems, mask_estimator_depth, mlp_expansion_factor
):
    """The band split over bands of widths `dim_inputs` and one mask estimator per stem."""
    band_split = band_split_cls(dim=dim, dim_inputs=dim_inputs)
    mask_estimators = ModuleList(
        [
            mask_estimator_cls(
                dim=dim, dim_inputs=dim_inputs, depth=mask_estimator_depth, mlp_expansion_factor=mlp_expansion_factor
            )
            for _ in range(num_stems)
        ]
    )
    return band_split, mask_estimators


# running the stack


def _checkpointed(use_torch_checkpoint, module, x):
    """Call `module` on `x`, under non-reentrant activation checkpointing when asked."""
    if use_torch_checkpoint:
        return checkpoint(module, x, use_reentrant=False)
    return module(x)


def _band_split_and_transform(net, x):
    """Band features (b, t, features) -> band embeddings (b, t, bands, d) after all layers.

    `net` provides `band_split`, `layers`, `skip_connection` and
    `use_torch_checkpoint`.  A layer holds (time, frequency) transformers, or
    (linear, time, frequency).  With skip connections every earlier layer's
    output is added to a layer's input, after its linear transformer.
    """
    run = partial(_checkpointed, net.use_torch_checkpoint)

    x = run(net.band_split, x)

    store = [None] * len(net.layers)
    for i, transformer_block in enumerate(net.layers):
        if len(transformer_block) == 3:
            linear_transformer, time_transformer, freq_transformer = transformer_block

            x, ft_ps = pack_one(x, "b * d")
            x = run(linear_transformer, x)
            x = unpack_one(x, ft_ps, "b * d")
        else:
            time_transformer, freq_transformer = transformer_block

        if net.skip_connection:
            for j in range(i):
                x = x + store[j]

        x = rearrange(x, "b t f d -> b f t d")
        x, ps = pack_one(x, "* t d")
        x = run(time_transformer, x)
        x = unpack_one(x, ps, "* t d")

        x = rearrange(x, "b f t d -> b t f d")
        x, ps = pack_one(x, "* f d")
        x = run(freq_transformer, x)
        x = unpack_one(x, ps, "* f d")

        if net.skip_connection:
            store[i] = x

    return x


def _estimate_masks(net, x):
    """Band embeddings (b, t, bands, d) -> masks (b, stems, rows, t, 2)."""
    masks = torch.stack([_checkpointed(net.use_torch_checkpoint, fn, x) for fn in net.mask_estimators], dim=1)
    return rearrange(masks, "b n t (f c) -> b n f t c", c=2)
