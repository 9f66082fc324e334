"""Declarations of the k-means family on data sets (include/vekKmeans.h) and NumPy models of its
sums: float32 distances added feature by feature, totals and cluster sums added sample by sample.
Shared by the tests and the peer benchmarks."""
import ctypes

import numpy as np

from dataset_ctypes import DataSetP, bind as bind_datasets

c_float_p = ctypes.POINTER(ctypes.c_float)
c_int_p = ctypes.POINTER(ctypes.c_int)
_i, _f, _b = ctypes.c_int, ctypes.c_float, ctypes.c_bool
FLT_MAX = np.float32(np.finfo(np.float32).max)
PROTOTYPE, CENTROID = 256, 512

SIGNATURES = {
    "vekDistanceKmeans": (_f, [c_float_p, c_float_p, _i]),
    "vekDistanceSphericalKmeans": (_f, [c_float_p, c_float_p, _i]),
    "vekClusterDataSetByKMeans": (None, [DataSetP, _i, _i, _b, _b, _b, _f]),
}


def bind(lib):
    bind_datasets(lib)
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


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
