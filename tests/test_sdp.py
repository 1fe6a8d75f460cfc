"""sdp_forward: single-query attention over a key/value cache.

Checks and their order, the kernel chosen for each element type and cache
length, the numerics against the ordered reference (tests/ref_sdp.py) and a
float64 softmax, caches given as views, the short kernel's padding, the
independence of the result from the work-group scheduling, and the profiler
records."""

import time

import numpy as np
import pytest
import torch

import vantrel
import xpu_host
from ref_sdp import SCALE, ordered_sdp, softmax_sdp64, weighted_magnitude

D = 128
XPU = "xpu"


def make_inputs(bsz, heads, kv_len, dtype=torch.float16, seed=0, spread=1.0):
    """CPU tensors q [bsz, heads, 1, 128] and k, v [bsz, heads, kv_len, 128]."""
    g = torch.Generator().manual_seed(seed)
    q = (torch.rand(bsz, heads, 1, D, generator=g) * 2 - 1) * spread
    k = (torch.rand(bsz, heads, kv_len, D, generator=g) * 2 - 1) * spread
    v = torch.rand(bsz, heads, kv_len, D, generator=g) * 2 - 1
    return q.to(dtype), k.to(dtype), v.to(dtype)


def run(q, k, v):
    """sdp_forward on XPU copies of CPU tensors; the result back on the CPU."""
    out = vantrel.sdp_forward(q.to(XPU), k.to(XPU), v.to(XPU))
    return out.cpu()


def reference(q, k, v):
    return ordered_sdp(q[:, :, 0].numpy(), k.numpy(), v.numpy())


def ulp_distance(a, b):
    """Distance in units in the last place between two float16 or float32 arrays."""
    int_t = np.int16 if a.dtype == np.float16 else np.int32
    ia = a.view(int_t).astype(np.int64)
    ib = b.view(int_t).astype(np.int64)
    # Map the sign-magnitude bit patterns onto a monotonic integer line.
    top = np.int64(1) << (8 * a.itemsize - 1)
    ia = np.where(ia < 0, -(ia + top), ia)
    ib = np.where(ib < 0, -(ib + top), ib)
    return np.abs(ia - ib)


