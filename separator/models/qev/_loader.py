"""What the RoFormer wrappers and their cached loaders have in common.

A wrapper puts a network between the STFT and ISTFT of a spectral processor;
each family's module keeps its own configuration and cache, and its public
getter and cache clearing hand both to ``cached_model`` and
``clear_cached_model``.
"""

from __future__ import annotations

import copy
import time
from collections import defaultdict
from itertools import chain

import torch
import torch.nn as nn
from ml_collections import ConfigDict

from separator.checks.model_files import opened_model_file
from separator.helpers.hostprobe import _legacy_cuda_prefers_fp32
from separator.helpers.job_generators import building_for_the_job
from separator.models.unfilled import build_unfilled
from separator.utils.argcheck import arg_str


class SpectralWrapper(nn.Module):
    """STFT, network and ISTFT as one module.

    Off the CPU the processor and network run in half precision, except on CUDA
    devices that prefer float32 (``legacy_cuda_fp32``).
    """

    def __init__(self, inference_type, checkpoint_path, device, processor_class, legacy_line, model_config):
        super().__init__()
        self.inference_type = inference_type
        print(f"Initializing {type(self).__name__} with inference type: {inference_type}")
        print(f"Checkpoint path: {checkpoint_path}")
        self.device = device
        self.legacy_cuda_fp32 = _legacy_cuda_prefers_fp32(device)

        self.preprocessor = self._in_precision(processor_class(**model_config))
        if self.legacy_cuda_fp32:
            print(legacy_line)

    @property
    def _runs_in_half(self) -> bool:
        return self.device != "cpu" and not self.legacy_cuda_fp32

    def _in_precision(self, module: nn.Module) -> nn.Module:
        return module.half() if self._runs_in_half else module

    def _load_network(self, network_class, model_config, checkpoint_path) -> None:
        """Build ``network_class(**model_config)`` as ``self.model`` and give it the checkpoint's weights.

        The checkpoint is read first, through the descriptor of the job's
        check when the job checked it (so the file read is the one checked);
        the network is then built with its weights allocated but never
        written, so no initial weights are drawn only to be overwritten (its
        tables are computed as usual), and the checkpoint's tensors become
        its parameters, each over a storage of its own bytes
        (``hold_own_storages``).
        """
        with opened_model_file(checkpoint_path) as checkpoint:
            state_dict = torch.load(checkpoint, map_location="cpu", weights_only=True)
        hold_own_storages(state_dict)
        self.model = self._in_precision(build_unfilled(network_class, **model_config))
        assign_state_dict(self.model, state_dict)

    def _through_spectrum(self, x, trace: bool):
        """The network's output for audio ``x``, computed between the processor's
        STFT and ISTFT; with ``trace`` each stage is reported through ``_trace``."""
        if trace:
            self._trace_input(x)
        spectrum = self._timed_stage("STFT", trace, self._stft, x)
        masked = self._timed_stage("Mask estimation", trace, self.model, spectrum)
        return self._timed_stage("ISTFT", trace, self.preprocessor.istft, masked)

    def _stft(self, x):
        spectrum = self.preprocessor.stft(x.to(torch.float32))
        return spectrum.half() if self._runs_in_half else spectrum

    def _timed_stage(self, stage, trace, step, value):
        start_time = time.time()
        result = step(value)
        end_time = time.time()
        if trace:
            self._trace(stage, result, end_time - start_time)
        return result

    def _trace_input(self, x) -> None:
        print(f"STFT input dtype: {x.dtype}", flush=True)

    def _trace(self, stage, output, seconds) -> None:
        print(f"{stage} output dtype: {output.dtype}", flush=True)


def hold_own_storages(state_dict: dict) -> None:
    """Replace, in ``state_dict`` itself, each tensor whose storage holds more bytes than it by a copy of it.

    A weight saved as a view of a larger storage (a slice of a larger
    tensor, one of many views of one buffer) is loaded with the whole of
    that storage, which the network would keep alive for as long as it
    holds the weight.  Each such tensor is copied into a storage of its own
    bytes, as soon as it is reached, so that the larger storage is freed
    once no entry views it any more; tensors that several keys share stay
    shared.  The copy changes no value.
    """
    copies = {}
    for key, value in state_dict.items():
        if not isinstance(value, torch.Tensor):
            continue
        if value.untyped_storage().nbytes() <= value.numel() * value.element_size():
            continue
        copy_of_value = copies.get(id(value))
        if copy_of_value is None:
            copy_of_value = copies[id(value)] = value.clone(memory_format=torch.contiguous_format)
        state_dict[key] = copy_of_value


