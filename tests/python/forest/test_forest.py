"""Seeded watershed and object borders through the shared object, against a plain Python model of
the forest loop and against scikit-image."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from skimage.segmentation import find_boundaries, watershed

from forest_model import seeded_forest
from vek_ctypes import (
    ImageP,
    array_from_image,
    bind,
    destroy_image,
    image_from_array,
    int_set,
    labeled_set,
    relation_offsets,
)



@pytest.fixture(scope="module")
def vek(libvek):
    return bind(libvek)


@pytest.fixture(scope="module")
def relations(vek):
    """The default relations of the watershed: 4-adjacency in 2-D, 6-adjacency in 3-D."""
    made = {2: vek.vekCircular(1.0), 3: vek.vekSpheric(1.0), "8": vek.vekCircular(1.5)}
    yield made
    for A in made.values():
        vek.vekDestroyAdjRel(ctypes.byref(A))


def model_watershed(basins, offsets, seeds, forbidden=()):
    """The forest loop as written in plain Python (forest_model): a voxel is offered a path only
    while its value is worse, and takes strictly better offers."""
    w = basins.reshape(-1).tolist()

    def offer(p, q, pathval, label):
        return max(pathval[p], w[q]) if pathval[p] < pathval[q] else None

    return seeded_forest(basins.shape, offsets, seeds, offer, forbidden, skip_done=False)


def run_watershed(vek, basins, seeds, forbidden=(), A=None):
    img = image_from_array(vek, basins)
    S = labeled_set(vek, seeds)
    F = int_set(vek, forbidden)
    out = vek.vekWatershed(img, A, S, F)
    labels = array_from_image(out, basins.shape)
    destroy_image(vek, out)
    destroy_image(vek, img)
    vek.vekDestroyLabeledSet(ctypes.byref(S))
    vek.vekDestroySet(ctypes.byref(F))
    return labels


FIXTURES = [
    # (name, shape, value range, seeds, labels, forbidden, relation)
    ("tie-free 2-D", (13, 17), None, 6, 3, 0, 2),
    ("tie-rich 2-D", (16, 21), (0, 2), 9, 4, 5, 2),
    ("plateau 2-D", (10, 12), (4, 4), 3, 3, 0, 2),
    ("8-adjacency", (14, 15), (0, 3), 7, 3, 3, "8"),
    ("tie-free 3-D", (5, 6, 7), None, 5, 3, 0, 3),
    ("tie-rich 3-D", (6, 7, 5), (0, 1), 8, 2, 4, 3),
]


@pytest.mark.parametrize("name,shape,vrange,nseeds,nlabels,nforbidden,rel", FIXTURES, ids=[f[0] for f in FIXTURES])
def test_watershed_matches_the_model_of_the_loop(vek, relations, name, shape, vrange, nseeds, nlabels, nforbidden, rel):
    rng = np.random.default_rng(sum(map(ord, name)))
    n = int(np.prod(shape))
    for _ in range(5):
        if vrange is None:
            basins = rng.permutation(n).reshape(shape) + 1  # every arc weight distinct
        else:
            basins = rng.integers(vrange[0], vrange[1] + 1, size=shape)
        elems = rng.integers(0, n, size=nseeds)
        elems[-1] = elems[0]  # one voxel listed twice
        seeds = list(zip(elems.tolist(), rng.integers(1, nlabels + 1, size=nseeds).tolist()))
        forbidden = rng.integers(0, n, size=nforbidden).tolist()
        A = relations[rel]
        expected = model_watershed(basins, relation_offsets(A), seeds, forbidden)
        got = run_watershed(vek, basins, seeds, forbidden, A if rel == "8" else None)
        np.testing.assert_array_equal(got, expected)


def minimax_values(peer, markers, labels, voxels):
    """For each label in `labels`, and for all seeds together (key None), the optimal max-arc value
    with which that label's seeds reach each voxel of `voxels` (flat indices), over 4-connected
    paths that enter no seed voxel: the least level t at which the voxel lies in a component of
    {non-seed voxels with value <= t} that touches one of the label's seeds."""
    seedmask = markers > 0
    cross = ndimage.generate_binary_structure(2, 1)
    touching = {}
    for key in list(labels) + [None]:
        mine = seedmask if key is None else markers == key
        grown = ndimage.binary_dilation(mine, structure=cross) & ~seedmask
        touching[key] = np.flatnonzero(grown)
    result = {key: np.full(len(voxels), -1, dtype=np.int64) for key in touching}
    flat_peer = peer.reshape(-1)
    for t in np.unique(flat_peer[~seedmask.reshape(-1)]):
        comp, _ = ndimage.label((peer <= t) & ~seedmask, structure=cross)
        comp = comp.reshape(-1)
        at_voxels = comp[voxels]
        for key, nb in touching.items():
            reached = np.unique(comp[nb])
            reached = reached[reached > 0]
            hit = (result[key] < 0) & np.isin(at_voxels, reached)
            result[key][hit] = t
    return result


