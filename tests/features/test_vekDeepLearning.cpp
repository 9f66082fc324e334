/*
 * Runs network layers, patch transforms and pooling on small networks and compares the results
 * with hand-worked values, with a matrix-product reference or with the same run on another number
 * of threads. A test usually builds a network, appends layers, fills the tensors of a slot, calls
 * the layer function with the slot's index and reads the tensors back. Once appended, a layer is
 * left to the network to destroy. The OpenMP thread count is shared by the tests, so code that
 * changes it puts the old count back.
 */
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/product_bound.hpp"
#include "features/detail/patches.hpp"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vek_test.hpp"

namespace deep_learning {

using namespace vek::test;

namespace {

struct NetFree {
    void operator()(vekNeuralNetwork *n) const { vekDestroyNeuralNetwork(&n); }
};
using Net = std::unique_ptr<vekNeuralNetwork, NetFree>;

// A network of one slot holding the given layer.
Net withLayer(int minibatch, vekNeuralLayer *(*make)(vekNeuralNetwork *)) {
    // The network is made before the layer because the maker needs it, and the layer then goes
    // into slot 0. The maker is a plain function pointer, so a lambda passed here cannot capture
    // anything.
    Net net(vekCreateNeuralNetwork(1, minibatch));
    vekAppendLayer(net.get(), make(net.get()));
    return net;
}

std::vector<float> values(const vekTensor *T) { return std::vector<float>(T->val, T->val + T->n); }

// An ASSERT returns only from the function it stands in, and that function must return void. On a
// size mismatch the failure is recorded and the tensor stays unfilled, but the calling test
// carries on.
void fill(vekTensor *T, const std::vector<float> &v) {
    ASSERT_EQ(static_cast<long>(v.size()), T->n);
    std::copy(v.begin(), v.end(), T->val);
}

// Zero-mean normal values come with both signs, so sums partly cancel and the rectifiers meet both
// of their sides. Arrays used together take different seeds, since the same seed would repeat the
// same sequence.
std::vector<float> randomValues(long n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float &x : v) x = d(rng);
    return v;
}

// The activations the layers compute inline, and the same functions behind other addresses, which
// the layers can only call through the pointer.
float viaPointerRelu(float x) { return vekRelu(x); }
float viaPointerLeakyRelu(float x) { return vekLeakyRelu(x); }
float viaPointerNoAct(float x) { return vekNoAct(x); }

struct Activation {
    const char *name;
    vekActivationFunction inlined, called;
};
// The sigmoid row has the same function in both places, so for it the comparison of inline against
// called only asks that two runs agree. The other rows set two different addresses against each
// other.
const Activation kActivations[] = {
    {"relu", vekRelu, viaPointerRelu},
    {"leaky relu", vekLeakyRelu, viaPointerLeakyRelu},
    {"none", vekNoAct, viaPointerNoAct},
    {"sigmoid", vekSigm, vekSigm},
};

// Runs f with `threads` OpenMP threads, then restores the previous count.
template <typename F>
auto withThreads(int threads, F &&f) {
    // The count is read with omp_get_max_threads because omp_get_num_threads gives 1 outside a
    // parallel region. The result is stored before the count is restored, so all of f runs with
    // the requested number.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto result = f();
    omp_set_num_threads(saved);
    return result;
}

// Fills the weights, biases and input of the network's layer 0, runs `forward` on it and returns
// its output.
std::vector<float> forwardOf(vekNeuralNetwork *net, vekLayerFunction forward, const std::vector<float> &weights,
                             const std::vector<float> &bias, const std::vector<float> &data) {
    vekNeuralLayer *L = net->layers[0];
    fill(L->weight, weights);
    fill(L->bias, bias);
    fill(L->data, data);
    forward(net, 0);
    return values(L->out);
}

// The output of forward(act, threads) with the activation computed inline, after checking that it
// equals the output with the same activation called through the pointer, and at 4 threads.
template <typename Forward>
std::vector<float> checkedForward(Forward &&forward, const Activation &a, const std::string &what) {
    // Both callers build a new network for each run, so nothing carries over between the three
    // runs, and the vectors are compared without tolerance. The checks are EXPECT because an
    // ASSERT cannot stand in a function that returns a value.
    const std::vector<float> one = forward(a.inlined, 1);
    EXPECT_EQ(forward(a.called, 1), one) << what << ": inline against called";
    EXPECT_EQ(forward(a.inlined, 4), one) << what << ": 4 threads against 1";
    return one;
}

// |a - b| within `rel` of each value's scale: two sums of the same terms in different orders.
void expectWithinScale(const std::vector<float> &a, const std::vector<float> &b, const std::vector<double> &scale,
                       double rel, const std::string &what) {
    // The bound follows the sum of the terms' magnitudes, not the result, because cancellation can
    // leave a small result with the rounding error of large terms. Terms 1000 and -999.5 give 0.5
    // with a scale of 1999.5, so at rel = 1e-6 a difference of about 0.002 passes.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); i++) {
        ASSERT_LE(std::fabs(static_cast<double>(a[i]) - b[i]), rel * scale[i]) << what << " at " << i;
    }
}

} // namespace

// The derivatives take the function's output, not its input: the sigmoid's at y = 0.5 is y (1 - y)
// = 0.25 and the hyperbolic tangent's is 1 - y * y = 0.75. At exactly 0 the rectifiers take the
// slope of the negative side, 0 and 0.1. Backward passes depend on this, since they feed the
// stored outputs to the derivative.
TEST(Activations, ValuesAndDerivativesAtTheirDefiningPoints) {
    struct Case {
        const char *name;
        float (*f)(float);
        float x, expected;
    } cases[] = {
        {"relu(-1)", vekRelu, -1.0f, 0.0f},        {"relu(2.5)", vekRelu, 2.5f, 2.5f},
        {"reluDeriv(0)", vekReluDeriv, 0.0f, 0.0f}, {"reluDeriv(0.5)", vekReluDeriv, 0.5f, 1.0f},
        {"leaky(-2)", vekLeakyRelu, -2.0f, -0.2f},  {"leaky(3)", vekLeakyRelu, 3.0f, 3.0f},
        {"leakyDeriv(0)", vekLeakyReluDeriv, 0.0f, 0.1f}, {"leakyDeriv(1)", vekLeakyReluDeriv, 1.0f, 1.0f},
        {"sigm(0)", vekSigm, 0.0f, 0.5f},           {"sigm(-200)", vekSigm, -200.0f, 0.0f},
        {"sigm(200)", vekSigm, 200.0f, 1.0f},       {"sigmDeriv(0.5)", vekSigmDeriv, 0.5f, 0.25f},
        {"tanh(0)", vekTanh, 0.0f, 0.0f},           {"tanhDeriv(0.5)", vekTanhDeriv, 0.5f, 0.75f},
        {"noAct(-7)", vekNoAct, -7.0f, -7.0f},      {"noActDeriv(3)", vekNoActDeriv, 3.0f, 1.0f},
    };
    for (const Case &c : cases) EXPECT_EQ(c.f(c.x), c.expected) << c.name;
    EXPECT_EQ(vekSigm(1.0f), static_cast<float>(1.0 / (1.0 + std::exp(-1.0))));
}

