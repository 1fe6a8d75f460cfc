"""What the benchmarks share: where the modules are, timing, the working set
that keeps operands out of the caches, the machine's read bandwidth, the
kernels' arithmetic ceilings and the thread count of the peers' BLAS."""

import ctypes
import math
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("VANTREL_BUILD", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(BUILD, "python"))


def _without_modules():
    """Without the built modules (or PyTorch), a benchmark cannot run: it says
    which command builds them and exits 1. Its --help needs neither: the
    modules are replaced by empty ones, so that the command's own parser can
    print its usage and exit before anything runs."""
    import importlib.util
    import types

    missing = [name for name in ("torch", "vantrel", "xpu_host") if importlib.util.find_spec(name) is None]
    if not missing:
        return
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        if "torch" in missing:  # the parsers name PyTorch's types: fall back to the command's own text
            print(sys.modules["__main__"].__doc__)
            sys.exit(0)
        for name in missing:
            sys.modules[name] = types.ModuleType(name)
        return
    where = os.path.join(BUILD, "python")
    build = "scripts/install-deps.sh, then scripts/build.sh release" if "torch" in missing else "scripts/build.sh release"
    print(f"{os.path.basename(sys.argv[0])}: {', '.join(missing)} not found (modules looked for in {where}); "
          f"build them with {build} (or set VANTREL_BUILD to a build folder), and run the benchmarks with "
          "Debian's /usr/bin/python3", file=sys.stderr)
    sys.exit(1)


_without_modules()

import torch  # noqa: E402  (PyTorch first: the modules link against it)


def call_times(fn, reps):
    """Wall times of `reps` calls after one warm-up call."""
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def median_seconds(fn, reps):
    """Median wall time of `reps` calls after one warm-up call."""
    # The other contenders' worker threads spin for a while after their last
    # call: let them go idle so that they take no core from this one.
    time.sleep(0.3)
    return statistics.median(call_times(fn, reps))


def fastest_seconds(fn, reps):
    """Shortest wall time of `reps` calls after one warm-up call."""
    return min(call_times(fn, reps))


def default_working_set():
    """Twice the largest CPU cache, at least 1 GiB."""
    largest = 0
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        for entry in os.listdir(base):
            with open(os.path.join(base, entry, "size")) as f:
                text = f.read().strip()
            scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
            largest = max(largest, int(text.rstrip("KMG")) * scale)
    except (OSError, ValueError):
        pass
    return max(2 * largest, 1 << 30)


def copies(tensors, working_set):
    """`tensors` (a tuple) and enough clones of it to fill the working set, so
    that cycling through them reads every operand from memory, as a model's
    decoding step does, rather than from a cache the previous call filled."""
    size = sum(t.numel() * t.element_size() for t in tensors)
    count = max(1, math.ceil(working_set / max(1, size)))
    return [tensors] + [tuple(t.clone() for t in tensors) for _ in range(count - 1)]


