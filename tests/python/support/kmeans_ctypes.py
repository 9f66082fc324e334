"""Declarations of the k-means family on data sets (include/vekKmeans.h) and NumPy models of its
sums: float32 distances added feature by feature, totals and cluster sums added sample by sample.
Shared by the tests and the peer benchmarks."""
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP, bind as bind_datasets
from vek_ctypes import c_float_p, c_int_p
_i, _f, _b = ctypes.c_int, ctypes.c_float, ctypes.c_bool
FLT_MAX = np.float32(np.finfo(np.float32).max)
PROTOTYPE, CENTROID = 256, 512

SIGNATURES = {
    "vekDistanceKmeans": (_f, [c_float_p, c_float_p, _i]),
    "vekDistanceSphericalKmeans": (_f, [c_float_p, c_float_p, _i]),
    "vekClusterDataSetByKMeans": (None, [DataSetP, _i, _i, _b, _b, _b, _f]),
    "vekKmeansInitCentroidsFromSamples": (DataSetP, [DataSetP, _i]),
    "vekKmeansInitCentroidsRandomNormal": (DataSetP, [DataSetP, _i]),
    "vekCalcAllDistances": (None, [DataSetP, DataSetP, c_float_p]),
    "vekChooseAllClustersFromDistances": (None, [DataSetP, DataSetP, c_float_p, c_int_p]),
    "vekCalcTotalDistance": (_f, [DataSetP, DataSetP, c_int_p]),
    "vekCalcClusterCentroids": (_b, [_i, DataSetP, DataSetP, c_int_p]),
    "vekCalcClusterCentroids2": (_b, [_i, DataSetP, DataSetP, c_int_p]),
    "vekKmeansRun": (None, [_i, DataSetP, ctypes.POINTER(DataSetP), _i, _f]),
    "vekSimpleKmeansRun": (None, [DataSetP, ctypes.POINTER(DataSetP), _i, _f]),
    "vekSphericalKmeansRun": (None, [DataSetP, ctypes.POINTER(DataSetP), _i]),
    "vekNearestSamplesFromCentroids": (DataSetP, [DataSetP, DataSetP, DataSetP, _i, _b]),
    "vekBuildDataSetAsNearestSamplesFromCentroids": (DataSetP, [DataSetP, DataSetP, DataSetP, _b, ctypes.c_char_p]),
}


def bind(lib):
    return vek_ctypes.bind(bind_datasets(lib), SIGNATURES)


def sqdist(C, X):
    """d[s, c] = vekDistanceKmeans(sample s, centre c): float32 squares added in feature order."""
    acc = np.zeros((X.shape[0], C.shape[0]), np.float32)
    for j in range(X.shape[1]):
        d = X[:, None, j] - C[None, :, j]
        acc += d * d
    return acc


def ordered_sum(v):
    """The float32 sum of v added in order."""
    return np.float32(np.cumsum(np.asarray(v, np.float32), dtype=np.float32)[-1]) if len(v) else np.float32(0)


def cluster_sums(X, labels, k):
    """Per-cluster float32 sums of the rows of X, added in sample order, and the counts."""
    sums = np.zeros((k, X.shape[1]), np.float32)
    np.add.at(sums, labels, X)
    return sums, np.bincount(labels, minlength=k)


def first_nearest_member(X, labels, centres, k):
    """Per cluster, the first member at the smallest distance to its centre (-1 when empty)."""
    d = sqdist(centres, X)[np.arange(len(X)), labels]
    out = [-1] * k
    for s in range(len(X)):
        c = labels[s]
        if out[c] < 0 or d[s] < d[out[c]]:
            out[c] = s
    return out


def cluster_model(X, seeds, max_iter, tol, medoids=False):
    """Groups (1..k), representatives and ngroups of vekClusterDataSetByKMeans from given seeds."""
    X = np.asarray(X, np.float32)
    n = len(X)
    k = len(seeds)
    proto = X[seeds].copy()
    rep = list(seeds)
    upd = np.zeros(n, int)
    prev, i = FLT_MAX, 0
    while max_iter >= 1:
        D = sqdist(proto, X)
        near = np.argmin(D, axis=1)
        total = ordered_sum(D[np.arange(n), near])
        if abs(np.float32(total - prev)) < tol:
            break
        upd = near.copy()
        sums, count = cluster_sums(X, upd, k)
        e = 0
        while e < k:
            if count[e]:
                e += 1
                continue
            last = k - 1
            if e != last:
                count[e], sums[e] = count[last], sums[last]
                upd[upd == last] = e
            k -= 1
            e = 0
        mean = (sums[:k] / count[:k, None].astype(np.float32)).astype(np.float32)
        if medoids:
            rep = first_nearest_member(X, upd, mean, k)
            proto = X[rep].copy()
        else:
            proto = mean
        i += 1
        if i == max_iter:
            break
        prev = total
    members = first_nearest_member(X, upd, proto[:k], k)
    reps = sorted(rep[c] if medoids else members[c] for c in range(k) if members[c] >= 0)
    return upd + 1, reps, k


