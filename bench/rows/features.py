"""Rows of the features subsystem: neural-network layers and whole networks against PyTorch, the
convnet of kernel banks, and FLIM extraction, layers, learning and decoders.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import os
import pathlib
import tempfile

import numpy as np
from scipy import ndimage
from vek_ctypes import SIGNATURES, Matrix, mimage_from_array

from .agreement import Agreement, relative
from .common import Case, library, side, suite_torch
from .pointers import FILTERS, destroy, mimage_of, mimage_values


def _nn_library(networks=False):
    """nn_ctypes and a handle with its layer functions declared (and its network functions)."""
    import nn_ctypes

    return nn_ctypes, library(SIGNATURES, nn_ctypes.bind_networks if networks else nn_ctypes.bind)


def _within(rtol):
    """Outputs equal up to rtol times the largest magnitude of each: the rounding of long sums (a
    gradient adds up a whole minibatch) scales with the sums, not with each entry."""

    def agree(_peer, mine, theirs):
        mine = mine if isinstance(mine, tuple) else (mine,)
        theirs = theirs if isinstance(theirs, tuple) else (theirs,)
        worst = 0.0
        for a, b in zip(mine, theirs):
            b = b.detach().numpy() if hasattr(b, "detach") else np.asarray(b)
            worst = max(worst, float(np.max(np.abs(a - b)) / max(float(np.max(np.abs(b))), 1e-30)))
        return Agreement(worst <= rtol, f"largest difference {worst:.1e} of the largest value")

    return agree


def _conv_case(quick, backward, shape=None):
    torch = suite_torch()
    F = torch.nn.functional
    nn, lib = _nn_library()
    mb, nin, nout, side_, k = shape or ((4, 16, 16, 28, 3) if quick else (32, 64, 64, 56, 3))
    pad = 0 if backward else 1
    rng = np.random.default_rng(21)
    net = lib.vekCreateNeuralNetwork(1, mb)
    # The backward pass is timed without an activation: the gradient of a rectified output flips
    # wherever rounding moves a value across 0, which says nothing about either implementation.
    act = "vekNoAct" if backward else "vekRelu"
    L = lib.vekConvolutionLayer2D(net, side_, side_, nin, k, k, 1, 1, nout, pad, *nn.activation(lib, act))
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((mb, nin, side_, side_)).astype(np.float32)
    w = (rng.standard_normal((nout, nin, k, k)) * 0.05).astype(np.float32)
    b = rng.standard_normal(nout).astype(np.float32) * 0.1
    nn.view(layer.data)[...] = x
    nn.view(layer.weight)[...] = w
    nn.view(layer.bias)[...] = b
    xt, wt, bt = (torch.from_numpy(a) for a in (x, w, b))
    out_side = side_ + 2 * pad - k + 1
    g = rng.standard_normal((mb, nout, out_side, out_side)).astype(np.float32)
    gt = torch.from_numpy(g)

    def release():
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))

    size = f"{mb} x {nin} x {side_}^2 -> {nout}, k {k}, pad {pad}"
    if not backward:
        def vek():
            lib.vekConvolutionForward(net, 0)
            return nn.view(layer.out)

        def peer():
            with torch.no_grad():
                return F.relu(F.conv2d(xt, wt, bt, 1, pad))

        return Case("convolution forward", size, vek, {"torch conv2d": peer}, _within(1e-5), release=release)

    def begin_round(_r):
        nn.view(layer.outError)[...] = g  # the backward pass scales it in place

    def vek():
        lib.vekConvolutionForward(net, 0)
        lib.vekConvolutionBackward(net, 0)
        return nn.view(layer.weightUpdate), nn.view(layer.biasUpdate), nn.view(layer.error)

    def peer():
        xg, wg, bg = (t.clone().requires_grad_() for t in (xt, wt, bt))
        F.conv2d(xg, wg, bg).backward(gt)
        return wg.grad, bg.grad, xg.grad

    return Case("convolution forward+backward", size, vek, {"torch conv2d + autograd": peer},
                _within(1e-4), repeats=3, begin_round=begin_round, release=release)


def convnet(quick):
    """A two-layer network of kernel banks (5 x 5 -> 32 with max pooling 3 / 2, then 3 x 3 -> 64,
    rectified) on a three-band image, against torch's conv2d + relu + max_pool2d on the valid
    region. The library gathers each layer's patch matrix through its index positions and makes
    one product; torch picks its own convolution."""
    import tempfile

    import convnet_ctypes as cn

    torch = suite_torch()
    F = torch.nn.functional
    lib = library(SIGNATURES, cn.SIGNATURES)
    text = ("CONVNET\nNLAYERS 2\nINPUT_NORM_ADJ_PARAM 0\nINPUT_XSIZE {n}\nINPUT_YSIZE {n}\nINPUT_ZSIZE 1\n"
            "INPUT_NBANDS 3\nK_BANK_ADJ_PARAM 5 3\nNKERNELS 32 64\nACTIV_OPTION 1 1\n"
            "ACTIV_THRES 0.000000 0.000000\nPOOLING_ADJ_PARAM 3 0\nSTRIDE 2 1\nALPHA 100.000000 1.000000\n"
            "NORM_ADJ_PARAM 0 0\nRESCALE 0\nWITH_WEIGHTS 0\n")
    for n in (64,) if quick else (256, 1024):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "net.convnet")
            with open(path, "w") as f:
                f.write(text.format(n=n))
            lib.vekRandomSeed(5)
            net = lib.vekReadConvNetwork(path.encode())
        rng = np.random.default_rng(n)
        banks = [net.contents.k_bank[i] for i in range(2)]
        biases = []
        for K in banks:
            b = (rng.standard_normal(K.contents.nkernels) * 0.1).astype(np.float32)
            for k, v in enumerate(b):
                K.contents.bias[k] = float(v)
            biases.append(torch.from_numpy(-b))
        weights = [cn.torch_weights(K, torch) for K in banks]
        x = rng.random((n, n, 3), dtype=np.float32)
        mimg = mimage_from_array(lib, x)
        xt = torch.from_numpy(x.transpose(2, 0, 1).copy())[None]

        def vek(mimg=mimg, net=net):
            out = lib.vekApplyConvNetwork(mimg, net)
            values = cn.as_array(out)
            cn.destroy(lib, out)
            return values

        def peer(xt=xt, weights=weights, biases=biases):
            with torch.no_grad():
                h = F.max_pool2d(F.relu(F.conv2d(xt, weights[0], biases[0])), 3, 2)
                return F.relu(F.conv2d(h, weights[1], biases[1]))[0].permute(1, 2, 0)

        def release(mimg=mimg, net=net):
            cn.destroy(lib, mimg)
            lib.vekDestroyConvNetwork(ctypes.byref(net))

        yield Case("convnet application", f"{side((n, n))} x 3, 5x5->32 + max pool 3/2, 3x3->64", vek,
                   {"torch conv2d + relu + max_pool2d": peer}, _within(1e-5), repeats=3, release=release)


def conv_forward(quick):
    """A minibatch through a middle layer, and one image through a first layer (three bands)."""
    yield _conv_case(quick, backward=False)
    yield _conv_case(quick, backward=False, shape=(1, 3, 16, 56, 3) if quick else (1, 3, 64, 224, 3))


def conv_backward(quick):
    yield _conv_case(quick, backward=True)


def fully_connected(quick):
    torch = suite_torch()
    F = torch.nn.functional
    nn, lib = _nn_library()
    mb, nin, nout = (32, 256, 128) if quick else (256, 2048, 1024)
    rng = np.random.default_rng(22)
    net = lib.vekCreateNeuralNetwork(1, mb)
    L = lib.vekFullyConnectedLayer(net, nin, nout, *nn.activation(lib, "vekNoAct"))  # see the convolution
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((mb, nin)).astype(np.float32)
    b = rng.standard_normal(nout).astype(np.float32)
    g = rng.standard_normal((mb, nout)).astype(np.float32)
    nn.view(layer.data)[...] = x
    nn.view(layer.bias)[...] = b
    xt, wt, bt, gt = (torch.from_numpy(a.copy()) for a in (x, nn.view(layer.weight), b, g))

    def begin_round(_r):
        nn.view(layer.outError)[...] = g

    def vek():
        lib.vekFullyConnectedForward(net, 0)
        lib.vekFullyConnectedBackward(net, 0)
        return nn.view(layer.out), nn.view(layer.weightUpdate), nn.view(layer.error)

    def peer():
        xg, wg, bg = (t.clone().requires_grad_() for t in (xt, wt, bt))
        y = F.linear(xg, wg, bg)
        y.backward(gt)
        return y.detach(), wg.grad, xg.grad

    yield Case("fully connected forward+backward", f"{mb} x {nin} -> {nout}", vek,
               {"torch linear + autograd": peer}, _within(1e-4), begin_round=begin_round,
               release=lambda: lib.vekDestroyNeuralNetwork(ctypes.byref(net)))
    yield _dense_one_sample(quick, torch, nn, lib)


def _dense_one_sample(quick, torch, nn, lib):
    """The forward pass of one sample (inference): a matrix-vector product over all the weights."""
    nin = nout = 256 if quick else 4096
    rng = np.random.default_rng(25)
    net = lib.vekCreateNeuralNetwork(1, 1)
    L = lib.vekFullyConnectedLayer(net, nin, nout, *nn.activation(lib, "vekNoAct"))
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((1, nin)).astype(np.float32)
    b = rng.standard_normal(nout).astype(np.float32)
    nn.view(layer.data)[...] = x
    nn.view(layer.bias)[...] = b
    xt, wt, bt = (torch.from_numpy(a.copy()) for a in (x, nn.view(layer.weight), b))

    def vek():
        lib.vekFullyConnectedForward(net, 0)
        return nn.view(layer.out)

    def peer():
        with torch.no_grad():
            return torch.nn.functional.linear(xt, wt, bt)

    return Case("fully connected forward", f"1 x {nin} -> {nout}", vek, {"torch linear": peer}, _within(1e-5),
                repeats=15, release=lambda: lib.vekDestroyNeuralNetwork(ctypes.byref(net)))


def tensor_product(quick):
    nn, lib = _nn_library()
    a_shape, b_shape = ((4, 64, 128), (128, 64)) if quick else ((16, 256, 512), (512, 256))
    rng = np.random.default_rng(23)
    a = rng.standard_normal(a_shape).astype(np.float32)
    b = rng.standard_normal(b_shape).astype(np.float32)
    A, B = nn.new_tensor(lib, a), nn.new_tensor(lib, b)

    def vek():
        return lib.vekMultTensors(A, B)

    def after(_r, C):
        # The product is read and released outside the timed call, as the peer's result is dropped.
        values = nn.view(C).copy()
        nn.destroy_tensor(lib, C)
        return values

    def release():
        for T in (A, B):
            nn.destroy_tensor(lib, T)

    # No direct call of the system OpenBLAS at all threads: the library cuts this product into blocks
    # over its own team, and that pool's threads, left spinning after such a call, would take the
    # cores of the library's next call.
    bundled = "cblas_sgemm of NumPy's bundled OpenBLAS"
    peers = {"numpy.matmul": lambda: np.matmul(a, b)}
    speed_only = {}
    bundled_blas = _bundled_blas()
    if bundled_blas is not None:
        peers[bundled] = _direct_sgemm(a, b, *bundled_blas)
        speed_only[bundled] = "the same call into the BLAS numpy.matmul runs on: the gap is the BLAS's"
    yield Case("tensor product", f"{side(a_shape)} . {side(b_shape)}", vek, peers, _within(1e-5), repeats=15,
               after_vek=after, release=release, speed_only=speed_only)


def _bundled_blas():
    """cblas_sgemm of the OpenBLAS NumPy's wheel carries (64-bit sizes, prefixed names), or None
    where NumPy was built against another BLAS."""
    import glob
    import os
    libs = glob.glob(os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs", "libscipy_openblas64_*.so"))
    if not libs:
        return None
    return ctypes.CDLL(libs[0]).scipy_cblas_sgemm64_, ctypes.c_int64


def _direct_sgemm(a, b, sgemm, size_t):
    """One cblas_sgemm call on a's matrices stacked as rows, into a new array: what the library's
    product costs without the library, in the given BLAS."""
    fp = ctypes.POINTER(ctypes.c_float)
    sgemm.restype = None
    sgemm.argtypes = [ctypes.c_int] * 3 + [size_t] * 3 + [ctypes.c_float, fp, size_t, fp, size_t, ctypes.c_float,
                                                          fp, size_t]
    rows = a.reshape(-1, a.shape[-1])
    M, K = rows.shape
    N = b.shape[1]
    row_major, no_trans = 101, 111

    def call():
        c = np.empty((M, N), np.float32)
        sgemm(row_major, no_trans, no_trans, M, N, K, 1.0, rows.ctypes.data_as(fp), K, b.ctypes.data_as(fp), N, 0.0,
              c.ctypes.data_as(fp), N)
        return c.reshape(a.shape[:-1] + (N,))

    return call


def max_pooling(quick):
    torch = suite_torch()
    F = torch.nn.functional
    nn, lib = _nn_library()
    mb, nin, side_ = (4, 16, 56) if quick else (32, 64, 112)
    rng = np.random.default_rng(24)
    net = lib.vekCreateNeuralNetwork(1, mb)
    L = lib.vekMaxPoolingLayer2D(net, nin, side_, side_, 3, 2)
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((mb, nin, side_, side_)).astype(np.float32)
    nn.view(layer.data)[...] = x
    xt = torch.from_numpy(x)

    def vek():
        lib.vekMaxPoolingForward(net, 0)
        return nn.view(layer.out)

    def peer():
        with torch.no_grad():
            return F.max_pool2d(xt, 3, 2)

    yield Case("max pooling 3/2", f"{mb} x {nin} x {side_}^2", vek, {"torch max_pool2d": peer}, _within(0),
               release=lambda: lib.vekDestroyNeuralNetwork(ctypes.byref(net)))

# ---- whole networks against PyTorch (CPU) -------------------------------------------------------


def _digits_28(count):
    """sklearn's digits upsampled to 28 x 28 (bilinear), repeated to `count` images, as float32 rows
    of 784 values with their one-hot classes."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = ndimage.zoom(digits.images.astype(np.float32), (1, 3.5, 3.5), order=1)
    reps = -(-count // len(images))
    X = np.tile(images.reshape(len(images), -1), (reps, 1))[:count]
    # Upsampling leaves plateaus of equal values, whose pooling windows hold ties that the two
    # implementations' rounding breaks apart differently; a faint fixed noise removes them.
    X = X + np.random.default_rng(33).uniform(0, 0.01, X.shape).astype(np.float32)
    Y = np.eye(10, dtype=np.float32)[np.tile(digits.target, reps)[:count]]
    return np.ascontiguousarray(X, dtype=np.float32), Y


def _lenet(torch):
    """conv 5x5 -> 8 + ReLU, pool 2/2, conv 3x3 -> 16 + ReLU, pool 2/2, fc -> 10 + sigmoid."""
    F = torch.nn.functional

    class LeNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = torch.nn.Conv2d(1, 8, 5)
            self.conv2 = torch.nn.Conv2d(8, 16, 3)
            self.fc = torch.nn.Linear(400, 10)

        def forward(self, x):
            x = F.max_pool2d(F.relu(self.conv1(x)), 2, 2)
            x = F.max_pool2d(F.relu(self.conv2(x)), 2, 2)
            return torch.sigmoid(self.fc(x.flatten(1)))

    return LeNet()


def _lenet_layers(model):
    return [model.conv1, model.conv2, model.fc]


def lenet_epoch(quick):
    """One epoch of minibatch gradient descent (squared loss, the library's step lr/mb on summed
    gradients) over a raw-data input layer, against the same network and SGD step in torch, fed the
    same minibatches in the library's sample order. The weights after the epoch agree to 5e-3 of the
    largest: each step's rounding differences, where they move a value across a ReLU kink or change a
    pooling window's maximum, grow over the 57 steps."""
    torch = suite_torch()
    nn, lib = _nn_library(networks=True)
    import rand_model

    count, mb, lr = (256 if quick else 1797), 32, 0.1
    X, Y = _digits_28(count)
    torch.manual_seed(31)
    model = _lenet(torch)
    net = lib.vekCreateNeuralNetwork(7, mb)
    relu, sigm = nn.activation(lib, "vekRelu"), nn.activation(lib, "vekSigm")
    mats = []
    for a in (X, Y):
        M = lib.vekCreateMatrix(a.shape[1], a.shape[0])
        ctypes.memmove(ctypes.cast(M, ctypes.POINTER(Matrix)).contents.val, a.ctypes.data, a.nbytes)
        mats.append(M)
    layers = [lib.vekRawDataLayer(net, *mats),
              lib.vekConvolutionLayer2D(net, 28, 28, 1, 5, 5, 1, 1, 8, 0, *relu),
              lib.vekMaxPoolingLayer2D(net, 8, 24, 24, 2, 2),
              lib.vekConvolutionLayer2D(net, 12, 12, 8, 3, 3, 1, 1, 16, 0, *relu),
              lib.vekMaxPoolingLayer2D(net, 16, 10, 10, 2, 2),
              lib.vekFullyConnectedLayer(net, 400, 10, *sigm),
              lib.vekSquaredLossLayer(net, 10)]
    for l, L in enumerate(layers):
        nn.set_layer(net, l, L)
    net.contents.learnRate = lr
    trained = [nn.layer(net, l) for l in (1, 3, 5)]
    start = [p.detach().numpy().copy() for m in _lenet_layers(model) for p in (m.weight, m.bias)]
    order_values = ctypes.cast(nn.layer(net, 0).sampleIdx, ctypes.POINTER(nn.IntArray)).contents.val
    first = np.array([order_values[i] for i in range(count)], dtype=np.int64)
    # The walk reshuffles when it wraps inside the epoch's last minibatch: seeded per round, modelled
    # on the C library's rand() for the peer.
    rand_model.seed(77)
    second = list(first)
    rand_model.shuffle(second)
    steps = -(-count // mb)
    order = np.concatenate([first, np.array(second)[: steps * mb - count]])

    def begin_round(_r):
        for L, (w, b) in zip(trained, zip(start[0::2], start[1::2])):
            nn.view(L.weight)[...] = w
            nn.view(L.bias)[...] = b
        for i, v in enumerate(first):
            order_values[i] = int(v)
        nn.layer(net, 0).idxCounter = 0
        lib.vekRandomSeed(77)
        with torch.no_grad():
            for p, v in zip([p for m in _lenet_layers(model) for p in (m.weight, m.bias)], start):
                p.copy_(torch.from_numpy(v))

    xt, yt = torch.from_numpy(X).reshape(count, 1, 28, 28), torch.from_numpy(Y)

    def vek():
        lib.vekNeuralNetGradientDescent(net, 1)
        assert net.contents.iteration == steps
        return tuple(nn.view(L.weight).copy() for L in trained)

    def peer():
        params = [p for m in _lenet_layers(model) for p in (m.weight, m.bias)]
        for s in range(steps):
            batch = torch.from_numpy(order[s * mb:(s + 1) * mb])
            loss = 0.5 * ((model(xt[batch]) - yt[batch]) ** 2).sum()
            for p in params:
                p.grad = None
            loss.backward()
            with torch.no_grad():
                for p in params:
                    p -= (lr / mb) * p.grad
        return tuple(m.weight for m in _lenet_layers(model))

    def release():
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))
        for M in mats:
            lib.vekDestroyMatrix(ctypes.byref(ctypes.c_void_p(M)))

    yield Case("LeNet-like training epoch", f"{count} digits 28^2, mb {mb}", vek,
               {"torch same net + SGD": peer}, _within(5e-3), repeats=3, begin_round=begin_round,
               release=release)


