"""Connected components and their selection through the module, against scikit-image, SciPy and
NumPy."""
import ctypes
import gc

import numpy as np
import pytest
from scipy import ndimage
from skimage.measure import label as sk_label

import pyvek
from conftest import run_python
from module_arrays import module_image, values
from vek_ctypes import BENCH_SIGNATURES, array_owning_image, bind, destroy_image, image_from_array


def blobs(shape, sigma, keep, seed):
    """A binary image of smooth random blobs covering about `keep` of the domain."""
    rng = np.random.default_rng(seed)
    x = ndimage.gaussian_filter(rng.random(shape), sigma)
    return (x > np.quantile(x, 1 - keep)).astype(np.int32)


def labelled_blobs(shape, seed):
    """Blobs of values 1..4, touching one another."""
    rng = np.random.default_rng(seed)
    x = ndimage.gaussian_filter(rng.random(shape), 2)
    return np.digitize(x, np.quantile(x, [0.3, 0.5, 0.65, 0.8, 0.9])).astype(np.int32) % 5


CASES = [((512, 512), 3, 0.4), ((512, 384), 1, 0.5), ((64, 64, 64), 2, 0.3), ((40, 48, 56), 1, 0.45)]


@pytest.mark.parametrize("shape,sigma,keep", CASES)
def test_labellers_agree_with_scikit_image_and_scipy(shape, sigma, keep):
    b = blobs(shape, sigma, keep, seed=sum(shape))
    img = module_image(b)
    fast = values(pyvek.FastLabelComp(img, None), shape)
    union = values(pyvek.LabelComp(img, None), shape)
    A = pyvek.Circular(1.5) if b.ndim == 2 else pyvek.Spheric(1.74)
    easy = values(pyvek.EasyLabelComp(img, A), shape)
    want = sk_label(b, connectivity=b.ndim)
    np.testing.assert_array_equal(fast, want)
    np.testing.assert_array_equal(union, want)
    np.testing.assert_array_equal(easy, want)
    ref, count = ndimage.label(b, structure=np.ones((3,) * b.ndim))
    assert fast.max() == count
    # The same partition: each scipy label maps to exactly one of ours.
    pairs = np.unique(np.stack([ref.ravel(), fast.ravel()]), axis=1)
    assert pairs.shape[1] == count + 1


def test_labels_handed_to_numpy_without_a_copy(libvek):
    # The benchmark's hand-over of a label image through ctypes: the array is a view of the image,
    # which lives as long as any view of it does.
    lib = bind(libvek)
    bind(lib, BENCH_SIGNATURES)
    b = blobs((96, 80), 2, 0.4, seed=3)
    img = image_from_array(lib, b)
    out = lib.vekFastLabelComp(img, None)
    labels = array_owning_image(lib, out, b.shape)
    assert labels.ctypes.data == ctypes.cast(out.contents.val, ctypes.c_void_p).value
    rows = labels[10:20]
    del labels, out
    gc.collect()
    np.testing.assert_array_equal(rows, sk_label(b, connectivity=2)[10:20])
    destroy_image(lib, img)


def test_label_images_keep_touching_objects_apart():
    lab = labelled_blobs((200, 300), seed=4)
    img = module_image(lab)
    want = sk_label(lab, background=0, connectivity=2)
    np.testing.assert_array_equal(values(pyvek.FastLabelComp(img, None), lab.shape), want)
    four = pyvek.Circular(1.0)
    np.testing.assert_array_equal(values(pyvek.RelabelRegions(img, four), lab.shape),
                                  sk_label(lab, background=0, connectivity=1))
    np.testing.assert_array_equal(values(pyvek.LabelComp(img, None), lab.shape),
                                  sk_label(lab > 0, connectivity=2))
    # Diagonal contact: one component under the default relation, two under radius 1.
    diag = module_image(np.array([[1, 0], [0, 1]], np.int32))
    assert values(pyvek.FastLabelComp(diag, None), (2, 2)).max() == 1
    assert values(pyvek.LabelComp(diag, four), (2, 2)).max() == 2


def test_border_components_and_labelled_sets():
    lab = np.zeros((9, 12), np.int32)
    lab[2:7, 1:6] = 3
    lab[2:7, 6:10] = 8
    img = module_image(lab)
    borders = values(pyvek.FindAndLabelObjectBorders(img, None), lab.shape)
    # The border voxels: object voxels with a 4-neighbour of another value.
    padded = np.pad(lab, 1)
    other = np.zeros(lab.shape, bool)
    for dy, dx in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        other |= padded[1 + dy:10 + dy, 1 + dx:13 + dx] != lab
    np.testing.assert_array_equal(borders > 0, (lab != 0) & other)
    assert set(np.unique(borders[lab == 3])) == {0, 1} and set(np.unique(borders[lab == 8])) == {0, 2}

    def entries(S):
        out = []
        while S is not None:
            out.append((S.elem, S.label))
            S = S.next
        return out

    got = entries(pyvek.LabelObjBorderSet(img, None))
    flat = borders.ravel()
    assert got == [(p, int(flat[p])) for p in np.flatnonzero(flat)[::-1]]
    comps = values(pyvek.FastLabelComp(img, None), lab.shape).ravel()
    assert entries(pyvek.LabelCompSet(img, None)) == [(p, int(comps[p])) for p in np.flatnonzero(comps)[::-1]]


