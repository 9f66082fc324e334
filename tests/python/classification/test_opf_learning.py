"""Supervised OPF in use: the graph file read back with zipfile and NumPy and in a fresh process,
learning from errors and the semi-supervised forest against Python models, k-fold cross-validation
against scikit-learn's nearest-neighbour score, the root-distance selection against a transcription
and the two-class membership against NumPy; then the Python entries."""
import ctypes
import gc
import json
import zipfile

import numpy as np
import pytest
from scipy.sparse.csgraph import minimum_spanning_tree
from sklearn.datasets import load_digits, load_wine
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.neighbors import KNeighborsClassifier

import dataset_ctypes as dc
import opf_ctypes as oc
import vek_ctypes as vc
from test_supervised_opf import FMAX, PROTOTYPE, TEST, TRAIN, ModelGraph, distinct_table, fields, full_table, make_set

f32 = np.float32
ERROR, SUPERVISED, PROPAGATED = 16, 64, 128


@pytest.fixture(scope="module")
def lib(libvek):
    dc.bind(libvek)
    vc.bind(libvek)
    return oc.bind(libvek)


def wine_split():
    X, y = load_wine(return_X_y=True)
    X = ((X - X.mean(0)) / X.std(0)).astype(f32)
    status = [TEST if i % 3 == 0 else TRAIN for i in range(len(y))]
    return X, (y + 1).astype(np.int32), status


def destroy_graph(lib, G):
    lib.vekDestroyCplGraph(ctypes.byref(G))


# ---- The file ----------------------------------------------------------------------------------------

def test_file_layout_read_with_zipfile_and_numpy(lib, tmp_path):
    X, y, status = wine_split()
    Z = make_set(lib, X, y, status)
    G = lib.vekCreateCplGraph(Z)
    lib.vekSupTrain(G)
    path = tmp_path / "wine.zip"
    lib.vekWriteCplGraph(G, str(path).encode())
    state = oc.graph_state(G)
    n = len(state["pred"])
    with zipfile.ZipFile(path) as zf:
        assert sorted(zf.namelist()) == ["dataset.zip", "info.data"]
        raw = zf.read("info.data")
    assert len(raw) == 20 * n
    nodes = np.frombuffer(raw[:12 * n], np.dtype([("pred", "<i4"), ("sample", "<i4"), ("len", "<i4")]))
    assert nodes["pred"].tolist() == state["pred"].tolist()
    assert nodes["sample"].tolist() == state["sample"].tolist() == [i for i, s in enumerate(status) if s & TRAIN]
    assert nodes["len"].tolist() == state["pathLength"].tolist()
    assert np.frombuffer(raw[12 * n:16 * n], "<f4").tolist() == state["pathval"].tolist()
    assert np.frombuffer(raw[16 * n:], "<i4").tolist() == state["ordered"].tolist()
    destroy_graph(lib, G)
    dc.destroy_dataset(lib, Z)


def test_write_then_read_in_a_fresh_process(tmp_path):
    import pyvek
    from conftest import run_python

    X, y, status = wine_split()
    status = np.array(status, np.int32)
    np.save(tmp_path / "X.npy", X)
    np.save(tmp_path / "y.npy", y)
    Z = pyvek.CreateDataSetFromNumPy(X, y)
    Z.SetStatus(status)
    G = pyvek.CreateCplGraph(Z)
    pyvek.SupTrain(G)
    pyvek.WriteCplGraph(G, str(tmp_path / "g.zip"))
    Zte = pyvek.CreateDataSetFromNumPy(X, y)
    Zte.SetStatus(np.full(len(y), pyvek.VEK_TEST, np.int32))
    pyvek.Classify(G, Zte)

    proc = run_python(f"""
        import gc, json, numpy as np, pyvek
        G = pyvek.ReadCplGraph({str(tmp_path / "g.zip")!r})
        gc.collect()
        X, y = np.load({str(tmp_path / "X.npy")!r}), np.load({str(tmp_path / "y.npy")!r})
        Zte = pyvek.CreateDataSetFromNumPy(X, y)
        Zte.SetStatus(np.full(len(y), pyvek.VEK_TEST, np.int32))
        pyvek.Classify(G, Zte)
        Ztr = G.Z
        del G
        gc.collect()
        print(json.dumps({{"labels": Zte.GetLabels().tolist(), "weights": Zte.GetWeights().tolist(),
                          "train": Ztr.GetLabels().tolist(), "status": Ztr.GetStatus().tolist()}}))
    """)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["labels"] == Zte.GetLabels().tolist()
    assert got["weights"] == Zte.GetWeights().tolist()
    assert got["train"] == Z.GetLabels().tolist()
    assert got["status"] == (Z.GetStatus() & 0xFF).tolist()


