"""Tests of the RoFormer configurations, model wrappers and cached loaders."""

import copy
import importlib.util
import types
from dataclasses import dataclass
from typing import Any, Callable

import pytest
import torch
import torch.nn as nn

import model_file_surgery as surgery
import tiny_roformers as tiny
from separator.models.qev import melsplit_model, stripe_model
from separator.net_tools import prefer_target_instrument


@dataclass(frozen=True)
class Family:
    name: str
    module: Any
    load: Callable
    wrapper: type
    network_name: str
    shrink: Callable
    save_checkpoint: Callable
    model_section: dict
    first_line: str
    legacy_line: str

    def __repr__(self):
        return self.name


STRIPE = Family(
    "stripe",
    stripe_model,
    stripe_model.get_stripe_model,
    stripe_model.BSRoformerWrapper,
    "StripeNetNoSTFT",
    tiny.shrink_stripe,
    tiny.save_stripe_checkpoint,
    tiny.TINY_STRIPE_MODEL,
    "Initializing BSRoformerWrapper with inference type: ",
    "BS RoFormer using float32 on CUDA compute capability < 8.0",
)
MELSPLIT = Family(
    "melsplit",
    melsplit_model,
    melsplit_model.get_melsplit_model,
    melsplit_model.MelsplitNetWrapper,
    "MelsplitNetNoSTFT",
    tiny.shrink_melsplit,
    tiny.save_melsplit_checkpoint,
    tiny.TINY_MELSPLIT_MODEL,
    "Initializing MelsplitNetWrapper with inference type: ",
    "Mel-Band RoFormer using float32 on CUDA compute capability < 8.0",
)
FAMILIES = [STRIPE, MELSPLIT]


@pytest.fixture(autouse=True)
def single_thread():
    with tiny.one_thread():
        yield


@pytest.fixture(params=FAMILIES, ids=repr)
def family(request, monkeypatch):
    """One family with a tiny configuration and an empty cache."""
    fam = request.param
    fam.shrink(monkeypatch)
    return fam


@pytest.fixture
def checkpoint(family, tmp_path):
    return family.save_checkpoint(tmp_path / f"{family.name}.ckpt")


class OnesMaskNetwork(nn.Module):
    """A network stub whose masks are 1 + 0j: the processors must give back their input."""

    inputs = []

    def __init__(self, dim, *, depth, num_stems=1, **_other):
        super().__init__()
        self.num_stems = num_stems
        self.one = nn.Parameter(torch.ones(()))

    def forward(self, x):
        OnesMaskNetwork.inputs.append(x)
        mask = torch.zeros(x.shape[0], self.num_stems, *x.shape[1:], dtype=x.dtype)
        mask[..., 0] = self.one
        return mask


@pytest.fixture
def ones_network(family, monkeypatch, tmp_path):
    """The family's network replaced by the ones-mask stub, with a checkpoint of its own."""
    OnesMaskNetwork.inputs = []
    monkeypatch.setattr(family.module, family.network_name, OnesMaskNetwork)
    path = tmp_path / "ones.ckpt"
    torch.save(OnesMaskNetwork(1, depth=1).state_dict(), path)
    return str(path)


def cuda_major(monkeypatch, major):
    """Pretend the CUDA devices have the given compute capability."""
    monkeypatch.setattr(torch.cuda, "get_device_properties", lambda index: types.SimpleNamespace(major=major))


def param_dtypes(module):
    return {p.dtype for p in module.parameters()}


def audio(batch=2, channels=2, samples=1000, seed=0):
    return torch.randn(batch, channels, samples, generator=torch.Generator().manual_seed(seed)) * 0.3


