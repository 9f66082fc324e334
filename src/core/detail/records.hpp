// Records made of a count `n` and a buffer `val` of n elements that they own (the typed arrays,
// voxel arrays, box arrays, ROIs...): one constructor and one destructor for all of them.
#pragma once

#include <cstdlib>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "vekDialog.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

namespace vek::detail {

// A record of n zero-filled elements (an empty buffer, still freeable, when n is 0); a negative
// count describes no record and stops under `function`.
template <typename Rec, typename T = std::remove_pointer_t<decltype(Rec::val)>>
Rec *createRecord(long n, const char *function) {
    if (n < 0) vekError("Invalid number of elements: %ld < 0", function, n);
    Rec *rec = allocArray<Rec>(1, function);
    rec->n = n;
    rec->val = allocArray<T>(static_cast<std::size_t>(n), function);
    return rec;
}

// Frees the buffer and the record and nulls *rec; accepts a null pointer and a null record.
template <typename Rec>
void destroyRecord(Rec **rec) {
    if (rec == nullptr || *rec == nullptr) return;
    std::free((*rec)->val);
    std::free(*rec);
    *rec = nullptr;
}

// The typed and voxel arrays an operator makes as scratch or as a result under construction.
using IntArrayPtr = Owned<vekIntArray, vekDestroyIntArray>;
using DblArrayPtr = Owned<vekDblArray, vekDestroyDblArray>;
using FloatArrayPtr = Owned<vekFloatArray, vekDestroyFloatArray>;
using VoxelArrayPtr = Owned<vekVoxelArray, vekDestroyVoxelArray>;

} // namespace vek::detail
