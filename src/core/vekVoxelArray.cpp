/*
 * Creates and destroys arrays of voxels, inserts into them by reallocation, and compares two of
 * them index by index. Insertion replaces val and raises n together, so pointers into the old val
 * do not outlive it.
 */
#include "vekVoxelArray.h"

#include <cstdlib>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/records.hpp"
#include "vekDialog.h"

using vek::detail::allocArray;
using vek::detail::createRecord;
using vek::detail::destroyRecord;
using vek::detail::requireArg;
using vek::detail::requireValues;

extern "C" {

vekVoxelArray *vekCreateVoxelArray(long n) { return createRecord<vekVoxelArray>(n, "vekCreateVoxelArray"); }

void vekDestroyVoxelArray(vekVoxelArray **arr) { destroyRecord(arr); }

void vekInsertVoxel(vekVoxelArray *arr, int position, const vekVoxel *voxel) {
    requireValues(arr, "vekInsertVoxel", "Voxel Array");
    requireArg(voxel, "Voxel", "vekInsertVoxel");
    // A position equal to n is accepted and appends.
    if (position < 0 || position > arr->n)
        vekError("Invalid position %d for an array of %ld voxels", "vekInsertVoxel", position, arr->n);
    const std::size_t n = static_cast<std::size_t>(arr->n);
    const std::size_t pos = static_cast<std::size_t>(position);
    // The old block stays intact until the new one is filled, so voxel may point into arr itself.
    vekVoxel *grown = allocArray<vekVoxel>(n + 1, "vekInsertVoxel");
    std::memcpy(grown, arr->val, sizeof(vekVoxel) * pos);
    grown[pos] = *voxel;
    // With n = 3 and pos = 1, one voxel was copied before the gap, and old voxels 1 and 2 land at
    // 2 and 3.
    std::memcpy(grown + pos + 1, arr->val + pos, sizeof(vekVoxel) * (n - pos));
    std::free(arr->val);
    arr->val = grown;
    arr->n++;
}

int vekVoxelArrayFurthestPair(const vekVoxelArray *a, const vekVoxelArray *b) {
    requireValues(a, "vekVoxelArrayFurthestPair", "First Array");
    requireValues(b, "vekVoxelArrayFurthestPair", "Second Array");
    if (a->n != b->n) vekError("arrays must have the same length", "vekVoxelArrayFurthestPair");
    // Squared distances without overflow: the same result as in int wherever int does not overflow,
    // and exact for any coordinates (a difference needs 33 bits, a sum of three squares 67).
    using Wide = __int128;
    Wide best = 0;
    // Stays -1 when the arrays are empty or every pair coincides, since only a distance above 0
    // replaces it.
    int bestIndex = -1;
    for (long i = 0; i < a->n; i++) {
        const Wide dx = static_cast<Wide>(a->val[i].x) - b->val[i].x;
        const Wide dy = static_cast<Wide>(a->val[i].y) - b->val[i].y;
        const Wide dz = static_cast<Wide>(a->val[i].z) - b->val[i].z;
        const Wide d = dx * dx + dy * dy + dz * dz;
        // The strict comparison keeps the first of equal maxima: squared distances 4, 9, 9 give
        // index 1.
        if (d > best) {
            best = d;
            bestIndex = static_cast<int>(i);
        }
    }
    return bestIndex;
}

} // extern "C"
