"""The places a job writes its five stems: distinct files, of the right kind, that can be created.

Opening the outputs truncates them one after the other, so an output that
names the master or another output, or that cannot be created, is found
before the first one is opened; only ``stat`` and ``access`` look at them.
"""

import errno
import os
import stat
from typing import Mapping, Optional, Tuple

from separator.checks.paths import file_keys
from separator.helpers.file_identity import identity
from separator.checks.model_files import not_regular_reason
from separator.host_types import STEM_NAMES


def check_opened_outputs_distinct(wav_tmp_paths: Mapping) -> None:
    """Refuse the job when two of its created outputs turned out to be one file.

    The paths were compared before anything was opened; this compares the
    files themselves once they exist, which nothing about their spellings can
    hide, so two stems are never reported written into one file.
    """
    seen = {}
    for name in STEM_NAMES:
        try:
            key = identity(os.stat(wav_tmp_paths[name]))
        except (OSError, TypeError, ValueError):
            continue
        if key in seen:
            raise _same_file(name, seen[key], wav_tmp_paths[name])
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
                raise _same_file(name, seen[key], wav_tmp_paths[name])
        seen.update((key, name) for key in keys)


def _same_file(name: str, earlier_name: str, path) -> ValueError:
    """The refusal of an output whose path names the same file as an earlier one."""
    return ValueError(
        f"Output path for '{name}' is the same file as the path for '{earlier_name}': {os.fsdecode(path)}"
    )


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
