// The small containers and NumPy arrays or Python lists: typed arrays, matrices, histograms,
// colours and colour tables, sets, labelled sets, voxel arrays, file sets and the displacements of
// adjacency relations; matrix and labelled-set operators and the module's constructors from arrays
// and lists.
#include "bridge.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace vek::py::ext {

namespace {

template <typename T>
void copyInto(T *dst, const T *src, std::size_t n) {
    if (n > 0) std::memcpy(dst, src, n * sizeof(T));
}

// ---- Typed arrays -----------------------------------------------------------------------------

// A refill of another length is refused for a record whose length another record relies on.
template <typename R>
bool lengthStays(const Replacing<R> &r, const char *entry, long long n) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%lld elements", n);
    return r.sizeMayChange(entry, "length", amount);
}

template <typename T, typename Arr>
PyObject *arrayAsNumPy(const Arr *arr) {
    return nd::copyOut<T>(arr->val, {static_cast<npy_intp>(arr->n)});
}

// A refill of another length gives the array a new buffer; proxies of the old one keep it.
template <typename T, typename Arr>
PyObject *arrayFromNumPy(const Replacing<Arr> &arr, PyObject *input, const char *entry) {
    nd::Array in = nd::exact<T>(input);
    if (!in) return nullptr;
    if (!in.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (in.ndim() != 1) return raiseRuntime("Input is not a 1D array");
    const npy_intp n = in.dim(0);
    if (n != arr->n && !lengthStays(arr, entry, arr->n)) return nullptr;
    if (n != arr->n) {
        regrow(arr, &arr->val, static_cast<std::size_t>(n), "FromNumpy");
        arr->n = n;
    }
    copyInto(arr->val, in.data<T>(), static_cast<std::size_t>(n));
    return none();
}

template <typename T, typename Arr>
PyObject *createArray(PyObject *input, Arr *(*create)(long), const char *rankText) {
    nd::Array in = nd::exact<T>(input);
    if (!in) return nullptr;
    if (!in.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (in.ndim() != 1) return raiseRuntime(rankText);
    Arr *arr = create(in.dim(0));
    copyInto(arr->val, in.data<T>(), static_cast<std::size_t>(arr->n));
    return owned(arr);
}

// ---- Matrices -----------------------------------------------------------------------------------

template <typename T, typename M>
PyObject *matrixAsNumPy(const M *m) {
    return nd::copyOut<T>(m->val, {m->nrows, m->ncols});
}

// The matrix takes the array's values; it takes a buffer of its own when the shape changes or when
// it does not own its values (a header over a caller's buffer, or a zero-filled record). Proxies
// of the buffers it replaces keep them. A matrix whose shape another record relies on (a data set's
// feature matrix, whose rows its samples are) keeps it, and its values where they are, as
// DataSet.SetData writes them.
template <typename T, typename M>
PyObject *matrixFromNumPy(const Replacing<M> &m, PyObject *input, const char *entry) {
    // Rows and columns are the matrix's int counts, and so is its value count where the matrix
    // keeps it in an int: an array of more is refused before anything is copied or allocated.
    using N = decltype(m->n);
    constexpr bool intCount = std::numeric_limits<N>::max() <= INT_MAX;
    int ndim = 0;
    const npy_intp *given = axesOf(input, &ndim);
    if (given != nullptr && ndim == 2 && !axesFitInt(entry, given, ndim, 0, 2, intCount ? "values" : nullptr)) {
        return nullptr;
    }
    nd::Array in = nd::exact<T>(input);
    if (!in) return nullptr;
    if (!in.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (in.ndim() != 2) return raiseRuntime("Input is not a 2D array");
    const npy_intp rows = in.dim(0), cols = in.dim(1);
    const bool reshaped = rows != m->nrows || cols != m->ncols;
    if (reshaped) {
        char amount[48];
        std::snprintf(amount, sizeof amount, "%d x %d", m->nrows, m->ncols);
        if (!m.sizeMayChange(entry, "shape", amount)) return nullptr;
    }
    bool owns = true;
    if constexpr (requires { m->allocated; }) owns = m->allocated || m.pinned();
    if (reshaped || !owns) {
        T *val = owns ? m->val : nullptr; // values it does not own stay their owner's
        regrow(m, &val, static_cast<std::size_t>(rows * cols), "FromNumpy");
        auto *tbrow = m->tbrow;
        regrow(m, &tbrow, static_cast<std::size_t>(rows), "FromNumpy");
        for (npy_intp r = 0; r < rows; ++r) tbrow[r] = static_cast<std::remove_reference_t<decltype(*tbrow)>>(r * cols);
        m->val = val;
        m->tbrow = tbrow;
        m->nrows = static_cast<int>(rows);
        m->ncols = static_cast<int>(cols);
        m->n = static_cast<N>(rows * cols);
        if constexpr (requires { m->allocated; }) m->allocated = true;
    }
    copyInto(m->val, in.data<T>(), static_cast<std::size_t>(rows * cols));
    return none();
}

// Element-wise sum or difference and product of double matrices, in double precision.
template <typename Op>
PyObject *doubleElementWise(const vekDoubleMatrix *a, const vekDoubleMatrix *b, Op op) {
    if (a->n != b->n) return raiseRuntime("VekMatrices of different lengths");
    if (a->nrows != b->nrows || a->ncols != b->ncols) return raiseRuntime("Matrices must have the same dimensions.");
    vekDoubleMatrix *out = vekCreateDoubleMatrix(a->ncols, a->nrows);
    for (long i = 0; i < a->n; ++i) out->val[i] = op(a->val[i], b->val[i]);
    return owned(out);
}

// ---- Sets ---------------------------------------------------------------------------------------

// Every element of the set must be a voxel index of an image of n voxels.
bool elementsInside(const vekSet *S, long n, const char *entry) {
    for (const vekSet *s = S; s; s = s->next) {
        if (s->elem < 0 || s->elem >= n) return nd::fail("%s: element %d is not a voxel index in [0, %ld)", entry, s->elem, n);
    }
    return true;
}

template <typename T, typename Img>
PyObject *setValues(const vekSet *S, const Img *img, const char *entry) {
    if (!elementsInside(S, img->n, entry)) return nullptr;
    T *data = nullptr;
    PyObject *out = nd::newArray<T>({vekSetSize(S)}, &data);
    if (!out) return nullptr;
    for (const vekSet *s = S; s; s = s->next) *data++ = img->val[s->elem];
    return out;
}

// ---- Voxel arrays -------------------------------------------------------------------------------

PyObject *voxelList(const vekVoxel &v) { return Py_BuildValue("[iii]", v.x, v.y, v.z); }

// x, y and z from a list of exactly three ints; false with an exception otherwise (`message` when it
// is not such a list).
bool coordinatesOf(PyObject *list, int xyz[3], const char *message) {
    if (!PyList_Check(list) || PyList_GET_SIZE(list) != 3) return nd::fail("%s", message);
    // An item's conversion may change the list: the three items are read as they were given.
    const Items items(list);
    if (!items) return false;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        long v;
        if (!longOf(items[i], &v)) return false;
        if (v < INT_MIN || v > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "voxel coordinate does not fit an int");
            return false;
        }
        xyz[i] = static_cast<int>(v);
    }
    return true;
}

bool inside(const vekImage *img, const vekVoxel &v) { return vekValidVoxel(img, v); }

} // namespace

