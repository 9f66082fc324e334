"""The ITSELF saliency graph, its integrations, the pipeline and its utilities against scipy and
numpy models of their steps (through ctypes), and SESS through the module."""
import ctypes
import os

import numpy as np
import pytest
from scipy import ndimage

import itself_ctypes as ic
from conftest import own_handle, released
from itself_ctypes import cuboid_model, dissimilarity_model, ints, prior_cuboid_model, query_model, rows
from test_segmentation_measures import module_image, slic_labels, smooth_field

SQRT2 = float(np.sqrt(2))

lib = own_handle(ic)
rec = released(ic.Records)


def thresh_of(lib, rec):
    return lambda arr: lib.vekOtsu(rec.image(arr))


def build(lib, rec, labels, feats, colors=None, radius=SQRT2):
    g = rec.graph()
    colors = feats if colors is None else colors
    lib.vekCreateOrUpdateSaliencyGraph(ctypes.byref(g), rec.mimage(colors), rec.image(labels), rec.mimage(feats),
                                       radius)
    return g


def scene(shape=(48, 56), n=30, seed=3, bands=3):
    labels = slic_labels(shape, n, seed)
    feats = np.stack([smooth_field(shape, seed + 20 + b, 2.0) for b in range(bands)], axis=-1).astype(np.float32)
    yy, xx = np.mgrid[0:shape[0], 0:shape[1]]
    blob = np.exp(-((xx - shape[1] * 0.55) ** 2 + (yy - shape[0] * 0.45) ** 2) / (2 * (shape[0] / 5) ** 2))
    sal = (blob * 255).astype(np.int32)
    return labels, feats, sal


def contacts(labels, r):
    """Direct contacts of the superpixels under the planar disk of radius r, by brute force."""
    n = labels.max()
    C = np.zeros((n, n), bool)
    ys, xs = labels.shape
    for dx, dy in ic.disk(r):
        a = labels[max(0, -dy):ys - max(0, dy), max(0, -dx):xs - max(0, dx)]
        b = labels[max(0, dy):ys + min(0, dy) or None, max(0, dx):xs + min(0, dx) or None]
        C[a.ravel() - 1, b.ravel() - 1] = True
    np.fill_diagonal(C, False)
    return C


# ---- Graph -----------------------------------------------------------------------------------------

def test_contacts_follow_the_disk(lib, rec):
    quads = np.kron(np.array([[1, 2], [3, 4]]), np.ones((3, 3), int))
    assert contacts(quads, SQRT2)[0, 3] and not contacts(quads, 1.0)[0, 3]  # corner only
    assert rows(build(lib, rec, quads, np.zeros(quads.shape + (1,))).contents.adjacency, 4, 4)[0, 3] == 1.0
    labels, _, _ = scene(n=40, seed=5)
    n = labels.max()
    for r in (1.0, SQRT2, 2.0):
        C = contacts(labels, r).astype(int)
        two = (C + C @ C) > 0
        np.fill_diagonal(two, False)
        got = rows(build(lib, rec, labels, np.zeros(labels.shape + (1,)), radius=r).contents.adjacency, n, n)
        np.testing.assert_array_equal(got, two.astype(float))