def lenet_inference(quick):
    """Forward-only inference of the LeNet-like network built from a description and a weights file
    (shared ping-pong storage), minibatches of 256, against torch under no_grad."""
    torch = suite_torch()
    nn, lib = _nn_library(networks=True)
    import json

    count, mb = (1024 if quick else 10000), 256
    X, _ = _digits_28(count)
    torch.manual_seed(32)
    model = _lenet(torch)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vek-bench-net-"))
    with open(folder / "w.bin", "wb") as f:
        for m in _lenet_layers(model):
            m.bias.detach().numpy().tofile(f)
            m.weight.detach().numpy().tofile(f)
    nbytes = [4 * (m.weight.numel() + m.bias.numel()) for m in _lenet_layers(model)]
    layers = [{"layer_type": "image_layer"},
              {"layer_type": "conv_layer", "kernel_size": 5, "stride": 1, "n_kernels": 8, "activ_func": "relu",
               "weights_nbytes": nbytes[0]},
              {"layer_type": "max_pooling_layer", "pool_size": 2, "stride": 2},
              {"layer_type": "conv_layer", "kernel_size": 3, "stride": 1, "n_kernels": 16, "activ_func": "relu",
               "weights_nbytes": nbytes[1]},
              {"layer_type": "max_pooling_layer", "pool_size": 2, "stride": 2},
              {"layer_type": "fc_layer", "units": 10, "activ_func": "sigmoid", "weights_nbytes": nbytes[2]}]
    doc = {"n_layers": len(layers), "minibatch_size": float(mb), "x_size": 28, "y_size": 28, "z_size": 1,
           "n_bands": 1, "layers": {f"layer_{i + 1}": L for i, L in enumerate(layers)}}
    (folder / "net.json").write_text(json.dumps(doc))
    net = lib.vekCreateWeightedNeuralNetworkFromJson(str(folder / "net.json").encode(),
                                                     str(folder / "w.bin").encode(), None, 0, True)
    first, last = nn.layer(net, 0), nn.layer(net, len(layers) - 1)
    xt = torch.from_numpy(X).reshape(count, 1, 28, 28)

    def vek():
        out = np.empty((count, 10), np.float32)
        slot = first.out
        for s in range(0, count, mb):
            n = min(mb, count - s)
            ctypes.memmove(slot.contents.val, X[s:s + n].ctypes.data, n * 784 * 4)  # what feeding writes
            lib.vekNetForward(net)
            out[s:s + n] = nn.view(last.out)[:n]
        return out

    def peer():
        with torch.no_grad():
            return torch.cat([model(xt[s:s + mb]) for s in range(0, count, mb)])

    def release():
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))
        for p in folder.iterdir():
            p.unlink()
        folder.rmdir()

    yield Case("LeNet-like forward-only inference", f"{count} digits 28^2, mb {mb}", vek,
               {"torch no_grad": peer}, _within(1e-4), repeats=3, release=release)

