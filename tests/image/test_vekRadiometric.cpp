#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/detail/radiometric.hpp"
#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekHistogram.h"
#include "vekRadiometric.h"
#include "vek_test.hpp"

namespace radiometric {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

std::vector<int> planeOf(const unsigned short *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

} // namespace

TEST(Radiometric, LinearStretch) {
    ImageHolder img(imageOf(5, 1, 1, {-5, 0, 50, 100, 300}));
    vekSetCbCr(img.get(), 0);
    img->Cb[2] = 77;
    img->dy = 2.0f;
    ImageHolder s(vekLinearStretch(img.get(), 0, 100, 0, 255));
    EXPECT_EQ(valuesOf(s.get()), std::vector<int>({0, 0, 128, 255, 255})); // 127.5 rounds away from zero
    EXPECT_EQ(planeOf(s->Cb, 5), planeOf(img->Cb, 5));
    EXPECT_EQ(voxelSizesOf(s.get()), voxelSizesOf(img.get()));
    ImageHolder neg(vekLinearStretch(img.get(), 0, 100, 0, -255));
    EXPECT_EQ(neg->val[2], -128);

    ImageHolder step(imageOf(3, 1, 1, {9, 10, 11}));
    ImageHolder flat(vekLinearStretch(step.get(), 10, 10, 1, 7));
    EXPECT_EQ(valuesOf(flat.get()), std::vector<int>({1, 7, 7}));

    FImageHolder f(vek::test::fimageOf(4, 1, 1, {-1.0f, 50.0f, 100.0f, 200.0f}));
    f->dx = 3.0f;
    FImageHolder fs(vekFLinearStretch(f.get(), 0, 100, 0, 255));
    EXPECT_EQ(valuesOf(fs.get()), std::vector<float>({0.0f, 127.5f, 255.0f, 255.0f}));
    EXPECT_EQ(voxelSizesOf(fs.get()), voxelSizesOf(f.get()));
    FImageHolder fflat(vekFLinearStretch(f.get(), 50, 50, 1, 2));
    EXPECT_EQ(valuesOf(fflat.get()), std::vector<float>({1.0f, 2.0f, 2.0f, 2.0f}));
}

TEST(Radiometric, WindowAndLevel) {
    ImageHolder img(imageOf(6, 1, 1, {0, 50, 100, 101, 500, 1000}));
    ImageHolder w(vekWindowAndLevel(img.get(), 100, 50, 255));
    EXPECT_EQ(valuesOf(w.get()), std::vector<int>({0, 128, 255, 255, 255, 255}));
    // The window is limited to the image's range.
    ImageHolder wide(vekWindowAndLevel(img.get(), 4000, 500, 100));
    EXPECT_EQ(valuesOf(wide.get()), std::vector<int>({0, 5, 10, 10, 50, 100}));
}

TEST(Radiometric, NonLinearStretches) {
    ImageHolder img(imageOf(3, 1, 1, {5, 6, 9}));
    ImageHolder g(vekGaussianStretch(img.get(), 5.0, 2.0, 100));
    EXPECT_EQ(valuesOf(g.get()), std::vector<int>({100, 88, 13}));
    ImageHolder dirac(vekGaussianStretch(img.get(), 6.0, 0.0, 100));
    EXPECT_EQ(valuesOf(dirac.get()), std::vector<int>({0, 100, 0}));

    ImageHolder ramp(imageOf(4, 1, 1, {-1, 0, 10, 11}));
    ImageHolder e(vekExponenStretch(ramp.get(), 0, 10, 5, 100));
    // f1 maps to g1, f2 to g1 + (1 - 1/e) g2 + 1/e, truncated; outside values to g1 and g2.
    EXPECT_EQ(valuesOf(e.get()), std::vector<int>({5, 5, 68, 100}));
    ImageHolder eflat(vekExponenStretch(ramp.get(), 10, 10, 5, 100));
    EXPECT_EQ(valuesOf(eflat.get()), std::vector<int>({5, 5, 100, 100}));
}

TEST(Radiometric, Normalize) {
    ImageHolder img(imageOf(3, 1, 1, {10, 15, 20}));
    ImageHolder n(vekNormalize(img.get(), 0, 255));
    EXPECT_EQ(valuesOf(n.get()), std::vector<int>({0, 127, 255}));
    // The range is measured in the region; values outside it are not clipped.
    ImageHolder wider(imageOf(4, 1, 1, {10, 15, 20, 30})), region(imageOf(4, 1, 1, {1, 1, 1, 0}));
    ImageHolder r(vekNormalizeInRegion(wider.get(), region.get(), 0, 255));
    EXPECT_EQ(valuesOf(r.get()), std::vector<int>({0, 127, 255, 510}));
    // 255 / 7 is not exact in binary: the product comes first, so 7 steps reach 255.
    ImageHolder seven(imageOf(2, 1, 1, {0, 7}));
    ImageHolder s(vekNormalize(seven.get(), 0, 255));
    EXPECT_EQ(s->val[1], 255);

    ImageHolder flat(imageOf(2, 1, 1, {4, 4}));
    EXPECT_EQ(fatalOf([&] { vekNormalize(flat.get(), 0, 255); }), "vekNormalize: Cannot normalize empty image");
    ImageHolder empty(vekCreateImage(4, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekNormalizeInRegion(wider.get(), empty.get(), 0, 255); }),
              "vekNormalize: Cannot normalize empty image");
    vekSetCbCr(flat.get(), 128);
    EXPECT_EQ(fatalOf([&] { vekNormalize(flat.get(), 0, 255); }), "vekNormalizeInRegion: Cannot normalize empty image");
    ImageHolder other(vekCreateImage(2, 2, 1));
    EXPECT_NE(fatalOf([&] { vekNormalizeInRegion(img.get(), other.get(), 0, 255); })
                  .find("vekNormalizeInRegion: Images with different domains"),
              std::string::npos);
}

