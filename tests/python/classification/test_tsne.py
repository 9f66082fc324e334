"""The t-SNE engine against NumPy models and scikit-learn, and the data-set front end against
scikit-learn's TSNE on embedding quality (trustworthiness, final error), never on coordinates."""
import ctypes
import re

import numpy as np
import pytest
from scipy.spatial.distance import squareform
from sklearn.datasets import load_breast_cancer, load_iris, make_blobs
from sklearn.manifold import TSNE, trustworthiness
from sklearn.manifold._t_sne import _kl_divergence
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_limits

import pyvek
from conftest import run_python
from dataset_ctypes import bind as bind_datasets
from dataset_ctypes import dataset_from_array, features_of
from tsne_ctypes import bind, ptr, scaled, sparse_affinities, uptr

DBL_MIN = 2.2250738585072014e-308
HUGE = 1.7976931348623157e308
LOG_GUARD = 1.1754943508222875e-38


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(bind_datasets(ctypes.CDLL(libvek_path)))


def iris():
    return StandardScaler().fit_transform(load_iris().data)


def blobs(n=60, d=5, seed=0):
    X, _ = make_blobs(n_samples=n, n_features=d, centers=3, random_state=seed)
    return X


# ---- NumPy models ------------------------------------------------------------------------------

def seqsum(a, start=0.0):
    """A sum taken in index order, as the engine takes it."""
    return np.cumsum(np.concatenate(([start], a)))[-1]


def calibrate(d, perplexity, self_index=None):
    """Bisection on the precision of one point's Gaussian until its entropy is ln(perplexity)."""
    beta, lo, hi = 1.0, -HUGE, HUGE
    target = np.log(perplexity)
    for _ in range(200):
        p = np.exp(-beta * d)
        if self_index is not None:
            p[self_index] = DBL_MIN
        sum_p = seqsum(p, DBL_MIN)
        H = seqsum(beta * (d * p)) / sum_p + np.log(sum_p)
        diff = H - target
        if -1e-5 < diff < 1e-5:
            break
        if diff > 0:
            lo = beta
            beta = beta * 2 if abs(hi) == HUGE else (beta + hi) / 2
        else:
            hi = beta
            beta = beta / 2 if abs(lo) == HUGE else (beta + lo) / 2
    return p / sum_p


def sqdist(Y):
    return ((Y[:, None, :] - Y[None, :, :]) ** 2).sum(-1)


def exact_grad(P, Y):
    q = 1 / (1 + sqdist(Y))
    np.fill_diagonal(q, 0)
    mult = (P - q / q.sum()) * q
    np.fill_diagonal(mult, 0)
    return (mult[:, :, None] * (Y[:, None, :] - Y[None, :, :])).sum(1)


def exact_error(P, Y):
    q = 1 / (1 + sqdist(Y))
    np.fill_diagonal(q, 0)
    total = DBL_MIN + q.sum()
    np.fill_diagonal(q, DBL_MIN)
    q = q / total
    return (P * np.log((P + LOG_GUARD) / (q + LOG_GUARD))).sum()


def sparse_grad(S, Y):
    """Attraction along the compressed rows, exact repulsion; and the normalisation."""
    n = len(Y)
    q = 1 / (1 + sqdist(Y))
    np.fill_diagonal(q, 0)
    pos = np.zeros_like(Y)
    for i in range(n):
        js = S.cols[S.rows[i]:S.rows[i + 1]]
        pos[i] = ((S.vals[S.rows[i]:S.rows[i + 1]] * q[i, js])[:, None] * (Y[i] - Y[js])).sum(0)
    neg = ((q ** 2)[:, :, None] * (Y[:, None, :] - Y[None, :, :])).sum(1)
    return pos - neg / q.sum(), q.sum()


def sparse_error(S, Y, sum_q):
    C = 0.0
    for i in range(len(Y)):
        js = S.cols[S.rows[i]:S.rows[i + 1]]
        v = S.vals[S.rows[i]:S.rows[i + 1]]
        q = 1 / (1 + ((Y[i] - Y[js]) ** 2).sum(1)) / sum_q
        C += (v * np.log((v + LOG_GUARD) / (q + LOG_GUARD))).sum()
    return C


