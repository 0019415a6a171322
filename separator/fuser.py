"""Fusion of two stem estimates (placeholder until the post-processing module lands)."""


def fuse_audio_sources(y1, y2, n_fft=4096, hop_length=None):
    raise NotImplementedError("fuse_audio_sources")
