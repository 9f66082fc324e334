// Morphology on the sizes it is meant for, 2048 x 2048 and 256 x 256 x 256:
// - flat dilation by a disc (ball) of radius 5, and the morphological gradient;
// - reconstruction by erosion of the image raised by up to 40 (an h-closing-like marker);
// - hole filling of a binary image by the closing of basins from the image border (two values
//   take a path of their own), and the closing of basins of the grey relief;
// - binary closing by a radius of 5.
// The peer suite (bench/suite.py) times the dilation, the reconstruction and the hole filling in 2-D
// against scipy, scikit-image and OpenCV.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekMathMorph.h"

namespace {

struct ImageHolder {
    vekImage *img;
    explicit ImageHolder(vekImage *i) : img(i) {}
    ~ImageHolder() { vekDestroyImage(&img); }
};

// Uniform noise in [0, 255].
vekImage *noise(int xs, int ys, int zs) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(0, 255);
    for (int p = 0; p < img->n; p++) img->val[p] = d(rng);
    return img;
}

// A rolling relief in [0, 255] with a little noise: many basins and plateaus.
vekImage *relief(int xs, int ys, int zs) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> d(0, 7);
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++) {
                const double s = std::sin(0.05 * x) * std::cos(0.07 * y) * std::cos(0.03 * z + 0.5);
                img->val[x + img->tby[y] + img->tbz[z]] = static_cast<int>(120.0 * (1.0 + s)) + d(rng);
            }
        }
    }
    return img;
}

// Objects of the relief above a level: blobs with holes.
vekImage *blobs(int xs, int ys, int zs) {
    vekImage *img = relief(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = img->val[p] > 150 ? 1 : 0;
    return img;
}

vekAdjRel *disc(int zs, float r) { return zs == 1 ? vekCircular(r) : vekSpheric(r); }

void BM_Dilate(benchmark::State &state, int xs, int ys, int zs) {
    ImageHolder img(noise(xs, ys, zs));
    vekAdjRel *A = disc(zs, 5.0f);
    for (auto _ : state) {
        vekImage *out = vekDilate(img.img, A, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img.img->n);
    vekDestroyAdjRel(&A);
}
BENCHMARK_CAPTURE(BM_Dilate, 2D, 2048, 2048, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Dilate, 3D, 256, 256, 256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MorphGrad(benchmark::State &state, int xs, int ys, int zs) {
    ImageHolder img(noise(xs, ys, zs));
    vekAdjRel *A = disc(zs, 1.5f);
    for (auto _ : state) {
        vekImage *out = vekMorphGrad(img.img, A);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img.img->n);
    vekDestroyAdjRel(&A);
}
BENCHMARK_CAPTURE(BM_MorphGrad, 2D, 2048, 2048, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SuperiorRec(benchmark::State &state, int xs, int ys, int zs) {
    ImageHolder img(relief(xs, ys, zs));
    ImageHolder marker(vekCopyImage(img.img));
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> lift(0, 40);
    for (int p = 0; p < marker.img->n; p++) marker.img->val[p] += lift(rng);
    for (auto _ : state) {
        vekImage *out = vekSuperiorRec(img.img, marker.img, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img.img->n);
}
BENCHMARK_CAPTURE(BM_SuperiorRec, 2D, 2048, 2048, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SuperiorRec, 3D, 256, 256, 256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillHoles(benchmark::State &state, int xs, int ys, int zs) {
    ImageHolder img(blobs(xs, ys, zs));
    for (auto _ : state) {
        vekImage *out = vekCloseBasins(img.img, nullptr, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img.img->n);
}
BENCHMARK_CAPTURE(BM_FillHoles, 2D, 2048, 2048, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FillHoles, 3D, 256, 256, 256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloseBasins(benchmark::State &state, int xs, int ys, int zs) {
    ImageHolder img(relief(xs, ys, zs));
    for (auto _ : state) {
        vekImage *out = vekCloseBasins(img.img, nullptr, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img.img->n);
}
BENCHMARK_CAPTURE(BM_CloseBasins, 2D, 2048, 2048, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloseBin(benchmark::State &state, int xs, int ys, int zs) {
    ImageHolder img(blobs(xs, ys, zs));
    for (auto _ : state) {
        vekImage *out = vekCloseBin(img.img, 5.0f);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img.img->n);
}
BENCHMARK_CAPTURE(BM_CloseBin, 2D, 2048, 2048, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
