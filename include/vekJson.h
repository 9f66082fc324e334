/* JSON text and JSON documents: a tree of vekJson nodes, its parser and printers, the operations
 * that build, search, change, copy and free trees; then documents (trees whose root is an object)
 * with typed reads and writes of members addressed by key paths, and their conversion to and from
 * dictionaries (vekDict) and files.
 *
 * The engine itself (vekJsonParse ... vekJsonInitHooks) reports no errors: an operation that
 * fails returns null or does nothing, and a failed parse leaves the position of the offending
 * character for vekJsonGetErrorPos. Nodes, the strings inside them and printed text come from the
 * engine's allocation function and go back through its release function (malloc and free unless
 * vekJsonInitHooks installed others); a tree must be released with the release function that was
 * in force when it was made. The document operations report their failures as fatal errors.
 *
 * Process-wide state: the hooks and the last error position, neither synchronised. Parsing on
 * several threads at once is safe only when nobody reads the error position. */
#ifndef VEK_JSON_H
#define VEK_JSON_H

#include "vekDefs.h"
#include "vekDict.h"
#include "vekMatrix.h"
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
    double dbl_val; /* numbers: the value, the text's correctly rounded double */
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
 * with the engine's release function (free() with the default hooks). Numbers print as 0, "%d",
 * "%.0f", "%e" or "%f" by their value when that text reads back as the value, otherwise as the
 * shortest text that does (with a fraction digit unless an integer node holds an integral value:
 * 1e-7 prints as 1.0e-07); NaN and the infinities print as null. */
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

/* ==== Documents ====
 * A document is a tree whose root is an object. Members are addressed by a key path "a:b:c": every
 * key but the last names a member that is an object, the last names the member read, written or
 * deleted; members are found with vekJsonGetObjectItem (the first with that key, letter case
 * ignored). Failures are fatal errors (vekError) with the messages below; the key path walk reports
 * a null document ("Json is NULL"), a missing key ("Invalid key: ...", with the keys walked so far
 * as "[a][b]") and an intermediate member that is not an object under vekGetJNode for reads,
 * vekAddJNodeReferenceToJson for writes and vekDeleteJNode for deletion.
 *
 * Nodes handed to an adding operation become part of the document, which owns them from then on;
 * the Reference forms insert the given node itself, the others a copy or a node they make. Nodes
 * come from the engine's allocator; an allocation that fails is the fatal error "Cannot allocate
 * memory space". Results of the typed reads come from the library's allocators and are released
 * with free() or the matching destroy function. */

/* ---- Whole documents and the dictionary bridge ---- */

/* The JSON file at the printf-style path converted to a new dictionary (vekJsonToDict); the tree
 * is freed. A file that does not parse is the fatal "JSON Error before: [...]" of
 * vekReadJsonExternalLibStruct. */
VEK_API vekDict *vekReadJson(const char *format, ...) VEK_PRINTF(1, 2);

/* The tree of the file at the plain path filename, read whole (vekReadFileAsString) and parsed
 * with vekJsonParse (text after the first value is ignored). Owned by the caller (vekDestroyJson).
 * A text that does not parse is fatal: "JSON Error before: [%s]\n" with the text from the error
 * position to its end, then the cause where it is known: "nesting deeper than 1000"
 * (VEK_JSON_MAX_DEPTH), or "NUL byte inside a JSON string" for a key or string that a NUL byte of
 * the file cuts short; the text is then cut ("...]") where the message would not hold the cause.
 * A parse that runs out of memory is "Cannot allocate memory space". */
VEK_API vekJson *vekReadJsonExternalLibStruct(const char *filename);

/* The text parsed and converted to a new dictionary; a text that does not parse is fatal as in
 * vekReadJsonExternalLibStruct, reported under vekDictFromJsonString. */
VEK_API vekDict *vekDictFromJsonString(const char *json_str);

/* A new dictionary of the members of the object json, in document order, each under a string key
 * copied from the member's key: false/true as a bool, null as a null pointer, an integer as a long
 * (from int_val, so only values in the int range come across exactly), a real as a double, a string
 * as a string, an object as a nested dictionary; an array by its first element: an integer, a real
 * (or null) or a string gives a vekIntArray, vekDblArray or vekStrArray, a first element that is itself an
 * array whose first element is an integer, a real or a string gives a vekIntMatrix, a float
 * vekMatrix or a vekStrMatrix; an empty array is an empty vekIntArray and rows without elements an
 * integer matrix without columns; any other array is left out. Every value but a nested object is
 * read with the typed reads below with the member's key as the path, so their rules (one kind per
 * array, regular matrices, a key holding ':' walked as a path, the first of several keys that
 * differ only in letter case) and their errors apply. A null json is fatal ("Json is NULL").
 * The dictionary does not own its arrays, matrices and nested dictionaries (owns_elements is
 * false): to release everything, set owns_elements in it and in every nested dictionary before
 * vekDestroyDict, or release the values one by one. */
