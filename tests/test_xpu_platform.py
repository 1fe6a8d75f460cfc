"""The XPU device that the host stand-in gives PyTorch: allocation, copies,
views, the CPU fallback, binary16 matrix products, queue ordering of host
accesses and frees, the profiler hook and the Python controls."""

import gc
import os
import re
import subprocess
import sys

import pytest
import torch
import torch.autograd.forward_ad as fwAD
import torch.nn.functional as F

import xpu_host

DEVICES = [f"xpu:{i}" for i in range(2)]


def sample(dtype, shape=(5, 7), seed=0):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(shape, generator=g) * 10
    if dtype.is_complex:
        return torch.complex(x, -x).to(dtype)
    return x.to(dtype)


@pytest.fixture
def checked_mode():
    was = xpu_host.checked_mode()
    xpu_host.set_checked_mode(True)
    yield
    xpu_host.synchronize()
    xpu_host.set_checked_mode(was)


# ---------------------------------------------------------------- allocation and round trips


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize(
    "dtype",
    [torch.float32, torch.float16, torch.bfloat16, torch.float64, torch.int8, torch.uint8,
     torch.int32, torch.int64, torch.bool, torch.complex64],
)
def test_round_trip(device, dtype):
    x = sample(dtype)
    y = x.to(device)
    assert y.device == torch.device(device)
    assert y.dtype == dtype
    assert y.data_ptr() % 64 == 0
    back = y.cpu()
    assert back.device.type == "cpu"
    assert torch.equal(back, x)


@pytest.fixture
def quiet_allocations():
    """No frees from earlier tests land while a test counts allocations."""
    gc.collect()
    gc.disable()
    xpu_host.synchronize()
    yield
    gc.enable()


@pytest.mark.parametrize("index", [0, 1])
def test_allocation_lands_on_requested_device(index, quiet_allocations):
    other = 1 - index
    before = (xpu_host.live_allocations(index), xpu_host.live_allocations(other))
    t = torch.empty(256, device=f"xpu:{index}")
    assert t.device == torch.device("xpu", index)
    assert xpu_host.live_allocations(index) == before[0] + 1
    assert xpu_host.live_allocations(other) == before[1]
    del t
    xpu_host.synchronize(index)
    assert xpu_host.live_allocations(index) == before[0]


def test_unindexed_device_means_current_device():
    assert xpu_host.current_device() == 0
    xpu_host.set_device(1)
    try:
        assert torch.empty(3, device="xpu").device == torch.device("xpu:1")
        assert torch.tensor([1.0, 2.0], device="xpu").device == torch.device("xpu:1")
    finally:
        xpu_host.set_device(0)
    assert torch.empty(3, device="xpu").device == torch.device("xpu:0")


@pytest.mark.parametrize("bad", ["xpu:2", "xpu:7"])
def test_device_index_out_of_range(bad):
    assert xpu_host.device_count() == 2
    with pytest.raises(RuntimeError, match="invalid XPU device index"):
        torch.empty(3, device=bad)


@pytest.mark.parametrize("device", [0, 1])
def test_current_stream_runs_on_its_devices_queue(device):
    assert xpu_host._test_stream_queue_device(device) == device


# ---------------------------------------------------------------- behaves like the CPU


def _write_through_view(x):
    y = x.clone()
    y.t()[1].fill_(-1)  # writes a column of y through a transposed row view
    return y


