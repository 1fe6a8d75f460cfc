"""The XPU device's generic operator path: an operator without an XPU kernel
of its own runs its CPU kernel on host aliases of the XPU tensors. Whatever
the kernel writes lands in place (tensor lists and writes the schema does not
declare included), results come back on the XPU device (views as views of the
same XPU storage), conjugate and negative views materialise as on the CPU,
and the device rules are a GPU's.

Each case of the main table runs on the CPU and on xpu:0 and compares
everything it returns, the inputs it was given included. Cases that once
sent the interpreter into endless recursion run in a child process."""

import copy
import os
import subprocess
import sys

import pytest
import torch
import torch.nn.functional as F

import xpu_host  # noqa: F401  (the XPU device)

XPU = torch.device("xpu", 0)


def assert_same(cpu, xpu, where="result"):
    """xpu holds what cpu holds, each tensor on xpu:0, with equal bits (NaNs
    equal), shape, strides, dtype and math bits."""
    if isinstance(cpu, torch.Tensor):
        assert isinstance(xpu, torch.Tensor), where
        assert xpu.device == XPU, f"{where} on {xpu.device}"
        assert (xpu.shape, xpu.stride(), xpu.dtype) == (cpu.shape, cpu.stride(), cpu.dtype), where
        assert (xpu.is_conj(), xpu.is_neg()) == (cpu.is_conj(), cpu.is_neg()), where
        assert torch.equal(xpu.cpu().resolve_conj().resolve_neg(), cpu.resolve_conj().resolve_neg()) or \
            torch.allclose(xpu.cpu(), cpu, rtol=0, atol=0, equal_nan=True), f"{where}: {xpu.cpu()} != {cpu}"
    elif isinstance(cpu, (list, tuple)):
        assert type(xpu) is type(cpu) and len(xpu) == len(cpu), where
        for i, (c, x) in enumerate(zip(cpu, xpu)):
            assert_same(c, x, f"{where}[{i}]")
    elif isinstance(cpu, dict):
        assert xpu.keys() == cpu.keys(), where
        for k in cpu:
            assert_same(cpu[k], xpu[k], f"{where}[{k!r}]")
    else:
        assert xpu == cpu, where


def _inputs(device, *shapes, dtype=torch.float32, seed=0):
    g = torch.Generator().manual_seed(seed)
    return [torch.randn(s, generator=g, dtype=dtype).to(device) for s in shapes]


# ---------------------------------------------------------------- the table: CPU against XPU

def foreach_add_(d):
    ts = _inputs(d, 3, (2, 2), 5)
    torch._foreach_add_(ts, 1.5)
    torch._foreach_mul_(ts, ts)
    return ts


def foreach_zero_(d):
    ts = _inputs(d, 3, 4)
    torch._foreach_zero_(ts)
    return ts


def foreach_out_of_place(d):
    ts = _inputs(d, 3, 4)
    return torch._foreach_add(ts, 1.0), torch._foreach_exp(ts), ts


def optimizer_foreach(name):
    def run(d):
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.Tanh(), torch.nn.Linear(3, 1)).to(d)
        opt = getattr(torch.optim, name)(model.parameters(), lr=0.1, foreach=True)
        x, = _inputs(d, (5, 4), seed=1)
        for _ in range(3):
            opt.zero_grad(set_to_none=False)
            model(x).square().sum().backward()
            opt.step()
        opt.zero_grad(set_to_none=False)
        return [p for p in model.parameters()], [p.grad for p in model.parameters()]
    run.__name__ = f"{name}_foreach"
    return run


def batch_norm_running_stats(d):
    x, mean, var = _inputs(d, (6, 3), 3, 3)
    var = var.abs()
    y = F.batch_norm(x, mean, var, training=True, momentum=0.3)
    return y, mean, var


def batch_norm_module(d):
    torch.manual_seed(0)
    bn = torch.nn.BatchNorm2d(3).to(d)
    x, = _inputs(d, (2, 3, 4, 4))
    y = bn(x)
    return y, bn.running_mean, bn.running_var, bn.num_batches_tracked


def instance_norm_running_stats(d):
    norm = torch.nn.InstanceNorm2d(3, track_running_stats=True).to(d)
    x, = _inputs(d, (2, 3, 4, 4))
    return norm(x), norm.running_mean, norm.running_var


