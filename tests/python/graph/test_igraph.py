"""Image graphs and ISF superpixels through the module: the constructors against numpy (stable
nearest-neighbour orders, touching label pairs), ISF against a plain Python model of its loop with
the library's binary heap on small fixtures full of ties, the geodesic special case against scipy's
Dijkstra, and the drivers on photographs and on a mosaic whose cells are the ground truth, against
scikit-image's SLIC."""
import ctypes
import gc
import math
import re
import sys
import weakref
import zlib

import numpy as np
import pytest
from scipy import ndimage as ndi
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra
from skimage import data, segmentation

import pyvek
from conftest import run_python
from heap_model import BLACK, GRAY, WHITE, Heap
from superpixel_measures import mosaic, quality

F32 = np.float32
DBL_MAX = sys.float_info.max


# ---- Reading the graph record ---------------------------------------------------------------------

class CSet(ctypes.Structure):
    pass


CSet._fields_ = [("elem", ctypes.c_int), ("next", ctypes.POINTER(CSet))]


class CNode(ctypes.Structure):
    _fields_ = [("voxel", ctypes.c_int), ("weight", ctypes.c_float), ("adj", ctypes.POINTER(CSet))]


def ints(ptr, n):
    return np.ctypeslib.as_array((ctypes.c_int * n).from_address(int(ptr))).copy()


def doubles(ptr, n):
    return np.ctypeslib.as_array((ctypes.c_double * n).from_address(int(ptr))).copy()


def maps_of(g):
    n = g.index.n
    return {"label": ints(g.label, n), "root": ints(g.root, n), "pred": ints(g.pred, n),
            "pvalue": doubles(g.pvalue, n)}


def adjacency_of(g):
    """Each node's neighbour set, in list order."""
    nodes = (CNode * g.nnodes).from_address(int(g.node))
    out = []
    for node in nodes:
        elems, s = [], node.adj
        while s:
            elems.append(s.contents.elem)
            s = s.contents.next
        out.append(elems)
    return out


def mimage(features):
    return pyvek.CreateMImageFromNumPy(np.ascontiguousarray(features, np.float32))


def image(values, volume=False):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, np.int32), volume)


def values_of(img):
    return np.asarray(img.AsNumPy()).reshape(-1)


# ---- A plain model of ISF ------------------------------------------------------------------------

def feat_distance(a, b):
    """vekFeatDistance: single-precision squares summed in order, single-precision root."""
    s = F32(0)
    for x, y in zip(a, b):
        d = F32(x) - F32(y)
        s = F32(s + F32(d * d))
    return F32(np.sqrt(s))


def arc_weight(x, beta):
    """x ** beta in double precision; a whole beta up to 64 by repeated squaring (x^12 = x^4 x^8)."""
    if not (0 <= beta <= 64 and beta == int(beta)):
        return x ** beta
    result, n = 1.0, int(beta)
    while n:
        if n & 1:
            result *= x
        n >>= 1
        if n:
            x *= x
    return result


def step_length(d):
    return F32(np.sqrt(F32(sum(int(c) * int(c) for c in d))))


class Graph:
    """An image graph's nodes and neighbours, built from the definitions: IMPLICIT, the relation's
    displacements (origin left out) in their order; EXPLICIT from voxel adjacency, the same nodes
    listed in reverse (head insertion)."""

    def __init__(self, feats, mask, offsets, explicit):
        self.shape = mask.shape  # (z, y, x)
        self.F = np.ascontiguousarray(feats, np.float32).reshape(mask.size, -1)
        self.n = mask.size
        flat = mask.reshape(-1)
        self.voxel = [p for p in range(self.n) if flat[p] > 0]
        self.index = [-1] * self.n
        for s, p in enumerate(self.voxel):
            self.index[p] = s
        self.implicit = not explicit
        self.coords = [self.coord(p) for p in range(self.n)]
        self.nbrs = []
        for p in self.voxel:
            z, y, x = self.coords[p]
            out = []
            for dx, dy, dz in offsets:
                qx, qy, qz = x + dx, y + dy, z + dz
                if 0 <= qx < self.shape[2] and 0 <= qy < self.shape[1] and 0 <= qz < self.shape[0]:
                    t = self.index[(qz * self.shape[1] + qy) * self.shape[2] + qx]
                    if t >= 0:
                        out.append((t, float(step_length((dx, dy, dz)))))
            self.nbrs.append(out[::-1] if explicit else out)

    def coord(self, p):
        zy, x = divmod(p, self.shape[2])
        z, y = divmod(zy, self.shape[1])
        return z, y, x

    def space(self, p, q):
        return step_length([a - b for a, b in zip(self.coords[p], self.coords[q])])


