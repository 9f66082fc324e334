/*
 * Checks the shared helpers of the library: random draws, timers, integer and statistical
 * functions, densities, extrema, counting, small vector and voxel geometry, and the host summary.
 * Results are compared with plain double-precision references, standard algorithms or hand-worked
 * cases, mostly held in small tables of inputs and expected values. The random tests share the one
 * generator of the process, so they seed it before a draw that must be repeatable. Timers, strings
 * and arrays handed over by the library are freed here unless the called function consumes them.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/detail/platform.hpp"
#include "vekCommon.h"
#include "vekMemory.h"
#include "vek_test.hpp"

namespace common_helpers {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// Two-pass population mean and deviation in double: the reference for the single-precision code.
struct Moments {
    double mean, var;
};
template <typename T>
Moments moments(const std::vector<T> &v) {
    // Sums are kept in double even for float input, so the reference error stays far below the
    // tolerances used for the single-precision results. The divisor is n and not n - 1, to match
    // the population form of the library.
    double sum = 0;
    for (T x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double ss = 0;
    for (T x : v) ss += (x - mean) * (x - mean);
    return {mean, ss / static_cast<double>(v.size())};
}

// Seeds the shared generator itself, so equal arguments give equal data whatever ran before. It
// also moves the generator on, so a test that needs a certain state must seed again afterwards.
std::vector<float> randomFloats(unsigned seed, int n, float low, float high) {
    vekRandomSeed(seed);
    std::vector<float> v(n);
    for (float &x : v) x = vekRandomUniform(low, high);
    return v;
}

std::vector<int> randomInts(unsigned seed, int n, int low, int high) {
    vekRandomSeed(seed);
    std::vector<int> v(n);
    for (int &x : v) x = vekRandomInteger(low, high);
    return v;
}

// Trapezoidal integral of f over [a, b] with `steps` intervals.
template <typename F>
double integrate(F f, double a, double b, int steps) {
    const double h = (b - a) / steps;
    // The two end points count half because each belongs to a single interval, while an inner
    // point is shared by two.
    double sum = 0.5 * (f(a) + f(b));
    for (int i = 1; i < steps; i++) sum += f(a + i * h);
    return sum * h;
}

// Allocated with malloc because the timing functions under test release their timers. Ownership
// passes with the call, so a timer made here must not be used again after a successful
// measurement.
vekTimer *makeTimer(int64_t sec, int64_t usec) {
    auto *t = static_cast<vekTimer *>(std::malloc(sizeof(vekTimer)));
    t->tv_sec = sec;
    t->tv_usec = usec;
    return t;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected text.
std::string readFile(const std::string &path) {
    std::string text;
    if (FILE *fp = std::fopen(path.c_str(), "r")) {
        // The character stays an int until it has been compared with EOF; stored in a char first,
        // a byte of value 255 could be taken for the end of the file.
        for (int c; (c = std::fgetc(fp)) != EOF;) text.push_back(static_cast<char>(c));
        std::fclose(fp);
    }
    return text;
}

} // namespace

/* ------------------------------------------------------------------------- random numbers */

TEST(CommonRandom, DrawsRepeatAfterReseeding) {
    // Mixes all kinds of draws in one sequence, so a helper that kept a state of its own, not
    // reset by vekRandomSeed, would make the second run differ from the first.
    auto draw = [] {
        std::vector<double> seq;
        for (int i = 0; i < 20; i++) {
            seq.push_back(vekRandomInteger(-50, 50));
            seq.push_back(vekRandomUniform(-1.0f, 3.0f));
            seq.push_back(vekRandomNormalFloat(2.0f, 0.5f));
            seq.push_back(vekRandomNormalDouble());
        }
        int *picked = vekRandomIntegers(0, 99, 10);
        seq.insert(seq.end(), picked, picked + 10);
        std::free(picked);
        return seq;
    };
    vekRandomSeed(1234);
    const std::vector<double> first = draw();
    vekRandomSeed(1234);
    EXPECT_EQ(draw(), first);
    // A different seed must change the sequence; without this check a generator that ignored its
    // seed would pass.
    vekRandomSeed(4321);
    EXPECT_NE(draw(), first);
}

TEST(CommonRandom, IntegersAndUniformsStayInRangeAndCoverIt) {
    const std::vector<int> ints = randomInts(7, 20000, -3, 4);
    std::map<int, int> hist;
    for (int x : ints) hist[x]++;
    ASSERT_EQ(hist.size(), 8u);
    EXPECT_EQ(hist.begin()->first, -3);
    EXPECT_EQ(hist.rbegin()->first, 4);
    // Eight values share 20000 draws, so 2500 are expected for each. The standard deviation of
    // such a count is about 47, so the margin of 250 is more than five of them.
    for (auto [value, count] : hist) EXPECT_NEAR(count, 2500, 250) << value;

    vekRandomSeed(8);
    for (int i = 0; i < 5000; i++) {
        // The float draw may return its upper bound, as rounding to single precision can reach it,
        // while the double draw below stays under 1.
        const float u = vekRandomUniform(-2.0f, 6.0f);
        ASSERT_GE(u, -2.0f);
        ASSERT_LE(u, 6.0f);
        const double d = vekRandomNormalDouble();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        // The widest range: high - low does not fit an int, which the sanitizer would report.
        const int wide = vekRandomInteger(INT_MIN, INT_MAX);
        (void)wide;
    }
    EXPECT_EQ(vekRandomInteger(9, 9), 9);
}

