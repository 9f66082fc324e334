"""Networks built from layers and from JSON descriptions, against NumPy replicas and PyTorch (CPU):
training by gradient descent over a raw-data layer, the forward-only network of a description with
trained weights, classification of data sets and file sets, layer activations as a data set, and
the walks of the input layers (their orders modelled on the C library's rand())."""
import ctypes
import json

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from sklearn.datasets import load_iris

import dataset_ctypes as dc
import nn_ctypes as nn
import rand_model
import vek_ctypes as vc

torch.set_num_threads(1)

TRAIN, TEST, ALL = 4, 2, 1023


@pytest.fixture(scope="module")
def lib(libvek_path):
    # A handle of its own: records cross as plain pointers here, declared once per handle.
    return nn.bind_networks(ctypes.CDLL(libvek_path))


@pytest.fixture
def owned(lib):
    """Releases what a test registers, in reverse order."""
    items = []

    def keep(destroy, record):
        items.append((destroy, record))
        return record

    yield keep
    for destroy, record in reversed(items):
        getattr(lib, destroy)(ctypes.byref(record))


def matrix(lib, owned, array):
    array = np.ascontiguousarray(array, dtype=np.float32)
    M = owned("vekDestroyMatrix", ctypes.c_void_p(lib.vekCreateMatrix(array.shape[1], array.shape[0])))
    m = ctypes.cast(M, ctypes.POINTER(vc.Matrix)).contents
    ctypes.memmove(m.val, array.ctypes.data, array.nbytes)
    return M


def dataset(lib, owned, features, truelabels, status=None, nclasses=None):
    features = np.ascontiguousarray(features, dtype=np.float32)
    Z = owned("vekDestroyDataSet", ctypes.c_void_p(lib.vekCreateDataSet(*features.shape)))
    z = ctypes.cast(Z, ctypes.POINTER(dc.DataSet)).contents
    ctypes.memmove(z.data.contents.val, features.ctypes.data, features.nbytes)
    for i, t in enumerate(truelabels):
        z.sample[i].truelabel = int(t)
        z.sample[i].status = TRAIN if status is None else int(status[i])
    z.nclasses = int(max(truelabels)) if nclasses is None else nclasses
    return Z


def ds(Z):
    return ctypes.cast(Z, ctypes.POINTER(dc.DataSet)).contents


def network(lib, owned, nlayers, mb):
    return owned("vekDestroyNeuralNetwork", lib.vekCreateNeuralNetwork(nlayers, mb))


def sigmoid(x):
    return (1.0 / (1.0 + np.exp(-x.astype(np.float64)))).astype(np.float32)


# ---- training -------------------------------------------------------------------------------------