def test_graph_adjacency_means_and_sizes(lib, rec):
    # stripes: 1 meets 2, 2 meets 3 ...; two steps adjacent, three not
    stripes = np.tile(np.repeat(np.arange(1, 7), 2), (5, 1))
    g = build(lib, rec, stripes, np.zeros(stripes.shape + (1,)))
    A = rows(g.contents.adjacency, 6, 6)
    assert A[0, 1] == 1 and A[0, 2] == 1 and A[0, 3] == 0 and A[2, 5] == 0 and A[2, 4] == 1
    np.testing.assert_array_equal(A, A.T)

    labels, feats, _ = scene()
    colors = feats[..., ::-1] * 3
    g = build(lib, rec, labels, feats[..., :2], colors=colors)
    n = labels.max()
    c = g.contents
    assert (c.nsuperpixels, c.feature_dim, c.nfeatures, c.valid, c.query_size) == (n, 2, 2, 1, 0)
    assert not c.saliency and not c.integrated_prior and c.nbpriors == 0
    np.testing.assert_array_equal(ints(c.superpixel_sizes), np.bincount(labels.ravel()))
    for band in range(3):
        np.testing.assert_allclose(rows(c.color_features, n, 3)[:, band],
                                   ndimage.mean(colors[..., band], labels, range(1, n + 1)), rtol=1e-5, atol=1e-5)
    for band in range(2):
        np.testing.assert_allclose(rows(c.features, n, 2)[:, band],
                                   ndimage.mean(feats[..., band], labels, range(1, n + 1)), rtol=1e-5, atol=1e-5)
    C = contacts(labels, SQRT2)
    two = C | ((C.astype(int) @ C.astype(int)) > 0)
    np.fill_diagonal(two, False)
    np.testing.assert_array_equal(rows(c.adjacency, n, n), two.astype(float))
    assert not ints(c.query).any()
    # a rebuild on other superpixels keeps the prior list
    lib.vekAddPriorToGraph(ctypes.byref(g), lib.vekSaliencyPriorFromImage(rec.image(labels), rec.image(labels)))
    stripes_feats = rec.mimage(np.zeros(stripes.shape + (1,)))
    lib.vekCreateOrUpdateSaliencyGraph(ctypes.byref(g), stripes_feats, rec.image(stripes), stripes_feats, SQRT2)
    assert (g.contents.nsuperpixels, g.contents.nbpriors) == (6, 1)


def query_fixture():
    """Five superpixels in a 8 x 10 image; superpixel 2 has exactly half of its voxels at 200."""
    labels = np.ones((8, 10), int)
    labels[:, 3:6] = 2
    labels[:4, 6:] = 3
    labels[4:, 6:] = 4
    labels[6:, :3] = 5
    m = np.zeros(labels.shape, int)
    m[:4, 3:6] = 200  # half of superpixel 2
    m[:4, 6:] = 220   # all of superpixel 3
    m[7, 0] = 2       # an object scribble in 5
    m[0, 9] = 1       # a background scribble in 3
    return labels, m


@pytest.mark.parametrize("type_", list(range(11)) + [11, -1])
def test_queries_equal_their_model(lib, rec, type_):
    labels, m = query_fixture()
    g = build(lib, rec, labels, np.zeros(labels.shape + (1,)))
    lib.vekSetSaliencyQuery(rec.image(labels), g, type_, 2, rec.image(m))
    q, obj, T, size = query_model(labels, type_, 2, m, thresh_of(lib, rec))
    c = g.contents
    np.testing.assert_array_equal(ints(c.query), q)
    assert (c.object_query, c.query_size) == (obj, size)
    if T is not None:
        assert c.query_threshold == T
    if type_ in (6, 7, 10):
        assert 0 < T <= 200  # superpixel 2 sits at exactly one half
        assert ints(c.query)[1] == {6: 1, 7: 1, 10: 1}[type_]
    if type_ == 10:
        assert set(ints(c.query)) <= {1, 2} and ints(c.query)[2] == 2


# ---- Dissimilarity and GBS maps -----------------------------------------------------------------

def graph_arrays(g):
    c = g.contents
    n = c.nsuperpixels
    return (rows(c.features, n, c.feature_dim), rows(c.adjacency, n, n), ints(c.query), c.object_query,
            ints(c.superpixel_sizes)[1:])


