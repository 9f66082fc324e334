"""Max-flow graph and graph cut against PyMaxflow (the same augmenting-path algorithm): flows and
labels on random graphs, the builders' capacities against numpy, cut capacities on image graphs,
and the module's graph-cut entries."""
import ctypes
from ctypes import POINTER, c_double, c_float, c_int, c_void_p

import maxflow
import numpy as np
import pytest
from skimage import filters

import pyvek
from vek_ctypes import ImageP, LabeledSetP, MImageP, image_from_array, labeled_set, library, mimage_from_array

FLT_MAX = float(np.finfo(np.float32).max)


class Arc(ctypes.Structure):
    _fields_ = [("head", c_void_p), ("next", c_void_p), ("sister", c_void_p), ("r_cap", c_float)]


class Node(ctypes.Structure):
    _fields_ = [("first", c_void_p), ("parent", c_void_p), ("next", c_void_p), ("ts", c_int), ("dist", c_int),
                ("is_sink", c_int), ("tr_cap", c_float), ("index", c_int)]


class Graph(ctypes.Structure):
    _fields_ = [("nodes", POINTER(Node)), ("arcs", POINTER(Arc)), ("orphan_first", c_void_p),
                ("orphan_last", c_void_p), ("narcs", c_int), ("maxarcs", c_int), ("nnodes", c_int),
                ("maxnodes", c_int), ("nruns", c_int), ("time", c_int), ("queue_first", c_void_p * 2),
                ("queue_last", c_void_p * 2), ("flow", c_float)]


GraphP = POINTER(Graph)
SIGNATURES = {
    "vekCreateMaxflowGraph": (GraphP, [c_int, c_int]),
    "vekDestroyMaxflowGraph": (None, [POINTER(GraphP)]),
    "vekAddNodeMaxflow": (None, [GraphP]),
    "vekAddEdgeMaxflow": (None, [GraphP, c_int, c_int, c_float, c_float]),
    "vekAddTWeightsMaxflow": (None, [GraphP, c_int, c_float, c_float]),
    "vekMaxflow": (c_float, [GraphP]),
    "vekOptimumPathMaxflow": (c_float, [GraphP, ImageP]),
    "vekMaxflowNodeLabel": (c_int, [GraphP, c_int]),
    "vekMaxflowGraphFromGradient": (GraphP, [ImageP, LabeledSetP, c_int]),
    "vekMaxflowGraphFromMImage": (GraphP, [MImageP, LabeledSetP, c_int]),
    "vekMaxflowGraphWithObjmap": (GraphP, [MImageP, ImageP, LabeledSetP, c_float, c_int]),
    "vekMaxflowGraphFromMImageProb": (GraphP, [MImageP, ImageP, c_void_p, c_void_p, c_double]),
    "vekCreateImage": (ImageP, [c_int, c_int, c_int]),
    "vekDestroyImage": (None, [POINTER(ImageP)]),
    "vekCreateMImage": (MImageP, [c_int, c_int, c_int, c_int]),
    "vekDestroyMImage": (None, [POINTER(MImageP)]),
    "vekCreateFImage": (c_void_p, [c_int, c_int, c_int]),
    "vekDestroyFImage": (None, [POINTER(c_void_p)]),
    "vekInsertLabeledSet": (None, [POINTER(LabeledSetP), c_int, c_int]),
    "vekDestroyLabeledSet": (None, [POINTER(LabeledSetP)]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    return library(libvek_path, SIGNATURES)


def labels(lib, g):
    return np.array([lib.vekMaxflowNodeLabel(g, i) for i in range(g.contents.nnodes)])


def arc_pairs(g):
    """(p, q, cap p->q, cap q->p) of every arc pair in list order, read from the arc records."""
    gc = g.contents
    base, size = ctypes.addressof(gc.nodes.contents), ctypes.sizeof(Node)
    npairs = gc.narcs // 2
    out = np.empty((npairs, 4))
    for k in range(npairs):
        a, b = gc.arcs[2 * k], gc.arcs[2 * k + 1]
        out[k] = ((b.head - base) // size, (a.head - base) // size, a.r_cap, b.r_cap)
    return out


def tr_caps(g):
    return np.array([g.contents.nodes[i].tr_cap for i in range(g.contents.nnodes)])


def random_graph(kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "grid":
        h, w = 14, 17
        n = h * w
        idx = np.arange(n).reshape(h, w)
        edges = np.concatenate([np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], 1),
                                np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], 1)])
    else:
        n = 120
        e = rng.integers(0, n, (360, 2))
        edges = e[e[:, 0] != e[:, 1]]
    caps = rng.random((len(edges), 2)).astype(np.float32)
    src = np.where(rng.random(n) < 0.25, 3 * rng.random(n), 0).astype(np.float32)
    snk = np.where(rng.random(n) < 0.25, 3 * rng.random(n), 0).astype(np.float32)
    return n, edges, caps, src, snk


