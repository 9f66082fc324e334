#include "vekGeometric.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/detail/finite.hpp"
#include "core/detail/hugepages.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "processing/detail/sampling.hpp"
#include "vekDialog.h"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

// ---- Flips ----

// Copies an X x Y x Z grid of C values per voxel into out mirrored along one axis. Each input row
// goes to one output row: rows are copied whole for y and z, reversed voxel by voxel for x.
template <typename T>
void mirror(const T *in, T *out, int X, int Y, int Z, std::int64_t C, vekAxis axis) {
    const std::int64_t rows = std::int64_t{Y} * Z, len = X * C;
    if (rows == 0 || len == 0) return;
    const int nt = threadsFor(rows * len);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (std::int64_t r = 0; r < rows; r++) {
        const std::int64_t y = r % Y, z = r / Y;
        const T *src = in + r * len;
        if (axis == VEK_AXIS_Y || axis == VEK_AXIS_Z) {
            const std::int64_t to = axis == VEK_AXIS_Y ? (Y - 1 - y) + z * Y : y + (Z - 1 - z) * Y;
            std::copy_n(src, len, out + to * len);
        } else {
            T *dst = out + r * len;
            if (C == 1) {
                for (int x = 0; x < X; x++) dst[X - 1 - x] = src[x];
            } else {
                for (int x = 0; x < X; x++) std::copy_n(src + x * C, C, dst + (X - 1 - x) * C);
            }
        }
    }
}

// ---- Backward mapping ----

// Output coordinates to input points: P = L (u - cOut) + t + cIn, with L and t rows 0 to 2 of a
// homogeneous matrix, evaluated in float in the order of vekTransformPoint.
struct BackMap {
    float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    float cOut[3] = {0, 0, 0};
    float cIn[3] = {0, 0, 0};

    vekPoint operator()(int x, int y, int z) const {
        const float u = static_cast<float>(x) - cOut[0], v = static_cast<float>(y) - cOut[1];
        const float w = static_cast<float>(z) - cOut[2];
        return {m[0][0] * u + m[0][1] * v + m[0][2] * w + m[0][3] + cIn[0],
                m[1][0] * u + m[1][1] * v + m[1][2] * w + m[1][3] + cIn[1],
                m[2][0] * u + m[2][1] * v + m[2][2] * w + m[2][3] + cIn[2]};
    }
};

float entry(const vekMatrix *M, int r, int c) {
    return r < M->nrows && c < M->ncols ? M->val[M->tbrow[r] + c] : 0.0f;
}

// Rows 0 to 2 of M (missing columns are 0).
BackMap mapOf(const vekMatrix *M) {
    BackMap b;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) b.m[r][c] = entry(M, r, c);
    return b;
}

// A 3 x 3 rotation by `degrees` about one axis (right-handed, the layout of vekRotationMatrix),
// with its sine and cosine in double: at multiples of 90 degrees the off-axis terms vanish when
// they meet a coordinate, so the sampled points fall on the voxels they should.
struct Rotation {
    double r[3][3];

    static Rotation about(vekAxis axis, float degrees) {
        const double rad = static_cast<double>(degrees) * 3.14159265358979323846 / 180.0;
        const double c = std::cos(rad), s = std::sin(rad);
        Rotation R{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        const int i = axis == VEK_AXIS_X ? 1 : 0, j = axis == VEK_AXIS_Z ? 1 : 2;
        const double sign = axis == VEK_AXIS_Y ? -1.0 : 1.0;
        R.r[i][i] = c;
        R.r[j][j] = c;
        R.r[i][j] = -sign * s;
        R.r[j][i] = sign * s;
        return R;
    }
    Rotation operator*(const Rotation &B) const {
        Rotation P{};
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                for (int k = 0; k < 3; k++) P.r[a][b] += r[a][k] * B.r[k][b];
        return P;
    }
    Rotation transposed() const {
        Rotation T{};
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++) T.r[a][b] = r[b][a];
        return T;
    }
    vekPoint apply(vekPoint p) const {
        const double x = p.x, y = p.y, z = p.z;
        return {static_cast<float>(r[0][0] * x + r[0][1] * y + r[0][2] * z),
                static_cast<float>(r[1][0] * x + r[1][1] * y + r[1][2] * z),
                static_cast<float>(r[2][0] * x + r[2][1] * y + r[2][2] * z)};
    }
    BackMap map() const {
        BackMap b;
        for (int a = 0; a < 3; a++)
            for (int k = 0; k < 3; k++) b.m[a][k] = static_cast<float>(r[a][k]);
        return b;
    }
};

