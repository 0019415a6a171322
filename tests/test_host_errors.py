"""The example host ends every problem a user can cause with one line on standard error and status 1."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

HOST = Path(__file__).resolve().parents[1] / "examples" / "host.py"


def _mono_master(path):
    sf.write(path, np.zeros(1000, np.float32), 44100, subtype="PCM_16")


def _text_file(path):
    path.write_text("not audio at all\n")


@pytest.mark.parametrize("make_master, options, problem", [
    (None, [], "Error opening"),
    (_text_file, [], "Format not recognised"),
    (_mono_master, [], "Input audio must have 2 channels (stereo), got 1"),
    (_mono_master, ["--disk-chunk-seconds", "many"], "argument --disk-chunk-seconds: invalid int value: 'many'"),
], ids=["missing-master", "unreadable-master", "refused-job", "bad-option"])
def test_one_line_error_and_status_1(tmp_path, make_master, options, problem):
    master = tmp_path / "master.wav"
    if make_master is not None:
        make_master(master)
    result = subprocess.run(
        [sys.executable, str(HOST), str(master), str(tmp_path / "out"), "--device", "cpu", *options],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    last_line = result.stderr.splitlines()[-1]
    assert last_line.startswith("host.py: error: ") and problem in last_line
