#include "vekSpectrum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "vekCommon.h"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// ---- The radix-2 transform ----

// L lines of n complex values transformed at once, line l's element j at re[j * L + l] and
// im[j * L + l]: every line goes through the same arithmetic as alone, and the lanes of one
// element are contiguous, so each butterfly vectorises across lines. kL fixes L at compile time
// (0: L is given at run time).
template <int kL>
inline void fftLinesOf(int dir, std::int64_t n, double *__restrict re, double *__restrict im, int runL) {
    const int L = kL > 0 ? kL : runL;
    // Bit-reversed order: element i exchanged with element j once per pair.
    for (std::int64_t i = 0, j = 0; i < n - 1; i++) {
        if (i < j) {
            double *a = re + i * L, *b = re + j * L, *c = im + i * L, *d = im + j * L;
            for (int l = 0; l < L; l++) {
                std::swap(a[l], b[l]);
                std::swap(c[l], d[l]);
            }
        }
        std::int64_t k = n >> 1;
        while (k <= j) {
            j -= k;
            k >>= 1;
        }
        j += k;
    }
    const int stages = static_cast<int>(std::log(static_cast<double>(n)) / std::log(2.0) + 1e-5);
    double c1 = -1.0, c2 = 0.0;
    std::int64_t l2 = 1;
    for (int stage = 0; stage < stages; stage++) {
        const std::int64_t l1 = l2;
        l2 <<= 1;
        double u1 = 1.0, u2 = 0.0;
        for (std::int64_t j = 0; j < l1; j++) {
            for (std::int64_t i = j; i < n; i += l2) {
                double *xr = re + i * L, *xi = im + i * L, *yr = re + (i + l1) * L, *yi = im + (i + l1) * L;
                for (int l = 0; l < L; l++) {
                    const double t1 = u1 * yr[l] - u2 * yi[l];
                    const double t2 = u1 * yi[l] + u2 * yr[l];
                    yr[l] = xr[l] - t1;
                    yi[l] = xi[l] - t2;
                    xr[l] += t1;
                    xi[l] += t2;
                }
            }
            const double z = u1 * c1 - u2 * c2;
            u2 = u1 * c2 + u2 * c1;
            u1 = z;
        }
        c2 = std::sqrt((1.0 - c1) / 2.0);
        if (dir == 1) c2 = -c2;
        c1 = std::sqrt((1.0 + c1) / 2.0);
    }
    if (dir == -1) {
        const double dn = static_cast<double>(n);
        for (std::int64_t j = 0; j < n * L; j++) {
            re[j] /= dn;
            im[j] /= dn;
        }
    }
}

constexpr int kLines = 8;

__attribute__((target_clones("avx2", "default"))) void fftLines(int dir, std::int64_t n, double *__restrict re,
                                                                double *__restrict im, int L) {
    if (L == kLines) {
        fftLinesOf<kLines>(dir, n, re, im, L);
    } else {
        fftLinesOf<0>(dir, n, re, im, L);
    }
}

