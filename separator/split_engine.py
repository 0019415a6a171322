"""Stem generation: the host's entry into the engine.

The host calls :func:`process_stem_generation` with the paths of a 44.1 kHz
master WAV and of five output WAVs, a settings dictionary and a status
callback.  The master is read in overlapping disk chunks; every chunk is
separated by the chosen algorithm (:func:`process_chunk_stems`), the chunk
seams are crossfaded, and the stems are streamed to 16-bit PCM files.

Importing this module replaces the process-wide ``print`` with one that
flushes by default.  The engine modules imported below keep the ``print``
they bound when they were loaded.  It also makes glibc's malloc keep freed
memory for reuse (:mod:`separator.helpers.heap`); every job hands that memory
back to the system when it ends, however it ends.
"""

import sys
import threading
from contextlib import ExitStack
from typing import Callable, Dict, Iterator, Literal, NamedTuple, Optional, Tuple, TypedDict

import torch
import soundfile as sf
import numpy as np

from separator.demixers.melsplit_runner import melsplit_runner
from separator.demixers.stripe_runner import stripe_runner
from separator.bleed_sweep import bleed_sweep
from separator.helpers.hostprobe import get_auto_device
from separator.demixers.demucs_runner import demucs_runner_all, clear_demucs_cache
from separator.fuser import fuse_audio_sources
from separator.models.qev.stripe_model import clear_model_cache as clear_bs_rof_cache
from separator.models.qev.melsplit_model import clear_model_cache as clear_mel_band_cache
from separator.helpers.mem_relief import cleanup_memory
from separator.helpers.heap import keep_freed_memory, release_freed_memory
from separator.helpers.job_frames import clear_engine_frames
from separator.utils.argcheck import arg_instance, arg_int, arg_str, result_dict
from separator.job_checks import (
    MIN_RESIDUE_FRAMES,
    RESIDUE_REDISTRIBUTION as _RESIDUE_REDISTRIBUTION,
    STEM_NAMES,
    check_device,
    check_distinct_paths,
    check_file_kinds_and_output_places,
    check_model_files,
    check_opened_outputs_distinct,
    count_non_finite_samples,
    report_non_finite_samples,
    report_short_master,
)

import time
import builtins

# Replaced only now that the engine modules above are loaded: they keep the
# print they bound at load, while the host and later modules get this one.
_original_print = builtins.print


def print(*args, **kwargs) -> None:
    """``print`` that flushes unless the caller passes ``flush`` itself."""
    kwargs.setdefault("flush", True)
    _original_print(*args, **kwargs)


builtins.print = print

# Freed tensors stay in the process for reuse instead of going back to the system.
keep_freed_memory()


class WavTmpPaths(TypedDict):
    master: "str"
    drums: "str"
    bass: "str"
    other: "str"
    vocals: "str"
    instrumental: "str"


class Settings(TypedDict):
    algorithm: "Literal['mel_bs_hybrid_vocals', 'bs_roformer', 'mel_vocals_bs_others', 'melsplit_net', 'htdemucs_ft', 'htdemucs']"
    device: "Literal['auto', 'cpu']"
    cpuCores: "int"
    nullifySum: "Literal['ai_distribute_on_drums_and_other', 'drums', 'bass', 'other', 'vocals', None]"


StatusUpdateCallback = Callable[[int, str, Optional[str]], None]


class JobStatus:
    PENDING = "pending"
    PROCESSING = "processing"
    COMPLETED = "completed"
    FAILED = "failed"


DISK_CHUNK_SECONDS = 300
DISK_CHUNK_OVERLAP_SECONDS = 5
SAMPLE_RATE = 44100

_OOM_MARKERS = (
    "not enough gpu video memory",
    "out of memory",
    "could not allocate tensor",
    "video memory available",
)

_RUNNING_ALGORITHMS = ("mel_bs_hybrid_vocals", "bs_roformer", "mel_vocals_bs_others")
_DISABLED_ALGORITHMS = ("melsplit_net", "htdemucs_ft", "htdemucs")

