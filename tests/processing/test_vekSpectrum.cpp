#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "image/image_helpers.hpp"
#include "processing/detail/fourier.hpp"
#include "vekSpectrum.h"
#include "vek_test.hpp"

namespace spectrum {

using vek::test::fatalOf;
using vek::test::ImageHolder;

namespace {

using MImageHolder = vek::test::Holder<vekMImage, vekDestroyMImage>;

} // namespace

TEST(Spectrum, InverseAfterForwardRestoresThePaddedImage) {
    ImageHolder img(vek::test::imageOf(5, 3, 1, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9}));
    MImageHolder c(vekFFTImageToMImage(img.get()));
    MImageHolder spectrum(vekFFT2D(c.get()));
    ASSERT_EQ(spectrum->xsize, 8);
    ASSERT_EQ(spectrum->ysize, 4);
    EXPECT_NEAR(spectrum->val[0][0], 77.0f, 1e-4f);
    EXPECT_NEAR(spectrum->val[0][1], 0.0f, 1e-4f);
    MImageHolder back(vekInvFFT2D(spectrum.get()));
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 8; x++) {
            const float want = x < 5 && y < 3 ? static_cast<float>(img->val[x + 5 * y]) : 0.0f;
            EXPECT_NEAR(back->val[x + 8 * y][0], want, 1e-4f) << x << "," << y;
            EXPECT_NEAR(back->val[x + 8 * y][1], 0.0f, 1e-4f);
        }
    }
    // The impulse's magnitude sits at the centre of the view.
    MImageHolder dc(vekCreateMImage(8, 4, 1, 2));
    dc->val[0][0] = 2.0f;
    ImageHolder view(vekViewMagnitude(dc.get()));
    EXPECT_EQ(view->val[4 + 8 * 2], 255);
    EXPECT_EQ(view->val[0], 0);
}

TEST(Spectrum, ButterworthHalfPowerAtTheCutOff) {
    MImageHolder s(vekCreateMImage(16, 16, 1, 2));
    // Dmax = sqrt(16 * 8 / 2 * 2) = sqrt(128); a cut-off of 5 / sqrt(128) puts D0 at distance 5,
    // which the frequency (5, 0) from the origin has (its voxel after the move is (5, 0)).
    const float cutoff = static_cast<float>(5.0 / std::sqrt(128.0));
    MImageHolder low(vekButterworthLowPass(s.get(), 3, cutoff)), high(vekButterworthHighPass(s.get(), 3, cutoff));
    EXPECT_NEAR(low->val[5][0], 1.0 / 1.414, 1e-5);
    EXPECT_NEAR(high->val[5][0], 1.0 / 1.414, 1e-5);
    EXPECT_EQ(low->val[0][0], 1.0f);
    EXPECT_EQ(high->val[0][0], 0.0f);
    EXPECT_EQ(fatalOf([&] { vekButterworthBandPass(s.get(), 1, 0.2f, 0.3f); }),
              "vekButterworthBandPass: Bandpass filter requires Dl > Dh");
    EXPECT_EQ(fatalOf([&] { vekButterworthBandReject(s.get(), 1, 0.3f, 0.2f); }),
              "vekButterworthBandReject: Bandreject filter requires Dl < Dh");
}

TEST(Spectrum, LengthsThatAreNotPowersOfTwoAreRefused) {
    std::vector<double> re(6), im(6);
    EXPECT_EQ(fatalOf([&] { vekFFT1D(1, 6, re.data(), im.data()); }),
              "vekFFT1D: The transform needs a length that is a power of two, not 6");
    EXPECT_NE(fatalOf([&] { vekFFT1D(1, 0, re.data(), im.data()); }), "");
    MImageHolder odd(vekCreateMImage(8, 3, 1, 2));
    EXPECT_NE(fatalOf([&] { vekInvFFT2D(odd.get()); }).find("powers of two"), std::string::npos);
}

// ---- The transforms against the plain radix-2 algorithm ----

