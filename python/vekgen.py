#!/usr/bin/env python3
"""Writes the extension module's C++ sources and its Python proxy classes from the interface
description (DEVELOPERS.md describes the format).

    vekgen.py generate --interface DIR --include DIR --out DIR [--module NAME]
    vekgen.py ledger   --interface DIR     # what is still pending
    vekgen.py check    --interface DIR [--library SO] [--expect-complete]
                                           # described + pending = the listing (surface.ref)

Standard library only. Generated files are never edited by hand.
"""
import argparse
import json
import os
import re
import sys

SCALARS = {
    "int": "int", "long": "long", "long long": "longlong", "unsigned int": "uint", "uint": "uint",
    "unsigned long": "ulong", "size_t": "ulong", "uint64_t": "ulong", "unsigned short": "ushort", "ushort": "ushort",
    "char": "char", "float": "float", "double": "double", "bool": "bool",
}
# Conversion of each scalar kind: the runtime's argument function and the result expression.
TO_ARG = {
    "int": "toInt", "long": "toLong", "longlong": "toLongLong", "uint": "toUInt", "ulong": "toULong",
    "ushort": "toUShort", "char": "toChar", "float": "toFloat", "double": "toDouble", "bool": "toBool",
}
FROM_RESULT = {
    "int": "PyLong_FromLong({})", "long": "PyLong_FromLong({})", "longlong": "PyLong_FromLongLong({})",
    "uint": "PyLong_FromUnsignedLong({})", "ulong": "PyLong_FromUnsignedLong({})",
    "ushort": "PyLong_FromLong({})", "char": "rt::fromChar({})", "float": "PyFloat_FromDouble({})",
    "double": "PyFloat_FromDouble({})", "bool": "rt::fromBool({})",
}


class DescriptionError(Exception):
    pass


def fail(where, message):
    raise DescriptionError(f"{where}: {message}")


# ---------------------------------------------------------------------------------------------
# C types
# ---------------------------------------------------------------------------------------------

class CType:
    """A C type as the description spells it: `text` for the code, `shown` for docs and messages."""

    def __init__(self, text):
        out = ""
        for t in re.findall(r"\w+|\*", text):
            if t == "*":
                out += "*" if out.endswith("*") else " *"
            else:
                out += t if out.endswith("*") else (" " if out else "") + t
        self.text = out
        self.depth = self.text.count("*")
        base = self.text.replace("*", " ").split()
        self.const = "const" in base
        base = [w for w in base if w != "const"]
        self.is_enum = base[:1] == ["enum"]
        self.is_struct = base[:1] == ["struct"]
        self.base = " ".join(w for w in base if w not in ("enum", "struct"))
        self.shown = self._shown()

    def _shown(self):
        # Qualifiers move after what they qualify: "const char *" is shown as "char const *".
        words = self.text.split()
        if words and words[0] == "const":
            words = words[1:]
            stars = next((i for i, w in enumerate(words) if w.startswith("*")), len(words))
            words.insert(stars, "const")
        return " ".join(words)

    def key(self):
        base = self.base.replace(" ", "_")
        return "_" + "p_" * self.depth + base

    def pointee(self):
        """The type one pointer level down."""
        assert self.depth > 0
        return CType(self.text.rsplit("*", 1)[0])


def split_decl(decl, where):
    """'const char *format' -> (CType('const char *'), 'format')."""
    decl = decl.strip()
    m = re.match(r"^(.*?)(\w+)\s*(\[\s*\d+\s*\])?$", decl)
    if not m or not m.group(1).strip():
        fail(where, f"cannot read declaration '{decl}'")
    return CType(m.group(1)), m.group(2), (m.group(3) or "").replace(" ", "")


def split_options(line):
    parts = [p.strip() for p in line.split("|")]
    opts = {}
    for p in parts[1:]:
        for word in re.findall(r"\w+=[^|]*?(?=\s+\w+=|$)|\w+", p):
            k, _, v = word.partition("=")
            opts[k] = v.strip() if _ else True
    return parts[0], opts


# ---------------------------------------------------------------------------------------------
# The description
# ---------------------------------------------------------------------------------------------

class Owned:
    """How the module releases an owned record of a type without a class (`owned` lines of
    module.api), and copies one held by value inside another record:

        owned _p_vekPlane | destroy=vekDestroyPlane        the library destroyer (it takes T **)
        owned _p_p_vekHist | each destroy=vekDestroyHist   an array of records: each element, then the array
        owned _p_float | free                              a plain block; a copy is a copy of its bytes
        owned _p_vekFeatSpaceParam | copy=C clear=K        a record owning arrays: ext::C(from, to) makes a
                                                           deep copy, ext::K(record) releases what it owns
    """

    def __init__(self, key, opts, where):
        self.key, self.where = key, where
        self.destroy = opts.get("destroy")
        self.each = "each" in opts
        if self.destroy and not re.fullmatch(r"\w+", self.destroy):
            fail(where, f"owned {key}: destroy= names one function ('each' comes first)")
        self.plain = "free" in opts
        self.copy, self.clear = opts.get("copy"), opts.get("clear")
        ways = [bool(self.destroy), self.plain, bool(self.copy or self.clear)]
        if sum(ways) != 1 or bool(self.copy) != bool(self.clear) or (self.each and not self.destroy):
            fail(where, f"owned {key}: one of destroy=<function> [each], free, or copy=<function> clear=<function>")
        self.ctype = None  # set from the descriptor

    def release_name(self):
        return f"release{self.key}"


class Member:
    def __init__(self, record, ctype, name, shown, opts, where):
        self.record, self.ctype, self.name, self.opts, self.where = record, ctype, name, opts, where
        self.shown = shown
        self.copied = False
        # Who owns what a pointer member points to (resolve() decides): "owned" (the record's
        # destroyer releases it: a setter takes its value over), "shared" (the record only refers
        # to it), "function", or "owned_if" (owned while the condition on the record holds).
        self.ownership = None
        self.owned_if = None
        self.decided_by = None  # (number member, value) of owned_if=
        # Ties (resolve_member_extras): the element count of an array member (`length=`), what each
        # element of an array holds of its own (`inner=`), whether the record relies on a member
        # record's size (`pins`, implied by a factor `member.count`), the number member whose value
        # says how the record releases it (`released_as=`), and, for a member of a record that is the
        # element of another one's array, the count that array gives it (`element`).
        self.length = None
        self.inner = None
        self.pins = False
        self.released_as = None
        self.element = None
        self.containers = []  # (record, array member) of each array whose elements hold it (`inner=`)
        # Numbers that the library trusts to find the record's values by (an image's row offsets):
        # a view of them is read, never written, by a call (`readonly`).
        self.readonly = False
        # The function of ext/ that tells the element count of the array a pointer member points to,
        # where no count of the record says it (`sized=`: a sample's projection, a row of its data
        # set's projection matrix).
        self.sized = None
        # The method of the record that replaces the member's value and lets go of the former one
        # (`replaced_by=`), which a loop should call rather than assign: the docs name it.
        self.replaced_by = None
        # Entries name members without the library's prefix (vekArcWeight is ArcWeight).
        self.pyname = name[3:] if re.match(r"^vek[A-Z]", name) else name


class Record:
    def __init__(self, cname, klass, opts, where):
        self.cname, self.klass, self.where = cname, klass, where
        self.destroy = opts.get("destroy")
        self.plain = "free" in opts
        if not self.destroy and not self.plain:
            fail(where, f"record {cname} needs destroy=<function> or free")
        self.iterate = opts.get("iterate")
        # The hand-written bodies receive only records that ext::usable accepts.
        self.check = "check" in opts
        # Every member setter asks ext::vetted whether the record may become what the value would
        # make it.
        self.vetted = "vetted" in opts
        self.members = []
        self.methods = []  # Handwritten forms, in description order


class Param:
    def __init__(self, ctype, name, default=None):
        self.ctype, self.name, self.default = ctype, name, default
        self.kind = None
        self.opt = None
        self.required = False  # a record or text that must not be None (hand-written entries)
        self.takes = False     # the body may take the record over (hand-written entries)
        self.rereads = False   # the body runs Python code before it is done with the record
        self.replaces = False  # the body replaces what the record holds (hand-written entries)
        self.drop = None       # an output the call sets anew without releasing its start: how to release it


class Function:
    def __init__(self, ret, cname, params, variadic, opts, where):
        self.ret, self.cname, self.params, self.variadic, self.opts, self.where = ret, cname, params, variadic, opts, where
        self.name = cname[3:] if cname.startswith("vek") else cname


class Handwritten:
    """One form of an entry whose body is written by hand: an extension method of a record class
    (`method` inside the record's block; the record comes first, as `self`) or a module helper
    (`helper`). The generator converts the arguments and calls the body
    vek::py::ext::<entry>(...), which returns the result object (null with an exception set).
    Several forms of one name make an overloaded entry that tries them in order."""

    def __init__(self, record, ret, name, params, opts, where, variadic=False):
        self.record, self.ret, self.opts, self.where = record, ret, opts, where
        self.name = name
        # A trailing `...`: the further positional arguments reach the body as one tuple.
        self.variadic = variadic
        self.entry = f"{record.klass}_{name}" if record else name
        self.params = params
        nullable = set(str(opts.get("null", "")).split(",")) - {""}
        known = {p.name for p in params} | ({"self"} if record else set())
        if nullable - known:
            fail(where, f"null= names no parameter: {sorted(nullable - known)}")
        self.nullable = nullable
        # Records of checked classes that the body takes as they are (it reads no array through
        # them that the check would vouch for).
        self.unchecked = set(str(opts.get("unchecked", "")).split(",")) - {""}
        if self.unchecked - known:
            fail(where, f"unchecked= names no parameter: {sorted(self.unchecked - known)}")
        if record:
            this = Param(CType(record.cname + " *"), "self")
            params.insert(0, this)
        seen_default = False
        for p in params:
            if p.default is not None:
                seen_default = True
            elif seen_default:
                fail(where, f"{self.entry}: parameter {p.name} without a default follows one with a default")
        if variadic and seen_default:
            fail(where, f"{self.entry}: a parameter with a default cannot come before '...'")

    @property
    def minimum(self):
        """The number of arguments without a default."""
        return sum(1 for p in self.params if p.default is None)


