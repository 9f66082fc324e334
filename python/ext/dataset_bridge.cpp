// Data sets and NumPy arrays: per-sample fields and the feature matrix copied out to new arrays and
// in from arrays, reference data as Python lists, copies of the feature-space parameters, a data set
// made from a feature array, and the default distance as a function value.
//
// Every check runs before the data set changes: a setter that raises leaves it as it was.
#include "bridge.hpp"

#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vek::py::ext {

namespace {

// The largest true label (group) of the samples, stored in the data set. A set without samples has
// none: 0, where the library's counter refuses an empty set.
void recountClasses(vekDataSet *Z) {
    if (Z->nsamples > 0) {
        vekCountNumberOfClassesDataSet(Z);
    } else {
        Z->nclasses = 0;
    }
}

void recountGroups(vekDataSet *Z) {
    if (Z->nsamples > 0) {
        vekCountNumberOfGroupsDataSet(Z);
    } else {
        Z->ngroups = 0;
    }
}

// ---- Per-sample fields ----------------------------------------------------------------------------

// A new array of one element per sample, element i read from sample[i].
template <typename T, typename Field>
PyObject *sampleArray(const vekDataSet *Z, Field field) {
    T *data = nullptr;
    PyObject *out = nd::newArray<T>({Z->nsamples}, &data);
    if (out == nullptr) return nullptr;
    for (int i = 0; i < Z->nsamples; i++) data[i] = field(Z->sample[i]);
    return out;
}

// The length check shared by the setters of per-sample fields.
bool oneValuePerSample(const nd::Array &a, const vekDataSet *Z) {
    if (a.ndim() != 1) return nd::fail("Numpy array should be 1-dimensional. Found: %d dimensions", a.ndim());
    if (a.dim(0) != Z->nsamples) {
        return nd::fail("Numpy array size is different from the number of samples of the Dataset. %zd != %d",
                        static_cast<Py_ssize_t>(a.dim(0)), Z->nsamples);
    }
    return true;
}

// True labels are 0 (unlabelled) or a class from 1: false with RuntimeError set at the first
// negative one of the n labels.
bool nonNegativeTrueLabels(const int32_t *v, npy_intp n) {
    for (npy_intp i = 0; i < n; i++) {
        if (v[i] < 0) {
            raiseRuntime("True labels must not be negative: %d at index %zd", v[i], static_cast<Py_ssize_t>(i));
            return false;
        }
    }
    return true;
}

// An int32 array of one value per sample stored by `store(sample, value)`, then the count that
// depends on the field recounted (`recount`, when there is one); None changes nothing. Any memory
// layout is read in C order (a strided or byte-swapped array through a native copy). With
// `trueLabels`, negative values are refused before any is stored.
// The array is copied first: NumPy may let another thread in meanwhile, which may change the data set.
template <typename Store>
PyObject *setSampleInts(vekDataSet *Z, PyObject *input, Store store, void (*recount)(vekDataSet *) = nullptr,
                        bool trueLabels = false) {
    if (input == Py_None) return none();
    nd::Array a = nd::ifArrayOf<int32_t>(input);
    if (!a) return raiseRuntime("Numpy array must be INT32");
    // An array of another length is refused before it is copied, and the length checked again on
    // the copy, as the data set may have changed meanwhile.
    if (!oneValuePerSample(a, Z)) return nullptr;
    a = nd::contiguousArray(std::move(a));
    if (!a || !oneValuePerSample(a, Z)) return nullptr;
    const int32_t *v = a.data<int32_t>();
    if (trueLabels && !nonNegativeTrueLabels(v, Z->nsamples)) return nullptr;
    for (int i = 0; i < Z->nsamples; i++) store(Z->sample[i], v[i]);
    if (recount != nullptr) recount(Z);
    return none();
}

// ---- Reference data -------------------------------------------------------------------------------

// Strings read from a Python list of rows, kept alive until the reference data is built.
class Cells {
  public:
    Cells() = default;
    Cells(const Cells &) = delete;
    Cells &operator=(const Cells &) = delete;
    ~Cells() {
        for (PyObject *b : bytes_) Py_DECREF(b);
    }
    // An item as a plain ASCII string (the rule for file names): TypeError for a non-str, the
    // interpreter's UnicodeEncodeError outside ASCII, ValueError for an embedded null character
    // (the text after it would be lost). Null with the exception set on failure.
    const char *add(PyObject *item) {
        if (!PyUnicode_Check(item)) {
            argError(PyExc_TypeError, {"DataSet_SetRefData", 2, "char const *"});
            return nullptr;
        }
        PyObject *b = PyUnicode_AsEncodedString(item, "ascii", "strict");
        if (b == nullptr) return nullptr;
        bytes_.push_back(b);
        if (std::strlen(PyBytes_AS_STRING(b)) != static_cast<std::size_t>(PyBytes_GET_SIZE(b))) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return nullptr;
        }
        strings_.push_back(PyBytes_AS_STRING(b));
        return strings_.back();
    }
    const char *operator[](std::size_t i) const { return strings_[i]; }
    std::size_t length(std::size_t i) const { return static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_[i])); }

  private:
    std::vector<PyObject *> bytes_;
    std::vector<const char *> strings_;
};

