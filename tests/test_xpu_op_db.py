"""PyTorch's own operator database on the XPU device: for every operator of
PyTorch 1.13's op_db and foreach databases, its first samples run out of
place, in place (where the operator has an in-place variant), into empty
out= tensors (where it has an out= form; the operator resizes them) and
through backward (where it supports autograd), on the CPU and on xpu, and
must give equal results, bit for bit (NaNs equal), equal inputs (out=
tensors included) afterwards, and results on xpu.

Each (operator, sample, variant) is a phase. A phase fails as

    wrong value, wrong device, in-place no-op (an input the CPU run wrote is
    unchanged on xpu), wrong aliasing (a result that shares storage with
    other inputs on xpu than on the CPU), crash (the worker
    process died), hang (no result in PHASE_LIMIT seconds), error (xpu
    raised where the CPU computed), not refused (xpu computed where the CPU
    raised).

Both sides raising passes. Sparse layouts are left out of the samples, and
an xpu error about a sparse layout (an operator that makes one) is allowed:
the device has no sparse kernels and keeps PyTorch's refusal. Random
operators (those whose CPU result changes with the seed, and the ones known
to be random or to return uninitialised memory) compare types, shapes and
devices only.

The phases run in worker processes (isolated.py), so a crash or a hang
fails its operator by name and the sweep goes on. Run as a script
(`python3 tests/test_xpu_op_db.py [op ...]`, with VANTREL_BUILD or
build/python as for the tests) it prints the same report for all operators
or those named, and then the failing operators by class.
"""

import os
import sys
import time
from collections import Counter

import pytest
import torch

TESTS = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 3          # the first samples of each operator
PHASE_LIMIT = 30     # seconds; a phase takes milliseconds
WORKERS = min(8, os.cpu_count() or 1)

# Known random operators, and operators that return uninitialised memory;
# the sweep also treats as random any phase whose CPU result changes with
# the seed.
RANDOM = {
    "bernoulli", "normal", "normal.number_mean", "uniform", "exponential", "geometric", "cauchy",
    "log_normal", "random_", "multinomial", "rand_like", "randn_like", "randint_like", "randint",
    "randn", "rand", "randperm", "nn.functional.dropout", "nn.functional.dropout2d",
    "nn.functional.dropout3d", "nn.functional.alpha_dropout", "nn.functional.feature_alpha_dropout",
    "nn.functional.feature_alpha_dropout.with_train", "nn.functional.feature_alpha_dropout.without_train",
    "nn.functional.rrelu", "empty", "empty_like", "new_empty", "new_empty_strided", "empty_strided",
}
# Operators whose gradient PyTorch 1.13 computes into uninitialised memory
# on the CPU itself (as_strided_scatter's gradient of its input leaves the
# elements outside the scattered view unwritten): compared as random there.
UNINITIALISED_GRADIENT = {"as_strided_scatter"}
# Positional arguments (after the input) that PyTorch requires on the CPU
# whatever the input's device, as on a GPU.
KEEP_ON_CPU = {"tensor_split": (0,)}
DTYPES = [torch.float32, torch.float64, torch.complex64, torch.int64, torch.int32, torch.bool]

XPU0 = torch.device("xpu", 0)
_db = None
_FOREACH = {}  # foreach operator name: its database (unary, binary, ...)


# --- the worker side (isolated.py) -------------------------------------------

def prepare():
    """The operator database, imported once before the workers start. It
    imports `expecttest`, which Debian does not package: support/ holds a
    stand-in with the two names the import needs."""
    global _db
    sys.path.insert(0, os.path.join(TESTS, "support"))
    from torch.testing._internal import common_methods_invocations as cmi
    ops = list(cmi.op_db)
    for name in ("foreach_unary_op_db", "foreach_binary_op_db", "foreach_pointwise_op_db",
                 "foreach_minmax_op_db", "foreach_reduce_op_db"):
        ops.extend(getattr(cmi, name))
    _db = {}
    for db in ("unary", "binary", "pointwise", "minmax", "reduce"):
        for op in getattr(cmi, f"foreach_{db}_op_db"):
            _FOREACH[op.name] = db
    for op in ops:
        key = op.name + (f".{op.variant_test_name}" if op.variant_test_name else "")
        _db.setdefault(key, op)


def units():
    return list(_db)


def setup_worker():
    import xpu_host  # noqa: F401  (registers the device)
    torch.set_num_threads(1)  # the workers share the cores


