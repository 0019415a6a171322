"""Tests of the overlap-add inference and the model and batch utilities."""

import math

import numpy as np
import pytest
import torch
import torch.nn as nn
from ml_collections import ConfigDict

from separator import net_tools
from separator.net_tools import (
    _getWindowingArray,
    _is_mps_device,
    demix,
    initialize_model_and_device,
    normalize_batch,
    prefer_target_instrument,
)

# A small generic-mode window: hop 980, border 20, fade 100.
CHUNK = 1000
STEP = 980
BORDER = 20


def generic_config(chunk_size=CHUNK, batch_size=1, instruments=("vocals",), target=None):
    training = {"instruments": list(instruments)}
    if target is not None:
        training["target_instrument"] = target
    return ConfigDict(
        {
            "audio": {"chunk_size": chunk_size},
            "inference": {"batch_size": batch_size, "num_overlap": 1},
            "training": training,
        }
    )


def demucs_config(samplerate=10, segment=10, num_overlap=2, batch_size=1, instruments=("drums",)):
    return ConfigDict(
        {
            "inference": {"batch_size": batch_size, "num_overlap": num_overlap},
            "training": {"samplerate": samplerate, "segment": segment, "instruments": list(instruments)},
        }
    )


class RecordingModel(nn.Module):
    """Records every batch it is given and answers with ``respond(batch, call_index)``."""

    def __init__(self, respond, num_instruments=1):
        super().__init__()
        self.respond = respond
        self.num_instruments = num_instruments
        self.batches = []
        self.grad_enabled = []

    def forward(self, x):
        self.batches.append(x.clone())
        self.grad_enabled.append(torch.is_grad_enabled())
        return self.respond(x, len(self.batches) - 1, self.num_instruments)


def ones(x, _call, n):
    return torch.ones(x.shape[0], n, *x.shape[1:], dtype=x.dtype)


def identity(x, _call, n):
    return x[:, None].expand(-1, n, -1, -1)


def single_stem_identity(x, _call, _n):
    """A single-stem model with no stem axis, like the mel-band wrapper."""
    return x.clone()


def window_index(x, call, n):
    """Each window answers with a constant equal to its running index (batch size 1)."""
    return torch.full((x.shape[0], n, *x.shape[1:]), float(call), dtype=torch.float32)


