#!/usr/bin/env python3
"""Watershed segmentation from markers, the library's main job, on the bundled samples.

The photograph (data/astronaut.png) and the synthetic volume (data/blobs.nii.gz) are each cut into
regions by the seeded watershed: a gradient image gives the arc weights, and one marker is planted
in every basin of the gradient that is both large and deep enough to be an object rather than
texture or noise. Each region is the set of pixels that its marker reaches through the path whose
highest gradient value is lowest, so the borders between regions run along the gradient's crests,
that is along the objects' edges.

Next to the watershed, two of the pipelines that pick regions for real applications run on the
photograph: DISF superpixels (a few hundred regions that follow the colour edges, the usual first
step of region-based analysis), and the delineation of one object, the astronaut's head, from a
few marker strokes on it and on its surroundings, by dynamic trees (each pixel joins the tree whose
colour statistics it fits best along its path).

Writes into the output folder (default demo-output/):
  astronaut-labels.png        the label image: each pixel holds its region's number (1, 2, ...)
  astronaut-borders.png       the photograph with the region borders drawn in cyan
  astronaut-superpixels.png   the photograph with the borders of 200 DISF superpixels in yellow
  astronaut-delineation.png   the photograph with the markers (object green, background red) and the
                              border of the delineated head in magenta
  blobs-labels.nii.gz         the label image of the volume
and prints, for each result, the number of regions, their sizes and the time of the operator.

Run with the module on the path (`make demo` does this):
    PYTHONPATH=build/release/python/site .venv/bin/python examples/demo.py [--output DIR]
"""
import argparse
import dataclasses
import pathlib
import sys
import time

import numpy as np

import pyvek

ROOT = pathlib.Path(__file__).resolve().parents[1]
PHOTO = ROOT / "data" / "astronaut.png"
VOLUME = ROOT / "data" / "blobs.nii.gz"
BORDER_RGB = (0, 255, 255)


@dataclasses.dataclass
class Segmentation:
    gradient: pyvek.Image  # the arc weights of the watershed
    seeds: pyvek.LabeledSet  # one seed per marker, labelled 1, 2, ...
    label: pyvek.Image  # the region of every voxel
    seconds: float  # time of the watershed alone


def watershed_from_minima(gradient, min_area, depth):
    """Seeded watershed on `gradient` with one marker per significant regional minimum.

    An area closing fills the basins of at most `min_area` voxels and an h-closing those at most
    `depth` levels deep; each regional minimum that survives both becomes a seed of its own label.
    """
    filtered = pyvek.HClose(pyvek.FastAreaClose(gradient, min_area), depth, None)
    markers = pyvek.LabelComp(pyvek.RegionalMinima(filtered), None)
    seeds = pyvek.LabeledSetFromSeedImage(markers, False)
    start = time.perf_counter()
    label = pyvek.Watershed(gradient, None, seeds, None)
    return Segmentation(gradient, seeds, label, time.perf_counter() - start)


def segment_photo(photo, min_area=100, depth=6):
    """Regions of a 2-D (colour or grey) photograph.

    The basins image weighs the differences of luminance and chroma between neighbours, so edges
    between regions of similar brightness but different colour count too.
    """
    return watershed_from_minima(pyvek.ImageBasins(photo, None), min_area, depth)


def segment_volume(volume, min_area=100, depth=10):
    """Regions of a 3-D volume.

    The Gaussian-weighted gradient over a sphere of radius 1.5 averages the noise of single voxels
    away before the markers are chosen.
    """
    return watershed_from_minima(pyvek.ImageGradientMagnitude(volume, pyvek.Spheric(1.5)), min_area, depth)


def draw_borders(photo, label, rgb=BORDER_RGB):
    """A copy of `photo` with the border pixels of `label`'s regions painted in `rgb`."""
    borders = pyvek.RegionBorders(label).AsNumPy() > 0
    values = photo.AsNumPy().copy()
    if pyvek.IsColorImage(photo):
        colour = pyvek.Color()
        colour.SetValues(rgb)
        norm = pyvek.NormalizationValue(pyvek.MaximumValue(photo))
        values[borders] = pyvek.RGBtoYCbCr(colour, norm).GetValues()
    else:
        values[borders] = pyvek.MaximumValue(photo)
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values), False)


def superpixels(photo, count=200, initial_seeds=2000):
    """DISF superpixels of a colour photograph in the Lab space: `initial_seeds` grid seeds grow
    trees whose least relevant ones are removed, iteration by iteration, until `count` remain."""
    features = pyvek.ImageToMImage(photo, pyvek.LAB_CSPACE)
    start = time.perf_counter()
    label = pyvek.DISF(features, pyvek.Circular(1.0), initial_seeds, count, None)
    return label, time.perf_counter() - start


