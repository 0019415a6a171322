"""Compute-device choice, system information and the DirectML probes.

``get_auto_device`` picks the device of a job whose setting is "auto": CUDA
with enough memory, else a DirectML device on Windows that passes its probes,
else MPS on Apple silicon, else the CPU.  The answer is always a string.
"""

import gc
import os
import platform
import time

import torch

# Bound once at import, so a later replacement of ``builtins.print`` does not
# reach this module's output.
_print = print

try:
    import torch_directml
except ImportError as e:
    _print(f"torch_directml is not installed: {e}")
    torch_directml = None

DIRECTML_MODEL_PROBE_ENABLED = os.environ.get("DIRECTML_MODEL_PROBE", "true").lower() in ("1", "true", "yes")

# Probe results by workload, kept for the life of the process.
_directml_probe_cache = {}

_CUDA_MIN_MEMORY_GB = 3.8
_FP32_BELOW_COMPUTE_MAJOR = 8
_MEL_BAND_WORKLOAD = "representative_mel_band"


def get_system_info():
    """Print the operating system and machine; return ``platform.uname()``."""
    os_name = platform.system()
    os_version = platform.version()
    _print(f"Operating System: {os_name} {os_version}")
    system_info = platform.uname()
    _print(
        f"System: {system_info.system} Node: {system_info.node} Release: {system_info.release} "
        f"Machine: {system_info.machine} Proc: {system_info.processor}"
    )
    return system_info


def get_auto_device() -> str:
    """Choose the compute device: "cuda", "cpu", "mps" or a DirectML device string."""
    start_time = time.time()
    system_info = get_system_info()
    device = "cpu"
    cuda_measured = False

    if torch.cuda.is_available():
        try:
            gpu_memory_gb = torch.cuda.get_device_properties(0).total_memory / 2**30
            if gpu_memory_gb > _CUDA_MIN_MEMORY_GB:
                device = "cuda"
                _print(f"CUDA GPU detected with {gpu_memory_gb:.1f} GB memory - using CUDA")
            else:
                _print(f"CUDA GPU detected but only {gpu_memory_gb:.1f} GB memory - using CPU")
            cuda_measured = True
        except (AssertionError, RuntimeError) as e:
            _print(f"CUDA not usable (PyTorch may be CPU-only or driver issue): {e}")

    if not cuda_measured:
        if system_info.system == "Windows":
            directml_device = get_directml_device()
            if directml_device is not None:
                _print("directml_device is not None")
                device = directml_device
                _print(f"DirectML device detected ({directml_device}) - using DirectML")
            else:
                _print("DirectML unavailable for selected workload - using CPU")
        if torch.backends.mps.is_available() and system_info.processor == "arm":
            device = "mps"
            _print("Apple Silicon MPS GPU detected - using MPS")

    _print("Device detect time: {:.2f} sec".format(time.time() - start_time))
    return device


def _legacy_cuda_prefers_fp32(device) -> bool:
    """Whether ``device`` is a CUDA device of compute capability below 8 (run it in float32)."""
    device_text = str(device)
    if not device_text.startswith("cuda"):
        return False
    _, colon, index_text = device_text.partition(":")
    try:
        index = int(index_text) if colon else 0
    except ValueError:
        index = 0
    return torch.cuda.get_device_properties(index).major < _FP32_BELOW_COMPUTE_MAJOR


def get_directml_device():
    """Return the DirectML device's string form when it passes its probes, else None."""
    if torch_directml is None:
        _print("torch_directml is not installed")
        return None
    try:
        _print("torch_directml is installed")
        dml_device = torch_directml.device()
        if not _probe_directml_basic_ops(dml_device):
            _print("torch_directml.device() failed")
            return None
        if DIRECTML_MODEL_PROBE_ENABLED:
            if not _directml_supports_workload(dml_device):
                _print("DirectML representative model transfer probe failed")
                return None
        else:
            _print("DIRECTML_MODEL_PROBE disabled - skipping model transfer probe")
        return str(dml_device)
    except Exception as error:
        _print(f"DirectML probe failed: {error}")
        _print("torch_directml.device() failed")
        return None


def _probe_directml_basic_ops(dml_device) -> bool:
    """Run a tiny half-precision layer on the device."""
    try:
        _print("torch_directml.device() succeeded")
        torch.zeros(1, device=dml_device)
        _print("torch.zeros(1, device=dml_device) succeeded")
        probe_layer = torch.nn.Linear(8, 8, bias=False).half().to(dml_device)
        probe_input = torch.randn(1, 8, device=dml_device, dtype=torch.float16)
        probe_layer(probe_input)
        _print("DirectML tiny module forward probe succeeded")
        return True
    except Exception as e:
        _print(f"DirectML basic probe failed: {e}")
        return False


def _directml_supports_workload(dml_device) -> bool:
    """Whether the mel-band network can be moved to DirectML; probed once per process."""
    cache_key = _MEL_BAND_WORKLOAD
    if cache_key in _directml_probe_cache:
        cached_result = _directml_probe_cache[cache_key]
        _print(f"Using cached DirectML probe result for '{cache_key}': {cached_result}")
        return cached_result
    probe_result = _probe_directml_mel_model_transfer(dml_device)
    _directml_probe_cache[cache_key] = probe_result
    return probe_result


def _probe_directml_mel_model_transfer(dml_device) -> bool:
    """Build the representative mel-band network in half precision and move it to the device."""
    model = None
    try:
        # Imported here: the mel-band model module imports this one.
        from separator.models.qev.melsplit_model import melsplit_model_config
        from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT

        _print("Running DirectML Mel-Band RoFormer transfer probe")
        model = MelsplitNetNoSTFT(**dict(melsplit_model_config["model"])).half().to(dml_device)
        torch.zeros(1, device=next(model.parameters()).device)
        _print("DirectML Mel-Band RoFormer transfer probe succeeded")
        return True
    except Exception as e:
        _print(f"DirectML Mel-Band RoFormer transfer probe failed: {e}")
        return False
    finally:
        del model
        gc.collect()