TEST(NeuralNetwork, LifeCycle) {
    Net net(vekCreateNeuralNetwork(2, 4));
    EXPECT_EQ(net->nlayers, 2);
    EXPECT_EQ(net->miniBatch, 4);
    EXPECT_EQ(net->curLayer, 0);
    EXPECT_EQ(net->learnRate, 0.1f);
    EXPECT_EQ(net->weightDecay, 0.0f);
    EXPECT_FALSE(net->verbose);
    EXPECT_EQ(net->layers[0], nullptr);
    vekAppendLayer(net.get(), vekFullyConnectedLayer(net.get(), 3, 2, vekRelu, vekReluDeriv));
    vekAppendLayer(net.get(), vekSquaredLossLayer(net.get(), 2));
    EXPECT_EQ(net->curLayer, 2);
    EXPECT_EQ(net->layers[1]->type, VEK_LOSS_LAYER);
    vekNeuralLayer *extra = vekCreateNeuralLayer();
    EXPECT_EQ(fatalOf([&] { vekAppendLayer(net.get(), extra); }),
              "vekAppendLayer: The network's 2 layer slots are all taken");
    vekDestroyNeuralLayer(&extra);
    EXPECT_EQ(extra, nullptr);

    EXPECT_EQ(fatalOf([] { vekCreateNeuralNetwork(1, 0); }), "vekCreateNeuralNetwork: Invalid minibatch size: 0");
    EXPECT_EQ(fatalOf([] { vekCreateNeuralNetwork(-1, 2); }), "vekCreateNeuralNetwork: Invalid number of layers: -1");
    EXPECT_EQ(fatalOf([] { vekFullyConnectedLayer(nullptr, 3, 2, vekRelu, vekReluDeriv); }),
              "vekFullyConnectedLayer: Neural network is NULL");
    EXPECT_EQ(fatalOf([&] { vekFullyConnectedForward(net.get(), 2); }),
              "vekFullyConnectedForward: Invalid layer index 2 for a network of 2 layers");

    // Destroyers take null and zero-filled records; forward-only layers keep the shared storage.
    vekNeuralNetwork *none = nullptr;
    vekDestroyNeuralNetwork(&none);
    vekDestroyNeuralNetwork(nullptr);
    vekDestroyNeuralLayer(nullptr);
    auto *zeroNet = static_cast<vekNeuralNetwork *>(std::calloc(1, sizeof(vekNeuralNetwork)));
    vekDestroyNeuralNetwork(&zeroNet);
    auto *zeroLayer = static_cast<vekNeuralLayer *>(std::calloc(1, sizeof(vekNeuralLayer)));
    vekDestroyNeuralLayer(&zeroLayer);
    // A layer releases the records it holds (the leak checker watches).
    vekNeuralLayer *holder = vekCreateNeuralLayer();
    holder->dataset = vekCreateDataSet(3, 2);
    holder->X = vekCreateMatrix(2, 3);
    holder->sampleIdx = vekCreateIntArray(3);
    holder->featMean = vekCreateTensor(1, 2);
    vekDestroyNeuralLayer(&holder);
    EXPECT_EQ(holder, nullptr);
    // The minibatch is 4, so data needs 4 * 3 = 12 floats and out 4 * 2 = 8; the offset of 32
    // keeps them apart. The destroyer must leave val alone here, for it points into a vector that
    // frees its own storage.
    std::vector<float> shared(64);
    vekNeuralLayer *fo = vekFullyConnectedLayerForwardOnly(net.get(), 3, 2, vekRelu);
    EXPECT_TRUE(fo->isSharedBuffer);
    EXPECT_EQ(fo->data->val, nullptr);
    fo->data->val = shared.data();
    fo->out->val = shared.data() + 32;
    vekDestroyNeuralLayer(&fo);
}

TEST(FullyConnected, ForwardOfAKnownLayer) {
    Net net = withLayer(1, [](vekNeuralNetwork *n) { return vekFullyConnectedLayer(n, 3, 2, vekRelu, vekReluDeriv); });
    vekNeuralLayer *L = net->layers[0];
    EXPECT_EQ(L->type, VEK_FC_LAYER);
    fill(L->weight, {1, 1, 1, 1, 1, 1});
    fill(L->bias, {0.5f, -0.5f});
    fill(L->data, {1, 2, 3});
    vekFullyConnectedForward(net.get(), 0);
    EXPECT_EQ(values(L->out), (std::vector<float>{6.5f, 5.5f}));
}

TEST(FullyConnected, ForwardAgainstTheMatrixProductWithTheActivationCalled) {
    // The reference is the minibatch path for any minibatch: the samples times the transposed
    // weights in one matrix product, then bias and activation called through the pointer. A
    // minibatch gives exactly that; one sample takes a matrix-vector product, which sums in another
    // order: within 1e-6 of the sum of the terms' magnitudes. The largest layer has enough weights
    // for its product to fan out over the team.
    struct Case {
        int mb, nin, nout;
    } cases[] = {{1, 5, 3}, {1, 300, 129}, {3, 70, 40}, {1, 4100, 2050}};
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.mb) + " x " + std::to_string(c.nin) + " -> " + std::to_string(c.nout);
        const std::vector<float> W = randomValues(static_cast<long>(c.nout) * c.nin, 11);
        const std::vector<float> x = randomValues(static_cast<long>(c.mb) * c.nin, 12);
        const std::vector<float> bias = randomValues(c.nout, 13);
        std::vector<float> product(static_cast<std::size_t>(c.mb) * c.nout);
        // The samples are mb x nin and the weights nout x nin, so the second factor is transposed
        // and both have rows of nin values. The product has one row of nout values per sample.
        vek::detail::sgemm(false, true, c.mb, c.nout, c.nin, 1.0f, x.data(), c.nin, W.data(), c.nin, 0.0f,
                           product.data(), c.nout);
        std::vector<double> scale(product.size());
        for (int b = 0; b < c.mb; b++) {
            for (int j = 0; j < c.nout; j++) {
                double sum = std::fabs(bias[j]);
                for (int i = 0; i < c.nin; i++) sum += std::fabs(static_cast<double>(W[j * c.nin + i]) * x[b * c.nin + i]);
                scale[b * c.nout + j] = sum;
            }
        }
        const auto forward = [&](vekActivationFunction act, int threads) {
            return withThreads(threads, [&] {
                Net net(vekCreateNeuralNetwork(1, c.mb));
                vekAppendLayer(net.get(), vekFullyConnectedLayerForwardOnly(net.get(), c.nin, c.nout, act));
                // The storage is allocated after the append, because its size depends on the
                // layers in the network, and before forwardOf, which writes the input into it.
                vekNetworkAllocateSharedBuffers(net.get());
                return forwardOf(net.get(), vekFullyConnectedForward, W, bias, x);
            });
        };
        for (const Activation &a : kActivations) {
            std::vector<float> expected(product.size());
            // The entries run sample by sample in rows of nout values, so the remainder picks the
            // bias of the output: with nout = 40, entry 85 is output 5 of sample 2.
            for (std::size_t i = 0; i < product.size(); i++) expected[i] = a.called(product[i] + bias[i % c.nout]);
            const std::vector<float> one = checkedForward(forward, a, what + ", " + a.name);
            if (c.mb > 1) {
                EXPECT_EQ(one, expected) << what << ", " << a.name;
            } else {
                expectWithinScale(one, expected, scale, 1e-6, what + ", " + a.name);
            }
        }
    }
}

