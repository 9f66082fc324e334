"""Supervised OPF on the complete graph, the k-nearest-neighbour vote and spanning trees, against a
plain Python model of the loops (with a model of the library's float heap, so that equal costs
resolve as they must), SciPy's minimum spanning tree and scikit-learn's nearest-neighbour
classifier; then the same entries through the Python module."""
import ctypes
import gc

import numpy as np
import pytest
from scipy.sparse.csgraph import minimum_spanning_tree
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.neighbors import KNeighborsClassifier

import dataset_ctypes as dc
from heap_model import BLACK, Heap
import opf_ctypes as oc
import vek_ctypes as vc

f32 = np.float32
FMAX = float(np.finfo(np.float32).max)
TEST, TRAIN, ERROR, PROTOTYPE = 2, 4, 16, 256


@pytest.fixture(scope="module")
def lib(libvek):
    dc.bind(libvek)
    vc.bind(libvek)
    return oc.bind(libvek)


# ---- The model -------------------------------------------------------------------------------------

def model_prim(D, samples, on_arc):
    """Prim's tree over the nodes (node i = samples[i]) from node 0: keys, predecessors, and
    on_arc(p, u) for each arc as p leaves the queue."""
    n = len(samples)
    key, pred = [FMAX] * n, [-1] * n
    H = Heap(key)
    key[0] = 0.0
    H.queue(0)
    while H.node:
        p = H.remove()
        s = samples[p]
        if pred[p] != -1:
            on_arc(p, pred[p])
        for q in range(n):
            if H.color[q] != BLACK:
                w = float(D[s, samples[q]])
                if w < key[q]:
                    pred[q], key[q] = p, w
                    H.queue(q)
    return key, pred


class ModelGraph:
    """Training as the loops say it, on a full table D[s, t] = d(sample s, sample t)."""

    def __init__(self, D, truelabel, status):
        self.samples = [s for s in range(len(truelabel)) if status[s] & TRAIN]
        self.truelabel = list(truelabel)
        self.status = list(status)
        self.label = [0] * len(truelabel)
        self.weight = [0.0] * len(truelabel)
        n = len(self.samples)
        self.pathval, self.pred, self.length, self.ordered = [0.0] * n, [-1] * n, [0] * n, [0] * n
        self.D = D

    def prototypes(self):
        S = []  # head first
        smp, lab = self.samples, self.label
        for s in smp:
            lab[s] = 0

        def arc(p, u):
            if self.truelabel[smp[p]] != self.truelabel[smp[u]]:
                for x in (p, u):
                    if lab[smp[x]] == 0:
                        lab[smp[x]] = 1
                        S.insert(0, x)
                        self.status[smp[x]] |= PROTOTYPE

        self.pathval, self.pred = model_prim(self.D, smp, arc)
        return S

    def train(self):
        S = self.prototypes()
        n, smp = len(self.samples), self.samples
        pv = self.pathval = [FMAX] * n
        self.pred, self.length = [-1] * n, [0] * n
        for s in smp:
            self.label[s] = 0
        H = Heap(pv)
        for p in S:
            pv[p] = 0.0
            self.label[smp[p]] = self.truelabel[smp[p]]
            H.queue(p)
        k = 0
        while H.node:
            p = H.remove()
            self.ordered[k] = p
            k += 1
            s = smp[p]
            self.weight[s] = pv[p]
            for q in range(n):
                t = smp[q]
                if H.color[q] == BLACK or self.truelabel[t] != self.truelabel[s] or not pv[p] < pv[q]:
                    continue
                c = max(pv[p], float(self.D[s, t]))
                if c < pv[q]:
                    self.pred[q], self.length[q] = p, self.length[p] + 1
                    self.label[t] = self.label[s]
                    pv[q] = c
                    H.queue(q)

    def classify(self, Dt, t):
        """Label, path length + 1 (0 for the first node) and cost for column t of Dt[s, t]."""
        order, pv, smp = self.ordered, self.pathval, self.samples
        u = order[0]
        c, label, length = max(pv[u], float(Dt[smp[u], t])), self.label[smp[u]], 0
        for v in order[1:]:
            if not pv[v] < c:
                break
            e = max(pv[v], float(Dt[smp[v], t]))
            if e < c:
                c, label, length = e, self.label[smp[v]], self.length[v] + 1
        return label, length, c

    def other_class(self, Dt, t, L):
        order, pv, smp = self.ordered, self.pathval, self.samples
        i = 0
        while i < len(order) - 1 and self.label[smp[order[i]]] == L:
            i += 1
        c = max(pv[order[i]], float(Dt[smp[order[i]], t]))
        for v in order[i + 1:]:
            if self.label[smp[v]] == L:
                continue
            if not pv[v] < c:
                break
            c = min(c, max(pv[v], float(Dt[smp[v], t])))
        return c