def isf_model(G, seeds, alpha, beta, niters, mean):
    """Maps of ISF on a fresh graph (zeroed maps), step by step as the library defines it."""
    n, nnodes, F, voxel, index = G.n, len(G.voxel), G.F, G.voxel, G.index
    label, root, pred, pvalue = [0] * n, [0] * n, [0] * n, [0.0] * n
    cost = [0.0] * nnodes
    new_seeds, trees, frontier = [], [], []  # sets: the head is element 0
    for s in range(nnodes):
        p = voxel[s]
        pvalue[p], cost[s], pred[p] = DBL_MAX, DBL_MAX, -1
        if seeds[p]:
            new_seeds.insert(0, s)
    k = len(new_seeds)
    seed = list(new_seeds)
    for i, s in enumerate(new_seeds):
        label[voxel[s]] = i + 1
    if niters < 1:
        return dict(label=label, root=root, pred=pred, pvalue=pvalue)
    means = [F[voxel[s]].copy() for s in seed]
    H = Heap(cost)

    def superpixel(p):
        if pvalue[p] == DBL_MAX or not 0 <= root[p] < n:
            return -1
        l = label[root[p]]
        return l - 1 if 1 <= l <= k else -1

    def remove_subtree(t):
        work, front = [t], []
        while work:
            s = work.pop()
            p = voxel[s]
            if H.color[s] == GRAY:
                H.remove_elem(s)
            cost[s] = pvalue[p] = DBL_MAX
            pred[p] = -1
            for u, _ in G.nbrs[s]:
                (work if pred[voxel[u]] == p else front).append(u)
        while front:
            u = front.pop()
            if label[voxel[u]] != 0:
                H.queue(u)

    def remove_trees():
        work, gone = [], []

        def take(s, p):
            cost[s] = pvalue[p] = DBL_MAX
            pred[p] = -1
            work.append(p)

        while trees:
            s = trees.pop(0)
            r = root[voxel[s]]
            rs = index[r] if 0 <= r < n else -1
            if rs < 0 or cost[rs] == DBL_MAX:
                continue
            take(rs, r)
            while work:
                u = work.pop()
                gone.append(u)
                for t, _ in G.nbrs[index[u]]:
                    if cost[t] != DBL_MAX and pred[voxel[t]] == u:
                        take(t, voxel[t])
        met = set()
        for u in gone:
            for t, _ in G.nbrs[index[u]]:
                if cost[t] != DBL_MAX and t not in met:
                    met.add(t)
                    frontier.insert(0, t)

    def centres(spatial):
        m = F.shape[1]
        count, sums, at = [0] * k, [[0.0] * m for _ in range(k)], [[0.0] * 3 for _ in range(k)]
        for p in voxel:
            i = superpixel(p)
            if i < 0:
                continue
            count[i] += 1
            for j in range(m):
                sums[i][j] += float(F[p][j])
            for j, c in enumerate(reversed(G.coords[p])):  # x, y, z
                at[i][j] += c
        rows, at_mean = [np.zeros(m, F32) for _ in range(k)], [None] * k
        for i in range(k):
            if count[i]:
                row = np.array([F32(v / count[i]) for v in sums[i]], F32)
                if spatial:
                    means[i] = row
                rows[i] = row
                at_mean[i] = [F32(v / count[i]) for v in at[i]]

        def dist(i, p):
            if not spatial:
                return feat_distance(rows[i], F[p])
            d = [F32(F32(c) - at_mean[i][j]) for j, c in enumerate(reversed(G.coords[p]))]
            return F32(np.sqrt(F32(F32(F32(d[0] * d[0]) + F32(d[1] * d[1])) + F32(d[2] * d[2]))))

        centre = list(seed)
        best = [dist(i, voxel[seed[i]]) if count[i] else None for i in range(k)]
        for s, p in enumerate(voxel):
            i = superpixel(p)
            if i >= 0:
                d = dist(i, p)
                if d < best[i]:
                    best[i], centre[i] = d, s
        return centre

    def recompute():
        centre = centres(mean)
        feat_sum = space_sum = 0.0
        for p in voxel:
            i = superpixel(p)
            if i >= 0:
                q = voxel[seed[i]]
                feat_sum += float(feat_distance(F[p], F[q]))
                space_sum += float(G.space(p, q))
        feat_limit = F32(np.sqrt(F32(F32(feat_sum) / F32(nnodes))))
        space_limit = F32(np.sqrt(F32(F32(space_sum) / F32(nnodes))))
        for i in range(k):
            o, c = voxel[seed[i]], voxel[centre[i]]
            if feat_distance(F[o], F[c]) > feat_limit or G.space(o, c) > space_limit:
                seed[i] = centre[i]
                new_seeds.insert(0, centre[i])
                trees.insert(0, centre[i])

    for it in range(niters):
        if trees:
            remove_trees()
        while new_seeds:
            s = new_seeds.pop(0)
            p = voxel[s]
            if (label[p] != 0) if mean else (label[p] > 0):
                pvalue[p] = cost[s] = 0.0
                root[p], pred[p] = p, -1
                H.queue(s)
        while frontier:
            s = frontier.pop(0)
            if H.color[s] == WHITE:
                H.queue(s)
        while H.node:
            s = H.remove()
            p, vs = voxel[s], cost[s]
            pvalue[p] = vs
            if vs == DBL_MAX:
                continue
            for t, length in G.nbrs[s]:
                if H.color[t] == BLACK:
                    continue
                q = voxel[t]
                if mean:
                    anchor = means[label[p] - 1] if 1 <= label[p] <= k else None
                else:
                    anchor = F[root[p]]
                w = math.inf if anchor is None else arc_weight(alpha * float(feat_distance(anchor, F[q])), beta)
                offered = vs + w + length
                if offered < cost[t]:
                    cost[t] = offered
                    root[q], label[q], pred[q] = root[p], label[p], p
                    H.queue(t)
                elif pred[q] == p and (offered > cost[t] or (label[p] != label[q] and
                                                             (not G.implicit or label[q] != 0))):
                    remove_subtree(t)
                    if mean and H.color[s] != GRAY:
                        H.queue(s)
        H.reset()
        if it + 1 < niters:
            recompute()
    return dict(label=label, root=root, pred=pred, pvalue=pvalue)