class Interface:
    def __init__(self, directory, include=None):
        self.dir = directory
        self.descriptors = {}  # key -> display
        self.enums = []        # (name, checked, [(const, value)])
        self.totals = {}
        self.owned = {}        # key -> Owned: how a record of a type without a class is released
        self.topics = []       # (stem, header, [Record | Function] in order)
        self.records = {}      # cname -> Record
        self.pending = []      # (kind, owner, names)
        self.pending_records = []  # ("class", class, record)
        self.exempt = {}       # pending name -> the reason it stays pending while exported
        self.read_module(os.path.join(directory, "module.api"))
        pending = os.path.join(directory, "pending.api")
        if os.path.exists(pending):
            self.read_pending(pending)
        for stem, header in self.topic_order(include):
            self.topics.append((stem, header, self.read_topic(os.path.join(directory, stem + ".api"), header)))
        self.resolve()

    # -- files -----------------------------------------------------------------------------

    @staticmethod
    def lines(path):
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
                if line.strip():
                    yield f"{os.path.basename(path)}:{number}", line

    def topic_order(self, include):
        listed = os.path.join(self.dir, "topics.txt")
        if os.path.exists(listed):
            with open(listed, encoding="utf-8") as f:
                order = [l.split() for l in f if l.strip() and not l.startswith("#")]
            return [(stem, header) for stem, header in order]
        # The library's umbrella header gives the declaration order of the whole interface.
        with open(os.path.join(include, "vek.h"), encoding="utf-8") as f:
            headers = re.findall(r'#include "(\w+)\.h"', f.read())
        present = {n[:-4] for n in os.listdir(self.dir) if n.endswith(".api")} - {"module", "pending"}
        missing = present - set(headers)
        if missing:
            fail(self.dir, f"topic files without a header in vek.h: {sorted(missing)}")
        return [(h, h + ".h") for h in headers if h in present]

    def read_module(self, path):
        enum = None
        for where, line in self.lines(path):
            words = line.split()
            if words[0] == "descriptor":  # display texts hold '|' themselves
                key, display = words[1], line.split(None, 2)[2].strip()
                if key in self.descriptors:
                    fail(where, f"descriptor {key} twice")
                self.descriptors[key] = display
                continue
            body, opts = split_options(line)
            words = body.split()
            if words[0] == "owned":
                if len(words) != 2:
                    fail(where, "owned <descriptor key> | <how it is released>")
                if words[1] in self.owned:
                    fail(where, f"owned {words[1]} twice")
                self.owned[words[1]] = Owned(words[1], opts, where)
            elif words[0] == "enum":
                enum = (words[1], "unchecked" not in opts, [])
                self.enums.append(enum)
            elif words[0] == "totals":
                self.totals = {k: int(v) for k, v in (w.split("=") for w in words[1:])}
            elif "=" in body and enum is not None:
                name, value = (s.strip() for s in body.split("="))
                enum[2].append((name, int(value)))
            else:
                fail(where, f"cannot read '{line.strip()}'")

    def read_pending(self, path):
        for where, line in self.lines(path):
            body, rest = (s.strip() for s in line.split("|", 1))
            words = body.split()
            if words[:2] == ["pending", "class"]:
                members = rest.split("=", 1)[1].split(",")
                self.pending.append(("class", words[2], members))
                self.pending_records.append(("class", words[2], words[3] if len(words) > 3 else None))
            elif words[0] == "exempt":
                # A pending entry whose library function exists already, kept pending on purpose.
                if len(words) != 2 or not rest:
                    fail(where, "exempt <name> | <the reason>")
                self.exempt[words[1]] = rest
            elif words[:2] == ["pending", "methods"]:
                self.pending.append(("methods", words[2], rest.split()))
            elif words[:2] == ["pending", "functions"]:
                self.pending.append(("functions", words[2], rest.split()))
            else:
                fail(where, f"cannot read '{line.strip()}'")

    def read_topic(self, path, header):
        items, record = [], None
        for where, line in self.lines(path):
            body, opts = split_options(line)
            words = body.split()
            if record is not None:
                if words == ["end"]:
                    record = None
                    continue
                if words[0] == "method":
                    record.methods.append(self.read_handwritten(record, body[6:].strip(), opts, where))
                    continue
                if record.methods:
                    fail(where, f"record {record.cname}: members come before the methods")
                ctype, name, array = split_decl(body, where)
                # Embedded records cross the boundary by address.
                shown = opts.get("shown") or (ctype.shown + (" " + array if array else "") +
                                               (" *" if "embedded" in opts else ""))
                c = CType(opts["ctype"]) if "ctype" in opts else ctype
                m = Member(record, c, name, shown, opts, where)
                m.array = int(array[1:-1]) if array else 0
                m.decl = ctype
                record.members.append(m)
            elif words[0] == "record":
                record = Record(words[1], words[2], opts, where)
                if record.cname in self.records:
                    fail(where, f"record {record.cname} twice")
                self.records[record.cname] = record
                items.append(record)
            elif words[0] == "fn":
                items.append(self.read_function(body[2:].strip(), opts, where))
            elif words[0] == "helper":
                items.append(self.read_handwritten(None, body[6:].strip(), opts, where))
            else:
                fail(where, f"cannot read '{line.strip()}'")
        if record is not None:
            fail(path, f"record {record.cname} has no end")
        return items

    def read_handwritten(self, record, proto, opts, where):
        m = re.match(r"^(.*?)(\w+)\s*\((.*)\)\s*;?$", proto)
        if not m:
            fail(where, f"cannot read prototype '{proto}'")
        params = []
        args = [a.strip() for a in m.group(3).split(",")] if m.group(3).strip() not in ("", "void") else []
        variadic = bool(args) and args[-1] == "..."
        for a in args[:-1] if variadic else args:
            decl, _, default = a.partition("=")
            ctype, name, _ = split_decl(decl, where)
            params.append(Param(ctype, name, default.strip() or None))
        return Handwritten(record, CType(m.group(1)), m.group(2), params, opts, where, variadic)

    def read_function(self, proto, opts, where):
        m = re.match(r"^(.*?)(\w+)\s*\((.*)\)\s*;?$", proto)
        if not m:
            fail(where, f"cannot read prototype '{proto}'")
        ret = CType(m.group(1))
        params, variadic = [], False
        args = [a.strip() for a in m.group(3).split(",")] if m.group(3).strip() not in ("", "void") else []
        for a in args:
            if a == "...":
                variadic = True
                continue
            ctype, name, _ = split_decl(a, where)
            params.append(Param(ctype, name))
        return Function(ret, m.group(2), params, variadic, opts, where)

    # -- meaning -----------------------------------------------------------------------------

    def classes(self):
        return {r.cname: r for r in self.records.values()}

    def class_of(self, ctype):
        """The record of a class that ctype names by value or by one pointer, else None."""
        return self.records.get(ctype.base) if ctype.depth <= 1 else None

    def descriptor(self, ctype, where):
        key = ctype.key()
        if key in self.descriptors:
            return key
        # A function type named by a typedef is known by its display text ("vekKernelFunction *").
        for k, display in self.descriptors.items():
            if ctype.text in (d.strip() for d in display.split("|")):
                return k
        fail(where, f"no descriptor {key} for '{ctype.text}'")

    def is_function(self, key):
        """True when the descriptor is that of a pointer to a function."""
        return "(*)" in self.descriptors.get(key, "")

    def function_typedef(self, ctype):
        """The descriptor of a function-pointer typedef named by ctype (vekArcWeightFun), else None:
        such a name is a pointer already and crosses as one."""
        if ctype.depth != 0:
            return None
        for k, display in self.descriptors.items():
            if self.is_function(k) and ctype.base in (d.strip() for d in display.split("|")):
                return k
        return None

    def kind(self, ctype, where):
        """How a value of ctype crosses the boundary: (kind, descriptor key or None)."""
        if ctype.depth == 0:
            if ctype.base == "void":
                return "void", None
            # An enumeration's constants may be typed by a narrower typedef (vekAxis is one byte):
            # a type named like a described enumeration converts as one.
            if ctype.is_enum or any(ctype.base == name for name, _, _ in self.enums):
                return "enum", None
            if ctype.base in SCALARS:
                return SCALARS[ctype.base], None
            # A record passed by value converts from a proxy of its pointer type, also for a record
            # type without a class of its own (a FLIM layer read from its architecture).
            if ctype.base in self.records or CType(ctype.base + " *").key() in self.descriptors:
                return "value", self.descriptor(CType(ctype.base + " *"), where)
            key = self.function_typedef(ctype)
            if key:
                return "pointer", key
            fail(where, f"no conversion for '{ctype.text}'")
        if ctype.depth == 1 and ctype.base == "char":
            return "text", None
        if ctype.depth == 1 and ctype.base == "PyObject":
            return "object", None
        return "pointer", self.descriptor(ctype, where)

    def class_keys(self):
        return {self.descriptor(CType(r.cname + " *"), r.where) for r in self.records.values()}

    def resolve_owned(self):
        classes = self.class_keys()
        for key, o in self.owned.items():
            if key not in self.descriptors:
                fail(o.where, f"owned {key}: no such descriptor")
            if key in classes:
                fail(o.where, f"owned {key}: the type has a class, whose destroyer releases it")
            o.ctype = CType(self.descriptors[key].split("|")[-1].strip())
            if o.each and o.ctype.depth != 2:
                fail(o.where, f"owned {key}: `each` releases an array of records (a pointer to pointers)")

    def owned_for(self, key, where, what):
        """How an owned record of descriptor `key` is released: None for a class's record, whose
        destructor entry releases it, else its `owned` line, which must exist."""
        if key in self.class_keys():
            return None
        if key not in self.owned:
            fail(where, f"{what} hands out an owned {self.descriptors[key].split('|')[-1].strip()}, a type without a "
                        f"class: say how it is released with a line `owned {key} | ...` in module.api")
        return self.owned[key]

    def resolve_ownership(self, rec, m):
        """Who owns what the pointer member m points to (Member.ownership)."""
        shared, cond = "shared" in m.opts, m.opts.get("owned_if")
        if (shared or cond) and m.kind != "pointer":
            fail(m.where, f"{rec.cname}.{m.name}: shared and owned_if= describe pointer members")
        if m.kind != "pointer":
            return
        if self.is_function(m.key):
            m.ownership = "function"
        elif shared and cond:
            fail(m.where, f"{rec.cname}.{m.name}: shared or owned_if=, not both")
        elif shared:
            m.ownership = "shared"
        elif cond:
            name, eq, value = str(cond).partition("==")
            other = next((x for x in rec.members if x.name == name.strip()), None)
            if not eq or not value.strip() or other is None or other.ctype.depth != 0:
                fail(m.where, f"{rec.cname}.{m.name}: owned_if=<member>==<value> names a number member of the record")
            m.ownership, m.owned_if = "owned_if", f"self->{other.name} == {value.strip()}"
            m.decided_by = (other.name, value.strip())
        else:
            m.ownership = "owned"

    def resolve(self):
        self.resolve_owned()
        for _, _, items in self.topics:
            for item in items:
                if isinstance(item, Function):
                    f = item
                    outs = set(str(f.opts.get("out", "")).split(",")) - {""}
                    for p in f.params:
                        if p.name in outs:
                            if p.ctype.depth != 2:
                                fail(f.where, f"output {p.name} must be a pointer to a pointer")
                            p.kind, p.key = "output", self.descriptor(p.ctype.pointee(), f.where)
                            outs.discard(p.name)
                        else:
                            p.kind, p.key = self.kind(p.ctype, f.where)
                    if outs:
                        fail(f.where, f"no parameter named {sorted(outs)}")
                    f.rkind, f.rkey = self.kind(f.ret, f.where)
                    for opt in ("path", "ascii", "returns"):
                        if opt in f.opts and f.opts[opt] not in [p.name for p in f.params]:
                            fail(f.where, f"{opt}={f.opts[opt]} names no parameter")
                    if "returns" in f.opts:
                        p = next(p for p in f.params if p.name == f.opts["returns"])
                        if p.kind != "pointer" or p.key != f.rkey:
                            fail(f.where, f"returns={p.name}: the result is not of its record type")
                    if "path" in f.opts and not f.variadic:
                        fail(f.where, "path= marks the format of a printf-style function")
                    for p in f.params:
                        # A printf-style path given None would be formatted as "(null)", another
                        # file: it is refused as a missing value.
                        p.required = p.name == f.opts.get("path")
                    f.keeps = read_keeps(f, f.where)
                    self.resolve_function_ownership(f)
                elif isinstance(item, Handwritten):
                    self.resolve_handwritten(item)
                else:
                    for form in item.methods:
                        self.resolve_handwritten(form)
                    for m in item.members:
                        if m.array:
                            m.kind, m.key = "array", self.descriptor(CType(m.ctype.base + " *"), m.where)
                        elif "embedded" in m.opts:
                            m.kind, m.key = "embedded", self.descriptor(CType(m.ctype.text + " *"), m.where)
                            # A record type without a class crosses as a copy of its value, shown
                            # by its own name.
                            m.copied = m.ctype.base not in self.records
                            if m.copied and "shown" not in m.opts:
                                m.shown = m.ctype.shown
                            if m.copied:
                                o = self.owned_for(m.key, m.where, f"the getter of {item.cname}.{m.name}")
                                if o.destroy:
                                    fail(m.where, f"{item.cname}.{m.name}: a record held by value is copied: its "
                                                  f"`owned` line says free or copy= clear=")
                                m.ownership = "copied"
                        elif "bytes" in m.opts:
                            m.kind, m.key = "bytes", None
                        else:
                            m.kind, m.key = self.kind(m.ctype, m.where)
                        self.resolve_ownership(item, m)
        # Ties may name members of member records, which other topic files describe.
        for rec in self.records.values():
            for m in rec.members:
                self.resolve_member_extras(rec, m)
        for rec in self.records.values():
            self.resolve_ties(rec)
        self.resolve_reads()

    def resolve_reads(self):
        """`reads=`, `frees=` and `writes=` of every entry, once every record's members are known (a
        count may name them)."""
        self.counters = {}  # hand-written count functions of reads= (name -> record type)
        for _, _, items in self.topics:
            for item in items:
                for entry in item.methods if isinstance(item, Record) else [item]:
                    if isinstance(entry, Function):
                        entry.length = read_result_length(self, entry, entry.where)
                    entry.reads = read_reads(self, entry, entry.where)
                    entry.frees = read_frees(self, entry, entry.where)
                    entry.writes = read_writes(self, entry, entry.where)

    def resolve_member_extras(self, rec, m):
        """`length=`: the element count of the array a pointer member points to, a product of the
        record's number members, members of its member records (`A.n`), `count+1` and literals (a
        view read from it carries that count); `inner=[member:]count`: what each element of the
        array holds of its own (a sample's `feat` holds nfeats features, each row of a `float **`
        m values); `pins`: the record relies on the size of the member record; `released_as=`: the
        number member that says how the record releases the member; `hook=`: a function of ext/
        that the setter of an owned member, or of a number member, calls with the value it
        accepted, before storing it."""
        numbers = {x.name for x in rec.members if x.kind in TO_ARG}
        fields = {}
        for x in rec.members:
            target = self.class_of(x.ctype) if x.kind == "pointer" and x.ctype.depth == 1 else None
            if target is not None and target is not rec:
                fields.update({f"{x.name}.{y.name}": (x, y) for y in target.members if y.kind in TO_ARG})
        what = f"{rec.cname}.{m.name}"
        if "length" in m.opts:
            if m.kind != "pointer" or self.is_function(m.key):
                fail(m.where, f"{what}: length= describes a pointer member")
            m.length = factors(m.opts["length"], numbers, f"{what}: length=", m.where, fields)
        elif m.kind == "array":
            m.length = [str(m.array)]
        if "inner" in m.opts:
            if m.length is None or m.kind != "pointer":
                fail(m.where, f"{what}: inner= describes the elements of an array member with length=")
            member, _, count = str(m.opts["inner"]).rpartition(":")
            element = self.class_of(m.ctype) if member else None
            if member:
                target = next((y for y in element.members if y.name == member), None) if element else None
                if target is None or target.kind != "pointer":
                    fail(m.where, f"{what}: inner={m.opts['inner']}: {member} is no pointer member of the elements")
            elif m.ctype.depth < 2:
                fail(m.where, f"{what}: inner= of an array of records names the member that holds the count")
            m.inner = (member or None, factors(count, numbers, f"{what}: inner=", m.where, fields))
        m.pins = "pins" in m.opts
        if m.pins and (m.kind != "pointer" or self.class_of(m.ctype) is None or m.ctype.depth != 1):
            fail(m.where, f"{what}: pins describes a member record")
        m.released_as = m.opts.get("released_as")
        if m.released_as is not None:
            flag = next((x for x in rec.members if x.name == m.released_as), None)
            if m.kind != "pointer" or flag is None or flag.kind not in TO_ARG and flag.kind != "enum":
                fail(m.where, f"{what}: released_as=<number member> describes a pointer member")
        m.readonly = "readonly" in m.opts
        m.sized = m.opts.get("sized")
        if m.sized is not None and (m.sized is True or not re.fullmatch(r"\w+", m.sized) or m.length is not None or
                                    m.kind != "pointer" or m.ctype.depth != 1 or m.ctype.base not in SCALARS):
            fail(m.where, f"{what}: sized=<function> describes a pointer member to numbers without length=")
        if m.readonly and (m.kind != "pointer" or m.ctype.depth != 1 or m.ctype.base not in SCALARS):
            fail(m.where, f"{what}: readonly describes a pointer member to numbers")
        m.hook = m.opts.get("hook")
        if m.hook is not None and (m.hook is True or not re.fullmatch(r"\w+", m.hook) or
                                   (m.ownership not in ("owned", "owned_if") and m.kind not in TO_ARG)):
            fail(m.where, f"{what}: hook=<function> belongs to a member its record owns, or to a number member")
        m.replaced_by = m.opts.get("replaced_by")
        if m.replaced_by is not None:
            if m.ownership not in ("owned", "owned_if"):
                fail(m.where, f"{what}: replaced_by=<method> belongs to a member its record owns")
            if not any(f.name == m.replaced_by and f.params[0].replaces for f in rec.methods):
                fail(m.where, f"{what}: replaced_by={m.replaced_by} names no method of the record marked replaces=self")

    def resolve_ties(self, rec):
        """A member record whose count a tie names is pinned (the record relies on its size), and it
        must be one the record owns: its views and the value a setter took over live through the
        record. The member of an element record that an `inner=member:` names learns its count."""
        for m in rec.members:
            for f in tie_factors(m):
                if "." in f:
                    holder = next(x for x in rec.members if x.name == f.split(".")[0])
                    if holder.ownership != "owned":
                        fail(m.where, f"{rec.cname}.{m.name}: {f} names a member its record does not own")
                    holder.pins = True
            if m.inner and m.inner[0]:
                element = self.class_of(m.ctype)
                target = next(y for y in element.members if y.name == m.inner[0])
                text = "*".join(m.inner[1])
                if target.element is not None and target.element[0] != text:
                    fail(m.where, f"{element.cname}.{target.name}: elements of two arrays hold different counts")
                target.element = (text, f"{rec.klass}.{m.pyname}")
                target.containers.append((rec, m))

    def resolve_function_ownership(self, f):
        """Owned results and outputs of types without a class, `count=` and `takes=`."""
        names = {p.name: p for p in f.params}
        f.release = None
        if f.rkind == "pointer" and not self.is_function(f.rkey) and "borrowed" not in f.opts:
            f.release = self.owned_for(f.rkey, f.where, f.name)
        elif f.rkind == "value":
            f.release = self.owned_for(f.rkey, f.where, f.name)
        for p in f.params:
            p.release = self.owned_for(p.key, f.where, f"{f.name} (output {p.name})") if p.kind == "output" else None
        f.count = f.opts.get("count")
        if f.count is not None:
            p = names.get(f.count)
            if p is None or p.kind != "pointer" or p.key != "_p_int":
                fail(f.where, f"count={f.count} names no int * parameter")
        if f.release is not None and f.release.each and f.count is None:
            fail(f.where, f"{f.name} returns an array of records: count=<parameter> names where it stores its length")
        # `drops=`: outputs that the library function sets anew without releasing the starting value
        # it was given (it only ever reads that value's address, or nothing of it): the entry
        # releases that value once the call has put another one in its place.
        f.drops = set(str(f.opts.get("drops", "")).split(",")) - {""}
        for name in f.drops:
            p = names.get(name)
            if p is None or p.kind != "output":
                fail(f.where, f"drops={name} names no output")
            p.drop = p.release or self.class_of(p.ctype.pointee())
        f.takes = set(str(f.opts.get("takes", "")).split(",")) - {""}
        for name in f.takes:
            p = names.get(name)
            if p is None or p.kind != "pointer" or p.ctype.depth != 1 or self.is_function(p.key):
                fail(f.where, f"takes={name}: only a pointer to a record can be taken over")

    def resolve_handwritten(self, h):
        takes = set(str(h.opts.get("takes", "")).split(",")) - {""}
        for p in h.params:
            p.kind, p.key = self.kind(p.ctype, h.where)
            if p.kind in ("pointer", "text"):
                # A file name converted as strict ASCII refuses None as any other non-str.
                p.required = p.name not in h.nullable and p.name != h.opts.get("ascii")
            elif p.name in h.nullable:
                fail(h.where, f"null={p.name}: only records and texts may be None")
            if p.name in takes:
                if p.kind != "pointer" or p.ctype.depth != 1 or self.is_function(p.key):
                    fail(h.where, f"takes={p.name}: only a pointer to a record can be taken over")
                p.takes = True
                takes.discard(p.name)
        if takes:
            fail(h.where, f"takes= names no parameter: {sorted(takes)}")
        if "ascii" in h.opts and h.opts["ascii"] not in [p.name for p in h.params if p.kind == "text"]:
            fail(h.where, f"ascii={h.opts['ascii']} names no text parameter")
        h.returns = h.ret.text != "void"
        h.keeps = read_keeps(h, h.where)
        # `replaces=self`: the body replaces buffers or records that its record holds; it learns
        # whether the object owns the record (vek::py::Replacing), which decides what may be released.
        replaces = h.opts.get("replaces")
        if replaces is not None and (replaces != "self" or h.record is None):
            fail(h.where, "replaces=self marks a method that replaces what its record holds")
        if replaces is not None:
            h.params[0].replaces = True
        # `rereads=<parameter>`: the body runs Python code (a value's conversion) before it is done
        # with the record; it asks again whether the record is there (vek::py::Rereading).
        for name in set(str(h.opts.get("rereads", "")).split(",")) - {""}:
            p = next((p for p in h.params if p.name == name), None)
            if p is None or p.kind != "pointer" or p.ctype.depth != 1 or p.takes or p.replaces:
                fail(h.where, f"rereads={name}: names a record parameter taken as it is")
            p.rereads = True

    def entry_names(self):
        """Every entry of the module, in table order, with its kind."""
        out = [("MakeInstanceMethod", "instance")]
        for _, _, items in self.topics:
            for item in items:
                if isinstance(item, Function):
                    out.append((item.name, "function"))
                    continue
                if isinstance(item, Handwritten):
                    out.append((item.entry, "function"))
                    continue
                for m in item.members:
                    out += [(f"{item.klass}_{m.pyname}_set", "setter"), (f"{item.klass}_{m.pyname}_get", "getter")]
                out += [(entry, "method") for entry in overloads(item.methods)]
                out += [(f"delete_{item.klass}", "destructor"), (f"new_{item.klass}", "constructor"),
                        (f"{item.klass}_register", "register"), (f"{item.klass}_attach", "attach")]
        return out


