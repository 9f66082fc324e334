/*
 * Checks how the convolution kernels of a FLIM network are learned from marker strokes on small
 * images of seeded random values. Helpers write images, seed files and JSON architectures into a
 * scratch tree. The tests climb from single steps (labelling strokes, collecting patches, grouping
 * them into kernel banks, merging the banks of several images) to training whole layers, which
 * pass results on through files in a model directory. Expected failures come back as message text
 * from fatalOf, and printed progress from stdoutOf. Matrices, images and data sets sit in
 * unique_ptr aliases, so a failed ASSERT that returns early still frees them.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDir.h"
#include "vekFLIM.h"
#include "vekFile.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vek_test.hpp"

namespace flim_learn {

using namespace vek::test;

namespace {

// The library's destroy functions take the address of a pointer, so the deleter is parameterised
// on such a function and passes the address of its own by-value copy p. Whatever is written back
// through that address changes the copy, not the unique_ptr.
template <typename T, void (*D)(T **)>
struct Del {
    void operator()(T *p) const { D(&p); }
};
using Mat = std::unique_ptr<vekMatrix, Del<vekMatrix, vekDestroyMatrix>>;
using MImg = std::unique_ptr<vekMImage, Del<vekMImage, vekDestroyMImage>>;
using Set = std::unique_ptr<vekLabeledSet, Del<vekLabeledSet, vekDestroyLabeledSet>>;
using Data = std::unique_ptr<vekDataSet, Del<vekDataSet, vekDestroyDataSet>>;
using Arch = std::unique_ptr<vekFLIMArch, Del<vekFLIMArch, vekDestroyFLIMArch>>;
using Files = std::unique_ptr<vekFileSet, Del<vekFileSet, vekDestroyFileSet>>;

// A file that can't be opened gives an empty string, so a missing output shows up as a failed
// comparison in the test.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next library call reads it.
void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
bool exists(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// A scratch tree for one test: images/, markers/, model/.
struct Work {
    std::string root;
    Work() {
        char *d = vekMakeTempDir("flimlearn_", nullptr, nullptr);
        root = d;
        std::free(d);
        for (const char *sub : {"images", "markers", "model"}) vekMakeDir((root + "/" + sub).c_str());
    }
    // Tests keep their files below root, so removing that one tree cleans up. Pass a Work by
    // reference: the destructor of a copy would remove the same tree early.
    ~Work() { vekRemoveDir(root.c_str()); }
    // The result is a temporary, so its c_str() holds just until the end of the full expression.
    // Paths needed for longer are stored in a named string first.
    std::string operator/(const std::string &s) const { return root + "/" + s; }
};

vekMImage *randomImage(int xs, int ys, int nb, unsigned seed) {
    vekMImage *m = vekCreateMImage(xs, ys, 1, nb);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (unsigned long i = 0; i < m->n * m->m; i++) m->data->val[i] = u(gen);
    return m;
}

void writeSeeds(const std::string &path, int xs, int ys, const std::vector<std::pair<int, int>> &pts) {
    // The header holds the point count and the image size, then comes one line per point. Points
    // (2, 2) and (3, 2) on a 16 x 14 image give "2 16 14", "2 2 1 1 0" and "3 2 1 1 0".
    std::string s = std::to_string(pts.size()) + " " + std::to_string(xs) + " " + std::to_string(ys) + "\n";
    for (auto [x, y] : pts) s += std::to_string(x) + " " + std::to_string(y) + " 1 1 0\n";
    spit(path, s);
}

// Two separate horizontal strokes of n voxels each.
std::vector<std::pair<int, int>> twoStrokes(int n, int y0) {
    // For n = 4 and y0 = 2 the strokes cover x 2 to 5 in rows 2 and 8. The gap of six rows keeps
    // them from touching, so they count as two markers. The caller must keep column n + 1 and row
    // y0 + 6 inside the image.
    std::vector<std::pair<int, int>> pts;
    for (int i = 0; i < n; i++) pts.emplace_back(2 + i, y0);
    for (int i = 0; i < n; i++) pts.emplace_back(2 + i, y0 + 6);
    return pts;
}

// nimg images of 16 x 14 x 3 with two strokes each; the first `marked` get marker files.
void trainingSet(const Work &w, int nimg, int marked, int strokeLen = 5) {
    for (int i = 0; i < nimg; i++) {
        MImg m(randomImage(16, 14, 3, 100u + static_cast<unsigned>(i)));
        const std::string name = "im" + std::to_string(i);
        vekWriteMImage(m.get(), (w / ("images/" + name + ".mimg")).c_str());
        // i % 3 puts the first stroke in row 2, 3 or 4 and the second in row 8, 9 or 10, so the 3
        // x 3 patches around them stay inside the 14 rows.
        if (i < marked) writeSeeds(w / ("markers/" + name + "-seeds.txt"), 16, 14, twoStrokes(strokeLen, 2 + i % 3));
    }
}

std::string layerJson(int stride, int nout, const char *pool = "max_pool") {
    // Stride, output channels and pooling type vary between tests. The 3 x 3 kernel is fixed, and
    // the PCA test relies on it when it expects 27 values per patch over three bands.
    return "{\"conv\": {\"kernel_size\": [3, 3, 0], \"dilation_rate\": [1, 1, 0], \"nkernels_per_image\": 6, "
           "\"nkernels_per_marker\": 3, \"noutput_channels\": " + std::to_string(nout) +
           "}, \"relu\": true, \"pooling\": {\"type\": \"" + pool + "\", \"size\": [3, 3, 0], \"stride\": " +
           std::to_string(stride) + "}}";
}

// Values are stored row by row and each kernel is a column, so walking r at a fixed c reads one
// kernel.
float col(const vekMatrix *M, int r, int c) { return M->val[static_cast<std::size_t>(r) * M->ncols + c]; }

} // namespace

TEST(FLIMLearn, MarkersGiveOneClassPerStrokeAndSmallMarkersKeepEveryPatch) {
    MImg img(randomImage(16, 14, 2, 7));
    Set seeds;
    vekLabeledSet *s = nullptr;
    // Voxels are given as linear indices x + y * 16. The label 9 does not survive: the components
    // are expected to carry 1 and 2 instead.
    for (auto [x, y] : twoStrokes(4, 2)) vekInsertLabeledSet(&s, x + y * 16, 9);
    // Ownership is taken after the loop because each insertion can change the head s.
    seeds.reset(s);
    Set comps(LabelMarkers(img.get(), seeds.get()));
    EXPECT_EQ(vekLabeledSetSize(comps.get()), 8);
    // Head insertion in list order reverses the list.
    const vekLabeledSet *last = seeds.get();
    while (last->next != nullptr) last = last->next;
    EXPECT_EQ(comps->elem, last->elem);
    // elem / 16 recovers the row: the stroke in row 2 must be labelled 1 and the one in row 8
    // labelled 2.
    for (const vekLabeledSet *c = comps.get(); c != nullptr; c = c->next) EXPECT_EQ(c->label, c->elem / 16 == 2 ? 1 : 2);
    vekAdjRel *A = vekRectangularWithDilationForConv(3, 3, 1, 1);
    Data Z(vekComputeSeedDataSet(img.get(), comps.get(), A, 8));
    EXPECT_EQ(Z->nclasses, 2);
    EXPECT_EQ(Z->nfeats, 18);
    // Four patches per marker, eight kernels asked: every patch, at unit length, per marker.
    Mat K(LearnKernelBank(img.get(), comps.get(), A, 8, 100, 8));
    ASSERT_EQ(K->ncols, 8);
    for (int c = 0; c < K->ncols; c++) {
        double n2 = 0;
        for (int r = 0; r < K->nrows; r++) n2 += col(K.get(), r, c) * col(K.get(), r, c);
        EXPECT_NEAR(n2, 1.0, 1e-5);
    }
    // No seeds means no components: the result is null, not an error.
    EXPECT_EQ(LabelMarkers(img.get(), nullptr), nullptr);
    vekDestroyAdjRel(&A);
}

TEST(FLIMLearn, GroupingsGiveTheObtainedSizes) {
    // Sample s lies around 0, 5 or 10 in each feature according to s % 3, with unit spread. The
    // generator is seeded inside the lambda, so each grouping starts from identical samples.
    const auto data = [] {
        vekDataSet *Z = vekCreateDataSet(30, 4);
        std::mt19937 gen(3);
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (int s = 0; s < 30; s++)
            for (int f = 0; f < 4; f++) Z->sample[s].feat[f] = g(gen) + static_cast<float>(s % 3) * 5.0f;
        return Data(Z);
    };
    for (int grouping : {0, 1, 2}) {
        Data Z = data();
        // k goes in as the number of kernels wanted and comes back as the number obtained, so it
        // is reset for each grouping and the bank is compared with the returned value.
        int k = 3;
        Mat K(vekComputeKernelBank(Z.get(), &k, grouping, nullptr));
        EXPECT_EQ(K->ncols, k) << grouping;
        EXPECT_EQ(K->nrows, 4);
        EXPECT_GE(k, 1);
    }
    Data Z = data();
    int k = 3;
    EXPECT_EQ(fatalOf([&] { Mat K(vekComputeKernelBank(Z.get(), &k, 3, nullptr)); }),
              "vekComputeKernelBank: Grouping method must be 0 for KMeans, 1 for IW");
}

// Iterated watersheds and unsupervised OPF give kernels that are the features of samples themselves
// (centres or prototypes, not scaled): on marker patches, each kernel is the raw patch of a distinct
// marked voxel. The OPF finds three well-apart groups and gives one kernel per group (iterated
// watersheds start from random centres and may settle with two in one group).
TEST(FLIMLearn, WatershedAndOPFKernelsAreMarkedPatchesOnePerGroup) {
    MImg img(randomImage(16, 14, 2, 11));
    vekLabeledSet *s = nullptr;
    for (auto [x, y] : twoStrokes(6, 3)) vekInsertLabeledSet(&s, x + y * 16, 1);
    Set seeds(s);
    Set comps(LabelMarkers(img.get(), seeds.get()));
    vekAdjRel *A = vekRectangularWithDilationForConv(3, 3, 1, 1);
    const int n = vekLabeledSetSize(comps.get());
    for (int grouping : {1, 2}) {
        // Z is handed to the grouping call by non-const pointer; raw is built the same way and
        // left alone, as the reference to compare the kernels with.
        Data Z(vekComputeSeedDataSet(img.get(), comps.get(), A, n));
        Data raw(vekComputeSeedDataSet(img.get(), comps.get(), A, n));
        int k = 4;
        Mat K(vekComputeKernelBank(Z.get(), &k, grouping, nullptr));
        ASSERT_EQ(K->ncols, k) << grouping;
        ASSERT_EQ(K->nrows, 18);
        ASSERT_GE(k, 1);
        std::vector<int> source;
        for (int c = 0; c < k; c++) {
            int match = -1;
            for (int smp = 0; smp < n && match < 0; smp++) {
                bool same = true;
                // A kernel copied from a sample matches it bit for bit, so exact float equality
                // works here and a tolerance would hide averaging or scaling.
                for (int r = 0; r < K->nrows && same; r++) same = col(K.get(), r, c) == raw->sample[smp].feat[r];
                if (same) match = smp;
            }
            EXPECT_GE(match, 0) << "grouping " << grouping << ", kernel " << c;
            source.push_back(match);
        }
        // std::unique finds adjacent repeats only, hence the sort. Two kernels taken from the same
        // voxel leave equal entries and fail the check.
        std::sort(source.begin(), source.end());
        EXPECT_EQ(std::unique(source.begin(), source.end()), source.end()) << grouping;
    }
    vekDestroyAdjRel(&A);
    Data Z(vekCreateDataSet(30, 4));
    std::mt19937 gen(5);
    std::normal_distribution<float> g(0.0f, 0.3f);
    for (int smp = 0; smp < 30; smp++)
        for (int f = 0; f < 4; f++) Z->sample[smp].feat[f] = g(gen) + static_cast<float>(smp % 3) * 10.0f;
    int k = 3;
    Mat K(vekComputeKernelBank(Z.get(), &k, 2, nullptr));
    ASSERT_EQ(k, 3);
    std::vector<int> groups;
    // The groups lie 10 apart with a deviation of 0.3, so dividing by 10 and rounding turns a
    // kernel back into its group number: 19.6 gives 1.96, hence 2.
    for (int c = 0; c < k; c++) groups.push_back(static_cast<int>(std::lround(col(K.get(), 0, c) / 10.0f)));
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<int>{0, 1, 2}));
}

TEST(FLIMLearn, ConsensusByPCAByKmeansOrKeepingEveryKernel) {
    Work w;
    struct Case {
        int rows, nout;
        const char *printed;
        int cols;
    };
    // Each case has 3 files of 8 kernels, 24 in total. Wanting 16 forces a reduction: with 9 rows
    // PCA runs and yields 9 columns, with 30 rows k-means yields the 16 asked for. Wanting 24
    // keeps them as they are.
    for (const Case &c : {Case{9, 16, "\n By PCA\n", 9}, Case{30, 16, "\n By Kmeans\n", 16}, Case{9, 24, "", 24}}) {
        std::string list;
        for (int i = 0; i < 3; i++) {
            Mat B(vekCreateMatrix(8, c.rows));
            std::mt19937 gen(static_cast<unsigned>(i));
            std::normal_distribution<float> g;
            for (int j = 0; j < 8 * c.rows; j++) B->val[j] = g(gen);
            vekWriteMatrix(B.get(), "%s/im%d-kernels.npy", w.root.c_str(), i);
            // The consensus call gets a list of marker files, not of banks, so each bank needs a
            // marker file with the same stem, such as im0.
            writeSeeds(w / ("markers/im" + std::to_string(i) + "-seeds.txt"), 4, 4, {{0, 0}});
        }
        Files fs(vekLoadFileSetFromDirBySuffix((w / "markers").c_str(), "-seeds.txt", 1));
        Mat K;
        const std::string out = stdoutOf([&] { K.reset(ConsensusKernelbank(fs.get(), w.root.c_str(), c.nout, 0.01f)); });
        EXPECT_EQ(K->ncols, c.cols);
        EXPECT_EQ(K->nrows, c.rows);
        if (*c.printed != '\0') {
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
            EXPECT_NE(out.find("number of kernels 24, feature space dimension " + std::to_string(c.rows)), std::string::npos);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(FLIMLearn, FoldingAndConversionToABiasedModel) {
    Work w;
    const std::string model = w / "model", out = w / "biased";
    // One tap, one band: weight 2, mean 1, deviation 2 -> weight 1, bias -1.
    Mat K(vekCreateMatrix(1, 1));
    K->val[0] = 2.0f;
    vekWriteMatrix(K.get(), "%s/conv1-kernels.npy", model.c_str());
    spit(model + "/conv1-mean.txt", "1.000000 ");
    spit(model + "/conv1-stdev.txt", "2.000000 ");
    Arch arch(static_cast<vekFLIMArch *>(std::calloc(1, sizeof(vekFLIMArch))));
    arch->nlayers = 1;
    // Two records are allocated although nlayers starts at 1, because the second half of the test
    // raises it to 2 on the same object.
    arch->layer = static_cast<vekFLIMLayer *>(std::calloc(2, sizeof(vekFLIMLayer)));
    vekFLIMConvertModel2BIAS(arch.get(), 1, model.c_str(), out.c_str());
    Mat F(vekReadMatrix("%s/conv1-kernels.npy", out.c_str()));
    EXPECT_FLOAT_EQ(F->val[0], 1.0f);
    // The first line is the number of biases, then come the values: -(2 / 2 * 1) = -1.
    EXPECT_EQ(slurp(out + "/conv1-bias.txt"), "1\n-1.000000 ");
    EXPECT_FALSE(exists(out + "/conv1-mean.txt"));
    // Two layers over three bands: layer 2 reads as many statistics as layer 1 has kernels (4).
    Mat K1(vekCreateMatrix(4, 3)), K2(vekCreateMatrix(2, 4));
    for (int i = 0; i < 12; i++) K1->val[i] = static_cast<float>(i);
    for (int i = 0; i < 8; i++) K2->val[i] = static_cast<float>(i) - 3.0f;
    vekWriteMatrix(K1.get(), "%s/conv1-kernels.npy", model.c_str());
    vekWriteMatrix(K2.get(), "%s/conv2-kernels.npy", model.c_str());
    spit(model + "/conv1-mean.txt", "0.5 1.5 2.5 ");
    spit(model + "/conv1-stdev.txt", "1 2 4 ");
    spit(model + "/conv2-mean.txt", "1 2 3 4 ");
    spit(model + "/conv2-stdev.txt", "1 1 2 2 ");
    arch->nlayers = 2;
    vekFLIMConvertModel2BIAS(arch.get(), 3, model.c_str(), out.c_str());
    Mat F2(vekReadMatrix("%s/conv2-kernels.npy", out.c_str()));
    // Row 3, column 1 is element 3 * 2 + 1 = 7, so the weight 7 - 3 = 4 is divided by the
    // deviation 2 of the last input channel.
    EXPECT_FLOAT_EQ(col(F2.get(), 3, 1), (7.0f - 3.0f) / 2.0f);
    float *b = vekReadBias((out + "/conv2").c_str());
    // Kernel 0 holds -3, -1, 1, 3. Divided by the deviations 1, 1, 2, 2 and multiplied by the
    // means 1, 2, 3, 4, these sum to -3 - 2 + 1.5 + 6 = 2.5, so the bias is -2.5.
    EXPECT_FLOAT_EQ(b[0], -(-3.0f * 1 + -1.0f * 2 + 1.0f / 2 * 3 + 3.0f / 2 * 4));
    std::free(b);
    // Three means for the four channels entering layer 2 must stop the conversion.
    spit(model + "/conv2-mean.txt", "1 2 3 ");
    EXPECT_NE(fatalOf([&] { vekFLIMConvertModel2BIAS(arch.get(), 3, model.c_str(), out.c_str()); }), "");
}

TEST(FLIMLearn, BiasedLayerSplitsTheBudgetPerImage) {
    Work w;
    trainingSet(w, 4, 4);
    std::string arch_json = "{\"stdev_factor\": 0.01, \"nlayers\": 1, \"layer1\": " + layerJson(1, 10, "no_pool") + "}";
    spit(w / "arch.json", arch_json);
    Arch arch(vekReadFLIMArch((w / "arch.json").c_str()));
    const std::string out = stdoutOf([&] {
        vekFLIMLearnBiasedLayer((w / "images").c_str(), (w / "markers").c_str(), (w / "model").c_str(), 1, arch.get(),
                                (w / "act").c_str());
    });
    std::vector<int> got;
    // The searched text is 11 characters long with its newline, so atoi starts right at the
    // number. Going on from at + 1 collects the counts in printing order.
    for (std::size_t at = out.find("\n nkernels "); at != std::string::npos; at = out.find("\n nkernels ", at + 1))
        got.push_back(std::atoi(out.c_str() + at + 11));
    // Ten channels over four images are 10 / 4 = 2 each, and the remainder of 2 gives the first
    // two images one more.
    EXPECT_EQ(got, (std::vector<int>{3, 3, 2, 2}));
    EXPECT_EQ(arch->layer[0].noutput_channels, 10);
    // The normalisation is folded into kernels and biases, so the statistics written are neutral:
    // zero mean and unit deviation for each of the three bands.
    EXPECT_EQ(slurp(w / "model/conv1-mean.txt"), "0.000000 0.000000 0.000000 ");
    EXPECT_EQ(slurp(w / "model/conv1-stdev.txt"), "1.000000 1.000000 1.000000 ");
    EXPECT_EQ(slurp(w / "model/conv1-bias.txt").rfind("10\n", 0), 0u);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(exists(w / ("act/im" + std::to_string(i) + ".mimg")));
    // One image gets no kernel: no bank, no bias, T counts the banks made.
    arch->layer[0].noutput_channels = 3;
    // A budget of 3 over four images is 1, 1, 1, 0.
    stdoutOf([&] {
        vekFLIMLearnBiasedLayer((w / "images").c_str(), (w / "markers").c_str(), (w / "model").c_str(), 1, arch.get(),
                                (w / "act").c_str());
    });
    EXPECT_EQ(arch->layer[0].noutput_channels, 3);
    // No marker files at all.
    vekMakeDir((w / "none").c_str());
    EXPECT_EQ(fatalOf([&] {
                  vekFLIMLearnBiasedLayer((w / "images").c_str(), (w / "none").c_str(), (w / "model").c_str(), 1,
                                          arch.get(), (w / "act").c_str());
              }),
              "vekFLIMLearnBiasedLayer: No marker files in " + (w / "none"));
    // Nothing of the scratch directories is left behind.
    Files left(vekLoadFileSetFromDirBySuffix((w / "model").c_str(), ".mimg", 0));
    EXPECT_EQ(left ? left->n : 0, 0);
}

TEST(FLIMLearn, LayerwiseTrainingAndExtractionFromArchAlone) {
    Work w;
    trainingSet(w, 3, 2);
    const std::string model = w / "model";
    spit(model + "/arch.json", "{\"stdev_factor\": 0.01, \"nlayers\": 3, \"apply_intrinsic_atrous\": true, \"layer1\": " +
                                   layerJson(2, 6) + ", \"layer2\": " + layerJson(2, 5) + ", \"layer3\": " +
                                   layerJson(1, 4, "no_pool") + "}");
    spit(model + "/input.csv", "im0.mimg\nim1.mimg\nim2.mimg\n");
    spit(model + "/layer1.csv", "im0.mimg\nim1.mimg\nim2.mimg\n");
    spit(model + "/layer2.csv", "im0.mimg\nim1.mimg\nim2.mimg\n");
    const std::string img = w / "images", mk = w / "markers";
    // One call for layer 3 must also leave kernels and features for layers 1 and 2, since the
    // model directory starts with just the architecture and the image lists. Kernels come from the
    // two marked images, features from all three.
    const std::string out = stdoutOf([&] { FLIMExtractFeaturesFromLayer(3, model.c_str(), img.c_str(), mk.c_str(), false); });
    for (int l = 1; l <= 3; l++) {
        EXPECT_TRUE(exists(model + "/conv" + std::to_string(l) + "-kernels.npy"));
        EXPECT_TRUE(exists(model + "/arch_layer" + std::to_string(l) + ".json"));
        for (int i = 0; i < 3; i++) EXPECT_TRUE(exists(model + "/layer" + std::to_string(l) + "/im" + std::to_string(i) + ".mimg")) << l << i;
    }
    // Learned at full resolution with the dilation of layer 3 multiplied by 2 * 2.
    EXPECT_EQ(slurp(model + "/intrinsic_atrous.txt"), "4");
    // Read again after training: the channel counts in arch.json must follow the kernels obtained,
    // which can differ from the 6, 5 and 4 asked for.
    Arch whole(vekReadFLIMArch((model + "/arch.json").c_str()));
    for (int l = 1; l <= 3; l++) {
        Mat K(vekReadMatrix("%s/conv%d-kernels.npy", model.c_str(), l));
        EXPECT_EQ(whole->layer[l - 1].noutput_channels, K->ncols);
    }
    EXPECT_NE(out.find("Updating atrous factor for next layer"), std::string::npos);
    // 0 and 4 lie just outside the valid layers 1 to 3.
    for (int bad : {0, 4})
        EXPECT_EQ(fatalOf([&] { vekFLIMTrain(bad, model.c_str(), img.c_str(), mk.c_str()); }),
                  "vekFLIMTrain: Invalid layer " + std::to_string(bad) + ": the architecture has 3 layers");
    EXPECT_EQ(fatalOf([&] { FLIMExtractFeaturesFromLayer(-1, model.c_str(), img.c_str(), mk.c_str(), false); }),
              "FLIMExtractFeaturesFromLayer: Invalid layer -1: the architecture has 3 layers");
}

TEST(FLIMLearn, PCALearningRefusesTooFewPatchesAndStatisticsNeedVoxels) {
    Work w;
    trainingSet(w, 1, 1, 2);  // 4 patches of 27 values
    spit(w / "arch.json", "{\"stdev_factor\": 0.01, \"nlayers\": 1, \"layer1\": " + layerJson(1, 4) + "}");
    Arch arch(vekReadFLIMArch((w / "arch.json").c_str()));
    EXPECT_EQ(fatalOf([&] {
                  vekFLIMLearnModelPCA((w / "images").c_str(), (w / "markers").c_str(), (w / "model").c_str(), arch.get());
              }),
              "vekFLIMLearnModelPCA: Layer 1 has 4 marker patches, fewer than its patch length 27");
    // The marker file is still there but lists no points, a different case from a directory
    // without marker files.
    spit(w / "markers/im0-seeds.txt", "0 16 14\n");
    EXPECT_NE(fatalOf([&] {
                  vekFLIMLearnModel((w / "images").c_str(), (w / "markers").c_str(), (w / "model").c_str(), arch.get());
              }).find("No marker voxels in"),
              std::string::npos);
}

} // namespace flim_learn