// A list of `n` items, item i made by `make(i)` (null with an exception set on failure).
template <typename Make>
PyObject *listOf(Py_ssize_t n, Make make) {
    PyObject *out = PyList_New(n);
    if (out == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = make(i);
        if (item == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, item);
    }
    return out;
}

PyObject *textOrNone(const char *s) { return s != nullptr ? fromText(const_cast<char *>(s), false) : none(); }

// Reference data let go of by SetRefData, released by its kind (count carries the kind).
void releaseRefData(void *data, Py_ssize_t kind) {
    vekDataSet holder{};
    holder.ref_data = data;
    holder.ref_data_type = static_cast<vekRefDataType>(kind);
    vekDestroyRefData(&holder);
}

} // namespace

// ---- Matrices given to the members data and projection ---------------------------------------------

// `Z.data = M`: sample i's features become row i of M, which must hold nsamples rows of nfeats
// values (SetData's message otherwise), and the set's room for samples becomes M's rows (growing
// the set reallocates the matrix). None leaves the samples' vectors where they are: the matrix
// they lie in is never released by the assignment. A set without sample records (`Z.sample = None`)
// has no vectors to point.
bool followData(vekDataSet *self, vekMatrix *M) {
    if (M == nullptr) return true;
    if (M->nrows != self->nsamples || M->ncols != self->nfeats) {
        return nd::fail("Input must be the same size as the previously set data");
    }
    if (!usable(M, "Matrix")) return false;
    if (self->nfeats > 0 && self->sample != nullptr) {
        for (int i = 0; i < self->nsamples; i++) self->sample[i].feat = M->val + static_cast<long>(i) * M->ncols;
    }
    self->capacity = self->nsamples;
    return true;
}

// `Z.projection = P`: sample i's projection becomes row i of P, which must hold a row per sample.
bool followProjection(vekDataSet *self, vekDoubleMatrix *P) {
    if (P == nullptr) return true;
    if (P->nrows != self->nsamples) {
        return nd::fail("DataSet_projection_set: the matrix has %d rows for %d samples", P->nrows, self->nsamples);
    }
    if (!usable(P, "DoubleMatrix")) return false;
    if (P->ncols > 0 && self->sample != nullptr) {
        for (int i = 0; i < self->nsamples; i++) self->sample[i].projection = P->val + static_cast<long>(i) * P->ncols;
    }
    return true;
}

// A sample of a data set (one its samples' view reaches, or that it took over) whose projection lies
// in the data set's projection matrix points to a row of it: it holds the matrix's columns, as far as
// the matrix reaches. The length of any other vector is unknown.
Py_ssize_t projectionRow(const RecordPointer *holder, const vekSample *sample) {
    if (holder == nullptr || holder->ptr != sample || holder->owner == nullptr || sample->projection == nullptr) {
        return -1;
    }
    const auto *owner = reinterpret_cast<const RecordPointer *>(holder->owner);
    if (owner->ty != descriptor(static_cast<const vekDataSet *>(nullptr)) || owner->ptr == nullptr) return -1;
    const auto *Z = static_cast<const vekDataSet *>(owner->ptr);
    const vekDoubleMatrix *P = Z->projection;
    if (Z->sample != sample || P == nullptr || P->val == nullptr || P->n <= 0 || P->ncols <= 0) return -1;
    if (sample->projection < P->val || sample->projection >= P->val + P->n) return -1;
    return std::min<Py_ssize_t>(P->ncols, P->val + P->n - sample->projection);
}