class TestConfigurations:
    def test_band_split(self):
        config = stripe_model.stripe_model_config
        assert list(config) == ["audio", "inference", "training", "model"]
        assert list(config["audio"]) == [
            "chunk_size", "dim_f", "dim_t", "hop_length", "n_fft", "num_channels", "sample_rate", "min_mean_abs"
        ]
        assert type(config["audio"]["chunk_size"]) is int and config["audio"]["chunk_size"] == 588800
        assert type(config["audio"]["min_mean_abs"]) is float
        assert config["inference"] == {"num_overlap": 1, "batch_size": 1, "dim_t": 1101, "normalize": False}
        assert config["training"] == {
            "use_amp": False,
            "instruments": ["bass", "drums", "other", "vocals", "guitar", "piano"],
        }
        assert config["model"] == {
            "dim": 256,
            "depth": 12,
            "stereo": True,
            "num_stems": 6,
            "time_transformer_depth": 1,
            "freq_transformer_depth": 1,
            "use_shared_bias": True,
            "flash_attn": True,
        }

    def test_mel_band(self):
        config = melsplit_model.melsplit_model_config
        assert list(config) == ["audio", "inference", "training", "model"]
        assert config["audio"] == {"chunk_size": 352800}
        assert type(config["audio"]["chunk_size"]) is int
        assert config["inference"] == {"num_overlap": 1, "batch_size": 1}
        assert config["training"] == {"use_amp": False, "instruments": ["vocals", "other"], "target_instrument": "vocals"}
        model = config["model"]
        assert len(model) == 25
        assert list(model)[:4] == ["dim", "depth", "stereo", "num_stems"]
        assert list(model)[-2:] == ["match_input_audio_length", "use_torch_checkpoint"]
        for key, value in [("attn_dropout", 0), ("ff_dropout", 0)]:
            assert type(model[key]) is int and model[key] == value
        assert type(model["multi_stft_resolution_loss_weight"]) is float
        assert model["multi_stft_resolutions_window_sizes"] == (4096, 2048, 1024, 512, 256)
        assert (model["dim"], model["depth"], model["num_bands"], model["stft_hop_length"]) == (384, 6, 60, 441)

    @pytest.mark.parametrize(
        "fam, names",
        [
            (STRIPE, ["bass", "drums", "other", "vocals", "guitar", "piano"]),
            (MELSPLIT, ["vocals"]),
        ],
        ids=repr,
    )
    def test_views_give_the_stem_names(self, fam, names, tmp_path, monkeypatch):
        fam.shrink(monkeypatch)
        _, view, _ = fam.load("torch_no_stft", fam.save_checkpoint(tmp_path / "c.ckpt"), "cpu")
        assert prefer_target_instrument(view) == names
        assert view.audio.chunk_size == tiny.TINY_CHUNK_SIZE


