// Component trees and connected attribute filters: the builders against the construction carried
// out step by step with the library's bucket queue and the public union-find helpers, the trees
// and filters against level sets labelled by brute force, and the filters with and without a tree
// against each other.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "forest_helpers.hpp"
#include "vekCompTree.h"
#include "vekGQueue.h"
#include "vek_test.hpp"

namespace comp_trees {

using namespace vek::test;

namespace {

struct TreeDel {
    void operator()(vekCompTree *t) const { vekDestroyCompTree(&t); }
};
using Tree = std::unique_ptr<vekCompTree, TreeDel>;

Tree buildTree(const vekImage *img, bool max) { return Tree(max ? vekCreateMaxTree(img) : vekCreateMinTree(img)); }

Adj treeRelation(const vekImage *img) { return adjacency(img->zsize == 1); }

// What a tree holds, field by field.
struct Snapshot {
    int root, nnodes;
    std::vector<int> level, voxel, parent, size, index;
    std::vector<std::vector<int>> children;
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(const vekCompTree *t) {
    Snapshot s{t->root, t->nnodes, {}, {}, {}, {}, valuesOf(t->index), {}};
    for (int l = 0; l < t->nnodes; l++) {
        const vekCompTreeNode &nd = t->node[l];
        s.level.push_back(nd.level);
        s.voxel.push_back(nd.voxel);
        s.parent.push_back(nd.parent);
        s.size.push_back(nd.size);
        s.children.emplace_back(nd.children, nd.children + nd.nchildren);
        if (nd.nchildren == 0) {
            EXPECT_EQ(nd.children, nullptr);
        }
    }
    return s;
}

// The construction step by step: every voxel into the library's bucket queue (maximum + 1 buckets,
// LIFO, best value first), flat zones pulled to the top of the queue, brighter (darker) components
// found with vekAncestor's walk and hung or merged by size; then nodes by representative.
Snapshot stepByStep(const vekImage *img, bool max) {
    const int n = img->n;
    const Adj A = treeRelation(img);
    Image parent(vekCreateImage(img->xsize, img->ysize, img->zsize));
    Image cmap(vekCreateImage(img->xsize, img->ysize, img->zsize));
    std::vector<std::int64_t> size(static_cast<std::size_t>(n), 1);
    const int *f = img->val;
    vekGQueue *Q = vekCreateGQueue(vekMaximumValue(img) + 1, n, img->val);
    Q->tiebreak = VEK_TIEBREAK_LIFO;
    Q->removal_policy = max ? VEK_REMOVE_MAX : VEK_REMOVE_MIN;
    for (int p = 0; p < n; p++) {
        cmap->val[p] = -1;
        parent->val[p] = p;
        vekInsertGQueue(&Q, p);
    }
    auto better = [&](int a, int b) { return max ? a > b : a < b; };
    while (!vekEmptyGQueue(Q)) {
        const int p = vekRemoveGQueue(Q);
        int rp = vekRepresentative(parent.get(), p);
        for (int q : neighboursOf(img, A.get(), p)) {
            if (f[q] == f[p] && Q->elem[q].color == VEK_GRAY) {
                vekRemoveGQueueElem(Q, q);
                parent->val[q] = rp;
                size[static_cast<std::size_t>(rp)]++;
                vekInsertGQueue(&Q, q);
            } else if (better(f[q], f[p])) {
                const int rq = vekRepresentative(parent.get(), q);
                const int a = vekAncestor(cmap.get(), parent.get(), rq);
                if (a == -1) {
                    cmap->val[rq] = rp;
                } else if (f[rp] != f[a]) {
                    cmap->val[a] = rp;
                } else if (a != rp) {
                    if (size[rp] > size[a]) {
                        parent->val[a] = rp;
                        size[rp] += size[a];
                    } else {
                        parent->val[rp] = a;
                        size[a] += size[rp];
                        rp = a;
                    }
                }
            }
        }
    }
    vekDestroyGQueue(&Q);
    for (int p = 0; p < n; p++) parent->val[p] = vekRepresentative(parent.get(), p);
    Snapshot s{-1, 0, {}, {}, {}, {}, std::vector<int>(static_cast<std::size_t>(n)), {}};
    std::map<int, int> number;
    for (int j = 0; j < n; j++) {
        if (parent->val[j] != j) continue;
        number[j] = s.nnodes++;
        s.level.push_back(f[j]);
        s.voxel.push_back(j);
    }
    for (int p = 0; p < n; p++) s.index[p] = number[parent->val[p]];
    s.parent.assign(s.nnodes, -1);
    s.children.assign(s.nnodes, {});
    s.size.assign(s.nnodes, 0);
    for (int l = 0; l < s.nnodes; l++) {
        const int c = cmap->val[s.voxel[l]];
        if (c == -1) {
            s.root = l;
        } else {
            s.parent[l] = s.index[c];
        }
    }
    for (int l = 0; l < s.nnodes; l++) {
        if (s.parent[l] != -1) s.children[s.parent[l]].push_back(l);
    }
    for (int p = 0; p < n; p++) s.size[s.index[p]]++;
    return s;
}

// Connected components of {img >= h} (max) or {img <= h} (min) under A: a component number per
// voxel, -1 outside the set.
std::vector<int> levelSet(const vekImage *img, const vekAdjRel *A, int h, bool max, std::vector<int> &areas) {
    const int n = img->n;
    std::vector<int> comp(static_cast<std::size_t>(n), -1);
    areas.clear();
    auto in = [&](int p) { return max ? img->val[p] >= h : img->val[p] <= h; };
    for (int s = 0; s < n; s++) {
        if (!in(s) || comp[s] >= 0) continue;
        const int id = static_cast<int>(areas.size());
        std::deque<int> fifo{s};
        comp[s] = id;
        int area = 0;
        while (!fifo.empty()) {
            const int p = fifo.front();
            fifo.pop_front();
            area++;
            for (int q : neighboursOf(img, A, p)) {
                if (in(q) && comp[q] < 0) {
                    comp[q] = id;
                    fifo.push_back(q);
                }
            }
        }
        areas.push_back(area);
    }
    return comp;
}

// Every level set of the image labelled once.
struct LevelSets {
    std::vector<int> levels; // the image's values, from the worst to the best
    std::map<int, std::vector<int>> comp, area;
    std::map<int, std::vector<char>> holds; // whether a component holds voxels of its level
};

LevelSets levelSets(const vekImage *img, bool max) {
    const Adj A = treeRelation(img);
    LevelSets ls;
    std::set<int> values(img->val, img->val + img->n);
    ls.levels.assign(values.begin(), values.end());
    if (!max) std::reverse(ls.levels.begin(), ls.levels.end());
    for (int h : ls.levels) {
        ls.comp[h] = levelSet(img, A.get(), h, max, ls.area[h]);
        std::vector<char> &holds = ls.holds[h];
        holds.assign(ls.area[h].size(), 0);
        for (int p = 0; p < img->n; p++) {
            if (img->val[p] == h) holds[static_cast<std::size_t>(ls.comp[h][p])] = 1;
        }
    }
    return ls;
}

// The filters' result read off the level sets: each voxel takes the best level h not beyond its
// own value whose component around it has more than t voxels, else the worst level.
std::vector<int> bruteForceAreaFilter(const vekImage *img, int t, bool open) {
    const LevelSets ls = levelSets(img, open);
    std::vector<int> out(static_cast<std::size_t>(img->n), ls.levels.front());
    for (int p = 0; p < img->n; p++) {
        for (int h : ls.levels) {
            const int c = ls.comp.at(h)[p];
            if (c < 0) break;
            if (ls.area.at(h)[c] > t) out[p] = h;
        }
    }
    return out;
}

enum class Kind { Noise, Smooth, Plateaus };

// Random test images: independent values, a blurred field with long slopes, or large flat zones.
Image randomImage(int xs, int ys, int zs, Kind kind, int levels, unsigned seed) {
    std::mt19937 rng(seed);
    Image img(vekCreateImage(xs, ys, zs));
    const int n = img->n;
    std::uniform_int_distribution<int> value(0, levels - 1);
    for (int p = 0; p < n; p++) img->val[p] = value(rng);
    if (kind == Kind::Smooth) {
        std::vector<double> acc(static_cast<std::size_t>(n), 0.0);
        for (int p = 0; p < n; p++) {
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            int count = 0;
            for (int dz = -2; dz <= 2; dz++)
                for (int dy = -2; dy <= 2; dy++)
                    for (int dx = -2; dx <= 2; dx++) {
                        const vekVoxel v{u.x + dx, u.y + dy, u.z + dz, 0};
                        if (!vekValidVoxel(img.get(), v)) continue;
                        acc[p] += img->val[vekGetVoxelIndex(img.get(), v)];
                        count++;
                    }
            acc[p] /= count;
        }
        for (int p = 0; p < n; p++) img->val[p] = static_cast<int>(acc[p]);
    } else if (kind == Kind::Plateaus) {
        for (int p = 0; p < n; p++) img->val[p] = (img->val[p] * 3) / levels;
    }
    return img;
}

struct Case {
    int xs, ys, zs;
    Kind kind;
    int levels;
};

const Case kCases[] = {
    {1, 1, 1, Kind::Noise, 1},     {9, 1, 1, Kind::Noise, 4},      {17, 13, 1, Kind::Noise, 2},
    {17, 13, 1, Kind::Noise, 3},   {23, 19, 1, Kind::Noise, 8},    {31, 29, 1, Kind::Noise, 256},
    {40, 37, 1, Kind::Smooth, 64}, {24, 21, 1, Kind::Plateaus, 9}, {7, 6, 5, Kind::Noise, 3},
    {9, 8, 7, Kind::Smooth, 40},   {8, 7, 6, Kind::Plateaus, 6},
};

} // namespace

TEST(CompTree, BuildersMatchTheConstructionStepByStep) {
    // The builders answer the ancestor search with a union-find and run their own queue: the tree,
    // down to node numbers and children order, must be the one the queue and walks give.
    unsigned seed = 1;
    for (const Case &c : kCases) {
        for (int round = 0; round < 3; round++) {
            const Image img = randomImage(c.xs, c.ys, c.zs, c.kind, c.levels, seed++);
            for (bool max : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " levels " << c.levels
                                                << " seed " << seed - 1 << (max ? " max" : " min"));
                const Tree tree = buildTree(img.get(), max);
                ASSERT_EQ(snapshot(tree.get()), stepByStep(img.get(), max));
            }
        }
    }
}

TEST(CompTree, NodesAreTheComponentsOfTheLevelSets) {
    // Independent of the construction: one node per component of a level set that holds voxels of
    // its level, its area after vekCumSize, its voxels and its parent one present level lower.
    unsigned seed = 100;
    for (const Case &c : kCases) {
        const Image img = randomImage(c.xs, c.ys, c.zs, c.kind, c.levels, seed++);
        for (bool max : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << (max ? " max" : " min"));
            const LevelSets ls = levelSets(img.get(), max);
            std::set<std::pair<int, int>> expected; // (level, component)
            for (int p = 0; p < img->n; p++) expected.insert({img->val[p], ls.comp.at(img->val[p])[p]});
            const Tree tree = buildTree(img.get(), max);
            ASSERT_EQ(tree->nnodes, static_cast<int>(expected.size()));
            vekCumSize(tree.get(), tree->root);
            EXPECT_EQ(tree->node[tree->root].parent, -1);
            EXPECT_EQ(tree->node[tree->root].size, img->n);
            for (int p = 0; p < img->n; p++) {
                const vekCompTreeNode &nd = tree->node[tree->index->val[p]];
                ASSERT_EQ(nd.level, img->val[p]);
                ASSERT_EQ(ls.comp.at(nd.level)[nd.voxel], ls.comp.at(nd.level)[p]);
            }
            for (int l = 0; l < tree->nnodes; l++) {
                const vekCompTreeNode &nd = tree->node[l];
                EXPECT_EQ(tree->index->val[nd.voxel], l);
                const int c0 = ls.comp.at(nd.level)[nd.voxel];
                EXPECT_EQ(nd.size, ls.area.at(nd.level)[c0]);
                if (l == tree->root) continue;
                // The parent: the component around the node at the nearest worse level that has a
                // node there, i.e. holds voxels of that level.
                const auto at = std::find(ls.levels.begin(), ls.levels.end(), nd.level);
                int expectedLevel = INT_MIN;
                for (auto it = std::make_reverse_iterator(at); it != ls.levels.rend(); ++it) {
                    if (ls.holds.at(*it)[static_cast<std::size_t>(ls.comp.at(*it)[nd.voxel])]) {
                        expectedLevel = *it;
                        break;
                    }
                }
                const vekCompTreeNode &up = tree->node[nd.parent];
                EXPECT_EQ(up.level, expectedLevel);
                EXPECT_EQ(ls.comp.at(up.level)[up.voxel], ls.comp.at(up.level)[nd.voxel]);
            }
        }
    }
}

