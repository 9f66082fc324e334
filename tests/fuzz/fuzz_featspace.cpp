// Feature-space parameter files: five marked fields. Any byte string either reads or is refused,
// without allocating what the file does not hold; what reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dataset/detail/dataset.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

bool sameMatrix(const vekMatrix *a, const vekMatrix *b) {
    // With a null on either side, the two match only if both are null; past this line both can be
    // dereferenced.
    if (a == nullptr || b == nullptr) return a == b;
    return a->nrows == b->nrows && a->ncols == b->ncols &&
           vek::fuzz::sameBits(a->val, b->val, static_cast<std::size_t>(a->n) * sizeof(float));
}

bool sameParams(const vekFeatSpaceParam &a, const vekFeatSpaceParam &b) {
    const std::size_t nf = static_cast<std::size_t>(a.nfeats);
    // The order matters: equal counts and matching null pointers are settled first, so nf, taken
    // from a, sizes both sides and testing a's pointer alone is enough. The w field is compared at
    // one byte per component, so 3 components compare 3 bytes, while mean and stdev take
    // sizeof(float) per feature.
    return a.nfeats == b.nfeats && a.ncomps == b.ncomps && (a.mean == nullptr) == (b.mean == nullptr) &&
           (a.stdev == nullptr) == (b.stdev == nullptr) && (a.w == nullptr) == (b.w == nullptr) &&
           (a.mean == nullptr || vek::fuzz::sameBits(a.mean, b.mean, nf * sizeof(float))) &&
           (a.stdev == nullptr || vek::fuzz::sameBits(a.stdev, b.stdev, nf * sizeof(float))) &&
           (a.w == nullptr || vek::fuzz::sameBits(a.w, b.w, static_cast<std::size_t>(a.ncomps))) &&
           sameMatrix(a.R, b.R) && sameMatrix(a.W, b.W);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".fsp");
    vekFeatSpaceParam fsp{};
    // The parameters come back by value, with no null pointer to mark a refusal, so this flag
    // turns true only once the reader has returned.
    bool read = false;
    vek::fuzz::guarded([&] {
        fsp = vekReadFeatSpaceParam(input.path());
        read = true;
    });
    if (!read) return 0;
    const std::string copy = std::string(input.path()) + ".out.fsp";
    // Writing and rereading run outside guarded, unlike the read of the raw input.
    vekWriteFeatSpaceParam(&fsp, copy.c_str());
    vekFeatSpaceParam back = vekReadFeatSpaceParam(copy.c_str());
    if (!sameParams(fsp, back)) std::abort();
    std::remove(copy.c_str());
    vek::detail::clearFeatSpaceParam(&back);
    vek::detail::clearFeatSpaceParam(&fsp);
    return 0;
}
