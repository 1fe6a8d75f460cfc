"""The work-group pool of a process limited to some of the machine's CPUs
(taskset, a container's CPU set): by default it has one thread per CPU the
process may run on, a larger pool_size is reduced to that count,
get_device_properties and execution_options report the count that runs, and
oneTBB is never asked for more worker threads than it gives (it would say so
on stderr).

Each case runs in a fresh interpreter started under the affinity of the case,
since oneTBB counts the CPUs once, at its first use."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import vantrel
import xpu_host

SCRIPT = textwrap.dedent("""
    import os, sys
    import torch, vantrel, xpu_host

    pool_size, widened = int(sys.argv[1]), [int(c) for c in sys.argv[2].split(",") if c]
    if pool_size:
        xpu_host.set_execution_options(pool_size=pool_size)
    x = torch.ones(1, 4096, dtype=torch.float16, device="xpu")
    w = torch.full((64, 4096, 16), 0.5, dtype=torch.float16, device="xpu")  # 64 groups: the pool runs them

    def product():
        y = vantrel.forward(x, w)
        torch.xpu.synchronize()
        return y.cpu()[0, 0].item()

    products = [product()]
    if widened:
        os.sched_setaffinity(0, widened)  # after the pool's first use
        products.append(product())
    print(*products, torch.xpu.get_device_properties(0).multi_processor_count,
          xpu_host.execution_options()["pool_size"], flush=True)
""")

CPUS = sorted(os.sched_getaffinity(0))  # the CPUs this test may use

# (CPUs the process starts on, pool_size, CPUs it moves to after its first
# kernel, the multi_processor_count expected; execution_options reports the
# same pool_size, or 0 for the default pool)
CASES = [
    pytest.param(1, 0, 0, 1, id="1 cpu"),
    pytest.param(2, 0, 0, 2, id="2 cpus"),
    pytest.param(len(CPUS), 0, 0, len(CPUS), id="all cpus"),
    pytest.param(2, 1, 0, 1, id="2 cpus, pool_size 1"),
    # A pool set larger than the CPUs runs one thread per CPU: that is the
    # count reported (not the size asked for), and oneTBB is asked for no
    # more helpers than it has.
    pytest.param(2, 3, 0, 2, id="2 cpus, pool_size 3"),
    pytest.param(2, 8, 0, 2, id="2 cpus, pool_size 8"),
    pytest.param(1, 8, 0, 1, id="1 cpu, pool_size 8"),
    pytest.param(2, 8, len(CPUS), 2, id="2 cpus, pool_size 8, then all"),
    # The count is kept when the affinity widens later: oneTBB keeps the
    # worker limit it found at its first use.
    pytest.param(2, 0, len(CPUS), 2, id="2 cpus, then all"),
]


# Under AddressSanitizer (scripts/test-asan.sh) the child's sanitizer runtime
# says once that it cannot follow every stack switch of the work-items; that
# line is the sanitizer's own, not the pool's, and is all it may add.
SANITIZER_NOTICE = re.compile(
    r"^==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext functions.*\n", re.M)


@pytest.mark.parametrize("cpus, pool_size, widened, count", CASES)
def test_pool_follows_the_affinity_mask_and_tbb_stays_quiet(cpus, pool_size, widened, count):
    if max(cpus, widened) > len(CPUS) or (widened and widened <= cpus):
        pytest.skip(f"needs more than {len(CPUS)} CPUs")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vantrel.__file__), os.path.dirname(xpu_host.__file__)] + sys.path))
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(pool_size), ",".join(map(str, CPUS[:widened]))], env=env,
        preexec_fn=lambda: os.sched_setaffinity(0, CPUS[:cpus]), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    stderr = SANITIZER_NOTICE.sub("", result.stderr)
    reported = count if pool_size else 0
    assert (result.stdout.split(), stderr) == (["2048.0"] * (2 if widened else 1) + [str(count), str(reported)], "")


BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")

BENCH_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[2])
    import common  # the benchmarks' helpers (bench/common.py)
    import torch, xpu_host

    saved, running = common.set_threads(int(sys.argv[1]))
    print(running, torch.get_num_threads(), xpu_host.execution_options()["pool_size"],
          torch.xpu.get_device_properties(0).multi_processor_count, flush=True)
""")


# (CPUs the process runs on, --threads asked for, the threads that run)
@pytest.mark.parametrize("cpus, asked, running", [
    pytest.param(2, 2, 2, id="2 cpus, 2 threads"),
    pytest.param(2, 1, 1, id="2 cpus, 1 thread"),
    pytest.param(2, 8, 2, id="2 cpus, 8 threads"),
    pytest.param(1, 3, 1, id="1 cpu, 3 threads"),
])
def test_benchmarks_run_the_peers_at_the_pools_thread_count_and_say_so(cpus, asked, running):
    """A benchmark asked for more threads than the process may run on compares the kernels and the
    peers at the count the pool runs, reports that count, and says why on stderr."""
    if cpus > len(CPUS):
        pytest.skip(f"needs more than {len(CPUS)} CPUs")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vantrel.__file__), os.path.dirname(xpu_host.__file__)] + sys.path))
    result = subprocess.run(
        [sys.executable, "-c", BENCH_SCRIPT, str(asked), BENCH], env=env,
        preexec_fn=lambda: os.sched_setaffinity(0, CPUS[:cpus]), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == [str(running)] * 4
    notice = f"{asked} threads asked for, {running} run: the CPUs this process may run on"
    assert (notice in result.stderr) == (running < asked), result.stderr
