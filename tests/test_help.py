"""Every command answers --help (and -h) at once with its usage and status 0,
building, installing and running nothing, and a wrong argument ends in a
usage error before any work: in a fresh copy of the source tree with nothing
built, each leaves the tree as it found it. The example with nothing built
names the command that builds the modules, without a traceback, and so do the
benchmarks."""

import os
import shutil
import signal
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
EXAMPLE = [PYTHON, "examples/decode_step.py"]
BENCHMARKS = ["run", "bench_linear", "bench_sdp", "bench_overhead"]
HELPERS = ["cli", "common"]  # modules the benchmarks import: they say so, and run nothing
SCRIPTS = ["build.sh", "run.sh", "test.sh", "test-asan.sh", "install-deps.sh", "phase.sh", "leftovers.sh"]
LIMIT = 10  # seconds

# A command that did not answer at once may be building or testing: it is
# ended, with everything it started, after this long.
ENDED_AFTER = 30


def git(*args, cwd):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    """A copy of the source tree as a fresh clone has it: the files git
    tracks or would track, as they are now, committed in a repository of
    their own, and nothing built."""
    if not os.path.isdir(os.path.join(ROOT, ".git")) and not os.path.isfile(os.path.join(ROOT, ".git")):
        pytest.skip("the source tree is not a git work tree")
    tree = tmp_path_factory.mktemp("fresh")
    listed = git("ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT).split("\0")
    for name in filter(None, listed):
        source, copy = os.path.join(ROOT, name), tree / name
        if not os.path.lexists(source):  # deleted, not yet committed
            continue
        copy.parent.mkdir(parents=True, exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), copy)
        else:
            shutil.copy2(source, copy)
    git("init", "-q", cwd=tree)
    git("add", "-A", cwd=tree)
    git("-c", "user.name=test", "-c", "user.email=test@localhost", "-c", "commit.gpgsign=false",
        "commit", "-q", "-m", "fresh", cwd=tree)
    return tree


def paths(tree):
    """Every file and folder in the tree but git's own: git status does not
    show an empty folder."""
    return {os.path.relpath(os.path.join(d, n), tree) for d, dirs, names in os.walk(tree) for n in dirs + names
            if os.path.relpath(os.path.join(d, n), tree).split(os.sep)[0] != ".git"}


def untouched(tree, before):
    return git("status", "--porcelain", "--ignored", cwd=tree) == "" and paths(tree) == before


@pytest.fixture
def tree(fresh):
    """The fresh copy, put back as it was after the test; yields it and the
    paths in it."""
    yield fresh, paths(fresh)
    git("checkout", "-q", "--", ".", cwd=fresh)
    git("clean", "-fdxq", cwd=fresh)


def run(command, cwd):
    """Runs `command` in its own session, without the suite's settings (which
    would find the modules of this tree's build); returns its status, output
    and time."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VANTREL_BUILD", "LD_PRELOAD", "ASAN_OPTIONS", "LOG_DIR", "PYTEST_ADDOPTS",
                        "PYTHONDONTWRITEBYTECODE")}
    start = time.monotonic()
    with subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as child:
        try:
            out, err = child.communicate(timeout=ENDED_AFTER)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
            pytest.fail(f"{' '.join(command)} was still running after {ENDED_AFTER} s\n{out}{err}")
    return child.returncode, out, err, time.monotonic() - start


HELP = [[f"scripts/{name}", option] for name in SCRIPTS for option in ("--help", "-h")] + [
    EXAMPLE + ["--help"],
    EXAMPLE + ["-h"],
    ["scripts/run.sh", "--tokens", "2", "--help"],  # the help wherever it is asked for
    ["scripts/build.sh", "portable", "--help"],
    ["scripts/test-asan.sh", "-x", "--help"],
    [".ci/run", "--help"],
] + [[PYTHON, f"bench/{name}.py", "--help"] for name in BENCHMARKS] + [
    [PYTHON, f"bench/{name}.py", option] for name in HELPERS for option in ("--help", "-h")]


def label(command):
    return " ".join(command).replace(f"{PYTHON} ", "")


@pytest.mark.parametrize("command", HELP, ids=label)
def test_help_prints_the_usage_at_once_and_does_nothing_else(tree, command):
    tree, before = tree
    status, out, err, seconds = run(command, tree)
    assert status == 0, out + err
    assert out.startswith("usage: "), out
    assert err == ""
    assert seconds < LIMIT
    assert untouched(tree, before), git("status", "--porcelain", "--ignored", cwd=tree)


# (command, status, text on stderr): refused before any work, or, for the
# example with nothing built, ended with the command that builds the modules.
REFUSED = [
    (["scripts/test.sh", "--quick"], 2, "scripts/test.sh: unexpected argument '--quick'"),
    ([".ci/run", "--quick"], 2, "scripts/test.sh: unexpected argument '--quick'"),
    (["scripts/install-deps.sh", "--list"], 2, "scripts/install-deps.sh: unexpected argument '--list'"),
    (["scripts/build.sh", "relase"], 2, "scripts/build.sh: unknown kind 'relase'"),
    (["scripts/build.sh", "sanitize", "--modules"], 2, "the sanitize build has no Python modules"),
    (["scripts/phase.sh"], 2, "usage: source scripts/phase.sh"),
    (["scripts/leftovers.sh", "site-packages"], 2, "usage: source scripts/leftovers.sh"),
    (EXAMPLE + ["--tokens", "2"], 1, "build it with scripts/build.sh release, or run scripts/run.sh"),
] + [([PYTHON, f"bench/{name}.py", "--quick"], 1, "build them with scripts/build.sh release")
     for name in BENCHMARKS] + [
    # a wrong argument is named before the missing modules
    ([PYTHON, "bench/run.py", "--threads", "0"], 2, "run.py: error: argument --threads: 0 is out of range"),
    ([PYTHON, "bench/bench_linear.py", "--reps", "0"], 2, "bench_linear.py: error: argument --reps"),
    ([PYTHON, "bench/bench_sdp.py", "--quick", "--threads", "x"], 2, "bench_sdp.py: error: argument --threads"),
    ([PYTHON, "bench/bench_overhead.py", "--calls"], 2, "bench_overhead.py: error: unrecognized arguments"),
    ([PYTHON, "bench/run.py", "--out", "README.md/results"], 2, "run.py: error: argument --out"),
] + [([PYTHON, f"bench/{name}.py"] + args, 2, f"{name}.py: error: a helper module runs nothing")
     for name in HELPERS for args in ([], ["--quick"])]


@pytest.mark.parametrize("command, expected, text", REFUSED, ids=[label(c) for c, _, _ in REFUSED])
def test_a_command_that_cannot_run_says_why_and_does_nothing(tree, command, expected, text):
    tree, before = tree
    status, out, err, seconds = run(command, tree)
    assert status == expected, out + err
    assert text in err, err
    assert out == ""
    assert "Traceback" not in err, err
    assert seconds < LIMIT
    assert untouched(tree, before), git("status", "--porcelain", "--ignored", cwd=tree)
