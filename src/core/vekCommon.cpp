#include "vekCommon.h"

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

#include <sys/time.h>
#include <unistd.h>

#include "core/detail/ascii.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/forks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/platform.hpp"
#include "core/detail/rawio.hpp"
#include "vekDialog.h"
#include "vekMemory.h"

namespace vek::detail {

bool readCpuModelName(const char *cpuinfo_path, char *name, std::size_t size) {
    FILE *fp = vek::detail::openStream(cpuinfo_path, "r");
    if (fp == nullptr) return false;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, fp) != nullptr) {
        if (std::strncmp(line, "model name", 10) != 0) continue;
        const char *colon = std::strchr(line + 10, ':');
        if (colon == nullptr) continue;
        const char *value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        const std::size_t len = std::min(std::strcspn(value, "\r\n"), size - 1);
        std::memcpy(name, value, len);
        name[len] = '\0';
        found = true;
    }
    std::fclose(fp);
    return found;
}

void printPlatformInfo(const char *cpuinfo_path) {
    char model[1024];
    if (readCpuModelName(cpuinfo_path, model, sizeof model)) {
        const int ncores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        printC(stdout, "CPU: %s. %d cores available. %.fGB memory available\n\n", model, ncores,
               static_cast<double>(vekGetPhysicalSystemMemory()) / 1073741824.0);
    } else {
        std::printf("CPU: Could not retrive info.\n\n");
    }
}

namespace {

// 2^-31: rand() yields at most 2^31 - 1, so rand() * kInvRandRange lies in [0, 1).
constexpr double kInvRandRange = 1.0 / 2147483648.0;

// rand() scaled to [0, last] the way vekRandomInteger scales it, in 64 bits so that ranges wider
// than an int neither overflow nor truncate.
long long scaledIndex(long long last, int r) {
    return static_cast<long long>((static_cast<double>(last) + 1.0) * r / 2147483647.5);
}

// A run of rand() values, the very ones that as many rand() calls would give, for loops that draw
// millions of them: each rand() takes the C library's lock and a call. With the GNU C library the
// run borrows the generator's table (setstate hands back the table it replaces, with the rear
// position written in front of it), steps the library's additive feedback generator itself, and
// returns the table advanced, so that rand() goes on after the run exactly as after the calls.
// Elsewhere, or for the library's simple linear generator, each value is a rand() call. Draws made
// by other threads while a run is open are lost to the sequence, as they would interleave anyway.
// Runs of the library's own calls take turns: two runs open at once would each borrow what the
// other installed, and the later one could leave the generator on the earlier one's stand-in
// table after that run ended.
//
// The turn, taken by RandRun alone and, across a fork, by the fork handler (forks.hpp), which the
// first run registers where the library's load did not: a child must not inherit it held by a
// thread it does not have.
constinit HolderLock g_randomRuns;

// The turn for a new run. A thread that holds it already is inside a run of its own that it left
// for a signal handler (in this process, or in a child that the handler forked), or for a fork
// handler that the program registered before the library was loaded (which runs inside the
// library's own): the generator is then on the interrupted run's stand-in table, or half way
// through being put there or back, which only that run can finish, and the turn will not come
// back while this call waits. Such a draw is refused with an error, the process ending as on any
// other; once the handler has returned, the interrupted run ends as it would have, and the next
// draw goes through.
#if defined(__GLIBC__)
HolderLock &turnOfRuns() {
    watchForks();
    if (g_randomRuns.heldHere()) {
        fatal("vekRandomIntegers", "A draw cannot start inside a draw of the same thread, from a signal handler "
                                   "that interrupted it or a fork handler registered before the library was loaded");
    }
    return g_randomRuns;
}
#endif

class RandRun {
  public:
    RandRun()
#if defined(__GLIBC__)
        : turn_(turnOfRuns())
#endif
    {
#if defined(__GLIBC__)
        // A table of the linear type, whose whole state is the int after the header, stands in.
        std::int32_t *table = reinterpret_cast<std::int32_t *>(setstate(reinterpret_cast<char *>(standIn_)));
        if (table == nullptr) return;
        constexpr int kTypes = 5, kDegree[kTypes] = {0, 7, 15, 31, 63}, kSeparation[kTypes] = {0, 3, 1, 3, 1};
        const int type = table[0] % kTypes, rear = table[0] / kTypes;
        if (type < 1 || type >= kTypes || rear < 0 || rear >= kDegree[type]) {
            setstate(reinterpret_cast<char *>(table));
            return;
        }
        header_ = table;
        state_ = table + 1;
        type_ = type;
        degree_ = kDegree[type];
        rear_ = rear;
        front_ = (rear + kSeparation[type]) % degree_;
#endif
    }
    RandRun(const RandRun &) = delete;
    RandRun &operator=(const RandRun &) = delete;
    ~RandRun() {
#if defined(__GLIBC__)
        if (header_ == nullptr) return;
        header_[0] = kTypeCount * rear_ + type_;
        setstate(reinterpret_cast<char *>(header_));
#endif
    }
    int next() {
#if defined(__GLIBC__)
        if (header_ != nullptr) {
            const std::uint32_t v = static_cast<std::uint32_t>(state_[front_]) + static_cast<std::uint32_t>(state_[rear_]);
            state_[front_] = static_cast<std::int32_t>(v);
            if (++front_ >= degree_) {
                front_ = 0;
                ++rear_;
            } else if (++rear_ >= degree_) {
                rear_ = 0;
            }
            return static_cast<int>(v >> 1);
        }
#endif
        return std::rand();
    }

