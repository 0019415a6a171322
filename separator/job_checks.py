"""What a job checks before it opens its first output.

Opening the five outputs truncates them one after the other, and the
networks take minutes, so everything a job reads or writes is looked at
first: that its paths name distinct files of the right kinds in places that
take them, what the master's header announces, and the model files the job
will load.  Each check only looks (``stat``, ``access``, headers and
weights-only loads); none of them opens a path for writing or runs a network.
"""

import errno
import os
import stat
import struct
from typing import Mapping, Optional, Tuple

import separator.demixers.demucs_runner as _demucs_module
import separator.demixers.melsplit_runner as _melsplit_module
import separator.demixers.stripe_runner as _stripe_module

STEM_NAMES = ("drums", "bass", "other", "vocals", "instrumental")

# The ``nullifySum`` setting that runs the residue pass and its Demucs model.
RESIDUE_REDISTRIBUTION = "ai_distribute_on_drums_and_other"


def file_keys(path) -> Tuple[tuple, ...]:
    """Keys of the file a path names; two paths name the same file when they share a key.

    An existing file is known by its device and inode, so hard links, symbolic
    links and ``bytes`` spellings of one file meet.  Every path is also known
    by its resolved spelling, so an output not created yet still meets a file
    spelled otherwise.  Values that are not paths (an open file, say) have no
    keys.
    """
    if not isinstance(path, (str, bytes, os.PathLike)):
        return ()
    path = os.fsdecode(path)
    keys = [("path", os.path.normcase(os.path.realpath(path)))]
    try:
        info = os.stat(path)
        keys.append(("file", info.st_dev, info.st_ino))
    except OSError:
        pass
    return tuple(keys)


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


# What the system would say of a path that is not a regular file.
_FILE_KIND_REASONS = (
    (stat.S_ISDIR, os.strerror(errno.EISDIR)),
    (stat.S_ISFIFO, "Is a FIFO (named pipe)"),
    (stat.S_ISCHR, "Is a character device"),
    (stat.S_ISBLK, "Is a block device"),
    (stat.S_ISSOCK, "Is a socket"),
)


def _not_regular_reason(mode: int) -> Optional[str]:
    """Why a file of this mode cannot be a master or an output; None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    for is_kind, reason in _FILE_KIND_REASONS:
        if is_kind(mode):
            return reason
    return "Is not a regular file"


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
        reason = _not_regular_reason(info.st_mode) or _write_refused_reason(path)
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
            reason = _not_regular_reason(os.stat(paths["master"]).st_mode)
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
                if size == 0xFFFFFFFF:
                    if riff[:4] not in _WAV_64_BIT_IDS:
                        return None  # written as a stream, length never filled in
                    size = long_data_size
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


def job_model_files(settings: Mapping) -> list:
    """(description, path) of each model file the job reads.

    The two RoFormer checkpoints, where their variables are set, and, when the
    settings ask for the residue pass, the Demucs files of its model: these
    must exist and pass the Demucs demixer's check, so that a job without
    them fails now rather than after its networks have run.
    """
    files = [
        (f"band-split checkpoint ({_stripe_module.CHECKPOINT_VARIABLE})", _stripe_module.bs_rof_checkpoint),
        (f"mel-band checkpoint ({_melsplit_module.CHECKPOINT_VARIABLE})", _melsplit_module.melsplit_net_checkpoint),
    ]
    if settings.get("nullifySum") == RESIDUE_REDISTRIBUTION:
        model_id = _demucs_module.model_ids["all_in_one"]
        files.extend(("Demucs model file", path) for path in _demucs_module.check_demucs_model(model_id))
    return [(description, path) for description, path in files if path is not None]


def check_model_files(wav_tmp_paths: Mapping, settings: Mapping) -> None:
    """Refuse a residue pass without its Demucs model, and an output path that names a model file of the job.

    Opening the outputs truncates them, so such a job would destroy the model
    it is about to read.  Files are compared as in ``check_distinct_paths``.
    """
    model_keys = {}
    for description, path in job_model_files(settings):
        model_keys.update((key, (description, path)) for key in file_keys(path))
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
