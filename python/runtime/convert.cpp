// Argument counts and conversions between Python objects and the library's types, with the
// module's fixed error texts.
#include "pyvek_runtime.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace vek::py {

namespace {

// The int value of obj, or false with `exc` naming the failure: TypeError when obj is not an int,
// OverflowError when it does not fit a long long.
bool longLongOf(PyObject *obj, long long *out, PyObject **exc) {
    if (!PyLong_Check(obj)) {
        *exc = PyExc_TypeError;
        return false;
    }
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        *exc = PyExc_OverflowError;
        return false;
    }
    *out = v;
    return true;
}

bool unsignedOf(PyObject *obj, unsigned long long *out, PyObject **exc) {
    if (!PyLong_Check(obj)) {
        *exc = PyExc_TypeError;
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        *exc = PyExc_OverflowError;
        return false;
    }
    *out = v;
    return true;
}

template <typename T>
bool signedArg(PyObject *obj, T *out, const ArgInfo &info, long long lo, long long hi) {
    long long v;
    PyObject *exc = nullptr;
    if (!longLongOf(obj, &v, &exc) || v < lo || v > hi) {
        argError(exc ? exc : PyExc_OverflowError, info);
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

template <typename T>
bool unsignedArg(PyObject *obj, T *out, const ArgInfo &info, unsigned long long hi) {
    unsigned long long v;
    PyObject *exc = nullptr;
    if (!unsignedOf(obj, &v, &exc) || v > hi) {
        argError(exc ? exc : PyExc_OverflowError, info);
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

// The double value of a float or an int; false (no exception) for anything else or an int too
// large for a double.
bool doubleOf(PyObject *obj, double *out) {
    if (PyFloat_Check(obj)) {
        *out = PyFloat_AsDouble(obj);
        return true;
    }
    if (PyLong_Check(obj)) {
        double v = PyLong_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        *out = v;
        return true;
    }
    return false;
}

bool equivalent(const TypeInfo *have, const TypeInfo *want) {
    if (have == want) return true;
    for (TypeInfo *const *e = want->equiv; e && *e; ++e) {
        if (*e == have) return true;
    }
    return false;
}

// What resolving an argument found.
enum class Found { Record, None, Raised };

// Resolves obj (not None) to the chain object of descriptor ty: Found::None without an exception when
// obj holds none, Found::Raised when Python code that reading `this` ran raised (the exception is
// left as it is). out takes over the reference to the chain, so that a `this` made on the spot
// (nothing else refers to it) lives until the argument goes; the caller holds the record at once,
// with no Python code run in between.
Found resolve(PyObject *obj, TypeInfo *ty, PtrArg *out) {
    PyObject *rp = recordPointerOf(obj);
    if (!rp) return PyErr_Occurred() ? Found::Raised : Found::None;
    for (PyObject *o = rp; o; o = reinterpret_cast<RecordPointer *>(o)->next) {
        auto *r = reinterpret_cast<RecordPointer *>(o);
        if (equivalent(r->ty, ty)) {
            out->ptr = r->ptr;
            out->match = r;
            out->found(rp);
            return Found::Record;
        }
    }
    Py_DECREF(rp);
    return Found::None;
}

} // namespace

PyObject *recordPointerOf(PyObject *obj) {
    // A proxy nests its RecordPointer one or two attributes deep; a chain that comes back to an object
    // it passed (an object whose "this" is itself) or goes on past this depth stands for no record.
    constexpr int kDepth = 16;
    PyObject *passed[kDepth];
    int n = 0;
    Py_INCREF(obj);
    PyObject *found = nullptr;
    while (true) {
        if (isRecordPointer(obj)) {
            found = obj;
            break;
        }
        bool again = n == kDepth;
        for (int i = 0; i < n && !again; ++i) again = passed[i] == obj;
        if (again) {
            Py_DECREF(obj);
            break;
        }
        passed[n++] = obj; // holds the reference, so that no object passed is reused meanwhile
        obj = PyObject_GetAttr(obj, thisName());
        if (!obj) {
            // Only a missing attribute means "no record"; anything else that the lookup raised (an
            // interrupt, a recursion limit, a hook's own error) is the caller's to see.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            break;
        }
    }
    for (int i = 0; i < n; ++i) Py_DECREF(passed[i]);
    return found;
}

PyObject *readThis(PyObject *obj) {
    if (obj == Py_None || isRecordPointer(obj)) return Py_NewRef(obj);
    PyObject *rp = recordPointerOf(obj);
    if (rp || PyErr_Occurred()) return rp;
    // `...` has no `this` and can be given none: every conversion finds no record in it, as in obj.
    return Py_NewRef(Py_Ellipsis);
}

void argError(PyObject *exc, const ArgInfo &info) {
    PyErr_Format(exc, "in method '%s', argument %d of type '%s'", info.entry, info.position, info.type);
}

void nullReferenceError(const ArgInfo &info) {
    PyErr_Format(PyExc_ValueError, "invalid null reference in method '%s', argument %d of type '%s'", info.entry,
                 info.position, info.type);
}

namespace {
constexpr const char *kStale = "stale reference";
}

void staleError(const ArgInfo &info, const RecordPointer *rp) {
    char shown[256];
    PyErr_Format(PyExc_ValueError, "%s in method '%s', argument %d: its '%s' was released or replaced by an earlier call",
                 kStale, info.entry, info.position, shownType(rp->ty, shown, sizeof shown));
}

// The message is read where the exception keeps it (its text, or the first of its arguments), with
// no Python code run: near the recursion limit, a str() of the exception would fail.
bool staleRaised() {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *text = value;
    if (value && PyExceptionInstance_Check(value)) {
        PyObject *args = reinterpret_cast<PyBaseExceptionObject *>(value)->args;
        text = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    }
    const char *utf8 = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
    const bool stale = utf8 && std::strncmp(utf8, kStale, std::strlen(kStale)) == 0;
    if (!utf8) PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return stale;
}

bool notOwnedError(const char *entry, const char *subject) {
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', %s, and the value does not own what it points to (a view of another record's "
                 "member, or a record already taken over): give a record of its own",
                 entry, subject);
    return false;
}

bool unpack(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max, PyObject **objs) {
    if (!args) {
        if (min == 0 && max == 0) return true;
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got none", name, min == max ? "" : "at least ",
                     static_cast<int>(min));
        return false;
    }
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < min) {
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, min == max ? "" : "at least ",
                     static_cast<int>(min), static_cast<int>(n));
        return false;
    }
    if (n > max) {
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, min == max ? "" : "at most ",
                     static_cast<int>(max), static_cast<int>(n));
        return false;
    }
    for (Py_ssize_t i = 0; i < max; ++i) objs[i] = i < n ? PyTuple_GET_ITEM(args, i) : nullptr;
    return true;
}