@pytest.mark.parametrize("type_, q, nu", [(6, 1.0, 0.5), (7, 0.7, 0.5), (10, 0.5, 0.3), (0, 0.6, 0.5)])
def test_dissimilarity_equals_its_model(lib, rec, type_, q, nu):
    labels, feats, sal = scene()
    g = build(lib, rec, labels, feats)
    L = rec.image(labels)
    lib.vekAddPriorToGraph(ctypes.byref(g), lib.vekSaliencyPriorFromImage(L, rec.image(sal)))
    lib.vekSetSaliencyQuery(L, g, type_, 2, rec.image(sal))
    s = lib.vekSaliencyPriorFromImage(L, rec.image(sal))
    sv = rec.saliency(s)
    got = rec.saliency(lib.vekComputeSuperpixelGraphDissimilarityNew(g, s, q, nu))
    f, A, mark, obj, sizes = graph_arrays(g)
    want, flat = dissimilarity_model(f, A, mark, obj, sv, sizes, labels.size, q, nu)
    if type_ == 10:  # every superpixel marked by an object query
        assert mark.all() and obj == 1.0
        Nv, _ = dissimilarity_model(f, A, mark, obj, sv, sizes, labels.size, 0.0, nu)
        np.testing.assert_allclose(want, q + (1 - q) * Nv)
    if flat < 0.15:
        q255 = np.floor(255 * sv.astype(np.float32))  # prior 0 is this map on these superpixels, as an image
        want = (q255 - q255.min()) / (max(0, q255.max()) - q255.min())
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_flat_dissimilarity_falls_back_on_prior_zero(lib, rec):
    labels, feats, sal = scene()
    g = build(lib, rec, labels, feats)
    L = rec.image(labels)
    other = slic_labels(labels.shape, 12, 9)
    p0 = lib.vekSaliencyPriorFromImage(rec.image(other), rec.image(sal))
    lib.vekAddPriorToGraph(ctypes.byref(g), p0)
    flat_map = np.full(labels.shape, 120)
    flat_map[0, 0] = 121
    # every superpixel marked by an object query, q = 1/2: values 1/2 + N'/2, N' 0 but near one voxel
    lib.vekSetSaliencyQuery(L, g, 10, 2, rec.image(flat_map))
    s = lib.vekSaliencyPriorFromImage(L, rec.image(flat_map))
    got = rec.saliency(lib.vekComputeSuperpixelGraphDissimilarityNew(g, s, 0.5, 0.5))
    f, A, mark, obj, sizes = graph_arrays(g)
    _, flat = dissimilarity_model(f, A, mark, obj, rec.saliency(lib.vekSaliencyPriorFromImage(L, rec.image(flat_map))),
                                  sizes, labels.size, 0.5, 0.5)
    assert flat < 0.15
    p0img = rec.array(lib.vekSaliencyImageFromArray(g.contents.priors[0], rec.image(other)))
    want = rec.saliency(lib.vekSaliencyPriorFromImage(L, rec.image(p0img)))
    np.testing.assert_allclose(got, want, rtol=1e-6)


@pytest.mark.parametrize("fg", [True, False])
def test_gbs_maps_normalise_and_keep_a_copy(lib, rec, fg):
    labels, feats, sal = scene()
    g = build(lib, rec, labels, feats)
    L, S = rec.image(labels), rec.image(sal)
    lib.vekAddPriorToGraph(ctypes.byref(g), lib.vekSaliencyPriorFromImage(L, S))
    fn = lib.vekGBSSingleForegroundMap if fg else lib.vekGBSSingleBackgroundMap
    got = rec.saliency(fn(ctypes.byref(g), None, L, S, 0.8, 0.5))
    lib.vekSetSaliencyQuery(L, g, 6 if fg else 7, 2, S)
    D = rec.saliency(lib.vekComputeSuperpixelGraphDissimilarityNew(g, lib.vekSaliencyPriorFromImage(L, S), 0.8,
                                                                   0.5 if fg else 0.53))
    M, m = max(0.0, D.max()), D.min()
    np.testing.assert_allclose(got, (D - m) / (M - m), rtol=1e-5, atol=1e-6)
    stored = g.contents.saliency
    assert stored and np.allclose(np.ctypeslib.as_array(stored.contents.val, shape=(len(got),)), got)
    # a second map replaces (and releases) the stored one
    rec.saliency(fn(ctypes.byref(g), None, L, S, 0.8, 0.5))
    assert ctypes.addressof(g.contents.saliency.contents) != 0


# ---- Integrations -----------------------------------------------------------------------------------

@pytest.mark.parametrize("iterations", [0, 1, 2])
@pytest.mark.parametrize("lam", [1e-4, 0.05])
def test_cuboid_integration_equals_the_automaton(lib, rec, iterations, lam):
    rng = np.random.default_rng(iterations + int(lam * 1000))
    maps = [np.clip(ndimage.gaussian_filter(rng.uniform(0, 255, (64, 64)), 3) * 3 - 250, 0, 255).astype(int)
            for _ in range(3)]
    maps[2] = rng.integers(0, 256, (64, 64))
    arr = (ic.ImageP * 3)(*[rec.image(m) for m in maps])
    got = rec.array(lib.vekCuboidSaliencyIntegration(arr, 3, rec.adj(SQRT2), iterations, lam))
    want = cuboid_model(thresh_of(lib, rec), maps, iterations, lam)
    assert np.abs(got - want).max() <= 1
    assert got.min() == 0 and got.max() == 255