TEST(CompTree, ConstantAndTwoLevelImages) {
    const Image flat = ownedImageOf(4, 3, 1, std::vector<int>(12, 7));
    const Tree one = buildTree(flat.get(), true);
    ASSERT_EQ(one->nnodes, 1);
    EXPECT_EQ(one->root, 0);
    EXPECT_EQ(one->node[0].parent, -1);
    EXPECT_EQ(one->node[0].nchildren, 0);
    EXPECT_EQ(one->node[0].children, nullptr);
    EXPECT_EQ(one->node[0].size, 12);
    EXPECT_EQ(one->node[0].level, 7);

    // A bright 2x2 square on a dark 4x4 background: the background is the root, the square its
    // only child; the min-tree turns it around.
    const Image square = ownedImageOf(4, 4, 1, {1, 1, 1, 1, 1, 5, 5, 1, 1, 5, 5, 1, 1, 1, 1, 1});
    square->dx = 0.5f;
    vekSetCbCr(square.get(), 100);
    const Tree maxTree = buildTree(square.get(), true);
    ASSERT_EQ(maxTree->nnodes, 2);
    const vekCompTreeNode &bg = maxTree->node[maxTree->root];
    ASSERT_EQ(bg.nchildren, 1);
    const vekCompTreeNode &sq = maxTree->node[bg.children[0]];
    EXPECT_EQ(bg.level, 1);
    EXPECT_EQ(bg.size, 12);
    EXPECT_EQ(sq.level, 5);
    EXPECT_EQ(sq.size, 4);
    EXPECT_EQ(sq.parent, maxTree->root);
    // index keeps the input's voxel sizes and chroma
    EXPECT_EQ(maxTree->index->dx, 0.5f);
    ASSERT_NE(maxTree->index->Cb, nullptr);
    EXPECT_EQ(maxTree->index->Cr[5], 100);
    const Tree minTree = buildTree(square.get(), false);
    ASSERT_EQ(minTree->nnodes, 2);
    EXPECT_EQ(minTree->node[minTree->root].level, 5);
    EXPECT_EQ(minTree->node[minTree->root].size, 4);

    // Negative values and values far apart.
    const Image wide = ownedImageOf(3, 1, 1, {-5, 100000, -5});
    const Tree w = buildTree(wide.get(), true);
    ASSERT_EQ(w->nnodes, 2);
    EXPECT_EQ(w->node[w->root].level, -5);
    EXPECT_EQ(w->node[w->root].size, 2);

    vekCompTree *none = nullptr;
    vekDestroyCompTree(&none);
    vekDestroyCompTree(nullptr);
    vekCompTree *t = vekCreateMaxTree(flat.get());
    vekDestroyCompTree(&t);
    EXPECT_EQ(t, nullptr);
}

