"""Keep freed memory in the process instead of handing it back to the system.

The networks allocate and free tensors of tens to hundreds of MiB many
times per window.  glibc's malloc maps every block over its mmap threshold
(at most 32 MiB) from the system and unmaps it on free, so each such tensor
costs one page fault per page (4 KiB, unless huge pages are used) when it
is touched again: millions of faults per window.  With mapping switched off
and a high trim threshold the freed blocks stay in the heap and are reused:
the results are bit-identical, a window is much faster and the peak memory
is higher (bench/RESULTS.md).

What is kept would stay with the process after the job, so a job ends with
:func:`release_freed_memory`, which hands the free part of the heap back to
the system (``malloc_trim``).  The settings themselves stay in force between
jobs: glibc has no way to read them back, and setting either one also turns
off its adaptive mmap threshold, so the library's own behaviour (or what the
host gave through glibc's tunables) could not be restored, only replaced.

Only glibc has these settings; elsewhere nothing changes.  The environment
variable ``SEPARATOR_KEEP_FREED_MEMORY`` set to "0", "false", "no" or "off"
leaves the C library's own settings (and any the host gave through glibc's
tunables) alone, for hosts where the lower peak matters more than the speed.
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

SWITCHED_OFF = ("0", "false", "no", "off")

# The C library whose malloc this module switched to keeping freed memory;
# None while it has not (switched off, another C library, or not yet asked).
_switched_libc = None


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
        libc.malloc_trim.argtypes = (ctypes.c_size_t,)
        libc.malloc_trim.restype = ctypes.c_int
    except (OSError, AttributeError):
        return None
    return libc


def keep_freed_memory(environ=os.environ) -> bool:
    """Switch glibc's malloc to keeping large freed blocks; True when both settings took effect."""
    global _switched_libc
    if environ.get(SWITCH_VARIABLE, "1").strip().lower() in SWITCHED_OFF:
        return False
    libc = _glibc()
    if libc is None:
        return False
    # Both calls run even if the first fails: either one alone still saves faults.
    no_mapping = libc.mallopt(M_MMAP_MAX, 0) == 1
    no_trimming = libc.mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES) == 1
    if no_mapping or no_trimming:
        _switched_libc = libc
    return no_mapping and no_trimming


def release_freed_memory() -> bool:
    """Hand the free memory that malloc keeps back to the system; True when some went back.

    Does nothing unless :func:`keep_freed_memory` switched glibc's malloc in
    this process: otherwise the C library trims its heap by itself.  Every
    arena is trimmed, those of the host's other threads too; each is locked
    only while it is trimmed, so those threads may wait for a moment but
    lose nothing: only free pages are given back.
    """
    libc = _switched_libc
    if libc is None:
        return False
    return libc.malloc_trim(0) == 1