def standard_normal(rand):
    """vekRandomNormalFloat(0, 1): the polar method on pairs of rand() draws, in float32."""
    inv = np.float32(1.0 / 2147483648.0)
    while True:
        p1 = np.float32(rand()) * inv
        p2 = np.float32(rand()) * inv
        u1 = np.float32(2.0 * np.float64(p1) - 1.0)
        u2 = np.float32(2.0 * np.float64(p2) - 1.0)
        s = np.float32(u1 * u1 + u2 * u2)
        if s < np.float32(1.0):
            break
    if s == 0:
        return np.float32(0.0)
    return np.float32(np.float64(u1) * np.sqrt(-2.0 * np.log(np.float64(s)) / np.float64(s)))


def unit_norm(C):
    """vekUnitNormDataSet: each row over sqrt(float32 sum of squares + 1e-7), divided in double."""
    out = np.empty_like(C)
    for c in range(len(C)):
        s = ordered_sum(C[c] * C[c])
        out[c] = (C[c].astype(np.float64) / np.sqrt(np.float64(s) + 1e-7)).astype(np.float32)
    return out


def kmeans_update(X, a, k, medoid):
    """vekCalcClusterCentroids: (centroids, ok)."""
    count = np.bincount(a, minlength=k)
    if (count[:k] == 0).any():
        return np.zeros((k, X.shape[1]), np.float32), False
    sums, count = cluster_sums(X, a, k)
    mean = (sums / count[:, None].astype(np.float32)).astype(np.float32)
    if medoid:
        mean = X[first_nearest_member(X, a, mean, k)].copy()
    return mean, True


def choose(D):
    """vekChooseAllClustersFromDistances: the last column of the row minimum."""
    k = D.shape[1]
    return k - 1 - np.argmin(D[:, ::-1], axis=1)


def total(X, C, a):
    d = sqdist(C, X)[np.arange(len(X)), a]
    return ordered_sum(d[a >= 0])


def kmeans_run_model(X, C, max_iter, eps, medoid=False):
    """vekKmeansRun from the centroids C, when no centroid empties: (labels, centroids)."""
    C = C.copy()
    a = choose(sqdist(C, X))
    prev_a = a.copy()
    i, preverr = 0, FLT_MAX
    while max_iter > 0:
        C, ok = kmeans_update(X, a, len(C), medoid)
        assert ok
        err = total(X, C, a)
        if np.float32(preverr - err) < eps:
            a = prev_a.copy()
            C, _ = kmeans_update(X, a, len(C), medoid)
            break
        prev_a = a.copy()
        a = choose(sqdist(C, X))
        if (a == prev_a).all():
            break
        i += 1
        if i >= max_iter:
            break
        preverr = err
    return a + 1, C


def simple_run_model(X, C, max_iter, eps):
    C = C.copy()
    k = len(C)
    prev, i = FLT_MAX, 0
    while True:
        a = choose(sqdist(C, X))
        err = np.float32(total(X, C, a) / np.float32(len(X)))
        if abs(np.float32(err - prev)) < eps or i >= max_iter:
            break
        count = np.bincount(a, minlength=k)
        C = np.zeros_like(C)
        for s in range(len(X)):
            C[a[s]] += X[s] / np.float32(count[a[s]])
        i += 1
        prev = err
    return a, C


def spherical_model(X, C, iterations, rand):
    """vekSphericalKmeansRun: (labels, centroids); rand() for the refills of empty centroids."""
    C = unit_norm(C)
    n, k = len(X), len(C)
    a = np.zeros(n, int)
    for _ in range(iterations):
        S = np.zeros((n, k), np.float32)
        for j in range(X.shape[1]):
            S += X[:, None, j] * C[None, :, j]
        acc = np.zeros_like(C)
        count = np.zeros(k, int)
        for s in range(n):
            best = 0
            for c in range(1, k):
                if abs(S[s, c]) > abs(S[s, best]):
                    best = c
            a[s] = best
            count[best] += 1
            acc[best] += S[s, best] * X[s]
        for c in range(k):
            if count[c]:
                C[c] = acc[c]
            else:
                C[c] = [standard_normal(rand) for _ in range(C.shape[1])]
        C = unit_norm(C)
    return a + 1, C