# ---- Fixtures --------------------------------------------------------------------------------------

def make_set(lib, X, y, status, function=1):
    Z = dc.dataset_from_array(lib, X, y)
    z = Z.contents
    for i, s in enumerate(status):
        z.sample[i].status = int(s)
    z.ntrainsamples = int(sum(1 for s in status if s & TRAIN))
    z.nclasses = int(max(y))
    if function != 1:
        lib.vekSetDistanceFunction(Z, function)
    return Z


def full_table(lib, Z1, Z2):
    """d(sample s of Z1, sample t of Z2) for every pair, each computed by itself (a table of a set
    with itself would mirror its upper half)."""
    Zc = lib.vekCreateDataSet(Z2.contents.nsamples, Z2.contents.nfeats)
    dc_feats = dc.features_of(Z2)
    if dc_feats.size:
        ctypes.memmove(Zc.contents.data.contents.val, dc_feats.ctypes.data, dc_feats.nbytes)
    T = lib.vekCompDistanceTable(Z1, Zc)
    D = dc.table_array(T)
    dc.destroy_table(lib, T)
    dc.destroy_dataset(lib, Zc)
    return D


def fields(Z, name, dtype=np.int64):
    return dc.sample_field(Z, name, dtype)


def tie_grid(seed, n=48, classes=3):
    """Points on a 3 x 3 grid: repeated points, zero distances across classes, equal costs."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, 3, size=(n, 2)).astype(f32), rng.integers(1, classes + 1, size=n)


def distinct_table(X, seed):
    """Euclidean distances of jittered points as a symmetric float32 table whose off-diagonal
    values are all distinct: in increasing order, a value that rounds onto the one before it
    takes the next float32."""
    rng = np.random.default_rng(seed)
    Xj = X + rng.normal(scale=1e-3, size=X.shape)
    D64 = np.sqrt(((Xj[:, None, :] - Xj[None, :, :]) ** 2).sum(-1))
    rows, cols = np.triu_indices(len(X), 1)
    order = np.argsort(D64[rows, cols], kind="stable")
    values = D64[rows, cols][order].astype(f32)
    for k in range(1, len(values)):
        if values[k] <= values[k - 1]:
            values[k] = np.nextafter(values[k - 1], f32(np.inf))
    D = np.zeros(D64.shape, f32)
    D[rows[order], cols[order]] = values
    D[cols[order], rows[order]] = values
    return D


# ---- Training and classification against the model -----------------------------------------------

# (name, features and labels, training marks, distance source): tie-rich grids through the table,
# the lane kernels (distances 1 and 6, whose products round differently with swapped arguments) and
# the function pointer (distance 3); interleaved training and test samples.
def _cases():
    rng = np.random.default_rng(5)
    Xr = rng.normal(size=(40, 5)).astype(f32) ** 2
    yr = rng.integers(1, 4, size=40)
    every = [TRAIN] * 48
    inter = [TRAIN if i % 3 else TEST for i in range(48)]
    return [
        ("grid-table", *tie_grid(1), every, "table", 1),
        ("grid-lanes", *tie_grid(2), every, "function", 1),
        ("grid-interleaved-table", *tie_grid(3), inter, "table", 1),
        ("grid-interleaved-lanes", *tie_grid(4, classes=2), inter, "function", 1),
        ("products-lanes", Xr, yr, [TRAIN] * 40, "function", 6),
        ("powers-pointer", Xr, yr, [TRAIN if i % 4 else TEST for i in range(40)], "function", 3),
    ]


@pytest.mark.parametrize("name,X,y,status,source,function", _cases(), ids=[c[0] for c in _cases()])
def test_training_and_classification_follow_the_model(lib, name, X, y, status, source, function):
    Z = make_set(lib, X, y, status, function)
    D = full_table(lib, Z, Z)
    T = oc.table_from_array(lib, D)
    try:
        model = ModelGraph(D, y, status)
        model.train()
        G = lib.vekCreateCplGraph(Z)
        if source == "table":
            with oc.installed(lib, T):
                lib.vekSupTrain(G)
        else:
            lib.vekSupTrain(G)
        got = oc.graph_state(G)
        assert got["pathval"].tolist() == model.pathval
        assert got["pred"].tolist() == model.pred
        assert got["pathLength"].tolist() == model.length
        assert got["ordered"].tolist() == model.ordered
        assert fields(Z, "label").tolist() == model.label
        assert fields(Z, "weight", np.float32).tolist() == model.weight
        assert fields(Z, "status").tolist() == model.status

        # Classification of a second set (the training samples among others), with and without
        # certainty.
        Xt = np.concatenate([X[::2], X[:5] + 0.5]).astype(f32)
        yt = np.concatenate([y[::2], y[:5]])
        st = [TEST if i % 5 else TRAIN for i in range(len(yt))]
        Zt = make_set(lib, Xt, yt, st, function)
        Dt = full_table(lib, Z, Zt)
        Tt = oc.table_from_array(lib, Dt)
        expected = [model.classify(Dt, t) for t in range(len(yt))]
        for certainty in (False, True):
            for i in range(len(yt)):
                Zt.contents.sample[i].label = -7
                Zt.contents.sample[i].status = st[i]
            call = lib.vekClassifyWithCertaintyValues if certainty else lib.vekClassify
            if source == "table":
                with oc.installed(lib, Tt):
                    errors = call(G, Zt)
            else:
                errors = call(G, Zt)
            labels = fields(Zt, "label")
            weights = fields(Zt, "weight", np.float32)
            for t in range(len(yt)):
                if st[t] & TEST:
                    label, length, c1 = expected[t]
                    assert labels[t] == label
                    if certainty:
                        c2 = f32(model.other_class(Dt, t, label))
                        want = f32(0.5) if abs(float(f32(c1) + c2)) <= 1e-7 else c2 / (f32(c1) + c2)
                        assert weights[t] == want
                    else:
                        assert weights[t] == length
                else:
                    assert labels[t] == -7 and (weights[t] == 1.0 or not certainty)
            wrong = labels != yt
            assert errors == wrong.sum()
            assert ((fields(Zt, "status") & ERROR) != 0).tolist() == wrong.tolist()
            assert Zt.contents.nclasses == Z.contents.nclasses
        for t in range(len(yt)):
            with oc.installed(lib, Tt) if source == "table" else _nothing():
                c = lib.vekFindMinimumCostAndClassifySample(G, Zt, t)
                assert (c, Zt.contents.sample[t].label) == (f32(expected[t][2]), expected[t][0])
                assert lib.vekFindMinimumCostFromAnotherClass(G, Zt, t) == f32(model.other_class(Dt, t, expected[t][0]))
        lib.vekDestroyCplGraph(ctypes.byref(G))
        dc.destroy_table(lib, Tt)
        dc.destroy_dataset(lib, Zt)
    finally:
        dc.destroy_table(lib, T)
        dc.destroy_dataset(lib, Z)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("loader", [load_iris, load_breast_cancer], ids=["iris", "breast_cancer"])
def test_prototypes_are_the_cross_class_ends_of_scipys_tree(lib, loader):
    X, y = loader(return_X_y=True)
    if len(y) > 300:
        X, y = X[::2], y[::2]
    X = (X - X.mean(0)) / X.std(0)
    y = y + 1
    D = distinct_table(X, seed=len(y))
    Z = make_set(lib, X.astype(f32), y, [TRAIN] * len(y))
    T = oc.table_from_array(lib, D)
    try:
        with oc.installed(lib, T):
            G = lib.vekCreateCplGraph(Z)
            lib.vekSupTrain(G)
            tree = minimum_spanning_tree(D.astype(np.float64) + 1 - np.eye(len(y))).tocoo()
            cross = {int(v) for a, b in zip(tree.row, tree.col) if y[a] != y[b] for v in (a, b)}
            protos = set(np.flatnonzero(fields(Z, "status") & PROTOTYPE).tolist())
            assert protos == cross and len(protos) >= 2

            g = oc.graph_state(G)
            n = len(y)
            pv, pred, length = g["pathval"], g["pred"], g["pathLength"]
            model = ModelGraph(D, y, [TRAIN] * n)
            model.train()
            assert pv.tolist() == model.pathval and g["ordered"].tolist() == model.ordered
            # A forest inside each class rooted at the prototypes; path length is depth, the cost of
            # a path its heaviest arc.
            for i in range(n):
                if pred[i] == -1:
                    assert i in protos and pv[i] == 0 and length[i] == 0
                else:
                    assert y[pred[i]] == y[i] and length[i] == length[pred[i]] + 1
                    assert pv[i] == max(pv[pred[i]], D[i, pred[i]])
            assert np.all(np.diff(pv[g["ordered"]]) >= 0)
            assert sorted(g["ordered"].tolist()) == list(range(n))
            assert fields(Z, "weight", np.float32).tolist() == pv.tolist()
            assert fields(Z, "label").tolist() == y.tolist()

            # Training samples classified again take their own labels.
            for i in range(n):
                Z.contents.sample[i].status = TEST
            assert lib.vekClassify(G, Z) == 0
            assert fields(Z, "label").tolist() == y.tolist()
            lib.vekDestroyCplGraph(ctypes.byref(G))
    finally:
        dc.destroy_table(lib, T)
        dc.destroy_dataset(lib, Z)


# ---- The k-nearest-neighbour vote ---------------------------------------------------------------------

def test_knn_vote_equals_scikit_learn(lib):
    X, y = load_iris(return_X_y=True)
    y = y + 1
    n = len(y)
    D = distinct_table(X, seed=3)
    train = np.array([i % 3 != 1 for i in range(n)])
    status = [TRAIN if t else TEST for t in train]
    Z = make_set(lib, X.astype(f32), y, status)
    T = oc.table_from_array(lib, D)
    # A second pair of sets through the distance function: the peer gets the library's own
    # distances.
    Ztr = make_set(lib, X[train].astype(f32), y[train], [TRAIN] * int(train.sum()))
    Zte = make_set(lib, X[~train].astype(f32), y[~train], [TEST] * int((~train).sum()))
    Dfun = full_table(lib, Ztr, Zte)
    try:
        for k in (1, 5, int(train.sum())):
            peer = KNeighborsClassifier(k, algorithm="brute", metric="precomputed").fit(D[train][:, train], y[train])
            want = peer.predict(D[~train][:, train])
            with oc.installed(lib, T):
                errors = lib.vekClassifyByKNN(Z, Z, k)
            got = fields(Z, "label")[~train]
            assert got.tolist() == want.tolist(), k
            assert errors == (want != y[~train]).sum()
            assert Z.contents.ngroups == Z.contents.nclasses

            peer = KNeighborsClassifier(k, algorithm="brute", metric="precomputed")
            peer.fit(full_table(lib, Ztr, Ztr), y[train])
            want = peer.predict(Dfun.T)
            errors = lib.vekClassifyByKNN(Ztr, Zte, k)
            assert fields(Zte, "label").tolist() == want.tolist(), k
            assert errors == (want != y[~train]).sum()
    finally:
        dc.destroy_table(lib, T)
        for S in (Z, Ztr, Zte):
            dc.destroy_dataset(lib, S)


# ---- Spanning trees ---------------------------------------------------------------------------------

def tree_edges(T):
    """The tree's arcs as pairs of sample indices."""
    nodes = oc.tree_state(T)
    return {tuple(sorted((nodes[i][0], nodes[j][0]))) for i, node in enumerate(nodes) for j in node[1]}


