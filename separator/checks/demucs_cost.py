"""What a Demucs model costs to build and to run, told from its class and arguments before the library runs it.

Two looks, both before the library is handed the model:

``argument_fault``
    holds each constructor argument to the range the library's own models
    use (its training configuration, the grids its released models were
    trained with, and its classes' defaults), with a margin.  It runs before
    the model is built: a constructor copies layers once per entry of a list
    argument and once per layer of a depth, so an argument beyond any real
    model's can make the build itself cost minutes.

``run_fault``
    runs the built model once, as the library's ``apply_model`` runs it on
    one segment, on PyTorch's meta device: the shapes of every operation are
    worked out and no number is.  The forward fails where the library's
    would at its first segment (a shape that its spectrogram or its layers
    cannot take), and it counts the work of that segment: the
    multiply-adds of its matrix products and convolutions, and the number
    of attention weights its softmaxes make, whose cost on a CPU grows with
    the square of the segment of a transformer.  Divided by the audio a
    segment advances the library by, these are the cost of a second of
    audio, bounded by a few times the largest of the library's real models
    (``bench/bench_demucs_cost.py`` measures them).

Everything here runs on the calling thread alone: the modes it pushes are
the thread's, it sets no default device, dtype or grad mode for longer than
the call (the grad mode, a thread's own, is put back on return), draws no
random number and changes nothing but the model it is handed, its own.
PyTorch's compiler, which the kernels of meta tensors import, is imported
before the first run (``_import_compiler_quietly``).
"""

from __future__ import annotations

import importlib
import inspect
import math
import os
import shutil
import sys
import tempfile
import threading
from fractions import Fraction
from typing import Any

import torch
from demucs.htdemucs import HTDemucs
from demucs.transformer import create_sin_embedding
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils.flop_counter import flop_registry

from separator.checks.model_files import shown, shown_value

_COMPILER = "torch._dynamo"
_CACHE_VARIABLE = "TORCHINDUCTOR_CACHE_DIR"
_compiler_lock = threading.Lock()


