"""Anomaly screening through the module: registration-error maps against NumPy, the mean error map
against a float32 model over files, attenuation weights against a NumPy model over the library's own
interior distance map, weighted errors and supervoxel pruning against bincount means. Volumes cross
as (z, y, x) arrays."""
import textwrap

import numpy as np
import pytest

import pyvek
from brain_heads import module_image
from conftest import run_python

RNG = np.random.default_rng(1103)


def test_error_maps_equal_numpy():
    v = RNG.integers(0, 300, size=(5, 6, 7)).astype(np.int32)
    t = RNG.integers(0, 300, size=v.shape).astype(np.int32)
    bias = RNG.integers(0, 80, size=v.shape).astype(np.int32)
    err = np.abs(v - t)
    assert (pyvek.RegErrorMagnitude(module_image(v), module_image(t), None).AsNumPy() == err).all()
    got = pyvek.RegErrorMagnitude(module_image(v), module_image(t), module_image(bias)).AsNumPy()
    assert (got == np.maximum(0, err - bias)).all()
    assert not pyvek.RegErrorMagnitude(module_image(v), module_image(v), None).AsNumPy().any()


@pytest.mark.parametrize("add_stdev", [False, True])
def test_mean_error_map_equals_a_float32_model(tmp_path, add_stdev):
    vols = [RNG.integers(0, 200, size=(4, 5, 6)).astype(np.int32) for _ in range(3)]
    for i, v in enumerate(vols):
        v[0, 0, 0] = 0  # the reader shifts the minimum to 0: keep it there
        pyvek.WriteImageByExt(module_image(v), str(tmp_path / f"vol{i}.nii.gz"))
    files = pyvek.LoadFileSetFromDirBySuffix(str(tmp_path), ".nii.gz", 1)
    tmpl = RNG.integers(0, 200, size=(4, 5, 6)).astype(np.int32)
    n = np.float32(len(vols))
    maps = [np.abs(v - tmpl).astype(np.float32) for v in vols]
    mean = np.zeros(tmpl.shape, np.float32)
    for m in maps:
        mean += m / n
    if add_stdev:
        sd = np.zeros_like(mean)
        for m in maps:
            sd += (m - mean) ** 2
        mean += np.sqrt(sd / n)
    want = np.floor(mean + np.float32(0.5)).astype(np.int32)
    assert (pyvek.MeanRegErrorMagnitude(files, module_image(tmpl), add_stdev).AsNumPy() == want).all()


def two_objects():
    lab = np.zeros((1, 12, 16), np.int32)
    lab[0, 1:10, 1:8] = 1
    lab[0, 2:11, 9:15] = 2
    lab[0, 11, 0] = 3  # one voxel: no interior, maxd 0
    return lab


def weights_model(lab, f, exponent=None):
    edt = pyvek.EuclDistTrans(module_image(lab), None, pyvek.VEK_INTERIOR, None, None, None)[0].AsNumPy()
    maxd = np.zeros(lab.max() + 1, np.float64)
    np.maximum.at(maxd, lab.ravel(), edt.ravel().astype(np.float64))
    denom = maxd[lab]
    r = np.where(denom > 0, edt / np.where(denom > 0, denom, 1), 0).astype(np.float32)
    if exponent is None:
        w = 1.0 - (1.0 - r.astype(np.float64)) * np.float64(np.float32(f))
    else:
        w = 1.0 - (1.0 - r) ** np.float32(exponent) * np.float32(f)
    return np.where(lab > 0, w, 0).astype(np.float32), r