// Samples every output voxel whose point rounds inside the input: each plane of out takes
// sample(plane of in, sizes, P); chroma goes through `chroma` (a sampled value to store). Voxels
// that map outside keep what out was created with. The output is walked in square tiles, whose
// points fall in a compact part of the input whatever the rotation, in parallel: each voxel is
// written by one thread from the input alone.
template <typename In, typename Out, typename Sampler, typename Chroma>
void resample(const In *in, Out *out, const BackMap &map, Sampler sample, Chroma chroma) {
    const PlaneSizes s = planeSizesOf(in);
    bool colour = false;
    if constexpr (std::is_same_v<Out, vekImage>) colour = vekIsColorImage(in) && vekIsColorImage(out);
    const int X = out->xsize, Y = out->ysize, Z = out->zsize;
    if (out->n == 0) return;
    constexpr int B = 32;
    const int tx = (X + B - 1) / B, ty = (Y + B - 1) / B;
    const std::int64_t tiles = std::int64_t{tx} * ty * Z;
    const int nt = threadsFor(std::int64_t{out->n} * (colour ? 24 : 8));
    preferHugePagesShared(out->val, sizeof(*out->val) * static_cast<std::size_t>(out->n), nt);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (std::int64_t t = 0; t < tiles; t++) {
        const int z = static_cast<int>(t / (std::int64_t{tx} * ty));
        const int y0 = static_cast<int>((t / tx) % ty) * B, x0 = static_cast<int>(t % tx) * B;
        const int y1 = std::min(y0 + B, Y), x1 = std::min(x0 + B, X);
        for (int y = y0; y < y1; y++) {
            const std::int64_t row = (std::int64_t{z} * Y + y) * X;
            for (int x = x0; x < x1; x++) {
                const vekPoint P = map(x, y, z);
                if (!roundedInside(P, s)) continue;
                const std::int64_t p = row + x;
                out->val[p] = sample(in->val, s, P);
                if constexpr (std::is_same_v<Out, vekImage>) {
                    if (colour) {
                        out->Cb[p] = static_cast<unsigned short>(chroma(sample(in->Cb, s, P)));
                        out->Cr[p] = static_cast<unsigned short>(chroma(sample(in->Cr, s, P)));
                    }
                }
            }
        }
    }
}