def test_spanning_tree_equals_scipys(lib):
    X, y = load_iris(return_X_y=True)
    n = len(y)
    D = distinct_table(X, seed=9)
    marked = [i for i in range(n) if i % 4 != 2]
    status = [TRAIN if i % 4 != 2 else TEST for i in range(n)]
    Z = make_set(lib, X.astype(f32), y + 1, status)
    Tab = oc.table_from_array(lib, D)
    try:
        with oc.installed(lib, Tab):
            T = lib.vekCreateMST(Z)
        sub = D[np.ix_(marked, marked)].astype(np.float64)
        peer = minimum_spanning_tree(sub + 1 - np.eye(len(marked))).tocoo()
        want = {tuple(sorted((marked[a], marked[b]))) for a, b in zip(peer.row, peer.col)}
        got = tree_edges(T)
        assert got == want
        weights = [D[a, b] for a, b in got]
        assert (T.contents.maxarcw, T.contents.minarcw) == (max(weights), min(weights))
        w = fields(Z, "weight", np.float32)
        for s in marked:
            assert w[s] == max(D[a, b] for a, b in got if s in (a, b))

        # Nodes in mark order, arcs inserted as Prim's loop adds them, heaviestAdj by joining weight.
        nodes = oc.tree_state(T)
        adj = [[] for _ in marked]

        def arc(p, u):
            adj[p].insert(0, u)
            adj[u].insert(0, p)

        key, _ = model_prim(D, marked, arc)
        assert [node[0] for node in nodes] == marked
        assert [node[1] for node in nodes] == adj
        for i, node in enumerate(nodes):
            best = adj[i][0]
            for j in adj[i][1:]:
                if key[j] > key[best]:
                    best = j
            assert node[2] == best

        # Normalisation maps the tree's arcs to [1, 4095], every sample by the same formula.
        before = fields(Z, "weight", np.float32)
        lib.vekNormalizeSampleWeightMST(T)
        after = fields(Z, "weight", np.float32)
        lo, hi = T.contents.minarcw, T.contents.maxarcw
        assert after.tolist() == (((before - f32(lo)) / (f32(hi) - f32(lo))) * f32(4094) + f32(1)).tolist()
        assert min(after[marked]) >= 1 and max(after[marked]) == f32(4095)

        # Sorting reorders the nodes by weight and keeps the tree.
        for order in (1, 0):
            lib.vekSortNodesByWeightMST(T, order)
            nodes = oc.tree_state(T)
            ws = [after[node[0]] for node in nodes]
            assert ws == sorted(ws, reverse=not order)
            assert tree_edges(T) == want
            for node in nodes:
                assert nodes[node[2]][0] in {b if a == node[0] else a for a, b in want if node[0] in (a, b)}
        lib.vekDestroyMST(ctypes.byref(T))

        # Through the distance function, over a listed subset in list order. Iris repeats samples,
        # so the tree need not be SciPy's; its arc weights are those of every minimum tree.
        listed = marked[::-1][:60]
        S = vc.int_set(lib, listed)
        T = lib.vekCreateMSTFromSet(Z, S)
        Dfun = full_table(lib, Z, Z)
        peer = minimum_spanning_tree(Dfun[np.ix_(listed, listed)].astype(np.float64) + 1 - np.eye(len(listed)))
        assert [node[0] for node in oc.tree_state(T)] == listed
        got = tree_edges(T)
        assert len(got) == len(listed) - 1
        assert sorted(Dfun[a, b] for a, b in got) == sorted((peer.data - 1).astype(f32).tolist())
        lib.vekDestroyMST(ctypes.byref(T))
        lib.vekDestroySet(ctypes.byref(S))
    finally:
        dc.destroy_table(lib, Tab)
        dc.destroy_dataset(lib, Z)


