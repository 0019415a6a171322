"""Whether the first seeded job of a process writes the stems of the later ones.

Two hybrid jobs with the residue pass (the setting whose Demucs shift draws
from Python's ``random``), seeded alike, in one fresh process on the tiny
networks of ``job_stems.py``; prints, per stem, the largest difference
between the two jobs in steps of 16 bits.  ``ENGINE_ROOT`` names the tree to
import (this one by default):

    env ENGINE_ROOT=/path/to/other/tree .venv/bin/python bench/first_job_stems.py /tmp/first-before
    .venv/bin/python bench/first_job_stems.py /tmp/first-after
"""

import json
import sys
from pathlib import Path

import soundfile as sf

from job_stems import seeded_job, set_up


def main() -> int:
    out = Path(sys.argv[1])
    se = set_up(out)
    for job in ("first", "second"):
        seeded_job(se, out, job, "mel_bs_hybrid_vocals", "ai_distribute_on_drums_and_other", "PCM_16")
    steps = {}
    for name in se.STEM_NAMES:
        first, second = (sf.read(out / f"{job}-{name}.wav", dtype="int16")[0].astype(int)
                         for job in ("first", "second"))
        steps[name] = int(abs(first - second).max())
    print(json.dumps(steps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
