"""Jobs on special files, unusable output places and damaged masters."""

import errno
import os
import shutil
import subprocess

import numpy as np
import pytest
import soundfile as sf

import separator.split_engine as se
from job_helpers import RATE, ChunkDouble, _noise, _run_within


# ---------------------------------------------------------------------------
# Special files and output places
# ---------------------------------------------------------------------------

def _fifo_master(job, tmp_path, monkeypatch):
    os.remove(job.paths["master"])
    os.mkfifo(job.paths["master"])
    return f"Master path cannot be read: Is a FIFO (named pipe): {job.paths['master']}"


def _fifo_output(job, tmp_path, monkeypatch):
    os.remove(job.paths["other"])
    os.mkfifo(job.paths["other"])
    return f"Output path for 'other' cannot be written: Is a FIFO (named pipe): {job.paths['other']}"


def _link_to_fifo_output(job, tmp_path, monkeypatch):
    os.mkfifo(tmp_path / "pipe")
    os.remove(job.paths["vocals"])
    os.symlink(tmp_path / "pipe", job.paths["vocals"])
    return f"Output path for 'vocals' cannot be written: Is a FIFO (named pipe): {job.paths['vocals']}"


def _directory_output(job, tmp_path, monkeypatch):
    os.remove(job.paths["vocals"])
    os.mkdir(job.paths["vocals"])
    return f"Output path for 'vocals' cannot be written: {os.strerror(errno.EISDIR)}: {job.paths['vocals']}"


def _folder_spelled_output(job, tmp_path, monkeypatch):
    job.paths["vocals"] = str(tmp_path / "new") + os.sep
    return f"Output path for 'vocals' cannot be written: {os.strerror(errno.EISDIR)}: {job.paths['vocals']}"


def _missing_folder_output(job, tmp_path, monkeypatch):
    job.paths["instrumental"] = str(tmp_path / "missing" / "instrumental.wav")
    return (f"Output path for 'instrumental' cannot be written: {os.strerror(errno.ENOENT)}: "
            f"{tmp_path / 'missing'}")


def _file_as_folder_output(job, tmp_path, monkeypatch):
    (tmp_path / "plain").write_bytes(b"not a folder")
    job.paths["instrumental"] = str(tmp_path / "plain" / "instrumental.wav")
    return (f"Output path for 'instrumental' cannot be written: {os.strerror(errno.ENOTDIR)}: "
            f"{job.paths['instrumental']}")


def _read_only_mount_output(job, tmp_path, monkeypatch):
    """A read-only bind mount: refused by the file system itself, for root too."""
    folder = tmp_path / "read-only"
    folder.mkdir()
    mount = subprocess.run(["mount", "--bind", "-o", "ro", str(folder), str(folder)], capture_output=True)
    if mount.returncode != 0:
        pytest.skip("no permission to make a read-only bind mount here")
    job.cleanups.append(lambda: subprocess.run(["umount", str(folder)], check=True))
    if os.access(folder, os.W_OK):
        pytest.skip("the bind mount did not come out read-only")
    job.paths["vocals"] = str(folder / "vocals.wav")
    return f"Output path for 'vocals' cannot be written: {os.strerror(errno.EROFS)}: {folder}"


def _as_user_without_write_permission(denied):
    """Mode bits do not bind root, who runs these tests: ``os.access`` answers as a plain user would."""
    real_access = os.access

    def access(path, mode, **kwargs):
        if os.fspath(path) == denied and mode & os.W_OK:
            return False
        return real_access(path, mode, **kwargs)

    return access


def _locked_folder_output(job, tmp_path, monkeypatch):
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o555)
    monkeypatch.setattr(os, "access", _as_user_without_write_permission(str(folder)))
    job.paths["vocals"] = str(folder / "vocals.wav")
    return f"Output path for 'vocals' cannot be written: {os.strerror(errno.EACCES)}: {folder}"


def _locked_file_output(job, tmp_path, monkeypatch):
    with open(job.paths["vocals"], "wb") as existing:
        existing.write(b"kept vocals")
    os.chmod(job.paths["vocals"], 0o444)
    monkeypatch.setattr(os, "access", _as_user_without_write_permission(job.paths["vocals"]))
    return f"Output path for 'vocals' cannot be written: {os.strerror(errno.EACCES)}: {job.paths['vocals']}"


