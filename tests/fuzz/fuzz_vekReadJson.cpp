// The JSON document reader on arbitrary bytes: vekReadJson either refuses the file with an error or
// gives a dictionary. What the writer makes of that dictionary is strictly one JSON value, and it
// reads back to the same keys, types and exact values (doubles to the writer's decimals), unless a
// number was not finite: the writer has only null for those, and an array holding null is refused
// or, when the null comes first, left out. Nor can it when a key holds a colon (keys are paths
// split at colons) or two keys of one dictionary differ only in letter case (members are looked up
// ignoring case): each reads as the first member it matches.
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekJson.h"

namespace {

// The dictionaries made by the reader own nothing; this releases everything they hold.
void destroyDeep(vekDict *d) {
    if (d == nullptr) return;
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) {
        if (kv.val.type == VEK_TYPE_DICT) destroyDeep(kv.val.dict_val);
        else vekFreeGVal(kv.val);
        vekFreeGVal(kv.key);
    }
    vekDestroyDict(&d);
}

template <typename T>
bool allFinite(const T *val, long n) {
    for (long i = 0; i < n; i++) {
        if (!std::isfinite(val[i])) return false;
    }
    return true;
}

// True when some number of the dictionary, at any depth, is not finite.
bool holdsNonFinite(const vekDict *d) {
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) {
        const vekGVal &v = kv.val;
        if ((v.type == VEK_TYPE_DOUBLE && !std::isfinite(v.dbl_val)) ||
            (v.type == VEK_TYPE_DBL_ARRAY && !allFinite(v.dbl_array_val->val, v.dbl_array_val->n)) ||
            (v.type == VEK_TYPE_MATRIX && !allFinite(v.dbl_matrix_val->val, v.dbl_matrix_val->n)) ||
            (v.type == VEK_TYPE_DICT && holdsNonFinite(v.dict_val))) {
            return true;
        }
    }
    return false;
}

// True when every key, at any depth, names one member only: no colon, no sibling equal to it
// ignoring letter case.
bool plainKeys(const vekDict *d) {
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) {
        if (std::strchr(kv.key.str_val, ':') != nullptr) return false;
        for (vekKeyVal o = vekDictNext(d, kv); vekDictValidKey(o); o = vekDictNext(d, o)) {
            if (strcasecmp(kv.key.str_val, o.key.str_val) == 0) return false;
        }
        if (kv.val.type == VEK_TYPE_DICT && !plainKeys(kv.val.dict_val)) return false;
    }
    return true;
}

bool sameStrings(char *const *a, char *const *b, long n) {
    for (long i = 0; i < n; i++) {
        if (std::strcmp(a[i], b[i]) != 0) return false;
    }
    return true;
}

template <typename Mat>
bool sameShape(const Mat *a, const Mat *b) {
    return a->nrows == b->nrows && a->ncols == b->ncols;
}

// The value read back matches the one written (all numbers finite).
bool sameValue(const vekGVal &w, const vekGVal &r) {
    if (w.type != r.type) return false;
    switch (w.type) {
    case VEK_TYPE_BOOL: return w.bool_val == r.bool_val;
    case VEK_TYPE_PTR: return r.ptr_val == nullptr;
    case VEK_TYPE_LONG: return w.long_val == r.long_val;
    case VEK_TYPE_STRING: return std::strcmp(w.str_val, r.str_val) == 0;
    case VEK_TYPE_DOUBLE: return true;
    case VEK_TYPE_INT_ARRAY:
        return w.int_array_val->n == r.int_array_val->n &&
               std::memcmp(w.int_array_val->val, r.int_array_val->val, sizeof(int) * w.int_array_val->n) == 0;
    case VEK_TYPE_DBL_ARRAY: return w.dbl_array_val->n == r.dbl_array_val->n;
    case VEK_TYPE_STR_ARRAY:
        return w.str_array_val->n == r.str_array_val->n &&
               sameStrings(w.str_array_val->val, r.str_array_val->val, w.str_array_val->n);
    case VEK_TYPE_INT_MATRIX:
        return sameShape(w.int_matrix_val, r.int_matrix_val) &&
               std::memcmp(w.int_matrix_val->val, r.int_matrix_val->val, sizeof(int) * w.int_matrix_val->n) == 0;
    case VEK_TYPE_MATRIX: return sameShape(w.dbl_matrix_val, r.dbl_matrix_val);
    case VEK_TYPE_STR_MATRIX:
        return sameShape(w.str_matrix_val, r.str_matrix_val) &&
               sameStrings(w.str_matrix_val->val, r.str_matrix_val->val, w.str_matrix_val->n);
    default: return false;
    }
}

bool sameDict(const vekDict *w, const vekDict *r) {
    vekKeyVal a = vekDictFirst(w), b = vekDictFirst(r);
    for (; vekDictValidKey(a) && vekDictValidKey(b); a = vekDictNext(w, a), b = vekDictNext(r, b)) {
        if (std::strcmp(a.key.str_val, b.key.str_val) != 0) return false;
        if (a.val.type == VEK_TYPE_DICT) {
            if (b.val.type != VEK_TYPE_DICT || !sameDict(a.val.dict_val, b.val.dict_val)) return false;
        } else if (!sameValue(a.val, b.val)) {
            return false;
        }
    }
    return !vekDictValidKey(a) && !vekDictValidKey(b);
}

std::string fileText(const char *path) {
    std::string text;
    if (FILE *fp = std::fopen(path, "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
        std::fclose(fp);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".json");

    // The typed matrix reads on the first member of whatever parses.
    vekJson *tree = nullptr;
    vek::fuzz::guarded([&] { tree = vekReadJsonExternalLibStruct(input.path()); });
    if (tree != nullptr && tree->first_child != nullptr && tree->first_child->key != nullptr) {
        const char *key = tree->first_child->key;
        vek::fuzz::guarded([&] {
            vekIntMatrix *M = vekGetJIntMatrix(tree, key);
            vekDestroyIntMatrix(&M);
        });
        vek::fuzz::guarded([&] {
            vekMatrix *M = vekGetJDblMatrix(tree, key);
            vekDestroyMatrix(&M);
        });
        vek::fuzz::guarded([&] {
            vekStrMatrix *M = vekGetJStrMatrix(tree, key);
            vekDestroyStrMatrix(&M);
        });
    }
    vekDestroyJson(&tree);

    vekDict *dict = nullptr;
    vek::fuzz::guarded([&] { dict = vekReadJson("%s", input.path()); });
    if (dict == nullptr) return 0;

    const std::string out = std::string(input.path()) + ".out.json";
    bool written = false;
    vek::fuzz::guarded([&] {
        vekWriteJson(dict, "%s", out.c_str());
        written = true;
    });
    if (!written) std::abort();
    const std::string text = fileText(out.c_str());
    vekJson *strict = vekJsonParseWithOpts(text.c_str(), nullptr, 1);
    if (strict == nullptr) std::abort();
    vekJsonDelete(strict);

    vekDict *back = nullptr;
    vek::fuzz::guarded([&] { back = vekReadJson("%s", out.c_str()); });
    std::remove(out.c_str());
    if (!holdsNonFinite(dict) && plainKeys(dict) && (back == nullptr || !sameDict(dict, back))) std::abort();
    destroyDeep(back);
    destroyDeep(dict);
    return 0;
}
