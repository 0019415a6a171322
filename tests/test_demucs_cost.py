"""What a Demucs model costs to build and to run: arguments beyond the library's models are refused before the
build, and a model that fails on its first segment, or costs far more a second of audio than the library's own
models, is refused by the check, which changes nothing of the caller's or any other thread's state."""

import getpass
import json
import os
import random
import subprocess
import sys
import threading
from fractions import Fraction
from pathlib import Path

import pytest
import torch
from demucs.demucs import Demucs
from demucs.hdemucs import HDemucs
from demucs.htdemucs import HTDemucs

import demucs_packages as hostile
import tiny_roformers as tiny
from separator.checks import demucs_cost, demucs_files
from separator.demixers import demucs_runner as dr
from test_demucs_model_files import (  # noqa: F401  (fixtures)
    ALL_IN_ONE,
    STEMS,
    library_stems,
    models,
    omegaconf,
    residue,
    save_package,
)

REPO = Path(__file__).resolve().parents[1]
REFUSED = "Demucs model file refused, it was not loaded: "


def _refusal(model_id=ALL_IN_ONE):
    with pytest.raises(dr.DemucsModelFileError) as raised:
        dr.check_demucs_model(model_id)
    assert "\n" not in str(raised.value)
    return str(raised.value)


@pytest.fixture
def one_thread():
    """PyTorch on one thread, whose share of the memory a separation needs the check counts."""
    with tiny.one_thread():
        yield


@pytest.fixture
def never_built(monkeypatch):
    """A build of the model the package names fails the test."""
    def build(*args, **kwargs):
        raise AssertionError("the model was built")
    monkeypatch.setattr(demucs_files, "build_unfilled", build)


# (arguments changed in the small package, the reason).  The weights stay the small model's: a
# package refused for its arguments is refused before its weights are compared.
_ARGUMENTS = {
    "many-layer-copies": (hostile.MANY_LAYER_COPIES, "its argument 'multi_freqs' lists 100 values, more than any"),
    "many-layer-copies-900": ({**hostile.MANY_LAYER_COPIES, "multi_freqs": [0.001] * 900},
                              "its argument 'multi_freqs' lists 900 values"),
    "dconv-depth": ({"dconv_depth": 64}, "its argument 'dconv_depth' is 64, beyond any model's (from 0 to 8)"),
    "channels": ({"channels": 8192}, "its argument 'channels' is 8192, beyond any model's"),
    "transformer-layers": ({"t_layers": 60}, "its argument 't_layers' is 60"),
    "fft-size": ({"nfft": 1 << 20}, "its argument 'nfft' is 1048576"),
    "growth": ({"growth": 1000.0}, "its argument 'growth' is 1000.0"),
    "frequency-ratio": ({"multi_freqs": [2.0]}, "its argument 'multi_freqs' holds 2.0, not a ratio"),
    "not-finite": ({"t_hidden_scale": float("nan")}, "its argument 't_hidden_scale' is nan, not a finite number"),
    "sources": ({"sources": [f"stem{index}" for index in range(100)]}, "its argument 'sources' lists 100 values"),
    "a-list-for-a-number": ({"depth": [2] * 50}, "its argument 'depth' holds a list"),
    "a-whole-number-past-any-models": ({"t_max_period": 1 << 40},
                                       "its argument 't_max_period' is 1099511627776, beyond any model's "
                                       "(at most 16777216)"),
    "a-listed-whole-number-past-any-models": ({"t_cape_glob_loc_scale": [1 << 40, 0, 100]},
                                              "its argument 't_cape_glob_loc_scale' holds 1099511627776, beyond"),
}


@pytest.mark.parametrize("case", _ARGUMENTS)
def test_arguments_beyond_the_librarys_models_are_refused_before_the_model_is_built(models, never_built, case):
    changed, reason = _ARGUMENTS[case]
    path = hostile.save_package(models, ALL_IN_ONE, **changed)
    assert _refusal() == f"{REFUSED}{path}: {reason}" or _refusal().startswith(f"{REFUSED}{path}: {reason}")


def test_arguments_given_by_position_are_held_to_the_same_ranges(models, never_built):
    path = hostile.save_package(models, ALL_IN_ONE)
    package = torch.load(path, weights_only=False)
    package["args"], package["kwargs"] = [STEMS, 2, 8192], {}
    torch.save(package, path)
    assert _refusal().startswith(f"{REFUSED}{path}: its argument 'channels' is 8192")


def test_a_bag_of_eight_packages_beyond_the_librarys_models_is_refused_at_its_first(models, never_built):
    hostile.bag_of_many_layer_copies(models, ALL_IN_ONE)
    assert _refusal().startswith(f"{REFUSED}{models / 'bbbb0000.th'}: its argument 'multi_freqs' lists 100 values")


# The library's released shapes: its training configuration (the classes' defaults) and the
# variations of its grids, at their segments.  Built on the meta device: the shapes alone.
_HT = Fraction(39, 5)
_REAL_SHAPES = {
    "htdemucs": (HTDemucs, {}, _HT),
    "htdemucs-dconv-both": (HTDemucs, {"dconv_mode": 3}, _HT),
    "htdemucs_6s": (HTDemucs, {"sources": STEMS + ["guitar", "piano"]}, _HT),
    "htdemucs-7-layers-bottom-512-15s": (HTDemucs, {"t_layers": 7, "bottom_channels": 512, "dconv_mode": 3}, 15),
    "hdemucs": (HDemucs, {}, 44),
    "demucs-time": (Demucs, {}, 44),
    "demucs-v2": (Demucs, {"dconv_mode": 0, "gelu": False, "lstm_layers": 2}, 44),
    "demucs-48": (Demucs, {"channels": 48}, 44),
}


