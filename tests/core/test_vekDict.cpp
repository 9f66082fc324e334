/*
 * Checks the generic value type and the insertion-ordered hash dictionary: comparison, text and
 * copying of values, hash and probe order, growth, nested "a:b" keys, copying, merging, printing
 * and release. Values are built by two short helpers and handed to the dictionary calls, which
 * take over the keys, so a key needed afterwards is copied first. An owning handle destroys the
 * dictionary when a test ends, while two shared helpers read the keys in order and check the links
 * between buckets. The randomized tests run the same steps on a std::map and compare after each
 * one. Error cases take the message of the fatal error and go on, except one that lets the process
 * end.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vekDict.h"
#include "vekMatrix.h"
#include "vek_test.hpp"

namespace dicts {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// The string value holds its own heap copy, so each one must be consumed by a dictionary call or
// released with vekFreeGVal. Insertion, lookup and removal take the key over; vekHashing and
// vekGetHashKey leave it to the caller.
vekGVal S(const char *s) { return vekInitStrGVal(s); }
vekGVal L(long v) { return vekInitLongGVal(v); }

// Owning handle for a test dictionary; owns_elements is set so that strings, arrays and nested
// dictionaries it holds are released with it.
struct Dict {
    vekDict *d;
    // Takes over the dictionary and overwrites its owns_elements flag. Pass false when the
    // elements belong to another dictionary, or they would be released twice.
    explicit Dict(vekDict *dict, bool owns = true) : d(dict) { d->owns_elements = owns; }
    ~Dict() { vekDestroyDict(&d); }
    // A copied handle would destroy the same dictionary a second time.
    Dict(const Dict &) = delete;
    Dict &operator=(const Dict &) = delete;
    vekDict *operator->() const { return d; }
    // Lets the handle be passed straight to the library's functions, which take a plain vekDict
    // pointer.
    operator vekDict *() const { return d; }
};

// Turns an allocated C string into a std::string and frees it, so the argument must not be used
// afterwards. A null becomes "(null)", which makes a comparison fail readably where building a
// std::string from null would be undefined.
std::string text(char *s) {
    std::string out = s == nullptr ? "(null)" : s;
    std::free(s);
    return out;
}

// Keys in iteration order, as their texts.
std::vector<std::string> keys(const vekDict *d) {
    // The texts are those of vekKeyValToString, so string keys come back inside double quotes and
    // expected lists must include them. Both texts are allocated by each call: text() frees the
    // key's, and the value's is freed unused.
    std::vector<std::string> out;
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) {
        char *k = nullptr, *v = nullptr;
        vekKeyValToString(&k, &v, kv);
        out.push_back(text(k));
        std::free(v);
    }
    return out;
}

// Walks the links both ways and checks them against nused.
void expectLinksConsistent(const vekDict *d) {
    // The forward walk compares each bucket's prev with the index just left, which checks both
    // directions in one pass. The bound on n ends the walk one step past nused, so a cycle is
    // reported and does not loop forever. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    size_t n = 0;
    int prev = -1;
    for (int i = d->first; i >= 0; i = d->buckets[i].next) {
        ASSERT_LT(n, d->nused + 1) << "cycle in the insertion links";
        EXPECT_EQ(d->buckets[i].prev, prev);
        EXPECT_NE(d->buckets[i].key.type, VEK_TYPE_UNTYPED);
        prev = i;
        n++;
    }
    EXPECT_EQ(prev, d->last);
    EXPECT_EQ(n, d->nused);
    // Counts the filled buckets of the whole table apart from the links. A bucket that is filled
    // but not linked, or one that was unlinked but not cleared, shows up here although the walk
    // above looks right.
    size_t occupied = 0;
    for (size_t i = 0; i < d->capacity; i++) occupied += d->buckets[i].key.type != VEK_TYPE_UNTYPED;
    EXPECT_EQ(occupied, d->nused);
}

} // namespace

// Values are equal only when both type and payload agree, so a long 5 differs from an unsigned
// long 5. NaN follows the floating-point rule and differs from itself, and two untyped values are
// not equal either.
TEST(GVal, ComparisonByTypeAndPayload) {
    const double nan = std::nan("");
    struct Case {
        vekGVal a, b;
        bool equal;
    } cases[] = {
        {vekInitBoolGVal(true), vekInitBoolGVal(true), true},
        {vekInitCharGVal('a'), vekInitCharGVal('a'), true},
        {vekInitCharGVal('a'), vekInitUCharGVal('a'), false}, // types differ
        {L(5), L(5), true},
        {L(5), L(-5), false},
        {L(5), vekInitULongGVal(5), false},
        {vekInitDblGVal(0.5), vekInitDblGVal(0.5), true},
        {vekInitDblGVal(nan), vekInitDblGVal(nan), false},
        {vekInitPtrGVal(nullptr), vekInitPtrGVal(nullptr), true},
        {vekInitIntArrayGVal(nullptr), vekInitIntArrayGVal(nullptr), false}, // containers never equal
        {vekGVal{}, vekGVal{}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(vekCompareGVal(c.a, c.b), c.equal) << vekCDataTypeToString(c.a.type);

    vekGVal s1 = S("abc"), s2 = S("abc"), s3 = S("abd");
    EXPECT_NE(s1.str_val, s2.str_val) << "each string value owns its copy";
    EXPECT_TRUE(vekCompareGVal(s1, s2));
    EXPECT_FALSE(vekCompareGVal(s1, s3));
    vekFreeGVal(s1), vekFreeGVal(s2), vekFreeGVal(s3);
}

// The largest unsigned long, 2^64 - 1, is in the table because printing it as a signed number
// would give -1. A null dictionary gives an empty text here, whereas vekKeyValToString writes
// "null" for it.
TEST(GVal, TextsOfValues) {
    int x = 0;
    struct Case {
        vekGVal gv;
        std::string text;
    } cases[] = {
        {vekInitBoolGVal(false), "false"},
        {vekInitCharGVal('q'), "'q'"},
        {vekInitUCharGVal('Z'), "'Z'"},
        {L(-42), "-42"},
        {vekInitULongGVal(18446744073709551615UL), "18446744073709551615"},
        {vekInitDblGVal(1.5), "1.500000"},
        {vekInitPtrGVal(nullptr), "null"},
        {vekInitIntArrayGVal(nullptr), ""},
        {vekInitDictGVal(nullptr), ""},
    };
    for (const Case &c : cases) EXPECT_EQ(text(vekGValToString(c.gv)), c.text);
    // How %p looks depends on the C library, so the expected text is made with the same format and
    // not written out.
    char expected[64];
    std::snprintf(expected, sizeof expected, "%p", static_cast<void *>(&x));
    EXPECT_EQ(text(vekGValToString(vekInitPtrGVal(&x))), expected);

    // A string longer than the 4096-character room is not cut.
    const std::string longText(5000, 'x');
    // The expected text has 5002 characters: the 5000 of the string and its two quotes.
    vekGVal s = S(longText.c_str());
    EXPECT_EQ(text(vekGValToString(s)), "\"" + longText + "\"");
    vekFreeGVal(s);
}

// Each container is copied, then either the copy is changed and the source looked at, or the
// pointers are compared and the contents checked. The strcpy writes one character over one
// character, so it stays within the copied string's room.
TEST(GVal, CopiesAreDeepAndIndependent) {
    vekStrArray *sa = vekStrValues(2, "a", "b");
    vekGVal copy = vekCopyGVal(vekInitStrArrayGVal(sa));
    ASSERT_NE(copy.str_array_val, sa);
    std::strcpy(copy.str_array_val->val[0], "z");
    EXPECT_STREQ(sa->val[0], "a");

    vekIntArray *ia = vekCreateIntArray(3);
    ia->val[0] = 7, ia->val[2] = -1;
    vekGVal icopy = vekCopyGVal(vekInitIntArrayGVal(ia));
    ASSERT_NE(icopy.int_array_val, ia);
    EXPECT_EQ(icopy.int_array_val->n, 3);
    EXPECT_EQ(icopy.int_array_val->val[0], 7);
    EXPECT_EQ(icopy.int_array_val->val[2], -1);

    double dv[2] = {0.25, -3};
    vekDblArray *da = vekCopyDblArray(dv, 2);
    vekGVal dcopy = vekCopyGVal(vekInitDblArrayGVal(da));
    ASSERT_NE(dcopy.dbl_array_val, da);
    EXPECT_EQ(dcopy.dbl_array_val->val[1], -3);

    vekGVal s = S("text");
    vekGVal scopy = vekCopyGVal(s);
    EXPECT_NE(scopy.str_val, s.str_val);
    EXPECT_STREQ(scopy.str_val, "text");

    // Element-only codes become the generic value of the same payload.
    vekGVal asInt{};
    // The payload sits in long_val although the type says int, since the generic value has no
    // narrower field. Copying changes only the type code: int becomes long and float becomes
    // double.
    asInt.type = VEK_TYPE_INT;
    asInt.long_val = 123;
    vekGVal widened = vekCopyGVal(asInt);
    EXPECT_EQ(widened.type, VEK_TYPE_LONG);
    EXPECT_EQ(widened.long_val, 123);
    vekGVal asFloat{};
    asFloat.type = VEK_TYPE_FLOAT;
    asFloat.dbl_val = 2.5;
    EXPECT_EQ(vekCopyGVal(asFloat).type, VEK_TYPE_DOUBLE);

    // Releases sources and copies alike. If a copy still shared storage with its source, this loop
    // would free that storage twice, which a memory checker reports.
    for (vekGVal gv : {vekInitStrArrayGVal(sa), copy, vekInitIntArrayGVal(ia), icopy, vekInitDblArrayGVal(da), dcopy, s, scopy}) {
        vekFreeGVal(gv);
    }
}

TEST(GVal, MatrixValuesAreCopiedPrintedAndReleased) {
    const int iv[6] = {1, 2, 3, 4, 5, 6};
    vekIntMatrix *im = vekCopyIntMatrix(iv, 2, 3);
    // The argument order differs from the int and string matrices: here the number of columns
    // comes first. This matrix has one row of two values, printed below as [[0.000000, 0.500000]],
    // while vekCopyIntMatrix(iv, 2, 3) makes two rows of three.
    vekMatrix *fm = vekCreateMatrix(2, 1);
    fm->val[1] = 0.5f;
    // The cast only satisfies the char ** parameter. Writing through these pointers would modify
    // string literals, which is undefined, so the test changes characters in sc alone.
    char *sv[2] = {const_cast<char *>("p"), const_cast<char *>("q")};
    vekStrMatrix *sm = vekCopyStrMatrix(sv, 1, 2);

    vekGVal ic = vekCopyGVal(vekInitIntMatrixGVal(im));
    vekGVal fc = vekCopyGVal(vekInitDblMatrixGVal(fm));
    vekGVal sc = vekCopyGVal(vekInitStrMatrixGVal(sm));
    ASSERT_NE(ic.int_matrix_val, im);
    ASSERT_NE(fc.dbl_matrix_val, fm);
    ASSERT_NE(sc.str_matrix_val, sm);
    ic.int_matrix_val->val[0] = 99;
    fc.dbl_matrix_val->val[1] = 7;
    sc.str_matrix_val->val[0][0] = 'z';
    EXPECT_EQ(im->val[0], 1);
    EXPECT_EQ(fm->val[1], 0.5f);
    EXPECT_STREQ(sm->val[0], "p");
    EXPECT_EQ(ic.int_matrix_val->nrows, 2);
    EXPECT_EQ(ic.int_matrix_val->ncols, 3);
    EXPECT_EQ(ic.int_matrix_val->val[5], 6);

    // A dictionary that owns its elements prints and releases matrices like arrays.
    vekDict *d = vekCreateDict();
    // The flag is set before the first insertion because replacing and removing release the old
    // value at once. From here im, fm and sm belong to d and must not be freed by the test. fc and
    // sc never enter it, so they are freed by hand at the end.
    d->owns_elements = true;
    vekInsertKeyValIntoDict(S("i"), vekInitIntMatrixGVal(im), d);
    vekInsertKeyValIntoDict(S("f"), vekInitDblMatrixGVal(fm), d);
    vekInsertKeyValIntoDict(S("s"), vekInitStrMatrixGVal(sm), d);
    EXPECT_EQ(text(vekDictToStringMinified(d)),
              "{\"i\": [[1, 2, 3], [4, 5, 6]], \"f\": [[0.000000, 0.500000]], \"s\": [[\"p\", \"q\"]]}");
    vekInsertKeyValIntoDict(S("i"), ic, d); // replaces and releases im
    vekRemoveGValFromDict(S("s"), d);       // releases sm
    vekDestroyDict(&d);                     // releases ic and fm
    vekFreeGVal(fc);
    vekFreeGVal(sc);
}

TEST(GVal, CopyVoxel) {
    const vekVoxel src = {1, -2, 3, 4};
    vekVoxel dst = {0, 0, 0, 0};
    vekCopyVoxel(&src, &dst);
    EXPECT_EQ(dst.x, 1);
    EXPECT_EQ(dst.y, -2);
    EXPECT_EQ(dst.z, 3);
    EXPECT_EQ(dst.t, 4);
}

// Follows one string key from its hash to its bucket. The dictionary is filled with long keys
// whose value is the bucket they land in, which blocks the string's probe positions one by one.
TEST(DictHashing, StringHashAndProbeSequence) {
    EXPECT_EQ(vekStrToLong(""), 0);
    EXPECT_EQ(vekStrToLong("abc"), 30667607145652059L);
    vekGVal key = S("abc");
    EXPECT_EQ(vekGetHashKey(key), 30667607145652059UL);
    vekFreeGVal(key);

    // In 103 buckets "abc" starts at bucket 6 and steps by 34: with bucket 6 taken it goes to 40.
    Dict d(vekCreateDict());
    vekGVal abc = S("abc");
    // The start is hash % 103 = 6 and the step is 1 + hash % 101 = 1 + 33 = 34, giving buckets 6,
    // 40 and 74. The step is taken modulo capacity - 2, as in the four-bucket test further down.
    // vekHashing only reports the bucket and stores nothing, so it can be asked again after each
    // insertion.
    EXPECT_EQ(vekHashing(abc, d), 6);
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(6), L(0), d));
    EXPECT_EQ(vekHashing(abc, d), 40);
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(40), L(0), d));
    EXPECT_EQ(vekHashing(abc, d), 74);
    // Insertion keeps the key it is given, so a copy goes in and abc stays valid for the two
    // lookups that follow.
    ASSERT_TRUE(vekInsertKeyValIntoDict(vekCopyGVal(abc), L(1), d));
    EXPECT_EQ(vekHashing(abc, d), 74) << "an equal key's bucket";
    size_t index = 0;
    EXPECT_TRUE(vekDictContainGKey(abc, d, &index)); // consumes abc
    EXPECT_EQ(index, 74u);
}

// Numeric keys hash by magnitude, so 5 and -5 share a hash and equality must tell them apart. For
// INT64_MIN the magnitude is 2^63, which fits only an unsigned result. The doubles behave as
// magnitude times 10000 cut to an integer: 1.23456 gives 12345.6 and so 12345, while 0.00001 and
// 0.00002 give 0.1 and 0.2 and both hash to 0.
TEST(DictHashing, HashKeysOfEveryKeyType) {
    struct Case {
        vekGVal key;
        uint64_t hash;
    } cases[] = {
        {vekInitCharGVal('a'), 97},
        {vekInitCharGVal(static_cast<char>(-128)), 128},
        {vekInitUCharGVal(255), 255},
        {L(5), 5},
        {L(-5), 5},
        {L(INT64_MIN), 9223372036854775808UL},
        {vekInitULongGVal(18446744073709551615UL), 1}, // -1 as a signed number
        {vekInitDblGVal(0.00001), 0},
        {vekInitDblGVal(0.00002), 0},
        {vekInitDblGVal(-1.23456), 12345},
    };
    for (const Case &c : cases) EXPECT_EQ(vekGetHashKey(c.key), c.hash) << vekCDataTypeToString(c.key.type);

    // Booleans are accepted as values but refused as keys.
    EXPECT_EQ(fatalOf([] { vekGetHashKey(vekInitBoolGVal(true)); }),
              "vekGetHashKey: Invalid key datatype boolean for hashing");
    EXPECT_EQ(fatalOf([] { vekStrToLong(nullptr); }), "vekStrToLong: String is NULL");
}

// From n = 3 up, the capacities are primes between p and 2p, where p is the smallest power of two
// not below n. For n = 100, p is 128 and the capacity 191; for n = 129, p is 256 and the capacity
// 383. The sizes 1 and 2 give 4, which is not prime, and the test of composite capacities relies
// on that.
TEST(DictHashing, CapacitiesForApproximateSizes) {
    const struct {
        long n;
        size_t capacity;
    } cases[] = {{1, 4},   {2, 4},    {3, 5},    {4, 5},     {5, 11},    {8, 11},    {9, 23},   {16, 23},
                 {17, 47}, {32, 47},  {33, 97},  {64, 97},   {65, 191},  {100, 191}, {128, 191}, {129, 383},
                 {256, 383}, {513, 1531}, {1024, 1531}};
    for (const auto &c : cases) {
        vekDict *d = vekCreateDictWithApproxSize(c.n);
        EXPECT_EQ(d->capacity, c.capacity) << "n = " << c.n;
        vekDestroyDict(&d);
    }
    EXPECT_EQ(fatalOf([] { vekCreateDictWithApproxSize(0); }), "vekCreateDict: The Approximate Dictionary Size 0 is <= 0");
    EXPECT_EQ(fatalOf([] { vekCreateDictWithApproxSize(-3); }), "vekCreateDict: The Approximate Dictionary Size -3 is <= 0");
    int e = 0;
    // The result for 1 is 2 and not 1, so the exponent written through the pointer is 1. For 100
    // it is 7, as 2^7 = 128.
    EXPECT_EQ(vekPowerOf2GtN(1, &e), 2);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(vekPowerOf2GtN(100, &e), 128);
    EXPECT_EQ(e, 7);
    // The range holds only 25, 26 and 27 between its ends, all composite, so the search has
    // nothing to return and must end in an error.
    EXPECT_EQ(fatalOf([] { vekFastestPrimeFromPowerOf2(24, 28); }),
              "vekFastestPrimeFromPowerOf2: There is no prime number between 24 and 28");
}

TEST(Dict, NewDictionaryIsEmpty) {
    vekDict *raw = vekCreateDict();
    // Read before the handle is built, because its constructor sets the flag to true and would
    // hide the default.
    EXPECT_FALSE(raw->owns_elements);
    Dict d(raw);
    EXPECT_EQ(d->capacity, 103u);
    EXPECT_EQ(d->nused, 0u);
    EXPECT_EQ(d->first, -1);
    EXPECT_EQ(d->last, -1);
    EXPECT_FALSE(vekIsDictFull(d));
    EXPECT_TRUE(vekIsDictEmpty(d));
    // An empty dictionary still returns an entry from vekDictFirst. Loops must test it with
    // vekDictValidKey before using it, as keys() does.
    const vekKeyVal kv = vekDictFirst(d);
    EXPECT_FALSE(vekDictValidKey(kv));
    EXPECT_EQ(kv.prev, -1);
    EXPECT_EQ(kv.next, -1);
    // The index output is optional: null asks only whether the key is present.
    EXPECT_FALSE(vekDictContainGKey(S("x"), d, nullptr));
    EXPECT_FALSE(vekRemoveGValFromDict(S("x"), d));
}

// Inserting an existing key keeps its place in the order, while updating it moves it to the end.
// After the update "a" therefore follows "c", although nused stays 3.
TEST(Dict, InsertionOrderOnReplaceAndUpdate) {
    Dict d(vekCreateDict());
    for (const char *k : {"b", "a", "c"}) ASSERT_TRUE(vekInsertKeyValIntoDict(S(k), S(k), d));
    EXPECT_EQ(keys(d), (std::vector<std::string>{"\"b\"", "\"a\"", "\"c\""}));

    ASSERT_TRUE(vekInsertKeyValIntoDict(S("a"), L(10), d)); // replaces in place, old strings freed
    EXPECT_EQ(keys(d), (std::vector<std::string>{"\"b\"", "\"a\"", "\"c\""}));
    EXPECT_EQ(vekGetGValFromDict(S("a"), d, VEK_TYPE_LONG).long_val, 10);
    EXPECT_EQ(d->nused, 3u);

    // Unlike insertion, the update stores a copy of the value, so the caller still owns v and must
    // free it.
    vekGVal v = S("new");
    ASSERT_TRUE(vekUpdateValInDict(S("a"), v, d));
    vekFreeGVal(v); // the dictionary stored a copy
    EXPECT_EQ(keys(d), (std::vector<std::string>{"\"b\"", "\"c\"", "\"a\""}));
    EXPECT_STREQ(vekGetGValFromDict(S("a"), d, VEK_TYPE_STRING).str_val, "new");
    EXPECT_EQ(d->nused, 3u);
    expectLinksConsistent(d);

    // Removes the first and then the last entry of the order, the two cases where d->first and
    // d->last have to move. With one entry left, both must name the same bucket.
    ASSERT_TRUE(vekRemoveGValFromDict(S("b"), d));
    ASSERT_TRUE(vekRemoveGValFromDict(S("a"), d));
    EXPECT_FALSE(vekRemoveGValFromDict(S("a"), d));
    EXPECT_EQ(keys(d), (std::vector<std::string>{"\"c\""}));
    EXPECT_EQ(d->first, d->last);
    expectLinksConsistent(d);
}

// A colon in a string key separates levels. "model:layers:n" makes a dictionary under "model",
// another under "layers", and stores 3 under "n" in the inner one, so the outer dictionary gains a
// single key.
TEST(Dict, NestedKeysCreateEveryLevel) {
    Dict d(vekCreateDict());
    ASSERT_TRUE(vekInsertKeyValIntoDict(S("model:layers:n"), L(3), d));
    EXPECT_EQ(keys(d), std::vector<std::string>{"\"model\""});
    vekDict *model = vekGetGValFromDict(S("model"), d, VEK_TYPE_DICT).dict_val;
    model->owns_elements = true;
    vekDict *layers = vekGetGValFromDict(S("model:layers"), d, VEK_TYPE_DICT).dict_val;
    layers->owns_elements = true;
    EXPECT_EQ(keys(model), std::vector<std::string>{"\"layers\""});
    EXPECT_EQ(keys(layers), std::vector<std::string>{"\"n\""});
    EXPECT_EQ(vekGetGValFromDict(S("model:layers:n"), d, VEK_TYPE_LONG).long_val, 3);

    // A second key under an existing level reuses it.
    ASSERT_TRUE(vekInsertKeyValIntoDict(S("model:layers:k"), S("conv"), d));
    EXPECT_EQ(keys(layers), (std::vector<std::string>{"\"n\"", "\"k\""}));
    EXPECT_EQ(text(vekDictToStringMinified(d)), "{\"model\":{\"layers\":{\"n\": 3, \"k\": \"conv\"}}}");

    // The three failures are told apart by where the walk stops: a middle level that does not
    // exist, a middle level that holds a plain value, and a last key that is missing from an
    // existing dictionary. Each message names only the sub-key at fault, not the whole path.
    EXPECT_EQ(fatalOf([&] { vekGetGValFromDict(S("model:x:n"), d, VEK_TYPE_LONG); }),
              "vekGetGValFromDict: Sub-key \"x\" does not have a dict element");
    EXPECT_EQ(fatalOf([&] { vekGetGValFromDict(S("model:layers:n:k"), d, VEK_TYPE_LONG); }),
              "vekGetGValFromDict: Sub-key \"n\" is not a dict");
    EXPECT_EQ(fatalOf([&] { vekGetGValFromDict(S("model:layers:m"), d, VEK_TYPE_LONG); }),
              "vekGetGValFromDict: KeyError: \"m\" (string (char*)) does not exist");

    // A level that holds something else is replaced by a dictionary.
    ASSERT_TRUE(vekInsertKeyValIntoDict(S("leaf"), L(1), d));
    ASSERT_TRUE(vekInsertKeyValIntoDict(S("leaf:x"), L(2), d));
    vekDict *leaf = vekGetGValFromDict(S("leaf"), d, VEK_TYPE_DICT).dict_val;
    leaf->owns_elements = true;
    EXPECT_EQ(vekGetGValFromDict(S("leaf:x"), d, VEK_TYPE_LONG).long_val, 2);
}

TEST(Dict, LookupErrors) {
    Dict d(vekCreateDict());
    vekInsertKeyValIntoDict(S("n"), L(7), d);
    // A lookup states the type it expects, and a stored value of another type is an error, not a
    // conversion: the long 7 is not handed out as a double.
    EXPECT_EQ(fatalOf([&] { vekGetGValFromDict(S("n"), d, VEK_TYPE_DOUBLE); }),
              "vekGetValFromDict: Value 7 from key \"n\" is actually long and not double");
    EXPECT_EQ(fatalOf([&] { vekGetGValFromDict(L(4), d, VEK_TYPE_LONG); }),
              "vekGetGValFromDict: KeyError: 4 (long) does not exist");
    // The unary plus turns each lambda into a plain function pointer, giving the list one common
    // element type. Only the end of the message is compared, since each function puts its own name
    // in front. The keys are longs, which hold no heap memory that could leak when the error cuts
    // the call short.
    for (auto f : {+[] { vekIsDictEmpty(nullptr); }, +[] { vekIsDictFull(nullptr); },
                   +[] { vekDictContainGKey(L(1), nullptr, nullptr); }, +[] { vekRemoveGValFromDict(L(1), nullptr); },
                   +[] { vekHashing(L(1), nullptr); }}) {
        const std::string msg = fatalOf(f);
        EXPECT_NE(msg.find(": Dict is NULL"), std::string::npos) << msg;
    }
    // The function takes a pointer to the dictionary pointer, so there are two nulls to tell
    // apart: the reference itself and the pointer it leads to.
    EXPECT_EQ(fatalOf([] { vekDictResizing(nullptr); }), "vekDictResizing: Dict Reference is NULL");
    EXPECT_EQ(fatalOf([] {
                  vekDict *none = nullptr;
                  vekDictResizing(&none);
              }),
              "vekDictResizing: Dict is NULL");
}

// The expected text is a regular expression here, so the parentheses and the star of "(char*)" are
// escaped. The status 255 is that of a fatal error that nothing intercepts.
TEST(DictDeathTest, MissingKeyEndsTheProcess) {
    EXPECT_EXIT(
        {
            vekDict *d = vekCreateDict();
            vekGetGValFromDict(S("absent"), d, VEK_TYPE_LONG);
        },
        ::testing::ExitedWithCode(255), "Error in vekGetGValFromDict: \nKeyError: \"absent\" \\(string \\(char\\*\\)\\) does not exist");
}

// Uses two pairs with equal hashes: the small doubles both hash to 0, and 5 and -5 both hash to 5.
// In 103 buckets -5 finds bucket 5 taken and steps by 1 + 5 % 101 = 6 to bucket 11.
TEST(Dict, KeysWithEqualHashAreDistinct) {
    Dict d(vekCreateDict());
    ASSERT_TRUE(vekInsertKeyValIntoDict(vekInitDblGVal(0.00001), L(1), d));
    ASSERT_TRUE(vekInsertKeyValIntoDict(vekInitDblGVal(0.00002), L(2), d));
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(5), L(3), d));
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(-5), L(4), d));
    EXPECT_EQ(d->nused, 4u);
    EXPECT_EQ(vekGetGValFromDict(vekInitDblGVal(0.00002), d, VEK_TYPE_LONG).long_val, 2);
    EXPECT_EQ(vekGetGValFromDict(L(-5), d, VEK_TYPE_LONG).long_val, 4);

    // Removing the first of two colliding keys leaves a hole that lookups pass over.
    ASSERT_TRUE(vekRemoveGValFromDict(vekInitDblGVal(0.00001), d));
    EXPECT_EQ(vekGetGValFromDict(vekInitDblGVal(0.00002), d, VEK_TYPE_LONG).long_val, 2);
    // Bucket 5 is now free while -5 still sits in bucket 11. A lookup that stopped at the first
    // free bucket would miss it, so the probe has to go on past holes.
    ASSERT_TRUE(vekRemoveGValFromDict(L(5), d));
    EXPECT_TRUE(vekDictContainGKey(L(-5), d, nullptr));
    EXPECT_FALSE(vekDictContainGKey(L(5), d, nullptr));

    // Inserting the removed-over key again replaces it instead of storing it twice.
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(-5), L(9), d));
    EXPECT_EQ(d->nused, 2u);
    EXPECT_EQ(vekGetGValFromDict(L(-5), d, VEK_TYPE_LONG).long_val, 9);
    expectLinksConsistent(d);
}

// 103 is prime, so every step from 1 to 101 reaches all buckets and the table can fill completely
// before it grows. The 104th pair triggers the growth to 383. The entries must be placed anew for
// the new capacity, yet the insertion order has to survive.
TEST(Dict, GrowsOnlyWhenFullAndKeepsOrder) {
    Dict d(vekCreateDict());
    // Remembers the address of the record, because callers keep plain pointers to a dictionary
    // while insertions may enlarge it.
    vekDict *record = d;
    std::vector<std::string> expected;
    for (long i = 0; i < 103; i++) {
        const std::string k = "key" + std::to_string(i * 7919);
        ASSERT_TRUE(vekInsertKeyValIntoDict(S(k.c_str()), L(i), d));
        expected.push_back("\"" + k + "\"");
    }
    EXPECT_EQ(d->capacity, 103u);
    EXPECT_TRUE(vekIsDictFull(d));
    ASSERT_TRUE(vekInsertKeyValIntoDict(S("last"), L(103), d));
    expected.push_back("\"last\"");
    EXPECT_EQ(d->capacity, 383u);
    EXPECT_EQ(d.d, record) << "growth keeps the caller's record";
    EXPECT_EQ(d->nused, 104u);
    EXPECT_EQ(keys(d), expected);
    for (long i = 0; i < 103; i++) {
        const std::string k = "key" + std::to_string(i * 7919);
        EXPECT_EQ(vekGetGValFromDict(S(k.c_str()), d, VEK_TYPE_LONG).long_val, i);
    }
    expectLinksConsistent(d);

    // Only the local pointer is passed, yet the handle d has to see the new capacity. This works
    // because the resize changes the record in place; a replaced record would leave d pointing at
    // freed memory.
    vekDict *grown = d;
    vekDictResizing(&grown);
    EXPECT_EQ(d->capacity, 1531u);
    EXPECT_TRUE(d->owns_elements);
    EXPECT_EQ(keys(d), expected);
}

// The probe step cannot reach every bucket of a composite capacity: a table of 4 buckets with one
// free bucket the key never probes must grow rather than lose the pair.
TEST(Dict, CompositeCapacityGrowsInsteadOfRefusing) {
    // In 4 buckets key k probes k % 4, then steps by 1 + k % 2: even keys step by 1, odd keys by 2,
    // so key 1 visits buckets 1 and 3 only.
    Dict d(vekCreateDictWithApproxSize(1));
    ASSERT_EQ(d->capacity, 4u);
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(3), L(30), d)); // bucket 3
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(5), L(50), d)); // bucket 1
    // Key 1 tries bucket 1, then 1 + 2 = 3, then 1 again. Both are taken, so the result is -1
    // although two buckets are free. An insertion must read -1 as a reason to grow and not as a
    // failure.
    EXPECT_EQ(vekHashing(L(1), d), -1);
    ASSERT_TRUE(vekInsertKeyValIntoDict(L(1), L(10), d));
    EXPECT_GT(d->capacity, 4u);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"3", "5", "1"}));
    for (long k : {1, 3, 5}) EXPECT_EQ(vekGetGValFromDict(L(k), d, VEK_TYPE_LONG).long_val, k * 10);

    // Capacities 0, 1 and 2 work too (2 would otherwise divide by zero in the step).
    for (size_t cap : {0, 1, 2}) {
        Dict small(vekCreateDictWithInitialSize(cap));
        // Six pairs are more than any of these tables can hold, so each run has to grow along the
        // way and still find all keys.
        for (long k = 0; k < 6; k++) ASSERT_TRUE(vekInsertKeyValIntoDict(L(k * 3), L(k), small));
        EXPECT_EQ(small->nused, 6u);
        for (long k = 0; k < 6; k++) EXPECT_EQ(vekGetGValFromDict(L(k * 3), small, VEK_TYPE_LONG).long_val, k);
    }
}

// Random insert / update / remove / lookup against std::map, at tiny capacities where keys collide
// constantly and removal leaves holes in front of colliding keys.
TEST(Dict, RandomOperationsMatchAMap) {
    for (size_t capacity : {4, 5, 7, 103}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            std::mt19937 rng(seed * 977 + static_cast<unsigned>(capacity));
            Dict d(vekCreateDictWithInitialSize(capacity));
            std::map<long, long> model;
            std::vector<long> order; // the model's insertion order
            // The small tables draw from -11 to 11, which is 23 different keys and more than they
            // have buckets, so they are also forced to grow. The range for 103 buckets is wider
            // for the same reason.
            const long keyRange = capacity <= 7 ? 12 : 300;
            for (int step = 0; step < 3000; step++) {
                // The random sign makes k and -k two keys with one hash, which produces collisions
                // at any capacity.
                const long k = static_cast<long>(rng() % keyRange) * (rng() % 2 ? 1 : -1);
                const long v = static_cast<long>(rng() % 1000);
                switch (rng() % 5) {
                case 0:
                case 1:
                    ASSERT_TRUE(vekInsertKeyValIntoDict(L(k), L(v), d));
                    // Only a new key is appended to the order, since inserting an existing one
                    // keeps its place. This must run before model[k] is assigned, because the
                    // assignment creates the key.
                    if (!model.count(k)) order.push_back(k);
                    model[k] = v;
                    break;
                case 2:
                    // The update must succeed for absent keys too and then acts as an insertion.
                    // In the model both cases are the same: drop the key from the order if it is
                    // there and append it.
                    ASSERT_TRUE(vekUpdateValInDict(L(k), L(v), d));
                    std::erase(order, k);
                    order.push_back(k);
                    model[k] = v;
                    break;
                case 3:
                    // model.erase does two jobs here: it removes the key from the model and tells
                    // whether it was present, which must match what the dictionary reports.
                    ASSERT_EQ(vekRemoveGValFromDict(L(k), d), model.erase(k) == 1);
                    std::erase(order, k);
                    break;
                default: {
                    size_t index = 0;
                    const bool present = vekDictContainGKey(L(k), d, &index);
                    ASSERT_EQ(present, model.count(k) == 1) << "key " << k << " step " << step;
                    if (present) {
                        ASSERT_EQ(d->buckets[index].val.long_val, model[k]);
                    }
                }
                }
                ASSERT_EQ(d->nused, model.size());
            }
            std::vector<std::string> expected;
            for (long k : order) {
                expected.push_back(std::to_string(k));
                EXPECT_EQ(vekGetGValFromDict(L(k), d, VEK_TYPE_LONG).long_val, model[k]);
            }
            EXPECT_EQ(keys(d), expected) << "capacity " << capacity;
            expectLinksConsistent(d);
        }
    }
}

// String keys and values own heap copies, so replacements and removals also exercise their
// release. Forty possible keys against five starting buckets force growth, and two steps in three
// insert.
TEST(Dict, StringKeysRandomAgainstMap) {
    std::mt19937 rng(5);
    Dict d(vekCreateDictWithInitialSize(5));
    std::map<std::string, std::string> model;
    for (int step = 0; step < 4000; step++) {
        const std::string k = "k" + std::to_string(rng() % 40);
        const std::string v = "v" + std::to_string(rng() % 1000);
        if (rng() % 3) {
            ASSERT_TRUE(vekInsertKeyValIntoDict(S(k.c_str()), S(v.c_str()), d));
            model[k] = v;
        } else {
            ASSERT_EQ(vekRemoveGValFromDict(S(k.c_str()), d), model.erase(k) == 1);
        }
        ASSERT_EQ(d->nused, model.size());
    }
    for (const auto &[k, v] : model) EXPECT_STREQ(vekGetGValFromDict(S(k.c_str()), d, VEK_TYPE_STRING).str_val, v.c_str());
}

TEST(Dict, CopyIsDeepAndHashesAlike) {
    Dict d(vekCreateDict());
    vekInsertKeyValIntoDict(S("names"), vekInitStrArrayGVal(vekStrValues(2, "x", "y")), d);
    vekInsertKeyValIntoDict(L(1), vekInitDblGVal(2.5), d);
    // Inserted only to be removed before the copy, so that the source has a bucket that was used
    // and emptied.
    vekInsertKeyValIntoDict(S("gone"), L(0), d);
    vekInsertKeyValIntoDict(S("inner:v"), L(9), d);
    vekGetGValFromDict(S("inner"), d, VEK_TYPE_DICT).dict_val->owns_elements = true;
    vekRemoveGValFromDict(S("gone"), d);

    Dict copy(vekCopyDict(d));
    EXPECT_EQ(copy->capacity, d->capacity);
    EXPECT_EQ(copy->first, d->first);
    EXPECT_EQ(copy->last, d->last);
    EXPECT_EQ(keys(copy), keys(d));
    EXPECT_EQ(text(vekDictToStringMinified(copy)), text(vekDictToStringMinified(d)));
    vekStrArray *copied = vekGetGValFromDict(S("names"), copy, VEK_TYPE_STR_ARRAY).str_array_val;
    vekStrArray *source = vekGetGValFromDict(S("names"), d, VEK_TYPE_STR_ARRAY).str_array_val;
    ASSERT_NE(copied, source);
    copied->val[0][0] = 'w';
    EXPECT_STREQ(source->val[0], "x");
    EXPECT_NE(vekGetGValFromDict(S("inner"), copy, VEK_TYPE_DICT).dict_val,
              vekGetGValFromDict(S("inner"), d, VEK_TYPE_DICT).dict_val);
    // The copy keeps every entry in the same bucket, holes included. Probe paths depend on the
    // bucket positions, so both tables answer lookups alike.
    for (size_t i = 0; i < d->capacity; i++) EXPECT_EQ(copy->buckets[i].key.type, d->buckets[i].key.type);
    EXPECT_EQ(vekCopyDict(nullptr), nullptr);
}

TEST(Dict, MergeCopiesStringsAndIntArrayToDict) {
    // The sources live behind pointers so that they can be destroyed before the merged dictionary,
    // which shows that it does not depend on them.
    auto a = std::make_unique<Dict>(vekCreateDict()), b = std::make_unique<Dict>(vekCreateDict());
    vekInsertKeyValIntoDict(S("x"), S("a-x"), *a);
    vekInsertKeyValIntoDict(S("y"), S("a-y"), *a);
    vekInsertKeyValIntoDict(S("z"), S("b-z"), *b);
    vekInsertKeyValIntoDict(S("x"), S("b-x"), *b);
    // The first dictionary's entries go in first, then the second's. The shared key "x" therefore
    // keeps the place it had in the first and takes the value "b-x" of the second.
    Dict merged(vekMergeDicts(*a, *b));
    EXPECT_EQ(keys(merged), (std::vector<std::string>{"\"x\"", "\"y\"", "\"z\""}));
    const auto str = [](vekDict *d, const char *key) {
        return std::string(vekGetGValFromDict(S(key), d, VEK_TYPE_STRING).str_val);
    };
    EXPECT_EQ(str(merged, "x"), "b-x");
    EXPECT_NE(vekGetGValFromDict(S("x"), merged, VEK_TYPE_STRING).str_val,
              vekGetGValFromDict(S("x"), *b, VEK_TYPE_STRING).str_val) << "a copy, not the source's string";
    // Each side frees only its own strings: replacing and removing in the result, then destroying
    // the sources, leaves both sides whole (the sanitizers see every string freed once).
    vekInsertKeyValIntoDict(S("y"), S("merged-y"), merged);
    vekRemoveGValFromDict(S("z"), merged);
    EXPECT_EQ(str(*a, "y"), "a-y");
    EXPECT_EQ(str(*b, "z"), "b-z");
    vekRemoveGValFromDict(S("x"), *a);
    a.reset();
    b.reset();
    EXPECT_EQ(str(merged, "x"), "b-x");
    EXPECT_EQ(str(merged, "y"), "merged-y");
    // Arrays stay shared with the sources.
    Dict withArray(vekCreateDict());
    vekIntArray *arr = vekCreateIntArray(2);
    vekInsertKeyValIntoDict(L(1), vekInitIntArrayGVal(arr), withArray);
    // Built without ownership because withArray owns the array and releases it. The null second
    // dictionary counts as empty.
    Dict sharing(vekMergeDicts(withArray, nullptr), false);
    EXPECT_EQ(vekGetGValFromDict(L(1), sharing, VEK_TYPE_INT_ARRAY).int_array_val, arr);

    const int values[] = {4, 9, 4, -1};
    // Each element becomes a key and its position the value. The 4 occurs at positions 0 and 2:
    // the later position wins, but the key keeps its first place in the order.
    Dict fromArray(vekIntArrayToDict(values, 4));
    EXPECT_EQ(keys(fromArray), (std::vector<std::string>{"4", "9", "-1"}));
    EXPECT_EQ(vekGetGValFromDict(L(4), fromArray, VEK_TYPE_LONG).long_val, 2);
    EXPECT_EQ(vekGetGValFromDict(L(-1), fromArray, VEK_TYPE_LONG).long_val, 3);
}

TEST(Dict, EntryTexts) {
    int target = 0;
    struct Case {
        vekGVal key, val;
        std::string keyText, valText;
    } cases[] = {
        {vekInitCharGVal('k'), vekInitBoolGVal(true), "'k'", "true"},
        {vekInitUCharGVal('u'), vekInitCharGVal('c'), "'u'", "'c'"},
        {vekInitULongGVal(7), vekInitDblGVal(-0.5), "7", "-0.500000"},
        {vekInitDblGVal(2.0), vekInitPtrGVal(nullptr), "2.000000", "null"},
        {L(3), vekInitDictGVal(nullptr), "3", "null"},
    };
    for (const Case &c : cases) {
        vekKeyVal kv{c.key, c.val, -1, -1};
        char *k = nullptr, *v = nullptr;
        vekKeyValToString(&k, &v, kv);
        EXPECT_EQ(text(k), c.keyText);
        EXPECT_EQ(text(v), c.valText);
    }
    // A pointer that is not null is written inside quotes, while the null one in the table above
    // is the bare word null.
    char *k = nullptr, *v = nullptr;
    vekKeyValToString(&k, &v, vekKeyVal{L(1), vekInitPtrGVal(&target), -1, -1});
    char expected[64];
    std::snprintf(expected, sizeof expected, "\"%p\"", static_cast<void *>(&target));
    EXPECT_EQ(text(v), expected);
    std::free(k);

    vekIntArray *ia = vekCreateIntArray(2);
    ia->val[1] = 5;
    // The entry only borrows the array, so the test destroys it afterwards. Each call allocates
    // two new texts, and both must be freed before k and v are reused.
    vekKeyValToString(&k, &v, vekKeyVal{L(1), vekInitIntArrayGVal(ia), -1, -1});
    EXPECT_EQ(text(v), "[0, 5]");
    std::free(k);
    vekDestroyIntArray(&ia);

    Dict inner(vekCreateDict());
    vekInsertKeyValIntoDict(S("a"), L(1), inner);
    vekKeyValToString(&k, &v, vekKeyVal{L(1), vekInitDictGVal(inner), -1, -1});
    // The nested text is put in quotes as it stands; the quotes inside it are not escaped.
    EXPECT_EQ(text(v), "\"{\"a\": 1}\"");
    std::free(k);

    EXPECT_EQ(fatalOf([] {
                  char *a = nullptr, *b = nullptr;
                  vekKeyValToString(&a, &b, vekKeyVal{vekInitBoolGVal(true), L(1), -1, -1});
              }),
              "vekKeyValToString: Invalid Type for Key");
    EXPECT_EQ(fatalOf([] {
                  char *a = nullptr, *b = nullptr;
                  vekGVal f{};
                  // The float code belongs to array elements. vekCopyGVal turns it into double,
                  // but an entry that still carries it is refused.
                  f.type = VEK_TYPE_FLOAT;
                  vekKeyValToString(&a, &b, vekKeyVal{L(1), f, -1, -1});
                  std::free(a);
              }),
              "vekKeyValToString: Invalid Type for Val");
}

TEST(Dict, Printing) {
    Dict d(vekCreateDict());
    vekInsertKeyValIntoDict(S("a"), L(1), d);
    vekInsertKeyValIntoDict(S("b:c"), S("x"), d);
    vekGetGValFromDict(S("b"), d, VEK_TYPE_DICT).dict_val->owns_elements = true;
    vekInsertKeyValIntoDict(S("d"), vekInitDblGVal(0.5), d);

    EXPECT_EQ(stdoutOf([&] { vekPrintDict(d); }),
              "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": \"x\"\n\t},\n\t\"d\": 0.500000\n}\n");
    // The two minified forms differ in their spaces. The printed one has none after a comma but
    // one before a nested dictionary; the string one has it the other way round, as the next check
    // shows.
    EXPECT_EQ(stdoutOf([&] { vekPrintDictMinified(d); }), "{\"a\": 1,\"b\": {\"c\": \"x\"},\"d\": 0.500000}\n");
    EXPECT_EQ(text(vekDictToStringMinified(d)), "{\"a\": 1, \"b\":{\"c\": \"x\"}, \"d\": 0.500000}");
    EXPECT_EQ(vekDictToStringMinified(nullptr), nullptr);
    EXPECT_EQ(stdoutOf([] { vekPrintDict(nullptr); }), "");

    Dict empty(vekCreateDict());
    EXPECT_EQ(stdoutOf([&] { vekPrintDict(empty); }), "{\n}\n");
    EXPECT_EQ(stdoutOf([&] { vekPrintDictAsArray(empty); }), "");
}

// The index field is as wide as the largest index needs: with twelve entries that is 11, so 0 is
// padded to "[ 0]", and with nine entries it is 8, so one digit is enough.
TEST(Dict, PrintAsArrayWidensTheIndexField) {
    Dict d(vekCreateDict());
    for (long i = 0; i < 12; i++) vekInsertKeyValIntoDict(L(i * 10), L(i), d);
    const std::string out = stdoutOf([&] { vekPrintDictAsArray(d); });
    EXPECT_EQ(out.substr(0, 11), "[ 0] 0: 0\n[");
    EXPECT_NE(out.find("\n[ 9] 90: 9\n[10] 100: 10\n[11] 110: 11\n"), std::string::npos) << out;

    Dict nine(vekCreateDict());
    for (long i = 0; i < 9; i++) vekInsertKeyValIntoDict(L(i), L(i), nine);
    EXPECT_EQ(stdoutOf([&] { vekPrintDictAsArray(nine); }).substr(0, 9), "[0] 0: 0\n");
}

TEST(Dict, OwnedElementsAreReleased) {
    // Under the leak checker: every array, string and nested dictionary goes with its owner.
    vekDict *d = vekCreateDict();
    // Set before anything is inserted, since the replacements and removals below must release the
    // old values at once. A plain pointer is used instead of the handle so that the destruction
    // itself can be checked.
    d->owns_elements = true;
    vekInsertKeyValIntoDict(S("ints"), vekInitIntArrayGVal(vekCreateIntArray(4)), d);
    vekInsertKeyValIntoDict(S("ints"), vekInitIntArrayGVal(vekCreateIntArray(2)), d); // replaced: freed
    vekInsertKeyValIntoDict(S("dbls"), vekInitDblArrayGVal(vekCreateDblArray(4)), d);
    vekInsertKeyValIntoDict(S("strs"), vekInitStrArrayGVal(vekCreateStrArray(2)), d);
    vekRemoveGValFromDict(S("strs"), d); // removed: freed
    vekDict *inner = vekCreateDict();
    // Each dictionary's flag covers its own elements, so a nested one needs the flag as well for
    // its contents to go with it.
    inner->owns_elements = true;
    vekInsertKeyValIntoDict(S("s"), S("text"), inner);
    vekInsertKeyValIntoDict(S("inner"), vekInitDictGVal(inner), d);
    // Nested dictionaries replaced or removed go with everything they own.
    for (const char *key : {"gone", "replaced"}) {
        vekDict *nested = vekCreateDict();
        nested->owns_elements = true;
        vekInsertKeyValIntoDict(S("arr"), vekInitIntArrayGVal(vekCreateIntArray(3)), nested);
        vekInsertKeyValIntoDict(S(key), vekInitDictGVal(nested), d);
    }
    vekRemoveGValFromDict(S("gone"), d);
    vekInsertKeyValIntoDict(S("replaced"), L(5), d);
    // Levels made for "a:b" keys are owned as their parent is, contents included.
    vekInsertKeyValIntoDict(S("lvl:sub:arr"), vekInitDblArrayGVal(vekCreateDblArray(2)), d);
    vekInsertKeyValIntoDict(S("lvl:name"), S("text"), d);
    EXPECT_TRUE(vekGetGValFromDict(S("lvl:sub"), d, VEK_TYPE_DICT).dict_val->owns_elements);
    vekInsertKeyValIntoDict(S("lvl:sub:arr"), vekInitDblArrayGVal(vekCreateDblArray(1)), d); // replaced: freed
    vekDestroyDict(&d);
    EXPECT_EQ(d, nullptr);
    // The first call set d to null, so destroying it again does nothing. Passing no reference at
    // all is accepted too.
    vekDestroyDict(&d);
    vekDestroyDict(nullptr);

    // The array comes with its three dictionaries already made, so one can be filled straight
    // away, and destroying the array releases them as well.
    vekDictArray *arr = vekCreateDictArray(3);
    ASSERT_EQ(arr->n, 3u);
    vekInsertKeyValIntoDict(L(1), L(2), arr->val[1]);
    EXPECT_EQ(arr->val[1]->nused, 1u);
    vekDestroyDictArray(&arr);
    EXPECT_EQ(arr, nullptr);
    vekDestroyDictArray(&arr);
}

} // namespace dicts
