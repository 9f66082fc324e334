"""Unsupervised OPF on the kNN graph against independent models: scikit-learn's nearest neighbours
for the graph, a plain NumPy/Python model of density estimation, the clustering forest (with a model
of the library's float heap, removing the maximum), the normalised cut and the best-k searches, the
four classifiers by the clusters and the one-class classifier; make_blobs clustered as MeanShift
would; then the same entries through the Python module."""
import ctypes
import gc
import os

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, make_blobs
from sklearn.neighbors import NearestNeighbors

import dataset_ctypes as dc
from heap_model import BLACK, Heap
import knn_ctypes as kc
import opf_ctypes as oc
import vek_ctypes as vc

f32 = np.float32
FMAX = float(np.finfo(np.float32).max)
TEST, TRAIN, OUTLIER, PROTOTYPE, CENTROID = 2, 4, 8, 256, 512


@pytest.fixture(scope="module")
def lib(libvek):
    dc.bind(libvek)
    vc.bind(libvek)
    oc.bind(libvek)
    return kc.bind(libvek)


# ---- The model -------------------------------------------------------------------------------------

def model_arcs(D, kmax):
    """Each node's kmax nearest other nodes, nearest first, the smaller index first on ties."""
    n = D.shape[0]
    out = []
    for i in range(n):
        others = np.array([j for j in range(n) if j != i])
        order = others[np.argsort(D[i, others], kind="stable")][:kmax]
        out.append([int(j) for j in order])
    return out


def model_densities(adj, W, k, m):
    """Raw sums, rescaled densities and radii for k arcs, s2 = 2 m^2 / 9 kept as a float."""
    s2 = f32(2.0 * float(m) * float(m) / 9.0)
    n = len(adj)
    raw = np.zeros(n, np.float32)
    for i in range(n):
        acc = f32(0)
        for d in W[i][:k]:
            d = f32(d)
            term = f32(1) - f32(np.exp(np.float64(f32(-(d * d)) / s2))) if s2 > 0 else f32(0 if d == 0 else 1)
            acc = f32(np.float64(acc) + np.float64(term))
        raw[i] = acc
    lo, hi = raw.min(), raw.max()
    rho = raw.copy()
    if hi > lo:
        rho = np.array([f32(np.float64(f32(hi - w)) * 4094.0 / np.float64(f32(hi - lo)) + 1.0) for w in raw],
                       np.float32)
    j = k // 2 if k > 3 else 1
    radius = np.array([W[i][j - 1] for i in range(n)], np.float32)
    return rho, radius


def model_plateaus(adj, rho, k):
    n = len(adj)
    plat = [[] for _ in range(n)]
    for i in range(n):
        for t in adj[i][:k]:
            if abs(float(f32(rho[t] - rho[i]))) <= 1e-7 and i not in adj[t][:k]:
                plat[t].insert(0, i)
    return plat


def model_forest(adj, plat, rho, k):
    """pathval, root, pred, group (per node), ordered nodes and the roots of the clustering."""
    n = len(adj)
    pathval = [f32(r - f32(1)) for r in rho]
    root, pred, group = list(range(n)), [-1] * n, [0] * n
    H = Heap(pathval, maximum=True)
    for p in range(n):
        H.insert(p)
    ordered, roots, label = [], [], 1
    while H.node:
        p = H.remove()
        ordered.append(p)
        if root[p] == p:
            pathval[p], pred[p], group[p] = f32(rho[p]), -1, label
            roots.append(p)
            label += 1
        for q in list(adj[p][:k]) + list(plat[p]):
            if H.color[q] == BLACK:
                continue
            v = min(pathval[p], f32(rho[q]))
            if v > pathval[q]:
                pathval[q], root[q], pred[q], group[q] = v, root[p], p, group[p]
                H.go_up(H.pos[q])
    return {"pathval": np.array(pathval, np.float32), "root": np.array(root), "pred": np.array(pred),
            "group": np.array(group), "ordered": np.array(ordered), "roots": roots}


