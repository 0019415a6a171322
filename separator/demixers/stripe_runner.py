"""Band-split demixer (placeholder until the demixing module lands)."""
from typing import TypedDict


class StemsDict(TypedDict):
    bass: "NDArray[np.floating]"
    drums: "NDArray[np.floating]"
    other: "NDArray[np.floating]"
    vocals: "NDArray[np.floating]"
    guitar: "NDArray[np.floating]"
    piano: "NDArray[np.floating]"


def stripe_runner(mix, device, progress_callback_fn=lambda _: None) -> StemsDict:
    raise NotImplementedError("stripe_runner")
