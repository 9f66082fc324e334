"""Rows of the dataset subsystem: the Python module's copies between data sets and arrays, distance
tables, archives, sampling plans, scores, ambiguous samples, subsets and merges, images to data sets
and back, normalisation, projections, k-means and region descriptors.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import os
import pathlib
import tempfile

import numpy as np
from scipy import ndimage
from vek_ctypes import SIGNATURES, ImageP, image_from_array, destroy_image, mimage_from_array, relation_offsets

from .agreement import Agreement, equal
from .common import Case, cached, image_call, library, side
from .inputs import natural_rgb


def dataset_bridge(quick):
    """The module's copies between data sets and arrays: `GetData` (the features out to a new array),
    `SetData` (the features refilled from an array) and `CreateDataSetFromNumPy` (a new data set
    from a feature array), each against numpy's own copy of the array."""
    import pyvek

    rows_, feats = (10_000, 16) if quick else (1_000_000, 16)
    X = np.random.default_rng(4).random((rows_, feats), dtype=np.float32)
    Z = pyvek.CreateDataSetFromNumPy(X, None)
    size = f"{rows_} x {feats} float32"
    yield Case("Data-set bridge, GetData", size, Z.GetData, {"ndarray.copy()": X.copy}, equal, repeats=9)

    def refilled(_peer, _mine, theirs):
        return equal(_peer, Z.GetData(), theirs)

    yield Case("Data-set bridge, SetData", size, lambda: Z.SetData(X), {"ndarray.copy()": X.copy}, refilled,
               repeats=9)

    def created(_peer, mine, theirs):
        return equal(_peer, mine.GetData(), theirs)

    yield Case("Data-set bridge, CreateDataSetFromNumPy", size, lambda: pyvek.CreateDataSetFromNumPy(X, None),
               {"ndarray.copy()": X.copy}, created, repeats=9)


def _dataset_library(*more):
    """A handle with the data-set functions declared (dataset_ctypes), then `more`."""
    import dataset_ctypes

    return library(SIGNATURES, dataset_ctypes.bind, *more)


def distance_tables(quick):
    """Tables of all pairwise distances between two data sets, and of one with itself: the library's
    generic table (distance 1 with unit weights, the weighted Euclidean distance) against SciPy's
    cdist and pdist, and its Euclidean table by one matrix product against scikit-learn."""
    from scipy.spatial import distance as sd
    from sklearn.metrics.pairwise import euclidean_distances

    from dataset_ctypes import dataset_from_array, destroy_dataset, destroy_table, table_array

    lib = _dataset_library()
    n1, n2, nself = (10000, 500, 2000) if quick else (100000, 500, 10000)
    d = 64
    rng = np.random.default_rng(17)
    X1 = rng.random((n1, d), dtype=np.float32)
    X2 = rng.random((n2, d), dtype=np.float32)
    XS = X1[:nself].copy()
    Z1, Z2, ZS = dataset_from_array(lib, X1), dataset_from_array(lib, X2), dataset_from_array(lib, XS)

    def kept(r, table):
        """Round 0's table becomes an array for the check; every table is released."""
        out = table_array(table) if r == 0 else None
        destroy_table(lib, table)
        return out

    def close(atol):
        def agree(_peer, mine, theirs):
            theirs = np.asarray(theirs)
            if theirs.ndim == 1:  # pdist's condensed form: the rows of the upper triangle
                theirs = sd.squareform(theirs)
            worst = float(np.max(np.abs(mine - theirs)))
            return Agreement(worst <= atol, f"largest difference {worst:.1e}")
        return agree

    def release():
        for Z in (Z1, Z2, ZS):
            destroy_dataset(lib, Z)

    yield Case("distance table, distance 1", f"{n1} x {d} by {n2} x {d}", lambda: lib.vekCompDistanceTable(Z1, Z2),
               {"scipy cdist": lambda: sd.cdist(X1, X2)}, close(1e-5), repeats=3, after_vek=kept)
    yield Case("distance table, same set, distance 1", f"{nself} x {d}", lambda: lib.vekCompDistanceTable(ZS, ZS),
               {"scipy pdist": lambda: sd.pdist(XS)}, close(1e-5), repeats=3, after_vek=kept)
    yield Case("Euclidean table by matrix product", f"{n1} x {d} by {n2} x {d}",
               lambda: lib.vekCompEuclDistanceTable(Z1, Z2),
               {"sklearn euclidean_distances": lambda: euclidean_distances(X1, X2)}, close(1e-4), repeats=3,
               after_vek=kept)
    yield Case("Euclidean table by matrix product, same set", f"{nself} x {d}",
               lambda: lib.vekCompEuclDistanceTable(ZS, ZS),
               {"sklearn euclidean_distances": lambda: euclidean_distances(XS)}, close(1e-4), repeats=3,
               after_vek=kept, release=release)


