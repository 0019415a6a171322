"""Demucs demixer: separates an audio block with pretrained Demucs models.

One separator per model is kept in module state and reused while the requested
device string stays the one of the latest build.  On DirectML the mix buffer
that the library overlap-adds into is held in CPU memory, because DirectML
produces click-like transients in it; the model still runs on DirectML.

The library unpickles its model files with every global allowed, so it is
never handed the models folder itself: each separator is built from copies
of the files of its model, made and checked before
(``separator.checks.demucs_files``): the job's own, kept until the job ends,
or, for a build outside a job, copies made for that build alone.

The library draws the shift of each pass, and its transformer the shift of
its positional embedding, from the ``random`` of its modules.  The engine
separates through copies of those modules of its own, run anew from the
library's files, whose ``random`` draws from the running job's Python
generator (``separator.helpers.job_generators``) and, outside a job, from
the ``random`` module; its separators' transformers embed positions through
them.  The host's modules are left as they are: what a host binds in them,
or on their ``random``, stays the host's, and no job reaches it.
"""

from __future__ import annotations

import importlib.util
import os
import random
import types
from pathlib import Path
from typing import Any, Callable, TypedDict

import numpy as np
import torch
import demucs.api
import demucs.apply
import demucs.transformer
from demucs.transformer import CrossTransformerEncoder

import separator.checks.demucs_files as checked_files
from separator.checks.demucs_files import (
    MODELS_PATH_VARIABLE,
    CheckedModel,
    HELD,
    DemucsModelFileError,  # noqa: F401  (the demixer's error, importable here as before)
    checked_model,
    models_folder,
)
from separator.helpers.job_generators import building_for_the_job, job_generators
from separator.helpers.mem_relief import cleanup_memory
from separator.utils.argcheck import arg_str

model_ids = {
    "drums": "f7e0c4bc",
    "bass": "d12395a8",
    "other": "92cfc3b6",
    "vocals": "04573f0d",
    "all_in_one": "955717e8",
}
demucs_models_path = os.environ.get(MODELS_PATH_VARIABLE)
# The stems that each runner takes from its model's output.
_NEEDED_SOURCES = {
    model_ids["drums"]: ("drums",),
    model_ids["vocals"]: ("vocals",),
    model_ids["all_in_one"]: ("drums", "bass", "other", "vocals"),
}
sr = 44100


class _JobRandom:
    """The ``random`` of the engine's copies of the library's modules.

    On the thread of a running job it is the job's Python generator; on any
    other thread, the ``random`` module.
    """

    __slots__ = ()

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        generators = job_generators()
        return getattr(random if generators is None else generators.python, name)


def _own_copy(module: types.ModuleType, **names: Any) -> types.ModuleType:
    """A copy of the library's ``module`` of the engine's own, with ``names`` bound in it.

    The module's code is run anew from its file into a module object that
    only the engine holds (not in ``sys.modules``): its functions and
    classes look their globals up there, and whatever a host binds in the
    library's module, or has bound there before, never reaches them.  Each
    name bound here must be one the copy defines.
    """
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    own = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(own)
    missing = set(names) - set(vars(own))
    if missing:
        raise ImportError(f"{module.__name__} no longer defines {sorted(missing)} as this module expects")
    vars(own).update(names)
    return own


# The library draws from ``random`` while separating: the apply module the
# shift of each pass, the transformer its positional embedding's shift at
# every forward.  The engine separates through copies of its own of those
# modules and of the one of the separator that calls them, whose ``random``
# is the job's; the apply copy's recursive calls, and the chunks it hands its
# thread pool, reach its own ``apply_model``.  A bag of models is still known
# by the library's class, the one the library's loaders build.  The host's
# modules are left as they are.
_RANDOM = _JobRandom()
_apply = _own_copy(demucs.apply, random=_RANDOM, BagOfModels=demucs.apply.BagOfModels)
_api = _own_copy(demucs.api, apply_model=_apply.apply_model, _replace_dict=_apply._replace_dict)
_transformer = _own_copy(demucs.transformer, random=_RANDOM)
_get_pos_embedding = vars(_transformer.CrossTransformerEncoder)["_get_pos_embedding"]


def _draw_from_the_job(model: torch.nn.Module) -> None:
    """Have each transformer of ``model`` draw its shift through ``_get_pos_embedding``.

    Bound on the instances, which only the engine's separators hold: the
    library's class stays as it is.
    """
    for module in model.modules():
        if isinstance(module, CrossTransformerEncoder):
            module._get_pos_embedding = types.MethodType(_get_pos_embedding, module)


class Separator(demucs.api.Separator):
    """The library's separator, separating through the engine's copies of the library's modules."""

    separate_tensor = vars(_api.Separator)["separate_tensor"]

    def __init__(self, **kwargs: Any):
        super().__init__(**kwargs)
        _draw_from_the_job(self.model)


# The cached separators, one per model, and the device string of the latest
# build, one for all three.
_drums_separator: Separator | None = None
_vocals_separator: Separator | None = None
_all_in_one_separator: Separator | None = None
_current_device: str | None = None