def test_gradient_descent_on_iris_matches_a_numpy_replica_of_the_step(lib, owned):
    iris = load_iris()
    X = iris.data.astype(np.float32)
    Y = np.eye(3, dtype=np.float32)[iris.target]
    mb, lr, epochs = len(X), np.float32(0.5), 20
    net = network(lib, owned, 3, mb)
    set_layers = [lib.vekRawDataLayer(net, matrix(lib, owned, X), matrix(lib, owned, Y)),
                  lib.vekFullyConnectedLayer(net, 4, 3, *nn.activation(lib, "vekSigm")),
                  lib.vekSquaredLossLayer(net, 3)]
    for l, layer in enumerate(set_layers):
        nn.set_layer(net, l, layer)
    net.contents.learnRate = float(lr)
    rng = np.random.default_rng(5)
    W = rng.normal(0, 0.3, (3, 4)).astype(np.float32)
    b = rng.normal(0, 0.1, 3).astype(np.float32)
    fc = nn.layer(net, 1)
    nn.view(fc.weight)[...] = W
    nn.view(fc.bias)[...] = b

    lib.vekNeuralNetGradientDescent(net, epochs)

    step = np.float32(-(float(lr) / mb))
    for _ in range(epochs):  # one full minibatch per epoch: the order only permutes the sums
        out = sigmoid(X @ W.T + b)
        d = out - Y
        loss = 0.5 * np.sum(d.astype(np.float64) ** 2)
        g = d * out * (np.float32(1) - out)
        b = b + step * g.sum(axis=0)
        W = W + step * (g.T @ X)
    assert net.contents.epoch == epochs and net.contents.iteration == epochs
    np.testing.assert_allclose(nn.view(fc.weight), W, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(nn.view(fc.bias), b, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(net.contents.loss, loss, rtol=1e-4)


def image_files(tmp_path, images, labels):
    """PGM/PPM files named <label>_<sample>.p?m in a directory of their own."""
    folder = tmp_path / "images"
    folder.mkdir()
    for i, (img, label) in enumerate(zip(images, labels)):
        nn.write_pnm(folder / (f"{label:06d}_{i + 1:06d}." + ("pgm" if img.ndim == 2 else "ppm")), img)
    return folder


def test_image_layer_walk_wraps_with_the_modelled_reshuffle(lib, owned, tmp_path):
    rng = np.random.default_rng(1)
    images = [rng.integers(0, 256, (4, 5)) for _ in range(3)]  # 4 rows (y) of 5 columns (x)
    labels = [1, 3, 3]  # file names sort in list order
    folder = image_files(tmp_path, images, labels)
    fs = owned("vekDestroyFileSet", ctypes.c_void_p(lib.vekLoadFileSetFromDirOrCSV(str(folder).encode(), 1, True)))
    net = network(lib, owned, 2, 2)
    # the model draws from the same generator as the library: it runs after the library's draws
    lib.vekRandomSeed(11)
    L0 = lib.vekImageLayer(net, fs)
    rand_model.seed(11)
    order = [0, 1, 2]
    rand_model.shuffle(order)
    nn.set_layer(net, 0, L0)
    layer = L0.contents
    assert (layer.ninput, layer.xdata, layer.ydata, layer.zdata, layer.nclasses) == (1, 5, 4, 1, 3)
    nn.set_layer(net, 1, lib.vekSquaredLossLayer(net, 20))

    def idx():
        return nn.order_of(layer)

    assert idx() == order
    seen = []
    lib.vekRandomSeed(23)
    for _ in range(2):
        lib.vekImageForward(net, 0)
        seen.append(nn.view(layer.data).copy())
    assert net.contents.epoch == 1 and layer.idxCounter == 1
    reshuffled = list(order)
    rand_model.seed(23)
    rand_model.shuffle(reshuffled)
    assert idx() == reshuffled
    fed = [order[0], order[1], order[2], reshuffled[0]]
    got = np.concatenate(seen)[:, 0, :, :, 0]  # (slot, x, y)
    for slot, f in enumerate(fed):
        np.testing.assert_array_equal(got[slot], images[f].T)
    np.testing.assert_array_equal(nn.view(net.contents.label), np.eye(3)[[labels[order[2]] - 1, labels[reshuffled[0]] - 1]])
    # the next layer's input took the image layer's shape
    assert nn.view(nn.layer(net, 1).data).shape == (2, 1, 5, 4, 1)


@pytest.mark.parametrize("status", [None, TEST])
def test_raw_data_walk_wraps_mid_batch_with_the_modelled_reshuffle(lib, owned, status):
    """Five rows fed two at a time: each wrap (mid-batch or at a batch's end) advances the epoch and
    reshuffles the order in place, whatever the layer's status; the rows fed are those of the model's
    orders."""
    rng = np.random.default_rng(6)
    X = rng.normal(size=(5, 3)).astype(np.float32)
    Y = rng.normal(size=(5, 2)).astype(np.float32)
    mb, forwards = 2, 6
    net = network(lib, owned, 1, mb)
    lib.vekRandomSeed(31)
    L0 = lib.vekRawDataLayer(net, matrix(lib, owned, X), matrix(lib, owned, Y))
    nn.set_layer(net, 0, L0)
    layer = L0.contents
    if status is not None:
        layer.status = status
    seen = []
    for _ in range(forwards):
        lib.vekRawDataForward(net, 0)
        seen.append((nn.view(layer.data).copy(), nn.view(layer.out).copy(), nn.view(net.contents.label).copy(),
                     net.contents.epoch, layer.idxCounter))
    final_order = nn.order_of(layer)

    rand_model.seed(31)
    order = list(range(5))
    rand_model.shuffle(order)
    counter, epoch = 0, 0
    for data, out, label, got_epoch, got_counter in seen:
        rows = []
        for _ in range(mb):
            rows.append(order[counter])
            counter += 1
            if counter == len(order):
                counter, epoch = 0, epoch + 1
                rand_model.shuffle(order)
        np.testing.assert_array_equal(data, X[rows])
        np.testing.assert_array_equal(out, X[rows])
        np.testing.assert_array_equal(label, Y[rows])
        assert (got_epoch, got_counter) == (epoch, counter)
    assert epoch == 2 and final_order == order


# ---- descriptions and trained weights ----------------------------------------------------------------


def write_description(path, layers, **top):
    doc = dict(top, n_layers=len(layers), layers={f"layer_{i + 1}": layer for i, layer in enumerate(layers)})
    path.write_text(json.dumps(doc))
    return str(path).encode()


class SmallNet(torch.nn.Module):
    """conv 3x3 + ReLU (padding 1), 2x2 max pooling, fully connected + sigmoid."""

    def __init__(self, bands, kernels, units, side):
        super().__init__()
        self.conv = torch.nn.Conv2d(bands, kernels, 3, padding=1)
        self.fc = torch.nn.Linear(kernels * (side // 2) ** 2, units)

    def forward(self, x):
        x = F.max_pool2d(F.relu(self.conv(x)), 2, 2)
        return torch.sigmoid(self.fc(x.flatten(1)))


def weights_file(path, model):
    """Biases then weights of each trained layer, raw float32, in layer order."""
    with open(path, "wb") as f:
        for layer in (model.conv, model.fc):
            layer.bias.detach().numpy().astype(np.float32).tofile(f)
            layer.weight.detach().numpy().astype(np.float32).tofile(f)
    return str(path).encode()


def small_description(model, bands, side, **top):
    conv_bytes = 4 * (model.conv.weight.numel() + model.conv.bias.numel())
    fc_bytes = 4 * (model.fc.weight.numel() + model.fc.bias.numel())
    return [
        {"layer_type": "image_layer"},
        {"layer_type": "conv_layer", "kernel_size": 3, "stride": 1, "n_kernels": model.conv.out_channels,
         "padding": 1, "activ_func": "relu", "weights_nbytes": conv_bytes},
        {"layer_type": "max_pooling_layer", "pool_size": 2, "stride": 2},
        {"layer_type": "fc_layer", "units": model.fc.out_features, "activ_func": "sigmoid", "weights_nbytes": fc_bytes},
    ]


def test_weighted_forward_only_network_gives_the_torch_outputs(lib, owned, tmp_path):
    torch.manual_seed(3)
    bands, side, mb = 3, 6, 2
    model = SmallNet(bands, 4, 5, side)
    desc = write_description(tmp_path / "net.json", small_description(model, bands, side), minibatch_size=2.0,
                             x_size=side, y_size=side, z_size=1, n_bands=bands)
    wpath = weights_file(tmp_path / "net.bin", model)
    rng = np.random.default_rng(4)
    images = rng.integers(0, 256, (mb, bands, side, side)).astype(np.int32)  # (sample, band, y, x)

    def run(forward_only):
        net = owned("vekDestroyNeuralNetwork", lib.vekCreateWeightedNeuralNetworkFromJson(desc, wpath, None, 0,
                                                                                       forward_only))
        for b in range(mb):
            planes = [np.ascontiguousarray(images[b, c]).ravel() for c in range(bands)]  # x fastest
            left = lib.vekFeedEmptyImageLayerColorImg(net, *[p.ctypes.data_as(nn.c_int_p) for p in planes])
            assert left == mb - b - 1
        lib.vekNetForward(net)
        return net, nn.view(nn.layer(net, 3).out).copy()

    net, mine = run(True)
    # biases and weights are the file's, value for value
    np.testing.assert_array_equal(nn.view(nn.layer(net, 1).bias), model.conv.bias.detach().numpy())
    np.testing.assert_array_equal(nn.view(nn.layer(net, 1).weight), model.conv.weight.detach().numpy())
    np.testing.assert_array_equal(nn.view(nn.layer(net, 3).weight), model.fc.weight.detach().numpy())
    assert net.contents.miniBatch == mb
    # storage for two activations (the largest, the convolution's output) and one scratch
    assert net.contents.sharedBufferSize == mb * 4 * side * side
    assert all(nn.layer(net, l).isSharedBuffer for l in range(4))
    with torch.no_grad():
        theirs = model(torch.from_numpy(images.transpose(0, 1, 3, 2).astype(np.float32)))  # (b, c, x, y)
    np.testing.assert_allclose(mine, theirs.numpy(), rtol=1e-4, atol=1e-6)
    twin, trained = run(False)
    assert not nn.layer(twin, 1).isSharedBuffer and not twin.contents.sharedBuffer
    np.testing.assert_array_equal(trained, mine)
    assert nn.view(twin.contents.label).shape == (mb, 5)


def test_classifying_a_file_set_gives_one_row_per_file(lib, owned, tmp_path):
    torch.manual_seed(8)
    side, mb = 6, 2
    model = SmallNet(1, 2, 3, side)
    rng = np.random.default_rng(9)
    images = [rng.integers(0, 256, (side, side)) for _ in range(3)]
    folder = image_files(tmp_path, images, [1, 2, 2])
    desc = write_description(tmp_path / "net.json", small_description(model, 1, side), minibatch_size=2.0)
    net = owned("vekDestroyNeuralNetwork", lib.vekCreateWeightedNeuralNetworkFromJson(
        desc, weights_file(tmp_path / "w.bin", model), str(folder).encode(), 0, False))
    fs = owned("vekDestroyFileSet", ctypes.c_void_p(lib.vekLoadFileSetFromDirOrCSV(str(folder).encode(), 1, True)))
    kept = ctypes.addressof(nn.layer(net, 0))
    R = lib.vekNeuralNetClassifyImageSet(net, fs, ALL)
    mine = nn.view(R).copy()
    nn.destroy_tensor(lib, R)
    assert ctypes.addressof(nn.layer(net, 0)) == kept
    with torch.no_grad():
        theirs = model(torch.from_numpy(np.stack([img.T for img in images])[:, None].astype(np.float32)))
    assert mine.shape == (3, 3)
    np.testing.assert_allclose(mine, theirs.numpy(), rtol=1e-4, atol=1e-6)


# ---- data-set layers: classification, activations, walks -------------------------------------------------


def fc_network(lib, owned, Z, mb, nfeats, nclasses, seed):
    net = network(lib, owned, 3, mb)
    nn.set_layer(net, 0, lib.vekDataSetLayer(net, Z))
    nn.set_layer(net, 1, lib.vekFullyConnectedLayer(net, nfeats, nclasses, *nn.activation(lib, "vekSigm")))
    nn.set_layer(net, 2, lib.vekSquaredLossLayer(net, nclasses))
    rng = np.random.default_rng(seed)
    W = rng.normal(0, 1, (nclasses, nfeats)).astype(np.float32)
    b = rng.normal(0, 1, nclasses).astype(np.float32)
    nn.view(nn.layer(net, 1).weight)[...] = W
    nn.view(nn.layer(net, 1).bias)[...] = b
    return net, W, b


def normalised(X):
    X = X.astype(np.float64)
    return (X - X.mean(axis=0)) / (X.std(axis=0, ddof=1) + 1e-15)


def test_classifying_a_data_set_labels_each_selected_sample_once(lib, owned):
    rng = np.random.default_rng(2)
    X = rng.normal(0, 3, (7, 3)).astype(np.float32)
    status = [TEST, TRAIN, TEST, TEST, TRAIN, TEST, TEST]
    Z = dataset(lib, owned, X, [1, 2, 3, 1, 2, 3, 1], status)
    for i in range(7):
        ds(Z).sample[i].label = 9
    net, W, b = fc_network(lib, owned, Z, 2, 3, 3, 6)
    lib.vekNeuralNetClassifyDataSet(net, Z, 8)  # nothing is an outlier: no pass, no label
    assert [ds(Z).sample[i].label for i in range(7)] == [9] * 7
    lib.vekNeuralNetClassifyDataSet(net, Z, TEST)
    expected = np.argmax(normalised(X) @ W.T.astype(np.float64) + b, axis=1) + 1
    labels = [ds(Z).sample[i].label for i in range(7)]
    assert labels == [int(e) if s == TEST else 9 for e, s in zip(expected, status)]
    assert ds(Z).ntrainsamples == 2


def test_layer_activations_as_a_data_set_are_the_normalised_features(lib, owned):
    rng = np.random.default_rng(12)
    X = rng.normal(5, 2, (5, 4)).astype(np.float32)
    X[:, 2] = 0  # a constant feature feeds 0
    status = [TRAIN, TEST, TRAIN, TEST, TEST]
    Z = dataset(lib, owned, X, [1, 2, 1, 2, 2], status)
    net, _, _ = fc_network(lib, owned, Z, 2, 4, 2, 1)
    Fz = owned("vekDestroyDataSet", ctypes.c_void_p(lib.vekNeuralNetDataSetFeatures(net, 1)))
    f = ds(Fz)
    assert (f.nsamples, f.nfeats, f.nclasses) == (5, 4, 2)
    np.testing.assert_allclose(dc.features_of(ctypes.cast(Fz, ctypes.POINTER(dc.DataSet))), normalised(X),
                               rtol=1e-5, atol=1e-6)
    assert [f.sample[i].status for i in range(5)] == status
    assert [f.sample[i].truelabel for i in range(5)] == [1, 2, 1, 2, 2]
    L0 = nn.layer(net, 0)
    assert L0.status == TRAIN and sorted(nn.order_of(L0)) == [0, 2] and L0.idxCounter == 0


def test_data_set_walk_stops_at_the_end_of_a_test_selection(lib, owned):
    X = np.arange(24, dtype=np.float32).reshape(8, 3)
    Z = dataset(lib, owned, X, [1] * 8, [TEST, TEST, TRAIN, TEST, TEST, TRAIN, TEST, TRAIN])
    net = network(lib, owned, 2, 2)
    nn.set_layer(net, 0, lib.vekDataSetLayer(net, Z))
    nn.set_layer(net, 1, lib.vekSquaredLossLayer(net, 3))
    L0 = nn.layer(net, 0)
    lib.vekDataSetLayerStatus(net.contents.layers[0], TEST)
    assert nn.order_of(L0) == [0, 1, 3, 4, 6]  # file order, unshuffled
    fed = []
    for _ in range(3):
        lib.vekDataSetForward(net, 0)
        fed.append(nn.view(L0.data).copy())
    assert L0.idxCounter == 5 and net.contents.epoch == 0
    np.testing.assert_array_equal(fed[2][0], X[6])
    np.testing.assert_array_equal(fed[2][1], fed[1][1])  # the second slot keeps its contents


def test_label_rows_one_hot_and_all_zero_outside_the_classes(lib, owned):
    X = np.ones((3, 2), np.float32)
    Z = dataset(lib, owned, X, [2, 0, 5], nclasses=3)
    net = network(lib, owned, 2, 3)
    nn.set_layer(net, 0, lib.vekDataSetLayer(net, Z))
    nn.set_layer(net, 1, lib.vekSquaredLossLayer(net, 2))
    order = nn.order_of(nn.layer(net, 0))  # the walk reshuffles when it wraps at the end of this pass
    lib.vekDataSetForward(net, 0)
    rows = {ds(Z).sample[s].truelabel: nn.view(net.contents.label)[i].tolist() for i, s in enumerate(order)}
    assert rows == {2: [0, 1, 0], 0: [0, 0, 0], 5: [0, 0, 0]}


def test_feeding_an_empty_image_layer_counts_the_free_slots(lib, owned):
    plane = np.arange(6, dtype=np.int32)
    p = plane.ctypes.data_as(nn.c_int_p)
    for mb, expected in [(4, [3, 2, 1, 0]), (1, [1, 1, 1])]:
        net = network(lib, owned, 1, mb)
        nn.set_layer(net, 0, lib.vekEmptyImageLayer(net, 3, 2, 1, 3))
        got = []
        for k in range(len(expected)):
            plane[:] = np.arange(6) + 10 * k
            got.append(lib.vekFeedEmptyImageLayerColorImg(net, p, p, p))
        assert got == expected
        out = nn.view(nn.layer(net, 0).out)
        # the last feed's planes, transposed to (x, y): slot mb - 1 (or the single slot, overwritten)
        np.testing.assert_array_equal(out[mb - 1, 2, :, :, 0], plane.reshape(2, 3).T)
    lib.vekClearEmptyImageLayerBatch(net)
    assert nn.layer(net, 0).idxCounter == 0


def test_batch_to_image_tiles_samples_along_x_and_channels_along_y(lib, owned):
    lib.vekBatchToImage.restype = ctypes.POINTER(vc.Image)
    lib.vekBatchToImage.argtypes = [nn.TensorP]
    T = np.linspace(-30.7, 30.7, 120, dtype=np.float32).reshape(2, 3, 4, 5)
    t = nn.new_tensor(lib, T)
    img = lib.vekBatchToImage(t)
    assert (img.contents.xsize, img.contents.ysize, img.contents.zsize) == (8, 15, 1)
    got = vc.array_from_image(img, (15, 8))  # (y, x)
    expected = np.trunc(T).astype(np.int32).transpose(1, 3, 0, 2).reshape(15, 8)  # y = c Y + y', x = b X + x'
    np.testing.assert_array_equal(got, expected)
    lib.vekDestroyImage.argtypes = [ctypes.POINTER(ctypes.POINTER(vc.Image))]
    lib.vekDestroyImage(ctypes.byref(img))
    nn.destroy_tensor(lib, t)
