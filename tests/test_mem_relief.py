import gc

import pytest
import torch

from separator.helpers.mem_relief import cleanup_memory


@pytest.fixture
def backends(monkeypatch):
    """Replace the collector and the back-end queries with doubles that log into one list."""
    log = []

    def install(cuda, mps, mps_entry=True):
        def recorder(name, answer=None):
            def record():
                log.append(name)
                return answer

            return record

        monkeypatch.setattr(gc, "collect", recorder("gc.collect", 0))
        monkeypatch.setattr(torch.cuda, "is_available", recorder("cuda.is_available", cuda))
        monkeypatch.setattr(torch.cuda, "empty_cache", recorder("cuda.empty_cache"))
        monkeypatch.setattr(torch.mps, "empty_cache", recorder("mps.empty_cache"))
        if mps_entry:
            monkeypatch.setattr(torch.backends.mps, "is_available", recorder("mps.is_available", mps))
        else:
            monkeypatch.delattr(torch.backends, "mps")
        return log

    return install


@pytest.mark.parametrize(
    "cuda, mps, mps_entry, expected",
    [
        (False, False, True, ["gc.collect", "cuda.is_available", "mps.is_available"]),
        (True, False, True, ["gc.collect", "cuda.is_available", "cuda.empty_cache", "mps.is_available"]),
        (False, True, True, ["gc.collect", "cuda.is_available", "mps.is_available", "mps.empty_cache"]),
        (
            True,
            True,
            True,
            ["gc.collect", "cuda.is_available", "cuda.empty_cache", "mps.is_available", "mps.empty_cache"],
        ),
        (False, None, False, ["gc.collect", "cuda.is_available"]),
        (True, None, False, ["gc.collect", "cuda.is_available", "cuda.empty_cache"]),
    ],
    ids=["none", "cuda", "mps", "both", "no-mps-entry", "cuda-no-mps-entry"],
)
def test_releases_only_available_back_ends(backends, cuda, mps, mps_entry, expected):
    log = backends(cuda, mps, mps_entry)
    assert cleanup_memory() is None
    assert log == expected


def test_availability_is_asked_on_every_call(backends):
    log = backends(cuda=True, mps=False)
    cleanup_memory()
    cleanup_memory()
    assert log == 2 * ["gc.collect", "cuda.is_available", "cuda.empty_cache", "mps.is_available"]


def test_back_end_error_passes_and_skips_the_rest(backends, monkeypatch):
    log = backends(cuda=True, mps=True)

    def failing_empty_cache():
        log.append("cuda.empty_cache")
        raise RuntimeError("CUDA error: device lost")

    monkeypatch.setattr(torch.cuda, "empty_cache", failing_empty_cache)
    with pytest.raises(RuntimeError, match="device lost"):
        cleanup_memory()
    assert log == ["gc.collect", "cuda.is_available", "cuda.empty_cache"]


def test_error_looking_up_mps_entry_passes(backends, monkeypatch):
    backends(cuda=False, mps=False)

    class BrokenBackends:
        @property
        def mps(self):
            raise RuntimeError("backend registry broken")

    monkeypatch.setattr(torch, "backends", BrokenBackends())
    with pytest.raises(RuntimeError, match="registry broken"):
        cleanup_memory()


def test_runs_on_this_machine_without_doubles():
    assert cleanup_memory() is None
