"""One-token decoding through a transformer decoder layer on the XPU device.

The layer has the shape of a 7B-class model: hidden size 4096, 32 heads of
128, an MLP of 11008 with a gated SiLU, RMS norms and residual connections
(no rotary embedding). Its weights are random; q/k/v/o and gate/up run through
``vantrel.forward`` with K = 4096 (weights converted once to the blocked
layout), down through ``vantrel.forward`` with K = 11008, and attention
through ``vantrel.sdp_forward`` over a key/value cache that grows by one
position per token. Every step is checked against the same layer computed by
PyTorch on the CPU in float32: the largest deviation, relative to the
output's scale, must stay within --tolerance (default 0.05).

On machines without an XPU the device is the host stand-in: XPU tensors live
in host memory and the kernels run on the CPU. Progress lines go to stderr.

    /usr/bin/python3 examples/decode_step.py [--tokens N] [--context N] [--threads N]

The modules come from a build: scripts/build.sh release (or scripts/run.sh,
which builds them and runs this example). They are imported once the
arguments are read, so that --help and a wrong argument need neither them nor
PyTorch.
"""

import argparse
import ctypes
import os
import re
import sys
import time

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The modules come from the build: $VANTREL_BUILD/python, else build/python.
BUILD = os.path.abspath(os.environ.get("VANTREL_BUILD", os.path.join(_ROOT, "build")))

torch = vantrel = xpu_host = None  # import_modules()


def import_modules():
    """PyTorch, then the modules from the build (vantrel makes the "xpu" device
    and torch.xpu available). Without PyTorch or a built vantrel, the run ends
    with a message that names the command that provides it."""
    global torch, vantrel, xpu_host
    prog = os.path.basename(sys.argv[0])
    try:
        import torch
    except ModuleNotFoundError as missing:
        if missing.name != "torch":
            raise
        sys.exit(f"{prog}: {sys.executable} has no PyTorch: run this example with Debian's /usr/bin/python3, "
                 "once scripts/install-deps.sh has installed what is missing")
    sys.path.insert(0, os.path.join(BUILD, "python"))
    try:
        import vantrel
    except ModuleNotFoundError as missing:
        if missing.name != "vantrel":
            raise
        if "VANTREL_BUILD" in os.environ:
            where = " (VANTREL_BUILD)"
            build = "build that configuration with scripts/build.sh (e.g. scripts/build.sh portable for build-portable)"
        else:
            where = ""
            build = ("build it with scripts/build.sh release, or run scripts/run.sh, which installs what is "
                     "missing, builds the modules and runs this example")
        sys.exit(f"{prog}: the vantrel module is not built: there is none in {os.path.join(BUILD, 'python')}"
                 f"{where}; {build}")
    try:
        import xpu_host
    except ImportError:  # the platform's test face is optional here
        xpu_host = None

HIDDEN = 4096
HEADS = 32
HEAD_DIM = 128
MLP = 11008
EPS = 1e-6


def set_blas_threads(threads):
    """The same thread count for the OpenBLAS behind PyTorch's CPU linear, when it is loaded."""
    torch.nn.functional.linear(torch.ones(1, 1), torch.ones(1, 1))  # loads the BLAS
    with open("/proc/self/maps") as maps:
        libs = sorted(set(re.findall(r"/\S*libopenblas\S*\.so\S*", maps.read())))
    for lib in libs:
        try:
            ctypes.CDLL(lib).openblas_set_num_threads(int(threads))
        except (OSError, AttributeError):
            pass


class Progress:
    """Lines on stderr: each step of the set-up, and while decoding a token
    every two seconds (and the last one, once the run took that long)."""

    def __init__(self):
        self.start = self.last = time.perf_counter()

    def note(self, what):
        self._print(what)

    def token(self, side, t, tokens):
        now = time.perf_counter()
        if now - self.last >= 2.0 or (t + 1 == tokens and now - self.start >= 2.0):
            self._print(f"{side}: token {t + 1}/{tokens}")

    def _print(self, line):
        self.last = time.perf_counter()
        print(f"  [{self.last - self.start:5.1f} s] {line}", file=sys.stderr, flush=True)