float viaPointerReluDeriv(float y) { return vekReluDeriv(y); }
float viaPointerLeakyReluDeriv(float y) { return vekLeakyReluDeriv(y); }
float viaPointerNoActDeriv(float y) { return vekNoActDeriv(y); }

TEST(FullyConnected, BackwardWithTheDerivativeInlineEqualsItCalled) {
    // The derivatives the layer recognises (the identity's is skipped, the rectifiers' run inline)
    // against the same functions behind other addresses, called through the pointer; at 1 and 4
    // threads. Outputs with zeros and negatives reach every branch of the rectifiers.
    const int mb = 3, nin = 20, nout = 17;
    const std::vector<float> W = randomValues(static_cast<long>(nout) * nin, 21);
    const std::vector<float> x = randomValues(static_cast<long>(mb) * nin, 22);
    std::vector<float> out = randomValues(static_cast<long>(mb) * nout, 23);
    // A normal draw is practically never exactly 0, so zeros are planted at every fifth output to
    // test the point where the rectifiers change slope.
    for (std::size_t i = 0; i < out.size(); i += 5) out[i] = 0.0f;
    const std::vector<float> grad = randomValues(static_cast<long>(mb) * nout, 24);
    const struct {
        const char *name;
        vekActivationFunction inlined, called;
    } derivatives[] = {{"relu", vekReluDeriv, viaPointerReluDeriv},
                       {"leaky relu", vekLeakyReluDeriv, viaPointerLeakyReluDeriv},
                       {"none", vekNoActDeriv, viaPointerNoActDeriv},
                       {"sigmoid", vekSigmDeriv, vekSigmDeriv}};
    for (const auto &d : derivatives) {
        const auto backward = [&](vekActivationFunction deriv, int threads) {
            return withThreads(threads, [&] {
                Net net(vekCreateNeuralNetwork(1, mb));
                vekAppendLayer(net.get(), vekFullyConnectedLayer(net.get(), nin, nout, vekNoAct, deriv));
                vekNeuralLayer *L = net->layers[0];
                fill(L->weight, W);
                fill(L->data, x);
                fill(L->out, out);
                fill(L->outError, grad);
                vekFullyConnectedBackward(net.get(), 0);
                // outError is both read and overwritten: it goes in as grad and comes back
                // multiplied by the derivative at each output, which the check on one[0] relies
                // on.
                return std::vector<std::vector<float>>{values(L->outError), values(L->weightUpdate),
                                                       values(L->biasUpdate), values(L->error)};
            });
        };
        // The run that calls the derivative through the pointer on one thread is the reference.
        // Its scaled gradient is checked against the formula itself, while the weight, bias and
        // input errors are only compared between the runs.
        const auto one = backward(d.called, 1);
        std::vector<float> scaled(grad.size());
        for (std::size_t i = 0; i < grad.size(); i++) scaled[i] = grad[i] * d.called(out[i]);
        EXPECT_EQ(one[0], scaled) << d.name;
        EXPECT_EQ(backward(d.inlined, 1), one) << d.name;
        EXPECT_EQ(backward(d.inlined, 4), one) << d.name;
    }
}

TEST(FullyConnected, LargeLayerOnTheTeamDoesNotDependOnTheThreads) {
    // A minibatch layer whose three products (forward, weight gradient, back-propagated error) are
    // large enough for the team, with odd sides: at 1, 3 and 4 threads each output has the same
    // bits, within rounding of the exact products (and the bias added after the forward one).
    const int mb = 160, nin = 1031, nout = 830;
    // The product takes 160 * 1031 * 830 = 136,916,800 multiplications. If kTeamProduct rose above
    // that, the test would still pass without reaching the path it is meant for, so it stops here
    // instead.
    ASSERT_GE(static_cast<long long>(mb) * nin * nout, vek::detail::kTeamProduct);
    const std::vector<float> W = randomValues(static_cast<long>(nout) * nin, 31);
    const std::vector<float> x = randomValues(static_cast<long>(mb) * nin, 32);
    const std::vector<float> bias = randomValues(nout, 33);
    const std::vector<float> grad = randomValues(static_cast<long>(mb) * nout, 34);
    std::vector<float> biasRows(static_cast<std::size_t>(mb) * nout);
    for (std::size_t i = 0; i < biasRows.size(); i++) biasRows[i] = bias[i % nout];
    std::vector<std::vector<float>> first;
    for (int threads : {1, 3, 4}) {
        const auto got = withThreads(threads, [&] {
            Net net(vekCreateNeuralNetwork(1, mb));
            vekAppendLayer(net.get(), vekFullyConnectedLayer(net.get(), nin, nout, vekNoAct, vekNoActDeriv));
            vekNeuralLayer *L = net->layers[0];
            // With the identity as activation the output is the bare product plus the bias, and
            // its derivative of 1 leaves grad unchanged. That is why the three results can be set
            // against plain matrix products.
            const std::vector<float> forward = forwardOf(net.get(), vekFullyConnectedForward, W, bias, x);
            fill(L->outError, grad);
            vekFullyConnectedBackward(net.get(), 0);
            return std::vector<std::vector<float>>{forward, values(L->weightUpdate), values(L->error)};
        });
        // Only the run with 1 thread is measured against the reference products. The runs with 3
        // and 4 threads must equal it, so its bounds hold for them too.
        if (first.empty()) {
            first = got;
            // The sums may be split into up to 8 ranges whose partial results are added afterwards.
            const ProductReference out =
                referenceProduct(false, true, mb, nout, nin, x.data(), nin, W.data(), nin);
            // The transposed gradient (nout x mb) times the samples (mb x nin) gives one value per
            // weight, summed over the minibatch. It is not divided by the minibatch size here;
            // that happens in the update step.
            const ProductReference gW =
                referenceProduct(true, false, nout, nin, mb, grad.data(), nout, x.data(), nin);
            const ProductReference err =
                referenceProduct(false, false, mb, nin, nout, grad.data(), nout, W.data(), nin);
            const double forward =
                worstRoundingRatio(out, mb, nout, 1.0f, 1.0f, biasRows.data(), got[0].data(), nout, 10);
            EXPECT_LE(forward, 1.0) << "forward";
            EXPECT_LE(worstRoundingRatio(gW, nout, nin, 1.0f, 0.0f, nullptr, got[1].data(), nin, 10), 1.0)
                << "weight gradient";
            EXPECT_LE(worstRoundingRatio(err, mb, nin, 1.0f, 0.0f, nullptr, got[2].data(), nin, 10), 1.0)
                << "error";
        } else {
            EXPECT_TRUE(got[0] == first[0]) << "forward at " << threads << " threads";
            EXPECT_TRUE(got[1] == first[1]) << "weight gradient at " << threads << " threads";
            EXPECT_TRUE(got[2] == first[2]) << "error at " << threads << " threads";
        }
    }
}

