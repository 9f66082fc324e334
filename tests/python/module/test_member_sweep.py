"""Member assignment never leaves two owners of one record: every settable record, array or pointer
member of every class, assigned from a second live record of the class (and, where one can be
made, from a new record of the member's type), then both records released in both orders with
reads in between, ends without a sanitizer report or a signal; a refusal is a ValueError naming the
member, and only a member its record owns refuses."""
import os
import re

import pytest

import member_sweep
import record_sweep


@pytest.fixture(scope="module")
def swept(manifest, tmp_path_factory):
    cases = member_sweep.plan(manifest)
    workers = max(1, min(3, os.cpu_count() or 2))
    results = record_sweep.run_workers(member_sweep.__file__, record_sweep.manifest_path(), cases, workers,
                                       lambda i: tmp_path_factory.mktemp(f"members{i}"))
    return cases, results


def ownership(manifest, klass, member):
    c = next(c for c in manifest["classes"] if c["name"] == klass)
    return next(m for m in c["members"] if m["name"] == member)["ownership"]


def failure(result):
    """None when the case ended with an assignment or a refusal, else what went wrong."""
    crashed = record_sweep.crash(result)
    if crashed:
        return crashed
    if not result["outcome"].startswith(("returned assigned", "returned refused")):
        return "unexpected outcome"
    if result["stderr"]:
        return "printed something"
    return None


def test_every_class_and_member_is_swept(manifest, swept):
    cases, results = swept
    assert len(results) == len(cases)
    wanted = {(c["name"], m["name"]) for c in manifest["classes"] for m in c["members"]
              if m["kind"] in ("pointer", "embedded", "array", "bytes")}
    assert {tuple(c[:2]) for c in cases} == wanted
    # Every class of the module that holds such a member, and the members the fault was seen on.
    assert {k for k, _ in wanted} >= {"DataSet", "IGraph", "Sample", "Set", "ImageForest", "ITSELFParameters"}


def test_no_case_ends_the_interpreter_or_reports(swept):
    _, results = swept
    bad = [r for r in results if failure(r)]
    assert not bad, f"{len(bad)} of {len(results)} cases failed:\n\n" + "\n\n".join(
        f"{r['case']}: {failure(r)}\n{r['stderr'][-1500:]}{r['outcome'][-800:]}" for r in bad)


def test_only_owned_members_refuse_and_they_name_themselves(manifest, swept):
    _, results = swept
    lengths = {(e["class"], e["member"]): e["length"] for e in manifest["entries"] if e["kind"] == "getter"}
    for r in results:
        klass, member, source, _ = r["case"]
        how = ownership(manifest, klass, member)
        refused = r["outcome"].startswith("returned refused")
        if refused and re.search(rf"in method '{klass}_{member}_set', member '{member}' must hold \w+ = \d+ elements",
                                 r["outcome"]):
            # A new record too short for the counts of the record (a data set's one sample for its
            # four): only a member whose count the record gives refuses it.
            assert lengths[klass, member] and source == "fresh", r
            continue
        if refused:
            # The value was a view of the other record's member.
            assert how in ("owned", "owned_if") and source == "member", r
            assert re.search(rf"in method '{klass}_{member}_set', member '{member}' takes its value over", r["outcome"])
        if how in ("shared", "function", "copied") or source == "fresh":
            assert not refused, r


def test_the_cases_from_the_field_are_swept(swept):
    _, results = swept
    got = {tuple(r["case"]): r["outcome"] for r in results}
    for order in ("r1 first", "r2 first"):
        # Each ended with a double free before: fsp byte-copied, A and sample shared by two owners.
        assert got[("DataSet", "fsp", "member", order)] == "returned assigned"
        assert got[("DataSet", "sample", "member", order)].startswith("returned refused")
        assert got[("IGraph", "A", "member", order)].startswith("returned refused")  # an implicit graph's
        assert got[("IGraph", "A", "fresh", order)] == "returned assigned"
        # A single sample for a data set of four: reading the samples went past it before.
        assert got[("DataSet", "sample", "fresh", order)] == ("returned refused: in method 'DataSet_sample_set', "
                                                              "member 'sample' must hold nsamples = 4 elements, and "
                                                              "the value holds 1")
        assert got[("ImageForest", "img", "member", order)] == "returned assigned"  # shared