class TestLoaderCache:
    def test_hit_returns_the_same_triple_whatever_is_asked(self, family, checkpoint, tmp_path):
        first = family.load("torch_no_stft", checkpoint, "cpu")
        assert family.load("torch_no_stft", checkpoint, "cpu") == first
        again = family.load("other", str(tmp_path / "missing.ckpt"), "cpu:0")
        assert all(a is b for a, b in zip(again, first))
        assert param_dtypes(first[0]) == {torch.float32}

    def test_triple(self, family, checkpoint, capsys):
        wrapper, view, config = family.load(checkpoint_path=checkpoint)
        assert isinstance(wrapper, family.wrapper) and not wrapper.training
        assert wrapper.inference_type == "torch_no_stft" and wrapper.device == "cpu"
        assert config["model"] == family.model_section
        assert view.inference.batch_size == 1
        assert capsys.readouterr().out.splitlines() == [
            family.first_line + "torch_no_stft",
            "Checkpoint path: " + checkpoint,
        ]

    def test_force_reload_and_clear_build_anew(self, family, checkpoint):
        first = family.load("torch_no_stft", checkpoint, "cpu")
        forced = family.load("torch_no_stft", checkpoint, "cpu", True)
        assert all(a is not b for a, b in zip(forced, first))
        family.module.clear_model_cache()
        assert (family.module._model_instance, family.module._config_instance,
                family.module._config_dict_instance) == (None, None, None)
        rebuilt = family.load("torch_no_stft", checkpoint, "cpu")
        assert all(a is not b for a, b in zip(rebuilt, forced))
        family.module.clear_model_cache()
        family.module.clear_model_cache()

    def test_clearing_one_family_leaves_the_other(self, monkeypatch, tmp_path):
        STRIPE.shrink(monkeypatch)
        MELSPLIT.shrink(monkeypatch)
        STRIPE.load(checkpoint_path=STRIPE.save_checkpoint(tmp_path / "s.ckpt"))
        mel = MELSPLIT.load(checkpoint_path=MELSPLIT.save_checkpoint(tmp_path / "m.ckpt"))
        stripe_model.clear_model_cache()
        assert stripe_model._model_instance is None
        assert melsplit_model._model_instance is mel[0]

    @pytest.mark.parametrize(
        "kwargs, argument, got",
        [
            ({"inference_type": None}, "inference_type", "NoneType"),
            ({"checkpoint_path": 3}, "checkpoint_path", "int"),
            ({"device": torch.device("cpu")}, "device", "device"),
            ({"device": b"cpu"}, "device", "bytes"),
        ],
    )
    def test_argument_types_are_checked_before_the_cache(self, family, checkpoint, kwargs, argument, got):
        cached = family.load("torch_no_stft", checkpoint, "cpu")
        message = f"Argument '{argument}' has incorrect type \\(expected str, got {got}\\)"
        with pytest.raises(TypeError, match=message):
            family.load(**{"checkpoint_path": checkpoint, **kwargs})
        assert family.module._model_instance is cached[0]

    @pytest.mark.parametrize("family", [STRIPE, MELSPLIT], ids=["band-split", "mel-band"])
    def test_configuration_copy_shares_nothing(self, family, monkeypatch, tmp_path):
        """Both families hand out a deep copy: a caller's change to it reaches neither the
        module's configuration nor the next load."""
        family.shrink(monkeypatch)
        config_name = f"{family.module.__name__.rpartition('.')[2]}_config"
        module_config = getattr(family.module, config_name)
        expected = copy.deepcopy(module_config)
        _, _, config = family.load(checkpoint_path=family.save_checkpoint(tmp_path / "net.ckpt"))
        assert config == expected and config is not module_config
        config["training"]["instruments"].append("drums")
        config["model"]["dim"] = 1
        assert module_config == expected
        family.module.clear_model_cache()
        _, view, again = family.load(checkpoint_path=family.save_checkpoint(tmp_path / "net.ckpt"))
        assert again == expected and view.model.dim == expected["model"]["dim"]


class TestLoaderFailures:
    """A failed build leaves the cache exactly as it was."""

    def cache(self, family):
        m = family.module
        return (m._model_instance, m._config_instance, m._config_dict_instance)

    @pytest.mark.parametrize("preloaded", [False, True])
    @pytest.mark.parametrize(
        "bad, error",
        [
            ({"checkpoint_path": None}, AttributeError),
            ({"checkpoint_path": "/nonexistent/model.ckpt"}, FileNotFoundError),
            ({"device": "bogus"}, RuntimeError),
        ],
    )
    def test_cache_untouched(self, family, checkpoint, preloaded, bad, error):
        if preloaded:
            family.load("torch_no_stft", checkpoint, "cpu")
        before = self.cache(family)
        with pytest.raises(error):
            family.load(**{"checkpoint_path": checkpoint, "force_reload": True, **bad})
        assert all(a is b for a, b in zip(self.cache(family), before))

    def test_absent_checkpoint_prints_none_then_fails(self, family, capsys):
        with pytest.raises(AttributeError):
            family.load("torch_no_stft", None, "cpu")
        assert capsys.readouterr().out.splitlines()[1] == "Checkpoint path: None"

    def test_state_dict_must_match_strictly(self, family, tmp_path):
        path = tmp_path / "extra.ckpt"
        net = getattr(family.module, family.network_name)(**family.model_section)
        torch.save({**net.state_dict(), "stray": torch.zeros(1)}, path)
        with pytest.raises(RuntimeError, match="stray"):
            family.load("torch_no_stft", str(path), "cpu")

    def test_pickled_objects_are_refused(self, family, tmp_path):
        path = tmp_path / "pickled.ckpt"
        torch.save({"weights": types.SimpleNamespace(x=1)}, path)
        with pytest.raises(Exception, match="[Ww]eights only load failed"):
            family.load("torch_no_stft", str(path), "cpu")

    def test_unknown_keyword_is_rejected_by_the_processor(self, family, monkeypatch, checkpoint):
        built = []
        monkeypatch.setattr(family.module, family.network_name, lambda **kw: built.append(kw))
        config = getattr(family.module, f"{family.name}_model_config")
        config["model"]["no_such_option"] = 1
        with pytest.raises(TypeError, match="no_such_option"):
            family.load("torch_no_stft", checkpoint, "cpu")
        assert built == []