TEST(CommonRandom, DistinctIntegers) {
    // When the whole range is asked for there is nothing to choose, and the values come back in
    // ascending order.
    int *all = vekRandomIntegers(1, 5, 5);
    EXPECT_EQ(std::vector<int>(all, all + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    std::free(all);

    // The cases include a range with a single value, a negative lower bound, a draw that leaves
    // out just one of 1000 values, and a request for no values at all, which must still return a
    // pointer that can be freed.
    struct Case {
        int low, high, nelems;
    } cases[] = {{10, 29, 7}, {-5, 5, 10}, {0, 0, 1}, {100, 1099, 1000 - 1}, {3, 8, 0}};
    vekRandomSeed(99);
    for (const Case &c : cases) {
        int *v = vekRandomIntegers(c.low, c.high, c.nelems);
        const std::set<int> distinct(v, v + c.nelems);
        EXPECT_EQ(distinct.size(), static_cast<size_t>(c.nelems)) << c.low << " " << c.high;
        for (int x : distinct) {
            EXPECT_GE(x, c.low);
            EXPECT_LE(x, c.high);
        }
        std::free(v);
    }
    // A partial draw is shuffled, not sorted.
    vekRandomSeed(5);
    int *v = vekRandomIntegers(0, 999, 50);
    EXPECT_FALSE(std::is_sorted(v, v + 50));
    std::free(v);
}

// The distinct draw written plainly with one rand() per draw: the library's draw must give the same
// integers and leave the C library's generator where these calls leave it.
static std::vector<int> plainDistinctDraw(int low, int high, int nelems) {
    // Computed in 64 bits, since high - low + 1 can exceed an int for a wide range.
    const long long m = static_cast<long long>(high) - low + 1;
    std::vector<int> candidates(static_cast<std::size_t>(m)), result;
    for (long long i = 0; i < m; i++) candidates[static_cast<std::size_t>(i)] = static_cast<int>(low + i);
    // Returns before the first rand(), so a full-range draw leaves the generator where it was. The
    // library has to do the same for the later comparison to hold.
    if (nelems == m) return candidates;
    // Each candidate starts with a credit of 100. A hit on a candidate with credit left only uses
    // up one unit, so a value is accepted on its 101st hit. This sets how many random numbers are
    // consumed, which the test compares too.
    std::vector<unsigned char> hits(static_cast<std::size_t>(m), 100);
    for (long long last = m - 1; static_cast<int>(result.size()) < nelems;) {
        // Scales rand() to the positions 0..last. The divisor is slightly above the largest 31-bit
        // result, so the quotient stays below 1 and the index never reaches last + 1; with last =
        // 9 the largest product is just under 10 and is cut to 9.
        const auto d = static_cast<std::size_t>((static_cast<double>(last) + 1.0) * std::rand() / 2147483647.5);
        if (hits[d] > 0) {
            hits[d]--;
            continue;
        }
        result.push_back(candidates[d]);
        // The accepted value moves behind the active part and last shrinks, so it cannot be drawn
        // again. The hit counts must be swapped along with the candidates, or the value moved into
        // the gap would inherit the wrong credit.
        std::swap(candidates[d], candidates[static_cast<std::size_t>(last)]);
        std::swap(hits[d], hits[static_cast<std::size_t>(last)]);
        last--;
    }
    return result;
}

// Two of the cases, 38 values from -7 to 30 and the single value 5, ask for the whole range and so
// check that no random number is used up. The other two make real draws.
TEST(CommonRandom, DistinctIntegersFollowTheLibraryGenerator) {
    struct Case {
        int low, high, nelems;
    } cases[] = {{0, 9999, 40}, {-7, 30, 38}, {5, 5, 1}, {0, 2999, 3}};
    // The default generator, then generators of other table sizes (8 bytes: the simple linear one;
    // 32: degree 7; 256: degree 63), each draw compared with the plain one from the same state.
    alignas(8) static char small[8], medium[32], large[256];
    const struct {
        char *table;
        std::size_t size;
    } generators[] = {{nullptr, 0}, {small, sizeof small}, {medium, sizeof medium}, {large, sizeof large}};
    char *standard = nullptr;
    for (const auto &g : generators) {
        if (g.table != nullptr) {
            // initstate returns the table that was in use before. The first one returned is that
            // of the default generator and is kept so that it can be put back at the end; the
            // first round runs on that default without any switch.
            char *previous = initstate(17, g.table, g.size);
            if (standard == nullptr) standard = previous;
        }
        for (const Case &c : cases) {
            vekRandomSeed(static_cast<unsigned>(c.nelems));
            // Steps the generator on by a few values, 3 for the cases with 38 and 3 elements and 1
            // for the single value, so the draw does not always begin at a freshly seeded
            // position.
            for (int i = 0; i < c.nelems % 5; i++) (void)std::rand(); // start mid-table
            int *v = vekRandomIntegers(c.low, c.high, c.nelems);
            const std::vector<int> drawn(v, v + c.nelems);
            std::free(v);
            std::vector<int> after;
            // 70 numbers are more than the 63 words of the largest generator, so a difference in
            // any part of its state would have time to appear in the output.
            for (int i = 0; i < 70; i++) after.push_back(std::rand());

            // Seed and extra steps are repeated exactly, so the plain version starts from the
            // state in which the library's draw began.
            vekRandomSeed(static_cast<unsigned>(c.nelems));
            for (int i = 0; i < c.nelems % 5; i++) (void)std::rand();
            EXPECT_EQ(drawn, plainDistinctDraw(c.low, c.high, c.nelems)) << c.low << " " << c.high;
            std::vector<int> plainAfter;
            for (int i = 0; i < 70; i++) plainAfter.push_back(std::rand());
            EXPECT_EQ(after, plainAfter) << c.low << " " << c.high;
        }
    }
    // Without this, later tests would run on the last of the small tables and not on the default
    // generator.
    if (standard != nullptr) setstate(standard);
}

// Draws from several threads at once: each still gives distinct integers of its range, and the
// generator is left on a table that lives on (a draw that ended while another was starting once
// left it on the finished draw's stand-in, a stack buffer).
TEST(CommonRandom, ConcurrentDistinctDrawsLeaveAWorkingGenerator) {
    vekRandomSeed(3);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &bad] {
            for (int round = 0; round < 200; round++) {
                int *v = vekRandomIntegers(0, 999, 50);
                const std::set<int> distinct(v, v + 50);
                // Each thread writes to its own element of bad, so no lock is needed, and the
                // counts are checked on the main thread after the join.
                if (distinct.size() != 50 || *distinct.begin() < 0 || *distinct.rbegin() > 999) bad[t]++;
                std::free(v);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(8, 0));
    // The numbers after seed 11 are recorded, a draw is made, and the same seed must give the same
    // numbers again. This fails if a draw leaves the generator on another table, since the
    // sequence depends on the table size as well as on the seed.
    vekRandomSeed(11);
    std::vector<int> first;
    for (int i = 0; i < 20; i++) first.push_back(std::rand());
    vekRandomSeed(11);
    int *v = vekRandomIntegers(0, 9999, 40);
    std::free(v);
    vekRandomSeed(11);
    std::vector<int> again;
    for (int i = 0; i < 20; i++) again.push_back(std::rand());
    EXPECT_EQ(first, again);
}

TEST(CommonRandom, DistinctIntegersRejectBadRanges) {
    // The bounds are checked before the count: with low 5 and high 1 the message is about the
    // order of the bounds. The case after it asks for 4 values where the range 1..3 holds 3.
    EXPECT_EQ(fatalOf([] { std::free(vekRandomIntegers(5, 1, 2)); }),
              "vekRandomIntegers: Low is greater than High: (5, 1)");
    EXPECT_EQ(fatalOf([] { std::free(vekRandomIntegers(1, 3, 4)); }),
              "vekRandomIntegers: Nelems = 4 is greater than the total of integer number in the range: [1, 3]");
    // The expected text is a regular expression here, so the parentheses are escaped.
    EXPECT_EXIT(std::free(vekRandomIntegers(5, 1, 2)), ::testing::ExitedWithCode(255),
                "Error in vekRandomIntegers: \nLow is greater than High: \\(5, 1\\)");
}

TEST(CommonRandom, NormalDrawsHaveTheRequestedMoments) {
    struct Case {
        float mean, deviation;
    } cases[] = {{0.0f, 1.0f}, {5.0f, 2.0f}, {-1.0f, 0.1f}};
    vekRandomSeed(2024);
    for (const Case &c : cases) {
        std::vector<float> v(100000);
        for (float &x : v) x = vekRandomNormalFloat(c.mean, c.deviation);
        const Moments m = moments(v);
        // With 100000 draws the standard error of the mean is 0.003 deviations, so a margin of
        // 0.02 is about six times that. A failure points to the transform and not to chance.
        EXPECT_NEAR(m.mean, c.mean, 0.02 * c.deviation);
        EXPECT_NEAR(std::sqrt(m.var), c.deviation, 0.02 * c.deviation);
        // About 68.3% of the draws lie within one deviation of the mean.
        const auto within = std::count_if(v.begin(), v.end(), [&](float x) { return std::fabs(x - c.mean) <= c.deviation; });
        EXPECT_NEAR(static_cast<double>(within) / v.size(), 0.6827, 0.01);
    }
}

// Pins the starting values of the record. The modulus is 2^31 and rand_max is one less, the
// largest remainder that it can produce.
TEST(CommonRandom, LinearCongruentialRecord) {
    const vekRandomLinearCongruentialGenerator g = vekCreateRandomLinearCongruentialGenerator();
    EXPECT_EQ(g.x, 1u);
    EXPECT_EQ(g.a, 1103515245u);
    EXPECT_EQ(g.b, 1u);
    EXPECT_EQ(g.c, 12345u);
    EXPECT_EQ(g.m, 2147483648u);
    EXPECT_EQ(g.rand_max, 2147483647u);
}

/* --------------------------------------------------------------------------------- timers */

TEST(CommonTimers, CompTimeConsumesBothTimers) {
    // 12.25 s - 10.5 s = 1.75 s, reported in milliseconds. The microsecond part of the end is
    // smaller than that of the start, so the difference has to carry across the seconds. Both
    // timers are freed by the call.
    EXPECT_FLOAT_EQ(vekCompTime(makeTimer(10, 500000), makeTimer(12, 250000)), 1750.0f);
    vekTimer *t = makeTimer(1, 0);
    EXPECT_EQ(vekCompTime(t, nullptr), 0.0f); // nothing freed: t is still ours
    EXPECT_EQ(vekCompTime(nullptr, t), 0.0f);
    std::free(t);
    vekTimer *tic = vekTic();
    vekTimer *toc = vekToc();
    EXPECT_GE(vekCompTime(tic, toc), 0.0f);
    // The label is a printf format with its own arguments, and 2000 microseconds are shown as 2
    // ms.
    EXPECT_EQ(stdoutOf([] { vekPrintCompTime(makeTimer(0, 0), makeTimer(0, 2000), "step %d", 7); }),
              "\n step 7: 2.000000 ms\n");
}

TEST(CommonTimers, TimerFileAppendsAndReportsUnopenablePaths) {
    // The process number in the name keeps test processes running at the same time from appending
    // to the same file.
    const std::string path = ::testing::TempDir() + "vek_timer_" + std::to_string(getpid()) + ".txt";
    // The function appends, so a file left behind by an earlier run would add its lines to the
    // expected text.
    std::remove(path.c_str());
    vekWriteTimerToFile(path.c_str(), "load", makeTimer(1, 500));
    vekWriteTimerToFile(path.c_str(), "save", makeTimer(0, 250));
    EXPECT_EQ(readFile(path), "load: 1000.500000\nsave: 0.250000\n");
    std::remove(path.c_str());
    // The text after the path is the system's own description of the failed open.
    EXPECT_EQ(fatalOf([] { vekWriteTimerToFile("/nonexistent-dir/t.txt", "x", makeTimer(0, 0)); }),
              "vekWriteTimerToFile: Cannot open file /nonexistent-dir/t.txt: No such file or directory");
}

// Parts equal to zero are left out, and since the words for days to seconds carry a trailing
// blank, a time without milliseconds ends in one. Below 1 ms the value is printed with its
// fraction. The 8 ms in the long case is deliberate: floats of that size are 8 apart, so 90061008
// is exact while 90061001 could not be stored. 3.0e9 ms splits into 34 days, 17 hours and 20
// minutes.
TEST(CommonTimers, FormattedTime) {
    struct Case {
        float ms;
        const char *text;
    } cases[] = {
        {0.5f, "0.500000 ms"},
        {0.0f, "0.000000 ms"},
        {1.0f, "1 ms"},
        {1000.0f, "1 sec(s) "},
        {60000.0f, "1 min(s) "},
        {3661001.0f, "1 hour(s) 1 min(s) 1 sec(s) 1 ms"},
        {86400000.0f, "1 day(s) "},
        {90061008.0f, "1 day(s) 1 hour(s) 1 min(s) 1 sec(s) 8 ms"},
        {3.0e9f, "34 day(s) 17 hour(s) 20 min(s) "}, // beyond INT_MAX milliseconds
        {INFINITY, "inf ms"},
    };
    for (const Case &c : cases) {
        char *text = vekFormattedTime(c.ms);
        EXPECT_STREQ(text, c.text) << c.ms;
        std::free(text);
    }
    EXPECT_EQ(stdoutOf([] { vekPrintFormattedTime(2500.0f); }), "-> Time elapsed: 2 sec(s) 500 ms\n");
}

/* -------------------------------------------------------------------- integers and powers */

TEST(CommonIntegers, IsPrimeAgreesWithTrialDivision) {
    // Plain trial division up to and including the square root serves as the reference for small
    // numbers, with 0 and 1 not prime.
    auto reference = [](long n) {
        if (n < 2) return false;
        for (long d = 2; d * d <= n; d++) {
            if (n % d == 0) return false;
        }
        return true;
    };
    for (long n = 0; n <= 20000; n++) ASSERT_EQ(vekIsPrime(n), reference(n)) << n;
    // The squares 25, 121 and 1000003^2 have no divisor below their root, so a search that stopped
    // one step early would call them prime. The last two values need a 64-bit long.
    struct Case {
        long n;
        bool prime;
    } cases[] = {{1, false},           {25, false},          {23, true},
                 {121, false},         {127, true},          {2147483647L, true},
                 {999999999989L, true}, {1000006000009L, false} /* 1000003^2 */};
    for (const Case &c : cases) EXPECT_EQ(vekIsPrime(c.n), c.prime) << c.n;
    // A negative number is a fatal error, unlike 0 and 1, which simply return false.
    EXPECT_EQ(fatalOf([] { vekIsPrime(-3); }), "vekIsPrime: Number is Negative (not Natural): -3... Try Natural Numbers");
}

// The % operator keeps the sign of the dividend: -7 % 5 is -2, and adding 5 gives the 3 expected
// here. INT_MIN modulo -1 needs separate care, since the quotient does not fit an int and the
// plain operator is undefined for it; the result must be 0.
TEST(CommonIntegers, SafeModIsNonNegative) {
    struct Case {
        int a, n, expected;
    } cases[] = {{-7, 5, 3}, {7, 5, 2}, {-5, 5, 0}, {0, 3, 0}, {INT_MIN, 7, 5}, {INT_MAX, 7, 1}, {INT_MIN, -1, 0}};
    for (const Case &c : cases) EXPECT_EQ(vekSafeMod(c.a, c.n), c.expected) << c.a << " mod " << c.n;
    for (int a = -100; a <= 100; a++) {
        for (int n = 1; n <= 13; n++) ASSERT_EQ(vekSafeMod(a, n), ((a % n) + n) % n);
    }
    EXPECT_EQ(fatalOf([] { vekSafeMod(4, 0); }), "vekSafeMod: Invalid modulus 0: 4 mod 0 is undefined");
}

TEST(CommonIntegers, PowersLogsAndFactorials) {
    EXPECT_EQ(vekFastPow(2.0, 10), 1024.0);
    EXPECT_EQ(vekFastPow(2.0, 0), 1.0);
    EXPECT_EQ(vekFastPow(-3.0, 3), -27.0);
    // The tolerance is relative, since the repeated multiplications add rounding errors in
    // proportion to the size of the result.
    for (unsigned e = 0; e <= 20; e++) EXPECT_NEAR(vekFastPow(1.1, e), std::pow(1.1, e), 1e-12 * std::pow(1.1, e)) << e;

    EXPECT_DOUBLE_EQ(vekLog(8.0, 2.0), 3.0);
    EXPECT_DOUBLE_EQ(vekLog(1000.0, 10.0), 3.0);

    EXPECT_EQ(vekFactorial(0), 1.0L);
    // Zero and negative arguments both give 1, the empty product, without an error.
    EXPECT_EQ(vekFactorial(-4), 1.0L);
    EXPECT_EQ(vekFactorial(5), 120.0L);
    EXPECT_EQ(vekFactorial(20), 2432902008176640000.0L);
    const int limit = vekFactorialLimit();
    EXPECT_GT(vekFactorial(limit), 0.0L);
    // Beyond the largest factorial that a long double can hold, the function returns -1 and not
    // infinity. The limit depends on the platform's long double, so it is asked for at run time
    // and compared with a fixed number only for the format tested below.
    EXPECT_EQ(vekFactorial(limit + 1), -1.0L);
    EXPECT_EQ(vekFactorial(INT_MAX), -1.0L);
    if (LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384) {
        EXPECT_EQ(limit, 1754); // the x87 extended format
    }
}

// The result is the smallest 2^b - 1, for b among 1, 8, 12, 16 and 32, that is not below the
// input. So 255 stays 255 while 256 needs 12 bits and gives 4095; 0 counts as a one-bit image.
TEST(CommonIntegers, NormalizationValue) {
    struct Case {
        long maxval, expected;
    } cases[] = {{0, 1},         {1, 1},         {2, 255},        {255, 255},          {256, 4095},
                 {4095, 4095},   {4096, 65535},  {65535, 65535},  {65536, 4294967295L}, {4294967295L, 4294967295L}};
    for (const Case &c : cases) EXPECT_EQ(vekNormalizationValue(c.maxval), c.expected) << c.maxval;
    EXPECT_EQ(fatalOf([] { vekNormalizationValue(-1); }), "vekNormalizationValue: Input value -1 < 0");
    // 4294967296 is the first value that needs 33 bits. The message contains a non-ASCII
    // circumflex, written as an escape so that the bytes do not depend on the encoding of this
    // source.
    EXPECT_EQ(fatalOf([] { vekNormalizationValue(4294967296L); }),
              "vekNormalizationValue: Invalid maxval number 4294967296 with number of bits > 32. It only supports "
              "values within [0, 2\u02C6n_bits -1], where n_bits in {1, 8, 12, 16, 32}");
}

/* ----------------------------------------------------------------------------- statistics */

TEST(CommonStatistics, MomentsMatchATwoPassReference) {
    const std::vector<float> x = randomFloats(11, 1000, -3.0f, 7.0f);
    const std::vector<float> y = randomFloats(12, 1000, 0.0f, 1.0f);
    const Moments m = moments(x);
    const int n = static_cast<int>(x.size());
    EXPECT_NEAR(vekMean(x.data(), n), m.mean, 1e-4);
    EXPECT_NEAR(vekVar(x.data(), n), m.var, 1e-3);
    EXPECT_NEAR(vekStd(x.data(), n), std::sqrt(m.var), 1e-4);
    const Moments my = moments(y);
    // The covariance reference divides by n like the variance, which is what makes the covariance
    // of x with itself equal to its variance in the next check.
    double cov = 0;
    for (int i = 0; i < n; i++) cov += (x[i] - m.mean) * (y[i] - my.mean);
    EXPECT_NEAR(vekCov(x.data(), y.data(), n), cov / n, 1e-4);
    EXPECT_NEAR(vekCov(x.data(), x.data(), n), vekVar(x.data(), n), 1e-5);

    const std::vector<int> ints = randomInts(13, 999, -100, 300);
    EXPECT_NEAR(vekIntMean(ints.data(), 999), moments(ints).mean, 1e-3);
    // Empty arrays divide by zero without a test.
    EXPECT_TRUE(std::isnan(vekMean(x.data(), 0)));
    // Here 0 / 0 is a floating-point division even though the input is integer, so the result is
    // NaN and not a trap; callers have to test for an empty array themselves.
    EXPECT_TRUE(std::isnan(vekIntMean(ints.data(), 0)));
}

TEST(CommonStatistics, RunningMomentsFollowTheBatchOnes) {
    const std::vector<float> x = randomFloats(21, 200, -5.0f, 5.0f);
    float mean = x[0], var = 0.0f;
    for (int n = 1; n < static_cast<int>(x.size()); n++) {
        // n is the number of values already included. The variance update expects the mean from
        // before the new value, so the new mean waits in a variable of its own; assigning it to
        // mean first would shift the variance.
        const float next_mean = vekIncrementalMean(mean, n, x[n]);
        var = vekIncrementalVariance(n, mean, var, x[n]);
        mean = next_mean;
    }
    const Moments m = moments(x);
    EXPECT_NEAR(mean, m.mean, 1e-4);
    EXPECT_NEAR(var, m.var, 1e-3);

    // Removing the last value gives back the moments of the others.
    const std::vector<float> head(x.begin(), x.end() - 1);
    const Moments mh = moments(head);
    const int n = static_cast<int>(x.size());
    // Here n still counts the value being removed. Both calls take the mean of all n values, so
    // that mean must not be overwritten between them.
    EXPECT_NEAR(vekDecrementalMean(mean, n, x.back()), mh.mean, 1e-4);
    EXPECT_NEAR(vekDecrementalVariance(n, mean, var, x.back()), mh.var, 1e-3);
}

TEST(CommonStatistics, SigmoidAndDirac) {
    // The second argument is the steepness: the value is 1 / (1 + exp(-steepness * x)), so x = 0
    // gives 0.5 whatever the steepness.
    EXPECT_FLOAT_EQ(vekSigmoidalValue(0.0f, 3.0f), 0.5f);
    EXPECT_NEAR(vekSigmoidalValue(1.0f, 2.0f), 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
    EXPECT_EQ(vekDiracDeltaFunction(0.0), 1.0);
    // The function is 1 in a small band around zero whose edge, 1e-7, belongs to it, and 0
    // outside.
    EXPECT_EQ(vekDiracDeltaFunction(1e-7), 1.0);
    EXPECT_EQ(vekDiracDeltaFunction(2e-7), 0.0);
}

/* ------------------------------------------------------------------------------ densities */

TEST(CommonDensities, GaussPdfIntegratesToOneAndMatchesTheFormula) {
    const double mean = 1.5, sd = 0.75;
    const int n = 120001; // above the parallel threshold
    // The samples span ten deviations on either side, so the part left out is far below the
    // tolerance; the step is 15 / 120000 = 0.000125.
    const double a = mean - 10 * sd, h = 20 * sd / (n - 1);
    std::vector<double> xs(n);
    for (int i = 0; i < n; i++) xs[i] = a + i * h;
    double *pdf = vekGaussPDF(xs.data(), n, mean, sd);
    // The density is already tabulated, so the trapezoidal rule is applied to the array here, with
    // half weight for the two ends.
    double integral = 0.5 * (pdf[0] + pdf[n - 1]);
    for (int i = 1; i < n - 1; i++) integral += pdf[i];
    EXPECT_NEAR(integral * h, 1.0, 1e-5);
    for (int i = 0; i < n; i += 997) {
        const double d = xs[i] - mean;
        EXPECT_NEAR(pdf[i], std::exp(-d * d / (2 * sd * sd)) / std::sqrt(2 * M_PI * sd * sd), 1e-6) << xs[i];
    }
    std::free(pdf);

    EXPECT_DOUBLE_EQ(vekGaussCDF(mean, mean, sd), 0.5);
    // 0.8413 is the share of a normal distribution below one deviation above its mean.
    EXPECT_NEAR(vekGaussCDF(mean + sd, mean, sd), 0.8413447460685429, 1e-7);
}

TEST(CommonDensities, PearsonIVIntegratesToOne) {
    struct Case {
        double m, nu, a, lambda;
    } cases[] = {{2.5, 1.0, 1.5, 0.3}, {4.0, -3.0, 0.5, -2.0}, {1.5, 0.0, 2.0, 0.0}, {3.0, 8.0, 1.0, 1.0}};
    for (const Case &c : cases) {
        // The normalising constant depends on the three shape parameters and not on x, so it is
        // computed once and passed to each evaluation. Mixing it with other parameters would give
        // a density that does not integrate to 1.
        const double k = vekPearson4Constant(c.m, c.nu, c.a);
        auto pdf = [&](double x) { return vekPearson4PDF(x, c.m, c.nu, c.a, c.lambda, k); };
        // The tails fall as |x|^-2m; the range leaves out less than the tolerance.
        const double half = 3000 * c.a;
        // The range is 6000 * a wide, so 600000 intervals give a step of 0.01 * a, fine compared
        // with the width of the peak for each case.
        EXPECT_NEAR(integrate(pdf, c.lambda - half, c.lambda + half, 600000), 1.0, 2e-4) << c.m << " " << c.nu;
    }
    // Without an imaginary part the ratio compares a number with itself and is 1.
    EXPECT_DOUBLE_EQ(vekComplexGamma(3.0, 0.0), 1.0);
    // |Gamma(1 + i)/Gamma(1)|^2 = pi / sinh(pi).
    EXPECT_NEAR(vekComplexGamma(1.0, 1.0), M_PI / std::sinh(M_PI), 1e-12);
}

TEST(CommonDensities, ComplexGammaRefusesArgumentsItCannotStepThrough) {
    const char *expected = "vekComplexGamma: Cannot compute the ratio for x = %s, y = %s: the series does not advance";
    struct Case {
        double x, y;
        const char *xs, *ys;
    } cases[] = {{1.0, INFINITY, "1", "inf"}, {-INFINITY, 1.0, "-inf", "1"}, {1.0, 1e10, "1", "1e+10"}, {-1e300, 0.0, "-1e+300", "0"}};
    // Arguments that are infinite or very large would keep the series from making progress. At
    // -1e300, for example, adding 1 leaves a double unchanged, so stepping upwards could not end;
    // the call must fail with a message instead of hanging.
    for (const Case &c : cases) {
        char msg[256];
        std::snprintf(msg, sizeof msg, expected, c.xs, c.ys);
        EXPECT_EQ(fatalOf([&] { vekComplexGamma(c.x, c.y); }), msg);
    }
}

TEST(CommonDensities, BetaAndFDistribution) {
    // B(2, 3) = 1! * 2! / 4! = 2 / 24 = 1 / 12, and B(0.5, 0.5) is pi.
    EXPECT_NEAR(vekBetaFunction(2.0, 3.0), 1.0 / 12.0, 1e-15);
    EXPECT_NEAR(vekBetaFunction(0.5, 0.5), M_PI, 1e-12);
    struct Case {
        double d1, d2;
    } cases[] = {{5.0, 10.0}, {3.0, 20.0}};
    for (const Case &c : cases) {
        // At x = 0 the density is 0 for a first parameter above 2, which holds in both cases. The
        // value is supplied here so that the integral does not depend on how the formula behaves
        // at its edge.
        auto pdf = [&](double x) { return x == 0.0 ? 0.0 : vekFPDF(x, c.d1, c.d2); };
        EXPECT_NEAR(integrate(pdf, 0.0, 400.0, 800000), 1.0, 1e-4) << c.d1 << " " << c.d2;
    }
}

/* --------------------------------------------------------------------- extrema and search */

TEST(CommonExtrema, ArgMinAndArgMax) {
    // Ties go to the first position: both 7s are the maximum and index 1 is returned.
    const int sevens[] = {3, 7, 7};
    EXPECT_EQ(vekArgMax(sevens, 3), 1);
    EXPECT_EQ(vekArgMin(sevens, 3), 0);
    // The search starts from the largest int and looks for something strictly smaller, so an array
    // made up of that value finds nothing and gives -1. The same holds for INT_MIN with the
    // maximum and DBL_MAX below. A result of -1 therefore does not prove that the array was empty.
    const int maxes[] = {INT_MAX, INT_MAX};
    EXPECT_EQ(vekArgMin(maxes, 2), -1);
    const int mins[] = {INT_MIN};
    EXPECT_EQ(vekArgMax(mins, 1), -1);
    EXPECT_EQ(vekArgMax(sevens, 0), -1);
    EXPECT_EQ(vekArgMin(sevens, -5), -1);

    const double dmax[] = {DBL_MAX, DBL_MAX};
    EXPECT_EQ(vekDArgmin(dmax, 2), -1);
    const float fmix[] = {2.0f, -1.0f, 5.0f, -1.0f, 5.0f};
    EXPECT_EQ(vekFArgmin(fmix, 5), 1);
    EXPECT_EQ(vekFArgmax(fmix, 5), 2);
    EXPECT_EQ(vekFArgmax(fmix, 0), -1);

    // Random arrays against the standard algorithms (first extreme wins).
    const std::vector<int> ints = randomInts(31, 500, -20, 20);
    // The doubles are copies of the same floats, so both precisions are tested on the same order
    // of values.
    const std::vector<float> floats = randomFloats(32, 500, -1.0f, 1.0f);
    const std::vector<double> doubles(floats.begin(), floats.end());
    EXPECT_EQ(vekArgMin(ints.data(), 500), std::min_element(ints.begin(), ints.end()) - ints.begin());
    EXPECT_EQ(vekArgMax(ints.data(), 500), std::max_element(ints.begin(), ints.end()) - ints.begin());
    EXPECT_EQ(vekFArgmin(floats.data(), 500), std::min_element(floats.begin(), floats.end()) - floats.begin());
    EXPECT_EQ(vekDArgmax(doubles.data(), 500), std::max_element(doubles.begin(), doubles.end()) - doubles.begin());
    EXPECT_EQ(vekDArgmin(doubles.data(), 500), std::min_element(doubles.begin(), doubles.end()) - doubles.begin());
}

TEST(CommonExtrema, SearchAndMaskedExtremes) {
    const int a[] = {4, -2, 9, 4, 0};
    // The value 4 occurs at 0 and 3, and the first position is returned.
    EXPECT_EQ(vekFindIntArrayElementIndex(a, 5, 4), 0);
    EXPECT_EQ(vekFindIntArrayElementIndex(a, 5, 0), 4);
    EXPECT_EQ(vekFindIntArrayElementIndex(a, 5, 7), -1);
    EXPECT_TRUE(vekIntArrayContainValue(a, 5, -2));
    // The length is 4, so the 0 in the fifth place lies outside the search.
    EXPECT_FALSE(vekIntArrayContainValue(a, 4, 0));

    // The mask selects 4, -2 and 4, which hides the overall maximum of 9 but keeps the minimum. A
    // null mask selects everything.
    const int mask[] = {1, 1, 0, 1, 0};
    const int none[] = {0, 0, 0, 0, 0};
    EXPECT_EQ(vekMaxValIntArray(a, 5, nullptr), 9);
    EXPECT_EQ(vekMaxValIntArray(a, 5, mask), 4);
    EXPECT_EQ(vekMinValIntArray(a, 5, nullptr), -2);
    EXPECT_EQ(vekMinValIntArray(a, 5, mask), -2);
    // With nothing selected the maximum is the smallest int and the minimum the largest, the same
    // as for an empty array or a negative length. A caller cannot tell this from real data of that
    // value.
    EXPECT_EQ(vekMaxValIntArray(a, 5, none), INT_MIN);
    EXPECT_EQ(vekMinValIntArray(a, 5, none), INT_MAX);
    EXPECT_EQ(vekMaxValIntArray(a, 0, nullptr), INT_MIN);
    EXPECT_EQ(vekMinValIntArray(a, -1, nullptr), INT_MAX);

    const float f[] = {1.5f, -7.25f, 3.0f};
    EXPECT_EQ(vekMaxValFloatArray(f, 3), 3.0f);
    EXPECT_EQ(vekMinValFloatArray(f, 3), -7.25f);
    EXPECT_EQ(vekMaxValFloatArray(f, 0), -FLT_MAX);
    EXPECT_EQ(vekMinValFloatArray(f, 0), FLT_MAX);
}

TEST(CommonCounting, UniqueValues) {
    // The two ends of the int range together rule out a method that sizes a table by the largest
    // minus the smallest value; the result must also be ascending.
    const int extremes[] = {INT_MIN, 5, INT_MAX, 5};
    vekIntArray *u = vekIntArrayUnique(extremes, 4);
    EXPECT_EQ(std::vector<int>(u->val, u->val + u->n), (std::vector<int>{INT_MIN, 5, INT_MAX}));
    vekDestroyIntArray(&u);
    EXPECT_EQ(vekCountUniqueIntElems(extremes, 4), 3);

    const std::vector<int> ints = randomInts(41, 300, -40, 40);
    const std::set<int> reference(ints.begin(), ints.end());
    u = vekIntArrayUnique(ints.data(), 300);
    EXPECT_EQ(std::vector<int>(u->val, u->val + u->n), std::vector<int>(reference.begin(), reference.end()));
    vekDestroyIntArray(&u);
    EXPECT_EQ(vekCountUniqueIntElems(ints.data(), 300), static_cast<int>(reference.size()));
    // Counting accepts an empty array and returns 0, whereas building the list of unique values
    // treats zero elements as a fatal error.
    EXPECT_EQ(vekCountUniqueIntElems(ints.data(), 0), 0);

    EXPECT_EQ(fatalOf([] { vekIntArrayUnique(nullptr, 3); }), "vekIntArrayUnique: Array is NULL");
    EXPECT_EQ(fatalOf([&] { vekIntArrayUnique(extremes, 0); }), "vekIntArrayUnique: Number of Elements 0 is <= 0");
}

TEST(CommonCounting, ElementsPerUniqueValue) {
    const int a[] = {3, 0, 3, 7, 0, 3};
    int *values = nullptr, *counts = nullptr;
    // The function allocates both arrays and the caller frees them. They run in parallel: the
    // value 3 at index 1 occurs counts[1] = 3 times.
    EXPECT_EQ(vekCountElemsPerUniqueIntElem(a, 6, &values, &counts), 3);
    EXPECT_EQ(std::vector<int>(values, values + 3), (std::vector<int>{0, 3, 7}));
    EXPECT_EQ(std::vector<int>(counts, counts + 3), (std::vector<int>{2, 3, 1}));
    std::free(values);
    std::free(counts);

    const std::vector<int> ints = randomInts(51, 1000, 0, 60);
    std::map<int, int> reference;
    for (int x : ints) reference[x]++;
    const int k = vekCountElemsPerUniqueIntElem(ints.data(), 1000, &values, &counts);
    ASSERT_EQ(k, static_cast<int>(reference.size()));
    int j = 0;
    for (auto [value, count] : reference) {
        EXPECT_EQ(values[j], value);
        EXPECT_EQ(counts[j], count);
        j++;
    }
    std::free(values);
    std::free(counts);

    // Even with no elements the two pointers must be set to something that can be freed. They
    // still hold the addresses released above, so leaving them untouched would free the same
    // memory twice.
    EXPECT_EQ(vekCountElemsPerUniqueIntElem(a, 0, &values, &counts), 0);
    std::free(values);
    std::free(counts);

    // A negative value has no entry in the counting table.
    const int negative[] = {2, 5, -1, 3};
    EXPECT_EQ(fatalOf([&] { vekCountElemsPerUniqueIntElem(negative, 4, &values, &counts); }),
              "vekCountElemsPerUniqueIntElem: Negative value -1 at index 2: only non-negative values can be counted");
}

// For an even count the upper of the two middle values is taken and no average is formed: 1, 2, 3,
// 4 gives the entry at index 2, which is 3. This also avoids adding INT_MIN and INT_MAX.
TEST(CommonCounting, MedianOfASortedCopy) {
    struct Case {
        std::vector<int> v;
        int median;
    } cases[] = {{{4, 1, 3, 2}, 3}, {{9}, 9}, {{5, -1, 5, 2, 8}, 5}, {{INT_MIN, INT_MAX}, INT_MAX}};
    for (const Case &c : cases) {
        vekIntArray *arr = vekCreateIntArray(static_cast<long>(c.v.size()));
        std::copy(c.v.begin(), c.v.end(), arr->val);
        EXPECT_EQ(vekMedianIntVal(arr), c.median);
        // The sorting happens on a copy, so the order of the caller's array is preserved.
        EXPECT_EQ(std::vector<int>(arr->val, arr->val + arr->n), c.v) << "input left unchanged";
        vekDestroyIntArray(&arr);
    }
    vekIntArray *empty = vekCreateIntArray(0);
    EXPECT_EQ(fatalOf([&] { vekMedianIntVal(empty); }), "vekMedianIntVal: Number of Elements 0 is <= 0");
    vekDestroyIntArray(&empty);
    EXPECT_EQ(fatalOf([] { vekMedianIntVal(nullptr); }), "vekMedianIntVal: Array is NULL");
}

/* ------------------------------------------------------------------------ vectors, voxels */

TEST(CommonVectors, DivisionNormalisationAndProjection) {
    // The limit of 1e-7 itself still counts as zero, on both sides.
    EXPECT_TRUE(vekAlmostZero(1e-7));
    EXPECT_TRUE(vekAlmostZero(-1e-7));
    EXPECT_FALSE(vekAlmostZero(1.1e-7));

    const vekVector v = {3.0f, 0.0f, 4.0f};
    const vekVector d = vekVectorScalarDiv(v, 2.0);
    EXPECT_FLOAT_EQ(d.x, 1.5f);
    EXPECT_FLOAT_EQ(d.z, 2.0f);
    // A divisor that counts as zero leaves the vector unchanged instead of producing infinities.
    const vekVector same = vekVectorScalarDiv(v, 1e-8);
    EXPECT_EQ(same.x, 3.0f);
    // The length is 5, from 3 and 4. A zero vector has no direction and is returned as zero,
    // without an error or NaN.
    const vekVector unit = vekNormalizeVector(v);
    EXPECT_FLOAT_EQ(unit.x, 0.6f);
    EXPECT_FLOAT_EQ(unit.z, 0.8f);
    const vekVector zero = vekNormalizeVector({0.0f, 0.0f, 0.0f});
    EXPECT_EQ(zero.x, 0.0f);

    // The first vector is projected onto the second: the dot product 15 divided by the squared
    // length 9 gives 5 / 3, times 3 gives y = 5. The second vector must have a length, which the
    // fatal case checks.
    const vekVector p = vekProjectVector({2.0f, 5.0f, -1.0f}, {0.0f, 3.0f, 0.0f});
    EXPECT_FLOAT_EQ(p.x, 0.0f);
    EXPECT_FLOAT_EQ(p.y, 5.0f);
    EXPECT_FLOAT_EQ(p.z, 0.0f);
    EXPECT_EQ(fatalOf([] { vekProjectVector({1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}); }),
              "vekProjectVector: Impossible to project 0-length vector U onto V");
}

TEST(CommonVectors, Orthogonalisation) {
    vekVector w{};
    // The part of (1, 1, 0) along the x axis is removed, which leaves (0, 1, 0). Nothing may be
    // printed in this ordinary case.
    EXPECT_EQ(stdoutOf([&] { w = vekOrthogonalizeVector({1.0f, 1.0f, 0.0f}, {2.0f, 0.0f, 0.0f}); }), "");
    EXPECT_NEAR(w.x, 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(w.y, 1.0f);
    EXPECT_EQ(stdoutOf([&] { w = vekOrthogonalizeVector({0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 2.0f}); }),
              "\nWarning in vekOrthogonalizeVector: \nVector u and v are parallel. Resulting orthogonal vector is a "
              "zero-vector\n");
    // A zero vector triggers two warnings in this order, first for the missing length and then for
    // the zero result, which also counts as parallel. The function goes on after the first one.
    EXPECT_EQ(stdoutOf([&] { w = vekOrthogonalizeVector({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}); }),
              "\nWarning in vekOrthogonalizeVector: \nVector u or Vector v is a zero-vector. Resulting orthogonal vector "
              "is a zero-vecto\n"
              "\nWarning in vekOrthogonalizeVector: \nVector u and v are parallel. Resulting orthogonal vector is a "
              "zero-vector\n");
}

TEST(CommonVoxels, PlanarGeometry) {
    const vekVoxel a = {1, 2, 3, 4}, b = {1, 2, 3, 9}, c = {4, -6, 8, 1};
    // The voxels differ in t alone and still count as equal, so equality covers the three spatial
    // coordinates.
    EXPECT_TRUE(vekVoxelsAreEqual(a, b));
    EXPECT_FALSE(vekVoxelsAreEqual(a, c));
    const vekVoxel m = vekMeanVoxel(a, c);
    // Coordinates are averaged and cut toward zero: (1 + 4) / 2 = 2.5 gives 2 and (3 + 8) / 2 =
    // 5.5 gives 5. The time is set to 0 and not averaged.
    EXPECT_EQ(m.x, 2);
    EXPECT_EQ(m.y, -2);
    EXPECT_EQ(m.z, 5);
    EXPECT_EQ(m.t, 0);
    vekVoxel u = a, v = c;
    // The swap covers the whole voxel, t included.
    vekSwitchVoxels(&u, &v);
    EXPECT_EQ(u.t, 1);
    EXPECT_EQ(v.x, 1);
    EXPECT_EQ(v.t, 4);

    const vekVoxel P1 = {0, 0, 0, 0}, P2 = {4, 0, 0, 0};
    // The last argument is the distance between P1 and P2, worked out by the caller; here it is 4.
    EXPECT_DOUBLE_EQ(vekVoxelLineDist2D({2, 3, 0, 0}, P1, P2, 4.0), 3.0);
    // The point lies beyond P2, yet the distance is 2, measured to the infinite line and not to
    // the end of the segment. The position test below treats x = 9 as on the line for the same
    // reason.
    EXPECT_DOUBLE_EQ(vekVoxelLineDist2D({7, -2, 0, 0}, P1, P2, 4.0), 2.0);
    EXPECT_GT(vekVoxelLinePosition2D({2, 3, 0, 0}, P1, P2), 0);
    EXPECT_LT(vekVoxelLinePosition2D({2, -3, 0, 0}, P1, P2), 0);
    EXPECT_EQ(vekVoxelLinePosition2D({9, 0, 0, 0}, P1, P2), 0);
    // Coordinates whose cross product exceeds an int keep their side.
    const vekVoxel far1 = {-2000000000, 0, 0, 0}, far2 = {2000000000, 0, 0, 0};
    // The product is 4000000000 * 2000000000 = 8e18, which a 64-bit integer can still hold, but
    // the difference of the two x values alone already exceeds an int.
    EXPECT_GT(vekVoxelLinePosition2D({0, 2000000000, 0, 0}, far1, far2), 0);
    EXPECT_LT(vekVoxelLinePosition2D({0, -2000000000, 0, 0}, far1, far2), 0);

    // In the last case the factor along the line is 6 * 4 / 16 = 1.5, beyond P2: y = 1 + 1.5 * 4 =
    // 7 and t = 10 + 1.5 * 10 = 25. The result is therefore not limited to the segment.
    struct Case {
        vekVoxel P0, P1, P2, expected;
    } cases[] = {
        {{2, 3, 0, 0}, {0, 0, 0, 0}, {4, 0, 0, 0}, {2, 0, 0, 0}},
        {{1, 0, 0, 0}, {0, 0, 0, 0}, {2, 2, 0, 0}, {1, 1, 0, 0}},       // (0.5, 0.5) rounds up
        {{-1, 0, 0, 0}, {0, 0, 0, 0}, {2, 2, 0, 0}, {-1, -1, 0, 0}},    // (-0.5, -0.5) rounds away from zero
        {{5, 7, 0, 0}, {1, 1, 0, 10}, {1, 5, 0, 20}, {1, 7, 0, 25}},    // t scaled by the same factor
    };
    for (const Case &k : cases) {
        const vekVoxel r = vekClosestVoxelOnLine2D(k.P0, k.P1, k.P2);
        EXPECT_EQ(r.x, k.expected.x);
        EXPECT_EQ(r.y, k.expected.y);
        EXPECT_EQ(r.z, k.expected.z);
        EXPECT_EQ(r.t, k.expected.t);
    }
    // Two equal points define no direction. The failure is raised by the projection that does the
    // work, so the message carries its name.
    EXPECT_EQ(fatalOf([] { vekClosestVoxelOnLine2D({1, 1, 0, 0}, {3, 3, 0, 0}, {3, 3, 0, 0}); }),
              "vekProjectVector: Impossible to project 0-length vector U onto V");
}

/* ---------------------------------------------------------------------------- host summary */

TEST(CommonHost, PlatformInfoReadsTheModelName) {
    // The processor description comes from a file kept with the tests, so the expected model name
    // does not depend on the host.
    const std::string fixtures = VEK_TEST_FIXTURES "/core/";
    char model[64];
    ASSERT_TRUE(vek::detail::readCpuModelName((fixtures + "cpuinfo").c_str(), model, sizeof model));
    EXPECT_STREQ(model, "Example(R) CPU E5-0000 @ 2.10GHz");
    // A buffer of 8 bytes holds 7 characters and the terminating zero, which gives exactly the
    // word Example. A cut name still counts as success.
    ASSERT_TRUE(vek::detail::readCpuModelName((fixtures + "cpuinfo").c_str(), model, 8));
    EXPECT_STREQ(model, "Example"); // cut to the buffer

    char expected[256];
    // The number of cores and the memory belong to the machine running the test, so the expected
    // line is built at run time. The divisor is 1024^3, and the memory is printed without
    // decimals.
    std::snprintf(expected, sizeof expected, "CPU: Example(R) CPU E5-0000 @ 2.10GHz. %d cores available. %.fGB memory available\n\n",
                  static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), vekGetPhysicalSystemMemory() / 1073741824.0);
    EXPECT_EQ(stdoutOf([&] { vek::detail::printPlatformInfo((fixtures + "cpuinfo").c_str()); }), expected);
    // A file without a model line and a file that does not exist give the same fallback line, so
    // the summary is never a fatal error.
    for (const std::string &path : {fixtures + "cpuinfo_nomodel", fixtures + "no-such-file"}) {
        EXPECT_EQ(stdoutOf([&] { vek::detail::printPlatformInfo(path.c_str()); }), "CPU: Could not retrive info.\n\n")
            << path;
    }
    // The real host gives one of the two forms.
    const std::string host = stdoutOf([] { vekPlatformInfo(); });
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The rest of the line differs between machines and is not compared.
    EXPECT_EQ(host.rfind("CPU: ", 0), 0u) << host;
    EXPECT_EQ(host.substr(host.size() - 2), "\n\n");
}

} // namespace common_helpers
