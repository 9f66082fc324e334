// Local binary patterns against the code written out from its definition, and LBP-TOP against the
// slice-by-slice computation it stands for.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekDescriptors.h"
#include "vekHistogram.h"
#include "vekImageFile.h"
#include "vekImageGradient.h"
#include "vekImageSlices.h"
#include "vek_test.hpp"

namespace lbp {

using namespace vek::test;

namespace {

using ImageArrayHolder = Holder<vekImageArray, vekDestroyImageArray>;
using FeaturesHolder = Holder<vekFeatures, vekDestroyFeatures>;
using MatrixHolder = Holder<vekMatrix, vekDestroyMatrix>;
using HistHolder = Holder<vekHist, vekDestroyHist>;

vekImage *randomImage(int xs, int ys, int zs, int top, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> u(0, top);
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = u(gen);
    return img;
}

// Bit j - 1 for displacement j: an in-domain neighbour strictly greater than the centre.
std::vector<int> codesOf(const vekImage *img, const vekAdjRel *A) {
    std::vector<int> out;
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        int code = 0;
        for (int j = 1; j < A->n; j++) {
            const vekVoxel v = vekGetAdjacentVoxel(A, u, j);
            if (vekValidVoxel(img, v) && img->val[vekGetVoxelIndex(img, v)] > img->val[p]) code |= 1 << (j - 1);
        }
        out.push_back(code);
    }
    return out;
}

// The VLBP relation as the definition lists it.
vekAdjRel *vlbpRelation() {
    const int d[15][3] = {{0, 0, 0},  {0, 0, -1}, {1, 0, -1}, {0, -1, -1}, {-1, 0, -1}, {0, 1, -1}, {1, 0, 0}, {0, -1, 0},
                          {-1, 0, 0}, {0, 1, 0},  {1, 0, 1},  {0, -1, 1},  {-1, 0, 1},  {0, 1, 1},  {0, 0, 1}};
    vekAdjRel *A = vekCreateAdjRel(15);
    for (int i = 0; i < 15; i++) {
        A->dx[i] = d[i][0];
        A->dy[i] = d[i][1];
        A->dz[i] = d[i][2];
    }
    return A;
}

std::vector<float> featuresOf(const vekFeatures *f) { return std::vector<float>(f->val, f->val + f->n); }
std::vector<float> binsOf(const vekHist *h) { return std::vector<float>(h->val, h->val + h->nbins); }
std::vector<float> rowOf(const vekMatrix *M, int r, int first, int count) {
    return std::vector<float>(M->val + static_cast<long>(r) * M->ncols + first,
                              M->val + static_cast<long>(r) * M->ncols + first + count);
}

} // namespace

TEST(LocalBinaryPattern, StrictlyGreaterInDomainNeighboursSetTheirBits) {
    // A centre 5 whose four neighbours, in relation order, hold 6, 5, 4, 9: binary 1001.
    AdjRelHolder A(vekCircular(1.0f));
    ASSERT_EQ(A->n, 5);
    ImageHolder img(vekCreateImage(3, 3, 1));
    img->val[4] = 5;
    const int around[4] = {6, 5, 4, 9};
    for (int j = 1; j < 5; j++) img->val[(1 + A->dx[j]) + 3 * (1 + A->dy[j])] = around[j - 1];
    ImageHolder codes(vekLocalBinaryPattern(img.get(), A.get()));
    EXPECT_EQ(codes->val[4], 9);
    // Every voxel, borders included (their outside neighbours give 0 bits), on planes and volumes.
    AdjRelHolder S(vekSpheric(1.5f)), C(vekCircular(2.0f));
    struct Case {
        int xs, ys, zs;
        const vekAdjRel *A;
    };
    for (const Case &c : {Case{9, 7, 1, A.get()}, Case{8, 8, 1, C.get()}, Case{6, 5, 4, S.get()}}) {
        ImageHolder r(randomImage(c.xs, c.ys, c.zs, 3, 5));
        ImageHolder got(vekLocalBinaryPattern(r.get(), c.A));
        EXPECT_EQ(valuesOf(got.get()), codesOf(r.get(), c.A));
    }
    // A colour image is coded by its luminance into a colour image of neutral chroma.
    ImageHolder colour(vekCreateColorImage(4, 3, 1, 8));
    for (int p = 0; p < colour->n; p++) {
        colour->val[p] = (p * 7) % 5;
        colour->Cb[p] = static_cast<unsigned short>(p);
    }
    ImageHolder cc(vekLocalBinaryPattern(colour.get(), A.get()));
    EXPECT_EQ(valuesOf(cc.get()), codesOf(colour.get(), A.get()));
    ASSERT_NE(cc->Cb, nullptr);
    EXPECT_EQ(cc->Cb[5], 128);
    // 31 neighbours fill the int; more do not fit.
    AdjRelHolder big(vekCircular(3.5f));
    ASSERT_GT(big->n, 32);
    EXPECT_EQ(fatalOf([&] { vekLocalBinaryPattern(img.get(), big.get()); }),
              "vekLocalBinaryPattern: Adjacency relation has " + std::to_string(big->n - 1) +
                  " neighbours: codes hold at most 31");
    EXPECT_EQ(fatalOf([&] { vekExtractLBP(img.get(), big.get()); }).substr(0, 14), "vekExtractLBP:");
}