TEST(FullyConnected, UpdateStepScalesByTheMinibatch) {
    Net net = withLayer(4, [](vekNeuralNetwork *n) {
        return vekFullyConnectedLayer(n, 1, 1, vekNoAct, vekNoActDeriv);
    });
    vekNeuralLayer *L = net->layers[0];
    fill(L->weight, {0.0f});
    fill(L->bias, {0.0f});
    fill(L->weightUpdate, {-4.0f});
    fill(L->biasUpdate, {2.0f});
    vekFullyConnectedUpdate(net.get(), 0);
    // The update is scaled by learnRate / miniBatch and subtracted: the bias becomes 0 - 0.1 * 2 /
    // 4 = -0.05 and the weight 0 + 0.1 * 4 / 4 = 0.1.
    EXPECT_EQ(L->bias->val[0], -0.05f);
    EXPECT_EQ(L->weight->val[0], 0.1f);

    // Weight decay shrinks the weights: w (1 - lr wd) per step without a gradient.
    net->weightDecay = 0.01f;
    fill(L->weight, {1.0f});
    // The gradient is set to zero before every step, so only the decay acts: each step multiplies
    // the weight by 1 - 0.1 * 0.01 = 0.999, which leaves about 0.905 after 100 steps. The
    // tolerance leaves room for the rounding that builds up.
    for (int step = 0; step < 100; step++) {
        fill(L->weightUpdate, {0.0f});
        vekConvolutionUpdate(net.get(), 0);
    }
    EXPECT_NEAR(L->weight->val[0], std::pow(1.0 - 0.1 * 0.01, 100), 1e-5);
}

TEST(SquaredLoss, ErrorIsTheDifferenceAndLossHalfItsSquare) {
    Net net = withLayer(2, [](vekNeuralNetwork *n) { return vekSquaredLossLayer(n, 3); });
    vekNeuralLayer *L = net->layers[0];
    net->label = vekCreateTensor(2, 2, 3);
    fill(net->label, {1, 0, 0, 0, 1, 0});
    fill(L->data, {1, 0, 0, 0, 1, 0});
    vekLossBackward(net.get(), 0);
    EXPECT_EQ(net->loss, 0.0f);
    EXPECT_EQ(values(L->error), std::vector<float>(6, 0.0f));
    // The error is data minus label, and its nonzero entries -0.5, 1 and -2 give half squares of
    // 0.125, 0.5 and 2. The loss is their sum over both samples, 2.625, not an average.
    fill(L->data, {0.5f, 0, 1, 0, 1, -2});
    vekLossBackward(net.get(), 0);
    EXPECT_EQ(values(L->error), (std::vector<float>{-0.5f, 0, 1, 0, 0, -2}));
    EXPECT_EQ(net->loss, 0.125f + 0.5f + 2.0f);

    vekDestroyTensor(&net->label);
    EXPECT_EQ(fatalOf([&] { vekLossBackward(net.get(), 0); }), "vekLossBackward: Label tensor is NULL");
}

TEST(DiscriminantLoss, SamplesAtTheirClassMeansAddNothing) {
    vekNeuralLayer *L = vekDiscriminantLossLayer(4, 2);
    EXPECT_EQ(L->noutput, 1);
    EXPECT_EQ(L->type, 0);
    EXPECT_EQ(L->error, nullptr);
    Net net(vekCreateNeuralNetwork(1, 4));
    vekAppendLayer(net.get(), L);
    net->label = vekCreateTensor(2, 4, 2);
    // Each label row marks one class, so samples 0 and 1 belong to class 0 and samples 2 and 3 to
    // class 1. The two samples of a pair are equal, so each sits on its class mean and there is no
    // spread within a class.
    fill(net->label, {1, 0, 1, 0, 0, 1, 0, 1});
    fill(L->data, {3, -1, 3, -1, 7, 2, 7, 2});
    vekDiscriminantLossBackward(net.get(), 0);
    EXPECT_EQ(net->loss, 0.0f);

    // Spread within a class raises the loss; a sample without a class is left out, not misread.
    fill(L->data, {2, -1, 4, -1, 7, 2, 7, 2});
    vekDiscriminantLossBackward(net.get(), 0);
    const float spread = net->loss;
    EXPECT_GT(spread, 0.0f);
    EXPECT_TRUE(std::isfinite(spread));
    fill(net->label, {1, 0, 1, 0, 0, 1, 0, 0});
    std::string out = stdoutOf([&] { vekDiscriminantLossBackward(net.get(), 0); });
    EXPECT_TRUE(std::isfinite(net->loss));
    EXPECT_EQ(out, "");
    // A class with no sample in the minibatch is announced and skipped.
    fill(net->label, {1, 0, 1, 0, 1, 0, 1, 0});
    out = stdoutOf([&] { vekDiscriminantLossBackward(net.get(), 0); });
    EXPECT_NE(out.find("Empty class"), std::string::npos);
    EXPECT_TRUE(std::isfinite(net->loss));
}

