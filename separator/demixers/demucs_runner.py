"""Demucs demixer (placeholder until the demixing module lands)."""
from typing import TypedDict


class DemucsStems(TypedDict):
    drums: "np.ndarray"
    bass: "np.ndarray"
    other: "np.ndarray"
    vocals: "np.ndarray"


def demucs_runner_all(mix, device) -> DemucsStems:
    raise NotImplementedError("demucs_runner_all")


def clear_demucs_cache() -> None:
    pass