def offsets_of(A):
    return [(A[i][0], A[i][1], A[i][2]) for i in range(1, A.n)]


def tie_rich_fixture(rng, shape=(1, 20, 20), bands=2, levels=3):
    """Few feature levels (many equal costs), a mask with holes and a walled-off corner without seeds."""
    feats = rng.integers(0, levels, shape + (bands,)).astype(np.float32)
    mask = (rng.random(shape) > 0.1).astype(np.int32)
    mask[..., :6, 5] = 0
    mask[..., 5, :6] = 0
    mask[..., 0, 0] = -4
    seeds = np.zeros(shape, np.int32)
    free = np.argwhere((mask > 0) & ~((np.indices(shape)[1] < 6) & (np.indices(shape)[2] < 6)))
    for z, y, x in free[rng.choice(len(free), 7, replace=False)]:
        seeds[z, y, x] = 3
    return feats, mask, seeds


# ---- ISF against the model -------------------------------------------------------------------------

@pytest.mark.parametrize("mean", [False, True], ids=["root", "mean"])
@pytest.mark.parametrize("niters", [1, 3])
@pytest.mark.parametrize("graph", ["4-implicit", "8-implicit", "4-explicit", "6-implicit volume"])
def test_isf_equals_the_model_of_its_loop(graph, niters, mean):
    rng = np.random.default_rng(zlib.crc32(f"{graph} {niters} {mean}".encode()))
    volume = graph.endswith("volume")
    feats, mask, seeds = tie_rich_fixture(rng, (3, 9, 8) if volume else (1, 20, 20))
    if volume:
        A = pyvek.Spheric(1.0)
    else:
        feats, mask, seeds = feats[0], mask[0], seeds[0]
        A = pyvek.Circular(1.5 if graph.startswith("8") else 1.0)
    explicit = graph.endswith("explicit")
    def make():
        return (pyvek.ExplicitIGraph if explicit else pyvek.ImplicitIGraph)(
            mimage(feats), image(mask, volume), *((None, A) if explicit else (A,)))

    g = make()
    G = Graph(feats, mask.reshape((-1,) + mask.shape[-2:]), offsets_of(A), explicit)
    if explicit:
        assert adjacency_of(g) == [[t for t, _ in nb] for nb in G.nbrs]
    for alpha, beta in [(1.0, 1.0), (0.5, 2.0), (0.12, 12.0), (0.3, 2.5)]:
        run = pyvek.IGraphISF_Mean if mean else pyvek.IGraphISF_Root
        assert run(g, image(seeds, volume), alpha, beta, niters) == niters
        want = isf_model(G, seeds.reshape(-1), alpha, beta, niters, mean)
        got = maps_of(g)
        for name in ("label", "root", "pred", "pvalue"):
            np.testing.assert_array_equal(got[name], want[name], err_msg=f"{name}, alpha {alpha}, beta {beta}")
        # The map images read the same maps.
        np.testing.assert_array_equal(values_of(pyvek.IGraphLabel(g)), want["label"])
        np.testing.assert_array_equal(values_of(pyvek.IGraphRoot(g)), want["root"])
        pv = np.array(want["pvalue"])
        expected = np.where(pv >= 2**31, 2**31 - 1, np.trunc(pv)).astype(np.int64)
        np.testing.assert_array_equal(values_of(pyvek.IGraphPathValue(g)), expected)
        g = make()


def test_isf_on_knn_graphs_keeps_its_forest_consistent():
    rng = np.random.default_rng(4)
    feats = rng.integers(0, 6, (12, 11, 3)).astype(np.float32)
    mask = (rng.random((12, 11)) > 0.15).astype(np.int32)
    g = pyvek.KnnIGraph(mimage(feats), image(mask), 6)
    seeds = np.zeros((12, 11), np.int32)
    seeds[np.nonzero(mask)[0][::17], np.nonzero(mask)[1][::17]] = 1
    for run in (pyvek.IGraphISF_Root, pyvek.IGraphISF_Mean):
        assert run(g, image(seeds), 0.5, 2.0, 3) == 3
        m = maps_of(g)
        nodes = np.flatnonzero(mask.reshape(-1) > 0)
        reached = nodes[m["pvalue"][nodes] < DBL_MAX]
        k = int(seeds.sum())
        assert np.all((m["label"][reached] >= 1) & (m["label"][reached] <= k))
        assert np.all(m["label"][reached] == m["label"][m["root"][reached]])
        roots = reached[m["pred"][reached] == -1]
        assert np.all(m["pvalue"][roots] == 0) and np.all(m["root"][roots] == roots)
        inner = reached[m["pred"][reached] != -1]
        assert np.all(m["pvalue"][m["pred"][inner]] <= m["pvalue"][inner])


# ---- The geodesic special case ---------------------------------------------------------------------