@pytest.mark.parametrize(
    "size,nmarkers,levels,seed", [(96, 12, 3, 1), (256, 40, 15, 2), (512, 80, 3, 3), (512, 80, 255, 4)]
)
def test_watershed_agrees_with_skimage_except_on_path_value_ties(vek, size, nmarkers, levels, seed):
    rng = np.random.default_rng(seed)
    smooth = ndimage.gaussian_filter(rng.random((size, size)), 3)
    grad = ndimage.gaussian_gradient_magnitude(smooth, 1.5)
    basins = np.round(levels * grad / grad.max()).astype(np.int64)  # few levels: many ties
    markers = np.zeros((size, size), dtype=np.int64)
    ys = rng.integers(0, size, nmarkers)
    xs = rng.integers(0, size, nmarkers)
    markers[ys, xs] = rng.integers(1, 9, nmarkers)  # several markers share a label
    flat = markers.reshape(-1)
    seeds = [(p, flat[p]) for p in np.flatnonzero(flat)]

    mine = run_watershed(vek, basins, seeds).reshape(-1)
    # The peer floods each marker from its own basins value; the seeds here start at 0.
    peer = np.where(markers > 0, 0, basins)
    theirs = watershed(peer, markers, connectivity=1).reshape(-1)

    differ = np.flatnonzero(mine != theirs)
    assert len(differ) < 0.05 * size * size
    # Every disagreeing voxel, and a sample of the others, with the labels both sides gave it.
    sample = rng.choice(np.flatnonzero(flat == 0), 2000, replace=False)
    voxels = np.concatenate([differ, sample])
    a, b = mine[voxels], theirs[voxels]
    keys = np.unique(np.concatenate([a, b]))
    values = minimax_values(peer, markers, keys, voxels)
    best = values[None]
    assert (best >= 0).all()
    per_label = np.stack([values[k] for k in keys])
    column = np.arange(len(voxels))
    # Both labels reach each voxel with the optimal max-arc value: where they differ, it is a tie.
    np.testing.assert_array_equal(per_label[np.searchsorted(keys, a), column], best)
    np.testing.assert_array_equal(per_label[np.searchsorted(keys, b), column], best)


def test_watershed_of_the_differential_forest_equals_the_one_shot(vek, relations):
    rng = np.random.default_rng(11)
    basins = rng.integers(0, 6, size=(40, 37))
    seeds = list(zip(rng.integers(0, basins.size, 30).tolist(), rng.integers(1, 5, 30).tolist()))
    one_shot = run_watershed(vek, basins, seeds)
    img = image_from_array(vek, basins)
    fst = ctypes.c_void_p(vek.vekCreateImageForest(img, relations[2]))
    S = labeled_set(vek, seeds)
    vek.vekDiffWatershed(fst, S, None)
    # The forest's label map is its second field.
    maps = ctypes.cast(fst, ctypes.POINTER(ImageP * 5)).contents
    labels = array_from_image(maps[1], basins.shape)
    np.testing.assert_array_equal(labels, one_shot)
    vek.vekDestroyLabeledSet(ctypes.byref(S))
    vek.vekDestroyImageForest(ctypes.byref(fst))
    destroy_image(vek, img)


@pytest.mark.parametrize("keep_labels", [True, False])
@pytest.mark.parametrize("shape", [(37, 53), (12, 14, 16)])
def test_object_borders_equal_inner_boundaries(vek, shape, keep_labels):
    rng = np.random.default_rng(len(shape))
    # Blocky regions of labels 0-5, so that objects touch each other and the background.
    coarse = rng.integers(0, 6, size=tuple(s // 4 + 1 for s in shape))
    label = np.kron(coarse, np.ones((4,) * len(shape), dtype=np.int64))[tuple(slice(0, s) for s in shape)]
    label[rng.random(shape) < 0.05] = 7  # and scattered single voxels
    img = image_from_array(vek, label)
    out = vek.vekObjectBorders(img, None, keep_labels, False)
    got = array_from_image(out, shape)
    destroy_image(vek, out)
    destroy_image(vek, img)
    inner = find_boundaries(label, connectivity=1, mode="inner")
    # Without their labels the borders are binary: 1 on the same voxels.
    expected = label * inner if keep_labels else inner.astype(np.int64)
    np.testing.assert_array_equal(got, expected)