# Every network takes a stereo mix.
_NETWORK_CHANNELS = 2


# ---------------------------------------------------------------------------
# Device-string tests
# ---------------------------------------------------------------------------

def _is_directml_device(device: str) -> bool:
    """Whether a device string names a DirectML device."""
    return arg_str("device", device).lower().startswith("privateuseone")


def _is_directml_oom_error(error: BaseException) -> bool:
    """Whether an exception's text reports that device memory ran out."""
    error_message = str(arg_instance("error", error, BaseException)).lower()
    return any(marker in error_message for marker in _OOM_MARKERS)


# ---------------------------------------------------------------------------
# Disk chunks and seam crossfades
# ---------------------------------------------------------------------------

def get_audio_info(file_path: str) -> Tuple[int, int, int]:
    """Return (frames, sample rate, channels) from the file header."""
    info = sf.info(arg_str("file_path", file_path))
    return info.frames, info.samplerate, info.channels


def read_audio_chunk(file_path: str, start_frame: int, num_frames: int) -> Tuple[np.ndarray, int]:
    """Read up to ``num_frames`` frames from ``start_frame`` as a float32 (channels, samples) block."""
    file_path = arg_str("file_path", file_path)
    start_frame = arg_int("start_frame", start_frame)
    num_frames = arg_int("num_frames", num_frames)
    with sf.SoundFile(file_path) as audio_file:
        audio_file.seek(start_frame)
        available_frames = max(0, audio_file.frames - start_frame)
        frames_to_read = min(num_frames, available_frames)
        if frames_to_read <= 0:
            return np.zeros((audio_file.channels, 0), dtype=np.float32), audio_file.samplerate
        frames = audio_file.read(frames_to_read, dtype="float32")
        sample_rate = audio_file.samplerate
    if frames.ndim == 1:
        return frames[np.newaxis, :], sample_rate
    return frames.T, sample_rate


def iter_disk_chunk_ranges(total_frames: int, chunk_frames: int, overlap_frames: int) -> Iterator[Tuple[int, int]]:
    """Yield the (start, end) frame ranges of overlapping disk chunks, end exclusive."""
    return _disk_chunk_ranges(
        arg_int("total_frames", total_frames),
        arg_int("chunk_frames", chunk_frames),
        arg_int("overlap_frames", overlap_frames),
    )


def _disk_chunk_ranges(total_frames: int, chunk_frames: int, overlap_frames: int) -> Iterator[Tuple[int, int]]:
    step_frames = max(1, chunk_frames - overlap_frames)
    start = 0
    while start < total_frames:
        end = min(start + chunk_frames, total_frames)
        yield start, end
        if end >= total_frames:
            return
        start += step_frames


def create_crossfade_weights(overlap_samples: int) -> Tuple[np.ndarray, np.ndarray]:
    """Return linear (fade-out, fade-in) weights of ``overlap_samples`` samples, end points included."""
    overlap_samples = arg_int("overlap_samples", overlap_samples)
    if overlap_samples <= 0:
        empty = np.zeros(0, dtype=np.float32)
        return empty, empty
    fadeout = np.linspace(1.0, 0.0, overlap_samples, dtype=np.float32)
    fadein = np.linspace(0.0, 1.0, overlap_samples, dtype=np.float32)
    return fadeout, fadein


