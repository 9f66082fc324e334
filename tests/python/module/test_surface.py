"""The module's surface: the interface description (topic files plus pending.api) against the
listing in python/interface/surface.ref, the built module against the description, and pending
entries against what the library exports."""
import importlib.util
import re
import shutil
import subprocess
import sys

import pytest

import _pyvek
from conftest import ROOT

INTERFACE = ROOT / "python" / "interface"
VEKGEN = ROOT / "python" / "vekgen.py"
# Loaded by path: python/ also holds the hand-written half of the proxy package, which must not
# shadow the built one.
_spec = importlib.util.spec_from_file_location("vekgen", VEKGEN)
vekgen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vekgen)


def check(interface, *extra):
    return subprocess.run([sys.executable, str(VEKGEN), "check", "--interface", str(interface),
                           "--include", str(ROOT / "include"), *extra], capture_output=True, text=True)


@pytest.fixture(scope="module")
def iface():
    return vekgen.Interface(str(INTERFACE), str(ROOT / "include"))


@pytest.fixture(scope="module")
def surface():
    return vekgen.Surface(str(INTERFACE / "surface.ref"))


def test_the_description_matches_the_listing_and_nothing_pending_is_built():
    # The module exports the library's names itself, so its own exports stand for the library's.
    done = check(INTERFACE, "--library", _pyvek.__file__)
    assert done.returncode == 0, done.stderr
    assert "the description matches the listing; nothing pending is exported" in done.stdout


def test_the_listing_makes_the_totals(surface):
    assert surface.totals() == {"entries": 1494, "descriptors": 102, "classes": 44, "constants": 72}
    kinds = list(surface.functions.values())
    assert (kinds.count("helper"), kinds.count("inline"), len(kinds)) == (31, 8, 677)
    assert sum(len(m) for m in surface.methods.values()) == 136


def test_the_built_module_holds_the_description_in_order(iface, surface):
    names = [n for n, _ in iface.entry_names()]
    constants = [c for _, _, consts in iface.enums for c, _ in consts]
    module = [k for k in vars(_pyvek) if not (k.startswith("__") and k.endswith("__"))]
    assert module == names + constants
    for n in names:
        assert callable(getattr(_pyvek, n)), n
    for kind, owner, items in iface.pending:
        pending = [f"new_{owner}", f"delete_{owner}"] if kind == "class" else \
            [f"{owner}_{m}" for m in items] if kind == "methods" else items
        for n in pending:
            assert not hasattr(_pyvek, n), f"{n} is pending but the module has it"
    assert [getattr(_pyvek, c) for c in constants] == [v for _, consts in surface.enums for _, v in consts]

    # Each class block, read from the module alone: setter then getter per listed member, the
    # methods, then delete_, new_, _register and _attach.
    assert module[0] == "MakeInstanceMethod"
    for klass, (_, _, members) in surface.classes.items():
        if f"new_{klass}" not in module:
            continue
        first = module.index(f"{klass}_{members[0][0]}_set")
        accessors = [f"{klass}_{m}_{s}" for m, _ in members for s in ("set", "get")]
        block = module[first:first + len(accessors)]
        assert block == accessors, klass
        rest = module[first + len(accessors):]
        methods = [f"{klass}_{m}" for m in surface.methods.get(klass, [])]
        assert sorted(rest[:len(methods)]) == sorted(methods), klass
        tail = rest[len(methods):len(methods) + 4]
        assert tail == [f"delete_{klass}", f"new_{klass}", f"{klass}_register", f"{klass}_attach"], klass


# Faults put into a temporary copy of the description, each with the message that must name it.
def misspell(d):
    edit(d / "vekImage.api", "fn vekImage *vekCopyImage(", "fn vekImage *vekCopyImages(")


def drop_member(d):
    edit(d / "vekBMap.api", "  int nbytes\n  int n\n", "  int nbytes\n")


def extra_entry(d):
    edit(d / "vekCommon.api", "helper double squared(double x)",
         "helper double squared(double x)\nhelper double cubed(double x)")


