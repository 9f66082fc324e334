/*
 * Checks the string helpers: formatting, joining, comparing, trimming, splitting, changing case
 * and replacing. Most tests walk a table of cases whose expected results spell out the edge
 * behaviour for empty strings, overlapping matches and affixes longer than the text. Functions
 * that return a new string or list have the result copied and released by take or takeList, while
 * the trims change the caller's buffer. Refused arguments are compared by their complete fatal
 * message.
 */
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vek_test.hpp"
#include "vekString.h"

namespace strings {

using vek::test::fatalOf;

namespace {

// Takes ownership of a returned string.
std::string take(char *s) {
    // The text is copied before the buffer is freed. The pointer must come from malloc or its
    // relatives, must not be null, and is dead afterwards.
    std::string out(s);
    std::free(s);
    return out;
}

std::vector<std::string> takeList(vekSList *SL) {
    std::vector<std::string> out;
    // Walks the nodes from the head and checks that the stored count n agrees with the number of
    // nodes found. The list is destroyed here, so the caller must not use it again.
    for (const vekSListNode *node = SL->head; node != nullptr; node = node->next) out.emplace_back(node->elem);
    EXPECT_EQ(SL->n, static_cast<long>(out.size()));
    vekDestroySList(&SL);
    return out;
}

// Replacement written with std::string, as an independent reference.
std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    std::string out;
    std::size_t start = 0, hit;
    // The search resumes behind the match, so matches never overlap and inserted text is not
    // searched again: "aaa" with "aa" to "b" takes the match at 0, goes on at 2 and gives "ba". An
    // empty from would match at start without advancing and loop forever, so callers must not pass
    // one.
    while ((hit = s.find(from, start)) != std::string::npos) {
        out += s.substr(start, hit - start) + to;
        start = hit + from.size();
    }
    return out + s.substr(start);
}

} // namespace

TEST(String, CopyStringFormatsAndRefusesOverlongText) {
    EXPECT_EQ(take(vekCopyString("%s_%03d.%s", "img", 7, "png")), "img_007.png");
    // One character less than the size leaves room for the terminator, so this is the longest text
    // accepted; the next length up is refused.
    const std::string fits(VEK_STR_DEFAULT_SIZE - 1, 'a');
    EXPECT_EQ(take(vekCopyString("%s", fits.c_str())), fits);
    const std::string over(VEK_STR_DEFAULT_SIZE, 'a');
    EXPECT_EQ(fatalOf([&] { vekCopyString("%s", over.c_str()); }),
              "vekCopyString: Path or argument list longer than 4095 characters");
}

TEST(String, ConcatStrings) {
    EXPECT_EQ(take(vekConcatStrings(3, "a", "", "bc")), "abc");
    EXPECT_EQ(take(vekConcatStrings(1, "")), "");
    // Each piece is longer than the 4095 characters vekCopyString accepts, which shows that
    // joining is not bound by that limit.
    const std::string big(5000, 'b');
    EXPECT_EQ(take(vekConcatStrings(2, big.c_str(), big.c_str())), big + big);
    EXPECT_EQ(fatalOf([] { vekConcatStrings(0); }), "vekConcatStrings: Number of Strings to be concatenated is <= 0");
}

TEST(String, CompareStartsEndsWith) {
    struct Case {
        const char *str, *affix;
        bool equal, starts, ends;
    } cases[] = {
        {"img.nii.gz", "img.nii.gz", true, true, true}, {"img.nii.gz", "", false, true, true},
        {"img.nii.gz", ".gz", false, false, true},      {"img.nii.gz", "img", false, true, false},
        {"ab", "abc", false, false, false},             {"", "", true, true, true},
        {"abc", "ABC", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " / " + c.affix);
        EXPECT_EQ(vekCompareStrings(c.str, c.affix), c.equal);
        EXPECT_EQ(vekStartsWith(c.str, c.affix), c.starts);
        EXPECT_EQ(vekEndsWith(c.str, c.affix), c.ends);
    }
}

