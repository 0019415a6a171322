"""Whole separation jobs on WAV files, through the real demixers, fuser, residue clean-up and Demucs.

Only sizes are shrunk: tiny RoFormer configurations whose windows are WINDOW
samples long, so a master of one second spans twenty network windows, and
a small random HTDemucs saved in the Demucs library's own format.  The host
would set the checkpoint variables before importing the engine; the demixer
modules have read them by now, so their module-level values are set instead.
"""

import contextlib
import gc
import hashlib
import os
import random
import re
import threading
import types
from dataclasses import dataclass
from pathlib import Path
from unittest import mock

import demucs.api
import demucs.apply
import demucs.transformer
import numpy as np
import pytest
import soundfile as sf
import torch
from demucs.api import Separator
from demucs.transformer import CrossTransformerEncoder

import separator.split_engine as se
import tiny_roformers as tiny
from job_helpers import HostBinding
from model_files import save_demucs_model
from separator.demixers import demucs_runner, melsplit_runner, stripe_runner
from test_demucs_model_files import NUMPY_SCALAR_MODULES, omegaconf, save_release_package  # noqa: F401 (a fixture)

RATE = 44100
# demix starts a window every 0.98 * WINDOW = 2205 samples, a divisor of the
# 22,050-sample step of one-second disk chunks (see the disk-chunk test).
WINDOW = 2250
ALGORITHMS = ("bs_roformer", "mel_bs_hybrid_vocals", "mel_vocals_bs_others")
RESIDUE = "ai_distribute_on_drums_and_other"
FOUR_STEMS = ("drums", "bass", "other", "vocals")
FULL_SCALE = 32768


@pytest.fixture(autouse=True)
def cheap_collections():
    """The engine runs a full garbage collection after every heavy step, and each
    one walks every long-lived object of the test session (torch, librosa and
    the rest): frozen during the test, they are skipped, and a job spends its
    time separating."""
    gc.freeze()
    yield
    gc.unfreeze()


@dataclass(frozen=True)
class ModelFiles:
    stripe: str
    melsplit: str
    demucs: str


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("models")
    demucs_dir = directory / "demucs"
    save_demucs_model(demucs_dir, demucs_runner.model_ids["all_in_one"])
    return ModelFiles(
        stripe=tiny.save_stripe_checkpoint(directory / "stripe.ckpt"),
        melsplit=tiny.save_melsplit_checkpoint(directory / "melsplit.ckpt", seed=1),
        demucs=str(demucs_dir),
    )


@pytest.fixture(autouse=True)
def engine(monkeypatch, model_files):
    """Tiny networks, the test's model files, empty caches and one thread; all restored afterwards."""
    for shrink in (tiny.shrink_stripe, tiny.shrink_melsplit):
        shrink(monkeypatch)["audio"]["chunk_size"] = WINDOW
    monkeypatch.setattr(stripe_runner, "bs_rof_checkpoint", model_files.stripe)
    monkeypatch.setattr(melsplit_runner, "melsplit_net_checkpoint", model_files.melsplit)
    monkeypatch.setattr(demucs_runner, "demucs_models_path", model_files.demucs)
    for runner in (stripe_runner, melsplit_runner):
        monkeypatch.setattr(runner, "previous_device", None)
    for name in ("_drums_separator", "_vocals_separator", "_all_in_one_separator", "_current_device"):
        monkeypatch.setattr(demucs_runner, name, None)
    torch.manual_seed(0)
    with tiny.one_thread():
        yield


def song(seconds, rate=RATE):
    """A quiet stereo song: bass and chord tones, a vibrato melody, noise bursts on the beat
    and a noise floor 46 dB down, which gives every band of the networks some signal."""
    t = np.arange(int(seconds * rate)) / rate
    rng = np.random.default_rng(0)
    bass = 0.06 * np.sin(2 * np.pi * 55 * t)
    chord = 0.015 * sum(np.sin(2 * np.pi * f * t) for f in (262, 330, 392))
    melody = 0.04 * np.sin(2 * np.pi * (440 * t + 2 * np.sin(2 * np.pi * 5 * t)))
    drums = 0.04 * rng.standard_normal(t.size) * ((t % 0.25) < 0.04)
    floor = 0.005 * rng.standard_normal((2, t.size))
    left = bass + chord + melody + drums
    right = bass + 0.5 * chord + 0.8 * melody + drums
    return (np.stack([left, right]) + floor).astype(np.float32)


