"""Operators that PyTorch sends to a device but the CPU does not have —
convolution_overrideable and its backward, the fused GRU cell and its
backward, conj_physical_ — computed on XPU tensors through the CPU's, and
the matmul gradient, which autograd takes from PyTorch's composite matmul:
each case runs on the CPU and on XPU and must give the CPU's results and
gradients, on the inputs' XPU device. Binary16, which the CPU's convolution
and GRU arithmetic lack, computes in float and rounds once.

The cases run on xpu:1 while xpu:0 is the current device, so that a result
left on the CPU or put on the current device shows."""

import copy

import pytest
import torch
import torch.nn.functional as F

import xpu_host  # noqa: F401  (brings up the XPU device)

DEVICE = torch.device("xpu", 1)
EXACT = dict(rtol=0, atol=0)


def flat(result):
    """The tensors of an operator's or a module's result, nested tuples included."""
    if isinstance(result, torch.Tensor):
        return [result]
    return [t for r in result for t in flat(r)]


def forward_backward(fn, inputs, requires, device, params=()):
    """fn's outputs on copies of `inputs` on `device`, then the gradients of
    the inputs that `requires` marks and of `params`, after a backward pass
    with the same random output gradients on every device (binary16 values,
    so that a binary16 run and its float reference get the same)."""
    leaves = [t.detach().to(device).requires_grad_(r) for t, r in zip(inputs, requires)]
    outputs = flat(fn(*leaves))
    generator = torch.Generator().manual_seed(1)
    output_grads = [torch.randn(o.shape, generator=generator).half().to(o.dtype) for o in outputs]
    torch.autograd.backward(outputs, [g.to(device) for g in output_grads])
    return outputs, [t.grad for t in leaves if t.requires_grad] + [p.grad for p in params]


def check(expected, got, **tolerance):
    assert len(got) == len(expected)
    for e, g in zip(expected, got):
        assert g.device == DEVICE
        torch.testing.assert_close(g.cpu(), e, **tolerance)


def check_against_cpu(fn, inputs, requires, **tolerance):
    expected, expected_grads = forward_backward(fn, inputs, requires, "cpu")
    got, got_grads = forward_backward(fn, inputs, requires, DEVICE)
    check(expected, got, **tolerance)
    check(expected_grads, got_grads, **tolerance)


def randn(*shape, dtype=torch.float32):
    return torch.randn(*shape, dtype=dtype)


# ---------------------------------------------------------------- convolution

# (function, input, weight, bias, keyword arguments); 1-D convolutions reach
# the device as 2-D ones of height one.
CONVOLUTIONS = {
    "1-D": (F.conv1d, (2, 3, 9), (4, 3, 3), 4, {}),
    "1-D strided, padded, dilated": (F.conv1d, (2, 3, 11), (4, 3, 3), 4, dict(stride=2, padding=1, dilation=2)),
    "2-D groups": (F.conv2d, (2, 4, 6, 5), (6, 2, 3, 3), 6, dict(padding=(1, 0), groups=2)),
    "2-D same, no bias": (F.conv2d, (1, 3, 5, 6), (2, 3, 3, 2), None, dict(padding="same", dilation=(1, 2))),
    "3-D": (F.conv3d, (1, 2, 4, 5, 5), (3, 2, 2, 3, 3), 3, dict(stride=(1, 2, 2))),
    "transposed 1-D": (F.conv_transpose1d, (2, 3, 7), (3, 4, 3), 4, dict(stride=2, padding=1, output_padding=1)),
    "transposed 2-D groups, dilated": (F.conv_transpose2d, (1, 4, 5, 4), (4, 3, 3, 3), 6,
                                       dict(stride=2, output_padding=(1, 0), groups=2, dilation=(2, 1))),
    "transposed 3-D, no bias": (F.conv_transpose3d, (1, 2, 3, 4, 4), (2, 3, 2, 2, 2), None, dict(stride=2)),
}

# Which of input, weight and bias require gradients: the backward's output mask.
MASKS = {"all": (True, True, True), "input": (True, False, False), "weight and bias": (False, True, True)}


def convolution_case(name, dtype=torch.float32):
    conv, input_shape, weight_shape, bias, kwargs = CONVOLUTIONS[name]
    torch.manual_seed(0)
    inputs = [randn(*input_shape, dtype=dtype), randn(*weight_shape, dtype=dtype)]
    if bias is not None:
        inputs.append(randn(bias, dtype=dtype))
    return (lambda *args: conv(*args, **kwargs)), inputs


@pytest.mark.parametrize("mask", MASKS.values(), ids=MASKS.keys())
@pytest.mark.parametrize("name", CONVOLUTIONS)
def test_convolution_is_the_cpus(name, mask):
    """The same CPU convolution on the same elements: the same bits."""
    fn, inputs = convolution_case(name)
    check_against_cpu(fn, inputs, mask[:len(inputs)], **EXACT)