def listed_annotation(entry, name, where):
    """The text of an annotation that lists arguments (`keeps=`, `reads=`): None when the entry has
    none; one that names nothing is a description error."""
    if name not in entry.opts:
        return None
    text = entry.opts[name]
    if text is True or not text:
        fail(where, f"{name}= names no argument")
    return text


def read_keeps(entry, where):
    """The `keeps=` annotation of a function or hand-written entry: which arguments a record points
    into without owning them. `A` names an argument the result keeps alive; `F:img` one that the
    argument F keeps alive (a record the call stores a pointer in); `self.img:in` one that the call
    stores in the shared member `img` of self's record, which then keeps that value and no longer the
    one the member held. Returns [(holder, kept)], the holder None for the result ("self.img" for a
    member)."""
    text = listed_annotation(entry, "keeps", where)
    if text is None:
        return []
    names = {p.name: p for p in entry.params}
    out = []
    for item in text.split(","):
        holder, _, kept = item.strip().rpartition(":")
        for name in ([holder.partition(".")[0]] if holder else []) + [kept]:
            if name not in names:
                fail(where, f"keeps={text}: {name} names no parameter")
            if names[name].kind != "pointer":
                fail(where, f"keeps={text}: {name} is not a record")
        out.append((holder or None, kept))
    if any(h is None for h, _ in out):
        ret = entry.ret
        if ret.depth == 0 or ret.base in ("void", "char", "PyObject"):
            fail(where, f"keeps={text}: only a record result can keep its arguments")
    return out


def factors(text, names, what, where, fields=()):
    """A product 'a*b*2' of names (of `names`), members of member records (of `fields`: 'A.n'),
    a name plus a literal ('kmax+1') and literals, as its list of factors."""
    if text is True or not text:
        fail(where, f"{what} names no count")
    out = [t.strip() for t in str(text).split("*")]
    for t in out:
        base, plus, extra = t.partition("+")
        if not (t.isdigit() or t in names or t in fields or (plus and base in names and extra.isdigit())):
            fail(where, f"{what}{text}: {t} is neither a number nor one of {sorted(names) + sorted(fields)}")
    return out


def tie_factors(m):
    """Every factor of the counts that tie member m (its length and what its elements hold)."""
    return list(m.length or []) + (list(m.inner[1]) if m.inner else [])


def read_reads(iface, entry, where):
    """The `reads=p:count,...` annotation: how many elements the function reads (or writes) through
    the number pointer p, a product of int parameters, members of record parameters (`mimg.m`),
    counts that a function of ext/ computes from a record parameter (`maxBands(mimgArray)`, for
    what a product cannot say) and literals. Returns [(parameter, [factor, ...])]."""
    text = listed_annotation(entry, "reads", where)
    if text is None:
        return []
    params = {p.name: p for p in entry.params}
    out = []
    for item in str(text).split(","):
        name, _, count = item.strip().partition(":")
        p = params.get(name)
        if not numbers_pointer(p):
            fail(where, f"reads={text}: {name} is not a pointer to numbers")
        out.append((name, count_factors(iface, entry, count, f"reads={name}:", where)))
    return out


def numbers_pointer(p):
    """Whether parameter p (None passes as no) points to numbers."""
    return p is not None and p.kind == "pointer" and p.ctype.depth == 1 and p.ctype.base in SCALARS


def count_factors(iface, entry, count, what, where):
    """A count over an entry's arguments, as reads= and length= give it: a product of int parameters,
    members of record parameters (`mimg.m`), counts that a function of ext/ computes from a record
    parameter (`maxBands(mimgArray)`) and literals. Returns its factors."""
    ints = {p.name for p in entry.params if p.kind in ("int", "long", "longlong", "uint", "ulong", "ushort")}
    members, records = set(), {}
    for p in entry.params:
        rec = iface.class_of(p.ctype) if p.kind == "pointer" else None
        if rec is not None:
            members |= {f"{p.name}.{m.name}" for m in rec.members if m.kind in TO_ARG}
            records[p.name] = rec
    counted = set()
    for t in str(count).split("*"):
        m = re.fullmatch(r"(\w+)\((\w+)\)", t.strip())
        if m and m.group(2) in records:
            cname = records[m.group(2)].cname
            if iface.counters.setdefault(m.group(1), cname) != cname:
                fail(where, f"{what}{count}: {m.group(1)} counts records of another type elsewhere")
            counted.add(t.strip())
    return factors(count, ints | members | counted, what, where)


def read_result_length(iface, f, where):
    """`length=<count>` of a library function that returns a new array of numbers: how many elements
    it holds, a count over the arguments as reads= gives one. The result carries it, so that an entry
    that reads a stated count through it checks it. Such a function must say it."""
    text = f.opts.get("length")
    numbers = f.rkind == "pointer" and f.ret.depth == 1 and f.ret.base in SCALARS and "borrowed" not in f.opts
    if text is None:
        if numbers:
            fail(where, f"{f.name} returns a new array of numbers: length=<count> says how many it holds")
        return None
    if not numbers:
        fail(where, f"length={text}: {f.name} returns no new array of numbers")
    return count_factors(iface, f, text, "length=", where)


def read_frees(iface, entry, where):
    """The `frees=p.m,...` annotation: members of record arguments whose record or array the call
    may release or reallocate. Returns [(parameter index, Member)]."""
    text = listed_annotation(entry, "frees", where)
    if text is None:
        return []
    index = {p.name: i for i, p in enumerate(entry.params)}
    out = []
    for item in str(text).split(","):
        name, _, member = item.strip().partition(".")
        i = index.get(name)
        p = entry.params[i] if i is not None else None
        rec = iface.class_of(p.ctype) if p is not None and p.kind == "pointer" and p.ctype.depth == 1 else None
        m = next((x for x in rec.members if x.name == member), None) if rec else None
        if m is None or m.kind != "pointer" or m.ownership not in ("owned", "owned_if"):
            fail(where, f"frees={text}: {item.strip()} is no member of a record argument that its record owns")
        if len(owned_blocks(iface, m)) > 16:
            fail(where, f"frees={text}: {item.strip()} owns more blocks than rt::Held notes")
        out.append((i, m))
    return out


def read_writes(iface, entry, where):
    """The `writes=p,...` annotation: record arguments whose values the call writes in place. Such a
    record may be one whose values another record relies on (an image graph's index): the call then
    writes a copy, which ext::keepWritten checks before its values take the record's place. Returns
    [parameter index]."""
    text = listed_annotation(entry, "writes", where)
    if text is None:
        return []
    index = {p.name: i for i, p in enumerate(entry.params)}
    kept = {k for _, k in entry.keeps}
    out = []
    for name in (n.strip() for n in str(text).split(",")):
        i = index.get(name)
        p = entry.params[i] if i is not None else None
        if p is None or p.kind != "pointer" or p.ctype.depth != 1 or p.ctype.const or iface.class_of(p.ctype) is None:
            fail(where, f"writes={text}: {name} is no record parameter the call may write")
        if (name in getattr(entry, "takes", ()) or p.takes or p.replaces or p.rereads or name in kept or
                entry.opts.get("returns") == name):
            fail(where, f"writes={text}: {name} is taken over, kept, returned or handed to the body as its object")
        out.append(i)
    return out


def owned_blocks(iface, m):
    """The pointer members that the record a member points to owns (none for an array of numbers
    or a record of a type without a class)."""
    rec = iface.class_of(m.ctype)
    return [x for x in rec.members if x.kind == "pointer" and x.ownership in ("owned", "owned_if")] if rec else []


def held_lines(iface, entry, j, i, m, indent="    "):
    """A lambda held<j>() noting what member m of argument i holds (rt::Held): the record or
    array with its count, and the blocks that record owns, member by member."""
    rec_t = entry.params[i].ctype.pointee().text.replace("const ", "")
    count = length_code(m.length, "r") if m.length else "-1LL"
    lines = [f"const auto held{j} = [&] {{",
             "    rt::Held h;",
             f"    const auto *r = static_cast<const {rec_t} *>(a{i}.ptr);",
             "    if (!r) return h;",
             f"    h.record = {{r->{m.name}, {count}}};"]
    owned = owned_blocks(iface, m)
    if owned:
        lines.append(f"    if (const auto *m = r->{m.name}) {{")
        for x in owned:
            at = f"m->{x.name}"
            if x.ownership == "owned_if":
                at = f"({x.owned_if.replace('self->', 'm->')} ? static_cast<const void *>({at}) : nullptr)"
            lines.append(f"        h.add({at}, {length_code(x.length, 'm') if x.length else '-1LL'});")
        lines.append("    }")
    lines += ["    return h;", "};", f"const rt::Held was{j} = held{j}();"]
    return [indent + x for x in lines]


def held_elsewhere_lines(entry, released, indent="    "):
    """Refusals of a record argument that the call releases, reallocates in part or hands to the
    library (takes=, outputs, frees=) while another call in progress holds it."""
    if not released:
        return []
    others = ", ".join(f"&a{i}" for i, p in enumerate(entry.params) if p.kind in ("pointer", "output"))
    lines = []
    for i in dict.fromkeys(released):
        lines += [f"{indent}if (rt::heldElsewhere(a{i}, {{{others}}})) {{",
                  f'{indent}    rt::heldError("{entry_name(entry)}", {i + 1});',
                  f"{indent}    return nullptr;",
                  f"{indent}}}"]
    return lines


def referred_lines(entry, handed, indent="    "):
    """Refusals of a record argument that the call hands to the library to release or take over
    (takes=, an output's starting value) while another live record refers to it (an argument a result
    keeps, the value of a shared member): that record would point to what the library released."""
    lines = []
    for i in handed:
        lines += [f"{indent}if (a{i}.ptr && rt::referredTo(a{i}.match)) {{",
                  f'{indent}    PyErr_SetString(PyExc_ValueError, "in method \'{entry_name(entry)}\', argument {i + 1}: '
                  f'another record refers to the record (an argument a result keeps, or the value of a shared member): '
                  f'it cannot be released or handed over now");',
                  f"{indent}    return nullptr;",
                  f"{indent}}}"]
    return lines


def entry_name(entry):
    return entry.entry if isinstance(entry, Handwritten) else entry.name


def frees_lines(iface, entry, indent="    "):
    """Around the call of an entry marked frees=: what each member held before (declared first),
    and the statements after the call that make the objects of what it let go of stale."""
    before, after = [], []
    for j, (i, m) in enumerate(entry.frees):
        before += held_lines(iface, entry, j, i, m, indent)
        after.append(f"{indent}rt::letGone(was{j}, held{j}()); // what the call released or reallocated")
    return before, after


def write_target_lines(entry, call_args, indent="    "):
    """Right before the call of an entry marked writes=: the record each such argument's call
    writes, the argument's own or a copy of it (ext::writeTarget), which takes its place in the call."""
    lines = []
    for i in entry.writes:
        t = entry.params[i].ctype.text
        lines.append(f"{indent}auto *w{i} = vek::py::ext::writeTarget(a{i}.match, static_cast<{t}>(a{i}.ptr));")
        call_args[i] = f"w{i}"
    return lines


def written_lines(entry, indent="    "):
    """After the call of an entry marked writes=: a copy the call wrote takes the record's place when
    ext::keepWritten accepts its values (the entry raises otherwise) and is released."""
    return [f"{indent}if (!vek::py::ext::keepWritten(a{i}.match, static_cast<{entry.params[i].ctype.text}>(a{i}.ptr), "
            f'w{i}, result != nullptr, "{entry_name(entry)}")) Py_CLEAR(result);' for i in entry.writes]


def factor_code(entry, factor):
    """A factor of a reads= count as C: a literal, an int argument, a number member of a record
    argument (-1 for a null record, which the library's own checks meet), or a count function of
    ext/ given a record argument."""
    if factor.isdigit():
        return f"{factor}LL"
    index = {p.name: i for i, p in enumerate(entry.params)}
    counted = re.fullmatch(r"(\w+)\((\w+)\)", factor)
    if counted:
        i = index[counted.group(2)]
        rec_t = entry.params[i].ctype.pointee().text.replace("const ", "")
        return f"vek::py::ext::{counted.group(1)}(static_cast<const {rec_t} *>(a{i}.ptr))"
    param, _, member = factor.partition(".")
    if not member:
        return f"static_cast<long long>(a{index[param]})"
    rec_type = entry.params[index[param]].ctype.pointee().text.replace("const ", "")
    a = f"a{index[param]}"
    return f"({a}.ptr ? static_cast<long long>(static_cast<const {rec_type} *>({a}.ptr)->{member}) : -1LL)"


def read_lines(entry, name, indent="    ", failed="return nullptr;"):
    """Checks of the counts a reads= annotation gives against the lengths the arguments carry."""
    index = {p.name: i for i, p in enumerate(entry.params)}
    lines = []
    for param, fs in entry.reads:
        i = index[param]
        count = f"rt::product({{{', '.join(factor_code(entry, f) for f in fs)}}})"
        lines.append(f'{indent}if (!rt::checkLength(a{i}, {count}, "{name}", {i + 1}, "{param}")) {failed}')
    return lines


def written_numbers(entry):
    """The parameters through which the call writes numbers (a pointer to numbers that is not const)."""
    return [(i, p) for i, p in enumerate(entry.params) if numbers_pointer(p) and not p.ctype.const]


def written_numbers_lines(entry, name, indent="    ", failed="return nullptr;"):
    """A pointer to numbers that the call writes may be a view of numbers that its record is indexed
    by (a member marked readonly), which rt::writable refuses, or point into the values of a record
    that another one relies on (an image graph's index), which ext::writableNumbers refuses."""
    lines = []
    for i, p in written_numbers(entry):
        where = f'"{name}", {i + 1}, "{p.name}"'
        lines += [f"{indent}if (!rt::writable(a{i}, {where})) {failed}",
                  f"{indent}if (!vek::py::ext::writableNumbers(a{i}.match, a{i}.ptr, {where})) {failed}"]
    return lines


def keep_lines(entry, indent="    "):
    """Statements that make `result` (or an argument) hold the arguments named by keeps=: the records
    the call took (each argument holds its record until the entry returns, so that none goes before
    the result refers to it)."""
    index = {p.name: i for i, p in enumerate(entry.params)}
    lines = []
    kept = [k for h, k in entry.keeps if h is None]
    if kept:
        objs = ", ".join(f"a{index[k]}.kept(o[{index[k]}])" for k in kept)
        lines.append(f"{indent}result = rt::keepArguments(result, {{{objs}}});")
    holders = list(dict.fromkeys(h for h, _ in entry.keeps if h is not None and "." not in h))
    for h in holders:
        objs = [f"a{index[k]}.kept(o[{index[k]}])" for hh, k in entry.keeps if hh == h]
        lines.append(f"{indent}if (result && !rt::keepIn(a{index[h]}.match, {{{', '.join(objs)}}})) "
                     "Py_CLEAR(result);")
    return lines


def member_keep_lines(entry, failed, indent="    "):
    """`keeps=self.img:in`: the call stores the argument in a shared member of another argument's
    record, which keeps it as a member setter does (one value per member). Everything that keeping it
    needs is made before the call (MemberChange.prepare, which may fail), and the change is made once
    the call has stored the value (never when the call failed): (lines before, lines after)."""
    index = {p.name: i for i, p in enumerate(entry.params)}
    before, after = [], []
    for n, (h, k) in enumerate((h, k) for h, k in entry.keeps if h is not None and "." in h):
        holder, _, member = h.partition(".")
        rec = next(p for p in entry.params if p.name == holder).ctype.pointee().text
        slot = f"&static_cast<{rec} *>(a{index[holder]}.ptr)->{member}"
        if not before:
            before.append(f"{indent}rt::Dropped dropped;")
        before += [f"{indent}rt::MemberChange change{n};",
                   f"{indent}if (!change{n}.prepare(a{index[holder]}.match, {slot}, a{index[k]}.kept(o[{index[k]}]), "
                   f"dropped)) {failed}"]
        after.append(f"{indent}if (result) change{n}.make(dropped);")
    return before, after


def pinned_members(rec):
    """The shared members of a record whose values' sizes it relies on (`shared pins`)."""
    return [m for m in rec.members if m.pins and m.ownership == "shared"] if rec else []