class Job:
    """The paths of one job in ``directory``, its master and the statuses it reports."""

    def __init__(self, directory):
        directory.mkdir(parents=True, exist_ok=True)
        self.paths = {name: str(directory / f"{name}.wav") for name in ("master", *se.STEM_NAMES)}
        self.statuses = []

    def status(self, progress, message, status):
        self.statuses.append((progress, message, status))

    def write_master(self, audio, rate=RATE):
        """Write (channels, frames) audio as the 16-bit master; return it as read back, in 16-bit steps."""
        sf.write(self.paths["master"], audio.T, rate, subtype="PCM_16")
        return self.read("master")

    def run(self, algorithm="bs_roformer", nullify_sum=None, **kwargs):
        settings = {"algorithm": algorithm, "device": "cpu", "cpuCores": 2, "nullifySum": nullify_sum}
        return se.process_stem_generation(self.paths, settings, self.status, **kwargs)

    def read(self, name):
        """A file's samples as whole 16-bit steps, shape (channels, frames)."""
        data, _ = sf.read(self.paths[name], dtype="int16", always_2d=True)
        return data.T.astype(np.int64)

    def outputs_present(self):
        return [name for name in se.STEM_NAMES if os.path.exists(self.paths[name])]


@pytest.fixture
def job(tmp_path):
    return Job(tmp_path)


def assert_single_chunk_statuses(statuses):
    start, *reports, end = statuses
    assert start == (0, "Starting stem generation...", "processing")
    assert end == (100, "Stem generation completed successfully!", "completed")
    assert reports and {(message, status) for _, message, status in reports} == {
        ("Processing chunk 1/1...", "processing")
    }
    progress = [p for p, _, _ in reports]
    assert all(type(p) is int and 3 <= p <= 99 for p in progress)
    assert max(progress) >= 90
    # After its last window a demixer reports where that window ends, up to a
    # window past the end of the chunk (a few per cent of these short masters),
    # and then 100: the progress may settle back by that much, but a demixer
    # never starts the job's progress over.
    assert all(later >= earlier - 3 for earlier, later in zip(progress, progress[1:]))


# Each file holds its stem's float samples on the 16-bit grid: libsndfile scales
# by 32768 and rounds (toward minus infinity in the version bundled here; the
# bounds hold for any rounding), so a stem file is off its float stem by less
# than one step.  The master lies on the grid exactly.  So master - vocals -
# instrumental, whose floats cancel, is a whole number of steps of magnitude
# below 2: at most 1.  The four stems of the residue step sum to the mix in
# float; four files' errors stay below 4 steps: at most 3.  Clipping at full
# scale would break both, so the master is quiet and every stem is checked to
# stay well inside full scale.
@pytest.mark.parametrize("nullify_sum", [None, RESIDUE], ids=["plain", "residue"])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.slow
def test_job_writes_five_stems_that_add_up(job, algorithm, nullify_sum):
    master = job.write_master(song(1.0))

    assert job.run(algorithm, nullify_sum) is job.paths

    stems = {name: job.read(name) for name in se.STEM_NAMES}
    for name in se.STEM_NAMES:
        info = sf.info(job.paths[name])
        assert (info.format, info.subtype, info.samplerate, info.channels, info.frames) == (
            "WAV",
            "PCM_16",
            RATE,
            2,
            master.shape[1],
        ), name
        assert 0 < np.abs(stems[name]).max() < 0.9 * FULL_SCALE, name
    assert np.abs(master - stems["vocals"] - stems["instrumental"]).max() <= 1
    if nullify_sum == RESIDUE:
        assert np.abs(master - sum(stems[name] for name in FOUR_STEMS)).max() <= 3
    assert_single_chunk_statuses(job.statuses)


