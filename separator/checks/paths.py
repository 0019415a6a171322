"""Which file a path names: keys that meet for every spelling, link and mount of one file.

A job compares its paths by these keys before it opens anything, so that no
output is the master, a model file or another output under another name.
"""

import os
from typing import Optional, Tuple

from separator.helpers.file_identity import Identity, path_identity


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
    file = path_identity(resolved)
    if file is not None:
        keys.append(("file", *file))
    return tuple(keys)


def folder_key(path: str) -> Optional[Identity]:
    """(device, inode) of the folder that holds ``path``; None when it cannot be looked at."""
    return path_identity(os.path.dirname(path) or os.curdir)
