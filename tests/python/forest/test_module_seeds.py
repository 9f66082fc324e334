"""Seeds, border sets, image forests and the watershed through the module, against NumPy
references."""

import numpy as np
import pytest
from skimage.segmentation import watershed as sk_watershed

import pyvek
from forest_model import seeded_forest
from module_arrays import pairs

LABEL = np.array([[0, 0, 0, 0, 0, 0],
                  [0, 3, 3, 0, 0, 0],
                  [0, 3, 3, 5, 5, 0],
                  [0, 0, 0, 5, 5, 5],
                  [2, 0, 0, 0, 0, 0]], dtype=np.int32)
SHIFTS = [(-1, 0), (1, 0), (0, -1), (0, 1)]


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), False)


def set_elements(s):
    return sorted(s.AsNumPy().tolist()) if s is not None else []


def differs_from_a_neighbour(values, outside):
    """Voxels with a 4-neighbour of another value; a neighbour outside the image counts when
    outside is true."""
    padded = np.pad(values, 1, constant_values=-1)
    found = np.zeros(values.shape, bool)
    for dy, dx in SHIFTS:
        nb = padded[1 + dy:1 + dy + values.shape[0], 1 + dx:1 + dx + values.shape[1]]
        found |= (nb != values) & ((nb != -1) | outside)
    return found


def test_border_sets_match_the_reference():
    label = image(LABEL)
    obj = (LABEL != 0) & differs_from_a_neighbour(LABEL, True)
    bkg = (LABEL == 0) & differs_from_a_neighbour(LABEL, False)
    for A in (None, pyvek.Circular(1.0)):
        assert set_elements(pyvek.ObjectBorderSet(label, A)) == np.flatnonzero(obj).tolist()
        assert set_elements(pyvek.BackgroundBorderSet(label, A)) == np.flatnonzero(bkg).tolist()
    count = pyvek.CreateIntArray(1)
    bmap = pyvek.ObjectBorderBitMap(label, pyvek.Circular(1.0), count.val)
    assert count.AsNumPy()[0] == obj.sum()
    assert [i for i in range(LABEL.size) if pyvek.BMapValue(bmap, i)] == np.flatnonzero(obj).tolist()
    multi = pyvek.MultiObjectBorderLabeledSet(label, pyvek.Circular(1.0))
    assert sorted(pairs(multi)) == [(int(p), int(LABEL.flat[p])) for p in np.flatnonzero(obj)]
    inner = (LABEL != 0) & differs_from_a_neighbour(LABEL, False)
    np.testing.assert_array_equal(pyvek.ObjectBorders(label, None, True, True).AsNumPy(), np.where(obj, LABEL, 0))
    np.testing.assert_array_equal(pyvek.ObjectBorders(label, None, True, False).AsNumPy(), np.where(inner, LABEL, 0))
    # Without their labels the same voxels hold 1.
    np.testing.assert_array_equal(pyvek.ObjectBorders(label, None, False, True).AsNumPy(), obj.astype(np.int32))


def test_image_border_sets():
    img = image(np.zeros((4, 5)))
    frame = np.ones((4, 5), bool)
    frame[1:-1, 1:-1] = False
    assert set_elements(pyvek.ImageBorderSet(img)) == np.flatnonzero(frame).tolist()
    labelled = pairs(pyvek.ImageBorderLabeledSet(img))
    assert sorted(e for e, _ in labelled) == np.flatnonzero(frame).tolist() and {lab for _, lab in labelled} == {0}


def test_masks_sets_lists_and_arrays():
    mask = (LABEL > 0).astype(np.int32)
    nonzero = np.flatnonzero(mask).tolist()
    result = pyvek.MaskImageToSet(image(mask), None)
    assert len(result) == 1 and set_elements(result[0]) == nonzero
    start = pyvek.CreateSetFromList([0])
    grown = pyvek.MaskImageToSet(image(mask), start)
    assert set_elements(grown[0]) == sorted([0] + nonzero)
    np.testing.assert_array_equal(pyvek.MaskImageFromSet(result[0], 6, 5, 1).AsNumPy(), mask)
    for fill, source, value in [(pyvek.SetToImage, pyvek.ObjectToSet(image(LABEL)), 4),
                                (pyvek.ListToImage, pyvek.MaskToList(image(mask)), 7),
                                (pyvek.IntArrayToImage, pyvek.MaskToIntArray(image(mask)), 9)]:
        target = image(np.zeros_like(LABEL))
        fill(source, target, value)
        np.testing.assert_array_equal(target.AsNumPy(), mask * value)
    # ObjectsToList lists the values of the object voxels: written as indices they mark 2, 3 and 5.
    target = image(np.zeros(8, np.int32).reshape(1, 8))
    pyvek.ListToImage(pyvek.ObjectsToList(image(LABEL)), target, 1)
    assert np.flatnonzero(target.AsNumPy()).tolist() == [2, 3, 5]


