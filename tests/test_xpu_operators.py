"""Ordinary PyTorch on XPU tensors, case by case: each case runs once with
its tensors on the CPU and once on xpu, and the results must agree in value,
dtype and device (the inputs' xpu device), and so must every input tensor
afterwards (an operator may write an argument it does not declare).
Refusals are checked by message; device rules as on a GPU.

The cases run in worker processes (isolated.py): a fault that ends the
interpreter fails exactly the case it happened in, and the other cases still
run. A case function takes a Side: side(x) puts a CPU-made tensor (or
module) on the run's device and records it as an input; side.device is that
device; side.cpu(x) keeps x on the CPU in both runs (a CPU operand beside
XPU ones). Inputs are made from a fixed seed, the same in both runs."""

import copy
import io
import os
import re

import pytest
import torch
import torch.autograd.forward_ad as fwAD
import torch.nn.functional as F
from torch import nn

from xpu_compare import Host, compare_inputs, compare_values

SAME_DEVICE = "Expected all tensors to be on the same device"
OVERLAP = ("unsupported operation: some elements of the input tensor and the written-to tensor "
           "refer to a single memory location")


class Side:
    """The run's device, and the inputs a case makes, in order."""

    def __init__(self, device):
        self.device = device
        self.inputs = []  # tensors and modules, as the case got them
        self.before = []  # their tensors' values when made (CPU copies)
        self.devices = []  # where each of those tensors belongs

    def __call__(self, x, grad=False):
        if isinstance(x, nn.Module):
            self.before.extend(v.detach().clone() for v in x.state_dict().values())
            self.devices.extend(torch.device(self.device) for _ in x.state_dict())
            x = x.to(self.device)
        else:
            self.before.append(x.detach().clone())
            self.devices.append(torch.device(self.device))
            x = x.detach().clone() if self.device == "cpu" else x.detach().to(self.device)
            x.requires_grad_(grad)
        self.inputs.append(x)
        return x

    def cpu(self, x):
        self.before.append(x.detach().clone())
        self.devices.append(torch.device("cpu"))
        x = x.clone()
        self.inputs.append(x)
        return x

    def input_tensors(self):
        out = []
        for x in self.inputs:
            if isinstance(x, nn.Module):
                out.extend(x.state_dict().values())
            else:
                out.append(x)
        return out


def _run(fn, device):
    torch.manual_seed(0)
    side = Side(device)
    return fn(side), side


XPU0 = torch.device("xpu", 0)


def same(fn, rtol=None, atol=None, device="xpu:0"):
    """Computes what the CPU computes: results (on `device`, where the
    inputs are) and inputs afterwards."""
    def phase():
        cpu_result, cpu = _run(fn, "cpu")
        xpu_result, xpu = _run(fn, device)
        return (compare_values(cpu_result, xpu_result, torch.device(device), rtol=rtol, atol=atol)
                or compare_inputs(cpu.before, cpu.input_tensors(), xpu.input_tensors(), xpu.devices,
                                  rtol=rtol, atol=atol))
    return phase


def refused(fn, text):
    """On xpu: refused with a RuntimeError whose message holds `text` (the
    CPU run is not comparable: there every tensor is on the CPU)."""
    def phase():
        try:
            _run(fn, "xpu:0")
        except RuntimeError as e:
            if text in str(e):
                return None
            return {"class": "wrong refusal", "message": f"{type(e).__name__}: {str(e).splitlines()[0]}"}
        except Exception as e:  # noqa: BLE001
            return {"class": "wrong refusal", "message": f"{type(e).__name__}: {str(e).splitlines()[0]}"}
        return {"class": "not refused", "message": f"computed, expected a refusal with {text!r}"}
    return phase


def both_refused(fn, text):
    """The CPU refuses with a message holding `text`; so must xpu."""
    def phase():
        with pytest.raises(RuntimeError, match="^" + re.escape(text)):
            _run(fn, "cpu")  # what the CPU says: the premise of the case
        return refused(fn, text)()
    return phase


def custom(fn):
    """A check of its own: fn() returns None or a failure."""
    return fn


def nonzero(n):
    """n values of both signs, none near zero."""
    x = torch.rand(n) + 0.5
    return torch.where(torch.arange(n) % 2 == 0, x, -x)


def cplx(*shape):
    return torch.randn(*shape, dtype=torch.complex64)


# --- cases -------------------------------------------------------------------

def _foreach_inputs(t):
    return [t(torch.randn(3)), t(torch.randn(2, 4)), t(torch.randn(5))]


def optimizer_steps(make, steps=3):
    """Parameters after a few steps of an optimizer with foreach=True, then
    zero_grad(set_to_none=False): the parameters, their (zeroed) gradients
    and the optimizer's state are the result."""
    def fn(t):
        params = [t(torch.randn(4, 3), grad=True), t(torch.randn(3), grad=True)]
        x = t(torch.randn(5, 4, 3))
        opt = make(params)
        for _ in range(steps):
            opt.zero_grad(set_to_none=False)
            ((x * params[0] + params[1]) ** 2).sum().backward()  # no matmul: its gradient is a case of its own
            opt.step()
        opt.zero_grad(set_to_none=False)
        # The 0-dim state (step counts, ASGD's eta and mu, NAdam's mu_product)
        # is made on the CPU and stays there, as on a GPU (1.13, not
        # capturable); the parameters here have no 0-dim buffers.
        state = [{k: Host(v) if isinstance(v, torch.Tensor) and v.dim() == 0 else v
                  for k, v in opt.state[p].items()} for p in params]
        return [p.detach() for p in params], [p.grad for p in params], state
    return fn


