"""Importing the engine keeps large freed tensors in the process (glibc), and the switch turns that off."""

import os
import subprocess
import sys

import pytest

from separator.helpers import heap

# Run in a fresh interpreter: ten rounds of making and dropping three 64 MiB
# tensors; prints the minor page faults of the last four rounds.
ROUNDS = """
import resource, torch
import separator.split_engine
def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
counts = []
for _ in range(10):
    before = faults()
    a = torch.ones(16 * 2**20)
    b = a * 2
    del a
    c = b + 1
    del b, c
    counts.append(faults() - before)
print(sum(counts[-4:]))
"""

PAGES = 64 * 2**20 // 4096  # of one tensor


def on_glibc():
    return heap._glibc() is not None


@pytest.mark.skipif(not on_glibc(), reason="glibc only")
@pytest.mark.parametrize("switch, kept", [(None, True), ("1", True), ("0", False), ("No", False)])
def test_engine_import_keeps_freed_memory_unless_switched_off(switch, kept):
    env = {k: v for k, v in os.environ.items() if k != heap.SWITCH_VARIABLE and k != "GLIBC_TUNABLES"}
    if switch is not None:
        env[heap.SWITCH_VARIABLE] = switch
    result = subprocess.run([sys.executable, "-c", ROUNDS], env=env, capture_output=True, text=True, check=True)
    faults = int(result.stdout.split()[-1])
    if kept:
        assert faults < PAGES
    else:
        assert faults > 4 * 3 * PAGES * 0.9


@pytest.mark.parametrize(
    "platform, confstr",
    [
        ("darwin", lambda name: "glibc 2.36"),
        ("win32", lambda name: "glibc 2.36"),
        ("linux", lambda name: None),
        ("linux", lambda name: "musl"),
        ("linux", lambda name: (_ for _ in ()).throw(ValueError("unrecognized configuration name"))),
    ],
    ids=["macos", "windows", "no libc version", "other libc", "confstr unknown"],
)
def test_other_c_libraries_are_left_alone(monkeypatch, platform, confstr):
    def no_library(*args, **kwargs):
        raise AssertionError("no C library may be loaded here")

    monkeypatch.setattr(heap.sys, "platform", platform)
    monkeypatch.setattr(heap.os, "confstr", confstr, raising=False)
    monkeypatch.setattr(heap.ctypes, "CDLL", no_library)
    assert heap.keep_freed_memory({}) is False


def test_switched_off_touches_nothing(monkeypatch):
    monkeypatch.setattr(heap, "_glibc", lambda: pytest.fail("the C library was looked up"))
    assert heap.keep_freed_memory({heap.SWITCH_VARIABLE: "false"}) is False
