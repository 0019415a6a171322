"""Mel-Band RoFormer network over a band-gathered spectrogram.

The network takes the spectrogram rows that the mel-band processor gathered
band by band, embeds every band of every frame, runs alternating time and
frequency transformers over the embeddings and returns one complex mask per
stem in the same row layout.  The STFT and its inverse live in the processor.

Attribute names, list nesting and parameter shapes are the checkpoint format:
a state dict saved from this network loads back with strict key matching.

DirectML (device type "privateuseone") gets its own code paths, chosen per
call from the device of the tensors at hand: chunked query projection,
batch-sliced in-place residuals, a preallocated mask output and an
out-of-place rotary rotation.  Two environment variables tune them and are
read once, when this module is imported.
"""

import os
from functools import partial

import torch
from torch import nn, Tensor
from torch.nn import Module, ModuleList
import torch.nn.functional as F
from separator.models.roformers.attend import Attend
from torch.utils.checkpoint import checkpoint

from beartype.typing import Tuple, Optional, Callable
from separator.utils.typecheck_shim import beartype

from rotary_embedding_torch import RotaryEmbedding

from einops import rearrange, pack, unpack, reduce, repeat
from einops.layers.torch import Rearrange

from librosa import filters

from separator.utils.argcheck import arg_int

# Query rows projected per step by the attention layers on DirectML; 0 or
# below switches the chunked projection off.
DIRECTML_MEL_Q_PROJ_CHUNK = int(os.environ.get("DML_MEL_Q_PROJ_CHUNK", "192"))
# Batch rows per in-place residual slice of the transformers on DirectML in
# evaluation mode; 0 switches the slicing off.
DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK = int(os.environ.get("DML_MEL_TRANSFORMER_BATCH_CHUNK", "0"))


# helper functions


def exists(val):
    return val is not None


def default(v, d):
    return v if exists(v) else d


def pack_one(t, pattern):
    return pack([t], pattern)


def unpack_one(t, ps, pattern):
    return unpack(t, ps, pattern)[0]


def pad_at_dim(t, pad, dim=-1, value=0.0):
    dims_from_right = (-dim - 1) if dim < 0 else (t.ndim - dim - 1)
    zeros = (0, 0) * dims_from_right
    return F.pad(t, (*zeros, *pad), value=value)


def l2norm(t):
    return F.normalize(t, dim=-1, p=2)


# rotary positions


def _is_directml_device(device: torch.device) -> bool:
    return device.type == "privateuseone"


def _rotate_half(x: Tensor) -> Tensor:
    x = rearrange(x, "... (d r) -> ... d r", r=2)
    x1, x2 = x.unbind(dim=-1)
    x = torch.stack((-x2, x1), dim=-1)
    return rearrange(x, "... d r -> ... (d r)")


def _rotate_queries_or_keys_directml_safe(rotary_embed: RotaryEmbedding, t: Tensor, offset: int = 0) -> Tensor:
    """Rotate queries or keys (batch, heads, n, d) at positions offset, offset + 1, ...

    Off DirectML this is the embedding's own rotation.  On DirectML the
    rotation is computed here out of place, in the tensor's own precision,
    because the package's concatenating form fails on that device.
    """
    offset = arg_int("offset", offset)
    if not _is_directml_device(t.device):
        return rotary_embed.rotate_queries_or_keys(t, offset=offset)

    seq_len = t.shape[-2]
    positions = rotary_embed.get_seq_pos(seq_len, device=t.device, dtype=t.dtype, offset=offset)
    freqs = rotary_embed.forward(positions, seq_len=seq_len, offset=offset).to(t.device, t.dtype)
    rot_dim = freqs.shape[-1]

    t_rot = t[..., :rot_dim]
    cos = freqs.cos().unsqueeze(0).unsqueeze(0)
    sin = freqs.sin().unsqueeze(0).unsqueeze(0)
    transformed = t_rot * cos + _rotate_half(t_rot) * sin
    if rot_dim == t.shape[-1]:
        return transformed

    out = t.clone()
    out[..., :rot_dim] = transformed
    return out


