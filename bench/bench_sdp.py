"""sdp_forward for one batch row of 32 heads over caches of 128 (the short
half kernel), 512, 2048 and 8192 positions, in Half and Float, against the
same attention in PyTorch on the CPU, the machine's read bandwidth and the
kernel's arithmetic ceiling.

The peer and the ceilings:

* the same attention in PyTorch on the CPU, float32 (PyTorch 1.13 has no Half
  matmul on the CPU): matmul, softmax, matmul, with the same scale and the same
  number of threads as the kernel's work-group pool;
* the machine's read bandwidth with the same thread count over a buffer of
  the working-set size (bench/read_bandwidth.h);
* the kernel's arithmetic ceiling: its exact arithmetic as a plain loop over
  the same threads, which take the work-groups one at a time as the kernels'
  pool does, with k and v in cache, in k and v bytes per second
  (bench/arith_ceiling.h). The efficiency is the achieved rate against the
  lower of the two ceilings; a kernel faster than a ceiling is marked "above
  ceiling".

Both ceilings are measured in passes between the kernel's timed calls, one
pass of each after every call, and each is the fastest of its passes: the
same stretch of time as the kernel's calls, under the same load, and an
upper bound of the median call beside it.

Successive calls cycle through copies of q, k and v that together exceed the
caches, so that the cache is read from memory, as in a model's decoding step.

A call is timed to completion: the call and xpu_host.synchronize(). Every
call figure is the median of the timed calls after one warm-up call. The
effective bandwidth counts the k and v bytes each call must read.

Usage: /usr/bin/python3 bench/bench_sdp.py [--quick] [--threads T] [--reps R]
The modules are taken from $VANTREL_BUILD/python, else build/python.
`run_benchmark()` returns the rows; `markdown_table()` formats them."""

import argparse
import contextlib
import itertools
import math
import statistics
import sys

sys.dont_write_bytecode = True  # the benchmarks leave no compiled files in the source tree

import cli
from common import (arithmetic_passes, ceiling_columns, copies, default_working_set, efficiency, machine_line,
                    median_seconds, of_ceiling, read_passes, require_modules, set_threads, threads_line,
                    timed_beside_ceilings)

import torch  # noqa: E402

import vantrel  # noqa: E402
import xpu_host  # noqa: E402

BSZ = 1
HEADS = 32
HEAD_DIM = 128
KV_LENS = (128, 512, 2048, 8192)
QUICK_KV_LENS = (128, 512, 2048)
# The kernels weigh positions by exp2(score * 0.1275042); softmax uses e, so
# the same weights come from scaling the scores by 0.1275042 * ln 2.
SOFTMAX_SCALE = 0.1275042 * math.log(2.0)


def run_benchmark(kv_lens=KV_LENS, dtypes=(torch.float16, torch.float32), reps=20, threads=None, working_set=None):
    """Times sdp_forward and the PyTorch peer; returns one dict per (dtype, kv_len)."""
    working_set = working_set or default_working_set()
    saved, threads = set_threads(threads or cli.cpu_count())
    try:
        with read_passes(threads, working_set) as read:
            return _run_cases(kv_lens, dtypes, reps, threads, working_set, read)
    finally:
        xpu_host.set_execution_options(**saved)