class _ArchivedSets:
    """Data sets of features, true labels, ids, weights and status bits, each with the library's
    archive writer and NumPy's compressed archive of the same arrays, written into a scratch folder;
    `same` judges that two archives (or what was read from them) hold the same arrays."""

    def __init__(self, lib):
        self.lib = lib
        self.tmpdir = tempfile.TemporaryDirectory(prefix="vek-bench-archive-")
        self.tmp = pathlib.Path(self.tmpdir.name)

    def arrays(self, R):
        from dataset_ctypes import sample_field

        r = R.contents
        feats = np.ctypeslib.as_array(r.data.contents.val, shape=(r.nsamples * r.nfeats,)).reshape(r.nsamples, r.nfeats)
        return {"feat": feats.copy(), "true_label": sample_field(R, "truelabel", np.int32),
                "id": sample_field(R, "id", np.int32), "weight": sample_field(R, "weight", np.float32),
                "status": sample_field(R, "status", np.uint8)}

    def same(self, _peer, mine_, theirs_):
        from dataset_ctypes import destroy_dataset

        if isinstance(mine_, pathlib.Path):  # written: both archives hold the same arrays
            R = self.lib.vekReadDataSet(b"%s", str(mine_).encode())
            mine_ = self.arrays(R)
            destroy_dataset(self.lib, R)
            with np.load(theirs_) as f:
                theirs_ = {k: f[k] for k in f.files}
        ok = all(np.array_equal(mine_[k], theirs_[k]) for k in theirs_)
        return Agreement(ok, "equal arrays" if ok else "other arrays")

    def labelled(self, name, X, truelabel):
        """The data set of X with its fields set, its two archive paths and the writers of both."""
        from dataset_ctypes import dataset_from_array

        n = X.shape[0]
        rng = np.random.default_rng(23)
        ids = np.arange(n, dtype=np.int32)
        weight = rng.random(n, dtype=np.float32)
        status = rng.choice([2, 4], n).astype(np.uint8)
        Z = dataset_from_array(self.lib, X, truelabel)
        z = Z.contents
        for i in range(n):
            z.sample[i].id, z.sample[i].weight, z.sample[i].status = int(ids[i]), float(weight[i]), int(status[i])
        mine, theirs = self.tmp / f"{name}.zip", self.tmp / f"{name}.npz"

        def np_write():
            np.savez_compressed(theirs, feat=X, true_label=truelabel, id=ids, weight=weight, status=status)
            return theirs

        def vek_write():
            self.lib.vekWriteDataSet(Z, b"%s", str(mine).encode())
            return mine

        np_write()
        vek_write()
        return Z, mine, theirs, vek_write, np_write


def dataset_archive(quick):
    """Data-set archives of features, true labels, ids, weights and status bits: the library's reader
    and writer against NumPy's compressed archive of the same arrays, both deflating at zlib's level
    6. The writer streams the members through libarchive into the file (no external program); its
    packing of the same members from a directory (vekZipDirContent) is timed apart as its own row."""
    from dataset_ctypes import destroy_dataset
    from sklearn.datasets import load_digits

    lib = _dataset_library({"vekZipDirContent": (None, [ctypes.c_char_p, ctypes.c_char_p]),
                            "vekUnzipFile": (None, [ctypes.c_char_p, ctypes.c_char_p])})
    sets = _ArchivedSets(lib)
    tmp, same = sets.tmp, sets.same

    # The digits set (1,797 images of 8 x 8 grey levels): small, and a repetitive float matrix.
    digits = load_digits()
    Zd, _, _, vek_digits, np_digits = sets.labelled("digits", digits.data.astype(np.float32),
                                                    (digits.target + 1).astype(np.int32))
    yield Case("data-set archive write", "1797 x 64 (digits)", vek_digits, {"np.savez_compressed": np_digits}, same,
               repeats=10, release=lambda: destroy_dataset(lib, Zd))

    n, d = (10000, 64) if quick else (100000, 64)
    rng = np.random.default_rng(23)
    Z, mine, theirs, vek_write, np_write = sets.labelled("random", rng.random((n, d), dtype=np.float32),
                                                         rng.integers(1, 11, n).astype(np.int32))

    def np_read():
        with np.load(theirs) as f:
            return {k: f[k] for k in f.files}

    def read_back(r, R):
        out = sets.arrays(R) if r == 0 else None
        destroy_dataset(lib, R)
        return out

    yield Case("data-set archive write", f"{n} x {d}", vek_write, {"np.savez_compressed": np_write}, same,
               repeats=3)
    yield Case("data-set archive read", f"{n} x {d}", lambda: lib.vekReadDataSet(b"%s", str(mine).encode()),
               {"np.load of savez_compressed": np_read}, same, repeats=5, after_vek=read_back)
    members = tmp / "members"
    lib.vekUnzipFile(str(mine).encode(), str(members).encode())
    rezipped = tmp / "again.zip"

    def zip_only():
        lib.vekZipDirContent(str(members).encode(), str(rezipped).encode())
        return rezipped

    def sizes(_peer, mine_, theirs_):
        return Agreement(True, f"zip {mine_.stat().st_size} bytes, npz {theirs_.stat().st_size} bytes")

    yield Case("data-set archive write, members packed from a directory", f"{n} x {d}", zip_only,
               {"np.savez_compressed": np_write}, sizes, repeats=3,
               speed_only={"np.savez_compressed": "packing the written members alone against the whole write"},
               release=lambda: (destroy_dataset(lib, Z), sets.tmpdir.cleanup()))


