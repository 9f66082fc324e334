#include "vekDict.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/gval.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/strings.hpp"
#include "core/detail/text.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMatrix.h"
#include "vekString.h"

namespace vek::detail {
namespace {

constexpr std::size_t kDefaultCapacity = 103;

// Payload of the untyped key of a bucket whose pair was removed. Lookups pass over such buckets
// and stop at an empty bucket that never held a pair (payload 0, as the zeroed array starts):
// every stored key lies beyond occupied or removed buckets only, so nothing past a never-used
// bucket can match, and a miss costs a few probes instead of the whole table.
constexpr unsigned long kRemovedMark = 1;

vekGVal untyped() {
    vekGVal gv;
    std::memset(&gv, 0, sizeof gv);
    return gv;
}

vekKeyVal invalidEntry() {
    vekKeyVal kv;
    kv.key = untyped();
    kv.val = untyped();
    kv.prev = -1;
    kv.next = -1;
    return kv;
}

bool isEmpty(const vekKeyVal &b) { return b.key.type == VEK_TYPE_UNTYPED; }
bool neverUsed(const vekKeyVal &b) { return isEmpty(b) && b.key.ulong_val == 0; }

// Frees the string of a key handed to an operation that consumes it.
struct ConsumedKey {
    vekGVal key;
    explicit ConsumedKey(vekGVal k) : key(k) {}
    ~ConsumedKey() {
        if (key.type == VEK_TYPE_STRING) std::free(key.str_val);
    }
    ConsumedKey(const ConsumedKey &) = delete;
    ConsumedKey &operator=(const ConsumedKey &) = delete;
};

using SListPtr = Owned<vekSList, vekDestroySList>;

using DictPtr = Owned<vekDict, vekDestroyDict>;

// The absolute value of a signed 64-bit number as an unsigned one (2^63 for the most negative).
uint64_t absolute(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// v * 10000 truncated toward zero to 64 bits. Values out of the range of int64_t (and NaN) take
// the most negative number, as the processor's own conversion gives them.
int64_t scaledDouble(double v) {
    const double scaled = v * 10000.0;
    if (!(scaled > -9223372036854775808.0 && scaled < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(scaled);
}

uint64_t hashKeyOf(const vekGVal &key) {
    switch (key.type) {
    case VEK_TYPE_CHAR: return absolute(static_cast<int8_t>(key.char_val));
    case VEK_TYPE_UCHAR: return key.uchar_val;
    case VEK_TYPE_STRING: return absolute(vekStrToLong(key.str_val));
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG: return absolute(static_cast<int64_t>(key.ulong_val));
    case VEK_TYPE_DOUBLE: return absolute(scaledDouble(key.dbl_val));
    default: vekError("Invalid key datatype %s for hashing", "vekGetHashKey", vekCDataTypeToString(key.type));
    }
}

struct ProbeResult {
    long found = -1; // bucket holding an equal key
    long free = -1;  // first empty bucket along the sequence
};

// Walks the probe sequence s, s + d, s + 2d, ... (mod C) with s = k mod C and d = 1 + k mod (C - 2)
// until it meets the key, a never-used bucket or C positions. Capacities below 3 step by 1.
ProbeResult probe(const vekDict *d, const vekGVal &key) {
    ProbeResult r;
    const uint64_t cap = d->capacity;
    if (cap == 0) return r;
    const uint64_t k = hashKeyOf(key);
    const uint64_t step = cap > 2 ? 1 + k % (cap - 2) : 1;
    uint64_t pos = k % cap;
    for (uint64_t i = 0; i < cap; i++) {
        const vekKeyVal &b = d->buckets[pos];
        if (!isEmpty(b)) {
            if (vekCompareGVal(b.key, key)) {
                r.found = static_cast<long>(pos);
                return r;
            }
        } else {
            if (r.free < 0) r.free = static_cast<long>(pos);
            if (neverUsed(b)) return r;
        }
        pos = (pos + step) % cap;
    }
    return r;
}

vekDict *newDict(std::size_t capacity, const char *function) {
    vekDict *d = allocArray<vekDict>(1, function);
    d->capacity = capacity;
    d->nused = 0;
    d->buckets = allocArray<vekKeyVal>(capacity, function);
    d->owns_elements = false;
    d->first = -1;
    d->last = -1;
    return d;
}

// What a replaced or removed value costs: strings always, anything else only when the dictionary
// owns its elements; an owned nested dictionary goes with everything it owns.
void releaseValue(const vekDict *d, vekGVal val) {
    if (!d->owns_elements) {
        if (val.type == VEK_TYPE_STRING) std::free(val.str_val);
    } else if (val.type == VEK_TYPE_DICT) {
        vekDestroyDict(&val.dict_val);
    } else {
        vekFreeGVal(val);
    }
}

bool samePayload(const vekGVal &a, const vekGVal &b) { return a.type == b.type && a.ulong_val == b.ulong_val; }

void grow(vekDict *d);

// Stores a pair whose key needs no splitting. With `release` set, a replaced key string and value
// are freed; merging and growth move pairs that something else still owns and pass false.
bool storePair(vekDict *d, vekGVal key, vekGVal val, bool release) {
    if (d->nused == d->capacity) grow(d);
    for (;;) {
        const ProbeResult r = probe(d, key);
        if (r.found >= 0) {
            vekKeyVal &b = d->buckets[r.found];
            if (release) {
                if (b.key.type == VEK_TYPE_STRING && !samePayload(b.key, key)) std::free(b.key.str_val);
                if (!samePayload(b.val, val)) releaseValue(d, b.val);
            }
            b.key = key;
            b.val = val;
            return true;
        }
        if (r.free >= 0) {
            const int pos = static_cast<int>(r.free);
            vekKeyVal &b = d->buckets[pos];
            b.key = key;
            b.val = val;
            b.prev = d->last;
            b.next = -1;
            if (d->last >= 0) d->buckets[d->last].next = pos;
            else d->first = pos;
            d->last = pos;
            d->nused++;
            return true;
        }
        // A composite capacity whose probe sequence misses the free buckets: a larger (prime) table
        // always has room for the pair.
        grow(d);
    }
}

void grow(vekDict *d) {
    DictPtr fresh(vekCreateDictWithApproxSize(2 * static_cast<long>(d->capacity) + 1));
    for (int i = d->first; i >= 0; i = d->buckets[i].next) {
        storePair(fresh.get(), d->buckets[i].key, d->buckets[i].val, false);
    }
    std::free(d->buckets);
    d->capacity = fresh->capacity;
    d->buckets = fresh->buckets;
    d->first = fresh->first;
    d->last = fresh->last;
    fresh->buckets = nullptr; // now the caller's
}

void removeAt(vekDict *d, int pos) {
    vekKeyVal &b = d->buckets[pos];
    if (b.key.type == VEK_TYPE_STRING) std::free(b.key.str_val);
    releaseValue(d, b.val);
    if (b.prev >= 0) d->buckets[b.prev].next = b.next;
    else d->first = b.next;
    if (b.next >= 0) d->buckets[b.next].prev = b.prev;
    else d->last = b.prev;
    b = invalidEntry();
    b.key.ulong_val = kRemovedMark;
    d->nused--;
}

// A string value that borrows s: for lookups, which do not consume it.
vekGVal borrowedStr(const char *s) {
    vekGVal gv = untyped();
    gv.type = VEK_TYPE_STRING;
    gv.str_val = const_cast<char *>(s);
    return gv;
}

bool insertKeyVal(vekGVal key, vekGVal val, vekDict *d) {
    if (vekIsDictFull(d)) grow(d);
    if (key.type != VEK_TYPE_STRING || key.str_val == nullptr || std::strchr(key.str_val, ':') == nullptr) {
        return storePair(d, key, val, true);
    }
    // "a:b:c": the dictionary under "a" takes the pair ("b:c", val).
    ConsumedKey caller(key);
    SListPtr parts(vekSplitString(key.str_val, ":"));
    const char *head = parts->head->elem;
    vekDict *child = nullptr;
    const ProbeResult r = probe(d, borrowedStr(head));
    if (r.found >= 0 && d->buckets[r.found].val.type == VEK_TYPE_DICT) child = d->buckets[r.found].val.dict_val;
    if (child == nullptr) {
        // A level the dictionary makes for itself is owned as the dictionary owns its elements, so
        // that destroying an owning dictionary releases what went into its levels.
        child = vekCreateDict();
        child->owns_elements = d->owns_elements;
        insertKeyVal(vekInitStrGVal(head), vekInitDictGVal(child), d);
    }
    Buffer<char> prefix(vekConcatStrings(2, head, ":"));
    vekGVal rest = untyped();
    rest.type = VEK_TYPE_STRING;
    rest.str_val = vekRemovePrefix(key.str_val, prefix.get());
    return insertKeyVal(rest, val, child);
}

// Scalar texts of keys and values go into 1024-character buffers; a string gets the room it needs.
constexpr std::size_t kEntryTextRoom = 1024;

char *scalarText(const vekGVal &gv, const char *format_kind) {
    char *text = scalarGValText(gv, kEntryTextRoom, true, "vekKeyValToString");
    if (text == nullptr) vekError("Invalid Type for %s", "vekKeyValToString", format_kind);
    return text;
}

char *keyText(const vekGVal &key) {
    switch (key.type) {
    case VEK_TYPE_CHAR:
    case VEK_TYPE_UCHAR:
    case VEK_TYPE_STRING:
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG:
    case VEK_TYPE_DOUBLE: return scalarText(key, "Key");
    default: vekError("Invalid Type for Key", "vekKeyValToString");
    }
}

char *valText(const vekGVal &val) {
    switch (val.type) {
    case VEK_TYPE_INT_ARRAY: return vekIntArrayAsString(val.int_array_val);
    case VEK_TYPE_DBL_ARRAY: return vekDblArrayAsString(val.dbl_array_val);
    case VEK_TYPE_STR_ARRAY: return vekStrArrayAsString(val.str_array_val);
    case VEK_TYPE_INT_MATRIX: return vekIntMatrixAsString(val.int_matrix_val);
    case VEK_TYPE_MATRIX: return vekMatrixAsString(val.dbl_matrix_val);
    case VEK_TYPE_STR_MATRIX: return vekStrMatrixAsString(val.str_matrix_val);
    case VEK_TYPE_DICT: {
        if (val.dict_val == nullptr) return copyString("null", "vekKeyValToString");
        Text t("vekKeyValToString");
        t.add("\"");
        t.addOwned(vekDictToStringMinified(val.dict_val));
        t.add("\"");
        return t.release();
    }
    case VEK_TYPE_BOOL:
    case VEK_TYPE_CHAR:
    case VEK_TYPE_UCHAR:
    case VEK_TYPE_STRING:
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG:
    case VEK_TYPE_DOUBLE:
    case VEK_TYPE_PTR: return scalarText(val, "Val");
    default: vekError("Invalid Type for Val", "vekKeyValToString");
    }
}

void printRepeated(char c, int count) {
    for (int i = 0; i < count; i++) std::putchar(c);
}

// Nested dictionaries close without the newline that ends the whole print.
void printDict(const vekDict *dict, int indent, int n_newlines, bool outermost) {
    if (dict == nullptr) return;
    std::fputs("{", stdout);
    bool first = true;
    for (vekKeyVal kv = vekDictFirst(dict); vekDictValidKey(kv); kv = vekDictNext(dict, kv)) {
        if (!first) std::putchar(',');
        first = false;
        printRepeated('\n', n_newlines);
        printRepeated('\t', indent);
        if (kv.val.type == VEK_TYPE_DICT) {
            Buffer<char> key(vekGValToString(kv.key));
            std::printf("%s: ", key.get());
            printDict(kv.val.dict_val, indent + 1, n_newlines, false);
        } else {
            char *k = nullptr, *v = nullptr;
            vekKeyValToString(&k, &v, kv);
            Buffer<char> key(k), val(v);
            std::printf("%s: %s", key.get(), val.get());
        }
    }
    printRepeated('\n', n_newlines);
    if (indent > 1) printRepeated('\t', indent - 1);
    std::putchar('}');
    if (outermost) std::putchar('\n');
    std::fflush(stdout);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekDict *vekCreateDict(void) { return newDict(kDefaultCapacity, "vekCreateDict"); }

vekDict *vekCreateDictWithInitialSize(size_t capacity) {
    return newDict(capacity, "vekCreateDictWithInitialSize");
}

vekDict *vekCreateDictWithApproxSize(long n) {
    if (n <= 0) vekError("The Approximate Dictionary Size %ld is <= 0", "vekCreateDict", n);
    int exponent = 0;
    const long lower = vekPowerOf2GtN(n, &exponent);
    const long upper = 1L << (exponent + 1);
    const long capacity = vekFastestPrimeFromPowerOf2(lower, upper);
    return newDict(static_cast<std::size_t>(capacity), "vekCreateDictWithApproxSize");
}

void vekDestroyDict(vekDict **dict) {
    if (dict == nullptr || *dict == nullptr) return;
    vekDict *d = *dict;
    if (d->owns_elements && d->nused > 0) {
        for (int i = d->first; i >= 0; i = d->buckets[i].next) {
            vekKeyVal &b = d->buckets[i];
            vekFreeGVal(b.key);
            if (b.val.type == VEK_TYPE_DICT) vekDestroyDict(&b.val.dict_val);
            else vekFreeGVal(b.val);
        }
    }
    std::free(d->buckets);
    std::free(d);
    *dict = nullptr;
}

vekDictArray *vekCreateDictArray(size_t n) {
    vekDictArray *arr = allocArray<vekDictArray>(1, "vekCreateDictArray");
    arr->n = n;
    arr->val = allocArray<vekDict *>(n, "vekCreateDictArray");
    for (size_t i = 0; i < n; i++) arr->val[i] = vekCreateDict();
    return arr;
}

void vekDestroyDictArray(vekDictArray **dict_arr) {
    if (dict_arr == nullptr || *dict_arr == nullptr) return;
    vekDictArray *arr = *dict_arr;
    for (size_t i = 0; i < arr->n; i++) vekDestroyDict(&arr->val[i]);
    std::free(arr->val);
    std::free(arr);
    *dict_arr = nullptr;
}

bool vekIsDictEmpty(const vekDict *dict) {
    if (dict == nullptr) vekError("Dict is NULL", "vekIsDictEmpty");
    return dict->nused == 0;
}

bool vekIsDictFull(const vekDict *dict) {
    if (dict == nullptr) vekError("Dict is NULL", "vekIsDictFull");
    return dict->nused == dict->capacity;
}

bool vekInsertKeyValIntoDict(vekGVal key, vekGVal val, vekDict *dict) { return insertKeyVal(key, val, dict); }

vekGVal vekGetGValFromDict(vekGVal key, vekDict *dict, vekCDataType type) {
    ConsumedKey caller(key);
    if (dict == nullptr) vekError("Dict is NULL", "vekGetGValFromDict");
    vekDict *current = dict;
    vekGVal last = key;
    Buffer<char> lastPart;
    if (key.type == VEK_TYPE_STRING && key.str_val != nullptr && std::strchr(key.str_val, ':') != nullptr) {
        SListPtr parts(vekSplitString(key.str_val, ":"));
        for (const vekSListNode *p = parts->head; p != parts->tail; p = p->next) {
            const ProbeResult r = current->nused == 0 ? ProbeResult{} : probe(current, borrowedStr(p->elem));
            if (r.found < 0) {
                vekError("Sub-key \"%s\" does not have a dict element", "vekGetGValFromDict", p->elem);
            }
            const vekGVal &sub = current->buckets[r.found].val;
            if (sub.type != VEK_TYPE_DICT || sub.dict_val == nullptr) {
                vekError("Sub-key \"%s\" is not a dict", "vekGetGValFromDict", p->elem);
            }
            current = sub.dict_val;
        }
        lastPart.reset(copyString(parts->tail->elem, "vekGetGValFromDict"));
        last = borrowedStr(lastPart.get());
    }
    const ProbeResult r = current->nused == 0 ? ProbeResult{} : probe(current, last);
    if (r.found < 0) {
        Buffer<char> text(vekGValToString(last));
        vekError("KeyError: %s (%s) does not exist", "vekGetGValFromDict", text.get(),
                 vekCDataTypeToString(last.type));
    }
    const vekGVal stored = current->buckets[r.found].val;
    if (stored.type != type) {
        Buffer<char> valText(vekGValToString(stored)), keyText(vekGValToString(last));
        vekError("Value %s from key %s is actually %s and not %s", "vekGetValFromDict", valText.get(),
                 keyText.get(), vekCDataTypeToString(stored.type), vekCDataTypeToString(type));
    }
    return stored;
}

bool vekDictContainGKey(vekGVal key, const vekDict *dict, size_t *index) {
    ConsumedKey caller(key);
    if (dict == nullptr) vekError("Dict is NULL", "vekDictContainGKey");
    if (dict->nused == 0) return false;
    const ProbeResult r = probe(dict, key);
    if (r.found < 0) return false;
    if (index != nullptr) *index = static_cast<size_t>(r.found);
    return true;
}

bool vekRemoveGValFromDict(vekGVal key, vekDict *dict) {
    ConsumedKey caller(key);
    if (dict == nullptr) vekError("Dict is NULL", "vekRemoveGValFromDict");
    if (dict->nused == 0) return false;
    const ProbeResult r = probe(dict, key);
    if (r.found < 0) return false;
    removeAt(dict, static_cast<int>(r.found));
    return true;
}

bool vekUpdateValInDict(vekGVal key, vekGVal val, vekDict *dict) {
    // Copies first: removal frees the caller's key string and possibly the stored value given back.
    const vekGVal key_copy = vekCopyGVal(key);
    const vekGVal val_copy = vekCopyGVal(val);
    vekRemoveGValFromDict(key, dict);
    return vekInsertKeyValIntoDict(key_copy, val_copy, dict);
}

vekKeyVal vekDictFirst(const vekDict *dict) {
    if (dict == nullptr || dict->first < 0) return invalidEntry();
    return dict->buckets[dict->first];
}

vekKeyVal vekDictNext(const vekDict *dict, vekKeyVal keyval) {
    if (dict == nullptr || keyval.next < 0) return invalidEntry();
    return dict->buckets[keyval.next];
}

bool vekDictValidKey(vekKeyVal keyval) {
    return keyval.key.type != VEK_TYPE_UNTYPED && keyval.val.type != VEK_TYPE_UNTYPED;
}

vekDict *vekCopyDict(const vekDict *dict) {
    if (dict == nullptr) return nullptr;
    vekDict *copy = newDict(dict->capacity, "vekCopyDict");
    copy->nused = dict->nused;
    copy->first = dict->first;
    copy->last = dict->last;
    copy->owns_elements = dict->owns_elements;
    for (size_t i = 0; i < dict->capacity; i++) {
        const vekKeyVal &src = dict->buckets[i];
        vekKeyVal &dst = copy->buckets[i];
        if (isEmpty(src)) {
            dst.key = src.key; // keeps the mark of a removed pair, which later lookups rely on
            continue;
        }
        dst.key = vekCopyGVal(src.key);
        dst.val = vekCopyGVal(src.val);
        dst.prev = src.prev;
        dst.next = src.next;
    }
    return copy;
}

vekDict *vekMergeDicts(const vekDict *dict1, const vekDict *dict2) {
    // Strings are the one kind of value a dictionary always frees (on replacement and removal), so
    // the merged dictionary takes copies of them: each side frees only its own. Arrays, matrices and
    // nested dictionaries stay shared with the sources.
    const auto ownString = [](const vekGVal &v) { return v.type == VEK_TYPE_STRING ? vekCopyGVal(v) : v; };
    vekDict *merged = vekCreateDict();
    for (const vekDict *src : {dict1, dict2}) {
        if (src == nullptr) continue;
        for (int i = src->first; i >= 0; i = src->buckets[i].next) {
            storePair(merged, ownString(src->buckets[i].key), ownString(src->buckets[i].val), true);
        }
    }
    return merged;
}

vekDict *vekIntArrayToDict(const int *values, long n) {
    vekDict *dict = vekCreateDict();
    for (long i = 0; i < n; i++) vekInsertKeyValIntoDict(vekInitLongGVal(values[i]), vekInitLongGVal(i), dict);
    return dict;
}

void vekDictResizing(vekDict **dict) {
    if (dict == nullptr) vekError("Dict Reference is NULL", "vekDictResizing");
    if (*dict == nullptr) vekError("Dict is NULL", "vekDictResizing");
    grow(*dict);
}

char *vekDictToStringMinified(const vekDict *dict) {
    if (dict == nullptr) return nullptr;
    Text t("vekDictToStringMinified");
    t.add("{");
    bool first = true;
    for (vekKeyVal kv = vekDictFirst(dict); vekDictValidKey(kv); kv = vekDictNext(dict, kv)) {
        if (!first) t.add(", ");
        first = false;
        if (kv.val.type == VEK_TYPE_DICT) {
            t.addOwned(vekGValToString(kv.key));
            t.add(":");
            char *nested = vekDictToStringMinified(kv.val.dict_val);
            t.addOwned(nested != nullptr ? nested : copyString("null", "vekDictToStringMinified"));
        } else {
            char *k = nullptr, *v = nullptr;
            vekKeyValToString(&k, &v, kv);
            t.addOwned(k);
            t.add(": ");
            t.addOwned(v);
        }
    }
    t.add("}");
    return t.release();
}

void vekKeyValToString(char **key_str, char **val_str, vekKeyVal keyval) {
    Buffer<char> key(keyText(keyval.key));
    *val_str = valText(keyval.val);
    *key_str = key.release();
}

void vekPrintDictAux(const vekDict *dict, int indent, int n_newlines) {
    printDict(dict, indent, n_newlines, true);
}

void vekPrintDict(const vekDict *dict) { vekPrintDictAux(dict, 1, 1); }

void vekPrintDictMinified(const vekDict *dict) { vekPrintDictAux(dict, -1000, -1000); }

void vekPrintDictAsArray(const vekDict *dict) {
    if (dict == nullptr || dict->nused == 0) return;
    // Field width from the entry count: 1 digit up to 9 entries, ..., 5 up to 99999, none above.
    int width = 0;
    for (size_t limit = 9, w = 1; w <= 5; limit = limit * 10 + 9, w++) {
        if (dict->nused <= limit) {
            width = static_cast<int>(w);
            break;
        }
    }
    unsigned long i = 0;
    for (vekKeyVal kv = vekDictFirst(dict); vekDictValidKey(kv); kv = vekDictNext(dict, kv), i++) {
        char *k = nullptr, *v = nullptr;
        vekKeyValToString(&k, &v, kv);
        Buffer<char> key(k), val(v);
        std::printf("[%*lu] %s: %s\n", width, i, key.get(), val.get());
    }
}

uint64_t vekGetHashKey(vekGVal key) { return hashKeyOf(key); }

long vekStrToLong(const char *str) {
    if (str == nullptr) vekError("String is NULL", "vekStrToLong");
    // Unsigned arithmetic wraps as the signed hash is meant to; the right shifts are arithmetic.
    uint64_t h = 0;
    const auto sar = [](uint64_t v, int n) { return static_cast<uint64_t>(static_cast<int64_t>(v) >> n); };
    for (const char *p = str; *p != '\0'; p++) {
        h += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
        h += h << 10;
        h ^= sar(h, 6);
    }
    h += h << 3;
    h ^= sar(h, 11);
    h += h << 15;
    return static_cast<long>(h);
}

int vekHashing(vekGVal key, const vekDict *dict) {
    if (dict == nullptr) vekError("Dict is NULL", "vekHashing");
    const ProbeResult r = probe(dict, key);
    return static_cast<int>(r.found >= 0 ? r.found : r.free);
}

long vekPowerOf2GtN(long n, int *exponent) {
    long p = 2;
    int e = 1;
    while (p < n) {
        p *= 2;
        e++;
    }
    if (exponent != nullptr) *exponent = e;
    return p;
}

long vekFastestPrimeFromPowerOf2(long lower, long upper) {
    if (lower == 2 && upper == 4) return 4;
    const long middle = (lower + upper) / 2;
    for (long i = 1; middle - i > lower && middle + i < upper; i++) {
        if (vekIsPrime(middle - i)) return middle - i;
        if (vekIsPrime(middle + i)) return middle + i;
    }
    vekError("There is no prime number between %ld and %ld", "vekFastestPrimeFromPowerOf2", lower, upper);
}

} // extern "C"
