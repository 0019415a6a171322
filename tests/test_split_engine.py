"""Host-facing contract, device-string tests and the disk-chunk helpers of the pipeline."""

import builtins
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import torch

import separator.split_engine as se

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


# ---------------------------------------------------------------------------
# Host contract
# ---------------------------------------------------------------------------

def test_host_types_and_constants():
    """What the host fills in and receives: the stems in their order, the keys, the settings' values, the statuses."""
    from typing import Callable, Literal, Optional, get_args, get_origin, get_type_hints

    import separator.job_checks as jc

    assert se.STEM_NAMES == ("drums", "bass", "other", "vocals", "instrumental")
    assert isinstance(se.STEM_NAMES, tuple)
    assert (se.DISK_CHUNK_SECONDS, se.DISK_CHUNK_OVERLAP_SECONDS, se.SAMPLE_RATE) == (300, 5, 44100)
    # The callback receives the texts themselves, and no status beyond these four.
    statuses = {name: value for name, value in vars(se.JobStatus).items() if not name.startswith("_")}
    assert statuses == {"PENDING": "pending", "PROCESSING": "processing", "COMPLETED": "completed", "FAILED": "failed"}
    assert all(type(value) is str for value in statuses.values())

    paths = get_type_hints(se.WavTmpPaths)
    assert list(paths) == ["master", *se.STEM_NAMES] and set(paths.values()) == {str}
    assert se.WavTmpPaths.__required_keys__ == frozenset(paths)
    settings = get_type_hints(se.Settings)
    assert list(settings) == ["algorithm", "device", "cpuCores", "nullifySum"]
    assert se.Settings.__required_keys__ == frozenset(settings)
    assert all(get_origin(settings[key]) is Literal for key in ("algorithm", "device", "nullifySum"))
    # The algorithms the host may name are those the engine runs or refuses as disabled.
    assert get_args(settings["algorithm"]) == jc.RUNNING_ALGORITHMS + jc.DISABLED_ALGORITHMS
    assert get_args(settings["device"]) == ("auto", "cpu")
    assert settings["cpuCores"] is int
    assert get_args(settings["nullifySum"]) == (jc.RESIDUE_REDISTRIBUTION, "drums", "bass", "other", "vocals", None)
    assert se.StatusUpdateCallback == Callable[[int, str, Optional[str]], None]


def test_names_bound_from_other_modules():
    from separator.models.qev import melsplit_model, stripe_model
    from separator.helpers import hostprobe, mem_relief
    assert se.clear_bs_rof_cache is stripe_model.clear_model_cache
    assert se.clear_mel_band_cache is melsplit_model.clear_model_cache
    assert se.get_auto_device is hostprobe.get_auto_device
    assert se.cleanup_memory is mem_relief.cleanup_memory


def test_print_is_replaced_and_flushes_by_default(monkeypatch):
    assert builtins.print is se.print
    calls = []
    monkeypatch.setattr(se, "_original_print", lambda *a, **k: calls.append((a, k)) or "ignored")
    assert se.print("a", 1, sep="-") is None
    se.print("b", flush=False)
    assert calls == [(("a", 1), {"sep": "-", "flush": True}), (("b",), {"flush": False})]


