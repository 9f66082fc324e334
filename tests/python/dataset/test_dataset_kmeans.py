"""K-means over dynamic sets and k-medoids against NumPy models of the algorithms (float32
distances summed feature by feature, running means in double, the library's quick sort), and
k-means against scikit-learn's KMeans from the same seeds."""
import ctypes

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris

from dataset_ctypes import (
    KMeansHistory,
    VectorDistanceFun,
    bind,
    dataset_from_array,
    destroy_dataset,
    sample_field,
)
from sort_model import quick_sort

PROTOTYPE = 256


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def distances(C, X):
    """d[s, c] = the float32 Euclidean distance between centroid c and sample s, each squared
    difference added to a float32 sum in feature order."""
    acc = np.zeros((X.shape[0], C.shape[0]), np.float32)
    for j in range(X.shape[1]):
        d = C[None, :, j] - X[:, None, j]
        acc += d * d
    return np.sqrt(acc)


def kmeans_model(X, seeds, max_iter, tol):
    """Groups, prototypes, niters and the centroid history of the library's k-means."""
    n, nf = X.shape
    k = len(seeds)
    cur = X[seeds].copy()
    prev = np.zeros_like(cur)
    history = [[cur[c].copy()] for c in range(k)]
    groups = np.zeros(n, int)
    means = None
    members = None
    it = 0
    while it < max_iter:
        moved = np.array([distances(cur[c:c + 1], prev[c:c + 1])[0, 0] for c in range(k)])
        if (moved <= tol).all():
            break
        nearest = np.argmin(distances(cur, X), axis=1)  # the first minimum on ties
        groups = nearest + 1
        means = np.zeros((k, nf))
        size = np.zeros(k, int)
        members = [[] for _ in range(k)]

        def insert(c, s):
            size[c] += 1
            means[c] += (X[s].astype(np.float64) - means[c]) / size[c]
            members[c].append(s)

        if it == 0:
            for c in range(k):
                insert(c, seeds[c])
        for s in range(n):
            insert(nearest[s], s)
        prev = cur.copy()
        cur = means.astype(np.float32)
        for c in range(k):
            history[c].append(cur[c].copy())
        it += 1
    protos = []
    if it > 0:
        for c in range(k):
            if members[c]:
                d = distances(means[c:c + 1].astype(np.float32), X[members[c]])[:, 0]
                protos.append(members[c][int(np.argmin(d))])
    else:
        groups = np.ones(n, int)
        protos = list(seeds)
    return groups, sorted(set(protos)), it, cur, history


def run_kmeans(lib, libc, X, seeds, max_iter, tol):
    Z = dataset_from_array(lib, X)
    H = KMeansHistory()
    try:
        s = (ctypes.c_int * len(seeds))(*seeds)
        lib.vekKMeans(Z, len(seeds), max_iter, s, ctypes.byref(H), VectorDistanceFun(), tol)
        groups = sample_field(Z, "group", np.int32)
        protos = list(np.flatnonzero(sample_field(Z, "status", np.uint32) & PROTOTYPE))
        hist = [[np.ctypeslib.as_array(H.cluster[c].contents.history[i], (H.nfeats,)).copy()
                 for i in range(H.cluster[c].contents.n)] for c in range(H.k)]
        final = np.array([np.ctypeslib.as_array(H.cluster[c].contents.centroid, (H.nfeats,)) for c in range(H.k)])
        return groups, protos, H.niters, final, hist, Z.contents.ngroups
    finally:
        for c in range(H.k):
            h = H.cluster[c].contents
            for i in range(h.n):
                libc.free(ctypes.cast(h.history[i], ctypes.c_void_p))
            libc.free(ctypes.cast(h.history, ctypes.c_void_p))
            libc.free(ctypes.cast(h.centroid, ctypes.c_void_p))
            libc.free(ctypes.cast(H.cluster[c], ctypes.c_void_p))
        libc.free(ctypes.cast(H.cluster, ctypes.c_void_p))
        destroy_dataset(lib, Z)


@pytest.mark.parametrize("n,d,k,max_iter,seed", [(300, 5, 7, 50, 1), (200, 40, 33, 6, 2), (120, 3, 1, 20, 3),
                                                 (64, 2, 10, 3, 4)])
