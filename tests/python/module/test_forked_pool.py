"""A script that runs a parallel entry and then hands a pool of forked workers the rest (the fork
start method, multiprocessing's default on Linux up to Python 3.13) gets every result: a worker
forked after the library's OpenMP team ran finishes its calls, where GNU OpenMP would wait for ever
for the parent's threads, which the fork left behind. The script runs in a fresh interpreter with
four OpenMP threads, so that the parent's calls run on a team on any machine; a run that has not
ended after 180 s is killed, with the pool's workers, and fails the test."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

SCRIPT = r'''
import hashlib, multiprocessing, os
import numpy as np
import pyvek

def work(seed):
    """Digests of a dilation and a multiband copy of a 1024 x 1024 image: both run on a team."""
    values = np.random.default_rng(seed).integers(0, 256, (1024, 1024), dtype=np.int32)
    img = pyvek.CreateImageFromNumPy(values, False)
    dilated = pyvek.Dilate(img, pyvek.Circular(3.0), None).AsNumPy()
    bands = pyvek.ImageToMImage(img, pyvek.GRAY_CSPACE).AsNumPy()
    return hashlib.sha256(dilated.tobytes() + bands.tobytes()).hexdigest()

expected = [work(seed) for seed in range(4)]
threads = len(os.listdir("/proc/self/task"))
with multiprocessing.get_context("fork").Pool(2) as pool:
    got = pool.map(work, range(4))
print(threads, got == expected, flush=True)
'''


def test_a_fork_started_pool_after_a_parallel_entry_finishes_with_the_parents_results():
    env = dict(os.environ, OMP_NUM_THREADS="4", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCRIPT)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the pool's work did not end within 180 s")
    assert proc.returncode == 0, err
    threads, same = out.split()
    # The parent's calls ran on a team (its threads outlive the calls), and every worker gave the
    # parent's results.
    assert int(threads) > 1
    assert same == "True"