TEST(CompTree, DeepTreesNeedNoRecursion) {
    // 512 x 512 voxels, each its own level: a max-tree that is one chain 262144 nodes deep. The
    // component at level h is every voxel from index h on, so an area opening with t gives
    // min(f, n - 1 - t).
    const int side = 512, n = side * side;
    Image ramp(vekCreateImage(side, side, 1));
    for (int p = 0; p < n; p++) ramp->val[p] = p;
    Tree tree = buildTree(ramp.get(), true);
    ASSERT_EQ(tree->nnodes, n);
    vekCumSize(tree.get(), tree->root);
    EXPECT_EQ(tree->node[tree->root].size, n);
    std::vector<int> level(static_cast<std::size_t>(n), -1);
    EXPECT_EQ(vekAreaLevel(tree.get(), level.data(), n - 1, 1000), n - 1001);
    EXPECT_EQ(level[n - 1], n - 1001);
    EXPECT_EQ(level[n - 1001], -1); // the node that passes is not written
    for (int t : {0, 5, 70000}) {
        const Image out(vekAreaOpen(ramp.get(), t, nullptr));
        for (int p = 0; p < n; p++) ASSERT_EQ(out->val[p], std::min(p, n - 1 - t)) << p;
    }
    // From the top leaf the volumes run 1, 3, 6, 10, 15: the fifth node is the first above 10.
    const Image vol(vekVolumeOpen(ramp.get(), 10, nullptr));
    EXPECT_EQ(vol->val[n - 1], n - 5);
}