# norm, feed-forward and gating


class RMSNorm(Module):
    def __init__(self, dim):
        super().__init__()
        self.scale = dim**0.5
        self.gamma = nn.Parameter(torch.ones(dim))

    def forward(self, x):
        return F.normalize(x, dim=-1) * self.scale * self.gamma


class FeedForward(Module):
    def __init__(self, dim, mult=4, dropout=0.0):
        super().__init__()
        dim_inner = int(dim * mult)
        self.net = nn.Sequential(
            RMSNorm(dim),
            nn.Linear(dim, dim_inner),
            nn.GELU(),
            nn.Dropout(dropout),
            nn.Linear(dim_inner, dim),
            nn.Dropout(dropout),
        )

    def forward(self, x):
        return self.net(x)


class DMLFriendlyGLU(Module):
    """Gated linear unit from a split, a sigmoid and a product only.

    DirectML lacks the fused operation, so it is never used, on any device.
    """

    def __init__(self, dim: int = -1):
        super().__init__()
        self.dim = arg_int("dim", dim)

    def forward(self, x):
        a, gate = x.chunk(2, dim=self.dim)
        return a * torch.sigmoid(gate)


class Linear(nn.Linear):
    def forward(self, input: Tensor) -> Tensor:
        return F.linear(input, self.weight, self.bias)


# attention


class Attention(Module):
    def __init__(self, dim, heads=8, dim_head=64, dropout=0.0, rotary_embed=None, flash=True):
        super().__init__()
        self.heads = heads
        dim_inner = heads * dim_head

        self.rotary_embed = rotary_embed

        self.attend = Attend(flash=flash, dropout=dropout)

        self.norm = RMSNorm(dim)
        self.to_qkv = nn.Linear(dim, dim_inner * 3, bias=False)

        self.to_gates = nn.Linear(dim, heads)

        self.to_out = nn.Sequential(nn.Linear(dim_inner, dim, bias=False), nn.Dropout(dropout))

    def forward(self, x):
        x = self.norm(x)

        if _is_directml_device(x.device) and self.attend.flash and DIRECTML_MEL_Q_PROJ_CHUNK > 0:
            out = self._attend_query_chunks(x)
        else:
            q, k, v = rearrange(self.to_qkv(x), "b n (qkv h d) -> qkv b h n d", qkv=3, h=self.heads)

            if exists(self.rotary_embed):
                q = _rotate_queries_or_keys_directml_safe(self.rotary_embed, q)
                k = _rotate_queries_or_keys_directml_safe(self.rotary_embed, k)

            out = self.attend(q, k, v)

        gates = self.to_gates(x)
        out = out * rearrange(gates, "b n h -> b h n 1").sigmoid()

        out = rearrange(out, "b h n d -> b n (h d)")
        return self.to_out(out)

    def _attend_query_chunks(self, x):
        """Attention with queries projected a chunk of rows at a time (DirectML).

        Keys and values are projected once for the whole sequence; each chunk
        of queries is projected, rotated at its own positions, attended and
        copied into one preallocated output.
        """
        w_q, w_k, w_v = self.to_qkv.weight.chunk(3, dim=0)

        k_flat = F.linear(x, w_k, None)
        v_flat = F.linear(x, w_v, None)
        k = rearrange(k_flat, "b n (h d) -> b h n d", h=self.heads)
        v = rearrange(v_flat, "b n (h d) -> b h n d", h=self.heads)
        del k_flat, v_flat

        if exists(self.rotary_embed):
            k = _rotate_queries_or_keys_directml_safe(self.rotary_embed, k, offset=0)

        chunk = max(1, DIRECTML_MEL_Q_PROJ_CHUNK)
        batch, _, seq_len, dim_head = k.shape
        out = torch.empty((batch, self.heads, seq_len, dim_head), device=x.device, dtype=x.dtype)

        for start in range(0, seq_len, chunk):
            length = min(chunk, seq_len - start)
            q_flat = F.linear(x.narrow(1, start, length), w_q, None)
            q = rearrange(q_flat, "b n (h d) -> b h n d", h=self.heads)
            del q_flat

            if exists(self.rotary_embed):
                q = _rotate_queries_or_keys_directml_safe(self.rotary_embed, q, offset=start)

            out_chunk = self.attend(q, k, v)
            out.narrow(-2, start, length).copy_(out_chunk)
            del q, out_chunk

        return out


