"""Whole jobs through process_stem_generation, on real WAV files with demixer doubles."""

import os

import numpy as np
import pytest
import soundfile as sf

import separator.split_engine as se
from separator.helpers import hostprobe
from job_helpers import RATE, ChunkDouble, _noise

STEP = 1 / 32768  # one 16-bit step


class PassThroughStripe:
    """Band-split double: every stem is the mix plus a per-call constant; reports 0, 50, 100."""

    def __init__(self, offsets=None):
        self.offsets = offsets or []
        self.calls = 0

    def __call__(self, mix, device, progress_callback_fn):
        offset = self.offsets[self.calls] if self.offsets else 0.0
        self.calls += 1
        for progress in (0, 50, 100):
            progress_callback_fn(progress)
        audio = mix.float().numpy() + np.float32(offset)
        zeros = np.zeros_like(audio)
        return {"bass": audio, "drums": audio, "other": audio, "vocals": audio, "guitar": zeros, "piano": zeros}


def test_pass_through_job_reproduces_the_master(job, monkeypatch, capsys):
    master = job.write_master(_noise(145530))
    stripe = PassThroughStripe()
    monkeypatch.setattr(se, "stripe_runner", stripe)

    assert job.run(disk_chunk_seconds=1) is job.paths

    assert stripe.calls == 6
    for name in ("drums", "bass", "other", "vocals"):
        np.testing.assert_allclose(job.stem(name), master, atol=STEP * 1.01)
    instrumental = job.stem("instrumental")
    assert instrumental.shape == master.shape and not instrumental.any()
    out = capsys.readouterr().out
    assert "Overlap was too large for chunk size; clamped overlap to 22050 input frames (max safe = chunk/2)" in out
    assert "Processing in 6 disk chunks of 1s with 0.50s overlap" in out
    assert "Processing disk chunk 6/6: frames 110250-145530 (35280 input frames)" in out
    assert "Master audio: 145530 frames, 44100 Hz, 2 channels, 3.3 seconds" in out
    assert "\nAll 6 chunks processed successfully" in out


def test_seams_are_linear_crossfades(job, monkeypatch):
    frames, half = 145530, RATE // 2
    job.write_master(np.zeros((2, frames), np.float32))
    offsets = [0.1, 0.3, -0.2, 0.5, 0.0, -0.4]
    monkeypatch.setattr(se, "stripe_runner", PassThroughStripe(offsets))

    job.run(disk_chunk_seconds=1)

    fadeout = np.linspace(1.0, 0.0, half)
    expected = [np.full(half, offsets[0])]
    expected += [offsets[k] * fadeout + offsets[k + 1] * (1 - fadeout) for k in range(5)]
    expected.append(np.full(frames - 6 * half, offsets[5]))
    expected = np.concatenate(expected)
    drums = job.stem("drums")
    assert drums.shape == (2, frames)
    np.testing.assert_allclose(drums[0], expected, atol=STEP * 1.01)
    np.testing.assert_array_equal(drums[0], drums[1])


@pytest.mark.parametrize("frames, progress, expected", [
    (60000, (0, 50, 100), [3, 27, 51, 51, 75, 99]),
    (30000, (0, 50, 100), [3, 51, 99]),
    (30000, (0, 104), [3, 99]),
    (60000, (0, 104.5), [3, 53, 51, 99]),
])
def test_status_sequence(job, monkeypatch, frames, progress, expected):
    job.write_master(_noise(frames))
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble(progress))

    job.run(disk_chunk_seconds=1)

    chunks = len(expected) // len(progress)
    processing = [(p, f"Processing chunk {1 + i // len(progress)}/{chunks}...", "processing")
                  for i, p in enumerate(expected)]
    assert job.statuses == [(0, "Starting stem generation...", "processing"), *processing,
                            (100, "Stem generation completed successfully!", "completed")]


def test_end_of_job_clears_caches_in_order(job, monkeypatch, events):
    job.write_master(_noise(30000))
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    job.run(disk_chunk_seconds=1)
    assert events == ["cleanup_memory", "cleanup_memory",
                      "clear_bs_rof_cache", "clear_mel_band_cache", "clear_demucs_cache", "cleanup_memory"]