def test_selection_for_labelling_and_colours(lib):
    X, y = tie_grid(11, n=30)
    X = X + np.random.default_rng(1).normal(scale=0.01, size=X.shape).astype(f32)
    Z = make_set(lib, X, y, [TRAIN] * 30)
    try:
        T = lib.vekCreateMST(Z)
        nodes = oc.tree_state(T)
        # Users label the samples whose true label is -1; the labels at hand decide the borders.
        unknown = set(range(0, 30, 2))
        for s in range(30):
            Z.contents.sample[s].truelabel = -1 if s in unknown else int(y[s])
            Z.contents.sample[s].label = int(y[s])
        want = []
        for sample, _, h, _ in nodes:
            other = nodes[h][0]
            if y[sample] == y[other]:
                continue
            for s in (sample, other):
                if s in unknown and s not in want and len(want) < 5:
                    want.append(s)
        got = oc.set_list(lib.vekSelectSamplesForUserLabelingMST(T, 5))
        assert got == want[::-1] and 0 < len(got) <= 5
        assert oc.set_list(lib.vekSelectSamplesForUserLabelingMST(T, 0)) == []

        S = vc.int_set(lib, [3, 7, 99, -1])
        lib.vekSetNodeColors(T, S, b"\x05")
        assert [node[3] for node in oc.tree_state(T)] == [b"\x05" if node[0] in (3, 7) else b"\x00" for node in nodes]
        lib.vekDestroySet(ctypes.byref(S))
        lib.vekDestroyMST(ctypes.byref(T))
    finally:
        dc.destroy_dataset(lib, Z)