def keep_by_component(b, comp, keep):
    """b where the component's label is kept (keep indexed by label), 0 elsewhere."""
    return np.where(keep[comp], b, 0)


def test_component_selections_match_bincount():
    b = blobs((300, 280), 2, 0.35, seed=9) * 7
    img = module_image(b)
    comp = sk_label(b, connectivity=2)
    area = np.bincount(comp.ravel())
    area[0] = 0
    order_large = np.argsort(-area[1:], kind="stable") + 1
    order_small = np.argsort(area[1:], kind="stable") + 1
    labels = np.arange(area.size)

    def check(got, keep):
        np.testing.assert_array_equal(values(got, b.shape), keep_by_component(b, comp, keep))

    np.testing.assert_array_equal(values(pyvek.ComponentArea(img, None), b.shape), area[comp])
    check(pyvek.SelectLargestComp(img, None), labels == order_large[0])
    check(pyvek.SelectSmallestComp(img, None), labels == order_small[0])
    check(pyvek.SelectKLargestComp(img, None, 5), np.isin(labels, order_large[:5]))
    check(pyvek.SelectKSmallestComp(img, None, 5), np.isin(labels, order_small[:5]))
    t = int(np.median(area[1:]))
    check(pyvek.SelectCompAboveArea(img, None, t), (area >= t) & (labels > 0))
    check(pyvek.SelectCompBelowArea(img, None, t), (area <= t) & (labels > 0))
    check(pyvek.SelectCompInAreaInterval(img, None, t, 2 * t), (area >= t) & (area <= 2 * t))


def test_region_selections_match_bincount():
    rng = np.random.default_rng(12)
    lab = rng.integers(0, 40, (120, 90)).astype(np.int32)
    lab[lab == 17] = 0  # an absent value
    img = module_image(lab)
    count = np.bincount(lab.ravel(), minlength=lab.max() + 1)
    region = count.copy()
    region[0] = 0
    np.testing.assert_array_equal(values(pyvek.RegionArea(img), lab.shape), region[lab])
    largest = 1 + int(np.argmax(count[1:]))
    np.testing.assert_array_equal(values(pyvek.SelectLargestRegion(img), lab.shape), np.where(lab == largest, lab, 0))
    smallest = 1 + int(np.argmin(count[1:]))  # the absent value 17
    assert smallest == 17
    np.testing.assert_array_equal(values(pyvek.SelectSmallestRegion(img), lab.shape), (lab == smallest).astype(int))

    def relabelled(passes):
        mapping = np.zeros(count.size, np.int64)
        mapping[1:][passes[1:]] = np.arange(1, passes[1:].sum() + 1)
        return mapping[lab]

    t = int(np.median(count[1:]))
    np.testing.assert_array_equal(values(pyvek.SelectRegionsAboveArea(img, t), lab.shape), relabelled(count >= t))
    np.testing.assert_array_equal(values(pyvek.SelectRegionsBelowArea(img, t), lab.shape), relabelled(count < t))
    within = relabelled((count >= t - 5) & (count <= t + 5))
    np.testing.assert_array_equal(values(pyvek.SelectRegionsInAreaInterval(img, t - 5, t + 5), lab.shape), within)
    for K, order in ((6, np.argsort(-count[1:], kind="stable")), (4, np.argsort(count[1:], kind="stable"))):
        ranks = np.zeros(count.size, np.int64)
        ranks[order[:K] + 1] = np.arange(1, K + 1)
        got = pyvek.SelectKLargestRegions(img, K) if K == 6 else pyvek.SelectKSmallestRegions(img, K)
        np.testing.assert_array_equal(values(got, lab.shape), ranks[lab])
    copy = module_image(lab)
    pyvek.SelectRegionsInAreaIntervalInplace(copy, t - 5, t + 5)
    np.testing.assert_array_equal(values(copy, lab.shape), within)


def test_propagating_selections_leave_no_background():
    lab = labelled_blobs((80, 70), seed=2)
    img = module_image(lab)
    grown = values(pyvek.SelectRegionsAboveAreaAndPropagateTheirLabels(img, 30), lab.shape)
    regions = sk_label(lab, background=0, connectivity=2)
    sizes = np.bincount(regions.ravel())[1:]
    assert grown.min() >= 1 and grown.max() == (sizes >= 30).sum()
    top = values(pyvek.SelectKLargestRegionsAndPropagateTheirLabels(img, pyvek.Circular(1.0), 3), lab.shape)
    assert sorted(np.unique(top)) == [1, 2, 3]
    biggest = sk_label(lab, background=0, connectivity=1)
    first = np.argmax(np.bincount(biggest.ravel())[1:]) + 1
    assert (top[biggest == first] == 1).all()


def test_bad_numbers_of_components_end_the_process():
    proc = run_python("""
        import pyvek
        img = pyvek.CreateImage(3, 3, 1)
        pyvek.SelectKLargestComp(img, None, 0)
        print("not reached")
    """)
    assert proc.returncode == 255
    assert proc.stderr == "\nError in vekSelectKLargestComp: \nInvalid number of components\n"