def test_auto_device_is_resolved_once(job, monkeypatch, capsys):
    job.write_master(_noise(60000))
    monkeypatch.setattr(hostprobe, "get_auto_device", lambda: "cpu:0")
    chunks = ChunkDouble()
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    job.run({"device": "auto", "algorithm": "bs_roformer", "nullifySum": None}, disk_chunk_seconds=1)
    assert [device for _, device in chunks.calls] == ["cpu:0", "cpu:0"]
    assert "Using device: cpu:0\nUsing algorithm: bs_roformer\n" in capsys.readouterr().out


def test_default_chunk_length_runs_one_chunk(job, monkeypatch, capsys):
    """Without ``disk_chunk_seconds`` a job takes 300 s chunks, the default fixed when the engine was imported."""
    job.write_master(_noise(5000))
    chunks = ChunkDouble()
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    monkeypatch.setattr(se, "DISK_CHUNK_SECONDS", 1)
    job.run()
    assert chunks.calls == [(5000, "cpu")]
    assert "Processing in 1 disk chunks of 300s with 5.00s overlap" in capsys.readouterr().out
    assert job.stem("bass").shape == (2, 5000)


def test_fractional_chunk_seconds_truncate(job, monkeypatch, capsys):
    job.write_master(_noise(100000))
    chunks = ChunkDouble()
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    job.run(disk_chunk_seconds=2.9)
    assert [frames for frames, _ in chunks.calls] == [88200, 100000 - 44100]
    assert "Processing in 2 disk chunks of 2s with 1.00s overlap" in capsys.readouterr().out


@pytest.mark.parametrize("rate, frames, message", [
    (48000, 4800, "Input sample rate must be 44100 Hz, got 48000 Hz"),
    (48000, 0, "Input sample rate must be 44100 Hz, got 48000 Hz"),
    (RATE, 0, "Input audio file is empty"),
])
def test_input_errors_report_failed(job, monkeypatch, capsys, rate, frames, message):
    job.write_master(_noise(frames), rate)
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    with pytest.raises(ValueError) as info:
        job.run()
    assert str(info.value) == message
    assert job.statuses == [(0, "Starting stem generation...", "processing"), (0, message, "failed")]
    assert f"Master audio: {frames} frames, {rate} Hz, 2 channels" in capsys.readouterr().out
    assert not any(os.path.exists(job.paths[name]) for name in se.STEM_NAMES)


@pytest.mark.parametrize("value", [0, -3, 0.5])
def test_chunk_length_below_one_second_is_refused(job, value):
    job.write_master(_noise(100))
    with pytest.raises(ValueError, match="disk_chunk_seconds must be at least 1"):
        job.run(disk_chunk_seconds=value)
    assert job.statuses == []


def test_chunk_length_text_is_a_type_error(job):
    job.write_master(_noise(100))
    with pytest.raises(TypeError, match=r"Argument 'disk_chunk_seconds' has incorrect type \(expected int, got str\)"):
        job.run(disk_chunk_seconds="300")
    assert job.statuses == []


@pytest.mark.parametrize("clash, other", [("vocals", "master"), ("bass", "drums"), ("instrumental", "other")])
def test_clashing_paths_are_refused_before_any_file_is_opened(job, monkeypatch, clash, other):
    master = job.write_master(_noise(1000))
    chunks = ChunkDouble()
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    job.paths[clash] = job.paths[other]
    with pytest.raises(ValueError, match=f"'{clash}'.*'{other}'|'{other}'.*'{clash}'"):
        job.run()
    assert chunks.calls == [] and job.statuses == []
    np.testing.assert_array_equal(sf.read(job.paths["master"], dtype="float32", always_2d=True)[0].T, master)
    assert not any(os.path.exists(job.paths[name]) for name in se.STEM_NAMES if name != clash or other != "master")


def test_out_of_range_stems_are_clipped_not_wrapped(job, monkeypatch):
    job.write_master(_noise(8))
    values = np.array([[1.7, -2.5, np.nan, 0.25, np.inf, -np.inf, 1.0, -1.0]] * 2, np.float32)
    monkeypatch.setattr(se, "process_chunk_stems",
                        lambda w, s, d, cb: {name: values for name in se.STEM_NAMES})
    job.run()
    written, _ = sf.read(job.paths["drums"], dtype="int16", always_2d=True)
    assert written[:, 0].tolist() == [32767, -32768, 0, 8192, 32767, -32768, 32767, -32768]