// ---- Typed arrays -------------------------------------------------------------------------------

PyObject *IntArray_AsNumPy(vekIntArray *self) { return arrayAsNumPy<int32_t>(self); }
PyObject *IntArray_FromNumPy(Replacing<vekIntArray> self, PyObject *input) {
    return arrayFromNumPy<int32_t>(self, input, "IntArray_FromNumPy");
}
PyObject *FloatArray_AsNumPy(vekFloatArray *self) { return arrayAsNumPy<float>(self); }
PyObject *FloatArray_FromNumPy(Replacing<vekFloatArray> self, PyObject *input) {
    return arrayFromNumPy<float>(self, input, "FloatArray_FromNumPy");
}
PyObject *DblArray_AsNumPy(vekDblArray *self) { return arrayAsNumPy<double>(self); }
PyObject *DblArray_FromNumPy(Replacing<vekDblArray> self, PyObject *input) {
    return arrayFromNumPy<double>(self, input, "DblArray_FromNumPy");
}

PyObject *CreateIntArrayFromNumPy(PyObject *input) {
    return createArray<int32_t>(input, vekCreateIntArray, "Input Integer Array must be 1-dimensional");
}
PyObject *CreateFloatArrayFromNumPy(PyObject *input) {
    return createArray<float>(input, vekCreateFloatArray, "Input Array must be 1-dimensional");
}
PyObject *CreateDblArrayFromNumPy(PyObject *input) {
    return createArray<double>(input, vekCreateDblArray, "Input Array must be 1-dimensional");
}

