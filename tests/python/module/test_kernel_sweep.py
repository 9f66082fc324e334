"""scripts/test-kernels probes each OpenBLAS core type with the product tests of test_core before it
runs the suites on it. Only an illegal instruction means that this processor cannot run the core
type; a probe that aborts, or dies of a signal the sanitizer does not catch, is the crash the sweep
exists to find and must fail the sweep.

The sweep is given a stand-in test_core, built here with the sanitizer as the real one is, that
ends according to the core type it is asked for."""
import os
import re
import subprocess

from conftest import ROOT

STAND_IN = r"""
#include <stdlib.h>
#include <string.h>

int main(void) {
    const char *core = getenv("OPENBLAS_CORETYPE");
    if (core == NULL) return 2;
    if (strcmp(core, "Aborting") == 0) abort();
    if (strcmp(core, "Faulting") == 0) {
        volatile int *nowhere = NULL;
        *nowhere = 1;
    }
    if (strcmp(core, "Illegal") == 0) __builtin_trap();
    if (strcmp(core, "Failing") == 0) return 1;
    return 3;
}
"""


def _summary(output, heading):
    line = next(text for text in output.splitlines() if text.startswith(heading))
    return line[len(heading):].strip()


def test_only_an_illegal_instruction_makes_a_core_type_not_runnable(tmp_path):
    source = tmp_path / "stand_in.c"
    source.write_text(STAND_IN)
    (tmp_path / "tests").mkdir()
    subprocess.run(["cc", "-O0", "-fsanitize=address", "-o", str(tmp_path / "tests" / "test_core"), str(source)],
                   check=True)
    env = dict(os.environ, CORETYPES="Aborting Faulting Illegal Failing", CPUS="", TESTBUILD=str(tmp_path),
               LOGDIR=str(tmp_path / "logs"), JOBS="1",
               # Without its handler the sanitizer lets a fault end the process by the signal itself.
               ASAN_OPTIONS="handle_segv=0:detect_leaks=0")
    env.pop("LD_PRELOAD", None)
    run = subprocess.run([str(ROOT / "scripts" / "test-kernels")], env=env, capture_output=True, text=True,
                         timeout=120)
    out = run.stdout

    assert run.returncode != 0, out
    failed = _summary(out, "failed:")
    assert re.search(r"OpenBLAS Aborting \(product tests: killed by SIGABRT", failed), out
    assert re.search(r"OpenBLAS Faulting \(product tests: killed by SIGSEGV", failed), out
    assert re.search(r"OpenBLAS Failing \(product tests: exit status 1", failed), out
    assert _summary(out, "not runnable here:") == "OpenBLAS Illegal", out
    assert _summary(out, "passed:") == "none", out
    # A failed probe stops there: no suite ran on those core types.
    assert "native tests passed" not in out
