"""Importing the engine keeps large freed tensors in the process (glibc), the switch turns that off,
and every job hands the kept memory back when it ends."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

import tiny_roformers as tiny
from separator.helpers import heap

MIB = 2**20

# Run in a fresh interpreter: four rounds of making and dropping two 64 MiB
# tensors.  malloc's own figures tell whether their blocks were mapped from
# the system and unmapped again, or taken from and kept in the heap; this
# holds whatever the page size, transparent huge pages included, while a
# count of page faults does not.
ROUNDS = """
import ctypes, json, sys, threading, warnings

libc = ctypes.CDLL("libc.so.6")
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = (ctypes.c_void_p,)
if sys.argv[1] == "early-worker":
    # A thread that allocates and ends before the engine is imported, as a
    # host's pool or warm-up would: its arena stays, for the next thread.
    early = threading.Thread(target=lambda: libc.free(libc.malloc(4096)))
    early.start()
    early.join()

import torch
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import separator.split_engine

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

mallinfo2 = libc.mallinfo2
mallinfo2.restype = MallInfo2
rounds = []

def run_rounds():
    for _ in range(4):
        start = mallinfo2()
        a = torch.ones(16 * 2**20)
        b = a * 2
        alive = mallinfo2()
        del a, b
        dropped = mallinfo2()
        rounds.append({
            "mapped_while_alive": alive.hblkhd - start.hblkhd,
            "mapped_after_drop": dropped.hblkhd - start.hblkhd,
            "free_in_heap_after_drop": dropped.fordblks,
        })

# On the main thread, or on a thread started after the import, as a host's
# job thread would be: glibc gives such a thread a heap of its own unless
# told otherwise, and its blocks over 64 MiB are then always mapped.
if sys.argv[1] == "main":
    run_rounds()
else:
    worker = threading.Thread(target=run_rounds)
    worker.start()
    worker.join()
warned = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning) and "arenas" in str(w.message)]
print(json.dumps({"rounds": rounds, "warned": warned}))
"""

TENSOR = 64 * MIB

HUGE_PAGES = "glibc.malloc.hugetlb=1"  # malloc asks for transparent huge pages (glibc 2.35 on)


def on_glibc():
    return heap._glibc() is not None


def engine_env(**variables):
    """This environment without the switch and glibc's tunables, plus ``variables`` (None: left out)."""
    left_out = (heap.SWITCH_VARIABLE, "GLIBC_TUNABLES", heap.ARENA_REMEDY_VARIABLE)
    env = {k: v for k, v in os.environ.items() if k not in left_out}
    env.update({name: value for name, value in variables.items() if value is not None})
    return env


@pytest.mark.skipif(not on_glibc(), reason="glibc only")
@pytest.mark.parametrize("switch, tunables, arena_max, thread, kept, warned", [
    (None, None, None, "main", True, False),
    ("1", None, None, "main", True, False),
    ("0", None, None, "main", False, False),
    ("No", None, None, "main", False, False),
    ("off", None, None, "main", False, False),
    (None, HUGE_PAGES, None, "main", True, False),
    ("0", HUGE_PAGES, None, "main", False, False),
    (None, None, None, "worker", True, False),
    ("0", None, None, "worker", False, False),
    # A thread had allocated before the import: the new thread takes its arena.
    (None, None, None, "early-worker", False, True),
    (None, None, "1", "early-worker", True, False),  # the remedy the warning gives
    ("0", None, None, "early-worker", False, False),
], ids=["default", "on", "0", "No", "off", "default-huge-pages", "0-huge-pages", "worker-thread",
        "0-worker-thread", "thread-allocated-before-the-import", "arena-limit-from-the-start",
        "0-thread-allocated-before-the-import"])
@pytest.mark.slow
def test_engine_import_keeps_freed_memory_unless_switched_off(switch, tunables, arena_max, thread, kept, warned):
    env = engine_env(**{heap.SWITCH_VARIABLE: switch, "GLIBC_TUNABLES": tunables,
                        heap.ARENA_REMEDY_VARIABLE: arena_max})
    result = subprocess.run([sys.executable, "-c", ROUNDS, thread], env=env, capture_output=True, text=True,
                            check=True)
    report = json.loads(result.stdout.splitlines()[-1])
    rounds = report["rounds"]
    if kept:
        # Taken from the heap, and kept there for the next round.
        assert all(r["mapped_while_alive"] < TENSOR for r in rounds), rounds
        assert all(r["free_in_heap_after_drop"] >= 2 * TENSOR for r in rounds), rounds
    else:
        # Mapped for each tensor and unmapped when it is dropped.
        assert all(r["mapped_while_alive"] >= 2 * TENSOR for r in rounds), rounds
        assert all(r["mapped_after_drop"] <= 0 for r in rounds), rounds
    assert len(report["warned"]) == warned, report["warned"]
    if warned:
        assert f"{heap.ARENA_REMEDY_VARIABLE}=1" in report["warned"][0]