def optimise(grad, error, shrink, Y, max_iter, eta=200.0, momentum=0.5, final_momentum=0.8, stop_lying_iter=100,
             mom_switch_iter=250):
    """The optimiser's loop: gains, momentum, centring, the end of the exaggeration and the stall rule."""
    Y = Y.copy()
    uY = np.zeros_like(Y)
    gains = np.ones_like(Y)
    previous, stalled, it = 1.0, 0, 0
    while it < max_iter:
        dY = grad(Y)
        gains = np.where(np.sign(dY) != np.sign(uY), gains + 0.2, gains * 0.8)
        gains[gains < 0.01] = 0.01
        uY = momentum * uY - eta * gains * dY
        Y = Y + uY
        Y = Y - Y.sum(0) / len(Y)
        if it == stop_lying_iter:
            shrink()
            if it == mom_switch_iter:
                momentum = final_momentum
        else:
            if it == mom_switch_iter:
                momentum = final_momentum
            if it > stop_lying_iter:
                C = error(Y)
                if abs(C - previous) < 1e-5:
                    stalled += 1
                    if stalled >= 30:
                        break
                else:
                    stalled = 0
                previous = C
        it += 1
    return Y, it, error(Y)


REPORT = re.compile(r"Iteration (\d+): error is (-?[0-9.]+) \(time: +[0-9.]+ seconds\)")


def report(out):
    m = REPORT.findall(out)
    assert m, out
    return int(m[-1][0]), float(m[-1][1])


# ---- Affinities --------------------------------------------------------------------------------

