"""The memory the process may still allocate, read from its limits: a control group's (and its parents'), the
address-space limit less what is in use, the system's available memory; each told with how it counts."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from separator.checks import memory_room

pytestmark = pytest.mark.machine_memory

REPO = Path(__file__).resolve().parents[1]
GIB = 1 << 30


@pytest.fixture
def system(tmp_path, monkeypatch):
    """A /proc and a /sys/fs/cgroup of the test's own: ``write(path, text)`` writes a file under ``tmp_path``."""
    monkeypatch.setattr(memory_room, "_PROC", tmp_path / "proc")
    monkeypatch.setattr(memory_room, "_CGROUP_ROOT", tmp_path / "cgroup")

    def write(path, text):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)

    return write


# (the process's cgroup file, the files of the hierarchy, the room and the limit told, or None).
_CGROUPS = {
    "v2-parents-limit-the-least": (
        "0::/jobs/one\n",
        {"cgroup/jobs/one/memory.max": "max\n", "cgroup/jobs/one/memory.current": f"{GIB}\n",
         "cgroup/jobs/memory.max": f"{8 * GIB}\n", "cgroup/jobs/memory.current": f"{2 * GIB}\n",
         "cgroup/memory.current": f"{20 * GIB}\n"},
        (6 * GIB, "its control group's memory limit of 8.0 GiB, 2.0 GiB in use")),
    "v2-own-limit-the-least": (
        "0::/jobs/one\n",
        {"cgroup/jobs/one/memory.max": f"{3 * GIB}\n", "cgroup/jobs/one/memory.current": f"{GIB}\n",
         "cgroup/jobs/memory.max": f"{8 * GIB}\n", "cgroup/jobs/memory.current": f"{2 * GIB}\n"},
        (2 * GIB, "its control group's memory limit of 3.0 GiB, 1.0 GiB in use")),
    "v2-over-its-limit": (
        "0::/one\n", {"cgroup/one/memory.max": f"{GIB}\n", "cgroup/one/memory.current": f"{2 * GIB}\n"},
        (0, "its control group's memory limit of 1.0 GiB, 2.0 GiB in use")),
    "v2-no-limit": ("0::/one\n", {"cgroup/one/memory.max": "max\n", "cgroup/one/memory.current": "5\n"}, None),
    "v1-memory-controller": (
        "5:cpu,cpuacct:/one\n4:memory:/one\n0::/\n",
        {"cgroup/memory/one/memory.limit_in_bytes": f"{4 * GIB}\n",
         "cgroup/memory/one/memory.usage_in_bytes": f"{GIB}\n"},
        (3 * GIB, "its control group's memory limit of 4.0 GiB, 1.0 GiB in use")),
    "v1-no-limit": (
        "4:memory:/one\n", {"cgroup/memory/one/memory.limit_in_bytes": "9223372036854771712\n",
                            "cgroup/memory/one/memory.usage_in_bytes": f"{GIB}\n"}, None),
    "group-gone": ("0::/gone\n", {}, None),
}


@pytest.mark.parametrize("case", _CGROUPS)
def test_a_control_groups_limit_less_its_use(system, case):
    own, files, expected = _CGROUPS[case]
    system("proc/self/cgroup", own)
    for path, text in files.items():
        system(path, text)
    assert memory_room.cgroup_room() == expected


def test_no_control_group_file_tells_no_limit(system):
    assert memory_room.cgroup_room() is None


@pytest.mark.parametrize("meminfo, expected", [
    ("MemTotal:       24000000 kB\nMemFree: 100 kB\nMemAvailable:    2048 kB\n",
     (2 << 20, "the system's available memory")),
    ("MemTotal:       24000000 kB\n", None),
    ("MemAvailable: lots\n", None),
])
def test_the_systems_available_memory(system, meminfo, expected):
    system("proc/meminfo", meminfo)
    assert memory_room.available_memory() == expected


@pytest.mark.parametrize("rooms, expected", [
    ((None, (5, "group"), (7, "available")), [(5, "group", "memory"), (7, "available", "memory")]),
    (((3, "address space"), (5, "group"), (7, "available")),
     [(3, "address space", "address space"), (5, "group", "memory"), (7, "available", "memory")]),
    (((9, "address space"), None, None), [(9, "address space", "address space")]),
    ((None, None, None), []),
])
def test_each_limit_told_says_how_it_counts(monkeypatch, rooms, expected):
    """An address-space limit counts what the process maps; a control group and the available memory, the
    pages it uses: the two are told apart, each with its own room."""
    for name, room in zip(("address_space_room", "cgroup_room", "available_memory"), rooms):
        monkeypatch.setattr(memory_room, name, lambda room=room: room)
    assert memory_room.memory_rooms() == expected


_LIMITED = r"""
import json, resource, sys
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
from separator.checks import memory_room
room, text = memory_room.address_space_room()
size = next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmSize:"))
print(json.dumps([room, text, size]))
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
def test_an_address_space_limit_less_the_address_space_in_use(tmp_path):
    """In a process of its own with a real limit: the room is the limit less the process's size."""
    environment = {**os.environ, "PYTHONPATH": str(REPO)}
    result = subprocess.run([sys.executable, "-c", _LIMITED, str(4 * GIB)], cwd=REPO, env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    room, text, size = json.loads(result.stdout)
    assert 0 < room < 4 * GIB and abs(room + size - 4 * GIB) < 64 << 20
    assert text.startswith("its address-space limit of 4.0 GiB, ")
