"""The host's names and types: the stems a job writes, the dictionaries the host passes, the statuses it receives.

The checks, the stem writer and the job driver all take these from here;
``separator.split_engine`` binds them too, where the host looks for them.
"""

from typing import Callable, Literal, Optional, TypedDict  # noqa: F401  (Literal: named by the annotation texts)

# The output stems, in the order their files are handled; with "master", the keys of WavTmpPaths.
STEM_NAMES = ("drums", "bass", "other", "vocals", "instrumental")


class WavTmpPaths(TypedDict):
    master: "str"
    drums: "str"
    bass: "str"
    other: "str"
    vocals: "str"
    instrumental: "str"


class Settings(TypedDict):
    algorithm: "Literal['mel_bs_hybrid_vocals', 'bs_roformer', 'mel_vocals_bs_others', 'melsplit_net', 'htdemucs_ft', 'htdemucs']"
    device: "Literal['auto', 'cpu']"
    cpuCores: "int"
    nullifySum: "Literal['ai_distribute_on_drums_and_other', 'drums', 'bass', 'other', 'vocals', None]"


StatusUpdateCallback = Callable[[int, str, Optional[str]], None]


class JobStatus:
    PENDING = "pending"
    PROCESSING = "processing"
    COMPLETED = "completed"
    FAILED = "failed"