@pytest.mark.parametrize("shape", _REAL_SHAPES)
def test_the_librarys_model_shapes_are_within_the_ranges_and_costs(shape):
    model, segment = _built_within_the_ranges(*_REAL_SHAPES[shape])
    assert demucs_cost.run_fault(model, segment) is None


def _built_within_the_ranges(klass, changed, segment):
    """The model of ``klass`` with ``changed`` arguments on the meta device, once its arguments pass."""
    kwargs = {"sources": STEMS, "segment": segment, **changed}
    assert demucs_cost.argument_fault(klass, [], kwargs) is None
    with torch.device("meta"):
        return klass(**kwargs), segment


def test_a_package_of_the_librarys_default_transformer_passes_the_check(models):
    torch.manual_seed(0)
    save_package(models, ALL_IN_ONE, HTDemucs(sources=STEMS, segment=_HT), half=True)
    dr.check_demucs_model(ALL_IN_ONE).close()


# Small models whose arguments build, whose weights fit, and whose first forward fails in the
# library: (the arguments of the model, the library's error).
_CANNOT_RUN = {
    "fft-size-not-a-multiple-of-four": ({"nfft": 513}, AssertionError),
    "frequency-branch-emptied": ({"nfft": 256, "depth": 4}, ValueError),
}


@pytest.mark.parametrize("case", _CANNOT_RUN)
def test_a_model_that_cannot_separate_is_refused_by_the_check(models, case):
    changed, error = _CANNOT_RUN[case]
    path = hostile.save_package(models, ALL_IN_ONE, built={**hostile.SMALL, **changed})
    with pytest.raises(error):
        library_stems(models, residue(2_000))
    assert _refusal().startswith(f"{REFUSED}{path}: it does not run on a segment of 1 s: {error.__name__}: ")


# The small transformer at segments of its own, and in a bag whose segment takes its place when it is
# shorter: (own segment, bag segment or None, refused).  Its attention weights grow with the square of the
# segment: at 30 s one matrix of them is 101.9 GiB, which a process of 16 GiB cannot hold.
_SEGMENTS = {
    "own-1s": (1, None, False),
    "own-30s": (30, None, True),
    "own-180s": (180, None, True),
    "own-30s-bag-of-1s": (30, "1", False),
    "own-30s-bag-of-60s": (30, "60", True),
}


@pytest.mark.parametrize("case", _SEGMENTS)
def test_a_transformer_whose_segment_needs_more_memory_than_there_is_is_refused(models, room, case):
    room(16 << 30)
    own, bag_segment, refused = _SEGMENTS[case]
    if bag_segment is None:
        path = hostile.long_segment(models, ALL_IN_ONE, own)
    else:
        path = hostile.long_segment(models, "aaaa1111", own)
        hostile.long_segment(models, "bbbb2222", own)
        (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [aaaa1111, bbbb2222]\nsegment: {bag_segment}\n")
    if not refused:
        dr.check_demucs_model(ALL_IN_ONE).close()
        return
    assert _refusal().startswith(f"{REFUSED}{path}: it needs ")
    assert (f"GiB of address space for a segment of {own} s (its largest tensor " in _refusal()
            and "GiB), more than the 16.0 GiB left under its address-space limit of 16.0 GiB" in _refusal())


# One segment's memory, held to the room the process has: (class, arguments, segment, room in GiB, what
# the check says).  The library's transformers kept at a training run's segment (a best.th) need the
# memory of their attention weights, which grows with the square of the segment: the default one at
# 60 s holds a matrix of 12.7 GiB, the 7- and 8-layer ones with 512 bottom channels at 72 s 18.3 GiB.
# Where that fits, with what else the separation maps on one thread, they are not refused for their
# attention alone.
_BEST_TH = {"dconv_mode": 3, "bottom_channels": 512}
_MEMORY = {
    "default-60s-in-12GiB": (HTDemucs, {}, 60, 12, "it needs 15.1 GiB of address space for a segment of 60 s "
                                                  "(its largest tensor 12.7 GiB), more than the 12.0 GiB left"),
    "default-60s-in-16GiB": (HTDemucs, {}, 60, 16, None),
    "7-layers-72s-in-23GiB": (HTDemucs, {**_BEST_TH, "t_layers": 7}, 72, 23, None),
    "8-layers-72s-in-23GiB": (HTDemucs, {**_BEST_TH, "t_layers": 8}, 72, 23, None),
    "8-layers-72s-in-16GiB": (HTDemucs, {**_BEST_TH, "t_layers": 8}, 72, 16, "it needs 21.2 GiB of address "
                                                                              "space"),
    "hdemucs-180s-in-4GiB": (HDemucs, {}, 180, 4, "it needs 9.3 GiB of address space for a segment of 180 s"),
    "hdemucs-180s-in-10GiB": (HDemucs, {}, 180, 10, None),
}


@pytest.mark.parametrize("case", _MEMORY)
def test_a_segment_is_held_to_the_memory_the_process_may_have(room, one_thread, case):
    klass, changed, segment, gib, reason = _MEMORY[case]
    room(gib << 30)
    with torch.device("meta"):
        model = klass(sources=STEMS, segment=segment, **changed)
    fault = demucs_cost.run_fault(model, segment)
    assert fault is None if reason is None else fault.startswith(reason)


def test_a_bags_other_models_weights_count_against_a_segments_memory(models, room):
    """The library holds every model of a bag while it runs each, and their outputs: two transformers whose
    separation fits alone are refused together where only one fits."""
    hostile.save_package(models, "aaaa1111")
    hostile.save_package(models, "bbbb2222", seed=1)
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111]\n")
    with dr.check_demucs_model(ALL_IN_ONE) as alone:
        room(alone.memory_need.address_space)
    dr.check_demucs_model(ALL_IN_ONE).close()  # one model of the bag: it fits
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222]\n")
    assert "it needs " in _refusal()


