"""Tests of the Demucs demixer: separator caching, device rules and results."""

import importlib
import os

import numpy as np
import pytest
import torch
from model_files import save_demucs_model
from separator.demixers import demucs_runner as dr

STEMS = ("drums", "bass", "other", "vocals")


class RecordingSeparator:
    """Stands in for the library's separator; answers with one constant per stem."""

    builds = []

    def __init__(self, *, model, repo, device):
        self.model, self.repo, self.device = model, repo, device
        self.files = sorted(path.name for path in repo.iterdir())
        self.calls = []
        RecordingSeparator.builds.append(self)

    def stems(self, mix):
        return {stem: torch.full_like(mix, float(k)) for k, stem in enumerate(STEMS + ("guitar",))}

    def separate_tensor(self, mix, sr):
        self.calls.append((mix, sr))
        return mix, self.stems(mix)


@pytest.fixture
def models_dir(tmp_path):
    """A models folder with a package of each model: the runner checks a model's files before any build."""
    for signature in dr.model_ids.values():
        save_demucs_model(tmp_path, signature)
    return tmp_path


@pytest.fixture
def recorder(monkeypatch, models_dir):
    """An empty cache, a valid checkpoint directory and the recording separator."""
    RecordingSeparator.builds = []
    monkeypatch.setattr(dr, "Separator", RecordingSeparator)
    monkeypatch.setattr(dr, "demucs_models_path", str(models_dir))
    for name in ("_drums_separator", "_vocals_separator", "_all_in_one_separator", "_current_device"):
        monkeypatch.setattr(dr, name, None)
    cleanups = []
    monkeypatch.setattr(dr, "cleanup_memory", lambda: cleanups.append(1))
    return cleanups


def mix(length=16, dtype=torch.float32):
    return torch.linspace(-1, 1, 2 * length, dtype=dtype).reshape(2, length)


class TestDeviceRules:
    @pytest.mark.parametrize(
        "device, normalized, type_word, buffer_device",
        [
            ("cpu", "cpu", "cpu", "cpu"),
            ("cuda", "cuda", "cuda", "cuda"),
            ("CUDA:1", "CUDA:1", "cuda", "CUDA:1"),
            ("mps", "mps", "mps", "mps"),
            ("privateuseone:0", "privateuseone:0", "privateuseone", "cpu"),
            ("PrivateUseOne:1", "PrivateUseOne:1", "privateuseone", "cpu"),
            ("Vulkan", "Vulkan", "vulkan", "Vulkan"),
            (torch.device("cuda", 1), "cuda:1", "cuda", "cuda:1"),
            (torch.device("cpu"), "cpu", "cpu", "cpu"),
        ],
    )
    def test_table(self, device, normalized, type_word, buffer_device):
        assert dr._normalize_device(device) == normalized
        assert dr._device_type(device) == type_word
        assert dr._demucs_input_buffer_device(device) == buffer_device


class TestSeparatorCache:
    @pytest.mark.parametrize(
        "devices, builds",
        [
            (["cuda", "cuda"], 1),
            (["cuda", "cuda:0"], 2),
            (["cuda", "CUDA"], 2),
            (["cpu", "mps", "cpu"], 3),
        ],
    )
    def test_rebuild_when_the_device_string_changes(self, recorder, devices, builds):
        separators = [dr._get_all_in_one_separator(d) for d in devices]
        assert len(RecordingSeparator.builds) == builds
        assert separators[-1] is dr._all_in_one_separator
        assert dr._current_device == devices[-1]

    @pytest.mark.parametrize(
        "getter, signature",
        [
            (dr._get_drums_separator, "f7e0c4bc"),
            (dr._get_vocals_separator, "04573f0d"),
            (dr._get_all_in_one_separator, "955717e8"),
        ],
    )
    def test_build_arguments(self, recorder, models_dir, getter, signature):
        """The library is handed a folder of its own holding a copy of the model's package, removed after the build."""
        separator = getter("privateuseone:0")
        assert (separator.model, separator.device) == (signature, "privateuseone:0")
        assert separator.repo != models_dir and separator.files == [f"{signature}.th"]
        assert not separator.repo.exists()

    def test_torch_device_then_equal_string_reuses(self, recorder):
        dr.demucs_runner_all(mix(), torch.device("cpu"))
        dr.demucs_runner_all(mix(), "cpu")
        assert len(RecordingSeparator.builds) == 1

    def test_filled_slot_on_the_current_device_is_reused_whatever_it_was_built_for(self, recorder):
        on_cuda = dr._get_all_in_one_separator("cuda")
        dr._get_drums_separator("cpu")
        assert dr._get_all_in_one_separator("cpu") is on_cuda
        assert on_cuda.device == "cuda"

    def test_device_change_by_another_getter_forces_a_rebuild(self, recorder):
        on_cuda = dr._get_all_in_one_separator("cuda")
        drums = dr._get_drums_separator("cpu")
        rebuilt = dr._get_all_in_one_separator("cuda")
        assert rebuilt is not on_cuda and rebuilt.device == "cuda"
        assert dr._drums_separator is drums

    @pytest.mark.parametrize("device", [None, torch.device("cpu"), 0])
    def test_getters_take_only_strings(self, recorder, device):
        with pytest.raises(TypeError, match="Argument 'device' has incorrect type"):
            dr._get_vocals_separator(device)
        assert RecordingSeparator.builds == []

    def test_clear_unsets_everything_and_releases_memory(self, recorder):
        dr._get_drums_separator("cpu")
        dr._get_vocals_separator("cpu")
        dr._get_all_in_one_separator("cpu")
        dr.clear_demucs_cache()
        dr.clear_demucs_cache()
        assert (dr._drums_separator, dr._vocals_separator, dr._all_in_one_separator, dr._current_device) == (
            None,
            None,
            None,
            None,
        )
        assert recorder == [1, 1]


