// Label-image operators on a 4096^2 label image holding 1e5 labels: relabelling to ranks, listing
// the labels, counting voxels per label and the boxes of every label. bench/labels_peer.py times
// the same inputs against scikit-image, NumPy and SciPy.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vekImageRegions.h"
#include "vekLabelImage.h"

namespace {

constexpr int kSide = 4096;
constexpr int kLabels = 100000;

// Labels 0..kLabels-1 spread over 0..8*kLabels, drawn by a fixed linear congruential sequence.
vekImage *labelImage() {
    vekImage *img = vekCreateImage(kSide, kSide, 1);
    unsigned v = 12345u;
    for (int p = 0; p < img->n; p++) {
        v = v * 1664525u + 1013904223u;
        img->val[p] = static_cast<int>((v >> 8) % kLabels) * 8;
    }
    return img;
}

} // namespace

static void BM_vekRelabelImage(benchmark::State &state) {
    vekImage *img = labelImage();
    for (auto _ : state) {
        vekImage *out = vekRelabelImage(img);
        benchmark::DoNotOptimize(out->val);
        vekDestroyImage(&out);
    }
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekRelabelImage)->Unit(benchmark::kMillisecond);

static void BM_vekGetObjectLabels(benchmark::State &state) {
    vekImage *img = labelImage();
    for (auto _ : state) {
        vekIntArray *labels = vekGetObjectLabels(img);
        benchmark::DoNotOptimize(labels->val);
        vekDestroyIntArray(&labels);
    }
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekGetObjectLabels)->Unit(benchmark::kMillisecond);

static void BM_vekCountLabelSpels(benchmark::State &state) {
    vekImage *img = labelImage();
    for (auto _ : state) {
        vekIntArray *counts = vekCountLabelSpels(img);
        benchmark::DoNotOptimize(counts->val);
        vekDestroyIntArray(&counts);
    }
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekCountLabelSpels)->Unit(benchmark::kMillisecond);

static void BM_vekMinLabelsBoundingBox(benchmark::State &state) {
    vekImage *img = labelImage();
    vekIntArray *labels = vekGetObjectLabels(img);
    for (auto _ : state) {
        vekBoundingBox *boxes = vekMinLabelsBoundingBox(img, labels, nullptr);
        benchmark::DoNotOptimize(boxes);
        std::free(boxes);
    }
    vekDestroyIntArray(&labels);
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekMinLabelsBoundingBox)->Unit(benchmark::kMillisecond);
