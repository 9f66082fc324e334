"""The generator's reading of hand-written entries, on tiny descriptions (nothing is compiled)."""
import json
import subprocess
import sys

import pytest

from conftest import ROOT

VEKGEN = ROOT / "python" / "vekgen.py"

MODULE = """\
totals entries=0 descriptors=3 classes=1 constants=0
descriptor _p_vekThing vekThing *
descriptor _p_vekOther vekOther *
descriptor _p_int int *
"""


def describe(tmp_path, topic, module=MODULE):
    (tmp_path / "module.api").write_text(module)
    (tmp_path / "topics.txt").write_text("thing thing.h\n")
    (tmp_path / "thing.api").write_text(topic)
    return subprocess.run([sys.executable, str(VEKGEN), "generate", "--interface", str(tmp_path), "--out",
                           str(tmp_path / "out"), "--module", "_m"], capture_output=True, text=True)


def module_with(*descriptors):
    """MODULE with further descriptors, (key, display text) each."""
    return MODULE.replace("descriptors=3", f"descriptors={3 + len(descriptors)}") + \
        "".join(f"descriptor {key} {display}\n" for key, display in descriptors)


def entries_of(tmp_path):
    """The generated manifest's entries, by name."""
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    return {e["name"]: e for e in manifest["entries"]}


def bodies(tmp_path):
    """The body of an entry of the generated thing.api, by the entry's name."""
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()

    def body(name):
        start = source.index(f"e_{name}(")
        return source[start:source.index("\n}\n", start)]
    return body


RECORD = """\
record vekThing Thing | destroy=vekDestroyThing
  int n
{methods}end
{helpers}"""


def test_methods_and_helpers_become_entries(tmp_path):
    done = describe(tmp_path, RECORD.format(
        methods="  method void Fill(PyObject *input, bool deep=false)\n"
                "  method vekOther *Pick(const vekOther *o) | null=o\n"
                "  method int Count()\n",
        helpers="helper vekThing *MakeThing(const char *name, int n)\n"))
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    entries = {e["name"]: e for e in manifest["entries"]}
    names = [e["name"] for e in manifest["entries"]]
    # Methods follow the record's accessors and precede its destructor.
    assert names.index("Thing_n_get") < names.index("Thing_Fill") < names.index("Thing_Count") < \
        names.index("delete_Thing")
    fill = entries["Thing_Fill"]
    assert (fill["kind"], fill["style"], fill["nargs"], fill["min"]) == ("method", "VARARGS", 3, 2)
    assert fill["doc"] == "\nThing_Fill(self, input, deep=False)\n\nParameters\n----------\ninput: PyObject *\n" \
                          "deep: bool\n\n"
    assert [p["required"] for p in entries["Thing_Pick"]["params"]] == [True, False]
    assert entries["Thing_Count"]["style"] == "O" and entries["Thing_Count"]["doc"] == "Thing_Count(self) -> int"
    make = entries["MakeThing"]
    assert make["kind"] == "function" and make["doc"].startswith("\nMakeThing(name, n) -> Thing\n")
    assert [p["required"] for p in make["params"]] == [True, False]
    ext = (tmp_path / "out" / "_m_ext.hpp").read_text()
    for line in ["PyObject *Thing_Fill(vekThing *self, PyObject *input, bool deep);",
                 "PyObject *Thing_Pick(vekThing *self, const vekOther *o);",
                 "PyObject *MakeThing(const char *name, int n);"]:
        assert line in ext
    proxies = tmp_path / "out"
    generated = subprocess.run([sys.executable, str(VEKGEN), "generate", "--interface", str(tmp_path), "--out",
                                str(proxies), "--module", "_m", "--proxy-out", str(proxies)], capture_output=True,
                               text=True)
    assert generated.returncode == 0
    assert "    Fill = _m.MakeInstanceMethod(_m.Thing_Fill)" in (proxies / "_generated.py").read_text()


def test_checked_records_and_functions(tmp_path):
    # Bodies receive records of a `check` class only through ext::usable; a `checked` function is
    # called through its checked form.
    done = describe(tmp_path, "record vekThing Thing | check destroy=vekDestroyThing\n  int n\nend\n"
                              "helper int Size(vekThing *t, vekOther *o) | null=o\n"
                              "fn int vekThingCount(const vekThing *t) | checked\n"
                              "fn int vekThingSum(const vekThing *t)\n")
    assert done.returncode == 0, done.stderr
    ext = (tmp_path / "out" / "_m_ext.hpp").read_text()
    assert "bool usable(const vekThing *record, const char *what);" in ext
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert 'if (!ext::usable(static_cast<const vekThing *>(a0.ptr), "Thing")) return nullptr;' in source
    assert "usable(static_cast<const vekOther" not in source
    assert '#include "checked.hpp"' in source
    assert "vek::py::checked::vekThingCount(" in source and "= vekThingSum(" in source