// ---- Reading -------------------------------------------------------------------------------------

// The first nsamples x nfeats values of the feature matrix, from the start of its buffer.
PyObject *DataSet_GetData(vekDataSet *self) {
    const vekMatrix *M = self->data;
    if (M == nullptr) return none();
    const long long count = static_cast<long long>(self->nsamples) * self->nfeats;
    if (count > 0 && (M->val == nullptr || M->n < count)) {
        return raiseRuntime("DataSet_GetData: the feature matrix holds %lld values, fewer than %d samples of %d features",
                            M->val == nullptr ? 0LL : static_cast<long long>(M->n), self->nsamples, self->nfeats);
    }
    return nd::copyOut<float>(M->val, {self->nsamples, self->nfeats});
}

PyObject *DataSet_GetProjection(vekDataSet *self) {
    const vekDoubleMatrix *P = self->projection;
    return P != nullptr ? nd::copyOut<double>(P->val, {P->nrows, P->ncols}) : none();
}

PyObject *DataSet_GetAlphas(vekDataSet *self) {
    return self->alpha != nullptr ? nd::copyOut<float>(self->alpha, {self->nfeats}) : none();
}

PyObject *DataSet_GetTrueLabels(vekDataSet *self) {
    return sampleArray<int32_t>(self, [](const vekSample &s) { return s.truelabel; });
}

PyObject *DataSet_GetLabels(vekDataSet *self) {
    return sampleArray<int32_t>(self, [](const vekSample &s) { return s.label; });
}

PyObject *DataSet_GetIds(vekDataSet *self) {
    return sampleArray<int32_t>(self, [](const vekSample &s) { return s.id; });
}

PyObject *DataSet_GetGroups(vekDataSet *self) {
    return sampleArray<int32_t>(self, [](const vekSample &s) { return s.group; });
}

PyObject *DataSet_GetStatus(vekDataSet *self) {
    return sampleArray<uint32_t>(self, [](const vekSample &s) { return s.status; });
}

PyObject *DataSet_GetWeights(vekDataSet *self) {
    return sampleArray<float>(self, [](const vekSample &s) { return s.weight; });
}

PyObject *DataSet_GetIsSupervised(vekDataSet *self) {
    return sampleArray<bool>(self, [](const vekSample &s) { return s.isSupervised; });
}

PyObject *DataSet_GetIsLabelPropagated(vekDataSet *self) {
    return sampleArray<bool>(self, [](const vekSample &s) { return s.isLabelPropagated; });
}

// A file set as its paths (entry i of nsamples; None where the set has no file i), a table as its
// rows of cells; any other reference data, or none, as an empty list.
PyObject *DataSet_GetRefData(vekDataSet *self) {
    if (self->ref_data == nullptr) return PyList_New(0);
    if (self->ref_data_type == VEK_REF_DATA_FILESET) {
        const auto *fs = static_cast<const vekFileSet *>(self->ref_data);
        return listOf(self->nsamples, [fs](Py_ssize_t i) {
            const vekFile *f = i < fs->n && fs->files != nullptr ? fs->files[i] : nullptr;
            return textOrNone(f != nullptr ? f->path : nullptr);
        });
    }
    if (self->ref_data_type == VEK_REF_DATA_CSV) {
        const auto *csv = static_cast<const vekCSV *>(self->ref_data);
        return listOf(csv->nrows, [csv](Py_ssize_t r) {
            return listOf(csv->ncols, [csv, r](Py_ssize_t c) { return textOrNone(csv->data[r][c]); });
        });
    }
    return PyList_New(0);
}

// ---- Writing -------------------------------------------------------------------------------------

PyObject *DataSet_SetTrueLabels(vekDataSet *self, PyObject *in_npy) {
    return setSampleInts(self, in_npy, [](vekSample &s, int32_t v) { s.truelabel = v; }, recountClasses, true);
}

// The classes counted are the true labels': the assigned labels do not enter the count.
PyObject *DataSet_SetLabels(vekDataSet *self, PyObject *in_npy) {
    return setSampleInts(self, in_npy, [](vekSample &s, int32_t v) { s.label = v; }, recountClasses);
}

PyObject *DataSet_SetId(vekDataSet *self, PyObject *in_npy) {
    return setSampleInts(self, in_npy, [](vekSample &s, int32_t v) { s.id = v; });
}

