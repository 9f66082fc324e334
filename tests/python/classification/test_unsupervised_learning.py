"""Unsupervised OPF towards c groups against a NumPy model of the merge over the library's own
forest; the learning loops, divide-and-conquer clustering and feature weighting on small blobs."""
import ctypes

import numpy as np
import pytest
from sklearn.datasets import load_wine

import dataset_ctypes as dc
import knn_ctypes as kc
import opf_ctypes as oc
import vek_ctypes

TEST, TRAIN, OUTLIER, PROTOTYPE, CENTROID = 2, 4, 8, 256, 512

_i = ctypes.c_int
SIGNATURES = {
    "vekUnsupTrainWithCClusters": (_i, [kc.KnnGraphP, _i]),
    "vekFastUnsupTrainWithCClustersBinarySearch": (_i, [kc.KnnGraphP, _i]),
}


@pytest.fixture(scope="module")
def lib(libvek):
    dc.bind(libvek)
    oc.bind(libvek)
    kc.bind(libvek)
    return vek_ctypes.bind(libvek, SIGNATURES)


def dataset(lib, X, status=TRAIN):
    Z = dc.dataset_from_array(lib, X)
    dc.samples_view(Z)["status"] = status
    Z.contents.ntrainsamples = int(np.count_nonzero(np.asarray(status) & TRAIN)) if np.ndim(status) else len(X)
    return Z


def jittered_wine():
    X = load_wine().data.astype(np.float32)
    X = (X - X.mean(0)) / X.std(0)
    return X + np.random.default_rng(0).normal(0, 1e-3, X.shape).astype(np.float32)


def state(G):
    st = kc.graph_state(G)
    view = dc.samples_view(G.contents.Z)
    st["group"] = view["group"][st["sample"]].copy()
    st["status"] = view["status"][st["sample"]].copy()
    st["ngroups"] = G.contents.Z.contents.ngroups
    return st


# ---- Clustering into c groups --------------------------------------------------------------------

def model_c_groups(lib, X, kmax, c, D):
    """The clustering into c groups from the library's plain forests on a data set of its own:
    lower k until c roots, then merge as written (survivors in head-insertion order, nearest
    survivor of every other root by the table, first on ties)."""
    Z = dataset(lib, X)
    G = lib.vekCreateKnnGraph(Z, kmax)
    try:
        n = G.contents.nnodes
        c = 1 if c >= n else c
        counts = {}
        for k in range(kmax, 0, -1):
            G.contents.k = k
            lib.vekPDFByRange(G)
            counts[k] = lib.vekUnsupOPF(G)
            if counts[k] >= c:
                break
        st = state(G)
        st["counts"] = counts
        if counts[k] <= c:
            return st
        roots = [p for p in st["ordered"] if st["root"][p] == p]
        survivors = roots[:c][::-1]
        root = st["root"].copy()
        proto = (st["status"] & PROTOTYPE) != 0
        for i in range(n):
            if root[i] == i and i not in survivors:
                d = [D[st["sample"][i], st["sample"][r]] for r in survivors]
                root[i] = survivors[int(np.argmin(d))]
                proto[i] = False
        gsurv = {r: j + 1 for j, r in enumerate(survivors)}
        final = [root[i] if root[i] in gsurv else root[root[i]] for i in range(n)]
        st.update(group=np.array([gsurv[f] for f in final]), final=np.array(final), proto=proto, ngroups=c)
        return st
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


@pytest.mark.parametrize("c", [2, 3, 5, 8, 40])
def test_c_groups_equal_the_model_on_wine(lib, c):
    X = jittered_wine()
    kmax = 20
    Z = dataset(lib, X)
    T = lib.vekCompDistanceTable(Z, Z)
    D = dc.table_array(T)
    dc.destroy_table(lib, T)
    want = model_c_groups(lib, X, kmax, c, D)
    G = lib.vekCreateKnnGraph(Z, kmax)
    try:
        got = lib.vekUnsupTrainWithCClusters(G, c)
        st = state(G)
        assert got == st["ngroups"] == want["ngroups"]
        assert st["k"] == min(want["counts"])
        np.testing.assert_array_equal(st["group"], want["group"])
        if max(want["counts"].values()) >= c:
            assert got == c and sorted(set(st["group"])) == list(range(1, c + 1))
        if "final" in want:
            proto = (st["status"] & PROTOTYPE) != 0
            np.testing.assert_array_equal(proto, want["proto"])
            # The survivors: densest of them group c, least dense group 1.
            rho = dc.samples_view(Z)["weight"][st["sample"]]
            surv = sorted(set(want["final"]), key=lambda r: st["group"][r])
            assert all(rho[a] <= rho[b] for a, b in zip(surv, surv[1:]))
            for i in range(len(X)):
                assert lib.vekRootNode(G, i) == want["final"][i]
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)


