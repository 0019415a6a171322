"""Clean-up steps run to their end whatever comes during them, and what came is raised after."""

import os
import random

import pytest

from ctrl_c import interrupt_between_steps, interrupt_in
from separator.helpers.to_the_end import finish


class Step:
    """A step that raises each of ``raises`` in turn as it starts, then runs."""

    def __init__(self, name, log, *raises):
        self.name, self.log, self.raises = name, log, list(raises)

    def __call__(self):
        if self.raises:
            raise self.raises.pop(0)
        self.log.append(self.name)


class StepInterruptedAsItReturns(Step):
    """A step that does its work, then raises each of ``raises`` in turn: Ctrl-C as it returns."""

    def __call__(self):
        self.log.append(self.name)
        if self.raises:
            raise self.raises.pop(0)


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


# Where the clean-up's Ctrl-C (or failure) comes, and what the steps then log: each runs to its end.
def _at_a_steps_start(log):
    return [(Step("a", log, FIRST),), (Step("b", log),)], None


def _at_each_start_again(log):
    return [(Step("a", log, FIRST, SECOND),), (Step("b", log, KeyboardInterrupt()),)], None


def _as_a_step_returns(log):  # the work done, the step is run again
    return [(StepInterruptedAsItReturns("a", log, FIRST),), (Step("b", log),)], None


def _between_two_steps(log):  # at the loop's jump from the first step to the second
    steps = [(Step("a", log),), (Step("b", log),)]
    return steps, interrupt_between_steps(lambda call: call is steps[0], FIRST)


def _a_failed_step(log):
    return [(Step("a", log, FAILED),), (Step("b", log),)], None


INJECTIONS = {
    _at_a_steps_start: (["a", "b"], FIRST),
    _at_each_start_again: (["a", "b"], FIRST),
    _as_a_step_returns: (["a", "a", "b"], FIRST),
    _between_two_steps: (["a", "b"], FIRST),
    _a_failed_step: (["b"], FAILED),
}


def _alone(run):
    run()


def _in_the_hosts_except(run):
    """The host's own ``except KeyboardInterrupt:``, say to save what it has: the host's interrupt is handled."""
    try:
        raise KeyboardInterrupt("the host's")
    except KeyboardInterrupt:
        run()


def _in_a_finally_the_hosts_interrupt_passes(run):
    try:
        raise KeyboardInterrupt("the host's")
    finally:
        run()


def _ending(run):
    """What ``run()`` raises, None when it returns."""
    try:
        run()
    except BaseException as error:  # compared by the test, a KeyboardInterrupt included
        return error
    return None


@pytest.mark.parametrize("host", [_alone, _in_the_hosts_except, _in_a_finally_the_hosts_interrupt_passes],
                         ids=["alone", "in-the-hosts-except", "in-a-finally"])
@pytest.mark.parametrize("injection", list(INJECTIONS), ids=lambda injection: injection.__name__.strip("_"))
def test_what_the_clean_up_raises_is_never_taken_for_the_hosts_interrupt(host, injection):
    log = []
    steps, injected = injection(log)
    ran, raised = INJECTIONS[injection]
    if injected is None:
        ending = _ending(lambda: host(lambda: finish(*steps)))
    else:
        with injected as interrupts:
            ending = _ending(lambda: host(lambda: finish(*steps)))
        assert interrupts == [FIRST]
    assert ending is raised
    assert log == ran


@pytest.mark.parametrize("host", [_alone, _in_the_hosts_except], ids=["alone", "in-the-hosts-except"])
@pytest.mark.parametrize("injection", list(INJECTIONS), ids=lambda injection: injection.__name__.strip("_"))
def test_under_the_jobs_own_interrupt_every_step_runs_and_nothing_is_raised_over_it(host, injection):
    log = []
    steps, injected = injection(log)
    ran, _raised = INJECTIONS[injection]
    own = KeyboardInterrupt("the job's own")

    def job():
        try:
            raise own
        except KeyboardInterrupt:
            if injected is None:
                host(lambda: finish(*steps, interrupted=True))
            else:
                with injected:
                    host(lambda: finish(*steps, interrupted=True))
            raise

    assert _ending(job) is own
    assert log == ran


# ---------------------------------------------------------------------------
# The job's last clean-up: its checkpoints and its generators


def _draws_from_the_hosts_random():
    """Whether the ``random`` of the engine's copies of the Demucs library's modules hands out, on this thread,
    what Python's own ``random`` does."""
    from separator.demixers import demucs_runner

    random.seed(5)
    expected = [random.random(), random.random()]
    random.seed(5)
    return [demucs_runner._RANDOM.random(), demucs_runner._RANDOM.random()] == expected


def _at_each_line_of_the_checkpoints_release(number):
    from separator.checks import model_files

    return interrupt_in(lambda frame: frame.f_code is model_files.release_model_files.__code__, number)


def _at_the_start_of_the_jobs_last_clean_up(number):
    import separator.split_engine as se

    if number > 1:
        return None
    return interrupt_in(lambda frame: frame.f_code is finish.__code__
                        and any(call[0] is se.release_job_model_files for call in frame.f_locals["calls"]), "start")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="lists open descriptors through /proc")
@pytest.mark.parametrize("injection", [_at_each_line_of_the_checkpoints_release,
                                       _at_the_start_of_the_jobs_last_clean_up],
                         ids=["each-line-of-the-checkpoints-release", "start-of-the-jobs-last-clean-up"])
def test_ctrl_c_in_the_jobs_release_leaves_no_checkpoint_open_nor_its_generators_on_the_thread(
        job, monkeypatch, tmp_path, injection):
    import separator.split_engine as se
    from job_helpers import ChunkDouble, _noise, open_descriptors_of
    from separator.helpers import job_generators

    monkeypatch.setattr(se, "process_chunk_stems", ChunkDouble())
    job.write_master(_noise(4410))
    settings = {"device": "cpu", "algorithm": "mel_bs_hybrid_vocals", "nullifySum": None}
    checkpoints = sorted(str(path) for path in (tmp_path / "checkpoints").glob("*.ckpt"))
    assert len(checkpoints) == 2
    number = 0
    while True:
        number += 1
        interrupt = injection(number)
        if interrupt is None:
            break
        with interrupt as raised:
            try:
                job.run(settings)
            except KeyboardInterrupt as caught:
                assert raised and caught is raised[0]
        where = f"Ctrl-C at {injection.__name__} ({number})"
        assert job_generators.job_generators() is None and _draws_from_the_hosts_random(), where
        assert open_descriptors_of(checkpoints) == [], where
        if not raised:  # the release ran to its end before the line came
            break
    assert number > 2 or injection is _at_the_start_of_the_jobs_last_clean_up
    job.run(settings)
    assert open_descriptors_of(checkpoints) == []
