"""Relaxation of label borders against plain Python models in single precision: a label image
(vekFastSmoothObjects, and SmoothRegionsByDiffusion through the module), and an image forest after
the differential watershed (vekRelaxObjects, vekRelaxedWatershed), whose subtrees are rebuilt."""
import ctypes

import numpy as np
import pytest
from skimage.filters import sobel

import delineation_ctypes as dc
import pyvek
from segmentation_ctypes import BMapP
from vek_ctypes import ImageP, LabeledSetP, SetP, bind

F32 = np.float32


class ImageForest(ctypes.Structure):
    _fields_ = [("pathval", ImageP), ("label", ImageP), ("root", ImageP), ("pred", ImageP), ("marker", ImageP),
                ("processed", BMapP), ("Q", ctypes.c_void_p), ("img", ImageP), ("A", dc.AdjRelP)]


class SmoothBorder(ctypes.Structure):
    _fields_ = [("weight", dc.FImageP), ("norm_factor", dc.FImageP), ("prev_weight", dc.FImageP),
                ("next_weight", dc.FImageP), ("prev_label", ImageP), ("next_label", ImageP),
                ("prev_marker", ImageP), ("next_marker", ImageP), ("beta", ctypes.c_float),
                ("n_iterations", ctypes.c_int)]


ForestP = ctypes.POINTER(ImageForest)
SmoothP = ctypes.POINTER(SmoothBorder)

