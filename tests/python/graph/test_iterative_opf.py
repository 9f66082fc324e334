"""Iterative OPF clustering and IDT superpixels (include/vekIterativeOPF.h), through the shared
object: against scipy's spanning trees and shortest paths, against a plain model of the forests on
the library's heap, on scikit-learn's digits and scikit-image's chelsea."""
import ctypes

import numpy as np
import pytest
import scipy.ndimage as ndi
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra, minimum_spanning_tree
from scipy.spatial.distance import cdist

import iopf_ctypes as io
from dataset_ctypes import dataset_from_array, samples_view
from heap_model import BLACK, Heap
from vek_ctypes import array_from_image, mimage_from_array

F32 = np.float32
FLT_MAX = np.finfo(np.float32).max
TRAIN, TEST = 4, 2


@pytest.fixture(scope="module")
def lib(libvek_path):
    return io.bind(ctypes.CDLL(libvek_path))


class Clustering:
    """A data set of the rows of `features` (all training samples) and a graph over it."""

    def __init__(self, lib, features, complete=True, status=None):
        self.lib = lib
        self.Z = dataset_from_array(lib, features)
        s = samples_view(self.Z)
        s["status"] = TRAIN if status is None else status
        s["id"] = np.arange(len(features))
        self.Z.contents.ntrainsamples = int(np.count_nonzero(s["status"] & TRAIN))
        self.G = lib.vekCreateGraph(self.Z)
        self.G.contents.is_complete = b"\x01" if complete else b"\x00"

    def groups(self):
        return samples_view(self.Z)["group"].copy()

    def close(self):
        self.lib.vekDestroyGraph(ctypes.byref(self.G))
        self.lib.vekDestroyDataSet(ctypes.byref(self.Z))


def adj_head(G, a):
    """The address of node a's adjacency list head, for vekInsertAdjSet."""
    address = ctypes.addressof(G.contents.node[a]) + io.GraphNode.adj.offset
    return ctypes.cast(address, ctypes.POINTER(ctypes.POINTER(io.AdjSet)))


def random_features(rng, n, d, scale=10.0):
    return (rng.random((n, d)) * scale).astype(F32)


def bottleneck_from(mst, source):
    """The largest edge on the tree path from source to every node of a spanning tree."""
    tree = (mst + mst.T).tolil()
    out = np.full(mst.shape[0], np.inf)
    out[source] = 0.0
    stack = [source]
    while stack:
        u = stack.pop()
        for v, w in zip(tree.rows[u], tree.data[u]):
            if np.isinf(out[v]):
                out[v] = max(out[u], w)
                stack.append(v)
    return out


def test_complete_graph_values_are_bottleneck_distances_of_the_spanning_tree(lib):
    rng = np.random.default_rng(3)
    X = random_features(rng, 90, 6)
    centers = [5, 40, 77]
    c = Clustering(lib, X)
    try:
        io.set_centers(lib, c.G, centers)
        lib.vekIteratedWatersheds(c.G, 3, 1, 0, 0, True)
        st = io.graph_state(c.G, 3)
        D = cdist(X.astype(np.float64), X.astype(np.float64))
        mst = minimum_spanning_tree(D)
        expected = np.min([bottleneck_from(mst, s) for s in centers], axis=0)
        np.testing.assert_allclose(st["pathval"], expected, rtol=1e-6, atol=1e-6)
        assert c.Z.contents.ngroups == 3
        assert set(c.groups()) == {1, 2, 3}
        # Each node's group is that of the centre whose tree holds it.
        for s in range(90):
            assert c.groups()[s] == centers.index(st["root"][s]) + 1
    finally:
        c.close()