def in_place_returns_self(d):
    x, y = _inputs(d, 4, 4)
    r = x.addcmul_(y, y, value=2)
    assert r is x
    return x


def out_resized(d):
    x, = _inputs(d, (2, 3))
    out = torch.empty(0, device=d)
    r = torch.add(x, 1, out=out)
    assert r is out
    return out


def out_view_grown(d):
    # The out= argument's storage grows; a second view of it sees the new
    # buffer, as on the CPU.
    x, = _inputs(d, 8)
    base = torch.zeros(2, device=d)
    out = base[:].resize_(0)
    torch.mul(x, 2, out=out)
    return out, base, out.storage().nbytes()


def sort_out_pair(d):
    x, = _inputs(d, (3, 5))
    values, indices = torch.empty(0, device=d), torch.empty(0, dtype=torch.long, device=d)
    torch.sort(x, dim=1, out=(values, indices))
    return values, indices


def index_accepts_cpu_indices(d):
    x, v = _inputs(d, (4, 3), 3)
    idx = torch.tensor([2, 0])  # stays on the CPU, as a GPU accepts
    y = x[idx]
    x[idx] = v
    x.index_put_((torch.tensor([1]),), torch.tensor(7.0))
    return y, x


def scalar_operands(d):
    x, = _inputs(d, 4)
    return x + torch.tensor(2.0), x * torch.tensor(3), torch.where(x > 0, x, torch.tensor(0.0))


def factories_on_the_device(d):
    return (torch.tril_indices(3, 4, device=d), torch.triu_indices(4, 3, 1, device=d),
            torch.randperm(0, device=d), torch.kaiser_window(6, device=d), torch.arange(1, 7, 2, device=d))


def histogramdd_edges(d):
    x, = _inputs(d, (20, 2))
    h = torch.histogramdd(x, bins=[3, 4])
    return h.hist, h.bin_edges


def multiple_results(d):
    x, = _inputs(d, (3, 4))
    return torch.max(x, 1), torch.unique(x.round(), return_inverse=True, return_counts=True), torch.aminmax(x)


def norms_bits(d):
    # PyTorch decomposes these for devices other than the CPU, with other roundings.
    x, w, b = _inputs(d, (4, 1), 1, 1)
    g, gw, gb = _inputs(d, (2, 6, 3), 6, 6, seed=1)
    return (F.layer_norm(x, (1,), w, b), F.group_norm(g, 3, gw, gb),
            torch.addr(*_inputs(d, (3, 4), 3, 4, seed=2), beta=0.3, alpha=1.7))


def eigvals(d):
    # Computed on the CPU whatever the device, then written into the output.
    x, = _inputs(d, (4, 4))
    out = torch.empty(0, dtype=torch.complex64, device=d)
    torch.linalg.eigvals(x, out=out)
    return torch.linalg.eigvals(x), out


def zeros_without_memory(d):
    # The gradient of sgn of real numbers is a tensor of efficient zeros,
    # which has no memory.
    x, = _inputs(d, 5)
    x.requires_grad_()
    return torch.autograd.grad(torch.sgn(x).sum(), x)


def conj_view(d):
    c, = _inputs(d, 4, dtype=torch.complex64)
    v = c.conj()  # a GPU's .cpu() materialises the view; the CPU's returns it as it is
    return v.cpu().resolve_conj().to(d), v.clone(), copy.deepcopy(v), v + 0, v.resolve_conj(), v * v


def neg_view(d):
    x, = _inputs(d, 4)
    v = torch._neg_view(x)
    return v.clone(), v + 0, v.resolve_neg(), v.cpu().resolve_neg().to(d)


def ifft_of_real(d):
    x, = _inputs(d, 6)
    r = torch.fft.ifft(x)
    return r, r.cpu().resolve_conj().to(d), r.clone()


def conj_transpose(d):
    m, = _inputs(d, (2, 3), dtype=torch.complex64)
    return m.mH.clone(), m.mH @ m, torch.linalg.svd(m).Vh.abs()


def complex_autograd(d):
    a, = _inputs(d, 3, dtype=torch.complex64)
    a.requires_grad_()
    (a * a).abs().sum().backward()
    return a.grad