def test_attenuation_weights_equal_a_numpy_model():
    lab = two_objects()
    img = module_image(lab)
    lin = pyvek.ComputeLinearAttenuationWeightsByEDT(img, 0.5).AsNumPy().reshape(lab.shape)
    want, r = weights_model(lab, 0.5)
    np.testing.assert_allclose(lin, want, rtol=0, atol=1e-7)
    inside = lab > 0
    assert np.isfinite(lin).all()
    assert lin[inside].min() == pytest.approx(0.5) and lin[inside].max() == pytest.approx(1.0)
    assert lin[0, 11, 0] == pytest.approx(0.5)  # the object without interior weighs 1 - f
    assert not lin[~inside].any()
    exp1 = pyvek.ComputeExponentialAttenuationWeightsByEDT(img, 0.5, 1.0).AsNumPy().reshape(lab.shape)
    np.testing.assert_allclose(exp1, lin, rtol=0, atol=1e-6)
    exp2 = pyvek.ComputeExponentialAttenuationWeightsByEDT(img, 0.5, 2.0).AsNumPy().reshape(lab.shape)
    np.testing.assert_allclose(exp2, weights_model(lab, 0.5, 2.0)[0], rtol=0, atol=1e-6)
    half = np.isclose(r, 0.5)
    if half.any():
        np.testing.assert_allclose(exp2[half], 0.875, atol=1e-6)


def test_exponent_two_weighs_0875_at_half_depth():
    # A disk of radius 4: its deepest squared distance is 10 and a ring lies at 5, r = 0.5.
    yy, xx = np.indices((11, 11)) - 5
    lab = ((yy ** 2 + xx ** 2) <= 16).astype(np.int32)[None]
    want, r = weights_model(lab, 0.5, 2.0)
    assert np.isclose(r, 0.5).any()
    got = pyvek.ComputeExponentialAttenuationWeightsByEDT(module_image(lab), 0.5, 2.0).AsNumPy().reshape(lab.shape)
    np.testing.assert_allclose(got, want, atol=1e-6)
    np.testing.assert_allclose(got[np.isclose(r, 0.5)], 0.875, atol=1e-6)


def test_weighted_error_truncates_the_weighted_difference():
    lab = two_objects()
    v = RNG.integers(0, 500, size=lab.shape).astype(np.int32)
    t = RNG.integers(0, 500, size=lab.shape).astype(np.int32)
    w = pyvek.ComputeLinearAttenuationWeightsByEDT(module_image(lab), 0.7)
    wn = w.AsNumPy().reshape(lab.shape).astype(np.float32)
    got = pyvek.WeightedRegErrorMagnitude(module_image(v), module_image(t), w).AsNumPy()
    want = (np.abs(v - t).astype(np.float32) * wn).astype(np.int32)
    assert (got == want).all()


def test_pruning_keeps_supervoxels_by_volume_and_bincount_mean():
    sv = RNG.integers(0, 6, size=(3, 5, 6)).astype(np.int32)
    sv[sv == 4] = 0
    sv[0, 0, 0] = 7  # a supervoxel of one voxel
    err = RNG.integers(0, 100, size=sv.shape).astype(np.int32)
    err[0, 0, 0] = 42
    sums = np.bincount(sv.ravel(), weights=err.ravel(), minlength=8)
    counts = np.bincount(sv.ravel(), minlength=8)
    means = np.where(counts > 1, sums / np.maximum(counts, 1), sums)
    for min_vol, min_mean in [(1, 0.0), (2, 0.0), (1, 42.0), (5, 50.0)]:
        keep = (counts >= min_vol) & (means >= min_mean)
        keep[0] = False
        want = np.where(keep[sv], sv, 0)
        got = pyvek.RemoveSVoxelsByVolAndMeanRegError(module_image(sv), module_image(err), min_vol, min_mean).AsNumPy()
        assert (got == want).all(), (min_vol, min_mean)
    kept = pyvek.RemoveSVoxelsByVolAndMeanRegError(module_image(sv), module_image(err), 1, 42.0).AsNumPy()
    assert kept[0, 0, 0] == 7
    assert pyvek.RemoveSVoxelsByVolAndMeanRegError(module_image(sv), module_image(err), 2, 0.0).AsNumPy()[0, 0, 0] == 0


