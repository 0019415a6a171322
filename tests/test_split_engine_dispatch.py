"""Per-chunk algorithm dispatch and residue redistribution, with recording doubles."""

import numpy as np
import pytest
import torch

import separator.split_engine as se

SAMPLES = 64


def _array(seed, scale=0.1):
    return (np.random.default_rng(seed).standard_normal((2, SAMPLES)) * scale).astype(np.float32)


class Recorder:
    """Doubles for every service the dispatch calls; all calls land in one ordered log."""

    def __init__(self, monkeypatch):
        self.log = []
        self.received = {}
        self.progress = []
        self.bs = {name: _array(seed) for seed, name in enumerate(
            ("bass", "drums", "other", "vocals", "guitar", "piano"), start=10)}
        self.mel_vocals = _array(20)
        self.fused = _array(21)
        self.demucs = {name: _array(seed, 0.01) for seed, name in enumerate(("drums", "bass", "other", "vocals"), 30)}
        self.percussive = _array(40, 0.01)
        for name in ("clear_bs_rof_cache", "clear_mel_band_cache", "clear_demucs_cache", "cleanup_memory"):
            monkeypatch.setattr(se, name, lambda name=name: self.log.append(name))
        for name in ("stripe_runner", "melsplit_runner", "fuse_audio_sources", "demucs_runner_all", "bleed_sweep"):
            monkeypatch.setattr(se, name, getattr(self, name))

    def _demixer(self, name, mix, device, progress_callback_fn, result):
        self.log.append(name)
        self.received[name] = (mix.clone(), device)
        for value in (0, 50, 100):
            progress_callback_fn(value)
        return result

    def stripe_runner(self, mix, device, *, progress_callback_fn):
        return self._demixer("stripe_runner", mix, device, progress_callback_fn, self.bs)

    def melsplit_runner(self, mix, device, *, progress_callback_fn):
        return self._demixer("melsplit_runner", mix, device, progress_callback_fn, self.mel_vocals)

    def fuse_audio_sources(self, *args, **kwargs):
        self.log.append("fuse_audio_sources")
        self.received["fuse_audio_sources"] = (args, kwargs)
        return self.fused

    def demucs_runner_all(self, residual, device):
        self.log.append("demucs_runner_all")
        self.received["demucs_runner_all"] = (residual.clone(), device)
        return dict(self.demucs)

    def bleed_sweep(self, y, *, device):
        self.log.append("bleed_sweep")
        self.received["bleed_sweep"] = (y.copy(), device)
        return np.zeros_like(y), self.percussive

    def run(self, algorithm, waveform, device="cpu", nullify=None):
        settings = {"algorithm": algorithm, "nullifySum": nullify}
        return se.process_chunk_stems(waveform, settings, device, self.progress.append)


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


@pytest.fixture
def waveform():
    return _array(1, 0.3)


def _bs_other(bs):
    return bs["guitar"] + bs["piano"] + bs["other"]


def test_bs_roformer(rec, waveform):
    stems = rec.run("bs_roformer", waveform)

    assert rec.log == ["stripe_runner", "cleanup_memory", "cleanup_memory"]
    mix, device = rec.received["stripe_runner"]
    assert device == "cpu" and mix.dtype == torch.float32
    np.testing.assert_array_equal(mix.numpy(), waveform)
    assert rec.progress == [0.0, 48.0, 96.0]
    assert list(stems) == ["drums", "bass", "vocals", "other", "instrumental"]
    for name in ("drums", "bass", "vocals"):
        assert stems[name] is rec.bs[name]
    np.testing.assert_allclose(stems["other"], _bs_other(rec.bs))
    np.testing.assert_allclose(stems["instrumental"], waveform - rec.bs["vocals"])
    assert all(isinstance(value, np.ndarray) for value in stems.values())


def test_bs_roformer_silent_extra_stems_give_silent_other(rec, waveform):
    for name in ("guitar", "piano", "other"):
        rec.bs[name] = np.zeros((2, SAMPLES), np.float32)
    assert not rec.run("bs_roformer", waveform)["other"].any()


