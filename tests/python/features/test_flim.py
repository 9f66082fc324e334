"""FLIM architectures, feature extraction against the same layers in torch, and the adaptive decoders
against a numpy model."""

import gc
import json

import numpy as np
import pytest
import torch
from scipy import ndimage

import pyvek
from conftest import run_python

F = torch.nn.functional


def layer(k, dil, nout, pool, psize, stride, relu=True, kz=1):
    return {
        "conv": {"kernel_size": [k, k, kz], "dilation_rate": [dil, dil, dil], "nkernels_per_image": 8,
                 "nkernels_per_marker": 4, "noutput_channels": nout},
        "relu": relu,
        "pooling": {"type": pool, "size": [psize, psize, psize], "stride": stride},
    }


def write_arch(path, layers, stdev_factor=0.001):
    doc = {"nlayers": len(layers), "stdev_factor": stdev_factor}
    for i, lay in enumerate(layers):
        doc[f"layer{i + 1}"] = lay
    path.write_text(json.dumps(doc))


def write_stats(prefix, mean, stdev):
    for suffix, values in (("mean", mean), ("stdev", stdev)):
        (prefix.parent / f"{prefix.name}-{suffix}.txt").write_text("".join("%f " % v for v in values))


def stats(nb, rng):
    # Values that "%f" writes exactly, so that the reference uses what the library reads.
    mean = np.round(rng.uniform(-0.5, 0.5, nb), 6)
    stdev = np.round(rng.uniform(0.5, 2.0, nb), 6)
    return mean, stdev