# Models that the meta device cannot tell apart from working ones, and the check can: a table of positions
# shorter than the segment needs (the library raises IndexError on real audio), and the same table as
# long as it needs.  (arguments over the small transformer's, segment, refused).
_POSITIONS = {
    "50-positions-at-1s": ({"t_emb": "scaled", "t_max_positions": 50}, 1, True),
    "2756-positions-at-1s": ({"t_emb": "scaled", "t_max_positions": 2756}, 1, True),
    "2757-positions-at-1s": ({"t_emb": "scaled", "t_max_positions": 2757}, 1, False),
    "the-librarys-10000-at-1s": ({"t_emb": "scaled"}, 1, False),
    "the-librarys-10000-at-4s": ({"t_emb": "scaled"}, 4, True),
}


@pytest.mark.parametrize("case", _POSITIONS)
def test_an_embedding_shorter_than_the_segment_needs_is_refused_as_the_library_fails(models, case):
    changed, segment, refused = _POSITIONS[case]
    path = hostile.save_package(models, ALL_IN_ONE, built={**hostile.SMALL, **changed, "segment": segment})
    if not refused:
        dr.check_demucs_model(ALL_IN_ONE).close()
        return
    if segment == 1:
        with pytest.raises(IndexError):
            library_stems(models, residue(2_000))
    assert _refusal().startswith(f"{REFUSED}{path}: its forward on a segment of {segment} s looks up row ")
    assert "of an embedding of " in _refusal() and _refusal().endswith("rows, past its last")


# What the check's run costs itself, counted as it goes: (class, arguments, segment, reason).  HDemucs
# masking through its Wiener filter loops over windows of 300 frames (an FFT of 16 at 192 kHz: 4,800 a
# segment of 30 s); Demucs with a BLSTM in each DConv layer at stride 1 loops over frames of 100 steps in
# each of them.  Each is stopped when its calls pass twice those of the library's largest model; the Wiener
# filter at the library's FFT size loops over 7 windows a segment of 44 s, and passes.
_CALLS = {
    "wiener-windows-30s": (HDemucs, hostile.WIENER_WINDOWS, 30, "working out its forward on a segment of 30 s "
                                                                "takes more than 5026 calls"),
    "sequential-lstms-1s": (Demucs, hostile.SEQUENTIAL_LSTMS, 1, "working out its forward on a segment of 1 s "
                                                                 "takes more than 5026 calls"),
    "sequential-lstms-40s": (Demucs, hostile.SEQUENTIAL_LSTMS, 40, "working out its forward on a segment of "
                                                                   "40 s takes more than 5026 calls"),
    "wiener-windows-at-the-librarys-fft-44s": (HDemucs, {"sources": STEMS, "cac": False, "wiener_iters": 0}, 44,
                                               None),
}


@pytest.mark.parametrize("case", _CALLS)
def test_the_checks_own_work_is_bounded_by_its_count_of_calls(case):
    klass, arguments, segment, reason = _CALLS[case]
    with torch.device("meta"):
        model = klass(**{**arguments, "segment": segment})
    fault = demucs_cost.run_fault(model, segment)
    assert fault is None if reason is None else fault.startswith(reason)


def test_the_count_stops_the_run_the_moment_it_passes_its_bound():
    with torch.device("meta"):
        model = HDemucs(**{**hostile.WIENER_WINDOWS, "segment": 180})
    calls = []
    counter_call = demucs_cost._Counter.call

    def call(self):
        calls.append(self.calls)
        counter_call(self)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(demucs_cost._Counter, "call", call)
        with pytest.raises(demucs_cost._TooMuchWork):
            demucs_cost.run_cost(model, 180)
    assert len(calls) == 5027


# A bag of packages that each stay within a model's bound on calls: HDemucs through its Wiener filter at 96 kHz
# and a segment of 0.4 s takes 4,289 calls.  Four such runs fit in a bag's 20,104 calls, as four of the
# library's largest models do; the fifth is stopped with 2,948 left.
_BAG_CALLS = {
    "four": (4, None),
    "eight": (8, "Demucs model file refused, it was not loaded: {path}: working out its forward on a segment of "
                 "0.4 s takes more than the 2948 calls left of its bag's 20104 (4 times a model's 5026)"),
}


def _wiener_windows_within_a_models_bound(directory, signature):
    torch.manual_seed(0)
    return hostile.save_model(directory, signature, HDemucs(**{**hostile.WIENER_WINDOWS, "samplerate": 96000},
                                                            segment=0.4))


@pytest.mark.parametrize("case", _BAG_CALLS)
def test_the_runs_of_a_bags_models_share_one_bound_on_calls(models, case):
    count, reason = _BAG_CALLS[case]
    hostile.bag_of(models, ALL_IN_ONE, _wiener_windows_within_a_models_bound, models=count)
    if reason is None:
        dr.check_demucs_model(ALL_IN_ONE).close()
    else:
        assert _refusal() == reason.format(path=models / "cccc0004.th")


