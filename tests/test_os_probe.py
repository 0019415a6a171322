import builtins
import platform

import pytest

from separator.helpers import os_probe as probe


class _Recorder:
    """Stands in for a platform query: records each call and answers or raises."""

    def __init__(self, answer=None, error=None):
        self.answer = answer
        self.error = error
        self.calls = 0

    def __call__(self):
        self.calls += 1
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.fixture
def on_system(monkeypatch):
    def install(answer=None, error=None):
        recorder = _Recorder(answer, error)
        monkeypatch.setattr(platform, "system", recorder)
        return recorder

    return install


@pytest.fixture
def mac_release(monkeypatch, on_system):
    def install(release=None, error=None):
        on_system("Darwin")
        recorder = _Recorder((release, ("", "", ""), "arm64"), error)
        monkeypatch.setattr(platform, "mac_ver", recorder)
        return recorder

    return install


# system answer -> os_probe, is_mac, is_windows, is_linux, is_unix_like, get_os_family
SYSTEMS = [
    ("Linux", "Linux", False, False, True, True, "unix"),
    ("Darwin", "Darwin", True, False, False, True, "unix"),
    ("Windows", "Windows", False, True, False, False, "windows"),
    ("FreeBSD", "Unknown", False, False, False, False, "unknown"),
    ("Java", "Unknown", False, False, False, False, "unknown"),
    ("", "Unknown", False, False, False, False, "unknown"),
    ("linux", "Unknown", False, False, False, False, "unknown"),
    ("Darwin ", "Unknown", False, False, False, False, "unknown"),
    (None, "Unknown", False, False, False, False, "unknown"),
]


@pytest.mark.parametrize("answer, name, mac, windows, linux, unix_like, family", SYSTEMS)
def test_system_answers(on_system, answer, name, mac, windows, linux, unix_like, family):
    on_system(answer)
    assert probe.os_probe() == name
    assert probe.is_mac() is mac
    assert probe.is_windows() is windows
    assert probe.is_linux() is linux
    assert probe.is_unix_like() is unix_like
    assert probe.get_os_family() == family


def test_each_call_asks_the_platform_again(on_system):
    recorder = on_system("Linux")
    probe.os_probe()
    probe.os_probe()
    assert recorder.calls == 2


def test_failing_query_answers_unknown(on_system):
    on_system(error=OSError("no uname"))
    assert probe.os_probe() == "Unknown"
    assert probe.get_os_family() == "unknown"
    assert probe.is_unix_like() is False
    assert probe.get_macos_version() == "Unknown"


def test_failing_comparison_answers_unknown(on_system):
    class Odd:
        def __eq__(self, other):
            raise ValueError("cannot compare")

    on_system(Odd())
    assert probe.os_probe() == "Unknown"


def test_interrupt_in_query_is_not_swallowed(on_system):
    on_system(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        probe.os_probe()


@pytest.mark.parametrize("system", ["Linux", "Windows", "FreeBSD"])
def test_macos_version_off_macos_is_unknown_and_silent(monkeypatch, on_system, capsys, system):
    on_system(system)
    mac_ver = _Recorder(("14.5", ("", "", ""), "arm64"))
    monkeypatch.setattr(platform, "mac_ver", mac_ver)
    assert probe.get_macos_version() == "Unknown"
    assert mac_ver.calls == 0
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "release, expected",
    [
        ("14.5", 14),
        ("10.15.7", 10),
        ("26.0.1", 26),
        ("15", 15),
        ("", 0),
        ("abc.1", 0),
        ("beta", 0),
        (".5", 0),
    ],
)
def test_macos_version_prints_triple_and_returns_major(mac_release, capsys, release, expected):
    mac_release(release)
    result = probe.get_macos_version()
    assert result == expected
    assert type(result) is int
    assert capsys.readouterr().out == f"{(release, ('', '', ''), 'arm64')}\n"


def test_macos_version_failing_query_returns_zero(mac_release, capsys):
    mac_release(error=OSError("no plist"))
    assert probe.get_macos_version() == 0
    assert capsys.readouterr().out == ""


def test_macos_version_failing_print_returns_zero(mac_release, monkeypatch):
    class BrokenStdout:
        def write(self, text):
            raise OSError("closed pipe")

        def flush(self):
            pass

    mac_release("14.5")
    monkeypatch.setattr("sys.stdout", BrokenStdout())
    assert probe.get_macos_version() == 0


def test_macos_version_interrupt_is_not_swallowed(mac_release):
    mac_release(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        probe.get_macos_version()


def test_macos_version_is_not_cached(mac_release, capsys):
    recorder = mac_release("13.1")
    assert probe.get_macos_version() == 13
    assert probe.get_macos_version() == 13
    assert capsys.readouterr().out.count("'13.1'") == 2
    assert recorder.calls == 4


def test_version_line_ignores_later_print_replacement(mac_release, monkeypatch, capsys):
    replaced = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: replaced.append(args))
    mac_release("12.7")
    assert probe.get_macos_version() == 12
    assert replaced == []
    assert "'12.7'" in capsys.readouterr().out
