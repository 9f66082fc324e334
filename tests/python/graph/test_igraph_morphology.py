"""Morphology on image graphs: the connected filters and max-trees against scikit-image, the volume
filters against a numpy walk over scikit-image's max-tree, the reconstructions and water-gray
transforms against a plain model of their loop on the library's heap, the spanning tree against
scipy, domes and basins against numpy sums, and the renumbering of superpixels made by tiles."""
import ctypes
import sys

import numpy as np
import pytest
from scipy import ndimage as ndi
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import minimum_spanning_tree
from skimage import data
from skimage.morphology import area_closing, area_opening, max_tree

from heap_model import BLACK, Heap
from vek_ctypes import AdjRelP, ImageP, MImageP, SetP, CompTreeP, image_from_array, mimage_from_array, bind

DBL_MAX = sys.float_info.max
F32 = np.float32


class INode(ctypes.Structure):
    _fields_ = [("voxel", ctypes.c_int), ("weight", ctypes.c_float), ("adj", SetP)]


class IGraph(ctypes.Structure):
    _fields_ = [("node", ctypes.POINTER(INode)), ("nnodes", ctypes.c_int), ("nfeats", ctypes.c_int),
                ("index", ImageP), ("feat", ctypes.POINTER(ctypes.POINTER(ctypes.c_float))),
                ("label", ctypes.POINTER(ctypes.c_int)), ("marker", ctypes.POINTER(ctypes.c_int)),
                ("root", ctypes.POINTER(ctypes.c_int)), ("pred", ctypes.POINTER(ctypes.c_int)),
                ("pvalue", ctypes.POINTER(ctypes.c_double)), ("A", AdjRelP), ("type", ctypes.c_char)]


