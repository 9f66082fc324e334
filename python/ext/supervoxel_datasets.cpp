// Supervoxel feature data sets: the library hands out an array of data-set pointers (entry 0 and
// the entries of absent labels null) that the caller owns together with its data sets. Python gets
// a list instead, None for a null entry and every data set in a proxy that owns it, so that each
// data set has exactly one owner and the array itself never reaches Python. The functions that take
// such an array take a list of data sets and None.
#include "bridge.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vek::py::ext {

namespace {

// The list for an array of n entries; the array is freed and its data sets belong to the list.
PyObject *dataSetList(vekDataSet **Zarr, int n) {
    PyObject *out = PyList_New(n);
    if (out == nullptr) {
        vekDestroyDataSetArray(&Zarr, n, true);
        return nullptr;
    }
    for (int l = 0; l < n; l++) {
        vekDataSet *Z = Zarr[l];
        Zarr[l] = nullptr;
        PyObject *item = Z != nullptr ? owned(Z) : none();
        if (item == nullptr) {
            // The proxy could not be made: what is not in the list yet is released here.
            if (Z != nullptr) vekDestroyDataSet(&Z);
            vekDestroyDataSetArray(&Zarr, n, true);
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, l, item);
    }
    std::free(Zarr);
    return out;
}

// The array form of a list (or tuple) of data sets and None, for the entries 0..n_supervoxels that
// the library reads: TypeError for another item, IndexError when the list is shorter, ValueError for
// a data set listed twice (the library changes the entries in parallel, one worker per entry). An
// item's `this` may run Python code, which may change the list or release a data set read before:
// the items are read from the list as it was given (Items), and each data set is held in `taken`
// until the caller is done.
bool dataSetArray(PyObject *list, int n_supervoxels, std::vector<vekDataSet *> &out, std::vector<PtrArg> &taken,
                  const char *entry) {
    if (!PyList_Check(list) && !PyTuple_Check(list)) {
        PyErr_Format(PyExc_TypeError, "in method '%s', argument 1 of type 'list of DataSet'", entry);
        return false;
    }
    const Items items(list);
    if (!items) return false;
    const Py_ssize_t n = items.size();
    if (n_supervoxels >= 0 && static_cast<Py_ssize_t>(n_supervoxels) >= n) {
        PyErr_Format(PyExc_IndexError, "%s: %d supervoxels need %d entries, the list has %zd", entry,
                     n_supervoxels, n_supervoxels + 1, n);
        return false;
    }
    out.assign(static_cast<std::size_t>(n), nullptr);
    taken.resize(static_cast<std::size_t>(n));
    TypeInfo *const ty = descriptor(static_cast<const vekDataSet *>(nullptr));
    for (Py_ssize_t i = 0; i < n; i++) {
        PtrArg &arg = taken[static_cast<std::size_t>(i)];
        if (!toPtr(items[i], &arg, ty, {entry, 1, "vekDataSet *"})) return false;
        out[static_cast<std::size_t>(i)] = static_cast<vekDataSet *>(arg.ptr);
    }
    // Checked once every item is taken: converting a later one may run Python code.
    for (vekDataSet *Z : out) {
        if (!usable(Z, "DataSet")) return false;
    }
    std::vector<vekDataSet *> seen;
    for (vekDataSet *Z : out)
        if (Z != nullptr) seen.push_back(Z);
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
        PyErr_Format(PyExc_ValueError, "%s: a DataSet is listed twice", entry);
        return false;
    }
    // A list without entries still makes an array, which the library then does not read.
    if (out.empty()) out.push_back(nullptr);
    return true;
}

// A library array with its length n_svoxels + 1, as a list.
PyObject *result(vekDataSet **Zarr, int n_svoxels) { return dataSetList(Zarr, n_svoxels + 1); }

} // namespace

