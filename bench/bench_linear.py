"""forward (the linear operator) for M = 1 and 8 rows with K = 4096 and
N = 4096 or 11008, and K = 11008 with N = 4096, against

* PyTorch's CPU linear for the same product, float32 (PyTorch 1.13 has no Half
  matmul on the CPU);
* numpy's float32 matmul of the same operands;
* the machine's read bandwidth, measured in the same run as the time to sum a
  float32 buffer of the working-set size with PyTorch's threads.

The kernels' work-group pool, PyTorch's threads and OpenBLAS's threads (which
both peers use) are all set to the same count. A call is timed to completion:
the call and xpu_host.synchronize(). Every figure is the median of the timed
calls after one warm-up call. Successive calls cycle through copies of the
weights that together exceed the working set (by default twice the last-level
cache, at least 1 GiB), so that, as in a model's decoding step, the weights
come from memory rather than from a cache that the previous call filled. The
effective bandwidth counts the binary16 weight bytes each call must read.

Usage: /usr/bin/python3 bench/bench_linear.py [--quick] [--threads T] [--reps R] [--working-set-mib W]
The modules are taken from $VANTREL_BUILD/python, else build/python.
`run_benchmark()` returns the rows; `markdown_table()` formats them."""

import argparse
import ctypes
import itertools
import math
import os
import re
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.abspath(os.environ.get("VANTREL_BUILD", os.path.join(ROOT, "build"))), "python"))

import numpy as np  # noqa: E402
import torch  # noqa: E402  (PyTorch first: the modules link against it)

import vantrel  # noqa: E402
import xpu_host  # noqa: E402

# (M, K, N)
CASES = ((1, 4096, 4096), (8, 4096, 4096), (1, 4096, 11008), (8, 4096, 11008), (1, 11008, 4096), (8, 11008, 4096))
QUICK_CASES = ((1, 4096, 4096), (8, 4096, 4096), (1, 11008, 4096))


def median_seconds(fn, reps):
    # The other contenders' worker threads spin for a while after their last
    # call: let them go idle so that they take no core from this one.
    time.sleep(0.3)
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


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


def read_bandwidth(nbytes, reps):
    """Bytes per second of summing a float32 buffer of `nbytes` with PyTorch's threads."""
    buf = torch.ones(nbytes // 4, dtype=torch.float32)
    return buf.numel() * 4 / median_seconds(lambda: buf.sum(), reps)


def copies(tensor, working_set):
    """The tensor and enough copies of it to fill the working set."""
    count = max(1, math.ceil(working_set / (tensor.numel() * tensor.element_size())))
    return [tensor] + [tensor.clone() for _ in range(count - 1)]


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


def operands(m, k, n, seed=0):
    """x [m, k] and w [n, k] (row n feeds output column n), float32 on the CPU."""
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(m, k, generator=g) * 2 - 1
    w = (torch.rand(n, k, generator=g) * 2 - 1) * 0.05
    return x, w


def run_benchmark(cases=CASES, reps=20, threads=None, working_set=None):
    """Times forward and the two peers; returns one dict per (M, K, N)."""
    threads = threads or os.cpu_count()
    working_set = working_set or default_working_set()
    torch.set_num_threads(threads)
    np.ones(1) @ np.ones(1)  # numpy's BLAS is loaded from here on
    blas_set = set_blas_threads(threads)
    saved = xpu_host.execution_options()
    xpu_host.set_execution_options(pool_size=threads, order=saved["order"], seed=saved["seed"])
    try:
        read_bps = read_bandwidth(working_set, reps)
        rows = []
        for m, k, n in cases:
            x, w = operands(m, k, n)
            xh = x.half().to("xpu")
            # K = 4096 reads the blocked layout [N / 16][4096][16]; K = 11008 the weights as they are.
            wh = w.half()
            if k == 4096:
                wh = wh.view(n // 16, 16, k).transpose(1, 2).contiguous()
            ours_w = itertools.cycle(copies(wh.to("xpu"), working_set))
            peer_w = copies(w, working_set)
            torch_w = itertools.cycle(peer_w)
            numpy_w = itertools.cycle([t.numpy() for t in peer_w])
            xn = x.numpy()

            def ours():
                vantrel.forward(xh, next(ours_w))
                xpu_host.synchronize()

            ours_s = median_seconds(ours, reps)
            torch_s = median_seconds(lambda: torch.nn.functional.linear(x, next(torch_w)), reps)
            numpy_s = median_seconds(lambda: xn @ next(numpy_w).T, reps)
            weight_bytes = n * k * 2
            rows.append({
                "M": m, "K": k, "N": n,
                "vantrel_ms": ours_s * 1e3,
                "torch_f32_ms": torch_s * 1e3,
                "numpy_f32_ms": numpy_s * 1e3,
                "torch_speedup": torch_s / ours_s,
                "numpy_speedup": numpy_s / ours_s,
                "weight_gbs": weight_bytes / ours_s / 1e9,
                "read_gbs": read_bps / 1e9,
                "of_read_bw": weight_bytes / ours_s / read_bps,
                "threads": threads,
                "working_set_mib": working_set >> 20,
                "blas_threads_set": blas_set,
            })
            del ours_w, peer_w, torch_w, numpy_w
        return rows
    finally:
        xpu_host.set_execution_options(**saved)


def markdown_table(rows):
    head = ("| M | K | N | vantrel ms | torch f32 ms | numpy f32 ms | torch / vantrel | numpy / vantrel "
            "| weights GB/s | of read bw |\n"
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    body = "".join(
        f"| {r['M']} | {r['K']} | {r['N']} | {r['vantrel_ms']:.2f} | {r['torch_f32_ms']:.2f} | {r['numpy_f32_ms']:.2f} "
        f"| {r['torch_speedup']:.2f} | {r['numpy_speedup']:.2f} | {r['weight_gbs']:.1f} | {r['of_read_bw']:.2f} |\n"
        for r in rows)
    return head + body


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="three shapes, 3 timed calls")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--reps", type=int, default=None)
    parser.add_argument("--working-set-mib", type=int, default=None,
                        help="bytes the weight copies of each contender span (default: twice the largest cache)")
    args = parser.parse_args()
    cases = QUICK_CASES if args.quick else CASES
    reps = args.reps or (3 if args.quick else 20)
    working_set = (args.working_set_mib << 20) if args.working_set_mib else default_working_set()
    rows = run_benchmark(cases=cases, reps=reps, threads=args.threads, working_set=working_set)
    blas = "" if rows[0]["blas_threads_set"] else " (OpenBLAS not found: the peers' BLAS threads are its default)"
    print(f"forward, {args.threads} threads{blas}, median of {reps}, weights cycled over {working_set >> 20} MiB; "
          f"read bandwidth {rows[0]['read_gbs']:.1f} GB/s\n")
    print(markdown_table(rows))


if __name__ == "__main__":
    main()
