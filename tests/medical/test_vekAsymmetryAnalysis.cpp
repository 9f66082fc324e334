// Asymmetry maps, their means over file sets, hemisphere images, seeds by asymmetries, symmetric
// supervoxels and brain sides.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_helpers.hpp"
#include "medical/brain_helpers.hpp"
#include "vekAsymmetryAnalysis.h"
#include "vekCommon.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekImageFile.h"
#include "vekMImage.h"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace asymmetry_analysis {

using namespace vek::test;

namespace {

// Values run from 0 to hi with both ends included. The fixed seed makes the volume repeatable, and
// different seeds give the image, bias and template unrelated content.
Image randomImage(int xs, int ys, int zs, int hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, hi);
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) img->val[p] = d(rng);
    return img;
}

// The tables hold the start offset of each row and slice, so no sizes are needed here. Coordinates
// are not checked and must lie inside the image.
int at(const vekImage *img, int x, int y, int z) { return img->val[x + img->tby[y] + img->tbz[z]]; }

// The brain mirror's column model: x pairs with 2c - x, c = xsize / 2; column 0 of an even width has
// no partner and stands for itself.
int mirrorColumn(int xs, int x) { return 2 * (xs / 2) - x < xs ? 2 * (xs / 2) - x : x; }

// A file set of the given paths.
FileSet fileSetOf(const std::vector<std::string> &paths) {
    FileSet fs(vekCreateFileSet(static_cast<long>(paths.size())));
    // The creator takes a printf-style format, so the path goes in as an argument. Passed as the
    // format itself, a percent sign in it would be misread.
    for (std::size_t i = 0; i < paths.size(); i++) fs->files[i] = vekCreateFile("%s", paths[i].c_str());
    return fs;
}

// The label image's pair rule: for every pair (x, 2c - x) inside the row both voxels are equal.
void expectPairRule(const vekImage *label) {
    // The loop stops before column c, which is its own partner, and visits each pair once from its
    // lower column.
    const int xs = label->xsize, c = xs / 2;
    for (int z = 0; z < label->zsize; z++)
        for (int y = 0; y < label->ysize; y++)
            for (int x = 0; x < c; x++) {
                const int xp = 2 * c - x;
                // This happens for column 0 of an even width: with 10 columns the partner would be
                // 2 * 5 - 0 = 10, one past the row.
                if (xp >= xs) continue;
                ASSERT_EQ(at(label, x, y, z), at(label, xp, y, z)) << "pair " << x << "," << xp << " row " << y << "," << z;
            }
}

} // namespace

// Recomputes the map voxel by voxel from the column model and compares it with the library's, for
// an odd and an even width because the two differ in how column 0 is treated.
TEST(BrainAsymMap, MirrorDifferenceWithAndWithoutBias) {
    // Odd width: column x against 6 - x. Even width: x against 8 - x around column 4, column 0
    // against itself.
    for (const int xs : {7, 8}) {
        SCOPED_TRACE(xs);
        const Image img = randomImage(xs, 5, 4, 50, 1);
        const Image bias = randomImage(xs, 5, 4, 20, 2);
        const Image plain(vekBrainAsymMap(img.get(), nullptr));
        const Image biased(vekBrainAsymMap(img.get(), bias.get()));
        for (int z = 0; z < 4; z++)
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < xs; x++) {
                    // In width 7, column 1 pairs with 5. In width 8 it pairs with 7, and column 0
                    // would need column 8, so it is compared with itself and its difference is 0.
                    const int mx = mirrorColumn(xs, x);
                    const int d = std::abs(at(img.get(), x, y, z) - at(img.get(), mx, y, z));
                    EXPECT_EQ(at(plain.get(), x, y, z), d);
                    // The plain map has to be symmetric itself, since both members of a pair see
                    // the same absolute difference.
                    EXPECT_EQ(at(plain.get(), x, y, z), at(plain.get(), mx, y, z));
                    // The bias is taken from the voxel's own position, not from its mirror, and
                    // the result stops at 0. A difference of 5 under a bias of 8 gives 0, not -3,
                    // and the two sides of a pair may end up different.
                    EXPECT_EQ(at(biased.get(), x, y, z), std::max(0, d - at(bias.get(), x, y, z)));
                }
        // This checks the test's own helper at the one column where parity matters: 0 maps to
        // itself for width 8 and to 6 for width 7.
        EXPECT_EQ(mirrorColumn(xs, 0), xs % 2 == 0 ? 0 : xs - 1);
    }
    // A volume symmetric about the column xsize / 2 has no asymmetry, whatever the parity.
    for (const int xs : {12, 13}) {
        // Integer division gives the axis 6 for both widths. In width 12 column 0 has no partner
        // and contributes 0, so the whole map must be flat in both cases.
        const Image head = syntheticHead(xs, 10, 6, xs / 2);
        const Image flat(vekBrainAsymMap(head.get(), nullptr));
        EXPECT_EQ(vekMaximumValue(flat.get()), 0) << xs;
    }
}

