"""Convolutional networks of kernel banks through ctypes: filtering, pooling and normalisation against
torch and NumPy models, the index matrices and bank bytes against their layouts, patch selection
against a model of its draws, and the kernel learners against the data sets they learn from."""
import ctypes
import struct

import numpy as np
import pytest
import torch

import rand_model
from convnet_ctypes import (SIGNATURES, NetP, as_array, bank_rows, c_float_p, convnet_text, dataset_rows, destroy,
                            offsets, torch_weights)
from vek_ctypes import bind, mimage_from_array

F = torch.nn.functional


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek, SIGNATURES)


@pytest.fixture
def read_net(lib, tmp_path):
    made = []

    def read(name="net", **kw):
        p = tmp_path / f"{name}.convnet"
        p.write_text(convnet_text(**kw))
        net = lib.vekReadConvNetwork(str(p).encode())
        made.append(net)
        return net

    yield read
    for net in made:
        lib.vekDestroyConvNetwork(ctypes.byref(net))


@pytest.mark.parametrize("bands,act,thres", [(1, 0, 0.3), (1, 1, 0.0), (3, 0, -0.2)])
def test_one_layer_network_is_conv2d_minus_bias_then_relu(lib, read_net, bands, act, thres):
    lib.vekRandomSeed(3)
    net = read_net(bands=bands, act=act, thres=thres)
    K = net.contents.k_bank[0]
    rng = np.random.default_rng(bands)
    bias = rng.normal(size=8).astype(np.float32)
    for k in range(8):
        K.contents.bias[k] = float(bias[k])
    x = rng.normal(size=(32, 32, bands)).astype(np.float32)
    M = mimage_from_array(lib, x)
    out = lib.vekApplyConvNetwork(M, net)
    got = as_array(out)
    assert got.shape == (30, 30, 8)
    xt = torch.from_numpy(x.transpose(2, 0, 1).copy())[None]
    t = thres if act == 0 else 0.0
    want = F.relu(F.conv2d(xt, torch_weights(K, torch)) - torch.from_numpy(bias)[None, :, None, None] - t)
    np.testing.assert_allclose(got, want[0].numpy().transpose(1, 2, 0), rtol=1e-5, atol=1e-5)

    # Brought back to the input size: the same values inside a zero border of one voxel.
    net.contents.rescale = 1
    big = lib.vekApplyConvNetwork(M, net)
    framed = as_array(big)
    assert framed.shape == (32, 32, 8)
    np.testing.assert_array_equal(framed[1:-1, 1:-1], got)
    framed[1:-1, 1:-1] = 0
    assert not framed.any()
    destroy(lib, M, out, big)


def test_public_filter_gathers_through_the_index_matrix(lib, read_net):
    net = read_net(bands=3, k=5, nk=4)
    n = net.contents
    ind = n.img_ind[0].contents
    assert (ind.nrows, ind.ncols) == (3 * 25, 28 * 28)
    got = np.ctypeslib.as_array(ind.val, shape=(ind.n,)).reshape(ind.nrows, ind.ncols)
    # The model: b N + p + dq_j for every band, displacement and interior voxel, exactly.
    N = 32 * 32
    ys, xs = np.mgrid[2:30, 2:30]
    p = (ys * 32 + xs).ravel()
    d = offsets(n.k_bank[0].contents.A)
    want = np.array([b * N + p + dx + dy * 32 for b in range(3) for dx, dy in d], np.float64)
    np.testing.assert_array_equal(got.astype(np.float64), want)

    x = np.random.default_rng(1).random((32, 32, 3)).astype(np.float32)
    M = mimage_from_array(lib, x)
    f = lib.vekMMLinearFilterConvNetwork(M, n.img_ind[0], n.k_bank[0], 28, 28, 1, 4)
    xt = torch.from_numpy(x.transpose(2, 0, 1).copy())[None]
    want = F.conv2d(xt, torch_weights(n.k_bank[0], torch))[0].numpy().transpose(1, 2, 0)
    np.testing.assert_allclose(as_array(f), want, rtol=1e-5, atol=1e-5)
    destroy(lib, M, f)


@pytest.mark.parametrize("stride", [1, 2, 3])
def test_pooling_sums_norms_and_maxima_of_the_window(lib, stride):
    x = np.random.default_rng(stride).random((21, 20, 2)).astype(np.float32)
    M = mimage_from_array(lib, x)
    A = lib.vekRectangular(3, 3)
    xt = torch.from_numpy(x.transpose(2, 0, 1).copy())[None].double()
    peers = {1.0: F.avg_pool2d(xt, 3, stride) * 9, 2.0: F.lp_pool2d(xt, 2, 3, stride),
             100.0: F.max_pool2d(xt, 3, stride)}
    for alpha, want in peers.items():
        P = lib.vekPooling(M, A, stride, alpha)
        np.testing.assert_allclose(as_array(P), want[0].numpy().transpose(1, 2, 0), rtol=1e-5, err_msg=str(alpha))
        destroy(lib, P)
    destroy(lib, M)
    lib.vekDestroyAdjRel(ctypes.byref(A))


