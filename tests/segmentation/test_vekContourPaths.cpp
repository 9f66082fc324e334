// Label utilities of the contour-path topic against their definitions written out voxel by voxel.
// Comparisons with scikit-image are in tests/python/segmentation/test_label_utilities.py.
#include <omp.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "vekSegmentation.h"
#include "vek_test.hpp"

namespace contour_paths {

using namespace vek::test;

namespace {

// Components of equal non-zero values under the 26-neighbourhood (8 in a plane), each grown
// breadth first from its first voxel in raster order and numbered in that order.
std::vector<int> floodOfEqualValues(const vekImage *img, int &count) {
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize, n = img->n;
    std::vector<int> label(n, 0);
    count = 0;
    for (int s = 0; s < n; s++) {
        if (img->val[s] == 0 || label[s] != 0) continue;
        label[s] = ++count;
        std::deque<int> fifo{s};
        while (!fifo.empty()) {
            const int p = fifo.front();
            fifo.pop_front();
            const int x = p % xs, y = (p / xs) % ys, z = p / (xs * ys);
            for (int dz = -1; dz <= 1; dz++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const int u = x + dx, v = y + dy, w = z + dz;
                        if (u < 0 || u >= xs || v < 0 || v >= ys || w < 0 || w >= zs) continue;
                        const int q = u + xs * (v + ys * w);
                        if (label[q] == 0 && img->val[q] == img->val[p]) {
                            label[q] = label[p];
                            fifo.push_back(q);
                        }
                    }
        }
    }
    return label;
}

} // namespace

TEST(ConnCompLabeling, EqualsTheFloodOfEqualValuesAtAnyThreadCount) {
    // Few values, so that touching objects of other values are common; blobs that reach the
    // borders; planes, thin volumes and a single row.
    struct Case {
        int xs, ys, zs, values;
        double density;
    };
    const Case cases[] = {{512, 384, 1, 3, 0.6}, {37, 29, 1, 1, 0.55}, {64, 48, 40, 2, 0.4},
                          {9, 8, 7, 4, 0.8},     {33, 1, 5, 2, 0.7},  {1, 1, 1, 1, 1.0}};
    std::mt19937 rng(23);
    const int saved = omp_get_max_threads();
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs);
        Image img = randomImage(c.xs, c.ys, c.zs, 1, c.values, rng);
        std::bernoulli_distribution on(c.density);
        for (int p = 0; p < img->n; p++) img->val[p] = on(rng) ? img->val[p] * 1000 - 7 : 0;
        int want = 0;
        const std::vector<int> flood = floodOfEqualValues(img.get(), want);
        for (int t : {1, 4}) {
            omp_set_num_threads(t);
            int count = -1;
            Image out(vekConnCompLabeling(img.get(), &count));
            omp_set_num_threads(saved);
            EXPECT_EQ(valuesOf(out.get()), flood) << t << " threads";
            EXPECT_EQ(count, want);
        }
    }
}

} // namespace contour_paths