// Row y of a planar grey image sampled bilinearly through map (resample with kBilinear, slice 0 of
// both images): every pixel computed without branches, the same operations in the same order as
// roundedInside and bilinearAt, so that the loop vectorises to the same values. Pixels whose point
// does not round into the input get 0, which a fresh output holds there. Floating-point
// operations are taken not to trap (they never do: no exception is unmasked), which lets the
// compiler compute both sides of each choice; products and sums are rounded apart (no fused
// multiply-add).
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("no-trapping-math", "fp-contract=off"))) void
bilinearRow(const int *__restrict v, int xs, int ys, const BackMap &map, int y, int width, int *__restrict out) {
    const float c0 = map.cOut[0], vy = static_cast<float>(y) - map.cOut[1], w = 0.0f - map.cOut[2];
    const float m00 = map.m[0][0], m01 = map.m[0][1], m02 = map.m[0][2], m03 = map.m[0][3], i0 = map.cIn[0];
    const float m10 = map.m[1][0], m11 = map.m[1][1], m12 = map.m[1][2], m13 = map.m[1][3], i1 = map.cIn[1];
    const float m20 = map.m[2][0], m21 = map.m[2][1], m22 = map.m[2][2], m23 = map.m[2][3], i2 = map.cIn[2];
    const float xm = static_cast<float>(xs - 1), ym = static_cast<float>(ys - 1);
    const double xhi = static_cast<double>(xs) - 0.5, yhi = static_cast<double>(ys) - 0.5, zhi = 1.0 - 0.5;
    for (int x = 0; x < width; x++) {
        const float u = static_cast<float>(x) - c0;
        const float px = m00 * u + m01 * vy + m02 * w + m03 + i0;
        const float py = m10 * u + m11 * vy + m12 * w + m13 + i1;
        const float pz = m20 * u + m21 * vy + m22 * w + m23 + i2;
        const double dx = px, dy = py, dz = pz;
        const bool inside = (dx > -0.5) & (dx < xhi) & (dy > -0.5) & (dy < yhi) & (dz > -0.5) & (dz < zhi);
        const float cx = px > 0.0f ? (px < xm ? px : xm) : 0.0f;
        const float cy = py > 0.0f ? (py < ym ? py : ym) : 0.0f;
        const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
        const int x1 = x0 + 1 < xs ? x0 + 1 : x0, y1 = y0 + 1 < ys ? y0 + 1 : y0;
        const int corner = v[x0 + xs * y0];
        const float a = static_cast<float>(corner), b = static_cast<float>(v[x1 + xs * y0]);
        const float c = static_cast<float>(v[x0 + xs * y1]), d = static_cast<float>(v[x1 + xs * y1]);
        const float fx = cx - static_cast<float>(x0), fy = cy - static_cast<float>(y0);
        const float top = a * (1.0f - fx) + b * fx, bottom = c * (1.0f - fx) + d * fx;
        const float f = top * (1.0f - fy) + bottom * fy;
        const double h = static_cast<double>(f) + (f < 0.0f ? -0.5 : 0.5);
        double r = h < -2147483648.0 ? -2147483648.0 : h;
        r = r > 2147483647.0 ? 2147483647.0 : r;
        r = h == h ? r : 0.0;
        const int value = (x0 + 1 >= xs) | (y0 + 1 >= ys) ? corner : static_cast<int>(r);
        out[x] = inside ? value : 0;
    }
}

// Planar grey images through bilinearRow; false for the others, left to resample.
bool bilinearRows(const vekImage *in, vekImage *out, const BackMap &map) {
    if (in->zsize != 1 || out->zsize != 1 || vekIsColorImage(in) || vekIsColorImage(out) || in->n <= 0) return false;
    const int nt = threadsFor(std::int64_t{out->n} * 8);
    preferHugePagesShared(out->val, sizeof(*out->val) * static_cast<std::size_t>(out->n), nt);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int y = 0; y < out->ysize; y++)
        bilinearRow(in->val, in->xsize, in->ysize, map, y, out->xsize, out->val + std::int64_t{y} * out->xsize);
    return true;
}

constexpr auto kBilinear = [](const auto *v, const PlaneSizes &s, vekPoint P) { return bilinearAt(v, s, P); };
constexpr auto kTrilinear = [](const auto *v, const PlaneSizes &s, vekPoint P) { return trilinearAt(v, s, P); };
constexpr auto kKeepChroma = [](int v) { return v; };

// Side of an output frame; sizes past the int range (or from a non-finite angle) are memory that
// cannot be allocated.
int frameSide(double v, const char *fn) {
    if (!(v >= 0.0 && v < 2147483648.0)) fatal(fn, "Cannot allocate memory space");
    return static_cast<int>(v);
}

// The input's diagonal rounded half away from zero.
int diagonalOf(const vekImage *img, const char *fn) {
    const double x = img->xsize, y = img->ysize, z = img->zsize;
    return frameSide(std::sqrt(x * x + y * y + z * z) + 0.5, fn);
}