TEST(ForwardOnlyLayers, RefuseBackwardUpdateAndDerivative) {
    Net net(vekCreateNeuralNetwork(3, 2));
    vekAppendLayer(net.get(), vekConvolutionLayer2DForwardOnly(net.get(), 6, 6, 2, 3, 3, 1, 1, 4, 1, vekRelu));
    vekAppendLayer(net.get(), vekMaxPoolingLayer2DForwardOnly(net.get(), 4, 6, 6, 2, 2));
    vekAppendLayer(net.get(), vekFullyConnectedLayerForwardOnly(net.get(), 36, 5, vekRelu));
    vekNeuralLayer *conv = net->layers[0];
    EXPECT_TRUE(conv->isSharedBuffer);
    EXPECT_EQ(conv->buffer, nullptr);
    EXPECT_EQ(conv->weightUpdate, nullptr);
    // The scratch has two parts for the whole minibatch: the patch matrices, 2 channels * 9 window
    // values * 36 positions * 2 samples = 1296 floats, and the outputs, 4 kernels * 36 * 2 = 288.
    // Together that is 1584 floats.
    EXPECT_EQ(conv->bufferSize, static_cast<long>(sizeof(float)) * (2 * 9 * 36 * 2 + 4 * 36 * 2));
    EXPECT_EQ(net->layers[1]->bufferSize, static_cast<long>(sizeof(int)) * 6 * 6 * 2 * 2 * 4);
    EXPECT_EQ(net->layers[1]->forward, vekMaxPoolingForwardNoMask);
    EXPECT_EQ(fatalOf([&] { conv->backward(net.get(), 0); }),
              "vekForbiddenBackward: Layer 0 does not allow Backward operation.");
    EXPECT_EQ(fatalOf([&] { net->layers[2]->update(net.get(), 2); }),
              "vekForbiddenUpdate: Layer 2 does not allow Update operation.");
    EXPECT_EQ(fatalOf([&] { conv->actDeriv(1.0f); }),
              "vekForbiddenDeriv: Layer does not allow derivative computation.");
    EXPECT_EQ(fatalOf([&] { net->layers[1]->backward(net.get(), 1); }),
              "vekForbiddenBackward: Layer 1 does not allow Backward operation.");
    // Without the network's shared storage there is nothing to read.
    EXPECT_EQ(fatalOf([&] { vekFullyConnectedForward(net.get(), 2); }),
              "vekFullyConnectedForward: The data tensor of layer 2 has no storage");
}

TEST(PatchTransforms, OptimizedAndBatchFormsEqualThePlainOne) {
    struct Case {
        int channels, height, width, k, stride, pad;
    } cases[] = {
        {1, 3, 3, 3, 1, 1}, {2, 5, 7, 3, 1, 0}, {3, 6, 5, 2, 2, 1}, {1, 9, 4, 3, 2, 2},
        {2, 8, 8, 5, 3, 2}, {1, 4, 4, 1, 1, 0}, {2, 7, 6, 4, 1, 3}, {1, 2, 2, 3, 2, 1},
    };
    for (const Case &c : cases) {
        // The integer division drops a last window that does not fit: height 6 and width 5 with
        // window 2, stride 2 and padding 1 give 6 / 2 + 1 = 4 rows and 5 / 2 + 1 = 3 columns. In
        // the last case a window of 3 fits a 2 x 2 image only through its padding.
        const int hcol = (c.height + 2 * c.pad - c.k) / c.stride + 1, wcol = (c.width + 2 * c.pad - c.k) / c.stride + 1;
        const long rows = static_cast<long>(c.channels) * c.k * c.k, cols = static_cast<long>(hcol) * wcol;
        const std::vector<float> im = randomValues(static_cast<long>(c.channels) * c.height * c.width, 7);
        // The value -1 marks entries that were not written. If both forms skipped the same entry
        // they would still be equal, but the offset check at the end of the loop compares plain
        // with a pixel or 0 and would catch it.
        std::vector<float> plain(static_cast<std::size_t>(rows * cols), -1.0f), fast(plain);
        EXPECT_EQ(vekImg2Col(im.data(), c.channels, c.height, c.width, c.k, c.stride, c.pad, plain.data()),
                  rows * cols);
        EXPECT_EQ(vekImg2ColOptimized(im.data(), c.channels, c.height, c.width, c.k, c.stride, c.pad, fast.data()),
                  rows * cols);
        EXPECT_EQ(fast, plain) << c.height << "x" << c.width << " k" << c.k << " s" << c.stride << " p" << c.pad;

        // The same sample as sample 1 of a minibatch of 3: its columns, and no others.
        std::vector<float> batch(static_cast<std::size_t>(rows * cols * 3), -7.0f);
        vekImg2ColOptimizedBatch(im.data(), c.channels, c.height, c.width, c.k, c.stride, c.pad, 3, 1, batch.data());
        for (long r = 0; r < rows; r++) {
            for (long q = 0; q < 3 * cols; q++) {
                // A row of the minibatch matrix is 3 * cols long and sample 1 owns the middle
                // third. The -7 on both sides shows that the columns of samples 0 and 2 were left
                // alone.
                const float expected = (q >= cols && q < 2 * cols) ? plain[r * cols + q - cols] : -7.0f;
                ASSERT_EQ(batch[r * 3 * cols + q], expected);
            }
        }

        // A band of output rows [a0, a1) is the plain matrix's columns of those rows.
        const vek::detail::PatchGeometry g =
            vek::detail::patchGeometry(c.channels, c.height, c.width, c.k, c.stride, c.pad);
        for (int a0 = 0; a0 < hcol; a0 += 2) {
            const int a1 = std::min(a0 + 2, hcol);
            const long bandCols = static_cast<long>(a1 - a0) * wcol;
            std::vector<float> band(static_cast<std::size_t>(rows * bandCols), -3.0f);
            // The band is a matrix of its own, with rows of bandCols values and its first column
            // at 0, while the same columns begin at a0 * wcol in the plain matrix. An odd number
            // of output rows leaves a short last band: hcol = 3 gives [0, 2) and [2, 3).
            vek::detail::img2colRuns(im.data(), g, band.data(), bandCols, 0, a0, a1);
            for (long r = 0; r < rows; r++) {
                for (long q = 0; q < bandCols; q++) {
                    ASSERT_EQ(band[r * bandCols + q], plain[r * cols + a0 * wcol + q]) << "band from row " << a0;
                }
            }
        }

        // Offsets point at the values the plain transform read.
        std::vector<int> idx(static_cast<std::size_t>(rows * cols));
        EXPECT_EQ(vekImg2ColIdx(c.channels, c.height, c.width, c.k, c.stride, c.pad, idx.data()), rows * cols);
        for (std::size_t e = 0; e < idx.size(); e++) ASSERT_EQ(idx[e] < 0 ? 0.0f : im[idx[e]], plain[e]);
    }
}

