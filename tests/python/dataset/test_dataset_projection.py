"""Normalisation, centralisation, PCA, whitening and LDA of data sets against their peers:
scikit-learn's StandardScaler, normalize, PCA and LinearDiscriminantAnalysis, and NumPy models
(np.cov, an eigh whitening model, a supervised-PCA model with a port of the library's quick sort)."""
import ctypes

import numpy as np
import pytest
from sklearn.datasets import (load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine,
                              make_classification)
from sklearn.decomposition import PCA
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis
from sklearn.model_selection import train_test_split
from sklearn.neighbors import KNeighborsClassifier, NearestNeighbors
from sklearn.preprocessing import StandardScaler, normalize

from conftest import released
from dataset_ctypes import (
    DataSetP,
    FeatSpaceParam,
    MatrixP,
    bind,
    dataset_from_array,
    destroy_dataset,
    destroy_matrix,
    features_of,
    matrix_array,
    sample_field,
    samples_view,
)
from sort_model import quick_sort

TRAIN, TEST = 4, 2


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


class Sets:
    """Data sets made in a test, destroyed at its end."""

    def __init__(self, lib):
        self.lib, self.items, self.matrices = lib, [], []

    def keep(self, Z):
        assert Z, "the library returned no data set"
        self.items.append(Z)
        return Z

    def matrix(self, M):
        self.matrices.append(M)
        return matrix_array(M)

    def make(self, X, status=TRAIN, labels=None):
        Z = self.keep(dataset_from_array(self.lib, X, labels))
        self.lib.vekSetStatus(Z, status)
        return Z

    def close(self):
        for Z in self.items:
            destroy_dataset(self.lib, Z)
        for M in self.matrices:
            destroy_matrix(self.lib, M)


sets = released(Sets)


def same_up_to_sign(a, b, atol):
    """Columns of a equal those of b, each up to its sign."""
    assert a.shape == b.shape
    for j in range(a.shape[1]):
        s = 1.0 if np.dot(a[:, j], b[:, j]) >= 0 else -1.0
        np.testing.assert_allclose(a[:, j], s * b[:, j], atol=atol)