def _seeded_residue_stems(job, status):
    """The digests of the stems of a residue job (one Demucs pass) started after seeding Python and torch."""
    random.seed(5)
    torch.manual_seed(5)
    se.process_stem_generation(job.paths, {"algorithm": "bs_roformer", "device": "cpu", "nullifySum": RESIDUE},
                               status)
    return {name: hashlib.sha256(Path(job.paths[name]).read_bytes()).hexdigest() for name in se.STEM_NAMES}


@pytest.fixture(scope="module")
def undisturbed():
    """The stems of the seeded residue job with nothing bound by the host, made once by the first test asking."""
    return {}


def _undisturbed_stems(job, undisturbed):
    if "stems" not in undisturbed:
        undisturbed["stems"] = _seeded_residue_stems(job, job.status)
    return undisturbed["stems"]


# Each binding is a host's, made as a host makes it; after the job, still bound, it checks that the job drew
# nothing from it, called none of it, and that the host's own calls get what it bound.

@contextlib.contextmanager
def _shift_mock(target, host_draw):
    with mock.patch(target, return_value=0) as patched:
        yield
        assert not patched.called
        assert host_draw() == 0 and patched.call_count == 1


@contextlib.contextmanager
def _generator_in_the_namespace(module):
    with mock.patch.dict(module.__dict__, {"random": random.Random(9)}):
        yield
        assert module.random.getstate() == random.Random(9).getstate()
        assert module.random.randint(0, 2 ** 30) == random.Random(9).randint(0, 2 ** 30)


@contextlib.contextmanager
def _randint_assigned():
    calls = []
    held = random.randint

    def randint(a, b):
        calls.append((a, b))
        return a

    demucs.apply.random.randint = randint
    try:
        yield
        assert calls == []
        assert demucs.apply.random.randint(3, 9) == 3 and calls == [(3, 9)]
    finally:
        demucs.apply.random.randint = held


@contextlib.contextmanager
def _generators_assigned():
    host = HostBinding((demucs.apply, demucs.transformer))
    host.bind()
    try:
        yield
        assert host.untouched()
        assert demucs.apply.random.getrandbits(32) == random.Random(host.seed).getrandbits(32)
    finally:
        for module in host.generators:
            module.random = random


@contextlib.contextmanager
def _random_autospec():
    with mock.patch("demucs.apply.random", autospec=True) as patched:
        yield
        assert patched.mock_calls == []
        patched.randint.return_value = 4
        assert demucs.apply.random.randint(0, 9) == 4
        assert patched.mock_calls == [mock.call.randint(0, 9)]


@contextlib.contextmanager
def _never_called_by_the_job(patcher):
    with patcher as patched:
        yield
        assert not patched.called


HOST_BINDINGS = {
    "randint-mock-around": (lambda: _shift_mock("demucs.apply.random.randint",
                                                 lambda: demucs.apply.random.randint(0, 9)), "around"),
    "randrange-mock-around": (lambda: _shift_mock("demucs.transformer.random.randrange",
                                                   lambda: demucs.transformer.random.randrange(9)), "around"),
    "apply-namespace-generator-mid-job": (lambda: _generator_in_the_namespace(demucs.apply), "mid-job"),
    "transformer-namespace-generator-mid-job": (lambda: _generator_in_the_namespace(demucs.transformer), "mid-job"),
    "randint-assigned-mid-job": (_randint_assigned, "mid-job"),
    "generators-assigned-mid-job": (_generators_assigned, "mid-job"),
    "random-autospec-around": (_random_autospec, "around"),
    # The functions that the library's separation loop calls by their module's names: its own recursion and
    # the chunks it hands its pool reach a leaf that trims each output; the separator's call of the loop.
    "center-trim-mock-around": (lambda: _never_called_by_the_job(
        mock.patch("demucs.apply.center_trim", wraps=demucs.apply.center_trim)), "around"),
    "api-apply-model-mock-around": (lambda: _never_called_by_the_job(
        mock.patch("demucs.api.apply_model", wraps=demucs.api.apply_model)), "around"),
    "pos-embedding-autospec-around": (lambda: _never_called_by_the_job(
        mock.patch.object(CrossTransformerEncoder, "_get_pos_embedding", autospec=True,
                          side_effect=CrossTransformerEncoder._get_pos_embedding)), "around"),
}