TEST(String, RemovePrefixAndSuffix) {
    struct Case {
        const char *str, *affix, *without_prefix, *without_suffix;
    } cases[] = {
        {"img.nii.gz", ".gz", "img.nii.gz", "img.nii"},
        {"img.nii.gz", "", "img.nii.gz", "img.nii.gz"},
        {"img.nii.gz", "img", ".nii.gz", "img.nii.gz"},
        {"abab", "ab", "ab", "ab"},
        {"ab", "abc", "ab", "ab"},
        {"ab", "ab", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " / " + c.affix);
        EXPECT_EQ(take(vekRemovePrefix(c.str, c.affix)), c.without_prefix);
        EXPECT_EQ(take(vekRemoveSuffix(c.str, c.affix)), c.without_suffix);
    }
}

TEST(String, NullArgumentsAreFatalWithTheirMessages) {
    // The lambdas capture nothing, so they convert to plain function pointers. Each call has just
    // one null argument, so the message shows which check fired.
    struct Case {
        std::string expected;
        void (*call)();
    } cases[] = {
        {"vekCompareStrings: First String is NULL", [] { vekCompareStrings(nullptr, "a"); }},
        {"vekCompareStrings: Second String is NULL", [] { vekCompareStrings("a", nullptr); }},
        {"vekStartsWith: String is NULL", [] { vekStartsWith(nullptr, "a"); }},
        {"vekStartsWith: Prefix is NULL", [] { vekStartsWith("a", nullptr); }},
        {"vekEndsWith: String is NULL", [] { vekEndsWith(nullptr, "a"); }},
        {"vekEndsWith: Suffix is NULL", [] { vekEndsWith("a", nullptr); }},
        {"vekRemovePrefix: String is NULL", [] { vekRemovePrefix(nullptr, "a"); }},
        {"vekRemovePrefix: Prefix is NULL", [] { vekRemovePrefix("a", nullptr); }},
        {"vekRemoveSuffix: String is NULL", [] { vekRemoveSuffix(nullptr, "a"); }},
        {"vekRemoveSuffix: Suffix is NULL", [] { vekRemoveSuffix("a", nullptr); }},
        {"vekSplitString: String to be splitted is NULL", [] { vekSplitString(nullptr, ","); }},
        {"vekSplitString: Delimiter is NULL", [] { vekSplitString("a", nullptr); }},
        {"vekSplitStringAt: String to be splitted is NULL", [] { vekSplitStringAt(nullptr, ",", 0); }},
        {"vekSplitStringAt: Delimiter is NULL", [] { vekSplitStringAt("a", nullptr, 0); }},
        {"vekUpperString: Input string is NULL", [] { vekUpperString(nullptr); }},
        {"vekLowerString: Input string is NULL", [] { vekLowerString(nullptr); }},
        {"vekReplaceString: String is NULL", [] { vekReplaceString(nullptr, "a", "b"); }},
        {"vekReplaceString: Old Substring is NULL", [] { vekReplaceString("a", nullptr, "b"); }},
        {"vekReplaceString: New Substring is NULL", [] { vekReplaceString("a", "a", nullptr); }},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.expected);
}

