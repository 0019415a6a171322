"""Networks built with their weights never written and given the checkpoint's tensors equal
the networks built with random weights and filled by copying; the unfilled build is the
building call's and thread's alone."""

import contextlib
import sys
import threading
from collections import defaultdict
from itertools import chain

import pytest
import torch
from torch.nn.modules import module as module_library
from torch.nn.modules.module import register_module_parameter_registration_hook
from torch.overrides import TorchFunctionMode

import tiny_roformers as tiny
from separator.checks import model_files as model_file_checks
from separator.checks.model_files import check_checkpoint
from separator.models.qev import melsplit_model, stripe_model
from separator.models.qev._loader import SpectralWrapper, assign_state_dict
from separator.models.unfilled import build_unfilled
from separator.models.roformers.melsplit_net import MelsplitNet
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT

NETWORKS = {
    "stripe": (StripeNetNoSTFT, tiny.TINY_STRIPE_MODEL, (1, 66, 9, 2)),
    "melsplit": (MelsplitNetNoSTFT, tiny.TINY_MELSPLIT_MODEL, None),
    "melsplit_stft": (MelsplitNet, tiny.TINY_MELSPLIT_MODEL, (1, 2, 1000)),
}


@pytest.fixture(autouse=True)
def single_thread():
    with tiny.one_thread():
        yield


def copied(network_class, section, state_dict, half=False):
    """The network as it used to be loaded: random initial weights, then copied over."""
    network = network_class(**section)
    if half:
        network = network.half()
    network.load_state_dict(state_dict, strict=True)
    return network


def assigned(network_class, section, state_dict, half=False):
    network = build_unfilled(network_class, **section)
    if half:
        network = network.half()
    assign_state_dict(network, state_dict)
    return network


def sharing(network):
    """Names grouped by the tensor they refer to."""
    groups = defaultdict(list)
    for name, tensor in chain(
        network.named_parameters(remove_duplicate=False), network.named_buffers(remove_duplicate=False)
    ):
        groups[id(tensor)].append(name)
    return sorted(sorted(names) for names in groups.values())


def everything(network):
    """Every parameter and buffer, persistent or not, with its requires_grad flag."""
    return {
        name: (tensor, tensor.requires_grad)
        for name, tensor in chain(
            network.named_parameters(remove_duplicate=False), network.named_buffers(remove_duplicate=False)
        )
    }


def network_input(name, section):
    network_class, _, shape = NETWORKS[name]
    if shape is None:  # the mel-band rows: as many as the band table gathers
        rows = len(network_class(**section).freq_indices)
        shape = (1, rows, 9, 2)
    return torch.randn(shape, generator=torch.Generator().manual_seed(3))


def saved_state(network_class, section, seed=0):
    torch.manual_seed(seed)
    return network_class(**section).state_dict()


@pytest.mark.parametrize("name", sorted(NETWORKS))
@pytest.mark.parametrize("half", [False, True], ids=["float32", "half"])
def test_assigned_network_equals_the_copied_one(name, half):
    network_class, section, _ = NETWORKS[name]
    state_dict = saved_state(network_class, section)
    old = copied(network_class, section, state_dict, half).eval()
    new = assigned(network_class, section, state_dict, half).eval()

    assert not any(t.is_meta for t in chain(new.parameters(), new.buffers()))
    old_tensors, new_tensors = everything(old), everything(new)
    assert old_tensors.keys() == new_tensors.keys()
    for key, (tensor, requires_grad) in old_tensors.items():
        assert new_tensors[key][1] == requires_grad, key
        assert new_tensors[key][0].dtype == tensor.dtype, key
        assert new_tensors[key][0].is_contiguous(), key
        torch.testing.assert_close(new_tensors[key][0], tensor, rtol=0, atol=0, msg=key)
    assert sharing(new) == sharing(old)

    if not half:
        x = network_input(name, section)
        with torch.no_grad():
            assert torch.equal(new(x), old(x))