VEK_API vekDict *vekJsonToDict(const vekJson *json);

/* Writes the dictionary as JSON text at the printf-style path, in insertion order: "{", the entries
 * ("key": value, separated by ","), each on its own line indented by one tab per level, then "}"
 * and a newline; nested dictionaries are written the same way one level deeper, a null nested
 * dictionary as null. Keys and values are written as vekKeyAsQuoteAndValToString gives them. The
 * whole text is built before the file is opened, so a value that cannot be written leaves no
 * file. Fatal: "Cannot open file: \"%s\": %s" and "Cannot write file %s: %s" (under vekWriteJson,
 * with the system's reason after the path),
 * and the type errors of vekKeyAsQuoteAndValToString. A null dictionary is written as an empty
 * one. */
VEK_API void vekWriteJson(const vekDict *dict, const char *format, ...) VEK_PRINTF(2, 3);
/* The same text without line breaks and tabs inside: {"a": 1,"b": {"c": "x"}} and a newline. */
VEK_API void vekWriteJsonMinified(const vekDict *dict, const char *format, ...) VEK_PRINTF(2, 3);

/* Sets *key_str and *val_str to new texts (free()) of a dictionary key and value as the writer
 * writes them, each a JSON text. Keys are always JSON strings: a bool (or untyped) key "true" or
 * "false" by its low byte, a char key its character, a string key its text, long, unsigned long
 * and double keys "%ld", "%lu", "%lf", all between double quotes. Values: true or false; a char
 * as a one-character string; a string between double quotes; "%ld"; "%lu"; a double as "%lf",
 * null when it is not finite; int, double and string arrays as "[a, b]" (doubles "%.10lf"), int,
 * float and string matrices as "[[a, b], [c, d]]" (floats "%f"), non-finite elements as null and a
 * null array or matrix as null. A double or float whose text in its format would not read back
 * as the same value is written as the shortest text that does, with a fraction digit (1e-7 as
 * "1.0e-07", 1/3 as "0.3333333333333333"), so that every finite value survives the round trip; a pointer as "%p" between double quotes, null when null. Strings
 * are escaped as vekJsonPrint escapes them. Fatal: a key of another type ("Invalid Type for Key")
 * and a value of another type, a dictionary included ("Invalid Type for Val"), both reported under
 * vekKeyValToString. */
VEK_API void vekKeyAsQuoteAndValToString(char **key_str, char **val_str, vekGVal key, vekGVal val);

/* New empty object (vekCreateJsonRoot, vekCreateJDict) or array node, owned by the caller
 * (vekDestroyJson) until it is added to a document. */
VEK_API vekJson *vekCreateJsonRoot(void);
VEK_API vekJson *vekCreateJDict(void);
VEK_API vekJson *vekCreateJArray(void);

/* A deep copy of the node (its siblings excluded), owned by the caller; null for null. */
VEK_API vekJson *vekCopyJson(const vekJson *json);

/* vekJsonPrint of the node: formatted text released with the engine's release function (free()
 * with the default hooks); null for a null node or when printing fails. */
VEK_API char *vekCopyJsonAsString(const vekJson *json);

/* Prints the formatted (vekJsonPrint) or compact (vekJsonPrintUnformatted) text of the node and a
 * newline on standard output; nothing when the node is null or printing fails. */
VEK_API void vekPrintJson(const vekJson *json);
VEK_API void vekPrintJsonMinified(const vekJson *json);

/* vekJsonDelete of *json (with the siblings that follow it), then *json = NULL. A null address or
 * pointer is ignored. */
VEK_API void vekDestroyJson(vekJson **json);

/* True when the object json has a direct member with the key (letter case ignored; key is not
 * split into a path); false for a null json. */
VEK_API bool vekJsonContainKey(const char *key, const vekJson *json);

/* ---- Typed reads ----
 * A member of the wrong kind is a fatal error of the getter ("The key \"%s\" is not an Integer
 * value", ...), naming the key path that was passed. */