OPTIMIZERS = {
    "SGD": lambda p: torch.optim.SGD(p, lr=0.1, momentum=0.9, weight_decay=0.01, foreach=True),
    "Adam": lambda p: torch.optim.Adam(p, lr=0.1, foreach=True),
    "AdamW": lambda p: torch.optim.AdamW(p, lr=0.1, amsgrad=True, foreach=True),
    "Adamax": lambda p: torch.optim.Adamax(p, lr=0.1, foreach=True),
    "NAdam": lambda p: torch.optim.NAdam(p, lr=0.1, foreach=True),
    "RAdam": lambda p: torch.optim.RAdam(p, lr=0.1, foreach=True),
    "RMSprop": lambda p: torch.optim.RMSprop(p, lr=0.01, momentum=0.5, centered=True, foreach=True),
    "Adagrad": lambda p: torch.optim.Adagrad(p, lr=0.1, foreach=True),
    "Adadelta": lambda p: torch.optim.Adadelta(p, foreach=True),
    "ASGD": lambda p: torch.optim.ASGD(p, lr=0.1, t0=1, foreach=True),
    "Rprop": lambda p: torch.optim.Rprop(p, lr=0.1, foreach=True),
}


class SmallModel(nn.Module):
    """Convolution, batch norm, a recurrent layer, dropout and linear layers."""

    def __init__(self):
        super().__init__()
        # No bias before batch norm: its gradient would be rounding noise,
        # which Adam scales up to full steps of either sign.
        self.conv = nn.Conv1d(3, 4, 3, padding=1, bias=False)
        self.norm = nn.BatchNorm1d(4)
        self.gru = nn.GRU(4, 6, batch_first=True)
        self.head = nn.Linear(6, 2)

    def forward(self, x):
        h = F.relu(self.norm(self.conv(x)))
        out, _ = self.gru(h.transpose(1, 2))
        return self.head(F.dropout(out[:, -1], 0.0, self.training))


def model_training(t):
    """A few training steps of a small model with Adam (foreach): the
    parameters and buffers (checked as inputs) and the losses."""
    m = t(SmallModel())
    opt = torch.optim.Adam(m.parameters(), lr=0.01, foreach=True)
    x, target = t(torch.randn(5, 3, 7)), t(torch.randint(0, 2, (5,)))
    losses = []
    for _ in range(3):
        opt.zero_grad(set_to_none=False)
        loss = F.cross_entropy(m(x), target)
        loss.backward()
        opt.step()
        losses.append(loss.detach())
    return losses


def train_step(make_module, shape):
    """A module's training forward and backward: output, input gradient,
    parameter gradients (its buffers, such as running statistics, are
    checked as inputs)."""
    def fn(t):
        m = t(make_module())
        m.train()
        x = t(torch.randn(*shape), grad=True)
        y = m(x)
        if isinstance(y, tuple):  # recurrent modules: output and hidden state
            y = y[0]
        y.backward(t(torch.randn(y.shape)))
        return y, x.grad, [p.grad for p in m.parameters()]
    return fn


def rrelu_slopes(t):
    """F.rrelu samples a slope per negative element; its gradient must be
    exactly the slopes it sampled (1 for positive elements), so
    grad * x == output whatever the random draw."""
    x = t(nonzero(200), grad=True)
    y = F.rrelu(x, lower=0.1, upper=0.3, training=True)
    y.sum().backward()
    slopes = y.detach() / x.detach()
    in_range = ((slopes >= 0.1) & (slopes <= 0.3)) | (slopes == 1)
    return x.grad * x.detach() - y.detach(), in_range.all(), (x.detach() > 0) == (slopes == 1)


def rrelu_inplace(t):
    """F.rrelu(inplace=True) writes its input: each negative element scaled
    by a slope in [lower, upper], positive ones kept. (The input is random
    afterwards, so it is not one of the compared inputs.)"""
    x0 = nonzero(200)
    x = x0.clone().to(t.device)
    y = F.rrelu(x, lower=0.1, upper=0.3, training=True, inplace=True)
    slopes = x.cpu() / x0
    return y is x, Host((((slopes >= 0.1) & (slopes <= 0.3)) | (x0 > 0)).all()), Host((slopes == 1) == (x0 > 0))


def conj_text(t):
    c = t(cplx(2, 3)).conj()
    out = io.StringIO()
    print(c, file=out)
    return out.getvalue().replace(", device='xpu:0'", "")


def linear_tangent(t, dtype):
    """The forward-mode derivative of linear in all its operands."""
    x, w, b = t(torch.randn(2, 4, 3, dtype=dtype)), t(torch.randn(2, 3, dtype=dtype)), t(torch.randn(2, dtype=dtype))
    with fwAD.dual_level():
        duals = [fwAD.make_dual(p, t(torch.randn(p.shape, dtype=dtype))) for p in (x, w, b)]
        return fwAD.unpack_dual(F.linear(*duals)).tangent


# Adaptive average pooling: the function, an input's shape, and the
# channels-last format of that shape where there is one.
ADAPTIVE_POOLS = {
    1: (F.adaptive_avg_pool1d, (2, 3, 7), None),
    2: (F.adaptive_avg_pool2d, (2, 3, 5, 7), torch.channels_last),
    3: (F.adaptive_avg_pool3d, (2, 3, 4, 5, 3), torch.channels_last_3d),
}


def pooled_to_one(dims, dtype, channels_last=False):
    """Adaptive average pooling to one element per channel, which PyTorch
    computes as a mean on the CPU and with the pooling kernel elsewhere:
    the output and its strides, the input's gradient for weights w, and the
    second derivatives in the input and in w (the CPU's gradient does not
    depend on the input: None there)."""
    pool, shape, memory_format = ADAPTIVE_POOLS[dims]

    def fn(t):
        x = torch.randn(*shape).to(dtype)
        x = t(x.contiguous(memory_format=memory_format) if channels_last else x, grad=True)
        y = pool(x, 1)
        w = t(torch.randn(y.shape).to(dtype), grad=True)
        g, = torch.autograd.grad(y, x, w, create_graph=True)
        second = torch.autograd.grad((g * g).sum(), (x, w), allow_unused=True)
        return y.detach(), y.stride(), g.detach(), second
    return fn


