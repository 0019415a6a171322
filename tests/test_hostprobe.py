"""Automatic device choice, system information and the DirectML probes."""

import importlib.util
import sys
import types
from collections import namedtuple

import pytest
import torch

from separator.helpers import hostprobe

Uname = namedtuple("Uname", "system node release version machine processor")


def _lines(capsys):
    return capsys.readouterr().out.splitlines()


def _load_fresh(monkeypatch, env=None, directml=None):
    """Execute the module anew under a private name, with the given environment and DirectML package."""
    if env is None:
        monkeypatch.delenv("DIRECTML_MODEL_PROBE", raising=False)
    else:
        monkeypatch.setenv("DIRECTML_MODEL_PROBE", env)
    monkeypatch.setitem(sys.modules, "torch_directml", directml)
    spec = importlib.util.spec_from_file_location("hostprobe_fresh", hostprobe.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------------------
# Module load
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("env, enabled", [
    (None, True), ("1", True), ("true", True), ("TRUE", True), ("Yes", True),
    ("0", False), ("false", False), ("no", False), ("off", False), ("", False),
])
def test_model_probe_switch_is_read_at_load(monkeypatch, env, enabled):
    module = _load_fresh(monkeypatch, env)
    assert module.DIRECTML_MODEL_PROBE_ENABLED is enabled
    assert module._directml_probe_cache == {}


def test_missing_directml_package_is_reported_at_load(monkeypatch, capsys):
    module = _load_fresh(monkeypatch)
    assert module.torch_directml is None
    lines = _lines(capsys)
    assert len(lines) == 1 and lines[0].startswith("torch_directml is not installed: ")


def test_present_directml_package_is_kept(monkeypatch, capsys):
    package = types.ModuleType("torch_directml")
    module = _load_fresh(monkeypatch, directml=package)
    assert module.torch_directml is package
    assert _lines(capsys) == []


# ---------------------------------------------------------------------------
# System information and automatic choice
# ---------------------------------------------------------------------------

class Machine:
    """Stand-ins for the platform, CUDA, MPS and DirectML queries hostprobe makes."""

    def __init__(self, monkeypatch, system="Linux", processor="x86_64", cuda_memory=None, cuda_error=None,
                 mps=False, directml=None, real_directml=False):
        self.queried = []
        uname = Uname(system, "box", "6.1", "#1 SMP", "x86_64", processor)
        monkeypatch.setattr(hostprobe, "platform", types.SimpleNamespace(
            system=lambda: system, version=lambda: "#1 SMP", uname=lambda: uname))
        monkeypatch.setattr(hostprobe.torch.cuda, "is_available", lambda: cuda_memory is not None or bool(cuda_error))
        monkeypatch.setattr(hostprobe.torch.cuda, "get_device_properties", self._properties)
        monkeypatch.setattr(hostprobe.torch.backends.mps, "is_available", self._mps)
        if not real_directml:
            monkeypatch.setattr(hostprobe, "get_directml_device", self._directml)
        clock = iter([100.0, 101.5])
        monkeypatch.setattr(hostprobe, "time", types.SimpleNamespace(time=lambda: next(clock)))
        self.cuda_memory, self.cuda_error, self.mps, self.directml = cuda_memory, cuda_error, mps, directml

    def _properties(self, index):
        self.queried.append(("cuda", index))
        if self.cuda_error:
            raise self.cuda_error
        return types.SimpleNamespace(total_memory=self.cuda_memory, major=8)

    def _mps(self):
        self.queried.append("mps")
        return self.mps

    def _directml(self):
        self.queried.append("directml")
        return self.directml


def test_get_system_info(monkeypatch, capsys):
    Machine(monkeypatch, system="Darwin", processor="arm")
    info = hostprobe.get_system_info()
    assert info.processor == "arm"
    assert _lines(capsys) == ["Operating System: Darwin #1 SMP",
                              "System: Darwin Node: box Release: 6.1 Machine: x86_64 Proc: arm"]


@pytest.mark.parametrize("machine, answer, lines, queried", [
    (dict(cuda_memory=4_080_218_931), "cpu",
     ["CUDA GPU detected but only 3.8 GB memory - using CPU"], [("cuda", 0)]),
    (dict(cuda_memory=4_080_218_932), "cuda",
     ["CUDA GPU detected with 3.8 GB memory - using CUDA"], [("cuda", 0)]),
    (dict(cuda_memory=2**32), "cuda", ["CUDA GPU detected with 4.0 GB memory - using CUDA"], [("cuda", 0)]),
    (dict(cuda_memory=2 * 2**30, system="Windows", directml="privateuseone:0", mps=True, processor="arm"), "cpu",
     ["CUDA GPU detected but only 2.0 GB memory - using CPU"], [("cuda", 0)]),
    (dict(cuda_error=RuntimeError("no driver"), system="Darwin", processor="arm", mps=True), "mps",
     ["CUDA not usable (PyTorch may be CPU-only or driver issue): no driver",
      "Apple Silicon MPS GPU detected - using MPS"], [("cuda", 0), "mps"]),
    (dict(cuda_error=AssertionError("Torch not compiled with CUDA enabled")), "cpu",
     ["CUDA not usable (PyTorch may be CPU-only or driver issue): Torch not compiled with CUDA enabled"],
     [("cuda", 0), "mps"]),
    (dict(system="Windows", directml="privateuseone:0"), "privateuseone:0",
     ["directml_device is not None", "DirectML device detected (privateuseone:0) - using DirectML"],
     ["directml", "mps"]),
    (dict(system="Windows"), "cpu", ["DirectML unavailable for selected workload - using CPU"], ["directml", "mps"]),
    (dict(system="Darwin", processor="i386", mps=True), "cpu", [], ["mps"]),
    (dict(system="windows", processor="arm"), "cpu", [], ["mps"]),
    (dict(), "cpu", [], ["mps"]),
])
def test_get_auto_device(monkeypatch, capsys, machine, answer, lines, queried):
    probe = Machine(monkeypatch, **machine)
    assert hostprobe.get_auto_device() == answer
    out = _lines(capsys)
    assert out[0].startswith("Operating System: ") and out[1].startswith("System: ")
    assert out[2:-1] == lines
    assert out[-1] == "Device detect time: 1.50 sec"
    assert probe.queried == queried


@pytest.mark.parametrize("where, error", [("properties", ValueError("bad index")), ("available", RuntimeError("x"))])
def test_get_auto_device_lets_other_errors_through(monkeypatch, where, error):
    Machine(monkeypatch, cuda_memory=2**33)

    def fail(*_):
        raise error

    target = "get_device_properties" if where == "properties" else "is_available"
    monkeypatch.setattr(hostprobe.torch.cuda, target, fail)
    with pytest.raises(type(error)) as info:
        hostprobe.get_auto_device()
    assert info.value is error


@pytest.mark.parametrize("device, major, expected, queried", [
    ("cpu", 7, False, []),
    ("mps", 7, False, []),
    ("CUDA:0", 7, False, []),
    ("cuda", 7, True, [0]),
    ("cuda", 8, False, [0]),
    ("cuda:1", 6, True, [1]),
    ("cuda:x", 7, True, [0]),
    ("cuda:", 9, False, [0]),
    (torch.device("cuda:2"), 7, True, [2]),
])
def test_legacy_cuda_prefers_fp32(monkeypatch, device, major, expected, queried):
    seen = []
    monkeypatch.setattr(hostprobe.torch.cuda, "get_device_properties",
                        lambda index: seen.append(index) or types.SimpleNamespace(major=major))
    assert hostprobe._legacy_cuda_prefers_fp32(device) is expected
    assert seen == queried


# ---------------------------------------------------------------------------
# DirectML probes
# ---------------------------------------------------------------------------

BASIC_LINES = ["torch_directml is installed", "torch_directml.device() succeeded",
               "torch.zeros(1, device=dml_device) succeeded", "DirectML tiny module forward probe succeeded"]

MEL_CONFIG = {"model": {"dim": 8, "depth": 1, "stereo": True, "attn_dropout": 0, "flash_attn": True}}


class TinyNet(torch.nn.Module):
    built = []

    def __init__(self, **kwargs):
        super().__init__()
        TinyNet.built.append(kwargs)
        self.weight = torch.nn.Parameter(torch.zeros(2))


class Parameterless(torch.nn.Module):
    def __init__(self, **kwargs):
        super().__init__()


class Exploding(torch.nn.Module):
    def __init__(self, **kwargs):
        raise RuntimeError("cannot build")


@pytest.fixture
def directml(monkeypatch):
    """A stand-in DirectML package whose device is the CPU, a fresh probe cache and mel-band doubles."""
    TinyNet.built = []
    monkeypatch.setattr(hostprobe, "torch_directml", types.SimpleNamespace(device=lambda: torch.device("cpu")))
    monkeypatch.setattr(hostprobe, "DIRECTML_MODEL_PROBE_ENABLED", True)
    monkeypatch.setattr(hostprobe, "_directml_probe_cache", {})
    collected = []
    monkeypatch.setattr(hostprobe.gc, "collect", lambda: collected.append(True))

    def install(network=TinyNet, modules_present=True):
        config_module = types.ModuleType("separator.models.qev.melsplit_model")
        config_module.melsplit_model_config = MEL_CONFIG
        net_module = types.ModuleType("separator.models.roformers.melsplit_net_no_stft")
        net_module.MelsplitNetNoSTFT = network
        monkeypatch.setitem(sys.modules, "separator.models.qev.melsplit_model",
                            config_module if modules_present else None)
        monkeypatch.setitem(sys.modules, "separator.models.roformers.melsplit_net_no_stft", net_module)
        return collected

    return install


def test_directml_missing_package(monkeypatch, capsys):
    monkeypatch.setattr(hostprobe, "torch_directml", None)
    assert hostprobe.get_directml_device() is None
    assert _lines(capsys) == ["torch_directml is not installed"]


def test_directml_device_query_fails(monkeypatch, capsys, directml):
    def broken():
        raise OSError("no adapter")

    monkeypatch.setattr(hostprobe, "torch_directml", types.SimpleNamespace(device=broken))
    assert hostprobe.get_directml_device() is None
    assert _lines(capsys) == ["torch_directml is installed", "DirectML probe failed: no adapter",
                              "torch_directml.device() failed"]


def test_directml_basic_probe_fails(monkeypatch, capsys, directml):
    monkeypatch.setattr(hostprobe, "torch_directml", types.SimpleNamespace(device=lambda: "no_such_device"))
    assert hostprobe.get_directml_device() is None
    lines = _lines(capsys)
    assert lines[:2] == BASIC_LINES[:2]
    assert lines[2].startswith("DirectML basic probe failed: ")
    assert lines[3:] == ["torch_directml.device() failed"]


def test_directml_model_probe_switched_off(monkeypatch, capsys, directml):
    directml()
    monkeypatch.setattr(hostprobe, "DIRECTML_MODEL_PROBE_ENABLED", False)
    assert hostprobe.get_directml_device() == "cpu"
    assert _lines(capsys) == BASIC_LINES + ["DIRECTML_MODEL_PROBE disabled - skipping model transfer probe"]
    assert hostprobe._directml_probe_cache == {} and TinyNet.built == []


def test_directml_model_probe_passes_once_then_uses_cache(capsys, directml):
    collected = directml()
    assert hostprobe.get_directml_device() == "cpu"
    assert _lines(capsys) == BASIC_LINES + ["Running DirectML Mel-Band RoFormer transfer probe",
                                            "DirectML Mel-Band RoFormer transfer probe succeeded"]
    assert TinyNet.built == [MEL_CONFIG["model"]] and TinyNet.built[0] is not MEL_CONFIG["model"]
    assert collected == [True]
    assert hostprobe._directml_probe_cache == {"representative_mel_band": True}

    assert hostprobe.get_directml_device() == "cpu"
    assert _lines(capsys) == BASIC_LINES + ["Using cached DirectML probe result for 'representative_mel_band': True"]
    assert len(TinyNet.built) == 1


@pytest.mark.parametrize("network, modules_present, running_line", [
    (Exploding, True, True),
    (Parameterless, True, True),
    (TinyNet, False, False),
])
def test_directml_model_probe_failure_is_cached(capsys, directml, network, modules_present, running_line):
    collected = directml(network, modules_present)
    assert hostprobe.get_directml_device() is None
    lines = _lines(capsys)
    assert lines[:4] == BASIC_LINES
    rest = lines[4:]
    if running_line:
        assert rest.pop(0) == "Running DirectML Mel-Band RoFormer transfer probe"
    assert rest[0].startswith("DirectML Mel-Band RoFormer transfer probe failed: ")
    assert rest[1:] == ["DirectML representative model transfer probe failed"]
    assert collected == [True]
    assert hostprobe._directml_probe_cache == {"representative_mel_band": False}

    directml(TinyNet, True)
    assert hostprobe.get_directml_device() is None
    assert _lines(capsys) == BASIC_LINES + [
        "Using cached DirectML probe result for 'representative_mel_band': False",
        "DirectML representative model transfer probe failed"]
    assert TinyNet.built == []


def test_directml_probe_lets_interrupts_through(monkeypatch, directml):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(hostprobe, "torch_directml", types.SimpleNamespace(device=interrupted))
    with pytest.raises(KeyboardInterrupt):
        hostprobe.get_directml_device()


def test_auto_device_on_windows_uses_the_probes(monkeypatch, capsys, directml):
    directml()
    machine = Machine(monkeypatch, system="Windows", real_directml=True)
    assert hostprobe.get_auto_device() == "cpu"
    lines = _lines(capsys)
    assert lines[2:-1] == BASIC_LINES + ["Running DirectML Mel-Band RoFormer transfer probe",
                                         "DirectML Mel-Band RoFormer transfer probe succeeded",
                                         "directml_device is not None",
                                         "DirectML device detected (cpu) - using DirectML"]
    assert machine.queried == ["mps"]

