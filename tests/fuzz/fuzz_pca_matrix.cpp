// PCA matrix files: counts, means and a raw rotation matrix. Any byte string either reads or is
// refused, without allocating what the file does not hold; what reads is written and read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dataset/detail/dataset.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".pca");
    vekFeatSpaceParam fsp{};
    bool read = false;
    vek::fuzz::guarded([&] {
        fsp = vekReadPCAMatrix(input.path());
        read = true;
    });
    if (!read) return 0;
    if (fsp.R == nullptr || fsp.R->nrows != fsp.nfeats || fsp.mean == nullptr) std::abort();
    const std::string copy = std::string(input.path()) + ".out.pca";
    vekWritePCAMatrix(&fsp, copy.c_str());
    vekFeatSpaceParam back = vekReadPCAMatrix(copy.c_str());
    const std::size_t nf = static_cast<std::size_t>(fsp.nfeats);
    if (back.nfeats != fsp.nfeats || back.ncomps != fsp.ncomps || back.R->ncols != fsp.R->ncols ||
        !vek::fuzz::sameBits(back.mean, fsp.mean, nf * sizeof(float)) ||
        !vek::fuzz::sameBits(back.R->val, fsp.R->val, static_cast<std::size_t>(fsp.R->n) * sizeof(float)))
        std::abort();
    std::remove(copy.c_str());
    vek::detail::clearFeatSpaceParam(&back);
    vek::detail::clearFeatSpaceParam(&fsp);
    return 0;
}
