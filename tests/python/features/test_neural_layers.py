"""Tensor products and the neural-network layers against NumPy and PyTorch (CPU): values and
gradients of the fully connected, convolution and max-pooling layers, the patch transforms, the
direct tensor convolutions, and the weight draws after a fixed seed."""
import ctypes
import math

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import nn_ctypes as nn

torch.set_num_threads(1)

ACT_PEERS = {
    "vekRelu": F.relu,
    "vekLeakyRelu": lambda x: F.leaky_relu(x, 0.1),
    "vekSigm": torch.sigmoid,
    "vekTanh": torch.tanh,
    "vekNoAct": lambda x: x,
}


@pytest.fixture(scope="module")
def lib(libvek):
    return nn.bind(libvek)


@pytest.fixture
def network(lib):
    nets = []

    def make(minibatch, nlayers=1):
        net = lib.vekCreateNeuralNetwork(nlayers, minibatch)
        nets.append(net)
        return net

    yield make
    for net in nets:
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))


def close(mine, theirs, rtol, atol=1e-6):
    np.testing.assert_allclose(mine, theirs.detach().numpy() if torch.is_tensor(theirs) else theirs,
                               rtol=rtol, atol=atol)


# ---- tensor products ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a_shape,b_shape,b_after",
    [
        ((3,), (3,), (3,)),
        ((2, 3), (3, 4), (3, 4)),
        ((5, 2, 3), (3, 4), (1, 3, 4)),
        ((2, 5, 1, 3), (5, 3, 4), (1, 5, 3, 4)),
        ((2, 3, 2, 4), (3, 4, 5), (1, 3, 4, 5)),
        ((4, 2, 3), (4, 3, 2), (4, 3, 2)),
    ],
)
def test_tensor_product_matches_numpy_matmul(lib, a_shape, b_shape, b_after):
    rng = np.random.default_rng(len(a_shape) * 10 + len(b_shape))
    a = rng.standard_normal(a_shape).astype(np.float32)
    b = rng.standard_normal(b_shape).astype(np.float32)
    A, B = nn.new_tensor(lib, a), nn.new_tensor(lib, b)
    C = lib.vekMultTensors(A, B)
    expected = np.matmul(a, b)
    if a.ndim == 1:
        expected = expected.reshape(1)  # the dot product comes back as a (1) tensor
    assert nn.view(C).shape == expected.shape
    close(nn.view(C), expected, rtol=1e-5, atol=1e-5)
    assert nn.view(B).shape == b_after
    np.testing.assert_array_equal(nn.view(B).ravel(), b.ravel())
    for T in (A, B, C):
        nn.destroy_tensor(lib, T)


# ---- activations and weight draws -----------------------------------------------------------------


def test_activations_match_torch_on_a_range(lib):
    x = np.linspace(-6, 6, 97, dtype=np.float32)
    for name, peer in ACT_PEERS.items():
        mine = np.array([getattr(lib, name)(float(v)) for v in x], dtype=np.float32)
        close(mine, peer(torch.from_numpy(x)), rtol=1e-6, atol=2e-7)


def marsaglia_weights(libc, seed, count, deviation):
    """The library's normal draws, modelled over the C library's own rand()."""
    libc.srand(seed)
    f32 = np.float32
    inv = f32(2.0**-31)
    out = []
    while len(out) < count:
        while True:
            p1 = f32(libc.rand()) * inv
            p2 = f32(libc.rand()) * inv
            u1 = f32(2.0 * float(p1) - 1.0)
            u2 = f32(2.0 * float(p2) - 1.0)
            s = u1 * u1 + u2 * u2
            if s < f32(1.0):
                break
        z = f32(0.0) if s == 0 else f32(float(u1) * math.sqrt(-2.0 * math.log(float(s)) / float(s)))
        out.append(f32(0.0) + f32(deviation) * z)
    return np.array(out, dtype=np.float32)


def test_fully_connected_weights_follow_the_seeded_draws(lib, network):
    libc = ctypes.CDLL(None)
    libc.rand.restype = ctypes.c_int
    libc.srand.argtypes = [ctypes.c_uint]
    nin, nout = 7, 5
    lib.vekRandomSeed(7)
    net = network(2)
    L = lib.vekFullyConnectedLayer(net, nin, nout, *nn.activation(lib, "vekRelu"))
    lib.vekAppendLayer(net, L)
    mine = nn.view(L.contents.weight).ravel().copy()
    model = marsaglia_weights(libc, 7, nin * nout, np.float32(2.0) / np.float32(nin + nout))
    np.testing.assert_array_equal(mine, model)
    assert not np.any(nn.view(L.contents.bias))


# ---- fully connected ------------------------------------------------------------------------------


