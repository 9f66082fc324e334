"""Iris with one NaN (or infinity): the trainers, the clusterers and t-SNE refuse it with the
library's error under their own name, naming the sample and the feature, before any work (OPF
clustering would otherwise give every sample a cluster of its own and t-SNE's neighbour search
would crash)."""
import numpy as np
import pytest
from sklearn.datasets import load_iris

from conftest import run_python

# The child reads iris from a file rather than importing scikit-learn again.
IRIS = """
import numpy as np, pyvek
X, y = np.load({path!r}), np.load({labels!r})
X[17, 2] = {value}
Z = pyvek.CreateDataSetFromNumPy(X, y)
pyvek.SetStatus(Z, pyvek.VEK_TRAIN)
"""

CASES = [
    ("supervised OPF", "np.nan", "g = pyvek.CreateCplGraph(Z)\npyvek.SupTrain(g)", "vekCreateCplGraph"),
    ("semi-supervised OPF", "-np.inf", "pyvek.SemiSupTrain(Z)", "vekSemiSupTrain"),
    ("unsupervised OPF", "np.nan", "g = pyvek.CreateKnnGraph(Z, 10)\npyvek.UnsupTrain(g, pyvek.NormalizedCutPtr())",
     "vekCreateKnnGraph"),
    ("t-SNE", "np.inf", "pyvek.DimReductionByTSNE(Z, 2, 30.0, 250)", "vekDimReductionByTSNE"),
]


@pytest.mark.parametrize("value, call, function", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_iris_with_a_non_finite_value_is_refused(tmp_path, value, call, function):
    X, y = load_iris(return_X_y=True)
    np.save(tmp_path / "X.npy", X.astype(np.float32))
    np.save(tmp_path / "y.npy", (y + 1).astype(np.int32))
    setup = IRIS.format(path=str(tmp_path / "X.npy"), labels=str(tmp_path / "y.npy"), value=value)
    proc = run_python(setup + call + "\nprint('no error')\n")
    assert proc.returncode == 255, (proc.returncode, proc.stdout, proc.stderr)
    assert f"Error in {function}" in proc.stderr, proc.stderr
    assert "Sample 17 has a non-finite value in feature 2" in proc.stderr, proc.stderr
    assert "no error" not in proc.stdout
