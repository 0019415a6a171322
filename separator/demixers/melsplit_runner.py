"""Mel-band demixer (placeholder until the demixing module lands)."""


def melsplit_runner(mix, device, progress_callback_fn=lambda _: None):
    raise NotImplementedError("melsplit_runner")
