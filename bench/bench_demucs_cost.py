"""The work of a second of audio for the Demucs library's model shapes, counted as the check counts it.

Builds each shape the library's training configuration and its grids give
its released models (the classes' defaults are the configuration's; the
grids vary the transformer's layers, its bottom channels, the DConv mode and
the training segment), on the meta device, and runs the check's count of
one segment as the library cuts the mix (``separator.checks.demucs_cost``):
operations (two per multiply-add) and an LSTM's sequential steps per second
of audio, the calls the count makes, the peak of the segment's live tensors
(weights included) and its largest tensor, and the time the count takes
(the released shapes counted without the bound on calls).  Then the same for
hostile and user-trained shapes, under the bound.

    .venv/bin/python bench/bench_demucs_cost.py
"""

from __future__ import annotations

import sys
import time
from fractions import Fraction
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from demucs.demucs import Demucs  # noqa: E402
from demucs.hdemucs import HDemucs  # noqa: E402
from demucs.htdemucs import HTDemucs  # noqa: E402

from separator.checks import demucs_cost  # noqa: E402

FOUR = ["drums", "bass", "other", "vocals"]
SIX = FOUR + ["guitar", "piano"]
# The released transformer's own segment: its 10 s training excerpt less the 12 % the pitch change and
# the shift take; the grids' longest training segment is 15 s.
HT_SEGMENT = Fraction(39, 5)
REAL = {
    "htdemucs (class defaults)": (HTDemucs, dict(sources=FOUR), HT_SEGMENT),
    "htdemucs, DConv in both (mmi grid)": (HTDemucs, dict(sources=FOUR, dconv_mode=3), HT_SEGMENT),
    "htdemucs_6s": (HTDemucs, dict(sources=SIX, dconv_mode=3), HT_SEGMENT),
    "htdemucs, 7 layers, 512 bottom": (HTDemucs, dict(sources=FOUR, dconv_mode=3, t_layers=7,
                                                      bottom_channels=512), HT_SEGMENT),
    "htdemucs, 7 layers, 512 bottom, 15 s": (HTDemucs, dict(sources=FOUR, dconv_mode=3, t_layers=7,
                                                            bottom_channels=512), 15),
    "htdemucs, 5 layers, 15 s": (HTDemucs, dict(sources=FOUR, dconv_mode=3), 15),
    "htdemucs, 7 layers, 512 bottom, 18 s (mmi_ft grid)": (HTDemucs, dict(sources=FOUR, dconv_mode=3, t_layers=7,
                                                                         bottom_channels=512), 18),
    "hdemucs_mmi / mdx hybrid (hdemucs config), 44 s": (HDemucs, dict(sources=FOUR), 44),
    "mdx time-only (demucs config), 44 s": (Demucs, dict(sources=FOUR), 44),
    "Demucs v2 (repro base: no DConv, 2 LSTM), 44 s": (Demucs, dict(sources=FOUR, dconv_mode=0, gelu=False,
                                                                   lstm_layers=2), 44),
    "demucs ablation (attn, lstm at 10, 2 LSTM), 44 s": (Demucs, dict(sources=FOUR, dconv_attn=10, dconv_lstm=10,
                                                                     lstm_layers=2), 44),
    "demucs48 (48 channels), 44 s": (Demucs, dict(sources=FOUR, channels=48), 44),
    # The training recipe saves a model at four times its training excerpt: 8 s for an excerpt of 2 s.
    "hdemucs (hdemucs config), 8 s": (HDemucs, dict(sources=FOUR), 8),
    "demucs (demucs config), 8 s": (Demucs, dict(sources=FOUR), 8),
    "hdemucs (hdemucs config), 2 s": (HDemucs, dict(sources=FOUR), 2),
    "Demucs v2, depth 5, 44 s": (Demucs, dict(sources=FOUR, dconv_mode=0, gelu=False, lstm_layers=2, depth=5), 44),
}
DEMO = dict(sources=FOUR, channels=4, depth=2, nfft=512, t_layers=1, t_heads=1, dconv_depth=1, dconv_comp=2)
HOSTILE = {f"demo package, {segment} s": (HTDemucs, DEMO, segment) for segment in (1, 7.8, 10, 20, 30, 180)}
HOSTILE.update({f"demo package, two heads, {segment} s": (HTDemucs, dict(DEMO, t_heads=2), segment)
                for segment in (1, 10, 30)})
