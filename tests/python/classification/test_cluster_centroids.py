"""Centroids of the groups of a data set through the module, against NumPy: the means of the
samples that are not outliers (float32 sums in sample order), the nearest real sample, and the
heaviest prototype of each group."""
import numpy as np
import pytest

import pyvek
from conftest import run_python

OUTLIER, PROTOTYPE, CENTROID = 8, 256, 512


def grouped(seed, n=40, d=3, ngroups=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float32) * 3
    groups = rng.integers(1, ngroups + 1, size=n).astype(np.int32)
    groups[:ngroups] = np.arange(1, ngroups + 1)
    Z = pyvek.CreateDataSetFromNumPy(X, np.arange(1, n + 1, dtype=np.int32))
    Z.SetGroups(groups)
    status = np.zeros(n, np.int32)
    status[[5, 9]] = OUTLIER
    Z.SetStatus(status)
    return Z, X, groups, status


def means(X, groups, status, ngroups):
    out = np.zeros((ngroups, X.shape[1]), np.float32)
    count = np.zeros(ngroups, int)
    for s in range(len(X)):
        if status[s] & OUTLIER:
            continue
        out[groups[s] - 1] += X[s]
        count[groups[s] - 1] += 1
    for g in range(ngroups):
        if count[g] > 1:
            out[g] /= np.float32(count[g])
    return out


@pytest.mark.parametrize("seed", [1, 2])
def test_means_and_real_centroids_match_numpy(seed):
    Z, X, groups, status = grouped(seed)
    M = means(X, groups, status, 4)
    C = pyvek.ExtractCentroidsFromDataSetAsDataSet(Z, False, False)
    assert C.nsamples == 4 and C.ngroups == 4
    np.testing.assert_array_equal(C.GetData(), M)
    np.testing.assert_array_equal(C.GetGroups(), [1, 2, 3, 4])
    R = pyvek.ExtractCentroidsFromDataSetAsDataSet(Z, True, False)
    D = np.sqrt(((M[:, None, :] - X[None, :, :]) ** 2).sum(axis=2))
    D[:, status & OUTLIER != 0] = np.inf
    nearest = np.argmin(D, axis=1)
    np.testing.assert_array_equal(R.GetData(), X[nearest])
    np.testing.assert_array_equal(R.GetTrueLabels(), nearest + 1)
    marked = np.flatnonzero(Z.GetStatus() & CENTROID)
    assert sorted(marked) == sorted(set(nearest))


def test_prototypes_keep_the_heaviest_of_each_group():
    Z, X, groups, status = grouped(3)
    rng = np.random.default_rng(3)
    weights = rng.integers(0, 3, size=len(X)).astype(np.float32)
    Z.SetWeight(weights)
    protos = np.flatnonzero(rng.random(len(X)) < 0.5)
    protos = np.union1d(protos, [0, 1, 2, 3])
    st = np.zeros(len(X), np.int32)
    st[protos] = PROTOTYPE
    Z.SetStatus(st)
    C = pyvek.ExtractCentroidsFromDataSetAsDataSet(Z, False, True)
    for g in range(1, 5):
        members = [s for s in protos if groups[s] == g]
        best = members[0]
        for s in members[1:]:
            if weights[s] > weights[best]:
                best = s
        np.testing.assert_array_equal(C.GetData()[g - 1], X[best])
    assert (Z.GetStatus()[protos] & CENTROID).all()


def test_errors_end_the_process():
    r = run_python("""
        import numpy as np, pyvek
        Z = pyvek.CreateDataSetFromNumPy(np.zeros((3, 2), np.float32), np.array([1, 1, 1], np.int32))
        pyvek.ExtractCentroidsFromDataSetAsDataSet(Z, False, False)
    """)
    assert r.returncode == 255
    assert "The provided Dataset does not contain any groups" in r.stderr