namespace {

// The transform of one line as the plain algorithm computes it: bit-reversed order first, then
// radix-2 stages whose twiddle factor is advanced by repeated multiplication; dir -1 divides by n.
void plainLine(int dir, std::vector<double> &re, std::vector<double> &im) {
    const long n = static_cast<long>(re.size());
    for (long i = 0, j = 0; i < n - 1; i++) {
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
        long k = n >> 1;
        while (k <= j) {
            j -= k;
            k >>= 1;
        }
        j += k;
    }
    double c1 = -1.0, c2 = 0.0;
    for (long l1 = 1; l1 < n; l1 <<= 1) {
        double u1 = 1.0, u2 = 0.0;
        for (long j = 0; j < l1; j++) {
            for (long i = j; i < n; i += 2 * l1) {
                const long i1 = i + l1;
                const double t1 = u1 * re[i1] - u2 * im[i1], t2 = u1 * im[i1] + u2 * re[i1];
                re[i1] = re[i] - t1;
                im[i1] = im[i] - t2;
                re[i] += t1;
                im[i] += t2;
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
        for (long j = 0; j < n; j++) {
            re[j] /= static_cast<double>(n);
            im[j] /= static_cast<double>(n);
        }
    }
}

long paddedTo(int size) {
    long p = 1;
    while (p < size) p <<= 1;
    return p;
}

// The values of a complex image, re and im of voxel p at 2p and 2p + 1.
std::vector<float> complexValues(const vekMImage *img) {
    std::vector<float> v(2 * img->n);
    for (unsigned long p = 0; p < img->n; p++) {
        v[2 * p] = img->val[p][0];
        v[2 * p + 1] = img->val[p][1];
    }
    return v;
}

// The separable transform of a complex image by the plain algorithm: the input's first slice (or
// whole volume) padded with zeros (forward), rows, then columns, then lines along z, each pass
// stored in single precision. Returns the values, re and im interleaved, of sizes W x H x D.
std::vector<float> plainTransform(const vekMImage *in, int dir, bool volume) {
    const long W = dir == 1 ? paddedTo(in->xsize) : in->xsize, H = dir == 1 ? paddedTo(in->ysize) : in->ysize;
    const long D = !volume ? 1 : dir == 1 ? paddedTo(in->zsize) : in->zsize;
    const long zs = volume ? in->zsize : 1;
    std::vector<float> v(2 * W * H * D, 0.0f);
    for (long z = 0; z < std::min(zs, D); z++) {
        for (long y = 0; y < std::min<long>(in->ysize, H); y++) {
            for (long x = 0; x < std::min<long>(in->xsize, W); x++) {
                const float *s = in->val[x + in->tby[y] + in->tbz[z]];
                v[2 * (x + y * W + z * W * H)] = s[0];
                v[2 * (x + y * W + z * W * H) + 1] = s[1];
            }
        }
    }
    const auto pass = [&](long len, long step, long lines, auto first) {
        std::vector<double> re(len), im(len);
        for (long t = 0; t < lines; t++) {
            const long f = first(t);
            for (long j = 0; j < len; j++) {
                re[j] = v[2 * (f + j * step)];
                im[j] = v[2 * (f + j * step) + 1];
            }
            plainLine(dir, re, im);
            for (long j = 0; j < len; j++) {
                v[2 * (f + j * step)] = static_cast<float>(re[j]);
                v[2 * (f + j * step) + 1] = static_cast<float>(im[j]);
            }
        }
    };
    pass(W, 1, H * D, [&](long t) { return t * W; });
    pass(H, W, W * D, [&](long t) { return t / W * W * H + t % W; });
    if (D > 1) pass(D, W * H, W * H, [&](long t) { return t; });
    return v;
}

// A complex image of the given sizes and bands with values in [-1, 1) from `seed`: band 1 zero when
// `real`, bands past the second filled with other values.
vekMImage *randomComplex(int W, int H, int D, bool real, unsigned seed, int bands = 2) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    vekMImage *img = vekCreateMImage(W, H, D, bands);
    for (unsigned long p = 0; p < img->n; p++) {
        img->val[p][0] = u(rng);
        img->val[p][1] = real ? 0.0f : u(rng);
        for (int b = 2; b < bands; b++) img->val[p][b] = 100.0f * u(rng);
    }
    return img;
}

// Largest difference between two sets of complex values, relative to the largest magnitude of want.
double relativeError(const std::vector<float> &got, const std::vector<float> &want) {
    double err = 0.0, top = 0.0;
    for (std::size_t p = 0; p < want.size(); p += 2) {
        err = std::max(err, std::hypot(double{got[p]} - want[p], double{got[p + 1]} - want[p + 1]));
        top = std::max(top, std::hypot(double{want[p]}, double{want[p + 1]}));
    }
    return top > 0.0 ? err / top : err;
}

struct TransformCase {
    int W, H, D;
    bool volume, real;
};

// Powers of two and sizes the forward transforms pad, flat and thin shapes, real inputs (the half
// spectrum and its mirror) and complex ones; planar transforms of volumes read the first slice.
const TransformCase kTransformCases[] = {
    {8, 8, 1, false, true},     {8, 8, 1, false, false},   {5, 3, 1, false, true},    {37, 20, 1, false, true},
    {37, 20, 1, false, false},  {64, 32, 1, false, true},  {16, 128, 1, false, false}, {1, 17, 1, false, true},
    {30, 1, 1, false, true},    {1, 1, 1, false, true},    {2, 2, 1, false, true},    {129, 70, 1, false, true},
    {9, 6, 5, false, true},     {9, 6, 5, true, true},     {9, 6, 5, true, false},    {16, 16, 16, true, true},
    {12, 7, 3, true, false},    {1, 1, 9, true, true},     {33, 20, 7, true, true},   {4, 3, 2, true, true},
    {20, 12, 1, true, true},    {64, 8, 24, true, true},
};

} // namespace

TEST(Spectrum, TransformsAgreeWithThePlainAlgorithm) {
    unsigned seed = 1;
    for (const TransformCase &c : kTransformCases) {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << "x" << c.D << (c.volume ? " volume" : " plane")
                                        << (c.real ? " real" : " complex"));
        MImageHolder in(randomComplex(c.W, c.H, c.D, c.real, seed++));
        MImageHolder spectrum(c.volume ? vekFFT3D(in.get()) : vekFFT2D(in.get()));
        ASSERT_EQ(spectrum->xsize, paddedTo(c.W));
        ASSERT_EQ(spectrum->ysize, paddedTo(c.H));
        ASSERT_EQ(spectrum->zsize, c.volume ? paddedTo(c.D) : 1);
        EXPECT_LT(relativeError(complexValues(spectrum.get()), plainTransform(in.get(), 1, c.volume)), 1e-5);
        MImageHolder back(c.volume ? vekInvFFT3D(spectrum.get()) : vekInvFFT2D(spectrum.get()));
        EXPECT_LT(relativeError(complexValues(back.get()), plainTransform(spectrum.get(), -1, c.volume)), 1e-5);
    }
}

