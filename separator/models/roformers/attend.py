"""Attention operator shared by the RoFormer networks.

`Attend` computes softmax attention either with two einsum contractions or
with the tensor library's fused scaled-dot-product attention.  On CUDA the
fused kernels are limited by GPU compute capability and operating system; on
DirectML the queries are processed in row chunks that halve whenever the
device runs out of memory.
"""

import contextlib
import os
from collections import namedtuple
from functools import wraps

import torch
import torch.nn.attention
import torch.nn.functional as F
from einops import rearrange, reduce  # noqa: F401
from packaging import version
from torch import einsum, nn

from separator.utils.argcheck import RESULT_TYPE_MESSAGE, arg_instance, arg_int


# The two smallest helpers of the network family live here, at the bottom of
# its imports: the shared layers module builds on this one and binds them from it.


def exists(val):
    return val is not None


def default(v, d):
    return v if exists(v) else d


def is_directml_device(device) -> bool:
    """Whether a tensor device is a DirectML device; the networks of the family test with this one too."""
    return device.type == "privateuseone"


FlashAttentionConfig = namedtuple(
    "FlashAttentionConfig", ["enable_flash", "enable_math", "enable_mem_efficient"]
)


def once(fn):
    """Wrap `fn` so that only its first call runs; later calls return None."""
    called = False

    @wraps(fn)
    def inner(x):
        nonlocal called
        if called:
            return None
        called = True
        return fn(x)

    return inner


print_once = once(print)

# Query rows per scaled-dot-product call on DirectML, before any out-of-memory halving.
DIRECTML_SDPA_Q_CHUNK = 64

_ALL_KERNELS = FlashAttentionConfig(True, True, True)
_FLASH_ONLY = FlashAttentionConfig(True, False, False)
_MATH_OR_MEM_EFFICIENT = FlashAttentionConfig(False, True, True)

# Lower-cased texts by which DirectML and the tensor library report exhausted device memory.
_OOM_MARKERS = ("not enough gpu video memory", "out of memory", "could not allocate tensor")


def _sdp_kernel(config):
    """Context that limits CUDA scaled-dot-product attention to the kernels enabled in `config`."""
    legacy_switch = getattr(torch.backends.cuda, "sdp_kernel", None)
    if legacy_switch is not None:
        return legacy_switch(**config._asdict())
    # Same backend set the legacy switch enables: the chosen kernels, with cuDNN always allowed.
    backend = torch.nn.attention.SDPBackend
    enabled = [
        (config.enable_flash, backend.FLASH_ATTENTION),
        (config.enable_mem_efficient, backend.EFFICIENT_ATTENTION),
        (config.enable_math, backend.MATH),
        (True, backend.CUDNN_ATTENTION),
    ]
    return torch.nn.attention.sdpa_kernel([kernel for on, kernel in enabled if on])


def _optional_int(value):
    """Return `value` as an int (None stays None); anything but a number raises TypeError."""
    if value is None:
        return None
    try:
        return arg_int("value", value)
    except TypeError:
        raise TypeError(RESULT_TYPE_MESSAGE % ("int", type(value).__name__)) from None


class Attend(nn.Module):
    def __init__(self, dropout=0.0, flash=False, scale=None):
        super().__init__()
        self.scale = scale
        self.dropout = dropout
        self.attn_dropout = nn.Dropout(dropout)
        self.flash = flash
        assert not (
            flash and version.parse(torch.__version__) < version.parse("2.0.0")
        ), "in order to use flash attention, you must be using pytorch 2.0 or above"

        self.cpu_config = _ALL_KERNELS
        self.cuda_config = None

        if not torch.cuda.is_available() or not flash:
            return

        device_properties = torch.cuda.get_device_properties(torch.device("cuda"))
        capability = version.parse(f"{device_properties.major}.{device_properties.minor}")

        if capability >= version.parse("8.0"):
            if os.name == "nt":
                print_once(
                    "Windows OS detected, using math or mem efficient attention if input tensor is on cuda"
                )
                self.cuda_config = _MATH_OR_MEM_EFFICIENT
            else:
                print_once(
                    "GPU Compute Capability equal or above 8.0, using flash attention if input tensor is on cuda"
                )
                self.cuda_config = _FLASH_ONLY
        else:
            print_once(
                "GPU Compute Capability below 8.0, using math or mem efficient attention if input tensor is on cuda"
            )
            self.cuda_config = _MATH_OR_MEM_EFFICIENT

    _is_directml_device = staticmethod(is_directml_device)

    @staticmethod
    def _get_directml_q_chunk_size():
        return _optional_int(DIRECTML_SDPA_Q_CHUNK)

    @staticmethod
    def _is_oom_error(error):
        arg_instance("error", error, Exception)
        message = str(error).lower()
        return any(marker in message for marker in _OOM_MARKERS)

    def _chunked_sdpa(self, q, k, v, q_chunk_size):
        """Attention over blocks of query rows, halving the block on out-of-memory errors.

        Keys and values go whole to every block, so only one block's score
        matrix has to fit in device memory.
        """
        q_chunk_size = arg_int("q_chunk_size", q_chunk_size)
        out = torch.empty_like(q)
        q_len = q.shape[-2]
        current_chunk_size = max(q_chunk_size, 1)

        start = 0
        while start < q_len:
            chunk_len = min(current_chunk_size, q_len - start)
            q_chunk = q.narrow(-2, start, chunk_len)
            try:
                out_chunk = F.scaled_dot_product_attention(
                    q_chunk, k, v, dropout_p=self.dropout if self.training else 0.0
                )
            except RuntimeError as error:
                if chunk_len <= 1 or not self._is_oom_error(error):
                    raise
                current_chunk_size = max(chunk_len // 2, 1)
                continue
            out.narrow(-2, start, chunk_len).copy_(out_chunk)
            start += chunk_len

        return out

    def flash_attn(self, q, k, v):
        _, _, _, dim_head = q.shape
        is_cuda, device = q.is_cuda, q.device

        if exists(self.scale):
            # The fused kernel always divides by sqrt(dim_head); rescale q so the net factor is `scale`.
            default_scale = dim_head**-0.5
            q = q * (self.scale / default_scale)

        config = self.cuda_config if is_cuda else self.cpu_config

        if v.dtype != q.dtype:
            v = v.to(q.dtype)

        if self._is_directml_device(device):
            return self._chunked_sdpa(q, k, v, self._get_directml_q_chunk_size())

        kernel_switch = _sdp_kernel(config) if is_cuda else contextlib.nullcontext()
        with kernel_switch:
            return F.scaled_dot_product_attention(
                q, k, v, dropout_p=self.dropout if self.training else 0.0
            )

    def forward(self, q, k, v):
        if self.flash:
            return self.flash_attn(q, k, v)

        scale = default(self.scale, q.shape[-1] ** -0.5)
        sim = einsum("b h i d, b h j d -> b h i j", q, k) * scale
        attn = sim.softmax(dim=-1)
        attn = self.attn_dropout(attn)
        return einsum("b h i j, b h j d -> b h i d", attn, v)