class LinearAttention(Module):
    """Cross-covariance attention: every head attends across its feature channels."""

    @beartype
    def __init__(self, *, dim, dim_head=32, heads=8, scale=8, flash=False, dropout=0.0):
        super().__init__()
        dim_inner = dim_head * heads
        self.norm = RMSNorm(dim)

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


class Transformer(Module):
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
            if linear_attn:
                attn = LinearAttention(dim=dim, dim_head=dim_head, heads=heads, dropout=attn_dropout, flash=flash_attn)
            else:
                attn = Attention(
                    dim=dim,
                    dim_head=dim_head,
                    heads=heads,
                    dropout=attn_dropout,
                    rotary_embed=rotary_embed,
                    flash=flash_attn,
                )

            self.layers.append(ModuleList([attn, FeedForward(dim=dim, mult=ff_mult, dropout=ff_dropout)]))

        self.norm = RMSNorm(dim) if norm_output else nn.Identity()

    def _apply_residual_chunked(self, module, x, chunk_size: int):
        """Add module(x) to x in place, a slice of at most chunk_size rows at a time."""
        chunk_size = arg_int("chunk_size", chunk_size)
        total = x.shape[0]
        for start in range(0, total, chunk_size):
            x_chunk = x.narrow(0, start, min(chunk_size, total - start))
            x_chunk.add_(module(x_chunk))
        return x

    def forward(self, x):
        batch_chunk_size = 0
        if _is_directml_device(x.device) and not self.training:
            batch_chunk_size = DIRECTML_MEL_TRANSFORMER_BATCH_CHUNK

        for attn, ff in self.layers:
            if batch_chunk_size > 0 and x.shape[0] > batch_chunk_size:
                x = self._apply_residual_chunked(attn, x, batch_chunk_size)
                x = self._apply_residual_chunked(ff, x, batch_chunk_size)
            else:
                x = attn(x) + x
                x = ff(x) + x

        return self.norm(x)


# band split and mask estimation


class BandSplit(Module):
    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...]):
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_features = ModuleList([])

        for dim_in in dim_inputs:
            self.to_features.append(nn.Sequential(RMSNorm(dim_in), nn.Linear(dim_in, dim)))

    def forward(self, x):
        outs = []
        offset = 0
        for dim_in, to_feature in zip(self.dim_inputs, self.to_features):
            split_input = x.narrow(-1, offset, dim_in)
            outs.append(to_feature(split_input))
            offset += dim_in

        return torch.stack(outs, dim=-2)


def MLP(dim_in, dim_out, dim_hidden=None, depth=1, activation=nn.Tanh):
    dim_hidden = default(dim_hidden, dim_in)

    net = []
    dims = (dim_in, *((dim_hidden,) * depth), dim_out)

    for ind, (layer_dim_in, layer_dim_out) in enumerate(zip(dims[:-1], dims[1:])):
        net.append(nn.Linear(layer_dim_in, layer_dim_out))
        if ind != len(dims) - 2:
            net.append(activation())

    return nn.Sequential(*net)


