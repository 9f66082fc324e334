// Divide-and-conquer clustering on blobs and on a synthetic four-region colour image, and
// unsupervised feature weighting.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekMImage.h"
#include "vekMSPS.h"
#include "vek_test.hpp"

namespace divide_and_conquer {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;

using vek::test::Knn;

// n samples in four tight, far apart blobs (blob s % 4), ids their indices.
DataSet blobs(int n) {
    DataSet Z(vekCreateDataSet(n, 2));
    std::uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    for (int s = 0; s < n; s++) {
        Z->sample[s].feat[0] = 50.0f * static_cast<float>(s % 4 % 2) + next();
        Z->sample[s].feat[1] = 50.0f * static_cast<float>(s % 4 / 2) + next();
    }
    vekSetDataSetIDsincrementally(Z.get());
    return Z;
}

std::vector<int> groupsOf(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].group);
    return out;
}

// No group holds samples of two blobs (blob of sample s: blobOf(s)).
template <typename F>
void expectNoMixedGroup(const vekDataSet *Z, F blobOf) {
    std::map<int, int> blob;
    for (int s = 0; s < Z->nsamples; s++) {
        const auto it = blob.emplace(Z->sample[s].group, blobOf(s)).first;
        EXPECT_EQ(it->second, blobOf(s)) << "group " << Z->sample[s].group << " sample " << s;
    }
}

