"""Band-split RoPE transformer that masks a spectrogram computed outside it.

The network takes the (real, imaginary) spectrogram of the band-split
processor, embeds 62 frequency bands of every frame, alternates transformers
along time and along the bands, and returns one complex mask per stem in the
processor's row layout.  Module names, nesting and shapes are the checkpoint
format.

On DirectML (device type "privateuseone") a few steps take other roads:
queries are projected in chunks, transformer residuals are added in place over
batch slices, and the mask estimators run on float32 CPU copies.
"""

import copy
from functools import partial

import torch
import torch.nn.functional as F  # noqa: F401

from separator.utils.typecheck_shim import beartype
from beartype.typing import Callable

from einops import pack, rearrange, unpack  # noqa: F401
from einops.layers.torch import Rearrange  # noqa: F401

from torch import nn
from torch.nn import Module, ModuleList
from torch.utils.checkpoint import checkpoint  # noqa: F401

from separator.models.roformers import _bands, _layers
from separator.models.roformers._bands import DMLFriendlyGLU, mlp_of_linear_layers
from separator.models.roformers._layers import (  # noqa: F401  (l2norm: part of the module's namespace)
    _records_gradient,
    _rotate_half,
    _turn_pairs,
    _turns_pairs_as_complex,
    _unit_length_scaled,
    l2norm,
)
from separator.models.roformers._rows import DEFAULT_FREQS_PER_BANDS, _stft_kwargs
from separator.models.roformers._stack import (
    _band_split_and_mask_estimators,
    _band_split_and_transform,
    _estimate_masks,
    _transformer_layers,
)
from separator.models.roformers.attend import Attend
from separator.models.roformers.attend import is_directml_device as _is_directml_device
from separator.utils.argcheck import arg_int, arg_type_error

try:
    from separator.models.roformers.attend_sage import AttendSage
except ImportError:
    pass

DIRECTML_Q_PROJ_CHUNK = 256
DIRECTML_TRANSFORMER_BATCH_CHUNK = 192


def _arg_tuple(name, value):
    """Return ``value`` when it is exactly a ``tuple``; raise ``TypeError`` otherwise."""
    if type(value) is not tuple:
        raise arg_type_error(name, "tuple", value)
    return value


def _arg_float(name, value):
    """Convert a real number to ``float``; text and non-numbers raise ``TypeError``."""
    if isinstance(value, (str, bytes, bytearray)):
        raise arg_type_error(name, "float", value)
    return float(value)


def _cpu_float32_copy(module):
    """Deep-copy ``module`` with its parameters made directly as float32 CPU tensors.

    Seeding the deep-copy memo with the new parameters means the originals are
    never duplicated where they live (a device copy in half precision would
    cost device memory, which is what the CPU copy is there to save).  The copy
    is frozen and in evaluation mode.
    """
    memo = {
        id(param): nn.Parameter(
            param.detach().to(device="cpu", dtype=torch.float32, copy=True),
            requires_grad=False,
        )
        for param in module.parameters()
    }
    module_cpu = copy.deepcopy(module, memo)
    module_cpu.eval()
    return module_cpu


def _drop_directml_cpu_mask_estimators(module, incompatible_keys):
    # Newly loaded weights must reach the CPU mask estimators: rebuild them at
    # the next DirectML pass.
    module._directml_cpu_mask_estimators = None


class CustomNorm(Module):
    """Unit-length normalisation over the last axis, scaled by sqrt(dim) and a learned gain.

    The length is floored at ``eps``, by default 2**-24, the smallest positive
    half-precision value.
    """

    def __init__(self, dim, eps: "float" = 2**-24):
        super().__init__()
        self.scale = dim**0.5
        self.gamma = nn.Parameter(torch.ones(dim))
        self.eps = _arg_float("eps", eps)

    def forward(self, x):
        return _unit_length_scaled(x, self.eps, self.scale, self.gamma)