def _views_of_larger_storages(state, times=4):
    """Every weight a view at offset 0 of a storage ``times`` its size, its other bytes random."""
    views = {}
    for key, value in state.items():
        larger = torch.rand(times * max(value.numel(), 1)).to(value.dtype)
        larger[:value.numel()] = value.reshape(-1)
        views[key] = larger[:value.numel()].view(value.shape)
    return views


def _tied_pair(views):
    """Two weight matrices of one shape, the second at least two keys after the first: the network holds them
    apart (it shares some of its tables and biases itself)."""
    keys = list(views)
    first = next(key for key in keys if views[key].dim() == 2 and key.endswith(".weight"))
    second = next(key for key in keys[keys.index(first) + 2:] if views[key].shape == views[first].shape)
    return first, second


def _one_tensor_under_two_keys(adjacent, dtype=None):
    """Views of larger storages (in ``dtype``, if given), two weights of one shape saved as one tensor under both
    keys, the second key next to the first or not."""
    def layout(state):
        views = _views_of_larger_storages(state)
        if dtype is not None:
            views = {key: value.to(dtype) for key, value in views.items()}
        first, second = _tied_pair(views)
        views[second] = views[first]
        keys = list(views)
        if adjacent:
            keys.remove(second)
            keys.insert(keys.index(first) + 1, second)
        return {key: views[key] for key in keys}
    return layout


def _one_transposed_tensor_under_two_keys(state):
    """Transposed views, one of them saved under two keys: each key's weight is made contiguous when loaded."""
    views = surgery.transposed_views(state)
    first, second = _tied_pair(views)
    views[second] = views[first]
    return views


class TestLoadedWeights:
    """A loaded network holds its own weights: no storage of the checkpoint larger than the weight it backs."""

    @pytest.mark.parametrize("layout, tied", [
        (lambda state: state, False),
        (_views_of_larger_storages, False),
        (_one_tensor_under_two_keys(adjacent=True), True),
        (_one_tensor_under_two_keys(adjacent=False), True),
        (_one_tensor_under_two_keys(adjacent=False, dtype=torch.float16), True),
        (_one_transposed_tensor_under_two_keys, True),
        (surgery.views_of_one_storage, False),
        (surgery.transposed_views, False),
    ], ids=["as-saved", "views-of-storages-four-times-larger", "one-tensor-under-two-adjacent-keys",
            "one-tensor-under-two-keys-apart", "one-half-tensor-under-two-keys-apart",
            "one-transposed-tensor-under-two-keys", "one-buffer", "transposed"])
    def test_each_weight_over_a_storage_of_its_own_bytes(self, family, checkpoint, tmp_path, layout, tied):
        state = layout(dict(torch.load(checkpoint, weights_only=True)))
        path = tmp_path / "resaved.ckpt"
        torch.save(state, path)

        wrapper, _view, _config = family.load("torch_no_stft", str(path), "cpu")

        loaded = wrapper.model.state_dict()
        for key, value in loaded.items():
            assert value.untyped_storage().nbytes() == value.numel() * value.element_size(), key
            assert torch.equal(value, state[key].to(value.dtype)), key
        # A tensor saved under several keys stays one tensor, wherever the keys are.
        keys_of = {}
        for key, value in state.items():
            keys_of.setdefault(id(value), []).append(key)
        shared = [keys for keys in keys_of.values() if len(keys) > 1]
        assert len(shared) == tied
        for first, *others in shared:
            for other in others:
                assert loaded[other].data_ptr() == loaded[first].data_ptr(), (first, other)


