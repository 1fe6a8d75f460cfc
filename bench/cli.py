"""What the benchmark commands share on the command line: integer arguments
that argparse refuses out of range, the limits the machine sets, and
progress lines on stderr (kept out of the reports on stdout)."""

import argparse
import os
import sys

# The commands the helper modules serve.
COMMANDS = ("bench/run.py", "bench/bench_linear.py", "bench/bench_sdp.py", "bench/bench_overhead.py")


def bounded_int(low, high=None):
    """An argparse type: an integer from `low` to `high` (no upper bound when None)."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < low or (high is not None and value > high):
            bounds = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{value} is out of range (must be {bounds})")
        return value

    return parse


def cpu_count():
    """The CPUs this process may run on (its affinity mask, which taskset or a
    container may narrow): the default thread count of the kernels'
    work-group pool, and so of the peers, which run at the pool's count."""
    return len(os.sched_getaffinity(0))


def online_cpus():
    """The machine's CPU count, the most threads --threads accepts."""
    return os.cpu_count() or 1


def memory_bytes():
    """The machine's physical memory."""
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def thread_count():
    """--threads: 1 to the machine's CPU count."""
    return bounded_int(1, online_cpus())


def threads_help():
    """The help text of --threads."""
    return ("threads for the kernels' work-group pool and for the peers (PyTorch and OpenBLAS), "
            f"1 to the machine's {online_cpus()} CPUs (default: the CPUs this process may run on, "
            f"{cpu_count()} here); the pool runs at most one thread per CPU this process may run on, so a "
            "larger count runs, and is reported, as that many, on both sides")


def working_set_mib():
    """--working-set-mib: 1 MiB up to a quarter of the memory (each contender
    holds its own copies, and the read-bandwidth buffer is as large)."""
    return bounded_int(1, max(1, memory_bytes() // 4 >> 20))


def progress(message):
    print(message, file=sys.stderr, flush=True)


def helper_module(path, doc):
    """What a helper module of the benchmarks does when run as a command: with
    -h or --help, says what it is (on stdout, status 0); with anything else,
    or nothing, says the same as an error (on stderr, status 2). It runs
    nothing either way."""
    import textwrap

    name = os.path.basename(path)
    summary = " ".join(doc.split("\n\n")[0].split())
    usage = (f"usage: import {name[:-3]}  (from the benchmark commands; {name} is not a command)\n\n"
             + textwrap.fill(f"bench/{name} is a helper module of the benchmark commands {', '.join(COMMANDS)}, "
                             f"and runs nothing itself. {summary}", 79)
             + "\n\nRun one of those commands instead; each answers --help.\n")
    args = sys.argv[1:]
    if any(arg in ("-h", "--help") for arg in args):
        sys.stdout.write(usage)
        sys.exit(0)
    given = f"arguments {' '.join(args)!r}" if args else "no arguments"
    sys.stderr.write(usage + f"{name}: error: a helper module runs nothing (given {given})\n")
    sys.exit(2)


if __name__ == "__main__":
    helper_module(__file__, __doc__)