/* The member node itself, still part of the document. */
VEK_API vekJson *vekGetJNodeReference(const vekJson *json, const char *keys);
/* A deep copy of the member, owned by the caller (vekDestroyJson). */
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
/* An object member itself (Reference), or a deep copy of it owned by the caller. A member that is
 * not an object is fatal under vekGetJDictReference: "The key \"%s\" is not a Dictionary". */
VEK_API vekJson *vekGetJDictReference(const vekJson *json, const char *keys);
VEK_API vekJson *vekGetJDict(const vekJson *json, const char *keys);
/* New typed arrays of the members' elements, which must all be integers (with integral values),
 * all reals, or all strings; a null among reals is NaN (the writer writes NaN and the infinities
 * as null). Released with vekDestroyIntArray, vekDestroyDblArray or vekDestroyStrArray. Each
 * string gets a buffer of at least VEK_STR_ARRAY_ELEM_SIZE bytes. */
VEK_API vekIntArray *vekGetJIntArray(const vekJson *json, const char *keys);
VEK_API vekDblArray *vekGetJDblArray(const vekJson *json, const char *keys);
VEK_API vekStrArray *vekGetJStrArray(const vekJson *json, const char *keys);
/* New matrices (rows by columns, row-major) of a member that is an array of rows, each an array of
 * the same length whose elements all have the kind: integers with integral values (vekIntMatrix,
 * vekDestroyIntMatrix), reals narrowed to float, null as NaN (vekMatrix, vekDestroyMatrix) or strings
 * (vekStrMatrix of exact-length copies, vekDestroyStrMatrix). An empty array is a matrix of no
 * rows and no columns. */
VEK_API vekIntMatrix *vekGetJIntMatrix(const vekJson *json, const char *keys);
VEK_API vekMatrix *vekGetJDblMatrix(const vekJson *json, const char *keys);
VEK_API vekStrMatrix *vekGetJStrMatrix(const vekJson *json, const char *keys);

/* True when every element of the array node has int_val equal to dbl_val. Prints one line
 * "(int != dbl) = True|False" per element examined and, at the first element that differs,
 * "int != dbl" before returning false. */
VEK_API bool vekIsJIntArray(const vekJson *jarray);

/* Element count of jarray after checking that it is an array whose elements all have kind
 * jtype; keys is the path named in the fatal errors. */
VEK_API long _vekCountJNumElems(const vekJson *jarray, const char *keys, int jtype);

/* Row and column counts (*nrows, *ncols) of jmatrix after checking that it is an array of arrays
 * of the same length whose elements all have kind jtype; an empty array has 0 rows and 0 columns.
 * keys is the path named in the fatal errors. */
VEK_API void _vekCountJNumRowsAndCols(const vekJson *jmatrix, const char *keys, int jtype, int *nrows,
                                      int *ncols);

/* ---- Node builders ----
 * New nodes owned by the caller (vekDestroyJson) until they are added to a document. */

/* A node with every field zero (kind VEK_JSON_FALSE). */
VEK_API vekJson *vekCreateJNode(void);
/* VEK_JSON_TRUE for 1, VEK_JSON_FALSE for 0, int_val and dbl_val the value; any other value is fatal:
 * "Invalid Boolean value: %d... Try 0 or 1". */
VEK_API vekJson *vekCreateJBool(unsigned int val);
VEK_API vekJson *vekCreateJNull(void);
/* VEK_JSON_INT node; int_val and dbl_val the value. */
VEK_API vekJson *vekCreateJInt(int val);
/* VEK_JSON_REAL node; dbl_val the value, int_val its truncation. */
VEK_API vekJson *vekCreateJDouble(double val);
/* VEK_JSON_STRING node holding a copy of val (no text for a null val). */
VEK_API vekJson *vekCreateJString(const char *val);
/* Arrays of vekCreateJInt, vekCreateJDouble (of the floats) or vekCreateJString nodes, in order. */
VEK_API vekJson *vekCreateJIntArray(const vekIntArray *arr);
VEK_API vekJson *vekCreateJFloatArray(const vekFloatArray *arr);
VEK_API vekJson *vekCreateJStringArray(const vekStrArray *arr);
/* Matrix nodes: an array of nrows rows, each an array of the ncols values of its row (integer, real
 * or string nodes); a matrix without rows is an empty array. */