TEST(CompTree, UnionFindHelpers) {
    // parent chain 4 -> 3 -> 1 -> 1; 0, 2 roots.
    Image parent = ownedImageOf(5, 1, 1, {0, 1, 2, 1, 3});
    EXPECT_EQ(vekRepresentative(parent.get(), 4), 1);
    EXPECT_EQ(valuesOf(parent.get()), (std::vector<int>{0, 1, 2, 1, 1}));
    EXPECT_EQ(vekRepresentative(parent.get(), 2), 2);
    // Component map: root 2's parent component is at voxel 4 (zone of root 1), whose parent
    // component is at 0; 0 has none.
    Image cmap = ownedImageOf(5, 1, 1, {-1, -1, 4, -1, -1});
    cmap->val[1] = 0;
    EXPECT_EQ(vekAncestor(cmap.get(), parent.get(), 2), 0);
    EXPECT_EQ(vekAncestor(cmap.get(), parent.get(), 1), 0);
    EXPECT_EQ(vekAncestor(cmap.get(), parent.get(), 0), -1);
    EXPECT_EQ(fatalOf([&] { vekRepresentative(parent.get(), 5); }),
              "vekRepresentative: Invalid element 5: outside [0, 5)");
    EXPECT_EQ(fatalOf([&] { vekAncestor(cmap.get(), parent.get(), -1); }),
              "vekAncestor: Invalid element -1: outside [0, 5)");
}

