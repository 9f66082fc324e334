#!/usr/bin/env python3
"""Watershed segmentation from markers, the library's main job, on the bundled samples.

The photograph (data/astronaut.png) and the synthetic volume (data/blobs.nii.gz) are each cut into
regions by the seeded watershed: a gradient image gives the arc weights, and one marker is planted
in every basin of the gradient that is both large and deep enough to be an object rather than
texture or noise. Each region is the set of pixels that its marker reaches through the path whose
highest gradient value is lowest, so the borders between regions run along the gradient's crests,
that is along the objects' edges.

Writes into the output folder (default demo-output/):
  astronaut-labels.png    the label image: each pixel holds its region's number (1, 2, ...)
  astronaut-borders.png   the photograph with the region borders drawn in cyan
  blobs-labels.nii.gz     the label image of the volume
and prints, for each sample, the number of regions, their sizes and the time of the watershed.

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

    volume = pyvek.ReadImageByExt(args.volume)
    seg = segment_volume(volume)
    pyvek.WriteImageByExt(seg.label, str(out / "blobs-labels.nii.gz"))
    print(summary(f"volume {volume.xsize}x{volume.ysize}x{volume.zsize}", seg))
    print(f"wrote astronaut-labels.png, astronaut-borders.png and blobs-labels.nii.gz to {out}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
