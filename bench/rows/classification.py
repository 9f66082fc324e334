"""Rows of the classification subsystem: supervised OPF, spanning trees and complete-graph files,
the generic classifier, logistic regression and pixel classification, cross-validation,
unsupervised OPF on kNN graphs (and their files, divide and conquer, grey-level groups, feature
weighting), one-class OPF, the k-means family, SVMs over libsvm, large-margin component analysis
and t-SNE.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
from vek_ctypes import BENCH_SIGNATURES, SIGNATURES, array_from_image, destroy_image

from .agreement import Agreement
from .common import Case, cached, first_cases, library, quiet_stdout, require_program, side
from .inputs import natural_rgb, relief


# ---- supervised classification and spanning trees over samples ----------------------------------

def _opf_library(*more):
    """A handle with the data-set and OPF functions declared (dataset_ctypes, opf_ctypes), then `more`."""
    import dataset_ctypes
    import opf_ctypes

    return library(SIGNATURES, dataset_ctypes.bind, opf_ctypes.bind, *more)


def _samples(Z):
    """The label and status of every sample, as a NumPy view over the records' own memory."""
    from dataset_ctypes import Sample

    fields = np.dtype({"names": ["label", "status"], "formats": [np.int32, np.uint32],
                       "offsets": [Sample.label.offset, Sample.status.offset], "itemsize": ctypes.sizeof(Sample)})
    n = Z.contents.nsamples
    raw = (ctypes.c_char * (n * fields.itemsize)).from_address(ctypes.addressof(Z.contents.sample.contents))
    return np.frombuffer(raw, dtype=fields, count=n)


def _labelled_sets(lib, X, y, ntrain):
    """A training set of the first ntrain rows (all marked VEK_TRAIN) and a test set of the rest
    (VEK_TEST), with their true labels."""
    from dataset_ctypes import dataset_from_array

    out = []
    for rows, status in ((slice(0, ntrain), 4), (slice(ntrain, None), 2)):
        Z = dataset_from_array(lib, X[rows], y[rows])
        _samples(Z)["status"] = status
        Z.contents.nclasses = int(y.max())
        Z.contents.ntrainsamples = Z.contents.nsamples if status == 4 else 0
        out.append(Z)
    return out


def _sample_labels(Z):
    return _samples(Z)["label"].copy()


def _scan_lengths(G, X, test):
    """The nodes the classification visits for each test row: the scan of the nodes in cost order
    stops at the first node whose cost is not below the best offer so far."""
    from opf_ctypes import graph_state

    g = graph_state(G)
    order = g["ordered"]
    cost = g["pathval"][order].astype(np.float64)
    feats = X[g["sample"][order]].astype(np.float64)
    counts = []
    for x in test:
        offer = np.maximum(cost, np.sqrt(((feats - x) ** 2).sum(1)))
        best = np.minimum.accumulate(offer)
        stop = np.flatnonzero(cost[1:] >= best[:-1])
        counts.append(stop[0] + 1 if len(stop) else len(cost))
    return float(np.mean(counts))


def supervised_opf(quick):
    """Supervised OPF trained on one set and classifying another (vekCreateCplGraph, vekSupTrain,
    vekClassify) against scikit-learn's support vector classifier and brute-force nearest neighbour
    (each fit and predict) on the same float32 features: the nearest neighbour is the classifier
    OPF is closest to, and its cost (one matrix product) the lower bound of a scan of the training
    set per test sample. The check: the library's accuracy within 0.02 of the nearest neighbour's.
    The text also gives the distances the classification computes per test sample (over 500 of
    them)."""
    from sklearn.datasets import make_classification
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.svm import SVC

    from dataset_ctypes import destroy_dataset

    lib = _opf_library()
    for ntrain, ntest in [(2000, 2000)] if quick else [(10000, 10000), (20000, 80000)]:
        X, y = make_classification(ntrain + ntest, 64, n_informative=24, n_classes=8, random_state=ntrain)
        X = X.astype(np.float32)
        y = (y + 1).astype(np.int32)
        Xtr, ytr, Xte, yte = X[:ntrain], y[:ntrain], X[ntrain:], y[ntrain:]
        Ztr, Zte = _labelled_sets(lib, X, y, ntrain)
        scanned = {}

        def vek(Ztr=Ztr, Zte=Zte):
            G = lib.vekCreateCplGraph(Ztr)
            lib.vekSupTrain(G)
            lib.vekClassify(G, Zte)
            return G

        def after(r, G, Zte=Zte, Xtr=Xtr, Xte=Xte, scanned=scanned):
            out = None
            if r == 0:
                out = _sample_labels(Zte)
                scanned["mean"] = _scan_lengths(G, Xtr, Xte[:500])
            lib.vekDestroyCplGraph(ctypes.byref(G))
            return out

        def nearest(Xtr=Xtr, ytr=ytr, Xte=Xte, ntrain=ntrain):
            return cached(f"opf-1nn-{ntrain}",
                          lambda: KNeighborsClassifier(1, algorithm="brute").fit(Xtr, ytr).predict(Xte))

        def agree(peer, mine, theirs, yte=yte, nearest=nearest, scanned=scanned):
            acc = float(np.mean(mine == yte))
            lower = float(np.mean(nearest() == yte))
            text = (f"accuracy {acc:.3f}, 1-NN {lower:.3f}, {peer.split()[0]} {np.mean(theirs == yte):.3f}; "
                    f"{scanned['mean']:.0f} distances per test sample")
            return Agreement(abs(acc - lower) <= 0.02, text)

        def release(Ztr=Ztr, Zte=Zte):
            destroy_dataset(lib, Ztr)
            destroy_dataset(lib, Zte)

        svc = "SVC() fit + predict"
        knn = "1-NN brute fit + predict"
        yield Case("supervised OPF, train + classify", f"{ntrain} / {ntest} x 64", vek,
                   {svc: lambda Xtr=Xtr, ytr=ytr, Xte=Xte: SVC().fit(Xtr, ytr).predict(Xte),
                    knn: lambda Xtr=Xtr, ytr=ytr, Xte=Xte: KNeighborsClassifier(1, algorithm="brute").fit(
                        Xtr, ytr).predict(Xte)},
                   agree, repeats=3, peer_repeats={svc: 1}, timed_once={svc}, after_vek=after, release=release)


def _classifier_library(*more):
    import classifier_ctypes

    return _opf_library(classifier_ctypes.bind, *more)


def generic_knn(quick):
    """The generic classifier's kNN kind (vekPredictGenericClassifier, k 5 set in its record: the k
    places of the sort of every training distance, found through a screen by matrix products)
    against scikit-learn's brute-force neighbours (fit and predict). The labels are copied out after
    the timed call. The check: the labels agree on at least 99% of the test samples (equal
    distances may order neighbours apart)."""
    from sklearn.datasets import make_classification
    from sklearn.neighbors import KNeighborsClassifier

    import classifier_ctypes as cc
    from dataset_ctypes import destroy_dataset

    lib = _classifier_library()
    n = 2000 if quick else 10000
    X, y = make_classification(2 * n, 64, n_informative=24, n_classes=8, random_state=n)
    X = X.astype(np.float32)
    y = (y + 1).astype(np.int32)
    Ztr, Zte = _labelled_sets(lib, X, y, n)
    C = lib.vekCreateGenericClassifier(cc.KNN)
    cc.inner(C, cc.KnnClassifier).contents.k = 5
    lib.vekTrainGenericClassifier(C, Ztr)

    def vek():
        lib.vekPredictGenericClassifier(C, Zte)

    def after(r, _none):
        return _sample_labels(Zte) if r == 0 else None

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs))
        return Agreement(same >= 0.99, f"{same:.4f} of the labels equal")

    def release():
        cc.destroy_generic(lib, C)
        destroy_dataset(lib, Ztr)
        destroy_dataset(lib, Zte)

    yield Case("generic classifier, kNN predict (k 5)", f"{n} / {n} x 64", vek,
               {"KNeighborsClassifier(5, brute) fit + predict":
                lambda: KNeighborsClassifier(5, algorithm="brute").fit(X[:n], y[:n]).predict(X[n:])},
               agree, repeats=3, after_vek=after, release=release)


