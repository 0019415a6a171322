"""Folders of copies of model files: made and locked, kept by a job or a build, removed, swept, forgotten.

A job reads the Demucs model files from copies of the bytes it checked, in a
folder of its own in the temporary directory, named ``demucs-models-`` and
eight characters (as ``tempfile.mkdtemp`` names it), readable by this user
alone.  The process holds an exclusive ``flock`` on the folder for as long
as it keeps it.  The lock belongs to the open descriptor, so a second
descriptor of the same process cannot take it either.

Every folder this process made and has not removed is in one list, from
before the folder exists until it is gone, with who keeps it: the running
job (until ``release_job_folders``, at the job's end and at the next job's
start), a build outside a job (until its ``close``), a caller that holds a
check outside a job (until its ``close``), or no one any more.  Each
release removes every folder of the list that no build is using and no
caller holds, so whatever ends a job, the next job of the process removes
what it left.  A build uses its folder from its start to its end on one
thread, and a thread runs one build at a time: a folder of a build of the
releasing thread (one that Ctrl-C cut short before its ``close``) is no
longer used, and neither is one that a build of that thread left when the
thread starts another.  When the process ends normally (its last thread
done, ``sys.exit``, a ``SystemExit`` out of a signal handler), it removes
every folder of the list that it made.

A folder is removed through the descriptor of its lock, which only the
folder's ``close`` closes: a Ctrl-C at any point of the removal is raised
as it came, and the folder, still on the list, is removed by the next
release or at the end of the process.  Every folder is opened by
``_open_into``, which hands the new descriptor to its keeper within the
same call made from C: Ctrl-C's handler runs only between the calls that
Python code makes, so an interrupt comes before the folder is open or once
its descriptor is kept, never between the two.

A job that is killed leaves its folder behind, unlocked once the process is
gone; the sweep (``remove_stale_copies``, at every release) removes the
folders of this naming and this user in the temporary directory whose lock
it can take, never through a link.  A folder whose lock is taken is another
job's, and is left: every attempt is non-blocking.  Without ``flock`` the
folders are their maker's alone to remove, and nothing is swept.

A forked child starts with none of this: the engine's fork handler
(``separator.job_state``) calls ``forget_copy_folders``, which closes the
child's copies of the lock descriptors and empties the list, so the folders
stay the parent's to remove and their locks go with the parent.  A folder
is removed only by the process that made it, so a child that the handler
did not run in never removes its parent's folders either, at its end
included.
"""

from __future__ import annotations

import atexit
import collections
import errno
import functools
import os
import re
import shutil
import stat
import tempfile
import threading

try:
    import fcntl
except ImportError:  # no flock on this system
    fcntl = None

from separator.helpers.file_identity import identity

_FOLDER_PREFIX = "demucs-models-"
_FOLDER_NAME = re.compile(re.escape(_FOLDER_PREFIX) + r"[a-z0-9_]{8}")  # as ``tempfile.mkdtemp`` names it
_FOLDER_FLAGS = (os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_NOFOLLOW", 0)
                 | getattr(os, "O_CLOEXEC", 0))
_CAN_LOCK = fcntl is not None and hasattr(os, "getuid")
# A new folder is made again when another job's sweep took it first.
_FOLDER_ATTEMPTS = 100

# Who keeps a folder of the list.
JOB = "job"
BUILD = "build"
HELD = "held"
GIVEN_UP = None


def _open_into(keep, path: str, dir_fd: int | None = None) -> None:
    """Open the folder ``path`` (relative to ``dir_fd`` if given) and hand its descriptor to ``keep``.

    Both happen within one call made from C, where no signal handler runs:
    a Ctrl-C lands before the folder is open or after ``keep`` has its
    descriptor.  ``keep`` must itself be a call made from C (a list's
    ``append``, ``setattr`` through ``functools.partial``).  Raises what
    ``os.open`` raises, with nothing kept.
    """
    opened = map(functools.partial(os.open, flags=_FOLDER_FLAGS, dir_fd=dir_fd), (path,))
    collections.deque(map(keep, opened), maxlen=0)