def _copy_into_strided(x):
    y = torch.zeros_like(x)
    y[:, ::2] = torch.arange(x.shape[0] * ((x.shape[1] + 1) // 2), dtype=x.dtype).reshape(x.shape[0], -1)
    return y


def _index_put(x):
    y = x.clone()
    y[torch.tensor([0, 3])] = 5.0
    return y


def _resize_grows(x):
    y = x.flatten().clone()
    y.resize_(x.numel() + 9)
    return y[: x.numel()]


CPU_LIKE = {
    "t": lambda x: x.t(),
    "t_contiguous": lambda x: x.t().contiguous(),
    "stepped_slice": lambda x: x[1:, ::3],
    "view": lambda x: x.reshape(7, 5),
    "reshape_of_t": lambda x: x.t().reshape(-1),
    "unfold": lambda x: x.unfold(1, 3, 2),
    "expand": lambda x: x[:1].expand(4, 7),
    "add": lambda x: x + x.t().t() * 2,
    "compare": lambda x: x > 0.5,
    "where": lambda x: torch.where(x > 0, x, -x),
    "index": lambda x: x[torch.tensor([3, 0])],
    "mask": lambda x: x[x > 0],
    "half": lambda x: x.half(),
    "double": lambda x: x.double(),
    "to_int": lambda x: x.to(torch.int32),
    "sum_dim": lambda x: x.sum(1),
    "cat": lambda x: torch.cat([x, x.t().t()], 0),
    "write_through_view": _write_through_view,
    "copy_into_strided": _copy_into_strided,
    "copy_broadcast": lambda x: torch.empty_like(x).copy_(x[0]),
    "index_put": _index_put,
    "resize_grows": _resize_grows,
    "matmul_float": lambda x: x @ x.t(),
    "linear_float_bias": lambda x: F.linear(x, x[:3], x[0, :3]),
}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("op", list(CPU_LIKE), ids=list(CPU_LIKE))
def test_matches_cpu(op, device):
    x = sample(torch.float32)
    expected = CPU_LIKE[op](x)
    got = CPU_LIKE[op](x.to(device))
    assert got.device == torch.device(device)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert torch.equal(got.cpu(), expected)


# Copies within one tensor: where the CPU refuses the overlap, so does XPU,
# with the CPU's message; what the CPU accepts (the same elements, an
# overlap it copies in order) gives the CPU's result.
@pytest.mark.parametrize(
    "dst, src",
    [
        (lambda y: y[1:], lambda y: y[:-1]),
        (lambda y: y.view(-1)[1:], lambda y: y.view(-1)[:-1]),
        (lambda y: y[:, :-2], lambda y: y[:, 2:]),
        (lambda y: y, lambda y: y.t()),
        (lambda y: y, lambda y: y),
        (lambda y: y[2:4], lambda y: y[2:4]),
        (lambda y: y[::2], lambda y: y[1::2]),
    ],
    ids=["shift_down", "shift_flat", "shift_left", "transpose_in_place", "itself", "same_rows", "interleaved"],
)
def test_copy_within_one_tensor_as_on_the_cpu(dst, src):
    def copy(y):
        try:
            dst(y).copy_(src(y))
        except RuntimeError as e:
            return str(e)
        return y.cpu()

    x = sample(torch.float32, (6, 6))
    expected = copy(x.clone())
    got = copy(x.to("xpu"))
    if isinstance(expected, str):
        assert got == expected
    else:
        assert torch.equal(got, expected)


@pytest.mark.parametrize(
    "src_device, dst_device", [("xpu:0", "xpu:1"), ("xpu:1", "xpu:0"), ("xpu:0", "xpu:0")]
)
def test_copy_between_xpu_tensors(src_device, dst_device):
    x = sample(torch.float32, (6, 8))
    src = x.to(src_device).t()[::2]  # non-contiguous source
    moved = src.to(dst_device, torch.float16)
    assert moved.device == torch.device(dst_device)
    assert torch.equal(moved.cpu(), x.t()[::2].half())
    dst = torch.zeros(8, 6, device=dst_device).t()  # non-contiguous destination
    dst.copy_(x.to(src_device))
    assert torch.equal(dst.cpu(), x)


def test_random_factory_on_xpu():
    torch.manual_seed(3)
    expected = torch.randn(4, 5)
    torch.manual_seed(3)
    got = torch.randn(4, 5, device="xpu:1")
    assert got.device == torch.device("xpu:1")
    assert torch.equal(got.cpu(), expected)


def test_float_linear_gradients_match_cpu():
    x, w, b = sample(torch.float32, (2, 3, 8)), sample(torch.float32, (4, 8), 1), sample(torch.float32, (4,), 2)
    grads = []
    for device in ("cpu", "xpu:0"):
        leaves = [t.detach().to(device).requires_grad_() for t in (x, w, b)]
        (F.linear(*leaves) ** 2).sum().backward()
        grads.append([leaf.grad.cpu() for leaf in leaves])
    for cpu_grad, xpu_grad in zip(*grads):
        torch.testing.assert_close(xpu_grad, cpu_grad)


# ---------------------------------------------------------------- binary16 matrix products

HALF_PRODUCTS = {
    "linear_2d_bias": (lambda a, w, b: F.linear(a, w, b), [(4, 16), (6, 16), (6,)]),
    "linear_2d": (lambda a, w: F.linear(a, w), [(4, 16), (6, 16)]),
    "linear_3d": (lambda a, w: F.linear(a, w), [(2, 3, 16), (6, 16)]),
    # PyTorch's composite linear would round after the product and again after the bias here.
    "linear_4d_bias": (lambda a, w, b: F.linear(a, w, b), [(2, 2, 3, 16), (6, 16), (6,)]),
    "linear_vector": (lambda a, w: F.linear(a, w), [(16,), (6, 16)]),
    "matmul_operator": (lambda a, b: a @ b, [(5, 16), (16, 7)]),
    "matmul_batched": (lambda a, b: torch.matmul(a, b), [(3, 5, 16), (16, 7)]),
    "matmul_broadcast": (lambda a, b: torch.matmul(a, b), [(2, 3, 5, 16), (3, 16, 7)]),
    "mm": (lambda a, b: torch.mm(a, b), [(5, 16), (16, 7)]),
    "addmm": (lambda c, a, b: torch.addmm(c, a, b, beta=0.5, alpha=2.0), [(5, 7), (5, 16), (16, 7)]),
    "bmm": (lambda a, b: torch.bmm(a, b), [(3, 5, 16), (3, 16, 7)]),
    "baddbmm": (lambda c, a, b: torch.baddbmm(c, a, b, alpha=-1.0), [(3, 5, 7), (3, 5, 16), (3, 16, 7)]),
    "mv": (lambda a, v: torch.mv(a, v), [(5, 16), (16,)]),
    "addmv": (lambda c, a, v: torch.addmv(c, a, v), [(5,), (5, 16), (16,)]),
    "dot": (lambda a, b: torch.dot(a, b), [(16,), (16,)]),
}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name", list(HALF_PRODUCTS), ids=list(HALF_PRODUCTS))
def test_half_products_round_once(name, device):
    fn, shapes = HALF_PRODUCTS[name]
    args = [sample(torch.float16, s, seed=i) for i, s in enumerate(shapes)]
    expected = fn(*[a.float() for a in args]).half()
    got = fn(*[a.to(device) for a in args])
    assert got.device == torch.device(device)
    assert got.dtype == torch.float16
    assert torch.equal(got.cpu(), expected)


# The out= and in-place forms of the products above: (functional form, the
# same written into an output, the operands' shapes). The output starts empty
# (out= resizes it) or is the first operand (in place).
HALF_PRODUCTS_WRITTEN = {
    "linear_out": ("linear_4d_bias", lambda a, w, b, out: torch._C._nn.linear(a, w, b, out=out)),
    "matmul_out": ("matmul_broadcast", lambda a, b, out: torch.matmul(a, b, out=out)),
    "mm_out": ("mm", lambda a, b, out: torch.mm(a, b, out=out)),
    "bmm_out": ("bmm", lambda a, b, out: torch.bmm(a, b, out=out)),
    "mv_out": ("mv", lambda a, v, out: torch.mv(a, v, out=out)),
    "dot_out": ("dot", lambda a, b, out: torch.dot(a, b, out=out)),
    "addmm_out": ("addmm", lambda c, a, b, out: torch.addmm(c, a, b, beta=0.5, alpha=2.0, out=out)),
    "baddbmm_out": ("baddbmm", lambda c, a, b, out: torch.baddbmm(c, a, b, alpha=-1.0, out=out)),
    "addmv_out": ("addmv", lambda c, a, v, out: torch.addmv(c, a, v, out=out)),
    "addmm_": ("addmm", lambda c, a, b, out: c.addmm_(a, b, beta=0.5, alpha=2.0)),
    "baddbmm_": ("baddbmm", lambda c, a, b, out: c.baddbmm_(a, b, alpha=-1.0)),
    "addmv_": ("addmv", lambda c, a, v, out: c.addmv_(a, v)),
}


@pytest.mark.parametrize("name", list(HALF_PRODUCTS_WRITTEN), ids=list(HALF_PRODUCTS_WRITTEN))
def test_half_products_written_to_an_output_round_once(name):
    functional, written = HALF_PRODUCTS_WRITTEN[name]
    fn, shapes = HALF_PRODUCTS[functional]
    args = [sample(torch.float16, s, seed=i) for i, s in enumerate(shapes)]
    expected = fn(*[a.float() for a in args]).half()
    operands = [a.to("xpu:1") for a in args]
    out = torch.empty(0, dtype=torch.float16, device="xpu:1")
    got = written(*operands, out)
    target = operands[0] if name.endswith("_") else out
    assert got is target
    assert target.device == torch.device("xpu:1") and target.dtype == torch.float16
    assert torch.equal(target.cpu(), expected)


def test_half_product_takes_a_0dim_cpu_operand_as_a_scalar():
    c, a, b = sample(torch.float16, ()), sample(torch.float16, (5, 16), 1), sample(torch.float16, (16, 7), 2)
    got = torch.addmm(c, a.to("xpu:1"), b.to("xpu:1"), beta=0.5)
    assert got.device == torch.device("xpu:1")
    assert torch.equal(got.cpu(), torch.addmm(c.float(), a.float(), b.float(), beta=0.5).half())


def test_half_product_in_place_needs_the_results_shape():
    c = torch.zeros(7, dtype=torch.float16, device="xpu")
    a, b = torch.ones(5, 16, dtype=torch.float16, device="xpu"), torch.ones(16, 7, dtype=torch.float16, device="xpu")
    with pytest.raises(RuntimeError, match=re.escape("bad in-place call: input tensor size [7] and output tensor "
                                                     "size [5, 7] should match")):
        c.addmm_(a, b)
    assert torch.equal(c.cpu(), torch.zeros(7, dtype=torch.float16))


@pytest.mark.parametrize("bias", [True, False], ids=["bias", "no_bias"])
def test_half_linear_under_autograd(bias):
    """Recorded by autograd, binary16 linear still rounds once, and its
    gradients are the binary16 products of linear's gradient (each rounded
    once from float), with second derivatives."""
    x, w, b = sample(torch.float16, (2, 2, 3, 16)), sample(torch.float16, (6, 16), 1), sample(torch.float16, (6,), 2)
    operands = [t.to("xpu").requires_grad_() for t in ((x, w, b) if bias else (x, w))]
    y = F.linear(*operands)
    assert torch.equal(y.detach().cpu(), F.linear(*[t.float() for t in ((x, w, b) if bias else (x, w))]).half())
    grads = torch.autograd.grad(y.float().sum(), operands, create_graph=True)
    ones = torch.ones(12, 6)
    assert torch.equal(grads[0].detach().cpu(), (ones @ w.float()).half().view(2, 2, 3, 16))
    assert torch.equal(grads[1].detach().cpu(), (ones.T @ x.float().view(12, 16)).half())
    if bias:
        assert torch.equal(grads[2].detach().cpu(), torch.full((6,), 12.0, dtype=torch.float16))
    (second,) = torch.autograd.grad(grads[1].float().sum(), operands[0])
    assert torch.equal(second.cpu(), torch.full((2, 2, 3, 16), 6.0, dtype=torch.float16))


# Binary16 linear under autograd, by which operands require a gradient:
# (input, weight, bias shapes; which of them require one).
HALF_LINEAR_GRADIENTS = {
    "input_only": ((2, 3, 16), (6, 16), (6,), (True, False, False)),
    "weight_only": ((2, 3, 16), (6, 16), (6,), (False, True, False)),
    "weight_and_bias": ((4, 16), (6, 16), (6,), (False, True, True)),
    "bias_only": ((4, 16), (6, 16), (6,), (False, False, True)),
    "all": ((4, 16), (6, 16), (6,), (True, True, True)),
    "vector_weight": ((3, 16), (16,), None, (True, True, None)),
    "vector_input_and_weight": ((16,), (16,), None, (True, True, None)),
}


def _half_linear_gradients(device, shapes):
    """y and the gradients of y.backward(g), on `device`; on the CPU, the
    composite that binary16 linear is there (float linear rounded once)."""
    *operand_shapes, wanted = shapes
    operands = [None if s is None else sample(torch.float16, s, seed=i).to(device).requires_grad_(w)
                for i, (s, w) in enumerate(zip(operand_shapes, wanted))]
    present = [t for t in operands if t is not None]
    if device == "cpu":
        y = F.linear(*[t.float() for t in present]).half()
    else:
        y = F.linear(*present)
    y.backward(sample(torch.float16, y.shape, seed=7).to(device))
    return y.detach().cpu(), [None if t is None or t.grad is None else t.grad.cpu() for t in operands]


@pytest.mark.parametrize("name", list(HALF_LINEAR_GRADIENTS))
def test_half_linear_gives_the_gradients_asked_for(name):
    """Exactly the gradients of the operands that require one, each the
    CPU's for the same float computation, rounded once."""
    shapes = HALF_LINEAR_GRADIENTS[name]
    y, grads = _half_linear_gradients("xpu:1", shapes)
    y_cpu, grads_cpu = _half_linear_gradients("cpu", shapes)
    assert torch.equal(y, y_cpu)
    for got, expected, wanted in zip(grads, grads_cpu, shapes[-1]):
        assert (got is not None) == bool(wanted)
        if wanted:
            assert got.dtype == torch.float16 and torch.equal(got, expected)


def test_half_linear_forward_mode_tangent():
    x, w, b = sample(torch.float16, (3, 16)), sample(torch.float16, (6, 16), 1), sample(torch.float16, (6,), 2)
    tangents = [sample(torch.float16, t.shape, seed=10 + i) for i, t in enumerate((x, w, b))]

    def tangent(device, f):
        with fwAD.dual_level():
            duals = [fwAD.make_dual(p.to(device), d.to(device)) for p, d in zip((x, w, b), tangents)]
            return fwAD.unpack_dual(f(*duals)).tangent

    got = tangent("xpu", F.linear)
    assert got.device == torch.device("xpu:0")
    assert torch.equal(got.cpu(), tangent("cpu", lambda *a: F.linear(*[t.float() for t in a]).half()))


@pytest.mark.parametrize("mask", [(True, False, False), (False, True, False), (False, False, True),
                                  (True, True, True), (False, False, False)])
def test_linear_backward_computes_what_its_mask_asks_for(mask):
    x, g, w = sample(torch.float32, (2, 3, 4)), sample(torch.float32, (2, 3, 5), 1), sample(torch.float32, (5, 4), 2)
    got = torch.ops.aten.linear_backward(x.to("xpu"), g.to("xpu"), w.to("xpu"), list(mask))
    expected = (g @ w, g.reshape(-1, 5).T @ x.reshape(-1, 4), g.reshape(-1, 5).sum(0))
    for r, e, wanted in zip(got, expected, mask):
        assert (r is not None) == wanted
        if wanted:
            assert torch.equal(r.cpu(), e)


TWO_DEVICES = "Expected all tensors to be on the same device, but found at least two devices, xpu:0 and xpu:1!"

# Operations of several tensors, beside the products above: each goes through
# the CPU fallback, which reaches memory of both devices.
FALLBACK_OF_TWO = {
    "add": (lambda a, b: a + b, [(5, 7), (5, 7)]),
    "where": (lambda a, b: torch.where(a > 0, a, b), [(5, 7), (5, 7)]),
    "cat": (lambda a, b: torch.cat([a, b]), [(5, 7), (2, 7)]),
    "index_put": (lambda a, b: a.index_put_((torch.tensor([0, 3]),), b), [(5, 7), (2, 7)]),
}


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64, torch.bfloat16],
                         ids=["half", "float", "double", "bfloat16"])
