"""Releases and takes over every kind of proxy the module hands out that does not own its record, and
every record another one refers to, for every class.

The test (module/test_release_sweep.py) plans the cases from the module's manifest (plan()) and runs
this file as a few worker interpreters (record_sweep.worker: each case in a forked child). One case
gets a proxy p and the record that holds p's record:

    view      a member of a record of class C, read through its getter
    borrowed  the result of a method of C that hands out a view of its record
    taken     a new record given to an owned member of C, which takes it over
    shared    a new record given to a shared member of C, which refers to it
    kept      an argument of an entry whose result (or whose record argument) refers to it (keeps=)

then calls `delete_<Class>(p)`, `p.this.acquire()` or `p.this.own(True)`, reports what happened (and
whether p refuses further use and still owns its record), reads the holder and releases both.
"""
import gc
import json
import sys

import member_sweep
import record_sweep

ACTIONS = ("delete", "acquire", "own(True)")


def plan(manifest):
    """The cases [kind, class, name, action]: name is the member, method or entry (with the kept
    parameter after a colon) that gives the proxy."""
    keys = record_sweep.classes(manifest)
    cases = []
    for c in manifest["classes"]:
        key = f"_p_{c['record']}"
        if not member_sweep.buildable(manifest, key):
            continue
        for m in c["members"]:
            buildable = m["key"] in keys and member_sweep.buildable(manifest, m["key"])
            if m["kind"] in ("pointer", "embedded", "array") and m["ownership"] not in ("function", "copied"):
                cases += [["view", c["name"], m["name"], a] for a in ACTIONS]
            if m["ownership"] == "owned" and buildable and (c["name"], m["name"]) not in member_sweep.NOT_FRESH:
                cases += [["taken", c["name"], m["name"], a] for a in ACTIONS]
            if m["ownership"] == "shared" and buildable:
                cases += [["shared", c["name"], m["name"], a] for a in ACTIONS]
    for e in manifest["entries"]:
        if e["kind"] == "method" and e.get("borrowed") and e.get("nargs") == 1:
            klass = keys[e["params"][0]["key"]]
            cases += [["borrowed", klass, e["name"][len(klass) + 1:], a] for a in ACTIONS]
        for holder, kept in e.get("keeps", []):
            param = next(p for p in e["params"] if p["name"] == kept)
            if param["key"] in keys and holder in (None, "self"):
                cases += [["kept", keys[param["key"]], f"{e['name']}:{kept}", a] for a in ACTIONS]
    return cases


# Arguments that the record sweep's values do not fit, by descriptor: a data set the graphs can be
# trained on.
ARGS = {"_p_vekDataSet": "labelled_set()"}


def call(ns, manifest, made, entry):
    """Calls the entry with the record sweep's valid arguments: (result, arguments by name)."""
    args = [eval(ARGS[p["key"]], ns) if p.get("key") in ARGS else record_sweep.value_of(ns, manifest, made, entry, p)
            for p in entry["params"]]
    fn = getattr(ns["_pyvek"], entry["name"])
    result = fn(args[0]) if entry["style"] == "O" else fn(*args)
    return result, {p["name"]: a for p, a in zip(entry["params"], args)}


def proxy(ns, manifest, made, case):
    """(p, the records that hold its record) for the case, or (None, reason)."""
    kind, klass, name, _ = case
    c = next(c for c in manifest["classes"] if c["name"] == klass)
    if kind == "kept":
        entry_name, _, kept = name.partition(":")
        result, args = call(ns, manifest, made, next(e for e in manifest["entries"] if e["name"] == entry_name))
        return args[kept], [result] + [a for n, a in args.items() if n != kept]
    record = member_sweep.record_of(ns, manifest, made, f"_p_{c['record']}")
    if kind == "view":
        return getattr(record, name), [record]
    if kind == "borrowed":
        got = getattr(record, name)()
        if isinstance(got, dict):
            got = next(iter(got.values()), None)
        return got, [record]
    m = next(m for m in c["members"] if m["name"] == name)
    value = member_sweep.record_of(ns, manifest, made, m["key"])
    if (klass, name) in member_sweep.FITTING:
        value.FromNumPy(eval(member_sweep.FITTING[klass, name], dict(ns, record=record)))
    try:
        setattr(record, name, value)
    except ValueError as exc:
        return None, f"the member refuses the value: {exc}"
    return value, [record]


def pointer(p):
    return p.this if hasattr(p, "this") else p


def run_case(manifest, made, case):
    kind, klass, name, action = case
    ns = member_sweep.namespace(manifest)
    p, holders = proxy(ns, manifest, made, case)
    if p is None:
        return json.dumps({"skipped": holders if isinstance(holders, str) else "the proxy is None"})
    rp = pointer(p)
    destructor = getattr(ns["_pyvek"], f"delete_{type(p).__name__}", None) if hasattr(p, "this") else None
    if action == "delete" and destructor is None:
        return json.dumps({"skipped": "no class, so no destructor entry"})
    report = {"skipped": None, "owned": rp.own()}
    try:
        if action == "delete":
            destructor(p)
        elif action == "acquire":
            rp.acquire()
        else:
            rp.own(True)
        report["outcome"] = "went through"
    except ValueError as exc:
        report["outcome"] = f"refused: {exc}"
    try:
        int(rp)
        report["stale"] = False
    except ValueError as exc:
        report["stale"] = str(exc).startswith("stale reference")
    report["owns"] = rp.own()
    # The records that hold p's record read it as before; then everything goes, p first.
    for h in holders:
        member_sweep.read(manifest, h)
    if not report["stale"]:
        member_sweep.read(manifest, p)
    del p, rp
    gc.collect()
    for h in holders:
        member_sweep.read(manifest, h)
    del holders
    gc.collect()
    return json.dumps(report)


if __name__ == "__main__":
    record_sweep.worker(sys.argv[1], json.load(sys.stdin), run_case)
