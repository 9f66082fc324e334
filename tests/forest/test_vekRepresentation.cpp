/*
 * Checks the library's distance transforms against referenceForest, a plain model that grows paths
 * from seeds through an ordered map, and against small grids worked out by hand. The random tests
 * make a label image, turn the side into start costs, list the seeds in the order the transform
 * takes them, run the model and demand identical maps. Seed order matters because it settles which
 * root wins between equal distances. Integer maps returned by the library go through take, which
 * copies the values and releases the image, so a map can be passed to it once.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekFImage.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace representation {

using namespace vek::test;

namespace {

// The destroy call wants the address of a pointer, so the deleter hands it the address of its own
// by-value copy. unique_ptr does not run the deleter on null.
struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;

// Takes ownership of img. The returned vector is built before owned goes out of scope, so the
// values are copied out before the image is released; img must not be used afterwards.
std::vector<int> take(vekImage *img) {
    Image owned(img);
    return valuesOf(img);
}

// Inverts the voxel index, with x running fastest, then y, then z. In a 5x5x1 image index 12 gives
// x = 12 % 5 = 2, y = 12 / 5 = 2, z = 0.
vekVoxel coordOf(const vekImage *img, int p) {
    return vekVoxel{p % img->xsize, (p / img->xsize) % img->ysize, p / (img->xsize * img->ysize), 0};
}

// Squared distance in voxel steps; voxel sizes such as dx play no part. The products are formed in
// long long, so they cannot overflow int.
long long sq(vekVoxel a, vekVoxel b) {
    const long long dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// How the model is cut short. kShell reads bound as a distance and lets voxels beyond it keep
// their cost without spreading; kStop reads bound as a squared distance and ends the whole loop.
enum class Limit { kNone, kShell, kStop };

// One result per voxel: C the squared distance, R the root seed, L the label carried from the
// root, P the voxel the path came from. L stays empty when the caller passes no labels.
struct Maps {
    std::vector<int> C, R, L, P;
};

// The squared-distance forest written from its definition: an ordered map keyed by (cost, insertion
// count) is the queue (least cost first, first in first out among equal costs); seeds in the given
// order, a repeated seed queued again behind the others; a voxel offers each neighbour (relation
// order, inside the domain) whose cost exceeds its own the squared distance to its own root, and a
// strictly smaller offer takes the neighbour out of the queue and queues it again.
Maps referenceForest(const vekImage *domain, const vekAdjRel *A, std::vector<int> C, const std::vector<int> &seeds,
                     std::vector<int> L, Limit limit = Limit::kNone, double bound = 0) {
    const int n = domain->n;
    // Roots and predecessors start at 0, so a voxel that no path reaches reports 0 in both. Only
    // seeds get predecessor -1.
    Maps m{std::move(C), std::vector<int>(n, 0), std::move(L), std::vector<int>(n, 0)};
    std::map<std::pair<int, long>, int> queue;
    // The insertion count under which a voxel is queued, or -1 when it is not queued.
    std::vector<long> key(n, -1);
    long counter = 0;
    auto push = [&](int p) {
        if (key[p] >= 0) queue.erase({m.C[p], key[p]});
        key[p] = counter++;
        queue[{m.C[p], key[p]}] = p;
    };
    // A repeated seed already has cost 0, so its old entry is found under {0, old count} and
    // dropped before it is queued anew. Seeds 4, 7, 4 get counts 0, 1, 2 and leave the queue as 7,
    // then 4.
    for (int s : seeds) {
        if (key[s] >= 0) queue.erase({m.C[s], key[s]});
        key[s] = -1;
        m.C[s] = 0;
        m.R[s] = s;
        m.P[s] = -1;
        push(s);
    }
    while (!queue.empty()) {
        const int p = queue.begin()->second;
        queue.erase(queue.begin());
        key[p] = -1;
        // The voxel keeps the cost and root it was offered but passes nothing on. With bound 1.5
        // the test is 2.25 < cost, so cost 2 still spreads and cost 4 does not.
        if (limit == Limit::kShell && bound * bound < m.C[p]) continue;
        // Here the cost is compared with bound directly, without squaring. Since the least cost
        // comes out first, whatever is still queued is left with its present cost and root.
        if (limit == Limit::kStop && m.C[p] > bound) break;
        const vekVoxel u = coordOf(domain, p), r = coordOf(domain, m.R[p]);
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
            if (!vekValidVoxel(domain, v)) continue;
            const int q = vekGetVoxelIndex(domain, v);
            // This test also confines growth to the chosen side: a voxel whose start cost is 0 can
            // never be above another cost, so no path enters it unless it is itself a seed.
            if (m.C[p] < m.C[q]) {
                // The offer is measured straight to the root, not summed along the path. With root
                // (0,0), a voxel at (1,1) costs 2 and offers its neighbour (2,1) the value 4 + 1 =
                // 5.
                const long long d = sq(v, r);
                if (d < m.C[q]) {
                    m.C[q] = static_cast<int>(d);
                    m.R[q] = m.R[p];
                    if (!m.L.empty()) m.L[q] = m.L[p];
                    m.P[q] = p;
                    push(q);
                }
            }
        }
    }
    return m;
}

// Start cost of a voxel: INT_MAX means open to growth, 0 means closed. Side 0 opens labels above
// 0, side 1 opens label 0, and other values, such as 2 or 7, open everything. A negative label is
// therefore closed for both 0 and 1.
int initial(int side, int v) {
    if (side == 0) return v > 0 ? INT_MAX : 0;
    if (side == 1) return v == 0 ? INT_MAX : 0;
    return INT_MAX;
}

std::vector<int> initialCosts(const vekImage *label, int side) {
    std::vector<int> C(label->n);
    for (int p = 0; p < label->n; p++) C[p] = initial(side, label->val[p]);
    return C;
}

// The object border voxels in decreasing index order (the order the border set hands them out).
std::vector<int> borderSeeds(const vekImage *label) {
    Set S(vekObjectBorderSet(const_cast<vekImage *>(label), nullptr));
    return elemsOf(S.get());
}

// The generator is taken by reference, so successive calls yield different images while a fixed
// seed keeps each run repeatable.
Image randomLabels(int xs, int ys, int zs, std::mt19937 &rng) {
    // Blobs: a coarse random grid of values -1..3, each value held over 3x3(x3) blocks with noise.
    Image img(vekCreateImage(xs, ys, zs));
    std::uniform_int_distribution<int> value(-1, 3), noise(0, 9);
    std::vector<int> coarse((xs / 3 + 1) * (ys / 3 + 1) * (zs / 3 + 1));
    // Two draws favour background: the first gives 0 for -1 or 0, and otherwise the second draw
    // decides. A block is 0 with chance 2/5 + 3/5 * 1/5 = 13/25, and each of -1, 1, 2 and 3 has
    // 3/25.
    for (int &v : coarse) v = value(rng) <= 0 ? 0 : value(rng);
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = coordOf(img.get(), p);
        int v = coarse[u.x / 3 + (xs / 3 + 1) * (u.y / 3 + (ys / 3 + 1) * (u.z / 3))];
        // About one voxel in ten gets a fresh value, which breaks up the blocks with isolated
        // voxels and ragged borders.
        if (noise(rng) == 0) v = value(rng);
        img->val[p] = v;
    }
    return img;
}

} // namespace

TEST(EuclDistTrans, MatchesTheForestLoopExactly) {
    std::mt19937 rng(7);
    struct Case {
        int xs, ys, zs;
        float radius; // 0: the default relation
    };
    const Case cases[] = {{31, 27, 1, 0.0f}, {31, 27, 1, 1.0f}, {24, 40, 1, 2.5f}, {12, 11, 10, 0.0f}, {12, 11, 10, 1.0f}};
    for (const Case &c : cases) {
        const bool planar = c.zs == 1;
        // given is what the transform receives, null for radius 0. walked is what the model uses:
        // a copy of given, or the relation the transform is expected to fall back on, with
        // diagonal neighbours in the plane or in the volume.
        const Adj given(c.radius == 0.0f ? nullptr : planar ? vekCircular(c.radius) : vekSpheric(c.radius));
        const Adj walked(c.radius != 0.0f ? vekCopyAdjacency(given.get())
                                          : planar ? vekCircular(1.4142135f) : vekSpheric(1.7320508f));
        // Side 7 lies outside the usual three values and is expected to act like 2, as the last
        // branch of initial has it.
        for (int side : {0, 1, 2, 7}) {
            SCOPED_TRACE(std::to_string(c.xs) + "x" + std::to_string(c.ys) + "x" + std::to_string(c.zs) + " r " +
                         std::to_string(c.radius) + " side " + std::to_string(side));
            const Image label = randomLabels(c.xs, c.ys, c.zs, rng);
            // Labelled borders supply both the seeds and the labels to spread. The seeds are
            // gathered in increasing index order, the reverse of borderSeeds, and ties between
            // roots depend on it.
            const Image L0(vekFindAndLabelObjectBorders(label.get(), walked.get()));
            std::vector<int> seeds;
            for (int p = 0; p < label->n; p++) {
                if (L0->val[p] != 0) seeds.push_back(p);
            }
            const Maps want = referenceForest(label.get(), walked.get(), initialCosts(label.get(), side), seeds,
                                              valuesOf(L0.get()));
            vekImage *root = nullptr, *lab = nullptr, *pred = nullptr;
            const std::vector<int> cost =
                take(vekEuclDistTrans(label.get(), given.get(), static_cast<vekSide>(side), &root, &lab, &pred));
            const std::vector<int> roots = take(root);
            EXPECT_EQ(cost, want.C);
            EXPECT_EQ(roots, want.R);
            EXPECT_EQ(take(lab), want.L);
            EXPECT_EQ(take(pred), want.P);
            // Every seed and every voxel a path reached holds the squared distance to its root; the
            // others have root 0.
            const std::vector<int> C0 = initialCosts(label.get(), side);
            for (int p = 0; p < label->n; p++) {
                // A closed voxel that is not a seed also ends with cost 0, but its root 0 is just
                // the start value, so its cost says nothing about a distance. Hence the start cost
                // is consulted, not the final cost alone.
                const bool reached = L0->val[p] != 0 || (C0[p] == INT_MAX && cost[p] != INT_MAX);
                if (reached) {
                    EXPECT_EQ(cost[p], sq(coordOf(label.get(), p), coordOf(label.get(), roots[p]))) << p;
                } else {
                    EXPECT_EQ(roots[p], 0) << p;
                }
            }
        }
    }
}

TEST(EuclDistTrans, SidesOnSmallCases) {
    const int M = INT_MAX;
    // A single object voxel, exterior, default relation: edge neighbours 1, diagonals 2.
    Image dot(vekCreateImage(5, 5, 1));
    // Index 12 is the centre (2,2). The corner at index 0 is two steps away on both axes, so its
    // squared distance is 4 + 4 = 8.
    dot->val[12] = 1;
    dot->dx = 0.5f;
    vekImage *root = nullptr;
    const Image ext(vekEuclDistTrans(dot.get(), nullptr, VEK_EXTERIOR, &root, nullptr, nullptr));
    const std::vector<int> e = valuesOf(ext.get());
    EXPECT_EQ(e[12], 0);
    EXPECT_EQ(e[7], 1);
    EXPECT_EQ(e[11], 1);
    EXPECT_EQ(e[6], 2);
    EXPECT_EQ(e[18], 2);
    EXPECT_EQ(e[0], 8);
    EXPECT_EQ(take(root), std::vector<int>(25, 12));
    EXPECT_FLOAT_EQ(ext->dx, 0.5f);
    // No object: no seeds.
    const Image none(vekCreateImage(4, 3, 1));
    vekImage *r = nullptr, *l = nullptr, *pr = nullptr;
    // Without seeds the start costs come back unchanged: background is closed to the interior
    // side, giving 0, and open to the other two, giving INT_MAX. The predecessors are 0 rather
    // than -1 because no voxel was a seed.
    EXPECT_EQ(take(vekEuclDistTrans(none.get(), nullptr, VEK_INTERIOR, &r, &l, &pr)), std::vector<int>(12, 0));
    EXPECT_EQ(take(r), std::vector<int>(12, 0));
    EXPECT_EQ(take(l), std::vector<int>(12, 0));
    EXPECT_EQ(take(pr), std::vector<int>(12, 0));
    EXPECT_EQ(take(vekEuclDistTrans(none.get(), nullptr, VEK_EXTERIOR, nullptr, nullptr, nullptr)),
              std::vector<int>(12, M));
    EXPECT_EQ(take(vekEuclDistTrans(none.get(), nullptr, VEK_BOTH, nullptr, nullptr, nullptr)), std::vector<int>(12, M));
    // An object filling the image: the frame is its border, interior distances go to the frame.
    const Image full = ownedImageOf(5, 5, 1, std::vector<int>(25, 1));
    // The centre is two steps from the nearest frame voxel, hence 4; the ring between them is one
    // step away.
    EXPECT_EQ(take(vekEuclDistTrans(full.get(), nullptr, VEK_INTERIOR, nullptr, nullptr, nullptr)),
              std::vector<int>({0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 4, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
    // Touching objects of labels 1 and 2: both sides of the contact are seeds.
    const Image touch = ownedImageOf(6, 1, 1, {0, 1, 1, 2, 2, 0});
    EXPECT_EQ(take(vekEuclDistTrans(touch.get(), nullptr, VEK_BOTH, nullptr, nullptr, nullptr)),
              std::vector<int>({1, 0, 0, 0, 0, 1}));
    // Negative labels: background inside, object outside.
    const Image neg = ownedImageOf(5, 1, 1, {-1, -1, -1, 0, 0});
    EXPECT_EQ(take(vekEuclDistTrans(neg.get(), nullptr, VEK_INTERIOR, nullptr, nullptr, nullptr)),
              std::vector<int>({0, 0, 0, 0, 0}));
    // The object border is at index 2, so the two background voxels cost 1 and 4. The negative
    // voxels are closed on this side and stay 0.
    EXPECT_EQ(take(vekEuclDistTrans(neg.get(), nullptr, VEK_EXTERIOR, nullptr, nullptr, nullptr)),
              std::vector<int>({0, 0, 0, 1, 4}));
    const Image inside = ownedImageOf(5, 5, 1, std::vector<int>(25, -1));
    EXPECT_EQ(take(vekEuclDistTrans(inside.get(), nullptr, VEK_INTERIOR, nullptr, nullptr, nullptr)),
              std::vector<int>(25, 0));
}

// Signed maps hold plain distances, the square roots of the two-sided map, positive on object
// voxels and negative on background. The object is a 3x3 square in a 7x7 image, so its centre
// (3,3) is 1 from the border.
TEST(EuclDistTrans, SignedMaps) {
    Image bin(vekCreateImage(7, 7, 1));
    for (int y = 2; y <= 4; y++) {
        for (int x = 2; x <= 4; x++) bin->val[x + 7 * y] = 1;
    }
    bin->dx = 3.0f;
    const FImage s(vekSignedDistTrans(bin.get(), nullptr));
    const std::vector<int> both = take(vekEuclDistTrans(bin.get(), nullptr, VEK_BOTH, nullptr, nullptr, nullptr));
    for (int p = 0; p < 49; p++) {
        const float mag = std::sqrt(static_cast<float>(both[p]));
        EXPECT_FLOAT_EQ(s->val[p], bin->val[p] != 0 ? mag : -mag) << p;
    }
    EXPECT_FLOAT_EQ(s->val[3 + 7 * 3], 1.0f);
    EXPECT_FLOAT_EQ(s->val[2 + 7 * 2], 0.0f);
    EXPECT_LT(s->val[0], 0.0f);
    // bin has dx 3, yet this map reports 1: it does not take over the voxel size, unlike the shell
    // map below.
    EXPECT_FLOAT_EQ(s->dx, 1.0f);
    // The shell-signed map: INT_MAX becomes 0 and label's voxel sizes are kept.
    const FImage shell(vekShellSignedDistTrans(bin.get(), Adj(vekCircular(1.5f)).get(), 1.0f));
    // With a shell of 1 the corner never gets an offer. Its neighbours cost 2, 5 and 5, all beyond
    // the bound, so they do not spread and the corner keeps INT_MAX until it is turned into 0.
    EXPECT_FLOAT_EQ(shell->val[0], 0.0f);
    EXPECT_FLOAT_EQ(shell->val[1 + 7 * 2], -1.0f);
    EXPECT_FLOAT_EQ(shell->dx, 3.0f);
    vekImage *root = nullptr;
    const FImage ml(vekMultiLabelSignedDistTransFromBorders(bin.get(), Adj(vekCircular(1.5f)).get(), 2, &root));
    EXPECT_EQ(take(root)[3 + 7 * 3] != 0, true);
    EXPECT_FLOAT_EQ(ml->val[3 + 7 * 3], 1.0f);
    EXPECT_FLOAT_EQ(ml->val[0], -std::sqrt(8.0f));
}

// Runs each border-seeded transform over the same random image and seed list, so a mismatch points
// to the transform and not to the input. The model gets no labels, because these transforms return
// distances and roots only.
TEST(BorderSeededTransforms, MatchTheForestLoop) {
    std::mt19937 rng(17);
    const Adj A(vekCircular(1.5f));
    const Image label = randomLabels(29, 23, 1, rng);
    const std::vector<int> seeds = borderSeeds(label.get());
    const Maps both = referenceForest(label.get(), A.get(), initialCosts(label.get(), 2), seeds, {});
    // This transform takes no side and must agree with the model for side 2, where growth is open
    // both ways.
    EXPECT_EQ(take(vekBorderDistTrans(label.get(), A.get())), both.C);
    for (char side : {0, 1, 2}) {
        const Maps want = referenceForest(label.get(), A.get(), initialCosts(label.get(), side), seeds, {});
        vekImage *dist = nullptr, *root = nullptr;
        vekDistTransRootMap(label.get(), A.get(), side, &dist, &root);
        EXPECT_EQ(take(dist), want.C);
        EXPECT_EQ(take(root), want.R);
        vekMultiLabelDistTransFromBorders(label.get(), A.get(), side, &dist, &root);
        EXPECT_EQ(take(dist), want.C);
        EXPECT_EQ(take(root), want.R);
        // There is nothing to compare here; the call has to come through with both outputs left
        // out.
        vekMultiLabelDistTransFromBorders(label.get(), A.get(), side, nullptr, nullptr);
        // max_dist is a distance that the model squares, so 0, 1.5 and 3 cut at squared costs 0,
        // 2.25 and 9.
        for (float max_dist : {0.0f, 1.5f, 3.0f}) {
            const Maps shell = referenceForest(label.get(), A.get(), initialCosts(label.get(), side), seeds, {},
                                               Limit::kShell, max_dist);
            EXPECT_EQ(take(vekShellDistTrans(label.get(), A.get(), side, max_dist)), shell.C) << max_dist;
        }
        // threshold is already squared, so 9.5 lets cost 9 spread and stops at cost 10. Only roots
        // are compared, since this transform returns the root map.
        for (float threshold : {0.0f, 4.0f, 9.5f}) {
            const Maps stop = referenceForest(label.get(), A.get(), initialCosts(label.get(), side), seeds, {},
                                              Limit::kStop, threshold);
            EXPECT_EQ(take(vekRootPropagation(label.get(), A.get(), side, threshold)), stop.R) << threshold;
        }
    }
}

TEST(BorderSeededTransforms, ShellAndStopEdgeCases) {
    // One object voxel in a row: the shell of 0 expands the seed only, so its neighbours get their
    // offers and nothing further moves.
    const Image dot = ownedImageOf(7, 1, 1, {0, 0, 0, 5, 0, 0, 0});
    const Adj A(vekCircular(1.0f));
    const int M = INT_MAX;
    EXPECT_EQ(take(vekShellDistTrans(dot.get(), A.get(), 1, 0.0f)), std::vector<int>({M, M, 1, 0, 1, M, M}));
    // Stopping at the first squared distance above 4 (distance 2), not 16: voxels still queued
    // keep the root they have.
    Image row(vekCreateImage(12, 1, 1));
    row->val[5] = 1;
    // Voxels 3 and 7 cost 4 and still spread, offering 9 to voxels 2 and 8. Taking out the first 9
    // ends the loop, so 2 to 8 have root 5 and the others keep 0.
    EXPECT_EQ(take(vekRootPropagation(row.get(), A.get(), 1, 4.0f)),
              std::vector<int>({0, 0, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0}));
    EXPECT_EQ(take(vekRootPropagation(dot.get(), A.get(), 1, 1.0f)), std::vector<int>({0, 3, 3, 3, 3, 3, 0}));
}

TEST(SetTransforms, MultiLabelFromASetMatchesTheLoop) {
    std::mt19937 rng(29);
    const Adj A(vekSpheric(1.5f));
    const Image label = randomLabels(9, 10, 8, rng);
    // The seeds fall anywhere in the image, not just on borders, so closed voxels can be seeds
    // too.
    std::uniform_int_distribution<int> pos(0, label->n - 1);
    std::vector<int> elems;
    for (int i = 0; i < 12; i++) elems.push_back(pos(rng));
    elems.push_back(elems[2]); // a repeat: queued once, at its last place, as the model does
    const Set S = setOf(elems);
    const std::vector<int> &order = elems;
    for (char side : {0, 1, 2}) {
        // DBL_MAX selects the transform without a limit and the unbounded model; the finite values
        // go to the shell variant and are squared there, 2.5 cutting at 6.25.
        for (double max_dist : {1.0, 2.5, DBL_MAX}) {
            const Maps want = referenceForest(label.get(), A.get(), initialCosts(label.get(), side), order, {},
                                              max_dist == DBL_MAX ? Limit::kNone : Limit::kShell, max_dist);
            vekImage *dist = nullptr, *root = nullptr;
            if (max_dist == DBL_MAX) {
                vekMultiLabelDistTransFromSet(S.get(), label.get(), A.get(), side, &dist, &root);
            } else {
                vekMultiLabelShellDistTransFromSet(S.get(), label.get(), A.get(), side, &dist, &root, max_dist);
            }
            EXPECT_EQ(take(dist), want.C);
            EXPECT_EQ(take(root), want.R);
        }
    }
    // The image has 9 * 10 * 8 = 720 voxels, so label->n is the first index past the end, while 3
    // is valid.
    const Set bad = setOf({3, label->n});
    vekImage *dist = nullptr, *root = nullptr;
    EXPECT_EQ(fatalOf([&] { vekMultiLabelDistTransFromSet(bad.get(), label.get(), A.get(), 0, &dist, &root); }),
              "vekMultiLabelDistTransFromSet: Invalid element 720: outside [0, 720)");
}

// Here the domain comes from the three sizes instead of an image, and every voxel starts open, so
// the model is given INT_MAX throughout.
TEST(SetTransforms, SetDistTrans) {
    const Set S = setOf({0, 14});
    const Adj eight(vekCircular(1.5f));
    const Image domain(vekCreateImage(5, 3, 1));
    const Maps want =
        referenceForest(domain.get(), eight.get(), std::vector<int>(15, INT_MAX), {0, 14}, {});
    EXPECT_EQ(take(vekSetDistTrans(S.get(), 5, 3, 1)), want.C);
    std::vector<int> planar;
    // A zsize of 0 must warn on standard output and then give the same result as a single plane.
    const std::string out = stdoutOf([&] { planar = take(vekSetDistTrans(S.get(), 5, 3, 0)); });
    EXPECT_EQ(out, "\nWarning in vekSetDistTrans: \nzsize >= 1 is mandatory\n");
    EXPECT_EQ(planar, want.C);
    // Index 15 is the first outside a 5x3 plane. A negative element must yield the same message.
    const Set outside = setOf({2, 15});
    EXPECT_EQ(fatalOf([&] { vekSetDistTrans(outside.get(), 5, 3, 1); }), "vekSetDistTrans: Image domain must be bigger");
    const Set negative = setOf({-1});
    EXPECT_EQ(fatalOf([&] { vekSetDistTrans(negative.get(), 5, 3, 1); }), "vekSetDistTrans: Image domain must be bigger");
    const Image volume(vekCreateImage(4, 3, 3));
    // The radius lies just above the square root of 3, about 1.732, so the relation reaches the
    // cube diagonals.
    const Adj box(vekSpheric(1.74f));
    const Set corner = setOf({0});
    EXPECT_EQ(take(vekSetDistTrans(corner.get(), 4, 3, 3)),
              referenceForest(volume.get(), box.get(), std::vector<int>(36, INT_MAX), {0}, {}).C);
}

TEST(GeodesicTransforms, StepCountsInsideTheMask) {
    // A U-shaped mask: from the top of the left arm to the top of the right arm the path goes round.
    const Image mask = ownedImageOf(5, 4, 1, {1, 0, 0, 0, 1,  //
                                         1, 0, 0, 0, 1,  //
                                         1, 0, 0, 0, 1,  //
                                         1, 1, 1, 1, 1});
    const Set S = setOf({0, 2}); // 2 lies outside the mask and is skipped
    vekImage *root = nullptr;
    const std::vector<int> d = take(vekGeodesicDistTransFromSet(mask.get(), S.get(), &root));
    // Values count steps, a diagonal counting as one. Going down the left arm gives 0, 1, 2, 3;
    // index 16 is also 3, by a diagonal from index 10, and the path climbs the right arm as 6, 7,
    // 8. Voxels outside the mask hold 0.
    EXPECT_EQ(d, std::vector<int>({0, 0, 0, 0, 8, 1, 0, 0, 0, 7, 2, 0, 0, 0, 6, 3, 3, 4, 5, 6}));
    const std::vector<int> r = take(root);
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(r[1], 1); // outside the mask: its own root
    // An unreached part of the mask stays INT_MAX with itself as root.
    const Image split = ownedImageOf(3, 1, 1, {1, 0, 1});
    const Set first = setOf({0});
    root = nullptr;
    EXPECT_EQ(take(vekGeodesicDistTransFromSet(split.get(), first.get(), &root)), std::vector<int>({0, 0, INT_MAX}));
    EXPECT_EQ(take(root), std::vector<int>({0, 1, 2}));
    const Set bad = setOf({5});
    EXPECT_EQ(fatalOf([&] { vekGeodesicDistTransFromSet(split.get(), bad.get(), nullptr); }),
              "vekGeodesicDistTransFromSet: Invalid element 5: outside [0, 3)");
}

TEST(GeodesicTransforms, ChamferWeights) {
    Image mask = ownedImageOf(5, 3, 1, {1, 1, 1, 0, 0,  //
                                   1, 1, 1, 0, 0,  //
                                   0, 0, 0, 0, 1});
    mask->dz = 2.0f;
    // The seed is given twice on purpose; the repeat must not change the result.
    const Set S = setOf({0, 0});
    const Adj A(vekCircular(1.5f));
    const FImage g(vekGeodesicDistTrans(S.get(), mask.get(), A.get()));
    // Adds in double and rounds to float after each step. The exact comparisons below rely on
    // this, since adding in float could differ in the last bit.
    auto step = [](float from, double w) { return static_cast<float>(static_cast<double>(from) + w); };
    const float straight = step(0.0f, 0.9016), diag = step(0.0f, 1.289);
    EXPECT_EQ(g->val[0], 0.0f);
    EXPECT_EQ(g->val[1], straight);
    EXPECT_EQ(g->val[5], straight);
    EXPECT_EQ(g->val[6], diag);
    EXPECT_EQ(g->val[2], step(straight, 0.9016));
    // Index 7 is reached by a straight and a diagonal step in either order. Both sums are about
    // 2.1906 but may round differently, so the smaller one is expected.
    EXPECT_EQ(g->val[7], std::min(step(straight, 1.289), step(diag, 0.9016)));
    EXPECT_EQ(g->val[3], 0.0f);      // outside the mask
    EXPECT_EQ(g->val[14], FLT_MAX);  // in the mask, out of reach
    EXPECT_FLOAT_EQ(g->dz, 2.0f);
    // Longer steps weigh 1.615.
    const Adj far(vekCircular(2.0f));
    const FImage g2(vekGeodesicDistTrans(S.get(), mask.get(), far.get()));
    // The wider relation jumps from index 0 to index 2 in one step, which is cheaper than two
    // straight steps at about 1.8032.
    EXPECT_EQ(g2->val[2], static_cast<float>(1.615));
    // Index 3 is in the image but off the mask, and this transform rejects it, whereas
    // vekGeodesicDistTransFromSet skips such a seed. Index 15 is outside the image altogether and
    // gets a different message.
    const Set outside = setOf({3});
    EXPECT_EQ(fatalOf([&] { vekGeodesicDistTrans(outside.get(), mask.get(), A.get()); }),
              "vekGeodesicDistTrans: Seed set must be inside mask");
    const Set range = setOf({15});
    EXPECT_EQ(fatalOf([&] { vekGeodesicDistTrans(range.get(), mask.get(), A.get()); }),
              "vekGeodesicDistTrans: Invalid element 15: outside [0, 15)");
}

} // namespace representation