# ---- Learning from errors ------------------------------------------------------------------------------

def model_sup_learn(D, y, status):
    """The loop as it reads: train, classify the test samples, mark errors, swap; at most 10 rounds."""
    status = list(status)
    label = [0] * len(y)
    for _ in range(10):
        model = ModelGraph(D, y, status)
        model.train()
        status = model.status
        label = [model.label[s] if status[s] & TRAIN else label[s] for s in range(len(y))]
        for t in range(len(y)):
            if status[t] & TEST:
                label[t] = model.classify(D, t)[0]
        errors = [t for t in range(len(y)) if label[t] != y[t]]
        for t in errors:
            status[t] |= ERROR
        if not errors:
            break
        for t in range(len(y)):
            if not status[t] & ERROR:
                continue
            for v in reversed(model.ordered):
                s = model.samples[v]
                if model.pred[v] != -1 and status[s] & TRAIN and y[s] == y[t]:
                    status[t], status[s] = TRAIN, TEST
                    break
    model = ModelGraph(D, y, status)
    model.train()
    return model


def test_sup_learn_follows_the_transcription(lib):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(36, 2)).astype(f32)
    y = (1 + (X[:, 0] + 0.6 * rng.normal(size=36) > 0)).astype(np.int32)
    status = [TEST if i % 3 == 0 else TRAIN for i in range(36)]
    D = distinct_table(X, 4)
    model = model_sup_learn(D, y, status)
    Z = make_set(lib, X, y, status)
    T = oc.table_from_array(lib, D)
    with oc.installed(lib, T):
        G = lib.vekSupLearn(Z)
    state = oc.graph_state(G)
    assert fields(Z, "status").tolist() == model.status
    assert sum(1 for s in model.status if s & TRAIN) == sum(1 for s in status if s & TRAIN)
    assert any(a != b for a, b in zip(model.status, status))  # samples did move
    assert state["sample"].tolist() == model.samples
    assert state["pred"].tolist() == model.pred
    assert state["pathval"].tolist() == model.pathval
    assert state["ordered"].tolist() == model.ordered
    destroy_graph(lib, G)
    dc.destroy_dataset(lib, Z)
    dc.destroy_table(lib, T)


# ---- Cross-validation --------------------------------------------------------------------------------

def test_cross_validation_on_digits_is_near_the_nearest_neighbour_score(lib):
    X, y = load_digits(return_X_y=True)
    Z = dc.dataset_from_array(lib, X.astype(f32), y + 1)
    Z.contents.nclasses = 10
    lib.vekRandomSeed(0)
    mean = lib.vekGetKFoldCrossValidationMeanOPFAccuracy(Z, 10)
    peer = cross_val_score(KNeighborsClassifier(1), X, y, cv=StratifiedKFold(10, shuffle=True, random_state=0),
                           scoring="balanced_accuracy").mean()
    assert abs(mean - peer) <= 0.03, (mean, peer)
    assert fields(Z, "status").tolist() == [1] * len(y)  # the source set is left as it was
    dc.destroy_dataset(lib, Z)


# ---- Semi-supervised training ----------------------------------------------------------------------------

