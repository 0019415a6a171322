"""The model files a job reads: each checked as its load will take it, none of them an output.

A job without its checkpoints or Demucs model fails before its first output
rather than after its networks have run, and no output overwrites a model
file or creates one in the Demucs models folder.
"""

import os
from typing import Mapping, Optional

import separator.demixers.demucs_runner as _demucs_module
import separator.demixers.melsplit_runner as _melsplit_module
import separator.demixers.stripe_runner as _stripe_module
from separator.host_types import STEM_NAMES
from separator.checks.paths import file_keys, folder_key
from separator.helpers.file_identity import Identity, path_identity
from separator.checks.demucs_files import JOB, release_checked_models
from separator.checks.model_files import check_checkpoint, checkpoint_unset_message, release_model_files
from separator.models.qev import melsplit_model, stripe_model
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT

# The ``nullifySum`` setting that runs the residue pass and its Demucs model.
RESIDUE_REDISTRIBUTION = "ai_distribute_on_drums_and_other"


# The RoFormer families each algorithm runs, in the order it runs them.
_ALGORITHM_FAMILIES = {
    "bs_roformer": ("band-split",),
    "mel_bs_hybrid_vocals": ("band-split", "mel-band"),
    "mel_vocals_bs_others": ("mel-band", "band-split"),
}


def _roformer_checkpoints() -> dict:
    """Per family: (description, checkpoint path, message when unset, network class, configuration)."""
    return {
        "band-split": (
            f"band-split checkpoint ({_stripe_module.CHECKPOINT_VARIABLE})",
            _stripe_module.bs_rof_checkpoint,
            checkpoint_unset_message(_stripe_module.FAMILY.variable, _stripe_module.FAMILY.name),
            StripeNetNoSTFT,
            stripe_model.stripe_model_config["model"],
        ),
        "mel-band": (
            f"mel-band checkpoint ({_melsplit_module.CHECKPOINT_VARIABLE})",
            _melsplit_module.melsplit_net_checkpoint,
            checkpoint_unset_message(_melsplit_module.FAMILY.variable, _melsplit_module.FAMILY.name),
            MelsplitNetNoSTFT,
            melsplit_model.melsplit_model_config["model"],
        ),
    }


def check_family_checkpoint(family: str, path: str, description: str) -> None:
    """Check ``path`` as a job checks its checkpoint of ``family`` ("band-split", "mel-band"), named ``description``.

    Its weights are held to the family's network before any of its tensor
    records is read, as in a job; nothing is kept for a load.
    """
    _description, _path, unset_message, network_class, model_config = _roformer_checkpoints()[family]
    check_checkpoint(description, path, unset_message, network_class, model_config)


def check_job_model_files(settings: Mapping, frames: Optional[int] = None) -> list:
    """(description, path) of each model file the job reads, each checked as its load will take it.

    The checkpoint of every RoFormer family that the algorithm runs must be
    set and load weights-only into its network's keys and shapes; it stays
    open for the job's loads, which read it there.  When the settings ask
    for the residue pass, the Demucs files of its model are copied and the
    copies must pass the Demucs check, its memory counted for a mix of
    ``frames`` (the job's longest disk chunk; None: one segment); the job's
    separators are built from these copies.  All of them are kept until ``release_job_model_files``.
    A job without them fails now rather than after its networks have run.
    Both checkpoints, where set, are listed, so that no output of any job
    overwrites one.
    """
    release_job_model_files()  # an earlier job's, should its end not have released them
    files = []
    if settings.get("nullifySum") == RESIDUE_REDISTRIBUTION:
        checked = _demucs_module.check_demucs_model(_demucs_module.model_ids["all_in_one"], keeper=JOB,
                                                    frames=frames)
        files.extend(("Demucs model file", path) for path in checked.files)
    checkpoints = _roformer_checkpoints()
    for family in _ALGORITHM_FAMILIES.get(settings.get("algorithm"), ()):
        description, path, unset_message, network_class, model_config = checkpoints[family]
        check_checkpoint(description, path, unset_message, network_class, model_config, hold=True)
    files[:0] = [(description, path) for description, path, *_rest in checkpoints.values()]
    return [(description, path) for description, path in files if path is not None]


def release_job_model_files() -> None:
    """Close the checkpoints and remove the Demucs copies that the job kept for its loads: the job has ended.

    The copy folders that no job holds any more (those of a job killed
    mid-way, in any process) are removed too.  The copies are removed
    however the checkpoints' release ends.
    """
    try:
        release_model_files()
    finally:
        release_checked_models()


# Names that the Demucs library reads as model packages and bags in its models folder.
_DEMUCS_MODEL_SUFFIXES = (".th", ".yaml")


def _demucs_models_folder() -> Optional[Identity]:
    """(device, inode) of the Demucs models folder, when its variable names one."""
    path = _demucs_module.demucs_models_path
    return None if path is None else path_identity(path, folder_only=True)


def check_model_files(wav_tmp_paths: Mapping, settings: Mapping, frames: Optional[int] = None) -> None:
    """Refuse a job whose model files would fail to load, and an output path that names or makes a model file.

    Opening the outputs truncates them, so an output that is a model file of
    the job would destroy the model it is about to read; files are compared
    as in ``check_distinct_paths``.  An output that would create a package or
    a bag in the Demucs models folder would make the library refuse that
    folder (two packages of one signature) or read a stem as a model in
    every later job.  ``frames`` as for ``check_job_model_files``.
    """
    model_keys = {}
    for description, path in check_job_model_files(settings, frames):
        model_keys.update((key, (description, path)) for key in file_keys(path))
    models_folder = _demucs_models_folder()
    for name in STEM_NAMES:
        if name not in wav_tmp_paths:
            continue
        for key in file_keys(wav_tmp_paths[name]):
            if key in model_keys:
                description, path = model_keys[key]
                raise ValueError(
                    f"Output path for '{name}' is the same file as the {description} {os.fsdecode(path)}: "
                    f"{os.fsdecode(wav_tmp_paths[name])}"
                )
        if models_folder is None or not isinstance(wav_tmp_paths[name], (str, bytes, os.PathLike)):
            continue
        resolved = os.path.realpath(os.fsdecode(wav_tmp_paths[name]))
        if folder_key(resolved) == models_folder and os.path.splitext(resolved)[1] in _DEMUCS_MODEL_SUFFIXES:
            raise ValueError(
                f"Output path for '{name}' would create a Demucs model file in "
                f"{_demucs_module.MODELS_PATH_VARIABLE}: {os.fsdecode(wav_tmp_paths[name])}"
            )
