// Array printers, token/value text lines, comment skipping and raw int files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "vekCommon.h"
#include "vek_test.hpp"

namespace common_text {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// A temporary stream holding `text`, positioned at its start.
FILE *streamOf(const std::string &text) {
    FILE *fp = std::tmpfile();
    std::fputs(text.c_str(), fp);
    std::rewind(fp);
    return fp;
}

// What the writer put on a temporary stream.
std::string written(const std::function<void(FILE *)> &write) {
    FILE *fp = std::tmpfile();
    write(fp);
    std::rewind(fp);
    std::string text;
    for (int c; (c = std::fgetc(fp)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(fp);
    return text;
}

std::string tempPath(const char *name) { return ::testing::TempDir() + name + std::to_string(getpid()); }

} // namespace

/* ------------------------------------------------------------------------------- printing */

TEST(CommonPrint, PlainAndFormattedFormsPerType) {
    const bool b[] = {true, false};
    const char c[] = {'a', 'Z'};
    const unsigned char uc[] = {10, 255};
    const short s[] = {-3, 12};
    const unsigned short us[] = {65535, 0};
    const int i[] = {1, -2};
    const unsigned int ui[] = {4294967295u, 7};
    const long l[] = {-9000000000L, 1};
    const long long ll[] = {-5, 9000000000LL};
    const unsigned long ul[] = {18446744073709551615UL, 2};
    const unsigned long long ull[] = {3, 18446744073709551615ULL};
    const float f[] = {1.5f, -0.25f};
    const double d[] = {2.0, 1.0 / 3.0};
    const long double ld[] = {0.5L, -1.0L};
    char s0[] = "ab", s1[] = "c d";
    char *strs[] = {s0, s1};

    // Each type's plain and formatted printer on the same two elements.
#define PRINT_CASE(NAME, ARR, PLAIN, FRAMED)                                                   \
    {#NAME, [&] { vekPrint##NAME##Array(ARR, 2); },                                           \
     [&] { vekPrintFormatted##NAME##Array(ARR, 2, "<", ">", "|"); }, PLAIN, FRAMED}
    struct Case {
        const char *name;
        std::function<void()> plain, framed;
        const char *plain_text, *framed_text;
    } cases[] = {
        PRINT_CASE(Bool, b, "1 0 \n", "<1|0>"),
        PRINT_CASE(Char, c, "a Z \n", "<a|Z>"),
        PRINT_CASE(UChar, uc, "A FF \n", "<A|FF>"),
        PRINT_CASE(Short, s, "-3 12 \n", "<-3|12>"),
        PRINT_CASE(UShort, us, "65535 0 \n", "<65535|0>"),
        PRINT_CASE(Int, i, "1 -2 \n", "<1|-2>"),
        PRINT_CASE(UInt, ui, "-1 7 \n", "<-1|7>"),
        PRINT_CASE(Long, l, "-9000000000 1 \n", "<-9000000000|1>"),
        PRINT_CASE(LongLongInt, ll, "-5 9000000000 \n", "<-5|9000000000>"),
        PRINT_CASE(ULong, ul, "18446744073709551615 2 \n", "<18446744073709551615|2>"),
        PRINT_CASE(ULLong, ull, "3 18446744073709551615 \n", "<3|18446744073709551615>"),
        PRINT_CASE(Float, f, "1.500000 -0.250000 \n", "<1.5000|-0.2500>"),
        PRINT_CASE(Double, d, "2.000000 0.333333 \n", "<2.0000|0.3333>"),
        PRINT_CASE(LongDouble, ld, "0.500000 -1.000000 \n", "<0.500000|-1.000000>"),
        PRINT_CASE(Str, strs, "ab c d \n", "<ab|c d>"),
#undef PRINT_CASE
    };
    for (const Case &k : cases) {
        EXPECT_EQ(stdoutOf(k.plain), k.plain_text) << k.name;
        EXPECT_EQ(stdoutOf(k.framed), k.framed_text) << k.name;
    }
}

TEST(CommonPrint, FormattedFrameAndEmptyArrays) {
    const int v[] = {1, 2, 3};
    EXPECT_EQ(stdoutOf([&] { vekPrintFormattedIntArray(v, 3, "[", "]", ", "); }), "[1, 2, 3]");
    EXPECT_EQ(stdoutOf([&] { vekPrintFormattedIntArray(v, 1, "From shape = (", ")\n", ", "); }), "From shape = (1)\n");
    // With no elements: only the newline, or only the frame.
    EXPECT_EQ(stdoutOf([&] { vekPrintIntArray(v, 0); }), "\n");
    EXPECT_EQ(stdoutOf([&] { vekPrintFormattedIntArray(v, 0, "[", "]", ", "); }), "[]");
    EXPECT_EQ(stdoutOf([&] { vekPrintFormattedDoubleArray(nullptr, 0, "(", ")", ";"); }), "()");
    EXPECT_EQ(stdoutOf([&] { vekPrintStrArray(nullptr, 0); }), "\n");
    EXPECT_EQ(stdoutOf([&] { vekPrintFormattedCharArray(nullptr, -2, "a", "b", "c"); }), "ab");
}

/* ---------------------------------------------------------------------- token/value lines */

TEST(CommonTokens, SingleValuesRoundTrip) {
    const std::string text = written([](FILE *fp) {
        vekWriteFloatValue(fp, 0.5f, "sigma");
        vekWriteIntValue(fp, -42, "size");
        vekWriteDoubleValue(fp, 2.25, "rate");
    });
    EXPECT_EQ(text, "sigma 0.500000\nsize -42\nrate 2.250000\n");

    FILE *fp = streamOf(text);
    float sigma = 0;
    int size = 0;
    double rate = 0;
    vekReadFloatValue(fp, &sigma, "sigma", "vekReadNet");
    vekReadIntValue(fp, &size, "size", "vekReadNet");
    vekReadDoubleValue(fp, &rate, "rate", "vekReadNet");
    EXPECT_EQ(sigma, 0.5f);
    EXPECT_EQ(size, -42);
    EXPECT_EQ(rate, 2.25);
    EXPECT_EQ(std::fgetc(fp), EOF) << "the white space after each value is consumed";
    std::fclose(fp);
}

TEST(CommonTokens, WrongOrMissingTokensAreFatal) {
    struct Case {
        const char *text, *token;
    } cases[] = {{"sigma 0.500000\n", "mu"}, {"", "mu"}, {"   \n\t", "mu"}, {"sigmax 1\n", "sigma"}, {"sig 1\n", "sigma"}};
    for (const Case &c : cases) {
        FILE *fp = streamOf(c.text);
        float value = 0;
        EXPECT_EQ(fatalOf([&] { vekReadFloatValue(fp, &value, c.token, "vekReadNet"); }),
                  std::string("vekReadNet: Could not find token ") + c.token)
            << c.text;
        std::fclose(fp);
    }
    FILE *fp = streamOf("sigma 0.500000\n");
    float value = 0;
    EXPECT_EXIT(vekReadFloatValue(fp, &value, "mu", "vekReadNet"), ::testing::ExitedWithCode(255),
                "Error in vekReadNet: \nCould not find token mu");
    std::fclose(fp);
}

TEST(CommonTokens, OverLongWordsNeverMatch) {
    // A word longer than the reader's buffer is refused, even when its beginning is the token.
    const std::string token(VEK_STR_DEFAULT_SIZE - 1, 'k');
    const std::string longer = token + "kk 1\n";
    FILE *fp = streamOf(longer);
    const std::string message = fatalOf([&] { vekVerifyToken(fp, token.c_str(), "vekReadNet"); });
    std::fclose(fp);
    // "Could not find token " and as much of the token as fits in 100 bytes.
    EXPECT_EQ(message, "vekReadNet: Could not find token " + std::string(99 - 21, 'k'));

    // The longest word that fits is still read and compared.
    fp = streamOf(token + " 7\n");
    int value = 0;
    vekReadIntValue(fp, &value, token.c_str(), "vekReadNet");
    EXPECT_EQ(value, 7);
    std::fclose(fp);
}

TEST(CommonTokens, BadValuesAreFatal) {
    FILE *fp = streamOf("sigma abc\n");
    float f = 0;
    EXPECT_EQ(fatalOf([&] { vekReadFloatValue(fp, &f, "sigma", "vekReadNet"); }), "vekReadNet: Could not read sigma value");
    std::fclose(fp);
    fp = streamOf("size");
    int i = 0;
    EXPECT_EQ(fatalOf([&] { vekReadIntValue(fp, &i, "size", "vekReadNet"); }), "vekReadNet: Could not read size value");
    std::fclose(fp);
}

TEST(CommonTokens, MultiValueLinesRoundTrip) {
    const int ints[] = {3, -1, 4};
    const float floats[] = {0.5f, 1.25f};
    const double doubles[] = {-2.5, 1e-3, 8.0};
    const std::string text = written([&](FILE *fp) {
        vekWriteIntValues(fp, ints, 3, "shape");
        vekWriteFloatValues(fp, floats, 2, "mean");
        vekWriteDoubleValues(fp, doubles, 3, "stdev");
        vekWriteIntValue(fp, 1, "end");
    });
    EXPECT_EQ(text, "shape 3 -1 4\nmean 0.500000 1.250000\nstdev -2.500000 0.001000 8.000000\nend 1\n");

    FILE *fp = streamOf(text);
    std::vector<int> ri(3);
    std::vector<float> rf(2);
    std::vector<double> rd(3);
    int *pi = ri.data();
    float *pf = rf.data();
    double *pd = rd.data();
    vekReadIntValues(fp, &pi, 3, "shape", "vekReadNet");
    vekReadFloatValues(fp, &pf, 2, "mean", "vekReadNet");
    vekReadDoubleValues(fp, &pd, 3, "stdev", "vekReadNet");
    EXPECT_EQ(ri, (std::vector<int>{3, -1, 4}));
    EXPECT_EQ(rf, (std::vector<float>{0.5f, 1.25f}));
    EXPECT_EQ(rd, (std::vector<double>{-2.5, 1e-3, 8.0}));
    int end = 0;
    vekReadIntValue(fp, &end, "end", "vekReadNet");
    EXPECT_EQ(end, 1);
    std::fclose(fp);
}

TEST(CommonTokens, MultiValueFailures) {
    int buf[3];
    int *p = buf;
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"shape 1 2\nnext 0\n", "vekReadNet: Could not read shape value"},
        {"shape 1 2 x\n", "vekReadNet: Could not read shape value"},
        // The line end is checked under the reader's own name; the end of the file right after
        // the values counts as a missing line end.
        {"shape 1 2 3\n", "vekReadIntValues: Could not read \\n in file"},
        {"shape 1 2 3", "vekReadIntValues: Could not read \\n in file"},
    };
    for (const Case &c : cases) {
        FILE *fp = streamOf(c.text);
        EXPECT_EQ(fatalOf([&] { vekReadIntValues(fp, &p, 3, "shape", "vekReadNet"); }), c.message) << c.text;
        std::fclose(fp);
    }
    float fb[1];
    float *pf = fb;
    FILE *fp = streamOf("mean 1.0\n");
    EXPECT_EQ(fatalOf([&] { vekReadFloatValues(fp, &pf, 1, "mean", "vekReadNet"); }),
              "vekReadFloatValues: Could not read \\n in file");
    std::fclose(fp);
}

/* --------------------------------------------------------------- comments and line ends */

TEST(CommonText, SkipComments) {
    struct Case {
        const char *text;
        int next;
    } cases[] = {{"# one\n# two\nthird\n", 't'}, {"plain\n", 'p'}, {"#only\n#comments", EOF}, {"", EOF}, {"#\n\n#x\n", '\n'}};
    for (const Case &c : cases) {
        FILE *fp = streamOf(c.text);
        vekSkipComments(fp);
        EXPECT_EQ(std::fgetc(fp), c.next) << c.text;
        std::fclose(fp);
    }
}

TEST(CommonText, RemoveCarriageReturn) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"line\r\n", "line"}, {"line\n", "line"}, {"a\rb\n", "a"}, {"none", "none"}, {"", ""}, {"\n", ""}};
    for (const Case &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_EQ(vekRemoveCarriageReturn(buf), std::strlen(c.out)) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
}

