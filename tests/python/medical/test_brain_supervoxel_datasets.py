"""Supervoxel feature data sets through the module: one data set per supervoxel whose samples are
the training volumes (files in set order) and the test volume last. Histograms are checked against
NumPy bincount models, the other descriptors against the library's own per-label descriptors of
each volume; reference tables and archives are read back. Volumes cross as (z, y, x) arrays and are
stored as NIfTI files whose smallest value is 0 (the reader shifts the minimum to 0)."""
import gc
import os
import textwrap

import numpy as np
import pytest

import pyvek
from brain_heads import brain_mirror, module_image
from conftest import run_python

RNG = np.random.default_rng(10104)
SHAPE = (4, 6, 10)


def volume(top=6000, shape=SHAPE):
    v = RNG.integers(0, top, size=shape).astype(np.int32)
    v.flat[0] = 0
    return v


def write_set(directory, arrays, stem="vol"):
    """Writes the arrays as NIfTI files in order and returns the file set and its paths."""
    os.makedirs(directory, exist_ok=True)
    for i, a in enumerate(arrays):
        pyvek.WriteImageByExt(module_image(a), os.path.join(str(directory), f"{stem}{i:02d}.nii.gz"))
    files = pyvek.LoadFileSetFromDirBySuffix(str(directory), ".nii.gz", 1)
    paths = files.GetPaths()
    assert [os.path.basename(p) for p in paths] == [f"{stem}{i:02d}.nii.gz" for i in range(len(arrays))]
    return files, paths


def five_labels(shape=SHAPE):
    """Labels 1..5 in blocks of columns, row 0 left as background."""
    lab = np.zeros(shape, np.int32)
    lab[:, 1:, :] = 1 + np.arange(shape[2]) * 5 // shape[2]
    return lab


