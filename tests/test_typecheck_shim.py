import importlib.util
import os
import random
import shutil
import subprocess
import sys
import threading
import types
from importlib.machinery import SourceFileLoader
from pathlib import Path

import beartype as beartype_package
import pytest
from beartype.roar import BeartypeCallHintParamViolation

import separator.utils.typecheck_shim as installed_shim

SHIM_SOURCE = Path(installed_shim.__file__)
REAL_BEARTYPE = beartype_package.beartype


@pytest.fixture
def load_shim(tmp_path, monkeypatch):
    """Execute the shim's source afresh, as if first imported from a file of the given name."""
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    monkeypatch.delenv("QEV_DISABLE_BEARTYPE", raising=False)
    monkeypatch.delattr(sys, "frozen", raising=False)

    def load(file_name="typecheck_shim.py"):
        path = tmp_path / file_name
        shutil.copyfile(SHIM_SOURCE, path)
        loader = SourceFileLoader("shim_under_test", str(path))
        spec = importlib.util.spec_from_file_location("shim_under_test", path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        return module

    return load


def _checking(module):
    if module.beartype is module._checking_decorator:
        assert module._beartype is REAL_BEARTYPE
        assert module._DISABLE_FLAG is False
        return True
    assert module.beartype is module._identity_decorator
    return False


def test_checks_by_default(load_shim):
    module = load_shim()
    assert _checking(module)

    @module.beartype
    def takes_int(value: int) -> int:
        return value

    with pytest.raises(BeartypeCallHintParamViolation):
        takes_int("three")


@pytest.mark.parametrize(
    "value, checking",
    [
        ("1", False),
        ("true", False),
        ("TRUE", False),
        ("Yes", False),
        ("yes", False),
        ("0", True),
        ("no", True),
        ("on", True),
        ("false", True),
        ("", True),
        (" 1", True),
        ("1 ", True),
        ("true\n", True),
    ],
)
def test_environment_switch(load_shim, monkeypatch, value, checking):
    monkeypatch.setenv("QEV_DISABLE_BEARTYPE", value)
    assert _checking(load_shim()) is checking


@pytest.mark.parametrize(
    "file_name, checking",
    [
        ("typecheck_shim.py", True),
        ("typecheck_shim.cpython-311-darwin.so", False),
        ("typecheck_shim.so", False),
        ("typecheck_shim.SO", False),
        ("typecheck_shim.pyd", False),
        ("typecheck_shim.PYD", False),
        ("typecheck_shim.dll", False),
        ("typecheck_shim.Dll", False),
        ("typecheck_shim.so.txt", True),
        ("typecheck_shim_so", True),
    ],
)
def test_shared_library_file_switches_off(load_shim, file_name, checking):
    assert _checking(load_shim(file_name)) is checking


@pytest.mark.parametrize(
    "frozen, checking",
    [(True, False), ("macosx_app", False), (1, False), (False, True), ("", True), (0, True), (None, True)],
)
def test_frozen_application_switches_off(load_shim, monkeypatch, frozen, checking):
    monkeypatch.setattr(sys, "frozen", frozen, raising=False)
    assert _checking(load_shim()) is checking


def test_namespace_without_file_entry_gives_empty_path(monkeypatch):
    monkeypatch.delenv("QEV_DISABLE_BEARTYPE", raising=False)
    namespace = types.ModuleType("shim_without_file").__dict__
    exec(compile(SHIM_SOURCE.read_text(), "<shim>", "exec"), namespace)
    assert namespace["_MODULE_PATH"] == Path("")
    assert namespace["_is_compiled_module"]() is False
    assert namespace["beartype"] is namespace["_checking_decorator"]


@pytest.mark.parametrize("env_value", [None, "0", "1"])
def test_missing_package_gives_identity_silently(load_shim, monkeypatch, capsys, env_value):
    if env_value is not None:
        monkeypatch.setenv("QEV_DISABLE_BEARTYPE", env_value)
    monkeypatch.setitem(sys.modules, "beartype", None)
    module = load_shim()
    assert module._beartype is None
    assert module.beartype is module._identity_decorator
    assert capsys.readouterr() == ("", "")


def test_decision_is_taken_once_at_import(load_shim, monkeypatch):
    module = load_shim()
    monkeypatch.setenv("QEV_DISABLE_BEARTYPE", "1")
    assert module._env_flag() is True
    assert _checking(module)


def _sample(value: int) -> int:
    return value


@pytest.mark.parametrize(
    "args, kwargs",
    [((_sample,), {}), ((_sample, "extra", 3), {"conf": object()}), ((), {"obj": _sample})],
    ids=["bare", "extra-arguments", "by-name"],
)
def test_identity_returns_the_very_object(load_shim, monkeypatch, args, kwargs):
    monkeypatch.setenv("QEV_DISABLE_BEARTYPE", "1")
    decorator = load_shim().beartype
    assert decorator(*args, **kwargs) is _sample


@pytest.mark.parametrize("args, kwargs", [((), {}), ((None,), {}), ((), {"conf": "strict"})])
def test_identity_without_object_gives_fresh_decorator(load_shim, monkeypatch, args, kwargs):
    monkeypatch.setenv("QEV_DISABLE_BEARTYPE", "1")
    identity = load_shim().beartype
    inner = identity(*args, **kwargs)
    assert inner is not identity(*args, **kwargs)
    assert inner(_sample) is _sample
    assert inner(inner=_sample) is _sample


@pytest.mark.parametrize("args, kwargs", [((), {}), ((_sample, _sample), {}), ((), {"func": _sample})])
def test_inner_decorator_takes_exactly_one_argument(load_shim, monkeypatch, args, kwargs):
    monkeypatch.setenv("QEV_DISABLE_BEARTYPE", "1")
    inner = load_shim().beartype()
    with pytest.raises(TypeError):
        inner(*args, **kwargs)


@pytest.mark.parametrize("env_value, checking", [(None, True), ("Yes", False)])
@pytest.mark.slow
def test_installed_module_decides_in_fresh_interpreter(env_value, checking):
    env = {k: v for k, v in os.environ.items() if k != "QEV_DISABLE_BEARTYPE"}
    if env_value is not None:
        env["QEV_DISABLE_BEARTYPE"] = env_value
    code = (
        "import beartype, separator.utils.typecheck_shim as shim\n"
        "print(shim.beartype is shim._checking_decorator and shim._beartype is beartype.beartype,"
        " shim.beartype is shim._identity_decorator)"
    )
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert result.stdout.split() == [str(checking), str(not checking)]


# The checks sample a container's items from Python's shared generator, which a host may have seeded: through
# the shim they draw from it exactly as the checker's own wrappers do, except inside ``drawing_apart`` on the
# thread that runs it, where they draw from a generator of their own.

def _takes_tuple(values: "tuple[int, ...]") -> int:
    return len(values)


def _shared_state_after(call):
    random.seed(21)
    call()
    return random.getstate()


@pytest.mark.parametrize("decorate", [
    lambda shim: shim.beartype(_takes_tuple),
    lambda shim: shim.beartype()(_takes_tuple),
    lambda shim: shim.beartype(conf=beartype_package.BeartypeConf())(_takes_tuple),
], ids=["bare", "called", "with-options"])
def test_checks_draw_from_the_shared_generator_as_the_checkers_own(load_shim, decorate):
    checked, own = decorate(load_shim()), REAL_BEARTYPE(_takes_tuple)
    assert _shared_state_after(lambda: checked((1, 2, 3))) == _shared_state_after(lambda: own((1, 2, 3)))
    assert _shared_state_after(lambda: own((1, 2, 3))) != _shared_state_after(lambda: None)
    with pytest.raises(BeartypeCallHintParamViolation):
        checked((1, "two"))


def test_checks_inside_drawing_apart_draw_nothing_from_the_shared_generator(load_shim):
    shim = load_shim()
    checked = shim.beartype(_takes_tuple)
    untouched = _shared_state_after(lambda: None)

    def inside():
        assert checked((1, 2, 3)) == 3
        with pytest.raises(BeartypeCallHintParamViolation):
            checked(("one", "two"))
        return "result"

    random.seed(21)
    assert shim.drawing_apart(inside) == "result"
    assert random.getstate() == untouched

    def fails():
        checked((1, 2))
        raise ValueError("inside")

    random.seed(21)
    with pytest.raises(ValueError):
        shim.drawing_apart(shim.drawing_apart, fails)
    assert random.getstate() == untouched
    # Once the call has ended, however it ended, the thread's checks draw from the shared generator again.
    own = REAL_BEARTYPE(_takes_tuple)
    assert _shared_state_after(lambda: checked((1, 2, 3))) == _shared_state_after(lambda: own((1, 2, 3)))


def test_another_threads_checks_draw_from_the_shared_generator_meanwhile(load_shim):
    shim = load_shim()
    checked = shim.beartype(_takes_tuple)

    def inside():
        thread = threading.Thread(target=checked, args=((1, 2),))
        thread.start()
        thread.join()

    own = REAL_BEARTYPE(_takes_tuple)
    assert _shared_state_after(lambda: shim.drawing_apart(inside)) == _shared_state_after(lambda: own((1, 2)))