def assert_matches_reference(out, q, k, v):
    """Tight comparison with the ordered reference. Half outputs: bit-exact
    except where a one-ulp difference in exp2 moves a rounding (at most one
    ulp, and rare); float outputs: within a few rounding errors of the terms
    that were summed."""
    got = out.numpy().reshape(q.shape[0], q.shape[1], D)
    want = reference(q, k, v)
    if got.dtype == np.float16:
        dist = ulp_distance(got, want)
        assert dist.max() <= 1
        assert np.count_nonzero(dist) <= max(1, dist.size // 1000)
    else:
        magnitude = weighted_magnitude(q[:, :, 0].numpy(), k.numpy(), v.numpy())
        tol = 2.0**-20 * magnitude + np.spacing(np.abs(want))
        assert np.all(np.abs(got.astype(np.float64) - want) <= tol)


# ---------------------------------------------------------------- query length and head dimension


@pytest.mark.parametrize(
    "q_shape, message",
    [
        ((1, 32, 2, 128), "q_len must be 1 for this kernel impl"),
        ((1, 32, 2, 64), "q_len must be 1 for this kernel impl"),  # q_len is tested first
        ((1, 32, 1, 64), "hidden dim must be 128 for this kernel impl"),
    ],
)
def test_q_len_then_head_dim(trace, q_shape, message):
    q = torch.zeros(q_shape, dtype=torch.float16, device=XPU)
    k = torch.zeros(1, 32, 4, 128, dtype=torch.float16, device=XPU)
    with pytest.raises(RuntimeError, match="^" + message):
        vantrel.sdp_forward(q, k, k)
    assert trace() == []


@pytest.mark.parametrize("q_shape, k_shape", [((1, 32, 128), (1, 32, 4, 128)), ((1, 32, 1, 128), (32, 128))])
def test_too_few_dimensions_fail_in_size_query(q_shape, k_shape):
    q = torch.zeros(q_shape, dtype=torch.float16, device=XPU)
    k = torch.zeros(k_shape, dtype=torch.float16, device=XPU)
    with pytest.raises((RuntimeError, IndexError), match="Dimension out of range"):
        vantrel.sdp_forward(q, k, k)


# ---------------------------------------------------------------- checks that keep the kernels in bounds


def _strided(shape, strides, dtype=torch.float16, extra=0):
    """An XPU view with the given strides over fresh storage."""
    need = 1 + sum((n - 1) * s for n, s in zip(shape, strides)) + extra
    return torch.zeros(need, dtype=dtype, device=XPU).as_strided(shape, strides)


def _half(*shape):
    return torch.zeros(shape, dtype=torch.float16, device=XPU)


def _float(*shape):
    return torch.zeros(shape, dtype=torch.float32, device=XPU)


def _misaligned_q():
    return torch.zeros(32 * 128 + 1, dtype=torch.float16, device=XPU)[1:].view(1, 32, 1, 128)


def _odd_head_stride(L):
    return _strided((1, 32, L, 128), (32 * (L * 128 + 1), L * 128 + 1, 128, 1))


REFUSED = [
    # element type, before anything else
    ("double", lambda: (_half(1, 32, 1, 128).double(), _half(1, 32, 4, 128).double(), _half(1, 32, 4, 128).double()),
     "\"sdp_xpu_forward\" not implemented for 'Double'"),
    ("bfloat16", lambda: (_half(1, 32, 1, 128).bfloat16(),) + (_half(1, 32, 4, 128).bfloat16(),) * 2,
     "\"sdp_xpu_forward\" not implemented for 'BFloat16'"),
    # empty cache
    ("kv_len 0", lambda: (_half(1, 32, 1, 128), _half(1, 32, 0, 128), _half(1, 32, 0, 128)),
     "kv_len must be at least 1"),
    ("kv_len 0 float", lambda: (_float(1, 32, 1, 128), _float(1, 32, 0, 128), _float(1, 32, 0, 128)),
     "kv_len must be at least 1"),
    # k and v against q
    ("k heads", lambda: (_half(1, 32, 1, 128), _half(1, 8, 4, 128), _half(1, 8, 4, 128)),
     "k and v must match q in shape, dtype and device"),
    ("k batch", lambda: (_half(2, 32, 1, 128), _half(1, 32, 4, 128), _half(1, 32, 4, 128)),
     "k and v must match q in shape, dtype and device"),
    ("k head dim", lambda: (_half(1, 32, 1, 128), _half(1, 32, 4, 64), _half(1, 32, 4, 64)),
     "k and v must match q in shape, dtype and device"),
    ("k three-dimensional", lambda: (_half(1, 32, 1, 128), _half(32, 4, 128), _half(32, 4, 128)),
     "k and v must match q in shape, dtype and device"),
    ("v shorter", lambda: (_half(1, 32, 1, 128), _half(1, 32, 9, 128), _half(1, 32, 8, 128)),
     "k and v must match q in shape, dtype and device"),
    ("v longer", lambda: (_half(1, 32, 1, 128), _half(1, 32, 8, 128), _half(1, 32, 9, 128)),
     "k and v must match q in shape, dtype and device"),
    ("v dtype", lambda: (_half(1, 32, 1, 128), _half(1, 32, 4, 128), _float(1, 32, 4, 128)),
     "k and v must match q in shape, dtype and device"),
    ("k dtype", lambda: (_float(1, 32, 1, 128), _half(1, 32, 4, 128), _float(1, 32, 4, 128)),
     "k and v must match q in shape, dtype and device"),
    ("k device", lambda: (_half(1, 32, 1, 128), _half(1, 32, 4, 128).to("xpu:1"), _half(1, 32, 4, 128)),
     "k and v must match q in shape, dtype and device"),
    # layouts
    ("q transposed", lambda: (_half(1, 128, 1, 32).permute(0, 3, 2, 1), _half(1, 32, 4, 128), _half(1, 32, 4, 128)),
     "q must be contiguous"),
    ("q extra elements", lambda: (_half(1, 32, 1, 128, 2), _half(1, 32, 4, 128), _half(1, 32, 4, 128)),
     "q must hold bsz * num_heads * 128 elements for this kernel impl"),
    ("q empty extra dim", lambda: (_half(1, 32, 1, 128, 0), _half(1, 32, 4, 128), _half(1, 32, 4, 128)),
     "q must hold bsz * num_heads * 128 elements for this kernel impl"),
    ("bsz 2, 8 heads", lambda: (_half(2, 8, 1, 128), _half(2, 8, 4, 128), _half(2, 8, 4, 128)),
     "num_heads must be 32 when bsz > 1"),
    ("bsz 2, 8 heads float", lambda: (_float(2, 8, 1, 128), _float(2, 8, 4, 128), _float(2, 8, 4, 128)),
     "num_heads must be 32 when bsz > 1"),
    ("k columns strided", lambda: (_half(1, 32, 1, 128), _half(1, 32, 4, 256)[..., ::2], _half(1, 32, 4, 128)),
     "k and v must have rows of 128 contiguous elements and equal strides"),
    ("k positions apart", lambda: (_half(1, 32, 1, 128), _half(1, 32, 8, 128)[:, :, ::2], _half(1, 32, 4, 128)),
     "k and v must have rows of 128 contiguous elements and equal strides"),
    ("v stride differs", lambda: (_half(1, 32, 1, 128), _half(1, 32, 4, 128), _half(1, 32, 9, 128)[:, :, :4]),
     "k and v must have rows of 128 contiguous elements and equal strides"),
    ("k heads transposed", lambda: (_half(1, 32, 1, 128), _half(1, 4, 32, 128).transpose(1, 2),
                                    _half(1, 4, 32, 128).transpose(1, 2).contiguous()),
     "k and v must have rows of 128 contiguous elements and equal strides"),
    ("float k sliced", lambda: (_float(1, 32, 1, 128), _float(1, 32, 9, 128)[:, :, :4], _float(1, 32, 4, 128)),
     "k and v must be contiguous for float inputs"),
    ("float v broadcast", lambda: (_float(1, 32, 1, 128), _float(1, 32, 4, 128), _float(1, 1, 4, 128).expand(1, 32, 4, 128)),
     "k and v must be contiguous for float inputs"),
    # addresses
    ("q misaligned", lambda: (_misaligned_q(), _half(1, 32, 4, 128), _half(1, 32, 4, 128)),
     "q, k and v must be 4-byte aligned"),
    ("k misaligned", lambda: (_half(1, 32, 1, 128), _half(32 * 4 * 128 + 1)[1:].view(1, 32, 4, 128),
                              _half(32 * 4 * 128 + 1)[1:].view(1, 32, 4, 128)),
     "q, k and v must be 4-byte aligned"),
    ("odd head stride", lambda: (_half(1, 32, 1, 128), _odd_head_stride(4), _odd_head_stride(4)),
     "q, k and v must be 4-byte aligned"),
]


@pytest.mark.parametrize("build, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_before_submission(trace, build, message):
    q, k, v = build()
    before = len(trace())
    with pytest.raises(RuntimeError) as info:
        vantrel.sdp_forward(q, k, v)
    assert str(info.value).startswith(message)
    assert len(trace()) == before


# Caches whose rows lie beyond 4 GiB of their base: the tensors are allocated
# but never touched (the check refuses them first), so only address space is used.
HUGE = [
    ("half cache", torch.float16, lambda dt: ((1, 32, 1, 128), (1, 32, 2**19 + 1, 128)),
     "k and v must not exceed 4 GiB for this kernel impl"),
    ("float cache", torch.float32, lambda dt: ((1, 32, 1, 128), (1, 32, 2**18 + 1, 128)),
     "k and v must not exceed 4 GiB for this kernel impl"),
    ("half query", torch.float16, lambda dt: ((2**19 + 1, 32, 1, 128), None),
     "q must not exceed 4 GiB for this kernel impl"),
]


@pytest.mark.parametrize("dtype, shapes, message", [h[1:] for h in HUGE], ids=[h[0] for h in HUGE])
def test_offsets_beyond_32_bits_refused(trace, dtype, shapes, message):
    q_shape, k_shape = shapes(dtype)
    q = torch.empty(q_shape, dtype=dtype, device=XPU)
    if k_shape is None:  # a broadcast cache: tiny k and v, huge q
        k = torch.zeros(1, 1, 1, 128, dtype=dtype, device=XPU).expand(q_shape[0], 32, 1, 128)
        v = k
    else:
        k = torch.empty(k_shape, dtype=dtype, device=XPU)
        v = torch.empty(k_shape, dtype=dtype, device=XPU)
    with pytest.raises(RuntimeError) as info:
        vantrel.sdp_forward(q, k, v)
    assert str(info.value).startswith(message)
    assert trace() == []
    del q, k, v
    xpu_host.synchronize()


# ---------------------------------------------------------------- launches


@pytest.mark.parametrize(
    "dtype, bsz, heads, kv_len, kernel, glob, local, function, line, column",
    [
        (torch.float16, 1, 32, 128, "sdp_fp16_short_kernel", (4096, 1), (128, 1), "sdp_xpu_kernel_fp16", 516, 13),
        (torch.float16, 1, 32, 129, "sdp_fp16_long_kernel", (2048, 1), (64, 1), "sdp_xpu_kernel_fp16", 530, 13),
        (torch.float16, 2, 32, 100, "sdp_fp16_short_kernel", (3200, 2), (100, 1), "sdp_xpu_kernel_fp16", 516, 13),
        (torch.float16, 1, 3, 1, "sdp_fp16_short_kernel", (3, 1), (1, 1), "sdp_xpu_kernel_fp16", 516, 13),
        (torch.float32, 1, 8, 5, "sdp_fp32_kernel", (512, 1), (64, 1), "sdp_xpu_kernel_fp32", 563, 11),
        (torch.float32, 2, 32, 300, "sdp_fp32_kernel", (2048, 2), (64, 1), "sdp_xpu_kernel_fp32", 563, 11),
    ],
)
def test_one_launch_of_the_chosen_kernel(trace, dtype, bsz, heads, kv_len, kernel, glob, local, function, line,
                                         column):
    q, k, v = (t.to(XPU) for t in make_inputs(bsz, heads, kv_len, dtype))
    before = len(trace())
    out = vantrel.sdp_forward(q, k, v)
    launches = trace()[before:]
    assert len(launches) == 1
    rec = launches[0]
    assert rec["kernel"] == kernel
    assert (rec["global"], rec["local"], rec["offset"]) == (glob, local, (0, 0))
    assert (rec["file"], rec["function"], rec["line"], rec["column"]) == (
        "sdp_xpu_kernel_fp16_esimd", function, line, column)
    assert out.shape == (bsz, heads * 128) and out.dtype == dtype and out.device == q.device


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=["half", "float"])
@pytest.mark.parametrize("bsz, heads, kv_len", [(0, 32, 5), (0, 32, 300), (1, 0, 5), (1, 0, 300)])
def test_empty_batch_or_heads(dtype, bsz, heads, kv_len):
    q, k, v = make_inputs(bsz, heads, kv_len, dtype)
    out = run(q, k, v)
    assert out.shape == (bsz, heads * D) and out.dtype == dtype


def test_output_follows_q_device():
    q, k, v = (t.to("xpu:1") for t in make_inputs(1, 4, 10))
    out = vantrel.sdp_forward(q, k, v)
    assert out.device == torch.device("xpu:1")
    assert_matches_reference(out.cpu(), *make_inputs(1, 4, 10))


def test_device_images_registered():
    images = {tuple(img["kernels"]): img for img in xpu_host.registered_device_images()}
    half = images[("sdp_fp16_short_kernel", "sdp_fp16_long_kernel")]
    single = images[("sdp_fp32_kernel",)]
    props = {"reqd_sub_group_size": 1, "isEsimdImage": 1, "optLevel": 2, "DeviceLibReqMask": 0}
    assert (half["target"], half["aspects"], half["properties"]) == ("spir64", ["fp16"], props)
    assert (single["target"], single["aspects"], single["properties"]) == ("spir64", [], props)


# ---------------------------------------------------------------- numerics

KV_LENS = [1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 192, 193, 3001]
SHAPES = [(1, 1), (1, 8), (2, 32)]


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=["half", "float"])
@pytest.mark.parametrize("bsz, heads", SHAPES, ids=[f"b{b}h{h}" for b, h in SHAPES])
@pytest.mark.parametrize("kv_len", KV_LENS)
def test_attention_values(dtype, bsz, heads, kv_len):
    q, k, v = make_inputs(bsz, heads, kv_len, dtype, seed=kv_len, spread=2.0)
    out = run(q, k, v)
    assert out.shape == (bsz, heads * D) and out.dtype == dtype
    assert_matches_reference(out, q, k, v)
    loose = softmax_sdp64(q[:, :, 0].double().numpy(), k.double().numpy(), v.double().numpy())
    atol = 2e-2 if dtype == torch.float16 else 1e-5
    np.testing.assert_allclose(out.double().numpy().reshape(loose.shape), loose, atol=atol, rtol=0)


