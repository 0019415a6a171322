"""Demucs packages whose arguments, segment or shapes go beyond the library's models, saved in its own form.

Each is the small package of ``examples/model_files.py`` (the library's
``get_state`` of a small HTDemucs, under its class and arguments), with its
arguments changed.
"""

from __future__ import annotations

from pathlib import Path

import torch
from demucs.demucs import Demucs
from demucs.hdemucs import HDemucs
from demucs.htdemucs import HTDemucs
from demucs.states import get_state

STEMS = ["drums", "bass", "other", "vocals"]
SMALL = dict(sources=STEMS, channels=4, depth=2, nfft=512, t_layers=1, t_heads=1, dconv_depth=1, dconv_comp=2,
             segment=1)
# Arguments whose constructor copies layers once per entry of ``multi_freqs``: minutes of building.
MANY_LAYER_COPIES = dict(multi_freqs=[0.001] * 100, multi_freqs_depth=4, dconv_depth=64, channels=8, growth=1,
                         depth=4, nfft=4096)


def save_package(directory: Path, signature: str, seed: int = 0, built=None, **changed) -> Path:
    """Save the small package under ``signature``, its arguments ``changed``.

    The weights are those of the small model, or, with ``built``, of
    ``HTDemucs(**built)`` (arguments that build, whose weights then fit).
    """
    torch.manual_seed(seed)
    model = HTDemucs(**(built or SMALL))
    args, kwargs = model._init_args_kwargs
    package = {"klass": HTDemucs, "args": args, "kwargs": {**kwargs, **changed}, "state": get_state(model, None)}
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{signature}.th"
    torch.save(package, path)
    return path


def many_layer_copies(directory: Path, signature: str, entries: int = 100) -> Path:
    return save_package(directory, signature, **{**MANY_LAYER_COPIES, "multi_freqs": [0.001] * entries})


def bag_of_many_layer_copies(directory: Path, signature: str, models: int = 8) -> Path:
    """A bag of ``models`` packages, each with the arguments of ``many_layer_copies``."""
    names = [f"{index:08x}" for index in range(0xbbbb0000, 0xbbbb0000 + models)]
    for name in names:
        many_layer_copies(directory, name)
    bag = directory / f"{signature}.yaml"
    bag.write_text(f"models: [{', '.join(names)}]\n")
    return bag


def long_segment(directory: Path, signature: str, segment: float = 30) -> Path:
    """The small transformer with a segment of ``segment`` seconds and two heads (the same weights): the matrix of
    attention weights that its self-attention holds on a CPU grows with the square of the segment."""
    return save_package(directory, signature, segment=segment, t_heads=2)


def cannot_run(directory: Path, signature: str) -> Path:
    """A small transformer of an FFT size that builds and loads, and whose first forward fails."""
    return save_package(directory, signature, built={**SMALL, "nfft": 513})


def save_model(directory: Path, signature: str, model: torch.nn.Module) -> Path:
    """Save ``model``, of any of the library's classes, as the library saves it, under ``signature``."""
    args, kwargs = model._init_args_kwargs
    package = {"klass": type(model), "args": args, "kwargs": kwargs, "state": get_state(model, None)}
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{signature}.th"
    torch.save(package, path)
    return path


# The small transformer whose position embedding is a table of 50 rows: its time branch looks up
# 2756 positions on a segment of 1 s, which the meta device does not check.
SHORT_POSITION_TABLE = dict(t_emb="scaled", t_max_positions=50)
# HDemucs masking through its Wiener filter, a loop over windows of 300 frames: an FFT of 16 at
# 192 kHz makes 28,800 windows a segment of 180 s.
WIENER_WINDOWS = dict(sources=STEMS, cac=False, wiener_iters=0, nfft=16, samplerate=192000, channels=4, depth=2)
# Demucs with a BLSTM in each of its 160 DConv layers, at the length of the audio (stride 1): small
# layers whose steps run one after another.
SEQUENTIAL_LSTMS = dict(sources=STEMS, stride=1, kernel_size=1, depth=10, dconv_depth=8, dconv_lstm=0,
                        dconv_attn=64, growth=1, channels=8, dconv_comp=2)

# Demucs with an LSTM of 64 units and 8 layers after one layer of stride 1: a step for each sample of the
# audio the library resamples to (88,200 a second), in each layer and direction, one after another.
LSTM_AT_THE_AUDIOS_RATE = dict(sources=STEMS, stride=1, kernel_size=1, depth=1, channels=64, lstm_layers=8)


def short_position_table(directory: Path, signature: str) -> Path:
    return save_package(directory, signature, built={**SMALL, **SHORT_POSITION_TABLE})


def wiener_windows(directory: Path, signature: str, segment: float = 180) -> Path:
    torch.manual_seed(0)
    return save_model(directory, signature, HDemucs(**WIENER_WINDOWS, segment=segment))


def sequential_lstms(directory: Path, signature: str, segment: float = 1) -> Path:
    torch.manual_seed(0)
    return save_model(directory, signature, Demucs(**SEQUENTIAL_LSTMS, segment=segment))


def lstm_at_the_audios_rate(directory: Path, signature: str, segment: float = 1) -> Path:
    torch.manual_seed(0)
    return save_model(directory, signature, Demucs(**LSTM_AT_THE_AUDIOS_RATE, segment=segment))


def bag_of(directory: Path, signature: str, save, models: int = 8, segment=None) -> Path:
    """A bag of ``models`` packages, each written by ``save(directory, signature)``, cut by ``segment``."""
    names = [f"{index:08x}" for index in range(0xcccc0000, 0xcccc0000 + models)]
    for name in names:
        save(directory, name)
    bag = directory / f"{signature}.yaml"
    bag.write_text(f"models: [{', '.join(names)}]\n" + ("" if segment is None else f"segment: {segment}\n"))
    return bag