@pytest.mark.parametrize("binding", HOST_BINDINGS)
def test_what_a_host_binds_in_the_library_never_reaches_a_seeded_job(job, undisturbed, binding):
    """Around the job, or from a host thread at the job's first status report."""
    job.write_master(song(0.5))
    expected = _undisturbed_stems(job, undisturbed)
    bind, when = HOST_BINDINGS[binding]
    with contextlib.ExitStack() as bound:
        if when == "around":
            bound.enter_context(bind())
        statuses = []

        def status(*update):
            if when == "mid-job" and not statuses:
                _on_a_host_thread(lambda: bound.enter_context(bind()))
            statuses.append(update)

        assert _seeded_residue_stems(job, status) == expected


def _on_a_host_thread(function):
    """``function()`` run on a thread of its own; what it raises is raised here."""
    errors = []

    def run():
        try:
            function()
        except BaseException as error:  # noqa: BLE001 (raised on the caller's thread)
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(60)
    if errors:
        raise errors[0]


def _library_namespaces():
    """The library's modules and classes that a job runs, each with its type and its namespace."""
    return [(owner, type(owner), dict(vars(owner)))
            for owner in (demucs.apply, demucs.transformer, demucs.api, Separator, CrossTransformerEncoder)]


def test_a_job_leaves_the_librarys_modules_as_it_found_them(job):
    job.write_master(song(0.5))
    before = _library_namespaces()
    _seeded_residue_stems(job, job.status)
    for (owner, kind, namespace), (_owner, kind_after, namespace_after) in zip(before, _library_namespaces()):
        assert kind_after is kind and namespace_after.keys() == namespace.keys(), owner
        assert all(namespace_after[name] is value for name, value in namespace.items()), owner
    assert type(demucs.apply) is type(demucs.transformer) is types.ModuleType
    assert demucs.apply.random is random and demucs.transformer.random is random


@pytest.mark.slow
def test_a_job_inside_the_hosts_inference_mode_or_no_grad_writes_the_stems_of_one_outside(tmp_path):
    """Both RoFormer families, the fusion and the residue pass with its Demucs check, in each grad mode."""

    def seeded_stems(directory, mode):
        job = Job(tmp_path / directory)
        job.write_master(song(0.5))
        random.seed(5)
        torch.manual_seed(5)
        with mode():
            job.run("mel_bs_hybrid_vocals", RESIDUE)
            modes_after = (torch.is_inference_mode_enabled(), torch.is_grad_enabled())
        stems = {name: Path(job.paths[name]).read_bytes() for name in se.STEM_NAMES}
        return stems, modes_after

    outside, _ = seeded_stems("outside", contextlib.nullcontext)
    for mode, modes_inside in ((torch.inference_mode, (True, False)), (torch.no_grad, (False, False))):
        stems, modes_after = seeded_stems(mode.__name__, mode)
        assert modes_after == modes_inside, mode.__name__
        assert stems == outside, mode.__name__


