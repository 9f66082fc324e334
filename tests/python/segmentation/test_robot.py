"""The segmentation robot through the module: the correction loop driven from Python, which replaces
the robot's segmentation after each watershed, and the setters, which store copies."""
import numpy as np
import pytest

import pyvek
from conftest import run_python
from module_arrays import pairs as seeds_of


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), False)


@pytest.fixture
def files(tmp_path):
    """A 48 x 48 ground truth with two rectangles of different areas (0/255) and its image."""
    gt = np.zeros((48, 48), np.int32)
    gt[4:20, 4:20] = 255
    gt[4:24, 32:44] = 255
    orig = np.where(gt > 0, 180, 20).astype(np.int32)
    paths = str(tmp_path / "orig.pgm"), str(tmp_path / "gt.pgm")
    pyvek.WriteImageByExt(image(orig), paths[0])
    pyvek.WriteImageByExt(image(gt), paths[1])
    return paths, gt // 255


@pytest.mark.parametrize("search", ["RobotFindSeedsMSSkel", "RobotFindSeedsCenterOfMass"])
def test_the_loop_replaces_the_segmentation_from_python(files, search, capfd):
    (orig_path, gt_path), gt = files
    bot = pyvek.CreateRobot(orig_path, gt_path, 10, 0.95)
    assert (bot.stop_iter, bot.stop_acur, bot.max_seed_per_iter, bot.converged) == (10, pytest.approx(0.95), 1, False)
    np.testing.assert_array_equal(bot.gt_img.AsNumPy(), gt)
    A = pyvek.Circular(1.0)
    basins = pyvek.ImageBasins(bot.orig, A)
    pyvek.RobotUpdateError(bot)
    while pyvek.RobotContinue(bot):
        getattr(pyvek, search)(bot)
        segm = pyvek.Watershed(basins, A, bot.seeds, None)
        bot.setSegm(segm)
        pyvek.RobotUpdateError(bot)
        pyvek.RobotPrintInfo(bot)
    assert bot.cur_acur > 0.95
    assert bot.cur_iter <= 10
    marked = seeds_of(bot.seeds)
    assert marked and all(label == gt.ravel()[p] for p, label in marked)
    # The error image is the disagreement of the last segmentation with the ground truth.
    segm = bot.segm.AsNumPy()
    np.testing.assert_array_equal(bot.error.AsNumPy(), np.where(segm == gt, 0, gt + 1))
    out = capfd.readouterr().out
    assert f"Iteration: {bot.cur_iter}\n" in out
    assert "TOLM Bot has passed the set accuracy:\nCriteria: 0.950000\n" in out


def test_3d_searches_and_reset(tmp_path):
    gt = np.zeros((16, 16, 16), np.int32)
    gt[3:11, 3:11, 3:11] = 1
    for name, values in (("orig.scn", gt * 100), ("gt.scn", gt)):
        pyvek.WriteImageByExt(pyvek.CreateImageFromNumPy(np.ascontiguousarray(values), True), str(tmp_path / name))
    bot = pyvek.CreateRobot(str(tmp_path / "orig.scn"), str(tmp_path / "gt.scn"), 3, 0.9)
    pyvek.RobotUpdateError(bot)
    pyvek.RobotFindSeedsEDT3D(bot)
    first = seeds_of(bot.seeds)
    assert len(first) == 13 and all(label == 1 for _, label in first)
    pyvek.RobotFindSeedsCenterOfMass3D(bot)
    # The cube's centroid (6, 6, 6) is where the deepest voxel lies too: nothing new.
    assert bot.converged
    pyvek.ResetRobotSegmentation(bot)
    assert bot.seeds is None and bot.cur_iter == 0 and not bot.converged
    assert pyvek.RobotContinue(bot)


def test_setters_store_copies(files):
    (orig_path, gt_path), gt = files
    bot = pyvek.CreateRobot(orig_path, gt_path, 5, 0.9)
    mine = image(np.ones((48, 48)))
    for setter, member in (("setOrig", "orig"), ("setGt", "gt_img"), ("setSegm", "segm"), ("setError", "error")):
        getattr(bot, setter)(mine)
        np.testing.assert_array_equal(getattr(bot, member).AsNumPy(), 1)
        pyvek.SetImage(mine, 7)  # the robot's copy does not follow
        np.testing.assert_array_equal(getattr(bot, member).AsNumPy(), 1)
        pyvek.SetImage(mine, 1)
    bot.setSegm(None)
    assert bot.segm is None
    S = pyvek.CreateLabeledSetFromCoord(np.array([3, 5, 9], np.int32), np.array([1, 0, 1], np.int32))
    given = seeds_of(S)
    bot.setSeeds(S)
    assert seeds_of(bot.seeds) == given[::-1]
    del S
    assert seeds_of(bot.seeds) == given[::-1]
    bot.setSeeds(None)
    assert bot.seeds is None
    disk = pyvek.Circular(1.0)
    bot.setMarkerRadius(disk)
    bot.setMarkerMaxRadius(pyvek.Circular(1.5))
    del disk
    assert (bot.mrk_radius.n, bot.limit_mrk_rad.n) == (5, 9)
    with pytest.raises(ValueError, match="invalid null reference"):
        bot.setMarkerRadius(None)


def test_a_segmentation_of_another_domain_stops_the_update(files):
    (orig_path, gt_path), _ = files
    proc = run_python(f"""
        import numpy as np, pyvek
        bot = pyvek.CreateRobot({orig_path!r}, {gt_path!r}, 5, 0.9)
        bot.setSegm(pyvek.CreateImageFromNumPy(np.zeros((4, 4), np.int32), False))
        pyvek.RobotUpdateError(bot)
    """)
    assert proc.returncode != 0
    assert "Images with different domains" in proc.stderr and "vekRobotUpdateError" in proc.stderr
