/*
 * Checks neural networks built from JSON descriptions or layer by layer: what they print, how a
 * run walks through its samples, which inputs are refused and how much memory they take. A Folder
 * supplies temporary images, descriptions and weights files, and unique_ptr aliases release the
 * library objects. Error paths run inside fatalOf, which returns the message to compare. Memory
 * checks put an AllocWatch around a call and compare its figures where allocation tracking is
 * available. A layer stored in net->layers belongs to the network, so a test that swaps one
 * destroys the old layer first.
 */
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDeepLearning.h"
#include "vekFileSet.h"
#include "vekMatrix.h"
#include "core/alloc_watch.hpp"
#include "features/detail/layers.hpp"
#include "vek_test.hpp"

namespace networks {

using namespace vek::test;

namespace {

// The destroy function wants the address of a pointer. n is the deleter's own copy, so its address
// can be passed without touching the unique_ptr. The three deleters below follow the same pattern.
struct NetFree {
    void operator()(vekNeuralNetwork *n) const { vekDestroyNeuralNetwork(&n); }
};
using Net = std::unique_ptr<vekNeuralNetwork, NetFree>;

struct DataSetFree {
    void operator()(vekDataSet *Z) const { vekDestroyDataSet(&Z); }
};
using DataSet = std::unique_ptr<vekDataSet, DataSetFree>;

struct MatrixFree {
    void operator()(vekMatrix *M) const { vekDestroyMatrix(&M); }
};
using Matrix = std::unique_ptr<vekMatrix, MatrixFree>;

struct FileSetFree {
    void operator()(vekFileSet *f) const { vekDestroyFileSet(&f); }
};
using FileSet = std::unique_ptr<vekFileSet, FileSetFree>;

// A temporary directory of small files: grey PGM images named <label>_<sample>.pgm, descriptions,
// weights. Removed with its files.
class Folder {
  public:
    Folder() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/vek-net-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Folder() {
        // rmdir removes empty directories only, so the order is files, then images/, then the
        // folder itself. A file written twice is listed twice and its second removal simply fails,
        // as does removing images/ when no image was made; these results are ignored.
        for (const std::string &f : files_) std::remove(f.c_str());
        rmdir(images().c_str());
        rmdir(path_.c_str());
    }
    // A copy would hold the same paths, and whichever object died first would delete the files
    // under the other.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    std::string images() const { return path_ + "/images"; }

    // The name may contain a subdirectory, which must already exist. Writing the same name again
    // replaces the contents, which lets a test reuse one description file. The returned path is
    // what the builders are given.
    std::string write(const std::string &name, const std::string &bytes) {
        const std::string p = path_ + "/" + name;
        std::FILE *fp = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
        files_.push_back(p);
        return p;
    }