TEST(Radiometric, NormalizeColourScalesRGB) {
    // Grey colours (neutral chroma) have R = G = B = Y at 8 bits, so the mapping is c * 255 / C
    // with C the largest channel.
    ImageHolder img(vekCreateColorImage(3, 1, 1, 8));
    img->val[0] = 16;
    img->val[1] = 60;
    img->val[2] = 120;
    ImageHolder n(vekNormalize(img.get(), 0, 255));
    for (int p = 0; p < 3; p++) {
        const vekColor rgb = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0}, 255);
        const vekColor out = vekYCbCrtoRGB(vekColor{{n->val[p], n->Cb[p], n->Cr[p]}, 0}, 255);
        int C = 120;
        for (int q = 0; q < 3; q++) {
            const vekColor c = vekYCbCrtoRGB(vekColor{{img->val[q], img->Cb[q], img->Cr[q]}, 0}, 255);
            C = std::max({C, c.val[0], c.val[1], c.val[2]});
        }
        const vekColor want = vekYCbCrtoRGB(
            vekRGBtoYCbCr(vekColor{{rgb.val[0] * 255 / C, rgb.val[1] * 255 / C, rgb.val[2] * 255 / C}, 0}, 255), 255);
        EXPECT_EQ(std::vector<int>(out.val, out.val + 3), std::vector<int>(want.val, want.val + 3));
    }
}

