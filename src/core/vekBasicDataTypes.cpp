/*
 * Wraps values of different types in one tagged vekGVal and provides the operations that depend on
 * the tag: reading, comparing, copying, freeing and printing. The vekInit functions set the tag
 * and the matching payload field, and the later operations switch on that tag to choose the field
 * to use. Strings are duplicated on the way in, while containers and raw pointers are stored as
 * given. Values are passed by value, so several copies of a vekGVal can refer to the same payload,
 * and only one of them may be freed.
 */
#include "vekBasicDataTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/ctext.hpp"
#include "core/detail/gval.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/strings.hpp"
#include "vekDict.h"
#include "vekMatrix.h"
#include "vekMemory.h"

using namespace vek::detail;

namespace {

// Room of the text made by vekGValToString; a longer string gets a buffer of its own length.
constexpr std::size_t kGValTextRoom = VEK_STR_DEFAULT_SIZE;

// Clears the whole value first, so payload bytes that the chosen field does not cover are zero
// rather than indeterminate.
vekGVal makeGVal(vekCDataType type) {
    vekGVal gv;
    std::memset(&gv, 0, sizeof gv);
    gv.type = type;
    return gv;
}

} // namespace

namespace vek::detail {

// Returns a new buffer that the caller must free, or null for a type with no scalar text. The
// first switch turns such types away before anything is allocated; a type added to the second
// switch must be added to the first as well. With quotePointer a non-null address is put in double
// quotes, while a null pointer prints as a bare null.
char *scalarGValText(const vekGVal &gv, std::size_t room, bool quotePointer, const char *function) {
    switch (gv.type) {
    case VEK_TYPE_BOOL:
    case VEK_TYPE_CHAR:
    case VEK_TYPE_UCHAR:
    case VEK_TYPE_STRING:
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG:
    case VEK_TYPE_DOUBLE:
    case VEK_TYPE_PTR: break;
    default: return nullptr;
    }
    // The 3 extra characters are the two quotes and the terminator: abc needs 6. The room only
    // ever grows, so a short string still gets the size the caller asked for.
    if (gv.type == VEK_TYPE_STRING && gv.str_val != nullptr) room = std::max(room, std::strlen(gv.str_val) + 3);
    char *text = allocArray<char>(room, function);
    switch (gv.type) {
    case VEK_TYPE_BOOL: std::snprintf(text, room, "%s", gv.bool_val ? "true" : "false"); break;
    case VEK_TYPE_CHAR: std::snprintf(text, room, "'%c'", gv.char_val); break;
    case VEK_TYPE_UCHAR: std::snprintf(text, room, "'%c'", gv.uchar_val); break;
    case VEK_TYPE_STRING: std::snprintf(text, room, "\"%s\"", gv.str_val != nullptr ? gv.str_val : ""); break;
    case VEK_TYPE_LONG: std::snprintf(text, room, "%ld", gv.long_val); break;
    case VEK_TYPE_ULONG: std::snprintf(text, room, "%lu", gv.ulong_val); break;
    case VEK_TYPE_DOUBLE: formatC(text, room, "%lf", gv.dbl_val); break;
    case VEK_TYPE_PTR:
        if (gv.ptr_val == nullptr) std::snprintf(text, room, "null");
        else std::snprintf(text, room, quotePointer ? "\"%p\"" : "%p", gv.ptr_val);
        break;
    default: break;
    }
    return text;
}

} // namespace vek::detail

