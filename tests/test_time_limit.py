"""A test that hangs ends the run with its name and a failure status, rather
than never ending it (pytest.ini's limit, tests/time_limit.py), after the
output that pytest had captured for it: its set-up's, its own, and that of
its capsys or capfd fixture. A test in the debugger is not ended, and the
tests after it keep their limit.

Each case runs pytest on a scratch tree made of the suite's own pytest.ini,
conftest.py and time_limit.py, and one generated test file: what is checked is
the suite's configuration as it stands, not a set-up of the test's own. Only
the limit's value is cut, to 1 s, for speed."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
import xpu_host

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

HANGS = """
    import sys
    import threading

    def test_passes():
        pass

    def test_waits_forever():
        print("written to stdout before the hang")
        print("written to stderr before the hang", file=sys.stderr)
        threading.Event().wait()

    def test_after_the_hang():
        pass
"""
LINE = "tests/test_scratch.py::test_waits_forever exceeded its time limit of 1 s"


def scratch_suite(tmp_path, source):
    """The scratch tree, with `source` as tests/test_scratch.py; returns the
    command that runs pytest on it, and the keyword arguments for subprocess
    (the directory, and an environment that finds the modules this run
    loaded)."""
    with open(os.path.join(ROOT, "pytest.ini")) as f:
        ini = f.read()
    # Without a limit in pytest.ini, the hanging test hangs and the run is
    # ended from here (run() below).
    ini = re.sub(r"(?m)^timeout\s*=.*$", "timeout = 1", ini)
    (tmp_path / "pytest.ini").write_text(ini)
    (tmp_path / "tests").mkdir()
    for name in ("conftest.py", "time_limit.py"):
        shutil.copy(os.path.join(HERE, name), tmp_path / "tests" / name)
    (tmp_path / "tests" / "test_scratch.py").write_text(textwrap.dedent(source))
    env = dict(os.environ)
    # Settings from the environment would override pytest.ini's.
    for name in ("PYTEST_ADDOPTS", "PYTEST_TIMEOUT", "PYTHONBREAKPOINT"):
        env.pop(name, None)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(xpu_host.__file__))] + env.get("PYTHONPATH", "").split(os.pathsep))
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/test_scratch.py"]
    return command, {"cwd": tmp_path, "env": env}


def run(tmp_path, source, *options):
    command, where = scratch_suite(tmp_path, source)
    try:
        return subprocess.run(command + list(options), **where, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as hung:
        output = "".join(part.decode(errors="replace") if isinstance(part, bytes) else part or ""
                         for part in (hung.stdout, hung.stderr))
        pytest.fail(f"the run did not end: no time limit ended its hanging test\n{output}")


def test_a_hanging_test_ends_the_run_naming_itself_after_its_output(tmp_path):
    done = run(tmp_path, HANGS)
    out = done.stdout + done.stderr
    assert done.returncode == 1, out
    err = done.stderr
    # The test's output so far, then its name, then the stacks (the hung
    # test's among them).
    assert LINE in err, out
    line = err.index(LINE)
    assert -1 < err.find("written to stdout before the hang") < line, out
    assert -1 < err.find("written to stderr before the hang") < line, out
    assert err.find("in test_waits_forever", line) > line, out
    assert "test_after_the_hang" not in out, out


# Where a hanging test's output was captured: in its set-up (a fixture), in
# the test (pytest's own capture), or by the test's capsys or capfd fixture.
OUTPUT = """
    import sys
    import threading

    import pytest

    def write():
        print("written to stdout before the hang")
        print("written to stderr before the hang", file=sys.stderr)

    @pytest.fixture
    def setup_writes():
        write()
        yield

    def test_waits_forever({fixture}):
        {body}
        threading.Event().wait()
