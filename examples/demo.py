"""Run one whole separation job on a generated song.

Makes a short synthetic song, turns it into the master WAV with ``wavcast``,
makes random-weight checkpoints at the shipped sizes of both RoFormer families
and a small Demucs model (once; later runs reuse them), then separates the
master with the example host.

    python examples/demo.py --wavcast build/converter/wavcast [--work build/demo] [--out demo-out]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import model_files  # noqa: E402
import host  # noqa: E402
from make_song import SAMPLE_RATE, make_song  # noqa: E402


def asset_paths(work: Path) -> dict[str, Path]:
    return {
        "bs": work / "checkpoints" / "band_split_random.ckpt",
        "mel": work / "checkpoints" / "mel_band_random.ckpt",
        "demucs": work / "demucs_models",
    }


def build_assets(paths: dict[str, Path]) -> None:
    """Checkpoints and the Demucs model folder, made on the first run only.

    The engine reads its environment when its modules are first imported, so
    the caller sets the variables before this imports any of them.
    """
    from separator.demixers.demucs_runner import model_ids
    from separator.models.qev.melsplit_model import melsplit_model_config
    from separator.models.qev.stripe_model import stripe_model_config
    from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
    from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT

    if not paths["bs"].exists():
        print("Making a random-weight band-split checkpoint at the shipped size...")
        model_files.save_random_checkpoint(StripeNetNoSTFT, stripe_model_config["model"], paths["bs"], seed=1)
    if not paths["mel"].exists():
        print("Making a random-weight mel-band checkpoint at the shipped size...")
        model_files.save_random_checkpoint(MelsplitNetNoSTFT, melsplit_model_config["model"], paths["mel"], seed=2)
    for signature in sorted(set(model_ids.values())):
        if not (paths["demucs"] / f"{signature}.th").exists():
            model_files.save_demucs_model(paths["demucs"], signature, seed=3)


def main() -> int:
    parser = argparse.ArgumentParser(description="Separate a generated song with locally made models.")
    parser.add_argument("--wavcast", type=Path, required=True, help="the built wavcast program")
    parser.add_argument("--work", type=Path, default=Path("build/demo"), help="folder for the song and models")
    parser.add_argument("--out", type=Path, default=Path("demo-out"), help="folder for the five stems")
    parser.add_argument("--seconds", type=float, default=10.0, help="song length in seconds")
    args = parser.parse_args()

    args.work.mkdir(parents=True, exist_ok=True)
    song = args.work / "song.wav"
    master = args.work / "master.wav"
    import soundfile as sf

    sf.write(song, make_song(args.seconds), SAMPLE_RATE, subtype="PCM_24")
    print(f"Generated a {args.seconds:.0f} s song: {song}")
    subprocess.run([str(args.wavcast), "-i", str(song), "-o", str(master)], check=True)

    paths = asset_paths(args.work.resolve())
    os.environ["BS_ROF_CHECKPOINT"] = str(paths["bs"])
    os.environ["MELSPLIT_NET_CHECKPOINT"] = str(paths["mel"])
    os.environ["DEMUCS_MODELS_PATH"] = str(paths["demucs"])
    build_assets(paths)
    print("\nNo trained weights ship with this project: the models below hold random weights,")
    print("so the stems show the machinery at work, not a real separation.\n")
    return host.main([
        str(master), str(args.out),
        "--bs-checkpoint", str(paths["bs"]),
        "--mel-checkpoint", str(paths["mel"]),
        "--demucs-models", str(paths["demucs"]),
        "--algorithm", "mel_bs_hybrid_vocals",
        "--residue", "ai_distribute_on_drums_and_other",
        "--device", "auto",
    ])


if __name__ == "__main__":
    sys.exit(main())