VEK_API vekJson *vekCreateJIntMatrix(const vekIntMatrix *mat);
VEK_API vekJson *vekCreateJFloatMatrix(const vekMatrix *mat);
VEK_API vekJson *vekCreateJStrMatrix(const vekStrMatrix *mat);

/* Reshapes the free-standing array node *jarray of nrows * ncols elements (nrows, ncols >= 1) into
 * a matrix: a new array node replaces *jarray (taking over its key) and holds nrows rows; the old
 * node becomes the first row and keeps the first ncols elements, each further ncols elements move
 * into a new row node. Fatal: a null node ("Json Array Node is NULL"), a node that is not an array
 * ("Json Node considered is not an Array (type != VEK_JSON_ARRAY)"), and counts that do not match
 * the array ("Cannot reshape an array of %ld elements into %d rows and %d columns"). */
VEK_API void vekConvertJArrayToJMatrixInPlace(vekJson **jarray, int nrows, int ncols);

/* ---- Writes into documents ----
 * The last key of the path names the member written. When the object reached by the path already
 * has a member with that key (letter case ignored), the new node takes its place in the member
 * order and the old member is freed; otherwise the node is appended. The node's key becomes the
 * last key. */

/* Inserts jnode itself, which the document then owns. A null jnode prints the warning "Input JNode
 * is NULL... Nothing to Do" and changes nothing. */
VEK_API void vekAddJNodeReferenceToJson(vekJson *json, const char *keys, vekJson *jnode);
/* Inserts a deep copy of jnode; the caller keeps jnode. */
VEK_API void vekAddJNodeToJson(vekJson *json, const char *keys, const vekJson *jnode);
/* The same for an object node. */
VEK_API void vekAddJDictReferenceToJson(vekJson *json, const char *keys, vekJson *jdict);
VEK_API void vekAddJDictToJson(vekJson *json, const char *keys, const vekJson *jdict);
/* Insert a node made by the matching builder above. vekAddBoolToJson refuses a value other than 0 or
 * 1 under its own name. The arrays and matrices are copied. */
VEK_API void vekAddBoolToJson(vekJson *json, const char *keys, unsigned int val);
VEK_API void vekAddNullToJson(vekJson *json, const char *keys);
VEK_API void vekAddIntToJson(vekJson *json, const char *keys, int val);
VEK_API void vekAddDoubleToJson(vekJson *json, const char *keys, double val);
VEK_API void vekAddStringToJson(vekJson *json, const char *keys, const char *val);
VEK_API void vekAddIntArrayToJson(vekJson *json, const char *keys, const vekIntArray *arr);
VEK_API void vekAddFloatArrayToJson(vekJson *json, const char *keys, const vekFloatArray *arr);
VEK_API void vekAddStringArrayToJson(vekJson *json, const char *keys, const vekStrArray *arr);
VEK_API void vekAddIntMatrixToJson(vekJson *json, const char *keys, const vekIntMatrix *mat);
VEK_API void vekAddDoubleMatrixToJson(vekJson *json, const char *keys, const vekMatrix *mat);
VEK_API void vekAddStrMatrixToJson(vekJson *json, const char *keys, const vekStrMatrix *mat);

/* Append a vekCreateJInt, vekCreateJDouble or vekCreateJString node as the last element of the
 * array node jarray and return the new element (owned by the array). Fatal: a null jarray ("Json
 * Array Node is NULL") or one that is not an array ("Json Node considered is not an Array (type !=
 * VEK_JSON_ARRAY)"), reported under the function called. */
VEK_API vekJson *vekAddIntToJArrayNode(vekJson *jarray, int val);
VEK_API vekJson *vekAddDoubleToJArrayNode(vekJson *jarray, double val);
VEK_API vekJson *vekAddStringToJArrayNode(vekJson *jarray, const char *val);
/* The same on the array member found with vekGetJNodeReference(json, keys). */
VEK_API vekJson *vekAddIntToJArray(vekJson *json, const char *keys, int val);
VEK_API vekJson *vekAddDoubleToJArray(vekJson *json, const char *keys, double val);
VEK_API vekJson *vekAddStringToJArray(vekJson *json, const char *keys, const char *val);

/* Unlinks the member at the key path and frees it. A missing last member is fatal: "The key does not
 * exists: \"%s\".\nFull keys: \"%s\"". */
VEK_API void vekDeleteJNode(vekJson *json, const char *keys);

VEK_END_DECLS

#endif