def _import_in_a_folder_of_its_own() -> None:
    """Import PyTorch's compiler with its cache folder one of this process's own, removed after the import.

    The compiler's import makes its cache folder, by default
    ``torchinductor_<user>`` in the temporary folder, which other processes
    share: whether a process found it there or made it cannot be told once
    another process may make or remove it at the same time.  So, unless the
    host named a folder itself, the import is pointed at a new folder of this
    process's, and the variable and that folder are taken away again once
    the import is done (the folder only while it is still the one made here).
    The compiler asks for its folder again whenever it compiles, and so
    finds the usual one then.
    """
    if os.environ.get(_CACHE_VARIABLE) is not None:
        importlib.import_module(_COMPILER)
        return
    folder = tempfile.mkdtemp(prefix="separator-compiler-")
    made = os.stat(folder)
    os.environ[_CACHE_VARIABLE] = folder
    try:
        importlib.import_module(_COMPILER)
    finally:
        if os.environ.get(_CACHE_VARIABLE) == folder:
            os.environ.pop(_CACHE_VARIABLE, None)
        try:
            now = os.stat(folder)
        except OSError:
            now = None
        if now is not None and (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
            shutil.rmtree(folder, ignore_errors=True)


def _import_compiler_quietly() -> None:
    """Import PyTorch's compiler, if not imported yet, leaving nothing in the environment or the temporary folder.

    The Python kernels of meta tensors import the compiler on their first
    call; it is imported here, before the first meta run, so that only a
    process that checks a Demucs model pays for it.  The import runs on a
    thread of its own, which the caller waits for: a Ctrl-C raised in the
    caller meanwhile ends the caller's wait and nothing else, and the import
    and the clean-up after it (``_import_in_a_folder_of_its_own``) run to
    their end whatever the caller does.  What the import itself adds to the
    process (PyTorch's own types among those a ``weights_only`` load takes,
    its loggers) stays: PyTorch registers them once, with the import.
    """
    if _COMPILER in sys.modules:
        return
    failure: list[BaseException] = []

    def run() -> None:
        with _compiler_lock:
            if _COMPILER in sys.modules:
                return
            try:
                _import_in_a_folder_of_its_own()
            except BaseException as error:  # told to the caller, which raises it
                failure.append(error)

    worker = threading.Thread(target=run, name="separator-compiler-import")
    worker.start()
    worker.join()
    if failure:
        raise failure[0]


# The range of each constructor argument of the library's three classes.  The
# library's models use: channels 48 (HDemucs, HTDemucs) and 64 (Demucs),
# growth 2, depth 4 (HTDemucs) and 6, nfft 4096, kernel size 8, stride 4,
# time stride 2, context 1 and 0, 4 norm groups, DConv branches of depth 2
# compressed by 4 or 8, LSTM layers 0 or 2, transformer layers 5 or 7 with 8
# heads, a hidden scale of 4 and 0 or 512 bottom channels, no multi-frequency
# split, stereo audio, 4 or 6 sources at 44.1 kHz.  Sizes are allowed four
# times the largest, layer counts a few more layers; the thresholds of a
# layer index (``norm_starts``, ``dconv_attn``, ``dconv_lstm``: 4, and 10 in
# the library's ablations) cost nothing however large, within the index
# bound.  (low, high) for numbers; None where any finite number is taken.
_INDEX = (0, 64)
ARGUMENT_RANGES: dict[str, tuple[float, float] | None] = {
    "audio_channels": (1, 8),
    "channels": (1, 256),
    "channels_time": (1, 256),
    "growth": (1, 4),
    "nfft": (16, 16384),
    "wiener_iters": (-1, 8),
    "end_iters": (-1, 8),
    "depth": (1, 10),
    "multi_freqs_depth": (0, 10),
    "kernel_size": (1, 32),
    "stride": (1, 16),
    "time_stride": (1, 16),
    "context": (0, 8),
    "context_enc": (0, 8),
    "norm_starts": _INDEX,
    "norm_groups": (1, 32),
    "dconv_mode": (0, 3),
    "dconv_depth": (0, 8),
    "dconv_comp": (1, 32),
    "dconv_attn": _INDEX,
    "dconv_lstm": _INDEX,
    "lstm_layers": (0, 8),
    "bottom_channels": (0, 2048),
    "t_layers": (0, 16),
    "t_heads": (1, 32),
    "t_hidden_scale": (0, 16),
    "t_max_positions": (1, 40000),
    "t_sparse_attn_window": (0, 1 << 16),
    "t_global_window": (0, 1 << 16),
    "t_mask_random_seed": (0, 1 << 24),
    "t_sparsity": (0, 1),
    "t_dropout": (0, 1),
    "samplerate": (8000, 192000),
    "freq_emb": None,
    "emb_scale": None,
    "dconv_init": None,
    "rescale": None,
    "t_max_period": None,
    "t_weight_pos_embed": None,
    "t_weight_decay": None,
    "t_lr": None,
}
# List arguments: at most this many entries, each a name or a number as the library's are.  The
# sources of the library's models are 4 or 6 stem names; ``multi_freqs`` is empty in every one of
# them (each ratio copies the wrapped layers once more); the CAPE scales are three numbers.
LIST_LENGTHS = {"sources": 16, "multi_freqs": 4, "t_cape_glob_loc_scale": 3}
# Arguments that hold a text, a flag or a segment length (held to the bounds of a segment elsewhere).
_OTHER_ARGUMENTS = frozenset({
    "rewrite", "gelu", "glu", "normalize", "resample", "cac", "wiener_residual", "hybrid", "hybrid_old",
    "emb_smooth", "t_emb", "t_norm_in", "t_norm_in_group", "t_group_norm", "t_norm_first", "t_norm_out",
    "t_layer_scale", "t_gelu", "t_cape_mean_normalize", "t_cape_augment", "t_sparse_self_attn",
    "t_sparse_cross_attn", "t_mask_type", "t_auto_sparsity", "t_cross_first", "use_train_segment", "segment",
    "t_sin_random_shift",
})
_TEXT_CHARACTERS = 64
# A whole number that no range above bounds (a period, a seed, a segment given as a number of seconds)
# is held to this.
_MAX_WHOLE = 1 << 24


def _number_fault(name: str, value: Any) -> str | None:
    """Why the number ``value`` of the argument ``name`` is beyond the library's models'; None if within."""
    if isinstance(value, bool) or value is None:
        return None
    if not isinstance(value, (int, float)):
        return f"its argument {shown(name)} holds a {type(value).__name__}"
    bounds = ARGUMENT_RANGES.get(name)
    if not math.isfinite(value):
        return f"its argument {shown(name)} is {shown_value(value)}, not a finite number"
    if bounds is None and isinstance(value, int) and abs(value) > _MAX_WHOLE:
        return f"its argument {shown(name)} is {shown_value(value)}, beyond any model's (at most {_MAX_WHOLE})"
    if bounds is not None and not bounds[0] <= value <= bounds[1]:
        return (f"its argument {shown(name)} is {shown_value(value)}, beyond any model's "
                f"(from {bounds[0]} to {bounds[1]})")
    return None


def _argument_value_fault(name: str, value: Any) -> str | None:
    if name in LIST_LENGTHS:
        if value is None:
            return None
        if not isinstance(value, (list, tuple)):
            return f"its argument {shown(name)} is not a list"
        if len(value) > LIST_LENGTHS[name]:
            return (f"its argument {shown(name)} lists {len(value)} values, more than any model's "
                    f"(at most {LIST_LENGTHS[name]})")
        for item in value:
            if name == "sources":
                if not isinstance(item, str) or len(item) > _TEXT_CHARACTERS:
                    return f"its argument {shown(name)} holds {shown_value(item)}, not a stem name"
            elif isinstance(item, bool) or not isinstance(item, (int, float)) or not math.isfinite(item):
                return f"its argument {shown(name)} holds {shown_value(item)}, not a finite number"
            elif isinstance(item, int) and abs(item) > _MAX_WHOLE:
                return f"its argument {shown(name)} holds {shown_value(item)}, beyond any model's (at most {_MAX_WHOLE})"
            elif name == "multi_freqs" and not 0 < item < 1:
                return f"its argument {shown(name)} holds {shown_value(item)}, not a ratio between 0 and 1"
        return None
    if name in _OTHER_ARGUMENTS:
        if isinstance(value, str):
            return None if len(value) <= _TEXT_CHARACTERS else f"its argument {shown(name)} is a long text"
        if isinstance(value, int) and not isinstance(value, bool):
            return _number_fault(name, value)
        if isinstance(value, (bool, float, Fraction)) or value is None:
            return None
        return f"its argument {shown(name)} holds a {type(value).__name__}"
    if name in ARGUMENT_RANGES:
        return _number_fault(name, value)
    return f"its argument {shown(name)} is not one that the library's models are built with"


def argument_fault(klass: type, args: list, kwargs: dict) -> str | None:
    """Why ``klass(*args, **kwargs)`` is beyond what the library's models are built with; None if within.

    ``kwargs`` are those the class takes (the library drops the others).
    Each value is looked at once, and nothing is built.
    """
    try:
        bound = inspect.signature(klass).bind(*args, **kwargs)
    except TypeError as error:
        return f"its arguments do not build a {klass.__name__}: {error}"
    for name, value in bound.arguments.items():
        fault = _argument_value_fault(name, value)
        if fault:
            return fault
    return None


# The work of a second of audio for the largest of the library's models, measured by
# ``bench/bench_demucs_cost.py`` at their training configuration and segment: multiply-adds
# counted as two operations each, and attention weights.  A model may cost four times as much.
REAL_OPERATIONS_PER_SECOND = 98.2e9
REAL_ATTENTION_WEIGHTS_PER_SECOND = 183e6
COST_MARGIN = 4


class _ValuesRead(Exception):
    """The forward read a number that only the audio gives."""


class _Holds(TorchFunctionMode):
    """The Python side of a forward on the meta device.

    An assertion of the library's on the values of a meta tensor holds (the
    one it makes is that a padding kept the signal), and an LSTM is worked
    out as one operation (on the meta device it runs step by step, for
    seconds).  The transformer's embedding is kept from drawing its random
    shift apart (``_no_drawn_shift``).
    """

    def __init__(self, counter: "_Counter"):
        super().__init__()
        self.counter = counter

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func is torch.Tensor.__bool__ and args and args[0].device.type == "meta":
            return True
        if getattr(func, "__name__", None) == "lstm" and len(args) == 9 and not kwargs \
                and isinstance(args[0], torch.Tensor) and args[0].device.type == "meta":
            return self.counter.lstm(*args)
        return func(*args, **kwargs)


class _Counter(TorchDispatchMode):
    """The work of the operations run under it: multiply-adds (two operations each) and softmax outputs."""

    def __init__(self):
        super().__init__()
        self.operations = 0
        self.attention_weights = 0

    def lstm(self, data, hx, params, has_biases, num_layers, dropout, train, bidirectional, batch_first):
        """The outputs of ``torch.lstm`` on the meta device, shaped as its own, and its work counted."""
        directions = 2 if bidirectional else 1
        weights_per_layer = 4 if has_biases else 2
        if data.dim() != 3 or len(params) != weights_per_layer * directions * num_layers:
            raise RuntimeError(f"lstm: unexpected input of shape {tuple(data.shape)}")
        steps, batch = (data.shape[1], data.shape[0]) if batch_first else (data.shape[0], data.shape[1])
        hidden = params[1].shape[1]
        features = data.shape[2]
        for _layer in range(num_layers):
            for _direction in range(directions):
                self.operations += 2 * steps * batch * 4 * hidden * (features + hidden)
            features = directions * hidden
        shape = (batch, steps, features) if batch_first else (steps, batch, features)
        state = (directions * num_layers, batch, hidden)
        return (torch.empty(shape, dtype=data.dtype, device="meta"),
                torch.empty(state, dtype=data.dtype, device="meta"),
                torch.empty(state, dtype=data.dtype, device="meta"))

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        on_meta = any(isinstance(arg, torch.Tensor) and arg.device.type == "meta" for arg in args)
        if on_meta and func is torch.ops.aten._local_scalar_dense.default:
            # PyTorch's own checks on values (an inverse STFT's window, say) ask whether a fault
            # holds: with the audio of a real model it does not.
            if args[0].dtype == torch.bool:
                return False
            raise _ValuesRead(f"it reads a number of the audio ({func})")
        if on_meta and func is torch.ops.aten.equal.default:
            return False
        packet = func._overloadpacket
        if packet not in flop_registry:
            decomposed = func.decompose(*args, **kwargs)
            if decomposed is not NotImplemented:
                return decomposed
        out = func(*args, **kwargs)
        if packet in flop_registry:
            self.operations += flop_registry[packet](*args, **kwargs, out_val=out)
        elif packet in (torch.ops.aten._softmax, torch.ops.aten._safe_softmax):
            self.attention_weights += out.numel()
        return out


def _run_length(model: torch.nn.Module, segment: Any) -> int:
    """The samples of the model's input for one segment, as the library's ``apply_model`` pads it."""
    length = int(model.samplerate * segment)
    if isinstance(model, HTDemucs):
        return int(model.segment * model.samplerate) if model.use_train_segment else length
    return model.valid_length(length) if hasattr(model, "valid_length") else length


def _no_drawn_shift(model: torch.nn.Module) -> None:
    """Make the transformer of ``model``, an instance of its own, embed positions with no random shift."""
    transformer = getattr(model, "crosstransformer", None)
    if transformer is None or transformer.emb != "sin":
        return

    def embedding(length, batch, channels, device):
        return create_sin_embedding(length, channels, shift=0, device=device, max_period=transformer.max_period)

    transformer._get_pos_embedding = embedding


def meta_model(model: torch.nn.Module) -> torch.nn.Module:
    """``model``, its weights and buffers moved onto the meta device in place; for ``run_fault``."""
    return model.to("meta")


def run_cost(model: torch.nn.Module, segment: Any) -> tuple[float, float]:
    """(operations, attention weights) of the library's work on a second of audio with ``model``.

    ``model`` is on the meta device (``meta_model``) and is changed (put in
    evaluation mode, its embedding's shift fixed); ``segment`` is the length
    in seconds the library cuts the mix by.  Raises what the model's forward
    raises.
    """
    if isinstance(model, HTDemucs):
        model.segment = segment
    model.eval()
    _no_drawn_shift(model)
    length = _run_length(model, segment)
    _import_compiler_quietly()
    mix = torch.empty((1, model.audio_channels, length), device="meta")
    counter = _Counter()
    with torch.no_grad(), _Holds(counter), counter:
        out = model(mix)
    if not isinstance(out, torch.Tensor) or tuple(out.shape[:3]) != (1, len(model.sources), model.audio_channels):
        raise RuntimeError(f"its output has the shape {tuple(getattr(out, 'shape', ()))}")
    # The library steps from one segment to the next by three quarters of it.
    stride_seconds = int(0.75 * int(model.samplerate * segment)) / model.samplerate
    return counter.operations / stride_seconds, counter.attention_weights / stride_seconds


def run_fault(model: torch.nn.Module, segment: Any) -> str | None:
    """Why the library cannot separate with ``model`` cut by ``segment`` seconds, or only at a cost far past its
    own models'; None if it can.  ``model`` as for ``run_cost``."""
    try:
        operations, weights = run_cost(model, segment)
    except _ValuesRead as error:
        return f"its forward {error}, which no model of the library does"
    except Exception as error:
        text = " ".join(str(error).split()) or type(error).__name__
        return f"it does not run on a segment of {shown_value(segment)} s: {type(error).__name__}: {text[:200]}"
    if operations > COST_MARGIN * REAL_OPERATIONS_PER_SECOND:
        return (f"it takes {operations / 1e9:.0f} G operations a second of audio at its segment of "
                f"{shown_value(segment)} s, more than {COST_MARGIN} times the library's largest model "
                f"({REAL_OPERATIONS_PER_SECOND / 1e9:.0f} G)")
    if weights > COST_MARGIN * REAL_ATTENTION_WEIGHTS_PER_SECOND:
        return (f"it makes {weights / 1e6:.0f} M attention weights a second of audio at its segment of "
                f"{shown_value(segment)} s, more than {COST_MARGIN} times the library's largest model "
                f"({REAL_ATTENTION_WEIGHTS_PER_SECOND / 1e6:.0f} M)")
    return None

