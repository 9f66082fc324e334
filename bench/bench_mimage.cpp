// Multiband images: colour conversion to Lab of a 4096^2 colour image, Gaussian smoothing and basins
// of a 2048^2 x 3 image, and the MIG and NumPy files of a 2048^2 x 64 image (1 GiB of values).
// bench/mimage_peer.py times the same operations against scikit-image, OpenCV, SciPy and numpy.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekMImage.h"

namespace {

// Times three in-memory operations on multiband images and the round trip through two file
// formats. Inputs come from a generator with a fixed start value, so runs see the same pixels, and
// they are built before the timed loop. Results are created and destroyed inside the loop, which
// makes allocation and release part of the measured time. The file benchmark chooses format and
// direction from its two arguments.
void fillMImage(vekMImage *img) {
    unsigned v = 12345u;
    for (long i = 0; i < img->data->n; i++) {
        v = v * 1664525u + 1013904223u;
        img->data->val[i] = static_cast<float>(v >> 24);
    }
}

// The process id in the name keeps two benchmark processes running at once from overwriting each
// other's file.
std::string scratchPath(const char *suffix) {
    return std::string("/tmp/vek-bench-mimage-") + std::to_string(getpid()) + suffix;
}

} // namespace

static void BM_vekImageToMImage_Lab(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    vekImage *img = vekCreateColorImage(side, side, 1, 8);
    unsigned v = 777u;
    for (int p = 0; p < img->n; p++) {
        v = v * 1664525u + 1013904223u;
        // Y falls in 16 to 235 (16 + 0..219) and Cb and Cr in 16 to 240, the nominal ranges of
        // 8-bit YCbCr. Different shifts of v feed the three channels so that they are not copies
        // of one another.
        img->val[p] = 16 + static_cast<int>((v >> 8) % 220);
        img->Cb[p] = static_cast<unsigned short>(16 + (v >> 16) % 225);
        img->Cr[p] = static_cast<unsigned short>(16 + (v >> 20) % 225);
    }
    for (auto _ : state) {
        vekMImage *lab = vekImageToMImage(img, LABNorm_CSPACE);
        benchmark::DoNotOptimize(lab->data->val);
        vekDestroyMImage(&lab);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img->n));
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekImageToMImage_Lab)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_vekMGaussianFilter(benchmark::State &state) {
    vekMImage *img = vekCreateMImage(2048, 2048, 1, 3);
    fillMImage(img);
    for (auto _ : state) {
        vekMImage *out = vekMGaussianFilter(img, 3.0f, 1.5f);
        benchmark::DoNotOptimize(out->data->val);
        vekDestroyMImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img->n));
    vekDestroyMImage(&img);
}
BENCHMARK(BM_vekMGaussianFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_vekMImageBasins(benchmark::State &state) {
    vekMImage *img = vekCreateMImage(2048, 2048, 1, 3);
    fillMImage(img);
    vekAdjRel *A = vekCircular(1.5f);
    for (auto _ : state) {
        vekImage *out = vekMImageBasins(img, A);
        benchmark::DoNotOptimize(out->val);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img->n));
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&img);
}
BENCHMARK(BM_vekMImageBasins)->Unit(benchmark::kMillisecond)->UseRealTime();

// The files: one image written once per benchmark, read back (warm page cache) or rewritten.
static void BM_vekMImageFiles(benchmark::State &state) {
    const bool numpy = state.range(0) != 0, reading = state.range(1) != 0;
    vekMImage *img = vekCreateMImage(2048, 2048, 1, 64);
    fillMImage(img);
    const std::string path = scratchPath(numpy ? ".npy" : ".mimg");
    const auto write = [&] {
        if (numpy) {
            vekWriteMImageAsNumPy(img, "%s", path.c_str());
        } else {
            vekWriteMImage(img, path.c_str());
        }
    };
    // Needed before the loop in both modes: reading must find a file, and in write mode even the
    // first timed pass then replaces an existing file instead of creating one.
    write();
    for (auto _ : state) {
        if (!reading) {
            write();
            continue;
        }
        vekMImage *back = numpy ? vekReadMImageFromNumPy("%s", path.c_str()) : vekReadMImage(path.c_str());
        benchmark::DoNotOptimize(back->data->val);
        vekDestroyMImage(&back);
    }
    // Counts only the values, 4 bytes per float: 2048 * 2048 * 64 * 4 = 1073741824 bytes per pass,
    // without any file header.
    state.SetBytesProcessed(state.iterations() * img->data->n * 4);
    std::remove(path.c_str());
    vekDestroyMImage(&img);
}
BENCHMARK(BM_vekMImageFiles)
    ->ArgNames({"numpy", "read"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