def _run_cases(kv_lens, dtypes, reps, threads, working_set, read):
    rows = []
    g = torch.Generator().manual_seed(0)
    for dtype in dtypes:
        for kv_len in kv_lens:
            cli.progress(f"  sdp_forward {str(dtype).replace('torch.', '')}, kv_len {kv_len}")
            q = (torch.rand(BSZ, HEADS, 1, HEAD_DIM, generator=g) * 2 - 1).to(dtype)
            k = (torch.rand(BSZ, HEADS, kv_len, HEAD_DIM, generator=g) * 2 - 1).to(dtype)
            v = (torch.rand(BSZ, HEADS, kv_len, HEAD_DIM, generator=g) * 2 - 1).to(dtype)
            ours_qkv = itertools.cycle(copies((q.to("xpu"), k.to("xpu"), v.to("xpu")), working_set))
            peer_qkv = itertools.cycle(copies((q.float(), k.float(), v.float()), working_set))

            def ours():
                vantrel.sdp_forward(*next(ours_qkv))
                xpu_host.synchronize()

            def peer():
                qf, kf, vf = next(peer_qkv)
                scores = torch.matmul(qf, kf.transpose(-1, -2)) * SOFTMAX_SCALE
                return torch.matmul(torch.softmax(scores, dim=-1), vf)

            kernel = ("sdp_float" if dtype == torch.float32
                      else "sdp_half_short" if kv_len <= 128 else "sdp_half_long")
            kv_bytes = (k.numel() + v.numel()) * k.element_size()
            with arithmetic_passes(threads, kernel) or contextlib.nullcontext() as arith:
                ours_s = statistics.median(timed_beside_ceilings(ours, reps, [read, arith]))
                ceilings = ceiling_columns(kv_bytes / ours_s, read, arith, kernel)
            peer_s = median_seconds(peer, reps)
            rows.append({
                "dtype": str(dtype).replace("torch.", ""),
                "kv_len": kv_len,
                "vantrel_ms": ours_s * 1e3,
                "torch_f32_ms": peer_s * 1e3,
                "speedup": peer_s / ours_s,
                "kv_gbs": kv_bytes / ours_s / 1e9,
                "threads": threads,
                **ceilings,
            })
            del ours_qkv, peer_qkv
    return rows


# What each column holds, for the reports (docs/benchmarks.md explains them too).
COLUMNS = ("`kernel GB/s`: the k and v bytes that sdp_forward reads, per second of its median call; "
           "`machine read GB/s`: the memory-read bandwidth of the machine; `arith ceiling GB/s`: the kernel's "
           "arithmetic ceiling in k and v bytes per second (each ceiling the fastest of its passes, one after "
           "each timed call); `efficiency`: kernel GB/s against the lower of the two ceilings (named); a kernel "
           "faster than a ceiling is marked \"above ceiling\".")


def markdown_table(rows):
    head = ("| dtype | kv_len | vantrel ms | torch f32 ms | torch / vantrel | kernel GB/s | machine read GB/s "
            "| arith ceiling GB/s | of machine read | of arith ceiling | efficiency |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    body = "".join(
        f"| {r['dtype']} | {r['kv_len']} | {r['vantrel_ms']:.2f} | {r['torch_f32_ms']:.2f} | {r['speedup']:.2f} "
        f"| {r['kv_gbs']:.1f} | {r['read_gbs']:.1f} | {r['arith_gbs']:.1f} | {of_ceiling(r['of_read_bw'])} "
        f"| {of_ceiling(r['of_arith'])} | {efficiency(r)} |\n" for r in rows)
    return head + body


def build_parser():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="caches of 128, 512 and 2048 positions, 3 timed calls each "
                             "(default: 128, 512, 2048 and 8192 positions, 20 timed calls each)")
    parser.add_argument("--threads", type=cli.thread_count(), default=cli.cpu_count(), help=cli.threads_help())
    parser.add_argument("--reps", type=cli.bounded_int(1), default=None,
                        help="timed calls per case after one warm-up call; each figure is their median "
                             "(default: 20, or 3 with --quick)")
    return parser


def parse_args(argv=None):
    args = build_parser().parse_args(argv)
    require_modules()  # only once the arguments are right: a wrong one is named first
    return args


def main():
    args = parse_args()
    kv_lens = QUICK_KV_LENS if args.quick else KV_LENS
    reps = args.reps or (3 if args.quick else 20)
    rows = run_benchmark(kv_lens=kv_lens, reps=reps, threads=args.threads)
    print(f"sdp_forward, bsz {BSZ}, {HEADS} heads, head dim {HEAD_DIM}, "
          f"{threads_line(args.threads, rows[0]['threads'])}, median of {reps} calls, each ceiling the fastest of "
          f"{reps} passes between them. "
          f"{machine_line(rows[0] if rows[0]['cpu'] else None)}. {COLUMNS}\n")
    print(markdown_table(rows))


if __name__ == "__main__":
    main()
