"""The checks a job makes before it opens its first output, one concern per module.

``paths``, which file a path names; ``outputs``, the places of the stems;
``wav_header``, what the master's header announces; ``models``, the model
files the job reads, each read as its load reads it (``model_files``, the
reading of every model file and the RoFormer checkpoints; ``demucs_files``,
the Demucs packages and bags, and the copies the library is built from);
``device``, the device it asks for; ``master``, the master's samples.
``separator.job_checks`` holds the calls the job makes.
"""
