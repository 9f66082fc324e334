// Region hierarchies: the complete build, flattening and listing, merging across tile borders,
// elimination of small regions and the colour-region merge function.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "region_helpers.hpp"
#include "vek_test.hpp"

namespace region_hierarchy {

using namespace vek::test;

namespace {

// The size-weighted mean of two feature vectors whose last feature is the size; a new vector.
float *meanAndSize(float *f1, float *f2, float *, int nfeats) {
    auto *out = static_cast<float *>(malloc(static_cast<std::size_t>(nfeats) * sizeof(float)));
    const float s1 = f1[nfeats - 1], s2 = f2[nfeats - 1];
    for (int i = 0; i < nfeats - 1; i++) out[i] = (f1[i] * s1 + f2[i] * s2) / (s1 + s2);
    out[nfeats - 1] = s1 + s2;
    return out;
}

// Region data set over a label image: features (value, size) and the image as reference data.
DataSet regionData(const vekImage *label, const std::vector<float> &values) {
    const int n = static_cast<int>(values.size());
    DataSet Z(vekCreateDataSet(n, 2));
    std::vector<float> size(static_cast<std::size_t>(n), 0.0f);
    for (int p = 0; p < label->n; p++) {
        const int r = label->val[p] - 1;
        if (r >= 0 && r < n) size[static_cast<std::size_t>(r)] += 1.0f;
    }
    for (int i = 0; i < n; i++) {
        Z->sample[i].feat[0] = values[static_cast<std::size_t>(i)];
        Z->sample[i].feat[1] = size[static_cast<std::size_t>(i)];
    }
    Z->alpha[1] = 0.0f; // the size takes no part in the distance
    Z->ref_data_type = VEK_REF_DATA_IMAGE;
    Z->ref_data = vekCopyImage(label); // the data set owns its reference data
    return Z;
}

// The partition a label image describes, as the set of voxel sets of its labels.
std::set<std::vector<int>> partition(const vekImage *label) {
    std::map<int, std::vector<int>> parts;
    for (int p = 0; p < label->n; p++) parts[label->val[p]].push_back(p);
    std::set<std::vector<int>> out;
    for (auto &[l, voxels] : parts) out.insert(voxels);
    return out;
}

// Releases, as the border merge's caller must, the trees of *nodes_out that no node reachable from
// the table holds as a child and that are not the hierarchy's root; then the table itself.
void releaseBorderNodes(vekRegionHierarchyNode **nodes, int n, const vekRegionHierarchyNode *root) {
    std::set<const vekRegionHierarchyNode *> children;
    for (int i = 0; i < n; i++) {
        std::vector<const vekRegionHierarchyNode *> stack{nodes[i]};
        while (!stack.empty()) {
            const vekRegionHierarchyNode *x = stack.back();
            stack.pop_back();
            if (x == nullptr) continue;
            for (const vekRegionHierarchyNode *c : {x->left, x->right}) {
                if (c != nullptr && children.insert(c).second) stack.push_back(c);
            }
        }
    }
    for (int i = 0; i < n; i++) {
        if (nodes[i] != root && children.count(nodes[i]) == 0) vekDestroyRegionHierarchyNode(&nodes[i]);
    }
    free(nodes);
}

} // namespace

TEST(RegionHierarchy, ThreeRegionsInARow) {
    // A - B - C with distances 1 (A-B) and 5 (B-C).
    const Image label = ownedImageOf(3, 2, 1, {1, 2, 3, 1, 2, 3});
    DataSet Z = regionData(label.get(), {0.0f, 1.0f, 6.0f});
    float *const rows[3] = {Z->sample[0].feat, Z->sample[1].feat, Z->sample[2].feat};
    const Adj A(vekCircular(1.0f));
    const Hierarchy rh(vekCreateRegionHierarchy(Z.get(), A.get(), meanAndSize));
    ASSERT_NE(rh->root, nullptr);
    EXPECT_EQ(rh->nleaves, 3);
    EXPECT_EQ(rh->root->merge_step, 2);
    EXPECT_EQ(rh->root->id, 5);
    EXPECT_EQ(rh->root->region, -1);
    const vekRegionHierarchyNode *ab = rh->root->left->merge_step == 1 ? rh->root->left : rh->root->right;
    const vekRegionHierarchyNode *c = ab == rh->root->left ? rh->root->right : rh->root->left;
    EXPECT_EQ(ab->id, 4);
    EXPECT_EQ(std::set<int>({ab->left->region, ab->right->region}), std::set<int>({0, 1}));
    EXPECT_EQ(std::set<int>({ab->left->id, ab->right->id}), std::set<int>({1, 2}));
    EXPECT_EQ(c->region, 2);
    EXPECT_EQ(c->merge_step, 0);
    // The merged features went into the samples' own vectors.
    for (int i = 0; i < 3; i++) EXPECT_EQ(Z->sample[i].feat, rows[i]);
    const int survivor = ab->left->region;
    EXPECT_EQ(Z->sample[survivor].feat[0], 0.5f);
    EXPECT_EQ(Z->sample[survivor].feat[1], 4.0f);

    const Image two(vekFlattenRegionHierarchy(rh.get(), 2));
    EXPECT_EQ(partition(two.get()), partition(ownedImageOf(3, 2, 1, {1, 1, 2, 1, 1, 2}).get()));
    const Image all(vekFlattenRegionHierarchy(rh.get(), 3));
    EXPECT_EQ(valuesOf(all.get()), valuesOf(label.get()));
    const Image more(vekFlattenRegionHierarchy(rh.get(), 7));
    EXPECT_EQ(valuesOf(more.get()), valuesOf(label.get()));
    const Image one(vekFlattenRegionHierarchy(rh.get(), 1));
    EXPECT_EQ(valuesOf(one.get()), std::vector<int>(6, 1));
    // The pixel sets list each region's voxels by decreasing index.
    EXPECT_EQ(elemsOf(rh->pixels[1]), std::vector<int>({4, 1}));

    // Breadth-first, left before right.
    vekRegionHierarchyNode **nodes = vekGetRegionHierarchyNodes(rh.get());
    const std::vector<const vekRegionHierarchyNode *> expected = {rh->root, rh->root->left, rh->root->right,
                                                                  ab->left, ab->right};
    EXPECT_EQ(std::vector<const vekRegionHierarchyNode *>(nodes, nodes + 5), expected);
    free(nodes);
}

TEST(RegionHierarchy, FlattenAndListingOfARandomHierarchy) {
    int n = 0;
    const Image label = blockLabels(30, 24, 3, 40, 9, &n);
    std::vector<float> values;
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    for (int i = 0; i < n; i++) values.push_back(u(gen));
    DataSet Z = regionData(label.get(), values);
    const Adj A(vekCircular(1.0f));
    const Hierarchy rh(vekCreateRegionHierarchy(Z.get(), A.get(), meanAndSize));
    EXPECT_EQ(rh->root->merge_step, n - 1);
    EXPECT_EQ(rh->root->id, 2 * n - 1);
    // Every cut has its number of regions, and each is a union of the next finer cut's regions.
    std::set<std::vector<int>> finer = partition(label.get());
    for (int k = n - 1; k >= 1; k--) {
        const Image cut(vekFlattenRegionHierarchy(rh.get(), k));
        const auto parts = partition(cut.get());
        EXPECT_EQ(static_cast<int>(parts.size()), k);
        for (int v = 1; v <= k; v++) EXPECT_NE(std::find(cut->val, cut->val + cut->n, v), cut->val + cut->n);
        EXPECT_EQ(parts.size() + 1, finer.size());
        finer = parts;
    }
    vekRegionHierarchyNode **nodes = vekGetRegionHierarchyNodes(rh.get());
    std::set<int> ids;
    for (int i = 0; i < 2 * n - 1; i++) ids.insert(nodes[i]->id);
    EXPECT_EQ(static_cast<int>(ids.size()), 2 * n - 1);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 2 * n - 1);
    free(nodes);
}

