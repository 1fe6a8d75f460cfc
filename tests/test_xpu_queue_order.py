"""Queue order of every host access to XPU memory.

A kernel returns before it has run; each device's queue runs its work in
order. Whatever the host does with XPU memory — an operator computed through
the CPU (the generic path), an operator with an XPU kernel of its own, a
copy, a resize, printing, saving — must first wait for the queue of the
operands' device, so that it reads what the kernels queued before it wrote,
overwrites nothing that they have yet to read, and reports the failure of
one of them.

One table of paths, each with the operand that a queued task writes late
(it sleeps, then fills the operand with one byte value) and, where the path
writes XPU memory in place, the operand it overwrites. The checks: the
path's result holds the late write (every path); a late reader of what the
path overwrites sees the old bytes (paths that write in place); a failure
queued before the path is raised by the path itself (paths that wait). The
delay is far longer than any path takes, so a path that did not wait has
read and written long before the task runs: the check fails every time, not
now and then.

A path waits for the whole queue, so only its first wait counts: each case
is chosen so that the wait under test is the first one the path meets
(_copy_from_and_resize and torch.save wait twice, and either wait serves).

Every case runs on each device while the other one is the current device,
so a path that waits for the current device's queue instead of its
operands' shows."""

import io
import re

import pytest
import torch
import torch.nn.functional as F

import vantrel
import xpu_host
from reference import block_weights

DELAY = 0.1  # seconds: the late task's sleep, some ten times the slowest path
FILL = 0x3F  # its byte: 0.747 in float, 1.81 in binary16


def randn(*shape, dtype=torch.float32, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed), dtype=dtype)


# ---------------------------------------------------------------- the paths
#
# Each path: operands(device) makes fresh operands (a dict; the same values
# every call), run(operands) takes the path and returns what it computed or
# wrote. `late` names the operand written late (its device's queue gets the
# late task); `overwritten` the operand that the path writes in place, if
# any. Paths that only queue a kernel (vantrel's operators) do not wait, by
# design: they are not asked to raise a queued failure.


class Path:
    def __init__(self, operands, run, late, overwritten=None, waits=True):
        self.operands, self.run, self.late, self.overwritten, self.waits = operands, run, late, overwritten, waits


def other(device):
    return torch.device("xpu", 1 - device.index)


def on(device, **cpu_tensors):
    return {name: t.to(device) for name, t in cpu_tensors.items()}


def with_grad(ops, *names):
    for n in names:
        ops[n].requires_grad_()
    return ops


# The generic path: operators without an XPU kernel of their own.

def index_put_operands(d):
    ops = on(d, a=randn(6), v=randn(2, seed=1))
    ops["index"] = torch.tensor([4, 1])  # CPU indices, as indexing takes them
    return ops


def foreach_add_(ops):
    torch._foreach_add_([ops["a"], ops["b"]], 1.5)
    return ops["a"], ops["b"]


# Binary16 matrix products (computed in float, rounded once).

def half(*shape, seed=0):
    return randn(*shape, dtype=torch.float16, seed=seed)


def product_operands(d):
    return on(d, a=half(2, 4), b=half(4, 3, seed=1), c=half(2, 3, seed=2), w=half(3, 4, seed=3),
              bias=half(3, seed=4), out=half(2, 3, seed=5))


def batched_operands(d):
    return on(d, a=half(2, 2, 4), b=half(2, 4, 3, seed=1), c=half(2, 2, 3, seed=2), v=half(4, seed=3),
              m=half(3, 4, seed=4), y=half(3, seed=5), out=half(2, 2, 3, seed=6), out_v=half(3, seed=7))


def linear_gradients(d):
    ops = with_grad(product_operands(d), "a", "w", "bias")
    ops["y"] = F.linear(ops["a"], ops["w"], ops["bias"])
    ops["grad"] = half(2, 3, seed=6).to(d)
    return ops


# Copies.

def copy_operands(d):
    ops = on(d, src=randn(4), dst=randn(6, seed=1))
    ops["cpu"] = randn(2, seed=2)
    return ops


