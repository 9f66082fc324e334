/* JSON text: a tree of vekJson nodes, its parser and printers, the operations that build, search,
 * change, copy and free trees, and typed reads of document members addressed by key paths.
 *
 * The engine itself (vekJsonParse ... vekJsonInitHooks) reports no errors: an operation that
 * fails returns null or does nothing, and a failed parse leaves the position of the offending
 * character for vekJsonGetErrorPos. Nodes, the strings inside them and printed text come from the
 * engine's allocation function and go back through its release function (malloc and free unless
 * vekJsonInitHooks installed others); a tree must be released with the release function that was
 * in force when it was made.
 *
 * The typed reads (vekGetJ...) treat the tree as a document whose root is an object; their
 * failures are fatal errors. Their results come from the library's allocators and are released with
 * free() or the matching destroy function.
 *
 * Process-wide state: the hooks and the last error position, neither synchronised. Parsing on
 * several threads at once is safe only when nobody reads the error position. */
#ifndef VEK_JSON_H
#define VEK_JSON_H

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* Node kinds: the low byte of vekJson.type. */
#define VEK_JSON_FALSE 0
#define VEK_JSON_TRUE 1
#define VEK_JSON_NULL 2
#define VEK_JSON_INT 3    /* a number written without a fraction (1e5 is one) */
#define VEK_JSON_REAL 4   /* a number written with a fraction */
#define VEK_JSON_STRING 5
#define VEK_JSON_ARRAY 6
#define VEK_JSON_DICT 7   /* an object */

/* Flags above the kind. */
#define VEK_JSON_REFERENCE 256 /* children and str_val belong to another node */
#define VEK_JSON_CONST_KEY 512 /* key is not owned */

/* Deepest nesting of arrays and objects that the parser accepts and the printer writes: a text
 * that opens more containers inside one another fails to parse, so that hostile input cannot
 * exhaust the stack, and no tree that could not be read back is printed. */
#define VEK_JSON_MAX_DEPTH 1000

/* One node of a tree. A node owns its children (the chain from first_child through next), its
 * str_val and its key, unless the flags in type say otherwise. last_child is the last node of the
 * child chain, or null when there are none. */
typedef struct vekJson {
    int type;       /* kind in the low byte, VEK_JSON_REFERENCE and VEK_JSON_CONST_KEY above */
    char *key;      /* member name inside an object; null for array elements and roots */
    int int_val;    /* numbers: the value truncated toward zero (saturated to the int range);
                       booleans made by the parser: 1 for true, 0 for false */
    double dbl_val; /* numbers: the value */
    char *str_val;  /* strings: UTF-8 text, NUL-terminated */
    struct vekJson *first_child;
    struct vekJson *last_child;
    struct vekJson *next;
    struct vekJson *prev;
} vekJson;

/* Allocation and release functions of the engine, in that order. */
typedef struct vekJsonHooks {
    void *(*malloc_fn)(size_t size);
    void (*free_fn)(void *ptr);
} vekJsonHooks;

/* ---- Parsing and printing ---- */

/* Tree of the first value of the NUL-terminated text; text after that value is not examined.
 * Null on a syntax error, nesting deeper than VEK_JSON_MAX_DEPTH, a text that ends inside an
 * escape, an exhausted allocation or a null text. Released with vekJsonDelete. */
VEK_API vekJson *vekJsonParse(const char *value);

/* As vekJsonParse. return_parse_end (may be null) receives, on success, the position just after
 * the value. With require_null_terminated nonzero, anything but whitespace after the value is a
 * failure at its first byte, and the end position is the end of the text. */
VEK_API vekJson *vekJsonParseWithOpts(const char *value, const char **return_parse_end,
                                      int require_null_terminated);

/* Pointer into the text of the last failed parse at the offending byte (the terminating NUL when
 * the text ended early); null when the last parse succeeded or failed for want of memory. */
VEK_API const char *vekJsonGetErrorPos(void);