def test_labelled_sets_from_and_to_images():
    label = image(LABEL)
    expected = sorted((int(p), int(LABEL.flat[p])) for p in np.flatnonzero(LABEL))
    assert sorted(pairs(pyvek.ObjectToLabeledSet(label))) == expected
    assert sorted(pairs(pyvek.RegionsToLabeledSet(label, True))) == [(p, v - 1) for p, v in expected]
    assert sorted(pairs(pyvek.RegionsToLabeledSet(label, False))) == expected
    assert sorted(pairs(pyvek.LabeledSetFromSeedImage(label, True))) == [(p, v - 1) for p, v in expected]
    model = np.array([[0, 255, 128], [255, 0, 7]], dtype=np.int32)
    assert sorted(pairs(pyvek.FuzzyModelToLabeledSet(image(model)))) == [(0, 0), (1, 1), (3, 1), (4, 0)]

    seeds = pyvek.CreateLabeledSetFromCoord(np.array([1, 7, 20], np.int32), np.array([0, 4, 2], np.int32))
    seed_img = pyvek.SeedImageFromLabeledSet(seeds, label)
    expected_img = np.full(LABEL.shape, -1, np.int32)
    expected_img.flat[[1, 7, 20]] = [0, 4, 2]
    np.testing.assert_array_equal(seed_img.AsNumPy(), expected_img)
    target = image(np.zeros_like(LABEL))
    pyvek.LabeledSetToImage(seeds, target, True)
    np.testing.assert_array_equal(target.AsNumPy(), np.where(expected_img >= 0, expected_img + 1, 0))

    marker = image(np.arange(LABEL.size).reshape(LABEL.shape) * 10)
    handicap = image(np.arange(LABEL.size).reshape(LABEL.shape) + 100)
    full = pyvek.LabeledSetFromSeedImageMarkersAndHandicap(seed_img, marker, handicap)
    got = []
    while full is not None:
        got.append((full.elem, full.label, full.marker, full.handicap))
        full = full.next
    assert sorted(got) == [(1, 0, 10, 101), (7, 4, 70, 107), (20, 2, 200, 120)]


def test_seed_files_round_trip(tmp_path):
    img = image(np.zeros((5, 6)))
    seeds = pyvek.CreateLabeledSetFromCoord(np.array([2, 9, 29], np.int32), np.array([1, 0, 2], np.int32))
    path = tmp_path / "s%d.txt"  # '%' is an ordinary character of the name
    pyvek.WriteSeeds(seeds, img, str(path))
    # Header "count xsize ysize", then "x y marker label handicap" per seed in set order (the
    # helper's seeds have marker -1 and handicap 0).
    assert path.read_text() == "3 6 5\n5 4 -1 2 0\n3 1 -1 0 0\n2 0 -1 1 0\n"
    # The reader lists the seeds in the reverse of the file's order.
    assert pairs(pyvek.ReadSeeds(img, str(path))) == list(reversed(pairs(seeds)))
    # Coordinates are rescaled to the reading image: twice the size doubles them.
    big = image(np.zeros((10, 12)))
    assert pairs(pyvek.ReadSeeds(big, str(path))) == [(4, 1), (2 * 12 + 6, 0), (8 * 12 + 10, 2)]
    with pytest.raises(UnicodeEncodeError):
        pyvek.ReadSeeds(img, str(tmp_path / "é.txt"))


def test_removal_markers_without_a_set():
    # A labelled set's address cannot be formed from Python: None stands for no set.
    assert pyvek.ExtractRemovalMarkers(None) is None


def test_image_forest_is_reset_over_its_image():
    img = image(np.arange(12).reshape(3, 4))
    A = pyvek.Circular(1.0)
    forest = pyvek.CreateImageForest(img, A)
    assert int(forest.img.this) == int(img.this) and int(forest.A.this) == int(A.this)
    for member in (forest.pathval, forest.label, forest.root, forest.pred, forest.marker):
        assert (member.xsize, member.ysize, member.zsize) == (4, 3, 1)
    pyvek.SetImage(forest.label, 5)
    pyvek.ResetImageForest(forest)
    assert (forest.label.AsNumPy() == 0).all() and (forest.marker.AsNumPy() == 0).all()
    assert (forest.pred.AsNumPy() == -1).all()
    np.testing.assert_array_equal(forest.root.AsNumPy().ravel(), np.arange(12))
    assert forest.processed.n == 12 and forest.Q is not None


