"""Images to data sets and back against NumPy and SciPy models: features in raster order, colour and
neighbourhood layouts, region means and centres, boxes, border draws, patch records, and the
painters. The module's entries are called through pyvek; the functions the module does not wrap go
through the shared object with ctypes."""
import ctypes
import gc

import numpy as np
import pytest
from scipy import ndimage

import pyvek
from conftest import run_python
from dataset_ctypes import BoundingBox, DataSet, bind_images, destroy_dataset, features_of, sample_field
from vek_ctypes import (AdjRel, array_from_image, bind, destroy_image, image_from_array, mimage_from_array,
                        relation_offsets)


# ---- helpers ------------------------------------------------------------------------------------

def mirror(proxy):
    """The record behind a module proxy, seen through the ctypes mirror (a pointer, as ctypes returns)."""
    return ctypes.pointer(DataSet.from_address(int(proxy.this)))


def field(Z, name, dtype=np.int32):
    return sample_field(Z if isinstance(Z, ctypes._Pointer) else mirror(Z), name, dtype)


def offsets_of(A):
    """A module relation's displacements in stored order."""
    a = AdjRel.from_address(int(A.this))
    return [(a.dx[i], a.dy[i], a.dz[i]) for i in range(a.n)]


def gather(volume, offsets):
    """Band b of the i-th displaced voxel at column b n + i, zero outside: volume is (z, y, x, bands)."""
    zs, ys, xs, m = volume.shape
    pad = max(max(abs(c) for c in o) for o in offsets)
    padded = np.pad(volume, ((pad, pad), (pad, pad), (pad, pad), (0, 0)))
    cols = [padded[pad + dz:pad + dz + zs, pad + dy:pad + dy + ys, pad + dx:pad + dx + xs] for dx, dy, dz in offsets]
    stacked = np.stack(cols, axis=-1)  # (z, y, x, bands, n)
    return stacked.reshape(zs * ys * xs, m * len(offsets))


def round_half_away(v):
    return np.where(v >= 0, np.floor(v + 0.5), np.ceil(v - 0.5)).astype(np.int64)


@pytest.fixture(scope="module")
def lib(libvek):
    bind(libvek)
    return bind_images(libvek)


def regions(shape, seed, count):
    """A label image of about `count` compact regions (labels from 1) and a -1 background band, as a
    seed image has it."""
    rng = np.random.default_rng(seed)
    centres = np.stack([rng.integers(0, s, count) for s in shape], axis=1)
    grid = np.indices(shape).reshape(len(shape), -1).T
    d = ((grid[:, None, :] - centres[None, :, :]) ** 2).sum(-1)
    labels = (np.argmin(d, axis=1) + 1).reshape(shape).astype(np.int32)
    labels[..., :2] = -1
    return labels


# ---- multiband images to data sets ----------------------------------------------------------------

@pytest.mark.parametrize("shape, scale, nfeats", [((6, 5, 3), 0.0, 3), ((6, 5, 3), 2.0, 5), ((3, 6, 5, 3), 1.0, 6),
                                                  ((3, 6, 5, 3), -1.0, 3)])
def test_voxels_give_their_bands_and_scaled_coordinates_in_raster_order(shape, scale, nfeats):
    values = np.random.default_rng(3).random(shape, dtype=np.float32)
    Z = pyvek.MImageToDataSet(pyvek.CreateMImageFromNumPy(values), None, scale)
    X = Z.data.AsNumPy()
    assert (Z.nsamples, Z.nfeats) == (values[..., 0].size, nfeats)
    np.testing.assert_array_equal(X[:, :3], values.reshape(-1, 3))
    if nfeats > 3:
        coords = np.indices(shape[:-1])[::-1].reshape(len(shape) - 1, -1).T  # x, y (, z)
        np.testing.assert_array_equal(X[:, 3:], (coords * np.float32(scale)).astype(np.float32))
    np.testing.assert_array_equal(field(Z, "id"), np.arange(Z.nsamples))
    assert set(field(Z, "status")) == {pyvek.VEK_TEST} and Z.ntrainsamples == 0
    assert Z.ref_data_type == pyvek.VEK_REF_DATA_MIMAGE


def test_one_object_label_gives_one_sample_per_voxel_of_it():
    values = np.random.default_rng(4).random((5, 6, 2), dtype=np.float32)
    labels = np.zeros((5, 6), np.int32)
    labels[1:4, 2:5] = 7
    labels[0] = -1
    Z = pyvek.MImageToDataSet(pyvek.CreateMImageFromNumPy(values), pyvek.CreateImageFromNumPy(labels, False), 0.0)
    np.testing.assert_array_equal(field(Z, "id"), np.flatnonzero(labels > 0))
    np.testing.assert_array_equal(Z.data.AsNumPy(), values.reshape(-1, 2)[labels.ravel() > 0])


