"""A KeyboardInterrupt put where Ctrl-C's signal can land: between two steps of ``finish``, in a function."""

import contextlib
import dis
import sys

from separator.helpers import to_the_end

# The interpreter runs a pending signal's handler at a loop's backward jump: in ``finish``, the jump that
# goes from a step just done to the next.
_LOOP_JUMPS = frozenset(instruction.offset for instruction in dis.get_instructions(to_the_end.finish)
                        if instruction.opname.startswith("POP_JUMP_BACKWARD"))


@contextlib.contextmanager
def _tracing(tracer):
    """``tracer`` traces the calling thread's calls within."""
    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        yield
    finally:
        sys.settrace(previous)


@contextlib.contextmanager
def interrupt_between_steps(after, interrupt):
    """Raise ``interrupt`` once, in ``finish``, at the loop's jump right after the step ``after(call)`` picks.

    ``after`` is given each ``(step, *args)`` as it is done.  Yields a list
    that holds ``interrupt`` once it has been raised.
    """
    assert _LOOP_JUMPS, "no loop jump in finish to put the interrupt at"
    raised = []

    def in_finish(frame, event, arg):
        if event == "opcode" and not raised and frame.f_lasti in _LOOP_JUMPS:
            done, calls = frame.f_locals["done"], frame.f_locals["calls"]
            if 0 < done < len(calls) and after(calls[done - 1]):
                raised.append(interrupt)
                raise interrupt
        return in_finish

    def calls(frame, event, arg):
        if frame.f_code is not to_the_end.finish.__code__:
            return None
        frame.f_trace_opcodes = True
        return in_finish

    with _tracing(calls):
        yield raised


@contextlib.contextmanager
def interrupt_in(picked, at):
    """Raise KeyboardInterrupt once, on the calling thread, in a frame that ``picked(frame)`` accepts.

    ``at`` is "start" (as the frame starts, where a signal's handler runs at
    a function's start) or a number: the ``at``-th line run in such frames,
    counted over all of them.  Yields a list that holds the interrupt once
    it has been raised.
    """
    raised, lines = [], [0]

    def in_frame(frame, event, arg):
        if event == "line" and not raised:
            lines[0] += 1
            if lines[0] == at:
                raised.append(KeyboardInterrupt())
                raise raised[0]
        return in_frame

    def calls(frame, event, arg):
        if raised or not picked(frame):
            return None
        if at == "start":
            raised.append(KeyboardInterrupt())
            raise raised[0]
        return in_frame

    with _tracing(calls):
        yield raised


@contextlib.contextmanager
def interrupt_after_call(picked, at):
    """Raise KeyboardInterrupt once, on the calling thread, as the ``at``-th call of a C function returns.

    Only calls made by frames that ``picked(frame)`` accepts count.  This is
    where Ctrl-C's handler runs: once a call made by Python code has
    returned, before its result is stored, which is lost.  Calls made from C
    (by ``map``, say) are not seen, as no handler runs between them.
    Yields a list that holds the interrupt once it has been raised.
    """
    raised, calls = [], [0]

    def profile(frame, event, arg):
        if event == "c_return" and not raised and picked(frame):
            calls[0] += 1
            if calls[0] == at:
                raised.append(KeyboardInterrupt())
                raise raised[0]

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield raised
    finally:
        sys.setprofile(previous)
