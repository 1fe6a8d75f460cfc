"""Host cost of one call: what `forward` and `sdp_forward` spend on the calling
thread (argument conversion, checks, output allocation, submission, the
profiler test) on the smallest shapes that reach a kernel, against PyTorch's
own `torch.nn.functional.linear` on tiny CPU tensors.

Calls are issued back to back without waiting: the kernels run on the queue's
worker meanwhile, and the time per call is the host's alone.

Usage: /usr/bin/python3 bench/bench_overhead.py [--quick]
`run_benchmark()` returns the rows; `markdown_table()` formats them."""

import argparse
import statistics
import sys
import time

sys.dont_write_bytecode = True  # the benchmarks leave no compiled files in the source tree

from common import require_modules  # (also puts the build's modules on the path)

import torch  # noqa: E402

import vantrel  # noqa: E402
import xpu_host  # noqa: E402


def per_call_us(fn, calls, repeats):
    """Median over `repeats` batches of the host time per call, in microseconds."""
    fn()
    xpu_host.synchronize()
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - t0) / calls * 1e6)
        xpu_host.synchronize()
    return statistics.median(samples)


def run_benchmark(calls=2000, repeats=7):
    x = torch.randn(1, 4096).half().to("xpu")
    w = torch.randn(1, 4096, 16).half().to("xpu")  # one column block: N = 16
    q = torch.randn(1, 1, 1, 128).half().to("xpu")
    kv = torch.randn(1, 1, 1, 128).half().to("xpu")
    xc, wc = torch.randn(1, 16), torch.randn(16, 16)
    peer = per_call_us(lambda: torch.nn.functional.linear(xc, wc), calls, repeats)
    rows = []
    for name, fn in (("forward, M 1, K 4096, N 16", lambda: vantrel.forward(x, w)),
                     ("sdp_forward, 1 head, kv_len 1", lambda: vantrel.sdp_forward(q, kv, kv))):
        us = per_call_us(fn, calls, repeats)
        rows.append({"call": name, "us": us, "peer_us": peer, "ratio": us / peer})
    return rows


def markdown_table(rows):
    head = "| call | host us per call | torch linear (CPU, 1x16 @ 16x16) us | ratio |\n|---|---:|---:|---:|\n"
    return head + "".join(f"| {r['call']} | {r['us']:.2f} | {r['peer_us']:.2f} | {r['ratio']:.2f} |\n" for r in rows)


def build_parser():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="3 batches of 200 calls each (default: 7 batches of 2000 calls each)")
    return parser


def parse_args(argv=None):
    args = build_parser().parse_args(argv)
    require_modules()  # only once the arguments are right: a wrong one is named first
    return args


def main():
    args = parse_args()
    rows = run_benchmark(calls=200 if args.quick else 2000, repeats=3 if args.quick else 7)
    print(markdown_table(rows))


if __name__ == "__main__":
    main()
