import os
import subprocess
import sys

import librosa
import numpy as np
import pytest
import scipy.ndimage
import torch

from hpss_reference import mirrored_hpss
from separator import bleed_sweep

CPU = torch.device("cpu")
EPS32 = float(torch.finfo(torch.float32).eps)
# How far an HPSS output sample reaches into its input at the defaults: half a
# window for the STFT, 15 frames of time median, half a window for the ISTFT.
HPSS_REACH = 1024 + 15 * 512 + 1024


def noise(*shape, seed=7):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@pytest.fixture(autouse=True)
def cleanup_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(bleed_sweep, "cleanup_memory", lambda: calls.append(None))
    return calls


@pytest.fixture
def cores(monkeypatch):
    def set_count(count):
        monkeypatch.setattr(os, "cpu_count", lambda: count)

    return set_count


@pytest.fixture
def cuda_on_cpu(monkeypatch):
    """Report CUDA as available and run the CUDA segments on the CPU, recording each call."""
    calls = []
    real = bleed_sweep.process_chunk_torch

    def process_on_cpu(y_chunk, **kwargs):
        calls.append((y_chunk, kwargs))
        return real(y_chunk, torch_device=CPU)

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(bleed_sweep, "process_chunk_torch", process_on_cpu)
    return calls


def bounds(segments):
    """(start, end) of each segment, read from views of a ramp."""
    return [(int(s[0, 0]), int(s[0, -1]) + 1) for s in segments]


# --- segmentation -----------------------------------------------------------


@pytest.mark.parametrize(
    "length, num_segments, expected_bounds, expected_overlap",
    [
        (100, 4, [(0, 27), (25, 52), (50, 77), (75, 100)], 2),
        (1003, 4, [(0, 275), (250, 525), (500, 775), (750, 1003)], 25),
        # the last segment runs to the end even where the overlap falls short of the remainder
        (25, 4, [(0, 6), (6, 12), (12, 18), (18, 25)], 0),
        # fewer samples than segments: one segment per sample, none empty
        (3, 8, [(0, 1), (1, 2), (2, 3)], 0),
        (10, 1, [(0, 10)], 1),
    ],
)
def test_split_cuts_overlapping_views(length, num_segments, expected_bounds, expected_overlap):
    y = np.arange(length, dtype=np.float64)[None].repeat(2, axis=0)

    segments, overlap = bleed_sweep.split_audio(y, num_segments, 0.1)

    assert overlap == expected_overlap
    assert bounds(segments) == expected_bounds
    assert all(s.base is not None and np.shares_memory(s, y) for s in segments)
    for segment, (start, end) in zip(segments, expected_bounds):
        np.testing.assert_array_equal(segment, y[:, start:end])


@pytest.mark.parametrize(
    "length, num_segments",
    [(100, 4), (1003, 4), (25, 4), (3, 8), (1, 1), (1, 4), (10, 1), (7, 2), (2401, 16), (2399, 16), (44_100, 16)],
)
def test_merging_an_unprocessed_split_returns_the_input(length, num_segments):
    y = noise(2, length)
    segments, overlap = bleed_sweep.split_audio(y, num_segments, 0.1)

    merged = bleed_sweep.merge_segments(y, segments, overlap)

    np.testing.assert_array_equal(merged, y)


def test_merge_takes_each_sample_from_one_segment_at_its_own_position():
    y = np.arange(100, dtype=np.float64)[None]
    segments, overlap = bleed_sweep.split_audio(y, 4, 0.1)
    tagged = [s + 1000 * i for i, s in enumerate(segments)]

    merged = bleed_sweep.merge_segments(y, tagged, overlap)

    source = (merged - y)[0] / 1000
    np.testing.assert_array_equal(source, np.repeat([0, 1, 2, 3], [26, 25, 25, 24]))