def pinned_member_lines(iface, f, indent="    "):
    """A new record that holds a kept argument in a shared member whose value's size it relies on (a
    graph made over a data set) keeps that argument as the member's value, so that it keeps its size
    while the member holds it (rt::keepAsMember), as a member setter does."""
    rec = iface.class_of(f.ret) if f.rkind == "pointer" else None
    index = {p.name: i for i, p in enumerate(f.params)}
    lines = []
    for m in pinned_members(rec):
        for h, k in f.keeps:
            p = f.params[index[k]]
            if h is None and p.kind == "pointer" and p.ctype.depth == 1 and p.ctype.base == m.ctype.base:
                i = index[k]
                lines.append(f"{indent}if (r && static_cast<const void *>(r->{m.name}) == a{i}.ptr) "
                             f"result = rt::keepAsMember(result, &r->{m.name}, a{i}.kept(o[{i}]), "
                             f"&kPin_{rec.klass}_{m.pyname});")
    return lines


def owned_member_lines(iface, f, indent="    "):
    """`owns=<member>`: the returned record points to a new record (its member) that it does not
    own; the result's proxy takes that record over, so that it lives exactly as long as the result."""
    name = f.opts.get("owns")
    if not name:
        return []
    rec = iface.class_of(f.ret) if f.rkind == "pointer" else None
    m = next((m for m in rec.members if m.name == name), None) if rec else None
    if m is None or m.kind != "pointer":
        fail(f.where, f"owns={name}: the result has no record member of that name")
    return [f"{indent}if (result && result != Py_None && r->{name}) {{",
            f"{indent}    PyObject *member = rt::fromRecord(r->{name}, {T(m.key)}, true);",
            f"{indent}    if (!member) {{",
            f"{indent}        Py_CLEAR(result);",
            f"{indent}    }} else {{",
            f"{indent}        result = rt::keepArguments(result, {{member}});",
            f"{indent}        Py_DECREF(member);",
            f"{indent}    }}",
            f"{indent}}}"]


def overloads(forms):
    """The forms of hand-written entries grouped by entry name, in order of first appearance."""
    out = {}
    for f in forms:
        out.setdefault(f.entry, []).append(f)
    return out


# ---------------------------------------------------------------------------------------------
# Entries: arguments, calls, results and docs
# ---------------------------------------------------------------------------------------------

def T(key):
    return f"gModuleTypes[T{key}]"


def sig_name(name):
    name = name[3:] if name.startswith("vek") and len(name) > 3 else name
    return "_in" if name == "in" else name


def shown_result(iface, ctype):
    rec = iface.class_of(ctype)
    return rec.klass if rec else ctype.shown


def py_default(text):
    """A C default as the doc signature writes it."""
    return {"false": "False", "true": "True", "nullptr": "None"}.get(text, text)


def make_doc(name, params, result, self_first=False, defaults=None, returns=None):
    """params: [(name, shown type)], the record first for methods; result: shown type or None;
    defaults: the C default of each parameter, or None; returns: what the Returns block says, or None."""
    defaults = defaults or [None] * len(params)
    shown = [("self" if (self_first and i == 0) else sig_name(n)) + (f"={py_default(d)}" if d else "")
             for i, ((n, _), d) in enumerate(zip(params, defaults))]
    sig = f"{name}({', '.join(shown)})" + (f" -> {result}" if result else "")
    listed = params[1:] if self_first else params
    if not listed:
        return sig
    lines = "".join(f"{n}: {t}\n" for n, t in listed)
    tail = f"Returns\n-------\n{returns}\n\n" if returns else ""
    return f"\n{sig}\n\nParameters\n----------\n{lines}\n{tail}"


def output_doc(iface, f):
    """What an entry with output arguments returns, for its doc: the list of the function's result
    (when it has one) and of each output, as (signature result, Returns text)."""
    items = [] if f.rkind == "void" else [("the result", shown_result(iface, f.ret))]
    items += [(p.name, shown_result(iface, p.ctype.pointee())) for p in f.params if p.kind == "output"]
    listed = ", then ".join(f"{what} ({shown})" for what, shown in items)
    return (f"[{', '.join(shown for _, shown in items)}]",
            f"list: {listed}; an item that would be None is left out")


def c_string(text):
    return json.dumps(text)


class Entry:
    def __init__(self, name, kind, style, doc, body, manifest):
        self.name, self.kind, self.style, self.doc, self.body, self.manifest = name, kind, style, doc, body, manifest

    def method_def(self):
        flags = {"O": "METH_O", "VARARGS": "METH_VARARGS", "NOARGS": "METH_NOARGS"}[self.style]
        doc = c_string(self.doc) if self.doc is not None else "nullptr"
        return f'    {{"{self.name}", reinterpret_cast<PyCFunction>(e_{self.name}), {flags}, {doc}}},'


def arg_objects(name, nargs, variadic, lines):
    """Code that puts the entry's arguments in o[0..nargs-1]; returns the calling style."""
    if variadic:
        lines.append(f"    PyObject *o[{max(nargs, 1)}];")
        lines.append(f'    if (!rt::unpackLeading(args, "{name}", {nargs}, o)) return nullptr;')
        return "VARARGS"
    if nargs == 0:
        return "NOARGS"
    if nargs == 1:
        lines.append("    PyObject *o[1] = {args};")
        return "O"
    lines.append(f"    PyObject *o[{nargs}];")
    lines.append(f'    if (!rt::unpack(args, "{name}", {nargs}, {nargs}, o)) return nullptr;')
    return "VARARGS"


def convert_arg(iface, entry, i, p, lines, path_param=None, ascii_param=None, failed="return nullptr;",
                taker="nullptr", once=None):
    """Declares a{i} from o[i]; returns the C expression passed to the library. `failed` is the
    statement run when the conversion fails (its exception set). `once` names the rt::ReadOnce of an
    overloaded entry: a record conversion reads what it read of the argument (its `this` once for
    all the forms), and what Python code raised there ends the entry."""
    info = f'{{"{entry}", {i + 1}, {c_string(p.ctype.shown.replace("enum ", ""))}}}'
    v = f"a{i}"
    k = p.kind
    src = f"o[{i}]"
    if once and k in ("text", "value", "pointer", "output"):
        # A str is text as it is: its `this` is read only where a form takes a record there.
        read = f"PyUnicode_Check(o[{i}]) ? o[{i}] : {once}.of({i})" if k == "text" else f"{once}.of({i})"
        lines.append(f"    PyObject *s{i} = {read};")
        lines.append(f"    if (!s{i}) return nullptr;")
        src = f"s{i}"
    # An optional argument keeps its default when it is left out.
    given = f"o[{i}] && " if p.default is not None else ""
    init = f" = {p.default}" if p.default is not None else ""
    if p.default is not None and k not in TO_ARG and k != "enum":
        fail(entry, f"parameter {p.name}: only numbers, flags and enumerations take defaults")
    if k in TO_ARG:
        lines.append(f"    {p.ctype.text.replace('const ', '')} {v}{init};")
        lines.append(f"    if ({given}!rt::{TO_ARG[k]}(o[{i}], &{v}, {info})) {failed}")
        return v
    if k == "enum":
        lines.append(f"    {p.ctype.text} {v}{init};")
        lines.append(f"    if ({given}!rt::toEnum(o[{i}], &{v}, {info})) {failed}")
        return v
    if k == "text":
        lines.append(f"    rt::Text {v};")
        conv = "toAsciiPath" if p.name == ascii_param else "toText"
        lines.append(f"    if (!rt::{conv}({src}, &{v}, {info})) {failed}")
        if p.required:
            lines.append(f"    if (!{v}.get()) {{")
            lines.append(f"        rt::nullReferenceError({info});")
            lines.append(f"        {failed}")
            lines.append("    }")
        return f"{v}.get()"
    if k == "object":
        return f"o[{i}]"
    if k == "value":
        lines.append(f"    {p.ctype.text} {v};")
        lines.append(f"    if (!rt::toValue({src}, &{v}, sizeof {v}, {T(p.key)}, {info})) {failed}")
        return v
    if k == "pointer":
        # Hand-written entries take None only where the description allows it.
        conv = "toSelf" if p.required else "toPtr"
        lines.append(f"    rt::PtrArg {v};")
        lines.append(f"    if (!rt::{conv}({src}, &{v}, {T(p.key)}, {info})) {failed}")
        if p.takes:
            # The body may take the record over: it gets the object that supplied it too, and the
            # object of the record that takes it (a method's self).
            return (f"rt::Taken<{p.ctype.pointee().text}>{{static_cast<{p.ctype.text}>({v}.ptr), {v}.match, "
                    f"{taker}}}")
        if p.replaces or p.rereads:
            # The body replaces what the record holds (whether the object owns it decides what may
            # go), or runs Python code before it is done with it (the argument holds the record for
            # the call).
            wrapper = "Replacing" if p.replaces else "Rereading"
            return f"rt::{wrapper}<{p.ctype.pointee().text}>{{static_cast<{p.ctype.text}>({v}.ptr), {v}.match}}"
        # Function pointers travel as data pointers through the records; only reinterpret_cast
        # converts between the two.
        cast = "reinterpret_cast" if iface.is_function(p.key) else "static_cast"
        return f"{cast}<{p.ctype.text}>({v}.ptr)"
    if k == "output":
        lines.append(f"    rt::PtrArg {v};")
        lines.append(f"    if (!rt::toOutput({src}, &{v}, {T(p.key)}, {info})) {failed}")
        lines.append(f"    {p.ctype.pointee().text} {v}_value = static_cast<{p.ctype.pointee().text}>({v}.ptr);")
        return f"&{v}_value"
    fail(entry, f"no argument conversion for {k}")


def convert_result(iface, kind, key, ctype, expr, own, release=False):
    if kind in FROM_RESULT:
        return FROM_RESULT[kind].format(expr)
    if kind == "enum":
        return f"PyLong_FromLong(static_cast<long>({expr}))"
    if kind == "text":
        return f"rt::fromText(const_cast<char *>({expr}), {'true' if release else 'false'})"
    if kind == "object":
        return expr
    if kind == "value":
        return f"rt::fromValue(&{expr}, sizeof {expr}, {T(key)})"
    if kind == "pointer" and iface.is_function(key):
        # A function is never owned by the proxy that carries it.
        return f"rt::fromRecord(reinterpret_cast<void *>({expr}), {T(key)}, false)"
    if kind == "pointer":
        return f"rt::fromRecord(const_cast<void *>(static_cast<const void *>({expr})), {T(key)}, {'true' if own else 'false'})"
    fail(str(ctype.text), f"no result conversion for {kind}")


def function_entry(iface, f):
    lines = []
    name = f.name
    if any(h and "." in h for h, _ in f.keeps):
        fail(f.where, f"{name}: keeps= of a member marks a hand-written entry")
    nargs = len(f.params)
    style = arg_objects(name, nargs, f.variadic, lines)
    call_args = []
    for i, p in enumerate(f.params):
        call_args.append(convert_arg(iface, name, i, p, lines, ascii_param=f.opts.get("ascii")))
    count = None
    if f.count is not None:
        # The length of the returned array: where the caller asked for it, else in a local.
        j = [p.name for p in f.params].index(f.count)
        lines.append(f"    int a{j}_local = 0;")
        lines.append(f"    int *a{j}_where = a{j}.ptr ? static_cast<int *>(a{j}.ptr) : &a{j}_local;")
        call_args[j] = f"a{j}_where"
        count = f"*a{j}_where"
    lines += read_lines(f, name)
    lines += written_numbers_lines(f, name)
    for i, p in enumerate(f.params):
        if p.name in f.takes or p.kind == "output":
            # The library function takes the record over (an output's starting value goes to the
            # result): a record whose object does not own it (a view, or one already taken over)
            # would be released twice.
            lines.append(f"    if (!a{i}.owned()) {{")
            lines.append(f'        rt::notOwnedError("{name}", "argument {i + 1} ({p.name}) is taken over by the call");')
            lines.append("        return nullptr;")
            lines.append("    }")
    lines += one_start_lines(f)
    handed = [i for i, p in enumerate(f.params) if p.name in f.takes or p.kind == "output"]
    lines += held_elsewhere_lines(f, handed)
    lines += referred_lines(f, handed)
    for i, p in enumerate(f.params):
        if p.name in f.takes:
            lines.append(f"    a{i}.disown(); // the library function takes the record over")
    outputs = [(i, p) for i, p in enumerate(f.params) if p.kind == "output"]
    for i, _ in outputs:
        lines.append(f"    a{i}.disown(); // the record now goes to the library function")
    # What a writes= argument's call writes takes its place (declared right before the call).
    targets = write_target_lines(f, call_args)
    if f.variadic and "path" in f.opts:
        # A path given to a printf-style function is passed as "%s", so '%' is an ordinary character.
        j = [p.name for p in f.params].index(f.opts["path"])
        call_args.insert(j, '"%s"')
    # An unchecked inline operation of the library is called through its checked form
    # (python/ext/checked.hpp), which stops with the library's error on a record it cannot use.
    callee = f"vek::py::checked::{f.cname}" if "checked" in f.opts else f.cname
    call = f"{callee}({', '.join(call_args)})"
    # The records the call consumed (released, replaced, or added to what it hands back) are gone
    # for their objects: every object of their addresses becomes stale, before the results get
    # objects of their own (which may have the same addresses).
    consumed = [f"    rt::invalidate(a{i}.ptr); // the call consumed the record"
                for i, p in enumerate(f.params) if p.name in f.takes or p.kind == "output"]
    # An output that the call set anew without releasing its starting value: the entry releases it.
    consumed += drop_lines(f)
    # So are the members the call released or reallocated (frees=).
    held, gone = frees_lines(iface, f)
    lines += held_elsewhere_lines(f, [i for i, _ in f.frees])
    lines += held
    consumed += gone
    lines += targets
    if f.rkind == "void":
        lines.append(f"    {call};")
        lines += consumed
        result = "Py_None"
        lines.append("    Py_INCREF(Py_None);")
        lines.append("    PyObject *result = Py_None;")
    else:
        lines.append(f"    {f.ret.text} r = {call};")
        lines += consumed
        own = "borrowed" not in f.opts
        if f.release is not None and f.rkind == "value":
            made = f"rt::fromOwnedValue(&r, sizeof r, {T(f.rkey)}, &{f.release.release_name()})"
        elif f.release is not None:
            # The result carries its element count: what length= says, or the count it stored.
            if count:
                sized = f", {count}, {count}"
            elif f.length:
                sized = f", 0, rt::product({{{', '.join(factor_code(f, x) for x in f.length)}}})"
            else:
                sized = ""
            made = (f"rt::fromOwned(const_cast<void *>(static_cast<const void *>(r)), {T(f.rkey)}, "
                    f"&{f.release.release_name()}{sized})")
        else:
            made = convert_result(iface, f.rkind, f.rkey, f.ret, 'r', own, 'newstr' in f.opts)
        if "returns" in f.opts:
            # The result may be the argument's own record (an operation in place): the argument's
            # object is returned then, so that the record never gets a second owner.
            j = [p.name for p in f.params].index(f.opts["returns"])
            lines.append(f"    PyObject *result;")
            lines.append(f"    if (r && static_cast<const void *>(r) == a{j}.ptr) {{")
            lines.append(f"        Py_INCREF(o[{j}]);")
            lines.append(f"        result = o[{j}];")
            lines.append("    } else {")
            lines.append(f"        result = {made};")
            lines.append("    }")
        else:
            lines.append(f"    PyObject *result = {made};")
    lines += keep_lines(f)
    lines += pinned_member_lines(iface, f)
    lines += owned_member_lines(iface, f)
    for i, p in outputs:
        out = (f"rt::fromOwned(a{i}_value, {T(p.key)}, &{p.release.release_name()})" if p.release else
               f"rt::fromRecord(a{i}_value, {T(p.key)}, true)")
        lines.append(f"    result = rt::appendOutput(result, a{i}_value ? {out} : nullptr);")
    lines += written_lines(f)
    lines.append("    return result;")
    params = [(p.name, p.ctype.shown) for p in f.params]
    result = None if f.rkind == "void" else shown_result(iface, f.ret)
    returns = None
    if outputs:
        # The entry returns the list of the result and the outputs, not the function's result.
        result, returns = output_doc(iface, f)
    doc = make_doc(name, params, result, returns=returns)
    manifest = {
        "name": name, "kind": "function", "style": style, "nargs": nargs, "variadic": f.variadic,
        "params": [{"name": p.name, "kind": p.kind, "type": p.ctype.shown.replace("enum ", ""), "key": p.key}
                   for p in f.params],
        "result": f.rkind, "rkey": f.rkey, "path": f.opts.get("path"), "ascii": f.opts.get("ascii"),
        "returns": f.opts.get("returns"),
        "keeps": [[h, k] for h, k in f.keeps],
        "takes": sorted(f.takes),
        "drops": sorted(f.drops),
        "released": bool(f.release) or any(p.release for p in f.params),
        "reads": {p: "*".join(fs) for p, fs in f.reads},
        "length": "*".join(f.length) if f.length else None,
        "frees": frees_manifest(f),
        "writes": [f.params[i].name for i in f.writes],
    }
    return Entry(name, "function", style, doc, lines, manifest)