# The work of a second of audio past the library's: (class, arguments, segment, reason).  A stride of 1
# leaves Demucs's convolutions at the length of the audio.  An LSTM's time is its steps, each of which
# waits for the one before, and each step's weights and batch: Demucs v2 with 96 channels in place of 64
# and more LSTM layers of 3072 units (v2's two layers have 2048) takes 7.95 s a second of audio with 6
# layers, within 4 times the library's largest model (2.16 s), and 8.99 s with 7.  An LSTM of 8 units
# at the end of two short strides takes 14,699 sequential steps a second of audio (Demucs v2's 115),
# which cost little time: it is not refused for its count of steps.
_V2 = {"dconv_mode": 0, "gelu": False}
_WORK = {
    "operations-stride-1": (Demucs, {"stride": 1, "depth": 4}, 1,
                            "it takes 1508 G operations a second of audio at its segment of 1 s, more than 4 "
                            "times the library's largest model (98 G)"),
    "lstm-of-3072-units-7-layers": (Demucs, {**_V2, "channels": 96, "lstm_layers": 7}, 44,
                                    "it takes 8.99 s on two CPU threads a second of audio at its segment of 44 s "
                                    "(its LSTMs: 402 sequential steps), more than 4 times the library's largest "
                                    "model (2.16 s)"),
    "lstm-of-3072-units-6-layers": (Demucs, {**_V2, "channels": 96, "lstm_layers": 6}, 44, None),
    "lstm-of-8-units-short-strides": (Demucs, {"channels": 4, "depth": 2, "lstm_layers": 1}, 1, None),
    "lstm-of-8-units-long-strides": (Demucs, {"channels": 4, "depth": 3, "kernel_size": 16, "stride": 16,
                                              "lstm_layers": 1}, 1, None),
}


@pytest.mark.parametrize("case", _WORK)
def test_a_model_whose_second_of_audio_takes_far_more_work_than_the_librarys_is_refused(room, case):
    room(1 << 40)
    klass, arguments, segment, reason = _WORK[case]
    with torch.device("meta"):
        model = klass(sources=STEMS, segment=segment, **arguments)
    fault = demucs_cost.run_fault(model, segment)
    assert fault == reason if reason is None else fault.startswith(reason)


# Shapes that the library's training recipe makes and runs as fast as its released ones: its classes'
# defaults at a segment of 8 s (four times a training excerpt of 2 s) and shorter, whose DConv BLSTMs cut
# their input into frames of 200 steps run as one batch (more steps a second of audio at a shorter
# segment, about as much time), and Demucs v2 at depth 5, whose LSTM takes four times the steps of
# depth 6's, each on a quarter of the weights.  (class, arguments, segment.)
_RECIPE_SHAPES = {
    "hdemucs-8s": (HDemucs, {}, 8),
    "demucs-v3-8s": (Demucs, {}, 8),
    "hdemucs-2s": (HDemucs, {}, 2),
    "demucs-v3-2s": (Demucs, {}, 2),
    "demucs-v2-depth-5": (Demucs, {**_V2, "lstm_layers": 2, "depth": 5}, 44),
    "demucs-v2-depth-5-8s": (Demucs, {**_V2, "lstm_layers": 2, "depth": 5}, 8),
    "demucs-ablation-8s": (Demucs, {"dconv_attn": 10, "dconv_lstm": 10, "lstm_layers": 2}, 8),
}


@pytest.mark.parametrize("shape", _RECIPE_SHAPES)
def test_the_shapes_the_librarys_training_recipe_makes_are_not_refused_for_their_work(shape):
    model, segment = _built_within_the_ranges(*_RECIPE_SHAPES[shape])
    assert demucs_cost.work_fault(model, segment)[0] is None


@pytest.mark.slow
def test_a_package_of_hdemucs_trained_on_excerpts_of_2_seconds_passes_the_check(models, room):
    """The library's training saves a model at four times its excerpt: HDemucs at its full size, 8 s."""
    room(1 << 40)
    torch.manual_seed(0)
    save_package(models, ALL_IN_ONE, HDemucs(sources=STEMS, segment=8), half=True)
    dr.check_demucs_model(ALL_IN_ONE).close()


def test_a_bags_segment_that_makes_a_models_attention_costly_is_refused_for_that_model(models, room):
    """Demucs's local attention in its DConv layers grows with the square of the segment: its own 1 s fits,
    a bag's 10 s, which takes its place, needs 147 GiB."""
    room(16 << 30)
    torch.manual_seed(0)
    for signature in ("aaaa1111", "bbbb2222"):
        hostile.save_model(models, signature, Demucs(sources=STEMS, channels=16, dconv_attn=1, dconv_lstm=64,
                                                        segment=1))
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222]\n")
    dr.check_demucs_model(ALL_IN_ONE).close()
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111, bbbb2222]\nsegment: 10\n")
    assert _refusal().startswith(f"Demucs bag of models refused: {models / ALL_IN_ONE}.yaml: it needs 147.")
    assert _refusal().endswith(", for its model aaaa1111")


def _state():
    return (random.getstate(), torch.get_rng_state().tolist(), torch.is_grad_enabled(),
            torch.is_inference_mode_enabled(), torch.get_default_dtype(), torch.get_default_device(), dict(os.environ))


