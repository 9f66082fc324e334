// Connected components, distance transforms and Otsu's threshold on the sizes they are meant for:
// - labelling a binary image of random blobs, 2048 x 2048 (8-adjacency) and 512 x 512 x 512
//   (26-adjacency), with the same-value and the non-zero labellers;
// - the exterior squared Euclidean distance transform of such blobs, 2048 x 2048 and
//   256 x 256 x 256, with the default relations;
// - the geodesic step count inside the blobs of a 2048 x 2048 image;
// - Otsu's threshold of a 16-bit 2048 x 2048 image (linear in voxels and levels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "vekImage.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"
#include "vekSegmentation.h"
#include "vekSet.h"

namespace {

// Balls of radius 1 to 6 at random centres until about `cover` of the domain is drawn (overlaps
// merge them into blobs of all sizes).
vekImage *blobs(int xs, int ys, int zs, double cover) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    std::mt19937 rng(11);
    const double ball = zs == 1 ? 3.14159 * 3.5 * 3.5 : 4.19 * 3.5 * 3.5 * 3.5;
    const long nballs = static_cast<long>(cover * img->n / ball);
    for (long b = 0; b < nballs; b++) {
        const int cx = static_cast<int>(rng() % xs), cy = static_cast<int>(rng() % ys),
                  cz = static_cast<int>(rng() % zs), r = 1 + static_cast<int>(rng() % 6);
        for (int z = std::max(0, cz - r); z <= std::min(zs - 1, cz + r); z++) {
            for (int y = std::max(0, cy - r); y <= std::min(ys - 1, cy + r); y++) {
                for (int x = std::max(0, cx - r); x <= std::min(xs - 1, cx + r); x++) {
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) {
                        img->val[x + img->tby[y] + img->tbz[z]] = 1;
                    }
                }
            }
        }
    }
    return img;
}

template <typename Label>
void labelling(benchmark::State &state, int xs, int ys, int zs, Label label) {
    vekImage *bin = blobs(xs, ys, zs, 0.35);
    for (auto _ : state) {
        vekImage *out = label(bin);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * bin->n);
    vekDestroyImage(&bin);
}

void BM_FastLabelComp2D(benchmark::State &state) {
    labelling(state, 2048, 2048, 1, [](const vekImage *b) { return vekFastLabelComp(b, nullptr); });
}
BENCHMARK(BM_FastLabelComp2D)->Unit(benchmark::kMillisecond);

void BM_LabelComp2D(benchmark::State &state) {
    labelling(state, 2048, 2048, 1, [](const vekImage *b) { return vekLabelComp(b, nullptr); });
}
BENCHMARK(BM_LabelComp2D)->Unit(benchmark::kMillisecond);

void BM_FastLabelComp3D(benchmark::State &state) {
    labelling(state, 512, 512, 512, [](const vekImage *b) { return vekFastLabelComp(b, nullptr); });
}
BENCHMARK(BM_FastLabelComp3D)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LabelComp3D(benchmark::State &state) {
    labelling(state, 512, 512, 512, [](const vekImage *b) { return vekLabelComp(b, nullptr); });
}
BENCHMARK(BM_LabelComp3D)->Unit(benchmark::kMillisecond)->Iterations(3);

void distance(benchmark::State &state, int xs, int ys, int zs) {
    vekImage *bin = blobs(xs, ys, zs, 0.2);
    for (auto _ : state) {
        vekImage *out = vekEuclDistTrans(bin, nullptr, VEK_EXTERIOR, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * bin->n);
    vekDestroyImage(&bin);
}

void BM_EuclDistTrans2D(benchmark::State &state) { distance(state, 2048, 2048, 1); }
BENCHMARK(BM_EuclDistTrans2D)->Unit(benchmark::kMillisecond);

void BM_EuclDistTrans3D(benchmark::State &state) { distance(state, 256, 256, 256); }
BENCHMARK(BM_EuclDistTrans3D)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GeodesicSteps2D(benchmark::State &state) {
    vekImage *mask = blobs(2048, 2048, 1, 0.6);
    vekSet *seeds = nullptr;
    for (int p = 0; p < mask->n; p += 40009) {
        if (mask->val[p] != 0) vekInsertSet(&seeds, p);
    }
    for (auto _ : state) {
        vekImage *out = vekGeodesicDistTransFromSet(mask, seeds, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * mask->n);
    vekDestroySet(&seeds);
    vekDestroyImage(&mask);
}
BENCHMARK(BM_GeodesicSteps2D)->Unit(benchmark::kMillisecond);

void BM_Otsu16Bit(benchmark::State &state) {
    vekImage *img = vekCreateImage(2048, 2048, 1);
    std::mt19937 rng(5);
    std::normal_distribution<double> dark(18000, 3000), bright(42000, 5000);
    for (int p = 0; p < img->n; p++) {
        img->val[p] = std::clamp(static_cast<int>(p % 3 ? dark(rng) : bright(rng)), 0, 65535);
    }
    for (auto _ : state) benchmark::DoNotOptimize(vekOtsu(img));
    state.SetItemsProcessed(state.iterations() * img->n);
    vekDestroyImage(&img);
}
BENCHMARK(BM_Otsu16Bit)->Unit(benchmark::kMillisecond);

} // namespace
