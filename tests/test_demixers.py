"""Tests of the two RoFormer demixers."""

import importlib.util
import re
from dataclasses import dataclass
from typing import Any

import numpy as np
import pytest
import soundfile as sf
import torch

import tiny_roformers as tiny
from separator.demixers import melsplit_runner as mr
from separator.demixers import stripe_runner as sr
from separator.models.qev import melsplit_model, stripe_model
from separator.net_tools import _ignore_progress


@dataclass(frozen=True)
class Demixer:
    name: str
    runner_module: Any
    run: Any
    model_module: Any
    loader_name: str
    checkpoint_state: str
    checkpoint_variable: str
    label: str
    shrink: Any
    save_checkpoint: Any

    def __repr__(self):
        return self.name


STRIPE = Demixer(
    "stripe",
    sr,
    sr.stripe_runner,
    stripe_model,
    "get_stripe_model",
    "bs_rof_checkpoint",
    "BS_ROF_CHECKPOINT",
    "BS RoFormer",
    tiny.shrink_stripe,
    tiny.save_stripe_checkpoint,
)
MELSPLIT = Demixer(
    "melsplit",
    mr,
    mr.melsplit_runner,
    melsplit_model,
    "get_melsplit_model",
    "melsplit_net_checkpoint",
    "MELSPLIT_NET_CHECKPOINT",
    "Mel-Band RoFormer",
    tiny.shrink_melsplit,
    tiny.save_melsplit_checkpoint,
)
DEMIXERS = [STRIPE, MELSPLIT]


def timing_line(label):
    return re.compile(rf"^\x1b\[91mTotal time of demixing {label}: \d+\.\d+(e-\d+)? seconds\x1b\[0m$")


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch):
    """Both demixers as just loaded, with empty caches restored after the test."""
    for demixer in DEMIXERS:
        monkeypatch.setattr(demixer.runner_module, "previous_device", None)
        for name in ("_model_instance", "_config_instance", "_config_dict_instance"):
            monkeypatch.setattr(demixer.model_module, name, None)
    with tiny.one_thread():
        yield


class Recorder:
    """Stands in for a family's cache clearing, loader and ``demix``."""

    def __init__(self, demixer, monkeypatch, stems=("vocals",)):
        self.events = []
        self.model, self.config = object(), object()
        self.stems = stems
        monkeypatch.setattr(demixer.model_module, "clear_model_cache", lambda: self.events.append("clear"))
        monkeypatch.setattr(demixer.model_module, demixer.loader_name, self.load)
        monkeypatch.setattr(demixer.runner_module, "demix", self.demix)
        monkeypatch.setattr(demixer.runner_module, demixer.checkpoint_state, "/models/net.ckpt")

    def load(self, *args, **kwargs):
        self.events.append(("load", args, kwargs))
        return self.model, self.config, {}

    def demix(self, *args, **kwargs):
        self.events.append(("demix", args, kwargs))
        return {stem: np.zeros((2, 4), np.float32) for stem in self.stems}

    def clears(self):
        return self.events.count("clear")


@pytest.fixture(params=DEMIXERS, ids=repr)
def demixer(request):
    return request.param