def score_for_weight(n):
    """A float32 score whose weight exp2(score * scale), in float32, is exactly 2^n."""
    s = np.array([n / float(SCALE)], dtype=np.float32)
    for step in range(-64, 65):
        c = (s.view(np.int32) + step).view(np.float32)
        if np.float32(c[0] * SCALE) == np.float32(n):
            return c[0]
    raise AssertionError(f"no float32 score gives the weight 2^{n}")


@pytest.mark.parametrize("kv_len", [17, 64, 130, 300, 3001])
def test_float_sums_in_the_kernels_order_bit_exact(kv_len):
    """Weights that are exact powers of two (so exp2 is exact) of very
    different sizes: a sum of them rounds differently in every order, and
    only the kernel's (values in position order, weights over 16 lanes by
    position, folded by halves) gives the reference's bits."""
    rng = np.random.default_rng(kv_len)
    q = torch.zeros(1, 2, 1, D)
    q[..., 0] = 1.0
    k = torch.zeros(1, 2, kv_len, D)
    # Mostly 1 and 2^12 after a first weight of 2^24: the sums keep or lose the small ones by their order.
    powers = rng.choice([0, 0, 0, 12], (1, 2, kv_len))
    powers[..., 0] = 24
    k[..., 0] = torch.tensor([[[score_for_weight(n) for n in head] for head in powers[0]]])
    v = torch.from_numpy(rng.uniform(-1, 1, (1, 2, kv_len, D)).astype(np.float32))
    v[..., 0] = 1.0  # output element 0 is the value sum over the weight sum
    out = run(q, k, v).numpy().reshape(1, 2, D)
    want = reference(q, k, v)
    assert out.dtype == want.dtype == np.float32
    assert np.array_equal(out, want)
    assert np.any(out[..., 0] != 1.0)  # the two sums round apart: the orders matter here


