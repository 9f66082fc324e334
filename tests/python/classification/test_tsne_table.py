"""Exact t-SNE over a distance table (vekTSNE, vekDistToProb, vekHbeta, vekRunTSNE, vekTSNEInit)
against single-precision NumPy models of its steps, and its quality against scikit-learn."""
import ctypes

import numpy as np
import pytest

from dataset_ctypes import TableP
from vek_ctypes import FloatArrayP, MatrixP, bind

SIGNATURES = {
    "vekCreateDistanceTable": (TableP, [ctypes.c_int, ctypes.c_int]),
    "vekDestroyDistanceTable": (None, [ctypes.POINTER(TableP)]),
    "vekDestroyMatrix": (None, [ctypes.POINTER(MatrixP)]),
    "vekCreateMatrix": (MatrixP, [ctypes.c_int, ctypes.c_int]),
    "vekCreateFloatArray": (FloatArrayP, [ctypes.c_long]),
    "vekDestroyFloatArray": (None, [ctypes.POINTER(FloatArrayP)]),
    "vekHbeta": (ctypes.c_double, [FloatArrayP, FloatArrayP, ctypes.c_float]),
    "vekDistToProb": (None, [TableP, ctypes.POINTER(MatrixP), ctypes.POINTER(FloatArrayP), ctypes.c_double,
                             ctypes.c_double]),
    "vekRunTSNE": (MatrixP, [MatrixP, ctypes.c_int, ctypes.c_int]),
    "vekTSNEInit": (MatrixP, [ctypes.c_int, ctypes.c_int, ctypes.c_double, ctypes.c_double]),
    "vekTSNE": (MatrixP, [TableP, ctypes.c_int, ctypes.c_int, ctypes.c_double]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
}

F32 = np.float32
FMAX = np.finfo(np.float32).max


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek, SIGNATURES)


def table(lib, D):
    n = D.shape[0]
    t = lib.vekCreateDistanceTable(n, D.shape[1])
    for i in range(n):
        ctypes.memmove(t.contents.distance_table[i], D[i].astype(F32).ctypes.data, 4 * D.shape[1])
    return t


def matrix_values(M):
    m = M.contents
    return np.ctypeslib.as_array(m.val, (m.n,)).copy().reshape(m.nrows, m.ncols)


def take_matrix(lib, M):
    out = matrix_values(M)
    lib.vekDestroyMatrix(ctypes.byref(M))
    return out


def seqsum(a):
    return np.add.accumulate(np.asarray(a, dtype=F32).ravel(), dtype=F32)[-1] if np.size(a) else F32(0)


# ---- Single-precision models ----

def model_hbeta(D, beta):
    with np.errstate(over="ignore"):
        P = np.exp(-(D * F32(beta))).astype(F32)
    sumP, sumDP = seqsum(P), seqsum(P * D)
    if sumP < F32(1e-7):
        sumP = F32(1e-7)
        P = P * F32(1e7)
    else:
        P = P * F32(1.0 / float(sumP))
    return float(np.log(float(sumP)) + float(F32(beta)) * float(sumDP) / float(sumP)), P


def model_dist_to_prob(D, perplexity, tol=1e-5):
    n = D.shape[0]
    maxD = F32(D.max())
    logU = np.log(perplexity)
    P = np.zeros((n, n), F32)
    betas = np.ones(n, F32)
    for i in range(n):
        Di = (D[i] / maxD).astype(F32) if maxD > 0 else D[i].astype(F32)
        Di[i] = FMAX
        beta = F32(1)
        H, row = model_hbeta(Di, beta)
        Hdiff = H - logU
        bmin, bmax = F32(-FMAX), F32(FMAX)
        tries = 0
        while abs(Hdiff) > tol and tries < 50:
            if Hdiff > 0:
                bmin = beta
                beta = F32(beta * F32(2)) if bmax == FMAX else F32((beta + bmax) / F32(2))
            else:
                bmax = beta
                beta = F32(beta / F32(2)) if bmin == -FMAX else F32((beta + bmin) / F32(2))
            H, row = model_hbeta(Di, beta)
            Hdiff = H - logU
            tries += 1
        P[i], betas[i] = row, beta
    return P, betas


def model_symmetrise(P):
    P = P.copy()
    PT = P.T.copy()
    np.fill_diagonal(P, 0)
    P = ((P + PT) * 0.5).astype(F32)
    P = (P * (1.0 / P.astype(np.float64).sum())).astype(F32)
    P = (P * 4.0).astype(F32)
    return np.maximum(P, F32(1e-12))


def model_iteration(P, Y, iY, gains, momentum):
    sumY = (Y * Y).sum(1, dtype=F32)
    num = (Y @ Y.T).astype(F32)
    num = (F32(1) / (F32(1) + (F32(-2) * num + sumY[:, None] + sumY[None, :]))).astype(F32)
    np.fill_diagonal(num, 0)
    Q = np.maximum((num * (1.0 / num.astype(np.float64).sum())).astype(F32), F32(1e-12))
    PQ = ((P - Q) * num).astype(F32)
    L = np.diag(PQ.sum(1, dtype=F32)) - PQ
    dY = (F32(4) * (L @ Y)).astype(F32)
    same = ((dY > 0) & (iY > 0)) | ((dY < 0) & (iY < 0))
    gains = np.where(same, gains * F32(0.8), gains + F32(0.2)).astype(F32)
    gains = np.maximum(gains, F32(0.01))
    iY = (momentum * iY.astype(np.float64) - 500.0 * gains.astype(np.float64) * dY).astype(F32)
    Y = (Y + iY).astype(F32)
    Y = (Y - Y.astype(np.float64).mean(0)).astype(F32)
    C = float(seqsum(P * np.log(P / Q)))
    return Y, C