@pytest.mark.parametrize("radius", [1.0, 1.5])
def test_isf_without_feature_term_is_dijkstra_from_the_seeds(radius):
    rng = np.random.default_rng(9)
    ys, xs = 23, 31
    feats = rng.random((ys, xs, 3)).astype(np.float32)
    mask = (rng.random((ys, xs)) > 0.2).astype(np.int32)
    nodes = np.flatnonzero(mask.reshape(-1))
    seed_voxels = rng.choice(nodes, 9, replace=False)
    seeds = np.zeros(ys * xs, np.int32)
    seeds[seed_voxels] = 1
    A = pyvek.Circular(radius)
    g = pyvek.ImplicitIGraph(mimage(feats), image(mask), A)
    assert pyvek.IGraphISF_Root(g, image(seeds.reshape(ys, xs)), 0.0, 1.0, 1) == 1
    # The grid graph over the mask: steps of length 1 and, diagonally, sqrt(2) in single precision.
    index = -np.ones(ys * xs, np.int64)
    index[nodes] = np.arange(len(nodes))
    rows, cols, weights = [], [], []
    for dx, dy, _ in offsets_of(A):
        for p in nodes:
            y, x = divmod(p, xs)
            if 0 <= x + dx < xs and 0 <= y + dy < ys and index[p + dy * xs + dx] >= 0:
                rows.append(index[p])
                cols.append(index[p + dy * xs + dx])
                weights.append(float(np.sqrt(F32(dx * dx + dy * dy))))
    W = coo_matrix((weights, (rows, cols)), shape=(len(nodes),) * 2).tocsr()
    expected = dijkstra(W, indices=index[seed_voxels], min_only=True)
    got = maps_of(g)["pvalue"][nodes]
    reached = np.isfinite(expected)
    assert np.all(got[~reached] == DBL_MAX)
    if radius == 1.0:
        np.testing.assert_array_equal(got[reached], expected[reached])
    else:
        np.testing.assert_allclose(got[reached], expected[reached], rtol=1e-9)
    assert reached.sum() > 0.9 * len(nodes)


# ---- Constructors ----------------------------------------------------------------------------------

def test_knn_sets_follow_a_stable_argsort_of_the_distances():
    rng = np.random.default_rng(2)
    feats = rng.integers(0, 4, (6, 7, 2)).astype(np.float32)
    mask = (rng.random((6, 7)) > 0.3).astype(np.int32)
    nodes = np.flatnonzero(mask.reshape(-1))
    X = feats.reshape(-1, 2)[nodes]
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1, dtype=np.float32), dtype=np.float32)
    for K in (1, 5, len(nodes) - 1, len(nodes) + 3):
        kept = K if K < len(nodes) - 1 else len(nodes) - 2
        adj = adjacency_of(pyvek.KnnIGraph(mimage(feats), image(mask), K))
        for s in range(len(nodes)):
            order = [t for t in np.argsort(D[s], kind="stable") if t != s]
            assert adj[s] == order[:kept], (K, s)


def test_region_adjacency_equals_the_touching_label_pairs():
    rng = np.random.default_rng(8)
    pts = rng.uniform(0, 25, (30, 2))
    yy, xx = np.mgrid[:24, :26]
    labels = (((yy[..., None] - pts[:, 0]) ** 2 + (xx[..., None] - pts[:, 1]) ** 2).argmin(-1) + 1).astype(np.int32)
    # One node per label except label 5 (no node: no arcs); label 3 has two, the later one stands.
    mask = np.zeros_like(labels)
    for l in np.unique(labels):
        if l != 5:
            mask.reshape(-1)[np.flatnonzero(labels.reshape(-1) == l)[0]] = 1
    mask.reshape(-1)[np.flatnonzero(labels.reshape(-1) == 3)[-1]] = 1
    A = pyvek.Circular(1.0)
    g = pyvek.ExplicitIGraph(mimage(np.zeros((24, 26, 1))), image(mask), image(labels), A)
    nodes = np.flatnonzero(mask.reshape(-1))
    label_of_node = labels.reshape(-1)[nodes]
    pairs = set()
    for s, adj in enumerate(adjacency_of(g)):
        assert len(set(adj)) == len(adj)
        pairs |= {(label_of_node[s], label_of_node[t]) for t in adj}
    touching = set()
    for a, b in [(labels[:, :-1], labels[:, 1:]), (labels[:-1, :], labels[1:, :])]:
        diff = a != b
        touching |= set(zip(a[diff].tolist(), b[diff].tolist())) | set(zip(b[diff].tolist(), a[diff].tolist()))
    touching = {(a, b) for a, b in touching if 5 not in (a, b)}
    assert pairs == touching
    # The first node of label 3 stands for nothing.
    assert adjacency_of(g)[list(label_of_node).index(3)] == []


