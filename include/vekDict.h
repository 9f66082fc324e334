/* Generic values and the insertion-ordered dictionary.
 *
 * A generic value (vekGVal) is a type code and an eight-byte payload: a scalar, an owned string, or
 * a pointer to a typed array, matrix, dictionary or anything else. The dictionary maps generic-value
 * keys (char, unsigned char, string, long, unsigned long or double) to generic values in a hash
 * table with open addressing and double hashing, and remembers the insertion order, which
 * iteration, printing and JSON output follow. A string key containing ':' addresses nested
 * dictionaries: "a:b" is key "b" of the dictionary stored under key "a".
 *
 * Ownership: the dictionary stores the values it is given without copying them. A string key given
 * to vekInsertKeyValIntoDict, vekGetGValFromDict, vekDictContainGKey, vekRemoveGValFromDict or
 * vekUpdateValInDict is consumed (stored or freed), so callers pass a value made at the call, such
 * as vekInitStrGVal("name"). Strings (keys and values) that the dictionary replaces or removes are
 * always freed; other values only when owns_elements is set. No operation sets owns_elements.
 *
 * Dictionaries are not thread-safe: concurrent reads of an unchanged dictionary are safe, any change
 * needs exclusive access. Fatal conditions end the process through vekError. */
#ifndef VEK_DICT_H
#define VEK_DICT_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* Matrix records, defined with their operations. */
typedef struct vekIntMatrix vekIntMatrix;
typedef struct vekMatrix vekMatrix;
typedef struct vekStrMatrix vekStrMatrix;
typedef struct vekDict vekDict;

/* A type code and its payload; the member to read is the one the code names (see
 * vekCDataTypeToString). Passed and returned by value. */
typedef struct vekGVal {
    vekCDataType type;
    union {
        bool bool_val;
        char char_val;
        unsigned char uchar_val;
        char *str_val; /* owned by the value */
        long long_val;
        unsigned long ulong_val;
        double dbl_val;
        vekIntArray *int_array_val;
        vekDblArray *dbl_array_val;
        vekStrArray *str_array_val;
        vekIntMatrix *int_matrix_val;
        vekMatrix *dbl_matrix_val; /* a float vekMatrix */
        vekStrMatrix *str_matrix_val;
        vekDict *dict_val;
        void *ptr_val;
    };
} vekGVal;

/* One bucket of a dictionary, and the iteration cursor. An empty bucket has an untyped key; prev and
 * next are the neighbouring buckets in insertion order, -1 at either end. */
typedef struct vekKeyVal {
    vekGVal key;
    vekGVal val;
    int prev;
    int next;
} vekKeyVal;

/* Invariants: the nused occupied buckets are linked from first through next to last (and back
 * through prev) in insertion order; first and last are -1 when the dictionary is empty; stored
 * string keys contain no ':'. An empty bucket whose key payload is non-zero once held a key that was
 * removed: lookups pass over it, and stop at an empty bucket that never held one. */
struct vekDict {
    size_t capacity;    /* number of buckets */
    size_t nused;       /* occupied buckets */
    vekKeyVal *buckets; /* capacity buckets, owned */
    bool owns_elements; /* when set, removal, replacement and destruction also free keys and values */
    int first;
    int last;
};

/* n dictionaries, each owned by the array. */
typedef struct vekDictArray {
    size_t n;
    vekDict **val;
} vekDictArray;

/* ---------------------------------------------------------------------------------------------
 * Generic values
 * ------------------------------------------------------------------------------------------- */

/* A value of the named scalar type holding the argument. */
VEK_API vekGVal vekInitBoolGVal(bool v);
VEK_API vekGVal vekInitCharGVal(char v);
VEK_API vekGVal vekInitUCharGVal(unsigned char v);
VEK_API vekGVal vekInitLongGVal(long v);
VEK_API vekGVal vekInitULongGVal(unsigned long v);
VEK_API vekGVal vekInitDblGVal(double v);
/* A string value holding a new copy of str, which the value owns (released by vekFreeGVal or by the
 * dictionary that takes it); a null str gives a string value holding null. */
VEK_API vekGVal vekInitStrGVal(const char *str);
/* A value holding the given pointer itself, not a copy. */
VEK_API vekGVal vekInitIntArrayGVal(vekIntArray *arr);
VEK_API vekGVal vekInitDblArrayGVal(vekDblArray *arr);
VEK_API vekGVal vekInitStrArrayGVal(vekStrArray *arr);
VEK_API vekGVal vekInitIntMatrixGVal(vekIntMatrix *mat);
VEK_API vekGVal vekInitDblMatrixGVal(vekMatrix *mat);
VEK_API vekGVal vekInitStrMatrixGVal(vekStrMatrix *mat);
VEK_API vekGVal vekInitDictGVal(vekDict *dict);
VEK_API vekGVal vekInitPtrGVal(void *ptr);

/* The payload read as the named member; the type code is not examined. Pointers stay owned by the
 * value (vekGetConstStrVal is the read-only view of the string). */
