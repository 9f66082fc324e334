/*
 * Checks histogram building and querying for grey, labelled and colour images against small models
 * worked out in the test body. Images come from holders and histograms sit in HistPtr, which frees
 * them; the per-label arrays and one histogram in the destroy test are raw and released by hand.
 * Results are copied into vectors through binsOf so that size and contents are compared together.
 * Error paths run inside fatalOf, which hands back the message, and printed text is captured by
 * stdoutOf. Random inputs use fixed seeds.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/detail/histogram.hpp"
#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekHistogram.h"
#include "vek_test.hpp"

namespace histograms {

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::ScratchDir;
using vek::test::stdoutOf;

namespace {

// vekDestroyHist takes the address of a pointer and nulls it. Here that pointer is the deleter's
// own parameter, so nothing outside sees the change. unique_ptr does not call the deleter for a
// null pointer.
struct HistDeleter {
    void operator()(vekHist *h) const noexcept { vekDestroyHist(&h); }
};
using HistPtr = std::unique_ptr<vekHist, HistDeleter>;

// The copy takes its length from nbins, so comparing it with an expected vector fails on a wrong
// bin count as well as on a wrong value. h must not be null.
std::vector<float> binsOf(const vekHist *h) { return std::vector<float>(h->val, h->val + h->nbins); }

// Builds a histogram with chosen bins without going through an image, so the query tests can state
// their input directly.
HistPtr histOf(const std::vector<float> &bins) {
    HistPtr h(vekCreateHist(static_cast<long>(bins.size())));
    for (std::size_t b = 0; b < bins.size(); b++) h->val[b] = bins[b];
    return h;
}

// Binary mode keeps the bytes as written, because the tests compare line ends and trailing blanks
// exactly. A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(Histogram, GreyCountsAgreeWithAModel) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(0, 255), pick(0, 3);
    ImageHolder img(vekCreateImage(37, 23, 3)), mask(vekCreateImage(37, 23, 3));
    // pick is 0 to 3 and only 0 clears the mask, so about three quarters of the voxels stay
    // selected. That makes the selected count differ from img->n, which the normalised check below
    // depends on.
    for (int p = 0; p < img->n; p++) {
        img->val[p] = value(rng);
        mask->val[p] = pick(rng) == 0 ? 0 : 1;
    }
    // 256 and 16 give whole widths of 1 and 16. 7 gives 256 / 7 = 36.57, where a bin edge falls
    // between integers: value 36 goes to bin 0 (0.98) and 37 to bin 1 (1.01).
    for (long nbins : {256L, 16L, 7L}) {
        SCOPED_TRACE(nbins);
        std::map<long, float> model;
        long selected = 0;
        const double w = 256.0 / static_cast<double>(nbins);
        for (int p = 0; p < img->n; p++) {
            if (mask->val[p] == 0) continue;
            model[static_cast<long>(img->val[p] / w)] += 1.0f;
            selected++;
        }
        HistPtr h(vekCalcGrayImageHist(img.get(), mask.get(), nbins, 255, false));
        HistPtr hn(vekCalcGrayImageHist(img.get(), mask.get(), nbins, 255, true));
        ASSERT_EQ(h->nbins, nbins);
        // Indexing the map creates a missing entry as 0, so bins that no voxel reached are checked
        // too.
        for (long b = 0; b < nbins; b++) {
            EXPECT_EQ(h->val[b], model[b]);
            // The divisor is the number of selected voxels, not the image size.
            EXPECT_FLOAT_EQ(hn->val[b], model[b] / static_cast<float>(selected));
        }
    }
    // 16 bins over 0..255: each bin covers 16 grey values.
    ImageHolder ramp(vek::test::rampImage(256, 1, 1));
    HistPtr sixteen(vekCalcGrayImageHist(ramp.get(), nullptr, 16, 255, false));
    EXPECT_EQ(binsOf(sixteen.get()), std::vector<float>(16, 16.0f));
    // 512 bins over 0..255: the width is raised to 1 and the upper half stays empty.
    HistPtr wide(vekCalcGrayImageHist(ramp.get(), nullptr, 512, 255, false));
    EXPECT_EQ(std::vector<float>(wide->val, wide->val + 256), std::vector<float>(256, 1.0f));
    EXPECT_EQ(std::vector<float>(wide->val + 256, wide->val + 512), std::vector<float>(256, 0.0f));
}

TEST(Histogram, ValuesWithoutABinAreSkipped) {
    // Four bins over 0..3 have width 1. The values -1, 300 and 255 fall outside, 0 goes to bin 0
    // and the two 3s go to bin 3.
    const int values[] = {-1, 0, 3, 300, 3, 255};
    HistPtr h(_vekCalcHist(values, 6, nullptr, 4, 3, false));
    EXPECT_EQ(binsOf(h.get()), std::vector<float>({1.0f, 0.0f, 0.0f, 2.0f}));
    // Normalised by the selected elements, those without a bin included.
    HistPtr n(_vekCalcHist(values, 6, nullptr, 4, 3, true));
    EXPECT_FLOAT_EQ(n->val[3], 2.0f / 6.0f);
    // With nothing selected the sum to divide by is 0; the bins must come out as 0 and not as NaN.
    const int none[] = {0, 0, 0, 0, 0, 0};
    HistPtr empty(_vekCalcHist(values, 6, none, 4, 3, true));
    EXPECT_EQ(binsOf(empty.get()), std::vector<float>(4, 0.0f));
}

TEST(Histogram, CountsPastSinglePrecisionGrowth) {
    // 2^24 + 4096 voxels of one value: adding 1.0f to a float bin would stop at 2^24.
    ImageHolder img(vekCreateImage(4097, 4096, 1));
    // The new image is all zeros, so 4097 * 4096 = 16781312 voxels land in bin 0. That count is
    // even, so a float holds it exactly although it lies above 2^24, and the test can compare for
    // equality.
    HistPtr h(vekCalcGrayImageHist(img.get(), nullptr, 2, 1, false));
    EXPECT_EQ(h->val[0], 16781312.0f);
    EXPECT_EQ(h->val[1], 0.0f);
}

TEST(Histogram, CumulativeStepsBySortingAreTheCountedOnes) {
    // Past 16 bits the steps come from the sorted values: the same levels, and the same
    // single-precision sums as the counted bins accumulate.
    std::mt19937 rng(13);
    // Taking the smaller of two draws and dividing by 1 to 4 crowds the values towards the low
    // end, so levels repeat, while the negative lower bound supplies values below 0.
    std::uniform_int_distribution<int> value(-40, 65535), pick(0, 3);
    ImageHolder img(vekCreateImage(300, 200, 1)), mask(vekCreateImage(300, 200, 1));
    for (int p = 0; p < img->n; p++) {
        img->val[p] = std::min(value(rng), value(rng)) / (pick(rng) + 1);
        mask->val[p] = pick(rng) != 0;
    }
    // The list type is spelled out because nullptr and an image pointer give no common type to
    // deduce.
    for (const vekImage *m : std::initializer_list<const vekImage *>{nullptr, mask.get()}) {
        SCOPED_TRACE(m ? "masked" : "whole");
        // The set yields the distinct levels in ascending order, the order expected of level.
        // Negative values are folded into level 0.
        std::set<int> levels;
        for (int p = 0; p < img->n; p++) {
            if (m == nullptr || m->val[p] != 0) levels.insert(std::max(img->val[p], 0));
        }
        // The last argument chooses the path: 65535 still fits 16 bits and is counted, while
        // INT_MAX takes the sorting path over the same voxels.
        const vek::detail::CumulativeSteps counted = vek::detail::grayCumulativeSteps(img.get(), m, 65535);
        const vek::detail::CumulativeSteps sorted = vek::detail::grayCumulativeSteps(img.get(), m, INT_MAX);
        // Both counts are asserted before the arrays are read, since the comparisons below walk
        // level and acc by these lengths.
        ASSERT_EQ(counted.count, static_cast<long>(levels.size()));
        ASSERT_EQ(sorted.count, counted.count);
        EXPECT_TRUE(std::equal(levels.begin(), levels.end(), counted.level.get()));
        EXPECT_TRUE(std::equal(levels.begin(), levels.end(), sorted.level.get()));
        // The sums must match exactly between the two paths. The final sum is only near 1, because
        // many single-precision additions leave a rounding error.
        for (long j = 0; j < counted.count; j++) ASSERT_EQ(sorted.acc[j], counted.acc[j]) << j;
        EXPECT_NEAR(counted.acc[counted.count - 1], 1.0f, 1e-3f);
        // below returns an index into the levels. -5 lies under the lowest possible level, 0, so
        // there is none and the answer is -1; 65535 is the top of the range and gives the last
        // index.
        EXPECT_EQ(counted.below(-5), -1);
        EXPECT_EQ(counted.below(65535), counted.count - 1);
    }
}

TEST(Histogram, ArgumentErrors) {
    const int values[] = {1, 2};
    EXPECT_EQ(fatalOf([] { _vekCalcHist(nullptr, 2, nullptr, 4, 3, false); }), "_vekCalcHist: Input Integer Array is NULL");
    EXPECT_EQ(fatalOf([&] { _vekCalcHist(values, 2, nullptr, 0, 3, false); }), "_vekCalcHist: Invalid nbins: 0 <= 0");
    EXPECT_EQ(fatalOf([&] { _vekCalcHist(values, 2, nullptr, 4, -1, false); }),
              "_vekCalcHist: Invalid negative range max: -1");
    EXPECT_EQ(fatalOf([] { vekCalcGrayImageHist(nullptr, nullptr, 4, 3, false); }), "vekCalcGrayImageHist: Image is NULL");
    ImageHolder img(imageOf(2, 1, 1, {1, 2})), mask(imageOf(2, 1, 1, {1, 1}));
    // The domains still agree, so only the voxel size can cause the failure. The message goes on
    // with the sizes themselves, hence the search for its first part.
    mask->dy = 3.0f;
    EXPECT_NE(fatalOf([&] { vekCalcGrayImageHist(img.get(), mask.get(), 4, 3, false); }).find("vekCalcGrayImageHist: Input "
                                                                                                "Images have different Voxel Sizes"),
              std::string::npos);
    // Chroma on the image leads to a printed warning, not an error: the histogram is still made
    // from val, with 1 and 2 in bins 1 and 2.
    vekSetCbCr(img.get(), 128);
    HistPtr h;
    EXPECT_EQ(stdoutOf([&] { h.reset(vekCalcGrayImageHist(img.get(), nullptr, 4, 3, false)); }),
              "\nWarning in vekCalcGrayImageHist: \nImage is colored. Only the Y channel will be used\n");
    EXPECT_EQ(binsOf(h.get()), std::vector<float>({0.0f, 1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(fatalOf([] { vekCreateHist(-1); }), "vekCreateHist: Cannot allocate memory space");
}

TEST(Histogram, PerLabel) {
    ImageHolder img(imageOf(5, 1, 1, {1, 2, 2, 3, 255})), label(imageOf(5, 1, 1, {0, 3, 3, 3, 0}));
    int n = 0;
    // The result holds one histogram per label from 0 to the largest label, here 3, so n is 4.
    // Labels 1 and 2 have no voxel but still get an all-zero histogram.
    vekHist **h = vekCalcGrayImageHistForLabels(img.get(), label.get(), 512, 255, false, &n);
    ASSERT_EQ(n, 4);
    // Width 0.5, not raised to 1: value v lands in bin 2v.
    std::vector<float> l0(512, 0.0f), l3(512, 0.0f);
    l0[2] = 1.0f;
    l0[510] = 1.0f;
    l3[4] = 2.0f;
    l3[6] = 1.0f;
    EXPECT_EQ(binsOf(h[0]), l0);
    EXPECT_EQ(binsOf(h[1]), std::vector<float>(512, 0.0f));
    EXPECT_EQ(binsOf(h[2]), std::vector<float>(512, 0.0f));
    EXPECT_EQ(binsOf(h[3]), l3);
    // The caller owns both levels: each histogram is destroyed first, then the array that held the
    // pointers is freed.
    for (int l = 0; l < n; l++) vekDestroyHist(&h[l]);
    std::free(h);

    // The count may be left out by passing null; the caller must then know the number of labels,
    // here 4, to release them. Label 3 holds 2, 2 and 3, giving 2/3 and 1/3.
    h = vekCalcGrayImageHistForLabels(img.get(), label.get(), 4, 3, true, nullptr);
    EXPECT_EQ(binsOf(h[0]), std::vector<float>({0.0f, 0.5f, 0.0f, 0.0f})); // 255 has no bin, still a voxel of label 0
    EXPECT_EQ(binsOf(h[3]), std::vector<float>({0.0f, 0.0f, 2.0f / 3.0f, 1.0f / 3.0f}));
    EXPECT_EQ(binsOf(h[1]), std::vector<float>(4, 0.0f));
    for (int l = 0; l < 4; l++) vekDestroyHist(&h[l]);
    std::free(h);

    label->val[1] = -2;
    EXPECT_EQ(fatalOf([&] { vekCalcGrayImageHistForLabels(img.get(), label.get(), 4, 3, false, nullptr); }),
              "vekCalcGrayImageHistForLabels: Invalid negative label: -2");
    ImageHolder other(vekCreateImage(4, 1, 1));
    EXPECT_NE(fatalOf([&] { vekCalcGrayImageHistForLabels(img.get(), other.get(), 4, 3, false, nullptr); })
                  .find("Images with different domains"),
              std::string::npos);
}

TEST(Histogram, JointColour) {
    // Colours near the corners of the RGB cube; the expected bins come from the converted RGB
    // channels by integer arithmetic, bin = channel * c / (N + 1).
    const vekColor rgb[] = {{{255, 0, 0}, 0}, {{0, 255, 0}, 0}, {{0, 0, 255}, 0}, {{0, 0, 0}, 0}, {{255, 255, 255}, 0}};
    ImageHolder img(vekCreateColorImage(5, 1, 1, 8));
    for (int p = 0; p < 5; p++) {
        // The image stores YCbCr, so the corner colours are converted on the way in and back again
        // in the model. Rounding in that round trip then affects both sides alike.
        const vekColor c = vekRGBtoYCbCr(rgb[p], 255);
        img->val[p] = c.val[0];
        img->Cb[p] = static_cast<unsigned short>(c.val[1]);
        img->Cr[p] = static_cast<unsigned short>(c.val[2]);
    }
    // Computes the bins for c intervals per channel, red varying fastest. With c = 2, 255 * 2 /
    // 256 is 1, so pure red is bin 1, green 2, blue 4, and white 1 + 2 + 4 = 7.
    const auto expected = [&](int c, const vekImage *mask) {
        std::vector<float> bins(static_cast<std::size_t>(c * c * c), 0.0f);
        for (int p = 0; p < 5; p++) {
            if (mask != nullptr && mask->val[p] == 0) continue;
            const vekColor v = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0}, 255);
            bins[static_cast<std::size_t>(v.val[0] * c / 256 + c * (v.val[1] * c / 256) + c * c * (v.val[2] * c / 256))] += 1.0f;
        }
        return bins;
    };
    HistPtr h(vekCalcColorImageHist(img.get(), nullptr, 10, false)); // c = 2: 8 bins
    EXPECT_EQ(binsOf(h.get()), expected(2, nullptr));
    EXPECT_EQ(binsOf(h.get()), std::vector<float>({1, 1, 1, 0, 1, 0, 0, 1})); // one voxel per corner
    ImageHolder mask(imageOf(5, 1, 1, {1, 1, 0, 0, 0}));
    // The mask keeps two voxels, so the expected counts for c = 4 are halved.
    HistPtr m(vekCalcColorImageHist(img.get(), mask.get(), 64, true));
    ASSERT_EQ(m->nbins, 64);
    std::vector<float> half = expected(4, mask.get());
    for (float &b : half) b /= 2.0f;
    EXPECT_EQ(binsOf(m.get()), half);
    // The bin count is a cube and may exceed the request: the cube root of 100 is 4.64 and becomes
    // 5, giving 125 bins, while that of 10 is 2.15 and becomes 2.
    HistPtr h125(vekCalcColorImageHist(img.get(), nullptr, 100, false));
    EXPECT_EQ(h125->nbins, 125);

    ImageHolder grey(imageOf(2, 1, 1, {0, 1}));
    EXPECT_EQ(fatalOf([&] { vekCalcColorImageHist(grey.get(), nullptr, 8, false); }),
              "vekCalcColorImageHist: It is not a valid color image");
    // A negative value makes a coloured image invalid as well. It is put back to 0 afterwards so
    // that the next error can only come from the bin count.
    img->val[0] = -1;
    EXPECT_EQ(fatalOf([&] { vekCalcColorImageHist(img.get(), nullptr, 8, false); }),
              "vekCalcColorImageHist: It is not a valid color image");
    img->val[0] = 0;
    EXPECT_EQ(fatalOf([&] { vekCalcColorImageHist(img.get(), nullptr, 0, false); }),
              "vekCalcColorImageHist: Insufficient number of bins");
    // The values 0 and 1 leave two levels per channel, and 27 bins would ask for three.
    vekSetCbCr(grey.get(), 0);
    EXPECT_EQ(fatalOf([&] { vekCalcColorImageHist(grey.get(), nullptr, 27, false); }),
              "vekCalcColorImageHist: Excessive number of bins");
}

TEST(Histogram, Queries) {
    // The flag leaves out bin 0. Of the tied bins 1 and 2 the first wins. The median is bin 2
    // because the running sums 0, 5, 10, 11 pass half of 11 there, and the mean is (5 + 10 + 3) /
    // 11.
    HistPtr h = histOf({0, 5, 5, 1});
    EXPECT_EQ(vekHistMode(h.get(), false), 1);
    EXPECT_EQ(vekHistArgMax(h.get(), false), 1);
    EXPECT_EQ(vekHistArgMin(h.get(), false), 0);
    EXPECT_EQ(vekHistArgMin(h.get(), true), 3);
    EXPECT_EQ(vekHistMedian(h.get(), false), 2);
    EXPECT_DOUBLE_EQ(vekHistMean(h.get(), false), 18.0 / 11.0);
    EXPECT_EQ(vekHistArgGreaterThan(h.get(), 4.0f, false), 1);
    // The comparison is strict: no bin exceeds 5, so the answer is -1.
    EXPECT_EQ(vekHistArgGreaterThan(h.get(), 5.0f, false), -1);

    // A normalised histogram summing just short of 1 returns the weighted sum itself.
    HistPtr n = histOf({0.25f, 0.25f, 0.4999f});
    // Dividing by the sum 0.9999 would give 1.249925 rather than 1.2498, a gap well above the
    // tolerance.
    EXPECT_NEAR(vekHistMean(n.get(), false), 0.25 + 2 * 0.4999, 1e-6);
    // Bin 0 outweighs the rest. Without it three counts remain, two of them in bin 2, so mode and
    // median move from 0 to 2 and the mean is (2 * 2 + 4 * 1) / 3.
    HistPtr bg = histOf({100, 0, 2, 0, 1});
    EXPECT_EQ(vekHistMode(bg.get(), true), 2);
    EXPECT_EQ(vekHistMedian(bg.get(), true), 2);
    EXPECT_EQ(vekHistMedian(bg.get(), false), 0);
    EXPECT_DOUBLE_EQ(vekHistMean(bg.get(), true), 8.0 / 3.0);

    HistPtr one = histOf({NAN});
    EXPECT_EQ(vekHistMode(one.get(), false), 0); // fewer than two bins: not read
    EXPECT_EQ(vekHistArgMax(one.get(), true), -1);
    EXPECT_EQ(vekHistArgMin(one.get(), true), -1);
    HistPtr zeros = histOf({0, 0, 0});
    EXPECT_EQ(vekHistMedian(zeros.get(), false), 0);
    EXPECT_EQ(fatalOf([] { vekHistArgMin(nullptr, false); }), "vekHistArgMin: Histogram is NULL");
    EXPECT_EQ(fatalOf([] { vekHistArgMax(nullptr, false); }), "vekHistArgMax: Histogram is NULL");
}

TEST(Histogram, AccumulationNormalisationAndSums) {
    ImageHolder img(vek::test::rampImage(10, 7, 3));
    HistPtr h(vekCalcGrayImageHist(img.get(), nullptr, 13, 209, true));
    HistPtr acc(vekCalcAccHist(h.get()));
    EXPECT_NEAR(acc->val[12], 1.0f, 1e-6f);
    for (long b = 1; b < acc->nbins; b++) EXPECT_GE(acc->val[b], acc->val[b - 1]);

    HistPtr raw = histOf({1, 3, 0, 4});
    HistPtr norm(vekNormalizeHist(raw.get()));
    EXPECT_EQ(binsOf(norm.get()), std::vector<float>({0.125f, 0.375f, 0.0f, 0.5f}));
    HistPtr zero = histOf({0, 0});
    // A histogram whose sum is 0 stays 0 instead of being divided by it.
    HistPtr zn(vekNormalizeHist(zero.get()));
    EXPECT_EQ(binsOf(zn.get()), std::vector<float>({0.0f, 0.0f}));
    EXPECT_EQ(fatalOf([] { vekNormalizeHist(nullptr); }), "vekNormalizeHist: Histogram is NULL");

    HistPtr other = histOf({1, 1, 1, 1});
    HistPtr sum(vekAddHists(raw.get(), other.get()));
    EXPECT_EQ(binsOf(sum.get()), std::vector<float>({2, 4, 1, 5}));
    // The first argument is added into the second, so raw changes and other does not.
    vekAddHistsInPlace(other.get(), raw.get());
    EXPECT_EQ(binsOf(raw.get()), std::vector<float>({2, 4, 1, 5}));
    HistPtr three = histOf({1, 1, 1});
    EXPECT_EQ(fatalOf([&] { vekAddHists(three.get(), raw.get()); }), "vekAddHists: Histograms must have the same size!");
    EXPECT_EQ(fatalOf([&] { vekAddHistsInPlace(three.get(), raw.get()); }),
              "vekAddHistsInPlace: Histograms must have the same size! (3, 4)");

    // A raw pointer is used to see the pointer being nulled. Destroying it again, or passing a
    // null address, must do nothing.
    vekHist *gone = vekCreateHist(2);
    vekDestroyHist(&gone);
    EXPECT_EQ(gone, nullptr);
    vekDestroyHist(&gone);
    vekDestroyHist(nullptr);
}

TEST(Histogram, PrintAndTextFile) {
    HistPtr h = histOf({1.0f, 0.5f});
    EXPECT_EQ(stdoutOf([&] { vekPrintHist(h.get()); }), "hist = [1.0000, 0.5000]\n");
    HistPtr none(vekCreateHist(0));
    EXPECT_EQ(stdoutOf([&] { vekPrintHist(none.get()); }), "hist = []\n");

    ScratchDir dir;
    const std::string path = dir / "h.txt";
    vekWriteHistogram(h.get(), path.c_str());
    // The format is the bin count on its own line, then the values with two decimals, each
    // followed by a blank, and no final line end.
    EXPECT_EQ(slurp(path), "2\n1.00 0.50 ");
    HistPtr back(vekReadHistogram(path.c_str()));
    EXPECT_EQ(binsOf(back.get()), binsOf(h.get()));

    // Two decimals: a normalised histogram comes back rounded to 0.01.
    HistPtr thirds = histOf({1.0f / 3.0f, 2.0f / 3.0f, 0.0f});
    vekWriteHistogram(thirds.get(), path.c_str());
    EXPECT_EQ(slurp(path), "3\n0.33 0.67 0.00 ");
    HistPtr rounded(vekReadHistogram(path.c_str()));
    EXPECT_EQ(binsOf(rounded.get()), std::vector<float>({0.33f, 0.67f, 0.0f}));

    const std::string bad = dir / "bad.txt";
    // The texts cover an empty file, no number, a negative count, too few values, blanks in place
    // of a missing value, and a count far beyond the data.
    for (const char *text : {"", "x", "-1\n", "3\n1 2", "3\n1 2        ", "1000000000\n1 2 3"}) {
        SCOPED_TRACE(text);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(bad) << text;
        EXPECT_EQ(fatalOf([&] { vekReadHistogram(bad.c_str()); }), "vekReadHistogram: Reading error");
    }
    // The directory does not exist, so opening fails both ways. The writer adds the system's
    // reason to its message; the reader does not.
    const std::string missing = dir / "none/h.txt";
    EXPECT_EQ(fatalOf([&] { vekReadHistogram(missing.c_str()); }), "vekReadHistogram: Cannot open file " + missing);
    EXPECT_EQ(fatalOf([&] { vekWriteHistogram(h.get(), missing.c_str()); }),
              "vekWriteHistogram: Cannot open file " + missing + ": No such file or directory");
}

} // namespace histograms