@pytest.mark.parametrize("name", list(HALF_PRODUCTS) + list(FALLBACK_OF_TWO))
def test_operands_on_two_devices_are_refused(name, dtype, quiet_allocations):
    """Whatever the element type and path (binary16 products, PyTorch's
    composites, the CPU fallback): refused, with nothing allocated."""
    fn, shapes = {**HALF_PRODUCTS, **FALLBACK_OF_TWO}[name]
    args = [sample(dtype, s, seed=i).to("xpu:0") for i, s in enumerate(shapes)]
    args[-1] = args[-1].to("xpu:1")
    xpu_host.synchronize()  # the xpu:0 original's free has run
    live = xpu_host.live_allocations()
    with pytest.raises(RuntimeError, match="^" + re.escape(TWO_DEVICES)):
        fn(*args)
    gc.collect()  # temporaries the operation made before the refusal (where's mask) live on in the traceback
    xpu_host.synchronize()
    assert xpu_host.live_allocations() == live


# ---------------------------------------------------------------- out of memory


# Sizes that no overcommit mode grants: beyond the 47-bit address space that
# x86-64 Linux maps for a process without an address hint (256 TiB, 1 PiB),
# and the largest byte count a PyTorch tensor can ask for (its sizes are
# int64; PyTorch refuses larger ones before the allocator sees them).
# Sizes between the machine's memory and its address space fail only under
# heuristic or strict overcommit, and are granted under vm.overcommit_memory=1.
@pytest.mark.parametrize("device", [0, 1])
@pytest.mark.parametrize("nbytes", [1 << 48, 1 << 50, (1 << 63) - 1], ids=["256TiB", "1PiB", "int64 max"])
def test_out_of_memory_names_size_and_device(nbytes, device):
    with pytest.raises(RuntimeError, match=f"^XPU out of memory: could not allocate {nbytes} bytes on xpu:{device}"):
        torch.empty(nbytes, dtype=torch.uint8, device=f"xpu:{device}")
    t = torch.arange(1000, device=f"xpu:{device}")  # the device is still usable
    assert torch.equal((t * 2).cpu(), torch.arange(0, 2000, 2))


