"""The networks inside PyTorch's inference mode, as a host that wraps its work in it runs them.

Built there, loaded there through the cached loaders, or run there after an
ordinary build: each network gives exactly the masks (or audio) it gives
under ``no_grad``, on the plain path and on the DirectML-shaped one (the
device predicates forced on the CPU).
"""

import contextlib

import pytest
import torch

import tiny_roformers as tiny
from net_helpers import fill_rotary_tables
from separator.models.qev import melsplit_model, stripe_model
from separator.models.roformers import melsplit_net_no_stft as mn
from separator.models.roformers import stripe_net_no_stft as snet
from separator.models.roformers.melsplit_net import MelsplitNet
from separator.models.roformers.melsplit_net_no_stft import MelsplitNetNoSTFT
from separator.models.roformers.stripe_net_no_stft import StripeNetNoSTFT
from separator.models.roformers.stripe_net_old_no_stft import StripeNetOldNoSTFT

TINY_OLD = {k: v for k, v in tiny.TINY_STRIPE_MODEL.items() if k != "use_shared_bias"}

# name: (class, configuration, input maker)
NETWORKS = {
    "band-split": (StripeNetNoSTFT, tiny.TINY_STRIPE_MODEL, lambda net, g: torch.randn(2, 66, 9, 2, generator=g)),
    "mel-band": (
        MelsplitNetNoSTFT,
        tiny.TINY_MELSPLIT_MODEL,
        lambda net, g: torch.randn(2, len(net.freq_indices), 9, 2, generator=g),
    ),
    "mel-band with STFT": (MelsplitNet, tiny.TINY_MELSPLIT_MODEL, lambda net, g: torch.randn(2, 2, 600, generator=g)),
    "earlier band-split": (StripeNetOldNoSTFT, TINY_OLD, lambda net, g: torch.randn(2, 9, 132, generator=g)),
}


@pytest.fixture(autouse=True)
def single_thread():
    with tiny.one_thread():
        yield


@pytest.fixture(params=["plain", "DirectML-shaped"])
def path(request, monkeypatch):
    if request.param == "DirectML-shaped":
        monkeypatch.setattr(snet, "_is_directml_device", lambda device: True)
        monkeypatch.setattr(mn, "_is_directml_device", lambda device: True)
    return request.param


def build(name, seed=0):
    network_class, section, _ = NETWORKS[name]
    torch.manual_seed(seed)
    network = network_class(**section)
    if network_class is StripeNetNoSTFT:
        fill_rotary_tables(network)
    return network.eval()


def network_input(name, network):
    return NETWORKS[name][2](network, torch.Generator().manual_seed(3))


@pytest.mark.parametrize("built_inside", [True, False], ids=["built inside", "built outside"])
@pytest.mark.parametrize("name", sorted(NETWORKS))
def test_network_in_inference_mode_gives_the_no_grad_result(name, built_inside, path):
    reference = build(name)
    x = network_input(name, reference)
    with torch.no_grad():
        expected = reference(x)

    with torch.inference_mode() if built_inside else contextlib.nullcontext():
        network = build(name)
    with torch.inference_mode():
        first = network(x)
        second = network(x)
    assert torch.equal(first, expected)
    assert torch.equal(second, expected)


def angle_checkpoint(network_class, section, path):
    """A checkpoint of random weights whose band-split rotary tables hold angles."""
    torch.manual_seed(4)
    network = network_class(**section)
    if network_class is StripeNetNoSTFT:
        fill_rotary_tables(network)
    torch.save(network.state_dict(), path)
    return str(path)


@pytest.mark.parametrize(
    "module, shrink, network_class, loader",
    [
        (stripe_model, tiny.shrink_stripe, StripeNetNoSTFT, "get_stripe_model"),
        (melsplit_model, tiny.shrink_melsplit, MelsplitNetNoSTFT, "get_melsplit_model"),
    ],
    ids=["band-split", "mel-band"],
)
def test_loader_in_inference_mode_gives_the_no_grad_result(
    module, shrink, network_class, loader, path, monkeypatch, tmp_path
):
    """A host that loads and separates inside inference mode gets what an ordinary load gives."""
    config = shrink(monkeypatch)
    checkpoint = angle_checkpoint(network_class, config["model"], tmp_path / "net.ckpt")
    audio = torch.randn(1, 2, 3000, generator=torch.Generator().manual_seed(2))
    load = getattr(module, loader)
    with contextlib.redirect_stdout(None):
        ordinary, _, _ = load("torch_no_stft", checkpoint, "cpu", force_reload=True)
        with torch.no_grad():
            expected = ordinary(audio)
        with torch.inference_mode():
            inside, _, _ = load("torch_no_stft", checkpoint, "cpu", force_reload=True)
            got = inside(audio)
    assert inside is not ordinary
    assert torch.equal(got, expected)
