#include "vekFiltering.h"

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"

namespace vek::detail {
namespace {

// Correlation of one plane of values with the kernel's weights into `out`.
template <typename T>
void correlate(const Neighborhood &nb, const float *w, const T *in, T *out) {
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        float s = 0.0f;
        around.forEach([&](int q, int i) { s += w[i] * static_cast<float>(in[q]); });
        // The chroma planes keep the low 16 bits of the rounded value, as every plane setter does.
        out[p] = static_cast<T>(roundHalfAwayToInt(s));
    });
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekLinearFilter(const vekImage *img, const vekKernel *K) {
    requireImage(img, "vekLinearFilter");
    requireKernel(K, "vekLinearFilter");
    vekImage *out = vekCopyImage(img);
    const Neighborhood nb = neighborhoodOf(K->A, img, "vekLinearFilter", Origin::kVisit);
    correlate(nb, K->weight, img->val, out->val);
    if (vekIsColorImage(img)) {
        correlate(nb, K->weight, img->Cb, out->Cb);
        correlate(nb, K->weight, img->Cr, out->Cr);
    }
    return out;
}

} // extern "C"
