"""Calls of the module that may end the process (the library's errors do), each in a child forked
from one interpreter that imported the module: a case costs a fork, not an interpreter's start.

Run as a script: `python forked_calls.py <cases.json> <folder>`, the cases a list of
{"id": ..., "code": ...}, the code a statement run with `pyvek` and `_pyvek` in scope. Prints one
JSON line per case: its id and code, how the child ended ({"exit": status} or {"signal": number}),
the outcome of the code when it finished ("returned", or the name and text of the Python exception
it raised; null when the process ended inside it) with the runtime's problems after it
(`_runtime_problems()`), its standard error, and the files it left in
its own working directory, <folder>/<n>.
"""
import json
import os
import pathlib
import sys


def run(cases, folder):
    import _pyvek
    import pyvek

    names = {"pyvek": pyvek, "_pyvek": _pyvek}
    for n, case in enumerate(cases):
        work = pathlib.Path(folder) / str(n)
        work.mkdir()
        err = pathlib.Path(folder) / f"{n}.stderr"
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            os.chdir(work)
            fd = os.open(err, os.O_WRONLY | os.O_CREAT, 0o600)
            os.dup2(fd, 2)
            try:
                exec(case["code"], dict(names))
                outcome = "returned"
            except Exception as e:  # the outcome is reported, not raised
                outcome = f"{type(e).__name__}: {e}"
            problems = type(pyvek.Image().this)._runtime_problems()
            os.write(fd, ("\n@@" + json.dumps([outcome, problems])).encode())
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        stderr = err.read_text(errors="replace")
        end = {"signal": os.WTERMSIG(status)} if os.WIFSIGNALED(status) else {"exit": os.WEXITSTATUS(status)}
        outcome, problems = None, []
        if "\n@@" in stderr:
            stderr, last = stderr.rsplit("\n@@", 1)
            outcome, problems = json.loads(last)
        files = sorted(str(p.relative_to(work)) for p in work.rglob("*"))
        print(json.dumps({"id": case["id"], "code": case["code"], "end": end, "outcome": outcome,
                          "problems": problems, "stderr": stderr, "files": files}), flush=True)


def run_cases(run_python, cases, folder):
    """Runs the cases in a fresh interpreter (conftest's run_python); returns their results."""
    listing = pathlib.Path(folder) / "cases.json"
    listing.write_text(json.dumps(cases))
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import forked_calls
        forked_calls.main([{str(listing)!r}, {str(folder)!r}])
    """)
    results = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert proc.returncode == 0 and len(results) == len(cases), proc.stderr[-3000:]
    return results


def main(argv):
    run(json.loads(pathlib.Path(argv[0]).read_text()), argv[1])


if __name__ == "__main__":
    main(sys.argv[1:])
