// Raw feature files, vectors and simple features.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekColor.h"
#include "vekDescriptors.h"
#include "vekImageGradient.h"
#include "vekInterpolation.h"
#include "vek_test.hpp"

namespace feature_vectors {

using vek::test::fatalOf;

namespace {

using FeaturesOwner = vek::test::Holder<vekFeatures, vekDestroyFeatures>;

// Copies exactly n values, so two feature vectors compare by length and content; n = 0 gives an
// empty vector.
std::vector<float> valuesOfFeatures(const vekFeatures *f) { return std::vector<float>(f->val, f->val + f->n); }

// The caller owns the result, and the tests below wrap it in a FeaturesOwner. An empty list is
// allowed: it gives n = 0 and the copy writes nothing.
vekFeatures *featuresOf(const std::vector<float> &v) {
    vekFeatures *f = vekCreateFeatures(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), f->val);
    return f;
}

} // namespace

TEST(FeatureFiles, RawFloatsReadBackWithTheirSize) {
    vek::test::ScratchDir dir;
    const std::string path = dir / "f.bin";
    FeaturesOwner f(featuresOf({1.5f, -2.0f, 3.25f}));
    vekWriteFeatures(f.get(), path.c_str());
    const std::string bytes = vek::test::readFile(path);
    ASSERT_EQ(bytes.size(), 12u);
    // The file is the float array as it lies in memory, with no header or count: 3 values of 4
    // bytes make the 12 bytes. The length is therefore known only from the file size.
    EXPECT_EQ(std::memcmp(bytes.data(), f->val, 12), 0);
    // Declared outside the lambda because stdoutOf returns the captured text, not the vector;
    // ownership passes to a holder afterwards.
    vekFeatures *back = nullptr;
    EXPECT_EQ(vek::test::stdoutOf([&] { back = vekReadFeatures(path.c_str()); }), "file_size: 12 bytes\n");
    FeaturesOwner owned(back);
    EXPECT_EQ(valuesOfFeatures(back), valuesOfFeatures(f.get()));
    // An empty file is an empty vector; 13 bytes are not floats.
    vek::test::writeFile(dir / "empty.bin", "");
    vekFeatures *empty = nullptr;
    EXPECT_EQ(vek::test::stdoutOf([&] { empty = vekReadFeatures((dir / "empty.bin").c_str()); }), "file_size: 0 bytes\n");
    FeaturesOwner emptyOwned(empty);
    EXPECT_EQ(empty->n, 0);
    // 13 = 3 * 4 + 1, so one byte is left over and the read must stop instead of dropping it.
    vek::test::writeFile(dir / "odd.bin", std::string(13, 'x'));
    EXPECT_EQ(fatalOf([&] { vekReadFeatures((dir / "odd.bin").c_str()); }),
              "vekReadFeatures: Features stored seems not to be floats\nSize of the file \"" + (dir / "odd.bin") +
                  "\" is not multiple from float (4 bytes)");
    EXPECT_EQ(fatalOf([&] { vekReadFeatures((dir / "none.bin").c_str()); }),
              "vekReadFeatures: Error when getting the Size of the File \"" + (dir / "none.bin") + "\"");
    EXPECT_EQ(fatalOf([&] { vekReadFeatures(nullptr); }), "vekReadFeatures: filename is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteFeatures(f.get(), nullptr); }), "vekWriteFeatures: filename is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteFeatures(f.get(), (dir / "no/such/dir.bin").c_str()); }),
              "vekWriteFeatures: Cannot open file " + (dir / "no/such/dir.bin") + ": No such file or directory");
    // Opening this device succeeds and the failure comes only when data is written out, so this
    // reaches the write error, where the missing directory above stops at the open.
    EXPECT_EQ(fatalOf([&] { vekWriteFeatures(f.get(), "/dev/full"); }),
              "vekWriteFeatures: Cannot write file /dev/full: No space left on device");
    // A directory reads as nothing it could hold.
    std::string error;
    // The outer capture keeps the size message out of the test log. Its text is not compared,
    // since the size reported for a directory depends on the file system.
    vek::test::stdoutOf([&] { error = fatalOf([&] { vekReadFeatures(dir.path().c_str()); }); });
    EXPECT_EQ(error, "vekReadFeatures: Reading Error: feat->val");
}