def test_kmeans_is_bit_exact_against_the_model(lib, libc, n, d, k, max_iter, seed):
    rng = np.random.default_rng(seed)
    X = (rng.normal(size=(n, d)) + rng.integers(0, 4, size=(n, 1))).astype(np.float32)
    X[5] = X[9]  # equal distances: the first centroid wins
    seeds = list(rng.choice(n, k, replace=False))
    groups, protos, niters, final, hist, ngroups = run_kmeans(lib, libc, X, seeds, max_iter, 1e-4)
    mg, mp, mit, mcur, mhist = kmeans_model(X, seeds, max_iter, 1e-4)
    assert ngroups == k
    assert niters == mit
    np.testing.assert_array_equal(groups, mg)
    assert protos == mp
    np.testing.assert_array_equal(final, mcur)
    for c in range(k):
        assert len(hist[c]) == niters + 1
        np.testing.assert_array_equal(np.array(hist[c]), np.array(mhist[c]))


def test_kmeans_of_iris_matches_scikit_learn(lib, libc):
    X = load_iris().data.astype(np.float32)
    seeds = [0, 50, 100]
    groups, _, niters, final, _, _ = run_kmeans(lib, libc, X, seeds, 300, 1e-6)
    km = KMeans(3, init=X[seeds], n_init=1, algorithm="lloyd", tol=0).fit(X)
    np.testing.assert_array_equal(groups - 1, km.labels_)
    np.testing.assert_allclose(final, km.cluster_centers_, atol=1e-5)


def kmedoids_model(X, k, max_iter):
    n = len(X)
    D = distances(X, X).T  # D[i, j] = distance(sample i, sample j)
    np.fill_diagonal(D, 0)
    S = np.zeros(n, np.float32)  # row sums, added in order
    for j in range(n):
        S += D[:, j]
    v = np.zeros(n, np.float32)  # v_i = sum_j D(j, i) / S_j, added in order of j
    for j in range(n):
        v += D[j] / S[j]
    order = np.arange(n)
    quick_sort(v, order, 0, n - 1)
    medoids = list(order[:k])
    groups = np.zeros(n, int)
    prev = np.float32(np.finfo(np.float32).max)
    it = 0
    while it < max_iter:
        nearest = np.argmin(D[:, medoids], axis=1)
        groups = nearest + 1
        total = np.float32(0)
        for c in range(k):
            members = [s for s in range(n - 1, -1, -1) if nearest[s] == c]  # head-inserted list
            if not members:
                continue
            costs = []
            for m in members:
                acc = np.float32(0)
                for r in members:
                    acc = np.float32(acc + D[m, r])
                costs.append(acc)
            best = int(np.argmin(costs))  # the first minimum in list order
            medoids[c] = members[best]
            total = np.float32(total + costs[best])
        it += 1
        if it >= max_iter or total == prev:
            break
        prev = total
    return groups, sorted(medoids)


@pytest.mark.parametrize("n,d,k,seed", [(90, 4, 5, 1), (60, 2, 3, 2), (40, 6, 12, 3)])
def test_kmedoids_matches_the_model(lib, n, d, k, seed):
    rng = np.random.default_rng(seed)
    X = (rng.normal(size=(n, d)) * 2 + rng.integers(0, 3, size=(n, 1)) * 5).astype(np.float32)
    X[7] = X[3]
    Z = dataset_from_array(lib, X)
    try:
        lib.vekKMedoids(Z, k, 30, VectorDistanceFun())
        groups = sample_field(Z, "group", np.int32)
        protos = list(np.flatnonzero(sample_field(Z, "status", np.uint32) & PROTOTYPE))
    finally:
        destroy_dataset(lib, Z)
    mg, mp = kmedoids_model(X, k, 30)
    np.testing.assert_array_equal(groups, mg)
    assert protos == mp


def test_a_callers_distance_gives_the_same_clustering(lib):
    rng = np.random.default_rng(5)
    # Points on a coarse grid: many samples at equal distances from two centroids.
    X = rng.integers(-3, 4, size=(400, 3)).astype(np.float32) * np.float32(0.5)
    seeds = (ctypes.c_int * 6)(*rng.choice(400, 6, replace=False))
    # vekFeatDistance has the Euclidean distance's arithmetic at another address: it is called pair
    # by pair instead of through the screened matrix product (k-means) or the vector lanes
    # (k-medoids).
    other = VectorDistanceFun(ctypes.cast(lib.vekFeatDistance, ctypes.c_void_p).value)
    results = []
    for fun in (VectorDistanceFun(), other):
        Z = dataset_from_array(lib, X)
        Y = dataset_from_array(lib, X[:60])
        try:
            lib.vekKMeans(Z, 6, 15, seeds, None, fun, 1e-6)
            lib.vekKMedoids(Y, 4, 10, fun)
            results.append([sample_field(Z, "group", np.int32), sample_field(Z, "status", np.uint32),
                            sample_field(Y, "group", np.int32), sample_field(Y, "status", np.uint32)])
        finally:
            destroy_dataset(lib, Z)
            destroy_dataset(lib, Y)
    for mine, pairwise in zip(*results):
        np.testing.assert_array_equal(mine, pairwise)
