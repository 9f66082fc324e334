// Convolutional networks of kernel banks: building the index matrices of a 5 x 5 layer over
// 512^2 x 16 bands (linear in voxels, the memory of one patch matrix) and at sizes around it, and
// selecting 1000 patches of a 512^2 image (a candidate is taken on its hundredth draw). Neither
// has a peer: the first is timed for linearity, the second against its two-second goal.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vekCommon.h"
#include "vekDeepLearning.h"

namespace {

vekConvNetwork *network(int side, int bands, int k, int nkernels) {
    vekConvNetwork *net = vekCreateConvNetwork(1);
    net->input_xsize = net->input_ysize = side;
    net->input_zsize = 1;
    net->input_nbands = bands;
    net->k_bank_adj_param[0] = k;
    net->nkernels[0] = nkernels;
    net->stride[0] = 1;
    net->alpha[0] = 1.0f;
    net->activ_option[0] = 1;
    vekCreateRandomKernelBanks(net);
    vekCreateAdjRelAlongNetwork(net);
    return net;
}

} // namespace

static void BM_vekMImageIndexMatrices(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    vekConvNetwork *net = network(side, 16, 5, 8);
    for (auto _ : state) {
        vekMImageIndexMatrices(net);
        benchmark::DoNotOptimize(net->img_ind[0]->val);
    }
    state.counters["voxels"] = static_cast<double>(side) * side;
    state.counters["MB"] = static_cast<double>(net->img_ind[0]->n) * sizeof(float) / 1e6;
    vekDestroyConvNetwork(&net);
}
BENCHMARK(BM_vekMImageIndexMatrices)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

static void BM_vekSelectPatches(benchmark::State &state) {
    vekConvNetwork *net = network(512, 3, 5, 8);
    vekMImage *img = vekCreateMImage(512, 512, 1, 3);
    for (long i = 0; i < img->data->n; i++) img->data->val[i] = static_cast<float>(i % 251);
    for (auto _ : state) {
        vekRandomSeed(7);
        vekDataSet *Z = vekSelectPatches(img, net, 1000);
        benchmark::DoNotOptimize(Z->sample);
        vekDestroyDataSet(&Z);
    }
    vekDestroyMImage(&img);
    vekDestroyConvNetwork(&net);
}
BENCHMARK(BM_vekSelectPatches)->Unit(benchmark::kMillisecond)->Iterations(2);