class DemucsStems(TypedDict):
    drums: "np.ndarray"
    bass: "np.ndarray"
    other: "np.ndarray"
    vocals: "np.ndarray"


def _normalize_device(device: Any) -> str:
    """The string form of a device string or ``torch.device``."""
    return device if isinstance(device, str) else str(device)


def _device_type(device: Any) -> str:
    """The device type word: privateuseone, cuda, cpu, mps, or the lower-cased string."""
    if isinstance(device, torch.device):
        return device.type
    text = str(device).lower()
    for prefix in ("privateuseone", "cuda", "cpu", "mps"):
        if text.startswith(prefix):
            return prefix
    return text


def _demucs_input_buffer_device(device: Any) -> str:
    """Where the mix is held while the library separates it: CPU memory on DirectML."""
    if _device_type(device) == "privateuseone":
        return "cpu"
    return _normalize_device(device)


def _models_repo() -> Path:
    """The checkpoint directory, checked before the library would end the process over it."""
    return models_folder(demucs_models_path)


def demucs_model_files(model_id: str) -> list[Path]:
    """The files that the library reads from the models folder to build the model ``model_id``."""
    return checked_files.demucs_model_files(model_id, _models_repo())


def check_demucs_model(model_id: str, keeper: str = HELD, frames: int | None = None) -> CheckedModel:
    """Copy and check the files of ``model_id`` (``separator.checks.demucs_files.check_demucs_model``).

    The model must give the stems that its runner takes.  By default the
    caller closes what is returned, and keeps its folder until then: no
    job, build or other check removes it, and the end of the process does
    if it is still there.  With ``keeper`` ``JOB``, the running job keeps it
    instead, until it ends (``hold_checked_model``).  ``frames``: the longest mix at 44.1 kHz that it will
    separate, whose memory the check counts (None: one segment).
    """
    return checked_files.check_demucs_model(model_id, _models_repo(), _NEEDED_SOURCES.get(model_id, ()), keeper,
                                            frames)


def _must_build(cached: Separator | None, device: str) -> bool:
    """Whether a getter builds anew: its slot is empty or the latest build was for another device string.

    ``device`` must be exactly a string.
    """
    arg_str("device", device)
    return cached is None or _current_device != device


def _build(model_key: str, device: str) -> Separator:
    """A new separator of the model ``model_key`` on ``device``, which becomes the current device."""
    global _current_device
    model_id = model_ids[model_key]
    with checked_model(model_id, _models_repo(), _NEEDED_SOURCES.get(model_id, ())) as checked:
        separator = building_for_the_job(Separator, model=model_id, repo=checked.folder, device=device)
    _current_device = device
    return separator


# Each getter rebuilds only its own slot; the other two keep what they hold.


def _get_drums_separator(device: str) -> Separator:
    global _drums_separator
    if _must_build(_drums_separator, device):
        _drums_separator = _build("drums", device)
    return _drums_separator


def _get_vocals_separator(device: str) -> Separator:
    global _vocals_separator
    if _must_build(_vocals_separator, device):
        _vocals_separator = _build("vocals", device)
    return _vocals_separator


def _get_all_in_one_separator(device: str) -> Separator:
    global _all_in_one_separator
    if _must_build(_all_in_one_separator, device):
        _all_in_one_separator = _build("all_in_one", device)
    return _all_in_one_separator


def _separate(
    mix: torch.Tensor, device: Any, get_separator: Callable[[str], Separator]
) -> dict[str, torch.Tensor]:
    demucs_device = _normalize_device(device)
    input_buffer_device = _demucs_input_buffer_device(demucs_device)
    separator = get_separator(demucs_device)
    mix_tensor = mix.detach().to(device=input_buffer_device, dtype=torch.float32)
    _origin, separated = separator.separate_tensor(mix_tensor, sr)
    return separated


def demucs_runner_all(mix: torch.Tensor, device: Any) -> DemucsStems:
    """Drums, bass, other and vocals of ``mix`` (channels, samples) from the all-in-one model."""
    separated = _separate(mix, device, _get_all_in_one_separator)
    return {stem: separated[stem].cpu().numpy() for stem in ("drums", "bass", "other", "vocals")}


def demucs_runner_drums(mix: torch.Tensor, device: Any) -> np.ndarray:
    """The drums of ``mix`` (channels, samples) from the drums model."""
    return _separate(mix, device, _get_drums_separator)["drums"].cpu().numpy()


def demucs_runner_vocals(mix: torch.Tensor, device: Any) -> np.ndarray:
    """The vocals of ``mix`` (channels, samples) from the vocals model."""
    return _separate(mix, device, _get_vocals_separator)["vocals"].cpu().numpy()


def forget_separators() -> None:
    """Drop every cached separator and the current device, releasing nothing else."""
    global _drums_separator, _vocals_separator, _all_in_one_separator, _current_device
    _drums_separator = None
    _vocals_separator = None
    _all_in_one_separator = None
    _current_device = None


def clear_demucs_cache() -> None:
    """Drop every cached separator and release memory."""
    forget_separators()
    cleanup_memory()