bool isPowerOfTwo(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The smallest power of two not below size (1 for sizes up to 1).
int paddedSize(int size) {
    std::int64_t p = 1;
    while (p < size) p <<= 1;
    if (p > INT32_MAX) vekError("Cannot allocate memory space", "vekFFT");
    return static_cast<int>(p);
}

// Transforms lines of a complex image in place: line t's element j at voxel first(t) + j * step,
// for `width` lines side by side (first voxels +1 apart) at each of `outer` places whose first
// line starts at firstOf(o). Up to kLines neighbouring lines run together.
template <typename FirstOf>
void transformLines(vekMImage *img, int dir, int len, std::int64_t step, std::int64_t outer, int width,
                    FirstOf &&firstOf, const char *fn) {
    float *val = img->data->val;
    const int m = bandsOf(img);
    const std::int64_t blocks = (width + kLines - 1) / kLines, groups = outer * blocks;
    const int nt = threadsFor(outer * width * static_cast<std::int64_t>(len) * 8);
    // Scratch per thread, made once: blocks this large come from fresh pages on every allocation.
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        Buffer<double> re(allocUninitializedArray<double>(static_cast<std::size_t>(len) * kLines, fn));
        Buffer<double> im(allocUninitializedArray<double>(static_cast<std::size_t>(len) * kLines, fn));
#pragma omp for schedule(static)
        for (std::int64_t g = 0; g < groups; g++) {
            const int x0 = static_cast<int>(g % blocks) * kLines, L = std::min(kLines, width - x0);
            const std::int64_t first = firstOf(g / blocks) + x0;
            for (int j = 0; j < len; j++) {
                const float *v = val + (first + j * step) * m;
                for (int l = 0; l < L; l++) {
                    re[std::int64_t{j} * L + l] = v[std::int64_t{l} * m];
                    im[std::int64_t{j} * L + l] = v[std::int64_t{l} * m + 1];
                }
            }
            fftLines(dir, len, re.get(), im.get(), L);
            for (int j = 0; j < len; j++) {
                float *v = val + (first + j * step) * m;
                for (int l = 0; l < L; l++) {
                    v[std::int64_t{l} * m] = static_cast<float>(re[std::int64_t{j} * L + l]);
                    v[std::int64_t{l} * m + 1] = static_cast<float>(im[std::int64_t{j} * L + l]);
                }
            }
        }
    }
}

// Rows of every slice, then columns, then (volume) lines along z: each line along x is the
// transform of a row, and so on. Lines whose values are all zero stay zero.
void transformAxes(vekMImage *img, int dir, bool alongZ, int rowsWithData, const char *fn) {
    const int W = img->xsize, H = img->ysize, D = img->zsize;
    const std::int64_t plane = std::int64_t{W} * H;
    // Rows: groups of kLines rows of one slice, transposed so that their elements interleave.
    {
        float *val = img->data->val;
        const int m = bandsOf(img);
        const int rows = std::min(rowsWithData, H);
        const std::int64_t groups = std::int64_t{D} * ((rows + kLines - 1) / kLines);
        const std::int64_t perSlice = (rows + kLines - 1) / kLines;
        const int nt = threadsFor(groups * kLines * static_cast<std::int64_t>(W) * 8);
#pragma omp parallel num_threads(nt) if (nt > 1)
        {
            Buffer<double> re(allocUninitializedArray<double>(static_cast<std::size_t>(W) * kLines, fn));
            Buffer<double> im(allocUninitializedArray<double>(static_cast<std::size_t>(W) * kLines, fn));
#pragma omp for schedule(static)
            for (std::int64_t g = 0; g < groups; g++) {
                const std::int64_t z = g / perSlice;
                const int y0 = static_cast<int>(g % perSlice) * kLines, L = std::min(kLines, rows - y0);
                for (int l = 0; l < L; l++) {
                    const float *v = val + (z * plane + std::int64_t{y0 + l} * W) * m;
                    for (int x = 0; x < W; x++) {
                        re[std::int64_t{x} * L + l] = v[std::int64_t{x} * m];
                        im[std::int64_t{x} * L + l] = v[std::int64_t{x} * m + 1];
                    }
                }
                fftLines(dir, W, re.get(), im.get(), L);
                for (int l = 0; l < L; l++) {
                    float *v = val + (z * plane + std::int64_t{y0 + l} * W) * m;
                    for (int x = 0; x < W; x++) {
                        v[std::int64_t{x} * m] = static_cast<float>(re[std::int64_t{x} * L + l]);
                        v[std::int64_t{x} * m + 1] = static_cast<float>(im[std::int64_t{x} * L + l]);
                    }
                }
            }
        }
    }
    // Columns: one group per slice, the columns of a slice side by side.
    transformLines(img, dir, H, W, D, W, [&](std::int64_t z) { return z * plane; }, fn);
    // Lines along z: one group per row of the slices.
    if (alongZ && D > 1) transformLines(img, dir, D, plane, H, W, [&](std::int64_t y) { return y * W; }, fn);
}

void requireComplex(const vekMImage *spectrum, const char *fn, const char *what = "Image") {
    requireMImage(spectrum, fn, what);
    if (spectrum->m < 2) vekError("%s is not complex: it has %lu bands, not two", fn, what, spectrum->m);
}

