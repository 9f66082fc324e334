"""Counts and the arrays they size stay tied, for every tie the description declares: an array member
set too short, a count set one larger (or a member record whose count sizes an array replaced by a
larger one), the member of an element record set too short through a view, a pinned member record
refilled with another size, a member that decides who releases another set to each value, and a
link that would loop, are each refused with ValueError and leave the record as it was; the record
is then read and released without a sanitizer report or a signal (support/tie_sweep.py runs the
cases)."""
import re

import pytest

import record_sweep
import tie_sweep

# Cases the sweep cannot set up, each with why: a record with fewer elements than the builders'
# cannot be made.
NOT_SWEPT = {
    ("short", "Image", "alpha"): "no entry makes an image with an alpha plane",
    ("short", "BoundingBoxArray", "val"): "no entry makes a box array with boxes",
    ("short", "DynamicSet", "mean"): "no entry makes a dynamic set with a mean",
    ("short", "FLIMArch", "layer"): "an architecture of one layer is the smallest one",
}


@pytest.fixture(scope="module")
def swept(manifest, tmp_path_factory):
    cases = tie_sweep.plan(manifest)
    return cases, record_sweep.sweep(tie_sweep.__file__, cases, tmp_path_factory, "ties")


report = record_sweep.returned


def refused(step, pattern):
    return step[1].startswith("refused: ") and re.search(pattern, step[1])


def problem(case, result):
    """None when the case went as a tie says, else what went wrong."""
    got, wrong = record_sweep.reported(result)
    if wrong or result["stderr"]:
        return wrong or "printed something"
    kind, klass, name = case
    if got["skipped"]:
        return None if case in NOT_SWEPT else f"skipped: {got['skipped']}"
    if not got["same"]:
        return "the record changed"
    steps = got["steps"]
    entry = re.escape(f"in method '{klass}_{name}_set'")
    if kind == "short" and not all(refused(s, f"^refused: {entry}, member '{name}' must hold ") for s in steps):
        return f"not refused: {steps}"
    if kind == "long":
        grows, same = steps[0], steps[1:]
        if got["held"] and not refused(grows, rf"^refused: {entry}, member '{re.escape(got['held'][0])}' holds "):
            return f"a larger count was not refused: {steps}"
        if not got["held"] and grows[1] != "accepted":
            return f"a count that sizes no array was refused: {steps}"
        if any(s[1] != "accepted" for s in same):
            return f"the same count was refused: {steps}"
    if kind == "element" and not refused(steps[0], rf"^refused: in method '\w+_{name}_set', member '{name}' must hold "):
        return f"not refused: {steps}"
    if kind == "pinned":
        for what, outcome in steps:
            if "same size" in what:
                ok = outcome == "accepted"
            else:
                ok = refused([what, outcome], rf"member '{name}' of another record|would reach past them")
            if not ok:
                return f"{what}: {outcome}"
    if kind == "flag":
        decides = [s for s in steps if refused(s, r"^refused: in method '\w+', member '\w+' decides ")]
        if not decides or any(s[1] not in ("accepted",) and s not in decides for s in steps):
            return f"the flag's values: {steps}"
    if kind == "link" and not all(refused(s, r"would link the record back to itself$") for s in steps):
        return f"not refused: {steps}"
    return None


def test_every_tie_of_every_class_is_swept(manifest, swept):
    cases, results = swept
    kinds = {k for k, _, _ in cases}
    assert kinds == {"short", "long", "element", "pinned", "flag", "link"}
    planned = {tuple(c) for c in cases}
    # The ties named in the field are among them.
    assert planned >= {("long", "DTForest", "label"), ("long", "IGraph", "index"), ("long", "Sampler", "nsamples"),
                       ("long", "DataSet", "nfeats"), ("element", "Sample", "feat"), ("long", "Kernel", "A"),
                       ("long", "MKernel", "A"), ("pinned", "DataSet", "data"), ("pinned", "DTForest", "label"),
                       ("flag", "IGraph", "A"), ("link", "Set", "next"), ("link", "LabeledSet", "next")}
    assert set(NOT_SWEPT) <= planned


def test_every_case_is_refused_and_leaves_the_record_as_it_was(swept):
    _, results = swept
    bad = {case: problem(case, r) for case, r in results.items() if problem(case, r)}
    assert not bad, f"{len(bad)} of {len(results)} cases failed:\n\n" + "\n\n".join(
        f"{case}: {why}\n{results[case]['stderr'][-1500:]}{results[case]['outcome'][-800:]}" for case, why in bad.items())


def test_a_count_of_a_member_record_names_the_array_it_sizes(swept):
    _, results = swept
    got = report(results[("long", "Kernel", "A")])
    assert got["steps"] == [["A = a larger record", "refused: in method 'Kernel_A_set', member 'weight' holds A.n = 9 "
                                                    "elements, and A.n = 81 would reach past them"]]
    got = report(results[("long", "DataSet", "nfeats")])
    assert got["held"] == ["alpha", "sample[i].feat"]
