/*
 * Checks the convolution networks of the vek library: how they are made, read, written, merged,
 * applied and refused. Most tests set the fields of a ConvNetFile, let TempDir store its text and
 * have a vek reader turn that file into a C record held by a smart pointer. They then look
 * straight into the record, or change its fields in place and call the library again. Refusals are
 * compared as whole messages caught by fatalOf, after which the test goes on with the same
 * objects. Tests share no state, but the steps inside one often build on fields changed earlier,
 * so their order matters.
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/alloc_watch.hpp"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vek_test.hpp"

namespace conv_network {

using namespace vek::test;

namespace {

// The destroy functions take the address of a pointer and set that pointer to null. The deleter's
// parameter is a local copy whose address can be passed on, and unique_ptr does not call a deleter
// for null. The other deleters below work in the same way.
struct NetFree {
    void operator()(vekConvNetwork *n) const { vekDestroyConvNetwork(&n); }
};
using Net = std::unique_ptr<vekConvNetwork, NetFree>;
struct MSNetFree {
    void operator()(vekMSConvNetwork *n) const { vekDestroyMSConvNetwork(&n); }
};
using MSNet = std::unique_ptr<vekMSConvNetwork, MSNetFree>;
struct MImgFree {
    void operator()(vekMImage *m) const { vekDestroyMImage(&m); }
};
using MImg = std::unique_ptr<vekMImage, MImgFree>;
struct DataSetFree {
    void operator()(vekDataSet *z) const { vekDestroyDataSet(&z); }
};
using DataSet = std::unique_ptr<vekDataSet, DataSetFree>;
struct BankFree {
    void operator()(vekMMKernel *k) const { vekDestroyMMKernel(&k); }
};
using Bank = std::unique_ptr<vekMMKernel, BankFree>;

// The text of one layer-per-entry CONVNET block; fields default to a one-layer 32 x 32 network.
struct ConvNetFile {
    // The lists hold one entry per layer, and nothing ties their lengths to nlayers: a test that
    // raises nlayers has to lengthen all eight lists as well, or text() writes lines that are too
    // short. The default is valid as it stands, so a test need only set what it is about.
    int nlayers = 1, inputNorm = 0, x = 32, y = 32, z = 1, bands = 1;
    std::vector<int> k{3}, nk{8}, act{1}, pool{0}, stride{1}, norm{0};
    std::vector<float> thres{0.0f}, alpha{1.0f};
    int rescale = 0, withWeights = 0;

    // Builds the header alone: no kernel bank follows, so with withWeights at 0 the reader has to
    // make the banks itself. The text ends in a newline, which lets the multi-scale tests append
    // one block directly to another.
    std::string text() const {
        std::ostringstream s;
        auto ints = [&](const char *key, const std::vector<int> &v) {
            s << key;
            for (int e : v) s << ' ' << e;
            s << '\n';
        };
        // std::to_string writes six fixed decimals, so 0.25 becomes 0.250000 and 1 becomes
        // 1.000000. A test value that needs more than six decimals would be changed on its way
        // into the file.
        auto reals = [&](const char *key, const std::vector<float> &v) {
            s << key;
            for (float e : v) s << ' ' << std::to_string(e);
            s << '\n';
        };
        s << "CONVNET\nNLAYERS " << nlayers << "\nINPUT_NORM_ADJ_PARAM " << inputNorm << "\nINPUT_XSIZE " << x
          << "\nINPUT_YSIZE " << y << "\nINPUT_ZSIZE " << z << "\nINPUT_NBANDS " << bands << '\n';
        ints("K_BANK_ADJ_PARAM", k);
        ints("NKERNELS", nk);
        ints("ACTIV_OPTION", act);
        reals("ACTIV_THRES", thres);
        ints("POOLING_ADJ_PARAM", pool);
        ints("STRIDE", stride);
        reals("ALPHA", alpha);
        ints("NORM_ADJ_PARAM", norm);
        s << "RESCALE " << rescale << "\nWITH_WEIGHTS " << withWeights << '\n';
        return s.str();
    }
};

// Owns a fresh directory for one test and the list of files to delete from it. Names handed out by
// path() or write() are removed on destruction; a file put there in another way would stay and
// keep the directory from being removed.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vek-convnet-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The files go first because rmdir removes only an empty directory. A name that was listed
        // but never written, or listed twice, just makes std::remove fail, and that result is
        // ignored.
        for (const auto &f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &dir() const { return dir_; }
    // Lists the name without creating the file, for cases where the library does the writing. The
    // result is returned by value, so it stays valid when a later call makes files_ grow and move
    // its strings.
    std::string path(const std::string &name) {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    std::string write(const std::string &name, const std::string &text) {
        const std::string p = path(name);
        // The stream is a temporary that is flushed and closed at the end of this statement, so a
        // reader can open the file as soon as write() returns.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

// The string returned by write() lives until the end of the whole expression, so its c_str() is
// valid throughout the read. Two calls with the default name in one directory overwrite the same
// file, which does no harm to a network already read.
Net readNet(TempDir &dir, const ConvNetFile &desc, const char *name = "net.convnet") {
    return Net(vekReadConvNetwork(dir.write(name, desc.text()).c_str()));
}

// Flattens a bank so that two can be compared with one vector comparison: for each kernel the
// weights of band 0, band 1 and so on, then its bias. Eight 3 x 3 kernels on one band give 8 x (9
// + 1) = 80 values. Banks of different total size differ by length alone.
std::vector<float> bankWeights(const vekMMKernel *K) {
    std::vector<float> w;
    for (int k = 0; k < K->nkernels; k++) {
        for (int b = 0; b < K->nbands; b++) w.insert(w.end(), K->weight[k][b].val, K->weight[k][b].val + K->A->n);
        w.push_back(K->bias[k]);
    }
    return w;
}

} // namespace

TEST(ConvNetwork, CreationAndDestructionAcceptEmptyRecords) {
    Net net(vekCreateConvNetwork(3));
    // Two stages come before the layers and each layer adds three, so 3 layers give 2 + 3 x 3 =
    // 11. The geometry test below sizes its arrays by the same count: 5 for one layer.
    EXPECT_EQ(net->nstages, 11);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(net->activ_thres[i], -1000000.0f);
        EXPECT_EQ(net->k_bank[i], nullptr);
    }
    // calloc yields a record whose counts and pointers are all zero, unlike one from the create
    // function. Destruction has to cope with absent arrays here, and it must still set the
    // caller's pointer to null.
    vekConvNetwork *zero = static_cast<vekConvNetwork *>(std::calloc(1, sizeof(vekConvNetwork)));
    vekDestroyConvNetwork(&zero);
    EXPECT_EQ(zero, nullptr);
    // Here the address itself is null, a different case from an address that holds a null pointer.
    vekDestroyConvNetwork(nullptr);
    vekMSConvNetwork *mzero = static_cast<vekMSConvNetwork *>(std::calloc(1, sizeof(vekMSConvNetwork)));
    vekDestroyMSConvNetwork(&mzero);
    vekDestroyMSConvNetwork(nullptr);
    MSNet ms(vekCreateMSConvNetwork(2));
    EXPECT_EQ(ms->convnet[1], nullptr);
}

TEST(ConvNetwork, StageGeometryShrinksPoolsAndStrides) {
    TempDir dir;
    ConvNetFile desc;
    desc.pool = {3};
    desc.stride = {2};
    Net net = readNet(dir, desc);
    // The function fills arrays supplied by the caller, one entry per stage. Along x the one-layer
    // network goes 32 at the input, 32 after the absent input normalization, 30 after the 3-wide
    // kernel, (30 - 2) / 2 = 14 after pooling by 3 with stride 2, and 14 after the absent output
    // normalization. The bands change from 1 to 8 at the kernel stage.
    std::vector<int> x(5), y(5), z(5), b(5);
    ASSERT_TRUE(vekImageDimensionsAlongNetwork(net.get(), x.data(), y.data(), z.data(), b.data()));
    EXPECT_EQ(x, (std::vector<int>{32, 32, 30, 14, 14}));
    EXPECT_EQ(y, (std::vector<int>{32, 32, 30, 14, 14}));
    EXPECT_EQ(z, (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(b, (std::vector<int>{1, 1, 8, 8, 8}));
    // The index matrix of the layer: 9 rows, one column per voxel of the 30 x 30 output.
    EXPECT_EQ(net->img_ind[0]->nrows, 9);
    EXPECT_EQ(net->img_ind[0]->ncols, 900);

    // A patch matrix of 2^29 values or more is refused: 2^18 voxels of 2^11 (displacement, band)
    // pairs (with the input's 2 frame voxels per axis).
    Net big(vekCreateConvNetwork(1));
    // The 3-wide kernel takes one voxel from each side, so 514 leaves 512 per axis and 512 x 512 =
    // 2^18 voxels. That makes the band count alone decide on which side of the bound the network
    // falls.
    big->input_xsize = 514, big->input_ysize = 514, big->input_zsize = 1;
    big->input_nbands = 2048 / 9 + 1; // 228 bands x 9 displacements = 2052 >= 2^11
    big->k_bank_adj_param[0] = 3, big->nkernels[0] = 1, big->stride[0] = 1, big->alpha[0] = 1;
    EXPECT_FALSE(vekValidArchitecture(big.get()));
    big->input_nbands = 200; // 1800 x 2^18 < 2^29
    EXPECT_TRUE(vekValidArchitecture(big.get()));
    // Only ysize is too small here: 3 - 2 leaves one column for the kernel, while 2 - 2 leaves no
    // row. The message also shows nbands=200, the value set just above, so it depends on the order
    // of these steps.
    EXPECT_EQ(fatalOf([&] {
                  big->input_xsize = 3, big->input_ysize = 2;
                  vekMImageIndexMatrices(big.get());
              }),
              "vekImageDimensionsAlongNetwork: High network parameters require higher input image resolution. Image "
              "at stage 0 will have insufficient dimensions: xsize=3, ysize=2, zsize=1, nbands=200");
}

TEST(ConvNetwork, ConvnetFilesRoundTrip) {
    TempDir dir;
    ConvNetFile desc;
    desc.nlayers = 2, desc.bands = 3, desc.inputNorm = 3;
    desc.k = {3, 5}, desc.nk = {4, 6}, desc.act = {0, 1}, desc.thres = {0.25f, 0.0f};
    desc.pool = {3, 0}, desc.stride = {2, 1}, desc.alpha = {2.0f, 100.0f}, desc.norm = {3, 0};
    // The file stores no weights, so reading it makes random banks. The seed comes before the read
    // to keep those banks, and the comparison of unequal banks further down, the same from run to
    // run.
    vekRandomSeed(7);
    Net net = readNet(dir, desc);
    ASSERT_NE(net->input_norm_adj, nullptr);
    EXPECT_EQ(net->input_norm_adj->n, 9);
    EXPECT_EQ(net->pooling_adj[0]->n, 9);
    EXPECT_EQ(net->pooling_adj[1], nullptr);

    // The flag decides only what the writer stores; the banks of net stay in memory, so both
    // passes can compare against them. With 1 the copy must hold exactly the same weights. With 0
    // the reader makes new banks, so their values should differ while the number of kernels still
    // follows the header.
    for (int weights : {1, 0}) {
        net->with_weights = weights;
        const std::string p = dir.path("copy" + std::to_string(weights) + ".convnet");
        vekWriteConvNetwork(net.get(), p.c_str());
        Net back(vekReadConvNetwork(p.c_str()));
        EXPECT_EQ(back->nlayers, 2);
        EXPECT_EQ(back->input_norm_adj_param, 3);
        EXPECT_EQ(back->input_nbands, 3);
        EXPECT_EQ(back->with_weights, weights);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(back->k_bank_adj_param[i], net->k_bank_adj_param[i]);
            EXPECT_EQ(back->nkernels[i], net->nkernels[i]);
            EXPECT_EQ(back->activ_option[i], net->activ_option[i]);
            EXPECT_FLOAT_EQ(back->activ_thres[i], net->activ_thres[i]);
            EXPECT_EQ(back->pooling_adj_param[i], net->pooling_adj_param[i]);
            EXPECT_EQ(back->stride[i], net->stride[i]);
            EXPECT_FLOAT_EQ(back->alpha[i], net->alpha[i]);
            EXPECT_EQ(back->norm_adj_param[i], net->norm_adj_param[i]);
            EXPECT_EQ(back->img_ind[i]->n, net->img_ind[i]->n);
            if (weights == 1) {
                EXPECT_EQ(bankWeights(back->k_bank[i]), bankWeights(net->k_bank[i]));
            } else {
                EXPECT_NE(bankWeights(back->k_bank[i]), bankWeights(net->k_bank[i]));
                EXPECT_EQ(back->k_bank[i]->nkernels, net->nkernels[i]);
            }
        }
    }
}

TEST(ConvNetwork, ReadersRefuseBadInput) {
    TempDir dir;
    // Each edit is a lambda without captures, which converts to a plain function pointer, so it
    // can change nothing but the description passed to it.
    struct Case {
        const char *name;
        void (*edit)(ConvNetFile &);
        const char *message;
    };
    const Case cases[] = {
        {"layers", [](ConvNetFile &s) { s.nlayers = 0; }, "vekReadConvNetwork: Invalid number of layers"},
        {"xsize", [](ConvNetFile &s) { s.x = 2; }, "vekReadConvNetwork: Invalid input parameters"},
        {"weights", [](ConvNetFile &s) { s.withWeights = 2; }, "vekReadConvNetwork: Invalid input parameters"},
        {"alpha", [](ConvNetFile &s) { s.alpha = {0.5f}; }, "vekReadConvNetwork: Invalid input parameters for layer 0"},
        {"activation", [](ConvNetFile &s) { s.act = {2}; },
         "vekReadConvNetwork: Invalid option for Activation in the layer 0 (ACTIV_OPTION)"},
        {"small", [](ConvNetFile &s) { s.k = {33}; },
         "vekImageDimensionsAlongNetwork: High network parameters require higher input image resolution. Image at "
         "stage 0 will have insufficient dimensions: xsize=32, ysize=32, zsize=1, nbands=1"},
        // Past the patch-matrix bound (2^29 values): too large, not too small.
        {"large", [](ConvNetFile &s) { s.x = s.y = 8000; },
         "vekImageDimensionsAlongNetwork: Input image of xsize=8000, ysize=8000, zsize=1, nbands=1 is too large for "
         "the network: the patch matrix of layer 0 would hold 63968004 voxels of 9 values each, 2^29 values or more"},
    };
    // Every case starts from a fresh valid description, so the one edited value is what gets
    // refused. In the "large" case the 3-wide kernel leaves 7998 x 7998 = 63968004 voxels, and
    // nine values for each make 575712036, above 2^29 = 536870912.
    for (const Case &c : cases) {
        ConvNetFile desc;
        c.edit(desc);
        const std::string p = dir.write(std::string(c.name) + ".convnet", desc.text());
        EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(p.c_str())); }), c.message) << c.name;
    }
    // The content is no valid network either, but the message names the extension: that is checked
    // ahead of the text. The next case has a good extension and so gets as far as opening the
    // file.
    EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(dir.write("a.txt", "x").c_str())); }),
              "vekReadConvNetwork: Invalid extension: .txt");
    EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork("/nonexistent/dir/a.convnet")); }),
              "vekReadConvNetwork: Cannot open file /nonexistent/dir/a.convnet");
    std::string t = ConvNetFile().text();
    t.replace(t.find("NKERNELS"), 8, "NKERNELZ");
    EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(dir.write("token.convnet", t).c_str())); }),
              "vekReadConvNetwork: Could not find token NKERNELS");

    // A stored bank of another shape than its layer's.
    ConvNetFile desc;
    Net net = readNet(dir, desc);
    net->with_weights = 1;
    const std::string good = dir.path("good.convnet");
    vekWriteConvNetwork(net.get(), good.c_str());
    // Each pass alters one header number and leaves the stored bank as it was, with 8 kernels of
    // size 3. The header then asks for 7 kernels, or for kernels of size 5, and the bank no longer
    // matches. The search strings must be spelled as the writer spells them, since replace throws
    // when find has no match.
    for (const char *edit : {"NKERNELS 8", "K_BANK_ADJ_PARAM 3"}) {
        std::ifstream in(good, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string to = std::strcmp(edit, "NKERNELS 8") == 0 ? "NKERNELS 7" : "K_BANK_ADJ_PARAM 5";
        text.replace(text.find(edit), std::strlen(edit), to);
        // The first three letters of the replacement, NKE or K_B, give the two altered files
        // different names.
        const std::string bad = dir.write(std::string("bad") + to.substr(0, 3) + ".convnet", text);
        EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(bad.c_str())); }),
                  "vekLoadKernelBanks: Invalid kernel bank for layer 0");
    }
}

TEST(ConvNetwork, MergeTruncateAndPrint) {
    TempDir dir;
    ConvNetFile a;
    a.nlayers = 2, a.k = {3, 3}, a.nk = {4, 5}, a.act = {1, 1}, a.thres = {0, 0}, a.pool = {0, 0};
    a.stride = {1, 1}, a.alpha = {1, 1}, a.norm = {0, 0}, a.withWeights = 0;
    ConvNetFile b = a;
    b.nlayers = 3, b.k = {3, 3, 3}, b.nk = {6, 7, 2}, b.act = {0, 0, 0}, b.thres = {1, 2, 3};
    // The 5 bands equal the 5 kernels of the last layer of a, so the layers of b can follow those
    // of a. The five 3-wide kernels without pooling take 2 voxels each, and the merged input of 32
    // ends at 22.
    b.pool = {0, 0, 0}, b.stride = {1, 1, 1}, b.alpha = {1, 1, 1}, b.norm = {0, 0, 0}, b.bands = 5;
    Net n1 = readNet(dir, a, "a.convnet"), n2 = readNet(dir, b, "b.convnet");
    Net merged;
    // Merging prints its progress, so the call runs under stdoutOf and the text can be checked.
    // The result goes into a variable declared outside the lambda because the rest of the test
    // needs it.
    const std::string out = stdoutOf([&] { merged.reset(vekMergeConvNetwork(n1.get(), n2.get())); });
    EXPECT_NE(out.find("#### Copying the convnet_1.convnet Parameters ####"), std::string::npos);
    EXPECT_EQ(merged->nlayers, 5);
    EXPECT_EQ(std::vector<int>(merged->nkernels, merged->nkernels + 5), (std::vector<int>{4, 5, 6, 7, 2}));
    // The layers of n2 follow the two of n1, so index 3 is layer 1 of n2, whose threshold is 2.
    // The input description comes from n1, hence 1 band and not 5.
    EXPECT_EQ(merged->activ_thres[3], 2.0f);
    EXPECT_EQ(merged->input_nbands, 1);
    EXPECT_EQ(merged->k_bank[0], nullptr); // no weights: the caller finishes the network
    // These three calls add the banks, the adjacency relations and the index matrices that a
    // network returned by the reader already has. Bank 2 belongs to the first layer of n2 and gets
    // its 5 bands from the 5 kernels of the layer before it.
    vekCreateRandomKernelBanks(merged.get());
    vekCreateAdjRelAlongNetwork(merged.get());
    vekMImageIndexMatrices(merged.get());
    EXPECT_EQ(merged->k_bank[2]->nbands, 5);

    n1->rescale = 1;
    EXPECT_EQ(fatalOf([&] { Net m(vekMergeConvNetwork(n1.get(), n2.get())); }),
              "vekMergeConvNetwork: Error: Parameter \"RESCALE\" is not equal between convnet_1.convnet and "
              "convnet_2.convnet");
    // rescale goes back to 0 first; otherwise its mismatch would still be there and the call would
    // not single out WITH_WEIGHTS.
    n1->rescale = 0, n1->with_weights = 1;
    EXPECT_EQ(fatalOf([&] { Net m(vekMergeConvNetwork(n1.get(), n2.get())); }),
              "vekMergeConvNetwork: Error: Parameter \"WITH_WEIGHTS\" is not equal between convnet_1.convnet and "
              "convnet_2.convnet");

    // Unlike a merge, this copy comes back with its bank and index matrix in place. Both networks
    // are destroyed on their own, so the copy must not share its bank with merged.
    Net first(vekCopyFirstLayersConvNetwork(merged.get(), 1));
    EXPECT_EQ(first->nlayers, 1);
    EXPECT_EQ(bankWeights(first->k_bank[0]), bankWeights(merged->k_bank[0]));
    ASSERT_NE(first->img_ind[0], nullptr);
    // The two values just outside the valid range of 1 to 5 layers.
    for (int bad : {0, 6}) {
        EXPECT_EQ(fatalOf([&] { Net m(vekCopyFirstLayersConvNetwork(merged.get(), bad)); }),
                  "vekCopyFirstLayersConvNetwork: Invalid number of layers");
    }
    EXPECT_EQ(stdoutOf([&] { vekPrintConvNetArch(first.get()); }),
              "ConvNet { \n\tnlayers = 1\n\tinput = (32, 32, 1)\n\tLayer1 {\n\t\tnkernels = 4\n\t\tkernelSize = "
              "3\n\t\tpoolingSize = 0\n\t\tstrideSize = 1\n\t }\n}\n");
}

TEST(ConvNetwork, JsonDescriptions) {
    TempDir dir;
    // A bank file next to the description, named relative to it.
    ConvNetFile four;
    // Has to agree with n_filter 4.0 in the JSON layer below, which loads this network's bank.
    four.nk = {4};
    Net src = readNet(dir, four, "four.convnet");
    {
        const std::string bankPath = dir.path("bank.bin");
        FILE *fp = std::fopen(bankPath.c_str(), "wb");
        vekWriteMMKernelFILE(src->k_bank[0], fp);
        // Closing flushes the bank to disk; the JSON reader opens the same file by name further
        // down.
        std::fclose(fp);
    }
    // Serves as a snprintf format: the single %s takes the activation value as text, so a test can
    // choose between 1.0 and 1. Any other percent sign added here would be read as a conversion.
    const std::string layer = R"("layer1": {"n_filter": 4.0, "filter_size": 3.0, "activation": %s,
        "activation_thresh": 0.5, "pool_size": 3.0, "pool_alpha": 100.0, "normalization_size": 0.0,
        "stride_size": 2.0})";
    // The extra text is placed between two entries and must therefore be empty or end with a
    // comma. The formatted layer has to fit in 512 bytes, since snprintf cuts off what is longer.
    auto doc = [&](const char *activation, const char *extra) {
        char l[512];
        std::snprintf(l, sizeof l, layer.c_str(), activation);
        return std::string("{\"n_layers\": 1.0, \"xsize\": 32.0, \"ysize\": 32.0, \"zsize\": 1.0, \"n_bands\": 1.0, "
                           "\"normalization_size\": 0.0, ") +
               extra + l + "}";
    };
    // The presence of the weight key is what turns with_weights on; the document has no entry for
    // it, nor one for rescale, which comes out as 0.
    Net j(vekReadConvNetwork(dir.write("w.json", doc("1.0", "\"weight\": \"bank.bin\", ")).c_str()));
    EXPECT_EQ(j->with_weights, 1);
    EXPECT_EQ(j->rescale, 0);
    EXPECT_EQ(j->activ_option[0], 1);
    EXPECT_FLOAT_EQ(j->activ_thres[0], 0.5f);
    EXPECT_EQ(j->stride[0], 2);
    EXPECT_EQ(bankWeights(j->k_bank[0]), bankWeights(src->k_bank[0]));
    EXPECT_EQ(j->img_ind[0]->ncols, 900);

    // A fixed-threshold layer keeps the creation threshold; no weight: random banks.
    Net fixed(vekReadConvNetworkJson(dir.write("f.json", doc("0.0", "")).c_str()));
    EXPECT_EQ(fixed->activ_thres[0], -1000000.0f);
    EXPECT_EQ(fixed->with_weights, 0);
    EXPECT_EQ(fixed->k_bank[0]->nkernels, 4);

    EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(dir.write("m.json", doc("1.0", "\"weight\": \"none.bin\", "))
                                                             .c_str())); }),
              "vekReadConvNetworkJson: Cannot open file " + dir.dir() + "/none.bin");
    // The reader does not convert whole numbers: 1 is parsed as an integer and refused where a
    // double is expected. That is why all other numbers in these documents are written with a
    // decimal point.
    const std::string integer = doc("1", "");
    EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(dir.write("i.json", integer).c_str())); }),
              "vekGetValFromDict: Value 1 from key \"activation\" is actually long and not double");
}

TEST(ConvNetwork, MultiScaleFiles) {
    TempDir dir;
    MSNet ms(vekCreateMSConvNetwork(2));
    ConvNetFile s0, s1;
    s1.x = s1.y = 16;
    // The networks are read into raw pointers and not into Net, because ms takes them over and is
    // the only owner that releases them.
    ms->convnet[0] = vekReadConvNetwork(dir.write("s0.convnet", s0.text()).c_str());
    ms->convnet[1] = vekReadConvNetwork(dir.write("s1.convnet", s1.text()).c_str());
    // The factors have to fit the input sizes: 32 x 0.5 = 16, which is the xsize and ysize set for
    // the second scale.
    ms->reduction_factor[0] = 1.0f, ms->reduction_factor[1] = 0.5f;
    ms->output_norm_adj_param = 3.0f;
    const std::string p = dir.path("ms.msconvnet");
    vekWriteMSConvNetwork(ms.get(), p.c_str());
    MSNet back(vekReadMSConvNetwork(p.c_str()));
    EXPECT_EQ(back->nscales, 2);
    EXPECT_FLOAT_EQ(back->reduction_factor[1], 0.5f);
    EXPECT_EQ(back->convnet[1]->input_xsize, 16);
    ASSERT_NE(back->output_norm_adj, nullptr);
    EXPECT_EQ(back->output_norm_adj->n, 9);

    // The second scale's network does not take what its factor makes of the first's image.
    ms->reduction_factor[1] = 0.25f;
    // The writer stores the factor without objection and the refusal comes on reading: 32 x 0.25 =
    // 8, while the second network expects 16.
    vekWriteMSConvNetwork(ms.get(), p.c_str());
    EXPECT_EQ(fatalOf([&] { MSNet m(vekReadMSConvNetwork(p.c_str())); }),
              "vekReadMSConvNetwork: Reduction factor 0.250000 at scale 1 will create incompatible input image for "
              "the convolution network of the next scale");
    // The file ends right after the count, so the count has to be refused before any further token
    // is looked for.
    EXPECT_EQ(fatalOf([&] { MSNet m(vekReadMSConvNetwork(dir.write("z.msconvnet", "MSCONVNET\nNSCALES 0\n").c_str())); }),
              "vekReadMSConvNetwork: Invalid number of scales");
}

// A network of 256 layers of 5000 kernels over 5000 bands of 320 x 320 pixels: every layer within
// the patch-matrix bound, the whole (its kernel banks and index matrices) past any machine's memory.
// Each stored form is refused before a bank or a matrix is made.
TEST(ConvNetwork, NetworksBeyondTheMachinesMemoryAreRefusedBeforeAnythingIsMade) {
    TempDir dir;
    ConvNetFile big;
    big.nlayers = 256;
    big.x = big.y = 320;
    big.bands = 5000;
    // With kernels of size 1 nothing is cut from the image, and each layer needs 320 x 320 x 5000
    // = 512000000 values, just under 2^29 = 536870912. The 256 layers together come to about 131
    // billion values for the index matrices and 6.4 billion kernel weights.
    big.k.assign(256, 1), big.nk.assign(256, 5000), big.act.assign(256, 0), big.pool.assign(256, 0);
    big.stride.assign(256, 1), big.norm.assign(256, 0), big.thres.assign(256, 0.0f), big.alpha.assign(256, 1.0f);
    std::string json = "{\"n_layers\": 256.0, \"xsize\": 320.0, \"ysize\": 320.0, \"zsize\": 1.0, \"n_bands\": 5000.0, "
                       "\"normalization_size\": 0.0";
    // The JSON layers are numbered from 1, unlike the arrays of the record. This text describes
    // the same network as big, so that both formats meet the same limit.
    for (int i = 1; i <= 256; i++) {
        json += ", \"layer" + std::to_string(i) +
                "\": {\"n_filter\": 5000.0, \"filter_size\": 1.0, \"activation\": 0.0, \"pool_size\": 0.0, "
                "\"pool_alpha\": 1.0, \"normalization_size\": 0.0, \"stride_size\": 1.0}";
    }
    json += "}";
    ConvNetFile small;
    const std::string convnet = dir.write("big.convnet", big.text()), described = dir.write("big.json", json);
    // Two scales, the second of which alone is too large: refused before the first is finished.
    const std::string ms = dir.write("big.msconvnet", "MSCONVNET\nNSCALES 2\nREDUCTION_FACTOR 1.0 1.0\n"
                                                      "OUTPUT_NORM_ADJ_PARAM 0.0\n" + small.text() + big.text());
    const struct {
        std::function<void()> read;
        const char *reader;
    } cases[] = {
        {[&] { Net n(vekReadConvNetwork(convnet.c_str())); }, "vekReadConvNetwork"},
        {[&] { Net n(vekReadConvNetwork(described.c_str())); }, "vekCreateConvNetworkFromDict"},
        {[&] { MSNet n(vekReadMSConvNetwork(ms.c_str())); }, "vekReadConvNetwork"},
    };
    for (const auto &c : cases) {
        // A new watch for each case, started before the read, so that largest() covers the
        // allocations of that read. Anything of 1 MiB or more counts as having begun to build the
        // network. Where watching is unavailable, only the message is checked.
        vek::test::AllocWatch watch;
        const std::string message = fatalOf(c.read);
        // rfind with position 0 can match only at the start, so this tests for a prefix. The
        // amounts that follow in the message are left open.
        EXPECT_EQ(message.rfind(std::string(c.reader) + ": The network described needs ", 0), 0u) << message;
        if (vek::test::AllocWatch::available()) {
            EXPECT_LT(watch.largest(), std::size_t{1} << 20) << message;
        }
    }
    // A box whose displacements an int cannot count.
    ConvNetFile box;
    // The image is as wide as the normalization box, so the box is not too large for it; the
    // trouble is the count of displacements, 2147483647 squared, about 4.6 x 10^18. The kernel of
    // size 1 keeps the layer itself out of the matter.
    box.x = box.y = 2147483647;
    box.inputNorm = 2147483647;
    box.k = {1};
    EXPECT_EQ(fatalOf([&] { Net n(vekReadConvNetwork(dir.write("box.convnet", box.text()).c_str())); }),
              "vekReadConvNetwork: Invalid input parameters");
    // This size is read as a real number, so the file can hold a value above the largest int,
    // 2147483647. A float represents 3000000000 exactly, which is why the message can be compared
    // digit by digit.
    EXPECT_EQ(fatalOf([&] {
                  MSNet m(vekReadMSConvNetwork(dir.write("out.msconvnet", "MSCONVNET\nNSCALES 1\nREDUCTION_FACTOR 1.0\n"
                                                                          "OUTPUT_NORM_ADJ_PARAM 3000000000.0\n" +
                                                                              small.text())
                                                   .c_str()));
              }),
              "vekReadMSConvNetwork: Invalid output normalization size 3000000000.000000");
}

TEST(ConvNetwork, ApplicationChecksAndStrideWithoutPooling) {
    TempDir dir;
    ConvNetFile desc;
    desc.stride = {2};
    Net net = readNet(dir, desc);
    MImg img(vekCreateMImage(32, 32, 1, 1));
    // A fixed pattern of values from 0 to 10 that differ between neighbours; on a constant image a
    // wrongly placed output voxel would go unnoticed.
    for (unsigned long p = 0; p < img->n; p++) img->val[p][0] = static_cast<float>((p * 37) % 11);
    MImg out(vekApplyConvNetwork(img.get(), net.get()));
    EXPECT_EQ(out->xsize, 15);
    EXPECT_EQ(out->ysize, 15);
    // Voxel (x, y) of the strided output is voxel (2x, 2y) of the one-stride output.
    net->stride[0] = 1;
    // Only the stride was changed, on the same network. Reading the file again would make other
    // random banks, and the two outputs could not be compared.
    MImg full(vekApplyConvNetwork(img.get(), net.get()));
    ASSERT_EQ(full->xsize, 30);
    // For x = 3, y = 2 the strided voxel is 2 x 15 + 3 = 33, and its partner in the 30-wide image
    // is 4 x 30 + 6 = 126.
    for (int y = 0; y < 15; y++) {
        for (int x = 0; x < 15; x++) {
            for (int b = 0; b < 8; b++) ASSERT_EQ(out->val[y * 15 + x][b], full->val[2 * y * 30 + 2 * x][b]);
        }
    }
    MImg narrow(vekCreateMImage(31, 32, 1, 1));
    EXPECT_EQ(fatalOf([&] { MImg o(vekApplyConvNetwork(narrow.get(), net.get())); }),
              "vekApplyConvNetwork: Image dimensions (31 32 1, 1 bands) are not compatible with the convolution "
              "network dimensions (32 32 1, 1 bands)");
    // A single NaN in one band of one voxel has to be enough. The message joins the caller's text
    // with the layer number passed in.
    img->val[5][0] = NAN;
    EXPECT_EQ(fatalOf([&] { vekVerifyNan("NaN found", img.get(), 3); }), "vekVerifyNan: NaN found in layer 3");
}

TEST(ConvNetwork, PoolingRefusesStridesBelowOne) {
    MImg img(vekCreateMImage(9, 8, 1, 2));
    vekAdjRel *A = vekRectangular(3, 3);
    for (const int s : {0, -2}) {
        EXPECT_EQ(fatalOf([&] { MImg p(vekPooling(img.get(), A, s, 2.0f)); }),
                  "vekPooling: Stride " + std::to_string(s) + " must be at least 1");
    }
    // The image and the relation are still usable after the two refusals. A 3-wide window fits at
    // x = 1 to 7 of the 9 columns, and every second position gives 1, 3, 5 and 7, so the result is
    // 4 wide.
    MImg pooled(vekPooling(img.get(), A, 2, 2.0f));
    EXPECT_EQ(pooled->xsize, 4);
    vekDestroyAdjRel(&A);
}

TEST(ConvNetwork, LearningRefusesBadArguments) {
    TempDir dir;
    ConvNetFile two;
    two.nlayers = 2, two.k = {3, 3}, two.nk = {2, 2}, two.act = {1, 1}, two.thres = {0, 0}, two.pool = {0, 0};
    two.stride = {1, 1}, two.alpha = {1, 1}, two.norm = {0, 0};
    // Two layers, valid in all other respects, so the three learning functions have only the layer
    // count to refuse.
    Net net = readNet(dir, two);
    MImg img(vekCreateMImage(32, 32, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekUnsupLearnKernels(img.get(), net.get(), 10, false, 0.1f); }),
              "vekUnsupLearnKernels: It requires a single-layer convolution network");
    EXPECT_EQ(fatalOf([&] { vekSelectRandomKernels(img.get(), net.get(), false); }),
              "vekSelectRandomKernels: It requires a single-layer convolution network");
    EXPECT_EQ(fatalOf([&] { vekUnsupLearnKernelsByKmedoids(img.get(), net.get(), 10, 2, false); }),
              "vekUnsupLearnKernelsByKmedoids: It requires a single-layer convolution network");
    // The 9 columns match the nine displacements of the 3 x 3 box on one band, which leaves the
    // kernel count of 1, and later the share of 1.5, as the argument that is out of range.
    DataSet Z(vekCreateDataSet(10, 9));
    vekAdjRel *A = vekRectangular(3, 3);
    EXPECT_EQ(fatalOf([&] { Bank k(vekUnsupLearnKernelsByKmeansFromDataSet(Z.get(), A, 1, false)); }),
              "vekUnsupLearnKernelsByKmensFromDataSet: Invalid number of kernels");
    EXPECT_EQ(fatalOf([&] { Bank k(vekUnsupLearnKernelsBySphericalKmeansFromDataSet(Z.get(), A, 1, false)); }),
              "vekUnsupLearnKernelsBySphericalKmeansFromDataSet: Invalid number of kernels");
    EXPECT_EQ(fatalOf([&] { Bank k(vekUnsupLearnKernelsFromDataSet(Z.get(), A, false, 1.5f)); }),
              "vekUnsupLearnKernelsFromDataSet: Invalid percentage of adjacent samples");
    vekDestroyAdjRel(&A);
}

TEST(ConvNetwork, StridedIndexMatricesOfVolumesAndTheirGather) {
    MImg img(vekCreateMImage(7, 6, 4, 2));
    // Each value equals its own position in the data, so a gathered value tells exactly where it
    // was read from.
    for (long k = 0; k < img->data->n; k++) img->data->val[k] = static_cast<float>(k);
    vekAdjRel *A = vekCuboid(3, 3, 3);
    // The displacements in F are computed from this image's row and slice tables, so F fits only
    // images with the same layout.
    vekFastAdjRel *F = vekCreateFastAdjRel(A, img->tby, img->tbz);
    vekMatrix *ind = vekMImageIndicesToMatrix(img.get(), F, 2);
    // Output voxels x in {1, 3, 5}, y in {1, 3}, z in {1} (by the stride in every axis of a volume).
    ASSERT_EQ(ind->nrows, 2 * 27);
    ASSERT_EQ(ind->ncols, 6);
    const long N = 7 * 6 * 4;
    // The rows are grouped by band, 27 displacements each, and the columns run along x first. An
    // entry addresses band b as a block starting at b x N, with N = 168. For the voxel (1, 1, 1),
    // p is 1 + 7 + 42 = 50, so with a zero displacement it is 50 in band 0 and 218 in band 1.
    for (int b = 0; b < 2; b++) {
        for (int j = 0; j < 27; j++) {
            int c = 0;
            for (int y = 1; y < 5; y += 2) {
                for (int x = 1; x < 6; x += 2, c++) {
                    const long p = x + 7 * y + 42 * 1;
                    ASSERT_EQ(ind->val[(b * 27 + j) * 6 + c], static_cast<float>(b * N + p + F->dq[j]));
                }
            }
        }
    }
    vekMatrix *X = vekGetVoxelValueMatrix(ind, img.get());
    for (long k = 0; k < X->n; k++) {
        const long e = static_cast<long>(ind->val[k]);
        // The image keeps the two bands of a voxel side by side, so the block address has to be
        // split: 218 gives voxel 218 % 168 = 50 and band 218 / 168 = 1, which is data position 50
        // x 2 + 1 = 101.
        ASSERT_EQ(X->val[k], img->data->val[(e % N) * 2 + e / N]);
    }
    // Valid addresses run from 0 to 335, so 336 is the first one outside. X was gathered and
    // checked before this entry is overwritten.
    ind->val[3] = static_cast<float>(2 * N);
    EXPECT_EQ(fatalOf([&] { vekMatrix *Y = vekGetVoxelValueMatrix(ind, img.get()); vekDestroyMatrix(&Y); }),
              "vekGetVoxelValueMatrix: Index matrix addresses a position outside the image");
    vekDestroyMatrix(&X);
    vekDestroyMatrix(&ind);
    vekDestroyFastAdjRel(&F);
    vekDestroyAdjRel(&A);
}

} // namespace conv_network
