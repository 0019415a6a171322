"""Clean-up steps that Ctrl-C cannot cut short.

A user who presses Ctrl-C again while a job cleans up raises a
KeyboardInterrupt in the middle of a step: an output file half closed, the
model files kept, the heap left untrimmed.  The signal handlers are the
host's (and a job on another thread could not set them), so each step is
run to its end instead: an interrupt during it is kept and the step is run
again from its start, and the first interrupt is raised once every step is
done.  A step must therefore be safe to run again (closing what is closed,
trimming a trimmed heap).

Whether the job is already ending on a KeyboardInterrupt of its own is the
caller's to say: the exception the interpreter is handling may be the
host's (a job run from the host's own ``except KeyboardInterrupt:``, or from
a ``finally:`` that one passes through), and the job's Ctrl-C must not be
taken for it.
"""

from __future__ import annotations


def finish(*calls: tuple, interrupted: bool = False) -> None:
    """Run each ``(step, *args)`` to its end, in order, whatever the steps raise; then raise what they raised.

    A KeyboardInterrupt during a step runs that step again; any other
    exception ends the step, and the later steps still run.  Once all are
    done, the first KeyboardInterrupt is raised, else the first other
    exception: the user's Ctrl-C wins over a failed step.  With
    ``interrupted`` the caller is ending its job on a KeyboardInterrupt of
    its own, which came first: nothing is raised, and the caller's goes on.
    """
    first_interrupt = first_error = None
    done, count = 0, len(calls)
    while done < count:
        try:
            # An interrupt can land between two steps too, at the jump of
            # the loop below: this ``try`` holds the whole loop.
            while done < count:
                step, *args = calls[done]
                try:
                    step(*args)
                except KeyboardInterrupt as interrupt:
                    if first_interrupt is None:
                        first_interrupt = interrupt
                    continue
                except BaseException as error:  # raised once every step has run
                    if first_error is None:
                        first_error = error
                done += 1
        except KeyboardInterrupt as interrupt:
            if first_interrupt is None:
                first_interrupt = interrupt
    if interrupted:
        return
    if first_interrupt is not None:
        raise first_interrupt
    if first_error is not None:
        raise first_error
