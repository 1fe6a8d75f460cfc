"""forward (the linear operator) for M = 1 and 8 rows with K = 4096 and
N = 4096 or 11008, and K = 11008 with N = 4096, against PyTorch's and numpy's
float32 products on the CPU, the machine's read bandwidth and the kernel's
arithmetic ceiling.

The peers and the ceilings:

* PyTorch's CPU linear for the same product, float32 (PyTorch 1.13 has no Half
  matmul on the CPU);
* numpy's float32 matmul of the same operands;
* the machine's read bandwidth with the same thread count over a buffer of
  the working-set size (bench/read_bandwidth.h);
* the kernel's arithmetic ceiling: its exact arithmetic (the same dependent
  chains of rounded binary16 operations in the same order) as a plain loop
  over the same threads, which take the work-groups one at a time as the
  kernels' pool does, with the operands in cache, in weight bytes per second
  (bench/arith_ceiling.h). The efficiency is the achieved rate against the
  lower of the two ceilings; a kernel faster than a ceiling is marked "above
  ceiling".

Both ceilings are measured in passes between the kernel's timed calls, one
pass of each after every call, and each is the fastest of its passes: the
same stretch of time as the kernel's calls, under the same load, and an
upper bound of the median call beside it.

The kernels' work-group pool, PyTorch's threads and OpenBLAS's threads (which
both peers use) are all set to the same count. A call is timed to completion:
the call and xpu_host.synchronize(). Every call figure is the median of the
timed calls after one warm-up call. Successive calls cycle through copies of the
weights that together exceed the working set (by default twice the last-level
cache, at least 1 GiB), so that, as in a model's decoding step, the weights
come from memory rather than from a cache that the previous call filled. The
effective bandwidth counts the binary16 weight bytes each call must read.

Usage: /usr/bin/python3 bench/bench_linear.py [--quick] [--threads T] [--reps R] [--working-set-mib W]
The modules are taken from $VANTREL_BUILD/python, else build/python.
`run_benchmark()` returns the rows; `markdown_table()` formats them."""

import argparse
import contextlib
import itertools
import statistics
import sys

sys.dont_write_bytecode = True  # the benchmarks leave no compiled files in the source tree

import cli
from common import (arithmetic_passes, ceiling_columns, copies, default_working_set, efficiency, machine_line,
                    median_seconds, of_ceiling, read_passes, require_modules, set_threads, threads_line,
                    timed_beside_ceilings)

import numpy as np  # noqa: E402
import torch  # noqa: E402

import vantrel  # noqa: E402
import xpu_host  # noqa: E402

# (M, K, N)
CASES = ((1, 4096, 4096), (8, 4096, 4096), (1, 4096, 11008), (8, 4096, 11008), (1, 11008, 4096), (8, 11008, 4096))
QUICK_CASES = ((1, 4096, 4096), (8, 4096, 4096), (1, 11008, 4096))


def operands(m, k, n, seed=0):
    """x [m, k] and w [n, k] (row n feeds output column n), float32 on the CPU."""
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(m, k, generator=g) * 2 - 1
    w = (torch.rand(n, k, generator=g) * 2 - 1) * 0.05
    return x, w


def run_benchmark(cases=CASES, reps=20, threads=None, working_set=None):
    """Times forward and the two peers; returns one dict per (M, K, N)."""
    working_set = working_set or default_working_set()
    saved, threads = set_threads(threads or cli.cpu_count())
    try:
        return _run_cases(cases, reps, threads, working_set)
    finally:
        xpu_host.set_execution_options(**saved)


