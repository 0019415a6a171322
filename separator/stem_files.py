"""The five 16-bit stem files of a job, written chunk by chunk across the seams."""

from typing import Dict, Mapping, Optional

import numpy as np
import soundfile as sf

from separator.chunk_seams import ChunkPlan, finite_seams, prepare_chunk_for_write
from separator.helpers.file_identity import Identity, path_identity
from separator.helpers.to_the_end import finish
from separator.host_types import STEM_NAMES
from separator.master_audio import SAMPLE_RATE


class SampleDamage:
    """Per stem, how many samples the 16-bit writer had to change.

    Samples beyond full scale (infinities included) are clipped and NaN
    samples become silence; both are counted over the whole job and reported
    once at its end, so that a damaged master does not pass unnoticed.
    """

    def __init__(self) -> None:
        self.clipped = dict.fromkeys(STEM_NAMES, 0)
        self.not_numbers = dict.fromkeys(STEM_NAMES, 0)

    def count(self, stem_name: str, block: np.ndarray) -> None:
        if block.size == 0:
            return
        # Two reductions that allocate nothing decide the common case; a NaN
        # makes both of them NaN and fails the test.
        if np.min(block) >= -1.0 and np.max(block) <= 1.0:
            return
        self.not_numbers[stem_name] += int(np.count_nonzero(np.isnan(block)))
        self.clipped[stem_name] += int(np.count_nonzero(block > 1.0)) + int(np.count_nonzero(block < -1.0))

    def report(self) -> None:
        clipped = [f"{name} {count} samples" for name, count in self.clipped.items() if count]
        if clipped:
            print(f"Warning: stems clipped at full scale in the 16-bit output: {', '.join(clipped)}")
        not_numbers = [f"{name} {count}" for name, count in self.not_numbers.items() if count]
        if not_numbers:
            total = sum(self.not_numbers.values())
            print(
                f"Warning: {total} stem samples were not numbers (NaN) and were written as silence: "
                f"{', '.join(not_numbers)}"
            )


def open_outputs(output_files: Dict[str, sf.SoundFile], wav_tmp_paths: Mapping, channels: int) -> None:
    """Create the five 16-bit output files into ``output_files``, each as soon as it is open.

    Should one fail, those already open are in ``output_files`` for the
    caller to close (``close_sound_files``).
    """
    for stem_name in STEM_NAMES:
        output_files[stem_name] = sf.SoundFile(
            wav_tmp_paths[stem_name],
            mode="w",
            samplerate=SAMPLE_RATE,
            channels=channels,
            subtype="PCM_16",
            format="WAV",
        )


def close_sound_file(sound_file: sf.SoundFile) -> None:
    """Close ``sound_file`` as its own ``close`` does, in a way that can be run again after any interrupt.

    The library's ``close`` forgets its handle only after closing it, so an
    interrupt raised as the close returns makes the next attempt flush a
    handle already freed, and one raised twice (again in ``__del__``)
    leaves the file open for the life of the process.  Here the buffered
    data is flushed first (again, if interrupted), then the handle is taken
    from the file and closed with nothing between that an interrupt could
    stop: a KeyboardInterrupt is raised only at a call's start or return or
    at a loop's jump, and the only call is the close itself.
    """
    state = vars(sound_file)
    if "_file" not in state or not hasattr(sf, "_snd"):  # a library that keeps its handle otherwise
        sound_file.close()
        return
    if state["_file"] is None:
        return
    sound_file.flush()
    close = sf._snd.sf_close
    handle = state["_file"]
    state["_file"] = None
    error = close(handle)
    sf._error_check(error)


def close_sound_files(*sound_files: sf.SoundFile, interrupted: bool = False) -> None:
    """Close every file, each to its end however often Ctrl-C comes (``finish``), then raise what came.

    With ``interrupted`` the caller's job is ending on its own Ctrl-C, which
    goes on in place of whatever came.
    """
    finish(*((close_sound_file, sound_file) for sound_file in sound_files), interrupted=interrupted)


def output_identities(wav_tmp_paths: Mapping) -> Dict[str, Optional[Identity]]:
    """The file that each output path names, taken once the outputs are created."""
    return {stem_name: path_identity(wav_tmp_paths[stem_name]) for stem_name in STEM_NAMES}


def lost_output(wav_tmp_paths: Mapping, written: Mapping[str, Optional[Identity]]) -> Optional[str]:
    """The first stem whose path no longer names the file written to it, None when every path does.

    A file removed with its folder, moved or replaced during the job was
    written all the same (an open file outlives its name), but not where the
    host will look for it.
    """
    for stem_name in STEM_NAMES:
        if written[stem_name] is None or path_identity(wav_tmp_paths[stem_name]) != written[stem_name]:
            return stem_name
    return None


def write_chunk_stems(
    stems_separated: Dict[str, np.ndarray],
    held_tails: Dict[str, Optional[np.ndarray]],
    output_files: Dict[str, sf.SoundFile],
    plan: ChunkPlan,
    is_last_chunk: bool,
    damage: Optional[SampleDamage] = None,
) -> None:
    """Crossfade each stem with its held tail, append what is final, hold the new tail."""
    for stem_name in STEM_NAMES:
        stem_data = finite_seams(np.asarray(stems_separated[stem_name], dtype=np.float32), plan.overlap_samples)
        write_data, held_tails[stem_name] = prepare_chunk_for_write(
            stem_data=stem_data,
            previous_overlap=held_tails[stem_name],
            overlap_samples=plan.overlap_samples,
            is_last_chunk=is_last_chunk,
            default_fadeout=plan.fadeout,
            default_fadein=plan.fadein,
        )
        if write_data.shape[1] > 0:
            write_frames(output_files[stem_name], write_data, damage, stem_name)
        print(f"Wrote {write_data.shape[1]} frames to {stem_name}")


def flush_held_tails(
    held_tails: Dict[str, Optional[np.ndarray]],
    output_files: Dict[str, sf.SoundFile],
    damage: Optional[SampleDamage] = None,
) -> None:
    """Write any tail still held back, unfaded."""
    for stem_name in STEM_NAMES:
        remaining_overlap = held_tails[stem_name]
        if remaining_overlap is not None and remaining_overlap.shape[1] > 0:
            write_frames(output_files[stem_name], remaining_overlap, damage, stem_name)
            held_tails[stem_name] = None
            print(f"Flushed {remaining_overlap.shape[1]} overlap frames to {stem_name}")


def write_frames(
    output_file: sf.SoundFile,
    block: np.ndarray,
    damage: Optional[SampleDamage] = None,
    stem_name: str = "",
) -> None:
    """Append a (channels, frames) block to a 16-bit file.

    libsndfile wraps out-of-range floats around when it converts them to
    16-bit integers, so samples are limited to full scale (NaN to silence);
    ``damage``, when given, counts them under ``stem_name``.
    """
    if damage is not None:
        damage.count(stem_name, block)
    safe = np.nan_to_num(block, nan=0.0)
    np.clip(safe, -1.0, 1.0, out=safe)
    output_file.write(safe.T)