def model_cut(adj, W, group, k, m):
    n = len(adj)
    ng = max(group)
    intra, inter = np.zeros(ng + 1, np.float32), np.zeros(ng + 1, np.float32)
    for i in range(n):
        a, b = f32(0), f32(0)
        for t, d in zip(adj[i][:k], W[i][:k]):
            w = f32(f32(m) - f32(d))
            if group[t] == group[i]:
                a = f32(a + w)
            else:
                b = f32(b + w)
        intra[group[i]] = f32(intra[group[i]] + a)
        inter[group[i]] = f32(inter[group[i]] + b)
    cut = f32(0)
    for g in range(1, ng + 1):
        if intra[g] + inter[g] > 0:
            cut = f32(cut + f32(inter[g] / f32(intra[g] + inter[g])))
    return cut


def model_cluster(adj, W, maxarcw, k):
    rho, radius = model_densities(adj, W, k, maxarcw[k])
    plat = model_plateaus(adj, rho, k)
    forest = model_forest(adj, plat, rho, k)
    forest.update(rho=rho, radius=radius, plat=plat, cut=model_cut(adj, W, forest["group"], k, maxarcw[k]))
    return forest


def model_best_k(adj, W, maxarcw, kmax, fast):
    best, bestk = FMAX, 1
    for k in range(kmax, 0, -1):
        c = model_cluster(adj, W, maxarcw, k)["cut"]
        if c < best:
            best, bestk = c, k
            if c == 0:
                break
        elif fast:
            break
    return bestk


class MSPS(ctypes.Structure):
    _fields_ = [("fitness", ctypes.c_void_p), ("problem", ctypes.c_void_p), ("n", ctypes.c_int), ("m", ctypes.c_int),
                ("params", ctypes.POINTER(ctypes.c_float)), ("displacement", ctypes.POINTER(vc.Matrix))]


Fitness = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_void_p, ctypes.POINTER(ctypes.c_float))


def msps_model_k(lib, cuts, kmax):
    """The k a minimising multiscale search of one parameter finds over the given cuts."""
    lib.vekCreateMSPS.restype = ctypes.POINTER(MSPS)
    lib.vekCreateMSPS.argtypes = [ctypes.c_int, ctypes.c_int, Fitness, ctypes.c_void_p]
    lib.vekMSPSMin.restype = ctypes.c_float
    lib.vekMSPSMin.argtypes = [ctypes.POINTER(MSPS)]
    lib.vekDestroyMSPS.argtypes = [ctypes.POINTER(ctypes.POINTER(MSPS))]

    def fitness(_problem, theta):
        theta[0] = min(max(theta[0], 1.0), float(kmax))
        return float(cuts[int(theta[0])])

    fit = Fitness(fitness)
    M = lib.vekCreateMSPS(1, 5, fit, None)
    D = M.contents.displacement.contents
    for s, step in enumerate((1, 3, 9, 27, 81)):
        D.val[s * D.ncols] = step
    lib.vekMSPSMin(M)
    p = M.contents.params[0]
    lib.vekDestroyMSPS(ctypes.byref(M))
    return int(min(max(p, 1.0), float(kmax)))


# ---- Helpers ---------------------------------------------------------------------------------------

def dataset(lib, X, status=TRAIN, labels=None):
    Z = dc.dataset_from_array(lib, X, labels)
    view = dc.samples_view(Z)
    view["status"] = status
    Z.contents.ntrainsamples = int(np.count_nonzero(view["status"] & TRAIN))
    if labels is not None:
        Z.contents.nclasses = int(np.max(labels))
    return Z


def distances(lib, Z):
    T = lib.vekCompDistanceTable(Z, Z)
    D = dc.table_array(T)
    dc.destroy_table(lib, T)
    return D


def jittered_cancer():
    X = load_breast_cancer().data.astype(np.float32)
    X = (X - X.mean(0)) / X.std(0)
    return X + np.random.default_rng(0).normal(0, 1e-3, X.shape).astype(np.float32)


def blobs(n=300, centers=4, seed=1):
    X, y = make_blobs(n, 2, centers=centers, cluster_std=0.6, random_state=seed)
    return X.astype(np.float32), y


# ---- The graph -------------------------------------------------------------------------------------