void setVoxelSizes(vekImage *out, vekPoint d) {
    out->dx = d.x;
    out->dy = d.y;
    out->dz = d.z;
}

vekPoint voxelSizesOf(const vekImage *img) { return {img->dx, img->dy, img->dz}; }

void requireTransformMatrix(const vekMatrix *M, const char *fn) { requireArg(M, "Transformation Matrix", fn); }

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekVoxel vekFlipVoxelOnXAxis(vekVoxel v, int xsize, int, int) { return {xsize - 1 - v.x, v.y, v.z, v.t}; }
vekVoxel vekFlipVoxelOnYAxis(vekVoxel v, int, int ysize, int) { return {v.x, ysize - 1 - v.y, v.z, v.t}; }
vekVoxel vekFlipVoxelOnZAxis(vekVoxel v, int, int, int zsize) { return {v.x, v.y, zsize - 1 - v.z, v.t}; }

vekImage *vekFlipImage(const vekImage *img, vekAxis axis) {
    requireImage(img, "vekFlipImage");
    vekImage *out = newImageLike(img);
    mirror(img->val, out->val, img->xsize, img->ysize, img->zsize, 1, axis);
    if (vekIsColorImage(img)) {
        vekSetCbCr(out, 0);
        mirror(img->Cb, out->Cb, img->xsize, img->ysize, img->zsize, 1, axis);
        mirror(img->Cr, out->Cr, img->xsize, img->ysize, img->zsize, 1, axis);
    }
    return out;
}

vekMImage *vekFlipMImage(const vekMImage *img, vekAxis axis) {
    requireMImage(img, "vekFlipMImage");
    vekMImage *out = vekCreateMImage(img->xsize, img->ysize, img->zsize, static_cast<int>(img->m));
    copyVoxelSizes(img, out);
    if (img->m > 0)
        mirror(img->data->val, out->data->val, img->xsize, img->ysize, img->zsize, static_cast<std::int64_t>(img->m), axis);
    return out;
}

vekImage *vekRotateImage2D(const vekImage *img, float theta) {
    constexpr const char *fn = "vekRotateImage2D";
    requireImage(img, fn);
    if (img->zsize != 1) vekError("Image must be 2D", fn);
    // The frame's size comes from the angle's sine and cosine: NaN for such an angle.
    requireFiniteArg(theta, "Rotation angle", fn);
    const Rotation R = Rotation::about(VEK_AXIS_Z, theta);
    const double c = R.r[0][0], s = R.r[1][0];
    const double X = img->xsize, Y = img->ysize;
    const int W = frameSide(std::fabs(X * c) + std::fabs(Y * s), fn);
    const int H = frameSide(std::fabs(X * s) + std::fabs(Y * c), fn);
    vekImage *out = vekIsColorImage(img) ? vekCreateColorImage(W, H, 1, vekImageDepth(img)) : vekCreateImage(W, H, 1);
    setVoxelSizes(out, R.apply(voxelSizesOf(img)));
    BackMap map = R.transposed().map();
    map.cOut[0] = static_cast<float>(W) / 2.0f;
    map.cOut[1] = static_cast<float>(H) / 2.0f;
    map.cIn[0] = static_cast<float>(img->xsize) / 2.0f;
    map.cIn[1] = static_cast<float>(img->ysize) / 2.0f;
    if (!bilinearRows(img, out, map)) resample(img, out, map, kBilinear, kKeepChroma);
    return out;
}