@pytest.mark.parametrize("arrange", [
    _fifo_master, _fifo_output, _link_to_fifo_output, _directory_output, _folder_spelled_output,
    _missing_folder_output, _file_as_folder_output, _read_only_mount_output, _locked_folder_output,
    _locked_file_output,
], ids=lambda arrange: arrange.__name__.strip("_"))
def test_unusable_paths_are_refused_before_any_output_is_opened(job, tmp_path, monkeypatch, arrange):
    job.write_master(_noise(3000))
    job.cleanups = []
    # The user's files at the output paths: an engine that opens outputs before
    # it has checked them all truncates the first ones.
    for name in se.STEM_NAMES:
        with open(job.paths[name], "wb") as existing:
            existing.write(f"kept {name}".encode())
    try:
        message = arrange(job, tmp_path, monkeypatch)
        contents = {name: open(job.paths[name], "rb").read() for name in se.STEM_NAMES
                    if os.path.isfile(job.paths[name])}
        chunks = ChunkDouble()
        monkeypatch.setattr(se, "process_chunk_stems", chunks)

        outcome = _run_within(job)

        error = outcome.get("error")
        assert type(error) is ValueError and str(error) == message
        assert job.statuses == [] and chunks.calls == []
        assert {name: open(job.paths[name], "rb").read() for name in contents} == contents
    finally:
        for cleanup in reversed(job.cleanups):
            cleanup()


def test_outputs_named_relative_to_the_working_folder_are_accepted(job, tmp_path, monkeypatch):
    master = job.write_master(_noise(3000))
    monkeypatch.chdir(tmp_path)
    job.paths = {name: os.path.basename(path) for name, path in job.paths.items()}
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    job.run()
    assert job.statuses[-1][2] == "completed"
    np.testing.assert_allclose(job.stem("vocals"), master, atol=1.01 / 32768)


# ---------------------------------------------------------------------------
# Outputs that leave their paths while the job runs
# ---------------------------------------------------------------------------

def _outputs_folder_removed(job, tmp_path):
    folder = tmp_path / "stems"
    folder.mkdir()
    job.paths.update({name: str(folder / f"{name}.wav") for name in se.STEM_NAMES})
    return lambda: shutil.rmtree(folder), "drums"


def _output_removed(job, tmp_path):
    return lambda: os.unlink(job.paths["vocals"]), "vocals"


def _output_moved(job, tmp_path):
    return lambda: os.rename(job.paths["bass"], tmp_path / "elsewhere.wav"), "bass"


def _output_replaced(job, tmp_path):
    def replace():
        os.unlink(job.paths["instrumental"])
        with open(job.paths["instrumental"], "wb") as newcomer:
            newcomer.write(b"another program's file")

    return replace, "instrumental"


@pytest.mark.parametrize("arrange", [_outputs_folder_removed, _output_removed, _output_moved, _output_replaced],
                         ids=lambda arrange: arrange.__name__.strip("_"))
def test_outputs_gone_from_their_paths_fail_the_job_naming_the_path(job, tmp_path, monkeypatch, arrange):
    job.write_master(_noise(3000))
    disturb, lost = arrange(job, tmp_path)
    chunks = ChunkDouble()
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    status = job.status

    def disturbing_status(progress, message, state):
        status(progress, message, state)
        if message.startswith("Processing chunk") and progress == 99:
            disturb()

    job.status = disturbing_status

    with pytest.raises(FileNotFoundError) as caught:
        job.run()

    message = f"Output file for '{lost}' is no longer at its path: {job.paths[lost]}"
    assert str(caught.value) == message
    assert job.statuses[-1] == (0, message, "failed")
    assert "completed" not in [state for _, _, state in job.statuses]


# ---------------------------------------------------------------------------
# Damaged masters: run to the end, say what happened
# ---------------------------------------------------------------------------

def _write_float_master(job, data, **kwargs):
    sf.write(job.paths["master"], data.T, RATE, subtype="FLOAT", **kwargs)


def _cut(path, kept_bytes):
    with open(path, "r+b") as wav:
        wav.truncate(kept_bytes)


def _announced_line(announced, present):
    return (f"Warning: the master's header announces {announced} frames but the file holds only {present}; "
            f"the stems have the {present} frames present")


@pytest.mark.parametrize("subtype, fmt, kept_frames", [
    ("PCM_16", "WAV", 61234),
    ("FLOAT", "WAV", 50000),   # fact and PEAK chunks ahead of the audio
    ("PCM_24", "RF64", 70001),  # data size in the ds64 chunk
    ("PCM_16", "WAV", 100000),  # whole: nothing to say
], ids=["pcm16", "float-with-peak", "rf64", "whole"])
def test_master_shorter_than_its_header_runs_to_its_end_and_says_so(job, monkeypatch, capsys,
                                                                    subtype, fmt, kept_frames):
    frames = 100000
    sf.write(job.paths["master"], _noise(frames).T, RATE, subtype=subtype, format=fmt)
    frame_bytes = 2 * {"PCM_16": 2, "PCM_24": 3, "FLOAT": 4}[subtype]
    _cut(job.paths["master"], os.path.getsize(job.paths["master"]) - (frames - kept_frames) * frame_bytes)
    master = sf.read(job.paths["master"], dtype="float32", always_2d=True)[0].T
    assert master.shape[1] == kept_frames
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())

    job.run(disk_chunk_seconds=1)

    out = capsys.readouterr().out
    announced = [line for line in out.splitlines() if "header announces" in line]
    assert announced == ([] if kept_frames == frames else [_announced_line(frames, kept_frames)])
    assert job.statuses[-1] == (100, "Stem generation completed successfully!", "completed")
    assert all(status == "processing" for _, _, status in job.statuses[:-1])
    for name in se.STEM_NAMES:
        np.testing.assert_allclose(job.stem(name), master, atol=1.01 / 32768)