def dataset_archive_write(quick):
    """A large data-set archive written: 10^6 samples of 64 random floats (256 MB, which deflate
    hardly shrinks) with their labels, ids, weights and status bits, against NumPy's compressed
    archive of the same arrays. Both stream their members into the file, deflating at zlib's level 6:
    the peak memory column shows what each adds to the process over holding the data (the library's
    writer holds no copy of the archive), the time is the median of five writes."""
    from dataset_ctypes import destroy_dataset

    lib = _dataset_library()
    sets = _ArchivedSets(lib)
    n, d = (100_000, 64) if quick else (1_000_000, 64)
    rng = np.random.default_rng(29)
    Z, _, _, vek_write, np_write = sets.labelled("large", rng.random((n, d), dtype=np.float32),
                                                 rng.integers(1, 11, n).astype(np.int32))
    yield Case("data-set archive write", f"{n} x {d}", vek_write, {"np.savez_compressed": np_write}, sets.same,
               repeats=5, release=lambda: (destroy_dataset(lib, Z), sets.tmpdir.cleanup()))


def _labelled_set(lib, X, fields):
    """A data set over the rows of X whose sample fields are given as arrays (written at once)."""
    from dataset_ctypes import dataset_from_array, samples_view

    Z = dataset_from_array(lib, X)
    view = samples_view(Z)
    for name, values in fields.items():
        view[name] = values
    return Z


def _features(R):
    """The features of a data set whose samples point at the rows of its own matrix, in order."""
    r = R.contents
    return np.ctypeslib.as_array(r.data.contents.val, shape=(r.nsamples * r.nfeats,)).reshape(r.nsamples, r.nfeats)


def dataset_plans(quick):
    """A stratified plan of 10 iterations over 10 classes: the library's (the process's rand(), class
    lists shuffled in place) against scikit-learn's StratifiedShuffleSplit of the same labels. The
    draws differ; the check is the per-class training counts of every iteration and that each
    iteration splits the samples in two."""
    from sklearn.model_selection import StratifiedShuffleSplit

    from dataset_ctypes import destroy_sampler, sampler_rows

    lib = _dataset_library()
    n = 100000 if quick else 1000000
    iters, classes = 10, 10
    rng = np.random.default_rng(41)
    labels = rng.choice(classes, n, p=np.linspace(1, 3, classes) / np.linspace(1, 3, classes).sum()).astype(np.int32)
    n_train = n // 2
    ptr = labels.ctypes.data_as(ctypes.POINTER(ctypes.c_int))

    def vek():
        S = lib.vekStratifiedRandomSubsampling(ptr, n, iters, n_train)
        return S

    def kept(r, S):
        out = sampler_rows(S) if r == 0 else None
        destroy_sampler(lib, S)
        return out

    def peer():
        sss = StratifiedShuffleSplit(n_splits=iters, train_size=n_train, random_state=0)
        return [train for train, _ in sss.split(np.zeros(n), labels)]

    def agree(_peer, rows, trains):
        counts = np.bincount(labels, minlength=classes)
        worst = 0
        for row, train in zip(rows, trains, strict=True):
            if not np.isin(row, (2, 4)).all() or (row == 4).sum() != n_train:
                return Agreement(False, "an iteration is not a split of n_train training samples")
            mine = np.bincount(labels[row == 4], minlength=classes)
            theirs = np.bincount(labels[train], minlength=classes)
            worst = max(worst, int(np.abs(mine - theirs).max()))
            if (mine > counts).any():
                return Agreement(False, "more training samples than a class holds")
        return Agreement(worst <= 1, f"per-class training counts within {worst}")

    yield Case("stratified plan, 10 classes, 10 iterations", f"{n:.0e}".replace("e+0", "e"), vek,
               {"sklearn StratifiedShuffleSplit": peer}, agree, repeats=3, after_vek=kept)


def dataset_scores(quick):
    """The confusion matrix, Cohen's kappa and the macro F-score of a test run against
    scikit-learn's confusion_matrix, cohen_kappa_score and f1_score(average='macro'). Kappa also
    writes its "confusion.csv" (into a scratch directory)."""
    from sklearn.metrics import cohen_kappa_score, confusion_matrix, f1_score

    from dataset_ctypes import destroy_dataset

    lib = _dataset_library()
    n = 100000 if quick else 1000000
    C = 10
    rng = np.random.default_rng(43)
    truth = rng.integers(1, C + 1, n).astype(np.int32)
    pred = np.where(rng.random(n) < 0.8, truth, rng.integers(1, C + 1, n)).astype(np.int32)
    Z = _labelled_set(lib, np.zeros((n, 1), np.float32), {"truelabel": truth, "label": pred, "status": 2})
    Z.contents.nclasses = C
    labels = list(range(1, C + 1))
    tmpdir = tempfile.TemporaryDirectory(prefix="vek-bench-kappa-")
    here = os.getcwd()

    def matrix():
        M = lib.vekComputeConfusionMatrix(Z, False)
        m = M.contents
        out = np.ctypeslib.as_array(m.val, shape=(m.n,)).reshape(m.nrows, m.ncols).copy()
        lib.vekDestroyMatrix(ctypes.byref(M))
        return out

    def kappa():
        os.chdir(tmpdir.name)
        try:
            return lib.vekCohenKappaScore(Z)
        finally:
            os.chdir(here)

    def close(_peer, mine, theirs):
        worst = abs(float(mine) - float(theirs))
        return Agreement(worst <= 1e-5, f"difference {worst:.1e}")

    size = f"{n:.0e} test samples".replace("e+0", "e")
    yield Case("confusion matrix", size, matrix,
               {"sklearn confusion_matrix": lambda: confusion_matrix(truth, pred, labels=labels)}, equal, repeats=5)
    yield Case("Cohen's kappa", size, kappa, {"sklearn cohen_kappa_score": lambda: cohen_kappa_score(truth, pred)},
               close, repeats=5)
    yield Case("macro F-score", size, lambda: lib.vekFscoreMulticlass(Z),
               {"sklearn f1_score(average='macro')": lambda: f1_score(truth, pred, average="macro")}, close,
               repeats=5, release=lambda: (destroy_dataset(lib, Z), tmpdir.cleanup()))