class RotaryEmbedding(nn.Module):
    """Rotary position embedding over cosine and sine tables supplied by the owner.

    The tables are stored as given; parameters become parameters of this
    module, so the owner's checkpoint fills them for every holder at once.
    """

    def __init__(self, cos_emb, sin_emb):
        super().__init__()
        self.cos_emb = cos_emb
        self.sin_emb = sin_emb

    rotate_half = staticmethod(_rotate_half)

    def forward(self, x, start_pos: "int" = 0):
        start_pos = arg_int("start_pos", start_pos)
        seq_len = x.shape[-2]
        end_pos = start_pos + seq_len

        rows = slice(start_pos, end_pos)
        if self.cos_emb[rows].shape[0] != seq_len:
            # A window running past the end of the table restarts at row 0.
            rows = slice(0, seq_len)

        cos = self.cos_emb[rows]
        sin = self.sin_emb[rows]
        cis = self._complex_rows(x, cos, sin)
        if cis is not None:
            return _turn_pairs(x, cis)

        cos_b = cos.unsqueeze(0).unsqueeze(0).to(device=x.device, dtype=x.dtype)
        sin_b = sin.unsqueeze(0).unsqueeze(0).to(device=x.device, dtype=x.dtype)

        term1 = x * cos_b
        term2 = self.rotate_half(x) * sin_b
        return term1 + term2

    def _complex_rows(self, x, cos, sin):
        """cos + i sin over the pairs of the table rows ``cos``, ``sin``, in the precision of ``x``,
        when one complex product may rotate ``x``; otherwise None.

        That holds for CPU float tensors when the rows repeat every value for
        the two members of a pair, as tables made from rotary angles do, and
        no gradient has to reach the tables.
        """
        if not _turns_pairs_as_complex(x) or cos.shape != (x.shape[-2], x.shape[-1]) or sin.shape != cos.shape:
            return None
        if _records_gradient(cos, sin) or not self._rows_hold_pairs(cos, sin):
            return None
        return torch.complex(cos[..., 0::2].to(x.dtype), sin[..., 0::2].to(x.dtype))

    def _rows_hold_pairs(self, cos, sin) -> bool:
        """Whether the table rows ``cos``, ``sin`` repeat every value for the two members of a pair.

        Tables made in inference mode keep no version counter, so their rows
        are looked at on every call.  Other tables are looked at once, whole,
        and the answer is kept with their identities, storages and version
        counters: loading a state dict (a copy into them), any other in-place
        change through the tables themselves, assigning new tables and
        converting them all make them looked at again.  A change through
        ``.data`` is not seen.  Calls on several threads at once may each look;
        each stores its answer whole.
        """
        tables = (self.cos_emb, self.sin_emb)
        if any(table.is_inference() for table in tables):
            return _hold_pairs(cos, sin)
        stamp = tuple(table._version for table in tables) + tuple(table.data_ptr() for table in tables)
        known = self.__dict__.get("_pair_layout")
        if known is not None and known[0] is tables[0] and known[1] is tables[1] and known[2] == stamp:
            return known[3]
        holds = _hold_pairs(*tables)
        self.__dict__["_pair_layout"] = (*tables, stamp, holds)
        return holds


def _hold_pairs(*tables) -> bool:
    return all(torch.equal(table[..., 0::2], table[..., 1::2]) for table in tables)


class FeedForward(_layers.FeedForward):
    """The shared feed-forward block, normalised by ``CustomNorm``."""

    norm_cls = CustomNorm


