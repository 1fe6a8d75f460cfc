"""Comparison of one computation run on the CPU and on the XPU device: its
results (values, dtypes, devices) and every input tensor afterwards, since an
operator may write an argument it does not declare. Used by the operator
table (test_xpu_operators.py) and the operator database sweep
(test_xpu_op_db.py), inside their worker processes.

A failure is a dict: "class" is one of

    "wrong device"  a result or an input that is not on the expected device
    "in-place no-op"  an input the CPU run wrote is unchanged on xpu
    "wrong value"   a result or input that differs (value, dtype, shape, type)

and "message" says where (the path of the value in the result: [0].grad ...)."""

import math

import torch


class Host:
    """Marks a value that both runs return on the CPU (the result of .cpu())."""

    def __init__(self, value):
        self.value = value


def map_tensors(obj, fn):
    """obj with every tensor replaced by fn(tensor), through tuples, lists
    and dicts (named tuples keep their type)."""
    if isinstance(obj, torch.Tensor):
        return fn(obj)
    if isinstance(obj, tuple) and hasattr(obj, "_fields"):
        return type(obj)(*(map_tensors(v, fn) for v in obj))
    if isinstance(obj, (list, tuple)):
        return type(obj)(map_tensors(v, fn) for v in obj)
    if isinstance(obj, dict):
        return {k: map_tensors(v, fn) for k, v in obj.items()}
    return obj


def leaves(obj, path="", on_host=False):
    """(path, value, expected on the CPU) for every leaf of a result."""
    if isinstance(obj, Host):
        yield from leaves(obj.value, path, True)
    elif isinstance(obj, torch.Tensor):
        yield path, obj, on_host
    elif isinstance(obj, (list, tuple)):
        if hasattr(obj, "_fields"):
            for name, v in zip(obj._fields, obj):
                yield from leaves(v, f"{path}.{name}", on_host)
        else:
            for i, v in enumerate(obj):
                yield from leaves(v, f"{path}[{i}]", on_host)
    elif isinstance(obj, dict):
        for k, v in obj.items():
            yield from leaves(v, f"{path}[{k!r}]", on_host)
    else:
        yield path, obj, on_host


def _kind(v):
    return "tensor" if isinstance(v, torch.Tensor) else type(v).__name__


def _equal_plain(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, complex) and isinstance(b, complex):
        return _equal_plain(a.real, b.real) and _equal_plain(a.imag, b.imag)
    return a == b


def compare_values(cpu, xpu, device, values=True, what="result", rtol=None, atol=None):
    """None when xpu (from the XPU run) matches cpu (from the CPU run), else
    a failure. Tensors of the XPU run must be on `device` (except inside
    Host); with values=False only their type, dtype, shape and device count
    (random results)."""
    cpu_leaves, xpu_leaves = list(leaves(cpu)), list(leaves(xpu))
    if [(p, _kind(v)) for p, v, _ in cpu_leaves] != [(p, _kind(v)) for p, v, _ in xpu_leaves]:
        return {"class": "wrong value",
                "message": f"{what}: structure {[(p, _kind(v)) for p, v, _ in xpu_leaves][:6]} on xpu, "
                           f"{[(p, _kind(v)) for p, v, _ in cpu_leaves][:6]} on the CPU"}
    # Devices first: a result on the wrong device is that fault, whatever its value.
    for (path, x, on_host) in xpu_leaves:
        if isinstance(x, torch.Tensor):
            want = torch.device("cpu") if on_host else device
            if x.device != want:
                return {"class": "wrong device", "message": f"{what}{path} is on {x.device}, expected {want}"}
    for (path, c, _), (_, x, _) in zip(cpu_leaves, xpu_leaves):
        if isinstance(c, torch.Tensor):
            if (c.dtype, c.shape, c.layout) != (x.dtype, x.shape, x.layout):
                return {"class": "wrong value",
                        "message": f"{what}{path}: {x.dtype} {tuple(x.shape)} {x.layout} on xpu, "
                                   f"{c.dtype} {tuple(c.shape)} {c.layout} on the CPU"}
            if values:
                try:
                    torch.testing.assert_close(x.cpu() if x.layout == torch.strided else x, c,
                                               rtol=rtol, atol=atol, equal_nan=True,
                                               check_device=False, check_stride=False)
                except AssertionError as e:
                    lines = [ln.strip() for ln in str(e).splitlines() if ln.strip()]
                    return {"class": "wrong value", "message": f"{what}{path}: " + " ".join(lines[:3])}
        elif values and not _equal_plain(c, x):
            return {"class": "wrong value", "message": f"{what}{path}: {x!r} on xpu, {c!r} on the CPU"}
    return None


def compare_inputs(before, cpu, xpu, devices, rtol=None, atol=None):
    """Every input tensor after the runs: cpu and xpu are the inputs of the
    two runs afterwards, before the inputs' values before either ran, devices
    where the XPU run's inputs belong (all lists, in the same order). An XPU
    input that kept its value where the CPU run changed it is an in-place
    no-op."""
    for i, (b, c, x, d) in enumerate(zip(before, cpu, xpu, devices)):
        if x.device != d:
            return {"class": "wrong device", "message": f"input {i} is now on {x.device}, expected {d}"}
        failure = compare_values(c.detach(), x.detach(), x.device, what=f"input {i}", rtol=rtol, atol=atol)
        if failure is not None:
            if compare_values(b, x.detach(), x.device) is None and compare_values(b, c.detach(), c.device) is not None:
                return {"class": "in-place no-op",
                        "message": f"input {i} is unchanged on xpu; the CPU run wrote it"}
            return failure
    return None


def tensors_of(obj):
    """The tensors in obj (through lists, tuples, dicts), in order."""
    found = []
    map_tensors(obj, lambda t: found.append(t) or t)
    return found