@pytest.mark.parametrize("mb", [1, 4])  # one sample takes a matrix-vector product
@pytest.mark.parametrize("act", list(ACT_PEERS))
def test_fully_connected_matches_linear_and_autograd(lib, network, act, mb):
    nin, nout = 6, 3
    rng = np.random.default_rng(11)
    net = network(mb)
    L = lib.vekFullyConnectedLayer(net, nin, nout, *nn.activation(lib, act))
    lib.vekAppendLayer(net, L)
    x = rng.standard_normal((mb, nin)).astype(np.float32)
    b = rng.standard_normal(nout).astype(np.float32)
    g = rng.standard_normal((mb, nout)).astype(np.float32)
    layer = L.contents
    nn.view(layer.data)[...] = x
    nn.view(layer.bias)[...] = b
    w = nn.view(layer.weight).copy()
    lib.vekFullyConnectedForward(net, 0)

    xt = torch.from_numpy(x).requires_grad_()
    wt = torch.from_numpy(w).requires_grad_()
    bt = torch.from_numpy(b).requires_grad_()
    yt = ACT_PEERS[act](F.linear(xt, wt, bt))
    close(nn.view(layer.out), yt, rtol=1e-5)

    nn.view(layer.outError)[...] = g
    lib.vekFullyConnectedBackward(net, 0)
    yt.backward(torch.from_numpy(g))
    close(nn.view(layer.weightUpdate), wt.grad, rtol=1e-5, atol=1e-5)
    close(nn.view(layer.biasUpdate), bt.grad, rtol=1e-5, atol=1e-5)
    close(nn.view(layer.error), xt.grad, rtol=1e-5, atol=1e-5)


# ---- convolution ------------------------------------------------------------------------------------


def conv_layer(lib, net, x_shape, nkernels, k, stride, pad, rng):
    mb, nin, X, Y = x_shape
    L = lib.vekConvolutionLayer2D(net, X, Y, nin, k, k, stride, stride, nkernels, pad, *nn.activation(lib, "vekRelu"))
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal(x_shape).astype(np.float32)
    w = rng.standard_normal((nkernels, nin, k, k)).astype(np.float32)
    b = rng.standard_normal(nkernels).astype(np.float32)
    nn.view(layer.data)[...] = x
    nn.view(layer.weight)[...] = w
    nn.view(layer.bias)[...] = b
    return layer, x, w, b