VEK_API bool vekGetBoolVal(vekGVal gv);
VEK_API char vekGetCharVal(vekGVal gv);
VEK_API unsigned char vekGetUCharVal(vekGVal gv);
VEK_API char *vekGetStrVal(vekGVal gv);
VEK_API const char *vekGetConstStrVal(vekGVal gv);
VEK_API long vekGetLongVal(vekGVal gv);
VEK_API unsigned long vekGetULongVal(vekGVal gv);
VEK_API double vekGetDblVal(vekGVal gv);
VEK_API vekIntArray *vekGetIntArrayVal(vekGVal gv);
VEK_API vekDblArray *vekGetDblArrayVal(vekGVal gv);
VEK_API vekStrArray *vekGetStrArrayVal(vekGVal gv);
VEK_API vekIntMatrix *vekGetIntMatrixVal(vekGVal gv);
VEK_API vekMatrix *vekGetDblMatrixVal(vekGVal gv);
VEK_API vekStrMatrix *vekGetStrMatrixVal(vekGVal gv);
VEK_API vekDict *vekGetDictVal(vekGVal gv);
VEK_API void *vekGetPtrVal(vekGVal gv);

/* True when both values have the same type and equal payloads: booleans and chars compare their
 * byte, strings their characters, long, unsigned long and pointer values their 64 bits, doubles as
 * numbers (NaN equals nothing). Every other type, untyped included, compares unequal. */
VEK_API bool vekCompareGVal(vekGVal gv1, vekGVal gv2);

/* A deep copy owned by the caller: scalars copied, strings duplicated, arrays, matrices and
 * dictionaries copied through their copy functions; an int, unsigned int or float code becomes a
 * long, unsigned long or double value with the same payload bits; pointers and other codes are
 * copied unchanged. */
VEK_API vekGVal vekCopyGVal(vekGVal gv);

/* Releases what the value owns: the string, or the array or matrix through its destroy function.
 * Dictionaries, pointers and scalars are left alone. */
VEK_API void vekFreeGVal(vekGVal gv);

/* New text of the value (room for at least 4096 characters, more when a string needs it), owned by
 * the caller (free()): "true"/"false", "'%c'", the string between double quotes, "%ld", "%lu",
 * "%lf", "%p" or "null" for pointers, and an empty text for every other type. */
VEK_API char *vekGValToString(vekGVal gv);

/* ---------------------------------------------------------------------------------------------
 * Dictionary
 * ------------------------------------------------------------------------------------------- */

/* An empty dictionary of 103 buckets, owned by the caller (vekDestroyDict). */
VEK_API vekDict *vekCreateDict(void);

/* An empty dictionary of exactly capacity buckets. Capacities below 3 and composite ones work, but
 * a prime capacity of at least 3 keeps the probe sequence visiting every bucket. */
VEK_API vekDict *vekCreateDictWithInitialSize(size_t capacity);

/* An empty dictionary sized for about n keys (1 or 2 keys: 4 buckets; 3-4: 5; 5-8: 11; 9-16: 23;
 * ...; 129-256: 383). n <= 0 is fatal. */
VEK_API vekDict *vekCreateDictWithApproxSize(long n);

/* Frees the buckets and the record and sets *dict to null; with owns_elements set, first frees every
 * key and value (nested dictionaries recursively). A null dict or *dict does nothing. */
VEK_API void vekDestroyDict(vekDict **dict);

/* n new empty dictionaries; vekDestroyDictArray destroys each of them and the array, and sets
 * *dict_arr to null (a null address or pointer does nothing). */
VEK_API vekDictArray *vekCreateDictArray(size_t n);
VEK_API void vekDestroyDictArray(vekDictArray **dict_arr);

/* nused == 0; nused == capacity. A null dictionary is fatal. */
VEK_API bool vekIsDictEmpty(const vekDict *dict);
VEK_API bool vekIsDictFull(const vekDict *dict);

/* Stores the pair without copying either. An existing equal key keeps its bucket and its place in
 * the insertion order: its old key string and old string value are freed (any old value when
 * owns_elements is set, a nested dictionary with vekDestroyDict) and replaced by the given ones; a
 * new key goes to the end of the order. The table grows first when it is full, and also when the
 * probe sequence of a composite capacity finds no free bucket. A string key "a:b:c" is stored as
 * key "c" of dictionary "b" of dictionary "a", creating the missing levels with the owns_elements of
 * the dictionary they go into (a level holding something else than a dictionary is replaced by a
 * new one). Returns true when stored. */
VEK_API bool vekInsertKeyValIntoDict(vekGVal key, vekGVal val, vekDict *dict);

/* The stored value of the key, which must have the given type; the value still belongs to the
 * dictionary. A string key "a:b" is looked up as key "b" of the dictionary under "a". A missing key,
 * a missing or non-dictionary level of a nested key, and a value of another type are fatal. */
VEK_API vekGVal vekGetGValFromDict(vekGVal key, vekDict *dict, vekCDataType type);

/* True when the key is present (no nested lookup); its bucket index is written to *index when index
 * is not null. A null dictionary is fatal. */
VEK_API bool vekDictContainGKey(vekGVal key, const vekDict *dict, size_t *index);

