"""Write a short synthetic stereo song: drums, a bass line, chords and a sung-like melody.

The song is only a test signal for the separation machinery: every part is
synthesised here, so the demo needs no recording.

    python examples/make_song.py OUT.wav [--seconds 16] [--seed 0]
"""

from __future__ import annotations

import argparse

import numpy as np
import soundfile as sf
from scipy.signal import lfilter

SAMPLE_RATE = 44100
BPM = 112.0


def _midi_to_hz(note: float) -> float:
    return 440.0 * 2.0 ** ((note - 69.0) / 12.0)


def _envelope(length: int, attack: float, decay: float) -> np.ndarray:
    t = np.arange(length) / SAMPLE_RATE
    return np.minimum(1.0, t / attack) * np.exp(-t / decay)


def _place(track: np.ndarray, start: int, sound: np.ndarray) -> None:
    end = min(track.size, start + sound.size)
    if end > start:
        track[start:end] += sound[: end - start]


def drums(n: int, rng: np.random.Generator) -> np.ndarray:
    beat = int(SAMPLE_RATE * 60.0 / BPM)
    out = np.zeros(n)
    kick_len = int(0.25 * SAMPLE_RATE)
    t = np.arange(kick_len) / SAMPLE_RATE
    kick = np.sin(2 * np.pi * (50.0 * t + 60.0 * (1 - np.exp(-t * 30)) / 30)) * _envelope(kick_len, 0.002, 0.08)
    snare = rng.standard_normal(int(0.18 * SAMPLE_RATE)) * _envelope(int(0.18 * SAMPLE_RATE), 0.001, 0.05)
    hat = np.diff(rng.standard_normal(int(0.05 * SAMPLE_RATE) + 1)) * _envelope(int(0.05 * SAMPLE_RATE), 0.0005, 0.012)
    for i, start in enumerate(range(0, n, beat)):
        _place(out, start, kick if i % 2 == 0 else 0.6 * snare)
        _place(out, start + beat // 2, 0.25 * hat)
    return out


def bass(n: int) -> np.ndarray:
    beat = int(SAMPLE_RATE * 60.0 / BPM)
    line = [36, 36, 43, 41, 38, 38, 43, 45]
    out = np.zeros(n)
    for i, start in enumerate(range(0, n, beat)):
        f = _midi_to_hz(line[i % len(line)])
        t = np.arange(beat) / SAMPLE_RATE
        phase = (f * t) % 1.0
        saw = 2.0 * phase - 1.0
        tone = lfilter([0.05], [1.0, -0.95], saw)  # soften the sawtooth
        _place(out, start, tone * _envelope(beat, 0.005, 0.35))
    return out


def chords(n: int) -> np.ndarray:
    bar = int(SAMPLE_RATE * 4 * 60.0 / BPM)
    progression = [(60, 64, 67), (57, 60, 64), (53, 57, 60), (55, 59, 62)]
    out = np.zeros(n)
    for i, start in enumerate(range(0, n, bar)):
        t = np.arange(bar) / SAMPLE_RATE
        tone = sum(np.sin(2 * np.pi * _midi_to_hz(m) * t) + 0.3 * np.sin(4 * np.pi * _midi_to_hz(m) * t)
                   for m in progression[i % len(progression)])
        _place(out, start, tone * _envelope(bar, 0.05, 1.5) / 3.0)
    return out


def voice(n: int) -> np.ndarray:
    """A glottal pulse train with vibrato through two vowel formants."""
    beat = int(SAMPLE_RATE * 60.0 / BPM)
    melody = [67, 69, 71, 72, 71, 69, 67, 64]
    vowels = [(700.0, 1200.0), (300.0, 2300.0), (500.0, 900.0)]
    out = np.zeros(n)
    for i, start in enumerate(range(0, n, 2 * beat)):
        length = 2 * beat
        t = np.arange(length) / SAMPLE_RATE
        f0 = _midi_to_hz(melody[i % len(melody)]) * (1.0 + 0.01 * np.sin(2 * np.pi * 5.5 * t))
        phase = np.cumsum(f0) / SAMPLE_RATE
        pulses = np.diff(np.floor(phase), prepend=0.0)
        sound = pulses
        for formant in vowels[i % len(vowels)]:
            r = np.exp(-np.pi * 80.0 / SAMPLE_RATE)
            theta = 2 * np.pi * formant / SAMPLE_RATE
            sound = lfilter([1.0 - r], [1.0, -2 * r * np.cos(theta), r * r], sound)
        _place(out, start, sound * _envelope(length, 0.04, 0.9))
    return out


def make_song(seconds: float, seed: int = 0) -> np.ndarray:
    """Return the song as float32 (samples, 2), peak 0.5."""
    n = int(seconds * SAMPLE_RATE)
    rng = np.random.default_rng(seed)
    parts = {  # (signal, pan from -1 left to 1 right, gain)
        "drums": (drums(n, rng), 0.0, 1.0),
        "bass": (bass(n), -0.1, 1.2),
        "chords": (chords(n), 0.5, 0.5),
        "voice": (voice(n), -0.2, 1.0),
    }
    mix = np.zeros((n, 2))
    for signal, pan, gain in parts.values():
        signal = gain * signal / max(1e-9, np.max(np.abs(signal)))
        mix[:, 0] += signal * np.sqrt((1.0 - pan) / 2.0)
        mix[:, 1] += signal * np.sqrt((1.0 + pan) / 2.0)
    return (0.5 * mix / np.max(np.abs(mix))).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="WAV file to write (24-bit, 44.1 kHz stereo)")
    parser.add_argument("--seconds", type=float, default=16.0)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    sf.write(args.output, make_song(args.seconds, args.seed), SAMPLE_RATE, subtype="PCM_24")
    print(f"Wrote {args.seconds:.1f} s song to {args.output}")


if __name__ == "__main__":
    main()