@pytest.mark.parametrize(
    "num_segments, expected_lines",
    [
        (1, ["passed start"]),
        (2, ["passed start", "passed end"]),
        (4, ["passed start", "passed 1", "passed 2", "passed end"]),
    ],
)
def test_merge_reports_each_segment(capsys, num_segments, expected_lines):
    y = noise(1, 400)
    segments, overlap = bleed_sweep.split_audio(y, num_segments, 0.1)

    bleed_sweep.merge_segments(y, segments, overlap)

    assert capsys.readouterr().out.splitlines() == expected_lines


def test_merge_keeps_the_element_type_of_the_input():
    y = np.zeros((2, 300), np.float64)
    segments, overlap = bleed_sweep.split_audio(y, 3, 0.1)

    merged = bleed_sweep.merge_segments(y, [np.ones(s.shape, np.float32) for s in segments], overlap)

    assert merged.dtype == np.float64
    assert merged.shape == y.shape
    assert np.all(merged == 1)


# --- both paths over segments -----------------------------------------------


@pytest.fixture(scope="module")
def residue():
    """A mono residue of 8 x 47 hops, with the whole-signal separations to compare against.

    Segments must start on whole hops to share the whole signal's frames; 47
    hops a segment is the fewest that leaves over a fifth of the residue
    farther than the HPSS reach from every cut of 8 segments.
    """
    y = noise(1, 8 * 47 * 512, seed=11)
    whole = {
        "cpu": librosa.effects.hpss(y),
        "cuda": bleed_sweep.process_chunk_torch(y, torch_device=CPU),
    }
    return y, whole


def far_from_cuts(length, count):
    """Samples farther than the HPSS reach from every cut that the segmentation makes inside the signal."""
    segment_duration = length // count
    overlap = segment_duration // 10
    cuts = [i * segment_duration for i in range(1, count)] + [
        (i + 1) * segment_duration + overlap for i in range(count - 1)
    ]
    positions = np.arange(length)
    keep = np.ones(length, bool)
    for cut in cuts:
        keep &= np.abs(positions - cut) >= HPSS_REACH
    return keep


@pytest.mark.parametrize("path", ["cpu", "cuda"])
@pytest.mark.parametrize("count", [1, 2, 8])
def test_segments_match_the_whole_signal_away_from_the_seams(residue, cores, cuda_on_cpu, capsys, path, count):
    y, whole = residue
    cores(count)

    harmonic, percussive = bleed_sweep.bleed_sweep(y, device=path)

    assert capsys.readouterr().out.count("passed") == 2 * count
    keep = far_from_cuts(y.shape[1], count)
    assert keep.mean() > 0.2
    for result, expected in zip((harmonic, percussive), whole[path]):
        assert result.shape == y.shape and result.dtype == np.float32
        np.testing.assert_allclose(result[:, keep], expected[:, keep], atol=1e-5)


@pytest.mark.filterwarnings("ignore:n_fft=2048 is too large")
@pytest.mark.parametrize("path", ["cpu", "cuda"])
@pytest.mark.parametrize(
    "length, count, channels",
    [
        (5, 8, 2),  # fewer samples than processors
        (3000, 16, 2),  # too short for one filter-length segment per processor
        (7679, 1, 1),
        (2 * 7680 + 100, 8, 2),
    ],
)
def test_short_residues_give_arrays_shaped_like_the_input(cores, cuda_on_cpu, capsys, path, length, count, channels):
    y = noise(channels, length)
    cores(count)

    harmonic, percussive = bleed_sweep.bleed_sweep(y, device=path)

    assert harmonic.shape == percussive.shape == y.shape
    np.testing.assert_allclose(harmonic + percussive, y, atol=1e-5)


@pytest.mark.parametrize(
    "length, count, expected_segments",
    [
        (8 * 7680, 8, 8),
        (3 * 7680 + 5, 8, 3),  # fewer segments, each long enough for the time median
        (100, 8, 1),
        (44_100, 1, 1),
    ],
)
def test_cuda_path_runs_one_segment_after_another_on_the_cuda_device(
    cores, cuda_on_cpu, cleanup_calls, length, count, expected_segments
):
    y = noise(2, length)
    cores(count)

    harmonic, percussive = bleed_sweep.bleed_sweep_torch(y)

    expected, _ = bleed_sweep.split_audio(y, expected_segments, 0.1)
    assert len(cuda_on_cpu) == expected_segments
    for (chunk, kwargs), segment in zip(cuda_on_cpu, expected):
        assert kwargs == {"torch_device": torch.device("cuda")}
        np.testing.assert_array_equal(chunk, segment)
    assert harmonic.shape == percussive.shape == y.shape
    assert len(cleanup_calls) == 1


