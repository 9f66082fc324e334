// Owners of the records that the forest and segmentation tests make, released by their destroy
// functions.
#pragma once

#include <memory>

#include "image/mimage_owner.hpp"
#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

namespace vek::test {

// Stateless deleters let std::unique_ptr own the library's C records, so a test that leaves early
// through a failed ASSERT still releases them. unique_ptr skips the deleter when it holds null,
// and each record needs a single owner.
struct ImageDel {
    // The destroy call wants a pointer's address and gets that of the by-value parameter, a local
    // copy.
    void operator()(vekImage *p) const { vekDestroyImage(&p); }
};
struct AdjDel {
    void operator()(vekAdjRel *p) const { vekDestroyAdjRel(&p); }
};
struct ForestDel {
    void operator()(vekImageForest *p) const { vekDestroyImageForest(&p); }
};
struct SetDel {
    // p is the list head: finish insertions on a raw pointer before wrapping it, as setOf does,
    // since a later one would put a new head outside the owner.
    void operator()(vekSet *p) const { vekDestroySet(&p); }
};
struct LSetDel {
    void operator()(vekLabeledSet *p) const { vekDestroyLabeledSet(&p); }
};
struct IntArrayDel {
    void operator()(vekIntArray *p) const { vekDestroyIntArray(&p); }
};
using Image = std::unique_ptr<vekImage, ImageDel>;
using Adj = std::unique_ptr<vekAdjRel, AdjDel>;
using Forest = std::unique_ptr<vekImageForest, ForestDel>;
using Set = std::unique_ptr<vekSet, SetDel>;
using LSet = std::unique_ptr<vekLabeledSet, LSetDel>;
using IntArray = std::unique_ptr<vekIntArray, IntArrayDel>;

} // namespace vek::test
