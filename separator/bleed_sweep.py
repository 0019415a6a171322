"""Residue clean-up (placeholder until the post-processing module lands)."""


def bleed_sweep(y, device=None):
    raise NotImplementedError("bleed_sweep")