PyObject *DataSet_SetGroups(vekDataSet *self, PyObject *in_npy) {
    return setSampleInts(self, in_npy, [](vekSample &s, int32_t v) { s.group = v; }, recountGroups);
}

// The bits are stored as given; the number of training samples is not recounted.
PyObject *DataSet_SetStatus(vekDataSet *self, PyObject *in_npy) {
    return setSampleInts(self, in_npy, [](vekSample &s, int32_t v) { s.status = static_cast<unsigned int>(v); });
}

PyObject *DataSet_SetWeight(vekDataSet *self, PyObject *input) {
    nd::Array a = nd::exact<float>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (!oneValuePerSample(a, self)) return nullptr;
    const float *v = a.data<float>();
    for (int i = 0; i < self->nsamples; i++) self->sample[i].weight = v[i];
    return none();
}

// Row i becomes sample i's features (which normally lie in the feature matrix, so the matrix
// changes with them).
PyObject *DataSet_SetData(vekDataSet *self, PyObject *input) {
    nd::Array a = nd::exact<float>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (a.ndim() != 2) return raiseRuntime("Input must be a 2-D numpy array");
    if (a.dim(0) != self->nsamples || a.dim(1) != self->nfeats) {
        return raiseRuntime("Input must be the same size as the previously set data");
    }
    const std::size_t width = static_cast<std::size_t>(self->nfeats);
    if (width > 0) {
        for (int i = 0; i < self->nsamples; i++) {
            if (self->sample[i].feat == nullptr) {
                return raiseRuntime("DataSet_SetData: sample %d has no feature vector to write into", i);
            }
        }
    }
    const float *rows = a.data<float>();
    if (float *block = const_cast<float *>(vek::detail::contiguousFeatures(self)); block != nullptr) {
        if (width > 0) std::memcpy(block, rows, static_cast<std::size_t>(self->nsamples) * width * sizeof(float));
    } else if (width > 0) {
        for (int i = 0; i < self->nsamples; i++) std::memcpy(self->sample[i].feat, rows + i * width, width * sizeof(float));
    }
    return none();
}

// One-column rows make a file set (one file per sample, the path taken literally), wider rows a
// table of as many columns as the first row has. Every row is read before the data set changes;
// then its previous reference data is released and sample i's id becomes i.
PyObject *DataSet_SetRefData(Replacing<vekDataSet> self, PyObject *list) {
    if (!PyList_CheckExact(list)) return raiseRuntime("Input \"list\" must be a list.");
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n != self->nsamples) {
        return raiseRuntime("Size of the reference data (list of paths) is != from the number of samples: %ld != %ld",
                            static_cast<long>(n), static_cast<long>(self->nsamples));
    }
    if (n == 0 || !PyList_CheckExact(PyList_GET_ITEM(list, 0))) return raiseRuntime("Input \"item0\" must be a list.");
    const Py_ssize_t ncols = PyList_GET_SIZE(PyList_GET_ITEM(list, 0));
    const bool files = ncols == 1;
    Cells cells;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *row = PyList_GET_ITEM(list, i);
        if (!PyList_CheckExact(row)) return raiseRuntime("Input \"row\" must be a list.");
        if (PyList_GET_SIZE(row) < ncols) {
            return raiseRuntime("Row %zd of the reference data has %zd strings, fewer than the first row's %zd", i,
                                PyList_GET_SIZE(row), ncols);
        }
        for (Py_ssize_t j = 0; j < ncols; j++) {
            const char *text = cells.add(PyList_GET_ITEM(row, j));
            if (text == nullptr) return nullptr;
            // A table cell holds VEK_STR_DEFAULT_SIZE bytes with its terminating zero.
            if (!files && cells.length(static_cast<std::size_t>(i * ncols + j)) >= VEK_STR_DEFAULT_SIZE) {
                return raiseRuntime("Cell (%zd, %zd) of the reference data is longer than %d characters", i, j,
                                    VEK_STR_DEFAULT_SIZE - 1);
            }
        }
    }
    void *data = nullptr;
    if (files) {
        vekFileSet *fs = vekCreateFileSet(n);
        for (Py_ssize_t i = 0; i < n; i++) fs->files[i] = vekCreateFile("%s", cells[static_cast<std::size_t>(i)]);
        data = fs;
    } else {
        vekCSV *csv = vekCreateCSV(n, ncols);
        for (Py_ssize_t i = 0; i < n; i++) {
            for (Py_ssize_t j = 0; j < ncols; j++) {
                const std::size_t k = static_cast<std::size_t>(i * ncols + j);
                std::memcpy(csv->data[i][j], cells[k], cells.length(k) + 1);
            }
        }
        data = csv;
    }
    void *old = self->ref_data;
    const vekRefDataType oldKind = self->ref_data_type;
    self->ref_data = data;
    self->ref_data_type = files ? VEK_REF_DATA_FILESET : VEK_REF_DATA_CSV;
    self.letGo(old, releaseRefData, oldKind);
    vekSetDataSetIDsincrementally(self.record);
    return none();
}