TEST(Radiometric, NormalizeWithoutOutliers) {
    ImageHolder img(imageOf(3, 1, 1, {10, 15, 20}));
    ImageHolder all(vekNormalizeWithNoOutliers(img.get(), 0, 255, 2.0f));
    ImageHolder plain(vekNormalize(img.get(), 0, 255));
    EXPECT_EQ(valuesOf(all.get()), valuesOf(plain.get()));

    // Values 100..199 and one outlier 1000: 901 bins of width 1001/901 counted from 0. The
    // cumulative histogram first exceeds 0.98 in the bin of 198; the cut is made at the grey
    // value of that bin's upper edge, floor((b + 1) w) - 1, compared with grey values.
    std::vector<int> values(100);
    std::iota(values.begin(), values.end(), 100);
    values.push_back(1000);
    ImageHolder out(imageOf(101, 1, 1, values));
    const double w = 1001.0 / 901.0;
    const int b = static_cast<int>(198 / w);
    const int u = static_cast<int>(std::floor((b + 1) * w)) - 1;
    ASSERT_EQ(u, 197);
    ImageHolder cut(vekNormalizeWithNoOutliers(out.get(), 0, 255, 0.98f));
    for (int p = 0; p < out->n; p++) {
        const int v = out->val[p];
        EXPECT_EQ(cut->val[p], v <= u ? static_cast<int>(255.0 * (v - 100) / (u - 100)) : 255) << v;
    }
    EXPECT_EQ(cut->val[0], 0);
    EXPECT_EQ(cut->val[100], 255);

    // The same inside a region: the outlier outside it takes no part in the histogram.
    ImageHolder region(vekCreateImage(101, 1, 1));
    for (int p = 0; p < 100; p++) region->val[p] = 1;
    ImageHolder inside(vekNormalizeWithNoOutliersInRegion(out.get(), region.get(), 0, 100, 2.0f));
    EXPECT_EQ(inside->val[99], 100);
    EXPECT_EQ(inside->val[100], 100);

    // A cut that leaves no range.
    std::vector<int> zeros(99, 0);
    zeros.push_back(50);
    ImageHolder dark(imageOf(100, 1, 1, zeros));
    EXPECT_EQ(fatalOf([&] { vekNormalizeWithNoOutliers(dark.get(), 0, 255, 0.5f); }),
              "vekNormalizeWithNoOutliers: Cannot normalize empty image");
    ImageHolder flat(imageOf(2, 1, 1, {3, 3}));
    EXPECT_EQ(fatalOf([&] { vekNormalizeWithNoOutliers(flat.get(), 0, 255, 2.0f); }),
              "vekNormalizeWithNoOutliers: Cannot normalize empty image");
    ImageHolder other(vekCreateImage(1, 1, 1));
    EXPECT_NE(fatalOf([&] { vekNormalizeWithNoOutliersInRegion(img.get(), other.get(), 0, 255, 1.0f); })
                  .find("vekNormalizeWithNoOutliersInRegion: Images with different domains"),
              std::string::npos);
}

TEST(Radiometric, DivisiveNormalization) {
    vekAdjRel *A = vekCircular(1.0f);
    ImageHolder img(imageOf(3, 1, 1, {1, 2, 2}));
    img->dx = 5.0f;
    // Energies 2^2, 1^2 + 2^2, 2^2: intermediate 1/2, 2/sqrt(5), 2/2 times 100 = 50, 89, 100.
    ImageHolder d(vekImageDivisiveNormalization(img.get(), A, 0, 100));
    EXPECT_EQ(valuesOf(d.get()), std::vector<int>({0, 78, 100}));
    EXPECT_EQ(voxelSizesOf(d.get()), std::vector<float>({1.0f, 1.0f, 1.0f}));
    // Values whose squares pass 32 bits.
    ImageHolder big(imageOf(3, 1, 1, {50000, 60000, 50000}));
    ImageHolder db(vekImageDivisiveNormalization(big.get(), A, 0, 100));
    EXPECT_EQ(valuesOf(db.get()), std::vector<int>({0, 100, 0}));
    vekDestroyAdjRel(&A);
}

TEST(Radiometric, EqualizationRanks) {
    std::mt19937 rng(3);
    std::vector<int> values(100);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), rng);
    ImageHolder img(imageOf(10, 10, 1, values));
    ImageHolder levels(vek::detail::equalizationLevels(img.get(), 8));
    // floor(100 / 8) = 12 voxels per level, the last level keeping the rest; no level above 7.
    for (int p = 0; p < img->n; p++) EXPECT_EQ(levels->val[p], std::min(values[p] / 12, 7)) << p;
    // Ties are handed out in index order.
    ImageHolder ties(imageOf(6, 1, 1, {5, 5, 5, 5, 1, 1}));
    ImageHolder tl(vek::detail::equalizationLevels(ties.get(), 3));
    EXPECT_EQ(valuesOf(tl.get()), std::vector<int>({1, 1, 2, 2, 0, 0}));
    // Fewer voxels than levels: one voxel per level.
    ImageHolder few(imageOf(3, 1, 1, {30, 10, 20}));
    ImageHolder fl(vek::detail::equalizationLevels(few.get(), 256));
    EXPECT_EQ(valuesOf(fl.get()), std::vector<int>({2, 0, 1}));
}