def hist_model(values, labels, l, n_bins, top=4095):
    """Normalised histogram of label l: bin floor(min(v, top) / ((top + 1) / n_bins))."""
    v = np.minimum(values[labels == l], top)
    bins = np.minimum((v // ((top + 1) / n_bins)).astype(np.int64), n_bins - 1)
    return np.bincount(bins, minlength=n_bins) / v.size


def rows_of(datasets, l):
    return datasets[l].GetData()


@pytest.mark.parametrize("member", ["ExtractSupervoxelHistRegErrorsFeats", "ExtractSupervoxelAttentionMapFeats"])
def test_histogram_members_equal_bincount_per_label(tmp_path, member):
    lab = five_labels()
    train = [volume() for _ in range(10)]
    files, _ = write_set(tmp_path / "train", train)
    test = volume()
    count = pyvek.CreateIntArray(1)
    Z = getattr(pyvek, member)(module_image(test), module_image(lab), files, 48, count.val)
    assert count.AsNumPy()[0] == 5 and len(Z) == 6 and Z[0] is None
    for l in range(1, 6):
        assert Z[l].nsamples == 11 and Z[l].nfeats == 48
        got = rows_of(Z, l)
        want = np.array([hist_model(v, lab, l, 48) for v in train + [test]])
        np.testing.assert_allclose(got, want, rtol=1e-6)
        # Values above 4095 count in the last bin: every histogram sums to 1.
        np.testing.assert_allclose(got.sum(axis=1), 1.0, rtol=1e-5)


def descriptor_rows(kind, img, lab, n_bins):
    """The library's own per-label descriptor of one volume, as the data sets' rows."""
    if kind == "BIC":
        return pyvek.ExtractBICForLabels(img, lab, n_bins).AsNumPy()
    if kind == "LBP":
        return pyvek.Extract3DLBPTOPFeatsForLabels(img, lab, n_bins, True).AsNumPy()
    return pyvek.ExtractVLBPFeatsForLabels(img, lab, n_bins, True).AsNumPy()


@pytest.mark.parametrize("kind, n_bins, nfeats", [("BIC", 4, 8), ("LBP", 16, 48), ("VLBP", 32, 32)])
def test_texture_members_equal_the_per_label_descriptors(tmp_path, monkeypatch, kind, n_bins, nfeats):
    monkeypatch.chdir(tmp_path)
    lab = five_labels()
    train = [volume(300) for _ in range(4)]
    files, _ = write_set(tmp_path / "train", train)
    test = volume(300)
    Z = getattr(pyvek, f"ExtractSupervoxel{kind}Feats")(module_image(test), module_image(lab), files, n_bins, None)
    assert len(Z) == 6 and Z[0] is None
    want = [descriptor_rows(kind, module_image(v), module_image(lab), n_bins) for v in train + [test]]
    for l in range(1, 6):
        assert Z[l].nfeats == nfeats
        np.testing.assert_array_equal(rows_of(Z, l), np.array([w[l] for w in want]))
    if kind == "VLBP":
        # The shared code image is written one worker at a time and holds the test volume's codes,
        # described last.
        os.rename("tmp/vlbp.nii.gz", "left.nii.gz")
        descriptor_rows(kind, module_image(test), module_image(lab), n_bins)
        left = pyvek.ReadImageByExt("left.nii.gz").AsNumPy()
        assert (left == pyvek.ReadImageByExt("tmp/vlbp.nii.gz").AsNumPy()).all()


def test_texture_member_puts_the_attention_histogram_before_the_vlbp(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    lab = five_labels()
    vols, maps = [volume(300) for _ in range(3)], [volume() for _ in range(3)]
    files, paths = write_set(tmp_path / "vols", vols)
    att_files, att_paths = write_set(tmp_path / "maps", maps, stem="map")
    test, test_map = volume(300), volume()
    Z = pyvek.ExtractSupervoxelTextureFeats(module_image(test), module_image(test_map), module_image(lab), files,
                                            att_files, 16, None)
    out = capfd.readouterr().out
    assert f"[1] {paths[1]}\n{att_paths[1]}\n\n" in out and out.count("vekSupervoxelTextureFeats\n") == 4
    for l in range(1, 6):
        want = [np.concatenate([hist_model(m, lab, l, 16), descriptor_rows("VLBP", module_image(v),
                                                                            module_image(lab), 16)[l]])
                for v, m in zip(vols + [test], maps + [test_map])]
        np.testing.assert_allclose(rows_of(Z, l), np.array(want), rtol=1e-6)


def test_band_member_histograms_each_rescaled_band(tmp_path, capfd):
    lab = five_labels()
    mimgs = [RNG.random(SHAPE + (3,), dtype=np.float32) * 50 for _ in range(3)]
    os.makedirs(tmp_path / "bands")
    for i, m in enumerate(mimgs):
        np.save(tmp_path / "bands" / f"b{i}.npy", m)
    files = pyvek.LoadFileSetFromDirBySuffix(str(tmp_path / "bands"), ".npy", 1)
    test_path = tmp_path / "test.npy"
    np.save(test_path, RNG.random(SHAPE + (3,), dtype=np.float32))
    test = pyvek.ReadMImageFromNumPy(str(test_path))
    Z = pyvek.ExtractSupervoxelBandHistFeats(test, module_image(lab), files, 8, None)
    assert "\tTrain: 2/2\n" in capfd.readouterr().out
    loaded = [pyvek.ReadMImageFromNumPy(p) for p in files.GetPaths()] + [test]
    bands = [[pyvek.MImageToImage(m, 4095, b).AsNumPy() for b in range(3)] for m in loaded]
    for l in range(1, 6):
        assert Z[l].nfeats == 24
        want = [np.concatenate([hist_model(b, lab, l, 8) for b in bs]) for bs in bands]
        np.testing.assert_allclose(rows_of(Z, l), np.array(want), rtol=1e-6)


def test_dilation_member_histograms_errors_inside_the_dilated_supervoxel(tmp_path):
    shape = (5, 9, 12)
    lab = np.zeros(shape, np.int32)
    lab[1:3, 1:4, 1:5] = 1
    lab[2:4, 5:8, 2:6] = 2
    lab[1:4, 2:7, 8:11] = 4
    tmpl = volume(3000, shape)
    train = [volume(8000, shape) for _ in range(3)]
    files, _ = write_set(tmp_path / "train", train)
    test, bias = volume(8000, shape), RNG.integers(0, 500, size=shape).astype(np.int32)
    Z = pyvek.ExtractSupervoxelHistRegErrorsFeatsDilation(module_image(test), module_image(lab), files,
                                                          module_image(tmpl), 16, 1.5, module_image(bias), None)
    assert len(Z) == 5 and Z[0] is None and Z[3] is None
    errors = [np.abs(v - tmpl) for v in train] + [np.maximum(0, np.abs(test - tmpl) - bias)]
    for l in (1, 2, 4):
        # The whole-volume dilation of the supervoxel, as the library's own morphology gives it.
        grown, _ = pyvek.DilateBin(pyvek.ExtractObject(module_image(lab), l), None, 1.5)
        inside = (grown.AsNumPy() != 0).astype(np.int32)
        assert inside.sum() > (lab == l).sum()
        want = [hist_model(e, inside, 1, 16) for e in errors]
        np.testing.assert_allclose(rows_of(Z, l), np.array(want), rtol=1e-6)


def mirror_asym(v):
    return np.abs(v - brain_mirror(v))


def test_asymmetry_members_describe_the_right_side(tmp_path):
    shape = (4, 6, 10)
    sym = np.zeros(shape, np.int32)
    sym[:, 1:3, 1:4] = 1
    sym[:, 3:6, 0:5] = 2
    sym[..., 5:] = sym[..., 4::-1]  # mirrored labels on the left side (columns from xsize / 2 on)
    right = sym.copy()
    right[..., 5:] = 0
    train = [volume(400, shape) for _ in range(3)]
    files, _ = write_set(tmp_path / "train", train)
    test, normal = volume(400, shape), RNG.integers(0, 40, size=shape).astype(np.int32)
    count = pyvek.CreateIntArray(1)
    Z = pyvek.ExtractSupervoxelHAAFeats(module_image(test), module_image(sym), files, 8, module_image(normal),
                                        count.val)
    assert count.AsNumPy()[0] == 2 and len(Z) == 3
    top = int(test.max())
    maps = [mirror_asym(v) for v in train] + [np.maximum(0, mirror_asym(test) - normal)]
    for l in (1, 2):
        np.testing.assert_allclose(rows_of(Z, l), np.array([hist_model(m, right, l, 8, top) for m in maps]),
                                   rtol=1e-6)
    B = pyvek.ExtractSupervoxelBICAsymmFeats(module_image(test), module_image(sym), files, 4, None, None)
    maps[-1] = mirror_asym(test)
    want = [pyvek.ExtractBICForLabels(module_image(m), module_image(right), 4).AsNumPy() for m in maps]
    for l in (1, 2):
        np.testing.assert_array_equal(rows_of(B, l), np.array([w[l] for w in want]))
    # Supervoxels on the left side only: nothing on the right, no data set.
    left_only = sym.copy()
    left_only[..., :6] = 0
    assert pyvek.ExtractSupervoxelHAAFeats(module_image(test), module_image(left_only), files, 8, None,
                                           count.val) == [None]
    assert count.AsNumPy()[0] == 0


def test_reference_tables_and_archives_round_trip(tmp_path):
    lab = np.zeros((2, 4, 6), np.int32)
    lab.flat[1:13] = np.arange(1, 13)
    train = [volume(500, lab.shape) for _ in range(2)]
    files, paths = write_set(tmp_path / "train", train)
    Z = pyvek.ExtractSupervoxelHistRegErrorsFeats(module_image(volume(500, lab.shape)), module_image(lab), files, 4,
                                                  None)
    assert len(Z) == 13
    pyvek.BuildRefDataSupervoxelDataSets(Z, 12, "/data/test.nii.gz", "/data/svoxels.nii.gz", files)
    assert Z[7].GetRefData() == [[paths[0], "/data/svoxels.nii.gz", "7"], [paths[1], "/data/svoxels.nii.gz", "7"],
                                 ["/data/test.nii.gz", "/data/svoxels.nii.gz", "7"]]
    assert list(Z[7].GetIds()) == [0, 1, 2]
    # Building them again replaces each table, which the library releases: a view of the former one
    # refuses further use.
    table, rows = Z[7].ref_data, Z[7].GetRefData()
    pyvek.BuildRefDataSupervoxelDataSets(Z, 12, "/data/test.nii.gz", "/data/svoxels.nii.gz", files)
    with pytest.raises(ValueError, match=r"^stale reference: its 'void \*' was released"):
        int(table)
    assert Z[7].GetRefData() == rows
    out = tmp_path / "sets" / "deeper"
    pyvek.WriteSupervoxelDataSets(Z, 12, str(out))
    assert sorted(os.listdir(out)) == [f"supervoxel_{l:04d}.zip" for l in range(1, 13)]
    for l in range(1, 13):
        back = pyvek.ReadDataSet(str(out / f"supervoxel_{l:04d}.zip"))
        np.testing.assert_array_equal(back.GetData(), Z[l].GetData())
        assert back.GetRefData() == Z[l].GetRefData()


def test_lists_own_their_data_sets(tmp_path):
    lab = np.zeros((2, 3, 4), np.int32)
    lab[0, 0, :3] = [1, 2, 4]
    files, _ = write_set(tmp_path / "train", [volume(50, lab.shape)])
    v = volume(50, lab.shape)
    Z = pyvek.ExtractSupervoxelHistRegErrorsFeatsDilation(module_image(v), module_image(lab), files, module_image(v),
                                                          4, 1.0, None, None)
    kept = Z[4]
    del Z
    gc.collect()
    assert kept.GetData().shape == (2, 4)
    # The functions that take such a list refuse what could make two owners or read past its end.
    with pytest.raises(ValueError, match="listed twice"):
        pyvek.WriteSupervoxelDataSets([None, kept, kept], 2, str(tmp_path / "w"))
    with pytest.raises(IndexError, match="need 4 entries"):
        pyvek.WriteSupervoxelDataSets([None, kept], 3, str(tmp_path / "w"))
    with pytest.raises(TypeError):
        pyvek.WriteSupervoxelDataSets([None, 3], 1, str(tmp_path / "w"))
    with pytest.raises(TypeError):
        pyvek.BuildRefDataSupervoxelDataSets(kept, 1, "a", "b", files)
    pyvek.WriteSupervoxelDataSets((None, None, kept), 2, str(tmp_path / "w"))
    assert os.listdir(tmp_path / "w") == ["supervoxel_0002.zip"]


def test_bad_input_stops_with_the_library_messages(tmp_path):
    lab = np.ones(SHAPE, np.int32)
    files, _ = write_set(tmp_path / "train", [volume(50), volume(50)])
    np.save(tmp_path / "two.npy", np.ones(SHAPE + (2,), np.float32))
    base = f"""
        import numpy as np, pyvek
        mi = lambda a: pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)
        files = pyvek.LoadFileSetFromDirBySuffix({str(tmp_path / 'train')!r}, ".nii.gz", 1)
        img, lab = mi(np.ones({SHAPE})), mi(np.ones({SHAPE}))
    """
    one = f"pyvek.LoadFileSetFromDirBySuffix({str(tmp_path)!r}, '.npy', 1)"
    cases = [
        (f"pyvek.ExtractSupervoxelTextureFeats(img, img, lab, files, {one}, 4, None)",
         "vekExtractSupervoxelTextureFeats", "Different number of tran images 2 and train attention maps 1"),
        ("Z = [None, pyvek.CreateDataSet(2, 4)]\npyvek.BuildRefDataSupervoxelDataSets(Z, 1, 't', 's', files)",
         "vekBuildRefDataSupervoxelDataSets",
         "Number of samples for Supervoxel DataSet [1] is != from the number of training samples + 1 ==> 2 ! 3"),
        ("Z = [None, pyvek.CreateDataSet(3, 4)]\npyvek.BuildRefDataSupervoxelDataSets(Z, 1, 'a,b.nii.gz', 's', files)",
         "vekBuildRefDataSupervoxelDataSets",
         "Path a,b.nii.gz cannot be stored in a reference table: it holds ',' or a line break"),
        (f"m = pyvek.CreateMImage({SHAPE[2]}, {SHAPE[1]}, {SHAPE[0]}, 3)\n"
         f"pyvek.ExtractSupervoxelBandHistFeats(m, lab, {one}, 4, None)",
         "vekExtractSupervoxelBandHistFeats", f"Multiband image {tmp_path / 'two.npy'} has domain 10 x 6 x 4 and 2 "
         "bands, unlike 10 x 6 x 4 and 3 bands of the test image"),
    ]
    for call, fn, message in cases:
        proc = run_python(textwrap.dedent(base) + call + "\n")
        assert proc.returncode == 255, (call, proc.stderr)
        assert f"Error in {fn}: \n{message}" in proc.stderr, (call, proc.stderr)
