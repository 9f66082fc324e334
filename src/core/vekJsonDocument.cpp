// JSON documents: typed reads and writes of members addressed by key paths, node builders for the
// library's arrays and matrices, and the bridge between documents, dictionaries and files. Built
// on the engine's public operations; only string escaping and the release function are shared
// with it through core/detail/json.hpp.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/detail/ascii.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/files.hpp"
#include "core/detail/format.hpp"
#include "core/detail/json.hpp"
#include "core/detail/json_index.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/strings.hpp"
#include "core/detail/text.hpp"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekJson.h"

namespace vek::detail {
namespace {

constexpr const char *kReadFunction = "vekGetJNode";
constexpr const char *kAddFunction = "vekAddJNodeReferenceToJson";
constexpr const char *kDeleteFunction = "vekDeleteJNode";
constexpr const char *kNoMemory = "Cannot allocate memory space";

int kindOf(const vekJson *node) { return node->type & 0xFF; }

// A node from the engine; its allocator failing is the library's memory error.
vekJson *made(vekJson *node, const char *function) {
    if (node == nullptr) vekError("%s", function, kNoMemory);
    return node;
}

// A node not yet handed to a document: freed if a fatal error is observed before it is.
using TreePtr = JsonPtr;

// The dictionaries made here hold arrays, matrices and dictionaries that nothing else owns.
using DictPtr = DeepDictPtr;

// Releases a value made for a dictionary unless it was handed over.
class ValueGuard {
  public:
    explicit ValueGuard(vekGVal val) : val_(val) {}
    ~ValueGuard() {
        if (val_.type == VEK_TYPE_DICT) destroyDeep(val_.dict_val);
        else vekFreeGVal(val_);
    }
    ValueGuard(const ValueGuard &) = delete;
    ValueGuard &operator=(const ValueGuard &) = delete;
    void release() { val_ = vekGVal{}; }

  private:
    vekGVal val_;
};

// ---- Key paths ----

// A key path "a:b:c" split into its keys while it is walked. The keys met so far are collected as
// "[a][b][c]" for the messages.
class KeyPath {
  public:
    KeyPath(const char *keys, const char *function)
        : keys_(keys != nullptr ? keys : ""), function_(function), len_(std::strlen(keys_)),
          full_(allocArray<char>(3 * len_ + 3, function)), key_(allocArray<char>(len_ + 1, function)) {}

    // Walks every key but the last from the document json and returns the object that holds, or is
    // to hold, the member named by the last key (key()); lookup(object, key) finds a member as
    // vekJsonGetObjectItem does.
    template <typename Lookup = decltype(&vekJsonGetObjectItem)>
    vekJson *walk(const vekJson *json, Lookup lookup = &vekJsonGetObjectItem) {
        if (json == nullptr) vekError("Json is NULL", function_);
        const vekJson *node = json;
        const char *start = keys_;
        for (const char *colon = std::strchr(start, ':'); colon != nullptr; colon = std::strchr(start, ':')) {
            take(start, static_cast<std::size_t>(colon - start));
            const vekJson *member = lookup(node, key());
            if (member == nullptr) missing();
            if (kindOf(member) != VEK_JSON_DICT) {
                vekError("Intermediate key: \"%s\" is not a Dictionary.\nFull keys: \"%s\"", function_, key(),
                         full());
            }
            node = member;
            start = colon + 1;
        }
        take(start, std::strlen(start));
        return const_cast<vekJson *>(node);
    }

    const char *key() const { return key_.get(); }
    const char *full() const { return full_.get(); }

    [[noreturn]] void missing() const {
        vekError("Invalid key: \"%s\".\nFull keys: \"%s\"", function_, key(), full());
    }

  private:
    void take(const char *start, std::size_t n) {
        std::memcpy(key_.get(), start, n);
        key_[n] = '\0';
        full_[full_len_++] = '[';
        std::memcpy(full_.get() + full_len_, start, n);
        full_len_ += n;
        full_[full_len_++] = ']';
        full_[full_len_] = '\0';
    }

    const char *keys_;
    const char *function_;
    std::size_t len_;
    Buffer<char> full_;
    Buffer<char> key_;
    std::size_t full_len_ = 0;
};

// The member at the key path; errors under vekGetJNode.
template <typename Lookup = decltype(&vekJsonGetObjectItem)>
vekJson *memberAt(const vekJson *json, const char *keys, Lookup lookup = &vekJsonGetObjectItem) {
    KeyPath path(keys, kReadFunction);
    const vekJson *parent = path.walk(json, lookup);
    const vekJson *member = lookup(parent, path.key());
    if (member == nullptr) path.missing();
    return const_cast<vekJson *>(member);
}

// Member lookups of one conversion: an object is indexed the first time one of its members is
// looked up, and small ones are walked.
class MemberLookup {
  public:
    explicit MemberLookup(const char *function) : function_(function) {}
    MemberLookup(const MemberLookup &) = delete;
    MemberLookup &operator=(const MemberLookup &) = delete;

    const vekJson *operator()(const vekJson *object, const char *key) {
        if (key == nullptr || object == nullptr) return vekJsonGetObjectItem(object, key);
        auto at = indexes_.find(object);
        if (at == indexes_.end()) {
            if (vekJsonGetArraySize(object) <= kWalked) return vekJsonGetObjectItem(object, key);
            at = indexes_.try_emplace(object, object, function_).first;
        }
        return at->second.find(key);
    }