@pytest.mark.parametrize("kind,seed", [("grid", 1), ("grid", 2), ("sparse", 3), ("sparse", 4)])
def test_maxflow_equals_pymaxflow_and_continues(lib, kind, seed):
    n, edges, caps, src, snk = random_graph(kind, seed)
    g = lib.vekCreateMaxflowGraph(n, 2 * len(edges))
    peer = maxflow.GraphFloat()
    peer.add_nodes(n)
    for i in range(n):
        lib.vekAddNodeMaxflow(g)
    for (i, j), (c, r) in zip(edges, caps):
        lib.vekAddEdgeMaxflow(g, int(i), int(j), float(c), float(r))
        peer.add_edge(int(i), int(j), float(c), float(r))
    for i in range(n):
        lib.vekAddTWeightsMaxflow(g, i, float(src[i]), float(snk[i]))
        peer.add_tedge(i, float(src[i]), float(snk[i]))
    for run in range(2):
        flow = lib.vekMaxflow(g)
        assert flow == pytest.approx(peer.maxflow(), rel=1e-5)
        peer_segments = np.array([peer.get_segment(i) for i in range(n)])
        np.testing.assert_array_equal(labels(lib, g), 1 - peer_segments)
        assert g.contents.nruns == run + 1
        # More terminal capacity: the second run continues from the residual graph.
        rng = np.random.default_rng(seed + 100)
        for i in rng.choice(n, n // 5, replace=False):
            s, t = (float(v) for v in rng.random(2).astype(np.float32))
            lib.vekAddTWeightsMaxflow(g, int(i), s, t)
            peer.add_tedge(int(i), s, t)
    lib.vekDestroyMaxflowGraph(ctypes.byref(g))


def expected_pairs(lib, shape, radius):
    from vek_ctypes import AdjRelP, relation_offsets
    lib.vekCircular.restype = AdjRelP
    lib.vekCircular.argtypes = [c_float]
    lib.vekSpheric.restype = AdjRelP
    lib.vekSpheric.argtypes = [c_float]
    lib.vekDestroyAdjRel.argtypes = [POINTER(AdjRelP)]
    A = (lib.vekCircular if len(shape) == 2 else lib.vekSpheric)(radius)
    offs = relation_offsets(A)[1:]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    zs, ys, xs = (1,) + shape if len(shape) == 2 else shape
    z, y, x = np.meshgrid(np.arange(zs), np.arange(ys), np.arange(xs), indexing="ij")
    z, y, x = z.ravel(), y.ravel(), x.ravel()
    p = np.arange(xs * ys * zs)
    cols = []
    for dx, dy, dz in offs:
        ok = (x + dx >= 0) & (x + dx < xs) & (y + dy >= 0) & (y + dy < ys) & (z + dz >= 0) & (z + dz < zs)
        q = np.where(ok, p + dx + dy * xs + dz * xs * ys, -1)
        cols.append(np.where(q > p, q, -1))
    Q = np.stack(cols, 1)
    P = np.repeat(p, len(offs)).reshape(Q.shape)
    keep = Q >= 0
    return P[keep], Q[keep]


def cut_capacity(pairs, trcap, lab):
    """Capacity of the cut given by the labels (1 source side, 0 sink side)."""
    p, q = pairs[:, 0].astype(int), pairs[:, 1].astype(int)
    cut = np.where((lab[p] == 1) & (lab[q] == 0), pairs[:, 2], 0).sum()
    cut += np.where((lab[q] == 1) & (lab[p] == 0), pairs[:, 3], 0).sum()
    cut += np.where(lab == 0, np.maximum(trcap, 0), 0).sum() + np.where(lab == 1, np.maximum(-trcap, 0), 0).sum()
    return cut


def peer_flow(n, pairs, trcap):
    peer = maxflow.GraphFloat()
    peer.add_nodes(n)
    for p, q, c, r in pairs:
        peer.add_edge(int(p), int(q), float(c), float(r))
    for i, t in enumerate(trcap):
        peer.add_tedge(i, float(max(t, 0)), float(max(-t, 0)))
    return peer.maxflow(), np.array([1 - peer.get_segment(i) for i in range(n)])


def disc_scene(shape, seed):
    rng = np.random.default_rng(seed)
    yy, xx = np.indices(shape)
    obj = (yy - shape[0] / 2) ** 2 + (xx - shape[1] / 2) ** 2 < (min(shape) / 3.2) ** 2
    img = np.where(obj, 150.0, 60.0) + rng.normal(0, 12, shape)
    return obj, img


def seed_list(shape, obj):
    h, w = shape
    fg = [(h // 2) * w + w // 2, (h // 2) * w + w // 2 + 1]
    bg = [0, w - 1, (h - 1) * w, h * w - 1]
    return [(p, 1) for p in fg] + [(p, 0) for p in bg]


def test_gradient_builder_capacities_and_cut(lib, capfd):
    shape = (24, 28)
    obj, img = disc_scene(shape, 7)
    grad = (filters.sobel(img) * 10).astype(np.int32)
    seeds = seed_list(shape, obj)
    G = image_from_array(lib, grad)
    S = labeled_set(lib, seeds)
    g = lib.vekMaxflowGraphFromGradient(G, S, 3)
    assert g.contents.maxarcs == 8 * 28 * 24 - 6 * 28 - 6 * 24 + 4
    pairs = arc_pairs(g)
    P, Q = expected_pairs(lib, shape, np.float32(np.sqrt(np.float32(2))))
    np.testing.assert_array_equal(pairs[:, 0], P)
    np.testing.assert_array_equal(pairs[:, 1], Q)
    gv = grad.ravel().astype(np.float32) / np.float32(grad.max())
    w = (np.float32(1) - (gv[P] + gv[Q]) * np.float32(0.5)) ** np.float32(3)
    np.testing.assert_allclose(pairs[:, 2], w, rtol=1e-6)
    np.testing.assert_allclose(pairs[:, 3], w, rtol=1e-6)
    trcap = tr_caps(g)
    fg = [p for p, l in seeds if l]
    assert np.all(trcap[fg] == FLT_MAX) and np.count_nonzero(trcap) == len(seeds)
    pf, plab = peer_flow(g.contents.nnodes, pairs, trcap)
    flow = lib.vekMaxflow(g)
    lab = labels(lib, g)
    assert flow == pytest.approx(pf, rel=1e-4)
    assert cut_capacity(pairs, trcap, lab) == pytest.approx(flow, rel=1e-4)
    np.testing.assert_array_equal(lab, plab)
    # The queue-ordered engine reaches the same flow and reports its steps.
    g2 = lib.vekMaxflowGraphFromGradient(G, S, 3)
    capfd.readouterr()
    assert lib.vekOptimumPathMaxflow(g2, G) == pytest.approx(flow, rel=1e-4)
    out = capfd.readouterr().out
    assert out.startswith("count ") and out.endswith("\n") and int(out.split()[1]) > 0
    assert cut_capacity(pairs, trcap, labels(lib, g2)) == pytest.approx(flow, rel=1e-4)
    # The module's entries give the same labels.
    seeds_m = pyvek.CreateLabeledSetFromCoord(np.array([p for p, _ in seeds], np.int32),
                                              np.array([l for _, l in seeds], np.int32))
    gm = pyvek.CreateImageFromNumPy(grad, False)
    np.testing.assert_array_equal(pyvek.GraphCut(gm, seeds_m, 3).AsNumPy().ravel(), lab)
    capfd.readouterr()
    np.testing.assert_array_equal(pyvek.OptimumPathGraphCut(gm, seeds_m, 3).AsNumPy().ravel(), labels(lib, g2))
    for gr in (g, g2):
        lib.vekDestroyMaxflowGraph(ctypes.byref(gr))
    lib.vekDestroyImage(ctypes.byref(G))
    lib.vekDestroyLabeledSet(ctypes.byref(S))


@pytest.mark.parametrize("shape", [(20, 22), (6, 7, 8)], ids=["2d", "3d"])
def test_multiband_builders_equal_numpy(lib, shape):
    rng = np.random.default_rng(11)
    bands = rng.random(shape + (3,)).astype(np.float32) * 50
    flat = bands.reshape(-1, 3)
    M = mimage_from_array(lib, bands)
    n = flat.shape[0]
    seeds = [(0, 1), (n - 1, 0)]
    S = labeled_set(lib, seeds)
    P, Q = expected_pairs(lib, shape, 1.0)
    d = np.sqrt(((flat[P] - flat[Q]) ** 2).sum(1, dtype=np.float32)).astype(np.float32)
    D = d.max()

    g = lib.vekMaxflowGraphFromMImage(M, S, 2)
    pairs = arc_pairs(g)
    np.testing.assert_array_equal(pairs[:, :2], np.stack([P, Q], 1))
    np.testing.assert_allclose(pairs[:, 2], (np.abs(D - d) / D) ** 2, rtol=2e-5, atol=1e-7)
    pf, plab = peer_flow(n, pairs, tr_caps(g))
    flow = lib.vekMaxflow(g)
    assert flow == pytest.approx(pf, rel=1e-4)
    np.testing.assert_array_equal(labels(lib, g), plab)
    lib.vekDestroyMaxflowGraph(ctypes.byref(g))

    objmap = rng.integers(0, 255, shape).astype(np.int32)
    O = image_from_array(lib, objmap)
    o = np.abs(objmap.ravel()[Q] - objmap.ravel()[P]).astype(np.float32)
    alpha = np.float32(0.3)
    g = lib.vekMaxflowGraphWithObjmap(M, O, S, float(alpha), 2)
    w = ((o.max() - o) / o.max() * alpha + np.abs(D - d) / D * (1 - alpha)) ** 2
    np.testing.assert_allclose(arc_pairs(g)[:, 2], w, rtol=2e-5, atol=1e-7)
    lib.vekDestroyMaxflowGraph(ctypes.byref(g))
    for a in (0, 2):
        g = lib.vekMaxflowGraphFromMImage(M, S, 0)
        assert np.all(arc_pairs(g)[:, 2:] == 1)
        lib.vekDestroyMaxflowGraph(ctypes.byref(g))

    # Region and probability links, and the 50 exp(-beta d^2) arcs.
    regions = rng.integers(0, 4, shape).astype(np.int32)
    R = image_from_array(lib, regions)
    probs = []
    for v in (rng.random(n), rng.random(n) * 3):
        F = lib.vekCreateFImage(*((shape[1], shape[0], 1) if len(shape) == 2 else (shape[2], shape[1], shape[0])))
        arr = np.ctypeslib.as_array(ctypes.cast(ctypes.cast(F, POINTER(c_void_p))[0], POINTER(c_float)), (n,))
        arr[:] = v.astype(np.float32)
        probs.append((F, arr.copy()))
    (fg, fgv), (bg, bgv) = probs
    # beta about 1 / (2 mean d^2), as GraphCutBeta would give: capacities spread over (0, 50).
    g = lib.vekMaxflowGraphFromMImageProb(M, R, fg, bg, 0.0004)
    pairs = arc_pairs(g)
    d2 = ((flat[P] - flat[Q]) ** 2).sum(1, dtype=np.float32)
    want = np.float32(50) * np.exp(-(0.0004 * d2.astype(np.float64))).astype(np.float32)
    assert want.min() < 10 and want.max() > 45
    np.testing.assert_allclose(pairs[:, 2], want, rtol=1e-6)
    np.testing.assert_array_equal(pairs[:, 2], pairs[:, 3])
    r = regions.ravel()
    src = np.where(r == 1, 450, np.where(r == 0, 0, -np.log(bgv)))
    snk = np.where(r == 0, 450, np.where(r == 1, 0, -np.log(fgv)))
    np.testing.assert_allclose(tr_caps(g), (src - snk).astype(np.float32), rtol=1e-5, atol=1e-5)
    base = g.contents.flow  # what cancels between a voxel's two terminal capacities
    assert base == pytest.approx(np.minimum(src, snk).sum(), rel=1e-4, abs=1e-3)
    pf, plab = peer_flow(n, pairs, tr_caps(g))
    flow = lib.vekMaxflow(g)
    assert flow == pytest.approx(pf + base, rel=1e-4, abs=1e-3)
    np.testing.assert_array_equal(labels(lib, g), plab)
    lib.vekDestroyMaxflowGraph(ctypes.byref(g))
    for F, _ in probs:
        F = c_void_p(F)
        lib.vekDestroyFImage(ctypes.byref(F))
    for img in (O, R):
        lib.vekDestroyImage(ctypes.byref(img))
    lib.vekDestroyMImage(ctypes.byref(M))
    lib.vekDestroyLabeledSet(ctypes.byref(S))


def neighbour_sq_diffs(bands):
    """Squared band differences of every 4-/6-neighbour pair, both orders."""
    out = []
    for axis in range(bands.ndim - 1):
        a = np.diff(bands, axis=axis)
        out.append((a.astype(np.float32) ** 2).sum(-1).ravel())
    return np.concatenate(out)


@pytest.mark.parametrize("shape", [(16, 21), (5, 6, 7)], ids=["2d", "3d"])
def test_graph_cut_beta_equals_numpy(shape):
    bands = np.random.default_rng(3).random(shape + (3,)).astype(np.float32) * 40
    m = pyvek.CreateMImageFromNumPy(bands)
    sq = neighbour_sq_diffs(bands).astype(np.float64)
    assert pyvek.GraphCutBeta(m) == pytest.approx(1 / (2 * sq.mean()), rel=1e-5)
    assert pyvek.GraphCutBeta(pyvek.CreateMImageFromNumPy(np.full(shape + (3,), 7, np.float32))) == 0


def test_module_multiband_cuts_follow_the_object():
    shape = (30, 32)
    obj, img = disc_scene(shape, 5)
    bands = np.ascontiguousarray(np.stack([img, img * 0.5, 255 - img], -1).astype(np.float32))
    seeds = seed_list(shape, obj)
    S = pyvek.CreateLabeledSetFromCoord(np.array([p for p, _ in seeds], np.int32),
                                        np.array([l for _, l in seeds], np.int32))
    m = pyvek.CreateMImageFromNumPy(bands)
    seg = pyvek.GraphCutFromMImage(m, S, 10).AsNumPy().reshape(shape)
    assert set(np.unique(seg)) <= {0, 1}
    assert all(seg.ravel()[p] == l for p, l in seeds)
    # With the object map alone (alpha 1), arcs across the object's border have capacity 0 and all
    # others 1: the cut is the object itself.
    objmap = pyvek.CreateImageFromNumPy(obj.astype(np.int32) * 255, False)
    seg = pyvek.GraphCutWithObjmap(m, objmap, S, 1.0, 4).AsNumPy().reshape(shape)
    np.testing.assert_array_equal(seg, obj.astype(seg.dtype))
    # Without seeds every voxel is free and labelled object.
    assert np.all(pyvek.GraphCutFromMImage(m, None, 2).AsNumPy() == 1)
