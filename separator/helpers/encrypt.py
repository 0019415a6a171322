"""Fernet encryption and decryption of directory trees.

``encrypt_dir`` and ``decrypt_dir`` turn every regular file below an input
directory into one file at the same relative path below an output directory:
the Fernet token of its content, or the plain content of its token.  The key
is supplied by the caller.  Directories that hold no file are not recreated,
and nothing besides the files is written.

The calls are refused before anything is written when the input directory is
missing (``FileNotFoundError``) or not a directory (``NotADirectoryError``),
and when either directory is the other or lies inside it (``ValueError``):
the walk would meet its own output, or the output would overwrite the input.
Directories are compared by what they are on disk (device and inode), not by
their spelling: an output that reaches a directory of the input tree through a
bind mount or a symbolic link, at its root or anywhere below it, is refused
like one inside the input.

Symbolic links are never followed below the two directories the caller names
(those two may themselves be links):

* in the input tree, links to files and to directories are skipped, so nothing
  outside the tree is read;
* in the output tree, a link standing at a destination file or at a directory
  on the way to it fails the call with an ``OSError`` (``errno.ELOOP``), so
  nothing outside the tree is written.

Every other entry must be a regular file or a directory: a FIFO, socket or
device in the input tree, or one standing at a destination, fails the call
with an ``OSError`` (``errno.EINVAL``) naming it, and is never opened.  The
whole input tree and every destination are checked before the first file is
written.  Each output is written to a new file in its directory and renamed
over the destination, so what stood there (a hard link to a file elsewhere,
say) is replaced, never written into; a failed call leaves no partial file.
A file that replaces an existing one takes its permission bits (without the
set-user-ID, set-group-ID and sticky bits), so it is never readable by more
users than the file it replaced; a new file gets the usual permissions for
new files.
"""

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Callable
from pathlib import Path

from cryptography.fernet import Fernet

from separator.helpers.file_identity import Identity, identity

StrPath = str | os.PathLike


def encrypt_dir(input_dir: StrPath, output_dir: StrPath, secret_key: bytes | str) -> None:
    """Write the Fernet token of every file below ``input_dir`` to the same place below ``output_dir``."""
    _transform_tree(input_dir, output_dir, Fernet(secret_key).encrypt)


def decrypt_dir(input_dir: StrPath, output_dir: StrPath, secret_key: bytes | str) -> None:
    """Write the decrypted content of every token file below ``input_dir`` to the same place below ``output_dir``.

    A file that is not a valid token for the key raises ``cryptography.fernet.InvalidToken``.
    """
    _transform_tree(input_dir, output_dir, Fernet(secret_key).decrypt)


def _transform_tree(input_dir: StrPath, output_dir: StrPath, transform: Callable[[bytes], bytes]) -> None:
    input_root = Path(input_dir)
    output_root = Path(output_dir)
    _check_roots(input_root, output_root)
    input_folders = _input_folders(input_root)
    # The output directory is created only once it is known not to be in the input tree.
    _check_outside_input(input_root, output_root, input_folders, [])
    output_root.mkdir(parents=True, exist_ok=True)
    for entry, destination in _plan(input_root, output_root, input_folders):
        destination.parent.mkdir(parents=True, exist_ok=True)
        _write_new_file(destination, transform(_read_regular_file(entry)))


def _plan(input_root: Path, output_root: Path, input_folders: set[Identity]) -> list[tuple[Path, Path]]:
    """Pairs of (input file, destination), in the order of the walk, every one checked.

    ``input_folders`` are the identities of the input tree's directories (``_input_folders``).
    """
    plan = []
    for entry in input_root.rglob("*"):
        mode = entry.lstat().st_mode
        if stat.S_ISLNK(mode) or stat.S_ISDIR(mode):
            continue
        if not stat.S_ISREG(mode):
            raise _not_regular(entry)
        relative = entry.relative_to(input_root)
        plan.append((entry, _checked_destination(output_root, relative)))
    _check_outside_input(input_root, output_root, input_folders, [destination for _, destination in plan])
    return plan


def _input_folders(input_root: Path) -> set[Identity]:
    """Identities of the input directory and of every directory below it (links not followed)."""
    folders = {identity(input_root.stat())}
    for entry in input_root.rglob("*"):
        info = entry.lstat()
        if stat.S_ISDIR(info.st_mode):
            folders.add(identity(info))
    return folders


