// Synthetic heads for the brain MRI tests: an ellipsoidal skull around a brain with a dark fissure
// between the hemispheres and two ventricles, mirror-symmetric about a plane through the centre
// that may be tilted about z.
#pragma once

#include <cmath>

#include "forest/forest_helpers.hpp"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekMImage.h"

namespace vek::test {

struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;
struct FileSetDel {
    void operator()(vekFileSet *p) const { vekDestroyFileSet(&p); }
};
using FileSet = std::unique_ptr<vekFileSet, FileSetDel>;

// Intensity of the head at coordinates (u, v, w) relative to its centre, u across the hemispheres;
// even in u. a, b, c are the half-axes.
inline int headValue(double u, double v, double w, double a, double b, double c) {
    const double r = (u / a) * (u / a) + (v / b) * (v / b) + (w / c) * (w / c);
    if (r >= 1.0) return 0;
    if (r >= 0.72) return 420;                                          // skull
    const double au = std::fabs(u);
    if (au < 0.9 && v < 0.45 * b) return 40;                            // fissure
    const double vu = (au - 0.32 * a) / (0.12 * a), vv = v / (0.3 * b), vw = w / (0.25 * c);
    if (vu * vu + vv * vv + vw * vw < 1.0) return 60;                   // ventricles
    return 180 + static_cast<int>(40.0 * std::cos(w / c * 3.0) * std::cos(v / b * 2.0));  // grey/white
}

// A head of the given size whose symmetry plane passes through (cx, ysize / 2, zsize / 2) tilted by
// tilt degrees about z (0: the plane x = cx).
inline Image syntheticHead(int xs, int ys, int zs, double cx, double tiltDeg = 0.0) {
    Image img(vekCreateImage(xs, ys, zs));
    const double t = tiltDeg * M_PI / 180.0, ct = std::cos(t), st = std::sin(t);
    const double cy = ys / 2.0, cz = zs / 2.0;
    const double a = 0.36 * xs, b = 0.42 * ys, c = 0.42 * zs;
    for (int z = 0; z < zs; z++)
        for (int y = 0; y < ys; y++)
            for (int x = 0; x < xs; x++) {
                const double dx = x - cx, dy = y - cy;
                const double u = ct * dx + st * dy, v = -st * dx + ct * dy;
                img->val[x + y * xs + z * xs * ys] = headValue(u, v, z - cz, a, b, c);
            }
    return img;
}

// 1 where the head is (the value is not 0).
inline Image headMask(const vekImage *head) {
    Image m(vekCreateImage(head->xsize, head->ysize, head->zsize));
    for (int p = 0; p < head->n; p++) m->val[p] = head->val[p] != 0;
    return m;
}

} // namespace vek::test