TEST(Radiometric, Equalize) {
    // A monotone row: the median of three consecutive levels is the middle one, and the last
    // voxel (two candidates) takes the upper one.
    std::vector<int> values(40);
    for (int i = 0; i < 40; i++) values[static_cast<std::size_t>(i)] = 3 * i;
    ImageHolder row(imageOf(40, 1, 1, values));
    vekSetCbCr(row.get(), 0);
    row->Cb[3] = 99;
    row->dz = 2.0f;
    ImageHolder eq(vekEqualize(row.get(), 3)); // 4 levels of 10 voxels
    std::vector<int> want(40);
    for (int i = 0; i < 40; i++) want[static_cast<std::size_t>(i)] = i / 10;
    want[39] = 3;
    want[0] = 0;
    EXPECT_EQ(valuesOf(eq.get()), want);
    EXPECT_EQ(planeOf(eq->Cb, 40), planeOf(row->Cb, 40));
    EXPECT_EQ(voxelSizesOf(eq.get()), voxelSizesOf(row.get()));
    // The default level count is 2^depth: 256 levels for an 8-bit image of 40 voxels keeps the ranks.
    ImageHolder dflt(vekEqualize(row.get(), 0));
    std::vector<int> ranks(40);
    std::iota(ranks.begin(), ranks.end(), 0);
    ranks[0] = 1; // two candidates, ranks 0 and 1: the upper one
    EXPECT_EQ(valuesOf(dflt.get()), ranks);
    // In 3-D the six face neighbours take part.
    ImageHolder cube(vek::test::rampImage(3, 3, 3));
    ImageHolder ec(vekEqualize(cube.get(), 26));
    EXPECT_EQ(ec->val[13], 13);
    EXPECT_LE(*std::max_element(ec->val, ec->val + ec->n), 26);
}

namespace {

// The normalised cumulative histogram of img over mask, one bin per value of [0, top], from the
// public histogram operators.
std::vector<float> cumulativeOf(const vekImage *img, const vekImage *mask, int top) {
    vekHist *h = vekCalcGrayImageHist(img, mask, top + 1, top, true);
    vekHist *acc = vekCalcAccHist(h);
    std::vector<float> bins(acc->val, acc->val + acc->nbins);
    vekDestroyHist(&h);
    vekDestroyHist(&acc);
    return bins;
}

// Where a bisection of each voxel's cumulative value over every level of the reference's
// cumulative histogram ends: the first level probed within 1e-7, else the last one probed or the
// one above when strictly nearer. A model for img up to N; a voxel may land on a level the
// reference does not hold.
std::vector<int> bisectEveryLevel(const vekImage *img, const vekImage *img_mask, const vekImage *ref,
                                  const vekImage *ref_mask) {
    const int N = static_cast<int>(vekNormalizationValue(vekMaximumValue(ref)));
    ImageHolder clamped(vekCopyImage(img)); // negative values count as 0
    for (int p = 0; p < img->n; p++) clamped->val[p] = std::max(img->val[p], 0);
    const std::vector<float> hi = cumulativeOf(clamped.get(), img_mask, N), hr = cumulativeOf(ref, ref_mask, N);
    std::vector<int> out;
    for (int p = 0; p < img->n; p++) {
        const double e = hi[static_cast<std::size_t>(std::clamp(img->val[p], 0, N))];
        int lo = 0, top = N, mid = 0, found = -1;
        while (top >= lo && found < 0) {
            mid = (lo + top) / 2;
            const double d = e - hr[static_cast<std::size_t>(mid)];
            if (std::fabs(d) <= 1e-7) found = mid;
            else if (d < 0) top = mid - 1;
            else lo = mid + 1;
        }
        if (found < 0) {
            const bool up = lo <= N && std::fabs(e - hr[static_cast<std::size_t>(mid)]) > std::fabs(e - hr[static_cast<std::size_t>(lo)]);
            found = up ? lo : mid;
        }
        out.push_back(found);
    }
    return out;
}

// The levels img holds inside mask (everywhere without one).
std::set<int> levelsHeld(const vekImage *img, const vekImage *mask) {
    std::set<int> held;
    for (int p = 0; p < img->n; p++) {
        if (mask == nullptr || mask->val[p] != 0) held.insert(img->val[p]);
    }
    return held;
}

// An image of the values, each twice in a row: the mask of its even voxels (evenVoxels) counts
// every level at its share of the whole image.
vekImage *doubledImage(const std::vector<int> &values) {
    std::vector<int> twice;
    for (int v : values) twice.insert(twice.end(), {v, v});
    return imageOf(static_cast<int>(twice.size()), 1, 1, twice);
}

vekImage *evenVoxels(int n) {
    vekImage *mask = vekCreateImage(n, 1, 1);
    for (int p = 0; p < n; p += 2) mask->val[p] = 1;
    return mask;
}

// 1 where img holds `lowest` or more.
vekImage *maskFrom(const vekImage *img, int lowest) {
    vekImage *mask = vekCreateImageFromImage(img);
    for (int p = 0; p < img->n; p++) mask->val[p] = img->val[p] >= lowest;
    return mask;
}

// A background of 0 and a tissue of levels 28..255 in uneven shares, as a brain template holds.
std::vector<int> backgroundAndTissue(unsigned seed, int background, int tissue) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(28, 255);
    std::vector<int> v(static_cast<std::size_t>(background), 0);
    for (int i = 0; i < tissue; i++) v.push_back(std::min(u(rng), u(rng)));
    return v;
}