TEST(BrainDiffMap, DifferenceFromTemplate) {
    const Image img = randomImage(6, 4, 3, 40, 3);
    const Image tmpl = randomImage(6, 4, 3, 40, 4);
    const Image bias = randomImage(6, 4, 3, 10, 5);
    const Image d(vekBrainDiffMap(img.get(), tmpl.get(), nullptr));
    const Image db(vekBrainDiffMap(img.get(), tmpl.get(), bias.get()));
    for (int p = 0; p < img->n; p++) {
        // Here the template voxel at the same index takes the place of the mirrored one, so no
        // column model is needed. The bias is again subtracted with a floor of 0.
        const int e = std::abs(img->val[p] - tmpl->val[p]);
        EXPECT_EQ(d->val[p], e);
        EXPECT_EQ(db->val[p], std::max(0, e - bias->val[p]));
    }
}

TEST(BrainAsymMap, RefusesMismatchedImages) {
    const Image img = randomImage(6, 4, 3, 40, 3);
    // Only the number of slices differs, which is enough to make the domain check fail.
    const Image small = randomImage(6, 4, 2, 40, 3);
    Image scaled = randomImage(6, 4, 3, 40, 3);
    // The domain still equals that of img and just the voxel width is changed, so this image
    // passes the size comparison and is refused for its voxel size.
    scaled->dx = 2.0f;
    struct Case {
        std::function<void()> call;
        std::string want;
    } cases[] = {
        {[&] { Image(vekBrainAsymMap(img.get(), small.get())); }, "vekBrainAsymMap: "},
        {[&] { Image(vekBrainAsymMap(img.get(), scaled.get())); }, "vekBrainAsymMap: Input Images have different Voxel Sizes"},
        {[&] { Image(vekBrainDiffMap(img.get(), small.get(), nullptr)); }, "vekBrainDiffMap: "},
        {[&] { Image(vekBrainDiffMap(img.get(), img.get(), scaled.get())); }, "vekBrainDiffMap: Input Images have different Voxel Sizes"},
        {[&] { Image(vekBrainAsymMap(nullptr, nullptr)); }, "vekBrainAsymMap: Image is NULL"},
    };
    for (const Case &c : cases) {
        const std::string got = fatalOf(c.call);
        // The comparison is a prefix match. For the domain mismatches just the function name is
        // pinned down, while the voxel-size and null cases fix the reason too.
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    }
}

// Uses volumes so small that the mean and the deviation can be worked out by hand, then checks the
// special case of one file and the variant against a template.
TEST(MeanBrainMaps, MeanAndDeviationOverFiles) {
    ScratchDir dir;
    // Volume k holds k at (0, 0, 0) and 0 elsewhere: its asymmetry is k at columns 0 and 4 of row 0.
    std::vector<std::string> paths;
    for (int k = 1; k <= 3; k++) {
        Image v(vekCreateImage(5, 3, 2));
        v->val[0] = k;
        paths.push_back(dir / ("v" + std::to_string(k) + ".nii.gz"));
        // The mean functions read their volumes from a file set, so the volumes have to go through
        // disk. The extension of the path selects the format.
        vekWriteImageByExt(v.get(), "%s", paths.back().c_str());
    }
    const FileSet fs = fileSetOf(paths);
    const Image mean(vekMeanBrainAsymMap(fs.get(), false));
    const Image meanSd(vekMeanBrainAsymMap(fs.get(), true));
    // The asymmetries 1, 2 and 3 average to 2. Width 5 pairs column 0 with column 4, so the same
    // mean appears there although the files hold 0 at that voxel.
    EXPECT_EQ(at(mean.get(), 0, 0, 0), 2);
    EXPECT_EQ(at(mean.get(), 4, 0, 0), 2);
    EXPECT_EQ(at(meanSd.get(), 0, 0, 0), 3);  // 2 + sqrt(2/3) rounded
    // No other voxel may exceed 2, so the three nonzero voxels have not leaked into other rows or
    // slices.
    EXPECT_EQ(vekMaximumValue(mean.get()), 2);
    // Column 2 is the middle of width 5 and its own mirror, so both its mean and its deviation are
    // 0.
    EXPECT_EQ(at(meanSd.get(), 2, 1, 1), 0);

    // One volume: its own map, no deviation.
    const FileSet one = fileSetOf({paths[2]});
    // The deviation is requested here as well, but for one sample it is 0, so the result has to
    // equal the plain map of volume 3.
    const Image single(vekMeanBrainAsymMap(one.get(), true));
    Image v3(vekReadImageByExt("%s", paths[2].c_str()));
    const Image own(vekBrainAsymMap(v3.get(), nullptr));
    EXPECT_EQ(valuesOf(single.get()), valuesOf(own.get()));

    // Differences from a template of 1 at (0, 0, 0): 0, 1, 2 there and 1 elsewhere.
    Image tmpl(vekCreateImage(5, 3, 2));
    for (int p = 0; p < tmpl->n; p++) tmpl->val[p] = 1;
    const Image diff(vekMeanBrainDiffMap(fs.get(), tmpl.get(), false));
    // The mean of 0, 1 and 2 is 1, the same as at all the other voxels, where the files hold 0 and
    // the template 1.
    EXPECT_EQ(at(diff.get(), 0, 0, 0), 1);
    EXPECT_EQ(at(diff.get(), 3, 2, 1), 1);
}