def one_start_lines(f, indent="    "):
    """One record given as the starting value of two outputs of a call would end in two results (or
    be released twice): refused."""
    outputs = [(i, p) for i, p in enumerate(f.params) if p.kind == "output"]
    lines = []
    for k, (i, p) in enumerate(outputs):
        for j, q in outputs[k + 1:]:
            if q.key != p.key:
                continue
            lines += [f"{indent}if (a{i}.ptr && a{i}.ptr == a{j}.ptr) {{",
                      f'{indent}    PyErr_SetString(PyExc_ValueError, "in method \'{f.name}\', arguments {i + 1} and '
                      f'{j + 1} ({p.name}, {q.name}) are one record, which cannot start two outputs");',
                      f"{indent}    return nullptr;",
                      f"{indent}}}"]
    return lines


def drop_lines(f, indent="    "):
    """After the call: the starting value of each output marked drops=, when the call put another
    record in its place, is released through the runtime's one release (its objects are stale
    already; dispose makes sure of it)."""
    lines = []
    for i, p in enumerate(f.params):
        if p.drop is None:
            continue
        if isinstance(p.drop, Owned):
            release = f"&{p.drop.release_name()}"
        elif p.drop.plain:
            release = "&rt::releaseBlock"
        else:
            release = (f"[](void *r, Py_ssize_t) {{ auto *start = static_cast<{p.drop.cname} *>(r); "
                       f"{p.drop.destroy}(&start); }}")
        lines.append(f"{indent}if (a{i}.ptr && a{i}.ptr != a{i}_value) rt::dispose(a{i}.ptr, {release}); "
                     "// the call dropped it")
    return lines


def frees_manifest(entry):
    return [f"{entry.params[i].name}.{m.name}" for i, m in entry.frees]


def body_param(p):
    """The C++ type under which a hand-written body receives a converted argument."""
    if p.takes:
        return f"vek::py::Taken<{p.ctype.pointee().text}> {p.name}"
    if p.replaces:
        return f"vek::py::Replacing<{p.ctype.pointee().text}> {p.name}"
    if p.rereads:
        return f"vek::py::Rereading<{p.ctype.pointee().text}> {p.name}"
    if p.kind in ("pointer", "value", "enum"):
        return f"{p.ctype.text}{'' if p.ctype.text.endswith('*') else ' '}{p.name}"
    if p.kind in TO_ARG:
        return f"{p.ctype.text.replace('const ', '')} {p.name}"
    if p.kind == "text":
        return f"const char *{p.name}"
    if p.kind == "object":
        return f"PyObject *{p.name}"
    fail(p.name, f"no hand-written parameter of kind {p.kind}")


def body_prototype(form):
    params = [body_param(p) for p in form.params] + (["PyObject *more"] if form.variadic else [])
    return f"PyObject *{form.entry}({', '.join(params)})"


def form_call(iface, form, lines, failed, once=None):
    """Converts o[...] for one form and returns the call of its body (`once`: convert_arg)."""
    ascii_param = form.opts.get("ascii")
    taker = "a0.match" if form.record else "nullptr"
    args = [convert_arg(iface, form.entry, i, p, lines, ascii_param=ascii_param, failed=failed, taker=taker,
                        once=once)
            for i, p in enumerate(form.params)]
    # Records of checked classes reach the body only when they can be what their members say.
    for i, p in enumerate(form.params):
        rec = iface.class_of(p.ctype) if p.kind == "pointer" else None
        if rec is not None and rec.check and p.name not in form.unchecked:
            lines.append(f'    if (!ext::usable(static_cast<const {rec.cname} *>(a{i}.ptr), "{rec.klass}")) {failed}')
    lines += read_lines(form, form.entry, failed=failed)
    lines += written_numbers_lines(form, form.entry, failed=failed)
    lines += write_target_lines(form, args)
    return f"ext::{form.entry}({', '.join(args)})"


def view_lines(form, indent="    "):
    """A `borrowed` method hands out views of its record: they live through the record's object."""
    if "borrowed" not in form.opts or not form.record:
        return []
    return [f"{indent}if (result && !rt::viewsOf(result, a0.match, o[0])) Py_CLEAR(result);"]


def form_manifest(form):
    return [{"name": p.name, "kind": p.kind, "type": p.ctype.shown.replace("enum ", ""), "key": p.key,
             "required": p.required, "default": p.default, "takes": p.takes, "replaces": p.replaces,
             "rereads": p.rereads}
            for p in form.params]


def form_doc(iface, form):
    result = shown_result(iface, form.ret) if form.returns else None
    return make_doc(form.entry, [(p.name, p.ctype.shown) for p in form.params], result, form.record is not None,
                    [p.default for p in form.params])


def handwritten_entry(iface, forms):
    """The entry of one hand-written name: argument conversion, then the body; several forms are
    tried in order, the first whose arguments convert being called."""
    first = forms[0]
    name, kind = first.entry, ("method" if first.record else "function")
    lines = []
    if any(f.variadic for f in forms) and len(forms) > 1:
        fail(first.where, f"{name}: an entry with '...' has one form")
    if any(f.frees for f in forms) and (first.variadic or len(forms) > 1):
        fail(first.where, f"{name}: frees= marks an entry of one form without '...'")
    if any(f.writes for f in forms) and (first.variadic or len(forms) > 1):
        fail(first.where, f"{name}: writes= marks an entry of one form without '...'")
    if any(h and "." in h for f in forms for h, _ in f.keeps) and (first.variadic or len(forms) > 1):
        fail(first.where, f"{name}: keeps= of a member marks an entry of one form without '...'")
    if first.variadic:
        # As the entries of printf-style library functions: the interpreter's own count check for
        # the declared arguments, then the further ones, as a new tuple, for the body to check.
        n = len(first.params)
        style = "VARARGS"
        lines.append(f"    PyObject *o[{max(n, 1)}];")
        lines.append(f'    if (!rt::unpackLeading(args, "{name}", {n}, o)) return nullptr;')
        call = form_call(iface, first, lines, "return nullptr;")
        lines.append(f"    PyObject *more = PyTuple_GetSlice(args, {n}, PyTuple_GET_SIZE(args));")
        lines.append("    if (!more) return nullptr;")
        lines.append(f"    PyObject *result = {call[:-1]}{', ' if first.params else ''}more);")
        lines.append("    Py_DECREF(more);")
        lines += keep_lines(first)
        lines.append("    return result;")
        manifest = {"name": name, "kind": kind, "style": style, "nargs": n, "variadic": True, "handwritten": True,
                    "params": form_manifest(first), "keeps": [[h, k] for h, k in first.keeps]}
        return Entry(name, kind, style, form_doc(iface, first), lines, manifest)
    if len(forms) == 1:
        n = len(first.params)
        lo = first.minimum
        if n == 1 and lo == 1:
            style = "O"
            lines.append("    PyObject *o[1] = {args};")
        elif n == 0:
            style = "NOARGS"
        else:
            style = "VARARGS"
            lines.append(f"    PyObject *o[{n}];")
            lines.append(f'    if (!rt::unpack(args, "{name}", {lo}, {n}, o)) return nullptr;')
        call = form_call(iface, first, lines, 'return nullptr;')
        held, gone = frees_lines(iface, first)
        lines += held_elsewhere_lines(first, [i for i, _ in first.frees])
        lines += held
        keep_before, keep_after = member_keep_lines(first, "return nullptr;")
        lines += keep_before
        after = gone + keep_after + keep_lines(first) + view_lines(first) + written_lines(first)
        if after:
            lines.append(f"    PyObject *result = {call};")
            lines += after
            lines.append("    return result;")
        else:
            lines.append(f"    return {call};")
        doc = form_doc(iface, first)
        manifest = {"name": name, "kind": kind, "style": style, "nargs": n, "min": lo, "handwritten": True,
                    "params": form_manifest(first), "keeps": [[h, k] for h, k in first.keeps],
                    "borrowed": "borrowed" in first.opts, "reads": {p: "*".join(fs) for p, fs in first.reads},
                    "frees": frees_manifest(first), "writes": [first.params[i].name for i in first.writes]}
        return Entry(name, kind, style, doc, lines, manifest)
    # Overloaded: a form is tried when the argument count fits; a failed conversion leaves its
    # exception pending for the next form (cleared there) or for the final error. Each argument's
    # `this` is read once, by the first form that converts it as a record; what Python code raised
    # there is the caller's, not a reason to try the next form.
    style = "VARARGS"
    lines += ["    if (!rt::checkTuple(args)) return nullptr;", "    Py_ssize_t given = PyTuple_GET_SIZE(args);",
              f"    rt::ReadOnce<{max(len(f.params) for f in forms) or 1}> once(args);"]
    for form in forms:
        n, lo = len(form.params), form.minimum
        fits = f"given == {n}" if lo == n else f"given >= {lo} && given <= {n}"
        body = []
        call = form_call(iface, form, body, "break;", once="once")
        body = ["    " + line for line in body]
        after = keep_lines(form, "        ") + view_lines(form, "        ")
        if after:
            body.append(f"        PyObject *result = {call};")
            body += after
            body.append("        return result;")
        else:
            body.append(f"        return {call};")
        lines.append(f"    if ({fits}) do {{")
        lines.append("        PyErr_Clear();")
        if any("o[" in line for line in body):
            # The arguments as given, for what is no record conversion (a record's is what `once` read).
            lines.append(f"        PyObject *o[{n}];")
            lines.append(f"        for (Py_ssize_t i = 0; i < {n}; ++i) o[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;")
        lines += body
        lines.append("    } while (false);")
    shown = []
    for form in forms:
        ps = [("self" if (form.record and i == 0) else
               f"{p.ctype.shown}{'' if p.ctype.shown.endswith('*') else ' '}{sig_name(p.name)}")
              for i, p in enumerate(form.params)]
        shown.append(f"{name}({', '.join(ps)})")
    text = "\\n".join(["    " + t for t in shown])
    lines.append(f'    return rt::overloadError("{name}", "{text}");')
    # One signature line per form, each with its Parameters block.
    doc = "".join(d if d.startswith("\n") else f"\n{d}\n" for d in (form_doc(iface, f) for f in forms))
    manifest = {"name": name, "kind": kind, "style": style, "overloaded": True, "handwritten": True,
                "forms": [form_manifest(f) for f in forms]}
    return Entry(name, kind, style, doc, lines, manifest)


def record_entries(iface, rec):
    out = []
    self_key = iface.descriptor(CType(rec.cname + " *"), rec.where)
    self_shown = f"{rec.cname} *"
    for m in rec.members:
        out += member_entries(iface, rec, m, self_key, self_shown)
    out += [handwritten_entry(iface, forms) for forms in overloads(rec.methods).values()]
    k = rec.klass
    # destructor
    # Only the object that owns the record releases it; one that another record still refers to
    # is released by the last of them.
    lines = ["    rt::PtrArg a0;",
             f'    const int release = rt::toReleased(args, &a0, {T(self_key)}, {{"delete_{k}", 1, "{self_shown}"}});',
             "    if (release < 0) return nullptr;",
             "    if (release == 0) Py_RETURN_NONE;"]
    # Every object of the record, and each view read through one, refuses further use before the
    # record goes (the runtime's one way to release a record).
    if rec.plain:
        lines.append("    rt::dispose(a0.ptr, &rt::releaseBlock);")
    else:
        lines += ["    rt::dispose(a0.ptr, [](void *r, Py_ssize_t) {",
                  f"        auto *record = static_cast<{rec.cname} *>(r);",
                  f"        {rec.destroy}(&record);",
                  "    });"]
    lines.append("    Py_RETURN_NONE;")
    out.append(Entry(f"delete_{k}", "destructor", "O", make_doc(f"delete_{k}", [("self", self_shown)], None, True),
                     lines,
                     {"name": f"delete_{k}", "kind": "destructor", "style": "O", "nargs": 1, "class": k,
                      "params": [{"name": "self", "kind": "pointer", "type": self_shown, "key": self_key}]}))
    lines = [f"    auto *record = static_cast<{rec.cname} *>(std::calloc(1, sizeof({rec.cname})));",
             "    if (!record) return PyErr_NoMemory();",
             f"    return rt::newRecordObject(record, {T(self_key)});"]
    out.append(Entry(f"new_{k}", "constructor", "NOARGS", f"new_{k}() -> {k}", lines,
                     {"name": f"new_{k}", "kind": "constructor", "style": "NOARGS", "nargs": 0, "class": k,
                      "params": []}))
    out.append(Entry(f"{k}_register", "register", "O", None, [f"    return rt::registerClass({T(self_key)}, args);"],
                     {"name": f"{k}_register", "kind": "register", "style": "O", "nargs": 1, "class": k,
                      "params": []}))
    out.append(Entry(f"{k}_attach", "attach", "VARARGS", None, ["    return rt::attach(args);"],
                     {"name": f"{k}_attach", "kind": "attach", "style": "VARARGS", "nargs": 2, "class": k,
                      "params": []}))
    return out


def factor_term(f, record="self", given=None):
    """One factor of a count as C: a literal, a number member of the record, a number member plus a
    literal, or a number member of a member record (-1 while that member is null). given=(member,
    expression) puts the expression in the member's place (the value a setter was given; for a member
    record, a pointer to it)."""
    if f.isdigit():
        return f"{f}LL"
    name, dot, field = f.partition(".")
    name, plus, extra = name.partition("+")
    expr = given[1] if given and given[0] == name else f"{record}->{name}"
    if dot:
        return f"({expr} ? static_cast<long long>({expr}->{field}) : -1LL)"
    if plus:
        return f"(static_cast<long long>({expr}) + {extra}LL)"
    return f"static_cast<long long>({expr})"


def length_code(factors, record="self", given=None):
    """The element count a `length=` (or `inner=`) gives, as C over the record's members (factor_term)."""
    return f"rt::product({{{', '.join(factor_term(f, record, given) for f in factors)}}})"


def named(f):
    """The member a factor reads: 'n' of 'n', 'kmax' of 'kmax+1', 'A' of 'A.n'."""
    return f.partition(".")[0].partition("+")[0]


def tied_arrays(rec, name):
    """The ties of rec that a member gives a factor of: (array member, shown array, factors), the
    arrays' own lengths first, then what each of their elements holds."""
    arrays = [d for d in rec.members if d.kind == "pointer"]
    out = [(d, d.pyname, d.length) for d in arrays if d.length and any(named(f) == name for f in d.length)]
    return out + [(d, f"{d.pyname}[i]" + (f".{d.inner[0]}" if d.inner[0] else ""), d.inner[1])
                  for d in arrays if d.inner and any(named(f) == name for f in d.inner[1])]


def pointer_checks(iface, rec, m, set_name):
    """What a pointer member's setter checks of a value before the record changes (each a statement
    returning null with the exception set): the value holds what the record's counts give (and what
    the array the record is an element of gives it), a member record's count fits every array it
    sizes, and a link does not lead back to the record."""
    out = []
    if m.length:
        out.append(f'if (!rt::holdsEnough(v, {length_code(m.length)}, "{set_name}", "{m.pyname}", '
                   f'"{"*".join(m.length)}")) return nullptr;')
    if m.element:
        out.append(f'if (!rt::holdsEnough(v, a0.inner(), "{set_name}", "{m.pyname}", "{m.element[0]}")) return nullptr;')
    if m.inner and m.inner[0]:
        # Each element's own array must be there where the count asks for elements (its length is
        # the element's own affair, which its member setter checks once it is one of these).
        element = iface.class_of(m.ctype).cname
        out += [f"for (long long i = 0, n = {length_code(m.length)}; v.ptr && {length_code(m.inner[1])} > 0 && i < n; ++i) {{",
                f"    if (!static_cast<const {element} *>(v.ptr)[i].{m.inner[0]}) {{",
                f'        rt::emptyElementError("{set_name}", "{m.pyname}[i].{m.inner[0]}", "{"*".join(m.inner[1])}", i);',
                "        return nullptr;",
                "    }",
                "}"]
    target = iface.class_of(m.ctype) if m.ctype.depth == 1 else None
    ties = tied_arrays(rec, m.name)
    if ties:
        out.append(f"const auto *value = static_cast<const {target.cname} *>(v.ptr);")
    for d, shown, fs in ties:
        count = "*".join(fs)
        out.append(f'if (self->{d.name} && !rt::recordFits({length_code(fs)}, '
                   f'{length_code(fs, given=(m.name, "value"))}, "{set_name}", "{shown}", "{count}", "{m.pyname}")) '
                   "return nullptr;")
    if target is rec:
        out += [f"if (rt::linksBack(v.ptr, self, offsetof({rec.cname}, {m.name}))) {{",
                f'    rt::loopError("{set_name}", "{m.pyname}");',
                "    return nullptr;",
                "}"]
    return out