def test_cuda_path_refuses_to_run_without_cuda(monkeypatch, cleanup_calls):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setattr(bleed_sweep, "split_audio", pytest.fail)

    with pytest.raises(RuntimeError, match=r"^CUDA is required for bleed_sweep_torch\(\)\.$"):
        bleed_sweep.bleed_sweep_torch(noise(2, 1000))

    assert cleanup_calls == []


def test_cpu_path_keeps_the_element_type_of_the_input(cores, cleanup_calls):
    cores(2)
    y = noise(2, 20_000).astype(np.float64)

    harmonic, percussive = bleed_sweep.bleed_sweep_cpu(y)

    assert harmonic.dtype == percussive.dtype == np.float64
    np.testing.assert_allclose(harmonic + percussive, y, atol=1e-5)
    assert len(cleanup_calls) == 1


@pytest.mark.parametrize(
    "length, count, expected_segments",
    [
        (44_100, 8, 8),  # under 7,680 samples per processor, still one segment each
        (3000, 16, 16),
        (8 * 7680, 8, 8),
        (5, 8, 5),  # one sample per segment at the least
        (7679, 1, 1),
    ],
)
def test_cpu_path_cuts_one_segment_per_processor(monkeypatch, cores, capsys, length, count, expected_segments):
    calls = []
    real = bleed_sweep.process_chunk
    monkeypatch.setattr(bleed_sweep, "process_chunk", lambda chunk: calls.append(chunk) or real(chunk))
    y = noise(2, length)
    cores(count)

    bleed_sweep.bleed_sweep_cpu(y)

    expected, _ = bleed_sweep.split_audio(y, expected_segments, 0.1)
    assert len(calls) == expected_segments
    for chunk, segment in zip(sorted(calls, key=lambda c: c.ctypes.data), expected):
        np.testing.assert_array_equal(chunk, segment)


@pytest.mark.parametrize("count", [1, 3])
def test_cpu_path_gives_the_values_of_librosas_hpss_per_segment(monkeypatch, cores, capsys, count):
    y = noise(2, 3 * 7680 + 1234, seed=count)
    cores(count)

    result = bleed_sweep.bleed_sweep_cpu(y)
    monkeypatch.setattr(bleed_sweep, "process_chunk", librosa.effects.hpss)
    expected = bleed_sweep.bleed_sweep_cpu(y)

    for got, want in zip(result, expected):
        np.testing.assert_array_equal(got, want)


SHORT_RESIDUES = """
import contextlib, os, sys, warnings
import numpy as np
from separator import bleed_sweep

warnings.simplefilter("ignore")
results = {}
with contextlib.redirect_stdout(None):
    for case in sys.argv[2:]:
        count, length = map(int, case.split(":"))
        os.cpu_count = lambda: count
        y = np.random.default_rng(length).standard_normal((2, length)).astype(np.float32)
        for attempt in range(2):  # an over-read shows up on a later call as often as on the first
            results[f"{case}/{attempt}"] = np.stack(bleed_sweep.bleed_sweep_cpu(y))
np.savez(sys.argv[1], **results)
"""