TEST(PatchTransforms, PaddedThreeByThreeAndWindowCoverage) {
    const std::vector<float> im = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> col(81, -1.0f);
    EXPECT_EQ(vekImg2Col(im.data(), 1, 3, 3, 3, 1, 1, col.data()), 81);
    // Row (i, j) holds, for each output (a, b), the pixel (a + i - 1, b + j - 1) or 0 outside.
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            for (int a = 0; a < 3; a++) {
                for (int b = 0; b < 3; b++) {
                    // Taking 1 off undoes the padding. For i = j = a = b = 0 this is pixel (-1,
                    // -1), outside and therefore 0, while the row for i = j = 1 is the image
                    // itself.
                    const int r = a + i - 1, s = b + j - 1;
                    const float expected = (r < 0 || r > 2 || s < 0 || s > 2) ? 0.0f : im[r * 3 + s];
                    ASSERT_EQ(col[(i * 3 + j) * 9 + a * 3 + b], expected);
                }
            }
        }
    }
    std::vector<float> fast(81);
    vekImg2ColOptimized(im.data(), 1, 3, 3, 3, 1, 1, fast.data());
    EXPECT_EQ(fast, col);
    // Row and column count from the padded edge, so 1 is taken off each. (0, 2) is row -1 and
    // reads 0; (1, 2) is row 0, column 1 and reads 2; (4, 1) is row 3, below the image, and its
    // offset is -1.
    EXPECT_EQ(vekImg2ColGetPixel(im.data(), 3, 3, 1, 0, 2, 0, 1), 0.0f);
    EXPECT_EQ(vekImg2ColGetPixel(im.data(), 3, 3, 1, 1, 2, 0, 1), 2.0f);
    EXPECT_EQ(vekImg2ColGetIdx(3, 3, 1, 4, 1, 0, 1), -1);

    // Adding the patch matrix of ones back counts the windows over each pixel.
    const std::vector<float> ones(9 * 9, 1.0f);
    std::vector<float> small(9, 0.0f), large(25, 0.0f);
    // A 3 x 3 image has a single window, so each pixel is counted once. The 5 x 5 image has nine
    // windows: all of them cover the centre, two cover pixel 1 and one covers the corner.
    vekCol2Img(ones.data(), 1, 3, 3, 3, 1, 0, small.data());
    EXPECT_EQ(small, std::vector<float>(9, 1.0f));
    vekCol2Img(ones.data(), 1, 5, 5, 3, 1, 0, large.data());
    EXPECT_EQ(large[12], 9.0f);
    EXPECT_EQ(large[0], 1.0f);
    EXPECT_EQ(large[1], 2.0f);
    // The setter adds to the pixel and does not replace it: (1, 1) less the padding is pixel 0,
    // which goes from 1 to 3.5. The second position, (4, 0), lies outside the image.
    vekCol2ImgSetPixel(2.5f, small.data(), 3, 3, 1, 1, 1, 0, 1);
    vekCol2ImgSetPixel(2.5f, small.data(), 3, 3, 1, 4, 0, 0, 1);
    EXPECT_EQ(small[0], 3.5f);
    EXPECT_EQ(fatalOf([] { vekImg2Col(nullptr, 1, 3, 3, 3, 0, 0, nullptr); }),
              "vekImg2Col: Invalid patch geometry: 1 channels of 3 x 3, window 3, stride 0, pad 0");
}

TEST(Convolution, ConstructionShapesAndRefusals) {
    Net net(vekCreateNeuralNetwork(1, 2));
    vekNeuralLayer *L = vekConvolutionLayer2D(net.get(), 7, 5, 3, 3, 3, 2, 2, 4, 1, vekRelu, vekReluDeriv);
    vekAppendLayer(net.get(), L);
    EXPECT_EQ(L->type, VEK_CONV_LAYER);
    // Each side has (size + 2 * pad - kernel) / stride + 1 positions: (7 + 2 - 3) / 2 + 1 = 4 and
    // (5 + 2 - 3) / 2 + 1 = 3.
    EXPECT_EQ(L->xout, 4);
    EXPECT_EQ(L->yout, 3);
    EXPECT_EQ(L->noutput, 4);
    EXPECT_EQ(L->out->dimension[1], 4);
    EXPECT_EQ(L->weight->n, 4 * 3 * 3 * 3);
    EXPECT_EQ(values(L->bias), std::vector<float>(4, 0.0f));
    EXPECT_NE(L->weight->val[0], 0.0f);
    struct Bad {
        int xdata, ydata, kx, ky, sx, sy, pad;
        std::string fatal;
    } bad[] = {
        {7, 7, 3, 2, 1, 1, 0, "vekConvolutionLayer2D: Rectangular kernels (3 x 2) are not supported"},
        {7, 7, 3, 3, 1, 2, 0, "vekConvolutionLayer2D: Unequal strides (1, 2) are not supported"},
        {7, 7, 3, 3, 0, 0, 0,
         "vekConvolutionLayer2D: Sizes, channels, kernels, window and stride must be positive and padding "
         "non-negative"},
        {2, 7, 5, 5, 1, 1, 1, "vekConvolutionLayer2D: The 5 x 5 kernel does not fit the padded 4 x 9 plane"},
    };
    // Strides 0 and 0 are equal, so they are not refused as unequal but by the check for positive
    // values. In the last case padding 1 turns the 2 x 7 plane into 4 x 9, one value too narrow
    // for the 5 x 5 kernel.
    for (const Bad &b : bad) {
        EXPECT_EQ(fatalOf([&] {
                      vekNeuralLayer *c = vekConvolutionLayer2D(net.get(), b.xdata, b.ydata, 1, b.kx, b.ky, b.sx, b.sy,
                                                                2, b.pad, vekRelu, vekReluDeriv);
                      vekDestroyNeuralLayer(&c);
                  }),
                  b.fatal);
    }
}

TEST(Convolution, RepeatedSamplesGiveRepeatedOutputsAndSummedGradients) {
    const int nin = 2, X = 6, Y = 5, nk = 3;
    const std::vector<float> sample = randomValues(nin * X * Y, 3);
    const std::vector<float> grad = randomValues(nk * 4 * 3, 4);
    Net one(vekCreateNeuralNetwork(1, 1)), three(vekCreateNeuralNetwork(1, 3));
    vekAppendLayer(one.get(), vekConvolutionLayer2D(one.get(), X, Y, nin, 3, 3, 1, 1, nk, 0, vekLeakyRelu,
                                                    vekLeakyReluDeriv));
    vekAppendLayer(three.get(), vekConvolutionLayer2D(three.get(), X, Y, nin, 3, 3, 1, 1, nk, 0, vekLeakyRelu,
                                                      vekLeakyReluDeriv));
    vekNeuralLayer *a = one->layers[0], *b = three->layers[0];
    // Each layer starts with its own weights, so those of the single-sample layer are copied over.
    // Without this the two outputs could not be compared.
    std::copy(a->weight->val, a->weight->val + a->weight->n, b->weight->val);
    fill(a->bias, {0.1f, -0.2f, 0.3f});
    fill(b->bias, {0.1f, -0.2f, 0.3f});
    for (int s = 0; s < 3; s++) std::copy(sample.begin(), sample.end(), b->data->val + s * sample.size());
    fill(a->data, sample);
    vekConvolutionForward(one.get(), 0);
    vekConvolutionForward(three.get(), 0);
    const long P = a->out->n;
    // The product's blocking decides the summation order of each column: equal up to rounding.
    for (int s = 0; s < 3; s++) {
        for (long i = 0; i < P; i++) {
            ASSERT_NEAR(b->out->val[s * P + i], a->out->val[i], 1e-5f * (1 + std::fabs(a->out->val[i])));
        }
    }
    fill(a->outError, grad);
    for (int s = 0; s < 3; s++) std::copy(grad.begin(), grad.end(), b->outError->val + s * P);
    vekConvolutionBackward(one.get(), 0);
    vekConvolutionBackward(three.get(), 0);
    // Weight and bias gradients are sums over the minibatch, so three equal samples give three
    // times the gradient of one. The input errors stay separate for each sample and are compared
    // without that factor.
    for (long i = 0; i < a->weightUpdate->n; i++) {
        const float once = a->weightUpdate->val[i];
        EXPECT_NEAR(b->weightUpdate->val[i], 3 * once, 1e-4f * (1 + std::fabs(once)));
    }
    for (int r = 0; r < nk; r++) EXPECT_NEAR(b->biasUpdate->val[r], 3 * a->biasUpdate->val[r], 1e-4f);
    for (int s = 0; s < 3; s++) {
        for (long i = 0; i < a->error->n; i++) ASSERT_NEAR(b->error->val[s * a->error->n + i], a->error->val[i], 1e-5f);
    }
}

