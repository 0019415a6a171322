"""The master's samples: how many are not finite numbers, which the job reads as silence."""

import numpy as np
import soundfile as sf

# Subtypes whose samples can be NaN or infinite.
_FLOAT_SUBTYPES = ("FLOAT", "DOUBLE")
_SCAN_BLOCK_FRAMES = 1 << 20
# The Demucs library normalises its input by its standard deviation, which
# one frame does not have.
MIN_RESIDUE_FRAMES = 2


def count_non_finite(audio_file: sf.SoundFile) -> int:
    """How many samples of the open master are NaN or infinite, from its first frame; 0, unread, for integer subtypes."""
    if audio_file.subtype not in _FLOAT_SUBTYPES:
        return 0
    audio_file.seek(0)
    count = 0
    for block in audio_file.blocks(blocksize=_SCAN_BLOCK_FRAMES, dtype="float32"):
        if not np.isfinite(np.min(block) + np.max(block)):
            count += int(block.size - np.count_nonzero(np.isfinite(block)))
    return count


def report_non_finite_samples(count: int) -> None:
    """One line for the master's samples that are read as silence."""
    if count:
        print(
            f"Warning: the master holds {count} samples that are not finite numbers (NaN or infinite); "
            "they are read as silence"
        )
