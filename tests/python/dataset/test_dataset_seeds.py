"""Seed data sets and labels from seeds against NumPy models: gathered features around seeds, the
directory of seed files with its (voxel, path) table, region votes, cluster purity, the outlier
forest (a heapq minimax model) and the nearest-sample and group distances (scipy cdist)."""
import ctypes
import heapq

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import pyvek
from conftest import run_python
from dataset_ctypes import CSV, DataSet, DataSetP, FloatArray, Sample, bind_images
from vek_ctypes import AdjRel
from vek_ctypes import bind as bind_vek
from vek_ctypes import image_from_array

VEK_TRAIN, VEK_SUPERVISED, VEK_PROTOTYPE = 4, 64, 256
# Reference data is attached through the module's own copy of the library.
SET_REF = """
import ctypes, _pyvek
def set_ref(Z, record, kind):
    f = ctypes.CDLL(_pyvek.__file__).vekSetRefData
    f.argtypes = [ctypes.c_void_p] * 2 + [ctypes.c_int]
    f(int(Z.this), int(record.this), kind)
"""
exec(SET_REF)


def mirror(proxy):
    return ctypes.pointer(DataSet.from_address(int(proxy.this)))


def field(Z, name):
    z = mirror(Z).contents
    return np.array([getattr(z.sample[i], name) for i in range(z.nsamples)])


def offsets_of(A):
    a = AdjRel.from_address(int(A.this))
    return [(a.dx[i], a.dy[i], a.dz[i]) for i in range(a.n)]


def gather(values, p, offsets):
    """Displacement-major bands around voxel p of a (y, x, m) array, zeros outside."""
    ys, xs, m = values.shape
    y, x = divmod(p, xs)
    out = []
    for dx, dy, _ in offsets:
        qx, qy = x + dx, y + dy
        out.extend(values[qy, qx] if 0 <= qx < xs and 0 <= qy < ys else np.zeros(m, np.float32))
    return np.array(out, np.float32)


def labeled_set(elems, labels):
    """A labelled set whose set order is elems' order (insertion pushes at the head)."""
    return pyvek.CreateLabeledSetFromCoord(np.array(elems[::-1], np.int32), np.array(labels[::-1], np.int32))


@pytest.fixture(scope="module")
def lib(libvek):
    libvek.vekConqueringOutliersByVEKInMImageDataset.argtypes = [DataSetP]
    libvek.vekConqueringOutliersByVEKInMImageDataset.restype = None
    libvek.vekSampleNearestNeighbor.argtypes = [DataSetP, ctypes.POINTER(Sample)]
    libvek.vekSampleNearestNeighbor.restype = ctypes.c_int
    IntArrayP = ctypes.POINTER(FloatArray)  # same layout: n, then a pointer
    libvek.vekSampleDistanceToGroups.argtypes = [DataSetP, ctypes.POINTER(Sample), ctypes.POINTER(IntArrayP),
                                                 ctypes.c_int, ctypes.c_bool]
    libvek.vekSampleDistanceToGroups.restype = ctypes.POINTER(FloatArray)
    libvek.vekDestroyFloatArray.argtypes = [ctypes.POINTER(ctypes.POINTER(FloatArray))]
    libvek.vekDestroyFloatArray.restype = None
    return libvek


def test_seeds_gather_the_bands_around_them_displacement_major():
    values = np.random.default_rng(1).random((5, 6, 2), dtype=np.float32)
    A = pyvek.Circular(1.0)
    elems, labels = [0, 14, 29, 7], [0, 2, 5, 2]
    Z = pyvek.DataSetFromLabeledSet(labeled_set(elems, labels), pyvek.CreateMImageFromNumPy(values), A)
    assert (Z.nsamples, Z.nfeats) == (4, 10)
    expected = np.stack([gather(values, p, offsets_of(A)) for p in elems])
    np.testing.assert_array_equal(Z.data.AsNumPy(), expected)
    assert np.count_nonzero(expected[0] == 0) >= 4  # the corner seed has two neighbours outside
    np.testing.assert_array_equal(field(Z, "id"), elems)
    np.testing.assert_array_equal(field(Z, "label"), labels)
    np.testing.assert_array_equal(field(Z, "truelabel"), [1, 2, 5, 2])
    assert Z.nclasses == 5 and Z.ntrainsamples == 4
    assert set(field(Z, "status")) == {VEK_TRAIN | VEK_SUPERVISED}