    // A w x h grey image of label `label`, its values v0, v0 + 1, ... in voxel order.
    void image(int label, int sample, int w, int h, int v0) {
        // The directory is made on the first image; on later ones mkdir fails because it exists,
        // and that is ignored.
        mkdir(images().c_str(), 0700);
        std::string bytes = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        // One byte per pixel follows the binary PGM header, x fastest. Values wrap at 256, so v0 =
        // 250 would run 250 to 255 and then go on from 0.
        for (int i = 0; i < w * h; i++) bytes += static_cast<char>((v0 + i) % 256);
        char name[64];
        // Label and sample are padded to six digits: label 1, sample 2 becomes
        // images/000001_000002.pgm. Classes are read back from these names, so the pattern must
        // stay in step with the loader.
        std::snprintf(name, sizeof name, "images/%06d_%06d.pgm", label, sample);
        write(name, bytes);
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Three 6 x 6 images of classes 1, 2, 2.
void threeImages(Folder &dir) {
    // The value ranges 0 to 35, 40 to 75 and 80 to 115 don't overlap. Three images don't divide
    // evenly into the minibatches of 2 that description() asks for, so the second batch has to
    // wrap round.
    dir.image(1, 1, 6, 6, 0);
    dir.image(2, 2, 6, 6, 40);
    dir.image(2, 3, 6, 6, 80);
}

std::string description(const Folder &dir, const std::string &layers, int n, const std::string &extra = "") {
    // extra is spliced in between two keys, so when given it must end with its own comma. n is
    // written as stated, even when it disagrees with the layers, which one test uses to ask for a
    // layer that isn't described.
    return "{\"n_layers\": " + std::to_string(n) + ", \"minibatch_size\": 2, \"learn_rate\": 0.05, " + extra +
           "\"img_fileset\": \"" + dir.images() + "\", \"layers\": {" + layers + "}}";
}

// The dense layer gives no "units": its two outputs come from the two classes in the image set.
// Sizes follow from 6 x 6 images: the 3 x 3 kernel leaves 4 x 4, pooling leaves 2 x 2, and 2
// channels of 2 x 2 make 8 dense inputs.
const char *kFiveKinds =
    "\"layer_1\": {\"layer_type\": \"image_layer\"},"
    "\"layer_2\": {\"layer_type\": \"conv_layer\", \"kernel_size\": 3, \"stride\": 1, \"n_kernels\": 2, "
    "\"activ_func\": \"relu\"},"
    "\"layer_3\": {\"layer_type\": \"max_pooling_layer\", \"pool_size\": 2, \"stride\": 2},"
    "\"layer_4\": {\"layer_type\": \"fc_layer\", \"activ_func\": \"sigmoid\"},"
    "\"layer_5\": {\"layer_type\": \"loss_layer\"}";

Matrix matrix(int ncols, int nrows, float v0) {
    Matrix M(vekCreateMatrix(ncols, nrows));
    // Values count up from v0 in storage order, so each element is distinct and predictable.
    for (long i = 0; i < M->n; i++) M->val[i] = v0 + static_cast<float>(i);
    return M;
}

} // namespace

TEST(NetworkDescription, PrintersOfAllFiveKindsAndOfTheOtherInputs) {
    Folder dir;
    threeImages(dir);
    const std::string json = dir.write("net.json", description(dir, kFiveKinds, 5));
    Net net(vekCreateNeuralNetworkFromJson(json.c_str()));
    EXPECT_EQ(stdoutOf([&] { vekPrintNeuralNet(net.get()); }),
              "General params:\n"
              "- Num. Layers: 5\n"
              "- Learn rate: 0.05\n"
              "- Minibatch size: 2\n"
              "Layers:\n"
              "- Image { 2 x (6, 6, 1) x 1 band(s), 2 classes => (2, 1, 6, 6, 1)\n }\n"
              "- Convolutional { (2, 1, 6, 6)\n * 2 x (1, 3, 3) / 1 => (2, 2, 4, 4)\n }\n"
              "- Max Pooling { (2, 2, 4, 4)\n . (2, 2) / 2 => (2, 2, 2, 2)\n }\n"
              "- Fully Connected { (2, 8)\n * (8, 2) => (2, 2)\n }\n"
              "- Square Loss { classes = 2 }\n");

    DataSet Z(vekCreateDataSet(4, 3));
    // These counts are set by hand because the data set is made in memory, and the printed text
    // shows both samples and classes.
    Z->ntrainsamples = 4;
    Z->nclasses = 2;
    vekNeuralLayer *L = vekDataSetLayer(net.get(), Z.get());
    EXPECT_EQ(stdoutOf([&] { vekPrintNeuralLayer(L); }), "- DataSet { X = (4 samp, 3 feat), 2 classes => (2, 3)\n }");
    // The layer was never stored in net->layers, so the network won't free it and the test has to.
    vekDestroyNeuralLayer(&L);
    // Columns come first: three samples of five values. The layer prints (2, 5), the minibatch
    // size and not the number of rows.
    Matrix X = matrix(5, 3, 0), Y = matrix(2, 3, 0);
    L = vekRawDataLayer(net.get(), X.get(), Y.get());
    EXPECT_EQ(stdoutOf([&] { vekPrintNeuralLayer(L); }), "- Custom { (2, 5)\n => (2, 5)\n }");
    vekDestroyNeuralLayer(&L);
}

TEST(NetworkDescription, GradientDescentOverThreeImagesRunsTwoIterationsPerEpoch) {
    Folder dir;
    threeImages(dir);
    const std::string json = dir.write("net.json", description(dir, kFiveKinds, 5));
    Net net(vekCreateNeuralNetworkFromJson(json.c_str()));
    // Progress lines appear with verbose set; the captured text below depends on it.
    net->verbose = true;
    const std::string out = stdoutOf([&] { vekNeuralNetGradientDescent(net.get(), 1); });
    // The first pass feeds images 0 and 1. The second feeds image 2, wraps, which ends the epoch,
    // and fills its last slot with image 0. That leaves idxCounter at 1.
    EXPECT_EQ(net->iteration, 2);
    EXPECT_EQ(net->epoch, 1);
    EXPECT_EQ(net->layers[0]->idxCounter, 1);
    // Comparing the position with 0 means the output has to start with this text. The error value
    // that follows is left open.
    EXPECT_EQ(out.find("Iteration: 1\nIteration: 2\nEpoch 1/1 (error: "), 0u) << out;
    EXPECT_EQ(out.find("Epoch", out.find("Epoch") + 1), std::string::npos) << out;
    EXPECT_NE(out.find("-> Time elapsed: "), std::string::npos);
    // a second run restarts the counts
    net->verbose = false;
    vekNeuralNetGradientDescent(net.get(), 2);
    EXPECT_EQ(net->epoch, 2);
    // Two epochs over three images are six slots, or three batches of two. Without the restart the
    // count would have gone on from 2.
    EXPECT_EQ(net->iteration, 3);
}

TEST(NetworkDescription, FixedTypesAndUnknownNames) {
    Folder dir;
    threeImages(dir);
    // Returns the fatal message for one description. If the builder does succeed, the network is
    // destroyed inside the lambda, so an unexpected success fails the comparison without leaking.
    const auto fatalFor = [&](const std::string &layers, int n, const std::string &extra = "") {
        const std::string json = dir.write("bad.json", description(dir, layers, n, extra));
        return fatalOf([&] {
            vekNeuralNetwork *net = vekCreateNeuralNetworkFromJson(json.c_str());
            vekDestroyNeuralNetwork(&net);
        });
    };
    const std::string image = "\"layer_1\": {\"layer_type\": \"image_layer\"}";
    EXPECT_EQ(fatalFor(image + ", \"layer_2\": {\"layer_type\": \"dropout\"}", 2),
              "vekCreateNeuralNetworkFromJson: Unknown layer type dropout in layer_2");
    EXPECT_EQ(fatalFor(image + ", \"layer_2\": {\"layer_type\": \"fc_layer\", \"activ_func\": \"softmax\"}", 2),
              "vekCreateNeuralNetworkFromJson: Unknown activation function softmax");
    // Two layers are announced but one is described, so the lookup of "layer_2" is what fails.
    EXPECT_EQ(fatalFor(image, 2), "vekGetGValFromDict: KeyError: \"layer_2\" (string (char*)) does not exist");
    // The JSON number keeps the type it was written with: 2.0 is a double and is refused where an
    // integer is read, even though the value is whole.
    const std::string realStride =
        image + ", \"layer_2\": {\"layer_type\": \"max_pooling_layer\", \"pool_size\": 2, \"stride\": 2.0}";
    EXPECT_EQ(fatalFor(realStride, 2),
              "vekGetValFromDict: Value 2.000000 from key \"stride\" is actually double and not long");
    // A convolution can't come first, as it takes its input shape from the layer before. Messages
    // count layers from 0, so "layer_1" in the JSON is layer 0 here.
    EXPECT_EQ(fatalFor("\"layer_1\": {\"layer_type\": \"conv_layer\", \"kernel_size\": 3, \"stride\": 1, "
                       "\"n_kernels\": 1, \"activ_func\": \"relu\"}",
                       1),
              "vekCreateNeuralNetworkFromJson: Layer 0 needs a previous layer with a spatial output");
}

TEST(NetworkDescription, WeightedBuilderChecksItsFiles) {
    Folder dir;
    threeImages(dir);
    const std::string layers =
        "\"layer_1\": {\"layer_type\": \"image_layer\"},"
        "\"layer_2\": {\"layer_type\": \"fc_layer\", \"units\": 2, \"activ_func\": \"tanh\", \"weights_nbytes\": %d}";
    // layers doubles as the printf format, its %d taking the declared byte count. top is placed
    // right before "layers", so it must end with a comma.
    const auto describe = [&](int nbytes, const char *top) {
        char text[1024];
        std::snprintf(text, sizeof text, layers.c_str(), nbytes);
        return dir.write("w.json", std::string("{\"n_layers\": 2, ") + top + "\"layers\": {" + text + "}}");
    };
    // A 2 x 2 image with one band gives 4 inputs. Two units then need 4 * 2 = 8 weights and 2
    // biases, 10 floats or 40 bytes, which is the size declared in the good description.
    const std::string geometry = "\"x_size\": 2, \"y_size\": 2, \"z_size\": 1, \"n_bands\": 1, ";
    const std::string good = describe(40, (geometry + "\"minibatch_size\": 3.0, ").c_str());
    std::string weights(40, '\0');
    // The floats run from -1.0 in steps of 0.25 up to 1.25, so a value read back tells its
    // position in the file.
    for (int i = 0; i < 10; i++) {
        const float v = 0.25f * static_cast<float>(i) - 1.0f;
        // The file holds raw floats in the machine's own byte order.
        std::memcpy(&weights[4 * i], &v, 4);
    }
    const std::string wfile = dir.write("w.bin", weights), shortFile = dir.write("short.bin", weights.substr(0, 30));

    Net net(vekCreateWeightedNeuralNetworkFromJson(good.c_str(), wfile.c_str(), nullptr, 0, false));
    ASSERT_EQ(net->miniBatch, 3);
    const vekNeuralLayer *fc = net->layers[1];
    // Biases come before weights in the file: floats 0 and 1 are the biases -1.0 and -0.75, and
    // float 9, 1.25, is the last weight, val[7].
    EXPECT_EQ(fc->bias->val[0], -1.0f);
    EXPECT_EQ(fc->bias->val[1], -0.75f);
    EXPECT_EQ(fc->weight->val[7], 1.25f);
    EXPECT_EQ(net->label->dimension[0], 3);
    EXPECT_EQ(net->label->dimension[1], 2);
    // The description gives no learning rate, so this is the default.
    EXPECT_EQ(net->learnRate, 0.1f);

    // An empty w is passed on as a null weights path, since the builder takes a plain pointer.
    const auto fatalFor = [&](const std::string &json, const std::string &w, const char *set, int mb, bool fo) {
        return fatalOf([&] {
            vekNeuralNetwork *n = vekCreateWeightedNeuralNetworkFromJson(json.c_str(), w.empty() ? nullptr : w.c_str(),
                                                                         set, mb, fo);
            vekDestroyNeuralNetwork(&n);
        });
    };
    // The short file has 30 of the 40 bytes, so seven whole floats are there, yet the layer is
    // refused as a unit.
    EXPECT_EQ(fatalFor(good, shortFile, nullptr, 0, true),
              "vekCreateWeightedNeuralNetworkFromJson: Could not read 40 bytes of layer 1 from " + shortFile);
    // The declared size is the library's error, its counts in full, and nothing goes to standard output.
    std::string message;
    const std::string printed = stdoutOf([&] {
        message = fatalFor(describe(44, (geometry + "\"minibatch_size\": 3.0, ").c_str()), wfile, nullptr, 0, true);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(message, "vekCreateWeightedNeuralNetworkFromJson: Allocated 40 bytes but expected 44 on layer 1");
    // The largest int as declared size must appear in full, neither wrapped nor cut.
    EXPECT_EQ(fatalFor(describe(2147483647, (geometry + "\"minibatch_size\": 3.0, ").c_str()), wfile, nullptr, 0, true),
              "vekCreateWeightedNeuralNetworkFromJson: Allocated 40 bytes but expected 2147483647 on layer 1");
    EXPECT_EQ(fatalFor(good, "", dir.images().c_str(), 2, true),
              "vekCreatedWeightedNeuralNetworkFromJson: ForwardOnly not implemented for fileset based ImageLayer");
    // This builder reads its minibatch size as a double, so 3 without a decimal point is refused,
    // the reverse of the stride case above.
    EXPECT_EQ(fatalFor(describe(40, (geometry + "\"minibatch_size\": 3, ").c_str()), "", nullptr, 0, false),
              "vekGetValFromDict: Value 3 from key \"minibatch_size\" is actually long and not double");
    // an integer minibatch is fine when the caller gives the size
    EXPECT_EQ(fatalFor(describe(40, (geometry + "\"minibatch_size\": 3, ").c_str()), "", nullptr, 4, false), "");

    // a convolution without "padding" pads nothing
    const std::string conv = dir.write(
        "conv.json", "{\"n_layers\": 2, \"minibatch_size\": 1.0, \"x_size\": 5, \"y_size\": 5, \"z_size\": 1, "
                     "\"n_bands\": 2, \"layers\": {\"layer_1\": {\"layer_type\": \"image_layer\"}, \"layer_2\": "
                     "{\"layer_type\": \"conv_layer\", \"kernel_size\": 3, \"stride\": 2, \"n_kernels\": 4, "
                     "\"activ_func\": \"leaky_relu\"}}}");
    // With no padding, a 3-wide kernel at stride 2 fits (5 - 3) / 2 + 1 = 2 times across the 5
    // pixels, which is the xout checked below.
    Net convNet(vekCreateWeightedNeuralNetworkFromJson(conv.c_str(), nullptr, nullptr, 0, true));
    const vekNeuralLayer *C = convNet->layers[1];
    EXPECT_EQ(C->pad, 0);
    EXPECT_EQ(C->xout, 2);
    EXPECT_EQ(C->ninput, 2);
    EXPECT_EQ(C->act, vekLeakyRelu);
    EXPECT_EQ(C->weight->val[0], 0.0f); // forward-only layers without a weights file keep zeros
}

TEST(NetworkDescriptionDeathTest, DeclaredSizeMismatchExitsWithStatus255) {
    // The threadsafe style starts the test binary afresh for the child and runs this test again up
    // to the EXPECT_EXIT, so the setup before it must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Folder dir;
    const std::string json = dir.write(
        "w.json", "{\"n_layers\": 2, \"minibatch_size\": 1.0, \"x_size\": 2, \"y_size\": 2, \"z_size\": 1, "
                  "\"n_bands\": 1, \"layers\": {\"layer_1\": {\"layer_type\": \"image_layer\"}, \"layer_2\": "
                  "{\"layer_type\": \"fc_layer\", \"units\": 1, \"activ_func\": \"relu\", \"weights_nbytes\": 4}}}");
    // Four inputs to one unit are 4 weights and 1 bias, 20 bytes. The file has them, so the
    // declared 4 is the sole mismatch.
    const std::string w = dir.write("w.bin", std::string(20, '\0'));
    // The pattern spans a line break because the function name and the message are printed on
    // separate lines.
    EXPECT_EXIT(vekCreateWeightedNeuralNetworkFromJson(json.c_str(), w.c_str(), nullptr, 0, true),
                testing::ExitedWithCode(255),
                "vekCreateWeightedNeuralNetworkFromJson.*\n.*Allocated 20 bytes but expected 4 on layer 1");
}

// A description of an image layer of x x y pixels and `convs` convolutions of one 1 x 1 kernel, for
// the weighted builder; each convolution declares `nbytes` bytes of weights when nbytes >= 0.
std::string convStack(int x, int y, int convs, int nbytes, const char *mb = "1.0") {
    std::string layers = "\"layer_1\": {\"layer_type\": \"image_layer\"}";
    // JSON names count from 1 and "layer_1" is the image, so convolution i is "layer_" i + 2.
    for (int i = 0; i < convs; i++) {
        layers += ", \"layer_" + std::to_string(i + 2) +
                  "\": {\"layer_type\": \"conv_layer\", \"kernel_size\": 1, \"stride\": 1, \"n_kernels\": 1, "
                  "\"activ_func\": \"relu\"" +
                  (nbytes >= 0 ? ", \"weights_nbytes\": " + std::to_string(nbytes) : std::string()) + "}";
    }
    // mb is text, not a number, so that the caller controls its JSON type: "1.0" is the double
    // that the weighted builder wants.
    return std::string("{\"n_layers\": ") + std::to_string(convs + 1) + ", \"minibatch_size\": " + mb +
           ", \"x_size\": " + std::to_string(x) + ", \"y_size\": " + std::to_string(y) +
           ", \"z_size\": 1, \"n_bands\": 1, \"layers\": {" + layers + "}}";
}

// Descriptions are requests: one larger than the machine's memory (each of them asks for terabytes,
// every tensor within its int indices) is refused before the first layer is made, by either builder
// and whether or not its weights file agrees with it.
TEST(NetworkDescription, NetworksBeyondTheMachinesMemoryAreRefusedBeforeAnythingIsMade) {
    Folder dir;
    threeImages(dir);
    std::string trainableLayers = "\"layer_1\": {\"layer_type\": \"image_layer\"}";
    // Layers 2 to 25 are 24 convolutions, which together with the image layer make the 25
    // announced.
    for (int i = 2; i <= 25; i++) {
        trainableLayers += ", \"layer_" + std::to_string(i) +
                           "\": {\"layer_type\": \"conv_layer\", \"kernel_size\": 1, \"stride\": 1, "
                           "\"n_kernels\": 1, \"activ_func\": \"relu\"}";
    }
    // Fifty million 6 x 6 images are 1,800,000,000 values per activation, still below the int
    // limit of 2,147,483,647. The refusal therefore has to come from the total in bytes and not
    // from a single tensor's size.
    const std::string trainable = dir.write(
        "t.json", "{\"n_layers\": 25, \"minibatch_size\": 50000000, \"learn_rate\": 0.05, \"img_fileset\": \"" +
                      dir.images() + "\", \"layers\": {" + trainableLayers + "}}");
    // 46000 * 46000 = 2,116,000,000 also stays under the int limit, so the stack of 20 layers
    // reaches the memory check.
    const std::string weighted = dir.write("w.json", convStack(46000, 46000, 20, -1));
    const std::string matching = dir.write("m.json", convStack(46000, 46000, 20, 8));
    // A forward-only network keeps two activations and one scratch: a 101 x 101 kernel's patch
    // matrix over the whole plane outgrows any machine.
    const std::string wide = dir.write(
        "f.json", "{\"n_layers\": 2, \"minibatch_size\": 1.0, \"x_size\": 46000, \"y_size\": 46000, \"z_size\": 1, "
                  "\"n_bands\": 1, \"layers\": {\"layer_1\": {\"layer_type\": \"image_layer\"}, \"layer_2\": "
                  "{\"layer_type\": \"conv_layer\", \"kernel_size\": 101, \"stride\": 1, \"n_kernels\": 1, "
                  "\"padding\": 50, \"activ_func\": \"relu\"}}}");
    // One 1 x 1 kernel has one weight and one bias, 8 bytes; 20 convolutions make 160. The file
    // fits the description exactly, so the refusal can't come from the weights.
    std::string floats(160, '\0');
    const std::string wfile = dir.write("m.bin", floats);
    struct Case {
        const char *name, *builder;
        std::function<void()> read;
    };
    // The lambdas capture the paths above by reference and run inside this test, while those
    // strings still exist.
    const Case cases[] = {
        {"trainable", "vekCreateNeuralNetworkFromJson",
         [&] {
             vekNeuralNetwork *n = vekCreateNeuralNetworkFromJson(trainable.c_str());
             vekDestroyNeuralNetwork(&n);
         }},
        {"weighted", "vekCreateWeightedNeuralNetworkFromJson",
         [&] {
             vekNeuralNetwork *n = vekCreateWeightedNeuralNetworkFromJson(weighted.c_str(), nullptr, nullptr, 0, false);
             vekDestroyNeuralNetwork(&n);
         }},
        {"forward-only", "vekCreateWeightedNeuralNetworkFromJson",
         [&] {
             vekNeuralNetwork *n = vekCreateWeightedNeuralNetworkFromJson(wide.c_str(), nullptr, nullptr, 0, true);
             vekDestroyNeuralNetwork(&n);
         }},
        {"matching weights", "vekCreateWeightedNeuralNetworkFromJson",
         [&] {
             vekNeuralNetwork *n = vekCreateWeightedNeuralNetworkFromJson(matching.c_str(), wfile.c_str(), nullptr, 0, false);
             vekDestroyNeuralNetwork(&n);
         }},
    };
    for (const Case &c : cases) {
        // A new watch per case, started before the call, so its figures cover this build alone.
        AllocWatch watch;
        const std::string message = fatalOf(c.read);
        EXPECT_EQ(message.rfind(std::string(c.builder) + ": The network described needs ", 0), 0u) << c.name << message;
        EXPECT_NE(message.find("bytes of memory of this machine"), std::string::npos) << c.name << message;
        if (AllocWatch::available()) {
            // A single allocation of 1 MiB or more would mean that a tensor had been made before
            // the refusal.
            EXPECT_LT(watch.largest(), std::size_t{1} << 20) << c.name;
        }
    }
}

// Shapes that no layer can take, and counts past what the layers index with ints, stop the build
// before anything is made, with the layer named; the weights file is weighed against all layers
// first.
TEST(NetworkDescription, ImpossibleShapesAndShortWeightsStopBeforeTheFirstLayer) {
    Folder dir;
    // The kernel size is passed as text so that a case can write 2147483648, which no int can
    // hold.
    const auto conv = [](const std::string &k, int pad) {
        return "{\"n_layers\": 2, \"minibatch_size\": 1.0, \"x_size\": 8, \"y_size\": 8, \"z_size\": 1, \"n_bands\": 1, "
               "\"layers\": {\"layer_1\": {\"layer_type\": \"image_layer\"}, \"layer_2\": {\"layer_type\": "
               "\"conv_layer\", \"kernel_size\": " + k + ", \"stride\": 1, \"n_kernels\": 1, \"padding\": " +
               std::to_string(pad) + ", \"activ_func\": \"relu\"}}}";
    };
    // Each entry sits at a limit. A padding of 1073741820 on both sides of 8 pixels gives
    // 2147483648, one past the int range. 46341 * 46341 = 2147488281 is the first square above
    // 2147483647. The negative padding is refused together with the other shape values.
    const struct {
        std::string json;
        const char *message;
    } cases[] = {
        {conv("2147483647", 0),
         "vekCreateWeightedNeuralNetworkFromJson: Layer 1: the 2147483647 x 2147483647 kernel does not fit the padded "
         "8 x 8 plane"},
        {conv("2147483647", 1073741820),
         "vekCreateWeightedNeuralNetworkFromJson: Layer 1: the padded 2147483648 x 2147483648 plane is too large"},
        {conv("2147483648", 0), "vekGetJInt: The value 2147483648 of key \"kernel_size\" is outside the int range"},
        {conv("3", -1), "vekCreateWeightedNeuralNetworkFromJson: Layer 1: kernel size, stride and kernels must be "
                        "positive and padding non-negative"},
        {convStack(46341, 46341, 0, -1),
         "vekCreateWeightedNeuralNetworkFromJson: Layer 0 would hold a tensor of 2147488281 values: tensors are "
         "limited to 2147483647"},
    };
    for (const auto &c : cases) {
        const std::string p = dir.write("s.json", c.json);
        AllocWatch watch;
        EXPECT_EQ(fatalOf([&] {
                      vekNeuralNetwork *n = vekCreateWeightedNeuralNetworkFromJson(p.c_str(), nullptr, nullptr, 0, false);
                      vekDestroyNeuralNetwork(&n);
                  }),
                  c.message);
        if (AllocWatch::available()) {
            EXPECT_LT(watch.largest(), std::size_t{1} << 20) << c.message;
        }
    }
    // Two layers of 8 bytes each declared, 12 bytes in the file: refused before the first is read.
    const std::string two = dir.write("two.json", convStack(8, 8, 2, 8));
    const std::string w = dir.write("twelve.bin", std::string(12, '\0'));
    EXPECT_EQ(fatalOf([&] {
                  vekNeuralNetwork *n = vekCreateWeightedNeuralNetworkFromJson(two.c_str(), w.c_str(), nullptr, 0, false);
                  vekDestroyNeuralNetwork(&n);
              }),
              "vekCreateWeightedNeuralNetworkFromJson: Could not read 8 bytes of layer 2 from " + w);
}

// What the builders weigh against the machine's memory is what the layers then allocate (within the
// records' bookkeeping): each constructor beside its estimate.
TEST(NetworkDescription, LayerEstimatesCoverWhatTheConstructorsAllocate) {
    if (!AllocWatch::available()) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
    const int mb = 3;
    // make builds a layer and estimate predicts its bytes, so both lambdas of a case must describe
    // the same geometry. estimate returns what the layer allocates itself and notes in
    // SharedDemand what it needs from the network's shared buffers.
    struct Case {
        const char *name;
        bool forwardOnly;
        std::function<vekNeuralLayer *(vekNeuralNetwork *)> make;
        std::function<double(vek::detail::SharedDemand &)> estimate;
    };
    // The constructors and the estimates take their arguments in different orders. The
    // convolution, for instance, is 3 channels of 40 x 34, kernel 3, stride 2, 5 kernels and
    // padding 1 in both lambdas.
    const Case cases[] = {
        {"convolution", false,
         [](vekNeuralNetwork *n) { return vekConvolutionLayer2D(n, 40, 34, 3, 3, 3, 2, 2, 5, 1, vekRelu, vekReluDeriv); },
         [](vek::detail::SharedDemand &s) { return vek::detail::convLayerBytes(mb, 3, 40, 34, 3, 2, 1, 5, false, s); }},
        {"forward-only convolution", true,
         [](vekNeuralNetwork *n) { return vekConvolutionLayer2DForwardOnly(n, 40, 34, 3, 3, 3, 2, 2, 5, 1, vekRelu); },
         [](vek::detail::SharedDemand &s) { return vek::detail::convLayerBytes(mb, 3, 40, 34, 3, 2, 1, 5, true, s); }},
        {"pooling", false, [](vekNeuralNetwork *n) { return vekMaxPoolingLayer2D(n, 4, 40, 32, 3, 2); },
         [](vek::detail::SharedDemand &s) { return vek::detail::poolLayerBytes(mb, 4, 40, 32, 3, 2, false, s); }},
        {"forward-only pooling", true, [](vekNeuralNetwork *n) { return vekMaxPoolingLayer2DForwardOnly(n, 4, 40, 32, 3, 2); },
         [](vek::detail::SharedDemand &s) { return vek::detail::poolLayerBytes(mb, 4, 40, 32, 3, 2, true, s); }},
        {"dense", false, [](vekNeuralNetwork *n) { return vekFullyConnectedLayer(n, 900, 40, vekSigm, vekSigmDeriv); },
         [](vek::detail::SharedDemand &s) { return vek::detail::denseLayerBytes(mb, 900, 40, false, s); }},
        {"forward-only dense", true, [](vekNeuralNetwork *n) { return vekFullyConnectedLayerForwardOnly(n, 900, 40, vekSigm); },
         [](vek::detail::SharedDemand &s) { return vek::detail::denseLayerBytes(mb, 900, 40, true, s); }},
        {"loss", false, [](vekNeuralNetwork *n) { return vekSquaredLossLayer(n, 3000); },
         [](vek::detail::SharedDemand &) { return vek::detail::lossLayerBytes(mb, 3000); }},
        {"image", false, [](vekNeuralNetwork *n) { return vekEmptyImageLayer(n, 30, 20, 4, 2); },
         [](vek::detail::SharedDemand &s) { return vek::detail::imageLayerBytes(mb, 2, 30, 20, 4, false, s); }},
        {"forward-only image", true, [](vekNeuralNetwork *n) { return vekEmptyImageLayerForwardOnly(n, 30, 20, 4, 2); },
         [](vek::detail::SharedDemand &s) { return vek::detail::imageLayerBytes(mb, 2, 30, 20, 4, true, s); }},
    };
    // The estimate may never fall below the real figure, and may exceed it by 2 percent plus 2048
    // bytes. For 100000 bytes allocated, it must lie between 100000 and 104048.
    const auto close = [](double estimate, std::size_t allocated) {
        return estimate >= static_cast<double>(allocated) && estimate <= 1.02 * static_cast<double>(allocated) + 2048;
    };
    for (const Case &c : cases) {
        Net net(vekCreateNeuralNetwork(1, mb));
        vek::detail::SharedDemand shared;
        // The network is made and the estimate computed before the watch starts, so neither is
        // counted as part of the layer.
        const double estimate = c.estimate(shared);
        {
            AllocWatch watch;
            net->layers[0] = c.make(net.get());
            EXPECT_TRUE(close(estimate, watch.total())) << c.name << ": " << estimate << " for " << watch.total();
        }
        // Forward-only layers leave their activations and scratch to the network, so these are
        // measured apart, when the shared buffers are made.
        if (c.forwardOnly) {
            AllocWatch watch;
            vekNetworkAllocateSharedBuffers(net.get());
            EXPECT_TRUE(close(shared.bytes(), watch.total())) << c.name << ": " << shared.bytes() << " for " << watch.total();
        }
    }
}

TEST(NetworkPasses, MismatchedLayersAndUnusableInputs) {
    Net net(vekCreateNeuralNetwork(2, 2));
    // X and Y have four rows each, Y5 has five: samples are rows, and their numbers must agree.
    Matrix X = matrix(3, 4, 0), Y = matrix(2, 4, 0), Y5 = matrix(2, 5, 0);
    EXPECT_EQ(fatalOf([&] { vekRawDataLayer(net.get(), X.get(), Y5.get()); }),
              "vekRawDataLayer: Different number of dimensions X = 4, Y = 5.");
    // The raw layer puts out 3 values per sample and the loss takes 2. Neither constructor
    // notices; the mismatch is found when the forward pass joins them.
    net->layers[0] = vekRawDataLayer(net.get(), X.get(), Y.get());
    net->layers[1] = vekSquaredLossLayer(net.get(), 2);
    EXPECT_EQ(fatalOf([&] { vekNetForward(net.get()); }),
              "vekNetForward: The output data dimension in layer #0 and the input data dimension in layer #1 do not "
              "match.\n");

    // a selection without samples feeds nothing
    DataSet Z(vekCreateDataSet(3, 2));
    // Samples marked for testing are invisible to a new data set layer, which selects status 4 for
    // training until told otherwise.
    for (int s = 0; s < 3; s++) Z->sample[s].status = VEK_TEST;
    vekDestroyNeuralLayer(&net->layers[0]);
    net->layers[0] = vekDataSetLayer(net.get(), Z.get());
    EXPECT_EQ(fatalOf([&] { vekDataSetForward(net.get(), 0); }), "vekDataSetForward: No samples selected for status 4");
    // three selected samples: two passes feed them, a third finds the walk at its end
    vekDataSetLayerStatus(net->layers[0], VEK_TEST);
    // With a minibatch of 2, the first pass takes two samples and the second takes the one left.
    // The third has nothing to feed and is refused.
    vekDataSetForward(net.get(), 0);
    vekDataSetForward(net.get(), 0);
    EXPECT_EQ(fatalOf([&] { vekDataSetForward(net.get(), 0); }),
              "vekDataSetForward: The 3 samples selected for status 2 have all been fed: select them again");

    // training needs a walk that wraps
    EXPECT_EQ(fatalOf([&] { vekNeuralNetGradientDescent(net.get(), 1); }),
              "vekNeuralNetGradientDescent: Layer 0 feeds the samples of status 2, whose walk never wraps: training "
              "needs status 4");
    vekDestroyNeuralLayer(&net->layers[0]);
    net->layers[0] = vekEmptyImageLayer(net.get(), 2, 1, 1, 1);
    EXPECT_EQ(fatalOf([&] { vekNeuralNetGradientDescent(net.get(), 1); }),
              "vekNeuralNetGradientDescent: Layer 0 is an image layer without files: it never advances the epoch");
}

TEST(NetworkPasses, DataSetLayerOverOneSampleFeedsZeros) {
    DataSet Z(vekCreateDataSet(1, 2));
    // With one sample, the mean is the sample itself and the deviation is 0. The normalised output
    // must then be 0 and not the result of 0 / 0, while data keeps the raw value 3.5.
    Z->sample[0].feat[0] = 3.5f;
    Z->sample[0].feat[1] = -2.0f;
    Z->sample[0].truelabel = 1;
    Z->sample[0].status = VEK_TRAIN;
    Z->nclasses = 1;
    Net net(vekCreateNeuralNetwork(2, 1));
    net->layers[0] = vekDataSetLayer(net.get(), Z.get());
    net->layers[1] = vekSquaredLossLayer(net.get(), 2);
    EXPECT_EQ(net->layers[0]->featStdev->val[0], 0.0f);
    EXPECT_EQ(net->layers[0]->featMean->val[1], -2.0f);
    vekDataSetForward(net.get(), 0);
    EXPECT_EQ(net->layers[0]->out->val[0], 0.0f);
    EXPECT_EQ(net->layers[0]->out->val[1], 0.0f);
    EXPECT_EQ(net->layers[0]->data->val[0], 3.5f);
    EXPECT_EQ(net->epoch, 1); // the single sample's walk wraps at once
}

TEST(NetworkPasses, FeedingChecksTheLayerTheSlotsAndTheImages) {
    Folder dir;
    dir.image(1, 1, 3, 2, 0);
    const std::string img = dir.images() + "/000001_000001.pgm";
    Net net(vekCreateNeuralNetwork(1, 2));
    net->layers[0] = vekSquaredLossLayer(net.get(), 3);
    EXPECT_EQ(fatalOf([&] { vekFeedEmptyImageLayerImgPath(net.get(), img.c_str()); }),
              "vekFeedEmptyImageLayerImgPath: Layer 0 is not an image layer (type 4)");
    vekDestroyNeuralLayer(&net->layers[0]);
    // The 2 x 3 layer and the 3 x 2 image both hold 6 values, so the refusal shows that each side
    // is compared and not just the total.
    net->layers[0] = vekEmptyImageLayer(net.get(), 2, 3, 1, 1);
    EXPECT_EQ(fatalOf([&] { vekFeedEmptyImageLayerImgPath(net.get(), img.c_str()); }),
              "vekFeedEmptyImageLayerImgPath: Image " + img +
                  " is 3 x 2 x 1 with 1 channel(s), but the layer takes 2 x 3 x 1 with 1 channel(s)");
    int planes[6] = {0};
    EXPECT_EQ(fatalOf([&] { vekFeedEmptyImageLayerColorImg(net.get(), planes, planes, planes); }),
              "vekFeedEmptyImageLayerColorImg: A colour image needs a layer of 3 channels, not 1");
    vekDestroyNeuralLayer(&net->layers[0]);
    net->layers[0] = vekEmptyImageLayer(net.get(), 3, 2, 1, 1);
    // The return value is the number of free slots left in the minibatch of 2: 1 after the first
    // image and 0 after the second.
    EXPECT_EQ(vekFeedEmptyImageLayerImgPath(net.get(), img.c_str()), 1);
    EXPECT_EQ(vekFeedEmptyImageLayerImgPath(net.get(), img.c_str()), 0);
    EXPECT_EQ(fatalOf([&] { vekFeedEmptyImageLayerImgPath(net.get(), img.c_str()); }),
              "vekFeedEmptyImageLayerImgPath: The 2 slots of the minibatch are full: clear the batch first");
    // the file's values (x fastest) land transposed: out[slot][0][x][y]
    const float *out = net->layers[0]->out->val;
    EXPECT_EQ(out[0 * 2 + 1], 3.0f); // (x 0, y 1) = value 3
    EXPECT_EQ(out[2 * 2 + 0], 2.0f); // (x 2, y 0) = value 2
}

TEST(NetworkPasses, ImageLayerRefusesAnImageOfAnotherGeometry) {
    Folder dir;
    dir.image(1, 1, 4, 4, 0);
    // The layer takes its geometry from the first image, 4 x 4. This one has the same width but is
    // a row shorter.
    dir.image(1, 2, 4, 3, 0);
    FileSet set(vekLoadFileSetFromDirOrCSV(dir.images().c_str(), 1, true));
    Net net(vekCreateNeuralNetwork(2, 2));
    net->layers[0] = vekImageLayer(net.get(), set.get());
    net->layers[1] = vekSquaredLossLayer(net.get(), 16);
    // Selecting all samples puts both images into the first batch, so one forward pass reaches the
    // second one.
    vekImageLayerStatus(net->layers[0], VEK_ALL);
    const std::string bad = dir.images() + "/000001_000002.pgm";
    EXPECT_EQ(fatalOf([&] { vekImageForward(net.get(), 0); }),
              "vekImageForward: Image " + bad +
                  " is 4 x 3 x 1 with 1 channel(s), but the layer takes 4 x 4 x 1 with 1 channel(s)");
}

TEST(NetworkStorage, ForwardOnlyLayersPingPongOverTwoHalves) {
    Net net(vekCreateNeuralNetwork(4, 2));
    // Shapes per sample run 6 x 6, then 3 channels of 4 x 4, then 3 of 2 x 2, which are the 12
    // inputs of the dense layer, and 2 outputs.
    net->layers[0] = vekEmptyImageLayerForwardOnly(net.get(), 6, 6, 1, 1);
    net->layers[1] = vekConvolutionLayer2DForwardOnly(net.get(), 6, 6, 1, 3, 3, 1, 1, 3, 0, vekRelu);
    net->layers[2] = vekMaxPoolingLayer2DForwardOnly(net.get(), 3, 4, 4, 2, 2);
    net->layers[3] = vekFullyConnectedLayerForwardOnly(net.get(), 12, 2, vekSigm);
    vekNetworkAllocateSharedBuffers(net.get());
    // Each half must hold the largest activation of a batch: the convolution's 2 * 3 * 4 * 4 = 96
    // values, against 72 for the images, 24 after pooling and 4 at the end.
    EXPECT_EQ(net->sharedBufferSize, 2 * 3 * 4 * 4);
    long scratch = 0;
    // The layers run one after another, so one scratch area as large as the greatest need can
    // serve them all.
    for (int l = 0; l < 4; l++) scratch = std::max(scratch, net->layers[l]->bufferSize);
    EXPECT_EQ(net->sharedImg2ColSize, scratch);
    float *A = net->sharedBuffer, *B = A + net->sharedBufferSize;
    for (int l = 0; l < 4; l++) {
        // Even layers write to A and odd ones to B, each reading from the other half. A layer's
        // output is thus the next layer's input without a copy, and is overwritten two layers on.
        EXPECT_EQ(net->layers[l]->out->val, l % 2 == 0 ? A : B) << l;
        EXPECT_EQ(net->layers[l]->data->val, l % 2 == 0 ? B : A) << l;
        EXPECT_EQ(net->layers[l]->buffer, net->sharedImg2ColBuffer) << l;
    }
    // the same sizes again change nothing
    float *before = net->sharedBuffer;
    // Keeping the block matters because the layers hold pointers into it.
    vekNetworkAllocateSharedBuffers(net.get());
    EXPECT_EQ(net->sharedBuffer, before);
    // The backward pass starts at the last layer, so layer 3 is the one named.
    EXPECT_EQ(fatalOf([&] { vekNetBackward(net.get()); }), "vekForbiddenBackward: Layer 3 does not allow Backward operation.");
}

TEST(NetworkPrinting, TensorsByDimension) {
    // The first argument is the number of dimensions, followed by their sizes: here 2 x 1 x 2,
    // four values.
    vekTensor *T = vekCreateTensor(3, 2, 1, 2);
    for (int i = 0; i < 4; i++) T->val[i] = static_cast<float>(i);
    EXPECT_EQ(stdoutOf([&] { vekPrintTensor(T); }), "[\n0.000000 1.000000 \n\n2.000000 3.000000 \n]");
    vekReshapeTensor(T, 1, 4);
    EXPECT_EQ(stdoutOf([&] { vekPrintTensor(T); }), "\n0.000000 \n1.000000 \n2.000000 \n3.000000 \n");
    // The same four values as a 4-D tensor print nothing, and neither does a null tensor below.
    vekReshapeTensor(T, 4, 1, 1, 2, 2);
    EXPECT_EQ(stdoutOf([&] { vekPrintTensor(T); }), "");
    EXPECT_EQ(stdoutOf([&] { vekPrintTensor(nullptr); }), "");
    vekDestroyTensor(&T);
}

} // namespace networks
