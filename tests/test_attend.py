import contextlib
import sys
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F

from separator.models.roformers import attend
from separator.models.roformers.attend import Attend, FlashAttentionConfig, once

WINDOWS_MSG = "Windows OS detected, using math or mem efficient attention if input tensor is on cuda"
FLASH_MSG = "GPU Compute Capability equal or above 8.0, using flash attention if input tensor is on cuda"
BELOW_8_MSG = "GPU Compute Capability below 8.0, using math or mem efficient attention if input tensor is on cuda"

REAL_SDPA = F.scaled_dot_product_attention


def qkv(q_len=7, k_len=5, dim=8, batch=2, heads=3, seed=0):
    gen = torch.Generator().manual_seed(seed)
    q = torch.randn(batch, heads, q_len, dim, generator=gen)
    k = torch.randn(batch, heads, k_len, dim, generator=gen)
    v = torch.randn(batch, heads, k_len, dim, generator=gen)
    return q, k, v


def textbook_attention(q, k, v, scale):
    weights = torch.softmax(q @ k.transpose(-1, -2) * scale, dim=-1)
    return weights @ v


class _CudaLike(torch.Tensor):
    """A CPU tensor that reports itself as CUDA, to drive the CUDA branch."""

    @property
    def is_cuda(self):
        return True


@pytest.fixture
def fake_cuda(monkeypatch):
    """CUDA present with a configurable compute capability; records property reads and messages."""
    state = SimpleNamespace(capability=(8, 0), property_reads=[], messages=[])

    def get_device_properties(device):
        state.property_reads.append(device)
        major, minor = state.capability
        return SimpleNamespace(major=major, minor=minor)

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_properties", get_device_properties)
    monkeypatch.setattr(attend, "print_once", state.messages.append)
    return state


@pytest.fixture
def sdpa_calls(monkeypatch):
    """Wrap the fused kernel; `plan` maps a call index to the exception that call raises."""
    state = SimpleNamespace(calls=[], plan={})

    def wrapped(q, k, v, **kwargs):
        index = len(state.calls)
        start = q.storage_offset() // q.stride(-2)
        state.calls.append(SimpleNamespace(start=start, rows=q.shape[-2], q=q, v=v, kwargs=kwargs))
        if index in state.plan:
            raise state.plan[index]
        return REAL_SDPA(q, k, v, **kwargs)

    monkeypatch.setattr(F, "scaled_dot_product_attention", wrapped)
    return state


# ---------------------------------------------------------------- construction


def test_defaults_without_cuda(capsys):
    op = Attend()
    assert (op.dropout, op.flash, op.scale) == (0.0, False, None)
    assert op.cpu_config == FlashAttentionConfig(True, True, True)
    assert op.cuda_config is None
    assert list(op.parameters()) == [] and op.state_dict() == {}
    assert capsys.readouterr().out == ""


def test_positional_binding_and_signature():
    op = Attend(0.1, True, 8)
    assert (op.dropout, op.flash, op.scale) == (0.1, True, 8)
    assert op.attn_dropout.p == 0.1
    with pytest.raises(TypeError):
        Attend(0.1, True, 8, 1)
    with pytest.raises(TypeError):
        Attend(causal=True)


def test_flash_without_cuda_prints_nothing(capsys):
    op = Attend(flash=True)
    assert op.cuda_config is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "torch_version, flash, ok",
    [
        ("1.13.0", True, False),
        ("2.0.0rc1", True, False),
        ("2.0.0", True, True),
        ("2.1.0+cu118", True, True),
        ("1.13.0", False, True),
    ],
)
def test_version_check(monkeypatch, torch_version, flash, ok):
    asked = []
    monkeypatch.setattr(torch, "__version__", torch_version)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: asked.append(True) or False)
    if ok:
        Attend(flash=flash)
        assert asked == [True]
    else:
        with pytest.raises(AssertionError, match="^in order to use flash attention, you must be using pytorch 2.0 or above$"):
            Attend(flash=flash)
        assert asked == []


