"""The end of a test that outlives its time limit (pytest-timeout's limit,
set in pytest.ini): the output pytest had captured for the test (that of its
set-up and of each phase done, what it has written since, and what its
capsys or capfd fixture holds that it has not read), its name, then the
stacks of all threads, and the run ends with a failure status.

It runs on a timer thread, like pytest-timeout's own "thread" method, because
a hang in a kernel or a wait is in C++ code, where the main thread never sees
a signal's Python handler; the waits release the interpreter lock, so the
timer thread can run. Unlike that method, it names the test first.

It is the "thread" method (pytest.ini's). Asked for "signal" (on the command
line, in pytest.ini or in a timeout marker), it steps aside for
pytest-timeout's own: the test fails and the run goes on, but only a hang in
Python code ends that way.

With either method, a test that enters the debugger (breakpoint(), or pdb
on a failure with --pdb) is not ended from then on; the tests after it keep
their limit. pytest-timeout alone turns the limit off for the rest of the
run at the first debugger: its switch for it is never turned back."""

import faulthandler
import os
import sys
import threading

import pytest
import pytest_timeout
from pytest_timeout import is_debugging


def captured_output(item, capture):
    """The output pytest holds for the test, as (what, text) pairs, oldest
    first, after stopping its capture (the fixture's first, then pytest's
    own): that of the phases done, which pytest keeps for the report
    (set-up, and the call when the hang is in the tear-down), what the test
    has written since, and what its capsys or capfd fixture has not handed
    out through readouterr()."""
    pairs = [(f"{key} during {when}", text) for when, key, text in item._report_sections]
    fixture = capture._capture_fixture
    capture.suspend()
    if capture.is_globally_capturing():
        out, err = capture.read_global_capture()
        pairs += [("stdout", out), ("stderr", err)]
    if fixture is not None:
        out, err = fixture.readouterr()
        name = fixture.request.fixturename
        if isinstance(out, bytes):  # capsysbinary, capfdbinary
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
        pairs += [(f"stdout ({name})", out), (f"stderr ({name})", err)]
    return [(what, text) for what, text in pairs if text]


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    # Each test starts out of the debugger, whatever an earlier one did:
    # pytest-timeout's switch is set when a test enters the debugger, for
    # both methods, and it never turns it back.
    pytest_timeout.SUPPRESS_TIMEOUT = False
    if settings.method != "thread":
        return None  # pytest-timeout's own method

    def expire():
        if is_debugging():
            return
        capture = item.config.pluginmanager.getplugin("capturemanager")
        if capture is not None:
            # The test's output so far, which the end of the process would
            # otherwise take with it: often it tells where the test got to.
            for what, text in captured_output(item, capture):
                sys.stderr.write(f"\n{item.nodeid}: captured {what}\n{text}" + ("" if text.endswith("\n") else "\n"))
        sys.stderr.write(f"\n{item.nodeid} exceeded its time limit of {settings.timeout:g} s; "
                         "stacks of all threads, most recent call first:\n")
        sys.stderr.flush()
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        sys.stderr.flush()
        os._exit(1)

    timer = threading.Timer(settings.timeout, expire)
    timer.name = f"time limit of {item.nodeid}"
    timer.daemon = True

    def cancel():
        timer.cancel()
        timer.join()

    item.cancel_timeout = cancel
    timer.start()
    return True