def _run_cases(cases, reps, threads, working_set):
    with read_passes(threads, working_set) as read:
        rows = []
        for m, k, n in cases:
            cli.progress(f"  forward M {m}, K {k}, N {n}")
            x, w = operands(m, k, n)
            xh = x.half().to("xpu")
            # K = 4096 reads the blocked layout [N / 16][4096][16]; K = 11008 the weights as they are.
            wh = w.half()
            if k == 4096:
                wh = wh.view(n // 16, 16, k).transpose(1, 2).contiguous()
            ours_w = itertools.cycle([c[0] for c in copies((wh.to("xpu"),), working_set)])
            peer_w = [c[0] for c in copies((w,), working_set)]
            torch_w = itertools.cycle(peer_w)
            numpy_w = itertools.cycle([t.numpy() for t in peer_w])
            xn = x.numpy()

            def ours():
                vantrel.forward(xh, next(ours_w))
                xpu_host.synchronize()

            kernel = f"k{k}_m{m}"
            with arithmetic_passes(threads, kernel) or contextlib.nullcontext() as arith:
                ours_s = statistics.median(timed_beside_ceilings(ours, reps, [read, arith]))
                weight_bytes = n * k * 2
                ceilings = ceiling_columns(weight_bytes / ours_s, read, arith, kernel)
            torch_s = median_seconds(lambda: torch.nn.functional.linear(x, next(torch_w)), reps)
            numpy_s = median_seconds(lambda: xn @ next(numpy_w).T, reps)
            rows.append({
                "M": m, "K": k, "N": n,
                "vantrel_ms": ours_s * 1e3,
                "torch_f32_ms": torch_s * 1e3,
                "numpy_f32_ms": numpy_s * 1e3,
                "torch_speedup": torch_s / ours_s,
                "numpy_speedup": numpy_s / ours_s,
                "weight_gbs": weight_bytes / ours_s / 1e9,
                "threads": threads,
                "working_set_mib": working_set >> 20,
                **ceilings,
            })
            del ours_w, peer_w, torch_w, numpy_w
        return rows


# What each column holds, for the reports (docs/benchmarks.md explains them too).
COLUMNS = ("`kernel GB/s`: the weight bytes that forward reads, per second of its median call; "
           "`machine read GB/s`: the memory-read bandwidth of the machine; `arith ceiling GB/s`: the kernel's "
           "arithmetic ceiling in weight bytes per second (each ceiling the fastest of its passes, one after "
           "each timed call); `efficiency`: kernel GB/s against the lower of the two ceilings (named); a kernel "
           "faster than a ceiling is marked \"above ceiling\".")


def markdown_table(rows):
    head = ("| M | K | N | vantrel ms | torch f32 ms | numpy f32 ms | torch / vantrel | numpy / vantrel "
            "| kernel GB/s | machine read GB/s | arith ceiling GB/s | of machine read | of arith ceiling "
            "| efficiency |\n"
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    body = "".join(
        f"| {r['M']} | {r['K']} | {r['N']} | {r['vantrel_ms']:.2f} | {r['torch_f32_ms']:.2f} | {r['numpy_f32_ms']:.2f} "
        f"| {r['torch_speedup']:.2f} | {r['numpy_speedup']:.2f} | {r['weight_gbs']:.1f} | {r['read_gbs']:.1f} "
        f"| {r['arith_gbs']:.1f} | {of_ceiling(r['of_read_bw'])} | {of_ceiling(r['of_arith'])} "
        f"| {efficiency(r)} |\n"
        for r in rows)
    return head + body


def build_parser():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"{len(QUICK_CASES)} of the shapes, 3 timed calls each "
                             f"(default: all {len(CASES)} shapes, 20 timed calls each)")
    parser.add_argument("--threads", type=cli.thread_count(), default=cli.cpu_count(), help=cli.threads_help())
    parser.add_argument("--reps", type=cli.bounded_int(1), default=None,
                        help="timed calls per shape after one warm-up call; each figure is their median "
                             "(default: 20, or 3 with --quick)")
    parser.add_argument("--working-set-mib", type=cli.working_set_mib(), default=None,
                        help="MiB that the weight copies of each contender span together, and the size of the "
                             "buffer the read bandwidth is measured over; 1 to a quarter of the memory (default: "
                             f"twice the largest CPU cache, at least 1 GiB: {default_working_set() >> 20} MiB here)")
    return parser


def parse_args(argv=None):
    args = build_parser().parse_args(argv)
    require_modules()  # only once the arguments are right: a wrong one is named first
    return args


def main():
    args = parse_args()
    cases = QUICK_CASES if args.quick else CASES
    reps = args.reps or (3 if args.quick else 20)
    working_set = (args.working_set_mib << 20) if args.working_set_mib else default_working_set()
    rows = run_benchmark(cases=cases, reps=reps, threads=args.threads, working_set=working_set)
    print(f"forward, {threads_line(args.threads, rows[0]['threads'])}, median of {reps} calls, each ceiling the "
          f"fastest of {reps} passes between them, weights cycled over "
          f"{working_set >> 20} MiB. {machine_line(rows[0] if rows[0]['cpu'] else None)}. {COLUMNS}\n")
    print(markdown_table(rows))


if __name__ == "__main__":
    main()