def test_spatial_graphs_keep_their_relation_alive():
    feats = np.arange(30, dtype=np.float32).reshape(5, 6, 1) % 7
    mask = np.ones((5, 6), np.int32)
    made = []
    for make, extra in ((pyvek.SpatialKnnIGraph, 3), (pyvek.SpatialIGraph, 2.5)):
        A = pyvek.Circular(1.5)
        ref = weakref.ref(A)
        g = make(mimage(feats), image(mask), A, extra)
        del A
        gc.collect()
        assert ref() is not None
        assert g.A.n == 9
        made.append((g, ref))
    g, ref = made.pop()
    del g
    made.clear()
    gc.collect()
    assert ref() is None
    # Explicit graphs with a centre set and weights read through the module.
    g = pyvek.ImplicitIGraph(mimage(feats), None, pyvek.Circular(1.0))
    pyvek.IGraphISF_Root(g, image(np.eye(5, 6, dtype=np.int32)), 1.0, 1.0, 1)
    centres = pyvek.SuperpixelCenterSetFromIGraph(g)
    roots = []
    while centres is not None:
        roots.append(centres.elem)
        centres = centres.next
    assert roots == [4 * 6 + 4, 3 * 6 + 3, 2 * 6 + 2, 6 + 1, 0]
    assert np.all(np.asarray(pyvek.IGraphWeight(g).AsNumPy()) == 0)


# ---- Drivers ---------------------------------------------------------------------------------------

def colour_image(rgb):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(rgb, np.int32), False)


@pytest.mark.parametrize("name", ["astronaut", "coffee"])
def test_drivers_give_about_the_superpixels_asked_for(name):
    rgb = getattr(data, name)()[::2, ::2]
    img = colour_image(rgb)
    N = 150
    lab = values_of(pyvek.Extract_ISF_MIX_ROOT_Superpixels(img, N, 0.12, 12, 3, 0))
    k = lab.max()
    assert lab.min() == 1 and len(np.unique(lab)) == k
    assert 0.5 * N <= k <= 1.5 * N
    np.testing.assert_array_equal(values_of(pyvek.Extract_ISF_MIX_ROOT_Superpixels(img, N, 0.12, 12, 3, 0)), lab)
    # Smoothing renumbers by size: label 1 is the largest region, and each label one region.
    smooth = values_of(pyvek.Extract_ISF_MIX_MEAN_Superpixels(img, N, 0.12, 12, 3, 2)).reshape(rgb.shape[:2])
    sizes = np.bincount(smooth.reshape(-1))[1:]
    assert smooth.min() == 1 and np.all(sizes > 0) and 0.5 * N <= len(sizes) <= 1.5 * N
    assert sizes.argmax() == 0
    for l in range(1, smooth.max() + 1):
        assert ndi.label(smooth == l, structure=np.ones((3, 3)))[1] == 1