def dataset_ambiguity(quick):
    """Removal of the samples at distance 0 from a sample of another class: the library's scan of all
    pairs (distance 1, the lane kernels) against SciPy's pdist of the same set, from which the same
    samples are found. Features are small integers, so that duplicates exist."""
    from scipy.spatial import distance as sd

    from dataset_ctypes import destroy_dataset, samples_view

    lib = _dataset_library()
    n, d = (5000, 16) if quick else (20000, 16)
    rng = np.random.default_rng(47)
    X = rng.integers(0, 2, (n, d)).astype(np.float32)
    X[: n // 2, 8:] = 0  # half the set in a small corner: many duplicates across classes
    truth = rng.integers(1, 4, n).astype(np.int32)
    Z = _labelled_set(lib, X, {"truelabel": truth, "id": np.arange(n, dtype=np.int32), "status": 2})
    Z.contents.nclasses = 3
    Z.contents.ntrainsamples = 0

    def kept(r, R):
        out = samples_view(R)["id"].copy() if r == 0 else None
        destroy_dataset(lib, R)
        return out

    def agree(_peer, mine, D):
        """The samples that pdist's zero distances between classes leave, against the library's."""
        k = np.flatnonzero(D == 0)
        # condensed index k -> pair (i, j), i < j: row i starts at i n - i (i + 1) / 2
        starts = np.arange(n) * n - np.arange(n) * (np.arange(n) + 1) // 2
        i = np.searchsorted(starts, k, side="right") - 1
        j = k - starts[i] + i + 1
        other = truth[i] != truth[j]
        marked = np.zeros(n, bool)
        marked[i[other]] = marked[j[other]] = True
        return equal(_peer, mine, np.flatnonzero(~marked))

    yield Case("ambiguous-sample removal, distance 1", f"{n} x {d}", lambda: lib.vekEliminateAmbiguousSamples(Z),
               {"scipy pdist": lambda: sd.pdist(X)}, agree, repeats=3, after_vek=kept,
               release=lambda: destroy_dataset(lib, Z))


def dataset_subsets(quick):
    """Subsets by status and pairwise merges: the library's copies (features and every per-sample
    field, in parallel) against NumPy boolean masks and np.concatenate of the same arrays."""
    from dataset_ctypes import destroy_dataset, samples_view

    lib = _dataset_library()
    n, d = (100000, 64) if quick else (1000000, 64)
    rng = np.random.default_rng(53)
    X = rng.random((n, d), dtype=np.float32)
    fields = {"truelabel": rng.integers(1, 11, n).astype(np.int32), "label": rng.integers(1, 11, n).astype(np.int32),
              "id": np.arange(n, dtype=np.int32), "group": rng.integers(0, 4, n).astype(np.int32),
              "weight": rng.random(n, dtype=np.float32), "status": rng.choice([2, 4], n).astype(np.uint32)}
    Z = _labelled_set(lib, X, fields)
    half = n // 2
    A = _labelled_set(lib, X[:half], {k: v[:half] for k, v in fields.items()})
    B = _labelled_set(lib, X[half:], {k: v[half:] for k, v in fields.items()})

    def taken(r, R):
        """Round 0's result becomes arrays for the check (outside the timed call); every result is
        released."""
        out = None
        if r == 0:
            out = {"feat": _features(R).copy()}
            view = samples_view(R)
            out.update({k: view[k].copy() for k in fields if k != "id"})
        destroy_dataset(lib, R)
        return out

    def np_mask():
        mask = (fields["status"] & 4) != 0
        out = {"feat": X[mask]}
        out.update({k: v[mask] for k, v in fields.items() if k != "id"})
        return out

    def np_concat():
        out = {"feat": np.concatenate([X[:half], X[half:]])}
        out.update({k: np.concatenate([v[:half], v[half:]]) for k, v in fields.items() if k != "id"})
        return out

    def same(_peer, mine, theirs):
        ok = all(np.array_equal(mine[k], theirs[k]) for k in theirs)
        return Agreement(ok, "equal arrays" if ok else "other arrays")

    size = f"{n:.0e} x {d}".replace("e+0", "e")
    yield Case("subset by status (vekExtractSamples)", size, lambda: lib.vekExtractSamples(Z, 4),
               {"NumPy boolean masks": np_mask}, same, repeats=5, after_vek=taken)
    yield Case("merge of two halves (vekMergeDataSets)", size, lambda: lib.vekMergeDataSets(A, B),
               {"np.concatenate": np_concat}, same, repeats=5, after_vek=taken,
               release=lambda: [destroy_dataset(lib, S) for S in (Z, A, B)])


# The 48-byte sample record as NumPy sees it (include/vekDataSet.h).
SAMPLE_DTYPE = np.dtype([("feat", np.uintp), ("projection", np.uintp), ("truelabel", "i4"), ("label", "i4"),
                         ("id", "i4"), ("group", "i4"), ("isSupervised", "u1"), ("isLabelPropagated", "u1"),
                         ("numberTimesChecked", "i4"), ("weight", "f4"), ("status", "u4")], align=True)


def _dataset_arrays(Z):
    """A data set's feature matrix and sample records, copied out in one piece each."""
    z = Z.contents
    feats = np.ctypeslib.as_array(z.data.contents.val, shape=(z.nsamples * z.nfeats,)).reshape(z.nsamples, z.nfeats)
    raw = ctypes.string_at(ctypes.cast(z.sample, ctypes.c_void_p), z.nsamples * SAMPLE_DTYPE.itemsize)
    return feats.copy(), np.frombuffer(raw, SAMPLE_DTYPE)


def dataset_images(quick):
    """Images to data sets and back: a multiband image voxel by voxel (against NumPy building the same
    content: the features, a copy of the image and a record per voxel) and by region (against SciPy's
    per-label means and centres of mass), neighbourhood features (against a zero-padded sliding
    window copied out), and a label image painted by component (against NumPy's fancy index)."""
    from numpy.lib.stride_tricks import sliding_window_view
    from skimage.segmentation import slic

    from dataset_ctypes import bind_images, destroy_dataset

    lib = library(SIGNATURES, bind_images)
    side_ = 512 if quick else 2048
    shape = (side_, side_)
    rng = np.random.default_rng(41)
    values = natural_rgb(side_, rng).astype(np.float32)
    n = values.shape[0] * values.shape[1]
    M = mimage_from_array(lib, values)
    labels = cached(f"dataset-images-slic-{side_}",
                    lambda: slic(values / 255.0, n_segments=1000, start_label=1, channel_axis=-1).astype(np.int32))
    L = image_from_array(lib, labels)
    index = np.unique(labels)

    def kept(r, Z):
        out = _dataset_arrays(Z) if r == 0 else None
        destroy_dataset(lib, Z)
        return out

    # voxel by voxel
    def numpy_voxels():
        feats = values.reshape(-1, 3).copy()
        image = values.copy()
        records = np.zeros(n, SAMPLE_DTYPE)
        records["feat"] = feats.ctypes.data + np.arange(n, dtype=np.uintp) * feats.strides[0]
        records["id"] = np.arange(n, dtype=np.int32)
        records["status"] = 2
        return feats, records, image

    def same_voxels(_peer, mine, theirs):
        ok = np.array_equal(mine[0], theirs[0]) and np.array_equal(mine[1]["id"], theirs[1]["id"]) and \
            np.array_equal(mine[1]["status"], theirs[1]["status"])
        return Agreement(bool(ok), "same features, ids and status" if ok else "differ")

    yield Case("multiband image to data set, per voxel", f"{side(shape)} x 3",
               lambda: lib.vekMImageToDataSet(M, None, ctypes.c_float(0.0)),
               {"numpy features + image copy + records": numpy_voxels}, same_voxels, repeats=5, after_vek=kept)

    # by region
    ones = np.ones(shape)

    def scipy_regions():
        means = np.stack([ndimage.mean(values[..., b], labels, index) for b in range(3)], axis=1)
        centres = np.array(ndimage.center_of_mass(ones, labels, index))
        return means, centres

    def same_regions(_peer, mine, theirs):
        means, centres = theirs
        worst = float(np.max(np.abs(mine[0] - means) / np.maximum(np.abs(means), 1e-6)))
        rounded = np.where(centres >= 0, np.floor(centres + 0.5), np.ceil(centres - 0.5)).astype(np.int64)
        at = np.ravel_multi_index((rounded[:, 0], rounded[:, 1]), shape)
        own = labels.ravel()[at] == index
        ids = mine[1]["id"]
        ok = worst <= 1e-5 and np.array_equal(ids[own], at[own]) and bool(np.all(labels.ravel()[ids] == index))
        return Agreement(ok, f"means within {worst:.1e}, ids at the centres where they carry their label")

    yield Case(f"multiband image to data set, {index.size} regions", f"{side(shape)} x 3",
               lambda: lib.vekMImageToDataSet(M, L, ctypes.c_float(0.0)),
               {"scipy.ndimage.mean x3 + center_of_mass": scipy_regions}, same_regions, repeats=5, after_vek=kept)

    # neighbourhood features: 3 x 3 windows, the relation's order against the window's raster order
    def window_columns(A, bands):
        order = [(dy + 1) * 3 + (dx + 1) for dx, dy, _ in relation_offsets(A)]
        return np.array([b * 9 + o for b in range(bands) for o in order])

    small = values[:side_ // 2, :side_ // 2].copy()
    Ms = mimage_from_array(lib, small)
    A = lib.vekCircular(1.5)
    cols = window_columns(A, 3)

    def windows(array, bands, columns):
        def peer():
            padded = np.pad(array.reshape(array.shape[:2] + (bands,)), ((1, 1), (1, 1), (0, 0)))
            win = sliding_window_view(padded, (3, 3), axis=(0, 1))
            return win.reshape(array.shape[0] * array.shape[1], bands * 9).astype(np.float32)

        def agree(_peer, mine, theirs):
            ok = np.array_equal(mine[0], theirs[:, columns])
            return Agreement(bool(ok), "equal features" if ok else "differ")
        return peer, agree

    peer, agree = windows(small, 3, cols)
    yield Case("multiband image to data set, 3 x 3 neighbourhoods", f"{side(small.shape[:2])} x 3",
               lambda: lib.vekMImageToDataSetUsingAdjacency(Ms, A),
               {"sliding_window_view + copy": peer}, agree, repeats=5, after_vek=kept)

    grey = values[..., 0].astype(np.int32)
    G = image_from_array(lib, grey)
    Ad = lib.vekCircular(1.4142135)
    peer, agree = windows(grey, 1, window_columns(Ad, 1))
    yield Case("grey image to data set, 3 x 3 neighbourhoods", side(shape),
               lambda: lib.vekImageToDataSetByAdjacencyFeats(G, None, None),
               {"sliding_window_view + copy": peer}, agree, repeats=5, after_vek=kept)

    # painting by component
    R = lib.vekMImageToDataSet(M, L, ctypes.c_float(0.0))
    chosen = rng.integers(1, 100, index.size).astype(np.int32)
    z = R.contents
    for i in range(z.nsamples):
        z.sample[i].label = int(chosen[i])
    z.nclasses = 99

    def release():
        destroy_dataset(lib, R)
        for img in (L, G):
            destroy_image(lib, img)
        for m in (M, Ms):
            lib.vekDestroyMImage(ctypes.byref(m))
        for rel in (A, Ad):
            lib.vekDestroyAdjRel(ctypes.byref(rel))

    yield Case("data set to label image, by component", side(shape),
               image_call(lib, lib.vekDataSetToLabelImage, shape, R, L, False, 1),
               {"values[comp - 1]": lambda: chosen[labels - 1]}, equal, repeats=5, release=release)


def _released(lib, copy_out):
    """An after-round hook: round 0's data set becomes arrays for the check (outside the timed call);
    every returned data set is released."""
    from dataset_ctypes import destroy_dataset

    def hook(r, Z):
        out = copy_out(Z) if r == 0 else None
        destroy_dataset(lib, Z)
        return out
    return hook


def _close(atol, relative=False, up_to_sign=False):
    def agree(_peer, mine, theirs):
        theirs = np.asarray(theirs, np.float64)
        mine = np.asarray(mine, np.float64)
        if mine.shape != theirs.shape:
            return Agreement(False, f"shapes {mine.shape} and {theirs.shape}")
        if up_to_sign:
            theirs = theirs * np.where(np.sum(mine * theirs, axis=0) < 0, -1.0, 1.0)
        scale = float(np.abs(theirs).max()) if relative else 1.0
        worst = float(np.max(np.abs(mine - theirs))) / scale
        kind = "relative to the largest value" if relative else ""
        return Agreement(worst <= atol, f"largest difference {worst:.1e} {kind}".strip())
    return agree


def dataset_normalisation(quick):
    """Z-score normalisation (a new normalised set from the training samples) and min-max scaling
    (in place, on a fresh copy each round) against scikit-learn's StandardScaler().fit_transform and
    MinMaxScaler().fit_transform of the same float32 array."""
    from sklearn.preprocessing import MinMaxScaler, StandardScaler

    from dataset_ctypes import dataset_from_array, destroy_dataset, features_of

    lib = _dataset_library()
    n, d = (100000, 64) if quick else (1000000, 64)
    rng = np.random.default_rng(59)
    X = (rng.normal(size=(n, d)) * rng.uniform(0.5, 5, d) + rng.uniform(-5, 5, d)).astype(np.float32)
    Z = dataset_from_array(lib, X)
    lib.vekSetStatus(Z, 4)
    state = {}

    def fresh(_r):
        state["Z"] = lib.vekCopyDataSet(Z, True)

    def minmax():
        lib.vekMinMaxFeatureScale(state["Z"])
        return state.pop("Z")

    lo, hi = X.min(0), X.max(0)
    size = f"{n:.0e} x {d}".replace("e+0", "e")
    # Both accumulate the means and deviations in double; the library rounds each normalised value
    # once, and the peer's float32 output lies within 1e-6 of the float64 values (a few units,
    # where floats are up to 5e-7 apart).
    yield Case("z-score normalisation", size, lambda: lib.vekNormalizeDataSetByZScore(Z, 0.0),
               {"sklearn StandardScaler": lambda: StandardScaler().fit_transform(X)},
               _close(2e-6), repeats=5,
               after_vek=_released(lib, features_of))
    # The library adds 1e-5 to both terms of the quotient: the peer's output is compared with the
    # library's formula applied to it.
    yield Case("min-max scaling", size, minmax, {"sklearn MinMaxScaler": lambda: MinMaxScaler().fit_transform(X)},
               lambda _p, mine, theirs: _close(1e-5)(_p, mine, (np.asarray(theirs, np.float64) * (hi - lo)
                                                                + 1e-5) / (hi.astype(np.float64) - lo + 1e-5)),
               repeats=5, begin_round=fresh, after_vek=_released(lib, features_of),
               release=lambda: destroy_dataset(lib, Z))


def dataset_projections(quick):
    """PCA (rotation from the covariance, then the transform of every sample by one product) and
    linear discriminant analysis of 10 classes against scikit-learn's PCA and
    LinearDiscriminantAnalysis(solver='svd') on the same float32 array. PCA is called as a user calls
    it, with its default solver (chosen from the array's shape)."""
    from sklearn.decomposition import PCA
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis

    from dataset_ctypes import dataset_from_array, destroy_dataset, destroy_matrix, features_of, matrix_array

    lib = _dataset_library()
    n, d, C = (20000, 64, 10) if quick else (100000, 64, 10)
    rng = np.random.default_rng(61)
    y = rng.integers(0, C, n)
    X = (rng.normal(size=(n, d)) @ rng.normal(size=(d, d)) + rng.normal(size=(C, d))[y] * 3).astype(np.float32)
    Z = dataset_from_array(lib, X, y + 1)
    lib.vekSetStatus(Z, 4)
    Z.contents.nclasses = C
    Zc = lib.vekCentralizeDataSet(Z)

    def pca():
        """The centred set's projection on all its components, as the peer's fit_transform."""
        return lib.vekTransFeatSpaceByPCA(Zc, d)

    def lda_matrix(r, M):
        out = matrix_array(M) if r == 0 else None
        destroy_matrix(lib, M)
        return out

    def lda_agree(_peer, mine, theirs):
        ref = theirs.scalings_[:, :C - 1]
        ref = ref * np.where(np.sum(mine * ref, axis=0) < 0, -1.0, 1.0) * np.linalg.norm(mine) / np.linalg.norm(ref)
        worst = float(np.max(np.abs(mine - ref)) / np.abs(mine).max())
        return Agreement(worst <= 1e-3, f"largest relative difference {worst:.1e} (up to sign and a common factor)")

    size = f"{n:.0e} x {d}".replace("e+0", "e")
    yield Case("PCA, all components", size, pca,
               {"sklearn PCA()": lambda: PCA().fit_transform(X)},
               _close(2e-4, relative=True, up_to_sign=True), repeats=3, after_vek=_released(lib, features_of))
    yield Case("LDA, 10 classes", size, lambda: lib.vekLinearDiscriminantAnalysis(Z),
               {"sklearn LinearDiscriminantAnalysis": lambda: LinearDiscriminantAnalysis(solver="svd").fit(X, y)},
               lda_agree, repeats=3, after_vek=lda_matrix,
               release=lambda: (destroy_dataset(lib, Z), destroy_dataset(lib, Zc)))


def _blob_kmeans(operator, n, d, k, passes, tolerance, seed, noun, repeats, **peer_options):
    """vekKMeans against scikit-learn's Lloyd k-means from the same seeds on k Gaussian blobs of n
    samples in d dimensions: nearly every sample must land in the same cluster."""
    from sklearn.cluster import KMeans

    from dataset_ctypes import VectorDistanceFun, dataset_from_array, destroy_dataset, sample_field

    lib = _dataset_library()
    rng = np.random.default_rng(seed)
    X = (rng.normal(size=(n, d)) + rng.normal(size=(k, d))[rng.integers(0, k, n)] * 2).astype(np.float32)
    seeds = rng.choice(n, k, replace=False).astype(np.int32)
    Z = dataset_from_array(lib, X)
    cseeds = seeds.ctypes.data_as(ctypes.POINTER(ctypes.c_int))

    def kmeans():
        lib.vekKMeans(Z, k, passes, cseeds, None, VectorDistanceFun(), tolerance)
        return sample_field(Z, "group", np.int32) - 1

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs.labels_))
        # Exact float32 distances against the peer's distances by a matrix product
        # (|x|^2 - 2 x.c + |c|^2, larger rounding errors), so near ties may go either way, and a
        # sample that changes sides moves both centroids; nearly every sample must agree.
        return Agreement(same >= 0.97, f"{same:.2%} of the {noun} in the same cluster")

    size = f"{n:.0e} x {d}, k = {k}".replace("e+0", "e") if n >= 10000 else f"{n} x {d}, k = {k}"
    yield Case(operator, size, kmeans,
               {"sklearn KMeans lloyd": lambda: KMeans(k, init=X[seeds], n_init=1, algorithm="lloyd",
                                                       **peer_options).fit(X)},
               agree, repeats=repeats, release=lambda: destroy_dataset(lib, Z))