def activation_gradients(f, dtype):
    """An activation's gradient for weights w (its backward operator, which
    autograd calls when it records no graph) and its second derivatives in
    the input and in w (recorded through another formula)."""
    def fn(t):
        x = t(torch.randn(8, 16).to(dtype), grad=True)
        w = t(torch.randn(8, 16).to(dtype), grad=True)
        g, = torch.autograd.grad(f(x), x, w)
        h, = torch.autograd.grad(f(x), x, w, create_graph=True)
        return g, torch.autograd.grad((h * h).sum(), (x, w))
    return fn


def written_result(f, shape, channels_last=False):
    """f's result, written after it was made, its strides and its input:
    where the CPU returns a new tensor the input keeps its values."""
    def fn(t):
        x = torch.randn(*shape)
        x = t(x.contiguous(memory_format=torch.channels_last) if channels_last else x)
        y = f(x)
        stride = y.stride()
        return y.clone(), stride, y.zero_() is y, x
    return fn


def dropout_training(p, dtype):
    """Dropout in training: the output (the mask is drawn from the seed, the
    same on both sides), the input's gradient for weights w and the second
    derivatives in the input and in w. With these p, 1 / (1 - p) rounds to
    another float than 1 divided by 1 - p rounded to float."""
    def fn(t):
        x = t(torch.randn(16, 33).to(dtype), grad=True)
        y = F.dropout(x, p, training=True)
        w = t(torch.randn(16, 33).to(dtype), grad=True)
        g, = torch.autograd.grad(y, x, w, create_graph=True)
        return y.detach(), g.detach(), torch.autograd.grad((g * g).sum(), (x, w), allow_unused=True)
    return fn


def group_norm_gradients(dtype, channels_last):
    """group_norm: the output and its strides, and the gradients of the
    input, the weight and the bias."""
    def fn(t):
        x = torch.randn(2, 8, 5, 7).to(dtype) * 3 + 1
        x = t(x.contiguous(memory_format=torch.channels_last) if channels_last else x, grad=True)
        w, b = t(torch.randn(8).to(dtype), grad=True), t(torch.randn(8).to(dtype), grad=True)
        y = F.group_norm(x, 4, w, b)
        return y.detach(), y.stride(), torch.autograd.grad((y * y).sum(), (x, w, b))
    return fn


def max_pool1d_values(t):
    """max_pool1d without and with a gradient (NaNs and infinities among the
    elements): the outputs, their strides, and the input's gradient."""
    x = torch.randn(2, 3, 9)
    x[0, 0, 2], x[1, 1, 4], x[1, 2, 5] = float("nan"), float("-inf"), float("inf")
    x = t(x, grad=True)
    with torch.no_grad():
        plain = F.max_pool1d(x, 3, 2, 1, 2, ceil_mode=True)
    y = F.max_pool1d(x, 3, 2, 1, 2, ceil_mode=True)
    return plain, plain.stride(), y.detach(), torch.autograd.grad(y.nan_to_num().sum(), x)


def autocast_fp16():
    """torch.autocast("xpu", dtype=torch.float16): either computes as a GPU
    does (linear in float16, close to the float32 result; gradients in the
    parameters' float32) or refuses with a RuntimeError naming autocast and
    the XPU host device."""
    torch.manual_seed(0)
    x, w = torch.randn(4, 16), torch.randn(8, 16)
    ref = F.linear(x, w)
    xx, ww = x.to("xpu"), w.to("xpu").requires_grad_()
    try:
        with torch.autocast("xpu", dtype=torch.float16):
            y = F.linear(xx, ww)
        y.float().sum().backward()
    except RuntimeError as e:
        text = str(e)
        if "autocast" in text and "xpu" in text.lower():
            return None
        return {"class": "wrong refusal", "message": f"RuntimeError: {text.splitlines()[0]}"}
    except Exception as e:  # noqa: BLE001 (an internal error instead of a refusal)
        return {"class": "error", "message": f"{type(e).__name__}: {str(e).splitlines()[0]}"}
    if y.dtype != torch.float16 or y.device != XPU0 or ww.grad.dtype != torch.float32:
        return {"class": "wrong value", "message": f"output {y.dtype} on {y.device}, gradient {ww.grad.dtype}"}
    return compare_values(ref, y.float(), XPU0, rtol=1e-2, atol=1e-2)