def test_stratified_choice_of_training_samples(lib):
    X, y = load_iris(return_X_y=True)
    y = y + 1
    n = len(y)
    D = distinct_table(X, seed=21)
    Z = make_set(lib, X.astype(f32), y, [TRAIN] * n)
    T = oc.table_from_array(lib, D)
    try:
        with oc.installed(lib, T):
            chosen = lib.vekSelectSupTrainSamplesByMST(Z, f32(0.3))
        quota = {c: int(f32(50) * f32(0.3)) for c in (1, 2, 3)}
        assert chosen == sum(quota.values()) == Z.contents.ntrainsamples
        status = fields(Z, "status")
        assert set(status.tolist()) == {TRAIN, TEST}
        picked = status == TRAIN
        for c in quota:
            assert picked[y == c].sum() == quota[c]
        # The tree over all samples: first the samples with another class across an arc, in sample
        # order, while their class has quota; then the rest by increasing weight.
        tree = minimum_spanning_tree(D.astype(np.float64) + 1 - np.eye(n)).tocoo()
        border = np.zeros(n, bool)
        heaviest = np.zeros(n, f32)
        for a, b in zip(tree.row, tree.col):
            heaviest[a] = max(heaviest[a], D[a, b])
            heaviest[b] = max(heaviest[b], D[a, b])
            if y[a] != y[b]:
                border[a] = border[b] = True
        assert fields(Z, "weight", np.float32).tolist() == heaviest.tolist()
        left = dict(quota)
        first = np.zeros(n, bool)
        for s in range(n):
            if border[s] and left[y[s]] > 0:
                first[s] = True
                left[y[s]] -= 1
        assert np.all(picked[first])
        for c in quota:
            rest = np.flatnonzero((y == c) & ~first)
            assert sorted(heaviest[rest][picked[rest]].tolist()) == sorted(heaviest[rest].tolist())[:left[c]]

        # A fraction of one marks everything and builds no tree.
        assert lib.vekSelectSupTrainSamplesByMST(Z, f32(1.0)) == n
        assert set(fields(Z, "status").tolist()) == {TRAIN}
    finally:
        dc.destroy_table(lib, T)
        dc.destroy_dataset(lib, Z)