def _took_lock(descriptor: int, path: str) -> bool:
    """Whether the lock of the folder open at ``descriptor`` was free and is now ours, ``path`` still naming it."""
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    try:
        named = os.lstat(path)
    except FileNotFoundError:
        return False
    return identity(named) == identity(os.fstat(descriptor))


# The copies are files side by side; a folder of this naming that holds
# folders nested deeper than this is not one this module made, and its
# deeper part is left.
_MAX_NESTING = 8


def _empty(descriptor: int, nesting: int = 0) -> None:
    """Remove what the folder open at ``descriptor`` holds, never through a link; what cannot go stays.

    The listing's own descriptor belongs to its iterator, which closes it
    once.  A nested folder is opened through its name in its parent, never
    following a link, and closed by the ``finally`` alone.  The listing
    shares its position with ``descriptor``, where a listing cut short
    leaves it: it starts from the first entry.
    """
    os.lseek(descriptor, 0, os.SEEK_SET)
    with os.scandir(descriptor) as entries:
        for entry in entries:
            try:
                if not entry.is_dir(follow_symlinks=False):
                    os.unlink(entry.name, dir_fd=descriptor)
                elif nesting < _MAX_NESTING:
                    inner = []
                    try:
                        _open_into(inner.append, entry.name, dir_fd=descriptor)
                        _empty(inner[0], nesting + 1)
                    finally:
                        if inner:
                            os.close(inner[0])
                    os.rmdir(entry.name, dir_fd=descriptor)
            except OSError:  # gone already, or not ours to remove
                continue


def _remove_folder(path: str, descriptor: int) -> None:
    """Remove the folder ``path``, open at ``descriptor``, with what it holds; what cannot go stays.

    Only the caller's descriptor names the folder while it is emptied, and
    the caller closes it: a Ctrl-C at any point of the removal leaves no
    descriptor to be closed twice, and is raised as it came.
    """
    try:
        _empty(descriptor)
        os.rmdir(path)
    except OSError:  # gone already, or not ours to remove
        pass


def _remove_if_free(path: str) -> None:
    """Remove the copy folder ``path`` if it is a folder of this user whose lock no job holds."""
    opened = []
    try:
        try:
            _open_into(opened.append, path)
        except OSError:  # gone already, or not a folder (a link, say)
            return
        descriptor = opened[0]
        if os.fstat(descriptor).st_uid == os.getuid() and _took_lock(descriptor, path):
            _remove_folder(path, descriptor)
    finally:
        if opened:
            os.close(opened[0])


def remove_stale_copies() -> None:
    """Remove the copy folders in the temporary directory that no job holds: those of jobs that were killed.

    Only directories of this user named as this module names its folders
    are looked at, never through a link; a folder whose lock is taken is
    left as it is.
    """
    if not _CAN_LOCK:
        return
    uid = os.getuid()
    try:
        entries = os.scandir(tempfile.gettempdir())
    except OSError:
        return
    with entries:
        for entry in entries:
            if not _FOLDER_NAME.fullmatch(entry.name):
                continue
            try:
                status = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if stat.S_ISDIR(status.st_mode) and status.st_uid == uid:
                _remove_if_free(entry.path)


