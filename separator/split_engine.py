"""Stem generation: the host's entry into the engine.

The host calls :func:`process_stem_generation` with the paths of a 44.1 kHz
master WAV and of five output WAVs, a settings dictionary and a status
callback.  The job checks everything it reads and writes
(:func:`separator.job_checks.check_job`), then reads the master in
overlapping disk chunks (:mod:`separator.master_audio`); every chunk is
separated by the chosen algorithm (:func:`process_chunk_stems`, with the
residue pass last), the chunk seams are crossfaded
(:mod:`separator.chunk_seams`), and the stems are streamed to 16-bit PCM
files (:mod:`separator.stem_files`).

Importing this module replaces the process-wide ``print`` with one that
flushes by default.  The engine modules imported below keep the ``print``
they bound when they were loaded.  It also makes glibc's malloc keep freed
memory for reuse (:mod:`separator.helpers.heap`); every job hands that memory
back to the system when it ends, however it ends.
"""

import builtins
import os
import threading
import time
from typing import Callable, Dict, Tuple

import numpy as np
import torch

from separator.demixers.melsplit_runner import melsplit_runner
from separator.demixers.stripe_runner import stripe_runner
from separator.bleed_sweep import bleed_sweep
from separator.helpers.hostprobe import get_auto_device  # noqa: F401  (a name of this module; check_job calls it)
from separator.demixers.demucs_runner import clear_demucs_cache, demucs_runner_all
from separator.fuser import fuse_audio_sources
from separator.models.qev.stripe_model import clear_model_cache as clear_bs_rof_cache
from separator.models.qev.melsplit_model import clear_model_cache as clear_mel_band_cache
from separator.helpers import job_generators
from separator.helpers.mem_relief import cleanup_memory
from separator.helpers.heap import keep_freed_memory, release_freed_memory
from separator.helpers.to_the_end import finish
from separator.helpers.traceback_frames import clear_engine_frames, report_status
from separator.job_state import JOB as _JOB, running_job as _running_job
from separator.host_types import (  # noqa: F401  (the host's types, bound here where it looks for them)
    STEM_NAMES,
    JobStatus,
    Settings,
    StatusUpdateCallback,
    WavTmpPaths,
)
from separator.utils.argcheck import arg_instance, arg_int, arg_str, result_dict
from separator.job_checks import (
    RESIDUE_REDISTRIBUTION as _RESIDUE_REDISTRIBUTION,
    check_algorithm,
    check_job,
    check_opened_outputs_distinct,
    release_job_model_files,
)
from separator.master_audio import (  # noqa: F401  (the master-reading functions are the host's too)
    SAMPLE_RATE,
    get_audio_info,
    iter_disk_chunk_ranges,
    read_audio_chunk,
)
from separator.chunk_seams import (  # noqa: F401  (the seam functions are the host's too)
    DISK_CHUNK_OVERLAP_SECONDS,
    chunk_frames,
    create_crossfade_weights,
    plan_chunks,
    prepare_chunk_for_write,
)
from separator.stem_files import (
    SampleDamage,
    close_sound_files,
    flush_held_tails,
    lost_output,
    open_outputs,
    output_identities,
    write_chunk_stems,
)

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


DISK_CHUNK_SECONDS = 300

_OOM_MARKERS = (
    "not enough gpu video memory",
    "out of memory",
    "could not allocate tensor",
    "video memory available",
)

