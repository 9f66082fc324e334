"""Recursive ISF: region features against NumPy means, the region adjacency against NumPy's touching
pairs, the differential forest against scipy's shortest paths and against a plain model of the
forest on the library's heap, the samplers against NumPy lattices, and a two-level segmentation
through the module."""
import ctypes
import math
import sys

import numpy as np
import pytest
from scipy import ndimage
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

import pyvek
from conftest import run_python
from heap_model import BLACK, GRAY, WHITE, Heap
from risf_ctypes import SIGNATURES, annotation, matrix_array, matrix_from_array, neighbour_sets, set_list
from vek_ctypes import ImageP, SetP, array_from_image, bind, destroy_image, image_from_array, relation_offsets

F32 = np.float32
DBL_MAX = sys.float_info.max
ROOT, MEAN, ARC = 1, 2, 3
MEDOID, CENTROID = 1, 2
GRID, RANDOM, GEODESIC, HEXGRID = 1, 3, 4, 6


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(bind(libvek), SIGNATURES)


def image(values, volume=False):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, np.int32), volume)


def voronoi_labels(shape, nregions, seed):
    """A label image of nregions random Voronoi cells, labels 1..nregions."""
    rng = np.random.default_rng(seed)
    pts = rng.uniform(0, 1, (nregions, 2)) * np.array(shape)
    yy, xx = np.mgrid[:shape[0], :shape[1]]
    d = (yy[..., None] - pts[:, 0]) ** 2 + (xx[..., None] - pts[:, 1]) ** 2
    lab = d.argmin(-1) + 1
    # Cells that lost every pixel to their neighbours leave no gap.
    _, inv = np.unique(lab, return_inverse=True)
    return inv.reshape(shape).astype(np.int32) + 1


def float32_means(labels, values):
    """Per label 1..max: the float32 sum of the values in raster order divided by the float32 count."""
    flat = labels.ravel()
    vals = values.reshape(flat.size, -1).astype(F32)
    out = np.full((flat.max(), vals.shape[1]), np.nan, F32)
    for l in range(1, flat.max() + 1):
        sel = vals[flat == l]
        if len(sel):
            out[l - 1] = np.cumsum(sel, axis=0, dtype=F32)[-1] / F32(len(sel))
    return out


# ---- Region features and the region adjacency ----------------------------------------------------

def test_region_features_are_float32_means_in_raster_order():
    rng = np.random.default_rng(5)
    labels = voronoi_labels((24, 30), 17, 1)
    labels[labels == 9] = 0  # a label gap: its row is NaN
    labels[0, :5] = 0
    labels[1, :3] = -4  # labels below 1 belong to no region
    bands = rng.uniform(0, 255, (24, 30, 3)).astype(F32)
    want = float32_means(labels, bands)
    got = pyvek.ComputeSuperpixelFeaturesByMImageMean(pyvek.CreateMImageFromNumPy(bands), image(labels)).AsNumPy()
    np.testing.assert_array_equal(got, want)
    assert np.isnan(got[8]).all()

    yy, xx = np.mgrid[:24, :30]
    centres = pyvek.ComputeSuperpixelFeaturesByGeometricCenter(image(labels)).AsNumPy()
    np.testing.assert_array_equal(centres, float32_means(labels, np.stack([xx, yy], -1)))

    grey = rng.integers(0, 256, (24, 30))
    colour = pyvek.ComputeSuperpixelFeaturesByColorSpaceMean(image(labels), image(grey), pyvek.GRAY_CSPACE).AsNumPy()
    mgrey = pyvek.ImageToMImage(image(grey), pyvek.GRAY_CSPACE).AsNumPy().reshape(24, 30, -1)
    np.testing.assert_array_equal(colour, float32_means(labels, mgrey))

    g = pyvek.InitSuperpixelIGraph(image(labels))
    assert g.nNodes == labels.max()
    np.testing.assert_array_equal(g.pos.AsNumPy(), centres)