@pytest.mark.parametrize("shape", [(40, 50), (12, 14, 16)])
def test_several_labels_give_their_means_and_a_voxel_near_their_centre(shape):
    rng = np.random.default_rng(5)
    values = (rng.random(shape + (3,), dtype=np.float32) * 200).astype(np.float32)
    labels = regions(shape, 6, 12)
    mimg = pyvek.CreateMImageFromNumPy(values)
    Z = pyvek.MImageToDataSet(mimg, pyvek.CreateImageFromNumPy(labels, len(shape) == 3), 1.0)
    index = np.unique(labels[labels > 0])
    assert Z.nsamples == index.size
    X = Z.data.AsNumPy()
    for b in range(3):
        np.testing.assert_allclose(X[:, b], ndimage.mean(values[..., b], labels, index=index), rtol=1e-5)
    centres = round_half_away(np.array(ndimage.center_of_mass(np.ones(shape), labels, index)))  # (z,) y, x
    ids = field(Z, "id")
    flat = labels.ravel()
    for j, lab in enumerate(index):
        centre = np.ravel_multi_index(tuple(centres[j]), shape)
        assert flat[ids[j]] == lab
        if flat[centre] == lab:
            assert ids[j] == centre
        coords = np.unravel_index(ids[j], shape)[::-1]  # x, y (, z)
        np.testing.assert_array_equal(X[j, 3:], np.array(coords, np.float32))
    assert set(field(Z, "truelabel")) == {0} and Z.nclasses == 0


def test_label_images_that_do_not_fit_are_refused():
    code = """
        import numpy as np, pyvek
        m = pyvek.CreateMImageFromNumPy(np.zeros((4, 5, 2), np.float32))
        pyvek.MImageToDataSet(m, pyvek.CreateImageFromNumPy(np.zeros(({}), np.int32), False), 0.0)
    """
    for shape, text in [("5, 4", "(5, 4, 1) != (4, 5, 1\n"), ("4, 5", "Empty label image\n")]:
        proc = run_python(code.format(shape))
        assert proc.returncode == 255 and "Error in vekMImageToDataSet: \n" in proc.stderr, proc.stderr
        assert text in proc.stderr, proc.stderr
    proc = run_python("import pyvek; pyvek.MImageToDataSet(None, None, 0.0)")
    assert proc.returncode == 255 and "Error in vekMImageToDataSet: \nImage is NULL" in proc.stderr, proc.stderr


# ---- painters --------------------------------------------------------------------------------------

def test_labels_painted_back_give_the_label_image():
    rng = np.random.default_rng(8)
    values = rng.random((7, 9, 2), dtype=np.float32)
    labels = rng.integers(1, 5, (7, 9)).astype(np.int32)
    Z = pyvek.MImageToDataSet(pyvek.CreateMImageFromNumPy(values), None, 0.0)
    z = mirror(Z).contents
    for i, lab in enumerate(labels.ravel()):
        z.sample[i].label = int(lab)
        z.sample[i].group = int(lab) + 1
    Z.nclasses, Z.ngroups = 4, 5
    out = pyvek.DataSetToLabelImage(Z, None, False, pyvek.VEK_LABEL)
    np.testing.assert_array_equal(out.AsNumPy().reshape(labels.shape), labels)
    groups = pyvek.DataSetClusterInformationToLabelImage(Z, None, True)
    np.testing.assert_array_equal(groups.AsNumPy().reshape(labels.shape), labels)


@pytest.mark.parametrize("ids", ["voxel", "region", "none"])
def test_components_show_their_samples_value(ids):
    rng = np.random.default_rng(9)
    comp = regions((24, 30), 10, 9)
    comp = (np.unique(np.maximum(comp, 1), return_inverse=True)[1].reshape(comp.shape) + 1).astype(np.int32)
    values = rng.random((24, 30, 2), dtype=np.float32)
    comp_img = pyvek.CreateImageFromNumPy(comp, False)
    Z = pyvek.MImageToDataSet(pyvek.CreateMImageFromNumPy(values), comp_img, 0.0)
    assert Z.nsamples == comp.max()
    z = mirror(Z).contents
    chosen = rng.integers(1, 50, Z.nsamples)
    for i in range(Z.nsamples):
        z.sample[i].truelabel = int(chosen[i])
        z.sample[i].weight = float(chosen[i])
        z.sample[i].label = 2
        z.sample[i].id = {"voxel": z.sample[i].id, "region": i + 1, "none": -1}[ids]
    Z.nclasses = 49
    out = pyvek.DataSetToLabelImage(Z, comp_img, True, pyvek.VEK_CLASS).AsNumPy().reshape(comp.shape)
    np.testing.assert_array_equal(out, chosen[comp - 1] - 1)
    lo, hi = np.float32(chosen.min()), np.float32(chosen.max())
    scaled = ((chosen.astype(np.float32) - lo) / (hi - lo) * np.float32(255)).astype(np.int32)
    objmap = pyvek.DataSetObjectMap(Z, comp_img, 255, 2).AsNumPy().reshape(comp.shape)
    np.testing.assert_array_equal(objmap, scaled[comp - 1])
    # label 1 chooses the samples labelled 1: none here
    np.testing.assert_array_equal(pyvek.DataSetObjectMap(Z, comp_img, 255, 1).AsNumPy(), 0)