TEST(DivideAndConquer, TwoLevelsOverPartitions) {
    // One partition, every sample training: each sample takes the second-level group of its root,
    // so the groups are those of the roots' clustering, every one a group of some prototype.
    DataSet Z = blobs(120);
    vekRandomSeed(1);
    vekDivideAndConquerUnsupOPF2Levels(Z.get(), 1, 0, vekNormalizedCut, false, 10.0f, 0.5f);
    EXPECT_GE(Z->ngroups, 1);
    std::set<int> protoGroups, groups;
    for (int s = 0; s < Z->nsamples; s++) {
        groups.insert(Z->sample[s].group);
        if (Z->sample[s].status & VEK_PROTOTYPE) protoGroups.insert(Z->sample[s].group);
    }
    EXPECT_EQ(groups, protoGroups);
    EXPECT_EQ(static_cast<int>(groups.size()), Z->ngroups);

    // Several partitions with sampled training sets: no group mixes two blobs, and the same seed
    // gives the same groups at one thread and at several.
    std::vector<int> byThreads[2];
    for (int t = 0; t < 2; t++) {
        DataSet Y = blobs(400);
        const int before = omp_get_max_threads();
        omp_set_num_threads(t == 0 ? 1 : 4);
        vekRandomSeed(11);
        vekDivideAndConquerUnsupOPF2Levels(Y.get(), 5, 40, vekNormalizedCut, false, 0.2f, 3.0f);
        EXPECT_GE(Y->ngroups, 4);
        omp_set_num_threads(before);
        expectNoMixedGroup(Y.get(), [](int s) { return s % 4; });
        byThreads[t] = groupsOf(Y.get());
    }
    EXPECT_EQ(byThreads[0], byThreads[1]);

    const std::string out = vek::test::stdoutOf([] {
        DataSet Y = blobs(40);
        vekDivideAndConquerUnsupOPF2Levels(Y.get(), 2, 0, vekNormalizedCut, true, 4.0f, 1.0f);
    });
    EXPECT_EQ(out.rfind("They were created 2 datasets\n\nNumber of samples in each dataset\n20 20 \n\n"
                        "Total number of groups resulting in the first level -> ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("\n\nNumber of groups by partition in the first level\n"), std::string::npos) << out;

    DataSet W = blobs(40);
    EXPECT_EQ(fatalOf([&] { vekDivideAndConquerUnsupOPF2Levels(W.get(), 4, 11, vekNormalizedCut, false, 2, 1); }),
              "vekDivideAndConquerUnsupOPF2Levels: The number of train samples is greather than a partition in the "
              "dataset");
    W->sample[3].id = -1;
    EXPECT_EQ(fatalOf([&] { vekDivideAndConquerUnsupOPF2Levels(W.get(), 2, 0, vekNormalizedCut, false, 2, 1); }),
              "vekDivideAndConquerUnsupOPF2Levels: Sample 3 has id -1: the samples' ids must be their indices "
              "(vekSetDataSetIDsincrementally)");
    EXPECT_EQ(fatalOf([&] { vekClusterImageByDivideAndConquerUnsupOPF1Level(W.get(), 2, vekNormalizedCut, false, 8, 2); }),
              "vekImageDivideAndConquerByBlocksUnsupOPF: The referenced data type of the dataset is not an image ");
    EXPECT_EQ(
        fatalOf([&] { vekClusterImageByDivideAndConquerUnsupOPF2Levels(W.get(), 2, vekNormalizedCut, false, 8, 2, 1); }),
        "vekClusterImageByDivideAndConquerUnsupOPF2Levels: The referenced data type of the dataset is not an image ");
}

// A 32 x 32 colour image of four quadrants of distinct colours, with a little texture.
struct ImageSet {
    vekMImage *img;
    DataSet Z;
};
ImageSet quadrants() {
    vekMImage *img = vekCreateMImage(32, 32, 1, 3);
    const float colour[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
    for (int p = 0; p < 32 * 32; p++) {
        const int q = (p % 32 >= 16) + 2 * (p / 32 >= 16);
        for (int b = 0; b < 3; b++) img->val[p][b] = colour[q][b] + static_cast<float>((p * 7 + b * 3) % 5);
    }
    DataSet Z(vekMImageToDataSet(img, nullptr, 0.0f));
    vekDestroyMImage(&img);
    return {static_cast<vekMImage *>(Z->ref_data), std::move(Z)};
}

int quadrantOf(int p) { return (p % 32 >= 16) + 2 * (p / 32 >= 16); }

TEST(DivideAndConquer, ImageTilesOneAndTwoLevels) {
    ImageSet q = quadrants();
    ASSERT_EQ(q.Z->nsamples, 1024);
    ASSERT_EQ(q.Z->sample[700].id, 700);
    // One level: every tile's groups in a range of its own, ngroups their total.
    const int total = vekClusterImageByDivideAndConquerUnsupOPF1Level(q.Z.get(), 4, vekNormalizedCut, false, 30, 5);
    EXPECT_EQ(total, q.Z->ngroups);
    const std::vector<int> g1 = groupsOf(q.Z.get());
    const std::set<int> all(g1.begin(), g1.end());
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_LE(*all.rbegin(), total);
    expectNoMixedGroup(q.Z.get(), quadrantOf);

    // Two levels recover the four regions.
    ImageSet r = quadrants();
    vekRandomSeed(2);
    const std::string out = vek::test::stdoutOf([&] {
        Knn g(vekClusterImageByDivideAndConquerUnsupOPF2Levels(r.Z.get(), 4, vekNormalizedCut, true, 30, 5, 0.5f));
        EXPECT_EQ(g->Z->nsamples, g->nnodes);
        // The second level shares Z's vectors and goes without them, with its own reference data.
        for (int i = 0; i < g->nnodes; i++) {
            const int id = g->Z->sample[i].id;
            EXPECT_EQ(g->Z->sample[i].feat, r.Z->sample[id].feat);
        }
        vekDataSet *Z2 = g->Z;
        g.reset();
        vekDestroyDataSet(&Z2);
    });
    EXPECT_EQ(r.Z->ngroups, 4);
    expectNoMixedGroup(r.Z.get(), quadrantOf);
    EXPECT_EQ(out.rfind("Total number of samples -> 1024\nCount of datasets in first level -> 4\n"
                        "Founded ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("Number of prototypes after first level propagation is "), std::string::npos) << out;
}

TEST(FeatureWeighting, WeightsStayInTheUnitRangeAndTheBestIsKept) {
    // Two features that separate three blobs and a third of noise.
    DataSet Z(vekCreateDataSet(60, 3));
    std::uint32_t seed = 5;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    for (int s = 0; s < 60; s++) {
        Z->sample[s].feat[0] = 10.0f * static_cast<float>(s % 3) + next();
        Z->sample[s].feat[1] = 10.0f * static_cast<float>(s % 3) + next();
        Z->sample[s].feat[2] = 30.0f * next();
    }
    const float start[3] = {1.7f, -0.3f, 0.5f};
    std::copy_n(start, 3, Z->alpha);

    // The search as the driver runs it, recording every candidate.
    struct Recorder {
        vekUnsupFeatSelProb *prob;
        std::vector<std::vector<float>> theta;
        std::vector<float> score;
    };
    DataSet Y(vekCopyDataSet(Z.get(), true));
    Recorder rec{vekCreateUnsupFeatSelProb(Y.get(), 5), {}, {}};
    auto fitness = [](void *p, float *theta) {
        auto *r = static_cast<Recorder *>(p);
        const float f = vekUnsupFeatSelecMSPSFitness(r->prob, theta);
        r->theta.emplace_back(theta, theta + 3);
        r->score.push_back(f);
        return f;
    };
    vekMSPS *msps = vekCreateMSPS(3, 3, fitness, &rec);
    for (int i = 0; i < 3; i++) msps->params[i] = std::min(std::max(start[i], 0.0f), 1.0f);
    vekUnsupFeatSelecMSDeltas(msps, 3.0f);
    EXPECT_FLOAT_EQ(msps->displacement->val[2 * 3 + 1], 0.045f);
    vekMSPSMin(msps);
    vekDestroyMSPS(&msps);
    vekDestroyUnsupFeatSelProb(&rec.prob);
    ASSERT_FALSE(rec.score.empty());
    for (const auto &t : rec.theta) {
        for (float w : t) EXPECT_TRUE(w >= 0.0f && w <= 1.0f) << w;
    }
    const std::size_t best = std::min_element(rec.score.begin(), rec.score.end()) - rec.score.begin();

    vekUnsupFeatSelecByMSPS(Z.get(), 5);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Z->alpha[i], rec.theta[best][i]) << i;
    EXPECT_GT(Z->alpha[0] + Z->alpha[1] + Z->alpha[2], 0.0f);
    EXPECT_EQ(vekCountSamples(Z.get(), VEK_TRAIN), 60);

    // Weights that erase every difference score the largest float; starting values are clamped.
    vekUnsupFeatSelProb *prob = vekCreateUnsupFeatSelProb(Z.get(), 5);
    float zero[3] = {0.0f, -2.0f, 0.0f};
    EXPECT_EQ(vekUnsupFeatSelecMSPSFitness(prob, zero), FLT_MAX);
    EXPECT_EQ(zero[1], 0.0f);
    float wide[3] = {3.0f, 0.25f, -1.0f};
    vekUnsupFeatSelecMSPSFitness(prob, wide);
    EXPECT_EQ(Z->alpha[0], 1.0f);
    EXPECT_EQ(Z->alpha[1], 0.25f);
    EXPECT_EQ(Z->alpha[2], 0.0f);
    vekDestroyUnsupFeatSelProb(&prob);
    EXPECT_EQ(prob, nullptr);
    vekDestroyUnsupFeatSelProb(nullptr);
}

} // namespace

} // namespace divide_and_conquer