def synchronize():
    torch.xpu.synchronize()


def to_blocked(w):
    """[N][4096] row-major weights to the [N/16][4096][16] blocked layout."""
    n, k = w.shape
    return w.view(n // 16, 16, k).transpose(1, 2).contiguous()


class Layer:
    def __init__(self, seed):
        g = torch.Generator().manual_seed(seed)

        def weight(n, k):
            return (torch.randn(n, k, generator=g) / k ** 0.5).half()

        self.cpu = {
            "q": weight(HIDDEN, HIDDEN), "k": weight(HIDDEN, HIDDEN),
            "v": weight(HIDDEN, HIDDEN), "o": weight(HIDDEN, HIDDEN),
            "gate": weight(MLP, HIDDEN), "up": weight(MLP, HIDDEN),
            "down": weight(HIDDEN, MLP),
        }
        self.norm1 = (1 + 0.1 * torch.randn(HIDDEN, generator=g)).half()
        self.norm2 = (1 + 0.1 * torch.randn(HIDDEN, generator=g)).half()
        self.xpu = {name: to_blocked(w).to("xpu") for name, w in self.cpu.items() if name != "down"}
        self.xpu["down"] = self.cpu["down"].to("xpu")
        self.ref = {name: w.float() for name, w in self.cpu.items()}


def rms_norm(x, weight):
    x = x.float()
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * weight.float()


class XpuDecoder:
    """The layer through vantrel's operators; host-side glue stays small."""

    def __init__(self, layer, max_len):
        self.layer = layer
        self.k_cache = torch.zeros(1, HEADS, max_len, HEAD_DIM, dtype=torch.half).to("xpu")
        self.v_cache = torch.zeros(1, HEADS, max_len, HEAD_DIM, dtype=torch.half).to("xpu")
        self.times = {}

    def timed(self, name, fn, *args):
        t0 = time.perf_counter()
        out = fn(*args)
        synchronize()
        self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - t0
        return out

    def warm_up(self):
        """One untimed call of every operator: first touches, thread pools."""
        h = torch.zeros(1, HIDDEN, dtype=torch.half).to("xpu")
        for name in ("q", "k", "v", "o", "gate", "up"):
            vantrel.forward(h, self.layer.xpu[name])
        vantrel.forward(torch.zeros(1, MLP, dtype=torch.half).to("xpu"), self.layer.xpu["down"])
        vantrel.sdp_forward(h.view(1, HEADS, 1, HEAD_DIM), self.k_cache[:, :, :1, :], self.v_cache[:, :, :1, :])
        synchronize()

    def step(self, x, pos):
        w = self.layer.xpu
        h = self.timed("norm and glue", lambda: rms_norm(x.cpu(), self.layer.norm1).half().to("xpu"))
        q = self.timed("forward q/k/v (K=4096)", vantrel.forward, h, w["q"])
        k = self.timed("forward q/k/v (K=4096)", vantrel.forward, h, w["k"])
        v = self.timed("forward q/k/v (K=4096)", vantrel.forward, h, w["v"])

        def append():
            self.k_cache[:, :, pos, :] = k.view(1, HEADS, HEAD_DIM)
            self.v_cache[:, :, pos, :] = v.view(1, HEADS, HEAD_DIM)
        self.timed("cache append", append)
        attn = self.timed("sdp_forward", vantrel.sdp_forward, q.view(1, HEADS, 1, HEAD_DIM),
                          self.k_cache[:, :, :pos + 1, :], self.v_cache[:, :, :pos + 1, :])
        o = self.timed("forward o (K=4096)", vantrel.forward, attn, w["o"])

        def mid():
            r = x.cpu().float() + o.cpu().float()
            return r, rms_norm(r, self.layer.norm2).half().to("xpu")
        r, h2 = self.timed("norm and glue", mid)
        gate = self.timed("forward gate/up (K=4096)", vantrel.forward, h2, w["gate"])
        up = self.timed("forward gate/up (K=4096)", vantrel.forward, h2, w["up"])
        act = self.timed("norm and glue", lambda: (torch.nn.functional.silu(gate.cpu().float())
                                                   * up.cpu().float()).half().to("xpu"))
        down = self.timed("forward down (K=11008)", vantrel.forward, act, w["down"])
        return self.timed("norm and glue", lambda: (r + down.cpu().float()).half())


class CpuDecoder:
    """The same layer in float32 PyTorch on the CPU: the reference and the peer."""

    def __init__(self, layer, max_len):
        self.w = layer.ref
        self.layer = layer
        self.k_cache = torch.zeros(HEADS, max_len, HEAD_DIM)
        self.v_cache = torch.zeros(HEADS, max_len, HEAD_DIM)

    def warm_up(self):
        for w in self.w.values():
            torch.nn.functional.linear(torch.zeros(1, w.shape[1]), w)

    def step(self, x, pos):
        lin = torch.nn.functional.linear
        h = rms_norm(x, self.layer.norm1)
        q, k, v = lin(h, self.w["q"]), lin(h, self.w["k"]), lin(h, self.w["v"])
        self.k_cache[:, pos] = k.view(HEADS, HEAD_DIM)
        self.v_cache[:, pos] = v.view(HEADS, HEAD_DIM)
        keys, values = self.k_cache[:, :pos + 1], self.v_cache[:, :pos + 1]
        scores = torch.einsum("hd,hld->hl", q.view(HEADS, HEAD_DIM), keys) / HEAD_DIM ** 0.5
        attn = torch.einsum("hl,hld->hd", torch.softmax(scores, -1), values).reshape(1, HIDDEN)
        r = x.float() + lin(attn, self.w["o"])
        h2 = rms_norm(r, self.layer.norm2)
        act = torch.nn.functional.silu(lin(h2, self.w["gate"])) * lin(h2, self.w["up"])
        return r + lin(act, self.w["down"])


# Memory per cache position, on both sides and while the context is filled
# (half caches on the device, float caches of the reference, the context's
# keys and values in half and float), and what the layer's weights take
# (half on the host and the device, float for the reference).
BYTES_PER_POSITION = 2 * HEADS * HEAD_DIM * (2 + 4 + 2 + 4)
WEIGHT_BYTES = (4 * HIDDEN * HIDDEN + 3 * MLP * HIDDEN) * (2 + 2 + 4)


def max_positions():
    """Cache positions (context + tokens) that fit in half the machine's memory
    beside the weights."""
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return max(1, (memory // 2 - WEIGHT_BYTES) // BYTES_PER_POSITION)


def bounded_int(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is out of range (must be from {low} to {high})")
        return value
    return parse


def build_parser():
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Run it with Debian's /usr/bin/python3, which has PyTorch. The modules come from "
               "$VANTREL_BUILD/python when VANTREL_BUILD is set (e.g. build-portable), else from build/python; "
               "scripts/build.sh release builds them there, and scripts/run.sh builds them and runs this example.")
    positions = max_positions()
    cpus = os.cpu_count() or 1
    # The kernels' work-group pool has as many threads by default as there
    # are CPUs this process may run on (its affinity mask); so do the peers.
    allowed = len(os.sched_getaffinity(0))
    p.add_argument("--tokens", type=bounded_int(1, positions), default=8, help="tokens to decode (default 8)")
    p.add_argument("--context", type=bounded_int(0, positions - 1), default=120,
                   help="cache positions filled before decoding starts (default 120, so the "
                        "attention crosses from the short- to the long-cache kernel)")
    p.add_argument("--threads", type=bounded_int(1, cpus), default=allowed,
                   help="threads for both sides: the kernels' work-group pool, PyTorch and its BLAS; "
                        f"1 to the machine's {cpus} CPUs (default: the CPUs this process may run on, "
                        f"{allowed} here); the pool runs at most one thread per CPU this process may run "
                        "on, so a larger count runs, and is reported, as that many, on both sides")
    p.add_argument("--tolerance", type=float, default=0.05,
                   help="largest accepted deviation from the float32 reference, relative to the "
                        "output's scale (default 0.05)")
    p.add_argument("--seed", type=bounded_int(0, 2**63 - 2), default=0,
                   help="seed of the random weights, of the cache filled before decoding and of the first "
                        "token (default 0)")
    return p


def parse_args(argv):
    p = build_parser()
    positions = max_positions()
    args = p.parse_args(argv)
    if args.context + args.tokens > positions:
        p.error(f"--context {args.context} and --tokens {args.tokens} need {args.context + args.tokens} cache "
                f"positions; {positions} fit in this machine's memory")
    if not 0 < args.tolerance < float("inf"):
        p.error("argument --tolerance: must be a positive number")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    import_modules()
    threads = args.threads
    if xpu_host is not None:
        xpu_host.set_execution_options(pool_size=threads)
        # The pool runs at most one thread per CPU this process may run on; the peers run as many.
        threads = xpu_host.execution_options()["pool_size"]
    torch.set_num_threads(threads)
    set_blas_threads(threads)

    print(f"decoder layer: hidden {HIDDEN}, {HEADS} heads of {HEAD_DIM}, MLP {MLP}; "
          f"{args.context} cached positions, {args.tokens} tokens, {threads} threads")
    print(f"device: {torch.xpu.device_count()} XPU devices, the host stand-in (tensors in host memory, "
          "kernels on the CPU); the example runs on xpu:0")
    print(f"checked against PyTorch float32 on the CPU: largest deviation relative to the output's scale "
          f"must be at most {args.tolerance}")
    progress = Progress()
    progress.note("making the layer's random weights")
    layer = Layer(args.seed)
    max_len = args.context + args.tokens
    ours, ref = XpuDecoder(layer, max_len), CpuDecoder(layer, max_len)

    g = torch.Generator().manual_seed(args.seed + 1)
    if args.context:
        ks = torch.randn(HEADS, args.context, HEAD_DIM, generator=g).half()
        vs = torch.randn(HEADS, args.context, HEAD_DIM, generator=g).half()
        ours.k_cache[0, :, :args.context] = ks.to("xpu")
        ours.v_cache[0, :, :args.context] = vs.to("xpu")
        ref.k_cache[:, :args.context] = ks.float()
        ref.v_cache[:, :args.context] = vs.float()

    progress.note("warming up")
    ours.warm_up()
    ref.warm_up()

    # The reference runs first, over all tokens, and records each step's input
    # and output; each side then runs alone, so that neither side's worker
    # threads, still spinning after its last call, take cores from the other.
    x = torch.randn(1, HIDDEN, generator=g).half()
    inputs, expected = [], []
    t0 = time.perf_counter()
    for t in range(args.tokens):
        y_ref = ref.step(x.float(), args.context + t)
        inputs.append(x)
        expected.append(y_ref)
        x = y_ref.half()  # the next token's input, for both sides
        progress.token("PyTorch float32", t, args.tokens)
    ref_s = time.perf_counter() - t0
    time.sleep(0.3)

    worst, ours_s = 0.0, 0.0
    for t in range(args.tokens):
        x_dev = inputs[t].to("xpu")
        t0 = time.perf_counter()
        y = ours.step(x_dev, args.context + t)
        ours_s += time.perf_counter() - t0
        y_ref = expected[t]
        worst = max(worst, (y.float() - y_ref).abs().max().item() / max(1.0, y_ref.abs().max().item()))
        progress.token("vantrel", t, args.tokens)

    print()
    print("| operator | ms per token |")
    print("|---|---|")
    for name, s in sorted(ours.times.items(), key=lambda kv: -kv[1]):
        print(f"| {name} | {1e3 * s / args.tokens:.2f} |")
    print()
    print(f"vantrel:               {args.tokens / ours_s:8.2f} tokens/s")
    print(f"PyTorch float32 (CPU): {args.tokens / ref_s:8.2f} tokens/s")
    print(f"speed-up:              {ref_s / ours_s:8.2f}x")
    print(f"largest deviation from the float32 reference (relative to the output's scale): {worst:.2e} "
          f"(tolerance {args.tolerance})")
    if not worst <= args.tolerance:
        print(f"FAILED: deviation above the tolerance {args.tolerance}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