def test_region_features_in_3d():
    labels = np.zeros((3, 4, 5), np.int32)
    labels[:, :2] = 1
    labels[1:, 2:] = 2
    zz, yy, xx = np.mgrid[:3, :4, :5]
    got = pyvek.ComputeSuperpixelFeaturesByGeometricCenter(image(labels, True)).AsNumPy()
    np.testing.assert_array_equal(got, float32_means(labels, np.stack([xx, yy, zz], -1)))


def touching_pairs(labels, offsets):
    h, w = labels.shape
    pairs = set()
    for dx, dy, _ in offsets[1:]:
        a = labels[max(0, -dy):h - max(0, dy), max(0, -dx):w - max(0, dx)]
        b = labels[max(0, dy):h + min(0, dy), max(0, dx):w + min(0, dx)]
        sel = (a > 0) & (b > 0) & (a != b)
        pairs |= set(zip(a[sel].tolist(), b[sel].tolist()))
    return pairs


@pytest.mark.parametrize("radius", [1.0, 1.5])
def test_explicit_adjacency_is_the_set_of_touching_labels(lib, radius):
    labels = voronoi_labels((20, 26), 23, 2)
    labels[5:8, 5:9] = 0
    ref = image_from_array(lib, labels)
    g = lib.vekInitSuperpixelIGraph(ref)
    sizes = np.bincount(labels.ravel(), minlength=labels.max() + 1)[1:]
    assert [g.contents.spSize[i] for i in range(len(sizes))] == sizes.tolist()
    assert g.contents.type == b"\x00"  # a fresh graph is complete
    A = lib.vekCircular(radius)
    lib.vekSetSuperpixelIGraphExplicitRAG(g, A)
    sets = neighbour_sets(g)
    got = {(s + 1, t + 1) for s, adj in enumerate(sets) for t in adj}
    assert got == touching_pairs(labels, relation_offsets(A))
    assert all(len(adj) == len(set(adj)) for adj in sets)
    assert g.contents.type == b"\x01"
    lib.vekSetSuperpixelIGraphExplicitRAG(g, A)  # a second call changes nothing
    assert neighbour_sets(g) == sets
    lib.vekSetSuperpixelIGraphImplicitAdjacency(g, A)  # implicit after explicit: the sets stay
    assert g.contents.type == b"\x02" and neighbour_sets(g) == sets
    lib.vekDestroyAdjRel(ctypes.byref(A))
    lib.vekDestroySuperpixelIGraph(ctypes.byref(g))
    destroy_image(lib, ref)


# ---- A model of the differential forest on the library's heap ------------------------------------

def dist32(a, b):
    """vekDistance1 with unit weights and vekFeatDistance: float32 squares summed in order."""
    acc = F32(0)
    for x, y in zip(a, b):
        d = F32(x) - F32(y)
        acc = F32(acc + F32(1) * (d * d))
    return np.sqrt(acc)