def test_bad_arguments_stop_with_the_library_messages():
    cases = [
        ("pyvek.ComputeLinearAttenuationWeightsByEDT(lab, 0.0)",
         "Maximum Attenuation Factor 0.000000 is out of range (0, 1.0]", "vekComputeLinearAttenuationWeightsByEDT"),
        ("pyvek.ComputeExponentialAttenuationWeightsByEDT(lab, 1.5, 1.0)",
         "Maximum Attenuation Factor 1.500000 is out of range (0, 1.0]",
         "vekComputeExponentialAttenuationWeightsByEDT"),
        ("pyvek.ComputeExponentialAttenuationWeightsByEDT(lab, 0.5, 0.0)", "Exponent 0.000000 <= 0",
         "vekComputeExponentialAttenuationWeightsByEDT"),
        ("pyvek.WeightedRegErrorMagnitude(lab, lab, pyvek.CreateFImage(2, 2, 1))",
         "Different number of voxels between the image: 9 and the weighting map: 4", "vekWeightedRegErrorMagnitude"),
    ]
    for call, message, fn in cases:
        proc = run_python(f"""
            import numpy as np
            import pyvek
            lab = pyvek.CreateImageFromNumPy(np.ones((1, 3, 3), np.int32), True)
            {call}
        """)
        assert proc.returncode == 255, (call, proc.stderr)
        assert message in proc.stderr and fn in proc.stderr, (call, proc.stderr)


def blob_map(shape, centres, value=200, r=2):
    m = np.zeros(shape, np.int32)
    zz, yy, xx = np.indices(shape)
    for (z, y, x) in centres:
        m[(abs(zz - z) <= r) & (abs(yy - y) <= r) & (abs(xx - x) <= r)] = value
        m[z, y, x] = value + 10
    return m