def test_a_directory_of_seed_files_gives_one_table_of_samples(tmp_path):
    rng = np.random.default_rng(2)
    A = pyvek.Circular(1.5)
    marks, imgs = tmp_path / "markers", tmp_path / "mimgs"
    marks.mkdir()
    imgs.mkdir()
    files = {"a": ([3, 17, 8], [0, 1, 1]), "b": ([5, 22], [1, 2])}
    arrays = {}
    for name, (elems, labels) in files.items():
        arrays[name] = rng.random((4, 7, 3), dtype=np.float32)
        mimg = pyvek.CreateMImageFromNumPy(arrays[name])
        pyvek.WriteMImage(mimg, str(imgs / f"{name}.mimg"))
        pyvek.MWriteSeeds(labeled_set(elems, labels), mimg, str(marks / f"{name}-seeds.txt"))
    (marks / "notes.txt").write_text("not a seed file\n")
    Z = pyvek.DataSetFromAllSeeds(str(marks), str(imgs), A)
    # Seed files store their seeds and are read back in an order of the reader's: compare as sets.
    rows = []
    table = CSV.from_address(mirror(Z).contents.ref_data)
    assert mirror(Z).contents.ref_data_type == pyvek.VEK_REF_DATA_CSV and (table.nrows, table.ncols) == (5, 2)
    feats, truth = Z.data.AsNumPy(), field(Z, "truelabel")
    for k in range(Z.nsamples):
        voxel, path = int(table.data[k][0]), table.data[k][1].decode()
        name = path.rsplit("/", 1)[1][:-5]
        assert path == str(imgs / f"{name}.mimg")
        np.testing.assert_array_equal(feats[k], gather(arrays[name], voxel, offsets_of(A)))
        rows.append((name, voxel, int(truth[k])))
    shift = {"a": 1, "b": 0}
    assert sorted(rows) == sorted((n, e, l + shift[n]) for n, (es, ls) in files.items() for e, l in zip(es, ls))
    np.testing.assert_array_equal(field(Z, "id"), np.arange(5))
    assert Z.nclasses == 2 and Z.ntrainsamples == 5


def test_an_empty_directory_gives_an_empty_set_and_band_counts_must_agree(tmp_path):
    Z = pyvek.DataSetFromAllSeeds(str(tmp_path), str(tmp_path), pyvek.Circular(1.0))
    assert (Z.nsamples, Z.nfeats) == (0, 0)
    for name, m in (("a", 2), ("b", 3)):
        mimg = pyvek.CreateMImageFromNumPy(np.zeros((3, 3, m), np.float32))
        pyvek.WriteMImage(mimg, str(tmp_path / f"{name}.mimg"))
        pyvek.MWriteSeeds(labeled_set([4], [1]), mimg, str(tmp_path / f"{name}-seeds.txt"))
    proc = run_python(f"import pyvek; pyvek.DataSetFromAllSeeds({str(tmp_path)!r}, {str(tmp_path)!r}, "
                      "pyvek.Circular(1.0))")
    assert proc.returncode == 255 and "All images should have the same number of channels" in proc.stderr


def pixel_dataset(shape, truelabels=None):
    values = np.arange(np.prod(shape), dtype=np.float32).reshape(-1, 1)
    Z = pyvek.CreateDataSetFromNumPy(values, truelabels)
    set_ref(Z, pyvek.CreateImageFromNumPy(np.zeros(shape, np.int32), False), pyvek.VEK_REF_DATA_IMAGE)
    return Z