TEST(MeanBrainMaps, RefusesEmptySetsAndOtherDomains) {
    ScratchDir dir;
    // The two volumes differ in width alone, 5 against 6, which is what the expected messages
    // report.
    Image a(vekCreateImage(5, 3, 2)), b(vekCreateImage(6, 3, 2));
    a->val[1] = 3;
    b->val[1] = 3;
    const std::string pa = dir / "a.nii.gz", pb = dir / "b.nii.gz";
    vekWriteImageByExt(a.get(), "%s", pa.c_str());
    vekWriteImageByExt(b.get(), "%s", pb.c_str());
    // The order matters: the first file sets the domain that the later ones are compared with, so
    // the message names the second path.
    const FileSet both = fileSetOf({pa, pb});
    const FileSet empty(vekCreateFileSet(0));
    EXPECT_EQ(fatalOf([&] { Image(vekMeanBrainAsymMap(both.get(), false)); }),
              "vekMeanBrainAsymMap: Image " + pb + " has domain 6 x 3 x 2, unlike 5 x 3 x 2 of the first image");
    // In this variant the template sets the domain, so the first file agrees with it and the
    // second is again the one refused.
    EXPECT_EQ(fatalOf([&] { Image(vekMeanBrainDiffMap(both.get(), a.get(), true)); }),
              "vekMeanBrainDiffMap: Image " + pb + " has domain 6 x 3 x 2, unlike 5 x 3 x 2 of the template");
    EXPECT_EQ(fatalOf([&] { Image(vekMeanBrainAsymMap(empty.get(), false)); }), "vekMeanBrainAsymMap: Empty image set");
}

// Builds the three kinds of multi-band image from one volume and compares them band by band: the
// volume, its mirror and, in two of them, the asymmetry map.
TEST(BrainHemisphereMImage, BandsHoldVolumeMirrorAndAsymmetry) {
    for (const int xs : {5, 6}) {
        SCOPED_TRACE(xs);
        const Image img = randomImage(xs, 3, 2, 30, 7);
        const Image asym(vekBrainAsymMap(img.get(), nullptr));
        const MImage two(vekBuildBrainHemisphereMImage(img.get()));
        const MImage three(vekBuildBrainHemisphereMImageAsym(img.get(), asym.get()));
        const MImage oisf(_vekBuildBrainHemisphereMImageOISF(img.get(), asym.get()));
        ASSERT_EQ(two->m, 2u);
        ASSERT_EQ(three->m, 3u);
        // The OISF variant scales its third band by the map's maximum, so that band lies in 0..1.
        // The expected value divides by the same maximum, which must not be 0; the random volume
        // sees to that.
        const float maxv = static_cast<float>(vekMaximumValue(asym.get()));
        for (int z = 0; z < 2; z++)
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < xs; x++) {
                    const int p = x + xs * y + 3 * xs * z;
                    EXPECT_EQ(two->val[p][0], at(img.get(), x, y, z));
                    EXPECT_EQ(two->val[p][1], at(img.get(), mirrorColumn(xs, x), y, z));
                    EXPECT_EQ(three->val[p][1], two->val[p][1]);
                    EXPECT_EQ(three->val[p][2], asym->val[p]);
                    EXPECT_FLOAT_EQ(oisf->val[p][1], two->val[p][1]);
                    EXPECT_FLOAT_EQ(oisf->val[p][2], asym->val[p] / maxv);
                }
    }
    const Image img = randomImage(5, 3, 2, 30, 7);
    // A map without asymmetry leaves the third band at 0.
    const Image zero(vekCreateImage(5, 3, 2));
    // With an empty map the maximum is 0, and scaling by it would give 0 / 0, which is not a
    // number. The band is expected to be exactly 0 instead.
    const MImage flat(_vekBuildBrainHemisphereMImageOISF(img.get(), zero.get()));
    for (int p = 0; p < zero->n; p++) EXPECT_EQ(flat->val[p][2], 0.0f);
}