def conj_written(d):
    c, s = _inputs(d, 4, 4, dtype=torch.complex64)
    v = c.conj()
    v.copy_(s)  # writes through the conjugate view
    v.add_(1j)
    return c


def repr_of_conj(d):
    c, = _inputs(d, 3, dtype=torch.complex64)
    return repr(c.conj()).replace(", device='xpu:0'", "")


TABLE = [foreach_add_, foreach_zero_, foreach_out_of_place, optimizer_foreach("SGD"), optimizer_foreach("Adam"),
         optimizer_foreach("RMSprop"), batch_norm_running_stats, batch_norm_module, instance_norm_running_stats,
         in_place_returns_self, out_resized, out_view_grown, sort_out_pair, index_accepts_cpu_indices,
         scalar_operands, factories_on_the_device, histogramdd_edges, multiple_results, norms_bits,
         eigvals]
# Conjugate and negative views once recursed through the copy until the stack
# overflowed, and memoryless zeros were read: these run in a child process.
IN_CHILD = [zeros_without_memory, conj_view, neg_view, ifft_of_real, conj_transpose, complex_autograd, conj_written,
            repr_of_conj]


def check_case(name):
    case = {f.__name__: f for f in TABLE + IN_CHILD}[name]
    cpu = case(torch.device("cpu"))
    xpu = case(XPU)
    assert_same(cpu, xpu)


@pytest.mark.parametrize("case", TABLE, ids=lambda f: f.__name__)
def test_cpu_and_xpu_agree(case):
    check_case(case.__name__)


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("case", IN_CHILD, ids=lambda f: f.__name__)
def test_cpu_and_xpu_agree_in_child(case):
    result = run_child(f"import test_xpu_generic_ops as t; t.check_case({case.__name__!r}); print('agreed')")
    assert result.returncode == 0 and result.stdout == "agreed\n", \
        f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"


# ---------------------------------------------------------------- checks of their own

def test_rrelu_gradient_is_the_sampled_slope():
    x = torch.tensor([-2.0, -1.0, -0.5, 0.5, 1.0, -3.0], device=XPU, requires_grad=True)
    y = F.rrelu(x, lower=0.1, upper=0.3, training=True)
    y.sum().backward()
    slopes = (y / x).detach().cpu()
    negative = x.detach().cpu() < 0
    assert ((slopes[negative] >= 0.1) & (slopes[negative] <= 0.3)).all()
    assert torch.equal(x.grad.cpu(), torch.where(negative, slopes, torch.ones(6)))
    assert x.grad.device == XPU


@pytest.mark.parametrize("call", [
    lambda x: torch.cat([x, torch.ones(2)]),
    lambda x: torch.stack([x, torch.ones(6)]),
    lambda x: torch.index_select(x, 0, torch.tensor([0, 1])),
    lambda x: F.embedding(torch.tensor([0, 1]), x.view(2, 3)),
    lambda x: x.masked_fill(torch.ones(6, dtype=torch.bool), 0.0),
    lambda x: x.add_(torch.ones(6)),
    lambda x: torch.ones(6).add_(x),
    lambda x: torch._foreach_add([x, torch.ones(2)], 1.0),
    lambda x: torch.add(x, 1, out=torch.empty(6)),
    lambda x: x @ torch.ones(6),
    lambda x: torch.mm(x.view(2, 3), torch.ones(3, 1)),
    lambda x: F.linear(x.view(2, 3), torch.ones(2, 3)),
], ids=["cat", "stack", "index_select", "embedding", "masked_fill", "add_", "cpu_self_add_", "foreach",
        "out_on_cpu", "matmul", "mm", "linear"])
def test_cpu_operand_refused_before_anything_runs(call):
    x = torch.arange(6.0, device=XPU)
    with pytest.raises(RuntimeError) as info:
        call(x)
    assert str(info.value).startswith(
        "Expected all tensors to be on the same device, but found at least two devices, xpu:0 and cpu!")
    assert torch.equal(x.cpu(), torch.arange(6.0))


def test_operands_on_two_xpu_devices_refused():
    a, b = torch.ones(3, device="xpu:0"), torch.ones(3, device="xpu:1")
    for call in (lambda: a + b, lambda: torch._foreach_add_([a, b], 1.0)):
        with pytest.raises(RuntimeError, match="found at least two devices, xpu:0 and xpu:1!"):
            call()
    assert torch.equal(a.cpu(), torch.ones(3))


