// Label-image operators on a 4096^2 label image holding 1e5 labels: relabelling to ranks, listing
// the labels, counting voxels per label and the boxes of every label. bench/labels_peer.py times
// the same inputs against scikit-image, NumPy and SciPy. Also the boxes of a set of label-image
// files, read on several threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vekDir.h"
#include "vekFileSet.h"
#include "vekImageFile.h"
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

// 16 scene files of 256 x 256 x 16 label images in a fresh directory under /tmp.
static void BM_vekAllMinBoundingBox(benchmark::State &state) {
    constexpr int kFiles = 16;
    char dir[] = "/tmp/vek-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    vekFileSet *set = vekCreateFileSet(kFiles);
    unsigned v = 12345u;
    for (int f = 0; f < kFiles; f++) {
        vekImage *img = vekCreateImage(256, 256, 16);
        for (int p = 0; p < img->n; p++) {
            v = v * 1664525u + 1013904223u;
            img->val[p] = (v >> 28) == 0 ? static_cast<int>((v >> 8) % 50) : 0;
        }
        const std::string path = std::string(dir) + "/labels" + std::to_string(f) + ".scn";
        vekWriteImageByExt(img, "%s", path.c_str());
        set->files[f] = vekCreateFile("%s", path.c_str());
        vekDestroyImage(&img);
    }
    for (auto _ : state) {
        vekVoxel *centres = nullptr;
        vekBoundingBox *boxes = vekAllMinBoundingBox(set, &centres);
        benchmark::DoNotOptimize(boxes);
        std::free(boxes);
        std::free(centres);
    }
    vekDestroyFileSet(&set);
    vekRemoveDir(dir);
}
BENCHMARK(BM_vekAllMinBoundingBox)->Unit(benchmark::kMillisecond)->UseRealTime();