@pytest.mark.filterwarnings("ignore:n_fft=2048 is too large")
@pytest.mark.slow
def test_short_residues_come_back_finite_and_exact_in_a_fresh_process(monkeypatch, tmp_path, cores, capsys):
    """Residues of 2 or 3 frames per segment, and the lengths around them, run in a child process:
    the filter they once reached could crash the process that ran them."""
    cases = [(1, n) for n in (500, 511, 512, 700, 1023, 1024, 1535, 1536, 2047)] + [
        (8, n) for n in (1000, 4100, 8 * 1024 + 5, 12_000, 12_300)
    ]
    saved = tmp_path / "results.npz"
    child = subprocess.run(
        [sys.executable, "-c", SHORT_RESIDUES, str(saved)] + [f"{c}:{n}" for c, n in cases],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr[-2000:]

    monkeypatch.setattr(bleed_sweep, "process_chunk", mirrored_hpss)
    results = np.load(saved)
    for count, length in cases:
        cores(count)
        y = np.random.default_rng(length).standard_normal((2, length)).astype(np.float32)
        expected = np.stack(bleed_sweep.bleed_sweep_cpu(y))
        for attempt in range(2):
            result = results[f"{count}:{length}/{attempt}"]
            assert np.isfinite(result).all(), (count, length, attempt)
            np.testing.assert_array_equal(result, expected)


# --- dispatch ---------------------------------------------------------------


@pytest.mark.parametrize(
    "device, cuda_available, expected_path",
    [
        (None, True, "cuda"),
        (None, False, "cpu"),
        ("cpu", True, "cpu"),
        ("CPU", True, "cpu"),
        ("cpu:0", True, "cpu"),
        (torch.device("cpu"), True, "cpu"),
        ("cuda", True, "cuda"),
        ("CUDA:1", True, "cuda"),
        ("cuda:1", False, "cpu"),
        (torch.device("cuda", 1), True, "cuda"),
        (torch.device("cuda"), False, "cpu"),
        ("mps", True, "cuda"),
        ("mps", False, "cpu"),
        ("privateuseone:0", True, "cuda"),
        ("privateuseone:0", False, "cpu"),
        (torch.device("meta"), True, "cuda"),
    ],
)
def test_dispatch_routes_by_device_and_cuda_availability(monkeypatch, device, cuda_available, expected_path):
    y = noise(2, 10)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda_available)
    monkeypatch.setattr(bleed_sweep, "bleed_sweep_cpu", lambda signal: ("cpu", signal))
    monkeypatch.setattr(bleed_sweep, "bleed_sweep_torch", lambda signal: ("cuda", signal))

    path, signal = bleed_sweep.bleed_sweep(y, device=device)

    assert path == expected_path
    assert signal is y


# --- one CUDA segment, computed on the CPU ------------------------------------


@pytest.mark.parametrize(
    "shape",
    [(2, 20_000), (1, 7680), (20_001,), (2, 513), (1, 100)],
)
def test_segment_separation_reconstructs_the_segment(shape):
    y = noise(*shape)

    harmonic, percussive = bleed_sweep.process_chunk_torch(y, torch_device=CPU)

    expected_shape = shape if len(shape) == 2 else (1, shape[0])
    assert harmonic.shape == percussive.shape == expected_shape
    assert harmonic.dtype == percussive.dtype == np.float32
    assert isinstance(harmonic, np.ndarray)
    np.testing.assert_allclose(harmonic + percussive, y.reshape(expected_shape), atol=1e-5)


def test_segment_separation_of_silence_is_silence():
    harmonic, percussive = bleed_sweep.process_chunk_torch(np.zeros((2, 9000)), torch_device=CPU)

    assert not harmonic.any() and not percussive.any()


def test_a_steady_tone_goes_to_the_harmonic_part_and_a_click_to_the_percussive():
    t = np.arange(44_100) / 44_100
    tone = 0.5 * np.sin(2 * np.pi * 440 * t)
    clicks = np.zeros_like(t)
    clicks[::11_025] = 1.0

    tone_h, tone_p = bleed_sweep.process_chunk_torch(tone, torch_device=CPU)
    click_h, click_p = bleed_sweep.process_chunk_torch(clicks, torch_device=CPU)

    middle = slice(4096, -4096)
    assert np.abs(tone_h[0, middle]).sum() > 20 * np.abs(tone_p[0, middle]).sum()
    assert np.abs(click_p[0, middle]).sum() > 5 * np.abs(click_h[0, middle]).sum()