TEST(String, Trim) {
    struct Case {
        const char *in;
        char c;
        const char *right, *left, *both;
    } cases[] = {
        {"xxabxx", 'x', "xxab", "abxx", "ab"},
        {"xxxx", 'x', "", "", ""},
        {"xxab", 'x', "xxab", "ab", "ab"},
        {"", 'x', "", "", ""},
        {"axbxa", 'x', "axbxa", "axbxa", "axbxa"},
        {"  a b  ", ' ', "  a b", "a b  ", "a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The trims write into the buffer they are given, so each gets its own copy.
        std::string r(c.in), l(c.in), b(c.in);
        vekRightTrim(r.data(), c.c);
        vekLeftTrim(l.data(), c.c);
        vekTrim(b.data(), c.c);
        // The std::string objects keep their old size after a trim; only the text up to the
        // terminator counts, so the comparison is made on C strings.
        EXPECT_STREQ(r.c_str(), c.right);
        EXPECT_STREQ(l.c_str(), c.left);
        EXPECT_STREQ(b.c_str(), c.both);
    }
}

TEST(String, SplitKeepsEmptyPieces) {
    struct Case {
        const char *str, *delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"abc", ",", {"abc"}},
        {"", ",", {""}},
        {",", ",", {"", ""}},
        {"a::b:c::", "::", {"a", "b:c", ""}},
        {"aaa", "aa", {"", "a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " by " + c.delimiter);
        EXPECT_EQ(takeList(vekSplitString(c.str, c.delimiter)), c.pieces);
    }
}

TEST(String, EmptyDelimiterIsAnErrorNotAHang) {
    EXPECT_EQ(fatalOf([] { vekSplitString("abc", ""); }), "vekSplitString: Delimiter is empty");
    EXPECT_EQ(fatalOf([] { vekSplitStringAt("abc", "", 0); }), "vekSplitStringAt: Delimiter is empty");
    EXPECT_EQ(fatalOf([] { vekReplaceString("abc", "", "x"); }), "vekReplaceString: Old Substring is empty");
    // The anchors make the pattern cover the entire stderr output, so an extra line would fail the
    // test.
    EXPECT_EXIT(vekSplitString("abc", ""), ::testing::ExitedWithCode(255),
                "^\nError in vekSplitString: \nDelimiter is empty\n$");
}

TEST(String, SplitStringAtCountsFromBothEnds) {
    // Negative positions count from the end. With three pieces, -1 is the last and -3 the first,
    // so the valid range is -3..2, and 3 and -4 are the nearest values refused.
    EXPECT_EQ(take(vekSplitStringAt("x/y/z", "/", -1)), "z");
    EXPECT_EQ(take(vekSplitStringAt("x/y/z", "/", -3)), "x");
    EXPECT_EQ(take(vekSplitStringAt("x/y/z", "/", 0)), "x");
    EXPECT_EQ(take(vekSplitStringAt("x/y/z", "/", 2)), "z");
    EXPECT_EQ(take(vekSplitStringAt("a//b", "/", 1)), "");
    EXPECT_EQ(fatalOf([] { vekSplitStringAt("x/y/z", "/", 3); }),
              "vekSplitStringAt: Invalid Position 3\n-> Position Index must be < 3\n");
    EXPECT_EQ(fatalOf([] { vekSplitStringAt("x/y/z", "/", -4); }),
              "vekSplitStringAt: Invalid Negative Position -4\n-> Negative Position Index must be >= -3\n");
}

TEST(String, UpperAndLowerMapEveryByte) {
    EXPECT_EQ(take(vekUpperString("Img_01.nii")), "IMG_01.NII");
    EXPECT_EQ(take(vekLowerString("Img_01.NII")), "img_01.nii");
    EXPECT_EQ(take(vekUpperString("")), "");
    // 0xe9 is 233 as an unsigned byte but -23 in a signed char, outside what toupper accepts. The
    // byte is expected to come out unchanged.
    const char high[] = "a\xe9z"; // bytes above 127 go through the conversion as unsigned
    EXPECT_EQ(take(vekUpperString(high)), "A\xe9Z");
}

TEST(String, ReplaceString) {
    struct Case {
        const char *str, *from, *to, *expected;
    } cases[] = {
        {"a.b.c", ".", "::", "a::b::c"}, {"a.b.c", ".", "", "abc"},     {"abc", "x", "yy", "abc"},
        {"aaaa", "aa", "b", "bb"},       {"aaa", "aa", "b", "ba"},      {"", "a", "b", ""},
        {".", ".", "<dot>", "<dot>"},    {"path/to/f", "/", "\\/", "path\\/to\\/f"},
    };
    for (const Case &c : cases) EXPECT_EQ(take(vekReplaceString(c.str, c.from, c.to)), c.expected);
}

TEST(String, ReplaceMatchesReferenceOnRandomText) {
    std::mt19937 rng(99);
    const char *subs[] = {"a", "ab", "aba", "bb"};
    const char *repl[] = {"", "x", "xyzxyz", "ab"};
    for (int trial = 0; trial < 300; trial++) {
        std::string s;
        const int len = static_cast<int>(rng() % 40);
        // Only the letters a and b are used, so the short patterns match often and next to each
        // other. Lengths run from 0 to 39, which includes empty text.
        for (int i = 0; i < len; i++) s += static_cast<char>('a' + rng() % 2);
        // The two declarators are evaluated in order, so from is drawn before to and the fixed
        // seed gives the same pairs again. No pattern is empty, as replaceAll requires.
        const char *from = subs[rng() % 4], *to = repl[rng() % 4];
        ASSERT_EQ(take(vekReplaceString(s.c_str(), from, to)), replaceAll(s, from, to)) << s << " " << from << " " << to;
    }
}

} // namespace strings