@pytest.mark.parametrize(
    "mb,nin,X,Y,nkernels,k,stride,pad",
    [
        (1, 2, 7, 7, 3, 3, 1, 0),
        (3, 2, 7, 7, 3, 3, 1, 1),
        (1, 3, 6, 9, 4, 3, 2, 1),
        (3, 1, 9, 5, 2, 3, 2, 0),
        (3, 4, 8, 8, 5, 2, 2, 1),
    ],
)
def test_convolution_forward_matches_conv2d(lib, network, mb, nin, X, Y, nkernels, k, stride, pad):
    rng = np.random.default_rng(mb * 100 + X * 10 + Y)
    net = network(mb)
    layer, x, w, b = conv_layer(lib, net, (mb, nin, X, Y), nkernels, k, stride, pad, rng)
    lib.vekConvolutionForward(net, 0)
    expected = F.relu(F.conv2d(torch.from_numpy(x), torch.from_numpy(w), torch.from_numpy(b), stride, pad))
    assert nn.view(layer.out).shape == tuple(expected.shape)
    close(nn.view(layer.out), expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize(
    "mb,nin,X,Y,nkernels,k,stride",
    [(1, 2, 7, 7, 3, 3, 1), (3, 2, 6, 9, 4, 3, 2), (2, 3, 8, 6, 2, 2, 2)],
)
def test_convolution_backward_matches_autograd(lib, network, mb, nin, X, Y, nkernels, k, stride):
    rng = np.random.default_rng(mb + X + Y)
    net = network(mb)
    layer, x, w, b = conv_layer(lib, net, (mb, nin, X, Y), nkernels, k, stride, 0, rng)
    lib.vekConvolutionForward(net, 0)
    g = rng.standard_normal(nn.view(layer.out).shape).astype(np.float32)
    nn.view(layer.outError)[...] = g
    lib.vekConvolutionBackward(net, 0)

    xt, wt, bt = (torch.from_numpy(a).requires_grad_() for a in (x, w, b))
    F.relu(F.conv2d(xt, wt, bt, stride)).backward(torch.from_numpy(g))
    close(nn.view(layer.weightUpdate), wt.grad, rtol=1e-4, atol=1e-5)
    close(nn.view(layer.biasUpdate), bt.grad, rtol=1e-4, atol=1e-5)
    close(nn.view(layer.error), xt.grad, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("channels,H,W,k,stride,pad", [(1, 3, 3, 3, 1, 0), (1, 5, 5, 3, 1, 0), (2, 6, 7, 3, 2, 1)])
def test_col2img_of_ones_counts_windows_as_fold_does(lib, channels, H, W, k, stride, pad):
    hcol = (H + 2 * pad - k) // stride + 1
    wcol = (W + 2 * pad - k) // stride + 1
    col = np.ones(channels * k * k * hcol * wcol, dtype=np.float32)
    im = np.zeros(channels * H * W, dtype=np.float32)
    lib.vekCol2Img(nn.float_pointer(col), channels, H, W, k, stride, pad, nn.float_pointer(im))
    folded = F.fold(torch.ones(1, channels * k * k, hcol * wcol), (H, W), k, padding=pad, stride=stride)
    np.testing.assert_array_equal(im.reshape(channels, H, W), folded[0].numpy())


# ---- max pooling ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("mb,nin,X,Y,size,stride", [(2, 3, 8, 8, 2, 2), (2, 2, 9, 7, 3, 2), (1, 2, 5, 5, 2, 2)])
def test_max_pooling_matches_max_pool2d_and_autograd(lib, network, mb, nin, X, Y, size, stride):
    rng = np.random.default_rng(X * Y + size)
    net = network(mb)
    L = lib.vekMaxPoolingLayer2D(net, nin, X, Y, size, stride)
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.permutation(mb * nin * X * Y).reshape(mb, nin, X, Y).astype(np.float32)  # no ties
    nn.view(layer.data)[...] = x
    lib.vekMaxPoolingForward(net, 0)
    xt = torch.from_numpy(x).requires_grad_()
    yt, chosen = F.max_pool2d(xt, size, stride, return_indices=True)
    close(nn.view(layer.out), yt, rtol=0, atol=0)
    mask = np.zeros(mb * nin * X * Y, dtype=np.float32)
    planes = (np.arange(mb * nin) * X * Y).reshape(mb, nin, 1, 1)
    mask[(chosen.numpy() + planes).ravel()] = 1
    np.testing.assert_array_equal(nn.view(layer.mask).ravel(), mask)

    g = rng.standard_normal(yt.shape).astype(np.float32)
    nn.view(layer.outError)[...] = g
    lib.vekMaxPoolingBackward(net, 0)
    yt.backward(torch.from_numpy(g))
    close(nn.view(layer.error), xt.grad, rtol=1e-6, atol=1e-6)


# ---- direct tensor convolutions ---------------------------------------------------------------------------


def correlation_loops(data, kernel, xs, ys, out_shape):
    B, J, X, Y = data.shape
    K, _, KX, KY = kernel.shape
    hx, hy = (KX - 1) // 2, (KY - 1) // 2
    out = np.zeros(out_shape, dtype=np.float32)
    for b in range(B):
        for k in range(K):
            for x in range(0, X - 2 * hx, xs):
                for y in range(0, Y - 2 * hy, ys):
                    window = data[b, :, x:x + 2 * hx + 1, y:y + 2 * hy + 1].astype(np.float64)
                    out[b, k, x // xs, y // ys] = np.float32(np.sum(window * kernel[k, :, :2 * hx + 1, :2 * hy + 1]))
    return out


def convolution_loops(error, kernel, xs, ys, out_shape):
    B, K, X, Y = error.shape
    _, J, KX, KY = kernel.shape
    hx, hy = (KX - 1) // 2, (KY - 1) // 2
    out = np.zeros(out_shape, dtype=np.float32)
    for b in range(B):
        for j in range(J):
            for x in range(X * xs):
                for y in range(Y * ys):
                    total = 0.0
                    for u in range(-hx, KX - hx):
                        xi = x - int(u / xs)
                        if not 0 <= xi < X:
                            continue
                        for v in range(-hy, KY - hy):
                            yi = y - int(v / ys)
                            if 0 <= yi < Y:
                                total += float(np.dot(kernel[:, j, u + hx, v + hy].astype(np.float64),
                                                      error[b, :, xi, yi]))
                    out[b, j, x, y] = total
    return out


@pytest.mark.parametrize("xs,ys", [(1, 1), (2, 1), (2, 3)])
def test_direct_tensor_convolutions_follow_their_formulas(lib, xs, ys):
    rng = np.random.default_rng(xs * 7 + ys)
    data = rng.standard_normal((2, 3, 7, 8)).astype(np.float32)
    kernel = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    D, Kt = nn.new_tensor(lib, data), nn.new_tensor(lib, kernel)
    out_shape = (2, 4, (7 - 2 - 1) // xs + 1, (8 - 2 - 1) // ys + 1)
    O = nn.new_tensor(lib, np.zeros(out_shape))
    lib.vekNeuralCorrelation(D, Kt, xs, ys, O)
    close(nn.view(O), correlation_loops(data, kernel, xs, ys, out_shape), rtol=1e-5, atol=1e-5)

    error = rng.standard_normal((2, 4, 3, 4)).astype(np.float32)
    kernel2 = rng.standard_normal((4, 3, 3, 5)).astype(np.float32)
    E, K2 = nn.new_tensor(lib, error), nn.new_tensor(lib, kernel2)
    back_shape = (2, 3, 3 * xs, 4 * ys)
    R = nn.new_tensor(lib, np.zeros(back_shape))
    lib.vekNeuralConvolution(E, K2, xs, ys, R)
    close(nn.view(R), convolution_loops(error, kernel2, xs, ys, back_shape), rtol=1e-5, atol=1e-5)
    for T in (D, Kt, O, E, K2, R):
        nn.destroy_tensor(lib, T)
