#include <cmath>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekSpectrum.h"
#include "vek_test.hpp"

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
