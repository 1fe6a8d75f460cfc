"""A test that hangs ends the run with its name and a failure status, rather
than never ending it (pytest.ini's limit, tests/time_limit.py)."""

import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def test_a_hanging_test_ends_the_run_naming_itself(tmp_path):
    (tmp_path / "test_hangs.py").write_text(textwrap.dedent("""
        import threading

        def test_passes():
            pass

        def test_waits_forever():
            threading.Event().wait()
    """))
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "time_limit",
         "-o", "timeout=1", "test_hangs.py"],
        cwd=tmp_path, env={**os.environ, "PYTHONPATH": HERE}, capture_output=True, text=True, timeout=60)
    out = run.stdout + run.stderr
    assert run.returncode != 0, out
    assert "test_hangs.py::test_waits_forever exceeded its time limit of 1 s" in out, out
    assert "in test_waits_forever" in out, out  # the hung test's stack