PyObject *ExtractSupervoxelHistRegErrorsFeats(const vekImage *test_reg_error_mag, const vekImage *test_svoxels_img,
                                              const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr =
        vekExtractSupervoxelHistRegErrorsFeats(test_reg_error_mag, test_svoxels_img, train_set, n_bins, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelAttentionMapFeats(const vekImage *test_attention_map, const vekImage *test_svoxels_img,
                                             const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr =
        vekExtractSupervoxelAttentionMapFeats(test_attention_map, test_svoxels_img, train_set, n_bins, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelBICFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                    const vekFileSet *train_set, int n_bins_per_channel, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelBICFeats(test_img, test_svoxels_img, train_set, n_bins_per_channel, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelLBPFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                    const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelLBPFeats(test_img, test_svoxels_img, train_set, n_bins, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelVLBPFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                     const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelVLBPFeats(test_img, test_svoxels_img, train_set, n_bins, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelTextureFeats(const vekImage *test_img, const vekImage *test_attention_map,
                                        const vekImage *test_svoxels_img, const vekFileSet *train_set,
                                        const vekFileSet *train_attention_map_set, int n_bins, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelTextureFeats(test_img, test_attention_map, test_svoxels_img, train_set,
                                                         train_attention_map_set, n_bins, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelBandHistFeats(const vekMImage *test_filt_img, const vekImage *test_svoxels_img,
                                         const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelBandHistFeats(test_filt_img, test_svoxels_img, train_set, n_bins, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelHAAFeats(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                    const vekFileSet *train_set, int n_bins, const vekImage *normal_asym_map,
                                    int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr =
        vekExtractSupervoxelHAAFeats(test_img, test_sym_svoxels, train_set, n_bins, normal_asym_map, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelBICAsymmFeats(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                         const vekFileSet *train_set, int n_bins_per_channel,
                                         const vekImage *normal_asym_map, int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelBICAsymmFeats(test_img, test_sym_svoxels, train_set, n_bins_per_channel,
                                                          normal_asym_map, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *ExtractSupervoxelHistRegErrorsFeatsDilation(const vekImage *test_img, const vekImage *test_svoxels_img,
                                                      const vekFileSet *train_set, const vekImage *template_img,
                                                      int n_bins, float radius, const vekImage *bias,
                                                      int *n_svoxels_out) {
    int n = 0;
    vekDataSet **Zarr = vekExtractSupervoxelHistRegErrorsFeatsDilation(test_img, test_svoxels_img, train_set,
                                                                       template_img, n_bins, radius, bias, &n);
    if (n_svoxels_out != nullptr) *n_svoxels_out = n;
    return result(Zarr, n);
}

PyObject *BuildRefDataSupervoxelDataSets(PyObject *Zarr, int n_supervoxels, const char *test_img_path,
                                         const char *test_supervoxels_path, const vekFileSet *train_set) {
    std::vector<vekDataSet *> array;
    std::vector<PtrArg> taken;
    if (!dataSetArray(Zarr, n_supervoxels, array, taken, "BuildRefDataSupervoxelDataSets")) return nullptr;
    // The library replaces (and releases) each data set's reference data: what frees= does for a
    // record argument, for the records of the list.
    const auto held = [&array](std::size_t i) {
        Held h;
        if (array[i] != nullptr) h.record = {array[i]->ref_data, -1};
        return h;
    };
    std::vector<Held> was(array.size());
    for (std::size_t i = 0; i < array.size(); i++) was[i] = held(i);
    vekBuildRefDataSupervoxelDataSets(array.data(), n_supervoxels, test_img_path,
                                      test_supervoxels_path, train_set);
    for (std::size_t i = 0; i < array.size(); i++) letGone(was[i], held(i));
    return none();
}

PyObject *WriteSupervoxelDataSets(PyObject *Zarr, int n_supervoxels, const char *out_dir) {
    std::vector<vekDataSet *> array;
    std::vector<PtrArg> taken;
    if (!dataSetArray(Zarr, n_supervoxels, array, taken, "WriteSupervoxelDataSets")) return nullptr;
    vekWriteSupervoxelDataSets(array.data(), n_supervoxels, out_dir);
    return none();
}

} // namespace vek::py::ext