def test_watershed_matches_scikit_image_off_the_ridge():
    basins = np.zeros((5, 9), np.int32)
    basins[:, 4] = 100
    basins[2, 1] = 30
    seeds = pyvek.CreateLabeledSetFromCoord(np.array([0, 8], np.int32), np.array([1, 2], np.int32))
    ours = pyvek.Watershed(image(basins), None, seeds, None).AsNumPy()
    markers = np.zeros_like(basins)
    markers.flat[[0, 8]] = [1, 2]
    ref = sk_watershed(basins, markers, connectivity=1)
    off_ridge = basins != 100
    np.testing.assert_array_equal(ours[off_ridge], ref[off_ridge])
    assert set(np.unique(ours[:, 4])) <= {1, 2}
    forbidden = pyvek.CreateSetFromList([int(p) for p in np.flatnonzero(basins == 100)])
    blocked = pyvek.Watershed(image(basins), None, seeds, forbidden).AsNumPy()
    # A forbidden voxel is never conquered: it keeps label 0.
    assert (blocked[:, 4] == 0).all() and (blocked[:, :4] == 1).all() and (blocked[:, 5:] == 2).all()


def mimage(values, tmp_path):
    """A multiband image of a float array shaped (y, x, bands) or (z, y, x, bands)."""
    path = tmp_path / "m.npy"
    np.save(path, np.ascontiguousarray(values, dtype=np.float32))
    return pyvek.ReadMImageFromNumPy(str(path))


def test_multiband_seed_files_rescale_as_integer_ones(tmp_path):
    seeds = pyvek.CreateLabeledSetFromCoord(np.array([13, 0, 119], np.int32), np.array([1, 2, 3], np.int32))
    path = tmp_path / "m%d.txt"  # a plain path: '%' is an ordinary character
    pyvek.MWriteSeeds(seeds, mimage(np.zeros((10, 12, 2)), tmp_path), str(path))
    assert path.read_text() == "3 12 10\n11 9 -1 3 0\n0 0 -1 2 0\n1 1 -1 1 0\n"
    # Read at half the size: (11, 9) -> (5, 4); (1, 1) lands on (0, 0) after (0, 0) and is dropped.
    half = pyvek.MReadSeeds(mimage(np.zeros((5, 6, 3)), tmp_path), str(path))
    assert pairs(half) == [(0, 2), (5 + 6 * 4, 3)]
    assert pairs(half) == pairs(pyvek.ReadSeeds(image(np.zeros((5, 6))), str(path)))
    with pytest.raises(UnicodeEncodeError):
        pyvek.MReadSeeds(mimage(np.zeros((5, 6, 3)), tmp_path), str(tmp_path / "é.txt"))


def model_water_cut(features, offsets, seeds, forbidden=()):
    """The water cut's loop in plain Python (forest_model): arc weights are float32 Euclidean
    distances summed band by band, a path's value the integer part of its largest one."""
    f = features.reshape(-1, features.shape[-1]).astype(np.float32)
    m = f.shape[1]

    def offer(p, q, pathval, label):
        sq = np.float32(0)
        for k in range(m):
            diff = f[q, k] - f[p, k]
            sq = np.float32(sq + diff * diff)
        d, vp = np.sqrt(sq), np.float32(pathval[p])
        return int(d if vp < d else vp)

    return seeded_forest(features.shape[:-1], offsets, seeds, offer, forbidden)


@pytest.mark.parametrize("shape,bands,high,radius", [((9, 13), 3, 40.0, None), ((11, 8), 1, 2.5, 1.5),
                                                     ((4, 6, 5), 2, 30.0, None)])
def test_water_cut_matches_the_model_of_its_loop(tmp_path, shape, bands, high, radius):
    rng = np.random.default_rng(bands)
    n = int(np.prod(shape))
    planar = len(shape) == 2
    A = (pyvek.Circular if planar else pyvek.Spheric)(radius or 1.0)
    offsets = [A[i] for i in range(A.n)]
    for _ in range(3):
        features = rng.uniform(0.0, high, size=shape + (bands,)).astype(np.float32)
        elems = rng.integers(0, n, size=6).astype(np.int32)
        elems[-1] = elems[0]  # one voxel listed twice
        S = pyvek.CreateLabeledSetFromCoord(elems, rng.integers(1, 4, size=6).astype(np.int32))
        forbidden = sorted(set(rng.integers(0, n, size=4).tolist()))
        F = pyvek.CreateSetFromList(forbidden)
        img = mimage(features, tmp_path)
        got = pyvek.WaterCut(img, A if radius else None, S, F).AsNumPy()
        expected = model_water_cut(features, offsets, pairs(S), forbidden)
        np.testing.assert_array_equal(got.reshape(shape), expected)
