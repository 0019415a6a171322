import librosa
import numpy as np
import pytest
import scipy.ndimage

from hpss_reference import mirrored_hpss, mirrored_median
from separator import fast_hpss

HOP = 512  # librosa's default hop at its default n_fft of 2048


def noise(*shape, seed=3, dtype=np.float32):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize(
    "shape, dtype",
    [
        ((2, 3 * 44_100 + 17), np.float32),  # stereo, not a whole number of hops
        ((44_100,), np.float32),  # mono
        ((1, 9_000), np.float64),
        ((2, 16 * HOP - 1), np.float32),  # 16 frames: the shortest line the mirror covers once
        ((2, 7_680), np.float32),
    ],
)
def test_hpss_gives_librosas_values(shape, dtype, threads):
    y = noise(*shape, dtype=dtype)

    expected = librosa.effects.hpss(y)
    result = fast_hpss.hpss(y, threads=threads)

    for got, want in zip(result, expected):
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)


@pytest.mark.filterwarnings("ignore:n_fft=2048 is too large")
@pytest.mark.parametrize(
    "length",
    # 1 to 4 frames: 512-1,535 samples give the 2 and 3 frames on which scipy's
    # n-dimensional filter reads past its buffer
    [1, 100, 511, 512, 513, 1023, 1024, 1535, 1536, 2047, 2048, 4 * HOP, 15 * HOP, 15 * HOP + 1],
)
def test_short_signals_give_the_mirrored_median_hpss(length):
    y = noise(2, length, seed=length)

    expected = mirrored_hpss(y)
    result = fast_hpss.hpss(y)

    for got, want in zip(result, expected):
        assert np.isfinite(got).all()
        np.testing.assert_array_equal(got, want)
    np.testing.assert_allclose(result[0] + result[1], y, atol=1e-5)


@pytest.mark.parametrize("axis", [-1, -2])
@pytest.mark.parametrize("length", [1, 2, 3, 4, 14, 15, 16, 17, 30, 31, 32, 47])
def test_median_filter_matches_scipy_and_the_folded_mirror(axis, length):
    shape = [2, 5, 3]
    shape[axis] = length
    # rounded values, so that windows hold ties
    x = np.round(noise(*shape, seed=length) * 4).astype(np.float32)
    x_fortran = np.asfortranarray(x)

    result = fast_hpss.median_filter_along(x_fortran, 31, axis)

    np.testing.assert_array_equal(result, mirrored_median(x, 31, axis))
    if length != 2:  # scipy's filter mixes neighbouring lines on lines of two
        size = [1, 1, 1]
        size[axis] = 31
        np.testing.assert_array_equal(result, scipy.ndimage.median_filter(x, size=size, mode="reflect"))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_soft_masks_match_librosa_on_silent_tiny_and_loud_bins(dtype):
    tiny = np.finfo(dtype).tiny
    harm = np.array([0, 0, 1, 3, tiny / 4, tiny * 8, 1e30, 2], dtype=dtype)
    perc = np.array([0, 1, 0, 3, tiny / 8, tiny, 1e-30, 5], dtype=dtype)

    mask_harm, mask_perc = fast_hpss.softmasks(harm, perc)

    np.testing.assert_array_equal(mask_harm, librosa.util.softmask(harm, perc, power=2.0, split_zeros=True))
    np.testing.assert_array_equal(mask_perc, librosa.util.softmask(perc, harm, power=2.0, split_zeros=True))
    assert mask_harm.dtype == mask_perc.dtype == dtype
    assert mask_harm[0] == mask_perc[0] == 0.5  # a silent bin is shared half and half


@pytest.mark.parametrize("frames", [1, 255, 256, 257, 1000])
def test_blocks_cover_every_frame_once(frames):
    blocks = fast_hpss.frame_blocks(frames)

    covered = np.concatenate([np.arange(frames)[block] for block in blocks])
    np.testing.assert_array_equal(covered, np.arange(frames))
    assert all(0 < block.stop - block.start <= fast_hpss.BLOCK_FRAMES for block in blocks)


def test_a_failing_block_reaches_the_caller():
    def work(block):
        if block.start:
            raise ValueError("bad block")

    with pytest.raises(ValueError, match="bad block"):
        fast_hpss.run_on_blocks(work, 1000, 4)
