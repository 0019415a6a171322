"""Helpers shared by the tests of the RoFormer networks."""

import importlib.util
import io
import sys

import beartype as beartype_package
import torch
from torch import nn

import separator.models.roformers as roformers
from separator.models.roformers import _bands, _layers, _rows, _stack
import separator.utils.typecheck_shim as typecheck_shim


def random_tensor(*shape, seed=1):
    """A standard normal tensor drawn from its own seeded generator."""
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def assert_close(actual, expected, tol=1e-5):
    torch.testing.assert_close(actual, expected, rtol=tol, atol=tol)


def through_bytes(state):
    """``state`` saved with ``torch.save`` and read back with weights-only loading, in memory."""
    buffer = io.BytesIO()
    torch.save(state, buffer)
    buffer.seek(0)
    return torch.load(buffer, map_location="cpu", weights_only=True)


def rope_tables(rows, dim, theta=10000.0):
    """Cosine and sine tables of the standard rotary embedding, adjacent pairs sharing a frequency."""
    inv_freq = theta ** (-torch.arange(0, dim, 2, dtype=torch.float64) / dim)
    angles = torch.arange(rows, dtype=torch.float64)[:, None] * inv_freq[None, :]
    angles = angles.repeat_interleave(2, dim=-1)
    return angles.cos().float(), angles.sin().float()


def fill_rotary_tables(net):
    """Fill a band-split network's time and band rotary tables with ``rope_tables``."""
    with torch.no_grad():
        for axis in ("time", "freq"):
            cos_table = getattr(net, f"cos_emb_{axis}")
            sin_table = getattr(net, f"sin_emb_{axis}")
            cos, sin = rope_tables(*cos_table.shape)
            cos_table.copy_(cos)
            sin_table.copy_(sin)


def load_copy(path, name):
    """Execute a module file under a private name, leaving sys.modules alone."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The modules the networks share, each after those it imports.
SHARED_NETWORK_MODULES = (_layers, _bands, _rows, _stack)


def load_type_checked(monkeypatch, module, name):
    """``module`` freshly imported under ``name`` with the real run-time type checks on.

    The shared modules it binds are freshly imported too, so their decorated
    constructors check whatever the environment of the test run says.
    """
    monkeypatch.delenv("QEV_DISABLE_BEARTYPE", raising=False)
    shim = load_copy(typecheck_shim.__file__, "_typecheck_shim_checked")
    monkeypatch.setitem(sys.modules, "separator.utils.typecheck_shim", shim)
    for shared in SHARED_NETWORK_MODULES:
        short_name = shared.__name__.rpartition(".")[2]
        fresh = load_copy(shared.__file__, f"{short_name}_checked")
        monkeypatch.setitem(sys.modules, shared.__name__, fresh)
        monkeypatch.setattr(roformers, short_name, fresh)
    checked = load_copy(module.__file__, name)
    assert checked.beartype is shim._checking_decorator and shim._beartype is beartype_package.beartype
    return checked


class Record(nn.Module):
    """Identity stand-in that keeps a copy of every input."""

    def __init__(self, sink):
        super().__init__()
        self.sink = sink

    def forward(self, x):
        self.sink.append(x.clone())
        return x
