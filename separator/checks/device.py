"""The device a job asks for: one that this machine offers.

The networks would otherwise fail on it deep inside their first chunk,
after the outputs were truncated.
"""

import torch

from separator.helpers import hostprobe
from separator.utils.argcheck import arg_str

_DEVICE_TYPES = ("cpu", "cuda", "mps", "privateuseone")


def available_devices() -> list:
    """The device strings this machine offers the job."""
    devices = ["cpu"]
    if torch.cuda.is_available():
        count = torch.cuda.device_count()
        devices += ["cuda"] + [f"cuda:{index}" for index in range(count)]
    if torch.backends.mps.is_available():
        devices.append("mps")
    directml = hostprobe.torch_directml
    if directml is not None:
        try:
            devices += [f"privateuseone:{index}" for index in range(directml.device_count())]
        except Exception:  # a DirectML runtime that cannot count its devices offers none
            pass
    return devices


def check_device(device) -> None:
    """Refuse a device string that names no device of this machine, saying which it offers.

    The networks would otherwise fail on it deep inside their first chunk,
    after the outputs were truncated.
    """
    arg_str("device", device)
    offered = available_devices()
    try:
        parsed = torch.device(device)
    except (RuntimeError, ValueError):
        parsed = None
    if parsed is not None and parsed.type in _DEVICE_TYPES:
        if parsed.type == "cpu" or device in offered:
            return
        if parsed.index is None and any(name.startswith(parsed.type + ":") or name == parsed.type
                                        for name in offered):
            return
    listed = ", ".join(repr(name) for name in offered)
    raise ValueError(f"Device {device!r} is not available on this machine; it offers {listed}")