def test_scale_is_the_fixed_constant():
    assert SCALE.view(np.uint32) == 0x3E029076
    # One position with score s against one with score 0: the output is the
    # first row's weight share exp2(s * scale) / (exp2(s * scale) + 1).
    q = torch.zeros(1, 1, 1, D, dtype=torch.float32)
    q[..., 0] = 1.0
    k = torch.zeros(1, 1, 2, D, dtype=torch.float32)
    k[0, 0, 0, 0] = 10.0
    v = torch.zeros(1, 1, 2, D, dtype=torch.float32)
    v[0, 0, 0] = 1.0
    out = run(q, k, v)[0, 0].item()
    w = 2.0 ** (10.0 * float(SCALE))
    assert out == pytest.approx(w / (w + 1.0), rel=1e-6)
    assert out != pytest.approx(np.exp(10.0 / np.sqrt(128)) / (np.exp(10.0 / np.sqrt(128)) + 1.0), rel=1e-6)


def test_half_dot_product_is_rounded_in_binary16():
    # Lane 0 holds 256 and then seven products of 0.125: each sum is a tie
    # that binary16 rounds back to 256, whereas a float accumulator would
    # reach 256.875. Lane 1 cancels the 256, so the score is exactly 0 in
    # binary16 and both positions weigh the same.
    q = torch.ones(1, 1, 1, D, dtype=torch.float16)
    k = torch.zeros(1, 1, 2, D, dtype=torch.float16)
    k[0, 0, 0, 0] = 256.0
    k[0, 0, 0, 16:128:16] = 0.125
    k[0, 0, 0, 1] = -256.0
    v = torch.zeros(1, 1, 2, D, dtype=torch.float16)
    v[0, 0, 0] = 1.0
    out = run(q, k, v)
    assert torch.equal(out, torch.full((1, D), 0.5, dtype=torch.float16))
    # The same inputs in float do see the 0.875.
    out32 = run(q.float(), k.float(), v.float())
    w = np.float32(2.0) ** (np.float32(0.875) * SCALE)
    assert out32[0, 0].item() == pytest.approx(w / (w + 1), rel=1e-6)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=["half", "float"])