def logistic_regression(quick):
    """Logistic regression trained on one set and classifying another (vekLogRegTrain,
    vekLogRegClassify: one least-squares fit) against scikit-learn's ridge classifier (fit and
    predict), which solves the same least squares. The check: the labels agree on at least 99%."""
    from sklearn.datasets import make_classification
    from sklearn.linear_model import RidgeClassifier

    import classifier_ctypes as cc
    from dataset_ctypes import destroy_dataset

    lib = _classifier_library()
    ntrain, ntest = (20000, 10000) if quick else (200000, 100000)
    # Six classes of two clusters need at least four informative features.
    X, y = make_classification(ntrain + ntest, 48, n_informative=8, n_redundant=0, n_classes=6, random_state=6)
    X = X.astype(np.float32)
    y = (y + 1).astype(np.int32)
    Ztr, Zte = _labelled_sets(lib, X, y, ntrain)

    def vek():
        m = lib.vekLogRegTrain(Ztr)
        lib.vekLogRegClassify(m, Zte)
        cc.destroy_logreg(lib, m)
        return _sample_labels(Zte)

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs))
        return Agreement(same >= 0.99, f"{same:.4f} of the labels equal; accuracy {np.mean(mine == y[ntrain:]):.3f}")

    def release():
        destroy_dataset(lib, Ztr)
        destroy_dataset(lib, Zte)

    yield Case("logistic regression, train + classify", f"{ntrain} / {ntest} x 48", vek,
               {"RidgeClassifier(alpha=1e-6) fit + predict":
                lambda: RidgeClassifier(alpha=1e-6).fit(X[:ntrain], y[:ntrain]).predict(X[ntrain:])},
               agree, repeats=3, release=release)


def image_classifier(quick):
    """Pixel classification by OPF (vekTrainImageClassifierByOPF on 500 seeds, then
    vekClassifyImageByOPF of every pixel with its membership map) of a colour image of three
    textured regions, seeds labelled by region, against the
    nearest seed in scikit-image's LAB (scikit-learn's 1-NN, fit and predict), shown for speed: it
    neither cleans the seeds nor weighs paths. The check: at least 85% of the pixels agree."""
    from PIL import Image as PILImage
    from skimage.color import rgb2lab
    from sklearn.neighbors import KNeighborsClassifier

    import vek_ctypes as vc

    lib = _classifier_library(BENCH_SIGNATURES)
    side_ = 256 if quick else 1024
    # Three bands of distinct hue over a textured background, one class per band.
    region = np.repeat((np.arange(side_) * 3 // side_)[None, :], side_, axis=0)
    hue = np.array([[200, 60, 40], [50, 160, 70], [60, 80, 210]], np.float64)
    texture = natural_rgb(side_, np.random.default_rng(62)).astype(np.float64)
    rgb = np.clip(0.35 * texture + 0.65 * hue[region], 0, 255).astype(np.uint8)
    tmp = tempfile.TemporaryDirectory()
    path = pathlib.Path(tmp.name) / "image.png"
    PILImage.fromarray(rgb).save(path)
    img = lib.vekReadImagePNG(b"%s", str(path).encode())
    rng = np.random.default_rng(63)
    idx = rng.choice(side_ * side_, 500, replace=False)
    labels = 1 + region.reshape(-1)[idx]
    seeds = vc.labeled_set(lib, zip(idx.tolist(), labels.tolist()))
    lab = rgb2lab(rgb).reshape(-1, 3)

    def vek():
        G = lib.vekTrainImageClassifierByOPF(img, seeds, 0.0)
        fuzzy = vc.ImageP()
        out = lib.vekClassifyImageByOPF(img, G, 0.0, 255, ctypes.byref(fuzzy))
        values = array_from_image(out, (side_ * side_,)) + 1
        destroy_image(lib, out)
        destroy_image(lib, fuzzy)
        Z = G.contents.Z
        lib.vekDestroyCplGraph(ctypes.byref(G))
        lib.vekDestroyDataSet(ctypes.byref(Z))
        return values

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs))
        return Agreement(same >= 0.85, f"{same:.3f} of the pixels as the nearest seed in LAB")

    def release():
        lib.vekDestroyLabeledSet(ctypes.byref(seeds))
        destroy_image(lib, img)
        tmp.cleanup()

    peer = "1-NN on LAB pixels fit + predict"
    yield Case("image classification by OPF, 500 seeds", side((side_, side_)) + " RGB", vek,
               {peer: lambda: KNeighborsClassifier(1).fit(lab[idx], labels).predict(lab)},
               agree, repeats=3, release=release,
               speed_only={peer: "the nearest raw seed, without the cleaning of the seeds or the forest's path costs"})


def cross_validation(quick):
    """10-fold cross-validation of supervised OPF (vekGetKFoldCrossValidationMeanOPFAccuracy, folds in
    parallel) against scikit-learn's cross_val_score of SVC() with n_jobs=-1; the nearest neighbour's
    score is shown. The check: the library's mean OPF accuracy within 0.03 of the nearest
    neighbour's, measured the same way (1 - the mean over classes of the false-positive and
    false-negative rates, halved) on stratified folds of its own (the folds differ)."""
    from sklearn.datasets import make_classification
    from sklearn.model_selection import StratifiedKFold, cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.svm import SVC

    from dataset_ctypes import dataset_from_array, destroy_dataset

    lib = _opf_library()
    n = 2000 if quick else 10000
    X, y = make_classification(n, 64, n_informative=24, n_classes=8, random_state=n)
    X = X.astype(np.float32)
    Z = dataset_from_array(lib, X, y + 1)
    Z.contents.nclasses = 8

    def vek():
        lib.vekRandomSeed(0)
        return lib.vekGetKFoldCrossValidationMeanOPFAccuracy(Z, 10)

    def opf_accuracy(truth, pred):
        error = 0.0
        for c in np.unique(truth):
            mine = truth == c
            error += np.mean(pred[mine] != c) + np.mean(pred[~mine] == c)
        return 1.0 - error / (2 * len(np.unique(truth)))

    def nearest():
        def compute():
            scores = []
            for train, test in StratifiedKFold(10, shuffle=True, random_state=0).split(X, y):
                pred = KNeighborsClassifier(1, algorithm="brute").fit(X[train], y[train]).predict(X[test])
                scores.append(opf_accuracy(y[test], pred))
            return np.array(np.mean(scores))
        return float(cached(f"cv-1nn-opf-{n}", compute))

    def agree(peer, mine, theirs):
        lower = nearest()
        return Agreement(abs(mine - lower) <= 0.03,
                         f"OPF mean accuracy {mine:.3f}, 1-NN {lower:.3f} (same measure), {peer.split()[0]} "
                         f"accuracy {theirs:.3f}")

    svc = "SVC() cross_val_score(cv=10, n_jobs=-1)"
    knn = "1-NN cross_val_score(cv=10, n_jobs=-1)"
    yield Case("10-fold cross-validation of supervised OPF", f"{n} x 64, 8 classes", vek,
               {svc: lambda: float(cross_val_score(SVC(), X, y, cv=10, n_jobs=-1).mean()),
                knn: lambda: float(cross_val_score(KNeighborsClassifier(1), X, y, cv=10, n_jobs=-1).mean())},
               agree, repeats=2, peer_repeats={svc: 1}, timed_once={svc},
               speed_only={knn: "shown: the nearest neighbour's folds, no training"},
               release=lambda: destroy_dataset(lib, Z))


def graph_file(quick):
    """Write + read of a trained complete graph (vekWriteCplGraph, vekReadCplGraph: a zip of the raw
    dump and the data-set archive, through the zip programs) against numpy.savez + numpy.load of the
    same arrays and features, the lower bound. The check: the read graph's arrays equal the written
    ones, as numpy.load's do."""
    import tempfile

    from dataset_ctypes import dataset_from_array, destroy_dataset
    from opf_ctypes import graph_state

    lib = _opf_library()
    n = 2000 if quick else 10000
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, 64)).astype(np.float32)
    y = (1 + (X[:, 0] > 0) + 2 * (X[:, 1] > 0)).astype(np.int32)
    Z = dataset_from_array(lib, X, y)
    _samples(Z)["status"] = 4
    Z.contents.nclasses = 4
    G = lib.vekCreateCplGraph(Z)
    lib.vekSupTrain(G)
    state = graph_state(G)
    folder = tempfile.mkdtemp(prefix="vek-bench-graph-")
    path = os.path.join(folder, "graph.zip")

    def vek():
        lib.vekWriteCplGraph(G, path.encode())
        R = lib.vekReadCplGraph(path.encode())
        out = graph_state(R)
        RZ = R.contents.Z
        lib.vekDestroyCplGraph(ctypes.byref(R))
        destroy_dataset(lib, RZ)
        return out

    def numpy_files():
        np.savez(os.path.join(folder, "graph.npz"), pred=state["pred"].astype(np.int32),
                 sample=state["sample"].astype(np.int32), length=state["pathLength"].astype(np.int32),
                 pathval=state["pathval"], ordered=state["ordered"].astype(np.int32), feats=X, truelabel=y,
                 label=_samples(Z)["label"], status=_samples(Z)["status"].astype(np.uint8))
        with np.load(os.path.join(folder, "graph.npz")) as f:
            return {"pred": f["pred"], "sample": f["sample"], "pathLength": f["length"], "pathval": f["pathval"],
                    "ordered": f["ordered"]}

    def agree(_peer, mine, theirs):
        same = all(np.array_equal(mine[k], state[k]) and np.array_equal(theirs[k], state[k]) for k in state)
        return Agreement(same, "equal" if same else "the arrays read back differ")

    def release():
        lib.vekDestroyCplGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)
        import shutil
        shutil.rmtree(folder, ignore_errors=True)

    yield Case("complete-graph file, write + read", f"{n} nodes x 64", vek,
               {"numpy.savez + numpy.load": numpy_files}, agree, repeats=5, release=release)


