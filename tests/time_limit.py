"""The end of a test that outlives its time limit (pytest-timeout's limit,
set in pytest.ini): its name, then the stacks of all threads, and the run ends
with a failure status.

It runs on a timer thread, like pytest-timeout's own "thread" method, because
a hang in a kernel or a wait is in C++ code, where the main thread never sees
a signal's Python handler; the waits release the interpreter lock, so the
timer thread can run. Unlike that method, it names the test first."""

import faulthandler
import os
import sys
import threading

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    def expire():
        capture = item.config.pluginmanager.getplugin("capturemanager")
        if capture is not None:
            capture.suspend_global_capture(item)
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
