"""Delineation by dynamic trees from seed images and the egg pipelines: the forest against a plain
Python model of its loop (ties included), against scikit-image's watershed on scribbles, and the
float maps of the relaxed pipeline against NumPy models."""
import ctypes
import heapq

import numpy as np
import pytest
from scipy import ndimage as ndi
from skimage.draw import disk
from skimage.filters import sobel
from skimage.segmentation import watershed as sk_watershed

import delineation_ctypes as dc
import pyvek
from conftest import own_handle, run_python
from module_arrays import array, image, mimage
from module_arrays import elements as set_elems

INT_MAX = 2**31 - 1
F32 = np.float32


lib = own_handle(dc)


# ---- The model ------------------------------------------------------------------------------------

def tree_distance(f, mean):
    """Differences in single precision, squares summed in double, square root in single."""
    s = 0.0
    for k in range(len(f)):
        d = float(F32(f[k]) - F32(mean[k]))
        s += d * d
    return F32(np.sqrt(F32(s)))


def model_dynamic_trees(feats, nbrs, seeds_in, seeds_out, saliency=None, arc=None):
    """The loop in plain Python: a heap keyed by (cost, insertion count) is the FIFO bucket queue; a
    voxel whose cost improves is queued again behind the others. Returns labels, float labels,
    the rewritten saliency and the arc weights."""
    n, m = feats.shape
    cost, label, tree = [INT_MAX] * n, [0] * n, [-1] * n
    flabel, sal = np.zeros(n, F32), np.zeros(n, F32)
    arc = np.zeros(n, F32) if arc is None else arc.copy()
    done = [False] * n
    heap, ticket, counter = [], [None] * n, 0
    sums, sizes = [], []

    def push(p):
        nonlocal counter
        ticket[p] = counter
        heapq.heappush(heap, (cost[p], counter, p))
        counter += 1

    for p in range(n):
        if seeds_in[p] != 0 or seeds_out[p] != 0:
            obj = seeds_in[p] != 0
            label[p] = int(seeds_in[p]) if obj else 0
            flabel[p] = 1.0 if obj else 0.0
            sal[p] = saliency[p] if (obj and saliency is not None) else 0.0
            tree[p], cost[p] = len(sums), 0
            sums.append(np.zeros(m, F32))
            sizes.append(0)
            push(p)
    while heap:
        _, count, p = heapq.heappop(heap)
        if ticket[p] != count:
            continue
        done[p] = True
        t = tree[p]
        sizes[t] += 1
        sums[t] = (sums[t] + feats[p]).astype(F32)
        mean = (sums[t] / F32(sizes[t])).astype(F32)
        for q in nbrs[p]:
            if done[q]:
                continue
            w = tree_distance(feats[q], mean) if m > 0 else F32(0)
            arc[q] = w
            offered = max(cost[p], int(float(w) + 0.5))
            if offered < cost[q]:
                cost[q], label[q], tree[q] = offered, label[p], tree[p]
                flabel[q], sal[q] = flabel[p], sal[p]
                push(q)
    return np.array(label), flabel, sal, arc


def dice(a, b):
    a, b = a.astype(bool), b.astype(bool)
    return 2.0 * (a & b).sum() / max(a.sum() + b.sum(), 1)


