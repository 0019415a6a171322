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
networks built on the meta device); none of them opens a path for writing
or runs a network.
"""

from separator.checks.device import available_devices, check_device
from separator.checks.master import MIN_RESIDUE_FRAMES, count_non_finite_samples, report_non_finite_samples
from separator.checks.models import RESIDUE_REDISTRIBUTION, check_job_model_files, check_model_files
from separator.checks.outputs import (
    STEM_NAMES,
    check_distinct_paths,
    check_file_kinds_and_output_places,
    check_opened_outputs_distinct,
)
from separator.checks.paths import file_keys, folder_key
from separator.checks.wav_header import announced_wav_frames, report_short_master

__all__ = [
    "MIN_RESIDUE_FRAMES",
    "RESIDUE_REDISTRIBUTION",
    "STEM_NAMES",
    "announced_wav_frames",
    "available_devices",
    "check_device",
    "check_distinct_paths",
    "check_file_kinds_and_output_places",
    "check_job_model_files",
    "check_model_files",
    "check_opened_outputs_distinct",
    "count_non_finite_samples",
    "file_keys",
    "folder_key",
    "report_non_finite_samples",
    "report_short_master",
]
