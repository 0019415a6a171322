"""Keep freed memory in the process instead of handing it back to the system.

This is about the C allocator (glibc's malloc) of the whole process: its
settings, made once at import, and the hand-back at the end of every job.
The collector and the device caches that a job empties after each of its
steps are :mod:`separator.helpers.mem_relief`'s.

The networks allocate and free tensors of tens to hundreds of MiB many
times per window.  glibc's malloc maps every block over its mmap threshold
(at most 32 MiB) from the system and unmaps it on free, so each such tensor
costs one page fault per page (4 KiB, unless huge pages are used) when it
is touched again: millions of faults per window.  With mapping switched off
and a high trim threshold the freed blocks stay in the heap and are reused:
the results are bit-identical, a window is much faster and the peak memory
is higher (bench/RESULTS.md).

Both settings hold for every heap ("arena") of the process, but glibc gives
threads other than the main one heaps of their own, made of 64 MiB pieces:
a block larger than that is mapped from the system whatever the settings,
and unmapped when it is freed.  A job on a host's worker thread would thus
fault as if nothing were set (12.9 M minor faults against 0.66 M on the main
thread for the same job, bench/RESULTS.md).  So the switch also limits malloc
to one arena.  The limit binds only the making of new arenas; it moves no
thread and removes no arena.  A thread takes its arena at its first
allocation and keeps it; when a thread ends, its arena goes on a free list,
and the next new thread takes an arena from that list before any limit is
looked at; with the list empty and the limit reached, a new thread is handed
one of the existing arenas in turn.  So every thread shares the main heap
only if the main heap is the process's only arena when the engine is
imported: no thread but the main one has allocated by then, whether it still
runs or has ended (a pool's threads, or the tensor library's own worker
threads after a warm-up, all count).  The import counts the arenas
(``malloc_info``) and, when there is more than one, warns once with the
remedy: ``MALLOC_ARENA_MAX=1`` (or ``GLIBC_TUNABLES=glibc.malloc.arena_max=1``)
in the environment the process starts with, which glibc reads before any
thread allocates; nothing done inside a running process can bring threads
back to the main heap.  Sharing one heap means that threads allocating at the
same moment wait for each other's lock; glibc's per-thread cache of small
blocks keeps that rare (a job on all cores, bench/RESULTS.md).

What is kept would stay with the process after the job, so a job ends with
:func:`release_freed_memory`, which hands the free part of every heap back
to the system (``malloc_trim``).  That is done whether or not the switch is
on: it changes nothing of how malloc allocates, and without it glibc keeps
the free memory in the middle of its heap after a job too.  The settings
themselves stay in force between jobs: glibc has no way to read them back,
and setting the mmap or trim threshold also turns off its adaptive mmap
threshold, so the library's own behaviour (or what the host gave through
glibc's tunables) could not be restored, only replaced.

Only glibc has these settings; elsewhere nothing changes.  The environment
variable ``SEPARATOR_KEEP_FREED_MEMORY`` set to "0", "false", "no" or "off"
leaves the C library's own settings (and any the host gave through glibc's
tunables) alone, the number of arenas included, for hosts where the lower
peak matters more than the speed.
"""

from __future__ import annotations

import ctypes
import os
import sys
import warnings

SWITCH_VARIABLE = "SEPARATOR_KEEP_FREED_MEMORY"

# mallopt parameters (malloc.h)
M_TRIM_THRESHOLD = -1
M_MMAP_MAX = -4
M_ARENA_MAX = -8

# Free memory at the top of the heap that stays in the process; mallopt takes
# an int, so this is the largest value it accepts.
TRIM_THRESHOLD_BYTES = 2**31 - 1

SWITCHED_OFF = ("0", "false", "no", "off")

# glibc once it has been looked up, None where the C library is another one.
_NOT_LOOKED_UP = object()
_libc = _NOT_LOOKED_UP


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
        libc.open_memstream.argtypes = (ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t))
        libc.open_memstream.restype = ctypes.c_void_p
        libc.malloc_info.argtypes = (ctypes.c_int, ctypes.c_void_p)
        libc.malloc_info.restype = ctypes.c_int
        libc.fclose.argtypes = (ctypes.c_void_p,)
        libc.free.argtypes = (ctypes.c_void_p,)
    except (OSError, AttributeError):
        return None
    return libc


