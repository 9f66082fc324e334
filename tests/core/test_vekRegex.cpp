// GCC 12 reports false "may be used uninitialized" warnings inside libstdc++'s <regex> when it
// is built with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

#include "vek_test.hpp"
#include "vekRegex.h"

namespace regexes {

using vek::test::fatalOf;

// Runs the same string and expression through std::regex in its POSIX extended grammar and expects
// the same verdict. regex_search looks for a match anywhere in the string, so only ^ and $ tie an
// expression to the ends: "b" is found in "abc", "^b" is not.
TEST(Regex, AgreesWithAnIndependentExtendedEngine) {
    struct Case {
        const char *str, *regex;
    } cases[] = {
        {"scan_001.nii.gz", "\\.nii(\\.gz)?$"}, {"scan_001.nii", "\\.nii(\\.gz)?$"}, {"scan.nii.gzx", "\\.nii(\\.gz)?$"},
        {"abc", "b"},                           {"abc", "^b"},                       {"abc", "^a.c$"},
        {"aaa", "a+"},                          {"a+", "^a\\+$"},                    {"abc", "a{2}"},
        {"000123_0002.png", "^[0-9]+_[0-9]+\\.png$"},                                {"x_12.png", "^[0-9]+_"},
        {"label,name", "(label|class)"},        {"", "^$"},                          {"", "a"},
    };
    for (const Case &c : cases) {
        const bool expected = std::regex_search(c.str, std::regex(c.regex, std::regex::extended));
        // The expression goes in as an argument of "%s" because the second parameter is a printf
        // format.
        EXPECT_EQ(vekRegexMatch(c.str, "%s", c.regex), expected) << c.str << " ~ " << c.regex;
    }
    // The expected values of the cases that matter most, in case both engines agree wrongly.
    EXPECT_TRUE(vekRegexMatch("scan_001.nii.gz", "\\.nii(\\.gz)?$"));
    // The optional group can take ".gz", but the "x" after it keeps $ from matching.
    EXPECT_FALSE(vekRegexMatch("scan.nii.gzx", "\\.nii(\\.gz)?$"));
    EXPECT_TRUE(vekRegexMatch("aaa", "^a+$")) << "extended syntax: + is a repetition";
}

TEST(Regex, ExpressionIsPrintfStyle) {
    // The format expands to "_7\.png$" before it is compiled; with 8 it becomes "_8\.png$" and no
    // longer fits.
    EXPECT_TRUE(vekRegexMatch("img_7.png", "_%d\\.%s$", 7, "png"));
    EXPECT_FALSE(vekRegexMatch("img_7.png", "_%d\\.%s$", 8, "png"));
}

TEST(Regex, Failures) {
    EXPECT_EQ(fatalOf([] { vekRegexMatch(nullptr, "a"); }), "vekRegexMatch: String is NULL");
    EXPECT_EQ(fatalOf([] { vekRegexMatch("a", nullptr); }), "vekRegexMatch: Regular Expression is NULL");
    const std::string msg = fatalOf([] { vekRegexMatch("abc", "(abc"); });
    // rfind with position 0 succeeds only at the start, so this is a prefix test; the text after
    // it comes from the regex library and is only required to be non-empty.
    EXPECT_EQ(msg.rfind("vekRegexMatch: Regex Compilation Failed: \"(abc\"\nVEK_ERROR: ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string("vekRegexMatch: Regex Compilation Failed: \"(abc\"\nVEK_ERROR: ").size())
        << "the reason from regerror is reported";
    // The limit applies to the expanded expression, so a short format with a long argument must
    // fail too.
    const std::string over(VEK_STR_DEFAULT_SIZE, 'a');
    EXPECT_EQ(fatalOf([&] { vekRegexMatch("a", "%s", over.c_str()); }),
              "vekRegexMatch: Path or argument list longer than 4095 characters");
    // The expected text is itself a regular expression, hence the escaped parenthesis.
    EXPECT_EXIT(vekRegexMatch("abc", "(abc"), ::testing::ExitedWithCode(255),
                "Error in vekRegexMatch: \nRegex Compilation Failed: \"\\(abc\"");
}

} // namespace regexes