def test_painters_refuse_without_an_image_and_with_the_wrong_components():
    setup = """
        import numpy as np, pyvek
        Z = pyvek.MImageToDataSet(pyvek.CreateMImageFromNumPy(np.ones((2, 3, 1), np.float32)), None, 0.0)
        Z.nclasses = 1
    """
    for call, text in [
        ("pyvek.DataSetToLabelImage(None, None, False, pyvek.VEK_LABEL)", "vekDataSetToLabelImage: \nDataset is NULL"),
        ("pyvek.DataSetToLabelImage(pyvek.CreateDataSet(2, 1), None, False, pyvek.VEK_LABEL)",
         "vekDataSetToLabelImage: \nReferData is NULL"),
        ("pyvek.DataSetClusterInformationToLabelImage(Z, pyvek.CreateImageFromNumPy(np.ones((2, 3), np.int32), "
         "False), False)", "Number of compoments different from number of dataset samples"),
        ("pyvek.DataSetObjectMap(None, None, 255, -1)", "vekDataSetObjectMap: \nDataSet is NULL"),
    ]:
        proc = run_python(setup + "    " + call)
        assert proc.returncode == 255 and text in proc.stderr, (call, proc.stderr)


# ---- boxes, forests --------------------------------------------------------------------------------

def test_box_arrays_hold_each_box_with_x_outermost(lib):
    rng = np.random.default_rng(11)
    volume = rng.integers(-50, 50, (4, 6, 7)).astype(np.int32)
    corners = [((0, 1, 0), (3, 4, 2)), ((2, 2, 1), (7, 6, 4)), ((5, 3, 2), (9, 9, 9)), ((1, 1, 1), (1, 4, 3))]
    img = image_from_array(lib, volume)
    boxes = lib.vekCreateBoundingBoxArray(len(corners))
    for i, (b, e) in enumerate(corners):
        boxes.contents.val[i] = BoundingBox((*b, 0), (*e, 0))
    try:
        Z = lib.vekBoundingBoxArrayToDataSet(img, boxes, 64)
        X = features_of(Z)
        for i, ((x0, y0, z0), (x1, y1, z1)) in enumerate(corners):
            want = np.transpose(volume[z0:z1, y0:y1, x0:x1], (2, 1, 0)).ravel().astype(np.float32)
            np.testing.assert_array_equal(X[i, :want.size], want)
            np.testing.assert_array_equal(X[i, want.size:], 0)
        assert set(sample_field(Z, "id", np.int32)) == {-1} and not Z.contents.ref_data
        destroy_dataset(lib, Z)
    finally:
        lib.vekDestroyBoundingBoxArray(ctypes.byref(boxes))
        destroy_image(lib, img)

    # The module's entry: no entry makes box arrays, so the array lends a box record of the module.
    img = pyvek.CreateImageFromNumPy(volume, True)
    box = pyvek.MinBoundingBox(img, None)
    (ctypes.c_int * 8).from_address(int(box.this))[:] = [1, 2, 0, 0, 6, 5, 3, 0]
    array = pyvek.BoundingBoxArray()
    array.n, array.val = 1, box  # the count first: the array takes only a box that holds it
    Z = pyvek.BoundingBoxArrayToDataSet(img, array, 60)
    array.val, array.n = None, 0  # the box belongs to its own proxy
    want = np.transpose(volume[0:3, 2:5, 1:6], (2, 1, 0)).ravel().astype(np.float32)
    np.testing.assert_array_equal(Z.data.AsNumPy()[0, :want.size], want)
    proc = run_python("""
        import ctypes, numpy as np, pyvek
        img = pyvek.CreateImageFromNumPy(np.ones((4, 4), np.int32), False)
        box = pyvek.MinBoundingBox(img, None)
        (ctypes.c_int * 8).from_address(int(box.this))[:] = [0, 0, 0, 0, 3, 3, 1, 0]
        array = pyvek.BoundingBoxArray()
        array.n, array.val = 1, box
        pyvek.BoundingBoxArrayToDataSet(img, array, 3)
    """)
    assert proc.returncode == 255 and "Box 0 holds 9 voxels of the image, more than the 3 features" in proc.stderr, \
        proc.stderr