class TestDeviceChanges:
    @pytest.mark.parametrize(
        "devices, clears",
        [
            (["cpu"], 1),
            (["cpu", "cpu"], 1),
            (["cuda", "cuda:0"], 2),
            (["cuda", "CUDA"], 2),
            (["cuda", "cuda", "mps", "mps", "cuda"], 3),
        ],
    )
    def test_cache_cleared_on_every_change(self, demixer, monkeypatch, devices, clears):
        recorder = Recorder(demixer, monkeypatch)
        for device in devices:
            demixer.run(torch.zeros(2, 4), device)
        assert recorder.clears() == clears
        assert demixer.runner_module.previous_device == devices[-1]
        loads = [e for e in recorder.events if e != "clear" and e[0] == "load"]
        assert len(loads) == len(devices)

    def test_first_call_clears_a_loaded_cache(self, demixer, monkeypatch):
        recorder = Recorder(demixer, monkeypatch)
        demixer.run(torch.zeros(2, 4), "cpu")
        assert recorder.events[0] == "clear"

    def test_demixers_keep_their_own_device(self, monkeypatch):
        stripe = Recorder(STRIPE, monkeypatch)
        mel = Recorder(MELSPLIT, monkeypatch)
        for _ in range(2):
            STRIPE.run(torch.zeros(2, 4), "cpu")
            MELSPLIT.run(torch.zeros(2, 4), "cpu")
        assert stripe.clears() == 1 and mel.clears() == 1

    def test_calls_in_order(self, demixer, monkeypatch):
        recorder = Recorder(demixer, monkeypatch)
        mix = torch.zeros(2, 4)

        def progress(value):
            pass

        demixer.run(mix, "cpu", progress)
        clear, load, demix = recorder.events
        assert load == ("load", ("torch_no_stft",), {"checkpoint_path": "/models/net.ckpt", "device": "cpu"})
        assert demix == (
            "demix",
            (recorder.config, recorder.model, mix, "cpu"),
            {"model_type": "roformer", "progress_callback_fn": progress},
        )

    def test_default_progress_callback(self, demixer, monkeypatch):
        recorder = Recorder(demixer, monkeypatch)
        demixer.run(torch.zeros(2, 4), "cpu")
        assert recorder.events[-1][2]["progress_callback_fn"] is _ignore_progress

    @pytest.mark.parametrize("args", [(torch.zeros(2, 4),), (torch.zeros(2, 4), "cpu", None, None)])
    def test_argument_count(self, demixer, args):
        with pytest.raises(TypeError):
            demixer.run(*args)

    def test_unknown_keyword(self, demixer):
        with pytest.raises(TypeError):
            demixer.run(torch.zeros(2, 4), "cpu", progress=None)


class TestTimingAndResults:
    def test_band_split_returns_the_whole_dictionary(self, monkeypatch, capsys):
        names = ("bass", "drums", "other", "vocals", "guitar", "piano")
        Recorder(STRIPE, monkeypatch, stems=names)
        stems = STRIPE.run(torch.zeros(2, 4), "cpu")
        assert list(stems) == list(names)
        (line,) = capsys.readouterr().out.splitlines()
        assert timing_line("BS RoFormer").match(line)

    def test_mel_band_returns_the_vocals(self, monkeypatch, capsys):
        Recorder(MELSPLIT, monkeypatch)
        vocals = MELSPLIT.run(torch.zeros(2, 4), "cpu")
        assert vocals.shape == (2, 4)
        (line,) = capsys.readouterr().out.splitlines()
        assert timing_line("Mel-Band RoFormer").match(line)

    def test_mel_band_without_vocals_fails_after_the_timing_line(self, monkeypatch, capsys):
        Recorder(MELSPLIT, monkeypatch, stems=("other",))
        with pytest.raises(KeyError, match="vocals"):
            MELSPLIT.run(torch.zeros(2, 4), "cpu")
        assert timing_line("Mel-Band RoFormer").match(capsys.readouterr().out.strip())

    def test_failing_demix_prints_no_timing_line(self, demixer, monkeypatch, capsys):
        recorder = Recorder(demixer, monkeypatch)

        def out_of_memory(*args, **kwargs):
            raise RuntimeError("out of memory")

        monkeypatch.setattr(demixer.runner_module, "demix", out_of_memory)
        with pytest.raises(RuntimeError, match="out of memory"):
            demixer.run(torch.zeros(2, 4), "cpu")
        assert capsys.readouterr().out == ""
        assert recorder.clears() == 1

    def test_unset_checkpoint_variable_is_named(self, demixer, monkeypatch):
        recorder = Recorder(demixer, monkeypatch)
        monkeypatch.setattr(demixer.runner_module, demixer.checkpoint_state, None)
        with pytest.raises(RuntimeError, match=f"{demixer.checkpoint_variable} is not set"):
            demixer.run(torch.zeros(2, 4), "cpu")
        assert recorder.events == ["clear"]
        assert demixer.runner_module.previous_device == "cpu"

    def test_non_string_device_is_refused_by_the_real_loader(self, demixer, monkeypatch, tmp_path):
        demixer.shrink(monkeypatch)
        monkeypatch.setattr(demixer.runner_module, demixer.checkpoint_state, str(tmp_path / "c.ckpt"))
        device = torch.device("cpu")
        with pytest.raises(TypeError, match="Argument 'device' has incorrect type"):
            demixer.run(torch.zeros(2, 4), device)
        assert demixer.runner_module.previous_device is device