def test_shared_tensor_keeps_the_value_of_its_last_key():
    """A checkpoint whose copies of one shared tensor differ loads as a copying load does."""
    network_class, section, _ = NETWORKS["stripe"]
    state_dict = saved_state(network_class, section)
    bias_keys = [k for k in state_dict if k.endswith("to_qkv.bias") or k == "shared_qkv_bias"]
    assert len(bias_keys) > 2
    for index, key in enumerate(bias_keys):
        state_dict[key] = torch.full_like(state_dict[key], float(index))

    old = copied(network_class, section, state_dict)
    new = assigned(network_class, section, state_dict)
    for key in bias_keys:
        torch.testing.assert_close(new.get_parameter(key), old.get_parameter(key), rtol=0, atol=0)
    assert new.get_parameter(bias_keys[0]) is new.get_parameter(bias_keys[-1])


def test_transposed_checkpoint_tensor_is_made_contiguous():
    network_class, section, _ = NETWORKS["melsplit"]
    state_dict = saved_state(network_class, section)
    key = next(k for k, v in state_dict.items() if v.ndim == 2 and v.shape[0] != v.shape[1])
    state_dict[key] = state_dict[key].t().contiguous().t()
    new = assigned(network_class, section, state_dict)
    assert new.get_parameter(key).is_contiguous()
    assert torch.equal(new.get_parameter(key), state_dict[key])


def _first_key(state_dict):
    return next(iter(state_dict))


@pytest.mark.parametrize(
    "spoil",
    [
        pytest.param(lambda sd: sd.pop(_first_key(sd)), id="missing key"),
        pytest.param(lambda sd: sd.__setitem__("stray", torch.zeros(1)), id="unexpected key"),
        pytest.param(lambda sd: sd.__setitem__(_first_key(sd), torch.zeros(3, 5, 7)), id="shape mismatch"),
        pytest.param(lambda sd: sd.__setitem__(_first_key(sd), [1.0]), id="not a tensor"),
    ],
)
@pytest.mark.parametrize("name", ["stripe", "melsplit"])
def test_mismatching_state_dict_fails_as_a_copying_load_does(name, spoil):
    network_class, section, _ = NETWORKS[name]
    state_dict = saved_state(network_class, section)
    spoil(state_dict)
    with pytest.raises(RuntimeError) as old_error:
        copied(network_class, section, state_dict)
    with pytest.raises(RuntimeError) as new_error:
        assigned(network_class, section, state_dict)
    assert str(new_error.value) == str(old_error.value)


class CallLog(TorchFunctionMode):
    """The names of the tensor functions called on this thread while it is pushed."""

    def __init__(self):
        super().__init__()
        self.names = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.names.append(getattr(func, "__name__", repr(func)))
        return func(*args, **(kwargs or {}))


INITIALISERS = {"kaiming_uniform_", "uniform_", "normal_", "fill_", "zero_"}


def test_unfilled_build_draws_no_weights_and_computes_its_tables():
    network_class, section, _ = NETWORKS["melsplit_stft"]
    with CallLog() as calls:
        network = build_unfilled(network_class, **section)
    assert "empty" in calls.names and not INITIALISERS & set(calls.names)
    reference = network_class(**section)
    buffers = dict(reference.named_buffers())
    assert buffers and dict(network.named_buffers()).keys() == buffers.keys()
    for name, buffer in network.named_buffers():
        torch.testing.assert_close(buffer, buffers[name], rtol=0, atol=0, msg=name)
    assert [p.requires_grad for p in network.parameters()] == [p.requires_grad for p in reference.parameters()]


def _stripe_checkpoint_check(tmp_path, monkeypatch):
    config = tiny.shrink_stripe(monkeypatch)
    path = tiny.save_stripe_checkpoint(tmp_path / "net.ckpt", seed=5)
    check_checkpoint("Band-split checkpoint", path, "unset", stripe_model.StripeNetNoSTFT, config["model"])


