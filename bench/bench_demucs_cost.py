"""The work of a second of audio for the Demucs library's model shapes, counted as the check counts it.

Builds each shape the library's training configuration and its grids give
its released models (the classes' defaults are the configuration's; the
grids vary the transformer's layers, its bottom channels, the DConv mode and
the training segment), on the meta device, and runs the check's count of
one segment as the library cuts the mix (``separator.checks.demucs_cost``):
operations (two per multiply-add) and attention weights per second of audio,
and the time the count takes.  Then the same for hostile shapes: the demo
package's small transformer with longer segments.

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
}
DEMO = dict(sources=FOUR, channels=4, depth=2, nfft=512, t_layers=1, t_heads=1, dconv_depth=1, dconv_comp=2)
HOSTILE = {f"demo package, {segment} s": (HTDemucs, DEMO, segment) for segment in (1, 7.8, 10, 20, 30, 180)}
HOSTILE.update({
    "htdemucs at 30 s": (HTDemucs, dict(sources=FOUR), 30),
    "hdemucs at 180 s": (HDemucs, dict(sources=FOUR), 180),
    "demucs at 180 s": (Demucs, dict(sources=FOUR), 180),
})


def measure(table: dict) -> tuple[float, float]:
    largest = [0.0, 0.0]
    for name, (klass, kwargs, segment) in table.items():
        with torch.device("meta"):
            model = klass(segment=segment, **kwargs)
        start = time.perf_counter()
        fault = None
        try:
            operations, weights = demucs_cost.run_cost(model, segment)
        except Exception as error:  # noqa: BLE001  (printed)
            operations = weights = float("nan")
            fault = f"{type(error).__name__}: {error}"
        elapsed = time.perf_counter() - start
        verdict = demucs_cost.run_fault(model, segment) if fault is None else fault
        largest = [max(largest[0], operations), max(largest[1], weights)]
        print(f"| {name} | {float(segment):.1f} | {operations / 1e9:.1f} | {weights / 1e6:.0f} | "
              f"{elapsed * 1000:.0f} | {'refused' if verdict else 'accepted'} |")
    return largest[0], largest[1]


def main() -> None:
    header = ("| shape | segment (s) | G operations / s of audio | M attention weights / s of audio | "
              "count (ms) | verdict |\n|---|---|---|---|---|---|")
    print(header)
    operations, weights = measure(REAL)
    print(f"\nlargest real: {operations / 1e9:.1f} G operations, {weights / 1e6:.0f} M attention weights a second; "
          f"bounds: {demucs_cost.COST_MARGIN} x {demucs_cost.REAL_OPERATIONS_PER_SECOND / 1e9:.0f} G and "
          f"{demucs_cost.COST_MARGIN} x {demucs_cost.REAL_ATTENTION_WEIGHTS_PER_SECOND / 1e6:.0f} M\n")
    print(header)
    measure(HOSTILE)


if __name__ == "__main__":
    main()