class Attention(_layers.Attention):
    """Gated multi-head self-attention with stored-table rotary positions.

    ``shared_qkv_bias`` and ``shared_out_bias``, when given, are installed as
    the projection biases themselves, so every layer built with them shares
    one tensor.  On DirectML, with a flash operator, queries are projected
    ``DIRECTML_Q_PROJ_CHUNK`` rows at a time.
    """

    norm_cls = CustomNorm

    def __init__(
        self,
        dim,
        heads=8,
        dim_head=64,
        dropout=0.0,
        shared_qkv_bias=None,
        shared_out_bias=None,
        rotary_embed: "RotaryEmbedding | None" = None,
        flash=True,
        sage_attention=False,
    ):
        super().__init__(
            dim=dim, heads=heads, dim_head=dim_head, dropout=dropout, rotary_embed=rotary_embed, flash=flash
        )
        self._take_network_settings(shared_qkv_bias, shared_out_bias, sage_attention)

    def _take_network_settings(self, shared_qkv_bias, shared_out_bias, sage_attention):
        """Install the network's shared biases (None: no bias) and, if asked for, the sage operator."""
        if sage_attention:
            self.attend = AttendSage(flash=self.attend.flash, dropout=self.attend.dropout)
        if shared_qkv_bias is not None:
            self.to_qkv.bias = shared_qkv_bias
        if shared_out_bias is not None:
            self.to_out[0].bias = shared_out_bias

    def _query_chunk_rows(self, x):
        if _is_directml_device(x.device) and self.attend.flash:
            return DIRECTML_Q_PROJ_CHUNK
        return None

    def _rotate(self, t, offset):
        return self.rotary_embed(t, start_pos=offset)


class LinearAttention(_layers.LinearAttention):
    """Cross-covariance attention: each head attends across its feature channels."""

    norm_cls = CustomNorm

    @beartype
    def __init__(
        self,
        *,
        dim,
        dim_head=32,
        heads=8,
        scale=8,
        flash=False,
        dropout=0.0,
        sage_attention=False,
    ):
        super().__init__(dim=dim, dim_head=dim_head, heads=heads, scale=scale, flash=flash, dropout=dropout)
        self._take_network_settings(None, None, sage_attention)

    def _take_network_settings(self, shared_qkv_bias, shared_out_bias, sage_attention):
        """Install the sage operator if asked for; a linear attention takes no shared bias."""
        if sage_attention:
            self.attend = AttendSage(scale=self.attend.scale, dropout=self.attend.dropout, flash=self.attend.flash)


class Transformer(_layers.Transformer):
    """Layers of attention and feed-forward with residuals, then an optional norm.

    Every attention layer of the stack takes the network's shared biases and
    attention operator.  On DirectML in evaluation mode the residuals are
    added in place over slices of ``DIRECTML_TRANSFORMER_BATCH_CHUNK`` rows.
    """

    attention_cls = Attention
    linear_attention_cls = LinearAttention
    feed_forward_cls = FeedForward
    norm_cls = CustomNorm

    # The shared stack's keywords, then this network's attention operator and shared biases.
    def __init__(
        self, *, dim, depth, dim_head=64, heads=8, attn_dropout=0.0, ff_dropout=0.0, ff_mult=4, norm_output=True,
        rotary_embed: "RotaryEmbedding | None" = None, flash_attn=True, linear_attn=False,
        sage_attention=False, shared_qkv_bias=None, shared_out_bias=None,
    ):  # fmt: skip
        super().__init__(
            dim=dim, depth=depth, dim_head=dim_head, heads=heads, attn_dropout=attn_dropout, ff_dropout=ff_dropout,
            ff_mult=ff_mult, norm_output=norm_output, rotary_embed=rotary_embed, flash_attn=flash_attn,
            linear_attn=linear_attn,
        )  # fmt: skip
        for attn, _ in self.layers:
            attn._take_network_settings(shared_qkv_bias, shared_out_bias, sage_attention)

    def _residual_chunk_rows(self, x) -> int:
        if _is_directml_device(x.device) and not self.training:
            return DIRECTML_TRANSFORMER_BATCH_CHUNK
        return 0


class BandSplit(_bands.BandSplit):
    """Cuts each frame's features into bands and embeds every band to ``dim``."""

    norm_cls = CustomNorm

    @beartype
    def __init__(self, dim, dim_inputs: "tuple[int, ...]"):
        _arg_tuple("dim_inputs", dim_inputs)
        super().__init__(dim=dim, dim_inputs=dim_inputs)


