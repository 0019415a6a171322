"""Chunked overlap-add inference and small model and batch utilities.

``demix`` runs a separation model over a whole mix: it cuts the mix into
overlapping windows, batches them through the model and overlap-adds the
weighted window outputs into one estimate per instrument.
"""

from __future__ import annotations

import time
from typing import Any, Callable

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from ml_collections import ConfigDict
from tqdm.auto import tqdm

from separator.helpers.job_generators import dither_like
from separator.helpers.mem_relief import cleanup_memory
from separator.utils.argcheck import RESULT_TYPE_MESSAGE, arg_int, arg_str, arg_type_error

# Hop between window starts in the generic mode, as a fraction of the window.
_GENERIC_STEP_RATIO = 0.98
# Dither mixed into every batch before the model call.
_DITHER_SCALE = 1e-6
_SIGNAL_SCALE = 0.999999
# Memory is released whenever the next window start is a multiple of this many windows.
_CLEANUP_EVERY_WINDOWS = 10


def _ignore_progress(_progress: float) -> None:
    """Default progress callback: accepts one value and does nothing."""


def prefer_target_instrument(config: ConfigDict) -> list | None:
    """Instrument names the model produces: the target instrument alone when set."""
    training = config.training
    target = training.get("target_instrument", None)
    if target:
        return [target]
    instruments = training.instruments
    if instruments is not None and type(instruments) is not list:
        raise TypeError(RESULT_TYPE_MESSAGE % ("list", type(instruments).__name__))
    return instruments


def demix(
    config: ConfigDict,
    model: nn.Module,
    mix: torch.Tensor,
    device: str,
    model_type: str,
    pbar: bool = False,
    progress_callback_fn: Callable[[float], Any] = _ignore_progress,
) -> dict[str, np.ndarray] | np.ndarray:
    """Separate ``mix`` (channels, samples) with ``model`` by windowed overlap-add.

    Returns a dictionary from instrument name to a float32 array (channels, samples)
    as long as the input; a demucs-mode model with at most one instrument gets the
    (instruments, channels, samples) array itself.
    """
    arg_str("model_type", model_type)

    if device == "cpu":
        mix = mix.to(device="cpu", dtype=torch.float32)
    else:
        mix = mix.to(device=device, dtype=torch.float16)

    generic = model_type != "htdemucs"
    if generic:
        chunk_size = config.audio.chunk_size
        num_instruments = len(prefer_target_instrument(config))
        step = int(chunk_size * _GENERIC_STEP_RATIO)
        if step < 1:
            raise ValueError(
                f"audio.chunk_size {chunk_size} gives a hop of {step} samples between windows; "
                "the hop must be at least one sample"
            )
        fade_size = chunk_size // 10
        border = chunk_size - step
        length_init = mix.shape[-1]
        windowing_array = torch.hann_window(chunk_size)
        padded = length_init > 2 * border and border > 0
        if padded:
            mix = F.pad(mix, (border, border), mode="reflect")
    else:
        chunk_size = _whole_samples(config.training.samplerate * config.training.segment)
        num_instruments = len(config.training.instruments)
        num_overlap = config.inference.num_overlap
        step = chunk_size // num_overlap if num_overlap else 0
        if step < 1:
            raise ValueError(
                f"{chunk_size} samples per segment with inference.num_overlap {num_overlap} give a hop of "
                f"{step} samples between windows; the hop must be at least one sample"
            )
        padded = False

    batch_size = config.inference.batch_size
    model.eval()

    with torch.no_grad():
        total_len = mix.shape[-1]
        req_shape = (num_instruments,) + tuple(mix.shape)
        result = torch.zeros(req_shape, dtype=torch.float32)
        counter = torch.zeros(req_shape, dtype=torch.float32)
        i = 0
        batch_data: list[torch.Tensor] = []
        batch_locations: list[tuple[int, int]] = []
        progress_bar = (
            tqdm(total=total_len, desc="Processing audio chunks", leave=False) if pbar else None
        )
        progress_callback_fn(0.0)

        while i < total_len:
            part = mix[:, i : i + chunk_size]
            chunk_len = part.shape[-1]
            pad_mode = "reflect" if generic and chunk_len > chunk_size // 2 else "constant"
            part = F.pad(part, (0, chunk_size - chunk_len), mode=pad_mode, value=0)
            batch_data.append(part)
            batch_locations.append((i, chunk_len))
            i += step

            if len(batch_data) >= batch_size or i >= total_len:
                arr = torch.stack(batch_data, dim=0)
                start_time = time.time()
                random_noise = dither_like(arr)
                x = model(random_noise * _DITHER_SCALE + arr * _SIGNAL_SCALE)
                end_time = time.time()
                print(f"Model execution time: {end_time - start_time:.4f} seconds", flush=True)
                print("=" * 50, flush=True)

                for j, (start, seg_len) in enumerate(batch_locations):
                    out = x[j][..., :seg_len].cpu()
                    if generic:
                        window = windowing_array[:seg_len].clone()
                        if start == 0:
                            window[:fade_size] = 1
                        elif start + seg_len >= total_len:
                            window[max(0, seg_len - fade_size) :] = 1
                        result[..., start : start + seg_len] += out * window
                        counter[..., start : start + seg_len] += window
                    else:
                        result[..., start : start + seg_len] += out
                        counter[..., start : start + seg_len] += 1.0

                batch_data.clear()
                batch_locations.clear()
                if i % (chunk_size * _CLEANUP_EVERY_WINDOWS) == 0:
                    cleanup_memory()

            if progress_bar is not None:
                progress_bar.update(step)
            progress_callback_fn(i / total_len * 100.0)

        if progress_bar is not None:
            progress_bar.close()
        progress_callback_fn(100.0)

        estimated_sources = (result / counter).cpu().numpy()
        np.nan_to_num(estimated_sources, copy=False, nan=0.0)
        cleanup_memory()

        if padded:
            estimated_sources = estimated_sources[..., border:-border]

    if not generic:
        if num_instruments <= 1:
            return estimated_sources
        instruments = config.training.instruments
    else:
        instruments = prefer_target_instrument(config)
    return dict(zip(instruments, estimated_sources))