# ---- Dynamic trees --------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(1, 32, 32), (4, 6, 6)])
def test_dynamic_trees_follow_the_model_ties_included(lib, shape):
    rng = np.random.default_rng(7)
    zs, ys, xs = shape
    n = xs * ys * zs
    # Few grey levels, so that equal costs are common and the queue order decides.
    feats = rng.integers(0, 4, size=(n, 3)).astype(F32) * F32(5)
    seeds_in = np.zeros(n, np.int32)
    seeds_out = np.zeros(n, np.int32)
    for p in rng.choice(n, 12, replace=False):
        seeds_in[p] = rng.integers(1, 4)
    for p in rng.choice(n, 8, replace=False):
        seeds_out[p] = 1
    nbrs = dc.neighbours(shape, dc.offsets(lib, 1.0, zs > 1))
    want, _, _, _ = model_dynamic_trees(feats, nbrs, seeds_in, seeds_out)
    grid = (ys, xs, 3) if zs == 1 else (zs, ys, xs, 3)
    sgrid = grid[:-1]
    got = pyvek.DynamicTrees(mimage(feats.reshape(grid)), image(seeds_in.reshape(sgrid)),
                             image(seeds_out.reshape(sgrid)))
    np.testing.assert_array_equal(array(got, n), want)
    # A voxel marked in both seed images is an object seed.
    assert all(want[p] == seeds_in[p] for p in range(n) if seeds_in[p] != 0)


def test_relaxed_dynamic_trees_write_labels_weights_and_saliency_as_the_model(lib):
    rng = np.random.default_rng(3)
    shape = (1, 32, 32)
    n = 32 * 32
    feats = (rng.random((n, 3)) * 40).astype(F32)
    seeds_in = np.zeros(n, np.int32)
    seeds_out = np.zeros(n, np.int32)
    seeds_in[rng.choice(n, 10, replace=False)] = 2
    seeds_out[rng.choice(n, 10, replace=False)] = 1
    saliency = (rng.random(n) * 200 + 50).astype(F32)
    arc0 = np.full(n, F32(-7))
    nbrs = dc.neighbours(shape, dc.offsets(lib, 1.0))
    _, flabel, sal, arc = model_dynamic_trees(feats, nbrs, seeds_in, seeds_out, saliency, arc0)

    M = dc.mimage(lib, feats.reshape(32, 32, 3))
    si, so = dc.image(lib, seeds_in.reshape(32, 32)), dc.image(lib, seeds_out.reshape(32, 32))
    A, S = dc.fimage(lib, arc0.reshape(32, 32)), dc.fimage(lib, saliency.reshape(32, 32))
    L = lib.vekRelaxedDynamicTrees(M, si, so, A, S)
    np.testing.assert_array_equal(dc.values(L, n), flabel)
    np.testing.assert_array_equal(dc.values(A, n), arc)
    got_sal = dc.values(S, n)
    np.testing.assert_array_equal(got_sal, sal)
    # A background voxel ends with saliency 0 whatever its input saliency was.
    background = (flabel == 0)
    assert background.any() and np.all(got_sal[background] == 0) and np.all(saliency[background] > 0)
    dc.free(lib, M, si, so, A, S, L)


def test_seeds_of_one_label_grow_separate_means():
    # Dark | mid | bright columns; label 1 is seeded in the dark and bright columns, label 2 in the
    # middle. Separate trees keep means 0 and 100, so the middle column stays label 2; one mean for
    # label 1 would sit at 50 and reach the middle at no cost.
    grey = np.zeros((5, 9), F32)
    grey[:, 3:6] = 50
    grey[:, 6:] = 100
    seeds = np.zeros((5, 9), np.int32)
    seeds[2, 0] = seeds[2, 8] = 1
    seeds[2, 4] = 2
    got = array(pyvek.DynamicTrees(mimage(grey[..., None]), image(seeds), image(np.zeros_like(seeds))), (5, 9))
    want = np.ones((5, 9), int)
    want[:, 3:6] = 2
    np.testing.assert_array_equal(got, want)


def test_without_seeds_every_voxel_keeps_label_zero():
    feats = np.random.default_rng(0).random((6, 7, 2)).astype(F32)
    zero = np.zeros((6, 7), np.int32)
    assert not array(pyvek.DynamicTrees(mimage(feats), image(zero), image(zero)), (6, 7)).any()