TEST(CompTree, LevelWalks) {
    // Max-tree of one row: 0 | 2 2 | 5 | 9 -> a chain root(0) <- 2 (2 voxels) <- 5 <- 9.
    const Image img = ownedImageOf(5, 1, 1, {0, 2, 2, 5, 9});
    const Tree tree = buildTree(img.get(), true);
    ASSERT_EQ(tree->nnodes, 4);
    vekCumSize(tree.get(), tree->root);
    const int top = tree->index->val[4], mid = tree->index->val[3], two = tree->index->val[1];
    EXPECT_EQ(tree->node[top].size, 1);
    EXPECT_EQ(tree->node[mid].size, 2);
    EXPECT_EQ(tree->node[two].size, 4);
    std::vector<int> level(4, -7);
    // area: 1, 2, 4, 5 from the top; thres 2 stops at the 2-level node (area 4)
    EXPECT_EQ(vekAreaLevel(tree.get(), level.data(), top, 2), 2);
    EXPECT_EQ(level[top], 2);
    EXPECT_EQ(level[mid], 2);
    EXPECT_EQ(level[two], -7);
    // volume, each node's step to its parent included: 9 -> |9-5|*1 = 4, 5 -> + |5-2|*2 = 10,
    // 2 -> + |2-0|*4 = 18
    std::fill(level.begin(), level.end(), -7);
    EXPECT_EQ(vekVolumeLevel(tree.get(), level.data(), top, 9, 0), 5);
    EXPECT_EQ(level[top], 5);
    EXPECT_EQ(level[mid], -7);
    EXPECT_EQ(vekVolumeLevel(tree.get(), level.data(), top, 10, 0), 2);
    EXPECT_EQ(level[mid], 2);
    EXPECT_EQ(vekVolumeLevel(tree.get(), level.data(), top, 17, 0), 2);
    EXPECT_EQ(vekVolumeLevel(tree.get(), level.data(), top, 18, 0), 0);
    EXPECT_EQ(level[two], 0);
    EXPECT_EQ(vekVolumeLevel(tree.get(), level.data(), top, 3, 0), 9);
    EXPECT_EQ(vekVolumeLevel(tree.get(), level.data(), top, 3, -100), 0); // the given start counts
    EXPECT_EQ(fatalOf([&] { vekAreaLevel(tree.get(), level.data(), 4, 0); }),
              "vekAreaLevel: Invalid element 4: outside [0, 4)");
}