def test_forest_roots_give_their_neighbourhood_and_label():
    rng = np.random.default_rng(12)
    basins = ndimage.gaussian_filter(rng.random((20, 24)) * 200, 2).astype(np.int32)
    img = pyvek.CreateImageFromNumPy(basins, False)
    A = pyvek.Circular(1.5)
    fst = pyvek.CreateImageForest(img, A)
    pyvek.WaterGrayForest(fst, pyvek.CreateImageFromNumPy(basins + 1, False))
    del img
    gc.collect()
    B = pyvek.Circular(2.0)
    Z = pyvek.ImageForestToDataSet(fst, B)
    pred = fst.pred.AsNumPy().ravel()
    roots = np.flatnonzero(pred == -1)
    assert 0 < Z.nsamples == roots.size
    feats = gather(basins[None, :, :, None].astype(np.float32), offsets_of(B))
    np.testing.assert_array_equal(Z.data.AsNumPy(), feats[roots])
    np.testing.assert_array_equal(field(Z, "id"), fst.label.AsNumPy().ravel()[roots])


# ---- functions outside the module, through the shared object ------------------------------------

@pytest.mark.parametrize("shape, radius", [((9, 11), 1.5), ((9, 11), 3.0), ((5, 6, 7), 1.8)])
def test_neighbourhood_features_are_a_zero_padded_gather_in_relation_order(lib, shape, radius):
    rng = np.random.default_rng(13)
    grey = rng.integers(0, 255, shape).astype(np.int32)
    bands = rng.random(shape + (3,), dtype=np.float32)
    vol = grey if grey.ndim == 3 else grey[None]
    A = (lib.vekSpheric if len(shape) == 3 else lib.vekCircular)(radius)
    offsets = relation_offsets(A)
    img = image_from_array(lib, grey)
    mimg = mimage_from_array(lib, bands)
    try:
        Z = lib.vekImageToDataSetByAdjacencyFeats(img, None, A)
        np.testing.assert_array_equal(features_of(Z), gather(vol[..., None].astype(np.float32), offsets))
        np.testing.assert_array_equal(sample_field(Z, "id", np.int32), np.arange(grey.size))
        destroy_dataset(lib, Z)
        M = lib.vekMImageToDataSetUsingAdjacency(mimg, A)
        mvol = bands if bands.ndim == 4 else bands[None]
        np.testing.assert_array_equal(features_of(M), gather(mvol, offsets))
        destroy_dataset(lib, M)
    finally:
        destroy_image(lib, img)
        lib.vekDestroyMImage(ctypes.byref(mimg))
        lib.vekDestroyAdjRel(ctypes.byref(A))


def test_boxes_are_inclusive_and_roi_features_follow_the_mask(lib):
    rng = np.random.default_rng(14)
    volume = rng.integers(0, 99, (5, 6, 7)).astype(np.int32)
    mask = (rng.random(volume.shape) < 0.5).astype(np.int32)
    img, msk = image_from_array(lib, volume), image_from_array(lib, mask)
    A = lib.vekSpheric(1.0)
    (x0, y0, z0), (x1, y1, z1) = (1, 2, 0), (5, 4, 3)
    bb = BoundingBox((x0, y0, z0, 0), (x1, y1, z1, 0))
    try:
        Z = lib.vekImageBoundingBoxToDataSet(img, bb)
        np.testing.assert_array_equal(features_of(Z).ravel(), volume[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1].ravel())
        ids = np.arange(volume.size).reshape(volume.shape)[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1].ravel()
        np.testing.assert_array_equal(sample_field(Z, "id", np.int32), ids)
        destroy_dataset(lib, Z)
        R = lib.vekImageROIToDataSetByAdjacencyFeats(img, msk, A, bb)
        want = gather(volume[..., None].astype(np.float32), relation_offsets(A))[ids]
        want[mask.ravel()[ids] == 0] = 0
        np.testing.assert_array_equal(features_of(R), want)
        destroy_dataset(lib, R)
    finally:
        destroy_image(lib, img)
        destroy_image(lib, msk)
        lib.vekDestroyAdjRel(ctypes.byref(A))