# ---------------------------------------------------------------- queue order of host accesses and frees


@pytest.mark.parametrize("device", DEVICES)
def test_reading_to_host_waits_for_the_queue(device):
    t = torch.zeros(4096, device=device)
    xpu_host._test_delayed_fill(t, 0.05, 0x3F)
    expected = torch.full((4096 * 4,), 0x3F, dtype=torch.uint8).view(torch.float32)
    assert torch.equal(t.cpu(), expected)


@pytest.mark.parametrize("device", DEVICES)
def test_overwriting_from_host_waits_for_pending_reads(device):
    x = sample(torch.float32, (64,))
    t = x.to(device)
    probe = xpu_host._test_delayed_read(t, 0.05)
    t.copy_(torch.zeros(64))
    assert probe.result() == x.numpy().tobytes()
    assert torch.equal(t.cpu(), torch.zeros(64))


@pytest.mark.runs_first  # freed at once, a kernel's buffer could be unmapped under it elsewhere
@pytest.mark.parametrize("device", [0, 1])
def test_free_is_ordered_after_pending_reads(device, checked_mode):
    x = sample(torch.float32, (1024,))
    t = x.to(f"xpu:{device}")
    address, nbytes = t.data_ptr(), t.numel() * t.element_size()
    probe = xpu_host._test_delayed_read(t, 0.1)
    del t
    assert xpu_host._test_is_live(address, nbytes)  # the free waits behind the read
    assert probe.result() == x.numpy().tobytes()  # checked mode: the memory was still live
    xpu_host.synchronize(device)
    assert not xpu_host._test_is_live(address, nbytes)