class MaskEstimator(Module):
    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...], depth, mlp_expansion_factor=4):
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_freqs = ModuleList([])
        dim_hidden = dim * mlp_expansion_factor

        for dim_in in dim_inputs:
            mlp = nn.Sequential(MLP(dim, dim_in * 2, dim_hidden=dim_hidden, depth=depth), DMLFriendlyGLU(dim=-1))
            self.to_freqs.append(mlp)

    def forward(self, x):
        if _is_directml_device(x.device):
            # Each band's mask goes straight into its columns of one
            # preallocated result: no list of bands, no concatenation.
            out = torch.empty((*x.shape[:-2], sum(self.dim_inputs)), device=x.device, dtype=x.dtype)
            offset = 0
            for band_idx, (dim_in, mlp) in enumerate(zip(self.dim_inputs, self.to_freqs)):
                band_features = x.select(dim=-2, index=band_idx)
                out.narrow(-1, offset, dim_in).copy_(mlp(band_features))
                offset += dim_in
            return out

        outs = [mlp(band_features) for band_features, mlp in zip(x.unbind(dim=-2), self.to_freqs)]
        return torch.cat(outs, dim=-1)


# main class


class MelsplitNetNoSTFT(Module):
    @beartype
    def __init__(
        self,
        dim,
        *,
        depth,
        stereo=False,
        num_stems=1,
        time_transformer_depth=2,
        freq_transformer_depth=2,
        linear_transformer_depth=0,
        num_bands=60,
        dim_head=64,
        heads=8,
        attn_dropout=0.1,
        ff_dropout=0.1,
        flash_attn=True,
        dim_freqs_in=1025,
        sample_rate=44100,
        stft_n_fft=2048,
        stft_hop_length=512,
        stft_win_length=2048,
        stft_normalized=False,
        stft_window_fn: Optional[Callable] = None,
        mask_estimator_depth=1,
        multi_stft_resolution_loss_weight=1.0,
        multi_stft_resolutions_window_sizes: Tuple[int, ...] = (4096, 2048, 1024, 512, 256),
        multi_stft_hop_size=147,
        multi_stft_normalized=False,
        multi_stft_window_fn: Callable = torch.hann_window,
        match_input_audio_length=False,
        mlp_expansion_factor=4,
        use_torch_checkpoint=False,
        skip_connection=False,
    ):
        super().__init__()

        self.stereo = stereo
        self.audio_channels = 2 if stereo else 1
        self.num_stems = num_stems
        self.use_torch_checkpoint = use_torch_checkpoint
        self.skip_connection = skip_connection

        self.layers = ModuleList([])

        transformer_kwargs = dict(
            dim=dim,
            heads=heads,
            dim_head=dim_head,
            attn_dropout=attn_dropout,
            ff_dropout=ff_dropout,
            flash_attn=flash_attn,
        )

        time_rotary_embed = RotaryEmbedding(dim=dim_head)
        freq_rotary_embed = RotaryEmbedding(dim=dim_head)

        for _ in range(depth):
            tran_modules = []
            if linear_transformer_depth > 0:
                tran_modules.append(Transformer(depth=linear_transformer_depth, linear_attn=True, **transformer_kwargs))
            tran_modules.append(
                Transformer(depth=time_transformer_depth, rotary_embed=time_rotary_embed, **transformer_kwargs)
            )
            tran_modules.append(
                Transformer(depth=freq_transformer_depth, rotary_embed=freq_rotary_embed, **transformer_kwargs)
            )
            self.layers.append(ModuleList(tran_modules))

        self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)

        self.stft_kwargs = dict(
            n_fft=stft_n_fft,
            hop_length=stft_hop_length,
            win_length=stft_win_length,
            normalized=stft_normalized,
        )

        freqs = torch.stft(
            torch.randn(1, 4096), **self.stft_kwargs, window=torch.ones(stft_n_fft), return_complex=True
        ).shape[1]

        # Mel bands: a bin belongs to every band whose filter is positive
        # there.  The lowest bin always goes to the first band and the
        # highest to the last, whatever the filter weights at the edges.
        mel_filter_bank_numpy = filters.mel(sr=sample_rate, n_fft=stft_n_fft, n_mels=num_bands)
        mel_filter_bank = torch.from_numpy(mel_filter_bank_numpy)
        mel_filter_bank[0, 0] = 1.0
        mel_filter_bank[-1, -1] = 1.0

        freqs_per_band = mel_filter_bank > 0
        assert freqs_per_band.any(dim=0).all(), "all frequencies need to be covered by all bands for now"

        repeated_freq_indices = repeat(torch.arange(freqs), "f -> b f", b=num_bands)
        freq_indices = repeated_freq_indices[freqs_per_band]

        if stereo:
            # Bin f becomes rows 2f and 2f + 1: the processor's rows are
            # frequency-major, channel-minor.
            freq_indices = repeat(freq_indices, "f -> f s", s=2)
            freq_indices = freq_indices * 2 + torch.arange(2)
            freq_indices = rearrange(freq_indices, "f s -> (f s)")

        self.register_buffer("freq_indices", freq_indices, persistent=False)
        self.register_buffer("freqs_per_band", freqs_per_band, persistent=False)

        num_freqs_per_band = reduce(freqs_per_band, "b f -> b", "sum")
        num_bands_per_freq = reduce(freqs_per_band, "b f -> f", "sum")

        self.register_buffer("num_freqs_per_band", num_freqs_per_band, persistent=False)
        self.register_buffer("num_bands_per_freq", num_bands_per_freq, persistent=False)

        freqs_per_bands_with_complex = tuple(2 * f * self.audio_channels for f in num_freqs_per_band.tolist())

        self.band_split = BandSplit(dim=dim, dim_inputs=freqs_per_bands_with_complex)

        self.mask_estimators = nn.ModuleList([])

        for _ in range(num_stems):
            mask_estimator = MaskEstimator(
                dim=dim,
                dim_inputs=freqs_per_bands_with_complex,
                depth=mask_estimator_depth,
                mlp_expansion_factor=mlp_expansion_factor,
            )

            self.mask_estimators.append(mask_estimator)

        self.multi_stft_resolution_loss_weight = multi_stft_resolution_loss_weight
        self.multi_stft_resolutions_window_sizes = multi_stft_resolutions_window_sizes
        self.multi_stft_n_fft = stft_n_fft
        self.multi_stft_window_fn = multi_stft_window_fn

        self.multi_stft_kwargs = dict(hop_length=multi_stft_hop_size, normalized=multi_stft_normalized)

        self.match_input_audio_length = match_input_audio_length

    def forward(self, x):
        """Masks (b, stems, rows, frames, 2) for a band-gathered spectrogram (b, rows, frames, 2)."""

        def run(module, t):
            if self.use_torch_checkpoint:
                return checkpoint(module, t, use_reentrant=False)
            return module(t)

        x = rearrange(x, "b f t c -> b t (f c)")

        x = run(self.band_split, x)

        store = [None] * len(self.layers)
        for i, transformer_block in enumerate(self.layers):
            if len(transformer_block) == 3:
                linear_transformer, time_transformer, freq_transformer = transformer_block

                x, ft_ps = pack([x], "b * d")
                x = run(linear_transformer, x)
                (x,) = unpack(x, ft_ps, "b * d")
            else:
                time_transformer, freq_transformer = transformer_block

            if self.skip_connection:
                for j in range(i):
                    x = x + store[j]

            x = rearrange(x, "b t f d -> b f t d")
            x, ps = pack([x], "* t d")
            x = run(time_transformer, x)
            (x,) = unpack(x, ps, "* t d")

            x = rearrange(x, "b f t d -> b t f d")
            x, ps = pack([x], "* f d")
            x = run(freq_transformer, x)
            (x,) = unpack(x, ps, "* f d")

            if self.skip_connection:
                store[i] = x

        masks = torch.stack([run(fn, x) for fn in self.mask_estimators], dim=1)
        return rearrange(masks, "b n t (f c) -> b n f t c", c=2)
