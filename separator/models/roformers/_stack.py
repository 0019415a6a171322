"""The stack every RoFormer network builds and runs, and the construction the mel-band networks share.

A network is a band split, `depth` levels of transformers (an optional linear
one, one along time, one along the bands) and one mask estimator per stem.
The functions here build those pieces from the classes a network binds and
run them in that order; `MelsplitNetNoSTFT` and `MelsplitNet` inherit their
whole constructor from `MelBandNetwork`.
"""

from functools import partial

import torch
from beartype.typing import Callable, Optional, Tuple
from einops import rearrange
from rotary_embedding_torch import RotaryEmbedding
from torch.nn import Module, ModuleList
from torch.utils.checkpoint import checkpoint

from separator.models.roformers._bands import BandSplit, MaskEstimator
from separator.models.roformers._layers import Transformer, default, pack_one, unpack_one
from separator.models.roformers._rows import _count_stft_bins, _mel_band_table, _stft_kwargs
from separator.utils.typecheck_shim import beartype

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


# the mel-band networks


class MelBandNetwork(Module):
    """A Mel-Band RoFormer: settings, transformer levels, mel band tables, band split and mask estimators.

    Both mel-band networks inherit this constructor and bind what differs
    between them: their blocks (`transformer_cls`, `band_split_cls`,
    `mask_estimator_cls`, the plain ones unless a network binds others), the
    making of their filter bank (`_mel_filter_bank`, called like librosa's
    `filters.mel`) and the window length of the bin-count probe
    (`_probe_window_length`).  The band tables become non-persistent
    buffers, so they follow the network's device but stay out of its state
    dict.
    """

    transformer_cls = Transformer
    band_split_cls = BandSplit
    mask_estimator_cls = MaskEstimator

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

        time_rotary_embed = RotaryEmbedding(dim=dim_head)
        freq_rotary_embed = RotaryEmbedding(dim=dim_head)
        self.layers = _transformer_layers(
            self.transformer_cls,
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
        )

        self.stft_window_fn = partial(default(stft_window_fn, torch.hann_window), stft_win_length)
        self.stft_kwargs = _stft_kwargs(stft_n_fft, stft_hop_length, stft_win_length, stft_normalized)
        freqs = _count_stft_bins(self.stft_kwargs, self._probe_window_length(stft_n_fft, stft_win_length))

        mel_filter_bank = self._mel_filter_bank(sr=sample_rate, n_fft=stft_n_fft, n_mels=num_bands)
        bands = _mel_band_table(mel_filter_bank, num_bands, freqs, stereo)
        for name, table in bands._asdict().items():
            self.register_buffer(name, table, persistent=False)

        freqs_per_bands_with_complex = tuple(2 * f * self.audio_channels for f in bands.num_freqs_per_band.tolist())
        self.band_split, self.mask_estimators = _band_split_and_mask_estimators(
            self.band_split_cls,
            self.mask_estimator_cls,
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

        self.match_input_audio_length = match_input_audio_length

    def _mel_filter_bank(self, **kwargs):
        """The (bands, bins) mel filter bank, a NumPy array, for librosa's `filters.mel` keywords."""
        raise NotImplementedError

    def _probe_window_length(self, stft_n_fft, stft_win_length):
        """Ones in the window of the probe transform that counts the STFT's bins."""
        raise NotImplementedError