@pytest.mark.parametrize(
    "capability, os_name, config, message",
    [
        ((8, 0), "posix", (True, False, False), FLASH_MSG),
        ((8, 6), "posix", (True, False, False), FLASH_MSG),
        ((9, 0), "posix", (True, False, False), FLASH_MSG),
        ((12, 0), "posix", (True, False, False), FLASH_MSG),
        ((8, 0), "nt", (False, True, True), WINDOWS_MSG),
        ((9, 0), "nt", (False, True, True), WINDOWS_MSG),
        ((7, 5), "nt", (False, True, True), BELOW_8_MSG),
        ((7, 5), "posix", (False, True, True), BELOW_8_MSG),
        ((6, 1), "posix", (False, True, True), BELOW_8_MSG),
    ],
)
def test_cuda_kernel_choice(monkeypatch, fake_cuda, capability, os_name, config, message):
    fake_cuda.capability = capability
    monkeypatch.setattr(attend.os, "name", os_name)
    op = Attend(flash=True)
    assert op.cuda_config == FlashAttentionConfig(*config)
    assert op.cpu_config == FlashAttentionConfig(True, True, True)
    assert fake_cuda.messages == [message]
    assert fake_cuda.property_reads == [torch.device("cuda")]


def test_cuda_without_flash_reads_no_properties(fake_cuda):
    op = Attend(flash=False)
    assert op.cuda_config is None
    assert fake_cuda.property_reads == [] and fake_cuda.messages == []


def test_kernel_message_printed_once_per_process(monkeypatch, fake_cuda, capsys):
    monkeypatch.setattr(attend, "print_once", once(print))
    first, second = Attend(flash=True), Attend(flash=True)
    assert first.cuda_config == second.cuda_config == FlashAttentionConfig(True, False, False)
    assert capsys.readouterr().out == FLASH_MSG + "\n"


# ---------------------------------------------------------------- once


def test_once_calls_first_time_only_and_keeps_flags_apart():
    seen_a, seen_b = [], []
    a, b = once(seen_a.append), once(fn=seen_b.append)
    assert a("first") is None and a("second") is None
    b("other")
    assert seen_a == ["first"] and seen_b == ["other"]

    counter = once(lambda x: x * 2)
    assert counter(x=21) == 42
    assert counter(1) is None


def test_once_flag_stays_set_when_fn_raises():
    calls = []

    def boom(x):
        calls.append(x)
        raise ValueError(x)

    wrapper = once(boom)
    with pytest.raises(ValueError):
        wrapper(1)
    assert wrapper(2) is None and calls == [1]


def test_once_copies_metadata():
    def greet(x):
        """Say hello."""

    wrapper = once(greet)
    assert (wrapper.__name__, wrapper.__doc__, wrapper.__wrapped__) == ("greet", "Say hello.", greet)
    # The engine's entry module may have replaced the built-in print after this module was loaded;
    # print_once keeps the one it found at load time.
    engine = sys.modules.get("separator.split_engine")
    assert attend.print_once.__wrapped__ is (engine._original_print if engine else print)


# ---------------------------------------------------------------- forward paths


@pytest.mark.parametrize("scale", [None, 8, 0.3])
def test_einsum_path_is_textbook_attention(scale):
    q, k, v = qkv()
    op = Attend(scale=scale).eval()
    expected = textbook_attention(q, k, v, q.shape[-1] ** -0.5 if scale is None else scale)
    torch.testing.assert_close(op(q, k, v), expected)


@pytest.mark.parametrize("scale", [None, 8, 0.3])
def test_fused_path_matches_einsum(scale):
    q, k, v = qkv()
    fused = Attend(flash=True, scale=scale).eval()
    plain = Attend(flash=False, scale=scale).eval()
    torch.testing.assert_close(fused(q, k, v), plain(q, k, v), rtol=1e-4, atol=1e-5)


def test_fused_path_passes_q_unchanged_without_scale(sdpa_calls):
    q, k, v = qkv()
    Attend(flash=True).eval()(q, k, v)
    assert sdpa_calls.calls[0].q is q


def test_fused_path_rescales_q(sdpa_calls):
    q, k, v = qkv(dim=64)
    Attend(flash=True, scale=8).eval()(q, k, v)
    torch.testing.assert_close(sdpa_calls.calls[0].q, q * 64)


