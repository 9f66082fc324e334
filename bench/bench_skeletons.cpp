// The 3-D multiscale skeleton of a ball with a handle (lazy geodesic searches over its surface),
// and the Ramer-Douglas-Peucker simplification of a long noisy closed curve.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quiet_stdout.hpp"
#include "vekImage.h"
#include "vekRepresentation.h"

namespace {

// A ball of radius 0.35 n with a cylinder through it along x: a surface with long geodesics.
vekImage *shape(int n) {
    vekImage *img = vekCreateImage(n, n, n);
    const double c = (n - 1) / 2.0, r = 0.35 * n, rc = 0.12 * n;
    for (int z = 0; z < n; z++) {
        for (int y = 0; y < n; y++) {
            for (int x = 0; x < n; x++) {
                const double dx = x - c, dy = y - c, dz = z - c;
                const bool inBall = dx * dx + dy * dy + dz * dz <= r * r;
                const bool inBar = dy * dy + dz * dz <= rc * rc && x >= 2 && x < n - 2;
                img->val[x + img->tby[y] + img->tbz[z]] = inBall || inBar ? 1 : 0;
            }
        }
    }
    return img;
}


void BM_MSSkel3D(benchmark::State &state) {
    vekImage *img = shape(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QuietStdout quiet;
        vekFImage *skel = vekMSSkel(img);
        benchmark::DoNotOptimize(skel->val);
        vekDestroyFImage(&skel);
    }
    vekDestroyImage(&img);
}
BENCHMARK(BM_MSSkel3D)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_RDP(benchmark::State &state) {
    const long n = state.range(0);
    vekVoxel *pts = static_cast<vekVoxel *>(std::calloc(static_cast<std::size_t>(n), sizeof(vekVoxel)));
    unsigned v = 12345u;
    for (long i = 0; i < n; i++) {
        v = v * 1664525u + 1013904223u;
        const double a = 2.0 * 3.141592653589793 * static_cast<double>(i) / static_cast<double>(n);
        const double r = 20000.0 + static_cast<double>(v >> 24);
        pts[i] = vekVoxel{static_cast<int>(r * std::cos(a)), static_cast<int>(r * std::sin(a)), 0, 0};
    }
    for (auto _ : state) {
        long kept = 0;
        vekVoxel *out = vekRDP(pts, n, &kept, 4.0);
        benchmark::DoNotOptimize(out);
        std::free(out);
        state.counters["kept"] = static_cast<double>(kept);
    }
    std::free(pts);
}
BENCHMARK(BM_RDP)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
