"""A later argument whose `this` lets go of an earlier one, for every entry that takes two or more
records and every member setter whose value is looked up as a record.

The test (module/test_hold_sweep.py) plans the cases from the module's manifest (plan()) and runs
this file as a few worker interpreters (record_sweep.worker: each case in a forked child, a case that
ends its child reported with its status and what it printed). One case, for record arguments i < j of
an entry (a setter: its record and the value):

    args = valid arguments (record_sweep's builders and values; a setter's record and value as
           member_sweep makes them)
    args[j] = Later(args[j]): looking up its `this` first lets go of args[i], then leads to the value
        delete   delete_<Class>(args[i])        (a record of a class)
        rebind   args[i].this = None             (any record: one without a class is given in a
                                                  holder object whose `this` it is)
    the call, then a use of args[i]

Looking up `this` prints a line on standard error, so that a case whose call stopped its child with
the library's error still shows that the lookup ran. A case returns its report as JSON: the call's
outcome, whether `this` was looked up, and, for `delete`, what a use of args[i] met afterwards.
"""
import json
import sys

import member_sweep
import record_sweep

# What a case prints when the later argument's `this` is looked up.
RAN = "hold sweep: this looked up"

RECORDS = ("pointer", "value", "output")
# Member kinds whose setter looks its value up as a record (a text member takes a record of char too).
LOOKED_UP = ("pointer", "embedded", "array", "text", "bytes")


def buildable(manifest):
    """The descriptors of the records the sweep makes: record_sweep's builders and constructor
    entries, without the types no Python value has."""
    return (set(record_sweep.BUILDERS) | set(record_sweep.creators(manifest))) - set(record_sweep.NONE_ONLY)


def owned(key):
    """Whether the record the sweep makes for key is owned by its object (not a view of a member of
    a record the sweep keeps elsewhere)."""
    return not record_sweep.BUILDERS.get(key, "").startswith("keep(")


def variants(manifest, key):
    return ("delete", "rebind") if key in record_sweep.classes(manifest) else ("rebind",)


def plan(manifest):
    """(cases, cannot): the cases [kind, entry, form, i, j, variant] ("entry" for every pair i < j of
    record arguments whose earlier one the sweep makes owned and whose later one it makes, "setter"
    for every setter whose value is looked up); and the entries that take two or more records of
    which the sweep can make no such pair, each with the descriptors of its record arguments."""
    known = buildable(manifest)
    cases, cannot = [], {}
    for e in manifest["entries"]:
        if e["kind"] == "setter":
            if e["params"][1]["kind"] in LOOKED_UP:
                cases += [["setter", e["name"], 0, 0, 1, v] for v in variants(manifest, e["params"][0]["key"])]
            continue
        if e["kind"] not in ("function", "method"):
            continue
        for f, params in enumerate(record_sweep.forms(e)):
            records = [k for k, p in enumerate(params) if p["kind"] in RECORDS]
            if len(records) < 2:
                continue
            pairs = [(i, j) for i in records for j in records
                     if i < j and params[i]["key"] in known and owned(params[i]["key"]) and params[j]["key"] in known]
            if not pairs:
                cannot[e["name"]] = [params[k]["key"] for k in records]
            for i, j in pairs:
                cases += [["entry", e["name"], f, i, j, v] for v in variants(manifest, params[i]["key"])]
    return cases, cannot


class Holder:
    """The object a record without a class is given in, so that its `this` can be rebound."""

    def __init__(self, record):
        self.this = record


class Later:
    """An argument whose `this`, looked up the first time, runs `act` before it leads to the value."""

    def __init__(self, value, act):
        self._value, self._act = value, act

    @property
    def this(self):
        act, self._act = self._act, None
        if act is not None:
            print(RAN, file=sys.stderr, flush=True)
            act()
        return getattr(self._value, "this", self._value)


def setter_args(ns, manifest, made, entry):
    """A record of the setter's class and a value for its member, as member_sweep makes them (None
    for a value it cannot make: looking it up then fails after `this` ran)."""
    klass = next(c for c in manifest["classes"] if c["name"] == entry["class"])
    member = next(m for m in klass["members"] if m["name"] == entry["member"])
    record = member_sweep.record_of(ns, manifest, made, f"_p_{klass['record']}")
    value = None
    if member["key"] in buildable(manifest) or member["key"] in member_sweep.RECORDS:
        value = member_sweep.record_of(ns, manifest, made, member["key"])
        if (klass["name"], member["name"]) in member_sweep.FITTING:
            value.FromNumPy(eval(member_sweep.FITTING[klass["name"], member["name"]], dict(ns, record=record)))
    return [record, value]


def run_case(manifest, made, case):
    kind, name, form, i, j, variant = case
    ns = member_sweep.namespace(manifest)
    _pyvek = ns["_pyvek"]
    entry = next(e for e in manifest["entries"] if e["name"] == name)
    params = record_sweep.forms(entry)[form]
    if kind == "setter":
        args = setter_args(ns, manifest, made, entry)
    else:
        args = [member_sweep.record_of(ns, manifest, made, p["key"]) if p["key"] in member_sweep.RECORDS else
                record_sweep.value_of(ns, manifest, made, entry, p) for p in params]
    if args[i] is None:
        return json.dumps({"skipped": "the earlier record is None"})
    if variant == "rebind" and hasattr(args[i], "own"):
        args[i] = Holder(args[i])
    earlier = args[i]
    klass = record_sweep.classes(manifest).get(params[i]["key"])
    refused = []

    def let_go():
        try:
            if variant == "delete":
                getattr(_pyvek, "delete_" + klass)(earlier)
            else:
                earlier.this = None
        except ValueError as exc:  # reported: the case then tests nothing
            refused.append(str(exc))

    args[j] = Later(args[j], let_go)
    ran = args[j]
    fn = getattr(_pyvek, name)
    try:
        fn(args[0]) if entry["style"] == "O" else fn(*args)
        outcome = "returned"
    except Exception as exc:  # noqa: BLE001  (any Python exception is an accepted outcome)
        outcome = f"raised {type(exc).__name__}: {exc}"
    after = None
    if variant == "delete" and not refused:
        try:
            int(earlier.this)
            after = "usable"
        except ValueError as exc:
            after = "stale" if str(exc).startswith("stale reference") else f"raised {exc}"
    return json.dumps({"outcome": outcome, "ran": ran._act is None, "refused": refused, "after": after})


if __name__ == "__main__":
    record_sweep.worker(sys.argv[1], json.load(sys.stdin), run_case)
