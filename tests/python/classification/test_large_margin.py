"""Large-margin component analysis and its kernel form against NumPy models written from their
definitions, the impostor-set list operations, and the module's three entries."""
import ctypes

import numpy as np
import pytest

import pyvek
from vek_ctypes import bind

c_int_p = ctypes.POINTER(ctypes.c_int)
c_double_p = ctypes.POINTER(ctypes.c_double)


class ImpostorSet(ctypes.Structure):
    pass


ImpostorSet._fields_ = [("sample", ctypes.c_int), ("target", ctypes.c_int), ("impostor", ctypes.c_int),
                        ("next", ctypes.POINTER(ImpostorSet))]
SetP = ctypes.POINTER(ImpostorSet)

SIGNATURES = {
    "vekSelectTargetNeighbors": (ctypes.c_void_p, [c_double_p, c_int_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekFindImpostors": (SetP, [c_double_p, c_int_p, ctypes.c_void_p] + [ctypes.c_int] * 3),
    "vekFindKImpostors": (SetP, [c_double_p, c_int_p, ctypes.c_void_p] + [ctypes.c_int] * 4),
    "vekCopyImpostorSet": (SetP, [SetP]),
    "vekInsertImpostorSet": (None, [ctypes.POINTER(SetP), ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekDestroyImpostorSet": (None, [ctypes.POINTER(SetP)]),
    "vekCompareImpostors": (ctypes.c_int, [SetP, SetP]),
    "vekImpostorsDiff": (None, [SetP, SetP, ctypes.POINTER(SetP), ctypes.POINTER(SetP)]),
    "vekImpostorGradient": (ctypes.c_void_p, [c_double_p, SetP, ctypes.c_int]),
    "vekPartialImpGradient": (ctypes.c_void_p, [c_double_p, c_double_p, SetP, SetP, ctypes.c_int]),
    "vekTargetGradient": (ctypes.c_void_p, [c_double_p, ctypes.c_void_p] + [ctypes.c_int] * 3),
    "vekGradientLoss": (ctypes.c_double, [c_double_p, c_double_p, ctypes.c_int, ctypes.c_int]),
    "vekFindPartialImpostors": (SetP, [SetP, c_double_p, ctypes.c_int, ctypes.POINTER(SetP)]),
    "vekSelectTargetKLMCA": (ctypes.c_void_p, [c_double_p, c_int_p, ctypes.c_int, ctypes.c_int]),
    "vekFindImpKLMCA": (ctypes.c_void_p, [c_double_p, c_int_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_double, c_double_p, c_int_p]),
    "vekGradientKLMCA": (ctypes.c_void_p, [c_double_p, c_double_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_double, ctypes.c_int]),
    "vekDestroyImpList": (None, [ctypes.c_void_p, ctypes.c_int]),
    "vekKernelLMCA": (ctypes.c_void_p, [c_double_p, c_int_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_double, ctypes.c_double, ctypes.c_int, ctypes.c_bool]),
    "vekLMCompAnalysis": (ctypes.c_void_p, [c_double_p, c_int_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_int, ctypes.c_int, ctypes.c_double, ctypes.c_int,
                                            ctypes.c_bool]),
    "vekPCATransform": (ctypes.c_void_p, [c_double_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
}

libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek, SIGNATURES)


def dptr(a):
    return a.ctypes.data_as(c_double_p)


def iptr(a):
    return a.ctypes.data_as(c_int_p)


def take(ptr, shape, ctype=ctypes.c_double):
    """Copies a malloc'ed array of the library into NumPy and frees it."""
    count = int(np.prod(shape))
    out = np.ctypeslib.as_array((ctype * max(count, 1)).from_address(ptr))[:count].copy().reshape(shape)
    libc.free(ptr)
    return out


def as_list(s):
    out = []
    while s:
        out.append((s.contents.sample, s.contents.target, s.contents.impostor))
        s = s.contents.next
    return out


def take_set(lib, s):
    out = as_list(s)
    lib.vekDestroyImpostorSet(ctypes.byref(s))
    return out


# ---- NumPy models ----

def model_targets(dist, y, K):
    n = len(y)
    T = -np.ones((n, K), dtype=np.int32)
    for i in range(n):
        dd = np.full(K, np.finfo(np.float64).max)
        for j in range(n):
            if j == i or y[j] != y[i]:
                continue
            e = dist(i, j)
            if not e < dd[K - 1]:
                continue
            pos = K - 1
            while pos > 0 and dd[pos - 1] > e:
                dd[pos], T[i, pos] = dd[pos - 1], T[i, pos - 1]
                pos -= 1
            dd[pos], T[i, pos] = e, j
    return T


def sqdist(Y):
    return ((Y[:, None, :] - Y[None, :, :]) ** 2).sum(-1)


def model_impostors(Y, y, T):
    """The active triples in list order: samples, impostors and target slots all descending."""
    D = sqdist(Y)
    n, K = T.shape
    out = []
    for i in reversed(range(n)):
        for j in reversed(range(n)):
            if y[j] == y[i]:
                continue
            for k in reversed(range(K)):
                t = T[i, k]
                if t >= 0 and D[i, t] + 1 - D[i, j] > 0:
                    out.append((i, int(t), j))
    return out


def key(t):
    return (t[0], t[2], t[1])


def model_diff(old, new):
    added, removed = [], []
    a = b = 0
    while a < len(old) and b < len(new):
        if key(old[a]) == key(new[b]):
            a += 1
            b += 1
        elif key(old[a]) < key(new[b]):
            added.insert(0, new[b])
            b += 1
        else:
            removed.insert(0, old[a])
            a += 1
    for t in old[a:]:
        removed.insert(0, t)
    for t in new[b:]:
        added.insert(0, t)
    return added, removed


def outer_sum(X, pairs):
    if not pairs:
        return np.zeros((X.shape[1], X.shape[1]))
    V = np.array([X[i] - X[j] for i, j in pairs])
    return V.T @ V


def model_push(X, triples):
    return outer_sum(X, [(i, j) for i, j, _ in triples]) - outer_sum(X, [(i, l) for i, _, l in triples])


def trace_loss(G, L):
    return float(np.sum((L.T @ L) * G))


def model_lmca(X, y, L, K, rate, iterations):
    T = model_targets(lambda i, j: float(((X[i] - X[j]) ** 2).sum()), y, K)
    Gt = outer_sum(X, [(i, int(j)) for i in range(len(y)) for j in T[i] if j >= 0])
    imp = model_impostors(X @ L.T, y, T)
    trace = {"targets": T, "start_set": imp, "losses": []}
    if not imp:
        return L, trace
    Gimp = model_push(X, imp)
    loss = trace_loss(Gt, L) + trace_loss(Gimp, L) + len(imp)
    trace["losses"].append(loss)
    it = 0
    while True:
        it += 1
        while True:
            Ln = L - 2 * rate * L @ (Gimp + Gt)
            impn = model_impostors(X @ Ln.T, y, T)
            added, removed = model_diff(imp, impn)
            Gn = Gimp + model_push(X, added) - model_push(X, removed)
            lossn = trace_loss(Gn, Ln) + trace_loss(Gt, Ln) + len(impn)
            delta = lossn - loss
            last = len(impn)
            if delta > 0:
                rate *= 0.5
                if rate > 1e-22:
                    continue
                break
            rate *= 1.01
            L, imp, Gimp, loss = Ln, impn, Gn, lossn
            break
        trace["losses"].append(loss)
        if not (it < iterations and last > 0 and abs(delta) > 1e-7 and rate > 1e-22):
            return L, trace


def small_problem(seed=3, n=30, d=4):
    rng = np.random.default_rng(seed)
    y = np.arange(n, dtype=np.int32) % 3
    X = rng.normal(size=(n, d)) + 0.8 * y[:, None]
    return X, y


# ---- Linear form ----

def test_targets_and_impostor_lists_match_the_model(lib):
    X, y = small_problem()
    n, d, K = len(y), X.shape[1], 2
    T = take(lib.vekSelectTargetNeighbors(dptr(X), iptr(y), n, d, K), (n, K), ctypes.c_int)
    expected = model_targets(lambda i, j: float(((X[i] - X[j]) ** 2).sum()), y, K)
    np.testing.assert_array_equal(T, expected)
    L = np.ascontiguousarray(np.eye(2, d) * 0.7)
    LX = np.ascontiguousarray(X @ L.T)
    found = take_set(lib, lib.vekFindImpostors(dptr(LX), iptr(y), T.ctypes.data, n, 2, K))
    model = model_impostors(LX, y, T)
    assert len(model) > 10
    assert found == model
    # At most two impostors per sample, in the same order.
    limited = take_set(lib, lib.vekFindKImpostors(dptr(LX), iptr(y), T.ctypes.data, n, 2, K, 2))
    per_sample = {}
    for s, _, imp in limited:
        per_sample.setdefault(s, set()).add(imp)
    assert all(len(v) <= 2 for v in per_sample.values())
    assert limited == [t for t in model if t[2] in per_sample.get(t[0], ())]
    assert not lib.vekFindKImpostors(dptr(LX), iptr(y), T.ctypes.data, n, 2, K, 0)

    # The gradients and the loss of the library against sums of outer products.
    s = lib.vekFindImpostors(dptr(LX), iptr(y), T.ctypes.data, n, 2, K)
    Gimp = take(lib.vekImpostorGradient(dptr(X), s, d), (d, d))
    np.testing.assert_allclose(Gimp, model_push(X, model), rtol=1e-12, atol=1e-12)
    Gt = take(lib.vekTargetGradient(dptr(X), T.ctypes.data, n, d, K), (d, d))
    np.testing.assert_allclose(Gt, outer_sum(X, [(i, int(j)) for i in range(n) for j in T[i]]), rtol=1e-12)
    assert lib.vekGradientLoss(dptr(Gt), dptr(L), 2, d) == pytest.approx(trace_loss(Gt, L), rel=1e-12)

    # Triples still active under a shrunken transform, and those that left.
    L2 = np.ascontiguousarray(X @ (0.3 * L).T)
    gone = SetP()
    still = lib.vekFindPartialImpostors(s, dptr(L2), 2, ctypes.byref(gone))
    D2 = sqdist(L2)
    kept = [t for t in model if D2[t[0], t[1]] + 1 - D2[t[0], t[2]] > 0]
    assert take_set(lib, still) == kept
    assert sorted(take_set(lib, gone)) == sorted(set(model) - set(kept))
    lib.vekDestroyImpostorSet(ctypes.byref(s))


def test_impostor_set_operations(lib):
    s = SetP()
    for t in [(1, 2, 3), (2, 5, 1), (2, 6, 0)]:
        lib.vekInsertImpostorSet(ctypes.byref(s), *t)
    assert as_list(s) == [(2, 6, 0), (2, 5, 1), (1, 2, 3)]
    copy = lib.vekCopyImpostorSet(s)
    assert as_list(copy) == [(1, 2, 3), (2, 5, 1), (2, 6, 0)]
    assert not lib.vekCopyImpostorSet(None)
    # The impostor decides before the target.
    b, a = s.contents.next, s
    assert lib.vekCompareImpostors(b, a) == 1 and lib.vekCompareImpostors(a, b) == -1
    assert lib.vekCompareImpostors(a, a) == 0
    lib.vekDestroyImpostorSet(ctypes.byref(copy))
    lib.vekDestroyImpostorSet(ctypes.byref(s))
    assert not s

    # A triple in both the added and the removed set cancels in the partial gradient.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(5, 3))
    G = rng.normal(size=(3, 3))
    added, removed = SetP(), SetP()
    lib.vekInsertImpostorSet(ctypes.byref(added), 0, 1, 2)
    lib.vekInsertImpostorSet(ctypes.byref(added), 3, 4, 0)
    lib.vekInsertImpostorSet(ctypes.byref(removed), 0, 1, 2)
    out = take(lib.vekPartialImpGradient(dptr(G), dptr(X), added, removed, 3), (3, 3))
    np.testing.assert_allclose(out, G + model_push(X, [(3, 4, 0)]), rtol=1e-12, atol=1e-14)

    # The difference of two lists against the merge walk of the model.
    old = [(4, 1, 3), (4, 2, 3), (2, 0, 1), (1, 0, 4)]
    new = [(4, 2, 3), (3, 1, 0), (2, 0, 1), (0, 1, 2)]
    lists = []
    for triples in (old, new):
        head = SetP()
        for t in reversed(triples):
            lib.vekInsertImpostorSet(ctypes.byref(head), *t)
        lists.append(head)
    got_a, got_r = SetP(), SetP()
    lib.vekImpostorsDiff(lists[0], lists[1], ctypes.byref(got_a), ctypes.byref(got_r))
    exp_a, exp_r = model_diff(old, new)
    assert (take_set(lib, got_a), take_set(lib, got_r)) == (exp_a, exp_r)
    for head in lists:
        lib.vekDestroyImpostorSet(ctypes.byref(head))
    lib.vekDestroyImpostorSet(ctypes.byref(added))
    lib.vekDestroyImpostorSet(ctypes.byref(removed))


@pytest.mark.parametrize("with_start", [False, True])
def test_learning_matches_the_model(lib, capfd, with_start):
    X, y = small_problem(seed=7)
    n, d, d_out, K = len(y), X.shape[1], 2, 2
    start = np.ascontiguousarray([[0.9, 0.1, -0.2, 0.3], [0.2, -0.5, 0.4, 0.1]]) if with_start else None
    L0 = start if with_start else take(lib.vekPCATransform(dptr(X), n, d, d_out), (d_out, d))
    ptr = lib.vekLMCompAnalysis(dptr(X), iptr(y), start.ctypes.data if with_start else None, n, d, d_out, K,
                                1e-3, 40, True)
    L = take(ptr, (d_out, d))
    out = capfd.readouterr().out
    expected, trace = model_lmca(X, y, L0, K, 1e-3, 40)
    assert len(trace["start_set"]) > 0
    np.testing.assert_allclose(L, expected, rtol=1e-9, atol=1e-12)
    losses = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Loss:")]
    np.testing.assert_allclose(losses, trace["losses"][1:], rtol=1e-6)
    assert out.startswith("Targets neighbors found and static gradient computed\n")
    assert all(b <= a for a, b in zip(losses, losses[1:]))


def test_no_start_impostor_returns_the_start(lib, capfd):
    # Two far-apart classes: nothing is active under the identity.
    X = np.array([[0, 0], [0, 0.1], [0, 0.2], [10, 0], [10, 0.1], [10, 0.2]], dtype=float)
    y = np.array([0, 0, 0, 1, 1, 1], dtype=np.int32)
    start = np.eye(2)
    L = take(lib.vekLMCompAnalysis(dptr(X), iptr(y), start.ctypes.data, 6, 2, 2, 2, 0.1, 10, False), (2, 2))
    np.testing.assert_array_equal(L, start)
    assert "No impostor found" in capfd.readouterr().out


def test_classes_of_k_members_leave_slots_unused(lib):
    # A class of two samples with K = 2: one slot per sample stays at -1 and is skipped.
    X, y = small_problem(seed=5, n=14)
    y = y.copy()
    y[[0, 1]] = 7
    T = take(lib.vekSelectTargetNeighbors(dptr(X), iptr(y), 14, 4, 2), (14, 2), ctypes.c_int)
    assert list(T[0]) == [1, -1] and list(T[1]) == [0, -1]
    L = np.ascontiguousarray(np.eye(2, 4))
    LX = np.ascontiguousarray(X @ L.T)
    found = take_set(lib, lib.vekFindImpostors(dptr(LX), iptr(y), T.ctypes.data, 14, 2, 2))
    assert found == model_impostors(LX, y, T)
    Gt = take(lib.vekTargetGradient(dptr(X), T.ctypes.data, 14, 4, 2), (4, 4))
    np.testing.assert_allclose(Gt, outer_sum(X, [(i, int(j)) for i in range(14) for j in T[i] if j >= 0]),
                               rtol=1e-12)


def loo_knn(Z, y, k=3):
    D = sqdist(Z)
    np.fill_diagonal(D, np.inf)
    nn = np.argsort(D, axis=1, kind="stable")[:, :k]
    votes = y[nn]
    pred = np.array([np.bincount(v).argmax() for v in votes])
    return float((pred == y).mean())


def test_wine_quality(lib, capfd):
    from sklearn import datasets
    from sklearn.preprocessing import StandardScaler
    from sklearn.neighbors import NeighborhoodComponentsAnalysis
    Xw, yw = datasets.load_wine(return_X_y=True)
    X = np.ascontiguousarray(StandardScaler().fit_transform(Xw))
    y = yw.astype(np.int32)
    n, d = X.shape
    L0 = take(lib.vekPCATransform(dptr(X), n, d, 2), (2, d))
    L = take(lib.vekLMCompAnalysis(dptr(X), iptr(y), None, n, d, 2, 3, 1e-3, 100, True), (2, d))
    out = capfd.readouterr().out
    losses = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Loss:")]
    assert all(b <= a for a, b in zip(losses, losses[1:]))
    acc, acc0 = loo_knn(X @ L.T, y), loo_knn(X @ L0.T, y)
    nca = NeighborhoodComponentsAnalysis(n_components=2, random_state=0).fit(X, y)
    ref = loo_knn(nca.transform(X), y)
    assert acc >= 0.97 and acc > acc0
    assert acc >= ref - 0.03


# ---- Kernel form ----

def rbf_gram(X, sigma):
    # The library's Gaussian kernel sums squared products of matching components.
    S = ((X[:, None, :] * X[None, :, :]) ** 2).sum(-1)
    return np.exp(-S / (2 * sigma * sigma))


def model_kernel_search(Y, y, T, c):
    D = sqdist(Y)
    n, K = T.shape
    sets, loss, count = [], 0.0, 0
    pull = sum(D[i, T[i, k]] for i in range(n) for k in range(K))
    hinge = 0.0
    for i in range(n):
        s = []
        for j in reversed(range(n)):
            if y[j] == y[i]:
                continue
            for k in reversed(range(K)):
                h = D[i, T[i, k]] + 1 - D[i, j]
                if h > 0:
                    s.append((i, int(T[i, k]), j))
                    hinge += c * h
        sets.append(s)
        count += len(s)
    loss = pull + hinge
    return sets, loss, count


def model_kernel_gradient(omega, G, sets, T, c):
    n, K = T.shape
    E = np.zeros((n, n))
    for i in range(n):
        for _, _, l in sets[i]:
            v = -c * (G[i] - G[l])
            E[i] += v
            E[l] -= v
        w = len(sets[i]) * c + 1
        for k in range(K):
            v = w * (G[i] - G[T[i, k]])
            E[i] += v
            E[T[i, k]] -= v
    return 2 * omega @ E.T


def double_matrix(a):
    m = pyvek.DoubleMatrix()
    m.FromNumPy(a)
    return m


def kernel_problem():
    rng = np.random.default_rng(11)
    y = (np.arange(40) % 3).astype(np.int32)
    X = rng.normal(size=(40, 3)) * 0.6 + 0.5 * y[:, None]
    return np.ascontiguousarray(rbf_gram(X, 1.5)), y


def test_kernel_pieces_match_the_model(lib):
    G, y = kernel_problem()
    n, K, dim, c = 40, 2, 2, 0.5
    T = take(lib.vekSelectTargetKLMCA(dptr(G), iptr(y), n, K), (n, K), ctypes.c_int)
    np.testing.assert_array_equal(T, model_targets(lambda i, j: G[i, j], y, K))
    omega = take(lib.vekPCATransform(dptr(G), n, n, dim), (dim, n))
    Y = np.ascontiguousarray(G @ omega.T)
    loss, count = ctypes.c_double(), ctypes.c_int()
    sets = lib.vekFindImpKLMCA(dptr(Y), iptr(y), T.ctypes.data, n, dim, K, c, ctypes.byref(loss),
                               ctypes.byref(count))
    msets, mloss, mcount = model_kernel_search(Y, y, T, c)
    arr = ctypes.cast(sets, ctypes.POINTER(SetP))
    assert [as_list(arr[i]) for i in range(n)] == msets
    assert count.value == mcount > 0
    assert loss.value == pytest.approx(mloss, rel=1e-12)
    grad = take(lib.vekGradientKLMCA(dptr(omega), dptr(G), sets, T.ctypes.data, n, dim, c, K), (dim, n))
    np.testing.assert_allclose(grad, model_kernel_gradient(omega, G, msets, T, c), rtol=1e-12, atol=1e-12)
    holder = ctypes.c_void_p(sets)
    lib.vekDestroyImpList(ctypes.byref(holder), n)
    assert not holder.value


def model_klmca(G, y, dim, K, c, rate, iterations, omega):
    T = model_targets(lambda i, j: G[i, j], y, K)
    sets, loss, count = model_kernel_search(G @ omega.T, y, T, c)
    if count == 0:
        return omega
    grad = model_kernel_gradient(omega, G, sets, T, c)
    it = 0
    while True:
        while True:
            new = omega - rate * grad
            sets, lossn, count = model_kernel_search(G @ new.T, y, T, c)
            if count == 0:
                return omega
            delta = lossn - loss
            if delta > 0:
                rate *= 0.5
                if rate > 1e-22:
                    continue
                break
            rate *= 1.01
            loss, omega = lossn, new
            grad = model_kernel_gradient(omega, G, sets, T, c)
            break
        it += 1
        if not (it < iterations and abs(delta) > 1e-7 and rate > 1e-22):
            return omega


def test_kernel_learning_matches_the_model_and_the_record_form(lib, capfd):
    G, y = kernel_problem()
    n = 40
    omega0 = take(lib.vekPCATransform(dptr(G), n, n, 2), (2, n))
    got = take(lib.vekKernelLMCA(dptr(G), iptr(y), n, 2, 2, 0.5, 1e-3, 15, False), (2, n))
    assert capfd.readouterr().out == ""
    np.testing.assert_allclose(got, model_klmca(G, y, 2, 2, 0.5, 1e-3, 15, omega0), rtol=1e-12, atol=1e-13)
    M = pyvek.KLMCA(double_matrix(G), pyvek.CreateIntArrayFromNumPy(y), 2, 2, 0.5, 1e-3, 15, False)
    np.testing.assert_array_equal(M.AsNumPy(), got)


def test_kernel_target_count(lib, capfd):
    G, y = kernel_problem()
    n = 40
    omega0 = take(lib.vekPCATransform(dptr(G), n, n, 2), (2, n))
    # Labels 1..C: label 0 has no sample, K becomes -1 and the start comes back.
    got = take(lib.vekKernelLMCA(dptr(G), iptr(y + 1), n, 2, 2, 0.5, 1e-3, 5, False), (2, n))
    np.testing.assert_array_equal(got, omega0)
    assert "Number of target neighbors reduced to -1, number of samples with same class not sufficient." in \
        capfd.readouterr().out
    # A smallest class of three with five targets asked: two.
    y3 = y.copy()
    y3[np.flatnonzero(y3 == 2)[3:]] = 1
    K = ctypes.c_int(5)
    lib.vekCheckNumberOfTargets(iptr(y3), n, ctypes.byref(K))
    assert K.value == 2
    assert "reduced to 2," in capfd.readouterr().out


def test_module_entries():
    X, y = small_problem(seed=7)
    n, d = X.shape
    data = pyvek.CreateDblArrayFromNumPy(np.ascontiguousarray(X).ravel())
    labels = pyvek.CreateIntArrayFromNumPy(y)
    L = pyvek.LMCompAnalysis(data.val, labels.val, None, n, d, 2, 2, 1e-3, 5, False)
    assert "double *" in repr(L)
    values = np.ctypeslib.as_array((ctypes.c_double * (2 * d)).from_address(int(L))).copy()
    assert np.all(np.isfinite(values))
    G, yk = kernel_problem()
    gram = pyvek.CreateDblArrayFromNumPy(G.ravel())
    kl = pyvek.CreateIntArrayFromNumPy(yk)
    om = pyvek.KernelLMCA(gram.val, kl.val, 40, 2, 2, 0.5, 1e-3, 3, False)
    M = pyvek.KLMCA(double_matrix(G), kl, 2, 2, 0.5, 1e-3, 3, False)
    np.testing.assert_array_equal(np.ctypeslib.as_array((ctypes.c_double * 80).from_address(int(om))),
                                  M.AsNumPy().ravel())
    assert L.own() and om.own()  # plain blocks, released when collected