vekMImage *forward(const vekMImage *cimg, bool volume, const char *fn) {
    requireComplex(cimg, fn);
    const int W = paddedSize(cimg->xsize), H = paddedSize(cimg->ysize);
    const int D = volume ? paddedSize(cimg->zsize) : 1;
    MImagePtr out(createMImage(W, H, D, 2, fn));
    const int zs = volume ? cimg->zsize : std::min(cimg->zsize, 1);
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < cimg->ysize; y++) {
            for (int x = 0; x < cimg->xsize; x++) {
                const float *v = cimg->val[x + cimg->tby[y] + cimg->tbz[z]];
                float *o = out->val[x + std::int64_t{y} * W + std::int64_t{z} * W * H];
                o[0] = v[0];
                o[1] = v[1];
            }
        }
    }
    transformAxes(out.get(), 1, volume, cimg->ysize, fn);
    return out.release();
}

vekMImage *inverse(const vekMImage *spectrum, bool volume, const char *fn) {
    requireComplex(spectrum, fn);
    if (!isPowerOfTwo(spectrum->xsize) || !isPowerOfTwo(spectrum->ysize) ||
        (volume && !isPowerOfTwo(spectrum->zsize)))
        vekError("The inverse transform needs sizes that are powers of two, not %d x %d x %d", fn,
                 spectrum->xsize, spectrum->ysize, spectrum->zsize);
    const int D = volume ? spectrum->zsize : 1;
    MImagePtr out(createMImage(spectrum->xsize, spectrum->ysize, D, 2, fn));
    const std::int64_t n = std::int64_t{spectrum->xsize} * spectrum->ysize * D;
    for (std::int64_t p = 0; p < n; p++) {
        out->val[p][0] = spectrum->val[p][0];
        out->val[p][1] = spectrum->val[p][1];
    }
    transformAxes(out.get(), -1, volume, spectrum->ysize, fn);
    return out.release();
}

// ---- Display images ----

// An image of spectrum's sizes whose voxel at the centred position of p holds value(p).
template <typename Value>
vekImage *centred(const vekMImage *spectrum, Value &&value) {
    const int W = spectrum->xsize, H = spectrum->ysize, D = spectrum->zsize;
    vekImage *out = vekCreateImage(W, H, D);
    for (int z = 0; z < D; z++) {
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                const int p = x + spectrum->tby[y] + spectrum->tbz[z];
                const int q = (x + W / 2) % W + out->tby[(y + H / 2) % H] + out->tbz[(z + D / 2) % D];
                out->val[q] = value(p);
            }
        }
    }
    return out;
}

float magnitudeOf(const float *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); }

// Largest of f over the spectrum's voxels.
template <typename F>
float largest(const vekMImage *spectrum, F &&f) {
    float hi = -HUGE_VALF;
    for (unsigned long p = 0; p < spectrum->n; p++) hi = std::max(hi, f(static_cast<int>(p)));
    return hi;
}

vekImage *viewScaled(const vekMImage *spectrum, bool logarithm, const char *fn) {
    requireComplex(spectrum, fn);
    const auto f = [&](int p) {
        const float mag = magnitudeOf(spectrum->val[p]);
        return logarithm ? std::log(1.0f + mag) : mag;
    };
    const float hi = largest(spectrum, f);
    // A zero spectrum has nothing to scale by.
    return centred(spectrum, [&](int p) { return hi > 0.0f ? truncToInt(f(p) * 255.0f / hi) : 0; });
}

// ---- Butterworth ----