def test_checkpoint_check_leaves_the_random_generator_alone(tmp_path, monkeypatch):
    """The mel-band constructor draws a probe from torch's generator; a check must not move the job's draws."""
    config = tiny.shrink_melsplit(monkeypatch)
    path = tiny.save_melsplit_checkpoint(tmp_path / "net.ckpt", seed=5)
    model_file_checks._expected_shapes.clear()
    torch.manual_seed(11)
    check_checkpoint("Mel-band checkpoint", path, "unset", melsplit_model.MelsplitNetNoSTFT, config["model"])
    after_check = torch.rand(4)
    torch.manual_seed(11)
    assert torch.equal(after_check, torch.rand(4))


def _stripe_load(tmp_path, monkeypatch):
    tiny.shrink_stripe(monkeypatch)
    path = tiny.save_stripe_checkpoint(tmp_path / "net.ckpt", seed=5)
    with contextlib.redirect_stdout(None):
        stripe_model.get_stripe_model("torch_no_stft", path, "cpu", force_reload=True)
    stripe_model.clear_model_cache()


def _failed_build(tmp_path, monkeypatch):
    class Failing(torch.nn.Linear):
        def __init__(self):
            super().__init__(3, 2)
            raise ZeroDivisionError

    with contextlib.suppress(ZeroDivisionError):
        build_unfilled(Failing)


@pytest.mark.parametrize("build", [_stripe_load, _stripe_checkpoint_check, _failed_build],
                         ids=["load", "checkpoint-check", "failed-build"])
def test_nothing_stays_installed_after_a_build(build, tmp_path, monkeypatch):
    """No registration hook and no tensor-function mode is left behind, at any time of the process."""
    assert not module_library._global_parameter_registration_hooks
    build(tmp_path, monkeypatch)
    assert not module_library._global_parameter_registration_hooks
    assert torch._C._len_torch_function_stack() == 0
    with CallLog() as calls:
        torch.nn.Linear(3, 2)
    assert "kaiming_uniform_" in calls.names


def _on_another_thread(build):
    """``build()`` run on a new thread while the caller waits; its result, or the error it raised."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(_result_or_error(build)))
    thread.start()
    thread.join()
    result = outcome[0]
    if isinstance(result, BaseException):
        raise result
    return result


def _result_or_error(build):
    try:
        return build()
    except BaseException as error:  # handed back to the test's thread
        return error


def test_unfilled_build_is_only_the_building_threads():
    """A module that another thread builds during an unfilled build gets its initial weights."""
    def factory():
        elsewhere = _on_another_thread(lambda: torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.LayerNorm(2)))
        return torch.nn.Linear(3, 2), elsewhere

    with CallLog() as calls:
        here, elsewhere = build_unfilled(factory)
    assert not INITIALISERS & set(calls.names)
    torch.manual_seed(4)
    reference = torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.LayerNorm(2))
    torch.manual_seed(4)
    elsewhere = _on_another_thread(lambda: build_unfilled(factory)[1])
    for name, tensor in reference.state_dict().items():
        torch.testing.assert_close(elsewhere.state_dict()[name], tensor, rtol=0, atol=0, msg=name)


def test_network_built_on_another_thread_during_a_load_is_whole(monkeypatch):
    """A load on one thread and a network built on another, interleaved inside the load."""
    network_class, section, _ = NETWORKS["melsplit"]
    built = []

    def seeded_build():
        torch.manual_seed(6)
        return network_class(**section)

    class LoadedNetwork(network_class):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            # Halfway through the load, another thread builds a network of its own.
            built.append(_on_another_thread(seeded_build))

    wrapper = torch.nn.Module()
    wrapper._in_precision = lambda module: module
    path = "net.ckpt"
    state_dict = saved_state(network_class, section)
    monkeypatch.setattr(torch, "load", lambda *args, **kwargs: state_dict)
    SpectralWrapper._load_network(wrapper, LoadedNetwork, section, path)

    torch.manual_seed(6)
    reference = network_class(**section)
    for name, tensor in reference.state_dict().items():
        torch.testing.assert_close(built[0].state_dict()[name], tensor, rtol=0, atol=0, msg=name)
        torch.testing.assert_close(wrapper.model.state_dict()[name], state_dict[name], rtol=0, atol=0, msg=name)


@pytest.mark.parametrize(
    "module, shrink, save, load, network_name",
    [
        (stripe_model, tiny.shrink_stripe, tiny.save_stripe_checkpoint, "get_stripe_model", "StripeNetNoSTFT"),
        (melsplit_model, tiny.shrink_melsplit, tiny.save_melsplit_checkpoint, "get_melsplit_model",
         "MelsplitNetNoSTFT"),
    ],
    ids=["stripe", "melsplit"],
)
def test_loader_gives_the_checkpoint_network(module, shrink, save, load, network_name, monkeypatch, tmp_path):
    """The cached loader's network computes what a normally built network with the checkpoint does."""
    config = shrink(monkeypatch)
    path = save(tmp_path / "net.ckpt", seed=5)
    with contextlib.redirect_stdout(None):
        wrapper, _, _ = getattr(module, load)("torch_no_stft", path, "cpu", force_reload=True)
    reference = copied(getattr(module, network_name), config["model"], torch.load(path)).eval()
    audio = torch.randn(1, 2, 3000, generator=torch.Generator().manual_seed(2))
    spectrum = wrapper.preprocessor.stft(audio)
    with torch.no_grad():
        assert torch.equal(wrapper.model(spectrum), reference(spectrum))