def _dtype(op):
    supported = op.supported_dtypes("cpu")
    for d in DTYPES:
        if d in supported:
            return d
    return sorted(supported, key=str)[0] if supported else None


def _is_sparse(sample):
    found = []
    for t in _tensors((sample.input, sample.args, sample.kwargs)):
        found.append(t.layout != torch.strided)
    layouts = [v for v in sample.kwargs.values() if isinstance(v, torch.layout)]
    return any(found) or any(v != torch.strided for v in layouts)


def _tensors(obj):
    from xpu_compare import tensors_of
    return tensors_of(obj)


def _copy(obj, device, grad=False, keep=()):
    """obj (input, args, kwargs) with every tensor copied to device
    (requiring grad where the original does, if grad), except the positional
    arguments numbered in keep, which PyTorch requires on the CPU; a device
    that the sample asks for is moved there too."""
    def move(t):
        c = t.detach().clone() if device == "cpu" else t.detach().to(device)
        return c.requires_grad_(grad and t.requires_grad)

    def walk(o, key=None):
        if isinstance(o, torch.Tensor):
            return move(o)
        if isinstance(o, torch.device) or (isinstance(o, str) and o.split(":")[0] == "cpu"):
            return torch.device(device) if torch.device(o).type == "cpu" else o
        if isinstance(o, dict):
            return {k: walk(v, k) for k, v in o.items()}
        if isinstance(o, tuple) and hasattr(o, "_fields"):
            return type(o)(*(walk(v) for v in o))
        if isinstance(o, (list, tuple)):
            return type(o)(walk(v) for v in o)
        return o
    inp, args, kwargs = obj
    args = tuple(_copy_cpu(a) if i in keep else walk(a) for i, a in enumerate(args))
    return walk(inp), args, walk(kwargs)


def _copy_cpu(a):
    return a.clone() if isinstance(a, torch.Tensor) else a


def _call(fn, args, seed):
    torch.manual_seed(seed)
    inp, a, kw = args
    return fn(inp, *a, **kw)


def _outcome(fn, args, seed):
    try:
        return _call(fn, args, seed), None
    except Exception as e:  # noqa: BLE001
        return None, e


def _line(e):
    text = str(e).strip().splitlines()
    line = f"{type(e).__name__}: {text[0] if text else ''}"
    return line if len(line) <= 240 else line[:237] + "..."