def test_one_dimensional_grey_levels_in_c_groups(lib):
    # The quantisation road: a one-dimensional graph over the grey levels of an image.
    rng = np.random.default_rng(5)
    levels = np.concatenate([rng.normal(m, 4, 300) for m in (30, 90, 160, 220)]).clip(0, 255).astype(int)
    img = lib.vekCreateImage(40, 30, 1)
    np.ctypeslib.as_array(img.contents.val, shape=(1200,))[:] = levels
    Z = lib.vekImageToDataSet(img)
    dc.samples_view(Z)["status"] = TRAIN
    Z.contents.ntrainsamples = 1200
    G = lib.vekCreateKnnGraphInt1D(Z, 15)
    try:
        assert lib.vekUnsupTrainWithCClusters(G, 4) == 4
        group = dc.samples_view(Z)["group"]
        # Four groups, each an interval of grey levels, ordered with the modes.
        spans = sorted((levels[group == g].min(), levels[group == g].max()) for g in range(1, 5))
        assert all(a[1] < b[0] for a, b in zip(spans, spans[1:]))
    finally:
        kc.destroy(lib, G)
        dc.destroy_dataset(lib, Z)
        lib.vekDestroyImage(ctypes.byref(img))


# ---- The graph file --------------------------------------------------------------------------------

def test_module_writes_and_reads_a_graph_file(tmp_path):
    import gc
    import json
    import zipfile

    import pyvek
    from conftest import run_python
    from sklearn.datasets import make_blobs

    X, _ = make_blobs(300, 3, centers=4, cluster_std=0.5, random_state=4)
    Z = pyvek.CreateDataSetFromNumPy(X.astype(np.float32), None)
    Z.SetStatus(np.full(300, TRAIN, np.int32))
    Z.ntrainsamples = 300
    graph = pyvek.CreateKnnGraph(Z, 12)
    n = pyvek.UnsupTrain(graph, pyvek.NormalizedCutPtr())
    path = tmp_path / "made" / "here" / "graph.zip"
    pyvek.WriteKnnGraph(graph, str(path))

    with zipfile.ZipFile(path) as zf:
        assert sorted(zf.namelist()) == ["dataset.zip", "info.json"]
        info = json.loads(zf.read("info.json"))
    assert list(info) == ["nnodes", "k", "kmax", "pathval", "maxarcw", "ordered_nodes", "nodes"]
    assert info["nnodes"] == 300 and info["kmax"] == 12 and info["k"] == graph.k
    assert list(info["nodes"]) == [str(i) for i in range(300)]
    assert len(info["maxarcw"]) == 13 and info["maxarcw"][0] == 0
    node = info["nodes"]["7"]
    assert list(node) == ["maxarcw", "root", "sample", "pred", "predWeight", "adjplat", "adj"]
    assert len(node["adj"]) == 12 and all(len(r) == 2 for r in node["adj"])
    assert sum(info["nodes"][str(i)]["adjplat"] == [] for i in range(300)) > 150

    # A fresh process reads the same structure, groups and classification of new samples.
    Xt = np.vstack([X[:20] + 0.1, X[:5] + 40]).astype(np.float32)
    code = f"""
import numpy as np, pyvek, gc
g = pyvek.ReadKnnGraph({str(path)!r})
gc.collect()
Zt = pyvek.CreateDataSetFromNumPy(np.array({Xt.tolist()!r}, np.float32), None)
Zt.SetStatus(np.full({len(Xt)}, 2, np.int32))
pyvek.ClassifyByOneClassOPF(Zt, g, 0.5)
print(list(Zt.GetLabels()))
print(g.nnodes, g.k, g.kmax, list(g.Z.GetGroups()), sorted(g.AsDict().items()) == sorted({graph.AsDict()!r}.items()))
print(pyvek.UnsupTrain(g, pyvek.NormalizedCutPtr()))
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    Zt = pyvek.CreateDataSetFromNumPy(Xt, None)
    Zt.SetStatus(np.full(len(Xt), TEST, np.int32))
    pyvek.ClassifyByOneClassOPF(Zt, graph, 0.5)
    labels, first, second = out.stdout.splitlines()
    assert labels == str(list(Zt.GetLabels()))
    assert first == f"300 {graph.k} 12 {list(graph.Z.GetGroups())} True"
    assert int(second) == n

    # The read graph's proxy owns its data set: it outlives every other reference.
    g = pyvek.ReadKnnGraph(str(path))
    Zr = g.Z
    del g
    gc.collect()
    del Zr
    gc.collect()