# A host that imports the engine after a thread of its own allocated: the warning names the host's line.
IMPORTING_HOST = """import ctypes, importlib, json, threading, warnings
libc = ctypes.CDLL("libc.so.6")
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = (ctypes.c_void_p,)
early = threading.Thread(target=lambda: libc.free(libc.malloc(4096)))
early.start()
early.join()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    {import_line}
print(json.dumps([[w.filename, w.lineno] for w in caught if "arenas" in str(w.message)]))
"""
IMPORT_LINE = 10


@pytest.mark.skipif(not on_glibc(), reason="glibc only")
@pytest.mark.parametrize("import_line, through_module", [
    ("import separator.split_engine", False),
    ("from separator import split_engine", False),
    ("importlib.import_module('separator.split_engine')", False),
    ("import host_module", True),  # whose first line imports the engine
], ids=["import", "from-import", "import-module", "another-module-of-the-host"])
@pytest.mark.slow
def test_arena_warning_names_the_hosts_import_line(tmp_path, import_line, through_module):
    host = tmp_path / "host.py"
    host.write_text(IMPORTING_HOST.format(import_line=import_line))
    (tmp_path / "host_module.py").write_text("import separator.split_engine\n")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = subprocess.run([sys.executable, str(host)], env=engine_env(PYTHONPATH=root), capture_output=True,
                            text=True, check=True)
    expected = [str(tmp_path / "host_module.py"), 1] if through_module else [str(host), IMPORT_LINE]
    assert json.loads(result.stdout.splitlines()[-1]) == [expected]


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


# ---------------------------------------------------------------------------
# Handing the kept memory back
# ---------------------------------------------------------------------------

class FakeLibc:
    """glibc's two malloc calls, answering as told and logging into ``log``."""

    def __init__(self, log, mallopt_answer=1):
        self.log = log
        self.mallopt_answer = mallopt_answer

    def mallopt(self, parameter, value):
        self.log.append(("mallopt", parameter, value))
        return self.mallopt_answer

    def malloc_trim(self, pad):
        self.log.append(("malloc_trim", pad))
        return 1


@pytest.mark.parametrize("environ, mallopt_answer", [
    ({}, 1),
    ({}, 0),  # glibc took none of the settings
    ({heap.SWITCH_VARIABLE: "off"}, 1),
], ids=["switched", "settings-refused", "switched-off"])
def test_release_trims_glibc_whatever_the_switch(monkeypatch, environ, mallopt_answer):
    log = []
    monkeypatch.setattr(heap, "_libc", heap._NOT_LOOKED_UP)
    monkeypatch.setattr(heap, "_glibc", lambda: FakeLibc(log, mallopt_answer))
    monkeypatch.setattr(heap, "malloc_arena_count", lambda libc: 1)
    heap.keep_freed_memory(environ)
    del log[:]
    assert heap.release_freed_memory() is True
    assert log == [("malloc_trim", 0)]


def test_release_without_glibc_does_nothing(monkeypatch):
    monkeypatch.setattr(heap, "_libc", heap._NOT_LOOKED_UP)
    monkeypatch.setattr(heap, "_glibc", lambda: None)
    assert heap.release_freed_memory() is False


def _stereo_master(path, frames=30000):
    noise = np.random.default_rng(0).uniform(-0.5, 0.5, (frames, 2)).astype(np.float32)
    sf.write(path, noise, 44100, subtype="PCM_16")


def _pass_through_chunks(waveform, settings, device, progress_callback_fn):
    import separator.split_engine as se

    return {name: waveform.copy() for name in se.STEM_NAMES}


def _failing_chunk(waveform, settings, device, progress_callback_fn):
    raise RuntimeError("network failed")


@pytest.mark.parametrize("chunks, master_rate, error", [
    (_pass_through_chunks, 44100, None),
    (_failing_chunk, 44100, RuntimeError),
    (_pass_through_chunks, 22050, ValueError),
], ids=["finished", "failed-in-a-chunk", "refused-master"])
def test_every_job_ends_by_trimming_the_heap(tmp_path, monkeypatch, chunks, master_rate, error):
    import separator.split_engine as se

    log = []
    for name in ("clear_bs_rof_cache", "clear_mel_band_cache", "clear_demucs_cache", "cleanup_memory"):
        monkeypatch.setattr(se, name, lambda name=name: log.append(name))
    monkeypatch.setattr(heap, "_libc", FakeLibc(log))
    monkeypatch.setattr(se, "process_chunk_stems", chunks)
    tiny.use_tiny_checkpoints(monkeypatch, tmp_path / "checkpoints")
    paths = {name: str(tmp_path / f"{name}.wav") for name in ("master", *se.STEM_NAMES)}
    sf.write(paths["master"], np.zeros((1000, 2), np.float32), master_rate, subtype="PCM_16")
    settings = {"device": "cpu", "algorithm": "bs_roformer", "nullifySum": None}

    if error is None:
        se.process_stem_generation(paths, settings, lambda *update: None, disk_chunk_seconds=1)
        # Caches cleared and collected first, so that what they held goes back too.
        end = log.index("clear_bs_rof_cache")
        assert log[end:end + 5] == ["clear_bs_rof_cache", "clear_mel_band_cache", "clear_demucs_cache",
                                    "cleanup_memory", ("malloc_trim", 0)]
    else:
        with pytest.raises(error):
            se.process_stem_generation(paths, settings, lambda *update: None, disk_chunk_seconds=1)
    assert log[-1] == ("malloc_trim", 0)
    assert log.count(("malloc_trim", 0)) == 1, log


