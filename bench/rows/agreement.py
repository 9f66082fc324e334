"""The judges of agreement between the library's output and a peer's, shared by the rows of every
subsystem: a check returns an `Agreement`, and a time counts only when it is ok. Exact equality, the
same partition under another numbering, and the certificate that two watershed labellings differ
only where max-arc path values tie."""
from dataclasses import dataclass

import numpy as np
from scipy import ndimage


@dataclass
class Agreement:
    ok: bool
    text: str


def equal(_peer, mine, theirs):
    same = np.array_equal(np.asarray(mine), np.asarray(theirs))
    if same:
        return Agreement(True, "equal")
    differ = np.count_nonzero(np.asarray(mine) != np.asarray(theirs))
    return Agreement(False, f"differ on {differ} of {np.asarray(mine).size}")


def optimal_path_values(weights, markers):
    """The lowest max-arc value with which any marker reaches each voxel (4- or 6-adjacency), the
    arc into a voxel weighing that voxel's value and markers starting at 0: a reconstruction by
    erosion of a marker image that is 0 at the markers and the top value elsewhere, computed by
    scikit-image (independently of the library)."""
    from skimage.morphology import reconstruction

    top = int(weights.max())
    seed = np.where(markers > 0, 0, top).astype(np.float64)
    mask = np.where(markers > 0, 0, weights).astype(np.float64)
    cross = ndimage.generate_binary_structure(weights.ndim, 1)
    return reconstruction(seed, mask, method="erosion", footprint=cross).astype(np.int64)


def shifted_pairs(ndim):
    """(p, q) slices pairing every voxel p with its neighbour q one step along an axis, both ways."""
    for axis in range(ndim):
        lo = [slice(None)] * ndim
        hi = [slice(None)] * ndim
        lo[axis] = slice(0, -1)
        hi[axis] = slice(1, None)
        yield tuple(lo), tuple(hi)
        yield tuple(hi), tuple(lo)


def watershed_certificate(labels, weights, markers, optimal, only=None):
    """None when `labels` is the labelling of an optimum-path forest for the max-arc cost (so that two
    such labellings differ only where path values tie), else what fails. Every marker keeps its
    label; every voxel has a neighbour of its label through which it gets its optimal value (a
    quick necessary test); and every voxel is reached at its optimal value by a path from a marker
    of its label that stays inside that label's region (reconstructions by erosion restricted to
    each region; `only`, a set of labels, limits this exact test to their regions)."""
    from skimage.morphology import reconstruction

    seeds = markers > 0
    if not np.array_equal(labels[seeds], markers[seeds]):
        return "a marker lost its label"
    if np.any(labels <= 0):
        return f"{int(np.count_nonzero(labels <= 0))} voxels without a label"
    w = np.where(seeds, 0, weights).astype(np.int64)
    ok = seeds.copy()
    for p, q in shifted_pairs(labels.ndim):
        ok[p] |= (labels[p] == labels[q]) & (np.maximum(optimal[q], w[p]) == optimal[p])
    bad = int(np.count_nonzero(~ok))
    if bad:
        return f"{bad} voxels not reached at their optimal value"
    top = float(w.max()) + 1  # a value no optimal path reaches: outside the region
    cross = ndimage.generate_binary_structure(labels.ndim, 1)
    for label, box in enumerate(ndimage.find_objects(labels), start=1):
        if box is None or (only is not None and label not in only):
            continue
        region = labels[box] == label
        start = np.where(region & (markers[box] == label), 0.0, top)
        mask = np.where(region, w[box], top).astype(np.float64)
        reached = reconstruction(start, mask, method="erosion", footprint=cross)
        bad += int(np.count_nonzero(region & (reached != optimal[box])))
    if bad:
        return f"{bad} voxels not reached at their optimal value within their label"
    return None


def watershed_agreement(mine, theirs, weights, markers, optimal, who="peer"):
    """Equal labellings agree; otherwise both must be optimum-path forests on the regions of the
    labels they give the voxels where they differ, so that every difference is a path-value tie.
    `optimal` is called for the optimal path values only when the labellings differ."""
    differ = mine != theirs
    if not differ.any():
        return Agreement(True, "equal")
    optimal = optimal()
    same = f"{100 * (1 - differ.mean()):.2f}% equal"
    bad = watershed_certificate(theirs, weights, markers, optimal, only=set(np.unique(theirs[differ]).tolist()))
    if bad:
        return Agreement(False, f"{who}: {bad}; {same}")
    bad = watershed_certificate(mine, weights, markers, optimal, only=set(np.unique(mine[differ]).tolist()))
    if bad:
        return Agreement(False, f"vek: {bad}; {same}")
    return Agreement(True, f"{same}, rest path-value ties")


def same_partition(mine, theirs):
    """True when two label images cut the same components out of the same foreground, whatever
    their numbering."""
    a = np.asarray(mine).reshape(-1)
    b = np.asarray(theirs).reshape(-1)
    if not np.array_equal(a == 0, b == 0):
        return False
    fg = a != 0
    pairs = np.unique(np.stack([a[fg], b[fg]]).astype(np.int64), axis=1)
    return pairs.shape[1] == len(np.unique(a[fg])) == len(np.unique(b[fg]))


def seeded_partition(_peer, mine, theirs, markers):
    """Dynamic trees and the watershed cut different partitions on purpose; both must grow every
    voxel from the same seeds and leave each seed its own label."""
    mine, theirs = np.asarray(mine).reshape(markers.shape), np.asarray(theirs).reshape(markers.shape)
    seeds = markers > 0
    ok = (bool(np.all(mine > 0)) and bool(np.all(theirs > 0)) and np.array_equal(mine[seeds], markers[seeds])
          and np.array_equal(theirs[seeds], markers[seeds]))
    same = 100 * np.mean(mine == theirs)
    return Agreement(ok, f"both label every voxel from the seeds; the same label on {same:.1f}%")


def relative(tol):
    def agree(_peer, mine, theirs):
        theirs = np.asarray(theirs)
        err = np.abs(np.asarray(mine).reshape(theirs.shape) - theirs).max() / max(np.abs(theirs).max(), 1e-30)
        return Agreement(bool(err <= tol), f"largest error {err:.1e} of the largest value")

    return agree