// ---- Matrices -----------------------------------------------------------------------------------

PyObject *Matrix___add__(vekMatrix *self, const vekMatrix *m2) {
    if (self->n != m2->n) return raiseRuntime("VekMatrices of different lengths");
    return owned(vekSumMatrices(self, m2));
}

PyObject *Matrix___sub__(vekMatrix *self, const vekMatrix *m2) {
    if (self->n != m2->n) return raiseRuntime("VekMatrices of different lengths");
    return owned(vekSubtractMatrices(self, m2));
}

PyObject *Matrix___mul__(vekMatrix *self, const vekMatrix *m2) {
    if (m2->nrows != self->ncols) return raiseRuntime("Number of M1 columns different from M2 rows");
    return owned(vekMultMatrices(self, m2));
}

PyObject *Matrix_AsNumPy(vekMatrix *self) { return matrixAsNumPy<float>(self); }
PyObject *Matrix_FromNumPy(Replacing<vekMatrix> self, PyObject *input) {
    return matrixFromNumPy<float>(self, input, "Matrix_FromNumPy");
}

PyObject *DoubleMatrix___add__(vekDoubleMatrix *self, const vekDoubleMatrix *m2) {
    return doubleElementWise(self, m2, [](double a, double b) { return a + b; });
}

PyObject *DoubleMatrix___sub__(vekDoubleMatrix *self, const vekDoubleMatrix *m2) {
    return doubleElementWise(self, m2, [](double a, double b) { return a - b; });
}

PyObject *DoubleMatrix___mul__(vekDoubleMatrix *self, const vekDoubleMatrix *m2) {
    if (m2->nrows != self->ncols) return raiseRuntime("Number of M1 columns different from M2 rows");
    vekDoubleMatrix *out = vekCreateDoubleMatrix(m2->ncols, self->nrows);
    // Row r of the product accumulates self(r, k) times row k of m2, walking both row-wise.
    for (int r = 0; r < self->nrows; ++r) {
        double *row = out->val + out->tbrow[r];
        for (int k = 0; k < self->ncols; ++k) {
            const double a = self->val[self->tbrow[r] + k];
            const double *b = m2->val + m2->tbrow[k];
            for (int c = 0; c < m2->ncols; ++c) row[c] += a * b[c];
        }
    }
    return owned(out);
}

PyObject *DoubleMatrix_AsNumPy(vekDoubleMatrix *self) { return matrixAsNumPy<double>(self); }
PyObject *DoubleMatrix_FromNumPy(Replacing<vekDoubleMatrix> self, PyObject *input) {
    return matrixFromNumPy<double>(self, input, "DoubleMatrix_FromNumPy");
}
PyObject *IntMatrix_AsNumPy(vekIntMatrix *self) { return matrixAsNumPy<int32_t>(self); }
PyObject *IntMatrix_FromNumPy(Replacing<vekIntMatrix> self, PyObject *input) {
    return matrixFromNumPy<int32_t>(self, input, "IntMatrix_FromNumPy");
}