class Model:
    """The recursive ISF driver with DVEK, written from its description, on heap_model.Heap."""

    def __init__(self, neigh, feats, pos, spsize, ref, alpha, beta, path_cost, seed_recomp):
        self.neigh, self.feats, self.pos, self.spsize, self.ref = neigh, feats, pos, spsize, ref
        self.alpha, self.beta, self.path_cost, self.seed_recomp = float(F32(alpha)), float(F32(beta)), path_cost, seed_recomp
        n = len(neigh)
        self.n = n
        self.label, self.root, self.pred, self.pv = [0] * n, [-1] * n, [-1] * n, [DBL_MAX] * n
        self.nlabels = 0
        self.Q = Heap(self.pv)
        self.seed_feats = None

    def cost(self, s, t):
        p = float(dist32(self.pos[s], self.pos[t]))
        r = {ROOT: self.feats[self.root[s]] if self.root[s] >= 0 else None, ARC: self.feats[s],
             MEAN: self.seed_feats[self.label[s] - 1] if self.seed_feats is not None else None}[self.path_cost]
        d = float(dist32(r, self.feats[t]))
        w = self.alpha * d if self.beta == 1.0 else math.pow(self.alpha * d, self.beta)
        return (p + w) + self.pv[s]

    def process(self, s, t):
        if self.Q.color[t] == BLACK:
            return
        c = self.cost(s, t)
        r = -1 if c > self.pv[t] else 0 if c == self.pv[t] else 1
        if r > 0:
            self.pv[t], self.root[t], self.label[t], self.pred[t] = c, self.root[s], self.label[s], s
            self.Q.queue(t)
        elif self.pred[t] == s and (self.label[t] != self.label[s] or r < 0):
            removed, frontier = [], []
            self.remove_subtree(t, removed, frontier)
            self.consume(removed, frontier)

    def remove_subtree(self, marked, removed, frontier):
        stack = [marked]
        while stack:
            b = stack.pop()
            removed.append(b)
            if self.pv[b] == DBL_MAX:
                continue
            if self.Q.color[b] == GRAY:
                self.Q.remove_elem(b)
            self.root[b], self.pred[b], self.pv[b] = -1, -1, DBL_MAX
            for u in self.neigh[b]:
                if self.pred[u] == b:
                    stack.append(u)
                elif self.pv[u] != DBL_MAX:
                    frontier.append(u)

    def consume(self, removed, frontier):
        while removed:
            b = removed.pop()
            if self.Q.color[b] == GRAY:
                self.Q.remove_elem(b)
            else:
                self.Q.color[b] = WHITE
        while frontier:
            u = frontier.pop()
            if self.pv[u] != DBL_MAX and self.Q.color[u] != GRAY:
                self.Q.insert(u)

    def tree_removal(self, marked):
        removed, frontier = [], []
        for m in marked:
            if self.pv[m] != DBL_MAX and self.root[m] >= 0:
                self.remove_subtree(self.root[m], removed, frontier)
        self.consume(removed, frontier)

    def seed(self, seeds, new_label):
        for s in reversed(seeds):
            if new_label:
                self.nlabels += 1
                self.label[s] = self.nlabels
            self.root[s], self.pred[s], self.pv[s] = s, -1, 0.0

    def medoids(self, use_feats):
        M = self.feats if use_feats else self.pos
        k = self.nlabels
        weight, mean = [0] * k, np.zeros((k, M.shape[1]), F32)
        for i in range(self.n):
            l = self.label[i]
            if l >= 1 and self.root[i] >= 0:
                weight[l - 1] += self.spsize[i]
                for j in range(M.shape[1]):
                    mean[l - 1, j] = F32(mean[l - 1, j] + M[i, j] * F32(self.spsize[i]))
        for l in range(k):
            mean[l] = mean[l] / F32(weight[l])
        best, bestd = [-1] * k, [DBL_MAX] * k
        for i in range(self.n):
            l = self.label[i]
            if l >= 1 and self.root[i] >= 0:
                d = float(dist32(M[i], mean[l - 1]))
                if d < bestd[l - 1]:
                    best[l - 1], bestd[l - 1] = i, d
        return [b for b in reversed(best) if b >= 0]

    def threshold(self, seeds):
        fs = ss = 0.0
        for i in range(self.n):
            r = self.root[i]
            if r >= 0:
                fs += float(dist32(self.feats[i], self.feats[r]))
                ss += float(dist32(self.pos[i], self.pos[r]))
        n = F32(self.n)
        fl, sl = np.sqrt(F32(F32(fs) / n)), np.sqrt(F32(F32(ss) / n))
        for k, s in enumerate(seeds):
            r = self.root[s]
            if r >= 0 and dist32(self.feats[s], self.feats[r]) < fl and dist32(self.pos[s], self.pos[r]) < sl:
                seeds[k] = r

    def init_dvek(self):
        seeds = self.medoids(self.seed_recomp == MEDOID)
        self.threshold(seeds)
        changed = []
        for s in seeds:
            if self.root[s] != s:
                changed.insert(0, s)
        self.tree_removal(changed)
        if changed:
            self.seed(changed, False)
            for s in changed:
                self.Q.queue(s)

    def remove_small(self, thr):
        k = self.nlabels
        size, rep = [0] * (k + 1), [-1] * (k + 1)
        for v in self.ref:
            l = self.label[v - 1]
            if l >= 1:
                size[l] += 1
                rep[l] = self.root[v - 1]
        minsize = F32(F32(len(self.ref)) / F32(k)) * F32(thr)
        marked = []
        for l in range(1, k + 1):
            if rep[l] >= 0 and F32(size[l]) < minsize:
                marked.insert(0, rep[l])
        self.tree_removal(marked)

    def mean_aux(self, seeds):
        if seeds is not None:
            self.seed_feats = np.zeros((self.nlabels, self.feats.shape[1]), F32)
            for s in seeds:
                self.seed_feats[self.label[s] - 1] = self.feats[s]
            return
        F = np.zeros_like(self.seed_feats)
        count = np.zeros(len(F), np.int64)
        for i in range(self.n):
            l = self.label[i]
            if 1 <= l <= len(F) and self.root[i] >= 0:
                count[l - 1] += 1
                F[l - 1] = F[l - 1] + self.feats[i]
        with np.errstate(invalid="ignore", divide="ignore"):
            self.seed_feats = F / count.astype(F32)[:, None]

    def run(self, sampled, niters, thr):
        seeds = []
        for s in sampled:
            if s not in seeds:
                seeds.insert(0, s)
        self.seed(seeds, True)
        passes = niters + (1 if thr > 0 else 0)
        for i in range(passes):
            if self.path_cost == MEAN:
                self.mean_aux(seeds if i == 0 else None)
            if i == 0:
                for s in seeds:
                    self.Q.queue(s)
            elif i == niters:
                self.remove_small(thr)
            else:
                self.init_dvek()
            while self.Q.node:
                s = self.Q.remove()
                for t in self.neigh[s]:
                    self.process(s, t)
            self.Q.reset()
        present = sorted({l for l in self.label if l > 0})
        rank = {l: i + 1 for i, l in enumerate(present)}
        self.label = [rank.get(l, l) for l in self.label]