@pytest.mark.parametrize("heads", [1, 32])
def test_single_position_returns_value_row(dtype, heads):
    q, k, v = make_inputs(1, heads, 1, dtype, seed=5)
    v = v * 50
    out = run(q, k, v).reshape(1, heads, D)
    if dtype == torch.float16:
        assert torch.equal(out, v[:, :, 0])
    else:
        torch.testing.assert_close(out, v[:, :, 0], rtol=2**-22, atol=0)


# ---------------------------------------------------------------- caches given as views


@pytest.mark.parametrize("kv_len", [5, 100, 128, 129, 300])
@pytest.mark.parametrize("bsz", [1, 2])
def test_sliced_cache_ignores_the_tail(kv_len, bsz):
    capacity = kv_len + 37
    q, k, v = make_inputs(bsz, 32, kv_len, seed=kv_len)
    k_full = torch.full((bsz, 32, capacity, D), float("nan"), dtype=torch.float16)
    v_full = torch.full((bsz, 32, capacity, D), float("nan"), dtype=torch.float16)
    k_full[:, :, :kv_len] = k
    v_full[:, :, :kv_len] = v
    k_view = k_full.to(XPU)[:, :, :kv_len]
    v_view = v_full.to(XPU)[:, :, :kv_len]
    assert not k_view.is_contiguous()
    out = vantrel.sdp_forward(q.to(XPU), k_view, v_view).cpu()
    assert torch.isfinite(out).all()
    assert torch.equal(out, run(q, k, v))