def test_arcs_equal_nearest_neighbours_on_a_distinct_table(lib):
    X = jittered_cancer()
    Z = dataset(lib, X)
    D = distances(lib, Z)
    kmax = 12
    G = lib.vekCreateKnnGraph(Z, kmax)
    try:
        st = kc.graph_state(G)
        ind = NearestNeighbors(n_neighbors=kmax, metric="precomputed").fit(D.astype(np.float64)).kneighbors()[1]
        assert [list(r) for r in ind] == st["adj"]
        W = np.array(st["w"], np.float32)
        np.testing.assert_array_equal(W, np.take_along_axis(D, ind, 1))
        np.testing.assert_array_equal(st["radius"], W[:, kmax // 2 - 1])
        np.testing.assert_array_equal(st["maxarcw"][1:], W.max(0))
        assert st["maxarcw"][0] == 0 and st["k"] == kmax
        assert (st["root"] == np.arange(len(X))).all() and (st["pred"] == 0).all()
        assert all(p == [] for p in st["plat"])
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


def test_arcs_on_plain_floats_and_through_the_table(lib):
    X, _ = blobs(400, 3)
    Z = dataset(lib, X)
    D = distances(lib, Z)
    kmax = 10
    G = lib.vekCreateKnnGraph(Z, kmax)
    st = kc.graph_state(G)
    kc.destroy(lib, G)
    ind = NearestNeighbors(n_neighbors=kmax).fit(X.astype(np.float64)).kneighbors()[1]
    Ds = np.sort(D + np.diag(np.full(len(X), np.inf, np.float32)), 1)
    clear = np.abs(Ds[:, kmax] - Ds[:, kmax - 1]) > 1e-4 * (1 + Ds[:, kmax])
    for i in np.flatnonzero(clear):
        assert set(st["adj"][i]) == set(ind[i])
    assert clear.mean() > 0.9
    # The installed table is read by sample index: a table that reverses the order of the samples
    # gives the model's arcs over that table.
    n = len(X)
    P = D[::-1, ::-1].copy()
    T = oc.table_from_array(lib, P)
    with oc.installed(lib, T):
        G = lib.vekCreateKnnGraph(Z, kmax)
    st = kc.graph_state(G)
    kc.destroy(lib, G)
    dc.destroy_table(lib, T)
    assert st["adj"] == model_arcs(P, kmax)
    assert n == len(st["adj"])
    dc.destroy_dataset(lib, Z)


def test_ties_non_training_samples_and_extreme_kmax(lib):
    # Samples 0, 2, 4, 6 train (1, 3, 5 do not): nodes 0..3 at 0, 1, 2, 3 on a line, so node 1
    # has nodes 0 and 2 at equal distance; node j stands for the j-th training sample.
    X = np.array([[0], [50], [1], [60], [2], [70], [3]], np.float32)
    status = np.array([TRAIN, TEST, TRAIN, TEST, TRAIN, 0, TRAIN])
    Z = dataset(lib, X, status)
    # kmax from 1 (0 is refused) to the number of nodes less one.
    for kmax, want in [(1, [[1], [0], [1], [2]]), (3, [[1, 2, 3], [0, 2, 3], [1, 3, 0], [2, 1, 0]])]:
        G = lib.vekCreateKnnGraph(Z, kmax)
        st = kc.graph_state(G)
        kc.destroy(lib, G)
        assert st["adj"] == want
        assert list(st["sample"]) == [0, 2, 4, 6]
        assert st["kmax"] == st["k"] == len(want[0])
        np.testing.assert_array_equal(st["radius"], [w[0] for w in st["w"]])
    dc.destroy_dataset(lib, Z)


def test_one_dimensional_graph_equals_the_window_rule(lib):
    rng = np.random.default_rng(3)
    img = lib.vekCreateImage(9, 7, 1)
    vals = rng.integers(0, 12, 63)
    for p, v in enumerate(vals):
        img.contents.val[p] = int(v)
    Z = lib.vekImageToDataSet(img)
    dc.samples_view(Z)["status"] = TRAIN
    Z.contents.ntrainsamples = 63
    for kmax in (1, 4, 15, 62):
        G = lib.vekCreateKnnGraphInt1D(Z, kmax)
        st = kc.graph_state(G)
        kc.destroy(lib, G)
        order = np.argsort(vals, kind="stable")
        sv = vals[order]
        n = len(vals)
        for i in range(n):
            lo, hi, p = 0, n - 1, 0
            while lo <= hi:
                mid = (lo + hi) // 2
                if sv[mid] > vals[i]:
                    hi = mid - 1
                elif sv[mid] < vals[i]:
                    lo = mid + 1
                else:
                    p = mid
                    break
            s = int(p - kmax / 2) if p - kmax / 2 > 0 else 0
            e = s + kmax - 1
            if e >= n:
                s, e = n - kmax, n - 1
            assert st["adj"][i] == [int(order[q]) for q in range(e, s - 1, -1)]
            assert st["w"][i] == [float(abs(sv[q] - vals[i])) for q in range(e, s - 1, -1)]
        np.testing.assert_array_equal(st["maxarcw"][1:], np.array(st["w"]).max(0))
    lib.vekDestroyImage(ctypes.byref(img))
    dc.destroy_dataset(lib, Z)


def test_spanning_tree_graph_equals_a_best_first_walk(lib):
    X, _ = blobs(60, 3, seed=5)
    Z = dataset(lib, X)
    D = distances(lib, Z)
    T = lib.vekCreateMST(Z)
    tree = oc.tree_state(T)
    nn = 7
    G = lib.vekMSTtoKnnGraph(T, nn)
    st = kc.graph_state(G)
    kc.destroy(lib, G)
    lib.vekDestroyMST(ctypes.byref(T))
    for i in range(len(X)):
        dist = {j: D[tree[i][0], tree[j][0]] for j in tree[i][1]}
        frontier, seen, found = dict(dist), set(dist) | {i}, []
        for _ in range(nn):
            u = min(frontier, key=lambda j: (frontier[j], j))
            found.append(u)
            del frontier[u]
            for v in tree[u][1]:
                if v not in seen:
                    seen.add(v)
                    frontier[v] = D[tree[i][0], tree[v][0]]
        assert st["adj"][i] == found
        assert st["radius"][i] == max(D[tree[i][0], tree[j][0]] for j in found)
    assert st["kmax"] == st["k"] == nn
    dc.destroy_dataset(lib, Z)


# ---- Clustering ------------------------------------------------------------------------------------

def clustered_state(lib, G):
    st = kc.graph_state(G)
    view = dc.samples_view(G.contents.Z)
    st["rho"] = view["weight"][st["sample"]].copy()
    st["group"] = view["group"][st["sample"]].copy()
    st["status"] = view["status"][st["sample"]].copy()
    return st


@pytest.mark.parametrize("k", [1, 3, 8, 15])
def test_clustering_at_fixed_k_equals_the_model(lib, k):
    X, _ = blobs(250, 4, seed=2)
    Z = dataset(lib, X)
    G = lib.vekCreateKnnGraph(Z, 15)
    try:
        G.contents.k = k
        lib.vekPDFByRange(G)
        ngroups = lib.vekUnsupOPF(G)
        st = clustered_state(lib, G)
        m = st["maxarcw"][k]
        rho, radius = model_densities(st["adj"], st["w"], k, m)
        np.testing.assert_allclose(st["rho"], rho, atol=1e-3)
        np.testing.assert_array_equal(st["radius"], radius)
        # The forest and the plateaus from the library's own densities: exactly.
        plat = model_plateaus(st["adj"], st["rho"], k)
        assert st["plat"] == plat
        f = model_forest(st["adj"], plat, st["rho"], k)
        np.testing.assert_array_equal(st["ordered"], f["ordered"])
        np.testing.assert_array_equal(st["pathval"], f["pathval"])
        np.testing.assert_array_equal(st["root"], f["root"])
        np.testing.assert_array_equal(st["pred"], f["pred"])
        np.testing.assert_array_equal(st["group"], f["group"])
        assert ngroups == len(f["roots"]) == Z.contents.ngroups
        proto = (st["status"] & PROTOTYPE) != 0
        assert sorted(np.flatnonzero(proto)) == sorted(f["roots"])
        assert ((st["status"] & CENTROID) != 0)[proto].all()
        assert st["ordered"][0] == f["roots"][0] and st["group"][st["ordered"][0]] == 1
        cut = lib.vekNormalizedCut(G)
        assert cut == model_cut(st["adj"], st["w"], list(st["group"]), k, m)
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


def test_best_k_searches_return_the_models_k(lib):
    X, _ = blobs(200, 3, seed=4)
    Z = dataset(lib, X)
    kmax = 12
    G = lib.vekCreateKnnGraph(Z, kmax)
    cut = kc.cut_pointer(lib)
    try:
        st = kc.graph_state(G)
        for search, fast in ((lib.vekBestkByKnnGraphCut, False), (lib.vekFastBestKByKnnGraphCut, True)):
            want = model_best_k(st["adj"], st["w"], st["maxarcw"], kmax, fast)
            assert search(G, cut) == want == G.contents.k
        # The multiscale search: the library's search engine run on the model's cuts, from 0 with
        # steps 1, 3, 9, 27, 81, its parameter clamped to [1, kmax] and truncated.
        cuts = {kk: model_cluster(st["adj"], st["w"], st["maxarcw"], kk)["cut"] for kk in range(1, kmax + 1)}
        k = lib.vekBestkByKnnGraphCutMSPS(G, cut)
        assert G.contents.k == k == msps_model_k(lib, cuts, kmax)
        assert cuts[k] <= cuts[1]
        # Training leaves the forest of the best k.
        n = lib.vekUnsupTrain(G, cut)
        best = model_best_k(st["adj"], st["w"], st["maxarcw"], kmax, False)
        assert G.contents.k == best
        after = clustered_state(lib, G)
        f = model_forest(st["adj"], model_plateaus(st["adj"], after["rho"], best), after["rho"], best)
        np.testing.assert_array_equal(after["group"], f["group"])
        assert n == len(f["roots"])
        # The root map: every sample's group is its root's sample index.
        roots = lib.vekUnsupTrainRootMap(G, cut, True)
        rm = clustered_state(lib, G)
        assert roots == Z.contents.ngroups
        assert sorted(set(rm["group"])) == sorted(rm["sample"][rm["root"][rm["root"] == np.arange(len(X))]])
        np.testing.assert_array_equal(rm["group"], rm["sample"][rm["root"]])
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


def test_blobs_never_join_two_blobs(lib):
    X, y = make_blobs(2000, 4, centers=5, cluster_std=0.5, random_state=0)
    Z = dataset(lib, X.astype(np.float32))
    G = lib.vekCreateKnnGraph(Z, 40)
    try:
        n = lib.vekUnsupTrain(G, kc.cut_pointer(lib))
        group = dc.samples_view(Z)["group"].copy()
        assert n >= 5
        for g in range(1, n + 1):
            assert len(set(y[group == g])) == 1, g
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


def test_results_do_not_depend_on_the_thread_count(lib):
    X, _ = blobs(1500, 5, seed=7)
    X = np.hstack([X, np.random.default_rng(1).normal(0, 0.3, (1500, 6)).astype(np.float32)])
    # The same process serves both counts: OpenMP reads the count per call.
    states = []
    for nt in (1, 4):
        omp = ctypes.CDLL("libgomp.so.1")
        omp.omp_set_num_threads(nt)
        Z = dataset(lib, X)
        G = lib.vekCreateKnnGraph(Z, 30)
        lib.vekUnsupTrain(G, kc.cut_pointer(lib))
        st = clustered_state(lib, G)
        st["cut"] = lib.vekNormalizedCut(G)
        Zt = dataset(lib, X[::3] + f32(0.05), TEST)
        lib.vekUnsupClassify(G, Zt)
        st["test"] = dc.samples_view(Zt)[["group", "weight", "status"]].copy()
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)
        dc.destroy_dataset(lib, Zt)
        states.append(st)
    omp.omp_set_num_threads(os.cpu_count() or 1)
    a, b = states
    for key in ("adj", "w", "plat"):
        assert a[key] == b[key]
    for key in ("rho", "group", "ordered", "pathval", "root", "radius", "test"):
        np.testing.assert_array_equal(a[key], b[key])
    assert a["k"] == b["k"] and a["cut"] == b["cut"]


# ---- Classification by the clusters -----------------------------------------------------------------

def model_classify(variant, st, node_values, D, test_rows, s2):
    """(value, weight, outlier) per test row: the first cover in ordered_nodes, else the nearest."""
    out = []
    for t in test_rows:
        nearest, dmin, got = -1, FMAX, None
        for n in st["ordered"]:
            d = f32(D[st["sample"][n], t])
            if d <= st["radius"][n]:
                if variant == "semi":
                    w = f32(np.float64(st["pathval"][n]) * np.exp(np.float64(f32(-d / s2))))
                else:
                    w = f32(st["pathval"][n] * f32(np.exp(np.float64(f32(-d / s2)))))
                got = (node_values[n], w)
                if nearest < 0:
                    nearest, dmin = n, d
                break
            if nearest < 0 or d < dmin:
                nearest, dmin = n, d
        by_label = variant in ("sup", "semi")
        outlier = got is None or (by_label and got[0] == 0)
        if not outlier:
            out.append((got[0], got[1], False))
            continue
        offered = f32(np.float64(st["pathval"][nearest]) * np.exp(np.float64(f32(-dmin / s2))))
        out.append({"unsup": (node_values[nearest], offered, True), "sup": (node_values[nearest], offered, True),
                    "less": (-1, f32(0), True), "semi": (node_values[nearest], f32(0), True)}[variant])
    return out


@pytest.mark.parametrize("variant", ["unsup", "sup", "less", "semi"])
def test_the_four_classifiers_equal_the_model(lib, variant):
    X, y = blobs(240, 3, seed=8)
    rng = np.random.default_rng(2)
    status = np.where(rng.random(240) < 0.5, TRAIN, TEST)
    # A few far-away test samples: outliers for every variant.
    far = np.flatnonzero(status == TEST)[:5]
    X[far] += f32(40)
    labels = y + 1
    Z = dataset(lib, X, status, labels)
    D = distances(lib, Z)
    G = lib.vekCreateKnnGraph(Z, 10)
    try:
        lib.vekUnsupTrain(G, kc.cut_pointer(lib))
        st = clustered_state(lib, G)
        view = dc.samples_view(Z)
        before = view.copy()
        s2 = f32(2.0 * float(st["maxarcw"][st["k"]]) ** 2 / 9.0)
        if variant == "semi":
            root_label = {n: labels[st["sample"][n]] for n in range(len(st["sample"])) if st["root"][n] == n}
            values = [root_label[st["root"][n]] for n in range(len(st["sample"]))]
        elif variant == "sup":
            values = list(labels[st["sample"]])
        else:
            values = list(st["group"])
        test_rows = np.flatnonzero(status == TEST)
        want = model_classify(variant, st, values, D, test_rows, s2)
        fn = {"unsup": lib.vekUnsupClassify, "sup": lib.vekSupOPFKnnClassify,
              "less": lib.vekUnsupClassifyDataSetLessOutliers, "semi": lib.vekSemiSupClassify}[variant]
        ngroups = Z.contents.ngroups
        outliers = fn(G, Z)
        field = "label" if variant in ("sup", "semi") else "group"
        assert outliers == sum(o for _, _, o in want) >= 5
        for t, (value, weight, outlier) in zip(test_rows, want):
            assert view[field][t] == value, t
            assert view["weight"][t] == weight, t
            if variant == "semi" and outlier:
                assert view["status"][t] == OUTLIER
            else:
                assert bool(view["status"][t] & OUTLIER) == outlier
        # The training samples keep their densities and groups.
        tr = status == TRAIN
        np.testing.assert_array_equal(view["weight"][tr], before["weight"][tr])
        np.testing.assert_array_equal(view["group"][tr], before["group"][tr])
        assert Z.contents.ngroups >= ngroups
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


@pytest.mark.parametrize("quantile", [0.0, 0.3, 1.0])
def test_one_class_inliers_are_within_some_radius(lib, quantile):
    X = jittered_cancer()[:300]
    Z = dataset(lib, X)
    G = lib.vekCreateKnnGraph(Z, 8)
    rng = np.random.default_rng(4)
    Xt = np.vstack([X[:40] + rng.normal(0, 0.3, (40, X.shape[1])).astype(np.float32),
                    X[:10] + f32(25)])
    Zt = dataset(lib, Xt, TEST)
    try:
        lib.vekUnsupTrain(G, kc.cut_pointer(lib))
        st = clustered_state(lib, G)
        k = st["k"]
        kp = min(max(int(np.ceil(f32(k) * f32(quantile))), 1), k)
        radius = np.array([w[kp - 1] for w in st["w"]], np.float64)
        # Distances node sample -> test sample through the library's own function.
        Zall = dataset(lib, np.vstack([X, Xt]))
        D = distances(lib, Zall)[: len(X), len(X):]
        dc.destroy_dataset(lib, Zall)
        lib.vekClassifyByOneClassOPF(Zt, G, quantile)
        view = dc.samples_view(Zt)
        m = float(st["maxarcw"][k])
        for t in range(len(Xt)):
            d = D[st["sample"], t]
            inlier = bool((d.astype(np.float64) <= radius).any())
            assert (view["label"][t] == 1) == inlier
            assert bool(view["status"][t] & OUTLIER) == (not inlier)
            hit = next((n for n in st["ordered"] if d[n] <= radius[n]), None)
            if hit is None:
                dd = [d[n] for n in st["ordered"]]
                hit = st["ordered"][int(np.argmin(dd))]
            assert view["group"][t] == st["group"][hit]
            want = np.exp(-float(d[hit]) / (2 * m * m / 9.0)) * st["pathval"][hit]
            assert view["weight"][t] == pytest.approx(want, rel=1e-6)
        assert (view["label"][40:] == 2).all()
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)
        dc.destroy_dataset(lib, Zt)


