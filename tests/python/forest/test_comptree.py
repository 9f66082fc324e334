"""Component trees and area filters against scikit-image, and the tree, filter, seed and
predecessor-map entries through the module."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from skimage.morphology import area_closing, area_opening, max_tree

import pyvek
from module_arrays import image_values, module_image
from vek_ctypes import array_from_image, bind, destroy_image, image_from_array


@pytest.fixture(scope="module")
def vek(libvek):
    return bind(libvek)


def test_trees_filters_seeds_and_predecessor_maps_through_the_module():
    img = module_image([[0, 1, 2], [2, 0, 1]])
    tree = pyvek.CreateMaxTree(img)
    opened = pyvek.AreaOpen(img, 1, tree)
    assert not tree.own()  # the filter took the tree over and freed it
    assert image_values(opened).tolist() == [[0, 1, 1], [0, 0, 1]]
    assert image_values(pyvek.FastAreaOpen(img, 1)).tolist() == [[0, 1, 1], [0, 0, 1]]
    low = pyvek.CreateMinTree(img)
    closed = pyvek.AreaClose(img, 1, low)
    assert image_values(closed).tolist() == image_values(pyvek.FastAreaClose(img, 1)).tolist()
    assert image_values(closed).tolist() == [[1, 1, 2], [2, 1, 1]]
    assert image_values(pyvek.VolumeOpen(img, 0, None)).tolist() == [[0, 1, 2], [2, 0, 1]]
    assert image_values(pyvek.VolumeClose(img, 100, None)).tolist() == [[2, 2, 2], [2, 2, 2]]

    seeds = pyvek.LabeledSet()
    seeds.elem, seeds.label = 4, 1
    tail = pyvek.LabeledSet()
    tail.elem, tail.label = 2, 1
    seeds.next = tail
    first = pyvek.GetSeeds(seeds, 1, 1)
    assert (first.elem, first.label, first.marker, first.next) == (4, 1, -1, None)
    gt = module_image([[0, 0, 1], [1, 0, 1]])
    wrong = pyvek.GetMisclassifiedSeeds(seeds, 5, 1, gt, img)
    assert (wrong.elem, wrong.next) == (2, None)  # voxel 4 holds 1 in both

    big = pyvek.CreateMImage(7, 6, 1, 2)
    moved = pyvek.AdjustSeedCoordinates(seeds, img, big)  # 3x2 -> 7x6: shifted by (2, 2)
    assert [(moved.elem, moved.label), (moved.next.elem, moved.next.label)] == [(2 + 2 + 7 * 2, 1), (1 + 2 + 7 * 3, 1)]
    back = pyvek.MAdjustSeedCoordinates(moved, big, pyvek.CreateMImage(3, 2, 1, 1))
    assert [(back.elem, back.next.elem)] == [(4, 2)]

    S = pyvek.BinaryMaskToSet(img)
    assert [S.elem, S.next.elem, S.next.next.elem, S.next.next.next.elem] == [5, 3, 2, 1]
    pred = module_image([[-1, 0, 1], [0, 3, -1]])
    assert image_values(pyvek.RootVoxels(pred)).tolist() == [[255, 0, 0], [0, 0, 255]]
    A = pyvek.Circular(1.0)
    assert image_values(pyvek.LeafVoxels(pred, A)).tolist() == [[0, 0, 255], [0, 255, 0]]
    mask = module_image([[1, 1, 0], [1, 1, 1]])
    assert image_values(pyvek.LeafVoxelsOnMask(pred, A, mask)).tolist() == [[0, 0, 0], [0, 255, 0]]


def random_images(rng):
    """Noise with few and many levels, smooth fields with plateaus, 16-bit values, a volume."""
    yield rng.integers(0, 4, (40, 50))
    yield rng.integers(0, 256, (64, 64))
    smooth = ndimage.gaussian_filter(rng.random((128, 96)), 3)
    yield np.round(60 * (smooth - smooth.min()) / np.ptp(smooth)).astype(np.int32)
    yield np.round(65535 * (smooth - smooth.min()) / np.ptp(smooth)).astype(np.int32)
    yield rng.integers(0, 6, (12, 14, 16))


def tree_nodes(vek, img_array, maximum):
    """(nnodes, {representative voxel: subtree area}) of a vek tree."""
    img = image_from_array(vek, img_array)
    tree = (vek.vekCreateMaxTree if maximum else vek.vekCreateMinTree)(img)
    t = tree.contents
    vek.vekCumSize(tree, t.root)
    areas = {t.node[i].voxel: t.node[i].size for i in range(t.nnodes)}
    nnodes = t.nnodes
    vek.vekDestroyCompTree(ctypes.byref(tree))
    destroy_image(vek, img)
    return nnodes, areas


def skimage_nodes(arr):
    """Canonical pixels of skimage's max-tree with the area of each one's component."""
    parent, traverser = max_tree(arr, connectivity=1)
    flat, par = arr.ravel(), parent.ravel()
    area = np.ones(flat.size, dtype=np.int64)
    for p in traverser[::-1]:
        if par[p] != p:
            area[par[p]] += area[p]
    canonical = (par == np.arange(flat.size)) | (flat[par] != flat)
    return par, canonical, area


def test_trees_hold_the_components_of_skimage_max_tree(vek):
    rng = np.random.default_rng(7)
    for arr in random_images(rng):
        for maximum in (True, False):
            peer = arr if maximum else arr.max() - arr
            par, canonical, area = skimage_nodes(peer)
            nnodes, ours = tree_nodes(vek, arr, maximum)
            assert nnodes == int(canonical.sum())
            # each node's representative lies in its flat zone; skimage names the zone's component
            # by its canonical pixel
            named = {(v if canonical[v] else int(par[v])): size for v, size in ours.items()}
            assert set(named) == set(np.flatnonzero(canonical).tolist())
            assert all(area[c] == size for c, size in named.items())


@pytest.mark.parametrize("t", [0, 1, 3, 10, 50, 400])
def test_area_filters_equal_skimage(vek, t):
    rng = np.random.default_rng(100 + t)
    for arr in random_images(rng):
        img = image_from_array(vek, arr)
        results = {}
        for name in ("vekAreaOpen", "vekAreaClose"):
            out = getattr(vek, name)(img, t, None)
            results[name] = array_from_image(out, arr.shape)
            destroy_image(vek, out)
        for name in ("vekFastAreaOpen", "vekFastAreaClose"):
            out = getattr(vek, name)(img, t)
            results[name] = array_from_image(out, arr.shape)
            destroy_image(vek, out)
        destroy_image(vek, img)
        opened = area_opening(arr, area_threshold=t + 1, connectivity=1)
        closed = area_closing(arr, area_threshold=t + 1, connectivity=1)
        np.testing.assert_array_equal(results["vekAreaOpen"], opened)
        np.testing.assert_array_equal(results["vekFastAreaOpen"], opened)
        np.testing.assert_array_equal(results["vekAreaClose"], closed)
        np.testing.assert_array_equal(results["vekFastAreaClose"], closed)


def test_area_opening_of_a_large_image_equals_skimage(vek):
    rng = np.random.default_rng(3)
    smooth = ndimage.gaussian_filter(rng.random((512, 512)), 2)
    arr = np.round(255 * (smooth - smooth.min()) / np.ptp(smooth)).astype(np.int32)
    img = image_from_array(vek, arr)
    for t in (20, 500):
        expected = area_opening(arr, area_threshold=t + 1, connectivity=1)
        for out in (vek.vekAreaOpen(img, t, None), vek.vekFastAreaOpen(img, t)):
            np.testing.assert_array_equal(array_from_image(out, arr.shape), expected)
            destroy_image(vek, out)
    destroy_image(vek, img)
