"""What a file or folder is on disk, whatever the path that names it: its device and inode.

Two paths name one file when they give the same identity: hard links,
symbolic links, other spellings and another mount of the same folder meet
in it.  The job's checks of its paths and model files and the directory
encryption compare paths this way.
"""

import os
import stat
from typing import Optional, Tuple

Identity = Tuple[int, int]


def identity(info: os.stat_result) -> Identity:
    """(device, inode) of the file that ``info`` describes."""
    return info.st_dev, info.st_ino


def path_identity(path, folder_only: bool = False) -> Optional[Identity]:
    """(device, inode) of what ``path`` names, links followed; None when it cannot be looked at.

    With ``folder_only``, None also when ``path`` is not a folder.
    """
    try:
        info = os.stat(path)
    except OSError:
        return None
    if folder_only and not stat.S_ISDIR(info.st_mode):
        return None
    return identity(info)
