"""Out-of-range arguments to the example and the benchmarks end in argparse's
usage error (status 2) before any work starts; the values at the edge of each
range are accepted. Their --help describes the command in whole sentences and
says what every option does and what it is by default, and --threads is by
default the CPUs the process may run on, as the kernels' work-group pool is."""

import argparse
import importlib.util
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


def load(script):
    """The script as a module, its own helpers (bench/cli.py, bench/common.py) on the path."""
    folder = os.path.dirname(script)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    name = "under_test_" + os.path.basename(script)[:-3]
    if name not in sys.modules:
        found = importlib.util.spec_from_file_location(name, script)
        sys.modules[name] = importlib.util.module_from_spec(found)
        found.loader.exec_module(sys.modules[name])
    return sys.modules[name]


def positions():
    return load(EXAMPLE).max_positions()


def largest_working_set_mib():
    return max(1, load(f"{BENCH}/cli.py").memory_bytes() // 4 >> 20)


CPUS = os.cpu_count() or 1

# Each bound at its edge: (script, option, the last accepted value, the first
# refused one beyond it, other arguments). Values are functions: some edges
# are the machine's.
EDGES = [
    (EXAMPLE, "--threads", lambda: 1, lambda: 0, []),
    (EXAMPLE, "--threads", lambda: CPUS, lambda: CPUS + 1, []),
    (EXAMPLE, "--tokens", lambda: 1, lambda: 0, []),
    (EXAMPLE, "--tokens", positions, lambda: positions() + 1, ["--context", "0"]),
    (EXAMPLE, "--context", lambda: 0, lambda: -1, []),
    (EXAMPLE, "--context", lambda: positions() - 1, positions, ["--tokens", "1"]),
    (EXAMPLE, "--seed", lambda: 0, lambda: -1, []),
    (EXAMPLE, "--seed", lambda: 2**63 - 2, lambda: 2**63 - 1, []),
    (f"{BENCH}/bench_linear.py", "--threads", lambda: 1, lambda: 0, []),
    (f"{BENCH}/bench_linear.py", "--threads", lambda: CPUS, lambda: CPUS + 1, []),
    (f"{BENCH}/bench_linear.py", "--reps", lambda: 1, lambda: 0, []),
    (f"{BENCH}/bench_linear.py", "--working-set-mib", lambda: 1, lambda: 0, []),
    (f"{BENCH}/bench_linear.py", "--working-set-mib", largest_working_set_mib,
     lambda: largest_working_set_mib() + 1, []),
    (f"{BENCH}/bench_sdp.py", "--threads", lambda: 1, lambda: 0, []),
    (f"{BENCH}/bench_sdp.py", "--threads", lambda: CPUS, lambda: CPUS + 1, []),
    (f"{BENCH}/bench_sdp.py", "--reps", lambda: 1, lambda: 0, []),
    (f"{BENCH}/run.py", "--threads", lambda: 1, lambda: 0, []),
    (f"{BENCH}/run.py", "--threads", lambda: CPUS, lambda: CPUS + 1, []),
]


def edge_id(script, option, accepted, refused, others):
    side = "upper" if refused() > accepted() else "lower"
    return f"{os.path.basename(script)} {option} {side} edge"


@pytest.mark.parametrize("script, option, accepted, refused, others", EDGES, ids=[edge_id(*e) for e in EDGES])
def test_the_edge_of_a_bound_is_accepted_and_the_next_value_refused(script, option, accepted, refused, others,
                                                                     tmp_path):
    parse = load(script).parse_args
    if script.endswith("run.py"):
        others = others + ["--out", str(tmp_path)]
    args = parse([option, str(accepted())] + others)
    assert getattr(args, option[2:].replace("-", "_")) == accepted()
    with pytest.raises(SystemExit) as refusal:
        parse([option, str(refused())] + others)
    assert refusal.value.code == 2


CLIS = [EXAMPLE] + [f"{BENCH}/{name}.py" for name in ("run", "bench_linear", "bench_sdp", "bench_overhead")]


@pytest.mark.parametrize("script", CLIS, ids=os.path.basename)
def test_help_describes_the_command_and_every_option(script, capsys):
    module = load(script)
    with pytest.raises(SystemExit) as done:
        module.parse_args(["--help"])
    assert done.value.code == 0
    assert capsys.readouterr().out.startswith("usage: ")
    parser = module.build_parser()
    # The description is the docstring's first paragraph: it must end where a
    # sentence ends, not where a line of the docstring happens to.
    assert parser.description.endswith("."), parser.description
    for action in parser._actions:
        if not isinstance(action, argparse._HelpAction):
            assert action.help and "default" in action.help, f"{action.option_strings[0]}: {action.help!r}"


@pytest.mark.parametrize("script", [s for s in CLIS if not s.endswith("bench_overhead.py")], ids=os.path.basename)
def test_threads_default_to_the_cpus_this_process_may_run_on(script, tmp_path):
    allowed = os.sched_getaffinity(0)
    others = ["--out", str(tmp_path)] if script.endswith("run.py") else []
    os.sched_setaffinity(0, {min(allowed)})
    try:
        args = load(script).parse_args(others)
    finally:
        os.sched_setaffinity(0, allowed)
    assert args.threads == 1