  private:
    static constexpr int kWalked = 8;
    const char *function_;
    std::unordered_map<const vekJson *, MemberIndex<>> indexes_;
};

vekJson *dictAt(const vekJson *json, const char *keys) {
    vekJson *member = memberAt(json, keys);
    if (kindOf(member) != VEK_JSON_DICT) {
        vekError("The key \"%s\" is not a Dictionary", "vekGetJDictReference", keys);
    }
    return member;
}

// An integer node whose value is not integral (an exponent made a fraction, or it left the int
// range) is refused by the integer arrays and matrices.
bool integral(const vekJson *node) {
    return std::fabs(static_cast<double>(node->int_val) - node->dbl_val) <= DBL_EPSILON;
}

const char *textOf(const vekJson *node) { return node->str_val != nullptr ? node->str_val : ""; }

// Whether an element belongs in an array or matrix of elements of kind jtype. A null is a real
// number, NaN: the writer writes NaN and the infinities so, and a real array holding them reads
// back instead of being refused; arrays without null keep their kinds.
bool ofKind(const vekJson *e, int jtype) {
    const int kind = kindOf(e);
    return kind == jtype || (jtype == VEK_JSON_REAL && kind == VEK_JSON_NULL);
}

// The kind an array's first element gives it (a null first element makes it real); an empty
// array reads as an integer one.
int elementKind(const vekJson *first) {
    if (first == nullptr) return VEK_JSON_INT;
    const int kind = kindOf(first);
    return kind == VEK_JSON_NULL ? VEK_JSON_REAL : kind;
}

double realOf(const vekJson *e) { return kindOf(e) == VEK_JSON_NULL ? std::nan("") : e->dbl_val; }

// Reads a checked matrix member into a new matrix record, element (r, c) from row r's c-th node;
// integer matrices refuse elements that are not integral.
template <typename Mat, typename Store>
Mat *readMatrix(const vekJson *member, const char *keys, int jtype, Mat *(*create)(int, int), Store store) {
    int nrows = 0, ncols = 0;
    _vekCountJNumRowsAndCols(member, keys, jtype, &nrows, &ncols);
    if (jtype == VEK_JSON_INT) {
        for (const vekJson *row = member->first_child; row != nullptr; row = row->next) {
            for (const vekJson *e = row->first_child; e != nullptr; e = e->next) {
                if (!integral(e)) {
                    vekError("Invalid elements (non-integers) in the matrix with key: \"%s\"", "vekGetJIntMatrix",
                             keys);
                }
            }
        }
    }
    Mat *M = create(ncols, nrows);
    long i = 0;
    for (const vekJson *row = member->first_child; row != nullptr; row = row->next) {
        for (const vekJson *e = row->first_child; e != nullptr; e = e->next) store(M, i++, e);
    }
    return M;
}

vekStrMatrix *createStrMatrixWithoutCells(int ncols, int nrows) {
    vekStrMatrix *M = createMatrix<vekStrMatrix>(ncols, nrows, "vekGetJStrMatrix", false);
    M->val = allocArray<char *>(countOf(M->n), "vekGetJStrMatrix");
    return M;
}

// ---- Typed reads of a member found by the key path `keys` (named in messages) ----

bool boolOf(const vekJson *member, const char *keys) {
    const int kind = kindOf(member);
    if (kind != VEK_JSON_TRUE && kind != VEK_JSON_FALSE) {
        vekError("The key \"%s\" is not a Boolean value", "vekGetJBool", keys);
    }
    return kind == VEK_JSON_TRUE;
}

void *nullOf(const vekJson *member, const char *keys) {
    if (kindOf(member) != VEK_JSON_NULL) {
        vekError("The key \"%s\" is not a Null value", "vekGetJNull", keys);
    }
    return nullptr;
}

int intOf(const vekJson *member, const char *keys) {
    if (kindOf(member) != VEK_JSON_INT) {
        vekError("The key \"%s\" is not an Integer value", "vekGetJInt", keys);
    }
    // The parser keeps the nearest int of a number beyond the range; read as a count or a size, that
    // would be a different value from the one written (2147483648 would become 2147483647).
    if (!(member->dbl_val >= static_cast<double>(INT_MIN) && member->dbl_val <= static_cast<double>(INT_MAX))) {
        vekError("The value %.17g of key \"%s\" is outside the int range", "vekGetJInt", member->dbl_val, keys);
    }
    return member->int_val;
}

double doubleOf(const vekJson *member, const char *keys) {
    if (kindOf(member) != VEK_JSON_REAL) {
        vekError("The key \"%s\" is not a Double value", "vekGetJDouble", keys);
    }
    return member->dbl_val;
}

char *stringOf(const vekJson *member, const char *keys) {
    if (kindOf(member) != VEK_JSON_STRING) {
        vekError("The key \"%s\" is not a String value", "vekGetJString", keys);
    }
    return copyString(textOf(member), "vekGetJString");
}

vekIntArray *intArrayOf(const vekJson *member, const char *keys) {
    const long n = _vekCountJNumElems(member, keys, VEK_JSON_INT);
    for (const vekJson *c = member->first_child; c != nullptr; c = c->next) {
        if (!integral(c)) {
            vekError("Invalid elements (non-integers) in the array with key: \"%s\"", "vekGetJIntArray", keys);
        }
    }
    vekIntArray *arr = vekCreateIntArray(n);
    long i = 0;
    for (const vekJson *c = member->first_child; c != nullptr; c = c->next) arr->val[i++] = c->int_val;
    return arr;
}

vekDblArray *dblArrayOf(const vekJson *member, const char *keys) {
    const long n = _vekCountJNumElems(member, keys, VEK_JSON_REAL);
    vekDblArray *arr = vekCreateDblArray(n);
    long i = 0;
    for (const vekJson *c = member->first_child; c != nullptr; c = c->next) arr->val[i++] = realOf(c);
    return arr;
}

vekStrArray *strArrayOf(const vekJson *member, const char *keys) {
    const long n = _vekCountJNumElems(member, keys, VEK_JSON_STRING);
    vekStrArray *arr = vekCreateStrArray(n);
    long i = 0;
    for (const vekJson *c = member->first_child; c != nullptr; c = c->next, i++) {
        storeInElement(&arr->val[i], VEK_STR_ARRAY_ELEM_SIZE, textOf(c), "vekGetJStrArray");
    }
    return arr;
}

vekIntMatrix *intMatrixOf(const vekJson *member, const char *keys) {
    return readMatrix(member, keys, VEK_JSON_INT, vekCreateIntMatrix, [](vekIntMatrix *M, long i, const vekJson *e) {
        M->val[i] = e->int_val;
    });
}

vekMatrix *dblMatrixOf(const vekJson *member, const char *keys) {
    return readMatrix(member, keys, VEK_JSON_REAL, vekCreateMatrix, [](vekMatrix *M, long i, const vekJson *e) {
        M->val[i] = static_cast<float>(realOf(e));
    });
}

vekStrMatrix *strMatrixOf(const vekJson *member, const char *keys) {
    return readMatrix(member, keys, VEK_JSON_STRING, createStrMatrixWithoutCells,
                      [](vekStrMatrix *M, long i, const vekJson *e) {
                          M->val[i] = copyString(textOf(e), "vekGetJStrMatrix");
                      });
}

// ---- Builders ----

// An array node of n elements, element i made by make(i).
template <typename Make>
vekJson *arrayNode(long n, Make make, const char *function) {
    TreePtr array(made(vekJsonCreateArray(), function));
    for (long i = 0; i < n; i++) vekJsonAddItemToArray(array.get(), make(i));
    return array.release();
}

// A matrix node of the record's rows: the values flattened in row order, then reshaped.
template <typename Mat, typename Make>
vekJson *matrixNode(const Mat *M, Make make, const char *function) {
    if (M->nrows > 0 && M->ncols == 0) {
        return arrayNode(M->nrows, [&](long) { return made(vekJsonCreateArray(), function); }, function);
    }
    vekJson *flat = arrayNode(static_cast<long>(M->n), make, function);
    if (M->nrows > 0) {
        TreePtr guard(flat);
        vekConvertJArrayToJMatrixInPlace(&flat, M->nrows, M->ncols);
        guard.release();
    }
    return flat;
}

// ---- Adding ----

void addReference(vekJson *json, const char *keys, vekJson *jnode) {
    if (json == nullptr) vekError("Json is NULL", kAddFunction);
    if (jnode == nullptr) {
        vekWarning("Input JNode is NULL... Nothing to Do", kAddFunction);
        return;
    }
    KeyPath path(keys, kAddFunction);
    vekJson *parent = path.walk(json);
    const vekJson *old = vekJsonGetObjectItem(parent, path.key());
    if (old == jnode) return; // already that member
    jnode->prev = jnode->next = nullptr;
    if (old != nullptr) {
        vekJsonReplaceItemInObject(parent, path.key(), jnode);
    } else {
        vekJsonAddItemToObject(parent, path.key(), jnode);
    }
    // The engine links nothing when it cannot copy the key.
    if (jnode->prev == nullptr && parent->first_child != jnode) vekError("%s", kAddFunction, kNoMemory);
}

// Hands a node just made to the document; it is freed if the document refuses it.
void adopt(vekJson *json, const char *keys, vekJson *fresh) {
    TreePtr node(fresh);
    addReference(json, keys, node.get());
    node.release();
}

void checkBool(unsigned int val, const char *function) {
    if (val > 1) vekError("Invalid Boolean value: %d... Try 0 or 1", function, static_cast<int>(val));
}

// Checked before the element is made, so that a refused append leaves nothing behind.
vekJson *checkedArray(vekJson *jarray, const char *function) {
    if (jarray == nullptr) vekError("Json Array Node is NULL", function);
    if (kindOf(jarray) != VEK_JSON_ARRAY) {
        vekError("Json Node considered is not an Array (type != VEK_JSON_ARRAY)", function);
    }
    return jarray;
}

vekJson *appendTo(vekJson *jarray, vekJson *item) {
    vekJsonAddItemToArray(jarray, item);
    return item;
}

// ---- Texts of dictionaries ----

// The text in JSON's double quotes with its escapes.
void addJsonString(Text &t, const char *text) {
    const std::size_t n = jsonStringSize(text);
    putJsonString(t.room(n), text);
    t.commit(n);
}

constexpr const char *kTextFunction = "vekKeyValToString";

// A real in the writer's format ("%lf", "%.10lf" for double arrays, "%f" for the float matrices)
// when that text reads back as the value (as the float, with asFloat); otherwise the shortest text
// that does, with a fraction digit so that it reads back as a real. JSON has no text for NaN and
// infinities: they are written as null, which arrays of numbers read back as NaN.
void addReal(Text &t, const char *format, double v, bool asFloat = false) {
    if (!std::isfinite(v)) {
        t.add("null", 4);
        return;
    }
    char text[400]; // "%lf" of the largest double: 309 digits and 7 more characters
    const int n = formatC(text, sizeof text, format, v);
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (len == 0 || len >= sizeof text || !jsonReadsBackAs(text, len, v, asFloat)) {
        len = jsonShortestNumber(text, sizeof text, v, asFloat);
    }
    t.add(text, len);
}

void addChar(Text &t, char c) {
    const char text[2] = {c, '\0'};
    addJsonString(t, text);
}

// "[e, e]" of n elements written by element(t, i).
template <typename Element>
void addList(Text &t, long n, Element element) {
    t.add('[');
    for (long i = 0; i < n; i++) {
        if (i > 0) t.add(", ", 2);
        element(t, i);
    }
    t.add(']');
}

// "[[e, e], [e, e]]" of the matrix's elements written by element(t, value).
template <typename Mat, typename Element>
void addMatrix(Text &t, const Mat *M, Element element) {
    addList(t, M->nrows, [&](Text &row, long r) {
        addList(row, M->ncols, [&](Text &cell, long c) { element(cell, M->val[M->tbrow[r] + c]); });
    });
}

void addKey(Text &t, const vekGVal &key) {
    switch (key.type) {
    case VEK_TYPE_UNTYPED:
    case VEK_TYPE_BOOL: t.add(key.uchar_val != 0 ? "\"true\"" : "\"false\""); break;
    case VEK_TYPE_CHAR: addChar(t, key.char_val); break;
    case VEK_TYPE_UCHAR: addChar(t, static_cast<char>(key.uchar_val)); break;
    case VEK_TYPE_STRING: addJsonString(t, key.str_val); break;
    case VEK_TYPE_LONG: t.addf("\"%ld\"", key.long_val); break;
    case VEK_TYPE_ULONG: t.addf("\"%lu\"", key.ulong_val); break;
    case VEK_TYPE_DOUBLE: t.addf("\"%lf\"", key.dbl_val); break;
    default: vekError("Invalid Type for Key", kTextFunction);
    }
}

void addValue(Text &t, const vekGVal &val) {
    switch (val.type) {
    case VEK_TYPE_UNTYPED:
    case VEK_TYPE_BOOL: t.add(val.uchar_val != 0 ? "true" : "false"); break;
    case VEK_TYPE_CHAR: addChar(t, val.char_val); break;
    case VEK_TYPE_UCHAR: addChar(t, static_cast<char>(val.uchar_val)); break;
    case VEK_TYPE_STRING: addJsonString(t, val.str_val); break;
    case VEK_TYPE_LONG: t.addf("%ld", val.long_val); break;
    case VEK_TYPE_ULONG: t.addf("%lu", val.ulong_val); break;
    case VEK_TYPE_DOUBLE: addReal(t, "%lf", val.dbl_val); break;
    case VEK_TYPE_INT_ARRAY:
        if (val.int_array_val == nullptr) t.add("null");
        else t.addOwned(vekIntArrayAsString(val.int_array_val));
        break;
    case VEK_TYPE_DBL_ARRAY:
        if (val.dbl_array_val == nullptr) {
            t.add("null");
        } else {
            const double *v = val.dbl_array_val->val;
            addList(t, val.dbl_array_val->n, [v](Text &e, long i) { addReal(e, "%.10lf", v[i]); });
        }
        break;
    case VEK_TYPE_STR_ARRAY:
        if (val.str_array_val == nullptr) {
            t.add("null");
        } else {
            char *const *v = val.str_array_val->val;
            addList(t, val.str_array_val->n, [v](Text &e, long i) { addJsonString(e, v[i]); });
        }
        break;
    case VEK_TYPE_INT_MATRIX:
        if (val.int_matrix_val == nullptr) t.add("null");
        else t.addOwned(vekIntMatrixAsString(val.int_matrix_val));
        break;
    case VEK_TYPE_MATRIX:
        if (val.dbl_matrix_val == nullptr) t.add("null");
        else addMatrix(t, val.dbl_matrix_val, [](Text &e, float v) { addReal(e, "%f", static_cast<double>(v), true); });
        break;
    case VEK_TYPE_STR_MATRIX:
        if (val.str_matrix_val == nullptr) t.add("null");
        else addMatrix(t, val.str_matrix_val, [](Text &e, const char *v) { addJsonString(e, v); });
        break;
    case VEK_TYPE_PTR:
        if (val.ptr_val == nullptr) t.add("null");
        else t.addf("\"%p\"", val.ptr_val);
        break;
    default: vekError("Invalid Type for Val", kTextFunction);
    }
}

// The writer's layout: entries on lines of their own (n_lines newlines before each) indented by
// depth tabs; negative counts write neither.
void addDict(Text &t, const vekDict *dict, int depth, int n_lines) {
    t.add('{');
    bool first = true;
    for (vekKeyVal kv = vekDictFirst(dict); vekDictValidKey(kv); kv = vekDictNext(dict, kv)) {
        if (!first) t.add(',');
        first = false;
        t.repeat('\n', n_lines);
        t.repeat('\t', depth);
        addKey(t, kv.key);
        t.add(": ", 2);
        if (kv.val.type != VEK_TYPE_DICT) {
            addValue(t, kv.val);
        } else if (kv.val.dict_val == nullptr) {
            t.add("null", 4);
        } else {
            addDict(t, kv.val.dict_val, depth + 1, n_lines);
        }
    }
    t.repeat('\n', n_lines);
    if (depth > 1) t.repeat('\t', depth - 1);
    t.add('}');
}

// The text is complete before the file is opened, so a value that cannot be written leaves no file.
void writeDict(const vekDict *dict, const char *path, int depth, int n_lines) {
    constexpr const char *function = "vekWriteJson";
    Text text(function);
    addDict(text, dict, depth, n_lines);
    text.add('\n');
    vek::detail::OutputFile fp(path);
    if (!fp) vekError("Cannot open file: \"%s\": %s", function, path, vek::detail::systemReason(fp.error()));
    const bool written = std::fwrite(text.data(), 1, text.size(), fp.get()) == text.size();
    vek::detail::commitWritten(fp, written, path, function);
}

// ---- Dictionary bridge ----

// The value of one member; false for an array the dictionary has no type for. Every value but a
// nested object is read as the typed reads read it with the member's key as the path: the member
// that path finds (the first with the key, letter case ignored, or one deeper for a key with a
// ':'), whose kind must be this member's.
bool memberValue(const vekJson *json, const vekJson *member, MemberLookup &lookup, vekGVal *val) {
    const char *keys = member->key != nullptr ? member->key : "";
    // Looked up only for a value that is read: a member skipped (an array of a kind the dictionary
    // does not hold) is never walked as a path.
    const auto found = [&]() -> const vekJson * {
        const vekJson *first = std::strchr(keys, ':') == nullptr ? lookup(json, keys) : nullptr;
        return first != nullptr ? first : memberAt(json, keys, std::ref(lookup));
    };
    switch (kindOf(member)) {
    case VEK_JSON_FALSE:
    case VEK_JSON_TRUE: *val = vekInitBoolGVal(boolOf(found(), keys)); return true;
    case VEK_JSON_NULL: *val = vekInitPtrGVal(nullOf(found(), keys)); return true;
    case VEK_JSON_INT: *val = vekInitLongGVal(intOf(found(), keys)); return true;
    case VEK_JSON_REAL: *val = vekInitDblGVal(doubleOf(found(), keys)); return true;
    case VEK_JSON_STRING:
        val->type = VEK_TYPE_STRING;
        val->str_val = stringOf(found(), keys);
        return true;
    case VEK_JSON_DICT: *val = vekInitDictGVal(vekJsonToDict(member)); return true;
    case VEK_JSON_ARRAY: break;
    default: return false;
    }
    // Arrays by the kind of their first element, matrices by that of their first row's first
    // element. Model files write empty lists, which come back as empty integer arrays (and rows
    // without elements as an integer matrix without columns).
    const vekJson *first = member->first_child;
    switch (elementKind(first)) {
    case VEK_JSON_INT: *val = vekInitIntArrayGVal(intArrayOf(found(), keys)); return true;
    case VEK_JSON_REAL: *val = vekInitDblArrayGVal(dblArrayOf(found(), keys)); return true;
    case VEK_JSON_STRING: *val = vekInitStrArrayGVal(strArrayOf(found(), keys)); return true;
    case VEK_JSON_ARRAY: break;
    default: return false;
    }
    switch (elementKind(first->first_child)) {
    case VEK_JSON_INT: *val = vekInitIntMatrixGVal(intMatrixOf(found(), keys)); return true;
    case VEK_JSON_REAL: *val = vekInitDblMatrixGVal(dblMatrixOf(found(), keys)); return true;
    case VEK_JSON_STRING: *val = vekInitStrMatrixGVal(strMatrixOf(found(), keys)); return true;
    default: return false;
    }
}

// The value stored under the key in dict (no nested lookup), or an untyped value.
vekGVal storedValue(const vekDict *dict, const char *key, std::size_t len) {
    Buffer<char> part(copyString(key, len, "vekJsonToDict"));
    std::size_t index = 0;
    vekGVal probe{};
    probe.type = VEK_TYPE_STRING;
    probe.str_val = part.release(); // consumed by the lookup
    return vekDictContainGKey(probe, dict, &index) ? dict->buckets[index].val : vekGVal{};
}

// Inserts under a copy of key. The dictionary frees only the strings it replaces; the values that
// this insertion replaces (the one under the key, or one on the way that a nested key "a:b" turns
// into a new level) would be lost, so they are freed here, after the insertion, and repeated
// members leak nothing.
void insertMember(vekDict *dict, const char *key, vekGVal val) {
    vekGVal old{};
    const char *rest = key;
    for (const vekDict *level = dict; rest != nullptr;) {
        const char *colon = std::strchr(rest, ':');
        const std::size_t len = colon != nullptr ? static_cast<std::size_t>(colon - rest) : std::strlen(rest);
        const vekGVal stored = storedValue(level, rest, len);
        if (colon != nullptr && stored.type == VEK_TYPE_DICT && stored.dict_val != nullptr) {
            level = stored.dict_val;
            rest = colon + 1;
        } else {
            old = stored;
            break;
        }
    }
    vekInsertKeyValIntoDict(vekInitStrGVal(key), val, dict);
    if (old.type == VEK_TYPE_DICT) {
        destroyDeep(old.dict_val);
    } else if (old.type != VEK_TYPE_STRING) {
        vekFreeGVal(old);
    }
}

} // namespace

vekJson *parsedJson(const char *text, std::size_t length, const char *function) {
    const JsonParsed p = jsonParse(text);
    if (p.tree != nullptr) return p.tree;
    if (p.noMemory) vekError("%s", function, kNoMemory);
    const char *at = p.errorAt != nullptr ? p.errorAt : "";
    char cause[64] = "";
    if (p.tooDeep) {
        std::snprintf(cause, sizeof cause, "nesting deeper than %d", VEK_JSON_MAX_DEPTH);
    } else if (p.endInString && text != nullptr && at < text + length) {
        std::snprintf(cause, sizeof cause, "NUL byte inside a JSON string");
    }
    if (cause[0] == '\0') vekError("JSON Error before: [%s]\n", function, at);
    // The text from the error on, cut short where the message would not hold the cause after it.
    constexpr std::size_t kFrame = sizeof "JSON Error before: [...]\n" - 1;
    const std::size_t room = VEK_STR_DEFAULT_SIZE - 1 - kFrame - std::strlen(cause);
    const std::size_t shown = strnlen(at, room + 1);
    const bool cut = shown > room;
    vekError("JSON Error before: [%.*s%s]\n%s", function, static_cast<int>(cut ? room : shown), at, cut ? "..." : "",
             cause);
}

vekJson *readJsonFile(const char *path, const char *function) {
    requireArg(path, "Pathname", function);
    std::size_t size = 0;
    Buffer<char> text(readFileText(path, &size));
    return parsedJson(text.get(), size, function);
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// ---- Whole documents ----

vekDict *vekReadJson(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadJson", format);
    TreePtr tree(vekReadJsonExternalLibStruct(path.c_str()));
    return vekJsonToDict(tree.get());
}

vekJson *vekReadJsonExternalLibStruct(const char *filename) {
    return readJsonFile(filename, "vekReadJsonExternalLibStruct");
}

vekDict *vekDictFromJsonString(const char *json_str) {
    TreePtr tree(parsedJson(json_str, json_str != nullptr ? std::strlen(json_str) : 0, "vekDictFromJsonString"));
    return vekJsonToDict(tree.get());
}

vekDict *vekJsonToDict(const vekJson *json) {
    if (json == nullptr) vekError("Json is NULL", "vekJsonToDict");
    DictPtr dict(vekCreateDict());
    // An object of more members than that is given a dictionary of its size: a dictionary grows
    // only once every bucket is taken, and its last keys before that each cost a probe sequence
    // nearly as long as the table.
    if (const int members = vekJsonGetArraySize(json); static_cast<std::size_t>(members) > dict->capacity) {
        dict.reset(vekCreateDictWithApproxSize(members));
    }
    MemberLookup lookup("vekJsonToDict");
    for (const vekJson *member = json->first_child; member != nullptr; member = member->next) {
        vekGVal val{};
        if (!memberValue(json, member, lookup, &val)) continue;
        ValueGuard guard(val); // until the dictionary holds it
        insertMember(dict.get(), member->key, val);
        guard.release();
    }
    return dict.release();
}

void vekWriteJson(const vekDict *dict, const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteJson", format);
    writeDict(dict, path.c_str(), 1, 1);
}

void vekWriteJsonMinified(const vekDict *dict, const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteJson", format);
    writeDict(dict, path.c_str(), -1000, -1000);
}

void vekKeyAsQuoteAndValToString(char **key_str, char **val_str, vekGVal key, vekGVal val) {
    Text k(kTextFunction);
    addKey(k, key);
    Text v(kTextFunction);
    addValue(v, val);
    *key_str = k.release();
    *val_str = v.release();
}

vekJson *vekCreateJsonRoot(void) { return made(vekJsonCreateObject(), "vekCreateJsonRoot"); }
vekJson *vekCreateJDict(void) { return made(vekJsonCreateObject(), "vekCreateJDict"); }
vekJson *vekCreateJArray(void) { return made(vekJsonCreateArray(), "vekCreateJArray"); }

vekJson *vekCopyJson(const vekJson *json) {
    if (json == nullptr) return nullptr;
    return made(vekJsonDuplicate(json, 1), "vekCopyJson");
}

char *vekCopyJsonAsString(const vekJson *json) { return vekJsonPrint(json); }

void vekPrintJson(const vekJson *json) {
    if (char *text = vekJsonPrint(json)) {
        std::printf("%s\n", text);
        jsonRelease(text);
    }
}

void vekPrintJsonMinified(const vekJson *json) {
    if (char *text = vekJsonPrintUnformatted(json)) {
        std::printf("%s\n", text);
        jsonRelease(text);
    }
}

void vekDestroyJson(vekJson **json) {
    if (json == nullptr || *json == nullptr) return;
    vekJsonDelete(*json);
    *json = nullptr;
}

bool vekJsonContainKey(const char *key, const vekJson *json) {
    return json != nullptr && vekJsonGetObjectItem(json, key) != nullptr;
}

// ---- Typed reads ----

vekJson *vekGetJNodeReference(const vekJson *json, const char *keys) { return memberAt(json, keys); }

vekJson *vekGetJNode(const vekJson *json, const char *keys) {
    return made(vekJsonDuplicate(memberAt(json, keys), 1), "vekGetJNode");
}

bool vekGetJBool(const vekJson *json, const char *keys) { return boolOf(memberAt(json, keys), keys); }
void *vekGetJNull(const vekJson *json, const char *keys) { return nullOf(memberAt(json, keys), keys); }
int vekGetJInt(const vekJson *json, const char *keys) { return intOf(memberAt(json, keys), keys); }
double vekGetJDouble(const vekJson *json, const char *keys) { return doubleOf(memberAt(json, keys), keys); }
char *vekGetJString(const vekJson *json, const char *keys) { return stringOf(memberAt(json, keys), keys); }

vekJson *vekGetJDictReference(const vekJson *json, const char *keys) { return dictAt(json, keys); }

vekJson *vekGetJDict(const vekJson *json, const char *keys) {
    return made(vekJsonDuplicate(dictAt(json, keys), 1), "vekGetJDict");
}

long _vekCountJNumElems(const vekJson *jarray, const char *keys, int jtype) {
    if (jarray == nullptr || kindOf(jarray) != VEK_JSON_ARRAY) {
        vekError("The key \"%s\" is not an Array", "_vekCountJNumElems", keys);
    }
    long n = 0;
    for (const vekJson *c = jarray->first_child; c != nullptr; c = c->next, n++) {
        if (!ofKind(c, jtype)) {
            vekError("Elements with different types in the array with key: \"%s\"", "_vekCountJNumElems", keys);
        }
    }
    return n;
}

void _vekCountJNumRowsAndCols(const vekJson *jmatrix, const char *keys, int jtype, int *nrows, int *ncols) {
    constexpr const char *function = "_vekCountJNumRowsAndCols";
    constexpr const char *rowFunction = "vekGet_vekCountJNumRowsAndColsJIntMatrix";
    if (jmatrix == nullptr || kindOf(jmatrix) != VEK_JSON_ARRAY) {
        vekError("The key \"%s\" is not an Array", function, keys);
    }
    int rows = 0, cols = 0;
    const vekJson *row = jmatrix->first_child;
    if (row != nullptr) {
        if (kindOf(row) != VEK_JSON_ARRAY) {
            vekError("Invalid elements (not sub-array) in the matrix with key: \"%s\"", rowFunction, keys);
        }
        for (const vekJson *e = row->first_child; e != nullptr; e = e->next, cols++) {
            if (!ofKind(e, jtype)) {
                vekError("Elements with different types in the matrix with key: \"%s\"", function, keys);
            }
        }
        for (rows = 1, row = row->next; row != nullptr; row = row->next, rows++) {
            if (kindOf(row) != VEK_JSON_ARRAY) {
                vekError("Invalid elements (not sub-array) in the matrix with the key: \"%s\"", rowFunction, keys);
            }
            int n = 0;
            for (const vekJson *e = row->first_child; e != nullptr; e = e->next, n++) {
                if (!ofKind(e, jtype)) vekError("Matrix with elements non-integers", function);
            }
            if (n != cols) {
                vekError("The integer matrix is not regular: Rows with different number of columns", function);
            }
        }
    }
    *nrows = rows;
    *ncols = cols;
}

vekIntArray *vekGetJIntArray(const vekJson *json, const char *keys) {
    return intArrayOf(memberAt(json, keys), keys);
}

vekDblArray *vekGetJDblArray(const vekJson *json, const char *keys) {
    return dblArrayOf(memberAt(json, keys), keys);
}

vekStrArray *vekGetJStrArray(const vekJson *json, const char *keys) {
    return strArrayOf(memberAt(json, keys), keys);
}

vekIntMatrix *vekGetJIntMatrix(const vekJson *json, const char *keys) {
    return intMatrixOf(memberAt(json, keys), keys);
}

vekMatrix *vekGetJDblMatrix(const vekJson *json, const char *keys) {
    return dblMatrixOf(memberAt(json, keys), keys);
}

vekStrMatrix *vekGetJStrMatrix(const vekJson *json, const char *keys) {
    return strMatrixOf(memberAt(json, keys), keys);
}

bool vekIsJIntArray(const vekJson *jarray) {
    for (const vekJson *c = jarray != nullptr ? jarray->first_child : nullptr; c != nullptr; c = c->next) {
        const bool differ = static_cast<double>(c->int_val) != c->dbl_val;
        printC(stdout, "(%d != %lf) = %s\n", c->int_val, c->dbl_val, differ ? "True" : "False");
        if (differ) {
            printC(stdout, "%d != %lf\n", c->int_val, c->dbl_val);
            return false;
        }
    }
    return true;
}

// ---- Node builders ----

vekJson *vekCreateJNode(void) { return made(vekJsonCreateFalse(), "vekCreateJNode"); }

vekJson *vekCreateJBool(unsigned int val) {
    checkBool(val, "vekCreateJBool");
    vekJson *node = made(vekJsonCreateBool(static_cast<int>(val)), "vekCreateJBool");
    node->int_val = static_cast<int>(val);
    node->dbl_val = val;
    return node;
}

vekJson *vekCreateJNull(void) { return made(vekJsonCreateNull(), "vekCreateJNull"); }

vekJson *vekCreateJInt(int val) {
    vekJson *node = made(vekJsonCreateNumber(val), "vekCreateJInt");
    node->type = VEK_JSON_INT;
    return node;
}

vekJson *vekCreateJDouble(double val) { return made(vekJsonCreateNumber(val), "vekCreateJDouble"); }

vekJson *vekCreateJString(const char *val) { return made(vekJsonCreateString(val), "vekCreateJString"); }

vekJson *vekCreateJIntArray(const vekIntArray *arr) {
    return arrayNode(arr->n, [arr](long i) { return vekCreateJInt(arr->val[i]); }, "vekCreateJIntArray");
}

vekJson *vekCreateJFloatArray(const vekFloatArray *arr) {
    return arrayNode(arr->n, [arr](long i) { return vekCreateJDouble(arr->val[i]); }, "vekCreateJFloatArray");
}

vekJson *vekCreateJStringArray(const vekStrArray *arr) {
    return arrayNode(arr->n, [arr](long i) { return vekCreateJString(arr->val[i]); }, "vekCreateJStringArray");
}

vekJson *vekCreateJIntMatrix(const vekIntMatrix *mat) {
    return matrixNode(mat, [mat](long i) { return vekCreateJInt(mat->val[i]); }, "vekCreateJIntMatrix");
}

vekJson *vekCreateJFloatMatrix(const vekMatrix *mat) {
    return matrixNode(mat, [mat](long i) { return vekCreateJDouble(mat->val[i]); }, "vekCreateJFloatMatrix");
}

vekJson *vekCreateJStrMatrix(const vekStrMatrix *mat) {
    return matrixNode(mat, [mat](long i) { return vekCreateJString(mat->val[i]); }, "vekCreateJStrMatrix");
}

void vekConvertJArrayToJMatrixInPlace(vekJson **jarray, int nrows, int ncols) {
    constexpr const char *function = "vekConvertJArrayToJMatrixInPlace";
    vekJson *old = checkedArray(jarray != nullptr ? *jarray : nullptr, function);
    const long count = vekJsonGetArraySize(old);
    if (nrows < 1 || ncols < 1 || count != static_cast<long>(nrows) * ncols) {
        vekError("Cannot reshape an array of %ld elements into %d rows and %d columns", function, count, nrows,
                 ncols);
    }
    vekJson *matrix = made(vekJsonCreateArray(), function);
    // The matrix takes the array's place: its key and its siblings.
    matrix->key = old->key;
    matrix->type |= old->type & VEK_JSON_CONST_KEY;
    matrix->prev = old->prev;
    matrix->next = old->next;
    if (matrix->prev != nullptr) matrix->prev->next = matrix;
    if (matrix->next != nullptr) matrix->next->prev = matrix;
    old->key = nullptr;
    old->type &= ~VEK_JSON_CONST_KEY;
    old->prev = old->next = nullptr;

    vekJson *elem = old->first_child;
    for (int r = 0; r < nrows; r++) {
        vekJson *row = r == 0 ? old : made(vekJsonCreateArray(), function);
        vekJson *last = elem;
        for (int c = 1; c < ncols; c++) last = last->next;
        row->first_child = elem;
        row->last_child = last;
        elem->prev = nullptr;
        elem = last->next;
        last->next = nullptr;
        vekJsonAddItemToArray(matrix, row);
    }
    *jarray = matrix;
}

// ---- Writes into documents ----

void vekAddJNodeReferenceToJson(vekJson *json, const char *keys, vekJson *jnode) { addReference(json, keys, jnode); }

void vekAddJNodeToJson(vekJson *json, const char *keys, const vekJson *jnode) {
    adopt(json, keys, jnode != nullptr ? made(vekJsonDuplicate(jnode, 1), "vekAddJNodeToJson") : nullptr);
}

void vekAddJDictReferenceToJson(vekJson *json, const char *keys, vekJson *jdict) { addReference(json, keys, jdict); }

void vekAddJDictToJson(vekJson *json, const char *keys, const vekJson *jdict) {
    adopt(json, keys, jdict != nullptr ? made(vekJsonDuplicate(jdict, 1), "vekAddJDictToJson") : nullptr);
}

void vekAddBoolToJson(vekJson *json, const char *keys, unsigned int val) {
    checkBool(val, "vekAddBoolToJson");
    adopt(json, keys, vekCreateJBool(val));
}

void vekAddNullToJson(vekJson *json, const char *keys) { adopt(json, keys, vekCreateJNull()); }
void vekAddIntToJson(vekJson *json, const char *keys, int val) { adopt(json, keys, vekCreateJInt(val)); }
void vekAddDoubleToJson(vekJson *json, const char *keys, double val) { adopt(json, keys, vekCreateJDouble(val)); }
void vekAddStringToJson(vekJson *json, const char *keys, const char *val) {
    adopt(json, keys, vekCreateJString(val));
}

void vekAddIntArrayToJson(vekJson *json, const char *keys, const vekIntArray *arr) {
    adopt(json, keys, vekCreateJIntArray(arr));
}
void vekAddFloatArrayToJson(vekJson *json, const char *keys, const vekFloatArray *arr) {
    adopt(json, keys, vekCreateJFloatArray(arr));
}
void vekAddStringArrayToJson(vekJson *json, const char *keys, const vekStrArray *arr) {
    adopt(json, keys, vekCreateJStringArray(arr));
}
void vekAddIntMatrixToJson(vekJson *json, const char *keys, const vekIntMatrix *mat) {
    adopt(json, keys, vekCreateJIntMatrix(mat));
}
void vekAddDoubleMatrixToJson(vekJson *json, const char *keys, const vekMatrix *mat) {
    adopt(json, keys, vekCreateJFloatMatrix(mat));
}
void vekAddStrMatrixToJson(vekJson *json, const char *keys, const vekStrMatrix *mat) {
    adopt(json, keys, vekCreateJStrMatrix(mat));
}

vekJson *vekAddIntToJArrayNode(vekJson *jarray, int val) {
    checkedArray(jarray, "vekAddIntToJArrayNode");
    return appendTo(jarray, vekCreateJInt(val));
}
vekJson *vekAddDoubleToJArrayNode(vekJson *jarray, double val) {
    checkedArray(jarray, "vekAddDoubleToJArrayNode");
    return appendTo(jarray, vekCreateJDouble(val));
}
vekJson *vekAddStringToJArrayNode(vekJson *jarray, const char *val) {
    checkedArray(jarray, "vekAddStringToJArrayNode");
    return appendTo(jarray, vekCreateJString(val));
}

vekJson *vekAddIntToJArray(vekJson *json, const char *keys, int val) {
    vekJson *jarray = checkedArray(vekGetJNodeReference(json, keys), "vekAddIntToJArray");
    return appendTo(jarray, vekCreateJInt(val));
}
vekJson *vekAddDoubleToJArray(vekJson *json, const char *keys, double val) {
    vekJson *jarray = checkedArray(vekGetJNodeReference(json, keys), "vekAddDoubleToJArray");
    return appendTo(jarray, vekCreateJDouble(val));
}
vekJson *vekAddStringToJArray(vekJson *json, const char *keys, const char *val) {
    vekJson *jarray = checkedArray(vekGetJNodeReference(json, keys), "vekAddStringToJArray");
    return appendTo(jarray, vekCreateJString(val));
}

void vekDeleteJNode(vekJson *json, const char *keys) {
    KeyPath path(keys, kDeleteFunction);
    vekJson *parent = path.walk(json);
    vekJson *member = vekJsonGetObjectItem(parent, path.key());
    if (member == nullptr) {
        vekError("The key does not exists: \"%s\".\nFull keys: \"%s\"", kDeleteFunction, path.key(), path.full());
    }
    vekJsonDeleteItemFromObject(parent, path.key());
}

} // extern "C"
