"""forward with K = 11008: the row-major matrix-vector kernel.

Chunk boundaries and the work split (one-hot probes, every chunk counted
once), the exact binary16 order against tests/ref_k11008.py (and loosely
against a float64 product), float and double inputs, the checks that come
before a launch, and the launch itself (range, code location, kernel name,
one profiler record)."""

import numpy as np
import pytest
import torch

import vantrel
import xpu_host
from ref_k11008 import K, float_accumulate, k11008_reference, sequential_half
from reference import float64_product, fp16_tolerance

XPU = "xpu"
KERNEL_NAMES = {
    torch.float16: "qlinear_k11008_kernel<sycl::_V1::half>",
    torch.float32: "qlinear_k11008_kernel<float>",
    torch.float64: "qlinear_k11008_kernel<double>",
}


def random_halves(shape, seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(*shape, generator=g) * 2 - 1).to(torch.float16)


def forward(x, w):
    """forward on XPU copies of CPU tensors; the result back on the CPU."""
    return vantrel.forward(x.to(XPU), w.to(XPU)).cpu()


def assert_bits_equal(got, want):
    got = np.asarray(got, dtype=np.float16)
    want = np.asarray(want, dtype=np.float16)
    assert got.shape == want.shape
    mismatch = np.flatnonzero(got.view(np.uint16) != want.view(np.uint16))
    assert mismatch.size == 0, f"{mismatch.size} elements differ, first at flat index {mismatch[0]}"


# ---------------------------------------------------------------- work split


PROBES = [0, 127, 128, 1407, 1408, 9855, 9856, 11007]


def test_one_hot_probes_at_chunk_boundaries(checked):
    """Row m holds a single 1 at k = PROBES[m]: each output is exactly the weight
    at that k, so every boundary between chunks, work-items and steps is read
    from the right place and lands in the right row and column."""
    x = torch.zeros(len(PROBES), K, dtype=torch.float16)
    for m, k in enumerate(PROBES):
        x[m, k] = 1
    w = random_halves((8, K), seed=1)
    out = forward(x, w)
    assert torch.equal(out, w[:, PROBES].t())


def test_every_chunk_counted_once(checked):
    """Weight row n < 86 holds ones in chunk n only, the input is all ones:
    column n is 128 exactly when chunk n enters one slot once."""
    w = torch.zeros(88, K, dtype=torch.float16)
    for c in range(86):
        w[c, 128 * c : 128 * (c + 1)] = 1
    out = forward(torch.ones(1, K, dtype=torch.float16), w)
    expected = torch.tensor([128.0] * 86 + [0.0, 0.0], dtype=torch.float16)
    assert torch.equal(out[0], expected)


def test_summation_order_is_the_kernels():
    """0.1 * 11008 summed three ways: the kernel's lanes and slots give 1105,
    one sequential binary16 accumulator stalls at 256, a float accumulator
    gives 1101. Only the first is right."""
    x = torch.ones(1, K, dtype=torch.float16)
    w = torch.full((4, K), 0.1, dtype=torch.float16)
    want = k11008_reference(x.numpy(), w.numpy())
    assert want[0, 0] == 1105
    assert sequential_half(x.numpy(), w[:1].numpy())[0, 0] == 256
    assert float_accumulate(x.numpy(), w[:1].numpy())[0, 0] == 1101
    assert_bits_equal(forward(x, w).numpy(), want)


# ---------------------------------------------------------------- results


@pytest.mark.parametrize("M", [1, 3, 4, 5, 7, 8])
def test_random_matches_ordered_reference(M, checked):
    """Bit-exact against the ordered reference, and close to the exact product.
    Under checked mode the input's storage is exactly M rows, so no row at or
    past M is read, and the output exactly M x N, so nothing is written past it."""
    N = 20  # five work-groups
    x = random_halves((M, K), seed=100 + M)
    w = random_halves((N, K), seed=200 + M)
    out = forward(x, w)
    assert out.shape == (M, N) and out.dtype == torch.float16
    assert_bits_equal(out.numpy(), k11008_reference(x.numpy(), w.numpy()))
    exact = float64_product(x.numpy(), w.numpy())
    assert np.all(np.abs(out.numpy().astype(np.float64) - exact) <= fp16_tolerance(x.numpy(), w.numpy(), 20))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["float32", "float64"])
def test_wide_elements_round_to_half_on_read(dtype, checked):
    """Float and double inputs: each element is rounded to binary16 once as it
    is read, the binary16 result is stored in the input's type. Element [0][0]
    of row 0 sits just above a binary16 tie (1 + 2^-11 + 2^-40), which rounds
    up when rounded once but would fall to the tie, and then to even, if a
    double went through float first."""
    M, N = 5, 8
    g = torch.Generator().manual_seed(7)
    x = (torch.rand(M, K, generator=g, dtype=torch.float64) * 2 - 1).to(dtype)
    w = (torch.rand(N, K, generator=g, dtype=torch.float64) * 2 - 1).to(dtype)
    if dtype == torch.float64:
        x[0].zero_()
        x[0, 0] = 1 + 2.0**-11 + 2.0**-40
        w[0, 0] = 1
    out = forward(x, w)
    assert out.dtype == dtype and out.shape == (M, N)
    x16 = x.numpy().astype(np.float16)  # numpy rounds float64 to float16 once
    w16 = w.numpy().astype(np.float16)
    want = k11008_reference(x16, w16)
    assert_bits_equal(out.numpy().astype(np.float16), want)
    assert np.array_equal(out.numpy(), want.astype(out.numpy().dtype))
    if dtype == torch.float64:
        assert out[0, 0] == 1 + 2.0**-10