IGraphP = ctypes.POINTER(IGraph)
FloatP = ctypes.POINTER(ctypes.c_float)
SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCreateMImage": (MImageP, [ctypes.c_int] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekDestroyCompTree": (None, [ctypes.POINTER(CompTreeP)]),
    "vekImplicitIGraph": (IGraphP, [MImageP, ImageP, AdjRelP]),
    "vekExplicitIGraph": (IGraphP, [MImageP, ImageP, ImageP, AdjRelP]),
    "vekKnnIGraph": (IGraphP, [MImageP, ImageP, ctypes.c_int]),
    "vekDestroyIGraph": (None, [ctypes.POINTER(IGraphP)]),
    "vekIGraphSetWeight": (None, [IGraphP, ImageP]),
    "vekIGraphCreateMaxTree": (CompTreeP, [IGraphP]),
    "vekIGraphCreateMinTree": (CompTreeP, [IGraphP]),
    "vekIGraphAreaOpen": (FloatP, [IGraphP, ctypes.c_int]),
    "vekIGraphAreaClose": (FloatP, [IGraphP, ctypes.c_int]),
    "vekIGraphVolumeOpen": (FloatP, [IGraphP, ctypes.c_int]),
    "vekIGraphVolumeClose": (FloatP, [IGraphP, ctypes.c_int]),
    "vekIGraphWeightMarkerByHeight": (FloatP, [IGraphP, ctypes.c_int]),
    "vekIGraphWeightMarkerByDepth": (FloatP, [IGraphP, ctypes.c_int]),
    "vekIGraphInfRec": (None, [IGraphP, FloatP]),
    "vekIGraphSupRec": (None, [IGraphP, FloatP]),
    "vekIGraphDualWaterGray": (None, [IGraphP, ctypes.c_int, ctypes.c_int]),
    "vekIGraphWaterGray": (None, [IGraphP, ctypes.c_int, ctypes.c_int]),
    "vekIGraphWeightMinima": (ImageP, [IGraphP]),
    "vekIGraphWeightMaxima": (ImageP, [IGraphP]),
    "vekIGraphMST": (IGraphP, [IGraphP]),
    "vekIGraphDomes": (None, [IGraphP]),
    "vekIGraphBasins": (None, [IGraphP]),
    "vekImageTilesByEquallyDividingAxes": (ctypes.c_void_p, [ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekDestroyImageTiles": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    "vekRenumerateBlockSuperpixels": (None, [ImageP, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    # A handle of its own: the graph functions are declared here with this file's record mirrors.
    return bind(ctypes.CDLL(libvek_path), SIGNATURES)


@pytest.fixture(scope="module")
def camera():
    return data.camera().astype(np.int32)


class Graphs:
    """Graphs over images whose node weights are their grey values, released with the test."""

    def __init__(self, lib, libc):
        self.lib, self.libc, self.graphs, self.trees = lib, libc, [], []
        self.A = lib.vekCircular(1.0)

    def make(self, img, kind="implicit", mask=None, features=None):
        lib = self.lib
        feats = img[..., None] if features is None else features
        M = mimage_from_array(lib, feats.astype(np.float32))
        msk = image_from_array(lib, mask) if mask is not None else None
        A = self.A
        if kind == "implicit":
            g = lib.vekImplicitIGraph(M, msk, A)
        elif kind == "explicit":
            g = lib.vekExplicitIGraph(M, msk, None, A)
        else:
            g = lib.vekKnnIGraph(M, msk, kind)
        lib.vekDestroyMImage(ctypes.byref(M))
        if msk is not None:
            lib.vekDestroyImage(ctypes.byref(msk))
        if features is None:
            W = image_from_array(lib, img)
            lib.vekIGraphSetWeight(g, W)
            lib.vekDestroyImage(ctypes.byref(W))
        self.graphs.append(g)
        return g

    def tree(self, t):
        self.trees.append(t)
        return t.contents

    def take(self, marker, n):
        out = np.ctypeslib.as_array(marker, shape=(n,)).copy()
        self.libc.free(marker)
        return out

    def close(self):
        for g in self.graphs:
            self.lib.vekDestroyIGraph(ctypes.byref(g))
        for t in self.trees:
            self.lib.vekDestroyCompTree(ctypes.byref(t))
        self.lib.vekDestroyAdjRel(ctypes.byref(self.A))


@pytest.fixture
def graphs(lib, libc):
    g = Graphs(lib, libc)
    yield g
    g.close()


NODE_DTYPE = np.dtype([("voxel", np.int32), ("weight", np.float32), ("adj", np.uintp)])


def nodes_of(g):
    n = g.contents.nnodes
    buf = (INode * n).from_address(ctypes.addressof(g.contents.node.contents))
    return np.frombuffer(buf, dtype=NODE_DTYPE).copy()


def weights(g):
    return nodes_of(g)["weight"]


def node_voxels(g):
    return nodes_of(g)["voxel"]


def maps(g):
    c, n = g.contents, g.contents.index.contents.n
    return {k: np.ctypeslib.as_array(getattr(c, k), shape=(n,)).copy() for k in ("label", "root", "pred", "pvalue")}


def adjacency(g):
    out = []
    for s in range(g.contents.nnodes):
        elems, a = [], g.contents.node[s].adj
        while a:
            elems.append(a.contents.elem)
            a = a.contents.next
        out.append(elems)
    return out


# ---- Trees and connected filters ----------------------------------------------------------------

def test_area_filters_equal_scikit_image_on_camera(graphs, camera):
    n = camera.size

    def peer(filt, t):
        # Threshold 0 keeps every component: scikit-image's filter with area 1 is the identity.
        return camera.ravel() if t == 0 else filt(camera, area_threshold=t + 1, connectivity=1).ravel()

    for t in (0, 10, 100):
        g = graphs.make(camera)
        opened = graphs.take(graphs.lib.vekIGraphAreaOpen(g, t), n)
        np.testing.assert_array_equal(opened, peer(area_opening, t))
        np.testing.assert_array_equal(weights(g), opened + 1)
        g = graphs.make(camera)
        closed = graphs.take(graphs.lib.vekIGraphAreaClose(g, t), n)
        np.testing.assert_array_equal(weights(g), camera.ravel())
        np.testing.assert_array_equal(closed - 1, peer(area_closing, t))


def canonical_tree(img):
    """scikit-image's max-tree: each pixel's canonical pixel, each canonical pixel's parent canonical
    pixel (itself at the root) and the area of its component."""
    parent, order = max_tree(img, connectivity=1)
    parent, flat = parent.ravel(), img.ravel()
    canon = np.where((flat[parent] == flat) & (parent != np.arange(flat.size)), parent, np.arange(flat.size))
    area = np.ones(flat.size, np.int64)
    for p in order[::-1]:
        if parent[p] != p:
            area[parent[p]] += area[p]
    return canon, parent, area


def check_tree_against_skimage(t, img, canon, parent):
    """The graph tree's nodes are scikit-image's canonical pixels: the same partition of the pixels,
    levels, flat-zone sizes and parents."""
    flat = img.ravel()
    index = np.ctypeslib.as_array(t.index.contents.val, shape=(img.size,))
    nodes = [t.node[k] for k in range(t.nnodes)]
    canonical = np.unique(canon)
    assert t.nnodes == len(canonical)
    of_node = canon[[u.voxel for u in nodes]]  # the canonical pixel of each tree node
    np.testing.assert_array_equal(of_node[index], canon)
    np.testing.assert_array_equal([u.level for u in nodes], flat[of_node])
    np.testing.assert_array_equal([u.size for u in nodes], np.bincount(canon, minlength=img.size)[of_node])
    parents = np.array([of_node[u.parent] if u.parent >= 0 else -1 for u in nodes])
    expected = np.where(parent[of_node] == of_node, -1, parent[of_node])
    np.testing.assert_array_equal(parents, expected)


def test_max_tree_is_scikit_images_on_camera_and_on_explicit_and_cropped_graphs(graphs, camera):
    canon, parent, _ = canonical_tree(camera)
    check_tree_against_skimage(graphs.tree(graphs.lib.vekIGraphCreateMaxTree(graphs.make(camera))), camera, canon,
                               parent)
    crop = camera[200:296, 120:248]
    canon, parent, _ = canonical_tree(crop)
    check_tree_against_skimage(graphs.tree(graphs.lib.vekIGraphCreateMaxTree(graphs.make(crop, "explicit"))), crop,
                               canon, parent)
    # The min-tree is the max-tree of the negated values.
    canon, parent, _ = canonical_tree(-crop)
    check_tree_against_skimage(graphs.tree(graphs.lib.vekIGraphCreateMinTree(graphs.make(crop))), crop, canon, parent)


def test_filters_of_explicit_and_rectangle_masked_graphs_are_those_of_the_image(graphs, camera):
    crop = camera[100:228, 300:400]
    mask = np.zeros_like(camera)
    mask[100:228, 300:400] = 1
    for t in (10, 100):
        expected = area_opening(crop, area_threshold=t + 1, connectivity=1).ravel()
        g = graphs.make(crop, "explicit")
        np.testing.assert_array_equal(graphs.take(graphs.lib.vekIGraphAreaOpen(g, t), crop.size), expected)
        m = graphs.make(camera, mask=mask)
        assert m.contents.nnodes == crop.size
        np.testing.assert_array_equal(graphs.take(graphs.lib.vekIGraphAreaOpen(m, t), crop.size), expected)
        m = graphs.make(camera, mask=mask)
        closed = area_closing(crop, area_threshold=t + 1, connectivity=1).ravel()
        np.testing.assert_array_equal(graphs.take(graphs.lib.vekIGraphAreaClose(m, t), crop.size) - 1, closed)


def volume_reference(img, thres, leaves_in_order, closing):
    """The volume filter as a walk up scikit-image's max-tree from every leaf (in the given order):
    the volume grows by |level step| x area, and the nodes passed take the level where it first
    exceeds the threshold."""
    values = -img if closing else img
    canon, parent, area = canonical_tree(values)
    flat = values.ravel()
    level = {c: flat[c] for c in np.unique(canon)}
    for leaf in leaves_in_order:
        vol, a = 0, leaf
        while True:
            root = parent[a] == a
            if not root:
                vol += abs(int(flat[a]) - int(flat[parent[a]])) * int(area[a])
            if thres < vol or root:
                break
            a = parent[a]
        x = leaf
        while x != a:
            level[x] = flat[a]
            x = parent[x]
    out = np.array([level[c] for c in canon])
    return -out + 1 if closing else out


def test_volume_filters_equal_a_walk_over_scikit_images_max_tree(graphs, camera):
    img = camera[300:364:2, 200:296:2].copy()
    for closing in (False, True):
        t = graphs.tree((graphs.lib.vekIGraphCreateMinTree if closing else graphs.lib.vekIGraphCreateMaxTree)(
            graphs.make(img)))
        canon, _, _ = canonical_tree(-img if closing else img)
        # The leaves in the tree's node order, as scikit-image's canonical pixels.
        leaves = [canon[t.node[k].voxel] for k in range(t.nnodes) if t.node[k].nchildren == 0]
        for thres in (0, 50, 2000, 40000):
            g = graphs.make(img)
            fn = graphs.lib.vekIGraphVolumeClose if closing else graphs.lib.vekIGraphVolumeOpen
            np.testing.assert_array_equal(graphs.take(fn(g, thres), img.size),
                                          volume_reference(img, thres, leaves, closing), err_msg=f"{closing} {thres}")


# ---- Reconstructions and water gray -------------------------------------------------------------

def grid_neighbours(lib, shape):
    """Each pixel's neighbours under circle(1.0), in the relation's order (origin left out)."""
    A = lib.vekCircular(1.0)
    a = A.contents
    offsets = [(a.dx[i], a.dy[i]) for i in range(1, a.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    h, w = shape
    return [[(y + dy) * w + x + dx for dx, dy in offsets if 0 <= x + dx < w and 0 <= y + dy < h]
            for y in range(h) for x in range(w)]


def model_reconstruction(weight, marker, nbrs, inf):
    """The reconstruction's loop on the library's heap; the maximum-first heap is the minimum-first
    one over negated values (the same comparisons, so the same ties)."""
    n = len(weight)
    cost = [float(m) for m in marker]
    key = [-c if inf else c for c in cost]
    heap = Heap(key)
    pred, root, label, pvalue = [-1] * n, list(range(n)), [0] * n, [0.0] * n
    for s in range(n):
        heap.insert(s)
    counter = 1
    while heap.node:
        s = heap.remove()
        if pred[s] == -1:
            cost[s] = float(weight[s])
            key[s] = -cost[s] if inf else cost[s]
            label[s] = counter
            counter += 1
        pvalue[s] = cost[s]
        for t in nbrs[s]:
            if heap.color[t] == BLACK:
                continue
            m = min(cost[s], float(weight[t])) if inf else max(cost[s], float(weight[t]))
            if (m > cost[t]) if inf else (m < cost[t]):
                cost[t] = m
                key[t] = -m if inf else m
                label[t], root[t], pred[t] = label[s], root[s], s
                heap.go_up(heap.pos[t])
    return {"label": label, "root": root, "pred": pred, "pvalue": pvalue}


def assert_maps(g, expected, shift=0.0):
    got = maps(g)
    for k in ("label", "root", "pred"):
        np.testing.assert_array_equal(got[k], expected[k], err_msg=k)
    np.testing.assert_array_equal(got["pvalue"], np.array(expected["pvalue"]) - shift)


@pytest.mark.parametrize("kind", ["implicit", "explicit"])
def test_reconstructions_and_water_gray_equal_the_model_on_tie_rich_images(graphs, kind):
    rng = np.random.default_rng(8)
    for shape in ((6, 7), (9, 5)):
        img = rng.integers(0, 4, shape).astype(np.int32)
        w = img.ravel().astype(np.float32)
        probe = graphs.make(img, kind)
        nbrs = adjacency(probe) if kind == "explicit" else grid_neighbours(graphs.lib, shape)
        for H in (0, 2):
            # The dual water gray by height: the reconstruction of the weights under weights + H + 1.
            g = graphs.make(img, kind)
            graphs.lib.vekIGraphDualWaterGray(g, 0, H)
            assert_maps(g, model_reconstruction(w + F32(H + 1), w, nbrs, True), shift=H + 1)
            np.testing.assert_array_equal(weights(g), w)
            # The water gray by depth: weights + H + 1 reconstructed over the weights.
            g = graphs.make(img, kind)
            graphs.lib.vekIGraphWaterGray(g, 0, H)
            assert_maps(g, model_reconstruction(w, w + F32(H + 1), nbrs, False))
        for t in (1, 4):
            opened = area_opening(img, area_threshold=t + 1, connectivity=1).ravel().astype(np.float32)
            g = graphs.make(img, kind)
            graphs.lib.vekIGraphDualWaterGray(g, 1, t)
            assert_maps(g, model_reconstruction(opened + 1, opened, nbrs, True), shift=1.0)
            np.testing.assert_array_equal(weights(g), opened)
            closed = area_closing(img, area_threshold=t + 1, connectivity=1).ravel().astype(np.float32)
            g = graphs.make(img, kind)
            graphs.lib.vekIGraphWaterGray(g, 1, t)
            expected = model_reconstruction(w, closed + 1, nbrs, False)
            assert_maps(g, expected)
            assert np.all(maps(g)["pvalue"] >= w)
        # A marker of one's own, through the public reconstruction.
        g = graphs.make(img, kind)
        marker = (w - rng.integers(1, 3, w.size)).astype(np.float32)
        graphs.lib.vekIGraphInfRec(g, marker.ctypes.data_as(FloatP))
        assert_maps(g, model_reconstruction(w, marker, nbrs, True))


def test_extrema_of_a_single_peak_and_of_basins(graphs):
    y, x = np.mgrid[0:9, 0:9]
    cone = (20 - np.maximum(abs(y - 4), abs(x - 5))).astype(np.int32)
    cone[4, 4:7] = 20  # a plateau at the top
    m = graphs.lib.vekIGraphWeightMaxima(graphs.make(cone))
    marks = np.ctypeslib.as_array(m.contents.val, shape=(81,)).copy().reshape(9, 9)
    graphs.lib.vekDestroyImage(ctypes.byref(m))
    assert (marks == 255).sum() == 1 and set(np.unique(marks)) == {0, 255}
    assert cone[marks == 255][0] == 20
    # Two regional minima, one of them a plateau of four voxels, in a field with a ridge.
    basins = np.full((9, 9), 5, np.int32)
    basins[:, 4] = 7
    basins[1, 1] = 0
    basins[6:8, 6:8] = 1
    m = graphs.lib.vekIGraphWeightMinima(graphs.make(basins))
    marks = np.ctypeslib.as_array(m.contents.val, shape=(81,)).copy().reshape(9, 9)
    graphs.lib.vekDestroyImage(ctypes.byref(m))
    assert (marks == 255).sum() == 2
    assert marks[1, 1] == 255 and (marks[6:8, 6:8] == 255).sum() == 1


# ---- Spanning tree ------------------------------------------------------------------------------

def test_spanning_tree_weight_equals_scipys(graphs, lib):
    rgb = data.astronaut()[100:164, 200:280].astype(np.float32)
    h, w = rgb.shape[:2]
    M = mimage_from_array(lib, rgb)
    A = lib.vekCircular(1.5)
    g = lib.vekImplicitIGraph(M, None, A)
    graphs.graphs.append(g)
    t = lib.vekIGraphMST(g)
    graphs.graphs.append(t)
    lib.vekDestroyMImage(ctypes.byref(M))
    offsets = [(A.contents.dx[i], A.contents.dy[i]) for i in range(1, A.contents.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    # The edge matrix: every 8-neighbour pair once, its float32 feature distance + 1e-9.
    flat = rgb.reshape(-1, 3)
    rows, cols = [], []
    idx = np.arange(h * w).reshape(h, w)
    for dx, dy in offsets:
        if (dy, dx) <= (0, 0):
            continue
        a = idx[max(0, -dy):h - max(0, dy), max(0, -dx):w - max(0, dx)].ravel()
        rows.append(a)
        cols.append(a + dy * w + dx)
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    d = np.sqrt(((flat[rows] - flat[cols]) ** 2).sum(axis=1, dtype=np.float32), dtype=np.float32).astype(np.float64)
    W = coo_matrix((d + 1e-9, (rows, cols)), shape=(h * w, h * w)).tocsr()
    expected = minimum_spanning_tree(W).sum() - (h * w - 1) * 1e-9
    pv = maps(t)["pvalue"]
    assert abs(pv.sum() - expected) <= 1e-5 * expected
    assert t.contents.type == b"\x01"
    adj = adjacency(t)
    assert sum(len(a) for a in adj) == 2 * (h * w - 1)
    for s, a in enumerate(adj):
        for u in a:
            assert s in adj[u]


def test_spanning_tree_leaves_other_pieces_unreached(graphs, lib):
    img = np.arange(12, dtype=np.int32).reshape(3, 4)
    mask = np.ones_like(img)
    mask[:, 2] = 0
    g = graphs.make(img, mask=mask)
    t = lib.vekIGraphMST(g)
    graphs.graphs.append(t)
    voxels, pv, adj = node_voxels(t), maps(t)["pvalue"], adjacency(t)
    right = [s for s, p in enumerate(voxels) if p % 4 == 3]
    assert all(pv[voxels[s]] == DBL_MAX and adj[s] == [] for s in right)
    assert all(pv[voxels[s]] < DBL_MAX for s in range(len(voxels)) if s not in right)


# ---- Domes and basins ---------------------------------------------------------------------------

def test_domes_and_basins_equal_numpy(graphs, lib):
    rng = np.random.default_rng(2)
    feats = rng.random((7, 9, 3), dtype=np.float32) * 10
    g = graphs.make(None, features=feats)
    b = graphs.make(None, features=feats)
    lib.vekIGraphDomes(g)
    lib.vekIGraphBasins(b)
    sums = np.zeros(63, np.float32)
    flat = feats.reshape(-1, 3)
    for s, nb in enumerate(grid_neighbours(lib, (7, 9))):
        for t in nb:
            sums[s] += np.sqrt(((flat[s] - flat[t]) ** 2).sum(dtype=np.float32), dtype=np.float32)
    domes = ((sums.max() - sums) / (sums.max() - sums.min())).astype(np.float64) * 4094 + 1
    np.testing.assert_allclose(weights(g), domes.astype(np.float32), rtol=1e-5)
    assert weights(g)[sums.argmin()] == 4095 and weights(g)[sums.argmax()] == 1
    np.testing.assert_array_equal(weights(b), F32(4095) - weights(g))


def test_domes_make_plateau_arcs_of_knn_graphs_symmetric(graphs, lib):
    rng = np.random.default_rng(6)
    feats = rng.integers(0, 3, (6, 6, 2)).astype(np.float32)
    g = graphs.make(None, features=feats, kind=3)
    before = adjacency(g)
    lib.vekIGraphDomes(g)
    w, after = weights(g), adjacency(g)
    # Each node's set gains exactly the nodes of equal weight that list it and it did not list.
    gained = 0
    for j in range(len(before)):
        back = {i for i in range(len(before)) if j in before[i] and abs(w[i] - w[j]) < 1e-7}
        assert set(after[j]) == set(before[j]) | back
        assert len(after[j]) == len(set(after[j]))
        gained += len(after[j]) - len(before[j])
    assert gained > 0


# ---- Superpixels computed by tiles --------------------------------------------------------------

def test_tiles_labelled_on_their_own_get_unique_labels(lib):
    # 3 x 2 tiles of a 60 x 70 image (columns of 24, 24 and 22), each labelled 1..k by its own
    # connected components.
    rng = np.random.default_rng(1)
    binary = ndi.binary_opening(rng.random((60, 70)) > 0.45)
    ys, xs = np.split(np.arange(60), [30]), np.split(np.arange(70), [24, 48])
    labels, offsets, offset = np.zeros((60, 70), np.int32), [], 0
    for y in ys:
        for x in xs:
            tile, k = ndi.label(binary[np.ix_(y, x)])
            labels[np.ix_(y, x)] = tile
            offsets.append((y, x, offset))
            offset += k
    img = image_from_array(lib, labels)
    tiles = ctypes.c_void_p(lib.vekImageTilesByEquallyDividingAxes(img, 3, 2, 1))
    total = ctypes.c_int(-1)
    lib.vekRenumerateBlockSuperpixels(img, tiles, ctypes.byref(total))
    out = np.ctypeslib.as_array(img.contents.val, shape=(60 * 70,)).copy().reshape(60, 70)
    lib.vekDestroyImageTiles(ctypes.byref(tiles))
    lib.vekDestroyImage(ctypes.byref(img))
    assert total.value == offset
    expected = labels.copy()
    for y, x, off in offsets:
        expected[np.ix_(y, x)] += off
    np.testing.assert_array_equal(out, expected)
