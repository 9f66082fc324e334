"""The demo's job: watershed segmentation from markers on the bundled samples (examples/demo.py), its
superpixels and its delineation from a few markers on the photograph, and the native example
program that does the watershed on the photograph."""
import os
import pathlib
import subprocess
import sys

import nibabel
import numpy as np
import pytest
from scipy import ndimage as ndi

import pyvek
from conftest import ROOT


sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "scripts")]
import demo  # noqa: E402
import make_sample_volume as sample_volume  # noqa: E402


def _count(seeds):
    n = 0
    while seeds is not None:
        n, seeds = n + 1, seeds.next
    return n


def _image(values, is3D=False):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), is3D)


@pytest.fixture(scope="module")
def small_photo():
    """The bundled photograph at half size (128 x 128), every other row and column."""
    photo = pyvek.ReadImageByExt(str(demo.PHOTO))
    return _image(photo.AsNumPy()[::2, ::2])


def test_photo_regions_follow_the_gradient_crests(small_photo):
    seg = demo.segment_photo(small_photo, min_area=25, depth=6)
    label = seg.label.AsNumPy()
    nseeds = _count(seg.seeds)

    # Every pixel belongs to a region, and every marker grows one non-empty region of its label.
    assert label.shape == (128, 128)
    assert label.min() >= 1
    assert np.array_equal(np.unique(label), np.arange(1, nseeds + 1))
    assert 10 <= nseeds <= 80

    # The result is the library's watershed from those markers on that gradient, nothing else.
    direct = pyvek.Watershed(pyvek.ImageBasins(small_photo, None), None, seg.seeds, None)
    assert np.array_equal(direct.AsNumPy(), label)

    # Borders run along edges: the gradient is much higher on them than elsewhere.
    gradient = seg.gradient.AsNumPy()
    on_border = pyvek.RegionBorders(seg.label).AsNumPy() > 0
    assert gradient[on_border].mean() > 2.5 * gradient[~on_border].mean()


def test_marker_filters_keep_only_large_deep_basins():
    # Three basins of the same gradient: A (20 pixels, depth 30), B (1 pixel, depth 30) and
    # C (20 pixels, depth 3). An area closing removes B, an h-closing removes C.
    gradient = np.full((9, 21), 50, dtype=np.int32)
    gradient[2:6, 1:6] = 20            # A
    gradient[4, 10] = 20               # B
    gradient[2:6, 14:19] = 47          # C
    cases = [
        # min_area, depth, basins that keep a marker
        (0, 0, {"A", "B", "C"}),
        (10, 0, {"A", "C"}),
        (0, 10, {"A", "B"}),
        (10, 10, {"A"}),
    ]
    where = {"A": (3, 3), "B": (4, 10), "C": (3, 16)}
    for min_area, depth, kept in cases:
        seg = demo.watershed_from_minima(_image(gradient), min_area, depth)
        label = seg.label.AsNumPy()
        assert _count(seg.seeds) == len(kept), (min_area, depth)
        assert label.min() >= 1
        # Each kept basin is a region of its own.
        assert len({label[where[b]] for b in kept}) == len(kept), (min_area, depth)


@pytest.mark.parametrize("colour", [True, False])
def test_borders_are_painted_over_the_photograph(colour):
    # Two regions side by side: columns 0-2 and 3-5; the borders are columns 2 and 3.
    ycbcr = np.stack([np.full((4, 6), 100), np.full((4, 6), 120), np.full((4, 6), 140)], axis=-1)
    photo = _image(ycbcr if colour else ycbcr[..., 0])
    label = _image(np.repeat([[1, 1, 1, 2, 2, 2]], 4, axis=0))

    out = demo.draw_borders(photo, label, (0, 255, 255)).AsNumPy()

    assert np.array_equal(photo.AsNumPy(), ycbcr if colour else ycbcr[..., 0])  # input untouched
    border = np.zeros((4, 6), dtype=bool)
    border[:, 2:4] = True
    if colour:
        rgb = pyvek.Color()
        rgb.SetValues((0, 255, 255))
        cyan = pyvek.RGBtoYCbCr(rgb, 255).GetValues()
        assert (out[border] == cyan).all()
    else:
        assert (out[border] == 100).all()
    assert np.array_equal(out[~border], photo.AsNumPy()[~border])