class CopyFolder:
    """A folder of copies that this process makes, keeps and removes, and the descriptor of its lock.

    ``key`` names what the copies are of (the job keeps one folder per key);
    ``keeper`` is ``JOB``, ``BUILD``, ``HELD`` or ``GIVEN_UP``; ``thread`` is the
    thread that made it.  The folder enters the list with ``make``, before
    it exists, and leaves it with ``close`` once it is gone.  The path and
    the descriptor are stored as soon as they exist and forgotten only once
    the folder is removed or the descriptor closed, so that Ctrl-C at any
    point leaves either a folder that a release removes or one whose lock
    is free for any job's sweep.
    """

    path: str | None = None
    lock: int | None = None

    def __init__(self, key, keeper: str):
        self.key = key
        self.keeper = keeper
        self.maker = os.getpid()
        self.thread = threading.get_ident()

    def make(self) -> None:
        """Put the folder on the list, then make it and take its lock."""
        if self.keeper == BUILD:
            _close_unused(lambda folder: folder.keeper == BUILD)  # what an earlier build of this thread left
        _folders.append(self)
        for _attempt in range(_FOLDER_ATTEMPTS):
            self.path = tempfile.mkdtemp(prefix=_FOLDER_PREFIX)
            if not _CAN_LOCK:  # the folder is its maker's alone to remove
                return
            try:
                _open_into(functools.partial(setattr, self, "lock"), self.path)
            except FileNotFoundError:  # removed by another job's sweep before it was locked
                continue
            if _took_lock(self.lock, self.path):
                return
            self._unlock()
        raise OSError(errno.EAGAIN, f"No folder for copies of Demucs model files could be kept in "
                                    f"{tempfile.gettempdir()}: other jobs removed each one made")

    def close(self) -> None:
        """Remove the folder under its lock and forget it; one whose lock another job took is only forgotten."""
        self.keeper = GIVEN_UP
        if self.path is not None and os.getpid() == self.maker and (self.lock is not None or self._lock_again()):
            if self.lock is None:  # no flock, and no descriptor of the folder kept
                shutil.rmtree(self.path, ignore_errors=True)
            else:
                _remove_folder(self.path, self.lock)
        self._unlock()
        if self in _folders:
            _folders.remove(self)

    def _lock_again(self) -> bool:
        """Take the lock of a folder whose making was cut short before it was locked: whether it is ours."""
        if not _CAN_LOCK:
            return True
        try:
            _open_into(functools.partial(setattr, self, "lock"), self.path)
        except OSError:  # gone already
            return False
        return _took_lock(self.lock, self.path)

    def _unlock(self) -> None:
        descriptor, self.lock = self.lock, None
        if descriptor is not None:
            os.close(descriptor)


# Every folder this process made and has not removed, in the order made.
# Only the running job and the builds outside a job add to it, read it and
# take from it, each a whole item at a time, so no lock guards it: a child
# forked while another thread held such a lock would find it held for ever.
_folders: list[CopyFolder] = []


def job_folder(key) -> CopyFolder | None:
    """The folder that the running job keeps for ``key``, if any."""
    return next((folder for folder in _folders if folder.keeper == JOB and folder.key == key), None)


def keep_for_job(folder: CopyFolder) -> None:
    """Keep ``folder`` for the running job, in place of any other it keeps for the same key."""
    folder.keeper = JOB
    for other in [other for other in _folders if other is not folder and other.keeper == JOB
                  and other.key == folder.key]:
        other.close()


def _close_unused(chosen) -> None:
    """Remove the folders of the list that ``chosen`` picks, no build uses now and no caller holds."""
    thread = threading.get_ident()
    for folder in [folder for folder in _folders if folder.keeper != HELD
                   and (folder.keeper != BUILD or folder.thread == thread) and chosen(folder)]:
        folder.close()


def release_job_folders() -> None:
    """Remove the folders that no build uses (the running job's among them), then sweep the stale ones."""
    _close_unused(lambda folder: True)
    remove_stale_copies()


def forget_copy_folders() -> None:
    """In a forked child: the folders are the parent's, which the child neither removes nor keeps locked."""
    folders = list(_folders)
    _folders.clear()
    for folder in folders:
        folder._unlock()


def _remove_at_exit() -> None:
    """The process ends: remove every folder of the list that it made, whoever kept it."""
    for folder in list(_folders):
        if folder.maker == os.getpid():
            folder.close()


atexit.register(_remove_at_exit)