def wrong_constant(d):
    edit(d / "module.api", "VEK_ALL = 1023", "VEK_ALL = 1024")


def pending_but_exported(d):
    edit(d / "vekImage.api", "fn vekImage *vekCopyImage(const vekImage *img)\n", "")
    with open(d / "pending.api", "a") as f:
        f.write("pending functions subsystem2 | CopyImage\n")


def misfiled_pending(d):
    text = (d / "vekAnomalyDetection.api").read_text()
    line = next(l for l in text.splitlines(keepends=True) if l.startswith("helper PyObject *ExtractSupervoxelVLBPFeats("))
    edit(d / "vekAnomalyDetection.api", line, "")
    with open(d / "pending.api", "a") as f:
        f.write("pending functions subsystem9 | ExtractSupervoxelVLBPFeats\n")


def wrong_descriptor(d):
    edit(d / "module.api", "descriptor _p_vekSet vekSet *", "descriptor _p_vekSet vekSets *")


def wrong_member_type(d):
    edit(d / "vekImage.api", "  float dz\n", "  double dz\n")


def edit(path, old, new):
    text = path.read_text()
    assert old in text, (path, old)
    path.write_text(text.replace(old, new, 1))


FAULTS = [
    (misspell, [r"rule 1 .*function CopyImages is not in the listing", r"rule 1 .*function CopyImage is missing"]),
    (drop_member, [r"rule 1 .*class BMap is missing member n"]),
    (extra_entry, [r"rule 1 .*function cubed is not in the listing", r"totals: entries 1495 instead of 1494"]),
    (wrong_constant, [r"rule 1 .*constant 11 of vekSampleStatus is VEK_ALL = 1024, the listing says VEK_ALL = 1023"]),
    (pending_but_exported, [r"rule 3 .*CopyImage is pending, but the library exports vekCopyImage"]),
    (misfiled_pending, [r"rule 1 .*function ExtractSupervoxelVLBPFeats is pending under 'subsystem9', the listing "
                        r"has it under 'subsystem10'"]),
    (wrong_descriptor, [r"rule 1 .*descriptor 75 \(_p_vekSet\) is 'vekSets \*', the listing says 'vekSet \*'"]),
    (wrong_member_type, [r"rule 1 .*member Image.dz has type 'double', the listing says 'float'"]),
]


@pytest.mark.parametrize("fault, messages", FAULTS, ids=[f.__name__ for f, _ in FAULTS])
def test_the_gate_names_each_fault(tmp_path, fault, messages):
    d = tmp_path / "interface"
    shutil.copytree(INTERFACE, d)
    fault(d)
    done = check(d, "--library", _pyvek.__file__)
    assert done.returncode == 1
    for m in messages:
        assert re.search(m, done.stderr), (m, done.stderr)


def test_an_exemption_needs_its_reason(tmp_path):
    d = tmp_path / "interface"
    shutil.copytree(INTERFACE, d)
    pending_but_exported(d)
    with open(d / "pending.api", "a") as f:
        f.write("exempt CopyImage | kept pending while its wrapper is reworked\n")
    assert check(d, "--library", _pyvek.__file__).returncode == 0
    edit(d / "pending.api", "exempt CopyImage | kept pending while its wrapper is reworked", "exempt CopyImage |")
    done = check(d, "--library", _pyvek.__file__)
    assert done.returncode == 1 and "exempt <name> | <the reason>" in done.stderr


def test_expect_complete_fails_while_anything_is_pending(tmp_path, iface):
    done = check(INTERFACE, "--expect-complete")
    if not iface.pending:
        assert done.returncode == 0
        return
    assert done.returncode == 1
    first_kind, first_owner, first_items = iface.pending[0]
    shown = first_owner if first_kind == "class" else first_items[0]
    assert re.search(rf"rule 4 \(complete\): \w+ \w*{shown} is still pending", done.stderr), done.stderr