@pytest.mark.parametrize("host", ["plain", "inference-mode", "no-grad"])
def test_the_run_changes_nothing_of_the_callers_state_and_draws_nothing(models, host):
    """The small transformer's embedding draws a random shift in the library's forward."""
    hostile.save_package(models, ALL_IN_ONE)
    context = {"plain": torch.enable_grad, "inference-mode": torch.inference_mode, "no-grad": torch.no_grad}[host]
    with context():
        before = _state()
        dr.check_demucs_model(ALL_IN_ONE).close()
        assert _state() == before


def test_the_run_leaves_other_threads_as_they_are(models):
    """While a thread checks a model, another computes on the CPU, with its own grad mode, and draws."""
    hostile.save_package(models, ALL_IN_ONE)
    weight = torch.randn(4, 2, 8, generator=torch.Generator().manual_seed(0))
    signal = torch.randn(1, 2, 4_000, generator=torch.Generator().manual_seed(1))
    expected = torch.nn.functional.conv1d(signal, weight)
    stop, seen = threading.Event(), []

    def other():
        while not stop.is_set():
            out = torch.nn.functional.conv1d(signal.requires_grad_(), weight)
            seen.append((out.device.type, out.requires_grad, torch.equal(out.detach(), expected)))

    thread = threading.Thread(target=other)
    thread.start()
    try:
        for _ in range(3):
            dr.check_demucs_model(ALL_IN_ONE).close()
    finally:
        stop.set()
        thread.join()
    assert seen and set(seen) == {("cpu", True, True)}


_COMPILER_SCRIPT = r"""
import json, os, signal, sys, threading, time
import importlib.abc
import torch
host, moment = sys.argv[1], sys.argv[2]
if host == "compiler-imported":
    import torch._dynamo
main = threading.get_ident()


class AtTheCompilersImport(importlib.abc.MetaPathFinder):
    # Stops the import of PyTorch's compiler midway, its cache folder asked for next, on whatever thread imports it.
    def find_spec(self, name, path, target=None):
        if name == "torch._dynamo.package" and moment in ("ctrl-c", "killed"):
            sys.meta_path.remove(self)
            if moment == "killed":
                print("importing", flush=True)
            else:
                signal.pthread_kill(main, signal.SIGINT)
            time.sleep(120)  # cut short by the Ctrl-C on the main thread, or by the kill
        return None


sys.meta_path.insert(0, AtTheCompilersImport())


def first_check():
    import separator.split_engine
    from demucs.htdemucs import HTDemucs
    import demucs_packages as hostile
    from separator.checks import demucs_cost
    imported_with_the_engine = "torch._dynamo" in sys.modules
    model = demucs_cost.meta_model(HTDemucs(**hostile.SMALL))
    modules = set(sys.modules)
    safe_globals = set(map(str, torch.serialization.get_safe_globals()))
    compiled = []
    if host == "compiling":  # a host thread compiles for the first time while the check runs
        def compile_on_the_host():
            compiled.append(float(torch.compile(lambda x: x * 2 + 1, backend="eager")(torch.ones(3)).sum()))
        thread = threading.Thread(target=compile_on_the_host)
        thread.start()
        fault = demucs_cost.run_fault(model, 1)
        thread.join()
        return [fault, imported_with_the_engine, compiled]
    fault = demucs_cost.run_fault(model, 1)
    added = sorted(name for name in set(sys.modules) - modules if name.startswith(("torch._dynamo", "torch._inductor")))
    added_globals = sorted(set(map(str, torch.serialization.get_safe_globals())) - safe_globals)
    return [fault, imported_with_the_engine, added, added_globals]


try:
    result = first_check()
except KeyboardInterrupt:  # as a command-line host does, it ends
    print(json.dumps(["interrupted", os.environ.get("TORCHINDUCTOR_CACHE_DIR")]), flush=True)
    sys.exit(130)
print(json.dumps([*result, os.environ.get("TORCHINDUCTOR_CACHE_DIR"), sorted(os.listdir(os.environ["TMPDIR"]))]))
"""


def _default_folder(temporary):
    """The compiler's cache folder in ``temporary`` when nothing names another."""
    return temporary / f"torchinductor_{getpass.getuser()}"