def _link_output_to_master(kind):
    def arrange(job, tmp_path):
        link = tmp_path / "alias.wav"
        if kind == "hard":
            os.link(job.paths["master"], link)
        else:
            link.symlink_to(job.paths["master"])
        job.paths["vocals"] = str(link)
    return arrange


def _bytes_output(job, tmp_path):
    job.paths["bass"] = os.fsencode(job.paths["master"])


def _master_channels(count):
    def arrange(job, tmp_path):
        job.write_master(_noise(3000, channels=count))
    return arrange


def _algorithm(name):
    def arrange(job, tmp_path):
        job.settings["algorithm"] = name
    return arrange


START = (0, "Starting stem generation...", "processing")


@pytest.mark.parametrize("arrange, error, message, statuses", [
    (_link_output_to_master("hard"), ValueError, "'vocals'.*same file.*'master'", []),
    (_link_output_to_master("symbolic"), ValueError, "'vocals'.*same file.*'master'", []),
    (_bytes_output, ValueError, "'bass'.*same file.*'master'", []),
    (_master_channels(1), ValueError, "Input audio must have 2 channels \\(stereo\\), got 1$",
     [START, (0, "Input audio must have 2 channels (stereo), got 1", "failed")]),
    (_master_channels(6), ValueError, "got 6$",
     [START, (0, "Input audio must have 2 channels (stereo), got 6", "failed")]),
    (_algorithm("BS_Roformer"), ValueError, "Unknown algorithm 'BS_Roformer'", [START]),
    (_algorithm("htdemucs"), SystemExit, "^1$", [START]),
], ids=["hard-link", "symlink", "bytes-path", "mono", "six-channels", "unknown-algorithm", "disabled-algorithm"])
def test_refused_jobs_leave_master_intact_and_create_no_output(
        job, tmp_path, monkeypatch, arrange, error, message, statuses):
    job.write_master(_noise(3000))
    job.settings = {"device": "cpu", "algorithm": "bs_roformer", "nullifySum": None}
    arrange(job, tmp_path)
    master_bytes = open(job.paths["master"], "rb").read()
    chunks = ChunkDouble()
    monkeypatch.setattr(se, "process_chunk_stems", chunks)

    with pytest.raises(error, match=message):
        job.run(job.settings)

    assert open(job.paths["master"], "rb").read() == master_bytes
    assert chunks.calls == [] and job.statuses == statuses
    # The only output path that may exist is the one that names the master.
    existing = [os.fsdecode(job.paths[name]) for name in se.STEM_NAMES if os.path.exists(job.paths[name])]
    assert all(os.path.samefile(path, job.paths["master"]) for path in existing)


def test_master_cut_short_during_the_job_is_an_error_not_a_skipped_chunk(job, monkeypatch, capsys):
    master = job.write_master(_noise(80000))
    chunks = ChunkDouble()

    def separate_then_truncate_master(waveform, settings, device, progress_callback_fn):
        stems = chunks(waveform, settings, device, progress_callback_fn)
        sf.write(job.paths["master"], master[:, :50000].T, RATE, subtype="PCM_16")
        return stems

    monkeypatch.setattr(se, "process_chunk_stems", separate_then_truncate_master)

    with pytest.raises(ValueError, match=r"chunk 2/3 \(frames 22050-66150\): expected 44100 frames, read 27950$"):
        job.run(disk_chunk_seconds=1)

    assert len(chunks.calls) == 1
    assert all(status == "processing" for _, _, status in job.statuses)
    assert "processed successfully" not in capsys.readouterr().out


@pytest.fixture
def accelerators(monkeypatch):
    """A machine that offers a CUDA, an MPS and a DirectML device, as far as a job's check of its device goes."""
    import separator.checks.device as checks

    monkeypatch.setattr(checks, "available_devices", lambda: ["cpu", "cuda", "cuda:0", "mps", "privateuseone:0"])


