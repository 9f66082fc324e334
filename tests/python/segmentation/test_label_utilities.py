"""Label utilities through ctypes: component labelling and region growing against scikit-image and
scipy, descendant counts, labels from borders, votes and boxes, superpixel boundary masks, joint
masks of mask files and shifted seed sets against numpy models."""
import ctypes

import numpy as np
import pytest
from conftest import own_handle, released, run_python
from scipy import ndimage
from skimage.measure import label as sk_label

import segmentation_ctypes as sc
from vek_ctypes import LabeledSetP, SetP


lib = own_handle(sc)
images = released(sc.Images)


def relation(lib, make, radius):
    return getattr(lib, make)(radius)


@pytest.mark.parametrize("shape", [(48, 40), (14, 12, 10)])
def test_conn_comp_labeling_equals_skimage(lib, images, shape):
    rng = np.random.default_rng(len(shape))
    lab = rng.integers(0, 3, shape) * (rng.random(shape) < 0.6)
    count = ctypes.c_int(-1)
    got = images.take(lib.vekConnCompLabeling(images(lab), ctypes.byref(count)), shape)
    expect = sk_label(lab, background=0, connectivity=len(shape))
    np.testing.assert_array_equal(got, expect)
    assert count.value == expect.max()
    empty = images.take(lib.vekConnCompLabeling(images(np.zeros(shape)), ctypes.byref(count)), shape)
    assert not empty.any() and count.value == 0
    lib.vekConnCompLabeling(images(lab), None)


def test_connected_threshold_equals_a_label_composition(lib, images):
    rng = np.random.default_rng(4)
    img = ndimage.gaussian_filter(rng.integers(0, 100, (40, 44)).astype(float), 2).astype(np.int32)
    seed = np.zeros_like(img)
    seed[[5, 30, 20], [6, 35, 20]] = 7
    lower, upper = 45, 52
    A = lib.vekCircular(1.0)
    got = images.take(lib.vekConnectedThreshold(images(img), A, images(seed), lower, upper), img.shape)
    lib.vekDestroyAdjRel(ctypes.byref(A))
    comps = ndimage.label(((img >= lower) & (img <= upper)) | (seed != 0))[0]
    seeded = np.isin(comps, np.unique(comps[seed != 0]))
    np.testing.assert_array_equal(got, np.where(seed != 0, seed, np.where(seeded, 7, 0)))


def random_forest(shape, roots, rng):
    """A breadth-first forest of the 4-neighbourhood from the given roots, in a random visiting order."""
    ys, xs = shape
    pred = np.full(ys * xs, -2)
    queue = list(roots)
    pred[queue] = -1
    for p in queue:
        steps = [(0, 1), (1, 0), (0, -1), (-1, 0)]
        rng.shuffle(steps)
        for dy, dx in steps:
            y, x = p // xs + dy, p % xs + dx
            if 0 <= y < ys and 0 <= x < xs and pred[y * xs + x] == -2:
                pred[y * xs + x] = p
                queue.append(y * xs + x)
    return pred


def test_descendant_map_counts_all_and_marked_descendants(lib, images):
    rng = np.random.default_rng(9)
    shape = (18, 21)
    pred = random_forest(shape, [0, 200, 377], rng)
    marked = rng.random(pred.size) < 0.4
    A = lib.vekCircular(1.0)
    bmap = lib.vekCreateBMap(pred.size)
    for b in np.flatnonzero(marked):
        bmap.contents.val[b >> 3] |= 1 << (b & 7)
    for with_marks in (False, True):
        expect = np.zeros(pred.size, int)
        for v in range(pred.size):
            u = pred[v]
            while u != -1:
                expect[u] += (not with_marks) or marked[v]
                u = pred[u]
        got = images.take(lib.vekDescendantMap(images(pred.reshape(shape)), A, bmap if with_marks else None), shape)
        np.testing.assert_array_equal(got.ravel(), expect)
    lib.vekDestroyBMap(ctypes.byref(bmap))
    lib.vekDestroyAdjRel(ctypes.byref(A))


def test_border_image_to_label_image_labels_each_basin(lib, images):
    border = np.zeros((30, 32), np.int32)
    border[10, :] = 5
    border[:, 20] = 3
    border[22:, 5] = 4
    img = images(border)
    got = images.take(lib.vekBorderImageToLabelImage(img), border.shape)
    comps, n = ndimage.label(border == 0)
    pairs = set(zip(comps[border == 0].tolist(), got[border == 0].tolist()))
    assert len(pairs) == n and len({g for _, g in pairs}) == n
    assert set(np.unique(got)) == {g for _, g in pairs}


def test_majority_voting_takes_the_first_largest_count_above_minus_one(lib, images):
    rng = np.random.default_rng(2)
    shape = (6, 7)
    votes = rng.integers(-3, 4, (42, 5)).astype(np.int32)
    votes[3] = -1
    M = lib.vekCreateIntMatrix(5, 42)
    ctypes.memmove(M.contents.val, votes.ctypes.data, votes.nbytes)
    got = images.take(lib.vekMajorityVoting(images(np.zeros(shape)), M), shape)
    lib.vekDestroyIntMatrix(ctypes.byref(M))
    np.testing.assert_array_equal(got.ravel(), np.where(votes.max(1) > -1, votes.argmax(1), 0))


def boxes(lib, corners):
    arr = lib.vekCreateBoundingBoxArray(len(corners))
    for i, (b, e) in enumerate(corners):
        arr.contents.val[i] = sc.BoundingBox(sc.Voxel(*b, 0), sc.Voxel(*e, 0))
    return arr