def test_fused_path_casts_v_to_q_dtype():
    q, k, v = qkv()
    out = Attend(flash=True).eval()(q.half(), k.half(), v)
    assert out.dtype == torch.float16


@pytest.mark.parametrize("training, expected_p", [(False, 0.0), (True, 0.25)])
def test_fused_dropout_follows_training_mode(sdpa_calls, training, expected_p):
    q, k, v = qkv()
    Attend(dropout=0.25, flash=True).train(training)(q, k, v)
    assert sdpa_calls.calls[0].kwargs == {"dropout_p": expected_p}


def test_einsum_dropout_only_in_training():
    q, k, v = qkv()
    op = Attend(dropout=0.5)
    expected = textbook_attention(q, k, v, q.shape[-1] ** -0.5)
    torch.testing.assert_close(op.eval()(q, k, v), expected)
    torch.manual_seed(0)
    assert not torch.allclose(op.train()(q, k, v), expected)


def test_fused_path_needs_four_dimensions():
    q, k, v = (t[0] for t in qkv())
    with pytest.raises(ValueError):
        Attend(flash=True)(q, k, v)


# ---------------------------------------------------------------- CUDA kernel switch


def _recording_switch(log):
    @contextlib.contextmanager
    def switch(*args, **kwargs):
        log.append(("enter", args, kwargs))
        try:
            yield
        finally:
            log.append(("exit",))

    return switch


@pytest.mark.parametrize("capability", [(8, 6), (7, 5)])
def test_cuda_input_runs_under_kernel_switch(monkeypatch, fake_cuda, capability):
    fake_cuda.capability = capability
    monkeypatch.setattr(attend.os, "name", "posix")
    op = Attend(flash=True).eval()
    log = []
    monkeypatch.setattr(torch.backends.cuda, "sdp_kernel", _recording_switch(log))
    monkeypatch.setattr(
        F, "scaled_dot_product_attention", lambda *a, **kw: log.append(("sdpa", kw)) or "result"
    )
    q, k, v = (t.as_subclass(_CudaLike) for t in qkv())
    assert op(q, k, v) == "result"
    assert log == [("enter", (), op.cuda_config._asdict()), ("sdpa", {"dropout_p": 0.0}), ("exit",)]


def test_cuda_error_passes_after_switch_is_left(monkeypatch, fake_cuda):
    op = Attend(flash=True)
    log = []
    monkeypatch.setattr(torch.backends.cuda, "sdp_kernel", _recording_switch(log))

    def failing(*args, **kwargs):
        raise RuntimeError("kernel failure")

    monkeypatch.setattr(F, "scaled_dot_product_attention", failing)
    q, k, v = (t.as_subclass(_CudaLike) for t in qkv())
    with pytest.raises(RuntimeError, match="kernel failure"):
        op(q, k, v)
    assert log[-1] == ("exit",)


def test_cpu_input_uses_no_kernel_switch(monkeypatch):
    def forbidden(**kwargs):
        raise AssertionError("kernel switch used off CUDA")

    monkeypatch.setattr(torch.backends.cuda, "sdp_kernel", forbidden)
    q, k, v = qkv()
    Attend(flash=True)(q, k, v)


@pytest.mark.parametrize(
    "config, expected",
    [
        ((True, False, False), {"FLASH_ATTENTION", "CUDNN_ATTENTION"}),
        ((False, True, True), {"MATH", "EFFICIENT_ATTENTION", "CUDNN_ATTENTION"}),
        ((True, True, True), {"FLASH_ATTENTION", "MATH", "EFFICIENT_ATTENTION", "CUDNN_ATTENTION"}),
    ],
)
def test_kernel_switch_without_legacy_context(monkeypatch, config, expected):
    seen = []
    monkeypatch.delattr(torch.backends.cuda, "sdp_kernel")
    monkeypatch.setattr(
        torch.nn.attention, "sdpa_kernel", lambda backends: seen.append(backends) or contextlib.nullcontext()
    )
    op = Attend(flash=True)
    op.cuda_config = FlashAttentionConfig(*config)
    q, k, v = (t.as_subclass(_CudaLike) for t in qkv())
    op(q, k, v)
    assert {backend.name for backend in seen[0]} == expected