TEST(Spectrum, InputsThatAreRealButNotInTheirFirstRowAndInputsOfMoreBands) {
    // Zero imaginary parts in the first row only, or anywhere but the last voxel: the transform
    // finds out on the way and must still be the complex one.
    for (const TransformCase &c : {TransformCase{37, 20, 1, false, false}, TransformCase{12, 9, 6, true, false},
                                   TransformCase{64, 40, 1, false, false}}) {
        for (bool onlyLast : {false, true}) {
            MImageHolder in(randomComplex(c.W, c.H, c.D, false, 7));
            for (unsigned long p = 0; p < in->n; p++) {
                if (p < static_cast<unsigned long>(c.W) || (onlyLast && p + 1 < in->n)) in->val[p][1] = 0.0f;
            }
            MImageHolder spectrum(c.volume ? vekFFT3D(in.get()) : vekFFT2D(in.get()));
            EXPECT_LT(relativeError(complexValues(spectrum.get()), plainTransform(in.get(), 1, c.volume)), 1e-5)
                << c.W << "x" << c.H << "x" << c.D << " only last " << onlyLast;
        }
    }
    // Bands past the second are not read: the same values as a two-band copy, to the bit.
    for (bool real : {true, false}) {
        MImageHolder three(randomComplex(21, 10, 3, real, 11, 3));
        MImageHolder two(vekCreateMImage(21, 10, 3, 2));
        for (unsigned long p = 0; p < two->n; p++) {
            two->val[p][0] = three->val[p][0];
            two->val[p][1] = three->val[p][1];
        }
        MImageHolder a(vekFFT3D(three.get())), b(vekFFT3D(two.get()));
        EXPECT_EQ(complexValues(a.get()), complexValues(b.get())) << (real ? "real" : "complex");
    }
}