"""


@pytest.mark.parametrize("fixture, body", [
    ("setup_writes", "pass"),
    ("capsys", "write()"),
    ("capfd", "write()"),
    ("capsys", "write(); capsys.readouterr(); write()"),  # what the test read is gone; what came after it is shown
], ids=["set-up", "capsys", "capfd", "capsys, read"])
def test_a_hanging_test_shows_the_output_captured_for_it(tmp_path, fixture, body):
    done = run(tmp_path, OUTPUT.format(fixture=fixture, body=body))
    out = done.stdout + done.stderr
    assert done.returncode == 1, out
    err = done.stderr
    assert LINE in err, out
    line = err.index(LINE)
    for text in ("written to stdout before the hang", "written to stderr before the hang"):
        assert -1 < err.find(text) < line, out
        assert err.count(text) == 1, out
    assert err.find("in test_waits_forever", line) > line, out


def test_the_suite_refuses_to_run_without_the_time_limit_plugin(tmp_path):
    done = run(tmp_path, HANGS, "-p", "no:timeout")
    assert done.returncode != 0
    assert "Missing required plugins: pytest-timeout" in done.stderr, done.stdout + done.stderr


@pytest.mark.parametrize("options", [("--timeout-method=signal",), ("-o", "timeout_method=signal")],
                         ids=["command line", "ini"])
def test_the_signal_method_is_pytest_timeouts_own(tmp_path, options):
    """It fails the hung test and the run goes on."""
    done = run(tmp_path, HANGS, *options)
    out = done.stdout + done.stderr
    assert done.returncode == 1, out
    assert "Timeout >1.0s" in out, out
    assert "exceeded its time limit" not in out, out
    assert "1 failed, 2 passed" in done.stdout, out


# A test that stops at breakpoint(), then one that hangs.
DEBUGGED = """
    import threading

    def test_stops_at_a_breakpoint():
        breakpoint()

    def test_waits_forever():
        threading.Event().wait()
"""


def test_only_the_test_in_the_debugger_is_exempt_from_the_limit(tmp_path):
    """Held at the prompt well past its limit and then continued, the test
    passes; the next one, which hangs, is ended by its own limit."""
    command, where = scratch_suite(tmp_path, DEBUGGED)
    with subprocess.Popen(command, **where, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT) as debugged:
        seen = b""
        while b"(Pdb)" not in seen:
            chunk = os.read(debugged.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        assert b"(Pdb)" in seen, seen.decode()
        time.sleep(2.5)  # at the prompt, well past the limit
        try:
            rest, _ = debugged.communicate(b"c\n", timeout=60)
        except subprocess.TimeoutExpired:
            debugged.kill()
            rest, _ = debugged.communicate()
            pytest.fail("the run did not end: the test after the debugged one had no time limit\n"
                        + (seen + rest).decode())
    out = (seen + rest).decode()
    assert debugged.returncode == 1, out
    assert LINE in out, out
    assert "test_stops_at_a_breakpoint exceeded" not in out, out
    # The debugged test passed: its dot comes before the hung test's name.
    assert "." in out[out.index("(Pdb)"):out.index(LINE)], out


@pytest.mark.parametrize("method", ["thread", "signal"])
def test_a_breakpoint_without_a_terminal_fails_its_test_and_the_limit_stays(tmp_path, method):
    """As under scripts/test.sh, whose phases read /dev/null: the debugger
    reads the end of its input, and its test fails; the next one, which
    hangs, is ended by its own limit: the run ends naming it, or, with the
    signal method, the test fails."""
    command, where = scratch_suite(tmp_path, DEBUGGED)
    try:
        done = subprocess.run(command + [f"--timeout-method={method}"], **where, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as hung:
        output = "".join(part.decode(errors="replace") if isinstance(part, bytes) else part or ""
                         for part in (hung.stdout, hung.stderr))
        pytest.fail(f"the run did not end: the test after the debugged one had no time limit\n{output}")
    out = done.stdout + done.stderr
    assert done.returncode == 1, out
    if method == "thread":
        assert LINE in done.stderr, out
        assert "test_stops_at_a_breakpoint exceeded" not in out, out
        assert "F" in done.stdout[done.stdout.index("(Pdb)"):], out
    else:
        assert "FAILED tests/test_scratch.py::test_stops_at_a_breakpoint - bdb.BdbQuit" in done.stdout, out
        assert "FAILED tests/test_scratch.py::test_waits_forever - Failed: Timeout >1.0s" in done.stdout, out
