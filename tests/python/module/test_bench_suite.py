"""The peer benchmark suite: its judges of agreement, its table, and a smoke run of the harness on
small inputs (no timing is asserted)."""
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
    optimal = rows.optimal_path_values(RIDGE, RIDGE_MARKERS)
    verdict = rows.watershed_certificate(labels, RIDGE, RIDGE_MARKERS, optimal)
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
    verdict = rows.watershed_agreement(mine, theirs, RIDGE, RIDGE_MARKERS,
                                       lambda: rows.optimal_path_values(RIDGE, RIDGE_MARKERS))
    assert verdict.ok is agree and text in verdict.text


def test_watershed_certificate_accepts_a_peer_forest():
    rng = np.random.default_rng(5)
    weights, _ = rows.relief((64, 64), rng)
    markers = rows.grid_markers(weights.shape, (4, 4))
    labels = watershed(np.where(markers > 0, 0, weights), markers, connectivity=1)
    optimal = rows.optimal_path_values(weights, markers)
    assert rows.watershed_certificate(labels, weights, markers, optimal) is None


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
    verdict = rows.seeded_partition("peer", np.array(mine), theirs, markers)
    assert verdict.ok is ok
    assert "the same label on" in verdict.text


def test_optimal_path_values_are_the_minimax_levels():
    # 1-D chain: marker at 0, a ridge of 7 then lower ground; every voxel past the ridge costs 7
    weights = np.array([[0, 3, 7, 2, 1, 9, 4]])
    markers = np.array([[1, 0, 0, 0, 0, 0, 0]])
    np.testing.assert_array_equal(rows.optimal_path_values(weights, markers), [[0, 3, 7, 7, 7, 9, 9]])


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
    assert rows.same_partition(np.array(mine), np.array(theirs)) is same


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
    env = dict(os.environ)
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
    table = [dict(zip(head, (c.strip() for c in line.strip("|").split("|")))) for line in lines[1:]]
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