def test_a_type_named_like_an_enumeration_converts_as_one(tmp_path):
    # vekAxis is a one-byte typedef whose constants the module describes as an enumeration.
    (tmp_path / "module.api").write_text(MODULE + "enum vekWay\n  VEK_WAY_A = 0\n  VEK_WAY_B = 1\n")
    (tmp_path / "topics.txt").write_text("thing thing.h\n")
    (tmp_path / "thing.api").write_text("fn int vekTurn(int n, vekWay way)\n")
    done = subprocess.run([sys.executable, str(VEKGEN), "generate", "--interface", str(tmp_path), "--out",
                           str(tmp_path / "out"), "--module", "_m"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    turn = next(e for e in manifest["entries"] if e["name"] == "Turn")
    assert [(p["kind"], p["type"]) for p in turn["params"]] == [("int", "int"), ("enum", "vekWay")]
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert "rt::toEnum(o[1]," in source


def test_forms_of_one_name_make_one_overloaded_entry(tmp_path):
    done = describe(tmp_path, RECORD.format(
        methods="  method PyObject *Get()\n  method PyObject *Get(const vekOther *o)\n", helpers=""))
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    got = [e for e in manifest["entries"] if e["name"] == "Thing_Get"]
    assert len(got) == 1 and got[0]["overloaded"] and got[0]["style"] == "VARARGS" and len(got[0]["forms"]) == 2
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert 'rt::overloadError("Thing_Get", "    Thing_Get(self)\\n    Thing_Get(self, vekOther const *o)")' in source


def test_a_trailing_ellipsis_hands_the_further_arguments_to_the_body(tmp_path):
    done = describe(tmp_path, RECORD.format(methods="", helpers="helper vekThing *Stack(int n, ...)\n"))
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    stack = next(e for e in manifest["entries"] if e["name"] == "Stack")
    assert (stack["style"], stack["nargs"], stack["variadic"]) == ("VARARGS", 1, True)
    assert stack["doc"].startswith("\nStack(n) -> Thing\n")
    assert "PyObject *Stack(int n, PyObject *more);" in (tmp_path / "out" / "_m_ext.hpp").read_text()
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert 'rt::unpackLeading(args, "Stack", 1, o)' in source and "ext::Stack(a0, more)" in source


def test_kept_arguments_are_held_by_the_result_or_by_an_argument(tmp_path):
    done = describe(tmp_path, RECORD.replace("  int n\n", "  int n\n  vekOther *ref | shared\n").format(
        methods="  method vekThing *Around(vekOther *o) | keeps=self,o\n"
                "  method void Point(vekOther *o) | null=o keeps=self.ref:o\n",
        helpers="helper void Link(vekThing *t, vekOther *a, vekOther *b) | keeps=t:a,t:b\n"))
    assert done.returncode == 0, done.stderr
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert "    PyObject *result = ext::Thing_Around(" in source
    # What is kept is the record each argument took for the call (which it holds until the entry
    # returns), not what its object's `this` leads to by then.
    assert "    result = rt::keepArguments(result, {a0.kept(o[0]), a1.kept(o[1])});" in source
    assert "    if (result && !rt::keepIn(a0.match, {a1.kept(o[1]), a2.kept(o[2])})) Py_CLEAR(result);" in source
    # What a call stores in a shared member is kept as that member's value, in place of the one before:
    # what keeping it needs is made before the call, and the change once the call stored the value.
    prepare = "change0.prepare(a0.match, &static_cast<vekThing *>(a0.ptr)->ref, a1.kept(o[1]), dropped)"
    point = source[source.index("Thing_Point("):]
    assert point.index(prepare) < point.index("ext::Thing_Point(") < point.index("if (result) change0.make(dropped);")
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    keeps = {e["name"]: e.get("keeps") for e in manifest["entries"]}
    assert keeps["Thing_Around"] == [[None, "self"], [None, "o"]] and keeps["Link"] == [["t", "a"], ["t", "b"]]


def test_an_operation_in_place_returns_its_arguments_object(tmp_path):
    done = describe(tmp_path, RECORD.format(methods="", helpers="") +
                    "fn vekThing *vekScale(vekThing *t, bool inplace) | returns=t\n")
    assert done.returncode == 0, done.stderr
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert "    if (r && static_cast<const void *>(r) == a0.ptr) {\n        Py_INCREF(o[0]);\n" \
           "        result = o[0];\n    } else {\n        result = rt::fromRecord(" in source


def test_a_body_that_takes_a_record_over_receives_the_object_that_supplied_it(tmp_path):
    done = describe(tmp_path, RECORD.format(methods="  method void Keep(vekOther *o) | takes=o null=o\n", helpers=""))
    assert done.returncode == 0, done.stderr
    assert "PyObject *Thing_Keep(vekThing *self, vek::py::Taken<vekOther> o);" in \
        (tmp_path / "out" / "_m_ext.hpp").read_text()
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    assert "ext::Thing_Keep(static_cast<vekThing *>(a0.ptr), rt::Taken<vekOther>{static_cast<vekOther *>(a1.ptr), " \
           "a1.match, a0.match})" in source
    keep = next(e for e in json.loads((tmp_path / "out" / "_m_manifest.json").read_text())["entries"]
                if e["name"] == "Thing_Keep")
    assert [(p["takes"], p["required"]) for p in keep["params"]] == [(False, True), (True, False)]


def test_a_body_may_take_a_record_of_a_checked_class_unchecked(tmp_path):
    done = describe(tmp_path, "record vekThing Thing | check destroy=vekDestroyThing\n  int n\n"
                              "  method int Count()\n  method int Peek() | unchecked=self\nend\n")
    assert done.returncode == 0, done.stderr
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    count = source[source.index("e_Thing_Count"):source.index("e_Thing_Peek")]
    peek = source[source.index("e_Thing_Peek"):source.index("e_delete_Thing")]
    assert 'ext::usable(static_cast<const vekThing *>(a0.ptr), "Thing")' in count and "usable" not in peek


def test_function_typedefs_classless_records_and_paths(tmp_path):
    module = MODULE.replace("descriptors=3", "descriptors=5") + \
        "descriptor _p_f_p_int__int vekFun|int (*)(int *)\ndescriptor _p_vekPlain vekPlain *\n" \
        "owned _p_vekPlain | free\n"
    done = describe(tmp_path,
                    "record vekThing Thing | destroy=vekDestroyThing\n  vekFun vekFun\n  vekPlain plain | embedded\n"
                    "end\nfn void vekApply(vekThing *t, vekFun f)\n"
                    "fn void vekWrite(const vekThing *t, const char *format, ...) | path=format\n", module)
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    entries = {e["name"]: e for e in manifest["entries"]}
    # Members lose the library's prefix as the functions do.
    assert [m["name"] for m in manifest["classes"][0]["members"]] == ["Fun", "plain"]
    assert [(p["kind"], p["type"]) for p in entries["Thing_Fun_set"]["params"]] == \
        [("pointer", "vekThing *"), ("pointer", "vekFun")]
    assert [(p["kind"], p["type"]) for p in entries["Apply"]["params"]] == \
        [("pointer", "vekThing *"), ("pointer", "vekFun")]
    assert entries["Thing_plain_set"]["params"][1]["type"] == "vekPlain"
    source = (tmp_path / "out" / "_m_thing.cpp").read_text()
    setter = source[source.index("e_Thing_Fun_set"):source.index("e_Thing_Fun_get")]
    # A function is shared, never taken over.
    assert "self->vekFun = reinterpret_cast<vekFun>(v.ptr);" in setter and "disown" not in setter
    assert "return rt::fromRecord(reinterpret_cast<void *>(self->vekFun), gModuleTypes[T_p_f_p_int__int], false);" \
        in source
    assert "vekApply(static_cast<vekThing *>(a0.ptr), reinterpret_cast<vekFun>(a1.ptr))" in source
    # A record without a class reads as a copy of its own, which its `owned` line releases.
    assert "    *copy = self->plain;\n    return rt::fromOwned(copy, gModuleTypes[T_p_vekPlain], &release_p_vekPlain);" \
        in source
    assert "void release_p_vekPlain(void *record, [[maybe_unused]] Py_ssize_t count) {\n    std::free(record);\n}" \
        in source
    # A printf-style path given None would name the file "(null)".
    assert 'rt::nullReferenceError({"Write", 2, "char const *"});' in source


@pytest.mark.parametrize("methods, helpers, error", [
    ("  method void A(int a) | takes=a\n", "", "takes=a: only a pointer to a record can be taken over"),
    ("  method void A(int a) | unchecked=b\n", "", "unchecked= names no parameter: ['b']"),
    ("  method void A(vekOther *o) | takes=p\n", "", "takes= names no parameter: ['p']"),
    ("  method void A(int a=1, int b)\n", "", "parameter b without a default follows one with a default"),
    ("  method void A(int a) | null=b\n", "", "null= names no parameter"),
    ("  method void A(int a) | null=a\n", "", "only records and texts may be None"),
    ("  method void A(const vekOther *o=nullptr)\n", "", "only numbers, flags and enumerations take defaults"),
    ("  method void A()\n  int m\n", "", "members come before the methods"),
    ("", "helper void A(int a) | ascii=a\n", "ascii=a names no text parameter"),
    ("", "helper void A(vekMissing *x)\n", "no descriptor _p_vekMissing"),
    ("", "helper void A(int a=1, ...)\n", "a parameter with a default cannot come before '...'"),
    ("  method void A(int a, ...)\n  method void A()\n", "", "an entry with '...' has one form"),
    ("", "helper vekThing *A(vekOther *o) | keeps=p\n", "keeps=p: p names no parameter"),
    ("", "helper vekThing *A(int n) | keeps=n\n", "keeps=n: n is not a record"),
    ("", "helper PyObject *A(vekOther *o) | keeps=o\n", "only a record result can keep its arguments"),
    ("", "helper vekThing *A(vekOther *o) | keeps\n", "keeps= names no argument"),
    ("", "fn vekThing *vekA(vekThing *t) | returns=u\n", "returns=u names no parameter"),
    ("", "fn vekThing *vekA(vekOther *o) | returns=o\n", "returns=o: the result is not of its record type"),
    ("", "fn vekOther *vekA(int n)\n", "A hands out an owned vekOther *, a type without a class: say how it is "
                                    "released with a line `owned _p_vekOther | ...` in module.api"),
    ("", "fn vekThing *vekA(int n, int *k) | count=n\n", "count=n names no int * parameter"),
    ("", "fn vekThing *vekA(int n) | takes=n\n", "takes=n: only a pointer to a record can be taken over"),
    ("  int m | shared\n", "", "vekThing.m: shared and owned_if= describe pointer members"),
    ("  vekOther *o | shared owned_if=n==1\n", "", "vekThing.o: shared or owned_if=, not both"),
    ("  vekOther *o | owned_if=q==1\n", "", "owned_if=<member>==<value> names a number member of the record"),
    ("  int m | length=n\n", "", "vekThing.m: length= describes a pointer member"),
    ("  int *v | length=q\n", "", "vekThing.v: length=q: q is neither a number nor one of ['n']"),
    ("  vekOther *o | shared hook=f\n", "", "vekThing.o: hook=<function> belongs to a member its record owns, "
                                          "or to a number member"),
    ("  vekOther *o | readonly\n", "", "vekThing.o: readonly describes a pointer member to numbers"),
    ("  vekOther *o | shared replaced_by=A\n  method void A(vekOther *p) | replaces=self\n", "",
     "vekThing.o: replaced_by=<method> belongs to a member its record owns"),
    ("  vekOther *o | replaced_by=A\n  method void A(vekOther *p)\n", "",
     "vekThing.o: replaced_by=A names no method of the record marked replaces=self"),
    ("  int *v | sized=f length=n\n", "", "vekThing.v: sized=<function> describes a pointer member to numbers "
                                         "without length="),
    ("  vekOther *o | sized=f\n", "", "vekThing.o: sized=<function> describes a pointer member to numbers"),
    ("", "helper void A(int a) | replaces=self\n", "replaces=self marks a method that replaces what its record holds"),
    ("", "fn void vekA(vekOther *o, int n) | reads=o:n\n", "reads=o:n: o is not a pointer to numbers"),
    ("", "fn void vekA(int *p, int n) | reads=p:m\n", "reads=p:m: m is neither a number nor one of ['n']"),
    ("", "fn void vekA(vekThing *t) | frees=t.n\n", "frees=t.n: t.n is no member of a record argument that its "
                                                   "record owns"),
    ("", "fn void vekA(vekThing *t) | frees=u.n\n", "frees=u.n: u.n is no member"),
    ("", "fn void vekA(int *p) | frees=p.n\n", "frees=p.n: p.n is no member"),
    ("  int *v\n  method void A(int a) | frees=self.v\n  method void A()\n", "",
     "Thing_A: frees= marks an entry of one form"),
    ("", "fn void vekA(vekThing **t, int n) | out=t drops=n\n", "drops=n names no output"),
    ("", "fn vekThing *vekA(int n) | length=n\n", "length=n: A returns no new array of numbers"),
    ("", "fn int *vekA(int n) | borrowed length=n\n", "length=n: A returns no new array of numbers"),
    ("", "fn void vekA(const vekThing *t) | writes=t\n", "writes=t: t is no record parameter the call may write"),
    ("", "fn void vekA(int *p) | writes=p\n", "writes=p: p is no record parameter the call may write"),
    ("", "fn void vekA(vekThing *t) | writes=u\n", "writes=u: u is no record parameter the call may write"),
    ("", "fn vekThing *vekA(vekThing *t) | returns=t writes=t\n", "writes=t: t is taken over, kept, returned"),
    ("", "fn void vekA(vekThing *t) | takes=t writes=t\n", "writes=t: t is taken over, kept, returned"),
    ("", "fn vekThing *vekA(vekOther *o, vekThing *t) | keeps=t writes=t\n", "writes=t: t is taken over, kept"),
    ("  method void A(PyObject *v) | replaces=self writes=self\n", "", "writes=self: self is taken over, kept"),
    ("  method void A(int a) | writes=self\n  method void A()\n", "", "Thing_A: writes= marks an entry of one form"),
    ("  method void A(int a, ...) | writes=self\n", "", "Thing_A: writes= marks an entry of one form"),
])
def test_description_errors(tmp_path, methods, helpers, error):
    done = describe(tmp_path, RECORD.format(methods=methods, helpers=helpers))
    assert done.returncode == 1 and error in done.stderr


@pytest.mark.parametrize("line, error", [
    ("fn int *vekA(int n)\n", "A returns a new array of numbers: length=<count> says how many it holds"),
    ("fn int *vekA(int n) | length=m\n", "length=m: m is neither a number nor one of ['n']"),
])
def test_a_new_array_of_numbers_says_its_length(tmp_path, line, error):
    done = describe(tmp_path, line, MODULE + "owned _p_int | free\n")
    assert done.returncode == 1 and error in done.stderr


def test_ownership_shapes_setters_results_and_releases(tmp_path):
    module = MODULE.replace("descriptors=3", "descriptors=5") + "descriptor _p_p_vekOther vekOther **\n" \
        "descriptor _p_p_vekThing vekThing **\n" \
        "owned _p_vekOther | destroy=vekDestroyOther\nowned _p_p_vekOther | each destroy=vekDestroyOther\n"
    done = describe(tmp_path,
                    "record vekThing Thing | destroy=vekDestroyThing\n  int n\n  vekOther *own\n"
                    "  vekOther *ref | shared\n  vekOther *cond | owned_if=n==2\nend\n"
                    "fn vekOther *vekMake(int n)\n"
                    "fn vekOther **vekMakeMany(int *count) | count=count\n"
                    "fn void vekConsume(vekOther *o) | takes=o\n"
                    "fn void vekFill(vekThing **t) | out=t\n"
                    "fn int vekRefill(vekThing **t, vekThing **u) | out=t,u drops=u\n", module)
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    assert [m["ownership"] for m in manifest["classes"][0]["members"]] == [None, "owned", "shared", "owned_if"]
    body = bodies(tmp_path)

    refuse = 'rt::notOwnedError("Thing_own_set", "member \'own\' takes its value over");'
    # An owned member takes over only a value whose object owns it (which then lives through the
    # record's object), and leaves the old one alone.
    own = body("Thing_own_set")
    adopt = "adoption.make(dropped);"
    assert refuse in own and adopt in own and "static_cast<const void *>(self->own) != v.ptr" in own
    assert own.index(refuse) < own.index("adoption.prepare(v.match, a0.match, dropped)") < own.index(adopt) < \
        own.index("self->own = ")
    assert "vekDestroyOther" not in own
    # A shared member keeps its value alive through the record's object and those it lives through,
    # in place of the one it held, which goes once the member holds the new one.
    ref = body("Thing_ref_set")
    keep = "rt::keepMember(a0.match, &self->ref, v.kept(o[1]), dropped)"
    assert "adopt" not in ref and keep in ref and ref.index(keep) < ref.index("self->ref = ")
    assert ref.index("rt::Dropped dropped;") < ref.index("rt::PtrArg v;")
    cond = body("Thing_cond_set")
    assert "if (self->n == 2) {" in cond and adopt in cond and "rt::keepMember(a0.match, &self->cond, v.kept(o[1]), dropped)" in cond
    # A view read from a member lives through the record's object.
    assert "return rt::fromView(const_cast<void *>(static_cast<const void *>(self->own)), " \
           "gModuleTypes[T_p_vekOther], a0.match, args, -1);" in body("Thing_own_get")
    # Owned results of a type without a class carry their release; an array of them its length.
    assert "rt::fromOwned(const_cast<void *>(static_cast<const void *>(r)), gModuleTypes[T_p_vekOther], " \
           "&release_p_vekOther)" in body("Make")
    many = body("MakeMany")
    assert "int *a0_where = a0.ptr ? static_cast<int *>(a0.ptr) : &a0_local;" in many
    assert "&release_p_p_vekOther, *a0_where, *a0_where)" in many
    assert "for (Py_ssize_t i = 0; i < count; ++i) vekDestroyOther(&r[i]);\n    std::free(r);" in \
        (tmp_path / "out" / "_m_thing.cpp").read_text()
    # A taken argument, and an output's starting value, must own their record, and no other call in
    # progress may hold it; once the call has consumed it, every object of its address is stale,
    # before the results get objects.
    for name, i, what in [("Consume", 0, "o"), ("Fill", 0, "t")]:
        text = body(name)
        assert f'rt::notOwnedError("{name}", "argument {i + 1} ({what}) is taken over by the call");' in text
        held = f'if (rt::heldElsewhere(a{i}, {{&a0}})) {{\n        rt::heldError("{name}", {i + 1});'
        stale = f"rt::invalidate(a{i}.ptr);"
        assert text.index("notOwnedError") < text.index(held) < text.index(f"a{i}.disown();") < \
            text.index(f"vek{name}(") < text.index(stale) < text.index("PyObject *result")
    assert "if (!rt::toOutput(o[0], &a0, gModuleTypes[T_p_vekThing], {\"Fill\", 1, \"vekThing **\"})) " \
           "return nullptr;" in body("Fill")
    # One record cannot start two outputs, nor one that another live record refers to; an output the
    # call set anew without releasing what it started with (drops=) releases that, once its objects
    # are stale.
    refill = body("Refill")
    two = "if (a0.ptr && a0.ptr == a1.ptr) {"
    referred = "if (a1.ptr && rt::referredTo(a1.match)) {"
    drop = ("if (a1.ptr && a1.ptr != a1_value) rt::dispose(a1.ptr, [](void *r, Py_ssize_t) { "
            "auto *start = static_cast<vekThing *>(r); vekDestroyThing(&start); });")
    assert refill.index(two) < refill.index(referred) < refill.index("a0.disown();") < refill.index("vekRefill(") < \
        refill.index("rt::invalidate(a1.ptr);") < refill.index(drop) < refill.index("PyObject *result")
    assert "a0.ptr != a0_value" not in refill and "referredTo(a0.match)" in body("Fill")
    entries = entries_of(tmp_path)
    assert entries["Refill"]["drops"] == ["u"] and entries["Fill"]["drops"] == []
    # Their docs say what they return: the list of the result and the outputs.
    assert entries["Refill"]["doc"] == ("\nRefill(t, u) -> [int, Thing, Thing]\n\nParameters\n----------\n"
                                        "t: vekThing **\nu: vekThing **\n\nReturns\n-------\nlist: the result (int), "
                                        "then t (Thing), then u (Thing); an item that would be None is left out\n\n")
    # The destructor entry hands the class's release to dispose, which leaves every object of the
    # record stale before the record goes.
    destroy = body("delete_Thing")
    assert "    rt::dispose(a0.ptr, [](void *r, Py_ssize_t) {\n        auto *record = static_cast<vekThing *>(r);\n" \
           "        vekDestroyThing(&record);\n    });" in destroy and "invalidate" not in destroy


def test_lengths_counts_hooks_and_replacing(tmp_path):
    done = describe(tmp_path,
                    "record vekThing Thing | destroy=vekDestroyThing\n  int n | hook=checkCount\n  int *val | length=n\n"
                    "  double *w | length=n*2\n  vekOther *o | hook=checkOther\n  int *rows | readonly length=n\n"
                    "  double *row | sized=rowOf\n"
                    "  method void Refill(PyObject *input) | replaces=self\n"
                    "  method vekOther *Peek() | borrowed\nend\n"
                    "fn void vekUse(const double *data, const int *label, const vekThing *t, int n, int d) | "
                    "reads=data:n*d,label:t.n\n"
                    "fn double *vekWeights(const vekThing *t, int d) | length=t.n*d\n"
                    "fn void vekShift(const vekThing *t, int *dx) | reads=dx:1\n",
                    module_with(("_p_double", "double *")) + "owned _p_double | free\n")
    assert done.returncode == 0, done.stderr
    entries = entries_of(tmp_path)
    assert [entries[f"Thing_{m}_get"]["length"] for m in ("n", "val", "w", "o")] == [None, "n", "n*2", None]
    assert entries["Use"]["reads"] == {"data": "n*d", "label": "t.n"}
    assert entries["Thing_Peek"]["borrowed"] and [p["replaces"] for p in entries["Thing_Refill"]["params"]] == \
        [True, False]
    body = bodies(tmp_path)

    # A view of an array member carries the element count its record gives.
    assert "a0.match, args, rt::product({static_cast<long long>(self->n), 2LL}));" in body("Thing_w_get")
    # The counts an entry reads are checked against the lengths its pointers carry, before the call.
    use = body("Use")
    checks = ['if (!rt::checkLength(a0, rt::product({static_cast<long long>(a3), static_cast<long long>(a4)}), '
              '"Use", 1, "data")) return nullptr;',
              'if (!rt::checkLength(a1, rt::product({(a2.ptr ? static_cast<long long>(static_cast<const vekThing *>'
              '(a2.ptr)->n) : -1LL)}), "Use", 2, "label")) return nullptr;']
    assert all(c in use for c in checks) and use.index(checks[1]) < use.index("vekUse(")
    # A new array of numbers carries the count the function gives it.
    assert entries["Weights"]["length"] == "t.n*d"
    assert ("&release_p_double, 0, rt::product({(a0.ptr ? static_cast<long long>(static_cast<const vekThing *>"
            "(a0.ptr)->n) : -1LL), static_cast<long long>(a1)}))") in body("Weights")
    # A pointer through which the call writes numbers may be no view of a readonly member (rt::writable),
    # and is asked of ext::writableNumbers, before the call; such a view is marked when it is read.
    shift = body("Shift")
    readonly = 'if (!rt::writable(a1, "Shift", 2, "dx")) return nullptr;'
    written = 'if (!vek::py::ext::writableNumbers(a1.match, a1.ptr, "Shift", 2, "dx")) return nullptr;'
    assert shift.index(readonly) < shift.index(written) < shift.index("vekShift(")
    assert "return rt::readOnly(rt::fromView(" in body("Thing_rows_get") and "readOnly" not in body("Thing_val_get")
    # A member sized by a function of ext/ carries what it tells, which the ext header declares.
    assert "a0.match, args, vek::py::ext::rowOf(a0.match, self));" in body("Thing_row_get")
    assert "Py_ssize_t rowOf(const RecordPointer *holder, const vekThing *record);" in \
        (tmp_path / "out" / "_m_ext.hpp").read_text()
    assert "writableNumbers(a0" not in shift and "writableNumbers" not in body("Use")
    # The hook sees the value once it is accepted, before it is stored.
    o = body("Thing_o_set")
    assert o.index("notOwnedError") < o.index("vek::py::ext::checkOther(self, static_cast<vekOther *>(v.ptr))") < \
        o.index("self->o = ")
    # A number member's hook sees a new value after the counts' own checks, before it is stored.
    n = body("Thing_n_set")
    assert n.index("rt::countFits(") < n.index("if (self && v != self->n && !vek::py::ext::checkCount(self, v))") < \
        n.index("if (self) self->n = v;")
    # A method that replaces what its record holds learns whether the object owns it; a borrowed
    # one hands out views that live through the record's object.
    assert "ext::Thing_Refill(rt::Replacing<vekThing>{static_cast<vekThing *>(a0.ptr), a0.match}, o[1])" in \
        body("Thing_Refill")
    assert "if (result && !rt::viewsOf(result, a0.match, o[0])) Py_CLEAR(result);" in body("Thing_Peek")
    ext = (tmp_path / "out" / "_m_ext.hpp").read_text()
    assert "PyObject *Thing_Refill(vek::py::Replacing<vekThing> self, PyObject *input);" in ext
    assert "bool checkOther(vekThing *self, vekOther *value);" in ext
    assert "bool checkCount(vekThing *self, int value);" in ext


def test_members_stay_consistent_with_the_counts_of_their_record(tmp_path):
    done = describe(tmp_path,
                    "record vekThing Thing | destroy=vekDestroyThing\n  int n\n  int m\n  int *val | length=n\n"
                    "  vekOther *o | length=n*m\n  vekOther *ref | shared length=m\nend\n"
                    "fn void vekScale(const vekThing *t, const float *bias) | reads=bias:widest(t)\n",
                    module_with(("_p_float", "float *")))
    assert done.returncode == 0, done.stderr
    body = bodies(tmp_path)

    # An array member takes a value that holds what the counts say, checked once it is known to be
    # another value than it holds, before whether the record may take it.
    fits = ('if (!rt::holdsEnough(v, rt::product({static_cast<long long>(self->n), static_cast<long long>(self->m)}), '
            '"Thing_o_set", "o", "n*m")) return nullptr;')
    o = body("Thing_o_set")
    assert o.index(fits) < o.index("notOwnedError") < o.index("adoption.make(") < o.index("self->o = ")
    ref = body("Thing_ref_set")
    assert 'rt::holdsEnough(v, rt::product({static_cast<long long>(self->m)}), "Thing_ref_set", "ref", "m")' in ref
    assert ref.index("holdsEnough") < ref.index("self->ref = ")
    # A count may not grow past an array it sizes that the record holds: n sizes val and o, m sizes o and ref.
    n = body("Thing_n_set")
    assert n.count("rt::countFits(") == 2 and n.index("countFits") < n.index("self->n = v;")
    assert ('if (self && self->o &&\n        !rt::countFits(rt::product({static_cast<long long>(self->n), '
            'static_cast<long long>(self->m)}), rt::product({static_cast<long long>(v), static_cast<long long>(self->m)}), '
            '"Thing_n_set", "o", "n*m")) return nullptr;') in n
    assert body("Thing_m_set").count("rt::countFits(") == 2
    # A constructor's record is one element long.
    assert "return rt::newRecordObject(record, gModuleTypes[T_p_vekThing]);" in body("new_Thing")
    # A count no product says comes from a function of ext/, declared for the bodies to define.
    assert ('rt::checkLength(a1, rt::product({vek::py::ext::widest(static_cast<const vekThing *>(a0.ptr))}), '
            '"Scale", 2, "bias")') in body("Scale")
    assert "long long widest(const vekThing *record);" in (tmp_path / "out" / "_m_ext.hpp").read_text()
    assert '#include "_m_ext.hpp"' in (tmp_path / "out" / "_m_thing.cpp").read_text()


def test_members_a_call_releases_go_stale_after_it(tmp_path):
    done = describe(tmp_path,
                    "record vekBox Box | destroy=vekDestroyBox\n  int n\n  int *val | length=n\n"
                    "  vekOther *peer | shared\n  vekOther *own | owned_if=n==0\nend\n"
                    "record vekThing Thing | destroy=vekDestroyThing\n  int n\n  int *val | length=n\n"
                    "  vekBox *box\nend\n"
                    "fn vekThing *vekRenew(vekThing *t) | frees=t.box,t.val\n"
                    "helper int Grow(vekThing *t) | frees=t.val\n", module_with(("_p_vekBox", "vekBox *")))
    assert done.returncode == 0, done.stderr
    entries = entries_of(tmp_path)
    assert entries["Renew"]["frees"] == ["t.box", "t.val"] and entries["Grow"]["frees"] == ["t.val"]
    body = bodies(tmp_path)

    renew = body("Renew")
    # What each member held is noted before the call: the record with the blocks it owns (its
    # shared member is no block of its own), an array with its count ...
    box = ["h.record = {r->box, -1LL};",
           "h.add(m->val, rt::product({static_cast<long long>(m->n)}));",
           "h.add((m->n == 0 ? static_cast<const void *>(m->own) : nullptr), -1LL);"]
    assert all(line in renew for line in box) and "m->peer" not in renew
    assert "h.record = {r->val, rt::product({static_cast<long long>(r->n)})};" in renew
    # ... and compared right after it, before the result gets an object (it may have the address
    # of what was released).
    call, result = renew.index("vekRenew("), renew.index("PyObject *result")
    # A record whose members the call releases is refused while another call in progress holds it.
    assert renew.index('if (rt::heldElsewhere(a0, {&a0})) {\n        rt::heldError("Renew", 1);') < \
        renew.index("const rt::Held was0 = held0();") < renew.index("const rt::Held was1 = held1();") < call
    assert call < renew.index("rt::letGone(was0, held0());") < renew.index("rt::letGone(was1, held1());") < result
    # A hand-written body is compared the same way.
    grow = body("Grow")
    assert (grow.index('rt::heldError("Grow", 1);') < grow.index("was0 = held0();") < grow.index("ext::Grow(")
            < grow.index("rt::letGone(was0, held0());") < grow.index("return result;"))


def test_vetted_members_and_records_written_in_place(tmp_path):
    done = describe(tmp_path,
                    "record vekThing Thing | vetted destroy=vekDestroyThing\n  int n\n  unsigned long u\n  float f\n"
                    "  int *val | length=n\n  vekOther *o | hook=followOther\n"
                    "  method void Fill(int v) | writes=self\n  method void Peek()\nend\n"
                    "fn vekThing *vekPaint(const vekThing *src, vekThing *dst, vekThing *also) | writes=dst,also\n"
                    "fn void vekSave(vekThing *t, const char *format, ...) | path=format writes=t\n")
    assert done.returncode == 0, done.stderr
    entries = entries_of(tmp_path)
    assert entries["Paint"]["writes"] == ["dst", "also"] and entries["Thing_Fill"]["writes"] == ["self"]
    assert entries["Thing_Peek"]["writes"] == [] and entries["Thing_n_set"]["vetted"]
    body = bodies(tmp_path)

    # A number member's new value is vetted on a copy of the record's fields after the counts'
    # checks, before the hook and the store; the same value is not.
    n = body("Thing_n_set")
    vet = ('vekThing candidate = *self;\n        candidate.n = v;\n        if (!vek::py::ext::vetted(a0.match, self, '
           '&candidate, "Thing_n_set", change)) return nullptr;')
    assert n.index("if (self && v != self->n) {") < n.index(
        'std::snprintf(change, sizeof change, "%s = %lld", "n", static_cast<long long>(v));') < n.index(vet) < \
        n.index("if (self) self->n = v;")
    assert "%llu" in body("Thing_u_set") and '"%s = %g", "f", static_cast<double>(v)' in body("Thing_f_set")
    # A pointer member's value is vetted once it is another one than the member holds, the counts'
    # checks passed and a value whose object does not own it was refused, before it is taken over and
    # before the hook.
    o = body("Thing_val_set")
    assert o.index("rt::holdsEnough(") < o.index("notOwnedError") < \
        o.index("candidate.val = static_cast<int *>(v.ptr);") < \
        o.index('vetted(a0.match, self, &candidate, "Thing_val_set", "member \'val\'")') < o.index("adoption.make(") < \
        o.index("self->val = ")
    other = body("Thing_o_set")
    assert other.index("vek::py::ext::vetted(") < other.index("vek::py::ext::followOther(")
    # A written argument's place in the call is taken by what writeTarget gives, right before the
    # call (after the path's own check); keepWritten decides once the result is made.
    paint = body("Paint")
    targets = ["auto *w1 = vek::py::ext::writeTarget(a1.match, static_cast<vekThing *>(a1.ptr));",
               "auto *w2 = vek::py::ext::writeTarget(a2.match, static_cast<vekThing *>(a2.ptr));"]
    call = "vekPaint(static_cast<const vekThing *>(a0.ptr), w1, w2)"
    keeps = ['if (!vek::py::ext::keepWritten(a1.match, static_cast<vekThing *>(a1.ptr), w1, result != nullptr, "Paint")) '
             'Py_CLEAR(result);',
             'if (!vek::py::ext::keepWritten(a2.match, static_cast<vekThing *>(a2.ptr), w2, result != nullptr, "Paint")) '
             'Py_CLEAR(result);']
    assert paint.index(targets[0]) < paint.index(targets[1]) < paint.index(call) < \
        paint.index("PyObject *result = ") < paint.index(keeps[0]) < paint.index(keeps[1]) < paint.index("return result;")
    save = body("Save")
    assert save.index("rt::nullReferenceError(") < save.index("auto *w0 =") < save.index('vekSave(w0, "%s", a1.get());')
    # A body that writes its record receives what writeTarget gives, after the conversions.
    fill = body("Thing_Fill")
    assert fill.index("rt::toInt(") < fill.index("auto *w0 = vek::py::ext::writeTarget(") < \
        fill.index("PyObject *result = ext::Thing_Fill(w0, a1);") < fill.index('w0, result != nullptr, "Thing_Fill")')
    assert "writeTarget" not in body("Thing_Peek")
    ext = (tmp_path / "out" / "_m_ext.hpp").read_text()
    for line in ["bool vetted(const RecordPointer *holder, const vekThing *record, const vekThing *candidate, "
                 "const char *entry, const char *change);",
                 "vekThing *writeTarget(const RecordPointer *holder, vekThing *record);",
                 "bool keepWritten(const RecordPointer *holder, vekThing *record, vekThing *target, bool done, "
                 "const char *entry);",
                 "PyObject *Thing_Fill(vekThing *self, int v);"]:
        assert line in ext, line
    # A record that is not vetted asks nothing.
    done = describe(tmp_path, RECORD.format(methods="", helpers=""))
    assert done.returncode == 0 and "vetted" not in bodies(tmp_path)("Thing_n_set")


TIED = """\
record vekOther Other | destroy=vekDestroyOther
  int n
  float *v
end
record vekThing Thing | destroy=vekDestroyThing
  int n
  int k
  char kind
  vekOther *A
  float *w | length=A.n
  float *top | length=k+1
  float **rows | length=n inner=k
  vekOther *items | length=n inner=v:k
  vekOther *cond | owned_if=kind==2
  vekOther *whole | pins
  vekThing *next
  method void __setitem__(int i, PyObject *value) | rereads=self
end
"""


def test_ties_flags_links_and_rereading(tmp_path):
    done = describe(tmp_path, TIED, module_with(("_p_float", "float *"), ("_p_p_float", "float **")))
    assert done.returncode == 0, done.stderr
    body = bodies(tmp_path)
    member = lambda text: f"static_cast<long long>(self->{text})"  # noqa: E731

    # A member record whose count sizes an array is a count: a larger one is refused while the array
    # is there, the value's view is pinned, and so are the views read from the member.
    a = body("Thing_A_set")
    fits = ('if (self->w && !rt::recordFits(rt::product({(self->A ? static_cast<long long>(self->A->n) : -1LL)}), '
            'rt::product({(value ? static_cast<long long>(value->n) : -1LL)}), "Thing_A_set", "w", "A.n", "A")) '
            'return nullptr;')
    assert fits in a and a.index(fits) < a.index("adoption.make(") < a.index("rt::pinTo(v.match, &kPin_Thing_A);")
    assert "a0.match, args, -1, -1, &kPin_Thing_A);" in body("Thing_A_get")
    assert ('constexpr rt::Pin kPin_Thing_A{"A", offsetof(vekThing, A), &gModuleTypes[T_p_vekThing], false};' in
            (tmp_path / "out" / "_m_thing.cpp").read_text())
    assert f"rt::holdsEnough(v, rt::product({{(self->A ? {member('A->n')} : -1LL)}}), \"Thing_w_set\", \"w\", \"A.n\")" \
        in body("Thing_w_set")
    # A count sizes its arrays and what their elements hold; it may not grow on a pinned record.
    k = body("Thing_k_set")
    assert (f'!rt::countFits(rt::product({{({member("k")} + 1LL)}}), rt::product({{(static_cast<long long>(v) + 1LL)}}), '
            '"Thing_k_set", "top", "k+1")') in k
    assert '"Thing_k_set", "rows[i]", "k")' in k and '"Thing_k_set", "items[i].v", "k")' in k
    assert k.index('"top"') < k.index('"rows[i]"') < k.index("rt::countFree(a0.match,") < k.index("self->k = v;")
    # A view of the array carries what its elements hold, which the element's member setter checks.
    assert "a0.match, args, rt::product({static_cast<long long>(self->n)}), rt::product({" + member("k") + "}));" \
        in body("Thing_rows_get")
    assert 'rt::holdsEnough(v, a0.inner(), "Other_v_set", "v", "k")' in body("Other_v_set")
    # The member that decides who releases another may not change while the record holds it.
    kind = body("Thing_kind_set")
    assert ('if (self && self->cond && ((self->kind == 2) != (v == 2))) {\n        rt::decidesRelease("Thing_kind_set", '
            '"kind", "whether", "cond", " (it does while kind == 2)", static_cast<long long>(v));') in kind
    # A link that leads back to the record is refused before anything changes hands.
    link = body("Thing_next_set")
    assert link.index("rt::linksBack(v.ptr, self, offsetof(vekThing, next))") < link.index("notOwnedError")
    # Only the owner releases its record; one another record refers to is left to that one.
    destroy = body("delete_Thing")
    assert destroy.index("rt::toReleased(args, &a0,") < destroy.index("if (release == 0) Py_RETURN_NONE;") < \
        destroy.index("rt::dispose(a0.ptr,") < destroy.index("vekDestroyThing(&record);")
    # A body that converts values before it is done with its record rereads it; the argument holds the
    # record for the call.
    item = body("Thing___setitem__")
    assert item.index("rt::PtrArg a0;") < \
        item.index("ext::Thing___setitem__(rt::Rereading<vekThing>{static_cast<vekThing *>(a0.ptr), a0.match}")
    ext = (tmp_path / "out" / "_m_ext.hpp").read_text()
    assert "PyObject *Thing___setitem__(vek::py::Rereading<vekThing> self, int i, PyObject *value);" in ext
    members = {m["name"]: m for c in json.loads((tmp_path / "out" / "_m_manifest.json").read_text())["classes"]
               for m in c["members"] if c["name"] == "Thing"}
    assert members["A"]["pins"] and members["whole"]["pins"] and not members["w"]["pins"]
    assert members["items"]["inner"] == {"member": "v", "count": "k"} and members["rows"]["inner"]["member"] is None
    assert members["cond"]["decided_by"] == ["kind", "2"] and members["next"]["links"]


@pytest.mark.parametrize("line, error", [
    ("  float *x | length=B.n\n", "length=B.n: B.n is neither a number nor one of"),
    ("  float *x | inner=k\n", "vekThing.x: inner= describes the elements of an array member with length="),
    ("  vekOther *x | length=n inner=n:k\n", "inner=n:k: n is no pointer member of the elements"),
    ("  float **x | length=n inner=q\n", "inner=q: q is neither a number nor one of"),
    ("  int q | pins\n", "vekThing.q: pins describes a member record"),
    ("  vekOther *x | released_as=q\n", "released_as=<number member> describes a pointer member"),
    ("  vekOther *B | shared\n  float *x | length=B.n\n", "vekThing.x: B.n names a member its record does not own"),
    ("  method void B(int a) | rereads=a\n", "rereads=a: names a record parameter taken as it is"),
])
def test_tie_description_errors(tmp_path, line, error):
    topic = TIED.replace("  method void __setitem__", line + "  method void __setitem__") if "method" in line else \
        TIED.replace("  vekThing *next\n", "  vekThing *next\n" + line)
    done = describe(tmp_path, topic, module_with(("_p_float", "float *"), ("_p_p_float", "float **")))
    assert done.returncode == 1 and error in done.stderr, done.stderr
