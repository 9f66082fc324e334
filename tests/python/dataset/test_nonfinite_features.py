"""Iris with one NaN (or infinity): the trainers, the clusterers, t-SNE, the classifiers given it as
a test set and the Gram matrix refuse it with the library's error under their own name, naming the
sample and the feature, before any work (OPF clustering would otherwise give every sample a cluster
of its own, t-SNE's neighbour search would crash, a test sample would take a class)."""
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


def assert_refused_on_iris(tmp_path, setup, value, call, function):
    """Runs `setup` (iris saved for it, `value` at sample 17, feature 2) and `call` in a child: the
    library's error under `function` names that value."""
    X, y = load_iris(return_X_y=True)
    np.save(tmp_path / "X.npy", X.astype(np.float32))
    np.save(tmp_path / "y.npy", (y + 1).astype(np.int32))
    code = setup.format(path=str(tmp_path / "X.npy"), labels=str(tmp_path / "y.npy"), value=value)
    proc = run_python(code + call + "\nprint('no error')\n")
    assert proc.returncode == 255, (proc.returncode, proc.stdout, proc.stderr)
    assert f"Error in {function}" in proc.stderr, proc.stderr
    assert "Sample 17 has a non-finite value in feature 2" in proc.stderr, proc.stderr
    assert "no error" not in proc.stdout


@pytest.mark.parametrize("value, call, function", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_iris_with_a_non_finite_value_is_refused(tmp_path, value, call, function):
    assert_refused_on_iris(tmp_path, IRIS, value, call, function)


# A model trained on iris, and a test set of the same samples with one NaN or infinity (X holds it
# too, for the Gram matrix of the rows).
TEST_SET = """
import numpy as np, pyvek
X, y = np.load({path!r}), np.load({labels!r})
Z = pyvek.CreateDataSetFromNumPy(X, y)
pyvek.SetStatus(Z, pyvek.VEK_TRAIN)
X[17, 2] = {value}
T = pyvek.CreateDataSetFromNumPy(X, y)
pyvek.SetStatus(T, pyvek.VEK_TEST)
"""

CLASSIFY_CASES = [
    ("supervised OPF", "np.nan", "g = pyvek.CreateCplGraph(Z)\npyvek.SupTrain(g)\npyvek.Classify(g, T)", "vekClassify"),
    ("certainty", "np.inf", "g = pyvek.CreateCplGraph(Z)\npyvek.SupTrain(g)\npyvek.ClassifyWithCertaintyValues(g, T)",
     "vekClassifyWithCertaintyValues"),
    ("Gram matrix", "-np.inf",
     "import ctypes\nM = pyvek.CreateDoubleMatrix(4, 150)\n"
     "np.ctypeslib.as_array(ctypes.cast(int(M.val), ctypes.POINTER(ctypes.c_double)), (600,))[:] = X.ravel()\n"
     "pyvek.GramMatrix(M, pyvek.MetricLearnKernel(pyvek.KERNEL_LINEAR), 0.0, 0.0)", "vekGramMatrix"),
    ("one-class OPF", "np.nan",
     "g = pyvek.CreateKnnGraph(Z, 10)\npyvek.UnsupTrain(g, pyvek.NormalizedCutPtr())\npyvek.ClassifyByOneClassOPF(T, g, 0.5)",
     "vekClassifyByOneClassOPF"),
]


@pytest.mark.parametrize("value, call, function", [c[1:] for c in CLASSIFY_CASES], ids=[c[0] for c in CLASSIFY_CASES])
def test_a_test_set_with_a_non_finite_value_is_not_classified(tmp_path, value, call, function):
    assert_refused_on_iris(tmp_path, TEST_SET, value, call, function)


def test_negative_true_labels_are_refused_by_the_module():
    import pyvek

    X = np.ones((4, 2), np.float32)
    with pytest.raises(RuntimeError, match=r"True labels must not be negative: -5 at index 2"):
        pyvek.CreateDataSetFromNumPy(X, np.array([1, 2, -5, 1], np.int32))
    Z = pyvek.CreateDataSetFromNumPy(X, np.array([1, 2, 2, 0], np.int32))
    with pytest.raises(RuntimeError, match=r"True labels must not be negative: -1 at index 0"):
        Z.SetTrueLabels(np.array([-1, 1, 1, 1], np.int32))
    # Refused before anything is stored; 0 (unlabelled) is a true label.
    np.testing.assert_array_equal(Z.GetTrueLabels(), [1, 2, 2, 0])
    assert Z.nclasses == 2