bool checkTuple(PyObject *args) {
    if (args && PyTuple_Check(args)) return true;
    PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
    return false;
}

PyObject *overloadError(const char *entry, const char *forms) {
    if (staleRaised()) return nullptr; // the object given is refused whatever the form
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    bool typeError = PyErr_ExceptionMatches(PyExc_TypeError);
    if (typeError) {
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
    } else {
        PyErr_Clear(); // a missing record is no reason of its own: no form takes None there
    }
    PyObject *text = PyUnicode_FromFormat("Wrong number or type of arguments for overloaded function '%s'.\n"
                                          "  Accepted forms:\n%s",
                                          entry, forms);
    if (text && value) {
        PyObject *joined = PyUnicode_FromFormat("%S\nAdditional information:\n%U", value, text);
        Py_DECREF(text);
        text = joined;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    if (text) {
        PyErr_SetObject(PyExc_TypeError, text);
        Py_DECREF(text);
    }
    return nullptr;
}

bool unpackLeading(PyObject *args, const char *name, Py_ssize_t n, PyObject **objs) {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return false;
    }
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given < n) {
        // The interpreter's own count check and message.
        PyObject *dummy[8];
    if (n > 8) n = 8; // variadic library functions declare few leading arguments
        PyArg_UnpackTuple(args, name, n, n, &dummy[0], &dummy[1], &dummy[2], &dummy[3], &dummy[4], &dummy[5],
                          &dummy[6], &dummy[7]);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) objs[i] = PyTuple_GET_ITEM(args, i);
    return true;
}