MORE = {
    "vekFastSmoothObjects": (ImageP, [ImageP, dc.FImageP, ctypes.c_int]),
    "vekSmoothWeightImage": (dc.FImageP, [ImageP, ctypes.c_float]),
    "vekCreateImageForest": (ForestP, [ImageP, dc.AdjRelP]),
    "vekDestroyImageForest": (None, [ctypes.POINTER(ForestP)]),
    "vekDiffWatershed": (None, [ForestP, LabeledSetP, SetP]),
    "vekCreateSmoothBorder": (SmoothP, [ImageP, dc.AdjRelP, ctypes.c_int, ctypes.c_float]),
    "vekDestroySmoothBorder": (None, [ctypes.POINTER(SmoothP)]),
    "vekRelaxObjects": (None, [ForestP, SmoothP]),
    "vekRelaxedWatershed": (ImageP, [ImageP, dc.AdjRelP, LabeledSetP, ctypes.c_int, ctypes.c_float]),
    "vekInsertLabeledSet": (None, [ctypes.POINTER(LabeledSetP), ctypes.c_int, ctypes.c_int]),
    "vekDestroyLabeledSet": (None, [ctypes.POINTER(LabeledSetP)]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(dc.library(libvek_path), MORE)


def winner(p, nbrs, prev, prev_w, weight, norm, marker=None):
    """The vote around p in single precision: (label, score, marker of its last voter)."""
    score, last = {}, {}
    for q in nbrs[p]:
        l = int(prev[q])
        score[l] = F32(score.get(l, F32(0)) + F32(weight[q] * prev_w[q]))
        if marker is not None:
            last[l] = int(marker[q])
    best = None
    for l in sorted(score):
        s = F32(score[l] / norm[p])
        if best is None or s > best[1]:
            best = (l, s, last.get(l, 0))
    return best


def norm_factor(weight, nbrs):
    out = np.zeros(len(weight), F32)
    for p, qs in enumerate(nbrs):
        s = F32(0)
        for q in qs:
            s = F32(s + weight[q])
        out[p] = s
    return out


def model_relaxation(label, weight, norm, nbrs, niters, starts, marker=None):
    """Passes over a set that grows by one ring per pass; returns the new labels, markers and the
    final set in the order its voxels entered."""
    n = len(label)
    prev, prev_w = label.copy(), np.ones(n, F32)
    nxt, nxt_w = label.copy(), np.ones(n, F32)
    pm = None if marker is None else marker.copy()
    nm = None if marker is None else marker.copy()
    order, entered = [], set()

    def enter(p):
        if p not in entered:
            entered.add(p)
            order.append(p)

    for p in range(n):
        if not starts(p):
            continue
        border = False
        for q in nbrs[p]:
            if label[q] != label[p]:
                border = True
                enter(q)
        if border:
            enter(p)
    if not order:
        return None
    for _ in range(niters):
        cur = list(order)
        for p in cur:
            l, s, m = winner(p, nbrs, prev, prev_w, weight, norm, pm)
            nxt[p], nxt_w[p] = l, s
            if nm is not None:
                nm[p] = m
            for q in nbrs[p]:
                enter(q)
        for p in cur:
            prev[p], prev_w[p] = nxt[p], nxt_w[p]
            if pm is not None:
                pm[p] = nm[p]
    return nxt, nm, order


def test_fast_smooth_objects_follow_the_model_and_overwrite_their_input(lib):
    rng = np.random.default_rng(2)
    shape = (64, 64)
    blocks = rng.integers(0, 5, size=(8, 8))
    label = np.kron(blocks, np.ones((8, 8), int)).astype(np.int32)
    noise = rng.random(shape) < 0.1
    label[noise] = rng.integers(0, 5, size=noise.sum())
    weight = (0.2 + rng.random(shape)).astype(F32)
    nbrs = dc.neighbours((1,) + shape, dc.offsets(lib, np.sqrt(2)))
    flat = label.ravel()
    want, _, _ = model_relaxation(flat, weight.ravel(), norm_factor(weight.ravel(), nbrs), nbrs, 5,
                                  lambda p: flat[p] > 0)
    L, W = dc.image(lib, label), dc.fimage(lib, weight)
    out = lib.vekFastSmoothObjects(L, W, 5)
    np.testing.assert_array_equal(dc.values(out, shape).ravel(), want)
    np.testing.assert_array_equal(dc.values(L, shape), dc.values(out, shape))
    dc.free(lib, L, W, out)


def test_smooth_regions_by_diffusion_weights_by_the_gradient():
    rng = np.random.default_rng(6)
    grey = np.zeros((40, 40), np.int32)
    grey[:, 20:] = 200
    grey += rng.integers(0, 10, grey.shape, dtype=np.int32)
    label = (grey > 100).astype(np.int32) + 1
    ragged = label.copy()
    ragged[rng.random(label.shape) < 0.05] = 3
    img = pyvek.CreateImageFromNumPy(ragged, False)
    out = pyvek.SmoothRegionsByDiffusion(img, pyvek.CreateImageFromNumPy(grey, False), 0.5, 4)
    got = np.asarray(out.AsNumPy()).reshape(label.shape)
    np.testing.assert_array_equal(np.asarray(img.AsNumPy()).reshape(label.shape), got)
    # Isolated wrong labels vanish; the strong edge between the halves stays where it is.
    assert (got == label).mean() > 0.98 and np.all(got[:, :18] == 1) and np.all(got[:, 22:] == 2)
    assert sobel(grey.astype(float))[:, 19:21].mean() > sobel(grey.astype(float))[:, :15].mean()


def forest_arrays(fst, n):
    f = fst.contents
    return {k: dc.values(getattr(f, k), n).copy() for k in ("label", "root", "pred", "marker")}


def model_relax_objects(forest, weight, norm, nbrs, niters):
    """vekRelaxObjects on copies of the forest's maps (every voxel processed)."""
    label, pred, root, marker = (forest[k].copy() for k in ("label", "pred", "root", "marker"))
    res = model_relaxation(label, weight, norm, nbrs, niters, lambda p: True, marker)
    if res is None:
        return label, pred, root, marker
    nl, nm, order = res
    for p in order:
        if label[p] == nl[p]:
            continue
        path = [p]
        while pred[path[-1]] != -1:
            path.append(pred[path[-1]])
        r = None
        if label[path[-1]] != nl[path[-1]]:
            r = path[-1]
        else:
            for i in range(len(path) - 2, -1, -1):
                if nl[path[i]] != nl[path[i + 1]]:
                    r = path[i]
                    break
        if r is None:
            continue
        l, m, stack, seen = nl[r], nm[r], [r], {r}
        while stack:
            u = stack.pop()
            label[u], nl[u], root[u], marker[u], nm[u] = l, l, r, m, m
            for v in nbrs[u]:
                if pred[v] == u and v not in seen:
                    seen.add(v)
                    stack.append(v)
        pred[r] = -1
    return label, pred, root, marker


def test_relax_objects_and_relaxed_watershed_follow_the_model(lib):
    rng = np.random.default_rng(12)
    shape = (32, 32)
    n = 32 * 32
    basins = rng.integers(0, 40, size=shape).astype(np.int32)
    seeds = [(int(p), int(l)) for p, l in zip(rng.choice(n, 9, replace=False), [1, 2, 3, 1, 2, 3, 0, 0, 4])]
    A = lib.vekCircular(1.5)
    B = dc.image(lib, basins)

    def seed_set():
        S = LabeledSetP()
        for p, l in reversed(seeds):
            lib.vekInsertLabeledSet(ctypes.byref(S), p, l)
        return S

    fst = lib.vekCreateImageForest(B, A)
    S = seed_set()
    lib.vekDiffWatershed(fst, S, None)
    before = forest_arrays(fst, n)
    smooth = lib.vekCreateSmoothBorder(B, A, 3, F32(0.1))
    weight = dc.values(smooth.contents.weight, n)
    nbrs = dc.neighbours((1,) + shape, dc.offsets(lib, 1.5))
    np.testing.assert_array_equal(dc.values(smooth.contents.norm_factor, n), norm_factor(weight, nbrs))
    want = model_relax_objects(before, weight, norm_factor(weight, nbrs), nbrs, 3)
    lib.vekRelaxObjects(fst, smooth)
    got = forest_arrays(fst, n)
    for k, w in zip(("label", "pred", "root", "marker"), want):
        np.testing.assert_array_equal(got[k], w, err_msg=k)
    assert (got["label"] != before["label"]).any()

    S2 = seed_set()
    relaxed = lib.vekRelaxedWatershed(B, A, S2, 3, F32(0.1))
    np.testing.assert_array_equal(dc.values(relaxed, n), want[0])
    lib.vekDestroySmoothBorder(ctypes.byref(smooth))
    lib.vekDestroyImageForest(ctypes.byref(fst))
    for s in (S, S2):
        lib.vekDestroyLabeledSet(ctypes.byref(s))
    lib.vekDestroyAdjRel(ctypes.byref(A))
    dc.free(lib, B, relaxed)