def test_mel_bs_hybrid_vocals(rec, waveform):
    stems = rec.run("mel_bs_hybrid_vocals", waveform)

    assert rec.log == ["stripe_runner", "clear_bs_rof_cache", "cleanup_memory", "melsplit_runner",
                       "clear_mel_band_cache", "cleanup_memory", "fuse_audio_sources", "cleanup_memory",
                       "cleanup_memory"]
    residue, device = rec.received["melsplit_runner"]
    assert device == "cpu" and residue.device.type == "cpu"
    bs = rec.bs
    np.testing.assert_allclose(residue.numpy(), waveform - bs["drums"] - bs["bass"] - bs["piano"] - bs["guitar"],
                               rtol=1e-6)
    args, kwargs = rec.received["fuse_audio_sources"]
    assert args[0] is rec.mel_vocals and args[1] is bs["vocals"] and kwargs == {}
    assert stems["vocals"] is rec.fused
    assert stems["drums"] is bs["drums"] and stems["bass"] is bs["bass"]
    np.testing.assert_allclose(stems["other"], _bs_other(bs))
    np.testing.assert_allclose(stems["instrumental"], waveform - rec.fused)
    assert rec.progress == [0.0, 25.0, 50.0, 50.0, 70.0, 90.0]


def test_mel_vocals_bs_others(rec, waveform):
    stems = rec.run("mel_vocals_bs_others", waveform)

    assert rec.log == ["melsplit_runner", "clear_mel_band_cache", "cleanup_memory", "stripe_runner",
                       "clear_bs_rof_cache", "cleanup_memory", "cleanup_memory", "cleanup_memory"]
    np.testing.assert_array_equal(rec.received["melsplit_runner"][0].numpy(), waveform)
    remainder, device = rec.received["stripe_runner"]
    assert device == "cpu"
    np.testing.assert_allclose(remainder.numpy(), waveform - rec.mel_vocals)
    np.testing.assert_allclose(stems["vocals"], rec.mel_vocals + rec.bs["vocals"])
    np.testing.assert_allclose(stems["other"], _bs_other(rec.bs))
    np.testing.assert_allclose(stems["instrumental"], waveform - stems["vocals"], atol=1e-6)
    assert rec.progress == pytest.approx([0.0, 25.0, 50.0, 50.0, 73.0, 96.0])


@pytest.mark.parametrize("algorithm", ["melsplit_net", "htdemucs_ft", "htdemucs"])
def test_disabled_algorithms_request_exit(rec, waveform, algorithm):
    with pytest.raises(SystemExit) as info:
        rec.run(algorithm, waveform)
    assert info.value.code == 1
    assert rec.log == []


@pytest.mark.parametrize("algorithm", ["BS_Roformer", "demucs", "", None])
def test_unknown_algorithm_is_named(rec, waveform, algorithm):
    with pytest.raises(ValueError) as info:
        rec.run(algorithm, waveform)
    message = str(info.value)
    assert repr(algorithm) in message
    for accepted in ("mel_bs_hybrid_vocals", "bs_roformer", "mel_vocals_bs_others"):
        assert accepted in message
    assert rec.log == []


@pytest.mark.parametrize("device, type_name", [(torch.device("cpu"), "device"), (None, "NoneType")])
def test_device_must_be_text(rec, waveform, device, type_name):
    with pytest.raises(TypeError, match=rf"Argument 'device' has incorrect type \(expected str, got {type_name}\)"):
        rec.run("bs_roformer", waveform, device=device)
    assert rec.log == []


@pytest.mark.parametrize("device, dtype", [("cpu", torch.float32), ("cpu:0", torch.float16)])
def test_mix_precision_follows_device_text(rec, waveform, device, dtype):
    stems = rec.run("bs_roformer", waveform, device=device)
    assert rec.received["stripe_runner"][0].dtype == dtype
    assert stems["instrumental"].dtype == np.float32


def test_missing_residue_setting_fails_after_separation(rec, waveform):
    with pytest.raises(KeyError, match="nullifySum"):
        se.process_chunk_stems(waveform, {"algorithm": "bs_roformer"}, "cpu", rec.progress.append)
    assert rec.log[0] == "stripe_runner"


@pytest.mark.parametrize("nullify", [None, "drums", "bass", "other", "vocals", "AI_distribute_on_drums_and_other"])
def test_other_residue_settings_skip_redistribution(rec, waveform, nullify):
    stems = rec.run("bs_roformer", waveform, nullify=nullify)
    assert "demucs_runner_all" not in rec.log
    np.testing.assert_allclose(stems["other"], _bs_other(rec.bs))