def mix_of(length, channels=2, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.rand(channels, length, generator=gen) * 2 - 1


def hann(n, size):
    return 0.5 - 0.5 * np.cos(2 * np.pi * n / size)


@pytest.fixture(autouse=True)
def quiet_cleanup(monkeypatch):
    calls = []
    monkeypatch.setattr(net_tools, "cleanup_memory", lambda: calls.append(1))
    return calls


LENGTHS = [
    0,
    1,
    2 * BORDER,  # not padded
    2 * BORDER + 1,  # padded
    CHUNK - 2 * BORDER - 1,  # one padded window minus one sample
    CHUNK - 2 * BORDER,  # exactly one window after padding
    CHUNK - 2 * BORDER + 1,  # one window plus one sample
    CHUNK,
    5 * CHUNK + 123,  # several windows
]


class TestDemixCoverage:
    @pytest.mark.parametrize("batch_size", [1, 4])
    @pytest.mark.parametrize("length", LENGTHS)
    def test_ones_model_gives_exactly_one_everywhere(self, length, batch_size):
        model = RecordingModel(ones, num_instruments=2)
        config = generic_config(batch_size=batch_size, instruments=("bass", "drums"))
        out = demix(config, model, mix_of(length), "cpu", "roformer")
        assert list(out) == ["bass", "drums"]
        for stem in out.values():
            assert stem.dtype == np.float32
            assert stem.shape == (2, length)
            np.testing.assert_array_equal(stem, np.ones((2, length), np.float32))

    @pytest.mark.parametrize("batch_size", [1, 4])
    @pytest.mark.parametrize("length", LENGTHS)
    def test_identity_model_reconstructs_input(self, length, batch_size):
        mix = mix_of(length)
        model = RecordingModel(single_stem_identity)
        out = demix(generic_config(batch_size=batch_size), model, mix, "cpu", "roformer")
        assert list(out) == ["vocals"]
        assert out["vocals"].shape == (2, length)
        np.testing.assert_allclose(out["vocals"], mix.numpy(), atol=1e-5)

    def test_half_precision_off_the_cpu_string(self):
        # "cpu:0" is not the exact string "cpu", so the model gets float16 windows.
        mix = mix_of(3000)
        model = RecordingModel(single_stem_identity)
        out = demix(generic_config(), model, mix, "cpu:0", "roformer")
        assert {b.dtype for b in model.batches} == {torch.float16}
        assert out["vocals"].dtype == np.float32
        np.testing.assert_allclose(out["vocals"], mix.numpy(), atol=2e-3)

    def test_cpu_gives_float32_windows_from_half_input(self):
        model = RecordingModel(ones)
        demix(generic_config(), model, mix_of(3000).half(), "cpu", "roformer")
        assert {b.dtype for b in model.batches} == {torch.float32}
        assert all(b.shape == (1, 2, CHUNK) for b in model.batches)

    def test_overlap_is_blended_by_hann_weights(self):
        length = 2 * CHUNK
        model = RecordingModel(window_index)
        out = demix(generic_config(), model, mix_of(length), "cpu", "roformer")["vocals"]
        # Windows 0 and 1 overlap on padded samples STEP .. CHUNK - 1.
        m = np.arange(CHUNK - STEP)
        w0, w1 = hann(STEP + m, CHUNK), hann(m, CHUNK)
        expected = w1 / (w0 + w1)  # window 0 answers 0, window 1 answers 1
        got = out[0, STEP - BORDER : CHUNK - BORDER]
        np.testing.assert_allclose(got, expected, atol=2e-5)
        # Samples covered by one window alone take its output unchanged.
        np.testing.assert_array_equal(out[:, : STEP - BORDER], 0.0)
        np.testing.assert_allclose(out[:, CHUNK - BORDER : 2 * STEP - BORDER], 1.0, atol=1e-6)

    def test_model_sees_no_gradients_and_grad_mode_is_restored_after_error(self):
        def fail(x, call, n):
            raise RuntimeError("out of memory")

        model = RecordingModel(fail)
        model.train()
        with pytest.raises(RuntimeError, match="out of memory"):
            demix(generic_config(), model, mix_of(500), "cpu", "roformer")
        assert model.grad_enabled == [False]
        assert torch.is_grad_enabled()
        assert not model.training


class TestDemixWindows:
    def test_tail_padding_mode_switches_above_half_a_window(self):
        chunk, step = 100, 98
        # Padded length STEP + 50: the second window holds exactly half a window.
        for real, reflected in [(chunk // 2, False), (chunk // 2 + 1, True)]:
            mix = mix_of(step + real - 4)
            model = RecordingModel(ones)
            demix(generic_config(chunk_size=chunk), model, mix, "cpu", "roformer")
            last = model.batches[-1][0].numpy() / 0.999999
            padded_mix = np.pad(mix.numpy(), ((0, 0), (2, 2)), mode="reflect")
            part = padded_mix[:, step:]
            assert part.shape[-1] == real
            if reflected:
                expected = np.pad(part, ((0, 0), (0, chunk - real)), mode="reflect")
            else:
                expected = np.pad(part, ((0, 0), (0, chunk - real)))
            np.testing.assert_allclose(last, expected, atol=1e-5)

    def test_batches_and_timing_lines(self, capsys):
        # 3,800 samples pad to 3,804, which 39 windows with a hop of 98 cut.
        model = RecordingModel(ones)
        demix(generic_config(chunk_size=100, batch_size=4), model, mix_of(3800), "cpu", "roformer")
        assert [b.shape[0] for b in model.batches] == [4] * 9 + [3]
        lines = capsys.readouterr().out.splitlines()
        assert len(lines) == 20
        for timing, rule in zip(lines[::2], lines[1::2]):
            assert timing.startswith("Model execution time: ") and timing.endswith(" seconds")
            assert len(timing.split()[3].split(".")[1]) == 4
            assert rule == "=" * 50

    def test_dither_is_tiny_and_fresh_for_every_batch(self):
        model = RecordingModel(ones)
        mix = torch.zeros(2, 5000)
        demix(generic_config(), model, mix, "cpu", "roformer")
        first, second = model.batches[0], model.batches[1]
        assert 0 < first.abs().max() < 1e-5
        assert not torch.equal(first, second)

    @pytest.mark.parametrize(
        "length, expected",
        [
            (0, [0.0, 100.0]),
            (44_100, [0.0, 345_744 / 58_212 * 100.0, 100.0]),
        ],
    )
    def test_progress_sequence_at_the_mel_band_window(self, length, expected):
        calls = []
        demix(
            generic_config(chunk_size=352_800),
            RecordingModel(ones),
            torch.zeros(2, length),
            "cpu",
            "roformer",
            progress_callback_fn=calls.append,
        )
        assert calls == expected
        if length:
            assert calls[1] == pytest.approx(593.939, abs=1e-3)

    @pytest.mark.slow
    def test_five_minute_chunk_windows_progress_and_cleanup(self, quiet_cleanup):
        calls = []
        model = RecordingModel(ones)
        out = demix(
            generic_config(chunk_size=352_800),
            model,
            torch.zeros(1, 13_230_000),
            "cpu",
            "roformer",
            progress_callback_fn=calls.append,
        )
        assert len(model.batches) == 39
        assert calls[0] == 0.0 and calls[-1] == 100.0
        in_loop = calls[1:-1]
        assert len(in_loop) == 39
        assert in_loop == sorted(in_loop)
        assert in_loop[-1] == pytest.approx(101.811, abs=1e-3)
        assert quiet_cleanup == [1]
        assert out["vocals"].shape == (1, 13_230_000)

    def test_memory_is_released_whenever_the_next_start_is_ten_windows_on(self, quiet_cleanup):
        # Chunk 100, hop 50: the start after the 20th window is 1,000; the 21st window ends the loop.
        demix(demucs_config(), RecordingModel(ones), torch.zeros(1, 1_050), "cpu", "htdemucs")
        assert len(quiet_cleanup) == 2

    def test_progress_bar(self, monkeypatch):
        events = []

        class Bar:
            def __init__(self, **kwargs):
                events.append(("init", kwargs))

            def update(self, n):
                events.append(("update", n))

            def close(self):
                events.append(("close",))

        monkeypatch.setattr(net_tools, "tqdm", Bar)
        demix(generic_config(chunk_size=100), RecordingModel(ones), torch.zeros(2, 200), "cpu", "roformer", pbar=1)
        # 204 padded samples: windows at 0, 98 and 196.
        assert events == [
            ("init", {"total": 204, "desc": "Processing audio chunks", "leave": False}),
            ("update", 98),
            ("update", 98),
            ("update", 98),
            ("close",),
        ]

    def test_no_bar_by_default(self, monkeypatch):
        monkeypatch.setattr(net_tools, "tqdm", lambda **kw: pytest.fail("bar created"))
        demix(generic_config(chunk_size=100), RecordingModel(ones), torch.zeros(2, 200), "cpu", "roformer")


class TestDemixDemucsMode:
    def test_uniform_weights_and_zero_padded_tail(self):
        # chunk 100, hop 50: every sample past the first hop lies in two windows.
        mix = mix_of(230)
        model = RecordingModel(window_index, num_instruments=2)
        out = demix(demucs_config(instruments=("drums", "bass")), model, mix, "cpu", "htdemucs")
        assert list(out) == ["drums", "bass"]
        drums = out["drums"]
        assert drums.shape == (2, 230)
        np.testing.assert_array_equal(drums[:, :50], 0.0)
        for k in range(1, 4):
            np.testing.assert_allclose(drums[:, 50 * k : 50 * (k + 1)], k - 0.5)
        np.testing.assert_allclose(drums[:, 200:], 3.5)
        # Windows at 100, 150 and 200 reach the end and are padded with zeros.
        for batch, real in zip(model.batches[2:], [100, 80, 30]):
            np.testing.assert_allclose(batch[0, :, real:].numpy(), 0.0, atol=1e-5)

    def test_single_instrument_returns_the_array(self):
        out = demix(demucs_config(), RecordingModel(ones), mix_of(120), "cpu", "htdemucs")
        assert isinstance(out, np.ndarray)
        assert out.shape == (1, 2, 120)
        np.testing.assert_array_equal(out, 1.0)

    def test_window_length_must_be_whole(self):
        model = RecordingModel(ones)
        with pytest.raises(ValueError, match="whole number"):
            demix(demucs_config(segment=10.05), model, mix_of(120), "cpu", "htdemucs")
        assert model.batches == []


class TestDemixZeroHop:
    """Configurations whose windows would never advance are refused before the loop."""

    @pytest.mark.parametrize("config, model_type, message", [
        (generic_config(chunk_size=1), "roformer", "chunk_size 1 gives a hop of 0 samples"),
        (generic_config(chunk_size=0), "roformer", "chunk_size 0 gives a hop of 0 samples"),
        (demucs_config(samplerate=2, segment=3, num_overlap=7), "htdemucs",
         "6 samples per segment with inference.num_overlap 7 give a hop of 0 samples"),
        (demucs_config(num_overlap=0), "htdemucs", "num_overlap 0 give a hop of 0 samples"),
        (demucs_config(num_overlap=-3), "htdemucs", "num_overlap -3 give a hop of -34 samples"),
    ], ids=["generic-chunk-1", "generic-chunk-0", "demucs-overlap-above-segment", "demucs-overlap-0",
            "demucs-overlap-negative"])
    def test_refused(self, config, model_type, message):
        model = RecordingModel(ones)
        progress = []
        with pytest.raises(ValueError, match=message):
            demix(config, model, mix_of(50), "cpu", model_type, progress_callback_fn=progress.append)
        assert model.batches == [] and progress == []


class TestDemixErrors:
    @pytest.mark.parametrize("model_type", [None, b"roformer", 1])
    def test_model_type_must_be_a_string(self, model_type):
        model = RecordingModel(ones)
        model.train()
        with pytest.raises(TypeError, match="Argument 'model_type' has incorrect type \\(expected str"):
            demix(generic_config(), model, mix_of(100), "cpu", model_type)
        assert model.training and model.batches == []

    def test_missing_field_is_an_attribute_error(self):
        config = ConfigDict({"audio": {"chunk_size": 100}, "training": {"instruments": ["a"]}})
        with pytest.raises(AttributeError):
            demix(config, RecordingModel(ones), mix_of(100), "cpu", "roformer")

    def test_unknown_keyword(self):
        with pytest.raises(TypeError):
            demix(generic_config(), RecordingModel(ones), mix_of(100), "cpu", "roformer", progress=None)


class TestPreferTargetInstrument:
    @pytest.mark.parametrize(
        "target, expected",
        [
            ("vocals", ["vocals"]),
            ("", ["vocals", "other"]),
            (None, ["vocals", "other"]),
        ],
    )
    def test_choice(self, target, expected):
        config = generic_config(instruments=("vocals", "other"), target=target)
        assert prefer_target_instrument(config) == expected

    def test_target_gives_a_one_entry_result(self):
        config = generic_config(instruments=("vocals", "other"), target="vocals")
        out = demix(config, RecordingModel(single_stem_identity), mix_of(300), "cpu", "roformer")
        assert list(out) == ["vocals"]

    def test_instruments_must_be_a_list(self):
        config = ConfigDict({"training": {"instruments": ("a", "b")}})
        with pytest.raises(TypeError, match="Expected list, got tuple"):
            prefer_target_instrument(config)

    def test_none_instruments_pass_through(self):
        config = ConfigDict({"training": {"instruments": None}})
        assert prefer_target_instrument(config) is None


class TestIsMpsDevice:
    class Text(str):
        pass

    @pytest.mark.parametrize(
        "device, expected",
        [
            ("mps", True),
            ("MPS", True),
            ("mps:0", True),
            (Text("Mps"), True),
            ("cpu", False),
            ("cuda", False),
            (torch.device("mps"), True),
            (torch.device("cuda"), False),
            (None, False),
            (3, False),
        ],
    )
    def test_answers(self, device, expected):
        assert _is_mps_device(device) is expected


class MoveRecorder(nn.Module):
    def __init__(self):
        super().__init__()
        self.moves = []

    def to(self, device):
        self.moves.append(device)
        return self


class TestInitializeModelAndDevice:
    def test_several_ids_wrap_for_data_parallel(self, monkeypatch):
        wrapped = []

        class FakeDataParallel(MoveRecorder):
            def __init__(self, module, device_ids):
                super().__init__()
                wrapped.append((module, device_ids))

        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.nn, "DataParallel", FakeDataParallel)
        model = MoveRecorder()
        device, result = initialize_model_and_device(model, [2, 3])
        assert device == torch.device("cuda:2")
        assert isinstance(result, FakeDataParallel)
        assert wrapped == [(model, [2, 3])]
        assert result.moves == [torch.device("cuda:2")]
        assert model.moves == []

    def test_one_id_moves_the_model(self, monkeypatch):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        model = MoveRecorder()
        device, result = initialize_model_and_device(model, [1])
        assert device == torch.device("cuda:1")
        assert result is model and model.moves == [torch.device("cuda:1")]

    def test_empty_list_with_cuda(self, monkeypatch):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        with pytest.raises(IndexError):
            initialize_model_and_device(MoveRecorder(), [])

    def test_without_cuda(self, monkeypatch, capsys):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
        model = MoveRecorder()
        device, result = initialize_model_and_device(model, [])
        assert device == "cpu" and result is model and model.moves == ["cpu"]
        assert capsys.readouterr().out == "CUDA is not available. Running on CPU.\n"

    class IdList(list):
        pass

    @pytest.mark.parametrize("device_ids", [(1,), None, IdList([1])])
    def test_device_ids_must_be_exactly_a_list(self, monkeypatch, device_ids):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: pytest.fail("queried CUDA"))
        with pytest.raises(TypeError, match="'device_ids'.*expected list"):
            initialize_model_and_device(MoveRecorder(), device_ids)


class TestNormalizeBatch:
    def test_constant_x_returns_both_unchanged(self):
        x, y = torch.full((3, 4), 2.0), torch.randn(3, 4)
        rx, ry = normalize_batch(x, y)
        assert rx is x and ry is y

    def test_standardises_by_the_statistics_of_x(self):
        x = torch.tensor([1.0, 2.0, 3.0, 6.0])
        y = torch.tensor([3.0, 0.0])
        rx, ry = normalize_batch(x, y)
        mean, std = 3.0, math.sqrt(14 / 3)  # Bessel-corrected
        assert rx.mean().item() == pytest.approx(0.0, abs=1e-6)
        assert rx.std().item() == pytest.approx(1.0)
        torch.testing.assert_close(ry, torch.tensor([(3 - mean) / std, (0 - mean) / std]))


class TestWindowingArray:
    @pytest.mark.parametrize(
        "window_size, fade_size, expected",
        [
            (10, 3, [0, 0.5, 1, 1, 1, 1, 1, 1, 0.5, 0]),
            (4, 3, [0, 0.5, 1, 0]),
            (5, 1, [0, 1, 1, 1, 1]),
            (10.9, 3, [0, 0.5, 1, 1, 1, 1, 1, 1, 0.5, 0]),
            (4, 2.7, [0, 1, 1, 0]),
        ],
    )
    def test_values(self, window_size, fade_size, expected):
        window = _getWindowingArray(window_size, fade_size)
        assert window.dtype == torch.float32 and window.device.type == "cpu"
        assert window.tolist() == expected

    @pytest.mark.parametrize("args", [("10", 3), (10, None), (10, "3")])
    def test_non_numeric_arguments(self, args):
        with pytest.raises(TypeError, match="expected int"):
            _getWindowingArray(*args)

    @pytest.mark.parametrize("window_size, fade_size", [(10, 0), (3, 4)])
    def test_fade_out_of_range(self, window_size, fade_size):
        with pytest.raises(RuntimeError):
            _getWindowingArray(window_size, fade_size)

    def test_negative_fade(self):
        with pytest.raises(RuntimeError):
            _getWindowingArray(10, -1)
