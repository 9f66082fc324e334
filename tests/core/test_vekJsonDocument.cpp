/*
 * Exercises the JSON layer from three sides: typed reads and edits of a parsed tree by key path,
 * the bridge that turns text, files or trees into dictionaries, and the writer that turns
 * dictionaries back into JSON text. Trees sit in Tree and dictionaries in Dict, so both are
 * released when a test ends, while arrays and matrices returned by the typed getters are destroyed
 * by hand. Refusals are read through fatalOf as "function: message", and the death tests look at
 * the real process exit. The round-trip tests join the sides: a dictionary is written, parsed,
 * converted back and compared with its source.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/detail/json.hpp"
#include "core/detail/json_index.hpp"
#include "core/file_helpers.hpp"
#include "core/json_helpers.hpp"
#include "vekJson.h"
#include "vek_test.hpp"

namespace json_document {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::PipeFeed;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::writeFile;
using namespace vek::test::json;

namespace {

// A dictionary made by the library together with everything it holds: owns_elements is set in it
// and in every nested dictionary, so that destruction releases keys, strings, arrays and matrices.
void markOwning(vekDict *d) {
    d->owns_elements = true;
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) {
        // A dictionary value can be a null pointer, as the entry "none" in
        // JsonWriter.EveryWrittenFileReadsBack is, so it is checked before the recursion goes into
        // it.
        if (kv.val.type == VEK_TYPE_DICT && kv.val.dict_val != nullptr) markOwning(kv.val.dict_val);
    }
}
// Turns a dictionary into the owner of its contents at the last moment, just before it is
// destroyed. A test can therefore insert arrays, matrices and nested dictionaries and forget them,
// but whatever it puts into a Dict must come from the library's creators and must not be destroyed
// a second time by the test.
struct DictDeleter {
    void operator()(vekDict *d) const {
        if (d != nullptr) markOwning(d);
        vekDestroyDict(&d);
    }
};
using Dict = std::unique_ptr<vekDict, DictDeleter>;

// Collects the keys in the order that vekDictFirst and vekDictNext visit them. The tests compare
// the result with lists in document order, so they also pin that a dictionary iterates in
// insertion order. It reads str_val without looking at the key's type, so it suits only
// dictionaries whose keys are strings.
std::vector<std::string> keysOf(const vekDict *d) {
    std::vector<std::string> out;
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) out.emplace_back(kv.key.str_val);
    return out;
}

// Walks in the same order as keysOf, so position i here describes the key at position i there.
// This lets a test state the expected types as one list.
std::vector<vekCDataType> typesOf(const vekDict *d) {
    std::vector<vekCDataType> out;
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) out.push_back(kv.val.type);
    return out;
}

// The stored value of a string key, which must have the type.
vekGVal valueOf(vekDict *d, const char *key, vekCDataType type) {
    // The key may be a path: "o:k" reaches k inside the nested dictionary o. Pointers in the
    // result still belong to the dictionary, so a test reads them while the Dict is alive and does
    // not free them.
    return vekGetGValFromDict(vekInitStrGVal(key), d, type);
}

// Copies val[0] to val[n - 1] into a vector so that two containers can be compared with ==. The
// element type is taken from the val pointer: an int array gives vector<int>, a double array
// vector<double>. Matrices work too, flattened row by row, which loses their shape. Text
// containers must go through strings() instead, since here their char pointers would be compared
// by address.
template <typename Arr>
auto elems(const Arr *a) {
    return std::vector<std::remove_cv_t<std::remove_pointer_t<decltype(a->val)>>>(a->val, a->val + a->n);
}

// Builds std::string copies, so that a comparison looks at the characters and not at the pointers.
std::vector<std::string> strings(char *const *val, long n) { return std::vector<std::string>(val, val + n); }

// Rows and columns as one comparable value. It has to be checked next to the elements, because a 2
// by 3 and a 3 by 2 matrix with the same six values have equal flattened contents.
struct MatrixShape {
    int nrows, ncols;
    bool operator==(const MatrixShape &o) const { return nrows == o.nrows && ncols == o.ncols; }
};
template <typename Mat>
MatrixShape shape(const Mat *M) {
    return {M->nrows, M->ncols};
}

} // namespace

namespace {

// One member for each kind of value, plus arrays that fail at different stages. A number's kind
// follows its spelling: 3 is an integer and 3.0 a real. "frac" is written 25e-1, with no decimal
// point, so it passes the check on kinds and is refused only when its value, 2.5, turns out not to
// be whole. "big" likewise has integer spelling but lies above INT_MAX.
const char *kDoc = R"({
    "a": {"b": 3, "s": "txt"}, "n": 3, "x": 3.0, "t": true, "f": false, "z": null,
    "ia": [1, 2, 3], "da": [1.0, 2.5], "sa": ["p", "q"], "mixed": [1, 2.5], "frac": [25e-1],
    "big": [3000000000], "empty": [], "notarr": 5
})";

} // namespace

// Reads each scalar kind through its getter, then pins the message of each refusal. The getters do
// not convert: the integer 3 is refused as a double and the real 3.0 as an integer, although the
// values are equal.
TEST(JsonTyped, ReadsScalarsByKeyPath) {
    Tree doc = parse(kDoc);
    ASSERT_TRUE(doc);
    EXPECT_EQ(vekGetJInt(doc.get(), "a:b"), 3);
    // Letter case is ignored at each step of the path, so "A:B" finds the member b of a.
    EXPECT_EQ(vekGetJInt(doc.get(), "A:B"), 3);
    EXPECT_EQ(vekGetJInt(doc.get(), "n"), 3);
    EXPECT_EQ(vekGetJDouble(doc.get(), "x"), 3.0);
    EXPECT_TRUE(vekGetJBool(doc.get(), "t"));
    EXPECT_FALSE(vekGetJBool(doc.get(), "f"));
    EXPECT_EQ(vekGetJNull(doc.get(), "z"), nullptr);
    // The getter hands out a string of its own, which the caller releases with std::free.
    char *s = vekGetJString(doc.get(), "a:s");
    EXPECT_STREQ(s, "txt");
    std::free(s);
    // The two reference getters return the very node inside the document, so the result must not
    // be deleted and lives only as long as doc. vekGetJDict and vekGetJNode return a deep copy
    // instead, which is why copy and node are held in a Tree.
    vekJson *a = vekGetJDictReference(doc.get(), "a");
    EXPECT_EQ(a, vekJsonGetObjectItem(doc.get(), "a"));
    EXPECT_EQ(vekGetJNodeReference(doc.get(), "a:b"), vekJsonGetObjectItem(a, "b"));
    Tree copy(vekGetJDict(doc.get(), "a"));
    EXPECT_NE(copy.get(), a);
    EXPECT_EQ(compact(copy.get()), compact(a));
    Tree node(vekGetJNode(doc.get(), "ia"));
    EXPECT_EQ(compact(node.get()), "[1,2,3]");

    // The name in a message is that of the function that met the problem, not always the one
    // called: a missing key is reported by vekGetJNode whichever getter started the walk. "Full
    // keys" lists the path only as far as it was walked, so "a:c" shows [a][c], while "n:b" stops
    // at the number n and shows just [n].
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { vekGetJInt(doc.get(), "a:c"); }, "vekGetJNode: Invalid key: \"c\".\nFull keys: \"[a][c]\""},
        {[&] { vekGetJInt(doc.get(), "n:b"); }, "vekGetJNode: Intermediate key: \"n\" is not a Dictionary.\nFull keys: \"[n]\""},
        {[&] { vekGetJInt(nullptr, "n"); }, "vekGetJNode: Json is NULL"},
        {[&] { vekGetJInt(doc.get(), "x"); }, "vekGetJInt: The key \"x\" is not an Integer value"},
        {[&] { vekGetJDouble(doc.get(), "n"); }, "vekGetJDouble: The key \"n\" is not a Double value"},
        {[&] { vekGetJBool(doc.get(), "z"); }, "vekGetJBool: The key \"z\" is not a Boolean value"},
        {[&] { vekGetJNull(doc.get(), "t"); }, "vekGetJNull: The key \"t\" is not a Null value"},
        {[&] { std::free(vekGetJString(doc.get(), "n")); }, "vekGetJString: The key \"n\" is not a String value"},
        {[&] { vekGetJDictReference(doc.get(), "n"); }, "vekGetJDictReference: The key \"n\" is not a Dictionary"},
        {[&] { vekJsonDelete(vekGetJDict(doc.get(), "ia")); }, "vekGetJDictReference: The key \"ia\" is not a Dictionary"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.message);
}

// The parser keeps the nearest int of a number beyond the int range; the typed read refuses it, and
// through it every reader of a JSON file (the dictionary bridge reads integers with it, see
// JsonBridge.ConversionRules), naming the key.
TEST(JsonTyped, IntegersOutsideTheIntRangeAreRefusedWithTheirKey) {
    // "lo" and "hi" are the two ends of the int range and "over" and "under" lie one step outside
    // it, so an off-by-one in the range check fails here. "far" lies so far out that its value has
    // to be judged as a double.
    Tree doc = parse("{\"lo\": -2147483648, \"hi\": 2147483647, \"a\": {\"over\": 2147483648}, "
                     "\"under\": -2147483649, \"far\": 1e300}");
    EXPECT_EQ(vekGetJInt(doc.get(), "lo"), INT_MIN);
    EXPECT_EQ(vekGetJInt(doc.get(), "hi"), INT_MAX);
    // The message carries the whole path as the caller gave it, "a:over", and not only the last
    // key.
    EXPECT_EQ(fatalOf([&] { vekGetJInt(doc.get(), "a:over"); }),
              "vekGetJInt: The value 2147483648 of key \"a:over\" is outside the int range");
    EXPECT_EQ(fatalOf([&] { vekGetJInt(doc.get(), "under"); }),
              "vekGetJInt: The value -2147483649 of key \"under\" is outside the int range");
    // The value is shown with 17 significant digits, enough to identify a double exactly, which is
    // why 1e300 appears as 1.0000000000000001e+300.
    EXPECT_EQ(fatalOf([&] { vekGetJInt(doc.get(), "far"); }),
              "vekGetJInt: The value 1.0000000000000001e+300 of key \"far\" is outside the int range");
}

// Reads each array kind and then pins the refusals. Each array that a getter returns is a separate
// object with its own destroy function, whatever happens to the document.
TEST(JsonTyped, ReadsArrays) {
    Tree doc = parse(kDoc);
    vekIntArray *ia = vekGetJIntArray(doc.get(), "ia");
    EXPECT_EQ(std::vector<int>(ia->val, ia->val + ia->n), (std::vector<int>{1, 2, 3}));
    vekDestroyIntArray(&ia);
    vekDblArray *da = vekGetJDblArray(doc.get(), "da");
    EXPECT_EQ(std::vector<double>(da->val, da->val + da->n), (std::vector<double>{1.0, 2.5}));
    vekDestroyDblArray(&da);
    vekStrArray *sa = vekGetJStrArray(doc.get(), "sa");
    ASSERT_EQ(sa->n, 2);
    EXPECT_STREQ(sa->val[0], "p");
    EXPECT_STREQ(sa->val[1], "q");
    vekDestroyStrArray(&sa);
    // An empty JSON array gives an array object with n equal to 0, not a null pointer, and it has
    // to be destroyed like a full one.
    vekIntArray *none = vekGetJIntArray(doc.get(), "empty");
    EXPECT_EQ(none->n, 0);
    vekDestroyIntArray(&none);

    // A string longer than the standard element buffer is kept whole.
    const std::string longText(3 * VEK_STR_ARRAY_ELEM_SIZE, 'w');
    Tree lng = parse("{\"l\": [\"" + longText + "\", \"short\"]}");
    vekStrArray *ls = vekGetJStrArray(lng.get(), "l");
    EXPECT_EQ(std::string(ls->val[0]), longText);
    EXPECT_STREQ(ls->val[1], "short");
    vekDestroyStrArray(&ls);

    // Refusals come in two stages. The counting helper first requires elements of one kind that
    // fits the getter, so [1, 2.5] is refused both as integers and as doubles. Only then does the
    // integer getter compare values, which is where 25e-1 and 3000000000 fail under its own name.
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { vekGetJIntArray(doc.get(), "mixed"); },
         "_vekCountJNumElems: Elements with different types in the array with key: \"mixed\""},
        {[&] { vekGetJDblArray(doc.get(), "mixed"); },
         "_vekCountJNumElems: Elements with different types in the array with key: \"mixed\""},
        {[&] { vekGetJStrArray(doc.get(), "ia"); },
         "_vekCountJNumElems: Elements with different types in the array with key: \"ia\""},
        {[&] { vekGetJIntArray(doc.get(), "frac"); },
         "vekGetJIntArray: Invalid elements (non-integers) in the array with key: \"frac\""},
        {[&] { vekGetJIntArray(doc.get(), "big"); },
         "vekGetJIntArray: Invalid elements (non-integers) in the array with key: \"big\""},
        {[&] { vekGetJDblArray(doc.get(), "notarr"); }, "_vekCountJNumElems: The key \"notarr\" is not an Array"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.message);

    // vekIsJIntArray goes by value and not by spelling: it compares the truncated integer of each
    // element with its double and prints each comparison. For [1, 2.0, 2.5, 4], 1 and 2.0 match,
    // 2.5 gives 2 against 2.5 and ends the walk, so nothing is printed for 4.
    Tree ints = parse("[1, 2.0, 2.5, 4]");
    std::string out = stdoutOf([&] { EXPECT_FALSE(vekIsJIntArray(ints.get())); });
    EXPECT_EQ(out, "(1 != 1.000000) = False\n(2 != 2.000000) = False\n(2 != 2.500000) = True\n2 != 2.500000\n");
    Tree whole = parse("[7]");
    out = stdoutOf([&] { EXPECT_TRUE(vekIsJIntArray(whole.get())); });
    EXPECT_EQ(out, "(7 != 7.000000) = False\n");
}

// A null among reals is NaN, which the writer writes as null; arrays without one keep their kinds.
TEST(JsonTyped, NullAmongRealsIsNaN) {
    Tree doc = parse(R"({"d": [1.5, null, -0.5], "lead": [null, 2.5], "only": [null, null], "m": [[0.5, null], [null, 1.0]],
                        "i": [1, null], "im": [[1, null]], "s": ["a", null]})");
    vekDblArray *d = vekGetJDblArray(doc.get(), "d");
    ASSERT_EQ(d->n, 3);
    EXPECT_EQ(d->val[0], 1.5);
    EXPECT_TRUE(std::isnan(d->val[1]));
    EXPECT_EQ(d->val[2], -0.5);
    vekDestroyDblArray(&d);
    vekMatrix *m = vekGetJDblMatrix(doc.get(), "m");
    EXPECT_EQ(shape(m), (MatrixShape{2, 2}));
    // Flattened by rows the cells are 0.5, null, null, 1.0, so the two nulls are at positions 1
    // and 2.
    EXPECT_TRUE(std::isnan(m->val[1]) && std::isnan(m->val[2]));
    EXPECT_EQ(m->val[3], 1.0f);
    vekDestroyMatrix(&m);
    // Integers and strings have no null.
    EXPECT_EQ(fatalOf([&] { vekGetJIntArray(doc.get(), "i"); }),
              "_vekCountJNumElems: Elements with different types in the array with key: \"i\"");
    EXPECT_EQ(fatalOf([&] { vekGetJStrArray(doc.get(), "s"); }),
              "_vekCountJNumElems: Elements with different types in the array with key: \"s\"");
    EXPECT_EQ(fatalOf([&] { vekGetJIntMatrix(doc.get(), "im"); }),
              "_vekCountJNumRowsAndCols: Elements with different types in the matrix with key: \"im\"");
    // The bridge reads an array that starts with null as a real one.
    Tree reals = parse(R"({"d": [1.5, null], "lead": [null, 2.5], "only": [null], "m": [[null, 0.5]], "ints": [1, 2]})");
    // The bridge has to choose a type for each member by itself. A leading null, or an array
    // holding nothing but null, leads it to reals, in a matrix as well; "ints" shows that an array
    // with no null is still read as integers.
    Dict dict(vekJsonToDict(reals.get()));
    EXPECT_EQ(typesOf(dict.get()), (std::vector<vekCDataType>{VEK_TYPE_DBL_ARRAY, VEK_TYPE_DBL_ARRAY,
                                                              VEK_TYPE_DBL_ARRAY, VEK_TYPE_MATRIX, VEK_TYPE_INT_ARRAY}));
    EXPECT_TRUE(std::isnan(valueOf(dict.get(), "only", VEK_TYPE_DBL_ARRAY).dbl_array_val->val[0]));
}

// Goes through the real fatal path in a child process instead of catching it with fatalOf. The
// process must end with exit code 255, and its error output has the function name on one line and
// the message on the next.
TEST(JsonTypedDeathTest, MissingKeyEndsTheProcess) {
    Tree doc = parse(kDoc);
    EXPECT_EXIT(vekGetJInt(doc.get(), "nope"), testing::ExitedWithCode(255),
                "Error in vekGetJNode: \nInvalid key: \"nope\"");
}

TEST(JsonTyped, ReadsMatrices) {
    // Twice the size of a standard cell, so a reader that copied into fixed cells would cut the
    // text or overrun the cell.
    const std::string longText(2 * VEK_STR_MATRIX_CELL_SIZE, 's');
    Tree doc = parse(R"({"im": [[1, 2, 3], [4, 5, 6]], "dm": [[1.5, -2.25], [0.1, 1.0e100]], "none": [],
        "norows": [[], []], "sm": [["a", "b"], ["", ")" + longText + R"("]],
        "ragged": [[1, 2], [3]], "flat": [1, 2], "laterflat": [[1], 2], "firstmixed": [[1, 2.5]],
        "latermixed": [[1], [2.5]], "frac": [[1], [25e-1]], "notarr": 5, "ints": [[1, 2]]})");
    ASSERT_TRUE(doc);

    vekIntMatrix *im = vekGetJIntMatrix(doc.get(), "im");
    EXPECT_EQ(shape(im), (MatrixShape{2, 3}));
    EXPECT_EQ(std::vector<int>(im->val, im->val + im->n), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // tbrow holds the position in val where each row starts. With three columns row 1 starts at 3;
    // in the string matrix below, with two columns, it starts at 2.
    EXPECT_EQ(im->tbrow[1], 3);
    vekDestroyIntMatrix(&im);

    vekMatrix *dm = vekGetJDblMatrix(doc.get(), "dm");
    EXPECT_EQ(shape(dm), (MatrixShape{2, 2}));
    // The "double" matrix stores floats. 0.1 is rounded to 0.1f, and 1.0e100, which no finite
    // float can hold, becomes infinity instead of being refused.
    EXPECT_EQ(std::vector<float>(dm->val, dm->val + dm->n), (std::vector<float>{1.5f, -2.25f, 0.1f, INFINITY}));
    vekDestroyMatrix(&dm);

    vekStrMatrix *sm = vekGetJStrMatrix(doc.get(), "sm");
    EXPECT_EQ(shape(sm), (MatrixShape{2, 2}));
    EXPECT_EQ(strings(sm->val, sm->n), (std::vector<std::string>{"a", "b", "", longText}));
    EXPECT_EQ(sm->tbrow[1], 2);
    vekDestroyStrMatrix(&sm);

    // An empty outer array fits any element kind, so the same member reads as a 0 by 0 integer
    // matrix and as a 0 by 0 string matrix. Rows count even when they have no columns: [[], []] is
    // 2 by 0, not 0 by 0.
    vekIntMatrix *none = vekGetJIntMatrix(doc.get(), "none");
    EXPECT_EQ(shape(none), (MatrixShape{0, 0}));
    vekDestroyIntMatrix(&none);
    vekStrMatrix *noneStr = vekGetJStrMatrix(doc.get(), "none");
    EXPECT_EQ(shape(noneStr), (MatrixShape{0, 0}));
    vekDestroyStrMatrix(&noneStr);
    vekIntMatrix *norows = vekGetJIntMatrix(doc.get(), "norows");
    EXPECT_EQ(shape(norows), (MatrixShape{2, 0}));
    vekDestroyIntMatrix(&norows);

    // The message depends on where the mismatch sits. A wrong kind in the first row, as in [[1,
    // 2.5]], is reported with the key; the same mismatch in a later row, as in [[1], [2.5]], is
    // reported without it. The last row of "frac" passes as integer spelling and fails on its
    // value 2.5. The odd function names are part of the texts compared, so they have to match the
    // library to the letter.
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { vekGetJIntMatrix(doc.get(), "ragged"); },
         "_vekCountJNumRowsAndCols: The integer matrix is not regular: Rows with different number of columns"},
        {[&] { vekGetJIntMatrix(doc.get(), "flat"); },
         "vekGet_vekCountJNumRowsAndColsJIntMatrix: Invalid elements (not sub-array) in the matrix with key: \"flat\""},
        {[&] { vekGetJIntMatrix(doc.get(), "laterflat"); },
         "vekGet_vekCountJNumRowsAndColsJIntMatrix: Invalid elements (not sub-array) in the matrix with the key: "
         "\"laterflat\""},
        {[&] { vekGetJIntMatrix(doc.get(), "firstmixed"); },
         "_vekCountJNumRowsAndCols: Elements with different types in the matrix with key: \"firstmixed\""},
        {[&] { vekGetJIntMatrix(doc.get(), "latermixed"); },
         "_vekCountJNumRowsAndCols: Matrix with elements non-integers"},
        {[&] { vekGetJStrMatrix(doc.get(), "im"); },
         "_vekCountJNumRowsAndCols: Elements with different types in the matrix with key: \"im\""},
        {[&] { vekGetJDblMatrix(doc.get(), "ints"); },
         "_vekCountJNumRowsAndCols: Elements with different types in the matrix with key: \"ints\""},
        {[&] { vekGetJIntMatrix(doc.get(), "frac"); },
         "vekGetJIntMatrix: Invalid elements (non-integers) in the matrix with key: \"frac\""},
        {[&] { vekGetJDblMatrix(doc.get(), "notarr"); },
         "_vekCountJNumRowsAndCols: The key \"notarr\" is not an Array"},
        {[&] { vekGetJIntMatrix(doc.get(), "im:x"); },
         "vekGetJNode: Intermediate key: \"im\" is not a Dictionary.\nFull keys: \"[im]\""},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.message);
}

// Pins the fields of freshly created nodes, which the printer and the typed getters rely on.
TEST(JsonBuild, ScalarNodes) {
    Tree i(vekCreateJInt(-7));
    EXPECT_EQ(kind(i.get()), VEK_JSON_INT);
    EXPECT_EQ(i->int_val, -7);
    EXPECT_EQ(i->dbl_val, -7.0);
    Tree d(vekCreateJDouble(-2.75));
    EXPECT_EQ(kind(d.get()), VEK_JSON_REAL);
    // A number node carries both an integer and a double. The integer is cut toward zero, so -2.75
    // gives -2 and not -3.
    EXPECT_EQ(d->int_val, -2);
    EXPECT_EQ(d->dbl_val, -2.75);
    // The kind code of a boolean node is the value itself, 0 for false and 1 for true, and both
    // number fields repeat it.
    for (unsigned v : {0u, 1u}) {
        Tree b(vekCreateJBool(v));
        EXPECT_EQ(kind(b.get()), static_cast<int>(v));
        EXPECT_EQ(b->int_val, static_cast<int>(v));
        EXPECT_EQ(b->dbl_val, v);
    }
    Tree n(vekCreateJNull());
    EXPECT_EQ(compact(n.get()), "null");
    Tree s(vekCreateJString("q\"x"));
    EXPECT_STREQ(s->str_val, "q\"x");
    // Null text is accepted and gives a string node whose str_val is null, which is not the same
    // as a node holding the empty string.
    Tree none(vekCreateJString(nullptr));
    EXPECT_EQ(kind(none.get()), VEK_JSON_STRING);
    EXPECT_EQ(none->str_val, nullptr);
    Tree zero(vekCreateJNode());
    // The comparison covers the whole struct byte by byte, so a field that started with anything
    // but zero would be noticed without being named here.
    const vekJson blank{};
    EXPECT_EQ(std::memcmp(zero.get(), &blank, sizeof blank), 0);
    Tree root(vekCreateJsonRoot()), dict(vekCreateJDict()), arr(vekCreateJArray());
    EXPECT_EQ(compact(root.get()) + compact(dict.get()) + compact(arr.get()), "{}{}[]");
    EXPECT_EQ(kind(root.get()), VEK_JSON_DICT);
    EXPECT_EQ(fatalOf([] { vekCreateJBool(2); }), "vekCreateJBool: Invalid Boolean value: 2... Try 0 or 1");
}

// Builds nodes from library arrays and matrices, checks their printed form, then adds the same
// containers to a document and reads them back with the typed getters.
TEST(JsonBuild, ArraysAndMatricesReadBackThroughTheTypedReads) {
    vekIntArray *ia = vekCreateIntArray(3);
    ia->val[0] = 4, ia->val[1] = -1, ia->val[2] = INT_MAX;
    vekFloatArray *fa = vekCreateFloatArray(2);
    fa->val[0] = 0.5f, fa->val[1] = -3.0f;
    vekStrArray *sa = vekCreateStrArray(2);
    std::strcpy(sa->val[0], "x y");
    std::strcpy(sa->val[1], "");
    // The creators take the number of columns first. (3, 2) therefore makes two rows of three,
    // printed below as [[0,10,20],[30,40,50]], and the float matrix made with (1, 3) has three
    // rows of one.
    vekIntMatrix *im = vekCreateIntMatrix(3, 2);
    for (int k = 0; k < 6; k++) im->val[k] = k * 10;
    vekMatrix *fm = vekCreateMatrix(1, 3);
    for (int k = 0; k < 3; k++) fm->val[k] = 0.25f * static_cast<float>(k + 1);
    vekStrMatrix *sm = vekCreateStrMatrix(2, 1);
    std::strcpy(sm->val[0], "a");
    std::strcpy(sm->val[1], "b\n");
    vekIntMatrix *empty = vekCreateIntMatrix(0, 0);
    // No columns but two rows. It prints as [[],[]], whereas the 0 by 0 matrix above prints as [],
    // so the row count survives a matrix without cells.
    vekIntMatrix *norows = vekCreateIntMatrix(0, 2);

    Tree ja(vekCreateJIntArray(ia));
    EXPECT_EQ(compact(ja.get()), "[4,-1,2147483647]");
    EXPECT_EQ(kind(ja->first_child), VEK_JSON_INT);
    Tree jf(vekCreateJFloatArray(fa));
    // The tree printer writes a whole real without decimals, -3 for -3.0, although the node's kind
    // is still real. The getters further down read the kinds from the tree, not from this text.
    EXPECT_EQ(compact(jf.get()), "[0.500000,-3]");
    EXPECT_EQ(kind(jf->last_child), VEK_JSON_REAL);
    Tree js(vekCreateJStringArray(sa));
    EXPECT_EQ(compact(js.get()), "[\"x y\",\"\"]");
    Tree jm(vekCreateJIntMatrix(im));
    EXPECT_EQ(compact(jm.get()), "[[0,10,20],[30,40,50]]");
    expectLinksConsistent(jm.get());
    Tree jfm(vekCreateJFloatMatrix(fm));
    EXPECT_EQ(compact(jfm.get()), "[[0.250000],[0.500000],[0.750000]]");
    Tree jsm(vekCreateJStrMatrix(sm));
    EXPECT_EQ(compact(jsm.get()), "[[\"a\",\"b\\n\"]]");
    Tree je(vekCreateJIntMatrix(empty));
    EXPECT_EQ(compact(je.get()), "[]");
    Tree jn(vekCreateJIntMatrix(norows));
    EXPECT_EQ(compact(jn.get()), "[[],[]]");

    // Into a document and back through the getters.
    Tree doc(vekCreateJsonRoot());
    // Adding to a document copies the contents. The containers stay the caller's: they are
    // compared with what comes back and destroyed on their own at the end, apart from the document
    // and from the containers read out of it.
    vekAddIntArrayToJson(doc.get(), "ia", ia);
    vekAddFloatArrayToJson(doc.get(), "fa", fa);
    vekAddStringArrayToJson(doc.get(), "sa", sa);
    vekAddIntMatrixToJson(doc.get(), "im", im);
    vekAddDoubleMatrixToJson(doc.get(), "fm", fm);
    vekAddStrMatrixToJson(doc.get(), "sm", sm);
    vekAddIntMatrixToJson(doc.get(), "norows", norows);
    expectLinksConsistent(doc.get());

    vekIntArray *ia2 = vekGetJIntArray(doc.get(), "ia");
    EXPECT_EQ(elems(ia2), elems(ia));
    // There is no float array getter in use here, so floats come back as doubles. 0.5 and -3.0 are
    // exact in both types, which makes the exact comparison valid.
    vekDblArray *fa2 = vekGetJDblArray(doc.get(), "fa");
    EXPECT_EQ(elems(fa2), (std::vector<double>{0.5, -3.0}));
    vekStrArray *sa2 = vekGetJStrArray(doc.get(), "sa");
    EXPECT_EQ(strings(sa2->val, sa2->n), strings(sa->val, sa->n));
    vekIntMatrix *im2 = vekGetJIntMatrix(doc.get(), "im");
    EXPECT_EQ(shape(im2), shape(im));
    EXPECT_EQ(std::vector<int>(im2->val, im2->val + im2->n), std::vector<int>(im->val, im->val + im->n));
    vekMatrix *fm2 = vekGetJDblMatrix(doc.get(), "fm");
    EXPECT_EQ(shape(fm2), shape(fm));
    EXPECT_EQ(std::vector<float>(fm2->val, fm2->val + fm2->n), std::vector<float>(fm->val, fm->val + fm->n));
    vekStrMatrix *sm2 = vekGetJStrMatrix(doc.get(), "sm");
    EXPECT_EQ(shape(sm2), shape(sm));
    EXPECT_EQ(strings(sm2->val, sm2->n), strings(sm->val, sm->n));
    vekIntMatrix *norows2 = vekGetJIntMatrix(doc.get(), "norows");
    EXPECT_EQ(shape(norows2), shape(norows));

    vekDestroyIntArray(&ia2);
    vekDestroyDblArray(&fa2);
    vekDestroyStrArray(&sa2);
    vekDestroyIntMatrix(&im2);
    vekDestroyMatrix(&fm2);
    vekDestroyStrMatrix(&sm2);
    vekDestroyIntMatrix(&norows2);
    vekDestroyIntArray(&ia);
    vekDestroyFloatArray(&fa);
    vekDestroyStrArray(&sa);
    vekDestroyIntMatrix(&im);
    vekDestroyMatrix(&fm);
    vekDestroyStrMatrix(&sm);
    vekDestroyIntMatrix(&empty);
    vekDestroyIntMatrix(&norows);
}

// "In place" refers to the caller's pointer. The conversion makes a new outer node, stores it
// through the pointer, and keeps the old array node as the first row. Any other pointer to the
// array then denotes a row and no longer the whole.
TEST(JsonBuild, ReshapesAFlatArrayInPlace) {
    struct Case {
        int nrows, ncols;
        const char *text;
    } cases[] = {
        {2, 3, "[[1,2,3],[4,5,6]]"},
        {3, 2, "[[1,2],[3,4],[5,6]]"},
        {1, 6, "[[1,2,3,4,5,6]]"},
        {6, 1, "[[1],[2],[3],[4],[5],[6]]"},
    };
    for (const Case &c : cases) {
        vekJson *arr = vekJsonParse("[1, 2, 3, 4, 5, 6]");
        vekJson *old = arr;
        vekConvertJArrayToJMatrixInPlace(&arr, c.nrows, c.ncols);
        // Ownership is taken only after the conversion, because arr now points at the new outer
        // node. A Tree made from the earlier pointer would own just the first row.
        Tree matrix(arr);
        EXPECT_NE(arr, old);
        EXPECT_EQ(arr->first_child, old) << "the old node becomes the first row";
        EXPECT_EQ(compact(arr), c.text);
        expectLinksConsistent(arr);
    }

    // The matrix takes over the array's key.
    Tree doc = parse(R"({"m": [1, 2, 3, 4]})");
    // The array is detached before it is converted, so that the document does not go on linking a
    // node that turns into a row. The call that puts it back inserts the node itself, and the
    // document owns it again.
    vekJson *m = vekJsonDetachItemFromObject(doc.get(), "m");
    vekConvertJArrayToJMatrixInPlace(&m, 2, 2);
    EXPECT_STREQ(m->key, "m");
    // The key moves to the outer node and leaves the row without one, as elements of an array have
    // none.
    EXPECT_EQ(m->first_child->key, nullptr);
    vekAddJNodeReferenceToJson(doc.get(), "m", m);
    EXPECT_EQ(compact(doc.get()), R"({"m":[[1,2],[3,4]]})");

    Tree six = parse("[1, 2, 3, 4, 5, 6]");
    Tree text = parse("\"s\"");
    // Plain copies of the pointers, since the conversion takes the address of one and may replace
    // it. six and text stay the owners, which holds because each of these calls is refused before
    // anything changes.
    vekJson *p = six.get();
    vekJson *q = text.get();
    vekJson *none = nullptr;
    // Rows times columns must equal the number of elements: 4 by 2 needs 8 and 0 by 6 needs 0, and
    // neither is 6. A node that is not an array and a null pointer are told apart by their own
    // messages.
    struct Bad {
        std::function<void()> call;
        const char *message;
    } bad[] = {
        {[&] { vekConvertJArrayToJMatrixInPlace(&p, 4, 2); },
         "vekConvertJArrayToJMatrixInPlace: Cannot reshape an array of 6 elements into 4 rows and 2 columns"},
        {[&] { vekConvertJArrayToJMatrixInPlace(&p, 0, 6); },
         "vekConvertJArrayToJMatrixInPlace: Cannot reshape an array of 6 elements into 0 rows and 6 columns"},
        {[&] { vekConvertJArrayToJMatrixInPlace(&q, 1, 1); },
         "vekConvertJArrayToJMatrixInPlace: Json Node considered is not an Array (type != VEK_JSON_ARRAY)"},
        {[&] { vekConvertJArrayToJMatrixInPlace(&none, 1, 1); },
         "vekConvertJArrayToJMatrixInPlace: Json Array Node is NULL"},
    };
    for (const Bad &b : bad) EXPECT_EQ(fatalOf(b.call), b.message);
    EXPECT_EQ(compact(six.get()), "[1,2,3,4,5,6]") << "a refused reshape changes nothing";
}

// Follows one document through a chain of edits, so the order of the steps matters: later
// expectations build on members added earlier. The last key of a path is replaced if it exists and
// appended if it does not, and a replaced member keeps its position among its neighbours.
TEST(JsonWrite, AddsReplacesAndAppendsByKeyPath) {
    Tree doc = parse(R"({"a": {"b": 1, "c": 2}, "list": [1]})");
    vekAddIntToJson(doc.get(), "a:b", 5); // replaced in place
    vekAddDoubleToJson(doc.get(), "a:d", 0.5);
    vekAddStringToJson(doc.get(), "s", "t\"x");
    vekAddBoolToJson(doc.get(), "t", 1);
    vekAddNullToJson(doc.get(), "a:n");
    EXPECT_EQ(compact(doc.get()), R"({"a":{"b":5,"c":2,"d":0.500000,"n":null},"list":[1],"s":"t\"x","t":true})");
    // Letter case is ignored when looking the member up; the key becomes the one given.
    vekAddIntToJson(doc.get(), "A:C", 9);
    EXPECT_EQ(compact(vekGetJDictReference(doc.get(), "a")), R"({"b":5,"C":9,"d":0.500000,"n":null})");
    expectLinksConsistent(doc.get());

    // A copy leaves the caller's node alone; a reference inserts the node itself.
    Tree mine = parse(R"({"k": [1, 2]})");
    vekAddJNodeToJson(doc.get(), "copy", mine.get());
    vekAddJDictToJson(doc.get(), "a:copy", mine.get());
    // From the call below on, the document owns ref, so it is not deleted here. The same holds for
    // dref.
    vekJson *ref = vekJsonParse("[7]");
    vekAddJNodeReferenceToJson(doc.get(), "ref", ref);
    EXPECT_EQ(vekGetJNodeReference(doc.get(), "ref"), ref);
    vekJson *dref = vekJsonParse("{}");
    vekAddJDictReferenceToJson(doc.get(), "a:dref", dref);
    EXPECT_EQ(vekGetJDictReference(doc.get(), "a:dref"), dref);
    vekAddJNodeReferenceToJson(doc.get(), "ref", ref); // already that member: nothing changes
    // The copy gets the key "copy" and the caller's own node keeps none, which shows that the
    // insert did not relabel mine.
    EXPECT_EQ(mine->key, nullptr);
    EXPECT_EQ(compact(mine.get()), R"({"k":[1,2]})");
    EXPECT_EQ(compact(vekGetJNodeReference(doc.get(), "copy")), R"({"k":[1,2]})");
    EXPECT_EQ(compact(vekGetJNodeReference(doc.get(), "a:copy")), R"({"k":[1,2]})");
    EXPECT_EQ(compact(vekGetJNodeReference(doc.get(), "ref")), "[7]");

    // Appending to arrays returns the new element.
    vekJson *list = vekGetJNodeReference(doc.get(), "list");
    vekJson *e = vekAddIntToJArrayNode(list, 2);
    EXPECT_EQ(e, list->last_child);
    EXPECT_EQ(kind(e), VEK_JSON_INT);
    vekAddDoubleToJArrayNode(list, 2.5);
    vekAddStringToJArrayNode(list, "z");
    vekAddIntToJArray(doc.get(), "ref", 8);
    // The array may lie deeper in the document: "copy:k" is the array inside the object that was
    // copied in above, and mine does not grow with it.
    vekAddDoubleToJArray(doc.get(), "copy:k", -1.5);
    EXPECT_EQ(kind(vekAddStringToJArray(doc.get(), "copy:k", "w")), VEK_JSON_STRING);
    EXPECT_EQ(compact(list), R"([1,2,2.500000,"z"])");
    EXPECT_EQ(compact(vekGetJNodeReference(doc.get(), "ref")), "[7,8]");
    EXPECT_EQ(compact(vekGetJNodeReference(doc.get(), "copy:k")), R"([1,2,-1.500000,"w"])");
    expectLinksConsistent(doc.get());

    // Snapshot taken before the calls that must have no effect: the two null nodes, which only
    // print a warning, and the refusals in the table. One comparison at the end covers them
    // together.
    const std::string before = compact(doc.get());
    std::string out = stdoutOf([&] { vekAddJNodeReferenceToJson(doc.get(), "x", nullptr); });
    EXPECT_NE(out.find("Warning in vekAddJNodeReferenceToJson"), std::string::npos) << out;
    EXPECT_NE(out.find("Input JNode is NULL... Nothing to Do"), std::string::npos) << out;
    out = stdoutOf([&] { vekAddJNodeToJson(doc.get(), "x", nullptr); });
    EXPECT_NE(out.find("Input JNode is NULL... Nothing to Do"), std::string::npos) << out;

    // Only the last key of a path is ever created. With no member q, "q:r" is refused instead of
    // making q on the way. The keyed writers report path problems as vekAddJNodeReferenceToJson,
    // which inserts for them, while the array appenders look their array up first and so report a
    // missing one as vekGetJNode.
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { vekAddIntToJson(nullptr, "a", 1); }, "vekAddJNodeReferenceToJson: Json is NULL"},
        {[&] { vekAddIntToJson(doc.get(), "q:r", 1); },
         "vekAddJNodeReferenceToJson: Invalid key: \"q\".\nFull keys: \"[q]\""},
        {[&] { vekAddIntToJson(doc.get(), "list:r", 1); },
         "vekAddJNodeReferenceToJson: Intermediate key: \"list\" is not a Dictionary.\nFull keys: \"[list]\""},
        {[&] { vekAddBoolToJson(doc.get(), "t", 3); }, "vekAddBoolToJson: Invalid Boolean value: 3... Try 0 or 1"},
        {[&] { vekAddIntToJArrayNode(nullptr, 1); }, "vekAddIntToJArrayNode: Json Array Node is NULL"},
        {[&] { vekAddDoubleToJArrayNode(doc.get(), 1); },
         "vekAddDoubleToJArrayNode: Json Node considered is not an Array (type != VEK_JSON_ARRAY)"},
        {[&] { vekAddStringToJArray(doc.get(), "s", "x"); },
         "vekAddStringToJArray: Json Node considered is not an Array (type != VEK_JSON_ARRAY)"},
        {[&] { vekAddIntToJArray(doc.get(), "nope", 1); },
         "vekGetJNode: Invalid key: \"nope\".\nFull keys: \"[nope]\""},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.message);
    EXPECT_EQ(compact(doc.get()), before) << "refused writes change nothing";
}

// Deletes by path with letter case ignored, from the middle, the end and the top level, and checks
// that the links between the remaining siblings still agree.
TEST(JsonWrite, DeletesMembers) {
    Tree doc = parse(R"({"a": {"b": 1, "c": [2], "d": 3}, "e": 4})");
    vekDeleteJNode(doc.get(), "a:c");
    vekDeleteJNode(doc.get(), "A:D");
    vekDeleteJNode(doc.get(), "e");
    EXPECT_EQ(compact(doc.get()), R"({"a":{"b":1}})");
    expectLinksConsistent(doc.get());
    // Deleting an absent member is fatal and not a silent no-op. An absent last key and an absent
    // intermediate key have different messages, and a path that runs on through a number stops
    // there: "a:b:c" reports b.
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { vekDeleteJNode(doc.get(), "a:zz"); },
         "vekDeleteJNode: The key does not exists: \"zz\".\nFull keys: \"[a][zz]\""},
        {[&] { vekDeleteJNode(doc.get(), "q:x"); }, "vekDeleteJNode: Invalid key: \"q\".\nFull keys: \"[q]\""},
        {[&] { vekDeleteJNode(doc.get(), "a:b:c"); },
         "vekDeleteJNode: Intermediate key: \"b\" is not a Dictionary.\nFull keys: \"[a][b]\""},
        {[&] { vekDeleteJNode(nullptr, "a"); }, "vekDeleteJNode: Json is NULL"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.message);
}

// Covers the whole-document helpers. A copy must share no nodes with its source, a null document
// copies to null and prints nothing, and the printing functions add one newline to the text that
// the string functions return.
TEST(JsonDocument, CopiesPrintsAndDestroys) {
    Tree doc = parse(R"({"A": [1, 2], "b": {"c": "x"}})");
    Tree copy(vekCopyJson(doc.get()));
    EXPECT_NE(copy.get(), doc.get());
    EXPECT_NE(copy->first_child, doc->first_child);
    EXPECT_EQ(compact(copy.get()), compact(doc.get()));
    EXPECT_EQ(vekCopyJson(nullptr), nullptr);

    const std::string pretty = take(vekJsonPrint(doc.get()));
    EXPECT_EQ(take(vekCopyJsonAsString(doc.get())), pretty);
    EXPECT_EQ(stdoutOf([&] { vekPrintJson(doc.get()); }), pretty + "\n");
    EXPECT_EQ(stdoutOf([&] { vekPrintJsonMinified(doc.get()); }), compact(doc.get()) + "\n");
    EXPECT_EQ(stdoutOf([] { vekPrintJson(nullptr); }), "");

    // The key comes first and the node second. The search looks at direct members only, with
    // letter case ignored, and takes ':' as an ordinary character, unlike the getters.
    EXPECT_TRUE(vekJsonContainKey("a", doc.get()));
    EXPECT_TRUE(vekJsonContainKey("B", doc.get()));
    EXPECT_FALSE(vekJsonContainKey("b:c", doc.get())) << "the key is not a path";
    EXPECT_FALSE(vekJsonContainKey("c", doc.get()));
    EXPECT_FALSE(vekJsonContainKey("a", nullptr));

    // Released from its Tree because vekDestroyJson deletes the document itself and sets the
    // pointer to null; left in the Tree it would be deleted twice. The calls that follow pin that
    // a pointer already null and a null address are both accepted.
    vekJson *owned = copy.release();
    vekDestroyJson(&owned);
    EXPECT_EQ(owned, nullptr);
    vekDestroyJson(&owned);
    vekDestroyJson(nullptr);
}

// Pins the mapping from JSON kinds to dictionary types on one small file: a whole number becomes a
// long, a real a double, an array of arrays a matrix, an object a nested dictionary, and null a
// pointer entry holding a null pointer.
TEST(JsonBridge, ReadsTheDocumentedSample) {
    ScratchDir dir;
    writeFile(dir / "sample.json",
              R"({"n": 2, "x": 0.5, "s": "text", "l": [1, 2], "m": [[1.5, 2.5]], "o": {"k": null}})");
    // The path is a printf-style format with its arguments, so a file name that may contain '%'
    // has to be passed through "%s" and not as the format.
    Dict d(vekReadJson("%s/%s", dir.path().c_str(), "sample.json"));
    EXPECT_EQ(keysOf(d.get()), (std::vector<std::string>{"n", "x", "s", "l", "m", "o"}));
    EXPECT_EQ(typesOf(d.get()), (std::vector<vekCDataType>{VEK_TYPE_LONG, VEK_TYPE_DOUBLE, VEK_TYPE_STRING,
                                                            VEK_TYPE_INT_ARRAY, VEK_TYPE_MATRIX, VEK_TYPE_DICT}));
    EXPECT_EQ(valueOf(d.get(), "n", VEK_TYPE_LONG).long_val, 2);
    EXPECT_EQ(valueOf(d.get(), "x", VEK_TYPE_DOUBLE).dbl_val, 0.5);
    EXPECT_STREQ(valueOf(d.get(), "s", VEK_TYPE_STRING).str_val, "text");
    EXPECT_EQ(elems(valueOf(d.get(), "l", VEK_TYPE_INT_ARRAY).int_array_val), (std::vector<int>{1, 2}));
    const vekMatrix *m = valueOf(d.get(), "m", VEK_TYPE_MATRIX).dbl_matrix_val;
    EXPECT_EQ(shape(m), (MatrixShape{1, 2}));
    EXPECT_EQ(std::vector<float>(m->val, m->val + m->n), (std::vector<float>{1.5f, 2.5f}));
    vekGVal k = valueOf(d.get(), "o:k", VEK_TYPE_PTR);
    EXPECT_EQ(k.ptr_val, nullptr);
    EXPECT_EQ(typesOf(valueOf(d.get(), "o", VEK_TYPE_DICT).dict_val), (std::vector<vekCDataType>{VEK_TYPE_PTR}));

    // This reader stops at the tree and builds no dictionary. It takes a plain path, and its
    // caller owns the result.
    Tree tree(vekReadJsonExternalLibStruct((dir / "sample.json").c_str()));
    EXPECT_EQ(vekGetJInt(tree.get(), "n"), 2);
}

TEST(JsonBridge, ReadsADocumentThroughAPipe) {
    // A document far longer than a pipe holds at once, whose size nothing tells beforehand.
    std::string text = R"({"n": 2, "l": [)";
    // The numbers 0 to 20000 take about 129,000 bytes, twice the 64 KiB that a Linux pipe holds by
    // default. The reader has to keep reading until the end of input; one that asked for the file
    // size or read only once would lose the rest.
    for (int i = 0; i < 20000; i++) text += std::to_string(i) + ", ";
    text += "20000]}";
    PipeFeed pipe(text);
    Dict d(vekReadJson("%s", pipe.path().c_str()));
    EXPECT_EQ(keysOf(d.get()), (std::vector<std::string>{"n", "l"}));
    EXPECT_EQ(valueOf(d.get(), "n", VEK_TYPE_LONG).long_val, 2);
    const std::vector<int> l = elems(valueOf(d.get(), "l", VEK_TYPE_INT_ARRAY).int_array_val);
    // Has to stop the test on a mismatch, since back() on an empty vector is undefined. The count
    // is 20001 because both 0 and 20000 are in the list.
    ASSERT_EQ(l.size(), 20001u);
    EXPECT_EQ(l.back(), 20000);
}

TEST(JsonBridge, ConversionRules) {
    // One document with a member for each rule. The text after the closing brace belongs to the
    // input too: this conversion ignores whatever follows the first complete value.
    Dict d(vekDictFromJsonString(R"({"t": true, "f": false, "big": 2147483647, "neg": -2147483648,
        "empty": [], "norows": [[]], "bools": [true], "objs": [{"a": 1}], "nulls": [null], "deep": [[[1]]],
        "da": [0.5, 1.0], "sa": ["p"], "im": [[1], [2]], "sm": [["q"]],
        "AbC": 1, "abc": 2, "twice": {"v": 1}, "twice": {"v": 2}, "arr": [1], "arr": [2]} trailing text)"));
    // What is absent matters as much as what is present. "bools", "objs" and "deep" are arrays of
    // kinds a dictionary has no type for, and they are dropped without an error. "twice" and "arr"
    // occur twice in the text but once here, at their first position.
    EXPECT_EQ(keysOf(d.get()), (std::vector<std::string>{"t", "f", "big", "neg", "empty", "norows", "nulls", "da", "sa",
                                                         "im", "sm", "AbC", "abc", "twice", "arr"}));
    // An array of nulls is an array of reals, all NaN.
    EXPECT_TRUE(std::isnan(valueOf(d.get(), "nulls", VEK_TYPE_DBL_ARRAY).dbl_array_val->val[0]));
    EXPECT_TRUE(valueOf(d.get(), "t", VEK_TYPE_BOOL).bool_val);
    EXPECT_FALSE(valueOf(d.get(), "f", VEK_TYPE_BOOL).bool_val);
    EXPECT_EQ(valueOf(d.get(), "big", VEK_TYPE_LONG).long_val, INT_MAX);
    EXPECT_EQ(valueOf(d.get(), "neg", VEK_TYPE_LONG).long_val, INT_MIN);
    // With no element to judge by, an empty array becomes an integer array, and [[]] an integer
    // matrix of one row and no columns.
    EXPECT_EQ(valueOf(d.get(), "empty", VEK_TYPE_INT_ARRAY).int_array_val->n, 0);
    EXPECT_EQ(shape(valueOf(d.get(), "norows", VEK_TYPE_INT_MATRIX).int_matrix_val), (MatrixShape{1, 0}));
    EXPECT_EQ(elems(valueOf(d.get(), "da", VEK_TYPE_DBL_ARRAY).dbl_array_val), (std::vector<double>{0.5, 1.0}));
    vekStrArray *sa = valueOf(d.get(), "sa", VEK_TYPE_STR_ARRAY).str_array_val;
    EXPECT_EQ(strings(sa->val, sa->n), (std::vector<std::string>{"p"}));
    EXPECT_EQ(shape(valueOf(d.get(), "im", VEK_TYPE_INT_MATRIX).int_matrix_val), (MatrixShape{2, 1}));
    vekStrMatrix *sm = valueOf(d.get(), "sm", VEK_TYPE_STR_MATRIX).str_matrix_val;
    EXPECT_EQ(strings(sm->val, sm->n), (std::vector<std::string>{"q"}));
    // Keys that differ only in letter case each get the first member's value.
    EXPECT_EQ(valueOf(d.get(), "AbC", VEK_TYPE_LONG).long_val, 1);
    EXPECT_EQ(valueOf(d.get(), "abc", VEK_TYPE_LONG).long_val, 1);
    // A repeated key: nested objects are converted directly (the last wins), other values are read
    // by key (the first wins).
    EXPECT_EQ(valueOf(d.get(), "twice:v", VEK_TYPE_LONG).long_val, 2);
    EXPECT_EQ(elems(valueOf(d.get(), "arr", VEK_TYPE_INT_ARRAY).int_array_val), (std::vector<int>{1}));

    // A key holding ':' is a path both in the document and in the dictionary; what it replaces is
    // released (the test runs under the leak checker).
    Dict paths(vekDictFromJsonString(R"({"x": {"y": [1], "w": {"k": 1}}, "x:y": [2], "x:w": {"k": 2}, "x:w:k": 3})"));
    EXPECT_EQ(keysOf(paths.get()), (std::vector<std::string>{"x"}));
    // The member "x:y" is read as a path, which leads to [1] inside x, and is stored under the
    // same path. Its own value [2] is therefore not used.
    EXPECT_EQ(elems(valueOf(paths.get(), "x:y", VEK_TYPE_INT_ARRAY).int_array_val), (std::vector<int>{1}));
    // Two steps lead to 1. "x:w" is an object, so it is converted directly and puts {"k": 2} in
    // place of the first w. Then "x:w:k" is read from the document by path, finds the 1 inside x,
    // and writes it over the 2; its own value 3 is not used.
    EXPECT_EQ(valueOf(paths.get(), "x:w:k", VEK_TYPE_LONG).long_val, 1);
    // A member that is not inserted (an array of a kind the dictionary does not hold) is not read,
    // so its key is never walked.
    Dict skipped(vekDictFromJsonString(R"({"x:y": [true], "u:v": [[{"a": 1}]]})"));
    EXPECT_EQ(keysOf(skipped.get()), std::vector<std::string>{});

    // Refusals of members come first, then texts that do not parse. A syntax error quotes the rest
    // of the text from the point where parsing stopped: for [1,] that is "]}", since a value was
    // expected after the comma. In {"a": 1, "A": [1]} the array's key finds the first member, a
    // number, because letter case is ignored, and so it is reported as not an array.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {R"({"a:b": 1})", "vekGetJNode: Invalid key: \"a\".\nFull keys: \"[a]\""},
        {R"({"x": [1, 2.5]})", "_vekCountJNumElems: Elements with different types in the array with key: \"x\""},
        {R"({"x": [[1, 2], [3]]})",
         "_vekCountJNumRowsAndCols: The integer matrix is not regular: Rows with different number of columns"},
        {R"({"x": [2.5e-1, 1]})", "_vekCountJNumElems: Elements with different types in the array with key: \"x\""},
        {R"({"x": [25e-1]})", "vekGetJIntArray: Invalid elements (non-integers) in the array with key: \"x\""},
        // Integers come from int_val, which keeps only the nearest int of a number beyond the range.
        {R"({"t": true, "big": 3000000000})",
         "vekGetJInt: The value 3000000000 of key \"big\" is outside the int range"},
        {R"({"a": 1, "A": [1]})", "_vekCountJNumElems: The key \"A\" is not an Array"},
        {R"({"a": [1,]})", "vekDictFromJsonString: JSON Error before: []}]\n"},
        {"", "vekDictFromJsonString: JSON Error before: []\n"},
        {R"({"a" 1})", "vekDictFromJsonString: JSON Error before: [1}]\n"},
    };
    for (const Case &c : cases) {
        // The result is put in a Dict so that a conversion that wrongly succeeds is still released
        // and shows up as a failed comparison only.
        EXPECT_EQ(fatalOf([&] { Dict owned(vekDictFromJsonString(c.text)); }), c.message) << c.text;
    }
    EXPECT_EQ(fatalOf([] { vekJsonToDict(nullptr); }), "vekJsonToDict: Json is NULL");
    // A null text gives the same message as an empty one, while a null tree has a message of its
    // own.
    EXPECT_EQ(fatalOf([] { vekDictFromJsonString(nullptr); }), "vekDictFromJsonString: JSON Error before: []\n");
}

// Every member of a large object (indexed, not walked) gets the value that the typed read of its
// key gives: the first member with that key, letter case ignored, or, for a key holding ':', the
// member at that path, inside a large nested object too.
TEST(JsonBridge, EveryMemberOfALargeObjectGetsTheValueItsKeyFinds) {
    std::string text = "{\"n\": {";
    // A nested object of 40 members with the values 1000 to 1039, none of which occurs among the k
    // members as they stop at 2999. A value taken from the wrong level would be noticed.
    for (int j = 0; j < 40; j++) {
        text += (j > 0 ? ", \"m" : "\"m") + std::to_string(j) + "\": " + std::to_string(1000 + j);
    }
    text += "}";
    for (int i = 0; i < 3000; i++) {
        text += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
        // Both kinds of duplicate come after the member they repeat. At i = 10 the text gets "K5"
        // with -10, long after "k5" with 5, and at i = 5 it gets a second "k1" with -5. The first
        // member must win, so 5 and 1 are the values expected.
        if (i % 7 == 3) text += ", \"K" + std::to_string(i / 2) + "\": " + std::to_string(-i); // a later case variant
        if (i % 11 == 5) text += ", \"k" + std::to_string(i / 3) + "\": " + std::to_string(-i); // an exact repeat
        // A key holding ':' names a member inside n. At i = 13 the text has "n:m13" with -13, but
        // its path finds 1013.
        if (i % 13 == 0) text += ", \"n:m" + std::to_string(i % 40) + "\": " + std::to_string(-i);
    }
    text += "}";
    Tree tree(vekJsonParse(text.c_str()));
    ASSERT_NE(tree, nullptr);
    Dict d(vekJsonToDict(tree.get()));
    long members = 0;
    // Starts behind the first member, because that is the nested object n and has no integer
    // value. The typed read serves as the reference, so the expected values need not be worked out
    // here.
    for (const vekJson *m = tree->first_child->next; m != nullptr; m = m->next, members++) {
        EXPECT_EQ(valueOf(d.get(), m->key, VEK_TYPE_LONG).long_val, vekGetJInt(tree.get(), m->key)) << m->key;
    }
    // 3000 plain keys, 429 case variants, 273 repeats and 231 paths make 3933 members. The bound
    // makes sure that the loop really went through a large object.
    EXPECT_GT(members, 3600);
}

// Keys that order at the edges (prefixes of one another, the empty key, bytes above 127 that no
// case folding touches, case variants and repeats) in an object large enough to be indexed: each
// member gets the value of the first member that the walk of vekJsonGetObjectItem finds.
TEST(JsonBridge, KeysAtTheEdgesOfTheOrderFindTheirFirstMember) {
    // Each key's value is its position, so a result tells which member was found. "ab", "AB", "Ab"
    // and "aB" are one key and must all give 0, and the second empty key must give 1. The two-byte
    // sequences are the UTF-8 forms of one accented letter in lower and upper case; folding does
    // not touch them, so they remain two keys, 5 and 6.
    const std::vector<std::string> keys = {"ab", "", "a", "AB", "abc", "\xc3\xa9", "\xc3\x89", "\xff", "A",
                                           "Ab", "z", "Z\xff", "", "\x7f", "aB", "b"};
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); i++) {
        text += (i > 0 ? ", \"" : "\"") + keys[i] + "\": " + std::to_string(i);
    }
    text += "}";
    Tree tree(vekJsonParse(text.c_str()));
    ASSERT_NE(tree, nullptr);
    Dict d(vekJsonToDict(tree.get()));
    for (const std::string &key : keys) {
        // The linear walk defines which member is right, and the dictionary made through the index
        // must agree with it.
        const vekJson *first = vekJsonGetObjectItem(tree.get(), key.c_str());
        ASSERT_NE(first, nullptr) << key;
        EXPECT_EQ(valueOf(d.get(), key.c_str(), VEK_TYPE_LONG).long_val, first->int_val) << key;
    }
}

namespace {

// Low 20 bits of the 64-bit FNV-1a hash of a lower-cased key: each byte's step keeps the low bits
// a function of the low bits before it, so keys can be made to agree on them chunk by chunk.
constexpr std::uint32_t kLow20 = (1u << 20) - 1;
// One FNV-1a step, an xor with the byte and then a multiplication by the 64-bit prime. Carries in
// a product only move upward, so cutting the prime to 32 bits and the result to 20 leaves the low
// 20 bits exact. The cast to unsigned char matters for bytes above 127, which would otherwise be
// sign-extended and change higher bits.
std::uint32_t fnvStep(std::uint32_t h, char c) {
    return ((h ^ static_cast<unsigned char>(c)) * static_cast<std::uint32_t>(1099511628211ULL)) & kLow20;
}
constexpr std::uint32_t kFnvStart = static_cast<std::uint32_t>(14695981039346656037ULL) & kLow20;

// Does no lower-casing itself, so it equals the hash of the folded key only for keys already in
// lower case, as those from collidingKeys are.
std::uint32_t fnvLow20(const std::string &key) {
    std::uint32_t h = kFnvStart;
    for (char c : key) h = fnvStep(h, c);
    return h;
}

// Calls visit(chunk, end) for every 5-letter lower-case chunk with the low bits its steps reach from `from`.
template <typename Visit>
void eachChunk(std::uint32_t from, Visit visit) {
    // Works like an odometer without recursion. chunk[depth] is 0 while no letter has been tried
    // at that position, and h[depth] is the hash state before that letter, so chunks with a common
    // beginning share the work for it. The visitor sees this one buffer each time and has to copy
    // a chunk it wants to keep.
    char chunk[6] = {};
    std::uint32_t h[6] = {from};
    for (int depth = 0; depth >= 0;) {
        // All five letters are set. After the visit it steps back one position, so that the next
        // round moves the last letter on.
        if (depth == 5) {
            visit(chunk, h[5]);
            depth--;
            continue;
        }
        chunk[depth] = chunk[depth] == 0 ? 'a' : static_cast<char>(chunk[depth] + 1);
        // The position is used up. Setting it back to 0 makes it start at 'a' again once the
        // position before it has moved on; when position 0 is used up, depth becomes -1 and the
        // loop ends.
        if (chunk[depth] > 'z') {
            chunk[depth] = 0;
            depth--;
            continue;
        }
        h[depth + 1] = fnvStep(h[depth], chunk[depth]);
        depth++;
    }
}

// n distinct keys of four 5-letter chunks whose FNV-1a hashes share their low 20 bits: each chunk
// is one of the chunks that lead from the state before it to the state most of them reach.
std::vector<std::string> collidingKeys(std::size_t n) {
    // There are 26^5 = 11,881,376 chunks but only 2^20 = 1,048,576 states, about 11.3 chunks for
    // each, so the fullest state is reached by at least 12. Four layers then allow at least 12^4 =
    // 20,736 keys, which covers the 20,000 the test asks for. Longer requests could come back
    // short, and the caller has to check the size.
    std::vector<std::vector<std::string>> layers;
    std::uint32_t state = kFnvStart;
    std::vector<std::uint32_t> count(kLow20 + 1);
    for (int layer = 0; layer < 4; layer++) {
        // The counts belong to one starting state, so they are cleared for each layer.
        std::fill(count.begin(), count.end(), 0);
        eachChunk(state, [&](const char *, std::uint32_t end) { count[end]++; });
        // Among equally full states the lowest one is taken, so the same keys come out on each
        // run.
        const auto target = static_cast<std::uint32_t>(std::max_element(count.begin(), count.end()) - count.begin());
        std::vector<std::string> chunks;
        // Repeats the walk to collect the chunks that end in the target. Counting first means that
        // the nearly twelve million chunks need not be stored.
        eachChunk(state, [&](const char *chunk, std::uint32_t end) {
            if (end == target) chunks.emplace_back(chunk, 5);
        });
        layers.push_back(chunks);
        // Each chunk kept for this layer ends in the target, so the next layer can start from that
        // one state. This is what lets chunks of different layers be combined freely without
        // changing the final hash bits.
        state = target;
    }
    std::vector<std::string> keys;
    for (const std::string &a : layers[0])
        for (const std::string &b : layers[1])
            for (const std::string &c : layers[2])
                for (const std::string &d : layers[3]) {
                    // Tested before a key is added, so n = 0 gives an empty list. The keys are
                    // distinct because the chunks within a layer differ and have a fixed length.
                    if (keys.size() == n) return keys;
                    keys.push_back(a + b + c + d);
                }
    return keys;
}

// Counts the key comparisons of a member index.
struct Tally {
    // A pointer, so that copies of the functor add to the same counter and the call operator can
    // be const.
    long *count;
    void operator()() const noexcept { ++*count; }
};

} // namespace

// The member index costs about n log2 n key comparisons to build and log2 n per lookup whatever
// keys a file holds: ordinary ones; ones whose unseeded hash shares its low bits, as a file can aim
// its keys at one slot of a table hashed on their text (an index that became such a table would
// pass them all on every lookup); ones that share their first bytes, past the head of the key that
// ends most comparisons early. Each lookup finds its key's member, and the conversion of the object
// gives every member its own value.
TEST(JsonBridge, AMemberIndexCostsNLogNComparisonsWhateverTheKeys) {
    constexpr std::size_t n = 20000;
    const std::vector<std::string> colliding = collidingKeys(n);
    ASSERT_EQ(colliding.size(), n);
    for (const std::string &key : colliding) ASSERT_EQ(fnvLow20(key), fnvLow20(colliding[0])) << key;
    std::vector<std::string> ordinary, prefixed;
    // A fixed starting value makes the generated keys the same on each run, so a failure can be
    // repeated.
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < n; i++) {
        std::string key;
        for (int j = 0; j < 20; j++) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Takes the upper bits of the state, because the low bits of such a generator, which
            // works modulo 2^64, repeat after short periods.
            key += static_cast<char>('a' + (state >> 33) % 26);
        }
        ordinary.push_back(key);
        prefixed.push_back(std::string(64, 'p') + key);
    }
    const std::pair<const char *, const std::vector<std::string> *> families[] = {
        {"ordinary keys", &ordinary}, {"keys made to collide", &colliding}, {"keys sharing 64 bytes", &prefixed}};
    // About 286,000 for n = 20,000, as log2 n is about 14.3. Building costs around one such amount
    // and the 20,000 lookups around another, so the limit of three leaves some room. An index that
    // compared a key with half the members on each lookup would need about 200 million.
    const double nlogn = n * std::log2(static_cast<double>(n));
    for (const auto &[family, keys] : families) {
        std::string text = "{";
        for (std::size_t i = 0; i < n; i++) text += (i > 0 ? ", \"" : "\"") + (*keys)[i] + "\": " + std::to_string(i);
        text += "}";
        Tree tree(vekJsonParse(text.c_str()));
        ASSERT_NE(tree, nullptr) << family;
        long count = 0;
        // The counter starts with the construction and runs on through the lookups, so the bounds
        // below apply to both together.
        vek::detail::MemberIndex<Tally> index(tree.get(), "test", Tally{&count});
        for (std::size_t i = 0; i < n; i++) {
            const vekJson *found = index.find((*keys)[i].c_str());
            ASSERT_NE(found, nullptr) << family << ": " << (*keys)[i];
            // Each member's value is its position, so this shows that the lookup found that very
            // member and not another one with the same hash bits.
            EXPECT_EQ(found->int_val, static_cast<int>(i)) << family << ": " << (*keys)[i];
        }
        // The lower bound makes sure that the tally is really being called. Without it, a counter
        // left at 0 would satisfy the upper bound.
        EXPECT_GT(count, static_cast<long>(nlogn)) << family << ": every key was sorted and searched";
        EXPECT_LT(count, static_cast<long>(3 * nlogn)) << family;
        Dict d(vekJsonToDict(tree.get()));
        // A sample of 207 members through the dictionary, after the index itself was checked for
        // all of them.
        for (std::size_t i = 0; i < n; i += 97) {
            EXPECT_EQ(valueOf(d.get(), (*keys)[i].c_str(), VEK_TYPE_LONG).long_val, static_cast<long>(i))
                << family << ": " << (*keys)[i];
        }
    }
}

// An allocation that the parse cannot make (the engine's allocator refusing it, wherever in the
// text) is the library's memory error, not the text's fault; the engine itself still returns null.
TEST(JsonBridge, AnAllocationTheParseCannotMakeIsNotTheTextsFault) {
    ScratchDir dir;
    const std::string doc = R"({"a": [1, 2.5, "s\u00e9"], "key": "value", "o": {"b": null, "t": true}})";
    writeFile(dir / "doc.json", doc);
    // The hooks are plain function pointers, and a lambda converts to one only if it captures
    // nothing. A static variable can be used without a capture.
    static long allowed;
    // Each request lowers the counter, also one that is refused, so the difference between two
    // readings is the number of requests made.
    vekJsonHooks hooks{[](std::size_t n) { return allowed-- > 0 ? std::malloc(n) : nullptr; }, std::free};
    // A budget far larger than the parse can use. One full parse is run with it, and the amount
    // missing afterwards is the number of allocations that the document needs.
    allowed = 1L << 40;
    vekJsonInitHooks(&hooks);
    vekJson *whole = vekJsonParse(doc.c_str());
    const long needed = (1L << 40) - allowed;
    vekJsonDelete(whole);
    ASSERT_GT(needed, 10);
    // With a budget of k the first k requests succeed and the next one fails. Going through k from
    // 0 to needed - 1 makes each allocation of the parse the failing one once, so the cleanup of
    // partly built trees is exercised at each point.
    for (long k = 0; k < needed; k++) {
        allowed = k;
        EXPECT_EQ(vekJsonParse(doc.c_str()), nullptr) << k;
        // A null error position together with a null result is what tells a failed allocation from
        // a syntax error, and the bridge chooses its message accordingly.
        EXPECT_EQ(vekJsonGetErrorPos(), nullptr) << k;
        // The parse before has used the budget up, so it is set again for each call.
        allowed = k;
        EXPECT_EQ(fatalOf([&] { Dict owned(vekDictFromJsonString(doc.c_str())); }),
                  "vekDictFromJsonString: Cannot allocate memory space")
            << k;
        allowed = k;
        EXPECT_EQ(fatalOf([&] { Tree owned(vekReadJsonExternalLibStruct((dir / "doc.json").c_str())); }),
                  "vekReadJsonExternalLibStruct: Cannot allocate memory space")
            << k;
    }
    // The hooks are global to the process. Left in place, they would make later tests allocate
    // through the exhausted counter.
    vekJsonInitHooks(nullptr);
}

TEST(JsonBridge, FilesThatDoNotParse) {
    ScratchDir dir;
    writeFile(dir / "bad.json", "{\"a\": tru}");
    // Both readers report the same function name, because vekReadJson reads its file through
    // vekReadJsonExternalLibStruct. The quoted rest starts at the word that could not be parsed.
    EXPECT_EQ(fatalOf([&] { vekReadJsonExternalLibStruct((dir / "bad.json").c_str()); }),
              "vekReadJsonExternalLibStruct: JSON Error before: [tru}]\n");
    EXPECT_EQ(fatalOf([&] { vekReadJson("%s", (dir / "bad.json").c_str()); }),
              "vekReadJsonExternalLibStruct: JSON Error before: [tru}]\n");
    const std::string missing = fatalOf([&] { vekReadJson("%s", (dir / "none.json").c_str()); });
    EXPECT_NE(missing.find("Cannot open file"), std::string::npos) << missing;
}

namespace {

// The bytes of a literal, NUL bytes inside it included.
template <std::size_t N>
std::string withNul(const char (&text)[N]) {
    // N counts the terminator that the compiler adds, hence N - 1. Giving the length keeps the
    // inner NUL bytes, at the first of which a construction from a plain pointer would stop. In
    // such a literal no octal digit may follow \0 directly, since it would become part of the
    // escape.
    return std::string(text, N - 1);
}

} // namespace

// A refusal names its cause where the text from the error on does not show it. Nesting deeper than
// the parser takes: that text is cut short ("...]") where the message could not hold the cause
// after it. A NUL byte of a file inside a key, a string or one of its escapes ends the text the
// parser sees there. A NUL byte between values, and a file that ends inside a string, are plain
// syntax errors.
TEST(JsonBridge, RefusalsNameTheirCause) {
    const std::string depth = "nesting deeper than " + std::to_string(VEK_JSON_MAX_DEPTH);
    // One more than the depth allowed, so both texts are well formed and go exactly one level too
    // deep.
    const std::string closings(VEK_JSON_MAX_DEPTH + 1, ']'), braces(VEK_JSON_MAX_DEPTH + 1, '}');
    const std::string justTooDeep = std::string(VEK_JSON_MAX_DEPTH + 1, '[') + closings;
    // Of the two opening brackets in the expected text the first belongs to the message and the
    // second to the document: it is the innermost one, where the parser stopped. The object case
    // below likewise shows only its innermost object and the closing braces.
    EXPECT_EQ(fatalOf([&] { Dict d(vekDictFromJsonString(justTooDeep.c_str())); }),
              "vekDictFromJsonString: JSON Error before: [[" + closings + "]\n" + depth);
    std::string objects;
    for (int i = 0; i <= VEK_JSON_MAX_DEPTH; i++) objects += "{\"a\": ";
    objects += "1" + braces;
    EXPECT_EQ(fatalOf([&] { Dict d(vekDictFromJsonString(objects.c_str())); }),
              "vekDictFromJsonString: JSON Error before: [{\"a\": 1" + braces + "]\n" + depth);
    // 100,000 deep: the message holds as much of the text as leaves room for the cause.
    const std::string deep(100000, '[');
    const std::string said = fatalOf([&] { Dict d(vekDictFromJsonString(deep.c_str())); });
    const std::string head = "vekDictFromJsonString: JSON Error before: [", tail = "...]\n" + depth;
    // Must hold before the sizes are subtracted, because they are unsigned and would wrap around
    // to huge lengths.
    ASSERT_GT(said.size(), head.size() + tail.size()) << said;
    EXPECT_EQ(said.substr(0, head.size()), head);
    EXPECT_EQ(said.substr(said.size() - tail.size()), tail);
    const std::string shown = said.substr(head.size(), said.size() - head.size() - tail.size());
    EXPECT_EQ(shown, std::string(shown.size(), '['));
    // fatalOf puts the function name in front, so that part is taken off. What remains fills the
    // message buffer up to its last byte, which the terminator needs: the text was shortened by
    // just as much as the cause required.
    EXPECT_EQ(said.size() - std::strlen("vekDictFromJsonString: "), std::size_t{VEK_STR_DEFAULT_SIZE - 1});

    ScratchDir dir;
    const std::string plain = "vekReadJsonExternalLibStruct: JSON Error before: []\n";
    const std::string nul = plain + "NUL byte inside a JSON string";
    struct Case {
        std::string file, message;
    } cases[] = {
        {withNul("{\"ke\0y\": 1}"), nul},
        {withNul("{\"k\": 1, \"a\": \"x\0y\"}"), nul},
        {withNul("[\"\\u00\0\"]"), nul},
        {withNul("[\"\\\0\"]"), nul},
        {withNul("[\"\\ud83d\\ude0\0\"]"), nul},
        {withNul("{\"a\": \0 1}"), plain},
        {"{\"a\": \"xy", plain},
    };
    for (const Case &c : cases) {
        writeFile(dir / "cut.json", c.file);
        EXPECT_EQ(fatalOf([&] { vekReadJsonExternalLibStruct((dir / "cut.json").c_str()); }), c.message) << c.file;
        EXPECT_EQ(fatalOf([&] { Dict d(vekReadJson("%s", (dir / "cut.json").c_str())); }), c.message) << c.file;
    }
}

// Like the other death test, but for text that does not parse. The expected output is a regular
// expression, so the brackets around the quoted rest are escaped.
TEST(JsonBridgeDeathTest, TextThatDoesNotParseEndsTheProcess) {
    EXPECT_EXIT(vekDictFromJsonString("[1, }"), testing::ExitedWithCode(255),
                "Error in vekDictFromJsonString: \nJSON Error before: \\[}\\]");
}

namespace {

// A dictionary of one entry per value type the writer handles; it owns what it holds.
Dict everyType() {
    Dict d(vekCreateDict());
    // The dictionary takes over what a value points to, so the arrays, matrices and dictionaries
    // made below are not destroyed here.
    auto put = [&](const char *key, vekGVal val) { vekInsertKeyValIntoDict(vekInitStrGVal(key), val, d.get()); };
    put("yes", vekInitBoolGVal(true));
    put("no", vekInitBoolGVal(false));
    // Holds characters that need an escape (quote, backslash, newline, tab and a control
    // character) next to a slash and a two-byte UTF-8 letter.
    put("text", vekInitStrGVal("say \"hi\"\\ \n\ttab \x01 / \xc3\xa9"));
    // Whole numbers stay within the int range, because the bridge reads integers as int and would
    // refuse anything larger when the file is read back.
    put("min", vekInitLongGVal(INT_MIN));
    put("max", vekInitLongGVal(INT_MAX));
    put("zero", vekInitLongGVal(0));
    put("pi", vekInitDblGVal(3.14159265));
    put("tenth", vekInitDblGVal(0.1));
    put("negative", vekInitDblGVal(-2.5));
    // Values whose "%lf" text would lose them.
    put("small", vekInitDblGVal(1e-7));
    put("third", vekInitDblGVal(1.0 / 3));
    put("tiny", vekInitDblGVal(-1e-300));
    put("largest", vekInitDblGVal(DBL_MAX));
    put("denormal", vekInitDblGVal(5e-324));
    vekIntArray *ia = vekCreateIntArray(3);
    ia->val[0] = -1, ia->val[1] = 0, ia->val[2] = 7;
    put("ints", vekInitIntArrayGVal(ia));
    vekDblArray *da = vekCreateDblArray(5);
    // A NaN appears only inside an array, where the null written for it is read as a real again.
    // As a single value it would come back as a null pointer entry, and the comparison of types in
    // the round trip would fail.
    da->val[0] = 0.125, da->val[1] = -1e-3, da->val[2] = 1.0 / 3, da->val[3] = -1e-300, da->val[4] = NAN;
    put("doubles", vekInitDblArrayGVal(da));
    vekStrArray *sa = vekCreateStrArray(2);
    std::strcpy(sa->val[0], "a\"b");
    std::strcpy(sa->val[1], "c\\d\n");
    put("strings", vekInitStrArrayGVal(sa));
    vekIntMatrix *im = vekCreateIntMatrix(2, 2);
    for (int k = 0; k < 4; k++) im->val[k] = k - 1;
    put("imatrix", vekInitIntMatrixGVal(im));
    // Four columns and one row, the columns coming first. 1e-7f is the cell that six decimals
    // would turn into zero.
    vekMatrix *fm = vekCreateMatrix(4, 1);
    fm->val[0] = 1.5f, fm->val[1] = -0.25f, fm->val[2] = 2.0f, fm->val[3] = 1e-7f;
    put("fmatrix", vekInitDblMatrixGVal(fm));
    vekStrMatrix *sm = vekCreateStrMatrix(1, 2);
    std::strcpy(sm->val[0], "x");
    std::strcpy(sm->val[1], "\"y\"");
    put("smatrix", vekInitStrMatrixGVal(sm));
    vekDict *inner = vekCreateDict();
    vekInsertKeyValIntoDict(vekInitStrGVal("k"), vekInitStrGVal("v"), inner);
    vekDict *innermost = vekCreateDict();
    vekInsertKeyValIntoDict(vekInitStrGVal("z"), vekInitLongGVal(-3), innermost);
    vekInsertKeyValIntoDict(vekInitStrGVal("deeper"), vekInitDictGVal(innermost), inner);
    put("nested", vekInitDictGVal(inner));
    put("emptydict", vekInitDictGVal(vekCreateDict()));
    return d;
}

// The bit pattern of a double, for comparisons stricter than ==, which treats 0.0 and -0.0 as
// equal. memcpy is the defined way to look at the bytes of another type.
std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The value of entry key of the read dictionary equals the written one's.
void expectSameValue(vekDict *written, vekDict *read, const char *key) {
    SCOPED_TRACE(key);
    vekGVal w{};
    size_t index = 0;
    // Gives the position of the entry through index. The bucket is read directly because the
    // entry's type is not known yet, and valueOf needs one.
    ASSERT_TRUE(vekDictContainGKey(vekInitStrGVal(key), written, &index));
    w = written->buckets[index].val;
    const vekGVal r = valueOf(read, key, w.type);
    switch (w.type) {
    case VEK_TYPE_BOOL: EXPECT_EQ(r.bool_val, w.bool_val); break;
    case VEK_TYPE_STRING: EXPECT_STREQ(r.str_val, w.str_val); break;
    case VEK_TYPE_LONG: EXPECT_EQ(r.long_val, w.long_val); break;
    case VEK_TYPE_DOUBLE: EXPECT_EQ(bitsOf(r.dbl_val), bitsOf(w.dbl_val)) << r.dbl_val << " " << w.dbl_val; break;
    case VEK_TYPE_INT_ARRAY: EXPECT_EQ(elems(r.int_array_val), elems(w.int_array_val)); break;
    case VEK_TYPE_DBL_ARRAY: {
        const std::vector<double> got = elems(r.dbl_array_val), want = elems(w.dbl_array_val);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); i++) {
            // NaN comes back as a NaN (written as null); every other value bit for bit.
            if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
            else EXPECT_EQ(bitsOf(got[i]), bitsOf(want[i])) << got[i] << " " << want[i];
        }
        break;
    }
    case VEK_TYPE_STR_ARRAY:
        EXPECT_EQ(strings(r.str_array_val->val, r.str_array_val->n), strings(w.str_array_val->val, w.str_array_val->n));
        break;
    case VEK_TYPE_INT_MATRIX:
        EXPECT_EQ(shape(r.int_matrix_val), shape(w.int_matrix_val));
        EXPECT_EQ(elems(r.int_matrix_val), elems(w.int_matrix_val));
        break;
    case VEK_TYPE_MATRIX:
        EXPECT_EQ(shape(r.dbl_matrix_val), shape(w.dbl_matrix_val));
        EXPECT_EQ(elems(r.dbl_matrix_val), elems(w.dbl_matrix_val));
        break;
    case VEK_TYPE_STR_MATRIX:
        EXPECT_EQ(shape(r.str_matrix_val), shape(w.str_matrix_val));
        EXPECT_EQ(strings(r.str_matrix_val->val, r.str_matrix_val->n),
                  strings(w.str_matrix_val->val, w.str_matrix_val->n));
        break;
    case VEK_TYPE_DICT:
        // Compares the key lists first, which catches extra, missing or reordered entries that the
        // recursion over the written keys alone would not see.
        EXPECT_EQ(keysOf(r.dict_val), keysOf(w.dict_val));
        for (const std::string &k : keysOf(w.dict_val)) expectSameValue(w.dict_val, r.dict_val, k.c_str());
        break;
    default: FAIL() << "unexpected type " << w.type;
    }
}

} // namespace

// Pins the file layouts byte for byte. The normal form indents with tabs and writes one entry per
// line; the minified form drops tabs and line breaks between entries but keeps the space after
// each colon, and both end with a newline.
TEST(JsonWriter, WritesTheDocumentedLayout) {
    ScratchDir dir;
    Dict d(vekCreateDict());
    vekInsertKeyValIntoDict(vekInitStrGVal("a"), vekInitLongGVal(1), d.get());
    vekDict *b = vekCreateDict();
    vekInsertKeyValIntoDict(vekInitStrGVal("c"), vekInitStrGVal("x"), b);
    vekInsertKeyValIntoDict(vekInitStrGVal("b"), vekInitDictGVal(b), d.get());
    vekWriteJson(d.get(), "%s/%s", dir.path().c_str(), "doc.json");
    EXPECT_EQ(readFile(dir / "doc.json"), "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": \"x\"\n\t}\n}\n");
    vekWriteJsonMinified(d.get(), "%s", (dir / "min.json").c_str());
    EXPECT_EQ(readFile(dir / "min.json"), "{\"a\": 1,\"b\": {\"c\": \"x\"}}\n");

    Dict empty(vekCreateDict());
    vekWriteJson(empty.get(), "%s", (dir / "empty.json").c_str());
    EXPECT_EQ(readFile(dir / "empty.json"), "{\n}\n");
    vekWriteJsonMinified(empty.get(), "%s", (dir / "empty_min.json").c_str());
    EXPECT_EQ(readFile(dir / "empty_min.json"), "{}\n");

    Dict tenth(vekCreateDict());
    vekInsertKeyValIntoDict(vekInitStrGVal("v"), vekInitDblGVal(0.1), tenth.get());
    vekWriteJson(tenth.get(), "%s", (dir / "tenth.json").c_str());
    EXPECT_EQ(readFile(dir / "tenth.json"), "{\n\t\"v\": 0.100000\n}\n");
    Dict back(vekReadJson("%s", (dir / "tenth.json").c_str()));
    EXPECT_DOUBLE_EQ(valueOf(back.get(), "v", VEK_TYPE_DOUBLE).dbl_val, 0.1);
}

// Each table row gives the text of one value as a key and as a value. The two differ: keys are
// quoted and keep the six-decimal form, so 1e-7 as a key is "0.000000", while as a value it gets
// the digits needed to read it back.
TEST(JsonWriter, KeyAndValueTexts) {
    // Its address is used as a sample pointer, and the expected text is made with the same %p
    // format, since the address differs from run to run.
    static int anything;
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "\"%p\"", static_cast<void *>(&anything));
    vekIntArray *ia = vekCreateIntArray(2);
    ia->val[0] = 1, ia->val[1] = -2;
    vekDblArray *da = vekCreateDblArray(3);
    da->val[0] = 0.5, da->val[1] = NAN, da->val[2] = -INFINITY;
    vekStrArray *sa = vekCreateStrArray(2);
    std::strcpy(sa->val[0], "q\"");
    std::strcpy(sa->val[1], "");
    vekIntMatrix *im = vekCreateIntMatrix(2, 2);
    // Only one cell is set. The expected text [[0, 0], [0, 4]] also pins that a new matrix starts
    // with zeros, just as the untouched second cell of sm below has to be an empty string.
    im->val[3] = 4;
    vekMatrix *fm = vekCreateMatrix(2, 1);
    fm->val[0] = 0.5f, fm->val[1] = INFINITY;
    vekMatrix *fm2 = vekCreateMatrix(3, 1); // floats read back as floats
    fm2->val[0] = 0.1f, fm2->val[1] = 1e-7f, fm2->val[2] = 16777216.0f;
    vekDblArray *da2 = vekCreateDblArray(2);
    // Elements of a double array are written with ten decimals, where single doubles and matrix
    // cells have six. 0.1 reads back from 0.1000000000, but 1.0 / 3 does not from ten decimals and
    // gets its shortest exact text.
    da2->val[0] = 0.1, da2->val[1] = 1.0 / 3;
    vekStrMatrix *sm = vekCreateStrMatrix(1, 2);
    std::strcpy(sm->val[0], "a\tb");
    // Three columns and no rows, which prints as [], since the text has nowhere to keep the column
    // count.
    vekIntMatrix *norows = vekCreateIntMatrix(3, 0);
    // Its type is never set. With uchar_val at 1 it is written as true, both as a key and as a
    // value.
    vekGVal untyped{};
    untyped.uchar_val = 1;
    vekGVal str = vekInitStrGVal("a\"b\\c\n");

    struct Case {
        vekGVal gv;
        const char *key;   // null: a key of this type is refused
        const char *value; // null: a value of this type is refused
    } cases[] = {
        {untyped, "\"true\"", "true"},
        {vekInitBoolGVal(false), "\"false\"", "false"},
        {vekInitCharGVal('x'), "\"x\"", "\"x\""},
        {vekInitCharGVal('"'), "\"\\\"\"", "\"\\\"\""},
        {vekInitUCharGVal('Q'), "\"Q\"", "\"Q\""},
        {str, "\"a\\\"b\\\\c\\n\"", "\"a\\\"b\\\\c\\n\""},
        {vekInitLongGVal(-5), "\"-5\"", "-5"},
        {vekInitULongGVal(ULONG_MAX), "\"18446744073709551615\"", "18446744073709551615"},
        {vekInitDblGVal(2.5), "\"2.500000\"", "2.500000"},
        {vekInitDblGVal(NAN), "\"nan\"", "null"},
        {vekInitDblGVal(INFINITY), "\"inf\"", "null"},
        // "%lf" stands only where it reads back; otherwise the shortest exact text, a real.
        {vekInitDblGVal(1e-7), "\"0.000000\"", "1.0e-07"},
        {vekInitDblGVal(-1e-300), "\"-0.000000\"", "-1.0e-300"},
        {vekInitDblGVal(1.0 / 3), "\"0.333333\"", "0.3333333333333333"},
        {vekInitDblGVal(2.0), "\"2.000000\"", "2.000000"},
        {vekInitIntArrayGVal(ia), nullptr, "[1, -2]"},
        {vekInitDblArrayGVal(da), nullptr, "[0.5000000000, null, null]"},
        {vekInitStrArrayGVal(sa), nullptr, "[\"q\\\"\", \"\"]"},
        {vekInitIntMatrixGVal(im), nullptr, "[[0, 0], [0, 4]]"},
        {vekInitIntMatrixGVal(norows), nullptr, "[]"},
        {vekInitDblMatrixGVal(fm), nullptr, "[[0.500000, null]]"},
        {vekInitDblMatrixGVal(fm2), nullptr, "[[0.100000, 1.0e-07, 16777216.000000]]"},
        {vekInitDblArrayGVal(da2), nullptr, "[0.1000000000, 0.3333333333333333]"},
        {vekInitStrMatrixGVal(sm), nullptr, "[[\"a\\tb\"], [\"\"]]"},
        {vekInitIntArrayGVal(nullptr), nullptr, "null"},
        {vekInitPtrGVal(nullptr), nullptr, "null"},
        {vekInitPtrGVal(&anything), nullptr, pointer},
        {vekInitDictGVal(nullptr), nullptr, nullptr},
        {vekGVal{VEK_TYPE_INT, {}}, nullptr, nullptr},
    };
    // The function makes both texts in one call, so each value is tried as both at once, then as a
    // key beside a good value, then as a value beside a good key. This shows which of the two was
    // refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(vekCDataTypeToString(c.gv.type));
        char *k = nullptr, *v = nullptr;
        if (c.key != nullptr) {
            vekKeyAsQuoteAndValToString(&k, &v, c.gv, c.gv);
            EXPECT_EQ(take(k), c.key);
            EXPECT_EQ(take(v), c.value);
        }
        const vekGVal goodKey = vekInitLongGVal(1);
        const std::string err = fatalOf([&] { vekKeyAsQuoteAndValToString(&k, &v, c.gv, goodKey); });
        EXPECT_EQ(err, c.key != nullptr ? "" : "vekKeyValToString: Invalid Type for Key");
        // An empty message means that the call went through and left two strings to release. After
        // a refusal there are none to free.
        if (err.empty()) {
            std::free(k);
            std::free(v);
        }
        if (c.value != nullptr) {
            vekKeyAsQuoteAndValToString(&k, &v, goodKey, c.gv);
            EXPECT_EQ(take(k), "\"1\"");
            EXPECT_EQ(take(v), c.value);
        } else {
            EXPECT_EQ(fatalOf([&] { vekKeyAsQuoteAndValToString(&k, &v, goodKey, c.gv); }),
                      "vekKeyValToString: Invalid Type for Val");
        }
    }
    // The table holds only copies of the pointers, so the string and each container are released
    // here once, after the last use.
    vekFreeGVal(str);
    vekDestroyIntArray(&ia);
    vekDestroyDblArray(&da);
    vekDestroyStrArray(&sa);
    vekDestroyIntMatrix(&im);
    vekDestroyIntMatrix(&norows);
    vekDestroyMatrix(&fm);
    vekDestroyMatrix(&fm2);
    vekDestroyDblArray(&da2);
    vekDestroyStrMatrix(&sm);

    // Strings come out byte for byte as the tree printer writes them.
    for (const char *s : {"plain", "", "tab\there", "q\"\\/", "\x01\x1f\x7f", "\xe2\x82\xac \xf0\x9f\x98\x80"}) {
        char *k = nullptr, *v = nullptr;
        vekGVal gv = vekInitStrGVal(s);
        vekKeyAsQuoteAndValToString(&k, &v, gv, gv);
        // The printer of the tree library is the reference, so the two escaping routines cannot
        // drift apart unnoticed. The key and the value must come out alike, as both are quoted
        // strings.
        Tree node(vekJsonCreateString(s));
        const std::string printed = compact(node.get());
        EXPECT_EQ(take(k), printed);
        EXPECT_EQ(take(v), printed);
        vekFreeGVal(gv);
    }
}

TEST(JsonWriter, DictionariesRoundTripThroughFiles) {
    ScratchDir dir;
    Dict written = everyType();
    vekWriteJson(written.get(), "%s", (dir / "doc.json").c_str());
    vekWriteJsonMinified(written.get(), "%s", (dir / "min.json").c_str());
    for (const char *name : {"doc.json", "min.json"}) {
        SCOPED_TRACE(name);
        // Strictly one JSON value in the file.
        const std::string text = readFile(dir / name);
        // The last argument makes the parser refuse anything after the value. This is needed
        // because the conversion from text accepts trailing text, so reading the file back would
        // not reveal it.
        Tree strict(vekJsonParseWithOpts(text.c_str(), nullptr, 1));
        ASSERT_TRUE(strict) << text;
        Dict read(vekReadJson("%s", (dir / name).c_str()));
        // Keys, then types, then values: the order of the entries has to survive as well, since
        // both lists follow the iteration.
        EXPECT_EQ(keysOf(read.get()), keysOf(written.get()));
        EXPECT_EQ(typesOf(read.get()), typesOf(written.get()));
        for (const std::string &k : keysOf(written.get())) expectSameValue(written.get(), read.get(), k.c_str());
        // The writer's six decimals stand where they read back; pi needs more and gets them.
        EXPECT_NE(text.find("\"tenth\": 0.100000"), std::string::npos);
        EXPECT_NE(text.find("\"pi\": 3.14159265"), std::string::npos);
        // Written again, the text is the same.
        vekWriteJson(read.get(), "%s", (dir / "again.json").c_str());
        // Both passes compare with the indented file. The minified one therefore has to lead to
        // the same dictionary and the same text, and what is written must be stable after one
        // round.
        EXPECT_EQ(readFile(dir / "again.json"), readFile(dir / "doc.json"));
    }
}

TEST(JsonWriter, EveryWrittenFileReadsBack) {
    // Keys and values the dictionary bridge never makes still give JSON that parses: chars and
    // pointers as strings, non-finite numbers and missing dictionaries as null, every key quoted.
    ScratchDir dir;
    static int anything;
    Dict d(vekCreateDict());
    vekInsertKeyValIntoDict(vekInitCharGVal('c'), vekInitCharGVal('\n'), d.get());
    vekInsertKeyValIntoDict(vekInitUCharGVal('u'), vekInitUCharGVal('"'), d.get());
    vekInsertKeyValIntoDict(vekInitLongGVal(-4), vekInitULongGVal(5), d.get());
    vekInsertKeyValIntoDict(vekInitULongGVal(6), vekInitPtrGVal(&anything), d.get());
    vekInsertKeyValIntoDict(vekInitDblGVal(1.5), vekInitDblGVal(NAN), d.get());
    vekInsertKeyValIntoDict(vekInitStrGVal("inf"), vekInitDblGVal(-INFINITY), d.get());
    vekInsertKeyValIntoDict(vekInitStrGVal("none"), vekInitDictGVal(nullptr), d.get());
    vekInsertKeyValIntoDict(vekInitLongGVal(7), vekInitDictGVal(vekCreateDict()), d.get());
    vekWriteJson(d.get(), "%s", (dir / "odd.json").c_str());
    Dict read(vekReadJson("%s", (dir / "odd.json").c_str()));
    // Keys of other types come back as strings, as JSON has no other keys: -4 is now "-4" and 1.5
    // is "1.500000", with the writer's six decimals.
    EXPECT_EQ(keysOf(read.get()), (std::vector<std::string>{"c", "u", "-4", "6", "1.500000", "inf", "none", "7"}));
    // The types change where JSON has no counterpart. A char and a pointer return as strings, an
    // unsigned long as a long, and NaN, minus infinity and the missing dictionary as null
    // pointers. The empty dictionary remains a dictionary.
    EXPECT_EQ(typesOf(read.get()),
              (std::vector<vekCDataType>{VEK_TYPE_STRING, VEK_TYPE_STRING, VEK_TYPE_LONG, VEK_TYPE_STRING, VEK_TYPE_PTR,
                                         VEK_TYPE_PTR, VEK_TYPE_PTR, VEK_TYPE_DICT}));
    EXPECT_STREQ(valueOf(read.get(), "c", VEK_TYPE_STRING).str_val, "\n");
    EXPECT_STREQ(valueOf(read.get(), "u", VEK_TYPE_STRING).str_val, "\"");
    char pointer[64];
    // Without quotes here, unlike in KeyAndValueTexts, because reading the file has already
    // removed them.
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void *>(&anything));
    EXPECT_STREQ(valueOf(read.get(), "6", VEK_TYPE_STRING).str_val, pointer);
}

TEST(JsonWriter, Failures) {
    ScratchDir dir;
    Dict d(vekCreateDict());
    vekInsertKeyValIntoDict(vekInitStrGVal("a"), vekInitLongGVal(1), d.get());
    const std::string nowhere = dir / "missing/doc.json";
    EXPECT_EQ(fatalOf([&] { vekWriteJson(d.get(), "%s", nowhere.c_str()); }),
              "vekWriteJson: Cannot open file: \"" + nowhere + "\": No such file or directory");
    // The minified writer reports its problems under the name vekWriteJson as well.
    EXPECT_EQ(fatalOf([&] { vekWriteJsonMinified(d.get(), "%s", nowhere.c_str()); }),
              "vekWriteJson: Cannot open file: \"" + nowhere + "\": No such file or directory");
    // On Linux this device can be opened, but writing to it fails for lack of space. A text this
    // short may stay in a stream buffer until it is flushed or closed, so an error arising only
    // then has to be reported too.
    EXPECT_EQ(fatalOf([&] { vekWriteJson(d.get(), "/dev/full"); }),
              "vekWriteJson: Cannot write file /dev/full: No space left on device");
    // A value the writer has no text for stops it before the file is made.
    vekInsertKeyValIntoDict(vekInitStrGVal("bad"), vekGVal{VEK_TYPE_FLOAT, {}}, d.get());
    EXPECT_EQ(fatalOf([&] { vekWriteJson(d.get(), "%s", (dir / "bad.json").c_str()); }),
              "vekKeyValToString: Invalid Type for Val");
    EXPECT_FALSE(exists(dir / "bad.json"));
    // A null dictionary is written as an empty one.
    vekWriteJson(nullptr, "%s", (dir / "null.json").c_str());
    EXPECT_EQ(readFile(dir / "null.json"), "{\n}\n");
}

} // namespace json_document