TEST(Features, JoinDistanceAndMultibandValues) {
    FeaturesOwner a(featuresOf({1, 2})), b(featuresOf({})), c(featuresOf({3, 4, 5}));
    // The empty vector sits in the middle, so it must add nothing and must not disturb the offset
    // at which the third one starts.
    vekFeatures *parts[3] = {a.get(), b.get(), c.get()};
    FeaturesOwner joined(vekJoinFeatures(parts, 3));
    EXPECT_EQ(valuesOfFeatures(joined.get()), std::vector<float>({1, 2, 3, 4, 5}));
    // A null array is accepted when the count is 0 and yields an empty vector, not an error.
    FeaturesOwner none(vekJoinFeatures(nullptr, 0));
    EXPECT_EQ(none->n, 0);
    FeaturesOwner d(featuresOf({3, 0}));
    // |1 - 3| + |2 - 0| = 4.
    EXPECT_EQ(vekFeatDistL1(a.get(), d.get()), 4.0f);
    EXPECT_EQ(fatalOf([&] { vekFeatDistL1(a.get(), c.get()); }), "vekFeatDistL1: Features are not compatible");
    vek::test::MImageHolder m(vek::test::rampMImage(3, 2, 1, 2));
    FeaturesOwner mf(vekMImageToFeatures(m.get()));
    EXPECT_EQ(valuesOfFeatures(mf.get()), vek::test::valuesOf(m.get())); // voxel-major
}

TEST(Features, BrightnessAndGradientOverTheMaximum) {
    vek::test::ImageHolder img(vek::test::imageOf(4, 1, 1, {0, 2, 5, 8}));
    // Each value is divided by the image's own maximum, here 8, so 2 becomes 0.25 and the
    // brightest voxel 1.
    FeaturesOwner f(vekExtractBrightness(img.get()));
    EXPECT_EQ(valuesOfFeatures(f.get()), std::vector<float>({0.0f, 0.25f, 5.0f / 8.0f, 1.0f}));
    // With a maximum of 0 the division would be 0 / 0; the result must be six zeros, not NaN.
    vek::test::ImageHolder dark(vekCreateImage(3, 2, 1));
    FeaturesOwner zeros(vekExtractBrightness(dark.get()));
    EXPECT_EQ(valuesOfFeatures(zeros.get()), std::vector<float>(6, 0.0f));
    vek::test::AdjRelHolder A(vekCircular(1.5f));
    vek::test::ImageHolder ramp(vek::test::rampImage(5, 4, 1));
    // The null relation goes to both functions, so each must fall back to the same default for the
    // results to match. The casts give both list elements one type.
    for (const vekAdjRel *rel : {static_cast<const vekAdjRel *>(A.get()), static_cast<const vekAdjRel *>(nullptr)}) {
        FeaturesOwner g(vekExtractGradient(ramp.get(), rel));
        vek::test::ImageHolder grad(vekImageGradientMagnitude(ramp.get(), rel));
        FeaturesOwner want(vekExtractBrightness(grad.get()));
        EXPECT_EQ(valuesOfFeatures(g.get()), valuesOfFeatures(want.get()));
    }
}

