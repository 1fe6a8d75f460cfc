"""The end of a test that outlives its time limit (pytest-timeout's limit,
set in pytest.ini): what the test had written so far, its name, then the
stacks of all threads, and the run ends with a failure status.

It runs on a timer thread, like pytest-timeout's own "thread" method, because
a hang in a kernel or a wait is in C++ code, where the main thread never sees
a signal's Python handler; the waits release the interpreter lock, so the
timer thread can run. Unlike that method, it names the test first.

It is the "thread" method (pytest.ini's). Asked for "signal" (on the command
line, in pytest.ini or in a timeout marker), it steps aside for
pytest-timeout's own: the test fails and the run goes on, but only a hang in
Python code ends that way. As with pytest-timeout's own methods, a debugger
stops the limit: a test held at breakpoint() is not ended."""

import faulthandler
import os
import sys
import threading

import pytest
from pytest_timeout import is_debugging


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    if settings.method != "thread":
        return None  # pytest-timeout's own method

    def expire():
        if is_debugging():
            return
        capture = item.config.pluginmanager.getplugin("capturemanager")
        if capture is not None and capture.is_globally_capturing():
            capture.suspend_global_capture()
            # The test's output so far, which the end of the process would
            # otherwise take with it: often it tells where the test got to.
            out, err = capture.read_global_capture()
            for name, text in (("stdout", out), ("stderr", err)):
                if text:
                    sys.stderr.write(f"\n{item.nodeid}: captured {name}\n{text}")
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