/* Text of the tree (its siblings excluded): formatted with tabs and newlines (members as
 * "key": value), or compact. Null when memory runs out or a node has an unknown kind. Released
 * with the engine's release function (free() with the default hooks). */
VEK_API char *vekJsonPrint(const vekJson *item);
VEK_API char *vekJsonPrintUnformatted(const vekJson *item);

/* The same text built in a buffer of prebuffer bytes at first that grows geometrically; when
 * formatted, members print as "key":<tab>value. A negative prebuffer gives null. */
VEK_API char *vekJsonPrintBuffered(const vekJson *item, int prebuffer, int fmt);

/* Removes, in place, blanks, tabs, newlines and carriage returns outside strings and // and block
 * comments; everything else is kept. A null text is ignored. */
VEK_API void vekJsonMinify(char *json);

/* ---- Building ---- */

/* New nodes owned by the caller (vekJsonDelete); null when memory runs out. */
VEK_API vekJson *vekJsonCreateNull(void);
VEK_API vekJson *vekJsonCreateTrue(void);
VEK_API vekJson *vekJsonCreateFalse(void);
/* VEK_JSON_TRUE for nonzero b, else VEK_JSON_FALSE. */
VEK_API vekJson *vekJsonCreateBool(int b);
/* VEK_JSON_REAL node: dbl_val num, int_val its truncation. */
VEK_API vekJson *vekJsonCreateNumber(double num);
/* VEK_JSON_STRING node holding a copy of string (no text for a null string). */
VEK_API vekJson *vekJsonCreateString(const char *string);
VEK_API vekJson *vekJsonCreateArray(void);
VEK_API vekJson *vekJsonCreateObject(void);
/* Arrays of count vekJsonCreateNumber nodes (kind VEK_JSON_REAL) or string nodes, in order. */
VEK_API vekJson *vekJsonCreateIntArray(const int *numbers, int count);
VEK_API vekJson *vekJsonCreateFloatArray(const float *numbers, int count);
VEK_API vekJson *vekJsonCreateDoubleArray(const double *numbers, int count);
VEK_API vekJson *vekJsonCreateStringArray(const char **strings, int count);

/* Frees c and every sibling after it, with what they own. Unlink a node (detach it) before
 * deleting it alone. A null node is ignored. */
VEK_API void vekJsonDelete(vekJson *c);

/* ---- Searching ---- */

/* Number of children (0 for null). */
VEK_API int vekJsonGetArraySize(const vekJson *array);
/* Child at index item (from 0), or null. The child still belongs to the tree. */
VEK_API vekJson *vekJsonGetArrayItem(const vekJson *array, int item);
/* First child whose key equals string with letter case ignored, or null; a null string matches
 * a child without a key. The child still belongs to the tree. */
VEK_API vekJson *vekJsonGetObjectItem(const vekJson *object, const char *string);

/* ---- Changing ----
 * Items handed over become children of the container, which owns them from then on. A null
 * container or item makes the operation do nothing. Every operation keeps last_child right. */

/* Appends item as the last child. */
VEK_API void vekJsonAddItemToArray(vekJson *array, vekJson *item);
/* Gives item a copy of string as its key (an old owned key is freed), then appends it. */
VEK_API void vekJsonAddItemToObject(vekJson *object, const char *string, vekJson *item);
/* The same with string itself as the key, not copied and never freed (VEK_JSON_CONST_KEY); the
 * text must outlive the item. */
VEK_API void vekJsonAddItemToObjectCS(vekJson *object, const char *string, vekJson *item);
/* Appends a new node that shares item's values, string and children (VEK_JSON_REFERENCE), so item
 * must outlive it; item itself is not linked and stays the caller's. */
VEK_API void vekJsonAddItemReferenceToArray(vekJson *array, vekJson *item);
VEK_API void vekJsonAddItemReferenceToObject(vekJson *object, const char *string, vekJson *item);
/* Unlinks the child at index which (or the first child with key string, letter case ignored) and
 * returns it to the caller; null when there is none. The Delete forms free it. */
