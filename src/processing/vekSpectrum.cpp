/*
 * Prepares two-band float images (real part in band 0, imaginary in band 1) for the Fourier
 * transform, runs the transform through the fourier helpers, and turns spectra into viewable
 * images. It also builds frequency filters that take only their sizes from the spectrum passed in.
 * A typical path is image to complex image, forward transform, vekMultSpectra with a filter,
 * inverse transform, then magnitudes scaled back to an image. Spectra have the zero frequency at
 * voxel 0: the views move it to the middle for display, while the Butterworth filters are built
 * around the middle and moved to voxel 0 so that they line up with a spectrum.
 */
#include "vekSpectrum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "processing/detail/fourier.hpp"
#include "vekCommon.h"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// A power of two has a single bit set, so clearing the lowest one leaves 0: 8 & 7 is 0, but 12 &
// 11 is 8. The n > 0 test is needed because 0 would pass the bit test.
bool isPowerOfTwo(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// More than two bands are accepted; the code here reads only the first two.
void requireComplex(const vekMImage *spectrum, const char *fn, const char *what = "Image") {
    requireMImage(spectrum, fn, what);
    if (spectrum->m < 2) vekError("%s is not complex: it has %lu bands, not two", fn, what, spectrum->m);
}

vekMImage *forward(const vekMImage *cimg, bool volume, const char *fn) {
    requireComplex(cimg, fn);
    return fourierImage(cimg, 1, volume, fn);
}

vekMImage *inverse(const vekMImage *spectrum, bool volume, const char *fn) {
    requireComplex(spectrum, fn);
    // The depth matters only to the volume transform, so a 256 x 256 x 5 spectrum passes for the
    // 2D inverse but not for the 3D one.
    if (!isPowerOfTwo(spectrum->xsize) || !isPowerOfTwo(spectrum->ysize) ||
        (volume && !isPowerOfTwo(spectrum->zsize)))
        vekError("The inverse transform needs sizes that are powers of two, not %d x %d x %d", fn,
                 spectrum->xsize, spectrum->ysize, spectrum->zsize);
    return fourierImage(spectrum, -1, volume, fn);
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
                // Index 0 moves to W / 2 on each axis and the upper part wraps to the front: for W
                // = 5, x = 0 goes to 2 and x = 3 goes to 0.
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
    // Starting below every finite value lets the first voxel replace it; with no voxels the result
    // stays negative infinity, which viewScaled's hi > 0 test turns away.
    float hi = -HUGE_VALF;
    for (unsigned long p = 0; p < spectrum->n; p++) hi = std::max(hi, f(static_cast<int>(p)));
    return hi;
}

vekImage *viewScaled(const vekMImage *spectrum, bool logarithm, const char *fn) {
    requireComplex(spectrum, fn);
    requireFiniteBands(spectrum, fn);
    // Adding 1 keeps the logarithm at 0 for a zero magnitude and never negative. With a largest
    // magnitude of 99, a magnitude of 9 shows as 23 on the linear scale but as 127 on the
    // logarithmic one.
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
    // Two bands are not required, since only the sizes are used.
    requireMImage(spectrum, fn);
    const int W = spectrum->xsize, H = spectrum->ysize, D = spectrum->zsize;
    // The squared distance from the centre to a corner, which makes cutoff a fraction of that
    // distance. For 256 x 256 x 1 it is 16384 + 16384 + 0, so a cutoff of 0.5 gives D0 of about
    // 90.5 voxels.
    const std::int64_t corner2 = std::int64_t{W} * (W / 2) / 2 + std::int64_t{H} * (H / 2) / 2 + std::int64_t{D} * (D / 2) / 2;
    const double D0 = static_cast<double>(cutoff) * std::sqrt(static_cast<double>(corner2));
    MImagePtr out(createMImage(W, H, D, 2, fn));
    for (int z = 0; z < D; z++) {
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                const double dx = x - W / 2, dy = y - H / 2, dz = z - D / 2;
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                double v;
                // The centre takes the filter's limit directly, because the high-pass ratio D0 / d
                // would divide by zero there.
                if (vekAlmostZero(d)) {
                    v = high ? 0.0 : 1.0;
                } else {
                    // The factor 0.414 makes the value about 0.707 at d = D0 for any order. With
                    // order 2, a low-pass voxel at twice D0 gets 1 / (0.414 * 16 + 1), about 0.13.
                    v = 1.0 / (0.414 * std::pow(high ? D0 / d : d / D0, 2.0 * order) + 1.0);
                }
                // The reverse of the shift in centred: W / 2 goes to 0. The two shifts differ for
                // odd sizes, so they cannot be swapped: for W = 5, x = 2 goes to 0 here but to 4
                // there.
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

// The result has the sizes of img, which may be smaller than the spectrum; voxels beyond them are
// dropped. They still count towards lo and hi, so they can affect the scaling of the part that is
// kept.
vekImage *vekFFTMImageToImage(const vekMImage *spectrum, const vekImage *img) {
    constexpr const char *fn = "vekFFTMImageToImage";
    requireComplex(spectrum, fn);
    requireImage(img, fn, "Reference image");
    if (spectrum->xsize < img->xsize || spectrum->ysize < img->ysize || spectrum->zsize < img->zsize)
        reportDomains(spectrum, img, fn);
    requireFiniteBands(spectrum, fn);
    float lo = HUGE_VALF, hi = -HUGE_VALF;
    for (unsigned long p = 0; p < spectrum->n; p++) {
        const float mag = magnitudeOf(spectrum->val[p]);
        lo = std::min(lo, mag);
        hi = std::max(hi, mag);
    }
    // The top of the output range follows the depth of img. If it is 255, with lo = 10 and hi =
    // 30, a magnitude of 20 becomes 127 after truncation.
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

// Nothing is returned: re and im are handed on as writable arrays of n values, and dir is passed
// through unchanged.
void vekFFT1D(int dir, long n, double *re, double *im) {
    constexpr const char *fn = "vekFFT1D";
    if (!isPowerOfTwo(n)) vekError("The transform needs a length that is a power of two, not %ld", fn, n);
    requireArg(re, "Real part", fn);
    requireArg(im, "Imaginary part", fn);
    fourier1D(dir, n, re, im, fn);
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
    requireFiniteBands(spectrum, fn);
    // atan of the single-precision quotient; 0 + 0i has phase 0 rather than atan(NaN).
    const auto phase = [&](int p) {
        // A zero real part with a non-zero imaginary part gives an infinite quotient, and atan
        // turns that into plus or minus pi / 2. Opposite values share a phase: 1 + 1i and -1 - 1i
        // both give pi / 4.
        const float q = spectrum->val[p][1] / spectrum->val[p][0];
        return q == q ? std::atan(q) : 0.0f;
    };
    // Scaling uses the phases actually present, so the same grey level can mean different phases
    // in two images.
    float lo = HUGE_VALF, hi = -HUGE_VALF;
    for (unsigned long p = 0; p < spectrum->n; p++) {
        lo = std::min(lo, phase(static_cast<int>(p)));
        hi = std::max(hi, phase(static_cast<int>(p)));
    }
    return centred(spectrum,
                   [&](int p) { return hi > lo ? truncToInt(255.0f / (hi - lo) * (phase(p) - lo)) : 0; });
}

// Voxel-by-voxel complex product, which filters in the frequency domain: (1 + 2i)(3 + 4i) gives -5
// in band 0 and 10 in band 1.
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

// A Gaussian envelope K times a complex wave of phase t. The origin stays at (W / 2, H / 2), with
// no shift to voxel 0 as in butterworth.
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
            // Only the envelope is turned by theta (radians), around (x0, y0); the wave below uses
            // the unrotated offsets from the image centre.
            const double xr = e * ct + f * st, yr = -e * st + f * ct;
            // a and b are inverse widths, so larger values narrow the envelope: with a = 0.1, K
            // falls to about 0.043 at xr = 10, yr = 0.
            const double K = std::exp(-pi * (double{a} * a * xr * xr + double{b} * b * yr * yr));
            // u0 and v0 are in cycles per voxel and P in radians: u0 = 0.25 completes one cycle
            // every 4 voxels along x.
            const double t = 2.0 * pi * (double{u0} * cx + double{v0} * cy) + P;
            // Nothing above depends on z, so one value serves the whole column and every slice is
            // the same.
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
    // The band kept lies between the cutoffs, above Dh and below Dl, for example Dl = 0.5 and Dh =
    // 0.2. The negated comparison also turns away NaN.
    if (!(Dl > Dh)) vekError("Bandpass filter requires Dl > Dh", fn);
    MImagePtr low(butterworth(spectrum, order, Dl, false, fn));
    MImagePtr high(butterworth(spectrum, order, Dh, true, fn));
    // The product is large only where both filters pass; band 0 is enough because butterworth
    // writes nothing else.
    for (unsigned long p = 0; p < low->n; p++) low->val[p][0] *= high->val[p][0];
    return low.release();
}

vekMImage *vekButterworthBandReject(const vekMImage *spectrum, int order, float Dl, float Dh) {
    constexpr const char *fn = "vekButterworthBandReject";
    requireMImage(spectrum, fn);
    // The order is opposite to the band-pass: frequencies below Dl or above Dh are kept and the
    // gap between them is damped.
    if (!(Dl < Dh)) vekError("Bandreject filter requires Dl < Dh", fn);
    MImagePtr low(butterworth(spectrum, order, Dl, false, fn));
    MImagePtr high(butterworth(spectrum, order, Dh, true, fn));
    // A sum, since a frequency should survive when either filter passes it; low then goes to the
    // caller and high is freed on return.
    for (unsigned long p = 0; p < low->n; p++) low->val[p][0] += high->val[p][0];
    return low.release();
}

} // extern "C"