def test_edges_are_the_root_of_the_products_with_the_voxel_itself_outside(lib):
    rng = np.random.default_rng(15)
    bands = rng.random((6, 8, 2), dtype=np.float32)
    mimg = mimage_from_array(lib, bands)
    A = lib.vekCircular(1.5)
    offsets = relation_offsets(A)[1:]
    try:
        Z = lib.vekMImageToEdgesDataSet(mimg, A)
        ys, xs = np.indices(bands.shape[:2])
        want = []
        for dx, dy, _ in offsets:
            qx, qy = xs + dx, ys + dy
            inside = (qx >= 0) & (qx < 8) & (qy >= 0) & (qy < 6)
            qx, qy = np.where(inside, qx, xs), np.where(inside, qy, ys)
            want.append(np.sqrt(bands * bands[qy, qx]))
        want = np.stack(want, axis=2).reshape(-1, 2)  # voxel-major, then displacement
        np.testing.assert_array_equal(features_of(Z), want)
        np.testing.assert_array_equal(sample_field(Z, "id", np.int32), np.arange(want.shape[0]))
        destroy_dataset(lib, Z)
    finally:
        lib.vekDestroyMImage(ctypes.byref(mimg))
        lib.vekDestroyAdjRel(ctypes.byref(A))


def test_border_samples_follow_the_generators_draws(lib):
    libc = ctypes.CDLL(None)
    volume = np.arange(4 * 9 * 10, dtype=np.int32).reshape(4, 9, 10)
    img = image_from_array(lib, volume)
    Z = lib.vekImageToDataSet(img)
    try:
        z, y, x = np.unravel_index(np.arange(volume.size), volume.shape)
        depth = np.minimum.reduce([x, y, 9 - x, 8 - y, z, 3 - z])
        for size, n in [(1, 30), (2, 5)]:
            lib.vekRandomSeed(31)
            B = lib.vekImageBorderDataSet(Z, size, n)
            candidates = list(np.flatnonzero(depth < size))
            libc.srand(31)
            want = []
            for _ in range(n):
                r = int(len(candidates) * libc.rand() / 2147483647.5)
                want.append(candidates[r])
                candidates[r] = candidates[-1]
                candidates.pop()
            np.testing.assert_array_equal(sample_field(B, "id", np.int32), want)
            np.testing.assert_array_equal(features_of(B).ravel(), volume.ravel()[want])
            destroy_dataset(lib, B)
    finally:
        destroy_dataset(lib, Z)
        destroy_image(lib, img)


@pytest.mark.parametrize("shape, stride", [((11, 12), 2), ((12, 13), 3), ((10, 9), 1), ((7, 9, 8), 2)])
def test_patch_records_go_to_the_file_of_their_grid_position(lib, tmp_path, shape, stride):
    libc = ctypes.CDLL(None)
    libc.fopen.restype = ctypes.c_void_p
    libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    rng = np.random.default_rng(16)
    bands = rng.random(shape + (2,), dtype=np.float32)
    vol = bands if bands.ndim == 4 else bands[None]
    A = (lib.vekSpheric if len(shape) == 3 else lib.vekCircular)(1.5)
    offsets = relation_offsets(A)
    margin = [max(abs(o[k]) for o in offsets) for k in range(3)]  # bx, by, bz
    zs, ys, xs = vol.shape[:3]
    grid = [range(margin[k], size - margin[k], stride) for k, size in enumerate((xs, ys, zs))]
    cx, cy, cz = (len(g) for g in grid)
    assert cz == (1 if len(shape) == 2 else -(-(zs - 2 * margin[2]) // stride))
    files = (ctypes.c_void_p * (cx * cy * cz))()
    paths = [tmp_path / f"{i}.bin" for i in range(len(files))]
    for i, p in enumerate(paths):
        files[i] = libc.fopen(str(p).encode(), b"wb")
    mimg = mimage_from_array(lib, bands)
    try:
        lib.vekExtractSamplesOfMImages(mimg, 5, A, stride, files)
    finally:
        for f in files:
            libc.fclose(f)
        lib.vekDestroyMImage(ctypes.byref(mimg))
        lib.vekDestroyAdjRel(ctypes.byref(A))
    patches = gather(vol, offsets).reshape(zs, ys, xs, -1)
    for kz, z in enumerate(grid[2]):
        for ky, y in enumerate(grid[1]):
            for kx, x in enumerate(grid[0]):
                raw = np.fromfile(paths[kx + cx * ky + cx * cy * kz], dtype=np.uint8)
                head = raw[:8].view(np.int32)
                assert list(head) == [0, 5]
                np.testing.assert_array_equal(raw[8:].view(np.float32), patches[z, y, x])
