"""Label images and boxes through the module, and against numpy, scipy and scikit-image."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from skimage.measure import regionprops
from skimage.segmentation import relabel_sequential

import pyvek
from module_arrays import image_values, module_image
from module_arrays import view as values_view
from vek_ctypes import Image


def array_values(arr):
    return values_view(arr.val, arr.n).copy() if arr.n else np.zeros(0, np.int32)


def sparse_labels(shape, nlabels, seed):
    rng = np.random.default_rng(seed)
    pool = np.concatenate([[0], np.sort(rng.choice(np.arange(1, 50 * nlabels), nlabels - 1, replace=False))])
    return pool[rng.integers(0, nlabels, shape)].astype(np.int32)


def test_label_operations_through_the_module():
    img = module_image(np.array([[0, 5, 9], [5, 0, 2]]))
    assert array_values(pyvek.GetObjectLabels(img)).tolist() == [2, 5, 9]
    assert array_values(pyvek.FindObjectLabels(img)).tolist() == [0, 0, 1, 0, 0, 1, 0, 0, 0, 1]
    assert image_values(pyvek.RelabelImage(img)).tolist() == [[0, 2, 3], [2, 0, 1]]
    assert image_values(pyvek.ExtractObject(img, 5)).tolist() == [[0, 5, 0], [5, 0, 0]]
    labels = pyvek.CreateIntArray(2)
    values_view(labels.val, 2)[:] = [9, 2]
    assert image_values(pyvek.ExtractLabels(img, labels)).tolist() == [[0, 0, 9], [0, 0, 2]]
    assert array_values(pyvek.GetObjectVoxels(img)).tolist() == [5, 3, 2, 1]


def test_box_operations_through_the_module():
    img = pyvek.CreateImage(6, 5, 1)
    bb = pyvek.BoundingBox()
    bb.begin.x, bb.begin.y, bb.end.x, bb.end.y = 1, 2, 3, 3
    pyvek.FillBoundingBoxInImage(img, bb, 4)
    gc = pyvek.Voxel()
    box = pyvek.MinBoundingBox(img, gc)
    assert (box.begin.x, box.begin.y, box.end.x, box.end.y, gc.x, gc.y) == (1, 2, 3, 3, 2, 2)
    assert pyvek.MinObjectBoundingBox(img, 7, None).end.x == -1
    roi = pyvek.ExtractROI(img, box)
    assert (roi.xsize, roi.ysize) == (3, 2) and image_values(roi).tolist() == [[4, 4, 4], [4, 4, 4]]
    at = pyvek.Voxel()
    pyvek.InsertROI(roi, img, at)
    assert image_values(img)[:2, :3].tolist() == [[4, 4, 4], [4, 4, 4]]


def test_relabelling_equals_relabel_sequential():
    labels = sparse_labels((512, 384), 300, 1)
    ours = image_values(pyvek.RelabelImage(module_image(labels)))
    ref, _, _ = relabel_sequential(labels)
    np.testing.assert_array_equal(ours, ref)


def test_object_labels_equal_numpy_unique_without_zero():
    labels = sparse_labels((300, 512), 1000, 2)
    ours = array_values(pyvek.GetObjectLabels(module_image(labels)))
    ref = np.unique(labels)
    np.testing.assert_array_equal(ours, ref[ref != 0])


class IntArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_int))]


class Box(ctypes.Structure):
    _fields_ = [("c", ctypes.c_int * 8)]  # begin x, y, z, t, end x, y, z, t


class Voxel(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("z", ctypes.c_int), ("t", ctypes.c_int)]


BoxP = ctypes.POINTER(Box)
VoxelP = ctypes.POINTER(Voxel)


@pytest.fixture(scope="module")
def lib(libvek):
    libvek.vekCreateImage.restype = ctypes.POINTER(Image)
    libvek.vekCreateImage.argtypes = [ctypes.c_int] * 3
    libvek.vekDestroyImage.argtypes = [ctypes.POINTER(ctypes.POINTER(Image))]
    libvek.vekCreateIntArray.restype = ctypes.POINTER(IntArray)
    libvek.vekCreateIntArray.argtypes = [ctypes.c_long]
    libvek.vekDestroyIntArray.argtypes = [ctypes.POINTER(ctypes.POINTER(IntArray))]
    libvek.vekCountLabelSpels.restype = ctypes.POINTER(IntArray)
    libvek.vekCountLabelSpels.argtypes = [ctypes.POINTER(Image)]
    libvek.vekMinLabelsBoundingBox.restype = ctypes.POINTER(Box)
    libvek.vekMinLabelsBoundingBox.argtypes = [ctypes.POINTER(Image), ctypes.POINTER(IntArray), ctypes.c_void_p]
    libvek.vekLoadFileSetFromDirBySuffix.restype = ctypes.c_void_p
    libvek.vekLoadFileSetFromDirBySuffix.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    libvek.vekDestroyFileSet.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    libvek.vekGetNumberOfObjectsFromImagePathname.restype = ctypes.c_int
    libvek.vekGetNumberOfObjectsFromImagePathname.argtypes = [ctypes.c_char_p]
    libvek.vekAllMinBoundingBox.restype = BoxP
    libvek.vekAllMinBoundingBox.argtypes = [ctypes.c_void_p, ctypes.POINTER(VoxelP)]
    libvek.vekAllMinObjectBoundingBox.restype = BoxP
    libvek.vekAllMinObjectBoundingBox.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(VoxelP)]
    libvek.vekAllMinLabelsBoundingBox.restype = ctypes.POINTER(BoxP)
    libvek.vekAllMinLabelsBoundingBox.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(IntArray), ctypes.POINTER(ctypes.POINTER(VoxelP))]
    return libvek


def native_image(lib, volume):
    """A library image holding a (z, y, x) array."""
    zs, ys, xs = volume.shape
    img = lib.vekCreateImage(xs, ys, zs)
    ctypes.memmove(img.contents.val, np.ascontiguousarray(volume, dtype=np.int32).ctypes.data, volume.size * 4)
    return img


def test_label_counts_equal_bincount(lib):
    labels = sparse_labels((4, 128, 256), 500, 3)
    img = native_image(lib, labels)
    counts = lib.vekCountLabelSpels(img)
    ours = np.ctypeslib.as_array(counts.contents.val, (counts.contents.n,)).copy()
    np.testing.assert_array_equal(ours, np.bincount(labels.ravel()))
    lib.vekDestroyIntArray(ctypes.byref(counts))
    lib.vekDestroyImage(ctypes.byref(img))


def test_label_boxes_equal_find_objects(lib):
    labels = sparse_labels((3, 200, 160), 60, 4)
    # Labels of one region each, so that find_objects' slices are the boxes.
    labels[labels != 0] = np.unique(labels, return_inverse=True)[1].reshape(labels.shape)[labels != 0]
    nlabels = int(labels.max())
    img = native_image(lib, labels)
    wanted = lib.vekCreateIntArray(nlabels + 2)
    ctypes.memmove(wanted.contents.val, np.arange(1, nlabels + 3, dtype=np.int32).ctypes.data, (nlabels + 2) * 4)
    boxes = lib.vekMinLabelsBoundingBox(img, wanted, None)
    ours = np.ctypeslib.as_array(ctypes.cast(boxes, ctypes.POINTER(ctypes.c_int)), ((nlabels + 2), 8))
    for label, found in enumerate(ndimage.find_objects(labels), start=1):
        sz, sy, sx = found
        expected = [sx.start, sy.start, sz.start, 0, sx.stop - 1, sy.stop - 1, sz.stop - 1, 0]
        assert ours[label - 1].tolist() == expected, label
    assert ours[nlabels:].tolist() == [[-1, -1, -1, 0, -1, -1, -1, 0]] * 2
    ctypes.CDLL(None).free(ctypes.cast(boxes, ctypes.c_void_p))
    lib.vekDestroyIntArray(ctypes.byref(wanted))
    lib.vekDestroyImage(ctypes.byref(img))


def write_pgm(path, plane):
    ys, xs = plane.shape
    path.write_bytes(b"P5\n%d %d\n255\n" % (xs, ys) + plane.astype(np.uint8).tobytes())


def region_box_and_centre(mask):
    """The box (begin x, y, z, t, end x, y, z, t) and truncated centre of a 2-D mask by
    regionprops, or the empty box and (-1, -1, -1)."""
    props = regionprops(mask.astype(np.int32))
    if not props:
        return [-1, -1, -1, 0, -1, -1, -1, 0], (-1, -1, -1)
    r0, c0, r1, c1 = props[0].bbox
    cy, cx = props[0].centroid
    return [c0, r0, 0, 0, c1 - 1, r1 - 1, 0, 0], (int(cx), int(cy), 0)


def test_file_set_boxes_equal_regionprops(lib, tmp_path):
    rng = np.random.default_rng(5)
    planes = {}
    # Names holding printf conversions; file 2 has no object, file 3 no label 3.
    for i, name in enumerate(["a%s%n_1.pgm", "b%d_2.pgm", "c%%_3.pgm", "d%x_4.pgm"]):
        shape = (20 + 3 * i, 30 - 2 * i)
        plane = np.where(rng.random(shape) < 0.15, rng.integers(1, 6, shape), 0)
        if i == 2:
            plane[:] = 0
        if i == 3:
            plane[plane == 3] = 0
        write_pgm(tmp_path / name, plane)
        planes[name] = plane
    # The set lists the directory's files sorted by path.
    ordered = [planes[name] for name in sorted(planes)]
    fset = ctypes.c_void_p(lib.vekLoadFileSetFromDirBySuffix(str(tmp_path).encode(), b".pgm", 1))
    libc = ctypes.CDLL(None)

    for name, plane in planes.items():
        assert lib.vekGetNumberOfObjectsFromImagePathname(str(tmp_path / name).encode()) == plane.max()

    gc = VoxelP()
    boxes = lib.vekAllMinBoundingBox(fset, ctypes.byref(gc))
    obj_gc = VoxelP()
    obj_boxes = lib.vekAllMinObjectBoundingBox(fset, 3, ctypes.byref(obj_gc))
    for f, plane in enumerate(ordered):
        box, centre = region_box_and_centre(plane != 0)
        assert list(boxes[f].c) == box and (gc[f].x, gc[f].y, gc[f].z) == centre, f
        box, centre = region_box_and_centre(plane == 3)
        assert list(obj_boxes[f].c) == box and (obj_gc[f].x, obj_gc[f].y, obj_gc[f].z) == centre, f
    for pointer in (boxes, gc, obj_boxes, obj_gc):
        libc.free(ctypes.cast(pointer, ctypes.c_void_p))

    listed = [3, 0, 9, 1]
    wanted = lib.vekCreateIntArray(len(listed))
    ctypes.memmove(wanted.contents.val, np.array(listed, dtype=np.int32).ctypes.data, 4 * len(listed))
    centres = ctypes.POINTER(VoxelP)()
    rows = lib.vekAllMinLabelsBoundingBox(fset, wanted, ctypes.byref(centres))
    for i, label in enumerate(listed):
        for f, plane in enumerate(ordered):
            mask = (plane == label) if label else np.zeros_like(plane, dtype=bool)
            box, mean = region_box_and_centre(mask)
            assert list(rows[i][f].c) == box, (label, f)
            c = centres[i][f]
            if not mask.any():
                assert (c.x, c.y, c.z) == (-1, -1, -1)
                continue
            # The mean when it lies on an object, else an object voxel as close to it as any.
            ys, xs = np.nonzero(plane)
            d2 = (xs - mean[0]) ** 2 + (ys - mean[1]) ** 2
            assert plane[c.y, c.x] != 0 and c.z == 0, (label, f)
            assert (c.x - mean[0]) ** 2 + (c.y - mean[1]) ** 2 == d2.min(), (label, f)
        libc.free(ctypes.cast(rows[i], ctypes.c_void_p))
        libc.free(ctypes.cast(centres[i], ctypes.c_void_p))
    libc.free(ctypes.cast(rows, ctypes.c_void_p))
    libc.free(ctypes.cast(centres, ctypes.c_void_p))
    lib.vekDestroyIntArray(ctypes.byref(wanted))
    lib.vekDestroyFileSet(ctypes.byref(fset))