# ---- FLIM networks ---------------------------------------------------------------------------------


def _flim_arch_text(layers, stdev_factor=0.0, per_marker=None):
    """An architecture file: layers as (kernel, outputs, pool type, pool size, stride, kernel depth);
    learning keeps `per_marker` kernels per marker (the outputs when None) and the outputs per image."""
    import json

    doc = {"stdev_factor": stdev_factor, "nlayers": len(layers)}
    for i, (k, nout, pool, psize, stride, kz) in enumerate(layers):
        doc[f"layer{i + 1}"] = {
            "conv": {"kernel_size": [k, k, kz], "dilation_rate": [1, 1, 1], "nkernels_per_image": nout,
                     "nkernels_per_marker": per_marker or nout, "noutput_channels": nout},
            "relu": True, "pooling": {"type": pool, "size": [psize, psize, psize], "stride": stride}}
    return json.dumps(doc)


def _write_mig(path, a):
    """A MIG file of a (y, x, m) or (z, y, x, m) float array, as numpy writes it."""
    z, y, x, m = (1,) + a.shape if a.ndim == 3 else a.shape
    with open(path, "wb") as f:
        f.write(f"MIG\n{x} {y} {z} {m}\n1.000000 1.000000 1.000000\n".encode())
        np.ascontiguousarray(a, np.float32).tofile(f)


