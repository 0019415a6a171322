import librosa
import numpy as np
import pytest

from separator import fuser
from separator.helpers import mem_relief

RNG_SEED = 1234


def noise(*shape, seed=RNG_SEED):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@pytest.fixture(autouse=True)
def cleanup_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(fuser, "cleanup_memory", lambda: calls.append(None))
    return calls


@pytest.fixture
def split_as(monkeypatch):
    """Replace the harmonic/percussive split by one that puts the whole signal on one side."""

    def install(side):
        received = []

        def hpss(y, threads=1):
            received.append(y.copy())
            zeros = np.zeros_like(y)
            return (y, zeros) if side == "harmonic" else (zeros, y)

        monkeypatch.setattr(fuser, "hpss", hpss)
        return received

    return install


@pytest.mark.parametrize(
    "n, hop_length",
    [
        (8 * 1024, None),  # whole hops: nothing left over
        (1025, None),  # one sample past a hop
        (5000, None),
        (5000, 512),
        (1, None),
    ],
)
def test_fusing_an_estimate_with_itself_returns_it_over_the_whole_length(monkeypatch, n, hop_length):
    monkeypatch.setattr(fuser, "cleanup_memory", mem_relief.cleanup_memory)
    y = noise(2, n)

    fused = fuser.fuse_audio_sources(y, y.copy(), hop_length=hop_length)

    assert fused.shape == (2, n)
    assert fused.dtype == np.float32
    np.testing.assert_allclose(fused, y, atol=1e-5)


@pytest.mark.parametrize("n", [4 * 1024, 4 * 1024 + 1, 13 * 1024 + 944])
def test_fused_mid_covers_the_tail_left_over_by_whole_hops(split_as, n):
    split_as("harmonic")
    mid = noise(n)

    fused = fuser.fuse_soft_mask_mono_with_harmonics(mid, 3 * mid)

    assert fused.shape == (n,)
    # weights 1/4 and 3/4 of magnitudes 1 and 3 give 2.5, with the common phase
    np.testing.assert_allclose(fused, 2.5 * mid, atol=1e-5)


@pytest.mark.parametrize(
    "scale1, scale2, expected_scale",
    [
        (1.0, 3.0, 2.5),  # (1 + 9) / (1 + 3)
        (3.0, 1.0, 2.5),
        (1.0, 0.0, 1.0),  # a silent estimate has no weight
        (0.0, 2.0, 2.0),
        (1.0, 1.0, 1.0),
        (1.0, -1.0, -1.0),  # equal magnitudes: the second estimate's phase
        (-1.0, 1.0, 1.0),
        (-2.0, 1.0, -5.0 / 3.0),  # the louder first estimate's phase
        (0.0, 0.0, 0.0),  # both silent: weight 0 and 1, magnitude 0
    ],
)
def test_harmonic_fusion_weights_by_magnitude_and_takes_the_louder_phase(scale1, scale2, expected_scale):
    h = noise(4096 + 5 * 1024 + 300)

    fused = fuser.fuse_harmonic_only(scale1 * h, scale2 * h, 4096, 1024)

    assert fused.dtype == np.float32
    # within a hop of either end the uncentred windows overlap too thinly to reconstruct
    np.testing.assert_allclose(fused[1024:-1024], expected_scale * h[1024 : len(fused) - 1024], atol=1e-5)


@pytest.mark.parametrize(
    "length, n_fft, hop_length, expected",
    [
        (10_000, 4096, 1024, 4096 + 5 * 1024),  # samples after the last whole frame are dropped
        (10_000, 4096, 512, 4096 + 11 * 512),
        (4096, 4096, 1024, 4096),
        (9216, 4096, 1024, 9216),
        (3000, 1024, 256, 1024 + 7 * 256),
    ],
)
def test_harmonic_fusion_returns_the_samples_of_its_whole_frames(length, n_fft, hop_length, expected):
    h = noise(length)

    assert len(fuser.fuse_harmonic_only(h, h, n_fft, hop_length)) == expected


@pytest.mark.parametrize(
    "first, second, expected",
    [
        (1.0, 2.0, 1.0),  # the quieter percussive part is taken whole
        (2.0, 1.0, 1.0),
        (1.0, -1.0, -1.0),  # equal mean absolute values: the second
    ],
)
def test_mono_fusion_takes_the_quieter_percussive_part(split_as, first, second, expected):
    received = split_as("percussive")
    y = noise(5000)

    fused = fuser.fuse_soft_mask_mono_with_harmonics(first * y, second * y)

    np.testing.assert_array_equal(fused, expected * y)
    # both inputs went to the split reflection-padded by 2,048 at the start
    for padded, scale in zip(received, (first, second)):
        np.testing.assert_array_equal(padded[2048 : 2048 + 5000], scale * y)
        np.testing.assert_array_equal(padded[:2048], scale * y[2048:0:-1])


@pytest.mark.parametrize(
    "n, pad, thin_edge",
    [
        # padding shorter than a hop leaves the thinly overlapped window edges in the result
        (5000, 0, 1024),
        (3000, 0, 1024),
        (5000, 100, 1024),
        (10, 2048, 0),
    ],
)
def test_mono_fusion_returns_n_samples_for_any_padding(split_as, n, pad, thin_edge):
    split_as("harmonic")
    y = noise(n)

    fused = fuser.fuse_soft_mask_mono_with_harmonics(y, y, pad=pad)

    assert fused.shape == (n,)
    np.testing.assert_allclose(fused[thin_edge : n - thin_edge], y[thin_edge : n - thin_edge], atol=1e-5)


def stereo(mid, side):
    return np.vstack([mid + side, mid - side])


