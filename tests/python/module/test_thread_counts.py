"""No result of the library depends on the thread count, whether OMP_NUM_THREADS or
OPENBLAS_NUM_THREADS sets it: every entry of a table of entries that call BLAS or LAPACK (products
below and above the size that runs on the library's team, decompositions, metric learning, the
data-set projections, layers and convolutions), run in a fresh process at each setting, gives the
same bits. The release library is loaded through ctypes, so that the sizes can be large enough for
a threaded BLAS to cut its sums by its thread count (the library's own BLAS is serial)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

# (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS): both at 1, 2, 4 and 8 threads, then each alone at 8 with
# the other at 1.
SETTINGS = [(1, 1), (2, 2), (4, 4), (8, 8), (1, 8), (8, 1)]

RUNNER = r'''
import ctypes, hashlib, json, os, sys
import numpy as np
from sklearn.datasets import load_digits

import dataset_ctypes, nn_ctypes, vek_ctypes
from dataset_ctypes import DataSetP, TableP
from classifier_ctypes import LogReg
from vek_ctypes import AdjRelP, MatrixP, MImageP, c_double_p, c_int_p

lib = ctypes.CDLL(os.environ["VEK_LIBRARY"])
dataset_ctypes.bind(lib)
nn_ctypes.bind(lib)
i, d, V = ctypes.c_int, ctypes.c_double, ctypes.c_void_p
vek_ctypes.bind(lib, {
    "vekCreateMatrix": (MatrixP, [i, i]),
    "vekMultMatrices": (MatrixP, [MatrixP, MatrixP]),
    "vekSingleValueDecomp": (None, [MatrixP] + [ctypes.POINTER(MatrixP)] * 3),
    "vekGeneralizedEigenvalues": (MatrixP, [MatrixP]),
    "vekPseudoInvertMatrix": (MatrixP, [MatrixP]),
    "vekLMCompAnalysis": (V, [c_double_p, c_int_p, V, i, i, i, i, d, i, ctypes.c_bool]),
    "vekNeighCompAnalysis": (V, [c_double_p, c_int_p, V, i, i, i, d, i]),
    "vekPCATransform": (V, [c_double_p, i, i, i]),
    "vekSpaceTransform": (V, [c_double_p, c_double_p, i, i, i]),
    "vekRectangular": (AdjRelP, [i, i]),
    "vekMConvolution": (MImageP, [MImageP, AdjRelP, MatrixP, i]),
    "vekLogRegTrain": (ctypes.POINTER(LogReg), [DataSetP]),
})
libc = ctypes.CDLL(None)
libc.free.argtypes = [V]
rng = np.random.default_rng(7)
results = {}


def keep(name, *arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    results[name] = h.hexdigest()


def matrix(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    M = lib.vekCreateMatrix(a.shape[1], a.shape[0])
    ctypes.memmove(M.contents.val, a.ctypes.data, a.nbytes)
    return M


def values(M):
    m = M.contents
    return np.ctypeslib.as_array(m.val, shape=(m.nrows, m.ncols)).copy()


def doubles(ptr, count):
    out = np.ctypeslib.as_array((ctypes.c_double * count).from_address(ptr)).copy()
    libc.free(ptr)
    return out


def dptr(a):
    return a.ctypes.data_as(c_double_p)


X, y = load_digits(return_X_y=True)
X600 = np.ascontiguousarray((X[:600] - X[:600].mean(0)) / (X[:600].std(0) + 1e-9))
y600 = np.ascontiguousarray(y[:600], dtype=np.int32)
keep("LMCompAnalysis, 600 digits, 64 to 2, 100 iterations",
     doubles(lib.vekLMCompAnalysis(dptr(X600), y600.ctypes.data_as(c_int_p), None, 600, 64, 2, 3, 1e-3, 100, False),
             2 * 64))
keep("NeighCompAnalysis, 600 digits", doubles(lib.vekNeighCompAnalysis(
    dptr(X600), y600.ctypes.data_as(c_int_p), None, 600, 64, 8, 1e-3, 50), 8 * 64))
Xd = np.ascontiguousarray(X, dtype=np.float64)
keep("PCATransform, 1797 digits", doubles(lib.vekPCATransform(dptr(Xd), 1797, 64, 16), 16 * 64))
L = np.ascontiguousarray(rng.standard_normal((48, 64)))
keep("SpaceTransform", doubles(lib.vekSpaceTransform(dptr(Xd), dptr(L), 1797, 64, 48), 1797 * 48))

# Products below the team's size (a threaded BLAS would use its threads) and above it.
for M, K, N in ((300, 400, 500), (700, 400, 600)):
    A, B = matrix(rng.standard_normal((M, K))), matrix(rng.standard_normal((K, N)))
    keep(f"MultMatrices {M} x {K} x {N}", values(lib.vekMultMatrices(A, B)))
S = rng.standard_normal((400, 300))
U, s, Vt = MatrixP(), MatrixP(), MatrixP()
lib.vekSingleValueDecomp(matrix(S), ctypes.byref(U), ctypes.byref(s), ctypes.byref(Vt))
keep("SingleValueDecomp 400 x 300", values(U), values(s), values(Vt))
Q = rng.standard_normal((300, 300))
keep("GeneralizedEigenvalues 300", values(lib.vekGeneralizedEigenvalues(matrix(Q + Q.T))))
keep("PseudoInvertMatrix 400", values(lib.vekPseudoInvertMatrix(matrix(rng.standard_normal((400, 400))))))

# Data-set projections and tables.
F = rng.standard_normal((5000, 96)).astype(np.float32)
F[:, :8] += np.repeat(np.arange(5), 1000)[:, None]
Z = dataset_ctypes.dataset_from_array(lib, F, np.repeat(np.arange(1, 6), 1000))
lib.vekSetStatus(Z, 4)
Z.contents.nclasses = 5
Zc = lib.vekCentralizeDataSet(Z)
keep("TransFeatSpaceByPCA", dataset_ctypes.matrix_features(lib.vekTransFeatSpaceByPCA(Zc, 20)))
keep("WhiteningTransform", dataset_ctypes.matrix_features(lib.vekWhiteningTransform(Zc)))
keep("LinearDiscriminantAnalysis", values(lib.vekLinearDiscriminantAnalysis(Z)))
# Projections summed in double over blocks of samples, large enough for several workers, far from
# the origin; the PCA transforms of a test set there and back.
Zfar = dataset_ctypes.dataset_from_array(lib, np.repeat(F, 8, axis=0) + np.float32(1e4))
keep("DataSetTransformBasis, 40000 samples at 1e4", dataset_ctypes.matrix_features(
    lib.vekDataSetTransformBasis(Zfar, matrix(rng.standard_normal((96, 96))))))
P = lib.vekTransFeatSpaceByPCA(Zc, 20)
lib.vekSetStatus(Zfar, 2)
Y = lib.vekTransformTestDataSetByPCA(P, lib.vekCentralizeTestDataSet(Zc, Zfar))
keep("TransformTestDataSetByPCA", dataset_ctypes.matrix_features(Y))
keep("InverseTransformTestDataSetByPCA", dataset_ctypes.matrix_features(lib.vekInverseTransformTestDataSetByPCA(P, Y)))
keep("LogRegTrain", values(lib.vekLogRegTrain(Z).contents.coef))
Zs = dataset_ctypes.dataset_from_array(lib, F[::4])
keep("CompEuclDistanceTable", dataset_ctypes.table_array(lib.vekCompEuclDistanceTable(Zs, Zs)))

# The multiband convolution (its tiles) and the layers of a network.
img = vek_ctypes.mimage_from_array(lib, rng.standard_normal((300, 301, 16)))
kernels = matrix(rng.standard_normal((9 * 16, 64)))
out = lib.vekMConvolution(img, lib.vekRectangular(3, 3), kernels, 1)
keep("MConvolution", np.ctypeslib.as_array(out.contents.data.contents.val, shape=(300 * 301 * 64,)))
act, deriv = nn_ctypes.activation(lib, "vekNoAct")


def passes(name, mb, make, forward, backward):
    """Both passes of a one-layer network of minibatch mb on random values."""
    net = lib.vekCreateNeuralNetwork(1, mb)
    lib.vekAppendLayer(net, make(net))
    layer = nn_ctypes.layer(net, 0)
    for T in (layer.weight, layer.data, layer.bias):
        nn_ctypes.view(T)[...] = rng.standard_normal(nn_ctypes.view(T).shape)
    forward(net, 0)
    nn_ctypes.view(layer.outError)[...] = rng.standard_normal(nn_ctypes.view(layer.outError).shape)
    backward(net, 0)
    keep(name, nn_ctypes.view(layer.out), nn_ctypes.view(layer.weightUpdate), nn_ctypes.view(layer.error))


for mb, nin, nout in ((1, 4100, 2100), (64, 1000, 700), (256, 1031, 830)):
    passes(f"FullyConnected {mb} x {nin} -> {nout}", mb,
           lambda net: lib.vekFullyConnectedLayer(net, nin, nout, act, deriv),
           lib.vekFullyConnectedForward, lib.vekFullyConnectedBackward)
for mb in (1, 8):
    passes(f"Convolution, minibatch of {mb}", mb,
           lambda net: lib.vekConvolutionLayer2D(net, 64, 64, 16, 5, 5, 1, 1, 32, 0, act, deriv),
           lib.vekConvolutionForward, lib.vekConvolutionBackward)
# Per-sample weight gradients above the team's size, with sums much longer than their result: a
# minibatch whose team the thread count may cut to one thread.
passes("Convolution 132 x 132, minibatch of 2", 2,
       lambda net: lib.vekConvolutionLayer2D(net, 132, 132, 16, 5, 5, 1, 1, 32, 0, act, deriv),
       lib.vekConvolutionForward, lib.vekConvolutionBackward)
A = nn_ctypes.new_tensor(lib, rng.standard_normal((4, 300, 500)))
B = nn_ctypes.new_tensor(lib, rng.standard_normal((4, 500, 400)))
keep("MultTensors 4 x 300 x 500 x 400", nn_ctypes.view(lib.vekMultTensors(A, B)))
json.dump(results, sys.stdout)
'''


def run(library, omp, blas):
    env = dict(os.environ, VEK_LIBRARY=library, OMP_NUM_THREADS=str(omp), OPENBLAS_NUM_THREADS=str(blas),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # The release library needs no sanitizer runtime.
    env.pop("LD_PRELOAD", None)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(RUNNER)], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_entries_that_call_blas_give_the_same_bits_at_every_thread_count(libvek_path):
    first = run(libvek_path, *SETTINGS[0])
    assert "LMCompAnalysis, 600 digits, 64 to 2, 100 iterations" in first
    for omp, blas in SETTINGS[1:]:
        got = run(libvek_path, omp, blas)
        changed = [name for name in first if got.get(name) != first[name]]
        assert not changed, f"OMP_NUM_THREADS={omp}, OPENBLAS_NUM_THREADS={blas}: {changed}"