// ---- Histograms ---------------------------------------------------------------------------------

PyObject *Hist_AsList(vekHist *self) {
    PyObject *out = PyList_New(self->nbins);
    if (!out) return nullptr;
    for (long i = 0; i < self->nbins; ++i) {
        PyObject *v = PyFloat_FromDouble(self->val[i]);
        if (!v) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, v);
    }
    return out;
}

namespace {

// The histogram takes n bins of new memory with the values; proxies of the old bins keep them. A
// histogram whose length another record relies on keeps it.
PyObject *refillBins(const Replacing<vekHist> &self, const float *values, std::size_t n, const char *entry,
                     const char *function) {
    if (static_cast<long long>(n) != self->nbins && !lengthStays(self, entry, self->nbins)) return nullptr;
    float *bins = nullptr;
    resize(&bins, n, function);
    copyInto(bins, values, n);
    float *old = self->val;
    self->val = bins;
    self->nbins = static_cast<long>(n);
    self.letGo(old, releaseBlock);
    return none();
}

} // namespace

// The items are converted first (their __float__ may change the histogram, or the list: the items
// are those given), then the histogram is read as it is.
PyObject *Hist_FromList(Replacing<vekHist> self, PyObject *list) {
    if (!PyList_Check(list)) return raiseRuntime("Hist_FromList: the bins must be given as a list");
    const Items items(list);
    if (!items) return nullptr;
    std::vector<float> values;
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        const double v = PyFloat_AsDouble(items[i]);
        if (v == -1.0 && PyErr_Occurred()) {
            // What an item's own __float__ raised (an interrupt, say) is the caller's to see.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            return raiseRuntime("Hist_FromList: list item %zd is not a number", i);
        }
        values.push_back(static_cast<float>(v));
    }
    if (!self.again("Hist_FromList")) return nullptr;
    return refillBins(self, values.data(), values.size(), "Hist_FromList", "Hist_FromList");
}

PyObject *Hist_AsNumPy(vekHist *self) { return nd::copyOut<float>(self->val, {static_cast<npy_intp>(self->nbins)}); }

PyObject *Hist_FromNumPy(Replacing<vekHist> self, PyObject *input) {
    nd::Array in = nd::exact<float>(input);
    if (!in || !nd::requireDims(in, 1)) return nullptr;
    // A length the histogram may not take is refused before the array is copied (and again after,
    // as the copy may let another thread change the histogram).
    if (in.dim(0) != self->nbins && !lengthStays(self, "Hist_FromNumPy", self->nbins)) return nullptr;
    // Any memory layout is accepted: a strided array is read through a contiguous copy.
    in = nd::contiguousArray(std::move(in));
    if (!in) return nullptr;
    return refillBins(self, in.data<float>(), static_cast<std::size_t>(in.dim(0)), "Hist_FromNumPy", "FromNumPy");
}

// ---- Colours and colour tables ------------------------------------------------------------------

PyObject *Color___setitem__(vekColor *self, int i, int value) {
    if (i >= 0 && i <= 2) self->val[i] = value; // another index changes nothing
    return none();
}

PyObject *Color_SetValues(vekColor *self, PyObject *tuple) {
    int v[3];
    if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 3) {
        return raiseRuntime("Color_SetValues: expected a tuple of three ints");
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        int overflow = 0;
        const long x = PyLong_Check(item) ? PyLong_AsLongAndOverflow(item, &overflow) : 0;
        if (!PyLong_Check(item) || overflow || x < INT_MIN || x > INT_MAX) {
            return raiseRuntime("Color_SetValues: item %zd is not an int", i);
        }
        v[i] = static_cast<int>(x);
    }
    std::memcpy(self->val, v, sizeof v);
    return none();
}

PyObject *Color_GetValues(vekColor *self) { return Py_BuildValue("(iii)", self->val[0], self->val[1], self->val[2]); }

