// Sorting kernels shared across topics (src/core/vekSort.cpp).
#pragma once

namespace vek::detail {

// vekDQuickSort of value[i0..i1] (with the companions) up to what positions i0..limit - 1 need: the
// parts of the recursion that start at limit or later are left unsorted, so those positions hold
// exactly what the full sort puts there, its order among equal keys included.
void partialDQuickSort(double *value, int *index, int i0, int i1, char order, int limit);

} // namespace vek::detail
