// Ownership in the ITSELF saliency graph: which label images and saliency arrays the graph frees,
// checked under AddressSanitizer (a double free or a leak fails the run). The values are compared
// with numpy models in tests/python/segmentation/test_itself.py.
#include <cmath>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/file_helpers.hpp"
#include "forest/forest_helpers.hpp"
#include "vekMImage.h"
#include "vekSaliency.h"
#include "vek_test.hpp"

namespace saliency_graph {

using namespace vek::test;

namespace {

struct GraphDel {
    void operator()(vekSaliencyGraph *g) const { vekDestroySaliencyGraph(&g); }
};
struct ParamsDel {
    void operator()(vekITSELFParameters *p) const { vekDestroyITSELFParameters(&p); }
};
struct MImgDel {
    void operator()(vekMImage *p) const { vekDestroyMImage(&p); }
};
using MImg = std::unique_ptr<vekMImage, MImgDel>;
using Params = std::unique_ptr<vekITSELFParameters, ParamsDel>;

// 5 x 5 blocks of 8 x 8 voxels, labels 1..25, a smooth three-band image and a blob saliency map.
struct Scene {
    Image labels{vekCreateImage(40, 40, 1)};
    Image saliency{vekCreateImage(40, 40, 1)};
    MImg mimg{vekCreateMImage(40, 40, 1, 3)};
    Scene() {
        for (int y = 0; y < 40; y++) {
            for (int x = 0; x < 40; x++) {
                const int p = x + 40 * y;
                labels->val[p] = 1 + x / 8 + 5 * (y / 8);
                const double d = std::hypot(x - 22.0, y - 18.0);
                saliency->val[p] = static_cast<int>(255.0 * std::exp(-d * d / 120.0));
                for (int b = 0; b < 3; b++) mimg->val[p][b] = static_cast<float>(std::sin(0.1 * (x + b) * (y + 1)));
            }
        }
    }
    vekImage *labelCopy() const { return vekCopyImage(labels.get()); }
};

} // namespace

TEST(SaliencyGraph, DefaultPriorsBorrowTheLabelImage) {
    Scene s;
    ScratchDir dir;
    WorkingDir cwd(dir.path());
    Params params(vekInitializeITSELFParametersByDefault());
    vekSaliencyGraph *g = nullptr;
    vekCreateOrUpdateSaliencyGraph(&g, s.mimg.get(), s.labels.get(), s.mimg.get(), std::sqrt(2.0f));
    addAllPriorsToGraph(&g, s.labels.get(), s.mimg.get(), s.saliency.get(), params.get());
    ASSERT_EQ(g->nbpriors, 4);
    struct stat st {};
    EXPECT_EQ(stat("priors/foreground_distance_prior.png", &st), 0);
    // a GBS map handed back and also kept by the graph: each frees its own copy
    vekSaliencyArray *F = vekGBSSingleForegroundMap(&g, s.mimg.get(), s.labels.get(), s.saliency.get(), 1.0f, 0.01f);
    ASSERT_NE(g->saliency, nullptr);
    EXPECT_NE(g->saliency, F);
    vekDestroySaliencyArray(&F);
    vekDestroySaliencyGraph(&g);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(s.labels->val[0], 1);  // the caller's label image is intact
    vekDestroySaliencyGraph(&g);      // null is ignored
    vekDestroySaliencyGraph(nullptr);
}

TEST(SaliencyGraph, UpdatesByPriorsHandTheirLabelImagesToTheList) {
    Scene s;
    Params params(vekInitializeITSELFParametersByDefault());
    vekSaliencyGraph *g = nullptr;
    std::vector<vekImage *> maps(4, nullptr);
    maps[0] = s.saliency.get();
    vekImage **list = maps.data();
    vekImage *current = vekCopyImage(s.saliency.get());
    for (int it = 0; it < 3; it++) {
        vekImage *labels = s.labelCopy();  // owned by the prior list from the update on
        vekCreateOrUpdateSaliencyGraph(&g, s.mimg.get(), labels, s.mimg.get(), std::sqrt(2.0f));
        if (it == 0) {
            vekSaliencyArray *p0 = vekSaliencyPriorFromImage(s.labels.get(), s.saliency.get());
            vekAddPriorToGraph(&g, p0);
        }
        vekImage *next = computeAndUpdateSaliencyByPriors(&list, it, &g, s.mimg.get(), nullptr, labels, current,
                                                          params.get());
        vekDestroyImage(&current);
        current = next;
        EXPECT_EQ(g->nbpriors, 1 + 2 * (it + 1));
        EXPECT_EQ(g->saliency, nullptr);
    }
    vekDestroyImage(&current);
    for (int i = 1; i < 4; i++) vekDestroyImage(&maps[i]);
    vekDestroySaliencyGraph(&g);
}

TEST(SaliencyGraph, PriorsAtOddPositionsOwnTheirLabelImage) {
    Scene s;
    vekSaliencyGraph *g = nullptr;
    vekCreateOrUpdateSaliencyGraph(&g, s.mimg.get(), s.labels.get(), s.mimg.get(), std::sqrt(2.0f));
    vekAddPriorToGraph(&g, vekSaliencyPriorFromImage(s.labels.get(), s.saliency.get()));
    vekImage *own = s.labelCopy();
    vekAddPriorToGraph(&g, vekSaliencyPriorFromImage(own, s.saliency.get()));
    vekAddPriorToGraph(&g, vekSaliencyPriorFromImage(own, s.saliency.get()));
    EXPECT_FALSE(g->prior_owns_labels[0]);
    EXPECT_TRUE(g->prior_owns_labels[1]);
    EXPECT_FALSE(g->prior_owns_labels[2]);
    vekResetPriorList(&g);  // frees `own` once
    EXPECT_EQ(g->nbpriors, 0);
    vekDestroyPriorList(&g);
    vekDestroySaliencyGraph(&g);
}

} // namespace saliency_graph