def cross_device_copy_operands(d):
    return {"src": randn(4).to(d), "dst": randn(4, seed=1).to(other(d))}


def set_storage(ops):
    # Past the end of b's storage: set_ grows the storage, moving its bytes.
    a, b = ops["a"], ops["b"]
    return a.set_(b.storage(), 0, (64,), (1,))[:4]


# Operators that the CPU lacks, computed through the CPU's.

def conv_gradients(d):
    ops = with_grad(on(d, x=randn(1, 2, 5, 5), w=randn(3, 2, 3, 3, seed=1), b=randn(3, seed=2)), "x", "w", "b")
    ops["y"] = F.conv2d(ops["x"], ops["w"], ops["b"])
    ops["grad"] = randn(1, 3, 3, 3, seed=3).to(d)
    return ops


def fused_gru_cell_operands(d):
    # nn.GRUCell first computes the gates' matrix products, whose wait would
    # stand in for the fused cell's: the cell is given its operands directly.
    return on(d, input_gates=randn(2, 9), hidden_gates=randn(2, 9, seed=1), h=randn(2, 3, seed=2),
              bias_ih=randn(9, seed=3), bias_hh=randn(9, seed=4))


def fused_gru_cell(ops):
    return torch.ops.aten._thnn_fused_gru_cell(ops["input_gates"], ops["hidden_gates"], ops["h"],
                                               ops["bias_ih"], ops["bias_hh"])


def gru_cell_gradients(d):
    torch.manual_seed(0)
    cell = torch.nn.GRUCell(4, 3).to(d)
    ops = with_grad(on(d, x=randn(2, 4), h=randn(2, 3, seed=1)), "x", "h")
    ops.update(cell.named_parameters())
    ops["hy"] = cell(ops["x"], ops["h"])
    ops["grad"] = randn(2, 3, seed=2).to(d)
    return ops


def grads(output, *inputs):
    return lambda ops: torch.autograd.grad(ops[output], [ops[n] for n in inputs], ops["grad"])


# Saving.

def saved(**options):
    def run(ops):
        buffer = io.BytesIO()
        torch.save(ops["a"], buffer, **options)
        buffer.seek(0)
        return torch.load(buffer, map_location="cpu")
    return run


# vantrel's operators: the kernel is queued behind the late write.

def linear_kernel_operands(d):
    w = half(16, 4096, seed=1) * 0.05
    return {"x": half(1, 4096).to(d), "w": torch.from_numpy(block_weights(w.numpy())).to(d)}


