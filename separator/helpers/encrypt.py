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

Symbolic links are never followed below the two directories the caller names
(those two may themselves be links):

* in the input tree, links to files and to directories are skipped, so nothing
  outside the tree is read;
* in the output tree, a link standing at a destination file or at a directory
  on the way to it fails the call with an ``OSError`` (``errno.ELOOP``), so
  nothing outside the tree is written.
"""

import errno
import os
from collections.abc import Callable
from pathlib import Path

from cryptography.fernet import Fernet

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
    output_root.mkdir(parents=True, exist_ok=True)
    for entry in input_root.rglob("*"):
        if entry.is_symlink() or not entry.is_file():
            continue
        relative = entry.relative_to(input_root)
        _refuse_links(output_root, relative)
        destination = output_root / relative
        destination.parent.mkdir(parents=True, exist_ok=True)
        destination.write_bytes(transform(entry.read_bytes()))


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


def _refuse_links(output_root: Path, relative: Path) -> None:
    path = output_root
    for part in relative.parts:
        path = path / part
        if path.is_symlink():
            raise OSError(errno.ELOOP, "Refusing to write through a symbolic link", str(path))