PyObject *ColorTable_AsNumPy(vekColorTable *self) {
    int32_t *data = nullptr;
    PyObject *out = nd::newArray<int32_t>({self->ncolors, 3}, &data);
    if (!out) return nullptr;
    for (int i = 0; i < self->ncolors; ++i) std::memcpy(data + 3 * i, self->color[i].val, 3 * sizeof(int32_t));
    return out;
}

PyObject *ColorTable___setitem__(vekColorTable *self, int idx, const char *hex) {
    if (idx < 0 || idx >= self->ncolors) return raiseRuntime("Index out of vekColorTable range");
    // The table stores YCbCr; the text is read (and checked) by the library.
    self->color[idx] = vekRGBtoYCbCr(vekHexaColorToRGB(hex), 255);
    return none();
}

PyObject *CreateColorTableFromNumPy(PyObject *input) {
    // The colour count is the table's int: an array of more rows is refused before anything is copied.
    int ndim = 0;
    const npy_intp *given = axesOf(input, &ndim);
    if (given != nullptr && ndim == 2 && !axesFitInt("CreateColorTableFromNumPy", given, ndim, 0, 1)) {
        return nullptr;
    }
    nd::Array in = nd::exact<int32_t>(input);
    if (!in) return nullptr;
    if (!in.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (in.ndim() != 2) return raiseRuntime("Color Numpy Array must have 2 dimensions. Found: %d", in.ndim());
    if (in.dim(1) != 3) {
        return raiseRuntime("Number of Channels in the Color Number Array must have 3. Found: %zd",
                            static_cast<Py_ssize_t>(in.dim(1)));
    }
    // Random colours first (the library's constructor), then every row stored as it is.
    vekColorTable *table = vekCreateColorTable(static_cast<int>(in.dim(0)));
    const int32_t *rows = in.data<int32_t>();
    for (int i = 0; i < table->ncolors; ++i) std::memcpy(table->color[i].val, rows + 3 * i, 3 * sizeof(int32_t));
    return owned(table);
}

// ---- Sets and labelled sets ---------------------------------------------------------------------

PyObject *Set_InsideMask(vekSet *self, const vekImage *mask) {
    if (!elementsInside(self, mask->n, "Set_InsideMask")) return nullptr;
    vekSet *out = nullptr;
    for (const vekSet *s = self; s; s = s->next) {
        if (mask->val[s->elem] != 0) vekInsertSet(&out, s->elem);
    }
    return owned(out);
}

PyObject *Set___add__(vekSet *self, const vekSet *other) { return owned(vekSetConcat(self, other)); }

PyObject *Set_AsVoxelArray(vekSet *self, const vekImage *image) {
    if (!elementsInside(self, image->n, "Set_AsVoxelArray")) return nullptr;
    vekVoxelArray *out = vekCreateVoxelArray(vekSetSize(self));
    vekVoxel *v = out->val;
    for (const vekSet *s = self; s; s = s->next) *v++ = vekGetVoxelCoord(image, s->elem);
    return owned(out);
}

PyObject *Set_AsNumPy(vekSet *self) {
    int32_t *data = nullptr;
    PyObject *out = nd::newArray<int32_t>({vekSetSize(self)}, &data);
    if (!out) return nullptr;
    for (const vekSet *s = self; s; s = s->next) *data++ = s->elem;
    return out;
}

PyObject *Set_AsNumPy(vekSet *self, const vekMImage *mimg) {
    if (!elementsInside(self, static_cast<long>(mimg->n), "Set_AsNumPy")) return nullptr;
    const std::size_t m = mimg->m;
    float *data = nullptr;
    PyObject *out = nd::newArray<float>({vekSetSize(self), static_cast<npy_intp>(m)}, &data);
    if (!out) return nullptr;
    for (const vekSet *s = self; s; s = s->next, data += m) copyInto(data, mimg->val[s->elem], m);
    return out;
}

PyObject *Set_AsNumPy(vekSet *self, const vekFImage *fimg) { return setValues<float>(self, fimg, "Set_AsNumPy"); }
PyObject *Set_AsNumPy(vekSet *self, const vekImage *img) { return setValues<int32_t>(self, img, "Set_AsNumPy"); }

PyObject *Set_CumulativeMean(vekSet *self, const vekMImage *mimg) {
    if (!elementsInside(self, static_cast<long>(mimg->n), "Set_CumulativeMean")) return nullptr;
    const std::size_t m = mimg->m;
    double *rows = nullptr;
    PyObject *out = nd::newArray<double>({vekSetSize(self), static_cast<npy_intp>(m)}, &rows);
    if (!out) return nullptr;
    // Row k is first the running sum of the band vectors of elements 0 to k, then divided by k + 1.
    std::size_t k = 0;
    for (const vekSet *s = self; s; s = s->next, ++k) {
        double *row = rows + k * m;
        const double *previous = k ? row - m : nullptr;
        const float *bands = mimg->val[s->elem];
        for (std::size_t b = 0; b < m; ++b) row[b] = (previous ? previous[b] : 0.0) + bands[b];
    }
    for (std::size_t r = 0; r < k; ++r) {
        for (std::size_t b = 0; b < m; ++b) rows[r * m + b] /= static_cast<double>(r + 1);
    }
    return out;
}

// The elements are those the list held when given: an item's __int__ or __index__ may change it.
PyObject *CreateSetFromList(PyObject *input) {
    if (!PyList_CheckExact(input)) return raiseRuntime("Input \"input\" must be a list.");
    const Items items(input);
    if (!items) return nullptr;
    std::vector<int> elems;
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        long v;
        if (!longOf(items[i], &v)) return nullptr;
        if (v < INT_MIN || v > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "CreateSetFromList: an element does not fit an int");
            return nullptr;
        }
        elems.push_back(static_cast<int>(v));
    }
    vekSet *S = nullptr;
    for (int e : elems) vekInsertSet(&S, e);
    return owned(S);
}

