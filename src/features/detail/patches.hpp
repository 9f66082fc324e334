// Patch matrices of channel planes: every k x k window of a sample laid out as a column, so that a
// convolution is one matrix product. One walk over the matrix serves the three directions (values
// out of the image, values added back into it, offsets into it); a row of the matrix is a
// (channel, window offset) pair, its columns the windows in row-major order.
#pragma once

#include <algorithm>
#include <cstring>

namespace vek::detail {

struct PatchGeometry {
    int channels, height, width, k, stride, pad;
    int hcol, wcol; // windows per column and per row of the plane

    long rows() const { return static_cast<long>(channels) * k * k; }
    long cols() const { return static_cast<long>(hcol) * wcol; }
};

inline PatchGeometry patchGeometry(int channels, int height, int width, int k, int stride, int pad) {
    PatchGeometry g{channels, height, width, k, stride, pad, 0, 0};
    g.hcol = (height + 2 * pad - k) / stride + 1;
    g.wcol = (width + 2 * pad - k) / stride + 1;
    return g;
}

// A geometry the walks below can cover without reading or writing outside the plane: positive
// window and stride, no negative padding or count.
inline bool walkable(const PatchGeometry &g) {
    return g.channels >= 0 && g.height >= 0 && g.width >= 0 && g.k >= 1 && g.stride >= 1 && g.pad >= 0 &&
           g.hcol >= 0 && g.wcol >= 0;
}

// For matrix row (c, i, j) and output row a, calls run(row offset of the plane row read or -1 when
// it lies in the padding, first window column b0 inside the plane, end b1, first plane column read
// s0 = b0 * stride + j - pad, dst) where dst points at the matrix entry (row, a, 0): columns below
// b0 and from b1 on fall into the padding. The matrix row of length rowLength starts at
// col + row * rowLength + colBase (a minibatch's matrix holds several samples side by side). Only
// the output rows a in [a0, a1) are walked, at columns (a - a0) * wcol + b: a band of output rows
// makes a patch matrix of its own.
template <typename T, typename Run>
void walkPatches(const PatchGeometry &g, T *col, long rowLength, long colBase, int a0, int a1, Run &&run) {
    const int k = g.k, s = g.stride;
    for (int c = 0; c < g.channels; c++) {
        for (int i = 0; i < k; i++) {
            for (int j = 0; j < k; j++) {
                const long row = (static_cast<long>(c) * k + i) * k + j;
                T *dstRow = col + row * rowLength + colBase;
                // Window columns b whose plane column b * s + j - pad lies in [0, width).
                const int lo = g.pad - j;
                int b0 = lo <= 0 ? 0 : (lo + s - 1) / s;
                const int hi = g.width - 1 + g.pad - j;
                int b1 = hi < 0 ? 0 : hi / s + 1;
                b0 = std::min(b0, g.wcol);
                b1 = std::clamp(b1, b0, g.wcol);
                for (int a = a0; a < a1; a++) {
                    const int r = a * s + i - g.pad;
                    const long plane = (r < 0 || r >= g.height) ? -1 : (static_cast<long>(c) * g.height + r) * g.width;
                    run(plane, b0, b1, b0 * s + j - g.pad, dstRow + static_cast<long>(a - a0) * g.wcol);
                }
            }
        }
    }
}

// The patch matrix of `im` into `col` (zeros where windows reach into the padding), for the output
// rows [a0, a1).
inline void img2colRuns(const float *im, const PatchGeometry &g, float *col, long rowLength, long colBase, int a0,
                        int a1) {
    const int s = g.stride, w = g.wcol;
    walkPatches(g, col, rowLength, colBase, a0, a1, [&](long plane, int b0, int b1, int s0, float *dst) {
        if (plane < 0) {
            std::fill_n(dst, w, 0.0f);
            return;
        }
        std::fill_n(dst, b0, 0.0f);
        if (b1 > b0) {
            const float *src = im + plane + s0;
            if (s == 1) {
                std::copy_n(src, b1 - b0, dst + b0);
            } else {
                for (int b = b0; b < b1; b++) dst[b] = src[static_cast<long>(b - b0) * s];
            }
        }
        std::fill(dst + b1, dst + w, 0.0f);
    });
}

// The whole patch matrix of `im`.
inline void img2colRuns(const float *im, const PatchGeometry &g, float *col, long rowLength, long colBase) {
    img2colRuns(im, g, col, rowLength, colBase, 0, g.hcol);
}

// Adds every entry of the patch matrix back where it was read from; padding entries are dropped.
inline void col2imgRuns(const float *col, const PatchGeometry &g, long rowLength, long colBase, float *im) {
    const int s = g.stride;
    walkPatches(g, col, rowLength, colBase, 0, g.hcol, [&](long plane, int b0, int b1, int s0, const float *src) {
        if (plane < 0 || b1 <= b0) return;
        float *dst = im + plane + s0;
        if (s == 1) {
            const float *run = src + b0;
            for (int b = 0; b < b1 - b0; b++) dst[b] += run[b];
        } else {
            for (int b = b0; b < b1; b++) dst[static_cast<long>(b - b0) * s] += src[b];
        }
    });
}

} // namespace vek::detail
