"""What a job checks before it opens its first output.

Opening the five outputs truncates them one after the other, and the
networks take minutes, so everything a job reads or writes is looked at
first: that its paths name distinct files of the right kinds in places that
take them, the device, what the master's header announces and whether its
samples are all numbers, and the model files the job will load.  Each check
only looks (``stat``, ``access``, headers, bounded weights-only loads and
networks built with their weights never written); none of them opens a path
for writing or runs a network.  :func:`check_job` makes them all, in the
job's order, and hands the job what it needs.
"""

import errno
import os
import stat
import struct
import sys
from typing import Mapping, NamedTuple, Optional, Tuple

import numpy as np
import soundfile as sf
import torch

import separator.demixers.demucs_runner as _demucs_module
import separator.demixers.melsplit_runner as _melsplit_module
import separator.demixers.stripe_runner as _stripe_module
from separator.helpers import hostprobe
from separator.helpers.traceback_frames import report_status
from separator.master_audio import SAMPLE_RATE, MasterAudio
from separator.model_file_checks import check_checkpoint, not_regular_reason
from separator.models.qev import melsplit_model, stripe_model
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT
from separator.utils.argcheck import arg_str

STEM_NAMES = ("drums", "bass", "other", "vocals", "instrumental")

# The ``nullifySum`` setting that runs the residue pass and its Demucs model.
RESIDUE_REDISTRIBUTION = "ai_distribute_on_drums_and_other"


def file_keys(path) -> Tuple[tuple, ...]:
    """Keys of the file a path names; two paths name the same file when they share a key.

    An existing file is known by its device and inode, so hard links, symbolic
    links and ``bytes`` spellings of one file meet.  Every path is also known
    by its resolved spelling and by its name in its folder, the folder taken
    by device and inode: an output not created yet still meets a file spelled
    otherwise, also through another mount of the same folder.  Values that
    are not paths (an open file, say) have no keys.
    """
    if not isinstance(path, (str, bytes, os.PathLike)):
        return ()
    resolved = os.path.normcase(os.path.realpath(os.fsdecode(path)))
    keys = [("path", resolved)]
    folder = folder_key(resolved)
    if folder is not None:
        keys.append(("entry", *folder, os.path.basename(resolved)))
    try:
        info = os.stat(resolved)
        keys.append(("file", info.st_dev, info.st_ino))
    except OSError:
        pass
    return tuple(keys)


def folder_key(path: str) -> Optional[Tuple[int, int]]:
    """(device, inode) of the folder that holds ``path``; None when it cannot be looked at."""
    try:
        info = os.stat(os.path.dirname(path) or os.curdir)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def check_opened_outputs_distinct(wav_tmp_paths: Mapping) -> None:
    """Refuse the job when two of its created outputs turned out to be one file.

    The paths were compared before anything was opened; this compares the
    files themselves once they exist, which nothing about their spellings can
    hide, so two stems are never reported written into one file.
    """
    seen = {}
    for name in STEM_NAMES:
        try:
            info = os.stat(wav_tmp_paths[name])
        except (OSError, TypeError, ValueError):
            continue
        key = (info.st_dev, info.st_ino)
        if key in seen:
            raise ValueError(
                f"Output path for '{name}' is the same file as the path for '{seen[key]}': "
                f"{os.fsdecode(wav_tmp_paths[name])}"
            )
        seen[key] = name


def check_distinct_paths(wav_tmp_paths: Mapping) -> None:
    """Refuse an output path that names the master or another output.

    Opening the outputs truncates them, so such a job would destroy its input
    or interleave two stems in one file.  Missing keys are left to the steps
    that read them.
    """
    seen = {}
    for name in ("master", *STEM_NAMES):
        if name not in wav_tmp_paths:
            continue
        keys = file_keys(wav_tmp_paths[name])
        for key in keys:
            if key in seen:
                raise ValueError(
                    f"Output path for '{name}' is the same file as the path for '{seen[key]}': "
                    f"{os.fsdecode(wav_tmp_paths[name])}"
                )
        seen.update((key, name) for key in keys)