def test_superpixel_forest_is_scipys_minimum_forest_over_arcs_across_labels(lib, libvek_path):
    """SLIC superpixels of a scikit-image sample with their mean colours, in three classes by
    brightness: the forest is SciPy's minimum spanning forest of the region graph's arcs that join
    regions of different labels, each tree grown from its lowest region."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order, connected_components
    from skimage import data
    from skimage.segmentation import relabel_sequential, slic

    import region_ctypes as rc

    rgb = data.astronaut()[100:196, 180:308]
    labels = relabel_sequential(slic(rgb, n_segments=120, compactness=10, start_label=1, channel_axis=-1))[0]
    labels = labels.astype(np.int32)
    n = int(labels.max())
    sizes = np.bincount(labels.ravel())[1:]
    feats = np.stack([np.bincount(labels.ravel(), rgb[..., c].ravel().astype(np.float64))[1:] / sizes
                      for c in range(3)], axis=1).astype(f32)
    brightness = feats.mean(axis=1)
    klass = (1 + np.digitize(brightness, np.quantile(brightness, [0.4, 0.7]))).astype(np.int32)

    rlib = rc.library(libvek_path)
    rlib.vekCreateSuperpixelActiveLearningMST.restype = oc.MSTP
    rlib.vekCreateSuperpixelActiveLearningMST.argtypes = [rc.RegionGraphP]
    rlib.vekDestroyMST.argtypes = [ctypes.POINTER(oc.MSTP)]
    made = rc.Records(rlib)
    try:
        Z = made.dataset(feats)
        g = made.graph(made.image(labels), Z, made.adjacency(1.0))
        arcs, _ = rc.graph_arcs(g)
        samples = dc.samples_view(Z)
        samples["label"] = klass
        samples["weight"] = 7.0
        T = rlib.vekCreateSuperpixelActiveLearningMST(g)
        weights = samples["weight"].copy()
        nodes = oc.tree_state(T)
        got = tree_edges(T)
        maxarcw, minarcw = T.contents.maxarcw, T.contents.minarcw
        rlib.vekDestroyMST(ctypes.byref(T))
    finally:
        made.close()

    # The peer: the arcs across labels, weighed by the data set's distance (Euclidean in single
    # precision), shifted by one so that no weight vanishes from the sparse matrix.
    cross = np.array(sorted({(a, b) for a, b in arcs if a < b and klass[a] != klass[b]}))
    diff = feats[cross[:, 0]] - feats[cross[:, 1]]
    w = np.sqrt(np.sum(diff * diff, axis=1, dtype=f32), dtype=f32)
    assert len(np.unique(w)) == len(w)  # distinct: the minimum forest is unique
    graph = coo_matrix((w.astype(np.float64) + 1.0, (cross[:, 0], cross[:, 1])), shape=(n, n))
    peer = minimum_spanning_tree(graph).tocoo()
    assert got == {(min(a, b), max(a, b)) for a, b in zip(peer.row, peer.col)}
    ntrees, component = connected_components(graph, directed=False)
    assert n - len(got) == ntrees and 1 < ntrees < n
    weight_of = dict(zip(map(tuple, cross.tolist()), w.tolist()))
    assert (maxarcw, minarcw) == (max(weight_of[e] for e in got), min(weight_of[e] for e in got))

    # Each sample weighs its heaviest tree arc (0 alone); each node's heaviestAdj is the neighbour
    # that joined by the heaviest arc, the tree hanging from its component's lowest region.
    heaviest = np.zeros(n, f32)
    tree = np.zeros((n, n))
    for a, b in got:
        heaviest[a] = max(heaviest[a], weight_of[(a, b)])
        heaviest[b] = max(heaviest[b], weight_of[(a, b)])
        tree[a, b] = tree[b, a] = 1
    np.testing.assert_array_equal(weights, heaviest)
    joining = np.zeros(n, f32)
    for c in range(ntrees):
        _, parent = breadth_first_order(tree, int(np.flatnonzero(component == c)[0]), directed=False)
        for v in np.flatnonzero((component == c) & (parent >= 0)):
            joining[v] = weight_of[(min(v, parent[v]), max(v, parent[v]))]
    for i, (sample, adj, h, colour) in enumerate(nodes):
        assert sample == i and colour == b"\x00"
        assert sorted(adj) == sorted({b if a == i else a for a, b in got if i in (a, b)})
        assert h == (adj[int(np.argmax(joining[adj]))] if adj else -1)


# ---- The Python module ---------------------------------------------------------------------------------

def test_iris_through_the_python_module():
    import pyvek

    X, y = load_iris(return_X_y=True)
    y = (y + 1).astype(np.int32)
    train = np.arange(len(y)) % 2 == 0

    def data_set(rows):
        return pyvek.CreateDataSetFromNumPy(np.ascontiguousarray(X[rows], np.float32), y[rows])

    # The graph and the tree keep their data sets alive.
    G = pyvek.CreateCplGraph(_marked(data_set(train), pyvek.VEK_TRAIN))
    T = pyvek.CreateMST(_marked(data_set(train), pyvek.VEK_TRAIN))
    gc.collect()
    pyvek.SupTrain(G)
    Ztr = G.Z
    assert G.nnodes == Ztr.ntrainsamples == train.sum()
    assert Ztr.GetLabels().tolist() == y[train].tolist()
    preds = G.AsDict()
    assert sorted(preds) == list(range(G.nnodes))
    protos = np.flatnonzero(Ztr.GetStatus() & pyvek.VEK_PROTOTYPE)
    assert len(protos) >= 2 and all(preds[int(p)] == [-1] for p in protos)
    assert all(len(v) == 1 for v in preds.values())

    Zte = _marked(data_set(~train), pyvek.VEK_TEST)
    errors = pyvek.Classify(G, Zte)
    labels = Zte.GetLabels()
    assert errors == (labels != y[~train]).sum() and errors <= 6
    errors2 = pyvek.ClassifyWithCertaintyValues(G, Zte)
    assert errors2 == errors and Zte.GetLabels().tolist() == labels.tolist()
    certainty = Zte.GetWeights()
    assert np.all((certainty > 0) & (certainty <= 1)) and np.median(certainty) > 0.6

    assert T.nnodes == train.sum() and 0 < T.minarcw < T.maxarcw
    Zt = T.Z
    assert Zt.GetWeights().max() == pytest.approx(T.maxarcw)


def _marked(Z, status):
    Z.SetStatus(np.full(Z.nsamples, status, np.int32))
    return Z


def test_python_entries_stop_with_the_library_message():
    from conftest import run_python

    for code, text in [
        ("pyvek.CreateCplGraph(pyvek.CreateDataSetFromNumPy(np.ones((3, 2), np.float32), None))",
         "Error in vekCreateCplGraph: \nNo samples for training"),
        ("pyvek.CreateMST(pyvek.CreateDataSetFromNumPy(np.ones((3, 2), np.float32), None))",
         "Error in vekCreateMST: \nNo samples for MST generation"),
    ]:
        proc = run_python("import numpy as np, pyvek\n" + code)
        assert proc.returncode == 255 and text in proc.stderr, proc.stderr