/* Removes the key (no nested lookup) and frees its string key and string value (any value when
 * owns_elements is set, a nested dictionary with vekDestroyDict). Returns true when it was present;
 * a missing key changes nothing. */
VEK_API bool vekRemoveGValFromDict(vekGVal key, vekDict *dict);

/* Removes the key, then inserts copies (vekCopyGVal) of key and value, so the key moves to the end
 * of the insertion order. The caller keeps val; a string key is consumed. Returns the insertion's
 * result. */
VEK_API bool vekUpdateValInDict(vekGVal key, vekGVal val, vekDict *dict);

/* Iteration in insertion order:
 *     for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) ...
 * Entries are copies of buckets; past the last one (and for an empty or null dictionary) the entry
 * is invalid: key and value untyped, prev and next -1. The dictionary must not change meanwhile. */
VEK_API vekKeyVal vekDictFirst(const vekDict *dict);
VEK_API vekKeyVal vekDictNext(const vekDict *dict, vekKeyVal keyval);
VEK_API bool vekDictValidKey(vekKeyVal keyval);

/* A deep copy with the same buckets, order and owns_elements; null gives null. */
VEK_API vekDict *vekCopyDict(const vekDict *dict);

/* A new dictionary holding the pairs of dict1, then those of dict2, each in insertion order; a key
 * of dict2 already in dict1 takes dict2's key and value at dict1's place. String keys and values are
 * copied, so replacing, removing or destroying on either side never frees a string the other holds;
 * arrays, matrices and nested dictionaries are shared with the sources, and nothing of the sources
 * is freed. */
VEK_API vekDict *vekMergeDicts(const vekDict *dict1, const vekDict *dict2);

/* A new dictionary mapping each of the n values (long keys) to its index (long values): a repeated
 * value keeps its first place in the order and its last index. */
VEK_API vekDict *vekIntArrayToDict(const int *values, long n);

/* Grows the dictionary in place to the capacity chosen for about 2 * capacity + 1 keys, keeping its
 * pairs, their order, nused and owns_elements; *dict keeps pointing to the same record. A null
 * address or dictionary is fatal. */
VEK_API void vekDictResizing(vekDict **dict);

/* "{k1: v1, k2: v2}" in insertion order, nested dictionaries as key:{...}; a new string owned by the
 * caller (free()), null for a null dictionary. */
VEK_API char *vekDictToStringMinified(const vekDict *dict);

/* New texts (owned by the caller, free()) of one entry's key and value, as vekGValToString gives
 * them, arrays and matrices through their AsString functions, a nested dictionary as its minified
 * text between double quotes and a pointer as "%p" between double quotes. A key that is not a char,
 * string, long, unsigned long or double, and a short, int or float value, are fatal. */
VEK_API void vekKeyValToString(char **key_str, char **val_str, vekKeyVal keyval);

/* Prints the dictionary on standard output: "{", then each entry preceded by "," (all but the first),
 * n_newlines newlines and indent tabs, as "key: value" (a nested dictionary printed the same way one
 * indent deeper), then n_newlines newlines, indent - 1 tabs (when indent > 1) and "}"; a newline
 * follows the outermost "}" only, and standard output is flushed. A null dictionary prints nothing.
 * vekPrintDict uses indent 1 and 1 newline; vekPrintDictMinified (-1000 for both) prints no newline
 * or tab inside. */
VEK_API void vekPrintDictAux(const vekDict *dict, int indent, int n_newlines);
VEK_API void vekPrintDict(const vekDict *dict);
VEK_API void vekPrintDictMinified(const vekDict *dict);

/* One line "[i] key: value" per entry, the 0-based position in a field as wide as the largest
 * count's digits (up to 5, unpadded above); nothing for a null or empty dictionary. */
VEK_API void vekPrintDictAsArray(const vekDict *dict);

/* ---------------------------------------------------------------------------------------------
 * Hashing building blocks
 * ------------------------------------------------------------------------------------------- */

/* Hash key of a key value: the absolute value of the signed char, the unsigned byte, of
 * vekStrToLong of a string, of a long or unsigned long payload taken as signed 64 bits, or of a
 * double times 10000 truncated to 64 bits. Any other type is fatal. */
VEK_API uint64_t vekGetHashKey(vekGVal key);

/* One-at-a-time hash of the string over signed 64-bit wrap-around arithmetic; "" gives 0. A null
 * string is fatal. */
VEK_API long vekStrToLong(const char *str);

/* The bucket that insertion of key would use: the bucket holding an equal key, else the first empty
 * one along the probe sequence (start k mod C, step 1 + k mod (C - 2)); -1 when none is found. The
 * key is not consumed. A null dictionary is fatal. */
VEK_API int vekHashing(vekGVal key, const vekDict *dict);

/* The smallest power of two not below n and at least 2; its exponent goes to *exponent when it is
 * not null. */
VEK_API long vekPowerOf2GtN(long n, int *exponent);

/* A prime strictly between lower and upper, searched outwards from their midpoint (below before
 * above); 4 for the bounds 2 and 4. No prime is fatal. */
VEK_API long vekFastestPrimeFromPowerOf2(long lower, long upper);

VEK_END_DECLS

#endif
