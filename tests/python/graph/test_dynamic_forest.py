"""The dynamic forest against a plain model of its transform, its one-shot delineations through the
module, and the differential watershed on image graphs against the minimax path values."""
import ctypes
import heapq
import sys

import numpy as np
import pytest

import pyvek
from heap_model import BLACK, GRAY, WHITE, Heap
from vek_ctypes import (AdjRelP, ImageP, LabeledSetP, MImageP, SetP, array_from_image, bind, destroy_image,
                        image_from_array, int_set, labeled_set, mimage_from_array)

F32 = np.float32
FLT_MAX = float(np.finfo(np.float32).max)
DBL_MAX = sys.float_info.max


# ---- The records, as far as the tests read them -------------------------------------------------

class FImage(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("xsize", ctypes.c_int), ("ysize", ctypes.c_int),
                ("zsize", ctypes.c_int), ("dx", ctypes.c_float), ("dy", ctypes.c_float), ("dz", ctypes.c_float),
                ("tby", ctypes.c_void_p), ("tbz", ctypes.c_void_p), ("n", ctypes.c_int)]


class Tree(ctypes.Structure):
    pass


Tree._fields_ = [("prev", ctypes.POINTER(Tree)), ("next", ctypes.POINTER(Tree)), ("nnodes", ctypes.c_int),
                 ("nfeats", ctypes.c_int), ("sum", ctypes.POINTER(ctypes.c_float))]


class Forest(ctypes.Structure):
    _fields_ = [("cost", ctypes.POINTER(FImage)), ("heap", ctypes.c_void_p), ("label", ImageP),
                ("marker", ImageP), ("root", ImageP), ("pred", ImageP), ("mimg", ctypes.c_void_p),
                ("A", ctypes.c_void_p), ("tree_list", ctypes.POINTER(Tree)),
                ("tree_map", ctypes.POINTER(ctypes.POINTER(Tree)))]


ForestP = ctypes.POINTER(Forest)
SIGNATURES = {
    "vekCreateDynamicForest": (ForestP, [MImageP, AdjRelP]),
    "vekDestroyDynamicForest": (None, [ctypes.POINTER(ForestP)]),
    "vekAddMarkersToDynamicForest": (None, [ForestP, LabeledSetP]),
    "vekRemMarkersFromDynamicForest": (None, [ForestP, SetP]),
    "vekDiffDynamicVEK": (None, [ForestP]),
    "vekImplicitIGraph": (ctypes.c_void_p, [MImageP, ImageP, AdjRelP]),
    "vekDestroyIGraph": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    "vekIGraphSetWeight": (None, [ctypes.c_void_p, ImageP]),
    "vekIGraphPathValue": (ImageP, [ctypes.c_void_p]),
    "vekIGraphLabel": (ImageP, [ctypes.c_void_p]),
    "vekIGraphInitDiffWatershed": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]),
    "vekIGraphDiffWatershed": (None, [ctypes.c_void_p, LabeledSetP, SetP, ctypes.c_void_p]),
    "vekDestroyDHeap": (None, [ctypes.POINTER(ctypes.c_void_p)]),
}


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(bind(libvek), SIGNATURES)


def grid_of(w, h, offsets):
    """Each voxel's neighbours in the order of the relation's displacements (origin left out)."""
    out = []
    for p in range(w * h):
        y, x = divmod(p, w)
        out.append([(y + dy) * w + x + dx for dx, dy in offsets if 0 <= x + dx < w and 0 <= y + dy < h])
    return out


