/*
 * Checks the records that pair a count n with a buffer val, from creation through resizing,
 * conversion, text forms and shuffling to a round trip through .npy files. A refusal is provoked
 * under fatalOf, which hands the message back as "function: text" so that the test goes on; one
 * case lets the process really end. Conversions may warn on standard output, so they run under
 * stdoutOf, whose result is compared with the expected text or dropped. The file tests draw on a
 * fixture that gives them a temporary folder.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "alloc_watch.hpp"
#include "vekBoundingBox.h"
#include "vekNumPy.h"
#include "vek_test.hpp"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

namespace typed_arrays {

using vek::test::fatalOf;

TEST(TypedArrays, CreateZeroedAndDestroyNullsPointer) {
    vekIntArray *a = vekCreateIntArray(4);
    ASSERT_EQ(a->n, 4);
    for (long i = 0; i < 4; i++) EXPECT_EQ(a->val[i], 0);
    vekDestroyIntArray(&a);
    EXPECT_EQ(a, nullptr);
    // Destroying takes the address of the pointer, so there are two nulls to accept: a null
    // pointer behind a good address, as the first call leaves it, and a null address.
    vekDestroyIntArray(&a); // null pointer
    vekDestroyIntArray(nullptr);
    // Zero is a valid size for a new array: the record exists with n 0 and has to be destroyed
    // like any other. Only a resize to 0 is refused.
    vekCharArray *empty = vekCreateCharArray(0);
    EXPECT_EQ(empty->n, 0);
    vekDestroyCharArray(&empty);
    EXPECT_EQ(empty, nullptr);
}

// A negative count describes no array: every constructor of a record of n elements refuses it,
// naming the count (it used to make a record whose n was negative), and a resize to it is refused
// as a resize to 0 is.
TEST(TypedArrays, NegativeSizesAreRefusedByEveryConstructor) {
    // Pairs each constructor with its own name, because the message must begin with the function
    // that was called: vekCopyStrArray has to name itself, not another constructor.
    struct Case {
        const char *fn;
        // The returned record is dropped, which costs nothing as long as the call is refused
        // before it returns one.
        std::function<void(long)> make;
    } const cases[] = {
        {"vekCreateIntArray", [](long n) { vekCreateIntArray(n); }},
        {"vekCreateFloatArray", [](long n) { vekCreateFloatArray(n); }},
        {"vekCreateDblArray", [](long n) { vekCreateDblArray(n); }},
        {"vekCreateLongArray", [](long n) { vekCreateLongArray(n); }},
        {"vekCreateULongArray", [](long n) { vekCreateULongArray(n); }},
        {"vekCreateCharArray", [](long n) { vekCreateCharArray(n); }},
        {"vekCreateStrArray", [](long n) { vekCreateStrArray(n); }},
        {"vekCopyStrArray", [](long n) { vekCopyStrArray(nullptr, n); }},
        {"vekCreateVoxelArray", [](long n) { vekCreateVoxelArray(n); }},
        {"vekCreateBoundingBoxArray", [](long n) { vekCreateBoundingBoxArray(n); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fatalOf([&] { c.make(-1); }), std::string(c.fn) + ": Invalid number of elements: -1 < 0");
        // The count must be tested and printed at full width: with a 64-bit long, the low 32 bits
        // of LONG_MIN are all zero, so a count narrowed to int would pass as 0.
        EXPECT_EQ(fatalOf([&] { c.make(LONG_MIN); }),
                  std::string(c.fn) + ": Invalid number of elements: " + std::to_string(LONG_MIN) + " < 0");
    }
    vekIntArray *a = vekCreateIntArray(2);
    EXPECT_EQ(fatalOf([&] { vekResizeIntArray(&a, -3); }), "vekResizeIntArray: The new size must be greater than 0");
    // A refused resize leaves the array as it was, so the caller still owns it and can destroy it.
    EXPECT_EQ(a->n, 2);
    vekDestroyIntArray(&a);
    vekStrArray *s = vekCreateStrArray(1);
    EXPECT_EQ(fatalOf([&] { vekResizeStrArray(&s, -1); }), "vekResizeStrArray: The new size must be greater than 0");
    vekDestroyStrArray(&s);
}

TEST(TypedArrays, ResizeKeepsPrefixAndAppendsZeros) {
    // Every case starts from {1, 2, 3}: growing to 5 appends two zeros, shrinking to 2 cuts the 3,
    // and 3 changes nothing.
    struct Case {
        long to;
        std::vector<int> expected;
    } cases[] = {{5, {1, 2, 3, 0, 0}}, {2, {1, 2}}, {3, {1, 2, 3}}};
    for (const Case &c : cases) {
        vekIntArray *a = vekCreateIntArray(3);
        a->val[0] = 1, a->val[1] = 2, a->val[2] = 3;
        // Kept only to compare addresses in the case of an unchanged size. After any other resize
        // it may point to a released record and must not be read through.
        vekIntArray *before = a;
        vekResizeIntArray(&a, c.to);
        EXPECT_EQ(std::vector<int>(a->val, a->val + a->n), c.expected);
        if (c.to == 3) {
            EXPECT_EQ(a, before) << "same size keeps the record";
        }
        vekDestroyIntArray(&a);
    }
    vekDblArray *d = nullptr;
    vekResizeDblArray(&d, 2); // a null array is created
    EXPECT_EQ(d->n, 2);
    EXPECT_EQ(fatalOf([&] { vekResizeDblArray(&d, 0); }), "vekResizeDblArray: The new size must be greater than 0");
    vekDestroyDblArray(&d);
}

TEST(TypedArrays, StrArrayResizeCopiesStringsAndAddsRoomyEmptyOnes) {
    vekStrArray *s = vekCreateStrArray(2);
    std::strcpy(s->val[0], "x");
    std::strcpy(s->val[1], "y");
    vekResizeStrArray(&s, 3);
    ASSERT_EQ(s->n, 3);
    EXPECT_STREQ(s->val[0], "x");
    EXPECT_STREQ(s->val[1], "y");
    EXPECT_STREQ(s->val[2], "");
    // The longest text an element has room for: VEK_STR_ARRAY_ELEM_SIZE - 1 characters, and the
    // copy of size() + 1 bytes brings the terminating zero that fills the last byte. An element
    // allocated just for its empty string would be overrun here.
    std::string full(VEK_STR_ARRAY_ELEM_SIZE - 1, 'z');
    std::memcpy(s->val[2], full.c_str(), full.size() + 1); // the new string holds 2047 characters
    EXPECT_EQ(std::strlen(s->val[2]), full.size());
    EXPECT_EQ(fatalOf([&] { vekResizeStrArray(&s, 0); }), "vekResizeStrArray: The new size must be greater than 0");
    vekDestroyStrArray(&s);
    EXPECT_EQ(s, nullptr);
}

namespace {

using vek::test::stdoutOf;

// The text functions return a string that the caller must free. This copies it and frees it, so a
// result can be compared within one expression without a leak; s must not be null.
std::string take(char *s) {
    std::string out(s);
    std::free(s);
    return out;
}

// Copies the n elements into a vector, so that one comparison covers both the length and the
// values. The element type comes from the declared type of val, which the const of the record does
// not change; n = 0 gives an empty vector.
template <typename Rec>
auto elems(const Rec *arr) {
    return std::vector<std::remove_pointer_t<decltype(arr->val)>>(arr->val, arr->val + arr->n);
}

// Builds the exact text a conversion prints, with word naming the target type, such as "INTEGER".
// Tests compare it with the whole captured output, so the wording must stay as the library has it,
// and a second warning in the same call would fail too.
std::string warningOf(const char *function, const char *word) {
    return std::string("\nWarning in ") + function + ": \nArray datatype is not " + word +
           ". A conversion will be done and can lost the origin array values.\n";
}

} // namespace

TEST(TypedArrays, ConvertDoublesToEveryTarget) {
    // 2.7 and -2.7 tell truncation toward zero (2 and -2) from rounding (3 and -3) and from
    // rounding down (2 and -3); 300 does not fit in a char.
    const double src[] = {2.7, -2.7, 300.0};
    std::string out;
    vekCharArray *c = nullptr;
    out = stdoutOf([&] { c = vekConvertToCharArray(src, 3, VEK_TYPE_DOUBLE); });
    // 300 is 256 + 44, so 44 is what remains in one byte.
    EXPECT_EQ(elems(c), (std::vector<char>{2, -2, 44})) << "300 keeps its low byte";
    EXPECT_EQ(out, warningOf("vekConvertToCharArray", "CHAR"));
    vekDestroyCharArray(&c);

    vekIntArray *i = nullptr;
    out = stdoutOf([&] { i = vekConvertToIntArray(src, 3, VEK_TYPE_DOUBLE); });
    EXPECT_EQ(elems(i), (std::vector<int>{2, -2, 300}));
    EXPECT_EQ(out, warningOf("vekConvertToIntArray", "INTEGER"));
    vekDestroyIntArray(&i);

    vekLongArray *l = nullptr;
    out = stdoutOf([&] { l = vekConvertToLongArray(src, 3, VEK_TYPE_DOUBLE); });
    EXPECT_EQ(elems(l), (std::vector<long>{2, -2, 300}));
    EXPECT_EQ(out, warningOf("vekConvertToLongArray", "LONG INTEGER"));
    vekDestroyLongArray(&l);

    vekFloatArray *f = nullptr;
    out = stdoutOf([&] { f = vekConvertToFloatArray(src, 3, VEK_TYPE_DOUBLE); });
    EXPECT_EQ(elems(f), (std::vector<float>{2.7f, -2.7f, 300.0f}));
    EXPECT_EQ(out, warningOf("vekConvertToFloatArray", "FLOAT"));
    vekDestroyFloatArray(&f);

    vekDblArray *d = nullptr;
    out = stdoutOf([&] { d = vekConvertToDblArray(src, 3, VEK_TYPE_DOUBLE); });
    EXPECT_EQ(elems(d), (std::vector<double>{2.7, -2.7, 300.0}));
    EXPECT_EQ(out, "") << "the same type is copied without a warning";
    vekDestroyDblArray(&d);

    // Both values are exact in binary, so they can be compared for equality after widening. The
    // warning depends on the types differing, not on a loss: float to double loses nothing and
    // still warns.
    const float fsrc[] = {1.5f, -0.25f};
    out = stdoutOf([&] { d = vekConvertToDblArray(fsrc, 2, VEK_TYPE_FLOAT); });
    EXPECT_EQ(elems(d), (std::vector<double>{1.5, -0.25}));
    EXPECT_EQ(out, warningOf("vekConvertToDblArray", "DOUBLE"));
    vekDestroyDblArray(&d);
}

namespace {

// Converts the values, stored as S, to a long array and checks every element against the
// compiler's own conversion of that S value.
template <typename S>
void checkIntegerSource(vekCDataType code) {
    // The values sit on both sides of the 8-, 16- and 32-bit limits. Each is first stored as S and
    // may wrap there: -129 becomes 127 in a signed char, and 4294967296 + 5 becomes 5 in an int.
    const long long raw[] = {-129, -1, 0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL + 5};
    std::vector<S> src;
    for (long long v : raw) src.push_back(static_cast<S>(v));
    const long n = static_cast<long>(src.size());
    vekLongArray *l = nullptr;
    vekIntArray *i = nullptr;
    vekCharArray *c = nullptr;
    vekDblArray *d = nullptr;
    // Whether a warning appears depends on S, since a long source is silent for the long target
    // only. The output is therefore captured and dropped; other tests check its text.
    stdoutOf([&] {
        l = vekConvertToLongArray(src.data(), n, code);
        i = vekConvertToIntArray(src.data(), n, code);
        c = vekConvertToCharArray(src.data(), n, code);
        d = vekConvertToDblArray(src.data(), n, code);
    });
    for (long k = 0; k < n; k++) {
        SCOPED_TRACE(vekCDataTypeToString(code) + std::string(" element ") + std::to_string(k));
        // The reference is src[k], the value after storage, not raw[k]: 255 held in a signed char
        // is -1 and must arrive as -1, while in an unsigned char it must arrive as 255. This
        // catches a wrong sign extension.
        EXPECT_EQ(l->val[k], static_cast<long>(src[k]));
        EXPECT_EQ(i->val[k], static_cast<int>(src[k]));
        EXPECT_EQ(c->val[k], static_cast<char>(src[k]));
        // An unsigned long made from -1 is 2^64 - 1 with a 64-bit long and must become about
        // 1.8e19; a conversion that went through long would give -1.
        EXPECT_EQ(d->val[k], static_cast<double>(src[k]));
    }
    vekDestroyLongArray(&l);
    vekDestroyIntArray(&i);
    vekDestroyCharArray(&c);
    vekDestroyDblArray(&d);
}

} // namespace

TEST(TypedArrays, ConvertEveryIntegerSourceType) {
    // The code tells the converter the width and sign of the elements in the buffer, so it has to
    // match the template argument: a code for a wider type would make it read past the end.
    checkIntegerSource<signed char>(VEK_TYPE_CHAR);
    checkIntegerSource<unsigned char>(VEK_TYPE_UCHAR);
    checkIntegerSource<short>(VEK_TYPE_SHORT);
    checkIntegerSource<unsigned short>(VEK_TYPE_USHORT);
    checkIntegerSource<int>(VEK_TYPE_INT);
    checkIntegerSource<unsigned int>(VEK_TYPE_UINT);
    checkIntegerSource<long>(VEK_TYPE_LONG);
    checkIntegerSource<unsigned long>(VEK_TYPE_ULONG);
    // Spot checks of the wrap-around, independent of the compiler's conversions above.
    const unsigned int ui[] = {4294967295u};
    // Bit 40 lies outside an int, so only the 5 in the low 32 bits is left.
    const long big[] = {(1L << 40) + 5};
    vekIntArray *a = nullptr, *b = nullptr;
    stdoutOf([&] {
        a = vekConvertToIntArray(ui, 1, VEK_TYPE_UINT);
        b = vekConvertToIntArray(big, 1, VEK_TYPE_LONG);
    });
    // 4294967295 has all 32 bits set, which reads as -1 in an int.
    EXPECT_EQ(a->val[0], -1);
    EXPECT_EQ(b->val[0], 5);
    vekDestroyIntArray(&a);
    vekDestroyIntArray(&b);
}

TEST(TypedArrays, ConvertRealValuesOutsideTheIntegerRangeIsDefined) {
    // Casting NaN or a value beyond the target's range to an integer is undefined in C++, so the
    // expected results below are written out instead of being computed by a cast.
    const double src[] = {std::nan(""), 1e300, -1e300, 1e10, -0.9};
    vekLongArray *l = nullptr;
    vekIntArray *i = nullptr;
    stdoutOf([&] {
        l = vekConvertToLongArray(src, 5, VEK_TYPE_DOUBLE);
        i = vekConvertToIntArray(src, 5, VEK_TYPE_DOUBLE);
    });
    // NaN gives 0, the two huge values stop at the ends of long, 1e10 fits as it is, and -0.9 is
    // cut to 0.
    EXPECT_EQ(elems(l), (std::vector<long>{0, LONG_MAX, LONG_MIN, 10000000000L, 0}));
    // The int is the low 32 bits of the long above: LONG_MAX ends in all ones, which is -1,
    // LONG_MIN ends in zeros, and 10000000000 - 2 * 4294967296 = 1410065408.
    EXPECT_EQ(elems(i), (std::vector<int>{0, -1, 0, 1410065408, 0})) << "saturated to long, then low bytes";
    vekDestroyLongArray(&l);
    vekDestroyIntArray(&i);
}

TEST(TypedArrays, ConvertLargeBufferInParallelMatchesSerial) {
    const long n = (1 << 17) + 3; // several blocks with a remainder
    std::vector<double> src(static_cast<size_t>(n));
    // Signs alternate and each magnitude is its index plus 0.75, so 0.75, -1.75, 2.75 must become
    // 0, -1, 2. An element written to the wrong place shows up, and all values fit an int, which
    // keeps the cast in the check defined.
    for (long k = 0; k < n; k++) src[static_cast<size_t>(k)] = (k % 2 ? -1.0 : 1.0) * (static_cast<double>(k) + 0.75);
    vekIntArray *i = nullptr;
    stdoutOf([&] { i = vekConvertToIntArray(src.data(), n, VEK_TYPE_DOUBLE); });
    ASSERT_EQ(i->n, n);
    // ASSERT stops at the first wrong element; with EXPECT a broken conversion could print over a
    // hundred thousand failures.
    for (long k = 0; k < n; k++) ASSERT_EQ(i->val[k], static_cast<int>(src[static_cast<size_t>(k)])) << k;
    vekDestroyIntArray(&i);
}

TEST(TypedArrays, ConvertSameTypeCopiesSilently) {
    std::vector<int> src(1000);
    // Runs from -3000 to 3993 in steps of 7, so no value repeats and a shifted copy cannot match.
    for (int k = 0; k < 1000; k++) src[static_cast<size_t>(k)] = k * 7 - 3000;
    vekIntArray *i = nullptr;
    EXPECT_EQ(stdoutOf([&] { i = vekConvertToIntArray(src.data(), 1000, VEK_TYPE_INT); }), "");
    EXPECT_EQ(elems(i), src);
    vekDestroyIntArray(&i);
    const char chars[] = {-5, 9};
    vekCharArray *c = nullptr;
    EXPECT_EQ(stdoutOf([&] { c = vekConvertToCharArray(chars, 2, VEK_TYPE_CHAR); }), "");
    EXPECT_EQ(elems(c), (std::vector<char>{-5, 9}));
    vekDestroyCharArray(&c);
}

TEST(TypedArrays, ConvertFailures) {
    const int src[] = {1};
    // Null is refused on both routes: here a conversion would be needed, and in the next check the
    // types are equal and a plain copy would do.
    EXPECT_EQ(fatalOf([] { vekConvertToIntArray(nullptr, 1, VEK_TYPE_DOUBLE); }), "vekConvertToIntArray: Input array is NULL");
    EXPECT_EQ(fatalOf([] { vekConvertToFloatArray(nullptr, 1, VEK_TYPE_FLOAT); }),
              "vekConvertToFloatArray: Input array is NULL");
    // Types that have a code but cannot be converted, bool among them, and 21 given as a bare
    // number. The expected message is built with vekCDataTypeToString, so that function has to
    // return a string for 21 as well.
    const vekCDataType invalid[] = {VEK_TYPE_UNTYPED, VEK_TYPE_BOOL,   VEK_TYPE_STRING, VEK_TYPE_INT_ARRAY,
                                    VEK_TYPE_MATRIX,  VEK_TYPE_DICT,   VEK_TYPE_PTR,    static_cast<vekCDataType>(21)};
    for (vekCDataType t : invalid) {
        const std::string expected = std::string("Invalid datatype during conversion: ") + vekCDataTypeToString(t);
        std::string out = stdoutOf([&] {
            EXPECT_EQ(fatalOf([&] { vekConvertToDblArray(src, 1, t); }), "vekConvertToDblArray: " + expected);
            EXPECT_EQ(fatalOf([&] { vekConvertToCharArray(src, 1, t); }), "vekConvertToCharArray: " + expected);
        });
        EXPECT_EQ(out, "") << "no conversion warning before the error";
    }
    // Without fatalOf the error ends the process with status 255 and prints a longer form on
    // standard error. The pattern is anchored at both ends, so nothing else may be printed, and
    // the parentheses are escaped because it is a regular expression.
    EXPECT_EXIT(vekConvertToLongArray(src, 1, VEK_TYPE_STRING), ::testing::ExitedWithCode(255),
                "^\nError in vekConvertToLongArray: \nInvalid datatype during conversion: string \\(char\\*\\)\n$");
}

TEST(TypedArrays, TextForms) {
    vekIntArray *i = vekCreateIntArray(1);
    i->val[0] = 7;
    EXPECT_EQ(take(vekIntArrayAsString(i)), "[7]");
    vekResizeIntArray(&i, 4);
    // INT_MIN makes the longest text an int can have, 11 characters. Element 0 still holds the 7
    // that the resize kept.
    i->val[1] = -2, i->val[2] = INT_MIN, i->val[3] = INT_MAX;
    EXPECT_EQ(take(vekIntArrayAsString(i)), "[7, -2, -2147483648, 2147483647]");
    vekDestroyIntArray(&i);

    vekDblArray *d = vekCreateDblArray(1);
    d->val[0] = 0.5;
    EXPECT_EQ(take(vekDblArrayAsString(d)), "[0.5000000000]");
    vekDestroyDblArray(&d);

    vekFloatArray *f = vekCreateFloatArray(3);
    f->val[0] = 1.5f, f->val[1] = 2.0f, f->val[2] = -3.4e38f;
    char big[64];
    // The float nearest to -3.4e38 has 39 digits before the point, so its text takes 47 characters
    // with the sign, the point and six decimals. snprintf supplies the exact digits, and 64 bytes
    // hold them.
    std::snprintf(big, sizeof big, "%f", static_cast<double>(-3.4e38f));
    EXPECT_EQ(take(vekFloatArrayAsString(f)), std::string("[1.500000, 2.000000, ") + big + "]");
    vekDestroyFloatArray(&f);

    // The first argument counts the strings that follow. The empty one must still appear as a pair
    // of quotes, or the text would seem to have two elements.
    vekStrArray *s = vekStrValues(3, "a", "b c", "");
    EXPECT_EQ(take(vekStrArrayAsString(s)), "[\"a\", \"b c\", \"\"]");
    vekDestroyStrArray(&s);
}

TEST(TypedArrays, TextFormOfEmptyArraysIsBrackets) {
    vekIntArray *i = vekCreateIntArray(0);
    vekFloatArray *f = vekCreateFloatArray(0);
    vekDblArray *d = vekCreateDblArray(0);
    vekStrArray *s = vekCreateStrArray(0);
    EXPECT_EQ(take(vekIntArrayAsString(i)), "[]");
    EXPECT_EQ(take(vekFloatArrayAsString(f)), "[]");
    EXPECT_EQ(take(vekDblArrayAsString(d)), "[]");
    EXPECT_EQ(take(vekStrArrayAsString(s)), "[]");
    vekDestroyIntArray(&i);
    vekDestroyFloatArray(&f);
    vekDestroyDblArray(&d);
    vekDestroyStrArray(&s);
}

TEST(TypedArrays, ShuffleIsASeededFisherYatesPermutation) {
    std::vector<int> a(100), b(100), model(100);
    for (int k = 0; k < 100; k++) a[static_cast<size_t>(k)] = b[static_cast<size_t>(k)] = model[static_cast<size_t>(k)] = k;
    std::srand(2024);
    vekShuffleIntArray(a.data(), 100);
    std::srand(2024);
    vekShuffleIntArray(b.data(), 100);
    EXPECT_EQ(a, b) << "same seed, same permutation";
    // The permutation the generator's draws dictate, so that seeded runs agree everywhere.
    std::srand(2024);
    // One draw for each k from 99 down to 1, the first modulo 100 and the last modulo 2. An extra,
    // missing or reordered draw in the library would change the swaps that follow, and with them
    // the results of seeded runs.
    for (int k = 99; k > 0; k--) std::swap(model[static_cast<size_t>(k)], model[static_cast<size_t>(std::rand() % (k + 1))]);
    EXPECT_EQ(a, model);
    // Sorting must give back 0 to 99, which shows that no value was lost or doubled.
    std::vector<int> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 100; k++) ASSERT_EQ(sorted[static_cast<size_t>(k)], k);

    int one[] = {42};
    vekShuffleIntArray(one, 1);
    EXPECT_EQ(one[0], 42);
    // With a count of 0 the pointer must not be followed.
    vekShuffleIntArray(nullptr, 0);
}

TEST(TypedArrays, VoxelRoundTrip) {
    // The t of 9 has no place in the three-element array, so it comes back as 0 below.
    vekVoxel v{4, -5, 6, 9};
    vekIntArray *a = vekVoxelToIntArray(v);
    EXPECT_EQ(elems(a), (std::vector<int>{4, -5, 6}));
    vekVoxel back = vekIntArrayToVoxel(a);
    EXPECT_EQ(back.x, 4);
    EXPECT_EQ(back.y, -5);
    EXPECT_EQ(back.z, 6);
    EXPECT_EQ(back.t, 0);
    // A fourth element is refused rather than taken as t: the size must be exactly 3.
    vekResizeIntArray(&a, 4);
    EXPECT_EQ(fatalOf([&] { vekIntArrayToVoxel(a); }), "vekIntArrayToVoxel: Array should have size 3, instead of 4");
    vekDestroyIntArray(&a);
}

TEST(TypedArrays, FloatDoubleConversionsAndCopies) {
    const long n = (1 << 16) + 1;
    vekFloatArray *f = vekCreateFloatArray(n);
    for (long k = 0; k < n; k++) f->val[k] = static_cast<float>(k) * 0.1f;
    vekDblArray *d = vekFloatArrayToDblArray(f);
    ASSERT_EQ(d->n, n);
    for (long k = 0; k < n; k++) ASSERT_EQ(d->val[k], static_cast<double>(f->val[k])) << k;
    // Most thirds are not exact in a float, so the way back has to round; the values widened from
    // floats would have returned unchanged and proved little.
    for (long k = 0; k < n; k++) d->val[k] = static_cast<double>(k) / 3.0;
    vekFloatArray *back = vekDblArrayToFloatArray(d);
    ASSERT_EQ(back->n, n);
    for (long k = 0; k < n; k++) ASSERT_EQ(back->val[k], static_cast<float>(d->val[k])) << k;

    vekDblArray *copy = vekCopyDblArray(d->val, 3);
    // Changing the source after the copy shows that the copy has its own buffer: its first element
    // stays 0.0.
    d->val[0] = 99.0;
    EXPECT_EQ(elems(copy), (std::vector<double>{0.0, 1.0 / 3.0, 2.0 / 3.0}));
    vekDestroyDblArray(&copy);
    copy = vekCopyDblArray(nullptr, 0);
    EXPECT_EQ(copy->n, 0);
    vekDestroyDblArray(&copy);

    vekFloatArray *emptyF = vekCreateFloatArray(0);
    vekDblArray *emptyD = vekFloatArrayToDblArray(emptyF);
    EXPECT_EQ(emptyD->n, 0);
    vekDestroyDblArray(&emptyD);
    vekDestroyFloatArray(&emptyF);
    vekDestroyFloatArray(&f);
    vekDestroyFloatArray(&back);
    vekDestroyDblArray(&d);
}

TEST(TypedArrays, StringArrayCopiesKeepWholeStrings) {
    const std::string huge(3000, 'w');
    std::string first = "alpha";
    // The casts only satisfy the char ** parameter. The copy must not write through these
    // pointers, since the last one is a string literal.
    char *values[] = {first.data(), const_cast<char *>(huge.c_str()), const_cast<char *>("")};
    vekStrArray *copy = vekCopyStrArray(values, 3);
    first[0] = 'X'; // the copy owns its strings
    ASSERT_EQ(copy->n, 3);
    EXPECT_STREQ(copy->val[0], "alpha");
    EXPECT_EQ(std::string(copy->val[1]), huge);
    EXPECT_STREQ(copy->val[2], "");
    vekDestroyStrArray(&copy);

    vekStrArray *s = vekStrValues(3, "x", huge.c_str(), "z");
    ASSERT_EQ(s->n, 3);
    EXPECT_STREQ(s->val[0], "x");
    EXPECT_EQ(std::string(s->val[1]), huge) << "a string longer than the element buffer is not cut";
    EXPECT_STREQ(s->val[2], "z");
    // The fill stops one byte short of the end, so the length checked next also shows that the
    // last byte of the buffer was already zero.
    std::memset(s->val[0], 'y', VEK_STR_ARRAY_ELEM_SIZE - 1); // short strings keep 2048 bytes of room
    EXPECT_EQ(std::strlen(s->val[0]), static_cast<size_t>(VEK_STR_ARRAY_ELEM_SIZE - 1));
    vekDestroyStrArray(&s);
}

namespace {

// Gives each test a fresh folder, removed with its contents afterwards, and a write-and-read check
// shared by the array types.
class TypedArrayFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "vek_arrays_XXXXXX";
        // mkdtemp replaces the six X characters in tmpl itself, so tmpl is the folder's path only
        // after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Writes n values of a record with its writer, checks the file's header, and reads it back
    // with the reader: same values, no warning, and the buffer read is adopted (one allocation of
    // the data's size, no copy).
    template <typename Rec, typename Create, typename Write, typename Read, typename Destroy>
    void roundTrip(const char *dtype, Create create, Write writeArr, Read readArr, Destroy destroy) {
        SCOPED_TRACE(dtype);
        constexpr long n = 100000;
        Rec *arr = create(n);
        // Values cycle through -50 to 50, a range that fits every element type down to char, so
        // one formula serves all the records.
        for (long i = 0; i < n; i++) arr->val[i] = static_cast<std::remove_pointer_t<decltype(arr->val)>>(i % 101 - 50);
        const std::string p = path(std::string(dtype) + ".npy");
        writeArr(arr, "%s", p.c_str());
        vekNumPyHeader *h = nullptr;
        // This read is for the header only. The data it returns belongs to the caller and is freed
        // at once.
        std::free(vekReadNumPy("%s", &h, p.c_str()));
        EXPECT_STREQ(h->descr, dtype);
        EXPECT_EQ(std::vector<long>(h->shape, h->shape + h->ndim), std::vector<long>{n});
        vekDestroyNumPyHeader(&h);
        Rec *back = nullptr;
        // The data size is also the watch's threshold, 400000 bytes for i4, so the small
        // allocations for the header and the record do not count.
        const std::size_t bytes = sizeof(*arr->val) * n;
        // The order matters: the watch starts after the read above, and its count is taken before
        // elems, because both make allocations of this size themselves.
        vek::test::AllocWatch watch(bytes);
        EXPECT_EQ(stdoutOf([&] { back = readArr("%s", p.c_str()); }), "");
        if (vek::test::AllocWatch::available()) {
            EXPECT_EQ(watch.countAtLeastThreshold(), 1u) << "adopted, not copied";
        }
        EXPECT_EQ(elems(back), elems(arr));
        destroy(&back);
        destroy(&arr);
    }
    std::string dir;
};

TEST_F(TypedArrayFiles, EachArrayRoundTripsInItsOwnDType) {
    roundTrip<vekIntArray>("i4", vekCreateIntArray, vekWriteIntArray, vekReadIntArray, vekDestroyIntArray);
    roundTrip<vekFloatArray>("f4", vekCreateFloatArray, vekWriteFloatArray, vekReadFloatArray, vekDestroyFloatArray);
    roundTrip<vekDblArray>("f8", vekCreateDblArray, vekWriteDblArray, vekReadDblArray, vekDestroyDblArray);
    roundTrip<vekLongArray>("i8", vekCreateLongArray, vekWriteLongArray, vekReadLongArray, vekDestroyLongArray);
    roundTrip<vekCharArray>("i1", vekCreateCharArray, vekWriteCharArray, vekReadCharArray, vekDestroyCharArray);
}

TEST_F(TypedArrayFiles, OtherDTypesAreConvertedAndOtherShapesRefused) {
    vekFloatArray *f = vekCreateFloatArray(3);
    f->val[0] = 2.7f, f->val[1] = -2.7f, f->val[2] = 300.0f;
    vekWriteFloatArray(f, "%s", path("f.npy").c_str());
    vekDestroyFloatArray(&f);
    vekIntArray *i = nullptr;
    // The warning names the converter, not the reader: a file of another type takes the same
    // conversion as a buffer in memory, and the values match those of the double test.
    EXPECT_EQ(stdoutOf([&] { i = vekReadIntArray("%s", path("f.npy").c_str()); }), warningOf("vekConvertToIntArray", "INTEGER"));
    EXPECT_EQ(elems(i), (std::vector<int>{2, -2, 300}));
    vekDestroyIntArray(&i);
    vekCharArray *c = nullptr;
    EXPECT_EQ(stdoutOf([&] { c = vekReadCharArray("%s", path("f.npy").c_str()); }), warningOf("vekConvertToCharArray", "CHAR"));
    EXPECT_EQ(elems(c), (std::vector<char>{2, -2, 44}));
    vekDestroyCharArray(&c);

    struct Shape {
        std::vector<long> extents;
        long ndim;
    } shapes[] = {{{2, 3}, 2}, {{}, 0}, {{1, 1, 1}, 3}};
    // Six values are enough for the largest shape, 2 x 3; the other two shapes hold a single
    // element each.
    const std::vector<int> six(6, 1);
    // The number of dimensions decides, not the number of elements: {1, 1, 1} holds one value and
    // is refused all the same.
    for (const Shape &s : shapes) {
        const long none[1] = {0}; // zero dimensions still need a shape array
        vekNumPyHeader *h =
            vekCreateNumPyHeader(VEK_TYPE_INT, s.extents.empty() ? none : s.extents.data(), s.extents.size());
        vekWriteNumPy(h, six.data(), "%s", path("n.npy").c_str());
        vekDestroyNumPyHeader(&h);
        EXPECT_EQ(fatalOf([&] { vekReadIntArray("%s", path("n.npy").c_str()); }),
                  "vekReadIntArray: Number of dimensions " + std::to_string(s.ndim) + " is > 1");
        EXPECT_EQ(fatalOf([&] { vekReadDblArray("%s", path("n.npy").c_str()); }),
                  "vekReadDblArray: Number of dimensions " + std::to_string(s.ndim) + " is > 1");
    }
}

} // namespace

} // namespace typed_arrays