// Low-pass (or high-pass) values around the centre of spectrum's sizes, moved so that the centre
// lands on the origin, into band 0 of a new complex image.
vekMImage *butterworth(const vekMImage *spectrum, int order, float cutoff, bool high, const char *fn) {
    requireMImage(spectrum, fn);
    const int W = spectrum->xsize, H = spectrum->ysize, D = spectrum->zsize;
    const std::int64_t corner2 = std::int64_t{W} * (W / 2) / 2 + std::int64_t{H} * (H / 2) / 2 + std::int64_t{D} * (D / 2) / 2;
    const double D0 = static_cast<double>(cutoff) * std::sqrt(static_cast<double>(corner2));
    MImagePtr out(createMImage(W, H, D, 2, fn));
    for (int z = 0; z < D; z++) {
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                const double dx = x - W / 2, dy = y - H / 2, dz = z - D / 2;
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                double v;
                if (vekAlmostZero(d)) {
                    v = high ? 0.0 : 1.0;
                } else {
                    v = 1.0 / (0.414 * std::pow(high ? D0 / d : d / D0, 2.0 * order) + 1.0);
                }
                const std::int64_t q = (x + W - W / 2) % W + std::int64_t{(y + H - H / 2) % H} * W +
                                       std::int64_t{(z + D - D / 2) % D} * W * H;
                out->val[q][0] = static_cast<float>(v);
            }
        }
    }
    return out.release();
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekMImage *vekFFTImageToMImage(const vekImage *img) {
    constexpr const char *fn = "vekFFTImageToMImage";
    requireImage(img, fn);
    vekMImage *out = createMImage(img->xsize, img->ysize, img->zsize, 2, fn);
    for (int p = 0; p < img->n; p++) out->val[p][0] = static_cast<float>(img->val[p]);
    return out;
}

vekImage *vekFFTMImageToImage(const vekMImage *spectrum, const vekImage *img) {
    constexpr const char *fn = "vekFFTMImageToImage";
    requireComplex(spectrum, fn);
    requireImage(img, fn, "Reference image");
    if (spectrum->xsize < img->xsize || spectrum->ysize < img->ysize || spectrum->zsize < img->zsize)
        reportDomains(spectrum, img, fn);
    float lo = HUGE_VALF, hi = -HUGE_VALF;
    for (unsigned long p = 0; p < spectrum->n; p++) {
        const float mag = magnitudeOf(spectrum->val[p]);
        lo = std::min(lo, mag);
        hi = std::max(hi, mag);
    }
    const float N = static_cast<float>(vekNormalizationValue(vekImageDepth(img)));
    vekImage *out = vekCreateImageFromImage(img);
    // A constant magnitude has no range to scale: every voxel is 0.
    if (!(hi > lo)) return out;
    for (int z = 0; z < img->zsize; z++) {
        for (int y = 0; y < img->ysize; y++) {
            for (int x = 0; x < img->xsize; x++) {
                const float mag = magnitudeOf(spectrum->val[x + spectrum->tby[y] + spectrum->tbz[z]]);
                out->val[x + out->tby[y] + out->tbz[z]] = truncToInt((mag - lo) * N / (hi - lo));
            }
        }
    }
    return out;
}

void vekFFT1D(int dir, long n, double *re, double *im) {
    constexpr const char *fn = "vekFFT1D";
    if (!isPowerOfTwo(n)) vekError("The transform needs a length that is a power of two, not %ld", fn, n);
    requireArg(re, "Real part", fn);
    requireArg(im, "Imaginary part", fn);
    fftLines(dir, n, re, im, 1);
}

vekMImage *vekFFT2D(const vekMImage *cimg) { return forward(cimg, false, "vekFFT2D"); }

vekMImage *vekFFT3D(const vekMImage *cimg) { return forward(cimg, true, "vekFFT3D"); }

vekMImage *vekInvFFT2D(const vekMImage *spectrum) { return inverse(spectrum, false, "vekInvFFT2D"); }

vekMImage *vekInvFFT3D(const vekMImage *spectrum) { return inverse(spectrum, true, "vekInvFFT3D"); }

vekImage *vekViewMagnitude(const vekMImage *spectrum) {
    return viewScaled(spectrum, false, "vekViewMagnitude");
}

vekImage *vekViewLogMagnitude(const vekMImage *spectrum) {
    return viewScaled(spectrum, true, "vekViewLogMagnitude");
}

