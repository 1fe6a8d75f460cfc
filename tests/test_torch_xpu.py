"""torch.xpu, the device's runtime module after `import vantrel`: the calls
of torch.cuda that apply to it, on both devices, and synchronize waiting for
queued work."""

import ctypes
import os
import subprocess
import sys

import pytest
import torch

import vantrel  # registers torch.xpu
import xpu_host


@pytest.fixture
def current(request):
    """The calling thread's current device for the test; device 0 afterwards."""
    torch.xpu.set_device(request.param)
    yield request.param
    torch.xpu.set_device(0)


def test_import_vantrel_alone_registers_torch_xpu():
    code = ("import torch, vantrel, sys; import torch.xpu; "
            "print(sys.modules['torch.xpu'] is torch.xpu, torch.xpu.device_count())")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vantrel.__file__))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.stdout == "True 2\n", result.stderr


@pytest.mark.parametrize("current", [0, 1], indirect=True)
@pytest.mark.parametrize("call, expected", [
    (lambda: torch.xpu.is_available(), lambda d: True),
    (lambda: torch.xpu.device_count(), lambda d: 2),
    (lambda: torch.xpu.current_device(), lambda d: d),
    (lambda: xpu_host.current_device(), lambda d: d),
    (lambda: torch.empty(1, device="xpu").device, lambda d: torch.device("xpu", d)),
    (lambda: torch.xpu.current_stream().device, lambda d: torch.device("xpu", d)),
    (lambda: torch.xpu.current_stream(None).device, lambda d: torch.device("xpu", d)),
    (lambda: torch.xpu.current_stream(-1).device, lambda d: torch.device("xpu", d)),
    (lambda: torch.xpu.current_stream(torch.device("xpu")).device, lambda d: torch.device("xpu", d)),
    (lambda: torch.xpu.current_stream(0).device, lambda d: torch.device("xpu", 0)),
    (lambda: torch.xpu.current_stream("xpu:1").device, lambda d: torch.device("xpu", 1)),
    (lambda: torch.xpu.current_stream(torch.device("xpu", 1)).device, lambda d: torch.device("xpu", 1)),
    (lambda: torch.xpu.current_stream() == torch.xpu.current_stream(torch.xpu.current_device()), lambda d: True),
    (lambda: torch.xpu.current_stream(0) == torch.xpu.current_stream(1), lambda d: False),
    (lambda: repr(torch.xpu.current_stream()), lambda d: f"<torch.xpu.Stream device=xpu:{d}>"),
], ids=lambda v: getattr(v, "__name__", None))
def test_call_returns(current, call, expected):
    assert call() == expected(current)


@pytest.mark.parametrize("current", [0, 1], indirect=True)
@pytest.mark.parametrize("device, becomes", [
    (0, lambda d: 0), (1, lambda d: 1), ("xpu:1", lambda d: 1), (torch.device("xpu", 0), lambda d: 0),
    (torch.device("xpu"), lambda d: d), (-1, lambda d: d),
])
def test_set_device(current, device, becomes):
    torch.xpu.set_device(device)
    assert torch.xpu.current_device() == becomes(current)
    assert torch.empty(1, device="xpu").device.index == becomes(current)


@pytest.mark.parametrize("call, arg, error, match", [
    (torch.xpu.set_device, 2, RuntimeError, "invalid XPU device index 2"),
    (torch.xpu.set_device, "xpu:7", RuntimeError, "invalid XPU device index 7"),
    (torch.xpu.set_device, "cpu", ValueError, "Expected a xpu device, but got: cpu"),
    (torch.xpu.set_device, 1.0, TypeError, "expected a device index"),
    (torch.xpu.synchronize, 2, RuntimeError, "invalid XPU device index 2"),
    (torch.xpu.synchronize, torch.device("cpu"), ValueError, "Expected a xpu device"),
    (torch.xpu.current_stream, "xpu:2", RuntimeError, "invalid XPU device index 2"),
    (torch.xpu.current_stream, "cuda", ValueError, "Expected a xpu device, but got: cuda"),
])
def test_bad_device_is_refused(call, arg, error, match):
    with pytest.raises(error, match=match):
        call(arg)
    assert torch.xpu.current_device() == 0


def raw_floats(t):
    """The tensor's memory as it is now, read without waiting for its queue."""
    return torch.frombuffer(bytearray(ctypes.string_at(t.data_ptr(), t.numel() * 4)), dtype=torch.float32)


@pytest.mark.parametrize("current", [0, 1], indirect=True)
@pytest.mark.parametrize("on, wait", [
    ("current", lambda d: torch.xpu.synchronize()),
    ("current", lambda d: torch.xpu.synchronize(d)),
    ("current", lambda d: torch.xpu.synchronize(f"xpu:{d}")),
    ("current", lambda d: torch.xpu.current_stream().synchronize()),
    ("other", lambda d: torch.xpu.synchronize(d)),
    ("other", lambda d: torch.xpu.synchronize(torch.device("xpu", d))),
    ("other", lambda d: torch.xpu.current_stream(d).synchronize()),
], ids=["synchronize()", "synchronize(index)", "synchronize(name)", "current_stream().synchronize()",
        "other synchronize(index)", "other synchronize(device)", "other current_stream(index).synchronize()"])
def test_synchronize_waits_for_a_queued_kernel(current, on, wait):
    """The kernel is queued on the current device, or on the other one, which
    must be the device waited for."""
    device = current if on == "current" else 1 - current
    t = torch.zeros(100, device=f"xpu:{device}")
    blocker = torch.zeros(1, device=f"xpu:{device}")
    xpu_host._test_delayed_fill(blocker, 0.2, 0)  # holds the queue: the kernel stays pending
    xpu_host._test_launch_fill(t, 2.5, 16)
    wait(device)
    assert torch.equal(raw_floats(t), torch.full((100,), 2.5))


@pytest.mark.parametrize("device", [0, 1])
def test_synchronize_raises_a_failed_kernels_error(device):
    xpu_host._test_submit_failure(device, "kernel went wrong")
    with pytest.raises(RuntimeError, match="kernel went wrong"):
        torch.xpu.synchronize(device)
    torch.xpu.synchronize(device)  # reported once
