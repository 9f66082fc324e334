// What the bodies of the hand-written entries share: their exceptions, buffer resizing with the
// library's fatal allocation error, and the reading of Python lists and tuples of numbers.
//
// A body checks everything it can before it changes a record, so that an entry that raises leaves
// its arguments as they were; what it allocates on the way is released before it raises.
#pragma once

#include "_pyvek_ext.hpp"
#include "ndarray.hpp"

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace vek::py::ext {

inline PyObject *none() { Py_RETURN_NONE; }

// RuntimeError (the module's own checks) and IndexError (item access) with a text formatted as
// PyUnicode_FromFormat does; both return null for `return raise...(...)`.
template <typename... Args>
PyObject *raiseRuntime(const char *format, Args... args) {
    nd::fail(format, args...);
    return nullptr;
}

template <typename... Args>
PyObject *raiseIndex(const char *format, Args... args) {
    PyErr_Format(PyExc_IndexError, format, args...);
    return nullptr;
}

// Gives *buffer room for n elements (at least one, so that the buffer stays freeable), keeping the
// first min(old, n) elements; a failed allocation is the library's fatal "Cannot allocate memory
// space" reported for `function`.
void resizeBuffer(void **buffer, std::size_t n, std::size_t size, const char *function);

template <typename T>
void resize(T **buffer, std::size_t n, const char *function) {
    void *p = *buffer;
    resizeBuffer(&p, n, sizeof(T), function);
    *buffer = static_cast<T *>(p);
}

// The release of a record by its library destroyer, for what a body lets go of (rt::retire).
template <typename R, void (*Destroy)(R **)>
void releaseRecord(void *record, Py_ssize_t) {
    R *r = static_cast<R *>(record);
    Destroy(&r);
}

// Gives *buffer room for n elements of `size` bytes, keeping the first `keep`, for a record that
// replaces its buffers (the `replaces=` annotation): a buffer that objects point to, or that the
// record may not release (Replacing::mayRelease), stays where it is for them (retired, or left to
// the process) and a new one takes its place; any other is resized in place. False when the memory
// cannot be had (*buffer unchanged).
bool regrowBuffer(void **buffer, std::size_t n, std::size_t size, std::size_t keep, bool mayRelease);

// regrowBuffer with the library's fatal "Cannot allocate memory space" reported for `function`.
template <typename T, typename R>
void regrow(const Replacing<R> &self, T **buffer, std::size_t n, const char *function, std::size_t keep = 0) {
    void *p = *buffer;
    if (!regrowBuffer(&p, n, sizeof(T), keep, self.mayRelease())) vekError("Cannot allocate memory space", function);
    *buffer = static_cast<T *>(p);
}

// Whether new values for the image of `holder` (every `stride`-th int of `values`; voxel `at`, when
// not negative, given `value` instead) keep the nodes and the index of the image graph whose index
// image it is in agreement, as the graph's walks need: ValueError "in method '<entry>', the record
// is member 'index' of an image graph, and the values would leave ..." otherwise. Any other image
// passes.
bool indexRefillAgrees(const RecordPointer *holder, const int *values, int stride, long long at, int value,
                       const char *entry);

// The member of an image forest that the record of `holder` is, when the object lives through a
// forest (a view of its map, an image a map setter took over) that holds it as a map or as its
// image: "label", "img", ...; null otherwise. The forest indexes every map and its image by the
// same voxels.
const char *forestMember(const RecordPointer *holder);

// The ValueError of a member assignment that would leave a record the library can use one it cannot
// (ext::vetted): "in method '<entry>', <change> would leave <what> unusable: <why>". Returns false.
bool unusableError(const char *entry, const char *change, const char *what, const char *why);

// The axes of obj when it is a NumPy array, read as they are: nothing is converted or copied, so
// that the sizes an array gives a record are checked before a conversion copies it. Null (with
// *ndim 0) for any other object.
const npy_intp *axesOf(PyObject *obj, int *ndim);

// Whether the sizes an array of `ndim` axes gives a record fit its int fields: each of the `count`
// axes from `first`, and, when `product` names what it counts ("voxels"), their product too.
// OverflowError "<entry>: the array's shape (<sizes>) does not fit an int" (followed by " (<n>
// <product>)" when only the product does not) otherwise: bodies ask it before they copy or allocate
// anything for the array.
bool axesFitInt(const char *entry, const npy_intp *dims, int ndim, int first, int count,
                const char *product = nullptr);

// The items of a list or tuple as they are when a body starts to read them: a tuple that the body
// holds while it reads (a list is copied, a tuple is its own). Python code that an item runs while
// it is read (its `this`, __int__, __float__ or __index__, or the finalizers of a collection that
// an allocation starts) may change, shorten or empty the list meanwhile; the body still reads every
// item it was given, each alive. Empty (false) with an exception set when the copy cannot be made.
class Items {
  public:
    explicit Items(PyObject *sequence)
        : tuple_(PyTuple_Check(sequence) ? Py_NewRef(sequence) : PyList_AsTuple(sequence)) {}
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;
    ~Items() { Py_XDECREF(tuple_); }
    explicit operator bool() const { return tuple_ != nullptr; }
    Py_ssize_t size() const { return PyTuple_GET_SIZE(tuple_); }
    PyObject *operator[](Py_ssize_t i) const { return PyTuple_GET_ITEM(tuple_, i); }

  private:
    PyObject *tuple_;
};

// The int value of obj as Python's int() gives it (TypeError when it has none, OverflowError
// outside a C long).
bool longOf(PyObject *obj, long *out);

// Every item of a list as an integer index in [0, n), for entries that address voxels by index:
// RuntimeError naming the entry when list is not a list, an item is not an int or lies outside.
bool indexList(PyObject *list, long n, std::vector<int> &out, const char *entry);

} // namespace vek::py::ext
