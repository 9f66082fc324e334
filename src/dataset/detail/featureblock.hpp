// The features of a data set as one row-major nsamples x nfeats block, for the code that hands
// them to a matrix product: the set's own matrix when every sample sits at its row (no copy),
// otherwise a gathered copy that lives as long as the block.
#pragma once

#include <cstring>

#include "core/detail/blas.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"
#include "vekDataSet.h"

namespace vek::detail {

class FeatureBlock {
  public:
    FeatureBlock(const vekDataSet *Z, const char *function) : val_(contiguousFeatures(Z)) {
        if (val_ != nullptr || Z->nsamples == 0 || Z->nfeats == 0) return;
        const std::size_t nf = static_cast<std::size_t>(Z->nfeats);
        copy_.reset(allocUninitializedArray<float>(static_cast<std::size_t>(Z->nsamples) * nf, function));
        float *dst = copy_.get();
        const int nt = threadsFor(static_cast<long long>(Z->nsamples) * Z->nfeats);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int i = 0; i < Z->nsamples; i++) std::memcpy(dst + i * nf, Z->sample[i].feat, sizeof(float) * nf);
        val_ = dst;
    }
    const float *data() const { return val_; }

  private:
    const float *val_;
    Buffer<float> copy_;
};

// The features of the samples of Z whose status shares a bit with `status`, gathered into a new
// row-major block of `count` rows (count = the number of such samples).
inline Buffer<float> gatherFeatures(const vekDataSet *Z, unsigned int status, int count, const char *function) {
    const std::size_t nf = static_cast<std::size_t>(Z->nfeats);
    Buffer<float> out(allocUninitializedArray<float>(static_cast<std::size_t>(count) * nf, function));
    std::size_t r = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        if ((Z->sample[i].status & status) == 0) continue;
        std::memcpy(out.get() + r * nf, Z->sample[i].feat, sizeof(float) * nf);
        r++;
    }
    return out;
}

// C (nf x nf, row-major, both triangles) = X^T X / (rows - 1) of a row-major rows x nf block,
// summed in double from the float values (exact products) and divided once: the covariance keeps
// the directions of small variance that a single-precision sum rounds away when others are large
// (eigenvalues spanning more than float resolves, values at a scale). The rows go in parts whose
// number and edges follow from the shape alone, each one's sum on a member of the team, and the
// parts' sums are added in order: the same bits at every thread count.
void covarianceInDouble(const float *X, int rows, int nf, double *C, const char *function);

} // namespace vek::detail