  private:
#if defined(__GLIBC__)
    static constexpr int kTypeCount = 5;
    HolderLockHold turn_; // released after the destructor's body restored the table
    alignas(8) std::int32_t standIn_[2] = {0, 1};
    std::int32_t *header_ = nullptr; // the borrowed table's header word, the table after it
    std::int32_t *state_ = nullptr;
    int type_ = 0, degree_ = 0, rear_ = 0, front_ = 0;
#endif
};

// A standard normal draw by Marsaglia's polar method; the partner value is discarded.
float standardNormal() {
    float u1, u2, s;
    do {
        const float p1 = static_cast<float>(std::rand()) * static_cast<float>(kInvRandRange);
        const float p2 = static_cast<float>(std::rand()) * static_cast<float>(kInvRandRange);
        u1 = static_cast<float>(2.0 * p1 - 1.0);
        u2 = static_cast<float>(2.0 * p2 - 1.0);
        s = u1 * u1 + u2 * u2;
    } while (s >= 1.0f);
    if (s == 0.0f) return 0.0f;
    return static_cast<float>(u1 * std::sqrt(-2.0 * std::log(static_cast<double>(s)) / s));
}

vekTimer *newTimer(const char *function) {
    vekTimer *t = allocArray<vekTimer>(1, function);
    timeval tv;
    gettimeofday(&tv, nullptr);
    t->tv_sec = tv.tv_sec;
    t->tv_usec = tv.tv_usec;
    return t;
}

double timerMilliseconds(const vekTimer *t) {
    return static_cast<double>(t->tv_sec) * 1000.0 + static_cast<double>(t->tv_usec) * 0.001;
}

template <typename T>
float mean(const T *array, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += static_cast<float>(array[i]);
    return sum / static_cast<float>(n);
}

// Index of the first element strictly better than every earlier one and than `start`; -1 when
// none is.
template <typename T, typename Index, typename Better>
Index argBest(const T *array, Index n, T start, Better better) {
    Index best = -1;
    T value = start;
    for (Index i = 0; i < n; i++) {
        if (better(array[i], value)) {
            value = array[i];
            best = i;
        }
    }
    return best;
}

template <typename Better>
int bestMaskedInt(const int *array, int n, const int *mask, int start, Better better) {
    int value = start;
    for (int i = 0; i < n; i++) {
        if ((mask == nullptr || mask[i] != 0) && better(array[i], value)) value = array[i];
    }
    return value;
}

int compareInts(const void *a, const void *b) {
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

float dot(vekVector a, vekVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(vekVector v) { return std::sqrt(dot(v, v)); }
vekVector scaled(vekVector v, float f) { return {v.x * f, v.y * f, v.z * f}; }
vekVector minus(vekVector a, vekVector b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// a - b as a float, subtracted in 64 bits so that distant coordinates do not overflow an int.
float difference(int a, int b) { return static_cast<float>(static_cast<long long>(a) - b); }

// Rounds half away from zero.
int roundHalfAway(float x) { return x < 0 ? static_cast<int>(x - 0.5f) : static_cast<int>(x + 0.5f); }

// One element type's printf formats: followed by a blank in the plain printers, and bare between
// separators in the formatted ones. arg() converts the element to what its format expects.
template <typename T>
struct PrintFormat;

#define VEK_PRINT_FORMAT(T, PLAIN, FRAMED, ARG_T)                                \
    template <>                                                                 \
    struct PrintFormat<T> {                                                     \
        static constexpr const char *plain = PLAIN;                             \
        static constexpr const char *framed = FRAMED;                           \
        static ARG_T arg(T v) { return static_cast<ARG_T>(v); }                 \
    };
VEK_PRINT_FORMAT(bool, "%d ", "%d", int)
VEK_PRINT_FORMAT(char, "%c ", "%c", int)
VEK_PRINT_FORMAT(unsigned char, "%X ", "%X", unsigned int)
VEK_PRINT_FORMAT(short, "%d ", "%d", int)
VEK_PRINT_FORMAT(unsigned short, "%d ", "%d", int)
VEK_PRINT_FORMAT(int, "%d ", "%d", int)
VEK_PRINT_FORMAT(unsigned int, "%d ", "%d", int) // printed as signed, as the format says
VEK_PRINT_FORMAT(long, "%ld ", "%ld", long)
VEK_PRINT_FORMAT(long long, "%lld ", "%lld", long long)
VEK_PRINT_FORMAT(unsigned long, "%lu ", "%lu", unsigned long)
VEK_PRINT_FORMAT(unsigned long long, "%llu ", "%llu", unsigned long long)
VEK_PRINT_FORMAT(float, "%f ", "%.4f", double)
VEK_PRINT_FORMAT(double, "%lf ", "%.4lf", double)
VEK_PRINT_FORMAT(long double, "%Lf ", "%Lf", long double)
VEK_PRINT_FORMAT(char *, "%s ", "%s", const char *)
#undef VEK_PRINT_FORMAT

template <typename T>
void printPlain(const T *array, long n) {
    for (long i = 0; i < n; i++) printC(stdout, PrintFormat<T>::plain, PrintFormat<T>::arg(array[i]));
    std::printf("\n");
}

template <typename T>
void printFramed(const T *array, long n, const char *prefix, const char *suffix, const char *separator) {
    std::printf("%s", prefix);
    for (long i = 0; i < n; i++) {
        if (i > 0) std::printf("%s", separator);
        printC(stdout, PrintFormat<T>::framed, PrintFormat<T>::arg(array[i]));
    }
    std::printf("%s", suffix);
}

[[noreturn]] void valueError(const char *token, const char *function) {
    char msg[100];
    std::snprintf(msg, sizeof msg, "Could not read %s value", token);
    fatal(function, msg);
}

template <typename T>
void readValue(FILE *fp, T *value, const char *format, const char *token, const char *function) {
    vekVerifyToken(fp, token, function);
    if (scanC(fp, format, value) != 1) valueError(token, function);
}

// Skips white space the way a "\n" scan directive does, but reports the end of the file (or a
// read error) met before any other character, which the directive itself does not signal
// reliably across C libraries.
bool skipWhiteSpace(FILE *fp) {
    int c;
    while ((c = std::fgetc(fp)) != EOF && asciiSpace(c)) {
    }
    if (c == EOF) return false;
    std::ungetc(c, fp);
    return true;
}

// The line end after the values is checked under the reader's own name, whatever the caller's.
template <typename T>
void readValues(FILE *fp, T **values, int n, const char *format, const char *token, const char *function,
                const char *reader) {
    vekVerifyToken(fp, token, function);
    for (int i = 0; i < n; i++) {
        if (scanC(fp, format, &(*values)[i]) != 1) valueError(token, function);
    }
    if (!skipWhiteSpace(fp)) fatal(reader, "Could not read \\n in file");
}

template <typename T>
void writeValues(FILE *fp, const T *values, int n, const char *format, const char *token) {
    std::fprintf(fp, "%s", token);
    for (int i = 0; i < n; i++) printC(fp, format, values[i]);
    std::fprintf(fp, "\n");
}

} // namespace

void holdRandomRunsForFork() noexcept { g_randomRuns.holdForFork(); }

void releaseRandomRunsAfterFork() noexcept { g_randomRuns.releaseAfterFork(); }

bool randomRunHeldHere() noexcept { return g_randomRuns.heldHere(); }

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ------------------------------------------------------------------ host, integers, powers */

void vekPlatformInfo(void) { printPlatformInfo("/proc/cpuinfo"); }

bool vekIsPrime(long n) {
    if (n < 0) vekError("Number is Negative (not Natural): %ld... Try Natural Numbers", "vekIsPrime", n);
    if (n <= 1) return false;
    if (n <= 3) return true;
    if (n % 2 == 0 || n % 3 == 0) return false;
    // floor(sqrt(n)) exactly: the double square root can be one off for large n.
    long r = static_cast<long>(std::sqrt(static_cast<double>(n)));
    while (r > 0 && r > n / r) r--;
    while ((r + 1) <= n / (r + 1)) r++;
    if (r < 5) return true;
    if (n % 5 == 0 || n % 7 == 0) return false;
    for (long c = 5; c + 6 <= r; c += 6) {
        if (n % (c + 6) == 0 || n % (c + 8) == 0) return false;
    }
    return true;
}

int vekSafeMod(int a, int n) {
    if (n == 0) vekError("Invalid modulus %d: %d mod %d is undefined", "vekSafeMod", n, a, n);
    if (n == -1) return 0; // every a is a multiple of -1, and INT_MIN % -1 overflows
    const int r = a % n;
    return r < 0 ? static_cast<int>(static_cast<long long>(r) + n) : r;
}

double vekFastPow(double base, unsigned int exponent) {
    if (exponent == 0) return 1.0;
    if (exponent > 10) return std::pow(base, static_cast<double>(exponent));
    double result = 1.0;
    double square = base;
    for (unsigned int e = exponent;;) {
        if (e & 1u) result *= square;
        e >>= 1;
        if (e == 0) break;
        square *= square;
    }
    return result;
}

double vekLog(double x, double base) { return std::log(x) / std::log(base); }

long double vekFactorial(int n) {
    long double product = 1.0L;
    for (int k = 1; k <= n; k++) {
        if (product > LDBL_MAX / k) return -1.0L;
        product *= k;
    }
    return product;
}

int vekFactorialLimit(void) {
    long double product = 1.0L;
    for (int k = 1;; k++) {
        if (product > LDBL_MAX / k) return k - 1;
        product *= k;
    }
}

/* ------------------------------------------------------------------------- random numbers */

void vekRandomSeed(unsigned int seed) { std::srand(seed); }

float vekRandomUniform(float low, float high) {
    const float diff = high - low;
    return static_cast<float>(std::rand() / 2147483647.0 * diff + low);
}

int vekRandomInteger(int low, int high) {
    // The width is taken in double so that a range wider than INT_MAX does not overflow.
    const double width = static_cast<double>(high) - static_cast<double>(low) + 1.0;
    const long long offset = static_cast<long long>(width * std::rand() / 2147483647.5);
    return static_cast<int>(low + offset);
}

int *vekRandomIntegers(int low, int high, int nelems) {
    char msg[512];
    if (high < low) {
        std::snprintf(msg, sizeof msg, "Low is greater than High: (%d, %d)", low, high);
        fatal("vekRandomIntegers", msg);
    }
    const long long m = static_cast<long long>(high) - low + 1;
    if (nelems > m) {
        std::snprintf(msg, sizeof msg, "Nelems = %d is greater than the total of integer number in the range: [%d, %d]",
                      nelems, low, high);
        fatal("vekRandomIntegers", msg);
    }
    const auto msize = static_cast<std::size_t>(m);
    int *candidates = allocArray<int>(msize, "vekRandomIntegers");
    for (long long i = 0; i < m; i++) candidates[i] = static_cast<int>(low + i);
    if (nelems == m) return candidates; // the whole range, in increasing order

    Buffer<int> owned(candidates);
    Buffer<unsigned char> hits(allocArray<unsigned char>(msize, "vekRandomIntegers"));
    std::fill(hits.get(), hits.get() + msize, static_cast<unsigned char>(100));
    int *result = allocArray<int>(nelems > 0 ? static_cast<std::size_t>(nelems) : 0, "vekRandomIntegers");
    long long last = m - 1;
    RandRun draws;
    for (int j = 0; j < nelems;) {
        const long long d = scaledIndex(last, draws.next());
        if (hits[d] > 0) {
            hits[d]--;
            continue;
        }
        result[j++] = candidates[d];
        std::swap(candidates[d], candidates[last]);
        std::swap(hits[d], hits[last]);
        last--;
    }
    return result;
}

float vekRandomNormalFloat(float mean, float deviation) { return mean + deviation * standardNormal(); }

double vekRandomNormalDouble(void) { return std::rand() * kInvRandRange; }

vekRandomLinearCongruentialGenerator vekCreateRandomLinearCongruentialGenerator(void) {
    return {1u, 1103515245u, 1u, 12345u, 2147483648u, 2147483647u};
}

/* --------------------------------------------------------------------------------- timers */

vekTimer *vekTic(void) { return newTimer("vekTic"); }
vekTimer *vekToc(void) { return newTimer("vekToc"); }

float vekCompTime(vekTimer *tic, vekTimer *toc) {
    if (tic == nullptr || toc == nullptr) return 0.0f;
    const double ms = static_cast<double>(toc->tv_sec - tic->tv_sec) * 1000.0 +
                      static_cast<double>(toc->tv_usec - tic->tv_usec) * 0.001;
    std::free(tic);
    if (toc != tic) std::free(toc);
    return static_cast<float>(ms);
}

void vekPrintCompTime(vekTimer *tic, vekTimer *toc, const char *format, ...) {
    char msg[VEK_STR_DEFAULT_SIZE];
    va_list ap;
    va_start(ap, format);
    vformatC(msg, sizeof msg, format, ap); // a message, not a path: cutting it is harmless
    va_end(ap);
    printC(stdout, "\n %s: %f ms\n", msg, static_cast<double>(vekCompTime(tic, toc)));
}

void vekWriteTimerToFile(const char *path, const char *label, vekTimer *timer) {
    const double ms = timerMilliseconds(timer);
    std::free(timer); // consumed whatever happens
    vek::detail::OutputFile fp = vek::detail::OutputFile::appending(path);
    if (!fp) vekError("Cannot open file %s: %s", "vekWriteTimerToFile", path, vek::detail::systemReason(fp.error()));
    printC(fp.get(), "%s: %lf\n", label, ms);
    vek::detail::commitWritten(fp, true, path, "vekWriteTimerToFile");
}

char *vekFormattedTime(float runtime) {
    constexpr std::size_t kSize = 128;
    char *text = allocArray<char>(kSize, "vekFormattedTime");
    // Below 1 ms (and for values no integer can hold: NaN, infinities, beyond 2^63 ms) the raw
    // number is the only sensible text.
    if (!(runtime >= 1.0f) || !(runtime < 9.2e18f)) {
        formatC(text, kSize, "%f ms", static_cast<double>(runtime));
        return text;
    }
    // 64-bit parts: an int would overflow past 24.8 days.
    long long rest = static_cast<long long>(runtime);
    struct Unit {
        long long unit;
        const char *format;
    };
    constexpr Unit units[] = {{86400000, "%lld day(s) "}, {3600000, "%lld hour(s) "}, {60000, "%lld min(s) "},
                              {1000, "%lld sec(s) "}, {1, "%lld ms"}};
    std::size_t len = 0;
    for (const Unit &p : units) {
        const long long count = rest / p.unit;
        rest %= p.unit;
        if (count != 0) len += static_cast<std::size_t>(formatC(text + len, kSize - len, p.format, count));
    }
    return text;
}

void vekPrintFormattedTime(float runtime) {
    char *text = vekFormattedTime(runtime);
    std::printf("-> Time elapsed: %s\n", text);
    std::free(text);
}

/* ------------------------------------------------------------------ statistics, densities */

float vekIntMean(const int *array, int n) { return mean(array, n); }
float vekMean(const float *array, int n) { return mean(array, n); }

float vekVar(const float *array, int n) {
    const float m = vekMean(array, n);
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += (array[i] - m) * (array[i] - m);
    return sum / static_cast<float>(n);
}

float vekStd(const float *array, int n) { return std::sqrt(vekVar(array, n)); }

float vekCov(const float *x, const float *y, int n) {
    const float mx = vekMean(x, n);
    const float my = vekMean(y, n);
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += (x[i] - mx) * (y[i] - my);
    return sum / static_cast<float>(n);
}

float vekIncrementalMean(float mean, int n, float x) {
    const float n1 = static_cast<float>(n) + 1.0f;
    return static_cast<float>(n) / n1 * mean + x / n1;
}

float vekDecrementalMean(float mean, int n, float x) {
    const double n1 = static_cast<double>(n) - 1.0;
    return static_cast<float>(static_cast<double>(n) / n1 * mean - x / n1);
}

float vekIncrementalVariance(int n, float mean, float variance, float x) {
    const float m = vekIncrementalMean(mean, n, x);
    return vekIncrementalMean(variance + mean * mean, n, x * x) - m * m;
}

float vekDecrementalVariance(int n, float mean, float variance, float x) {
    const float m = vekDecrementalMean(mean, n, x);
    return vekDecrementalMean(variance + mean * mean, n, x * x) - m * m;
}

float vekSigmoidalValue(float value, float alpha) { return 1.0f / (1.0f + std::exp(-alpha * value)); }

double *vekGaussPDF(const double *values, int n, double mean, double deviation) {
    double *out = allocArray<double>(n > 0 ? static_cast<std::size_t>(n) : 0, "vekGaussPDF");
    const double var = deviation * deviation;
    const float norm = std::sqrt(static_cast<float>(6.283185307179586 * var));
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) {
        const float d = static_cast<float>(values[i] - mean);
        const float d2 = d * d;
        out[i] = std::exp(-d2 / (2.0 * var)) / norm;
    }
    return out;
}

double vekGaussCDF(double x, double mean, double deviation) {
    return (std::erf((x - mean) / (deviation * 1.4142135381698608)) + 1.0) * 0.5;
}

double vekBetaFunction(double a, double b) { return std::tgamma(a) * std::tgamma(b) / std::tgamma(a + b); }

double vekFPDF(double x, double d1, double d2) {
    const double num = std::pow(d1 * x, d1) * std::pow(d2, d2) / std::pow(d1 * x + d2, d1 + d2);
    return std::sqrt(num) / (x * vekBetaFunction(d1 / 2.0, d2 / 2.0));
}

double vekPearson4PDF(double x, double m, double nu, double a, double lambda, double k) {
    const double t = (x - lambda) / a;
    return k * std::pow(1.0 + t * t, -m) * std::exp(-nu * std::atan(t));
}

double vekComplexGamma(double x, double y) {
    // The first loop steps x by 1 up to max(2y^2, 10): with an infinite argument, or once x is so
    // large that adding 1 leaves it unchanged, it would never end.
    constexpr double kExact = 9007199254740992.0; // 2^53
    const double bound = std::max(2.0 * y * y, 10.0);
    if (std::isinf(x) || std::isinf(y) || x <= -kExact || bound >= kExact) {
        vekError("Cannot compute the ratio for x = %g, y = %g: the series does not advance", "vekComplexGamma", x, y);
    }
    double r = 1.0;
    while (x < bound) {
        const double q = y / x;
        r *= 1.0 + q * q;
        x += 1.0;
    }
    double s = 1.0, p = 1.0, f = 0.0;
    const double eps = std::ldexp(1.0, -52);
    while (p > s * eps) {
        p *= y * y + f * f;
        f += 1.0;
        p /= x * f;
        x += 1.0;
        s += p;
    }
    return 1.0 / (r * s);
}

double vekPearson4Constant(double m, double nu, double a) {
    return 0.5641895835477563 * vekComplexGamma(m, nu / 2.0) * std::exp(std::lgamma(m) - std::lgamma(m - 0.5)) / a;
}

double vekDiracDeltaFunction(double x) { return vekAlmostZero(x) ? 1.0 : 0.0; }

/* ---------------------------------------------------------------- extrema, search, counting */

long vekArgMin(const int *array, long n) { return argBest(array, n, INT_MAX, std::less<>()); }
long vekArgMax(const int *array, long n) { return argBest(array, n, INT_MIN, std::greater<>()); }
int vekDArgmin(const double *array, int n) { return argBest(array, n, DBL_MAX, std::less<>()); }
int vekDArgmax(const double *array, int n) { return argBest(array, n, -DBL_MAX, std::greater<>()); }
int vekFArgmin(const float *array, int n) { return argBest(array, n, FLT_MAX, std::less<>()); }
int vekFArgmax(const float *array, int n) { return argBest(array, n, -FLT_MAX, std::greater<>()); }

int vekFindIntArrayElementIndex(const int *array, int n, int value) {
    for (int i = 0; i < n; i++) {
        if (array[i] == value) return i;
    }
    return -1;
}

bool vekIntArrayContainValue(const int *array, int n, int value) {
    return vekFindIntArrayElementIndex(array, n, value) >= 0;
}

int vekMaxValIntArray(const int *array, int n, const int *mask) {
    return bestMaskedInt(array, n, mask, INT_MIN, std::greater<>());
}

int vekMinValIntArray(const int *array, int n, const int *mask) {
    return bestMaskedInt(array, n, mask, INT_MAX, std::less<>());
}

float vekMaxValFloatArray(const float *array, int n) {
    float best = -FLT_MAX;
    for (int i = 0; i < n; i++) best = array[i] > best ? array[i] : best;
    return best;
}

float vekMinValFloatArray(const float *array, int n) {
    float best = FLT_MAX;
    for (int i = 0; i < n; i++) best = array[i] < best ? array[i] : best;
    return best;
}

vekIntArray *vekIntArrayUnique(const int *array, int n) {
    if (array == nullptr) vekError("Array is NULL", "vekIntArrayUnique");
    if (n <= 0) vekError("Number of Elements %d is <= 0", "vekIntArrayUnique", n);
    vekIntArray *unique = vekCreateIntArray(n);
    std::memcpy(unique->val, array, sizeof(int) * static_cast<std::size_t>(n));
    // Compare values, never their difference, which overflows for INT_MIN against a positive value.
    std::qsort(unique->val, static_cast<std::size_t>(n), sizeof(int), compareInts);
    long k = 1;
    for (long i = 1; i < n; i++) {
        if (unique->val[i] != unique->val[k - 1]) unique->val[k++] = unique->val[i];
    }
    if (k < n) vekResizeIntArray(&unique, k);
    return unique;
}

int vekCountUniqueIntElems(const int *array, int n) {
    if (n <= 0) return 0;
    Buffer<int> sorted(allocArray<int>(static_cast<std::size_t>(n), "vekCountUniqueIntElems"));
    std::copy(array, array + n, sorted.get());
    std::sort(sorted.get(), sorted.get() + n);
    return static_cast<int>(std::unique(sorted.get(), sorted.get() + n) - sorted.get());
}

int vekCountElemsPerUniqueIntElem(const int *array, int n, int **values, int **counts) {
    // The occurrences are counted in a table indexed by value: a negative value has no entry.
    int maxval = 0;
    for (int i = 0; i < n; i++) {
        if (array[i] < 0) {
            vekError("Negative value %d at index %d: only non-negative values can be counted",
                     "vekCountElemsPerUniqueIntElem", array[i], i);
        }
        maxval = std::max(maxval, array[i]);
    }
    const std::size_t tsize = n > 0 ? static_cast<std::size_t>(maxval) + 1 : 0;
    Buffer<int> table(allocArray<int>(tsize, "vekCountElemsPerUniqueIntElem"));
    for (int i = 0; i < n; i++) table[array[i]]++;
    int nunique = 0;
    for (std::size_t v = 0; v < tsize; v++) nunique += table[v] > 0;
    *values = allocArray<int>(static_cast<std::size_t>(nunique), "vekCountElemsPerUniqueIntElem");
    *counts = allocArray<int>(static_cast<std::size_t>(nunique), "vekCountElemsPerUniqueIntElem");
    for (std::size_t v = 0, j = 0; v < tsize; v++) {
        if (table[v] > 0) {
            (*values)[j] = static_cast<int>(v);
            (*counts)[j] = table[v];
            j++;
        }
    }
    return nunique;
}

int vekMedianIntVal(const vekIntArray *array) {
    if (array == nullptr) vekError("Array is NULL", "vekMedianIntVal");
    if (array->n <= 0) vekError("Number of Elements %ld is <= 0", "vekMedianIntVal", array->n);
    const auto n = static_cast<std::size_t>(array->n);
    Buffer<int> sorted(allocArray<int>(n, "vekMedianIntVal"));
    std::copy(array->val, array->val + n, sorted.get());
    std::sort(sorted.get(), sorted.get() + n);
    return sorted[n / 2];
}

long vekNormalizationValue(long maxval) {
    if (maxval < 0) vekError("Input value %ld < 0", "vekNormalizationValue", maxval);
    if (maxval <= 1) return 1;
    if (maxval <= 255) return 255;
    if (maxval <= 4095) return 4095;
    if (maxval <= 65535) return 65535;
    if (maxval <= 4294967295L) return 4294967295L;
    vekError("Invalid maxval number %ld with number of bits > 32. It only supports values within "
             "[0, 2\xCB\x86"
             "n_bits -1], where n_bits in {1, 8, 12, 16, 32}",
             "vekNormalizationValue", maxval);
}

/* ------------------------------------------------------------------------ vectors, voxels */

bool vekAlmostZero(double x) { return x >= -1e-7 && x <= 1e-7; }

vekVector vekVectorScalarDiv(vekVector vec, double s) {
    if (vekAlmostZero(s)) return vec;
    return {static_cast<float>(vec.x / s), static_cast<float>(vec.y / s), static_cast<float>(vec.z / s)};
}

vekVector vekNormalizeVector(vekVector vec) { return vekVectorScalarDiv(vec, length(vec)); }

vekVector vekProjectVector(vekVector u, vekVector v) {
    const float vlen = length(v);
    if (vekAlmostZero(vlen)) vekError("Impossible to project 0-length vector U onto V", "vekProjectVector");
    const vekVector vhat = scaled(v, 1.0f / vlen);
    return scaled(v, dot(u, vhat) / vlen);
}

vekVector vekOrthogonalizeVector(vekVector u, vekVector v) {
    if (vekAlmostZero(length(u)) || vekAlmostZero(length(v))) {
        vekWarning("Vector u or Vector v is a zero-vector. Resulting orthogonal vector is a zero-vecto",
                   "vekOrthogonalizeVector");
    }
    const vekVector w = minus(u, vekProjectVector(u, v));
    if (vekAlmostZero(length(w))) {
        vekWarning("Vector u and v are parallel. Resulting orthogonal vector is a zero-vector", "vekOrthogonalizeVector");
    }
    const float vw = dot(v, w);
    if (vw < -0.0001f || vw > 0.0001f) {
        vekError("Error when orthogonalizing vector u onto v. Resulting orthogonal vector is not actually orthogonal",
                 "vekOrthogonalizeVector");
    }
    return w;
}

bool vekVoxelsAreEqual(vekVoxel u, vekVoxel v) { return u.x == v.x && u.y == v.y && u.z == v.z; }

vekVoxel vekMeanVoxel(vekVoxel u, vekVoxel v) {
    // Sums in 64 bits: two coordinates near INT_MAX must not overflow.
    auto half = [](int a, int b) { return static_cast<int>((static_cast<long long>(a) + b) / 2); };
    return {half(u.x, v.x), half(u.y, v.y), half(u.z, v.z), 0};
}

void vekSwitchVoxels(vekVoxel *u, vekVoxel *v) { std::swap(*u, *v); }

double vekVoxelLineDist2D(vekVoxel P0, vekVoxel P1, vekVoxel P2, double length) {
    // 64-bit products: the cross product of two int differences overflows an int.
    const long long cross = (static_cast<long long>(P2.x) - P1.x) * (static_cast<long long>(P1.y) - P0.y) -
                            (static_cast<long long>(P1.x) - P0.x) * (static_cast<long long>(P2.y) - P1.y);
    return static_cast<double>(cross < 0 ? -cross : cross) / length;
}

int vekVoxelLinePosition2D(vekVoxel P0, vekVoxel P1, vekVoxel P2) {
    const long long side = (static_cast<long long>(P2.x) - P1.x) * (static_cast<long long>(P0.y) - P1.y) -
                           (static_cast<long long>(P2.y) - P1.y) * (static_cast<long long>(P0.x) - P1.x);
    // Only the sign matters to callers; clamping keeps it when the value exceeds an int.
    return static_cast<int>(std::clamp<long long>(side, INT_MIN, INT_MAX));
}

vekVoxel vekClosestVoxelOnLine2D(vekVoxel P0, vekVoxel P1, vekVoxel P2) {
    const vekVector u = {difference(P0.x, P1.x), difference(P0.y, P1.y), difference(P0.z, P1.z)};
    const vekVector v = {difference(P2.x, P1.x), difference(P2.y, P1.y), difference(P2.z, P1.z)};
    const vekVector proj = vekProjectVector(u, v); // fatal for P1 == P2
    const float vlen = length(v);
    const float factor = dot(u, scaled(v, 1.0f / vlen)) / vlen;
    return {roundHalfAway(proj.x + static_cast<float>(P1.x)), roundHalfAway(proj.y + static_cast<float>(P1.y)),
            roundHalfAway(proj.z + static_cast<float>(P1.z)),
            roundHalfAway(difference(P2.t, P1.t) * factor + static_cast<float>(P1.t))};
}

/* ------------------------------------------------------------------------- array printing */

#define VEK_ARRAY_PRINTERS(NAME, T)                                                                      \
    void vekPrint##NAME##Array(const T *array, long n) { printPlain<T>(array, n); }                      \
    void vekPrintFormatted##NAME##Array(const T *array, long n, const char *prefix, const char *suffix, \
                                        const char *separator) {                                         \
        printFramed<T>(array, n, prefix, suffix, separator);                                             \
    }
VEK_ARRAY_PRINTERS(Bool, bool)
VEK_ARRAY_PRINTERS(Char, char)
VEK_ARRAY_PRINTERS(UChar, unsigned char)
VEK_ARRAY_PRINTERS(Short, short)
VEK_ARRAY_PRINTERS(UShort, unsigned short)
VEK_ARRAY_PRINTERS(Int, int)
VEK_ARRAY_PRINTERS(UInt, unsigned int)
VEK_ARRAY_PRINTERS(Long, long)
VEK_ARRAY_PRINTERS(LongLongInt, long long)
VEK_ARRAY_PRINTERS(ULong, unsigned long)
VEK_ARRAY_PRINTERS(ULLong, unsigned long long)
VEK_ARRAY_PRINTERS(Float, float)
VEK_ARRAY_PRINTERS(Double, double)
VEK_ARRAY_PRINTERS(LongDouble, long double)
#undef VEK_ARRAY_PRINTERS

void vekPrintStrArray(char *const *array, long n) { printPlain<char *>(array, n); }
void vekPrintFormattedStrArray(char *const *array, long n, const char *prefix, const char *suffix,
                               const char *separator) {
    printFramed<char *>(array, n, prefix, suffix, separator);
}

/* ---------------------------------------------------------------------- token/value lines */

void vekVerifyToken(FILE *fp, const char *token, const char *function) {
    static_assert(VEK_STR_DEFAULT_SIZE == 4096, "the width of the word directive below");
    char word[VEK_STR_DEFAULT_SIZE];
    bool found = std::fscanf(fp, "%4095s", word) == 1;
    if (found) {
        // A word that filled the buffer and goes on is longer than any token this reader accepts.
        const int next = std::fgetc(fp);
        if (next != EOF) {
            std::ungetc(next, fp);
            found = asciiSpace(next);
        }
    }
    if (!found || std::strcmp(word, token) != 0) {
        char msg[100];
        std::snprintf(msg, sizeof msg, "Could not find token %s", token);
        fatal(function, msg);
    }
}

void vekReadIntValue(FILE *fp, int *value, const char *token, const char *function) {
    readValue(fp, value, "%d\n", token, function);
}
void vekReadFloatValue(FILE *fp, float *value, const char *token, const char *function) {
    readValue(fp, value, "%f\n", token, function);
}
void vekReadDoubleValue(FILE *fp, double *value, const char *token, const char *function) {
    readValue(fp, value, "%lf\n", token, function);
}

void vekReadIntValues(FILE *fp, int **values, int n, const char *token, const char *function) {
    readValues(fp, values, n, "%d", token, function, "vekReadIntValues");
}
void vekReadFloatValues(FILE *fp, float **values, int n, const char *token, const char *function) {
    readValues(fp, values, n, "%f", token, function, "vekReadFloatValues");
}
void vekReadDoubleValues(FILE *fp, double **values, int n, const char *token, const char *function) {
    readValues(fp, values, n, "%lf", token, function, "vekReadDoubleValues");
}

void vekWriteIntValue(FILE *fp, int value, const char *token) { std::fprintf(fp, "%s %d\n", token, value); }
void vekWriteFloatValue(FILE *fp, float value, const char *token) {
    printC(fp, "%s %f\n", token, static_cast<double>(value));
}
void vekWriteDoubleValue(FILE *fp, double value, const char *token) { printC(fp, "%s %lf\n", token, value); }

void vekWriteIntValues(FILE *fp, const int *values, int n, const char *token) {
    writeValues(fp, values, n, " %d", token);
}
void vekWriteFloatValues(FILE *fp, const float *values, int n, const char *token) {
    writeValues(fp, values, n, " %f", token);
}
void vekWriteDoubleValues(FILE *fp, const double *values, int n, const char *token) {
    writeValues(fp, values, n, " %lf", token);
}

void vekSkipComments(FILE *fp) {
    int c;
    while ((c = std::fgetc(fp)) == '#') {
        while ((c = std::fgetc(fp)) != '\n' && c != EOF) {
        }
    }
    // Put back the first character that does not open a comment; at the end of the stream there
    // is nothing to put back.
    if (c != EOF) std::ungetc(c, fp);
}

size_t vekRemoveCarriageReturn(char *s) {
    const std::size_t len = std::strcspn(s, "\r\n");
    s[len] = '\0';
    return len;
}

void vekWriteRawIntArray(const char *path, const int *array, int n) {
    vek::detail::OutputFile fp = vek::detail::openForWriting(path, "vekWriteRawIntArray");
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    const bool ok = count == 0 || std::fwrite(array, sizeof(int), count, fp.get()) == count;
    vek::detail::commitWritten(fp, ok, path, "vekWriteRawIntArray");
}

int *vekReadRawIntArray(const char *path, int n) {
    const vek::detail::FilePtr fp = vek::detail::openForReading(path, "vekReadRawIntArray");
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    Buffer<int> array(allocArray<int>(count, "vekReadRawIntArray"));
    const std::size_t got = count == 0 ? 0 : std::fread(array.get(), sizeof(int), count, fp.get());
    if (got < count) vekError("Reading error", "vekReadRawIntArray");
    return array.release();
}

} // extern "C"