TEST(LocalBinaryPattern, ExtractedFeaturesAreTheBrightnessOfTheCodesGradient) {
    AdjRelHolder A(vekCircular(1.5f));
    ImageHolder img(randomImage(7, 6, 1, 9, 2));
    FeaturesHolder f(vekExtractLBP(img.get(), A.get()));
    ImageHolder codes(vekLocalBinaryPattern(img.get(), A.get()));
    ImageHolder grad(vekImageGradientMagnitude(codes.get(), A.get()));
    FeaturesHolder want(vekExtractBrightness(grad.get()));
    EXPECT_EQ(featuresOf(f.get()), featuresOf(want.get()));
    // A flat image has no code, no gradient and no brightness: zeros, not a division by 0.
    ImageHolder flat(vekCreateImage(4, 4, 1));
    vekSetImage(flat.get(), 3);
    FeaturesHolder zeros(vekExtractLBP(flat.get(), A.get()));
    EXPECT_EQ(featuresOf(zeros.get()), std::vector<float>(16, 0.0f));
}

TEST(VLBP, FourteenNeighboursInTheirBitOrder) {
    // Only (x, y, z + 1) of p is set: bit 13.
    ImageHolder img(vekCreateImage(3, 3, 3));
    img->val[1 + 3 + 9 * 2] = 4;
    ImageHolder codes(vekVLBP(img.get()));
    EXPECT_EQ(codes->val[1 + 3 + 9], 8192);
    AdjRelHolder A(vlbpRelation());
    ImageHolder r(randomImage(6, 5, 5, 4, 9));
    ImageHolder got(vekVLBP(r.get()));
    EXPECT_EQ(valuesOf(got.get()), codesOf(r.get(), A.get()));
}

TEST(LBPTOP, EachVolumeCodesItsSlicesOfOneOrientation) {
    // The definition: extract each slice, code it with the 8-neighbour disk, put it back.
    ImageHolder img(randomImage(7, 5, 6, 5, 4));
    ImageArrayHolder got(vek3DLBPTOP(img.get()));
    ASSERT_EQ(got->n, 3);
    AdjRelHolder disk(vekCircular(1.4142135f));
    ImageHolder xy(vekCreateImageFromImage(img.get())), zx(vekCreateImageFromImage(img.get())),
        yz(vekCreateImageFromImage(img.get()));
    for (int z = 0; z < img->zsize; z++) {
        ImageHolder s(vekGetXYSlice(img.get(), z)), c(vekLocalBinaryPattern(s.get(), disk.get()));
        vekPutXYSlice(xy.get(), c.get(), z);
    }
    for (int y = 0; y < img->ysize; y++) {
        ImageHolder s(vekGetZXSlice(img.get(), y)), c(vekLocalBinaryPattern(s.get(), disk.get()));
        vekPutZXSlice(zx.get(), c.get(), y);
    }
    for (int x = 0; x < img->xsize; x++) {
        ImageHolder s(vekGetYZSlice(img.get(), x)), c(vekLocalBinaryPattern(s.get(), disk.get()));
        vekPutYZSlice(yz.get(), c.get(), x);
    }
    EXPECT_EQ(valuesOf(got->val[0]), valuesOf(xy.get()));
    EXPECT_EQ(valuesOf(got->val[1]), valuesOf(zx.get()));
    EXPECT_EQ(valuesOf(got->val[2]), valuesOf(yz.get()));
    ImageHolder plane(vekCreateImage(4, 4, 1)), colour(vekCreateColorImage(4, 4, 3, 8));
    EXPECT_EQ(fatalOf([&] { vek3DLBPTOP(plane.get()); }), "vek3DLBPTOP: Input image is no 3D.");
    EXPECT_EQ(fatalOf([&] { vek3DLBPTOP(colour.get()); }), "vek3DLBPTOP: Input image must be in grayscale.");
}

