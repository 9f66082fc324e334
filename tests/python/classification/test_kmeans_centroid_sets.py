"""The k-means engine with a centroid data set: both initialisers replayed through the C library's
rand(), the runs against NumPy models (ties to the highest column, the one-sided improvement test),
plain k-means against scikit-learn from the same start, and spherical k-means."""
import ctypes

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris, load_wine

import rand_model
from dataset_ctypes import dataset_from_array, destroy_dataset, features_of, sample_field
from kmeans_ctypes import (bind, kmeans_run_model, simple_run_model, spherical_model, sqdist, standard_normal,
                           unit_norm)


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def blobs(seed, n, d, centres, scale=4.0):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(n, d)) + rng.integers(0, centres, size=(n, 1)) * scale).astype(np.float32)


def test_initialisers_replay_the_draws(lib):
    X = blobs(1, 50, 3, 3)
    Z = dataset_from_array(lib, X, np.arange(50) + 1)
    try:
        for seed in (1, 7):
            rand_model.seed(seed)
            taken = rand_model.lottery(range(50), [100] * 50, 6)
            lib.vekRandomSeed(seed)
            C = lib.vekKmeansInitCentroidsFromSamples(Z, 6)
            np.testing.assert_array_equal(features_of(C), X[taken])
            np.testing.assert_array_equal(sample_field(C, "truelabel", np.int32), np.array(taken) + 1)
            destroy_dataset(lib, C)
        for seed, k, d in ((2, 5, 3), (3, 40, 1)):
            rand_model.seed(seed)
            V = np.zeros((k, d), np.float32)
            for j in range(d):
                for c in range(k):
                    V[c, j] = standard_normal(rand_model.libc.rand)
            lengths = np.sqrt(np.cumsum(V * V, axis=1, dtype=np.float32)[:, -1])
            expect = np.where((lengths > 1)[:, None], V / lengths[:, None], V).astype(np.float32)
            W = dataset_from_array(lib, np.zeros((3, d), np.float32))
            lib.vekRandomSeed(seed)
            C = lib.vekKmeansInitCentroidsRandomNormal(W, k)
            got = features_of(C)
            assert (lengths <= 1).any() and (lengths > 1).any() or k < 10
            np.testing.assert_array_equal(got, expect)
            destroy_dataset(lib, C)
            destroy_dataset(lib, W)
    finally:
        destroy_dataset(lib, Z)


def centroid_set(lib, C):
    return ctypes.pointer(dataset_from_array(lib, C))


def run_kmeans(lib, X, C0, max_iter, eps, medoid=0):
    Z = dataset_from_array(lib, X)
    Cp = centroid_set(lib, C0)
    try:
        lib.vekKmeansRun(medoid, Z, Cp, max_iter, eps)
        return sample_field(Z, "label", np.int32), features_of(Cp.contents), Z.contents.ngroups
    finally:
        destroy_dataset(lib, Cp.contents)
        destroy_dataset(lib, Z)


@pytest.mark.parametrize("medoid", [0, 1])
@pytest.mark.parametrize("seed,n,d,k,max_iter,eps", [(1, 120, 3, 4, 30, 0.0), (2, 80, 5, 6, 3, 0.0),
                                                     (3, 100, 2, 3, 50, 5.0)])
def test_kmeans_run_matches_the_model(lib, medoid, seed, n, d, k, max_iter, eps):
    X = blobs(seed, n, d, k)
    X[10] = X[11]
    rng = np.random.default_rng(seed)
    C0 = X[rng.choice(n, k, replace=False)].copy()
    C0[1] = (X[10] + X[12]) / 2  # equal distances for some samples
    labels, C, ngroups = run_kmeans(lib, X, C0, max_iter, eps, medoid)
    ml, mC = kmeans_run_model(X, C0, max_iter, np.float32(eps), medoid)
    np.testing.assert_array_equal(labels, ml)
    np.testing.assert_array_equal(C, mC)
    assert ngroups == k


@pytest.mark.parametrize("loader", [load_iris, load_wine])
def test_kmeans_run_matches_scikit_learn_when_converged(lib, loader):
    X = loader().data.astype(np.float32)
    compared = 0
    for seed in range(1, 7):
        rng = np.random.default_rng(seed)
        C0 = X[rng.choice(len(X), 3, replace=False)]
        labels, C, _ = run_kmeans(lib, X, C0, 300, -1e30)  # every improvement counts
        km = KMeans(3, init=C0, n_init=1, max_iter=300, tol=0, algorithm="lloyd").fit(X)
        D = np.sort(sqdist(km.cluster_centers_.astype(np.float32), X).astype(np.float64), axis=1)
        if km.n_iter_ >= 300 or np.min(D[:, 1] - D[:, 0]) < 1e-3 * np.max(D[:, 0]):
            continue
        compared += 1
        np.testing.assert_array_equal(labels - 1, km.labels_)
        np.testing.assert_allclose(C, km.cluster_centers_, rtol=1e-5, atol=1e-5)
    assert compared >= 3


def test_simple_run_labels_from_zero(lib):
    X = blobs(4, 90, 3, 3)
    C0 = X[[0, 1, 2, 3]].copy()
    Z = dataset_from_array(lib, X)
    Cp = centroid_set(lib, C0)
    try:
        lib.vekSimpleKmeansRun(Z, Cp, 10, 0.0)
        labels, groups = sample_field(Z, "label", np.int32), sample_field(Z, "group", np.int32)
        C = features_of(Cp.contents)
    finally:
        destroy_dataset(lib, Cp.contents)
        destroy_dataset(lib, Z)
    ml, mC = simple_run_model(X, C0, 10, np.float32(0.0))
    np.testing.assert_array_equal(labels, ml)
    np.testing.assert_array_equal(groups, ml)
    np.testing.assert_array_equal(C, mC)


@pytest.mark.parametrize("seed,n,d,k,iters", [(5, 60, 4, 3, 6), (6, 40, 3, 8, 4), (7, 30, 2, 2, 0)])
def test_spherical_run_matches_the_model(lib, seed, n, d, k, iters):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float32)
    X[3] = -X[2]  # opposite samples join the same centroid
    C0 = rng.normal(size=(k, d)).astype(np.float32)
    Z = dataset_from_array(lib, X)
    Cp = centroid_set(lib, C0)
    try:
        lib.vekRandomSeed(seed)
        lib.vekSphericalKmeansRun(Z, Cp, iters)
        labels, C = sample_field(Z, "label", np.int32), features_of(Cp.contents)
        assert Z.contents.ngroups == k
    finally:
        destroy_dataset(lib, Cp.contents)
        destroy_dataset(lib, Z)
    rand_model.seed(seed)
    ml, mC = spherical_model(X, C0, iters, rand_model.libc.rand)
    np.testing.assert_array_equal(labels, ml)
    np.testing.assert_array_equal(C, mC)
    assert labels[2] == labels[3]
    if iters == 0:
        np.testing.assert_array_equal(C, unit_norm(C0))