def test_seeds_label_the_pixels_they_lie_on():
    Z = pixel_dataset((4, 5), np.full(20, 9, np.int32))
    pyvek.LabelDataSetFromSeeds(Z, labeled_set([3, 11, 11], [0, 4, 2]), None)
    truth, status = field(Z, "truelabel"), field(Z, "status")
    expected = np.full(20, 9)
    expected[[3, 11]] = [1, 3]  # label + 1; the later seed on a voxel wins
    np.testing.assert_array_equal(truth, expected)
    assert set(status[[3, 11]]) == {VEK_TRAIN | VEK_SUPERVISED}
    assert set(np.delete(status, [3, 11])) == {VEK_TRAIN}
    assert Z.nclasses == 9


def test_regions_take_the_value_with_most_seeds_the_smaller_on_ties(libvek):
    rng = np.random.default_rng(3)
    region = rng.integers(1, 7, (12, 10)).astype(np.int32)
    region.flat[:6] = np.arange(1, 7)
    # One sample per region over a 12 x 10 image: the reference image is attached by hand, as
    # superpixel data sets carry it (the set then owns it).
    Z = pyvek.CreateDataSetFromNumPy(rng.random((6, 2), dtype=np.float32), None)
    z = mirror(Z).contents
    z.ref_data_type = pyvek.VEK_REF_DATA_IMAGE
    z.ref_data = ctypes.cast(image_from_array(bind_images(bind_vek(libvek)), np.zeros((12, 10), np.int32)), ctypes.c_void_p)
    elems = rng.choice(120, 40, replace=False)
    labels = rng.integers(0, 4, 40)
    # Region 1 gets three seeds of label 2 and three of label 5: the values 3 and 6 tie.
    in_r1 = np.flatnonzero(region.ravel() == 1)
    assert in_r1.size >= 6
    keep = ~np.isin(elems, in_r1)
    elems = np.concatenate([elems[keep], in_r1[:6], [-5, 500]])
    labels = np.concatenate([labels[keep], [2, 5, 2, 5, 2, 5], [1, 1]])  # two seeds outside are left out
    pyvek.LabelDataSetFromSeeds(Z, labeled_set(elems.tolist(), labels.tolist()),
                                pyvek.CreateImageFromNumPy(region, False))
    inside = (elems >= 0) & (elems < 120)
    seedimg = np.zeros(120, int)
    seedimg[elems[inside]] = labels[inside] + 1
    votes = np.zeros((7, 7), int)
    np.add.at(votes, (region.ravel()[seedimg > 0], seedimg[seedimg > 0]), 1)
    truth, status = field(Z, "truelabel"), field(Z, "status")
    for r in range(1, 7):
        if votes[r].any():
            assert truth[r - 1] == np.argmax(votes[r]) and status[r - 1] == VEK_TRAIN | VEK_SUPERVISED
        else:
            assert truth[r - 1] == 0 and status[r - 1] == VEK_TRAIN
    assert truth[0] == 3


def test_labels_from_seeds_refuse_what_does_not_fit():
    cases = [
        ("Z = pyvek.CreateDataSetFromNumPy(np.zeros((3, 1), np.float32), None)\n"
         "pyvek.LabelDataSetFromSeeds(Z, None, None)", "Reference data must be an vekImage, vekMImage or vekFImage"),
        ("Z = pyvek.CreateDataSetFromNumPy(np.zeros((3, 1), np.float32), None)\n"
         "set_ref(Z, pyvek.CreateImageFromNumPy(np.zeros((1, 3), np.int32), False), 1)\n"
         "pyvek.LabelDataSetFromSeeds(Z, None, pyvek.CreateImageFromNumPy(np.array([[1, 2, 2]], np.int32), False))",
         "Dataset is not compatible with the region image"),
        ("Z = pyvek.CreateDataSetFromNumPy(np.zeros((3, 1), np.float32), None)\n"
         "set_ref(Z, pyvek.CreateImageFromNumPy(np.zeros((1, 3), np.int32), False), 1)\n"
         "Z.nsamples = 2\n"
         "pyvek.LabelDataSetFromSeeds(Z, None, None)", "does not use all pixels as samples"),
    ]
    for body, text in cases:
        proc = run_python("import numpy as np, pyvek\n" + SET_REF + body)
        assert proc.returncode == 255 and text in proc.stderr, proc.stderr