def iris_table():
    from sklearn import datasets
    X = datasets.load_iris().data
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)).astype(F32)
    return X, D


def test_hbeta_and_rows_match_the_model(lib):
    rng = np.random.default_rng(4)
    d = rng.random(40).astype(F32)
    D, P = lib.vekCreateFloatArray(40), lib.vekCreateFloatArray(40)
    ctypes.memmove(D.contents.val, d.ctypes.data, 160)
    for beta in (0.5, 3.0, 4000.0):
        H = lib.vekHbeta(D, P, beta)
        eH, eP = model_hbeta(d, beta)
        assert H == pytest.approx(eH, rel=1e-6)
        np.testing.assert_allclose(np.ctypeslib.as_array(P.contents.val, (40,)), eP, rtol=2e-6, atol=1e-30)
    lib.vekDestroyFloatArray(ctypes.byref(D))
    lib.vekDestroyFloatArray(ctypes.byref(P))

    _, Dt = iris_table()
    t = table(lib, Dt)
    Pm, beta = MatrixP(), FloatArrayP()
    lib.vekDistToProb(t, ctypes.byref(Pm), ctypes.byref(beta), 30.0, 1e-5)
    eP, eb = model_dist_to_prob(Dt, 30.0)
    np.testing.assert_allclose(matrix_values(Pm), eP, rtol=1e-5, atol=1e-9)
    np.testing.assert_allclose(np.ctypeslib.as_array(beta.contents.val, (150,)), eb, rtol=1e-5)
    # Rows are distributions with the given perplexity; a point gets nothing of its own.
    P = matrix_values(Pm)
    np.testing.assert_allclose(P.sum(1), 1, rtol=1e-5)
    assert np.all(np.diag(P) == 0)
    lib.vekDestroyMatrix(ctypes.byref(Pm))
    lib.vekDestroyFloatArray(ctypes.byref(beta))
    lib.vekDestroyDistanceTable(ctypes.byref(t))


def test_all_equal_distances_give_uniform_rows(lib):
    t = table(lib, np.zeros((6, 6), F32))
    Pm, beta = MatrixP(), FloatArrayP()
    lib.vekDistToProb(t, ctypes.byref(Pm), ctypes.byref(beta), 3.0, 1e-5)
    P = matrix_values(Pm)
    off = ~np.eye(6, dtype=bool)
    np.testing.assert_allclose(P[off], 0.2, rtol=1e-6)
    lib.vekDestroyMatrix(ctypes.byref(Pm))
    lib.vekDestroyFloatArray(ctypes.byref(beta))
    lib.vekDestroyDistanceTable(ctypes.byref(t))


def run_from_seed(lib, P, iters, seed=9):
    n = P.shape[0]
    Pm = lib.vekCreateMatrix(n, n)
    ctypes.memmove(Pm.contents.val, np.ascontiguousarray(P, F32).ctypes.data, 4 * n * n)
    lib.vekRandomSeed(seed)
    Y = take_matrix(lib, lib.vekRunTSNE(Pm, iters, 2))
    lib.vekDestroyMatrix(ctypes.byref(Pm))
    return Y


def test_one_iteration_matches_the_model(lib, capfd):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(30, 4))
    D = np.sqrt(((X[:, None] - X[None]) ** 2).sum(-1)).astype(F32)
    P, _ = model_dist_to_prob(D, 5.0)
    lib.vekRandomSeed(9)
    Y0 = take_matrix(lib, lib.vekTSNEInit(30, 2, 0.0, 1.0))
    assert capfd.readouterr().out == ""
    Y = run_from_seed(lib, P, 1)
    eY, C = model_iteration(model_symmetrise(P), Y0, np.zeros_like(Y0), np.ones_like(Y0), 0.5)
    np.testing.assert_allclose(Y, eY, rtol=1e-5, atol=1e-5)
    out = capfd.readouterr().out
    assert out.count("\n") == 1 and out.startswith("C = ")
    assert float(out.split()[2]) == pytest.approx(C, rel=1e-4)
    # No iteration: the random start itself, and nothing printed.
    np.testing.assert_array_equal(run_from_seed(lib, P, 0), Y0)
    assert capfd.readouterr().out == ""
    Y5 = run_from_seed(lib, P, 5)
    assert capfd.readouterr().out.count("C = ") == 5
    np.testing.assert_allclose(Y5.mean(0), 0, atol=1e-5)


def test_iris_embedding_is_trustworthy(lib, capfd):
    # One random start can land in a poor local optimum, for either library: the median over seven
    # starts is compared, with scikit-learn given the same 300 iterations. The optimisation follows
    # the last bits of every step, which the processor's BLAS kernels set: from one set of kernels to
    # another each start ends elsewhere (0.88 to 0.98 here), and the median of seven moves by about
    # 0.02 (0.946 to 0.964 over OpenBLAS's core types, the peer's 0.989), hence the margin.
    from sklearn import manifold
    X, D = iris_table()
    mine, ref = [], []
    for seed in range(1, 8):
        t = table(lib, D)
        lib.vekRandomSeed(seed)
        Y = take_matrix(lib, lib.vekTSNE(t, 2, 300, 30.0))
        lib.vekDestroyDistanceTable(ctypes.byref(t))
        assert capfd.readouterr().out.count("C = ") == 300
        mine.append(manifold.trustworthiness(X, Y, n_neighbors=5))
        peer = manifold.TSNE(metric="precomputed", method="exact", init="random", max_iter=300, random_state=seed)
        ref.append(manifold.trustworthiness(X, peer.fit_transform(D.astype(np.float64)), n_neighbors=5))
    assert np.median(mine) >= 0.9 and np.median(mine) >= np.median(ref) - 0.06, (mine, ref)