def offsets_of(lib, radius):
    A = lib.vekCircular(radius)
    a = A.contents
    out = [(a.dx[i], a.dy[i]) for i in range(1, a.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    return out


# ---- A plain model of the dynamic forest --------------------------------------------------------

class ModelTree:
    def __init__(self, m):
        self.sum, self.nnodes = [F32(0)] * m, 0


class DynamicForestModel:
    """The forest and its transform as described, with a voxel counted in at most one tree (counting
    where it is counted already does nothing; a voxel is withdrawn from the tree it is counted in
    before it is counted elsewhere or becomes a root) and removals that take queued voxels out of the
    heap before they change their costs."""

    def __init__(self, f, nbrs):
        n = len(f)
        self.f, self.nbrs, self.m = f, nbrs, f.shape[1]
        self.cost = [F32(FLT_MAX)] * n
        self.label, self.marker = [0] * n, [0] * n
        self.root, self.pred = list(range(n)), [-1] * n
        self.tree_map, self.trees = [None] * n, []
        self.heap = Heap(self.cost)

    def add_to(self, T, p):
        T.sum = [F32(s + F32(v)) for s, v in zip(T.sum, self.f[p])]
        T.nnodes += 1

    def withdraw(self, p):
        T = self.tree_map[p]
        if T is not None:
            T.sum = [F32(s - F32(v)) for s, v in zip(T.sum, self.f[p])]
            T.nnodes -= 1
        self.tree_map[p] = None

    def count(self, p):
        T = self.tree_map[self.root[p]]
        if T is None or self.tree_map[p] is T:
            return
        self.withdraw(p)
        self.add_to(T, p)
        self.tree_map[p] = T

    def weight(self, T, q):
        w = F32(0)
        for s, v in zip(T.sum, self.f[q]):
            d = F32(F32(s / F32(T.nnodes)) - F32(v))
            w = F32(w + F32(d * d))
        return w

    def add_markers(self, seeds):
        for p, l in seeds:
            if self.heap.color[p] == GRAY:
                self.heap.remove_elem(p)
            self.cost[p], self.label[p], self.root[p], self.pred[p], self.marker[p] = F32(0), l, p, -1, -1
            self.heap.queue(p)
            self.withdraw(p)
            T = ModelTree(self.m)
            self.trees.insert(0, T)
            self.add_to(T, p)
            self.tree_map[p] = T

    def remove_markers(self, voxels):
        V = F32(FLT_MAX)
        gone = []
        for s in voxels:
            r = self.root[s]
            if not (self.cost[r] != V and self.root[r] == r and self.pred[r] == -1):
                continue
            T = self.tree_map[r]

            def take(t):
                if self.heap.color[t] == GRAY:
                    self.heap.remove_elem(t)
                self.withdraw(t)
                self.cost[t], self.pred[t] = V, -1

            take(r)
            stack = [r]
            while stack:
                u = stack.pop()
                gone.append(u)
                for t in self.nbrs[u]:
                    if self.cost[t] != V and self.pred[t] == u:
                        take(t)
                        stack.append(t)
            if T is not None:
                self.tree_map = [None if x is T else x for x in self.tree_map]
                self.trees.remove(T)
        frontier, met = [], set()
        for u in reversed(gone):
            for t in self.nbrs[u]:
                if self.cost[t] != V and t not in met:
                    met.add(t)
                    frontier.append(t)
        for p in reversed(frontier):  # the set was built at its head
            if self.heap.color[p] != GRAY:
                self.heap.queue(p)

    def remove_subtree(self, q):
        fifo, frontier, flagged = [q], [], set()
        i = 0
        while i < len(fifo):
            v = fifo[i]
            i += 1
            if self.heap.color[v] == GRAY:
                self.heap.remove_elem(v)
            self.heap.color[v] = WHITE
            self.withdraw(v)
            self.pred[v], self.label[v], self.root[v], self.cost[v] = -1, -1, v, F32(FLT_MAX)
            for u in self.nbrs[v]:
                if self.pred[u] == v:
                    fifo.append(u)
                elif u not in flagged and self.cost[u] != F32(FLT_MAX) and self.root[u] != u:
                    frontier.append(u)
                    flagged.add(u)
        while frontier:
            u = frontier.pop()
            if self.cost[u] != F32(FLT_MAX):
                self.heap.queue(u)

    def run(self):
        left = []
        while self.heap.node:
            p = self.heap.remove()
            left.append(p)
            if self.cost[p] != 0:
                self.count(p)
            T = self.tree_map[self.root[p]]
            if T is None:
                continue
            vp = self.cost[p]
            for q in self.nbrs[p]:
                if self.heap.color[q] == BLACK:
                    continue
                w = self.weight(T, q)
                c = w if w > vp else vp
                if self.cost[q] > c:
                    self.withdraw(q)
                    self.pred[q], self.root[q], self.label[q], self.cost[q] = p, self.root[p], self.label[p], c
                    self.heap.queue(q)
                elif self.pred[q] == p and self.label[q] != self.label[p]:
                    self.remove_subtree(q)
        for p in left:
            self.heap.color[p] = WHITE


# ---- The forest against the model ---------------------------------------------------------------

def read_forest(F, n):
    f = F.contents
    return {"label": np.ctypeslib.as_array(f.label.contents.val, (n,)).tolist(),
            "root": np.ctypeslib.as_array(f.root.contents.val, (n,)).tolist(),
            "cost": np.ctypeslib.as_array(f.cost.contents.val, (n,)).tolist()}


def check_trees(F, n, feats):
    """Every tree on the list counts exactly the voxels whose tree_map points to it."""
    f = F.contents
    counted = {}
    for p in range(n):
        if f.tree_map[p]:
            c = counted.setdefault(ctypes.addressof(f.tree_map[p].contents), [0, np.zeros(feats.shape[1])])
            c[0] += 1
            c[1] += feats[p]
    T, listed = f.tree_list, 0
    while T:
        t = T.contents
        c = counted.get(ctypes.addressof(t), [0, np.zeros(feats.shape[1])])
        assert t.nnodes == c[0]
        np.testing.assert_array_equal(np.ctypeslib.as_array(t.sum, (t.nfeats,)), c[1])
        listed += 1
        T = t.next
    assert len(counted) <= listed


@pytest.mark.parametrize("case", range(4))
def test_edit_sequences_equal_the_model(lib, case):
    rng = np.random.default_rng(100 + case)
    w = h = 24
    n = w * h
    radius = 1.5 if case % 2 else 1.0
    feats = rng.integers(0, 4 if case < 2 else 40, (h, w, 3)).astype(np.float32)
    f = feats.reshape(n, 3)
    model = DynamicForestModel(f, grid_of(w, h, offsets_of(lib, radius)))
    M = mimage_from_array(lib, feats)
    A = lib.vekCircular(radius)
    F = lib.vekCreateDynamicForest(M, A)
    markers = {}
    try:
        for step in range(10):
            removed = []
            if step:
                for p in rng.choice(n, 3, replace=False).tolist():
                    r = model.root[p]
                    if r in markers and model.cost[p] != F32(FLT_MAX):
                        removed.append(p)
                        del markers[r]
            if removed:
                S = int_set(lib, removed)
                lib.vekRemMarkersFromDynamicForest(F, S)
                lib.vekDestroySet(ctypes.byref(S))
                model.remove_markers(removed)
            added = []
            for p in rng.choice(n, 6 if step == 0 else 2, replace=False).tolist():
                if p not in markers:
                    markers[p] = int(rng.integers(1, 4))
                    added.append((p, markers[p]))
            S = labeled_set(lib, added)
            lib.vekAddMarkersToDynamicForest(F, S)
            lib.vekDestroyLabeledSet(ctypes.byref(S))
            model.add_markers(added)
            if step % 3 == 2:
                continue  # edits pile up before the next run
            lib.vekDiffDynamicVEK(F)
            model.run()
            got = read_forest(F, n)
            assert got["label"] == model.label, f"step {step}"
            assert got["root"] == model.root, f"step {step}"
            assert got["cost"] == [float(c) for c in model.cost], f"step {step}"
            check_trees(F, n, f)
    finally:
        lib.vekDestroyDynamicForest(ctypes.byref(F))
        lib.vekDestroyAdjRel(ctypes.byref(A))
        lib.vekDestroyMImage(ctypes.byref(M))


# ---- The one-shot delineations through the module ------------------------------------------------

def seed_list(seeds):
    e = np.array([s[0] for s in reversed(seeds)], np.int32)
    l = np.array([s[1] for s in reversed(seeds)], np.int32)
    return pyvek.CreateLabeledSetFromCoord(e, l)


def test_one_shot_delineations_through_the_module():
    rng = np.random.default_rng(7)
    h, w = 18, 22
    feats = np.zeros((h, w, 3), np.float32)
    feats[:, w // 2:] = 30.0
    feats += rng.integers(0, 3, feats.shape).astype(np.float32)
    img = pyvek.CreateMImageFromNumPy(feats)
    A = pyvek.Circular(1.0)
    seeds = [(3 * w + 2, 1), (12 * w + 4, 1), (5 * w + 18, 2), (15 * w + 20, 2)]
    root = np.asarray(pyvek.DynamicTreesRoot(img, seed_list(seeds), A).AsNumPy()).reshape(h, w)
    obj = np.asarray(pyvek.DynamicTreesObject(img, seed_list(seeds), A).AsNumPy()).reshape(h, w)
    # Both split the image at the step, by label.
    want = np.where(np.arange(w) < w // 2, 1, 2)[None, :].repeat(h, 0)
    np.testing.assert_array_equal(root, want)
    np.testing.assert_array_equal(obj, want)
    # The root delineation is the model's forest after one run.
    model = DynamicForestModel(feats.reshape(-1, 3), grid_of(w, h, [(A[i][0], A[i][1]) for i in range(1, A.n)]))
    model.add_markers(seeds)
    model.run()
    assert root.reshape(-1).tolist() == model.label


def test_object_labels_must_not_be_negative():
    from conftest import run_python
    result = run_python(
        "import numpy as np, pyvek\n"
        "img = pyvek.CreateMImageFromNumPy(np.zeros((3, 4, 2), np.float32))\n"
        "S = pyvek.CreateLabeledSetFromCoord(np.array([1], np.int32), np.array([-2], np.int32))\n"
        "pyvek.DynamicTreesObject(img, S, pyvek.Circular(1.0))\n")
    assert result.returncode == 255
    assert "Seed labels must not be negative" in result.stderr + result.stdout


# ---- Differential watershed against the minimax path values --------------------------------------

def minimax(weight, nbrs, markers):
    """Least over the paths from a marker of the largest node weight along it, the marker's left out."""
    value = [DBL_MAX] * len(weight)
    queue = []
    for s in markers:
        value[s] = 0.0
        heapq.heappush(queue, (0.0, s))
    while queue:
        v, s = heapq.heappop(queue)
        if v > value[s]:
            continue
        for t in nbrs[s]:
            c = max(v, float(weight[t]))
            if c < value[t]:
                value[t] = c
                heapq.heappush(queue, (c, t))
    return value


def test_differential_watershed_path_values_are_the_minimax(lib):
    rng = np.random.default_rng(11)
    h, w = 40, 48
    n = h * w
    grad = rng.integers(0, 50, (h, w)).astype(np.int32)
    nbrs = grid_of(w, h, offsets_of(lib, 1.0))
    M = mimage_from_array(lib, np.zeros((h, w, 1), np.float32))
    A = lib.vekCircular(1.0)
    g = lib.vekImplicitIGraph(M, None, A)
    W = image_from_array(lib, grad)
    lib.vekIGraphSetWeight(g, W)
    cost = (ctypes.c_double * n)()
    H = lib.vekIGraphInitDiffWatershed(g, cost)

    def call(markers, removed):
        S = labeled_set(lib, markers) if markers else None
        R = int_set(lib, removed) if removed else None
        lib.vekIGraphDiffWatershed(g, S, R, H)  # R is consumed
        if S:
            lib.vekDestroyLabeledSet(ctypes.byref(S))
        out = lib.vekIGraphPathValue(g)
        values = array_from_image(out, (n,))
        destroy_image(lib, out)
        return values

    try:
        markers = {int(p): i % 3 + 1 for i, p in enumerate(rng.choice(n, 12, replace=False))}
        got = call(list(markers.items()), [])
        want = minimax(grad.reshape(-1), nbrs, markers)
        np.testing.assert_array_equal(got, np.array(want).astype(np.int64))
        assert list(cost) == want
        # Remove two markers' trees (through any of their nodes), add one: the surviving markers'.
        gone = list(markers)[:2]
        for p in gone:
            del markers[p]
        new = int(next(p for p in rng.permutation(n) if p not in markers and p not in gone))
        markers[new] = 3
        got = call([(new, 3)], gone)
        want = minimax(grad.reshape(-1), nbrs, markers)
        assert list(cost) == want
        np.testing.assert_array_equal(got, np.array(want).astype(np.int64))
    finally:
        lib.vekDestroyDHeap(ctypes.byref(ctypes.c_void_p(H)))
        gp = ctypes.c_void_p(g)
        lib.vekDestroyIGraph(ctypes.byref(gp))
        destroy_image(lib, W)
        lib.vekDestroyAdjRel(ctypes.byref(A))
        lib.vekDestroyMImage(ctypes.byref(M))