def model_semi_supervised(D, seeds, labels):
    """Kruskal over the minimum spanning tree: when an unseeded component first meets a seeded one,
    all its members take the label of the seeded end, at that edge's weight."""
    n = len(D)
    T = minimum_spanning_tree(D.astype(np.float64)).tocoo()
    parent = list(range(n))
    members = {i: [i] for i in range(n)}
    label, weight = list(labels), [FMAX] * n
    seeded = [bool(s) for s in seeds]
    for i in range(n):
        if seeded[i]:
            weight[i] = 0.0

    def find(a):
        while parent[a] != a:
            a = parent[a]
        return a

    for k in np.argsort(T.data, kind="stable"):
        a, b, w = int(T.row[k]), int(T.col[k]), float(f32(D[T.row[k], T.col[k]]))
        ra, rb = find(a), find(b)
        if seeded[ra] != seeded[rb]:
            src, dst = (a, rb) if seeded[ra] else (b, ra)
            for m in members[dst]:
                label[m], weight[m] = label[src], w
        parent[rb] = ra
        members[ra] += members.pop(rb)
        seeded[ra] = seeded[ra] or seeded[rb]
    return label, weight


def test_semi_supervised_training_equals_the_spanning_forest_model(lib):
    rng = np.random.default_rng(8)
    n = 30
    X = rng.normal(size=(n, 3)).astype(f32)
    y = rng.integers(1, 4, size=n).astype(np.int32)
    status = [TRAIN] * n
    for i in range(0, n, 7):
        status[i] |= SUPERVISED
    status[3] |= PROPAGATED
    D = distinct_table(X, 2)
    Z = make_set(lib, X, y, status)
    before = rng.integers(5, 9, size=n)
    for i in range(n):
        Z.contents.sample[i].label = int(before[i])
    seeds = [s & (SUPERVISED | PROPAGATED) for s in status]
    want_label, want_weight = model_semi_supervised(D, seeds, [y[i] if seeds[i] else before[i] for i in range(n)])
    T = oc.table_from_array(lib, D)
    with oc.installed(lib, T):
        G = lib.vekSemiSupTrain(Z)
    assert fields(Z, "label").tolist() == want_label
    assert fields(Z, "weight", f32).tolist() == [float(f32(w)) for w in want_weight]
    state = oc.graph_state(G)
    assert all(state["pred"][i] == -1 for i in range(n) if seeds[i])
    assert not any(fields(Z, "status") & PROTOTYPE)
    destroy_graph(lib, G)
    dc.destroy_dataset(lib, Z)
    dc.destroy_table(lib, T)


# ---- Active learning -------------------------------------------------------------------------------------

def model_root_distance(classify, truelabel, status, lists, mask, mode, n):
    """The selection as it reads, groups one after the other (they hold disjoint samples)."""
    G = len(lists)
    fwd, bwd = [1] * G, [len(lst) - 1 for lst in lists]
    chosen = [[] for _ in range(G)]

    def candidate(s):
        hit = bool(status[s] & mask)
        return hit if mode == 0 else (not hit) if mode == 1 else False

    if mode not in (0, 1):
        fwd = [len(lst) for lst in lists]
    count, any_chosen = 0, True
    while any_chosen:
        any_chosen = False
        for g, lst in enumerate(lists):
            pick = None
            while pick is None and fwd[g] < len(lst):
                s = lst[fwd[g]]
                fwd[g] += 1
                if candidate(s) and classify(s) != truelabel[lst[0]]:
                    pick = s
            while pick is None and bwd[g] > 0:
                s = lst[bwd[g]]
                bwd[g] -= 1
                if candidate(s) and s not in chosen[g]:
                    pick = s
            if pick is not None:
                chosen[g].append(pick)
                count += 1
                any_chosen = True
        if count >= n:
            break
    out = []
    for j in range(max(len(c) for c in chosen)):
        for c in chosen:
            if j < len(c) and len(out) < n:
                out.insert(0, c[j])
    return out