def test_normalisations_follow_sliding_window_models(lib):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(17, 19, 3)).astype(np.float32)
    x[:6, :6] = 0  # a flat corner: zero where the neighbourhood has no spread
    M = mimage_from_array(lib, x)
    A = lib.vekRectangular(5, 3)  # 5 wide in x, 3 in y
    win = np.lib.stride_tricks.sliding_window_view(x.astype(np.float64), (3, 5), axis=(0, 1))  # y, x, b, 3, 5
    centre = x[1:-1, 2:-2].astype(np.float64)
    norm = np.sqrt((win ** 2).sum(axis=(2, 3, 4)))[..., None]
    want = np.where(norm > 1e-7, centre / np.where(norm > 0, norm, 1), 0)
    D = lib.vekNormalizeMImage(M, A)
    np.testing.assert_allclose(as_array(D), want, rtol=1e-5, atol=1e-6)
    mu = win.mean(axis=(2, 3, 4))[..., None]
    sd = win.reshape(win.shape[0], win.shape[1], -1).std(axis=2, ddof=1)[..., None]
    want = np.where(sd > 1e-7, (centre - mu) / np.where(sd > 0, sd, 1), 0)
    C = lib.vekNormalizeContrastMImage(M, A)
    np.testing.assert_allclose(as_array(C), want, rtol=1e-5, atol=1e-5)
    assert not as_array(C)[:4, :2].any()
    Z = lib.vekCreateMImage(8, 8, 1, 2)
    Zn = lib.vekNormalizeMImage(Z, A)
    assert as_array(Zn).shape == (6, 4, 2) and not as_array(Zn).any()
    destroy(lib, M, D, C, Z, Zn)
    lib.vekDestroyAdjRel(ctypes.byref(A))


