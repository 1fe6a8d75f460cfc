"""forward: the linear operator.

Checks and their messages, the paths (kernels up to 8 rows with K = 4096 or
11008, PyTorch's linear otherwise), launch geometry and device images, the
K = 4096 kernel's blocked layout and binary16 summation order against the
ordered reference in tests/reference.py, rows past M, element types, devices
and the profiler records."""

import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import vantrel
import xpu_host
from reference import block_weights, float64_product, fp16_tolerance, k4096_reference

XPU = "xpu"
K = 4096
HALF_KERNEL = "qlinear_k4096_kernel<sycl::_V1::half>"


def random_operands(m, n, k=K, seed=0, dtype=np.float16):
    """x [m, k] and w [n, k] (row n feeds column n) as numpy arrays."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (m, k))
    w = rng.uniform(-1, 1, (n, k)) * 0.05
    return x.astype(dtype), w.astype(dtype)


def forward(x, w_blocked, device=XPU):
    """forward on XPU copies of numpy operands; the result as a numpy array."""
    out = vantrel.forward(torch.from_numpy(x).to(device), torch.from_numpy(w_blocked).to(device))
    return out.cpu().numpy()


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint16), b.view(np.uint16))


def profiled(fn):
    """Runs fn under the CPU profiler (shapes recorded); returns its events."""
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], record_shapes=True) as prof:
        try:
            fn()
        finally:
            xpu_host.synchronize()
    return list(prof.events())


def scopes(events, name="quorv_linear_fp16_forward"):
    return [e for e in events if e.name == name]


def within(inner, outer):
    """inner's interval lies in outer's (microsecond clock, bounds included)."""
    return outer.time_range.start <= inner.time_range.start and inner.time_range.end <= outer.time_range.end


# ---------------------------------------------------------------- checks


def xpu_half(*shape, device=XPU):
    """An XPU half tensor whose values do not matter (never written: large ones stay virtual)."""
    return torch.empty(*shape, dtype=torch.float16, device=device)


def misaligned_half(*shape):
    """A contiguous XPU tensor whose data starts 2 bytes past a 4-byte boundary."""
    count = int(np.prod(shape))
    return xpu_half(count + 1)[1:].view(*shape)


# (id, make (input, weights), message, whether the operator's scope opened before the check)
CHECKS = [
    ("input on the CPU", lambda: (torch.zeros(1, K).half(), xpu_half(1, K, 16)), "input must be a XPU tensor", False),
    ("both on the CPU", lambda: (torch.zeros(1, K).half(), torch.zeros(1, K, 16).half()),
     "input must be a XPU tensor", False),
    ("input on the CPU and transposed", lambda: (torch.zeros(K, 2).half().t(), xpu_half(1, K, 16)),
     "input must be a XPU tensor", False),
    ("input transposed", lambda: (xpu_half(K, 2).t(), xpu_half(1, K, 16)), "input must be contiguous", False),
    ("weights on the CPU and transposed", lambda: (xpu_half(1, K), torch.zeros(1, 16, K).half().transpose(1, 2)),
     "weights must be a XPU tensor", False),
    ("weights on the CPU", lambda: (xpu_half(1, K), torch.zeros(1, K, 16).half()), "weights must be a XPU tensor",
     False),
    ("weights transposed", lambda: (xpu_half(1, K), xpu_half(1, 16, K).transpose(1, 2)),
     "weights must be contiguous", False),
    ("input and weights on two devices", lambda: (xpu_half(1, K), xpu_half(1, K, 16, device="xpu:1")),
     "input and weights must be on the same device", True),
    ("weights of an extra dimension", lambda: (xpu_half(1, K), xpu_half(3, K, 16, 2)),
     "weights must hold N * K elements for this kernel impl", True),
    ("weights shorter than K", lambda: (xpu_half(1, K), xpu_half(32, K - 16)),
     "weights must hold N * K elements for this kernel impl", True),
    ("N wraps to 0 in 32 bits", lambda: (xpu_half(1, K), xpu_half(65536, 1, 65536, 0)),
     "weights must hold N * K elements for this kernel impl", True),
    ("input of a third dimension", lambda: (xpu_half(2, K, 2), xpu_half(1, K, 16)),
     "input must hold M * K elements for this kernel impl", True),
    ("N = 20 with K = 4096", lambda: (xpu_half(1, K), xpu_half(20, K)), "N must be a multiple of 16 for K = 4096",
     True),
    ("N = 6 with K = 11008", lambda: (xpu_half(1, 11008), xpu_half(6, 11008)),
     "N must be a multiple of 4 for K = 11008", True),
    ("weights over 4 GiB", lambda: (xpu_half(1, K), xpu_half(32769, K, 16)),
     "weights must not exceed 4 GiB for this kernel impl", True),
    ("misaligned input", lambda: (misaligned_half(1, K), xpu_half(1, K, 16)),
     "input and weights must be 4-byte aligned", True),
    ("misaligned weights", lambda: (xpu_half(1, K), misaligned_half(1, K, 16)),
     "input and weights must be 4-byte aligned", True),
    ("BFloat16", lambda: (xpu_half(2, K).bfloat16(), xpu_half(1, K, 16).bfloat16()),
     "\"qlinear_forward_xpu\" not implemented for 'BFloat16'", True),
    ("Half input, Float weights", lambda: (xpu_half(2, K), xpu_half(1, K, 16).float()),
     "expected scalar type Half but found Float", True),
]


@pytest.mark.parametrize("make, message, scoped", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_check_raises_before_anything_is_submitted(make, message, scoped, trace):
    x, w = make()

    def call():
        with pytest.raises(RuntimeError, match="^" + re.escape(message)):
            vantrel.forward(x, w)

    events = profiled(call)
    # The module's own checks fail before the scope opens; the operator's inside it.
    assert len(scopes(events)) == (1 if scoped else 0)
    assert not scopes(events, "dpcpp_kernel")
    assert trace() == []


# ---------------------------------------------------------------- launches


@pytest.mark.parametrize(
    "m, n, k, kernel, global_range, local_range, line",
    [
        (1, 4096, 4096, HALF_KERNEL, (16384, 1), (64, 1), 423),
        (8, 4096, 4096, HALF_KERNEL, (16384, 1), (64, 1), 423),
        (1, 16, 4096, HALF_KERNEL, (64, 1), (64, 1), 423),
        (0, 48, 4096, HALF_KERNEL, (192, 0), (64, 1), 423),
        (2, 4096, 11008, "qlinear_k11008_kernel<sycl::_V1::half>", (11264, 4), (11, 4), 434),
        (0, 4, 11008, "qlinear_k11008_kernel<sycl::_V1::half>", (11, 4), (11, 4), 434),
    ],
)
def test_launch_geometry(m, n, k, kernel, global_range, local_range, line, trace):
    w = xpu_half(n // 16, k, 16) if k == 4096 else xpu_half(n, k)
    out = vantrel.forward(xpu_half(m, k), w)
    assert out.shape == (m, n) and out.dtype == torch.float16 and out.device == torch.device("xpu:0")
    assert trace() == [{
        "kernel": kernel, "global": global_range, "local": local_range, "offset": (0, 0),
        "file": "linear_xpu_kernel_fp16_esimd", "function": "qlinear_xpu_kernel_fp16", "line": line, "column": 25,
        "device": 0,
    }]


def test_device_images_list_the_linear_kernels():
    images = [i for i in xpu_host.registered_device_images() if any("qlinear_" in k for k in i["kernels"])]
    by_aspects = {tuple(i["aspects"]): i for i in images}
    assert len(images) == 2 and set(by_aspects) == {("fp16", "fp64"), ("fp16",)}
    assert by_aspects[("fp16", "fp64")]["kernels"] == [
        "qlinear_k4096_kernel<double>", "qlinear_k11008_kernel<double>"]
    assert by_aspects[("fp16",)]["kernels"] == [
        "qlinear_k11008_kernel<float>", "qlinear_k4096_kernel<float>",
        "qlinear_k11008_kernel<sycl::_V1::half>", "qlinear_k4096_kernel<sycl::_V1::half>"]
    for image in images:
        assert image["target"] == "spir64"
        assert image["properties"] == {"reqd_sub_group_size": 1, "isEsimdImage": 1, "optLevel": 2,
                                       "DeviceLibReqMask": 0}


# ---------------------------------------------------------------- the K = 4096 kernel


def test_partial_sum_exchange_worked_value():
    """All-ones row, weights 32 at k < 64 and 1/64 elsewhere: work-item 0's
    partial result is 2048, every other one 1. Added in the kernel's order the
    outputs are 2096 (exact: 2111; left to right in binary16: 2048)."""
    w = np.full((16, K), 1 / 64, dtype=np.float16)
    w[:, :64] = 32
    out = forward(np.ones((1, K), np.float16), block_weights(w))
    assert np.array_equal(out, np.full((1, 16), 2096, np.float16))


@pytest.mark.parametrize(
    "m, rows, k, n",
    [(0, 1, 0, 0), (0, 1, 4095, 47), (2, 3, 64 * 17 + 5, 25), (4, 5, 2048, 32), (7, 8, 63, 15), (3, 8, 64, 16),
     (5, 6, 4032, 40)],
)
def test_one_hot_probe_of_the_blocked_layout(m, rows, k, n):
    """One input element times one weight lands in exactly one output element."""
    x = np.zeros((rows, K), np.float16)
    x[m, k] = 2
    w = np.zeros((48, K), np.float16)
    w[n, k] = 3
    # A second weight in the same column, at a k the input leaves zero, adds nothing.
    w[n, (k + 1) % K] = 5
    out = forward(x, block_weights(w))
    want = np.zeros((rows, 48), np.float16)
    want[m, n] = 6
    assert same_bits(out, want)


@pytest.fixture(scope="module")
def random_case():
    """Per N: 8 random rows, weights and the ordered reference of all 8 rows
    (rows are independent, so the first M rows serve every M)."""
    cases = {}

    def get(n):
        if n not in cases:
            x, w = random_operands(8, n, seed=n)
            cases[n] = (x, w, k4096_reference(x, w))
        return cases[n]

    return get


@pytest.mark.parametrize("n", [16, 48, 4096])
@pytest.mark.parametrize("m", range(1, 9))
def test_random_rows_bit_exact(m, n, random_case):
    x, w, want = random_case(n)
    out = forward(x[:m], block_weights(w))
    assert same_bits(out, want[:m])
    assert np.all(np.abs(out.astype(np.float64) - float64_product(x[:m], w)) <= fp16_tolerance(x[:m], w, 100))


def test_m0_gives_an_empty_output():
    out = vantrel.forward(xpu_half(0, K), xpu_half(3, K, 16))
    assert out.shape == (0, 48) and out.dtype == torch.float16 and out.is_xpu


def test_weights_of_exactly_4_gib_are_served(trace):
    """N = 524288 with K = 4096 in binary16 is 2^32 bytes of weights: the
    largest the kernel's 32-bit offsets reach (one block more is refused, in
    the checks above). With no rows the kernel reads none of it, so the
    allocation stays virtual."""
    w = xpu_half(524288 // 16, K, 16)
    assert w.numel() * w.element_size() == 2**32
    out = vantrel.forward(xpu_half(0, K), w)
    assert out.shape == (0, 524288) and out.dtype == torch.float16
    assert [(r["kernel"], r["global"]) for r in trace()] == [(HALF_KERNEL, (64 * 32768, 0))]


@pytest.mark.parametrize("how", ["exact allocations, checked mode", "NaN rows after M in the same buffer"])
@pytest.mark.parametrize("m", [1, 3, 5, 8])
def test_rows_past_m_are_never_read(m, how, random_case, request):
    x, w, want = random_case(48)
    wb = torch.from_numpy(block_weights(w)).to(XPU)
    if how.startswith("exact"):
        request.getfixturevalue("checked")
        # Each operand alone in an allocation of exactly its size: any access
        # past the last row (or the output's end) is a checked-mode error.
        xt = torch.from_numpy(x[:m].copy()).to(XPU)
    else:
        buffer = np.full((8, K), np.nan, np.float16)
        buffer[:m] = x[:m]
        xt = torch.from_numpy(buffer).to(XPU)[:m]
    out = vantrel.forward(xt, wb).cpu().numpy()
    xpu_host.synchronize()
    assert same_bits(out, want[:m])


@pytest.mark.runs_first  # elsewhere a store past the output corrupts the heap and crashes a later test
@pytest.mark.parametrize("k, weights_shape", [(K, (3, K, 16)), (11008, (48, 11008))], ids=["K4096", "K11008"])
@pytest.mark.parametrize("m", range(1, 8))
def test_no_row_past_m_is_stored(m, k, weights_shape, checked):
    """An output of exactly M rows, in checked mode: a store past row M is an
    error of this test. Its rows are those of the 8-row result."""
    rng = np.random.default_rng(m)
    x = torch.from_numpy(rng.uniform(-1, 1, (8, k)).astype(np.float16)).to(XPU)
    w = torch.from_numpy((rng.uniform(-1, 1, weights_shape) * 0.05).astype(np.float16)).to(XPU)
    out = vantrel.forward(x[:m].clone(), w)
    assert out.shape == (m, 48)
    assert torch.equal(out.cpu(), vantrel.forward(x, w).cpu()[:m])


@pytest.mark.parametrize("order, seed", [("in_order", 0), ("reverse", 0), ("random", 1), ("random", 2)])
def test_result_does_not_depend_on_the_work_item_order(order, seed, random_case):
    x, w, want = random_case(48)
    before = xpu_host.execution_options()
    xpu_host.set_execution_options(pool_size=3, order=order, seed=seed)
    try:
        out = forward(x[:6], block_weights(w))
    finally:
        xpu_host.set_execution_options(**before)
    assert same_bits(out, want[:6])


# ---------------------------------------------------------------- element types and devices


@pytest.mark.parametrize("dtype, kernel", [(torch.float32, "qlinear_k4096_kernel<float>"),
                                           (torch.float64, "qlinear_k4096_kernel<double>")])
def test_float_and_double_compute_the_half_result(dtype, kernel, trace):
    """Each element is rounded to binary16 as it is read; the binary16 result
    is stored in the input's type, by one launch of that type's kernel."""
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, (5, K))
    w = rng.uniform(-1, 1, (32, K)) * 0.05
    npdt = np.float32 if dtype == torch.float32 else np.float64
    out = vantrel.forward(torch.from_numpy(x.astype(npdt)).to(XPU), torch.from_numpy(block_weights(w).astype(npdt)).to(XPU))
    assert out.dtype == dtype and out.shape == (5, 32)
    # numpy rounds float64 to binary16 once, as the kernel must.
    want = k4096_reference(x.astype(npdt).astype(np.float16), w.astype(npdt).astype(np.float16))
    assert np.array_equal(out.cpu().numpy(), want.astype(npdt))
    assert [r["kernel"] for r in trace()] == [kernel]


def test_double_is_rounded_to_binary16_once():
    """1 + 2^-11 + 2^-30 lies just above the binary16 tie between 1 and
    1 + 2^-10: rounded once it is 1 + 2^-10; through float (which drops the
    2^-30) it would become the tie and round to 1."""
    x = torch.zeros(1, K, dtype=torch.float64)
    x[0, 9] = 1 + 2.0**-11 + 2.0**-30
    w = torch.zeros(16, K, dtype=torch.float64)
    w[0, 9] = 1
    out = vantrel.forward(x.to(XPU), torch.from_numpy(block_weights(w.numpy())).to(XPU)).cpu()
    assert out[0, 0].item() == 1 + 2.0**-10
    assert torch.count_nonzero(out) == 1


# (path, input shape, weights shape, message)
TWO_DEVICE_PATHS = [
    ("kernel", (2, K), (1, K, 16), "input and weights must be on the same device"),
    ("fallback, more than 8 rows", (9, K), (16, K),
     "Expected all tensors to be on the same device, but found at least two devices, xpu:0 and xpu:1!"),
    ("fallback, another K", (2, 64), (16, 64),
     "Expected all tensors to be on the same device, but found at least two devices, xpu:0 and xpu:1!"),
]


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64, torch.bfloat16],
                         ids=["half", "float", "double", "bfloat16"])
@pytest.mark.parametrize("x_shape, w_shape, message", [c[1:] for c in TWO_DEVICE_PATHS],
                         ids=[c[0] for c in TWO_DEVICE_PATHS])
def test_operands_on_two_devices_are_refused_on_every_path(x_shape, w_shape, message, dtype, trace):
    x = torch.ones(x_shape, dtype=dtype, device="xpu:0")
    w = torch.ones(w_shape, dtype=dtype, device="xpu:1")
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        vantrel.forward(x, w)
    assert trace() == []


def test_operands_on_xpu1_give_the_output_on_xpu1(random_case, trace):
    x, w, want = random_case(48)
    out = vantrel.forward(torch.from_numpy(x[:2]).to("xpu:1"), torch.from_numpy(block_weights(w)).to("xpu:1"))
    assert out.device == torch.device("xpu:1")
    assert same_bits(out.cpu().numpy(), want[:2])
    assert [r["device"] for r in trace()] == [1]


# ---------------------------------------------------------------- PyTorch's linear


@pytest.mark.parametrize("m, k", [(9, 4096), (12, 11008), (2, 4095), (1, 64)])
def test_other_shapes_are_torch_linear(m, k, trace):
    x, w = random_operands(m, 32, k=k, seed=3)
    xt, wt = torch.from_numpy(x).to(XPU), torch.from_numpy(w).to(XPU)
    out = vantrel.forward(xt, wt)
    assert torch.equal(out.cpu(), F.linear(xt, wt).cpu())
    assert np.all(np.abs(out.cpu().numpy().astype(np.float64) - float64_product(x, w)) <= fp16_tolerance(x, w, 2))
    assert trace() == []


def test_bfloat16_above_8_rows_is_torch_linear(trace):
    x, w = random_operands(9, 16, seed=4)
    xt = torch.from_numpy(x).to(XPU).bfloat16()
    wt = torch.from_numpy(w).to(XPU).bfloat16()
    assert torch.equal(vantrel.forward(xt, wt).cpu(), F.linear(xt, wt).cpu())
    assert trace() == []


def test_blocked_weights_above_8_rows_go_to_torch_linear_unchanged():
    """PyTorch's linear takes no three-dimensional weights (kept as is)."""
    with pytest.raises(RuntimeError):
        vantrel.forward(xpu_half(9, K), xpu_half(1, K, 16))


# ---------------------------------------------------------------- K = 11008 launch


def test_k11008_launch_computes_the_product():
    """The K = 11008 launch passes weights, input and output in their places."""
    x, w = random_operands(3, 8, k=11008, seed=5)
    out = forward(x, w)
    assert out.shape == (3, 8)
    assert np.all(np.abs(out.astype(np.float64) - float64_product(x, w)) <= fp16_tolerance(x, w, 100))


# ---------------------------------------------------------------- profiler


def test_profiler_scope_encloses_one_kernel_record_per_call():
    x, w = random_operands(4, 16, seed=6)
    xt, wt = torch.from_numpy(x).to(XPU), torch.from_numpy(block_weights(w)).to(XPU)
    x9 = xpu_half(9, 32)

    def calls():
        for _ in range(3):
            vantrel.forward(xt, wt)
        vantrel.forward(x9, xpu_half(16, 32))  # PyTorch's linear: a scope without a kernel

    events = profiled(calls)
    outer, kernels = scopes(events), scopes(events, "dpcpp_kernel")
    assert [e.input_shapes for e in outer] == [[[4, K]]] * 3 + [[[9, 32]]]
    assert len(kernels) == 3
    for scope, kernel in zip(outer, kernels):
        assert within(kernel, scope)