def test_volume_is_split_into_its_blobs():
    volume = pyvek.ReadImageByExt(str(demo.VOLUME))
    # The bundled file is what the script makes.
    assert np.array_equal(volume.AsNumPy(), sample_volume.make_volume())

    seg = demo.segment_volume(volume)
    label = seg.label.AsNumPy()
    masks = sample_volume.blob_masks()
    assert _count(seg.seeds) == len(masks) + 1
    assert label.min() >= 1
    background = np.logical_not(np.logical_or.reduce(masks))
    for truth in masks + [background]:
        region = label == np.bincount(label[truth]).argmax()
        dice = 2 * np.count_nonzero(region & truth) / (np.count_nonzero(region) + np.count_nonzero(truth))
        assert dice > 0.95


def test_demo_writes_its_outputs_and_summary(tmp_path, capsys):
    assert demo.main(["--output", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out.splitlines()

    labels = pyvek.ReadImageByExt(str(tmp_path / "out" / "astronaut-labels.png")).AsNumPy()
    borders = pyvek.ReadImageByExt(str(tmp_path / "out" / "astronaut-borders.png"))
    # The library's NIfTI reader shifts values to start at 0; another reader shows the labels as written.
    volume_labels = np.asarray(nibabel.load(tmp_path / "out" / "blobs-labels.nii.gz").dataobj)
    assert labels.shape == (256, 256) and labels.min() >= 1
    assert pyvek.IsColorImage(borders) and (borders.xsize, borders.ysize) == (256, 256)
    assert volume_labels.shape == (64, 64, 64)
    assert np.array_equal(np.unique(volume_labels), np.arange(1, 8))

    sizes = np.bincount(labels.ravel())[1:]
    assert printed[0].startswith(f"photograph 256x256: {labels.max()} regions, sizes {sizes.min()} to "
                                 f"{sizes.max()} pixels (median {int(np.median(sizes))}), watershed ")
    assert printed[1].startswith("superpixels: 200 regions, ")
    assert printed[2].startswith("delineation: the object holds ")
    assert printed[3].startswith("volume 64x64x64: 7 regions, ")
    for name in ("astronaut-superpixels.png", "astronaut-delineation.png"):
        picture = pyvek.ReadImageByExt(str(tmp_path / "out" / name))
        assert pyvek.IsColorImage(picture) and (picture.xsize, picture.ysize) == (256, 256)


def test_superpixels_follow_the_colour_edges():
    photo = pyvek.ReadImageByExt(str(demo.PHOTO))
    label = demo.superpixels(photo, count=120)[0].AsNumPy()
    assert np.array_equal(np.unique(label), np.arange(1, 121))
    for k in range(1, 121):  # each superpixel is one piece
        assert ndi.label(label == k)[1] == 1
    # Their borders run along edges: the colour gradient is higher on them than elsewhere.
    gradient = pyvek.ImageBasins(photo, None).AsNumPy()
    on_border = pyvek.RegionBorders(pyvek.CreateImageFromNumPy(label, False)).AsNumPy() > 0
    assert gradient[on_border].mean() > 2 * gradient[~on_border].mean()


def test_delineation_cuts_the_head_out_from_its_markers():
    photo = pyvek.ReadImageByExt(str(demo.PHOTO))
    markers = demo.marker_image((256, 256))
    label = demo.delineate(photo, markers)[0].AsNumPy()
    assert set(np.unique(label)) == {1, 2}
    # every marker keeps its label, and the object is one piece around the face's strokes
    assert (label[markers > 0] == markers[markers > 0]).all()
    head = label == 2
    assert ndi.label(head)[1] == 1
    ys, xs = np.nonzero(head)
    # The head (hair to chin, ear to ear) spans about rows 5-95 and columns 75-150 of the photograph.
    assert 0 <= ys.min() <= 15 and 85 <= ys.max() <= 105 and 65 <= xs.min() <= 85 and 140 <= xs.max() <= 160
    # A few strokes grow to a region about seven times their size, not to the whole picture.
    assert 3000 < np.count_nonzero(head) < 7000


def test_native_example_does_the_same_job(libvek_path, tmp_path):
    program = pathlib.Path(libvek_path).parent / "examples" / "vek_watershed"
    if not program.exists():
        pytest.fail(f"example not built: {program}")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    done = subprocess.run([str(program), str(demo.PHOTO), str(tmp_path / "native")], capture_output=True,
                          text=True, env=env)
    assert done.returncode == 0, done.stderr
    demo.main(["--output", str(tmp_path / "python")])

    for name in ("astronaut-labels.png", "astronaut-borders.png"):
        native = pyvek.ReadImageByExt(str(tmp_path / "native" / name)).AsNumPy()
        python = pyvek.ReadImageByExt(str(tmp_path / "python" / name)).AsNumPy()
        assert np.array_equal(native, python), name
    summary = done.stdout.splitlines()[0]
    assert summary.startswith("photograph 256x256: ") and " regions, sizes " in summary
