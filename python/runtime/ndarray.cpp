// Checks and conversions of NumPy arrays with the module's fixed texts.
#include "ndarray.hpp"

#include <cstdarg>
#include <string>

namespace vek::py::nd {

namespace {

// The name of a NumPy type number in the module's messages.
const char *typeName(int type) {
    static constexpr const char *kNames[] = {
        "bool",         "byte",          "unsigned byte",       "short",  "unsigned short", "int",
        "unsigned int", "long",          "unsigned long",       "long long", "unsigned long long", "float",
        "double",       "long double",   "complex float",       "complex double", "complex long double",
        "object",       "string",        "unicode",             "void",
    };
    return type >= 0 && type < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[type] : "unknown";
}

// What a non-array object is, in the module's messages.
const char *kindName(PyObject *obj) {
    if (!obj) return "C NULL value";
    if (obj == Py_None) return "Python None";
    if (PyCallable_Check(obj)) return "callable";
    if (PyBytes_Check(obj)) return "string";
    if (PyLong_Check(obj)) return "int";
    if (PyFloat_Check(obj)) return "float";
    if (PyDict_Check(obj)) return "dict";
    if (PyList_Check(obj)) return "list";
    if (PyTuple_Check(obj)) return "tuple";
    return "unknown type";
}

std::string shapeText(const npy_intp *dims, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += dims[i] < 0 ? std::string("*") : std::to_string(dims[i]);
    }
    return out + "]";
}

Array borrow(PyObject *obj) {
    Py_INCREF(obj);
    return Array(reinterpret_cast<PyArrayObject *>(obj));
}

// A C-contiguous, aligned copy in native byte order of an array of the given type, as a plain
// ndarray: a subclass's hooks (__array_finalize__) would run Python code while the caller holds a
// record, which the copy is for.
Array wellBehavedCopy(PyArrayObject *array, int type) {
    PyArray_Descr *native = PyArray_DescrFromType(type); // reference stolen below
    if (!native) return {};
    return Array(reinterpret_cast<PyArrayObject *>(PyArray_FromArray(
        array, native, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY)));
}

} // namespace

Array exactArray(PyObject *obj, int type) {
    if (!obj || !PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "Array of type '%s' required.  A '%s' was given", typeName(type),
                     kindName(obj));
        return {};
    }
    auto *array = reinterpret_cast<PyArrayObject *>(obj);
    if (!PyArray_EquivTypenums(PyArray_TYPE(array), type)) {
        PyErr_Format(PyExc_TypeError, "Array of type '%s' required.  Array of type '%s' given", typeName(type),
                     typeName(PyArray_TYPE(array)));
        return {};
    }
    // The type numbers agree, but the bytes may still be swapped or misaligned: such an array is
    // read through a copy. A non-contiguous one is left for the caller's contiguity check.
    if (PyArray_IS_C_CONTIGUOUS(array) && !(PyArray_ISALIGNED(array) && PyArray_ISNOTSWAPPED(array))) {
        return wellBehavedCopy(array, type);
    }
    return borrow(obj);
}

Array arrayOfType(PyObject *obj, int type) {
    if (!obj || !PyArray_Check(obj) || !PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject *>(obj)), type)) {
        return {};
    }
    return borrow(obj);
}

Array convertedArray(PyObject *obj, int type) {
    if (obj && PyArray_Check(obj)) {
        auto *array = reinterpret_cast<PyArrayObject *>(obj);
        if (PyArray_EquivTypenums(PyArray_TYPE(array), type)) {
            if (PyArray_IS_C_CONTIGUOUS(array) && !(PyArray_ISALIGNED(array) && PyArray_ISNOTSWAPPED(array))) {
                return wellBehavedCopy(array, type);
            }
            return borrow(obj);
        }
    }
    PyArray_Descr *descr = PyArray_DescrFromType(type); // reference stolen by PyArray_FromAny
    if (!descr) return {};
    return Array(reinterpret_cast<PyArrayObject *>(
        PyArray_FromAny(obj, descr, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr)));
}

Array contiguousArray(Array array) {
    PyArrayObject *a = array.get();
    if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a)) return array;
    return wellBehavedCopy(a, PyArray_TYPE(a));
}

bool requireContiguous(const Array &array) {
    if (array.contiguous()) return true;
    PyErr_SetString(PyExc_TypeError, "Array must be contiguous.  A non-contiguous array was given");
    return false;
}

bool requireDims(const Array &array, int ndim) {
    if (array.ndim() == ndim) return true;
    PyErr_Format(PyExc_TypeError, "Array must have %d dimensions.  Given array has %d dimensions", ndim,
                 array.ndim());
    return false;
}

bool requireShape(const Array &array, std::initializer_list<npy_intp> shape) {
    bool ok = static_cast<size_t>(array.ndim()) == shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i) {
        npy_intp want = shape.begin()[i];
        ok = want < 0 || want == array.dim(static_cast<int>(i));
    }
    if (ok) return true;
    std::string want = shapeText(shape.begin(), shape.size());
    std::string given = shapeText(PyArray_DIMS(array.get()), static_cast<size_t>(array.ndim()));
    PyErr_Format(PyExc_TypeError, "Array must have shape of %s.  Given array has shape of %s", want.c_str(),
                 given.c_str());
    return false;
}

bool fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyObject *text = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (text) {
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
    return false;
}

} // namespace vek::py::nd
