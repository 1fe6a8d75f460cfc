"""The module `vantrel`: initialisation (interpreter-version test, failures
as ImportError), the two bound functions' attributes, docstrings and call
errors, the checks of sdp_forward and the profiler scope's inputs."""

import os
import platform
import re
import subprocess
import sys
import textwrap
import types

import pytest
import torch

import vantrel
import xpu_host

FORWARD_DOC = "forward(arg0: torch.Tensor, arg1: torch.Tensor) -> torch.Tensor\n\nLinear forward (XPU)\n"
SDP_DOC = ("sdp_forward(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor) -> torch.Tensor\n\n"
           "SDP forward (XPU)\n")


def test_module_holds_forward_then_sdp_forward():
    assert vantrel.__doc__ is None
    standard = set(vars(types.ModuleType("m"))) | {"__file__"}
    assert [name for name in vars(vantrel) if name not in standard] == ["forward", "sdp_forward"]
    for fn in (vantrel.forward, vantrel.sdp_forward):
        assert isinstance(fn, types.BuiltinFunctionType)
        assert fn.__module__ == "vantrel"


@pytest.mark.parametrize("fn, doc", [(vantrel.forward, FORWARD_DOC), (vantrel.sdp_forward, SDP_DOC)])
def test_docstring(fn, doc):
    assert fn.__doc__ == doc


def xpu(*shape):
    return torch.zeros(*shape, dtype=torch.float16, device="xpu")


# A CPU tensor in first place would fail the body's first check: a TypeError
# instead shows that the call was refused before the body ran.
CPU = torch.zeros(1, 4096).half()
WRONG_CALLS = [
    ("forward", (CPU,), {}),
    ("forward", (CPU, CPU, CPU), {}),
    ("forward", (), {"input": CPU, "weights": CPU}),
    ("forward", (CPU,), {"arg1": CPU}),
    ("forward", (CPU, None), {}),
    ("forward", (CPU, [1.0]), {}),
    ("forward", (1, CPU), {}),
    ("sdp_forward", (CPU, CPU), {}),
    ("sdp_forward", (CPU, CPU, "v"), {}),
    ("sdp_forward", (CPU, CPU), {"v": CPU}),
]


@pytest.mark.parametrize("name, args, kwargs", WRONG_CALLS)
def test_wrong_call_is_a_type_error(name, args, kwargs, trace):
    signature = {
        "forward": "(arg0: torch.Tensor, arg1: torch.Tensor) -> torch.Tensor",
        "sdp_forward": "(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor) -> torch.Tensor",
    }[name]
    with pytest.raises(TypeError) as info:
        getattr(vantrel, name)(*args, **kwargs)
    text = str(info.value)
    assert text.startswith(name + "(): incompatible function arguments. The following argument types are supported:")
    assert "\n    1. " + signature + "\n" in text
    assert "Invoked with:" in text
    assert trace() == []


# ---------------------------------------------------------------- sdp_forward's checks


@pytest.mark.parametrize(
    "on_cpu, message",
    [("q", "q must be a XPU tensor"), ("qk", "q must be a XPU tensor"), ("k", "k must be a XPU tensor"),
     ("kv", "k must be a XPU tensor"), ("v", "v must be a XPU tensor")],
)
def test_sdp_forward_checks_devices_in_order(on_cpu, message, trace):
    tensors = {name: xpu(1, 32, 1 if name == "q" else 4, 128) for name in "qkv"}
    for name in on_cpu:
        tensors[name] = tensors[name].cpu()
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        with pytest.raises(RuntimeError, match="^" + re.escape(message)):
            vantrel.sdp_forward(tensors["q"], tensors["k"], tensors["v"])
    assert not [e for e in prof.events() if e.name == "quorv_sdp_fp16_forward"]
    assert trace() == []


# Operands of the two operators, small and random (K = 4096 blocked weights).
def _operands(name, rows=1):
    g = torch.Generator().manual_seed(0)

    def half(*shape):
        return (torch.rand(*shape, generator=g) - 0.5).half().to("xpu")

    if name == "forward":
        return [half(rows, 4096), half(1, 4096, 16)]
    return [half(1, 32, 1, 128), half(1, 32, 8, 128), half(1, 32, 8, 128)]


