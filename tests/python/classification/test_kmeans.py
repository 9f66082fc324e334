"""K-means and k-medoids on data sets: the seeds replayed through the C library's rand(), NumPy
models of the runs, and scikit-learn's Lloyd k-means from the same seeds."""
import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris, load_wine

import rand_model
from dataset_ctypes import dataset_from_array, destroy_dataset, sample_field
from kmeans_ctypes import CENTROID, PROTOTYPE, bind, cluster_model, sqdist


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def drawn_seeds(seed, n, k, skips):
    rand_model.seed(seed)
    return rand_model.lottery(range(n), [skips] * n, k)


def run(lib, X, seed, k, max_iter, tol, medoids=False):
    Z = dataset_from_array(lib, X)
    try:
        lib.vekRandomSeed(seed)
        lib.vekClusterDataSetByKMeans(Z, k, max_iter, medoids, False, False, tol)
        groups = sample_field(Z, "group", np.int32)
        status = sample_field(Z, "status", np.uint32)
        reps = list(np.flatnonzero((status & (PROTOTYPE | CENTROID)) == (PROTOTYPE | CENTROID)))
        return groups, reps, Z.contents.ngroups
    finally:
        destroy_dataset(lib, Z)


def blobs(seed, n, d, centres):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) + rng.integers(0, centres, size=(n, 1)) * 3
    X = X.astype(np.float32)
    X[4] = X[11]  # equal vectors: equal distances to every centre
    X[20:23] = X[30]
    return X


@pytest.mark.parametrize("medoids", [False, True])
@pytest.mark.parametrize("n,d,k,max_iter,tol,seed", [(150, 3, 6, 20, 0.0, 1), (90, 8, 12, 5, 0.0, 2),
                                                     (60, 2, 9, 40, 1e-3, 3), (40, 5, 3, 0, 0.0, 4)])
def test_runs_match_the_model_from_the_replayed_seeds(lib, medoids, n, d, k, max_iter, tol, seed):
    X = blobs(seed, n, d, 4)
    seeds = drawn_seeds(seed, n, k, 5)
    groups, reps, ngroups = run(lib, X, seed, k, max_iter, tol, medoids)
    mg, mreps, mk = cluster_model(X, seeds, max_iter, tol, medoids)
    assert ngroups == mk
    np.testing.assert_array_equal(groups, mg)
    assert reps == mreps


@pytest.mark.parametrize("loader", [load_iris, load_wine])
def test_kmeans_matches_scikit_learn_from_the_same_seeds(lib, loader):
    X = loader().data.astype(np.float32)
    n, k, compared = len(X), 3, 0
    for seed in range(1, 9):
        seeds = drawn_seeds(seed, n, k, 5)
        groups, reps, ngroups = run(lib, X, seed, k, 100, 0.0)
        km = KMeans(k, init=X[seeds], n_init=1, max_iter=100, tol=0, algorithm="lloyd").fit(X)
        if km.n_iter_ >= 100:
            continue  # not converged
        D = sqdist(km.cluster_centers_.astype(np.float32), X).astype(np.float64)
        D.sort(axis=1)
        if np.min(D[:, 1] - D[:, 0]) < 1e-3 * np.max(D[:, 0]):
            continue  # near ties
        compared += 1
        assert ngroups == k
        np.testing.assert_array_equal(groups - 1, km.labels_)
        means = np.array([X[groups == g + 1].astype(np.float64).mean(axis=0) for g in range(k)])
        np.testing.assert_allclose(means, km.cluster_centers_, rtol=1e-5, atol=1e-5)
        assert len(reps) == k
    assert compared >= 3