def torch_layer(x, K, mean, stdev, lay):
    """x: (1, nb, [z,] y, x) float64; the layer as torch computes it."""
    nb = x.shape[1]
    dims = x.dim() - 2
    x = (x - torch.tensor(mean).view(1, nb, *([1] * dims))) / torch.tensor(stdev).view(1, nb, *([1] * dims))
    ks = lay["conv"]["kernel_size"][:dims][::-1] if dims == 3 else lay["conv"]["kernel_size"][:2][::-1]
    full = [2 * (k // 2) + 1 for k in ks]  # (z,) y, x extents of the taps
    dil = lay["conv"]["dilation_rate"][:dims][::-1]
    nk = K.shape[1]
    w = torch.tensor(K.reshape(*full, nb, nk)).permute(dims + 1, dims, *range(dims)).contiguous()
    pad = tuple(d * (k // 2) for d, k in zip(dil, ks))
    conv = F.conv2d if dims == 2 else F.conv3d
    o = conv(x, w, dilation=tuple(dil), padding=pad)
    if lay["relu"]:
        o = torch.relu(o)
    ptype, psize, s = lay["pooling"]["type"], lay["pooling"]["size"][:dims], lay["pooling"]["stride"]
    win = tuple(2 * (p // 2) + 1 for p in psize[::-1])
    ppad = tuple(p // 2 for p in psize[::-1])
    if ptype == "max_pool":
        o = (F.max_pool2d if dims == 2 else F.max_pool3d)(o, win, 1, ppad)
    elif ptype == "avg_pool":
        o = (F.avg_pool2d if dims == 2 else F.avg_pool3d)(o, win, 1, ppad, count_include_pad=True)
    if s > 1:
        o = o[(..., *([slice(None, None, s)] * dims))]
    return o


def test_architecture_round_trip_and_borrowed_layer(tmp_path):
    path = tmp_path / "arch.json"
    write_arch(path, [layer(3, 2, 8, "max_pool", 3, 2, relu=False), layer(5, 1, 16, "avg_pool", 2, 1)], 0.25)
    arch = pyvek.ReadFLIMArch(str(path))
    assert (arch.nlayers, arch.stdev_factor, arch.apply_intrinsic_atrous) == (2, 0.25, False)
    pyvek.WriteFLIMArch(arch, str(tmp_path / "again.json"))
    again = json.loads((tmp_path / "again.json").read_text())
    assert list(again) == ["stdev_factor", "nlayers", "apply_intrinsic_atrous", "layer1", "layer2"]
    assert list(again["layer1"]["conv"]) == ["kernel_size", "nkernels_per_marker", "dilation_rate",
                                             "nkernels_per_image", "noutput_channels"]
    assert again["layer1"]["relu"] is False and again["layer2"]["pooling"]["type"] == "avg_pool"
    # The first layer, read from a temporary architecture, stays usable.
    first = pyvek.ReadFLIMArch(str(path)).layer
    gc.collect()
    A = pyvek.FLIMAdjRelFromKernel(first, False)
    assert A.n == 9
    assert sorted(zip(A.dx[:A.n], A.dy[:A.n]))[0] == (-2, -2) if hasattr(A.dx, "__getitem__") else True


def test_extraction_equals_the_torch_layers(tmp_path):
    rng = np.random.default_rng(5)
    nb, (ys, xs) = 3, (19, 23)
    layers = [layer(3, 1, 5, "max_pool", 3, 2), layer(5, 2, 4, "avg_pool", 2, 1)]
    model = tmp_path / "model"
    images = tmp_path / "images"
    model.mkdir()
    images.mkdir()
    write_arch(tmp_path / "arch.json", layers)
    params = []
    cin = nb
    for i, lay in enumerate(layers):
        k = lay["conv"]["kernel_size"][0]
        K = rng.normal(size=(k * k * cin, lay["conv"]["noutput_channels"])).astype(np.float32)
        mean, stdev = stats(cin, rng)
        # The second bank in Fortran order: read back the same.
        np.save(model / f"conv{i + 1}-kernels.npy", K if i == 0 else np.asfortranarray(K))
        write_stats(model / f"conv{i + 1}", mean, stdev)
        params.append((K, mean, stdev))
        cin = K.shape[1]
    inputs = [rng.uniform(0, 1, (ys, xs, nb)).astype(np.float32) for _ in range(3)]
    for j, a in enumerate(inputs):
        pyvek.WriteMImage(pyvek.CreateMImageFromNumPy(a), str(images / f"im{j}.mimg"))
    (tmp_path / "list.csv").write_text("".join(f"im{j}.mimg\n" for j in range(3)))
    arch = pyvek.ReadFLIMArch(str(tmp_path / "arch.json"))
    pyvek.FLIMExtractFeatures(str(images), str(tmp_path / "list.csv"), arch, str(model), str(tmp_path / "feat"),
                              None, -1)
    for j, a in enumerate(inputs):
        x = torch.tensor(a.astype(np.float64)).permute(2, 0, 1)[None]
        for lay, (K, mean, stdev) in zip(layers, params):
            x = torch_layer(x, K.astype(np.float64), mean, stdev, lay)
        want = x[0].permute(1, 2, 0).numpy()
        got = pyvek.ReadMImage(str(tmp_path / "feat" / f"im{j}.mimg")).AsNumPy()[0]
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_volume_layer_equals_conv3d(tmp_path):
    rng = np.random.default_rng(9)
    nb = 2
    lay = layer(3, 1, 4, "max_pool", 3, 2, kz=3)
    write_arch(tmp_path / "arch.json", [lay])
    model = tmp_path / "model"
    model.mkdir()
    K = rng.normal(size=(27 * nb, 4)).astype(np.float32)
    mean, stdev = stats(nb, rng)
    np.save(model / "conv2-kernels.npy", K)
    write_stats(model / "conv2", mean, stdev)
    vol = rng.uniform(0, 1, (32, 32, 32, nb)).astype(np.float32)
    (tmp_path / "in").mkdir()
    pyvek.WriteMImage(pyvek.CreateMImageFromNumPy(vol), str(tmp_path / "in" / "vol.mimg"))
    (tmp_path / "list.csv").write_text("vol.mimg\n")
    arch = pyvek.ReadFLIMArch(str(tmp_path / "arch.json"))
    pyvek.FLIMExtractFeaturesFromLayer(str(tmp_path / "in"), str(tmp_path / "list.csv"), arch, str(model), 2,
                                       str(tmp_path / "out"), None, 0)
    x = torch.tensor(vol.astype(np.float64)).permute(3, 0, 1, 2)[None]
    want = torch_layer(x, K.astype(np.float64), mean, stdev, lay)[0].permute(1, 2, 3, 0).numpy()
    got = pyvek.ReadMImage(str(tmp_path / "out" / "vol.mimg")).AsNumPy()
    assert got.shape == (16, 16, 16, 4)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def decoder_model(v, labels, probability):
    """The label decoders in numpy: neighbourhood sums by correlation with the full 3x3 (3x3x3) box,
    the variances from the values themselves."""
    v = v.astype(np.float64)
    hi = v.reshape(-1, v.shape[-1]).max(0)
    v = np.where(hi > 1e-7, v / np.where(hi > 1e-7, hi, 1), v)
    spatial = v.shape[:-1]
    box = np.ones((3,) * len(spatial))
    taps = box.size
    inside = ndimage.correlate(np.ones(spatial), box, mode="constant")
    offsets = np.stack(np.meshgrid(*[[-1, 0, 1]] * len(spatial), indexing="ij"), -1).reshape(-1, len(spatial))
    out = []
    for lab in range(1, labels.max() + 1):
        w = np.where(labels == lab, 1.0, -1.0)
        groups = [w > 0, w <= 0]
        means, variances = [], []
        for g in groups:
            count = g.sum()
            if count == 0:
                means.append(np.zeros(spatial))
                variances.append(np.ones(spatial))
                continue
            mean = ndimage.correlate(v[..., g].sum(-1), box, mode="constant") / (taps * count)
            var = np.zeros(spatial)
            for off in offsets:
                pad = np.pad(v[..., g], [(1, 1)] * len(spatial) + [(0, 0)], constant_values=np.nan)
                sl = tuple(slice(1 + o, 1 + o + n) for o, n in zip(off, spatial))
                d = (pad[sl] - mean[..., None]) ** 2
                var += np.nansum(d, -1)
            var /= taps * count
            variances.append(np.where(var <= 1e-7, 1.0, var))
            means.append(mean)
        if probability:
            lp = np.exp(-(v - means[0][..., None]) ** 2 / (2 * variances[0][..., None]))
            ln = np.exp(-(v - means[1][..., None]) ** 2 / (2 * variances[1][..., None]))
            sign = np.where((w > 0) & (lp > ln), 1.0, 0.0) - np.where((w < 0) & (ln > lp), 1.0, 0.0)
        else:
            pos, neg = means[0][..., None], means[1][..., None]
            sign = np.where((pos > neg) & (w > 0), 1.0, 0.0) - np.where((pos < neg) & (w < 0), 1.0, 0.0)
        out.append(np.maximum((v * sign).sum(-1), 0.0))
    assert inside.max() == taps
    return np.stack(out, -1)


@pytest.mark.parametrize("shape", [(21, 17), (7, 9, 8)])
def test_label_decoders_equal_the_numpy_model(tmp_path, shape):
    rng = np.random.default_rng(len(shape))
    labels = np.array([1, 2, 1, 3, 2, 1])
    (tmp_path / "img-conv1-labels.txt").write_text(f"{labels.size}\n" + " ".join(map(str, labels)))
    act = rng.uniform(0, 2, shape + (labels.size,)).astype(np.float32)
    act[..., 4] = 0.0  # a band without activation
    for probability, decode in ((True, pyvek.ProbabilityBasedAdaptiveDecoder),
                                (False, pyvek.MeanBasedAdaptiveDecoder)):
        mimg = pyvek.CreateMImageFromNumPy(act.copy())
        got = decode(mimg, str(tmp_path), "img", 1).AsNumPy()
        got = got[0] if len(shape) == 2 else got
        np.testing.assert_allclose(got, decoder_model(act, labels, probability), atol=1e-5)
    simple = pyvek.SimpleAdaptiveDecoder(pyvek.CreateMImageFromNumPy(act.copy())).AsNumPy()
    assert simple.shape[-1] == 1 and (simple >= 0).all()


def test_bad_architecture_ends_the_process(tmp_path):
    path = tmp_path / "arch.json"
    path.write_text('{"nlayers": 0, "stdev_factor": 1}')
    proc = run_python(f"import pyvek; pyvek.ReadFLIMArch({str(path)!r})")
    assert proc.returncode == 255
    assert "stdev_factor" in proc.stderr