def read_bandwidth(threads, working_set, reps=9):
    """Bytes per second that `threads` threads read from memory, the fastest
    of `reps` passes (a ceiling: others on the machine can only slow a pass):
    the build's read_bandwidth tool (wide vector loads over a buffer of the
    working-set size), or PyTorch's sum over such a buffer when the tool is
    missing."""
    tool = os.path.join(BUILD, "read_bandwidth")
    if os.path.exists(tool):
        out = subprocess.run([tool, str(threads), str(working_set >> 20), str(reps)],
                             check=True, capture_output=True, text=True).stdout
        return float(out.strip()) * 1e9
    buf = torch.ones(working_set // 4, dtype=torch.float32)
    return buf.numel() * 4 / fastest_seconds(lambda: buf.sum(), reps)


def arithmetic_ceilings(threads, kernel=None):
    """The kernels' arithmetic ceilings on this machine, in bytes per second
    of the operands each kernel reads, from the build's arith_ceiling tool
    (the kernel's exact arithmetic as a plain loop over `threads` threads,
    operands in cache), with the CPU model and the binary16 path ("native" or
    "converted"). Only `kernel`'s when given (a second or so): measured next
    to each case, as the read bandwidth is, since both drift with what else
    runs on the machine. None without the tool."""
    tool = os.path.join(BUILD, "arith_ceiling")
    if not os.path.exists(tool):
        return None
    args = [tool, str(threads), "5"] + ([kernel] if kernel else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    fields = {f[0]: f[1:] for f in (line.split("\t") for line in out.splitlines() if "\t" in line)}
    return {
        "cpu": fields.pop("cpu")[0],
        "binary16": fields.pop("binary16")[0],
        "bps": {name: float(f[0]) * 1e9 for name, f in fields.items()},
        # the exact form of binary16 arithmetic that was fastest for each kernel
        "form": {name: f[1] if len(f) > 1 else "" for name, f in fields.items()},
    }


def ceiling_columns(achieved_bps, read_bps, ceilings, kernel):
    """The ceiling columns of a kernel row: the arithmetic ceiling of
    `kernel` (a key of arithmetic_ceilings), the achieved fraction of each
    ceiling and of the lower one."""
    arith = ceilings["bps"].get(kernel) if ceilings else None
    lower = min(read_bps, arith) if arith else read_bps
    return {
        "kernel": kernel,
        "arith_gbs": arith / 1e9 if arith else float("nan"),
        "of_arith": achieved_bps / arith if arith else float("nan"),
        "lower_ceiling": "arithmetic" if arith and arith < read_bps else "read",
        "efficiency": achieved_bps / lower,
    }


# What each binary16 path computes with (esimd.hpp), as the reports name it.
PATHS = {
    "native": "the CPU's binary16 instructions, AVX512-FP16",
    "converted": "each operation in single precision and rounded back, 16 lanes, AVX-512",
    "f16c": "each operation in single precision and rounded back, 8 lanes, AVX2 and F16C",
    "element by element": "sycl::half's scalar operators",
}


def machine_line(ceilings):
    """One sentence naming the CPU and the binary16 path of the run (from any
    arithmetic_ceilings result)."""
    if not ceilings:
        return "arithmetic ceilings not measured (no arith_ceiling tool in the build)"
    return f"CPU: {ceilings['cpu']}; binary16 path: {ceilings['binary16']} ({PATHS.get(ceilings['binary16'], '')})"


def threads_line(asked, running):
    """The thread count of a run, and why when it is fewer than asked for."""
    if running < asked:
        return f"{running} threads ({asked} asked for; the process may run on {running} CPUs)"
    return f"{running} threads"


def percent(x):
    return "-" if x != x else f"{100 * x:.0f} %"


def set_blas_threads(threads):
    """Sets the thread count of the OpenBLAS that numpy and PyTorch use, when
    one is loaded; returns whether it was found."""
    with open("/proc/self/maps") as maps:
        libs = sorted(set(re.findall(r"/\S*libopenblas\S*\.so\S*", maps.read())))
    for lib in libs:
        try:
            ctypes.CDLL(lib).openblas_set_num_threads(int(threads))
            return True
        except (OSError, AttributeError):
            continue
    return False


def set_threads(threads):
    """One thread count for everybody: the kernels' work-group pool, PyTorch
    and OpenBLAS. The pool runs at most one thread per CPU the process may
    run on and reports what it runs; the peers get that count too, so that
    both sides run the same number of threads whatever was asked for.
    Returns the pool options to restore afterwards and the thread count that
    runs."""
    import numpy as np
    import xpu_host

    saved = xpu_host.execution_options()
    xpu_host.set_execution_options(pool_size=threads, order=saved["order"], seed=saved["seed"])
    running = xpu_host.execution_options()["pool_size"]
    if running < threads:
        import cli
        cli.progress(f"  {threads} threads asked for, {running} run: the CPUs this process may run on")
    torch.set_num_threads(running)
    np.ones(1) @ np.ones(1)  # numpy's BLAS is loaded from here on
    set_blas_threads(running)
    return saved, running