@pytest.mark.parametrize("name", ["1-D strided, padded, dilated", "transposed 2-D groups, dilated"])
def test_binary16_convolution_rounds_the_float_one_once(name):
    fn, inputs = convolution_case(name, torch.float16)
    requires = [True] * len(inputs)
    expected, expected_grads = forward_backward(fn, [t.float() for t in inputs], requires, "cpu")
    got, got_grads = forward_backward(fn, inputs, requires, DEVICE)
    check([t.half() for t in expected + expected_grads], got + got_grads, **EXACT)


@pytest.mark.parametrize("name", ["1-D", "transposed 2-D groups, dilated"])
def test_convolution_second_derivative_is_the_cpus(name):
    conv, inputs = convolution_case(name)

    def gradient_norm(*args):
        (grad_input,) = torch.autograd.grad((conv(*args) ** 2).sum(), args[0], create_graph=True)
        return (grad_input ** 2).sum()

    check_against_cpu(gradient_norm, inputs, [True] * len(inputs))


# ---------------------------------------------------------------- matmul gradient

MATMULS = {
    "1-D @ 1-D": ((3,), (3,)),
    "1-D @ 2-D": ((3,), (3, 4)),
    "2-D @ 1-D": ((2, 3), (3,)),
    "2-D @ 2-D": ((2, 3), (3, 4)),
    "1-D @ 3-D": ((3,), (5, 3, 4)),
    "3-D @ 1-D": ((5, 2, 3), (3,)),
    "3-D @ 2-D": ((5, 2, 3), (3, 4)),
    "2-D @ 3-D": ((2, 3), (5, 3, 4)),
    "broadcast batches": ((5, 1, 2, 3), (4, 3, 2)),
}


@pytest.mark.parametrize("requires", [(True, True), (True, False), (False, True)], ids=["both", "left", "right"])
@pytest.mark.parametrize("shapes", MATMULS.values(), ids=MATMULS.keys())
def test_matmul_gradient_is_the_cpus(shapes, requires):
    torch.manual_seed(0)
    check_against_cpu(torch.matmul, [randn(*s) for s in shapes], requires)


@pytest.mark.parametrize("shapes", [MATMULS["2-D @ 1-D"], MATMULS["broadcast batches"]], ids=["2-D @ 1-D", "batched"])
def test_matmul_second_derivative_is_the_cpus(shapes):
    def gradient_norm(a, b):
        (grad_a,) = torch.autograd.grad((torch.matmul(a, b) ** 2).sum(), a, create_graph=True)
        return (grad_a ** 2).sum()

    torch.manual_seed(0)
    check_against_cpu(gradient_norm, [randn(*s) for s in shapes], [True, True])


@pytest.mark.parametrize("shapes", [MATMULS["2-D @ 1-D"], MATMULS["broadcast batches"]], ids=["2-D @ 1-D", "batched"])
def test_binary16_matmul_gradient(shapes):
    torch.manual_seed(0)
    inputs = [randn(*s).half() for s in shapes]
    expected, expected_grads = forward_backward(torch.matmul, [t.float() for t in inputs], [True, True], "cpu")
    got, got_grads = forward_backward(torch.matmul, inputs, [True, True], DEVICE)
    assert all(g.dtype == torch.float16 for g in got + got_grads)
    check([t.half() for t in expected + expected_grads], got + got_grads, rtol=1e-2, atol=1e-2)


# ---------------------------------------------------------------- conj_physical_

CONJ_PHYSICAL = {
    "complex64": lambda t: t,
    "complex128": lambda t: t.to(torch.complex128),
    "strided view": lambda t: t[:, ::2],
    "conjugate view": lambda t: t.conj(),
    "real": lambda t: t.real.contiguous(),
}


@pytest.mark.parametrize("view", CONJ_PHYSICAL.values(), ids=CONJ_PHYSICAL.keys())
def test_conj_physical_in_place_is_the_cpus(view):
    torch.manual_seed(0)
    base = randn(3, 4, dtype=torch.complex64)
    on_xpu = base.to(DEVICE)
    expected, got = view(base), view(on_xpu)
    assert expected.conj_physical_() is expected and got.conj_physical_() is got
    assert got.device == DEVICE
    torch.testing.assert_close(on_xpu.cpu(), base, **EXACT)  # the view's elements, and nothing beside them


# ---------------------------------------------------------------- recurrent layers