TEST(LBPTOP, HistogramsOfThePlanesSideBySide) {
    ImageHolder img(randomImage(6, 5, 4, 3, 6)), mask(vekCreateImage(6, 5, 4));
    for (int p = 0; p < mask->n; p += 2) mask->val[p] = 1;
    ImageArrayHolder codes(vek3DLBPTOP(img.get()));
    FeaturesHolder f(vekExtract3DLBPTOPFeats(img.get(), mask.get(), 256, true));
    ASSERT_EQ(f->n, 768);
    for (int k = 0; k < 3; k++) {
        HistHolder h(vekCalcGrayImageHist(codes->val[k], mask.get(), 256, 255, true));
        EXPECT_EQ(std::vector<float>(f->val + 256 * k, f->val + 256 * (k + 1)), binsOf(h.get())) << k;
    }
    std::string said = stdoutOf([&] {
        FeaturesHolder wide(vekExtract3DLBPTOPFeats(img.get(), nullptr, 300, false));
        EXPECT_EQ(wide->n, 900);
    });
    EXPECT_NE(said.find("Number of Bins 300 > max_val + 1: 256"), std::string::npos) << said;
    EXPECT_EQ(fatalOf([&] { vekExtract3DLBPTOPFeats(img.get(), nullptr, 0, false); }),
              "vekExtract3DLBPTOPFeats: Invalid nbins: 0 <= 0");
    EXPECT_EQ(fatalOf([&] { vekExtract3DLBPTOPFeatsForLabels(img.get(), mask.get(), -3, false); }),
              "vekExtract3DLBPTOPFeatsForLabels: Invalid nbins: -3 <= 0");
    // Per label: row l holds label l's three histograms.
    ImageHolder labels(vekCreateImage(6, 5, 4));
    for (int p = 0; p < labels->n; p++) labels->val[p] = p % 3 == 0 ? 0 : (p % 7 == 0 ? 4 : 2);
    MatrixHolder M(vekExtract3DLBPTOPFeatsForLabels(img.get(), labels.get(), 16, true));
    ASSERT_EQ(M->nrows, 5);
    ASSERT_EQ(M->ncols, 48);
    for (int k = 0; k < 3; k++) {
        int nh = 0;
        vekHist **h = vekCalcGrayImageHistForLabels(codes->val[k], labels.get(), 16, 255, true, &nh);
        ASSERT_EQ(nh, 5);
        for (int l = 0; l < nh; l++) {
            EXPECT_EQ(rowOf(M.get(), l, 16 * k, 16), binsOf(h[l])) << "plane " << k << " label " << l;
            vekDestroyHist(&h[l]);
        }
        std::free(h);
    }
}

TEST(VLBP, HistogramsOverTheFourteenBitCodes) {
    ImageHolder img(randomImage(5, 5, 4, 3, 8));
    ImageHolder codes(vekVLBP(img.get()));
    FeaturesHolder all(vekExtractVLBPFeats(img.get(), nullptr, 0, false));
    HistHolder h(vekCalcGrayImageHist(codes.get(), nullptr, 16384, 16384, false));
    EXPECT_EQ(featuresOf(all.get()), binsOf(h.get()));
    std::string said = stdoutOf([&] {
        FeaturesHolder wide(vekExtractVLBPFeats(img.get(), nullptr, 16400, false));
        EXPECT_EQ(wide->n, 16400);
    });
    EXPECT_NE(said.find("vekExtractVLBPFeats"), std::string::npos) << said;
    EXPECT_NE(said.find("Number of Bins 16400 > max_val + 1: 16385"), std::string::npos) << said;

    // Per label, with the code image left in tmp/ of the working directory.
    ScratchDir dir;
    WorkingDir cwd(dir.path());
    ImageHolder labels(vekCreateImage(5, 5, 4));
    for (int p = 0; p < labels->n; p++) labels->val[p] = p % 2;
    MatrixHolder M(vekExtractVLBPFeatsForLabels(img.get(), labels.get(), 0, true));
    EXPECT_EQ(M->nrows, 2);
    EXPECT_EQ(M->ncols, 16384);
    int nh = 0;
    vekHist **hl = vekCalcGrayImageHistForLabels(codes.get(), labels.get(), 16384, 16384, true, &nh);
    for (int l = 0; l < nh; l++) {
        EXPECT_EQ(rowOf(M.get(), l, 0, 16384), binsOf(hl[l])) << l;
        vekDestroyHist(&hl[l]);
    }
    std::free(hl);
    ImageHolder side(vekReadImageByExt("tmp/vlbp.nii.gz"));
    EXPECT_EQ(valuesOf(side.get()), valuesOf(codes.get()));
    // A side file that cannot be written only warns.
    ScratchDir other;
    WorkingDir cwd2(other.path());
    writeFile("tmp", "a file where the directory would go");
    said = stdoutOf([&] {
        MatrixHolder again(vekExtractVLBPFeatsForLabels(img.get(), labels.get(), 8, false));
        EXPECT_EQ(again->ncols, 8);
    });
    EXPECT_NE(said.find("Cannot write file tmp/vlbp.nii.gz"), std::string::npos) << said;
    // Nor one whose writer fails after the file opened (a full device).
    ScratchDir full;
    WorkingDir cwd3(full.path());
    ASSERT_EQ(mkdir("tmp", 0777), 0);
    ASSERT_EQ(symlink("/dev/full", "tmp/vlbp.nii.gz"), 0);
    said = stdoutOf([&] {
        MatrixHolder again(vekExtractVLBPFeatsForLabels(img.get(), labels.get(), 8, false));
        EXPECT_EQ(again->ncols, 8);
    });
    EXPECT_NE(said.find("Cannot write file tmp/vlbp.nii.gz (vekWriteImageNIfTIGZip: Cannot write file"),
              std::string::npos)
        << said;
}