// Random values drawn from a random set of `levels` levels of [lowest, top], top among them.
std::vector<int> gappyValues(std::mt19937 &rng, int n, int levels, int lowest, int top) {
    std::uniform_int_distribution<int> level(lowest, top);
    std::vector<int> chosen{top};
    for (int i = 1; i < levels; i++) chosen.push_back(level(rng));
    std::uniform_int_distribution<std::size_t> pick(0, chosen.size() - 1);
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(chosen[std::min(pick(rng), pick(rng))]);
    return v;
}

} // namespace

TEST(Radiometric, MatchHistogramOfAnImageToItselfIsTheImage) {
    std::vector<int> ramp(256);
    std::iota(ramp.begin(), ramp.end(), 0);
    const struct Case {
        const char *name;
        std::vector<int> values;
    } cases[] = {
        {"every level once", ramp},
        {"levels 0, 100, 200", {0, 0, 0, 100, 100, 200}},
        {"background and tissue", backgroundAndTissue(5, 700, 300)},
        {"maximum below the normalisation value", {3, 3, 50, 180, 180, 180, 3}},
        {"two levels of one bit", {0, 1, 1}},
        {"12 bits with gaps", {0, 17, 17, 1000, 3000, 3000, 4001}},
        {"16 bits with gaps", {5, 40000, 40000, 65535, 5, 5}},
    };
    for (const Case &c : cases) {
        ImageHolder img(doubledImage(c.values)), mask(evenVoxels(img->n));
        for (const vekImage *m : std::initializer_list<const vekImage *>{nullptr, mask.get()}) {
            ImageHolder same(vekMatchHistogram(img.get(), m, img.get(), m));
            EXPECT_EQ(valuesOf(same.get()), valuesOf(img.get())) << c.name << (m ? ", masked" : "");
        }
    }

    // A mask of the tissue alone: the tissue keeps its levels, and the background, below every
    // level the mask counts, takes the lowest level the reference holds in it.
    ImageHolder head(doubledImage(backgroundAndTissue(6, 700, 300)));
    ImageHolder tissue(maskFrom(head.get(), 1));
    const int lowest = *levelsHeld(head.get(), tissue.get()).begin();
    ImageHolder m(vekMatchHistogram(head.get(), tissue.get(), head.get(), tissue.get()));
    for (int p = 0; p < head->n; p++) ASSERT_EQ(m->val[p], head->val[p] > 0 ? head->val[p] : lowest) << p;
}

TEST(Radiometric, MatchHistogramGivesLevelsTheReferenceHoldsInOrder) {
    std::mt19937 rng(17);
    std::bernoulli_distribution coin(0.5), kept(0.7);
    const int refTops[] = {255, 180, 4095};
    const int imgTops[] = {255, 4095, 65535, 1 << 24};
    for (int round = 0; round < 48; round++) {
        const int refTop = refTops[round % 3], imgTop = imgTops[round % 4];
        ImageHolder ref(imageOf(30, 20, 1, gappyValues(rng, 600, 2 + round % 20, 0, refTop)));
        ImageHolder img(imageOf(25, 20, 1, gappyValues(rng, 500, 2 + round % 30, -3, imgTop)));
        ImageHolder img_mask, ref_mask;
        if (coin(rng)) {
            img_mask.reset(vekCreateImage(25, 20, 1));
            for (int p = 0; p < img_mask->n; p++) img_mask->val[p] = kept(rng);
        }
        if (coin(rng)) {
            ref_mask.reset(vekCreateImage(30, 20, 1));
            for (int p = 0; p < ref_mask->n; p++) ref_mask->val[p] = kept(rng);
            ref_mask->val[0] = 1;
        }
        ImageHolder out(vekMatchHistogram(img.get(), img_mask.get(), ref.get(), ref_mask.get()));
        const std::set<int> held = levelsHeld(ref.get(), ref_mask.get());
        std::vector<std::pair<int, int>> pairs;
        for (int p = 0; p < img->n; p++) {
            ASSERT_TRUE(held.count(out->val[p])) << "round " << round << ", voxel " << p << ": " << out->val[p];
            pairs.emplace_back(img->val[p], out->val[p]);
        }
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t k = 1; k < pairs.size(); k++) {
            ASSERT_LE(pairs[k - 1].second, pairs[k].second) << "round " << round << ": " << pairs[k - 1].first
                                                            << " above " << pairs[k].first;
        }
    }
}

