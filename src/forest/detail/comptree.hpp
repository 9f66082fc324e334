// Owned component trees and the union-find walks shared by the tree builders and the attribute
// filters.
#pragma once

#include <memory>

#include "vekCompTree.h"

namespace vek::detail::forest {

struct CompTreeDeleter {
    void operator()(vekCompTree *t) const noexcept { vekDestroyCompTree(&t); }
};
using CompTreePtr = std::unique_ptr<vekCompTree, CompTreeDeleter>;

// The root of p in a union-find forest where a root is its own parent; every element on the way is
// made to point at the root (full path compression, as a recursive find would leave it, without
// the recursion: a flat zone can be a chain as long as the image).
inline int zoneRoot(int *parent, int p) {
    int r = p;
    while (parent[r] != r) r = parent[r];
    while (parent[p] != r) {
        const int next = parent[p];
        parent[p] = r;
        p = next;
    }
    return r;
}

// The root of p in a union-find forest where a root has a negative parent, with full path
// compression.
inline int negativeRoot(int *parent, int p) {
    int r = p;
    while (parent[r] >= 0) r = parent[r];
    while (parent[p] >= 0) {
        const int next = parent[p];
        parent[p] = r;
        p = next;
    }
    return r;
}

} // namespace vek::detail::forest