# A CPU operator that keeps a view of its argument, as a cache would: the
# view it keeps is a host alias of XPU memory.
_KEPT = []
_KEEPING = torch.library.Library("vantrel_test_keep", "DEF")
_KEEPING.define("keep(Tensor a) -> Tensor")
_KEEPING.impl("keep", lambda a: (_KEPT.append(a[1:3]), a.sum())[1], "CPU")


@pytest.mark.runs_first  # a use after free shows as another test's crash
@pytest.mark.filterwarnings("ignore:An output with one or more elements was resized")
@pytest.mark.parametrize("then", ["freed", "grown", "grown_by_out"])
@pytest.mark.parametrize("device", DEVICES)
def test_a_kept_host_alias_keeps_its_memory(device, then, checked_mode):
    """What a CPU kernel keeps of an XPU tensor keeps its memory alive, after
    the tensor is freed or given a new buffer; the memory is released, through
    the device's queue, once the last holder goes."""
    x = torch.tensor([1.0, 2.0, 3.0, 4.0], device=device)
    address, nbytes = x.data_ptr(), 16
    torch.ops.vantrel_test_keep.keep(x)
    kept = _KEPT.pop()
    if then == "freed":
        del x
    elif then == "grown":
        x.resize_(4096)
    else:
        torch.add(torch.ones(4096, device=device), 1, out=x)
    gc.collect()
    reuse = [torch.full((4,), 7.0, device=device) for _ in range(64)]  # what a freed buffer would hold
    xpu_host.synchronize()
    assert xpu_host._test_is_live(address, nbytes)
    # Read as a byte copy, which AddressSanitizer checks (PyTorch's own loops are not instrumented).
    assert kept.numpy().tobytes() == torch.tensor([2.0, 3.0]).numpy().tobytes()
    del kept, reuse
    xpu_host.synchronize()
    assert not xpu_host._test_is_live(address, nbytes)