def _check_outside_input(
    input_root: Path, output_root: Path, input_folders: set[Identity], destinations: list[Path]
) -> None:
    """Refuse an output root, or a destination, whose nearest existing folder is a folder of the input tree.

    Such a folder is reached through a bind mount or a link that the
    spelling does not show: the output would be written into the input.
    """
    for path in (output_root, *destinations):
        folder = path if path == output_root else path.parent
        while True:
            try:
                info = folder.stat()
                break
            except FileNotFoundError:
                folder = folder.parent
        if identity(info) in input_folders:
            raise ValueError(
                f"Output directory '{output_root}' must not be the input directory "
                f"'{input_root}' or lie inside it: '{folder}' is a directory of the input"
            )


def _check_roots(input_root: Path, output_root: Path) -> None:
    if not input_root.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(input_root))
    if not input_root.is_dir():
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(input_root))
    # Compare by identity of the existing directories rather than by spelling,
    # so links, "..", and case-insensitive file systems cannot hide an overlap.
    if _lies_within(output_root, input_root):
        raise ValueError(
            f"Output directory '{output_root}' must not be the input directory "
            f"'{input_root}' or lie inside it"
        )
    # An input inside the output would have its files overwritten by their own
    # tokens (or plain text) as the walk goes.
    if _lies_within(input_root, output_root):
        raise ValueError(
            f"Input directory '{input_root}' must not lie inside the output directory '{output_root}'"
        )


def _lies_within(path: Path, directory: Path) -> bool:
    """Whether ``path`` is ``directory`` or below it, judged on disk."""
    if not directory.exists():
        return False
    resolved = path.resolve()
    return any(
        candidate.exists() and candidate.samefile(directory) for candidate in (resolved, *resolved.parents)
    )


def _checked_destination(output_root: Path, relative: Path) -> Path:
    """``output_root / relative``, once every part of it that exists is what a write may go through.

    A link at any level fails with ``errno.ELOOP``; a directory on the way
    must be a directory and the destination, if it exists, a regular file.
    """
    path = output_root
    for depth, part in enumerate(relative.parts, start=1):
        path = path / part
        try:
            mode = path.lstat().st_mode
        except FileNotFoundError:
            return output_root / relative  # the rest is created on the way
        if stat.S_ISLNK(mode):
            raise OSError(errno.ELOOP, "Refusing to write through a symbolic link", str(path))
        on_the_way = depth < len(relative.parts)
        if stat.S_ISDIR(mode) and not on_the_way:
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
        if stat.S_ISREG(mode) and on_the_way:
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(path))
        if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
            raise _not_regular(path)
    return path


def _not_regular(path: Path) -> OSError:
    return OSError(errno.EINVAL, "Refusing an entry that is not a regular file", str(path))


# Not on every system; where missing, the checks before them still hold.
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_O_BINARY = getattr(os, "O_BINARY", 0)


def _read_regular_file(path: Path) -> bytes:
    """The whole content of ``path``, which must still be a regular file and not a link.

    Opened without blocking, so an entry replaced by a FIFO since the walk is
    refused instead of waiting for a writer.
    """
    descriptor = os.open(path, os.O_RDONLY | _O_NOFOLLOW | _O_NONBLOCK | _O_CLOEXEC | _O_BINARY)
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise _not_regular(path)
        return file.read()


def _write_new_file(destination: Path, content: bytes) -> None:
    """Write ``content`` to a new file beside ``destination``, then rename it over ``destination``.

    The new file is created exclusively (nothing that already stands at its
    name is opened).  It takes the permission bits of the regular file it
    replaces, with no special bits; otherwise the usual permissions for new
    files.  Either way it is never readable by more users than it ends with.
    """
    try:
        replaced = destination.lstat()
    except FileNotFoundError:
        replaced = None
    kept_mode = stat.S_IMODE(replaced.st_mode) & 0o777 if replaced and stat.S_ISREG(replaced.st_mode) else None
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_NOFOLLOW | _O_CLOEXEC | _O_BINARY
    while True:
        temporary = destination.parent / f".{secrets.token_hex(8)}.partial"
        try:
            descriptor = os.open(temporary, flags, 0o666 if kept_mode is None else kept_mode)
            break
        except FileExistsError:
            continue
    try:
        with open(descriptor, "wb") as file:
            if kept_mode is not None and hasattr(os, "fchmod"):
                os.fchmod(descriptor, kept_mode)  # exactly the replaced file's bits, whatever the mask
            file.write(content)
        os.replace(temporary, destination)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
