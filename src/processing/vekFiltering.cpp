#include "vekFiltering.h"

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighbourhood.hpp"

namespace vek::detail {
namespace {

// Correlation of one plane of values with the kernel's weights into `out`.
template <typename T>
void correlate(const vekImage *img, const vekKernel *K, const Offsets &o, const T *in, T *out) {
    const vekAdjRel *A = K->A;
    const float *w = K->weight;
    forEachVoxel(img, A, o, true, [&](int p, auto nb) {
        float s = 0.0f;
        for (int i = 0; i < A->n; i++) {
            const int q = nb(i);
            if constexpr (decltype(nb)::kChecked) {
                if (q < 0) continue;
            }
            s += w[i] * static_cast<float>(in[q]);
        }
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
    const Offsets o = offsetsOf(K->A, img, "vekLinearFilter");
    correlate(img, K, o, img->val, out->val);
    if (vekIsColorImage(img)) {
        correlate(img, K, o, img->Cb, out->Cb);
        correlate(img, K, o, img->Cr, out->Cr);
    }
    return out;
}

} // extern "C"