def _phase(op, key, sample, variant):
    from xpu_compare import compare_inputs, compare_values
    random = key in RANDOM or op.name in RANDOM or (variant == "backward" and op.name in UNINITIALISED_GRADIENT)
    process = sample.output_process_fn_grad

    def forward(args, seed, fn):
        return _outcome(fn, args, seed)

    def backward(args, seed):
        out, err = forward(args, seed, op)
        if err is not None:
            return None, err
        out = process(out)
        outs = [t for t in _tensors(out) if t.requires_grad]
        ins = [t for t in _tensors(args) if t.requires_grad]
        if not outs or not ins:
            return None, None
        torch.manual_seed(1234)
        grads = [torch.randn(o.shape, dtype=o.dtype).to(o.device) for o in outs]
        try:
            return list(torch.autograd.grad(outs, ins, grads, allow_unused=True)), None
        except Exception as e:  # noqa: BLE001
            return None, e

    def run():
        base = (sample.input, sample.args, sample.kwargs)
        fn = op.get_inplace() if variant == "inplace" else op
        if variant == "out":
            # Empty out= tensors of the result's types: the operator resizes them.
            ref, err = _outcome(op, _copy(base, "cpu"), 0)
            if err is not None or not all(isinstance(r, torch.Tensor) for r in (
                    ref if isinstance(ref, (tuple, list)) else [ref])):
                return None  # no out= form to compare
            empty = [torch.empty(0, dtype=r.dtype) for r in (ref if isinstance(ref, (tuple, list)) else [ref])]
            base = (base[0], base[1], dict(base[2], out=tuple(empty) if isinstance(ref, (tuple, list)) else empty[0]))

        def side(device, seed):
            args = _copy(base, device, grad=variant == "backward", keep=KEEP_ON_CPU.get(op.name, ()))
            if variant == "backward":
                res, err = backward(args, seed)
            else:
                res, err = forward(args, seed, fn)
            return args, res, err

        before = [t.detach().clone() for t in _tensors(_copy(base, "cpu"))]
        devices = [t.device for t in _tensors(_copy(base, XPU0, keep=KEEP_ON_CPU.get(op.name, ())))]
        cpu_args, cpu_res, cpu_err = side("cpu", 0)
        is_random = random
        if not is_random and cpu_err is None:
            _, again, again_err = side("cpu", 1)
            is_random = again_err is not None or compare_values(cpu_res, again, torch.device("cpu")) is not None
        try:
            xpu_args, xpu_res, xpu_err = side("xpu", 0)
        except Exception as e:  # noqa: BLE001 (moving the sample to xpu)
            xpu_args, xpu_res, xpu_err = None, None, e
        if xpu_err is not None:
            if cpu_err is not None:
                return None
            if "sparse" in _line(xpu_err).lower():  # the first line: not a list of backends
                # An operator that makes a sparse layout: refused, as PyTorch does.
                return {"class": "sparse, refused", "message": _line(xpu_err), "allowed": True}
            return {"class": "error", "message": _line(xpu_err)}
        if cpu_err is not None:
            return {"class": "not refused", "message": f"the CPU raised {_line(cpu_err)}"}
        failure = compare_values(cpu_res, xpu_res, XPU0, values=not is_random, rtol=0, atol=0)
        if failure is not None:
            return failure
        cpu_in, xpu_in = _tensors(cpu_args), _tensors(xpu_args)
        if variant != "backward":
            failure = _compare_aliasing(_tensors(cpu_res), cpu_in, _tensors(xpu_res), xpu_in)
            if failure is not None:
                return failure
        if is_random:  # what it wrote is random too: only that it wrote where the CPU did
            for i, (b, c, x) in enumerate(zip(before, cpu_in, xpu_in)):
                if x.device != devices[i]:
                    return {"class": "wrong device", "message": f"input {i} is now on {x.device}"}
                if not torch.equal(b, c.detach()) and torch.equal(b, x.detach().cpu()):
                    return {"class": "in-place no-op", "message": f"input {i} is unchanged on xpu; the CPU run wrote it"}
            return None
        return compare_inputs(before, cpu_in, xpu_in, devices, rtol=0, atol=0)
    return run


def _foreach_samples(op, dtype, grad):
    """1.13's foreach databases give only the tensor list (their tests add
    the other arguments by kind): the samples here are those calls."""
    from torch.testing._internal.opinfo.core import SampleInput

    def lst():
        return [t.requires_grad_(grad) for t in op.sample_inputs_func(op, "cpu", dtype, 3)]
    kind = _FOREACH[op.name]
    if kind == "unary":
        return [SampleInput(lst())]
    if kind == "binary":
        return [SampleInput(lst(), args=(lst(),)), SampleInput(lst(), args=(2.5,)),
                SampleInput(lst(), args=([1.5, -2.0, 0.5],))]
    if kind == "pointwise":
        return [SampleInput(lst(), args=(lst(), lst()), kwargs={"value": 0.5}),
                SampleInput(lst(), args=(lst(), lst(), [1.5, -2.0, 0.5]))]
    if kind == "minmax":
        return [SampleInput(lst(), args=(lst(),))]
    return [SampleInput(lst()), SampleInput(lst(), kwargs={"ord": 1})]


def _storage(t):
    ptr = t.storage().data_ptr()
    return ptr if ptr else None  # nothing allocated: aliases nothing


def _aliases(results, inputs):
    stores = [_storage(t) for t in inputs]
    return [sorted(j for j, p in enumerate(stores) if p is not None and p == _storage(r)) for r in results]


def _compare_aliasing(cpu_res, cpu_in, xpu_res, xpu_in):
    """A result shares storage with exactly the inputs it shares storage with
    on the CPU: a view of an input there (views, in-place variants returning
    their input, out= arguments) is a view of the same input on xpu, so that
    writes through it reach the input; a new tensor there is a new tensor on
    xpu, so that writes through it leave the inputs alone (pixel_shuffle by
    1, say, whose composite for other devices returns a view)."""
    for k, (c, x) in enumerate(zip(_aliases(cpu_res, cpu_in), _aliases(xpu_res, xpu_in))):
        if c != x:
            return {"class": "wrong aliasing",
                    "message": f"result tensor {k} shares storage with inputs {x} on xpu, {c} on the CPU"}
    return None