TEST(RegionHierarchy, DisconnectedGraphsAndInconsistentTrees) {
    const Adj A(vekCircular(1.0f));
    const Image one = ownedImageOf(2, 2, 1, {1, 1, 1, 1});
    DataSet Z1 = regionData(one.get(), {1.0f});
    EXPECT_EQ(fatalOf([&] { Hierarchy(vekCreateRegionHierarchy(Z1.get(), A.get(), meanAndSize)); }),
              "vekRegionMerging: The graph is disconnected");
    // A sample without voxels is a region without neighbours.
    const Image two = ownedImageOf(2, 1, 1, {1, 2});
    DataSet Z3 = regionData(two.get(), {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(fatalOf([&] { Hierarchy(vekCreateRegionHierarchy(Z3.get(), A.get(), meanAndSize)); }),
              "vekRegionMerging: The graph is disconnected");
    const Image zero = ownedImageOf(2, 1, 1, {1, 0});
    DataSet Z0 = regionData(zero.get(), {1.0f});
    EXPECT_EQ(fatalOf([&] { Hierarchy(vekCreateRegionHierarchy(Z0.get(), A.get(), meanAndSize)); }),
              "vekCreateRegionHierarchy: Label 0 at voxel 1 is outside 1..1");

    // A tree whose shape does not match its counts.
    const Image three = ownedImageOf(3, 1, 1, {1, 2, 3});
    DataSet Z = regionData(three.get(), {0.0f, 1.0f, 6.0f});
    Hierarchy rh(vekCreateRegionHierarchy(Z.get(), A.get(), meanAndSize));
    rh->root->merge_step = 5;
    EXPECT_EQ(fatalOf([&] { free(vekGetRegionHierarchyNodes(rh.get())); }),
              "vekGetRegionHierarchyNodes: Inconsistent region hierarchy");
    rh->root->merge_step = 2;
    rh->nleaves = 4;
    EXPECT_EQ(fatalOf([&] { Image(vekFlattenRegionHierarchy(rh.get(), 3)); }),
              "vekFlattenRegionHierarchy: Inconsistent number of regions");
    rh->nleaves = 3;

    vekRegionHierarchy *null = nullptr;
    vekDestroyRegionHierarchy(&null);
    vekDestroyRegionHierarchy(nullptr);
    auto *zeroed = static_cast<vekRegionHierarchy *>(calloc(1, sizeof(vekRegionHierarchy)));
    vekDestroyRegionHierarchy(&zeroed);
    vekDestroyRegionHierarchyNode(nullptr);
    vekRegionHierarchyNode *leaf = vekCreateRegionHierarchyLeaf(three.get(), nullptr, 0, 1);
    vekRegionHierarchyNode *node = vekCreateRegionHierarchyNode(1, leaf, vekCreateRegionHierarchyLeaf(nullptr, nullptr, 1, 2), 3);
    EXPECT_EQ(node->region, -1);
    EXPECT_EQ(leaf->merge_step, 0);
    vekDestroyRegionHierarchyNode(&node);
    EXPECT_EQ(node, nullptr);
}

TEST(RegionHierarchy, DeepHierarchiesAreWalkedWithoutRecursion) {
    // A strip of regions whose values grow: each merge takes the next one, a tree as deep as it
    // has leaves.
    const int n = 20000;
    Image label(vekCreateImage(n, 1, 1));
    std::vector<float> values;
    for (int i = 0; i < n; i++) {
        label->val[i] = i + 1;
        values.push_back(static_cast<float>(i) * static_cast<float>(i));
    }
    DataSet Z = regionData(label.get(), values);
    const Adj A(vekCircular(1.0f));
    Hierarchy rh(vekCreateRegionHierarchy(Z.get(), A.get(), meanAndSize));
    const Image cut(vekFlattenRegionHierarchy(rh.get(), n / 2));
    EXPECT_EQ(partition(cut.get()).size(), static_cast<std::size_t>(n / 2));
    free(vekGetRegionHierarchyNodes(rh.get()));
}

TEST(RegionHierarchy, BorderMergingThresholdsAndTheCallersNodes) {
    // Regions 1..6 in a row, two voxels each, values 0, 10, 20, 23, 40, 41: distances 10, 10, 3,
    // 17, 1 between neighbours. The tiles decide which regions lie on a tile border.
    const Image label = ownedImageOf(12, 1, 1, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6});
    struct Case {
        std::vector<int> tiles;
        float threshold;
        std::set<int> rootSteps; // where two regions tie in the heap, either may come first
    };
    const Adj A(vekCircular(1.0f));
    for (const Case &c : {
             // 3 | 4: below every distance nothing merges; the root is a border region's leaf.
             Case{{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 0.5f, {0}},
             Case{{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 100.0f, {1}},
             // 2 | 3 and 4 | 5: 3-4 (3), then 2 (11.5), then 5 (22.3) under one root.
             Case{{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}, FLT_MAX, {3}},
             // 1 | 2 and 5 | 6: two pairs that never meet; the first region left without a border
             // neighbour stops the merging, whichever pair it closes.
             Case{{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, FLT_MAX, {1, 2}},
             // No border region: no root, every region's leaf goes back to the caller.
             Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, FLT_MAX, {}},
         }) {
        DataSet Z = regionData(label.get(), {0.0f, 10.0f, 20.0f, 23.0f, 40.0f, 41.0f});
        const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
        const Image tiles = ownedImageOf(12, 1, 1, c.tiles);
        vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles(g.get(), label.get(), tiles.get(), A.get());
        vekRegionHierarchyNode **nodes = nullptr;
        vekRegionHierarchy *rh = vekMergeBorderRegions(Z.get(), g.get(), meanAndSize, &nodes, c.threshold);
        ASSERT_NE(nodes, nullptr);
        if (c.rootSteps.empty()) {
            EXPECT_EQ(rh->root, nullptr);
        } else {
            ASSERT_NE(rh->root, nullptr);
            EXPECT_EQ(c.rootSteps.count(rh->root->merge_step), 1u) << rh->root->merge_step;
            if (rh->root->merge_step == 0) {
                EXPECT_EQ(g->node[rh->root->region].node_type, 1);
            }
        }
        for (int i = 0; i < 6; i++) EXPECT_NE(nodes[i], nullptr);
        releaseBorderNodes(nodes, 6, rh->root);
        vekDestroyRegionHierarchy(&rh);
    }
}

TEST(RegionHierarchy, EliminationOfSmallRegions) {
    int n = 0;
    const Image label = blockLabels(36, 30, 3, 50, 17, &n);
    std::vector<float> values;
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < n; i++) values.push_back(u(gen));
    DataSet Z = regionData(label.get(), values);
    const Adj A(vekCircular(1.0f));
    std::vector<int> size(static_cast<std::size_t>(n), 0), first(static_cast<std::size_t>(n), -1);
    for (int p = 0; p < label->n; p++) {
        const int r = label->val[p] - 1;
        size[r]++;
        if (first[r] < 0) first[r] = p;
    }
    const int biggest = *std::max_element(size.begin(), size.end());
    const Image ones(vekEliminateRegionsByArea(Z.get(), A.get(), biggest + 1));
    EXPECT_EQ(valuesOf(ones.get()), std::vector<int>(static_cast<std::size_t>(label->n), 1));

    // The classification model: large regions seed classes 1, 2, ... by increasing label.
    const int min_area = 18;
    std::vector<Seed> seeds;
    int classes = 0;
    for (int r = 0; r < n; r++) {
        if (size[r] >= min_area) seeds.insert(seeds.begin(), Seed{first[r], ++classes});
    }
    ASSERT_GT(classes, 1);
    ASSERT_LT(classes, n);
    const Image out(vekEliminateRegionsByArea(Z.get(), A.get(), min_area));
    DataSet Zm = regionData(label.get(), values);
    const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Zm.get(), A.get()));
    vekSuperpixelClassification(g.get(), label.get(), seedsOf(seeds).get());
    const Image model(vekSuperpixelLabelImageFromDataset(label.get(), Zm.get()));
    EXPECT_EQ(valuesOf(out.get()), valuesOf(model.get()));
}