@pytest.mark.parametrize("algorithm, device", [
    ("bs_roformer", "cpu"),
    ("mel_bs_hybrid_vocals", "cpu"),
    ("mel_vocals_bs_others", "cpu:0"),
])
def test_residue_redistribution(rec, waveform, capsys, algorithm, device):
    stems = rec.run(algorithm, waveform, device=device, nullify="ai_distribute_on_drums_and_other")

    tail = rec.log[rec.log.index("demucs_runner_all"):]
    assert tail == ["demucs_runner_all", "clear_demucs_cache", "bleed_sweep", "cleanup_memory"]

    # Off "cpu" the networks get a half-precision copy, but the residue and the
    # instrumental come from the chunk at full precision.
    mix = waveform
    vocals_before = rec.fused if algorithm == "mel_bs_hybrid_vocals" else (
        rec.mel_vocals + rec.bs["vocals"] if algorithm == "mel_vocals_bs_others" else rec.bs["vocals"])
    drums, bass, other = rec.bs["drums"], rec.bs["bass"], _bs_other(rec.bs)

    residual, demucs_device = rec.received["demucs_runner_all"]
    assert demucs_device == device and isinstance(residual, torch.Tensor)
    first_residue = mix - vocals_before - bass - drums - other
    np.testing.assert_allclose(residual.numpy(), first_residue, atol=1e-6)

    second_residue, sweep_device = rec.received["bleed_sweep"]
    assert sweep_device == device and isinstance(second_residue, np.ndarray)
    np.testing.assert_allclose(second_residue, first_residue - rec.demucs["vocals"] - rec.demucs["other"], atol=1e-6)

    np.testing.assert_allclose(stems["vocals"], vocals_before + rec.demucs["vocals"], atol=1e-6)
    np.testing.assert_array_equal(stems["bass"], bass)
    np.testing.assert_allclose(stems["drums"], drums + rec.percussive, atol=1e-6)
    np.testing.assert_allclose(stems["drums"] + stems["bass"] + stems["vocals"] + stems["other"], mix, atol=1e-5)
    np.testing.assert_allclose(stems["instrumental"], stems["drums"] + stems["bass"] + stems["other"], atol=1e-5)
    np.testing.assert_allclose(stems["instrumental"] + stems["vocals"], waveform, atol=1e-6)
    assert all(isinstance(value, np.ndarray) for value in stems.values())

    lines = [line for line in capsys.readouterr().out.splitlines() if "residue cleanup" in line]
    assert lines[0] == "Starting first pass of residue cleanup"
    assert lines[1].startswith("First pass of residue cleanup completed in ") and lines[1].endswith(" seconds")
    assert lines[2] == "Starting second pass of residue cleanup"
    assert lines[3].startswith("Second pass of residue cleanup completed in ")
    float(lines[3].split(" in ")[1].split(" seconds")[0])


def test_residue_redistribution_with_silent_residue_still_runs_both_passes(rec, capsys):
    waveform = rec.bs["vocals"] + rec.bs["bass"] + rec.bs["drums"] + _bs_other(rec.bs)
    rec.run("bs_roformer", waveform, nullify="ai_distribute_on_drums_and_other")
    np.testing.assert_allclose(rec.received["demucs_runner_all"][0].numpy(), 0, atol=1e-6)
    assert capsys.readouterr().out.count("pass of residue cleanup completed in") == 2


def test_demucs_failure_skips_the_rest(rec, waveform, monkeypatch, capsys):
    def failing(residual, device):
        raise RuntimeError("demucs broke")

    monkeypatch.setattr(se, "demucs_runner_all", failing)
    with pytest.raises(RuntimeError, match="demucs broke"):
        rec.run("bs_roformer", waveform, nullify="ai_distribute_on_drums_and_other")
    assert "clear_demucs_cache" not in rec.log
    assert "completed in" not in capsys.readouterr().out


def test_bleed_sweep_result_must_be_a_pair(rec, waveform, monkeypatch):
    monkeypatch.setattr(se, "bleed_sweep", lambda y, device: (y, y, y))
    with pytest.raises(ValueError, match="unpack"):
        rec.run("bs_roformer", waveform, nullify="ai_distribute_on_drums_and_other")


def test_demixer_errors_pass_through(rec, waveform, monkeypatch):
    error = RuntimeError("out of memory")

    def failing(mix, device, *, progress_callback_fn):
        raise error

    monkeypatch.setattr(se, "melsplit_runner", failing)
    with pytest.raises(RuntimeError) as info:
        rec.run("mel_bs_hybrid_vocals", waveform)
    assert info.value is error
    assert rec.log == ["stripe_runner", "clear_bs_rof_cache", "cleanup_memory"]


@pytest.mark.parametrize("algorithm", ["bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others"])
def test_instrumental_comes_from_the_full_precision_chunk(rec, waveform, algorithm):
    # "cpu:0" runs the networks on a half-precision copy, like an accelerator.
    stems = rec.run(algorithm, waveform, device="cpu:0")
    assert rec.received[next(iter(rec.received))][0].dtype == torch.float16
    np.testing.assert_allclose(stems["instrumental"] + stems["vocals"], waveform, atol=1e-6)