def test_cache_shared_by_all_heads():
    q, k, v = make_inputs(1, 32, 40, seed=3)
    k1, v1 = k[:, :1], v[:, :1]
    out = vantrel.sdp_forward(q.to(XPU), k1.to(XPU).expand(1, 32, 40, D), v1.to(XPU).expand(1, 32, 40, D)).cpu()
    assert torch.equal(out, run(q, k1.expand(1, 32, 40, D).contiguous(), v1.expand(1, 32, 40, D).contiguous()))


def test_five_dimensional_q_reads_first_four_sizes():
    q, k, v = make_inputs(1, 32, 12, seed=4)
    out = vantrel.sdp_forward(q.unsqueeze(-1).to(XPU), k.to(XPU), v.to(XPU)).cpu()
    assert torch.equal(out, run(q, k, v))


# ---------------------------------------------------------------- scheduling


@pytest.mark.parametrize("kv_len", [1, 2, 3, 4, 5, 6, 7])
def test_short_kernel_padding_with_poisoned_local_memory(checked, kv_len):
    # Fewer positions than output segments (and, below 4, than padding rows):
    # every segment and padding row must still be produced.
    q, k, v = make_inputs(1, 8, kv_len, seed=kv_len)
    assert_matches_reference(run(q, k, v), q, k, v)


