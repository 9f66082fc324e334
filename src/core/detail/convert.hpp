// Element-wise conversion of raw buffers between the numeric element types.
#pragma once

#include <cmath>
#include <type_traits>

#include "core/detail/omp.hpp"
#include "vekBasicDataTypes.h"

namespace vek::detail {

// Plain value conversion without scaling or clamping. Integer targets keep the low-order bytes
// (C++20 integral conversions are modular); real values reach them by truncation toward zero
// through a 64-bit integer, saturating to its range first (NaN gives 0) because an out-of-range
// real-to-integer conversion is undefined behaviour rather than a wrap.
template <typename D, typename S>
D convertValue(S v) noexcept {
    if constexpr (std::is_floating_point_v<D> || !std::is_floating_point_v<S>) {
        return static_cast<D>(v);
    } else {
        constexpr double kTwo63 = 9223372036854775808.0;
        const double x = static_cast<double>(v);
        if (std::isnan(x)) return D{0};
        if (x >= kTwo63) return static_cast<D>(static_cast<long long>(0x7fffffffffffffffLL));
        if (x < -kTwo63) return static_cast<D>(-0x7fffffffffffffffLL - 1);
        return static_cast<D>(static_cast<long long>(x));
    }
}

// dst[i] = convertValue(src[i]) for i < n; contiguous static blocks per OpenMP worker above the
// threshold, each worker writing only its own elements.
template <typename D, typename S>
void convertElements(D *dst, const S *src, long n) noexcept {
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) dst[i] = convertValue<D>(src[i]);
}

// True for the codes of the numeric element types that a raw buffer can hold.
constexpr bool isNumericType(vekCDataType type) noexcept {
    switch (type) {
    case VEK_TYPE_CHAR:
    case VEK_TYPE_UCHAR:
    case VEK_TYPE_SHORT:
    case VEK_TYPE_USHORT:
    case VEK_TYPE_INT:
    case VEK_TYPE_UINT:
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG:
    case VEK_TYPE_FLOAT:
    case VEK_TYPE_DOUBLE: return true;
    default: return false;
    }
}

// Converts n elements of the numeric type `type` at src into dst; false for a non-numeric code.
template <typename D>
bool convertBuffer(D *dst, const void *src, long n, vekCDataType type) noexcept {
    switch (type) {
    case VEK_TYPE_CHAR: convertElements(dst, static_cast<const signed char *>(src), n); return true;
    case VEK_TYPE_UCHAR: convertElements(dst, static_cast<const unsigned char *>(src), n); return true;
    case VEK_TYPE_SHORT: convertElements(dst, static_cast<const short *>(src), n); return true;
    case VEK_TYPE_USHORT: convertElements(dst, static_cast<const unsigned short *>(src), n); return true;
    case VEK_TYPE_INT: convertElements(dst, static_cast<const int *>(src), n); return true;
    case VEK_TYPE_UINT: convertElements(dst, static_cast<const unsigned int *>(src), n); return true;
    case VEK_TYPE_LONG: convertElements(dst, static_cast<const long *>(src), n); return true;
    case VEK_TYPE_ULONG: convertElements(dst, static_cast<const unsigned long *>(src), n); return true;
    case VEK_TYPE_FLOAT: convertElements(dst, static_cast<const float *>(src), n); return true;
    case VEK_TYPE_DOUBLE: convertElements(dst, static_cast<const double *>(src), n); return true;
    default: return false;
    }
}

} // namespace vek::detail