@pytest.mark.parametrize("grad", [0, 1, "all"], ids=["first", "second", "all"])
@pytest.mark.parametrize("name", ["forward", "sdp_forward"])
def test_backward_through_a_result_raises_naming_the_operator(name, grad):
    """Inference only: computed as without gradients, but never a constant
    to autograd; backward through the result raises, naming the operator."""
    fn = getattr(vantrel, name)
    operands = _operands(name)
    expected = fn(*operands).cpu()
    for i, t in enumerate(operands):
        t.requires_grad_(grad == "all" or grad == i)
    y = fn(*operands)
    assert y.requires_grad
    assert torch.equal(y.detach().cpu(), expected)
    with pytest.raises(RuntimeError, match=re.escape(f"vantrel.{name} has no gradient: vantrel's operators are "
                                                     "inference only")):
        (y.float() * 2).sum().backward()
    with torch.no_grad():
        assert not fn(*operands).requires_grad


@pytest.mark.parametrize("name", ["forward", "sdp_forward"])
def test_forward_mode_differentiation_is_refused(name):
    import torch.autograd.forward_ad as fwAD
    operands = _operands(name)
    with fwAD.dual_level():
        dual = fwAD.make_dual(operands[0], torch.ones_like(operands[0]))
        with pytest.raises(RuntimeError, match=re.escape(f"vantrel.{name} has no forward-mode derivative")):
            getattr(vantrel, name)(dual, *operands[1:])


def test_rows_without_a_kernel_keep_pytorchs_gradient():
    """At 9 rows forward is PyTorch's linear, with its gradients."""
    x = torch.rand(9, 100).to("xpu").requires_grad_()
    w = torch.rand(3, 100).to("xpu").requires_grad_()
    vantrel.forward(x, w).sum().backward()
    assert torch.equal(x.grad.cpu(), w.detach().cpu().sum(0).expand(9, 100))


def test_profiler_scopes_record_their_inputs():
    """forward records its input only; sdp_forward records q, k and v."""
    x, w = xpu(2, 4096), xpu(1, 4096, 16)
    q, k, v = xpu(1, 32, 1, 128), xpu(1, 32, 5, 128), xpu(1, 32, 5, 128)
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], record_shapes=True) as prof:
        vantrel.forward(x, w)
        vantrel.sdp_forward(q, k, v)
        xpu_host.synchronize()
    shapes = {e.name: e.input_shapes for e in prof.events() if e.name.startswith("quorv_")}
    assert shapes == {
        "quorv_linear_fp16_forward": [[2, 4096]],
        "quorv_sdp_fp16_forward": [[1, 32, 1, 128], [1, 32, 5, 128], [1, 32, 5, 128]],
    }


# ---------------------------------------------------------------- where a failed check reports itself

# Calls that fail a check, run in one interpreter that shows C++ error
# locations (TORCH_SHOW_CPP_STACKTRACES): each prints the line that names the
# function, file and line of the failed check.
LOCATED_CALLS = {
    "input on the CPU": ("vantrel.forward(torch.zeros(1, 4096).half(), xpu(1, 4096, 16))",
                         "linear_forward at linear_xpu_fp16:45"),
    "input not contiguous": ("vantrel.forward(xpu(4096, 2).t(), xpu(1, 4096, 16))",
                             "linear_forward at linear_xpu_fp16:45"),
    "weights on the CPU": ("vantrel.forward(xpu(1, 4096), torch.zeros(1, 4096, 16).half())",
                           "linear_forward at linear_xpu_fp16:46"),
    "weights not contiguous": ("vantrel.forward(xpu(1, 4096), xpu(1, 16, 4096).transpose(1, 2))",
                               "linear_forward at linear_xpu_fp16:46"),
    "q on the CPU": ("vantrel.sdp_forward(xpu(1, 32, 1, 128).cpu(), xpu(1, 32, 4, 128), xpu(1, 32, 4, 128))",
                     "sdp_forward at linear_xpu_fp16:56"),
    "k on the CPU": ("vantrel.sdp_forward(xpu(1, 32, 1, 128), xpu(1, 32, 4, 128).cpu(), xpu(1, 32, 4, 128))",
                     "sdp_forward at linear_xpu_fp16:57"),
    "v on the CPU": ("vantrel.sdp_forward(xpu(1, 32, 1, 128), xpu(1, 32, 4, 128), xpu(1, 32, 4, 128).cpu())",
                     "sdp_forward at linear_xpu_fp16:58"),
    "BFloat16": ("vantrel.forward(xpu(2, 4096).bfloat16(), xpu(1, 4096, 16).bfloat16())",
                 "operator() at linear_xpu_kernel_fp16_esimd:459"),
}


