"""Clean-up steps run to their end whatever comes during them, and what came is raised after."""

import pytest

from separator.helpers.to_the_end import finish


class Step:
    """A step that raises each of ``raises`` in turn as it starts, then runs."""

    def __init__(self, name, log, *raises):
        self.name, self.log, self.raises = name, log, list(raises)

    def __call__(self):
        if self.raises:
            raise self.raises.pop(0)
        self.log.append(self.name)


FIRST, SECOND = KeyboardInterrupt("first"), KeyboardInterrupt("second")
FAILED, ALSO_FAILED = OSError("failed"), ValueError("also failed")


@pytest.mark.parametrize("raises, ran, raised", [
    (((), ()), ["a", "b"], None),
    (((FIRST, SECOND), (KeyboardInterrupt(),)), ["a", "b"], FIRST),  # each step run again until it ends
    (((FAILED,), (ALSO_FAILED,)), [], FAILED),  # a failed step ends; the next still runs
    (((FAILED,), (FIRST,)), ["b"], FIRST),  # Ctrl-C wins over a failure
], ids=["quiet", "interrupted", "failed", "failed-then-interrupted"])
def test_every_step_runs_to_its_end_then_the_first_interrupt_or_failure_is_raised(raises, ran, raised):
    log = []
    steps = [(Step(name, log, *step_raises),) for name, step_raises in zip("ab", raises)]
    if raised is None:
        finish(*steps)
    else:
        with pytest.raises(type(raised)) as caught:
            finish(*steps)
        assert caught.value is raised
    assert log == ran


def test_an_interrupt_already_raised_goes_on_and_steps_raise_nothing_over_it():
    log = []
    with pytest.raises(KeyboardInterrupt) as caught:
        try:
            raise FIRST
        finally:
            finish((Step("a", log, SECOND, FAILED),), (Step("b", log),))
    assert caught.value is FIRST
    assert log == ["b"]