TEST(Convolution, ForwardAgainstOneProductPerSampleWithTheActivationCalled) {
    // The reference: each sample's whole patch matrix times the weights in one product, then bias
    // and activation called through the pointer. The layer makes its output in bands of output rows,
    // whose products may sum in another order: within 1e-6 of the sum of the terms' magnitudes. The
    // inline activations give exactly the called ones, and the team's size changes nothing.
    struct Case {
        int mb, nin, side, nk, k, stride, pad;
        bool forwardOnly;
        const char *what;
    } cases[] = {
        {1, 3, 40, 8, 3, 1, 1, false, "one sample in many bands"},
        {3, 16, 40, 32, 3, 1, 1, false, "enough work to fan out"},
        {2, 5, 29, 7, 5, 2, 2, false, "strided and padded"},
        {4, 4, 12, 6, 3, 1, 0, true, "forward only, in the network's scratch"},
    };
    for (const Case &c : cases) {
        const int out = (c.side + 2 * c.pad - c.k) / c.stride + 1;
        // K is the number of values under one window and P the number of output positions, so the
        // patch matrix is K x P with one column per position. For side 29, window 5, stride 2 and
        // padding 2, out is (29 + 4 - 5) / 2 + 1 = 15 and P is 225.
        const long K = static_cast<long>(c.nin) * c.k * c.k, P = static_cast<long>(out) * out;
        const long sampleIn = static_cast<long>(c.nin) * c.side * c.side;
        const std::vector<float> data = randomValues(c.mb * sampleIn, 21), W = randomValues(c.nk * K, 22);
        const std::vector<float> bias = randomValues(c.nk, 23);
        std::vector<float> product(static_cast<std::size_t>(c.mb * c.nk * P));
        std::vector<double> scale(product.size());
        std::vector<float> M(static_cast<std::size_t>(K * P));
        for (int b = 0; b < c.mb; b++) {
            vekImg2ColOptimized(data.data() + b * sampleIn, c.nin, c.side, c.side, c.k, c.stride, c.pad, M.data());
            float *O = product.data() + b * c.nk * P;
            vek::detail::sgemm(false, false, c.nk, static_cast<int>(P), static_cast<int>(K), 1.0f, W.data(),
                               static_cast<int>(K), M.data(), static_cast<int>(P), 0.0f, O, static_cast<int>(P));
            for (int r = 0; r < c.nk; r++) {
                for (long p = 0; p < P; p++) {
                    double sum = std::fabs(bias[r]);
                    for (long e = 0; e < K; e++) sum += std::fabs(static_cast<double>(W[r * K + e]) * M[e * P + p]);
                    scale[(b * c.nk + r) * P + p] = sum;
                }
            }
        }
        const auto forward = [&](vekActivationFunction act, int threads) {
            return withThreads(threads, [&] {
                Net net(vekCreateNeuralNetwork(1, c.mb));
                vekAppendLayer(net.get(),
                               c.forwardOnly
                                   ? vekConvolutionLayer2DForwardOnly(net.get(), c.side, c.side, c.nin, c.k, c.k,
                                                                      c.stride, c.stride, c.nk, c.pad, act)
                                   : vekConvolutionLayer2D(net.get(), c.side, c.side, c.nin, c.k, c.k, c.stride,
                                                           c.stride, c.nk, c.pad, act, vekNoActDeriv));
                // A forward-only layer works in storage that the network provides, so this must
                // come before forwardOf fills its input. The derivative given to the other kind of
                // layer plays no part, since no backward pass runs here.
                if (c.forwardOnly) vekNetworkAllocateSharedBuffers(net.get());
                return forwardOf(net.get(), vekConvolutionForward, W, bias, data);
            });
        };
        for (const Activation &a : kActivations) {
            const std::string what = std::string(c.what) + ", " + a.name;
            std::vector<float> expected(product.size());
            for (std::size_t i = 0; i < product.size(); i++) {
                // Outputs are ordered by sample, kernel and position, so dividing by P numbers the
                // planes and the remainder gives the kernel. With P = 100 and 6 kernels, entry 750
                // is in plane 7, which is kernel 1 of sample 1.
                expected[i] = a.called(product[i] + bias[(i / static_cast<std::size_t>(P)) % c.nk]);
            }
            expectWithinScale(checkedForward(forward, a, what), expected, scale, 1e-6, what);
        }
    }
}

TEST(Convolution, BackwardNeedsUnpaddedWindows) {
    Net net(vekCreateNeuralNetwork(1, 2));
    vekAppendLayer(net.get(), vekConvolutionLayer2D(net.get(), 5, 5, 1, 3, 3, 1, 1, 2, 1, vekRelu, vekReluDeriv));
    // The forward pass runs first to show that it accepts padding; it is the backward pass that
    // refuses it. The other tests that call vekConvolutionBackward build their layers with padding
    // 0 for this reason.
    vekConvolutionForward(net.get(), 0);
    EXPECT_EQ(fatalOf([&] { vekConvolutionBackward(net.get(), 0); }),
              "vekConvolutionBackward: Something wrong is not right here");
}

