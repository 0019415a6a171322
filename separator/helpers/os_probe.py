"""Operating-system detection.

Every function asks ``platform`` afresh on each call; nothing is cached.
"""

import platform

# Bound once at import, so a later replacement of ``builtins.print`` does not
# reach this module's output.
_print = print

_KNOWN_SYSTEMS = ("Windows", "Darwin", "Linux")


def os_probe() -> str:
    """Return "Windows", "Darwin", "Linux" or "Unknown"."""
    try:
        system = platform.system()
        if system in _KNOWN_SYSTEMS:
            return system
    except Exception:
        pass
    return "Unknown"


def is_mac() -> bool:
    return os_probe() == "Darwin"


def is_windows() -> bool:
    return os_probe() == "Windows"


def is_linux() -> bool:
    return os_probe() == "Linux"


def is_unix_like() -> bool:
    return is_mac() or is_linux()


def get_macos_version() -> int | str:
    """Return the macOS major version, 0 when it cannot be told, or "Unknown" off macOS.

    On macOS the full ``platform.mac_ver()`` triple is printed first.
    """
    if not is_mac():
        return "Unknown"
    try:
        _print(platform.mac_ver())
        release = platform.mac_ver()[0]
        if not release:
            return 0
        return int(release.split(".")[0])
    except Exception:
        return 0


def get_os_family() -> str:
    """Return "windows", "unix" or "unknown"."""
    system = os_probe()
    if system == "Windows":
        return "windows"
    if system in ("Darwin", "Linux"):
        return "unix"
    return "unknown"