def test_cuboid_integration_of_one_map_stretches_it(lib, rec):
    m = np.random.default_rng(1).integers(40, 90, (20, 30))
    arr = (ic.ImageP * 1)(rec.image(m))
    got = rec.array(lib.vekCuboidSaliencyIntegration(arr, 1, rec.adj(SQRT2), 0, 1e-4))
    np.testing.assert_array_equal(got, ((m - m.min()).astype(np.float32) * 255 / (m.max() - m.min())).astype(int))
    const = (ic.ImageP * 1)(rec.image(np.full((5, 5), 7)))
    assert not rec.array(lib.vekCuboidSaliencyIntegration(const, 1, rec.adj(SQRT2), 2, 1e-4)).any()
    # a vote large enough to overflow e^U saturates at 255 instead of turning to 0
    top = np.full((9, 9), 255)
    top[0, 0] = 0
    arr = (ic.ImageP * 1)(rec.image(top))
    got = rec.array(lib.vekCuboidSaliencyIntegration(arr, 1, rec.adj(SQRT2), 1, 1e3))
    want = cuboid_model(thresh_of(lib, rec), [top], 1, 1e3)
    np.testing.assert_array_equal(got, want)


def test_prior_integration_equals_its_model(lib, rec):
    labels, feats, sal = scene()
    g = build(lib, rec, labels, feats)
    L = rec.image(labels)
    params = rec.params(integration_iteration=2, integration_lambda=0.01)
    pp = params.contents.prior_params
    pp.foreground_distance_variance = 0.0  # no side file here
    pp.center_variance = 0.3
    lib.addAllPriorsToGraph(ctypes.byref(g), L, rec.mimage(feats), rec.image(sal), params)
    c = g.contents
    assert c.nbpriors == 4 and not any(c.prior_owns_labels[i] for i in range(4))
    maps = [rec.array(lib.vekSaliencyImageFromArray(c.priors[k], L)) for k in range(c.nbpriors)]
    lib.vekCuboidPriorIntegrationImplicit(ctypes.byref(g), rec.adj(SQRT2), L, params)
    S = prior_cuboid_model(thresh_of(lib, rec), maps, 2, 0.01)
    want = rec.saliency(lib.vekSaliencyPriorFromImage(L, rec.image(S)))
    ip = g.contents.integrated_prior
    np.testing.assert_allclose(np.ctypeslib.as_array(ip.contents.val, shape=(ip.contents.n,)), want, rtol=1e-6)
    lib.vekResetPriorList(ctypes.byref(g))
    assert g.contents.nbpriors == 0 and np.all(np.ctypeslib.as_array(ip.contents.val, shape=(ip.contents.n,)) == 1)


@pytest.mark.parametrize("variance, written", [(0.02, True), (0.0, False)])
def test_foreground_distance_side_file(lib, rec, tmp_path, monkeypatch, variance, written):
    monkeypatch.chdir(tmp_path)
    labels, feats, sal = scene()
    g = build(lib, rec, labels, feats)
    params = rec.params()
    params.contents.prior_params.foreground_distance_variance = variance
    lib.addAllPriorsToGraph(ctypes.byref(g), rec.image(labels), rec.mimage(feats), rec.image(sal), params)
    assert os.path.exists(tmp_path / "priors" / "foreground_distance_prior.png") == written
    assert g.contents.nbpriors == (4 if written else 3)


