"""Out-of-range arguments to the example and the benchmarks end in argparse's
usage error (status 2) before any work starts."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "decode_step.py")
BENCH = os.path.join(ROOT, "bench")
MANY = str(100 * (os.cpu_count() or 1))
UNWRITABLE = os.path.join(os.path.abspath(__file__), "results")  # below a file

CASES = [
    (EXAMPLE, ["--threads", "100000"], "--threads"),
    (EXAMPLE, ["--threads", "0"], "--threads"),
    (EXAMPLE, ["--threads", "-4"], "--threads"),
    (EXAMPLE, ["--tokens", "0"], "--tokens"),
    (EXAMPLE, ["--tokens", "1000000000000"], "--tokens"),
    (EXAMPLE, ["--tokens", "9223372036854775807"], "--tokens"),
    (EXAMPLE, ["--context", "-1"], "--context"),
    (EXAMPLE, ["--context", "1000000000000"], "--context"),
    (EXAMPLE, ["--tolerance", "0"], "--tolerance"),
    (EXAMPLE, ["--tolerance", "nan"], "--tolerance"),
    (EXAMPLE, ["--seed", "-1"], "--seed"),
    (f"{BENCH}/bench_linear.py", ["--reps", "0"], "--reps"),
    (f"{BENCH}/bench_linear.py", ["--reps", "-3"], "--reps"),
    (f"{BENCH}/bench_linear.py", ["--threads", "0"], "--threads"),
    (f"{BENCH}/bench_linear.py", ["--threads", "-4"], "--threads"),
    (f"{BENCH}/bench_linear.py", ["--threads", MANY], "--threads"),
    (f"{BENCH}/bench_linear.py", ["--working-set-mib", "-1"], "--working-set-mib"),
    (f"{BENCH}/bench_linear.py", ["--working-set-mib", "0"], "--working-set-mib"),
    (f"{BENCH}/bench_linear.py", ["--working-set-mib", str(1 << 40)], "--working-set-mib"),
    (f"{BENCH}/bench_sdp.py", ["--reps", "0"], "--reps"),
    (f"{BENCH}/bench_sdp.py", ["--reps", "-3"], "--reps"),
    (f"{BENCH}/bench_sdp.py", ["--threads", "0"], "--threads"),
    (f"{BENCH}/bench_sdp.py", ["--threads", MANY], "--threads"),
    (f"{BENCH}/run.py", ["--threads", "0"], "--threads"),
    (f"{BENCH}/run.py", ["--threads", MANY], "--threads"),
    (f"{BENCH}/run.py", ["--quick", "--out", UNWRITABLE], "--out"),
]


@pytest.mark.parametrize("script, args, option", CASES,
                         ids=[f"{os.path.basename(s)} {' '.join(a)}" for s, a, _ in CASES])
def test_refused_before_any_work(script, args, option):
    result = subprocess.run([sys.executable, script] + args, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    assert result.stderr.startswith("usage: ")
    message = result.stderr.rstrip("\n").split("\n")[-1]
    assert message.startswith(f"{os.path.basename(script)}: error: argument {option}"), message
    assert not os.path.exists(UNWRITABLE)