CASES = [
    # Tensor lists, in place and returned.
    ("foreach_add_", same(lambda t: torch._foreach_add_(_foreach_inputs(t), 1.0))),
    ("foreach_add_list_", same(lambda t: torch._foreach_add_(_foreach_inputs(t), _foreach_inputs(t), alpha=2))),
    ("foreach_mul_", same(lambda t: torch._foreach_mul_(_foreach_inputs(t), 3.0))),
    ("foreach_mul_list_", same(lambda t: torch._foreach_mul_(_foreach_inputs(t), _foreach_inputs(t)))),
    ("foreach_zero_", same(lambda t: torch._foreach_zero_(_foreach_inputs(t)))),
    ("foreach_add", same(lambda t: torch._foreach_add(_foreach_inputs(t), 1.0))),
    ("foreach_add_list", same(lambda t: torch._foreach_add(_foreach_inputs(t), _foreach_inputs(t)))),
    ("foreach_addcmul_", same(lambda t: torch._foreach_addcmul_(_foreach_inputs(t), _foreach_inputs(t),
                                                                 _foreach_inputs(t), value=0.5))),
    ("foreach_norm", same(lambda t: torch._foreach_norm(_foreach_inputs(t)))),
    *[(f"optimizer_{name}_foreach", same(optimizer_steps(make))) for name, make in OPTIMIZERS.items()],
    # Running statistics (buffers the 1.13 schema does not declare written) and the rrelu gradient.
    ("BatchNorm1d_train", same(train_step(lambda: nn.BatchNorm1d(4), (8, 4)))),
    ("BatchNorm2d_train", same(train_step(lambda: nn.BatchNorm2d(3), (4, 3, 5, 5)))),
    ("InstanceNorm2d_running_stats", same(train_step(lambda: nn.InstanceNorm2d(3, track_running_stats=True),
                                                     (2, 3, 4, 4)))),
    ("batch_norm_training", same(lambda t: F.batch_norm(t(torch.randn(6, 3, 2)), t(torch.zeros(3)), t(torch.ones(3)),
                                                        training=True, momentum=0.3))),
    ("rrelu_gradient_is_the_sampled_slopes", same(rrelu_slopes)),
    ("rrelu_inplace_training", same(rrelu_inplace)),
    # Conjugate and negative views, complex autograd.
    ("conj_print", same(conj_text)),
    ("conj_cpu", same(lambda t: Host(t(cplx(2, 3)).conj().cpu()))),
    ("conj_clone", same(lambda t: t(cplx(2, 3)).conj().clone())),
    ("conj_deepcopy", same(lambda t: copy.deepcopy(t(cplx(2, 3)).conj()))),
    ("conj_plus_0", same(lambda t: t(cplx(2, 3)).conj() + 0)),
    ("conj_resolve", same(lambda t: t(cplx(2, 3)).conj().resolve_conj())),
    ("conj_copy_into", same(lambda t: t(cplx(2, 3)).copy_(t(cplx(2, 3)).conj()))),
    ("conj_to_xpu", same(lambda t: cplx(2, 3).conj().to(t.device))),
    ("neg_view", same(lambda t: torch._neg_view(t(torch.randn(2, 3))) * 1)),
    ("neg_view_cpu", same(lambda t: Host(torch._neg_view(t(torch.randn(2, 3))).cpu()))),
    ("neg_view_of_conj", same(lambda t: torch._neg_view(t(cplx(2, 3)).conj()).clone())),
    ("complex_abs_backward", same(lambda t: (lambda a: ((a * a).abs().sum().backward(), a.grad)[1])(
        t(cplx(3, 2), grad=True)))),
    ("fft_ifft_real", same(lambda t: (lambda r: (torch.fft.ifft(r), Host(torch.fft.ifft(r).cpu())))(
        t(torch.randn(8))))),
    ("mH", same(lambda t: t(cplx(3, 4)).mH)),
    ("mH_matmul", same(lambda t: (lambda c: c.mH @ c)(t(cplx(3, 4))))),
    ("svd_V_complex", same(lambda t: torch.svd(t(cplx(4, 3))).V.abs(), atol=1e-5, rtol=1e-4)),
    ("conj_save_load", same(lambda t: (lambda b: (torch.save(t(cplx(2, 3)).conj(), b), b.seek(0),
                                                   torch.load(b))[2])(io.BytesIO()))),
    ("conj_matmul", same(lambda t: (lambda c: c.conj() @ c.T)(t(cplx(3, 4))), rtol=1e-5, atol=1e-5)),
    ("vdot", same(lambda t: torch.vdot(t(cplx(5)), t(cplx(5))), rtol=1e-5, atol=1e-5)),
    # Operators that return conjugate views inside, forward or backward.
    *[(name, same(f, rtol=1e-4, atol=1e-5)) for name, f in [
        ("cov_complex", lambda t: torch.cov(t(cplx(3, 5)))),
        ("corrcoef_complex", lambda t: torch.corrcoef(t(cplx(3, 5)))),
        ("pinv_complex", lambda t: torch.linalg.pinv(t(cplx(4, 3)))),
        ("fft_hfft", lambda t: torch.fft.hfft(t(cplx(5)))),
        ("fft_ifft_backward", lambda t: (lambda r: (torch.fft.ifft(r).abs().sum().backward(), r.grad)[1])(
            t(torch.randn(8), grad=True))),
        ("polar_backward", lambda t: (lambda a, b: (torch.polar(a, b).abs().sum().backward(), a.grad, b.grad)[1:])(
            t(torch.rand(4) + 0.5, grad=True), t(torch.randn(4), grad=True))),
        ("eig_backward", lambda t: (lambda m: (torch.linalg.eigvals(m).abs().sum().backward(), m.grad)[1])(
            t(torch.randn(3, 3), grad=True))),
    ]],
    ("conj_physical_", same(lambda t: t(cplx(2, 3)).conj_physical_())),
    ("conj_physical", same(lambda t: torch.conj_physical(t(cplx(2, 3))))),
    # Convolution and recurrent cells, forward and backward; the matmul gradient.
    ("Conv1d", same(train_step(lambda: nn.Conv1d(3, 4, 3, padding=1), (2, 3, 7)))),
    ("Conv2d", same(train_step(lambda: nn.Conv2d(3, 4, 3, stride=2, padding=1, dilation=1), (2, 3, 6, 6)))),
    ("Conv2d_groups_dilation", same(train_step(lambda: nn.Conv2d(4, 4, 3, groups=2, dilation=2, bias=False),
                                         (1, 4, 7, 7)))),
    ("Conv3d", same(train_step(lambda: nn.Conv3d(2, 3, 2), (1, 2, 4, 4, 4)))),
    ("ConvTranspose1d", same(train_step(lambda: nn.ConvTranspose1d(3, 2, 3, stride=2), (2, 3, 5)))),
    ("ConvTranspose2d", same(train_step(lambda: nn.ConvTranspose2d(3, 2, 3, stride=2, output_padding=1), (1, 3, 4, 4)))),
    ("ConvTranspose3d", same(train_step(lambda: nn.ConvTranspose3d(2, 2, 2), (1, 2, 3, 3, 3)))),
    ("GRU", same(train_step(lambda: nn.GRU(4, 5, num_layers=2, batch_first=True), (2, 3, 4)))),
    ("GRU_bidirectional", same(train_step(lambda: nn.GRU(4, 5, bidirectional=True), (3, 2, 4)))),
    ("GRUCell", same(train_step(lambda: nn.GRUCell(4, 5), (3, 4)))),
    ("LSTM", same(train_step(lambda: nn.LSTM(4, 5), (3, 2, 4)))),
    ("LSTMCell", same(lambda t: (lambda m, x: (lambda h: (h[0].sum() + h[1].sum()).backward() or
                                               (h, x.grad, [p.grad for p in m.parameters()]))(m(x)))(
        t(nn.LSTMCell(4, 5)), t(torch.randn(3, 4), grad=True)))),
    *[(f"matmul_backward_{name}", same(lambda t, a=a, b=b: (
        lambda x, y: ((x @ y).sum().backward(), x.grad, y.grad)[1:])(
        t(torch.randn(*a), grad=True), t(torch.randn(*b), grad=True))))
      for name, a, b in [("2d", (3, 4), (4, 5)), ("vector_matrix", (4,), (4, 5)),
                         ("batched", (2, 3, 4), (4, 5)), ("broadcast", (2, 1, 3, 4), (3, 4, 2))]],
    *[(f"linear_backward_{name}", same(lambda t, d=d: (
        lambda x, w, b: (F.linear(x, w, b).abs().sum().backward(), x.grad, w.grad, b.grad)[1:])(
        t(torch.randn(4, 3, dtype=d), grad=True), t(torch.randn(2, 3, dtype=d), grad=True),
        t(torch.randn(2, dtype=d), grad=True)), rtol=1e-5, atol=1e-5))
      for name, d in [("float32", torch.float32), ("complex64", torch.complex64)]],
    # Second derivatives and forward-mode derivatives of linear, as on the CPU.
    *[(f"linear_double_backward_{name}", same(lambda t, d=d: (
        lambda x, w, b: torch.autograd.grad(
            sum(g.abs().sum() for g in torch.autograd.grad(F.linear(x, w, b).abs().sum(), (x, w, b),
                                                           create_graph=True)), (x, w, b)))(
        t(torch.randn(2, 4, 3, dtype=d), grad=True), t(torch.randn(2, 3, dtype=d), grad=True),
        t(torch.randn(2, dtype=d), grad=True)), rtol=1e-5, atol=1e-5))
      for name, d in [("float32", torch.float32), ("complex64", torch.complex64)]],
    *[(f"linear_forward_ad_{name}", same(lambda t, d=d: linear_tangent(t, d), rtol=1e-5, atol=1e-5))
      for name, d in [("float32", torch.float32), ("complex64", torch.complex64)]],
    ("matmul_backward_one_side", same(lambda t: (lambda x, y: ((x @ y).sum().backward(), x.grad)[1])(
        t(torch.randn(3, 4), grad=True), t(torch.randn(4, 2))))),
    ("small_model_training", same(model_training, rtol=1e-4, atol=1e-5)),
    # Where PyTorch branches on the device, XPU tensors take the CPU's branch,
    # bit for bit, with the CPU's refusals and second derivatives.
    *[(f"adaptive_avg_pool{dims}d_to_one_{str(d)[6:]}{'_channels_last' if cl else ''}",
       same(pooled_to_one(dims, d, cl), rtol=0, atol=0))
      for dims in (1, 2, 3) for d in (torch.float32, torch.float16, torch.bfloat16)
      for cl in ((False, True) if ADAPTIVE_POOLS[dims][2] is not None else (False,))],
    ("adaptive_avg_pool2d_other_size", same(lambda t: F.adaptive_avg_pool2d(t(torch.randn(2, 3, 5, 7)), (2, 1)),
                                            rtol=0, atol=0)),
    ("adaptive_avg_pool2d_three_ones_refused", both_refused(
        lambda t: torch._C._nn.adaptive_avg_pool2d(t(torch.randn(2, 3, 5)), [1, 1, 1]),
        "adaptive_avg_pool2d: output_size must be 2")),
    ("adaptive_avg_pool3d_two_ones_refused", both_refused(
        lambda t: torch._C._nn.adaptive_avg_pool3d(t(torch.randn(2, 3, 4, 5)), [1, 1]),
        "adaptive_avg_pool3d: output_size must be 3")),
    ("adaptive_avg_pool2d_float16_other_size_refused", both_refused(
        lambda t: F.adaptive_avg_pool2d(t(torch.randn(2, 3, 5, 7).half()), 2),
        "\"adaptive_avg_pool2d\" not implemented for 'Half'")),
    *[(f"{name}_backward_{str(d)[6:]}", same(activation_gradients(f, d), rtol=0, atol=0))
      for name, f, dtypes in [("silu", F.silu, (torch.float32, torch.float64, torch.bfloat16)),
                              ("mish", F.mish, (torch.float32, torch.float64))]
      for d in dtypes],
    # The backward operators have no derivative of their own on the CPU.
    *[(f"{name}_backward_derivative_refused", both_refused(
        lambda t, op=op: (lambda w, x: op(w, x).sum().backward())(
            t(torch.randn(4, 5), grad=True), t(torch.randn(4, 5), grad=True)),
        f"derivative for aten::{name}_backward is not implemented"))
      for name, op in [("silu", torch.ops.aten.silu_backward), ("mish", torch.ops.aten.mish_backward)]],
    *[(f"{name}_backward_{str(d)[6:]}_refused", both_refused(
        lambda t, op=op, d=d: op(t(torch.randn(4, 5).to(d)), t(torch.randn(4, 5).to(d))),
        f"\"{name}_backward_cpu\" not implemented for '{label}'"))
      for name, op, dtypes in [("silu", torch.ops.aten.silu_backward, (torch.float16,)),
                               ("mish", torch.ops.aten.mish_backward, (torch.float16, torch.bfloat16))]
      for d in dtypes for label in [{torch.float16: "Half", torch.bfloat16: "BFloat16"}[d]]],
    *[(name, same(written_result(f, shape, cl), rtol=0, atol=0)) for name, f, shape, cl in [
        ("pixel_shuffle_1", lambda x: F.pixel_shuffle(x, 1), (2, 4, 3, 3), False),
        ("pixel_unshuffle_1", lambda x: F.pixel_unshuffle(x, 1), (2, 4, 3, 3), False),
        ("pixel_shuffle_2_channels_last", lambda x: F.pixel_shuffle(x, 2), (2, 8, 3, 3), True),
        ("pixel_unshuffle_3_channels_last", lambda x: F.pixel_unshuffle(x, 3), (2, 2, 3, 6), True),
        ("native_channel_shuffle_1", lambda x: torch.native_channel_shuffle(x, 1), (2, 4, 3, 3), False),
        ("narrow_copy", lambda x: x.narrow_copy(1, 1, 2), (2, 4, 3), False),
    ]],
    ("native_channel_shuffle_backward_refused", both_refused(
        lambda t: torch.native_channel_shuffle(t(torch.randn(2, 4, 3), grad=True), 2).sum().backward(),
        "derivative for aten::native_channel_shuffle is not implemented")),
    *[(f"narrow_copy_refused_{name}", both_refused(lambda t, a=a: t(torch.randn(2, 6, 3)).narrow_copy(*a), text))
      for name, a, text in [("dim", (3, 0, 1), "Expected dim < static_cast<int64_t>(self_sizes.size()) to be true"),
                            ("start", (1, 9, 1), "start (9) + length (1) exceeds dimension size (6).")]],
    *[(f"dropout_training_{p}", same(dropout_training(p, torch.float32), rtol=0, atol=0)) for p in (0.025, 0.04)],
    *[(f"group_norm_{str(d)[6:]}{'_channels_last' if cl else ''}", same(group_norm_gradients(d, cl), rtol=0, atol=0))
      for d, cl in [(torch.float32, False), (torch.float32, True), (torch.float64, True), (torch.bfloat16, True)]],
    *[(f"group_norm_refused_{name}", both_refused(
        lambda t, a=a: torch.group_norm(t(a[0]), a[1], *[t(v) for v in a[2:]]), text))
      for name, a, text in [
          ("groups", (torch.randn(2, 6, 4), 0), "Expected num groups to be greater than 0, got 0"),
          ("channels", (torch.randn(2, 6, 4), 4), "Expected number of channels in input to be divisible by "
                                                   "num_groups, but got input of shape [2, 6, 4] and num_groups=4"),
          ("weight", (torch.randn(2, 6, 4), 3, torch.randn(5)),
           "Expected weight to be a vector of size equal to the number of channels in input, but got weight of "
           "shape [5] and input of shape [2, 6, 4]"),
          ("bias", (torch.randn(2, 6, 4), 3, torch.randn(6), torch.randn(2, 3)),
           "Expected bias to be a vector of size equal to the number of channels in input, but got bias of shape "
           "[6] and input of shape [2, 6, 4]"),
          ("float16", (torch.randn(2, 6, 4).half(), 3), "\"GroupNormKernelImpl\" not implemented for 'Half'"),
      ]],
    ("max_pool1d", same(max_pool1d_values, rtol=0, atol=0)),
    *[(f"max_pool1d_{str(d)[6:]}_refused", both_refused(
        lambda t, d=d: F.max_pool1d(t(torch.randn(2, 3, 9).to(d)), 3), f"\"max_pool1d_impl\" not implemented for '{label}'"))
      for d, label in [(torch.float16, "Half"), (torch.int64, "Long")]],
    # autocast.
    ("autocast_float16", custom(autocast_fp16)),
    # Device rules: a CPU operand beside XPU ones is refused as on a GPU ...
    ("refuse_cat", refused(lambda t: torch.cat([t(torch.randn(2)), torch.randn(2)]), SAME_DEVICE)),
    ("refuse_stack", refused(lambda t: torch.stack([t(torch.randn(2)), torch.randn(2)]), SAME_DEVICE)),
    ("refuse_index_select_cpu_index", refused(
        lambda t: torch.index_select(t(torch.randn(4, 2)), 0, torch.tensor([0, 2])), SAME_DEVICE)),
    ("refuse_embedding_cpu_index", refused(
        lambda t: F.embedding(torch.tensor([1, 0]), t(torch.randn(3, 2))), SAME_DEVICE)),
    ("refuse_masked_fill_cpu_mask", refused(
        lambda t: t(torch.randn(4)).masked_fill(torch.tensor([True, False, True, False]), 0.0), SAME_DEVICE)),
    ("refuse_add_cpu_tensor", refused(lambda t: t(torch.randn(3)) + torch.randn(3), SAME_DEVICE)),
    ("refuse_add_inplace_cpu_tensor", refused(lambda t: t(torch.randn(3)).add_(torch.randn(3)), SAME_DEVICE)),
    ("refuse_mm_cpu_tensor", refused(lambda t: t(torch.randn(2, 3)) @ torch.randn(3, 2), SAME_DEVICE)),
    ("refuse_cat_two_xpu_devices", refused(
        lambda t: torch.cat([t(torch.randn(2)), torch.randn(2, device="xpu:1")]), SAME_DEVICE)),
    ("refuse_where_cpu_condition", refused(
        lambda t: torch.where(torch.tensor([True, False]), t(torch.randn(2)), t(torch.randn(2))), SAME_DEVICE)),
    # ... except 0-dim CPU tensors and CPU index tensors in indexing.
    ("accept_0dim_cpu_mul", same(lambda t: t(torch.randn(3)) * t.cpu(torch.tensor(2.0)))),
    ("accept_0dim_cpu_add_", same(lambda t: t(torch.randn(3)).add_(t.cpu(torch.tensor(2.0))))),
    # A 0-dim CPU tensor that is only read is a scalar on the generic path and
    # for the operators with kernels of their own alike ...
    *[(f"accept_0dim_cpu_{name}", same(f)) for name, f in [
        ("addr_bias", lambda t: torch.addr(t.cpu(torch.tensor(2.0)), t(torch.randn(3)), t(torch.randn(2)))),
        ("index_select_index", lambda t: torch.index_select(t(torch.randn(4, 2)), 0, t.cpu(torch.tensor(2)))),
        ("take_index", lambda t: torch.take(t(torch.randn(4, 2)), t.cpu(torch.tensor(5)))),
        ("masked_fill_mask", lambda t: t(torch.randn(4)).masked_fill_(t.cpu(torch.tensor(True)), 1.5)),
        ("addmm_bias", lambda t: torch.addmm(t.cpu(torch.tensor(2.0)), t(torch.randn(2, 3)), t(torch.randn(3, 4)))),
        ("linear_bias", lambda t: F.linear(t(torch.randn(2, 3)), t(torch.randn(4, 3)), t.cpu(torch.tensor(0.5)))),
        ("addmv_bias", lambda t: torch.addmv(t.cpu(torch.tensor(1.5)), t(torch.randn(2, 3)), t(torch.randn(3)))),
    ]],
    # ... and one that is written is refused on both.
    *[(f"refuse_0dim_cpu_written_{name}", refused(f, SAME_DEVICE)) for name, f in [
        ("out", lambda t: torch.add(t(torch.randn(())), 1, out=torch.tensor(0.0))),
        ("in_place", lambda t: torch.tensor(0.0).add_(t(torch.randn(())))),
        ("mm_out", lambda t: torch.mm(t(torch.randn(1, 3)), t(torch.randn(3, 1)), out=torch.tensor(0.0))),
        ("dot_out", lambda t: torch.dot(t(torch.randn(3)), t(torch.randn(3)), out=torch.tensor(0.0))),
        ("half_dot_out", lambda t: torch.dot(t(torch.randn(3).half()), t(torch.randn(3).half()),
                                             out=torch.tensor(0.0).half())),
        ("linear_out", lambda t: torch._C._nn.linear(t(torch.randn(3)), t(torch.randn(1, 3)), out=torch.tensor(0.0))),
    ]],
    ("accept_cpu_index_get", same(lambda t: t(torch.randn(5, 2))[t.cpu(torch.tensor([4, 0, 4]))])),
    ("accept_cpu_mask_get", same(lambda t: t(torch.randn(4))[t.cpu(torch.tensor([True, False, True, True]))])),
    ("accept_cpu_index_set", same(lambda t: t(torch.randn(5)).__setitem__(t.cpu(torch.tensor([1, 3])),
                                                                          t(torch.tensor([7.0, 8.0]))))),
    ("accept_cpu_index_set_scalar", same(lambda t: t(torch.randn(5)).__setitem__(t.cpu(torch.tensor([1, 3])), 9.0))),
    ("accept_cpu_index_put_", same(lambda t: t(torch.zeros(5)).index_put_(
        (t.cpu(torch.tensor([0, 2, 2])),), t(torch.tensor([1.0, 2.0, 3.0])), accumulate=True))),
    # Outputs overlapping an input: the CPU's refusal.
    ("overlap_div_out", both_refused(lambda t: (lambda x: torch.div(x[1:3], 2, out=x[0:2]))(
        t(torch.arange(4.0))), OVERLAP)),
    ("overlap_add_out", both_refused(lambda t: (lambda x: torch.add(x[1:4], x[0:3], out=x[0:3]))(
        t(torch.arange(5.0))), OVERLAP)),
    # Writes through views reach the viewed tensor (results that are views are views of the same storage).
    *[(f"write_through_{name}", same(lambda t, f=f: (lambda x: (f(x), x)[1])(t(torch.randn(4, 6)))))
      for name, f in [
          ("unfold", lambda x: x.unfold(1, 2, 2).mul_(2)),
          ("diagonal", lambda x: x.diagonal().zero_()),
          ("transpose", lambda x: x.T.add_(1)),
          ("strided_slice", lambda x: x[:, ::2].exp_()),
          ("narrow_select", lambda x: x.narrow(1, 1, 3).select(0, 2).fill_(7)),
          ("split", lambda x: x.split(2, dim=1)[1].neg_()),
          ("unbind", lambda x: x.unbind(0)[3].clamp_(min=0)),
          ("as_strided", lambda x: x.as_strided((2, 2), (6, 1), 1).copy_(torch.ones(2, 2, device=x.device))),
          ("view_reshape", lambda x: x.view(24).reshape(6, 4)[1].sigmoid_()),
          ("movedim_index_fill", lambda x: x.movedim(0, 1).index_fill_(1, torch.tensor([0, 2], device=x.device), 3)),
      ]],
    ("write_through_view_as_real", same(lambda t: (lambda c: (torch.view_as_real(c).mul_(2), c)[1])(t(cplx(2, 3))))),
    ("write_through_real_imag", same(lambda t: (lambda c: (c.real.add_(1), c.imag.zero_(), c)[2])(t(cplx(2, 3))))),
    # out= arguments: written in place, resized where the CPU resizes them, returned as themselves.
    ("out_empty_resized", same(lambda t: (lambda a, o: (torch.add(a, 1, out=o) is o, o))(
        t(torch.randn(3, 2)), t(torch.empty(0))))),
    ("out_sum_dim", same(lambda t: torch.sum(t(torch.randn(4, 3)), 0, out=t(torch.empty(3))))),
    ("out_cat", same(lambda t: torch.cat([t(torch.randn(2, 2)), t(torch.randn(1, 2))], out=t(torch.empty(0))))),
    ("out_topk_pair", same(lambda t: torch.topk(t(torch.randn(6)), 2, out=(t(torch.empty(0)),
                                                                       t(torch.empty(0, dtype=torch.long)))))),
    ("out_mode", same(lambda t: torch.mode(t(torch.randint(0, 3, (4, 5)).float()), 1, out=(
        t(torch.empty(0)), t(torch.empty(0, dtype=torch.long)))))),
    ("out_nanmean", same(lambda t: torch.nanmean(t(torch.tensor([[1.0, float("nan")], [2.0, 4.0]])), 1,
                                                 out=t(torch.empty(0))))),
    # A copy into an empty tensor checks the shapes as any other copy does.
    ("copy_into_empty_refused", both_refused(lambda t: t(torch.empty(0)).copy_(t(torch.ones(3, 2))),
                                             "The size of tensor a (0) must match the size of tensor b (2)")),
    ("out_view_as_real_copy_empty_refused", both_refused(
        lambda t: torch.ops.aten.view_as_real_copy.out(t(cplx(3)), out=t(torch.empty(0))),
        "The size of tensor a (0) must match the size of tensor b (2)")),
    ("out_noncontiguous", same(lambda t: (lambda o: (torch.mul(t(torch.randn(2, 3)), 2, out=o.T), o)[1])(
        t(torch.zeros(3, 2))))),
    # An in-place operator whose result would need another shape: the CPU's refusal, not a resized input.
    ("inplace_broadcast_logical_and_", both_refused(
        lambda t: t(torch.rand(5, 1)).logical_and_(t(torch.rand(5, 5))),
        "output with shape [5, 1] doesn't match the broadcast shape [5, 5]")),
    ("inplace_broadcast_add_", both_refused(
        lambda t: t(torch.rand(5, 1)).add_(t(torch.rand(5, 5))),
        "output with shape [5, 1] doesn't match the broadcast shape [5, 5]")),
    ("inplace_addr_0dim", both_refused(
        lambda t: t(torch.rand(())).addr_(t(torch.rand(3)), t(torch.rand(3))), "2D tensor expected, got 0D tensor")),
    # The XPU device holds no quantized tensors: refused at the call.
    ("refuse_quantize_per_tensor", refused(
        lambda t: torch.quantize_per_tensor(t(torch.randn(4)), 0.5, 0, torch.qint8), "on the XPU host device")),
    ("refuse_quantize_per_channel", refused(lambda t: torch.quantize_per_channel(
        t(torch.randn(2, 3)), t(torch.tensor([0.5, 0.25])), t(torch.tensor([0, 1])), 0, torch.quint8),
        "on the XPU host device")),
    # Factories given device="xpu" and no tensor: results on that device.
    ("tril_indices", same(lambda t: torch.tril_indices(3, 3, device=t.device))),
    ("triu_indices", same(lambda t: torch.triu_indices(4, 3, 1, device=t.device))),
    ("arange", same(lambda t: torch.arange(5, device=t.device))),
    ("eye", same(lambda t: torch.eye(3, 2, device=t.device))),
    ("linspace", same(lambda t: torch.linspace(0, 1, 5, device=t.device))),
    ("full", same(lambda t: torch.full((2, 2), 1.5, device=t.device))),
    ("histogramdd", same(lambda t: tuple(torch.histogramdd(t(torch.rand(20, 2)), bins=[3, 4])))),
    # The second device: results where the inputs are, not on the current device.
    ("xpu1_foreach_add", same(lambda t: torch._foreach_add(_foreach_inputs(t), 1.0), device="xpu:1")),
    ("xpu1_foreach_mul_", same(lambda t: torch._foreach_mul_(_foreach_inputs(t), 3.0), device="xpu:1")),
    ("xpu1_BatchNorm2d_train", same(train_step(lambda: nn.BatchNorm2d(3), (4, 3, 5, 5)), device="xpu:1")),
    ("xpu1_Conv2d", same(train_step(lambda: nn.Conv2d(3, 4, 3), (2, 3, 6, 6)), device="xpu:1")),
    ("xpu1_GRUCell", same(train_step(lambda: nn.GRUCell(4, 5), (3, 4)), device="xpu:1")),
    ("xpu1_matmul_backward", same(lambda t: (lambda x, y: ((x @ y).sum().backward(), x.grad, y.grad)[1:])(
        t(torch.randn(3, 4), grad=True), t(torch.randn(4, 5), grad=True)), device="xpu:1")),
    ("xpu1_conj_plus_0", same(lambda t: t(cplx(2, 3)).conj() + 0, device="xpu:1")),
    ("xpu1_tril_indices", same(lambda t: torch.tril_indices(3, 3, device=t.device), device="xpu:1")),
    ("xpu1_histogramdd", same(lambda t: tuple(torch.histogramdd(t(torch.rand(20, 2)), bins=[3, 4])),
                              device="xpu:1")),
]