/* -------------------------------------------------------------------------- raw int files */

TEST(CommonRawInts, RoundTripAndShortFiles) {
    const std::string path = tempPath("vek_raw_ints_");
    const int v[] = {1, -2, 0x12345678, INT32_MIN};
    vekWriteRawIntArray(path.c_str(), v, 4);
    FILE *fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::fseek(fp, 0, SEEK_END);
    EXPECT_EQ(std::ftell(fp), 16) << "the values and nothing else";
    std::fclose(fp);

    int *r = vekReadRawIntArray(path.c_str(), 4);
    EXPECT_EQ(std::vector<int>(r, r + 4), std::vector<int>(v, v + 4));
    std::free(r);
    EXPECT_EQ(fatalOf([&] { std::free(vekReadRawIntArray(path.c_str(), 5)); }), "vekReadRawIntArray: Reading error");
    std::remove(path.c_str());

    EXPECT_EQ(fatalOf([] { std::free(vekReadRawIntArray("/nonexistent-dir/a.raw", 2)); }),
              "vekReadRawIntArray: Cannot open file /nonexistent-dir/a.raw");
    EXPECT_EQ(fatalOf([&] { vekWriteRawIntArray("/nonexistent-dir/a.raw", v, 4); }),
              "vekWriteRawIntArray: Cannot open file /nonexistent-dir/a.raw: No such file or directory");
    // A device that refuses the data: a failed write is not reported as success.
    EXPECT_EQ(fatalOf([&] { vekWriteRawIntArray("/dev/full", v, 4); }),
              "vekWriteRawIntArray: Cannot write file /dev/full: No space left on device");
}

} // namespace common_text