PATHS = {
    # the generic path
    "unary op": Path(lambda d: on(d, a=randn(5)), lambda o: torch.neg(o["a"]), late="a"),
    "binary op": Path(lambda d: on(d, a=randn(5), b=randn(5, seed=1)), lambda o: o["a"] + o["b"], late="b"),
    "in-place op": Path(lambda d: on(d, a=randn(5)), lambda o: o["a"].mul_(3), late="a", overwritten="a"),
    "out= op": Path(lambda d: on(d, a=randn(5), b=randn(5, seed=1), out=randn(5, seed=2)),
                    lambda o: torch.add(o["a"], o["b"], out=o["out"]), late="a", overwritten="out"),
    "tensor-list op": Path(lambda d: on(d, a=randn(3), b=randn(4, seed=1)), foreach_add_, late="b",
                           overwritten="b"),
    "index_put_": Path(index_put_operands, lambda o: o["a"].index_put_((o["index"],), o["v"]), late="a",
                       overwritten="a"),
    "item()": Path(lambda d: on(d, a=randn(1)), lambda o: o["a"].item(), late="a"),
    # copies, resize_ and set_
    "XPU to CPU": Path(lambda d: on(d, a=randn(5)), lambda o: o["a"].cpu(), late="a"),
    "CPU to XPU copy_": Path(copy_operands, lambda o: (o["dst"][1:3].copy_(o["cpu"]), o["dst"])[1], late="dst",
                             overwritten="dst"),
    "XPU to XPU copy_": Path(copy_operands, lambda o: (o["dst"][:4].copy_(o["src"]), o["dst"])[1], late="src",
                             overwritten="dst"),
    "copy_ to the other device": Path(cross_device_copy_operands, lambda o: o["dst"].copy_(o["src"]), late="src",
                                      overwritten="dst"),
    "_copy_from_and_resize": Path(lambda d: on(d, src=randn(4), dst=randn(2, seed=1)),
                                  lambda o: torch.ops.aten._copy_from_and_resize(o["src"], o["dst"]), late="src"),
    "resize_": Path(lambda d: on(d, a=randn(4)), lambda o: o["a"].resize_(64)[:4], late="a"),
    "set_": Path(lambda d: on(d, a=randn(0), b=randn(4)), set_storage, late="b"),
    # binary16 products
    "matmul": Path(product_operands, lambda o: o["a"] @ o["b"], late="a"),
    "mm": Path(product_operands, lambda o: torch.mm(o["a"], o["b"]), late="b"),
    "addmm": Path(product_operands, lambda o: torch.addmm(o["c"], o["a"], o["b"]), late="c"),
    "linear": Path(product_operands, lambda o: F.linear(o["a"], o["w"], o["bias"]), late="bias"),
    "mm out=": Path(product_operands, lambda o: torch.mm(o["a"], o["b"], out=o["out"]), late="a",
                    overwritten="out"),
    "addmm out=": Path(product_operands, lambda o: torch.addmm(o["c"], o["a"], o["b"], out=o["out"]), late="b",
                       overwritten="out"),
    "linear out=": Path(product_operands,
                        lambda o: torch.ops.aten.linear.out(o["a"], o["w"], o["bias"], out=o["out"]), late="w",
                        overwritten="out"),
    "addmm_": Path(product_operands, lambda o: o["c"].addmm_(o["a"], o["b"]), late="c", overwritten="c"),
    "bmm": Path(batched_operands, lambda o: torch.bmm(o["a"], o["b"]), late="b"),
    "baddbmm": Path(batched_operands, lambda o: torch.baddbmm(o["c"], o["a"], o["b"]), late="c"),
    "mv": Path(batched_operands, lambda o: torch.mv(o["m"], o["v"]), late="v"),
    "addmv": Path(batched_operands, lambda o: torch.addmv(o["y"], o["m"], o["v"]), late="m"),
    "dot": Path(batched_operands, lambda o: torch.dot(o["v"], o["v"]), late="v"),
    "bmm out=": Path(batched_operands, lambda o: torch.bmm(o["a"], o["b"], out=o["out"]), late="a",
                     overwritten="out"),
    "mv out=": Path(batched_operands, lambda o: torch.mv(o["m"], o["v"], out=o["out_v"]), late="m",
                    overwritten="out_v"),
    "baddbmm_": Path(batched_operands, lambda o: o["c"].baddbmm_(o["a"], o["b"]), late="a", overwritten="c"),
    "addmv_": Path(batched_operands, lambda o: o["y"].addmv_(o["m"], o["v"]), late="y", overwritten="y"),
    "linear gradients": Path(linear_gradients, grads("y", "a", "w", "bias"), late="grad"),
    # operators the CPU lacks
    "convolution": Path(lambda d: on(d, x=randn(1, 2, 5, 5), w=randn(3, 2, 3, 3, seed=1), b=randn(3, seed=2)),
                        lambda o: F.conv2d(o["x"], o["w"], o["b"]), late="x"),
    "convolution backward": Path(conv_gradients, grads("y", "x", "w", "b"), late="grad"),
    "fused GRU cell": Path(fused_gru_cell_operands, fused_gru_cell, late="h"),
    "GRU cell backward (nn.GRUCell)": Path(gru_cell_gradients, grads("hy", "x", "h", "weight_hh", "bias_ih", "bias_hh"),
                                           late="grad"),
    "conj_physical_": Path(lambda d: on(d, a=randn(4, dtype=torch.complex64)), lambda o: o["a"].conj_physical_(),
                           late="a", overwritten="a"),
    # printing and saving
    "print": Path(lambda d: on(d, a=randn(3)), lambda o: str(o["a"]), late="a"),
    "torch.save": Path(lambda d: on(d, a=randn(3)), saved(), late="a"),
    "torch.save, legacy format": Path(lambda d: on(d, a=randn(3)), saved(_use_new_zipfile_serialization=False),
                                      late="a"),
    # vantrel's operators
    "vantrel.forward": Path(linear_kernel_operands, lambda o: vantrel.forward(o["x"], o["w"]), late="x",
                            waits=False),
    "vantrel.forward, PyTorch's linear": Path(lambda d: on(d, x=half(3, 64), w=half(16, 64, seed=1)),
                                              lambda o: vantrel.forward(o["x"], o["w"]), late="w"),
    "vantrel.sdp_forward": Path(lambda d: on(d, q=half(1, 2, 1, 128), k=half(1, 2, 16, 128, seed=1),
                                             v=half(1, 2, 16, 128, seed=2)),
                                lambda o: vantrel.sdp_forward(o["q"], o["k"], o["v"]), late="v", waits=False),
}