def random_features(seed, n=60, d=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * rng.uniform(0.5, 4, d) + rng.uniform(-3, 3, d)
    return X.astype(np.float32)


# ---- Normalisation ----

def test_zscore_and_test_set_transforms_match_standard_scaler(lib, sets):
    X = random_features(1)
    X[:, 3] = 2.5  # a constant feature: centred, not divided
    Xt = random_features(2, n=17)
    scaler = StandardScaler().fit(X)
    Z = sets.make(X)
    N = sets.keep(lib.vekNormalizeDataSetByZScore(Z, 0.0))
    np.testing.assert_allclose(features_of(N), scaler.transform(X), atol=1e-5)
    np.testing.assert_array_equal(features_of(Z), X)
    T = sets.make(Xt, status=TEST)
    Tn = sets.keep(lib.vekNormalizeTestDataSet(N, T))
    np.testing.assert_allclose(features_of(Tn), scaler.transform(Xt), atol=1e-5)
    # The second form with a copy of the parameters (which the result takes over).
    Tn2 = sets.keep(lib.vekNormalizeTestDataSet2(T, lib.vekCopyFeatSpaceParam(N)))
    np.testing.assert_array_equal(features_of(Tn2), features_of(Tn))

    C = sets.keep(lib.vekCentralizeDataSet(Z))
    Tc = sets.keep(lib.vekCentralizeTestDataSet(C, T))
    np.testing.assert_allclose(features_of(C), X - X.mean(0), atol=1e-5)
    np.testing.assert_allclose(features_of(Tc), Xt - X.mean(0), atol=1e-5)


def test_zscore_uses_training_samples_only(lib, sets):
    X = random_features(3, n=40)
    Z = sets.make(X)
    for i in range(0, 40, 3):
        Z.contents.sample[i].status = TEST
    Z.contents.ntrainsamples = 40 - len(range(0, 40, 3))
    train = np.ones(40, bool)
    train[::3] = False
    lib.vekNormalizeDataSetByZScoreInPlace(Z, 0.0)
    np.testing.assert_allclose(features_of(Z), StandardScaler().fit(X[train]).transform(X), atol=1e-5)


def test_sample_normalisations_match_numpy(lib, sets):
    X = random_features(4)
    for name in ("vekNormOneDataSet",):
        N = sets.keep(getattr(lib, name)(sets.make(X)))
        np.testing.assert_allclose(features_of(N), normalize(X), atol=1e-6)
    Z = sets.make(X)
    lib.vekNormalizeDataSetByL2NormInPlace(Z)
    np.testing.assert_allclose(features_of(Z), normalize(X), atol=1e-6)

    U = sets.keep(lib.vekUnitNormDataSet(sets.make(X)))
    np.testing.assert_allclose(features_of(U), X / np.sqrt((X.astype(np.float64) ** 2).sum(1) + 1e-7)[:, None],
                               rtol=1e-6)
    K = sets.keep(lib.vekNormalizeContrastDataSet(sets.make(X)))
    m, s = X.mean(1, keepdims=True), X.std(1, keepdims=True)
    np.testing.assert_allclose(features_of(K), (X - m) / (s + 1e-7), atol=1e-5)

    P = sets.make(X)
    lib.vekPowerNormalizeDataSetInPlace(P, 0.3)
    np.testing.assert_allclose(features_of(P), np.sign(X) * np.abs(X) ** 0.3, rtol=1e-6)
    M = sets.make(X)
    lib.vekMinMaxFeatureScale(M)
    lo, hi = X.min(0).astype(np.float64), X.max(0).astype(np.float64)
    np.testing.assert_allclose(features_of(M), (X - lo + 1e-5) / (hi - lo + 1e-5), rtol=1e-6)
    S = sets.make(X)
    lib.vekMultDataSetByScalar(S, -2.0)
    np.testing.assert_array_equal(features_of(S), X * np.float32(-2))
    Q = sets.make(X)
    lib.vekNormalizeSamples(Q)
    np.testing.assert_allclose(features_of(Q), normalize(X - X.mean(0)), atol=1e-5)
    # A set centralised by the mean of its training half is not centred again: each sample is only
    # scaled to unit norm, and one at the training mean (the null vector after centralisation)
    # stays null.
    # Small integers and 32 training samples: the training mean is exact in single precision.
    Xc = np.random.default_rng(3).integers(-6, 9, size=(64, 5)).astype(np.float32)
    Xc[7] = Xc[::2].mean(0)
    C = sets.make(Xc, status=TEST)
    samples_view(C)["status"][::2] = TRAIN
    C.contents.ntrainsamples = len(Xc[::2])
    lib.vekCentralizeDataSetInPlace(C)
    centred = Xc - Xc[::2].mean(0)
    lib.vekNormalizeSamples(C)
    np.testing.assert_allclose(features_of(C), normalize(centred), atol=1e-5)
    assert not features_of(C)[7].any()
    assert np.abs(centred.mean(0)).max() > 0.05  # a second centring would have moved the samples


def test_statistics_match_numpy(lib, sets):
    X = random_features(5, n=80, d=7)
    Z = sets.make(X)
    np.testing.assert_allclose(sets.matrix(lib.vekDataSetMeanFeatures(Z))[0], X.mean(0), atol=1e-5)
    np.testing.assert_allclose(sets.matrix(lib.vekDataSetStdDevFeatures(Z))[0], X.std(0), rtol=1e-5)
    lib.vekCentralizeDataSetInPlace(Z)
    C = sets.matrix(lib.vekDatasetCovarianceMatrix(Z))
    ref = np.cov(X.astype(np.float64), rowvar=False)
    np.testing.assert_allclose(C, ref, rtol=1e-5, atol=1e-5 * np.abs(ref).max())
    A, B = sets.make(X[:30]), sets.make(X[30:])
    arr = (DataSetP * 2)(A, B)
    f = lib.vekComputeOverallMeanAndStdevFromDatasets(arr, 2)
    try:
        np.testing.assert_allclose(np.ctypeslib.as_array(f.mean, (7,)), X.mean(0), atol=1e-5)
        np.testing.assert_allclose(np.ctypeslib.as_array(f.stdev, (7,)), X.std(0), rtol=1e-5)
    finally:
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        libc.free(ctypes.cast(f.mean, ctypes.c_void_p))
        libc.free(ctypes.cast(f.stdev, ctypes.c_void_p))


# ---- Precision far from the origin and at a scale ----

def spacings(got, ref):
    """The largest error of got against the float64 values ref, in float32 spacings of ref."""
    ref = np.asarray(ref, np.float64)
    spacing = np.spacing(np.abs(ref).astype(np.float32)).astype(np.float64)
    return float(np.max(np.abs(np.asarray(got, np.float64) - ref) / spacing))


def spread_features():
    """3000 samples of 20 correlated features whose spreads run from 10^-3 to 10^2."""
    rng = np.random.default_rng(7)
    mixing = rng.normal(size=(20, 20)) * 0.3 + np.eye(20)
    return (rng.normal(size=(3000, 20)) @ mixing) * np.logspace(-3, 2, 20) + rng.uniform(-5, 5, 20)


FEATURES = {"breast_cancer": lambda: load_breast_cancer().data, "spreads": spread_features}


def value_spacings(got, ref, X, scale=1.0):
    """The largest error of got against the float64 values ref in float32 spacings of the values X
    that were transformed (of each feature's largest magnitude, over scale: the deviation a z-score
    divides by), beyond got's own rounding (one spacing of got added to the unit)."""
    got = np.asarray(got, np.float32)
    top = np.abs(X).max(0).astype(np.float32)
    unit = np.spacing(top).astype(np.float64) / scale + np.spacing(np.abs(got)).astype(np.float64)
    return float(np.max(np.abs(got.astype(np.float64) - ref) / unit))


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e5], ids=["0", "1e3", "1e5"])
@pytest.mark.parametrize("data", list(FEATURES))
def test_feature_statistics_are_the_float64_values_rounded(lib, sets, data, offset, libc):
    """Means, deviations, overall statistics and the centring of the sample normalisation, each
    within a float spacing of the float64 values of the same float32 samples; centralisation and
    z-score are the float64 transform by the float mean and deviation they store, rounded once, and
    so within a float spacing of the values from the exact transform (the stored mean is off by
    half a spacing at most). Float sums gave breast_cancer's mean fractal dimension + 10^5 a
    deviation of 0.33 against 0.0072, and a centralised set a residual mean of 7.5 times a
    feature's spread."""
    X = (FEATURES[data]() + offset).astype(np.float32)
    X64 = X.astype(np.float64)
    n, d = X.shape
    mean, sd = X64.mean(0), X64.std(0)
    Z = sets.make(X)
    errors = {
        "mean": spacings(sets.matrix(lib.vekDataSetMeanFeatures(Z))[0], mean),
        "deviation": spacings(sets.matrix(lib.vekDataSetStdDevFeatures(Z))[0], sd),
    }
    C = sets.keep(lib.vekCentralizeDataSet(Z))
    stored_mean = np.ctypeslib.as_array(C.contents.fsp.mean, (d,)).astype(np.float64)
    errors["centralisation mean"] = spacings(stored_mean, mean)
    errors["centralised"] = spacings(features_of(C), X64 - stored_mean)
    errors["centralised, exact mean"] = value_spacings(features_of(C), X64 - mean, X)
    N = sets.keep(lib.vekNormalizeDataSetByZScore(Z, 0.0))
    stored_sd = np.ctypeslib.as_array(N.contents.fsp.stdev, (d,)).astype(np.float64)
    errors["z-score deviation"] = spacings(stored_sd, sd)
    errors["z-score"] = spacings(features_of(N), (X64 - stored_mean) / stored_sd)
    errors["z-score, exact mean"] = value_spacings(features_of(N), (X64 - mean) / sd, X, sd)
    halves = (DataSetP * 2)(sets.make(X[: n // 3]), sets.make(X[n // 3:]))
    f = lib.vekComputeOverallMeanAndStdevFromDatasets(halves, 2)
    try:
        errors["overall mean"] = spacings(np.ctypeslib.as_array(f.mean, (d,)), mean)
        errors["overall deviation"] = spacings(np.ctypeslib.as_array(f.stdev, (d,)), sd)
    finally:
        libc.free(ctypes.cast(f.mean, ctypes.c_void_p))
        libc.free(ctypes.cast(f.stdev, ctypes.c_void_p))
    lib.vekNormalizeSamples(Z)
    errors["sample normalisation"] = spacings(features_of(Z), normalize(X64 - mean))
    assert max(errors.values()) <= 1.0, errors


def next_floats(offset):
    """Four samples: offset and the next float after it, twice each (at 10^5, 100000 and
    100000.0078125: their mean lies halfway between two floats)."""
    a = np.float32(offset)
    b = np.nextafter(a, np.float32(np.inf))
    return np.array([[a], [b], [a], [b]], np.float32)


ALIKE = {"breast_cancer": lambda offset: (load_breast_cancer().data + offset).astype(np.float32),
         "spreads": lambda offset: (spread_features()[:500] + offset).astype(np.float32),
         "next floats": next_floats}


# The next float after 0 is subnormal: the four samples are a case of a mean halfway between two
# floats far from the origin.
ALIKE_CASES = [(data, offset) for data in ALIKE for offset in (0.0, 1e3, 1e5)
               if not (data == "next floats" and offset == 0.0)]


@pytest.mark.parametrize("data, offset", ALIKE_CASES, ids=[f"{d}-{o:g}" for d, o in ALIKE_CASES])
def test_training_samples_become_what_the_test_set_forms_make_of_them(lib, sets, data, offset):
    """Every learned transform gives a training sample the float that its test-set form gives the
    same sample: centralisation, z-score (both test-set forms), the sample normalisation of the
    centred sets, PCA (all components) and whitening, of a centralised set and of a raw one (after
    contrast normalisation). At 10^5 a z-score subtracting the unrounded mean put the four samples
    one deviation from their test-set values; breast_cancer's features + 10^5 came 0.67 of a
    deviation apart centred or z-scored, their PCA projections 1.5 deviations of a component (3.8
    10^6 float spacings of its largest value), whitened 0.71."""
    X = ALIKE[data](offset)
    n, d = X.shape
    Z, T = sets.make(X), sets.make(X, status=TEST)
    pairs = {}
    N = sets.keep(lib.vekNormalizeDataSetByZScore(Z, 0.0))
    pairs["z-score"] = N, sets.keep(lib.vekNormalizeTestDataSet(N, T))
    pairs["z-score, fsp given"] = N, sets.keep(lib.vekNormalizeTestDataSet2(T, lib.vekCopyFeatSpaceParam(N)))
    C = sets.keep(lib.vekCentralizeDataSet(Z))
    Tc = sets.keep(lib.vekCentralizeTestDataSet(C, T))
    pairs["centralisation"] = C, Tc
    P = sets.keep(lib.vekTransFeatSpaceByPCA(C, min(n, d)))
    pairs["PCA"] = P, sets.keep(lib.vekTransformTestDataSetByPCA(P, Tc))
    W = sets.keep(lib.vekWhiteningTransform(C))
    pairs["whitening"] = W, sets.keep(lib.vekDataSetTransformBasis(Tc, W.contents.fsp.W))
    Wr = sets.keep(lib.vekWhiteningTransform(Z))
    K = sets.keep(lib.vekNormalizeContrastDataSet(Z))
    lib.vekSetStatus(K, TEST)
    Kc = sets.keep(lib.vekCentralizeTestDataSet(Wr, K))
    pairs["whitening of the raw set"] = Wr, sets.keep(lib.vekDataSetTransformBasis(Kc, Wr.contents.fsp.W))
    got = {name: (features_of(a), features_of(b)) for name, (a, b) in pairs.items()}
    for D in (C, Tc):
        lib.vekNormalizeSamples(D)
    got["sample normalisation of the centred sets"] = features_of(C), features_of(Tc)
    for name, (train, test) in got.items():
        np.testing.assert_array_equal(train, test, err_msg=name)
    if data == "next floats" and offset == 1e5:
        np.testing.assert_array_equal(got["z-score"][0].ravel(), [0, 2, 0, 2])


def whitening_features():
    """5000 samples of 50 correlated features whose spreads run from 10^-2 to 10."""
    rng = np.random.default_rng(11)
    return rng.normal(size=(5000, 50)) @ rng.normal(size=(50, 50)) * np.logspace(-2, 1, 50)


@pytest.mark.parametrize("scale", [1.0, 1e4], ids=["1", "1e4"])
@pytest.mark.parametrize("data", ["breast_cancer", "correlated"])
def test_whitening_at_a_scale_matches_the_float64_formula(lib, sets, data, scale):
    """W of a centralised set within 0.1 % of the largest entry of the same formula in float64 (the
    covariance's eigen-decomposition by numpy): at 10^4 the covariance's eigenvalues span more than
    single precision resolves, and a float decomposition missed by 10 % (the correlated set) and
    99 % (breast_cancer)."""
    base = load_breast_cancer().data if data == "breast_cancer" else whitening_features()
    X = (base * scale).astype(np.float32)
    Z = sets.make(X)
    lib.vekCentralizeDataSetInPlace(Z)
    W = matrix_array(sets.keep(lib.vekWhiteningTransform(Z)).contents.fsp.W)
    model = whitening_model(X.astype(np.float64) - X.astype(np.float64).mean(0))[0]
    assert np.abs(W - model).max() <= 1e-3 * np.abs(model).max()


def test_pca_axes_of_breast_cancer_are_those_of_float64(lib, sets):
    """Every principal axis of the unscaled features (areas of 10^3 beside fractal dimensions of
    10^-2) within 0.1 degree of numpy's float64 eigenvectors of the covariance, and every variance
    within 10^-4 of its own value: a float decomposition turned the 10th axis 4.5 degrees."""
    X = load_breast_cancer().data.astype(np.float32)
    Z = sets.make(X)
    lib.vekCentralizeDataSetInPlace(Z)
    S = MatrixP()
    R = sets.matrix(lib.vekRotationMatrixAndSingularValuesByPCA(Z, ctypes.byref(S)))
    variances, axes = np.linalg.eigh(np.cov(X.astype(np.float64), rowvar=False))
    variances, axes = variances[::-1], axes[:, ::-1]
    cosines = np.abs(np.sum(R * axes, axis=0)) / np.linalg.norm(R, axis=0)
    angles = np.degrees(np.arccos(np.clip(cosines, 0.0, 1.0)))
    assert angles.max() <= 0.1, angles
    np.testing.assert_allclose(sets.matrix(S)[0], variances, rtol=1e-4)


def fisher_criterion(W, X, y):
    """trace((W^T Sw W)^-1 W^T Sb W) of the float32 values X in float64."""
    X = X.astype(np.float64)
    Sw, Sb = np.zeros((X.shape[1],) * 2), np.zeros((X.shape[1],) * 2)
    for c in np.unique(y):
        Xc = X[y == c]
        centred, shift = Xc - Xc.mean(0), Xc.mean(0) - X.mean(0)
        Sw += centred.T @ centred
        Sb += len(Xc) * np.outer(shift, shift)
    return float(np.trace(np.linalg.pinv(W.T @ Sw @ W) @ (W.T @ Sb @ W)))


def diabetes_in_three_classes():
    X, target = load_diabetes(return_X_y=True)
    return X, np.digitize(target, np.quantile(target, [1 / 3, 2 / 3]))


LABELLED = {"breast_cancer": lambda: load_breast_cancer(return_X_y=True), "diabetes": diabetes_in_three_classes}


@pytest.mark.parametrize("offset", [0.0, 1e4, 1e5], ids=["0", "1e4", "1e5"])
@pytest.mark.parametrize("data", list(LABELLED))
def test_lda_keeps_the_fisher_criterion_of_scikit_learn_at_an_offset(lib, sets, data, offset):
    """The projection keeps the Fisher criterion of scikit-learn's on the same float32 values within
    1 %. Features whose spread is near their float spacing there (breast_cancer's fractal
    dimensions, diabetes's standardised values) still carry directions that the double
    decomposition resolves; a bound on the worst feature's rounding dropped the directions of every
    feature and kept 14 % and 38 % less of the criterion at 10^4 and 10^5."""
    base, y = LABELLED[data]()
    X = (base + offset).astype(np.float32)
    C = len(np.unique(y))
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = C
    L = sets.matrix(lib.vekLinearDiscriminantAnalysis(Z))
    peer = LinearDiscriminantAnalysis(solver="svd").fit(X.astype(np.float64), y).scalings_[:, :C - 1]
    ours, theirs = fisher_criterion(L, X, y), fisher_criterion(peer, X, y)
    assert abs(ours / theirs - 1) <= 0.01, (ours, theirs)


def coarse(load, seed):
    """A scikit-learn set with per-feature scales 10^-4..10^5 and offsets 10^3..10^6 (log-uniform,
    seeded), as float32: where a fine scale meets a large offset a feature's values fall on a few
    floats (the digits' 17 pixel levels, say)."""
    X, y = load(return_X_y=True)
    rng = np.random.default_rng(seed)
    scale = 10 ** rng.uniform(-4, 5, X.shape[1])
    offset = 10 ** rng.uniform(3, 6, X.shape[1])
    return (X * scale + offset).astype(np.float32), y


def coarse_digits(seed):
    return coarse(load_digits, seed)


@pytest.mark.parametrize("seed", [5, 0])
def test_lda_keeps_the_directions_of_features_that_take_a_few_float_values(lib, sets, seed):
    """At least scikit-learn's Fisher criterion within 1 % on the coarse digits. Some features
    there vary by a few float spacings: their values are not rounding noise but tell the classes
    apart, and a bound on each direction's rounding dropped them and kept 75 % (seed 5) and 42 %
    (seed 0) of scikit-learn's criterion, less than without those features at all."""
    X, y = coarse_digits(seed)
    X64 = X.astype(np.float64)
    spread = (X64.max(0) - X64.min(0)) / np.spacing(np.abs(X).max(0)).astype(np.float64)
    coarse = np.flatnonzero((spread > 0) & (spread < 20))
    assert len(coarse) >= 5, "the case holds features a few float spacings wide"
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = 10
    L = sets.matrix(lib.vekLinearDiscriminantAnalysis(Z))
    peer = LinearDiscriminantAnalysis(solver="svd").fit(X64, y).scalings_[:, :9]
    ours, theirs = fisher_criterion(L, X, y), fisher_criterion(peer, X, y)
    without = np.setdiff1d(np.arange(X.shape[1]), coarse)
    peer_without = LinearDiscriminantAnalysis(solver="svd").fit(X64[:, without], y).scalings_[:, :9]
    assert theirs > fisher_criterion(peer_without, X[:, without], y), "the coarse features inform"
    assert ours >= 0.99 * theirs, (ours, theirs)


def redundant_features(n, d, redundant, informative, classes, offset):
    """make_classification's n samples of d features in `classes` classes, `redundant` of them
    linear combinations of the `informative` ones (exact up to the rounding to float32), plus
    offset, as float32."""
    X, y = make_classification(n, d, n_informative=informative, n_redundant=redundant, n_classes=classes,
                               random_state=0)
    return (X + offset).astype(np.float32), y


# (id, the set, whether its features are coarse). Exactly redundant features at small sample sizes:
# half of the features combinations of others, training halves of 30 to 75 samples, near the
# origin and at 3,000 (where rounding to float32 leaves the combinations 7 10^-5 of a feature's
# spread off exact); the coarse digits and breast_cancer; plain sets.
SHAPES = {"90x40": (90, 40, 20, 10, 3), "120x40": (120, 40, 20, 10, 3), "150x60": (150, 60, 30, 12, 4),
          "60x25": (60, 25, 10, 6, 2)}
HELD_OUT = [(f"redundant-{name}+{offset:g}", lambda shape=shape, offset=offset: redundant_features(*shape, offset), False)
            for name, shape in SHAPES.items() for offset in (0.0, 3000.0)]
HELD_OUT += [(f"coarse-{load.__name__[5:]}-{seed}", lambda load=load, seed=seed: coarse(load, seed), True)
             for load, seeds in ((load_digits, (5, 0)), (load_breast_cancer, (3, 0))) for seed in seeds]
HELD_OUT += [(load.__name__[5:], lambda load=load: (load(return_X_y=True)[0].astype(np.float32), load(return_X_y=True)[1]),
              False) for load in (load_iris, load_wine)]


@pytest.mark.parametrize("make, coarse_features", [case[1:] for case in HELD_OUT], ids=[case[0] for case in HELD_OUT])
def test_lda_does_as_well_as_scikit_learn_on_held_out_samples(lib, sets, make, coarse_features):
    """Trained on a stratified half and projected with vekDataSetTransformBasis, against scikit-learn's
    LinearDiscriminantAnalysis (svd solver) trained on the same float32 values: on the held-out half,
    the Fisher criterion at least 0.95 of its own and 5-NN accuracy at most 0.02 below its own (one
    sample on halves of fewer than 50); loads at most twice its largest; on coarse features, the
    criterion on the training half at least 0.99 of its own.

    Directions of pure rounding noise, kept by a test of the class means along them (which chance
    passes when the training set is not much larger than the number of features), loaded 1.5 10^4
    to 1.3 10^8 on the redundant sets, where scikit-learn's load below 1: the held-out criterion
    fell to 0.01 to 0.65 of its own and 5-NN accuracy 0.15 to 0.36 below it. The coarse
    breast_cancer kept 0.985 (seed 3) and 0.962 (seed 0) of its criterion on the training half."""
    X, y = make()
    train, test = train_test_split(np.arange(len(y)), test_size=0.5, stratify=y, random_state=0)
    C = len(np.unique(y))
    Ztrain = sets.make(X[train], labels=y[train] + 1)
    Ztest = sets.make(X[test], status=TEST, labels=y[test] + 1)
    Ztrain.contents.nclasses = Ztest.contents.nclasses = C
    M = lib.vekLinearDiscriminantAnalysis(Ztrain)
    L = sets.matrix(M)
    Ptrain = features_of(sets.keep(lib.vekDataSetTransformBasis(Ztrain, M)))
    Ptest = features_of(sets.keep(lib.vekDataSetTransformBasis(Ztest, M)))
    peer = LinearDiscriminantAnalysis(solver="svd").fit(X[train].astype(np.float64), y[train])
    W = peer.scalings_[:, :C - 1]
    assert np.abs(L).max() <= 2 * np.abs(W).max(), (np.abs(L).max(), np.abs(W).max())
    ours, theirs = fisher_criterion(L, X[test], y[test]), fisher_criterion(W, X[test], y[test])
    assert ours >= 0.95 * theirs, (ours, theirs)
    accuracy = knn5_accuracy(Ptrain, y[train], Ptest, y[test])
    peer_accuracy = knn5_accuracy(peer.transform(X[train].astype(np.float64)), y[train],
                                  peer.transform(X[test].astype(np.float64)), y[test])
    slack = 1 / len(test) if len(test) < 50 else 0.02
    assert accuracy >= peer_accuracy - slack - 1e-9, (accuracy, peer_accuracy)
    if coarse_features:
        ours, theirs = fisher_criterion(L, X[train], y[train]), fisher_criterion(W, X[train], y[train])
        assert ours >= 0.99 * theirs, (ours, theirs)


# ---- PCA ----

@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True)
    return X.astype(np.float32), y


def test_pca_of_iris_matches_scikit_learn(lib, sets, iris):
    X, _ = iris
    pca = PCA(svd_solver="full").fit(X)
    Z = sets.make(X)
    lib.vekCentralizeDataSetInPlace(Z)
    R = sets.matrix(lib.vekRotationMatrixByPCA(Z))
    same_up_to_sign(R, pca.components_.T, atol=1e-4)
    S = MatrixP()
    R2 = sets.matrix(lib.vekRotationMatrixAndSingularValuesByPCA(Z, ctypes.byref(S)))
    np.testing.assert_allclose(sets.matrix(S)[0], pca.explained_variance_, rtol=1e-4)
    same_up_to_sign(R2, R, atol=1e-6)

    P = sets.keep(lib.vekTransFeatSpaceByPCA(Z, 2))
    assert P.contents.nfeats == 2 and P.contents.fsp.ncomps == 2
    same_up_to_sign(features_of(P), PCA(2, svd_solver="full").fit_transform(X), atol=2e-4)


def test_pca_test_set_transforms_and_a_stored_training_set(lib, sets, iris, tmp_path):
    X, _ = iris
    rng = np.random.default_rng(6)
    test_rows = rng.permutation(150)[:40]
    train = np.ones(150, bool)
    train[test_rows] = False
    Xtr, Xte = X[train], X[~train]
    pca = PCA(svd_solver="full").fit(Xtr)

    Z = sets.make(Xtr)
    lib.vekCentralizeDataSetInPlace(Z)
    P = sets.keep(lib.vekTransFeatSpaceByPCA(Z, 4))
    T = sets.keep(lib.vekCentralizeTestDataSet(Z, sets.make(Xte, status=TEST)))
    # The result's columns follow the training set's rotation, whose signs are its own.
    R = matrix_array(P.contents.fsp.R)
    signs = np.sign(np.sum(R * pca.components_.T, axis=0))
    Y = sets.keep(lib.vekTransformTestDataSetByPCA(P, T))
    np.testing.assert_allclose(features_of(Y), pca.transform(Xte) * signs, atol=2e-4)
    assert (sample_field(Y, "status", np.uint32) == TEST).all()
    B = sets.keep(lib.vekInverseTransformTestDataSetByPCA(P, Y))
    np.testing.assert_allclose(features_of(B), pca.inverse_transform(pca.transform(Xte)), atol=2e-4)
    np.testing.assert_allclose(features_of(B), Xte, atol=2e-4)

    path = str(tmp_path / "pca.zip").encode()
    lib.vekWriteDataSet(P, b"%s", path)
    P2 = sets.keep(lib.vekReadDataSet(b"%s", path))
    Y2 = sets.keep(lib.vekTransformTestDataSetByPCA(P2, T))
    np.testing.assert_array_equal(features_of(Y2), features_of(Y))


def overlap_scores(F, y):
    """The literal pair loop of supervised PCA over float32 component values F (n x c)."""
    classes = np.unique(y)
    lo = {c: F[y == c].min(0) for c in classes}
    hi = {c: F[y == c].max(0) for c in classes}
    mid = {c: (lo[c] + hi[c]) / np.float32(2) for c in classes}
    score = np.zeros(F.shape[1])
    n = len(y)
    for p in range(n):
        for q in range(p + 1, n):
            P, Q = y[p], y[q]
            if P == Q:
                continue
            later = mid[Q] >= mid[P]
            a = np.where(later, lo[Q], lo[P])
            b = np.where(later, hi[P], hi[Q])
            score += ((F[p] >= a) & (F[p] <= b)).astype(int) + ((F[q] >= a) & (F[q] <= b)).astype(int)
    return score


def test_supervised_pca_keeps_the_model_components(lib, sets, iris):
    X, y = iris
    sel = np.r_[0:20, 50:70, 100:120]
    X, y = X[sel], y[sel] + 1
    Z = sets.make(X, labels=y)
    Z.contents.nclasses = 3
    lib.vekCentralizeDataSetInPlace(Z)
    k = 2
    Z2 = sets.keep(lib.vekTransFeatSpaceByPCA(Z, 4))
    F = features_of(Z2)
    score = overlap_scores(F, y).astype(np.float32)
    order = np.arange(4)
    quick_sort(score, order, 0, 3)
    marks = np.zeros(4, bool)
    marks[order[:k]] = True

    S = sets.keep(lib.vekTransFeatSpaceBySupPCA(Z, k))
    s = S.contents
    assert s.nfeats == k and s.fsp.ncomps == 4
    w = ctypes.c_void_p.from_buffer(s.fsp, FeatSpaceParam.w.offset).value  # not read as a C string
    np.testing.assert_array_equal(np.frombuffer(ctypes.string_at(w, 4), np.int8) != 0, marks)
    np.testing.assert_array_equal(features_of(S), F[:, marks])
    np.testing.assert_array_equal(sample_field(S, "truelabel", np.int32), y)


def whitening_model(Xc):
    """W = U diag(1 / sqrt(s + e)) U^T from the eigen-decomposition of the covariance."""
    d = Xc.shape[1]
    C = np.cov(Xc.astype(np.float64), rowvar=False)
    s, U = np.linalg.eigh(C)
    e = 10 ** ((np.log2(d) - 2) / 2)
    return U @ np.diag(1 / np.sqrt(s + e)) @ U.T, U, s, e


@pytest.mark.parametrize("d", [4, 16, 64])
def test_whitening_matches_an_eigh_model(lib, sets, d):
    rng = np.random.default_rng(d)
    X = (rng.normal(size=(300, d)) @ rng.normal(size=(d, d)) * 3).astype(np.float32)
    Z = sets.make(X)
    lib.vekCentralizeDataSetInPlace(Z)
    Xc = features_of(Z)
    W_model, U, s, e = whitening_model(Xc)
    Wn = sets.keep(lib.vekWhiteningTransform(Z))
    W = matrix_array(Wn.contents.fsp.W)
    np.testing.assert_allclose(W, W_model, atol=2e-4 * np.abs(W_model).max())
    C = np.cov(features_of(Wn).astype(np.float64), rowvar=False)
    np.testing.assert_allclose(C, U @ np.diag(s / (s + e)) @ U.T, atol=1e-3)


def test_whitening_of_a_raw_set_normalises_contrast_and_centres_first(lib, sets):
    X = random_features(8, n=50, d=4)
    Wn = sets.keep(lib.vekWhiteningTransform(sets.make(X)))
    K = (X - X.mean(1, keepdims=True)) / (X.std(1, keepdims=True) + 1e-7)
    Kc = K - K.mean(0)
    W_model = whitening_model(Kc)[0]
    np.testing.assert_allclose(features_of(Wn), Kc @ W_model, atol=1e-4)


@pytest.mark.parametrize("load", [load_iris, load_wine], ids=["iris", "wine"])
def test_lda_matches_scikit_learn_up_to_sign_and_a_common_factor(lib, sets, load):
    X, y = load(return_X_y=True)
    X = X.astype(np.float32)
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = 3
    L = sets.matrix(lib.vekLinearDiscriminantAnalysis(Z))
    ref = LinearDiscriminantAnalysis(solver="svd").fit(X.astype(np.float64), y).scalings_[:, :2]
    assert L.shape == (X.shape[1], 2)
    signs = np.sign(np.sum(L * ref, axis=0))
    ratio = np.linalg.norm(L) / np.linalg.norm(ref)
    np.testing.assert_allclose(L, ref * signs * ratio, rtol=1e-3, atol=1e-3 * np.abs(L).max())


def test_lda_of_classes_whose_means_lie_on_a_line_has_one_direction(lib, sets):
    """Three classes that differ by a shift along one vector: scikit-learn finds one direction, and
    the library the same one with a second column of exact zeros instead of the rounding of the
    arithmetic between the class means."""
    rng = np.random.default_rng(12)
    E = rng.normal(size=(40, 5)) @ rng.normal(size=(5, 5))
    E -= E.mean(0)
    y = np.repeat(np.arange(3), len(E))
    X = (np.vstack([E] * 3) + np.outer(y, [1.0, 0.5, -2.0, 0.0, 0.25])).astype(np.float32)
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = 3
    L = sets.matrix(lib.vekLinearDiscriminantAnalysis(Z))
    peer = LinearDiscriminantAnalysis(solver="svd").fit(X.astype(np.float64), y).scalings_
    assert L.shape == (5, 2) and peer.shape == (5, 1)
    assert np.all(L[:, 1] == 0) and not np.any(np.signbit(L[:, 1]))
    ref = peer[:, 0] * np.sign(L[:, 0] @ peer[:, 0]) * np.linalg.norm(L[:, 0]) / np.linalg.norm(peer[:, 0])
    np.testing.assert_allclose(L[:, 0], ref, rtol=1e-4, atol=1e-5 * np.abs(ref).max())


def test_lda_of_many_samples_keeps_their_weak_within_class_directions(lib, sets):
    """20,000 samples whose within-class spread has singular values over three decades (after each
    feature's scaling): every one of them is a real direction, and dropping the weak ones (a bound
    that grows with the number of samples would) turns the projection away from scikit-learn's."""
    rng = np.random.default_rng(61)
    n, d, C = 20000, 24, 6
    Q, _ = np.linalg.qr(rng.normal(size=(d, d)))
    spread = Q @ np.diag(np.logspace(0, -3, d)) @ Q.T
    y = rng.integers(0, C, n)
    X = (rng.normal(size=(n, d)) @ spread + rng.normal(size=(C, d))[y] * 0.01).astype(np.float32)
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = C
    L = sets.matrix(lib.vekLinearDiscriminantAnalysis(Z))
    ref = LinearDiscriminantAnalysis(solver="svd").fit(X.astype(np.float64), y).scalings_[:, :C - 1]
    signs = np.sign(np.sum(L * ref, axis=0))
    ratio = np.linalg.norm(L) / np.linalg.norm(ref)
    np.testing.assert_allclose(L, ref * signs * ratio, rtol=1e-2, atol=1e-2 * np.abs(L).max())


def knn5_accuracy(train, y_train, test, y_test):
    return KNeighborsClassifier(n_neighbors=5).fit(train, y_train).score(test, y_test)


@pytest.mark.parametrize("offset", [0.0, 1.0], ids=["digits", "digits+1"])
def test_lda_of_digits_ignores_the_constant_pixels(lib, sets, offset):
    """Three pixels of the digits are constant (0, or 1 after the offset): their rows are exactly 0,
    and 5-NN in the projection does as well as in scikit-learn's, trained on the same half."""
    X, y = load_digits(return_X_y=True)
    X = (X + offset).astype(np.float32)
    constant = np.flatnonzero(X.min(0) == X.max(0))
    assert len(constant) == 3
    train, test = train_test_split(np.arange(len(y)), test_size=0.5, stratify=y, random_state=0)
    status = np.full(len(y), TEST, np.int32)
    status[train] = TRAIN
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = 10
    for i, s in enumerate(status):
        Z.contents.sample[i].status = int(s)
    M = lib.vekLinearDiscriminantAnalysis(Z)
    L = sets.matrix(M)
    assert L.shape == (64, 9)
    assert np.all(L[constant] == 0) and np.count_nonzero(L[np.setdiff1d(np.arange(64), constant)]) > 0
    P = features_of(sets.keep(lib.vekDataSetTransformBasis(Z, M)))
    np.testing.assert_allclose(P, X @ L, rtol=1e-4, atol=1e-4 * np.abs(P).max())
    ours = knn5_accuracy(P[train], y[train], P[test], y[test])
    peer = LinearDiscriminantAnalysis(solver="svd").fit(X[train].astype(np.float64), y[train])
    theirs = knn5_accuracy(peer.transform(X[train]), y[train], peer.transform(X[test]), y[test])
    assert theirs > 0.9
    assert abs(ours - theirs) <= 0.02, (ours, theirs)


def offset_classes(n, offset):
    """n samples of 30 float32 features in 3 overlapping classes, 4 features exact (integer) linear
    combinations of the others, spreads from 0.1 to 3, every value plus offset; labels 0..2."""
    rng = np.random.default_rng(2)
    y = rng.integers(0, 3, n)
    means = rng.normal(size=(3, 26)) * 0.05
    Xb = rng.normal(size=(n, 26)) @ (rng.normal(size=(26, 26)) / np.sqrt(26)) * rng.uniform(0.1, 3, 26) + means[y]
    W = rng.integers(-2, 3, size=(26, 4)).astype(float)
    return (np.hstack([Xb, Xb @ W]) + offset).astype(np.float32), y


@pytest.mark.parametrize("offset", [0.0, 100.0, 1000.0, 1e4], ids=["0", "100", "1000", "1e4"])
def test_lda_ignores_a_constant_added_to_every_value(lib, sets, offset):
    """The same classes moved by a constant: 5-NN after the projection does as well as after
    scikit-learn's on the same float32 values (deviations from the means formed in single precision
    carry the rounding of the offset, which the within-class scaling blew up: 0.84 and 0.74 against
    0.87 at 1000 and 10^4)."""
    X, y = offset_classes(2000, offset)
    train = np.random.default_rng(1).random(len(y)) < 0.5
    Z = sets.make(X, labels=y + 1)
    Z.contents.nclasses = 3
    for i, t in enumerate(train):
        Z.contents.sample[i].status = TRAIN if t else TEST
    L = sets.matrix(lib.vekLinearDiscriminantAnalysis(Z))
    P = X.astype(np.float64) @ L
    ours = knn5_accuracy(P[train], y[train], P[~train], y[~train])
    peer = LinearDiscriminantAnalysis(solver="svd").fit(X[train].astype(np.float64), y[train])
    theirs = knn5_accuracy(peer.transform(X[train]), y[train], peer.transform(X[~train]), y[~train])
    assert theirs > 0.85
    assert abs(ours - theirs) <= 0.01, (ours, theirs)


@pytest.fixture(scope="module")
def redundant_classes():
    """4000 samples of 26 features, 6 informative and 5 redundant (exact combinations of those, up
    to the float32 rounding), in 4 classes; the stratified halves of the split."""
    X, y = make_classification(4000, 26, n_informative=6, n_redundant=5, n_classes=4, random_state=0)
    train, test = train_test_split(np.arange(len(y)), test_size=0.5, stratify=y, random_state=0)
    return X, y, train, test


@pytest.mark.parametrize("offset", [0.0, 3000.0, 2e4], ids=["0", "3000", "2e4"])
def test_lda_projection_classifies_as_its_matrix_applied_in_double(lib, sets, redundant_classes, offset):
    """The training and test halves, moved by a constant and projected by the library's LDA matrix
    (vekDataSetTransformBasis), give the 5-NN accuracy of the same matrix applied in double. The
    redundant features' rounding at 3000 once gave within-class directions of pure rounding noise
    weights up to 1262: the projected set then lay 6 10^6 from the origin with a spread of 1, where
    single-precision values are 0.5 apart (0.53 against 0.58 in double). A numpy replica of the
    steps with scikit-learn's bound on the singular values alone keeps five such directions at
    2 10^4 (loads up to 150): 0.555 against 0.576 in double."""
    X0, y, train, test = redundant_classes
    X = (X0 + offset).astype(np.float32)
    Ztrain = sets.make(X[train], labels=y[train] + 1)
    Ztest = sets.make(X[test], status=TEST, labels=y[test] + 1)
    Ztrain.contents.nclasses = Ztest.contents.nclasses = 4
    M = lib.vekLinearDiscriminantAnalysis(Ztrain)
    L = sets.matrix(M)
    Ptrain = features_of(sets.keep(lib.vekDataSetTransformBasis(Ztrain, M)))
    Ptest = features_of(sets.keep(lib.vekDataSetTransformBasis(Ztest, M)))
    Dtrain, Dtest = X[train].astype(np.float64) @ L, X[test].astype(np.float64) @ L
    np.testing.assert_allclose(Ptest, Dtest, rtol=1e-6, atol=1e-6 * np.abs(Dtest).max())
    ours = knn5_accuracy(Ptrain, y[train], Ptest, y[test])
    double = knn5_accuracy(Dtrain, y[train], Dtest, y[test])
    assert double > 0.5
    assert abs(ours - double) <= 0.01, (ours, double)


def test_alignment_gives_the_principal_coordinates(lib, sets):
    X = random_features(9, n=40, d=3)
    Z = sets.make(X, status=TEST)
    A = sets.keep(lib.vekAlignDataSetByPCA(Z))
    assert Z.contents.ntrainsamples == 40
    same_up_to_sign(features_of(A), PCA(svd_solver="full").fit_transform(X), atol=1e-4)


@pytest.mark.parametrize("n, d, k, comps", [(40, 5, 3, 2), (30, 3, 2, 3), (50, 8, 4, 1)])
def test_local_pca_distances_match_a_model_over_scikit_learn_neighbours(lib, sets, n, d, k, comps):
    """Row i holds, at its k nearest columns in the local subspace, the squared length of the
    difference projected on the top principal directions of the 3k nearest neighbours of i."""
    X = random_features(10 + n, n=n, d=d)
    Z = sets.make(X)
    D = sets.matrix(lib.vekHighDimensionalDistanceEstimationBasedOnPCA(Z, k, comps))
    _, nbrs = NearestNeighbors(n_neighbors=3 * k + 1).fit(X.astype(np.float64)).kneighbors(X.astype(np.float64))
    want = np.zeros((n, n))
    for i in range(n):
        N = X[nbrs[i, 1:]].astype(np.float64) - X[i]
        P = np.linalg.svd(N)[2][:comps]
        dist = ((N @ P.T) ** 2).sum(axis=1)
        order = np.argsort(dist, kind="stable")[:k]
        want[i, nbrs[i, 1 + order]] = dist[order]
    assert D.shape == (n, n)
    np.testing.assert_array_equal(D != 0, want != 0)
    np.testing.assert_allclose(D, want, rtol=1e-3, atol=1e-4)
