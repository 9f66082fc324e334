/*
 * Tests the FLIM network code against small slow models written here and against exact texts. It
 * covers architecture files, statistics and bias files, pooling, the convolutional layer, patch
 * matrices and batched extraction. Owning handles and builders at the top make architectures,
 * random images and kernel banks; writeModel stores a bank in a scratch directory and runLayer
 * makes the layer under test read it back, so a model must be written before it is run. Numeric
 * results go to expectClose beside referenceConv or referencePool, while fatal errors are caught
 * with fatalOf and compared by message. The USE_BIAS environment variable is shared process state
 * that switches the layer's mode, so its scope in a test matters.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/detail/memory.hpp"
#include "features/detail/flim.hpp"
#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekDir.h"
#include "vekFLIM.h"
#include "vekFile.h"
#include "vekFiltering.h"
#include "vekColor.h"
#include "vekImageFile.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "core/alloc_watch.hpp"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace flim {

using namespace vek::test;

namespace {

// The library's destroy functions take the address of the handle and clear it. The deleter
// therefore passes the address of its own parameter, and the copy inside the unique_ptr is never
// touched. The four deleters below work the same way.
struct ArchFree {
    void operator()(vekFLIMArch *a) const { vekDestroyFLIMArch(&a); }
};
using Arch = std::unique_ptr<vekFLIMArch, ArchFree>;
struct MImgFree {
    void operator()(vekMImage *m) const { vekDestroyMImage(&m); }
};
using MImg = std::unique_ptr<vekMImage, MImgFree>;
struct ImgFree {
    void operator()(vekImage *m) const { vekDestroyImage(&m); }
};
using Img = std::unique_ptr<vekImage, ImgFree>;
struct MatFree {
    void operator()(vekMatrix *m) const { vekDestroyMatrix(&m); }
};
using Mat = std::unique_ptr<vekMatrix, MatFree>;
struct AdjFree {
    void operator()(vekAdjRel *A) const { vekDestroyAdjRel(&A); }
};
using Adj = std::unique_ptr<vekAdjRel, AdjFree>;

// A private temporary directory, removed with what it holds.
using Scratch = ScratchDir;

// USE_BIAS present while alive.
class BiasedMode {
  public:
    // The value is an empty string because presence is what switches the mode.
    BiasedMode() { setenv("USE_BIAS", "", 1); }
    // The variable is removed, not restored to an earlier value. Two nested objects would
    // therefore leave the mode off as soon as the inner one dies, so give each its own scope.
    ~BiasedMode() { unsetenv("USE_BIAS"); }
};

// The kernel is square in x and y with its own z size, while dilation and pooling size are the
// same on the three axes. The counts 7 and 3 are fixed here and reappear in kArchText, so a change
// to one needs the other.
vekFLIMLayer makeLayer(int k, int dil, int nout, bool relu, const char *pool, int psize, int stride, int kz = 1) {
    vekFLIMLayer L{};
    L.kernel_size[0] = L.kernel_size[1] = k;
    L.kernel_size[2] = kz;
    L.dilation_rate[0] = L.dilation_rate[1] = L.dilation_rate[2] = dil;
    L.nkernels_per_image = 7;
    L.nkernels_per_marker = 3;
    L.noutput_channels = nout;
    L.relu = relu;
    // The name is a heap copy that the layer owns. It is released with the Arch the layer is put
    // in, or by hand where a test uses a bare layer.
    L.pool_type = strdup(pool);
    L.pool_size[0] = L.pool_size[1] = L.pool_size[2] = psize;
    L.pool_stride = stride;
    return L;
}

// Builds the record with calloc, as the library's destroy function releases it with C memory
// rules. An empty list gives nlayers 0 and no layer to copy.
Arch makeArch(std::vector<vekFLIMLayer> layers, float stdev_factor = 0.01f, bool atrous = false) {
    Arch a(static_cast<vekFLIMArch *>(std::calloc(1, sizeof(vekFLIMArch))));
    a->nlayers = static_cast<int>(layers.size());
    a->layer = static_cast<vekFLIMLayer *>(std::calloc(layers.size(), sizeof(vekFLIMLayer)));
    // A shallow copy: the pool_type pointer passes to the architecture. The vector's own copy dies
    // without freeing it, so there is one owner, and a layer value must not be put in two
    // architectures.
    for (std::size_t i = 0; i < layers.size(); i++) a->layer[i] = layers[i];
    a->stdev_factor = stdev_factor;
    a->apply_intrinsic_atrous = atrous;
    return a;
}

// Fills all bands of all voxels from a generator with a given seed, so a failing case repeats with
// the same values on the same standard library.
MImg randomMImage(int xs, int ys, int zs, int m, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    MImg img(vekCreateMImage(xs, ys, zs, m));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    for (long i = 0; i < static_cast<long>(img->n * img->m); i++) img->data->val[i] = d(rng);
    return img;
}

Mat randomBank(int rows, int cols, unsigned seed) {
    // vekCreateMatrix takes columns first, the reverse of this function's parameters. A bank has a
    // row per tap and input band and a column per kernel.
    Mat K(vekCreateMatrix(cols, rows));
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    for (long i = 0; i < static_cast<long>(rows) * cols; i++) K->val[i] = d(rng);
    return K;
}

// Brute-force correlation: out[p][k] = sum_j sum_b v(p + A_j)[b] K[j m + b][k], fill[b] (or 0)
// outside the domain.
std::vector<double> referenceConv(const vekMImage *img, const vekAdjRel *A, const vekMatrix *K, const float *fill) {
    const int m = static_cast<int>(img->m), nk = K->ncols;
    // One row of nk sums per voxel, the order in which the layer's output stores its bands. Sums
    // are kept in double so that the reference adds little rounding of its own.
    std::vector<double> out(img->n * nk, 0.0);
    for (int z = 0; z < img->zsize; z++)
        for (int y = 0; y < img->ysize; y++)
            for (int x = 0; x < img->xsize; x++) {
                const long p = x + y * img->xsize + static_cast<long>(z) * img->xsize * img->ysize;
                for (int j = 0; j < A->n; j++) {
                    const int qx = x + A->dx[j], qy = y + A->dy[j], qz = z + A->dz[j];
                    const bool in = qx >= 0 && qx < img->xsize && qy >= 0 && qy < img->ysize && qz >= 0 && qz < img->zsize;
                    // For a tap outside the domain this index is meaningless and may be negative;
                    // it is used below only when in is true.
                    const long q = qx + qy * img->xsize + static_cast<long>(qz) * img->xsize * img->ysize;
                    for (int b = 0; b < m; b++) {
                        // An outside tap still contributes when fill is given. This is how biased
                        // mode is modelled, where the band mean stands in for the absent voxel.
                        const double v = in ? img->val[q][b] : (fill != nullptr ? fill[b] : 0.0f);
                        // Bank rows run over bands fastest, then taps. With m = 3 and nk = 6, tap
                        // 2, band 1 and kernel 4 use entry (2 * 3 + 1) * 6 + 4 = 46.
                        for (int k = 0; k < nk; k++) out[p * nk + k] += v * K->val[(j * m + b) * nk + k];
                    }
                }
            }
    return out;
}

// Brute-force pooling over the dilated box, tap by tap.
std::vector<double> referencePool(const vekMImage *img, int w, int h, int d, int af, int stride, bool isMax) {
    // A planar image gets a planar box and ignores d, so a depth of 3 on one slice still means 9
    // taps for a 3 x 3 window and not 27. This matters for the average, which divides by the tap
    // count.
    const Adj A(img->zsize < 2 ? vekRectangularWithDilation(w, h, af, af) : vekCuboidWithDilation(w, h, d, af, af, af));
    const int s = std::max(stride, 1), m = static_cast<int>(img->m);
    std::vector<double> out;
    // Stepping by s keeps the voxels whose coordinates are multiples of s, so a side of 5 with
    // stride 2 gives 0, 2 and 4, three voxels. The nesting z, y, x, band yields values in the
    // output image's storage order.
    for (int z = 0; z < img->zsize; z += s)
        for (int y = 0; y < img->ysize; y += s)
            for (int x = 0; x < img->xsize; x += s)
                for (int b = 0; b < m; b++) {
                    // The maximum starts at about the lowest float, so an image of negative values
                    // still yields its own largest value instead of 0.
                    double acc = isMax ? -3.4028235e38 : 0.0;
                    for (int j = 0; j < A->n; j++) {
                        const int qx = x + A->dx[j], qy = y + A->dy[j], qz = z + A->dz[j];
                        if (qx < 0 || qx >= img->xsize || qy < 0 || qy >= img->ysize || qz < 0 || qz >= img->zsize) continue;
                        const double v = img->val[qx + qy * img->xsize + static_cast<long>(qz) * img->xsize * img->ysize][b];
                        acc = isMax ? std::max(acc, v) : acc + v;
                    }
                    // The average divides by all taps of the box, including those skipped as
                    // outside, so borders are pulled towards zero.
                    out.push_back(isMax ? acc : acc / A->n);
                }
    return out;
}

// The tolerance is rtol * (1 + |want|), absolute near zero and relative for large values: with
// rtol 1e-4 a wanted 9 may be off by 1e-3. A failed ASSERT leaves this helper only, and the
// calling test goes on.
void expectClose(const vekMImage *got, const std::vector<double> &want, double rtol, const char *what) {
    ASSERT_EQ(got->n * got->m, want.size()) << what;
    for (std::size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got->data->val[i], want[i], rtol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
    }
}

// A one-layer model in dir: bank K, mean and deviation of nbands values, optional bias.
void writeModel(const Scratch &dir, int layer, const vekMatrix *K, const std::vector<float> &mean,
                const std::vector<float> &stdev, const std::vector<float> *bias = nullptr) {
    // Layer numbers in file names start at 1, while the index into arch->layer starts at 0. That
    // is why callers pass 1 here and then 0 and 1 to runLayer.
    const std::string prefix = dir / ("conv" + std::to_string(layer));
    vekWriteMatrix(K, "%s-kernels.npy", prefix.c_str());
    vekWriteMeanStdev(prefix.c_str(), mean.data(), stdev.data(), static_cast<int>(mean.size()));
    // Without a bias no file is written, and one left in dir from an earlier call stays there.
    if (bias != nullptr) vekWriteBias(prefix.c_str(), bias->data(), static_cast<int>(bias->size()));
}

// Runs the layer on copies of the images and returns its outputs.
std::vector<MImg> runLayer(const std::vector<const vekMImage *> &imgs, vekImage **masks, const vekFLIMArch *arch,
                           int layer, int param, int factor, const Scratch &dir) {
    // Copies held by owners, so that a fatal error observed by the test releases them.
    std::vector<MImg> copies;
    std::vector<vekMImage *> in;
    for (const vekMImage *i : imgs) {
        copies.emplace_back(vekCopyMImage(i));
        // The raw pointers stay valid while copies grows, because a reallocation moves the owning
        // handles and not the images they point to.
        in.push_back(copies.back().get());
    }
    // The masks array is passed through uncopied, because the layer can replace its entries with
    // resampled masks that the caller must see.
    vekMImage **out = FLIMConvolutionalLayer(in.data(), static_cast<int>(in.size()), masks, arch, layer, param, factor,
                                             dir.path().c_str());
    std::vector<MImg> res;
    for (std::size_t i = 0; i < in.size(); i++) res.emplace_back(out[i]);
    // The images now belong to res, so what is released here is the array that held them.
    std::free(out);
    return res;
}

// The exact bytes expected from the writer for the two layers built in the first test below: tabs,
// key order, six decimals and the final newline. The reader is not tied to this order, as the next
// test feeds it keys in another one.
const char *kArchText =
    "{\n"
    "\t\"stdev_factor\": 0.250000,\n"
    "\t\"nlayers\": 2,\n"
    "\t\"apply_intrinsic_atrous\": true,\n"
    "\t\"layer1\": {\n"
    "\t\t\"conv\": {\n"
    "\t\t\t\"kernel_size\": [3, 3, 1],\n"
    "\t\t\t\"nkernels_per_marker\": 3,\n"
    "\t\t\t\"dilation_rate\": [2, 2, 2],\n"
    "\t\t\t\"nkernels_per_image\": 7,\n"
    "\t\t\t\"noutput_channels\": 8\n"
    "\t\t},\n"
    "\t\t\"relu\": false,\n"
    "\t\t\"pooling\": {\n"
    "\t\t\t\"type\": \"max_pool\",\n"
    "\t\t\t\"size\": [3, 3, 3],\n"
    "\t\t\t\"stride\": 2\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"layer2\": {\n"
    "\t\t\"conv\": {\n"
    "\t\t\t\"kernel_size\": [5, 5, 1],\n"
    "\t\t\t\"nkernels_per_marker\": 3,\n"
    "\t\t\t\"dilation_rate\": [1, 1, 1],\n"
    "\t\t\t\"nkernels_per_image\": 7,\n"
    "\t\t\t\"noutput_channels\": 16\n"
    "\t\t},\n"
    "\t\t\"relu\": true,\n"
    "\t\t\"pooling\": {\n"
    "\t\t\t\"type\": \"avg_pool\",\n"
    "\t\t\t\"size\": [2, 2, 2],\n"
    "\t\t\t\"stride\": 1\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

} // namespace

// ---- Architecture files ---------------------------------------------------------------------------

TEST(FLIMArch, WritesTheLayoutAndReadsEveryFieldBack) {
    Scratch dir;
    // The two layers differ in kernel, dilation, channels, ReLU, pooling and stride, so a field
    // read from the wrong layer shows up. The factor 0.25 is exact in binary and survives being
    // printed with six decimals.
    Arch arch = makeArch({makeLayer(3, 2, 8, false, "max_pool", 3, 2), makeLayer(5, 1, 16, true, "avg_pool", 2, 1)},
                         0.25f, true);
    const std::string path = dir / "arch.json";
    vekWriteFLIMArch(arch.get(), path.c_str());
    EXPECT_EQ(readFile(path), kArchText);

    Arch back(vekReadFLIMArch(path.c_str()));
    ASSERT_EQ(back->nlayers, 2);
    EXPECT_EQ(back->stdev_factor, 0.25f);
    EXPECT_TRUE(back->apply_intrinsic_atrous);
    for (int l = 0; l < 2; l++) {
        const vekFLIMLayer &a = arch->layer[l], &b = back->layer[l];
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(a.kernel_size[i], b.kernel_size[i]);
            EXPECT_EQ(a.dilation_rate[i], b.dilation_rate[i]);
            EXPECT_EQ(a.pool_size[i], b.pool_size[i]);
        }
        EXPECT_EQ(a.nkernels_per_image, b.nkernels_per_image);
        EXPECT_EQ(a.nkernels_per_marker, b.nkernels_per_marker);
        EXPECT_EQ(a.noutput_channels, b.noutput_channels);
        EXPECT_EQ(a.relu, b.relu);
        EXPECT_STREQ(a.pool_type, b.pool_type);
        // Compares the pointers, not the text. Both records are destroyed at the end of the test,
        // so a shared string would be freed twice.
        EXPECT_NE(a.pool_type, b.pool_type);
        EXPECT_EQ(a.pool_stride, b.pool_stride);
    }
}

TEST(FLIMArch, KeyTypesAndOptionalFlag) {
    Scratch dir;
    const std::string path = dir / "arch.json";
    // The third kernel size is 0, which must be read back unchanged and not be turned into 1.
    const std::string layer = "\"layer1\": {\"conv\": {\"kernel_size\": [3, 3, 0], \"dilation_rate\": [1, 1, 1], "
                              "\"nkernels_per_image\": 4, \"nkernels_per_marker\": 2, \"noutput_channels\": 4}, "
                              "\"relu\": true, \"pooling\": {\"type\": \"no_pool\", \"size\": [1, 1, 1], \"stride\": 1}}";
    // Without "apply_intrinsic_atrous" the flag is false; 1.0 is a double.
    writeFile(path, "{\"nlayers\": 1, \"stdev_factor\": 1.0, " + layer + "}");
    Arch arch(vekReadFLIMArch(path.c_str()));
    EXPECT_FALSE(arch->apply_intrinsic_atrous);
    EXPECT_EQ(arch->stdev_factor, 1.0f);
    EXPECT_EQ(arch->layer[0].kernel_size[2], 0);

    // Four faults in turn: an integer where a double is required, a layer count with no matching
    // key, an array of two values instead of three, and a number where a boolean is required. Two
    // messages are given in full and the others as the key they must name.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"{\"nlayers\": 1, \"stdev_factor\": 1, " + layer + "}", "stdev_factor"},
        {"{\"nlayers\": 2, \"stdev_factor\": 1.0, " + layer + "}", "layer2"},
        {"{\"nlayers\": 1, \"stdev_factor\": 1.0, \"layer1\": {\"conv\": {\"kernel_size\": [3, 3], "
         "\"dilation_rate\": [1, 1, 1]}}}",
         "vekReadFLIMArch: Key layer1:conv:kernel_size holds 2 integers instead of three"},
        {"{\"nlayers\": 1, \"stdev_factor\": 1.0, \"layer1\": {\"conv\": {\"kernel_size\": [3, 3, 1], "
         "\"dilation_rate\": [1, 1, 1], \"nkernels_per_image\": 4, \"nkernels_per_marker\": 2, "
         "\"noutput_channels\": 4}, \"relu\": 1}}",
         "relu"},
    };
    for (const Case &c : cases) {
        writeFile(path, c.text);
        // The destroy call runs only if the reader wrongly accepts the text. It keeps such a
        // failure from also leaking.
        const std::string msg = fatalOf([&] {
            vekFLIMArch *a = vekReadFLIMArch(path.c_str());
            vekDestroyFLIMArch(&a);
        });
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << " -> " << msg;
    }
}

// The reader refuses, naming the layer, what learning, extraction or the relations' constructors
// would refuse later (or build nonsense from): negative sizes, rates and strides below 1, counts
// below 1, boxes past the int range, and kernel banks past a matrix's rows or the machine's memory.
TEST(FLIMArch, LayersNothingCanBeBuiltFromAreRefusedNamingTheLayer) {
    Scratch dir;
    const std::string path = dir / "arch.json";
    // Arrays are kept as JSON text so that a case can put in unusual values directly. The defaults
    // form a valid layer, and each case spoils it in one place.
    struct Layer {
        std::string kernel = "[3, 3, 1]", dilation = "[1, 1, 1]", pool = "[2, 2, 2]", type = "avg_pool";
        long perImage = 7, perMarker = 3, channels = 8, stride = 2;
    };
    const auto layerText = [](const Layer &L) {
        return "{\"conv\": {\"kernel_size\": " + L.kernel + ", \"dilation_rate\": " + L.dilation +
               ", \"nkernels_per_image\": " + std::to_string(L.perImage) +
               ", \"nkernels_per_marker\": " + std::to_string(L.perMarker) +
               ", \"noutput_channels\": " + std::to_string(L.channels) +
               "}, \"relu\": true, \"pooling\": {\"type\": \"" + L.type + "\", \"size\": " + L.pool +
               ", \"stride\": " + std::to_string(L.stride) + "}}";
    };
    // Writes a two-layer file and returns the reader's fatal message, or an empty string when the
    // file is accepted. The accepting checks further down compare with "".
    const auto readError = [&](const Layer &first, const Layer &second, bool atrous) {
        writeFile(path, std::string("{\"nlayers\": 2, \"stdev_factor\": 0.1, \"apply_intrinsic_atrous\": ") +
                            (atrous ? "true" : "false") + ", \"layer1\": " + layerText(first) +
                            ", \"layer2\": " + layerText(second) + "}");
        return fatalOf([&] {
            vekFLIMArch *a = vekReadFLIMArch(path.c_str());
            vekDestroyFLIMArch(&a);
        });
    };
    const std::string fn = "vekReadFLIMArch: ";
    // The edits apply to the second layer while the first stays valid, so a message naming layer1
    // would fail. (2^31 - 1)^2 is 4611686014132420609, but the expected text ends in 608 because
    // that is the nearest double. Side 5 with dilation 2^30 reaches 2 * 2^30 = 2^31, one past the
    // largest int. 3 * 3 * (2^31 - 1) gives the 19327352823 displacements.
    const struct {
        void (*edit)(Layer &);
        std::string expected;
    } cases[] = {
        {[](Layer &L) { L.kernel = "[-3, 3, 1]"; }, fn + "layer2: kernel_size [-3, 3, 1] holds a negative size"},
        {[](Layer &L) { L.kernel = "[3, 3, -1]"; }, fn + "layer2: kernel_size [3, 3, -1] holds a negative size"},
        {[](Layer &L) { L.dilation = "[0, 1, 1]"; },
         fn + "layer2: dilation_rate [0, 1, 1] must be at least 1 along x and y, and 0 or more along z"},
        {[](Layer &L) { L.dilation = "[1, 1, -1]"; },
         fn + "layer2: dilation_rate [1, 1, -1] must be at least 1 along x and y, and 0 or more along z"},
        {[](Layer &L) { L.perImage = 0; }, fn + "layer2: nkernels_per_image is 0, it must be at least 1"},
        {[](Layer &L) { L.perMarker = -2; }, fn + "layer2: nkernels_per_marker is -2, it must be at least 1"},
        {[](Layer &L) { L.channels = 0; }, fn + "layer2: noutput_channels is 0, it must be at least 1"},
        {[](Layer &L) { L.stride = 0; }, fn + "layer2: pooling stride 0 must be at least 1"},
        {[](Layer &L) { L.stride = 0, L.type = "no_pool"; }, fn + "layer2: pooling stride 0 must be at least 1"},
        {[](Layer &L) { L.pool = "[-1, 2, 2]"; }, fn + "layer2: pooling size [-1, 2, 2] holds a negative size"},
        {[](Layer &L) { L.kernel = "[2147483647, 2147483647, 1]"; },
         fn + "The kernel of layer2 of 4611686014132420608 displacements is too large for a relation"},
        {[](Layer &L) { L.kernel = "[5, 5, 1]", L.dilation = "[1073741824, 1, 1]"; },
         fn + "The kernel of layer2 of side 5 with dilation 1073741824 reaches beyond the int range"},
        {[](Layer &L) { L.kernel = "[3, 3, 2147483647]"; },
         fn + "The kernel of layer2 of 19327352823 displacements is too large for a relation"},
        {[](Layer &L) { L.type = "max_pool", L.pool = "[3, 3, 2147483647]"; },
         fn + "The pooling of layer2 of 19327352823 displacements is too large for a relation"},
    };
    for (const auto &c : cases) {
        Layer second;
        c.edit(second);
        EXPECT_EQ(readError(Layer{}, second, false), c.expected);
    }

    // A layer's bank holds a row per tap and input channel: 25 taps of 2^31 - 1 channels are more
    // rows than a matrix holds.
    Layer wide, next;
    // The huge channel count goes to the first layer because it becomes the number of input bands
    // of the second, whose 5 x 5 kernel supplies the 25 taps.
    wide.channels = 2147483647, next.kernel = "[5, 5, 1]";
    EXPECT_EQ(readError(wide, next, false),
              fn + "layer2: a kernel bank of 53687091175 rows (taps times input channels) is too large for a matrix");
    // With the intrinsic atrous factor, learning dilates layer 2 by layer 1's stride (2).
    Layer reach;
    // Alone, this rate reaches 2 * 2^29 = 2^30 and fits an int. Doubled by the first layer's
    // stride it becomes 2^30 and reaches 2^31. The same file must therefore pass with the flag off
    // and fail with it on.
    reach.kernel = "[5, 5, 1]", reach.dilation = "[536870912, 1, 1]";
    EXPECT_EQ(readError(Layer{}, reach, false), "");
    EXPECT_EQ(readError(Layer{}, reach, true),
              fn + "The kernel of layer2 of side 5 with dilation 1073741824 reaches beyond the int range");
    // What planar architectures hold is kept: z sizes and rates of 0, and the pooling sizes of a
    // layer that does not pool.
    Layer planar;
    // Negative pooling sizes pass here because the type is no_pool. The stride is not exempt: a
    // case above refuses stride 0 for the same type.
    planar.kernel = "[5, 5, 0]", planar.dilation = "[1, 1, 0]", planar.pool = "[-1, -1, -1]", planar.type = "no_pool";
    EXPECT_EQ(readError(planar, planar, true), "");
    // One layer of 2^31 - 1 output channels: a bank of 9 GiB per input channel at least.
    writeFile(path, "{\"nlayers\": 1, \"stdev_factor\": 0.1, \"layer1\": " + layerText(wide) + "}");
    const std::string memory = fatalOf([&] {
        vekFLIMArch *a = vekReadFLIMArch(path.c_str());
        vekDestroyFLIMArch(&a);
    });
    // 9 taps * (2^31 - 1) kernels * 4 bytes = 77309411292 bytes for one input band. The refusal
    // depends on the machine, so it is expected only where physical memory is below that figure.
    // rfind from position 0 tests that the message starts with the text.
    if (vek::detail::physicalMemoryBytes() < 9.0 * 2147483647.0 * 4.0) {
        EXPECT_EQ(memory.rfind(fn + "The kernel banks of the network described needs 77309411292 bytes", 0), 0u)
            << memory;
    }
}

TEST(FLIMArch, DestroyAcceptsNullAndZeroFilledRecords) {
    // Three kinds of nothing: no handle, a handle holding null, and a record whose layer array was
    // never allocated.
    vekDestroyFLIMArch(nullptr);
    vekFLIMArch *none = nullptr;
    vekDestroyFLIMArch(&none);
    vekFLIMArch *zero = static_cast<vekFLIMArch *>(std::calloc(1, sizeof(vekFLIMArch)));
    vekDestroyFLIMArch(&zero);
    EXPECT_EQ(zero, nullptr);
    Arch arch = makeArch({makeLayer(3, 1, 4, true, "no_pool", 1, 1)});
    // Ownership leaves the Arch first, otherwise its deleter would destroy the record a second
    // time.
    vekFLIMArch *raw = arch.release();
    vekDestroyFLIMArch(&raw);
    EXPECT_EQ(raw, nullptr);
}

TEST(FLIMFiles, StatisticsAndBiasFiles) {
    Scratch dir;
    const std::string prefix = dir / "conv1";
    // These values are sums of few powers of two, so six decimals hold them exactly and the
    // read-back can be compared with EXPECT_EQ.
    const float mean[3] = {0.5f, -1.25f, 3.0f}, stdev[3] = {1.0f, 2.0f, 0.125f};
    vekWriteMeanStdev(prefix.c_str(), mean, stdev, 3);
    EXPECT_EQ(readFile(prefix + "-mean.txt"), "0.500000 -1.250000 3.000000 ");
    EXPECT_EQ(readFile(prefix + "-stdev.txt"), "1.000000 2.000000 0.125000 ");
    float m[3], s[3];
    vekReadMeanStdev(prefix.c_str(), m, s, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m[i], mean[i]);
        EXPECT_EQ(s[i], stdev[i]);
    }
    // With a count of 0 the array may be null, and the file then holds the count line alone.
    vekWriteBias(prefix.c_str(), nullptr, 0);
    EXPECT_EQ(readFile(prefix + "-bias.txt"), "0\n");
    vekWriteBias(prefix.c_str(), mean, 3);
    EXPECT_EQ(readFile(prefix + "-bias.txt"), "3\n0.500000 -1.250000 3.000000 ");
    // The length comes from the file's first line, and the returned array is the caller's to free.
    float *bias = vekReadBias(prefix.c_str());
    EXPECT_EQ(bias[1], -1.25f);
    std::free(bias);

    const std::string other = dir / "conv2";
    // Both files are too short: two means where three are requested, and a bias count of 4
    // followed by three numbers.
    writeFile(other + "-mean.txt", "1 2");
    writeFile(other + "-bias.txt", "4\n1 2 3");
    EXPECT_EQ(fatalOf([&] { vekReadMeanStdev(other.c_str(), m, s, 3); }),
              "vekReadMeanStdev: Could not read 3 values from " + other + "-mean.txt");
    // With the means repaired, the reader gets as far as the deviations, whose file does not
    // exist. This shows that the mean file is read first.
    writeFile(other + "-mean.txt", "1 2 3");
    EXPECT_EQ(fatalOf([&] { vekReadMeanStdev(other.c_str(), m, s, 3); }),
              "vekReadMeanStdev: Cannot open file " + other + "-stdev.txt");
    EXPECT_EQ(fatalOf([&] { std::free(vekReadBias(other.c_str())); }),
              "vekReadBias: Could not read 4 values from " + other + "-bias.txt");
    // A count the file does not back is refused without allocating for it.
    writeFile(other + "-bias.txt", "2000000000\n1");
    EXPECT_EQ(fatalOf([&] { std::free(vekReadBias(other.c_str())); }),
              "vekReadBias: Could not read 2000000000 values from " + other + "-bias.txt");
}

// ---- Pooling and subsampling ----------------------------------------------------------------------

TEST(FLIMPooling, PartCasesAndBruteForce) {
    // Average over 3x3 at a corner: the four inside values over 9.
    MImg ones(vekCreateMImage(4, 4, 1, 1));
    for (int p = 0; p < 16; p++) ones->val[p][0] = 1.0f;
    MImg avg(vekFLIMAtrousAveragePooling(ones.get(), 3, 3, 3, 1, 1));
    // Voxel 0 is a corner with 4 of its 9 taps inside. Voxel 5 is (1, 1), whose whole box lies
    // inside, so its average is 1.
    EXPECT_FLOAT_EQ(avg->val[0][0], 4.0f / 9.0f);
    EXPECT_FLOAT_EQ(avg->val[5][0], 1.0f);

    // Stride 2 on 5x5 keeps x, y in {0, 2, 4}; pool size 2 spans three taps per axis.
    MImg ramp(vekCreateMImage(5, 5, 1, 1));
    for (int p = 0; p < 25; p++) ramp->val[p][0] = static_cast<float>(p);
    // A window of size 1 has a single tap, so the result shows the effect of the stride alone.
    MImg strided(vekFLIMAtrousMaxPooling(ramp.get(), 1, 1, 1, 1, 2));
    ASSERT_EQ(strided->xsize, 3);
    ASSERT_EQ(strided->ysize, 3);
    ASSERT_EQ(strided->zsize, 1);
    const float kept[9] = {0, 2, 4, 10, 12, 14, 20, 22, 24};
    for (int i = 0; i < 9; i++) EXPECT_EQ(strided->val[i][0], kept[i]);
    // Values equal voxel indices here, so the maximum names the farthest voxel reached. From the
    // centre 12 = (2, 2) that is 18 = 3 + 3 * 5, which proves a reach of one voxel for size 2.
    MImg two(vekFLIMAtrousMaxPooling(ramp.get(), 2, 2, 2, 1, 1));
    EXPECT_EQ(two->val[0][0], 6.0f);  // (1, 1) is within reach of (0, 0)
    EXPECT_EQ(two->val[12][0], 18.0f); // (3, 3) from the centre
    // A stride below 1 keeps no voxel.
    for (const int s : {0, -2}) {
        const std::string tail = ": Stride " + std::to_string(s) + " must be at least 1";
        EXPECT_EQ(fatalOf([&] { MImg p(vekFLIMAtrousMaxPooling(ramp.get(), 1, 1, 1, 1, s)); }), "vekFLIMAtrousMaxPooling" + tail);
        EXPECT_EQ(fatalOf([&] { MImg p(vekFLIMAtrousAveragePooling(ramp.get(), 1, 1, 1, 1, s)); }),
                  "vekFLIMAtrousAveragePooling" + tail);
    }

    // The first three cases are planar and the rest are volumes. Between them they cover even
    // sizes, unequal sides, dilation 2 and sides that the stride does not divide.
    struct Case {
        int xs, ys, zs, m, w, h, d, af, stride;
    } cases[] = {
        {9, 7, 1, 3, 3, 3, 3, 1, 1}, {9, 7, 1, 2, 3, 5, 1, 2, 2}, {10, 9, 1, 4, 2, 2, 2, 1, 3},
        {7, 6, 5, 2, 3, 3, 3, 1, 2}, {6, 7, 8, 3, 3, 3, 3, 2, 1}, {5, 5, 5, 1, 2, 3, 2, 1, 2},
    };
    for (const Case &c : cases) {
        // All values lie between -5 and -1. A maximum that started from 0 or counted outside
        // voxels as 0 would come out too large and be caught.
        MImg img = randomMImage(c.xs, c.ys, c.zs, c.m, 7u + c.xs, -5.0f, -1.0f);
        for (bool isMax : {true, false}) {
            MImg got(isMax ? vekFLIMAtrousMaxPooling(img.get(), c.w, c.h, c.d, c.af, c.stride)
                           : vekFLIMAtrousAveragePooling(img.get(), c.w, c.h, c.d, c.af, c.stride));
            expectClose(got.get(), referencePool(img.get(), c.w, c.h, c.d, c.af, c.stride, isMax), 1e-5,
                        isMax ? "max" : "avg");
        }
    }
}

TEST(FLIMPooling, SubsampleImage) {
    Img img(vekCreateImage(5, 4, 3));
    // Each voxel stores its own index, so a kept value tells which source voxel it came from.
    for (int p = 0; p < img->n; p++) img->val[p] = p;
    Img half(SubsampleImage(img.get(), 2));
    ASSERT_EQ(half->xsize, 3);
    ASSERT_EQ(half->ysize, 2);
    ASSERT_EQ(half->zsize, 2);
    EXPECT_EQ(half->val[0], 0);
    EXPECT_EQ(half->val[2], 4);
    // Entry 3 is (0, 1, 0) of the small image and comes from (0, 2, 0), index 2 * 5 = 10. Entry 6
    // is (0, 0, 1) and comes from (0, 0, 2), index 2 * 20 = 40.
    EXPECT_EQ(half->val[3], 10);
    EXPECT_EQ(half->val[6], 40);
    Img same(SubsampleImage(img.get(), 1));
    for (int p = 0; p < img->n; p++) ASSERT_EQ(same->val[p], img->val[p]);
    EXPECT_EQ(fatalOf([&] { SubsampleImage(img.get(), 0); }), "SubsampleImage: Invalid subsampling factor 0");
}

// ---- The layer ------------------------------------------------------------------------------------

TEST(FLIMLayer, ConvolutionEqualsTheTapByTapSum) {
    struct Case {
        // The cases cover several bands, a dilated kernel, an outside factor multiplying the
        // dilation, and volumes. Pooling and ReLU are off, so the raw sums are compared.
        int xs, ys, zs, m, k, kz, dil, factor, nout;
    } cases[] = {{13, 11, 1, 3, 3, 1, 1, 1, 5}, {9, 10, 1, 2, 5, 1, 2, 1, 4}, {8, 8, 1, 1, 3, 1, 1, 2, 3},
                 {7, 6, 5, 2, 3, 3, 1, 1, 4}, {6, 6, 6, 1, 3, 3, 2, 1, 2}};
    for (const Case &c : cases) {
        Scratch dir;
        Arch arch = makeArch({makeLayer(c.k, c.dil, c.nout, false, "no_pool", 1, 1, c.kz)});
        // The relation is built with the same factor as the layer call below. The reference would
        // otherwise sum over other voxels than the layer does.
        const Adj A(vekFLIMAdaptiveAdjRelFromKernel(arch->layer[0], c.factor, c.zs > 1));
        ASSERT_EQ(A->n, c.k * c.k * (c.zs > 1 ? c.kz : 1));
        Mat K = randomBank(A->n * c.m, c.nout, 3u);
        std::vector<float> mean(c.m), stdev(c.m);
        for (int b = 0; b < c.m; b++) {
            mean[b] = 0.25f * b - 0.1f;
            // Deviations start at 0.5 and grow by band, so none is zero and mixing up two bands
            // changes the result.
            stdev[b] = 0.5f + b;
        }
        writeModel(dir, 1, K.get(), mean, stdev);
        MImg img = randomMImage(c.xs, c.ys, c.zs, c.m, 11u);
        MImg norm(vekCopyMImage(img.get()));
        vekNormalizeImageByZScore(norm.get(), mean.data(), stdev.data());
        // Checks the normalisation itself on one voxel before it is used to build the reference;
        // an error shared by layer and reference would otherwise go unseen.
        for (int b = 0; b < c.m; b++) EXPECT_FLOAT_EQ(norm->val[3][b], (img->val[3][b] - mean[b]) / stdev[b]);
        std::vector<MImg> out = runLayer({img.get()}, nullptr, arch.get(), 0, 1, c.factor, dir);
        // No fill is passed: in normalised mode an outside tap adds zero, which corresponds to a
        // voxel at the band mean.
        expectClose(out[0].get(), referenceConv(norm.get(), A.get(), K.get(), nullptr), 1e-4, "normalised");
    }
}

TEST(FLIMLayer, BiasedModeWithAFoldedBankEqualsNormalisedMode) {
    Scratch plain, folded;
    const int m = 3, nout = 6;
    Arch arch = makeArch({makeLayer(3, 1, nout, true, "max_pool", 3, 2)});
    const Adj A(vekFLIMAdjRelFromKernel(arch->layer[0], false));
    Mat K = randomBank(A->n * m, nout, 5u);
    const std::vector<float> mean = {0.3f, -0.2f, 0.7f}, stdev = {0.5f, 1.5f, 2.0f};
    writeModel(plain, 1, K.get(), mean, stdev);
    // Folding: w / stdev[b], bias[k] = -sum of w' mean[b].
    Mat F(vekCopyMatrix(K.get()));
    std::vector<float> bias(nout, 0.0f);
    for (int k = 0; k < nout; k++) {
        for (int j = 0; j < A->n; j++) {
            for (int b = 0; b < m; b++) {
                // Since w * (v - mean) / stdev = w' * v - w' * mean with w' = w / stdev, the
                // second part can be summed into one bias per kernel. With w = 1, stdev 0.5 and
                // mean 0.3, w' is 2 and the bias part -0.6; v = 0.8 gives 1.6 - 0.6 = 1, equal to
                // 0.5 / 0.5. The division must come first, as the bias uses the folded weight.
                float &w = F->val[(j * m + b) * nout + k];
                w /= stdev[b];
                bias[k] -= w * mean[b];
            }
        }
    }
    // The means are still stored with the folded bank. In biased mode an outside tap takes the
    // mean, so that w' * mean cancels its share of the bias, just as it adds zero in normalised
    // mode.
    writeModel(folded, 1, F.get(), mean, stdev, &bias);
    MImg img = randomMImage(17, 15, 1, m, 21u);
    std::vector<MImg> want = runLayer({img.get()}, nullptr, arch.get(), 0, 1, 1, plain);
    std::vector<MImg> got;
    {
        // The inner scope ends the mode before the second object below is made. The reference run
        // above must also come before it, since that one needs the variable absent.
        BiasedMode on;
        got = runLayer({img.get()}, nullptr, arch.get(), 0, 1, 1, folded);
    }
    ASSERT_EQ(got[0]->n, want[0]->n);
    for (unsigned long i = 0; i < want[0]->n * nout; i++)
        ASSERT_NEAR(got[0]->data->val[i], want[0]->data->val[i], 1e-4 * (1.0 + std::fabs(want[0]->data->val[i])));

    // relu false adds no bias; outside the mask a voxel ends at max(0, bias[b]).
    BiasedMode on;
    arch->layer[0].relu = false;
    // The architecture owns this string, so the old one is freed and the new one is again a heap
    // copy.
    free(arch->layer[0].pool_type);
    arch->layer[0].pool_type = strdup("no_pool");
    std::vector<MImg> raw = runLayer({img.get()}, nullptr, arch.get(), 0, 1, 1, folded);
    // Computed on the unnormalised image with the folded bank and the means as fill. The bias is
    // left out, as the layer does when ReLU is off.
    std::vector<double> ref = referenceConv(img.get(), A.get(), F.get(), mean.data());
    expectClose(raw[0].get(), ref, 1e-4, "relu false");
    arch->layer[0].relu = true;
    // A raw pointer and not an Img, because the layer may swap the mask in the array. An owner
    // would then hold a stale pointer.
    vekImage *masks[1] = {vekCreateImage(17, 15, 1)};
    for (int p = 0; p < masks[0]->n; p++) masks[0]->val[p] = p % 3 != 0;
    std::vector<MImg> masked = runLayer({img.get()}, masks, arch.get(), 0, 1, 1, folded);
    for (int p = 0; p < masks[0]->n; p++) {
        for (int k = 0; k < nout; k++) {
            // A voxel outside the mask has its sums cleared before the bias is added, so it need
            // not be 0: a bias of 0.4 stays 0.4, and -0.4 is cut to 0 by the ReLU.
            const double v = masks[0]->val[p] != 0 ? ref[p * nout + k] + bias[k] : bias[k];
            ASSERT_NEAR(masked[0]->val[p][k], std::max(0.0, v), 1e-4 * (1.0 + std::fabs(v)));
        }
    }
    vekDestroyImage(&masks[0]);
}

TEST(FLIMLayer, MasksFollowTheLayerResolution) {
    Scratch dir;
    Arch arch = makeArch({makeLayer(3, 1, 2, true, "max_pool", 3, 2), makeLayer(3, 1, 2, true, "no_pool", 1, 1)});
    // Rows are taps times input bands: 9 * 1 for the first layer and 9 * 2 for the second, which
    // reads the first one's two outputs.
    Mat K1 = randomBank(9, 2, 1u), K2 = randomBank(18, 2, 2u);
    writeModel(dir, 1, K1.get(), {0.0f}, {1.0f});
    writeModel(dir, 2, K2.get(), {0.0f, 0.0f}, {1.0f, 1.0f});
    MImg img = randomMImage(9, 9, 1, 1, 4u);
    // A mask at twice the resolution (18 x 18 -> 9 x 9), and at layer 2 the 9 x 9 mask halved by the
    // stride of layer 1 to 5 x 5 (the odd width rounds up).
    vekImage *masks[1] = {vekCreateImage(18, 18, 1)};
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 18; x++) masks[0]->val[x + 18 * y] = x < 8 ? 1 : 0;
    // The first halving keeps even columns, so columns 0 to 3 of the 9 come from 0, 2, 4 and 6 and
    // lie inside. The mask entry is replaced through the array.
    std::vector<MImg> l1 = runLayer({img.get()}, masks, arch.get(), 0, 1, 1, dir);
    ASSERT_EQ(masks[0]->xsize, 9);
    ASSERT_EQ(l1[0]->xsize, 5);
    // This call depends on the one before: it takes the 9 x 9 mask left there and the 5 x 5
    // output. The index 1 selects the layer record and the number 2 the conv2 files.
    std::vector<MImg> l2 = runLayer({l1[0].get()}, masks, arch.get(), 1, 2, 1, dir);
    ASSERT_EQ(masks[0]->xsize, 5);
    ASSERT_EQ(masks[0]->ysize, 5);
    for (int y = 0; y < 5; y++) {
        for (int x = 0; x < 5; x++) {
            // Mask columns 0, 4, 8, 12, 16 of the original: 0 and 4 inside.
            if (x >= 2) {
                // Only voxels outside the mask are checked, where zero bands are certain. Inside,
                // the ReLU could give 0 as well and would prove nothing.
                EXPECT_EQ(l2[0]->val[x + 5 * y][0], 0.0f);
                EXPECT_EQ(l2[0]->val[x + 5 * y][1], 0.0f);
            }
        }
    }
    // A 7-voxel width is below the image's 9, so no whole subsampling step leads from one to the
    // other.
    vekImage *bad[1] = {vekCreateImage(7, 9, 1)};
    EXPECT_EQ(fatalOf([&] { runLayer({img.get()}, bad, arch.get(), 0, 1, 1, dir); }),
              "FLIMConvolutionalLayer: Mask 0 of 7 x 9 x 1 voxels cannot be subsampled to 9 x 9 x 1");
    vekDestroyImage(&bad[0]);
    // Releases whatever mask the entry holds now, which is the 5 x 5 one and not the 18 x 18 one
    // first put there.
    vekDestroyImage(&masks[0]);
}

TEST(FLIMLayer, FileAndPoolingFaults) {
    Scratch dir;
    Arch arch = makeArch({makeLayer(3, 1, 4, false, "median_pool", 3, 2)});
    Mat K = randomBank(9 * 2, 4, 1u);
    writeModel(dir, 1, K.get(), {0.0f, 0.0f}, {1.0f, 1.0f});
    MImg img = randomMImage(6, 5, 1, 2, 2u);
    std::vector<MImg> out;
    // An unknown pooling type is not fatal. A notice is printed and the output keeps its 6 x 5
    // size although the stride is 2, which the next checks rely on.
    const std::string printed = stdoutOf([&] { out = runLayer({img.get()}, nullptr, arch.get(), 0, 1, 1, dir); });
    EXPECT_NE(printed.find("Invalid pooling type has been ignore"), std::string::npos);
    EXPECT_EQ(out[0]->xsize, 6);
    EXPECT_EQ(out[0]->ysize, 5);

    MImg three = randomMImage(6, 5, 1, 3, 2u);
    // The image has three bands while the model stores two means, so the failure comes from the
    // statistics before any kernel is used.
    EXPECT_EQ(fatalOf([&] { runLayer({three.get()}, nullptr, arch.get(), 0, 1, 1, dir); }),
              "vekReadMeanStdev: Could not read 3 values from " + dir / "conv1-mean.txt");
    // With three means and deviations the statistics agree, and the mismatch shows up at the
    // product instead: 30 voxels by 9 * 3 = 27 columns against a bank of 9 * 2 = 18 rows.
    writeModel(dir, 1, K.get(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    EXPECT_EQ(fatalOf([&] { runLayer({three.get()}, nullptr, arch.get(), 0, 1, 1, dir); }),
              "vekMultMatrices: Cannot multiply matrices (30,27) * (18,4)");
    EXPECT_EQ(fatalOf([&] { runLayer({img.get()}, nullptr, arch.get(), 0, 2, 1, dir); }),
              "FLIMConvolutionalLayer: Cannot open file " + dir / "conv2-kernels.npy");
    const std::vector<float> short_bias = {1.0f, 2.0f};
    // Two values for a bank of four kernels. The mode is switched on after the other checks, as
    // those expect the normalised path.
    vekWriteBias((dir / "conv1").c_str(), short_bias.data(), 2);
    BiasedMode on;
    EXPECT_EQ(fatalOf([&] { runLayer({img.get()}, nullptr, arch.get(), 0, 1, 1, dir); }),
              "FLIMConvolutionalLayer: Bias file " + dir / "conv1" + "-bias.txt holds 2 values for 4 kernels");
}

// ---- Patches and band normalisation ---------------------------------------------------------------

// Kernel and pooling sizes come from architecture files: a box whose dilated reach leaves the int
// range, or whose displacements an int cannot count, is refused before it is built; and a layer's
// kernel must have the taps of its stored bank before its relation is made.
TEST(FLIMLayer, SizesFromTheArchitectureAreCheckedBeforeTheirRelations) {
    // In the third case the rate 65536 times the factor 65536 is 4294967296. A 32-bit product
    // would wrap to 0 and hide the problem.
    const struct {
        vekFLIMLayer layer;
        int factor;
        bool dim3D;
        const char *message;
    } cases[] = {
        {makeLayer(2147483647, 1, 4, true, "no_pool", 1, 1), 1, false,
         "vekFLIMAdaptiveAdjRelFromKernel: A box of 4611686014132420608 displacements is too large for a relation"},
        {makeLayer(5, 1073741824, 4, true, "no_pool", 1, 1), 1, false,
         "vekFLIMAdaptiveAdjRelFromKernel: A box of side 5 with dilation 1073741824 reaches beyond the int range"},
        // The atrous factor multiplies the rate in 64 bits.
        {makeLayer(3, 65536, 4, true, "no_pool", 1, 1), 65536, true,
         "vekFLIMAdaptiveAdjRelFromKernel: A box of side 3 with dilation 4294967296 reaches beyond the int range"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fatalOf([&] { Adj A(vekFLIMAdaptiveAdjRelFromKernel(c.layer, c.factor, c.dim3D)); }), c.message);
        // These layers never join an Arch, so their pool_type strings are freed by hand.
        std::free(c.layer.pool_type);
    }
    // A valid layer for contrast: 3 * 3 * 3 = 27 taps, and a dilation of 2 * 3 = 6 puts the
    // farthest tap at 1 * 6.
    const vekFLIMLayer ok = makeLayer(3, 2, 4, true, "no_pool", 1, 1, 3);
    Adj A(vekFLIMAdaptiveAdjRelFromKernel(ok, 3, true));
    EXPECT_EQ(A->n, 27);
    EXPECT_EQ(*std::max_element(A->dx, A->dx + A->n), 6);
    std::free(ok.pool_type);
    MImg five(vekCreateMImage(5, 5, 1, 1));
    EXPECT_EQ(fatalOf([&] { MImg p(vekFLIMAtrousMaxPooling(five.get(), 2147483647, 2147483647, 1, 1, 1)); }),
              "vekFLIMAtrousMaxPooling: A box of 4611686014132420608 displacements is too large for a relation");

    Scratch dir;
    // A 10001 x 10001 kernel over 2 bands: 200040002 rows, where the bank has 18.
    Arch arch = makeArch({makeLayer(10001, 1, 4, false, "no_pool", 1, 1)});
    Mat K = randomBank(9 * 2, 4, 1u);
    writeModel(dir, 1, K.get(), {0.0f, 0.0f}, {1.0f, 1.0f});
    MImg img = randomMImage(6, 5, 1, 2, 2u);
    // Created after the model and image, so what it reports belongs to the failing call.
    vek::test::AllocWatch watch;
    EXPECT_EQ(fatalOf([&] { runLayer({img.get()}, nullptr, arch.get(), 0, 1, 1, dir); }),
              "vekMultMatrices: Cannot multiply matrices (30,200040002) * (18,4)");
    if (vek::test::AllocWatch::available()) {
        // No single allocation may reach 1 MiB. A relation of 10001 * 10001 displacements would
        // need about 100 MB even at one byte each, so staying below shows that the mismatch was
        // found first.
        EXPECT_LT(watch.largest(), std::size_t{1} << 20);
    }
}

TEST(FLIMUtilities, FeatureMatrixAtRowAndPerBandNormalisation) {
    MImg img = randomMImage(6, 5, 2, 2, 9u);
    const Adj A(vekCuboidWithDilationForConv(3, 3, 3, 1, 1, 1));
    Mat whole(vekMImageToFeatureMatrix(img.get(), A.get(), nullptr));
    // Three more rows than the image has voxels, so that the block can be written below row 3: 6 *
    // 5 * 2 = 60 voxels in 63 rows.
    Mat M(vekCreateMatrix(whole->ncols, whole->nrows + 3));
    // The fill -7 lies outside the image's range of -1 to 1 and marks entries that were never
    // written.
    for (long i = 0; i < static_cast<long>(M->n); i++) M->val[i] = -7.0f;
    MImageToFeatureMatrixAtRow(img.get(), A.get(), M.get(), 3);
    for (int r = 0; r < whole->nrows; r++) {
        for (int c = 0; c < whole->ncols; c++) {
            const float got = M->val[(r + 3) * M->ncols + c], want = whole->val[r * whole->ncols + c];
            // Outside taps are left as they were.
            ASSERT_TRUE(got == want || (want == 0.0f && got == -7.0f)) << r << "," << c;
        }
    }
    EXPECT_EQ(M->val[0], -7.0f);
    // Starting at row 4, 60 rows end at row 63, and the last valid row of a 63-row matrix is 62.
    // The block misses by one.
    EXPECT_EQ(fatalOf([&] { MImageToFeatureMatrixAtRow(img.get(), A.get(), M.get(), 4); }),
              "MImageToFeatureMatrixAtRow: Rows 4 to 63 do not fit a matrix of 63 rows");

    MImg b(vekCreateMImage(4, 1, 1, 2));
    // Band 0 has a negative value inside the mask and its largest value outside it, so neither may
    // affect the range. Band 1 is constant, which would make the range zero.
    const float v0[4] = {-1.0f, 2.0f, 4.0f, 6.0f}, v1[4] = {3.0f, 3.0f, 3.0f, 3.0f};
    for (int p = 0; p < 4; p++) {
        b->val[p][0] = v0[p];
        b->val[p][1] = v1[p];
    }
    Img mask(vekCreateImage(4, 1, 1));
    mask->val[0] = mask->val[1] = mask->val[2] = 1;
    NormalizeImagePerBand(b.get(), mask.get());
    // Band 0 over the mask: lo 2 (the smallest positive), hi 4.
    const float want0[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    for (int p = 0; p < 4; p++) EXPECT_FLOAT_EQ(b->val[p][0], want0[p]);
    for (int p = 0; p < 4; p++) EXPECT_EQ(b->val[p][1], 3.0f); // hi == lo: unchanged
}

// ---- Batches and image sets -----------------------------------------------------------------------

TEST(FLIMBatches, EstimateAndBatchSize) {
    Arch arch = makeArch({makeLayer(3, 1, 64, true, "max_pool", 3, 2)});
    EXPECT_NEAR(vek::detail::flimLayerEstimate(arch.get(), 512 * 512, 3), 134.013, 5e-4);
    Scratch dir;
    const std::string meminfo = dir / "meminfo";
    // A made-up memory table keeps the result independent of the machine. MemFree and MemAvailable
    // differ widely, so the 8GB printed below shows that the second one is used.
    writeFile(meminfo, "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n");
    int b = 0;
    const std::string printed = stdoutOf([&] { b = vek::detail::flimBatchSizeFrom(arch.get(), 512 * 512, 3, meminfo.c_str()); });
    // 8388608 kB are 8192 MiB, and 8192 / 134.013 is about 61. The expected 51 is lower because
    // part of the free memory is held back.
    EXPECT_EQ(b, 51);
    EXPECT_EQ(printed, "CPU: 8GB of free memory.\n");
    // One MiB is far less than a single image needs, yet the batch never drops below one image, so
    // work can go on.
    EXPECT_EQ(vek::detail::flimBatchSize(arch.get(), 512 * 512, 3, 1.0), 1);
    Arch none = makeArch({});
    // Without layers there is no memory need to divide by, and the size is unbounded.
    EXPECT_EQ(vek::detail::flimBatchSize(none.get(), 512 * 512, 3, 8192.0), INT_MAX);
}

namespace {

// Seven .mimg images (one of another size when `odd`), a two-layer model and its list.
struct SetFixture {
    // Declared first because the meminfo path below is built from it. Being destroyed last, the
    // directory outlives the other members.
    Scratch dir;
    Arch arch = makeArch({makeLayer(3, 1, 4, true, "max_pool", 3, 2), makeLayer(3, 2, 3, true, "avg_pool", 3, 1)});
    std::string meminfo = dir / "meminfo";

    explicit SetFixture(bool odd) {
        vekMakeDir((dir / "images").c_str());
        vekMakeDir((dir / "model").c_str());
        std::string list;
        for (int i = 0; i < 7; i++) {
            // With odd set, image 5 is 9 voxels wide among images of 8. It sits in the middle of
            // the list, so checking the first images alone would not find it.
            MImg img = randomMImage(odd && i == 5 ? 9 : 8, 7, 1, 2, 100u + i);
            const std::string name = "img" + std::to_string(i) + ".mimg";
            vekWriteMImage(img.get(), (dir / ("images/" + name)).c_str());
            list += name + "\n";
        }
        writeFile(dir / "list.csv", list);
        // Rows again follow taps times bands: 9 * 2 for the images and 9 * 4 for the first layer's
        // four outputs.
        Mat K1 = randomBank(18, 4, 1u), K2 = randomBank(36, 3, 2u);
        vekWriteMatrix(K1.get(), "%s", (dir / "model/conv1-kernels.npy").c_str());
        vekWriteMatrix(K2.get(), "%s", (dir / "model/conv2-kernels.npy").c_str());
        const float m2[2] = {0.1f, -0.1f}, s2[2] = {0.9f, 1.1f}, m4[4] = {0.5f, 0.2f, 0.1f, 0.3f},
                    s4[4] = {1.0f, 2.0f, 1.5f, 0.5f};
        vekWriteMeanStdev((dir / "model/conv1").c_str(), m2, s2, 2);
        vekWriteMeanStdev((dir / "model/conv2").c_str(), m4, s4, 4);
        // The largest per-layer estimate of this model for 8 x 7 x 2 images is about 0.0031 MiB:
        // 12 KiB of free memory gives batches of three.
        writeFile(meminfo, "a\nb\nMemAvailable: 12 kB\n");
    }
    // Runs the set extraction into the named subdirectory without masks and returns what was
    // printed. The tests read the chosen path, batched or per image, from that text.
    std::string run(const std::string &out) {
        return stdoutOf([&] {
            vek::detail::flimExtract((dir / "images").c_str(), (dir / "list.csv").c_str(), arch.get(),
                                     (dir / "model").c_str(), 0, (dir / out).c_str(), nullptr, meminfo.c_str(),
                                     "vekFLIMExtractFeatures");
        });
    }
};

} // namespace

TEST(FLIMBatches, BatchesAndPerImagePathsWriteTheSameFiles) {
    SetFixture set(false);
    // Confirms the batch size the fixture was tuned for: 8 * 7 = 56 voxels, 2 bands and 12 / 1024
    // MiB of free memory. If the estimate changes, this fails before the printed text does.
    EXPECT_EQ(vek::detail::flimBatchSize(set.arch.get(), 56, 2, 12.0 / 1024.0), 3);
    const std::string printed = set.run("batched");
    // Seven images in batches of three make two full batches and one image left over.
    EXPECT_EQ(printed, "CPU: 0GB of free memory.\nProcessing batch 1 of 2 batches\nProcessing batch 2 of 2 batches\n"
                       "Processing remaining 1 images\n");
    vekFileSet *fs = vekLoadFileSetFromDirOrCSV((set.dir / "list.csv").c_str(), 1, true);
    const std::string single = stdoutOf([&] {
        // The range 0 to 6 includes its last index, so all seven images are processed one at a
        // time with the same model.
        FLIMExtractFeaturesPerImage(fs, 0, 6, (set.dir / "images").c_str(), set.arch.get(), (set.dir / "model").c_str(),
                                    (set.dir / "single").c_str(), nullptr);
    });
    EXPECT_EQ(single.substr(0, 40), "\nProcessing file img0: image 1 of 7 file");
    vekDestroyFileSet(&fs);
    for (int i = 0; i < 7; i++) {
        const std::string name = "img" + std::to_string(i) + ".mimg";
        const std::string a = readFile(set.dir / ("batched/" + name)), b = readFile(set.dir / ("single/" + name));
        // Guards the comparison below, which two empty results would also pass.
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b) << name;
    }
    MImg out(vekReadMImage((set.dir / "batched/img6.mimg").c_str()));
    // The first layer's stride 2 takes 8 x 7 to 4 x 4, the odd side rounding up; the second has
    // stride 1 and leaves it.
    EXPECT_EQ(out->xsize, 4);
    EXPECT_EQ(out->ysize, 4);
    EXPECT_EQ(out->m, 3u);
}

TEST(FLIMBatches, AnImageOfAnotherSizeSwitchesTheSetToPerImage) {
    SetFixture set(true);
    const std::string printed = set.run("out");
    // Not one batch may have started, although six of the seven images share a size. The first and
    // last image are then both reported by the per-image path.
    EXPECT_EQ(printed.find("Processing batch"), std::string::npos);
    EXPECT_NE(printed.find("Processing file img0: image 1 of 7 files\n"), std::string::npos);
    EXPECT_NE(printed.find("Processing file img6: image 7 of 7 files\n"), std::string::npos);
    MImg odd(vekReadMImage((set.dir / "out/img5.mimg").c_str()));
    // The odd image keeps its own size through the network: width 9 at stride 2 gives 5.
    EXPECT_EQ(odd->xsize, 5);
}

TEST(FLIMBatches, ImageFilesAreReadInLabAndMaskedByTheirObjectFiles) {
    Scratch dir;
    vekMakeDir((dir / "images").c_str());
    vekMakeDir((dir / "objects").c_str());
    Img img(vekCreateColorImage(6, 5, 1, 8));
    for (int p = 0; p < img->n; p++) {
        // Steps that wrap at 256 at different rates give the three channels varied values, so
        // swapped channels would be noticed.
        img->val[p] = (p * 37) % 256;
        img->Cb[p] = static_cast<unsigned short>((p * 11) % 256);
        img->Cr[p] = static_cast<unsigned short>((p * 5) % 256);
    }
    vekWriteImageByExt(img.get(), "%s", (dir / "images/a.png").c_str());
    Img mask(vekCreateImage(6, 5, 1));
    // The first 15 of 30 voxels are two full rows of 6 and half of the third. The value 255 checks
    // that the mask counts as set for values other than 1.
    for (int p = 0; p < mask->n; p++) mask->val[p] = p < 15 ? 255 : 0;
    // The mask has the same file name as its image, in another directory, and is found by that
    // name.
    vekWriteImageByExt(mask.get(), "%s", (dir / "objects/a.png").c_str());
    writeFile(dir / "list.csv", "a.png\n");

    MImg lab(vekReadInputMImage((dir / "images/a.png").c_str()));
    // The expected values come from the file read back and not from img, so changes made by
    // writing the image to PNG affect both sides equally.
    Img back(vekReadImageByExt("%s", (dir / "images/a.png").c_str()));
    MImg want(vekImageToMImage(back.get(), LABNorm2_CSPACE));
    ASSERT_EQ(lab->m, 3u);
    for (unsigned long i = 0; i < lab->n * 3; i++) ASSERT_EQ(lab->data->val[i], want->data->val[i]);

    // One layer of one 1x1 kernel summing the three bands, no ReLU.
    Arch arch = makeArch({makeLayer(1, 1, 1, false, "no_pool", 1, 1)});
    Mat K(vekCreateMatrix(1, 3));
    for (int b = 0; b < 3; b++) K->val[b] = 1.0f;
    // Means of 0 and deviations of 1 make the normalisation leave the values as they are, so the
    // layer's output is the plain sum of the three bands.
    writeModel(dir, 1, K.get(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    stdoutOf([&] {
        vek::detail::flimExtract((dir / "images").c_str(), (dir / "list.csv").c_str(), arch.get(), dir.path().c_str(), 0,
                                 (dir / "feat").c_str(), (dir / "objects").c_str(), "/proc/meminfo",
                                 "vekFLIMExtractFeatures");
    });
    // The output takes the name of the input with its extension changed to .mimg.
    MImg out(vekReadMImage((dir / "feat/a.mimg").c_str()));
    ASSERT_EQ(out->n, 30u);
    for (int p = 0; p < 30; p++) {
        const float sum = want->val[p][0] + want->val[p][1] + want->val[p][2];
        // Without ReLU a negative sum is kept, so the masked half must be 0 because of the mask
        // and not through clipping.
        EXPECT_NEAR(out->val[p][0], p < 15 ? sum : 0.0f, 1e-5) << p;
    }
}

} // namespace flim