def select_model(xs, ys, d, nsamples):
    """Patch selection's draws: counters of 100, a draw at 1 takes the candidate unless a selected
    one lies within half the reach on every axis."""
    cand = [x + y * xs for y in range(d, ys - d) for x in range(d, xs - d)]
    counter = [100] * len(cand)
    last, selected, hits = len(cand) - 1, 0, 0
    if nsamples > 0 and last > 0:
        while last >= 0 and selected < nsamples and hits < 100 * (len(cand) - 1):
            i = rand_model.random_integer(0, last)
            if counter[i] > 1:
                counter[i] -= 1
                continue
            hits += 1
            u = cand[i]
            if any(abs(u % xs - v % xs) <= d // 2 and abs(u // xs - v // xs) <= d // 2 for v in cand[last + 1:]):
                continue
            cand[i], cand[last] = cand[last], cand[i]
            counter[i], counter[last] = counter[last], counter[i]
            last -= 1
            selected += 1
    return cand[last + 1:]


@pytest.mark.parametrize("size,nsamples", [(24, 30), (8, 100)])
def test_patch_selection_follows_the_draw_model(lib, read_net, capfd, size, nsamples):
    net = read_net(x=size, y=size, bands=2, k=5)
    x = np.random.default_rng(2).random((size, size, 2)).astype(np.float32)
    M = mimage_from_array(lib, x)
    lib.vekRandomSeed(11)
    Z = lib.vekSelectPatches(M, net, nsamples)
    rand_model.seed(11)
    want = select_model(size, size, 2, nsamples)
    rand_model.libc.fflush(None)
    z = Z.contents
    ids = [z.sample[s].id for s in range(z.nsamples)]
    assert ids == want
    assert all(z.sample[s].status == rand_model.TRAIN for s in range(z.nsamples))
    for a in range(len(ids)):
        for b in range(a):
            assert abs(ids[a] % size - ids[b] % size) > 1 or abs(ids[a] // size - ids[b] // size) > 1
    # Features: band-major over the 5 x 5 box.
    d = offsets(net.contents.k_bank[0].contents.A)
    feats = dataset_rows(Z)
    for s, p in enumerate(ids):
        px, py = p % size, p // size
        np.testing.assert_array_equal(feats[s], [x[py + dy, px + dx, b] for b in range(2) for dx, dy in d])
    out = capfd.readouterr().out
    if nsamples > len(ids):
        assert f"Could select {len(ids)} from {nsamples} required samples" in out
    else:
        assert "Could select" not in out
    lib.vekDestroyDataSet(ctypes.byref(Z))
    destroy(lib, M)


@pytest.fixture
def patches(lib, read_net):
    net = read_net(x=24, y=24, bands=2, k=3, nk=4)
    x = np.random.default_rng(8).random((24, 24, 2)).astype(np.float32)
    M = mimage_from_array(lib, x)
    lib.vekRandomSeed(1)
    Z = lib.vekSelectPatches(M, net, 60)
    yield net, M, Z
    lib.vekDestroyDataSet(ctypes.byref(Z))
    destroy(lib, M)


def test_clustering_banks_hold_roots_and_centroids(lib, patches):
    net, M, Z = patches
    A = net.contents.k_bank[0].contents.A
    rows = dataset_rows(Z)

    K = lib.vekUnsupLearnKernelsFromDataSet(Z, A, False, 0.1)
    kern = bank_rows(K)
    assert 1 <= len(kern) and K.contents.nbands == 2 and not K.contents.W
    assert all((rows == k).all(axis=1).any() for k in kern)
    lib.vekDestroyMMKernel(ctypes.byref(K))

    K = lib.vekUnsupLearnKernelsByKmeansFromDataSet(Z, A, 3, False)
    labels = np.array([Z.contents.sample[s].label for s in range(Z.contents.nsamples)])
    kern = bank_rows(K)
    for c, k in enumerate(kern):
        np.testing.assert_allclose(k, rows[labels == c + 1].mean(axis=0), rtol=1e-5, atol=1e-6)
    lib.vekDestroyMMKernel(ctypes.byref(K))

    K = lib.vekUnsupLearnKernelsByKmedoidsFromDataSet(Z, A, 3, False)
    assert all((rows == k).all(axis=1).any() for k in bank_rows(K))
    lib.vekDestroyMMKernel(ctypes.byref(K))

    K = lib.vekUnsupLearnKernelsBySphericalKmeansFromDataSet(Z, A, 3, False)
    np.testing.assert_allclose(np.linalg.norm(bank_rows(K), axis=1), 1, rtol=1e-5)
    lib.vekDestroyMMKernel(ctypes.byref(K))

    # Whitening: the bank keeps the whitened set's matrix and mean, and filters through them.
    W = lib.vekWhiteningTransform(Z)
    K = lib.vekUnsupLearnKernelsByKmeansFromDataSet(Z, A, 3, True)
    k, w = K.contents, W.contents
    nf = w.nfeats
    np.testing.assert_array_equal(np.ctypeslib.as_array(k.W.contents.val, shape=(nf * nf,)),
                                  np.ctypeslib.as_array(w.fsp.W.contents.val, shape=(nf * nf,)))
    np.testing.assert_array_equal(k.mean[:nf], w.fsp.mean[:nf])
    lib.vekDestroyMMKernel(ctypes.byref(K))
    lib.vekDestroyDataSet(ctypes.byref(W))


def test_one_layer_learners_replace_the_first_bank(lib, patches, read_net):
    net, M, Z = patches
    # Random kernels are the patches the same draws select.
    lib.vekRandomSeed(4)
    lib.vekSelectRandomKernels(M, net, False)
    lib.vekRandomSeed(4)
    P = lib.vekSelectPatches(M, net, 4)
    np.testing.assert_array_equal(bank_rows(net.contents.k_bank[0]), dataset_rows(P))
    assert net.contents.nkernels[0] == 4
    lib.vekDestroyDataSet(ctypes.byref(P))

    lib.vekRandomSeed(4)
    lib.vekUnsupLearnKernels(M, net, 40, False, 0.2)
    n = net.contents
    assert n.nkernels[0] == n.k_bank[0].contents.nkernels >= 1
    out = lib.vekApplyConvNetwork(M, net)
    assert as_array(out).shape == (22, 22, n.nkernels[0])
    destroy(lib, out)


def test_whitened_banks_filter_centred_patches(lib, patches):
    net, M, _ = patches
    lib.vekRandomSeed(6)
    lib.vekUnsupLearnKernelsByKmeans(M, net, 50, 3, True)
    n = net.contents
    K = n.k_bank[0].contents
    assert K.W and n.nkernels[0] == K.nkernels
    D = 18
    x = as_array(M)
    d = offsets(K.A)
    P = np.array([[x[y + dy, xx + dx, b] for b in range(2) for dx, dy in d]
                  for y in range(1, 23) for xx in range(1, 23)], np.float64)
    mu = P.mean(axis=1, keepdims=True)
    scale = np.sqrt((((P - mu) ** 2).sum(axis=1, keepdims=True) + 0.1) / (D - 1))
    Pc = (P - mu) / scale - np.array(K.mean[:D])
    Wh = np.ctypeslib.as_array(K.W.contents.val, shape=(D * D,)).reshape(D, D)
    bias = np.array(K.bias[:K.nkernels])
    want = (Pc @ (bank_rows(n.k_bank[0]).astype(np.float64) @ Wh).T - bias).reshape(22, 22, -1)
    f = lib.vekMMLinearFilterConvNetwork(M, n.img_ind[0], n.k_bank[0], 22, 22, 1, K.nkernels)
    np.testing.assert_allclose(as_array(f), want, rtol=1e-4, atol=1e-4)
    out = lib.vekApplyConvNetwork(M, net)
    np.testing.assert_allclose(as_array(out), np.maximum(as_array(f), 0), rtol=1e-5, atol=1e-6)
    destroy(lib, f, out)


def test_supervised_hyperplanes_separate_two_classes(lib):
    rng = np.random.default_rng(0)
    a = rng.normal(size=(20, 4)) + [3, 0, 0, 0]
    b = rng.normal(size=(20, 4)) - [3, 0, 0, 0]
    Z = lib.vekCreateDataSet(40, 4)
    z = Z.contents
    z.nclasses = 2
    for s, row in enumerate(np.vstack([a, b])):
        for f in range(4):
            z.sample[s].feat[f] = float(row[f])
        z.sample[s].truelabel = 1 if s < 20 else 2
    score = ctypes.c_float()
    H = lib.vekSupLearnKernelsFromDataSet(Z, ctypes.byref(score))
    h0 = H[0]
    w = np.array(h0.feat[:4])
    values = np.vstack([a, b]) @ w - h0.bias
    assert (values[:20] > 0).all() and (values[20:] < 0).all()
    assert all(z.sample[s].status == rand_model.TEST for s in range(40))
    assert np.isfinite(score.value)
    bands = (c_float_p * 2)(*[(ctypes.c_float * 2)() for _ in range(2)])
    lib.vekConvertHyperplaneInKernelBand(ctypes.byref(h0), bands, 2)
    assert [bands[i // 2][i % 2] for i in range(4)] == pytest.approx(list(w))
    libc = ctypes.CDLL(None)
    for c in range(2):
        libc.free(ctypes.cast(H[c].feat, ctypes.c_void_p))
    libc.free(ctypes.cast(H, ctypes.c_void_p))
    lib.vekDestroyDataSet(ctypes.byref(Z))


def test_stored_banks_follow_the_bank_file_layout(lib, read_net, tmp_path):
    net = read_net(bands=2, nk=3)
    net.contents.with_weights = 1
    p = tmp_path / "w.convnet"
    lib.vekWriteConvNetwork(net, str(p).encode())
    data = p.read_bytes()
    head, _, body = data.partition(b"WITH_WEIGHTS 1\n")
    assert head.startswith(b"CONVNET\nNLAYERS 1\n") and b"ACTIV_THRES 0.000000\n" in head
    dim, n = struct.unpack_from("<ii", body)
    assert (dim, n) == (2, 9)
    disp = struct.unpack_from(f"<{4 * n}i", body, 8)
    off = 8 + 16 * n
    nbands, nkernels = struct.unpack_from("<ii", body, off)
    assert (nbands, nkernels) == (2, 3)
    weights = np.frombuffer(body, "<f4", 3 * 2 * n, off + 8).reshape(3, 2 * n)
    np.testing.assert_array_equal(weights, bank_rows(net.contents.k_bank[0]))
    A = net.contents.k_bank[0].contents.A.contents
    assert disp == tuple(A.dx[:n] + A.dy[:n] + A.dz[:n] + [0] * n)
    (flag,) = struct.unpack_from("<i", body, off + 8 + 4 * (3 * 2 * n + 3))
    assert flag == 0 and len(body) == off + 8 + 4 * (3 * 2 * n + 3) + 4


def test_multiscale_network_stacks_every_scale_at_the_input_size(lib, read_net, capfd):
    lib.vekRandomSeed(9)
    n0 = read_net("s0", nk=3, rescale=1)
    n1 = read_net("s1", x=16, y=16, nk=2, rescale=1)
    ms = lib.vekCreateMSConvNetwork(2)
    ms.contents.convnet[0], ms.contents.convnet[1] = n0, n1
    ms.contents.reduction_factor[0], ms.contents.reduction_factor[1] = 1.0, 0.5
    x = np.random.default_rng(3).random((32, 32, 1)).astype(np.float32)
    M = mimage_from_array(lib, x)
    out = lib.vekApplyMSConvNetwork(M, ms)
    got = as_array(out)
    assert got.shape == (32, 32, 5)
    alone = lib.vekApplyConvNetwork(M, n0)
    np.testing.assert_allclose(got[..., :3], as_array(alone), rtol=1e-6)
    assert "(32,32) -> (16,16)" in capfd.readouterr().out
    # The record owns the networks now: hand them back before destroying it.
    ms.contents.convnet[0] = ms.contents.convnet[1] = NetP()
    lib.vekDestroyMSConvNetwork(ctypes.byref(ms))
    destroy(lib, M, out, alone)
