"""The peer benchmark suite: its judges of agreement, the rows' handles on the library and their
gathering, a row skipped for a missing program, its table, and a smoke run of the harness on
small inputs (no timing is asserted)."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import ndimage
from skimage.segmentation import watershed

from conftest import ROOT

sys.path.insert(0, str(ROOT / "bench"))
import rows  # noqa: E402
import suite  # noqa: E402
from rows import agreement, common, inputs  # noqa: E402


# Two flat basins split by a ridge of 9 (column 4), a marker in each. The ridge voxels are reached
# at 9 from either side: either label is optimal there (a tie), anywhere else only one is.
RIDGE = np.array([[1, 1, 1, 1, 9, 1, 1, 1, 1]] * 3)
RIDGE_MARKERS = np.zeros((3, 9), dtype=np.int32)
RIDGE_MARKERS[1, 0], RIDGE_MARKERS[1, 8] = 1, 2


def ridge_labels(ridge, edits=()):
    labels = np.array([[1] * 4 + [0] + [2] * 4] * 3)
    labels[:, 4] = ridge
    for (y, x), v in edits:
        labels[y, x] = v
    return labels


@pytest.mark.parametrize(
    "name,labels,valid",
    [
        ("ridge to the left", ridge_labels([1, 1, 1]), True),
        ("ridge to the right", ridge_labels([2, 2, 2]), True),
        ("ridge split, a tie", ridge_labels([1, 2, 1]), True),
        ("basin voxel across the ridge", ridge_labels([2, 2, 2], [((0, 3), 2)]), False),
        # an island joined to its label only through the ridge: locally consistent, reached too high
        ("island behind the ridge", ridge_labels([2, 2, 2], [((0, 2), 2), ((0, 3), 2), ((1, 3), 2)]), False),
        ("marker relabelled", ridge_labels([1, 1, 1], [((1, 0), 2)]), False),
        ("unlabelled voxel", ridge_labels([1, 0, 1]), False),
    ],
)
def test_watershed_certificate_accepts_ties_only(name, labels, valid):
    optimal = agreement.optimal_path_values(RIDGE, RIDGE_MARKERS)
    verdict = agreement.watershed_certificate(labels, RIDGE, RIDGE_MARKERS, optimal)
    assert (verdict is None) is valid, (name, verdict)


@pytest.mark.parametrize(
    "theirs,agree,text",
    [
        (ridge_labels([1, 1, 1]), True, "equal"),
        (ridge_labels([2, 1, 2]), True, "path-value ties"),
        (ridge_labels([1, 1, 1], [((2, 5), 1)]), False, "peer:"),
    ],
)
def test_watershed_agreement_allows_ties_only(theirs, agree, text):
    mine = ridge_labels([1, 1, 1])
    verdict = agreement.watershed_agreement(mine, theirs, RIDGE, RIDGE_MARKERS,
                                       lambda: agreement.optimal_path_values(RIDGE, RIDGE_MARKERS))
    assert verdict.ok is agree and text in verdict.text


def test_watershed_certificate_accepts_a_peer_forest():
    rng = np.random.default_rng(5)
    weights, _ = inputs.relief((64, 64), rng)
    markers = inputs.grid_markers(weights.shape, (4, 4))
    labels = watershed(np.where(markers > 0, 0, weights), markers, connectivity=1)
    optimal = agreement.optimal_path_values(weights, markers)
    assert agreement.watershed_certificate(labels, weights, markers, optimal) is None


@pytest.mark.parametrize(
    "mine,ok",
    [
        ([[1, 1, 2], [1, 2, 2]], True),   # another partition, grown from the same seeds
        ([[1, 1, 2], [1, 2, 0]], False),  # a voxel left unlabelled
        ([[2, 1, 2], [1, 2, 2]], False),  # a seed relabelled
    ],
)
def test_seeded_partition_needs_every_voxel_grown_from_its_seed(mine, ok):
    markers = np.array([[1, 0, 0], [0, 0, 2]])
    theirs = np.array([[1, 1, 1], [1, 2, 2]])
    verdict = agreement.seeded_partition("peer", np.array(mine), theirs, markers)
    assert verdict.ok is ok
    assert "the same label on" in verdict.text


def test_optimal_path_values_are_the_minimax_levels():
    # 1-D chain: marker at 0, a ridge of 7 then lower ground; every voxel past the ridge costs 7
    weights = np.array([[0, 3, 7, 2, 1, 9, 4]])
    markers = np.array([[1, 0, 0, 0, 0, 0, 0]])
    np.testing.assert_array_equal(agreement.optimal_path_values(weights, markers), [[0, 3, 7, 7, 7, 9, 9]])


@pytest.mark.parametrize(
    "mine,theirs,same",
    [
        ([[1, 1, 0, 2]], [[5, 5, 0, 3]], True),  # renumbered
        ([[1, 1, 0, 2]], [[1, 2, 0, 2]], False),  # a component split
        ([[1, 1, 0, 2]], [[1, 1, 0, 1]], False),  # two components merged
        ([[1, 1, 0, 2]], [[1, 1, 1, 2]], False),  # background differs
    ],
)
def test_same_partition(mine, theirs, same):
    assert agreement.same_partition(np.array(mine), np.array(theirs)) is same


def test_row_handle_calls_only_what_it_declared():
    import ctypes

    from vek_ctypes import SIGNATURES, destroy_image, image_from_array

    lib = common.library(SIGNATURES)
    img = image_from_array(lib, np.arange(12, dtype=np.int32).reshape(3, 4))
    # a declared pointer result keeps its record type (undeclared, ctypes would cut it to an int)
    assert (img.contents.xsize, img.contents.ysize) == (4, 3)
    destroy_image(lib, img)
    with pytest.raises(AttributeError, match="vekOtsu is not declared"):
        lib.vekOtsu
    # another row's declaration stays on that row's handle
    other = common.library({"vekOtsu": (ctypes.c_int, [ctypes.c_void_p])})
    assert other.vekOtsu.restype is ctypes.c_int
    with pytest.raises(AttributeError):
        lib["vekOtsu"]
    # a later table replaces an earlier declaration of the same function
    raw = common.library(SIGNATURES, {"vekCreateImage": (ctypes.c_void_p, [ctypes.c_int] * 3),
                                      "vekDestroyImage": (None, [ctypes.POINTER(ctypes.c_void_p)])})
    address = raw.vekCreateImage(2, 2, 1)
    assert isinstance(address, int) and address
    raw.vekDestroyImage(ctypes.byref(ctypes.c_void_p(address)))


def module(name, default, named):
    from types import SimpleNamespace

    return SimpleNamespace(__name__=name, ROWS=dict.fromkeys(default), EXTRA=dict.fromkeys(named))


def test_rows_are_gathered_in_the_default_order_and_named_once():
    default, named = rows.gather([module("a", ["x", "late", "y"], ["n1"]), module("b", ["z"], ["n2"])], ("z", "y", "x"))
    assert list(default) == ["z", "y", "x", "late"]  # listed in order, then the unlisted in module order
    assert list(named) == ["n1", "n2"]
    for clash in (module("b", ["x"], []), module("b", [], ["x"]), module("b", [], ["n1"])):
        with pytest.raises(ValueError, match="given twice"):
            rows.gather([module("a", ["x"], ["n1"]), clash], ("x",))


@pytest.mark.parametrize("cases_before", [0, 1])
def test_a_row_missing_a_program_is_skipped_with_its_reason(tmp_path, monkeypatch, cases_before):
    released = []

    def row(quick):
        for _ in range(cases_before):
            yield common.Case("op", "1", lambda: 1, {"peer": lambda: 1}, agreement.equal, repeats=1,
                              release=lambda: released.append(True))
        common.require_program(str(tmp_path / "no-such-program"))
        yield common.Case("op", "2", lambda: 2, {"peer": lambda: 2}, agreement.equal, repeats=1)

    import cv2

    monkeypatch.setitem(rows.EXTRA, "needs-a-program", row)
    out = tmp_path / "result.json"
    threads = cv2.getNumThreads()  # the worker gives OpenCV the setting's count
    try:
        suite.worker("needs-a-program", True, 1, str(out))
    finally:
        cv2.setNumThreads(threads)
    done = json.loads(out.read_text())
    assert "no-such-program" in done["skipped"]
    assert [(r["size"], r["agree"]) for r in done["records"]] == [("1", True)] * cases_before
    assert released == [True] * cases_before


def record(peer, ratio_ok=True, speed_only=None, threads_time=1.0):
    return {"operator": "op", "size": "8^2", "peer": peer, "vek": 0.5 * threads_time, "peer_time": threads_time,
            "rounds": [3, 3], "agree": ratio_ok, "agreement": "equal" if ratio_ok else "differ on 3 of 64",
            "speed_only": speed_only, "vek_mem": 2**20, "peer_mem": 3 * 2**20}


def test_table_counts_a_ratio_only_when_outputs_agree():
    results = {1: [record("a"), record("b", ratio_ok=False), record("c", speed_only="other weights")],
               8: [record("a", threads_time=2.0), record("b"), record("c", speed_only="other weights")]}
    head, body = suite.build_table(results, [1, 8])
    by_peer = {row[2]: dict(zip(head, row)) for row in body}
    assert by_peer["a"]["vek/peer 1 thr"] == "0.50" and by_peer["a"]["vek/peer 8 thr"] == "0.50"
    assert by_peer["a"]["vek 8 thr"] == "1.00 s"
    # a disagreement at any thread setting is shown in the agreement column
    assert by_peer["b"]["vek/peer 1 thr"] == "disagree"
    assert by_peer["b"]["agreement"].startswith("DISAGREE")
    assert by_peer["c"]["vek/peer 1 thr"] == "(0.50)*"
    assert by_peer["a"]["peak MB vek / peer"] == "1 / 3"


def test_smoke_run_writes_table_markdown_and_chart(tmp_path):
    out = tmp_path / "results"
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    if "libasan" in env.get("LD_PRELOAD", ""):
        # under a preloaded sanitizer runtime, C++ exceptions thrown by the chart's font library
        # are intercepted only when the C++ runtime is loaded from the start as well
        env["LD_PRELOAD"] += " libstdc++.so.6"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "suite.py"), "--quick", "--rows", "watershed,labelling,numpy-bridge",
         "--threads", "1,2", "--out", str(out)],
        capture_output=True, text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "seeded watershed" in proc.stdout and "vek/peer 2 thr" in proc.stdout
    markdown = (out / "latest.md").read_text()
    lines = [line for line in markdown.splitlines() if line.startswith("| ")]
    head = [c.strip() for c in lines[0].strip("|").split("|")]
    # a table per subsystem, each under its own header line
    table = [dict(zip(head, (c.strip() for c in line.strip("|").split("|")))) for line in lines[1:]
             if line != lines[0]]
    by_key = {(r["operator"], r["size"], r["peer"]): r for r in table}
    ws = by_key[("seeded watershed", "256^2", "skimage.segmentation.watershed")]
    assert ws["agreement"] == "equal" or "path-value ties" in ws["agreement"]
    assert float(ws["vek/peer 1 thr"]) > 0  # agreeing outputs: the ratio counts
    assert by_key[("connected components", "256^2", "scipy.ndimage.label")]["agreement"] == "equal"
    assert by_key[("NumPy bridge, Image.AsNumPy", "512^2 int32", "ndarray.copy()")]["agreement"] == "equal"
    for r in table:
        assert r["agreement"], r
        for t in ("1 thr", "2 thr"):
            cell = r[f"vek/peer {t}"]
            # a ratio is printed to two decimals: a call hundreds of times faster than its peer
            # (the NumPy bridge's zero-copy view at smoke sizes) shows as 0.00
            assert cell == "disagree" or float(cell.strip("()*")) >= 0, r
    assert "peak memory" in markdown
    assert (out / "ratios.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # grouped by subsystem, in the order of the rows
    assert [line for line in markdown.splitlines() if line.startswith("### ")] == [
        "### Forest operators", "### Images and I/O"]

    # One row measured again: its records take their old place, the others are kept as they were.
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "suite.py"), "--quick", "--rows", "labelling", "--update",
         "--threads", "1,2", "--out", str(out)],
        capture_output=True, text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    again = (out / "latest.md").read_text()
    kept = [line for line in markdown.splitlines() if line.startswith("| seeded watershed")]
    assert kept and all(line in again.splitlines() for line in kept)
    order = [line.split("|")[1].strip() for line in again.splitlines() if line.startswith("| ") and "---" not in line]
    assert order.index("seeded watershed") < order.index("connected components") < order.index(
        "NumPy bridge, Image.AsNumPy")
    assert "the rows labelling measured again" in again