TEST(Spectrum, RealAndComplexPathsAgree) {
    // Linearity: the transform of a + ib against those of the real inputs a and b.
    for (const TransformCase &c : {TransformCase{37, 20, 1, false, false}, TransformCase{9, 6, 5, true, false}}) {
        MImageHolder z(randomComplex(c.W, c.H, c.D, false, 21));
        MImageHolder a(vekCreateMImage(c.W, c.H, c.D, 2)), b(vekCreateMImage(c.W, c.H, c.D, 2));
        for (unsigned long p = 0; p < z->n; p++) {
            a->val[p][0] = z->val[p][0];
            b->val[p][0] = z->val[p][1];
        }
        const auto transform = [&](const vekMImage *m) {
            MImageHolder s(c.volume ? vekFFT3D(m) : vekFFT2D(m));
            return complexValues(s.get());
        };
        const std::vector<float> whole = transform(z.get()), fa = transform(a.get()), fb = transform(b.get());
        std::vector<float> sum(whole.size());
        for (std::size_t p = 0; p < sum.size(); p += 2) {
            sum[p] = fa[p] - fb[p + 1];
            sum[p + 1] = fa[p + 1] + fb[p];
        }
        EXPECT_LT(relativeError(sum, whole), 1e-6) << c.W << "x" << c.H << "x" << c.D;
    }
}

TEST(Spectrum, ValuesDoNotDependOnTheThreadCount) {
    // Volumes of few slices are transformed pass by pass on four threads and slice by slice on one.
    const TransformCase cases[] = {
        {64, 64, 1, false, true},  {48, 40, 1, false, false}, {130, 3, 1, false, true}, {20, 12, 5, true, true},
        {10, 9, 6, true, false},   {16, 16, 16, true, true},  {24, 17, 9, true, false},
    };
    for (const TransformCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << "x" << c.D << (c.real ? " real" : " complex"));
        MImageHolder in(randomComplex(c.W, c.H, c.D, c.real, 31));
        MImageHolder one(vek::detail::fourierImage(in.get(), 1, c.volume, "test", 1));
        MImageHolder four(vek::detail::fourierImage(in.get(), 1, c.volume, "test", 4));
        EXPECT_EQ(complexValues(one.get()), complexValues(four.get()));
        MImageHolder backOne(vek::detail::fourierImage(one.get(), -1, c.volume, "test", 1));
        MImageHolder backFour(vek::detail::fourierImage(one.get(), -1, c.volume, "test", 4));
        EXPECT_EQ(complexValues(backOne.get()), complexValues(backFour.get()));
    }
}

