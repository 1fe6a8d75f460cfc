"""Every benchmark in one run: the platform's overheads, forward, sdp_forward,
the host cost of a call and a decoding step, written as one markdown report
with a plot of the bandwidth each kernel achieves against the size of what
it reads, beside both of its ceilings (the machine's read bandwidth and the
kernel's arithmetic ceiling). The report and the plot name the CPU, the
binary16 path and the thread count that ran.

Usage: /usr/bin/python3 bench/run.py [--quick] [--threads T] [--out DIR]
Writes DIR/results.md and DIR/bandwidth.png (default DIR: bench/results) and
prints the report; progress goes to stderr."""

import argparse
import datetime
import errno
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the benchmarks leave no compiled files in the source tree

import cli
import common

import bench_linear
import bench_overhead
import bench_sdp

# Sizes for the bandwidth plot: (M, K, N) of forward.
LINEAR_SWEEP = tuple((m, 4096, n) for m in (1, 8) for n in (1024, 4096, 11008, 16384)) + \
    tuple((m, 11008, n) for m in (1, 8) for n in (1024, 4096, 8192))
QUICK_LINEAR_SWEEP = ((1, 4096, 1024), (1, 4096, 4096), (1, 11008, 1024))
SDP_SWEEP = (128, 256, 512, 2048, 8192)
QUICK_SDP_SWEEP = (128, 512)


def platform_figures(quick):
    tool = os.path.join(common.BUILD, "bench_platform")
    args = [tool] + (["--quick"] if quick else [])
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def decode_step(threads, quick):
    """The example's report; its progress lines (stderr) go to the terminal."""
    example = os.path.join(common.ROOT, "examples", "decode_step.py")
    args = [sys.executable, example, "--threads", str(threads), "--tokens", "2" if quick else "16"]
    env = dict(os.environ, VANTREL_BUILD=common.BUILD)
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True, env=env).stdout


def example_markdown(text):
    """The example's report as Markdown: its tables as they are, each other
    line an item of a list (runs of spaces that align its columns collapsed)."""
    out, in_table = [], False
    for line in text.strip("\n").splitlines():
        if line.startswith("|"):
            if not in_table and out:
                out.append("")
            out.append(line)
            in_table = True
        elif line.strip():
            if in_table:
                out.append("")
            out.append("- " + " ".join(line.split()))
            in_table = False
    return "\n".join(out) + "\n"


def plot(linear_rows, sdp_rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    fig, ax = plt.subplots(figsize=(9, 7))
    # One colour per kernel: its achieved rates (filled markers, joined), its
    # arithmetic ceiling measured between its calls (hollow markers).
    series = [(f"forward K={k}, M={m}", marker, "-",
               sorted((r["N"] * r["K"] * 2 / 2**20, r["weight_gbs"], r["arith_gbs"])
                      for r in linear_rows if (r["M"], r["K"]) == (m, k)))
              for (m, k), marker in (((1, 4096), "o"), ((8, 4096), "s"), ((1, 11008), "^"), ((8, 11008), "v"))]
    series += [(f"sdp_forward {dtype}", marker, "--",
                sorted((r["kv_gbs"] * r["vantrel_ms"] / 1e3 * 1e9 / 2**20, r["kv_gbs"], r["arith_gbs"])
                       for r in sdp_rows if r["dtype"] == dtype))
               for dtype, marker in (("float16", "D"), ("float32", "P"))]
    series = [s for s in series if s[3]]
    reads = [r["read_gbs"] for r in linear_rows + sdp_rows]
    achieved = [p[1] for s in series for p in s[3]]
    # The axis shows the achieved rates and the read ceiling; an arithmetic
    # ceiling far above them is named in the legend rather than squashing the rest.
    top = 1.25 * max(achieved + reads)
    xs = [p[0] for s in series for p in s[3]]
    for label, marker, style, pts in series:
        line, = ax.plot([p[0] for p in pts], [p[1] for p in pts], marker=marker, linestyle=style, label=label)
        ceilings = [p[2] for p in pts if p[2] == p[2]]
        if ceilings:
            lo, hi = min(ceilings), max(ceilings)
            span = f"{lo:.0f}" if round(lo) == round(hi) else f"{lo:.0f}-{hi:.0f}"
            shown = [p for p in pts if p[2] == p[2] and p[2] <= top]
            ax.plot([p[0] for p in shown], [p[2] for p in shown], linestyle="none", marker=marker, markersize=8,
                    markerfacecolor="none", color=line.get_color(),
                    label=f"  its arithmetic ceiling, {span} GB/s" + ("" if len(shown) == len(ceilings) else
                                                                        " (above the plot)"))
    ax.axhspan(min(reads), max(reads), color="gray", alpha=0.2,
               label=f"machine read bandwidth, {min(reads):.0f}-{max(reads):.0f} GB/s over the run")
    ax.set_xscale("log")
    # Ticks at 1, 2 and 5 of every decade, written out: a narrow range of
    # sizes would otherwise show a single power of ten.
    ax.set_xlim(min(xs) / 1.3, max(xs) * 1.3)
    ax.xaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_xlabel("bytes the kernel reads per call (MiB, log scale)")
    ax.set_ylabel("GB/s")
    ax.set_ylim(0, top)
    ax.set_title(title, fontsize="medium")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize="x-small", loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def read_range(rows):
    reads = [r["read_gbs"] for r in rows]
    return f"{min(reads):.0f}-{max(reads):.0f} GB/s"


def check_writable(parser, folder):
    """Refuses, before any work, an output folder that cannot be made or
    written, and makes nothing: a folder is tried in the nearest one that
    exists, and removed."""
    existing = os.path.abspath(folder)
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    try:
        if not os.path.isdir(existing):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
        with tempfile.TemporaryDirectory(dir=existing):
            pass
    except OSError as e:
        parser.error(f"argument --out: cannot write to {folder}: {e.strerror or e}")


def build_parser():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="few sizes, 3 timed calls each, operands cycled over 256 MiB, fewer calls for the "
                             "host cost and 2 decoded tokens: checks that everything runs (default: the full "
                             "sweeps, 15 timed calls each, operands cycled over twice the largest CPU cache, at "
                             "least 1 GiB, and 16 decoded tokens)")
    parser.add_argument("--threads", type=cli.thread_count(), default=cli.cpu_count(), help=cli.threads_help())
    out = os.path.join(common.ROOT, "bench", "results")
    parser.add_argument("--out", default=out,
                        help=f"folder for results.md and bandwidth.png, made if missing (default: {out})")
    return parser