# ---------------------------------------------------------------------------
# Loads on several threads at once
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("other_thread_loads", [False, True], ids=["ordinary build", "load"])
def test_a_build_ending_while_another_thread_registers_a_parameter(other_thread_loads):
    """One thread's unfilled build ends while another thread's parameter registration is still calling the hooks.

    The host has a registration hook of its own that takes its time for one
    module, so the other thread is held inside the library's walk over the
    hooks until the build has ended; the parameter it registers keeps its
    values, and the host's hook is all the library's table holds.
    """
    in_walk, build_ended, registered, inside_build = (threading.Event() for _ in range(4))
    slow_module = torch.nn.Module()
    outcome = {}

    def slow_hook(module, _name, _param):
        if module is slow_module:
            in_walk.set()
            build_ended.wait(60)
        return None

    def waits_in_the_build():
        inside_build.set()
        # Stay in the build until the other thread is in its walk, or done with it.
        while not (in_walk.is_set() or registered.is_set()):
            registered.wait(0.001)

    def building():
        build_unfilled(waits_in_the_build)
        build_ended.set()

    def register():
        slow_module.register_parameter("weight", torch.nn.Parameter(torch.ones(3)))

    def registering():
        inside_build.wait(60)
        try:
            build_unfilled(register) if other_thread_loads else register()
            outcome["weight"] = slow_module.weight
        except BaseException as error:  # handed back to the test's thread
            outcome["error"] = error
        registered.set()

    handle = register_module_parameter_registration_hook(slow_hook)
    try:
        assert list(module_library._global_parameter_registration_hooks.values()) == [slow_hook]
        threads = [threading.Thread(target=building), threading.Thread(target=registering)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
    finally:
        handle.remove()
    assert "error" not in outcome, outcome.get("error")
    assert torch.equal(outcome["weight"], torch.ones(3))


# Enough for the crossing of one thread's build ending and the other's running to happen several times.
BUILDS_PER_THREAD = 100


def test_band_split_networks_built_unfilled_on_two_threads_at_once():
    """Two threads each build band-split networks unfilled, switching threads often: each build stays its own."""
    network_class, section, _ = NETWORKS["stripe"]
    shapes = {key: value.shape for key, value in network_class(**section).state_dict().items()}
    start = threading.Barrier(2)
    errors, built = [], []

    def builds():
        start.wait(60)
        for _ in range(BUILDS_PER_THREAD):
            try:
                with CallLog() as calls:
                    network = build_unfilled(network_class, **section)
                built.append((
                    {key: value.shape for key, value in network.state_dict().items()} == shapes,
                    not INITIALISERS & set(calls.names),
                    torch._C._len_torch_function_stack() == 0,
                ))
            except RuntimeError as error:
                errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=builds) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors[0]
    assert built == [(True, True, True)] * (2 * BUILDS_PER_THREAD)
