// NumPy arrays at the boundary: the element-type, contiguity, rank and shape checks with the
// module's fixed texts, conversion of array-likes, and whole-buffer copies between arrays and the
// buffers of the library's records. Arrays always cross as copies: an array handed out owns its
// data, and a record filled from an array copies the values.
//
// The element types that cross: int32 (NumPy's "int"), int64 ("long"), float32 ("float") and
// float64 ("double"), and for results also uint32 and bool. Every function that can fail sets a
// Python exception and returns false or an empty result.
#pragma once

#include "numpy_api.hpp"
#include "pyvek_runtime.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace vek::py::nd {

// The NumPy type number of each element type.
template <typename T>
struct Element;
template <>
struct Element<int32_t> {
    static constexpr int type = NPY_INT32;
};
template <>
struct Element<int64_t> {
    static constexpr int type = NPY_INT64;
};
template <>
struct Element<uint32_t> {
    static constexpr int type = NPY_UINT32;
};
// NumPy's bool is one byte holding 0 or 1, as C++'s bool is here.
template <>
struct Element<bool> {
    static_assert(sizeof(bool) == sizeof(npy_bool));
    static constexpr int type = NPY_BOOL;
};
template <>
struct Element<float> {
    static constexpr int type = NPY_FLOAT32;
};
template <>
struct Element<double> {
    static constexpr int type = NPY_FLOAT64;
};

// An owned reference to an array, released at the end of its scope. Empty after a failed check.
class Array {
  public:
    Array() = default;
    explicit Array(PyArrayObject *array) : a_(array) {}
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    Array(Array &&other) noexcept : a_(other.a_) { other.a_ = nullptr; }
    Array &operator=(Array &&other) noexcept {
        if (this != &other) {
            Py_XDECREF(a_);
            a_ = other.a_;
            other.a_ = nullptr;
        }
        return *this;
    }
    ~Array() { Py_XDECREF(a_); }

    explicit operator bool() const { return a_ != nullptr; }
    PyArrayObject *get() const { return a_; }
    int ndim() const { return PyArray_NDIM(a_); }
    npy_intp dim(int axis) const { return PyArray_DIM(a_, axis); }
    npy_intp size() const { return PyArray_SIZE(a_); }
    bool contiguous() const { return PyArray_IS_C_CONTIGUOUS(a_); }
    // The elements in C order; valid for C-contiguous arrays only.
    template <typename T>
    const T *data() const {
        return static_cast<const T *>(PyArray_DATA(a_));
    }

  private:
    PyArrayObject *a_ = nullptr;
};

// Exact-type input: obj must be an array (or subclass) whose element type is equivalent to the
// type number `type`; otherwise TypeError "Array of type '%s' required.  Array of type '%s' given"
// or "Array of type '%s' required.  A '%s' was given". The array itself is used, not a copy, except
// that a C-contiguous array which is misaligned or not in native byte order is replaced by a
// well-behaved copy, so that its values read as they are. Copies are plain ndarrays: no subclass
// hook runs while a body holds its record.
Array exactArray(PyObject *obj, int type);

// Converting input: an array of the element type as it is; any other array or sequence converted
// by NumPy (casting as needed) into a new C-contiguous array of it, NumPy's error when it cannot be.
Array convertedArray(PyObject *obj, int type);

// A C-contiguous, aligned, native copy of an array (a plain ndarray), or the array itself when it is
// one already: for the entries that read arrays whatever their memory layout. NumPy may let another
// thread in while it copies: a body makes the copy before it reads its record's sizes.
Array contiguousArray(Array array);

// The array itself when obj is an array of the element type, else an empty Array (no exception):
// for entries that report a wrong input with texts of their own.
Array arrayOfType(PyObject *obj, int type);

template <typename T>
Array ifArrayOf(PyObject *obj) {
    return arrayOfType(obj, Element<T>::type);
}

template <typename T>
Array exact(PyObject *obj) {
    return exactArray(obj, Element<T>::type);
}

template <typename T>
Array converted(PyObject *obj) {
    return convertedArray(obj, Element<T>::type);
}

// Checks that raise TypeError with the module's texts: "Array must be contiguous.  A
// non-contiguous array was given"; "Array must have %d dimensions.  Given array has %d
// dimensions"; "Array must have shape of [..]  Given array has shape of [..]" (-1 in `shape` is a
// size that may be anything, written '*').
bool requireContiguous(const Array &array);
bool requireDims(const Array &array, int ndim);
bool requireShape(const Array &array, std::initializer_list<npy_intp> shape);

// RuntimeError with a printf-style text (PyUnicode_FromFormat's conversions); returns false.
bool fail(const char *format, ...);

// A new C-contiguous array of T with the given shape, its uninitialised elements at *data.
template <typename T>
PyObject *newArray(std::initializer_list<npy_intp> shape, T **data) {
    PyObject *out = PyArray_SimpleNew(static_cast<int>(shape.size()), const_cast<npy_intp *>(shape.begin()),
                                      Element<T>::type);
    if (out) *data = static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)));
    return out;
}

// A new array of the given shape holding a copy of the elements at src (as many as the shape
// holds; src may be null when that is none).
template <typename T>
PyObject *copyOut(const T *src, std::initializer_list<npy_intp> shape) {
    T *data = nullptr;
    PyObject *out = newArray<T>(shape, &data);
    if (out) {
        npy_intp count = PyArray_SIZE(reinterpret_cast<PyArrayObject *>(out));
        if (count > 0) std::memcpy(data, src, static_cast<size_t>(count) * sizeof(T));
    }
    return out;
}

} // namespace vek::py::nd