def test_impure_clusters_lose_their_minority_labels():
    rng = np.random.default_rng(4)
    truth = np.array([1, 1, 1, 2, 2, 2, 3, 0, 3, 3, 1, 2], np.int32)
    groups = np.array([1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3], np.int32)
    Z = pyvek.CreateDataSetFromNumPy(rng.random((12, 2), dtype=np.float32), truth)
    z = mirror(Z).contents
    for i in range(12):
        z.sample[i].group = int(groups[i])
        z.sample[i].status = VEK_TRAIN | 128
    z.ngroups = 3
    pyvek.SelectDataSetClassesByCluster(Z, 0.5)
    P = np.zeros((4, 4))
    np.add.at(P, (truth, groups), 1)
    P[:, 1:] /= P[:, 1:].sum(0)
    drop = 0.5 > P[truth, groups] + P[0, groups]
    np.testing.assert_array_equal(field(Z, "truelabel"), np.where(drop, 0, truth))
    np.testing.assert_array_equal(field(Z, "status"), np.where(drop, 0, VEK_TRAIN | 128))
    assert drop[3] and not drop[0]  # group 1: class 1 keeps 0.75, class 2 (0.25) is dropped
    assert Z.ntrainsamples == (~drop).sum()
    proc = run_python("import numpy as np, pyvek\n"
                      "Z = pyvek.CreateDataSetFromNumPy(np.zeros((3, 1), np.float32), None)\n"
                      "pyvek.SelectDataSetClassesByCluster(Z, 0.5)")
    assert proc.returncode == 255 and "Dataset must have labeled classes and groups" in proc.stderr


def minimax_model(features, labels, shape):
    """Least maximum arc (Euclidean distances, truncated) from any labelled pixel, 8-neighbourhood."""
    ys, xs = shape
    n = ys * xs
    cost = np.where(labels == -1, np.inf, 0.0)
    heap = [(0.0, p) for p in range(n) if labels[p] != -1]
    heapq.heapify(heap)
    done = np.zeros(n, bool)
    while heap:
        c, p = heapq.heappop(heap)
        if done[p] or c > cost[p]:
            continue
        done[p] = True
        y, x = divmod(p, xs)
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                qy, qx = y + dy, x + dx
                if (dy, dx) == (0, 0) or not (0 <= qy < ys and 0 <= qx < xs):
                    continue
                q = qy * xs + qx
                d = np.float32(np.sqrt(np.sum((features[p] - features[q]) ** 2, dtype=np.float32)))
                t = float(int(max(c, d)))
                if not done[q] and t < cost[q]:
                    cost[q] = t
                    heapq.heappush(heap, (t, q))
    return cost


def test_outliers_are_conquered_by_the_minimax_forest(lib):
    rng = np.random.default_rng(5)
    shape = (9, 11)
    feats = (rng.random((99, 2)) * 20).astype(np.float32)
    labels = np.where(rng.random(99) < 0.8, -1, rng.integers(1, 4, 99)).astype(np.int32)
    Z = pyvek.CreateDataSetFromNumPy(feats, None)
    set_ref(Z, pyvek.CreateMImageFromNumPy(feats.reshape(9, 11, 2)), pyvek.VEK_REF_DATA_MIMAGE)
    z = mirror(Z)
    for i in range(99):
        z.contents.sample[i].label = int(labels[i])
    lib.vekConqueringOutliersByVEKInMImageDataset(z)
    out = field(Z, "label")
    cost = minimax_model(feats, labels, shape)
    assert (out[labels != -1] == labels[labels != -1]).all() and (out != -1).all()
    # Every outlier's label offers it the least maximum arc: its cost from that label's roots alone
    # equals the cost from all roots (so where one label is strictly best, it is that label).
    for lab in (1, 2, 3):
        sub = minimax_model(feats, np.where(labels == lab, lab, -1), shape)
        np.testing.assert_array_equal(sub[out == lab], cost[out == lab])


