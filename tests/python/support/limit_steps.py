"""Runs a library call under address-space limits stepped through its failure window: shared by the
out-of-memory tests of writers and readers.

Used inside a child interpreter of the release object (without the sanitizer runtime, whose
reservations an address-space limit would starve), which imports nothing but the standard library
and ctypes: NumPy's import leaves the interpreter's heap with free room where the call's allocations
would land, and the limit would not reach them. Each run forks a process that makes what the call
needs (before the limit, so that the window is the call's alone), sets its limit to what it then
holds plus the room of the step, makes the call and exits with status 0; the run records how it
ended and what it printed. run_forked makes such a run without a limit, for a test that makes
memory run out in another way.
"""
import json
import os
import resource
import subprocess
import sys


def vm_size():
    """Bytes of address space the calling process holds."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def run_forked(output, call):
    """Runs call() in a child forked here, which then exits with status 0; its standard output and
    error go to the file `output`. The run's signal (0 for none), exit status (-1 after a signal)
    and the last 400 characters of its output."""
    pid = os.fork()
    if pid == 0:
        fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        os.dup2(fd, 1)
        call()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    with open(output, errors="replace") as f:
        text = f.read()
    return {"signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0,
            "status": os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1, "stderr": text[-400:]}


def run_limited(room, output, prepare, call):
    """run_forked of call(prepare()), with `room` bytes of address space above what the child holds
    once prepare() has returned; the run tells its room too."""
    def limited():
        made = prepare()
        limit = vm_size() + room
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        call(made)
    return dict(room=room, **run_forked(output, limited))


def window(attempt, step, top=256 << 20):
    """Yields the least room (to the step) with which attempt(room) ends with status 0, then the
    runs from that room down to no room at all, one per step (as they end, so that a caller can
    report each at once). Yields None alone when even `top` bytes do not let the call finish."""
    lo, hi = 0, top
    if attempt(hi)["status"] != 0:
        yield None
        return
    while hi - lo > step:
        mid = (lo + hi) // 2 // step * step
        if attempt(mid)["status"] == 0:
            hi = mid
        else:
            lo = mid
    yield hi
    for room in range(hi, -1, -step):
        yield attempt(room)


def report(attempt, step):
    """Prints, one JSON line each, the need and the runs of window(attempt, step), as they end."""
    steps = window(attempt, step)
    print(json.dumps({"need": next(steps)}), flush=True)
    for run in steps:
        print(json.dumps(run), flush=True)


def child_lines(child, args, timeout, **environment):
    """Runs the program `child` in an interpreter of its own, with `args` after it, without the
    sanitizer runtime (`environment` set instead) and with two OpenMP threads (which keep the
    window the size of one worker's): the JSON lines it printed."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(OMP_NUM_THREADS="2", **environment)
    proc = subprocess.run([sys.executable, "-c", child, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


def stepped(child, args, timeout):
    """child_lines of the program `child`, which calls report(): (need, runs)."""
    lines = child_lines(child, args, timeout)
    return lines[0]["need"], lines[1:]


def whole_window(need, runs, step):
    """The runs, once they are checked to cover the window of a call that finished with room to
    spare, step by step, none of them ended by a signal and at least one short of memory."""
    assert need is not None, "the call did not finish with room to spare"
    assert len(runs) == need // step + 1
    for run in runs:
        assert run["signal"] == 0, f"room {run['room']}: {run}"
    assert any(run["status"] != 0 for run in runs), "no step of the window ran out of memory"
    return runs
