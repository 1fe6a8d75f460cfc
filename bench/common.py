"""What the benchmarks share: where the modules are, timing, the working set
that keeps operands out of the caches, the two ceilings (the machine's read
bandwidth and the kernels' arithmetic ceilings) measured between a kernel's
calls, and the thread count of the peers' BLAS."""

import ctypes
import math
import os
import re
import statistics
import subprocess
import sys
import time
import types

if __name__ == "__main__":
    sys.dont_write_bytecode = True  # run as a command, it leaves no compiled files in the source tree
    import cli
    cli.helper_module(__file__, __doc__)

import cli  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("VANTREL_BUILD", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(BUILD, "python"))


class _Absent(types.ModuleType):
    """Stands for a missing module until the arguments are checked: every
    attribute is another stand-in, which can also be called, so that the
    scripts' definitions (default arguments naming PyTorch's types, say) run."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Absent(f"{self.__name__}.{name}")

    def __call__(self, *args, **kwargs):
        return _Absent(f"{self.__name__}()")


MISSING = []


def _stand_in_for_missing_modules():
    """A benchmark's arguments are checked before anything else, its --help
    included, and neither needs the built modules nor PyTorch: each that is
    missing is replaced by a stand-in, so that the command's own parser runs,
    and require_modules() then ends the command."""
    import importlib.util

    MISSING.extend(name for name in ("torch", "numpy", "vantrel", "xpu_host")
                   if importlib.util.find_spec(name) is None)
    for name in MISSING:
        sys.modules[name] = _Absent(name)


def require_modules():
    """Without the built modules (or PyTorch), a benchmark cannot run: it says
    which command builds them and exits 1. Called once the arguments are
    checked."""
    if not MISSING:
        return
    where = os.path.join(BUILD, "python")
    build = ("scripts/install-deps.sh, then scripts/build.sh release" if {"torch", "numpy"} & set(MISSING)
             else "scripts/build.sh release")
    print(f"{os.path.basename(sys.argv[0])}: {', '.join(MISSING)} not found (modules looked for in {where}); "
          f"build them with {build} (or set VANTREL_BUILD to a build folder), and run the benchmarks with "
          "Debian's /usr/bin/python3", file=sys.stderr)
    sys.exit(1)


_stand_in_for_missing_modules()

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


class Passes:
    """Timed passes of a ceiling, run one at a time between a kernel's calls
    (run_pass), so that the ceiling is measured over the same stretch of
    time as the kernel, under the same load. fastest() is the fastest pass
    since the last forget(): its rate in bytes per second and the form of
    arithmetic it ran ("" where there is none). On a shared machine others
    can only slow a pass down, so the fastest is the nearest to what the
    machine can do, and a kernel shown beside it cannot honestly beat it."""

    def __init__(self):
        self.passes = []

    def run_pass(self):
        self.passes.append(self._one_pass())

    def forget(self):
        self.passes = []

    def fastest(self):
        return max(self.passes, key=lambda p: p[0])

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ServedPasses(Passes):
    """A ceiling tool of the build run with --serve: it sets its passes up
    once, prints its facts ("<name>\t<value>" lines, kept in `info`) and
    "ready", then runs one timed pass for each line it reads and answers
    "<GB/s>[\t<form>]" as soon as the pass is over. Between passes its
    threads sleep."""

    def __init__(self, args):
        super().__init__()
        self.name = os.path.basename(args[0])
        self._child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = {}
        for line in self._child.stdout:
            if line.rstrip("\n") == "ready":
                break
            key, _, value = line.rstrip("\n").partition("\t")
            self.info[key] = value
        else:
            self.close()
            raise RuntimeError(f"{self.name} ended before it was ready (status {self._child.returncode})")

    def _one_pass(self):
        self._child.stdin.write("\n")
        self._child.stdin.flush()
        line = self._child.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError(f"{self.name} ended in a pass (status {self._child.returncode})")
        gbs, _, form = line.rstrip("\n").partition("\t")
        return float(gbs) * 1e9, form

    def close(self):
        if self._child.stdin and not self._child.stdin.closed:
            self._child.stdin.close()
        self._child.wait()


class TorchReadPasses(Passes):
    """The read bandwidth without the build's tool: PyTorch's sum over a
    buffer of the working-set size, one sum a pass."""

    def __init__(self, working_set):
        super().__init__()
        self._buf = torch.ones(working_set // 4, dtype=torch.float32)
        self._buf.sum()

    def _one_pass(self):
        t0 = time.perf_counter()
        self._buf.sum()
        return self._buf.numel() * 4 / (time.perf_counter() - t0), ""


def read_passes(threads, working_set):
    """Passes of the machine's read bandwidth with `threads` threads: the
    build's read_bandwidth tool (wide vector loads over a buffer of the
    working-set size, each thread taking the next chunk as it becomes free),
    or PyTorch's sum over such a buffer when the tool is missing."""
    tool = os.path.join(BUILD, "read_bandwidth")
    if os.path.exists(tool):
        return ServedPasses([tool, "--serve", str(threads), str(working_set >> 20)])
    return TorchReadPasses(working_set)