TEST(AttributeFilters, AreaFiltersMatchTheLevelSets) {
    // Tree filters, fast filters and the brute-force reading of the level sets agree; a given tree
    // is taken over (the sanitizers would report a leak or a double free).
    unsigned seed = 200;
    for (const Case &c : kCases) {
        const Image img = randomImage(c.xs, c.ys, c.zs, c.kind, c.levels, seed++);
        for (int t : {0, 1, 2, 3, 7, 20, img->n - 1, img->n}) {
            SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " levels " << c.levels
                                            << " t " << t);
            const std::vector<int> open = bruteForceAreaFilter(img.get(), t, true);
            const std::vector<int> close = bruteForceAreaFilter(img.get(), t, false);
            EXPECT_EQ(valuesOf(Image(vekAreaOpen(img.get(), t, nullptr)).get()), open);
            EXPECT_EQ(valuesOf(Image(vekAreaOpen(img.get(), t, vekCreateMaxTree(img.get()))).get()), open);
            EXPECT_EQ(valuesOf(Image(vekFastAreaOpen(img.get(), t)).get()), open);
            EXPECT_EQ(valuesOf(Image(vekAreaClose(img.get(), t, nullptr)).get()), close);
            EXPECT_EQ(valuesOf(Image(vekAreaClose(img.get(), t, vekCreateMinTree(img.get()))).get()), close);
            EXPECT_EQ(valuesOf(Image(vekFastAreaClose(img.get(), t)).get()), close);
        }
    }
}

TEST(AttributeFilters, ThresholdAtAndAroundAComponentsArea) {
    // A bright 3x3 square (9 voxels) of 12 on 3 with a single brighter voxel of 20 in it.
    std::vector<int> v(7 * 6, 3);
    for (int y = 1; y <= 3; y++)
        for (int x = 2; x <= 4; x++) v[x + 7 * y] = 12;
    v[3 + 7 * 2] = 20;
    const Image img = ownedImageOf(7, 6, 1, v);
    std::vector<int> noPeak = v;
    noPeak[3 + 7 * 2] = 12;
    struct Row {
        int t;
        std::vector<int> expected;
    };
    const Row rows[] = {{0, v}, {1, noPeak}, {8, noPeak}, {9, std::vector<int>(v.size(), 3)}, {100, std::vector<int>(v.size(), 3)}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.t);
        EXPECT_EQ(valuesOf(Image(vekAreaOpen(img.get(), r.t, nullptr)).get()), r.expected);
        EXPECT_EQ(valuesOf(Image(vekFastAreaOpen(img.get(), r.t)).get()), r.expected);
    }
    // The closing of the inverted image is the inverted opening.
    std::vector<int> inv(v.size());
    for (std::size_t i = 0; i < v.size(); i++) inv[i] = 20 - v[i];
    const Image dark = ownedImageOf(7, 6, 1, inv);
    const Image closed(vekAreaClose(dark.get(), 1, nullptr));
    for (std::size_t i = 0; i < v.size(); i++) EXPECT_EQ(closed->val[i], 20 - noPeak[i]);
}

TEST(AttributeFilters, FastFilterHangsSmallComponentsUnderFinishedLevels) {
    // Rows 0 1 2 / 2 0 1 with t = 1: the lone 2 at the lower left joins the 0 it touches even
    // though that zone is already too large to move.
    const Image img = ownedImageOf(3, 2, 1, {0, 1, 2, 2, 0, 1});
    const std::vector<int> expected{0, 1, 1, 0, 0, 1};
    EXPECT_EQ(valuesOf(Image(vekFastAreaOpen(img.get(), 1)).get()), expected);
    EXPECT_EQ(valuesOf(Image(vekAreaOpen(img.get(), 1, nullptr)).get()), expected);
}

