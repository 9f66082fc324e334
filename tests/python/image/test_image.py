"""Entries over images and adjacency relations: the module's conventions on real operators."""
import math

import pytest

import _pyvek
import pyvek


def test_create_image_converts_its_sizes():
    img = pyvek.CreateImage(3, 2, 1)
    assert isinstance(img, pyvek.Image) and img.this.own()
    assert (img.xsize, img.ysize, img.zsize, img.n) == (3, 2, 1, 6)
    assert (img.dx, img.dy, img.dz) == (1.0, 1.0, 1.0)
    assert img.Cb is None and not pyvek.IsColorImage(img) and pyvek.Is3DImage(img) is False
    with pytest.raises(TypeError) as info:
        pyvek.CreateImage(10, 10, 1.5)
    assert str(info.value) == "in method 'CreateImage', argument 3 of type 'int'"
    with pytest.raises(OverflowError) as info:
        pyvek.CreateImage(10, 10, 2**31)
    assert str(info.value) == "in method 'CreateImage', argument 3 of type 'int'"
    with pytest.raises(TypeError) as info:
        pyvek.CreateImage(10, 10)
    assert str(info.value) == "CreateImage expected 3 arguments, got 2"


def test_image_results_and_arguments():
    img = pyvek.CreateImage(4, 4, 1)
    pyvek.SetImage(img, 7)
    assert (pyvek.MaximumValue(img), pyvek.MinimumValue(img)) == (7, 7)
    copy = pyvek.CopyImage(img)
    pyvek.SetImage(copy, 2)
    assert pyvek.MaximumValue(img) == 7 and pyvek.MaximumValue(copy) == 2
    domain = pyvek.GetImageDomain(img)
    assert isinstance(domain, pyvek.ImageDomain) and (domain.xsize, domain.ysize, domain.zsize) == (4, 4, 1)
    bb = pyvek.BoundingBox()
    bb.end.x = bb.end.y = 1
    assert pyvek.MaximumValueInRegion(img, bb) == 7
    with pytest.raises(TypeError, match="^in method 'MaximumValue', argument 1 of type 'vekImage const \\*'$"):
        pyvek.MaximumValue(pyvek.CreateIntArray(3))


def test_image_members_are_borrowed_views_of_the_record():
    img = pyvek.CreateImage(2, 2, 1)
    val = img.val
    assert not val.own() and "int *" in repr(val)
    img.dx = 0.5
    assert img.dx == 0.5
    pyvek.SetCbCr(img, 128)
    assert pyvek.IsColorImage(img) and "ushort *" in repr(img.Cb)


def test_adjacency_relations():
    A = pyvek.Circular(1.0)
    assert isinstance(A, pyvek.AdjRel) and A.n == 5
    assert pyvek.SemiHyperSpheric(1.0, True).n > 0
    with pytest.raises(TypeError) as info:
        pyvek.SemiHyperSpheric(1.0, 1)
    assert str(info.value) == "in method 'SemiHyperSpheric', argument 2 of type 'bool'"
    with pytest.raises(OverflowError, match="argument 1 of type 'float'"):
        pyvek.Spheric(1e39)
    assert pyvek.Hemispheric(1.0, "z", 1).n == 6
    with pytest.raises(TypeError, match="argument 2 of type 'char'"):
        pyvek.Hemispheric(1.0, "zz", 1)


def test_adjacent_voxel_takes_voxels_by_value():
    A = pyvek.Circular(1.0)
    u = pyvek.Voxel()
    u.x, u.y = 5, 5
    v = pyvek.GetAdjacentVoxel(A, u, 1)
    assert isinstance(v, pyvek.Voxel) and v.this.own()
    assert abs(v.x - 5) + abs(v.y - 5) == 1 and (u.x, u.y) == (5, 5)
    with pytest.raises(ValueError) as info:
        pyvek.GetAdjacentVoxel(A, None, 0)
    assert str(info.value) == "invalid null reference in method 'GetAdjacentVoxel', argument 2 of type 'vekVoxel'"


def test_kernels_hold_borrowed_relations():
    K = pyvek.GaussianKernel2D(1.5, 1.0)
    A = K.A
    assert isinstance(A, pyvek.AdjRel) and not A.this.own()
    del K
    assert A.n == 9  # the kernel is kept alive by the view
    M = pyvek.GaussianMKernel2D(1.0, 1.0, 3)
    assert M.nbands == 3 and isinstance(M.weight, pyvek.Band)


def test_float_buffers_without_a_class_come_back_as_owning_pointers():
    weights = pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.5, 1, 1)
    assert type(weights).__name__ == "RecordPointer" and weights.own() and "float *" in repr(weights)