def test_region_smoothing_on_five_superpixels(lib, rec):
    labels, m = query_fixture()
    colors = np.zeros(labels.shape + (3,), np.float32)
    for l, col in zip(range(1, 6), [(0, 0, 0), (10, 0, 0), (1, 0, 0), (11, 0, 0), (50, 0, 0)]):
        colors[labels == l] = col
    g = build(lib, rec, labels, colors)
    marks = np.zeros(labels.shape, int)
    marks[(labels == 3) | (labels == 4)] = 2
    lib.vekSetSaliencyQuery(rec.image(labels), g, 8, 0, rec.image(marks))
    S = np.array([0.6, 0.9, 0.5, 0.02, 0.55], np.float32)
    sal = lib.vekCreateSaliencyArray(5)
    ctypes.memmove(sal.contents.val, S.ctypes.data, S.nbytes)
    g.contents.saliency = sal  # the graph owns it from here
    lib.implicitSalientRegionSmoothing(ctypes.byref(g))
    got = np.ctypeslib.as_array(g.contents.saliency.contents.val, shape=(5,)).copy()
    # nearest marked colours: 1 -> 3, 2 -> 4, 3 -> 4, 4 -> 3 (S 0.02: untouched), 5 -> 4
    O = S.copy()
    nearest = {0: 2, 1: 3, 2: 3, 3: 2, 4: 3}
    for _ in range(5):
        for i in range(5):
            j = nearest[i]
            if S[i] > 0.05 and abs(0.5 - S[j]) > abs(0.5 - S[i]) - 0.4:
                O[i] = O[j]
    np.testing.assert_allclose(got, O)
    assert got[1] != S[1] and got[3] == S[3]


# ---- Pipeline and utilities ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, count", [
    ([[1, 1, 2, 2]], 2),
    ([[1, 0], [0, 1]], 1),
    ([[1, 0, 1], [0, 0, 0], [3, 0, 3]], 4),
    ([[0, 0], [0, 0]], 0),
    ([[1, 2], [2, 1]], 2),
])
def test_component_count(lib, rec, arr, count):
    assert lib.vekConnCompCounting(rec.image(np.array(arr))) == count


def natural_scene(shape=(64, 64), seed=0):
    """A colour scene with one elliptical object, its ground truth, and a blurred initial map of the
    object's core."""
    rng = np.random.default_rng(seed)
    ys, xs = shape
    yy, xx = np.mgrid[0:ys, 0:xs]
    cx, cy = xs * (0.4 + 0.2 * rng.random()), ys * (0.4 + 0.2 * rng.random())
    ax, ay = xs * 0.22, ys * 0.17
    gt = ((xx - cx) / ax) ** 2 + ((yy - cy) / ay) ** 2 <= 1
    Y = np.where(gt, 170, 70) + smooth_field(shape, seed + 1, 2) * 40
    Cb = np.where(gt, 90, 150) + smooth_field(shape, seed + 2, 2) * 10
    Cr = np.where(gt, 170, 120) + smooth_field(shape, seed + 3, 2) * 10
    core = ((xx - cx) / (ax * 0.6)) ** 2 + ((yy - cy) / (ay * 0.6)) ** 2 <= 1
    init = ndimage.gaussian_filter(core.astype(float) * 255, 4)
    init = (init / init.max() * 255).astype(int)
    clip = lambda a: np.clip(a, 0, 255).astype(int)
    return clip(Y), clip(Cb), clip(Cr), init, gt


def test_superpixel_counts_and_object_fraction(lib, rec):
    Y, Cb, Cr, init, _ = natural_scene()
    img, sal = rec.image(Y, Cb, Cr), rec.image(init)
    params = rec.params()
    seen = []
    for _ in range(12):
        labels = rec.array(lib.updateSuperpixels(img, sal, params))
        seen.append(params.contents.number_superpixels)
        assert labels.min() == 1 and labels.max() <= seen[-1]
    assert seen == [2000, 1600, 1280, 1024, 819, 655, 524, 419, 335, 268, 214, 171]
    params.contents.number_superpixels = 30
    lib.updateSuperpixels(img, sal, params)
    rec.keep(lib.updateSuperpixels(img, sal, params), lib.vekDestroyImage)
    assert params.contents.number_superpixels == 30
    # the two seed fractions: 1 component -> 30 object seeds of 2000, many -> 80 %
    mask = rec.keep(lib.vekSelectImageDomain(64, 64, 1), lib.vekDestroyImage)
    for f, nobj in ((30 * 1 / 2000, 30), (0.8, 1600)):
        seeds = rec.array(lib.vekSamplingByOSMOX(sal, mask, 2000, f, 4.0))
        twin = rec.array(lib.vekSamplingByOSMOX_new(sal, mask, 2000, f, 4.0))
        np.testing.assert_array_equal(seeds, twin)
        assert seeds.sum() == 2000


