"""The generator's reading of tiny descriptions (nothing is compiled): the entries, classes and docs its
manifest lists, and the errors it reports for descriptions it refuses. What the generated code does is
tested on the module itself."""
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


def test_a_type_named_like_an_enumeration_is_read_as_one(tmp_path):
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


def test_forms_of_one_name_make_one_overloaded_entry(tmp_path):
    done = describe(tmp_path, RECORD.format(
        methods="  method PyObject *Get()\n  method PyObject *Get(const vekOther *o)\n", helpers=""))
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    got = [e for e in manifest["entries"] if e["name"] == "Thing_Get"]
    assert len(got) == 1 and got[0]["overloaded"] and got[0]["style"] == "VARARGS" and len(got[0]["forms"]) == 2


def test_a_trailing_ellipsis_makes_an_entry_of_further_arguments(tmp_path):
    done = describe(tmp_path, RECORD.format(methods="", helpers="helper vekThing *Stack(int n, ...)\n"))
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    stack = next(e for e in manifest["entries"] if e["name"] == "Stack")
    assert (stack["style"], stack["nargs"], stack["variadic"]) == ("VARARGS", 1, True)
    assert stack["doc"].startswith("\nStack(n) -> Thing\n")


def test_kept_arguments_and_what_keeps_them(tmp_path):
    done = describe(tmp_path, RECORD.replace("  int n\n", "  int n\n  vekOther *ref | shared\n").format(
        methods="  method vekThing *Around(vekOther *o) | keeps=self,o\n"
                "  method void Point(vekOther *o) | null=o keeps=self.ref:o\n",
        helpers="helper void Link(vekThing *t, vekOther *a, vekOther *b) | keeps=t:a,t:b\n"))
    assert done.returncode == 0, done.stderr
    manifest = json.loads((tmp_path / "out" / "_m_manifest.json").read_text())
    keeps = {e["name"]: e.get("keeps") for e in manifest["entries"]}
    assert keeps["Thing_Around"] == [[None, "self"], [None, "o"]] and keeps["Link"] == [["t", "a"], ["t", "b"]]
    assert keeps["Thing_Point"] == [["self.ref", "o"]]


def test_a_body_may_take_a_record_over(tmp_path):
    done = describe(tmp_path, RECORD.format(methods="  method void Keep(vekOther *o) | takes=o null=o\n", helpers=""))
    assert done.returncode == 0, done.stderr
    keep = next(e for e in json.loads((tmp_path / "out" / "_m_manifest.json").read_text())["entries"]
                if e["name"] == "Thing_Keep")
    assert [(p["takes"], p["required"]) for p in keep["params"]] == [(False, True), (True, False)]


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
    entries = entries_of(tmp_path)
    assert entries["Make"]["released"] and entries["MakeMany"]["released"] and not entries["Consume"]["released"]
    assert entries["Consume"]["takes"] == ["o"]
    assert entries["Refill"]["drops"] == ["u"] and entries["Fill"]["drops"] == []
    # Their docs say what they return: the list of the result and the outputs.
    assert entries["Refill"]["doc"] == ("\nRefill(t, u) -> [int, Thing, Thing]\n\nParameters\n----------\n"
                                        "t: vekThing **\nu: vekThing **\n\nReturns\n-------\nlist: the result (int), "
                                        "then t (Thing), then u (Thing); an item that would be None is left out\n\n")


def test_lengths_counts_borrowing_and_replacing(tmp_path):
    done = describe(tmp_path,
                    "record vekThing Thing | destroy=vekDestroyThing\n  int n\n  int *val | length=n\n"
                    "  double *w | length=n*2\n  vekOther *o\n"
                    "  method void Refill(PyObject *input) | replaces=self\n"
                    "  method vekOther *Peek() | borrowed\nend\n"
                    "fn void vekUse(const double *data, const int *label, const vekThing *t, int n, int d) | "
                    "reads=data:n*d,label:t.n\n"
                    "fn double *vekWeights(const vekThing *t, int d) | length=t.n*d\n",
                    module_with(("_p_double", "double *")) + "owned _p_double | free\n")
    assert done.returncode == 0, done.stderr
    entries = entries_of(tmp_path)
    assert [entries[f"Thing_{m}_get"]["length"] for m in ("n", "val", "w", "o")] == [None, "n", "n*2", None]
    assert entries["Use"]["reads"] == {"data": "n*d", "label": "t.n"}
    assert entries["Thing_Peek"]["borrowed"] and [p["replaces"] for p in entries["Thing_Refill"]["params"]] == \
        [True, False]
    # A new array of numbers carries the count the function gives it.
    assert entries["Weights"]["length"] == "t.n*d"


def test_members_a_call_releases(tmp_path):
    done = describe(tmp_path,
                    "record vekBox Box | destroy=vekDestroyBox\n  int n\n  int *val | length=n\nend\n"
                    "record vekThing Thing | destroy=vekDestroyThing\n  int n\n  int *val | length=n\n"
                    "  vekBox *box\nend\n"
                    "fn vekThing *vekRenew(vekThing *t) | frees=t.box,t.val\n"
                    "helper int Grow(vekThing *t) | frees=t.val\n", module_with(("_p_vekBox", "vekBox *")))
    assert done.returncode == 0, done.stderr
    entries = entries_of(tmp_path)
    assert entries["Renew"]["frees"] == ["t.box", "t.val"] and entries["Grow"]["frees"] == ["t.val"]


def test_vetted_members_and_records_written_in_place(tmp_path):
    done = describe(tmp_path,
                    "record vekThing Thing | vetted destroy=vekDestroyThing\n  int n\n"
                    "  method void Fill(int v) | writes=self\n  method void Peek()\nend\n"
                    "fn vekThing *vekPaint(const vekThing *src, vekThing *dst, vekThing *also) | writes=dst,also\n")
    assert done.returncode == 0, done.stderr
    entries = entries_of(tmp_path)
    assert entries["Paint"]["writes"] == ["dst", "also"] and entries["Thing_Fill"]["writes"] == ["self"]
    assert entries["Thing_Peek"]["writes"] == [] and entries["Thing_n_set"]["vetted"]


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


def test_ties_flags_and_links(tmp_path):
    done = describe(tmp_path, TIED, module_with(("_p_float", "float *"), ("_p_p_float", "float **")))
    assert done.returncode == 0, done.stderr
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
