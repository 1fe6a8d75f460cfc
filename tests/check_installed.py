"""The package as `pip install .` left it, used from outside the source tree:
both operators and torch.xpu. Run by scripts/test.sh from a scratch folder
with the virtual environment's interpreter (not collected with tests/)."""

import os
import sys

import pytest
import torch

import vantrel
import xpu_host


def test_modules_come_from_the_environment():
    site = os.path.join(sys.prefix, "lib")
    for module in (vantrel, xpu_host):
        assert os.path.abspath(module.__file__).startswith(site + os.sep), module.__file__
    assert sys.prefix != sys.base_prefix  # a virtual environment


def test_forward_matches_pytorch():
    g = torch.Generator().manual_seed(0)
    x = (torch.rand(2, 4096, generator=g) - 0.5).half()
    w = ((torch.rand(64, 4096, generator=g) - 0.5) * 0.05).half()
    blocked = w.view(4, 16, 4096).transpose(1, 2).contiguous()
    y = vantrel.forward(x.to("xpu"), blocked.to("xpu"))
    torch.xpu.synchronize()
    assert y.device == torch.device("xpu", 0) and y.dtype == torch.half
    torch.testing.assert_close(y.cpu().float(), x.float() @ w.float().t(), atol=0.02, rtol=0.01)


@pytest.mark.parametrize("device", [0, 1])
def test_sdp_forward_matches_pytorch(device):
    g = torch.Generator().manual_seed(1)
    q, k, v = (torch.rand(1, 32, n, 128, generator=g) - 0.5 for n in (1, 200, 200))
    torch.xpu.set_device(device)
    try:
        o = vantrel.sdp_forward(*(t.to("xpu") for t in (q, k, v)))
        torch.xpu.current_stream().synchronize()
    finally:
        torch.xpu.set_device(0)
    assert o.device == torch.device("xpu", device)
    # The kernels weigh positions by exp2(score * 0.1275042), softmax by e.
    weights = torch.softmax(q @ k.transpose(-1, -2) * 0.1275042 * 0.6931471805599453, -1)
    torch.testing.assert_close(o.cpu(), (weights @ v).reshape(1, 4096), atol=1e-4, rtol=1e-4)


def test_torch_xpu():
    assert torch.xpu.is_available() and torch.xpu.device_count() == 2
    assert torch.xpu.current_device() == 0
    assert torch.xpu.current_stream(1).device == torch.device("xpu", 1)