def test_results_follow_the_operands_device():
    x = torch.arange(4.0, device="xpu:1")
    assert (x * 2).device == torch.device("xpu", 1)
    assert torch.tril_indices(2, 2, device="xpu:1").device == torch.device("xpu", 1)
    assert [t.device.index for t in torch._foreach_neg([x, x])] == [1, 1]


@pytest.mark.parametrize("call", [
    lambda x: torch.div(x[1:3], 2, out=x[0:2]),
    lambda x: torch.add(x[:4], x[2:6], out=x[1:5]),
    lambda x: torch.exp(x[0:3], out=x[1:4]),
], ids=["div", "add", "exp"])
def test_output_overlapping_an_input_refused(call):
    x = torch.arange(6.0, device=XPU)
    with pytest.raises(RuntimeError, match="unsupported operation: some elements of the input tensor and the "
                                           "written-to tensor refer to a single memory location"):
        call(x)


@pytest.mark.parametrize("call", [
    lambda x: x.addr_(torch.ones(5, device=x.device), torch.ones(5, device=x.device)),
    lambda x: x[0, 0].addr_(torch.ones(2, device=x.device), torch.ones(2, device=x.device)),
    lambda x: x.logical_and_(torch.ones(5, 5, device=x.device)),
    lambda x: x.ldexp_(torch.ones(5, 5, device=x.device)),
], ids=["addr_", "addr_0dim", "logical_and_", "ldexp_"])
def test_in_place_result_of_another_shape_refused_as_on_the_cpu(call):
    with pytest.raises(RuntimeError) as on_cpu:
        call(torch.ones(5, 1))
    x = torch.ones(5, 1, device=XPU)
    with pytest.raises(RuntimeError) as on_xpu:
        call(x)
    assert str(on_xpu.value) == str(on_cpu.value)
    assert x.shape == (5, 1) and torch.equal(x.cpu(), torch.ones(5, 1))


def test_output_that_is_its_input_accepted():
    x = torch.arange(6.0, device=XPU)
    torch.div(x, 2, out=x)
    assert torch.equal(x.cpu(), torch.arange(6.0) / 2)


# ---------------------------------------------------------------- what the CPU kernel does to its aliases

@pytest.fixture(scope="module")
def probe():
    """A test operator with only a CPU kernel, which the XPU device runs
    through its generic path: it writes an argument the schema does not
    declare as written, changes another's shape, grows a third, and returns
    a view of an argument, the argument itself and a fresh conjugate view."""
    lib = torch.library.Library("vantrel_probe", "DEF")
    lib.define("probe(Tensor a, Tensor b, Tensor c, Tensor d) -> (Tensor, Tensor, Tensor)")

    def probe_cpu(a, b, c, d):
        a.fill_(5)  # undeclared write
        b.unsqueeze_(0)  # metadata
        c.resize_(64)  # grows its storage
        c[8:] = 3
        return a[1:3], d, torch.arange(3.0).to(torch.complex64).conj()

    lib.impl("probe", probe_cpu, "CPU")
    yield torch.ops.vantrel_probe.probe
    del lib


def test_writes_metadata_and_growth_reach_the_xpu_tensors(probe):
    a, b = torch.zeros(4, device=XPU), torch.ones(3, device=XPU)
    c = torch.arange(8.0, device=XPU)
    c_view = c[2:4]
    d = torch.ones(2, device=XPU)
    view, same, fresh = probe(a, b, c, d)
    assert torch.equal(a.cpu(), torch.full((4,), 5.0))
    assert b.shape == (1, 3) and torch.equal(b.cpu(), torch.ones(1, 3))
    assert c.shape == (64,) and c.storage().device == XPU
    assert torch.equal(c.cpu(), torch.cat([torch.arange(8.0), torch.full((56,), 3.0)]))
    assert torch.equal(c_view.cpu(), torch.tensor([2.0, 3.0]))  # shares the grown storage
    assert c_view.storage().data_ptr() == c.storage().data_ptr()
    # Results: a view of a's XPU storage, d itself, a conjugate view moved to the device.
    assert view.device == XPU and view.storage().data_ptr() == a.storage().data_ptr()
    assert view.storage_offset() == 1 and view.shape == (2,)
    a.fill_(9)
    assert torch.equal(view.cpu(), torch.full((2,), 9.0))
    assert same is d
    assert fresh.device == XPU and fresh.is_conj()
    assert torch.equal(fresh.cpu().resolve_conj(), torch.arange(3.0).to(torch.complex64))