def colour_scene(rng, size=96):
    """Three colour disks on a background, with noise; the ground truth labels them 1 to 3."""
    gt = np.zeros((size, size), np.int32)
    colours = [(200, 40, 40), (40, 180, 60), (60, 60, 210)]
    centres = [(28, 30, 16), (66, 34, 14), (48, 70, 17)]
    for k, (r, c, rad) in enumerate(centres, 1):
        gt[disk((r, c), rad, shape=gt.shape)] = k
    img = np.full((size, size, 3), 120.0)
    for k, col in enumerate(colours, 1):
        img[gt == k] = col
    img += rng.normal(0, 12, img.shape)
    return np.clip(img, 0, 255).astype(F32), gt


def test_scribbles_delineate_objects_as_well_as_the_peer_watershed():
    img, gt = colour_scene(np.random.default_rng(11))
    st = ndi.generate_binary_structure(2, 1)
    markers = np.zeros_like(gt)
    for k in range(1, 4):
        markers[ndi.binary_erosion(gt == k, st, iterations=6)] = k + 1
    markers[ndi.binary_erosion(gt == 0, st, iterations=6)] = 1
    seeds_in = np.where(markers > 1, markers - 1, 0)
    seeds_out = (markers == 1).astype(np.int32)
    got = array(pyvek.DynamicTrees(mimage(img), image(seeds_in), image(seeds_out)), gt.shape)
    grey = img.mean(axis=2)
    peer = sk_watershed(sobel(grey), markers) - 1
    for k in range(1, 4):
        ours, theirs = dice(got == k, gt == k), dice(peer == k, gt == k)
        assert ours >= 0.95 and ours >= theirs - 0.01, (k, ours, theirs)


def test_dynamic_trees_check_their_records():
    code = """
import numpy as np, pyvek
m = pyvek.CreateMImageFromNumPy(np.zeros((4, 4, 1), np.float32))
pyvek.DynamicTrees(m, pyvek.CreateImageFromNumPy(np.zeros((5, 4), np.int32), False),
                   pyvek.CreateImageFromNumPy(np.zeros((4, 4), np.int32), False))
"""
    proc = run_python(code)
    assert proc.returncode == 255 and "vekDynamicTrees" in proc.stderr and "different domains" in proc.stderr


# ---- Egg components -------------------------------------------------------------------------------