TEST(ExtractBrainSide, KeepsOneHalf) {
    Image img(vekCreateImage(10, 2, 2));
    // Values start at 1, so a 0 in a result can only come from a removed voxel, never from the
    // input.
    for (int p = 0; p < img->n; p++) img->val[p] = 1 + p;
    const Image right(vekExtractBrainSide(img.get(), VEK_RIGHT_BRAIN_SIDE));
    const Image left(vekExtractBrainSide(img.get(), VEK_LEFT_BRAIN_SIDE));
    for (int p = 0; p < img->n; p++) {
        const int x = p % 10;
        // The middle column 5 belongs to neither side. Of the 10 columns the right side keeps 0..4
        // and the left side 6..9, so the halves have 5 and 4 columns.
        EXPECT_EQ(right->val[p], x <= 4 ? img->val[p] : 0) << x;
        EXPECT_EQ(left->val[p], x >= 6 ? img->val[p] : 0) << x;
    }
}

TEST(GridSamplingByBrainAsymmetries, OneSeedPerAsymmetricComponentThenGrid) {
    // Two asymmetric blobs inside a box mask: each gives one seed at its highest value.
    Image asym(vekCreateImage(16, 12, 8));
    // The box leaves a border one voxel wide outside the mask, so voxel 0 can serve as the ignored
    // outlier below.
    Image mask(vekCreateImage(16, 12, 8));
    for (int z = 1; z < 7; z++)
        for (int y = 1; y < 11; y++)
            for (int x = 1; x < 15; x++) mask->val[x + 16 * y + 192 * z] = 1;
    auto blob = [&](int x0, int y0, int z0, int top) {
        for (int z = z0; z < z0 + 3; z++)
            for (int y = y0; y < y0 + 3; y++)
                for (int x = x0; x < x0 + 3; x++) asym->val[x + 16 * y + 192 * z] = 50;
        // The peak is placed off the blob's centre in y. A seed at the geometric centre would
        // therefore be told apart from one at the maximum.
        asym->val[(x0 + 1) + 16 * (y0 + 2) + 192 * (z0 + 1)] = top;
    };
    blob(2, 2, 2, 90);
    blob(10, 7, 3, 70);
    asym->val[14 + 16 * 10 + 192 * 6] = 60;  // a single voxel: removed by the opening
    asym->val[0] = 99;                        // outside the mask: ignored
    IntArray seeds;
    const std::string out = stdoutOf([&] { seeds.reset(vekGridSamplingByBrainAsymmetries(asym.get(), mask.get(), 10, 1.0f)); });
    // Two component seeds and at least one grid sample are needed, as the checks below index the
    // first two entries and expect the rest to come from the grid.
    ASSERT_GE(seeds->n, 3);
    // The peaks lie at (3, 4, 3) and (11, 9, 4), which are the indices 3 + 64 + 576 = 643 and 11 +
    // 144 + 768 = 923. Component seeds are stored before the grid samples.
    EXPECT_EQ(seeds->val[0], 3 + 16 * 4 + 192 * 3);
    EXPECT_EQ(seeds->val[1], 11 + 16 * 9 + 192 * 4);
    for (long i = 2; i < seeds->n; i++) {
        const int p = seeds->val[i];
        EXPECT_EQ(mask->val[p], 1);
        // Grid samples must avoid both blobs. The bound also excludes the lone voxel of 60, which
        // is too small to give a seed but still does not count as symmetric.
        EXPECT_LT(asym->val[p], 50);
    }
    EXPECT_NE(out.find("n_samples_on_asymmetries: 2\n"), std::string::npos) << out;

    // A factor so large that no voxel reaches the threshold, finite or not, leaves only grid samples.
    for (const float factor : {1e12f, INFINITY}) {
        IntArray gridOnly;
        const std::string said =
            stdoutOf([&] { gridOnly.reset(vekGridSamplingByBrainAsymmetries(asym.get(), mask.get(), 10, factor)); });
        // 1e12 is finite but far above the largest int, and INFINITY has no integer value at all.
        // Neither threshold may be turned into a wrapped integer that voxels would then reach.
        EXPECT_NE(said.find("n_samples_on_asymmetries: 0\n"), std::string::npos) << factor << said;
        ASSERT_GT(gridOnly->n, 0);
        for (long i = 0; i < gridOnly->n; i++) EXPECT_EQ(mask->val[gridOnly->val[i]], 1);
    }

    // No asymmetry at all: only grid samples, all inside the mask.
    const Image none(vekCreateImage(16, 12, 8));
    IntArray grid;
    stdoutOf([&] { grid.reset(vekGridSamplingByBrainAsymmetries(none.get(), mask.get(), 10, 2.0f)); });
    ASSERT_GT(grid->n, 0);
    for (long i = 0; i < grid->n; i++) EXPECT_EQ(mask->val[grid->val[i]], 1);

    // A mask covered by asymmetry: no symmetric region, no grid samples.
    Image full(vekCreateImage(16, 12, 8));
    // Every voxel holds the same value 5, so with the factor 0.5 the whole mask lies at or above
    // the threshold and forms one component, hence one seed.
    for (int p = 0; p < full->n; p++) full->val[p] = 5;
    IntArray only;
    stdoutOf([&] { only.reset(vekGridSamplingByBrainAsymmetries(full.get(), mask.get(), 10, 0.5f)); });
    EXPECT_EQ(only->n, 1);
}