def vet_lines(rec, m, set_name, value, change):
    """For a record marked vetted: the setter asks ext::vetted, before anything changes, whether the
    record may become itself with `value` in member m (`change` names it for the messages: the
    name of a C array holding the text, or a literal)."""
    if not rec.vetted:
        return []
    return [f"{rec.cname} candidate = *self;",
            f"candidate.{m.name} = {value};",
            f'if (!vek::py::ext::vetted(a0.match, self, &candidate, "{set_name}", {change})) return nullptr;']


def vet_number_lines(rec, m, set_name):
    """vet_lines of a number member's setter: for a value other than the one the member holds."""
    if not rec.vetted:
        return []
    if m.kind in ("float", "double"):
        shown = 'std::snprintf(change, sizeof change, "%s = %g", "{}", static_cast<double>(v));'
    elif m.kind in ("uint", "ulong", "ushort"):
        shown = 'std::snprintf(change, sizeof change, "%s = %llu", "{}", static_cast<unsigned long long>(v));'
    else:
        shown = 'std::snprintf(change, sizeof change, "%s = %lld", "{}", static_cast<long long>(v));'
    return [f"    if (self && v != self->{m.name}) {{", "        char change[96];",
            "        " + shown.format(m.pyname)] + \
        ["        " + x for x in vet_lines(rec, m, set_name, "v", "change")] + ["    }"]


def pointer_store(m, field, set_name, checks=(), vet=()):
    """The statements of a pointer member's setter that store the value v (a PtrArg) in the
    record self, by the member's ownership (Member.ownership), when the value is another one than
    the member holds: after `checks` (pointer_checks), the refusal of a value whose object does not
    own it (a member the record owns) and `vet` (vet_lines: whether the record stays usable)."""
    if m.ownership == "function":
        # Functions of the library: nothing to own or keep.
        return [f"{field} = reinterpret_cast<{m.ctype.text}>(v.ptr);"]
    store = f"{field} = static_cast<{m.ctype.text}>(v.ptr);"

    def when_other(lines):
        other = f"if (static_cast<const void *>({field}) != v.ptr) {{"
        return [other] + ["    " + x for x in lines] + ["}"] if lines else []
    checked, vetted = when_other(checks), when_other(vet)
    # The record releases what it owns: it takes over only a value whose object owns it, which
    # then stops owning it and lives through the record's object. What the member held is left
    # alone (a view of it stays valid).
    hook = ([f"    if (!vek::py::ext::{m.hook}(self, static_cast<{m.ctype.text}>(v.ptr))) return nullptr;"]
            if m.hook else [])
    # A member record whose size the record relies on: the value keeps its size while it is here;
    # the elements of an array whose own arrays the record's counts tie learn that count.
    pin = [f"    rt::pinTo(v.match, &kPin_{m.record.klass}_{m.pyname});"] if m.pins else []
    if m.inner and m.inner[0]:
        pin.append(f"    rt::holdEach(v.match, {length_code(m.inner[1])});")
    # A value whose object does not own it is refused before the record is asked whether it stays usable.
    owner = f"{m.owned_if} && " if m.ownership == "owned_if" else ""
    unowned = [f"if ({owner}static_cast<const void *>({field}) != v.ptr && !v.owned()) {{",
               f'    rt::notOwnedError("{set_name}", "member \'{m.pyname}\' takes its value over");',
               "    return nullptr;",
               "}"]
    # (What the value's own shared members keep goes to the record's object with it: the adoption,
    # which makes room for that before the hook changes the record.)
    take = [f"if (static_cast<const void *>({field}) != v.ptr) {{",
            "    rt::Adoption adoption;",
            "    if (!adoption.prepare(v.match, a0.match, dropped)) return nullptr;"] + hook + [
            "    adoption.make(dropped);"] + pin + [
            f"    {store}",
            "}"]
    # The record only refers to the value: its object, and every object it lives through, keeps
    # the value's alive, and no longer the one the member held before; a record that relies on the
    # value's size (pins) keeps it at that size meanwhile. The former value is let go of once the
    # member holds the new one.
    relies = f", &kPin_{m.record.klass}_{m.pyname}" if m.pins else ""
    share = [f"if (!rt::keepMember(a0.match, &{field}, v.kept(o[1]), dropped{relies})) return nullptr;", store]
    if m.ownership == "owned":
        return checked + unowned + vetted + take
    if m.ownership == "shared":
        return checked + vetted + share
    return checked + unowned + vetted + ([f"if ({m.owned_if}) {{"] + ["    " + x for x in take] + ["} else {"] +
                                         ["    " + x for x in share] + ["}"])


def count_checks(rec, m, set_name):
    """A number member that gives the element count of an array member (`length=`, `inner=`) may not
    make it larger than what the array holds while the record holds one, nor grow while the record
    is a member whose size another record relies on; a member that decides whether (or how) the
    record releases another one may not change while it holds that one."""
    lines = []
    ties = tied_arrays(rec, m.name)
    for d, shown, fs in ties:
        held, wanted = length_code(fs), length_code(fs, given=(m.name, "v"))
        lines += [f"    if (self && self->{d.name} &&",
                  f'        !rt::countFits({held}, {wanted}, "{set_name}", "{shown}", "{"*".join(fs)}")) '
                  "return nullptr;"]
    if ties:
        lines.append(f'    if (self && !rt::countFree(a0.match, static_cast<long long>(self->{m.name}), '
                     f'static_cast<long long>(v), "{set_name}", "{m.pyname}")) return nullptr;')
    for d in rec.members:
        if d.decided_by and d.decided_by[0] == m.name:
            flag, value = d.decided_by
            cond = f" (it does while {flag} == {value})"
            lines += [f"    if (self && self->{d.name} && ((self->{flag} == {value}) != (v == {value}))) {{",
                      f'        rt::decidesRelease("{set_name}", "{m.pyname}", "whether", "{d.pyname}", "{cond}", '
                      "static_cast<long long>(v));",
                      "        return nullptr;",
                      "    }"]
        if d.released_as == m.name:
            lines += [f"    if (self && self->{d.name} && v != self->{m.name}) {{",
                      f'        rt::decidesRelease("{set_name}", "{m.pyname}", "how", "{d.pyname}", "", '
                      "static_cast<long long>(v));",
                      "        return nullptr;",
                      "    }"]
    return lines


def member_doc(iface, m):
    """What reading and setting the member does with ownership, for its property's doc."""
    what = f"{m.shown} {m.pyname}"
    # The former value stays where a view of it (or another record) may read it: each assignment
    # leaves one value more to the process, which a loop should know, and which method does not.
    replaced = (f", where a loop of {m.record.klass}.{m.replaced_by} does not (it releases what it replaces once no "
                "view of it is left)" if m.replaced_by else "")
    taken = ("setting it takes the value over: the value must own what it points to (a view of another "
             "record's member, or a record already taken over, is refused with ValueError) and lives through "
             "the record from then on, and what the member held before is not released but left to the "
             "process, so that a view of it stays valid: a loop of assignments grows memory by every value it "
             f"replaces{replaced}")
    shared = ("setting it shares the value, which keeps its owner and which the record keeps alive in place of "
              "the value the member held before (a view of that one read through the record keeps it)")
    if m.ownership == "owned":
        return f"{what}: owned by the record; {taken}."
    if m.ownership == "shared":
        return f"{what}: referred to by the record, which does not own it; {shared}."
    if m.ownership == "owned_if":
        return f"{what}: owned by the record while {m.owned_if.replace('self->', '')}; then {taken}. Otherwise {shared}."
    if m.ownership == "function":
        return f"{what}: a function of the library; setting it shares it."
    if m.ownership == "copied":
        deep = " (arrays included)" if iface.owned[m.key].copy else ""
        return (f"{what}: held by value. Reading it gives a copy of its own{deep}, released when collected; "
                f"setting it copies the value in{deep} and releases what the member held.")
    if m.kind in ("embedded", "array"):
        return f"{what}: held by value. Reading it gives a view into the record; setting it copies the value in."
    return None


def element_length_lines(iface, m):
    """The getter of a member that the elements of another record's array hold (`inner=`: a sample's
    features, a band's values): the view it hands out carries the count that record gives, read now
    from the record whose array the element's object is a view of (or that took it over), else the
    count that view was given."""
    lines = ["    Py_ssize_t length = a0.inner();",
             "    if (a0.match && a0.match->ptr == a0.ptr && a0.match->owner) {",
             "        const auto *holder = reinterpret_cast<const rt::RecordPointer *>(a0.match->owner);"]
    for rec, d in m.containers:
        key = iface.descriptor(CType(rec.cname + " *"), rec.where)
        c = f"static_cast<const {rec.cname} *>(holder->ptr)"
        lines += [f"        if (holder->ty == {T(key)} && holder->ptr && {c}->{d.name} == a0.ptr) {{",
                  f"            length = static_cast<Py_ssize_t>({length_code(d.inner[1], c)});",
                  "        }"]
    return lines + ["    }"]


def member_entries(iface, rec, m, self_key, self_shown):
    k = rec.klass
    get_name, set_name = f"{k}_{m.pyname}_get", f"{k}_{m.pyname}_set"
    field = f"self->{m.name}"
    function = m.kind == "pointer" and iface.is_function(m.key)
    shown = m.shown.replace("enum ", "")
    # setter
    s = [f"    PyObject *o[2];", f'    if (!rt::unpack(args, "{set_name}", 2, 2, o)) return nullptr;',
         "    rt::PtrArg a0;",
         f'    if (!rt::toPtr(o[0], &a0, {T(self_key)}, {{"{set_name}", 1, "{self_shown}"}})) return nullptr;',
         f"    auto *self = static_cast<{rec.cname} *>(a0.ptr);"]
    info = f'{{"{set_name}", 2, {c_string(shown)}}}'
    ctext = m.ctype.text
    if m.kind in TO_ARG or m.kind == "enum":
        conv = "toEnum" if m.kind == "enum" else TO_ARG[m.kind]
        s += [f"    {ctext} v;", f"    if (!rt::{conv}(o[1], &v, {info})) return nullptr;"]
        s += count_checks(rec, m, set_name)
        s += vet_number_lines(rec, m, set_name)
        if m.hook:
            # A number its record's other members must agree with: the hook sees a new value first.
            s.append(f"    if (self && v != {field} && !vek::py::ext::{m.hook}(self, v)) return nullptr;")
        s.append(f"    if (self) {field} = v;")
    elif m.kind == "bytes":
        s += ["    rt::Text v;", f"    if (!rt::toText(o[1], &v, {info})) return nullptr;",
              f"    if (self) {{",
              f"        char *buffer = reinterpret_cast<char *>({field});",
              f"        if (!rt::setBytesText(&buffer, self->{m.opts['bytes']}, v.get())) return nullptr;",
              f"        {field} = reinterpret_cast<{ctext}>(buffer);",
              "    }"]
    elif m.kind == "text":
        s += ["    rt::Text v;", f"    if (!rt::toText(o[1], &v, {info})) return nullptr;",
              f"    if (self && !rt::setBytesText(&{field}, 0, v.get())) return nullptr;"]
    elif m.kind == "pointer":
        # What the bookkeeping lets go of is released last, once the member holds its new value.
        s[:0] = [] if function else ["    rt::Dropped dropped;"]
        s += ["    rt::PtrArg v;", f"    if (!rt::toPtr(o[1], &v, {T(m.key)}, {info})) return nullptr;",
              "    if (self) {"]
        checks = [] if function else pointer_checks(iface, rec, m, set_name)
        vet = [] if function else vet_lines(rec, m, set_name, f"static_cast<{m.ctype.text}>(v.ptr)",
                                            f'"member \'{m.pyname}\'"')
        s += ["        " + line for line in pointer_store(m, field, set_name, checks, vet)]
        s.append("    }")
    elif m.kind == "embedded":
        s += ["    rt::PtrArg v;", f"    if (!rt::toPtr(o[1], &v, {T(m.key)}, {info})) return nullptr;",
              "    if (!v.ptr) {", f"        rt::nullReferenceError({info});", "        return nullptr;", "    }"]
        owned = iface.owned.get(m.key) if m.copied else None
        if owned is not None and owned.copy:
            # A deep copy first (the value may be a copy of this very member), then what the member
            # held goes.
            s += ["    if (self) {", f"        {ctext} copy{{}};",
                  f"        vek::py::ext::{owned.copy}(static_cast<const {ctext} *>(v.ptr), &copy);",
                  f"        vek::py::ext::{owned.clear}(&{field});", f"        {field} = copy;", "    }"]
        else:
            s.append(f"    if (self) {field} = *static_cast<{ctext} *>(v.ptr);")
    elif m.kind == "array":
        s += ["    rt::PtrArg v;", f"    if (!rt::toPtr(o[1], &v, {T(m.key)}, {info})) return nullptr;",
              "    if (!v.ptr) {",
              f"        PyErr_SetString(PyExc_ValueError, \"invalid null reference in variable '{m.name}' of type '{shown}'\");",
              "        return nullptr;", "    }",
              f"    if (self) std::memcpy({field}, v.ptr, sizeof {field});"]
    else:
        fail(m.where, f"no setter for member kind {m.kind}")
    s.append("    Py_RETURN_NONE;")
    # getter
    g = ["    rt::PtrArg a0;",
         f'    if (!rt::toSelf(args, &a0, {T(self_key)}, {{"{get_name}", 1, "{self_shown}"}})) return nullptr;',
         f"    auto *self = static_cast<{rec.cname} *>(a0.ptr);"]
    if m.kind == "bytes":
        g.append(f"    return rt::fromBytesText(reinterpret_cast<const char *>({field}), self->{m.opts['bytes']});")
        result = "char *"
    elif m.kind == "embedded" and m.copied:
        # No class, so no view that could keep the record alive: a copy of its own (arrays
        # included), released when its object is collected.
        owned = iface.owned[m.key]
        g += [f"    auto *copy = static_cast<{ctext} *>(std::malloc(sizeof({ctext})));",
              "    if (!copy) return PyErr_NoMemory();"]
        g.append(f"    vek::py::ext::{owned.copy}(&{field}, copy);" if owned.copy else f"    *copy = {field};")
        g.append(f"    return rt::fromOwned(copy, {T(m.key)}, &{owned.release_name()});")
        result = m.shown
    elif m.kind == "embedded":
        # Views live through the object they were read from, which they keep alive.
        g.append(f"    return rt::fromView(&{field}, {T(m.key)}, a0.match, args);")
        result = shown_result(iface, CType(m.ctype.text + " *"))
    elif m.kind == "array":
        g.append(f"    return rt::fromView({field}, {T(m.key)}, a0.match, args, {m.array});")
        result = f"{m.ctype.base} *"
    elif m.kind == "pointer" and function:
        g.append(f"    return rt::fromRecord(reinterpret_cast<void *>({field}), {T(m.key)}, false);")
        result = m.shown
    elif m.kind == "pointer":
        length = length_code(m.length) if m.length else "-1"
        if m.sized:
            length = f"vek::py::ext::{m.sized}(a0.match, self)"
        if m.element:
            g += element_length_lines(iface, m)
            length = "length"
        extra = ""
        if m.inner or m.pins:
            inner = length_code(m.inner[1]) if m.inner else "-1"
            extra = f", {inner}" + (f", &kPin_{k}_{m.pyname}" if m.pins else "")
        view = (f"rt::fromView(const_cast<void *>(static_cast<const void *>({field})), {T(m.key)}, a0.match, "
                f"args, {length}{extra})")
        g.append(f"    return {f'rt::readOnly({view})' if m.readonly else view};")
        result = shown_result(iface, m.ctype)
    else:
        g.append(f"    return {convert_result(iface, m.kind, m.key, m.ctype, field, False)};")
        result = m.shown
    set_doc = make_doc(set_name, [("self", self_shown), (m.pyname, m.shown)], None, True)
    get_doc = make_doc(get_name, [("self", self_shown)], result, True)
    mkind = m.kind
    return [
        Entry(set_name, "setter", "VARARGS", set_doc, s,
              {"name": set_name, "kind": "setter", "style": "VARARGS", "nargs": 2, "class": k, "member": m.pyname,
               "params": [{"name": "self", "kind": "pointer", "type": self_shown, "key": self_key},
                          {"name": m.pyname, "kind": mkind, "type": shown, "key": m.key}],
               "ownership": m.ownership, "hook": m.hook, "vetted": rec.vetted}),
        Entry(get_name, "getter", "O", get_doc, g,
              {"name": get_name, "kind": "getter", "style": "O", "nargs": 1, "class": k, "member": m.pyname,
               "params": [{"name": "self", "kind": "pointer", "type": self_shown, "key": self_key}],
               "length": "*".join(m.length) if m.length else None}),
    ]