@pytest.mark.parametrize("numpy_module", NUMPY_SCALAR_MODULES)
def test_a_residue_job_completes_with_the_release_package_of_its_model(job, monkeypatch, tmp_path, omegaconf,
                                                                       numpy_module):
    """The all-in-one model as the library's release tool writes it, numpy test scores and all."""
    models = tmp_path / "demucs"
    save_release_package(models, demucs_runner.model_ids["all_in_one"], numpy_module=NUMPY_SCALAR_MODULES[numpy_module])
    monkeypatch.setattr(demucs_runner, "demucs_models_path", str(models))
    master = job.write_master(song(1.0))

    assert job.run("bs_roformer", RESIDUE) is job.paths

    stems = {name: job.read(name) for name in FOUR_STEMS}
    assert all(np.abs(stem).max() > 0 for stem in stems.values())
    assert np.abs(master - sum(stems.values())).max() <= 3
    assert_single_chunk_statuses(job.statuses)


def test_band_split_job_writes_the_band_split_estimates(job):
    """Same seed, same model build and same dither: the files are the demixer's own stems, rounded."""
    master = job.write_master(song(1.0)) / FULL_SCALE
    job.run("bs_roformer")

    torch.manual_seed(0)
    estimates = stripe_runner.stripe_runner(torch.from_numpy(master.astype(np.float32)), "cpu")
    expected = {
        "drums": estimates["drums"],
        "bass": estimates["bass"],
        "vocals": estimates["vocals"],
        "other": estimates["guitar"] + estimates["piano"] + estimates["other"],
        "instrumental": master - estimates["vocals"],
    }
    for name, stem in expected.items():
        assert np.abs(job.read(name) / FULL_SCALE - stem).max() < 1 / FULL_SCALE, name


# One-second disk chunks start every 22,050 frames (the 5 s overlap is clamped
# to half a chunk).  Inside a chunk, demix starts a window every 2,205 samples,
# counted from a reflected border of 45 samples before the chunk: since 2,205
# divides 22,050, every chunk puts its windows at the same song positions as
# the single-chunk job, where they see the same audio, and a window's output
# depends on nothing else.  So away from a chunk's edges, where windows hang
# over into reflected or zero padding and get edge weights, every chunk's stems
# equal the single-chunk stems, and so does any crossfade of two chunks.  The
# second algorithm chains two demixers, so an edge disturbs up to two windows
# and their borders: three windows of margin cover it.  What still differs is
# the dither: demix adds noise of 1e-6 to each window, drawn afresh, so the two
# jobs' draws differ; far below a 16-bit step, it can still tip a sample across
# a rounding boundary, hence a tolerance of one step.  The hybrid algorithm and
# the residue step are left out: the fuser and the residue split choose by
# whole-chunk loudness, HPSS segments follow the chunk length, and Demucs
# shifts its input at random.
SEAM_MARGIN = 3 * WINDOW