@pytest.fixture(scope="module")
def check_locations():
    script = textwrap.dedent("""
        import sys, torch, vantrel
        def xpu(*shape):
            return torch.zeros(*shape, dtype=torch.float16, device="xpu")
        for label, call in zip(sys.argv[1::2], sys.argv[2::2]):
            try:
                eval(call)
            except RuntimeError as e:
                located = [l for l in str(e).splitlines() if l.startswith("Exception raised from ")]
                print(label + "|" + (located[0][len("Exception raised from "):] if located else ""))
            else:
                print(label + "|no error")
    """)
    args = [a for label, (call, _) in LOCATED_CALLS.items() for a in (label, call)]
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vantrel.__file__), os.path.dirname(xpu_host.__file__)] + sys.path))
    result = subprocess.run([sys.executable, "-c", script] + args, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return dict(line.split("|", 1) for line in result.stdout.splitlines())


@pytest.mark.parametrize("label", list(LOCATED_CALLS))
def test_failed_check_names_its_function_file_and_line(label, check_locations):
    assert check_locations[label].startswith(LOCATED_CALLS[label][1] + " (most recent call first)")


# ---------------------------------------------------------------- initialisation

# Runs in a fresh interpreter: imports torch, rewrites the start of one C-API
# function of the running interpreter with the given x86-64 code, then imports
# vantrel and prints the outcome. Exits with 77 where code cannot be patched.
PATCHED_IMPORT = textwrap.dedent("""
    import ctypes, mmap, sys
    import torch

    def patch(symbol, code):
        fn = ctypes.cast(getattr(ctypes.pythonapi, symbol), ctypes.c_void_p).value
        if ctypes.string_at(fn, 4) == b"\\xf3\\x0f\\x1e\\xfa":
            fn += 4  # keep the endbr64 landing pad
        libc = ctypes.CDLL(None)
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        page = fn & ~(mmap.PAGESIZE - 1)
        if libc.mprotect(page, 2 * mmap.PAGESIZE, 7) != 0:
            sys.exit(77)
        ctypes.memmove(fn, code, len(code))

    version = ctypes.create_string_buffer(sys.argv[2].encode())
    if sys.argv[1] == "Py_GetVersion":
        # mov rax, <address of the fake version string>; ret
        patch("Py_GetVersion", b"\\x48\\xb8" + ctypes.addressof(version).to_bytes(8, "little") + b"\\xc3")
    else:
        # xor eax, eax; ret: the function fails without setting an error
        patch(sys.argv[1], b"\\x31\\xc0\\xc3")
    try:
        import vantrel
    except ImportError as e:
        print("ImportError: " + str(e))
    else:
        print("imported: " + ", ".join(n for n in vars(vantrel) if not n.startswith("__")))
""")


def import_patched(symbol, version=""):
    if platform.machine() != "x86_64":
        pytest.skip("the interpreter is patched with x86-64 code")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vantrel.__file__), os.path.dirname(xpu_host.__file__)] + sys.path))
    result = subprocess.run([sys.executable, "-c", PATCHED_IMPORT, symbol, version], env=env,
                            capture_output=True, text=True, timeout=120)
    if result.returncode == 77:
        pytest.skip("this system does not allow patching code")
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("version", ["3.11", "3.11.9 (main, Jan 1 2025, 00:00:00) [GCC 12.2.0]", "3.11+",
                                     "3.11 (custom)", "3.11a7"])
def test_interpreter_3_11_is_accepted(version):
    assert import_patched("Py_GetVersion", version) == "imported: forward, sdp_forward"


@pytest.mark.parametrize("version", ["3.110", "3.12.0 (main, Oct 2 2023, 00:00:00) [GCC 12.2.0]", "3.1",
                                     "2.7.18", "3.10.12", ""])
def test_other_interpreter_is_refused(version):
    assert import_patched("Py_GetVersion", version) == (
        "ImportError: Python version mismatch: module was compiled for Python 3.11, "
        "but the interpreter version is incompatible: " + version + ".")


def test_failed_module_creation_is_an_import_error():
    """The interpreter expects NULL with an error set, not an escaping C++ exception."""
    assert import_patched("PyModule_Create2") == (
        "ImportError: Internal error in module_::create_extension_module()")