// The code image that cannot be written leaves the file at tmp/vlbp.nii.gz as it was: the call
// warns and returns its histograms. Past a file-size limit (as on a full disk) the file is the
// previous call's whole image; and, where the process may run as another user, another user's file
// that the caller may not write (in a folder where it could remove it) stays.
TEST(VLBP, ACodeImageThatCannotBeWrittenLeavesTheFileThere) {
    ImageHolder img(randomImage(5, 5, 4, 3, 8));
    ImageHolder labels(vekCreateImage(5, 5, 4));
    for (int p = 0; p < labels->n; p++) labels->val[p] = p % 2;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    WorkingDir cwd(dir.path());
    MatrixHolder first(vekExtractVLBPFeatsForLabels(img.get(), labels.get(), 8, false));
    const std::string previous = readFile("tmp/vlbp.nii.gz");
    ASSERT_FALSE(previous.empty());

    // Runs the extraction of `source` in a child after `setUp`: its exit status (0 when it returned
    // its 2 x 8 histograms) and its standard output.
    const auto extractInChild = [&](const vekImage *source, const std::function<bool()> &setUp,
                                    std::string *said) {
        // A pipe, which a file-size limit does not bind; what the child prints fits in it.
        int printed[2];
        if (pipe(printed) != 0) return -1;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (dup2(printed[1], STDOUT_FILENO) < 0 || !setUp()) _exit(3);
            MatrixHolder M(vekExtractVLBPFeatsForLabels(source, labels.get(), 8, false));
            std::fflush(stdout);
            _exit(M->nrows == 2 && M->ncols == 8 ? 0 : 4);
        }
        close(printed[1]);
        said->clear();
        char block[4096];
        for (ssize_t n; (n = read(printed[0], block, sizeof block)) > 0;) {
            said->append(block, static_cast<std::size_t>(n));
        }
        close(printed[0]);
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };

    std::string said;
    // Another image, so that a write that went through would change the file.
    ImageHolder other(randomImage(5, 5, 4, 3, 9));
    const auto limited = [] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
    EXPECT_EQ(extractInChild(other.get(), limited, &said), 0) << said;
    EXPECT_NE(said.find("Cannot write file tmp/vlbp.nii.gz ("), std::string::npos) << said;
    EXPECT_NE(said.find("File too large"), std::string::npos) << said;
    EXPECT_EQ(readFile("tmp/vlbp.nii.gz"), previous) << "the previous call's image is gone";
    EXPECT_EQ(listDir("tmp"), std::vector<std::string>{"vlbp.nii.gz"});

    if (geteuid() != 0) return; // another user's file needs root to be made
    ASSERT_EQ(chmod("tmp", 0777), 0);
    ASSERT_EQ(chmod("tmp/vlbp.nii.gz", 0644), 0);
    const auto asNobody = [] { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; };
    EXPECT_EQ(extractInChild(other.get(), asNobody, &said), 0) << said;
    EXPECT_NE(said.find("Cannot write file tmp/vlbp.nii.gz ("), std::string::npos) << said;
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
    EXPECT_EQ(readFile("tmp/vlbp.nii.gz"), previous) << "another user's file is gone";
}

} // namespace lbp