PyObject *CreateLabeledSetFromCoord(PyObject *_index, PyObject *_labels) {
    nd::Array index = nd::exact<int32_t>(_index);
    if (!index) return nullptr;
    nd::Array labels = nd::exact<int32_t>(_labels);
    if (!labels) return nullptr;
    if (index.ndim() != 1 || labels.ndim() != 1) return raiseRuntime("Input must be a 1-dimensional array");
    if (!index.contiguous() || !labels.contiguous()) return raiseRuntime("Inputs array is not contiguous");
    if (index.dim(0) != labels.dim(0)) return raiseRuntime("Inputs must have the same length");
    const int32_t *e = index.data<int32_t>();
    const int32_t *l = labels.data<int32_t>();
    vekLabeledSet *S = nullptr;
    for (npy_intp i = 0; i < index.dim(0); ++i) vekInsertLabeledSet(&S, e[i], l[i]);
    return owned(S);
}

// self in its order, then every node of lset, head first, pushed on the head of the copy.
PyObject *LabeledSet___add__(vekLabeledSet *self, const vekLabeledSet *lset) {
    vekLabeledSet *out = vekCopyOrderedLabeledSet(self);
    auto *other = const_cast<vekLabeledSet *>(lset); // read only
    vekConcatLabeledSet(&out, &other);
    return owned(out);
}

// self in its order without, for every node of lset, the first node of the same element (an
// element that is not there removes nothing).
PyObject *LabeledSet___sub__(vekLabeledSet *self, const vekLabeledSet *lset) {
    vekLabeledSet *out = vekCopyOrderedLabeledSet(self);
    auto *other = const_cast<vekLabeledSet *>(lset); // read only
    vekRemoveSubsetLabeledSet(&out, &other);
    return owned(out);
}

