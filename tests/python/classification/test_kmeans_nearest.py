"""Nearest samples from centroids on clustered wine: the m-nearest blocks and the interleaved
order against NumPy, the centroids mapped back through the clustered set's PCA, and the lines
printed on the console."""
import ctypes

import numpy as np
import pytest
from sklearn.datasets import load_wine

from dataset_ctypes import dataset_from_array, destroy_dataset, features_of, matrix_array, sample_field
from kmeans_ctypes import bind, sqdist
from sort_model import quick_sort

TRAIN = 4


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def test_nearest_samples_of_clustered_wine(lib, libc, capfd):
    wine = load_wine()
    X = wine.data.astype(np.float32)
    n = len(X)
    Zorig = dataset_from_array(lib, X, wine.target + 1)
    Zorig.contents.nclasses = 1
    s = Zorig.contents.sample
    for i in range(n):
        s[i].id, s[i].weight, s[i].label, s[i].group = 1000 + i, 0.5 * i, i % 5, 7
    Zc = dataset_from_array(lib, X)
    for i in range(n):
        Zc.contents.sample[i].status = TRAIN
    Zc.contents.ntrainsamples = n
    lib.vekCentralizeDataSetInPlace(Zc)
    P = lib.vekTransFeatSpaceByPCA(Zc, 4)
    lib.vekRandomSeed(3)
    Cp = ctypes.pointer(lib.vekKmeansInitCentroidsFromSamples(P, 3))
    results = []
    try:
        libc.fflush(None)
        capfd.readouterr()
        lib.vekKmeansRun(0, P, Cp, 50, 0.0)
        labels = sample_field(P, "label", np.int32)
        Y, Cent = features_of(P), features_of(Cp.contents)
        k = len(Cent)
        d = sqdist(Cent, Y)[np.arange(n), labels - 1]
        mean = np.ctypeslib.as_array(P.contents.fsp.mean, shape=(X.shape[1],)).astype(np.float64)
        R = matrix_array(P.contents.fsp.R).astype(np.float64)
        mapped = mean + Cent.astype(np.float64) @ R.T  # mean + comps.T @ c, one row per centroid
        libc.fflush(None)
        capfd.readouterr()

        m = 5
        N = lib.vekNearestSamplesFromCentroids(Zorig, P, Cp.contents, m, False)
        results.append(N)
        order = []
        for c in range(k):
            members = np.flatnonzero(labels == c + 1)
            order += list(members[np.argsort(d[members], kind="stable")][:m])
        np.testing.assert_array_equal(sample_field(N, "id", np.int32), 1000 + np.array(order))
        np.testing.assert_array_equal(features_of(N), X[order])
        np.testing.assert_array_equal(sample_field(N, "truelabel", np.int32), wine.target[order] + 1)
        np.testing.assert_array_equal(sample_field(N, "weight", np.float32), 0.5 * np.array(order, np.float32))
        assert (sample_field(N, "group", np.int32) == 0).all()

        I = lib.vekNearestSamplesFromCentroids(Zorig, P, Cp.contents, m, True)
        results.append(I)
        libc.fflush(None)
        assert capfd.readouterr().out == ("--> Including Centroids\n"
                                          "--> Applying the PCA Inverse Transformation in Centroids\n\n")
        F = features_of(I)
        for c in range(k):
            np.testing.assert_array_equal(F[c * m:c * m + m - 1], X[order[c * m:c * m + m - 1]])
            np.testing.assert_allclose(F[c * m + m - 1], mapped[c], rtol=1e-5, atol=1e-3)

        B = lib.vekBuildDataSetAsNearestSamplesFromCentroids(Zorig, P, Cp.contents, False, b"kmeans")
        results.append(B)
        libc.fflush(None)
        counts = [int((labels == c + 1).sum()) for c in range(k)]
        assert capfd.readouterr().out == "".join(f"Cluster: {c + 1} - {counts[c]} samples\n" for c in range(k)) + "\n"
        ranked = []
        for c in range(k):
            members = np.flatnonzero(labels == c + 1)
            value, index = d[members].copy(), members.copy()
            quick_sort(value, index, 0, len(index) - 1)
            ranked.append(list(index))
        expect = [r[j] for j in range(max(counts)) for r in ranked if j < len(r)]
        np.testing.assert_array_equal(sample_field(B, "id", np.int32), 1000 + np.array(expect))
    finally:
        for Z in results:
            destroy_dataset(lib, Z)
        destroy_dataset(lib, Cp.contents)
        for Z in (P, Zc, Zorig):
            destroy_dataset(lib, Z)