TEST(Radiometric, MatchHistogramSeesOnlyTheOrderOfTheLevels) {
    const struct Case {
        const char *name;
        int (*rename)(int);
    } cases[] = {
        {"x 16, 12 bits", [](int v) { return v * 16; }},
        {"x 257, 16 bits", [](int v) { return v * 257; }},
        {"x 2^20, past 16 bits", [](int v) { return v << 20; }},
        {"v^2 + v, 16 bits", [](int v) { return v * v + v; }},
    };
    ImageHolder ref(doubledImage(backgroundAndTissue(7, 500, 300)));
    ImageHolder mask(evenVoxels(ref->n));
    std::mt19937 rng(23);
    ImageHolder img(imageOf(40, 25, 1, gappyValues(rng, 1000, 40, 0, 255)));
    ImageHolder imgMask(maskFrom(img.get(), 30));
    for (const Case &c : cases) {
        ImageHolder deepRef(vekCreateImageFromImage(ref.get())), deep(vekCreateImageFromImage(img.get()));
        for (int p = 0; p < ref->n; p++) deepRef->val[p] = c.rename(ref->val[p]);
        for (int p = 0; p < img->n; p++) deep->val[p] = c.rename(img->val[p]);
        for (const vekImage *m : std::initializer_list<const vekImage *>{nullptr, mask.get()}) {
            ImageHolder back(vekMatchHistogram(deepRef.get(), m, ref.get(), m));
            EXPECT_EQ(valuesOf(back.get()), valuesOf(ref.get())) << c.name << (m ? ", masked" : "");
        }
        for (const vekImage *m : std::initializer_list<const vekImage *>{nullptr, imgMask.get()}) {
            ImageHolder want(vekMatchHistogram(img.get(), m, ref.get(), nullptr));
            ImageHolder got(vekMatchHistogram(deep.get(), m, ref.get(), nullptr));
            EXPECT_EQ(valuesOf(got.get()), valuesOf(want.get())) << c.name << (m ? ", masked" : "");
        }
    }
}

TEST(Radiometric, MatchHistogramMovesOnlyWhatLandsOnALevelTheReferenceLacks) {
    // Against a reference that holds every level of [0, N] every voxel keeps the level where the
    // search over every level ends; against one with gaps, a voxel that ends on a level the
    // reference lacks takes the held level below it, or the first held level.
    std::mt19937 rng(29);
    std::bernoulli_distribution kept(0.6);
    for (int round = 0; round < 24; round++) {
        const int N = round % 3 == 2 ? 4095 : 255;
        const bool full = round % 2 == 0;
        std::vector<int> refValues = gappyValues(rng, 900, 12, 0, N);
        if (full) {
            for (int v = 0; v <= N; v++) refValues.push_back(v);
        }
        ImageHolder ref(imageOf(static_cast<int>(refValues.size()), 1, 1, refValues));
        ImageHolder img(imageOf(30, 30, 1, gappyValues(rng, 900, 25, -2, N)));
        ImageHolder mask(vekCreateImage(30, 30, 1));
        for (int p = 0; p < mask->n; p++) mask->val[p] = kept(rng);
        const vekImage *m = round % 4 < 2 ? mask.get() : nullptr;
        ImageHolder out(vekMatchHistogram(img.get(), m, ref.get(), nullptr));
        const std::vector<int> ends = bisectEveryLevel(img.get(), m, ref.get(), nullptr);
        const std::set<int> held = levelsHeld(ref.get(), nullptr);
        for (int p = 0; p < img->n; p++) {
            const int end = ends[static_cast<std::size_t>(p)];
            auto below = held.upper_bound(end);
            const int want = below == held.begin() ? *held.begin() : *std::prev(below);
            ASSERT_EQ(out->val[p], want) << "round " << round << ", voxel " << p;
            if (full) {
                ASSERT_EQ(out->val[p], end);
            }
        }
    }
    // Three levels matched to themselves: a search over every level would end inside the gaps
    // (0 at 63, 100 at 127, 200 at 223).
    ImageHolder three(imageOf(6, 1, 1, {0, 0, 0, 100, 100, 200}));
    EXPECT_EQ(bisectEveryLevel(three.get(), nullptr, three.get(), nullptr), std::vector<int>({63, 63, 63, 127, 127, 223}));
    ImageHolder same(vekMatchHistogram(three.get(), nullptr, three.get(), nullptr));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(three.get()));
}