def test_directml_out_of_memory_falls_back_to_cpu(job, monkeypatch, events, capsys, accelerators):
    job.write_master(_noise(80000))
    error = RuntimeError("Could not allocate tensor with 123 bytes. There is not enough GPU video memory available!")
    chunks = ChunkDouble(failures={2: error})
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    events.clear()

    job.run({"device": "privateuseone:0", "algorithm": "bs_roformer", "nullifySum": None}, disk_chunk_seconds=1)

    assert [device for _, device in chunks.calls] == ["privateuseone:0", "privateuseone:0", "cpu", "cpu"]
    assert chunks.calls[1][0] == chunks.calls[2][0]
    messages = [s[:2] for s in job.statuses]
    oom = messages.index((35, "DirectML ran out of memory on chunk 2/3; retrying on CPU..."))
    assert messages[oom - 3:oom] == [(35, "Processing chunk 2/3..."), (51, "Processing chunk 2/3..."),
                                     (67, "Processing chunk 2/3...")]
    assert messages[oom + 1:oom + 4] == messages[oom - 3:oom]
    assert events[:6] == ["cleanup_memory", "cleanup_memory",
                          "clear_bs_rof_cache", "clear_mel_band_cache", "clear_demucs_cache", "cleanup_memory"]
    out = capsys.readouterr().out
    assert (f"DirectML OOM on chunk 2/3: {error}. Clearing caches and retrying this chunk on CPU.\n"
            "Switched processing device to CPU for the remainder of the job\n") in out
    assert job.stem("drums").shape == (2, 80000)


@pytest.mark.parametrize("device, error", [
    ("privateuseone:0", RuntimeError("shape mismatch")),
    ("privateuseone:0", MemoryError("out of memory")),
    ("cuda", RuntimeError("CUDA out of memory")),
    ("cpu", RuntimeError("out of memory")),
    ("mps", RuntimeError("MPS backend out of memory")),
])
def test_other_chunk_errors_pass_through_unchanged(job, monkeypatch, device, error, accelerators):
    job.write_master(_noise(60000))
    chunks = ChunkDouble(failures={2: error})
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    with pytest.raises(type(error)) as info:
        job.run({"device": device, "algorithm": "bs_roformer", "nullifySum": None}, disk_chunk_seconds=1)
    assert info.value is error
    assert len(chunks.calls) == 2
    assert all(status != "failed" for _, _, status in job.statuses)
    # The outputs were closed with the first chunk's frames in them.
    assert sf.info(job.paths["drums"]).frames == RATE - RATE // 2


def test_second_out_of_memory_after_fallback_reaches_host(job, monkeypatch, accelerators):
    job.write_master(_noise(60000))
    first, second = RuntimeError("out of memory"), RuntimeError("out of memory again")
    chunks = ChunkDouble(failures={1: first, 2: second})
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    with pytest.raises(RuntimeError) as info:
        job.run({"device": "privateuseone:0", "algorithm": "bs_roformer", "nullifySum": None}, disk_chunk_seconds=1)
    assert info.value is second
    assert [device for _, device in chunks.calls] == ["privateuseone:0", "cpu"]


def test_settings_without_residue_key_fail_after_first_separation(job, monkeypatch):
    job.write_master(_noise(1000))
    stripe = PassThroughStripe()
    monkeypatch.setattr(se, "stripe_runner", stripe)
    with pytest.raises(KeyError, match="nullifySum"):
        job.run({"device": "cpu", "algorithm": "bs_roformer"})
    assert stripe.calls == 1


def test_settings_without_device_fail_after_start_status(job):
    job.write_master(_noise(1000))
    with pytest.raises(KeyError, match="device"):
        job.run({"algorithm": "bs_roformer", "nullifySum": None})
    assert job.statuses == [(0, "Starting stem generation...", "processing")]


def test_missing_output_path_closes_the_files_already_created(job):
    job.write_master(_noise(1000))
    del job.paths["vocals"]
    with pytest.raises(KeyError, match="vocals"):
        job.run()
    for name in ("drums", "bass", "other"):
        assert sf.info(job.paths[name]).frames == 0


def test_non_dict_paths_fail_after_completion(job, monkeypatch):
    job.write_master(_noise(1000))
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())

    class Paths(dict):
        pass

    job.paths = Paths(job.paths)
    with pytest.raises(TypeError, match="Expected dict, got Paths"):
        job.run()
    assert job.statuses[-1][2] == "completed"