def _read_mig(path):
    with open(path, "rb") as f:
        f.readline()
        x, y, z, m = (int(v) for v in f.readline().split())
        f.readline()
        a = np.fromfile(f, np.float32, x * y * z * m)
    return a.reshape(y, x, m) if z == 1 else a.reshape(z, y, x, m)


def _flim_model(folder, layers, nbands, rng, fortran=False):
    """Banks of the given layers (normal weights), mean 0 and deviation 1 (so that normalising
    twice changes nothing): the torch weights of each layer alongside."""
    weights = []
    cin = nbands
    for i, (k, nout, *_rest) in enumerate(layers):
        kz = _rest[-1]
        taps = k * k * (kz if kz > 1 else 1)
        K = (rng.standard_normal((taps * cin, nout)) / np.sqrt(taps * cin)).astype(np.float32)
        np.save(os.path.join(folder, f"conv{i + 1}-kernels.npy"), K)
        for name, v in (("mean", 0.0), ("stdev", 1.0)):
            with open(os.path.join(folder, f"conv{i + 1}-{name}.txt"), "w") as f:
                f.write("%f " % v * cin)
        shape = (kz, k, k) if kz > 1 else (k, k)
        w = K.reshape(*shape, cin, nout)
        weights.append(np.ascontiguousarray(np.moveaxis(np.moveaxis(w, -1, 0), -1, 1)))
        cin = nout
    return weights