def parse_args(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    check_writable(parser, args.out)
    common.require_modules()  # only once the arguments are right: a wrong one is named first
    return args


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    reps = 3 if args.quick else 15
    working_set = (256 << 20) if args.quick else common.default_working_set()

    steps = 5
    sections = []
    cli.progress(f"[1/{steps}] platform overheads")
    sections.append("## Platform overheads\n\n" + platform_figures(args.quick))
    cli.progress(f"[2/{steps}] forward")
    linear = bench_linear.run_benchmark(cases=QUICK_LINEAR_SWEEP if args.quick else LINEAR_SWEEP, reps=reps,
                                        threads=args.threads, working_set=working_set)
    sections.append("## forward\n\n" + bench_linear.COLUMNS + "\n\n" + bench_linear.markdown_table(linear))
    threads = linear[0]["threads"]  # what the pool runs: at most one thread per CPU the process may run on
    cli.progress(f"[3/{steps}] sdp_forward")
    sdp = bench_sdp.run_benchmark(kv_lens=QUICK_SDP_SWEEP if args.quick else SDP_SWEEP, reps=reps,
                                  threads=threads, working_set=working_set)
    sections.append("## sdp_forward (bsz 1, 32 heads)\n\n" + bench_sdp.COLUMNS + "\n\n" + bench_sdp.markdown_table(sdp))
    cli.progress(f"[4/{steps}] host cost of a call")
    overhead = bench_overhead.run_benchmark(calls=200 if args.quick else 2000, repeats=3 if args.quick else 7)
    sections.append("## Host cost of a call\n\n" + bench_overhead.markdown_table(overhead))
    cli.progress(f"[5/{steps}] decoding step (examples/decode_step.py)")
    sections.append("## Decoding step (examples/decode_step.py)\n\n" + example_markdown(decode_step(threads, args.quick)))

    png = os.path.join(args.out, "bandwidth.png")
    ceilings = linear[0] if linear[0]["cpu"] else None
    path = f"binary16 path {ceilings['binary16']}" if ceilings else "binary16 path not measured"
    cpu = ceilings["cpu"] if ceilings else "this CPU"
    plot(linear, sdp, png, f"vantrel kernels on {cpu}, {path}, {threads} threads\n"
                           "filled: achieved; hollow: the kernel's arithmetic ceiling; band: machine read bandwidth")
    head = (f"# vantrel benchmarks\n\n{datetime.date.today().isoformat()}, "
            f"{common.threads_line(args.threads, threads)}, "
            f"median of {reps} calls; operands cycled over {working_set >> 20} MiB; both ceilings of a case "
            f"the fastest of {reps} passes between its calls; machine read bandwidth {read_range(linear + sdp)}. "
            f"{common.machine_line(ceilings)}. "
            "Peers: PyTorch and numpy float32 on the CPU, OpenBLAS, same thread count.\n\n")
    report = head + "\n".join(sections) + "\n![bandwidth against size](bandwidth.png)\n"
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(report)
    print(report)
    print(f"written: {os.path.join(args.out, 'results.md')}, {png}")


if __name__ == "__main__":
    main()