def test_identical_samples_use_the_limits_of_a_zero_width(lib):
    Z = dataset(lib, np.ones((6, 2), np.float32))
    G = lib.vekCreateKnnGraph(Z, 3)
    try:
        assert lib.vekUnsupTrain(G, kc.cut_pointer(lib)) >= 1
        view = dc.samples_view(Z)
        assert np.isfinite(view["weight"]).all()
        Zt = dataset(lib, np.array([[1, 1], [3, 3]], np.float32), TEST)
        assert lib.vekUnsupClassify(G, Zt) == 1
        w = dc.samples_view(Zt)["weight"]
        assert w[0] == G.contents.pathval[G.contents.ordered_nodes[0]] and w[1] == 0
        dc.destroy_dataset(lib, Zt)
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


# ---- The Python module -------------------------------------------------------------------------------

def test_module_clusters_blobs():
    import pyvek

    X, y = make_blobs(600, 3, centers=4, cluster_std=0.4, random_state=3)
    Z = pyvek.CreateDataSetFromNumPy(X.astype(np.float32), None)
    Z.SetStatus(np.full(600, TRAIN, np.int32))
    Z.ntrainsamples = 600
    graph = pyvek.CreateKnnGraph(Z, 20)
    del Z
    gc.collect()
    n = pyvek.UnsupTrain(graph, pyvek.NormalizedCutPtr())
    group = graph.Z.GetGroups()
    assert n >= 4 and all(len(set(y[group == g])) == 1 for g in range(1, n + 1))
    assert 0 <= pyvek.NormalizedCut(graph) < 1
    d = graph.AsDict()
    assert len(d) == 600 and all(len(v) == 20 for v in d.values())
    ind = NearestNeighbors(n_neighbors=20).fit(X.astype(np.float32)).kneighbors()[1]
    assert np.mean([set(d[i]) == set(ind[i]) for i in range(600)]) > 0.95

    Zt = pyvek.CreateDataSetFromNumPy(np.vstack([X[:5], X[:5] + 30]).astype(np.float32), None)
    Zt.SetStatus(np.full(10, TEST, np.int32))
    pyvek.ClassifyByOneClassOPF(Zt, graph, 0.5)
    assert list(Zt.GetLabels()) == [1] * 5 + [2] * 5

    T = pyvek.CreateMST(graph.Z)
    g2 = pyvek.MSTtoKnnGraph(T, 5)
    del T
    gc.collect()
    assert g2.nnodes == 600 and g2.kmax == 5