def _write_refused_reason(path: str) -> Optional[str]:
    """Why the system will not let this process write ``path``; None when it will."""
    if os.access in os.supports_effective_ids:
        writable = os.access(path, os.W_OK, effective_ids=True)
    else:
        writable = os.access(path, os.W_OK)
    if writable:
        return None
    # access() answers EROFS or EACCES; it does not say which, the file system does.
    try:
        read_only = bool(os.statvfs(path).f_flag & os.ST_RDONLY)
    except OSError:
        read_only = False
    return os.strerror(errno.EROFS if read_only else errno.EACCES)


def _output_place_fault(path: str) -> Optional[Tuple[str, str]]:
    """(reason, path or folder at fault) when an output cannot be created at ``path``."""
    if not path:
        return os.strerror(errno.ENOENT), path
    if path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)):
        return os.strerror(errno.EISDIR), path
    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as error:
        return error.strerror, path
    if info is not None:
        reason = not_regular_reason(info.st_mode) or _write_refused_reason(path)
        return (reason, path) if reason else None
    # A new file: its folder (that of a symbolic link's target) must exist and take it.
    folder = os.path.dirname(os.path.realpath(path))
    try:
        folder_info = os.stat(folder)
    except OSError as error:
        return error.strerror, folder
    if not stat.S_ISDIR(folder_info.st_mode):
        return os.strerror(errno.ENOTDIR), folder
    reason = _write_refused_reason(folder)
    return (reason, folder) if reason else None


def check_file_kinds_and_output_places(wav_tmp_paths: Mapping) -> None:
    """Refuse a master or output that is not a regular file, and an output that cannot be created.

    Opening a FIFO blocks until another process opens its other end, so no
    path is opened here: only ``stat`` and ``access`` look at them.  Opening
    the outputs truncates them one after the other, so an output that could
    not be created must be found before the first one is opened.  A missing
    master, missing keys and values that are not paths are left to the steps
    that use them.
    """
    paths = {name: os.fsdecode(wav_tmp_paths[name]) for name in ("master", *STEM_NAMES)
             if name in wav_tmp_paths and isinstance(wav_tmp_paths[name], (str, bytes, os.PathLike))}
    if "master" in paths:
        try:
            reason = not_regular_reason(os.stat(paths["master"]).st_mode)
        except OSError:
            reason = None
        if reason:
            raise ValueError(f"Master path cannot be read: {reason}: {paths['master']}")
    for name in STEM_NAMES:
        if name not in paths:
            continue
        fault = _output_place_fault(paths[name])
        if fault:
            raise ValueError(f"Output path for '{name}' cannot be written: {fault[0]}: {fault[1]}")


# Headers of a WAV file whose data chunk may be longer than 4 GiB (size in "ds64").
_WAV_64_BIT_IDS = (b"RF64", b"BW64")
# Format tags whose blocks are single frames: PCM, IEEE float, A-law, mu-law.
_FRAME_BLOCK_FORMATS = (0x0001, 0x0003, 0x0006, 0x0007)
_WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# A header is walked chunk by chunk; real files have a dozen chunks before the audio.
_MAX_HEADER_CHUNKS = 1024
# Data sizes that writers put in a header they cannot go back to, a stream's:
# they say nothing of the length.
_STREAM_DATA_SIZES = (0, 0x7FFFF000, 0x7FFFFFFF, 0xFFFFFFFF)


def announced_wav_frames(path: str) -> Optional[int]:
    """Frames that a WAV file's header announces, or None when it does not say.

    libsndfile counts only the frames a file holds, so a cut-off file looks
    whole to it; the data chunk's size tells how long it was meant to be.
    Files that are not WAV, compressed WAV formats, unknown sizes and
    malformed headers give None.
    """
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError:
        return None
    with open(descriptor, "rb") as wav:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        riff = wav.read(12)
        if len(riff) < 12 or riff[8:12] != b"WAVE" or riff[:4] not in (b"RIFF", *_WAV_64_BIT_IDS):
            return None
        position = 12
        block_align = None
        long_data_size = None
        for _ in range(_MAX_HEADER_CHUNKS):
            wav.seek(position)
            header = wav.read(8)
            if len(header) < 8:
                return None
            chunk_id, size = header[:4], struct.unpack("<I", header[4:])[0]
            if chunk_id == b"ds64":
                body = wav.read(16)
                if len(body) == 16:
                    long_data_size = struct.unpack("<Q", body[8:16])[0]
            elif chunk_id == b"fmt ":
                body = wav.read(min(size, 40))
                if len(body) < 14:
                    return None
                format_tag, block_align = struct.unpack("<H", body[:2])[0], struct.unpack("<H", body[12:14])[0]
                if format_tag == _WAVE_FORMAT_EXTENSIBLE and len(body) >= 26:
                    format_tag = struct.unpack("<H", body[24:26])[0]
                if format_tag not in _FRAME_BLOCK_FORMATS:
                    return None
            elif chunk_id == b"data":
                if riff[:4] in _WAV_64_BIT_IDS and size == 0xFFFFFFFF:
                    size = long_data_size
                elif size in _STREAM_DATA_SIZES:
                    return None  # written as a stream, length never filled in
                if not block_align or size is None:
                    return None
                return size // block_align
            position += 8 + size + (size & 1)
    return None