def test_salient_components_use_the_truncated_mean_against_otsu():
    rng = np.random.default_rng(5)
    label = rng.integers(0, 9, size=(40, 40)).astype(np.int32)
    label[0, :10] = 9
    sal = rng.integers(0, 256, size=(40, 40)).astype(np.int32)
    # Label 9 holds 10 voxels summing to 10 t - 1: a mean that rounds to t but truncates below it.
    for _ in range(5):
        t = pyvek.Otsu(image(sal))
        sal[0, :9] = t - 1
        sal[0, 9] = t + 8
    t = pyvek.Otsu(image(sal))
    assert sal[0, :10].sum() == 10 * t - 1
    got = set_elems(pyvek.SalientCompsAboveOtsu(image(label), image(sal)))
    sums = np.bincount(label.ravel(), weights=sal.ravel().astype(np.int64), minlength=10).astype(np.int64)
    counts = np.bincount(label.ravel(), minlength=10)
    want = [l for l in range(9, 0, -1) if counts[l] > 0 and sums[l] // counts[l] >= t]
    assert got == want and 9 not in got


def egg_scene(rng, size=128):
    """Eggs (disks) of a colour of their own on a textured background, the ground truth, and a
    blurred saliency map of the eggs."""
    gt = np.zeros((size, size), np.int32)
    for (r, c, rad) in [(32, 36, 13), (80, 40, 11), (60, 92, 15), (100, 100, 10)]:
        gt[disk((r, c), rad, shape=gt.shape)] = 1
    img = np.empty((size, size, 3), F32)
    img[...] = (90, 110, 100)
    img[gt == 1] = (190, 150, 70)
    img += rng.normal(0, 10, img.shape).astype(F32)
    sal = ndi.gaussian_filter(gt.astype(float) * 255, 2.0)
    return img, gt, np.clip(sal, 0, 255).astype(np.int32)


def test_egg_pipeline_delineates_blurred_salient_eggs():
    img, gt, sal = egg_scene(np.random.default_rng(2))
    got = array(pyvek.SMansoniDelineation(mimage(img), image(sal), 2, 100, 2000, 4.0, 8.0), gt.shape)
    assert set(np.unique(got)) <= {0, 1}
    assert dice(got, gt) >= 0.95
    comps = pyvek.SelectEggCompFromSaliencyMap(image(sal), 2, 100, 2000)
    labels = array(comps, gt.shape)
    assert labels.max() == 4
    # The one-call delineation is the pipeline's second step on all components.
    sel = pyvek.CreateSetFromList([1, 2, 3, 4])
    step = array(pyvek.DelineateEggComp(comps, sel, mimage(img), 4.0, 8.0), gt.shape)
    np.testing.assert_array_equal(step, got)
    relaxed = np.asarray(pyvek.SMansoniDelineationADMRDT(mimage(img), image(sal), 2, 100, 2000, 4.0, 8.0, 3,
                                                         0.5).AsNumPy()).reshape(gt.shape)
    assert dice(relaxed > 0.5, gt) >= 0.9
    # A binary saliency map: its positive values are all equal, which the normalisation keeps as
    # ones rather than 0/0, so the relaxed delineation still finds the eggs.
    binary = np.asarray(pyvek.SMansoniDelineationADMRDT(mimage(img), image(gt * 255), 2, 100, 2000, 4.0, 8.0, 3,
                                                        0.5).AsNumPy()).reshape(gt.shape)
    assert np.isfinite(binary).all() and dice(binary > 0.5, gt) >= 0.9


def test_egg_delineation_is_the_forest_from_the_components_seeds(lib):
    """The selected components, eroded, are the object seeds; the complement of their dilation the
    background seeds; the labels are the dynamic trees' from them (the model above). An unselected
    component lies among the background seeds."""
    rng = np.random.default_rng(12)
    shape = (36, 40)
    comps = np.zeros(shape, np.int32)
    for label, (r, c, rad) in enumerate([(10, 11, 6), (26, 12, 5), (18, 29, 7)], start=1):
        comps[disk((r, c), rad, shape=shape)] = label
    img = np.empty(shape + (3,), F32)
    img[...] = (90, 110, 100)
    img[comps > 0] = (180, 140, 80)
    img += rng.normal(0, 12, img.shape).astype(F32)
    img = np.round(np.clip(img, 0, 255)).astype(F32)
    mask = np.isin(comps, [1, 3]).astype(np.int32)
    eroded, border = pyvek.ErodeBin(image(mask), None, 2.0)
    dilated, _ = pyvek.DilateBin(eroded, border, 5.0)
    seeds_in = array(eroded, shape).ravel()
    seeds_out = array(pyvek.Complement(dilated), shape).ravel()
    assert seeds_in.any() and seeds_out[(comps == 2).ravel()].all()
    nbrs = dc.neighbours((1,) + shape, dc.offsets(lib, 1.0))
    want, _, _, _ = model_dynamic_trees(img.reshape(-1, 3), nbrs, seeds_in, seeds_out)
    got = array(pyvek.DelineateEggComp(image(comps), pyvek.CreateSetFromList([3, 1]), mimage(img), 2.0, 5.0), shape)
    np.testing.assert_array_equal(got.ravel(), want)
    assert 0.8 < want.reshape(shape)[mask == 1].mean() and not want.reshape(shape)[comps == 2].any()


def test_egg_components_and_frame_distance():
    sal = np.zeros((40, 40), np.int32)
    sal[0:6, 10:16] = 200    # touches the top frame
    sal[20:26, 20:26] = 200  # inside
    keep = array(pyvek.SelectEggCompFromSaliencyMap(image(sal), -1, 1, 1000), sal.shape)
    assert keep.max() == 2
    away = array(pyvek.SelectEggCompFromSaliencyMap(image(sal), 2, 1, 1000), sal.shape)
    assert away.max() == 1 and away[22, 22] == 1 and away[2, 12] == 0
    # Area limits keep none.
    assert array(pyvek.SelectEggCompFromSaliencyMap(image(sal), -1, 37, 1000), sal.shape).max() == 0


def test_pipelines_without_salient_voxels_or_seeds_return_zeros():
    img = np.random.default_rng(1).random((20, 24, 3)).astype(F32) * 100
    flat = np.zeros((20, 24), np.int32)
    s = image(flat)
    s.SetVoxelSizes(np.array([2.0, 3.0], np.float32))
    copy = pyvek.SelectEggCompFromSaliencyMap(s, 2, 1, 1000)
    assert tuple(copy.GetVoxelSizes()) == (2.0, 3.0)
    out = pyvek.SMansoniDelineation(mimage(img), s, 2, 1, 1000, 1.0, 2.0)
    assert not array(out, flat.shape).any() and tuple(out.GetVoxelSizes()) == (2.0, 3.0)
    rel = pyvek.SMansoniDelineationADMRDT(mimage(img), s, 2, 1, 1000, 1.0, 2.0, 2, 0.5)
    assert not np.asarray(rel.AsNumPy()).any() and (rel.xsize, rel.ysize) == (24, 20)
    # An erosion that removes every object voxel leaves no seeds at all: all 0.
    comps = np.zeros((20, 24), np.int32)
    comps[8:12, 8:12] = 1
    none = pyvek.DelineateEggComp(image(comps), pyvek.CreateSetFromList([1]), mimage(img), 5.0, 2.0)
    assert not array(none, flat.shape).any()


# ---- Float maps of the relaxed pipeline -----------------------------------------------------------

def test_min_max_normalisation_and_confidence_follow_numpy(lib):
    rng = np.random.default_rng(4)
    v = (rng.random((12, 13)) * 6 - 2).astype(F32)
    for sigmoid in (False, True):
        img = dc.fimage(lib, v)
        lib.vekMin_Max_Normalize(img, 3, sigmoid)
        w = v.astype(np.float64)
        pos = w > 0
        if sigmoid:
            w[pos] = 1 / (1 + np.exp(-w[pos]))
        lo, hi = w[pos].min(), w[pos].max()
        w[pos] = (w[pos] - lo) / (hi - lo) * 3
        np.testing.assert_allclose(dc.values(img, v.shape), w, rtol=1e-6, atol=1e-6)
        dc.free(lib, img)
    # A binary map: all positive values equal become the scale instead of 0/0.
    binary = np.where(v > 0, F32(255), F32(0))
    img = dc.fimage(lib, binary)
    lib.vekMin_Max_Normalize(img, 1, False)
    np.testing.assert_array_equal(dc.values(img, v.shape), (binary > 0).astype(F32))
    sal = dc.fimage(lib, v)
    lib.vekCombineSaliencyByAlphaConfidence(img, sal, F32(0.25))
    np.testing.assert_allclose(dc.values(img, v.shape), (binary > 0) + F32(0.25) * v, rtol=1e-6)
    dc.free(lib, img, sal)


def model_relaxation(label, arc, seeds_in, seeds_out, niters, offs):
    """Jacobi sweeps of the weighted neighbour mean, as numpy over the neighbour lists."""
    shape = label.shape if label.ndim == 3 else (1,) + label.shape
    nbrs = dc.neighbours(shape, offs)
    cur = label.ravel().astype(F32).copy()
    arc, si, so = arc.ravel(), seeds_in.ravel(), seeds_out.ravel()
    settled = np.zeros(cur.size, bool)
    around = len(offs) - 1
    for _ in range(niters):
        nxt = cur.copy()
        for p in range(cur.size):
            if settled[p] or si[p] != 0 or so[p] != 0:
                continue
            q = np.array(nbrs[p])
            w = 1.0 / (1.0 + arc[q].astype(np.float64))
            v = (w * cur[q]).sum() / w.sum()
            nxt[p] = 0 if v < 0.01 else v
            if (cur[q].astype(np.int64) == int(cur[p])).sum() == around:
                settled[p] = True
        cur = nxt
    return cur.reshape(label.shape)


def test_relaxation_and_area_filter_follow_numpy(lib):
    rng = np.random.default_rng(8)
    shape = (14, 15)
    label = np.where(rng.random(shape) > 0.5, F32(1), F32(0)) + rng.random(shape).astype(F32) * F32(0.3)
    arc = (rng.random(shape) * 5).astype(F32)
    si = (rng.random(shape) > 0.9).astype(np.int32)
    so = (rng.random(shape) > 0.9).astype(np.int32)
    want = model_relaxation(label, arc, si, so, 4, dc.offsets(lib, 1.5))
    L, A, SI, SO = dc.fimage(lib, label), dc.fimage(lib, arc), dc.image(lib, si), dc.image(lib, so)
    lib.vekRelaxationProcedureOptimized(L, A, SI, SO, 4)
    np.testing.assert_allclose(dc.values(L, shape), want, rtol=1e-6, atol=1e-7)
    dc.free(lib, L, A, SI, SO)

    sal = np.zeros((20, 20), F32)
    sal[1:3, 1:3] = 0.5                # 4 voxels
    sal[6:12, 6:12] = 2.0              # 36 voxels
    sal[14:19, 2:19] = 1.0             # 85 voxels
    img = dc.fimage(lib, sal)
    lib.vekFilterSaliencyByAreaIntervalInPlace(img, 5, 40)
    lab, _ = ndi.label(sal > 0, ndi.generate_binary_structure(2, 2))
    sizes = np.bincount(lab.ravel())
    keep = (lab > 0) & (sizes[lab] >= 5) & (sizes[lab] <= 40)
    np.testing.assert_array_equal(dc.values(img, sal.shape), np.where(keep, sal, 0))
    dc.free(lib, img)


def test_single_voxel_relaxation_keeps_its_value(lib):
    L, A = dc.fimage(lib, np.array([[0.7]], F32)), dc.fimage(lib, np.zeros((1, 1), F32))
    Z = dc.image(lib, np.zeros((1, 1), np.int32))
    Z2 = dc.image(lib, np.zeros((1, 1), np.int32))
    lib.vekRelaxationProcedureOptimized(L, A, Z, Z2, 3)
    assert dc.values(L, 1)[0] == F32(0.7)
    dc.free(lib, L, A, Z, Z2)


def test_copy_in_place_takes_voxel_sizes_and_checks_domains(lib):
    src = dc.fimage(lib, np.arange(12, dtype=F32).reshape(3, 4))
    src.contents.dx, src.contents.dy, src.contents.dz = 0.5, 2.0, 3.0
    dst = dc.fimage(lib, np.zeros((3, 4), F32))
    lib.vekCopyFImageInPlace(src, dst)
    np.testing.assert_array_equal(dc.values(dst, 12), np.arange(12, dtype=F32))
    assert (dst.contents.dx, dst.contents.dy, dst.contents.dz) == (0.5, 2.0, 3.0)
    dc.free(lib, src, dst)


@pytest.mark.parametrize("call, message", [
    ("lib.vekCopyFImageInPlace(dc.fimage(lib, np.zeros((3, 4), np.float32)), "
     "dc.fimage(lib, np.zeros((4, 3), np.float32)))", "FImages must have the same domain"),
    ("lib.vekMin_Max_Normalize(dc.fimage(lib, np.ones((3, 4), np.float32)), 0, False)",
     "The scaling value must be higher than 0."),
])
def test_float_map_errors(libvek_path, call, message):
    code = f"""
import numpy as np, delineation_ctypes as dc
lib = dc.library({libvek_path!r})
{call}
"""
    proc = run_python(code)
    assert proc.returncode != 0 and message in proc.stderr