# A job in a fresh interpreter, whose arguments are the network's source, the paths, the switch's value, this
# folder and a checkpoint path: the network's stand-in runs as a module of the engine, as the network it
# stands in for would.  The job checks the band-split checkpoint before it starts, so it gets a tiny one, of a
# tiny configuration.  Prints the process size before the job and after it, while the host still holds the
# error of a failed job.
JOB = """
import json, sys, types
import numpy as np, torch
import separator.split_engine as se

sys.path.insert(0, sys.argv[-2])
import tiny_roformers as tiny
from separator.demixers import stripe_runner as runner_module
from separator.models.qev import stripe_model
stripe_model.stripe_model_config["model"] = dict(tiny.TINY_STRIPE_MODEL)
runner_module.bs_rof_checkpoint = tiny.save_stripe_checkpoint(sys.argv[-1])

def pass_through(mix):
    audio = mix.float().numpy()
    zeros = np.zeros_like(audio)
    return {"bass": audio, "drums": audio, "other": audio, "vocals": audio, "guitar": zeros, "piano": zeros}

network = types.ModuleType("separator.demixers.stand_in")
network.__dict__.update(np=np, torch=torch, pass_through=pass_through)
exec(sys.argv[1], network.__dict__)
se.stripe_runner = network.stripe_runner

def rss_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024

paths = json.loads(sys.argv[2])
before = rss_mib()
try:
    se.process_stem_generation(paths, {"device": "cpu", "algorithm": "bs_roformer", "nullifySum": None},
                               lambda *update: None)
except RuntimeError as error:
    held = error
print(json.dumps({"before": before, "after": rss_mib()}))
"""

# Allocates (and frees, or holds in the frame of its error) a large block.
LARGE_BLOCK = """
def stripe_runner(mix, device, progress_callback_fn):
    activations = torch.ones(512 * 2**20 // 4)  # touched, as a network's would be
    if FAIL:
        raise RuntimeError("network failed")
    del activations
    return pass_through(mix)
"""

# Leaves its freed blocks in the middle of the heap, each under a small block that outlives the job (as cache
# entries would): glibc's own trimming gives back only the top of the heap, so with the switch off, as with
# it on, only the job's release brings the process back.
FREE_HEAP_LEFT = """
outliving = []

def stripe_runner(mix, device, progress_callback_fn):
    mapped = bytearray(24 * 2**20)
    del mapped  # a freed mapped block: glibc raises its mmap threshold to its size
    blocks = []
    for _ in range(48):
        blocks.append(np.ones(2**20))  # 8 MiB, touched, from the heap
        outliving.append(np.ones(2**17))  # 1 MiB above it
    del blocks
    return pass_through(mix)
"""


@pytest.mark.skipif(not on_glibc(), reason="glibc only")
@pytest.mark.parametrize("network, switch", [
    ("FAIL = False" + LARGE_BLOCK, None),
    ("FAIL = True" + LARGE_BLOCK, None),
    (FREE_HEAP_LEFT, "1"),
    (FREE_HEAP_LEFT, "0"),
], ids=["finished", "failed", "free-heap-left-kept", "free-heap-left-switched-off"])
@pytest.mark.slow
def test_process_size_falls_back_after_a_job(tmp_path, network, switch):
    from separator.split_engine import STEM_NAMES

    paths = {name: str(tmp_path / f"{name}.wav") for name in ("master", *STEM_NAMES)}
    _stereo_master(paths["master"])
    tests = os.path.dirname(os.path.abspath(__file__))
    arguments = [network, json.dumps(paths), tests, str(tmp_path / "stripe.ckpt")]
    result = subprocess.run([sys.executable, "-c", JOB, *arguments], env=engine_env(**{heap.SWITCH_VARIABLE: switch}),
                            capture_output=True, text=True, check=True)
    sizes = json.loads(result.stdout.splitlines()[-1])
    # Without the release the 512 MiB block, or the 384 MiB left free in the heap, would stay in the process.
    assert sizes["after"] - sizes["before"] < 128, sizes