def _compiler_host(temporary, host, moment="plain"):
    """A child process, started in ``temporary``, that imports the engine and checks the small transformer as
    ``host`` (see the test below), the compiler's import stopped at ``moment``."""
    environment = {key: value for key, value in os.environ.items() if key != "TORCHINDUCTOR_CACHE_DIR"}
    environment.update(TMPDIR=str(temporary), PYTHONPATH=os.pathsep.join([str(REPO), str(REPO / "tests")]),
                       OMP_NUM_THREADS="1")
    if host == "variable-set":
        environment["TORCHINDUCTOR_CACHE_DIR"] = str(temporary / "host-cache")
    return subprocess.Popen([sys.executable, "-c", _COMPILER_SCRIPT, host, moment], cwd=REPO, env=environment,
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _compiler_result(child, status=0):
    out, err = child.communicate(timeout=600)
    assert child.returncode == status, err
    return json.loads(out.splitlines()[-1])


# The host's own set-up before it imports the engine.
_COMPILER_HOSTS = ["fresh", "folder-there", "variable-set", "compiler-imported"]


@pytest.mark.parametrize("host", _COMPILER_HOSTS)
def test_the_engines_import_imports_the_compiler_and_leaves_no_folder_or_variable(tmp_path, host):
    """Meta tensors' kernels import PyTorch's compiler, which sets a variable of the environment and makes a cache
    folder in the temporary folder.  The engine's import imports it, at a moment the host chooses, and the check
    imports nothing of it and registers nothing for weights-only loads.  A host that had neither the variable nor the
    folder before has neither after; what the host made or asked for itself stays."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    if host == "folder-there":  # the folder of another process's compiler
        _default_folder(temporary).mkdir()
    before = sorted(os.listdir(temporary))
    fault, imported_with_the_engine, added, added_globals, variable, after = _compiler_result(
        _compiler_host(temporary, host))
    assert fault is None and imported_with_the_engine
    assert added == [] and added_globals == []
    if host == "compiler-imported":  # the host's own import, left as it is
        assert variable is not None and after == [os.path.basename(variable)]
    elif host == "variable-set":
        assert (variable, after) == (str(temporary / "host-cache"), ["host-cache"])
    else:
        assert (variable, after) == (None, before)


def test_a_host_thread_compiling_for_the_first_time_during_the_first_check_compiles(tmp_path):
    """PyTorch's compiler cannot be imported on two threads at once; the engine's import has imported it."""
    fault, imported_with_the_engine, compiled, _variable, _after = _compiler_result(
        _compiler_host(tmp_path, "compiling"))
    assert fault is None and imported_with_the_engine and compiled == [9.0]


@pytest.mark.parametrize("host", ["fresh", "folder-there"])
def test_a_host_that_exits_after_a_ctrl_c_during_the_compilers_import_leaves_nothing(tmp_path, host):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    if host == "folder-there":
        _default_folder(temporary).mkdir()
    before = sorted(os.listdir(temporary))
    assert _compiler_result(_compiler_host(temporary, host, "ctrl-c"), status=130) == ["interrupted", None]
    assert sorted(os.listdir(temporary)) == before


def test_a_process_killed_while_it_imports_the_compiler_leaves_nothing_in_the_temporary_folder(tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    child = _compiler_host(temporary, "fresh", "killed")
    try:
        assert "importing\n" in iter(child.stdout.readline, ""), child.stderr.read()
    finally:
        child.kill()
        child.communicate(timeout=60)
    assert os.listdir(temporary) == []


@pytest.mark.slow
def test_processes_checking_at_once_in_one_temporary_folder_leave_nothing_there(tmp_path):
    """Six processes import the engine and make their first check at the same time, sharing one temporary folder:
    none can mistake another's cache folder for its own or one found there, and nothing is left."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    children = [_compiler_host(temporary, "fresh") for _ in range(6)]
    results = [_compiler_result(child) for child in children]
    assert [result[0] for result in results] == [None] * 6
    assert os.listdir(temporary) == []


_LIMITED_CHECK = r"""
import resource, sys
from pathlib import Path
resource.setrlimit(resource.RLIMIT_AS, (12 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
from separator.checks import memory_room
from separator.checks.demucs_files import DemucsModelFileError, check_demucs_model
# The machine's own figures (its available memory, the control group the tests run in) are left out: only the
# address-space limit set here counts.
memory_room.cgroup_room = memory_room.available_memory = lambda: None
try:
    check_demucs_model(sys.argv[1], Path(sys.argv[2])).close()
    print("accepted")
except DemucsModelFileError as error:
    print(error)
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
def test_the_default_transformer_at_60_seconds_is_refused_under_a_12_gib_address_space_limit(models):
    """A training run's best.th keeps its 60 s segment: in a process limited to 12 GiB of address space, its
    check names the memory it needs and the limit's room, and the library is never asked for it."""
    torch.manual_seed(0)
    path = save_package(models, ALL_IN_ONE, HTDemucs(sources=STEMS, segment=60), half=True)
    environment = {**os.environ, "PYTHONPATH": str(REPO), "OMP_NUM_THREADS": "1"}
    result = subprocess.run([sys.executable, "-c", _LIMITED_CHECK, ALL_IN_ONE, str(models)], cwd=REPO,
                            env=environment, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith(f"{REFUSED}{path}: it needs 15.1 GiB of address space for a segment of 60 s "
                                    "(its largest tensor 12.7 GiB), more than the ")
    assert "GiB left under its address-space limit of 12.0 GiB, " in result.stdout


# The check's predictions against real runs of small models, which must agree within this factor (they
# agree within 5 % here; bench/bench_demucs_calibration.py compares the library's full-size shapes).
_PREDICTION_FACTOR = 1.25
# Small models without a transformer, run on the CPU under the check's own count (every tensor an
# operation makes is seen there): (class, arguments, segment).
_SMALL_RUNS = {
    "demucs-with-an-lstm": (Demucs, {"channels": 4, "depth": 3, "kernel_size": 16, "stride": 16,
                                     "lstm_layers": 1}, 1),
    "hdemucs-through-its-wiener-filter": (HDemucs, {"channels": 4, "depth": 4, "nfft": 1024, "dconv_depth": 1,
                                                    "cac": False}, 0.5),
}


def _within(predicted, measured):
    return measured / _PREDICTION_FACTOR <= predicted <= measured * _PREDICTION_FACTOR


@pytest.mark.parametrize("case", _SMALL_RUNS)
def test_the_predicted_operations_and_memory_match_a_real_run(case):
    klass, arguments, segment = _SMALL_RUNS[case]
    torch.manual_seed(0)
    model = klass(sources=STEMS, segment=segment, **arguments).eval()
    weights = {tensor.untyped_storage()._cdata for tensor in list(model.parameters()) + list(model.buffers())}
    real = demucs_cost._Counter(1 << 40, weights)
    with torch.no_grad(), real:
        mix = torch.randn(1, 2, demucs_cost._run_length(model, segment))
        model(mix)
    predicted = demucs_cost.run_cost(demucs_cost.meta_model(model), segment)
    stride = int(0.75 * int(model.samplerate * segment)) / model.samplerate
    assert real.operations > 0 and _within(predicted.operations * stride, real.operations)
    assert _within(predicted.peak_bytes - predicted.weight_bytes, real.peak_bytes)


_RESIDENT_PEAKS = r"""
import json, sys, torch
sys.path.insert(0, "tests")
import demucs_packages as hostile
from demucs.htdemucs import HTDemucs
from separator.checks import demucs_cost
demucs_cost.run_cost(demucs_cost.meta_model(HTDemucs(**hostile.SMALL)), 1)  # what a first check loads, loaded
out = []
for changed, segment in json.loads(sys.argv[1]):
    torch.manual_seed(0)
    model = HTDemucs(**{**hostile.SMALL, **changed, "segment": segment}).eval()
    mix = torch.randn(1, 2, demucs_cost._run_length(model, segment))
    status = lambda key: next(int(line.split()[1]) << 10 for line in open("/proc/self/status")
                              if line.startswith(key + ":"))
    with torch.inference_mode():
        model(mix)
        with open("/proc/self/clear_refs", "w") as reset:
            reset.write("5")
        before = status("VmRSS")
        model(mix)
    cost = demucs_cost.run_cost(demucs_cost.meta_model(model), segment)
    out.append([cost.peak_bytes - cost.weight_bytes, status("VmHWM") - before])
print(json.dumps(out))
"""


@pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(), reason="reads the peak of /proc")
def test_a_transformers_predicted_memory_matches_a_real_runs_resident_peak():
    """Attention runs in PyTorch's kernels, whose tensors no count sees: the peak resident memory of a real run
    (the allocator handing large blocks back as they are freed) against the check's prediction.  One head's
    self-attention and every cross-attention hold no matrix of weights; two heads' self-attention holds one."""
    shapes = [({}, 1), ({"t_heads": 2, "channels": 8, "t_layers": 2}, 2)]
    environment = {**os.environ, "PYTHONPATH": str(REPO), "OMP_NUM_THREADS": "2",
                   "MALLOC_MMAP_THRESHOLD_": "131072"}
    result = subprocess.run([sys.executable, "-c", _RESIDENT_PEAKS, json.dumps(shapes)], cwd=REPO,
                            env=environment, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    peaks = json.loads(result.stdout)
    assert peaks[1][1] > 512 << 20  # the two-head model's matrix of weights is held
    assert all(_within(predicted, measured) for predicted, measured in peaks), peaks


# What separating a whole mix holds at once, against the library's own separation of it under the check's
# count of live tensors on the CPU (every tensor an operation makes is seen there; the weights and the mix
# handed over are added as they are).  (packages of the folder, the bag's entries or None, the model's
# rate, seconds of the mix): the mix grows the library's buffers for the whole track; a bag's models are
# each built and held, an entry listed twice twice; a model at 48 kHz is handed the mix resampled.
_WHOLE_MIXES = {
    "one-model-20s": (["aaaa1111"], None, 44100, 20),
    "one-model-mix-shorter-than-its-segment": (["aaaa1111"], None, 44100, 0.2),
    "bag-of-two-20s": (["aaaa1111", "bbbb2222"], ["aaaa1111", "bbbb2222"], 44100, 20),
    "bag-listing-one-model-three-times-20s": (["aaaa1111"], ["aaaa1111"] * 3, 44100, 20),
    "one-model-at-48khz-10s": (["aaaa1111"], None, 48000, 10),
}


def _whole_mix_folder(models, case):
    packages, entries, samplerate, seconds = _WHOLE_MIXES[case]
    for index, signature in enumerate(packages):
        hostile.save_package(models, signature if entries else ALL_IN_ONE, seed=index,
                             built={**hostile.SMALL, "samplerate": samplerate})
    if entries:
        (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [{', '.join(entries)}]\n")
    return int(seconds * 44100)


@pytest.mark.parametrize("case", _WHOLE_MIXES)
def test_what_a_separation_holds_at_once_is_predicted_from_the_mix_and_every_model_built(models, case):
    frames = _whole_mix_folder(models, case)
    with dr.check_demucs_model(ALL_IN_ONE, frames=frames) as checked:
        predicted = checked.memory_need.held_bytes
    separator = dr.Separator(model=ALL_IN_ONE, repo=models, device="cpu")
    built = getattr(separator.model, "models", [separator.model])
    mix = torch.randn(2, frames, generator=torch.Generator().manual_seed(3))
    weights = [tensor for model in built for tensor in list(model.parameters()) + list(model.buffers())]
    real = demucs_cost._Counter(1 << 40, {tensor.untyped_storage()._cdata for tensor in weights + [mix]})
    with torch.no_grad(), real:
        separator.separate_tensor(mix, 44100)
    measured = real.peak_bytes + sum(demucs_cost.weight_bytes(model) for model in built) + mix.nbytes
    assert measured <= predicted <= measured * _PREDICTION_FACTOR, (predicted, measured)


# A bag that lists one package several times: the library builds a model for each entry and holds them all,
# so each counts its weights (the small transformer at 48 channels: 3,084,192 bytes in single precision), and a
# bag of more than one holds the sum of the outputs and the output before (2 x 4 sources x 2 channels x 44,100
# samples of a segment in single precision: 2,822,400 bytes).  (entries, bytes held beyond the bag of one
# entry, refused in a room of 7 MB more than that bag needs).
_REPEATED = {
    "listed-once": (1, 0, False),
    "listed-twice": (2, 5_906_592, False),
    "listed-three-times": (3, 8_990_784, True),
    "listed-eight-times": (8, 24_411_744, True),
}


@pytest.mark.parametrize("case", _REPEATED)
def test_a_bag_entry_listed_again_counts_its_weights_again(models, room, case):
    count, more, refused = _REPEATED[case]
    hostile.save_package(models, "aaaa1111", built={**hostile.SMALL, "channels": 48})
    (models / f"{ALL_IN_ONE}.yaml").write_text("models: [aaaa1111]\n")
    with dr.check_demucs_model(ALL_IN_ONE) as once:
        need = once.memory_need
    (models / f"{ALL_IN_ONE}.yaml").write_text(f"models: [{', '.join(['aaaa1111'] * count)}]\n")
    with dr.check_demucs_model(ALL_IN_ONE) as listed:
        assert listed.memory_need.held_bytes - need.held_bytes == more
    room(need.address_space + 7_000_000)
    if not refused:
        dr.check_demucs_model(ALL_IN_ONE).close()
    else:
        assert _refusal().startswith(f"{REFUSED}{models / 'aaaa1111.th'}: it needs ")


_CHECK_THEN_SEPARATE = r"""
import json, resource, sys
from pathlib import Path
import torch
from separator.checks import memory_room
# The address-space limit alone decides, whatever the machine has free.
memory_room.cgroup_room = lambda: None
memory_room.available_memory = lambda: None
import separator.demixers.demucs_runner as dr
from separator.checks.demucs_files import DemucsModelFileError, check_demucs_model

repo, model_id, frames, share = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
mix = torch.randn(2, frames, generator=torch.Generator().manual_seed(3))
with check_demucs_model(model_id, repo, frames=frames) as checked:
    need = checked.memory_need.address_space
size = next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(share * need), resource.RLIM_INFINITY))
try:
    checked = check_demucs_model(model_id, repo, frames=frames)
except DemucsModelFileError as error:
    print(json.dumps(["refused", str(error)]))
    sys.exit(0)
try:
    dr.Separator(model=model_id, repo=checked.folder, device="cpu").separate_tensor(mix, 44100)
    print(json.dumps(["accepted", "separated"]))
except Exception as error:
    print(json.dumps(["accepted", f"{type(error).__name__}: {error}"]))
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
@pytest.mark.parametrize("share, verdict", [(0.25, "refused"), (0.6, "refused"), (1.1, "accepted")])
def test_a_check_that_says_fits_under_an_address_space_limit_is_followed_by_a_separation_that_fits(
        models, share, verdict):
    """In a process of its own, after a first check, the address space is limited to what is in use plus a share
    of what the check says a separation of 20 s needs, and the model is checked again and, if accepted,
    separated by the library there: a check that accepts is never followed by a separation that fails."""
    hostile.save_package(models, ALL_IN_ONE)
    environment = {**os.environ, "PYTHONPATH": str(REPO), "OMP_NUM_THREADS": "2"}
    result = subprocess.run([sys.executable, "-c", _CHECK_THEN_SEPARATE, str(models), ALL_IN_ONE, str(20 * 44100),
                             str(share)], cwd=REPO, env=environment, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stderr[-2000:]
    said, outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert said == verdict and (said == "refused" or outcome == "separated"), outcome
    if said == "refused":
        assert ": it needs " in outcome and "GiB of address space for a segment of 1 s and a mix of 20 s" in outcome


# A separation that maps 3 GiB and uses 1 GiB of pages, under each limit: (address-space room, control group's
# room, available memory, in GiB or None, what the check says).  Each limit is held to the need as it counts.
_LIMITS = {
    "address-space-too-small": (2, None, None, "it needs 3.0 GiB of address space for a segment of 7.8 s and a mix "
                                               "of 300 s (its largest tensor 0.2 GiB), more than the 2.0 GiB left "
                                               "under the address-space limit"),
    "address-space-room-enough": (3.5, None, None, None),
    "control-group-room-for-the-pages": (None, 2, None, None),
    "control-group-too-small": (None, 0.5, None, "it needs 1.0 GiB of memory for a segment of 7.8 s and a mix of "
                                                 "300 s (its largest tensor 0.2 GiB), more than the 0.5 GiB left "
                                                 "under the group's limit"),
    "available-room-for-the-pages": (None, None, 1.5, None),
    "available-too-small": (None, None, 0.9, "it needs 1.0 GiB of memory for a segment of 7.8 s and a mix of 300 s "
                                             "(its largest tensor 0.2 GiB), more than the 0.9 GiB left under the "
                                             "available memory"),
    "no-limit-told": (None, None, None, None),
}


@pytest.mark.parametrize("case", _LIMITS)
def test_each_limit_is_held_to_the_need_as_it_counts(monkeypatch, case):
    from separator.checks import memory_room
    *rooms, reason = _LIMITS[case]
    names = ("address_space_room", "cgroup_room", "available_memory")
    texts = ("the address-space limit", "the group's limit", "the available memory")
    for name, text, room in zip(names, texts, rooms):
        monkeypatch.setattr(memory_room, name, lambda room=room, text=text: None if room is None
                            else (int(room * 2**30), text))
    need = demucs_cost.MemoryNeed(3 << 30, 1 << 30, 1 << 29, 1 << 28)
    assert demucs_cost.memory_fault(need, 7.8, 300 * 44100) == reason
