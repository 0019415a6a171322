"""What a job checks before it opens its first output: the calls the job makes, each from its concern.

Opening the five outputs truncates them one after the other, and the
networks take minutes, so everything a job reads or writes is looked at
first: that its paths name distinct files of the right kinds in places that
take them (``separator.checks.outputs``, by the keys of
``separator.checks.paths``), the device (``separator.checks.device``), what
the master's header announces and whether its samples are all numbers
(``separator.checks.wav_header``, ``separator.checks.master``), and the model
files the job will load (``separator.checks.models``).  Each check only
looks (``stat``, ``access``, headers, bounded weights-only reads and
networks built with their weights never written); none of them opens a path
for writing or runs a network.  :func:`check_job` makes them all, in the
job's order, and hands the job what it needs.
"""

import sys
from typing import Mapping, NamedTuple, Optional

from separator.checks.device import available_devices, check_device
from separator.checks.master import (
    MIN_RESIDUE_FRAMES,
    count_non_finite,
    report_non_finite_samples,
)
from separator.checks.models import (
    RESIDUE_REDISTRIBUTION,
    check_job_model_files,
    check_model_files,
    release_job_model_files,
)
from separator.checks.outputs import (
    check_distinct_paths,
    check_file_kinds_and_output_places,
    check_opened_outputs_distinct,
)
from separator.checks.paths import file_keys, folder_key
from separator.checks.wav_header import announced_wav_frames, report_short_master
from separator.helpers import hostprobe
from separator.helpers.traceback_frames import report_status
from separator.host_types import JobStatus
from separator.master_audio import SAMPLE_RATE, MasterAudio

__all__ = [
    "DISABLED_ALGORITHMS",
    "JobStart",
    "MIN_RESIDUE_FRAMES",
    "NETWORK_CHANNELS",
    "RESIDUE_REDISTRIBUTION",
    "RUNNING_ALGORITHMS",
    "announced_wav_frames",
    "available_devices",
    "check_algorithm",
    "check_device",
    "check_distinct_paths",
    "check_file_kinds_and_output_places",
    "check_job",
    "check_job_model_files",
    "check_model_files",
    "check_opened_outputs_distinct",
    "count_non_finite",
    "file_keys",
    "folder_key",
    "refuse",
    "release_job_model_files",
    "report_non_finite_samples",
    "report_short_master",
]


# ---------------------------------------------------------------------------
# The job's checks, in order
# ---------------------------------------------------------------------------

RUNNING_ALGORITHMS = ("mel_bs_hybrid_vocals", "bs_roformer", "mel_vocals_bs_others")
DISABLED_ALGORITHMS = ("melsplit_net", "htdemucs_ft", "htdemucs")

# Every network takes a stereo mix.
NETWORK_CHANNELS = 2


class JobStart(NamedTuple):
    """What a job that passed its checks runs with."""

    device: str
    # Open for the whole job; its frames and channels are those checked, and it
    # reads the NaN and infinite samples the checks counted as silence.
    master: MasterAudio


def check_job(wav_tmp_paths: Mapping, settings: Mapping, status_callback, chunk_frames: Optional[int] = None
              ) -> JobStart:
    """Look at everything the job reads or writes, in order, before any output is opened.

    The paths first; then the job reports itself started, resolves its
    device ("auto" included) and checks it, opens the master and checks its
    header, the algorithm, the residue pass's minimum length and the model
    files, and counts the master's NaN and infinite samples (read as silence
    from then on).  The master's two refusals report "failed" before their
    ``ValueError``; every other check raises without a status.  The master
    stays open in the result; a refusal after its opening closes it.
    ``chunk_frames``: the frames of a disk chunk, of which the Demucs check
    counts the memory of the longest the job separates (None: the whole
    master).

    Raises
    ------
    ValueError
        Paths that clash or name files of the wrong kind, a device the
        machine lacks, a master that is not 44.1 kHz stereo audio, an unknown
        algorithm, a master too short for the residue pass, an output that
        names or makes a model file.
    SystemExit
        One of the disabled algorithms (status 1).
    ModelFileError, RuntimeError, FileNotFoundError
        A model file that is unset, missing or would not load.
    """
    check_distinct_paths(wav_tmp_paths)
    check_file_kinds_and_output_places(wav_tmp_paths)

    report_status(status_callback, 0, "Starting stem generation...", JobStatus.PROCESSING)

    device = settings["device"]
    if device == "auto":
        device = hostprobe.get_auto_device()
    print(f"Using device: {device}")
    print(f"Using algorithm: {settings['algorithm']}")
    check_device(device)

    master = MasterAudio(wav_tmp_paths["master"])
    try:
        _check_master(master, status_callback)
        report_short_master(master.path, master.frames)
        check_algorithm(settings["algorithm"])
        if settings.get("nullifySum") == RESIDUE_REDISTRIBUTION and master.frames < MIN_RESIDUE_FRAMES:
            refuse(
                status_callback,
                f"Input audio is too short for the residue clean-up: {master.frames} frame, "
                f"it needs at least {MIN_RESIDUE_FRAMES}",
            )
        longest = master.frames if chunk_frames is None else min(master.frames, chunk_frames)
        check_model_files(wav_tmp_paths, settings, longest)
        non_finite = count_non_finite(master.file)
        report_non_finite_samples(non_finite)
    except BaseException:
        master.close()
        raise
    master.silence_non_finite = non_finite > 0
    return JobStart(device, master)


def refuse(status_callback, message: str) -> None:
    """Report the job as failed, then raise ``ValueError`` with the same message."""
    report_status(status_callback, 0, message, JobStatus.FAILED)
    raise ValueError(message)


def _check_master(master: MasterAudio, status_callback) -> None:
    """Print the master's properties and refuse one the networks cannot take."""
    duration_seconds = master.frames / master.sample_rate
    print(
        f"Master audio: {master.frames} frames, {master.sample_rate} Hz, "
        f"{master.channels} channels, {duration_seconds:.1f} seconds"
    )
    if master.sample_rate != SAMPLE_RATE:
        refuse(status_callback, f"Input sample rate must be {SAMPLE_RATE} Hz, got {master.sample_rate} Hz")
    if master.frames <= 0:
        refuse(status_callback, "Input audio file is empty")
    if master.channels != NETWORK_CHANNELS:
        refuse(status_callback, f"Input audio must have {NETWORK_CHANNELS} channels (stereo), got {master.channels}")


def check_algorithm(algorithm) -> None:
    """Refuse an algorithm that cannot run.

    The disabled algorithms end the process with status 1; any other value
    outside the running algorithms is a ``ValueError`` naming it.
    """
    if algorithm in RUNNING_ALGORITHMS:
        return
    if algorithm in DISABLED_ALGORITHMS:
        sys.exit(1)
    accepted = ", ".join(repr(name) for name in RUNNING_ALGORITHMS)
    raise ValueError(f"Unknown algorithm {algorithm!r}; accepted algorithms: {accepted}")
