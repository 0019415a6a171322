"""Time and memory of the Demucs check refusing hostile packages, each in a process of its own.

For the library's released transformer shapes (full size, random weights),
alone and as a bag of 4, and for each kind of ``tests/demucs_packages.py`` (arguments that copy layers
100 and 900 times, a bag of 8 such packages, the small transformer at a 30 s
segment, a model whose first forward fails, an embedding shorter than the
segment, loops of the forward that make its check costly, alone and in bags
of 8), writes the files into a
temporary models folder and runs ``check_demucs_model`` in a child that has
imported the engine: prints the check's time, the files' size, the time of
reading them once, and the peak resident memory above the child's before the
check.

    .venv/bin/python bench/bench_demucs_hostile.py [WORD ...]   (the kinds whose names hold a WORD)
"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests")]

CHILD = """
import json, resource, sys, time
from pathlib import Path
from separator.checks.demucs_files import check_demucs_model
folder = Path(sys.argv[1])
start = time.perf_counter()
for path in folder.iterdir():
    path.read_bytes()
read = time.perf_counter() - start
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    check_demucs_model("955717e8", folder).close()
    verdict = "accepted"
except Exception as error:
    verdict = str(error).split(": ", 2)[-1][:70]
elapsed = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "read": read, "peak_mb": (after - before) / 1024, "verdict": verdict}))
"""


def main() -> None:
    import demucs_packages as hostile
    import torch
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs

    def released(folder, signature, **changed):
        torch.manual_seed(0)
        return hostile.save_model(folder, signature, HTDemucs(sources=hostile.STEMS, **changed))

    kinds = {
        "released: htdemucs (accepted)": lambda folder: released(folder, "955717e8"),
        "released: htdemucs, 7 layers, 512 bottom, 18 s (accepted)": lambda folder: released(
            folder, "955717e8", t_layers=7, bottom_channels=512, dconv_mode=3, segment=18),
        "released: bag of 4 htdemucs (htdemucs_ft, accepted)": lambda folder: hostile.bag_of(
            folder, "955717e8", released, models=4),
        "arguments copying layers 100 times": lambda folder: hostile.many_layer_copies(folder, "955717e8"),
        "arguments copying layers 900 times": lambda folder: hostile.many_layer_copies(folder, "955717e8", 900),
        "bag of 8 such packages": lambda folder: hostile.bag_of_many_layer_copies(folder, "955717e8"),
        "small transformer, two heads, 30 s segment": lambda folder: hostile.long_segment(folder, "955717e8", 30),
        "small transformer, two heads, 180 s segment": lambda folder: hostile.long_segment(folder, "955717e8",
                                                                                             180),
        "nfft 513 (cannot run)": lambda folder: hostile.cannot_run(folder, "955717e8"),
        "scaled embedding of 50 positions": lambda folder: hostile.short_position_table(folder, "955717e8"),
        "HDemucs Wiener windows, 180 s": lambda folder: hostile.wiener_windows(folder, "955717e8"),
        "HDemucs Wiener windows, 10 s": lambda folder: hostile.wiener_windows(folder, "955717e8", 10),
        "bag of 8 Wiener-window packages, 10 s": lambda folder: hostile.bag_of(
            folder, "955717e8", lambda directory, signature: hostile.wiener_windows(directory, signature, 10)),
        "bag of 8 Wiener-window packages each within a model's calls (96 kHz, 0.4 s)": lambda folder: hostile.bag_of(
            folder, "955717e8", lambda directory, signature: hostile.save_model(
                directory, signature, HDemucs(**{**hostile.WIENER_WINDOWS, "samplerate": 96000}, segment=0.4))),
        "Demucs with 160 BLSTMs, stride 1, 1 s": lambda folder: hostile.sequential_lstms(folder, "955717e8"),
        "Demucs with 160 BLSTMs, stride 1, 40 s": lambda folder: hostile.sequential_lstms(folder, "955717e8", 40),
        "bag of 8 such packages, 40 s": lambda folder: hostile.bag_of(
            folder, "955717e8", lambda directory, signature: hostile.sequential_lstms(directory, signature, 40)),
    }
    chosen = [name for name in kinds if not sys.argv[1:] or any(word in name for word in sys.argv[1:])]
    print("| file | bytes | read once (ms) | check (ms) | peak RSS above the process (MB) | verdict |")
    print("|---|---|---|---|---|---|")
    for name in chosen:
        write = kinds[name]
        with tempfile.TemporaryDirectory() as directory:
            folder = Path(directory)
            write(folder)
            size = sum(path.stat().st_size for path in folder.iterdir())
            result = subprocess.run([sys.executable, "-c", CHILD, str(folder)], capture_output=True, text=True,
                                    cwd=ROOT, env={"PYTHONPATH": str(ROOT), "OMP_NUM_THREADS": "1"}, timeout=600)
            if result.returncode:
                print(result.stderr[-2000:])
                continue
            out = json.loads(result.stdout.strip().splitlines()[-1])
            print(f"| {name} | {size} | {out['read'] * 1000:.1f} | {out['seconds'] * 1000:.0f} | "
                  f"{out['peak_mb']:.0f} | {out['verdict']} |")


if __name__ == "__main__":
    main()