def _enabled_backends():
    cuda = torch.backends.cuda
    return (
        cuda.flash_sdp_enabled(),
        cuda.math_sdp_enabled(),
        cuda.mem_efficient_sdp_enabled(),
        cuda.cudnn_sdp_enabled(),
    )


@pytest.mark.parametrize("config", [(True, False, False), (False, True, True), (True, True, True)])
def test_both_kernel_switches_enable_the_same_backends(monkeypatch, config):
    config = FlashAttentionConfig(*config)
    with pytest.warns(FutureWarning), attend._sdp_kernel(config):
        legacy = _enabled_backends()
    monkeypatch.delattr(torch.backends.cuda, "sdp_kernel")
    with attend._sdp_kernel(config):
        current = _enabled_backends()
    assert legacy == current == (*config, True)


# ---------------------------------------------------------------- DirectML helpers


@pytest.mark.parametrize(
    "device, expected",
    [
        (SimpleNamespace(type="privateuseone"), True),
        (torch.device("privateuseone"), True),
        (SimpleNamespace(type="PRIVATEUSEONE"), False),
        (torch.device("cpu"), False),
        (torch.device("mps"), False),
    ],
)
def test_is_directml_device(device, expected):
    assert Attend._is_directml_device(device) is expected


@pytest.mark.parametrize(
    "error, expected",
    [
        (RuntimeError("Not enough GPU video memory to run"), True),
        (RuntimeError("CUDA out of memory. Tried to allocate 2 GiB"), True),
        (RuntimeError("DML: COULD NOT ALLOCATE TENSOR of size 9"), True),
        (MemoryError("OUT OF MEMORY"), True),
        (RuntimeError("shape mismatch"), False),
        (RuntimeError(""), False),
    ],
)
def test_is_oom_error(error, expected):
    assert Attend._is_oom_error(error) is expected


def test_is_oom_error_rejects_non_exceptions():
    with pytest.raises(TypeError) as info:
        Attend._is_oom_error("out of memory")
    assert str(info.value) == "Argument 'error' has incorrect type (expected Exception, got str)"


@pytest.mark.parametrize("value, expected", [(64, 64), (32, 32), (32.9, 32), (True, 1), (None, None)])
def test_directml_chunk_size_read_at_call(monkeypatch, value, expected):
    monkeypatch.setattr(attend, "DIRECTML_SDPA_Q_CHUNK", value)
    assert Attend._get_directml_q_chunk_size() == expected


def test_directml_chunk_size_rejects_text(monkeypatch):
    monkeypatch.setattr(attend, "DIRECTML_SDPA_Q_CHUNK", "64")
    with pytest.raises(TypeError) as info:
        Attend._get_directml_q_chunk_size()
    assert str(info.value) == "Expected int, got str"


def test_directml_default_chunk_size():
    assert attend.DIRECTML_SDPA_Q_CHUNK == 64
    assert Attend._get_directml_q_chunk_size() == 64


# ---------------------------------------------------------------- DirectML chunk loop

OOM = RuntimeError("DirectML: not enough GPU video memory")


@pytest.mark.parametrize(
    "q_len, chunk, failing_calls, expected_runs",
    [
        # (start, rows) of every kernel call, failed attempts included
        (200, 64, {}, [(0, 64), (64, 64), (128, 64), (192, 8)]),
        (200, 64, {1: OOM}, [(0, 64), (64, 64), (64, 32), (96, 32), (128, 32), (160, 32), (192, 8)]),
        (130, 64, {2: OOM}, [(0, 64), (64, 64), (128, 2), (128, 1), (129, 1)]),
        (100, 64, {0: OOM, 1: OOM}, [(0, 64), (0, 32), (0, 16)] + [(s, 16) for s in range(16, 96, 16)] + [(96, 4)]),
        (5, 0, {}, [(s, 1) for s in range(5)]),
        (3, -4, {}, [(0, 1), (1, 1), (2, 1)]),
        (130, 64.7, {}, [(0, 64), (64, 64), (128, 2)]),
        (10, 64, {}, [(0, 10)]),
    ],
)
def test_chunk_runs(sdpa_calls, q_len, chunk, failing_calls, expected_runs):
    q, k, v = qkv(q_len=q_len, k_len=9, batch=1, heads=2)
    sdpa_calls.plan = failing_calls
    out = Attend(flash=True).eval()._chunked_sdpa(q, k, v, chunk)
    assert [(c.start, c.rows) for c in sdpa_calls.calls] == expected_runs
    torch.testing.assert_close(out, REAL_SDPA(q, k, v))