TEST(MaxPooling, TiesChooseTheFirstElementAndTheBorderGetsNoError) {
    Net net = withLayer(1, [](vekNeuralNetwork *n) { return vekMaxPoolingLayer2D(n, 1, 5, 5, 2, 2); });
    vekNeuralLayer *L = net->layers[0];
    EXPECT_EQ(L->type, VEK_MAX_POOLING_LAYER);
    EXPECT_EQ(L->xout, 2);
    EXPECT_EQ(L->yout, 2);
    EXPECT_EQ(L->update, vekNoUpdate);
    fill(L->data, std::vector<float>(25, 4.0f));
    vekMaxPoolingForward(net.get(), 0);
    EXPECT_EQ(values(L->out), std::vector<float>(4, 4.0f));
    std::vector<float> mask(25, 0.0f);
    // With equal values each 2 x 2 window is a tie, and the mask marks its top left element: the
    // windows start at 0, 2, 10 and 12. A side has (5 - 2) / 2 + 1 = 2 windows, so row 4 and
    // column 4 are left over and stay 0.
    for (int p : {0, 2, 10, 12}) mask[static_cast<std::size_t>(p)] = 1.0f;
    EXPECT_EQ(values(L->mask), mask);

    std::vector<float> data(25);
    // Values grow with the index, so the maximum moves to the bottom right of each window: 0, 1, 5
    // and 6 give 6. The errors must follow these new positions, which means that the choices of
    // the earlier forward pass may not linger.
    for (int i = 0; i < 25; i++) data[static_cast<std::size_t>(i)] = static_cast<float>(i);
    fill(L->data, data);
    vekMaxPoolingForward(net.get(), 0);
    EXPECT_EQ(values(L->out), (std::vector<float>{6, 8, 16, 18}));
    fill(L->outError, {1, 2, 3, 4});
    vekMaxPoolingBackward(net.get(), 0);
    std::vector<float> error(25, 0.0f);
    error[6] = 1;
    error[8] = 2;
    error[16] = 3;
    error[18] = 4;
    EXPECT_EQ(values(L->error), error); // row 4 and column 4 are never visited
}

TEST(MaxPooling, OverlappingWindowsSumTheirErrorAtASharedMaximum) {
    // 3 x 3 windows every 2 values on a 5 x 5 plane: the centre is the largest value of all four.
    Net net = withLayer(1, [](vekNeuralNetwork *n) { return vekMaxPoolingLayer2D(n, 1, 5, 5, 3, 2); });
    vekNeuralLayer *L = net->layers[0];
    std::vector<float> data(25, 0.0f);
    // Position 12 is the last corner of the window that starts at 0, the first of the one at 12,
    // and lies in the other two as well. It therefore collects 1 + 2 + 3 + 4 = 10; a backward pass
    // that assigned where it should add would keep just one of these.
    data[12] = 9.0f;
    fill(L->data, data);
    vekMaxPoolingForward(net.get(), 0);
    EXPECT_EQ(values(L->out), std::vector<float>(4, 9.0f));
    fill(L->outError, {1, 2, 3, 4});
    vekMaxPoolingBackward(net.get(), 0);
    std::vector<float> error(25, 0.0f);
    error[12] = 10.0f;
    EXPECT_EQ(values(L->error), error);
    EXPECT_EQ(fatalOf([&] { vekMaxPoolingLayer2D(net.get(), 1, 5, 5, 6, 1); }),
              "vekMaxPoolingLayer2D: The 6 x 6 window does not fit the 5 x 5 plane");
}

TEST(DirectConvolutions, RefuseOutputsWithoutRoom) {
    // The correlation turns one channel into two and needs two 3 x 3 planes, but small has only
    // two rows in each. The convolution then uses the same kernels the other way round: small
    // supplies two channels, one comes out, and tiny is a row short of the 2 x 3 plane.
    vekTensor *data = vekCreateTensor(4, 1, 1, 5, 5), *kernel = vekCreateTensor(4, 2, 1, 3, 3);
    vekTensor *small = vekCreateTensor(4, 1, 2, 2, 3), *tiny = vekCreateTensor(4, 1, 1, 1, 3);
    EXPECT_EQ(fatalOf([&] { vekNeuralCorrelation(data, kernel, 1, 1, small); }),
              "vekNeuralCorrelation: The output (1, 2, 2, 3) has no room for (1, 2, 3, 3) values");
    EXPECT_EQ(fatalOf([&] { vekNeuralConvolution(small, kernel, 1, 1, tiny); }),
              "vekNeuralConvolution: The output (1, 1, 1, 3) has no room for (1, 1, 2, 3) values");
    for (vekTensor *T : {data, kernel, small, tiny}) vekDestroyTensor(&T);
}

TEST(ParallelLoops, ResultsDoNotDependOnTheThreadCount) {
    // Large enough for the convolution's and the pooling's loops to fan out.
    const int mb = 20, nin = 8, X = 64, Y = 64, nk = 4;
    const std::vector<float> data = randomValues(static_cast<long>(mb) * nin * X * Y, 5);
    struct Result {
        std::vector<float> out, error, weightUpdate, biasUpdate, pooled, pooledError;
    };
    const auto run = [&](int threads) {
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        Net net(vekCreateNeuralNetwork(2, mb));
        // Seeding before the layers are made gives both runs the same initial weights. Without it
        // the results would differ for a reason that has nothing to do with the threads.
        vekRandomSeed(3);
        vekAppendLayer(net.get(),
                       vekConvolutionLayer2D(net.get(), X, Y, nin, 3, 3, 1, 1, nk, 0, vekTanh, vekTanhDeriv));
        vekAppendLayer(net.get(), vekMaxPoolingLayer2D(net.get(), nin, X, Y, 2, 2));
        vekNeuralLayer *conv = net->layers[0], *pool = net->layers[1];
        fill(conv->data, data);
        fill(pool->data, data);
        vekConvolutionForward(net.get(), 0);
        // The output itself serves as the gradient, so a difference between thread counts in the
        // forward pass would also show up in the backward results. The copy has to sit between the
        // two calls.
        std::copy(conv->out->val, conv->out->val + conv->out->n, conv->outError->val);
        vekConvolutionBackward(net.get(), 0);
        vekMaxPoolingForward(net.get(), 1);
        std::copy(pool->out->val, pool->out->val + pool->out->n, pool->outError->val);
        vekMaxPoolingBackward(net.get(), 1);
        omp_set_num_threads(saved);
        return Result{values(conv->out), values(conv->error), values(conv->weightUpdate), values(conv->biasUpdate),
                      values(pool->out), values(pool->error)};
    };
    // The comparisons below allow no tolerance, so the way the work is divided among threads must
    // not change the order in which a value's terms are summed.
    const Result one = run(1), four = run(4);
    EXPECT_EQ(one.out, four.out);
    EXPECT_EQ(one.error, four.error);
    EXPECT_EQ(one.weightUpdate, four.weightUpdate);
    EXPECT_EQ(one.biasUpdate, four.biasUpdate);
    EXPECT_EQ(one.pooled, four.pooled);
    EXPECT_EQ(one.pooledError, four.pooledError);
}

} // namespace deep_learning
