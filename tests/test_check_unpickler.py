"""The check's weights-only load: its globals its own, its refusals those of PyTorch's load.

A Demucs package holds what PyTorch's weights-only load refuses by default:
numpy scalars (its test scores, under the names numpy 1 and numpy 2 write),
numpy types, a fraction (its segment) and a model class (named, never
called).  The check's load accepts them; a host's load on another thread,
at the same moment, must refuse them as it does when no check runs.
"""

import io
import pickle
import tarfile
import threading
from fractions import Fraction

import numpy as np
import pytest
import torch
import torch._weights_only_unpickler as _torch_unpickler
from demucs.htdemucs import HTDemucs

import model_file_surgery as surgery
from separator.checks import demucs_files
from separator.checks.demucs_files import check_demucs_model
from separator.checks.model_files import ModelFileError, read_model_file
from test_demucs_model_files import ALL_IN_ONE, omegaconf, save_release_package, tiny_htdemucs  # noqa: F401

_NUMPY_2_SCALAR = b"cnumpy._core.multiarray\nscalar\n"


def _saved(content, tmp_path, numpy_module=None) -> bytes:
    """``content`` as torch.save writes it; numpy's scalar function named under ``numpy_module``."""
    buffer = io.BytesIO()
    torch.save(content, buffer)
    data = buffer.getvalue()
    if numpy_module is None:
        return data
    path = tmp_path / "payload.pt"
    path.write_bytes(data)
    named = f"c{numpy_module}\nscalar\n".encode()
    surgery.rewrite(path, lambda entries: [
        (name, value.replace(_NUMPY_2_SCALAR, named) if name.endswith("/data.pkl") else value)
        for name, value in entries])
    data = path.read_bytes()
    assert data.count(named) == 1
    return data


# What a package holds and a weights-only load refuses by default.
WIDENED = {
    "numpy-2-score": (lambda tmp_path: _saved({"score": np.float64(0.5)}, tmp_path, "numpy._core.multiarray")),
    "numpy-1-score": (lambda tmp_path: _saved({"score": np.float64(0.5)}, tmp_path, "numpy.core.multiarray")),
    "numpy-type": (lambda tmp_path: _saved({"dtype": np.dtype("float32")}, tmp_path)),
    "fraction": (lambda tmp_path: _saved({"segment": Fraction(39, 5)}, tmp_path)),
    "model-class": (lambda tmp_path: _saved({"klass": HTDemucs}, tmp_path)),
}


def _loads(data: bytes) -> bool:
    try:
        torch.load(io.BytesIO(data), weights_only=True)
    except pickle.UnpicklingError:
        return False
    return True


@pytest.mark.parametrize("case", WIDENED)
def test_a_host_threads_weights_only_load_refuses_what_a_running_check_accepts(tmp_path, omegaconf, monkeypatch,
                                                                                case):
    data = WIDENED[case](tmp_path)
    # Each payload is a real widening: refused by default, loaded with the package check's globals.
    assert not _loads(data)
    with torch.serialization.safe_globals(demucs_files._PACKAGE_GLOBALS):
        assert _loads(data)
    assert not _loads(data)

    folder = tmp_path / "models"
    save_release_package(folder, ALL_IN_ONE, tiny_htdemucs(), "numpy.core.multiarray"
                                if case == "numpy-1-score" else "numpy._core.multiarray")
    check_demucs_model(ALL_IN_ONE, folder).close()  # the package passes
    # PyTorch's compiler, imported with the engine, added PyTorch's own types once, for good.
    process_wide = set(torch.serialization.get_safe_globals())

    # The check is held inside its first load, where the unpickler first asks for the globals it accepts by
    # default, until the host thread (this one) has loaded.
    inside, host_loaded = threading.Event(), threading.Event()
    accepted_by_default = _torch_unpickler._get_allowed_globals

    def held():
        if threading.current_thread() is checker and not inside.is_set():
            inside.set()
            host_loaded.wait(60)
        return accepted_by_default()

    monkeypatch.setattr(_torch_unpickler, "_get_allowed_globals", held)
    errors = []

    def check():
        try:
            check_demucs_model(ALL_IN_ONE, folder).close()
        except BaseException as error:  # noqa: BLE001 (reported below)
            errors.append(error)

    checker = threading.Thread(target=check)
    checker.start()
    try:
        assert inside.wait(60), "the check made no weights-only load"
        accepted = _loads(data)
    finally:
        host_loaded.set()
        checker.join(120)
    assert not errors
    assert not accepted
    assert set(torch.serialization.get_safe_globals()) == process_wide


def test_a_tar_archive_that_starts_with_the_old_layouts_pickles_is_refused_as_the_load_refuses_it(tmp_path):
    """PyTorch's oldest layout, a tar archive, is refused by a weights-only load before its pickles are read;
    one whose first member's name is a magic number, a version, system information, an empty dictionary
    and an empty list passes the walk of those pickles, and must not be read as them."""
    from torch.serialization import MAGIC_NUMBER, PROTOCOL_VERSION

    pickles = b"".join(pickle.dumps(value, protocol=2) for value in (MAGIC_NUMBER, PROTOCOL_VERSION, None, {}, []))
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT, encoding="latin-1") as tar:
        member = tarfile.TarInfo(pickles.decode("latin-1"))
        member.size = 1
        tar.addfile(member, io.BytesIO(b"x"))
    path = tmp_path / "model.ckpt"
    path.write_bytes(buffer.getvalue())
    assert path.read_bytes().startswith(pickles)
    with pytest.raises(ModelFileError, match="Cannot use ``weights_only=True`` with files saved in the legacy .tar"):
        read_model_file(str(path), "checkpoint")