def assign_state_dict(network: nn.Module, state_dict) -> None:
    """Strictly load ``state_dict`` into ``network`` by adopting its tensors as the parameters.

    Key and shape checks and their errors are those of ``load_state_dict``
    with strict matching.  Each tensor is first brought to the element type
    of the parameter it fills (as copying into it would), in contiguous
    layout; a tensor saved under several keys is brought there once, and
    stays one tensor.  A tensor that several modules share stays shared,
    holding the value that a copying load leaves in it: that of its last key.
    """
    targets = network.state_dict(keep_vars=True)
    order = {key: index for index, key in enumerate(targets)}
    prepared = {}
    # Keyed by the saved tensor, which ``state_dict`` keeps alive throughout.
    brought = {}
    for key, value in state_dict.items():
        target = targets.get(key)
        if isinstance(value, torch.Tensor) and isinstance(target, torch.Tensor):
            once = (id(value), target.dtype)
            if once not in brought:
                brought[once] = value.to(dtype=target.dtype).contiguous()
            value = brought[once]
        prepared[key] = value

    aliases = defaultdict(list)
    for name, tensor in chain(
        network.named_parameters(remove_duplicate=False), network.named_buffers(remove_duplicate=False)
    ):
        if name in order:
            aliases[id(tensor)].append(name)

    network.load_state_dict(prepared, strict=True, assign=True)

    for names in aliases.values():
        if len(names) < 2:
            continue
        names.sort(key=order.__getitem__)
        kept = network.get_parameter(names[-1]) if _is_parameter(network, names[-1]) else network.get_buffer(names[-1])
        for name in names[:-1]:
            owner, _, attribute = name.rpartition(".")
            setattr(network.get_submodule(owner), attribute, kept)


def _is_parameter(network: nn.Module, name: str) -> bool:
    owner, _, attribute = name.rpartition(".")
    return attribute in network.get_submodule(owner)._parameters


def build_wrapper(wrapper_class, config_dict, inference_type, checkpoint_path, device):
    """A new (wrapper, configuration view, configuration copy) from ``config_dict``.

    The wrapper is put in half precision off the CPU (unless the CUDA device
    prefers float32), moved to ``device`` and switched to evaluation mode.
    """
    config = ConfigDict(config_dict)
    model = wrapper_class(
        inference_type=inference_type,
        checkpoint_path=checkpoint_path,
        device=device,
        **config_dict["model"],
    )
    if device != "cpu" and not model.legacy_cuda_fp32:
        model = model.half()
    model = model.to(device)
    model.eval()
    return model, config, config_dict


def check_loader_args(inference_type, checkpoint_path, device) -> None:
    """Enforce the annotated types of a loader's arguments."""
    arg_str("inference_type", inference_type)
    if checkpoint_path is not None:
        arg_str("checkpoint_path", checkpoint_path)
    arg_str("device", device)


def cached_model(module, wrapper_class, config_dict, inference_type, checkpoint_path, device, force_reload):
    """The (wrapper, configuration view, configuration copy) cached in ``module``, built on first use.

    ``module`` holds the cache as ``_model_instance``, ``_config_instance``
    and ``_config_dict_instance``.  A cached wrapper is returned whatever
    device, checkpoint or inference type is asked for; callers clear the cache
    when their device changes.  A new load works on a deep copy of
    ``config_dict``, which it also hands out, so no caller's change to the copy
    reaches the module's configuration.  A failed build leaves the cache as it
    was.  A build on a job's thread draws its random numbers from the job's
    torch generator (``building_for_the_job``).
    """
    check_loader_args(inference_type, checkpoint_path, device)

    if not force_reload and module._model_instance is not None:
        return module._model_instance, module._config_instance, module._config_dict_instance

    loaded = building_for_the_job(
        build_wrapper, wrapper_class, copy.deepcopy(config_dict), inference_type, checkpoint_path, device
    )
    module._model_instance, module._config_instance, module._config_dict_instance = loaded
    return loaded


def clear_cached_model(module) -> None:
    """Drop the wrapper, configuration view and configuration copy cached in ``module``."""
    module._model_instance = None
    module._config_instance = None
    module._config_dict_instance = None