def prepare_chunk_for_write(
    stem_data: np.ndarray,
    previous_overlap: Optional[np.ndarray],
    overlap_samples: int,
    is_last_chunk: bool,
    default_fadeout: np.ndarray,
    default_fadein: np.ndarray,
) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Blend a chunk's stem with the tail held from the previous chunk.

    Returns the block that can be appended to the stem's file now and the
    tail to hold back for the next chunk (None for the last chunk).
    """
    overlap_samples = arg_int("overlap_samples", overlap_samples)
    overlap_len = 0
    write_parts = []

    if previous_overlap is not None:
        overlap_len = min(previous_overlap.shape[1], stem_data.shape[1], overlap_samples)
        prev_prefix_len = previous_overlap.shape[1] - overlap_len
        if prev_prefix_len > 0:
            write_parts.append(previous_overlap[:, :prev_prefix_len])
        if overlap_len > 0:
            if overlap_len == overlap_samples:
                fadeout, fadein = default_fadeout, default_fadein
            else:
                fadeout, fadein = create_crossfade_weights(overlap_len)
            write_parts.append(previous_overlap[:, -overlap_len:] * fadeout + stem_data[:, :overlap_len] * fadein)

    current_remainder = stem_data[:, overlap_len:]
    next_overlap = None
    if not is_last_chunk and overlap_samples > 0 and current_remainder.shape[1] >= overlap_samples:
        next_overlap = current_remainder[:, -overlap_samples:].copy()
        current_remainder = current_remainder[:, :-overlap_samples]
    if current_remainder.shape[1] > 0:
        write_parts.append(current_remainder)

    if not write_parts:
        write_data = np.empty((stem_data.shape[0], 0), dtype=stem_data.dtype)
    elif len(write_parts) == 1:
        write_data = write_parts[0]
    else:
        write_data = np.concatenate(write_parts, axis=1)
    return write_data, next_overlap


class _SampleDamage:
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


def _write_frames(
    output_file: sf.SoundFile,
    block: np.ndarray,
    damage: Optional[_SampleDamage] = None,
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


# ---------------------------------------------------------------------------
# Job driver
# ---------------------------------------------------------------------------

def _refuse(status_callback: StatusUpdateCallback, message: str) -> None:
    """Report the job as failed, then raise ``ValueError`` with the same message."""
    _report_status(status_callback, 0, message, JobStatus.FAILED)
    raise ValueError(message)


def _check_master(master_path: str, status_callback: StatusUpdateCallback) -> Tuple[int, int]:
    """Print the master's properties and refuse one the networks cannot take.

    Returns (frames, channels).
    """
    input_total_frames, input_sample_rate, channels = get_audio_info(master_path)
    duration_seconds = input_total_frames / input_sample_rate
    print(
        f"Master audio: {input_total_frames} frames, {input_sample_rate} Hz, "
        f"{channels} channels, {duration_seconds:.1f} seconds"
    )
    if input_sample_rate != SAMPLE_RATE:
        _refuse(status_callback, f"Input sample rate must be {SAMPLE_RATE} Hz, got {input_sample_rate} Hz")
    if input_total_frames <= 0:
        _refuse(status_callback, "Input audio file is empty")
    if channels != _NETWORK_CHANNELS:
        _refuse(status_callback, f"Input audio must have {_NETWORK_CHANNELS} channels (stereo), got {channels}")
    return input_total_frames, channels


def _check_algorithm(algorithm) -> None:
    """Refuse an algorithm that cannot run.

    The disabled algorithms end the process with status 1; any other value
    outside the running algorithms is a ``ValueError`` naming it.
    """
    if algorithm in _RUNNING_ALGORITHMS:
        return
    if algorithm in _DISABLED_ALGORITHMS:
        sys.exit(1)
    accepted = ", ".join(repr(name) for name in _RUNNING_ALGORITHMS)
    raise ValueError(f"Unknown algorithm {algorithm!r}; accepted algorithms: {accepted}")


class _ChunkPlan(NamedTuple):
    ranges: list
    overlap_samples: int
    fadeout: np.ndarray
    fadein: np.ndarray


def _plan_chunks(input_total_frames: int, disk_chunk_seconds: int) -> _ChunkPlan:
    """Cut the master into overlapping disk chunks and make the seam weights."""
    chunk_input_frames = max(1, int(disk_chunk_seconds * SAMPLE_RATE))
    overlap_input_frames = max(0, int(DISK_CHUNK_OVERLAP_SECONDS * SAMPLE_RATE))
    max_safe_overlap_frames = chunk_input_frames // 2
    if overlap_input_frames > max_safe_overlap_frames:
        overlap_input_frames = max_safe_overlap_frames
        print(
            f"Overlap was too large for chunk size; clamped overlap to {max_safe_overlap_frames} "
            "input frames (max safe = chunk/2)"
        )
    overlap_output_samples = overlap_input_frames
    overlap_seconds = overlap_output_samples / SAMPLE_RATE

    chunk_ranges = list(iter_disk_chunk_ranges(input_total_frames, chunk_input_frames, overlap_input_frames))
    print(f"Processing in {len(chunk_ranges)} disk chunks of {disk_chunk_seconds}s with {overlap_seconds:.2f}s overlap")

    fadeout_weights, fadein_weights = create_crossfade_weights(overlap_output_samples)
    return _ChunkPlan(chunk_ranges, overlap_output_samples, fadeout_weights, fadein_weights)


def _open_outputs(stack: ExitStack, wav_tmp_paths: WavTmpPaths, channels: int) -> Dict[str, sf.SoundFile]:
    """Create the five 16-bit output files, closed when ``stack`` unwinds."""
    output_files = {}
    for stem_name in STEM_NAMES:
        output_files[stem_name] = stack.enter_context(
            sf.SoundFile(
                wav_tmp_paths[stem_name],
                mode="w",
                samplerate=SAMPLE_RATE,
                channels=channels,
                subtype="PCM_16",
                format="WAV",
            )
        )
    return output_files


def _read_master_chunk(
    master_path: str, chunk_label: str, chunk_start: int, chunk_end: int, silence_non_finite: bool = False
) -> np.ndarray:
    """Read one disk chunk; a read shorter than the chunk plan is an error.

    The chunks were planned on the frames the master held when the job
    started (libsndfile counts the frames present, not those a cut-off
    file's header announces, so such a master runs to its real end).  A read
    that falls short means the file changed under the job, and the stems
    would no longer line up with it.  With ``silence_non_finite`` (a float
    master found holding NaN or infinite samples), those samples read as
    silence: no network takes them.
    """
    expected_frames = chunk_end - chunk_start
    waveform, _ = read_audio_chunk(master_path, chunk_start, expected_frames)
    if waveform.shape[1] != expected_frames:
        raise ValueError(
            f"Master audio ended early in disk chunk {chunk_label} (frames {chunk_start}-{chunk_end}): "
            f"expected {expected_frames} frames, read {waveform.shape[1]}"
        )
    if silence_non_finite:
        waveform = np.nan_to_num(waveform, nan=0.0, posinf=0.0, neginf=0.0)
    return waveform


def _chunk_progress_callback(
    status_callback: StatusUpdateCallback, chunk_label: str, progress_base: float, progress_range: float
) -> Callable[[float], None]:
    """Map a chunk's 0..100 progress onto the job's 3..99."""

    def chunk_progress_callback(progress: float) -> None:
        overall_progress = progress_base + (float(progress) / 100.0) * progress_range
        _report_status(
            status_callback,
            min(99, int(3 + overall_progress)),
            f"Processing chunk {chunk_label}...",
            JobStatus.PROCESSING,
        )

    return chunk_progress_callback


def _separate_with_fallback(
    waveform: np.ndarray,
    settings: Settings,
    device: str,
    progress_callback: Callable[[float], None],
    status_callback: StatusUpdateCallback,
    chunk_label: str,
    progress_base: float,
) -> Tuple[Dict[str, np.ndarray], str]:
    """Separate a chunk; when DirectML runs out of memory, retry it once on the CPU.

    Returns the stems and the device for the rest of the job.
    """
    oom_text = None
    try:
        return process_chunk_stems(waveform, settings, device, progress_callback), device
    except RuntimeError as error:
        if not (_is_directml_device(device) and _is_directml_oom_error(error)):
            raise
        oom_text = str(error)
    # Handled outside the except block: the failed attempt's frames, and the
    # device memory they hold, go with the traceback.
    print(f"DirectML OOM on chunk {chunk_label}: {oom_text}. Clearing caches and retrying this chunk on CPU.")
    _report_status(
        status_callback,
        min(99, int(3 + progress_base)),
        f"DirectML ran out of memory on chunk {chunk_label}; retrying on CPU...",
        JobStatus.PROCESSING,
    )
    _clear_model_caches()
    device = "cpu"
    print("Switched processing device to CPU for the remainder of the job")
    return process_chunk_stems(waveform, settings, device, progress_callback), device


def _write_chunk_stems(
    stems_separated: Dict[str, np.ndarray],
    held_tails: Dict[str, Optional[np.ndarray]],
    output_files: Dict[str, sf.SoundFile],
    plan: _ChunkPlan,
    is_last_chunk: bool,
    damage: Optional[_SampleDamage] = None,
) -> None:
    """Crossfade each stem with its held tail, append what is final, hold the new tail."""
    for stem_name in STEM_NAMES:
        stem_data = _finite_seams(np.asarray(stems_separated[stem_name], dtype=np.float32), plan.overlap_samples)
        write_data, held_tails[stem_name] = prepare_chunk_for_write(
            stem_data=stem_data,
            previous_overlap=held_tails[stem_name],
            overlap_samples=plan.overlap_samples,
            is_last_chunk=is_last_chunk,
            default_fadeout=plan.fadeout,
            default_fadein=plan.fadein,
        )
        if write_data.shape[1] > 0:
            _write_frames(output_files[stem_name], write_data, damage, stem_name)
        print(f"Wrote {write_data.shape[1]} frames to {stem_name}")


_FLOAT32_MAX = np.finfo(np.float32).max


def _finite_seams(stem_data: np.ndarray, overlap_samples: int) -> np.ndarray:
    """``stem_data`` with infinite samples in its seam regions set to the largest finite float32.

    A seam weighs each sample, down to 0 at its ends, and an infinity
    weighed by 0 is NaN: it would be written as silence and counted as not a
    number.  At full scale and beyond, the largest float is clipped as the
    infinity would have been.  Only the two ends that seams blend are looked
    at; NaN samples stay as they are.
    """
    if overlap_samples <= 0 or stem_data.size == 0:
        return stem_data
    ends = (stem_data[:, :overlap_samples], stem_data[:, -overlap_samples:])
    if all(np.isfinite(np.min(end) + np.max(end)) for end in ends):
        return stem_data
    if not stem_data.flags.writeable:
        stem_data = stem_data.copy()
        ends = (stem_data[:, :overlap_samples], stem_data[:, -overlap_samples:])
    for end in ends:
        np.nan_to_num(end, copy=False, nan=np.nan, posinf=_FLOAT32_MAX, neginf=-_FLOAT32_MAX)
    return stem_data


def _flush_held_tails(
    held_tails: Dict[str, Optional[np.ndarray]],
    output_files: Dict[str, sf.SoundFile],
    damage: Optional[_SampleDamage] = None,
) -> None:
    """Write any tail still held back, unfaded."""
    for stem_name in STEM_NAMES:
        remaining_overlap = held_tails[stem_name]
        if remaining_overlap is not None and remaining_overlap.shape[1] > 0:
            _write_frames(output_files[stem_name], remaining_overlap, damage, stem_name)
            held_tails[stem_name] = None
            print(f"Flushed {remaining_overlap.shape[1]} overlap frames to {stem_name}")


def _clear_model_caches() -> None:
    clear_bs_rof_cache()
    clear_mel_band_cache()
    clear_demucs_cache()
    cleanup_memory()


def _report_status(status_callback: StatusUpdateCallback, progress: int, message: str, status: str) -> None:
    """Call the host's status callback; every status of a job goes through here.

    A failed job's frames are cleared down to this function's frame: what
    the callback runs below it is the host's, however the callback is wrapped.
    """
    status_callback(progress, message, status)


# Held while a job runs.  A second job in the process is refused, never made to
# wait: the cached networks and their spectral processors serve one job at a time.
_job_running = threading.Lock()

_JOB_RUNNING_MESSAGE = (
    "Another stem generation job is running in this process; the engine runs one job at a time per process"
)


def process_stem_generation(
    wav_tmp_paths: WavTmpPaths,
    settings: Settings,
    status_callback: StatusUpdateCallback,
    disk_chunk_seconds: int = DISK_CHUNK_SECONDS,
) -> Dict[str, str]:
    """Separate the master WAV into five 16-bit stem WAVs; return ``wav_tmp_paths``.

    A job started while another one runs in the same process, on any thread,
    reports "failed" and raises ``RuntimeError`` before it looks at its
    paths: it opens no file and leaves the running job alone.

    However the job ends, the memory that malloc kept for it goes back to the
    system before this returns or raises.  A failed job's traceback would keep
    its frames, and the audio and tensors they hold, alive for as long as the
    host keeps the error: the local variables of the job's own frames are
    dropped (those the host's status callback runs keep theirs; the error and
    its traceback pass on unchanged otherwise), and the model caches are
    emptied as at the end of a finished job, so that memory goes too and the
    next job loads its models anew.
    """
    if not _job_running.acquire(blocking=False):
        _report_status(status_callback, 0, _JOB_RUNNING_MESSAGE, JobStatus.FAILED)
        raise RuntimeError(_JOB_RUNNING_MESSAGE)
    try:
        return _generate_stems(wav_tmp_paths, settings, status_callback, disk_chunk_seconds)
    except BaseException as error:
        clear_engine_frames(error.__traceback__, _report_status.__code__)
        _clear_model_caches()
        raise
    finally:
        release_freed_memory()
        _job_running.release()


def _generate_stems(
    wav_tmp_paths: WavTmpPaths, settings: Settings, status_callback: StatusUpdateCallback, disk_chunk_seconds: int
) -> Dict[str, str]:
    """The job of ``process_stem_generation``, whose arguments it takes.

    Every refusal (paths, master, algorithm, model files) comes before an
    output file is created, so a refused job leaves every file as it found it.
    """
    requested_chunk_seconds = disk_chunk_seconds
    disk_chunk_seconds = arg_int("disk_chunk_seconds", disk_chunk_seconds)
    if disk_chunk_seconds < 1:
        raise ValueError(f"disk_chunk_seconds must be at least 1, got {requested_chunk_seconds!r}")
    check_distinct_paths(wav_tmp_paths)
    check_file_kinds_and_output_places(wav_tmp_paths)

    _report_status(status_callback, 0, "Starting stem generation...", JobStatus.PROCESSING)

    device = settings["device"]
    if device == "auto":
        device = get_auto_device()
    print(f"Using device: {device}")
    print(f"Using algorithm: {settings['algorithm']}")
    check_device(device)

    master_path = wav_tmp_paths["master"]
    input_total_frames, channels = _check_master(master_path, status_callback)
    report_short_master(master_path, input_total_frames)
    _check_algorithm(settings["algorithm"])
    if settings.get("nullifySum") == _RESIDUE_REDISTRIBUTION and input_total_frames < MIN_RESIDUE_FRAMES:
        _refuse(
            status_callback,
            f"Input audio is too short for the residue clean-up: {input_total_frames} frame, "
            f"it needs at least {MIN_RESIDUE_FRAMES}",
        )
    check_model_files(wav_tmp_paths, settings)
    non_finite = count_non_finite_samples(master_path)
    report_non_finite_samples(non_finite)

    plan = _plan_chunks(input_total_frames, disk_chunk_seconds)
    num_chunks = len(plan.ranges)
    held_tails = {stem_name: None for stem_name in STEM_NAMES}
    damage = _SampleDamage()

    with ExitStack() as stack:
        output_files = _open_outputs(stack, wav_tmp_paths, channels)
        check_opened_outputs_distinct(wav_tmp_paths)

        for chunk_idx, (chunk_start, chunk_end) in enumerate(plan.ranges):
            chunk_label = f"{chunk_idx + 1}/{num_chunks}"
            print("\n" + "=" * 60)
            print(
                f"Processing disk chunk {chunk_label}: frames {chunk_start}-{chunk_end} "
                f"({chunk_end - chunk_start} input frames)"
            )
            print("=" * 60)

            waveform = _read_master_chunk(master_path, chunk_label, chunk_start, chunk_end, non_finite > 0)
            print(f"Read and prepared chunk: shape={waveform.shape}")

            progress_base = (chunk_idx / max(1, num_chunks)) * 97.0
            progress_range = 97.0 / max(1, num_chunks)
            progress_callback = _chunk_progress_callback(status_callback, chunk_label, progress_base, progress_range)
            stems_separated, device = _separate_with_fallback(
                waveform, settings, device, progress_callback, status_callback, chunk_label, progress_base
            )
            del waveform
            cleanup_memory()

            _write_chunk_stems(stems_separated, held_tails, output_files, plan, chunk_idx == num_chunks - 1, damage)
            del stems_separated
            cleanup_memory()
            print(f"Chunk {chunk_label} completed")

        _flush_held_tails(held_tails, output_files, damage)

    damage.report()
    del held_tails
    _clear_model_caches()
    print(f"\nAll {num_chunks} chunks processed successfully")
    _report_status(status_callback, 100, "Stem generation completed successfully!", JobStatus.COMPLETED)
    return result_dict(wav_tmp_paths)


# ---------------------------------------------------------------------------
# Per-chunk separation
# ---------------------------------------------------------------------------

def _scaled_progress(progress_callback_fn: Callable[[float], None], factor: float, offset: int = 0):
    """Map a demixer's 0..100 progress onto ``offset + progress * factor``."""

    def scaled(progress):
        return progress_callback_fn(offset + progress * factor)

    return scaled


def _minus(tensor: torch.Tensor, *arrays) -> torch.Tensor:
    """``tensor`` minus each of ``arrays`` in turn, as new CPU-side tensors."""
    result = tensor
    for array in arrays:
        result = result - torch.as_tensor(array)
    return result


def _take_band_split_stems(stems: dict, stems_bs_rof) -> None:
    """Drums and bass from the band-split estimates; other is its guitar + piano + other."""
    stems["drums"] = stems_bs_rof["drums"]
    stems["bass"] = stems_bs_rof["bass"]
    stems["other"] = stems_bs_rof["guitar"] + stems_bs_rof["piano"] + stems_bs_rof["other"]


def process_chunk_stems(
    waveform: np.ndarray,
    settings: Settings,
    device: str,
    progress_callback_fn: Callable[[float], None],
) -> Dict[str, np.ndarray]:
    """Separate one chunk into drums, bass, vocals, other and instrumental CPU arrays."""
    device = arg_str("device", device)
    mix = torch.from_numpy(waveform).to(device)
    if device != "cpu":
        mix = mix.half()
    stems = {"drums": None, "bass": None, "vocals": None, "other": None, "instrumental": None}

    algorithm = settings["algorithm"]
    if algorithm == "mel_bs_hybrid_vocals":
        stems_bs_rof = stripe_runner(mix, device, progress_callback_fn=_scaled_progress(progress_callback_fn, 0.5))
        mix = mix.cpu()
        clear_bs_rof_cache()
        cleanup_memory()
        residue_for_mel_band = _minus(
            mix, stems_bs_rof["drums"], stems_bs_rof["bass"], stems_bs_rof["piano"], stems_bs_rof["guitar"]
        )
        vocals_mel_band = melsplit_runner(
            residue_for_mel_band, device, progress_callback_fn=_scaled_progress(progress_callback_fn, 0.4, 50)
        )
        del residue_for_mel_band
        clear_mel_band_cache()
        cleanup_memory()
        stems["vocals"] = fuse_audio_sources(vocals_mel_band, stems_bs_rof["vocals"])
        _take_band_split_stems(stems, stems_bs_rof)
        del stems_bs_rof, vocals_mel_band
        cleanup_memory()
    elif algorithm == "bs_roformer":
        stems_bs_rof = stripe_runner(mix, device, progress_callback_fn=_scaled_progress(progress_callback_fn, 0.96))
        stems["vocals"] = stems_bs_rof["vocals"]
        _take_band_split_stems(stems, stems_bs_rof)
        del stems_bs_rof
        cleanup_memory()
    elif algorithm == "mel_vocals_bs_others":
        vocals_mel_band = melsplit_runner(mix, device, progress_callback_fn=_scaled_progress(progress_callback_fn, 0.5))
        clear_mel_band_cache()
        cleanup_memory()
        mix_without_vocals = mix - torch.from_numpy(vocals_mel_band).to(device)
        stems_bs_rof = stripe_runner(
            mix_without_vocals, device, progress_callback_fn=_scaled_progress(progress_callback_fn, 0.46, 50)
        )
        del mix_without_vocals
        clear_bs_rof_cache()
        cleanup_memory()
        _take_band_split_stems(stems, stems_bs_rof)
        stems["vocals"] = vocals_mel_band + stems_bs_rof["vocals"]
        del stems_bs_rof, vocals_mel_band
        cleanup_memory()
    else:
        _check_algorithm(algorithm)

    # The residue and the instrumental come from the chunk as read, not from
    # its half-precision device copy: vocals + instrumental give back the
    # master, and the four stems sum to it, at full precision on every device.
    mix = torch.from_numpy(waveform)
    if settings["nullifySum"] == _RESIDUE_REDISTRIBUTION:
        _redistribute_residue(mix, stems, device)
    stems["instrumental"] = _minus(mix, stems["vocals"])

    for name, value in stems.items():
        if isinstance(value, torch.Tensor):
            stems[name] = value.cpu().numpy()

    del mix
    cleanup_memory()
    return stems


# ---------------------------------------------------------------------------
# Residue redistribution
# ---------------------------------------------------------------------------

def _redistribute_residue(mix: torch.Tensor, stems: dict, device: str) -> None:
    """Hand the part of the mix that no stem explains back to the stems.

    A Demucs pass over the residue adds to vocals and other, a
    harmonic/percussive split of what is left adds its percussive part to
    drums, and other takes the remainder, so the four stems sum to the mix.
    """
    residual_stem = _minus(mix, stems["vocals"], stems["bass"], stems["drums"], stems["other"])

    print("Starting first pass of residue cleanup")
    start = time.time()
    stems_demucs_all = demucs_runner_all(residual_stem, device)
    clear_demucs_cache()
    stems["vocals"] = stems["vocals"] + stems_demucs_all["vocals"]
    stems["other"] = stems["other"] + stems_demucs_all["other"]
    del stems_demucs_all
    residual_stem = _minus(mix, stems["vocals"], stems["bass"], stems["drums"], stems["other"])
    end = time.time()
    print(f"First pass of residue cleanup completed in {end - start} seconds")

    start = time.time()
    print("Starting second pass of residue cleanup")
    _harmonic, percussive = bleed_sweep(residual_stem.cpu().numpy(), device=device)
    end = time.time()
    print(f"Second pass of residue cleanup completed in {end - start} seconds")

    stems["drums"] = percussive + stems["drums"]
    stems["other"] = _minus(mix, stems["vocals"], stems["bass"], stems["drums"])