// Voxel s gives sample s its group (plus 1 with increment) when the image has one voxel per
// sample; otherwise nothing changes.
PyObject *DataSet_SetGroupsFromImage(vekDataSet *self, const vekImage *img, bool increment) {
    if (img->n != self->nsamples) return none();
    const int add = increment ? 1 : 0;
    for (int s = 0; s < self->nsamples; s++) self->sample[s].group = img->val[s] + add;
    recountGroups(self);
    return none();
}

PyObject *DataSet_SetNClasses(vekDataSet *self, int n) {
    self->nclasses = n;
    return none();
}

PyObject *DataSet_SetNTrainSamples(vekDataSet *self, int n) {
    self->ntrainsamples = n;
    return none();
}

// ---- Feature-space parameters, held by value in the data set -----------------------------------------

// The member reads and writes as deep copies: a data set and a copy never share an array.
void copyFeatSpaceParam(const vekFeatSpaceParam *from, vekFeatSpaceParam *to) {
    *to = vek::detail::copyFeatSpaceParam(*from, "DataSet.fsp");
}

void clearFeatSpaceParam(vekFeatSpaceParam *record) { vek::detail::clearFeatSpaceParam(record); }

// ---- Module helpers -------------------------------------------------------------------------------

// A new data set of the array's rows and columns holding its values in C order; true labels, when
// given, one per row.
PyObject *CreateDataSetFromNumPy(PyObject *in_ary, PyObject *in_truelabel) {
    // Samples and features are the data set's int counts: an array of more of either is refused
    // before anything is copied.
    int ndim = 0;
    const npy_intp *given = axesOf(in_ary, &ndim);
    if (given != nullptr && ndim == 2 && !axesFitInt("CreateDataSetFromNumPy", given, ndim, 0, 2)) {
        return nullptr;
    }
    nd::Array feats = nd::exact<float>(in_ary);
    if (!feats) return nullptr;
    nd::Array labels;
    if (in_truelabel != Py_None) {
        labels = nd::exact<int32_t>(in_truelabel);
        if (!labels) return nullptr;
    }
    if (feats.ndim() != 2) return raiseRuntime("Feature Matrix (data) must be 2-dimensional");
    const npy_intp rows = feats.dim(0), cols = feats.dim(1);
    if (labels) {
        if (labels.ndim() != 1) return raiseRuntime("True Label Array (truelabel) must be 1-dimensional");
        if (labels.dim(0) != rows) {
            return raiseRuntime("Different dimensions for Feature Matrix rows and True Label size: %ld != %ld",
                                static_cast<long>(rows), static_cast<long>(labels.dim(0)));
        }
        labels = nd::contiguousArray(std::move(labels));
        if (!labels) return nullptr;
        if (!nonNegativeTrueLabels(labels.data<int32_t>(), rows)) return nullptr;
    }
    feats = nd::contiguousArray(std::move(feats));
    if (!feats) return nullptr;
    vekDataSet *Z = vekCreateDataSet(static_cast<int>(rows), static_cast<int>(cols));
    if (labels) {
        const int32_t *truelabel = labels.data<int32_t>();
        vekSample *sample = Z->sample;
        const int n = Z->nsamples;
        const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int i = 0; i < n; i++) sample[i].truelabel = truelabel[i];
        recountClasses(Z);
    }
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (count > 0) std::memcpy(Z->data->val, feats.data<float>(), count * sizeof(float));
    return owned(Z);
}

PyObject *WeightedL2NormPtr() {
    // A function is never owned by the object that carries it.
    return fromRecord(reinterpret_cast<void *>(&vekDistance1), gen::gModuleTypes[gen::T_p_f_p_float_p_float_p_float_int__float],
                      false);
}

} // namespace vek::py::ext