// After the component seeds come the grid samples of the mask's voxels below the threshold (the
// printed one): the grid sampler's own choice on that region for the requested count, with the
// radius it estimates for it.
TEST(GridSamplingByBrainAsymmetries, GridIsTheSamplingOfTheSymmetricRegion) {
    const int X = 18, Y = 14, Z = 9;
    Image asym(vekCreateImage(X, Y, Z)), mask(vekCreateImage(X, Y, Z));
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++) {
                // The mask is an ellipsoid centred at (8.5, 6.5, 4) with half axes 8, 6 and 4, so
                // the symmetric region has a curved border instead of following the grid.
                const float u = (x - 8.5f) / 8.0f, v = (y - 6.5f) / 6.0f, w = (z - 4.0f) / 4.0f;
                const int p = x + X * (y + Y * z);
                mask->val[p] = u * u + v * v + w * w <= 1.0f;
                asym->val[p] = (x * 7 + y * 3 + z * 5) % 11; // a faint texture below the blobs
            }
    for (const auto &[x0, y0, z0] : {std::tuple{3, 4, 2}, std::tuple{11, 6, 4}})
        for (int z = z0; z < z0 + 3; z++)
            for (int y = y0; y < y0 + 4; y++)
                for (int x = x0; x < x0 + 3; x++) asym->val[x + X * (y + Y * z)] = 60 + x;
    const int n = 15;
    // The grid starts from a random voxel, so the generator is seeded here and again with the same
    // number before the test repeats the sampling by itself.
    vekRandomSeed(4);
    IntArray seeds;
    const std::string out =
        stdoutOf([&] { seeds.reset(vekGridSamplingByBrainAsymmetries(asym.get(), mask.get(), n, 1.5f)); });
    // The threshold is read back from the printed text; the marker is 12 characters long, hence
    // the offset. From here on the local name at hides the helper function at().
    const std::size_t at = out.find("### thres = ");
    ASSERT_NE(at, std::string::npos) << out;
    const float thres = std::stof(out.substr(at + 12));
    // A threshold of at least 1 stays at least 1 when cut to an integer, so voxels of value 0
    // count as symmetric and the region below is not empty.
    ASSERT_GE(thres, 1.0f);
    const std::size_t kat = out.find("n_samples_on_asymmetries: ");
    ASSERT_NE(kat, std::string::npos);
    // The counter's label with its colon and space is 26 characters long. The count k is also the
    // position where the grid samples begin in the seed array.
    const int k = std::stoi(out.substr(kat + 26));
    EXPECT_EQ(k, 2);

    Image sym(vekCreateImage(X, Y, Z));
    int nsym = 0;
    for (int p = 0; p < sym->n; p++) {
        // The threshold is cut to an integer before the comparison. With 12.7, for example, a
        // voxel of 12 is not below 12 and counts as asymmetric.
        sym->val[p] = mask->val[p] != 0 && asym->val[p] < static_cast<int>(thres);
        nsym += sym->val[p];
    }
    // The region must be much larger than the request, over 150 voxels for 15 samples, so that the
    // sampler has a real choice to reproduce.
    ASSERT_GT(nsym, 10 * n);
    // The seeding has to come directly before the radius estimate, followed by the sampling, so
    // that any random draws happen in the same order as in the tested call.
    vekRandomSeed(4);
    const float radius = vekEstimateGridOnMaskSamplingRadius(sym.get(), -1, n);
    IntArray grid(vekGridSamplingOnMask(sym.get(), radius, -1, n));
    ASSERT_EQ(seeds->n, k + grid->n);
    // More than 7 samples guarantee that the comparison below covers a real grid and not one or
    // two points.
    EXPECT_GT(grid->n, n / 2);
    for (long i = 0; i < grid->n; i++) EXPECT_EQ(seeds->val[k + i], grid->val[i]) << i;
}

