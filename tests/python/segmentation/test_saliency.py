"""Saliency priors and tensor scale against scipy and numpy models of their steps on SLIC
superpixels (through ctypes), and the ITSELF parameter record and the ellipse-matching filter
through the module."""
import ctypes
import math
import struct

import numpy as np
import pytest
from scipy import ndimage

import pyvek
import saliency_ctypes as sc
from conftest import own_handle, released
from saliency_ctypes import focus_contacts, minmax, per_label, positions
from test_segmentation_measures import module_image, slic_labels, smooth_field

lib = own_handle(sc)
rec = released(sc.Records)


@pytest.fixture(scope="module", params=[((64, 80), 40, 1), ((50, 50), 25, 2)])
def scene(request):
    shape, n, seed = request.param
    labels = slic_labels(shape, n, seed)
    rng = np.random.default_rng(seed)
    feats = np.stack([smooth_field(shape, seed + 10 + i, 2.0) for i in range(3)], axis=-1)
    feats = ((feats - feats.min()) / (feats.max() - feats.min()) * 255).astype(np.float32)
    yy, xx = np.mgrid[0:shape[0], 0:shape[1]]
    blob = np.exp(-((xx - shape[1] * 0.6) ** 2 + (yy - shape[0] * 0.4) ** 2) / (2 * (shape[0] / 6) ** 2))
    saliency = (blob * 255 + rng.integers(0, 20, shape)).clip(0, 255).astype(np.int32)
    return labels, feats, saliency


# ---- Priors -------------------------------------------------------------------------------------

