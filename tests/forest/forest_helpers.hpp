// Owned records, small builders and an independent reference of the seeded watershed for the
// forest tests.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "forest/forest_owners.hpp"
#include "image/image_values.hpp"
#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

namespace vek::test {

inline Image ownedImageOf(int xs, int ys, int zs, const std::vector<int> &values) {
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) img->val[p] = values.at(static_cast<std::size_t>(p));
    return img;
}

struct Seed {
    int elem;
    int label;
    int marker = -1;
};

// A labelled set whose list order is the order of `seeds`.
inline LSet seedsOf(const std::vector<Seed> &seeds) {
    vekLabeledSet *S = nullptr;
    for (auto it = seeds.rbegin(); it != seeds.rend(); ++it) {
        vekInsertLabeledSetMarkerAndHandicap(&S, it->elem, it->label, it->marker, 0);
    }
    return LSet(S);
}

// A set whose list order is the order of `elems`.
inline Set setOf(const std::vector<int> &elems) {
    vekSet *S = nullptr;
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) vekInsertSet(&S, *it);
    return Set(S);
}

inline std::vector<int> elemsOf(const vekSet *S) {
    std::vector<int> out;
    for (; S != nullptr; S = S->next) out.push_back(S->elem);
    return out;
}

// The values of a returned array or set, which is released.
inline std::vector<int> take(vekIntArray *a) {
    IntArray owned(a);
    return std::vector<int>(a->val, a->val + a->n);
}
inline std::vector<int> takeSet(vekSet *S) {
    Set owned(S);
    return elemsOf(S);
}

inline std::vector<std::pair<int, int>> entriesOf(const vekLabeledSet *S) {
    std::vector<std::pair<int, int>> out;
    for (; S != nullptr; S = S->next) out.emplace_back(S->elem, S->label);
    return out;
}

// Neighbours of p under A inside the domain, in relation order after the origin.
inline std::vector<int> neighboursOf(const vekImage *img, const vekAdjRel *A, int p) {
    std::vector<int> out;
    const vekVoxel u = vekGetVoxelCoord(img, p);
    for (int i = 1; i < A->n; i++) {
        const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
        if (vekValidVoxel(img, v)) out.push_back(vekGetVoxelIndex(img, v));
    }
    return out;
}

inline Adj adjacency(bool planar) { return Adj(planar ? vekCircular(1.0f) : vekSpheric(1.0f)); }

// A seeded forest written from its definition, with an ordered map keyed by (value, insertion count)
// as the queue: FIFO among equal values, seeds in list order (a voxel listed again is queued again,
// behind the others, with its later label), forbidden voxels at INT_MIN, neighbours in relation
// order inside the xs x ys x zs domain. A voxel that leaves the queue is done; offer(p, q, r, done)
// gives the value that p's path offers q, or nothing, and q takes a strictly better offer (queued
// again behind the others when it was queued). Returns labels, path values and predecessors (-1 at
// seeds, 0 where unreached).
struct Reference {
    std::vector<int> label, pathval, pred;
    std::vector<int> cut; // voxels of the mean cut, in the order they were found
};

template <typename Offer>
Reference referenceForest(int xs, int ys, int zs, const vekAdjRel *A, const std::vector<Seed> &seeds,
                          const std::vector<int> &forbidden, Offer &&offer) {
    const int n = xs * ys * zs;
    Reference r{std::vector<int>(n, 0), std::vector<int>(n, INT_MAX), std::vector<int>(n, 0), {}};
    std::map<std::pair<int, std::int64_t>, int> queue;
    std::vector<std::int64_t> key(n, -1);
    std::vector<char> done(n, 0);
    std::int64_t counter = 0;
    auto push = [&](int p) {
        if (key[p] >= 0) queue.erase({r.pathval[p], key[p]});
        key[p] = counter++;
        queue[{r.pathval[p], key[p]}] = p;
    };
    for (int f : forbidden) r.pathval[f] = INT_MIN;
    for (const Seed &s : seeds) {
        if (key[s.elem] >= 0) queue.erase({r.pathval[s.elem], key[s.elem]});
        key[s.elem] = -1;
        r.label[s.elem] = s.label;
        r.pathval[s.elem] = 0;
        r.pred[s.elem] = -1;
        push(s.elem);
    }
    while (!queue.empty()) {
        const int p = queue.begin()->second;
        queue.erase(queue.begin());
        key[p] = -1;
        done[p] = 1;
        const int x = p % xs, y = (p / xs) % ys, z = p / (xs * ys);
        for (int i = 1; i < A->n; i++) {
            const int u = x + A->dx[i], v = y + A->dy[i], w = z + A->dz[i];
            if (u < 0 || u >= xs || v < 0 || v >= ys || w < 0 || w >= zs) continue;
            const int q = u + xs * (v + ys * w);
            const std::optional<int> tmp = offer(p, q, r, done);
            if (tmp && *tmp < r.pathval[q]) {
                r.label[q] = r.label[p];
                r.pathval[q] = *tmp;
                r.pred[q] = p;
                push(q);
            }
        }
    }
    return r;
}

// The seeded max-arc watershed: a voxel is offered a path only while its value is worse; a done
// voxel of another label met from a path no better than its own joins the mean cut.
inline Reference referenceWatershed(const vekImage *basins, const vekAdjRel *A, const std::vector<Seed> &seeds,
                                    const std::vector<int> &forbidden = {}) {
    std::vector<char> inCut(static_cast<std::size_t>(basins->n), 0);
    std::vector<int> cut;
    Reference r = referenceForest(
        basins->xsize, basins->ysize, basins->zsize, A, seeds, forbidden,
        [&](int p, int q, const Reference &f, const std::vector<char> &done) -> std::optional<int> {
            if (f.pathval[p] < f.pathval[q]) return std::max(f.pathval[p], basins->val[q]);
            if (done[q] && f.label[q] != f.label[p] && !inCut[q]) {
                inCut[q] = 1;
                cut.push_back(q);
            }
            return std::nullopt;
        });
    r.cut = std::move(cut);
    return r;
}

// A random image of values in [lo, hi].
inline Image randomImage(int xs, int ys, int zs, int lo, int hi, std::mt19937 &rng) {
    Image img(vekCreateImage(xs, ys, zs));
    std::uniform_int_distribution<int> d(lo, hi);
    for (int p = 0; p < img->n; p++) img->val[p] = d(rng);
    return img;
}

// k seeds at random voxels with labels 1..labels; from three seeds on, the last one repeats the
// voxel of the first (with its own label and marker).
inline std::vector<Seed> randomSeeds(int n, int k, int labels, std::mt19937 &rng) {
    std::uniform_int_distribution<int> pos(0, n - 1), lab(1, labels);
    std::vector<Seed> seeds;
    for (int i = 0; i < k; i++) seeds.push_back({pos(rng), lab(rng), i});
    if (k >= 3) seeds.back().elem = seeds.front().elem;
    return seeds;
}

} // namespace vek::test