def test_no_cpu_kernel_named_as_such():
    lib = torch.library.Library("vantrel_probe_meta", "DEF")
    lib.define("only_meta(Tensor a) -> Tensor")
    lib.impl("only_meta", lambda a: a.clone(), "Meta")
    try:
        with pytest.raises(NotImplementedError, match="vantrel_probe_meta::only_meta.*XPU host device"):
            torch.ops.vantrel_probe_meta.only_meta(torch.ones(2, device=XPU))
    finally:
        del lib


# ---------------------------------------------------------------- operators with a CPU kernel and a composite

# An operator with a CPU kernel and a composite (CompositeImplicitAutograd,
# CompositeExplicitAutograd or CompositeExplicitAutogradNonFunctional) runs
# the composite for XPU tensors unless XPU has a kernel of its own: the
# generic operator path ranks below composites. Each such operator is either
# given the CPU kernel for XPU tensors or allowed its composite below, with
# the reason.
COMPOSITES = ("CompositeImplicitAutograd", "CompositeExplicitAutograd", "CompositeExplicitAutogradNonFunctional")

# XPU tensors take the CPU kernel (xpu_cpu_branches.cpp): the composite
# rounds differently (silu_backward, mish_backward), returns a view where
# the CPU returns a new tensor (pixel_shuffle and pixel_unshuffle by 1,
# native_channel_shuffle in one group), other strides (the pixel shuffles
# of channels-last inputs), or refuses with other messages (narrow_copy;
# silu_backward and mish_backward for binary16).
CPU_KERNEL_TAKEN = ["silu_backward", "mish_backward", "pixel_shuffle", "pixel_unshuffle", "native_channel_shuffle",
                    "narrow_copy"]

