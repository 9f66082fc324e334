"""No proxy ever reaches a released or replaced record: every hand-written setter, every member setter
with a hook, every output-argument entry, every entry whose call releases or reallocates a member of
its arguments (frees=) and every refill of another size or of the same size is called with every
proxy that was reachable before it (the records given, views of their members and of members of
those, buffer pointers), then each proxy is used after a collection and the allocation of fillers
that hold a sentinel. No case may end its interpreter or report, no proxy may read the
sentinel or change a filler, and each one either reads its old values or what its path reads now, or
refuses with ValueError "stale reference ..." (support/stale_sweep.py runs the cases)."""

import pytest

import record_sweep
import stale_sweep

# The cases of the fault as it was reported: each must be in the table the description gives.
REPORTED = {
    "setter": {f"ImageForest_Set{m}" for m in ("Pathval", "Label", "Root", "Marker", "Pred")} |
              {f"Robot_set{m}" for m in ("Orig", "Gt", "Segm", "Error", "Seeds", "MarkerRadius", "MarkerMaxRadius")},
    "output": {"GetLabeledPathSides", "MaskImageToSet", "RemoveSet", "MSSkel2D", "EuclDistTrans",
               "GeodesicDistTransFromSet", "GridSamplingOnDomes", "ErodeBin", "DilateBin"},
    "refill": {f"{k}_FromNumPy" for k in ("Image", "FImage", "IntArray", "FloatArray", "DblArray", "Matrix",
                                          "DoubleMatrix", "IntMatrix")},
    "member": {"DataSet_data_set", "DataSet_projection_set"},
    "frees": {"ResetRobotSegmentation", "RobotUpdateError"},
}


@pytest.fixture(scope="module")
def swept(manifest, tmp_path_factory):
    cases = stale_sweep.plan(manifest)
    return cases, record_sweep.sweep(stale_sweep.__file__, cases, tmp_path_factory, "stale")


report = record_sweep.returned


def failure(result):
    got, wrong = record_sweep.reported(result)
    if wrong:
        return wrong
    if got["problems"]:
        return "; ".join(got["problems"])
    return None


def test_the_table_covers_every_kind_and_the_reported_cases(manifest, swept):
    cases, results = swept
    assert len(results) == len(cases)
    for kind, names in REPORTED.items():
        planned = {name for k, name, _ in cases if k == kind}
        assert planned >= names, f"{kind}: {sorted(names - planned)} are not swept"
    # Every refill of another size, and each with the same size, is there.
    variants = {(name, v) for k, name, v in cases if k == "refill"}
    assert all((n, v) in variants for n in REPORTED["refill"] for v in stale_sweep.REFILLS)
    # Every method that replaces what its record holds is swept, as a setter or a refill.
    replacing = {e["name"] for e in manifest["entries"] if e.get("handwritten") and e["kind"] == "method" and
                 not e.get("overloaded") and e["params"][0].get("replaces")}
    assert replacing <= {name for _, name, _ in cases}
    # Every entry marked frees= is swept with a call that releases what it names.
    freeing = {e["name"] for e in manifest["entries"] if e.get("frees")}
    assert freeing <= {name for k, name, v in cases if k == "frees" and v == "releases"}


def test_no_case_ends_the_interpreter_reports_or_reads_a_released_record(swept):
    _, results = swept
    bad = [r for r in results.values() if failure(r)]
    assert not bad, f"{len(bad)} of {len(results)} cases failed:\n\n" + "\n\n".join(
        f"{r['case']}: {failure(r)}\n{r['stderr'][-1500:]}{r['outcome'][-1500:]}" for r in bad)


def test_every_case_made_its_call_on_proxies_it_then_used(swept):
    _, results = swept
    for case, r in results.items():
        got = report(r)
        kind, _, variant = case
        assert got is not None, (case, r["outcome"][-800:])
        if kind == "member" and variant == "misfits":
            assert got["outcome"].startswith(f"raised {stale_sweep.MISFITS.get(case[1], RuntimeError).__name__}"), case
        else:
            assert got["outcome"] == "returned", case
        assert len(got["proxies"]) >= 2, case


def states(got, root=None, depth=None):
    return [state for path, state in got["proxies"]
            if (root is None or path[0] == root) and (depth is None or len(path) == depth + 1)]


def test_only_what_the_library_consumed_refuses(manifest, swept):
    entries = stale_sweep.by_name(manifest)
    for (kind, name, variant), r in swept[1].items():
        got = report(r)
        if kind == "frees":
            continue  # below
        if kind != "output":
            # Setters and refills keep every record alive that a proxy refers to: nothing raises.
            assert "stale" not in states(got), (kind, name, variant, got["proxies"])
            continue
        # The records given as outputs, and every view read through them, refuse; the inputs do not.
        outputs = {p["name"] for p in entries[name]["params"] if p["kind"] == "output"}
        given = [i for i, root in enumerate(got["roots"]) if root in outputs]
        assert len(given) == len(outputs), (name, got["roots"])
        for i, root in enumerate(got["roots"]):
            seen = set(states(got, i))
            assert seen == {"stale"} if i in given else "stale" not in seen, (name, root, got["proxies"])


def test_what_a_call_released_refuses_and_nothing_else(manifest, swept):
    entries = stale_sweep.by_name(manifest)
    for (kind, name, variant), r in sorted(swept[1].items()):
        if kind != "frees":
            continue
        got = report(r)
        proxies = [(path, state, address) for (path, state), address in zip(got["proxies"], got["addresses"])]
        if variant == "keeps":
            # The members stayed where they were: their views go on.
            assert "stale" not in states(got), (name, got["proxies"])
            continue
        freed = [[got["roots"].index(param), member] for param, _, member in
                 (item.partition(".") for item in entries[name]["frees"])]

        def under(path):
            return path[:2] in freed

        # Every view of a member the call released, and every view read through one, refuses ...
        seen = [(path, state) for path, state, _ in proxies if under(path)]
        assert {member for _, member in freed} <= {path[1] for path, _ in seen}, (name, got["proxies"])
        assert all(state == "stale" for _, state in seen), (name, seen)
        # ... and so does a view elsewhere of a block the released record owned (a sample's
        # projection, a row of the matrix it lay in); nothing else does.
        blocks = {address for path, _, address in proxies if under(path)}
        assert all(under(path) or address in blocks for path, state, address in proxies if state == "stale"), \
            (name, got["proxies"])


def test_views_keep_what_a_setter_or_a_refill_let_go_of(swept):
    _, results = swept
    # A forest's map replaced by a setter: the views read before keep the old map and its values.
    for name in sorted(n for n in REPORTED["setter"] if n.startswith("ImageForest")):
        got = report(results[("setter", name, "value")])
        assert "kept" in states(got, 0), (name, got["proxies"])
    # A refill of another size: a buffer pointer read before keeps the old buffer; one of the same
    # size is overwritten in place, so the pointer reads the new values.
    for name in sorted(REPORTED["refill"]):
        for variant, expected in (("larger", "kept"), ("smaller", "kept"), ("same", "new")):
            got = report(results[("refill", name, variant)])
            buffers = [s for path, s in got["proxies"] if path[0] == 0 and path[1:] == ["val"]]
            assert buffers == [expected], (name, variant, got["proxies"])
