"""Superpixel quality against a ground truth, and the mosaic it is measured on; shared by the tests and
the benchmark rows."""
import numpy as np
from scipy import ndimage as ndi


def mosaic(size=256, ncells=14, seed=1):
    """Voronoi cells filled with crops of three photographs (astronaut, coffee, grass); the cell map
    (labels from 1) is the ground truth."""
    from skimage import data

    rng = np.random.default_rng(seed)
    pts = rng.uniform(0, size, (ncells, 2))
    yy, xx = np.mgrid[:size, :size]
    cells = np.zeros((size, size), np.int64)
    best = np.full((size, size), np.inf)
    for i, (py, px) in enumerate(pts):
        d = (yy - py) ** 2 + (xx - px) ** 2
        closer = d < best
        best[closer], cells[closer] = d[closer], i + 1
    sources = [data.astronaut(), data.coffee(), np.repeat(data.grass()[..., None], 3, -1)]
    img = np.zeros((size, size, 3), np.uint8)
    for c in range(1, ncells + 1):
        s = sources[c % 3]
        if s.shape[0] < size or s.shape[1] < size:
            reps = (-(-size // s.shape[0]), -(-size // s.shape[1]), 1)
            s = np.tile(s, reps)
        oy, ox = rng.integers(0, s.shape[0] - size + 1), rng.integers(0, s.shape[1] - size + 1)
        img[cells == c] = s[oy:oy + size, ox:ox + size][cells == c]
    return img, cells


def boundaries(lab):
    b = np.zeros(lab.shape, bool)
    b[:, :-1] |= lab[:, :-1] != lab[:, 1:]
    b[:-1, :] |= lab[:-1, :] != lab[1:, :]
    return b


def quality(sp, gt):
    """Boundary recall (2-pixel tolerance), corrected undersegmentation error and achievable
    segmentation accuracy of superpixels sp against ground truth gt."""
    gb = boundaries(gt)
    near = ndi.binary_dilation(boundaries(sp), structure=np.ones((5, 5), bool))
    recall = (gb & near).sum() / gb.sum()
    _, inv = np.unique(sp, return_inverse=True)
    overlap = np.zeros((inv.max() + 1, gt.max() + 1), np.int64)
    np.add.at(overlap, (inv.reshape(-1), gt.reshape(-1)), 1)
    best = overlap.max(1)
    return recall, (overlap.sum(1) - best).sum() / sp.size, best.sum() / sp.size