def phases(key):
    """Per dtype (the preferred one, and complex64 too where the operator
    takes it: conjugate views come from complex operators), per sample:
    out of place, in place, backward."""
    op = _db[key]
    first = _dtype(op)
    if first is None:
        return []
    dtypes = [first] + ([torch.complex64] if first != torch.complex64
                        and torch.complex64 in op.supported_dtypes("cpu") else [])
    out = []
    for dtype in dtypes:
        grad = op.supports_autograd and dtype in op.supported_backward_dtypes("cpu")
        torch.manual_seed(0)
        samples = []
        made = (_foreach_samples(op, dtype, grad) if op.name in _FOREACH
                else op.sample_inputs("cpu", dtype, requires_grad=grad))
        for s in made:
            if not _is_sparse(s):
                samples.append(s)
            if len(samples) == SAMPLES:
                break
        name = str(dtype).replace("torch.", "")
        for i, s in enumerate(samples):
            out.append((f"{name} sample {i} out of place", _phase(op, key, s, "forward")))
            if op.get_inplace() is not None:
                out.append((f"{name} sample {i} in place", _phase(op, key, s, "inplace")))
            if op.supports_out:
                out.append((f"{name} sample {i} out=", _phase(op, key, s, "out")))
            if grad:
                out.append((f"{name} sample {i} backward", _phase(op, key, s, "backward")))
    return out


# --- the report ---------------------------------------------------------------

def sweep(ops=()):
    """Runs the sweep (all operators, or those named); returns the report
    lines, the counts of failing phases by class, and the number of phases."""
    import isolated
    import xpu_host  # where the built modules are
    results, stderr = isolated.run("test_xpu_op_db", list(ops), PHASE_LIMIT, WORKERS,
                                   [TESTS, os.path.dirname(xpu_host.__file__)])
    allowed = Counter(r["unit"] for r in results if r["failure"] is not None and r["failure"].get("allowed"))
    failed = [r for r in results if r["failure"] is not None and not r["failure"].get("allowed")]
    counts = Counter(r["failure"]["class"] for r in failed)
    by_op = {}
    for r in failed:
        by_op.setdefault(r["unit"], []).append(r)
    lines = []
    for unit in sorted(by_op):
        first = by_op[unit][0]
        classes = Counter(r["failure"]["class"] for r in by_op[unit])
        lines.append(f"{unit}: {first['failure']['class']} ({first['phase']}): {first['failure']['message']}"
                     + (f"  [{', '.join(f'{c} {n}' for c, n in sorted(classes.items()))}]"
                        if len(by_op[unit]) > 1 else ""))
    return lines, counts, len(results), by_op, allowed, stderr


def summary(counts, phases_run, by_op, allowed=None):
    ops_failing = len(by_op)
    refused = sum(allowed.values()) if allowed else 0
    failing = ", ".join(f"{c} {n}" for c, n in sorted(counts.items())) or "none"
    return (f"{phases_run} phases, {phases_run - sum(counts.values()) - refused} equal"
            + (f", {refused} sparse refused" if refused else "")
            + f"; failing: {failing} (in {ops_failing} operators)")


@pytest.mark.timeout(900)
def test_op_db_sweep():
    lines, counts, phases_run, by_op, allowed, stderr = sweep()
    assert phases_run > 0, stderr[-3000:]
    if lines:
        pytest.fail("\n".join(lines + [summary(counts, phases_run, by_op, allowed)]), pytrace=False)


if __name__ == "__main__":
    sys.path.insert(0, TESTS)
    build = os.environ.get("VANTREL_BUILD")
    sys.path.insert(0, os.path.join(os.path.abspath(build), "python") if build
                    else os.path.join(os.path.dirname(TESTS), "build", "python"))
    start = time.monotonic()
    lines, counts, phases_run, by_op, allowed, _ = sweep(sys.argv[1:])
    print("\n".join(lines))
    print(summary(counts, phases_run, by_op, allowed) + f"; {time.monotonic() - start:.0f} s")
    if allowed:
        print(f"\nsparse layouts refused, as allowed ({sum(allowed.values())} phases):\n  "
              + " ".join(f"{op} {n}" for op, n in sorted(allowed.items())))
    for cls in sorted(counts):
        ops = sorted({r["unit"] for rs in by_op.values() for r in rs if r["failure"]["class"] == cls})
        print(f"\n{cls} ({counts[cls]} phases, {len(ops)} operators):\n  " + " ".join(ops))