class TestPrecision:
    @pytest.mark.parametrize(
        "device, major, half, legacy_line",
        [
            ("cpu", None, False, False),
            ("cpu:0", None, True, False),
            ("CPU", None, True, False),
            ("mps", None, True, False),
            ("privateuseone:0", None, True, False),
            ("cuda:1", 7, False, True),
            ("cuda", 8, True, False),
        ],
    )
    def test_wrapper_constructor_rule(self, family, checkpoint, monkeypatch, capsys, device, major, half, legacy_line):
        if major is not None:
            cuda_major(monkeypatch, major)
        wrapper = family.wrapper("torch_no_stft", checkpoint, device, **family.model_section)
        assert wrapper.legacy_cuda_fp32 is legacy_line
        assert param_dtypes(wrapper.model) == {torch.float16 if half else torch.float32}
        lines = capsys.readouterr().out.splitlines()
        assert lines[:2] == [family.first_line + "torch_no_stft", "Checkpoint path: " + checkpoint]
        assert (family.legacy_line in lines) is legacy_line
        # Nothing is moved or switched to evaluation mode by the constructor.
        assert wrapper.training
        assert {p.device.type for p in wrapper.parameters()} == {"cpu"}

    @pytest.mark.parametrize("device, major, half", [("cuda:1", 7, False), ("cuda", 8, True), ("Cpu", None, True)])
    def test_loader_rule_and_device_move(self, family, checkpoint, monkeypatch, device, major, half):
        if major is not None:
            cuda_major(monkeypatch, major)
        moves = []

        def record_move(self, target):
            moves.append(target)
            return self

        monkeypatch.setattr(family.wrapper, "to", record_move)
        wrapper, _, _ = family.load("torch_no_stft", checkpoint, device)
        assert moves == [device]
        assert not wrapper.training
        assert param_dtypes(wrapper) == {torch.float16 if half else torch.float32}

    def test_cuda_query_errors_propagate_after_the_first_lines(self, family, checkpoint, capsys):
        def no_cuda(index):
            raise AssertionError("Torch not compiled with CUDA enabled")

        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(torch.cuda, "get_device_properties", no_cuda)
            with pytest.raises(AssertionError, match="CUDA"):
                family.wrapper("torch_no_stft", checkpoint, "cuda", **family.model_section)
        assert len(capsys.readouterr().out.splitlines()) == 2