VEK_API vekJson *vekJsonDetachItemFromArray(vekJson *array, int which);
VEK_API void vekJsonDeleteItemFromArray(vekJson *array, int which);
VEK_API vekJson *vekJsonDetachItemFromObject(vekJson *object, const char *string);
VEK_API void vekJsonDeleteItemFromObject(vekJson *object, const char *string);
/* Inserts newitem before the child at index which (at the front for which <= 0); appends it when
 * there is no child at that index. */
VEK_API void vekJsonInsertItemInArray(vekJson *array, int which, vekJson *newitem);
/* newitem takes the place of the child at index which, which is freed. When there is no such
 * child nothing happens and newitem stays the caller's. */
VEK_API void vekJsonReplaceItemInArray(vekJson *array, int which, vekJson *newitem);
/* newitem gets a copy of string as its key and takes the place of the first child with that key
 * (letter case ignored), which is freed; when there is none nothing happens. */
VEK_API void vekJsonReplaceItemInObject(vekJson *object, const char *string, vekJson *newitem);

/* New node with item's kind, flags (less VEK_JSON_REFERENCE), numbers and copies of its string and
 * key (the copy owns its key); with recurse nonzero, copies of all its children, recursively.
 * Siblings are never copied. Null for a null item or when memory runs out. */
VEK_API vekJson *vekJsonDuplicate(const vekJson *item, int recurse);

/* Installs the engine's allocation and release functions; null restores malloc and free, and a
 * null function in hooks stands for the system's. */
VEK_API void vekJsonInitHooks(vekJsonHooks *hooks);

/* ---- Typed reads of documents ----
 * keys is a key path "a:b:c": every key but the last names a member that is an object, the last
 * names the member read; members are found with vekJsonGetObjectItem. A null document, a missing
 * key or an intermediate member that is not an object is a fatal error reported under vekGetJNode;
 * a member of the wrong kind is a fatal error of the getter. */

/* The member node itself, still part of the document. */
VEK_API vekJson *vekGetJNodeReference(const vekJson *json, const char *keys);
/* A deep copy of the member, owned by the caller (vekJsonDelete). */
VEK_API vekJson *vekGetJNode(const vekJson *json, const char *keys);
/* Value of a true or false member. */
VEK_API bool vekGetJBool(const vekJson *json, const char *keys);
/* Null, after checking that the member is null. */
VEK_API void *vekGetJNull(const vekJson *json, const char *keys);
/* int_val of an integer member; a real is refused. */
VEK_API int vekGetJInt(const vekJson *json, const char *keys);
/* dbl_val of a real member; an integer is refused. */
VEK_API double vekGetJDouble(const vekJson *json, const char *keys);
/* A copy of the text of a string member, released with free(). */
VEK_API char *vekGetJString(const vekJson *json, const char *keys);
/* An object member itself (Reference), or a deep copy of it owned by the caller. */
VEK_API vekJson *vekGetJDictReference(const vekJson *json, const char *keys);
VEK_API vekJson *vekGetJDict(const vekJson *json, const char *keys);
/* New typed arrays of the members' elements, which must all be integers (with integral values),
 * all reals, or all strings. Released with vekDestroyIntArray, vekDestroyDblArray or
 * vekDestroyStrArray. Each string gets a buffer of at least VEK_STR_ARRAY_ELEM_SIZE bytes. */
VEK_API vekIntArray *vekGetJIntArray(const vekJson *json, const char *keys);
VEK_API vekDblArray *vekGetJDblArray(const vekJson *json, const char *keys);
VEK_API vekStrArray *vekGetJStrArray(const vekJson *json, const char *keys);

/* True when every element of the array node has int_val equal to dbl_val. Prints one line
 * "(int != dbl) = True|False" per element examined and, at the first element that differs,
 * "int != dbl" before returning false. */
VEK_API bool vekIsJIntArray(const vekJson *jarray);

/* Element count of jarray after checking that it is an array whose elements all have kind
 * jtype; keys is the path named in the fatal errors. */
VEK_API long _vekCountJNumElems(const vekJson *jarray, const char *keys, int jtype);

VEK_END_DECLS

#endif