vekImage *vekRotateImage(const vekImage *img, float theta_x, float theta_y) {
    constexpr const char *fn = "vekRotateImage";
    requireImage(img, fn);
    if (img->zsize == 1) vekError("Use vekRotateImage2D", fn);
    // A NaN or infinite angle has no rotation matrix: every voxel would map nowhere.
    requireFiniteArg(theta_x, "Rotation angle theta_x =", fn);
    requireFiniteArg(theta_y, "Rotation angle theta_y =", fn);
    // Forward RY RX turns the voxel sizes; its transpose RX^T RY^T maps the output back.
    const Rotation forward = Rotation::about(VEK_AXIS_Y, theta_y) * Rotation::about(VEK_AXIS_X, theta_x);
    BackMap map = forward.transposed().map();
    const int m = diagonalOf(img, fn);
    vekImage *out = vekCreateImage(m, m, m);
    setVoxelSizes(out, forward.apply(voxelSizesOf(img)));
    const float sizes[3] = {static_cast<float>(img->xsize), static_cast<float>(img->ysize), static_cast<float>(img->zsize)};
    for (int a = 0; a < 3; a++) {
        map.cOut[a] = static_cast<float>(m) / 2.0f;
        map.cIn[a] = sizes[a] / 2.0f;
    }
    resample(img, out, map, kTrilinear, kKeepChroma);
    return out;
}

vekImage *vekScaleImage2D(const vekImage *img, float sx, float sy) {
    constexpr const char *fn = "vekScaleImage2D";
    requireImage(img, fn);
    if (img->zsize != 1) vekError("Input Image is 3. You must use the function vekScaleImage instead", fn);
    requireFiniteFactors(fn, sx, sy);
    if (!(sx > 0.0f && sy > 0.0f))
        vekError("Invalid scale factor(s): (sx, sy) = (%f, %f)... Try > 0.0 for all scale factors", fn, sx, sy);
    const MatrixOwner S(vekScaleMatrix(1.0f / sx, 1.0f / sy, 1.0f));
    const bool colour = vekIsColorImage(img);
    const int depth = colour ? vekImageDepth(img) : 0;
    const int W = rescaledSize(img->xsize, sx, fn), H = rescaledSize(img->ysize, sy, fn);
    vekImage *out = colour ? vekCreateColorImage(W, H, 1, depth) : vekCreateImage(W, H, 1);
    out->dx = img->dx / std::fabs(sx);
    out->dy = img->dy / std::fabs(sy);
    out->dz = img->dz;
    // A sampled chroma of 0 is no colour: it becomes the neutral value, as outside pixels.
    const int neutral = neutralChroma(depth);
    resample(img, out, mapOf(S.get()), kBilinear, [neutral](int v) { return v == 0 ? neutral : v; });
    return out;
}

vekImage *vekScaleImage(const vekImage *img, float sx, float sy, float sz) {
    constexpr const char *fn = "vekScaleImage";
    requireImage(img, fn);
    requireFiniteFactors(fn, sx, sy, img->zsize == 1 ? 1.0f : sz);
    if (img->zsize == 1) {
        vekWarning("Input Image is 2D. Then, using function vekScaleImage2D instead", fn);
        return vekScaleImage2D(img, sx, sy);
    }
    if (!(sx > 0.0f && sy > 0.0f && sz > 0.0f)) {
        vekError("Invalid scale factor(s): (sx, sy, sz) = (%f, %f, %f)... Try > 0.0 for all scale factors", fn, sx, sy,
                 sz);
    }
    const MatrixOwner S(vekScaleMatrix(1.0f / sx, 1.0f / sy, 1.0f / sz));
    vekImage *out = vekCreateImage(rescaledSize(img->xsize, sx, fn), rescaledSize(img->ysize, sy, fn),
                                   rescaledSize(img->zsize, sz, fn));
    out->dx = img->dx / std::fabs(sx);
    out->dy = img->dy / std::fabs(sy);
    out->dz = img->dz / std::fabs(sz);
    resample(img, out, mapOf(S.get()), kTrilinear, kKeepChroma);
    return out;
}