def _whole_samples(length: float) -> int:
    """A window length in samples, which must be a whole number."""
    samples = int(length)
    if samples != length:
        raise ValueError(f"window length of {length} samples is not a whole number of samples")
    return samples


def _is_mps_device(device: Any) -> bool:
    """Whether ``device`` (a string or a torch device) names the Apple GPU."""
    if isinstance(device, str):
        return "mps" in device.lower()
    if isinstance(device, torch.device):
        return device.type == "mps"
    return False


def initialize_model_and_device(model: nn.Module, device_ids: list) -> tuple[Any, nn.Module]:
    """Place ``model`` on the first CUDA device of ``device_ids`` (data-parallel over
    all of them when there are several), or on the CPU without CUDA."""
    if type(device_ids) is not list:
        raise arg_type_error("device_ids", "list", device_ids)
    if torch.cuda.is_available():
        device = torch.device(f"cuda:{device_ids[0]}")
        if len(device_ids) > 1:
            model = nn.DataParallel(model, device_ids=device_ids).to(device)
        else:
            model = model.to(device)
    else:
        device = "cpu"
        model = model.to(device)
        print("CUDA is not available. Running on CPU.")
    return device, model


def normalize_batch(x: torch.Tensor, y: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """Standardise ``x`` and ``y`` by the mean and standard deviation of ``x``."""
    mean = x.mean()
    std = x.std()
    if std != 0:
        x = (x - mean) / std
        y = (y - mean) / std
    return x, y


def _getWindowingArray(window_size: int, fade_size: int) -> torch.Tensor:
    """A window of ones with linear fades of ``fade_size`` values at both ends."""
    window_size = arg_int("window_size", window_size)
    fade_size = arg_int("fade_size", fade_size)
    fadein = torch.linspace(0, 1, fade_size)
    fadeout = torch.linspace(1, 0, fade_size)
    window = torch.ones(window_size)
    window[-fade_size:] = fadeout
    window[:fade_size] = fadein
    return window