def _set_to_new_storage(device):
    return torch.empty(0, device=device).set_(torch.UntypedStorage(8, device=device), 0, (2,), (1,))


def _loaded_legacy(device):
    import io
    buffer = io.BytesIO()
    torch.save(torch.ones(2), buffer, _use_new_zipfile_serialization=False)
    buffer.seek(0)
    return torch.load(buffer, map_location=device)


# Ways a tensor comes by a storage that PyTorch made with its allocator for
# the device type, and ways it then grows.
STORAGE_ORIGINS = {"set_storage": _set_to_new_storage, "legacy_load": _loaded_legacy}
GROWTHS = {
    "resize_": lambda t: t.resize_(4096),
    "out_of_another_size": lambda t: torch.add(torch.ones(4096, device=t.device), 1, out=t),
    "copy_and_resize": lambda t: torch._copy_from_and_resize(torch.ones(4096, device=t.device), t),
}


@pytest.mark.runs_first  # the use after free it guards shows as another test's crash
@pytest.mark.filterwarnings("ignore:An output with one or more elements was resized")
@pytest.mark.parametrize("grow", list(GROWTHS))
@pytest.mark.parametrize("origin", list(STORAGE_ORIGINS))
def test_a_storage_grows_on_its_own_device(origin, grow, checked_mode):
    """xpu:1's storage grows from xpu:1's memory while xpu:0 is current, and
    the grown buffer is freed in xpu:1's queue order: a kernel still reading
    it there finishes first."""
    assert torch.xpu.current_device() == 0
    t = STORAGE_ORIGINS[origin]("xpu:1")
    GROWTHS[grow](t)
    assert t.device == t.storage().device == torch.device("xpu:1")
    probe = xpu_host._test_delayed_read(t, 0.1)
    expected = t.cpu().numpy().tobytes()
    del t
    gc.collect()
    assert probe.result() == expected  # checked mode: read inside a live allocation