def set_threads(n):
    ctypes.CDLL("libgomp.so.1").omp_set_num_threads(n)


def test_itself_runs_and_does_not_depend_on_threads(lib, rec):
    Y, Cb, Cr, init, gt = natural_scene()
    img, sal = rec.image(Y, Cb, Cr), rec.image(init)
    results = []
    for nt in (1, 4):
        set_threads(nt)
        params = rec.params(itself_iterations=3)
        results.append(rec.array(lib.vekITSELF(img, sal, None, params)))
        assert params.contents.number_superpixels == 2080
    set_threads(os.cpu_count() or 1)
    np.testing.assert_array_equal(results[0], results[1])
    assert results[0].min() >= 0 and results[0].max() <= 255
    params = rec.params(itself_iterations=3)
    np.testing.assert_array_equal(rec.array(lib.vekITSELF_Priors(img, sal, None, params)), results[0])


def test_one_iteration_returns_the_initial_map_on_the_first_superpixels(lib, rec):
    Y, Cb, Cr, init, _ = natural_scene()
    img, sal = rec.image(Y, Cb, Cr), rec.image(init)
    got = rec.array(lib.vekITSELF(img, sal, None, rec.params(itself_iterations=1)))
    # the first superpixels are those of the first update on the initial map
    labels = rec.array(lib.updateSuperpixels(img, sal, rec.params()))
    means = ndimage.mean(init, labels, range(1, labels.max() + 1))
    M, m = max(0, means.max()), means.min()
    want = (255 * ((means - m) / (M - m)).astype(np.float32)).astype(int)[labels - 1]
    assert np.abs(got - want).max() <= 1


def test_utilities_equal_their_models(lib, rec, tmp_path):
    Y, Cb, Cr, init, _ = natural_scene((16, 20))
    lab = rec.marray(lib.convertToLab(rec.image(Y, Cb, Cr)))
    for y, x in ((0, 0), (7, 11), (15, 19)):
        c = ic.Color((Y[y, x], Cb[y, x], Cr[y, x]), 0.0)
        np.testing.assert_array_equal(lab[y, x], list(lib.vekYCbCrtoLabNorm(c, 255).val))
    grey = rec.marray(lib.convertToLab(rec.image(Y)))
    np.testing.assert_array_equal(grey, np.repeat(Y[..., None], 3, -1))
    assert lab.shape == (16, 20, 3) and np.isfinite(lab).all()
    feats = np.random.default_rng(0).normal(size=(16, 20, 2)).astype(np.float32)
    ext = rec.marray(lib.vekExtendMImageByGrayObjSalMap(rec.mimage(feats), rec.image(init)))
    np.testing.assert_allclose(ext[..., :2], feats)
    np.testing.assert_allclose(ext[..., 2], init / 255.0, rtol=1e-6)
    feats[..., 1] = 3.0
    nb = rec.marray(lib.vekNormalizeByBand(rec.mimage(feats)))
    f0 = feats[..., 0]
    np.testing.assert_allclose(nb[..., 0], (f0 - f0.min()) / (max(0, f0.max()) - f0.min()), rtol=1e-5, atol=1e-6)
    assert not nb[..., 1].any()
    ng = ctypes.c_int(-1)
    Z = lib.computeQuantizedDatasetKMeans(rec.mimage(lab), 4, ctypes.byref(ng), 10, 1e-3)
    twin = lib.vekMImageToDataSet(rec.mimage(lab), None, 0.0)
    lib.vekClusterDataSetByKMeans(twin, 4, 10, False, True, False, 1e-3)
    groups = [[d.contents.sample[i].group for i in range(d.contents.nsamples)] for d in (Z, twin)]
    assert ng.value == Z.contents.ngroups == twin.contents.ngroups and 1 <= ng.value <= 4
    assert groups[0] == groups[1] and Z.contents.nsamples == 16 * 20
    for d in (Z, twin):
        lib.vekDestroyDataSet(ctypes.byref(d))
    labels = np.repeat(np.arange(1, 5), 5)[None, :].repeat(16, 0)
    from PIL import Image as PILImage
    from skimage.segmentation import find_boundaries
    for fn, args in ((lib.vekWriteOverlay, (rec.image(Y, Cb, Cr), rec.image(labels))),
                     (lib.vekWriteLabAsRGB, (rec.mimage(lab),))):
        path = tmp_path / f"{fn.__name__}.png"
        fn(*args, str(path).encode())
        assert path.stat().st_size > 0
    over = np.asarray(PILImage.open(tmp_path / "vekWriteOverlay.png").convert("RGB")).astype(int)
    lib.vekWriteOverlay(rec.image(Y, Cb, Cr), rec.image(np.ones_like(labels)), str(tmp_path / "plain.png").encode())
    plain = np.asarray(PILImage.open(tmp_path / "plain.png").convert("RGB")).astype(int)
    border = find_boundaries(labels, connectivity=1, mode="inner")
    np.testing.assert_array_equal(over[~border], plain[~border])
    yellow = over[border]
    assert border.any() and (yellow == yellow[0]).all()
    assert yellow[0][0] >= 250 and yellow[0][1] >= 230 and yellow[0][2] <= 5
    back = np.asarray(PILImage.open(tmp_path / "vekWriteLabAsRGB.png").convert("RGB")).astype(int)
    assert back.shape == (16, 20, 3)