# Marker strokes on the bundled photograph (rows y0:y1, columns x0:x1): label 2 on the astronaut's
# face and hair, label 1 on the wall, the suit, the collar ring and the flag around them.
HEAD_MARKERS = {2: [(55, 75, 100, 104), (22, 26, 95, 135)],
                1: [(10, 14, 55, 75), (10, 14, 160, 180), (150, 154, 90, 130), (100, 104, 60, 70),
                    (95, 99, 150, 160), (60, 64, 60, 64)]}


def marker_image(shape, strokes=HEAD_MARKERS):
    """An int image of the strokes' labels (0 elsewhere)."""
    markers = np.zeros(shape, dtype=np.int32)
    for label, boxes in strokes.items():
        for y0, y1, x0, x1 in boxes:
            markers[y0:y1, x0:x1] = label
    return markers


def delineate(photo, markers, h=8):
    """The object of label 2 against the background of label 1, by dynamic trees in the Lab space
    (root policy, the last h steps of each path weighted): a label image of 1s and 2s."""
    features = pyvek.ImageToMImage(photo, pyvek.LAB_CSPACE)
    seeds = pyvek.LabeledSetFromSeedImage(pyvek.CreateImageFromNumPy(markers, False), False)
    start = time.perf_counter()
    label = pyvek.DynamicSetRootPolicy(features, pyvek.Circular(1.0), seeds, h, False)
    return label, time.perf_counter() - start


def draw_markers(photo, markers, colours={1: (255, 0, 0), 2: (0, 255, 0)}):
    """A copy of colour `photo` with each marker label painted in its colour."""
    values = photo.AsNumPy().copy()
    norm = pyvek.NormalizationValue(pyvek.MaximumValue(photo))
    for label, rgb in colours.items():
        colour = pyvek.Color()
        colour.SetValues(rgb)
        values[markers == label] = pyvek.RGBtoYCbCr(colour, norm).GetValues()
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values), False)


def region_sizes(label):
    """The voxel count of every region, by label."""
    sizes = np.bincount(label.AsNumPy().ravel())[1:]
    return sizes[sizes > 0]


def summary(name, seg):
    sizes = region_sizes(seg.label)
    unit = "voxels" if pyvek.Is3DImage(seg.label) else "pixels"
    return (f"{name}: {sizes.size} regions, sizes {sizes.min()} to {sizes.max()} {unit} "
            f"(median {int(np.median(sizes))}), watershed {seg.seconds * 1000:.1f} ms")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Watershed segmentation of the bundled samples.")
    parser.add_argument("--output", default="demo-output", help="folder for the results (default demo-output)")
    parser.add_argument("--photo", default=str(PHOTO), help="a 2-D image file (PNG, JPEG, PNM)")
    parser.add_argument("--volume", default=str(VOLUME), help="a 3-D image file (NIfTI, scene)")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.output)
    out.mkdir(parents=True, exist_ok=True)

    photo = pyvek.ReadImageByExt(args.photo)
    seg = segment_photo(photo)
    pyvek.WriteImageByExt(seg.label, str(out / "astronaut-labels.png"))
    pyvek.WriteImageByExt(draw_borders(photo, seg.label), str(out / "astronaut-borders.png"))
    print(summary(f"photograph {photo.xsize}x{photo.ysize}", seg))

    if pyvek.IsColorImage(photo):
        label, seconds = superpixels(photo)
        pyvek.WriteImageByExt(draw_borders(photo, label, (255, 255, 0)), str(out / "astronaut-superpixels.png"))
        sizes = region_sizes(label)
        print(f"superpixels: {sizes.size} regions, sizes {sizes.min()} to {sizes.max()} pixels "
              f"(median {int(np.median(sizes))}), DISF {seconds * 1000:.1f} ms")
        markers = marker_image(photo.AsNumPy().shape[:2])
        label, seconds = delineate(photo, markers)
        picture = draw_borders(draw_markers(photo, markers), label, (255, 0, 255))
        pyvek.WriteImageByExt(picture, str(out / "astronaut-delineation.png"))
        print(f"delineation: the object holds {region_sizes(label)[-1]} pixels, from "
              f"{np.count_nonzero(markers)} marker pixels, dynamic trees {seconds * 1000:.1f} ms")

    volume = pyvek.ReadImageByExt(args.volume)
    seg = segment_volume(volume)
    pyvek.WriteImageByExt(seg.label, str(out / "blobs-labels.nii.gz"))
    print(summary(f"volume {volume.xsize}x{volume.ysize}x{volume.zsize}", seg))
    written = ["astronaut-labels.png", "astronaut-borders.png"]
    if pyvek.IsColorImage(photo):
        written += ["astronaut-superpixels.png", "astronaut-delineation.png"]
    print(f"wrote {', '.join(written + ['blobs-labels.nii.gz'])} to {out}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