# ---------------------------------------------------------------- helpers


@pytest.fixture(params=[0, 1], ids=["xpu:0", "xpu:1"])
def device(request):
    """The operands' device; the other one is the current device meanwhile."""
    torch.xpu.set_device(1 - request.param)
    try:
        yield torch.device("xpu", request.param)
    finally:
        torch.xpu.set_device(0)


def observed(result):
    """What a result holds, comparable with ==: tensors as their CPU bytes
    (with dtype and shape), through tuples and lists. Read once the queues
    are empty, so that only the path under test is relied on to wait."""
    xpu_host.synchronize()
    if isinstance(result, torch.Tensor):
        t = result.detach().cpu().resolve_conj().resolve_neg().contiguous()
        return t.dtype, tuple(t.shape), t.numpy().tobytes()
    if isinstance(result, (tuple, list)):
        return tuple(observed(r) for r in result)
    return result


def bytes_of(t):
    xpu_host.synchronize()
    return t.detach().cpu().numpy().tobytes()


def fill_now(t):
    xpu_host._test_delayed_fill(t, 0, FILL)
    xpu_host.synchronize(t.device.index)


def drain(device):
    """The device's queue, waited for with any failure still in it dropped
    (the check has already failed: the fixture's wait need not fail again)."""
    try:
        xpu_host.synchronize(device)
    except RuntimeError:
        pass


def paths(where=lambda p: True):
    return [pytest.param(p, id=name) for name, p in PATHS.items() if where(p)]


# ---------------------------------------------------------------- the checks


@pytest.mark.parametrize("path", paths())
def test_sees_a_late_write(path, device):
    unfilled = observed(path.run(path.operands(device)))
    ops = path.operands(device)
    fill_now(ops[path.late])
    expected = observed(path.run(ops))
    assert expected != unfilled, "the late write must change what the path computes"

    ops = path.operands(device)
    xpu_host._test_delayed_fill(ops[path.late], DELAY, FILL)
    assert observed(path.run(ops)) == expected


@pytest.mark.parametrize("path", paths(lambda p: p.overwritten))
def test_a_late_reader_sees_the_old_bytes(path, device, checked):
    """In checked mode, so that the late reader also finds the memory still live."""
    ops = path.operands(device)
    target = ops[path.overwritten]
    before = bytes_of(target)
    probe = xpu_host._test_delayed_read(target, DELAY)
    path.run(ops)
    assert bytes_of(target) != before, "the path must overwrite the operand"
    assert probe.result() == before


@pytest.mark.parametrize("path", paths(lambda p: p.waits))
def test_a_queued_failure_is_raised_by_the_path(path, device):
    ops = path.operands(device)
    queue = ops[path.late].device.index
    xpu_host._test_submit_failure(queue, "queued work failed")
    try:
        with pytest.raises(RuntimeError, match=re.escape("queued work failed")):
            path.run(ops)
    finally:
        drain(queue)