def test_root_distance_selection_follows_the_transcription(lib):
    rng = np.random.default_rng(12)
    X = rng.normal(size=(24, 2)).astype(f32)
    y = (1 + (X[:, 0] + 0.8 * rng.normal(size=24) > 0)).astype(np.int32)
    status = [TRAIN if i < 12 else TEST for i in range(24)]
    Z = make_set(lib, X, y, status)
    G = lib.vekCreateCplGraph(Z)
    lib.vekSupTrain(G)
    D = full_table(lib, Z, Z)
    model = ModelGraph(D, y, status)
    model.train()
    status = fields(Z, "status").tolist()
    # Group 1 holds sample 17 twice: the forward scan takes it at each place it is misclassified.
    groups = [[12, 13, 17, 14, 15, 17, 16], [18, 19, 20, 21, 3, 22, 23]]
    Z.contents.ngroups = 2
    arrays = [(ctypes.c_int * len(lst))(*lst) for lst in groups]
    lists = (oc.c_int_p * 3)(None, *[ctypes.cast(a, oc.c_int_p) for a in arrays])
    lengths = (ctypes.c_int * 3)(0, *[len(lst) for lst in groups])
    for mask, mode, n in [(TEST, 0, 20), (TEST, 0, 3), (TRAIN, 1, 20), (TRAIN, 0, 20), (TEST, 2, 20)]:
        got = oc.set_list(lib.vekGetRootDistanceBasedSamples(G, Z, lists, lengths, mask, mode, n))
        want = model_root_distance(lambda s: model.classify(D, s)[0], y, status, groups, mask, mode, n)
        assert got == want, (mask, mode, n)
        if mode == 2:
            assert got == []
    destroy_graph(lib, G)
    dc.destroy_dataset(lib, Z)


def test_border_membership_equals_numpy(lib):
    rng = np.random.default_rng(21)
    X = rng.normal(size=(40, 3)).astype(f32)
    y = (1 + (X[:, 1] > 0)).astype(np.int32)
    Ztr = make_set(lib, X[:25], y[:25], [TRAIN] * 25)
    Zte = make_set(lib, X[25:], y[25:], [TEST] * 15)
    G = lib.vekCreateCplGraph(Ztr)
    lib.vekSupTrain(G)
    state = oc.graph_state(G)
    D = full_table(lib, Ztr, Zte).astype(np.float64)
    node_label = fields(Ztr, "label")[state["sample"]]
    offers = np.maximum(state["pathval"][:, None].astype(np.float64), D[state["sample"]])
    c1 = np.where(node_label[:, None] == 1, offers, FMAX).min(0)
    c2 = np.where(node_label[:, None] != 1, offers, FMAX).min(0)
    for a in (1, 2):
        lib.vekBorderClassify(G, Zte, a)
        want = (c2 if a == 1 else c1) / (c1 + c2 + 0.1)
        assert fields(Zte, "weight", f32).tolist() == want.astype(f32).tolist()
        assert fields(Zte, "label").tolist() == np.where(c1 < c2, 1, 2).tolist()
        assert Zte.contents.ngroups == 2
    destroy_graph(lib, G)
    dc.destroy_dataset(lib, Ztr)
    dc.destroy_dataset(lib, Zte)


# ---- The Python module ---------------------------------------------------------------------------------

def test_semi_supervised_entry_keeps_its_data_set():
    import pyvek

    X = np.array([[0], [1], [5], [6]], np.float32)

    def graph():
        Z = pyvek.CreateDataSetFromNumPy(X, np.array([1, 1, 2, 2], np.int32))
        Z.SetStatus(np.array([pyvek.VEK_TRAIN | pyvek.VEK_SUPERVISED, pyvek.VEK_TRAIN, pyvek.VEK_TRAIN,
                              pyvek.VEK_TRAIN | pyvek.VEK_SUPERVISED], np.int32))
        return pyvek.SemiSupTrain(Z)

    G = graph()
    gc.collect()
    assert G.Z.GetLabels().tolist() == [1, 1, 2, 2]
    assert G.Z.GetWeights().tolist() == [0, 1, 1, 0]


def test_python_entries_stop_with_the_library_message(tmp_path):
    from conftest import run_python

    for code, text in [
        ("pyvek.ReadCplGraph(None)", "Error in vekReadCplGraph: \nInput Pathname must not be NULL"),
        ("pyvek.WriteCplGraph(None, 'g.zip')", "Error in vekWriteCplGraph: \nGraph is NULL"),
        (f"pyvek.ReadCplGraph({str(tmp_path / 'missing.zip')!r})",
         "Error in vekReadCplGraph: \nInput Pathname does not refer to a valid file"),
        ("pyvek.SemiSupTrain(None)", "Error in vekSemiSupTrain: \nDataset is NULL"),
    ]:
        proc = run_python("import numpy as np, pyvek\n" + code)
        assert proc.returncode == 255 and text in proc.stderr, (code, proc.stderr)