@pytest.mark.parametrize("device", [0, 1])
def test_kernel_failure_surfaces_at_next_host_access(device):
    t = torch.ones(8, device=f"xpu:{device}")
    xpu_host._test_submit_failure(device, "kernel went wrong")
    with pytest.raises(RuntimeError, match="kernel went wrong"):
        t.cpu()
    assert torch.equal(t.cpu(), torch.ones(8))  # reported once


@pytest.mark.parametrize("failures", [2, 3, 40])
def test_every_failure_before_a_wait_is_reported(failures):
    """Failures that queue up before one wait are reported together by it: each
    of the first 16 by its message, the rest by their number; the wait after
    reports nothing."""
    t = torch.ones(8, device="xpu:1")
    for i in range(failures):
        xpu_host._test_submit_failure(1, f"kernel {i} went wrong")
    with pytest.raises(RuntimeError) as raised:
        t.cpu()
    text = str(raised.value)
    assert text.startswith(f"{failures} commands failed on the queue of device 1 since it was last waited for:")
    shown = min(failures, 16)
    assert re.findall(r"kernel (\d+) went wrong", text) == [str(i) for i in range(shown)]
    assert (f"and {failures - shown} more" in text) == (failures > shown)
    assert torch.equal(t.cpu(), torch.ones(8))