def test_dome_seeds_come_first_then_the_flat_samples(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shape = (1, 24, 24)
    mask = np.zeros(shape, np.int32)
    mask[0, 1:23, 1:23] = 3
    img = blob_map(shape, [(0, 6, 6), (0, 16, 15)])
    img += RNG.integers(0, 5, size=shape).astype(np.int32)
    seeds, domes = pyvek.GridSamplingOnDomes(module_image(img), module_image(mask), 6, 1.0, None)
    seeds = np.asarray(seeds.AsNumPy())
    d = domes.AsNumPy().ravel()
    k = d.max()
    assert k == 2
    flat = img.ravel()
    for lab in range(1, k + 1):
        where = np.flatnonzero(d == lab)
        assert seeds[lab - 1] == where[np.argmax(flat[where])]
    rest = seeds[k:]
    assert len(rest) > 0 and (mask.ravel()[rest] != 0).all() and (d[rest] == 0).all()
    assert (tmp_path / "tmp" / "domes_open_labeled_3.nii.gz").exists()


def test_dome_threshold_is_at_least_one(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shape = (1, 10, 10)
    mask = np.zeros(shape, np.int32)
    mask[0, 2:8, 2:8] = 1
    img = np.zeros(shape, np.int32)
    seeds, domes = pyvek.GridSamplingOnDomes(module_image(img), module_image(mask), 4, 0.0, None)
    assert domes.AsNumPy().max() == 0  # a threshold of 0 would make the whole mask a dome
    s = np.asarray(seeds.AsNumPy())
    assert len(s) > 0 and (mask.ravel()[s] != 0).all()


OBJECTS_SCRIPT = """
import os, sys
import textwrap

import numpy as np
import pyvek
sys.path.insert(0, {tests!r})
from test_brain_anomaly import objects_case
os.chdir({cwd!r})
out = objects_case({form!r})
np.save("out.npy", out)
"""


def objects_case(form):
    rng = np.random.default_rng(7)
    shape = (6, 14, 20)
    lab = np.zeros(shape, np.int32)
    lab[1:5, 2:12, 2:9] = 1
    lab[1:5, 2:12, 11:18] = 2
    img = rng.integers(50, 60, size=shape).astype(np.int32)
    tmpl = img.copy()
    err = blob_map(shape, [(2, 5, 5), (2, 8, 14)], value=120, r=1)
    tmpl = np.maximum(0, img - err)
    mi = lambda a: pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)
    arr = lambda v: pyvek.CreateDblArrayFromNumPy(np.array(v, np.float64))
    alphas, betas = arr([0, 0.5, 0.5]), arr([0, 12, 12])
    thres, dists = arr([0, 1.0, 1.0]), arr([0, 0, 0])
    nseeds = pyvek.CreateIntArrayFromNumPy(np.array([0, 4, 4], np.int32))
    err_img = pyvek.RegErrorMagnitude(mi(img), mi(tmpl), None)
    if form == "errors":
        return pyvek.ISFOnRegErrors(mi(img), err_img, mi(tmpl), mi(lab), alphas, betas, thres, dists, nseeds).AsNumPy()
    if form == "fast":
        return pyvek.ISFOnRegErrorsFast(mi(img), err_img, mi(tmpl), mi(lab), alphas, betas, thres, dists, nseeds).AsNumPy()
    target = None if form == "attention1" else mi(tmpl)
    return pyvek.ISFOnAttentionMap(mi(img), err_img, target, mi(lab), alphas, betas, thres, dists, nseeds).AsNumPy()


@pytest.mark.parametrize("form", ["errors", "fast", "attention1", "attention2"])
def test_objects_get_disjoint_shifted_labels_at_any_thread_count(tmp_path, form):
    import os
    lab = np.zeros((6, 14, 20), np.int32)
    lab[1:5, 2:12, 2:9] = 1
    lab[1:5, 2:12, 11:18] = 2
    results = []
    for threads in ("1", "8"):
        cwd = tmp_path / threads
        cwd.mkdir()
        proc = run_python(OBJECTS_SCRIPT.format(tests=os.path.dirname(__file__), cwd=str(cwd), form=form),
                          env={"OMP_NUM_THREADS": threads})
        assert proc.returncode == 0, proc.stderr
        out = np.load(cwd / "out.npy")
        lines = [l for l in proc.stdout.splitlines() if "==> max" in l]
        assert len(lines) == 2
        m1 = int(lines[0].split("max: ")[1].split(",")[0])
        m2, s2 = (int(x) for x in lines[1].replace(",", "").split()[-3::2])
        assert lines[0].endswith("shift: 0") and s2 == m1
        assert not out[lab == 0].any()
        # Every supervoxel lies in one object, object 1 holds 1..m1 and object 2 m1+1..m1+m2.
        assert set(np.unique(out[lab == 1])) - {0} == set(range(1, m1 + 1))
        assert set(np.unique(out[lab == 2])) - {0} == set(range(m1 + 1, m1 + m2 + 1))
        if form != "fast":
            assert (out[lab != 0] > 0).all()
        else:
            assert m1 >= 1 and m2 >= 1  # each object has one dome
        if form == "errors":
            assert (cwd / "tmp" / "seeds.nii.gz").exists()
        results.append(out)
    if form == "errors":
        assert (tmp_path / "1" / "tmp" / "domes_1.nii.gz").exists() and (tmp_path / "1" / "tmp" / "domes_2.nii.gz").exists()


def test_attention_supervoxels_are_the_per_object_isf_on_the_stacked_bands(tmp_path, monkeypatch):
    """Each object's supervoxels are ISF by root features on the image graph of the object's mask
    over img and target stacked as bands, seeded at the domes of the attention map and a grid on
    the rest; the objects' labels follow one another."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(17)
    shape = (4, 12, 18)
    lab = np.zeros(shape, np.int32)
    lab[:, 1:11, 1:8] = 1
    lab[:, 1:11, 10:17] = 2
    img = rng.integers(50, 60, size=shape).astype(np.int32)
    zz, yy, xx = np.indices(shape)
    target = (40 * ((xx // 3 + yy // 4) % 3) + rng.integers(0, 5, size=shape)).astype(np.int32)
    att = blob_map(shape, [(1, 4, 4), (2, 7, 13)], value=150, r=1)
    mi = lambda a: pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)
    alphas, betas, thres, nseeds = [0, 0.5, 0.25], [0, 12, 6], [0, 1.0, 1.0], [0, 5, 4]
    arrays = (pyvek.CreateDblArrayFromNumPy(np.array(alphas, np.float64)),
              pyvek.CreateDblArrayFromNumPy(np.array(betas, np.float64)),
              pyvek.CreateDblArrayFromNumPy(np.array(thres, np.float64)),
              pyvek.CreateDblArrayFromNumPy(np.zeros(3)),
              pyvek.CreateIntArrayFromNumPy(np.array(nseeds, np.int32)))
    results = {}
    # The grid samplers draw from the process's generator: both runs start from one seed, and the
    # objects of a volume this small are done one after another.
    for with_target in (False, True):
        pyvek.RandomSeed(3)
        got = pyvek.ISFOnAttentionMap(mi(img), mi(att), mi(target) if with_target else None, mi(lab),
                                      *arrays).AsNumPy()
        bands = pyvek.StackGrayImages(2, mi(img), mi(target)) if with_target else pyvek.StackGrayImages(1, mi(img))
        want, shift = np.zeros(shape, np.int32), 0
        pyvek.RandomSeed(3)
        for i in (1, 2):
            mask = pyvek.ExtractObject(mi(lab), i)
            seeds, _ = pyvek.GridSamplingOnDomes(mi(att), mask, nseeds[i], thres[i], None)
            seed_img = np.zeros(lab.size, np.int32)
            seed_img[np.asarray(seeds.AsNumPy())] = 1
            g = pyvek.ExplicitIGraph(bands, mask, None, pyvek.Spheric(1.0))
            pyvek.IGraphISF_Root(g, mi(seed_img.reshape(shape)), alphas[i], betas[i], 5)
            own = np.asarray(pyvek.IGraphLabel(g).AsNumPy()).reshape(shape)
            want[own > 0] = own[own > 0] + shift
            shift += int(own.max())
        np.testing.assert_array_equal(np.asarray(got).reshape(shape), want)
        results[with_target] = want
    # The target band changes the supervoxels.
    assert (results[False] != results[True]).any()


def test_object_argument_errors():
    base = """
        import numpy as np
        import pyvek
        mi = lambda a: pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)
        lab = np.zeros((1, 6, 6), np.int32); lab[0, 1:3, 1:3] = 1; lab[0, 3:5, 3:5] = 2
        img = mi(np.ones((1, 6, 6)))
        d = lambda n: pyvek.CreateDblArrayFromNumPy(np.zeros(n))
        i = lambda n: pyvek.CreateIntArrayFromNumPy(np.zeros(n, np.int32))
    """
    cases = [
        ("pyvek.ISFOnRegErrors(img, img, img, mi(lab), d(2), d(3), d(3), d(3), i(3))",
         "Array of Alpha Factors has a different size from the number of objects", "vekISFOnRegErrors"),
        ("pyvek.ISFOnRegErrorsFast(img, img, img, mi(lab), d(3), d(4), d(3), d(3), i(3))",
         "Array of Beta Factors has a different size from the number of objects", "vekISFOnRegErrorsFast"),
        ("pyvek.ISFOnAttentionMap(img, img, None, mi(lab), d(3), d(3), d(1), d(3), i(3))",
         "Array of Threshold Factors has a different size from the number of objects", "vekISFOnAttentionMap"),
        ("pyvek.ISFOnRegErrors(img, img, img, mi(lab), d(3), d(3), d(3), d(2), i(3))",
         "Array of minimum distances has a different size from the number of objects", "vekISFOnRegErrors"),
        ("pyvek.ISFOnRegErrors(img, img, img, mi(lab), d(3), d(3), d(3), d(3), i(5))",
         "Array of the Number of Seeds on correct regions has a different size from the number of objects",
         "vekISFOnRegErrors"),
        ("pyvek.ISFOnRegErrors(img, img, img, mi(lab * 0), d(1), d(1), d(1), d(1), i(1))",
         "Label image has no object", "vekISFOnRegErrors"),
    ]
    for call, message, fn in cases:
        proc = run_python(textwrap.dedent(base) + call + "\n")
        assert proc.returncode == 255, (call, proc.stderr)
        assert message in proc.stderr and fn in proc.stderr, (call, proc.stderr)


def test_an_object_without_voxels_is_skipped(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    shape = (1, 12, 20)
    lab = np.zeros(shape, np.int32)
    lab[0, 1:11, 1:8] = 1
    lab[0, 1:11, 11:19] = 3  # no voxel of label 2
    img = RNG.integers(10, 20, size=shape).astype(np.int32)
    arr = lambda v: pyvek.CreateDblArrayFromNumPy(np.array(v, np.float64))
    out = pyvek.ISFOnRegErrors(module_image(img), module_image(img), module_image(img), module_image(lab),
                               arr([0, .5, .5, .5]), arr([0, 12, 12, 12]), arr([0, 1, 1, 1]), arr([0, 0, 0, 0]),
                               pyvek.CreateIntArrayFromNumPy(np.array([0, 3, 3, 3], np.int32))).AsNumPy()
    lines = [l for l in capfd.readouterr().out.splitlines() if "==> max" in l]
    out = out.reshape(shape)[0]
    m1 = out[lab[0] == 1].max()
    assert lines[1] == f"obj = 2 ==> max: 0, shift: {m1}"
    assert lines[2].endswith(f"shift: {m1}")
    assert set(np.unique(out[lab[0] == 3])) == set(range(m1 + 1, out.max() + 1))


SHIFT_SCRIPT = """
import os, sys
import numpy as np
import pyvek
sys.path.insert(0, {tests!r})
from test_brain_anomaly import blob_map
os.chdir({cwd!r})
shape = (5, 12, 40)
lab = np.zeros(shape, np.int32)
lab[:, :, 0:18] = 1
lab[:, :, 20:40] = 2
# Two domes in object 1 and three in object 2, each object with one more seed on its flat rest.
err = blob_map(shape, [(2, 3, 4), (2, 8, 12), (2, 3, 23), (2, 8, 29), (2, 3, 35)], value=120, r=1)
img = (np.arange(np.prod(shape)) % 7 + 50).reshape(shape).astype(np.int32)
tmpl = np.maximum(0, img - err)
mi = lambda a: pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)
arr = lambda v: pyvek.CreateDblArrayFromNumPy(np.array(v, np.float64))
nseeds = pyvek.CreateIntArrayFromNumPy(np.array([0, 1, 1], np.int32))
e = pyvek.RegErrorMagnitude(mi(img), mi(tmpl), None)
out = pyvek.ISFOnRegErrors(mi(img), e, mi(tmpl), mi(lab), arr([0, .5, .5]), arr([0, 12, 12]), arr([0, 1, 1]),
                           arr([0, 0, 0]), nseeds).AsNumPy()
np.save("out.npy", out)
np.save("lab.npy", lab)
"""


def test_objects_of_three_and_four_supervoxels_give_labels_1_to_7(tmp_path):
    import os
    # The flat samples come from the shared random sequence: one thread gives the exact result.
    proc = run_python(SHIFT_SCRIPT.format(tests=os.path.dirname(__file__), cwd=str(tmp_path)),
                      env={"OMP_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "obj = 1 ==> max: 3, shift: 0\n" in proc.stdout
    assert "obj = 2 ==> max: 4, shift: 3\n" in proc.stdout
    out, lab = np.load(tmp_path / "out.npy"), np.load(tmp_path / "lab.npy")
    assert set(np.unique(out[lab == 1])) == {1, 2, 3}
    assert set(np.unique(out[lab == 2])) == {4, 5, 6, 7}
    assert not out[lab == 0].any()