@pytest.mark.parametrize("demixer_", DEMIXERS, ids=repr)
def test_checkpoint_variable_is_read_at_import(demixer_, monkeypatch):
    monkeypatch.setenv(demixer_.checkpoint_variable, "/models/at-import.ckpt")
    module = demixer_.runner_module
    loader_spec = importlib.util.spec_from_file_location(f"_copy_of_{module.__name__}", module.__file__)
    copy = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(copy)
    monkeypatch.setenv(demixer_.checkpoint_variable, "/models/later.ckpt")
    assert getattr(copy, demixer_.checkpoint_state) == "/models/at-import.ckpt"
    assert copy.previous_device is None


@pytest.fixture
def stereo_wav(tmp_path):
    """Two seconds of a stereo 44,100 Hz song-like signal written to disk."""
    t = np.arange(2 * 44100) / 44100
    left = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * np.sign(np.sin(2 * np.pi * 2 * t))
    right = 0.3 * np.sin(2 * np.pi * 330 * t)
    path = tmp_path / "master.wav"
    sf.write(path, np.stack([left, right], axis=1), 44100, subtype="PCM_16")
    return path


class TestRealModels:
    """The real loaders, wrappers, tiny networks and demix on a WAV read from disk."""

    def test_separates_a_wav_and_reuses_the_model(self, demixer, monkeypatch, tmp_path, stereo_wav, capsys):
        demixer.shrink(monkeypatch)
        path = demixer.save_checkpoint(tmp_path / f"{demixer.name}.ckpt")
        monkeypatch.setattr(demixer.runner_module, demixer.checkpoint_state, path)
        frames, rate = sf.read(stereo_wav, dtype="float32", always_2d=True)
        mix = torch.from_numpy(frames.T.copy())
        progress = []

        result = demixer.run(mix, "cpu", progress_callback_fn=progress.append)
        stems = result if demixer is STRIPE else {"vocals": result}
        expected = ["bass", "drums", "other", "vocals", "guitar", "piano"] if demixer is STRIPE else ["vocals"]
        assert list(stems) == expected
        for stem in stems.values():
            assert stem.dtype == np.float32 and stem.shape == (2, 2 * 44100)
            assert np.isfinite(stem).all()
        assert progress[0] == 0.0 and progress[-1] == 100.0
        assert timing_line(demixer.label).match(capsys.readouterr().out.splitlines()[-1])

        wrapper = demixer.model_module._model_instance
        demixer.run(mix, "cpu")
        assert demixer.model_module._model_instance is wrapper
        assert "Checkpoint path" not in capsys.readouterr().out

    def test_failed_demix_leaves_the_model_cached(self, demixer, monkeypatch, tmp_path):
        demixer.shrink(monkeypatch)
        path = demixer.save_checkpoint(tmp_path / f"{demixer.name}.ckpt")
        monkeypatch.setattr(demixer.runner_module, demixer.checkpoint_state, path)
        with pytest.raises(AssertionError, match="stereo"):
            demixer.run(torch.zeros(1, 5000), "cpu")
        wrapper = demixer.model_module._model_instance
        assert wrapper is not None
        demixer.run(torch.zeros(2, 5000), "cpu")
        assert demixer.model_module._model_instance is wrapper