vekImage *vekViewPhase(const vekMImage *spectrum) {
    constexpr const char *fn = "vekViewPhase";
    requireComplex(spectrum, fn);
    // atan of the single-precision quotient; 0 + 0i has phase 0 rather than atan(NaN).
    const auto phase = [&](int p) {
        const float q = spectrum->val[p][1] / spectrum->val[p][0];
        return q == q ? std::atan(q) : 0.0f;
    };
    float lo = HUGE_VALF, hi = -HUGE_VALF;
    for (unsigned long p = 0; p < spectrum->n; p++) {
        lo = std::min(lo, phase(static_cast<int>(p)));
        hi = std::max(hi, phase(static_cast<int>(p)));
    }
    return centred(spectrum,
                   [&](int p) { return hi > lo ? truncToInt(255.0f / (hi - lo) * (phase(p) - lo)) : 0; });
}

vekMImage *vekMultSpectra(const vekMImage *spectrum1, const vekMImage *spectrum2) {
    constexpr const char *fn = "vekMultSpectra";
    requireComplex(spectrum1, fn);
    requireComplex(spectrum2, fn);
    requireSameDomain(spectrum1, spectrum2, fn);
    vekMImage *out = createMImage(spectrum1->xsize, spectrum1->ysize, spectrum1->zsize, 2, fn);
    for (unsigned long p = 0; p < spectrum1->n; p++) {
        const float *a = spectrum1->val[p], *b = spectrum2->val[p];
        out->val[p][0] = a[0] * b[0] - a[1] * b[1];
        out->val[p][1] = a[0] * b[1] + a[1] * b[0];
    }
    return out;
}

vekMImage *vekGaborFilter2D(const vekMImage *spectrum, float u0, float v0, float P, float x0, float y0,
                            float a, float b, float theta) {
    constexpr const char *fn = "vekGaborFilter2D";
    requireMImage(spectrum, fn);
    const int W = spectrum->xsize, H = spectrum->ysize, D = spectrum->zsize;
    vekMImage *out = createMImage(W, H, D, 2, fn);
    const double ct = std::cos(theta), st = std::sin(theta), pi = 3.14159265358979323846;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int cx = x - W / 2, cy = y - H / 2;
            const double e = cx - static_cast<double>(x0), f = cy - static_cast<double>(y0);
            const double xr = e * ct + f * st, yr = -e * st + f * ct;
            const double K = std::exp(-pi * (double{a} * a * xr * xr + double{b} * b * yr * yr));
            const double t = 2.0 * pi * (double{u0} * cx + double{v0} * cy) + P;
            for (int z = 0; z < D; z++) {
                float *o = out->val[x + out->tby[y] + out->tbz[z]];
                o[0] = static_cast<float>(K * std::cos(t));
                o[1] = static_cast<float>(K * std::sin(t));
            }
        }
    }
    return out;
}

vekMImage *vekButterworthHighPass(const vekMImage *spectrum, int order, float cutoff) {
    return butterworth(spectrum, order, cutoff, true, "vekButterworthHighPass");
}

vekMImage *vekButterworthLowPass(const vekMImage *spectrum, int order, float cutoff) {
    return butterworth(spectrum, order, cutoff, false, "vekButterworthLowPass");
}

vekMImage *vekButterworthBandPass(const vekMImage *spectrum, int order, float Dl, float Dh) {
    constexpr const char *fn = "vekButterworthBandPass";
    requireMImage(spectrum, fn);
    if (!(Dl > Dh)) vekError("Bandpass filter requires Dl > Dh", fn);
    MImagePtr low(butterworth(spectrum, order, Dl, false, fn));
    MImagePtr high(butterworth(spectrum, order, Dh, true, fn));
    for (unsigned long p = 0; p < low->n; p++) low->val[p][0] *= high->val[p][0];
    return low.release();
}

vekMImage *vekButterworthBandReject(const vekMImage *spectrum, int order, float Dl, float Dh) {
    constexpr const char *fn = "vekButterworthBandReject";
    requireMImage(spectrum, fn);
    if (!(Dl < Dh)) vekError("Bandreject filter requires Dl < Dh", fn);
    MImagePtr low(butterworth(spectrum, order, Dl, false, fn));
    MImagePtr high(butterworth(spectrum, order, Dh, true, fn));
    for (unsigned long p = 0; p < low->n; p++) low->val[p][0] += high->val[p][0];
    return low.release();
}

} // extern "C"