def test_rows_past_four_survive_every_resume_order():
    """Rows 4 to 7 reuse the shared memory of rows 0 to 3: they come out right
    whatever order the work-items resume from a barrier in."""
    x = random_halves((8, K), seed=5)
    w = random_halves((8, K), seed=6)
    want = k11008_reference(x.numpy(), w.numpy())
    saved = xpu_host.execution_options()
    try:
        for order, seed in [("in_order", 0), ("reverse", 0), ("random", 1), ("random", 2)]:
            xpu_host.set_execution_options(pool_size=saved["pool_size"], order=order, seed=seed)
            assert_bits_equal(forward(x, w).numpy(), want)
    finally:
        xpu_host.set_execution_options(**saved)


@pytest.mark.parametrize("device", [0, 1])
def test_result_lives_on_the_weights_device(device, trace):
    x = random_halves((2, K), seed=8).to(f"xpu:{device}")
    w = random_halves((4, K), seed=9).to(f"xpu:{device}")
    out = vantrel.forward(x, w)
    assert out.device == torch.device(f"xpu:{device}")
    assert out.is_contiguous() and out.shape == (2, 4)
    assert_bits_equal(out.cpu().numpy(), k11008_reference(x.cpu().numpy(), w.cpu().numpy()))
    assert [r["device"] for r in trace()] == [device]


# ---------------------------------------------------------------- edge sizes


def test_no_columns(trace):
    """N = 0: an empty [M, 0] result; the launch has no work-groups."""
    out = vantrel.forward(random_halves((3, K), seed=1).to(XPU), torch.empty(0, K, dtype=torch.float16, device=XPU))
    assert out.shape == (3, 0)
    (record,) = trace()
    assert record["global"] == (0, 4) and record["local"] == (11, 4)


def test_no_rows(trace, checked):
    """M = 0: an empty [0, N] result; the launch is still made over the full range."""
    out = vantrel.forward(torch.empty(0, K, dtype=torch.float16, device=XPU), random_halves((8, K), seed=2).to(XPU))
    assert out.shape == (0, 8)
    (record,) = trace()
    assert record["global"] == (22, 4)


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("N", [1, 2, 6, 4097])
def test_columns_not_a_multiple_of_four_refused(N, trace):
    x = random_halves((2, K), seed=3).to(XPU)
    w = torch.zeros(N, K, dtype=torch.float16, device=XPU)
    with pytest.raises(RuntimeError, match="^N must be a multiple of 4 for K = 11008"):
        vantrel.forward(x, w)
    assert trace() == []


@pytest.mark.parametrize("N", [195_225_784, 195_225_785])
def test_huge_column_count_refused_before_launch(N, trace):
    """Weights [N, 0, 1] give N = size 0 x size 2 without storage. Around the
    launch range's integer limit (44 * ceil(N / 4) = 2^31 - 1 lies between these
    two N) the operand checks refuse first: such weights cannot hold N * K
    elements, and any that did would exceed 4 GiB. The range limit itself is
    exercised at the command-group level (tests/cpp/linear_k11008_test.cpp)."""
    x = random_halves((1, K), seed=4).to(XPU)
    w = torch.empty(N, 0, 1, dtype=torch.float16, device=XPU)
    with torch.profiler.profile() as prof:
        with pytest.raises(RuntimeError, match="^weights must hold N \\* K elements for this kernel impl"):
            vantrel.forward(x, w)
    assert trace() == []
    assert [e for e in prof.events() if e.name == "dpcpp_kernel"] == []


# ---------------------------------------------------------------- launch


@pytest.mark.parametrize(
    "dtype, M, N",
    [(torch.float16, 1, 4), (torch.float32, 3, 8), (torch.float64, 8, 12)],
    ids=["half", "float", "double"],
)
def test_launch_record(dtype, M, N, trace):
    x = torch.zeros(M, K, dtype=dtype, device=XPU)
    w = torch.zeros(N, K, dtype=dtype, device=XPU)
    vantrel.forward(x, w)
    (record,) = trace()
    assert record["kernel"] == KERNEL_NAMES[dtype]
    assert record["global"] == (11 * (N // 4), 4)
    assert record["local"] == (11, 4)
    assert record["offset"] == (0, 0)
    assert (record["file"], record["function"], record["line"], record["column"]) == (
        "linear_xpu_kernel_fp16_esimd",
        "qlinear_xpu_kernel_fp16",
        434,
        25,
    )


def test_one_profiler_record_per_call():
    x = random_halves((2, K), seed=10).to(XPU)
    w = random_halves((4, K), seed=11).to(XPU)
    with torch.profiler.profile() as prof:
        vantrel.forward(x, w)
        vantrel.forward(x, w)
    scopes = [e for e in prof.events() if e.name == "quorv_linear_fp16_forward"]
    kernels = [e for e in prof.events() if e.name == "dpcpp_kernel"]
    assert len(scopes) == 2 and len(kernels) == 2
    # Each record is made just before its scope closes; the second call's
    # record comes after the first call's scope.
    first, second = sorted(scopes, key=lambda e: e.time_range.start)
    assert sorted(k.time_range.start >= second.time_range.start for k in kernels) == [False, True]
    assert all(k.thread == first.thread for k in kernels)