# ---- SESS ------------------------------------------------------------------------------------------

def mae(a, b):
    return float(np.abs(a.astype(float) - b.astype(float)).mean())


def dice(a, b):
    return 2.0 * (a & b).sum() / (a.sum() + b.sum())


def test_sess_refines_the_initial_map():
    import pyvek
    import cv2
    for seed in (0, 1):
        Y, Cb, Cr, init, gt = natural_scene((64, 72), seed)
        params = pyvek.InitializeITSELFParametersByDefaultU2Net()
        params.itself_iterations = 4
        img = pyvek.CreateImageFromNumPy(np.ascontiguousarray(np.stack([Y, Cb, Cr], -1), dtype=np.int32), False)
        out = pyvek.SESS(img, module_image(init), params, None).AsNumPy()
        assert out.shape == (64, 72, 3)
        assert (out[..., 1] == 128).all() and (out[..., 2] == 128).all()
        s = out[..., 0]
        truth = gt.astype(int) * 255
        assert mae(s, truth) < mae(init, truth)
        assert dice(s >= 128, gt) > dice(init >= 128, gt)
        assert params.number_superpixels == 2080
        bgr = cv2.cvtColor(np.stack([Y, Cr, Cb], -1).astype(np.uint8), cv2.COLOR_YCrCb2BGR)
        if not hasattr(cv2, "saliency"):
            continue  # the peer needs the contrib build of OpenCV
        ok, fine = cv2.saliency.StaticSaliencyFineGrained_create().computeSaliency(bgr)
        print(f"scene {seed}: MAE initial {mae(init, truth):.1f}, SESS {mae(s, truth):.1f}, "
              f"cv2 fine-grained {mae(fine * (255 if fine.max() <= 1 else 1), truth):.1f}")


def test_sess_returns_a_binary_map_as_a_copy():
    import pyvek
    Y, _, _, _, gt = natural_scene()
    binary = module_image(gt.astype(np.int32))
    out = pyvek.SESS(module_image(Y), binary, pyvek.InitializeITSELFParametersByDefaultU2Net(), None)
    np.testing.assert_array_equal(out.AsNumPy(), gt.astype(np.int32))
    del binary
    np.testing.assert_array_equal(out.AsNumPy(), gt.astype(np.int32))


def test_itself_needs_an_iteration(lib, rec):
    from conftest import run_python
    code = ("import numpy as np, pyvek\n"
            "p = pyvek.InitializeITSELFParametersByDefaultU2Net(); p.itself_iterations = 0\n"
            "m = pyvek.CreateImageFromNumPy(np.full((50, 50), 9, np.int32), False)\n"
            "pyvek.SESS(m, m, p, None)\n")
    r = run_python(code)
    assert r.returncode != 0 and "ITSELF needs at least one iteration" in r.stderr