@pytest.mark.slow
def test_import_wraps_host_print_and_engine_modules_keep_theirs():
    """A fresh interpreter: the host's own print is wrapped; modules loaded first keep the unreplaced one."""
    script = textwrap.dedent("""
        import builtins
        seen = []
        host_print = builtins.print
        def recording_print(*args, **kwargs):
            seen.append(kwargs.get("flush"))
            host_print(*args, **kwargs)
        builtins.print = recording_print
        import separator.split_engine as se
        from separator.helpers import hostprobe
        assert se._original_print is recording_print
        assert hostprobe._print is recording_print
        seen.clear()
        print("host line")
        print("no flush", flush=False)
        assert seen == [True, False], seen
        print("OK")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            cwd=Path(__file__).resolve().parents[1])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-3:] == ["host line", "no flush", "OK"]


# ---------------------------------------------------------------------------
# Device-string tests
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("device, expected", [
    ("privateuseone", True),
    ("PrivateUseOne:0", True),
    ("PRIVATEUSEONE:1", True),
    (" privateuseone:0", False),
    ("cpu", False),
    ("cuda", False),
    ("cuda:0", False),
    ("mps", False),
    ("", False),
])
def test_is_directml_device(device, expected):
    assert se._is_directml_device(device) is expected


class _Text(str):
    pass


@pytest.mark.parametrize("device, type_name", [
    (torch.device("cpu"), "device"),
    (None, "NoneType"),
    (_Text("privateuseone:0"), "_Text"),
])
def test_is_directml_device_rejects_non_text(device, type_name):
    with pytest.raises(TypeError, match=ARG_TYPE.format("device", "str", type_name).replace("(", r"\(").replace(")", r"\)")):
        se._is_directml_device(device)


@pytest.mark.parametrize("error, expected", [
    (RuntimeError("Not enough GPU video memory to run"), True),
    (RuntimeError("CUDA OUT OF MEMORY. Tried to allocate"), True),
    (RuntimeError("xx could not allocate tensor with 4 bytes"), True),
    (RuntimeError("no video memory available"), True),
    (ValueError("out of memory"), True),
    (KeyboardInterrupt("out of memory"), True),
    (RuntimeError("shape mismatch"), False),
    (RuntimeError(""), False),
])
def test_is_directml_oom_error(error, expected):
    assert se._is_directml_oom_error(error) is expected


@pytest.mark.parametrize("value", [None, "out of memory", RuntimeError])
def test_is_directml_oom_error_rejects_non_exceptions(value):
    with pytest.raises(TypeError, match=r"Argument 'error' has incorrect type \(expected BaseException"):
        se._is_directml_oom_error(value)


# ---------------------------------------------------------------------------
# Disk chunks and seam crossfades
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("total, chunk, overlap, expected", [
    (1000, 400, 100, [(0, 400), (300, 700), (600, 1000)]),
    (1000, 400, 0, [(0, 400), (400, 800), (800, 1000)]),
    (0, 400, 100, []),
    (-5, 400, 100, []),
    (1, 400, 100, [(0, 1)]),
    (400, 400, 100, [(0, 400)]),
    (401, 400, 100, [(0, 400), (300, 401)]),
    (5, 3, 3, [(0, 3), (1, 4), (2, 5)]),
    (5, 3, 7, [(0, 3), (1, 4), (2, 5)]),
    (10.9, 4.5, 2.2, [(0, 4), (2, 6), (4, 8), (6, 10)]),
])
def test_iter_disk_chunk_ranges(total, chunk, overlap, expected):
    assert list(se.iter_disk_chunk_ranges(total, chunk, overlap)) == expected


def test_iter_disk_chunk_ranges_checks_arguments_at_call_and_is_lazy():
    with pytest.raises(TypeError, match=r"Argument 'chunk_frames' has incorrect type \(expected int, got str\)"):
        se.iter_disk_chunk_ranges(10, "4", 0)
    ranges = se.iter_disk_chunk_ranges(10**15, 2, 1)
    assert next(ranges) == (0, 2) and next(ranges) == (1, 3)


@pytest.mark.parametrize("n, fadeout, fadein", [
    (1, [1.0], [0.0]),
    (4, [1, 2 / 3, 1 / 3, 0], [0, 1 / 3, 2 / 3, 1]),
    (2.7, [1.0, 0.0], [0.0, 1.0]),
])
def test_create_crossfade_weights(n, fadeout, fadein):
    out, into = se.create_crossfade_weights(n)
    assert out.dtype == np.float32 and into.dtype == np.float32
    np.testing.assert_allclose(out, fadeout, atol=1e-7)
    np.testing.assert_allclose(into, fadein, atol=1e-7)


@pytest.mark.parametrize("n", [0, -3])
def test_create_crossfade_weights_empty(n):
    out, into = se.create_crossfade_weights(n)
    assert out is into and out.shape == (0,) and out.dtype == np.float32


def _stem(length, channels=2, start=0.0):
    values = np.arange(start, start + length, dtype=np.float32)
    return np.stack([values + 1000 * c for c in range(channels)])


def _prepare(stem, held, overlap, last):
    fadeout, fadein = se.create_crossfade_weights(overlap)
    return se.prepare_chunk_for_write(stem_data=stem, previous_overlap=held, overlap_samples=overlap,
                                      is_last_chunk=last, default_fadeout=fadeout, default_fadein=fadein)


def _blend(held_tail, head):
    fadeout, fadein = se.create_crossfade_weights(held_tail.shape[1])
    return held_tail * fadeout + head * fadein


def test_prepare_first_chunk_holds_tail_as_copy():
    stem = _stem(10)
    write, held = _prepare(stem, None, 3, False)
    np.testing.assert_array_equal(write, stem[:, :7])
    np.testing.assert_array_equal(held, stem[:, 7:])
    assert np.shares_memory(write, stem) and not np.shares_memory(held, stem)


def test_prepare_single_chunk_writes_everything_as_is():
    stem = _stem(10)
    write, held = _prepare(stem, None, 3, True)
    assert write is stem or (np.shares_memory(write, stem) and write.shape == stem.shape)
    assert held is None


@pytest.mark.parametrize("length, last, written_rest, held_len", [
    (10, False, 4, 3),   # middle chunk: crossfade, body, hold
    (6, False, 0, 3),    # exactly two overlaps: crossfade alone
    (10, True, 7, 0),    # last chunk: crossfade then the rest, nothing held
    (5, False, 2, 0),    # remainder shorter than an overlap: written, nothing held
])
def test_prepare_chunk_after_a_seam(length, last, written_rest, held_len):
    held = _stem(3, start=-50.0)
    stem = _stem(length)
    write, next_held = _prepare(stem, held, 3, last)
    np.testing.assert_allclose(write[:, :3], _blend(held, stem[:, :3]))
    np.testing.assert_array_equal(write[:, 3:], stem[:, 3:3 + written_rest])
    assert write.shape[1] == 3 + written_rest
    if held_len:
        np.testing.assert_array_equal(next_held, stem[:, -held_len:])
    else:
        assert next_held is None


def test_prepare_stem_shorter_than_held_overlap():
    held = _stem(5, start=-50.0)
    stem = _stem(2)
    write, next_held = _prepare(stem, held, 5, False)
    np.testing.assert_array_equal(write[:, :3], held[:, :3])
    np.testing.assert_allclose(write[:, 3:], _blend(held[:, 3:], stem))
    assert write.shape[1] == 5 and next_held is None


def test_prepare_empty_stem_writes_held_overlap_unchanged():
    held = _stem(4, start=-50.0)
    write, next_held = _prepare(_stem(0), held, 4, False)
    np.testing.assert_array_equal(write, held)
    assert next_held is None


def test_prepare_without_overlap_writes_held_data_whole_first():
    held = _stem(3, start=-50.0)
    stem = _stem(5)
    write, next_held = _prepare(stem, held, 0, False)
    np.testing.assert_array_equal(write, np.concatenate([held, stem], axis=1))
    assert next_held is None


def test_prepare_nothing_to_write():
    stem = _stem(3).astype(np.float64)
    write, held = _prepare(stem, None, 3, False)
    assert write.shape == (2, 0) and write.dtype == np.float64
    np.testing.assert_array_equal(held, stem)


@pytest.mark.parametrize("fadeout, fadein, source", [
    ([0.0, 0.0], [1.0, 1.0], "stem"),   # the linear weights would start from the held tail
    ([1.0, 1.0], [0.0, 0.0], "held"),   # ... and end on the stem
])
def test_prepare_uses_the_default_weights_for_full_seams(fadeout, fadein, source):
    """A full-length seam is blended with the job's weights as given, not with weights made anew."""
    held, stem = _stem(2, start=-50.0), _stem(4)
    write, _ = se.prepare_chunk_for_write(stem, held, 2, True, np.array(fadeout, np.float32),
                                          np.array(fadein, np.float32))
    np.testing.assert_array_equal(write[:, :2], {"stem": stem, "held": held}[source][:, :2])
    np.testing.assert_array_equal(write[:, 2:], stem[:, 2:])


def test_seams_over_a_job_add_up_to_the_input_length():
    total, chunk, overlap = 1000, 400, 100
    fadeout, fadein = se.create_crossfade_weights(overlap)
    ranges = list(se.iter_disk_chunk_ranges(total, chunk, overlap))
    signal = _stem(total)
    held, pieces = None, []
    for index, (start, end) in enumerate(ranges):
        write, held = se.prepare_chunk_for_write(signal[:, start:end], held, overlap, index == len(ranges) - 1,
                                                 fadeout, fadein)
        pieces.append(write)
    assert held is None
    np.testing.assert_allclose(np.concatenate(pieces, axis=1), signal, rtol=1e-6)


def test_prepare_checks_overlap_argument():
    with pytest.raises(TypeError, match=r"Argument 'overlap_samples' has incorrect type \(expected int, got NoneType\)"):
        se.prepare_chunk_for_write(_stem(4), None, None, True, None, None)


@pytest.fixture
def wav_file(tmp_path):
    def make(channels, frames, rate=44100):
        path = tmp_path / f"in_{channels}_{frames}_{rate}.wav"
        data = (np.arange(frames * channels, dtype=np.float32).reshape(frames, channels) % 200 - 100) / 128
        sf.write(path, data if channels > 1 else data[:, 0], rate, subtype="PCM_16")
        return str(path), data
    return make


def test_get_audio_info(wav_file):
    path, _ = wav_file(2, 1234, 48000)
    assert se.get_audio_info(path) == (1234, 48000, 2)


@pytest.mark.parametrize("channels, start, count, expected_len", [
    (2, 0, 100, 100),
    (2, 950, 100, 50),
    (2, 10, 0, 0),
    (2, 10, -4, 0),
    (1, 5, 20, 20),
    (3, 990, 10, 10),
])
def test_read_audio_chunk(wav_file, channels, start, count, expected_len):
    path, data = wav_file(channels, 1000)
    block, rate = se.read_audio_chunk(path, start, count)
    assert rate == 44100 and block.dtype == np.float32
    assert block.shape == (channels, expected_len)
    np.testing.assert_array_equal(block, data[start:start + expected_len].T)


@pytest.mark.parametrize("call, message", [
    (lambda p: se.get_audio_info(Path(p)), ARG_TYPE.format("file_path", "str", "PosixPath")),
    (lambda p: se.read_audio_chunk(p.encode(), 0, 1), ARG_TYPE.format("file_path", "str", "bytes")),
    (lambda p: se.read_audio_chunk(p, "0", 1), ARG_TYPE.format("start_frame", "int", "str")),
    (lambda p: se.read_audio_chunk(p, 0, None), ARG_TYPE.format("num_frames", "int", "NoneType")),
])
def test_file_functions_check_argument_types(wav_file, call, message):
    path, _ = wav_file(2, 10)
    with pytest.raises(TypeError) as info:
        call(path)
    assert str(info.value).startswith(message)


def test_missing_file_errors_pass_through(tmp_path):
    with pytest.raises(sf.LibsndfileError):
        se.read_audio_chunk(str(tmp_path / "missing.wav"), 0, 10)
