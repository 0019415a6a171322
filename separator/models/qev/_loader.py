"""What the RoFormer wrappers and their cached loaders have in common.

A wrapper puts a network between the STFT and ISTFT of a spectral processor;
each family's module keeps its own configuration and cache and builds its
wrapper through ``build_wrapper``.
"""

from __future__ import annotations

import time

import torch
import torch.nn as nn
from ml_collections import ConfigDict

from separator.helpers.hostprobe import _legacy_cuda_prefers_fp32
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

    def _load_network(self, network: nn.Module, checkpoint_path) -> None:
        """Install ``network`` as ``self.model`` with the weights of the checkpoint."""
        self.model = self._in_precision(network)
        state_dict = torch.load(checkpoint_path, map_location="cpu", weights_only=True)
        self.model.load_state_dict(state_dict, strict=True)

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