def spanning_tree(quick):
    """The minimum spanning tree of the complete graph of the samples (vekCreateMST) against SciPy's
    minimum_spanning_tree of scikit-learn's pairwise distances. The check: the same total weight
    (relative 1e-5) and the same arcs."""
    from scipy.sparse.csgraph import minimum_spanning_tree
    from sklearn.datasets import make_classification
    from sklearn.metrics import pairwise_distances

    from dataset_ctypes import destroy_dataset
    from opf_ctypes import tree_state

    lib = _opf_library()
    n = 1000 if quick else 5000
    X, y = make_classification(n, 64, n_informative=24, n_classes=8, random_state=5)
    X = X.astype(np.float32)
    (Z,) = _labelled_sets(lib, X, (y + 1).astype(np.int32), n)[:1]

    def after(r, T):
        out = None
        if r == 0:
            nodes = tree_state(T)
            out = {tuple(sorted((nodes[i][0], nodes[j][0]))) for i, node in enumerate(nodes) for j in node[1]}
        lib.vekDestroyMST(ctypes.byref(T))
        return out

    def agree(_peer, mine, theirs):
        coo = theirs.tocoo()
        arcs = {tuple(sorted((int(a), int(b)))) for a, b in zip(coo.row, coo.col)}
        mine_total = float(sum(np.linalg.norm(X[a].astype(np.float64) - X[b]) for a, b in mine))
        peer_total = float(coo.data.sum())
        same = abs(mine_total - peer_total) <= 1e-5 * peer_total
        return Agreement(same and arcs == mine,
                         f"total weight {mine_total:.4f} / {peer_total:.4f}, {len(arcs ^ mine) // 2} arcs differ")

    yield Case("minimum spanning tree of samples", f"{n} x 64", lambda: lib.vekCreateMST(Z),
               {"scipy MST of sklearn pairwise_distances": lambda: minimum_spanning_tree(pairwise_distances(X))},
               agree, repeats=3, after_vek=after, release=lambda: destroy_dataset(lib, Z))


def nearest_pair_training(quick):
    """Supervised OPF from the mutual nearest pairs across classes (vekSupTrain2): its time and
    peak memory, which holds no n x n matrix; the peer fills that matrix (scikit-learn's pairwise
    distances) for comparison. The check: the forest reaches every class."""
    from sklearn.datasets import make_classification
    from sklearn.metrics import pairwise_distances

    from dataset_ctypes import destroy_dataset

    lib = _opf_library()
    n = 1000 if quick else 5000
    X, y = make_classification(n, 64, n_informative=24, n_classes=8, random_state=6)
    X = X.astype(np.float32)
    y = (y + 1).astype(np.int32)
    (Z,) = _labelled_sets(lib, X, y, n)[:1]

    def vek():
        G = lib.vekCreateCplGraph(Z)
        # The prototype count goes to standard output: kept out of the suite's.
        sys.stdout.flush()
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            lib.vekSupTrain2(G)
            ctypes.CDLL(None).fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        return G

    def after(r, G):
        out = _sample_labels(Z) if r == 0 else None
        lib.vekDestroyCplGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, _theirs):
        reached = float(np.mean(mine == y))
        return Agreement(reached == 1.0, f"{reached:.3f} of the samples reached by their class")

    yield Case("supervised OPF by nearest pairs (train)", f"{n} x 64", vek,
               {"sklearn pairwise_distances (the n x n matrix)": lambda: pairwise_distances(X)}, agree, repeats=3,
               after_vek=after, release=lambda: destroy_dataset(lib, Z),
               speed_only={"sklearn pairwise_distances (the n x n matrix)":
                           "the matrix the search would otherwise hold, for its memory"})


# ---- unsupervised OPF on the kNN graph ----------------------------------------------------------

def _knn_library(*more):
    import knn_ctypes

    return _opf_library(knn_ctypes.bind, *more)


def _training_set(lib, X):
    from dataset_ctypes import dataset_from_array

    Z = dataset_from_array(lib, X)
    _samples(Z)["status"] = 4
    Z.contents.ntrainsamples = Z.contents.nsamples
    return Z


def _arc_table(G):
    """Each node's arc list as a row of node indices."""
    from knn_ctypes import arcs

    g = G.contents
    return np.array([[a for a, _ in arcs(g.node[i])] for i in range(g.nnodes)], np.int64)


def _rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def knn_graph(quick):
    """The kNN graph of the training samples (vekCreateKnnGraph, kmax 30: distances of one node to
    all at a time, never a matrix) against scikit-learn's brute-force NearestNeighbors(31) on the
    same float32 features. The check: the same neighbour sets on at least 99% of the rows (rows
    whose 30th and 31st distances tie within rounding may differ)."""
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    from dataset_ctypes import destroy_dataset

    lib = _knn_library()
    n = 4000 if quick else 20000
    X = make_blobs(n, 16, centers=10, random_state=0)[0].astype(np.float32)
    Z = _training_set(lib, X)

    def after(r, G):
        out = _arc_table(G) if r == 0 else None
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, theirs):
        ind = theirs[1]
        same = np.mean([set(a) == set(b[b != i][:30]) for i, (a, b) in enumerate(zip(mine, ind))])
        return Agreement(same >= 0.99, f"{same:.4f} of the rows hold the same 30 neighbours")

    yield Case("kNN graph (vekCreateKnnGraph, kmax 30)", f"{n} x 16", lambda: lib.vekCreateKnnGraph(Z, 30),
               {"NearestNeighbors(31, brute).kneighbors": lambda: NearestNeighbors(
                   n_neighbors=31, algorithm="brute").fit(X).kneighbors(X)},
               agree, repeats=3, after_vek=after, release=lambda: destroy_dataset(lib, Z))