bool toInt(PyObject *obj, int *out, const ArgInfo &info) { return signedArg(obj, out, info, INT_MIN, INT_MAX); }
bool toLong(PyObject *obj, long *out, const ArgInfo &info) { return signedArg(obj, out, info, LONG_MIN, LONG_MAX); }
bool toLongLong(PyObject *obj, long long *out, const ArgInfo &info) {
    return signedArg(obj, out, info, LLONG_MIN, LLONG_MAX);
}
bool toUInt(PyObject *obj, unsigned int *out, const ArgInfo &info) { return unsignedArg(obj, out, info, UINT_MAX); }
bool toULong(PyObject *obj, unsigned long *out, const ArgInfo &info) { return unsignedArg(obj, out, info, ULONG_MAX); }
bool toUShort(PyObject *obj, unsigned short *out, const ArgInfo &info) {
    return unsignedArg(obj, out, info, USHRT_MAX);
}

bool toChar(PyObject *obj, char *out, const ArgInfo &info) {
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!utf8) PyErr_Clear();
        if (!utf8 || size > 1) {
            argError(PyExc_TypeError, info);
            return false;
        }
        *out = size ? utf8[0] : '\0';
        return true;
    }
    return signedArg(obj, out, info, CHAR_MIN, CHAR_MAX);
}

bool toFloat(PyObject *obj, float *out, const ArgInfo &info) {
    double v;
    if (!doubleOf(obj, &v)) {
        argError(PyExc_TypeError, info);
        return false;
    }
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        argError(PyExc_OverflowError, info);
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

bool toDouble(PyObject *obj, double *out, const ArgInfo &info) {
    if (!doubleOf(obj, out)) {
        argError(PyExc_TypeError, info);
        return false;
    }
    return true;
}

bool toBool(PyObject *obj, bool *out, const ArgInfo &info) {
    if (!PyBool_Check(obj)) {
        argError(PyExc_TypeError, info);
        return false;
    }
    *out = obj == Py_True;
    return true;
}

namespace {
// Gives the encoded text to `out` (which then holds `bytes`), or refuses one that holds a NUL: the
// library would read it only up to there, a file name cut short naming another file. ValueError as
// the interpreter's own conversions to C strings raise it, with the argument named.
bool setWhole(PyObject *bytes, Text *out, const ArgInfo &info) {
    const char *text = PyBytes_AS_STRING(bytes);
    if (std::memchr(text, '\0', static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))) != nullptr) {
        Py_DECREF(bytes);
        PyErr_Format(PyExc_ValueError, "embedded null character in method '%s', argument %d of type '%s'", info.entry,
                     info.position, info.type);
        return false;
    }
    out->set(bytes, PyBytes_AS_STRING(bytes));
    return true;
}
} // namespace

bool toText(PyObject *obj, Text *out, const ArgInfo &info) {
    if (obj == Py_None) return true;
    if (PyUnicode_Check(obj)) {
        PyObject *bytes = PyUnicode_AsUTF8String(obj);
        if (!bytes) {
            PyErr_Clear();
            argError(PyExc_TypeError, info);
            return false;
        }
        return setWhole(bytes, out, info);
    }
    TypeInfo *charType = typeQuery("char *");
    PtrArg p;
    const Found found = charType ? resolve(obj, charType, &p) : Found::None;
    if (found == Found::Raised) return false;
    if (found == Found::Record) {
        if (!live(p.match)) {
            staleError(info, p.match);
            return false;
        }
        p.holdMatch();
        out->set(std::move(p));
        return true;
    }
    argError(PyExc_TypeError, info);
    return false;
}

bool toAsciiPath(PyObject *obj, Text *out, const ArgInfo &info) {
    if (!PyUnicode_Check(obj)) {
        argError(PyExc_TypeError, info);
        return false;
    }
    PyObject *bytes = PyUnicode_AsEncodedString(obj, "ascii", "strict");
    if (!bytes) return false; // the interpreter's UnicodeEncodeError
    return setWhole(bytes, out, info);
}