# Structured operators: PyTorch generates their functional and in-place
# forms for every device from the out= form (the same checks and result
# shapes and strides, then the out= kernel, which is the CPU's here, into
# a new result or into the tensor written in place), so the composite
# computes what the CPU kernel computes, refuses what it refuses and
# returns a new tensor where it does.
COMPOSITE_OF_OUT_FORM = """
    _addmm_activation _convert_indices_from_coo_to_csr _convert_indices_from_csr_to_coo _linalg_det _linalg_eigh
    _linalg_slogdet _linalg_solve_ex _linalg_svd _log_softmax _log_softmax_backward_data _softmax
    _softmax_backward_data _upsample_bicubic2d_aa _upsample_bicubic2d_aa_backward _upsample_bilinear2d_aa
    _upsample_bilinear2d_aa_backward _upsample_nearest_exact1d _upsample_nearest_exact1d_backward
    _upsample_nearest_exact2d _upsample_nearest_exact2d_backward _upsample_nearest_exact3d
    _upsample_nearest_exact3d_backward acos acos_ acosh acosh_ adaptive_max_pool2d adaptive_max_pool2d_backward
    adaptive_max_pool3d adaptive_max_pool3d_backward add.Tensor add_.Tensor addcdiv addcdiv_ addcmul addcmul_ all
    all.dim amax amin aminmax any any.dim argmax argmin asin asin_ asinh asinh_ atan atan2 atan2_ atan_ atanh
    atanh_ avg_pool2d avg_pool2d_backward avg_pool3d avg_pool3d_backward bitwise_and.Tensor bitwise_and_.Tensor
    bitwise_left_shift.Tensor bitwise_left_shift_.Tensor bitwise_not bitwise_not_ bitwise_or.Tensor
    bitwise_or_.Tensor bitwise_right_shift.Tensor bitwise_right_shift_.Tensor bitwise_xor.Tensor
    bitwise_xor_.Tensor cat ceil ceil_ clamp clamp.Tensor clamp_ clamp_.Tensor clamp_max clamp_max.Tensor
    clamp_max_ clamp_max_.Tensor clamp_min clamp_min.Tensor clamp_min_ clamp_min_.Tensor copysign.Tensor
    copysign_.Tensor cos cos_ cosh cosh_ cumprod cumprod_ cumsum cumsum_ digamma digamma_ div.Tensor
    div.Tensor_mode div_.Tensor div_.Tensor_mode elu elu_ elu_backward eq.Scalar eq.Tensor eq_.Scalar eq_.Tensor
    erf erf_ erfc erfc_ erfinv erfinv_ exp exp2 exp2_ exp_ expm1 expm1_ floor floor_ fmax fmin fmod.Tensor
    fmod_.Tensor frac frac_ fractional_max_pool2d fractional_max_pool2d_backward fractional_max_pool3d gather gcd
    gcd_ ge.Scalar ge.Tensor ge_.Scalar ge_.Tensor gelu gelu_ gelu_backward glu gt.Scalar gt.Tensor gt_.Scalar
    gt_.Tensor hardshrink hardshrink_backward hardsigmoid hardsigmoid_ hardsigmoid_backward heaviside heaviside_
    hypot hypot_ i0 i0_ igamma igamma_ igammac igammac_ index.Tensor index_add index_add_ index_copy index_copy_
    index_reduce index_reduce_ isin.Scalar_Tensor isin.Tensor_Scalar isin.Tensor_Tensor isneginf isposinf lcm lcm_
    le.Scalar le.Tensor le_.Scalar le_.Tensor leaky_relu leaky_relu_ leaky_relu_backward lerp.Scalar lerp.Tensor
    lerp_.Scalar lerp_.Tensor lgamma lgamma_ linalg_cholesky_ex linalg_cross linalg_inv_ex linalg_ldl_factor_ex
    linalg_ldl_solve linalg_lu linalg_lu_factor_ex linalg_lu_solve linalg_qr linalg_vector_norm log log10 log10_
    log1p log1p_ log2 log2_ log_ logaddexp logaddexp2 logit_backward lt.Scalar lt.Tensor lt_.Scalar lt_.Tensor
    lu_unpack max.dim max_pool2d_with_indices max_pool2d_with_indices_backward maximum mean.dim min.dim minimum
    mish mish_ mse_loss mul.Tensor mul_.Tensor ne.Scalar ne.Tensor ne_.Scalar ne_.Tensor neg neg_ nextafter
    nextafter_ nll_loss_backward nll_loss_forward norm.ScalarOpt_dim norm.ScalarOpt_dim_dtype polygamma pow.Scalar
    pow.Tensor_Scalar pow.Tensor_Tensor pow_.Scalar pow_.Tensor prod.dim_int reciprocal reciprocal_
    reflection_pad1d reflection_pad1d_backward reflection_pad3d reflection_pad3d_backward remainder.Tensor
    remainder_.Tensor renorm renorm_ replication_pad1d replication_pad1d_backward replication_pad2d
    replication_pad3d round round.decimals round_ round_.decimals rsqrt rsqrt_ scatter.reduce scatter.src
    scatter.value scatter.value_reduce scatter_.reduce scatter_.src scatter_.value scatter_.value_reduce
    scatter_add scatter_add_ scatter_reduce.two scatter_reduce_.two sgn sgn_ sigmoid sigmoid_ sigmoid_backward
    sign sign_ signbit silu silu_ sin sin_ sinc sinc_ sinh sinh_ slow_conv_transpose2d smooth_l1_loss softplus
    softplus_backward softshrink softshrink_backward sort.stable special_airy_ai special_bessel_j0
    special_bessel_j1 special_bessel_y0 special_bessel_y1 special_chebyshev_polynomial_t
    special_chebyshev_polynomial_u special_chebyshev_polynomial_v special_chebyshev_polynomial_w special_entr
    special_erfcx special_hermite_polynomial_h special_hermite_polynomial_he special_i0e special_i1 special_i1e
    special_laguerre_polynomial_l special_legendre_polynomial_p special_log_ndtr special_modified_bessel_i0
    special_modified_bessel_i1 special_modified_bessel_k0 special_modified_bessel_k1 special_ndtri
    special_scaled_modified_bessel_k0 special_scaled_modified_bessel_k1 special_shifted_chebyshev_polynomial_t
    special_shifted_chebyshev_polynomial_u special_shifted_chebyshev_polynomial_v
    special_shifted_chebyshev_polynomial_w special_spherical_bessel_j0 special_xlog1py special_zeta sqrt sqrt_
    sub.Tensor sub_.Tensor sum.dim_IntList tan tan_ tanh tanh_ tanh_backward threshold threshold_
    threshold_backward topk triangular_solve tril tril_ triu triu_ trunc trunc_ upsample_bicubic2d
    upsample_bicubic2d_backward upsample_bilinear2d upsample_bilinear2d_backward upsample_linear1d
    upsample_linear1d_backward upsample_nearest1d upsample_nearest1d_backward upsample_nearest2d
    upsample_nearest2d_backward upsample_nearest3d upsample_nearest3d_backward upsample_trilinear3d
    upsample_trilinear3d_backward xlogy.Tensor xlogy_.Tensor
""".split()