@pytest.mark.parametrize("kv_len", [127, 128, 129, 130])
def test_values_either_side_of_the_short_kernel_limit(checked, kv_len):
    # Up to 128 positions the short kernel, above it the long one: each reads
    # exactly its positions (checked mode) and sums its weights in its lanes.
    q, k, v = make_inputs(2, 32, kv_len, seed=kv_len, spread=2.0)
    assert_matches_reference(run(q, k, v), q, k, v)


SCHEDULES = [(pool, order) for pool in (1, 3, 0) for order in ("in_order", "reverse", "random")]


def test_same_bits_under_every_schedule(checked):
    cases = [make_inputs(1, 4, 5, seed=1), make_inputs(2, 32, 200, seed=2),
             make_inputs(1, 3, 70, torch.float32, seed=3)]
    saved = xpu_host.execution_options()
    try:
        results = []
        for pool, order in SCHEDULES:
            xpu_host.set_execution_options(pool_size=pool, order=order, seed=pool + 11)
            results.append([run(*c) for c in cases])
    finally:
        xpu_host.set_execution_options(**saved)
    for got in results[1:]:
        for a, b in zip(results[0], got):
            assert torch.equal(a, b)
    for c, out in zip(cases, results[0]):
        assert_matches_reference(out, *c)


# ---------------------------------------------------------------- asynchrony and profiling


def test_returns_before_the_kernel_has_run():
    q, k, v = (t.to(XPU) for t in make_inputs(1, 32, 2000, seed=9))
    xpu_host._test_delayed_fill(v, 1.0, 0)  # the queue is busy for a second, then v is zeroed
    start = time.monotonic()
    out = vantrel.sdp_forward(q, k, v)
    returned_after = time.monotonic() - start
    # The kernel queues behind the fill, so it sees zero values; the call did not wait for either.
    assert torch.equal(out.cpu(), torch.zeros(1, 32 * D, dtype=torch.float16))
    assert returned_after < 0.5


def test_profiler_scope_encloses_one_kernel_record():
    q, k, v = (t.to(XPU) for t in make_inputs(1, 32, 50, seed=8))
    with torch.profiler.profile(record_shapes=True) as prof:
        vantrel.sdp_forward(q, k, v)
    scopes = [e for e in prof.events() if e.name == "quorv_sdp_fp16_forward"]
    kernels = [e for e in prof.events() if e.name == "dpcpp_kernel"]
    assert len(scopes) == 1 and len(kernels) == 1
    # The record is made just before the scope closes, within the same
    # microsecond or so, and the profiler's microsecond times of the two events
    # are rounded separately: containment is judged with one microsecond of slack.
    scope, kernel = scopes[0], kernels[0]
    assert kernel.thread == scope.thread
    assert scope.time_range.start <= kernel.time_range.start
    assert kernel.time_range.end <= scope.time_range.end + 1
    assert scopes[0].input_shapes == [[1, 32, 1, 128], [1, 32, 50, 128], [1, 32, 50, 128]]


def test_failed_call_records_no_kernel():
    q = torch.zeros(1, 32, 2, 128, dtype=torch.float16, device=XPU)
    with torch.profiler.profile() as prof:
        with pytest.raises(RuntimeError):
            vantrel.sdp_forward(q, q, q)
    assert [e for e in prof.events() if e.name == "dpcpp_kernel"] == []