@pytest.mark.parametrize(
    "side1, side2, expected_side",
    [
        (1.0, 2.0, 1.0),  # the quieter side is kept whole
        (2.0, 1.0, 1.0),
        (1.0, -1.0, -1.0),  # equal mean absolute sides: the second
    ],
)
def test_stereo_fusion_keeps_the_quieter_side(split_as, side1, side2, expected_side):
    split_as("percussive")
    mid, side = noise(4000, seed=1), noise(4000, seed=2)

    fused = fuser.fuse_audio_sources(stereo(mid, side1 * side), stereo(mid, side2 * side))

    np.testing.assert_allclose((fused[0] - fused[1]) / 2, expected_side * side, atol=1e-6)
    np.testing.assert_allclose((fused[0] + fused[1]) / 2, mid, atol=1e-6)


@pytest.mark.parametrize(
    "shape1, shape2",
    [
        ((2, 100), (2, 101)),
        ((1, 100), (1, 100)),
        ((3, 100), (3, 100)),
        ((2, 100, 2), (2, 100, 2)),
        ((2, 100), (100, 2)),
        ((100,), (100,)),
    ],
)
def test_stereo_fusion_rejects_other_shapes_before_any_work(monkeypatch, shape1, shape2):
    monkeypatch.setattr(fuser, "fuse_soft_mask_mono_with_harmonics", pytest.fail)

    with pytest.raises(AssertionError) as raised:
        fuser.fuse_audio_sources(np.zeros(shape1, np.float32), np.zeros(shape2, np.float32))

    assert raised.value.args == ()


@pytest.mark.parametrize(
    "y1, y2",
    [
        (np.zeros(0, np.float32), np.zeros(0, np.float32)),  # nothing to reflect
        (noise(5000), noise(7000)),  # lengths a frame or more apart
    ],
)
def test_mono_fusion_passes_array_errors_through(y1, y2):
    with pytest.raises(ValueError):
        fuser.fuse_soft_mask_mono_with_harmonics(y1, y2)


def test_memory_is_released_after_the_harmonic_fusion_and_after_the_sum(cleanup_calls):
    y = noise(2, 3000)

    fuser.fuse_audio_sources(y, y)

    assert len(cleanup_calls) == 2


# --- the threaded fusion against the single-threaded code it replaced ---------


def reference_mono_fusion(y1, y2, n_fft=4096, hop_length=None, pad=2048):
    """The mono fusion as it was before threading, on librosa's own HPSS."""
    if hop_length is None:
        hop_length = n_fft // 4
    n = len(y1)
    padded_len = n + 2 * pad
    covered_len = n_fft + hop_length * -(-max(padded_len - n_fft, 0) // hop_length)
    pad_widths = (pad, pad + covered_len - padded_len)
    H1, P1r = librosa.effects.hpss(np.pad(y1, pad_widths, mode="reflect"))
    H2, P2r = librosa.effects.hpss(np.pad(y2, pad_widths, mode="reflect"))
    H_fused = reference_harmonic_fusion(H1, H2, n_fft, hop_length)
    P_final = P1r if np.mean(np.abs(P1r)) < np.mean(np.abs(P2r)) else P2r
    return (H_fused + P_final)[pad : pad + n]


def reference_harmonic_fusion(h1, h2, n_fft, hop_length):
    S1 = librosa.stft(h1, n_fft=n_fft, hop_length=hop_length, center=False)
    S2 = librosa.stft(h2, n_fft=n_fft, hop_length=hop_length, center=False)
    M1, P1 = np.abs(S1), np.angle(S1)
    M2, P2 = np.abs(S2), np.angle(S2)
    w1 = M1 / (M1 + M2 + 1e-9)
    w2 = 1 - w1
    M = w1 * M1 + w2 * M2
    P = np.where(M1 > M2, P1, P2)
    return librosa.istft(M * np.exp(1j * P), hop_length=hop_length, center=False)


@pytest.fixture
def torch_threads():
    import torch

    before = torch.get_num_threads()
    yield torch.set_num_threads
    torch.set_num_threads(before)


@pytest.mark.parametrize("threads", [1, 2, 5])
@pytest.mark.parametrize(
    "n, hop_length",
    [
        (1, None),
        (1500, None),  # padded to a few frames
        (3 * 44_100 + 77, None),
        (20_000, 512),
    ],
)
def test_fusion_gives_the_values_of_the_single_threaded_code(torch_threads, threads, n, hop_length):
    torch_threads(threads)
    mel, band = noise(2, n, seed=5), noise(2, n, seed=6)
    band[:, : n // 2] = 0.3 * mel[:, : n // 2]  # where one estimate is a quieter copy of the other

    fused = fuser.fuse_audio_sources(mel, band, hop_length=hop_length)

    mid = reference_mono_fusion((mel[0] + mel[1]) / 2, (band[0] + band[1]) / 2, hop_length=hop_length)
    side1, side2 = (mel[0] - mel[1]) / 2, (band[0] - band[1]) / 2
    side = side1 if np.mean(np.abs(side1)) < np.mean(np.abs(side2)) else side2
    np.testing.assert_array_equal(fused, np.vstack([mid + side, mid - side]))


@pytest.mark.parametrize("threads", [1, 3])
def test_harmonic_fusion_over_many_blocks_gives_the_single_threaded_values(torch_threads, threads):
    torch_threads(threads)
    h1, h2 = noise(700 * 1024, seed=8), noise(700 * 1024, seed=9)  # 697 frames: three blocks
    h2[: 300 * 1024] = 0.5 * h1[: 300 * 1024]

    fused = fuser.fuse_harmonic_only(h1, h2, 4096, 1024)

    np.testing.assert_array_equal(fused, reference_harmonic_fusion(h1, h2, 4096, 1024))