def report_short_master(master_path: str, frames_present: int) -> None:
    """Print one line when the master holds fewer frames than its header announces.

    The job goes on with the frames present, as libsndfile reads them.
    """
    if not isinstance(master_path, (str, bytes, os.PathLike)):
        return
    announced = announced_wav_frames(os.fsdecode(master_path))
    if announced is not None and announced > frames_present:
        print(
            f"Warning: the master's header announces {announced} frames but the file holds only "
            f"{frames_present}; the stems have the {frames_present} frames present"
        )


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
            f"{_stripe_module.CHECKPOINT_VARIABLE} is not set: it must name the band-split checkpoint file",
            StripeNetNoSTFT,
            stripe_model.stripe_model_config["model"],
        ),
        "mel-band": (
            f"mel-band checkpoint ({_melsplit_module.CHECKPOINT_VARIABLE})",
            _melsplit_module.melsplit_net_checkpoint,
            f"{_melsplit_module.CHECKPOINT_VARIABLE} is not set: it must name the mel-band checkpoint file",
            MelsplitNetNoSTFT,
            melsplit_model.melsplit_model_config["model"],
        ),
    }


def job_model_files(settings: Mapping) -> list:
    """(description, path) of each model file the job reads, each checked as its load will take it.

    The checkpoint of every RoFormer family that the algorithm runs must be
    set and load weights-only into its network's keys and shapes; when the
    settings ask for the residue pass, the Demucs files of its model must
    pass the Demucs demixer's check.  A job without them fails now rather
    than after its networks have run.  Both checkpoints, where set, are
    listed, so that no output of any job overwrites one.
    """
    files = []
    if settings.get("nullifySum") == RESIDUE_REDISTRIBUTION:
        model_id = _demucs_module.model_ids["all_in_one"]
        files.extend(("Demucs model file", path) for path in _demucs_module.check_demucs_model(model_id))
    checkpoints = _roformer_checkpoints()
    for family in _ALGORITHM_FAMILIES.get(settings.get("algorithm"), ()):
        description, path, unset_message, network_class, model_config = checkpoints[family]
        check_checkpoint(description, path, unset_message, network_class, model_config)
    files[:0] = [(description, path) for description, path, *_rest in checkpoints.values()]
    return [(description, path) for description, path in files if path is not None]


# Names that the Demucs library reads as model packages and bags in its models folder.
_DEMUCS_MODEL_SUFFIXES = (".th", ".yaml")


def _demucs_models_folder() -> Optional[Tuple[int, int]]:
    """(device, inode) of the Demucs models folder, when its variable names one."""
    path = _demucs_module.demucs_models_path
    if path is None:
        return None
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino) if stat.S_ISDIR(info.st_mode) else None


def check_model_files(wav_tmp_paths: Mapping, settings: Mapping) -> None:
    """Refuse a job whose model files would fail to load, and an output path that names or makes a model file.

    Opening the outputs truncates them, so an output that is a model file of
    the job would destroy the model it is about to read; files are compared
    as in ``check_distinct_paths``.  An output that would create a package or
    a bag in the Demucs models folder would make the library refuse that
    folder (two packages of one signature) or read a stem as a model in
    every later job.
    """
    model_keys = {}
    for description, path in job_model_files(settings):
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


# ---------------------------------------------------------------------------
# Device
# ---------------------------------------------------------------------------

_DEVICE_TYPES = ("cpu", "cuda", "mps", "privateuseone")