TEST(AttributeFilters, FastFiltersTakeSixteenBitValuesAndRefuseOthers) {
    unsigned seed = 300;
    for (int levels : {300, 65536}) {
        Image img = randomImage(37, 31, 1, Kind::Smooth, levels, seed++);
        img->val[0] = 65535;
        img->val[1] = 0;
        vekSetCbCr(img.get(), 7);
        img->dz = 3.0f;
        for (int t : {1, 4, 30}) {
            const Image fast(vekFastAreaOpen(img.get(), t));
            EXPECT_EQ(valuesOf(fast.get()), valuesOf(Image(vekAreaOpen(img.get(), t, nullptr)).get()));
            EXPECT_EQ(valuesOf(Image(vekFastAreaClose(img.get(), t)).get()),
                      valuesOf(Image(vekAreaClose(img.get(), t, nullptr)).get()));
            EXPECT_EQ(fast->dz, 3.0f);
            ASSERT_NE(fast->Cr, nullptr);
            EXPECT_EQ(fast->Cr[9], 7);
        }
    }
    for (int bad : {-1, 65536}) {
        const Image img = ownedImageOf(2, 1, 1, {3, bad});
        EXPECT_EQ(fatalOf([&] { Image(vekFastAreaOpen(img.get(), 1)); }),
                  "vekFastAreaOpen: Values must lie in [0, 65535]: found " + std::to_string(bad));
        EXPECT_EQ(fatalOf([&] { Image(vekFastAreaClose(img.get(), 1)); }),
                  "vekFastAreaClose: Values must lie in [0, 65535]: found " + std::to_string(bad));
    }
}

TEST(AttributeFiltersDeathTest, FastFilterOutsideSixteenBitsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Image img = ownedImageOf(2, 1, 1, {3, 70000});
    EXPECT_EXIT(vekFastAreaOpen(img.get(), 1), testing::ExitedWithCode(255), "Values must lie in");
}

TEST(AttributeFilters, VolumeFilters) {
    // A peak of 3 over one voxel has volume 3 (kept above thresholds 0..2); a plateau of 2 over a
    // 2x2 square has volume 8.
    std::vector<int> v(6 * 5, 0);
    v[1 + 6 * 1] = 3;
    for (int p : {3 + 6 * 2, 4 + 6 * 2, 3 + 6 * 3, 4 + 6 * 3}) v[p] = 2;
    const Image img = ownedImageOf(6, 5, 1, v);
    std::vector<int> noPeak = v, flat(v.size(), 0);
    noPeak[1 + 6 * 1] = 0;
    struct Row {
        int t;
        const std::vector<int> &expected;
    };
    const Row rows[] = {{2, v}, {3, noPeak}, {7, noPeak}, {8, flat}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.t);
        EXPECT_EQ(valuesOf(Image(vekVolumeOpen(img.get(), r.t, nullptr)).get()), r.expected);
        std::vector<int> inv(v.size()), invExpected(v.size());
        for (std::size_t i = 0; i < v.size(); i++) {
            inv[i] = 3 - v[i];
            invExpected[i] = 3 - r.expected[i];
        }
        const Image dark = ownedImageOf(6, 5, 1, inv);
        EXPECT_EQ(valuesOf(Image(vekVolumeClose(dark.get(), r.t, vekCreateMinTree(dark.get()))).get()), invExpected);
    }
    // 65535 x 39999 overflows an int: the plateau is kept under the largest int threshold.
    Image big(vekCreateImage(200, 200, 1));
    for (int p = 1; p < big->n; p++) big->val[p] = 65535;
    EXPECT_EQ(valuesOf(Image(vekVolumeOpen(big.get(), INT_MAX, nullptr)).get()), valuesOf(big.get()));
}

TEST(AttributeFilters, GivenTreeMustFitTheImage) {
    const Image img = ownedImageOf(3, 2, 1, {0, 1, 2, 2, 0, 1});
    const Image other = ownedImageOf(2, 3, 1, {0, 1, 2, 2, 0, 1});
    EXPECT_NE(fatalOf([&] { Image(vekAreaOpen(img.get(), 1, vekCreateMaxTree(other.get()))); }), "");
}

} // namespace comp_trees
