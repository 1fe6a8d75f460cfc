"""Test set-up: the built Python modules on the path, PyTorch loaded before
them (as in production), and fixtures for the host stand-in's launch trace
and checked mode.

The modules are taken from $VANTREL_BUILD/python when that is set, else from
build/python, after anything already on PYTHONPATH."""

import os
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.environ.get("VANTREL_BUILD"):
    sys.path.insert(0, os.path.join(os.path.abspath(os.environ["VANTREL_BUILD"]), "python"))
else:
    sys.path.append(os.path.join(_ROOT, "build", "python"))

import torch  # noqa: E402,F401  (PyTorch first: the modules link against it)
import pytest  # noqa: E402

import xpu_host  # noqa: E402

from time_limit import pytest_timeout_set_timer  # noqa: E402,F401  (a hung test ends the run naming itself)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "runs_first: catches a fault that would otherwise first show as a crash of another test, "
        "which ends the run and hides every result after it; runs before all other tests")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("runs_first") is None)  # stable: order kept otherwise


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Failures of runs_first tests are written out at once: a crash later in
    the run would take the closing summary with it."""
    report = (yield).get_result()
    if report.failed and item.get_closest_marker("runs_first"):
        reporter = item.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line(f"\nFAILED {item.nodeid} ({report.when})\n{report.longreprtext}\n")


@pytest.fixture
def trace():
    """Records every kernel submitted during the test; yields a function that
    returns the records so far (dicts: kernel, global, local, offset, file,
    function, line, column, device), oldest first."""
    xpu_host.set_launch_trace(True)
    records = []

    def take():
        records.extend(xpu_host.take_launch_trace())
        return list(records)

    try:
        yield take
    finally:
        xpu_host.set_launch_trace(False)


@pytest.fixture
def checked():
    """Checked mode for the test: every kernel access to global memory must
    lie inside a live device allocation, every shared-local-memory access
    inside the declared size. The test's kernels finish under it."""
    was_on = xpu_host.checked_mode()
    xpu_host.set_checked_mode(True)
    try:
        yield
        xpu_host.synchronize()
    finally:
        xpu_host.set_checked_mode(was_on)


_THREADS = torch.get_num_threads()


@pytest.fixture(autouse=True)
def _threads_kept():
    """PyTorch's CPU thread count is the process's: a test (or a module-level
    set-up that pytest runs) that changes it changes how every later test
    computes on the CPU, and which CPU results they compare against."""
    yield
    assert torch.get_num_threads() == _THREADS, (
        f"PyTorch's thread count is {torch.get_num_threads()} after this test, {_THREADS} at the start of the run")


@pytest.fixture(autouse=True)
def _synchronize_devices():
    """Each test's kernels complete (and report their errors) within the test."""
    yield
    xpu_host.synchronize()