def test_halving_does_not_carry_over_to_next_call(sdpa_calls):
    q, k, v = qkv(q_len=128, batch=1)
    op = Attend(flash=True).eval()
    sdpa_calls.plan = {0: OOM}
    op._chunked_sdpa(q, k, v, 64)
    sdpa_calls.calls.clear()
    sdpa_calls.plan = {}
    op._chunked_sdpa(q, k, v, 64)
    assert [c.rows for c in sdpa_calls.calls] == [64, 64]


@pytest.mark.parametrize(
    "error, chunk",
    [
        (RuntimeError("invalid argument"), 64),  # no marker: no retry, even on the first chunk
        (OOM, 1),  # out of memory on a one-row chunk
        (ValueError("out of memory"), 64),  # not a RuntimeError
    ],
)
def test_chunk_errors_are_reraised_unchanged(sdpa_calls, error, chunk):
    q, k, v = qkv(q_len=10, batch=1)
    sdpa_calls.plan = {0: error}
    with pytest.raises(type(error)) as info:
        Attend(flash=True)._chunked_sdpa(q, k, v, chunk)
    assert info.value is error
    assert len(sdpa_calls.calls) == 1


def test_oom_persisting_down_to_one_row_is_reraised(sdpa_calls):
    q, k, v = qkv(q_len=8, batch=1)
    sdpa_calls.plan = {i: OOM for i in range(10)}
    with pytest.raises(RuntimeError) as info:
        Attend(flash=True)._chunked_sdpa(q, k, v, 8)
    assert info.value is OOM
    assert [c.rows for c in sdpa_calls.calls] == [8, 4, 2, 1]


def test_chunk_size_text_is_rejected():
    q, k, v = qkv()
    with pytest.raises(TypeError) as info:
        Attend(flash=True)._chunked_sdpa(q, k, v, "64")
    assert str(info.value) == "Argument 'q_chunk_size' has incorrect type (expected int, got str)"


def test_empty_query_axis_skips_kernel(sdpa_calls):
    q, k, v = qkv(q_len=0)
    out = Attend(flash=True)._chunked_sdpa(q, k, v, 64)
    assert out.shape == q.shape and sdpa_calls.calls == []


def test_chunks_use_training_dropout(sdpa_calls):
    q, k, v = qkv(q_len=10, batch=1)
    Attend(dropout=0.3, flash=True).train()._chunked_sdpa(q, k, v, 4)
    assert [c.kwargs["dropout_p"] for c in sdpa_calls.calls] == [0.3, 0.3, 0.3]


def test_directml_input_takes_chunked_path(monkeypatch, sdpa_calls):
    monkeypatch.setattr(Attend, "_is_directml_device", staticmethod(lambda device: True))
    monkeypatch.setattr(attend, "DIRECTML_SDPA_Q_CHUNK", 4)
    q, k, v = qkv(q_len=10, dim=16, batch=1)
    op = Attend(flash=True, scale=2.0).eval()
    out = op(q.half(), k.half(), v)
    assert [(c.start, c.rows) for c in sdpa_calls.calls] == [(0, 4), (4, 4), (8, 2)]
    assert all(c.v.dtype == torch.float16 for c in sdpa_calls.calls)
    expected = textbook_attention(q, k, v, 2.0)
    torch.testing.assert_close(out.float(), expected, rtol=1e-2, atol=1e-2)


def test_einsum_path_ignores_directml(monkeypatch, sdpa_calls):
    monkeypatch.setattr(Attend, "_is_directml_device", staticmethod(lambda device: True))
    q, k, v = qkv()
    Attend(flash=False)(q, k, v)
    assert sdpa_calls.calls == []