TEST(Radiometric, MatchHistogramEdges) {
    ImageHolder ramp(vek::test::rampImage(16, 16, 1)); // every value 0..255 once
    // Negative values count as 0; values above the reference's range keep their own bins: the
    // cumulative values 1/2, 1/2, 3/4 and 1 fall on the ramp's levels 127, 191 and 255.
    ImageHolder wild(imageOf(4, 1, 1, {-20, 0, 255, 300}));
    ImageHolder m(vekMatchHistogram(wild.get(), nullptr, ramp.get(), nullptr));
    EXPECT_EQ(valuesOf(m.get()), std::vector<int>({127, 127, 191, 255}));

    ImageHolder none(vekCreateImage(16, 16, 1));
    EXPECT_EQ(fatalOf([&] { ImageHolder(vekMatchHistogram(wild.get(), nullptr, ramp.get(), none.get())); }),
              "vekMatchHistogram: The reference mask selects no voxel");

    ImageHolder colour(imageOf(2, 1, 1, {1, 2}));
    vekSetCbCr(colour.get(), 7);
    ImageHolder mc;
    vek::test::stdoutOf([&] { mc.reset(vekMatchHistogram(colour.get(), nullptr, ramp.get(), nullptr)); });
    EXPECT_EQ(planeOf(mc->Cb, 2), std::vector<int>({128, 128})); // neutral chroma, not the input's
}

TEST(Radiometric, GaussianStandardization) {
    ImageHolder img(imageOf(2, 1, 1, {0, 10}));
    // mean 5, deviation 5: w = 25 b / 5.
    ImageHolder s(vekGaussianStandardization(img.get(), 100.0f, 1.0f));
    EXPECT_EQ(valuesOf(s.get()), std::vector<int>({97, 102}));
    ImageHolder clip(vekGaussianStandardization(img.get(), 250.0f, 20.0f)); // 250 + 10 limited to 255
    EXPECT_EQ(valuesOf(clip.get()), std::vector<int>({240, 255}));
    ImageHolder low(vekGaussianStandardization(img.get(), 3.0f, 20.0f)); // 3 - 10 limited to 0
    EXPECT_EQ(low->val[0], 0);
    ImageHolder flat(imageOf(3, 1, 1, {7, 7, 7}));
    EXPECT_EQ(fatalOf([&] { vekGaussianStandardization(flat.get(), 0.0f, 1.0f); }),
              "vekGaussianStandardization: The standard deviation of the image is zero");
}

TEST(Radiometric, RadiometricResolution) {
    const std::vector<std::pair<int, int>> cases = {{4095, 12}, {1, 1}, {255, 8}, {256, 9}, {0, 0}, {-3, 0}, {INT_MAX, 31}};
    for (const auto &[max, bits] : cases) {
        ImageHolder img(imageOf(2, 1, 1, {std::min(max, 0), max}));
        EXPECT_EQ(vekRadiometricResolution(img.get()), bits) << max;
    }
}

TEST(RadiometricDeathTest, EmptyNormalizationEndsTheProcess) {
    ImageHolder flat(imageOf(2, 1, 1, {4, 4}));
    EXPECT_EXIT(vekNormalize(flat.get(), 0, 255), ::testing::ExitedWithCode(255), "Cannot normalize empty image");
}

} // namespace radiometric