namespace {

// The planar spectrum of band 0 of img, zero-padded to W x H, by the defining sums in long double:
// rows, then columns, each element O(n) terms. re and im of (kx, ky) at 2 (kx + ky W) and the next.
std::vector<long double> definingSums(const vekMImage *img, long W, long H) {
    const long double tau = 2.0L * 3.14159265358979323846264338327950288L;
    std::vector<long double> rows(2 * W * H, 0.0L), out(2 * W * H, 0.0L);
    for (long y = 0; y < img->ysize; y++) {
        for (long k = 0; k < W; k++) {
            for (long x = 0; x < img->xsize; x++) {
                const long double v = img->val[x + img->tby[y]][0];
                const long double a = -tau * static_cast<long double>(k * x % W) / W;
                rows[2 * (k + y * W)] += v * std::cos(a);
                rows[2 * (k + y * W) + 1] += v * std::sin(a);
            }
        }
    }
    for (long k = 0; k < W; k++) {
        for (long l = 0; l < H; l++) {
            for (long y = 0; y < H; y++) {
                const long double re = rows[2 * (k + y * W)], im = rows[2 * (k + y * W) + 1];
                const long double a = -tau * static_cast<long double>(l * y % H) / H;
                const long double c = std::cos(a), s = std::sin(a);
                out[2 * (k + l * W)] += re * c - im * s;
                out[2 * (k + l * W) + 1] += re * s + im * c;
            }
        }
    }
    return out;
}

} // namespace

TEST(Spectrum, RealPlanarSpectraAgreeWithTheDefiningSumsAndMirrorExactly) {
    // A real input's spectrum is computed over half of its columns; the other half is stored as
    // the conjugates X[-k] = conj X[k], whole groups of 8 voxels and the rest one by one. Widths
    // with groups and a rest, with a rest only, with no mirrored voxel at all, padded sizes, and
    // heights of 1 (a row is its own mirror row).
    const int sizes[][2] = {{64, 8}, {200, 37}, {18, 3}, {16, 5}, {2, 9}, {1, 1}, {1024, 4}, {40, 1}, {3, 2}};
    for (const auto &[w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        MImageHolder in(randomComplex(w, h, 1, true, static_cast<unsigned>(w * 131 + h)));
        MImageHolder one(vek::detail::fourierImage(in.get(), 1, false, "test", 1));
        MImageHolder four(vek::detail::fourierImage(in.get(), 1, false, "test", 4));
        const std::vector<float> got = complexValues(one.get());
        EXPECT_EQ(got, complexValues(four.get()));
        const long W = one->xsize, H = one->ysize;
        const std::vector<long double> want = definingSums(in.get(), W, H);
        long double err = 0.0L, top = 0.0L;
        for (long p = 0; p < W * H; p++) {
            err = std::max(err, std::hypot(got[2 * p] - want[2 * p], got[2 * p + 1] - want[2 * p + 1]));
            top = std::max(top, std::hypot(want[2 * p], want[2 * p + 1]));
        }
        EXPECT_LT(err, 1e-6L * top);
        // Columns 0 and W / 2 are transformed themselves; the ones past W / 2 are the mirrors.
        for (long y = 0; y < H; y++) {
            for (long x = W / 2 + 1; x < W; x++) {
                const long p = x + y * W, q = W - x + (H - y) % H * W;
                ASSERT_EQ(got[2 * p], got[2 * q]) << x << "," << y;
                ASSERT_EQ(got[2 * p + 1], -got[2 * q + 1]) << x << "," << y;
            }
        }
    }
}

TEST(Spectrum, OneDimensionalTransformAgreesWithThePlainAlgorithm) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (long n = 1; n <= 4096; n *= 2) {
        // dir 1 forward, -1 inverse, and any other the inverse direction without the scaling.
        for (int dir : {1, -1, 0}) {
            std::vector<double> re(n), im(n);
            for (long j = 0; j < n; j++) re[j] = u(rng), im[j] = u(rng);
            std::vector<double> wantRe = re, wantIm = im;
            plainLine(dir, wantRe, wantIm);
            vekFFT1D(dir, n, re.data(), im.data());
            double err = 0.0, top = 0.0;
            for (long k = 0; k < n; k++) {
                err = std::max(err, std::hypot(re[k] - wantRe[k], im[k] - wantIm[k]));
                top = std::max(top, std::hypot(wantRe[k], wantIm[k]));
            }
            EXPECT_LT(err, 1e-10 * top) << "n " << n << " dir " << dir;
        }
    }
}

} // namespace spectrum