def test_streamed_wav_of_unknown_length_is_not_reported(job, monkeypatch, capsys):
    """A WAV written to a pipe leaves its sizes at 0xFFFFFFFF; it is not cut off."""
    job.write_master(_noise(5000))
    data = bytearray(open(job.paths["master"], "rb").read())
    data[4:8] = b"\xff\xff\xff\xff"
    data[data.index(b"data") + 4:data.index(b"data") + 8] = b"\xff\xff\xff\xff"
    open(job.paths["master"], "wb").write(bytes(data))
    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    job.run()
    assert "header announces" not in capsys.readouterr().out
    assert job.stem("drums").shape == (2, 5000)


def _damaged_master():
    """A float master with samples beyond full scale and NaN samples, in and out of chunk overlaps.

    With one-second chunks the ranges are 0-44100, 22050-66150, 44100-88200
    and 66150-100000: 22050-88200 lies in overlaps.
    """
    data = _noise(100000) * np.float32(0.5)
    data[0, 1000] = 1.5
    data[1, 30000] = -3.0
    data[0, 95000] = np.inf
    data[1, 1000] = np.nan
    data[0, 50000] = np.nan
    return data


def _all_stems(waveform):
    return {name: waveform.copy() for name in se.STEM_NAMES}


def _vocals_only(waveform):
    return {name: waveform.copy() if name == "vocals" else np.zeros_like(waveform) for name in se.STEM_NAMES}


_MASTER_NON_FINITE = ("Warning: the master holds 3 samples that are not finite numbers (NaN or infinite); "
                      "they are read as silence")


@pytest.mark.parametrize("master, stems, expected", [
    (_damaged_master, _all_stems, [
        _MASTER_NON_FINITE,
        "Warning: stems clipped at full scale in the 16-bit output: drums 2 samples, bass 2 samples, "
        "other 2 samples, vocals 2 samples, instrumental 2 samples",
    ]),
    (_damaged_master, _vocals_only, [
        _MASTER_NON_FINITE,
        "Warning: stems clipped at full scale in the 16-bit output: vocals 2 samples",
    ]),
    (lambda: _noise(100000) * np.float32(3.0), _vocals_only, [
        # Every sample beyond full scale is counted once, overlaps included.
        "Warning: stems clipped at full scale in the 16-bit output: vocals {clipped} samples",
    ]),
    (lambda: _noise(100000), _all_stems, []),
], ids=["all-stems", "vocals-only", "loud-everywhere", "clean"])
def test_clipped_and_nan_samples_are_counted_over_the_whole_job(job, monkeypatch, capsys, master, stems, expected):
    data = master()
    _write_float_master(job, data)
    seen = []

    def chunks(waveform, settings, device, callback):
        seen.append(bool(np.isfinite(waveform).all()))
        return stems(waveform)

    monkeypatch.setattr(se, "process_chunk_stems", chunks)

    job.run(disk_chunk_seconds=1)

    out = capsys.readouterr().out
    clipped = int(np.count_nonzero(np.isfinite(data) & (np.abs(data) > 1)))
    expected = [line.format(clipped=clipped) for line in expected]
    assert [line for line in out.splitlines() if line.startswith("Warning:")] == expected
    # The master's damage is told before the networks run, the stems' once, after
    # the last frames were written and before the job completes.
    stem_lines = [line for line in expected if line != _MASTER_NON_FINITE]
    if _MASTER_NON_FINITE in expected:
        assert out.index(_MASTER_NON_FINITE) < out.index("Processing disk chunk 1/4")
    if stem_lines:
        assert out.rindex("Wrote ") < out.index(stem_lines[0]) < out.index("All 4 chunks processed successfully")
    assert job.statuses[-1] == (100, "Stem generation completed successfully!", "completed")
    # No network is handed a sample that is not a number.
    assert seen == [True] * 4
    # The stems are the master as read, clipped: its NaN and infinite samples as silence.
    vocals = sf.read(job.paths["vocals"], dtype="int16", always_2d=True)[0].T
    safe = np.clip(np.nan_to_num(data, nan=0.0, posinf=0.0, neginf=0.0), -1.0, 1.0)
    np.testing.assert_allclose(vocals / 32768.0, safe, atol=1.01 / 32768)
    if master is _damaged_master:
        assert [vocals[0, 1000], vocals[1, 30000], vocals[0, 95000], vocals[1, 1000], vocals[0, 50000]] == \
            [32767, -32768, 0, 0, 0]