def available_devices() -> list:
    """The device strings this machine offers the job."""
    devices = ["cpu"]
    if torch.cuda.is_available():
        count = torch.cuda.device_count()
        devices += ["cuda"] + [f"cuda:{index}" for index in range(count)]
    if torch.backends.mps.is_available():
        devices.append("mps")
    directml = hostprobe.torch_directml
    if directml is not None:
        try:
            devices += [f"privateuseone:{index}" for index in range(directml.device_count())]
        except Exception:  # a DirectML runtime that cannot count its devices offers none
            pass
    return devices


def check_device(device) -> None:
    """Refuse a device string that names no device of this machine, saying which it offers.

    The networks would otherwise fail on it deep inside their first chunk,
    after the outputs were truncated.
    """
    arg_str("device", device)
    offered = available_devices()
    try:
        parsed = torch.device(device)
    except (RuntimeError, ValueError):
        parsed = None
    if parsed is not None and parsed.type in _DEVICE_TYPES:
        if parsed.type == "cpu" or device in offered:
            return
        if parsed.index is None and any(name.startswith(parsed.type + ":") or name == parsed.type
                                        for name in offered):
            return
    listed = ", ".join(repr(name) for name in offered)
    raise ValueError(f"Device {device!r} is not available on this machine; it offers {listed}")


# ---------------------------------------------------------------------------
# Master samples
# ---------------------------------------------------------------------------

# Subtypes whose samples can be NaN or infinite.
_FLOAT_SUBTYPES = ("FLOAT", "DOUBLE")
_SCAN_BLOCK_FRAMES = 1 << 20
# The Demucs library normalises its input by its standard deviation, which
# one frame does not have.
MIN_RESIDUE_FRAMES = 2


def count_non_finite_samples(master_path) -> int:
    """How many samples of the master are NaN or infinite; 0 without reading for integer subtypes."""
    with sf.SoundFile(master_path) as audio_file:
        return _count_non_finite(audio_file)


def _count_non_finite(audio_file: sf.SoundFile) -> int:
    if audio_file.subtype not in _FLOAT_SUBTYPES:
        return 0
    audio_file.seek(0)
    count = 0
    for block in audio_file.blocks(blocksize=_SCAN_BLOCK_FRAMES, dtype="float32"):
        if not np.isfinite(np.min(block) + np.max(block)):
            count += int(block.size - np.count_nonzero(np.isfinite(block)))
    return count


def report_non_finite_samples(count: int) -> None:
    """One line for the master's samples that are read as silence."""
    if count:
        print(
            f"Warning: the master holds {count} samples that are not finite numbers (NaN or infinite); "
            "they are read as silence"
        )


# ---------------------------------------------------------------------------
# The job's checks, in order
# ---------------------------------------------------------------------------

# The statuses a job reports (the host's ``JobStatus`` values).
PROCESSING = "processing"
FAILED = "failed"

RUNNING_ALGORITHMS = ("mel_bs_hybrid_vocals", "bs_roformer", "mel_vocals_bs_others")
DISABLED_ALGORITHMS = ("melsplit_net", "htdemucs_ft", "htdemucs")

# Every network takes a stereo mix.
NETWORK_CHANNELS = 2


class JobStart(NamedTuple):
    """What a job that passed its checks runs with."""

    device: str
    # Open for the whole job; its frames and channels are those checked.
    master: MasterAudio
    non_finite_samples: int


def check_job(wav_tmp_paths: Mapping, settings: Mapping, status_callback) -> JobStart:
    """Look at everything the job reads or writes, in order, before any output is opened.

    The paths first; then the job reports itself started, resolves its
    device ("auto" included) and checks it, opens the master and checks its
    header, the algorithm, the residue pass's minimum length and the model
    files, and counts the master's NaN and infinite samples (read as silence
    from then on).  The master's two refusals report "failed" before their
    ``ValueError``; every other check raises without a status.  The master
    stays open in the result; a refusal after its opening closes it.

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

    report_status(status_callback, 0, "Starting stem generation...", PROCESSING)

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
        check_model_files(wav_tmp_paths, settings)
        non_finite = _count_non_finite(master.file)
        report_non_finite_samples(non_finite)
    except BaseException:
        master.close()
        raise
    master.silence_non_finite = non_finite > 0
    return JobStart(device, master, non_finite)


def refuse(status_callback, message: str) -> None:
    """Report the job as failed, then raise ``ValueError`` with the same message."""
    report_status(status_callback, 0, message, FAILED)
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