@pytest.mark.parametrize("algorithm", ["bs_roformer", "mel_vocals_bs_others"])
def test_disk_chunks_give_the_single_chunk_stems_away_from_chunk_edges(tmp_path, capsys, algorithm):
    audio = song(1.6)
    whole, chunked = Job(tmp_path / "whole"), Job(tmp_path / "chunked")
    frames = whole.write_master(audio).shape[1]
    chunked.write_master(audio)

    whole.run(algorithm)
    chunked.run(algorithm, disk_chunk_seconds=1)

    assert "Processing in 3 disk chunks of 1s with 0.50s overlap" in capsys.readouterr().out
    assert chunked.statuses[-1] == whole.statuses[-1] == (100, "Stem generation completed successfully!", "completed")
    edges = [*range(0, frames, RATE // 2), frames]
    compared = np.ones(frames, dtype=bool)
    for edge in edges:
        compared[max(0, edge - SEAM_MARGIN) : edge + SEAM_MARGIN] = False
    assert compared.mean() > 0.3
    for name in se.STEM_NAMES:
        single, several = whole.read(name), chunked.read(name)
        assert single.shape == several.shape == (2, frames), name
        assert np.abs(single - several)[:, compared].max() <= 1, name


@pytest.mark.parametrize(
    "rate, seconds, message",
    [
        (48000, 0.2, "Input sample rate must be 44100 Hz, got 48000 Hz"),
        (RATE, 0.0, "Input audio file is empty"),
    ],
    ids=["48kHz", "empty"],
)
def test_rejected_master_fails_before_any_output_exists(job, rate, seconds, message):
    job.write_master(song(seconds, rate), rate)

    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        job.run("mel_bs_hybrid_vocals", RESIDUE)

    assert job.statuses == [(0, "Starting stem generation...", "processing"), (0, message, "failed")]
    assert job.outputs_present() == []


@pytest.mark.parametrize(
    "name, spelling, first",
    [
        ("drums", lambda paths: paths["master"], "master"),
        ("other", lambda paths: os.path.join(os.path.dirname(paths["master"]), "sub", "..", "master.wav"), "master"),
        ("instrumental", lambda paths: paths["vocals"], "vocals"),
    ],
    ids=["output-is-master", "master-spelled-otherwise", "two-outputs"],
)
def test_clashing_paths_are_refused_before_any_file_is_touched(job, name, spelling, first):
    job.write_master(song(0.2))
    master_bytes = Path(job.paths["master"]).read_bytes()
    job.paths[name] = spelling(job.paths)
    message = f"Output path for '{name}' is the same file as the path for '{first}': {job.paths[name]}"

    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        job.run()

    assert Path(job.paths["master"]).read_bytes() == master_bytes
    assert [other for other in job.outputs_present() if other != name] == []
    assert all(status != "failed" for _, _, status in job.statuses)


@pytest.mark.parametrize(
    "algorithm, nullify_sum, module, attribute, value, error, message",
    [
        ("bs_roformer", None, stripe_runner, "bs_rof_checkpoint", "missing.ckpt", FileNotFoundError, None),
        ("mel_vocals_bs_others", None, melsplit_runner, "melsplit_net_checkpoint", "missing.ckpt", FileNotFoundError, None),
        (
            "bs_roformer",
            None,
            stripe_runner,
            "bs_rof_checkpoint",
            None,
            RuntimeError,
            "BS_ROF_CHECKPOINT is not set: it must name the band-split checkpoint file",
        ),
        (
            "mel_bs_hybrid_vocals",
            None,
            melsplit_runner,
            "melsplit_net_checkpoint",
            None,
            RuntimeError,
            "MELSPLIT_NET_CHECKPOINT is not set: it must name the mel-band checkpoint file",
        ),
        (
            "bs_roformer",
            RESIDUE,
            demucs_runner,
            "demucs_models_path",
            None,
            TypeError,
            "DEMUCS_MODELS_PATH is not set: it must name the directory of the Demucs models",
        ),
        (
            "mel_vocals_bs_others",
            RESIDUE,
            demucs_runner,
            "demucs_models_path",
            "no-such-dir",
            NotADirectoryError,
            "DEMUCS_MODELS_PATH does not name a directory: {path!r}",
        ),
    ],
    ids=["missing-stripe", "missing-melsplit", "unset-stripe", "unset-melsplit", "unset-demucs", "missing-demucs"],
)
def test_missing_models_end_the_job_with_their_error(
    job, monkeypatch, tmp_path, algorithm, nullify_sum, module, attribute, value, error, message
):
    path = None if value is None else str(tmp_path / value)
    monkeypatch.setattr(module, attribute, path)
    job.write_master(song(0.5))

    with pytest.raises(error) as raised:
        job.run(algorithm, nullify_sum)

    if message is None:
        assert path in str(raised.value)
    else:
        assert str(raised.value) == message.format(path=path)
    # Every model file of the job is looked at before any output is opened.
    assert job.statuses == [(0, "Starting stem generation...", "processing")]
    assert job.outputs_present() == []


def _no_network(*args, **kwargs):
    raise AssertionError("a network ran")


@pytest.mark.parametrize(
    "prepare, missing",
    [
        (lambda d: None, "955717e8.th"),
        (lambda d: (d / "955717e8.yaml").write_text("models: [aaaa1111, 955717e9]\n"), "955717e9.th"),
        (lambda d: (d / "955717e8.th").mkdir(), "955717e8.th"),
        (lambda d: (d / "955717e8.th").write_bytes(b"PK\x03\x04 cut short"), "955717e8.th"),
    ],
    ids=["no-model", "bag-model-missing", "model-is-a-folder", "model-damaged"],
)
def test_residue_pass_without_its_model_fails_before_any_output_or_network(
    job, monkeypatch, tmp_path, prepare, missing
):
    models = tmp_path / "demucs"
    models.mkdir()
    save_demucs_model(models, "aaaa1111")
    prepare(models)
    monkeypatch.setattr(demucs_runner, "demucs_models_path", str(models))
    for name in ("stripe_runner", "melsplit_runner", "demucs_runner_all"):
        monkeypatch.setattr(se, name, _no_network)
    job.write_master(song(0.5))

    with pytest.raises((OSError, ValueError), match=re.escape(str(models / missing))):
        job.run("mel_bs_hybrid_vocals", RESIDUE)

    assert job.outputs_present() == []
    assert all(status == "processing" for _, _, status in job.statuses)


def test_missing_demucs_model_does_not_matter_without_the_residue_pass(job, monkeypatch, tmp_path):
    monkeypatch.setattr(demucs_runner, "demucs_models_path", str(tmp_path / "nowhere"))
    job.write_master(song(0.2))
    job.run("bs_roformer", None)
    assert job.outputs_present() == list(se.STEM_NAMES)


def _hard_link(model, output):
    os.link(model, output)
    return str(output)


def _symbolic_link(model, output):
    os.symlink(model, output)
    return str(output)


@pytest.mark.parametrize(
    "model, spell",
    [
        ("stripe", lambda model, output: model),
        ("melsplit", lambda model, output: model),
        ("stripe", _hard_link),
        ("melsplit", _symbolic_link),
        ("demucs", lambda model, output: model),
        ("demucs", _hard_link),
        ("demucs", lambda model, output: os.path.join(os.path.dirname(model), ".", os.path.basename(model))),
    ],
    ids=["band-split", "mel-band", "band-split-hard-link", "mel-band-symlink", "demucs", "demucs-hard-link",
         "demucs-spelled-otherwise"],
)
@pytest.mark.parametrize("name", ["drums", "instrumental"])
def test_output_naming_a_model_file_of_the_job_is_refused_before_any_output_is_opened(
    job, model_files, tmp_path, name, model, spell
):
    if model == "demucs":
        (path,) = Path(model_files.demucs).glob("*.th")
        path = str(path)
    else:
        path = getattr(model_files, model)
    before = Path(path).read_bytes()
    job.write_master(song(0.2))
    job.paths[name] = spell(path, tmp_path / "clash.wav")

    with pytest.raises(ValueError, match=f"^Output path for '{name}' is the same file as the .* {re.escape(path)}: "):
        job.run("mel_bs_hybrid_vocals", RESIDUE)

    assert Path(path).read_bytes() == before
    assert [other for other in job.outputs_present() if other != name] == []


def test_non_finite_master_samples_are_read_as_silence_through_every_network(job, capsys):
    """The default job, residue pass on, on a float master with NaN and infinite samples: it
    completes, one line before the networks says how many samples were read as silence, and no
    network made a stem sample that is not a number."""
    audio = song(0.5)
    audio[0, 1000], audio[1, 5000], audio[0, 9000] = np.nan, np.inf, -np.inf
    sf.write(job.paths["master"], audio.T, RATE, subtype="FLOAT")

    job.run("mel_bs_hybrid_vocals", RESIDUE)

    assert job.statuses[-1] == (100, "Stem generation completed successfully!", "completed")
    out = capsys.readouterr().out
    line = ("Warning: the master holds 3 samples that are not finite numbers (NaN or infinite); "
            "they are read as silence")
    assert out.count(line) == 1 and out.index(line) < out.index("Processing disk chunk 1/1")
    assert "were not numbers" not in out
    assert all(job.read(name).shape == audio.shape for name in se.STEM_NAMES)