def test_sum_connectivity_on_stored_weights_is_dijkstra(lib):
    rng = np.random.default_rng(8)
    n = 70
    X = random_features(rng, n, 3)
    # A sparse symmetric graph with random positive weights (two components at most by chance).
    W = np.zeros((n, n), np.float32)
    for _ in range(160):
        a, b = rng.integers(0, n, 2)
        if a != b:
            W[a, b] = W[b, a] = F32(rng.random() * 5 + 0.1)
    c = Clustering(lib, X, complete=False)
    try:
        for a in range(n):
            for b in np.nonzero(W[a])[0][::-1]:
                lib.vekInsertAdjSet(adj_head(c.G, a), int(b), float(W[a, b]))
        centers = [0, 33]
        io.set_centers(lib, c.G, centers)
        lib.vekIteratedWatersheds(c.G, 2, 1, 1, 0, True)
        st = io.graph_state(c.G, 2)
        expected = dijkstra(csr_matrix(W.astype(np.float64)), indices=centers, min_only=True)
        reached = np.isfinite(expected)
        np.testing.assert_allclose(st["pathval"][reached], expected[reached], rtol=1e-6)
        # Unreached nodes keep FLT_MAX and their sample's earlier group (0 here).
        assert np.all(st["pathval"][~reached] == FLT_MAX)
        assert np.all(c.groups()[~reached] == 0)
    finally:
        c.close()


# ---- A plain model of the forests, the centre updates and the driver ----


def sequential_squares(X):
    """Every pair's sum of squared feature differences, summed feature by feature in float32 (the
    library's arithmetic)."""
    acc = np.zeros((len(X), len(X)), F32)
    for k in range(X.shape[1]):
        d = X[:, k, None] - X[None, :, k]
        acc = acc + d * d
    return acc


def dbl_flt(mean, f):
    s = F32(0)
    for j in range(len(f)):
        d = mean[j] - float(f[j])
        s = F32(float(s) + d * d)
    return F32(np.sqrt(s))