# (module, input shapes, which inputs require gradients). GRU and GRUCell
# reach the fused GRU cell on a device; the others compute through
# operators that have CPU kernels.
RECURRENT = {
    "GRU": (lambda: torch.nn.GRU(3, 4), [(5, 2, 3)], [True]),
    "GRU 2 layers, h0": (lambda: torch.nn.GRU(3, 4, num_layers=2), [(5, 2, 3), (2, 2, 4)], [True, True]),
    "GRU bidirectional, batch_first": (lambda: torch.nn.GRU(3, 4, bidirectional=True, batch_first=True),
                                       [(2, 5, 3)], [True]),
    "GRU 2 layers bidirectional, no bias": (lambda: torch.nn.GRU(3, 4, num_layers=2, bidirectional=True, bias=False),
                                            [(4, 2, 3)], [False]),
    "GRU unbatched": (lambda: torch.nn.GRU(3, 4), [(5, 3)], [True]),
    "GRUCell": (lambda: torch.nn.GRUCell(3, 4), [(2, 3), (2, 4)], [True, True]),
    "GRUCell, no hx": (lambda: torch.nn.GRUCell(3, 4), [(2, 3)], [True]),
    "GRUCell no bias": (lambda: torch.nn.GRUCell(3, 4, bias=False), [(2, 3), (2, 4)], [False, True]),
    "LSTM 2 layers bidirectional": (lambda: torch.nn.LSTM(3, 4, num_layers=2, bidirectional=True),
                                    [(5, 2, 3)], [True]),
    "LSTMCell": (lambda: torch.nn.LSTMCell(3, 4), [(2, 3)], [True]),
    "RNN relu": (lambda: torch.nn.RNN(3, 4, nonlinearity="relu"), [(5, 2, 3)], [True]),
    "RNNCell": (lambda: torch.nn.RNNCell(3, 4), [(2, 3), (2, 4)], [True, True]),
}


@pytest.mark.parametrize("make, shapes, requires", RECURRENT.values(), ids=RECURRENT.keys())
def test_recurrent_layer_is_the_cpus(make, shapes, requires):
    """The outputs are the CPU's bits (the GRU cell computes in the CPU's
    order); the gradients may differ in the last bits, where the device's
    gradients of the matrix products and of the cell form sums in another
    order than the CPU's autograd."""
    torch.manual_seed(0)
    module = make()
    on_xpu = copy.deepcopy(module).to(DEVICE)
    inputs = [randn(*s) for s in shapes]
    expected, expected_grads = forward_backward(module, inputs, requires, "cpu", list(module.parameters()))
    got, got_grads = forward_backward(on_xpu, inputs, requires, DEVICE, list(on_xpu.parameters()))
    check(expected, got, **EXACT)
    check(expected_grads, got_grads)


def test_binary16_gru_cell():
    """The gates' products round to binary16 (as every binary16 matrix
    product here does), the cell's arithmetic computes in float from them."""
    torch.manual_seed(0)
    module = torch.nn.GRUCell(3, 4)
    on_xpu = copy.deepcopy(module).to(DEVICE, torch.float16)
    inputs = [randn(2, 3).half(), randn(2, 4).half()]
    expected, expected_grads = forward_backward(module, [t.float() for t in inputs], [True, True], "cpu",
                                                list(module.parameters()))
    got, got_grads = forward_backward(on_xpu, inputs, [True, True], DEVICE, list(on_xpu.parameters()))
    assert all(g.dtype == torch.float16 for g in got + got_grads)
    check([t.half() for t in expected + expected_grads], got + got_grads, rtol=1e-2, atol=1e-2)


# ---------------------------------------------------------------- devices

TWO_DEVICES = "^Expected all tensors to be on the same device, but found at least two devices, xpu:0 and {}!$"


def on(device, *shape):
    return torch.randn(*shape, device=device)


@pytest.mark.parametrize("other", ["xpu:1", "cpu"])
@pytest.mark.parametrize("call", [
    lambda d: F.conv1d(on("xpu:0", 2, 3, 8), on(d, 4, 3, 3)),
    lambda d: F.conv1d(on("xpu:0", 2, 3, 8), on("xpu:0", 4, 3, 3), on(d, 4)),
    lambda d: torch.ops.aten.convolution_backward_overrideable(
        on("xpu:0", 1, 4, 1, 6), on("xpu:0", 1, 3, 1, 8), on(d, 4, 3, 1, 3), [1, 1], [0, 0], [1, 1], False, [0, 0],
        1, [True, True, True]),
    lambda d: torch.ops.aten._thnn_fused_gru_cell(on("xpu:0", 2, 12), on("xpu:0", 2, 12), on(d, 2, 4)),
    lambda d: torch.ops.aten._thnn_fused_gru_cell_backward(on("xpu:0", 2, 4), on(d, 2, 20), True),
], ids=["convolution weight", "convolution bias", "convolution backward", "GRU cell",
        "GRU cell backward"])
def test_operands_on_two_devices_are_refused(call, other):
    with pytest.raises(RuntimeError, match=TWO_DEVICES.format(other)):
        call(other)