@pytest.mark.parametrize("kernel_size", [1, 0, -3])
def test_without_a_median_both_parts_take_half(kernel_size):
    y = noise(2, 5000)

    harmonic, percussive = bleed_sweep.process_chunk_torch(y, torch_device=CPU, kernel_size=kernel_size)

    np.testing.assert_allclose(harmonic, y / 2, atol=1e-5)
    np.testing.assert_allclose(percussive, y / 2, atol=1e-5)


@pytest.mark.parametrize("given, same_as", [(30, 31), (2, 3), (31.9, 31), (8.0, 9)])
def test_even_and_fractional_kernel_sizes_fall_on_the_odd_integer(given, same_as):
    y = noise(1, 12_000)

    got = bleed_sweep.process_chunk_torch(y, torch_device=CPU, kernel_size=given)
    expected = bleed_sweep.process_chunk_torch(y, torch_device=CPU, kernel_size=same_as)

    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "name, value",
    [("n_fft", "2048"), ("hop_length", None), ("win_length", [2048]), ("kernel_size", "31")],
)
def test_segment_sizes_must_be_numbers(name, value):
    with pytest.raises(TypeError, match=f"'{name}'"):
        bleed_sweep.process_chunk_torch(noise(1, 9000), torch_device=CPU, **{name: value})


# --- median filters and soft masks --------------------------------------------


@pytest.mark.parametrize(
    "shape",
    [
        (2, 1025, 40),
        (1, 40, 16),  # just long enough for one reflection of 15
        (1, 9, 5),  # shorter than the reflection: folded back and forth
        (2, 1, 1),
    ],
)
@pytest.mark.parametrize("kernel_size", [31, 30, 5, 2])
def test_median_filters_match_scipy_in_mirror_mode(shape, kernel_size):
    magnitude = torch.rand(shape, generator=torch.Generator().manual_seed(3))
    odd = kernel_size | 1

    along_time = bleed_sweep._median_filter_time_torch(magnitude, kernel_size)
    along_freq = bleed_sweep._median_filter_freq_torch(magnitude, kernel_size)

    m = magnitude.numpy()
    np.testing.assert_array_equal(along_time.numpy(), scipy.ndimage.median_filter(m, size=(1, 1, odd), mode="mirror"))
    np.testing.assert_array_equal(along_freq.numpy(), scipy.ndimage.median_filter(m, size=(1, odd, 1), mode="mirror"))


@pytest.mark.parametrize("kernel_size", [1, 0, -5])
def test_median_filters_without_a_kernel_return_their_input(kernel_size):
    magnitude = torch.rand(1, 10, 10)

    assert bleed_sweep._median_filter_time_torch(magnitude, kernel_size) is magnitude
    assert bleed_sweep._median_filter_freq_torch(magnitude, kernel_size) is magnitude


def test_median_filter_kernel_must_be_a_number():
    with pytest.raises(TypeError, match="'kernel_size'"):
        bleed_sweep._median_filter_time_torch(torch.rand(1, 10, 10), "31")


@pytest.mark.parametrize(
    "primary, secondary, power, expected",
    [
        (3.0, 4.0, 2.0, 9 / (25 + EPS32)),
        (4.0, 3.0, 2.0, 16 / (25 + EPS32)),
        (3.0, 4.0, 1.0, 3 / (7 + EPS32)),
        (2.0, 2.0, 2.0, 4 / (8 + EPS32)),
        # silence is floored at eps on both sides: the bin almost vanishes from both parts
        (0.0, 0.0, 2.0, EPS32 / (1 + 2 * EPS32)),
        (0.0, 1.0, 2.0, EPS32**2 / (1 + EPS32**2 + EPS32)),
    ],
)
def test_soft_mask(primary, secondary, power, expected):
    mask = bleed_sweep._softmask_torch(torch.tensor([primary]), torch.tensor([secondary]), power)

    assert mask.dtype == torch.float32
    assert mask.item() == pytest.approx(expected, rel=1e-6)