def test_no_outlier_changes_nothing_and_an_unreached_one_stays(lib):
    feats = np.arange(6, dtype=np.float32).reshape(6, 1)
    for labels, expected in (([1, 2, 1, 2, 1, 2], [1, 2, 1, 2, 1, 2]), ([-1] * 6, [-1] * 6)):
        Z = pyvek.CreateDataSetFromNumPy(feats, None)
        set_ref(Z, pyvek.CreateMImageFromNumPy(feats.reshape(2, 3, 1)), pyvek.VEK_REF_DATA_MIMAGE)
        z = mirror(Z)
        for i, l in enumerate(labels):
            z.contents.sample[i].label = l
        lib.vekConqueringOutliersByVEKInMImageDataset(z)
        np.testing.assert_array_equal(field(Z, "label"), expected)


def test_nearest_sample_and_group_distances_follow_cdist(lib):
    rng = np.random.default_rng(6)
    X = rng.random((30, 4), dtype=np.float32)
    groups = rng.integers(1, 6, 30).astype(np.int32)
    groups[groups == 4] = 5  # group 4 has no sample
    Z = pyvek.CreateDataSetFromNumPy(X, None)
    z = mirror(Z)
    for i in range(30):
        z.contents.sample[i].group = int(groups[i])
        z.contents.sample[i].status = VEK_PROTOTYPE if i % 7 == 0 else 1
    z.contents.ngroups = 5
    probe = rng.random(4, dtype=np.float32)
    s = Sample()
    s.feat = probe.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
    d = cdist(probe[None].astype(np.float64), X.astype(np.float64))[0]
    assert lib.vekSampleNearestNeighbor(z, ctypes.byref(s)) == 1 + np.argmin(d)
    for method, sort in ((1, False), (1, True), (2, False), (3, False), (4, False)):
        out = ctypes.POINTER(FloatArray)()
        res = lib.vekSampleDistanceToGroups(z, ctypes.byref(s), ctypes.byref(out), method, sort)
        dist = np.ctypeslib.as_array(res.contents.val, (5,)).copy()
        grp = np.ctypeslib.as_array(ctypes.cast(out.contents.val, ctypes.POINTER(ctypes.c_int)), (5,)).copy()
        if method == 1:
            model = np.array([d[groups == g].min() if (groups == g).any() else d.max() for g in range(1, 6)])
            order = np.argsort(model, kind="stable") if sort else np.arange(5)
            np.testing.assert_allclose(dist, model[order], rtol=1e-5)
            np.testing.assert_array_equal(np.sort(grp) if sort else grp, np.arange(1, 6))
            np.testing.assert_allclose(model[grp - 1], dist, rtol=1e-5)
        elif method == 2:
            protos = np.flatnonzero(np.arange(30) % 7 == 0)
            np.testing.assert_allclose(dist, d[protos], rtol=1e-5)
            np.testing.assert_array_equal(grp, groups[protos])
        elif method == 3:
            centres = np.stack([X[groups == g].mean(0) if (groups == g).any() else np.zeros(4) for g in range(1, 6)])
            np.testing.assert_allclose(dist, cdist(probe[None], centres)[0], rtol=1e-5)
            np.testing.assert_array_equal(grp, np.arange(1, 6))
        else:
            assert not dist.any() and not grp.any()
        lib.vekDestroyFloatArray(ctypes.byref(res))
        lib.vekDestroyFloatArray(ctypes.byref(out))  # an int array of the same layout
    one = pyvek.CreateDataSetFromNumPy(X[:1], None)
    assert lib.vekSampleNearestNeighbor(mirror(one), ctypes.byref(s)) == 0