class TestBuildFailures:
    def test_unset_models_path_names_the_variable(self, recorder, monkeypatch):
        monkeypatch.setattr(dr, "demucs_models_path", None)
        with pytest.raises(TypeError, match="DEMUCS_MODELS_PATH is not set"):
            dr.demucs_runner_all(mix(), "cpu")
        assert RecordingSeparator.builds == []
        assert dr._all_in_one_separator is None and dr._current_device is None

    @pytest.mark.parametrize("kind", ["missing", "file"])
    def test_non_directory_models_path_names_the_variable(self, recorder, monkeypatch, tmp_path, kind):
        path = tmp_path / "models.th"
        if kind == "file":
            path.write_bytes(b"")
        monkeypatch.setattr(dr, "demucs_models_path", str(path))
        with pytest.raises(NotADirectoryError, match="DEMUCS_MODELS_PATH does not name a directory"):
            dr.demucs_runner_vocals(mix(), "cpu")
        assert RecordingSeparator.builds == []

    def test_failed_construction_keeps_the_previous_state(self, recorder, monkeypatch):
        first = dr._get_drums_separator("cpu")

        def refuse(**kwargs):
            raise RuntimeError("no such model")

        monkeypatch.setattr(dr, "Separator", refuse)
        with pytest.raises(RuntimeError, match="no such model"):
            dr._get_drums_separator("mps")
        assert dr._drums_separator is first and dr._current_device == "cpu"


class TestDemixers:
    @pytest.mark.parametrize("device", ["cpu", "privateuseone:0", "PRIVATEUSEONE:2"])
    def test_mix_reaches_the_library_as_float32_on_the_buffer_device(self, recorder, device):
        source = mix(dtype=torch.float16).requires_grad_()
        dr.demucs_runner_all(source, device)
        (separator,) = RecordingSeparator.builds
        assert separator.device == device
        ((received, sr),) = separator.calls
        assert sr == 44100
        assert received.dtype == torch.float32 and received.device.type == "cpu"
        assert not received.requires_grad
        torch.testing.assert_close(received, source.detach().float())

    def test_all_in_one_result(self, recorder):
        source = mix()
        stems = dr.demucs_runner_all(source, "cpu")
        assert list(stems) == list(STEMS)
        for k, stem in enumerate(STEMS):
            assert isinstance(stems[stem], np.ndarray) and stems[stem].shape == (2, 16)
            np.testing.assert_array_equal(stems[stem], float(k))

    @pytest.mark.parametrize(
        "runner, value",
        [(dr.demucs_runner_drums, 0.0), (dr.demucs_runner_vocals, 3.0)],
    )
    def test_single_stem_runners(self, recorder, runner, value):
        out = runner(mix(), "cpu")
        assert isinstance(out, np.ndarray) and out.shape == (2, 16)
        np.testing.assert_array_equal(out, value)

    def test_first_missing_stem_is_reported(self, recorder, monkeypatch):
        monkeypatch.setattr(RecordingSeparator, "stems", lambda self, m: {"drums": m, "other": m})
        with pytest.raises(KeyError, match="bass"):
            dr.demucs_runner_all(mix(), "cpu")

    @pytest.mark.parametrize(
        "answer, error",
        [((1, 2, 3), ValueError), ((1,), ValueError), (None, TypeError)],
    )
    def test_result_must_be_a_pair(self, recorder, monkeypatch, answer, error):
        monkeypatch.setattr(RecordingSeparator, "separate_tensor", lambda self, m, sr: answer)
        with pytest.raises(error):
            dr.demucs_runner_drums(mix(), "cpu")


@pytest.fixture
def reloaded(monkeypatch, tmp_path):
    """The module re-imported with DEMUCS_MODELS_PATH naming a directory with a tiny model."""
    save_demucs_model(tmp_path, dr.model_ids["all_in_one"])
    monkeypatch.setenv("DEMUCS_MODELS_PATH", str(tmp_path))
    module = importlib.reload(dr)
    yield module
    monkeypatch.undo()
    importlib.reload(dr)


@pytest.mark.slow
def test_real_separator_from_a_local_model_directory(reloaded, tmp_path, monkeypatch):
    assert reloaded.demucs_models_path == str(tmp_path)
    # The variable is read once, at import.
    monkeypatch.setenv("DEMUCS_MODELS_PATH", os.fspath(tmp_path / "elsewhere"))
    source = torch.randn(2, 11_025, generator=torch.Generator().manual_seed(1)).half()
    stems = reloaded.demucs_runner_all(source, "cpu")
    assert list(stems) == list(STEMS)
    for stem in stems.values():
        assert stem.dtype == np.float32 and stem.shape == (2, 11_025)
        assert np.isfinite(stem).all()
    separator = reloaded._all_in_one_separator
    reloaded.demucs_runner_all(source, "cpu")
    assert reloaded._all_in_one_separator is separator
    reloaded.clear_demucs_cache()
    assert reloaded._all_in_one_separator is None