def flim_extraction(quick):
    """FLIM extraction of a set of images (vekFLIMExtractFeatures: reading the MIG files, two layers,
    3x3 -> 32 with max pooling 3 / stride 2 and 3x3 -> 64, writing the activations), against the same
    layers in torch with numpy reading and writing the same files."""
    import pyvek

    torch = suite_torch()
    F = torch.nn.functional
    count, n = (2, 128) if quick else (8, 512)
    layers = [(3, 32, "max_pool", 3, 2, 1), (3, 64, "no_pool", 1, 1, 1)]
    rng = np.random.default_rng(71)
    tmp = tempfile.TemporaryDirectory()
    root = tmp.name
    for d in ("images", "model", "vek", "peer"):
        os.makedirs(os.path.join(root, d))
    names = [f"im{i}.mimg" for i in range(count)]
    for name in names:
        _write_mig(os.path.join(root, "images", name), rng.uniform(0, 1, (n, n, 3)).astype(np.float32))
    with open(os.path.join(root, "list.csv"), "w") as f:
        f.write("".join(name + "\n" for name in names))
    with open(os.path.join(root, "arch.json"), "w") as f:
        f.write(_flim_arch_text(layers))
    weights = [torch.from_numpy(w) for w in _flim_model(os.path.join(root, "model"), layers, 3, rng)]
    arch = pyvek.ReadFLIMArch(os.path.join(root, "arch.json"))

    def vek():
        with open(os.devnull, "w") as null:
            saved = os.dup(1)
            os.dup2(null.fileno(), 1)
            try:
                pyvek.FLIMExtractFeatures(os.path.join(root, "images"), os.path.join(root, "list.csv"), arch,
                                          os.path.join(root, "model"), os.path.join(root, "vek"), None, -1)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
        return "vek"

    def peer():
        with torch.no_grad():
            for name in names:
                x = torch.from_numpy(_read_mig(os.path.join(root, "images", name))).permute(2, 0, 1)[None]
                o = F.relu(F.conv2d(x, weights[0], padding=1))
                o = F.max_pool2d(o, 3, 1, 1)[..., ::2, ::2]
                o = F.relu(F.conv2d(o, weights[1], padding=1))
                _write_mig(os.path.join(root, "peer", name), o[0].permute(1, 2, 0).contiguous().numpy())
        return "peer"

    def agree(_peer, mine, theirs):
        worst = 0.0
        for name in names:
            a = _read_mig(os.path.join(root, mine, name))
            b = _read_mig(os.path.join(root, theirs, name))
            worst = max(worst, float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-30)))
        return Agreement(worst <= 1e-4, f"largest difference {worst:.1e} of the largest value")

    yield Case("FLIM extraction, 3x3 -> 32 (max pool 3/2), 3x3 -> 64, files", f"{count} x {side((n, n))} x 3",
               vek, {"torch + numpy files": peer}, agree, repeats=3, release=tmp.cleanup)