def MLP(
    dim_in: "int",
    dim_out: "int",
    dim_hidden: "int | None" = None,
    depth: "int" = 1,
    activation=nn.Tanh,
):
    """``depth`` linear layers (one when ``depth`` <= 1) with an activation between each two."""
    dim_in = arg_int("dim_in", dim_in)
    dim_out = arg_int("dim_out", dim_out)
    depth = arg_int("depth", depth)
    if dim_hidden is not None:
        dim_hidden = arg_int("dim_hidden", dim_hidden)

    return mlp_of_linear_layers(dim_in, dim_out, dim_hidden or dim_in, depth, activation)


class MaskEstimator(_bands.MaskEstimator):
    """One gated perceptron per band (this module's ``MLP``), mapping band embeddings back to mask values."""

    mlp = staticmethod(MLP)
    glu_cls = DMLFriendlyGLU
    # The band widths must be a tuple itself, as everywhere in this network.
    check_dim_inputs = staticmethod(_arg_tuple)


class StripeNetNoSTFT(Module):
    """Band-split RoPE transformer producing one complex mask per stem."""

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
        freqs_per_bands: "tuple[int, ...]" = DEFAULT_FREQS_PER_BANDS,
        dim_head=64,
        heads=8,
        attn_dropout=0.0,
        ff_dropout=0.0,
        flash_attn=True,
        stft_n_fft=2048,
        stft_hop_length=512,
        stft_win_length=2048,
        stft_normalized=False,
        stft_window_fn: "Callable | None" = None,
        mask_estimator_depth=2,
        multi_stft_resolution_loss_weight=1.0,
        multi_stft_resolutions_window_sizes: "tuple[int, ...]" = (4096, 2048, 1024, 512, 256),
        multi_stft_hop_size=147,
        multi_stft_normalized=False,
        multi_stft_window_fn: "Callable" = torch.hann_window,
        mlp_expansion_factor=4,
        use_torch_checkpoint=False,
        skip_connection=False,
        sage_attention=False,
        use_shared_bias=False,
        chunk_size: "int" = 588800,
    ):
        _arg_tuple("freqs_per_bands", freqs_per_bands)
        _arg_tuple("multi_stft_resolutions_window_sizes", multi_stft_resolutions_window_sizes)
        chunk_size = arg_int("chunk_size", chunk_size)
        super().__init__()

        self.stereo = stereo
        self.audio_channels = 2 if stereo else 1
        self.num_stems = num_stems
        self.use_torch_checkpoint = use_torch_checkpoint
        self.skip_connection = skip_connection

        if sage_attention:
            print("Use Sage Attention")

        shared_qkv_bias = shared_out_bias = None
        if use_shared_bias:
            dim_inner = heads * dim_head
            self.shared_qkv_bias = shared_qkv_bias = nn.Parameter(torch.ones(dim_inner * 3))
            self.shared_out_bias = shared_out_bias = nn.Parameter(torch.ones(dim))

        # The rotary tables come from the checkpoint; zeros are placeholders.
        t_frames = chunk_size // stft_hop_length + 1
        self.cos_emb_time = nn.Parameter(torch.zeros(t_frames, dim_head))
        self.sin_emb_time = nn.Parameter(torch.zeros(t_frames, dim_head))
        time_rotary_embed = RotaryEmbedding(cos_emb=self.cos_emb_time, sin_emb=self.sin_emb_time)

        num_bands = len(freqs_per_bands)
        self.cos_emb_freq = nn.Parameter(torch.zeros(num_bands, dim_head))
        self.sin_emb_freq = nn.Parameter(torch.zeros(num_bands, dim_head))
        freq_rotary_embed = RotaryEmbedding(cos_emb=self.cos_emb_freq, sin_emb=self.sin_emb_freq)

        self.layers = _transformer_layers(
            Transformer,
            time_rotary_embed,
            freq_rotary_embed,
            depth=depth,
            linear_transformer_depth=linear_transformer_depth,
            time_transformer_depth=time_transformer_depth,
            freq_transformer_depth=freq_transformer_depth,
            dim=dim,
            heads=heads,
            dim_head=dim_head,
            attn_dropout=attn_dropout,
            ff_dropout=ff_dropout,
            flash_attn=flash_attn,
            norm_output=False,
            sage_attention=sage_attention,
            shared_qkv_bias=shared_qkv_bias,
            shared_out_bias=shared_out_bias,
        )

        self.final_norm = CustomNorm(dim)

        self.stft_kwargs = _stft_kwargs(stft_n_fft, stft_hop_length, stft_win_length, stft_normalized)
        self.stft_window_fn = partial(stft_window_fn or torch.hann_window, stft_win_length)

        freqs_per_bands_with_complex = tuple(2 * f * self.audio_channels for f in freqs_per_bands)
        self.mask_output_dim = sum(freqs_per_bands_with_complex)

        self.band_split, self.mask_estimators = _band_split_and_mask_estimators(
            BandSplit,
            MaskEstimator,
            dim=dim,
            dim_inputs=freqs_per_bands_with_complex,
            num_stems=num_stems,
            mask_estimator_depth=mask_estimator_depth,
            mlp_expansion_factor=mlp_expansion_factor,
        )

        self.multi_stft_resolution_loss_weight = multi_stft_resolution_loss_weight
        self.multi_stft_resolutions_window_sizes = multi_stft_resolutions_window_sizes
        self.multi_stft_n_fft = stft_n_fft
        self.multi_stft_window_fn = multi_stft_window_fn
        self.multi_stft_kwargs = dict(hop_length=multi_stft_hop_size, normalized=multi_stft_normalized)

        self._directml_cpu_mask_estimators = None
        self.register_load_state_dict_post_hook(_drop_directml_cpu_mask_estimators)

    def forward(self, x, target=None, return_loss_breakdown=False):
        """Map a spectrogram (b, rows, frames, 2) to masks (b, stems, rows, frames, 2).

        ``target`` and ``return_loss_breakdown`` are accepted for call
        compatibility; no loss is computed.
        """
        x = rearrange(x, "b f t c -> b t (f c)")
        x = self.final_norm(_band_split_and_transform(self, x))

        if self.use_torch_checkpoint or not _is_directml_device(x.device):
            return _estimate_masks(self, x)

        # Some DirectML drivers run out of memory on the mask estimators'
        # temporaries: run this last stage on float32 CPU copies instead.
        output_device = x.device
        output_dtype = x.dtype
        x_cpu = x.to(device="cpu")
        if x_cpu.dtype != torch.float32:
            x_cpu = x_cpu.float()
        del x  # release the device tensor before the CPU work
        mask = self._cpu_masks(x_cpu)
        del x_cpu
        mask = mask.to(device=output_device, dtype=output_dtype)
        return rearrange(mask, "b n t (f c) -> b n f t c", c=2)

    def _cpu_masks(self, x_cpu):
        """Fill one preallocated (b, stems, frames, W) CPU buffer stem by stem."""
        cpu_mask_estimators = self._get_directml_cpu_mask_estimators()
        batch_size = x_cpu.shape[0]
        num_frames = x_cpu.shape[1]
        num_stems = len(cpu_mask_estimators)

        mask = torch.empty(
            (batch_size, num_stems, num_frames, self.mask_output_dim),
            dtype=x_cpu.dtype,
            device="cpu",
        )
        for stem_index, estimator in enumerate(cpu_mask_estimators):
            mask[:, stem_index] = estimator(x_cpu)
        return mask

    def _get_directml_cpu_mask_estimators(self):
        """Return the float32 CPU copies of the mask estimators, building them on first use.

        The copies are a plain list, not submodules: they stay out of the state
        dictionary and are untouched by moves, casts and mode switches of the
        network.  Loading a state dictionary drops them so they are rebuilt
        from the new weights.
        """
        if self._directml_cpu_mask_estimators is None:
            self._directml_cpu_mask_estimators = [
                _cpu_float32_copy(estimator) for estimator in self.mask_estimators
            ]
        return self._directml_cpu_mask_estimators