_TABLE = dict(CASES)
assert len(_TABLE) == len(CASES), "case names are unique"


# --- the worker side (isolated.py) ----------------------------------------


def setup_worker():
    """In each worker process: the device and torch.xpu."""
    import vantrel  # noqa: F401  (registers the device and torch.xpu)


def phases(name):
    return [("cpu and xpu", _TABLE[name])]


# --- the pytest side --------------------------------------------------------

TESTS = os.path.dirname(os.path.abspath(__file__))
CASE_LIMIT = 60  # seconds for one case; a case takes well under one


@pytest.fixture(scope="module")
def outcomes(request):
    """Runs the selected cases, in worker processes, once for the module."""
    import isolated
    import xpu_host
    names = [item.callspec.params["case"] for item in request.session.items
             if item.module.__name__ == __name__ and hasattr(item, "callspec")]
    results, stderr = isolated.run(__name__, names, CASE_LIMIT, min(4, os.cpu_count() or 1),
                                   [TESTS, os.path.dirname(xpu_host.__file__)])
    return {r["unit"]: r["failure"] for r in results}, stderr


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", [name for name, _ in CASES])
def test_case(case, outcomes):
    results, stderr = outcomes
    assert case in results, f"no result for {case}; the workers wrote:\n{stderr[-2000:]}"
    failure = results[case]
    if failure is not None:
        pytest.fail(f"{failure['class']}: {failure['message']}" + (
            f"\n{failure['detail']}" if failure.get("detail") else ""), pytrace=False)