# ---------------------------------------------------------------------------------------------
# Output files
# ---------------------------------------------------------------------------------------------

HEADER = "// Generated by python/vekgen.py from the interface description; do not edit.\n"


def type_index(iface):
    return sorted(iface.descriptors)


def write(path, text):
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:  # leave unchanged files alone so that builds stay incremental
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def static_asserts(iface, items):
    out = []
    for item in items:
        if isinstance(item, Handwritten):
            continue  # the body's definition is checked against its generated declaration
        if isinstance(item, Function):
            params = ", ".join([p.ctype.text for p in item.params] + (["..."] if item.variadic else []))
            # Initialising a pointer of the described type only compiles when the types are equal.
            out.append(f"[[maybe_unused]] constexpr {item.ret.text} (*kCheck_{item.cname})({params}) = &{item.cname};")
        else:
            prev = None
            for m in item.members:
                t = m.ctype.text + (f"[{m.array}]" if m.array else "")
                out.append(f"static_assert(std::is_same_v<decltype({item.cname}::{m.name}), {t}>,\n"
                           f"              \"{item.cname}::{m.name}: the description differs from the header\");")
                if prev:
                    out.append(f"static_assert(offsetof({item.cname}, {prev}) < offsetof({item.cname}, {m.name}),\n"
                               f"              \"{item.cname}: members out of order\");")
                prev = m.name
    return out


def owned_used(iface, items):
    """The `owned` lines whose records the entries of a topic hand out, in description order."""
    used = {}
    for item in items:
        if isinstance(item, Function):
            for o in [item.release] + [p.release for p in item.params]:
                if o is not None:
                    used[o.key] = o
        elif isinstance(item, Record):
            for m in item.members:
                if m.copied:
                    used[m.key] = iface.owned[m.key]
    return list(used.values())


def release_functions(owned):
    """The release function of each record type without a class that a topic hands out."""
    out = []
    for o in owned:
        t = o.ctype.pointee().text
        out.append(f"void {o.release_name()}(void *record, [[maybe_unused]] Py_ssize_t count) {{")
        if o.each:
            out += [f"    auto **r = static_cast<{o.ctype.text}>(record);",
                    f"    for (Py_ssize_t i = 0; i < count; ++i) {o.destroy}(&r[i]);",
                    "    std::free(r);"]
        elif o.destroy:
            out += [f"    auto *r = static_cast<{t} *>(record);", f"    {o.destroy}(&r);"]
        elif o.clear:
            out += [f"    vek::py::ext::{o.clear}(static_cast<{t} *>(record));", "    std::free(record);"]
        else:
            out.append("    std::free(record);")
        out.append("}")
    return out


def generate(iface, outdir, module):
    os.makedirs(outdir, exist_ok=True)
    keys = type_index(iface)
    entries_by_topic = []
    for stem, header, items in iface.topics:
        entries = []
        for item in items:
            if isinstance(item, Function):
                entries.append(function_entry(iface, item))
            elif isinstance(item, Handwritten):
                entries.append(handwritten_entry(iface, [item]))
            else:
                entries += record_entries(iface, item)
        entries_by_topic.append((stem, header, items, entries))
    forms = [f for _, _, items in iface.topics for item in items
             for f in ([item] if isinstance(item, Handwritten) else getattr(item, "methods", []))]
    sources = []
    # shared declarations
    decl = [HEADER, "#pragma once", '#include "pyvek_runtime.hpp"', "", "namespace vek::py::gen {", "",
            "enum TypeIndex : int {"]
    decl += [f"    T{k} = {i}," for i, k in enumerate(keys)]
    decl += ["};", f"extern vek::py::TypeInfo *gModuleTypes[{len(keys)}];", ""]
    decl.append("PyObject *e_MakeInstanceMethod(PyObject *, PyObject *args);")
    for _, _, _, entries in entries_by_topic:
        decl += [f"PyObject *e_{e.name}(PyObject *, PyObject *args);" for e in entries]
    decl += ["", "} // namespace vek::py::gen", ""]
    write(os.path.join(outdir, f"{module}_entries.hpp"), "\n".join(decl))
    write(os.path.join(outdir, f"{module}_ext.hpp"), ext_header(iface, forms, module))
    # one translation unit per topic
    for stem, header, items, entries in entries_by_topic:
        handwritten = any(e.manifest.get("handwritten") for e in entries)
        owned = owned_used(iface, items)
        src = [HEADER, f'#include "{module}_entries.hpp"']
        hooked = any(m.hook or m.sized for i in items if isinstance(i, Record) for m in i.members) or \
            any(re.search(r"\w\(", f) for i in items if isinstance(i, Function) for _, fs in i.reads for f in fs) or \
            any(isinstance(i, Function) and i.writes or isinstance(i, Record) and i.vetted for i in items) or \
            any(isinstance(i, Function) and written_numbers(i) for i in items)
        src += [f'#include "{module}_ext.hpp"'] if handwritten or hooked or any(o.copy for o in owned) else []
        src += ['#include "checked.hpp"'] if any(isinstance(i, Function) and "checked" in i.opts for i in items) else []
        src += ["", "#include <cstddef>", "#include <cstdio>", "#include <cstdlib>", "#include <type_traits>", "",
                f'#include "{header}"', "", "namespace rt = vek::py;"]
        src += ["namespace ext = vek::py::ext;"] if handwritten else []
        src += ["", "// The description must match the header it describes."]
        src += ["namespace {"] + static_asserts(iface, items) + ["} // namespace"]
        if owned:
            src += ["", "// How the owned records of types without a class are released when their objects go.",
                    "namespace {"] + release_functions(owned) + ["} // namespace"]
        src += ["", "namespace vek::py::gen {", ""]
        pins = [(item, m) for item in items if isinstance(item, Record) for m in item.members if m.pins]
        returned = [iface.class_of(i.ret) for i in items if isinstance(i, Function) and i.rkind == "pointer"]
        pins += [(r, m) for r in dict.fromkeys(returned) if r and r not in items for m in pinned_members(r)]
        if pins:
            src += ["// Member records whose size their record relies on.", "namespace {"]
            # A record indexes into the value of a shared member it relies on (a graph into its data set).
            src += [f"constexpr rt::Pin kPin_{r.klass}_{m.pyname}{{{c_string(m.pyname)}, offsetof({r.cname}, {m.name}), "
                    f"&gModuleTypes[T{iface.descriptor(CType(r.cname + ' *'), r.where)}], "
                    f"{'true' if m.ownership == 'shared' else 'false'}}};" for r, m in pins]
            src += ["} // namespace", ""]
        for e in entries:
            src.append(f"PyObject *e_{e.name}(PyObject *, [[maybe_unused]] PyObject *args) {{")
            src += e.body
            src += ["}", ""]
        src += ["} // namespace vek::py::gen", ""]
        path = os.path.join(outdir, f"{module}_{stem}.cpp")
        write(path, "\n".join(src))
        sources.append(path)
    # the module: entry table, descriptors, constants, initialisation
    init = "PyInit_" + module
    src = [HEADER, f'#include "{module}_entries.hpp"', ""]
    for stem, header, _, _ in entries_by_topic:
        src.append(f'#include "{header}"')
    src += ["", "namespace vek::py::gen {", "", "namespace {", "",
            f"extern vek::py::TypeInfo gTypeInitial[{len(keys)}];",
            f"vek::py::TypeInfo *const gEquiv[{len(keys)}][2] = {{"]
    src += [f"    {{&gTypeInitial[{i}], nullptr}}," for i in range(len(keys))]
    src += ["};", f"vek::py::TypeInfo gTypeInitial[{len(keys)}] = {{"]
    src += [f"    {{{c_string(k)}, {c_string(iface.descriptors[k])}, gEquiv[{i}], nullptr, 0}},"
            for i, k in enumerate(keys)]
    src += ["};", "", "} // namespace", "",
            f"vek::py::TypeInfo *gModuleTypes[{len(keys)}] = {{"]
    src += [f"    &gTypeInitial[{i}]," for i in range(len(keys))]
    src += ["};", "",
            "PyObject *e_MakeInstanceMethod(PyObject *, PyObject *args) { return vek::py::makeInstanceMethod(args); }",
            "", "namespace {", "",
            f"vek::py::ModuleTypes gModule = {{vek::py::kTableVersion, gModuleTypes, {len(keys)}, nullptr}};", "",
            "PyMethodDef gMethods[] = {",
            '    {"MakeInstanceMethod", reinterpret_cast<PyCFunction>(e_MakeInstanceMethod), METH_O, nullptr},']
    for _, _, _, entries in entries_by_topic:
        src += [e.method_def() for e in entries]
    src += ["    {nullptr, nullptr, 0, nullptr},", "};", "",
            f'PyModuleDef gDefinition = {{PyModuleDef_HEAD_INIT, "{module}", nullptr, -1, gMethods,',
            "                            nullptr, nullptr, nullptr, nullptr};", "",
            "// Constants, in the order they are set."]
    checked = []
    src.append("struct Constant {\n    const char *name;\n    long value;\n};")
    src.append("constexpr Constant kConstants[] = {")
    for enum, is_checked, consts in iface.enums:
        for name, value in consts:
            src.append(f'    {{"{name}", {value}}},')
            if is_checked:
                checked.append(f'static_assert({name} == {value}, "{name} differs from the header");')
    src += ["};", ""] + checked + ["", "} // namespace", "", "} // namespace vek::py::gen", "",
            f"PyMODINIT_FUNC {init}(void) {{",
            "    using namespace vek::py::gen;",
            f'    if (!vek::py::initModuleObjects("{module}.RecordPointer")) return nullptr;',
            "    PyObject *module = PyModule_Create2(&gDefinition, 1013);",
            "    if (!module) return nullptr;",
            "    PyObject *dict = PyModule_GetDict(module);",
            "    if (!vek::py::joinTypeTable(&gModule) || !vek::py::importNumPy()) {",
            "        Py_DECREF(module);",
            "        return nullptr;",
            "    }",
            "    for (const Constant &c : kConstants) {",
            "        PyObject *value = PyLong_FromLong(c.value);",
            "        if (!value || PyDict_SetItemString(dict, c.name, value) < 0) {",
            "            Py_XDECREF(value);",
            "            Py_DECREF(module);",
            "            return nullptr;",
            "        }",
            "        Py_DECREF(value);",
            "    }",
            "    return module;",
            "}", ""]
    path = os.path.join(outdir, f"{module}_module.cpp")
    write(path, "\n".join(src))
    sources.append(path)
    # manifest for the tests, and the proxy classes
    all_entries = [{"name": "MakeInstanceMethod", "kind": "instance", "style": "O", "nargs": 1, "params": []}]
    for _, _, _, entries in entries_by_topic:
        all_entries += [dict(e.manifest, doc=e.doc) for e in entries]
    classes = []
    for rec in iface.records.values():
        classes.append({"name": rec.klass, "record": rec.cname, "destroy": rec.destroy or "free",
                        "members": [member_manifest(rec, m) for m in rec.members]})
    constants = [[n, v] for _, _, consts in iface.enums for n, v in consts]
    manifest = {"module": module, "entries": all_entries, "classes": classes, "constants": constants,
                "descriptors": keys}
    write(os.path.join(outdir, f"{module}_manifest.json"), json.dumps(manifest, indent=1) + "\n")
    return sources


def member_manifest(rec, m):
    """A member as the tests see it: its kind, type and ownership, and the counts that tie it."""
    out = {"name": m.pyname, "kind": m.kind, "type": m.shown, "key": m.key, "ownership": m.ownership,
           "length": "*".join(m.length) if m.length else None, "pins": m.pins}
    if m.inner:
        out["inner"] = {"member": m.inner[0], "count": "*".join(m.inner[1])}
    if m.element:
        out["element"] = {"count": m.element[0], "array": m.element[1]}
    if m.decided_by:
        out["decided_by"] = list(m.decided_by)
    if m.released_as:
        out["released_as"] = m.released_as
    if m.kind == "pointer" and m.ctype.depth == 1 and m.ctype.base == rec.cname:
        out["links"] = True
    return out


def ext_header(iface, forms, module):
    """Declarations of the hand-written bodies (their definitions must match) and the descriptors
    they hand results out with."""
    out = [HEADER, "#pragma once", f'#include "{module}_entries.hpp"', ""]
    copies = [o for o in iface.owned.values() if o.copy]
    hooks = [(rec, m) for rec in iface.records.values() for m in rec.members if m.hook]
    sized = [(rec, m) for rec in iface.records.values() for m in rec.members if m.sized]
    counters = sorted(getattr(iface, "counters", {}).items())
    entries = [e for _, _, items in iface.topics for i in items
               for e in (i.methods if isinstance(i, Record) else [i])]
    written = sorted({e.params[i].ctype.pointee().text for e in entries for i in e.writes})
    numbers = any(written_numbers(e) for e in entries)
    vetted = [rec for rec in iface.records.values() if rec.vetted]
    if not forms and not copies and not hooks and not sized and not counters and not written and not vetted and \
            not numbers:
        return "\n".join(out + ["// This module has no hand-written entries.", ""])
    out += ['#include "vek.h"', "", "namespace vek::py::ext {", "",
            "// The descriptor of each record class, chosen by the record's type."]
    for rec in iface.records.values():
        key = iface.descriptor(CType(rec.cname + " *"), rec.where)
        out.append(f"inline TypeInfo *descriptor(const {rec.cname} *) {{ return gen::gModuleTypes[gen::T{key}]; }}")
    out += ["", "// A record the entry made, in a proxy that owns it (None for null).",
            "template <typename R>", "PyObject *owned(R *record) { return fromRecord(record, descriptor(record), true); }",
            "// A record that belongs to something else, in a proxy that does not own it.",
            "template <typename R>",
            "PyObject *borrowed(R *record) { return fromRecord(record, descriptor(record), false); }",
            "// A record returned by value, in fresh storage owned by the proxy.",
            "template <typename R>",
            "PyObject *copied(const R &value) { return fromValue(&value, sizeof value, descriptor(&value)); }",
            ""]
    if copies:
        out.append("// Records without a class held by value in others: a deep copy into `to`, and the release of")
        out.append("// what a record owns (not of the record itself).")
        for o in copies:
            t = o.ctype.pointee().text
            out += [f"void {o.copy}(const {t} *from, {t} *to);", f"void {o.clear}({t} *record);"]
        out.append("")
    if hooks:
        out.append("// What a member setter calls with the value it accepted, before storing it: false (with an")
        out.append("// exception set) refuses the value and leaves the record as it was.")
        out += [f"bool {m.hook}({rec.cname} *self, {m.ctype.text}{'' if m.ctype.text.endswith('*') else ' '}value);"
                for rec, m in hooks]
        out.append("")
    if sized:
        out.append("// The element count of the array a member points to, which a view read from it carries, where")
        out.append("// no count of the record says it (`sized=`): -1 when it cannot be told. `holder` is the object")
        out.append("// the record was read through.")
        out += [f"Py_ssize_t {m.sized}(const RecordPointer *holder, const {rec.cname} *record);" for rec, m in sized]
        out.append("")
    if vetted:
        out.append("// What the member setters of a record marked vetted ask before anything changes: whether")
        out.append("// the record may become `candidate` (itself with the new value in place; `change` names the")
        out.append("// value for the messages). False (with an exception set) refuses the value.")
        out += [f"bool vetted(const RecordPointer *holder, const {rec.cname} *record, const {rec.cname} *candidate, "
                "const char *entry, const char *change);" for rec in vetted]
        out.append("")
    if written:
        out.append("// What an entry marked writes= asks around its call: the record the call is to write (the")
        out.append("// argument's own, or a copy when another record relies on its values), then whether what the")
        out.append("// call wrote in a copy may take the record's place, which it then does (false, with an")
        out.append("// exception set, leaves the record as it was; the copy is released in either case).")
        for t in written:
            out += [f"{t} *writeTarget(const RecordPointer *holder, {t} *record);",
                    f"bool keepWritten(const RecordPointer *holder, {t} *record, {t} *target, bool done, "
                    "const char *entry);"]
        out.append("")
    if numbers:
        out.append("// Whether a call may write numbers at `at`, which the argument's object points to: false (with")
        out.append("// an exception set) where another record relies on the values there (an image graph's index).")
        out.append("bool writableNumbers(const RecordPointer *holder, const void *at, const char *entry, int position, "
                   "const char *name);")
        out.append("")
    if counters:
        out.append("// Counts that reads= annotations take from a record argument, where a product of its numbers")
        out.append("// cannot say them: -1 when the record cannot tell (the library's own checks meet it).")
        out += [f"long long {name}(const {cname} *record);" for name, cname in counters]
        out.append("")
    checked = [rec for rec in iface.records.values() if rec.check]
    if checked:
        out.append("// Whether a record given to a body can be used; RuntimeError otherwise (null passes).")
        out += [f"bool usable(const {rec.cname} *record, const char *what);" for rec in checked]
        out.append("")
    out += ["// The bodies, one per form, in description order."]
    out += [body_prototype(f) + ";" for f in forms]
    out += ["", "} // namespace vek::py::ext", ""]
    return "\n".join(out)