def unsupervised_opf(quick):
    """Unsupervised OPF: the graph and the fast best-k search (vekCreateKnnGraph + vekFastUnsupTrain,
    kmax 30) against KMeans(10, n_init=10) on make_blobs of 10 centres; then the exhaustive search
    alone (vekUnsupTrain, 30 values of k) on a built graph, KMeans shown. The check: no cluster
    joins two blobs (the adjusted Rand index against the blobs is shown)."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_library()
    n = 4000 if quick else 20000
    X, y = make_blobs(n, 16, centers=10, random_state=0)
    X = X.astype(np.float32)
    Z = _training_set(lib, X)
    cut = knn_ctypes.cut_pointer(lib)
    groups = lambda: _sample_field(Z, "group")  # noqa: E731

    def graph_and_fast():
        G = lib.vekCreateKnnGraph(Z, 30)
        lib.vekFastUnsupTrain(G, cut)
        return G

    def after(r, G):
        out = (groups(), G.contents.k) if r == 0 else None
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, theirs):
        # Unsupervised OPF may split a blob, never join two: every cluster lies in one blob.
        labels, k = mine
        pure = all(len(set(y[labels == g])) == 1 for g in np.unique(labels))
        ari = adjusted_rand_score(y, labels)
        peer = adjusted_rand_score(y, theirs.labels_)
        return Agreement(pure, f"{len(np.unique(labels))} clusters, each in one blob: {pure}; ARI {ari:.3f} "
                               f"(best k {k}), KMeans {peer:.3f}")

    kmeans = "KMeans(10, n_init=10).fit"
    yield Case("unsupervised OPF, graph + fast best k", f"{n} x 16", graph_and_fast,
               {kmeans: lambda: KMeans(10, n_init=10, random_state=0).fit(X)}, agree, repeats=3, after_vek=after)

    G = lib.vekCreateKnnGraph(Z, 30)

    def exhaustive_after(r, clusters):
        return (groups(), G.contents.k) if r == 0 else None

    def release():
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)

    yield Case("unsupervised OPF, exhaustive best k (30 values)", f"{n} x 16", lambda: lib.vekUnsupTrain(G, cut),
               {kmeans: lambda: KMeans(10, n_init=10, random_state=0).fit(X)}, agree, repeats=2,
               after_vek=exhaustive_after, release=release,
               speed_only={kmeans: "another clusterer, shown for scale"})


def _sample_field(Z, name):
    from dataset_ctypes import sample_field

    return sample_field(Z, name, np.int32)


def knn_graph_1d(quick):
    """The one-dimensional kNN graph of the grey levels of an image (vekCreateKnnGraphInt1D, kmax 15:
    one sort, then a window per node), its time and the memory of its arcs (one cell per arc);
    NumPy's stable argsort of the values is shown for scale. The check: every node's arcs are the
    window of 15 sorted positions around its value, on a sample of nodes."""
    from dataset_ctypes import destroy_dataset, dataset_from_array
    from knn_ctypes import arcs

    lib = _knn_library()
    rng = np.random.default_rng(0)
    memory = {}
    for side_ in [256] if quick else [1024, 2048]:
        vals = relief((side_, side_), rng)[0].ravel().astype(np.int32)
        Z = dataset_from_array(lib, vals.reshape(-1, 1).astype(np.float32))
        _samples(Z)["status"] = 4
        Z.contents.ntrainsamples = Z.contents.nsamples
        # The constructor wants grey levels: the image kind is all it reads of the reference data.
        Z.contents.ref_data_type = 1

        def after(r, G, memory=memory, side_=side_):
            out = None
            if r == 0:
                g = G.contents
                picks = np.random.default_rng(1).integers(0, g.nnodes, 200)
                out = {int(i): [a for a, _ in arcs(g.node[int(i)])] for i in picks}
                before = _rss_kib()
                lib.vekDestroyKnnGraph(ctypes.byref(G))
                memory[side_] = before - _rss_kib()
                return out
            lib.vekDestroyKnnGraph(ctypes.byref(G))
            return out

        def agree(_peer, mine, theirs, vals=vals, memory=memory, side_=side_):
            sv = vals[theirs]
            n = len(vals)
            ok = True
            for i, got in mine.items():
                lo = int(np.searchsorted(sv, vals[i], "left"))
                hi = int(np.searchsorted(sv, vals[i], "right"))
                reach = max(sv[min(n - 1, hi + 15)] - vals[i], vals[i] - sv[max(0, lo - 15)])
                ok &= len(got) == 15 and bool((np.abs(vals[got] - vals[i]) <= reach).all())
            return Agreement(bool(ok), f"arcs within the window; graph memory {memory.get(side_, 0) / 1024:.0f} MiB "
                                       f"({memory.get(side_, 0) * 1024 / (n * 15):.1f} bytes per arc)")

        def release(Z=Z):
            Z.contents.ref_data_type = 0
            destroy_dataset(lib, Z)

        yield Case("one-dimensional kNN graph (kmax 15)", f"{side_}^2", lambda Z=Z: lib.vekCreateKnnGraphInt1D(Z, 15),
                   {"np.argsort(stable) of the values": lambda vals=vals: np.argsort(vals, kind="stable")}, agree,
                   repeats=3, after_vek=after, release=release,
                   speed_only={"np.argsort(stable) of the values": "the sort alone, for scale"})


def one_class_opf(quick):
    """One-class OPF (vekClassifyByOneClassOPF) of test samples that are all outliers, so that each
    scans every node, against scikit-learn's brute-force NearestNeighbors(1).kneighbors. The check:
    every sample an outlier (label 2) in the group of its nearest training sample."""
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    from dataset_ctypes import dataset_from_array, destroy_dataset
    import knn_ctypes

    lib = _knn_library()
    n = 1000 if quick else 5000
    X = make_blobs(n, 64, centers=8, random_state=2)[0].astype(np.float32)
    Xt = (make_blobs(n, 64, centers=8, random_state=3)[0] * 4 + 200).astype(np.float32)
    Z = _training_set(lib, X)
    G = lib.vekCreateKnnGraph(Z, 10)
    lib.vekUnsupTrain(G, knn_ctypes.cut_pointer(lib))
    Zt = dataset_from_array(lib, Xt)
    _samples(Zt)["status"] = 2
    group = _sample_field(Z, "group")

    def after(r, _none):
        return (_sample_field(Zt, "label"), _sample_field(Zt, "group")) if r == 0 else None

    def agree(_peer, mine, theirs):
        labels, groups = mine
        nearest = theirs[1][:, 0]
        same = float(np.mean(groups == group[nearest]))
        return Agreement(bool((labels == 2).all()) and same >= 0.999,
                         f"{np.mean(labels == 2):.3f} outliers, {same:.4f} in their nearest sample's group")

    def release():
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)
        destroy_dataset(lib, Zt)

    yield Case("one-class OPF, every test sample an outlier", f"{n} x {n} x 64",
               lambda: lib.vekClassifyByOneClassOPF(Zt, G, 0.5),
               {"NearestNeighbors(1, brute).kneighbors": lambda: NearestNeighbors(
                   n_neighbors=1, algorithm="brute").fit(X).kneighbors(Xt)},
               agree, repeats=3, after_vek=after, release=release)


def kmeans_family(quick):
    """The k-means family on data sets. vekClusterDataSetByKMeans (exact float32 squared distances,
    20 updates, tolerance 0) and vekKmeansRun (the full n x k table; its peak is n k 4 bytes) from
    the same seeds as scikit-learn's KMeans(init=C0, n_init=1, max_iter=20, tol=0,
    algorithm='lloyd') on make_blobs; vekSphericalKmeansRun against NumPy running the same loop; and
    the boundary samples of a foreign data set (all pairs within the graph's mean radius), against a
    blocked NumPy search."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs

    import rand_model
    from dataset_ctypes import dataset_from_array, destroy_dataset, features_of, sample_field
    from kmeans_ctypes import bind as bind_kmeans
    from dataset_ctypes import DataSetP, bind as bind_dataset
    from knn_ctypes import KnnGraphP, bind as bind_knn

    lib = library(SIGNATURES, bind_dataset, bind_kmeans, bind_knn,
                  {"vekGraphBoundaryReduction": (DataSetP, [KnnGraphP, DataSetP])})
    n, d, k = (20000, 64, 100) if quick else (100000, 64, 100)
    # Blobs wide enough (standard deviation 5) that no cluster empties from these seeds: the library
    # would remove it, the peer move it to a far sample, and the two runs would part ways.
    X, _ = make_blobs(n, d, centers=100, cluster_std=5.0, random_state=5)
    X = X.astype(np.float32)
    Z = dataset_from_array(lib, X)
    rand_model.seed(11)
    seeds = rand_model.lottery(range(n), [5] * n, k)
    size = f"{n:.0e} x {d}, k = {k}".replace("e+0", "e")

    def cluster():
        lib.vekRandomSeed(11)
        lib.vekClusterDataSetByKMeans(Z, k, 20, False, False, False, 0.0)

    def groups(r, _none):
        return sample_field(Z, "group", np.int32) - 1 if r == 0 else None

    def same_means(_peer, mine, theirs):
        # The groups are those of the last update (the peer's labels come from one more assignment),
        # so their means are the peer's final centres, except where a cluster emptied.
        groups = np.unique(mine)
        means = np.array([X[mine == g].astype(np.float64).mean(axis=0) for g in groups])
        D = np.abs(means[:, None, :] - theirs.cluster_centers_[None, :, :]).max(axis=2)
        same = float(np.mean(D.min(axis=1) <= 1e-3))
        return Agreement(same >= 0.9, f"{same:.0%} of the {len(groups)} group means are peer centres (1e-3)")

    def peer():
        return KMeans(k, init=X[seeds], n_init=1, max_iter=20, tol=0, algorithm="lloyd").fit(X)

    yield Case("k-means on a data set, 20 updates", size, cluster, {"sklearn KMeans lloyd": peer}, same_means,
               repeats=3, after_vek=groups)

    C0 = X[seeds]

    def run():
        Cp = ctypes.pointer(dataset_from_array(lib, C0))
        lib.vekKmeansRun(0, Z, Cp, 20, -1e30)
        destroy_dataset(lib, Cp.contents)
        return sample_field(Z, "label", np.int32) - 1

    yield Case(f"k-means with a centroid set, 20 passes (table {n * k * 4 / 2**20:.0f} MiB)", size, run,
               {"sklearn KMeans lloyd": peer}, lambda _p, mine, theirs: Agreement(True, "not compared"), repeats=3,
               speed_only={"sklearn KMeans lloyd": "redraws every centroid when one loses its members, and "
                                                   "passes that fail do not count: another amount of work"})

    ns, ks, its = (20000 if quick else 100000), 100, 10
    rng = np.random.default_rng(7)
    Xs = rng.normal(size=(ns, d)).astype(np.float32)
    Zs = dataset_from_array(lib, Xs)
    S0 = rng.normal(size=(ks, d)).astype(np.float32)

    def spherical():
        Cp = ctypes.pointer(dataset_from_array(lib, S0))
        lib.vekSphericalKmeansRun(Zs, Cp, its)
        out = features_of(Cp.contents)
        destroy_dataset(lib, Cp.contents)
        return out

    def spherical_numpy():
        C = S0 / np.sqrt((S0 * S0).sum(axis=1, keepdims=True) + 1e-7)
        for _ in range(its):
            S = Xs @ C.T
            a = np.argmax(np.abs(S), axis=1)
            acc = np.zeros_like(C)
            np.add.at(acc, a, S[np.arange(ns), a][:, None] * Xs)
            C = acc / np.sqrt((acc * acc).sum(axis=1, keepdims=True) + 1e-7)
        return C

    def same_centroids(_peer, mine, theirs):
        worst = float(np.max(np.abs(mine - theirs)))
        return Agreement(worst <= 1e-3, f"largest centroid difference {worst:.1e}")

    yield Case(f"spherical k-means, {its} passes", f"{ns:.0e} x {d}, k = {ks}".replace("e+0", "e"), spherical,
               {"numpy, same loop": spherical_numpy}, same_centroids, repeats=3)

    nb, db = (5000, 16) if quick else (20000, 16)
    rng = np.random.default_rng(8)
    Xb = rng.normal(size=(nb, db)).astype(np.float32)
    lb = rng.integers(1, 4, nb).astype(np.int32)
    Zb = dataset_from_array(lib, Xb)
    for i in range(nb):
        Zb.contents.sample[i].label = int(lb[i])
    Xg = rng.normal(size=(2000, db)).astype(np.float32)
    Zg = dataset_from_array(lib, Xg)
    for i in range(2000):
        Zg.contents.sample[i].status = 4
    G = lib.vekCreateKnnGraph(Zg, 5)
    radius = np.float32(sum(np.float32(G.contents.node[i].maxarcw) for i in range(2000)) / np.float32(2000))

    def boundary():
        B = lib.vekGraphBoundaryReduction(G, Zb)
        out = B.contents.nsamples
        destroy_dataset(lib, B)
        return out

    def boundary_numpy():
        mark = np.zeros(nb, bool)
        sq = (Xb * Xb).sum(axis=1)
        for i0 in range(0, nb, 2048):
            blk = Xb[i0:i0 + 2048]
            D = np.sqrt(np.maximum(sq[i0:i0 + 2048, None] + sq[None, :] - 2 * blk @ Xb.T, 0))
            hit = (D <= radius) & (lb[i0:i0 + 2048, None] != lb[None, :])
            mark[i0:i0 + 2048] |= hit.any(axis=1)
        return int(mark.sum())

    def similar_count(_peer, mine, theirs):
        return Agreement(abs(mine - theirs) <= max(5, theirs // 100), f"{mine} and {theirs} boundary samples")

    yield Case("boundary samples of a foreign data set", f"{nb:.0e} x {db}".replace("e+0", "e"), boundary,
               {"numpy, blocked pairs": boundary_numpy}, similar_count, repeats=3,
               release=lambda: (lib.vekDestroyKnnGraph(ctypes.byref(G)), destroy_dataset(lib, Zg),
                                destroy_dataset(lib, Zb), destroy_dataset(lib, Zs), destroy_dataset(lib, Z)))

# ---- support vector machines over libsvm -------------------------------------------------------------

def _svm_library():
    """A handle with the SVM functions declared (svm_ctypes), and libsvm's own."""
    import svm_ctypes

    return _opf_library(svm_ctypes.bind), svm_ctypes.load_libsvm()


def svm_train_classify(quick):
    """One-versus-one RBF SVM trained on one set and classifying another (vekSVMTrain,
    vekSVMClassify) against the same libsvm driven through ctypes on the same dense node arrays,
    built inside the timed call (the front end's own work is that conversion; the library also
    classifies in parallel), and scikit-learn's SVC (its dense fork, shown). The check: the same
    labels as libsvm."""
    from sklearn.datasets import make_classification
    from sklearn.svm import SVC

    import svm_ctypes
    from dataset_ctypes import destroy_dataset

    lib, libsvm = _svm_library()
    for ntrain, ntest in [(600, 400)] if quick else [(6000, 4000)]:
        X, y = make_classification(ntrain + ntest, 64, n_informative=20, n_classes=4, random_state=7)
        X = X.astype(np.float32)
        y = (y + 1).astype(np.int32)
        Xtr, ytr, Xte = X[:ntrain], y[:ntrain], X[ntrain:]
        Ztr, Zte = _labelled_sets(lib, X, y, ntrain)
        gamma = 1.0 / 64

        def vek(Ztr=Ztr, Zte=Zte):
            svm = lib.vekCreateSVM(1, 0, 1.0, gamma)
            with quiet_stdout():
                lib.vekSVMTrain(svm, Ztr)
            lib.vekSVMClassify(svm, Zte, 2)
            lib.vekDestroySVM(svm)
            return _sample_labels(Zte)

        def peer(Xtr=Xtr, ytr=ytr, Xte=Xte):
            with quiet_stdout():
                p = svm_ctypes.Peer(libsvm, Xtr, ytr, svm_ctypes.RBF, C=1.0, gamma=gamma)
            out = p.predict(Xte)
            p.close()
            return out

        def agree(name, mine, theirs):
            same = float(np.mean(mine == theirs))
            return Agreement(name.startswith("SVC") or same == 1.0, f"{100 * same:.2f}% equal labels")

        def release(Ztr=Ztr, Zte=Zte):
            destroy_dataset(lib, Ztr)
            destroy_dataset(lib, Zte)

        svc = "SVC(C=1, gamma=1/64, tol=1e-5) fit + predict"
        yield Case("SVM one-versus-one RBF, train + classify", f"{ntrain} / {ntest} x 64, 4 classes", vek,
                   {"libsvm through ctypes": peer,
                    svc: lambda Xtr=Xtr, ytr=ytr, Xte=Xte: SVC(C=1.0, gamma=gamma, tol=1e-5).fit(Xtr, ytr).predict(Xte)},
                   agree, repeats=3, peer_repeats={svc: 1}, release=release,
                   speed_only={svc: "scikit-learn's dense fork of libsvm: another solver"})


def kernelize_dataset(quick):
    """A data set kernelized against itself (vekKernelizeDataSet, linear kernel: every pair's dot
    product, a new data set of n x n features) against NumPy's float32 X @ X.T. The check: equal
    within float rounding."""
    from dataset_ctypes import dataset_from_array, destroy_dataset, features_of

    lib, _ = _svm_library()
    for n in [500] if quick else [5000]:
        X = np.random.default_rng(n).normal(size=(n, 64)).astype(np.float32)
        Z = dataset_from_array(lib, X)

        def vek(Z=Z):
            return lib.vekKernelizeDataSet(Z, Z, 0, False, None)

        def after(r, K):
            out = features_of(K) if r == 0 else None
            destroy_dataset(lib, K)
            return out

        def agree(name, mine, theirs):
            err = float(np.abs(mine - theirs).max() / np.abs(theirs).max())
            return Agreement(err < 1e-5, f"largest difference {err:.1e} of the largest value")

        yield Case("kernelized data set (linear)", f"{n} x 64", vek, {"numpy X @ X.T": lambda X=X: X @ X.T}, agree,
                   after_vek=after, release=lambda Z=Z: destroy_dataset(lib, Z))


def svm_file(quick):
    """The model file of an RBF machine with 10^4 support vectors (vekWriteSVM, then vekReadSVM: the
    header, libsvm's model text, the indices and training parameters, zipped) against libsvm's own
    writer and reader around the zip and unzip programs. The check: the read machine's support
    vectors and coefficients equal those libsvm reads."""
    import shutil

    require_program("zip")  # the peer packs libsvm's model file with it
    require_program("unzip")  # and reads its archive back through the program
    lib, libsvm = _svm_library()
    n = 2000 if quick else 12000
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n, 64)).astype(np.float32)
    y = rng.integers(1, 3, n).astype(np.int32)  # random classes: nearly every sample a support vector
    Z, Zempty = _labelled_sets(lib, X, y, n)
    svm = lib.vekCreateSVM(1, 0, 1.0, 1.0 / 64)
    with quiet_stdout():
        lib.vekSVMTrainOVO(svm, Z, None)
    nsv = svm.contents.model[0].contents.l
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="svm_bench_"))

    def vek():
        path = str(tmp / "machine.zip").encode()
        lib.vekWriteSVM(svm, path)
        back = lib.vekReadSVM(path)
        m = back.contents.model[0].contents
        out = np.array([m.sv_coef[0][i] for i in range(m.l)])
        lib.vekDestroySVM(back)
        return out

    def peer():
        d = tmp / "peer"
        d.mkdir(exist_ok=True)
        libsvm.svm_save_model(str(d / "model.txt").encode(), svm.contents.model[0])
        subprocess.run(["zip", "-q", "-r", str(tmp / "peer.zip"), "."], cwd=d, check=True)
        shutil.rmtree(d)
        d.mkdir()
        subprocess.run(["unzip", "-q", "-o", str(tmp / "peer.zip"), "-d", str(d)], check=True)
        m = libsvm.svm_load_model(str(d / "model.txt").encode())
        out = np.array([m.contents.sv_coef[0][i] for i in range(m.contents.l)])
        libsvm.svm_free_and_destroy_model(ctypes.byref(m))
        shutil.rmtree(d)
        (tmp / "peer.zip").unlink()
        return out

    def agree(name, mine, theirs):
        return Agreement(np.array_equal(mine, theirs), f"{len(mine)} coefficients")

    def release():
        lib.vekDestroySVM(svm)
        from dataset_ctypes import destroy_dataset
        destroy_dataset(lib, Z)
        destroy_dataset(lib, Zempty)
        shutil.rmtree(tmp, ignore_errors=True)

    yield Case("SVM model file, write + read", f"{nsv} support vectors x 64", vek,
               {"svm_save_model + svm_load_model + zip": peer}, agree, repeats=3, release=release)