// Checks the two symmetric segmentations for an odd and an even width, because the pairing of
// columns, and with it the exception for column 0, depends on the parity.
TEST(SymmetricSupervoxels, LabelsObeyThePairRuleAndCoverTheMask) {
    for (const int xs : {9, 10}) {
        SCOPED_TRACE(xs);
        Image head = syntheticHead(xs, 12, 8, (xs - 1) / 2.0);
        // The spot sits at (2, 5, 4), away from the middle column, so its mirrored voxel keeps a
        // lower value. It is added before the mask is made, so the mask belongs to the changed
        // head.
        head->val[2 + xs * 5 + xs * 12 * 4] += 150;  // one asymmetric spot
        const Image mask = headMask(head.get());
        Image isf, oisf;
        stdoutOf([&] {
            isf.reset(vekSymmISF(head.get(), mask.get(), 0.5f, 12.0f, 1.0f, 0.0f, 6, nullptr));
            oisf.reset(vekSymmOISF(head.get(), mask.get(), 100, 0.5f, 12.0f, 2.0f, nullptr, 1.0f));
        });
        for (const vekImage *label : {isf.get(), oisf.get()}) {
            // The helper uses ASSERT, which returns from the helper alone. After a broken pair the
            // checks below still run for the same label image.
            expectPairRule(label);
            std::set<int> labels;
            for (int p = 0; p < label->n; p++) {
                if (mask->val[p] != 0) {
                    EXPECT_GT(label->val[p], 0) << p;
                }
                labels.insert(label->val[p]);
            }
            // The background label 0 is collected as well, so where there is background, more than
            // two labels means at least two supervoxels.
            EXPECT_GT(labels.size(), 2u);
        }
    }
}

TEST(SymmetricSupervoxels, SameLabelsAtAnyThreadCount) {
    Image head = syntheticHead(20, 18, 12, 9.5);
    head->val[4 + 20 * 9 + 360 * 6] += 200;
    const Image mask = headMask(head.get());
    // The thread count set below would stay in force for later tests, so the present one is kept
    // for restoring.
    const int before = omp_get_max_threads();
    std::vector<int> isf[2], oisf[2];
    for (int i = 0; i < 2; i++) {
        omp_set_num_threads(i == 0 ? 1 : 8);
        // The generator is seeded again in each round, which leaves the thread count as the one
        // difference between the two runs.
        vekRandomSeed(7);
        stdoutOf([&] {
            Image a(vekSymmISF(head.get(), mask.get(), 0.5f, 12.0f, 1.0f, 1.0f, 8, nullptr));
            Image b(vekSymmOISF(head.get(), mask.get(), 100, 0.5f, 12.0f, 2.0f, nullptr, 1.0f));
            // The values are copied out, since both images are freed at the end of the lambda
            // while the comparison needs the results of both rounds.
            isf[i] = valuesOf(a.get());
            oisf[i] = valuesOf(b.get());
        });
    }
    // The old thread count is restored ahead of the comparisons, so it is back whatever their
    // outcome.
    omp_set_num_threads(before);
    EXPECT_EQ(isf[0], isf[1]);
    EXPECT_EQ(oisf[0], oisf[1]);
}

} // namespace asymmetry_analysis
