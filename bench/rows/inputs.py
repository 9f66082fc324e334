"""Inputs of the rows, made from fixed seeds: smooth random fields and what is cut from them
(reliefs with basins and ties, binary blobs, 8-bit images), marker grids, discs, a synthetic colour
picture, and SLIC labels of it cached for a suite run."""
import os
import tempfile

import numpy as np
from scipy import ndimage

from .common import cached


def smooth_field(shape, rng, sigma):
    return ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), sigma)


def relief(shape, rng):
    """8-bit gradient magnitude of a smoothed random field: basins with plateaus and ties."""
    field_ = smooth_field(shape, rng, 4)
    grad = ndimage.gaussian_gradient_magnitude(field_, 1.0)
    return np.round(255 * grad / grad.max()).astype(np.int32), field_


def grid_markers(shape, per_axis):
    """One marker voxel per cell of a regular grid, labelled 1, 2, ... in raster order."""
    markers = np.zeros(shape, dtype=np.int32)
    axes = [((2 * np.arange(k) + 1) * s) // (2 * k) for s, k in zip(shape, per_axis)]
    mesh = np.meshgrid(*axes, indexing="ij")
    markers[tuple(mesh)] = np.arange(1, int(np.prod(per_axis)) + 1).reshape(per_axis)
    return markers


def blobs(shape, sigma, keep, rng):
    """Binary blobs: the top `keep` fraction of a smoothed random field."""
    field_ = smooth_field(shape, rng, sigma)
    return (field_ > np.quantile(field_, 1 - keep)).astype(np.int32)


def scaled(shape, rng, sigma, maximum=255):
    field_ = smooth_field(shape, rng, sigma)
    return np.round(maximum * (field_ - field_.min()) / np.ptp(field_)).astype(np.int32)


def natural_rgb(side_, rng):
    """Smooth gradients with texture and a little noise: compresses like a photograph, not like noise."""
    y, x = np.mgrid[0:side_, 0:side_].astype(np.float32) / side_
    r = 127 + 100 * np.sin(6 * x + 3 * y) + 20 * np.sin(90 * x * y)
    g = 127 + 100 * np.cos(5 * y - 2 * x) + 20 * np.sin(70 * (x + y))
    b = 127 + 90 * np.sin(4 * (x - y)) + 20 * np.cos(110 * x)
    rgb = np.stack([r, g, b], axis=-1) + rng.normal(0, 4, size=(side_, side_, 3))
    return np.clip(rgb, 0, 255).astype(np.uint8)


def disc(radius, ndim):
    k = int(radius)
    grid = np.mgrid[(slice(-k, k + 1),) * ndim]
    return (grid**2).sum(axis=0) <= int(radius * radius + 0.5)


def read_colour(lib, rgb):
    """A colour vekImage of an RGB uint8 array, through a PNG file."""
    from PIL import Image as PILImage

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rgb.png")
        PILImage.fromarray(rgb).save(path)
        return lib.vekReadImagePNG(b"%s", path.encode())


def slic_labels(side_, n, seed, name, sequential=False):
    """SLIC superpixels (labels from 1) of the natural RGB image of that seed, cached under name;
    sequential relabels them 1..k."""
    from skimage.segmentation import relabel_sequential, slic

    def make():
        labels = slic(natural_rgb(side_, np.random.default_rng(seed)), n_segments=n, compactness=10, start_label=1)
        return (relabel_sequential(labels)[0] if sequential else labels).astype(np.int32)

    return cached(f"{name}-{side_}-{n}", make)