# ---- unsupervised OPF at scale and on disk -------------------------------------------------------

def _knn_file_library(*more):
    """The kNN-graph handle with the graph files, the searches over whole data sets and the feature
    weighting's steps declared as well."""
    import knn_ctypes

    G, V, i, f = knn_ctypes.KnnGraphP, ctypes.c_void_p, ctypes.c_int, ctypes.c_float
    return _knn_library({
        "vekWriteKnnGraph": (None, [G, ctypes.c_char_p, ctypes.c_char_p]),
        "vekReadKnnGraph": (G, [ctypes.c_char_p, ctypes.c_char_p]),
        "vekUnsupTrainWithCClusters": (i, [G, i]),
        "vekDivideAndConquerUnsupOPF2Levels": (None, [V, i, i, V, ctypes.c_bool, f, f]),
        "vekSetDataSetIDsincrementally": (None, [V]),
    }, *more)


def knn_graph_file(quick):
    """Writing and reading a trained kNN graph file (vekWriteKnnGraph + vekReadKnnGraph: the data set
    and the JSON member, zipped) against json.dump + json.load of the same dictionary in Python. The
    check: the graph read back holds the written arcs."""
    import json
    import tempfile

    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_file_library()
    n = 4000 if quick else 20000
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 8)).astype(np.float32)
    Z = _training_set(lib, X)
    G = lib.vekCreateKnnGraph(Z, 30)
    lib.vekFastUnsupTrain(G, knn_ctypes.cut_pointer(lib))
    st = knn_ctypes.graph_state(G)
    info = {"nnodes": n, "k": st["k"], "kmax": 30, "pathval": st["pathval"].tolist(),
            "maxarcw": st["maxarcw"].tolist(), "ordered_nodes": st["ordered"].tolist(),
            "nodes": {str(i): {"maxarcw": float(st["radius"][i]), "root": int(st["root"][i]),
                               "sample": int(st["sample"][i]), "pred": int(st["pred"][i]),
                               "predWeight": float(st["predWeight"][i]), "adjplat": st["plat"][i],
                               "adj": [[float(a), float(w)] for a, w in zip(st["adj"][i], st["w"][i])]}
                      for i in range(n)}}
    tmp = tempfile.mkdtemp(prefix="vek-bench-knnfile-")
    path = os.path.join(tmp, "graph.zip").encode()

    def write_read():
        lib.vekWriteKnnGraph(G, b"%s", path)
        H = lib.vekReadKnnGraph(b"%s", path)
        arcs = _arc_table(H)
        destroy_dataset(lib, H.contents.Z)
        lib.vekDestroyKnnGraph(ctypes.byref(H))
        return arcs

    def peer():
        with open(os.path.join(tmp, "info.json"), "w") as f:
            json.dump(info, f)
        with open(os.path.join(tmp, "info.json")) as f:
            return json.load(f)

    def agree(_peer, mine, theirs):
        same = np.array_equal(mine, np.array(st["adj"]))
        return Agreement(same and len(theirs["nodes"]) == n, f"arcs read back equal: {same}")

    def release():
        import shutil

        lib.vekDestroyKnnGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)
        shutil.rmtree(tmp, ignore_errors=True)

    yield Case("kNN-graph file write + read (kmax 30)", f"{n} nodes", write_read, {"json.dump + json.load": peer},
               agree, repeats=3, release=release)