bool toPtr(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info) {
    if (obj == Py_None) {
        *out = PtrArg{};
        return true;
    }
    const Found found = resolve(obj, ty, out);
    if (found == Found::Raised) return false;
    if (found == Found::Record) {
        if (live(out->match)) {
            out->holdMatch();
            return true;
        }
        staleError(info, out->match);
        return false;
    }
    argError(PyExc_TypeError, info);
    return false;
}

bool toSelf(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info) {
    if (obj == Py_None) {
        nullReferenceError(info);
        return false;
    }
    if (!toPtr(obj, out, ty, info)) return false;
    if (!out->ptr) {
        nullReferenceError(info);
        return false;
    }
    return true;
}

bool toValue(PyObject *obj, void *out, size_t size, TypeInfo *ty, const ArgInfo &info) {
    PtrArg p;
    if (!toSelf(obj, &p, ty, info)) return false;
    std::memcpy(out, p.ptr, size);
    return true;
}

bool toOutput(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info) {
    *out = PtrArg{};
    if (!obj || obj == Py_None) return true;
    const Found found = resolve(obj, ty, out);
    if (found == Found::Raised) return false;
    if (found == Found::None) {
        *out = PtrArg{};
        return true;
    }
    if (live(out->match)) {
        out->holdMatch();
        return true;
    }
    staleError(info, out->match);
    return false;
}

int toReleased(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info) {
    *out = PtrArg{};
    if (obj == Py_None) return 1;
    const Found found = resolve(obj, ty, out);
    if (found == Found::Raised) return -1;
    if (found == Found::None) {
        argError(PyExc_TypeError, info);
        return -1;
    }
    RecordPointer *rp = out->match;
    if (rp->flags & kReleasing) {
        rp->own = 0;
        return 1;
    }
    if (!live(rp)) {
        staleError(info, rp);
        return -1;
    }
    if (!rp->own) {
        PyErr_Format(PyExc_ValueError,
                     "in method '%s', argument %d: the object does not own its record (a view of another record's "
                     "member, a borrowed result, or a record another one took over): only its owner releases it",
                     info.entry, info.position);
        return -1;
    }
    if (held(rp) || referredTo(rp)) {
        // The object is done with; the record goes with it once the last record that refers to it,
        // and the last call that holds it, let go of the object (it still owns the record).
        markStale(rp);
        return 0;
    }
    rp->own = 0;
    return 1;
}

long long product(std::initializer_list<long long> factors) {
    long long total = 1;
    for (long long f : factors) {
        if (f < 0) return -1;
        total = (f != 0 && total > LLONG_MAX / f) ? LLONG_MAX : total * f;
    }
    return total;
}

PyObject *readOnly(PyObject *view) {
    if (!view || view == Py_None) return view;
    if (isRecordPointer(view)) {
        reinterpret_cast<RecordPointer *>(view)->flags |= kReadOnly;
        return view;
    }
    PyObject *rp = PyObject_GetAttr(view, thisName());
    if (rp && isRecordPointer(rp)) reinterpret_cast<RecordPointer *>(rp)->flags |= kReadOnly;
    const bool done = rp != nullptr;
    Py_XDECREF(rp);
    if (!done) Py_CLEAR(view);
    return view;
}

bool writable(const PtrArg &arg, const char *entry, int position, const char *name) {
    if (!arg.ptr || !arg.match || arg.match->ptr != arg.ptr || !(arg.match->flags & kReadOnly)) return true;
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', argument %d (%s) points to the offsets its record's values are found by, which no "
                 "call writes: give a copy",
                 entry, position, name);
    return false;
}

bool checkLength(const PtrArg &arg, long long need, const char *entry, int position, const char *name) {
    const Py_ssize_t length = arg.length();
    if (!arg.ptr || need <= 0 || (length >= 0 && need <= length)) return true;
    if (length < 0) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: argument %d (%s) points to an unknown number of elements, the call reads %lld", entry,
                     position, name, need);
    } else {
        PyErr_Format(PyExc_RuntimeError, "%s: argument %d (%s) points to %zd elements, the call reads %lld", entry,
                     position, name, length, need);
    }
    return false;
}

