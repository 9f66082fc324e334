/*
 * Checks image thresholding, the choice of a threshold level from a histogram, and the gradients
 * built on it, on small images with hand-worked answers and on random ones. For Otsu's threshold
 * and the texture gradient, the expected values come from slow reference functions that recompute
 * the definition directly, so a faster library routine can be compared exactly. The brain gradient
 * is checked by running its steps one by one (Otsu level, class means, S-shaped weighting, texture
 * gradient) and comparing the outcome with the single call. Refused inputs are compared by their
 * error text. Random generators have fixed seeds, so within each test the order of the draws
 * determines the data.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekFImage.h"
#include "vekImageGradient.h"
#include "vekSegmentation.h"
#include "vek_test.hpp"

namespace thresholds {

using namespace vek::test;

namespace {

// Takes ownership of a freshly returned image: the values are copied into the result before
// `owned` goes out of scope and frees it. Pass only images that nobody else owns; one still held
// by an Image would be freed twice.
std::vector<int> take(vekImage *img) {
    Image owned(img);
    return valuesOf(img);
}

// An image holding each level j count[j] times (a single row, levels in order).
Image fromHistogram(const std::vector<int> &count) {
    std::vector<int> values;
    for (std::size_t j = 0; j < count.size(); j++) values.insert(values.end(), count[j], static_cast<int>(j));
    return ownedImageOf(static_cast<int>(values.size()), 1, 1, values);
}

// Otsu's threshold as written: every candidate's ratio from sums over the histogram of fractions.
int literalOtsu(const std::vector<int> &values) {
    // Values must be >= 0, because each one is used as an index into h. M starts at 0, so h has at
    // least one entry.
    int M = 0;
    for (int v : values) M = std::max(M, v);
    std::vector<double> h(M + 1, 0.0);
    for (int v : values) h[v] += 1.0;
    for (double &x : h) x /= static_cast<double>(values.size());
    // Starting below 0 lets the first candidate win even with a ratio of 0. A constant image of 7s
    // therefore yields 1 (from i = 2), while a maximum below 2 never enters the loop and yields 0.
    double best = -1.0;
    int result = 0;
    // Candidate i puts levels 0..i-1 in the lower class and i..M in the upper one; the threshold
    // reported is i - 1, the last level of the lower class.
    for (int i = 2; i <= M; i++) {
        double p1 = 0.0;
        for (int j = 0; j < i; j++) p1 += h[j];
        const double p2 = 1.0 - p1;
        double J = 0.0;
        // A split with an empty class keeps J = 0, which avoids dividing by a zero p1 or p2.
        if (p1 > 0.0 && p2 > 0.0) {
            double m1 = 0.0, m2 = 0.0, s1 = 0.0, s2 = 0.0;
            for (int j = 0; j < i; j++) m1 += j * h[j];
            m1 /= p1;
            for (int j = i; j <= M; j++) m2 += j * h[j];
            m2 /= p2;
            for (int j = 0; j < i; j++) s1 += (j - m1) * (j - m1) * h[j];
            s1 /= p1;
            for (int j = i; j <= M; j++) s2 += (j - m2) * (j - m2) * h[j];
            s2 /= p2;
            // With no variance in either class the ratio is infinite and beats every finite one.
            // For {4, 9} the candidates 2 to 4 score 0, and 5 is the first to separate the values,
            // so the result is 4.
            J = p1 * p2 * (m1 - m2) * (m1 - m2) / (p1 * s1 + p2 * s2);
        }
        // The strict comparison keeps the lowest of several tied splits; with >= the last one
        // would win and the tie trials would expect other levels.
        if (J > best) {
            best = J;
            result = i - 1;
        }
    }
    return result;
}

// The texture gradient as described: textures over the origin and the face neighbours (0 outside),
// summed growth along each face direction inside the image, the integer part of the length.
std::vector<int> referenceTextGradient(const vekImage *img) {
    const int d[7][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    // The same six directions serve flat images too: there the z neighbours fall outside and are
    // skipped.
    Adj A(vekSpheric(1.0f));
    std::vector<int> out(img->n);
    auto at = [&](int x, int y, int z) -> float {
        const vekVoxel v{x, y, z, 0};
        return vekValidVoxel(img, v) ? static_cast<float>(img->val[vekGetVoxelIndex(img, v)]) : 0.0f;
    };
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        float g[3] = {0, 0, 0};
        for (int k = 1; k < A->n; k++) {
            const vekVoxel v{u.x + A->dx[k], u.y + A->dy[k], u.z + A->dz[k], 0};
            // Only the neighbour itself has to be inside. Its texture may still reach over the
            // border, where `at` reads 0.
            if (!vekValidVoxel(img, v)) continue;
            float s = 0.0f;
            for (const auto &t : d) s += at(v.x + t[0], v.y + t[1], v.z + t[2]) - at(u.x + t[0], u.y + t[1], u.z + t[2]);
            // The signed offset makes growth to one side and decline to the other add up. On a
            // long one-row ramp with step 1, the right neighbour of an inner voxel gives s = 3 and
            // the left one -3, so g[0] = 3 + 3 = 6.
            g[0] += static_cast<float>(A->dx[k]) * s;
            g[1] += static_cast<float>(A->dy[k]) * s;
            g[2] += static_cast<float>(A->dz[k]) * s;
        }
        out[p] = static_cast<int>(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]));
    }
    return out;
}

} // namespace

TEST(Thresholds, IntervalsAreInclusive) {
    Image img = ownedImageOf(3, 2, 1, {0, 5, 7, 5, 9, -2});
    img->dy = 2.5f;
    // Equal bounds select exactly that one value.
    EXPECT_EQ(take(vekThreshold(img.get(), 5, 5, 3)), std::vector<int>({0, 3, 0, 3, 0, 0}));
    EXPECT_EQ(take(vekThreshold(img.get(), -2, 7, 1)), std::vector<int>({1, 1, 1, 1, 0, 1}));
    // A lower bound above the upper one selects nothing and is not an error.
    EXPECT_EQ(take(vekThreshold(img.get(), 8, 2, 1)), std::vector<int>(6, 0));
    vekFImage *f = vekCreateFImage(4, 1, 1);
    const float vals[4] = {0.5f, 1.0f, 1.5f, 2.0f};
    for (int p = 0; p < 4; p++) f->val[p] = vals[p];
    f->dx = 0.2f;
    Image ft(vekFThreshold(f, 1.0f, 1.5f, 9));
    EXPECT_EQ(valuesOf(ft.get()), std::vector<int>({0, 9, 9, 0}));
    EXPECT_FLOAT_EQ(ft->dx, 0.2f);
    vekDestroyFImage(&f);
}

TEST(Thresholds, CumulativeHistogramLevel) {
    // Half 0, half 9: the cumulative fraction first exceeds one half at level 9.
    const Image half = fromHistogram({5, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    // The result is the level before the one that passes: levels 0 to 8 hold exactly 0.5, which
    // does not exceed 0.5, and level 9 does, hence 8.
    EXPECT_EQ(vekCumHistogramThres(half.get(), 0.5f), 8);
    // Level 0 alone already exceeds 0.4; the result is still 0, not -1.
    EXPECT_EQ(vekCumHistogramThres(half.get(), 0.4f), 0);
    const Image ramp = fromHistogram({1, 1, 1, 1});
    EXPECT_EQ(vekCumHistogramThres(ramp.get(), 0.3f), 0); // 0.5 > 0.3 at level 1
    EXPECT_EQ(vekCumHistogramThres(ramp.get(), 0.6f), 1);
    EXPECT_EQ(vekCumHistogramThres(ramp.get(), 0.99f), 2); // the whole image passes at level 3
    const Image zeros(vekCreateImage(3, 3, 1));
    EXPECT_EQ(vekCumHistogramThres(zeros.get(), 0.5f), 0);
    const Image negative = ownedImageOf(2, 1, 1, {-3, -1});
    EXPECT_EQ(vekCumHistogramThres(negative.get(), 0.5f), 0); // maximum <= 0: no histogram needed
    // Both ends of the range are refused as well: the fraction must lie strictly between 0 and 1.
    for (float perc : {0.0f, 1.0f, -0.5f, 2.0f}) {
        EXPECT_EQ(fatalOf([&] { vekCumHistogramThres(half.get(), perc); }), "vekCumHistogramThres: Invalid area percentage");
    }
    // Here the maximum is positive, so the histogram is needed and the negative value is refused,
    // unlike in the all-negative image above.
    const Image mixed = ownedImageOf(3, 1, 1, {-1, 4, 2});
    EXPECT_EQ(fatalOf([&] { vekCumHistogramThres(mixed.get(), 0.5f); }),
              "vekCumHistogramThres: Image holds the negative value -1: histograms need values >= 0");
}

TEST(Otsu, SmallCases) {
    // Two levels: the first candidate already separates them with zero variance in both classes.
    EXPECT_EQ(vekOtsu(fromHistogram({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}).get()), 1);
    // Constant images: every candidate scores 0, the first (level 1) wins from 2 on.
    for (int c : {0, 1, 2, 7}) {
        const Image constant = ownedImageOf(4, 1, 1, std::vector<int>(4, c));
        EXPECT_EQ(vekOtsu(constant.get()), c >= 2 ? 1 : 0) << c;
    }
    // Modes near 50 and 200: a level between them, in the lower class.
    std::mt19937 rng(2);
    std::normal_distribution<double> low(50, 8), high(200, 12);
    std::vector<int> v;
    // One value in three comes from the upper mode, and the clamp keeps every level usable as a
    // histogram index.
    for (int i = 0; i < 3000; i++) v.push_back(std::max(0, static_cast<int>(i % 3 == 0 ? high(rng) : low(rng))));
    const Image bimodal = ownedImageOf(static_cast<int>(v.size()), 1, 1, v);
    const int T = vekOtsu(bimodal.get());
    EXPECT_GT(T, 80);
    EXPECT_LT(T, 160);
    EXPECT_EQ(T, literalOtsu(v));
    const Image negative = ownedImageOf(3, 1, 1, {5, -2, 9});
    EXPECT_EQ(fatalOf([&] { vekOtsu(negative.get()); }),
              "vekOtsu: Image holds the negative value -2: histograms need values >= 0");
    // The maximum of 1 leaves no candidate split, so the answer is 0 and the -5 is not refused.
    EXPECT_EQ(vekOtsu(ownedImageOf(2, 1, 1, {-5, 1}).get()), 0);
}

TEST(Otsu, EqualsTheWrittenCriterionIncludingTies) {
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> size(2, 40), count(0, 6), sparse(0, 3);
    for (int trial = 0; trial < 400; trial++) {
        const int M = size(rng);
        std::vector<int> c(M + 1, 0);
        switch (trial % 4) {
        case 0: // any histogram
            for (int &x : c) x = count(rng);
            break;
        case 1: // mirror-symmetric: splits at i and M + 1 - i tie exactly
            for (int j = 0; j <= M / 2; j++) c[j] = c[M - j] = count(rng);
            break;
        case 2: // three equal peaks at 0, M / 2 and M, the rest sparse: two best splits tie
            for (int &x : c) x = sparse(rng) == 0 ? 1 : 0;
            c[0] = c[M / 2] = c[M] = 20;
            break;
        default: // two levels
            // The cap at M - 1 keeps the lower level apart from M: with M = 2 a draw of 3 becomes
            // level 1.
            c[std::min(sparse(rng), M - 1)] = 1 + count(rng);
            c[M] = 1 + count(rng);
            break;
        }
        // At least one voxel at level M guarantees that the image is not empty and that its
        // maximum really is M, even if the draws above were all 0.
        c[M] = std::max(c[M], 1);
        std::vector<int> values;
        for (int j = 0; j <= M; j++) values.insert(values.end(), c[j], j);
        const Image img = ownedImageOf(static_cast<int>(values.size()), 1, 1, values);
        EXPECT_EQ(vekOtsu(img.get()), literalOtsu(values)) << "trial " << trial;
    }
    // 16-bit levels with two close modes.
    std::normal_distribution<double> a(30000, 900), b(33000, 900);
    std::vector<int> values;
    for (int i = 0; i < 20000; i++) values.push_back(static_cast<int>(i % 2 ? a(rng) : b(rng)));
    const Image img = ownedImageOf(200, 100, 1, values);
    EXPECT_EQ(vekOtsu(img.get()), literalOtsu(values));
}

TEST(Otsu, InRegion) {
    // The 999 lies outside the mask, so it must affect neither the histogram's range nor the
    // result.
    const Image img = ownedImageOf(6, 1, 1, {10, 10, 200, 200, 999, 0});
    const Image mask = ownedImageOf(6, 1, 1, {1, 1, 1, 1, 0, 0});
    EXPECT_EQ(vekOtsuInRegion(img.get(), mask.get()), literalOtsu({10, 10, 200, 200}));
    const Image none(vekCreateImage(6, 1, 1));
    EXPECT_EQ(vekOtsuInRegion(img.get(), none.get()), 0);
    const Image other(vekCreateImage(5, 1, 1));
    const std::string msg = fatalOf([&] { vekOtsuInRegion(img.get(), other.get()); });
    // rfind from position 0 tests for a prefix, so whatever follows these words in the message is
    // left open.
    EXPECT_EQ(msg.rfind("vekOtsuInRegion: Images with different domains", 0), 0u) << msg;
    const Image negative = ownedImageOf(3, 1, 1, {-7, 4, 9});
    // A negative value matters only inside the region: masked out, the -7 is ignored; in the next
    // check the mask includes it and the call is refused.
    EXPECT_EQ(vekOtsuInRegion(negative.get(), ownedImageOf(3, 1, 1, {0, 1, 1}).get()), literalOtsu({4, 9}));
    EXPECT_EQ(fatalOf([&] { vekOtsuInRegion(negative.get(), ownedImageOf(3, 1, 1, {1, 1, 1}).get()); }),
              "vekOtsuInRegion: Image holds the negative value -7: histograms need values >= 0");
}

TEST(BrainGradient, MeansShapeAndTexture) {
    int T1 = 0, T2 = 0;
    // The means are 35 above and 15 below the threshold. Half their distance, 10, is added to 25
    // for T1 and subtracted from it for T2.
    vekMeansAboveBelowT(ownedImageOf(4, 1, 1, {10, 20, 30, 40}).get(), 25, &T1, &T2);
    EXPECT_EQ(T1, 35);
    EXPECT_EQ(T2, 15);
    // A side without voxels has the threshold as its mean.
    vekMeansAboveBelowT(ownedImageOf(2, 1, 1, {3, 4}).get(), 1, &T1, &T2);
    EXPECT_EQ(T1, 2); // means 3 and 1: d = 1
    EXPECT_EQ(T2, 0);
    vekMeansAboveBelowT(ownedImageOf(3, 1, 1, {5, 5, 5}).get(), 5, &T1, &T2);
    EXPECT_EQ(T1, 5);
    EXPECT_EQ(T2, 5);

    const Image ramp = ownedImageOf(11, 1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // a = b = c: values up to a vanish, larger ones stay.
    EXPECT_EQ(take(vekApplySShape(ramp.get(), 4, 4, 4)), std::vector<int>({0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10}));
    // c = a with b beyond: a step at a.
    EXPECT_EQ(take(vekApplySShape(ramp.get(), 4, 8, 4)), std::vector<int>({0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10}));
    std::vector<int> want;
    for (int e = 0; e <= 10; e++) {
        // The expected weight for a = 2, b = 5, c = 8, where 36 is (c - a) squared: 0 up to a, two
        // parabolas that meet at 0.5 in b, then 1 from c on. Level 5 becomes 5 * 0.5 = 2.5, cut to
        // 2; level 6 becomes 6 * 0.778, cut to 4.
        double w = e <= 2 ? 0.0 : e <= 5 ? 2.0 * (e - 2) * (e - 2) / 36.0 : e <= 8 ? 1.0 - 2.0 * (e - 8) * (e - 8) / 36.0 : 1.0;
        want.push_back(static_cast<int>(e * w));
    }
    EXPECT_EQ(take(vekApplySShape(ramp.get(), 2, 5, 8)), want);

    std::mt19937 rng(8);
    for (int zs : {1, 4}) {
        Image img = randomImage(9, 7, zs, 0, 300, rng);
        img->dz = 3.0f;
        const Image grad(vekTextGradient(img.get()));
        EXPECT_EQ(valuesOf(grad.get()), referenceTextGradient(img.get()));
        EXPECT_FLOAT_EQ(grad->dz, 3.0f);
        // The brain gradient composes the three.
        const int T = vekOtsu(img.get());
        vekMeansAboveBelowT(img.get(), T, &T1, &T2);
        // T2 is the lower of the two means' levels and T1 the upper, so they go in as a and c
        // around T.
        const Image shaped(vekApplySShape(img.get(), T2, T, T1));
        const Image brain(vekBrainGrad(img.get()));
        EXPECT_EQ(valuesOf(brain.get()), referenceTextGradient(shaped.get()));
        EXPECT_FLOAT_EQ(brain->dz, 3.0f);
    }
    // Nothing below the threshold (a binary image: Otsu gives 0): no division by zero.
    const Image bin = ownedImageOf(4, 1, 1, {0, 1, 1, 0});
    // The expected gradient is that of the unshaped image: with these thresholds the weighting
    // must leave both 0 and 1 as they are.
    EXPECT_EQ(take(vekBrainGrad(bin.get())), referenceTextGradient(bin.get()));
}

TEST(GradientChoice, ByType) {
    std::mt19937 rng(4);
    const Image img = randomImage(12, 10, 1, 0, 255, rng);
    const std::vector<int> before = valuesOf(img.get());
    // Type 0 returns the input's values in an image of its own: `take` frees the result, and img
    // is still read afterwards.
    EXPECT_EQ(take(vekComputeGradient(img.get(), 0)), before);
    EXPECT_EQ(valuesOf(img.get()), before);
    EXPECT_EQ(take(vekComputeGradient(img.get(), 1)), take(vekImageBasins(img.get(), nullptr)));
    EXPECT_EQ(take(vekComputeGradient(img.get(), 2)), take(vekBrainGrad(img.get())));
    EXPECT_EQ(take(vekComputeGradient(img.get(), 3)), take(vekImageGradientMagnitude(img.get(), nullptr)));
    // Types outside 0 to 3 give a null pointer instead of an error, so callers have to check for
    // it.
    EXPECT_EQ(vekComputeGradient(img.get(), 4), nullptr);
    EXPECT_EQ(vekComputeGradient(img.get(), -1), nullptr);
}

} // namespace thresholds