// Element to label, visiting the nodes from the head: of two nodes of one element, the one nearer
// the tail wins.
PyObject *LabeledSet_AsDict(vekLabeledSet *self) {
    PyObject *out = PyDict_New();
    for (const vekLabeledSet *s = self; out != nullptr && s != nullptr; s = s->next) {
        PyObject *key = PyLong_FromLong(s->elem);
        PyObject *value = PyLong_FromLong(s->label);
        const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(out, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!ok) Py_CLEAR(out);
    }
    return out;
}

PyObject *LabeledSet_Print(vekLabeledSet *self) {
    for (const vekLabeledSet *s = self; s != nullptr; s = s->next) std::printf("%d, %d\n", s->elem, s->label);
    // The lines reach standard output before anything the interpreter prints afterwards.
    std::fflush(stdout);
    return none();
}

// ---- Voxel arrays -------------------------------------------------------------------------------

PyObject *VoxelArray_AsList(vekVoxelArray *self) {
    PyObject *out = PyList_New(self->n);
    if (!out) return nullptr;
    for (long i = 0; i < self->n; ++i) {
        PyObject *v = voxelList(self->val[i]);
        if (!v) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, v);
    }
    return out;
}

PyObject *VoxelArray___add__(vekVoxelArray *self, const vekVoxelArray *other) {
    vekVoxelArray *out = vekCreateVoxelArray(self->n + other->n);
    copyInto(out->val, self->val, static_cast<std::size_t>(self->n));
    copyInto(out->val + self->n, other->val, static_cast<std::size_t>(other->n));
    return owned(out);
}

PyObject *VoxelArray___getitem__(vekVoxelArray *self, int index) {
    if (index < 0 || index >= self->n) return raiseRuntime("Index %d, out of range [0, %ld)\n", index, self->n);
    return voxelList(self->val[index]);
}

// The coordinates first (their conversion may change the array), then the array as it is now.
PyObject *VoxelArray___setitem__(Rereading<vekVoxelArray> self, int index, PyObject *list) {
    int xyz[3];
    if (!coordinatesOf(list, xyz, "Expected a list of three ints [x, y, z]")) return nullptr;
    if (!self.again("VoxelArray___setitem__") || !usable(self.record, "VoxelArray")) return nullptr;
    vekVoxelArray *a = self.record;
    if (index < 0 || index >= a->n) return raiseRuntime("Index %d, out of range [0, %ld)\n", index, a->n);
    a->val[index].x = xyz[0];
    a->val[index].y = xyz[1];
    a->val[index].z = xyz[2];
    return borrowed(a);
}

PyObject *VoxelArray___len__(vekVoxelArray *self) { return PyLong_FromLong(self->n); }

PyObject *VoxelArray_Insert(Replacing<vekVoxelArray> self, int index, PyObject *list) {
    int xyz[3];
    if (!coordinatesOf(list, xyz, "Expected PyList")) return nullptr;
    if (!self.again("VoxelArray_Insert") || !usable(self.record, "VoxelArray")) return nullptr;
    if (index < 0 || index > self->n) return raiseRuntime("Index out of range");
    if (!lengthStays(self, "VoxelArray_Insert", self->n)) return nullptr;
    // Voxels read before (proxies of the old buffer) keep it, with their values.
    void *grown = self->val;
    const auto n = static_cast<std::size_t>(self->n);
    if (!regrowBuffer(&grown, n + 1, sizeof(vekVoxel), n, self.mayRelease())) {
        return raiseRuntime("Could not allocate more memory");
    }
    self->val = static_cast<vekVoxel *>(grown);
    std::memmove(self->val + index + 1, self->val + index, static_cast<std::size_t>(self->n - index) * sizeof(vekVoxel));
    self->val[index] = vekVoxel{xyz[0], xyz[1], xyz[2], 0};
    self->n += 1;
    return borrowed(self.record);
}

PyObject *VoxelArray_Remove(vekVoxelArray *self, int index) {
    if (index < 0 || index >= self->n) return raiseRuntime("Index out of range");
    std::memmove(self->val + index, self->val + index + 1, static_cast<std::size_t>(self->n - index - 1) * sizeof(vekVoxel));
    self->n -= 1;
    return borrowed(self);
}