def test_prior_from_image_equals_scipy_means(lib, rec, scene):
    labels, _, saliency = scene
    got = rec.saliency(lib.vekSaliencyPriorFromImage(rec.image(labels), rec.image(saliency)))
    np.testing.assert_allclose(got, minmax(per_label(saliency, labels)), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("variance", [0.05, 0.5])
def test_scribble_prior_equals_a_distance_transform(lib, rec, scene, variance):
    labels, _, _ = scene
    ys, xs = labels.shape
    obj = np.zeros(labels.shape, bool)
    obj[ys // 3, xs // 4:xs // 2] = True
    obj[ys // 3:ys // 2, xs // 2] = True
    seeds = [(int(p), 1) for p in np.flatnonzero(obj)]
    seeds += [(0, 0), (xs * ys - 1, 2)]  # background scribbles count for nothing
    got = rec.saliency(lib.vekImageScribbleDistanceSaliencyPrior(rec.image(labels), rec.seeds(seeds), variance))
    d = ndimage.distance_transform_edt(~obj, sampling=(1 / (ys - 1), 1 / (xs - 1)))
    np.testing.assert_allclose(got, minmax(np.exp(-per_label(d, labels) / variance)), rtol=1e-4, atol=1e-6)


def test_centre_prior_equals_a_model(lib, rec, scene):
    labels, _, _ = scene
    ys, xs = labels.shape
    x, y = positions(labels.shape)
    # The centre voxel is xsize / 2 - 1, not (xsize - 1) / 2.
    cx, cy = (0.5 * xs - 1) / (xs - 1), (0.5 * ys - 1) / (ys - 1)
    d = np.hypot(x - cx, y - cy)
    got = rec.saliency(lib.vekImageCenterSaliencyPrior(rec.image(labels), 0.3))
    np.testing.assert_allclose(got, minmax(np.exp(-per_label(d, labels) / 0.3)), rtol=1e-5, atol=1e-6)


def test_focus_and_xray_priors_equal_models(lib, rec, scene):
    labels, feats, _ = scene
    L, M = rec.image(labels), rec.mimage(feats)
    B_img = lib.vekBorderProbImage(M)
    T = lib.vekOtsu(B_img)
    B = rec.array(B_img, labels.shape)
    A = lib.vekRectangular(5, 5)
    a = A.contents
    offsets = [(a.dx[i], a.dy[i], a.dz[i]) for i in range(a.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    # The box: the origin first, then raster order.
    assert offsets == [(0, 0, 0)] + [(dx, dy, 0) for dy in range(-2, 3) for dx in range(-2, 3) if (dx, dy) != (0, 0)]
    contact, strong = focus_contacts(labels, B, T, offsets)
    got = rec.saliency(lib.vekFocusPrior(L, M, 0.2))
    np.testing.assert_allclose(got, minmax(np.exp(strong / (contact * 0.2))), rtol=1e-5, atol=1e-6)

    for factor in (0.5, 1.0, 1.5):
        t = math.floor(float(np.float32(T) * np.float32(factor)) + 0.5)
        E = np.where((B >= t) & (B <= B.max()), 255, 0)
        s = per_label(E, labels, ndimage.sum)
        S = max(0.0, s.max())
        expect = minmax(1 - np.exp(-s / (S * 0.4)))
        sal = lib.vekFocusXRayPrior(L, M, 0.4, factor)
        assert not sal.contents.superpixel_labels
        np.testing.assert_allclose(rec.saliency(sal), expect, rtol=1e-5, atol=1e-6)


def test_foreground_distance_prior_equals_a_model(lib, rec, scene):
    labels, _, saliency = scene
    ys, xs = labels.shape
    L, S = rec.image(labels), rec.image(saliency)
    T = lib.vekOtsu(S)
    share = per_label((saliency >= T).astype(float), labels)
    centres = rec.centres(L)
    fg = [centres[k] for k in range(1, labels.max() + 1) if share[k - 1] > 0.5]
    assert 0 < len(fg) < labels.max()
    x, y = positions(labels.shape)
    d = np.min([np.hypot(x - cx / (xs - 1), y - cy / (ys - 1)) for cx, cy in fg], axis=0)
    expect = minmax(np.exp(-per_label(d, labels, ndimage.minimum) / 0.02))
    for entry in (lib.vekForegroundDistanceSaliencyPrior, lib.vekForegroundDistanceSaliencyPriorNew):
        np.testing.assert_allclose(rec.saliency(entry(L, S, 0.02)), expect, rtol=1e-5, atol=1e-6)


def test_half_a_superpixel_is_not_foreground(lib, rec):
    labels = np.array([[1, 1, 2, 2, 3, 3]] * 2, np.int32)
    saliency = np.array([[0, 200, 0, 0, 200, 200]] * 2, np.int32)  # 1 half, 2 none, 3 whole
    got = rec.saliency(lib.vekForegroundDistanceSaliencyPrior(rec.image(labels), rec.image(saliency), 0.5))
    x, _ = positions(labels.shape)
    cx = rec.centres(rec.image(labels))[3][0] / 5
    d = per_label(np.abs(x - cx), labels, ndimage.minimum)
    np.testing.assert_allclose(got, minmax(np.exp(-d / 0.5)), rtol=1e-6)


def test_foreground_feature_prior_equals_a_model(lib, rec, scene):
    labels, feats, saliency = scene
    L, S, M = rec.image(labels), rec.image(saliency), rec.mimage(feats)
    T = lib.vekOtsu(S)
    s = (saliency.astype(np.float32) - saliency.min()) / np.float32(saliency.max() - saliency.min())
    F = saliency >= T
    w = np.sqrt(((feats[F] - s[F][:, None].astype(np.float64)) ** 2).sum(axis=0)) / F.sum()
    w = 2 * (w - w.min()) / (max(0.0, w.max()) - w.min()) - 1
    v = per_label((feats.astype(np.float64) * w).sum(axis=-1), labels) / feats.shape[-1]
    expect = np.exp(-minmax(v, start=-np.finfo(np.float32).max) / 0.05)
    sal = lib.vekForegroundFeatureDistanceSaliencyPrior(L, S, M, 0.05)
    assert not sal.contents.superpixel_labels
    np.testing.assert_allclose(rec.saliency(sal), expect, rtol=1e-4)


def test_builders_refer_to_their_labels_as_listed(lib, rec, scene):
    labels, feats, saliency = scene
    L, S, M = rec.image(labels), rec.image(saliency), rec.mimage(feats)
    addr = ctypes.addressof(L.contents)
    with_labels = [lib.vekSaliencyPriorFromImage(L, S), lib.vekImageCenterSaliencyPrior(L, 0.1),
                   lib.vekFocusPrior(L, M, 0.1), lib.vekForegroundDistanceSaliencyPrior(L, S, 0.1),
                   lib.vekImageScribbleDistanceSaliencyPrior(L, None, 0.1),
                   lib.vekEllipseMatchingSaliencyPrior(L, 10, 3000, 0.1)]
    without = [lib.vekFocusXRayPrior(L, M, 0.1, 1.0), lib.vekForegroundFeatureDistanceSaliencyPrior(L, S, M, 0.1)]
    for sal in with_labels:
        assert ctypes.addressof(sal.contents.superpixel_labels.contents) == addr
        rec.saliency(sal)
    for sal in without:
        assert not sal.contents.superpixel_labels
        rec.saliency(sal)


# ---- Tensor scale -------------------------------------------------------------------------------

def tensor_model(E, centres, npairs):
    """Steps 3b to 4 of the tensor scale over a squared distance map E (y, x), per centre."""
    ys, xs = E.shape

    def dist(x, y):
        return int(math.sqrt(E[y, x])) if 0 <= x < xs and 0 <= y < ys else 0

    step, theta, dirs = np.float32(math.pi / npairs), np.float32(0), []
    for k in range(npairs):
        if k > 0:
            theta = np.float32(theta + step)
        dirs.append((math.cos(float(theta)), math.sin(float(theta))))
    out = {k: [] for k in sc.TS_FLOATS + ("focus_a", "focus_b")}
    for cx, cy in centres:
        r = dist(cx, cy)
        S1 = S2 = 0.0
        pts = []
        for cs, sn in dirs:
            t, sp, sm = r, 0, 0
            while True:
                ax, ay, tx, ty = cx + 0.5, cy + 0.5, t * cs, t * sn
                if sp == 0:
                    sp = dist(int(ax + tx), int(ay + ty))
                    if sp == 0:
                        break
                if sm == 0:
                    sm = dist(int(ax - tx), int(ay - ty))
                    if sm == 0:
                        break
                m = min(sp, sm)
                sp, sm, t = sp - m, sm - m, t + m
            M, Lv = t * cs, t * sn
            pts.append((M, -Lv))
            S1 -= M * Lv
            S2 += Lv * Lv - M * M
        if S2 == 0.0:
            phi = math.pi / 4 if S1 > 0 else -math.pi / 4
        else:
            p = math.atan(2 * S1 / S2)
            if S1 < 0 and p < 0:
                phi = (p + math.pi) / 2
            elif S1 > 0 and p > 0:
                phi = (p - math.pi) / 2
            elif p == 0 and S2 > 0:
                phi = math.pi / 2
            else:
                phi = p / 2
        Ec = np.float32(E[cy, cx])
        b2 = float(np.float32(Ec + np.float32(1e-6)))
        b = float(np.sqrt(Ec))
        sphi, cphi = math.sin(phi), math.cos(phi)
        total = weight = 0.0
        for x, y in pts:
            u = x * sphi + y * cphi
            if u * u >= b2:
                continue
            w = x * cphi - y * sphi
            q = w * w * b2 / (b2 - u * u)
            if q >= b2:
                weight += b - abs(u)
                total += q * (b - abs(u))
        a2 = total / weight if weight > 0 else b2
        rad = 1.0 - b2 / a2
        a = math.sqrt(a2)
        phi2 = phi + math.pi if phi < 0 else phi
        orient = np.float32(0 if phi2 > math.pi else math.pi - phi2)
        f = math.sqrt(max(a2 - b2, 0.0))
        fx, fy = int(math.cos(float(orient)) * f), int(-math.sin(float(orient)) * f)
        out["anisotropy"].append(math.sqrt(rad) if rad >= 0 else 0.0)
        out["orientation"].append(orient)
        out["minor_axis"].append(b)
        out["major_axis"].append(a)
        out["area"].append(a * math.pi * b)
        out["focus_a"].append((cx + fx, cy + fy))
        out["focus_b"].append((cx - fx, cy - fy))
    return {k: np.array(v, dtype=np.float32 if k in sc.TS_FLOATS else np.int64) for k, v in out.items()}


@pytest.mark.parametrize("npairs", [1, 8, 24])
def test_tensor_scale_equals_a_model_of_its_line_sampling(lib, rec, npairs):
    labels = slic_labels((40, 48), 20, 3)
    L = rec.image(labels)
    A = lib.vekCircular(1.0)
    E = rec.array(lib.vekEuclDistTrans(L, A, 0, None, None, None), labels.shape)
    lib.vekDestroyAdjRel(ctypes.byref(A))
    centres = rec.centres(L)[1:]
    # Sizes above every superpixel: no hole filling, the whole label image's distances.
    got = rec.tensor_scale(lib.vekSuperpixelToTensorScale(L, npairs, 100000, 200000))
    expect = tensor_model(E, centres, npairs)
    for k in expect:
        np.testing.assert_array_equal(got[k], expect[k], err_msg=k)
    assert (got["major_axis"] >= got["minor_axis"]).all()


def test_ellipse_prior_equals_a_model_fed_the_tensor_scale(lib, rec):
    labels = slic_labels((60, 70), 12, 4)
    L = rec.image(labels)
    for lo, hi in ((100, 600), (0, 100000), (100000, 200000)):
        ts = rec.tensor_scale(lib.vekSuperpixelToTensorScale(L, 20, lo, hi))
        yy, xx = np.mgrid[0:labels.shape[0], 0:labels.shape[1]].astype(np.float32)
        i = labels - 1
        fa, fb = ts["focus_a"][i].astype(np.float32), ts["focus_b"][i].astype(np.float32)
        d = (np.sqrt((xx - fa[..., 0]) ** 2 + (yy - fa[..., 1]) ** 2)
             + np.sqrt((xx - fb[..., 0]) ** 2 + (yy - fb[..., 1]) ** 2))
        share = per_label((d <= 2 * ts["major_axis"][i]).astype(float), labels)
        area = ts["area"]
        ok = (area >= np.float32(lo)) & (area <= np.float32(hi))
        v = np.exp(share / 0.1)
        v[~ok] = v[ok].min() if ok.any() else np.finfo(np.float32).max
        got = rec.saliency(lib.vekEllipseMatchingSaliencyPrior(L, lo, hi, 0.1))
        np.testing.assert_allclose(got, minmax(v), rtol=1e-5, atol=1e-6)


# ---- Through the module -------------------------------------------------------------------------

INT_FIELDS = ("itself_iterations", "number_superpixels", "obj_seeds_number", "oisf_iterations",
              "integration_iteration", "enhancement_type")
FLOAT_FIELDS = ("oisf_gamma", "oisf_beta", "oisf_alpha", "oisf_dist_penalty", "superpixel_increase_ratio",
                "query_importance", "normalization_value", "integration_lambda")


def priors_of(params):
    copy = params.prior_params
    return struct.unpack("8f", ctypes.string_at(int(copy), 32))


def test_itself_parameter_sets_through_the_module():
    u2 = pyvek.InitializeITSELFParametersByDefaultU2Net()
    assert (u2.itself_iterations, u2.number_superpixels, u2.obj_seeds_number, u2.oisf_iterations,
            u2.integration_iteration, u2.enhancement_type) == (12, 2500, 10, 5, 1, 1)
    assert u2.oisf_gamma == 10.0 and u2.oisf_beta == 12.0
    assert u2.oisf_alpha == pytest.approx(0.8) and u2.integration_lambda == pytest.approx(1e-4)
    assert priors_of(u2) == pytest.approx((0, 0, 0, 0, 0.2, 0.02, 0.02, 0.05))
    scr = pyvek.InitializeITSELFParametersByDefaultScribbles()
    assert (scr.number_superpixels, scr.obj_seeds_number, scr.oisf_gamma, scr.enhancement_type) == (2400, 10, 1.0, 2)
    assert priors_of(scr) == (0.0,) * 8
    # The embedded priors are written by copy.
    scr.prior_params = u2.prior_params
    assert priors_of(scr) == priors_of(u2)
    p = pyvek.ITSELFParameters()
    for name in INT_FIELDS + FLOAT_FIELDS:
        assert getattr(p, name) == 0
        setattr(p, name, 3)
        assert getattr(p, name) == 3


@pytest.mark.parametrize("name, value, field, expected", [
    ("number_superpixels", 1234.9, "number_superpixels", 1234),
    ("number_superpixels", -2.9, "number_superpixels", -2),
    ("Number_superpixels", 7.0, "number_superpixels", 2500),
    ("number_superpixels ", 7.0, "number_superpixels", 2500),
    ("prior_params.focus_variance", 7.0, "number_superpixels", 2500),
    ("oisf_beta", 2.5, "oisf_beta", 2.5),
    ("enhancement_type", 3.99, "enhancement_type", 3),
])
def test_set_param_through_the_module(name, value, field, expected):
    p = pyvek.InitializeITSELFParametersByDefaultU2Net()
    before = priors_of(p)
    pyvek.ITSELFParametersSetParam(p, name, value)
    assert getattr(p, field) == expected
    assert priors_of(p) == before


def test_filter_by_ellipse_matching_through_the_module():
    ys, xs = 60, 80
    yy, xx = np.mgrid[0:ys, 0:xs]
    sal = np.zeros((ys, xs), np.int32)
    sal[((xx - 20) / 14.0) ** 2 + ((yy - 18) / 8.0) ** 2 <= 1] = 200
    sal[40:46, 45:75] = 150
    sal[10:46, 45:51] = 150
    kept = pyvek.FilterSaliencyByEllipseMatching(module_image(sal), 24, 50, 2000, 0.8).AsNumPy()
    np.testing.assert_array_equal(kept, np.where(sal == 200, 200, 0))
    # min_size beyond the ellipse's size keeps nothing.
    none = pyvek.FilterSaliencyByEllipseMatching(module_image(sal), 24, 2000, 3000, 0.8).AsNumPy()
    assert not none.any()
