// The renderers on a 128^3 labelled volume (D = 222, 49 284 rays): surface ray casting with object
// normals, the hit-buffer path, splatting and volume rendering; and scene normals on 256^3 over the
// radius-3 ball (123 displacements). No peer renders by these conventions: the times are absolute
// (bench/graphics_peer.py sets the scene normals against the floor of np.gradient).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vekGraphics.h"
#include "vekImage.h"

namespace {

struct Ball {
    float cx, cy, cz, r;
};

// Five overlapping-free balls of labels 1..5 and a smooth scene bright inside them.
void makeVolume(int n, vekImage **label, vekFImage **scene) {
    const float s = n / 128.0f;
    const std::vector<Ball> balls{{40 * s, 44 * s, 60 * s, 26 * s}, {92 * s, 40 * s, 64 * s, 22 * s},
                                  {64 * s, 92 * s, 50 * s, 24 * s}, {30 * s, 96 * s, 96 * s, 16 * s},
                                  {96 * s, 96 * s, 100 * s, 18 * s}};
    *label = vekCreateImage(n, n, n);
    *scene = vekCreateFImage(n, n, n);
    for (int z = 0, p = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++, p++) {
                float v = 0.0f;
                for (std::size_t b = 0; b < balls.size(); b++) {
                    const Ball &B = balls[b];
                    const float d = std::sqrt((x - B.cx) * (x - B.cx) + (y - B.cy) * (y - B.cy) + (z - B.cz) * (z - B.cz));
                    if (d <= B.r) (*label)->val[p] = static_cast<int>(b) + 1;
                    v = std::fmax(v, 200.0f / (1.0f + std::exp((d - B.r) * 0.8f)));
                }
                (*scene)->val[p] = v;
            }
}

struct Fixture {
    vekImage *label = nullptr, *grad = nullptr;
    vekFImage *scene = nullptr;
    vekGraphicalContext *gc = nullptr;
    explicit Fixture(int n) {
        makeVolume(n, &label, &scene);
        gc = vekCreateGraphicalContext(scene, label);
        vekSetViewDir(gc, 30.0f, 45.0f);
    }
    ~Fixture() {
        vekDestroyGraphicalContext(&gc);
        vekDestroyImage(&label);
        vekDestroyImage(&grad);
        vekDestroyFImage(&scene);
    }
    // An opacity ramp on the shells of the balls, for volume rendering and scene normals.
    void shellOpacity() {
        grad = vekCreateImage(label->xsize, label->ysize, label->zsize);
        for (int p = 0; p < grad->n; p++) {
            const float v = scene->val[p];
            grad->val[p] = static_cast<int>(v * (200.0f - v) / 100.0f);
        }
        vekSetSceneOpacity(gc, grad, 10, 0.0f, 255.0f, 0.6f);
    }
};

void render(benchmark::State &state, Fixture &f) {
    for (auto _ : state) {
        vekImage *img = vekSurfaceRender(f.gc);
        benchmark::DoNotOptimize(img->val);
        vekDestroyImage(&img);
    }
}

void BM_RayCastingWithNormals(benchmark::State &state) {
    Fixture f(128);
    vekSetObjectNormal(f.gc, 0);
    vekSetObjectOpacity(f.gc, 1, 0.6f);
    render(state, f);
}

void BM_RayCastingHitBuffers(benchmark::State &state) {
    Fixture f(128);
    render(state, f);
}

void BM_Splatting(benchmark::State &state) {
    Fixture f(128);
    vekSetObjectNormal(f.gc, 0);
    vekSetProjectionMode(f.gc, 1);
    render(state, f);
}

void BM_VolumeRendering(benchmark::State &state) {
    Fixture f(128);
    f.shellOpacity();
    vekSetSceneNormal(f.gc);
    for (auto _ : state) {
        vekImage *img = vekVolumeRender(f.gc);
        benchmark::DoNotOptimize(img->val);
        vekDestroyImage(&img);
    }
}

void BM_SceneNormal(benchmark::State &state) {
    Fixture f(static_cast<int>(state.range(0)));
    f.shellOpacity();
    for (int p = 0; p < f.gc->opacity->n; p++) f.gc->opacity->val[p] = 1.0f; // every voxel
    for (auto _ : state) {
        vekSetSceneNormal(f.gc);
        benchmark::DoNotOptimize(f.gc->normal->val);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.gc->opacity->n));
}

} // namespace

BENCHMARK(BM_RayCastingWithNormals)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayCastingHitBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Splatting)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeRendering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneNormal)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
