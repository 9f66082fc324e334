/*
 * Exercises a JSON library that parses text into linked nodes, edits and copies those trees and
 * prints them back. Expected results are exact: node kinds, bytes, error positions and printed
 * layout. Most trees go through the shared helpers, and parser input is often placed in a tightly
 * sized block to expose reads past its end. Allocation hooks that count and fail on demand check
 * buffer growth and cleanup after failures. Adding an item hands it to its container, so a test
 * deletes only the root, while detached items and the targets of references must be deleted
 * separately.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/json_helpers.hpp"
#include "vekJson.h"
#include "vek_test.hpp"

namespace json_values {

// The node record is shared with callers field by field, in this order.
static_assert(offsetof(vekJson, type) == 0);
// Only the order is checked, not exact offsets, so padding may differ between platforms.
static_assert(offsetof(vekJson, type) < offsetof(vekJson, key));
static_assert(offsetof(vekJson, key) < offsetof(vekJson, int_val));
static_assert(offsetof(vekJson, int_val) < offsetof(vekJson, dbl_val));
static_assert(offsetof(vekJson, dbl_val) < offsetof(vekJson, str_val));
static_assert(offsetof(vekJson, str_val) < offsetof(vekJson, first_child));
static_assert(offsetof(vekJson, first_child) < offsetof(vekJson, last_child));
static_assert(offsetof(vekJson, last_child) < offsetof(vekJson, next));
static_assert(offsetof(vekJson, next) < offsetof(vekJson, prev));
// HookGuard fills this record by position, with the allocator first.
static_assert(offsetof(vekJsonHooks, malloc_fn) < offsetof(vekJsonHooks, free_fn));

using namespace vek::test::json;

namespace {

std::string formatted(const vekJson *j) { return take(vekJsonPrint(j)); }

// The text in a heap block of exactly its size, so that AddressSanitizer sees any read past its end.
struct ExactText {
    // The size() + 1 bytes include the terminator that c_str() guarantees, so even reading one
    // byte past it leaves the block.
    explicit ExactText(const std::string &s) : bytes(new char[s.size() + 1]) {
        std::memcpy(bytes.get(), s.c_str(), s.size() + 1);
    }
    // Measured up to the terminator at each call, so it matches the end a parser would see.
    const char *end() const { return bytes.get() + std::strlen(bytes.get()); }
    std::unique_ptr<char[]> bytes;
};

// Wraps the number 1 in depth containers: a depth of 2 with square brackets gives [[1]].
std::string nested(int depth, const char *open, const char *close) {
    std::string s;
    for (int i = 0; i < depth; i++) s += open;
    s += "1";
    for (int i = 0; i < depth; i++) s += close;
    return s;
}

} // namespace

TEST(Json, ParsesKindsAndLiterals) {
    Tree t = parse("[1, 2.5, 1e5, -0.5]");
    ASSERT_TRUE(t);
    ASSERT_EQ(vekJsonGetArraySize(t.get()), 4);
    // The spelling decides the kind and not the value: 1e5 has no fraction digits and is an
    // integer node, while 2.5 is a real.
    const int kinds[] = {VEK_JSON_INT, VEK_JSON_REAL, VEK_JSON_INT, VEK_JSON_REAL};
    const double values[] = {1, 2.5, 1e5, -0.5};
    for (int i = 0; i < 4; i++) {
        const vekJson *item = vekJsonGetArrayItem(t.get(), i);
        EXPECT_EQ(kind(item), kinds[i]) << i;
        EXPECT_EQ(item->dbl_val, values[i]) << i;
    }
    EXPECT_EQ(vekJsonGetArrayItem(t.get(), 2)->int_val, 100000);
    expectLinksConsistent(t.get());

    Tree lits = parse(" \n\t[null, true, false]");
    ASSERT_TRUE(lits);
    EXPECT_EQ(kind(vekJsonGetArrayItem(lits.get(), 0)), VEK_JSON_NULL);
    EXPECT_EQ(kind(vekJsonGetArrayItem(lits.get(), 1)), VEK_JSON_TRUE);
    EXPECT_EQ(vekJsonGetArrayItem(lits.get(), 1)->int_val, 1);
    EXPECT_EQ(kind(vekJsonGetArrayItem(lits.get(), 2)), VEK_JSON_FALSE);
    EXPECT_EQ(vekJsonGetArrayItem(lits.get(), 2)->int_val, 0);

    // Only the letters are compared: "nullx" is a null followed by unread text.
    const char *text = "nullx";
    const char *end = nullptr;
    // The last argument 0 accepts unread text after the value, and end reports where reading
    // stopped.
    Tree n(vekJsonParseWithOpts(text, &end, 0));
    ASSERT_TRUE(n);
    EXPECT_EQ(kind(n.get()), VEK_JSON_NULL);
    EXPECT_EQ(end, text + 4);
}

// An exponent alone never makes a real, so 25e-1 is an integer node with dbl_val 2.5 and int_val
// 2. Leading zeros are treated unevenly: 0123 is read whole as 123, but 00 stops after its first
// zero. int_val drops the fraction towards zero, so -7.9 gives -7.
TEST(Json, ParsesNumbers) {
    struct Case {
        const char *text;
        int kind;
        double dbl;
        int ival;
        long consumed;
    } cases[] = {
        {"1e5", VEK_JSON_INT, 1e5, 100000, 3},
        {"2.50", VEK_JSON_REAL, 2.5, 2, 4},
        {"0123", VEK_JSON_INT, 123, 123, 4},
        {"00", VEK_JSON_INT, 0, 0, 1},
        {"1.", VEK_JSON_INT, 1, 1, 1},
        {"1.e5", VEK_JSON_INT, 1, 1, 1}, // a dot without digits ends the number, exponent unread
        {"1e", VEK_JSON_INT, 1, 1, 2},
        {"1E+2", VEK_JSON_INT, 100, 100, 4},
        {"-2.5e-1", VEK_JSON_REAL, -0.25, 0, 7},
        {"25e-1", VEK_JSON_INT, 2.5, 2, 5},
        {"1e-07", VEK_JSON_INT, 1e-7, 0, 5},
        {"-7.9", VEK_JSON_REAL, -7.9, -7, 4},
        // Out of the int range: int_val saturates instead of overflowing.
        {"3000000000", VEK_JSON_INT, 3e9, INT_MAX, 10},
        {"-3000000000", VEK_JSON_INT, -3e9, INT_MIN, 11},
        {"1e400", VEK_JSON_INT, HUGE_VAL, INT_MAX, 5},
        {"-1e400", VEK_JSON_INT, -HUGE_VAL, INT_MIN, 6},
        {"1e99999999999999999999", VEK_JSON_INT, HUGE_VAL, INT_MAX, 22},
        {"0e400", VEK_JSON_INT, 0, 0, 5},
        {"1e-400", VEK_JSON_INT, 0, 0, 6},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        Tree t(vekJsonParseWithOpts(c.text, &end, 0));
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(kind(t.get()), c.kind) << c.text;
        EXPECT_DOUBLE_EQ(t->dbl_val, c.dbl) << c.text;
        EXPECT_EQ(t->int_val, c.ival) << c.text;
        // Shows which characters were used, which the value alone cannot: "1." and "1e" both give
        // 1, yet the dot stays unread while the e is consumed.
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    // A lone minus is accepted as an integer node holding negative zero. Since -0.0 == 0.0, the
    // sign needs its own check.
    Tree minus = parse("-");
    ASSERT_TRUE(minus);
    EXPECT_EQ(kind(minus.get()), VEK_JSON_INT);
    EXPECT_EQ(minus->dbl_val, 0.0);
    EXPECT_TRUE(std::signbit(minus->dbl_val));
    // Every value is the text's correctly rounded double, bit for bit what strtod gives, also
    // where multiplying the digits by a power of ten would round twice or overflow on the way.
    for (const char *text : {"0.1", "0.3333333333333333", "1.7976931348623157e308", "2.2250738585072014e-308",
                             "4.9406564584124654e-324", "9007199254740993", "-1.0e-300", "123456.789e3",
                             "0.000000000000000000000000000001234567890123456789", "1234567890123456789012345678901"}) {
        Tree t = parse(text);
        ASSERT_TRUE(t) << text;
        const double want = std::strtod(text, nullptr);
        // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so the bytes are compared.
        // 9007199254740993 lies halfway between two doubles and must round to the even one,
        // 9007199254740992.
        EXPECT_EQ(std::memcmp(&t->dbl_val, &want, sizeof want), 0) << text << ": " << t->dbl_val;
    }
}

TEST(Json, DecodesStringEscapes) {
    // Escapes become UTF-8: 00e9 needs two bytes, C3 A9, and the pair d83d, de00 combines to code
    // point 1F600 with four bytes. An escaped zero disappears because the strings are terminated
    // by zero. Raw control characters and bytes that are not valid UTF-8 pass unchanged. The first
    // expected literal is split because the letter b would otherwise be read as part of the hex
    // escape.
    struct Case {
        const char *text;
        std::string bytes;
    } cases[] = {
        {R"("a\u00e9b")", "a\xC3\xA9" "b"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("x\u0000y")", "xy"},
        {R"("\u0041\u07FF\u20AC")", "A\xDF\xBF\xE2\x82\xAC"},
        {R"("\b\f\n\r\t\"\\\/\q")", "\b\f\n\r\t\"\\/q"},
        {R"("a\udc00b")", "ab"},          // lone low surrogate
        {R"("\ud83dA")", "A"},            // high surrogate not followed by \u
        {R"("\ud83d\u0041z")", "z"},      // high surrogate followed by another escape: both vanish
        {R"("\u00g1z")", "z"},            // a non-hex digit makes the value 0
        {R"("\u1"23"tail)", ""},          // the four characters are taken even when one is a quote
        {"\"\x01\x7f\xff\xc3\"", "\x01\x7f\xff\xc3"},
        {"\"abc", "abc"},                 // unterminated at the end of the text
    };
    for (const Case &c : cases) {
        ExactText text(c.text);
        Tree t(vekJsonParse(text.bytes.get()));
        ASSERT_TRUE(t) << c.text;
        ASSERT_EQ(kind(t.get()), VEK_JSON_STRING) << c.text;
        EXPECT_EQ(std::string(t->str_val), c.bytes) << c.text;
    }
}

TEST(Json, TextEndingInsideAnEscapeFailsAtTheEnd) {
    for (const char *s : {"\"ab\\", "\"\\u12", "[\"\\u1\"]", "\"\\ud83d\\u12", "{\"k\\", "\"\\u"}) {
        ExactText text(s);
        EXPECT_EQ(vekJsonParse(text.bytes.get()), nullptr) << s;
        EXPECT_EQ(vekJsonGetErrorPos(), text.end()) << s;
    }
}

// The position is that of the first character that cannot continue the text. In [1.] the number
// ends after 1, so the dot at index 2 is reported. A misspelled literal is reported at its first
// letter, as in [tru].
TEST(Json, ErrorPositions) {
    struct Case {
        const char *text;
        long at; // -1: the end of the text
    } cases[] = {
        {"[1,]", 3},  {"{\"a\" 1}", 5}, {"[1", -1},   {"", -1},      {"   ", -1},   {"x", 0},
        {"[1 2]", 3}, {"{\"a\":1,}", 7}, {"{1:2}", 1}, {"[,1]", 1},  {"[", -1},    {"[1.]", 2},
        {"{\"a\":}", 5}, {"{\"a\"", -1}, {"[tru]", 1}, {"  ]", 2},
    };
    for (const Case &c : cases) {
        ExactText text(c.text);
        EXPECT_EQ(vekJsonParse(text.bytes.get()), nullptr) << c.text;
        const char *expected = c.at < 0 ? text.end() : text.bytes.get() + c.at;
        EXPECT_EQ(vekJsonGetErrorPos(), expected) << c.text;
    }
    Tree ok = parse("[]");
    ASSERT_TRUE(ok);
    // Callers can therefore read a null position after a successful parse, even when an earlier
    // parse had failed.
    EXPECT_EQ(vekJsonGetErrorPos(), nullptr) << "a parse that begins clears the position";
    EXPECT_EQ(vekJsonParse(nullptr), nullptr);
}

TEST(Json, TrailingTextAndEndPosition) {
    const char *text = "[1] garbage";
    Tree loose = parse(text);
    EXPECT_TRUE(loose);
    const char *end = nullptr;
    Tree t(vekJsonParseWithOpts(text, &end, 0));
    ASSERT_TRUE(t);
    // The end position stands directly behind the value, before the space.
    EXPECT_EQ(end, text + 3);
    EXPECT_EQ(vekJsonParseWithOpts(text, &end, 1), nullptr);
    // With the last argument set, whitespace after the value is skipped first, so the error points
    // at the g and not at the space before it.
    EXPECT_EQ(vekJsonGetErrorPos(), text + 4);

    const char *spaced = " {\"a\": 1} \n\t";
    Tree strict(vekJsonParseWithOpts(spaced, &end, 1));
    ASSERT_TRUE(strict);
    // Trailing whitespace is accepted in strict mode and counts as consumed.
    EXPECT_EQ(end, spaced + std::strlen(spaced));
}

TEST(Json, NestingDepthIsBounded) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        // The limit counts containers and not the number inside them, so this many levels still
        // parse, print and copy.
        Tree deepest = parse(nested(VEK_JSON_MAX_DEPTH, open, close));
        ASSERT_TRUE(deepest) << open;
        EXPECT_NE(compact(deepest.get()), "<null>");
        Tree copy(vekJsonDuplicate(deepest.get(), 1));
        EXPECT_EQ(compact(copy.get()), compact(deepest.get()));

        const std::string over = nested(VEK_JSON_MAX_DEPTH + 1, open, close);
        EXPECT_EQ(vekJsonParse(over.c_str()), nullptr);
        // Points at the opening of the first container too many. Each object level takes five
        // characters, so there the offset is five times the limit.
        EXPECT_EQ(vekJsonGetErrorPos(), over.c_str() + VEK_JSON_MAX_DEPTH * std::strlen(open));

        const std::string huge = nested(100000, open, close);
        // Such a depth has to be turned down at the limit, before recursion could use up the
        // stack.
        EXPECT_EQ(vekJsonParse(huge.c_str()), nullptr);
        EXPECT_NE(vekJsonGetErrorPos(), nullptr);
    }
    // A hand-built tree deeper than the parser accepts is freed without recursion and not printed.
    vekJson *root = vekJsonCreateArray();
    vekJson *inner = root;
    for (int i = 0; i < 100000; i++) {
        vekJson *child = vekJsonCreateArray();
        // Each new array is added to the previous one, so the whole chain belongs to root and a
        // single delete must free it.
        vekJsonAddItemToArray(inner, child);
        inner = child;
    }
    EXPECT_EQ(vekJsonPrint(root), nullptr);
    EXPECT_EQ(vekJsonPrintUnformatted(root), nullptr);
    vekJsonDelete(root);
}

// Printing starts from dbl_val: 3e9 prints in full although its int_val is capped at INT_MAX. A
// short form is used only if it reads back exactly; six decimals would turn 0.1234567 into
// 0.123457, so the longer text is kept. Infinity has no JSON spelling and becomes null.
TEST(Json, PrintsNumbers) {
    struct Case {
        const char *text;
        const char *printed;
    } cases[] = {
        {"2.0", "2"},
        {"1e100", "1.000000e+100"},
        {"0.5", "0.500000"},
        {"1e-7", "1.000000e-07"},
        {"3e9", "3000000000"},
        {"0", "0"},
        {"-0.0", "-0.0"}, // 0 would read back without its sign
        {"-1", "-1"},
        {"-2147483648", "-2147483648"},
        {"123.456", "123.456000"},
        // The texts above read back as their values; where those forms would lose digits,
        // the shortest text that reads back exactly, with a fraction digit for a real.
        {"1000000000.5", "1000000000.5"},
        {"0.3333333333333333", "0.3333333333333333"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"1.0e-300", "1.0e-300"}, // "%d" of its truncation, 0, would lose it
        {"1.2345678e-7", "1.2345678e-07"},
        {"0.1234567", "0.1234567"},
        {"-1e-400", "-0"}, // an integer node keeps its sign and its kind
        {"1e400", "null"},
        {"1e60", "1.000000e+60"},
        {"0.000001", "0.000001"},
        {"-12345678901", "-12345678901"},
    };
    for (const Case &c : cases) {
        Tree t = parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(compact(t.get()), c.printed) << c.text;
    }
    Tree real(vekJsonCreateNumber(2.0));
    EXPECT_EQ(compact(real.get()), "2");
    // Whole reals print without a fraction, so the value survives a round trip but the kind
    // changes to integer.
    Tree reread = parse(compact(real.get()));
    EXPECT_EQ(kind(reread.get()), VEK_JSON_INT);
}

TEST(Json, PrintsTheDocumentedLayout) {
    Tree t = parse(R"({"a": [1, 2.5], "b": {"c": "x"}, "d": {}})");
    ASSERT_TRUE(t);
    // Members stand on their own lines, indented by depth, while array items stay on one line. An
    // empty object closes one tab further left than a filled one at the same depth, so the brace
    // of "d" has no tab.
    EXPECT_EQ(formatted(t.get()), "{\n\t\"a\": [1, 2.500000],\n\t\"b\": {\n\t\t\"c\": \"x\"\n\t},\n\t\"d\": {\n}\n}");
    // The buffered form puts a tab after the colon where the plain one puts a space. The 8 is only
    // a starting size, and the text outgrows it.
    EXPECT_EQ(take(vekJsonPrintBuffered(t.get(), 8, 1)),
              "{\n\t\"a\":\t[1, 2.500000],\n\t\"b\":\t{\n\t\t\"c\":\t\"x\"\n\t},\n\t\"d\":\t{\n}\n}");
    EXPECT_EQ(compact(t.get()), R"({"a":[1,2.500000],"b":{"c":"x"},"d":{}})");
    // A starting size of 0 is accepted and does not change the text.
    EXPECT_EQ(take(vekJsonPrintBuffered(t.get(), 0, 0)), compact(t.get()));

    // The same tree built by hand prints the same.
    vekJson *root = vekJsonCreateObject();
    const double a[] = {1, 2.5};
    vekJsonAddItemToObject(root, "a", vekJsonCreateDoubleArray(a, 2));
    vekJson *b = vekJsonCreateObject();
    vekJsonAddItemToObject(b, "c", vekJsonCreateString("x"));
    // b was filled before being attached, but the order does not matter, and from here on root
    // owns it.
    vekJsonAddItemToObject(root, "b", b);
    vekJsonAddItemToObject(root, "d", vekJsonCreateObject());
    EXPECT_EQ(formatted(root), formatted(t.get()));
    vekJsonDelete(root);

    // An array counts as a level for what it contains: the member inside [{"a":1}] gets two tabs,
    // one for the array and one for the object.
    struct Case {
        const char *text;
        const char *pretty;
    } cases[] = {
        {"{}", "{\n}"},
        {"[]", "[]"},
        {R"([{"a":1}])", "[{\n\t\t\"a\": 1\n\t}]"},
        {R"({"a":{"b":{}}})", "{\n\t\"a\": {\n\t\t\"b\": {\n\t}\n\t}\n}"},
        {R"([[], {}, null, true, false, "s"])", "[[], {\n}, null, true, false, \"s\"]"},
    };
    for (const Case &c : cases) {
        Tree n = parse(c.text);
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(formatted(n.get()), c.pretty) << c.text;
    }
    Tree empty = parse("{}");
    EXPECT_EQ(compact(empty.get()), "{}");
}

TEST(Json, PrintsStringsEscaped) {
    Tree s(vekJsonCreateString("\t\x01"));
    EXPECT_EQ(compact(s.get()), "\"\\t\\u0001\"");
    Tree mixed(vekJsonCreateString("a\"b\\c/\xC3\xA9\x1f\x7f\b\f\n\r"));
    EXPECT_EQ(compact(mixed.get()), "\"a\\\"b\\\\c/\xC3\xA9\\u001f\x7f\\b\\f\\n\\r\"");
    Tree nothing(vekJsonCreateString(nullptr));
    EXPECT_EQ(compact(nothing.get()), "\"\"");

    vekJson *obj = vekJsonCreateObject();
    vekJsonAddItemToObject(obj, "k\"\n", vekJsonCreateNull());
    EXPECT_EQ(compact(obj), "{\"k\\\"\\n\":null}");
    vekJsonDelete(obj);

    // Every byte survives printing and parsing back.
    std::string all;
    // Starts at 1 because a zero byte would end the string.
    for (int b = 1; b < 256; b++) all += static_cast<char>(b);
    Tree every(vekJsonCreateString(all.c_str()));
    Tree back = parse(compact(every.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->str_val), all);
}

TEST(Json, UnknownKindFailsThePrint) {
    Tree bad(vekJsonCreateNull());
    // Not one of the node kinds, so the printer has no text for it.
    bad->type = 9;
    EXPECT_EQ(vekJsonPrint(bad.get()), nullptr);
    vekJson *outer = vekJsonCreateObject();
    vekJson *arr = vekJsonCreateArray();
    vekJsonAddItemToObject(outer, "a", arr);
    vekJsonAddItemToArray(arr, vekJsonCreateNull());
    // The bad node is two levels down, yet it makes the whole print fail; no partial text is
    // returned.
    arr->last_child->type = 42;
    EXPECT_EQ(vekJsonPrint(outer), nullptr);
    EXPECT_EQ(vekJsonPrintUnformatted(outer), nullptr);
    EXPECT_EQ(vekJsonPrintBuffered(outer, 16, 1), nullptr);
    EXPECT_EQ(vekJsonPrint(nullptr), nullptr);
    vekJsonDelete(outer);
}

using namespace vek::test::json;

namespace {

// Allocation hooks that count, record sizes and fail on request.
struct HookLog {
    std::vector<std::size_t> sizes;
    // With 2, the first two allocations succeed and all later ones fail. Memory given back does
    // not restore the allowance.
    long fail_after = -1; // allocations allowed before failing; -1: never fail
    long allocs = 0;
    long frees = 0;
};
// The hooks are plain functions without a context argument, so they find their log here. It must
// be set whenever they are installed.
HookLog *g_log = nullptr;

void *countingMalloc(std::size_t n) {
    // A refused request is not counted, so allocs equals frees exactly when everything handed out
    // was given back.
    if (g_log->fail_after >= 0 && g_log->allocs >= g_log->fail_after) return nullptr;
    g_log->allocs++;
    g_log->sizes.push_back(n);
    return std::malloc(n);
}

void countingFree(void *p) {
    // Counts each call, one with a null pointer included, which would upset the balance.
    g_log->frees++;
    std::free(p);
}

// Installs the counting hooks for one scope. Blocks allocated in that scope must be freed in it as
// well, or the counts cannot match.
class HookGuard {
  public:
    explicit HookGuard(HookLog &log) {
        g_log = &log;
        vekJsonHooks hooks{countingMalloc, countingFree};
        vekJsonInitHooks(&hooks);
    }
    ~HookGuard() {
        // The hooks are taken out before the log pointer is cleared, since a call in between would
        // go through a null g_log.
        vekJsonInitHooks(nullptr);
        g_log = nullptr;
    }
    // A copy would uninstall the hooks as soon as it was destroyed, while the original still needs
    // them.
    HookGuard(const HookGuard &) = delete;
    HookGuard &operator=(const HookGuard &) = delete;
};

// A power of two has a single bit set, so n & (n - 1) clears it: 8 & 7 is 0, but 12 & 11 is 8.
// Zero has to be excluded separately.
bool isPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

} // namespace

TEST(Json, PrintBufferGrowsGeometrically) {
    std::vector<double> values(20000);
    for (std::size_t i = 0; i < values.size(); i++) values[i] = static_cast<double>(i) + 0.25;
    Tree arr(vekJsonCreateDoubleArray(values.data(), static_cast<int>(values.size())));
    // Printed before the guard exists, so these allocations do not enter the log.
    const std::string expected = compact(arr.get());
    HookLog log;
    {
        HookGuard guard(log);
        char *text = vekJsonPrintBuffered(arr.get(), 1, 0);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), expected);
        // The text came from the counting allocator, so it is released through the matching
        // function and the totals can balance.
        countingFree(text);
    }
    ASSERT_GE(log.sizes.size(), 2u);
    // The first request has exactly the size asked for, and only growth moves to powers of two.
    EXPECT_EQ(log.sizes.front(), 1u);
    for (std::size_t i = 1; i < log.sizes.size(); i++) {
        EXPECT_TRUE(isPowerOfTwo(log.sizes[i])) << log.sizes[i];
        EXPECT_GT(log.sizes[i], log.sizes[i - 1]);
    }
    // The text has about 249000 characters and fits into 2 to the power 18 bytes, so doubling from
    // 1 takes about 19 blocks. Growing by a fixed step would need far more.
    EXPECT_LE(log.sizes.size(), 25u) << "one allocation per doubling";
    EXPECT_EQ(log.allocs, log.frees);
    EXPECT_EQ(vekJsonPrintBuffered(arr.get(), -1, 0), nullptr);
}

TEST(Json, HooksServeEveryAllocationAndFailuresLeakNothing) {
    const std::string doc = R"({"a": [1, 2.5, "s\u00e9", {"b": null}], "key": "value", "t": true})";
    HookLog counted;
    long needed = 0;
    {
        HookGuard guard(counted);
        vekJson *t = vekJsonParse(doc.c_str());
        ASSERT_NE(t, nullptr);
        // The number of allocations in an undisturbed parse, read before the delete. The loop
        // below then lets each of them fail in turn.
        needed = counted.allocs;
        vekJsonDelete(t);
    }
    EXPECT_EQ(counted.allocs, counted.frees);
    for (long k = 0; k < needed; k++) {
        HookLog log;
        log.fail_after = k;
        HookGuard guard(log);
        // With k below needed, at least one required allocation is refused, so the parse can never
        // succeed here.
        EXPECT_EQ(vekJsonParse(doc.c_str()), nullptr) << k;
        // This lets a caller tell exhausted memory from a syntax error, which does leave a
        // position.
        EXPECT_EQ(vekJsonGetErrorPos(), nullptr) << "an allocation failure leaves no position";
        EXPECT_EQ(log.allocs, log.frees) << k;
    }
    // Built with the default allocator and outside the logs, so only the copy and the print are
    // counted below.
    Tree t = parse(doc);
    const std::string printed = compact(t.get());
    // Success is not required here: copy and print share one allowance, and whether they finish or
    // give up halfway, nothing may stay allocated.
    for (long k = 0; k < 12; k++) {
        HookLog log;
        log.fail_after = k;
        HookGuard guard(log);
        vekJson *copy = vekJsonDuplicate(t.get(), 1);
        if (copy != nullptr) {
            vekJsonDelete(copy);
        }
        char *text = vekJsonPrintBuffered(t.get(), 1, 1);
        if (text != nullptr) countingFree(text);
        EXPECT_EQ(log.allocs, log.frees) << k;
    }
}

TEST(Json, BuildsAndSearches) {
    const int ints[] = {1, 2, 3};
    const float floats[] = {0.5f};
    const char *strings[] = {"p", "q"};
    struct Case {
        Tree tree;
        const char *printed;
    } cases[] = {
        {Tree(vekJsonCreateIntArray(ints, 3)), "[1,2,3]"},
        {Tree(vekJsonCreateFloatArray(floats, 1)), "[0.500000]"},
        {Tree(vekJsonCreateStringArray(strings, 2)), "[\"p\",\"q\"]"},
        {Tree(vekJsonCreateIntArray(ints, 0)), "[]"},
        {Tree(vekJsonCreateBool(7)), "true"},
        {Tree(vekJsonCreateBool(0)), "false"},
        {Tree(vekJsonCreateTrue()), "true"},
        {Tree(vekJsonCreateFalse()), "false"},
        {Tree(vekJsonCreateNull()), "null"},
    };
    for (const Case &c : cases) EXPECT_EQ(compact(c.tree.get()), c.printed);
    // Even the int array creates real nodes; they print as 1, 2, 3 because whole values drop the
    // fraction.
    EXPECT_EQ(kind(cases[0].tree->first_child), VEK_JSON_REAL);
    EXPECT_EQ(vekJsonCreateIntArray(nullptr, 2), nullptr);

    Tree big(vekJsonCreateNumber(3e9));
    EXPECT_EQ(big->int_val, INT_MAX);
    Tree nan(vekJsonCreateNumber(std::nan("")));
    // NaN has no integer counterpart, so int_val is set to 0.
    EXPECT_EQ(nan->int_val, 0);
    Tree trunc(vekJsonCreateNumber(-2.7));
    EXPECT_EQ(trunc->int_val, -2);

    Tree obj = parse(R"({"Alpha": 1, "beta": 2, "alpha": 3})");
    // Keys are matched without regard to case and the first match wins, so "ALPHA" finds "Alpha"
    // with 1 and not "alpha" with 3.
    EXPECT_EQ(vekJsonGetObjectItem(obj.get(), "ALPHA")->dbl_val, 1);
    EXPECT_EQ(vekJsonGetObjectItem(obj.get(), "Beta")->dbl_val, 2);
    EXPECT_EQ(vekJsonGetObjectItem(obj.get(), "gamma"), nullptr);
    EXPECT_EQ(vekJsonGetObjectItem(obj.get(), nullptr), nullptr);
    vekJsonAddItemToArray(obj.get(), vekJsonCreateNumber(4)); // a member without a key
    // A null key matches a member that has no key, which is why the same search found nothing
    // before this member was added.
    EXPECT_EQ(vekJsonGetObjectItem(obj.get(), nullptr)->dbl_val, 4);
    EXPECT_EQ(vekJsonGetArraySize(obj.get()), 4);
    EXPECT_EQ(vekJsonGetArrayItem(obj.get(), 3)->dbl_val, 4);
    EXPECT_EQ(vekJsonGetArrayItem(obj.get(), 4), nullptr);
    EXPECT_EQ(vekJsonGetArrayItem(obj.get(), -1), nullptr);
    EXPECT_EQ(vekJsonGetArraySize(nullptr), 0);
    expectLinksConsistent(obj.get());
}

TEST(Json, DetachInsertReplaceKeepLinks) {
    Tree arr = parse("[0, 1, 2, 3, 4]");
    vekJson *first = vekJsonDetachItemFromArray(arr.get(), 0);
    // Indexes refer to the list as it is now: with 0 gone, index 3 holds the value 4, and index 1
    // on the next line holds 2.
    vekJson *last = vekJsonDetachItemFromArray(arr.get(), 3);
    vekJson *middle = vekJsonDetachItemFromArray(arr.get(), 1);
    EXPECT_EQ(compact(arr.get()), "[1,3]");
    EXPECT_EQ(vekJsonDetachItemFromArray(arr.get(), 2), nullptr);
    // Cleared links let a detached item be inserted again without dragging along its old
    // neighbours.
    for (vekJson *c : {first, last, middle}) EXPECT_TRUE(c->next == nullptr && c->prev == nullptr);
    expectLinksConsistent(arr.get());

    vekJsonInsertItemInArray(arr.get(), 0, first);    // front
    vekJsonInsertItemInArray(arr.get(), 2, middle);   // before 3
    vekJsonInsertItemInArray(arr.get(), 99, last);    // no child there: appended
    // A negative index inserts at the front.
    vekJsonInsertItemInArray(arr.get(), -5, vekJsonCreateString("f"));
    EXPECT_EQ(compact(arr.get()), "[\"f\",0,1,2,3,4]");
    expectLinksConsistent(arr.get());

    vekJsonReplaceItemInArray(arr.get(), 0, vekJsonCreateString("F"));
    vekJsonReplaceItemInArray(arr.get(), 5, vekJsonCreateString("L"));
    vekJsonReplaceItemInArray(arr.get(), 2, vekJsonCreateString("M"));
    vekJson *unused = vekJsonCreateNull();
    vekJsonReplaceItemInArray(arr.get(), 6, unused); // nothing there: the item stays ours
    vekJsonDelete(unused);
    EXPECT_EQ(compact(arr.get()), R"(["F",0,"M",2,3,"L"])");
    expectLinksConsistent(arr.get());
    // The higher index is deleted first, because deleting index 0 would shift the others down by
    // one.
    vekJsonDeleteItemFromArray(arr.get(), 5);
    vekJsonDeleteItemFromArray(arr.get(), 0);
    EXPECT_EQ(compact(arr.get()), R"([0,"M",2,3])");
    expectLinksConsistent(arr.get());

    Tree empty(vekJsonCreateArray());
    vekJsonInsertItemInArray(empty.get(), 0, vekJsonCreateNull());
    EXPECT_EQ(compact(empty.get()), "[null]");
    expectLinksConsistent(empty.get());

    Tree obj = parse(R"({"a": 1, "b": 2, "c": 3})");
    // The search ignores case and finds "b", but the new member takes the key as passed, so "B" is
    // printed in the same place.
    vekJsonReplaceItemInObject(obj.get(), "B", vekJsonCreateString("two"));
    EXPECT_EQ(compact(obj.get()), R"({"a":1,"B":"two","c":3})");
    vekJsonDeleteItemFromObject(obj.get(), "c");
    // Detaching keeps the node's own key "a" and hands the node to the caller, who has to delete
    // it.
    vekJson *a = vekJsonDetachItemFromObject(obj.get(), "A");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->key, "a");
    vekJsonDelete(a);
    EXPECT_EQ(vekJsonDetachItemFromObject(obj.get(), "zzz"), nullptr);
    EXPECT_EQ(compact(obj.get()), R"({"B":"two"})");
    expectLinksConsistent(obj.get());

    // Null arguments do nothing.
    vekJsonAddItemToArray(obj.get(), nullptr);
    vekJsonAddItemToObject(nullptr, "x", nullptr);
    vekJsonInsertItemInArray(obj.get(), 0, nullptr);
    vekJsonDelete(nullptr);
    EXPECT_EQ(compact(obj.get()), R"({"B":"two"})");
}

TEST(Json, KeysReferencesAndCopies) {
    static const char kConstKey[] = "fixed";
    vekJson *obj = vekJsonCreateObject();
    vekJson *item = vekJsonCreateNumber(1);
    vekJsonAddItemToObjectCS(obj, kConstKey, item);
    // The node stores the key pointer itself, so the key must outlive the node; the flag records
    // that it must not be freed.
    EXPECT_EQ(item->key, kConstKey);
    EXPECT_TRUE(item->type & VEK_JSON_CONST_KEY);

    // Re-keying a constant key replaces it without freeing it; the copy is owned.
    vekJsonDetachItemFromObject(obj, "FIXED");
    vekJsonAddItemToObject(obj, "owned", item);
    EXPECT_STREQ(item->key, "owned");
    EXPECT_FALSE(item->type & VEK_JSON_CONST_KEY);
    vekJsonAddItemToObjectCS(obj, kConstKey, vekJsonCreateString("c"));

    // Duplicating a constant-keyed node gives a node that owns a copy of the key.
    vekJson *cs = vekJsonGetObjectItem(obj, "fixed");
    Tree dup(vekJsonDuplicate(cs, 0));
    // The copy must not depend on how long the caller's constant lives.
    EXPECT_NE(dup->key, kConstKey);
    EXPECT_STREQ(dup->key, "fixed");
    EXPECT_FALSE(dup->type & VEK_JSON_CONST_KEY);

    // References share the original's contents and free none of it.
    vekJson *shared = vekJsonCreateObject();
    vekJsonAddItemToObject(shared, "s", vekJsonCreateString("text"));
    vekJson *refs = vekJsonCreateArray();
    // A reference is a separate node that points to the same children. The original is not linked
    // into any list, as its null next shows, and can therefore be referred to from two containers
    // at once.
    vekJsonAddItemReferenceToArray(refs, shared);
    vekJsonAddItemReferenceToObject(obj, "ref", shared);
    EXPECT_EQ(refs->first_child->first_child, shared->first_child);
    EXPECT_TRUE(refs->first_child->type & VEK_JSON_REFERENCE);
    EXPECT_EQ(refs->first_child->key, nullptr);
    EXPECT_EQ(shared->next, nullptr);
    EXPECT_EQ(compact(refs), R"([{"s":"text"}])");
    EXPECT_EQ(compact(obj), R"({"owned":1,"fixed":"c","ref":{"s":"text"}})");

    // A copy of a reference owns its contents.
    Tree refcopy(vekJsonDuplicate(vekJsonGetObjectItem(obj, "ref"), 1));
    EXPECT_FALSE(refcopy->type & VEK_JSON_REFERENCE);
    EXPECT_NE(refcopy->first_child, shared->first_child);
    // Both containers with references go first. shared must still be intact afterwards, since it
    // is deleted on its own, and the copied reference must still print.
    vekJsonDelete(refs);
    vekJsonDelete(obj);
    EXPECT_EQ(compact(refcopy.get()), R"({"s":"text"})");
    vekJsonDelete(shared);

    Tree doc = parse(R"({"a": [1, {"b": "x"}], "c": "y"})");
    Tree deep(vekJsonDuplicate(doc.get(), 1));
    Tree shallow(vekJsonDuplicate(doc.get(), 0));
    EXPECT_EQ(compact(deep.get()), compact(doc.get()));
    expectLinksConsistent(deep.get());
    // Without the deep flag the children are left out, so the copy of a filled object is an empty
    // one.
    EXPECT_EQ(compact(shallow.get()), "{}");
    vekJsonDeleteItemFromObject(deep.get(), "a");
    EXPECT_EQ(compact(doc.get()), R"({"a":[1,{"b":"x"}],"c":"y"})") << "the copy is independent";
    // Siblings are never copied.
    Tree lone(vekJsonDuplicate(doc->first_child, 1));
    EXPECT_EQ(lone->next, nullptr);
    EXPECT_EQ(vekJsonDuplicate(nullptr, 1), nullptr);
}

TEST(Json, Minify) {
    struct Case {
        const char *text;
        const char *minified;
    } cases[] = {
        {"{ \"a\" : 1 ,\n\t\"b\" : \"x y\" }\r\n// trailing", R"({"a":1,"b":"x y"})"},
        {"[1, /* two */ 2]\n", "[1,2]"},
        {"\"a\\\" b\" c", "\"a\\\" b\"c"},
        {"[1 /* open", "[1"},           // an unclosed comment runs to the end
        {"\"ab \\", "\"ab \\"},         // a backslash as the last byte
        {"\"open str", "\"open str"},   // an unclosed string
        {"/*/ x */y", "y"},
        {"a/b", "a/b"},
        {"", ""},
    };
    for (const Case &c : cases) {
        ExactText text(c.text);
        // Rewrites the text in place, so it needs a writable buffer and could not be given the
        // literal itself.
        vekJsonMinify(text.bytes.get());
        EXPECT_STREQ(text.bytes.get(), c.minified) << c.text;
    }
    vekJsonMinify(nullptr);
}

} // namespace json_values