class TestWrapperForward:
    @pytest.mark.parametrize("device", ["cpu", "cpu:0"])
    @pytest.mark.parametrize("input_dtype", [torch.float32, torch.float16])
    def test_ones_masks_return_the_input_for_every_stem(self, family, ones_network, device, input_dtype):
        wrapper, _, _ = family.load("torch_no_stft", ones_network, device)
        x = audio(samples=999)
        out = wrapper(x.to(input_dtype))
        expected = x.to(input_dtype).float()
        if family is STRIPE:
            assert out.shape == (2, 6, 2, 999)
            expected = expected[:, None].expand(-1, 6, -1, -1)
        else:
            assert out.shape == (2, 2, 999)
        assert out.dtype == torch.float32
        torch.testing.assert_close(out, expected, atol=1e-4, rtol=0)
        (seen,) = OnesMaskNetwork.inputs
        assert seen.dtype == (torch.float32 if device == "cpu" else torch.float16)

    def test_mono_batch_stops_at_the_processor(self, family, ones_network):
        wrapper, _, _ = family.load("torch_no_stft", ones_network, "cpu")
        with pytest.raises(AssertionError, match="stereo needs to be set to True"):
            wrapper(audio(channels=1))
        assert OnesMaskNetwork.inputs == []

    def test_real_tiny_network(self, family, checkpoint):
        wrapper, _, _ = family.load("torch_no_stft", checkpoint, "cpu:0")
        with torch.no_grad():
            out = wrapper(audio(batch=1, samples=777).half())
        assert out.dtype == torch.float32
        assert out.shape == ((1, 6, 2, 777) if family is STRIPE else (1, 2, 777))
        assert torch.isfinite(out).all()

    @pytest.mark.parametrize(
        "fam, labels",
        [
            (
                STRIPE,
                [
                    "STFT input dtype: torch.float16, shape: torch.Size([1, 2, 500])",
                    "Time taken for STFT: ",
                    "STFT output dtype: torch.float32, shape: torch.Size([1, 66, 32, 2])",
                    "Time taken for Mask estimation: ",
                    "Mask estimation output dtype: torch.float32, shape: torch.Size([1, 6, 66, 32, 2])",
                    "Time taken for ISTFT: ",
                    "ISTFT output dtype: torch.float32",
                ],
            ),
            (
                MELSPLIT,
                [
                    "STFT input dtype: torch.float16",
                    "STFT output dtype: torch.float32",
                    "Mask estimation output dtype: torch.float32",
                    "ISTFT output dtype: torch.float32",
                ],
            ),
        ],
        ids=repr,
    )
    def test_debug_lines(self, fam, labels, monkeypatch, tmp_path, capsys):
        fam.shrink(monkeypatch)
        wrapper, _, _ = fam.load("torch_no_stft", fam.save_checkpoint(tmp_path / "c.ckpt"), "cpu")
        x = audio(batch=1, samples=500).half()
        capsys.readouterr()
        with torch.no_grad():
            wrapper(x)
        assert capsys.readouterr().out == ""
        monkeypatch.setattr(fam.module, "DEV_ENV", True)
        with torch.no_grad():
            wrapper(x)
        lines = capsys.readouterr().out.splitlines()
        assert len(lines) == len(labels)
        for line, label in zip(lines, labels):
            if label.startswith("Time taken"):
                assert line.startswith(label) and line.endswith(" seconds")
                float(line[len(label) : -len(" seconds")])
            else:
                assert line == label