def flim_volume_layer(quick):
    """One FLIM layer on a volume (FLIMConvolutionalLayer, 3x3x3 -> 32, ReLU, no pooling) against
    torch's conv3d."""
    torch = suite_torch()
    F = torch.nn.functional
    V, i, P = ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)
    lib = library(FILTERS, {"vekReadFLIMArch": (V, [ctypes.c_char_p]), "vekDestroyFLIMArch": (None, [P]),
                            "FLIMConvolutionalLayer": (ctypes.POINTER(V), [P, i, V, V, i, i, i, ctypes.c_char_p])})
    layer = lib.FLIMConvolutionalLayer
    n = 48 if quick else 128
    layers = [(3, 32, "no_pool", 1, 1, 3)]
    rng = np.random.default_rng(72)
    tmp = tempfile.TemporaryDirectory()
    with open(os.path.join(tmp.name, "arch.json"), "w") as f:
        f.write(_flim_arch_text(layers))
    weights = [torch.from_numpy(w) for w in _flim_model(tmp.name, layers, 1, rng)]
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [V]
    arch = lib.vekReadFLIMArch(os.path.join(tmp.name, "arch.json").encode())
    data = rng.uniform(0, 1, (n, n, n, 1)).astype(np.float32)
    mimg = mimage_of(lib, data)
    inputs = (V * 1)(mimg)
    xt = torch.from_numpy(np.ascontiguousarray(data[..., 0]))[None, None]

    def vek():
        out = layer(inputs, 1, None, arch, 0, 1, 1, tmp.name.encode())
        img = out[0]
        libc.free(out)
        return img

    def after_vek(_round, img):
        # The copy out to NumPy is not part of the layer's time, as torch's view is not of its.
        values = mimage_values(img).reshape(n, n, n, 32).copy()
        destroy(lib.vekDestroyMImage, img)
        return values

    def conv3d():
        with torch.no_grad():
            return F.relu(F.conv3d(xt, weights[0], padding=1))[0].permute(1, 2, 3, 0).numpy()

    def release():
        destroy(lib.vekDestroyMImage, mimg)
        destroy(lib.vekDestroyFLIMArch, arch)
        tmp.cleanup()

    yield Case("FLIM layer 3x3x3 -> 32 on a volume", side((n, n, n)), vek, {"torch conv3d": conv3d},
               relative(1e-5), repeats=3, release=release, after_vek=after_vek)


