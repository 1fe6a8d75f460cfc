"""A process forked after the device was used: its child has no queue
workers and no work-group pool. Whatever the child does, it must finish (its
device use either works or raises the fork error) and it can always exit.

Each case runs in a fresh interpreter that uses the device, leaves work in
flight, forks and waits for its child with a deadline."""

import os
import subprocess
import sys
import textwrap

import pytest

import vantrel
import xpu_host

DEADLINE = 20  # seconds for the child; the parent's work in flight takes 0.3

SCRIPT = textwrap.dedent("""
    import multiprocessing, os, signal, sys, time
    import torch, vantrel, xpu_host

    USE_BEFORE_FORK = {use_before_fork}
    DEADLINE = {deadline}

    def operands():
        x = torch.ones(1, 4096, dtype=torch.float16, device="xpu")
        w = torch.full((64, 4096, 16), 0.5, dtype=torch.float16, device="xpu")  # 64 groups: the pool runs them
        return x, w

    def product(_):
        x, w = operands()
        return vantrel.forward(x, w).cpu()[0, 0].item()

    def outcome(action):
        try:
            action()
        except RuntimeError as e:
            text = str(e)
            return "fork error" if "fork" in text and "spawn" in text else "other error: " + text
        return "ok"

    def free_then_synchronize():
        global t
        del t
        xpu_host.synchronize()

    def forward_to_cpu():
        assert vantrel.forward(x, w).cpu()[0, 0].item() == 2048

    def drop_one_tensor_and_exit():
        global t
        live = xpu_host.live_allocations()
        del t
        # The parent's memory is left alone: nothing is freed in the child.
        print("live after drop:", "same" if xpu_host.live_allocations() == live else "changed", flush=True)
        sys.exit(0)  # a normal exit, through the interpreter's and the runtime's exit hooks

    def fork_pool():
        with multiprocessing.get_context("fork").Pool(2) as pool:
            assert pool.map(product, range(4), chunksize=1) == [2048.0] * 4

    if USE_BEFORE_FORK:
        x, w = operands()
        t = torch.arange(1024, dtype=torch.float32, device="xpu")
        vantrel.forward(x, w).cpu()
        vantrel.forward(x, w)
        xpu_host._test_delayed_read(t, 0.3)  # still in flight when the child starts
    case = sys.argv[1]
    if case == "fork_pool":
        # The pool's workers are the forked children; the pool reports their errors here.
        signal.alarm(DEADLINE)
        print("outcome:", outcome(fork_pool), flush=True)
        sys.exit(0)

    pid = os.fork()
    if pid == 0:
        signal.alarm(DEADLINE)  # a hung child dies of SIGALRM instead of hanging the test
        if not USE_BEFORE_FORK:
            x, w = operands()
            t = torch.arange(1024, dtype=torch.float32, device="xpu")
        print("outcome:", outcome(globals()[case]), flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print("child:", "exited " + str(os.WEXITSTATUS(status)) if os.WIFEXITED(status)
          else "killed by signal " + str(os.WTERMSIG(status)), flush=True)
    xpu_host.synchronize()  # the parent's own work is unharmed
""")


def run(case, use_before_fork):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vantrel.__file__), os.path.dirname(xpu_host.__file__)] + sys.path))
    script = SCRIPT.format(use_before_fork=use_before_fork, deadline=DEADLINE)
    result = subprocess.run([sys.executable, "-c", script, case], env=env, capture_output=True, text=True,
                            timeout=3 * DEADLINE)
    return result


# (case, what the child reports when the device was used before the fork)
CASES = [
    ("free_then_synchronize", ["outcome: fork error"]),
    ("forward_to_cpu", ["outcome: fork error"]),
    ("drop_one_tensor_and_exit", ["live after drop: same"]),
    ("fork_pool", ["outcome: fork error"]),
]


@pytest.mark.parametrize("case, reported", CASES, ids=[c[0] for c in CASES])
def test_child_of_a_used_device_finishes_or_raises_the_fork_error(case, reported):
    result = run(case, use_before_fork=True)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert [line for line in lines if not line.startswith("child:")] == reported, result.stderr
    if case != "fork_pool":
        assert "child: exited 0" in lines, result.stdout + result.stderr


@pytest.mark.parametrize("case", ["free_then_synchronize", "forward_to_cpu", "fork_pool"])
def test_child_forked_before_first_use_has_a_working_device(case):
    """No queue existed at the fork: the child brings up its own and works."""
    result = run(case, use_before_fork=False)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "outcome: ok" in result.stdout.splitlines(), result.stdout + result.stderr
