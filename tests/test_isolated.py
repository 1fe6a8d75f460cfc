"""The worker processes that run the operator table and the sweep
(isolated.py): a phase that kills its process or hangs fails as a crash or
a hang, that phase alone, and the phases after it still run."""

import os
import textwrap

import isolated

UNITS = textwrap.dedent("""
    import os, signal, time

    def _fail():
        return {"class": "wrong value", "message": "differs"}

    def _raise():
        raise ValueError("bad\\nsecond line")

    PHASES = {
        "a": [("pass", lambda: None), ("segv", lambda: os.kill(os.getpid(), signal.SIGSEGV)),
              ("after segv", lambda: None)],
        "b": [("hang", lambda: time.sleep(60)), ("after hang", _fail)],
        "c": [("exit", lambda: os._exit(3)), ("raise", _raise)],
    }

    def phases(unit):
        return PHASES[unit]

    def units():
        return list(PHASES)
""")


# Under AddressSanitizer (scripts/test-asan.sh preloads its runtime) a
# segmentation fault is reported by ASan, which then aborts the process.
SEGV = "SIGABRT" if "libasan" in os.environ.get("LD_PRELOAD", "") else "SIGSEGV"


def test_crash_and_hang_fail_their_phase_only(tmp_path):
    (tmp_path / "units_for_isolated.py").write_text(UNITS)
    results, _ = isolated.run("units_for_isolated", [], 2, 2, [str(tmp_path), os.path.dirname(isolated.__file__)])
    got = {(r["unit"], r["phase"]): r["failure"] for r in results}
    raised = got.pop(("c", "raise"), None) or {}
    assert (raised.get("class"), raised.get("message")) == ("error", "ValueError: bad")
    assert got == {
        ("a", "pass"): None,
        ("a", "segv"): {"class": "crash", "message": f"the process ended by {SEGV}"},
        ("a", "after segv"): None,
        ("b", "hang"): {"class": "hang", "message": "no result within the time limit of 2 s"},
        ("b", "after hang"): {"class": "wrong value", "message": "differs"},
        ("c", "exit"): {"class": "crash", "message": "the process exited with status 3"},
    }
