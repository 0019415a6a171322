"""Keep freed memory in the process instead of handing it back to the system.

The networks allocate and free tensors of tens to hundreds of MiB many
times per window.  glibc's malloc maps every block over its mmap threshold
(at most 32 MiB) from the system and unmaps it on free, so each such tensor
costs one page fault per 4 KiB page when it is touched again: millions of
faults per window.  With mapping switched off and a high trim threshold the
freed blocks stay in the heap and are reused: the results are bit-identical,
a window is much faster and the peak memory is higher (bench/RESULTS.md).

Only glibc has these settings; elsewhere nothing changes.  The environment
variable ``SEPARATOR_KEEP_FREED_MEMORY`` set to "0", "false" or "no" leaves
the C library's own settings (and any the host gave through glibc's tunables)
alone, for hosts where the lower peak matters more than the speed.
"""

from __future__ import annotations

import ctypes
import os
import sys

SWITCH_VARIABLE = "SEPARATOR_KEEP_FREED_MEMORY"

# mallopt parameters (malloc.h)
M_TRIM_THRESHOLD = -1
M_MMAP_MAX = -4

# Free memory at the top of the heap that stays in the process; mallopt takes
# an int, so this is the largest value it accepts.
TRIM_THRESHOLD_BYTES = 2**31 - 1


def _glibc():
    """The C library when it is glibc on Linux, else None."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        version = os.confstr("CS_GNU_LIBC_VERSION")
    except (AttributeError, ValueError, OSError):
        return None
    if not version or not version.startswith("glibc"):
        return None
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
        libc.mallopt.restype = ctypes.c_int
    except (OSError, AttributeError):
        return None
    return libc


def keep_freed_memory(environ=os.environ) -> bool:
    """Switch glibc's malloc to keeping large freed blocks; True when both settings took effect."""
    if environ.get(SWITCH_VARIABLE, "1").strip().lower() in ("0", "false", "no"):
        return False
    libc = _glibc()
    if libc is None:
        return False
    # Both calls run even if the first fails: either one alone still saves faults.
    no_mapping = libc.mallopt(M_MMAP_MAX, 0) == 1
    no_trimming = libc.mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES) == 1
    return no_mapping and no_trimming