TEST(RegionMergeFeatures, ColourMeansDeviationsAndSizes) {
    EXPECT_EQ(vekGetStdevFromTwoSamples(0.0f, 2.0f, 0.0f, 0.0f, 1.0f, 1.0f), 1.0f);
    // Equal means: the variance cancels to 0 (or a hair below it), never NaN.
    for (const float m : {0.1f, 0.3f, 1234.567f, 77.7f}) {
        EXPECT_EQ(vekGetStdevFromTwoSamples(m, m, 0.0f, 0.0f, 3.0f, 7.0f), 0.0f) << m;
    }
    float f1[7] = {10.0f, 20.0f, 30.0f, 1.0f, 2.0f, 0.0f, 1.0f};
    float f2[7] = {20.0f, 20.0f, 0.0f, 1.0f, 2.0f, 0.0f, 3.0f};
    float *m = vekMergeLabColorMeanStdAndSizeFeatures(f1, f2, nullptr, 7);
    EXPECT_EQ(m[0], 17.5f);
    EXPECT_EQ(m[1], 20.0f);
    EXPECT_EQ(m[2], 7.5f);
    EXPECT_FLOAT_EQ(m[3], std::sqrt(1.0f + 18.75f));
    EXPECT_FLOAT_EQ(m[4], 2.0f);
    EXPECT_EQ(m[6], 4.0f);
    free(m);
    EXPECT_EQ(fatalOf([&] { free(vekMergeLabColorMeanStdAndSizeFeatures(f1, f2, nullptr, 6)); }),
              "vekMergeLabColorMeanStdAndSizeFeatures: Assertion failed: n == (2*nbands+1)");
}

} // namespace region_hierarchy
