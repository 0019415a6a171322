"""Bands and masks: the band split at the bottom of every RoFormer network and the mask estimator at its top.

`BandSplit` cuts each frame's features into consecutive bands and embeds each
band to the model width; `MaskEstimator` maps every band's embedding back to
mask values through a head of its own, a perceptron then a gated unit, and
lays the bands' results side by side again.  The two perceptrons of the
family differ in what their `depth` counts (`mlp_of_hidden_layers`,
`mlp_of_linear_layers`).  As the layers bind their norm, the classes bind
what a network changes as class attributes: the band norm (`norm_cls`), the
perceptron (`mlp`) and the gated unit (`glu_cls`).
"""

import inspect
from functools import lru_cache

import torch
import torch.nn.modules.module as _module_base
from beartype.typing import Tuple
from torch import nn
from torch.nn import Module, ModuleList

from separator.models.roformers._layers import RMSNorm, _records_gradient, default
from separator.utils.argcheck import arg_int
from separator.utils.typecheck_shim import beartype

# band split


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


class MaskEstimator(Module):
    """One head per band of width w: the perceptron `mlp` from `dim` to 2w, then `glu_cls` halving it to w.

    The perceptron's hidden width is `dim` x `mlp_expansion_factor` and its
    depth the given `depth`; the heads' results lie side by side along the
    last axis, band after band.  A network's subclass binds its own
    perceptron and gated unit (and may bind a stricter check of the band
    widths); this class binds the mel-band networks' perceptron and the
    library's gated linear unit.
    """

    mlp = staticmethod(mlp_of_hidden_layers)
    glu_cls = nn.GLU

    @staticmethod
    def check_dim_inputs(name, value):
        """A subclass's check of the band widths beyond their annotation, made before anything is built."""

    @beartype
    def __init__(self, dim, dim_inputs: Tuple[int, ...], depth, mlp_expansion_factor=4):
        self.check_dim_inputs("dim_inputs", dim_inputs)
        super().__init__()
        self.dim_inputs = dim_inputs
        self.to_freqs = _band_mask_heads(
            self.mlp, self.glu_cls, dim=dim, dim_inputs=dim_inputs, depth=depth,
            mlp_expansion_factor=mlp_expansion_factor,
        )  # fmt: skip

    def forward(self, x):
        return _run_band_heads(self.to_freqs, x, self.dim_inputs)