bool holdsEnough(const PtrArg &value, long long need, const char *entry, const char *member, const char *count) {
    if (!value.ptr || need <= 0) return true;
    const Py_ssize_t length = value.length();
    if (length >= need) return true;
    if (length < 0) {
        PyErr_Format(PyExc_ValueError,
                     "in method '%s', member '%s' must hold %s = %lld elements, and the value's element count is "
                     "unknown",
                     entry, member, count, need);
    } else {
        PyErr_Format(PyExc_ValueError, "in method '%s', member '%s' must hold %s = %lld elements, and the value holds %zd",
                     entry, member, count, need, length);
    }
    return false;
}

bool countFits(long long held, long long wanted, const char *entry, const char *array, const char *count) {
    if (held < 0 || wanted <= held) return true;
    PyErr_Format(PyExc_ValueError, "in method '%s', member '%s' holds %s = %lld elements, and %s = %lld would reach past them",
                 entry, array, count, held, count, wanted);
    return false;
}

bool emptyElementError(const char *entry, const char *member, const char *count, long long index) {
    PyErr_Format(PyExc_ValueError, "in method '%s', member '%s' must hold %s elements, and element %lld holds none",
                 entry, member, count, index);
    return false;
}

bool recordFits(long long held, long long wanted, const char *entry, const char *array, const char *count,
                const char *record) {
    if (held >= 0 || wanted <= 0) return countFits(held, wanted, entry, array, count);
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', member '%s' holds an unknown number of elements ('%s' is None), and %s = %lld may "
                 "reach past them: set '%s' to None first",
                 entry, array, record, count, wanted, array);
    return false;
}

bool decidesRelease(const char *entry, const char *flag, const char *how, const char *member, const char *condition,
                    long long value) {
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', member '%s' decides %s the record releases member '%s'%s, and %s = %lld would change "
                 "that while it holds one: set '%s' to None first",
                 entry, flag, how, member, condition, flag, value, member);
    return false;
}

PyObject *fromChar(char c) { return PyUnicode_DecodeUTF8(&c, 1, "surrogateescape"); }

PyObject *fromText(char *s, bool release) {
    if (!s) Py_RETURN_NONE;
    size_t len = std::strlen(s);
    PyObject *result;
    if (len >= static_cast<size_t>(INT_MAX) + 1) {
        TypeInfo *charType = typeQuery("char *");
        result = charType ? newPointerObject(s, charType, false) : PyErr_NoMemory();
        return result; // too long to copy: handed over as it is
    }
    result = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(len), "surrogateescape");
    if (release) std::free(s);
    return result;
}

PyObject *fromBytesText(const char *s, long size) {
    if (!s) Py_RETURN_NONE;
    size_t len = size > 0 ? strnlen(s, static_cast<size_t>(size)) : 0;
    return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(len), "surrogateescape");
}

// The former text goes through dispose: an object of its address (a text too long to copy, handed
// out as a RecordPointer) goes stale with it.
bool setBytesText(char **buf, long size, const char *text) {
    char *old = *buf;
    if (!text) {
        *buf = nullptr;
        dispose(old, releaseBlock);
        return true;
    }
    size_t len = std::strlen(text);
    size_t room = len + 1;
    if (size > 0 && static_cast<size_t>(size) > room) room = static_cast<size_t>(size);
    auto *copy = static_cast<char *>(std::calloc(room, 1));
    if (!copy) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(copy, text, len);
    *buf = copy;
    dispose(old, releaseBlock);
    return true;
}

PyObject *appendOutput(PyObject *result, PyObject *output) {
    if (!result) {
        Py_XDECREF(output);
        return nullptr;
    }
    if (result == Py_None) {
        Py_DECREF(result);
        result = PyList_New(0);
    } else if (!PyList_Check(result)) {
        PyObject *list = PyList_New(1);
        if (list) PyList_SET_ITEM(list, 0, result);
        else Py_DECREF(result);
        result = list;
    }
    if (!result) {
        Py_XDECREF(output);
        return nullptr;
    }
    if (output) {
        int rc = PyList_Append(result, output);
        Py_DECREF(output);
        if (rc < 0) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

} // namespace vek::py
