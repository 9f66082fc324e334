"""Hemisphere asymmetries through the module on a synthetic head: the maps against NumPy, the mean
maps against a float32 model over files, hemisphere images, seeds by asymmetries, symmetric
supervoxels and brain sides. Volumes cross as (z, y, x) arrays; the mirror pairs column x with
2 (xsize // 2) - x (brain_mirror), v[:, :, ::-1] for an odd width."""
import numpy as np
import pytest
from scipy import ndimage as ndi

import pyvek
from brain_heads import brain_mirror, module_image, synthetic_head
from conftest import run_python

RNG = np.random.default_rng(1010)


@pytest.mark.parametrize("xs", [9, 10])
def test_asymmetry_and_difference_maps_equal_numpy(xs):
    v = RNG.integers(0, 300, size=(6, 7, xs)).astype(np.int32)
    bias = RNG.integers(0, 60, size=v.shape).astype(np.int32)
    asym = np.abs(v - brain_mirror(v))
    assert (pyvek.BrainAsymMap(module_image(v), None).AsNumPy() == asym).all()
    assert (pyvek.BrainAsymMap(module_image(v), module_image(bias)).AsNumPy() == np.maximum(0, asym - bias)).all()
    head = synthetic_head((14, 20, xs + 14))
    assert not pyvek.BrainAsymMap(module_image(head), None).AsNumPy().any()


def mean_model(maps, add_stdev):
    """The library's float32 accumulation: mean += map / n, then sd += (map - mean)^2, mean += sqrt(sd / n),
    rounded half away from zero."""
    n = np.float32(len(maps))
    mean = np.zeros(maps[0].shape, np.float32)
    for m in maps:
        mean += m.astype(np.float32) / n
    if add_stdev:
        sd = np.zeros_like(mean)
        for m in maps:
            sd += (m.astype(np.float32) - mean) ** 2
        mean += np.sqrt(sd / n)
    return np.floor(mean + np.float32(0.5)).astype(np.int32)


@pytest.mark.parametrize("add_stdev", [False, True])
def test_mean_maps_equal_a_float32_model(tmp_path, add_stdev):
    vols = [RNG.integers(0, 200, size=(5, 6, 8)).astype(np.int32) for _ in range(4)]
    for v in vols:
        v[0, 0, 0] = 0  # the reader shifts the minimum to 0: keep it there
    for i, v in enumerate(vols):
        pyvek.WriteImageByExt(module_image(v), str(tmp_path / f"vol{i}.nii.gz"))
    files = pyvek.LoadFileSetFromDirBySuffix(str(tmp_path), ".nii.gz", 1)
    assert len(files.GetPaths()) == 4
    asym = pyvek.MeanBrainAsymMap(files, add_stdev).AsNumPy()
    assert (asym == mean_model([np.abs(v - brain_mirror(v)) for v in vols], add_stdev)).all()
    tmpl = RNG.integers(0, 200, size=(5, 6, 8)).astype(np.int32)
    diff = pyvek.MeanBrainDiffMap(files, module_image(tmpl), add_stdev).AsNumPy()
    assert (diff == mean_model([np.abs(v - tmpl) for v in vols], add_stdev)).all()


@pytest.mark.parametrize("xs", [5, 6])
def test_hemisphere_images_hold_volume_mirror_and_asymmetry(xs):
    v = RNG.integers(0, 100, size=(3, 4, xs)).astype(np.int32)
    img = module_image(v)
    asym = pyvek.BrainAsymMap(img, None)
    two, three = pyvek.BuildBrainHemisphereMImage(img), pyvek.BuildBrainHemisphereMImageAsym(img, asym)
    assert two.m == 2 and three.m == 3
    got = three.AsNumPy().reshape(3, 4, xs, 3)
    assert (got[..., 0] == v).all()
    assert (got[..., 1] == brain_mirror(v)).all()
    assert (got[..., 2] == np.abs(v - brain_mirror(v))).all()
    assert (two.AsNumPy().reshape(3, 4, xs, 2) == got[..., :2]).all()


def test_brain_sides_keep_one_half():
    assert (pyvek.VEK_RIGHT_BRAIN_SIDE, pyvek.VEK_LEFT_BRAIN_SIDE) == (0, 1)
    v = RNG.integers(1, 50, size=(2, 3, 10)).astype(np.int32)
    right = pyvek.ExtractBrainSide(module_image(v), pyvek.VEK_RIGHT_BRAIN_SIDE).AsNumPy()
    left = pyvek.ExtractBrainSide(module_image(v), pyvek.VEK_LEFT_BRAIN_SIDE).AsNumPy()
    assert (right[:, :, :5] == v[:, :, :5]).all() and not right[:, :, 5:].any()
    assert (left[:, :, 6:] == v[:, :, 6:]).all() and not left[:, :, :6].any()


def test_seeds_start_with_the_maximum_of_each_opened_component():
    asym = np.zeros((10, 14, 18), np.int32)
    mask = np.zeros_like(asym)
    mask[1:-1, 1:-1, 1:-1] = 1
    asym[2:5, 2:5, 2:5] = 40
    asym[3, 4, 3] = 90
    asym[5:8, 8:12, 11:15] = 50
    asym[6, 9, 14] = 80
    asym[8, 12, 16] = 200  # a lone voxel: opened away
    seeds = pyvek.GridSamplingByBrainAsymmetries(module_image(asym), module_image(mask), 12, 0.1).AsNumPy()
    # The peer: components of the asymmetric set opened by a 3x3x3 ball, one seed at each maximum.
    opened = ndi.binary_opening(asym >= 1, structure=ndi.generate_binary_structure(3, 1))
    labels, k = ndi.label(opened, structure=np.ones((3, 3, 3)))
    assert k == 2
    first = [int(np.flatnonzero(np.where(labels == l, asym, -1).ravel() == asym[labels == l].max())[0])
             for l in range(1, k + 1)]
    assert sorted(seeds[:2].tolist()) == sorted(first)
    rest = seeds[2:]
    assert len(rest) > 0 and mask.ravel()[rest].all() and (asym.ravel()[rest] == 0).all()


@pytest.mark.parametrize("xs", [9, 10])
def test_symmetric_supervoxels_obey_the_pair_rule(xs):
    head = synthetic_head((10, 14, xs))
    head[5, 7, 2] += 160
    mask = (head > 0).astype(np.int32)
    isf = pyvek.SymmISF(module_image(head), module_image(mask), 0.5, 12.0, 1.0, 0.0, 6, None).AsNumPy()
    oisf = pyvek.SymmOISF(module_image(head), module_image(mask), 100, 0.5, 12.0, 2.0, None, 1.0).AsNumPy()
    c = xs // 2
    for label in (isf, oisf):
        for x in range(max(0, 2 * c - xs + 1), c):
            assert (label[:, :, x] == label[:, :, 2 * c - x]).all()
        assert (label[mask > 0] > 0).all()
        assert len(np.unique(label)) > 2


def test_mismatched_bias_stops_with_the_domain_error():
    proc = run_python("""
        import numpy as np, pyvek
        a = pyvek.CreateImageFromNumPy(np.zeros((3, 4, 5), np.int32), True)
        b = pyvek.CreateImageFromNumPy(np.zeros((3, 4, 6), np.int32), True)
        pyvek.BrainAsymMap(a, b)
    """)
    assert proc.returncode == 255
    assert "Error in vekBrainAsymMap" in proc.stderr