class TestInferenceTypes:
    def test_band_split_without_a_network_for_torch(self, monkeypatch, capsys):
        STRIPE.shrink(monkeypatch)
        wrapper, _, _ = STRIPE.load("torch", None, "cpu")
        assert not hasattr(wrapper, "model")
        with pytest.raises(AttributeError, match="model"):
            wrapper(audio())
        assert capsys.readouterr().out.splitlines()[1] == "Checkpoint path: None"

    def test_mel_band_other_type_has_no_network(self, monkeypatch):
        MELSPLIT.shrink(monkeypatch)
        wrapper, _, _ = MELSPLIT.load("onnx", None, "cpu")
        assert not hasattr(wrapper, "model")

    def test_mel_band_torch_runs_its_own_stft_network(self, monkeypatch, tmp_path):
        # The mel-band checkpoints fill both mel-band networks.
        MELSPLIT.shrink(monkeypatch)
        wrapper, _, _ = MELSPLIT.load("torch", MELSPLIT.save_checkpoint(tmp_path / "c.ckpt"), "cpu")
        assert isinstance(wrapper.model, melsplit_model.MelsplitNet)
        with torch.no_grad():
            out = wrapper(audio(samples=900))
        assert out.shape == (2, 2, 900) and out.dtype == torch.float32

    def test_mel_band_torch_hands_the_audio_over_unchanged(self, monkeypatch, tmp_path, capsys):
        class AudioNetwork(nn.Module):
            def __init__(self, dim, **kwargs):
                super().__init__()
                self.gain = nn.Parameter(torch.full((), 0.5))
                self.inputs = []

            def forward(self, x):
                self.inputs.append(x)
                return x * self.gain

        monkeypatch.setattr(melsplit_model, "MelsplitNet", AudioNetwork)
        MELSPLIT.shrink(monkeypatch)
        path = tmp_path / "audio.ckpt"
        torch.save(AudioNetwork(1).state_dict(), path)
        monkeypatch.setattr(melsplit_model, "DEV_ENV", True)
        wrapper, _, _ = MELSPLIT.load("torch", str(path), "cpu")
        capsys.readouterr()
        x = audio()
        out = wrapper(x)
        (seen,) = wrapper.model.inputs
        assert seen is x
        torch.testing.assert_close(out, x * 0.5)
        assert capsys.readouterr().out == ""


def load_module_copy(module, monkeypatch, env):
    """Execute a fresh copy of ``module``'s file under the given environment."""
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    loader_spec = importlib.util.spec_from_file_location(f"_copy_of_{module.__name__}", module.__file__)
    copy = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(copy)
    return copy


@pytest.mark.parametrize(
    "value, flag",
    [
        (None, False),
        ("1", True),
        ("true", True),
        ("TRUE", True),
        ("Yes", True),
        (" true", False),
        ("0", False),
        ("on", False),
    ],
)
@pytest.mark.parametrize("module", [stripe_model, melsplit_model], ids=["stripe", "melsplit"])
def test_dev_env_switch_is_read_at_import(module, monkeypatch, value, flag):
    copy = load_module_copy(module, monkeypatch, {"DEV_ENV": value})
    assert copy.DEV_ENV is flag
    assert copy.DEV_ENV_STR == ("false" if value is None else value)
    assert copy._model_instance is None


def save_random_checkpoint(network_class, section, path):
    """A random-weight checkpoint for a network of the given configuration.

    The network is laid out on the meta device, and every saved tensor is a view
    of one random block, so the file holds a single storage and stays small.
    """
    with torch.device("meta"):
        # A plain copy of the section builds the network, as the DirectML probe does.
        shapes = {k: v.shape for k, v in network_class(**dict(section)).state_dict().items()}
    block = torch.randn(max(s.numel() for s in shapes.values()), generator=torch.Generator().manual_seed(0))
    block *= 0.02
    torch.save({k: block[: shape.numel()].view(shape) for k, shape in shapes.items()}, path)


@pytest.mark.parametrize(
    "fam, shape",
    [(STRIPE, (1, 6, 2, 44_100)), (MELSPLIT, (1, 2, 44_100))],
    ids=repr,
)
@pytest.mark.slow
def test_shipped_configuration_on_a_second_of_audio(fam, shape, monkeypatch, tmp_path):
    """The shipped sizes build, load a random-weight checkpoint and run."""
    for name in ("_model_instance", "_config_instance", "_config_dict_instance"):
        monkeypatch.setattr(fam.module, name, None)
    section = getattr(fam.module, f"{fam.name}_model_config")["model"]
    path = tmp_path / "shipped.ckpt"
    save_random_checkpoint(getattr(fam.module, fam.network_name), section, path)
    wrapper, _, _ = fam.load("torch_no_stft", str(path), "cpu")
    fam.module.clear_model_cache()
    with torch.no_grad():
        out = wrapper(audio(batch=1, samples=shape[-1]))
    assert out.shape == shape and out.dtype == torch.float32
    assert torch.isfinite(out).all()
