"""No ordinary call crashes the interpreter: every entry that takes records, called with valid small
arguments, then with None, an empty record and a hollow one (sizes without arrays) in each record
argument in turn, returns, raises a Python exception, or stops with the library's error naming a
function (status 255)."""
import os
import re
import signal

import numpy as np
import pytest

import pyvek
import record_sweep
from conftest import run_python

# A function may name itself with its opening parenthesis ("vekGeneralBalancedCoeff(").
LIBRARY_ERROR = re.compile(r"\nError in \w+\(?: \n")
# The library's writers that report an unknown format on standard output and end the process
# themselves, with the same status as its errors.
DIRECT_EXITS = re.compile(r"^Invalid image format: ", re.M)


def verdict(result):
    """None when the call ended acceptably, else what went wrong."""
    status, err = result["status"], result["stderr"]
    if record_sweep.SANITIZER.search(err):
        return "sanitizer report"
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    code = os.WEXITSTATUS(status)
    if code == 0 and result["outcome"].startswith(("returned", "raised")):
        if "Traceback" in result["outcome"]:
            return "unexpected exception type"
        return None
    if code == 255 and (LIBRARY_ERROR.search(err) or DIRECT_EXITS.search(err)):
        return None
    return f"exit status {code} without the library's message"


@pytest.fixture(scope="module")
def sweep(manifest, tmp_path_factory):
    calls, missing = record_sweep.plan(manifest)
    # The tests around it run one at a time: the sweep takes every core.
    workers = max(1, min(8, os.cpu_count() or 2))
    results = record_sweep.run_workers(record_sweep.__file__, record_sweep.manifest_path(), calls, workers,
                                       lambda i: tmp_path_factory.mktemp(f"sweep{i}"))
    return calls, missing, results


def describe(manifest, result):
    name, form, variant, k = result["case"]
    entry = next(e for e in manifest["entries"] if e["name"] == name)
    params = record_sweep.forms(entry)[form]
    given = {"none": "None", "empty": "an empty record", "hollow": "a hollow record"}
    what = "valid arguments" if variant == "valid" else f"{given[variant]} as {params[k]['name']}"
    return f"{name} with {what}: {verdict(result)}\n{result['stderr'][-800:]}{result['outcome'][-800:]}"


def test_every_record_type_can_be_built(sweep):
    _, missing, _ = sweep
    assert not missing, "record types the sweep cannot make (add a builder to record_sweep.BUILDERS, or the " \
                        "entry to SKIP with its reason): " + \
                        "; ".join(f"{k} for {', '.join(v)}" for k, v in sorted(missing.items()))


def test_no_call_crashes(manifest, sweep):
    calls, _, results = sweep
    assert len(results) == len(calls) > 0
    failed = [r for r in results if verdict(r)]
    assert not failed, f"{len(failed)} calls crashed:\n\n" + "\n\n".join(describe(manifest, r) for r in failed)


def test_none_for_a_required_record_names_it(sweep):
    # Cases from the field: each ended the interpreter with a segmentation fault.
    _, _, results = sweep
    got = {tuple(r["case"][:1] + r["case"][2:]): r for r in results}
    for name, k, text in [("Dilate", 0, "Image is NULL"), ("Dilate", 1, "Adjacency relation is NULL"),
                          ("LabelComp", 0, "Image is NULL"), ("LabeledSetFromSeedImage", 0, "Image is NULL"),
                          ("EuclDistTrans", 0, "Image is NULL"), ("Watershed", 0, "Image is NULL")]:
        r = got[(name, "none", k)]
        assert os.WEXITSTATUS(r["status"]) == 255 and text in r["stderr"], (name, k, r["stderr"])


def test_inconsistent_images_are_refused():
    # Cases from the field: a default-constructed image given sizes by hand, and an image whose
    # xsize was changed from Python (which read 736 values past its end).
    made = "import numpy as np, pyvek; img = pyvek.CreateImageFromNumPy(np.zeros((64, 64), np.int32), False); "
    for setup, text in [
        ("x = pyvek.Image(); x.xsize = 64; x.ysize = 64; x.zsize = 1; x.n = 4096; "
         "pyvek.Dilate(x, pyvek.Circular(1.5), None)", "Image is inconsistent: 4096 voxels without their arrays"),
        ("img.xsize = 100; pyvek.Dilate(img, pyvek.Circular(1.5), None)",
         "Image is inconsistent: its sizes 100 x 64 x 1 do not give its 4096 voxels"),
    ]:
        proc = run_python(made + setup)
        assert proc.returncode == 255 and f"Error in vekDilate: \n{text}" in proc.stderr, proc.stderr
    # The module's own bodies refuse them with an exception.
    img = pyvek.CreateImageFromNumPy(np.zeros((4, 5), np.int32), False)
    img.xsize = 6
    with pytest.raises(RuntimeError, match=r"^Image is inconsistent: its sizes 6 x 4 x 1 do not give its 20 voxels$"):
        img.AsNumPy()
    img.xsize = 5
    assert img.AsNumPy().shape == (4, 5)