def test_exact_affinities_follow_the_calibration(lib):
    X = scaled(iris())
    n, d = X.shape
    DD = np.empty((n, n))
    lib.computeSquaredEuclideanDistance(ptr(X), n, d, ptr(DD))
    np.testing.assert_allclose(DD, sqdist(X), rtol=0, atol=1e-14)
    assert np.all(DD == DD.T) and np.all(np.diag(DD) == 0)
    P = np.empty((n, n))
    lib.computeGaussianPerplexity(ptr(X), n, d, ptr(P), 30.0)
    want = np.array([calibrate(DD[i], 30.0, i) for i in range(n)])
    np.testing.assert_allclose(P, want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(P.sum(1), 1.0, atol=1e-12)


def test_sparse_affinities_follow_the_calibration_on_the_nearest_neighbours(lib):
    X = scaled(iris())
    n, d = X.shape
    perplexity = 10.0
    K = int(3 * perplexity)
    lib.vekRandomSeed(3)
    S = sparse_affinities(lib, X, perplexity, K)
    assert np.all(S.rows == np.arange(n + 1) * K)
    dist, idx = NearestNeighbors(n_neighbors=K, algorithm="brute").fit(X).kneighbors()
    all_dist = np.sqrt(sqdist(X))
    # The peer's squared distances come from |x|^2 - 2 x.y + |y|^2, whose rounding (a few d + 2
    # roundings of terms up to |x|^2 + |y|^2) can leave a duplicate sample at a small distance
    # instead of 0: they are compared with the exact ones within that bound.
    norms = (X ** 2).sum(1)
    eps = np.finfo(float).eps
    for i in range(n):
        cols = S.cols[i * K:(i + 1) * K]
        assert i not in cols
        mine = all_dist[i, cols]
        others = np.sort(np.delete(all_dist[i], i))
        nearest = others[:K]
        # Same neighbours up to the choice among equal distances (iris has ties and duplicates).
        np.testing.assert_allclose(np.sort(mine), nearest, rtol=0, atol=1e-12)
        bound = 2 * (d + 2) * eps * (norms[i] + norms.max())
        assert np.all(np.abs(dist[i] ** 2 - nearest ** 2) <= bound), i
        want = calibrate(nearest ** 2, perplexity)
        order = np.argsort(mine, kind="stable")
        np.testing.assert_allclose(S.vals[i * K:(i + 1) * K][order], want, rtol=0, atol=1e-12)
        if others[K] ** 2 - nearest[-1] ** 2 > 2 * bound:  # no tie at the K-th neighbour, even for the peer
            assert set(cols.tolist()) == set(idx[i].tolist())


def test_symmetrised_rows_pair_up(lib):
    X = scaled(blobs(80, 4))
    n = len(X)
    lib.vekRandomSeed(1)
    S = sparse_affinities(lib, X, 5.0, 15)
    lib.vekRandomSeed(1)
    T = sparse_affinities(lib, X, 5.0, 15, symmetric=True)
    P = S.dense(n)
    np.testing.assert_allclose(T.dense(n), (P + P.T) / 2, rtol=0, atol=1e-15)
    entries = {}
    for i in range(n):
        cols = T.cols[T.rows[i]:T.rows[i + 1]].tolist()
        assert len(cols) == len(set(cols))
        for j, v in zip(cols, T.vals[T.rows[i]:T.rows[i + 1]]):
            entries[i, j] = v
    for (i, j), v in entries.items():
        assert entries[j, i] == v
    assert len(entries) == np.count_nonzero((P + P.T) > 0)


# ---- Error and gradients -----------------------------------------------------------------------

def joint_affinities(X, perplexity):
    n = len(X)
    D = sqdist(X)
    P = np.array([calibrate(D[i], perplexity, i) for i in range(n)])
    np.fill_diagonal(P, 0)
    P = P + P.T
    return P / P.sum()


def test_exact_error_and_gradient_match_the_peer(lib):
    X = scaled(iris())
    n = len(X)
    P = joint_affinities(X, 30.0)
    Y = np.random.default_rng(4).normal(size=(n, 2))
    C = lib.evaluateError(ptr(P), ptr(Y), n, 2)
    grad = np.empty_like(Y)
    lib.computeExactGradient(ptr(P), ptr(Y), n, 2, ptr(grad))
    kl, peer_grad = _kl_divergence(Y.ravel(), squareform(P, checks=False), 1, n, 2)
    assert C == pytest.approx(kl, rel=1e-8)
    np.testing.assert_allclose(4 * grad.ravel(), peer_grad, rtol=1e-8, atol=1e-12 * np.abs(peer_grad).max())
    assert C == pytest.approx(exact_error(P, Y), rel=1e-12)


@pytest.mark.parametrize("dims", [2, 3, 8])
def test_barnes_hut_gradient_with_a_tiny_theta_is_exact(lib, dims):
    X = scaled(blobs(90, 6, seed=dims))
    n = len(X)
    lib.vekRandomSeed(2)
    S = sparse_affinities(lib, X, 8.0, 24, symmetric=True)
    S.vals = S.vals / S.vals.sum()
    Y = np.random.default_rng(dims).normal(size=(n, dims))
    want, sum_q = sparse_grad(S, Y)
    for theta in (0.0, 1e-9):
        grad = np.empty_like(Y)
        lib.computeGradient(None, uptr(S.rows), uptr(S.cols), ptr(S.vals), ptr(Y), n, dims, ptr(grad), theta)
        np.testing.assert_allclose(grad, want, rtol=0, atol=1e-10 * np.abs(want).max())
    C = lib.evaluateError2(uptr(S.rows), uptr(S.cols), ptr(S.vals), ptr(Y), n, dims, 1e-9)
    assert C == pytest.approx(sparse_error(S, Y, sum_q), rel=1e-10)
    # A coarse theta approximates: close, not equal.
    grad = np.empty_like(Y)
    lib.computeGradient(None, uptr(S.rows), uptr(S.cols), ptr(S.vals), ptr(Y), n, dims, ptr(grad), 0.5)
    assert 0 < np.abs(grad - want).max() < 0.1 * np.abs(want).max()


# ---- The optimiser -----------------------------------------------------------------------------
# Under early exaggeration with a large learning rate the trajectory of a small embedding is chaotic:
# rounding differences of 1e-16 grow to the size of the embedding within fifty iterations. A small
# rate keeps it smooth enough to follow the model to 1e-6 for the whole run.
ETA = 2.0

def test_exact_run_follows_the_model(lib, capfd):
    X0 = blobs(60, 5)
    n = len(X0)
    Y0 = np.random.default_rng(7).normal(scale=1e-4, size=(n, 2))
    X, Y = X0.copy(), Y0.copy()
    capfd.readouterr()
    lib.run_tsne(ptr(X), n, 5, ptr(Y), 2, 300, 10.0, 0.0, 0.5, 0.8, ETA, 100, 250)
    it, C = report(capfd.readouterr().out)
    np.testing.assert_allclose(X, scaled(X0), rtol=0, atol=1e-14)

    P = joint_affinities(scaled(X0), 10.0) * 12
    state = {"P": P}

    def shrink():
        state["P"] = state["P"] / 12

    want, want_it, want_C = optimise(lambda Y: exact_grad(state["P"], Y), lambda Y: exact_error(state["P"], Y),
                                     shrink, Y0, 300, eta=ETA)
    assert it == want_it
    assert C == pytest.approx(want_C, abs=1e-6)
    np.testing.assert_allclose(Y, want, rtol=0, atol=1e-6)


def test_barnes_hut_run_follows_the_model(lib, capfd):
    X0 = blobs(70, 5, seed=1)
    n = len(X0)
    Y0 = np.random.default_rng(8).normal(scale=1e-4, size=(n, 2))
    lib.vekRandomSeed(5)
    S = sparse_affinities(lib, scaled(X0), 10.0, 30, symmetric=True)
    S.vals = S.vals / S.vals.sum() * 12

    def shrink():
        S.vals = S.vals / 12

    def grad(Y):
        return sparse_grad(S, Y)[0]

    def error(Y):
        return sparse_error(S, Y, sparse_grad(S, Y)[1])

    X, Y = X0.copy(), Y0.copy()
    capfd.readouterr()
    lib.vekRandomSeed(5)
    lib.run_tsne(ptr(X), n, 5, ptr(Y), 2, 300, 10.0, 1e-9, 0.5, 0.8, ETA, 100, 250)
    it, C = report(capfd.readouterr().out)
    want, want_it, want_C = optimise(grad, error, shrink, Y0, 300, eta=ETA)
    assert it == want_it
    assert C == pytest.approx(want_C, abs=1e-6)
    np.testing.assert_allclose(Y, want, rtol=0, atol=1e-6)


# ---- The front end -----------------------------------------------------------------------------

def peer_tsne(X, perplexity):
    with threadpool_limits(limits=1):
        return TSNE(perplexity=perplexity, early_exaggeration=12, learning_rate=200, max_iter=1000, init="random",
                    angle=0.5, random_state=0).fit(X)


def normalised(E):
    """Each column mapped to [0, 1], as the front end leaves its embedding: the peer's embedding is
    judged in the same shape (stretching one axis changes which neighbours are nearest)."""
    return (E - E.min(0)) / (E.max(0) - E.min(0))


def test_front_end_through_the_module(capfd):
    X = iris()
    labels = load_iris().target.astype(np.int32) + 1
    n = len(X)
    Z = pyvek.CreateDataSetFromNumPy(X.astype(np.float32), labels)
    Z.SetLabels(labels[::-1].copy())
    Z.SetId(np.arange(n, dtype=np.int32) * 3)
    Z.SetStatus(np.full(n, 4, dtype=np.int32))
    Z.SetRefData([[f"f{i}.png"] for i in range(n)])
    capfd.readouterr()
    pyvek.RandomSeed(12)
    R = pyvek.DimReductionByTSNE(Z, 2, 30.0, 250)
    assert report(capfd.readouterr().out)[0] == 250
    E = R.GetData()
    assert E.shape == (n, 2)
    np.testing.assert_array_equal(E.min(0), 0.0)
    np.testing.assert_array_equal(E.max(0), 1.0)
    np.testing.assert_array_equal(Z.GetProjection().astype(np.float32), E)
    for get in ("GetTrueLabels", "GetLabels", "GetIds", "GetStatus", "GetGroups", "GetWeights"):
        np.testing.assert_array_equal(getattr(R, get)(), getattr(Z, get)())
    assert R.GetRefData() == Z.GetRefData()
    assert R.nclasses == Z.nclasses
    # The same seed repeats the embedding exactly.
    pyvek.RandomSeed(12)
    again = pyvek.DimReductionByTSNE(Z, 2, 30.0, 250)
    np.testing.assert_array_equal(again.GetData(), E)
    del Z
    np.testing.assert_array_equal(R.GetData(), E)


@pytest.mark.parametrize("data", ["iris", "breast_cancer"])
def test_embedding_compares_with_the_peer(lib, capfd, data):
    """The front end's embedding, judged before its per-axis normalisation (which stretches the
    axes apart and so changes which neighbours are nearest) against the peer's."""
    from tsne_ctypes import Tsne

    X = iris() if data == "iris" else StandardScaler().fit_transform(load_breast_cancer().data)
    n = len(X)
    Z = dataset_from_array(lib, X)
    try:
        capfd.readouterr()
        lib.vekRandomSeed(12)
        R = lib.vekDimReductionByTSNE(Z, 2, 30.0, 1000)
        it, C = report(capfd.readouterr().out)
        E = features_of(R)
        lib.vekDestroyDataSet(ctypes.byref(R))
        lib.vekRandomSeed(12)
        t = lib.vekCreateTsne(Z)
        t.contents.normalize = False
        lib.vekComputeTsneProjection(t)
        raw = np.ctypeslib.as_array(t.contents.Y, shape=(n, 2)).copy()
        lib.vekDestroyTsne(ctypes.byref(t))
    finally:
        lib.vekDestroyDataSet(ctypes.byref(Z))
    capfd.readouterr()
    np.testing.assert_array_equal(E.min(0), 0.0)
    np.testing.assert_array_equal(E.max(0), 1.0)
    np.testing.assert_allclose(E, normalised(raw), rtol=0, atol=1e-6)
    np.testing.assert_allclose(raw.mean(0), 0.0, atol=1e-9)

    peer = peer_tsne(X, 30.0)
    mine_tw = trustworthiness(X, raw, n_neighbors=10)
    peer_tw = trustworthiness(X, peer.embedding_, n_neighbors=10)
    assert mine_tw > peer_tw - 0.02, (mine_tw, peer_tw)
    assert C == pytest.approx(peer.kl_divergence_, rel=0.15)


TEN = "pyvek.CreateDataSetFromNumPy(np.random.rand(10, 3).astype(np.float32), None)"


@pytest.mark.parametrize("make, perplexity, function, message", [
    (TEN, 3.5, "vekComputeTsneProjection",
     "Perplexity 3.500000 too large for the number of data points: 3 x perplexity must not exceed 10 - 1"),
    (TEN, -2.0, "vekComputeTsneProjection", "Perplexity -2.000000 must not be negative"),
    ("pyvek.CreateDataSet(0, 3)", 0.0, "vekComputeTsneProjection", "High-dimensional dataset has no samples"),
    ("None", 3.0, "vekDataSetFromTSNEProjection", "Dataset is NULL"),
], ids=["perplexity-too-large", "negative-perplexity", "empty", "null"])
def test_inputs_the_engine_cannot_use_are_the_library_errors(make, perplexity, function, message):
    """Refused in front of the engine, which would print a line and end the process with status 1."""
    proc = run_python(f"""
        import numpy as np, pyvek
        pyvek.DimReductionByTSNE({make}, 2, {perplexity}, 10)
    """)
    assert proc.returncode == 255, proc
    assert f"Error in {function}" in proc.stderr and message in proc.stderr, proc.stderr
    assert "Perplexity too large" not in proc.stdout