def generate_proxies(iface, outdir, module):
    """The generated half of the proxy package: one class per record, the functions and constants."""
    lines = ['"""Generated by python/vekgen.py from the interface description; do not edit."""',
             f"import {module} as _m", "", "from ._proxy import RecordProxy, member", ""]
    for rec in iface.records.values():
        k = rec.klass
        lines += ["", f"class {k}(RecordProxy):", f'    """Proxy of a {rec.cname} record."""', "",
                  f"    __destroy__ = _m.delete_{k}", "",
                  "    def __init__(self):",
                  f"        _m.{k}_attach(self, _m.new_{k}())", ""]
        for m in rec.members:
            # Views read from a member live through the record's object: the entries see to it.
            doc = member_doc(iface, m)
            doc = f", {json.dumps(doc)}" if doc else ""
            lines.append(f"    {m.pyname} = member(_m.{k}_{m.pyname}_get, _m.{k}_{m.pyname}_set{doc})")
        names = list(dict.fromkeys(f.name for f in rec.methods))
        for method in names:
            lines.append(f"    {method} = _m.MakeInstanceMethod(_m.{k}_{method})")
        if rec.iterate and "__getitem__" in names:
            lines += ["", "    def __iter__(self):",
                      f"        # Items are read by index up to the known length.",
                      f"        return (self[i] for i in range(self.{rec.iterate}))"]
        lines += ["", f"_m.{k}_register({k})"]
    functions = [n for n, kind in iface.entry_names() if kind == "function"]
    constants = [n for _, _, consts in iface.enums for n, _ in consts]
    lines += ["", "", "FUNCTIONS = ["] + [f'    "{n}",' for n in functions] + ["]"]
    lines += ["CONSTANTS = ["] + [f'    "{n}",' for n in constants] + ["]"]
    lines += ["CLASSES = ["] + [f'    "{r.klass}",' for r in iface.records.values()] + ["]", ""]
    lines += ["for _name in FUNCTIONS + CONSTANTS:", "    globals()[_name] = getattr(_m, _name)", "del _name", ""]
    write(os.path.join(outdir, "_generated.py"), "\n".join(lines))


# ---------------------------------------------------------------------------------------------
# Ledger and totals
# ---------------------------------------------------------------------------------------------

def counts(iface):
    """Entries, classes and members, described and pending."""
    described = iface.entry_names()
    names = [n for n, _ in described]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        fail(iface.dir, f"entries described twice: {sorted(dup)}")
    pending = []
    for kind, owner, items in iface.pending:
        if kind == "class":
            pending += [f"{owner}_{m}_{s}" for m in items for s in ("set", "get")]
            pending += [f"delete_{owner}", f"new_{owner}", f"{owner}_register", f"{owner}_attach"]
        elif kind == "methods":
            pending += [f"{owner}_{m}" for m in items]
        else:
            pending += items
    clash = set(names) & set(pending)
    if clash:
        fail(iface.dir, f"described and still pending: {sorted(clash)}")
    classes = len(iface.records) + sum(1 for k, _, _ in iface.pending if k == "class")
    return {
        "entries": len(names) + len(pending),
        "descriptors": len(iface.descriptors),
        "classes": classes,
        "constants": sum(len(c) for _, _, c in iface.enums),
        "described": len(names),
        "pending": len(pending),
    }


# ---------------------------------------------------------------------------------------------
# The gate: the description against the module's listed surface, and pending against the library
# ---------------------------------------------------------------------------------------------

class Surface:
    """The module's complete surface (interface/surface.ref), as listed once."""

    def __init__(self, path):
        self.classes = {}       # name -> (record, destroy, [(member, type)])
        self.methods = {}       # class -> [names]
        self.functions = {}     # name -> kind: "helper", "inline" or "subsystemN"
        self.descriptors = []   # display texts in table order
        self.enums = []         # (name, [(const, value)])
        current = None
        for where, line in Interface.lines(path):
            if line.startswith("  "):
                if current is None:
                    fail(where, "an indented line outside a class or enum")
                current(where, line.strip())
                continue
            current = None
            words = line.split()
            if words[0] == "descriptor":
                self.descriptors.append(line.split(None, 1)[1].strip())
                continue
            body, rest = (line.split("|", 1) + [""])[:2]
            words, names = body.split(), rest.split()
            if words[0] == "class":
                klass, record, destroy = words[1], words[2], rest.strip().partition("=")[2]
                members = []
                self.classes[klass] = (record, destroy, members)

                def member(where, text, members=members):
                    name, _, typ = text.partition(":")
                    members.append((name.strip(), typ.strip()))
                current = member
            elif words[0] == "methods":
                self.methods[words[1]] = names
            elif words[0] in ("helpers", "inline", "wrappers"):
                kind = {"helpers": "helper", "inline": "inline"}.get(words[0]) or words[1]
                for n in names:
                    if n in self.functions:
                        fail(where, f"function {n} listed twice")
                    self.functions[n] = kind
            elif words[0] == "enum":
                consts = []
                self.enums.append((words[1], consts))

                def const(where, text, consts=consts):
                    name, _, value = text.partition("=")
                    consts.append((name.strip(), int(value)))
                current = const
            else:
                fail(where, f"cannot read '{line.strip()}'")

    def totals(self):
        members = sum(len(m) for _, _, m in self.classes.values())
        return {
            "entries": 1 + len(self.functions) + sum(len(m) for m in self.methods.values()) + 2 * members +
            4 * len(self.classes),
            "descriptors": len(self.descriptors),
            "classes": len(self.classes),
            "constants": sum(len(c) for _, c in self.enums),
        }


def listed_type(text):
    """A listed member type: 'vekFeatSpaceParam, embedded' is the record held by value."""
    typ, _, note = text.partition(",")
    return typ.strip(), note.strip() == "embedded"


def described_type(m):
    typ = m.shown[:-2] if "embedded" in m.opts and m.shown.endswith(" *") else m.shown
    return typ, "embedded" in m.opts


def function_kinds(iface):
    """Every function entry described or pending, with how it is described: ('fn', checked),
    ('helper', None) or ('pending', group)."""
    out = {}
    for _, _, items in iface.topics:
        for item in items:
            if isinstance(item, Function):
                out[item.name] = ("fn", "checked" in item.opts)
            elif isinstance(item, Handwritten):
                # `wraps`: a hand-written body that calls the library function of the entry's name.
                out[item.entry] = ("fn", False) if "wraps" in item.opts else ("helper", None)
    for kind, owner, items in iface.pending:
        if kind == "functions":
            for n in items:
                out[n] = ("pending", owner)
    return out


def listing_problems(iface, surface):
    """Rule 1: described plus pending equals the listed surface, name by name, per kind."""
    bad = []
    rule = "rule 1 (description = listing)"
    # Classes: described records and pending classes.
    described = {r.klass: r for r in iface.records.values()}
    pending_classes = {owner: items for kind, owner, items in iface.pending if kind == "class"}
    pending_records = {owner: rest for kind, owner, rest in getattr(iface, "pending_records", [])}
    for klass in sorted(set(described) | set(pending_classes) | set(surface.classes)):
        if klass not in surface.classes:
            bad.append(f"{rule}: class {klass} is not in the listing")
            continue
        record, destroy, members = surface.classes[klass]
        if klass in described:
            r = described[klass]
            if r.cname != record:
                bad.append(f"{rule}: class {klass} describes record {r.cname}, the listing {record}")
            have = "free" if r.plain else r.destroy
            if have != destroy:
                bad.append(f"{rule}: class {klass} is destroyed by {have}, the listing says {destroy}")
            got = [(m.pyname, described_type(m)) for m in r.members]
            want = [(n, listed_type(t)) for n, t in members]
        elif klass in pending_classes:
            if pending_records.get(klass, record) != record:
                bad.append(f"{rule}: pending class {klass} names record {pending_records[klass]}, the listing {record}")
            got = [(n, None) for n in pending_classes[klass]]
            want = [(n, None) for n, _ in members]
        else:
            bad.append(f"{rule}: class {klass} is neither described nor pending")
            continue
        got_names, want_names = [n for n, _ in got], [n for n, _ in want]
        for n in want_names:
            if n not in got_names:
                bad.append(f"{rule}: class {klass} is missing member {n}")
        for n in got_names:
            if n not in want_names:
                bad.append(f"{rule}: class {klass} has member {n}, which the listing does not hold")
        if set(got_names) == set(want_names) and got_names != want_names:
            bad.append(f"{rule}: class {klass} lists its members as {' '.join(got_names)}, "
                       f"the listing as {' '.join(want_names)}")
        for (n, t), (_, u) in zip(got, want):
            if t is not None and n in want_names and got_names == want_names and t != u:
                what = lambda x: x[0] + (" (embedded)" if x[1] else "")  # noqa: E731
                bad.append(f"{rule}: member {klass}.{n} has type '{what(t)}', the listing says '{what(u)}'")
    # Extension methods, per class.
    methods = {}
    for r in iface.records.values():
        methods.setdefault(r.klass, []).extend(e[len(r.klass) + 1:] for e in overloads(r.methods))
    for kind, owner, items in iface.pending:
        if kind == "methods":
            methods.setdefault(owner, []).extend(items)
    for klass in sorted(set(methods) | set(surface.methods)):
        got, want = methods.get(klass, []), surface.methods.get(klass, [])
        for n in want:
            if n not in got:
                bad.append(f"{rule}: method {klass}_{n} is missing")
        for n in got:
            if n not in want:
                bad.append(f"{rule}: method {klass}_{n} is not in the listing")
    # Functions: wrappers, helpers and inline entries.
    have = function_kinds(iface)
    for n in surface.functions:
        if n not in have:
            bad.append(f"{rule}: function {n} is missing ({surface.functions[n]})")
    for n, (how, detail) in have.items():
        kind = surface.functions.get(n)
        if kind is None:
            bad.append(f"{rule}: function {n} is not in the listing")
        elif how == "pending":
            want = {"helper": "own", "inline": "inline"}.get(kind, kind)
            if detail != want:
                bad.append(f"{rule}: function {n} is pending under '{detail}', the listing has it under '{want}'")
        elif kind == "helper" and how != "helper":
            bad.append(f"{rule}: function {n} is a helper of the module, described as a library wrapper")
        elif kind.startswith("subsystem") and how != "fn":
            bad.append(f"{rule}: function {n} wraps a library function, described as a helper")
        elif kind == "inline" and how == "fn" and not detail:
            bad.append(f"{rule}: function {n} computes an inline operation, described as a plain wrapper")
    # Descriptors and constants, in order.
    keys, texts = list(iface.descriptors), list(iface.descriptors.values())
    for i in range(max(len(texts), len(surface.descriptors))):
        got = texts[i] if i < len(texts) else None
        want = surface.descriptors[i] if i < len(surface.descriptors) else None
        if got != want:
            key = f" ({keys[i]})" if i < len(keys) else ""
            bad.append(f"{rule}: descriptor {i + 1}{key} is {got!r}, the listing says {want!r}")
    got = [(e, consts) for e, _, consts in iface.enums]
    if [e for e, _ in got] != [e for e, _ in surface.enums]:
        bad.append(f"{rule}: the enumerations are {' '.join(e for e, _ in got)}, "
                   f"the listing has {' '.join(e for e, _ in surface.enums)}")
    for (e, consts), (_, want) in zip(got, surface.enums):
        for i in range(max(len(consts), len(want))):
            c = consts[i] if i < len(consts) else None
            w = want[i] if i < len(want) else None
            if c != w:
                shown = lambda x: "nothing" if x is None else f"{x[0]} = {x[1]}"  # noqa: E731
                bad.append(f"{rule}: constant {i + 1} of {e} is {shown(c)}, the listing says {shown(w)}")
    # The totals follow from the listing.
    for k, v in surface.totals().items():
        if iface.totals.get(k) != v:
            bad.append(f"{rule}: module.api declares {k}={iface.totals.get(k)}, the listing makes {v}")
    return bad


def exported(library):
    """The names the shared object exports (its dynamic symbol table)."""
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def honesty_problems(iface, surface, library):
    """Rule 3: nothing is pending whose library function or destroyer is exported already."""
    rule = "rule 3 (pending honesty)"
    names = exported(library)
    exempt = getattr(iface, "exempt", {})
    bad = []
    for kind, owner, items in iface.pending:
        if kind == "functions" and owner.startswith("subsystem"):
            for n in items:
                if "vek" + n in names and n not in exempt:
                    bad.append(f"{rule}: {n} is pending, but the library exports vek{n}")
        elif kind == "class" and owner in surface.classes:
            destroy = surface.classes[owner][1]
            if destroy in names and owner not in exempt:
                bad.append(f"{rule}: class {owner} is pending, but the library exports its destroyer {destroy}")
    return bad


def ledger(iface):
    c = counts(iface)
    print(f"described {c['described']} entries, pending {c['pending']}")
    for kind, owner, items in iface.pending:
        label = {"class": f"class {owner} ({len(items)} members)", "methods": f"methods of {owner}",
                 "functions": f"functions ({owner})"}[kind]
        shown = "" if kind == "class" else ": " + " ".join(items)
        print(f"  pending {label}{shown}")


def check(iface, library=None, expect_complete=False):
    """The totals, the description against the listing (rule 1), pending against the library's
    exports (rule 3, with `library`), and with `expect_complete` nothing pending (rule 4). Every
    problem is printed on its own line, naming the entry and the rule."""
    c = counts(iface)
    if not iface.totals:
        fail(iface.dir, "module.api declares no totals")
    bad = [f"totals: {k} {c[k]} instead of {v}" for k, v in iface.totals.items() if c[k] != v]
    listing = os.path.join(iface.dir, "surface.ref")
    if not os.path.exists(listing):
        fail(iface.dir, "no surface.ref: the module's listing is missing")
    surface = Surface(listing)
    bad += listing_problems(iface, surface)
    if library:
        bad += honesty_problems(iface, surface, library)
    if expect_complete:
        for kind, owner, items in iface.pending:
            shown = [owner] if kind == "class" else [f"{owner}_{n}" if kind == "methods" else n for n in items]
            bad += [f"rule 4 (complete): {kind[:-1] if kind != 'class' else 'class'} {n} is still pending"
                    for n in shown]
    if bad:
        print("\n".join(bad), file=sys.stderr)
        return 1
    print("totals ok: " + ", ".join(f"{c[k]} {k}" for k in iface.totals) +
          f" ({c['described']} entries described, {c['pending']} pending); the description matches the listing" +
          ("; nothing pending is exported" if library else ""))
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["generate", "ledger", "check"])
    ap.add_argument("--interface", required=True)
    ap.add_argument("--include", default=os.path.join(os.path.dirname(__file__), "..", "include"))
    ap.add_argument("--out")
    ap.add_argument("--module", default="_pyvek")
    ap.add_argument("--proxy-out", help="directory of the generated proxy module")
    ap.add_argument("--library", help="check: the shared object whose exports pending entries must not name")
    ap.add_argument("--expect-complete", action="store_true", help="check: fail while anything is pending")
    args = ap.parse_args(argv)
    try:
        iface = Interface(args.interface, args.include)
        if args.command == "ledger":
            ledger(iface)
            return 0
        if args.command == "check":
            return check(iface, args.library, args.expect_complete)
        if not args.out:
            ap.error("generate needs --out")
        counts(iface)
        generate(iface, args.out, args.module)
        if args.proxy_out:
            os.makedirs(args.proxy_out, exist_ok=True)
            generate_proxies(iface, args.proxy_out, args.module)
        return 0
    except DescriptionError as e:
        print(f"vekgen: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