extern "C" {

// Returns string literals, which the caller must not free or modify.
const char *vekCDataTypeToString(vekCDataType type) {
    switch (type) {
    case VEK_TYPE_UNTYPED: return "untyped";
    case VEK_TYPE_BOOL: return "boolean";
    case VEK_TYPE_CHAR: return "char";
    case VEK_TYPE_UCHAR: return "unsigned char";
    case VEK_TYPE_STRING: return "string (char*)";
    case VEK_TYPE_INT: return "int";
    case VEK_TYPE_UINT: return "unsigned int";
    case VEK_TYPE_LONG: return "long";
    case VEK_TYPE_ULONG: return "unsigned long";
    case VEK_TYPE_DOUBLE: return "double";
    case VEK_TYPE_INT_ARRAY: return "vekIntArray";
    case VEK_TYPE_DBL_ARRAY: return "vekDblArray";
    case VEK_TYPE_STR_ARRAY: return "vekStrArray";
    case VEK_TYPE_INT_MATRIX: return "vekIntMatrix";
    case VEK_TYPE_MATRIX: return "vekMatrix";
    case VEK_TYPE_STR_MATRIX: return "vekStrMatrix";
    case VEK_TYPE_DICT: return "vekDict*";
    case VEK_TYPE_PTR: return "void*";
    default: return "unknown type"; // short, unsigned short and float have no generic-value name
    }
}

void vekCopyVoxel(const vekVoxel *src, vekVoxel *dst) { *dst = *src; }

vekGVal vekInitBoolGVal(bool v) {
    vekGVal gv = makeGVal(VEK_TYPE_BOOL);
    gv.bool_val = v;
    return gv;
}

vekGVal vekInitCharGVal(char v) {
    vekGVal gv = makeGVal(VEK_TYPE_CHAR);
    gv.char_val = v;
    return gv;
}

vekGVal vekInitUCharGVal(unsigned char v) {
    vekGVal gv = makeGVal(VEK_TYPE_UCHAR);
    gv.uchar_val = v;
    return gv;
}

vekGVal vekInitLongGVal(long v) {
    vekGVal gv = makeGVal(VEK_TYPE_LONG);
    gv.long_val = v;
    return gv;
}

vekGVal vekInitULongGVal(unsigned long v) {
    vekGVal gv = makeGVal(VEK_TYPE_ULONG);
    gv.ulong_val = v;
    return gv;
}

vekGVal vekInitDblGVal(double v) {
    vekGVal gv = makeGVal(VEK_TYPE_DOUBLE);
    gv.dbl_val = v;
    return gv;
}

// The value gets its own copy of the text, which vekFreeGVal releases. A null string stays null
// but still carries the string type.
vekGVal vekInitStrGVal(const char *str) {
    vekGVal gv = makeGVal(VEK_TYPE_STRING);
    gv.str_val = str == nullptr ? nullptr : copyString(str, "vekInitStrGVal");
    return gv;
}

// Stores the pointer without copying the array, as the other container initialisers do.
// vekFreeGVal on the result destroys the caller's array, so it must not be destroyed a second time
// elsewhere.
vekGVal vekInitIntArrayGVal(vekIntArray *arr) {
    vekGVal gv = makeGVal(VEK_TYPE_INT_ARRAY);
    gv.int_array_val = arr;
    return gv;
}

vekGVal vekInitDblArrayGVal(vekDblArray *arr) {
    vekGVal gv = makeGVal(VEK_TYPE_DBL_ARRAY);
    gv.dbl_array_val = arr;
    return gv;
}

vekGVal vekInitStrArrayGVal(vekStrArray *arr) {
    vekGVal gv = makeGVal(VEK_TYPE_STR_ARRAY);
    gv.str_array_val = arr;
    return gv;
}

vekGVal vekInitIntMatrixGVal(vekIntMatrix *mat) {
    vekGVal gv = makeGVal(VEK_TYPE_INT_MATRIX);
    gv.int_matrix_val = mat;
    return gv;
}

vekGVal vekInitDblMatrixGVal(vekMatrix *mat) {
    vekGVal gv = makeGVal(VEK_TYPE_MATRIX);
    gv.dbl_matrix_val = mat;
    return gv;
}

vekGVal vekInitStrMatrixGVal(vekStrMatrix *mat) {
    vekGVal gv = makeGVal(VEK_TYPE_STR_MATRIX);
    gv.str_matrix_val = mat;
    return gv;
}

vekGVal vekInitDictGVal(vekDict *dict) {
    vekGVal gv = makeGVal(VEK_TYPE_DICT);
    gv.dict_val = dict;
    return gv;
}

// The pointer is borrowed: vekCopyGVal copies only the address and vekFreeGVal leaves it alone, so
// its target must be managed by the caller.
vekGVal vekInitPtrGVal(void *ptr) {
    vekGVal gv = makeGVal(VEK_TYPE_PTR);
    gv.ptr_val = ptr;
    return gv;
}

// None of these getters checks the tag, so the caller must know the type already. Those returning
// pointers hand out the stored payload itself, not a copy, and it is valid only until the value is
// freed.
bool vekGetBoolVal(vekGVal gv) { return gv.bool_val; }
char vekGetCharVal(vekGVal gv) { return gv.char_val; }
unsigned char vekGetUCharVal(vekGVal gv) { return gv.uchar_val; }
char *vekGetStrVal(vekGVal gv) { return gv.str_val; }
const char *vekGetConstStrVal(vekGVal gv) { return gv.str_val; }
long vekGetLongVal(vekGVal gv) { return gv.long_val; }
unsigned long vekGetULongVal(vekGVal gv) { return gv.ulong_val; }
double vekGetDblVal(vekGVal gv) { return gv.dbl_val; }
vekIntArray *vekGetIntArrayVal(vekGVal gv) { return gv.int_array_val; }
vekDblArray *vekGetDblArrayVal(vekGVal gv) { return gv.dbl_array_val; }
vekStrArray *vekGetStrArrayVal(vekGVal gv) { return gv.str_array_val; }
vekIntMatrix *vekGetIntMatrixVal(vekGVal gv) { return gv.int_matrix_val; }
vekMatrix *vekGetDblMatrixVal(vekGVal gv) { return gv.dbl_matrix_val; }
vekStrMatrix *vekGetStrMatrixVal(vekGVal gv) { return gv.str_matrix_val; }
vekDict *vekGetDictVal(vekGVal gv) { return gv.dict_val; }
void *vekGetPtrVal(vekGVal gv) { return gv.ptr_val; }

// Types must match exactly, so a long 1 and an unsigned long 1 are different. Containers fall to
// the default and compare as unequal, even when both values hold the same pointer. Doubles use
// plain ==, so a NaN does not equal itself.
bool vekCompareGVal(vekGVal gv1, vekGVal gv2) {
    if (gv1.type != gv2.type) return false;
    switch (gv1.type) {
    case VEK_TYPE_BOOL: return gv1.bool_val == gv2.bool_val;
    case VEK_TYPE_CHAR:
    case VEK_TYPE_UCHAR: return gv1.uchar_val == gv2.uchar_val;
    case VEK_TYPE_STRING:
        // Two null strings are equal, but a null string differs from an empty one. Settling this
        // first keeps null away from strcmp.
        if (gv1.str_val == nullptr || gv2.str_val == nullptr) return gv1.str_val == gv2.str_val;
        return std::strcmp(gv1.str_val, gv2.str_val) == 0;
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG:
    // Long and pointer payloads are compared through ulong_val, which depends on the payload
    // fields sharing storage.
    case VEK_TYPE_PTR: return gv1.ulong_val == gv2.ulong_val;
    case VEK_TYPE_DOUBLE: return gv1.dbl_val == gv2.dbl_val;
    default: return false;
    }
}

// Starts from a shallow copy, then replaces string and container payloads with duplicates so that
// both values can be freed independently. A null string, array or matrix remains null in the copy.
vekGVal vekCopyGVal(vekGVal gv) {
    vekGVal copy = gv;
    switch (gv.type) {
    case VEK_TYPE_STRING:
        if (gv.str_val != nullptr) copy.str_val = copyString(gv.str_val, "vekCopyGVal");
        break;
    case VEK_TYPE_INT_ARRAY:
        if (const vekIntArray *a = gv.int_array_val) {
            copy.int_array_val = vekCreateIntArray(a->n);
            vekCopyIntArray(copy.int_array_val->val, a->val, static_cast<int>(a->n));
        }
        break;
    case VEK_TYPE_DBL_ARRAY:
        if (const vekDblArray *a = gv.dbl_array_val) copy.dbl_array_val = vekCopyDblArray(a->val, a->n);
        break;
    case VEK_TYPE_STR_ARRAY:
        if (const vekStrArray *a = gv.str_array_val) copy.str_array_val = vekCopyStrArray(a->val, a->n);
        break;
    case VEK_TYPE_INT_MATRIX:
        if (const vekIntMatrix *m = gv.int_matrix_val) copy.int_matrix_val = vekCopyIntMatrix(m->val, m->nrows, m->ncols);
        break;
    case VEK_TYPE_MATRIX:
        if (gv.dbl_matrix_val != nullptr) copy.dbl_matrix_val = vekCopyMatrix(gv.dbl_matrix_val);
        break;
    case VEK_TYPE_STR_MATRIX:
        if (const vekStrMatrix *m = gv.str_matrix_val) copy.str_matrix_val = vekCopyStrMatrix(m->val, m->nrows, m->ncols);
        break;
    case VEK_TYPE_DICT: copy.dict_val = vekCopyDict(gv.dict_val); break;
    // The element-only codes become the generic type of the same width; the payload is kept as is.
    case VEK_TYPE_INT: copy.type = VEK_TYPE_LONG; break;
    case VEK_TYPE_UINT: copy.type = VEK_TYPE_ULONG; break;
    case VEK_TYPE_FLOAT: copy.type = VEK_TYPE_DOUBLE; break;
    default: break;
    }
    return copy;
}

// Works on a copy of the caller's value, so the caller's own payload pointer is not reset and must
// not be used or freed again. Scalars and raw pointers have nothing to release here.
void vekFreeGVal(vekGVal gv) {
    switch (gv.type) {
    case VEK_TYPE_STRING: std::free(gv.str_val); break;
    case VEK_TYPE_INT_ARRAY: vekDestroyIntArray(&gv.int_array_val); break;
    case VEK_TYPE_DBL_ARRAY: vekDestroyDblArray(&gv.dbl_array_val); break;
    case VEK_TYPE_STR_ARRAY: vekDestroyStrArray(&gv.str_array_val); break;
    case VEK_TYPE_INT_MATRIX: vekDestroyIntMatrix(&gv.int_matrix_val); break;
    case VEK_TYPE_MATRIX: vekDestroyMatrix(&gv.dbl_matrix_val); break;
    case VEK_TYPE_STR_MATRIX: vekDestroyStrMatrix(&gv.str_matrix_val); break;
    default: break;
    }
}

// Gives the caller a buffer to free whatever the type is, since the null from scalarGValText is
// replaced by an allocated one.
char *vekGValToString(vekGVal gv) {
    char *text = scalarGValText(gv, kGValTextRoom, false, "vekGValToString");
    // Containers and element-only codes have no scalar text: an empty one.
    return text != nullptr ? text : allocArray<char>(kGValTextRoom, "vekGValToString");
}

} // extern "C"
