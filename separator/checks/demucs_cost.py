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
    cannot take, or an embedding looked up past its last row, which the
    meta device does not check: the positions the library looks up are
    made by ``arange``, whose values the shapes tell).  It counts, as it
    goes, the calls that working the segment out takes, and stops at a
    bound (twice the largest of the library's models'), so that no loop a
    package's arguments make can cost the check more.  It counts the work
    of that segment: the multiply-adds of its matrix products and
    convolutions, and each LSTM's steps with the weights and batch of each;
    divided by the audio a segment advances the library by, these are the
    operations of a second of audio and the time they take on a CPU
    (convolutions, matrix products and each LSTM step at rates measured
    there), each bounded by four times the largest of the library's real
    models (``bench/bench_demucs_cost.py`` counts them,
    ``bench/bench_demucs_time.py`` compares the time with real runs).  And it
    follows the memory of the segment: each tensor's storage counted while
    a tensor over it lives, the most held at once.

``memory_need`` and ``memory_fault``
    add to a segment's peak what the library holds for the whole mix (its
    buffers grow with the mix's length) and the weights of every model it
    builds (each entry of a bag), and turn the bytes held at once into what
    the process maps and what it keeps resident, measured against the
    library's own runs (``bench/bench_demucs_memory.py``); each is held to
    the limits that count it (``separator.checks.memory_room``: the
    address-space limit the first, the control group's limit and the
    system's available memory the second).  The attention of a transformer,
    whose weights grow with the square of its segment, is bounded by that
    memory and by its operations.

Everything here runs on the calling thread alone: the modes it pushes are
the thread's, it sets no default device, dtype or grad mode for longer than
the call (the grad mode, a thread's own, is put back on return), draws no
random number and changes nothing but the model it is handed, its own.
PyTorch's compiler, which the kernels of meta tensors import, is imported
with this module (``_import_the_compiler``).
"""

from __future__ import annotations

import inspect
import math
import os
import sys
import tempfile
import weakref
from fractions import Fraction
from typing import Any, NamedTuple

import torch
from demucs.htdemucs import HTDemucs
from demucs.transformer import create_sin_embedding
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils.flop_counter import flop_registry
from torch.utils.weak import WeakIdKeyDictionary

from separator.checks.memory_room import ADDRESS_SPACE, memory_rooms
from separator.checks.model_files import shown, shown_value

_CACHE_VARIABLE = "TORCHINDUCTOR_CACHE_DIR"


def _import_the_compiler() -> None:
    """Import PyTorch's compiler (``torch._dynamo``) on the importing thread, making no folder and leaving no variable.

    The meta tensors' kernels of most operations are PyTorch's Python
    references, each wrapped so that the compiler skips it, and that wrapper
    imports the compiler at its first call: the run of one segment cannot do
    without it.  The import takes over a second and is not safe while
    another thread imports the compiler or compiles for the first time, so
    it is made here, when this module is imported (with the engine), a
    moment the host chooses, and never within a job.

    The import makes the compiler's cache folder, by default
    ``torchinductor_<user>`` in the temporary folder, which other processes
    share, and names it in the environment.  Unless the host named a folder
    itself, the import is pointed at the temporary folder, which exists, so
    that nothing is made, and the variable is taken away again, also when a
    Ctrl-C ends the import; a process killed meanwhile leaves nothing on
    disk.  The compiler asks for its folder again whenever it compiles, and
    so finds the usual one then.
    What the import adds to the process (PyTorch's own types among those a
    ``weights_only`` load takes, its loggers) stays.
    """
    if "torch._dynamo" in sys.modules or os.environ.get(_CACHE_VARIABLE) is not None:
        import torch._dynamo  # noqa: F401
        return
    existing = os.path.abspath(tempfile.gettempdir())
    try:
        os.environ[_CACHE_VARIABLE] = existing
        import torch._dynamo  # noqa: F401
    finally:
        if os.environ.get(_CACHE_VARIABLE) == existing:
            os.environ.pop(_CACHE_VARIABLE, None)


_import_the_compiler()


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
# ``bench/bench_demucs_cost.py`` at their training configuration and segment: multiply-adds counted
# as two operations each (the transformer of 7 layers and 512 bottom channels at 18 s).  A model may
# cost four times as much.
REAL_OPERATIONS_PER_SECOND = 98.2e9
COST_MARGIN = 4
# The time of a second of audio, predicted from the work of a segment at rates measured on a CPU with
# PyTorch held to two threads (``bench/bench_demucs_time.py``): the operations of convolutions at one
# rate, those of matrix products (a transformer's) at another, and each LSTM step by step, since each
# step waits for the one before.  A step of one layer in one direction costs a fixed time (more for a
# batch of several rows, whose work PyTorch hands to its threads at each step), a time for each of its
# weights (read once a step whatever the batch: a large LSTM's step is bound by the memory), and for
# each row of its batch a fixed time and a time for each weight and each unit.  So a count of steps alone does not tell
# the time: the BLSTMs of the DConv branches cut their input into frames of 200 steps and run them as
# one batch, so that a shorter segment makes more steps a second of audio, each on a smaller batch, in
# about as much time.
CONVOLUTION_OPERATIONS_PER_SECOND = 24e9
MATRIX_OPERATIONS_PER_SECOND = 60e9
LSTM_STEP_SECONDS = 1e-6
LSTM_BATCH_STEP_SECONDS = 20e-6
LSTM_WEIGHT_SECONDS = 100e-12
LSTM_MULTIPLY_ADD_SECONDS = 60e-12
LSTM_ROW_SECONDS = 400e-9
LSTM_UNIT_SECONDS = 20e-9
# The most time a second of audio that any shape the library's training configuration and grids make
# is predicted to take (see ``bench/bench_demucs_time.py``).  A model may take four times as long.
REAL_SECONDS = 2.162
# The calls that working out one segment on the meta device takes for the largest of the library's
# models (the operations dispatched and the torch functions of the model's Python code, its loops'
# included): 2513 for the transformer of 7 layers and 512 bottom channels, measured by the same
# script.  The check's own work is held to twice as many, counted as it goes: whatever loops a
# package's arguments make its forward run, its check costs no more than twice the largest model's.
REAL_CALLS = 2513
CALL_MARGIN = 2
MAX_CALLS = CALL_MARGIN * REAL_CALLS
# The library's largest bags hold four models: a bag's runs together are held to four times one
# model's bound, so that a bag of many packages each just within it costs no more than such a bag.
BAG_MODELS = 4
MAX_BAG_CALLS = BAG_MODELS * MAX_CALLS


class _ValuesRead(Exception):
    """The forward read a number that only the audio gives."""


class _TooMuchWork(Exception):
    """Working out the segment took more calls than the check allows."""


class _Holds(TorchFunctionMode):
    """The Python side of a forward on the meta device.

    An assertion of the library's on the values of a meta tensor holds (the
    one it makes is that a padding kept the signal), and an LSTM is worked
    out as one operation (on the meta device it runs step by step, for
    seconds).  Each call is counted against the check's bound
    (``_Counter.call``).  The transformer's embedding is kept from drawing
    its random shift apart (``_no_drawn_shift``).
    """

    def __init__(self, counter: "_Counter"):
        super().__init__()
        self.counter = counter

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.counter.call()
        kwargs = kwargs or {}
        if func is torch.Tensor.__bool__ and args and args[0].device.type == "meta":
            return True
        if getattr(func, "__name__", None) == "lstm" and len(args) == 9 and not kwargs \
                and isinstance(args[0], torch.Tensor) and args[0].device.type == "meta":
            return self.counter.lstm(*args)
        if func is torch.nn.functional.multi_head_attention_forward and len(args) > 4 \
                and isinstance(args[0], torch.Tensor) and args[0].device.type == "meta":
            return self.counter.attention(func, args, kwargs)
        return func(*args, **kwargs)


# Operations that make a tensor of positions 0, 1, ... from numbers alone: the library looks its
# embeddings up by such a tensor, and the meta device, which holds no values, checks no index.
_ARANGES = (torch.ops.aten.arange.default, torch.ops.aten.arange.start, torch.ops.aten.arange.start_step)
# The operations whose work runs at the rate of a convolution; the rest are matrix products.
_CONVOLUTIONS = frozenset({torch.ops.aten.convolution, torch.ops.aten._convolution,
                           torch.ops.aten._slow_conv2d_forward, torch.ops.aten.convolution_overrideable})


# glibc's allocator maps a block of at least this size apart, and unmaps it when it is freed; smaller ones it
# may carve from heaps that keep what is freed for later blocks, where blocks of other sizes leave gaps.
SMALL_BLOCK = 32 << 20


class _Counter(TorchDispatchMode):
    """The work of the operations run under it, the memory their tensors hold, and the rows they look up.

    Counts multiply-adds (two operations each, those of convolutions apart),
    an LSTM's sequential steps and the time they take (``lstm_seconds``),
    and each call of either mode, which raises ``_TooMuchWork`` the moment
    it passes ``max_calls``.  Each storage that an operation's output holds
    is counted while any tensor made under the mode over it lives (a
    reference on each, whose callback lets go of it): ``peak_bytes`` is the
    most they held at once, ``largest_bytes`` the largest one,
    ``small_peak_bytes`` the most held at once in storages under
    ``SMALL_BLOCK`` (those the allocator carves from its heaps).  Storages
    known beforehand (``known``: the model's weights) are not counted.  An
    embedding looked up by positions that ``arange`` made is held to its
    table's rows; by any other tensor, which only the audio would fill, it
    raises ``_ValuesRead``.
    """

    def __init__(self, max_calls: int, known: set[int] = frozenset()):
        super().__init__()
        self.operations = 0
        self.sequential_steps = 0
        self.convolution_operations = 0
        self.lstm_operations = 0
        self.lstm_seconds = 0.0
        self.calls = 0
        self.max_calls = max_calls
        self.known = set(known)
        self.live: dict[int, list[int]] = {}  # storage: [tensors over it, bytes]
        self.references: dict[int, weakref.ref] = {}
        self.live_bytes = self.peak_bytes = self.largest_bytes = 0
        self.small_bytes = self.small_peak_bytes = 0
        self.positions = WeakIdKeyDictionary()  # tensor made by arange: its largest value
        self.attention_matrix = None  # within an attention's call: (queries, keys, elements) of its weights
        self.attention_held = False

    def call(self) -> None:
        self.calls += 1
        if self.calls > self.max_calls:
            raise _TooMuchWork(self.max_calls)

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
            weights = 4 * hidden * (features + hidden)
            for _direction in range(directions):
                self.operations += 2 * steps * batch * weights
                self.lstm_operations += 2 * steps * batch * weights
                self.sequential_steps += steps
                self.lstm_seconds += steps * ((LSTM_STEP_SECONDS if batch == 1 else LSTM_BATCH_STEP_SECONDS)
                                              + weights * LSTM_WEIGHT_SECONDS
                                              + batch * (LSTM_ROW_SECONDS + weights * LSTM_MULTIPLY_ADD_SECONDS
                                                         + hidden * LSTM_UNIT_SECONDS))
            features = directions * hidden
        shape = (batch, steps, features) if batch_first else (steps, batch, features)
        state = (directions * num_layers, batch, hidden)
        return (torch.empty(shape, dtype=data.dtype, device="meta"),
                torch.empty(state, dtype=data.dtype, device="meta"),
                torch.empty(state, dtype=data.dtype, device="meta"))

    def attention(self, func, args, kwargs):
        """``torch.nn.functional.multi_head_attention_forward`` on the meta device, its memory as on a CPU.

        There, the library's self-attention (query, key and value one
        tensor) of an even number of heads runs in PyTorch's own kernel,
        which holds one matrix of attention weights at a time, and every
        other attention in a fused kernel that holds none; on the meta
        device each is worked out step by step, each matrix made twice (the
        products and their softmax).  While the call runs, a tensor shaped as
        that matrix is counted as the CPU's kernel holds it: for a moment,
        and for such a self-attention alone.
        """
        query, key, value, num_heads = args[0], args[1], args[2], args[4]
        batch = query.shape[1] if query.dim() == 3 else 1
        before = self.attention_matrix, self.attention_held
        self.attention_matrix = (query.shape[0], key.shape[0], batch * num_heads * query.shape[0] * key.shape[0])
        self.attention_held = query is key and key is value and num_heads % 2 == 0
        try:
            return func(*args, **kwargs)
        finally:
            self.attention_matrix, self.attention_held = before

    def _is_attention_matrix(self, tensor: torch.Tensor) -> bool:
        if not self.attention_matrix or tensor.dim() < 2:
            return False
        length, keys, elements = self.attention_matrix
        return tuple(tensor.shape[-2:]) == (length, keys) and tensor.numel() >= elements

    def _let_go(self, key: int, reference) -> None:
        self.references.pop(id(reference), None)
        entry = self.live.get(key)
        if entry is None:
            return
        entry[0] -= 1
        if entry[0] == 0:
            del self.live[key]
            self.live_bytes -= entry[1]
            self.small_bytes -= entry[1] if entry[1] < SMALL_BLOCK else 0

    def hold(self, tensor: torch.Tensor) -> None:
        """Count the storage of ``tensor`` as live while ``tensor`` is."""
        storage = tensor.untyped_storage()
        key = storage._cdata
        if key in self.known:
            return
        size = storage.nbytes()
        if self._is_attention_matrix(tensor):
            if self.attention_held:
                self.peak_bytes = max(self.peak_bytes, self.live_bytes + size)
                self.largest_bytes = max(self.largest_bytes, size)
                if size < SMALL_BLOCK:
                    self.small_peak_bytes = max(self.small_peak_bytes, self.small_bytes + size)
            return
        entry = self.live.get(key)
        if entry is None:
            self.live[key] = entry = [0, 0]
        entry[0] += 1
        if size > entry[1]:  # new, or resized by an operation that writes into it
            self.live_bytes += size - entry[1]
            self.small_bytes += (size if size < SMALL_BLOCK else 0) - (entry[1] if entry[1] < SMALL_BLOCK else 0)
            entry[1] = size
            self.peak_bytes = max(self.peak_bytes, self.live_bytes)
            self.largest_bytes = max(self.largest_bytes, size)
            self.small_peak_bytes = max(self.small_peak_bytes, self.small_bytes)
        reference = weakref.ref(tensor, lambda reference, key=key: self._let_go(key, reference))
        self.references[id(reference)] = reference

    def _look_up(self, weight: torch.Tensor, indices: torch.Tensor) -> None:
        largest = self.positions.get(indices)
        if largest is None:
            raise _ValuesRead("looks up an embedding by numbers of the audio, which no model of the library does")
        if largest >= weight.shape[0]:
            raise _ValuesRead(f"looks up row {largest} of an embedding of {weight.shape[0]} rows, past its last")

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.call()
        kwargs = kwargs or {}
        on_meta = any(isinstance(arg, torch.Tensor) and arg.device.type == "meta" for arg in args)
        if on_meta and func is torch.ops.aten._local_scalar_dense.default:
            # PyTorch's own checks on values (an inverse STFT's window, say) ask whether a fault
            # holds: with the audio of a real model it does not.
            if args[0].dtype == torch.bool:
                return False
            raise _ValuesRead(f"reads a number of the audio ({func}), which no model of the library does")
        if on_meta and func is torch.ops.aten.equal.default:
            return False
        if on_meta and func is torch.ops.aten.embedding.default:
            self._look_up(args[0], args[1])
        packet = func._overloadpacket
        out = NotImplemented
        if packet not in flop_registry:
            out = func.decompose(*args, **kwargs)
        if out is NotImplemented:
            out = func(*args, **kwargs)
        if packet in flop_registry:
            operations = flop_registry[packet](*args, **kwargs, out_val=out)
            self.operations += operations
            if packet in _CONVOLUTIONS:
                self.convolution_operations += operations
        if func in _ARANGES and isinstance(out, torch.Tensor) and out.numel():
            start, _end, step = (0, None, 1) if len(args) == 1 else (list(args) + [1])[:3]
            self.positions[out] = max(start, start + (out.numel() - 1) * step)
        self._hold_outputs(out)
        return out

    def _hold_outputs(self, out) -> None:
        for tensor in (out if isinstance(out, (tuple, list)) else (out,)):
            if isinstance(tensor, torch.Tensor):
                self.hold(tensor)


class RunCost(NamedTuple):
    """What the library's work on one segment of a model costs."""

    operations: float  # a second of audio
    sequential_steps: float  # a second of audio
    seconds: float  # a second of audio on two CPU threads, predicted from the operations and the LSTMs' steps
    calls: int  # of the check's run of the segment
    peak_bytes: int  # of the tensors live at once during the segment, the weights and the mix included
    largest_bytes: int  # of one tensor
    weight_bytes: int
    sources: int = 4
    audio_channels: int = 2
    samplerate: int = 44100
    segment_samples: int = 0  # of the mix that the library cuts a segment of
    small_peak_bytes: int = 0  # of the tensors under ``SMALL_BLOCK`` live at once during the segment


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


def _weights(model: torch.nn.Module) -> list[torch.Tensor]:
    return list(model.parameters()) + list(model.buffers())


def weight_bytes(model: torch.nn.Module) -> int:
    """Bytes of the weights and buffers of ``model`` as the library runs it, in single precision."""
    return sum(tensor.numel() * max(tensor.element_size(), 4) for tensor in _weights(model))


def run_cost(model: torch.nn.Module, segment: Any, max_calls: int | None = None) -> RunCost:
    """What the library's work on one segment of ``segment`` seconds with ``model`` costs.

    ``model`` is on the meta device (``meta_model``) and is changed (put in
    evaluation mode, its embedding's shift fixed).  Raises what the model's
    forward raises, ``_TooMuchWork`` past ``max_calls`` calls (by default
    ``MAX_CALLS``), ``_ValuesRead`` where the forward reads or looks up by
    values of the audio.
    """
    if isinstance(model, HTDemucs):
        model.segment = segment
    model.eval()
    _no_drawn_shift(model)
    length = _run_length(model, segment)
    weights = weight_bytes(model)
    known = {tensor.untyped_storage()._cdata for tensor in _weights(model)}
    counter = _Counter(MAX_CALLS if max_calls is None else max_calls, known)
    with torch.no_grad(), _Holds(counter), counter:
        mix = torch.empty((1, model.audio_channels, length), device="meta")
        out = model(mix)
    if not isinstance(out, torch.Tensor) or tuple(out.shape[:3]) != (1, len(model.sources), model.audio_channels):
        raise RuntimeError(f"its output has the shape {tuple(getattr(out, 'shape', ()))}")
    # The library steps from one segment to the next by three quarters of it.
    stride_seconds = int(0.75 * int(model.samplerate * segment)) / model.samplerate
    seconds = (counter.convolution_operations / CONVOLUTION_OPERATIONS_PER_SECOND
               + (counter.operations - counter.convolution_operations - counter.lstm_operations)
               / MATRIX_OPERATIONS_PER_SECOND + counter.lstm_seconds)
    return RunCost(counter.operations / stride_seconds, counter.sequential_steps / stride_seconds,
                   seconds / stride_seconds, counter.calls,
                   counter.peak_bytes + weights, counter.largest_bytes, weights, len(model.sources),
                   model.audio_channels, model.samplerate, int(model.samplerate * segment),
                   counter.small_peak_bytes)


def _gib(size: float) -> str:
    return f"{size / 2**30:.1f} GiB"


def work_fault(model: torch.nn.Module, segment: Any,
               bag_calls_left: int | None = None) -> tuple[str | None, RunCost | None]:
    """Why the library cannot separate with ``model`` cut by ``segment`` seconds, or only at a cost far past its
    own models', and what its segment costs (None where it does not run).  ``model`` as for ``run_cost``;
    ``bag_calls_left``, for a model of a bag, the calls that the runs of the bag's models before it have left
    of ``MAX_BAG_CALLS``."""
    try:
        cost = run_cost(model, segment, MAX_CALLS if bag_calls_left is None else min(MAX_CALLS, bag_calls_left))
    except _TooMuchWork as error:
        if error.args[0] < MAX_CALLS:
            return (f"working out its forward on a segment of {shown_value(segment)} s takes more than the "
                    f"{error.args[0]} calls left of its bag's {MAX_BAG_CALLS} ({BAG_MODELS} times a model's "
                    f"{MAX_CALLS})"), None
        return (f"working out its forward on a segment of {shown_value(segment)} s takes more than {error.args[0]} "
                f"calls, {CALL_MARGIN} times the library's largest model's ({REAL_CALLS})"), None
    except _ValuesRead as error:
        return f"its forward on a segment of {shown_value(segment)} s {error}", None
    except Exception as error:
        text = " ".join(str(error).split()) or type(error).__name__
        return (f"it does not run on a segment of {shown_value(segment)} s: {type(error).__name__}: "
                f"{text[:200]}"), None
    if cost.operations > COST_MARGIN * REAL_OPERATIONS_PER_SECOND:
        return (f"it takes {cost.operations / 1e9:.0f} G operations a second of audio at its segment of "
                f"{shown_value(segment)} s, more than {COST_MARGIN} times the library's largest model "
                f"({REAL_OPERATIONS_PER_SECOND / 1e9:.0f} G)"), cost
    if cost.seconds > COST_MARGIN * REAL_SECONDS:
        return (f"it takes {cost.seconds:.2f} s on two CPU threads a second of audio at its segment of "
                f"{shown_value(segment)} s (its LSTMs: {cost.sequential_steps:.0f} sequential steps), more than "
                f"{COST_MARGIN} times the library's largest model ({REAL_SECONDS:.2f} s)"), cost
    return None, cost


# The mix the engine hands the library is at 44.1 kHz (``separator.demixers.demucs_runner``).
MIX_SAMPLERATE = 44100
_FLOAT = 4  # bytes of a sample as the library separates it, in single precision
# What the process adds beyond the tensors it holds, measured by ``bench/bench_demucs_memory.py`` on the
# library's own runs from the check to the end of a separation (``bench/RESULTS.md``).  The allocator carves
# blocks under ``SMALL_BLOCK`` from heaps that keep what is freed, where blocks of other sizes leave gaps:
# ``HEAP_SLACK`` times the most a segment holds in such blocks.  Each of the library's compute threads, the
# first time it allocates, reserves a heap of its own (``THREAD_HEAP``), which the address space counts in
# full, and within which those blocks are carved; and it maps its stack.  So the address space counts the
# larger of the heaps' reservations and their slack, ``THREAD_STACK`` a thread and ``PROCESS_ADDRESS_SPACE``;
# the resident memory the slack, ``THREAD_RESIDENT`` a thread and ``PROCESS_RESIDENT``.
HEAP_SLACK = 2
THREAD_HEAP = 64 << 20
THREAD_STACK = 8 << 20
PROCESS_ADDRESS_SPACE = 64 << 20
THREAD_RESIDENT = 4 << 20
PROCESS_RESIDENT = 32 << 20


class MemoryNeed(NamedTuple):
    """What the library's separation of a mix adds to the process, as each kind of limit counts it."""

    address_space: int  # mapped: what an address-space limit (``RLIMIT_AS``) counts
    resident: int  # anonymous memory in use: what a control group and the available memory count
    held_bytes: int  # of the tensors and weights held at once, which both grow from
    largest_bytes: int  # of one tensor of a segment


def mix_frames(cost: RunCost, frames: int | None) -> int:
    """The samples, at the model's rate, of a mix of ``frames`` at 44.1 kHz; of one segment where not known."""
    if frames is None:
        return cost.segment_samples
    return -(-frames * cost.samplerate // MIX_SAMPLERATE)


def held_bytes(costs: list[RunCost], frames: int | None) -> int:
    """The most bytes of tensors that the library holds at once to separate a mix of ``frames`` (at 44.1 kHz;
    None: one segment long) with the models ``costs``, one for each model it builds (a bag's entries, each
    time they are listed).

    The library (``demucs.api.Separator.separate_tensor``, ``demucs.apply.apply_model``, one shift, split
    into segments) holds every model's weights throughout, and for the whole mix: the mix handed to it, its
    mean over the channels, the mix normalised and that padded by half a second each side for the shift;
    for each model an output of every source over the padded mix and the sum of the segments' weights; in a
    bag, the sum of the models' outputs and the output of the model before.  Meanwhile, a segment's run
    holds its own peak (``RunCost.peak_bytes``), its output weighted once more, and the table of the
    segments' weights (int64 then float).  At the end of the shift, its output and the sum of the shifts
    are held at once; at the very end, the mix, the bag's sum and the output scaled back, twice.  While a
    model is loaded, its package's tensors are held beside the weights of the models built before; freed
    in blocks the allocator keeps, they stay in the process after it (the largest package is counted
    throughout).  A
    model whose rate is not 44.1 kHz is handed the mix resampled, two whole copies of it made on the way.
    """
    weights = sum(cost.weight_bytes for cost in costs)
    widest = max(costs, key=lambda cost: (cost.sources * cost.audio_channels, cost.samplerate))
    sources, channels = widest.sources, widest.audio_channels
    length = max(mix_frames(cost, frames) for cost in costs)
    shift = max(cost.samplerate // 2 for cost in costs)
    given = channels * (frames if frames is not None else length)
    resampled = 2 * channels * length if any(cost.samplerate != MIX_SAMPLERATE for cost in costs) else 0
    inputs = given + resampled + length + channels * length + channels * (length + 2 * shift)
    split = sources * channels * (length + shift) + length + shift
    bag = 2 * sources * channels * length if len(costs) > 1 else 0
    segment = max(cost.peak_bytes - cost.weight_bytes + _FLOAT * sources * channels * cost.segment_samples
                  + 16 * cost.segment_samples for cost in costs)
    during_a_segment = _FLOAT * (inputs + split + bag) + segment
    end_of_a_shift = _FLOAT * (inputs + split + bag + sources * channels * length)
    end = _FLOAT * (given + length + 3 * sources * channels * length)
    loading = max(cost.weight_bytes for cost in costs)
    return weights + loading + max(during_a_segment, end_of_a_shift, end)


def memory_need(costs: list[RunCost], frames: int | None, threads: int | None = None) -> MemoryNeed:
    """What separating a mix of ``frames`` (``held_bytes``) adds to the process, run on ``threads`` compute
    threads (by default PyTorch's count now, which the library runs on)."""
    threads = max(1, torch.get_num_threads() if threads is None else threads)
    held = held_bytes(costs, frames)
    heap = HEAP_SLACK * max(cost.small_peak_bytes for cost in costs)
    return MemoryNeed(held + max(heap, threads * THREAD_HEAP) + threads * THREAD_STACK + PROCESS_ADDRESS_SPACE,
                      held + heap + threads * THREAD_RESIDENT + PROCESS_RESIDENT,
                      held, max(cost.largest_bytes for cost in costs))


def memory_fault(need: MemoryNeed, segment: Any, frames: int | None) -> str | None:
    """Why a separation that needs ``need`` (``memory_need``), cut by ``segment`` seconds, of a mix of ``frames``
    (None where not known), takes more memory than the process may have; None if not.  Each limit is held to
    the need as it counts it (``separator.checks.memory_room``)."""
    for room, limit, counts in memory_rooms():
        needed = need.address_space if counts == ADDRESS_SPACE else need.resident
        if needed > room:
            mix = "" if frames is None else f" and a mix of {round(frames / MIX_SAMPLERATE, 1):g} s"
            return (f"it needs {_gib(needed)} of {counts} for a segment of {shown_value(segment)} s{mix} "
                    f"(its largest tensor {_gib(need.largest_bytes)}), more than the {_gib(room)} left under "
                    f"{limit}")
    return None


def run_fault(model: torch.nn.Module, segment: Any, frames: int | None = None) -> str | None:
    """Why the library cannot separate with ``model`` cut by ``segment`` seconds, or only at a cost far past its
    own models', or a mix of ``frames`` at 44.1 kHz (None: one segment) beyond the memory the process may have;
    None if it can.  ``model`` as for ``run_cost``."""
    fault, cost = work_fault(model, segment)
    return fault or memory_fault(memory_need([cost], frames), segment, frames)