def implicit_neighbours(labels, pos, offsets):
    """The implicit neighbourhood: the labels around each node's truncated centre."""
    shape = labels.shape
    out = []
    for c in pos:
        if np.isnan(c).any():
            out.append([])
            continue
        x, y = int(c[0]), int(c[1])
        nb = []
        for dx, dy, _ in offsets[1:]:
            if 0 <= x + dx < shape[1] and 0 <= y + dy < shape[0] and labels[y + dy, x + dx] > 0:
                nb.append(int(labels[y + dy, x + dx]) - 1)
        out.append(nb)
    return out


class Setup:
    """A superpixel graph over `labels` with features, built through the library."""

    def __init__(self, lib, labels, feats, explicit, alpha, beta, radius=1.0):
        self.lib, self.labels = lib, labels
        self.ref = image_from_array(lib, labels)
        self.g = lib.vekInitSuperpixelIGraph(self.ref)
        M = matrix_from_array(lib, feats)
        lib.vekSetSuperpixelIGraphFeatures(self.g, M, ctypes.cast(lib.vekDistance1, ctypes.c_void_p), alpha, beta)
        lib.vekDestroyMatrix(ctypes.byref(M))
        A = lib.vekCircular(radius)
        self.offsets = relation_offsets(A)
        (lib.vekSetSuperpixelIGraphExplicitRAG if explicit else lib.vekSetSuperpixelIGraphImplicitAdjacency)(self.g, A)
        lib.vekDestroyAdjRel(ctypes.byref(A))
        self.pos = matrix_array(self.g.contents.pos)
        self.neigh = neighbour_sets(self.g) if explicit else implicit_neighbours(labels, self.pos, self.offsets)
        n = self.g.contents.nNodes
        self.spsize = [self.g.contents.spSize[i] for i in range(n)]

    def options(self, *values):
        return self.lib.vekInitISFOptions(*values)

    def sample(self, opt, grey):
        img = image_from_array(self.lib, grey)
        S = self.lib.vekRISFSampling(self.g, opt, img)
        out = set_list(S)
        self.lib.vekDestroySet(ctypes.byref(S))
        destroy_image(self.lib, img)
        return out

    def run(self, opt, grey):
        img = image_from_array(self.lib, grey)
        out = self.lib.vekSuperpixelSegmentationByRISF(self.g, opt, img)
        labels = array_from_image(out, self.labels.shape)
        destroy_image(self.lib, out)
        destroy_image(self.lib, img)
        return labels

    def close(self):
        self.lib.vekDestroySuperpixelIGraph(ctypes.byref(self.g))
        destroy_image(self.lib, self.ref)


