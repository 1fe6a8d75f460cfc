"""torch.xpu, the device's runtime module after `import vantrel`: the calls
of torch.cuda that apply to it, on both devices, synchronize waiting for
queued work, torch.nn.DataParallel, which picks torch.xpu as the available
device type, and torch.autocast("xpu"), which PyTorch 1.13 cannot serve."""

import ctypes
import importlib
import os
import re
import subprocess
import sys
import warnings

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


def get_device_properties(device):
    """torch.xpu.get_device_properties, looked up when called: its absence fails its own cases only."""
    return torch.xpu.get_device_properties(device)


@pytest.mark.parametrize("call, arg, error, match", [
    (torch.xpu.set_device, 2, RuntimeError, "invalid XPU device index 2"),
    (torch.xpu.set_device, "xpu:7", RuntimeError, "invalid XPU device index 7"),
    (torch.xpu.set_device, "cpu", ValueError, "Expected a xpu device, but got: cpu"),
    (torch.xpu.set_device, 1.0, TypeError, "expected a device index"),
    (torch.xpu.synchronize, 2, RuntimeError, "invalid XPU device index 2"),
    (torch.xpu.synchronize, torch.device("cpu"), ValueError, "Expected a xpu device"),
    (torch.xpu.current_stream, "xpu:2", RuntimeError, "invalid XPU device index 2"),
    (torch.xpu.current_stream, "cuda", ValueError, "Expected a xpu device, but got: cuda"),
    (get_device_properties, 2, RuntimeError, "invalid XPU device index 2"),
    (get_device_properties, "xpu:7", RuntimeError, "invalid XPU device index 7"),
    (get_device_properties, torch.device("cpu"), ValueError, "Expected a xpu device, but got: cpu"),
    (get_device_properties, 1.0, TypeError, "expected a device index"),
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


@pytest.mark.parametrize("device", [0, 1])
def test_stream_query_answers_without_waiting(device):
    """query() is False while queued work is pending, without waiting for it
    or reporting its failure; True once it has run."""
    stream = torch.xpu.current_stream(device)
    t = torch.zeros(16, device=f"xpu:{device}")
    xpu_host._test_delayed_fill(t, 0.3, 0)
    xpu_host._test_submit_failure(device, "kernel went wrong")
    assert not stream.query()
    with pytest.raises(RuntimeError, match="kernel went wrong"):
        stream.synchronize()
    assert stream.query()


# ---------------------------------------------------------------- device properties


@pytest.fixture
def pool_size(request):
    """The work-group pool's thread count for the test (0: one per CPU the process may run on); restored
    afterwards."""
    was = xpu_host.execution_options()
    xpu_host.set_execution_options(pool_size=request.param)
    cpus = len(os.sched_getaffinity(0))  # the most threads a pool runs, and reports
    yield min(request.param, cpus) if request.param else cpus
    xpu_host.set_execution_options(**was)


@pytest.mark.parametrize("current", [0, 1], indirect=True)
@pytest.mark.parametrize("pool_size", [0, 3, 4096], indirect=True)
@pytest.mark.parametrize("device", [0, 1, -1, None, "xpu:1", "xpu", torch.device("xpu", 0), torch.device("xpu")],
                         ids=repr)
def test_device_properties_are_the_hosts(current, pool_size, device):
    """Both devices are the host: its memory, and the pool that runs their kernels."""
    props = torch.xpu.get_device_properties(device)
    assert "host stand-in" in props.name
    assert props.total_memory == os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    assert props.multi_processor_count == pool_size
    assert repr(props) == (f"_XpuDeviceProperties(name='{props.name}', "
                           f"total_memory={props.total_memory // 2**20}MB, multi_processor_count={pool_size})")


# ---------------------------------------------------------------- DataParallel


def no_collective(name):
    """The start of the refusal of the collective torch._C.<name>: it names what was called, not a caller."""
    return "^" + re.escape(f"torch._C.{name} is a cross-device collective, which the XPU host device does not "
                           "provide; keep the work on one device")


ON_XPU0 = "module must have its parameters and buffers on device xpu:0 (device_ids[0]) but found one of them on device: "


def test_data_parallel_takes_both_xpu_devices_without_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an imbalance between the devices would warn
        model = torch.nn.DataParallel(torch.nn.Linear(4, 4))
    assert model.device_ids == [0, 1] and model.output_device == 0
    assert model.src_device_obj == torch.device("xpu", 0)


class NoInput(torch.nn.Module):
    """A model called without inputs: DataParallel replicates it without scattering."""

    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.ones(3))

    def forward(self):
        return self.weight * 2


RUNNERS = {
    "DataParallel": lambda model, *inputs: torch.nn.DataParallel(model)(*inputs),
    "data_parallel": lambda model, *inputs: torch.nn.parallel.data_parallel(model, inputs),
}


@pytest.mark.parametrize("run", RUNNERS.values(), ids=RUNNERS.keys())
@pytest.mark.parametrize("model, inputs, error", [
    (lambda: torch.nn.Linear(4, 4), lambda: [torch.ones(2, 4)], "^" + re.escape(ON_XPU0 + "cpu")),
    (lambda: torch.nn.Linear(4, 4).to("xpu:1"), lambda: [torch.ones(2, 4, device="xpu:1")],
     "^" + re.escape(ON_XPU0 + "xpu:1")),
    (lambda: torch.nn.Linear(4, 4).to("xpu"), lambda: [torch.ones(2, 4)], no_collective("_scatter")),
    (lambda: torch.nn.Linear(4, 4).to("xpu"), lambda: [torch.ones(2, 4, device="xpu")], no_collective("_scatter")),
    (lambda: torch.nn.Linear(4, 4).to("xpu"), lambda: [torch.ones(2, 4, device="xpu:1")], no_collective("_scatter")),
    (lambda: NoInput().to("xpu"), lambda: [], no_collective("_broadcast_coalesced")),
], ids=["cpu model", "xpu:1 model", "cpu input", "xpu input", "xpu:1 input", "no input"])
def test_data_parallel_refuses_with_a_reason(run, model, inputs, error):
    """A model off xpu:0 gets PyTorch's own refusal; one on it would be
    replicated over both devices, which needs collectives this device lacks."""
    with pytest.raises(RuntimeError, match=error):
        run(model(), *inputs())


def xpu_pair():
    return [torch.ones(2, 4, device="xpu:0"), torch.ones(2, 4, device="xpu:1")]


@pytest.mark.parametrize("collective, name", [
    (lambda comm: comm.broadcast(torch.ones(4, device="xpu"), devices=[0, 1]), "_broadcast"),
    (lambda comm: comm.broadcast(torch.ones(4, device="xpu"), out=xpu_pair()), "_broadcast_out"),
    (lambda comm: comm.broadcast(torch.ones(4), devices=[0, 1]), "_broadcast"),
    (lambda comm: comm.broadcast_coalesced([torch.ones(4, device="xpu")], [0, 1]), "_broadcast_coalesced"),
    (lambda comm: comm.scatter(torch.ones(4, 4, device="xpu"), devices=[0, 1]), "_scatter"),
    (lambda comm: comm.scatter(torch.ones(4, 4, device="xpu"), out=xpu_pair()), "_scatter_out"),
    (lambda comm: comm.gather(xpu_pair(), destination=0), "_gather"),
    (lambda comm: comm.gather(xpu_pair(), out=torch.empty(4, 4, device="xpu")), "_gather_out"),
], ids=["broadcast", "broadcast_out", "broadcast of CPU tensors", "broadcast_coalesced", "scatter", "scatter_out",
        "gather", "gather_out"])
@pytest.mark.parametrize("comm", ["torch.nn.parallel.comm", "torch.cuda.comm"])
def test_each_collective_is_refused_naming_itself(comm, collective, name):
    with pytest.raises(RuntimeError, match=no_collective(name)):
        collective(importlib.import_module(comm))


# ---------------------------------------------------------------- autocast


NO_AUTOCAST = "^" + re.escape("autocast is not supported on the XPU host device: PyTorch 1.13 has no autocast "
                              "kernels for XPU tensors")


def autocast_state():
    """Autocast's state, every device's, and its nesting depth."""
    depth = torch.autocast_increment_nesting() - 1
    torch.autocast_decrement_nesting()
    return (torch.xpu.is_autocast_xpu_enabled(), torch.xpu.get_autocast_xpu_dtype(), torch.is_autocast_enabled(),
            torch.get_autocast_gpu_dtype(), torch.is_autocast_cpu_enabled(), torch.is_autocast_cache_enabled(), depth)


def enter(autocast):
    with autocast:
        pass


@pytest.mark.parametrize("entry", [
    lambda: enter(torch.autocast("xpu")),
    lambda: enter(torch.autocast("xpu", dtype=torch.float16)),
    lambda: enter(torch.autocast(device_type="xpu", dtype=torch.bfloat16, cache_enabled=False)),
    lambda: torch.autocast("xpu")(lambda: None)(),
], ids=["with", "float16", "bfloat16 by keywords", "decorator"])
def test_autocast_is_refused_leaving_its_state(entry):
    """No autocast kernels for XPU in PyTorch 1.13: refused, not an AttributeError from inside torch.autocast."""
    before = autocast_state()
    with pytest.raises(RuntimeError, match=NO_AUTOCAST):
        entry()
    assert autocast_state() == before


def test_disabled_autocast_does_nothing():
    model = torch.nn.Linear(4, 2).to("xpu")
    before = autocast_state()
    with torch.autocast("xpu", dtype=torch.bfloat16, enabled=False):
        assert torch.xpu.get_autocast_xpu_dtype() == torch.bfloat16
        y = model(torch.ones(3, 4, device="xpu"))
    assert y.dtype == torch.float32 and y.device == torch.device("xpu", 0)
    assert autocast_state() == before