vekImage *vekTransformImageByMatrix(const vekImage *img, const vekMatrix *M) {
    constexpr const char *fn = "vekTransformImageByMatrix";
    requireImage(img, fn, "Input Image");
    requireTransformMatrix(M, fn);
    // A 3 x 3 matrix is a rotation without translation: inverted as it is, then extended.
    MatrixOwner Minv, E;
    if (M->nrows == 4 && M->ncols == 4) {
        Minv.reset(vekInvertMatrix(M));
    } else if (M->nrows == 3 && M->ncols == 3) {
        const MatrixOwner inv(vekInvertMatrix(M));
        Minv.reset(vekExtendMatrix(inv.get(), 4, 4));
        E.reset(vekExtendMatrix(M, 4, 4));
    } else {
        vekError("Transformation Matrix must be 4x4 or 3x3; it is %dx%d", fn, M->nrows, M->ncols);
    }
    const int d = diagonalOf(img, fn);
    const bool planar = img->zsize < 2, colour = vekIsColorImage(img);
    vekImage *out = nullptr;
    if (planar) {
        out = colour ? vekCreateColorImage(d, d, 1, vekImageDepth(img)) : vekCreateImage(d, d, 1);
    } else {
        out = vekCreateImage(d, d, d);
        if (colour) vekSetCbCr(out, fullChroma(vekImageDepth(img)));
    }
    setVoxelSizes(out, vekTransformPoint(E ? E.get() : M, voxelSizesOf(img)));
    BackMap map = mapOf(Minv.get());
    const float sizes[3] = {static_cast<float>(img->xsize), static_cast<float>(img->ysize), static_cast<float>(img->zsize)};
    for (int a = 0; a < (planar ? 2 : 3); a++) {
        map.cOut[a] = static_cast<float>(d) / 2.0f;
        map.cIn[a] = sizes[a] / 2.0f;
    }
    if (planar) {
        resample(img, out, map, kBilinear, kKeepChroma);
    } else {
        resample(img, out, map, kTrilinear, kKeepChroma);
    }
    return out;
}

vekImage *vekTransformImageClipping(const vekImage *img, const vekMatrix *M, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekTransformImageClipping";
    requireImage(img, fn);
    requireTransformMatrix(M, fn);
    if (!vekIs3DImage(img)) return nullptr;
    if (M->nrows < 3 || M->ncols < 4)
        vekError("Transformation Matrix must have 4 columns and at least 3 rows; it is %dx%d", fn, M->nrows, M->ncols);
    vekImage *out = vekCreateImage(xsize, ysize, zsize);
    copyVoxelSizes(img, out);
    resample(img, out, mapOf(M), kTrilinear, kKeepChroma);
    return out;
}

vekFImage *vekTransformFImageClipping(const vekFImage *img, const vekMatrix *M, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekTransformFImageClipping";
    requireFImage(img, fn);
    requireTransformMatrix(M, fn);
    if (img->zsize <= 1) return nullptr;
    if (M->nrows < 3 || M->ncols < 4)
        vekError("Transformation Matrix must have 4 columns and at least 3 rows; it is %dx%d", fn, M->nrows, M->ncols);
    vekFImage *out = vekCreateFImage(xsize, ysize, zsize);
    copyVoxelSizes(img, out);
    resample(img, out, mapOf(M), [img](const float *, const PlaneSizes &, vekPoint P) { return vekFImageValueAtPoint(img, P); },
             kKeepChroma);
    return out;
}

vekImage *vekTransformImageClip(const vekImage *img, const vekMatrix *M) {
    constexpr const char *fn = "vekTransformImageClip";
    requireImage(img, fn);
    requireTransformMatrix(M, fn);
    const MatrixOwner E(vekExtendMatrix(M, 4, 4));
    const MatrixOwner inv(vekInvertMatrix(M));
    const MatrixOwner Minv(vekExtendMatrix(inv.get(), 4, 4));
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    setVoxelSizes(out, vekTransformPoint(E.get(), voxelSizesOf(img)));
    resample(img, out, mapOf(Minv.get()), kTrilinear, kKeepChroma);
    return out;
}

} // extern "C"
