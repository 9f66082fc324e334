#include "vekNumerical.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/detail/omp.hpp"
#include "vekDialog.h"

namespace {

// The element count of a real-valued range, refused when it is not a finite int: a zero step,
// a zero start of a geometric range or a ratio of 1 would otherwise give a count that cannot be
// converted (undefined behaviour) or an endless allocation.
int checkedCount(double count, const char *function, const char *what, double begin, double end, double step) {
    if (!std::isfinite(count) || count >= static_cast<double>(INT_MAX) + 1.0 ||
        count <= static_cast<double>(INT_MIN) - 1.0) {
        vekError("The range from %g to %g with %s %g has no finite number of elements", function, begin, end, what,
                 step);
    }
    return static_cast<int>(count); // truncation toward zero
}

} // namespace

extern "C" {

vekIntArray *vekIntRange(int begin, int end, int inc) {
    if (inc == 0) vekError("The increment must not be 0", "vekIntRange");
    // 64-bit arithmetic: end - begin and begin + i * inc may leave the int range on the way even
    // though every element lies between begin and end. A range that runs the other way is empty:
    // no array has a negative length.
    const long n = std::max(0L, (static_cast<long>(end) - begin) / inc + 1);
    vekIntArray *arr = vekCreateIntArray(n);
    for (long i = 0; i < n; i++) arr->val[i] = static_cast<int>(begin + i * inc);
    return arr;
}

vekIntArray *vekIntRepeat(int value, int n) {
    if (n <= 0) vekError("Number of repetitions %d is <= 0", "vekIntRepeat", n);
    vekIntArray *arr = vekCreateIntArray(n);
    int *val = arr->val;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) val[i] = value;
    return arr;
}

vekDblArray *vekRange(double begin, double end, double inc) {
    if (inc == 0.0) vekError("The increment must not be 0", "vekRange");
    const int n = checkedCount((end - begin) / inc + 1.0, "vekRange", "increment", begin, end, inc);
    vekDblArray *arr = vekCreateDblArray(n);
    for (int i = 0; i < n; i++) arr->val[i] = i * inc + begin;
    return arr;
}

vekDblArray *vekGeomRange(double begin, double end, double base) {
    const double steps = std::log(end / begin) / std::log(base);
    const int n = checkedCount(std::ceil(steps) + 1.0, "vekGeomRange", "base", begin, end, base);
    vekDblArray *arr = vekCreateDblArray(n);
    for (int i = 0; i < n; i++) arr->val[i] = std::pow(base, i) * begin;
    return arr;
}

} // extern "C"
