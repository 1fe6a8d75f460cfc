"""Runs named units of test work in forked worker processes, so that a fault
that ends the interpreter (a segmentation fault, a stack overflow, an abort)
or a hang fails the one unit it happened in and the others still run.

Run as a script by the tests (`python3 isolated.py MODULE LIMIT WORKERS`,
unit names on stdin, one a line); prints one JSON line per phase result to
stdout. MODULE (found on sys.path) provides

    phases(unit) -> list of (phase name, callable)

and may provide prepare(), called once in this process before the workers
start (imports they share), setup_worker(), called once in each worker
before any unit, and units(), the units to run when stdin names none. A
phase's callable returns None when the phase passes, else a dict with
"class" (the kind of failure) and "message". An exception that escapes it is
an "error" of that phase.

This process imports MODULE and then forks its workers; MODULE must therefore
not use the XPU device at import time (a process forked after the device was
used cannot use it), only in setup_worker() and in its phases. Each worker takes
units one at a time; a worker that dies ends its phase as a "crash" (with
the signal), one that stays in a phase longer than LIMIT seconds is killed
and its phase ends as a "hang"; a fresh worker then goes on from the next
phase of the same unit."""

import ctypes
import importlib
import json
import os
import select
import signal
import subprocess
import sys
import time
import traceback


def _worker(module, commands, results):
    """The worker's loop: reads "unit\\tfirst phase" lines, writes
    "S" (phase started) and "R" (phase result) lines and "D" (unit done)."""
    out = os.fdopen(results, "w", buffering=1)
    inp = os.fdopen(commands, "r")
    setup = getattr(module, "setup_worker", None)  # not "setup": pytest runs that in its own process
    if setup is not None:
        setup()
    for line in inp:
        unit, first = line.rstrip("\n").split("\t")
        try:
            phases = module.phases(unit)
        except Exception as e:  # noqa: BLE001 (reported as the unit's failure)
            phases = [("setup", _raiser(e))]
        for index, (name, run) in enumerate(phases):
            if index < int(first):
                continue
            out.write("S\t" + json.dumps({"unit": unit, "index": index, "phase": name}) + "\n")
            try:
                failure = run()
            except Exception as e:  # noqa: BLE001 (an exception is the phase's failure)
                failure = {"class": "error", "message": _first_line(e),
                           "detail": traceback.format_exc(limit=-4)}
            out.write("R\t" + json.dumps({"unit": unit, "index": index, "phase": name,
                                          "failure": failure}) + "\n")
        out.write("D\n")


def _raiser(exc):
    def run():
        raise exc
    return run


def _first_line(exc):
    text = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {text[0] if text else ''}"


_OPEN = set()  # this process's ends of the workers' pipes
PR_SET_PDEATHSIG = 1  # linux/prctl.h


class _Worker:
    def __init__(self, module):
        cmd_r, self.cmd_w = os.pipe()
        self.res_r, res_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the worker
            code = 0
            try:
                # Ended with this process (a run that is stopped leaves no worker behind).
                ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
                # Only its own pipes: another worker's end kept open here would
                # keep that worker from ever seeing the end of its commands.
                for fd in _OPEN | {self.cmd_w, self.res_r}:
                    os.close(fd)
                _worker(module, cmd_r, res_w)
            except BaseException:  # noqa: BLE001
                traceback.print_exc()
                code = 1
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        os.close(cmd_r)
        os.close(res_w)
        _OPEN.update((self.cmd_w, self.res_r))
        self.buffer = b""
        self.unit = None      # the unit it works on
        self.current = None   # the phase it is in: dict with unit, index, phase
        self.deadline = None

    def send(self, unit, first):
        self.unit = unit
        self.current = {"unit": unit, "index": first - 1, "phase": None}
        self.deadline = time.monotonic() + LIMIT
        os.write(self.cmd_w, f"{unit}\t{first}\n".encode())

    def close(self):
        for fd in (self.cmd_w, self.res_r):
            _OPEN.discard(fd)
            os.close(fd)


LIMIT = 60.0


def main():
    global LIMIT
    module_name, LIMIT, workers = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    module = importlib.import_module(module_name)
    if hasattr(module, "prepare"):
        module.prepare()
    pending = [(u, 0) for u in sys.stdin.read().split("\n") if u] or [(u, 0) for u in module.units()]
    pending.reverse()
    busy = {}

    def emit(record):
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()

    def start_one():
        w = _Worker(module)
        busy[w.res_r] = w
        unit, first = pending.pop()
        w.send(unit, first)

    def retire(w, failure_class, message):
        """The worker ended in its current phase; the unit goes on after it."""
        if failure_class == "hang":
            os.kill(w.pid, signal.SIGKILL)
        _, status = os.waitpid(w.pid, 0)
        if failure_class == "crash":
            if os.WIFSIGNALED(status):
                message = f"the process ended by {signal.Signals(os.WTERMSIG(status)).name}"
            else:
                message = f"the process exited with status {os.WEXITSTATUS(status)}"
        cur = w.current
        emit({"unit": cur["unit"], "index": cur["index"], "phase": cur["phase"],
              "failure": {"class": failure_class, "message": message}})
        del busy[w.res_r]
        w.close()
        if cur["phase"] is not None:  # else it ended before the unit's first phase: not again
            pending.append((cur["unit"], cur["index"] + 1))

    while pending or busy:
        while pending and len(busy) < workers:
            start_one()
        now = time.monotonic()
        timeout = max(0.0, min(w.deadline for w in busy.values()) - now)
        ready, _, _ = select.select(list(busy), [], [], timeout)
        for fd in ready:
            w = busy[fd]
            data = os.read(fd, 1 << 16)
            if not data:
                retire(w, "crash", "")
                continue
            w.buffer += data
            while b"\n" in w.buffer:
                line, w.buffer = w.buffer.split(b"\n", 1)
                kind, _, body = line.decode().partition("\t")
                if kind == "S":
                    w.current = json.loads(body)
                    w.deadline = time.monotonic() + LIMIT
                elif kind == "R":
                    emit(json.loads(body))
                elif kind == "D":
                    if pending:
                        unit, first = pending.pop()
                        w.send(unit, first)
                    else:
                        w.unit = None
                        w.deadline = float("inf")
            if fd in busy and w.unit is None:
                del busy[fd]
                w.close()
                os.waitpid(w.pid, 0)
        now = time.monotonic()
        for w in [w for w in busy.values() if w.deadline <= now]:
            retire(w, "hang", f"no result within the time limit of {LIMIT:g} s")


def run(module, units, limit, workers, path):
    """Runs `units` of `module` in a process of this script with `workers`
    workers, `path` (a list of folders) on its sys.path; returns the phase
    results (dicts: unit, index, phase, failure) and that process's stderr."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path + [os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), module, str(limit), str(workers)],
                          input="\n".join(units) + "\n", capture_output=True, text=True, env=env)
    results = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0:
        raise RuntimeError(f"the runner of {module} failed (status {proc.returncode}):\n{proc.stderr[-3000:]}")
    return results, proc.stderr


if __name__ == "__main__":
    main()
