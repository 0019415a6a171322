"""The job a process runs: its place, and a forked child that starts with none of its parent's.

The engine runs one job at a time per process (``separator.split_engine``):
the running job's token is in ``running_job``, under ``JOB``, while it runs.

Importing this module registers the engine's one fork handler,
``forget_job_state_in_child``.  The Demucs copy folders and their locks are
the parent's in every child: the child closes its copies of the lock
descriptors and forgets the folders, which stay the parent's to remove, and
whose locks go with the parent.  The child runs only the thread that
forked, so a job that another thread ran is not running in it: the place is
free, and what that job filled goes too: the networks of both RoFormer
loaders, the Demucs separators, the checkpoints its check kept open (the
child's copies of their descriptors are closed).  A job of the child then
checks and loads its model files itself, as a job of a fresh process would.
Only references are dropped and descriptors closed: no lock is taken,
nothing is collected.

A child forked by the job's own thread (from its status callback) is still
inside that job, and keeps it with all its state but the copies: a
separator it builds checks and copies its model anew.
"""

import os
import threading
from typing import Dict, Tuple

from separator.checks.copy_folders import forget_copy_folders
from separator.checks.model_files import release_model_files
from separator.demixers.demucs_runner import forget_separators
from separator.models.qev.melsplit_model import clear_model_cache as clear_mel_band_cache
from separator.models.qev.stripe_model import clear_model_cache as clear_bs_rof_cache

# The (thread ident, token) of the job that runs, under JOB, while it runs.
running_job: Dict[str, Tuple[int, object]] = {}
JOB = "job"


def forget_job_state_in_child() -> None:
    """After a fork: the child starts with none of the job state of its parent."""
    forget_copy_folders()
    job = running_job.get(JOB)
    if job is not None and job[0] == threading.get_ident():
        return
    running_job.clear()
    clear_bs_rof_cache()
    clear_mel_band_cache()
    forget_separators()
    release_model_files()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=forget_job_state_in_child)
