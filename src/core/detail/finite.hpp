// Tests for NaN and infinity shared by the entry checks of every subsystem: the first non-finite
// value of a short row, of a long contiguous run (a whole image's values, at memory speed), and
// the check of a real-valued parameter. The messages that name where the value sits belong to the
// records' own checks (data sets: dataset/detail/finite.hpp; images: image/detail/finite.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/detail/omp.hpp"
#include "vekDialog.h"

namespace vek::detail {

// The first of the d values at row that is a NaN or an infinity, or -1.
template <typename T>
inline int firstNonFinite(const T *row, int d) {
    for (int j = 0; j < d; j++) {
        if (!std::isfinite(row[j])) return j;
    }
    return -1;
}

// The index of the first of the n floats at v that is a NaN or an infinity, or -1. A value is not
// finite exactly when its exponent bits are all set; blocks of values are screened with integer
// operations, which the compiler vectorises (a floating-point test of the same values is kept in
// order and is not), by the team for a long run, and only the first block that holds such a value
// is searched. The answer does not depend on the thread count.
inline long firstNonFiniteIndex(const float *v, long n) {
    constexpr std::uint32_t kExponent = 0x7f800000u;
    constexpr long kBlock = 4096;
    const long nblocks = (n + kBlock - 1) / kBlock;
    long first = nblocks; // the first block holding a non-finite value
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(min : first)
    for (long b = 0; b < nblocks; b++) {
        const long end = std::min(n, (b + 1) * kBlock);
        std::uint32_t least = kExponent; // 0 once some value has every exponent bit set
        for (long i = b * kBlock; i < end; i++) {
            std::uint32_t bits;
            std::memcpy(&bits, v + i, sizeof bits);
            least = std::min(least, ~bits & kExponent);
        }
        if (least == 0) first = std::min(first, b);
    }
    for (long i = first * kBlock; first < nblocks && i < n; i++) {
        if (!std::isfinite(v[i])) return i;
    }
    return -1;
}

// The n values of a raw array that must all be numbers, the first that is not named by its index.
inline void requireFiniteArray(const float *v, long n, const char *function) {
    if (const long i = firstNonFiniteIndex(v, n); i >= 0) vekError("Value %ld is not a finite number", function, i);
}

// A real-valued parameter (a deviation, a bound) that must be a number: NaN and the infinities stop
// under `function`, naming the parameter.
inline void requireFiniteArg(double value, const char *what, const char *function) {
    if (!std::isfinite(value)) vekError("%s %f is not a finite number", function, what, value);
}

// A length that may be 0 (a radius): a finite number, not negative.
inline void requireNonNegative(double value, const char *what, const char *function) {
    requireFiniteArg(value, what, function);
    if (value < 0.0) vekError("%s %f must not be negative", function, what, value);
}

// A deviation, of a Gaussian or of a range: a positive finite number.
inline void requireDeviation(double value, const char *what, const char *function) {
    requireFiniteArg(value, what, function);
    if (!(value > 0.0)) vekError("%s %f must be positive", function, what, value);
}

} // namespace vek::detail