def _operators_with_cpu_kernel_and_composite():
    has = torch._C._dispatch_has_kernel_for_dispatch_key
    return sorted(n[len("aten::"):] for n in torch._C._dispatch_get_registrations_for_dispatch_key("")
                  if n.startswith("aten::") and has(n, "CPU") and any(has(n, k) for k in COMPOSITES))


def test_composite_or_cpu_kernel_decided_for_every_operator_with_both():
    has = torch._C._dispatch_has_kernel_for_dispatch_key
    both = _operators_with_cpu_kernel_and_composite()
    undecided = [n for n in both if not has("aten::" + n, "XPU") and n not in COMPOSITE_OF_OUT_FORM]
    assert not undecided, (
        "operators with a CPU kernel and a composite that XPU tensors take without a decision: give XPU the CPU "
        f"kernel where the composite computes, aliases or refuses otherwise, else allow it with the reason: {undecided}")
    assert not [n for n in CPU_KERNEL_TAKEN if not has("aten::" + n, "XPU")], "the CPU kernel is registered for XPU"
    assert set(CPU_KERNEL_TAKEN) <= set(both) and set(COMPOSITE_OF_OUT_FORM) <= set(both), (
        "names of operators that have a CPU kernel and a composite",
        sorted((set(CPU_KERNEL_TAKEN) | set(COMPOSITE_OF_OUT_FORM)) - set(both)))


def _entry(table, key):
    """What the dispatcher runs for key: the line of its dispatch table."""
    for line in table.splitlines():
        if line.startswith(key + ":"):
            return line[len(key) + 1:].strip()
    return None


def _writes_out_argument(name):
    """Whether the operator (aten::name.overload) is an out= form."""
    op, _, overload = name.partition(".")
    schema = torch._C._get_schema("aten::" + op, overload)
    return any(a.kwarg_only and a.alias_info is not None and a.alias_info.is_write for a in schema.arguments)


def test_autograd_of_xpu_tensors_as_of_cpu_ones():
    # A kernel of the backend for an operator with a CompositeImplicitAutograd
    # kernel changes what autograd runs for that backend: the operator's own
    # derivative (or nothing, where it has none) instead of differentiating
    # the composite. Where the CPU has a kernel, XPU tensors must get what CPU
    # tensors get. Where the CPU differentiates the composite and XPU has a
    # kernel of its own, XPU needs one for autograd too (out= forms aside,
    # which autograd does not record): else autograd passes XPU tensors
    # through to the kernel, which records nothing unless it calls
    # differentiable operators itself (a kernel that computes on host
    # aliases does not).
    has = torch._C._dispatch_has_kernel_for_dispatch_key
    differing = []
    for n in sorted(torch._C._dispatch_get_registrations_for_dispatch_key("")):
        if not n.startswith("aten::") or not has(n, "CompositeImplicitAutograd"):
            continue
        table = torch._C._dispatch_dump_table(n)
        cpu, xpu = _entry(table, "AutogradCPU"), _entry(table, "AutogradXPU")
        if has(n, "CPU"):
            if cpu != xpu:
                differing.append(f"{n}: {xpu} for XPU, {cpu} for the CPU")
        elif has(n, "XPU") and not has(n, "AutogradXPU") and not _writes_out_argument(n[len("aten::"):]):
            differing.append(f"{n}: an XPU kernel and none for autograd: {xpu}")
    assert not differing, "\n".join(differing)