def divide_and_conquer(quick):
    """Two-level divide-and-conquer clustering (vekDivideAndConquerUnsupOPF2Levels, 20 partitions of
    2000 training samples each, kmax 10 at the first level and 5% of the roots at the second)
    against one graph over as many samples (a fifth of them, kmax 10) with vekFastUnsupTrain, the
    alternative it replaces, which must be slower; KMeans and MiniBatchKMeans shown. The check: the
    adjusted Rand index against the blobs."""
    from sklearn.cluster import KMeans, MiniBatchKMeans
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_file_library()
    n = 20000 if quick else 200000
    X, y = make_blobs(n, 8, centers=6, random_state=0)
    X = X.astype(np.float32)
    Z = _training_set(lib, X)
    lib.vekSetDataSetIDsincrementally(Z)
    cut = knn_ctypes.cut_pointer(lib)
    sub = _training_set(lib, X[: n // 5])

    def dc():
        lib.vekRandomSeed(0)
        lib.vekDivideAndConquerUnsupOPF2Levels(Z, 20, n // 100, cut, False, 10.0, 0.05)
        return _sample_field(Z, "group")

    def one_graph():
        G = lib.vekCreateKnnGraph(sub, 10)
        lib.vekFastUnsupTrain(G, cut)
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return _sample_field(sub, "group")

    def agree(peer, mine, theirs):
        ari = adjusted_rand_score(y, mine)
        other = adjusted_rand_score(y[: n // 5], theirs) if peer.startswith("one graph") else \
            adjusted_rand_score(y, theirs.labels_)
        return Agreement(ari > 0.9, f"ARI {ari:.3f} ({len(np.unique(mine))} groups); peer {other:.3f}")

    def release():
        destroy_dataset(lib, Z)
        destroy_dataset(lib, sub)

    km, mb = "KMeans(6, n_init=10).fit", "MiniBatchKMeans(6).fit"
    yield Case("divide-and-conquer OPF, 2 levels, 20 partitions", f"{n} x 8", dc,
               {f"one graph + vekFastUnsupTrain over {n // 5}": one_graph,
                km: lambda: KMeans(6, n_init=10, random_state=0).fit(X),
                mb: lambda: MiniBatchKMeans(6, random_state=0).fit(X)},
               agree, repeats=1, release=release,
               speed_only={km: "another clusterer, shown", mb: "another clusterer, shown"})


def c_groups_1d(quick):
    """Clustering the grey levels of an image into 8 groups over the one-dimensional graph
    (vekCreateKnnGraphInt1D, kmax 15, then vekUnsupTrainWithCClusters) against KMeans(8, n_init=1) on
    the grey values; time and the memory the call adds. The check: 8 groups, each an interval of
    grey levels."""
    from sklearn.cluster import KMeans

    from dataset_ctypes import dataset_from_array, destroy_dataset

    lib = _knn_file_library()
    side_ = 256 if quick else 1024
    vals = relief((side_, side_), np.random.default_rng(0))[0].ravel().astype(np.int32)
    Z = dataset_from_array(lib, vals.reshape(-1, 1).astype(np.float32))
    _samples(Z)["status"] = 4
    Z.contents.ntrainsamples = Z.contents.nsamples
    Z.contents.ref_data_type = 1
    memory = {}

    def mine():
        before = _rss_kib()
        G = lib.vekCreateKnnGraphInt1D(Z, 15)
        c = lib.vekUnsupTrainWithCClusters(G, 8)
        memory["vek"] = max(memory.get("vek", 0), _rss_kib() - before)
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return c, _sample_field(Z, "group").copy()

    def peer():
        before = _rss_kib()
        out = KMeans(8, n_init=1, random_state=0).fit(vals.reshape(-1, 1).astype(np.float32))
        memory["peer"] = max(memory.get("peer", 0), _rss_kib() - before)
        return out

    def agree(_peer, got, theirs):
        c, group = got
        spans = sorted((vals[group == g].min(), vals[group == g].max()) for g in range(1, c + 1))
        ok = c == 8 and all(a[1] < b[0] for a, b in zip(spans, spans[1:]))
        return Agreement(ok, f"{c} groups, intervals: {ok}; RSS added {memory.get('vek', 0) / 1024:.0f} MiB, "
                             f"KMeans {memory.get('peer', 0) / 1024:.0f} MiB")

    def release():
        Z.contents.ref_data_type = 0
        destroy_dataset(lib, Z)

    yield Case("8 grey-level groups (1-D graph, kmax 15)", f"{side_}^2", mine,
               {"KMeans(8, n_init=1).fit": peer}, agree, repeats=2, release=release)


def feature_weighting(quick):
    """Unsupervised feature weighting (vekUnsupFeatSelecByMSPS, kmax 20): the whole search, with the
    number of fitness evaluations and the time per evaluation in the check's text; no peer computes
    it, one vekUnsupTrain of the same graph is shown for scale."""
    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    V, fitness_t = ctypes.c_void_p, ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_void_p, ctypes.POINTER(ctypes.c_float))
    lib = _knn_file_library({
        "vekCreateUnsupFeatSelProb": (V, [V, ctypes.c_int]),
        "vekDestroyUnsupFeatSelProb": (None, [ctypes.POINTER(V)]),
        "vekUnsupFeatSelecMSPSFitness": (ctypes.c_float, [V, ctypes.POINTER(ctypes.c_float)]),
        "vekCreateMSPS": (ctypes.POINTER(V * 5), [ctypes.c_int, ctypes.c_int, fitness_t, V]),
        "vekUnsupFeatSelecMSDeltas": (None, [V, ctypes.c_float]),
        "vekMSPSMin": (ctypes.c_float, [V]),
        "vekDestroyMSPS": (None, [ctypes.POINTER(V)]),
    })
    n = 300 if quick else 1000
    rng = np.random.default_rng(1)
    X = np.hstack([np.repeat(np.arange(4), n // 4)[:, None] * 5 + rng.normal(size=(n, 2)),
                   rng.normal(scale=4, size=(n, 6))]).astype(np.float32)
    Z = _training_set(lib, X)
    cut = knn_ctypes.cut_pointer(lib)
    count = {}

    def search():
        # The driver's steps with a counting fitness: the same search, its evaluations counted.
        import time

        from dataset_ctypes import DataSet

        alpha = ctypes.cast(Z, ctypes.POINTER(DataSet)).contents.alpha
        for i in range(8):
            alpha[i] = 1.0
        prob = ctypes.c_void_p(lib.vekCreateUnsupFeatSelProb(Z, 20))
        count["evaluations"] = 0

        def fit(p, theta):
            count["evaluations"] += 1
            return lib.vekUnsupFeatSelecMSPSFitness(p, theta)

        callback = fitness_t(fit)
        t = time.perf_counter()
        M = lib.vekCreateMSPS(8, 3, callback, prob)
        params = ctypes.cast(M.contents[3], ctypes.POINTER(ctypes.c_float))  # fitness, problem, n|m, params
        for i in range(8):
            params[i] = 1.0
        lib.vekUnsupFeatSelecMSDeltas(M, 3.0)
        lib.vekMSPSMin(M)
        count["seconds"] = time.perf_counter() - t
        best = [min(max(params[i], 0.0), 1.0) for i in range(8)]
        lib.vekDestroyMSPS(ctypes.byref(ctypes.c_void_p(ctypes.cast(M, ctypes.c_void_p).value)))
        lib.vekDestroyUnsupFeatSelProb(ctypes.byref(prob))
        return best

    def one_training():
        import time

        G = lib.vekCreateKnnGraph(Z, 20)
        t = time.perf_counter()
        lib.vekUnsupTrain(G, cut)
        count["one"] = time.perf_counter() - t
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return None

    def agree(_peer, alpha, _theirs):
        ok = all(0 <= a <= 1 for a in alpha) and sum(alpha) > 0
        evals = count.get("evaluations", 0)
        per = count.get("seconds", 0) / max(evals, 1)
        return Agreement(ok, "alpha " + " ".join(f"{a:.3f}" for a in alpha) +
                         f"; {evals} evaluations, {per * 1000:.1f} ms each")

    yield Case("unsupervised feature weighting (kmax 20)", f"{n} x 8", search,
               {"one vekUnsupTrain (scale)": one_training}, agree, repeats=1,
               release=lambda: destroy_dataset(lib, Z),
               speed_only={"one vekUnsupTrain (scale)": "one evaluation's training, shown for scale"})


# ---- t-SNE ----------------------------------------------------------------------------------------

def _tsne_library():
    import dataset_ctypes
    import tsne_ctypes

    return library(SIGNATURES, dataset_ctypes.bind, tsne_ctypes.bind)


def _captured_stdout(call):
    """Runs call with the process's standard output (the engine's report line) sent to a file;
    returns the call's result and what it printed."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        try:
            result = call()
            ctypes.CDLL(None).fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        return result, out.read().decode()


def _tsne_error(text):
    import re

    m = re.findall(r"Iteration (\d+): error is (-?[0-9.]+)", text)
    return float(m[-1][1]) if m else float("nan")


def _tsne_quality(X, E, sample=2000):
    """Trustworthiness (10 neighbours) of an embedding on a fixed subsample of at most `sample`
    points: the measure holds an n x n table."""
    from sklearn.manifold import trustworthiness

    idx = np.random.default_rng(0).permutation(len(X))[:sample]
    return trustworthiness(X[idx], E[idx], n_neighbors=10)


def tsne_barnes_hut(quick):
    """Barnes-Hut t-SNE of make_blobs data (64 features, perplexity 30, 1000 iterations, theta 0.5)
    against scikit-learn's TSNE(method='barnes_hut', angle=0.5) on the suite's thread count, as the
    engine's forces run; openTSNE's Barnes-Hut on as many workers is shown. Over N = 2.5k .. 20k the time
    should grow near N log N. The check: trustworthiness within 0.02 of the peer's and the final
    error within 15 % of its kl_divergence_ (the schedules differ: exaggeration ends at iteration
    100 against 250)."""
    from sklearn.datasets import make_blobs
    from sklearn.manifold import TSNE
    from threadpoolctl import threadpool_limits

    lib = _tsne_library()
    threads = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))
    sklearn_name, open_name = "sklearn TSNE barnes_hut, same threads", "openTSNE bh, same threads"
    sizes = [2500] if quick else [2500, 5000, 10000, 20000]
    iters = 250 if quick else 1000
    for n in sizes:
        X, _ = make_blobs(n_samples=n, n_features=64, centers=10, random_state=3)
        Y0 = np.random.default_rng(4).normal(scale=1e-4, size=(n, 2))

        def vek(X=X, Y0=Y0, n=n):
            from tsne_ctypes import ptr

            Xc, Y = X.copy(), Y0.copy()
            lib.vekRandomSeed(1)
            _, text = _captured_stdout(lambda: lib.run_tsne(ptr(Xc), n, 64, ptr(Y), 2, iters, 30.0, 0.5, 0.5, 0.8,
                                                            200.0, 100, 250))
            return Y, _tsne_error(text)

        def sklearn_bh(X=X):
            with threadpool_limits(limits=threads):
                t = TSNE(perplexity=30, early_exaggeration=12, learning_rate=200, max_iter=iters, init="random",
                         method="barnes_hut", angle=0.5, random_state=0, n_jobs=threads).fit(X)
            return t.embedding_, t.kl_divergence_

        def open_tsne(X=X):
            import openTSNE

            e = openTSNE.TSNE(perplexity=30, early_exaggeration=12, learning_rate=200, n_iter=max(iters - 250, 0),
                              early_exaggeration_iter=250, initialization="random", theta=0.5,
                              negative_gradient_method="bh", n_jobs=threads, random_state=0).fit(X)
            return np.asarray(e), e.kl_divergence

        def agree(peer, mine, theirs, X=X):
            tw_mine, tw_peer = _tsne_quality(X, mine[0]), _tsne_quality(X, theirs[0])
            rel = abs(mine[1] - theirs[1]) / theirs[1]
            ok = tw_mine > tw_peer - 0.02 and rel <= 0.15
            return Agreement(ok, f"trustworthiness {tw_mine:.4f} against {tw_peer:.4f}; "
                                 f"error {mine[1]:.4f} against {theirs[1]:.4f}")

        yield Case("t-SNE Barnes-Hut (1000 iterations)", f"{n} x 64", vek,
                   {sklearn_name: sklearn_bh, open_name: open_tsne},
                   agree, repeats=1,
                   speed_only={open_name: "another implementation, shown for scale"})


def tsne_exact(quick):
    """Exact t-SNE (theta = 0: the full n x n affinities, distances and similarities) at n = 2000
    against scikit-learn's TSNE(method='exact'): time, and the peak memory of each in the suite's
    column (three n x n double arrays here). The check as for the Barnes-Hut row."""
    from sklearn.datasets import make_blobs
    from sklearn.manifold import TSNE
    from threadpoolctl import threadpool_limits

    lib = _tsne_library()
    n = 500 if quick else 2000
    iters = 250 if quick else 1000
    X, _ = make_blobs(n_samples=n, n_features=64, centers=10, random_state=3)
    Y0 = np.random.default_rng(4).normal(scale=1e-4, size=(n, 2))

    def vek():
        from tsne_ctypes import ptr

        Xc, Y = X.copy(), Y0.copy()
        _, text = _captured_stdout(lambda: lib.run_tsne(ptr(Xc), n, 64, ptr(Y), 2, iters, 30.0, 0.0, 0.5, 0.8, 200.0,
                                                        100, 250))
        return Y, _tsne_error(text)

    def sklearn_exact():
        with threadpool_limits(limits=1):
            t = TSNE(perplexity=30, early_exaggeration=12, learning_rate=200, max_iter=iters, init="random",
                     method="exact", random_state=0).fit(X)
        return t.embedding_, t.kl_divergence_

    def agree(_peer, mine, theirs):
        tw_mine, tw_peer = _tsne_quality(X, mine[0]), _tsne_quality(X, theirs[0])
        rel = abs(mine[1] - theirs[1]) / theirs[1]
        ok = tw_mine > tw_peer - 0.02 and rel <= 0.15
        return Agreement(ok, f"trustworthiness {tw_mine:.4f} against {tw_peer:.4f}; error {mine[1]:.4f} against "
                             f"{theirs[1]:.4f}")

    yield Case("t-SNE exact (1000 iterations)", f"{n} x 64", vek, {"sklearn TSNE exact, 1 thread": sklearn_exact},
               agree, repeats=1, timed_once={"sklearn TSNE exact, 1 thread"})


def tsne_neighbours(quick):
    """The vantage-point tree of the Barnes-Hut engine: build and search of the K = 90 nearest
    neighbours of every point of 10k uniform points in 50 dimensions (computeGaussianPerplexity2,
    which also calibrates each row, perplexity 30) against NearestNeighbors(n_neighbors=91,
    algorithm='ball_tree') fit and query, a tree search too; the brute-force query is shown for
    scale. The check: the same neighbour sets."""
    from sklearn.neighbors import NearestNeighbors

    from tsne_ctypes import Sparse, c_double_p, c_uint_p, ptr

    lib = _tsne_library()
    n = 2000 if quick else 10000
    X = np.random.default_rng(5).uniform(size=(n, 50))

    def vek():
        lib.vekRandomSeed(1)
        rows, cols, vals = c_uint_p(), c_uint_p(), c_double_p()
        lib.computeGaussianPerplexity2(ptr(X), n, 50, ctypes.byref(rows), ctypes.byref(cols), ctypes.byref(vals),
                                       30.0, 90)
        return rows, cols, vals

    def after(r, out):
        # The rows are copied to NumPy (and released) outside the timed call.
        sparse = Sparse.take(n, *out)
        return sparse if r == 0 else None

    def neighbours(algorithm):
        return lambda: NearestNeighbors(n_neighbors=91, algorithm=algorithm).fit(X).kneighbors(X)[1]

    def agree(_peer, mine, theirs):
        same = np.mean([set(mine.cols[i * 90:(i + 1) * 90].tolist()) == set(theirs[i, 1:].tolist())
                        for i in range(n)])
        return Agreement(same == 1.0, f"{same:.2%} of the points with the same 90 neighbours")

    brute = "sklearn NearestNeighbors brute (91)"
    yield Case("t-SNE neighbours: vantage-point tree, K = 90", f"{n} x 50", vek,
               {"sklearn NearestNeighbors ball_tree (91)": neighbours("ball_tree"), brute: neighbours("brute")},
               agree, repeats=3, after_vek=after,
               speed_only={brute: "another kind of method (one matrix product), what the 'auto' choice takes at "
                                  "50 dimensions: for scale"})


def _loo_knn(Z, y, k):
    D = ((Z[:, None, :] - Z[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    votes = y[np.argsort(D, axis=1, kind="stable")[:, :k]]
    return float(np.mean([np.bincount(v).argmax() == t for v, t in zip(votes, y)]))


def large_margin(quick):
    """Large-margin component analysis (vekLMCompAnalysis) on the standardised digits, 64 features to
    16, three targets, 50 iterations, against scikit-learn's NeighborhoodComponentsAnalysis with the
    same output size and iteration budget (another loss; the cost reference). The check: the
    leave-one-out 3-NN accuracy in the learned space is within 0.02 of the peer's or above it."""
    from sklearn.datasets import load_digits
    from sklearn.neighbors import NeighborhoodComponentsAnalysis
    from sklearn.preprocessing import StandardScaler

    lib = library({"vekLMCompAnalysis": (ctypes.c_void_p, [ctypes.c_void_p] * 3 + [ctypes.c_int] * 4
                                         + [ctypes.c_double, ctypes.c_int, ctypes.c_bool])})
    f = lib.vekLMCompAnalysis
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    Xd, yd = load_digits(return_X_y=True)
    n = 400 if quick else len(yd)
    X = np.ascontiguousarray(StandardScaler().fit_transform(Xd[:n]))
    y = np.ascontiguousarray(yd[:n].astype(np.int32))
    d, d_out, iters = X.shape[1], 16, 10 if quick else 50

    def vek():
        ptr = f(X.ctypes.data, y.ctypes.data, None, n, d, d_out, 3, 1e-3, iters, False)
        L = np.ctypeslib.as_array((ctypes.c_double * (d_out * d)).from_address(ptr)).copy().reshape(d_out, d)
        libc.free(ptr)
        return X @ L.T

    def peer():
        nca = NeighborhoodComponentsAnalysis(n_components=d_out, max_iter=iters, random_state=0)
        return nca.fit(X, y).transform(X)

    def agree(_peer, mine, theirs):
        a, b = _loo_knn(mine, y, 3), _loo_knn(theirs, y, 3)
        return Agreement(a >= b - 0.02, f"leave-one-out 3-NN accuracy {a:.4f} (peer {b:.4f})")

    yield Case("Large-margin component analysis, 50 iterations", f"{n} x {d} -> {d_out}, K 3", vek,
               {f"NeighborhoodComponentsAnalysis(n_components={d_out}, max_iter={iters})": peer}, agree, repeats=1)


def tsne_table(quick):
    """Exact t-SNE over a precomputed distance table (vekTSNE: dense single-precision matrices, the
    products by SGEMM) against scikit-learn's exact TSNE on the same table with a random start, both
    for the same number of iterations. The check: trustworthiness (5 neighbours) of the library's
    embedding within 0.03 of the peer's or above it."""
    from sklearn.manifold import TSNE, trustworthiness

    TableP = ctypes.c_void_p
    lib = library({"vekCreateDistanceTable": (TableP, [ctypes.c_int] * 2),
                   "vekDestroyDistanceTable": (None, [ctypes.POINTER(ctypes.c_void_p)]),
                   "vekTSNE": (ctypes.c_void_p, [TableP, ctypes.c_int, ctypes.c_int, ctypes.c_double]),
                   "vekDestroyMatrix": (None, [ctypes.POINTER(ctypes.c_void_p)])})
    n, iters = (200, 250) if quick else (1000, 1000)
    rng = np.random.default_rng(3)
    centres = rng.normal(size=(10, 20)) * 4
    X = centres[rng.integers(0, 10, n)] + rng.normal(size=(n, 20))
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)).astype(np.float32)
    t = lib.vekCreateDistanceTable(n, n)
    rows_p = ctypes.cast(t, ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(ctypes.c_float))))[0]
    for i in range(n):
        ctypes.memmove(rows_p[i], D[i].ctypes.data, 4 * n)

    def vek():
        with quiet_stdout():
            M = lib.vekTSNE(t, 2, iters, 30.0)
        # vekMatrix: nrows, ncols (ints), n (long), then val.
        val = ctypes.cast(M + 16, ctypes.POINTER(ctypes.POINTER(ctypes.c_float)))[0]
        Y = np.ctypeslib.as_array(val, (n * 2,)).copy().reshape(n, 2)
        holder = ctypes.c_void_p(M)
        lib.vekDestroyMatrix(ctypes.byref(holder))
        return Y

    def peer():
        return TSNE(metric="precomputed", method="exact", init="random", max_iter=iters,
                    random_state=0).fit_transform(D.astype(np.float64))

    def agree(_peer, mine, theirs):
        a, b = trustworthiness(X, mine, n_neighbors=5), trustworthiness(X, theirs, n_neighbors=5)
        return Agreement(a >= b - 0.03, f"trustworthiness {a:.4f} (peer {b:.4f})")

    def release():
        holder = ctypes.c_void_p(t)
        lib.vekDestroyDistanceTable(ctypes.byref(holder))

    yield Case(f"exact t-SNE over a distance table, {iters} iterations", f"{n} x {n} float32", vek,
               {"TSNE(metric='precomputed', method='exact', init='random')": peer}, agree, repeats=1,
               release=release)


# The default run times the smaller size of each OPF row; the whole rows run by their names.
ROWS = {"supervised-opf-10k": first_cases(supervised_opf, 1), "unsupervised-opf-20k": first_cases(unsupervised_opf, 1)}
EXTRA = {"kmeans-family": kmeans_family, "supervised-opf": supervised_opf, "spanning-tree": spanning_tree,
         "cross-validation": cross_validation, "graph-file": graph_file, "nearest-pair-training": nearest_pair_training,
         "knn-graph": knn_graph, "unsupervised-opf": unsupervised_opf, "knn-graph-1d": knn_graph_1d,
         "one-class-opf": one_class_opf, "svm": svm_train_classify, "kernelize-dataset": kernelize_dataset,
         "svm-file": svm_file, "knn-graph-file": knn_graph_file, "divide-and-conquer": divide_and_conquer,
         "c-groups-1d": c_groups_1d, "feature-weighting": feature_weighting, "generic-knn": generic_knn,
         "logistic-regression": logistic_regression, "image-classifier": image_classifier,
         "large-margin": large_margin, "tsne-table": tsne_table, "tsne-barnes-hut": tsne_barnes_hut,
         "tsne-exact": tsne_exact, "tsne-neighbours": tsne_neighbours}