TEST(Features, QuantisedColoursIndexTheirRGBCells) {
    // 4 bins per channel over [0, 255]: grey 63 and 64 straddle a cell border; pure red is cell 3
    // and pure blue cell 3 * 16.
    vek::test::ImageHolder grey(vek::test::imageOf(3, 1, 1, {63, 64, 255}));
    // Cells are 64 wide: 63 / 64 = 0, 64 / 64 = 1 and 255 / 64 = 3. A grey image gets the bin
    // itself, without the per-channel weights.
    vek::test::ImageHolder q(vekQuantize(grey.get(), 4, 255));
    EXPECT_EQ(vek::test::valuesOf(q.get()), std::vector<int>({0, 1, 3}));
    vek::test::ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    const int rgb[2][3] = {{255, 0, 0}, {0, 0, 255}};
    // The planes hold YCbCr, so the expected cells come out only if the quantiser converts back to
    // RGB. A channel need not return as exactly 255, since values from 192 up share bin 3.
    for (int p = 0; p < 2; p++) {
        vekColor c{};
        for (int k = 0; k < 3; k++) c.val[k] = rgb[p][k];
        const vekColor y = vekRGBtoYCbCr(c, 255);
        colour->val[p] = y.val[0];
        colour->Cb[p] = static_cast<unsigned short>(y.val[1]);
        colour->Cr[p] = static_cast<unsigned short>(y.val[2]);
    }
    // Set away from 1 so that the check below shows the voxel size is not carried over to the
    // result.
    colour->dx = 3.0f;
    vek::test::ImageHolder qc(vekQuantize(colour.get(), 4, 255));
    EXPECT_EQ(vek::test::valuesOf(qc.get()), std::vector<int>({3, 48}));
    EXPECT_EQ(qc->Cb, nullptr);
    EXPECT_EQ(qc->dx, 1.0f);
    EXPECT_EQ(fatalOf([&] { vekQuantize(grey.get(), 4, -1); }), "vekQuantize: Invalid normalization value: -1 < 0");
}

TEST(Features, ProfilesStepAlongTheDominantAxis) {
    vek::test::ImageHolder img(vek::test::rampImage(6, 5, 4));
    FeaturesOwner four(vekIntensityProfile(img.get(), {0, 0, 0}, {3, 0, 0}));
    EXPECT_EQ(valuesOfFeatures(four.get()), std::vector<float>({0, 1, 2, 3}));
    // The sample count is the whole part of the longest axis difference plus one: 2.5 gives 3
    // samples, at x = 0, 1 and 2, and the end point itself is not sampled.
    FeaturesOwner three(vekIntensityProfile(img.get(), {0, 0, 0}, {2.5f, 0, 0}));
    EXPECT_EQ(valuesOfFeatures(three.get()), std::vector<float>({0, 1, 2}));
    // Coinciding end points have no dominant axis to divide by, yet give one sample, the ramp's
    // value 1 + 12 + 90 = 103.
    FeaturesOwner one(vekIntensityProfile(img.get(), {1, 2, 3}, {1, 2, 3}));
    EXPECT_EQ(valuesOfFeatures(one.get()), std::vector<float>({static_cast<float>(1 + 2 * 6 + 3 * 30)}));
    // Backwards along z, sideways in x and y: every sample is the trilinear value at its point.
    const vekPoint P1{4.5f, 1.0f, 3.0f}, P2{2.5f, 3.0f, 0.2f};
    FeaturesOwner slant(vekIntensityProfile(img.get(), P1, P2));
    ASSERT_EQ(slant->n, 3); // |dz| = 2.8 dominates
    for (int i = 0; i < slant->n; i++) {
        const float t = static_cast<float>(i);
        // z moves by exactly one voxel per sample and the other axes by their difference over 2.8,
        // so the last sample (t = 2) lies at z = 1, x about 3.07 and y about 2.43.
        const vekPoint P{P1.x + t * (-2.0f / 2.8f), P1.y + t * (2.0f / 2.8f), P1.z - t};
        // The comparison is exact, so rewriting the point's arithmetic above, for instance as a
        // running sum, could round differently and fail.
        EXPECT_EQ(slant->val[i], static_cast<float>(vekImageValueAtPoint(img.get(), P))) << i;
    }
    // Six voxels put the last centre at x = 5, so 5.6 lies outside although the start point is
    // valid.
    EXPECT_EQ(fatalOf([&] { vekIntensityProfile(img.get(), {0, 0, 0}, {5.6f, 0, 0}); }),
              "vekIntensityProfile: Line has end point(s) outside the image domain");
}

} // namespace feature_vectors