BEST_TH = dict(sources=FOUR, dconv_mode=3, bottom_channels=512)
HOSTILE.update({
    "htdemucs at 30 s": (HTDemucs, dict(sources=FOUR), 30),
    "htdemucs at 60 s (a training run's best.th)": (HTDemucs, dict(sources=FOUR), 60),
    "htdemucs, 7 layers, 512 bottom, 72 s (best.th)": (HTDemucs, dict(BEST_TH, t_layers=7), 72),
    "htdemucs, 8 layers, 512 bottom, 72 s (best.th)": (HTDemucs, dict(BEST_TH, t_layers=8), 72),
    "user: htdemucs 8 layers, depth 5, 64 channels, 8 sources, 48 kHz, nfft 8192, 15 s": (
        HTDemucs, dict(BEST_TH, t_layers=8, depth=5, channels=64, samplerate=48000, nfft=8192,
                       sources=SIX + ["s7", "s8"]), 15),
    "user: Demucs v2, 100 channels, 44 s": (Demucs, dict(sources=FOUR, channels=100, dconv_mode=0, gelu=False,
                                                         lstm_layers=2), 44),
    "hdemucs at 180 s": (HDemucs, dict(sources=FOUR), 180),
    "demucs at 180 s": (Demucs, dict(sources=FOUR), 180),
    "mdx (demucs config) at 10 s": (Demucs, dict(sources=FOUR), 10),
    "mdx (demucs config) at 7.8 s": (Demucs, dict(sources=FOUR), HT_SEGMENT),
    "HDemucs Wiener windows, nfft 16, 192 kHz, 180 s": (HDemucs, dict(sources=FOUR, cac=False, wiener_iters=0,
                                                                      nfft=16, samplerate=192000, channels=4,
                                                                      depth=2), 180),
    "Demucs stride 1, BLSTM in 160 DConv layers, 1 s": (Demucs, dict(sources=FOUR, stride=1, kernel_size=1, depth=10,
                                                                    dconv_depth=8, dconv_lstm=0, dconv_attn=64,
                                                                    growth=1, channels=8, dconv_comp=2), 1),
    "Demucs v2, 96 channels, 6 LSTM layers, 44 s": (Demucs, dict(sources=FOUR, channels=96, dconv_mode=0, gelu=False,
                                                                 lstm_layers=6), 44),
    "Demucs v2, 96 channels, 7 LSTM layers, 44 s": (Demucs, dict(sources=FOUR, channels=96, dconv_mode=0, gelu=False,
                                                                 lstm_layers=7), 44),
    "Demucs, 8-unit LSTM of 8 layers after a stride of 1, 1 s": (Demucs, dict(sources=FOUR, stride=1, kernel_size=1,
                                                                            depth=1, channels=8, lstm_layers=8), 1),
    "Demucs, 64-unit LSTM of 8 layers after a stride of 1, 1 s": (Demucs, dict(sources=FOUR, stride=1, kernel_size=1,
                                                                             depth=1, channels=64, lstm_layers=8), 1),
    "Demucs stride 1, depth 4, 1 s": (Demucs, dict(sources=FOUR, stride=1, depth=4), 1),
    "Demucs, local attention from layer 1, 10 s": (Demucs, dict(sources=FOUR, dconv_attn=1), 10),
    "demo package, scaled embedding of 50 positions, 1 s": (HTDemucs, dict(DEMO, t_emb="scaled",
                                                                          t_max_positions=50), 1),
})


def measure(table: dict, max_calls: int | None = None) -> tuple[float, float, float, int]:
    largest = [0.0, 0.0, 0.0, 0]
    for name, (klass, kwargs, segment) in table.items():
        with torch.device("meta"):
            model = klass(segment=segment, **kwargs)
        start = time.perf_counter()
        fault = None
        try:
            cost = demucs_cost.run_cost(model, segment, max_calls=max_calls)
        except Exception as error:  # noqa: BLE001  (printed)
            cost = demucs_cost.RunCost(*[float("nan")] * len(demucs_cost.RunCost._fields))
            fault = f"{type(error).__name__}: {error}"[:80]
        elapsed = time.perf_counter() - start
        verdict = demucs_cost.run_fault(model, segment) if fault is None else fault
        if fault is None:
            largest = [max(largest[0], cost.operations), max(largest[1], cost.sequential_steps),
                       max(largest[2], cost.seconds), max(largest[3], cost.calls)]
        print(f"| {name} | {float(segment):.1f} | {cost.operations / 1e9:.1f} | {cost.sequential_steps:.0f} | "
              f"{cost.seconds:.3f} | {cost.calls} | {cost.peak_bytes / 2**30:.2f} | {cost.largest_bytes / 2**30:.2f} | "
              f"{elapsed * 1000:.0f} | {verdict[:90] if verdict else 'accepted'} |")
    return largest[0], largest[1], largest[2], largest[3]


def main() -> None:
    header = ("| shape | segment (s) | G operations / s of audio | sequential steps / s of audio | "
              "predicted s / s of audio | calls | peak GiB | largest GiB | count (ms) | verdict |\n"
              "|---|---|---|---|---|---|---|---|---|---|")
    print(header)
    operations, steps, seconds, calls = measure(REAL, 1 << 40)
    print(f"\nlargest real: {operations / 1e9:.1f} G operations, {steps:.1f} sequential steps and {seconds:.3f} s "
          f"a second, {calls} calls; bounds: {demucs_cost.COST_MARGIN} x "
          f"{demucs_cost.REAL_OPERATIONS_PER_SECOND / 1e9:.1f} G, "
          f"{demucs_cost.COST_MARGIN} x {demucs_cost.REAL_SECONDS:.3f} s, "
          f"{demucs_cost.CALL_MARGIN} x {demucs_cost.REAL_CALLS} calls\n")
    print(header)
    measure(HOSTILE)


if __name__ == "__main__":
    main()