def dataset_kmeans(quick):
    """K-means from the same seeds, 20 passes of assignment and update, exact float32 distances
    (the library keeps every sample's nearest centroid bit for bit, sets of running means in double)
    against scikit-learn's KMeans(init=C0, n_init=1, max_iter=20, tol=0, algorithm='lloyd')."""
    n = 20000 if quick else 100000
    yield from _blob_kmeans("k-means, 20 passes", n, 64, 100, 20, 1e-30, 67, "samples", 3, max_iter=20, tol=0)


def flim_marker_kmeans(quick):
    """The per-marker k-means of FLIM learning: the 3x3 patches of 500 marked voxels of a three-band
    image (27 values each) grouped into 8 kernels, 100 passes at most, tolerance 0.001, from the same
    seeds as scikit-learn's KMeans(8, init=C0, n_init=1, algorithm='lloyd')."""
    yield from _blob_kmeans("FLIM per-marker k-means", 500, 27, 8, 100, 1e-3, 68, "patches", 20, tol=1e-3)

# The suite's rows in order; `extra` rows run only when asked for with --rows.

def supervoxel_features(quick):
    """Region descriptors of SLIC superpixels: mean colours (against scikit-image's regionprops_table
    and NumPy's bincount), means, deviations and shares (against bincount), joint colour histograms
    (against bincount of the same bin rule), and band sums of an 8-band image for region merging
    (against one bincount per band)."""
    from skimage.measure import regionprops_table
    from skimage.segmentation import slic

    from dataset_ctypes import DataSetP, bind_images, destroy_dataset

    lib = library(SIGNATURES, bind_images, {
        "vekCreateColorImage": (ImageP, [ctypes.c_int] * 4),
        "vekSupervoxelsToDataSet": (DataSetP, [ImageP, ImageP, ctypes.c_void_p]),
        "vekSupervoxelsToYCbCrMeanStdAndSizeDataset": (DataSetP, [ImageP, ImageP]),
        "vekSupervoxelsToHistogramDataSet": (DataSetP, [ImageP, ImageP, ctypes.c_int, ctypes.c_void_p]),
        "vekRegionMergingDataSet": (DataSetP, [ctypes.c_void_p, ImageP])})
    side_ = 512 if quick else 2048
    shape = (side_, side_)
    rgb = natural_rgb(side_, np.random.default_rng(43)).astype(np.int32)
    labels = cached(f"supervoxel-features-slic-{side_}",
                    lambda: slic(rgb / 255.0, n_segments=1000, start_label=1, channel_axis=-1).astype(np.int32))
    n = int(labels.max())
    img = lib.vekCreateColorImage(side_, side_, 1, 8)
    for dst, k, ctype in ((img.contents.val, 0, np.int32), (img.contents.Cb, 1, np.uint16),
                          (img.contents.Cr, 2, np.uint16)):
        arr = np.ascontiguousarray(rgb[..., k], dtype=ctype)
        ctypes.memmove(dst, arr.ctypes.data, arr.nbytes)
    L = image_from_array(lib, labels)
    idx = labels.ravel() - 1
    planes = [rgb[..., k].ravel().astype(np.float64) for k in range(3)]

    def kept(_r, Z):
        z = Z.contents
        out = np.ctypeslib.as_array(z.data.contents.val, shape=(z.nsamples, z.nfeats)).copy()
        destroy_dataset(lib, Z)
        return out

    def bincount_means():
        count = np.bincount(idx, minlength=n)
        return np.stack([np.bincount(idx, p, minlength=n) / count for p in planes], 1)

    def regionprops_means():
        t = regionprops_table(labels, rgb, properties=("intensity_mean",))
        return np.stack([t[f"intensity_mean-{k}"] for k in range(3)], 1)

    def close(_peer, mine, theirs):
        ok = mine.shape == theirs.shape and np.allclose(mine, theirs, rtol=1e-5, atol=1e-6)
        return Agreement(bool(ok), "equal within 1e-5" if ok else "differ")

    size = f"{side(shape)} RGB, {n} regions"
    yield Case("supervoxel mean colours", size, lambda: lib.vekSupervoxelsToDataSet(img, L, None),
               {"regionprops_table": regionprops_means, "np.bincount": bincount_means}, close, repeats=5,
               after_vek=kept)

    def bincount_stats():
        count = np.bincount(idx, minlength=n)
        vals = [p / 255.0 for p in planes]
        means = [np.bincount(idx, v, minlength=n) / count for v in vals]
        devs = [np.sqrt(np.bincount(idx, (v - m[idx]) ** 2, minlength=n) / count) for v, m in zip(vals, means)]
        return np.stack(means + devs + [count / idx.size], 1)

    def close_stats(_peer, mine, theirs):
        ok = np.allclose(mine, theirs, rtol=1e-4, atol=1e-6)
        return Agreement(bool(ok), "equal within 1e-4" if ok else "differ")

    yield Case("supervoxel YCbCr mean, deviation and size", size,
               lambda: lib.vekSupervoxelsToYCbCrMeanStdAndSizeDataset(img, L), {"np.bincount": bincount_stats},
               close_stats, repeats=5, after_vek=kept)

    # Joint histograms of 64 bins over the stored channels read as a grey image's bins are the
    # grey form: 4 x 4 x 4 cells of the library's RGB need its conversion, so the row bins Y.
    grey = image_from_array(lib, rgb[..., 0])
    width = np.float32(256) / np.float32(64)

    def bincount_hist():
        bins = (rgb[..., 0].ravel().astype(np.float32) / width).astype(np.int64)
        h = np.bincount(idx * 64 + bins, minlength=n * 64).reshape(n, 64)
        return h / np.bincount(idx, minlength=n)[:, None]

    yield Case("supervoxel grey histograms, 64 bins", size,
               lambda: lib.vekSupervoxelsToHistogramDataSet(grey, L, 64, None), {"np.bincount": bincount_hist},
               close, repeats=5, after_vek=kept)

    bands = np.random.default_rng(44).random(shape + (8,), dtype=np.float32)
    M = mimage_from_array(lib, bands)

    def bincount_sums():
        sums = [np.bincount(idx, bands[..., b].ravel(), minlength=n) for b in range(8)]
        return np.stack(sums + [np.bincount(idx, minlength=n)], 1)

    yield Case("region-merging band sums", f"{side(shape)} x 8 bands, {n} regions",
               lambda: lib.vekRegionMergingDataSet(M, L), {"np.bincount per band": bincount_sums}, close,
               repeats=5, after_vek=kept,
               release=lambda: (destroy_image(lib, grey), destroy_image(lib, L), destroy_image(lib, img),
                                lib.vekDestroyMImage(ctypes.byref(M))))


ROWS = {"dataset-bridge": dataset_bridge, "dataset-projections": dataset_projections}
EXTRA = {"distance-tables": distance_tables, "dataset-archive": dataset_archive,
         "dataset-archive-write": dataset_archive_write, "dataset-plans": dataset_plans,
         "dataset-scores": dataset_scores, "dataset-ambiguity": dataset_ambiguity, "dataset-subsets": dataset_subsets,
         "dataset-images": dataset_images, "dataset-normalisation": dataset_normalisation,
         "dataset-kmeans": dataset_kmeans,
         "flim-marker-kmeans": flim_marker_kmeans, "supervoxel-features": supervoxel_features}
