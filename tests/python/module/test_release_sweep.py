"""Only the object that owns a record releases it or hands its ownership over: for every class, every
kind of proxy the module hands out that does not own its record (a view of a member, a method's
borrowed result, a record a member took over) refuses `delete_<Class>`, `acquire()` and `own(True)`
with ValueError and goes on referring to the live record; a record another one refers to (an
argument a result keeps, the value of a shared member) goes on living for it when its own object is
deleted, and is released by the last of them. No case may end its interpreter or report
(support/release_sweep.py runs the cases)."""
import re

import pytest

import record_sweep
import release_sweep

NOT_OWNER = re.compile(r"^refused: (in method 'delete_\w+', argument 1|acquire|own): the object does not own its "
                       r"record \(a view of another record's member, a borrowed result, or a record another one took "
                       r"over\): (only its owner releases it|it cannot become a second owner)$")


@pytest.fixture(scope="module")
def swept(manifest, tmp_path_factory):
    cases = release_sweep.plan(manifest)
    return cases, record_sweep.sweep(release_sweep.__file__, cases, tmp_path_factory, "release")


report = record_sweep.returned


def problem(case, result):
    got, wrong = record_sweep.reported(result)
    if wrong:
        return wrong
    if got["skipped"]:
        return None
    kind, _, _, action = case
    if kind in ("view", "borrowed", "taken"):
        # Nobody else's record changes hands: refused, and the proxy goes on as it was.
        if got["owned"] or not NOT_OWNER.match(got["outcome"]) or got["stale"] or got["owns"]:
            return f"a proxy that does not own its record: {got}"
    elif action == "delete":
        # The object is done with; its record lives on for the record that refers to it.
        if not got["owned"] or got["outcome"] != "went through" or not got["stale"] or not got["owns"]:
            return f"a record another one refers to: {got}"
    elif not got["owned"] or got["outcome"] != "went through" or got["stale"] or not got["owns"]:
        return f"an owner taking what it owns: {got}"
    return None


def test_every_class_and_kind_is_swept(manifest, swept):
    cases, results = swept
    # Every class that the sweep can build holds a member whose view is swept, with every action.
    classes = {c["name"] for c in manifest["classes"] if any(m["kind"] in ("pointer", "embedded", "array") and
                                                             m["ownership"] not in ("function", "copied")
                                                             for m in c["members"])}
    assert {(k, a) for kind, k, _, a in cases if kind == "view"} == {(k, a) for k in classes
                                                                     for a in release_sweep.ACTIONS}
    assert {kind for kind, _, _, _ in cases} == {"view", "borrowed", "taken", "shared", "kept"}
    # The cases from the field: a forest's label map as a view and as a borrowed result, a set a link
    # took over, a shared image, the image, relation and data sets that results keep.
    planned = {tuple(c[:3]) for c in cases}
    assert planned >= {("view", "ImageForest", "label"), ("borrowed", "ImageForest", "GetLabel"),
                       ("view", "DataSet", "data"), ("taken", "Set", "next"), ("shared", "ImageForest", "img"),
                       ("kept", "Image", "CreateImageForest:img"), ("kept", "AdjRel", "CreateImageForest:A"),
                       ("kept", "DataSet", "CreateCplGraph:Z"), ("kept", "AdjRel", "SpatialIGraph:A")}


def test_no_case_ends_the_interpreter_and_each_keeps_the_rule(swept):
    _, results = swept
    bad = {case: problem(case, r) for case, r in results.items() if problem(case, r)}
    assert not bad, f"{len(bad)} of {len(results)} cases failed:\n\n" + "\n\n".join(
        f"{case}: {why}\n{results[case]['stderr'][-1500:]}{results[case]['outcome'][-800:]}" for case, why in bad.items())


def test_most_cases_reach_a_proxy(swept):
    _, results = swept
    done = [case for case, r in results.items() if report(r) and not report(r)["skipped"]]
    # A member that a built record leaves None, or a view without a class for delete_, is all that
    # may be skipped.
    skipped = {case: report(r)["skipped"] for case, r in results.items() if report(r) and report(r)["skipped"]}
    assert all(why in ("the proxy is None", "no class, so no destructor entry") or why.startswith("the member refuses")
               for why in skipped.values()), skipped
    assert len(done) > 2 * len(skipped)