def _decoder_model(v, labels, probability):
    """The label decoders in numpy and scipy: local band sums by correlation with the 3x3 box, the
    local variance from the sums of squares."""
    hi = v.reshape(-1, v.shape[-1]).max(0)
    v = np.where(hi > 1e-7, v / np.where(hi > 1e-7, hi, 1), v)
    box = np.ones((3, 3))
    inside = ndimage.correlate(np.ones(v.shape[:2]), box, mode="constant")
    out = []
    for lab in range(1, labels.max() + 1):
        w = np.where(labels == lab, 1.0, -1.0)
        means, variances = [], []
        for g in (w > 0, w <= 0):
            cnt = int(g.sum())
            s = ndimage.correlate(v[..., g].sum(-1, dtype=np.float64), box, mode="constant")
            q = ndimage.correlate((v[..., g].astype(np.float64) ** 2).sum(-1), box, mode="constant")
            mean = s / (9 * cnt)
            var = (q - 2 * mean * s + inside * cnt * mean ** 2) / (9 * cnt)
            means.append(mean[..., None])
            variances.append(np.where(var <= 1e-7, 1.0, var)[..., None])
        if probability:
            lp = np.exp(-(v - means[0]) ** 2 / (2 * variances[0]))
            ln = np.exp(-(v - means[1]) ** 2 / (2 * variances[1]))
            sign = ((w > 0) & (lp > ln)).astype(np.float32) - ((w < 0) & (ln > lp)).astype(np.float32)
        else:
            sign = ((means[0] > means[1]) & (w > 0)).astype(np.float32) - \
                   ((means[0] < means[1]) & (w < 0)).astype(np.float32)
        out.append(np.maximum((v * sign).sum(-1), 0.0))
    return np.stack(out, -1)


