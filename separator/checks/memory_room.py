"""The memory this process may still allocate, as its limits and the system tell it.

Three readers, each giving the bytes left under one limit and what the
limit is, or None where the limit is not set or cannot be read (off Linux,
say): the process's address-space limit less its address space in use,
its control group's memory limit less the group's use (the group's and each
parent's), and the system's available memory.  Each reads the files of the
moment and keeps nothing.
"""

from __future__ import annotations

import resource
from pathlib import Path

_PROC = Path("/proc")
_CGROUP_ROOT = Path("/sys/fs/cgroup")


def _status_kib(path: Path, key: str) -> int | None:
    """The value in KiB of ``key`` in a ``/proc`` file of ``key: value kB`` lines; None if absent."""
    try:
        with open(path, encoding="ascii", errors="replace") as lines:
            for line in lines:
                name, _, value = line.partition(":")
                if name == key:
                    return int(value.split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return None


def address_space_room() -> tuple[int, str] | None:
    """Bytes left under the process's address-space limit (``RLIMIT_AS``), or None without a limit."""
    try:
        soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
    except (OSError, ValueError):
        return None
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    in_use = _status_kib(_PROC / "self" / "status", "VmSize")
    used = 0 if in_use is None else in_use << 10
    return max(soft - used, 0), f"its address-space limit of {soft / 2**30:.1f} GiB, {used / 2**30:.1f} GiB in use"


def _read_number(path: Path) -> int | None:
    try:
        text = path.read_text(encoding="ascii").strip()
    except (OSError, UnicodeDecodeError):
        return None
    return int(text) if text.isdigit() else None


def cgroup_room() -> tuple[int, str] | None:
    """Bytes left under the memory limit of the process's control group or a parent of it; None without one."""
    try:
        lines = (_PROC / "self" / "cgroup").read_text(encoding="ascii", errors="replace").splitlines()
    except OSError:
        return None
    best = None
    for line in lines:
        _hierarchy, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if controllers == "":  # version 2: one hierarchy, memory.max and memory.current per group
            folder, names = _CGROUP_ROOT / path.lstrip("/"), ("memory.max", "memory.current")
        elif "memory" in controllers.split(","):  # version 1: the memory controller's own hierarchy
            folder = _CGROUP_ROOT / "memory" / path.lstrip("/")
            names = ("memory.limit_in_bytes", "memory.usage_in_bytes")
        else:
            continue
        while True:
            limit, current = _read_number(folder / names[0]), _read_number(folder / names[1])
            # version 1 tells no limit by a number near the largest page-aligned 64-bit one
            if limit is not None and current is not None and limit < 1 << 62:
                room = max(limit - current, 0)
                if best is None or room < best[0]:
                    best = (room, f"its control group's memory limit of {limit / 2**30:.1f} GiB, "
                                  f"{current / 2**30:.1f} GiB in use")
            if folder in (_CGROUP_ROOT, _CGROUP_ROOT / "memory") or folder.parent == folder:
                break
            folder = folder.parent
    return best


def available_memory() -> tuple[int, str] | None:
    """The memory the system tells is available for new allocations (``MemAvailable``); None if it does not."""
    available = _status_kib(_PROC / "meminfo", "MemAvailable")
    if available is None:
        return None
    return available << 10, "the system's available memory"


# How a limit counts the process's memory: an address-space limit every byte mapped, reserved or not; a
# control group and the system's available memory the pages in use.
ADDRESS_SPACE = "address space"
RESIDENT = "memory"


def memory_rooms() -> list[tuple[int, str, str]]:
    """(bytes left, the limit, how it counts: ``ADDRESS_SPACE`` or ``RESIDENT``) of each limit that can be read."""
    readers = ((address_space_room, ADDRESS_SPACE), (cgroup_room, RESIDENT), (available_memory, RESIDENT))
    rooms = ((reader(), counts) for reader, counts in readers)
    return [(room[0], room[1], counts) for room, counts in rooms if room is not None]