PyObject *VoxelArray_AsNumPy(vekVoxelArray *self, const vekMImage *mimg, const vekAdjRel *A) {
    for (long i = 0; i < self->n; ++i) {
        const vekVoxel &v = self->val[i];
        if (!vekMValidVoxel(mimg, v)) {
            return raiseRuntime("Voxel (%d, %d, %d), on index %d is not valid for this vekMImage", v.x, v.y, v.z,
                                static_cast<int>(i));
        }
    }
    const std::size_t m = mimg->m, width = static_cast<std::size_t>(A->n) * m;
    double *rows = nullptr;
    PyObject *out = nd::newArray<double>({static_cast<npy_intp>(self->n), static_cast<npy_intp>(width)}, &rows);
    if (!out) return nullptr;
    for (long i = 0; i < self->n; ++i) {
        const vekVoxel v = self->val[i];
        double *row = rows + static_cast<std::size_t>(i) * width;
        // A neighbour outside the domain repeats the features of the last inside one (v itself at
        // first).
        int p = vekMGetVoxelIndex(mimg, v);
        for (int k = 0; k < A->n; ++k) {
            const vekVoxel u = vekGetAdjacentVoxel(A, v, k);
            if (vekMValidVoxel(mimg, u)) p = vekMGetVoxelIndex(mimg, u);
            const float *bands = mimg->val[p];
            for (std::size_t b = 0; b < m; ++b) row[static_cast<std::size_t>(k) * m + b] = bands[b];
        }
    }
    return out;
}

PyObject *VoxelArray_AsSet(vekVoxelArray *self, const vekImage *image) {
    for (long i = 0; i < self->n; ++i) {
        const vekVoxel &v = self->val[i];
        if (!inside(image, v)) {
            return raiseRuntime("VoxelArray_AsSet: voxel (%d, %d, %d) at index %ld is outside the image", v.x, v.y, v.z, i);
        }
    }
    vekSet *out = nullptr;
    for (long i = 0; i < self->n; ++i) vekInsertSet(&out, vekGetVoxelIndex(image, self->val[i]));
    return owned(out);
}

PyObject *CreateVoxelArrayFromNumPy(PyObject *input) {
    nd::Array in = nd::converted<int64_t>(input);
    if (!in) return nullptr;
    if (!in.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (in.ndim() != 2) return raiseRuntime("Voxel Numpy Array must have 2 dimensions, %d found.", in.ndim());
    const npy_intp k = in.dim(1);
    if (k < 1 || k > 3) {
        return raiseRuntime("Voxel Numpy Array must have length between (1, 3) on its second dimension, %zd found.",
                            static_cast<Py_ssize_t>(k));
    }
    vekVoxelArray *out = vekCreateVoxelArray(in.dim(0));
    const int64_t *rows = in.data<int64_t>();
    for (long i = 0; i < out->n; ++i) {
        const int64_t *row = rows + i * k;
        out->val[i].x = static_cast<int>(row[0]);
        if (k > 1) out->val[i].y = static_cast<int>(row[1]);
        if (k > 2) out->val[i].z = static_cast<int>(row[2]);
    }
    return owned(out);
}

// ---- File sets and adjacency relations ----------------------------------------------------------

PyObject *FileSet_GetPaths(vekFileSet *self) {
    const long n = self ? self->n : 0;
    PyObject *out = PyList_New(n);
    if (!out) return nullptr;
    for (long i = 0; i < n; ++i) {
        const vekFile *f = self->files[i];
        PyObject *path = f ? fromText(f->path, false) : none();
        if (!path) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, path);
    }
    return out;
}

PyObject *AdjRel___getitem__(vekAdjRel *self, int i) {
    if (i < 0 || i >= self->n) return raiseIndex("Displacement %d out of range [0, %d)", i, self->n);
    return Py_BuildValue("(iii)", self->dx[i], self->dy[i], self->dz[i]);
}

} // namespace vek::py::ext