def test_isf_superpixels_against_slic_on_a_mosaic():
    img, gt = mosaic()
    lab = values_of(pyvek.Extract_ISF_MIX_ROOT_Superpixels(colour_image(img), 200, 0.12, 12, 10, 0)).reshape(gt.shape)
    k = len(np.unique(lab))
    n = k
    while True:
        ref = segmentation.slic(img, n_segments=n, compactness=10, start_label=1)
        if len(np.unique(ref)) >= k:
            break
        n += max(1, n // 10)
    vek_br, vek_cue, vek_asa = quality(lab, gt)
    ref_br, ref_cue, ref_asa = quality(ref, gt)
    assert vek_br >= ref_br
    # The root variant moves each seed to the node of its superpixel's mean colour, which in a
    # textured cell can lie anywhere in it; superpixels of flat cells then grow over borders between
    # cells of like colour, so that some pixels more than SLIC's compact cells fall outside their
    # best cell.
    assert vek_cue <= ref_cue + 0.05
    assert vek_asa >= ref_asa - 0.05


# ---- Nodes and index -----------------------------------------------------------------------------

def numbered_graphs():
    """Graphs of an 8 x 4 image: implicit and explicit over a mask that leaves voxel 3 out (31 nodes,
    voxel p > 3 is node p - 1), and implicit over every voxel (32 nodes)."""
    feats = (np.arange(32) % 5).astype(np.float32).reshape(4, 8, 1)
    mask = np.ones((4, 8), np.int32)
    mask[0, 3] = 0
    A = pyvek.Circular(1.0)
    return {"implicit": pyvek.ImplicitIGraph(mimage(feats), image(mask), A),
            "explicit": pyvek.ExplicitIGraph(mimage(feats), image(mask), None, A),
            "every voxel": pyvek.ImplicitIGraph(mimage(feats), None, A)}


def index_with(g, **values):
    """The graph's index as an array, voxel v{p} given the value named for it."""
    idx = np.asarray(g.index.AsNumPy()).copy()
    for name, v in values.items():
        idx.flat[int(name[1:])] = v
    return idx


def walks_of(g):
    """What the module's entries that read the nodes and the index give on g: both ISF variants'
    labels, the node weights as an image and the centre set."""
    seeds = image(np.eye(4, 8, dtype=np.int32) + np.eye(4, 8, 4, dtype=np.int32))
    out = []
    for isf in (pyvek.IGraphISF_Root, pyvek.IGraphISF_Mean):
        isf(g, seeds, 1.0, 1.0, 3)
        out.append(values_of(pyvek.IGraphLabel(g)).tolist())
    out.append(values_of(pyvek.IGraphWeight(g)).tolist())
    centres, S = [], pyvek.SuperpixelCenterSetFromIGraph(g)
    while S is not None:
        centres.append(S.elem)
        S = S.next
    return out + [centres]


FROM = "in method 'Image_FromNumPy', the record is member 'index' of an image graph, and the values would leave its"
SET = "in method 'Image___setitem__', the record is member 'index' of an image graph, and the values would leave its"
GRAPH = "the image graph's"

# Changes from Python that would leave a graph's nodes and index disagreeing: (what, graphs it
# applies to, the change, the message's lead, why), `s(p)` in the why being the node of voxel p and
# `n` the node count before the change.
CHANGES = [
    ("a node past the nodes", None, lambda g: g.index.FromNumPy(index_with(g, v9=40)),
     FROM, "node {s9} stands for voxel 9, which maps to 40"),
    ("a node far past the nodes", None, lambda g: g.index.FromNumPy(index_with(g, v9=100000)),
     FROM, "node {s9} stands for voxel 9, which maps to 100000"),
    ("no node for a node's voxel", None, lambda g: g.index.FromNumPy(index_with(g, v9=-1)),
     FROM, "node {s9} stands for voxel 9, which maps to -1"),
    ("two node voxels swapped", None, lambda g: g.index.FromNumPy(index_with(g, v9=g.index[20], v20=g.index[9])),
     FROM, "node {s9} stands for voxel 9, which maps to {s20}"),
    ("a voxel off the graph given a node past the nodes", "masked", lambda g: g.index.FromNumPy(index_with(g, v3=40)),
     FROM, "voxel 3 maps to node 40, outside \\[0, 31\\)"),
    ("a voxel off the graph given a negative number", "masked", lambda g: g.index.FromNumPy(index_with(g, v3=-5)),
     FROM, "voxel 3 maps to node -5, outside \\[0, 31\\)"),
    ("a voxel off the graph given another voxel's node", "masked",
     lambda g: g.index.FromNumPy(index_with(g, v3=5)), FROM, "voxel 3 maps to node 5, whose voxel is 6"),
    ("colours whose first band has a node past the nodes", None,
     lambda g: g.index.FromNumPy(np.repeat(index_with(g, v9=40)[..., None], 3, axis=2)),
     FROM, "node {s9} stands for voxel 9, which maps to 40"),
    ("one voxel written past the nodes", None, lambda g: g.index.__setitem__(9, (40,)),
     SET, "node {s9} stands for voxel 9, which maps to 40"),
    ("one voxel written with another voxel's node", None, lambda g: g.index.__setitem__(9, (g.index[20],)),
     SET, "node {s9} stands for voxel 9, which maps to {s20}"),
    ("an index image past the nodes", None, lambda g: setattr(g, "index", image(index_with(g, v9=40))),
     "in method 'IGraph_index_set', member 'index' would leave " + GRAPH, "node {s9} stands for voxel 9, which maps to 40"),
    ("a node count short of the index", None, lambda g: setattr(g, "nnodes", g.nnodes - 1),
     "in method 'IGraph_nnodes_set', nnodes = {n1} would leave " + GRAPH, "voxel 31 maps to node {n1}, outside \\[0, {n1}\\)"),
    ("no nodes", None, lambda g: setattr(g, "node", None),
     "in method 'IGraph_node_set', member 'node' would leave " + GRAPH, "{n} nodes without their records"),
]


@pytest.mark.parametrize("kind", ["implicit", "explicit", "every voxel"])
def test_changes_that_disagree_with_the_nodes_are_refused_and_change_nothing(kind):
    g = numbered_graphs()[kind]
    before = walks_of(numbered_graphs()[kind])
    idx, n, node = np.asarray(g.index.AsNumPy()).copy(), g.nnodes, int(g.node)
    names = {f"s{p}": int(idx.flat[p]) for p in (9, 20)} | {"n": n, "n1": n - 1}
    for what, only, change, lead, why in CHANGES:
        if only == "masked" and kind == "every voxel":
            continue
        message = re.escape(lead.format(**names)) + " nodes and index disagreeing: " + why.format(**names) + "$"
        with pytest.raises(ValueError, match="^" + message):
            change(g)
        # Nothing changed: the graph is as its constructor made it and the walks give what they did.
        assert np.array_equal(np.asarray(g.index.AsNumPy()), idx) and (g.nnodes, int(g.node)) == (n, node), what
        assert g.index.Cb is None, what
    assert walks_of(g) == before
    # What keeps them in agreement passes: the same values, a voxel written with its own node, the same
    # count, an index image of the same values.
    g.index.FromNumPy(idx)
    g.index[9] = (int(idx.flat[9]),)
    g.nnodes = n
    g.index = image(idx)
    assert walks_of(g) == before


def bounding_box(x, y):
    """The box of voxel (x, y) alone."""
    bb = pyvek.BoundingBox()
    bb.begin.x, bb.begin.y, bb.end.x, bb.end.y = x, y, x, y
    return bb


INDEX = "the record is member 'index' of an image graph, and "
VALUES = INDEX + "the values would leave its nodes and index disagreeing: "
UNUSABLE = " would leave the image graph unusable: "
POINTS_INTO = "points into member 'index' of an image graph, whose values the call would write unchecked: give a copy"

# Every other path from Python that writes a graph's index image, changes its sizes or sets a member
# of the graph: (what, the graphs it applies to (a kind, "masked", or None for all), the change, the
# message after "in method '" as a regular expression over `s9`, the node of voxel 9). Voxel 9 is
# (1, 1) and a node of every graph; voxel 3 is off the masked ones. A library function writes a copy
# of the index, whose values are refused as a voxel's own are.
OTHER_CHANGES = [
    ("Image.SetValue", None, lambda g, _: g.index.SetValue(40),
     "Image_SetValue', " + VALUES + "node 0 stands for voxel 0, which maps to 40"),
    ("Image.SetList", None, lambda g, _: g.index.SetList([9], 40),
     "Image_SetList', " + VALUES + "node {s9} stands for voxel 9, which maps to 40"),
    ("SetImage", None, lambda g, _: pyvek.SetImage(g.index, 7),
     "SetImage', " + VALUES + "node 0 stands for voxel 0, which maps to 7"),
    ("DrawSeeds", None, lambda g, _: pyvek.DrawSeeds(g.index, pyvek.CreateLabeledSetFromCoord(
        np.array([9], np.int32), np.array([5], np.int32))),
     "DrawSeeds', " + VALUES + "node {s9} stands for voxel 9, which maps to \\d+"),
    ("FillBoundingBoxInImage", None, lambda g, _: pyvek.FillBoundingBoxInImage(g.index, bounding_box(1, 1), 40),
     "FillBoundingBoxInImage', " + VALUES + "node {s9} stands for voxel 9, which maps to 40"),
    # (The library refuses the negative labels of the masked graphs' index by its own error.)
    ("SelectRegionsInAreaIntervalInplace", "every voxel",
     lambda g, _: pyvek.SelectRegionsInAreaIntervalInplace(g.index, 2, 9),
     "SelectRegionsInAreaIntervalInplace', " + VALUES + "node 1 stands for voxel 1, which maps to 0"),
    ("ImageFillPath", None, lambda g, _: pyvek.ImageFillPath(g.index, [[9]], 40),
     "ImageFillPath', " + VALUES + "node {s9} stands for voxel 9, which maps to 40"),
    ("ImageFillVoxelArray", None,
     lambda g, _: pyvek.ImageFillVoxelArray(g.index, pyvek.CreateVoxelArrayFromNumPy(np.array([[1, 1]])), 40),
     "ImageFillVoxelArray', " + VALUES + "node {s9} stands for voxel 9, which maps to 40"),
    # A scene written from an image with negative values shifts the image it writes.
    ("WriteImageByExt", "masked", lambda g, path: pyvek.WriteImageByExt(g.index, str(path / "index.scn")),
     "WriteImageByExt', " + VALUES + "node 0 stands for voxel 0, which maps to 1"),
    ("Image.Write", "masked", lambda g, path: g.index.Write(str(path / "index.scn")),
     "Image_Write', " + VALUES + "node 0 stands for voxel 0, which maps to 1"),
    ("Image.n", None, lambda g, _: setattr(g.index, "n", 31),
     "Image_n_set', " + INDEX + "n = 31 would leave it unusable: its sizes 8 x 4 x 1 do not give its 31 voxels"),
    ("Image.xsize", None, lambda g, _: setattr(g.index, "xsize", 4),
     "Image_xsize_set', " + INDEX + "xsize = 4 would leave it unusable: its sizes 4 x 4 x 1 do not give its 32 voxels"),
    ("Image.ysize", None, lambda g, _: setattr(g.index, "ysize", 2),
     "Image_ysize_set', " + INDEX + "ysize = 2 would leave it unusable: its sizes 8 x 2 x 1 do not give its 32 voxels"),
    ("Image.zsize", None, lambda g, _: setattr(g.index, "zsize", 0),
     "Image_zsize_set', " + INDEX + "zsize = 0 would leave it unusable: its sizes 8 x 4 x 0 do not give its 32 voxels"),
    ("Image.val", None, lambda g, _: setattr(g.index, "val", None),
     "Image_val_set', " + INDEX + "member 'val' would leave it unusable: 32 voxels without their arrays"),
    ("Image.tby", None, lambda g, _: setattr(g.index, "tby", None),
     "Image_tby_set', " + INDEX + "member 'tby' would leave it unusable: 32 voxels without their arrays"),
    # The index reached through another record that refers to it is the same record.
    ("Image.SetValue through a forest's image", None,
     lambda g, _: pyvek.CreateImageForest(g.index, pyvek.Circular(1.0)).img.SetValue(40),
     "Image_SetValue', " + VALUES + "node 0 stands for voxel 0, which maps to 40"),
    ("SetImage through a forest's image", None,
     lambda g, _: pyvek.SetImage(pyvek.CreateImageForest(g.index, pyvek.Circular(1.0)).img, 7),
     "SetImage', " + VALUES + "node 0 stands for voxel 0, which maps to 7"),
    ("a refill of another size through a forest's image", None,
     lambda g, _: pyvek.CreateImageForest(g.index, pyvek.Circular(1.0)).img.FromNumPy(np.zeros((3, 3), np.int32)),
     "Image_FromNumPy', the record is member 'index' of another record, which relies on its size \\(32 voxels\\): "
     "a refill of another size is refused"),
    # A library entry that writes numbers through a pointer given one into the index's values.
    ("MaxAdjShifts", None, lambda g, _: pyvek.MaxAdjShifts(pyvek.Circular(1.5), g.index.val, g.index.val, g.index.val),
     "MaxAdjShifts', argument 2 \\(dx\\) " + POINTS_INTO),
    ("ObjectBorderBitMap", None,
     lambda g, _: pyvek.ObjectBorderBitMap(image(np.ones((3, 3))), pyvek.Circular(1.0), g.index.val),
     "ObjectBorderBitMap', argument 3 \\(n_border_spels\\) " + POINTS_INTO),
    ("CalcGrayImageHistForLabels", None,
     lambda g, _: pyvek.CalcGrayImageHistForLabels(g.index, g.index, 4, 40, True, g.index.val),
     "CalcGrayImageHistForLabels', argument 6 \\(n_hists_out\\) " + POINTS_INTO),
    ("IGraph.index", None, lambda g, _: setattr(g, "index", None),
     "IGraph_index_set', member 'index'" + UNUSABLE + "no index image"),
    ("IGraph.label", None, lambda g, _: setattr(g, "label", None),
     "IGraph_label_set', member 'label'" + UNUSABLE + "voxels without their features or maps"),
    ("IGraph.feat", None, lambda g, _: setattr(g, "feat", None),
     "IGraph_feat_set', member 'feat'" + UNUSABLE + "voxels without their features or maps"),
    ("IGraph.pvalue", None, lambda g, _: setattr(g, "pvalue", None),
     "IGraph_pvalue_set', member 'pvalue'" + UNUSABLE + "voxels without their features or maps"),
    ("IGraph.A", "implicit", lambda g, _: setattr(g, "A", None),
     "IGraph_A_set', member 'A'" + UNUSABLE + "an implicit graph without its relation"),
    ("IGraph.type", "explicit", lambda g, _: setattr(g, "type", chr(2)),
     "IGraph_type_set', type = 2" + UNUSABLE + "an implicit graph without its relation"),
    ("IGraph.nfeats", None, lambda g, _: setattr(g, "nfeats", -1),
     "IGraph_nfeats_set', nfeats = -1" + UNUSABLE + "a negative feature count"),
]


def graph_state(g):
    """What none of the refused changes may alter: the index's values, sizes and planes, the graph's
    counts and kind, and where each member points."""
    def address(value):
        return None if value is None else int(value.this if hasattr(value, "this") else value)

    members = ("node", "index", "feat", "label", "marker", "root", "pred", "pvalue", "A")
    return (values_of(g.index).tolist(), (g.index.xsize, g.index.ysize, g.index.zsize, g.index.n),
            g.index.Cb is None and g.index.Cr is None, g.nnodes, g.nfeats, g.type,
            [address(getattr(g, m)) for m in members])


@pytest.mark.parametrize("kind", ["implicit", "explicit", "every voxel"])
def test_writes_size_changes_and_members_that_would_break_a_graph_are_refused(kind, tmp_path):
    g = numbered_graphs()[kind]
    before = walks_of(numbered_graphs()[kind])
    state = graph_state(g)
    idx = np.asarray(g.index.AsNumPy()).copy()
    names = {"s9": int(idx.flat[9])}
    masked = kind != "every voxel"
    for what, only, change, message in OTHER_CHANGES:
        if only not in (None, kind) and not (only == "masked" and masked):
            continue
        with pytest.raises(ValueError, match="^in method '" + message.format(**names) + "$"):
            change(g, tmp_path)
        assert graph_state(g) == state, what
    # The graph entries still walk it as its constructor made it.
    assert walks_of(g) == before
    # What keeps the graph usable passes: values a write leaves as they were (its voxels' own nodes,
    # chroma planes given to the index), sizes set to what they are, a scene without negative values.
    g.index.SetList([9], names["s9"])
    pyvek.ImageFillPath(g.index, [[9]], names["s9"])
    g.index.xsize, g.index.n = 8, 32
    if not masked:
        pyvek.WriteImageByExt(g.index, str(tmp_path / "whole.scn"))
        assert values_of(pyvek.ReadImageByExt(str(tmp_path / "whole.scn"))).tolist() == idx.ravel().tolist()
    assert graph_state(g) == state
    pyvek.SetCbCr(g.index, 128)
    assert pyvek.IsColorImage(g.index) and np.array_equal(np.asarray(g.index.AsNumPy())[..., 0], idx)
    assert walks_of(g) == before


def test_a_graph_being_put_together_takes_its_members_in_any_order():
    # A record the library cannot use yet has nothing to keep usable: its kind, counts and members
    # are set one by one (the library's entries refuse it until it is whole).
    g = pyvek.IGraph()
    g.type, g.nfeats, g.A = chr(2), 1, pyvek.Circular(1.0)
    g.index = image(np.full((2, 2), -1))
    g.index = None
    assert (g.type, g.nfeats, g.index) == (chr(2), 1, None) and g.A.n == 5


# ---- Errors ----------------------------------------------------------------------------------------

def test_bad_input_ends_with_the_librarys_messages():
    cases = [
        ("pyvek.Extract_ISF_MIX_MEAN_Superpixels(None, 10, 0.12, 12, 2, 0)",
         "vekExtract_ISF_MIX_MEAN_Superpixels: \nImage is NULL"),
        ("pyvek.IGraphISF_Mean(pyvek.IGraph(), None, 1.0, 1.0, 1)",
         "vekIGraphISF_Mean: \nImage graph's index image is NULL"),
    ]
    for code, message in cases:
        result = run_python("import pyvek\n" + code)
        assert result.returncode == 255, result.stderr
        assert f"Error in {message}" in result.stderr
