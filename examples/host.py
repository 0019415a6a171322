"""Example host: separate a 44.1 kHz stereo WAV into five stems with the engine.

The engine reads its checkpoint locations from the environment once, when it
is imported, so this script sets them first and only then imports
``separator.split_engine``, as every host must.

    python examples/host.py MASTER.wav OUT_DIR \\
        --bs-checkpoint bs.ckpt --mel-checkpoint mel.ckpt --demucs-models DIR
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import numpy as np
import soundfile as sf

ALGORITHMS = ("mel_bs_hybrid_vocals", "bs_roformer", "mel_vocals_bs_others")
# The checkpoint that each variable names, its family, and the algorithms that read it.
CHECKPOINTS = {
    "BS_ROF_CHECKPOINT": ("band-split checkpoint", "band-split", ALGORITHMS),
    "MELSPLIT_NET_CHECKPOINT": ("mel-band checkpoint", "mel-band", ("mel_bs_hybrid_vocals", "mel_vocals_bs_others")),
}
RESIDUE_CHOICES = ("ai_distribute_on_drums_and_other", "none")
STEMS = ("drums", "bass", "other", "vocals", "instrumental")
PCM16_STEP = 1.0 / 32768.0


class ProgressBar:
    """Draws the job's progress on standard error: one redrawn line on a terminal, a line per step otherwise.

    Within a chunk each network reports its own windows, and the engine's
    figure can step back when the next one starts; the bar keeps the highest.
    """

    def __init__(self, width: int = 40, stream=sys.stderr):
        self.width = width
        self.stream = stream
        self.tty = stream.isatty()
        self.last = None
        self.highest = 0
        self.line_open = False

    def __call__(self, progress: int, message: str, status: str) -> None:
        progress = self.highest = max(self.highest, progress)
        filled = self.width * progress // 100
        line = f"[{'#' * filled}{'.' * (self.width - filled)}] {progress:3d}% {status}: {message}"
        if self.tty:
            self.line_open = status == "processing"
            self.stream.write("\r" + line.ljust(120)[:120] + ("" if self.line_open else "\n"))
        elif (progress // 5, message, status) != self.last:
            self.stream.write(line + "\n")
        self.last = (progress // 5, message, status)
        self.stream.flush()

    def end_line(self) -> None:
        """Leave a redrawn line that is still open, so that what follows starts on a line of its own."""
        if self.line_open:
            self.stream.write("\n")
            self.line_open = False


def stem_table(paths: dict) -> list[tuple[str, float, float, float]]:
    """(stem, duration in seconds, peak dBFS, RMS dBFS) for each written stem."""
    rows = []
    for stem in STEMS:
        data, rate = sf.read(paths[stem], dtype="float64")
        peak = float(np.max(np.abs(data))) if data.size else 0.0
        rms = float(np.sqrt(np.mean(data**2))) if data.size else 0.0
        rows.append((stem, len(data) / rate, _db(peak), _db(rms)))
    return rows


def _db(value: float) -> float:
    return 20.0 * np.log10(max(value, 1e-10))


def vocals_plus_instrumental_error(paths: dict) -> float:
    """Largest deviation of vocals + instrumental from the master, in 16-bit steps.

    libsndfile stores a float stem by rounding down to the 16-bit step below,
    so each stem read back lies less than one step under the value computed
    and the two together less than two steps under the master (plus float32
    rounding in the engine's subtraction, far below a step).
    """
    master, _ = sf.read(paths["master"], dtype="float64")
    vocals, _ = sf.read(paths["vocals"], dtype="float64")
    instrumental, _ = sf.read(paths["instrumental"], dtype="float64")
    return float(np.max(np.abs(vocals + instrumental - master), initial=0.0)) / PCM16_STEP


class _ArgumentParser(argparse.ArgumentParser):
    """Reports a bad option in one line and exits with status 1, as the host does for every other problem."""

    def error(self, message: str):
        self.exit(1, f"{self.prog}: error: {message}\n")


# What a user can cause: a missing, unreadable or refused master, a path that
# cannot be written, a missing model file.  Anything else is a fault of the
# program and keeps its traceback.
_USER_ERRORS = (OSError, ValueError, sf.SoundFileError)


def main(argv: list[str] | None = None) -> int:
    parser = _ArgumentParser(description="Separate a 44.1 kHz stereo WAV into five stems.")
    parser.add_argument("master", type=Path, help="input WAV, 44,100 Hz stereo")
    parser.add_argument("out_dir", type=Path, help="folder for drums, bass, other, vocals and instrumental WAVs")
    parser.add_argument("--bs-checkpoint", help="band-split checkpoint (default: $BS_ROF_CHECKPOINT)")
    parser.add_argument("--mel-checkpoint", help="mel-band checkpoint (default: $MELSPLIT_NET_CHECKPOINT)")
    parser.add_argument("--demucs-models", help="Demucs model folder (default: $DEMUCS_MODELS_PATH)")
    parser.add_argument("--algorithm", choices=ALGORITHMS, default="mel_bs_hybrid_vocals")
    parser.add_argument("--residue", choices=RESIDUE_CHOICES, default="ai_distribute_on_drums_and_other",
                        help="hand the unexplained residue back to the stems, or not")
    parser.add_argument("--device", default="auto", help='"auto", "cpu", or a device string such as "cuda:0"')
    parser.add_argument("--disk-chunk-seconds", type=int, default=300)
    args = parser.parse_args(argv)

    progress = ProgressBar()
    try:
        return _run(args, progress)
    except _USER_ERRORS as error:
        progress.end_line()
        problem = " ".join(str(error).split()) or type(error).__name__
        print(f"{parser.prog}: error: {problem}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        progress.end_line()
        print(f"{parser.prog}: interrupted", file=sys.stderr)
        return 130


def _check_model_files(args: argparse.Namespace) -> None:
    """Refuse a missing or unreadable checkpoint before the job starts.

    The engine refuses such a checkpoint too, before it opens its outputs,
    after it has looked at the master; the host names it first.  Each
    checkpoint the algorithm reads goes through the engine's own check of its
    family's checkpoint (as its load reads it, within bounds, its weights held
    to the family's network before its records are read), so no file costs
    the host more than it costs the engine, and every fault of one is a
    ``ValueError`` naming the file.
    """
    from separator.checks.models import check_family_checkpoint

    for variable, (label, family, algorithms) in CHECKPOINTS.items():
        path = os.environ.get(variable)
        if path is not None and args.algorithm in algorithms:
            check_family_checkpoint(family, path, label)  # the engine names an unset variable when it needs it


def _run(args: argparse.Namespace, progress: ProgressBar) -> int:
    for variable, value in (("BS_ROF_CHECKPOINT", args.bs_checkpoint),
                            ("MELSPLIT_NET_CHECKPOINT", args.mel_checkpoint),
                            ("DEMUCS_MODELS_PATH", args.demucs_models)):
        if value is not None:
            # Made absolute without failing on a loop of links: the check below names the file instead.
            os.environ[variable] = os.path.realpath(value)
    _check_model_files(args)

    from separator.split_engine import process_stem_generation  # after the environment is set

    args.out_dir.mkdir(parents=True, exist_ok=True)
    paths = {"master": str(args.master)}
    paths.update({stem: str(args.out_dir / f"{stem}.wav") for stem in STEMS})
    settings = {
        "algorithm": args.algorithm,
        "device": args.device,
        "nullifySum": None if args.residue == "none" else args.residue,
    }
    try:
        process_stem_generation(paths, settings, progress, disk_chunk_seconds=args.disk_chunk_seconds)
    except TypeError as error:
        # The engine checks the master first, then refuses an unset model folder with a TypeError.
        if settings["nullifySum"] is not None and "DEMUCS_MODELS_PATH" not in os.environ and (
                "DEMUCS_MODELS_PATH" in str(error)):
            raise ValueError("the residue step needs the Demucs model folder: give --demucs-models or set "
                             "DEMUCS_MODELS_PATH (or turn the step off with --residue none)") from None
        raise

    print(f"\n{'stem':<13} {'seconds':>8} {'peak dBFS':>10} {'RMS dBFS':>9}")
    for stem, seconds, peak, rms in stem_table(paths):
        print(f"{stem:<13} {seconds:8.2f} {peak:10.1f} {rms:9.1f}")
    error = vocals_plus_instrumental_error(paths)
    ok = error < 2.01
    print(f"\nvocals + instrumental = master within 16-bit rounding: {'yes' if ok else 'NO'} "
          f"(largest difference {error:.2f} steps of 16 bits)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