# The job that runs holds the place (``separator.job_state``, which also
# registers the engine's fork handler) while it runs.  A second job in
# the process is refused, never made to wait: the cached networks and their
# spectral processors serve one job at a time.  ``setdefault`` takes the place
# or finds it taken in one step, and a job gives it back with operators alone:
# the interpreter raises Ctrl-C's KeyboardInterrupt only at a call, a
# function's start or a loop's jump, so none can fall between a job's test of
# the place and its giving it back, nor between its taking the place and the
# ``try`` that gives it back.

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
    paths: it opens no file and leaves the running job alone.  A process
    forked while a job runs on another thread can run jobs of its own.

    However the job ends, the next job can start as soon as this returns or
    raises, and the memory that malloc kept for it goes back to the system
    first.  A failed job's traceback would keep its frames, and the audio and
    tensors they hold, alive for as long as the host keeps the error: the
    local variables of the job's own frames are dropped (the host's code
    keeps its frames as they were, however the job reached it: the status
    callback, the host's ``sys.stdout``, its settings mapping; the error and
    its traceback pass on unchanged otherwise), and the model caches are
    emptied as at the end of a finished job, so that memory goes too and the
    next job loads its models anew.  The model files the job's check kept
    for its loads (open checkpoints, the Demucs copies) are released.  A
    Ctrl-C during this clean-up does not cut it short: every step (the
    files closed, the frames and caches cleared, the model files released,
    the heap trimmed) runs to its end, and the first interrupt is raised
    then.

    The job draws its random numbers from generators of its own, copies of
    Python's and torch's as the host left them when it started
    (``separator.helpers.job_generators``): a host that seeds them before
    the job gets the same stems every time, and finds them as it left them
    after, whatever its other threads draw meanwhile.
    """
    job = (threading.get_ident(), object())
    # Whether a Ctrl-C of this job (its clean-up's included) is what ends it:
    # the clean-up then raises nothing of its own over it.  It is told by
    # ``except`` clauses alone, which no interrupt can come between: the
    # exception the interpreter handles may be the host's own.
    interrupted = False
    try:
        if _running_job.setdefault(_JOB, job) is job:
            try:
                try:
                    job_generators.take_host_copies()
                    return _generate_stems(wav_tmp_paths, settings, status_callback, disk_chunk_seconds)
                except KeyboardInterrupt:
                    interrupted = True
                    raise
            except BaseException as error:
                finish((clear_engine_frames, error.__traceback__), (_clear_model_caches,), interrupted=interrupted)
                raise
    except KeyboardInterrupt:
        interrupted = True
        raise
    finally:
        # Each step of the clean-up runs to its end, a Ctrl-C during it
        # included (``finish``).  The job's generators go first, with an
        # operator alone, so that no Ctrl-C leaves them on the host's thread.
        # The place is given back whatever the release raises, with operators
        # alone, and only after the model files this job kept are released,
        # so that a job started next keeps its own.  A Ctrl-C at the very
        # start of ``finish``, before its first step, would skip the release:
        # it is run once more then.
        if _JOB in _running_job and _running_job[_JOB] is job:
            job_generators.on_thread.generators = None
            try:
                finish((release_job_model_files,), interrupted=interrupted)
            except KeyboardInterrupt:
                interrupted = True
                finish((release_job_model_files,), interrupted=True)
                raise
            finally:
                del _running_job[_JOB]
                finish((release_freed_memory,), interrupted=interrupted)
    report_status(status_callback, 0, _JOB_RUNNING_MESSAGE, JobStatus.FAILED)
    raise RuntimeError(_JOB_RUNNING_MESSAGE)


def _generate_stems(
    wav_tmp_paths: WavTmpPaths, settings: Settings, status_callback: StatusUpdateCallback, disk_chunk_seconds: int
) -> Dict[str, str]:
    """The job of ``process_stem_generation``, whose arguments it takes.

    Every refusal (paths, master, algorithm, model files) comes before an
    output file is created, so a refused job leaves every file as it found it.
    "completed" comes only when every output path still names the file
    written to it; a path whose file went (its folder removed during the job,
    say) or was replaced makes the job "failed", naming that path.
    """
    requested_chunk_seconds = disk_chunk_seconds
    disk_chunk_seconds = arg_int("disk_chunk_seconds", disk_chunk_seconds)
    if disk_chunk_seconds < 1:
        raise ValueError(f"disk_chunk_seconds must be at least 1, got {requested_chunk_seconds!r}")

    start = check_job(wav_tmp_paths, settings, status_callback, chunk_frames(disk_chunk_seconds))
    device = start.device
    master = start.master
    del start
    output_files = {}
    interrupted = False  # whether the job ends on its own Ctrl-C, which the closes then let go on
    try:
        plan = plan_chunks(master.frames, disk_chunk_seconds)
        num_chunks = len(plan.ranges)
        held_tails = {stem_name: None for stem_name in STEM_NAMES}
        damage = SampleDamage()
        open_outputs(output_files, wav_tmp_paths, master.channels)
        check_opened_outputs_distinct(wav_tmp_paths)
        written = output_identities(wav_tmp_paths)

        for chunk_idx, (chunk_start, chunk_end) in enumerate(plan.ranges):
            chunk_label = f"{chunk_idx + 1}/{num_chunks}"
            print("\n" + "=" * 60)
            print(
                f"Processing disk chunk {chunk_label}: frames {chunk_start}-{chunk_end} "
                f"({chunk_end - chunk_start} input frames)"
            )
            print("=" * 60)

            waveform = master.read_chunk(chunk_label, chunk_start, chunk_end)
            print(f"Read and prepared chunk: shape={waveform.shape}")

            progress_base = (chunk_idx / max(1, num_chunks)) * 97.0
            progress_range = 97.0 / max(1, num_chunks)
            progress_callback = _chunk_progress_callback(status_callback, chunk_label, progress_base, progress_range)
            stems_separated, device = _separate_with_fallback(
                waveform, settings, device, progress_callback, status_callback, chunk_label, progress_base
            )
            del waveform
            cleanup_memory()

            write_chunk_stems(stems_separated, held_tails, output_files, plan, chunk_idx == num_chunks - 1, damage)
            del stems_separated
            cleanup_memory()
            print(f"Chunk {chunk_label} completed")

        flush_held_tails(held_tails, output_files, damage)
    except KeyboardInterrupt:
        interrupted = True
        raise
    finally:
        close_sound_files(*output_files.values(), master.file, interrupted=interrupted)

    damage.report()
    del held_tails
    _clear_model_caches()
    print(f"\nAll {num_chunks} chunks processed successfully")
    lost = lost_output(wav_tmp_paths, written)
    if lost is not None:
        message = f"Output file for '{lost}' is no longer at its path: {os.fsdecode(wav_tmp_paths[lost])}"
        report_status(status_callback, 0, message, JobStatus.FAILED)
        raise FileNotFoundError(message)
    report_status(status_callback, 100, "Stem generation completed successfully!", JobStatus.COMPLETED)
    return result_dict(wav_tmp_paths)


# ---------------------------------------------------------------------------
# The chunk loop
# ---------------------------------------------------------------------------

def _chunk_progress_callback(
    status_callback: StatusUpdateCallback, chunk_label: str, progress_base: float, progress_range: float
) -> Callable[[float], None]:
    """Map a chunk's 0..100 progress onto the job's 3..99."""

    def chunk_progress_callback(progress: float) -> None:
        overall_progress = progress_base + (float(progress) / 100.0) * progress_range
        report_status(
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
    report_status(
        status_callback,
        min(99, int(3 + progress_base)),
        f"DirectML ran out of memory on chunk {chunk_label}; retrying on CPU...",
        JobStatus.PROCESSING,
    )
    _clear_model_caches()
    device = "cpu"
    print("Switched processing device to CPU for the remainder of the job")
    return process_chunk_stems(waveform, settings, device, progress_callback), device


def _is_directml_device(device: str) -> bool:
    """Whether a device string names a DirectML device."""
    return arg_str("device", device).lower().startswith("privateuseone")


def _is_directml_oom_error(error: BaseException) -> bool:
    """Whether an exception's text reports that device memory ran out."""
    error_message = str(arg_instance("error", error, BaseException)).lower()
    return any(marker in error_message for marker in _OOM_MARKERS)


def _clear_model_caches() -> None:
    clear_bs_rof_cache()
    clear_mel_band_cache()
    clear_demucs_cache()
    cleanup_memory()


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
        check_algorithm(algorithm)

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