def arithmetic_passes(threads, kernel):
    """Passes of `kernel`'s arithmetic ceiling (a name the build's
    arith_ceiling tool knows): the kernel's exact arithmetic as a plain loop
    over `threads` threads, which take its work-groups one at a time as the
    kernels' pool hands them out, operands in cache, in bytes per second of
    the operands the kernel reads; `info` names the CPU ("cpu") and the
    binary16 path ("binary16"). None without the tool."""
    tool = os.path.join(BUILD, "arith_ceiling")
    if not os.path.exists(tool):
        return None
    return ServedPasses([tool, "--serve", str(threads), kernel])


# The kernels' work-group pool polls for the next kernel for about a
# millisecond after each one: a ceiling pass waits this long after a call,
# so that the pool's threads take no core from it.
POOL_IDLE_SECONDS = 0.005


def timed_beside_ceilings(fn, reps, ceilings):
    """Wall times of `reps` calls of `fn` after one warm-up call, with one
    pass of each ceiling (a Passes, or None) after every call: each
    ceiling's fastest() is then that of the passes between the timed calls."""
    ceilings = [c for c in ceilings if c is not None]
    fn()
    for c in ceilings:
        c.run_pass()
        c.forget()
    time.sleep(0.3)  # the other contenders' threads go idle (see median_seconds)
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        time.sleep(POOL_IDLE_SECONDS)
        for c in ceilings:
            c.run_pass()
    return times


def ceiling_columns(achieved_bps, read, arith, kernel):
    """The ceiling columns of a kernel row from the fastest passes of the
    read bandwidth and of `kernel`'s arithmetic ceiling (None without the
    tool): each ceiling, the achieved fraction of each and of the lower one,
    the CPU and the binary16 path."""
    read_bps = read.fastest()[0]
    arith_bps, form = arith.fastest() if arith else (None, "")
    lower = min(read_bps, arith_bps) if arith_bps else read_bps
    return {
        "kernel": kernel,
        "read_gbs": read_bps / 1e9,
        "of_read_bw": achieved_bps / read_bps,
        "arith_gbs": arith_bps / 1e9 if arith_bps else float("nan"),
        "arith_form": form,
        "of_arith": achieved_bps / arith_bps if arith_bps else float("nan"),
        "lower_ceiling": "arithmetic" if arith_bps and arith_bps < read_bps else "read",
        "efficiency": achieved_bps / lower,
        "cpu": arith.info.get("cpu") if arith else None,
        "binary16": arith.info.get("binary16") if arith else None,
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


def of_ceiling(x):
    """A kernel's rate against a ceiling: a percentage, or "above ceiling"
    when the kernel ran faster than its ceiling, which no share can describe."""
    return "above ceiling" if x == x and x > 1 else percent(x)


def efficiency(row):
    """The efficiency column: the rate against the lower ceiling, named."""
    if row["efficiency"] > 1:
        return f"above ceiling ({row['lower_ceiling']})"
    return f"{percent(row['efficiency'])} ({row['lower_ceiling']})"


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
