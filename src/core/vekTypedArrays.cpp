#include "vekTypedArrays.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/detail/memory.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// The numeric records share one layout: a long count, then the buffer.
template <typename Rec, typename T>
Rec *createArray(long n, const char *function) {
    Rec *arr = allocArray<Rec>(1, function);
    arr->n = n;
    arr->val = allocArray<T>(n > 0 ? static_cast<std::size_t>(n) : 0, function);
    return arr;
}

template <typename Rec>
void destroyArray(Rec **arr) {
    if (arr == nullptr || *arr == nullptr) return;
    std::free((*arr)->val);
    std::free(*arr);
    *arr = nullptr;
}

template <typename Rec, typename T>
void resizeArray(Rec **arr, long n, const char *function) {
    if (n == 0) {
        vekError("The new size must be greater than 0", function);
    }
    if (*arr == nullptr) {
        *arr = createArray<Rec, T>(n, function);
        return;
    }
    if ((*arr)->n == n) return;
    Rec *grown = createArray<Rec, T>(n, function);
    const long keep = std::min((*arr)->n, n);
    if (keep > 0) std::memcpy(grown->val, (*arr)->val, sizeof(T) * static_cast<std::size_t>(keep));
    destroyArray(arr);
    *arr = grown;
}

char *copyString(const char *s, const char *function) {
    const std::size_t len = std::strlen(s);
    char *copy = allocArray<char>(len + 1, function);
    std::memcpy(copy, s, len);
    return copy;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

#define VEK_TYPED_ARRAY(NAME, T)                                                                      \
    vek##NAME *vekCreate##NAME(long n) { return createArray<vek##NAME, T>(n, "vekCreate" #NAME); }    \
    void vekDestroy##NAME(vek##NAME **arr) { destroyArray(arr); }
#define VEK_TYPED_ARRAY_RESIZE(NAME, T) \
    void vekResize##NAME(vek##NAME **arr, long n) { resizeArray<vek##NAME, T>(arr, n, "vekResize" #NAME); }

VEK_TYPED_ARRAY(IntArray, int)
VEK_TYPED_ARRAY(FloatArray, float)
VEK_TYPED_ARRAY(DblArray, double)
VEK_TYPED_ARRAY(LongArray, long)
VEK_TYPED_ARRAY(ULongArray, unsigned long)
VEK_TYPED_ARRAY(CharArray, char)
VEK_TYPED_ARRAY_RESIZE(IntArray, int)
VEK_TYPED_ARRAY_RESIZE(FloatArray, float)
VEK_TYPED_ARRAY_RESIZE(DblArray, double)
VEK_TYPED_ARRAY_RESIZE(LongArray, long)
VEK_TYPED_ARRAY_RESIZE(ULongArray, unsigned long)
#undef VEK_TYPED_ARRAY
#undef VEK_TYPED_ARRAY_RESIZE

vekStrArray *vekCreateStrArray(long n) {
    vekStrArray *arr = allocArray<vekStrArray>(1, "vekCreateStrArray");
    arr->n = n;
    arr->val = allocArray<char *>(n > 0 ? static_cast<std::size_t>(n) : 0, "vekCreateStrArray");
    for (long i = 0; i < n; i++) {
        arr->val[i] = allocArray<char>(VEK_STR_ARRAY_ELEM_SIZE, "vekAllocCharArray");
    }
    return arr;
}

void vekDestroyStrArray(vekStrArray **arr) {
    if (arr == nullptr || *arr == nullptr) return;
    for (long i = 0; i < (*arr)->n; i++) std::free((*arr)->val[i]);
    std::free((*arr)->val);
    std::free(*arr);
    *arr = nullptr;
}

void vekResizeStrArray(vekStrArray **arr, long n) {
    if (n == 0) {
        vekError("The new size must be greater than 0", "vekResizeStrArray");
    }
    if (*arr == nullptr) {
        *arr = vekCreateStrArray(n);
        return;
    }
    if ((*arr)->n == n) return;
    vekStrArray *grown = vekCreateStrArray(n);
    const long keep = std::min((*arr)->n, n);
    for (long i = 0; i < keep; i++) {
        std::free(grown->val[i]);
        grown->val[i] = copyString((*arr)->val[i], "vekResizeStrArray");
    }
    vekDestroyStrArray(arr);
    *arr = grown;
}

} // extern "C"