class Model:
    """Nodes 0..n-1 with features X (float32); adjacency lists of (node, weight) or None for a
    complete graph; `voxel` the voxel of each node in an image `width` wide."""

    def __init__(self, X, adj=None, voxel=None, width=None):
        self.X, self.adj, self.voxel, self.width = X, adj, voxel, width
        self.sq = sequential_squares(X)
        self.eu = np.sqrt(self.sq)

    def forest(self, centers, groups, dynamic, conn, use_arcw):
        n, d = self.X.shape
        k = len(centers)
        pv = [FLT_MAX] * n
        pred, root = [-1] * n, list(range(n))
        sets = [[] for _ in range(k)]
        means = [np.zeros(d) for _ in range(k)]
        for i, c in enumerate(centers):
            groups[c] = i + 1
            pv[c] = F32(0)
            pred[c] = c if dynamic else -1
        H = Heap(pv)
        for s in range(n):
            H.insert(s)
        while H.node:
            s = H.remove()
            mean = None
            if 1 <= groups[s] <= k:
                i = groups[s] - 1
                sets[i].append(s)
                means[i] += (self.X[s].astype(np.float64) - means[i]) / len(sets[i])
                mean = means[i]
            nbrs = [(t, None) for t in range(n)] if self.adj is None else self.adj[s]
            for t, stored in nbrs:
                if H.color[t] == BLACK:
                    continue
                if dynamic:
                    if mean is None:
                        continue
                    w = dbl_flt(mean, self.X[t])
                elif self.adj is None:
                    w = self.eu[s, t]
                else:
                    w = F32(stored) if use_arcw else self.sq[s, t]
                off = max(pv[s], w) if conn == 0 else F32(pv[s] + w)
                if off < pv[t]:
                    pred[t], root[t], pv[t], groups[t] = s, root[s], off, groups[s]
                    H.queue(t)
        return sets, means, np.array(pv, F32), pred, root

    def update(self, sets, means, centers, by_xy):
        for i, S in enumerate(sets):
            if not S:
                continue
            best = FLT_MAX
            if by_xy:
                mx = my = F32(0)
                for j, e in enumerate(S, 1):
                    x, y = F32(self.voxel[e] % self.width), F32(self.voxel[e] // self.width)
                    mx = mx + (x - mx) / F32(j)
                    my = my + (y - my) / F32(j)
            for e in S:
                if by_xy:
                    d0 = F32(self.voxel[e] % self.width) - mx
                    d1 = F32(self.voxel[e] // self.width) - my
                    dist = np.sqrt(d0 * d0 + d1 * d1)
                else:
                    dist = dbl_flt(means[i], self.X[e])
                if dist < best:
                    best, centers[i] = dist, e

    def cluster(self, centers, max_iter, dynamic, conn, update, use_arcw=True):
        centers = list(centers)
        groups = [0] * len(self.X)
        hist, out = [], None
        while len(hist) < max_iter and centers not in hist:
            hist.append(list(centers))
            sets, means, pv, pred, root = self.forest(centers, groups, dynamic, conn, use_arcw)
            self.update(sets, means, centers, update == 1)
            out = pv, pred, root
        return centers, hist, groups, out


def with_image_reference(lib, c, width, height):
    """Gives the data set a multiband reference image of the given size (sample ids index it)."""
    M = lib.vekCreateMImage(width, height, 1, 1)
    c.Z.contents.ref_data_type = 3
    c.Z.contents.ref_data = ctypes.cast(M, ctypes.c_void_p)


CASES = [
    # dynamic, complete, connectivity, centre update, arc weights, a subset of training samples
    (False, True, 0, 0, True, False),
    (False, True, 1, 0, True, False),
    (False, True, 0, 1, True, True),
    (False, False, 0, 0, True, False),
    (False, False, 1, 1, False, True),
    (True, True, 0, 0, False, False),
    (True, True, 1, 0, False, False),
    (True, True, 0, 1, False, True),
    (True, False, 1, 0, False, False),
]


@pytest.mark.parametrize("dynamic,complete,conn,update,use_arcw,subset", CASES)
def test_drivers_follow_the_model(lib, dynamic, complete, conn, update, use_arcw, subset):
    rng = np.random.default_rng(100 + 7 * CASES.index((dynamic, complete, conn, update, use_arcw, subset)))
    nsamples, width, k = 48, 8, 4
    X = random_features(rng, nsamples, 4)
    status = np.full(nsamples, TRAIN, np.uint32)
    if subset:
        status[rng.choice(nsamples, 8, replace=False)] = TEST
    nodes = np.nonzero(status & TRAIN)[0]
    n = len(nodes)
    adj = None
    c = Clustering(lib, X, complete=complete, status=status)
    try:
        if update == 1:
            with_image_reference(lib, c, width, nsamples // width)
        if not complete:
            # Each node linked to 4 random others, both ways, in a list order of its own.
            lists = [dict() for _ in range(n)]
            for a in range(n):
                for b in rng.choice(n, 4, replace=False):
                    if a != b:
                        w = float(F32(rng.random() * 3))
                        lists[a][int(b)] = w
                        lists[int(b)][a] = w
            adj = [list(d.items()) for d in lists]
            for a in range(n):
                for b, w in reversed(adj[a]):
                    lib.vekInsertAdjSet(adj_head(c.G, a), b, w)
        model = Model(X[nodes], adj, voxel=nodes, width=width)
        start = sorted(rng.choice(n, k, replace=False).tolist())
        io.set_centers(lib, c.G, start)
        if dynamic:
            lib.vekIterativeOPF(c.G, k, 30, conn, update)
        else:
            lib.vekIteratedWatersheds(c.G, k, 30, conn, update, use_arcw)
        centers, hist, groups, (pv, pred, root) = model.cluster(start, 30, dynamic, conn, update, use_arcw)
        st = io.graph_state(c.G, k)
        assert st["hist"] == hist
        assert st["centers"] == centers
        assert len(hist) > 1
        np.testing.assert_array_equal(st["pathval"], pv)
        assert st["pred"].tolist() == pred
        assert st["root"].tolist() == root
        assert c.groups()[nodes].tolist() == groups
        if subset:
            assert np.all(c.groups()[status == TEST] == 0)
    finally:
        c.close()


def test_a_two_cycle_of_centre_sets_ends_the_loop(lib):
    # Seven nodes at voxels of a 4 x 4 image, linked by stored weights, moved by image coordinates:
    # the centres go [1, 6] -> [3, 0] -> [3, 1] -> [3, 0], back to a set stored before the last one.
    voxels = [8, 13, 14, 15, 11, 7, 4]
    adj = [[(2, 7.0), (4, 5.0), (5, 1.0), (6, 1.0)], [(4, 1.0), (6, 2.0)],
           [(0, 7.0), (3, 4.0), (5, 2.0), (6, 8.0)], [(2, 4.0), (4, 4.0), (5, 3.0)], [(0, 5.0), (1, 1.0), (3, 4.0)],
           [(0, 1.0), (2, 2.0), (3, 3.0), (6, 3.0)], [(0, 1.0), (1, 2.0), (2, 8.0), (5, 3.0)]]
    c = Clustering(lib, np.zeros((7, 1), F32), complete=False)
    try:
        samples_view(c.Z)["id"] = voxels
        with_image_reference(lib, c, 4, 4)
        for a in range(7):
            for b, w in reversed(adj[a]):
                lib.vekInsertAdjSet(adj_head(c.G, a), b, w)
        io.set_centers(lib, c.G, [1, 6])
        lib.vekIteratedWatersheds(c.G, 2, 100, 1, 1, True)
        st = io.graph_state(c.G, 2)
        assert st["hist"] == [[1, 6], [3, 0], [3, 1]]
        assert st["centers"] == [3, 0]
    finally:
        c.close()


def test_kernel_bank_call_on_digits(lib):
    from sklearn import datasets as sklearn_datasets
    X = sklearn_datasets.load_digits().data.astype(F32)
    k = 12
    c = Clustering(lib, X)
    try:
        lib.vekRandomSeed(5)
        lib.vekIteratedWatersheds(c.G, k, 100, 0, 0, True)
        st = io.graph_state(c.G, k)
        centers, hist = st["centers"], st["hist"]
        assert len(set(centers)) == k
        assert 1 <= len(hist) <= 100
        # The groups are the last forest's: every tree hangs from a centre of the last stored set,
        # whose group it carries, and predecessors share their successors' groups.
        last = hist[-1]
        groups = c.groups()
        assert set(groups) == set(range(1, k + 1))
        for s in range(len(X)):
            assert st["root"][s] in last
            assert groups[s] == last.index(st["root"][s]) + 1
            if st["pred"][s] >= 0:
                assert groups[st["pred"][s]] == groups[s]
        # The centres are members of their own clusters.
        for i, s in enumerate(centers):
            assert groups[st["sample"][s]] == i + 1
    finally:
        c.close()


def test_idt_on_chelsea(lib):
    from skimage import color as skcolor, data as skdata
    lab = skcolor.rgb2lab(skdata.chelsea()).astype(F32)
    h, w = lab.shape[:2]
    M = mimage_from_array(lib, lab)
    A = lib.vekCircular(1.0)
    lib.vekRandomSeed(11)
    g = ctypes.c_void_p(lib.vekSuperpixelSegmentationByIDT(M, None, A, 50, 10))
    try:
        L = lib.vekIGraphLabel(g)
        R = lib.vekIGraphRoot(g)
        label = array_from_image(L, (h, w))
        root = array_from_image(R, (h * w,))
        lib.vekDestroyImage(ctypes.byref(L))
        lib.vekDestroyImage(ctypes.byref(R))
        assert sorted(np.unique(label).tolist()) == list(range(1, 51))
        flat = label.ravel()
        assert np.all(flat == flat[root])
        for value in range(1, 51):
            _, count = ndi.label(label == value)  # 4-connectivity by default
            assert count == 1, value
    finally:
        lib.vekDestroyIGraph(ctypes.byref(g))
        lib.vekDestroyAdjRel(ctypes.byref(A))
        lib.vekDestroyMImage(ctypes.byref(M))


# ---- Connected kNN graphs, spanning-tree edges, initial centres and the kernel trick ----


def adjacency_of(G):
    g = G.contents
    out = []
    for s in range(g.nnodes):
        arcs, a = [], g.node[s].adj
        while a:
            arcs.append((a.contents.node, a.contents.arcw))
            a = a.contents.next
        out.append(arcs)
    return out


def blobs(rng, per, centres, spread=0.3):
    return np.concatenate([rng.normal(c, spread, (per, len(c))) for c in centres]).astype(F32)


def test_ordered_spanning_tree_edges_are_scipys_tree_twice(lib):
    rng = np.random.default_rng(21)
    X = random_features(rng, 40, 3)
    c = Clustering(lib, X)
    try:
        mst = minimum_spanning_tree(cdist(X.astype(np.float64), X.astype(np.float64)))
        expected = np.sort(np.repeat(mst.data, 2))
        for order in (1, 0):
            E = lib.vekGetOrderedMSTEdges(c.Z, order)
            e = E.contents
            assert e.n == 2 * (40 - 1)
            w = np.ctypeslib.as_array(e.weight, shape=(e.n,)).copy()
            assert np.all(np.diff(w) >= 0) if order == 1 else np.all(np.diff(w) <= 0)
            np.testing.assert_allclose(np.sort(w), expected, rtol=1e-6)
            edges = [(e.edge[i].u, e.edge[i].v, e.edge[i].spare) for i in range(e.n)]
            assert all(spare == 0 for _, _, spare in edges)
            # index[k] names the edge of weight[k]; every tree edge appears from both ends.
            for k in range(e.n):
                u, v, _ = edges[e.index[k]]
                assert w[k] == lib.vekEuclideanDistance(c.Z.contents.sample[u].feat, c.Z.contents.sample[v].feat, 3)
            assert sorted((u, v) for u, v, _ in edges) == sorted((v, u) for u, v, _ in edges)
            lib.vekDestroyMSTEdges(ctypes.byref(E))
    finally:
        c.close()


def test_connected_knn_graph_joins_three_blobs(lib):
    rng = np.random.default_rng(4)
    X = blobs(rng, 15, [(0, 0), (20, 0), (0, 20)])
    Z = dataset_from_array(lib, X)
    samples_view(Z)["status"] = TRAIN
    Z.contents.ntrainsamples = 45
    try:
        for nclusters in (3, 2, 1):
            G = lib.vekCreateConnectedKnnGraph(Z, 3, True, nclusters)
            g = G.contents
            adj = adjacency_of(G)
            # Connected and symmetric.
            assert lib.vekCheckGraphSymmetry(G) == 1
            root = np.array([g.node[s].root for s in range(45)])
            # The kNN components, by blob, in the order of their first node.
            assert root.tolist() == [1] * 15 + [2] * 15 + [3] * 15
            seen, stack = {0}, [0]
            while stack:
                for t, _ in adj[stack.pop()]:
                    if t not in seen:
                        seen.add(t)
                        stack.append(t)
            assert len(seen) == 45
            # One centre per group of components, the member of least sample weight.
            centers = [g.centers[i] for i in range(nclusters)]
            weight = samples_view(Z)["weight"]
            assert len(set(centers)) == nclusters
            if nclusters == 3:
                for i, s in enumerate(centers):
                    members = np.arange(15 * i, 15 * i + 15)
                    assert s == members[np.argmin(weight[members])]
            else:
                for s in centers:
                    assert weight[s] == weight[root == root[s]].min() or nclusters < 3
            lib.vekDestroyGraph(ctypes.byref(G))
        # An already connected kNN graph comes back without centres.
        G = lib.vekCreateConnectedKnnGraph(Z, 20, True, 1)
        assert not G.contents.centers
        assert all(G.contents.node[s].root == 1 for s in range(45))
        lib.vekDestroyGraph(ctypes.byref(G))
    finally:
        lib.vekDestroyDataSet(ctypes.byref(Z))


def test_kernel_trick_features_are_optimum_path_values(lib):
    rng = np.random.default_rng(9)
    X = random_features(rng, 50, 4)
    c = Clustering(lib, X)
    try:
        D = cdist(X.astype(np.float64), X.astype(np.float64))
        mst = minimum_spanning_tree(D)
        refs = (ctypes.c_int * 3)(4, 17, 42)
        for conn in (0, 1):
            K = lib.vekKernelTrick(c.Z, 3, conn, refs)
            k = K.contents
            assert (k.nsamples, k.nfeats) == (50, 3)
            F = np.array([np.ctypeslib.as_array(k.sample[j].feat, shape=(3,)) for j in range(50)])
            for i, r in enumerate(refs):
                expected = bottleneck_from(mst, r) if conn == 0 else dijkstra(D, indices=r)
                np.testing.assert_allclose(F[:, i], expected, rtol=1e-5, atol=1e-5)
            assert np.all(samples_view(K)["status"] == TRAIN)
            lib.vekDestroyDataSet(ctypes.byref(K))
        assert c.Z.contents.ngroups == 1
        assert np.all(c.groups() == 1)
    finally:
        c.close()


def test_initial_centres_and_the_best_clustering(lib):
    rng = np.random.default_rng(13)
    X = random_features(rng, 30, 2)
    c = Clustering(lib, X)
    try:
        lib.vekRandomSeed(3)
        far = lib.vekSelectInitialCenters(c.Z, 3, 0)
        chosen = [far[i] for i in range(3)]
        assert len(set(chosen)) == 3
        # Each centre is the farthest node (bottleneck) from those chosen before it.
        mst = minimum_spanning_tree(cdist(X.astype(np.float64), X.astype(np.float64)))
        for k in (1, 2):
            values = np.min([bottleneck_from(mst, s) for s in chosen[:k]], axis=0)
            assert values[chosen[k]] == pytest.approx(values.max(), rel=1e-6)
        libc_free(far)
        for perc, check in ((0.0, "centre"), (1.0, "largest")):
            lib.vekRandomSeed(3)
            p = lib.vekSelectInitialCentersPercGraph(c.G, 2, 0, True, perc)
            pv = io.graph_state(c.G, 1)["pathval"]
            # The graph keeps its last forest (grown from the first centre chosen).
            if check == "centre":
                assert pv[p[1]] == 0.0
            else:
                assert pv[p[1]] == pv.max()
            libc_free(p)
        # The cheaper of two clusterings is kept.
        labels = lib.vekCreateIntArray(30)
        best_centers = (ctypes.c_int * 2)()
        best_cost = ctypes.c_float(np.inf)
        costs = []
        for centers in ([0, 1], [3, 25]):
            io.set_centers(lib, c.G, centers)
            lib.vekIteratedWatersheds(c.G, 2, 1, 0, 0, True)
            costs.append(np.float32(io.graph_state(c.G, 2)["pathval"].sum(dtype=np.float32)))
            before = best_cost.value
            lib.vekUpdateOptimumPathCost(c.G, labels, best_centers, ctypes.byref(best_cost))
            if costs[-1] < before:
                assert list(best_centers) == io.graph_state(c.G, 2)["centers"]
                assert np.ctypeslib.as_array(labels.contents.val, shape=(30,)).tolist() == c.groups().tolist()
        assert best_cost.value == pytest.approx(min(costs), rel=1e-6)
        lib.vekDestroyIntArray(ctypes.byref(labels))
    finally:
        c.close()


def test_best_kmeans_clustering_keeps_the_cheaper_centroids(lib):
    """The single-precision sum of the path values, in node order, against the best cost so far: only
    a strictly cheaper clustering replaces the cost, the node groups and the centroid vectors."""
    rng = np.random.default_rng(14)
    X = random_features(rng, 30, 3)
    c = Clustering(lib, X)
    try:
        c_float_p = ctypes.POINTER(ctypes.c_float)
        labels = lib.vekCreateIntArray(30)
        best_cost = ctypes.c_float(np.inf)
        rows = [(ctypes.c_float * 3)() for _ in range(2)]
        best = (c_float_p * 2)(*[ctypes.cast(r, c_float_p) for r in rows])
        kept, copies = None, 0
        for n, centers in enumerate(([0, 1], [3, 25], [0, 1], [3, 25], [3, 25])):
            io.set_centers(lib, c.G, centers)
            lib.vekIteratedWatersheds(c.G, 2, 1, 0, 0, True)
            assert c.Z.contents.ngroups == 2
            pv = io.graph_state(c.G, 2)["pathval"]
            cost = F32(0)
            for v in pv:
                cost = F32(cost + v)
            cents = [(ctypes.c_float * 3)(*rng.random(3).astype(F32)) for _ in range(2)]
            centroids = (c_float_p * 2)(*[ctypes.cast(r, c_float_p) for r in cents])
            before = F32(best_cost.value)
            lib.vekUpdateOptimumPathCostKMeans(c.G, labels, centroids, best, ctypes.byref(best_cost))
            if cost < before:
                kept = ([list(r) for r in cents], c.groups().tolist(), cost)
                copies += 1
            assert best_cost.value == kept[2], n
            assert [list(r) for r in rows] == kept[0], n
            assert np.ctypeslib.as_array(labels.contents.val, shape=(30,)).tolist() == kept[1], n
        assert copies == 2  # the first clustering, then the cheaper second one
        lib.vekDestroyIntArray(ctypes.byref(labels))
    finally:
        c.close()


def libc_free(p):
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free(ctypes.cast(p, ctypes.c_void_p))