def test_bounding_boxes_to_labels(lib, images):
    corners = [((0, 0, 0), (3, 2, 1)),      # box 0 writes 0
            ((2, 1, 0), (6, 4, 1)),      # overlaps box 0 and is overlapped by box 3
            ((1, 1, 0), (4, 4, 0)),      # no depth: writes nothing
            ((4, 3, 0), (99, 99, 5)),    # clipped to the image
            ((-5, -5, 0), (1, 1, 1))]    # clipped at the origin
    arr = boxes(lib, corners)
    got = images.take(lib.vekBoundingBoxArrayToLabel(images(np.full((6, 8), 9)), arr), (6, 8))
    lib.vekDestroyBoundingBoxArray(ctypes.byref(arr))
    expect = np.zeros((6, 8), int)
    for i, (b, e) in enumerate(corners):
        if e[2] > b[2]:
            expect[max(b[1], 0):e[1], max(b[0], 0):e[0]] = i
    np.testing.assert_array_equal(got, expect)
    assert got[0, 0] == 4 and got[3, 5] == 3 and got[2, 4] == 1


@pytest.mark.parametrize("value", [255, 7])
def test_superpixel_boundaries_mask_equals_its_raster_model(lib, images, value):
    rng = np.random.default_rng(value)
    lab = np.repeat(np.repeat(rng.integers(1, 5, (5, 6)), 4, 0), 4, 1)[:18, :22]
    got = images.take(lib.vekCreateSuperpixelBoundariesMask(images(lab), value), lab.shape)
    ys, xs = lab.shape
    expect = np.zeros_like(lab)
    for y in range(ys):
        for x in range(xs):
            for dy, dx in ((0, -1), (-1, 0), (0, 1), (1, 0)):
                v, u = y + dy, x + dx
                if 0 <= v < ys and 0 <= u < xs and lab[v, u] != lab[y, x] and expect[v, u] != 255:
                    expect[y, x] = value
                    break
    np.testing.assert_array_equal(got, expect)


def write_pgm(path, arr):
    arr = np.asarray(arr, np.uint8)
    path.write_bytes(b"P5\n%d %d\n255\n" % (arr.shape[1], arr.shape[0]) + arr.tobytes())


@pytest.mark.parametrize("top", [255, 1])
def test_joint_masks_are_max_and_min_of_thresholded_files(lib, images, tmp_path, top):
    rng = np.random.default_rng(top)
    files = [rng.integers(0, top + 1, (9, 11)) for _ in range(3)]
    files[0][0, 0] = top
    for i, f in enumerate(files):
        write_pgm(tmp_path / f"mask_{i}.pgm", f)
    t = max(1, top // 2)
    masks = [np.where((f >= t) & (f <= top), 3, 0) for f in files]
    for op, join in ((b"union", np.maximum.reduce), (b"intersection", np.minimum.reduce)):
        code = lib.vekMaskJoinOperStrToMaskJoinOper(op)
        got = images.take(lib.vekCreateJointMaskFromFileDir(str(tmp_path).encode(), code, 3), (9, 11))
        np.testing.assert_array_equal(got, join(masks))
    assert lib.vekMaskJoinOperStrToMaskJoinOper(b"xor") == 0


def test_shifted_sets_drop_outside_elements_and_reverse(lib, images):
    img = images(np.zeros((5, 6)))
    elems = [0, 7, 29, 14, 23]
    S = sc.int_set(lib, elems)
    out = lib.vekShiftCoordsFromSet(S, img, 1, -1, 0)
    got = []
    s = out
    while s:
        got.append(s.contents.elem)
        s = s.contents.next
    expect = [(e // 6 - 1) * 6 + e % 6 + 1 for e in elems if e % 6 + 1 < 6 and e // 6 >= 1]
    assert got == expect[::-1]
    lib.vekDestroySet(ctypes.byref(out))
    lib.vekDestroySet(ctypes.byref(S))
    L = LabeledSetP()
    for e, lab in zip(elems[::-1], [5, 4, 3, 2, 1]):
        lib.vekInsertLabeledSet(ctypes.byref(L), e, lab)
    shifted = lib.vekShiftCoordsFromLabeledSet(L, img, -1, 0, 0)
    got, s = [], shifted
    while s:
        got.append((s.contents.elem, s.contents.label))
        s = s.contents.next
    kept = [(e - 1, lab) for e, lab in zip(elems, [1, 2, 3, 4, 5]) if e % 6 >= 1]
    assert got == kept[::-1]
    lib.vekDestroyLabeledSet(ctypes.byref(shifted))
    lib.vekDestroyLabeledSet(ctypes.byref(L))
    assert not lib.vekShiftCoordsFromSet(SetP(), img, 1, 1, 0)


ERRORS = [
    ("lib.vekConnectedThreshold(image((4, 5)), lib.vekCircular(1.0), image((4, 6)), 0, 1)",
     "Images with different domains:", "vekConnectedThreshold"),
    ("lib.vekMajorityVoting(image((4, 5)), lib.vekCreateIntMatrix(2, 19))",
     "Number of Voxels is different in image and in matrix (20, 19)", "vekMajorityVoting"),
    ("lib.vekShiftCoordsFromSet(sc.int_set(lib, [1]), None, 1, 0, 0)", "Image is NULL", "vekShiftCoordsFromSet"),
]


@pytest.mark.parametrize("call,message,where", ERRORS, ids=[e[2] for e in ERRORS])
def test_bad_input_stops_with_the_library_error(libvek_path, call, message, where):
    body = f"""
import segmentation_ctypes as sc
lib = sc.library({libvek_path!r})
def image(shape):
    return lib.vekCreateImage(shape[1], shape[0], 1)
{call}
"""
    done = run_python(body)
    assert done.returncode == 255, done.stderr
    assert message in done.stderr and where in done.stderr