def keep_freed_memory(environ=os.environ) -> bool:
    """Switch glibc's malloc to keeping large freed blocks in one heap; True when all settings took effect."""
    global _libc
    if environ.get(SWITCH_VARIABLE, "1").strip().lower() in SWITCHED_OFF:
        return False
    libc = _libc = _glibc()
    if libc is None:
        return False
    # Every call runs even if one fails: each alone still saves faults.
    no_mapping = libc.mallopt(M_MMAP_MAX, 0) == 1
    no_trimming = libc.mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES) == 1
    one_heap = libc.mallopt(M_ARENA_MAX, 1) == 1
    _warn_of_other_arenas(libc)
    return no_mapping and no_trimming and one_heap


ARENA_REMEDY_VARIABLE = "MALLOC_ARENA_MAX"

_warned_of_arenas = False


def _warn_of_other_arenas(libc) -> None:
    """Warn, once per process, when malloc has more than the main heap already."""
    global _warned_of_arenas
    if _warned_of_arenas:
        return
    arenas = malloc_arena_count(libc)
    if arenas is None or arenas < 2:
        return
    _warned_of_arenas = True
    message = (
        f"malloc already has {arenas} arenas when the engine is imported: threads that allocated before "
        "(ended ones included) keep theirs and hand them on to new threads, so a job on a thread other than "
        "the main one may not use the main heap and loses the kept freed memory (millions of page faults "
        f"per job). Start the process with {ARENA_REMEDY_VARIABLE}=1 in its environment, or import the engine "
        "on the main thread before any other thread allocates."
    )
    frame = _importing_frame()
    if frame is None:
        warnings.warn(message, RuntimeWarning, stacklevel=2)
        return
    # As warnings.warn would for that frame: its module's registry keeps "once per place" filters working.
    warnings.warn_explicit(
        message,
        RuntimeWarning,
        frame.f_code.co_filename,
        frame.f_lineno,
        module=frame.f_globals.get("__name__", "<string>"),
        registry=frame.f_globals.setdefault("__warningregistry__", {}),
    )


# Modules between the engine and the line of the host that imports it.
_IMPORT_MACHINERY = ("importlib", "_frozen_importlib", "_frozen_importlib_external")


def _importing_frame():
    """The frame of the first code outside the engine and the import machinery up the stack: the host's import."""
    engine = __name__.partition(".")[0]
    frame = sys._getframe(1)
    while frame is not None:
        package = str(frame.f_globals.get("__name__", "")).partition(".")[0]
        if package != engine and package not in _IMPORT_MACHINERY:
            return frame
        frame = frame.f_back
    return None


def malloc_arena_count(libc=None):
    """How many arenas glibc's malloc has, ended threads' included, from its own report; None elsewhere."""
    libc = _glibc() if libc is None else libc
    if libc is None:
        return None
    buffer, size = ctypes.c_void_p(), ctypes.c_size_t()
    stream = libc.open_memstream(ctypes.byref(buffer), ctypes.byref(size))
    if not stream:
        return None
    try:
        libc.malloc_info(0, stream)
    finally:
        libc.fclose(stream)
    try:
        report = ctypes.string_at(buffer.value, size.value) if buffer.value else b""
    finally:
        libc.free(buffer)
    return report.count(b'<heap nr="')


def release_freed_memory() -> bool:
    """Hand the free memory that malloc keeps back to the system; True when some went back.

    Every arena is trimmed, those of the host's other threads too; each is
    locked only while it is trimmed, so those threads may wait for a moment
    but lose nothing: only free pages are given back.  Does nothing where the
    C library is not glibc.
    """
    global _libc
    if _libc is _NOT_LOOKED_UP:
        _libc = _glibc()
    if _libc is None:
        return False
    return _libc.malloc_trim(0) == 1
