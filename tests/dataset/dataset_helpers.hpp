// Owners and builders shared by the data-set tests.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "vekDataSet.h"

namespace vek::test {

// Gives the tests owning pointers for four library records and quick ways to fill a data set. Each
// deleter passes the address of its own by-value copy, because the destroy functions take a
// pointer to a pointer, so nothing they write there reaches the unique_ptr. The builders write
// feature values only; labels and status keep what vekCreateDataSet set.
struct DataSetDeleter {
    void operator()(vekDataSet *Z) const noexcept { vekDestroyDataSet(&Z); }
};
using DataSet = std::unique_ptr<vekDataSet, DataSetDeleter>;

struct SamplerDeleter {
    void operator()(vekSampler *s) const noexcept { vekDestroySampler(&s); }
};
using Sampler = std::unique_ptr<vekSampler, SamplerDeleter>;

struct FileSetDeleter {
    void operator()(vekFileSet *fs) const noexcept { vekDestroyFileSet(&fs); }
};
using FileSet = std::unique_ptr<vekFileSet, FileSetDeleter>;

struct TableDeleter {
    void operator()(vekDistanceTable *t) const noexcept { vekDestroyDistanceTable(&t); }
};
using Table = std::unique_ptr<vekDistanceTable, TableDeleter>;

// A data set whose sample i has the features of row i.
inline DataSet dataSetOf(const std::vector<std::vector<float>> &rows, int nfeats) {
    // A row shorter than nfeats would be read past its end, while extra values in a longer row are
    // ignored.
    DataSet Z(vekCreateDataSet(static_cast<int>(rows.size()), nfeats));
    for (std::size_t i = 0; i < rows.size(); i++) {
        for (int j = 0; j < nfeats; j++) Z->sample[i].feat[j] = rows[i][j];
    }
    return Z;
}

// n samples of d uniform features in [lo, hi), seeded.
inline DataSet randomDataSet(int n, int d, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    DataSet Z(vekCreateDataSet(n, d));
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < d; j++) Z->sample[i].feat[j] = u(gen);
    }
    return Z;
}

inline std::vector<int> trueLabels(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].truelabel);
    return out;
}

// Samples beyond the end of labels keep their true label; labels must not be longer than the set.
inline void setTrueLabels(vekDataSet *Z, const std::vector<int> &labels) {
    for (std::size_t i = 0; i < labels.size(); i++) Z->sample[i].truelabel = labels[i];
}

} // namespace vek::test