def test_failure_nobody_waited_for_is_written_out_at_exit():
    script = ("import torch, xpu_host\n"
              "t = torch.ones(8, device='xpu:1')\n"
              "xpu_host._test_submit_failure(1, 'kernel went wrong')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(xpu_host.__file__)] + sys.path))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert "error of work queued on xpu:1, never waited for: kernel went wrong" in result.stderr


@pytest.mark.parametrize("device", [0, 1])
def test_kernel_launch_is_traced_and_ordered(device):
    t = torch.zeros(100, device=f"xpu:{device}")
    xpu_host.set_launch_trace(True)
    try:
        xpu_host._test_launch_fill(t, 2.5, 16)
        assert torch.equal(t.cpu(), torch.full((100,), 2.5))
        (record,) = xpu_host.take_launch_trace()
        assert xpu_host.take_launch_trace() == []
    finally:
        xpu_host.set_launch_trace(False)
    assert record["kernel"].endswith("fill_kernel")
    assert record["global"] == (1, 112)
    assert record["local"] == (1, 16)
    assert record["offset"] == (0, 0)
    assert record["device"] == device
    assert record["file"].endswith("xpu_host.cpp")
    assert "launch_fill" in record["function"]
    assert record["line"] > 0


# ---------------------------------------------------------------- profiler


def _within(inner, outer):
    return outer.time_range.start <= inner.time_range.start and inner.time_range.end <= outer.time_range.end


def test_profiler_record_nests_in_python_scope():
    with torch.profiler.profile() as prof:
        with torch.profiler.record_function("outer_scope"):
            xpu_host._test_profiler_record("dpcpp_kernel")
    (event,) = [e for e in prof.events() if e.name == "dpcpp_kernel"]
    assert event.cpu_parent is not None and event.cpu_parent.name == "outer_scope"


def test_profiler_record_nests_when_last_in_operator_scope():
    # The report is the operator's last step, so it ends within a microsecond
    # of the operator's scope: it must still lie inside the scope as reported.
    with torch.profiler.profile(record_shapes=True) as prof:
        for _ in range(40):
            xpu_host._test_profiler_record("dpcpp_kernel", "quorv_op")
    xpu_host.synchronize()
    events = list(prof.events())
    scopes = [e for e in events if e.name == "quorv_op"]
    kernels = [e for e in events if e.name == "dpcpp_kernel"]
    assert len(scopes) == len(kernels) == 40
    for scope, kernel in zip(scopes, kernels):
        assert kernel.cpu_parent is not None and kernel.cpu_parent.name == "quorv_op"
        assert _within(kernel, scope)


# ---------------------------------------------------------------- controls

# The CPUs this process may run on: the most threads a pool runs, and what a
# larger pool_size is reduced to (tests/test_pool_affinity.py narrows them).
CPUS = len(os.sched_getaffinity(0))


def runs(pool_size):
    """The pool size that execution_options reports after set_execution_options(pool_size=...)."""
    return min(pool_size, CPUS)


@pytest.mark.parametrize("order", ["in_order", "reverse", "random"])
def test_execution_options_round_trip(order):
    saved = xpu_host.execution_options()
    try:
        xpu_host.set_execution_options(pool_size=3, order=order, seed=42)
        assert xpu_host.execution_options() == {"pool_size": runs(3), "order": order, "seed": 42}
    finally:
        xpu_host.set_execution_options(**saved)


@pytest.fixture
def options():
    """Known execution options for the test; the previous ones afterwards."""
    saved = xpu_host.execution_options()
    xpu_host.set_execution_options(pool_size=3, order="reverse", seed=9)
    yield {"pool_size": runs(3), "order": "reverse", "seed": 9}
    xpu_host.set_execution_options(**saved)


@pytest.mark.parametrize("args, kwargs, changed", [
    ((), {"order": "random"}, {"order": "random"}),
    ((), {"pool_size": 5}, {"pool_size": runs(5)}),
    ((), {"pool_size": CPUS}, {"pool_size": CPUS}),
    # More threads than the CPUs cannot run: the count that runs is kept and reported.
    ((), {"pool_size": CPUS + 1}, {"pool_size": CPUS}),
    ((), {"pool_size": 10 * CPUS, "seed": 3}, {"pool_size": CPUS, "seed": 3}),
    ((), {"pool_size": 0}, {"pool_size": 0}),
    ((), {"seed": 4}, {"seed": 4}),
    ((), {"order": "in_order", "seed": 0}, {"order": "in_order", "seed": 0}),
    ((), {}, {}),
    ((), {"pool_size": None, "order": None, "seed": None}, {}),
    ((2,), {}, {"pool_size": runs(2)}),
    ((2, "random", 5), {}, {"pool_size": runs(2), "order": "random", "seed": 5}),
])
def test_execution_options_keep_what_a_call_does_not_name(options, args, kwargs, changed):
    xpu_host.set_execution_options(*args, **kwargs)
    assert xpu_host.execution_options() == {**options, **changed}


NEGATIVE_POOL = "pool_size must be >= 0 (0: one worker per CPU the process may run on)"


@pytest.mark.parametrize("kwargs, error", [
    ({"order": "sideways"}, "order must be 'in_order', 'reverse' or 'random', not 'sideways'"),
    ({"pool_size": -1}, NEGATIVE_POOL),
    ({"pool_size": -1, "order": "random"}, NEGATIVE_POOL),
    ({"pool_size": 4, "order": "sideways", "seed": 1}, "order must be 'in_order', 'reverse' or 'random', not 'sideways'"),
])
def test_execution_options_refuse_bad_values_and_change_nothing(options, kwargs, error):
    with pytest.raises(ValueError, match="^" + re.escape(error) + "$"):
        xpu_host.set_execution_options(**kwargs)
    assert xpu_host.execution_options() == options