@pytest.mark.parametrize("path_cost", [ROOT, MEAN, ARC])
@pytest.mark.parametrize("seed_recomp", [MEDOID, CENTROID])
@pytest.mark.parametrize("explicit,thr,permuted", [(False, 0.0, False), (False, 0.6, False), (True, 0.0, False),
                                                   (False, 0.0, True)])
def test_forest_equals_the_model_on_tie_rich_pixel_graphs(lib, path_cost, seed_recomp, explicit, thr, permuted):
    rng = np.random.default_rng(path_cost * 10 + seed_recomp)
    grey = (rng.integers(0, 3, (12, 12)) * 40).astype(np.int32)
    # Pixels numbered in raster order, or in a shuffled order (node i is then some other pixel).
    labels = (rng.permutation(144) if permuted else np.arange(144)).astype(np.int32).reshape(12, 12) + 1
    feats = np.zeros((144, 3), F32)
    feats[labels.ravel() - 1] = np.stack([grey, grey // 2, 80 - grey], -1).reshape(144, 3)
    s = Setup(lib, labels, feats, explicit, 0.5, 2.0)
    opt = s.options(9, 4, 0, thr, GRID, path_cost, seed_recomp)
    sampled = s.sample(opt, grey)
    got = s.run(opt, grey)
    ann = annotation(s.g)
    model = Model(s.neigh, feats, s.pos, s.spsize, labels.ravel(), 0.5, 2.0, path_cost, seed_recomp)
    model.run(sampled, 4, thr)
    np.testing.assert_array_equal(ann["pvalue"], model.pv)
    np.testing.assert_array_equal(ann["root"], model.root)
    np.testing.assert_array_equal(ann["pred"], model.pred)
    np.testing.assert_array_equal(ann["label"], model.label)
    np.testing.assert_array_equal(got.ravel(), np.asarray(model.label)[labels.ravel() - 1])
    lib.vekDestroyISFOptions(ctypes.byref(opt))
    s.close()


@pytest.mark.parametrize("explicit", [True, False])
def test_every_pass_is_a_shortest_path_forest_from_its_roots(lib, explicit):
    """alpha 0: a path's cost is its length between region centres, so after every pass (DVEK passes
    included) each node's value is its shortest distance from the current roots."""
    labels = voronoi_labels((40, 48), 150, 3)
    rng = np.random.default_rng(4)
    grey = rng.integers(0, 256, labels.shape).astype(np.int32)
    feats = float32_means(labels, np.stack([grey, grey // 3], -1))
    for niters in range(1, 5):
        s = Setup(lib, labels, feats, explicit, 0.0, 1.0)
        opt = s.options(12, niters, 0, 0.0, GRID, ROOT, MEDOID)
        s.run(opt, grey)
        ann = annotation(s.g)
        n = len(s.neigh)
        rows, cols, w = [], [], []
        for a, nb in enumerate(s.neigh):
            for b in nb:
                if a != b:
                    rows.append(a)
                    cols.append(b)
                    w.append(float(dist32(s.pos[a], s.pos[b])))
        # Duplicate arcs (a region met from several sides) carry the same weight: keep one.
        arcs = {(a, b): x for a, b, x in zip(rows, cols, w)}
        G = csr_matrix((list(arcs.values()), ([a for a, _ in arcs], [b for _, b in arcs])), shape=(n, n))
        roots = np.flatnonzero(ann["root"] == np.arange(n))
        want = dijkstra(G, directed=True, indices=roots, min_only=True)
        reached = np.isfinite(want)
        np.testing.assert_allclose(ann["pvalue"][reached], want[reached], rtol=1e-12)
        assert (ann["pvalue"][~reached] == DBL_MAX).all()
        lib.vekDestroyISFOptions(ctypes.byref(opt))
        s.close()


# ---- Samplers ------------------------------------------------------------------------------------

def grid_points(labels, n):
    ys, xs = np.nonzero(labels)
    x0, x1, y0, y1 = xs.min(), xs.max(), ys.min(), ys.max()
    base = F32(F32((x1 - x0 + 1) * (y1 - y0 + 1)) / F32(n)) + F32(0.5)
    step = int(math.ceil(np.sqrt(base)))
    half = step // 2
    out = []
    for y in range(y0 + half, y1 - half + 1, step):
        for x in range(x0 + half, x1 - half + 1, step):
            if labels[y, x] > 0:
                out.insert(0, int(labels[y, x]) - 1)
    return out


def hex_points(labels, n):
    ys, xs = np.nonzero(labels)
    x0, x1, y0, y1 = xs.min(), xs.max(), ys.min(), ys.max()
    base = F32(F32((x1 - x0 + 1) * (y1 - y0 + 1)) / F32(n)) + F32(0.5)
    h = int(math.ceil(np.sqrt(base)))
    m = int(math.ceil(F32(h) * F32(1.7320508)))
    o, q = h // 4, m // 4
    out = []
    for xo, yo in ((o, q), (3 * o, 3 * q)):
        for y in range(y0 + yo, y1 - yo + 1, m):
            for x in range(x0 + xo, x1 - xo + 1, h):
                if labels[y, x] > 0:
                    out.insert(0, int(labels[y, x]) - 1)
    return out


@pytest.mark.parametrize("n", [5, 17, 60])
def test_grid_and_hexagonal_samples_equal_numpy_lattices(lib, n):
    labels = voronoi_labels((37, 45), 90, 6)
    labels[:3] = 0
    labels[:, -4:] = 0
    s = Setup(lib, labels, np.zeros((90, 1), F32), True, 0.0, 1.0)
    grey = np.zeros(labels.shape, np.int32)
    img = image_from_array(lib, grey)
    for fn, want in ((lambda: lib.vekRISFGridSampling(s.g, img, n), grid_points(labels, n)),
                     (lambda: lib.vekRISFHexGridSampling(s.g, n), hex_points(labels, n))):
        S = fn()
        assert set_list(S) == want
        assert all(0 <= e < 90 for e in want)
        lib.vekDestroySet(ctypes.byref(S))
    destroy_image(lib, img)
    s.close()


def test_random_samples_are_distinct_and_repeatable(lib):
    labels = voronoi_labels((20, 20), 40, 7)
    s = Setup(lib, labels, np.zeros((40, 1), F32), True, 0.0, 1.0)
    draws = []
    for _ in range(2):
        lib.vekRandomSeed(11)
        S = lib.vekRISFRandomSampling(s.g, 25)
        draws.append(set_list(S))
        lib.vekDestroySet(ctypes.byref(S))
    assert draws[0] == draws[1] and len(set(draws[0])) == 25 and all(0 <= e < 40 for e in draws[0])
    s.close()


def test_geodesic_sampling_picks_the_far_end_of_a_chain_first(lib):
    labels = np.repeat(np.arange(1, 11, dtype=np.int32)[None, :], 2, 0).repeat(3, 1)  # 10 regions in a row
    s = Setup(lib, labels, np.zeros((10, 1), F32), True, 0.0, 1.0)
    img = image_from_array(lib, np.full(labels.shape, 100, np.int32) + labels * 10)
    S = lib.vekRISFGeodesicSampling(s.g, img, 3)
    picks = set_list(S)
    lib.vekDestroySet(ctypes.byref(S))
    # From the middle node (5) the far end is node 0 (farther in colour than node 9 is).
    assert picks[0] == 0 and picks[1] == 9 and len(set(picks)) == 3
    destroy_image(lib, img)
    s.close()


def test_geodesic_sampling_on_a_split_graph_takes_unreached_nodes(lib):
    """Two components: the seeds reach fewer nodes than asked for, the rest come from the other side."""
    labels = np.zeros((4, 9), np.int32)
    labels[:, :4] = np.arange(1, 5).repeat(1)[None, :]
    labels[:, 5:] = np.arange(5, 9)[None, :]
    s = Setup(lib, labels, np.zeros((8, 1), F32), True, 0.0, 1.0)
    img = image_from_array(lib, labels * 20)
    S = lib.vekRISFGeodesicSampling(s.g, img, 7)
    picks = set_list(S)
    lib.vekDestroySet(ctypes.byref(S))
    assert len(picks) == 7 and all(0 <= e < 8 for e in picks)
    destroy_image(lib, img)
    s.close()


def test_duplicates_come_out_in_reverse_order_of_first_appearance(lib):
    S = SetP()
    for e in reversed([4, 2, 4, 7, 2, 0]):
        lib.vekInsertSet(ctypes.byref(S), e)
    lib.vekRISFRemoveDuplicateSeeds(ctypes.byref(S), 8)
    assert set_list(S) == [0, 7, 2, 4]
    lib.vekDestroySet(ctypes.byref(S))


# ---- Through the module --------------------------------------------------------------------------

def astronaut_crop():
    img = pyvek.ReadImageByExt(str(__import__("conftest").ROOT / "data" / "astronaut.png"))
    return img


def test_two_level_risf_on_astronaut():
    img = astronaut_crop()
    h, w = img.ysize, img.xsize
    ref = image(np.arange(1, h * w + 1).reshape(h, w))
    g = pyvek.InitSuperpixelIGraph(ref)
    feats = pyvek.ComputeSuperpixelFeaturesByColorSpaceMean(ref, img, pyvek.LABNorm_CSPACE)
    pyvek.SetSuperpixelIGraphFeatures(g, feats, pyvek.WeightedL2NormPtr(), 0.5, 12.0)
    pyvek.SetSuperpixelIGraphImplicitAdjacency(g, pyvek.Circular(1.0))
    opt = pyvek.InitISFOptions(500, 5, 0, 0.0, pyvek.VEK_ISF_GRID_SAMPLING, pyvek.VEK_ISF_ADD_ROOT_PATHCOST,
                               pyvek.VEK_ISF_MEDOID_SEEDRECOMP)
    first = pyvek.SuperpixelSegmentationByRISF(g, opt, img)
    a = first.AsNumPy()
    k = a.max()
    assert a.min() == 1 and set(np.unique(a)) == set(range(1, k + 1)) and 300 < k <= 600
    four = ndimage.generate_binary_structure(2, 1)
    assert all(ndimage.label(a == l, four)[1] == 1 for l in range(1, k + 1))

    g2 = pyvek.InitSuperpixelIGraph(first)
    f2 = pyvek.ComputeSuperpixelFeaturesByColorSpaceMean(first, img, pyvek.LABNorm_CSPACE)
    pyvek.SetSuperpixelIGraphFeatures(g2, f2, pyvek.WeightedL2NormPtr(), 0.5, 12.0)
    pyvek.SetSuperpixelIGraphExplicitRAG(g2, pyvek.Circular(1.0))
    opt2 = pyvek.InitISFOptions(50, 5, 0, 0.0, pyvek.VEK_ISF_GEODESIC_SAMPLING, pyvek.VEK_ISF_ADD_ROOT_PATHCOST,
                                pyvek.VEK_ISF_MEDOID_SEEDRECOMP)
    b = pyvek.SuperpixelSegmentationByRISF(g2, opt2, img).AsNumPy()
    assert b.min() == 1
    # Each first-level region goes whole into one second-level label ...
    for l in range(1, k + 1):
        assert len(np.unique(b[a == l])) == 1
    # ... and the regions of a second-level label are connected in the region adjacency.
    for m in np.unique(b):
        assert ndimage.label(b == m, four)[1] == 1


def test_variant_without_dvek_on_the_astronaut_pixel_graph(lib):
    lib.vekReadImagePNG.restype = ImageP  # a printf-style path: the name goes in through "%s"
    img = lib.vekReadImagePNG(b"%s", str(__import__("conftest").ROOT / "data" / "astronaut.png").encode())
    h, w = img.contents.ysize, img.contents.xsize
    ref = image_from_array(lib, np.arange(1, h * w + 1).reshape(h, w))
    g = lib.vekInitSuperpixelIGraph(ref)
    M = lib.vekComputeSuperpixelFeaturesByColorSpaceMean(ref, img, pyvek.LABNorm_CSPACE)
    lib.vekSetSuperpixelIGraphFeatures(g, M, ctypes.cast(lib.vekDistance1, ctypes.c_void_p), 0.5, 12.0)
    lib.vekDestroyMatrix(ctypes.byref(M))
    A = lib.vekCircular(1.0)
    lib.vekSetSuperpixelIGraphImplicitAdjacency(g, A)
    opt = lib.vekInitISFOptions(500, 3, 0, 0.0, GRID, ROOT, MEDOID)
    out = lib.vekSuperpixelSegmentationByRISFwithoutDVEK(g, opt, img)
    a = array_from_image(out, (h, w))
    assert a.min() >= 1
    four = ndimage.generate_binary_structure(2, 1)
    assert all(ndimage.label(a == l, four)[1] == 1 for l in np.unique(a))
    for rec, fn in ((out, lib.vekDestroyImage), (img, lib.vekDestroyImage), (ref, lib.vekDestroyImage)):
        fn(ctypes.byref(rec))
    lib.vekDestroyAdjRel(ctypes.byref(A))
    lib.vekDestroyISFOptions(ctypes.byref(opt))
    lib.vekDestroySuperpixelIGraph(ctypes.byref(g))


def test_graph_records_through_the_module():
    labels = voronoi_labels((10, 12), 9, 8)
    g = pyvek.InitSuperpixelIGraph(image(labels))
    assert g.nNodes == 9 and g.alpha == 0.0 and g.beta == 1.0 and g.feats is None
    opt = pyvek.InitISFOptions(4, 2, 1, 0.25, pyvek.VEK_ISF_RANDOM_SAMPLING, pyvek.VEK_ISF_ADD_MEAN_PATHCOST,
                               pyvek.VEK_ISF_CENTROID_SEEDRECOMP)
    assert (opt.nSuperpixels, opt.nIters, opt.nSmoothIters, opt.sampling, opt.pathCost, opt.seedRecomp) == (
        4, 2, 1, 3, 2, 2)
    assert opt.smallSpThreshold == pytest.approx(0.25)


@pytest.mark.parametrize("sampling,path_cost,seed_recomp,message", [
    (0, 1, 1, "Sampling strategy not selected."),
    (1, 0, 1, "Invalid pathCostNodes."),
    (1, 4, 1, "Invalid pathCostNodes."),
    (1, 1, 0, "Invalid seed recomputation method."),
])
def test_bad_options_end_with_the_library_message(sampling, path_cost, seed_recomp, message):
    r = run_python(f"""
        import numpy as np, pyvek
        lab = np.tile(np.repeat(np.arange(1, 9, dtype=np.int32), 4), (16, 1))
        ref = pyvek.CreateImageFromNumPy(lab, False)
        g = pyvek.InitSuperpixelIGraph(ref)
        pyvek.SetSuperpixelIGraphFeatures(g, pyvek.ComputeSuperpixelFeaturesByGeometricCenter(ref),
                                          pyvek.WeightedL2NormPtr(), 1.0, 1.0)
        pyvek.SetSuperpixelIGraphExplicitRAG(g, pyvek.Circular(1.0))
        opt = pyvek.InitISFOptions(3, 3, 0, 0.0, {sampling}, {path_cost}, {seed_recomp})
        pyvek.SuperpixelSegmentationByRISF(g, opt, ref)
    """)
    assert r.returncode == 255 and message in r.stderr, r.stderr