def _quiet(call):
    """Runs call with the process's standard output sent to /dev/null (learning reports progress)."""
    with open(os.devnull, "w") as null:
        saved = os.dup(1)
        os.dup2(null.fileno(), 1)
        try:
            return call()
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def flim_learning(quick):
    """Whole-model FLIM learning (vekFLIMLearnModel) of three layers, 3x3 -> 16 (max pool 3/2),
    3x3 -> 32 (max pool 3/2), 3x3 -> 64, from 10 three-band images with 500 marked voxels each (five
    strokes of 100), 8 kernels per marker. Learning runs every layer at full resolution over the
    training images to give the next layer its input; the comparison row times those layer passes
    alone (the learned model applied by vekFLIMExtractFeatures with every stride 1), so the two
    times give the split between the layer passes and learning proper (patches, k-means, consensus,
    statistics and the scratch files)."""
    import json

    import pyvek

    count, n = (2, 128) if quick else (10, 512)
    layers = [(3, 16, "max_pool", 3, 2, 1), (3, 32, "max_pool", 3, 2, 1), (3, 64, "no_pool", 1, 1, 1)]
    rng = np.random.default_rng(68)
    tmp = tempfile.TemporaryDirectory()
    root = tmp.name
    for d in ("images", "markers", "model", "passes"):
        os.makedirs(os.path.join(root, d))
    names = [f"im{i}" for i in range(count)]
    for name in names:
        # Smooth colour regions with noise, so that the marked patches differ between strokes.
        a = ndimage.gaussian_filter(rng.uniform(0, 1, (n, n, 3)), (4, 4, 0)) + rng.normal(0, 0.02, (n, n, 3))
        _write_mig(os.path.join(root, "images", name + ".mimg"), a.astype(np.float32))
        rows = rng.choice(np.arange(2, n - 2), 5, replace=False)
        pts = [(int(x0) + k, int(y)) for y, x0 in zip(rows, rng.integers(2, n - 102, 5)) for k in range(100)]
        with open(os.path.join(root, "markers", name + "-seeds.txt"), "w") as f:
            f.write(f"{len(pts)} {n} {n}\n" + "".join(f"{x} {y} 1 1 0\n" for x, y in pts))
    with open(os.path.join(root, "list.csv"), "w") as f:
        f.write("".join(name + ".mimg\n" for name in names))
    with open(os.path.join(root, "arch.json"), "w") as f:
        f.write(_flim_arch_text(layers, 0.001, per_marker=8))
    # The passes of learning: the same layers with every stride 1 (learning keeps full resolution).
    full = json.loads(_flim_arch_text(layers, 0.001, per_marker=8))
    for l in range(len(layers)):
        full[f"layer{l + 1}"]["pooling"]["stride"] = 1
    with open(os.path.join(root, "passes.json"), "w") as f:
        f.write(json.dumps(full))
    passes_arch = pyvek.ReadFLIMArch(os.path.join(root, "passes.json"))
    model = os.path.join(root, "model")

    def learn():
        arch = pyvek.ReadFLIMArch(os.path.join(root, "arch.json"))
        _quiet(lambda: pyvek.FLIMLearnModel(os.path.join(root, "images"), os.path.join(root, "markers"), model,
                                            arch))
        return [np.load(os.path.join(model, f"conv{l + 1}-kernels.npy")) for l in range(len(layers))]

    def passes():
        _quiet(lambda: pyvek.FLIMExtractFeatures(os.path.join(root, "images"), os.path.join(root, "list.csv"),
                                                 passes_arch, model, os.path.join(root, "passes"), None, -1))
        return [_read_mig(os.path.join(root, "passes", name + ".mimg")).shape for name in names]

    def agree(_peer, banks, shapes):
        want = [(9 * cin, nout) for cin, (_k, nout, *_r) in zip([3] + [l[1] for l in layers], layers)]
        ok = [b.shape for b in banks] == want and all(s == (n, n, layers[-1][1]) for s in shapes)
        return Agreement(ok, f"banks {[b.shape for b in banks]}, activations {shapes[0]}")

    yield Case("FLIM whole-model learning, 3 layers", f"{count} x {side((n, n))} x 3, 500 marked voxels each", learn,
               {"its layer passes alone": passes}, agree, repeats=3, release=tmp.cleanup,
               speed_only={"its layer passes alone": "the library's own layer passes inside learning: the split"})


def flim_decoders(quick):
    """The label decoders of FLIM activations (probability and mean based, two labels over 64
    bands) against the numpy and scipy model."""
    import pyvek

    n, m = (128, 16) if quick else (512, 64)
    rng = np.random.default_rng(73)
    act = np.maximum(rng.normal(0.5, 1.0, (n, n, m)), 0).astype(np.float32)
    labels = rng.integers(1, 3, m)
    tmp = tempfile.TemporaryDirectory()
    with open(os.path.join(tmp.name, "conv1-labels.txt"), "w") as f:
        f.write(f"{m}\n" + " ".join(map(str, labels)))
    # Decoding rescales the bands by their maxima, which leaves rescaled bands as they are.
    mimg = pyvek.CreateMImageFromNumPy(act / act.reshape(-1, m).max(0))
    for probability, decode, name in ((True, pyvek.ProbabilityBasedAdaptiveDecoder, "probability based"),
                                      (False, pyvek.MeanBasedAdaptiveDecoder, "mean based")):
        def vek(decode=decode):
            return decode(mimg, tmp.name, "img", 1).AsNumPy()[0]

        def model(probability=probability):
            return _decoder_model(act, labels, probability)

        yield Case(f"FLIM decoder, {name}", f"{side((n, n))} x {m} bands", vek, {"numpy + scipy model": model},
                   relative(1e-5), repeats=3, release=tmp.cleanup if not probability else (lambda: None))


ROWS = {"lenet-inference": lenet_inference, "flim-extraction": flim_extraction}
EXTRA = {"conv-forward": conv_forward, "convnet": convnet, "conv-backward": conv_backward,
         "fully-connected": fully_connected, "tensor-product": tensor_product, "max-pooling": max_pooling,
         "lenet-epoch": lenet_epoch, "flim-volume-layer": flim_volume_layer, "flim-learning": flim_learning, "flim-decoders": flim_decoders}
